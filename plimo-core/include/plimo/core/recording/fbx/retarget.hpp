#pragma once
// A take's motion and expressions put onto a character FBX read as an editable document: the
// lookups over the document, the matching of recorded bones and expressions to the character's
// bones and blendshape channels, the fit of the recorded rig to the character's axes and scale,
// and the write-back of the new animation. Everything else in the file stays as it was read.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/core/recording/fbx/binary.hpp"
#include "plimo/core/recording/fbx/export_types.hpp"
#include "plimo/core/recording/fbx/generate.hpp"
#include "plimo/core/recording/ptk.hpp"

namespace plimo::core {

// ---- Document index ------------------------------------------------------------------------------

struct FbxDocObject {
  std::int64_t id = 0;
  std::string name;        // own name, without the class part
  std::string class_name;  // third property, e.g. LimbNode, Mesh, BlendShapeChannel
  std::string type_name;   // the node's name: Model, Deformer, Geometry, ...
  const FbxDocNode* node = nullptr;
};

struct FbxDocConnection {
  std::optional<std::string> property;
  std::int64_t child = 0;
  std::int64_t parent = 0;
};

// Built once from a document as read; refers to its nodes, which must outlive it and stay put.
// Connections are indexed by child and by parent once, so every query costs what it yields and
// the first connection in file order still wins.
class FbxDocIndex {
 public:
  std::unordered_map<std::int64_t, FbxDocObject> objects;
  std::vector<FbxDocConnection> connections;  // file order
  const FbxDocNode* global_settings = nullptr;

  const FbxDocObject* object(std::int64_t id) const;
  // Parents of the connections without a property whose child is id, in file order.
  std::span<const std::int64_t> plain_parents(std::int64_t child) const;
  // Children of the connections without a property whose parent is id, in file order.
  std::span<const std::int64_t> plain_children(std::int64_t parent) const;
  // The first Model parent of id (any class), or none.
  std::optional<std::int64_t> model_parent(std::int64_t id) const;
  // Number of Model ancestors, capped at 1001; a cycle counts as 1001. Remembered per object.
  int model_depth(std::int64_t id) const;

 private:
  friend FbxDocIndex fbx_doc_index_build(const FbxDoc& doc);
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> by_child_;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> by_parent_;
  std::unordered_map<std::int64_t, std::int64_t> model_parent_;
  mutable std::unordered_map<std::int64_t, int> depth_;
};

FbxDocIndex fbx_doc_index_build(const FbxDoc& doc);
std::optional<std::int64_t> fbx_doc_model_parent(const FbxDocIndex& index, std::int64_t id);
// The values of the Properties70 entry `name` of an object node (after name, type, label and
// flags), or none when the node has no such entry.
std::optional<std::span<const FbxDocValue>> fbx_doc_prop_values(const FbxDocNode& node, std::string_view name);
std::array<double, 3> fbx_doc_prop_vec3(const FbxDocNode& node, std::string_view name, std::array<double, 3> fallback);
std::optional<double> fbx_doc_unit_scale_factor(const FbxDocIndex& index);
// The object's name, or "없음".
std::string fbx_doc_object_name_or_none(const FbxDocIndex& index, std::optional<std::int64_t> id);
bool fbx_doc_is_mesh_object(const FbxDocIndex& index, std::int64_t id, std::string_view type_name);

// ---- Blendshape channels -------------------------------------------------------------------------

// The ARKit name when the text is one of the 52 ARKit blendshapes, else the text.
std::string arkit_canonical_name(std::string_view name);

struct FaceExpressionMatch {
  std::size_t expression = 0;          // index into the take's blendshapeNames
  std::vector<std::int64_t> channels;  // kept BlendShapeChannel ids, in id order
};

struct FaceChannelMatch {
  std::vector<FaceExpressionMatch> matches;
  std::vector<std::string> missing;    // take names no channel bears
  std::vector<std::int64_t> mesh_set;  // Model ids of kept channels, each once
};

// FullWeights arrays inflate within `budget` (the document's, so a file of many small bombs
// cannot ask for more than its share); without one each array may take 64 MiB.
FaceChannelMatch face_channels_match(const FbxDocIndex& index, const std::vector<std::string>& names,
                                     std::vector<FbxIssue>& issues, FbxInflateBudget* budget = nullptr);

// DeformPercent curve specs of the matched expressions at the timeline's sample times, with the
// face notes appended.
base::Result<std::vector<FbxCurveNodeSpec>, FbxExportError> face_deform_curves(const FaceChannelMatch& match,
                                                                               const PtkTake& take,
                                                                               const FbxTimeline& timeline,
                                                                               bool body_motion,
                                                                               std::vector<std::string>& notes);

// ---- Bones ---------------------------------------------------------------------------------------

// The character bone chosen for each skeleton bone (0 where an issue was raised).
std::vector<std::int64_t> retarget_match_bones(const FbxDocIndex& index, const std::vector<TakeSkeletonBone>& bones,
                                               const PtkHeader& header, std::vector<FbxIssue>& issues);
// A recorded bone's character bone must hang from its recorded parent's, directly or through
// bones no recorded bone is matched to (they keep their rest pose); `between` gets those bones of
// every recorded bone, from the parent's side down.
std::vector<FbxIssue> retarget_parent_check(const FbxDocIndex& index, const std::vector<TakeSkeletonBone>& bones,
                                            const std::vector<std::int64_t>& matched,
                                            std::vector<std::vector<std::int64_t>>* between = nullptr);

// ---- Alignment -----------------------------------------------------------------------------------

using FbxVec3 = std::array<double, 3>;
using FbxQuat = std::array<double, 4>;  // x, y, z, w

struct FbxOffsetPair {
  FbxVec3 recorded{};
  FbxVec3 character{};
};

struct FbxAxisFit {
  std::array<int, 3> perm{0, 1, 2};
  std::array<int, 3> sign{1, 1, 1};
  FbxQuat rotation{0, 0, 0, 1};  // performs the mapping
  double scale = 1.0;
  double error = 0.0;
  FbxVec3 map(const FbxVec3& v) const;
};

base::Result<FbxAxisFit, FbxIssue> retarget_axis_fit(std::span<const FbxOffsetPair> pairs);

// RIG_OFFSETS_MISMATCH in two words, each around the error in percent: the bones' lengths agree
// and their directions do not (the character's rest pose or bone axes are not the recorded
// rig's), or the lengths do not (the proportions).
inline constexpr std::string_view kRigRestPoseMismatchHead =
    "녹화한 리그와 캐릭터 FBX의 기준 자세에서 본 방향이 달라요 (본 길이는 맞고, 본 위치 오차 ";
inline constexpr std::string_view kRigRestPoseMismatchTail =
    "%). 이 캐릭터로 리타겟해서 녹화한 테이크인지, 캐릭터의 본이 기준 자세에서 부모 본과 같은 축인지 확인해 주세요";
inline constexpr std::string_view kRigProportionsMismatchHead =
    "녹화한 리그와 캐릭터 FBX의 비율이 달라요 (본 위치 오차 ";
inline constexpr std::string_view kRigProportionsMismatchTail =
    "%, 2%까지 받아요). 녹화한 리그와 본 길이의 비율이 같은 캐릭터를 골라 주세요";

// The rest pose of the character bones between each recorded bone and its recorded parent's (from
// retarget_parent_check), in that parent's frame: where the recorded offset and rotation end up
// before the bone's own.
struct RetargetBetween {
  std::vector<FbxQuat> turn;
  std::vector<FbxVec3> offset;
};
RetargetBetween retarget_between_rest(const FbxDocIndex& index, const std::vector<std::vector<std::int64_t>>& between);
// The offset pairs of the recorded bones that have a parent: each one's first recorded offset
// (`recorded`, one per bone) beside its character bone's rest offset from the recorded parent's.
std::vector<FbxOffsetPair> retarget_offset_pairs(const FbxDocIndex& index, const std::vector<TakeSkeletonBone>& bones,
                                                 const std::vector<std::int64_t>& matched,
                                                 const RetargetBetween& between, std::span<const FbxVec3> recorded);
// INSUFFICIENT_OFFSETS below five pairs, else the axis fit.
base::Result<FbxAxisFit, FbxIssue> retarget_offsets_fit(std::span<const FbxOffsetPair> pairs);
// The file's unit (1 without one), or INVALID_UNIT.
base::Result<double, FbxIssue> retarget_unit_check(const FbxDocIndex& index);
// The models above the hips may only turn: their rotation, or HIERARCHY_CYCLE or ROOT_TRANSFORM.
base::Result<FbxQuat, FbxIssue> retarget_root_check(const FbxDocIndex& index, std::int64_t hips);
// Each matched bone's rotation order (0 to 5), with a ROTATION_ORDER issue for every other one.
std::vector<int> retarget_rotation_orders(const FbxDocIndex& index, const std::vector<std::int64_t>& matched,
                                          std::vector<FbxIssue>& issues);

// The ROOT_TRANSFORM text: Blender's default FBX export ("All Local") writes the unit onto the
// Armature as a scale of 100 even after every transform was applied; "FBX Units Scale" does not.
inline constexpr std::string_view kFbxRootTransformText =
    "캐릭터 FBX의 Armature 위치와 스케일을 먼저 적용(Apply Transform)해 주세요 (Blender: FBX 내보내기의 "
    "Apply Scalings를 \"FBX Units Scale\"로)";

// The recorded rig against the character's, once every recorded bone has its character bone.
struct FbxRigFit {
  RetargetBetween rest;  // the character bones between each recorded bone and its recorded parent's
  FbxAxisFit fit;
  double unit = 1.0;
  FbxQuat ancestors{0, 0, 0, 1};  // the models above the hips
  std::vector<int> orders;
};
// Each recorded bone's first offset from its recorded parent (one per bone; the hips' is not
// used), asked for once the bones are known to nest.
using FbxRecordedOffsets =
    std::function<base::Result<std::vector<FbxVec3>, FbxExportError>(const RetargetBetween& rest)>;
// The one check of a recorded rig against a character, for the export and for what a character
// shows alone: the parents (PARENT_MISMATCH), the recorded offsets against the character's own
// (INSUFFICIENT_OFFSETS; RIG_OFFSETS_MISMATCH unless they agree within 2% after one axis turn and
// one scale: offsets from each parent's bone, so a turn of the whole Armature at rest does not
// count), the unit, the models above the hips and the rotation orders. The first issue of the
// fit, the unit and the root ends the check unless `every_issue`, which lists them all; rotation
// order issues are listed together.
base::Result<FbxRigFit, FbxExportError> fbx_character_rig_check(const FbxDocIndex& index,
                                                                const std::vector<TakeSkeletonBone>& bones,
                                                                const std::vector<std::int64_t>& matched,
                                                                const FbxRecordedOffsets& recorded, bool every_issue);

// What the export refuses of this character for every take but one recorded on it (a Rigwise
// actor's), by fbx_character_rig_check as the export runs it: its humanoid bones matched and
// nested as a take's, against a rig of the character's own proportions whose bones keep the axes
// of its hips (as the test signal's and VMC senders' bones keep theirs), however the character
// stands turned at rest; its unit, the models above its hips and its rotation orders. Issues of
// one step stop the matching; the offset fit, the unit, the root and the rotation orders are each
// reported. A file without bones gives one issue without a code.
std::vector<FbxIssue> fbx_character_export_issues(const FbxDoc& doc);
FbxQuat euler_xyz_to_quat(const FbxVec3& degrees);
// Euler angles in one of the six FBX rotation orders.
FbxQuat euler_to_quat(const FbxVec3& degrees, int order);
// "1.25", "2", "0.33333": five decimals without trailing zeros.
std::string format_scale_text(double v);

// ---- The whole retarget --------------------------------------------------------------------------

struct CharacterRetargetResult {
  std::vector<std::uint8_t> data;
  std::uint64_t bones = 0;
  std::uint64_t face_channels = 0;
};

// New object ids start above the larger of 1e9 and the largest id in the file; when that would
// pass the largest i64 they are the lowest unused ids above 1e9.
inline constexpr std::int64_t kFbxCharacterFirstId = 1'000'000'000;

struct CharacterRetargetCounts {
  std::uint64_t bones = 0;
  std::uint64_t face_channels = 0;
};

// Everything up to the bytes: the document is left changed for the caller to write, so a large
// character can go to its file piece by piece (fbx_write_file_to) without a second copy in memory.
base::Result<CharacterRetargetCounts, FbxExportError> fbx_retarget_document(const PtkTake& take,
                                                                            const FbxTimeline& timeline,
                                                                            const TakeSkeleton& skeleton, FbxDoc& doc,
                                                                            std::vector<std::string>& notes);

// The same with the file's bytes, in the document's own version.
base::Result<CharacterRetargetResult, FbxExportError> fbx_retarget_to_character(const PtkTake& take,
                                                                                const FbxTimeline& timeline,
                                                                                const TakeSkeleton& skeleton,
                                                                                FbxDoc& doc,
                                                                                std::vector<std::string>& notes);

}  // namespace plimo::core
