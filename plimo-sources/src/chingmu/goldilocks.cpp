/*
 * Mixes the arms of a humanoid pose with the raw captured skeleton, depending on how near the
 * hands are to the body, to each other or to another performer. SDK arrays are first turned into a
 * raw skeleton in metres; distances then give each arm a target weight, where 1 means the raw
 * rotations and 0 the pose's own. Blending moves the weights kept in GoldilocksState toward those
 * targets and turns the arm bones, and snapping shifts touching hands toward their raw positions
 * by the share the weight leaves. For one frame the order is update, blend, snap, with the same
 * state, because snapping reads the weights blending has just written.
 */
#include "plimo/sources/chingmu/goldilocks.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "plimo/core/face.hpp"

namespace plimo::sources::chingmu {

namespace {

using core::Quat;
using core::Vec3;
namespace bone = vmc::bone;

// The same two joints, once as raw skeleton indices and once as pose bones. Joint a is the hand
// that moves when snapping, so moves_left must agree with raw_a.
struct Pair {
  std::size_t raw_a, raw_b;
  vmc::HumanBone bone_a, bone_b;
  bool lowers_left, lowers_right;
  bool moves_left;  // else the right hand moves when snapping
};

// The position in this table is also the index into the proximity and snap flags of
// GoldilocksState, so reordering it changes what kept flags refer to.
constexpr std::array<Pair, kGoldilocksPairs> kPairs = {{
    {raw_joint::LeftHand, raw_joint::Spine, bone::LeftHand, bone::Spine, true, false, true},
    {raw_joint::RightHand, raw_joint::Spine, bone::RightHand, bone::Spine, false, true, false},
    {raw_joint::LeftHand, raw_joint::Head, bone::LeftHand, bone::Head, true, false, true},
    {raw_joint::RightHand, raw_joint::Head, bone::RightHand, bone::Head, false, true, false},
    {raw_joint::LeftHand, raw_joint::LeftUpperLeg, bone::LeftHand, bone::LeftUpperLeg, true, false, true},
    {raw_joint::RightHand, raw_joint::RightUpperLeg, bone::RightHand, bone::RightUpperLeg, false, true, false},
    {raw_joint::LeftHand, raw_joint::RightHand, bone::LeftHand, bone::RightHand, true, true, true},
    {raw_joint::LeftHand, raw_joint::RightUpperArm, bone::LeftHand, bone::RightUpperArm, true, true, true},
    {raw_joint::RightHand, raw_joint::LeftUpperArm, bone::RightHand, bone::LeftUpperArm, true, true, false},
}};

// Joints of another performer that a hand may come near.
constexpr std::array<std::size_t, 7> kCrossJoints = {
    raw_joint::Hips,      raw_joint::Chest,        raw_joint::Head,         raw_joint::LeftHand,
    raw_joint::RightHand, raw_joint::LeftUpperArm, raw_joint::RightUpperArm};

struct ArmBone {
  vmc::HumanBone bone;
  std::size_t raw;
};
constexpr std::array<ArmBone, 4> kLeftArm = {{{bone::LeftShoulder, raw_joint::LeftShoulder},
                                              {bone::LeftUpperArm, raw_joint::LeftUpperArm},
                                              {bone::LeftLowerArm, raw_joint::LeftLowerArm},
                                              {bone::LeftHand, raw_joint::LeftHand}}};
constexpr std::array<ArmBone, 4> kRightArm = {{{bone::RightShoulder, raw_joint::RightShoulder},
                                               {bone::RightUpperArm, raw_joint::RightUpperArm},
                                               {bone::RightLowerArm, raw_joint::RightLowerArm},
                                               {bone::RightHand, raw_joint::RightHand}}};

float distance_cm(const Vec3& a, const Vec3& b) {
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz) * 100.0f;
}

// With near 10 and far 30, a distance of 15 gives 0.25. When far is not above near the ramp
// becomes a step at near, which also avoids dividing by zero.
float ramp(float d, const core::GoldilocksSettings& s) {
  if (!(s.far_cm > s.near_cm)) return d > s.near_cm ? 1.0f : 0.0f;
  return std::clamp((d - s.near_cm) / (s.far_cm - s.near_cm), 0.0f, 1.0f);
}

// A target lowered to r; a value that is not a number leaves it.
void lower(float& target, float r) {
  if (!std::isnan(r)) target = std::min(target, r);
}

// Lowers a target to the ramp of a distance given as its square in cm². Where the ramp is 1
// nothing changes, so distances beyond that need no square root.
void lower_by_square(float& target, float d2, const core::GoldilocksSettings& s) {
  const bool rising = s.far_cm > s.near_cm;
  const float edge = rising ? s.far_cm : s.near_cm;
  // The rising ramp is already 1 at its edge, while the step is still 0 there, hence the two
  // comparisons. A negative or NaN edge takes the full calculation, since squaring would lose its
  // sign.
  if (edge >= 0.0f && (rising ? d2 >= edge * edge : d2 > edge * edge)) return;
  lower(target, ramp(std::sqrt(d2), s));
}

float square_cm(const Vec3& a, const Vec3& b) {
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return (dx * dx + dy * dy + dz * dz) * 10000.0f;
}

// The NaN test comes first because clamp would hand a NaN through.
float clamp01_or_zero(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

Quat conjugate(const Quat& q) { return Quat{-q.x, -q.y, -q.z, q.w}; }

// Computes v + w·t + q×t with t = 2(q×v), which is a rotation only for a quaternion of unit
// length.
Vec3 rotate(const Quat& q, const Vec3& v) {
  const Vec3 t{2 * (q.y * v.z - q.z * v.y), 2 * (q.z * v.x - q.x * v.z), 2 * (q.x * v.y - q.y * v.x)};
  return Vec3{v.x + q.w * t.x + (q.y * t.z - q.z * t.y), v.y + q.w * t.y + (q.z * t.x - q.x * t.z),
              v.z + q.w * t.z + (q.x * t.y - q.y * t.x)};
}

// Weight 0 keeps the pose and weight 1 takes the raw rotation. The negated comparison also turns
// away a NaN weight, and a bone missing on either side keeps what it has.
void blend_arm(const std::array<ArmBone, 4>& arm, float weight, const CmRawSkeleton& raw, vmc::HumanoidPose& pose) {
  if (!(weight > 0.001f)) return;
  for (const ArmBone& a : arm) {
    if (!pose.has(a.bone) || !raw.joints[a.raw].detected) continue;
    vmc::BonePose& b = pose.bones[a.bone];
    const Quat q = core::quat_slerp(Quat{b.rx, b.ry, b.rz, b.rw}, raw.joints[a.raw].rotation, weight);
    b.rx = q.x;
    b.ry = q.y;
    b.rz = q.z;
    b.rw = q.w;
  }
}

// Adds `offset` (skeleton space) to the hand's local position, in the frame of the nearest
// present bone above its lower arm.
bool move_hand(vmc::HumanoidPose& pose, const core::GlobalPose& global, vmc::HumanBone hand, vmc::HumanBone lower_arm,
               const Vec3& offset) {
  if (!pose.has(hand)) return false;
  Quat q;
  // Absent bones are passed over, so the first present one is the bone the hand's local position
  // is relative to. The search ends there even when that bone has no global transform.
  for (vmc::HumanBone b = lower_arm; b != vmc::kNoBone; b = vmc::human_bone_parent(b)) {
    if (pose.has(b)) {
      if (global.bones[b]) q = global.bones[b]->rotation;
      break;
    }
  }
  const Vec3 local = rotate(conjugate(q), offset);
  vmc::BonePose& p = pose.bones[hand];
  p.px += local.x;
  p.py += local.y;
  p.pz += local.z;
  return true;
}

}  // namespace

// Scales positions by 0.001 and swaps the second and third axes: (100, 200, 1500) becomes (0.1,
// 1.5, 0.2). Swapping two axes mirrors space, so the rotation's vector part is swapped and also
// negated to keep the same turn. Spans that are too short leave the remaining joints undetected or
// at their default values.
CmRawSkeleton goldilocks_raw_from_sdk(std::span<const double> pos, std::span<const double> rot,
                                      std::span<const std::int32_t> det) {
  CmRawSkeleton out;
  for (std::size_t j = 0; j < kCmRawJoints; ++j) {
    CmRawJoint& joint = out.joints[j];
    if (3 * j + 2 < pos.size()) {
      joint.position = Vec3{static_cast<float>(pos[3 * j] * 0.001), static_cast<float>(pos[3 * j + 2] * 0.001),
                            static_cast<float>(pos[3 * j + 1] * 0.001)};
    }
    if (4 * j + 3 < rot.size()) {
      const double a = rot[4 * j], b = rot[4 * j + 1], c = rot[4 * j + 2], d = rot[4 * j + 3];
      const double s = a * a + b * b + c * c + d * d;
      // Turns away NaN, infinite and nearly zero quaternions, which cannot be normalised; the
      // joint keeps its default rotation and can still count as detected.
      if (std::isfinite(s) && s >= 1e-12) {
        const double inv = 1.0 / std::sqrt(s);
        joint.rotation = Quat{static_cast<float>(-a * inv), static_cast<float>(-c * inv), static_cast<float>(-b * inv),
                              static_cast<float>(d * inv)};
      }
    }
    // The position must also be finite as 32-bit floats: a hand far outside any room must not
    // carry an infinity into the pose through the snap step.
    joint.detected = j < det.size() && det[j] == 1 && std::isfinite(joint.position.x) &&
                     std::isfinite(joint.position.y) && std::isfinite(joint.position.z);
  }
  // Around the first detected cross joint, so one sphere test can rule them all out.
  const CmRawJoint* centre = nullptr;
  float reach2 = 0.0f;
  for (std::size_t j : kCrossJoints) {
    const CmRawJoint& joint = out.joints[j];
    if (!joint.detected) continue;
    if (centre == nullptr) centre = &joint;
    reach2 = std::max(reach2, square_cm(centre->position, joint.position));
  }
  // Without a sphere, because no cross joint is detected or the squared distance overflowed,
  // goldilocks_update goes through the joints one by one.
  if (centre != nullptr && std::isfinite(reach2)) {
    // A hair more, so that rounding never rules out a joint on the surface.
    out.reach = CmRawReach{centre->position, std::sqrt(reach2) * 1.0001f + 0.01f};
  }
  return out;
}

// Each near pair can only lower the targets, so the closest contact decides. Manual mode returns
// the two clamped settings at once and leaves the proximity flags as they were.
GoldilocksTargets goldilocks_update(GoldilocksState& state, const core::GoldilocksSettings& settings,
                                    const CmRawSkeleton& own, const core::GlobalPose& pose,
                                    std::span<const CmRawSkeleton* const> others) {
  if (settings.mode == core::GoldilocksMode::Manual) {
    return {clamp01_or_zero(settings.manual_left), clamp01_or_zero(settings.manual_right)};
  }
  GoldilocksTargets t;
  // A pair becomes near below far_cm and stays near up to this limit: with far 30 and hysteresis 5
  // it enters below 30 and leaves above 35, so a distance wavering around 30 does not flip the
  // flag.
  const float stay = settings.far_cm + std::max(settings.hysteresis_cm, 0.0f);
  for (std::size_t i = 0; i < kPairs.size(); ++i) {
    const Pair& p = kPairs[i];
    // Squared distances (cm²): the root is taken only for a pair that is near.
    std::optional<float> d2;
    if (own.joints[p.raw_a].detected && own.joints[p.raw_b].detected) {
      d2 = square_cm(own.joints[p.raw_a].position, own.joints[p.raw_b].position);
    }
    // The smaller of the raw and the pose distance counts, so a contact seen in either skeleton is
    // enough. A pair that neither can measure loses its flag.
    if (pose.bones[p.bone_a] && pose.bones[p.bone_b]) {
      const float pd2 = square_cm(pose.bones[p.bone_a]->position, pose.bones[p.bone_b]->position);
      d2 = d2 ? std::min(*d2, pd2) : pd2;
    }
    if (!d2) {
      state.proximity[i] = false;
      continue;
    }
    const bool was = state.proximity[i];
    const float limit = was ? stay : settings.far_cm;
    if (limit >= 0.0f) {
      state.proximity[i] = was ? *d2 <= limit * limit : *d2 < limit * limit;
    } else {
      state.proximity[i] = false;  // no distance is below a negative (or NaN) limit
    }
    if (!state.proximity[i]) continue;
    const float r = ramp(std::sqrt(*d2), settings);
    if (p.lowers_left) lower(t.left, r);
    if (p.lowers_right) lower(t.right, r);
  }
  // Other performers are compared by raw joints alone and without hysteresis, and a near joint
  // lowers just the arm whose hand is near it.
  if (settings.cross_human) {
    const bool rising = settings.far_cm > settings.near_cm;
    const float edge = rising ? settings.far_cm : settings.near_cm;
    for (const CmRawSkeleton* other : others) {
      if (other == nullptr) continue;
      for (int side = 0; side < 2; ++side) {
        const CmRawJoint& hand = own.joints[side == 0 ? raw_joint::LeftHand : raw_joint::RightHand];
        if (!hand.detected) continue;
        if (other->reach && edge >= 0.0f) {
          // Beyond the edge of the ramp from the whole sphere: 1 for every joint in it.
          const float out = edge + other->reach->radius_cm;
          // With edge 30 and radius 80, a hand more than 110 cm from the centre is more than 30 cm
          // from every joint in the sphere, so none can lower the target.
          if (square_cm(hand.position, other->reach->center) > out * out) continue;
        }
        float& target = side == 0 ? t.left : t.right;
        for (std::size_t j : kCrossJoints) {
          const CmRawJoint& o = other->joints[j];
          if (o.detected) lower_by_square(target, square_cm(hand.position, o.position), settings);
        }
      }
    }
  }
  // Comes after all the lowering so that it overrides it: an arm with its automatic switched off
  // heads for the raw rotations.
  if (!settings.auto_left_arm) t.left = 1.0f;
  if (!settings.auto_right_arm) t.right = 1.0f;
  return t;
}

// Moves both weights first, then turns the arms. The first call has no elapsed time, so it blends
// with the weights already in the state.
void goldilocks_blend(GoldilocksState& state, const core::GoldilocksSettings& settings, GoldilocksTargets targets,
                      const CmRawSkeleton& own, vmc::HumanoidPose& pose, base::MonoTime now) {
  double dt = 0.0;
  if (state.last_update && now > *state.last_update) {
    // A pause counts as at most 0.1 s, so the weights do not jump when frames come back. A time
    // that stands still or runs backward counts as zero.
    dt = std::min(std::chrono::duration<double>(now - *state.last_update).count(), 0.1);
  }
  state.last_update = now;
  // The exponential step makes the smoothing independent of the frame rate: speed 8 over 0.1 s
  // covers about 55% of the remaining way, and two steps of 0.05 s cover the same.
  const double speed = settings.smooth_speed;
  // No time, no speed (or not a number): the weights stay.
  const float alpha = dt > 0.0 && speed > 0.0 ? static_cast<float>(1.0 - std::exp(-speed * dt)) : 0.0f;
  for (auto [weight, target] : {std::pair<float*, float>{&state.left, targets.left}, {&state.right, targets.right}}) {
    float w = *weight + (target - *weight) * alpha;
    // A NaN target would otherwise stay in the state and spoil every later frame.
    if (std::isnan(w)) w = *weight;
    // An exponential approach only creeps toward its target, so values this close to an end are
    // set to it exactly.
    if (w < 0.0001f) w = 0.0f;
    if (w > 0.9999f) w = 1.0f;
    *weight = w;
  }
  blend_arm(kLeftArm, state.left, own, pose);
  blend_arm(kRightArm, state.right, own, pose);
}

// Must run after goldilocks_blend, whose weights it reads and whose arm rotations enter the global
// pose computed here. The result tells which hands were really moved.
GoldilocksSnapped goldilocks_snap(GoldilocksState& state, const core::GoldilocksSettings& settings,
                                  const CmRawSkeleton& own, vmc::HumanoidPose& pose) {
  if (!settings.snap_enabled) {
    state.snap.fill(false);
    return {};
  }
  const float enter = settings.snap_enter_cm;
  // With enter 5 and exit 8 a pair snaps below 5 and holds up to 8. An exit below enter is raised
  // to enter, so a pair that has just snapped is not released at the same distance.
  const float stay = std::isnan(enter) ? settings.snap_exit_cm : std::max(enter, settings.snap_exit_cm);
  bool any = false;
  for (std::size_t i = 0; i < kPairs.size(); ++i) {
    const CmRawJoint& a = own.joints[kPairs[i].raw_a];
    const CmRawJoint& b = own.joints[kPairs[i].raw_b];
    if (!a.detected || !b.detected) {
      state.snap[i] = false;
      continue;
    }
    // Touch is judged on the raw skeleton alone, unlike proximity in goldilocks_update, which also
    // looks at the pose.
    const float d = distance_cm(a.position, b.position);
    state.snap[i] = state.snap[i] ? d <= stay : d < enter;
    any = any || state.snap[i];
  }
  if (!any) return {};

  // Taken once before either hand moves, so the right hand's offset does not depend on the left
  // hand's shift.
  const core::GlobalPose global = core::humanoid_pose_to_global(pose);
  const float strength = clamp01_or_zero(settings.snap_strength);
  GoldilocksSnapped out;
  for (int side = 0; side < 2; ++side) {
    const bool left = side == 0;
    const vmc::HumanBone hand = left ? bone::LeftHand : bone::RightHand;
    if (!global.bones[hand]) continue;
    bool touching = false;
    for (std::size_t i = 0; i < kPairs.size(); ++i)
      touching = touching || (state.snap[i] && kPairs[i].moves_left == left);
    if (!touching) continue;
    // A weight of 0.25 with strength 0.8 gives 0.6, so a hand 10 cm from its raw position moves 6
    // cm. At weight 1 nothing is left to shift.
    const float k = (1.0f - (left ? state.left : state.right)) * strength;
    if (!(k >= 0.001f)) continue;
    // This joint is known to be detected: a snap flag is set only when both raw joints are, and
    // the moving hand is raw_a in its pairs.
    const Vec3 target = own.joints[left ? raw_joint::LeftHand : raw_joint::RightHand].position;
    const Vec3 at = global.bones[hand]->position;
    const Vec3 offset{k * (target.x - at.x), k * (target.y - at.y), k * (target.z - at.z)};
    const bool moved = move_hand(pose, global, hand, left ? bone::LeftLowerArm : bone::RightLowerArm, offset);
    (left ? out.left : out.right) = moved;
  }
  return out;
}

}  // namespace plimo::sources::chingmu
