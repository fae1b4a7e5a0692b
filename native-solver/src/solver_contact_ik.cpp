#include <algorithm>
#include <cstring>

#include "solver_contact.hpp"
#include "solver_ik_entry.hpp"

namespace plimo::native_solver {

namespace {

bool pinning_active(const NativeSolver& s) {
  return s.optional.contact_track_options_stored != 0 && s.optional.contact_track_options.pinning == 1;
}

void frame_pose(const SolverOutput& w, uint32_t joint_count, PoseBlock& out) {
  out = PoseBlock{};
  out.version = 1;
  out.size = sizeof(PoseBlock);
  out.jointCount = joint_count;
  for (uint32_t j = 0; j < joint_count; ++j) {
    std::copy_n(w.jointPositions[j], 3, out.positions[j]);
    std::copy_n(w.jointRecords[j].worldRotation, 4, out.rotations[j]);
  }
}

}  // namespace

uint32_t ik_contact_pose_push(NativeSolver& s) {
  if (!contact_track_active(s)) return SOLVER_OK;
  OptionalBlocks& o = s.optional;
  PoseBlock pose;
  frame_pose(s.work_output, s.joint_count, pose);
  const uint32_t status =
      contact_track_solve(o.contact_state, &pose, &o.mesh_contact.settings, &o.contact_track.settings,
                          o.contact_track_options_stored != 0 ? &o.contact_track_options : nullptr);
  if (status != SOLVER_OK) return status;
  std::memcpy(o.track_status, contact_state_block_b(o.contact_state), sizeof o.track_status);
  return SOLVER_OK;
}

uint32_t ik_contact_state_refresh(NativeSolver& s, bool new_pins_allowed) {
  OptionalBlocks& o = s.optional;
  const IkReport& r = s.ik_report.report;
  const SolvedPose pose{r.joint_count, r.world_pos, r.world_rot};
  const uint32_t status =
      contact_track_update(o.contact_state, pose, &o.mesh_contact.settings, &o.contact_track_options, new_pins_allowed);
  if (status != SOLVER_OK) return status;
  std::memcpy(o.pin_status, contact_state_block_a(o.contact_state), sizeof o.pin_status);
  return SOLVER_OK;
}

uint32_t ik_contact_mesh_dispatch(NativeSolver& s, const IkModel& model, const IkTargetBlock* block) {
  OptionalBlocks& o = s.optional;
  const MeshContactOptions& options = o.mesh_contact_options;
  // The swept pass starts from the last committed pose while it is recent enough.
  PoseBlock previous;
  const PoseBlock* pose = nullptr;
  if (options.previousPose == 1 && s.primed && o.frame_has_time && s.last_has_timestamp) {
    const double age = o.frame_time - s.last_timestamp;
    if (age >= 0 && age <= options.maxPoseAge) {
      pose_block_from_output(s.cached_output, previous);
      pose = &previous;
    }
  }
  MeshContactResult result{};
  MeshContactSummary summary{};
  IkReport& report = s.ik_report.report;
  uint32_t status;
  if (contact_track_active(s)) {
    ContactState* cs = o.contact_state;
    status = mesh_contact_solve(o.mesh_state, &model, &o.mesh_contact.settings, block, pose, options.sweepIterations,
                                contact_state_vec_b(cs), contact_state_vec_a(cs), contact_state_count(cs), &report,
                                &result, &summary);
    if (status != SOLVER_OK) return status;
    if (pinning_active(s)) {
      const bool allowed = result.converged != 0 && cs->track_status.complete != 0;
      status = ik_contact_state_refresh(s, allowed);
      if (status != SOLVER_OK) return status;
      // Pins that drift make the solve's contacts unmet.
      const PinStatus& pins = cs->pin_status;
      if (pins.enabled != 0 && pins.hold == 0) {
        result.code = pins.exhausted != 0 ? 4 : 6;
        result.converged = 0;
      }
    }
  } else {
    status = mesh_contact_solve(o.mesh_state, &model, &o.mesh_contact.settings, block, pose, options.sweepIterations,
                                nullptr, nullptr, 0, &report, &result, &summary);
    if (status != SOLVER_OK) return status;
  }
  std::memcpy(o.mesh_contact_report, &result, sizeof result);
  std::memcpy(o.mesh_contact_summary, &summary, sizeof summary);
  return SOLVER_OK;
}

}  // namespace plimo::native_solver
