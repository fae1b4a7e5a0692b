#include "plimo/core/skeleton.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "alloc_count.hpp"

namespace plimo::core {
namespace {

namespace bone = vmc::bone;
using vmc::HumanBone;

struct MatchCase {
  std::string_view input;
  std::optional<HumanBone> want;
};

const MatchCase kMatchCases[] = {
    // Namespace cut, then exact name.
    {"Character1:LeftHand", bone::LeftHand},
    {"rig|Hips", bone::Hips},
    {"a|b:c|RightHand", bone::RightHand},
    {"mixamorig:LeftHandIndex1", 27},
    // Trimming; the blank after a colon survives the cut and defeats every rule.
    {"  LeftHand  ", bone::LeftHand},
    {"\t\xe3\x80\x80LeftHand\xc2\xa0\n", bone::LeftHand},  // ideographic space, no-break space
    {"ns: LeftHand", std::nullopt},
    // Nothing left to match.
    {"LeftHand:", std::nullopt},
    {"", std::nullopt},
    {" \t ", std::nullopt},
    {"|", std::nullopt},
    // Alias table, ASCII case folded.
    {"RightForeArm", bone::RightLowerArm},
    {"lshoulder", bone::LeftShoulder},
    {"Spine2", bone::UpperChest},
    {"spine_2", bone::UpperChest},  // through the key
    {"Lhand", bone::LeftHand},
    {"HIP", bone::Hips},
    {"ab", bone::Spine},
    {"LeftUpLeg", bone::LeftUpperLeg},
    {"rtoe", bone::RightToes},
    // Side suffixes.
    {"upper_arm.L", bone::LeftUpperArm},
    {"forearm.R", bone::RightLowerArm},
    {"thigh.L", bone::LeftUpperLeg},
    {"hand.R", bone::RightHand},
    {"eye.L", bone::LeftEye},
    {"arm.R", bone::RightUpperArm},
    {"leg.L", bone::LeftLowerLeg},
    {"Foot-r", bone::RightFoot},
    {"Knee l", bone::LeftLowerLeg},
    {".L", std::nullopt},  // the marker is all there is
    // Side words at either end; only the first rule that applies removes a marker.
    {"Left", std::nullopt},
    {"right", std::nullopt},
    {"Left Foot", bone::LeftFoot},
    {"Right_Knee", bone::RightLowerLeg},
    {"ShoulderLeft", bone::LeftShoulder},
    {"WristRight", bone::RightHand},
    {"LeftArm.L", std::nullopt},  // ".l" goes, "leftarm" names nothing
    // Side prefixes.
    {"L_Hand", bone::LeftHand},
    {"R.Foot", bone::RightFoot},
    {"L_", std::nullopt},
    // One-letter side before an upper-case letter, judged on the original case.
    {"LUpperArm", bone::LeftUpperArm},
    {"RUpperLeg", bone::RightUpperLeg},
    {"Lupperarm", std::nullopt},
    {"LH", std::nullopt},
    {"RThumb2", 40},
    // Numbered and named finger joints.
    {"LeftHandThumb1", bone::LeftThumbProximal},
    {"RightHandIndex3", 44},
    {"LeftHandIndex4", std::nullopt},
    {"LeftHandRing1", 33},
    {"LeftPinky2", 37},
    {"RightHandPinkie3", 53},
    {"Left_Little_Distal_x", 38},
    {"index_middle.R", 43},
    {"middle_middle.L", 31},
    {"middle.L", std::nullopt},
    {"LeftMiddle1", 30},
    {"Thumb1", std::nullopt},  // fingers need a side
    // Exclusions, sided or not.
    {"LeftUpLegRoll", std::nullopt},
    {"LeftForeArmTwist", std::nullopt},
    {"HeadTop_End", std::nullopt},
    {"Hand_helper.L", std::nullopt},
    {"LeftHandThumb4_nub", std::nullopt},
    {"top", std::nullopt},
    // Unsided body names.
    {"Neck_01", bone::Neck},
    {"neck1", bone::Neck},
    {"spine.001", std::nullopt},
    {"pelvis", bone::Hips},
    {"Abdomen", bone::Spine},
    {"Chest2", bone::UpperChest},
    {"upper_chest", bone::UpperChest},
    {"HEAD", bone::Head},
    {"spine0", bone::Spine},
    // Unsided names never reach a sided bone and sided names never reach a centre bone.
    {"hand", std::nullopt},
    {"eye", std::nullopt},
    {"Head.L", std::nullopt},
    {"LeftNeck", std::nullopt},
    // Sided body groups, in their order.
    {"L_Clavicle", bone::LeftShoulder},
    {"LeftCollarBone", bone::LeftShoulder},
    {"R_Elbow", bone::RightLowerArm},
    {"LeftFArm", bone::LeftLowerArm},
    {"leftuarm", bone::LeftUpperArm},
    {"R_Wrist", bone::RightHand},
    {"LeftULeg", bone::LeftUpperLeg},
    {"RightCalf", bone::RightLowerLeg},
    {"LeftShin", bone::LeftLowerLeg},
    {"LeftBall", bone::LeftToes},
    {"RightToe0", bone::RightToes},
    {"LeftAnkle", bone::LeftFoot},
    {"LeftHandFoot", bone::LeftHand},  // hand is tested before foot
    {"LeftEar", std::nullopt},
    {"L_\xc3\xa4"
     "Arm",
     bone::LeftUpperArm},  // non-ASCII bytes drop out of the key
};

TEST(Skeleton, MatchHumanoidBoneTable) {
  for (const auto& c : kMatchCases) {
    EXPECT_EQ(match_humanoid_bone(c.input), c.want) << "input: [" << c.input << "]";
  }
}

TEST(Skeleton, EveryBoneNameMatchesItself) {
  for (std::size_t i = 0; i < vmc::kHumanBoneCount; ++i) {
    const auto b = static_cast<HumanBone>(i);
    EXPECT_EQ(match_humanoid_bone(vmc::human_bone_name(b)), b);
    EXPECT_EQ(match_humanoid_bone("ns:" + std::string(vmc::human_bone_name(b))), b);
  }
}

struct NormalizeCase {
  std::string_view name;
  std::string_view prefix;
  std::string_view want;
};

TEST(Skeleton, NormalizeBoneNameTable) {
  const NormalizeCase cases[] = {
      {"Skeleton1_Hip", "Skeleton1", "Hip"},
      {"Skeleton1-Hip", "Skeleton1", "Hip"},
      {"Skeleton1 Hip", "Skeleton1", "Hip"},
      {"Skeleton1__Hip", "Skeleton1", "_Hip"},
      {"Skeleton1_", "Skeleton1", "Skeleton1_"},
      {"Skeleton1", "Skeleton1", "Skeleton1"},
      {"skeleton1_Hip", "Skeleton1", "skeleton1_Hip"},
      {"Skeleton1.Hip", "Skeleton1", "Skeleton1.Hip"},
      {"Skeleton1Hip", "Skeleton1", "Skeleton1Hip"},
      {"ns:Skeleton1_Hip", "Skeleton1", "Hip"},
      {"  Skeleton1_Hip\t", "Skeleton1", "Hip"},
      {"Skeleton1_Hip", "", "Skeleton1_Hip"},
      {"a:b|c", "", "c"},
      {"Hips|", "", ""},
      {"rig: x ", "", " x"},  // no second trim after the cut
      {"\xe2\x80\x80\xe2\x80\xaf"
       "Hips\xe1\x9a\x80\xc2\x85",
       "", "Hips"},
      {"\xe2\x80\x8bHips", "", "\xe2\x80\x8bHips"},  // zero-width space is not white space
      {"Hips\xc2", "", "Hips\xc2"},                  // a cut-off sequence is kept
      {"\xa0Hips\x80\x80", "", "\xa0Hips\x80\x80"},  // stray continuation bytes are kept
      {"\xc0\xa0Hips", "", "\xc0\xa0Hips"},          // overlong encoding of a space is not a space
      {"\xe2\x80", "", "\xe2\x80"},
      {" \xe3\x80\x80 ", "", ""},
  };
  for (const auto& c : cases) {
    const std::string_view got = normalize_bone_name(c.name, c.prefix);
    EXPECT_EQ(got, c.want) << "name: [" << c.name << "] prefix: [" << c.prefix << "]";
    // Always a view into the given text.
    EXPECT_GE(got.data(), c.name.data());
    EXPECT_LE(got.data() + got.size(), c.name.data() + c.name.size());
  }
}

TEST(Skeleton, FingerKeywordOrder) {
  EXPECT_EQ(bone_alias_lookup("pinkythumb"), 0);  // table order, not position in the text
  EXPECT_EQ(bone_alias_lookup("middleindex"), 1);
  EXPECT_EQ(bone_alias_lookup("lefthandring2"), 3);
  EXPECT_EQ(bone_alias_lookup("little"), 4);
  EXPECT_EQ(bone_alias_lookup("pinkie"), 4);
  EXPECT_EQ(bone_alias_lookup("Thumb"), std::nullopt);  // keywords are lower case
  EXPECT_EQ(bone_alias_lookup(""), std::nullopt);
}

TEST(Skeleton, ExactAndAliasMatchesDoNotAllocate) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  // Long inputs so any copy would leave the small-string buffer.
  const std::string_view inputs[] = {
      "   VeryLongCharacterNamespace:RightMiddleIntermediate   ",
      "VeryLongCharacterNamespace|Sub:RightToeBase",
      "\xe3\x80\x80\xe3\x80\x80\xe3\x80\x80\xe3\x80\x80\xe3\x80\x80\xe3\x80\x80",
      "VeryLongCharacterNamespace:",
  };
  const long before = plimo_test_allocations();
  for (auto in : inputs) {
    (void)normalize_bone_name(in, "VeryLongCharacterNamespace");
    (void)match_humanoid_bone(in);
  }
  EXPECT_EQ(plimo_test_allocations(), before);
  EXPECT_EQ(match_humanoid_bone(inputs[0]), 46);
  EXPECT_EQ(match_humanoid_bone(inputs[1]), bone::RightToes);
}

}  // namespace
}  // namespace plimo::core
