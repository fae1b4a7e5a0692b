#pragma once
// The contact features behind the optional blocks of solver_process: the blocks' checks and what
// accepting them builds, the contact states, contact classification with its tracks and pins.
// Everything runs with the instance locked.
#include <cstddef>
#include <cstdint>

#include "plimo_solver.h"
#include "solver_contact_blocks.hpp"
#include "solver_ik.hpp"
#include "solver_ik_entry.hpp"
#include "solver_mesh.hpp"
#include "solver_pipeline.hpp"

namespace plimo::native_solver {

// One constraint row of the full-body solve: a point-pair target keeping two skinned surface
// points at least `distance` apart along `direction` (from the second point towards the first), in
// the frame of `direction_joint`; its `level` carries the contact kind. A surface point's skin
// record and the solve's point spec share one layout.
using ContactRow = IkTarget;
static_assert(sizeof(SurfaceSkinRecord) == sizeof(IkPointSpec));
static_assert(offsetof(SurfaceSkinRecord, weights) == offsetof(IkPointSpec, weights));
static_assert(offsetof(SurfaceSkinRecord, local) == offsetof(IkPointSpec, points));
static_assert(offsetof(SurfaceSkinRecord, transform) == offsetof(IkPointSpec, frame));
// The skin record of a surface point, as the solve's point spec.
uint32_t contact_point_spec(const SolverMesh* mesh, uint32_t triangle, const double weights[3], IkPointSpec& out);

// Row marks.
enum : uint32_t { row_current = 0, row_swept = 1, row_held = 2, row_pin = 3, row_flagged = 4 };

struct ContactRowHeader {
  uint32_t triangle_a;
  uint32_t triangle_b;
  uint32_t rule;
  uint32_t mark;
  double weights_a[3];
  double weights_b[3];
};
static_assert(sizeof(ContactRowHeader) == 64);

// The previous-sample part of a classification.
struct ContactSampleState {
  uint32_t one;
  uint32_t valid;
  uint32_t state;  // 0..6
  uint32_t gate;
  double time;
  double dwell;
  double separation[3];
  double normal[3];
};
static_assert(sizeof(ContactSampleState) == 80);

struct ContactClassification {
  uint32_t one;
  uint32_t contact;
  uint32_t velocity_known;
  uint32_t reason;
  double normal_speed;
  double tangential_speed;
  ContactSampleState state;
};
static_assert(sizeof(ContactClassification) == 112);

struct ContactSample {
  uint32_t version;  // 1
  uint32_t size;     // 88
  uint32_t valid;
  uint32_t gate;
  uint32_t direction_check;
  uint32_t mode;
  double time;
  double separation[3];
  double normal[3];
  double alignment;
};
static_assert(sizeof(ContactSample) == 88);

// Classification states and reasons.
enum : uint32_t {
  contact_near = 0,
  contact_apart = 1,
  contact_approaching = 2,
  contact_resting = 3,
  contact_held = 4,
  contact_sliding = 5,
  contact_released = 6
};

struct ContactTrack {
  uint64_t id;
  ContactRowHeader header;  // mark always 2
  ContactClassification classification;
  double point_a[3];
  double point_b[3];
  double pinned_offset[3];  // in the rule joint's frame
  uint8_t pinned;
  uint8_t pin_rows;
  uint8_t zero[6];
};
static_assert(sizeof(ContactTrack) == 264);
static_assert(offsetof(ContactTrack, classification) == 72);

constexpr uint32_t kTrackCapacity = 4080;
constexpr uint32_t kPairCapacity = 256;
constexpr uint32_t kTrackIndexSize = 8192;

struct TrackList {
  ContactTrack* tracks = nullptr;  // kTrackCapacity
  uint32_t count = 0;
  uint64_t next_id = 1;  // all ones: exhausted
  uint8_t valid = 0;
  double time = 0;
};

struct TrackStatus {
  uint32_t one;
  uint32_t tracks;
  uint32_t held_rows;
  uint32_t complete;
  uint32_t budget_reached;
  uint32_t capacity_reached;
  uint32_t overflow;
  uint32_t skipped;
  uint32_t reset;
  uint32_t queries;
  uint32_t merged;
  uint32_t ended;
  uint32_t reported;
  uint32_t has_time;
  double time;
  uint32_t per_state[7];
  uint32_t zero;
  unsigned char first[16][184];
};
static_assert(sizeof(TrackStatus) == 3040);

struct PinDrift {
  uint64_t track_id;
  double pinned[3];
  double current[3];
  double normal;
  double tangential;
};
static_assert(sizeof(PinDrift) == 72);

struct PinStatus {
  uint32_t one;
  uint32_t enabled;
  uint32_t taken;
  uint32_t rows;
  uint32_t exhausted;
  uint32_t hold;
  uint32_t reported;
  uint32_t failed;
  double max_normal;
  double max_tangential;
  PinDrift drift[16];
};
static_assert(sizeof(PinStatus) == 1200);

// The mesh-contact solve's working data: a mesh copy, the query's item buffer and its row lists.
struct MeshContactSolveState {
  SolverMesh* mesh;
  uint32_t joint_count;
  uint32_t capacity;
  uint32_t base_row_count;
  uint8_t target_mode;
  SelfContactItem* pairs;  // kPairCapacity
  uint32_t row_count;
  ContactRow* rows;
  unsigned char (*row_extras)[32];
  uint32_t new_row_count;
  ContactRow* new_rows;
  unsigned char (*new_row_extras)[32];
  ContactRowHeader* headers;
  ContactRowHeader* new_headers;
  IkWorkState* work;
  double max_violation;
};

// The contact-track feature's working data.
struct ContactState {
  SolverMesh* mesh;
  uint32_t joint_count;
  TrackList previous_result;
  TrackList previous_start;
  TrackList start;
  TrackList current;
  ContactRow* rows;           // kTrackCapacity
  ContactRowHeader* headers;  // kTrackCapacity
  SelfContactItem* pairs;     // kPairCapacity
  // The current list's tracks by rule and triangle pair (index + 1, open addressing), so a found
  // pair that continues a track merges without a scan.
  uint32_t* track_index;  // kTrackIndexSize
  TrackStatus track_status;
  PinStatus pin_status;
  uint32_t row_count;
};

struct ContactRigDesc {
  uint32_t bone_count;  // 1..64
  int32_t parents[64];
  uint32_t reserved;
  double offsets[64][3];  // from the parent, in its frame
};
static_assert(sizeof(ContactRigDesc) == 1800);

struct ContactRig {
  ContactRigDesc desc;
  SolverMesh* mesh;
};

// Block checks.
bool block616_validate(const MeshContactSettings& settings, uint32_t joint_count);
uint32_t block616_invalid(const MeshContactSettings* settings, uint32_t joint_count);
bool block392_validate(const ContactTrackSettings& settings, uint32_t joint_count);
uint32_t block80_invalid(const ContactThresholds* thresholds);
bool block32_validate(const ContactTrackOptions& options);
bool mesh_contact_block_equal(const MeshContactBlock& a, const MeshContactBlock& b);
bool mesh_contact_options_equal(const MeshContactOptions& a, const MeshContactOptions& b);
bool block392_equal(const ContactTrackSettings& a, const ContactTrackSettings& b);
bool block32_equal(const ContactTrackOptions& a, const ContactTrackOptions& b);

// Acceptance. `model` is the call's IK model block, already checked (null when the call has none).
// Gives 0 or 1, and whether every given optional block is unchanged.
uint32_t optional_blocks_check(const NativeSolver& s, const SolverFrame& frame, const HumanParams& params,
                               const IkModelBlock* model, const ProcessBlocks& blocks, bool& unchanged);
// What a call builds and what it replaced, so it can be undone or finished.
struct OptionalBlocksUpdate {
  OptionalBlocks before{};
  MeshContactSolveState* mesh_state = nullptr;
  ContactState* contact_state = nullptr;
  MeshContactSolveState* reference_state = nullptr;
};
// Builds the states the accepted blocks need; on failure frees what it built and stores nothing.
uint32_t optional_blocks_build(const NativeSolver& s, const ProcessBlocks& blocks, OptionalBlocksUpdate& update);
// Stores the blocks and installs the built states (the instance's previous values kept in update).
void optional_blocks_apply(NativeSolver& s, const ProcessBlocks& blocks, OptionalBlocksUpdate& update);
// After a successful call: frees the states that were replaced.
void optional_blocks_commit(NativeSolver& s, OptionalBlocksUpdate& update);
// After a failed solve: puts every block, flag, state and revision back and frees what was built.
void optional_blocks_rollback(NativeSolver& s, OptionalBlocksUpdate& update);
// A copy of the mesh becomes the model mesh (revision non-zero). No entry calls it: only the tests
// install a model mesh.
uint32_t model_mesh_install(NativeSolver& s, const SolverMesh* mesh, uint64_t revision);
// On destruction: every state and the model mesh.
void optional_blocks_release(NativeSolver& s);

bool mesh_contact_active(const NativeSolver& s);
bool contact_track_active(const NativeSolver& s);
// The pipeline's contact-track status step and the end of a committed frame.
void contact_frame_begin(NativeSolver& s, uint32_t frame_type, bool has_time, double time);
void contact_frame_commit(NativeSolver& s);

// Contact states.
uint32_t mesh_contact_state_build(const SolverMesh* mesh, uint32_t joint_count, uint32_t capacity,
                                  MeshContactSolveState** out);
uint32_t mesh_contact_state_create(const SolverMesh* mesh, uint32_t joint_count, MeshContactSolveState** out);
void mesh_contact_state_free(MeshContactSolveState* state);
ContactState* contact_state_create(const SolverMesh* mesh, uint32_t joint_count);
void contact_state_free(ContactState* state);
void contact_state_begin(ContactState* state, bool resolve, bool reset, bool has_time, double time,
                         const ContactTrackSettings* settings);
void contact_state_copy_hits(ContactState* state);
inline ContactRowHeader* contact_state_vec_a(ContactState* s) { return s->headers; }
inline ContactRow* contact_state_vec_b(ContactState* s) { return s->rows; }
inline uint32_t contact_state_count(const ContactState* s) { return s->row_count; }
inline PinStatus* contact_state_block_a(ContactState* s) { return &s->pin_status; }
inline TrackStatus* contact_state_block_b(ContactState* s) { return &s->track_status; }
uint32_t contact_rig_create(const SolverMesh* mesh, const ContactRigDesc* desc, ContactRig** out);
void contact_rig_free(ContactRig* rig);

// Classification and tracks.
uint32_t contact_settings_solve(const ContactThresholds* thresholds, const ContactSample* sample,
                                const ContactSampleState* previous, ContactClassification* out);
uint32_t contact_track_solve(ContactState* state, const PoseBlock* pose, const MeshContactSettings* rules,
                             const ContactTrackSettings* settings, const ContactTrackOptions* options);
// The solved pose: joint count, positions and world rotations (x, y, z, w) of every joint.
struct SolvedPose {
  uint32_t joint_count;
  const double (*positions)[3];
  const double (*rotations)[4];
};
uint32_t contact_track_update(ContactState* state, const SolvedPose& pose, const MeshContactSettings* rules,
                              const ContactTrackOptions* options, bool new_pins_allowed);

// The mesh-contact solve's result (written on success).
struct MeshContactResult {
  uint32_t two;
  uint32_t code;       // 0..7, see mesh_contact_solve
  uint32_t converged;  // copied for codes 0 and 6
  uint32_t solves;     // full-body solves after the first
  uint32_t queries;
  uint32_t rows;
  uint32_t violations;  // of the last row-building pass
  uint32_t skipped;     // of the last pass
  uint32_t conclusive;  // every query of the last pass
  uint32_t budget_reached;
  uint32_t capacity_reached;
  uint32_t list_full;
  uint64_t pair_tests;
  double max_violation;
  ContactRowHeader headers[16];
  IkTargetReport report;
};
static_assert(sizeof(MeshContactResult) == 2128);
static_assert(offsetof(MeshContactResult, headers) == 64);
static_assert(offsetof(MeshContactResult, report) == 1088);

// The swept pass's counters.
struct MeshContactSummary {
  uint32_t one;
  uint32_t pose_given;
  uint32_t swept_queries;
  uint32_t swept_items;      // last pass
  uint32_t swept_needed;     // last pass: skipped or needing a swept row
  uint32_t swept_time_zero;  // last pass: contact time at most 1e-6
  uint32_t swept_unusable;   // last pass: unresolved, or a required separation beyond 1e6
  uint32_t swept_apart;      // last pass
};
static_assert(sizeof(MeshContactSummary) == 32);

// Result codes: 0 no violation left and converged, 1 rules not run, 2 violations still added
// when the loop stopped, 3 a query inconclusive or at its budget or capacity, 4 the row list
// full, 5 pairs skipped, 6 no violation left but not converged, 7 the swept pass skipped items,
// needed swept rows or met unusable distances.
uint32_t mesh_contact_solve(MeshContactSolveState* state, const IkModel* model, const MeshContactSettings* settings,
                            const IkTargetBlock* rows, const PoseBlock* pose, uint32_t sweep_iterations,
                            const ContactRow* extra_rows, const ContactRowHeader* extra_headers, uint32_t extra_count,
                            IkReport* result, MeshContactResult* out, MeshContactSummary* summary);
uint32_t mesh_contact_solve_default(MeshContactSolveState* state, const IkModel* model,
                                    const MeshContactSettings* settings, const IkTargetBlock* rows, IkReport* result,
                                    MeshContactResult* out);
uint32_t mesh_contact_solve_with(MeshContactSolveState* state, const IkModel* model,
                                 const MeshContactSettings* settings, const IkTargetBlock* rows, const PoseBlock* pose,
                                 uint32_t sweep_iterations, IkReport* result, MeshContactResult* out,
                                 MeshContactSummary* summary);

// The target mode, for a given pose (root and local rotations) instead of a solve: the caller's rows
// and the checked extra rows (with their line records, mark 4 exactly where a line is enabled)
// stay first, one row pass adds the mesh's rows, and the pose is evaluated against all of them.
uint32_t mesh_contact_solve_targets(MeshContactSolveState* state, const IkModel* model, const double* root,
                                    const double (*rotations)[4], const MeshContactSettings* settings,
                                    const IkTargetBlock* rows, const PoseBlock* pose, uint32_t sweep_iterations,
                                    const ContactRow* extra_rows, const ContactRowHeader* extra_headers,
                                    uint32_t extra_count, IkReport* result, MeshContactResult* out,
                                    MeshContactSummary* summary, const IkLineRecord* extra_lines, bool hold_start,
                                    IkHoldOut* hold_out);

// The smallest separation (A - B) . d over the points where the triangles overlap seen along d,
// with its witness weights; invalid when either triangle is edge-on to d.
struct TrianglePairSeparation {
  double weights_a[3];
  double weights_b[3];
  double separation;
  bool valid;
};
TrianglePairSeparation triangle_pair_separation_along(const double a[3][3], const double b[3][3], const double d[3]);
// Barycentric weights of p's projection along d onto t (e: the triangle's area term along d).
bool triangle_project_along(const double p[3], const double t[3][3], const double d[3], double e, double out[3]);

// The IK stage's contact-mesh branches, taken while the mesh-contact feature is active: the frame's
// pose pushed into the contact state before the solve, and the solve itself handed to the
// mesh-contact solve (with the held and pinned rows of the contact state as extra rows while the
// contact-track feature is active too) and followed by the pin measurement.
// Tracks that a frame could not all follow make its mesh-contact result inconclusive (code 3), and
// pins that drift leave it unconverged (6, or 4 when pins ran out).
uint32_t ik_contact_pose_push(NativeSolver& s);
uint32_t ik_contact_mesh_dispatch(NativeSolver& s, const IkModel& model, const IkTargetBlock* block);
// Measures the pins on the stage's solved pose and folds the outcome into the mesh-contact result.
uint32_t ik_contact_state_refresh(NativeSolver& s);
// After limb continuity: the pins are measured there instead of after the solve.
uint32_t ik_contact_stage_finish(NativeSolver& s);

// The IK contact-target feature: active with a model mesh and mode 1. The filter classifies each
// target's two points on the model's pose and keeps the weight only of targets in contact.
bool contact_targets_active(const NativeSolver& s);
uint32_t ik_contact_target_filter(NativeSolver& s, const IkModel& model);
// The stage's target block of the frame: the filtered copy when the filter ran, else the stored
// block; none without the feature.
uint32_t ik_contact_targets(NativeSolver& s, const IkModel& model, const IkTargetBlock*& out);

// Limb continuity while the mesh-contact feature is active: it runs only with a reference state
// built for the model mesh, and with tracks only when they were all followed and no pin is held.
bool ik_contact_continuity_allowed(NativeSolver& s);
// A candidate pose evaluated against the reference state's mesh (with the contact state's held and
// pinned rows while tracks are active); false when a rule's pair is too close or the check could
// not finish.
bool ik_contact_candidate_check(NativeSolver& s, const IkModel& model, const IkTargetBlock& block, const double root[3],
                                const double (*rotations)[4], bool hold, IkReport& report, IkHoldOut& hold_out,
                                MeshContactResult& result, MeshContactSummary& summary);
// An accepted limb's mesh result becomes the frame's, with the frame's solve count and the queries
// of both added up.
void ik_contact_continuity_keep(NativeSolver& s, MeshContactResult& result, MeshContactSummary& summary);

// Shared by the track and mesh-contact solves: the orientation of a query item against a rule's
// masks (1: triangle a on side A, -1: triangle b on side A, 0: undecided).
int contact_item_orientation(const SolverMesh* mesh, const SelfContactItem& item, uint32_t mask_a, uint32_t mask_b);

}  // namespace plimo::native_solver
