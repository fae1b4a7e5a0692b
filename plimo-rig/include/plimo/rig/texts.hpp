#pragma once
// The fixed failure and issue texts of the rig builder. A character's issues are shown to users
// beside the role names and bone names they mention, so they are English like those.
#include <string_view>

namespace plimo::rig {

// Role detection: errors (the first two are preceded by the key or role name).
inline constexpr std::string_view kTextUnknownRoleKey = ": not a humanoid role name";
inline constexpr std::string_view kTextForeignBone = ": the chosen bone is not a skeleton bone of this character";
inline constexpr std::string_view kTextDuplicateModelId = "Two objects of the character share one id";
inline constexpr std::string_view kTextMissingParent = "An object of the character names a parent that does not exist";
inline constexpr std::string_view kTextParentCycle = "The parent links of the character's objects form a cycle";
// Role detection: issues.
inline constexpr std::string_view kTextSelectBone = "; select a bone explicitly";
inline constexpr std::string_view kTextBoneInTwoRoles = "One bone cannot fill multiple humanoid roles";
inline constexpr std::string_view kTextNotBelow = " must lie below the bone of ";

// Node transforms.
inline constexpr std::string_view kTextNoModels = "The character has no usable objects (none, or two with one id)";
inline constexpr std::string_view kTextUnknownRole = "A role of the assignment is not a humanoid role";
inline constexpr std::string_view kTextBoneNotUsable =
    "A bone is assigned to two roles or is not an object of the character";
inline constexpr std::string_view kTextBadAxisValues = "The file's axis settings are not valid axes and signs";
inline constexpr std::string_view kTextBadAxisSystem = "The file's axes are not a right-handed axis system";
inline constexpr std::string_view kTextBadUnitScale = "The file's unit scale is not a positive number";
// Blender's default FBX export ("All Local") scales the Armature by 100; "FBX Units Scale" does not.
inline constexpr std::string_view kTextScaledBone =
    "캐릭터 FBX의 Armature나 본에 스케일이 남아 있어요. 스케일 1로 다시 내보내 주세요 (Blender: FBX 내보내기의 "
    "Apply Scalings를 \"FBX Units Scale\"로)";
inline constexpr std::string_view kTextBadRotationOrder = "An object of the character has an unknown rotation order";
inline constexpr std::string_view kTextPathTooDeep = "The parent chain of the character's objects is too deep";
inline constexpr std::string_view kTextNoNearestRotation = "An object of the character has a degenerate rest rotation";
inline constexpr std::string_view kTextShearedBone = "An object of the character is sheared or mirrored";
inline constexpr std::string_view kTextNotRotationLead = "An object's rest ";
inline constexpr std::string_view kTextNotRotationTail = " is not a rotation";
inline constexpr std::string_view kTextDegenerateScale = "An object of the character has a zero scale";
inline constexpr std::string_view kTextNonFinitePosition =
    "An object of the character has a translation or position that is not a finite number";

// Rest setup.
inline constexpr std::string_view kTextRepeatedJoint = "Two bones share one role, or the Hips has no bone";
inline constexpr std::string_view kTextNoParentRole = "A role bone has no role bone above it in the file's hierarchy";
inline constexpr std::string_view kTextBrokenChain = "A bone's parent chain is broken";
inline constexpr std::string_view kTextBadToeEnd = "A toe-end bone must be a leaf directly below its toe bone";
inline constexpr std::string_view kTextEmptySkeleton = "The rig has no bones starting at the Hips";
inline constexpr std::string_view kTextRequiredRole = " is required but has no bone";
inline constexpr std::string_view kTextJointMismatch = "The rig's roles do not match its bones";
inline constexpr std::string_view kTextRoleHierarchy = "The role bones do not nest like the humanoid hierarchy";
inline constexpr std::string_view kTextSpine3WithoutSpine2 = "Spine3 has a bone but Spine2 has none";
inline constexpr std::string_view kTextNoHipHeight = "The Hips bone is at floor height; the hip height must not be 0";
// A character that does not face forward at rest: head, the way it faces, tail.
inline constexpr std::string_view kTextFacingHead =
    "캐릭터가 기준 자세에서 앞(Blender의 -Y 쪽, FBX의 +Z 쪽)을 보고 있어야 해요. 이 캐릭터는 ";
inline constexpr std::string_view kTextFacingTail =
    "을 보고 있어요: 앞을 보도록 돌리고 Apply Transform을 한 뒤 다시 내보내 주세요";
inline constexpr std::string_view kTextFacingBack = "뒤(Blender의 +Y 쪽)";
inline constexpr std::string_view kTextFacingPlusX = "옆(Blender의 +X 쪽)";
inline constexpr std::string_view kTextFacingMinusX = "옆(Blender의 -X 쪽)";

// Skeleton ordering.
inline constexpr std::string_view kTextJointCycle = "The bones' parent links form a cycle";

// A left-out mesh: name, W1, reason, W2.
inline constexpr std::string_view kTextMeshLeftOut = " left out (";
inline constexpr std::string_view kTextMeshLeftOutEnd = ")";

}  // namespace plimo::rig
