/*
 * Turns an actor's body-23 frames into solver poses. A state starts with checked effective
 * settings and no solver; rigwise_actor_solve_frame first gathers calibration frames, takes their
 * median as the performer's pose, builds a solver from it and then submits frames one by one.
 * Settings may change at any time: before a solver exists they are only stored, afterwards they
 * are either sent to the running solver or cause a rebuild. The state record carries everything
 * between calls, including the sequence and time of earlier frames, which decide how the next one
 * is submitted. Dropping the solver returns the actor to calibration.
 */
#include "plimo/rigwise/actor_solve.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "plimo/core/pose.hpp"
#include "plimo/rig/solver_skeleton.hpp"
#include "plimo/rigwise/character.hpp"
#include "plimo/rigwise/controls_json.hpp"

namespace plimo::rigwise {

namespace {

// Adds three of the twelve contact offsets, starting at `at`, on top of the user's own effector
// offset. The sum is clamped per axis, so 0.8 plus 0.5 ends at 1.0 and the rest of the contact
// offset is lost.
void add_offset(rig::Effector& e, const std::array<double, 12>& offsets, std::size_t at) {
  for (std::size_t k = 0; k < 3; ++k) e.offset[k] = std::clamp(e.offset[k] + offsets[at + k], -1.0, 1.0);
}

// A switched-off knee floor becomes weight 0, while low, high and offset pass through unchanged.
// The array is also what applied_knee is compared with, so its order must match the arguments of
// rigwise_solver_set_params.
std::array<double, 4> knee_values(const rig::Controls& c) {
  const auto& k = c.knee_floor;
  return {k.enabled ? k.weight : 0.0, k.low, k.high, k.offset_cm};
}

std::string message_calibrating(std::size_t n) {
  return std::string(solve_text::kCalibratingHead) + std::to_string(n) + "/" + std::to_string(kCalibrationFrames) + ")";
}

// The targets of effective settings (their validation sees the ratio as the rig builder expects).
base::Result<rig::SolverTargets, std::string> targets_of(const rig::Controls& effective, const rig::RigSetup& rig) {
  // The effective scale was divided by the character scale, and this multiplies it back: 1.8 with
  // a character scale of 1.2 is stored as 1.5 and validated here as 1.8.
  rig::Controls c = effective;
  c.source_scale = effective.source_scale * effective.character_scale;
  return rig::controls_solver_targets(c, rig.roles, true);
}

// Gives the largest distance of any joint in any frame from the median pose, not an average, so
// one joint that moved in one frame is enough to fail a calibration.
double spread_of(const std::vector<rig::Body23Offsets>& frames, const rig::Body23Offsets& median) {
  double worst = 0.0;
  for (const auto& f : frames) {
    for (std::size_t j = 0; j < kBody23Joints; ++j) {
      const double dx = f[j * 3] - median[j * 3];
      const double dy = f[j * 3 + 1] - median[j * 3 + 1];
      const double dz = f[j * 3 + 2] - median[j * 3 + 2];
      worst = std::max(worst, std::sqrt(dx * dx + dy * dy + dz * dz));
    }
  }
  return worst;
}

// A frame that was not solved; `rejected` counts it as a rejected input frame (a frame time of its
// own), otherwise the actor cannot solve at all.
SolveOutcome fail(RigwiseSolveState& s, std::string message, std::optional<double> rejected) {
  if (rejected) {
    s.failed_frames += 1;
    s.rejected_at = rejected;
    // Copied before the move below. The rejection text outlives the message, since solved frames
    // overwrite the message but may still have to quote the reason.
    s.rejection = message;
  }
  s.phase = SolvePhase::Invalid;
  s.message = std::move(message);
  return SolveOutcome::Invalid;
}

// Why a frame cannot be solved as it is: a tracked joint with a value that is not finite or a
// position no capture volume produces (millimetres here). The solver would quietly leave such a
// joint out and the frame would count as solved.
std::optional<std::string_view> body23_input_fault(const Body23Input& f) {
  constexpr double kReachMm = core::kCaptureReachMetres * 1000.0;
  for (std::size_t j = 0; j < kBody23Joints; ++j) {
    if (f.valid[j] != 1) continue;  // an untracked joint's values are not used
    for (std::size_t k = 0; k < 4; ++k) {
      if (!std::isfinite(f.rotations[j * 4 + k])) return solve_text::kJointNotFinite;
    }
    for (std::size_t k = 0; k < 3; ++k) {
      const double v = f.positions[j * 3 + k];
      if (!std::isfinite(v)) return solve_text::kJointNotFinite;
      if (!(std::abs(v) <= kReachMm)) return solve_text::kJointBeyondReach;
    }
  }
  return std::nullopt;
}

base::Status<std::string> submit(RigwiseSolveState& s, SolverHandle& h, const Body23Input& f, std::uint32_t type) {
  // The record only points into the frame's arrays. That holds because the submit call waits for
  // the solve, so the frame must stay alive and unchanged until it returns.
  SubmitFrame sf;
  sf.sequence = f.sequence;
  sf.positions = f.positions.data();
  sf.quaternions = f.rotations.data();
  sf.valid = f.valid.data();
  sf.frame_type = type;
  sf.time = f.time;
  (void)s;
  return rigwise_solver_submit(h, sf);
}

}  // namespace

std::string_view solve_phase_name(SolvePhase p) {
  switch (p) {
    case SolvePhase::Waiting:
      return "waiting";
    case SolvePhase::Calibrating:
      return "calibrating";
    case SolvePhase::Streaming:
      return "streaming";
    case SolvePhase::Invalid:
      break;
  }
  return "invalid";
}

rig::Controls rigwise_effective_settings(const EffectiveInputs& actor, const rig::Controls& controls) {
  rig::Controls c = controls;
  // Mesh contact stays off until the character's mesh is ready, because building a solver with it
  // on and no prepared mesh fails and the actor would not solve at all.
  if (c.mesh_contact && (actor.character == nullptr || !character_mesh_ready(*actor.character))) {
    c.mesh_contact = false;
  }
  // A uniform scale, when the actor has one, replaces the slider's value. The quotient is then
  // held in 0.25 to 3: a scale of 0.3 on a character scale of 2 gives 0.15 and becomes 0.25.
  const double s = actor.uniform_scale ? *actor.uniform_scale : c.source_scale;
  c.source_scale = std::clamp(s / c.character_scale, 0.25, 3.0);
  if (c.goldilocks) c.goldilocks = goldilocks_effective(*c.goldilocks);
  // The twelve contact offsets lie in threes: left hand, right hand, left foot, right foot.
  add_offset(c.effectors.left_hand, actor.contact_offsets, 0);
  add_offset(c.effectors.right_hand, actor.contact_offsets, 3);
  add_offset(c.effectors.left_foot, actor.contact_offsets, 6);
  add_offset(c.effectors.right_foot, actor.contact_offsets, 9);
  return c;
}

base::Status<std::string> rigwise_effective_check(const rig::Controls& effective) {
  // The scale needs its own range check because the check below sees only the product: 4 with a
  // character scale of 0.5 would pass there as 2. Finiteness is tested separately since NaN is
  // neither below nor above a limit.
  if (!std::isfinite(effective.source_scale) || effective.source_scale < 0.25 || effective.source_scale > 3.0) {
    return base::unexpected(std::string(rig::skeleton_text::kSourceScale));
  }
  rig::Controls c = effective;
  c.source_scale = effective.source_scale * effective.character_scale;
  return controls_check(c);
}

// Expects settings already made effective. No solver is built here, as its skeleton needs the
// performer's measurements, which exist only after calibration.
base::Result<RigwiseSolveState, std::string> rigwise_actor_state_new(std::shared_ptr<const rig::RigSetup> rig,
                                                                     rig::Controls settings, std::uint64_t revision) {
  if (auto ok = rigwise_effective_check(settings); !ok) return base::unexpected(ok.error());
  RigwiseSolveState s;
  s.message = std::string(solve_text::kWaiting);
  s.settings = std::move(settings);
  s.rig = std::move(rig);
  s.settings_revision = revision;
  return s;
}

SolveOutcome rigwise_actor_solve_frame(RigwiseSolveState& s, const Body23Input& frame) {
  // Repeated and older frames leave the state untouched. This also keeps the unsigned subtraction
  // below from wrapping; going from sequence 5 to 8 gives 2 skipped frames.
  if (frame.sequence <= s.last_sequence) return SolveOutcome::Nothing;
  const std::uint64_t skipped = frame.sequence - s.last_sequence - 1;
  s.dropped_frames += skipped;
  // Stays set until a frame is solved, so a rejected frame right after the gap does not hide it
  // from the solver.
  if (skipped != 0) s.gap_pending = true;
  s.last_sequence = frame.sequence;

  if (!s.solver) {
    // A source rig without a solver means calibration succeeded but the build failed.
    // Recalibrating would not help, so the stored build error is repeated, and the frame is not
    // counted as rejected.
    if (s.source_rig) return fail(s, s.build_error.value_or(std::string()), std::nullopt);
    const auto offsets = rig::body23_frame_check(frame.positions, frame.rotations, frame.valid);
    if (!offsets) return fail(s, std::string(offsets.error()), frame.time);
    s.calibration_frames.push_back(*offsets);
    s.phase = SolvePhase::Calibrating;
    s.message = message_calibrating(s.calibration_frames.size());
    if (s.calibration_frames.size() < kCalibrationFrames) return SolveOutcome::Calibrating;

    const rig::Body23Offsets candidate = rig::body23_median_pose(s.calibration_frames);
    const double spread = spread_of(s.calibration_frames, candidate);
    // Emptied before the checks below, so a refused calibration starts over with a full set of new
    // frames.
    s.calibration_frames.clear();
    if (!(spread <= kCalibrationSpreadMm)) return fail(s, std::string(solve_text::kCalibrationSpread), frame.time);
    auto source = rig::rig_source_from_body23(candidate, s.source_height_override);
    if (!source) return fail(s, source.error(), frame.time);
    // Must be stored before the build, which reads the source rig from the state. After a
    // successful build the frame that completed the calibration goes on to be solved as well.
    s.source_rig = std::move(*source);
    s.calibration_pose = candidate;
    auto built = rigwise_solver_build(s);
    if (!built) {
      s.build_error = built.error();
      return fail(s, built.error(), std::nullopt);
    }
    s.solver = std::move(*built);
    s.build_error.reset();
  }

  // After the calibration, which refuses such frames by its own check.
  if (auto fault = body23_input_fault(frame)) return fail(s, std::string(*fault), frame.time);

  // Picks the frame type: 0 for a normal frame, 3 after a gap, and 2 when time stands still, runs
  // back or jumps by more than 0.5, which overrides 3. With the last solve at 10.0 and skipped
  // frames between, a frame at 10.1 gets 3 and one at 10.6 gets 2.
  std::uint32_t type = s.gap_pending ? 3 : 0;
  if (s.last_solved_time) {
    const double dt = frame.time - *s.last_solved_time;
    if (dt <= 0.0 || dt > 0.5) type = 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto ok = submit(s, *s.solver, frame, type);
  const auto t1 = std::chrono::steady_clock::now();
  // Leaves before the last solved time and the gap mark change, so the next frame is still
  // measured against the last one that was really solved.
  if (!ok) return fail(s, ok.error(), frame.time);
  s.solve_time_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  s.solved_frames += 1;
  s.last_solved_time = frame.time;
  s.gap_pending = false;
  // Kept so that a rebuilt solver can be given the current pose at once.
  s.last_input = frame;
  s.phase = SolvePhase::Streaming;
  // In place: no allocation per frame. While frames are being rejected the status says so and
  // why, instead of claiming the stream is received.
  if (s.rejected_at && frame.time - *s.rejected_at < kRejectionShownFor) {
    s.message.assign(solve_text::kRejecting);
    s.message.append(s.rejection);
  } else {
    s.message.assign(solve_text::kStreaming);
  }
  return SolveOutcome::Solved;
}

// Builds a separate handle and leaves installing it to the caller. Mesh and knee records in the
// state are written only after the last native call has succeeded, so a failed build changes
// nothing in the state.
base::Result<SolverHandle, std::string> rigwise_solver_build(RigwiseSolveState& s) {
  if (!s.source_rig) return base::unexpected(std::string(solve_text::kNotCalibrated));
  const rig::Controls& c = s.settings;
  const double height = s.source_height_override.value_or(s.source_rig->hip_height);
  auto skeleton =
      rig::rig_solver_skeleton(*s.rig, s.source_rig->skeleton, height, c.source_scale, c.cm.bind_match_source);
  if (!skeleton) return base::unexpected(skeleton.error());
  auto handle = rigwise_solver_create(*skeleton);
  if (!handle) return base::unexpected(rigwise_error_to_string(handle.error()));
  SolverHandle& h = *handle;
  auto targets = targets_of(c, *s.rig);
  if (!targets) return base::unexpected(targets.error());
  const rig::HumanSolverParams values = rig::controls_solver_params(c);

  bool installed = false;
  if (c.mesh_contact) {
    if (!s.prepared_mesh) return base::unexpected(std::string(solve_text::kMeshNotReady));
    if (auto r = rigwise_solver_set_meshes(h, *s.prepared_mesh); !r) {
      return base::unexpected(rigwise_error_to_string(r.error()));
    }
    if (auto r = rigwise_solver_set_mesh_contact(h, true); !r) {
      return base::unexpected(rigwise_error_to_string(r.error()));
    }
    installed = true;
  }
  const auto knee = knee_values(c);
  if (auto r = rigwise_solver_set_params(h, knee[0], knee[1], knee[2], knee[3]); !r) {
    return base::unexpected(rigwise_error_to_string(r.error()));
  }
  // Only goldilocks needs effector targets. Their presence also decides which native entry the
  // steps below use: the model entry with them, the basic one without.
  std::optional<rig::EffectorTargets> spec;
  if (c.goldilocks) {
    auto e = rig::rig_effector_targets(s.rig->roles, s.rig->hip_height);
    if (!e) return base::unexpected(e.error());
    spec = std::move(*e);
  }
  const rig::EffectorTargets* spec_ptr = spec ? &*spec : nullptr;
  // The first step runs under id 0 and its history is then cleared. A second step carries the
  // settings revision as its id; revision 0 skips it because the first step already ran with that
  // id and the same targets.
  if (auto r = rigwise_solver_frame_step(*targets, values, spec_ptr, h, 0); !r) return base::unexpected(r.error());
  if (auto r = rigwise_solver_reset_history(h, {}); !r) return base::unexpected(rigwise_error_to_string(r.error()));
  if (s.settings_revision != 0) {
    if (auto r = rigwise_solver_frame_step(*targets, values, spec_ptr, h, s.settings_revision); !r) {
      return base::unexpected(r.error());
    }
  }
  // The frame steps above pass no goldilocks block, so the weights have to be installed by a call
  // of their own.
  if (c.goldilocks) {
    if (auto r = rigwise_solver_set_goldilocks(h, goldilocks_block_build(*c.goldilocks)); !r) {
      return base::unexpected(rigwise_error_to_string(r.error()));
    }
  }
  if (auto r = rigwise_solver_set_input_filter(h); !r) return base::unexpected(rigwise_error_to_string(r.error()));
  s.meshes_installed = installed;
  s.applied_knee = knee;
  return std::move(*handle);
}

base::Status<std::string> rigwise_solver_rebuild(RigwiseSolveState& s) {
  const bool installed_before = s.meshes_installed;
  auto built = rigwise_solver_build(s);
  if (!built) {
    s.meshes_installed = installed_before;
    return base::unexpected(built.error());
  }
  // Replays the last solved input on the new handle before it replaces the old one. If the replay
  // fails, the new handle is discarded and the old solver stays in use.
  if (s.last_input) {
    if (auto r = submit(s, *built, *s.last_input, 0); !r) {
      s.meshes_installed = installed_before;
      return base::unexpected(r.error());
    }
  }
  s.solver = std::move(*built);
  s.build_error.reset();
  return base::Ok{};
}

base::Status<std::string> rigwise_actor_apply_settings(RigwiseSolveState& s, rig::Controls settings,
                                                       std::uint64_t revision) {
  if (auto ok = rigwise_effective_check(settings); !ok) return base::unexpected(ok.error());
  // Only a lower revision is refused; the same revision may be applied again.
  if (revision < s.settings_revision) return base::unexpected(std::string(solve_text::kStaleSettings));
  rig::Controls old = std::move(s.settings);
  const std::uint64_t old_revision = s.settings_revision;
  s.settings = std::move(settings);
  s.settings_revision = revision;
  // Without a solver the settings just wait in the state, where the build at the end of
  // calibration picks them up.
  if (!s.solver) return base::Ok{};

  // Moves out of `old`, so it can run only once; each use returns immediately.
  const auto restore = [&](std::string text) -> base::Status<std::string> {
    s.settings = std::move(old);
    s.settings_revision = old_revision;
    return base::unexpected(std::move(text));
  };
  const rig::Controls& c = s.settings;
  const bool ratio_changed = !(c.source_scale == old.source_scale);
  // The scale and the bind matching go into the skeleton a solver is created from, and switching
  // goldilocks on or off changes the native entry, so these need a new solver. Changed goldilocks
  // weights alone do not.
  if (ratio_changed || c.cm.bind_match_source != old.cm.bind_match_source ||
      c.goldilocks.has_value() != old.goldilocks.has_value()) {
    if (auto r = rigwise_solver_rebuild(s); !r) return restore(r.error());
    return base::Ok{};
  }
  SolverHandle& h = *s.solver;
  // Targets and frame are prepared before the first native call, so settings that fail here never
  // reach the running solver.
  auto targets = targets_of(c, *s.rig);
  if (!targets) return restore(targets.error());
  auto frame = solver_frame_pack(*targets, revision);
  if (!frame) return restore(rigwise_error_to_string(frame.error()));
  const HumanParams params = human_params_pack(rig::controls_solver_params(c), revision);
  const auto knee = knee_values(c);
  if (c.mesh_contact != old.mesh_contact) {
    // Meshes are installed once per solver. Switching contact off leaves them in place, and
    // switching it on again only flips the flag.
    if (c.mesh_contact && !s.meshes_installed) {
      if (!s.prepared_mesh) return restore(std::string(solve_text::kMeshNotReady));
      if (auto r = rigwise_solver_set_meshes(h, *s.prepared_mesh); !r)
        return restore(rigwise_error_to_string(r.error()));
      s.meshes_installed = true;
    }
    if (auto r = rigwise_solver_set_mesh_contact(h, c.mesh_contact); !r) {
      return restore(rigwise_error_to_string(r.error()));
    }
  }
  if (!(s.applied_knee && *s.applied_knee == knee)) {
    if (auto r = rigwise_solver_set_params(h, knee[0], knee[1], knee[2], knee[3]); !r) {
      return restore(rigwise_error_to_string(r.error()));
    }
    s.applied_knee = knee;
  }
  // Ends with one process call that carries the new targets and parameters under the new revision;
  // with goldilocks on, the same call also brings the model and the weights.
  if (!c.goldilocks) {
    if (auto r = rigwise_solver_process_basic(h, *frame, params); !r)
      return restore(rigwise_error_to_string(r.error()));
  } else {
    auto spec = rig::rig_effector_targets(s.rig->roles, s.rig->hip_height);
    if (!spec) return restore(spec.error());
    const IkModelBlock model = ik_model_block_build(*spec, revision);
    const GoldilocksBlock g = goldilocks_block_build(*c.goldilocks);
    if (auto r = rigwise_solver_process(h, *frame, params, model, g); !r) {
      return restore(rigwise_error_to_string(r.error()));
    }
  }
  return base::Ok{};
}

// Forgets the performer but keeps the settings, the rig and any height override, so the next frame
// begins a new calibration with them. Setting the last sequence to 0 lets in a stream that counts
// from 1 again.
void rigwise_solver_drop(RigwiseSolveState& s) {
  s.calibration_frames.clear();
  s.source_rig.reset();
  s.calibration_pose.reset();
  s.solver.reset();
  s.last_input.reset();
  s.last_solved_time.reset();
  s.solved_frames = 0;
  s.last_sequence = 0;
  s.rejected_at.reset();
  s.phase = SolvePhase::Waiting;
  s.message.assign(solve_text::kWaiting);
}

}  // namespace plimo::rigwise
