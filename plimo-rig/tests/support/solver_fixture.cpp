/*
 * Builds inputs for solver tests: a rig setup for a synthetic humanoid, a randomly posed performer
 * and the blocks handed to the solver. performer_offsets gives each slot's place relative to its
 * parent, and pose_performer chains those offsets through random rotations into capture positions.
 * The block functions share no state; each starts from a zeroed struct, stamps version and size,
 * then copies fields across from the rig library's structures. Randomness comes only from the
 * caller's generator, so the order of calls and draws decides the poses.
 */
#include "../solver_fixture.hpp"

#include <cmath>
#include <cstring>

#include "../rig_fixture.hpp"
#include "plimo/rig/roles.hpp"

namespace plimo::rig::test {

namespace {

// Expects a unit quaternion in x, y, z, w order and writes the matrix row by row for column
// vectors. A quarter turn about z, (0, 0, 0.7071, 0.7071), gives the rows (0, -1, 0), (1, 0, 0),
// (0, 0, 1), so +x turns to +y.
Mat3 quat_to_mat(const Quat& q) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
          2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
          2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

Quat random_quat(std::mt19937& rng, double max_angle) {
  std::normal_distribution<double> n(0, 1);
  std::uniform_real_distribution<double> u(0, max_angle);
  Vec3 axis = {n(rng), n(rng), n(rng)};
  const double l = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  const double a = u(rng);
  // Dividing by the axis length here normalises the axis and applies the half-angle sine in one
  // step, which keeps the quaternion at unit length.
  const double s = std::sin(a / 2) / l;
  return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(a / 2)};
}

}  // namespace

std::optional<RigSetup> character_setup(std::string_view scheme_name, bool spine2, bool toe_ends, double scale) {
  auto models = humanoid(scheme(scheme_name), true, toe_ends);
  for (auto& m : models) {
    // Only translations are scaled, so the character changes size while its proportions and
    // rotations stay the same.
    for (double& t : m.lcl_translation) t *= scale;
  }
  RoleOverrides overrides;
  const auto& names = scheme(scheme_name).names;
  if (spine2) overrides["Spine2"] = id_of(models, names.at("UpperChest"));
  if (toe_ends) {
    overrides["ToeEnd.L"] = id_of(models, std::string(names.at("ToeL")) + "_end");
    overrides["ToeEnd.R"] = id_of(models, std::string(names.at("ToeR")) + "_end");
  }
  auto det = rig_detect_roles(models, overrides, toe_ends);
  // A single reported issue rejects the character, so callers get a setup only from a clean
  // detection.
  if (!det || !det->issues.empty()) return std::nullopt;
  std::vector<RoleBone> a;
  for (const auto& [role, bone] : det->assignments) {
    // Roles left without a bone are dropped here; the setup is built from filled roles alone.
    if (bone) a.push_back({role, *bone});
  }
  auto setup = rig_setup_build(models, kYUp, a);
  if (!setup) return std::nullopt;
  return std::move(*setup);
}

Body23Offsets performer_offsets(double k) {
  // Slot offsets of a standing performer of hip height 100 cm in the solver's axes (cm, y up,
  // z forward, the left side at +x), turned into the capture's (mm, z up).
  static constexpr double kSolver[23][3] = {
      {0, 0, 0},   {0, 8, 0},    {0, 10, 0},  {0, 10, 0},  {0, 10, 0},  {0, 12, 0},   {0, 10, 1},  {3, 8, 0},
      {13, 0, 0},  {28, 0, 0},   {25, 0, 0},  {-3, 8, 0},  {-13, 0, 0}, {-28, 0, 0},  {-25, 0, 0}, {9, -6, 0},
      {0, -43, 1}, {0, -43, -1}, {0, -8, 13}, {-9, -6, 0}, {0, -43, 1}, {0, -43, -1}, {0, -8, 13}};
  Body23Offsets out{};
  for (std::size_t i = 0; i < 23; ++i) {
    // Solver (x, y, z) in cm becomes (-10x, 10z, 10y) in mm: at k = 1, (0, -8, 13) turns into (0,
    // 130, -80). Swapping y and z alone would mirror the body; negating x as well makes the change
    // a pure rotation.
    out[i * 3] = -10 * kSolver[i][0] * k;
    out[i * 3 + 1] = 10 * kSolver[i][2] * k;
    out[i * 3 + 2] = 10 * kSolver[i][1] * k;
  }
  return out;
}

Body23Capture pose_performer(const Body23Offsets& offsets, std::mt19937& rng, double max_angle) {
  Body23Capture c;
  std::array<Mat3, 23> global{};
  std::uniform_real_distribution<double> pos(-3000, 3000);
  // Parents must come before their children in kBody23Slots, because each slot reads its parent's
  // finished global rotation and position.
  for (std::size_t i = 0; i < 23; ++i) {
    const Quat q = i == 0 ? random_quat(rng, 3.14159) : random_quat(rng, max_angle);
    for (std::size_t k = 0; k < 4; ++k) c.rotations[i * 4 + k] = q[k];
    c.status[i] = 1;
    const std::int32_t p = kBody23Slots[i].parent;
    if (p < 0) {
      global[i] = quat_to_mat(q);
      // The clear wipes every position, so the root has to be the first slot handled. Its own
      // offset is not used; its height falls between 600 and 1200 mm.
      c.positions = {};
      c.positions[0] = pos(rng), c.positions[1] = pos(rng), c.positions[2] = 900 + pos(rng) / 10;
      continue;
    }
    const auto pi = static_cast<std::size_t>(p);
    global[i] = mat3_mul(global[pi], quat_to_mat(q));
    // The offset turns with the parent's global rotation, so a slot's own rotation moves only its
    // descendants.
    const Vec3 d = mat3_apply(global[pi], {offsets[i * 3], offsets[i * 3 + 1], offsets[i * 3 + 2]});
    for (std::size_t k = 0; k < 3; ++k) c.positions[i * 3 + k] = c.positions[pi * 3 + k] + d[k];
  }
  return c;
}

SolverConfig config_block(const SkeletonDescription& d) {
  SolverConfig c{};
  c.version = 1;
  c.size = sizeof c;
  c.layoutFlags = d.layout_flags;
  c.jointCount = d.joint_count;
  c.sourceHipHeight = d.source_height;
  c.characterHipHeight = d.character_hip_height;
  c.scale = d.source_scale;
  // The copies take their lengths from the description, so each of its arrays must fit the
  // matching array in the block.
  std::copy(d.source_offsets.begin(), d.source_offsets.end(), c.slotVectors);
  std::copy(d.character_offsets.begin(), d.character_offsets.end(), c.jointOffsets);
  std::copy(d.builder_values.begin(), d.builder_values.end(), c.calibrationValues);
  std::copy(d.builder_extra.begin(), d.builder_extra.end(), c.toeEndCalibration);
  std::memcpy(c.jointFrames, d.character_frames.data(), d.character_frames.size() * sizeof(double));
  std::copy(d.character_world_offsets.begin(), d.character_world_offsets.end(), c.modelOffsets);
  std::memcpy(c.jointModel, d.rest_tables.data(), d.rest_tables.size() * sizeof(double));
  return c;
}

SolverFrame frame_block(const SolverTargets& t, std::uint64_t frame_id) {
  SolverFrame f{};
  f.version = 1;
  f.size = sizeof f;
  f.frameFlags = t.flags;
  f.rotationsPresent = t.rotations_present;
  f.frameId = frame_id;
  f.stableHipThreshold = t.stable_hip_threshold;
  f.hipLevelCm = t.hip_level_cm;
  std::copy(t.weights.begin(), t.weights.end(), f.channelValues);
  std::copy(t.offsets.begin(), t.offsets.end(), f.targetPositions);
  std::copy(t.rotations.begin(), t.rotations.end(), f.targetRotations);
  return f;
}

HumanParams params_block(const HumanSolverParams& p, std::uint64_t id) {
  HumanParams h{};
  h.version = 3;
  h.size = sizeof h;
  h.paramsId = id;
  for (std::size_t i = 0; i < 4; ++i) {
    h.limbWeights[i] = p[i];
    // Directions follow the four weights as consecutive triples: limb 2 takes its weight from p[2]
    // and its direction from p[10] to p[12].
    for (std::size_t k = 0; k < 3; ++k) h.limbDirections[i][k] = p[4 + i * 3 + k];
  }
  h.confidenceLow = p[16];
  h.confidenceHigh = p[17];
  h.armReachWeight = p[18];
  h.maxShoulder = p[19];
  return h;
}

IkModelBlock ik_model_block(const EffectorTargets& e, std::uint64_t sequence) {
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
  for (std::size_t j = 0; j < SOLVER_MAX_JOINTS; ++j) {
    // Zeroed memory is not a valid rotation, so w is set to 1 to make each quaternion the
    // identity. Every joint up to SOLVER_MAX_JOINTS gets this and the same limits, including those
    // beyond jointCount.
    JointLimit& l = m.limits[j];
    l.referenceRotation[3] = 1;
    l.frameB[3] = 1;
    std::copy(e.lower_limits.begin(), e.lower_limits.end(), l.minAngles);
    std::copy(e.upper_limits.begin(), e.upper_limits.end(), l.maxAngles);
    l.coneAngle = e.cone_and_tolerances[0];
    m.restRotations[j][3] = 1;
  }
  for (std::size_t k = 0; k < e.entries.size() && k < 8; ++k) {
    IkContact& c = m.contacts[k];
    c.joint = static_cast<std::int32_t>(e.entries[k].bone);
    c.kind = e.entries[k].kind;
    c.rotation[3] = 1;
    c.positionWeight = e.entries[k].weight;
    c.orientationWeight = e.entries[k].weight_again;
    c.positionTolerance = e.cone_and_tolerances[1];
    c.angleTolerance = e.cone_and_tolerances[2];
  }
  // The first three weights are the root stiffness; the fourth is a separate limit on the root
  // offset.
  std::copy(e.weights.begin(), e.weights.begin() + 3, m.rootStiffness);
  m.maxRootOffset = e.weights[3];
  m.lengthScale = e.scale;
  m.maxRotationStep = e.tuning[0];
  m.maxTranslationStep = e.tuning[1];
  m.damping = e.tuning[2];
  m.holdWeight = e.tuning[3];
  return b;
}

}  // namespace plimo::rig::test
