/*
 * Turns a solver configuration into the joint layout and limb hinge data an instance works with,
 * and supplies the idle and cleared states of its records. The layout flags come first: they fix
 * which joints exist and in what order, and validation derives the same layout again to bound its
 * checks. The model build and the IK bind fill then walk the joints by that layout index, so
 * config, joint_count, joint_ids and joint_parents must be set before either runs. Clearing the
 * histories does not rebuild the hinges.
 */
#include "solver_instance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "solver_contact_request.hpp"
#include "solver_math.hpp"

namespace plimo::native_solver {

// Rows are ordered so that a parent's slot is always lower than its child's;
// joint_layout_from_flags relies on this when it looks parents up. Slots and ids differ: Neck is
// slot 5 but id 11.
const CanonicalSlot kSolverJointSlots[kCanonicalSlots] = {
    {"Hips", 0, -1},        {"Spine", 1, 0},        {"Chest", 2, 1},    {"Spine2", 3, 2},
    {"Spine3", 4, 3},       {"Neck", 11, 4},        {"Head", 21, 5},    {"Shoulder.L", 22, 4},
    {"UpperArm.L", 24, 7},  {"LowerArm.L", 25, 8},  {"Hand.L", 26, 9},  {"Shoulder.R", 27, 4},
    {"UpperArm.R", 29, 11}, {"LowerArm.R", 30, 12}, {"Hand.R", 31, 13}, {"UpperLeg.L", 32, 0},
    {"LowerLeg.L", 33, 15}, {"Foot.L", 34, 16},     {"Toe.L", 35, 17},  {"UpperLeg.R", 36, 0},
    {"LowerLeg.R", 37, 19}, {"Foot.R", 38, 20},     {"Toe.R", 39, 21},
};

// Packs the slots the flags select into consecutive layout indices, parents before children. Flags
// 0 give 21 joints, 3 gives 23 and 15 gives 25. Invalid flags return 0 with both arrays unwritten.
uint32_t joint_layout_from_flags(uint32_t flags, int32_t ids[SOLVER_MAX_JOINTS], int32_t parents[SOLVER_MAX_JOINTS]) {
  // Bit 1 (Spine3) is accepted only together with bit 0 (Spine2).
  if (flags > 15 || ((flags & 2u) && !(flags & 1u))) return 0;
  int map[kCanonicalSlots];
  std::fill(map, map + kCanonicalSlots, -1);
  uint32_t n = 0;
  for (uint32_t slot = 0; slot < kCanonicalSlots; ++slot) {
    if (slot == 3 && !(flags & 1u)) continue;
    if (slot == 4 && !(flags & 2u)) continue;
    // A parent left out of the layout is replaced by its nearest present ancestor. With flags 0,
    // Neck goes from slot 4 through 3 to 2, so its parent is Chest at layout index 2.
    int p = kSolverJointSlots[slot].parent;
    while (p >= 0 && map[p] == -1) p = kSolverJointSlots[p].parent;
    ids[n] = kSolverJointSlots[slot].id;
    parents[n] = p >= 0 ? map[p] : -1;
    map[slot] = static_cast<int>(n);
    ++n;
  }
  // The two extra joints have no canonical slot and hang from the toes, whose slots are never
  // skipped. With flags 4, id 40 lands at index 21 with parent 16.
  if (flags & 4u) {
    ids[n] = 40;
    parents[n] = map[18];
    ++n;
  }
  if (flags & 8u) {
    ids[n] = 41;
    parents[n] = map[22];
    ++n;
  }
  return n;
}

namespace {

double length3(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace

// Null is refused before anything is read, and the layout is derived before the per-joint arrays
// because its count bounds those loops.
bool solver_config_validate(const SolverConfig* c) {
  if (c == nullptr) return false;
  int32_t ids[SOLVER_MAX_JOINTS], parents[SOLVER_MAX_JOINTS];
  const uint32_t n = joint_layout_from_flags(c->layoutFlags, ids, parents);
  if (n == 0) return false;
  if (c->version != 1 || c->size != sizeof(SolverConfig) || c->jointCount != n) return false;
  if (!std::isfinite(c->sourceHipHeight) || !(c->sourceHipHeight > 0)) return false;
  if (!std::isfinite(c->characterHipHeight) || !(c->characterHipHeight > 0)) return false;
  if (!finite_in_range(c->scale, 0.25, 3.0)) return false;
  // 23 slots of three values, or 25 once either extra joint is selected: one bit alone still has
  // both extra vectors checked.
  const uint32_t source_values = (c->layoutFlags & 12u) ? 75 : 69;
  if (!check_finite_1e8(c->slotVectors, source_values)) return false;
  if (!check_finite_1e8(c->jointOffsets, n * 3)) return false;
  if (!check_finite_1e8(c->calibrationValues, 57)) return false;
  if (!check_finite_1e8(c->toeEndCalibration, 12)) return false;
  if (!check_finite_1e8(c->modelOffsets, n * 3)) return false;
  // Reads 48 consecutive doubles starting at outBasis, so this check depends on the field order of
  // the record.
  for (uint32_t j = 0; j < n; ++j)
    if (!check_finite_1e8(&c->jointModel[j].outBasis[0], 48)) return false;
  for (uint32_t j = 0; j < n; ++j) {
    const JointBasisRecord& b = c->jointFrames[j];
    if (!rotation_check(b.inBasis, 1e-8) || !rotation_check(b.preRotation, 1e-8) || !rotation_check(b.axisBasis, 1e-8))
      return false;
    const JointBindRecord& r = c->jointModel[j];
    if (!rotation_check(r.outBasis, 1e-7) || !rotation_check(r.rootWorldBasis, 1e-7) ||
        !rotation_check(r.rootBindBasis, 1e-7) || !rotation_check(r.bindRotation, 1e-7) ||
        !rotation_check(r.parentBindRotation, 1e-7))
      return false;
    // The root is exempt, so its offset may be zero.
    if (j > 0 && !(length3(&c->jointOffsets[3 * j]) >= 1e-8)) return false;
    // Ids below 40 must carry exactly equal offsets in both arrays, with no tolerance; only the
    // extra joints 40 and 41 may differ.
    if (ids[j] < 40) {
      for (int k = 0; k < 3; ++k)
        if (!(c->modelOffsets[3 * j + k] == c->jointOffsets[3 * j + k])) return false;
    }
  }
  return true;
}

int layout_index_of(const NativeSolver& s, int32_t id) {
  for (uint32_t j = 0; j < s.joint_count; ++j)
    if (s.joint_ids[j] == id) return static_cast<int>(j);
  return -1;
}

namespace {

// Finds the axis a limb bends about as the normalised cross product of its two segments. On
// failure the axis stays zero and valid stays 0. The segments are copied because normalising works
// in place.
void hinge_record(LimbHingeRecord& rec, const double u_in[3], const double l_in[3], const double w[3]) {
  double u[3] = {u_in[0], u_in[1], u_in[2]};
  double l[3] = {l_in[0], l_in[1], l_in[2]};
  rec.valid = 0;
  std::fill(rec.axis, rec.axis + 3, 0.0);
  if (!vec3_normalize_or_fail(u) || !vec3_normalize_or_fail(l)) return;
  // Refuses a limb folded back on itself, beyond about 154 degrees between the segments. This must
  // precede the next test, since a fully folded limb also has a tiny cross product.
  if (u[0] * l[0] + u[1] * l[1] + u[2] * l[2] < -0.9) return;
  double n[3] = {u[1] * l[2] - u[2] * l[1], u[2] * l[0] - u[0] * l[2], u[0] * l[1] - u[1] * l[0]};
  // For unit vectors this length is the sine of the bend, so below about 5 degrees the axis comes
  // from the upper segment and the hint w instead. With u and l both (0,-1,0) and w (0,0,-1), the
  // axis is (1,0,0). A hint parallel to u leaves the record invalid.
  if (length3(n) < 0.08715574274765817) {
    n[0] = u[1] * w[2] - u[2] * w[1];
    n[1] = u[2] * w[0] - u[0] * w[2];
    n[2] = u[0] * w[1] - u[1] * w[0];
  }
  if (!vec3_normalize_or_fail(n)) return;
  std::copy(n, n + 3, rec.axis);
  rec.valid = 1;
}

void sub3(double out[3], const double a[3], const double b[3]) {
  for (int i = 0; i < 3; ++i) out[i] = a[i] - b[i];
}

}  // namespace

// Accumulates world bind frames from the root at the origin in a single pass, which works because
// parents have lower indices. It then fills six hinge records, left before right in each pair:
// bind knees at 0 and 1, source knees at 2 and 3, elbows at 4 and 5.
void solver_model_build(NativeSolver& s) {
  double frames[SOLVER_MAX_JOINTS][9];
  double positions[SOLVER_MAX_JOINTS][3];
  for (uint32_t j = 0; j < s.joint_count; ++j) {
    const JointBindRecord& r = s.config.jointModel[j];
    const int p = s.joint_parents[j];
    if (p < 0) {
      mat3_mul(frames[j], r.rootBindBasis, r.bindRotation);
      std::fill(positions[j], positions[j] + 3, 0.0);
    } else {
      double t[9];
      mat3_mul(t, frames[p], r.parentBindRotation);
      mat3_mul(frames[j], t, r.bindRotation);
      double off[3];
      // The offset is turned by the parent's frame alone; the joint's own rotations do not move
      // its origin.
      mat3_mul_vec(off, frames[p], r.bindOffset);
      for (int k = 0; k < 3; ++k) positions[j][k] = positions[p][k] + off[k];
    }
  }
  const double* src = s.config.slotVectors;
  for (int side = 0; side < 2; ++side) {
    // Bind knee from the character's bind pose.
    LimbHingeRecord& knee = s.hinge_records[side];
    const int upper = layout_index_of(s, side == 0 ? 32 : 36);
    const int lower = layout_index_of(s, side == 0 ? 33 : 37);
    const int foot = layout_index_of(s, side == 0 ? 34 : 38);
    const int toe = layout_index_of(s, side == 0 ? 35 : 39);
    double u[3], l[3], w[3];
    sub3(u, positions[lower], positions[upper]);
    sub3(l, positions[foot], positions[lower]);
    // Points from toe to foot, the same sense as minus_toe below, so both knees fall back to a
    // matching axis sign.
    sub3(w, positions[foot], positions[toe]);
    hinge_record(knee, u, l, w);
    // The frames are stored even when the hinge is invalid.
    std::copy(frames[upper], frames[upper] + 9, knee.frame_a);
    std::copy(frames[lower], frames[lower] + 9, knee.frame_b);

    // Source knee and elbow from the performer's skeleton.
    const int lower_slot = side == 0 ? 16 : 20, foot_slot = side == 0 ? 17 : 21, toe_slot = side == 0 ? 18 : 22;
    const double minus_toe[3] = {-src[3 * toe_slot], -src[3 * toe_slot + 1], -src[3 * toe_slot + 2]};
    LimbHingeRecord& source_knee = s.hinge_records[2 + side];
    hinge_record(source_knee, &src[3 * lower_slot], &src[3 * foot_slot], minus_toe);
    mat3_identity(source_knee.frame_a);
    mat3_identity(source_knee.frame_b);

    const int forearm_slot = side == 0 ? 9 : 13, hand_slot = side == 0 ? 10 : 14;
    // The sum of both toe vectors, slots 18 and 22. Its sign is opposite to the knee's hint, so a
    // nearly straight elbow gets an axis for bending the other way.
    const double toes[3] = {src[54] + src[66], src[55] + src[67], src[56] + src[68]};
    LimbHingeRecord& elbow = s.hinge_records[4 + side];
    hinge_record(elbow, &src[3 * forearm_slot], &src[3 * hand_slot], toes);
    mat3_identity(elbow.frame_a);
    mat3_identity(elbow.frame_b);
  }
}

void solver_contact_cache_reset(NativeSolver& s) {
  contact_request_cache_reset(s);
  s.contact_request_last = ContactRequestRecord{2, 0, 16, 0};
  s.contact_request = s.contact_request_last;
}

HumanParams default_human_params() {
  HumanParams p{};
  p.version = 3;
  p.size = sizeof(HumanParams);
  for (auto& d : p.limbDirections) d[2] = 1.0;
  p.confidenceLow = 0.02;
  p.confidenceHigh = 0.15;
  return p;
}

// Reads model.jointCount rather than setting it, so the caller must fill it first. Rotations here
// are relative to the parent, unlike the accumulated frames of solver_model_build.
void ik_model_fill_pose_bind(const NativeSolver& s, IkModel& model) {
  const uint32_t n = std::min<uint32_t>(model.jointCount, SOLVER_MAX_JOINTS);
  for (uint32_t i = 0; i < n; ++i) {
    const JointBindRecord& r = s.config.jointModel[i];
    double bind[9];
    if (s.joint_parents[i] < 0)
      mat3_mul(bind, r.rootBindBasis, r.bindRotation);
    else
      mat3_mul(bind, r.parentBindRotation, r.bindRotation);
    model.parents[i] = s.joint_parents[i];
    std::copy(r.bindOffset, r.bindOffset + 3, model.offsets[i]);
    double q[4];
    mat3_to_quat_xyzw(q, bind);
    // Limit frame and rest rotation get the same quaternion, so the two coincide in the bind pose.
    std::copy(q, q + 4, model.limits[i].referenceRotation);
    std::copy(q, q + 4, model.restRotations[i]);
  }
  std::fill(model.rootPosition, model.rootPosition + 3, 0.0);
}

IkStageRecord ik_stage_record_idle(uint32_t model_stored, uint64_t model_sequence) {
  IkStageRecord r{};
  r.version = 1;
  r.model_stored = model_stored;
  r.model_sequence = model_sequence;
  r.report.version = 1;
  r.report.status = 3;
  return r;
}

void clear_histories(NativeSolver& s) {
  s.primed = 0;
  s.last_has_timestamp = 0;
  s.last_timestamp = 0.0;
  std::fill(s.last_root, s.last_root + 3, 0.0);
  // 207 values are 23 matrices of nine.
  std::fill(s.last_rotations, s.last_rotations + 207, 0.0);
  s.human_report_last = HumanLimbReport{};
  s.human_report = HumanLimbReport{};
  std::fill(s.limb_filter_next, s.limb_filter_next + 4, LimbSwivelState{});
  std::fill(s.limb_filter_used, s.limb_filter_used + 4, LimbSwivelState{});
  // Carries the stored-model flag and sequence over, so model_stored() answers the same after a
  // reset.
  s.ik_report_last = ik_stage_record_idle(s.ik_report_last.model_stored, s.ik_report_last.model_sequence);
  s.ik_report = s.ik_report_last;
  s.iterative_solve = FeatureRecord{};
  s.iterative_solve_last = FeatureRecord{};
  for (auto* g : {&s.status_ik_model, &s.status_block640, &s.status_block32a, &s.status_ik_contacts, &s.status_block424,
                  &s.reference_points})
    *g = Generations<FeatureRecord>{};
  s.continuity = ContinuityState{};
  s.transition = TransitionRecord{};
  s.transition_last = TransitionRecord{};
  // An empty relation state has version 4, so zeroing it would not be equivalent.
  s.goldilocks_state = empty_relation_state();
  s.goldilocks_state_last = empty_relation_state();
  s.goldilocks_tracker = GoldilocksTracker();
  s.goldilocks_tracker_next = GoldilocksTracker();
  // Members are reset one by one so that the filter's enabled setting survives.
  s.input_filter.next = InputFilterState{};
  s.input_filter.start = InputFilterState{};
  s.input_filter.last = FilteredPose{};
  solver_contact_cache_reset(s);
}

}  // namespace plimo::native_solver
