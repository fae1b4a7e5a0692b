#pragma once
// What the IK stage and its refinements keep in the instance: the stage's record, the frame's
// floor data, and the floor constraint list with its refinement record and work state.
#include <cstdint>
#include <memory>
#include <vector>

#include "plimo_solver.h"
#include "solver_ik.hpp"
#include "solver_ik_entry.hpp"

namespace plimo::native_solver {

// The IK stage's record: {1, model stored, model sequence} and the frame's solve report. Its second
// field is the instance's "a model is stored" flag.
struct IkStageRecord {
  uint32_t version = 0;
  uint32_t model_stored = 0;
  uint64_t model_sequence = 0;
  IkReport report{};
};

// The floor heights of the frame, by side; only read by the IK stage (never enabled here).
struct FloorReference {
  int32_t joint = 0;
  double offset[3] = {};
};
struct FloorData {
  uint8_t enabled = 0;
  FloorReference points[4];
  int32_t selector[2] = {};
  double blend[2] = {};
  double base_height = 0;
  double lowering_cap = 0;
  double raw_lowering[2] = {};
  double applied_lowering[2] = {};
};

struct FloorConstraint {
  uint32_t leg = 0;  // 0 left, 1 right
  uint32_t reserved = 0;
  IkPointSpec spec{};
};

struct FloorRefineRecord {
  uint32_t version = 0;
  uint32_t ran = 0;
  uint32_t iterations = 0;
  uint32_t working_set = 0;
  double first_lowest[2] = {};
  double last_lowest[2] = {};
  uint32_t counts[2] = {};
};

struct IkWorkStateFree {
  void operator()(IkWorkState* s) const { ik_work_state_free(s); }
};

// Body points that must stay above the floor margin; empty and off unless a test installs them.
struct FloorConstraintList {
  uint32_t enabled = 0;
  uint32_t iteration_limit = 0;
  double margin = 0;
  double stiffness = 0;
  std::vector<FloorConstraint> constraints;
  FloorRefineRecord record{};
  std::unique_ptr<IkWorkState, IkWorkStateFree> work_state;
};

// The continuity status record of a frame.
struct ContinuityStatus {
  uint32_t version = 0;
  uint32_t enabled = 0;
  uint32_t previous_valid = 0;
  uint32_t refined_mask = 0;
  uint32_t examined = 0;
  uint32_t rejected = 0;
  uint32_t reserved[2] = {};
  uint64_t block_id = 0;
  uint64_t sequence = 0;
};

// A frame's limb rotations: A the performer's, in the character joints' frames; B the IK solve's
// local rotations.
struct ContinuityRecord {
  uint8_t valid = 0;
  uint8_t has_timestamp = 0;
  double timestamp = 0;
  double a[kIkJoints][4] = {};
  double b[kIkJoints][4] = {};
};

// The limb continuity feature's records: the status in progress and committed, the committed last
// and before-last records, the frame's previous and current ones, and the inputs as they were at
// the last commit that changed them.
struct ContinuityState {
  ContinuityStatus status{};
  ContinuityStatus status_last{};
  ContinuityRecord last{};
  ContinuityRecord before_last{};
  ContinuityRecord previous{};
  ContinuityRecord current{};
  bool inputs_unchanged = false;
  uint8_t snapshot_valid = 0;
  SolverFrame frame{};
  HumanParams params{};
  IkModelBlock model{};
};

}  // namespace plimo::native_solver
