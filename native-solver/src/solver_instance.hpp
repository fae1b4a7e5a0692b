#pragma once
// The state one solver instance keeps between calls. Every member starts with its default through
// its initialiser (the mutex included): an instance is built with value initialisation, never by
// zeroing memory.
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "plimo_solver.h"
#include "solver_contact_blocks.hpp"
#include "solver_foot_plant.hpp"
#include "solver_ik_records.hpp"
#include "solver_mesh_stage.hpp"
#include "solver_retarget.hpp"
#include "solver_transition.hpp"

namespace plimo::native_solver {

constexpr uint32_t kCanonicalSlots = 23;
constexpr int kHandLeftSlot = 10;
constexpr int kHandRightSlot = 14;

struct CanonicalSlot {
  const char* name;
  int32_t id;
  int parent;  // canonical slot, -1 for Hips
};
extern const CanonicalSlot kSolverJointSlots[kCanonicalSlots];

// The per-limb memory of the human limbs stage.
struct LimbSwivelState {
  uint32_t active = 0;
  uint32_t reserved = 0;
  double reach[3] = {};
  double bend[3] = {};
  uint32_t hinge_valid = 0;
  uint32_t reserved2 = 0;
  double hinge_axis[3] = {};
};

// One limb's swivel result: status, the source bend's sine, the turn applied, the chain's
// positions and world frames after the solve and the state carried to the next frame.
struct LimbSwivelReport {
  uint32_t version = 0;
  uint32_t status = 0;
  double confidence = 0;
  double angle = 0;
  double positions[9] = {};
  double frames[27] = {};
  LimbSwivelState state{};
};

// The human limbs stage's record: header {3, 4, params frame id} and the four limbs' reports.
struct HumanLimbReport {
  uint32_t version = 0;
  uint32_t limb_count = 0;
  uint64_t params_id = 0;
  LimbSwivelReport limbs[4];
};

// A record of a feature that needs blocks this library never receives: version 1, status 0.
struct FeatureRecord {
  uint32_t version = 0;
  uint32_t status = 0;
};

template <typename T>
struct Generations {
  T in_progress{};
  T last{};
  T before_last{};
};

// The transition and chain-pass stages' shared record, stamped at commit.
struct TransitionRecord {
  uint32_t version = 0;
  uint32_t status = 0;
  uint64_t sequence = 0;
  uint64_t frame_id = 0;
};

struct ContactRequestRecord {
  uint32_t mode = 0;
  uint32_t status = 0;
  uint32_t capacity = 0;
  uint32_t reserved = 0;
};

inline GoldilocksRelationState empty_relation_state() {
  GoldilocksRelationState g{};
  g.version = 4;
  return g;
}

// One frame's hand proximity measurements, entry i belonging to relation i.
struct GoldilocksEntry {
  double distance = 0;
  bool valid = false;
};
struct GoldilocksSample {
  double time = 0;
  GoldilocksEntry entries[16];
};

// The relation engine's memory from one frame to the next; all zero when fresh.
struct GoldilocksTracker {
  bool has_sample = false;
  double sample_time = 0;
  GoldilocksEntry entries[16];
  bool active[16] = {};
  double weight[2] = {};
  int32_t direction[2] = {};
};

struct GoldilocksRelationReport {
  uint32_t id = 0;
  bool valid = false, active = false, enabled = false;
  double distance = 0;
  double contribution = 0;
};
struct GoldilocksArmReport {
  double weight = 1.0;
  double target = 0;
  int32_t relation_index = -1;
  uint32_t relation_id = 0;
  double distance = 0;
  uint32_t state = 7;
  bool held = false;
  bool rate_limited = false;
};
struct GoldilocksReport {
  GoldilocksRelationReport relations[16];
  GoldilocksArmReport arms[2];
  double time_step = 0;
  bool reset = false;
  bool repeat = false;
  uint32_t step_state = 7;
};

struct LimbHingeRecord {
  double axis[3] = {};
  double frame_a[9] = {};
  double frame_b[9] = {};
  uint8_t valid = 0;
};

struct InputFilterState {
  uint8_t has_time = 0;
  double time = 0.0;
  double hand_quat[2][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}};
  double blend_remaining[2] = {};
  uint8_t hold[2] = {};
};

struct FilteredPose {
  uint32_t version = 0;
  uint32_t valid = 0;
  uint32_t held_mask = 0;
  uint32_t blended_mask = 0;
  double positions[69] = {};
  double quaternions[92] = {};
};

struct InputFilter {
  uint8_t enabled = 0;
  InputFilterState next{};   // after the last committed frame
  InputFilterState start{};  // what that frame started from
  FilteredPose last{};
};

struct ContactMeshes {
  SolverMesh* mesh_a = nullptr;
  SolverMesh* mesh_b = nullptr;
  std::vector<uint32_t> list_a;
  std::vector<uint32_t> list_b;
  std::vector<double> vertex_buffer;
  uint32_t vertex_count = 0;
};

// Stages a test can make fail (see testing.hpp).
enum class Stage : uint32_t {
  body_retarget,
  bone_frames,
  goldilocks_update,
  block136,
  human_limbs,
  transition_blend,
  ik_solve,
  mesh_contact,
  count
};

}  // namespace plimo::native_solver

struct NativeSolver {
  using LimbSwivelState = plimo::native_solver::LimbSwivelState;

  std::mutex mutex;
  SolverConfig config{};
  SolverFrame stored_frame{};
  SolverOutput cached_output{};
  SolverOutput work_output{};
  uint32_t joint_count = 0;
  int32_t joint_ids[SOLVER_MAX_JOINTS] = {};
  int32_t joint_parents[SOLVER_MAX_JOINTS] = {};
  double carried_next[6] = {};
  double carried_used[6] = {};
  double last_root[3] = {};
  double last_rotations[207] = {};
  HumanParams stored_params{};
  plimo::native_solver::HumanLimbReport human_report_last{};
  plimo::native_solver::HumanLimbReport human_report{};
  LimbSwivelState limb_filter_next[4] = {};
  LimbSwivelState limb_filter_used[4] = {};
  plimo::native_solver::LimbHingeRecord hinge_records[6] = {};
  IkModelBlock stored_model{};
  plimo::native_solver::IkStageRecord ik_report_last{};
  plimo::native_solver::IkStageRecord ik_report{};
  plimo::native_solver::IkTargetReport ik_target_report{};
  plimo::native_solver::FloorData floor_data{};
  plimo::native_solver::FloorConstraintList floor_list{};
  // The full-body solve's record: {1, all else 0} at the start of every frame.
  plimo::native_solver::FeatureRecord iterative_solve{};
  plimo::native_solver::FeatureRecord iterative_solve_last{};
  // Records of the features that stay inactive here, three generations each.
  plimo::native_solver::Generations<plimo::native_solver::FeatureRecord> status_ik_model;
  plimo::native_solver::Generations<plimo::native_solver::FeatureRecord> status_block640;
  plimo::native_solver::Generations<plimo::native_solver::FeatureRecord> status_block32a;
  plimo::native_solver::Generations<plimo::native_solver::FeatureRecord> status_ik_contacts;
  plimo::native_solver::Generations<plimo::native_solver::FeatureRecord> status_block424;
  plimo::native_solver::Generations<plimo::native_solver::FeatureRecord> reference_points;
  plimo::native_solver::ContinuityState continuity{};
  plimo::native_solver::TransitionRecord transition{};
  plimo::native_solver::TransitionRecord transition_last{};
  ChainPassBlock stored_block136{};
  uint8_t block136_stored = 0;
  // Set only by the tests' hook: the chain pass has nothing else that prepares it.
  uint8_t chain_pass_ready = 0;
  plimo::native_solver::FootPlantRecords foot_plant{};
  // The legs' two contact points each; zero (joint 0's position) unless a test sets them.
  plimo::native_solver::IkPointSpec leg_contact_specs[4]{};
  plimo::native_solver::TransitionWork transition_work{};
  GoldilocksBlock stored_goldilocks{};
  double partner_distances[2] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  GoldilocksRelationState goldilocks_state_last = plimo::native_solver::empty_relation_state();
  GoldilocksRelationState goldilocks_state = plimo::native_solver::empty_relation_state();
  plimo::native_solver::GoldilocksTracker goldilocks_tracker{};       // committed
  plimo::native_solver::GoldilocksTracker goldilocks_tracker_next{};  // this frame's
  plimo::native_solver::GoldilocksReport goldilocks_report{};
  double goldilocks_values[99] = {};
  // The goldilocks stage's unweighted and re-solved outputs and the knee floor's snapshot: working
  // memory of the stages, kept here so no frame allocates.
  SolverOutput goldilocks_before{};
  SolverOutput goldilocks_resolved{};
  SolverOutput knee_floor_snapshot{};
  // The body retarget's last reaching solves, answered again for the same input.
  plimo::native_solver::ChainMemo chain_memo{};
  double knee_floor_strength[2] = {};
  plimo::native_solver::InputFilter input_filter{};
  uint8_t last_has_timestamp = 0;
  double last_timestamp = 0.0;
  uint8_t frame_stored = 0;
  uint8_t primed = 0;
  uint8_t params_stored = 0;
  double knee_controls[4] = {0.0, 0.35, 0.8, 0.0};
  plimo::native_solver::ContactMeshes contact_meshes{};
  uint8_t mesh_contact_enabled = 0;
  uint8_t settings_changed = 0;
  plimo::native_solver::Generations<plimo::native_solver::MeshContactState> mesh_contact_records;
  uint64_t last_sequence = 0;
  void* contact_cache = nullptr;
  // The optional blocks of solver_process, their contact states and the model mesh.
  plimo::native_solver::OptionalBlocks optional{};
  plimo::native_solver::ContactRequestRecord contact_request_last{};
  plimo::native_solver::ContactRequestRecord contact_request{};
  // Statuses a test makes stages return instead of running them; all 0 outside tests.
  uint32_t injected_status[static_cast<uint32_t>(plimo::native_solver::Stage::count)] = {};

  bool model_stored() const { return ik_report_last.model_stored != 0; }
};

namespace plimo::native_solver {

// Joint count for the layout flags (0 for invalid flags) with ids and parents by layout index.
uint32_t joint_layout_from_flags(uint32_t flags, int32_t ids[SOLVER_MAX_JOINTS], int32_t parents[SOLVER_MAX_JOINTS]);
bool solver_config_validate(const SolverConfig* config);
void solver_model_build(NativeSolver& s);
void solver_contact_cache_reset(NativeSolver& s);
// The default HumanParams of a new instance.
HumanParams default_human_params();
// Overwrites the model's skeleton with the instance's bind pose (parents, bind offsets, limit
// frames and rest rotations from the bind records) and its root position with zero.
void ik_model_fill_pose_bind(const NativeSolver& s, IkModel& model);
// The IK stage's record for a frame in which it does not run.
IkStageRecord ik_stage_record_idle(uint32_t model_stored, uint64_t model_sequence);
// Layout index of a joint id, -1 when the layout does not hold it.
int layout_index_of(const NativeSolver& s, int32_t id);
// Clears every per-frame history (what solver_reset_history clears besides the carried values).
void clear_histories(NativeSolver& s);

}  // namespace plimo::native_solver
