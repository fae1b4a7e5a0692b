/*
 * Decides whether the blocks handed to the solver are well formed, and whether two of them hold
 * the same values. The block validators test for null first, then version and size, then counts,
 * and only after that index arrays by those counts, so this order must stay. Most double tests are
 * written as a negated comparison, such as !(x >= 0), because a NaN makes the comparison false and
 * is then refused. Larger checks lean on smaller ones: the IK model check runs the joint limit
 * check per joint, and the Goldilocks check converts its block to runtime settings and checks
 * those too. The comparisons are exact, without tolerance.
 */
#include "solver_checks.hpp"

#include <cmath>
#include <cstring>
#include <numbers>

#include "solver_math.hpp"

namespace plimo::native_solver {

namespace {

constexpr double kPi = std::numbers::pi;

bool finite(double x) { return std::isfinite(x); }

}  // namespace

// The bound on n comes first because n later sizes the reads of targetPositions (3 per joint) and
// targetRotations (9 per joint). Entries past joint n are not examined.
bool solver_frame_validate(const SolverFrame* f, uint32_t n) {
  if (f == nullptr || n > SOLVER_MAX_JOINTS) return false;
  // The size must equal sizeof(SolverFrame) here, so a change to the struct makes callers built
  // with a different size fail at this line instead of having their fields misread.
  if (f->version != 1 || f->size != sizeof(SolverFrame)) return false;
  if (f->frameFlags > 31) return false;
  if (f->rotationsPresent > 1) return false;
  // Flag bit 8 needs rotations in the frame: frameFlags 8 with rotationsPresent 0 is refused,
  // while rotations without the flag are accepted.
  if ((f->frameFlags & 8u) && f->rotationsPresent != 1) return false;
  if (!finite(f->stableHipThreshold) || !(f->stableHipThreshold >= 0)) return false;
  if (!check_finite_1e8(&f->hipLevelCm, 1)) return false;
  if (!check_finite_1e8(f->channelValues, 99)) return false;
  if (!check_finite_1e8(f->targetPositions, n * 3)) return false;
  for (double v : f->channelValues)
    if (!(v >= 0 && v <= 100)) return false;
  // Without the present mark the rotation array is skipped, so it may hold anything.
  if (f->rotationsPresent == 1) {
    for (uint32_t j = 0; j < n; ++j)
      if (!rotation_check(&f->targetRotations[9 * j], 1e-7)) return false;
  }
  return true;
}

bool solver_params_validate(const HumanParams* p) {
  if (p == nullptr) return false;
  if (p->version != 3 || p->size != sizeof(HumanParams)) return false;
  if (!check_finite_1e8(p->limbWeights, 4)) return false;
  if (!finite_in_range(p->armReachWeight, 0, 1)) return false;
  if (!finite_in_range(p->maxShoulder, 0, 1.0471975511965976)) return false;
  if (!check_finite_1e8(&p->limbDirections[0][0], 12)) return false;
  if (!finite(p->confidenceLow) || !finite(p->confidenceHigh)) return false;
  // Together these keep 0 <= confidenceLow < confidenceHigh <= 1. Equal values fail, so the
  // difference between the two is above zero.
  if (!(p->confidenceLow >= 0) || !(p->confidenceHigh <= 1) || !(p->confidenceLow < p->confidenceHigh)) return false;
  for (int i = 0; i < 4; ++i) {
    if (!(p->limbWeights[i] >= 0 && p->limbWeights[i] <= 1)) return false;
    const double* d = p->limbDirections[i];
    // A direction need not have unit length, but it must not vanish: (0, 0, 2) passes and (0, 0,
    // 0) fails.
    if (!(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) >= 1e-12)) return false;
  }
  return true;
}

// The result works as a bit mask, 3 being 1 and 2 together. The 0 for other ids is what
// goldilocks_block_validate uses to refuse a relation, so an id added here becomes acceptable
// there as well.
uint32_t goldilocks_relation_side(uint32_t id) {
  switch (id) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 18:
      return 1;
    case 2:
    case 4:
    case 6:
    case 9:
    case 10:
    case 19:
      return 2;
    case 11:
      return 3;
    default:
      return 0;
  }
}

// Copies without judging: out is reset to its defaults first, so relation slots past the count
// keep id 0. Both pointers must be non-null.
void goldilocks_runtime_settings_from_block(GoldilocksRuntimeSettings* out, const GoldilocksBlock* b) {
  *out = GoldilocksRuntimeSettings{};
  out->enabled = b->enabled != 0;
  out->acquire_seconds = b->acquireSeconds;
  out->release_seconds = b->releaseSeconds;
  out->max_gap_seconds = b->maxGapSeconds;
  out->max_sample_gap_seconds = b->maxSampleGapSeconds;
  out->max_rate_per_second = b->maxRatePerSecond;
  out->reversal_deadband = b->reversalDeadband;
  // Clamped to the 16 slots of both arrays, since this function can be given a block that was not
  // validated; a count of 20 copies 16 relations.
  out->relation_count = b->relationCount > 16 ? 16 : b->relationCount;
  for (uint32_t i = 0; i < out->relation_count; ++i) {
    const GoldilocksRelation& r = b->relations[i];
    GoldilocksRelationSettings& o = out->relations[i];
    o.id = r.id;
    o.enabled = r.enabled != 0;
    o.near_cm = r.nearCm;
    o.far_cm = r.farCm;
    o.hysteresis_cm = r.hysteresisCm;
    // The block carries no side of its own, so it is derived from the id; an unknown id gives 0,
    // which goldilocks_settings_check refuses unless the id is 0.
    o.side_mask = goldilocks_relation_side(r.id);
  }
}

// Checks the rules that hold for runtime settings whatever their source; its limits are looser
// than the block's, for example no upper bound on the times or distances. The pointer must be
// non-null.
bool goldilocks_settings_check(const GoldilocksRuntimeSettings* s) {
  for (double t : {s->acquire_seconds, s->release_seconds, s->max_gap_seconds, s->max_sample_gap_seconds})
    if (!finite(t) || !(t > 0)) return false;
  if (!(s->max_gap_seconds >= s->max_sample_gap_seconds)) return false;
  if (!finite(s->max_rate_per_second) || !(s->max_rate_per_second >= 0)) return false;
  if (!finite_in_range(s->reversal_deadband, 0, 0.1)) return false;
  if (s->relation_count > 16) return false;
  for (uint32_t i = 0; i < s->relation_count; ++i) {
    const GoldilocksRelationSettings& r = s->relations[i];
    // Id 0 marks an empty slot: its distances are not checked, and several such slots are not
    // duplicates of each other.
    if (r.id == 0) continue;
    if (r.side_mask < 1 || r.side_mask > 3) return false;
    if (!finite(r.near_cm) || !(r.near_cm >= 0)) return false;
    if (!finite(r.far_cm) || !(r.far_cm > r.near_cm)) return false;
    if (!finite(r.hysteresis_cm) || !(r.hysteresis_cm >= 0)) return false;
    // Compares with the earlier entries only, which still finds every repeated id because the
    // later one of a pair meets the earlier.
    for (uint32_t k = 0; k < i; ++k)
      if (s->relations[k].id == r.id) return false;
  }
  return true;
}

// The instance is tested for null but otherwise not read, so the answer depends on the block
// alone.
bool goldilocks_block_validate(const NativeSolver* s, const GoldilocksBlock* b) {
  if (s == nullptr || b == nullptr) return false;
  if (b->version != 4 || b->size != sizeof(GoldilocksBlock)) return false;
  if (b->enabled > 1 || b->relationCount > 16) return false;
  if (!finite_in_range(b->acquireSeconds, 0.001, 2) || !finite_in_range(b->releaseSeconds, 0.001, 2)) return false;
  if (!finite_in_range(b->maxGapSeconds, 0.01, 1) || !finite_in_range(b->maxSampleGapSeconds, 0.01, 1)) return false;
  if (!finite_in_range(b->maxRatePerSecond, 0, 1000)) return false;
  if (!finite_in_range(b->reversalDeadband, 0, 0.1)) return false;
  for (uint32_t i = 0; i < b->relationCount; ++i) {
    const GoldilocksRelation& r = b->relations[i];
    if (goldilocks_relation_side(r.id) == 0) return false;
    if (r.enabled > 1 || r.reserved[0] != 0 || r.reserved[1] != 0) return false;
    if (!finite_in_range(r.nearCm, 0, 200)) return false;
    if (!finite(r.farCm) || !(r.farCm > r.nearCm) || !(r.farCm <= 300)) return false;
    if (!finite_in_range(r.hysteresisCm, 0, 50)) return false;
  }
  // Unused slots must be zero throughout, so leftover data behind the count is refused. The !(x ==
  // 0) form also refuses NaN, while a negative zero passes.
  for (uint32_t i = b->relationCount; i < 16; ++i) {
    const GoldilocksRelation& r = b->relations[i];
    if (r.id != 0 || r.enabled != 0 || r.reserved[0] != 0 || r.reserved[1] != 0) return false;
    if (!(r.nearCm == 0) || !(r.farCm == 0) || !(r.hysteresisCm == 0)) return false;
  }
  // The second check adds the rules between fields that the ranges above miss: no id twice, and
  // maxGapSeconds at least maxSampleGapSeconds. With 0.05 and 0.1 both values are in range, yet
  // the block fails here.
  GoldilocksRuntimeSettings settings;
  goldilocks_runtime_settings_from_block(&settings, b);
  return goldilocks_settings_check(&settings);
}

// Compares the first n joints only, and n must already be within the arrays. A NaN on either side
// counts as different, and 0.0 equals -0.0. Version and size are not compared.
bool solver_frame_equal(const SolverFrame& a, const SolverFrame& b, uint32_t n) {
  if (a.frameFlags != b.frameFlags || a.rotationsPresent != b.rotationsPresent) return false;
  if (!(a.stableHipThreshold == b.stableHipThreshold) || !(a.hipLevelCm == b.hipLevelCm)) return false;
  for (int i = 0; i < 99; ++i)
    if (!(a.channelValues[i] == b.channelValues[i])) return false;
  for (uint32_t i = 0; i < n * 3; ++i)
    if (!(a.targetPositions[i] == b.targetPositions[i])) return false;
  // One test of a is enough, since rotationsPresent was found equal above; without rotations,
  // differences in the unused array do not count.
  if (a.rotationsPresent) {
    for (uint32_t i = 0; i < n * 9; ++i)
      if (!(a.targetRotations[i] == b.targetRotations[i])) return false;
  }
  return true;
}

namespace {

// Written with == per element instead of a byte compare, so 0.0 and -0.0 match and a NaN never
// matches, not even itself.
bool same(const double* a, const double* b, int n) {
  for (int i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

}  // namespace

bool solver_params_equal(const HumanParams& a, const HumanParams& b) {
  return a.armReachWeight == b.armReachWeight && a.maxShoulder == b.maxShoulder && a.confidenceLow == b.confidenceLow &&
         a.confidenceHigh == b.confidenceHigh && same(a.limbWeights, b.limbWeights, 4) &&
         same(&a.limbDirections[0][0], &b.limbDirections[0][0], 12);
}

// Compares solver settings, joint limits and contacts. The root position, parents, offsets, rest
// rotations and each limit's referenceRotation take no part, so models differing only there count
// as equal.
bool ik_model_equal(const IkModel& a, const IkModel& b) {
  if (a.version != b.version || a.size != b.size || a.jointCount != b.jointCount || a.contactCount != b.contactCount ||
      a.maxIterations != b.maxIterations || a.fullBodyMode != b.fullBodyMode)
    return false;
  if (!(a.maxRootOffset == b.maxRootOffset) || !(a.lengthScale == b.lengthScale) ||
      !(a.maxRotationStep == b.maxRotationStep) || !(a.maxTranslationStep == b.maxTranslationStep) ||
      !(a.damping == b.damping) || !(a.holdWeight == b.holdWeight) || !same(a.rootStiffness, b.rootStiffness, 3))
    return false;
  // The counts are already known to be equal, so one bound serves both models; capping it keeps
  // the loop within 25 limits even for a model that was not validated. The contact count below is
  // capped at 8 in the same way.
  const uint32_t joints = a.jointCount > 25u ? 25u : a.jointCount;
  for (uint32_t j = 0; j < joints; ++j) {
    const JointLimit& x = a.limits[j];
    const JointLimit& y = b.limits[j];
    if (x.kind != y.kind || !same(x.frameB, y.frameB, 4) || !same(x.minAngles, y.minAngles, 3) ||
        !same(x.maxAngles, y.maxAngles, 3) || !(x.coneAngle == y.coneAngle) || !same(x.stiffness, y.stiffness, 3) ||
        !same(x.restAngles, y.restAngles, 3) || !(x.restWeight == y.restWeight))
      return false;
  }
  const uint32_t contacts = a.contactCount > 8 ? 8 : a.contactCount;
  for (uint32_t c = 0; c < contacts; ++c) {
    const IkContact& x = a.contacts[c];
    const IkContact& y = b.contacts[c];
    if (x.joint != y.joint || x.kind != y.kind || !same(x.point, y.point, 3) || !same(x.rotation, y.rotation, 4) ||
        !(x.positionWeight == y.positionWeight) || !(x.orientationWeight == y.orientationWeight) ||
        !(x.positionTolerance == y.positionTolerance) || !(x.angleTolerance == y.angleTolerance))
      return false;
  }
  return true;
}

bool joint_limit_validate(const JointLimit& l) {
  if (l.kind > 1 || l.reserved != 0) return false;
  if (!quat_check_unit(l.referenceRotation) || !quat_check_unit(l.frameB)) return false;
  if (!check_finite_bounded(l.minAngles, 3, kPi) || !check_finite_bounded(l.maxAngles, 3, kPi) ||
      !check_finite_bounded(l.stiffness, 3, 1) || !check_finite_bounded(l.restAngles, 3, kPi))
    return false;
  if (!finite_in_range(l.restWeight, 0, 1)) return false;
  if (!finite_in_range(l.coneAngle, 0, 3.141492653589793)) return false;
  for (int i = 0; i < 3; ++i)
    if (!(l.minAngles[i] <= l.maxAngles[i]) || !(l.stiffness[i] >= 0)) return false;
  // For kind 1 the ranges of axes 1 and 2 must reach into the cone, or no pose could satisfy both.
  // The loop takes the value nearest zero in each range: 0.3..0.5 gives 0.3, -0.6..-0.4 gives
  // -0.4, and a range containing zero gives 0. Here the squares add up to 0.25, so coneAngle must
  // be at least 0.5. The 1e-14 leaves room for rounding, and axis 0 plays no part.
  if (l.kind == 1) {
    double sum = 0;
    for (int i = 1; i < 3; ++i) {
      const double lo = l.minAngles[i], hi = l.maxAngles[i];
      const double v = lo > 0 ? lo : (hi < 0 ? hi : 0.0);
      sum += v * v;
    }
    if (!(sum <= l.coneAngle * l.coneAngle + 1e-14)) return false;
  }
  return true;
}

bool ik_model_validate(const IkModel* m) {
  if (m == nullptr) return false;
  if (m->version != 1 || m->size != sizeof(IkModel)) return false;
  if (m->jointCount < 1 || m->jointCount > 25 || m->contactCount > 8 || m->maxIterations < 1 ||
      m->maxIterations > 128 || m->fullBodyMode > 1)
    return false;
  if (!check_finite_bounded(m->rootPosition, 3, 1e9) || !check_finite_bounded(m->rootStiffness, 3, 1)) return false;
  if (!finite_in_range(m->maxRootOffset, 0, 1e6) || !finite_in_range(m->lengthScale, 1e-6, 1e6)) return false;
  // Zero lies inside the first range, so the second test is what excludes it; the translation step
  // below follows the same pattern.
  if (!finite_in_range(m->maxRotationStep, 0, 1) || !(m->maxRotationStep > 0)) return false;
  // The upper bound is the model's own lengthScale, which must therefore be checked first, as it
  // is two lines up.
  if (!finite_in_range(m->maxTranslationStep, 0, m->lengthScale) || !(m->maxTranslationStep > 0)) return false;
  if (!finite_in_range(m->damping, 1e-5, 1) || !finite_in_range(m->holdWeight, 0, 1)) return false;
  for (double v : m->rootStiffness)
    if (!(v >= 0)) return false;
  for (uint32_t j = 0; j < m->jointCount; ++j) {
    const int32_t p = m->parents[j];
    // Joint 0 is the one root, with parent -1, and every other joint must name an earlier one:
    // joint 3 may have parent 0, 1 or 2. This rules out cycles and lets a single forward pass meet
    // each parent before its children.
    if (j == 0 ? p != -1 : (p < 0 || p > static_cast<int32_t>(j) - 1)) return false;
    if (!check_finite_bounded(m->offsets[j], 3, 1e6)) return false;
    if (!quat_check_unit(m->restRotations[j])) return false;
    if (!joint_limit_validate(m->limits[j])) return false;
  }
  for (uint32_t c = 0; c < m->contactCount; ++c) {
    const IkContact& k = m->contacts[c];
    // The cast turns a negative joint into a huge number, -1 becoming 4294967295, so one
    // comparison covers both ends of the range.
    if (static_cast<uint32_t>(k.joint) >= m->jointCount || k.kind >= 4) return false;
    if (!check_finite_bounded(k.point, 3, 1e9) || !quat_check_unit(k.rotation)) return false;
    if (!finite_in_range(k.positionWeight, 0, 1) || !finite_in_range(k.orientationWeight, 0, 1)) return false;
    if (!finite_in_range(k.positionTolerance, 1e-9, 1e6) || !finite_in_range(k.angleTolerance, 1e-9, kPi)) return false;
  }
  return true;
}

// Turns the answer into a status code, 0 for a valid model and 1 otherwise, null included.
uint32_t ik_model_invalid(const IkModel* m) { return m != nullptr && ik_model_validate(m) ? 0 : 1; }

namespace {

// Copying the bytes lets a value be read at any alignment and without aliasing trouble. T must be
// trivially copyable, and the caller must make sure that offset + sizeof(T) bytes exist.
template <typename T>
T load(const void* block, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(block) + offset, sizeof v);
  return v;
}

}  // namespace

// The caller must supply 80 readable bytes, as the size field is itself read from the block; the
// last double starts at 72.
bool block80_validate(const void* b) {
  if (b == nullptr) return false;
  if (load<uint32_t>(b, 0) != 1 || load<uint32_t>(b, 4) != 80) return false;
  double s[9];
  for (int i = 0; i < 9; ++i) s[i] = load<double>(b, 8 + 8 * i);
  // Two lower bounds come from earlier values: s[1] must reach at least s[0], and s[4] at least
  // s[2]. The && order checks those earlier values before they serve as bounds.
  return finite_in_range(s[0], 1e-6, 1000) && finite_in_range(s[1], s[0], 1e4) && finite_in_range(s[2], 0, 1e5) &&
         finite_in_range(s[3], 0, 1e5) && finite_in_range(s[4], s[2], 1e5) && finite_in_range(s[5], 0, 5) &&
         finite_in_range(s[6], 1e-5, 1) && finite_in_range(s[7], -1, 1) && finite_in_range(s[8], 0, kPi);
}

bool block32b_validate(const void* b) {
  if (b == nullptr) return false;
  if (load<uint32_t>(b, 0) != 1 || load<uint32_t>(b, 4) != 32) return false;
  const uint32_t limit = load<uint32_t>(b, 12);
  // The double at byte 24 ends exactly at the block's 32 bytes.
  return load<uint32_t>(b, 8) <= 1 && limit >= 1 && limit <= 1024 && finite_in_range(load<double>(b, 24), 1e-5, 1);
}

namespace {

// The chain-pass record: the floor margin, then the block's values at 56..104, 24..48, the
// anticipation flag and the values at 120 and 128.
bool block136_settings_check(double margin, const ChainPassBlock& b) {
  // Offsets count from the start of the block, and the values begin at byte 24: at(56) is
  // values[4] and at(128) is values[13].
  auto at = [&b](size_t offset) { return b.values[(offset - 24) / 8]; };
  const double values[] = {margin,  at(56), at(64), at(72), at(80), at(88),  at(96),
                           at(104), at(24), at(32), at(40), at(48), at(120), at(128)};
  // With NaN and infinity refused here, the plain comparisons below can be written without
  // negation.
  for (double v : values)
    if (!finite(v)) return false;
  if (!(std::fabs(margin) <= 10000)) return false;
  if (!(0 < at(56) && at(56) < at(64)) || !(0 < at(72) && at(72) < at(80))) return false;
  if (!(at(88) > 0) || !(at(96) > 0) || !(at(104) > 0)) return false;
  if (!(0 <= at(24) && at(24) < at(32) && at(32) <= 1)) return false;
  if (!finite_in_range(at(40), 0, 1) || !finite_in_range(at(48), 0, 1)) return false;
  return at(120) >= 0 && finite_in_range(at(128), -1, 1);
}

}  // namespace

bool block136_validate(const NativeSolver* s, const ChainPassBlock* b) {
  if (s == nullptr || b == nullptr) return false;
  if (b->version != 3 || b->size != sizeof(ChainPassBlock)) return false;
  if (b->enabled > 1 || b->strictLimits > 1 || b->pull > 1) return false;
  // Bit 8 is the one flag accepted; any other bit refuses the block.
  if (b->flags & ~8u) return false;
  auto at = [b](size_t offset) { return b->values[(offset - 24) / 8]; };
  if (!finite_in_range(at(120), 0, 100) || !finite_in_range(at(128), -1, 1)) return false;
  if (!finite_in_range(at(112), 0.01, 30)) return false;
  // Only the outer ends are tested here. Joined with the ordering in block136_settings_check they
  // give 0.01 <= at(56) < at(64) <= 20 and 0.01 <= at(72) < at(80) <= 200.
  if (!(at(56) >= 0.01) || !(at(64) <= 20) || !(at(72) >= 0.01) || !(at(80) <= 200)) return false;
  for (size_t offset : {88, 96, 104})
    if (!finite_in_range(at(offset), 0.01, 1)) return false;
  if (!block136_settings_check(s->floor_list.margin, *b)) return false;
  // A disabled block must still have valid values, and the instance's floor margin must pass too,
  // but it does not need the prepared state demanded below.
  if (b->enabled == 0) return true;
  // The chain pass needs a prepared state and floor constraints that no entry provides.
  return s->chain_pass_ready != 0 && s->floor_list.enabled == 1 && !s->floor_list.constraints.empty() &&
         (b->strictLimits == 0 || s->model_stored());
}

}  // namespace plimo::native_solver
