/*
 * Builds the text that describes a skeleton and its roles to the decision model, and holds the
 * bone graph that text is drawn from. SkeletonGraph indexes a borrowed span of bones once; the
 * tree, child list and path texts then look up parents and children through it. Input may be
 * imperfect: a parent id that is not in the list makes its bone a root, and walks are bounded so
 * that a parent loop cannot run on forever. decision_role_hint and bone_is_non_body need no graph
 * and work on names alone.
 */
#include "plimo/app/services/decision/prompts.hpp"

#include <array>
#include <utility>

#include "plimo/base/unicode.hpp"

namespace plimo::app {

namespace {

// The deepest level still printed; roots are level 0.
constexpr std::size_t kMaxTreeDepth = 64;
// Children named in one choice or question, which keeps wide bones from swelling the prompt.
constexpr std::size_t kChildrenShown = 6;

constexpr std::string_view kHeader =
    "Humanoid character skeleton from an FBX file. Bones as an indented tree (child under parent):\n";

constexpr std::string_view kLegend =
    "\nLegend: names may be English, Japanese (MMD: センター, 下半身, 上半身, 上半身2, 首, 頭, 肩, 腕, ひじ, 手首, "
    "足, ひざ, 足首, つま先; 左=left, 右=right; 捩=twist), Chinese (髋, 脊柱, 胸, 颈, 头, 锁骨, 上臂, 前臂, 手, 大腿, "
    "小腿, 脚, 脚趾; 左/右; 扭转=twist) or abbreviated (L_/R_/lf_/rt_ prefixes, jnt/jt = joint, clav = clavicle, "
    "hlp = helper, twk/roll = twist). A humanoid has one hips bone; the spine chain goes up to neck and head; each "
    "arm chain is shoulder > upper arm > forearm > hand > fingers; each leg chain is thigh > shin > foot > toe. "
    "Bones whose names say twist/roll/helper/support/IK, or physics chains (hair, skirt, breast, cloth), are not "
    "body bones even when they sit inside a limb chain.\n";

// Keyed by role without its side: 7 central roles plus 8 sided ones cover the 23 roles that are
// asked about. The text lands in the middle of a question, so it has no closing full stop.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kRoleTexts = {{
    {"Hips",
     "hips / pelvis (MMD 下半身 or センター, 中文 髋/骨盆): the bone that both leg chains and the spine chain branch "
     "from. If the legs and the spine hang from different bones, pick the one the legs hang from only when it is the "
     "lowest common ancestor; otherwise pick the lowest bone that is an ancestor of both legs"},
    {"Spine", "first spine bone: the child of the hips that leads up toward the neck (MMD 上半身, 中文 脊柱/腰)"},
    {"Chest",
     "chest: the spine bone above Spine; usually the one the shoulders/clavicles and the neck hang from (MMD 上半身2, "
     "中文 胸)"},
    {"Spine2", "an extra spine bone between Chest and the neck, only if the rig has a third spine bone above the hips"},
    {"Spine3",
     "an extra spine bone between Spine2 and the neck, only if the rig has a fourth spine bone above the hips"},
    {"Neck", "neck: the bone between the top spine bone and the head (MMD 首, 中文 颈/脖子)"},
    {"Head", "head: the child of the neck; the bone that eyes/hair/face bones hang from (MMD 頭, 中文 头)"},
    {"Shoulder", "shoulder / clavicle: the bone between the chest and the upper arm (MMD 肩, 中文 肩/锁骨)"},
    {"UpperArm",
     "upper arm: the first long arm bone, child of the shoulder/clavicle, between the shoulder and the elbow (MMD 腕, "
     "中文 上臂/大臂)"},
    {"LowerArm",
     "forearm / elbow: the bone between the upper arm and the wrist/hand; its child is the hand (MMD ひじ, 中文 "
     "前臂/小臂/肘)"},
    {"Hand",
     "hand / wrist: the bone at the end of the arm chain whose children are the fingers (MMD 手首, 中文 手/手腕)"},
    {"UpperLeg",
     "thigh / upper leg: the first leg bone, child of the hips, between the hips and the knee (MMD 足, 中文 大腿)"},
    {"LowerLeg",
     "shin / knee: the bone between the thigh and the ankle/foot; its child is the foot (MMD ひざ, 中文 小腿/膝)"},
    {"Foot", "foot / ankle: the bone between the shin and the toe (MMD 足首, 中文 脚/脚踝)"},
    {"Toe", "toe / ball of foot: the child of the foot/ankle (MMD つま先, 中文 脚趾); not an _end tip"},
}};

// Matched as substrings of a lowercased name, so entries must be lowercase, and a short one also
// hits inside longer words: "tail" excludes "Ponytail" too.
constexpr std::array<std::string_view, 26> kNonBodyKeywords = {
    "hair",  "skirt",  "bust", "breast", "cloth",  "acc",      "ribbon", "tail", "eye",
    "cheek", "tongue", "bang", "ahoge",  "zipper", "bracelet", "twist",  "_end", "jaw",
    "teeth", "mouth",  "brow", "eyelid", "sleeve", "hood",     "cape",   "coat"};

}  // namespace

// Keeps a view of the bones, not a copy, so they must outlive the graph and stay unchanged.
SkeletonGraph::SkeletonGraph(std::span<const SkeletonBone> bones) : nodes_(bones) {
  by_id_.reserve(bones.size());
  for (std::size_t i = 0; i < bones.size(); ++i) {
    // If an id occurs twice, the later bone is the one find() returns.
    by_id_.insert_or_assign(bones[i].id, i);
    // Children are stored as positions, in input order, and even under a parent id that is not in
    // the list; parent() is what filters those out.
    if (bones[i].parent) children_[*bones[i].parent].push_back(i);
  }
}

const SkeletonBone* SkeletonGraph::find(std::int64_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &nodes_[it->second];
}

const std::vector<std::size_t>* SkeletonGraph::children(std::int64_t id) const {
  auto it = children_.find(id);
  return it == children_.end() ? nullptr : &it->second;
}

// Gives nothing for an unknown bone, a root, or a bone whose parent id is not in the list. Callers
// can therefore look up the returned id without a null check.
std::optional<std::int64_t> SkeletonGraph::parent(std::int64_t id) const {
  const SkeletonBone* b = find(id);
  if (b == nullptr || !b->parent || find(*b->parent) == nullptr) return std::nullopt;
  return b->parent;
}

// Counts ancestors, so a root has 0 and its child 1. The limit caps the result and stops the loop
// when parents form a cycle.
std::size_t SkeletonGraph::depth(std::int64_t id, std::size_t limit) const {
  std::size_t d = 0;
  for (auto p = parent(id); p && d < limit; p = parent(*p)) ++d;
  return d;
}

void decision_bone_tree_lines(const SkeletonGraph& graph, std::size_t node, std::size_t depth, std::string& out) {
  // Cuts off everything below level 64, which also bounds the recursion.
  if (depth > kMaxTreeDepth) return;
  const SkeletonBone& b = graph.nodes()[node];
  // Two spaces per level are the only sign of parentage in the text: a bone at level 3 starts
  // after 6 spaces.
  out.append(2 * depth, ' ');
  out += b.name;
  out += '\n';
  if (const auto* kids = graph.children(b.id)) {
    for (std::size_t child : *kids) decision_bone_tree_lines(graph, child, depth + 1, out);
  }
}

std::string decision_skeleton_text(const SkeletonGraph& graph) {
  std::string out(kHeader);
  for (std::size_t i = 0; i < graph.nodes().size(); ++i) {
    // Each root starts a tree of its own, so a skeleton may print several. Bones in a parent loop
    // all have a parent, so none of them starts a tree and they stay out of the text.
    if (!graph.parent(graph.nodes()[i].id)) decision_bone_tree_lines(graph, i, 0, out);
  }
  return out;
}

std::string_view decision_legend() { return kLegend; }

// Gives "-" for a leaf and an unknown id alike. With 8 children the first 6 are named and the
// other two are left out without a mark.
std::string decision_join_text(const SkeletonGraph& graph, std::int64_t id) {
  const auto* kids = graph.children(id);
  if (kids == nullptr || kids->empty()) return "-";
  std::string out;
  for (std::size_t i = 0; i < kids->size() && i < kChildrenShown; ++i) {
    if (i > 0) out += ", ";
    out += graph.nodes()[(*kids)[i]].name;
  }
  return out;
}

// Joins the role's description with its side. long_side adds the usual name hints for left and
// right; the yes or no check does without them, as it already names one bone.
std::string decision_role_hint(std::string_view role, bool long_side) {
  std::string_view base = role;
  std::string_view side;
  // A side counts only as one letter after the last dot: in "UpperArm.L" the dot is at 8 and the
  // size is 10, so 8 + 2 matches. "Spine2" has no dot and is looked up whole.
  if (auto dot = role.rfind('.'); dot != std::string_view::npos && dot + 2 == role.size()) {
    const char s = role[dot + 1];
    if (s == 'L' || s == 'R') {
      base = role.substr(0, dot);
      if (s == 'L') {
        side = long_side ? " on the character's LEFT side (names often contain L, Left, 左)"
                         : " on the character's LEFT side";
      } else {
        side = long_side ? " on the character's RIGHT side (names often contain R, Right, 右)"
                         : " on the character's RIGHT side";
      }
    }
  }
  std::string out;
  // A role without an entry leaves the description empty, and the result is then just the side, or
  // nothing.
  for (const auto& [name, text] : kRoleTexts) {
    if (name == base) out = text;
  }
  out += side;
  return out;
}

// Checks the name only, not the place in the skeleton: "LeftEye" and "Toe_End" are both out.
bool bone_is_non_body(std::string_view name) {
  const std::string lower = base::unicode::to_lower(name);
  for (std::string_view k : kNonBodyKeywords) {
    if (lower.find(k) != std::string::npos) return true;
  }
  return false;
}

}  // namespace plimo::app
