/*
 * Holds the defaults, JSON form and range checks of the solver controls, and turns a Controls
 * value into the flat numbers the solver takes. Text is parsed through the record tables, which
 * carry no ranges; controls_validate checks those. controls_solver_targets runs that check first,
 * then fills offsets, rotations, weights and flags for a given joint list. controls_solver_params
 * does no check itself, so it expects controls that have already passed. Two numberings meet here
 * and must not be mixed: role numbers from rig_role_index, and weight slots, which follow
 * kSolverJointNames.
 */
#include "plimo/rig/controls.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <utility>

#include "plimo/base/json_record.hpp"
#include "plimo/rig/roles.hpp"

namespace plimo::rig {

using base::unexpected;
namespace json = base::json;

// The position in this list is the weight slot that controls_solver_targets writes: Hand.L is slot
// 10 and Foot.R is slot 21. Reordering or inserting names without changing those slots would give
// weights to the wrong joints.
const std::array<std::string_view, 23> kSolverJointNames = {
    "Hips",       "Spine",      "Chest",  "Spine2",     "Spine3",     "Neck",       "Head",   "Shoulder.L",
    "UpperArm.L", "LowerArm.L", "Hand.L", "Shoulder.R", "UpperArm.R", "LowerArm.R", "Hand.R", "UpperLeg.L",
    "LowerLeg.L", "Foot.L",     "Toe.L",  "UpperLeg.R", "LowerLeg.R", "Foot.R",     "Toe.R"};

// Gives a zero entry to each of the 23 solver joints, whether or not a character has it.
// controls_solver_targets accepts zero entries for absent joints.
RotationOffsets rotation_offsets_default() {
  RotationOffsets m;
  for (std::string_view name : kSolverJointNames) m.insert_or_assign(std::string(name), Vec3{0.0, 0.0, 0.0});
  return m;
}

// Makes ids 1 to 11, the pairs within one character. Ids 18 and 19, a hand against another actor,
// also pass goldilocks_validate but are not part of the defaults.
std::vector<Relation> relations_default() {
  std::vector<Relation> out;
  out.reserve(11);
  for (std::uint32_t i = 0; i < 11; ++i) out.push_back({i + 1, true, 15.0, 40.0, 3.0});
  return out;
}

// Value-initialised, so a default is changed where the type is declared, not here.
Controls controls_default() { return Controls{}; }
CmControls cm_controls_default() { return CmControls{}; }
Goldilocks goldilocks_controls_default() { return Goldilocks{}; }

namespace {

// The record tables are built from the leaves up, since an outer table names the inner ones it
// uses. The quoted keys are the JSON names: changing one changes the stored format, while a C++
// member can be renamed without affecting it.
constexpr auto kChannel = json::record<Channel>("Channel", json::field("positionWeight", &Channel::position_weight),
                                                json::field("rotationWeight", &Channel::rotation_weight),
                                                json::field("pull", &Channel::pull));
constexpr auto kEffector =
    json::record<Effector>("Effector", json::field("positionWeight", &Effector::position_weight),
                           json::field("rotationWeight", &Effector::rotation_weight),
                           json::field("pull", &Effector::pull), json::field("offset", &Effector::offset))
        .without_array_form();
constexpr auto kEffectors = json::record<Effectors>(
    "Effectors", json::field("leftHand", &Effectors::left_hand, kEffector),
    json::field("rightHand", &Effectors::right_hand, kEffector),
    json::field("leftFoot", &Effectors::left_foot, kEffector),
    json::field("rightFoot", &Effectors::right_foot, kEffector), json::field("head", &Effectors::head, kEffector));
constexpr auto kCmJoints = json::record<CmJoints>(
    "CmJoints", json::field("hips", &CmJoints::hips, kChannel), json::field("spineEnd", &CmJoints::spine_end, kChannel),
    json::field("leftElbow", &CmJoints::left_elbow, kChannel),
    json::field("rightElbow", &CmJoints::right_elbow, kChannel),
    json::field("leftKnee", &CmJoints::left_knee, kChannel), json::field("rightKnee", &CmJoints::right_knee, kChannel));
constexpr auto kSides = json::record<Sides>("Sides", json::field("left", &Sides::left, kChannel),
                                            json::field("right", &Sides::right, kChannel));
constexpr auto kCm = json::record<CmControls>(
    "CmControls", json::field("matchSource", &CmControls::match_source),
    json::field("bindMatchSource", &CmControls::bind_match_source), json::field("lockAxis", &CmControls::lock_axis),
    json::field("joints", &CmControls::joints, kCmJoints),
    json::field("stableHipThreshold", &CmControls::stable_hip_threshold),
    json::field("toeBaseWeights", &CmControls::toe_base_weights, kSides),
    json::field("hipLevelCm", &CmControls::hip_level_cm),
    json::field("rotationOffsetsDeg", &CmControls::rotation_offsets_deg),
    json::field("compensateChildRotation", &CmControls::compensate_child_rotation),
    json::field("spineOrigWeights", &CmControls::spine_orig_weights, kChannel));
constexpr auto kLimb =
    json::record<Limb>("Limb", json::field("weight", &Limb::weight), json::field("preferred", &Limb::preferred));
constexpr auto kLimbs = json::record<Limbs>(
    "Limbs", json::field("leftArm", &Limbs::left_arm, kLimb), json::field("rightArm", &Limbs::right_arm, kLimb),
    json::field("leftLeg", &Limbs::left_leg, kLimb), json::field("rightLeg", &Limbs::right_leg, kLimb));
constexpr auto kArmReach = json::record<ArmReach>("ArmReach", json::field("enabled", &ArmReach::enabled),
                                                  json::field("weight", &ArmReach::weight),
                                                  json::field("maxShoulderDeg", &ArmReach::max_shoulder_deg));
// armReach is optional and is left out of the written record when it has no value, so controls
// without it do not gain a key by being saved.
constexpr auto kHuman = json::record<HumanControls>(
    "HumanControls", json::field("enabled", &HumanControls::enabled),
    json::field("confidenceLow", &HumanControls::confidence_low),
    json::field("confidenceHigh", &HumanControls::confidence_high), json::field("limbs", &HumanControls::limbs, kLimbs),
    json::field("armReach", &HumanControls::arm_reach, json::optional(kArmReach)).omit_when(json::is_none<ArmReach>));
constexpr auto kKnee = json::record<KneeControls>(
    "KneeControls", json::field("enabled", &KneeControls::enabled), json::field("weight", &KneeControls::weight),
    json::field("low", &KneeControls::low), json::field("high", &KneeControls::high),
    json::field("offsetCm", &KneeControls::offset_cm));
constexpr auto kRelation =
    json::record<Relation>("Relation", json::field("id", &Relation::id), json::field("enabled", &Relation::enabled),
                           json::field("nearCm", &Relation::near_cm), json::field("farCm", &Relation::far_cm),
                           json::field("hysteresisCm", &Relation::hysteresis_cm));
constexpr auto kGoldilocks = json::record<Goldilocks>(
    "Goldilocks", json::field("enabled", &Goldilocks::enabled),
    json::field("acquireSeconds", &Goldilocks::acquire_seconds),
    json::field("releaseSeconds", &Goldilocks::release_seconds),
    json::field("maxGapSeconds", &Goldilocks::max_gap_seconds),
    json::field("maxSampleGapSeconds", &Goldilocks::max_sample_gap_seconds),
    json::field("maxRatePerSecond", &Goldilocks::max_rate_per_second),
    json::field("reversalDeadband", &Goldilocks::reversal_deadband),
    json::field("relations", &Goldilocks::relations, json::list(kRelation)), json::field("props", &Goldilocks::props),
    json::field("propNearCm", &Goldilocks::prop_near_cm), json::field("propFarCm", &Goldilocks::prop_far_cm));
// goldilocks is optional as well; controls_validate checks its contents only when it is present.
constexpr auto kControls = json::record<Controls>(
    "Controls", json::field("enabled", &Controls::enabled), json::field("sourceScale", &Controls::source_scale),
    json::field("effectors", &Controls::effectors, kEffectors), json::field("cm", &Controls::cm, kCm),
    json::field("human", &Controls::human, kHuman), json::field("kneeFloor", &Controls::knee_floor, kKnee),
    json::field("meshContact", &Controls::mesh_contact),
    json::field("goldilocks", &Controls::goldilocks, json::optional(kGoldilocks)),
    json::field("footOutwardCm", &Controls::foot_outward_cm), json::field("autoSize", &Controls::auto_size),
    json::field("characterScale", &Controls::character_scale));

// Finite and lo <= x <= hi; -0 passes a bound of 0.
bool in(double x, double lo, double hi) { return std::isfinite(x) && lo <= x && x <= hi; }

// Weights and pull are fractions from 0 to 1 here; controls_solver_targets turns them into
// percentages.
bool channel_ok(double p, double r, double pull) { return in(p, 0, 1) && in(r, 0, 1) && in(pull, 0, 1); }

std::string text(std::string_view t) { return std::string(t); }

// The ids here are the same set that goldilocks_validate accepts, with a jump from 11 to 18. A new
// id needs an entry in both places, or its range error would start with an empty label.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 13> kRelationLabels = {{
    {1, "hand.L-head"},
    {2, "hand.R-head"},
    {3, "hand.L-chest"},
    {4, "hand.R-chest"},
    {5, "hand.L-upperarm.R"},
    {6, "hand.R-upperarm.L"},
    {7, "hand.L-knee.L"},
    {8, "hand.L-knee.R"},
    {9, "hand.R-knee.L"},
    {10, "hand.R-knee.R"},
    {11, "hand.L-hand.R"},
    {18, "왼손-다른 액터"},
    {19, "오른손-다른 액터"},
}};

}  // namespace

base::json::Value controls_to_value(const Controls& c) { return json::to_value(kControls, c); }
std::string controls_to_json(const Controls& c) { return json::to_json(kControls, c); }

// Fails only on text that does not fit the record tables; a value out of range still parses and is
// caught later by controls_validate.
base::Result<Controls, std::string> controls_from_text(std::string_view text) {
  auto r = json::from_text(text, kControls);
  if (!r) return unexpected(r.error().text());
  return std::move(*r);
}

// Returns an empty view for an unknown id. The views point at constant text, so they stay valid
// for the whole run.
std::string_view relation_label(std::uint32_t id) {
  for (const auto& [k, label] : kRelationLabels) {
    if (k == id) return label;
  }
  return {};
}

base::Status<std::string> goldilocks_validate(const Goldilocks& g) {
  namespace t = controls_text;
  // The acquire and release times have a lower bound above zero, so neither can be switched off by
  // setting it to 0; the rate and the deadband may be 0.
  if (!in(g.acquire_seconds, 0.001, 2) || !in(g.release_seconds, 0.001, 2) || !in(g.max_gap_seconds, 0.01, 1) ||
      !in(g.max_sample_gap_seconds, 0.01, 1) || !in(g.max_rate_per_second, 0, 1000) ||
      !in(g.reversal_deadband, 0, 0.1)) {
    return unexpected(text(t::kGoldilocksTimes));
  }
  // A gap between samples may not exceed the gap allowed overall: 0.3 against 0.2 fails, equal
  // values pass.
  if (g.max_sample_gap_seconds > g.max_gap_seconds) return unexpected(text(t::kGoldilocksGaps));
  // Far must be strictly greater than near, so the band between them has a width.
  if (!in(g.prop_near_cm, 0, 200) || !in(g.prop_far_cm, 0, 300) || !(g.prop_far_cm > g.prop_near_cm)) {
    return unexpected(text(t::kGoldilocksProps));
  }
  if (g.relations.size() > 16) return unexpected(text(t::kGoldilocksCount));
  std::uint32_t seen = 0;  // bit per id 0..31
  for (const Relation& r : g.relations) {
    // The id is checked before the shift: the highest accepted id is 19, so the shift stays within
    // the 32 bits of the mask. A second relation with the same id finds its bit set and fails.
    const bool known = (r.id >= 1 && r.id <= 11) || r.id == 18 || r.id == 19;
    if (!known || (seen & (1u << r.id)) != 0) return unexpected(text(t::kGoldilocksId));
    seen |= 1u << r.id;
    // The id is known at this point, so the error can start with its label, for example
    // "hand.L-head".
    if (!in(r.near_cm, 0, 200) || !in(r.far_cm, 0, 300) || !in(r.hysteresis_cm, 0, 50) || !(r.near_cm < r.far_cm)) {
      return unexpected(std::string(relation_label(r.id)) + text(t::kRelationRange));
    }
  }
  return base::Ok{};
}

// Stops at the first failure, so the order of the checks decides which text is reported. Blocks
// that are switched off are checked too: no test here looks at an enabled flag.
base::Status<std::string> controls_validate(const Controls& c) {
  namespace t = controls_text;
  // Checked first because it is the divisor of the next line; a value of at least 0.1 rules out
  // division by zero.
  if (!in(c.character_scale, 0.1, 10)) return unexpected(text(t::kCharacterScale));
  // The limit is on the ratio, not on the source scale alone: 5 with a character scale of 2 gives
  // 2.5 and passes, while 5 with 1 fails.
  if (!in(c.source_scale / c.character_scale, 0.25, 3)) return unexpected(text(t::kScaleRatio));
  const std::array<std::pair<std::string_view, const Effector*>, 5> effectors = {{
      {"leftHand", &c.effectors.left_hand},
      {"rightHand", &c.effectors.right_hand},
      {"leftFoot", &c.effectors.left_foot},
      {"rightFoot", &c.effectors.right_foot},
      {"head", &c.effectors.head},
  }};
  for (const auto& [key, e] : effectors) {
    if (!channel_ok(e->position_weight, e->rotation_weight, e->pull)) {
      return unexpected(std::string(key) + text(t::kEffectorWeights));
    }
    for (double v : e->offset) {
      if (!in(v, -1, 1)) return unexpected(std::string(key) + text(t::kEffectorOffset));
    }
  }
  if (!in(c.foot_outward_cm, -30, 30)) return unexpected(text(t::kFootOutward));
  // The head takes no offset at all. An offset beyond 1 has already failed in the loop above with
  // the general text; here even 0.01 is refused, while -0 passes.
  for (double v : c.effectors.head.offset) {
    if (v != 0.0) return unexpected(text(t::kHeadOffset));
  }
  const CmControls& cm = c.cm;
  for (const Channel* ch :
       {&cm.joints.hips, &cm.joints.spine_end, &cm.joints.left_elbow, &cm.joints.right_elbow, &cm.joints.left_knee,
        &cm.joints.right_knee, &cm.toe_base_weights.left, &cm.toe_base_weights.right, &cm.spine_orig_weights}) {
    if (!channel_ok(ch->position_weight, ch->rotation_weight, ch->pull)) return unexpected(text(t::kCmChannels));
  }
  // Has no upper limit, so infinity and NaN need the explicit finite test.
  if (!std::isfinite(cm.stable_hip_threshold) || !(cm.stable_hip_threshold >= 0)) {
    return unexpected(text(t::kStableHip));
  }
  if (!in(cm.hip_level_cm, -1e8, 1e8)) return unexpected(text(t::kHipLevel));
  // Only the angles are checked. Whether a key names a joint depends on the character, so
  // controls_solver_targets decides that.
  for (const auto& [key, v] : cm.rotation_offsets_deg) {
    for (double a : v) {
      if (!in(a, -360, 360)) return unexpected(text(t::kRotationOffsets));
    }
  }
  const HumanControls& h = c.human;
  // Equal confidences fail: the range from low to high must not be empty.
  if (!in(h.confidence_low, 0, 1) || !in(h.confidence_high, 0, 1) || !(h.confidence_low < h.confidence_high)) {
    return unexpected(text(t::kConfidence));
  }
  for (const Limb* limb : {&h.limbs.left_arm, &h.limbs.right_arm, &h.limbs.left_leg, &h.limbs.right_leg}) {
    // The direction need not have unit length, but its squared length must reach 1e-12, that is a
    // length of 1e-6. A zero vector would give no direction.
    const Vec3& p = limb->preferred;
    if (!in(limb->weight, 0, 1) || !in(p[0], -1, 1) || !in(p[1], -1, 1) || !in(p[2], -1, 1) ||
        !(p[0] * p[0] + p[1] * p[1] + p[2] * p[2] >= 1e-12)) {
      return unexpected(text(t::kLimbs));
    }
  }
  if (h.arm_reach && (!in(h.arm_reach->weight, 0, 1) || !in(h.arm_reach->max_shoulder_deg, 0, 60))) {
    return unexpected(text(t::kArmReach));
  }
  if (c.goldilocks) PLIMO_TRY(goldilocks_validate(*c.goldilocks));
  const KneeControls& k = c.knee_floor;
  // Requires 0 <= low < high <= 4, so low has no upper test of its own: a low of 4 fails because
  // high would have to exceed it.
  if (!in(k.weight, 0, 1) || !(std::isfinite(k.low) && k.low >= 0) || !(std::isfinite(k.high) && k.high > k.low) ||
      !(k.high <= 4) || !in(k.offset_cm, -100, 100)) {
    return unexpected(text(t::kKneeFloor));
  }
  return base::Ok{};
}

// Builds X times Y times Z from angles in degrees, with the matrices written row by row for column
// vectors. A vector is thus turned about Z first, then Y, then X. For {0, 0, 90} the result takes
// the X axis to the Y axis. Changing the order changes results as soon as two angles are non-zero.
Mat3 rotation_offset_matrix(const Vec3& degrees) {
  constexpr double kDegree = 0.017453292519943295;
  const double a = degrees[0] * kDegree, b = degrees[1] * kDegree, c = degrees[2] * kDegree;
  const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c),
               sc = std::sin(c);
  const Mat3 rx = {1, 0, 0, 0, ca, -sa, 0, sa, ca};
  const Mat3 ry = {cb, 0, sb, 0, 1, 0, -sb, 0, cb};
  const Mat3 rz = {cc, -sc, 0, sc, cc, 0, 0, 0, 1};
  return mat3_mul(mat3_mul(rx, ry), rz);
}

// Nine numbers for each joint, in the order of the input, so joint j starts at index 9 * j.
std::vector<double> rotation_offset_matrices(std::span<const Vec3> degrees) {
  std::vector<double> out;
  out.reserve(degrees.size() * 9);
  for (const Vec3& d : degrees) {
    const Mat3 m = rotation_offset_matrix(d);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// The offsets and rotations follow the order of `joints`, while the weights sit in fixed slots
// that do not depend on it. Validation runs before anything is filled, so the numbers below are
// finite and in range.
base::Result<SolverTargets, std::string> controls_solver_targets(const Controls& c, std::span<const std::string> joints,
                                                                 bool roll_guard) {
  namespace t = controls_text;
  PLIMO_TRY(controls_validate(c));
  if (joints.empty()) return unexpected(text(t::kMissingEffectorJoint));
  SolverTargets out;
  out.offsets.assign(joints.size() * 3, 0.0);
  // These are role numbers as rig_role_index gives them, not weight slots: the head is 21 here but
  // has slot 6 below, where slot 21 is the right foot.
  const std::array<std::pair<std::uint64_t, const Effector*>, 5> effectors = {{
      {26, &c.effectors.left_hand},
      {31, &c.effectors.right_hand},
      {34, &c.effectors.left_foot},
      {38, &c.effectors.right_foot},
      {21, &c.effectors.head},
  }};
  for (const auto& [joint_number, e] : effectors) {
    const std::uint64_t number = joint_number;  // clang captures no structured binding
    const auto it = std::find_if(joints.begin(), joints.end(),
                                 [&](const std::string& name) { return rig_role_index(name) == number; });
    // All five effector joints are required, even when their weights are 0.
    if (it == joints.end()) return unexpected(text(t::kMissingEffectorJoint));
    const auto j = static_cast<std::size_t>(it - joints.begin());
    // Offsets are scaled by 100, which puts them in the unit of foot_outward_cm: 0.05 becomes 5.
    for (std::size_t i = 0; i < 3; ++i) out.offsets[j * 3 + i] = e->offset[i] * 100.0;
    // One outward distance moves the feet apart along the first axis: 3 adds 3 to the left foot
    // and subtracts 3 from the right. It comes after the loop that assigns the offset, which would
    // otherwise overwrite it.
    if (number == 34) out.offsets[j * 3] += c.foot_outward_cm;
    if (number == 38) out.offsets[j * 3] -= c.foot_outward_cm;
  }
  const auto zero = [](const Vec3& v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; };
  for (const auto& [key, v] : c.cm.rotation_offsets_deg) {
    // An unknown joint matters only if its rotation is non-zero. This lets a character without
    // Spine3 use a map that holds a zero entry for it.
    if (std::find(joints.begin(), joints.end(), key) == joints.end() && !zero(v)) {
      return unexpected(key + text(t::kUnknownRotationJoint));
    }
  }
  std::vector<Vec3> per_joint;
  per_joint.reserve(joints.size());
  bool any = false;
  for (const auto& name : joints) {
    const auto it = c.cm.rotation_offsets_deg.find(name);
    per_joint.push_back(it == c.cm.rotation_offsets_deg.end() ? Vec3{0, 0, 0} : it->second);
    any |= !zero(per_joint.back());
  }
  // With no rotation and no compensation the list stays empty, which marks rotations as absent.
  // Otherwise every joint gets a matrix, and those without an entry get the identity.
  if (any || c.cm.compensate_child_rotation) out.rotations = rotation_offset_matrices(per_joint);

  // Writes three percentages for a slot: slot 10 with a position weight of 0.5 puts 50 at index
  // 30.
  const auto put = [&](std::size_t slot, double p, double r, double pull) {
    out.weights[slot * 3] = p * 100.0;
    out.weights[slot * 3 + 1] = r * 100.0;
    out.weights[slot * 3 + 2] = pull * 100.0;
  };
  const auto channel = [&](std::size_t slot, const Channel& ch) {
    put(slot, ch.position_weight, ch.rotation_weight, ch.pull);
  };
  const auto effector = [&](std::size_t slot, const Effector& e) {
    put(slot, e.position_weight, e.rotation_weight, e.pull);
  };
  const CmControls& cm = c.cm;
  // Slots without a line here, such as 2, 3 and 5, keep the values SolverTargets starts with. The
  // elbows and knees use the slots of LowerArm and LowerLeg.
  channel(0, cm.joints.hips);
  channel(1, cm.spine_orig_weights);
  channel(4, cm.joints.spine_end);
  effector(6, c.effectors.head);
  channel(9, cm.joints.left_elbow);
  effector(10, c.effectors.left_hand);
  channel(13, cm.joints.right_elbow);
  effector(14, c.effectors.right_hand);
  channel(16, cm.joints.left_knee);
  effector(17, c.effectors.left_foot);
  channel(18, cm.toe_base_weights.left);
  channel(20, cm.joints.right_knee);
  effector(21, c.effectors.right_foot);
  channel(22, cm.toe_base_weights.right);

  out.stable_hip_threshold = cm.stable_hip_threshold;
  out.hip_level_cm = cm.hip_level_cm;
  out.rotations_present = out.rotations.empty() ? 0 : 1;
  if (cm.match_source) out.flags |= kTargetMatchSource;
  if (cm.lock_axis) out.flags |= kTargetLockAxis;
  if (c.enabled) out.flags |= kTargetEnabled;
  if (cm.compensate_child_rotation && !out.rotations.empty()) out.flags |= kTargetCompensateChild;
  if (roll_guard) out.flags |= kTargetRollGuard;
  return out;
}

// The layout is fixed: 0 to 3 hold limb weights, 4 to 15 preferred directions, 16 and 17 the
// confidences, 18 and 19 the arm reach. Limbs run left arm, right arm, left leg, right leg.
HumanSolverParams controls_solver_params(const Controls& c) {
  HumanSolverParams p{};
  const HumanControls& h = c.human;
  // Either switch turns the limbs and the arm reach off by making their weights 0; directions and
  // confidences are still written.
  const bool gate = h.enabled && c.enabled;
  const std::array<const Limb*, 4> limbs = {&h.limbs.left_arm, &h.limbs.right_arm, &h.limbs.left_leg,
                                            &h.limbs.right_leg};
  for (std::size_t i = 0; i < 4; ++i) {
    p[i] = gate ? limbs[i]->weight : 0.0;
    // The right arm is limb 1, so its direction fills indices 7 to 9.
    for (std::size_t k = 0; k < 3; ++k) p[4 + i * 3 + k] = limbs[i]->preferred[k];
  }
  p[16] = h.confidence_low;
  p[17] = h.confidence_high;
  p[18] = h.arm_reach && h.arm_reach->enabled && gate ? h.arm_reach->weight : 0.0;
  // Converted to radians, so the permitted maximum of 60 becomes about 1.047. It is written even
  // while the arm reach is disabled, since the weight of 0 already switches it off.
  p[19] = h.arm_reach ? h.arm_reach->max_shoulder_deg * (std::numbers::pi / 180.0) : 0.0;
  return p;
}

}  // namespace plimo::rig
