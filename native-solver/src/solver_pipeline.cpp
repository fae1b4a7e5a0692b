/*
 * Turns a captured 23-joint body pose into the character's solved pose, and solves the last pose
 * again when a process call brings changed settings. solver_solve_body23 checks the capture, or
 * fills gaps at the hands, and passes local rotations to solver_frame_solve, which runs the stages
 * in a fixed order on work_output and commits the results once the last stage has succeeded.
 * solver_process_frame has to store a frame before the first solve. Its later calls are answered
 * from cached_output or by a type 1 repeat of the last frame, with a snapshot to undo a failed
 * one.
 */
#include "solver_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "solver_checks.hpp"
#include "solver_contact.hpp"
#include "solver_contact_request.hpp"
#include "solver_continuity.hpp"
#include "solver_foot_plant.hpp"
#include "solver_goldilocks.hpp"
#include "solver_ik_stage.hpp"
#include "solver_limbs.hpp"
#include "solver_math.hpp"
#include "solver_mesh_stage.hpp"
#include "solver_retarget.hpp"
#include "solver_transition.hpp"

namespace plimo::native_solver {

namespace {

// A nonzero entry takes the place of the stage's own status: solver_frame_solve looks here before
// it calls the stage, so the stage is skipped and the solve ends with that status.
uint32_t injected(const NativeSolver& s, Stage stage) { return s.injected_status[static_cast<uint32_t>(stage)]; }

}  // namespace

// The character's pose from the converted capture input and the stored configuration and frame.
uint32_t stage_body_retarget(NativeSolver& s, const FrameInput& f, const double* channels) {
  const SolverConfig& c = s.config;
  const SolverFrame& fr = s.stored_frame;
  RetargetInput in;
  in.joint_count = s.joint_count;
  in.joint_ids = s.joint_ids;
  in.parents = s.joint_parents;
  in.character_offsets = c.jointOffsets;
  in.source_offsets = c.slotVectors;
  // Either bit of 12 (4 or 8) turns the toe ends on. solver_frame_solve uses the same test to
  // report 25 slots instead of 23, so the two must stay in step.
  in.source_toe_ends = (c.layoutFlags & 12u) != 0;
  in.calibration = c.calibrationValues;
  in.toe_end_calibration = in.source_toe_ends ? c.toeEndCalibration : nullptr;
  in.source_hip_height = c.sourceHipHeight;
  in.character_hip_height = c.characterHipHeight;
  in.root = f.root;
  in.rotations = f.rotations;
  in.channels = channels;
  in.effector_offsets = fr.targetPositions;
  in.flags = fr.frameFlags;
  in.stable_hip_threshold = fr.stableHipThreshold;
  in.hip_level_cm = fr.hipLevelCm;
  in.rotation_offsets = fr.rotationsPresent != 0 ? fr.targetRotations : nullptr;
  in.basis = c.jointFrames;
  in.aim_offsets = c.modelOffsets;
  in.chain_memo = s.chain_memo.on ? &s.chain_memo : nullptr;
  // The outputs point straight into work_output, so a failed solve can leave it half written. The
  // last good answer lives in cached_output, which is replaced at the commit.
  SolverOutput& w = s.work_output;
  RetargetOutput out;
  out.solved_joints = w.solvedJoints;
  out.source_pose_records = w.sourcePoseRecords;
  out.limb_end_targets = w.limbEndTargets;
  out.carried_feet = w.carriedValues;
  return body_retarget(in, out);
}

// Works on the work_output that stage_body_retarget has filled, so it must run after it. A false
// result ends the frame with SOLVER_INTERNAL.
bool stage_bone_frames(NativeSolver& s) {
  return bone_frames(s.config, s.joint_count, s.joint_ids, s.joint_parents, s.work_output);
}

namespace {

// Stages that are not built yet leave the frame as it is and report success.

void feature_record_inactive(Generations<FeatureRecord>& g) { g.in_progress = FeatureRecord{1, 0}; }

// The order matters: before_last has to take the old last before last is overwritten, or both
// would hold the frame in progress.
template <typename T>
void shift(Generations<T>& g) {
  g.before_last = g.last;
  g.last = g.in_progress;
}

// Row by row, this sends (x, y, z) to (-x, z, y). The matrix is symmetric, its own inverse and has
// determinant 1, so multiplying by it on both sides changes the basis and keeps a rotation a
// rotation.
constexpr double kAxis[9] = {-1, 0, 0, 0, 0, 1, 0, 1, 0};

}  // namespace

// A turn about the capture's z axis comes out as the same turn about the solver's y axis, since
// the axis (0, 0, 1) maps to (0, 1, 0). The first product goes to a temporary, so m is read in
// full before out is written.
void capture_to_solver_axes(const double m[9], double out[9]) {
  double t[9];
  mat3_mul(t, kAxis, m);
  mat3_mul(out, t, kAxis);
}

// With scale 1, a root of (100, 200, 900) mm becomes (-10, 90, 20) cm. The inputs are read into
// locals first, so out may be the same array as root.
void capture_root_to_solver(const double root[3], double scale, double out[3]) {
  const double x = root[0], y = root[1], z = root[2];
  out[0] = -x / 10.0 * scale;
  out[1] = z / 10.0 * scale;
  out[2] = y / 10.0 * scale;
}

// The type decides which state the frame starts from. Type 0 continues from the last frame, type 1
// repeats the last frame, type 2 starts with empty carried values and limb filters, and type 3
// starts with empty carried values but may keep the limb filters. Type 3 therefore needs a
// timestamp.
uint32_t solver_frame_solve(NativeSolver& s, uint64_t sequence, const double* root, const double* rotations,
                            uint32_t type, SolverOutput* out, const double* timestamp) {
  if (!s.frame_stored || out == nullptr || type > 3 || root == nullptr) return SOLVER_INVALID;
  if (!check_finite_1e8(root, 3) || !check_finite_1e8(rotations, 207)) return SOLVER_INVALID;
  if (type == 3 && timestamp == nullptr) return SOLVER_INVALID;
  if (timestamp != nullptr && !finite_in_range(*timestamp, 0, 1e12)) return SOLVER_INVALID;
  if (type == 1) {
    // A repeat must match the last frame exactly in sequence, root, rotations and, if one is
    // given, timestamp. Leaving the timestamp out is allowed, and the stored one is then used.
    if (timestamp != nullptr && (!s.last_has_timestamp || !(*timestamp == s.last_timestamp))) return SOLVER_INVALID;
    if (!s.primed || sequence != s.last_sequence) return SOLVER_INVALID;
    for (int i = 0; i < 3; ++i)
      if (!(root[i] == s.last_root[i])) return SOLVER_INVALID;
    for (int i = 0; i < 207; ++i)
      if (!(rotations[i] == s.last_rotations[i])) return SOLVER_INVALID;
  } else if (s.primed && sequence <= s.last_sequence) {
    // Once primed, a new frame needs a higher sequence: after 7, 8 is taken and 7 is refused
    // unless it comes as a type 1 repeat.
    return SOLVER_INVALID;
  }

  FrameInput in;
  in.type = type;
  if (type == 1) {
    in.has_timestamp = s.last_has_timestamp != 0;
    in.timestamp = s.last_timestamp;
  } else {
    in.has_timestamp = timestamp != nullptr;
    in.timestamp = timestamp != nullptr ? *timestamp : 0.0;
  }
  for (int j = 0; j < 23; ++j) capture_to_solver_axes(&rotations[9 * j], &in.rotations[9 * j]);
  capture_root_to_solver(root, s.config.scale, in.root);
  switch (type) {
    case 0:
      // Type 0 reads the "next" values, the state the last frame ended with. Type 1 reads the
      // "used" values, the state that frame began with, so that solving it again does not advance
      // the filters twice.
      std::copy_n(s.carried_next, 6, in.carried);
      std::copy_n(s.limb_filter_next, 4, in.limbs);
      break;
    case 1:
      std::copy_n(s.carried_used, 6, in.carried);
      std::copy_n(s.limb_filter_used, 4, in.limbs);
      break;
    case 3: {
      // The limb filters survive when both frames have times and the gap is above 0 and at most
      // 0.5 s: from 10.0 to 10.4 they are kept, to 10.6 they start empty. The carried values start
      // at zero either way.
      const double gap = in.timestamp - s.last_timestamp;
      if (s.primed && in.has_timestamp && s.last_has_timestamp && gap > 0 && gap <= 0.5)
        std::copy_n(s.limb_filter_next, 4, in.limbs);
      break;
    }
    default:
      break;
  }

  SolverOutput& w = s.work_output;
  // carriedValues serves as both input and output: it is seeded here, the retarget gets it as
  // carried_feet, and the commit saves what it holds then as the start of the next frame.
  std::copy_n(in.carried, 6, w.carriedValues);

  uint32_t status = injected(s, Stage::body_retarget);
  if (status == 0) status = stage_body_retarget(s, in, s.stored_frame.channelValues);
  if (status != 0) return status;
  if (injected(s, Stage::bone_frames) != 0) return injected(s, Stage::bone_frames);
  if (!stage_bone_frames(s)) return SOLVER_INTERNAL;
  status = injected(s, Stage::goldilocks_update);
  if (status == 0) status = stage_goldilocks_update(s, in);
  if (status != 0) return status;
  status = injected(s, Stage::block136);
  if (status == 0) status = stage_block136(s, in.type, in.has_timestamp, in.timestamp);
  if (status != 0) return status;
  status = injected(s, Stage::human_limbs);
  if (status == 0) status = stage_human_limbs(s, in.limbs);
  if (status != 0) return status;
  const double knee[4] = {s.knee_controls[0], s.knee_controls[1], s.knee_controls[2], s.knee_controls[3]};
  stage_knee_floor(s, knee);
  stage_knee_floor_output(s);
  // Reads the joint records as one run of 11 doubles per joint, 330 values for 30 joints, so the
  // record must stay exactly that long and without padding. Bad numbers stop here, before the
  // blend and the IK solve build on them.
  if (!check_finite_1e8(&w.jointRecords[0].position[0], s.joint_count * 11)) return SOLVER_INTERNAL;
  status = injected(s, Stage::transition_blend);
  if (status == 0) status = stage_transition_blend(s, in);
  if (status != 0) return status;
  // These features are marked inactive in the generation in progress. The history behind it moves
  // on at the commit, so a frame that fails later leaves last and before_last as they were.
  for (auto* g : {&s.status_ik_model, &s.status_block640, &s.status_block32a, &s.status_ik_contacts, &s.status_block424,
                  &s.reference_points})
    feature_record_inactive(*g);
  status_continuity(s, in.type, in.has_timestamp, in.timestamp);
  s.iterative_solve = FeatureRecord{1, 0};
  s.floor_list.record = FloorRefineRecord{};
  s.floor_list.record.version = 1;
  contact_frame_begin(s, in.type, in.has_timestamp, in.timestamp);
  status = injected(s, Stage::ik_solve);
  if (status == 0) status = stage_ik_solve(s);
  if (status != 0) return status;
  stage_contact_request(s, sequence);
  status = injected(s, Stage::mesh_contact);
  if (status == 0) status = stage_mesh_contact(s, in.type, in.has_timestamp, in.timestamp);
  if (status != 0) return status;

  w.version = 1;
  w.jointCount = s.joint_count;
  w.slotCount = (s.config.layoutFlags & 12u) ? 25 : 23;
  w.reserved = 0;
  w.sequence = sequence;
  w.frameId = s.stored_frame.frameId;

  // Commit: from here on nothing can fail.
  if (type != 1) shift(s.mesh_contact_records);
  // A repeat does not shift the history, since the same frame would then fill both last and
  // before_last. The status records further down follow the same rule.
  contact_frame_commit(s);
  s.contact_request_last = s.contact_request;
  s.cached_output = w;
  // Saves both ends of the frame: "used" is what it began with, for a later repeat, and "next" is
  // what it left behind, for the frame that follows.
  std::copy_n(in.carried, 6, s.carried_used);
  std::copy_n(w.carriedValues, 6, s.carried_next);
  std::copy_n(in.limbs, 4, s.limb_filter_used);
  s.human_report_last = s.human_report;
  s.ik_report_last = s.ik_report;
  continuity_commit(s, sequence);
  foot_plant_commit(s, type);
  s.iterative_solve_last = s.iterative_solve;
  s.transition.sequence = sequence;
  s.transition.frame_id = s.stored_frame.frameId;
  s.transition_last = s.transition;
  s.goldilocks_tracker = s.goldilocks_tracker_next;
  s.goldilocks_state.sequence = sequence;
  s.goldilocks_state.frameId = s.stored_frame.frameId;
  s.goldilocks_state_last = s.goldilocks_state;
  // As with the mesh contact records, only a new frame moves these generations on.
  if (type != 1) {
    for (auto* g : {&s.status_ik_model, &s.status_block640, &s.status_block32a, &s.status_ik_contacts,
                    &s.status_block424, &s.reference_points})
      shift(*g);
  }
  s.last_has_timestamp = in.has_timestamp ? 1 : 0;
  s.last_timestamp = in.timestamp;
  // Reads human_report_last, so it must come after that report has been copied from human_report
  // above.
  for (int k = 0; k < 4; ++k) s.limb_filter_next[k] = s.human_report_last.limbs[k].state;
  std::copy_n(root, 3, s.last_root);
  std::copy_n(rotations, 207, s.last_rotations);
  // The cached output now reflects the current settings, so process calls may be answered from it
  // again.
  s.settings_changed = 0;
  s.last_sequence = sequence;
  s.primed = 1;
  *out = w;
  return SOLVER_OK;
}

// The joint count is passed on as it is, but at most SOLVER_MAX_JOINTS joints are copied, so the
// arrays are not overrun. Entries past the copied ones keep their initial values.
void pose_block_from_output(const SolverOutput& o, PoseBlock& out) {
  out = PoseBlock{};
  out.version = 1;
  out.size = sizeof(PoseBlock);
  out.jointCount = o.jointCount;
  const uint32_t n = std::min<uint32_t>(o.jointCount, SOLVER_MAX_JOINTS);
  for (uint32_t j = 0; j < n; ++j) {
    std::copy_n(o.jointPositions[j], 3, out.positions[j]);
    std::copy_n(o.jointRecords[j].worldRotation, 4, out.rotations[j]);
  }
}

namespace {

// Everything a failed re-solve puts back.
struct Snapshot {
  GoldilocksBlock stored_goldilocks;
  SolverFrame stored_frame;
  HumanParams stored_params;
  uint8_t frame_stored;
  uint8_t params_stored;
  // Both copies are kept because a params change can clear entries in both.
  LimbSwivelState limb_filter_next[4];
  LimbSwivelState limb_filter_used[4];
  IkModelBlock stored_model;
  IkStageRecord ik_report_last;
  ChainPassBlock stored_block136;
  uint8_t block136_stored;
  ContinuityStatus continuity_status;
};

// Must run before the new blocks are stored. The optional blocks are not part of it, as
// optional_blocks_rollback undoes those.
void take(Snapshot& k, const NativeSolver& s) {
  k.stored_goldilocks = s.stored_goldilocks;
  k.stored_frame = s.stored_frame;
  k.stored_params = s.stored_params;
  k.frame_stored = s.frame_stored;
  k.params_stored = s.params_stored;
  std::copy_n(s.limb_filter_next, 4, k.limb_filter_next);
  std::copy_n(s.limb_filter_used, 4, k.limb_filter_used);
  k.stored_model = s.stored_model;
  k.ik_report_last = s.ik_report_last;
  k.stored_block136 = s.stored_block136;
  k.block136_stored = s.block136_stored;
  k.continuity_status = s.continuity.status_last;
}

// The mirror of take. A field that a process call newly overwrites before its re-solve has to be
// added to the struct, to take and to this function, or a failed call would leave it changed.
void restore(NativeSolver& s, const Snapshot& k) {
  s.stored_goldilocks = k.stored_goldilocks;
  s.stored_frame = k.stored_frame;
  s.stored_params = k.stored_params;
  s.frame_stored = k.frame_stored;
  s.params_stored = k.params_stored;
  std::copy_n(k.limb_filter_next, 4, s.limb_filter_next);
  std::copy_n(k.limb_filter_used, 4, s.limb_filter_used);
  s.stored_model = k.stored_model;
  s.ik_report_last = k.ik_report_last;
  s.stored_block136 = k.stored_block136;
  s.block136_stored = k.block136_stored;
  s.continuity.status_last = k.continuity_status;
}

}  // namespace

namespace {

// Bytes of a block apart from its id field.
template <typename Block>
bool same_but_id(const Block& a, const Block& b, size_t id_offset) {
  // Skips the 8 bytes of the id: with the id at offset 8 of a 32-byte block, bytes 0 to 7 and 16
  // to 31 are compared. Equal values with different bytes, such as 0.0 and -0.0, count as
  // different, which merely sends the call down the full path.
  const auto* x = reinterpret_cast<const unsigned char*>(&a);
  const auto* y = reinterpret_cast<const unsigned char*>(&b);
  return std::memcmp(x, y, id_offset) == 0 &&
         std::memcmp(x + id_offset + 8, y + id_offset + 8, sizeof(Block) - id_offset - 8) == 0;
}

// The common call of a primed instance: the same frame and params as stored, byte for byte apart
// from their ids, and no further block. The stored blocks passed every check with this instance,
// so these do too and compare equal; the answer is the cached output, as the full path would give.
bool answer_unchanged(NativeSolver& s, const SolverFrame* frame, const HumanParams* params, const ProcessBlocks& blocks,
                      SolverOutput* out) {
  // Without a solved frame there is no cached answer, and after a settings change the cached one
  // is out of date.
  if (!s.primed || !s.frame_stored || !s.params_stored || s.settings_changed) return false;
  if (blocks.model != nullptr || blocks.goldilocks != nullptr || blocks.chain_pass != nullptr ||
      blocks.mesh_contact != nullptr || blocks.mesh_contact_options != nullptr || blocks.contact_track != nullptr ||
      blocks.contact_track_options != nullptr || blocks.reference_state != nullptr)
    return false;
  // A falling id is not answered here, so that the full path can refuse it.
  if (frame->frameId < s.stored_frame.frameId || params->paramsId < s.stored_params.paramsId) return false;
  if (!same_but_id(*frame, s.stored_frame, offsetof(SolverFrame, frameId)) ||
      !same_but_id(*params, s.stored_params, offsetof(HumanParams, paramsId)))
    return false;
  // The ids may have grown although the contents are the same, so the stored blocks, the cached
  // output and the reports all take the new ones.
  s.stored_frame.frameId = frame->frameId;
  s.stored_params.paramsId = params->paramsId;
  s.cached_output.frameId = frame->frameId;
  s.goldilocks_state_last.frameId = frame->frameId;
  s.transition_last.frame_id = frame->frameId;
  s.human_report_last.params_id = params->paramsId;
  *out = s.cached_output;
  return true;
}

}  // namespace

// All checks come first, so a refused call leaves the instance as it was. An accepted call then
// stores its blocks and does one of three things: it returns without an output if nothing has been
// solved yet, hands out the cached output if nothing changed, or solves the last frame again.
uint32_t solver_process_frame(NativeSolver& s, const SolverFrame* frame, const HumanParams* params,
                              const ProcessBlocks& blocks, SolverOutput* out) {
  if (frame == nullptr || params == nullptr || out == nullptr) return SOLVER_INVALID;
  if (answer_unchanged(s, frame, params, blocks, out)) return SOLVER_OK;
  if (!solver_frame_validate(frame, s.joint_count) || !solver_params_validate(params)) return SOLVER_INVALID;

  IkModelBlock model;  // filled only when the call gives a model
  bool model_same = true;
  if (blocks.model != nullptr) {
    const IkModelBlock& m = *blocks.model;
    if (m.version != 1 || m.size != sizeof(IkModelBlock) || m.model.jointCount != s.joint_count ||
        m.model.contactCount > 8)
      return SOLVER_INVALID;
    // Works on a copy, because ik_model_fill_pose_bind changes the model and the caller's block is
    // const. The validity check and the comparison with the stored model both use the filled copy.
    model = m;
    ik_model_fill_pose_bind(s, model.model);
    if (ik_model_invalid(&model.model) != 0) return SOLVER_INVALID;
    if (s.model_stored()) {
      model_same = ik_model_equal(model.model, s.stored_model.model);
      // With sequence 5 stored, 4 is refused, 5 is taken if the model is equal, and 6 may bring a
      // different model.
      if (model.sequence < s.stored_model.sequence) return SOLVER_INVALID;
      if (model.sequence == s.stored_model.sequence && !model_same) return SOLVER_INVALID;
    } else {
      model_same = false;
    }
  }
  // Uses the model that will be in force after this call, the new one if given and otherwise the
  // stored one, so the blocks below are tested against the right mode.
  const bool full_body = blocks.model != nullptr ? model.model.fullBodyMode != 0
                                                 : (s.model_stored() && s.stored_model.model.fullBodyMode != 0);
  const bool same_frame_id = s.frame_stored && frame->frameId == s.stored_frame.frameId;

  // A settings change counts as a changed frame. It forces a re-solve, and by the id rule below
  // the call then needs a higher frame id.
  const bool frame_same =
      s.frame_stored && !s.settings_changed && solver_frame_equal(s.stored_frame, *frame, s.joint_count);

  bool gold_same = true;
  if (blocks.goldilocks != nullptr) {
    const GoldilocksBlock& g = *blocks.goldilocks;
    gold_same = std::memcmp(&g, &s.stored_goldilocks, sizeof g) == 0;
    if (!goldilocks_block_validate(&s, &g)) return SOLVER_INVALID;
    // Relations and the full-body solve exclude each other: neither an enabled block nor one
    // that lists relations is taken while the model runs the full-body solve.
    if (full_body && (g.enabled != 0 || g.relationCount != 0)) return SOLVER_INVALID;
    // A changed block needs a new frame id, even if the frame itself is unchanged. The chain pass
    // block below follows the same rule.
    if (!gold_same && same_frame_id) return SOLVER_INVALID;
  }

  bool optional_same = true;
  if (optional_blocks_check(s, *frame, *params, blocks.model != nullptr ? &model : nullptr, blocks, optional_same) !=
      SOLVER_OK)
    return SOLVER_INVALID;
  bool chain_same = true;
  if (blocks.chain_pass != nullptr) {
    if (!block136_validate(&s, blocks.chain_pass)) return SOLVER_INVALID;
    if (blocks.chain_pass->enabled != 0 && full_body) return SOLVER_INVALID;
    chain_same = s.block136_stored && std::memcmp(blocks.chain_pass, &s.stored_block136, sizeof(ChainPassBlock)) == 0;
    if (!chain_same && same_frame_id) return SOLVER_INVALID;
  }

  // Has meaning only once params are stored, which is why the id rule below asks params_stored
  // first.
  const bool params_same = solver_params_equal(s.stored_params, *params);
  if (s.frame_stored) {
    if (frame->frameId < s.stored_frame.frameId) return SOLVER_INVALID;
    if (frame->frameId == s.stored_frame.frameId && !frame_same) return SOLVER_INVALID;
  }
  if (s.params_stored) {
    if (params->paramsId < s.stored_params.paramsId) return SOLVER_INVALID;
    if (params->paramsId == s.stored_params.paramsId && !params_same) return SOLVER_INVALID;
  }

  // Stores the call's blocks; clears the limb filter entries whose weight left or reached zero
  // or whose preferred direction turned.
  const auto apply = [&] {
    // The old params are copied before they are overwritten, as the filter resets below compare
    // old with new.
    const HumanParams old_params = s.stored_params;
    s.stored_frame = *frame;
    s.stored_params = *params;
    s.frame_stored = 1;
    s.params_stored = 1;
    if (blocks.goldilocks != nullptr) s.stored_goldilocks = *blocks.goldilocks;
    if (blocks.chain_pass != nullptr) {
      s.stored_block136 = *blocks.chain_pass;
      s.block136_stored = 1;
    }
    if (blocks.model != nullptr) {
      s.stored_model = model;
      s.ik_report_last.model_stored = 1;
    }
    for (int i = 0; i < 4; ++i) {
      // A weight going from 0 to 0.5 or from 0.5 to 0 resets the limb, while 0.5 to 0.8 does not.
      bool reset = (old_params.limbWeights[i] == 0) != (params->limbWeights[i] == 0);
      for (int k = 0; k < 3; ++k)
        if (!(old_params.limbDirections[i][k] == params->limbDirections[i][k])) reset = true;
      if (reset) {
        // Both copies are cleared: the re-solve of this call starts from "used" and the next type
        // 0 frame from "next", so a leftover in either would bring the old swivel back.
        s.limb_filter_next[i] = LimbSwivelState{};
        s.limb_filter_used[i] = LimbSwivelState{};
      }
    }
  };

  // The contact states the blocks need are built before anything is stored.
  OptionalBlocksUpdate optional;
  // A failure here returns before anything is applied, so there is nothing to put back. Once
  // optional_blocks_apply has run, each path below ends in a commit or a rollback of the update.
  if (const uint32_t status = optional_blocks_build(s, blocks, optional); status != SOLVER_OK) return status;
  optional_blocks_apply(s, blocks, optional);

  // No capture frame has been solved yet, so there is no pose to work on. The call stores its
  // blocks, sets up the reports and returns success with out left untouched.
  if (!s.primed) {
    apply();
    optional_blocks_commit(s, optional);
    s.human_report_last.version = 3;
    s.human_report_last.limb_count = 4;
    s.human_report_last.params_id = params->paramsId;
    // Replaces the whole record, including the flag that apply has just set, so it has to come
    // after apply.
    if (blocks.model != nullptr) s.ik_report_last = ik_stage_record_idle(1, model.sequence);
    if (const ReferenceStateBlock* r = blocks.reference_state) {
      s.continuity.status_last = ContinuityStatus{};
      s.continuity.status_last.version = 1;
      s.continuity.status_last.enabled = r->enabled;
      s.continuity.status_last.block_id = r->sequence;
    }
    return SOLVER_OK;
  }
  // The contents match, but the ids and sequences may have grown, so the blocks are still stored
  // and the new ids written into the cached output and reports.
  if (frame_same && params_same && model_same && gold_same && chain_same && optional_same) {
    apply();
    optional_blocks_commit(s, optional);
    s.cached_output.frameId = frame->frameId;
    s.goldilocks_state_last.frameId = frame->frameId;
    s.transition_last.frame_id = frame->frameId;
    s.human_report_last.params_id = params->paramsId;
    if (blocks.model != nullptr) s.ik_report_last.model_sequence = model.sequence;
    if (s.optional.reference_stored != 0) s.continuity.status_last.block_id = s.optional.reference.sequence;
    *out = s.cached_output;
    return SOLVER_OK;
  }
  // Only a re-solve can fail after the blocks are stored: it alone keeps what it may have to put back.
  Snapshot snapshot;
  // The snapshot has to be taken before apply. It holds no optional blocks, which are already
  // applied by now and have their own rollback.
  take(snapshot, s);
  apply();
  // Passes the instance's own stored input back as a type 1 repeat, so the sameness tests hold by
  // themselves. The null timestamp makes the solve use the stored time.
  const uint32_t status = solver_frame_solve(s, s.last_sequence, s.last_root, s.last_rotations, 1, out, nullptr);
  if (status != SOLVER_OK) {
    restore(s, snapshot);
    optional_blocks_rollback(s, optional);
  } else {
    optional_blocks_commit(s, optional);
  }
  return status;
}

// Input preparation: the joint test, pose conversion and the hands' gap filter.

namespace {

// Where slot j must sit relative to its parent, in millimetres in the capture's axes.
void expected_offset(const NativeSolver& s, int j, double e[3]) {
  // The inverse of capture_root_to_solver: y and z trade places, x changes sign and centimetres
  // become millimetres. With scale 1, the vector (0, 40, 5) gives (0, 50, 400).
  const double* v = &s.config.slotVectors[3 * j];
  const double f = 10.0 / s.config.scale;
  e[0] = -v[0] * f;
  e[1] = v[2] * f;
  e[2] = v[1] * f;
}

// Turns the measured offset into the parent's frame with the transpose, which is the inverse of a
// rotation, so the body's pose drops out of the comparison. The offset must be 1 to 1000 mm long
// and end within 5 mm of the expected point: for (0, 50, 400), a measured (3, 50, 404) is exactly
// 5 mm off and passes, while (4, 50, 404) is about 5.7 mm off and fails.
bool joint_test(const NativeSolver& s, int j, const double parent_world[9], const double* pos_j, const double* pos_p) {
  const double delta[3] = {pos_j[0] - pos_p[0], pos_j[1] - pos_p[1], pos_j[2] - pos_p[2]};
  double gt[9], d[3], e[3];
  mat3_transpose(gt, parent_world);
  mat3_mul_vec(d, gt, delta);
  const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (!(len >= 1 && len <= 1000)) return false;
  expected_offset(s, j, e);
  const double dx = d[0] - e[0], dy = d[1] - e[1], dz = d[2] - e[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz) <= 5;
}

double quat_length(const double* q) { return std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]); }

}  // namespace

// The strict path: one joint that is not valid or does not fit refuses the whole pose. The
// positions serve the tests alone; what comes out is one local rotation matrix per joint, in the
// capture's axes.
bool solver_pose_prepare(const NativeSolver& s, const double* positions, const double* quaternions,
                         const int32_t* valid, double rotations[207]) {
  if (positions == nullptr || quaternions == nullptr || valid == nullptr) return false;
  if (!check_finite_1e8(positions, 69) || !check_finite_1e8(quaternions, 92)) return false;
  double world[23][9];
  for (int j = 0; j < 23; ++j) {
    if (valid[j] != 1) return false;
    const double len = quat_length(&quaternions[4 * j]);
    // Lengths from 0.98 to 1.02 pass and are normalised below. Written as a negated test, so that
    // a NaN is refused too.
    if (!(std::fabs(len - 1.0) <= 0.02)) return false;
    if (!check_finite_bounded(&positions[3 * j], 3, 1e7)) return false;
    double q[4];
    quat_normalize(q, &quaternions[4 * j]);
    quat_to_mat3(&rotations[9 * j], q);
    const int p = kSolverJointSlots[j].parent;
    if (p < 0) {
      std::copy_n(&rotations[9 * j], 9, world[j]);
    } else {
      // Needs the parent's world rotation, so kSolverJointSlots must list parents before their
      // children.
      mat3_mul(world[j], world[p], &rotations[9 * j]);
      if (!joint_test(s, j, world[p], &positions[3 * j], &positions[3 * p])) return false;
    }
  }
  return true;
}

// Bridges gaps in the hands' tracking: an unusable hand keeps its last local rotation, and a
// returning one is blended back in over 0.12 s. The instance is not changed. The new state goes to
// start and next, which the caller stores once the solve has succeeded.
bool input_gap_filter(const NativeSolver& s, const double* positions, const double* quaternions, const int32_t* valid,
                      uint32_t frame_type, const double* timestamp, InputFilterState* start, InputFilterState* next,
                      FilteredPose* out) {
  if (positions == nullptr || quaternions == nullptr || valid == nullptr) return false;
  // A repeat begins from the state the last frame began with, so its blend step is not applied
  // twice.
  InputFilterState st = frame_type == 1 ? s.input_filter.start : s.input_filter.next;
  // Without a timestamp, the frame is taken to come 1/120 s after the stored time, or at 0 if
  // there is none.
  double t = 0.0;
  if (timestamp != nullptr)
    t = *timestamp;
  else if (st.has_time)
    t = st.time + 0.008333333333333333;
  if (!std::isfinite(t) || !(t >= 0)) return false;
  // Time running backwards or a gap above 0.5 s drops the whole state, held rotations and running
  // blends included.
  if (st.has_time && (t - st.time < 0 || t - st.time > 0.5)) st = InputFilterState{};
  // The blend step is capped at 0.05 s, so after a gap of 0.2 s a hand moves on by 0.05 s of its
  // blend and does not jump to the end.
  const double h = st.has_time ? std::min(std::max(t - st.time, 0.0), 0.05) : 0.0;
  InputFilterState nx = st;
  nx.time = t;
  nx.has_time = 1;
  FilteredPose fp{};
  fp.version = 1;
  fp.valid = 1;
  std::copy_n(positions, 69, fp.positions);
  std::copy_n(quaternions, 92, fp.quaternions);
  double world[23][9];
  for (int j = 0; j < 23; ++j) {
    const int p = kSolverJointSlots[j].parent;
    const int hand = j == kHandLeftSlot ? 0 : (j == kHandRightSlot ? 1 : -1);
    const double* pos = &positions[3 * j];
    const double* quat = &quaternions[4 * j];
    bool usable = valid[j] == 1 && check_finite_1e8(pos, 3) && check_finite_1e8(quat, 4);
    const double q_len = usable ? quat_length(quat) : 0.0;
    usable = usable && std::fabs(q_len - 1.0) <= 0.02 && check_finite_bounded(pos, 3, 1e7);
    if (usable && p >= 0) usable = joint_test(s, j, world[p], pos, &fp.positions[3 * p]);
    if (hand < 0) {
      // Only the hands have a fallback; any other unusable joint refuses the frame.
      if (!usable) return false;
    } else {
      if (valid[j] > 1) return false;
      double* oq = &fp.quaternions[4 * j];
      if (usable) {
        const double q[4] = {quat[0] / q_len, quat[1] / q_len, quat[2] / q_len, quat[3] / q_len};
        if (st.has_time) {
          // The time left in the blend: the full 0.12 s right after a hold, then what the previous
          // frame left over.
          const double k = st.hold[hand] ? 0.12 : st.blend_remaining[hand];
          if (k > 0) {
            // Starts from the previous output and covers h / k of the rest. With steps of 0.01 s
            // the fractions are 1/12, 1/11, 1/10 and so on up to 1, which is an even approach to a
            // hand that keeps still.
            solver_quat_slerp(oq, st.hand_quat[hand], q, std::min(h / k, 1.0));
            nx.blend_remaining[hand] = std::max(k - h, 0.0);
            fp.blended_mask |= 1u << j;
          }
        }
        nx.hold[hand] = 0;
      } else {
        // A held hand keeps its rotation relative to its parent, so it still moves with the arm.
        std::copy_n(st.hand_quat[hand], 4, oq);
        nx.hold[hand] = 1;
        nx.blend_remaining[hand] = 0.12;
        fp.held_mask |= 1u << j;
        double e[3], off[3];
        expected_offset(s, j, e);
        mat3_mul_vec(off, world[p], e);
        // The position is rebuilt from the parent and the expected offset, since the measured one
        // may be unusable. This lets the hand meet the 5 mm test when solver_pose_prepare checks
        // the filtered pose.
        for (int k = 0; k < 3; ++k) fp.positions[3 * j + k] = fp.positions[3 * p + k] + off[k];
      }
      // Stores the filtered rotation, not the measured one, so that the next hold or blend goes on
      // from what was put out.
      quat_normalize(nx.hand_quat[hand], oq);
    }
    double qn[4], r[9];
    // The world rotations are built from the filtered quaternions, so a child is tested against
    // the parent that is really passed on.
    quat_normalize(qn, &fp.quaternions[4 * j]);
    quat_to_mat3(r, qn);
    if (p < 0)
      std::copy_n(r, 9, world[j]);
    else
      mat3_mul(world[j], world[p], r);
  }
  *start = st;
  *next = nx;
  *out = fp;
  return true;
}

// The first three position values, those of joint 0, serve as the root. With the filter on, its
// state is stored only after a successful solve, so a refused frame can be sent again without
// having moved the blends.
uint32_t solver_solve_body23(NativeSolver& s, uint64_t sequence, const double* positions, const double* quaternions,
                             const int32_t* valid, uint32_t frame_type, SolverOutput* out, const double* timestamp) {
  double rotations[207];
  if (!s.input_filter.enabled) {
    if (!solver_pose_prepare(s, positions, quaternions, valid, rotations)) return SOLVER_INVALID;
    return solver_frame_solve(s, sequence, positions, rotations, frame_type, out, timestamp);
  }
  InputFilterState start, next;
  FilteredPose filtered;
  if (!input_gap_filter(s, positions, quaternions, valid, frame_type, timestamp, &start, &next, &filtered))
    return SOLVER_INVALID;
  // Held hands now have a rotation and position filled in, so all joints count as valid and the
  // filtered pose goes through the same strict tests as an unfiltered one.
  int32_t all_valid[23];
  std::fill_n(all_valid, 23, 1);
  if (!solver_pose_prepare(s, filtered.positions, filtered.quaternions, all_valid, rotations)) return SOLVER_INVALID;
  const uint32_t status = solver_frame_solve(s, sequence, filtered.positions, rotations, frame_type, out, timestamp);
  if (status == SOLVER_OK) {
    s.input_filter.start = start;
    s.input_filter.next = next;
    s.input_filter.last = filtered;
  }
  return status;
}

}  // namespace plimo::native_solver
