#include "plimo/vmc/bones.hpp"

#include <mutex>
#include <new>
#include <vector>

namespace plimo::vmc {
namespace {

// clang-format off
constexpr std::array<std::string_view, kHumanBoneCount> kNames = {
    "Hips", "LeftUpperLeg", "RightUpperLeg", "LeftLowerLeg", "RightLowerLeg", "LeftFoot", "RightFoot", "Spine",
    "Chest", "Neck", "Head", "LeftShoulder", "RightShoulder", "LeftUpperArm", "RightUpperArm", "LeftLowerArm",
    "RightLowerArm", "LeftHand", "RightHand", "LeftToes", "RightToes", "LeftEye", "RightEye", "Jaw",
    "LeftThumbProximal", "LeftThumbIntermediate", "LeftThumbDistal", "LeftIndexProximal", "LeftIndexIntermediate",
    "LeftIndexDistal", "LeftMiddleProximal", "LeftMiddleIntermediate", "LeftMiddleDistal", "LeftRingProximal",
    "LeftRingIntermediate", "LeftRingDistal", "LeftLittleProximal", "LeftLittleIntermediate", "LeftLittleDistal",
    "RightThumbProximal", "RightThumbIntermediate", "RightThumbDistal", "RightIndexProximal",
    "RightIndexIntermediate", "RightIndexDistal", "RightMiddleProximal", "RightMiddleIntermediate",
    "RightMiddleDistal", "RightRingProximal", "RightRingIntermediate", "RightRingDistal", "RightLittleProximal",
    "RightLittleIntermediate", "RightLittleDistal", "UpperChest"};

constexpr std::array<HumanBone, kHumanBoneCount> kParents = {
    255, 0, 0, 1, 2, 3, 4, 0, 7, 54, 9, 54, 54, 11, 12, 13, 14, 15, 16, 5, 6, 10, 10, 10,
    // left fingers: thumb, index, middle, ring, little
    17, 24, 25, 17, 27, 28, 17, 30, 31, 17, 33, 34, 17, 36, 37,
    // right fingers
    18, 39, 40, 18, 42, 43, 18, 45, 46, 18, 48, 49, 18, 51, 52,
    // UpperChest
    8};
// clang-format on

}  // namespace

// clang-format off
const std::array<HumanBone, kHumanBoneCount> kParentsFirstOrder = {
    0,  7,  8,  54, 9,  10, 21, 22, 23, 11, 13, 15, 17, 12, 14, 16, 18, 1,  3,  5,  19, 2,  4,  6,  20, 24, 25, 26,
    27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53};
// clang-format on

std::string_view human_bone_name(HumanBone b) { return b < kHumanBoneCount ? kNames[b] : std::string_view{}; }

HumanBone human_bone_parent(HumanBone b) { return b < kHumanBoneCount ? kParents[b] : kNoBone; }

namespace {

// Bones grouped by name length, so a lookup compares only names of the right length. Incoming
// VMC looks up every bone message's name, so this sits on the receive path.
constexpr std::size_t kMaxNameLength = 24;

struct ByLength {
  std::array<std::array<HumanBone, kHumanBoneCount>, kMaxNameLength + 1> bones{};
  std::array<std::uint8_t, kMaxNameLength + 1> count{};
};

constexpr ByLength make_by_length() {
  ByLength t{};
  for (std::size_t i = 0; i < kHumanBoneCount; ++i) {
    const std::size_t len = kNames[i].size();
    t.bones[len][t.count[len]++] = static_cast<HumanBone>(i);
  }
  return t;
}

constexpr ByLength kByLength = make_by_length();

}  // namespace

std::optional<HumanBone> human_bone_from_name(std::string_view name) {
  if (name.size() > kMaxNameLength) return std::nullopt;
  const std::size_t len = name.size();
  for (std::size_t k = 0; k < kByLength.count[len]; ++k) {
    const HumanBone b = kByLength.bones[len][k];
    if (kNames[b] == name) return b;
  }
  return std::nullopt;
}

HumanBone human_bone_nearest_in_mask(std::uint64_t mask, HumanBone b) {
  HumanBone p = human_bone_parent(b);
  while (p != kNoBone) {
    if ((mask >> p) & 1u) return p;
    p = human_bone_parent(p);
  }
  return kNoBone;
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepSpares = false;  // a reused block would hide a use after free from the sanitizer
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepSpares = false;
#else
constexpr bool kKeepSpares = true;
#endif
#else
constexpr bool kKeepSpares = true;
#endif

// Enough for every actor's poses in flight with room to spare; beyond it, freed poses go back.
constexpr std::size_t kMaxSpares = 256;

struct PoseSpares {
  std::mutex mu;
  std::vector<void*> blocks;
  PoseSpares() { blocks.reserve(kMaxSpares); }
};

// Never destroyed: poses are freed by threads and statics that outlive any exit-time destructor.
PoseSpares& pose_spares() {
  static PoseSpares* spares = new PoseSpares;
  return *spares;
}

}  // namespace

void* HumanoidPose::operator new(std::size_t size) {
  if (kKeepSpares && size == sizeof(HumanoidPose)) {
    PoseSpares& s = pose_spares();
    std::lock_guard lock(s.mu);
    if (!s.blocks.empty()) {
      void* p = s.blocks.back();
      s.blocks.pop_back();
      return p;
    }
  }
  return ::operator new(size);
}

void HumanoidPose::operator delete(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  if (kKeepSpares && size == sizeof(HumanoidPose)) {
    PoseSpares& s = pose_spares();
    std::lock_guard lock(s.mu);
    if (s.blocks.size() < kMaxSpares) {
      s.blocks.push_back(p);
      return;
    }
  }
  ::operator delete(p);
}

std::size_t humanoid_pose_spares() {
  PoseSpares& s = pose_spares();
  std::lock_guard lock(s.mu);
  return s.blocks.size();
}

}  // namespace plimo::vmc
