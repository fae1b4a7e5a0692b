/*
 * Finds which skeleton bones play the thirty finger roles and derives their rest pose. Detection
 * tries exact names, then name suffixes, then the generic reading of finger_name_parse, and
 * afterwards checks that each found bone lies below the bone of its parent role. Doubts are
 * collected as issue texts beside the result instead of stopping the work. The setup step takes
 * the detected roles together with the body roles, builds global matrices through a cache shared
 * by the whole call, and emits rotations and parent offsets in the target axes. Both steps walk
 * the roles in the fixed order of finger_role_names.
 */
#include "plimo/rig/fingers.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "plimo/rig/roles.hpp"

namespace plimo::rig {

namespace {

// The position matters: it is the finger number in the "finger" candidates, from 0 for Thumb to 4
// for Little, and it sets the role order.
constexpr std::array<std::string_view, 5> kFingerWords = {"Thumb", "Index", "Middle", "Ring", "Little"};
// Position plus one is the segment number in bone names, so Proximal is 1 and Distal is 3.
constexpr std::array<std::string_view, 3> kSegmentWords = {"Proximal", "Intermediate", "Distal"};
// The words between side and finger in common schemes: LeftHandIndex1, LeftHandPinky1 and
// CC_Base_L_Index1. A leaf such as LeftHandIndex3_end does not end with a candidate, so the
// real bone wins by suffix before the generic reading (which sees both) is asked.
constexpr std::string_view kH1 = "hand";
constexpr std::string_view kH2 = "hand";
constexpr std::string_view kH3 = "base";
// How far a parent chain is followed.
constexpr std::size_t kMaxChain = 4096;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Builds the names a role may have, in order of preference. "Index Intermediate.L" gives, after
// its own normalised form, leftindexintermediate, lefthandindex2, baselindex2, index02l, findex02l
// and lfinger11. The role must have the form "Finger Segment.S", as finger_role_names makes it.
std::vector<std::string> candidate_names(std::string_view role) {
  const auto space = role.find(' ');
  const std::string_view finger = role.substr(0, space);
  // The 3 stands for the space and the two characters of the side suffix: in "Index Proximal.L" it
  // leaves 16 - 5 - 3 = 8 characters, "Proximal".
  const std::string_view segment = role.substr(space + 1, role.size() - space - 3);
  const char side = role.back();
  const std::string f = lower_ascii(finger);
  const std::string f2 = f == "little" ? "pinky" : f;
  const std::string s = lower_ascii(segment);
  const std::string w = side == 'L' ? "left" : "right";
  const std::string l(1, side == 'L' ? 'l' : 'r');
  const auto n_index =
      static_cast<std::size_t>(std::find(kSegmentWords.begin(), kSegmentWords.end(), segment) - kSegmentWords.begin());
  const std::string n = std::to_string(n_index + 1);
  const auto k =
      static_cast<std::size_t>(std::find(kFingerWords.begin(), kFingerWords.end(), finger) - kFingerWords.begin());
  // In this scheme the first segment has no digit of its own: the index finger runs finger1,
  // finger11, finger12.
  const std::string p = n_index == 0 ? std::string() : std::to_string(n_index);
  std::vector<std::string> out = {
      bone_name_normalise(role),
      w + f + s,
      w + std::string(kH1) + f + n,
      w + std::string(kH2) + f2 + n,
      std::string(kH3) + l + f + n,
      f2 + "0" + n + l,
      "f" + f2 + "0" + n + l,
      f + "0" + n + l,
      l + "finger" + std::to_string(k) + p,
  };
  // Apart from Little, f and f2 are equal, so some candidates repeat. A linear search drops them
  // while keeping the order, which name_strategy treats as priority.
  std::vector<std::string> unique;
  for (auto& c : out) {
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(std::move(c));
  }
  return unique;
}

// A bone that may be a finger, with its name normalised once so that the many comparisons per role
// need not repeat it.
struct SkeletonNode {
  std::int64_t id;
  std::string compact;
};

// Stops at the first candidate that matches any node and returns all its matches. More than one id
// therefore means that a single spelling is ambiguous; hits of different candidates are never
// mixed.
std::vector<std::int64_t> name_strategy(std::span<const SkeletonNode> nodes, const std::vector<std::string>& candidates,
                                        bool suffix) {
  for (const auto& c : candidates) {
    std::vector<std::int64_t> ids;
    for (const auto& node : nodes) {
      if (suffix ? node.compact.ends_with(c) : node.compact == c) ids.push_back(node.id);
    }
    if (!ids.empty()) return ids;
  }
  return {};
}

// With a repeated role the first entry wins.
std::optional<std::int64_t> table_bone(std::span<const RoleBone> table, std::string_view role) {
  for (const auto& e : table) {
    if (e.role == role) return e.bone;
  }
  return std::nullopt;
}

// Adjugate over determinant. A determinant that is not finite or is practically zero gives the
// identity, so a post rotation with a NaN angle is left out instead of spoiling the whole product.
Mat3 inverse_or_identity(const Mat3& m) {
  const double det = mat3_det(m);
  if (!std::isfinite(det) || std::abs(det) < 1e-300) return kMat3Identity;
  return {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
          (m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
          (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
}

// Columns of A R scaled to unit length.
std::array<float, 9> unit_columns(const Mat3& a, const Mat3& r) {
  const Mat3 m = mat3_mul(a, r);
  std::array<float, 9> out{};
  for (std::size_t col = 0; col < 3; ++col) {
    // A column scaled to nothing has length 0 and divides to NaN; rig_finger_setup relies on this
    // to recognise and drop such bones.
    const double len = std::sqrt(m[col] * m[col] + m[3 + col] * m[3 + col] + m[6 + col] * m[6 + col]);
    for (std::size_t row = 0; row < 3; ++row) out[row * 3 + col] = static_cast<float>(m[row * 3 + col] / len);
  }
  return out;
}

}  // namespace

// Built once on first use. The position is side * 15 + finger * 3 + segment, with L before R:
// "Middle Distal.R" sits at 15 + 6 + 2 = 23.
const std::array<std::string, 30>& finger_role_names() {
  static const std::array<std::string, 30> names = [] {
    std::array<std::string, 30> out;
    std::size_t i = 0;
    for (char side : {'L', 'R'}) {
      for (auto f : kFingerWords) {
        for (auto s : kSegmentWords) {
          out[i++] = std::string(f) + " " + std::string(s) + "." + side;
        }
      }
    }
    return out;
  }();
  return names;
}

// Gives the role one step up the finger: "Index Distal.L" becomes "Index Intermediate.L", "Index
// Intermediate.L" becomes "Index Proximal.L", and "Index Proximal.L" becomes "Hand.L". A segment
// that is neither Proximal nor Intermediate takes the last path.
std::string finger_bone_name_variant(std::string_view role) {
  const std::string_view suffix = role.size() >= 2 ? role.substr(role.size() - 2) : role;
  const auto space = role.find(' ');
  const std::string_view finger = role.substr(0, space);
  std::string_view segment;
  // Without this test a role that is too short would make the unsigned length below wrap around.
  if (space != std::string_view::npos && space + 1 + suffix.size() <= role.size()) {
    segment = role.substr(space + 1, role.size() - space - 1 - suffix.size());
  }
  if (segment == "Proximal") return "Hand" + std::string(suffix);
  if (segment == "Intermediate") return std::string(finger) + " Proximal" + std::string(suffix);
  return std::string(finger) + " Intermediate" + std::string(suffix);
}

// Rotation of the node relative to its parent as a unit quaternion in x, y, z, w order: pre
// rotation, local rotation, inverse post rotation. Translation, pivots and scaling play no part.
std::array<float, 4> node_rest_rotation(const fbx::FbxModel& model) {
  const Mat3 pre = euler_to_mat3(model.pre_rotation, "ZYX");
  const Mat3 local = euler_to_mat3(model.lcl_rotation, rotation_order_axes(model.rotation_order));
  const Mat3 post = euler_to_mat3(model.post_rotation, "ZYX");
  const Mat3 r = mat3_mul(mat3_mul(pre, local), inverse_or_identity(post));
  const auto at = [&](std::size_t row, std::size_t col) { return r[row * 3 + col]; };
  double x = 0, y = 0, z = 0, w = 0;
  const double t = at(0, 0) + at(1, 1) + at(2, 2);
  // The branches pick a component that is large enough to divide by. The identity has trace 3, so
  // s = 4 and w = 1. A half turn about X has diagonal 1, -1, -1 and trace -1; it takes the next
  // branch, where s = 4 and x = 1.
  if (t > 0) {
    const double s = 2 * std::sqrt(t + 1);
    w = s / 4;
    x = (at(2, 1) - at(1, 2)) / s;
    y = (at(0, 2) - at(2, 0)) / s;
    z = (at(1, 0) - at(0, 1)) / s;
  } else if (at(0, 0) > at(1, 1) && at(0, 0) > at(2, 2)) {
    const double s = 2 * std::sqrt(1 + at(0, 0) - at(1, 1) - at(2, 2));
    x = s / 4;
    y = (at(0, 1) + at(1, 0)) / s;
    z = (at(0, 2) + at(2, 0)) / s;
    w = (at(2, 1) - at(1, 2)) / s;
  } else if (at(1, 1) > at(2, 2)) {
    const double s = 2 * std::sqrt(1 + at(1, 1) - at(0, 0) - at(2, 2));
    y = s / 4;
    x = (at(0, 1) + at(1, 0)) / s;
    z = (at(1, 2) + at(2, 1)) / s;
    w = (at(0, 2) - at(2, 0)) / s;
  } else {
    const double s = 2 * std::sqrt(1 + at(2, 2) - at(0, 0) - at(1, 1));
    z = s / 4;
    x = (at(0, 2) + at(2, 0)) / s;
    y = (at(1, 2) + at(2, 1)) / s;
    w = (at(1, 0) - at(0, 1)) / s;
  }
  const double len = std::sqrt(x * x + y * y + z * z + w * w);
  x /= len;
  y /= len;
  z /= len;
  w /= len;
  // A quaternion and its negative describe the same rotation; keeping w from being negative makes
  // the result unique except for half turns.
  if (w < 0) {
    x = -x;
    y = -y;
    z = -z;
    w = -w;
  }
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(w)};
}

// For each role the first strategy with any hit decides. One hit assigns the bone; several record
// an issue and leave the role empty, without trying the weaker strategies.
FingerRoles rig_detect_finger_roles(std::span<const fbx::FbxModel> models, std::span<const RoleBone> body_roles) {
  FingerRoles out;
  std::vector<SkeletonNode> skeleton;
  std::unordered_map<std::int64_t, const fbx::FbxModel*> index;
  index.reserve(models.size());
  std::map<std::string, std::vector<std::int64_t>> generic;
  // The index holds models of every class, not just skeleton nodes, so that the parent walk below
  // can pass through other nodes. For a repeated id the last model counts.
  for (const auto& m : models) index.insert_or_assign(m.id, &m);
  for (const auto& m : models) {
    if (m.class_name != "Root" && m.class_name != "LimbNode") continue;
    skeleton.push_back({m.id, bone_name_normalise(m.name)});
    if (auto role = finger_name_parse(m.name)) generic[*role].push_back(m.id);
  }

  for (const auto& role : finger_role_names()) {
    const auto candidates = candidate_names(role);
    // Strategy 0 compares whole normalised names, 1 compares name endings, and 2 uses the generic
    // reading prepared above.
    for (int strategy = 0; strategy < 3; ++strategy) {
      std::vector<std::int64_t> ids;
      if (strategy < 2) {
        ids = name_strategy(skeleton, candidates, strategy == 1);
      } else if (auto it = generic.find(role); it != generic.end()) {
        ids = it->second;
      }
      if (ids.empty()) continue;
      if (ids.size() == 1) {
        out.role_bones.emplace(role, ids[0]);
        // Roles found only by the generic reading are listed apart, so a caller can tell them from
        // matches on known naming schemes.
        if (strategy == 2) out.generic_roles.push_back(role);
      } else {
        out.role_issues.push_back(role + std::string(kTextFingerAmbiguous));
      }
      break;
    }
  }

  // Two roles on one bone leave fewer distinct ids than roles. This adds a single issue however
  // many are shared, and the assignments stay.
  std::unordered_set<std::int64_t> distinct;
  for (const auto& [role, id] : out.role_bones) distinct.insert(id);
  if (distinct.size() != out.role_bones.size()) out.role_issues.emplace_back(kTextFingerShared);

  for (const auto& role : finger_role_names()) {
    const auto bone = out.role_bones.find(role);
    if (bone == out.role_bones.end()) continue;
    const std::string parent_role = finger_bone_name_variant(role);
    std::optional<std::int64_t> expected;
    if (parent_role.starts_with("Hand")) {
      expected = table_bone(body_roles, parent_role == "Hand.L" ? "Hand.L" : "Hand.R");
    } else if (auto it = out.role_bones.find(parent_role); it != out.role_bones.end()) {
      expected = it->second;
    }
    // If the parent role has no bone there is nothing to compare with, so the check is skipped
    // without an issue.
    if (!expected) continue;
    bool found = false;
    auto cur = index.find(bone->second);
    // 4,096 moves up at most; a chain beyond that, or a cycle, fails the check.
    for (std::size_t moves = 0; cur != index.end() && moves <= kMaxChain; ++moves) {
      const auto& parent = cur->second->parent;
      if (!parent) break;
      // Any ancestor will do, so helper nodes between two finger bones are accepted. The id is
      // compared before the lookup, and the bone itself does not count as its own parent.
      if (*parent == *expected) {
        found = true;
        break;
      }
      cur = index.find(*parent);
    }
    if (!found) out.role_issues.push_back(role + std::string(kTextFingerNotBelow) + parent_role);
  }

  for (const auto& [role, id] : out.role_bones) {
    if (auto it = index.find(id); it != index.end()) out.rest_rotations.emplace(role, node_rest_rotation(*it->second));
  }
  return out;
}

// The id must be in models, because it is looked up with at(). The cache is only valid for one set
// of models; within it, fingers of the same hand reuse the matrices of their common ancestors.
Mat4 node_global_matrix(std::int64_t id, const ModelIndex& models, std::unordered_map<std::int64_t, Mat4>& cache) {
  // Up to a cached Model, a root, or the depth limit; then down, storing every level.
  std::vector<const fbx::FbxModel*> chain;
  Mat4 above = kMat4Identity;
  std::int64_t cur = id;
  for (std::size_t depth = 0;; ++depth) {
    if (auto hit = cache.find(cur); hit != cache.end()) {
      above = hit->second;
      break;
    }
    const fbx::FbxModel* m = models.at(cur);
    chain.push_back(m);
    // A parent id that is not in models makes the node a root. The depth limit also ends a cyclic
    // chain, which would otherwise never finish.
    if (!m->parent || !models.contains(*m->parent) || depth + 1 > kMaxChain) break;
    cur = *m->parent;
  }
  // The chain was gathered from the bone upwards, so it is walked in reverse: a node's matrix
  // needs its parent's product on the left.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    above = mat4_mul(above, fbx_local_matrix(**it));
    cache.insert_or_assign((*it)->id, above);
  }
  return above;
}

// Gives one entry per role whose bone and parent bone are both known and whose values are finite.
// The result may therefore have fewer than thirty entries, and the role name identifies each one.
std::vector<FingerRest> rig_finger_setup(std::span<const fbx::FbxModel> models, std::span<const RoleBone> body_roles,
                                         const Mat3& axes, double unit_scale, const FingerRoles& fingers) {
  ModelIndex index;
  index.reserve(models.size());
  for (const auto& m : models) index.insert_or_assign(m.id, &m);
  std::unordered_map<std::int64_t, Mat4> cache;
  // FBX counts its unit scale in centimetres per unit, so this factor leads to metres: at scale 1,
  // an offset of 10 units becomes 0.1.
  const double u = unit_scale * 0.01;
  // The fallback to the body roles is what finds "Hand.L" and "Hand.R", the parents of the
  // proximal bones.
  const auto bone_of = [&](const std::string& role) -> std::optional<std::int64_t> {
    if (auto it = fingers.role_bones.find(role); it != fingers.role_bones.end()) return it->second;
    return table_bone(body_roles, role);
  };
  std::vector<FingerRest> out;
  for (const auto& role : finger_role_names()) {
    const auto b = bone_of(role);
    const auto q = bone_of(finger_bone_name_variant(role));
    if (!b || !q || !index.contains(*b) || !index.contains(*q)) continue;
    const Mat4 gb = node_global_matrix(*b, index, cache);
    const Mat4 gq = node_global_matrix(*q, index, cache);
    FingerRest rest;
    rest.role_name = role;
    // Both rotations have axes applied on the left and the scale taken out of their columns, which
    // puts them in the same frame as the offset below.
    rest.global_rotation = unit_columns(axes, mat4_linear(gb));
    rest.parent_global_rotation = unit_columns(axes, mat4_linear(gq));
    const Vec3 tb = mat4_translation(gb), tq = mat4_translation(gq);
    // The difference of the two global positions, turned into the target axes; it is not expressed
    // in the parent bone's own frame.
    const Vec3 d = mat3_apply(axes, {tb[0] - tq[0], tb[1] - tq[1], tb[2] - tq[2]});
    for (std::size_t k = 0; k < 3; ++k) rest.offset_from_parent[k] = static_cast<float>(d[k] * u);
    const auto finite = [](float v) { return std::isfinite(v); };
    // A bone placed at NaN or scaled to nothing has no usable rest; the runtime must not see it.
    if (!std::all_of(rest.global_rotation.begin(), rest.global_rotation.end(), finite) ||
        !std::all_of(rest.parent_global_rotation.begin(), rest.parent_global_rotation.end(), finite) ||
        !std::all_of(rest.offset_from_parent.begin(), rest.offset_from_parent.end(), finite)) {
      continue;
    }
    out.push_back(std::move(rest));
  }
  return out;
}

}  // namespace plimo::rig
