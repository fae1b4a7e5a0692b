/*
 * Maps bone names from differently named rigs to humanoid bones, and uses that to turn a ChingMu
 * segment list into a skeleton. A name is normalized, then tried as an exact bone name, as an
 * alias, and last as a parsed name: side marker split off, the rest reduced to lower-case letters
 * and digits, then matched as a finger or a body bone. The skeleton step runs this match on the
 * rows that hang from a root, keeps one row per bone, and orders rows so parents come before
 * children. The tables are constant and no state is shared between calls.
 */
#include "plimo/core/skeleton.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <utility>

#include "plimo/base/ascii.hpp"
#include "plimo/base/unicode.hpp"

namespace plimo::core {
namespace {

using vmc::HumanBone;
namespace bone = vmc::bone;

// ---- ASCII helpers ---------------------------------------------------------------------------

using base::ascii_lower;
constexpr bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || ascii_upper(c) || (c >= '0' && c <= '9'); }

bool equal_ascii_ci(std::string_view a, std::string_view b) { return base::ascii_iequals(a, b); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Non-overlapping occurrences.
int count_of(std::string_view s, std::string_view part) {
  // The part must not be empty: the search would then find the same place again and never move on.
  int n = 0;
  for (std::size_t at = s.find(part); at != std::string_view::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// ---- Tables ----------------------------------------------------------------------------------

constexpr std::array<std::pair<std::string_view, HumanBone>, 30> kAliases = {{
    {"Spine1", bone::Chest},
    {"Spine2", bone::UpperChest},
    {"LeftArm", bone::LeftUpperArm},
    {"RightArm", bone::RightUpperArm},
    {"LeftForeArm", bone::LeftLowerArm},
    {"RightForeArm", bone::RightLowerArm},
    {"LeftUpLeg", bone::LeftUpperLeg},
    {"RightUpLeg", bone::RightUpperLeg},
    {"LeftLeg", bone::LeftLowerLeg},
    {"RightLeg", bone::RightLowerLeg},
    {"LeftToeBase", bone::LeftToes},
    {"RightToeBase", bone::RightToes},
    {"Hip", bone::Hips},
    {"Ab", bone::Spine},
    {"LShoulder", bone::LeftShoulder},
    {"RShoulder", bone::RightShoulder},
    {"LUArm", bone::LeftUpperArm},
    {"RUArm", bone::RightUpperArm},
    {"LFArm", bone::LeftLowerArm},
    {"RFArm", bone::RightLowerArm},
    {"LHand", bone::LeftHand},
    {"RHand", bone::RightHand},
    {"LThigh", bone::LeftUpperLeg},
    {"RThigh", bone::RightUpperLeg},
    {"LShin", bone::LeftLowerLeg},
    {"RShin", bone::RightLowerLeg},
    {"LFoot", bone::LeftFoot},
    {"RFoot", bone::RightFoot},
    {"LToe", bone::LeftToes},
    {"RToe", bone::RightToes},
}};

// Searched from the top, and the first keyword found wins: "indexmiddle" is the index finger
// because index comes before middle. The numbers are also the finger's place in the bone
// numbering, so they feed the arithmetic in match_humanoid_bone.
constexpr std::array<std::pair<std::string_view, int>, 7> kFingerKeywords = {{
    {"thumb", 0},
    {"index", 1},
    {"middle", 2},
    {"ring", 3},
    {"little", 4},
    {"pinky", 4},
    {"pinkie", 4},
}};

constexpr int kMiddleFinger = 2;

enum class Side { None, Left, Right };

// Left bone of each sided body pair; the right bone follows it.
constexpr HumanBone kLeftShoulder = bone::LeftShoulder, kLeftLowerArm = bone::LeftLowerArm,
                    kLeftUpperArm = bone::LeftUpperArm, kLeftHand = bone::LeftHand, kLeftUpperLeg = bone::LeftUpperLeg,
                    kLeftLowerLeg = bone::LeftLowerLeg, kLeftToes = bone::LeftToes, kLeftFoot = bone::LeftFoot,
                    kLeftEye = bone::LeftEye;

// Strips a side marker from the lower-case copy. `name` is the normalized name in its own case.
// Returns the side and the rest, or none when a marker took the whole text.
std::optional<std::pair<Side, std::string_view>> split_side(std::string_view name, std::string_view lower) {
  const std::size_t n = lower.size();
  // One character leaves no room for both a marker and a name, so it passes through without a
  // side.
  if (n == 1) return std::pair{Side::None, lower};
  if (n >= 2) {
    static constexpr std::array<std::pair<std::string_view, Side>, 8> kSuffixes = {{
        {".l", Side::Left},
        {".r", Side::Right},
        {"_l", Side::Left},
        {"_r", Side::Right},
        {" l", Side::Left},
        {" r", Side::Right},
        {"-l", Side::Left},
        {"-r", Side::Right},
    }};
    // A one-letter suffix counts only after a separator. "Arm_L" gives left and "arm", while the
    // final l of "Metacarpal" is left alone.
    for (const auto& [suffix, side] : kSuffixes) {
      if (lower.ends_with(suffix)) {
        if (n == 2) return std::nullopt;
        return std::pair{side, lower.substr(0, n - 2)};
      }
    }
  }
  if (n >= 4 && lower.ends_with("left")) {
    if (n == 4) return std::nullopt;
    return std::pair{Side::Left, lower.substr(0, n - 4)};
  }
  if (n >= 5 && lower.ends_with("right")) {
    if (n == 5) return std::nullopt;
    return std::pair{Side::Right, lower.substr(0, n - 5)};
  }
  // The bare words "left" and "right" were already turned away by the suffix tests above, so some
  // text remains here.
  if (n >= 5 && lower.starts_with("left")) return std::pair{Side::Left, lower.substr(4)};
  if (n >= 5 && lower.starts_with("right")) return std::pair{Side::Right, lower.substr(5)};
  static constexpr std::array<std::pair<std::string_view, Side>, 4> kPrefixes = {{
      {"l_", Side::Left},
      {"r_", Side::Right},
      {"l.", Side::Left},
      {"r.", Side::Right},
  }};
  for (const auto& [prefix, side] : kPrefixes) {
    if (lower.starts_with(prefix)) {
      if (n == 2) return std::nullopt;
      return std::pair{side, lower.substr(2)};
    }
  }
  // A bare L or R counts only before another capital, which is why the original case is needed:
  // "LThumb1" is left, "Leg" is not. Both views must have the same length for the index to line
  // up.
  if (n > 2 && (name[0] == 'L' || name[0] == 'R') && ascii_upper(name[1])) {
    return std::pair{name[0] == 'L' ? Side::Left : Side::Right, lower.substr(1)};
  }
  return std::pair{Side::None, lower};
}

// Keeps extra joints from claiming a real bone. Without it "forearmtwist" would match as a lower
// arm and "toeend" as toes, since those tests look for substrings.
bool excluded(std::string_view key) {
  if (contains(key, "twist") || contains(key, "roll") || contains(key, "helper")) return true;
  return key.size() >= 3 && (key.ends_with("end") || key.ends_with("nub") || key.ends_with("top"));
}

// Gives 0, 1 or 2, counted from the palm outwards, or none. The key must not be empty, as its last
// character is read at once; the caller checks that first.
std::optional<int> finger_segment(std::string_view key, int finger) {
  const char last = key.back();
  if (contains(key, "proximal")) return 0;
  if (last == '1') return 0;
  if (contains(key, "intermediate")) return 1;
  // For other fingers "middle" names the joint, as in "indexmiddle". The middle finger has the
  // word in every key, so it is passed over here and "middle3" can still reach segment 2.
  if (finger != kMiddleFinger && contains(key, "middle")) return 1;
  if (last == '2') return 1;
  if (contains(key, "distal")) return 2;
  if (last == '3') return 2;
  // Tried last, when no digit or joint word decided: in "middlemiddle" one word is the finger and
  // the other the joint.
  if (finger == kMiddleFinger && count_of(key, "middle") >= 2) return 1;
  return std::nullopt;
}

// Whole keys are compared, so "spine", "spine1" and "spine2" stay three different bones and
// "spine3" matches none. Only the neck accepts a longer key, such as "neck1".
std::optional<HumanBone> unsided_body(std::string_view key) {
  if (key == "hip" || key == "hips" || key == "pelvis") return bone::Hips;
  if (key == "ab" || key == "spine" || key == "spine0" || key == "abdomen") return bone::Spine;
  if (key == "chest" || key == "spine1") return bone::Chest;
  if (key == "spine2" || key == "chest2" || key == "upperchest") return bone::UpperChest;
  if (key == "neck") return bone::Neck;
  if (key == "head") return bone::Head;
  if (key == "jaw") return bone::Jaw;
  if (key.size() >= 5 && key.starts_with("neck")) return bone::Neck;
  return std::nullopt;
}

// Left bone of the pair the key names, or none.
std::optional<HumanBone> sided_body_left(std::string_view key) {
  // Short words such as "arm" and "leg" are compared whole, because "forearm" and "upleg" contain
  // them and belong to other bones.
  if (contains(key, "shoulder") || contains(key, "clavicle") || contains(key, "collar")) return kLeftShoulder;
  if (contains(key, "forearm") || contains(key, "lowerarm") || key == "farm" || contains(key, "elbow")) {
    return kLeftLowerArm;
  }
  if (contains(key, "upperarm") || key == "uparm" || key == "arm" || key == "uarm") return kLeftUpperArm;
  if (contains(key, "hand") || contains(key, "wrist")) return kLeftHand;
  if (contains(key, "upleg") || contains(key, "upperleg") || contains(key, "thigh") || key == "uleg") {
    return kLeftUpperLeg;
  }
  if (contains(key, "lowerleg") || contains(key, "shin") || contains(key, "calf") || contains(key, "knee") ||
      key == "leg") {
    return kLeftLowerLeg;
  }
  // Toes are tested before the foot, so a key naming both, such as "foottoe", becomes toes.
  if (contains(key, "toe") || key == "ball") return kLeftToes;
  if (contains(key, "foot") || contains(key, "ankle")) return kLeftFoot;
  if (key == "eye") return kLeftEye;
  return std::nullopt;
}

}  // namespace

// The result is a view into the given text and must not outlive it. With prefix "Bob",
// "Armature|Bob_Hips" becomes "Hips"; "BobHips" stays whole for lack of a separator, and "Bob_"
// because nothing would be left.
std::string_view normalize_bone_name(std::string_view name, std::string_view prefix) {
  name = base::unicode::trim(name);
  if (const std::size_t cut = name.find_last_of("|:"); cut != std::string_view::npos) name = name.substr(cut + 1);
  if (!prefix.empty() && name.size() > prefix.size() && name.starts_with(prefix)) {
    const char sep = name[prefix.size()];
    if ((sep == '_' || sep == '-' || sep == ' ') && name.size() > prefix.size() + 1) {
      return name.substr(prefix.size() + 1);
    }
  }
  return name;
}

// Returns a finger number from 0 to 4, not a bone. The search is case-sensitive, so the text must
// already be lower case.
std::optional<int> bone_alias_lookup(std::string_view text) {
  for (const auto& [keyword, finger] : kFingerKeywords) {
    if (contains(text, keyword)) return finger;
  }
  return std::nullopt;
}

std::optional<HumanBone> match_humanoid_bone(std::string_view name) {
  const std::string_view norm = normalize_bone_name(name);
  if (norm.empty()) return std::nullopt;
  if (auto exact = vmc::human_bone_from_name(norm)) return exact;
  for (const auto& [alias, b] : kAliases) {
    if (equal_ascii_ci(alias, norm)) return b;
  }

  std::string lower(norm);
  for (char& c : lower) c = ascii_lower(c);

  // The rest is a view into the lower-case copy, which therefore has to live until the key is
  // built.
  const auto split = split_side(norm, lower);
  if (!split) return std::nullopt;
  const auto [side, rest] = *split;

  // Dropping separators lets "upper_arm", "upper arm" and "upperarm" share one key.
  std::string key;
  key.reserve(rest.size());
  for (char c : rest) {
    if (ascii_alnum(c)) key.push_back(c);
  }
  if (key.empty() || excluded(key)) return std::nullopt;

  // Fingers go before the body, since "handindex1" also contains "hand". A finger lacking a side
  // or segment ends in none instead of falling through to the hand.
  if (const auto finger = bone_alias_lookup(key)) {
    const auto segment = finger_segment(key, *finger);
    if (!segment || side == Side::None) return std::nullopt;
    const int first = side == Side::Left ? bone::FirstFinger : bone::RightThumbProximal;
    // Relies on three consecutive bones per finger, thumb first. "L_Index2" is finger 1, segment
    // 1, hence 3 * 1 + 1 = 4 past the first left finger bone.
    return static_cast<HumanBone>(first + 3 * *finger + *segment);
  }

  if (side == Side::None) return unsided_body(key);
  const auto left = sided_body_left(key);
  if (!left) return std::nullopt;
  return static_cast<HumanBone>(side == Side::Left ? *left : *left + 1);
}

// ---- ChingMu skeletons ---------------------------------------------------------------------------

ChingMuSkeletonOrder chingmu_skeleton_order(std::span<const SegmentRow> rows, bool fingers) {
  const std::size_t n = rows.size();
  ChingMuSkeleton sk;
  sk.parent.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A parent index outside the rows is dropped, which makes that row a root.
    if (rows[i].parent && *rows[i].parent < n) sk.parent[i] = *rows[i].parent;
  }

  // Depth of every row; none for a row whose parent chain never reaches a root (a cycle).
  std::vector<std::optional<std::uint32_t>> depth(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t at = i;
    std::uint32_t steps = 0;
    // A chain without a cycle takes at most n - 1 steps, so going past n proves a cycle. With five
    // rows, two that name each other as parent stop at step 6 and get no depth.
    while (sk.parent[at] && steps <= n) {
      at = *sk.parent[at];
      ++steps;
    }
    if (steps <= n && !sk.parent[at]) depth[i] = steps;
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (!depth[i]) continue;
    const auto b = match_humanoid_bone(rows[i].name);
    // The bone indexes an array and sets a bit below, so it has to be in range first.
    if (!b || *b >= vmc::kHumanBoneCount) continue;
    if (!fingers && vmc::human_bone_is_finger(*b)) continue;
    auto& slot = sk.bone_segment[*b];
    // When several rows match one bone, the one nearest the root wins; at equal depth the earlier
    // row stays.
    if (!slot || *depth[i] < *depth[*slot]) slot = static_cast<std::uint32_t>(i);
    sk.bone_mask |= std::uint64_t{1} << *b;
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (depth[i]) sk.order.push_back(static_cast<std::uint32_t>(i));
  }
  // Rising depth puts each parent before its children, and the stable sort keeps row order within
  // a depth. Rows caught in a cycle are left out, so the order can be shorter than the input.
  std::stable_sort(sk.order.begin(), sk.order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return *depth[a] < *depth[b]; });

  sk.above_hips.assign(n, 0);
  ChingMuSkeletonOrder out;
  // Set whether or not a skeleton is returned, and read before the skeleton is moved out.
  out.hips_segment = sk.bone_segment[bone::Hips];
  if (out.hips_segment) {
    // The hips have a depth, so this walk ends at a root.
    for (auto at = sk.parent[*out.hips_segment]; at; at = sk.parent[*at]) sk.above_hips[*at] = 1;
  }
  // Counts distinct bones, not matching rows: two rows named for the same hand set one bit.
  if (std::popcount(sk.bone_mask) >= kChingMuMinMappedBones) out.skeleton = std::move(sk);
  return out;
}

}  // namespace plimo::core
