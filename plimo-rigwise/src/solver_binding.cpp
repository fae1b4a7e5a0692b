/*
 * Translates rig-side descriptions into the native solver's structs, calls the solver, and turns
 * its numeric statuses into RigwiseError values or text. A handle from rigwise_solver_create
 * carries the native instance and an output buffer; the setters act on that instance, and the
 * process, frame-step and submit calls pass the buffer along for output. The config and frame
 * packers report oversized lists as InvalidInput before a native call is made. Submitted frames go
 * through one scheduler that is shared by the process and started on first use.
 */
#include "plimo/rigwise/solver_binding.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace plimo::rigwise {

namespace {

// Index = native status; entry 0 marks success.
constexpr std::array<std::optional<RigwiseErrorKind>, 6> kStatusKinds = {
    std::nullopt,           RigwiseErrorKind::InvalidInput, RigwiseErrorKind::SolverFailed,
    RigwiseErrorKind::Busy, RigwiseErrorKind::Busy,         RigwiseErrorKind::NotConverged,
};

// Adapts a native status to the result type of the thin wrappers below: 0 becomes Ok and any other
// number becomes an error that keeps the number.
SolverStatusResult from_status(std::uint32_t status) {
  if (auto e = rigwise_error_from_status(status)) return base::unexpected(*e);
  return base::Ok{};
}

// Carries status 1 because that is the index of InvalidInput in kStatusKinds, so a refusal made
// while packing looks the same to callers as one made by the solver.
constexpr RigwiseError kInvalid{RigwiseErrorKind::InvalidInput, 1};

// Copies the whole list or nothing, with room counted in doubles, not bytes. A shorter list is
// accepted; the rest of the area keeps its earlier content, which is zero in the packers because
// they value-initialise their structs.
template <class C>
bool copy_list(const C& list, double* area, std::size_t room) {
  if (list.size() > room) return false;
  std::copy(list.begin(), list.end(), area);
  return true;
}

}  // namespace

// Zero has to be handled first, because entry 0 of the table is empty and must not be
// dereferenced. Numbers beyond the table become SolverFailed with the raw status kept, so 9 gives
// {SolverFailed, 9}. Statuses 3 and 4 both map to Busy and stay distinguishable through the status
// field.
std::optional<RigwiseError> rigwise_error_from_status(std::uint32_t status) {
  if (status == 0) return std::nullopt;
  if (status >= kStatusKinds.size()) return RigwiseError{RigwiseErrorKind::SolverFailed, status};
  return RigwiseError{*kStatusKinds[status], status};
}

std::string rigwise_error_to_string(const RigwiseError& e) {
  switch (e.kind) {
    case RigwiseErrorKind::InvalidInput:
      return std::string(binding_text::kInvalidInput);
    case RigwiseErrorKind::NotConverged:
      return std::string(binding_text::kNotConverged);
    case RigwiseErrorKind::Busy:
      return std::string(binding_text::kBusy);
    // SolverFailed leaves the switch to reach the text that includes the status number; the other
    // kinds have fixed wording and drop it.
    case RigwiseErrorKind::SolverFailed:
      break;
  }
  return std::string(binding_text::kFailedHead) + std::to_string(e.status) + std::string(binding_text::kFailedTail);
}

// Builds the config from a zeroed struct, so lists shorter than their area leave zeros behind. One
// list that is too long fails the whole pack.
base::Result<SolverConfig, RigwiseError> solver_config_pack(const rig::SkeletonDescription& d) {
  SolverConfig c{};
  c.version = 1;
  c.size = sizeof c;
  c.layoutFlags = d.layout_flags;
  c.jointCount = d.joint_count;
  c.sourceHipHeight = d.source_height;
  c.characterHipHeight = d.character_hip_height;
  c.scale = d.source_scale;
  // Capacities are counted in doubles. The static_assert pins them to 675 and 1200, so a change to
  // the record layout stops the build instead of quietly altering how much the memcpy calls below
  // may write.
  constexpr std::size_t kFrames = sizeof c.jointFrames / (sizeof(double));
  constexpr std::size_t kModel = sizeof c.jointModel / (sizeof(double));
  static_assert(kFrames == 675 && kModel == 1200);
  // The two size comparisons in this condition are the bounds checks for the later memcpy calls
  // and must stay ahead of them.
  if (!copy_list(d.source_offsets, c.slotVectors, 75) || !copy_list(d.character_offsets, c.jointOffsets, 75) ||
      !copy_list(d.builder_values, c.calibrationValues, 57) || !copy_list(d.builder_extra, c.toeEndCalibration, 12) ||
      d.character_frames.size() > kFrames || !copy_list(d.character_world_offsets, c.modelOffsets, 75) ||
      d.rest_tables.size() > kModel) {
    return base::unexpected(kInvalid);
  }
  // The two record arrays are plain doubles laid end to end.
  if (!d.character_frames.empty()) {
    // The empty check around this copy matters because data() of an empty vector may be null,
    // which memcpy does not permit even for zero bytes.
    std::memcpy(static_cast<void*>(c.jointFrames), d.character_frames.data(),
                d.character_frames.size() * sizeof(double));
  }
  if (!d.rest_tables.empty()) {
    std::memcpy(static_cast<void*>(c.jointModel), d.rest_tables.data(), d.rest_tables.size() * sizeof(double));
  }
  return c;
}

// Offsets may hold up to 75 doubles and rotations up to 225; more than that in either returns
// InvalidInput. The frame id is stored as given, without a check for order or repeats.
base::Result<SolverFrame, RigwiseError> solver_frame_pack(const rig::SolverTargets& t, std::uint64_t frame_id) {
  SolverFrame f{};
  f.version = 1;
  f.size = sizeof f;
  f.frameFlags = t.flags;
  f.rotationsPresent = t.rotations_present;
  f.frameId = frame_id;
  f.stableHipThreshold = t.stable_hip_threshold;
  f.hipLevelCm = t.hip_level_cm;
  std::copy(t.weights.begin(), t.weights.end(), f.channelValues);
  if (!copy_list(t.offsets, f.targetPositions, 75) || !copy_list(t.rotations, f.targetRotations, 225)) {
    return base::unexpected(kInvalid);
  }
  return f;
}

// Unpacks a flat parameter list by position: 0 to 3 are limb weights, 4 to 15 limb directions, and
// 16 to 19 the single values. Reordering the source list changes the meaning here without a
// compile error. The version is 3, unlike the other structs filled in this unit, which use 1.
HumanParams human_params_pack(const rig::HumanSolverParams& p, std::uint64_t frame_id) {
  HumanParams h{};
  h.version = 3;
  h.size = sizeof h;
  h.paramsId = frame_id;
  for (std::size_t i = 0; i < 4; ++i) {
    h.limbWeights[i] = p[i];
    // Directions are stored three per limb after the four weights, so limb 2 reads p[10], p[11]
    // and p[12].
    for (std::size_t k = 0; k < 3; ++k) h.limbDirections[i][k] = p[4 + i * 3 + k];
  }
  h.confidenceLow = p[16];
  h.confidenceHigh = p[17];
  h.armReachWeight = p[18];
  h.maxShoulder = p[19];
  return h;
}

// Builds the model block from zeroed memory, so whatever is not assigned here reaches the solver
// as zero. The outer block and the model inside it each carry their own version and size.
IkModelBlock ik_model_block_build(const rig::EffectorTargets& e, std::uint64_t sequence) {
  IkModelBlock b{};
  b.version = 1;
  b.size = sizeof b;
  b.sequence = sequence;
  IkModel& m = b.model;
  m.version = 1;
  m.size = sizeof m;
  m.jointCount = e.bone_count;
  m.contactCount = static_cast<std::uint32_t>(e.entries.size());
  m.maxIterations = e.max_iterations;
  m.fullBodyMode = e.enabled ? 1 : 0;
  // Limits are filled for the joints in use, capped at SOLVER_MAX_JOINTS. Each of them gets the
  // same angle bounds and cone, as the source holds one set for the whole skeleton.
  const std::size_t limits = std::min<std::size_t>(e.bone_count, SOLVER_MAX_JOINTS);
  for (std::size_t j = 0; j < limits; ++j) {
    JointLimit& l = m.limits[j];
    // The struct starts at zero, and an all-zero quaternion is not a rotation. Setting the last
    // component to 1 gives the identity with the scalar part last; the contact rotation below
    // needs the same treatment.
    l.referenceRotation[3] = 1;
    l.frameB[3] = 1;
    std::copy(e.lower_limits.begin(), e.lower_limits.end(), l.minAngles);
    std::copy(e.upper_limits.begin(), e.upper_limits.end(), l.maxAngles);
    l.coneAngle = e.cone_and_tolerances[0];
  }
  for (std::size_t k = 0; k < e.entries.size() && k < 8; ++k) {
    IkContact& c = m.contacts[k];
    c.joint = static_cast<std::int32_t>(e.entries[k].bone);
    c.kind = e.entries[k].kind;
    c.rotation[3] = 1;
    c.positionWeight = e.entries[k].weight;
    c.orientationWeight = e.entries[k].weight_again;
    // cone_and_tolerances is split across two places: element 0 is the joint cone above, and
    // elements 1 and 2 are the contact tolerances.
    c.positionTolerance = e.cone_and_tolerances[1];
    c.angleTolerance = e.cone_and_tolerances[2];
  }
  // The first three weights are the root stiffness and the fourth is the root offset limit, so the
  // copy must stop after three.
  std::copy(e.weights.begin(), e.weights.begin() + 3, m.rootStiffness);
  m.maxRootOffset = e.weights[3];
  m.lengthScale = e.scale;
  m.maxRotationStep = e.tuning[0];
  m.maxTranslationStep = e.tuning[1];
  m.damping = e.tuning[2];
  m.holdWeight = e.tuning[3];
  return b;
}

// The skeleton is packed and checked before solver_create runs, so a refused one never creates an
// instance. On success the handle takes ownership of the raw pointer and gets its own output
// buffer, which later solves with that handle reuse.
base::Result<SolverHandle, RigwiseError> rigwise_solver_create(const rig::SkeletonDescription& skeleton) {
  auto config = solver_config_pack(skeleton);
  if (!config) return base::unexpected(config.error());
  NativeSolver* raw = nullptr;
  if (auto e = rigwise_error_from_status(solver_create(&*config, &raw))) return base::unexpected(*e);
  SolverHandle h;
  h.instance_.reset(raw);
  h.output_ = std::make_unique<SolverOutput>();
  h.joint_count_ = skeleton.joint_count;
  return h;
}

// Just a pointer crosses the call, with no length, so the fixed array type is what guarantees six
// values.
SolverStatusResult rigwise_solver_reset_history(SolverHandle& h, const std::array<double, 6>& carried) {
  return from_status(solver_reset_history(h.instance(), carried.data()));
}

SolverStatusResult rigwise_solver_set_params(SolverHandle& h, double weight, double low, double high,
                                             double offset_cm) {
  return from_status(solver_set_params(h.instance(), weight, low, high, offset_cm));
}

SolverStatusResult rigwise_solver_set_mesh_contact(SolverHandle& h, bool on) {
  return from_status(solver_enable_feature(h.instance(), on ? 1 : 0));
}

// The mesh pointers are lent through get(), so ownership stays with the ContactMesh, and the
// handle does not extend its lifetime. One vertex_count is passed for both the whole and the body
// mesh.
SolverStatusResult rigwise_solver_set_meshes(SolverHandle& h, const ContactMesh& mesh) {
  return from_status(solver_set_meshes(h.instance(), mesh.whole.mesh.get(), mesh.body.mesh.get(), mesh.vertex_count,
                                       mesh.hand_left.data(), static_cast<std::uint32_t>(mesh.hand_left.size()),
                                       mesh.hand_right.data(), static_cast<std::uint32_t>(mesh.hand_right.size())));
}

SolverStatusResult rigwise_solver_set_goldilocks(SolverHandle& h, const GoldilocksBlock& block) {
  return from_status(solver_set_goldilocks(h.instance(), &block));
}

SolverStatusResult rigwise_solver_set_input_filter(SolverHandle& h) {
  return from_status(solver_set_input_filter(h.instance(), 1));
}

// The solver receives the distances as a two-element array with left first.
SolverStatusResult rigwise_solver_set_partner_distances(SolverHandle& h, double left, double right) {
  const double d[2] = {left, right};
  return from_status(solver_set_partner_distances(h.instance(), d));
}

SolverStatusResult rigwise_solver_process_basic(SolverHandle& h, const SolverFrame& frame, const HumanParams& params) {
  return from_status(solver_process_basic(h.instance(), &frame, &params, h.output_buffer()));
}

// The six null arguments hold positions for which this wrapper supplies nothing. Arguments are
// matched by position, so a new input must replace the right null and not be appended.
SolverStatusResult rigwise_solver_process(SolverHandle& h, const SolverFrame& frame, const HumanParams& params,
                                          const IkModelBlock& model, const GoldilocksBlock& goldilocks) {
  return from_status(solver_process(h.instance(), &frame, &params, &model, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, &goldilocks, h.output_buffer()));
}

// Runs one frame from start to finish: pack, solve, and turn a failure into text. A null spec
// selects the basic solve; otherwise an IK model is built and passed too. The same frame_id goes
// into the frame, the parameters and the model sequence, so the three structs agree. A packing
// failure returns before the solver is called, leaving the output buffer as it was.
base::Status<std::string> rigwise_solver_frame_step(const rig::SolverTargets& targets,
                                                    const rig::HumanSolverParams& values,
                                                    const rig::EffectorTargets* spec, SolverHandle& h,
                                                    std::uint64_t frame_id) {
  const auto frame = solver_frame_pack(targets, frame_id);
  if (!frame) return base::unexpected(rigwise_error_to_string(frame.error()));
  const HumanParams params = human_params_pack(values, frame_id);
  std::uint32_t status = 0;
  if (spec == nullptr) {
    status = solver_process_basic(h.instance(), &*frame, &params, h.output_buffer());
  } else {
    const IkModelBlock model = ik_model_block_build(*spec, frame_id);
    status = solver_process_with_model(h.instance(), &*frame, &params, &model, h.output_buffer());
  }
  if (auto e = rigwise_error_from_status(status)) return base::unexpected(rigwise_error_to_string(*e));
  return base::Ok{};
}

// hardware_concurrency may return 0 when the count is unknown, which becomes one worker. Otherwise
// the count is capped at five: 4 gives 4, and 16 gives 5.
std::uint32_t native_scheduler_workers(std::uint32_t processors) {
  return processors == 0 ? 1 : std::min<std::uint32_t>(processors, 5);
}

// The first caller creates the scheduler, and concurrent callers wait in call_once until that is
// done. The outcome is kept for the life of the process, so a failed start is reported again on
// later calls and not retried. The pointer is shared, so callers must not destroy it.
base::Result<NativeScheduler*, std::string> native_scheduler() {
  static std::once_flag once;
  static NativeScheduler* scheduler = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    const std::uint32_t workers = native_scheduler_workers(std::thread::hardware_concurrency());
    NativeScheduler* s = nullptr;
    const std::uint32_t status = scheduler_create(workers, kSchedulerQueue, &s);
    // A zero status with a null pointer also counts as failure, in which case the message shows
    // status 0.
    if (status == 0 && s != nullptr) {
      scheduler = s;
    } else {
      failure = std::string(binding_text::kSchedulerStart) + std::to_string(status) + ")";
    }
  });
  if (scheduler == nullptr) return base::unexpected(failure);
  return scheduler;
}

// Obtains the shared scheduler first, so a failed start surfaces here as the submit error. The
// solver writes to the handle's own buffer, and the timing record is needed for the call but is
// not passed on.
base::Status<std::string> rigwise_solver_submit(SolverHandle& h, const SubmitFrame& f) {
  auto scheduler = native_scheduler();
  if (!scheduler) return base::unexpected(scheduler.error());
  SchedulerTiming timing{};
  const std::uint32_t status =
      scheduler_submit(*scheduler, h.instance(), f.sequence, f.positions, f.quaternions, f.valid, f.frame_type, f.time,
                       kFrameBudgetMs, h.output_buffer(), &timing);
  if (auto e = rigwise_error_from_status(status)) return base::unexpected(rigwise_error_to_string(*e));
  return base::Ok{};
}

}  // namespace plimo::rigwise
