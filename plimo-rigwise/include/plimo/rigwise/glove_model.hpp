#pragma once
// Glove finger models of self-retargeted actors: the model file (revision and, per hand, one
// entry per finger joint segment with its bend and splay drivers and four key rotations), its
// loading into joints made relative to their rest rotation, the mapping of a glove's driver
// values to rotations of the character's finger roles, the retarget of a model onto one
// character (the "<character>-Rigwise.json" files) and the model built into the program.
//
// Quaternions are x, y, z, w; a ⊗ b applies b first. mirror(q) = (x, -y, -z, w) turns a rotation
// of the character's frame into one of the output frame, which is mirrored in x.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/rig/math.hpp"

namespace plimo::rigwise {

struct CharacterModel;

using GloveQuat = std::array<double, 4>;

// ---- Model file entries ----------------------------------------------------------------------

struct GloveEntry {
  std::string joint_name;
  std::string bend_driver;
  double bend_start = 0.0;
  std::string splay_driver;
  GloveQuat start_quat_bend{};
  GloveQuat end_quat_bend{};
  GloveQuat start_quat_splay{};
  GloveQuat end_quat_splay{};
  bool operator==(const GloveEntry&) const = default;
};

// One JSON array of entries (objects, or arrays of the eight values in order) as a whole text;
// the quaternions are kept as written. Errors end with " at line {} column {}".
base::Result<std::vector<GloveEntry>, base::json::ReadError> glove_entries_from_json(std::string_view text);

// ---- Loaded models ------------------------------------------------------------------------------

enum class GloveHand : std::uint8_t { Left, Right };

// What a slerp between two fixed ends needs besides t: the start on the end's side, the cosine
// of their angle, the angle and its sine.
struct GloveSlerpEnds {
  GloveQuat a{};
  GloveQuat b{};
  double dot = 1.0;
  double theta = 0.0;
  double sin_theta = 0.0;
};

// One entry, made relative to its joint's rest rotation.
struct GloveSegment {
  std::string joint_name;
  std::string bend_driver;
  std::string splay_driver;
  double bend_start = 0.0;
  GloveQuat start_quat_bend{};
  GloveQuat end_quat_bend{};
  GloveQuat start_quat_splay{};
  GloveQuat end_quat_splay{};
  // Resolved once: positions in the driver table, or -1 for a name that is no driver.
  std::int8_t bend_index = -1;
  std::int8_t splay_index = -1;
  // The bend and splay slerps' ends, worked out once (the ends never change after loading).
  GloveSlerpEnds bend_ends;
  GloveSlerpEnds splay_ends;
};

struct GloveJoint {
  std::string name;  // humanoid joint name after the thumb renaming
  std::string role;  // its finger role ("Index Proximal.L")
  std::vector<GloveSegment> segments;
};

// Immutable once loaded; shared by reference.
struct GloveModel {
  std::string revision;
  std::vector<GloveJoint> left;
  std::vector<GloveJoint> right;
};

inline constexpr std::size_t kGloveDrivers = 12;
inline constexpr std::size_t kGloveDriverValues = 21;
using GloveDriverValues = std::array<double, kGloveDriverValues>;

struct GloveDriver {
  std::string_view name;
  std::uint8_t index;  // into the 21 driver values
  bool thumb;          // scaled by the thumb gain
};
const std::array<GloveDriver, kGloveDrivers>& glove_drivers();

struct DriverRange {
  double min = 0.0;
  double max = 1.0;
  bool invert = false;
};
// Drivers missing from `ranges` use the default range 0..1, not inverted.
struct GloveCalibration {
  std::map<std::string, DriverRange, std::less<>> ranges;
  double finger_gain = 1.0;
  double thumb_gain = 1.0;
};

// Role name → unit quaternion C of the character's finger bone.
using FingerBasis = std::map<std::string, GloveQuat, std::less<>>;

// A finger bone of the character: its rest rotation P and offset t (metres) and its parent's
// rest rotation F, all in the character's axes; matrices by rows.
struct FingerRecord {
  std::string role;
  rig::Mat3 p = rig::kMat3Identity;
  rig::Vec3 t{};
  rig::Mat3 f = rig::kMat3Identity;
};

base::Result<GloveModel, std::string> glove_model_load(std::string_view text);

// Calls `out(role, q)` for each joint of the hand whose role the basis holds, in model order.
template <class Out>
void glove_model_apply_each(const GloveDriverValues& d, const GloveCalibration& calibration, const GloveModel& model,
                            GloveHand hand, const FingerBasis& basis, Out&& out);

// The rotation of every role the character has, ordered by role name.
std::map<std::string, GloveQuat> glove_model_apply(const GloveDriverValues& d, const GloveCalibration& calibration,
                                                   const GloveModel& model, GloveHand hand, const FingerBasis& basis);

// The model text fitted to one character: key rotations become the character's own local
// finger rotations (output frame), "boneLoc" its finger offsets; two-space pretty JSON.
base::Result<std::string, std::string> glove_model_retarget(std::string_view text, const FingerBasis& basis,
                                                            std::span<const FingerRecord> records);

// The model built into the program (revision "RevG", 16 entries per hand).
std::string_view glove_builtin_model_text();

// ---- Helpers ----------------------------------------------------------------------------------

base::Result<GloveQuat, std::string> glove_quat_mul_normalize(const GloveQuat& q, const GloveQuat& r);
base::Result<GloveQuat, std::string> glove_quat_inverse(const GloveQuat& q);
GloveQuat glove_quat_slerp(GloveQuat a, const GloveQuat& b, double t);
// The same slerp in two steps: the ends once, then any t (the same numbers as above).
GloveSlerpEnds glove_slerp_ends(GloveQuat a, const GloveQuat& b);
GloveQuat glove_quat_slerp_ends(const GloveSlerpEnds& e, double t);
GloveQuat glove_quat_mul(const GloveQuat& a, const GloveQuat& b);
GloveQuat glove_quat_normalize(const GloveQuat& q);
inline GloveQuat glove_mirror(const GloveQuat& q) { return {q[0], -q[1], -q[2], q[3]}; }
std::string finger_joint_next_name(std::string_view name);
std::string finger_role_name(std::string_view name);
base::Result<GloveQuat, std::string> glove_read_quat(const base::json::Value& value);
// Row-major rotation matrix of q divided by its length.
rig::Mat3 glove_quat_matrix(const GloveQuat& q);

// ---- A character's finger data ----------------------------------------------------------------

struct CharacterFingerData {
  std::vector<FingerRecord> records;  // in role order
  std::optional<FingerBasis> basis;   // none without finger roles
  std::vector<std::string> bones;     // finger roles of the character's finger bones, in order
};
// Records from the finger rest setup (P its global rotation, t its offset from the parent, F the
// parent's global rotation); C is the unit quaternion of P.
CharacterFingerData character_finger_data(const CharacterModel& model);

namespace glove_text {
inline constexpr std::string_view kModelUnreadable = "손가락 모델을 읽을 수 없어요: ";
inline constexpr std::string_view kRevision = "지원하지 않는 손가락 모델 revision이에요: ";
inline constexpr std::string_view kJointCount = "손가락 모델의 한 손에는 관절 15개, 관절마다 구간 1~2개가 있어야 해요";
inline constexpr std::string_view kZeroInverse = "손가락 모델에 길이가 0인 기준 회전이 있어요";
inline constexpr std::string_view kZeroProduct = "손가락 모델의 회전을 정규화할 수 없어요 (길이 0)";
inline constexpr std::string_view kNotQuat = "손가락 모델의 회전 값은 숫자 4개 배열이어야 해요";
inline constexpr std::string_view kHandNotArray = "손가락 모델의 Left/Right는 배열이어야 해요";
inline constexpr std::string_view kNotObject = "손가락 모델은 JSON 객체여야 다시 맞출 수 있어요";
inline constexpr std::string_view kNoMatch = "캐릭터의 손가락과 맞는 손가락 모델 항목이 없어요";
}  // namespace glove_text

// ---- Template definition ------------------------------------------------------------------------

namespace detail {
struct GloveDriverState {
  std::array<double, kGloveDrivers> value{};
  std::array<bool, kGloveDrivers> valid{};
};
GloveDriverState glove_driver_state(const GloveDriverValues& d, const GloveCalibration& calibration);
// The joint's rotation Q from the drivers and whether the finger's two bend drivers are valid.
GloveQuat glove_joint_rotation(const GloveJoint& joint, const GloveDriverState& s, GloveHand hand, bool& driven);
}  // namespace detail

template <class Out>
void glove_model_apply_each(const GloveDriverValues& d, const GloveCalibration& calibration, const GloveModel& model,
                            GloveHand hand, const FingerBasis& basis, Out&& out) {
  const detail::GloveDriverState s = detail::glove_driver_state(d, calibration);
  const auto& joints = hand == GloveHand::Left ? model.left : model.right;
  for (const GloveJoint& joint : joints) {
    const auto c = basis.find(joint.role);
    if (c == basis.end()) continue;
    bool driven = false;
    const GloveQuat q = detail::glove_joint_rotation(joint, s, hand, driven);
    if (!driven) {
      out(joint.role, GloveQuat{0.0, 0.0, 0.0, 1.0});
      continue;
    }
    const GloveQuat& cq = c->second;
    const GloveQuat conj = {-cq[0], -cq[1], -cq[2], cq[3]};
    out(joint.role, glove_quat_normalize(glove_quat_mul(glove_quat_mul(conj, glove_mirror(q)), cq)));
  }
}

}  // namespace plimo::rigwise
