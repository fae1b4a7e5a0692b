/*
 * Assigns the bones of an FBX skeleton to a fixed list of body roles by comparing names, and
 * answers questions about the tree those roles form. Bone names are reduced in two ways: to one
 * lower-case alphanumeric string, and to a side plus a stem without common prefixes. Detection
 * first validates the overrides and the model hierarchy, then goes through the roles in table
 * order, trying the override, whole names, name endings and finally stems. Input that breaks the
 * rules ends it with an error, while a role left open or a bone in an odd place becomes an issue
 * in the result. The role table is the shared base: its order is the order of the results, and its
 * parent links drive both the tree and the final hierarchy check.
 */
#include "plimo/rig/roles.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <unordered_map>

#include "plimo/base/unicode.hpp"
#include "plimo/rig/texts.hpp"

namespace plimo::rig {

using base::unexpected;

// Each entry holds name, parent role, joint number and whether the role is optional. A parent
// stands before its children. The toe ends come last because rig_detect_roles leaves them out by
// stopping the list early. The root must not be optional, since the ancestor search there climbs
// past optional roles and needs a place to stop.
const std::array<RigRoleInfo, 25> kRigRoles = {{
    {"Hips", "", 0, false},
    {"Spine", "Hips", 1, false},
    {"Chest", "Spine", 2, false},
    {"Spine2", "Chest", 3, true},
    {"Spine3", "Spine2", 4, true},
    {"Neck", "Spine3", 11, false},
    {"Head", "Neck", 21, false},
    {"Shoulder.L", "Spine3", 22, false},
    {"UpperArm.L", "Shoulder.L", 24, false},
    {"LowerArm.L", "UpperArm.L", 25, false},
    {"Hand.L", "LowerArm.L", 26, false},
    {"Shoulder.R", "Spine3", 27, false},
    {"UpperArm.R", "Shoulder.R", 29, false},
    {"LowerArm.R", "UpperArm.R", 30, false},
    {"Hand.R", "LowerArm.R", 31, false},
    {"UpperLeg.L", "Hips", 32, false},
    {"LowerLeg.L", "UpperLeg.L", 33, false},
    {"Foot.L", "LowerLeg.L", 34, false},
    {"Toe.L", "Foot.L", 35, false},
    {"UpperLeg.R", "Hips", 36, false},
    {"LowerLeg.R", "UpperLeg.R", 37, false},
    {"Foot.R", "LowerLeg.R", 38, false},
    {"Toe.R", "Foot.R", 39, false},
    {"ToeEnd.L", "Toe.L", 40, true},
    {"ToeEnd.R", "Toe.R", 41, true},
}};

namespace {

// Gives a pointer into kRigRoles, or null for an unknown name; names are compared with case.
const RigRoleInfo* role_info(std::string_view role) {
  for (const auto& r : kRigRoles) {
    if (r.name == role) return &r;
  }
  return nullptr;
}

using Aliases = std::vector<std::string_view>;

// Exact aliases, compared with normalised names; the four leg roles change under knee naming.
const Aliases& exact_aliases(std::string_view role, bool knee) {
  // The order inside a list is a priority: rig_detect_roles settles on the first alias that hits.
  // Aliases must be written as bone_name_normalise would give them, lower case and without
  // separators, or they can never match.
  static const std::unordered_map<std::string_view, Aliases> table = {
      {"Hips", {"hips", "pelvis"}},
      {"Spine", {"spine"}},
      {"Chest", {"chest", "upperchest", "spine1"}},
      {"Spine2", {"spine2"}},
      {"Spine3", {"spine3"}},
      {"Neck", {"neck"}},
      {"Head", {"head"}},
      {"Shoulder.L", {"shoulderl", "leftshoulder", "leftclavicle", "claviclel"}},
      {"UpperArm.L", {"upperarml", "leftupperarm", "leftarm"}},
      {"LowerArm.L", {"lowerarml", "leftlowerarm", "leftforearm", "leftelbow", "elbowl"}},
      {"Hand.L", {"handl", "lefthand", "leftwrist", "wristl"}},
      {"Shoulder.R", {"shoulderr", "rightshoulder", "rightclavicle", "clavicler"}},
      {"UpperArm.R", {"upperarmr", "rightupperarm", "rightarm"}},
      {"LowerArm.R", {"lowerarmr", "rightlowerarm", "rightforearm", "rightelbow", "elbowr"}},
      {"Hand.R", {"handr", "righthand", "rightwrist", "wristr"}},
      {"UpperLeg.L", {"upperlegl", "leftupperleg", "leftupleg", "leftthigh", "thighl"}},
      {"LowerLeg.L", {"lowerlegl", "leftlowerleg", "leftleg", "leftshin", "shinl"}},
      {"Foot.L", {"footl", "leftfoot", "leftankle", "anklel"}},
      {"Toe.L", {"toel", "lefttoe", "lefttoebase", "lefttoes", "toesl", "toebasel"}},
      {"UpperLeg.R", {"upperlegr", "rightupperleg", "rightupleg", "rightthigh", "thighr"}},
      {"LowerLeg.R", {"lowerlegr", "rightlowerleg", "rightleg", "rightshin", "shinr"}},
      {"Foot.R", {"footr", "rightfoot", "rightankle", "ankler"}},
      {"Toe.R", {"toer", "righttoe", "righttoebase", "righttoes", "toesr", "toebaser"}},
      {"ToeEnd.L", {"lefttoeend", "lefttoebaseend", "toeendl", "toeslend", "toelend"}},
      {"ToeEnd.R", {"righttoeend", "righttoebaseend", "toeendr", "toesrend", "toerend"}},
  };
  // Where knees are named, "leftleg" means the upper leg, while the table above gives it to the
  // lower leg. A role without an entry here falls back to that table.
  static const std::unordered_map<std::string_view, Aliases> knee_table = {
      {"UpperLeg.L", {"leftleg", "legl", "leftupperleg", "upperlegl", "leftthigh", "thighl"}},
      {"LowerLeg.L", {"leftknee", "kneel", "leftlowerleg", "lowerlegl"}},
      {"UpperLeg.R", {"rightleg", "legr", "rightupperleg", "upperlegr", "rightthigh", "thighr"}},
      {"LowerLeg.R", {"rightknee", "kneer", "rightlowerleg", "lowerlegr"}},
  };
  if (knee) {
    if (auto it = knee_table.find(role); it != knee_table.end()) return it->second;
  }
  static const Aliases none;
  auto it = table.find(role);
  return it == table.end() ? none : it->second;
}

// Generic aliases by role base, compared with the stems of split names.
const Aliases& generic_aliases(std::string_view base, bool knee) {
  // The side is compared separately, so these aliases carry none. Zero-padded spine numbers count
  // from one: "spine01" is Spine and "spine02" is Chest, while the plain "spine1" is already
  // Chest. ToeEnd has no entry, so toe ends are found through the exact aliases or an override.
  static const std::unordered_map<std::string_view, Aliases> table = {
      {"Hips", {"hips", "hip", "pelvis"}},
      {"Spine", {"spine", "spine01"}},
      {"Chest", {"chest", "spine1", "spine02", "upperchest"}},
      {"Spine2", {"spine2", "spine03"}},
      {"Spine3", {"spine3", "spine04"}},
      {"Neck", {"neck", "neck01", "neck1"}},
      {"Head", {"head"}},
      {"Shoulder", {"shoulder", "clavicle", "collar"}},
      {"UpperArm", {"upperarm", "arm", "uparm"}},
      {"LowerArm", {"lowerarm", "forearm", "elbow"}},
      {"Hand", {"hand", "wrist"}},
      {"UpperLeg", {"upperleg", "upleg", "thigh"}},
      {"LowerLeg", {"lowerleg", "calf", "shin", "knee", "leg"}},
      {"Foot", {"foot", "ankle"}},
      {"Toe", {"toe", "toes", "toebase", "toe0", "ball"}},
  };
  static const Aliases knee_upper = {"upperleg", "upleg", "thigh", "leg"};
  static const Aliases knee_lower = {"lowerleg", "knee", "calf", "shin"};
  if (knee && base == "UpperLeg") return knee_upper;
  if (knee && base == "LowerLeg") return knee_lower;
  static const Aliases none;
  auto it = table.find(base);
  return it == table.end() ? none : it->second;
}

Side role_side(std::string_view role) {
  if (role.ends_with(".L")) return Side::Left;
  if (role.ends_with(".R")) return Side::Right;
  return Side::None;
}

// "UpperArm.L" gives "UpperArm". Without a dot, find returns npos and substr keeps the whole name.
std::string_view role_base(std::string_view role) { return role.substr(0, role.find('.')); }

// Each branch puts the length mark in the first byte and six bits in each following one: U+00E9
// becomes 0xC3 0xA9.
void append_utf8(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The full lower-case mapping of one code point (which may be several), appended as UTF-8.
void append_lower(std::string& out, int c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  UChar src[2] = {0, 0};
  int32_t len = 0;
  UBool error = false;
  U16_APPEND(src, len, 2, c, error);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, so the result does not depend on the language of the
  // machine. The code point is lowered alone, without its neighbours. One may become several:
  // U+0130 gives "i" and U+0307.
  const int32_t n = u_strToLower(dst, 8, src, len, "", &status);
  // If the mapping fails or does not fit, the code point is kept unchanged rather than lost from
  // the name.
  if (error || U_FAILURE(status) || n > 8) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    // Reads surrogate pairs as one code point, so that append_utf8 never gets half of a pair.
    U16_NEXT(dst, i, n, cp);
    append_utf8(out, cp);
  }
}

bool is_alnum(int c) {
  if (c >= 0 && c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return base::unicode::is_alphanumeric(c);
}

// Expects lower-case tokens. "bip" is dropped with or without digits, since all_of holds for an
// empty rest: "bip" and "bip01" go, "bipod" stays.
bool is_dropped_token(std::string_view t) {
  if (t == "c" || t == "j" || t == "def" || t == "mixamorig") return true;
  if (!t.starts_with("bip")) return false;
  return std::all_of(t.begin() + 3, t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

// An unknown role and the root both give nullopt; callers that must tell them apart can use
// rig_role_index.
std::optional<std::string_view> rig_role_parent(std::string_view role) {
  const RigRoleInfo* r = role_info(role);
  if (r == nullptr || r->parent.empty()) return std::nullopt;
  return r->parent;
}

std::optional<std::uint64_t> rig_role_index(std::string_view role) {
  const RigRoleInfo* r = role_info(role);
  if (r == nullptr) return std::nullopt;
  return r->joint;
}

// Asks is_present once per role, in table order, and links each present role to its nearest
// present ancestor. If Spine2 and Spine3 are absent, Neck hangs below Chest. A role with no
// present ancestor gets an empty parent.
RoleTree rig_role_tree(const std::function<bool(std::string_view)>& is_present) {
  RoleTree tree;
  std::unordered_set<std::string_view> present;
  for (const auto& r : kRigRoles) {
    if (is_present(r.name)) {
      present.insert(r.name);
      tree.roles.emplace_back(r.name);
    }
  }
  for (const auto& name : tree.roles) {
    std::optional<std::string> ancestor;
    for (auto p = rig_role_parent(name); p; p = rig_role_parent(*p)) {
      if (present.contains(*p)) {
        ancestor = std::string(*p);
        break;
      }
    }
    tree.parents.emplace(name, std::move(ancestor));
  }
  return tree;
}

std::string_view role_match_kind_name(RoleMatchKind kind) {
  switch (kind) {
    case RoleMatchKind::Exact:
      return "Exact";
    case RoleMatchKind::Suffix:
      return "Suffix";
    case RoleMatchKind::Manual:
      return "Manual";
    case RoleMatchKind::Unmapped:
      return "Unmapped";
    case RoleMatchKind::Ambiguous:
      return "Ambiguous";
    case RoleMatchKind::Missing:
      return "Missing";
  }
  return "Missing";
}

// Separators vanish and letters are lowered: "mixamorig:LeftArm" becomes "mixamorigleftarm". A
// prefix therefore stays in the string, which is why detection also compares endings.
std::string bone_name_normalise(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const int c = base::unicode::next_code_point(name, i);
    if (is_alnum(c)) append_lower(out, c);
  }
  return out;
}

std::unordered_set<std::int64_t> bone_id_set(std::span<const std::int64_t> ids) {
  return std::unordered_set<std::int64_t>(ids.begin(), ids.end());
}

// Tokens end at characters that are not alphanumeric and where a capital follows a lower-case
// letter or digit. "Bip01 L UpperArm" gives bip01, l, upper, arm; the first is dropped, the second
// sets the side, and the stem is "upperarm". A run of capitals is not split, so "LArm" stays the
// single token "larm" and has no side.
BoneNameSplit bone_name_split(std::int64_t bone, std::string_view name) {
  std::vector<std::string> tokens;
  std::string current;
  bool after_lower = false;
  const auto emit = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    // A moved-from string has no guaranteed content, so it is cleared before the next token
    // starts.
    current.clear();
  };
  for (std::size_t i = 0; i < name.size();) {
    const int c = base::unicode::next_code_point(name, i);
    if (!is_alnum(c)) {
      emit();
      after_lower = false;
      continue;
    }
    // Case must be tested on the original code point, since append_lower removes the difference.
    if (after_lower && u_isUUppercase(c)) emit();
    append_lower(current, c);
    after_lower = u_isULowercase(c) || (c >= '0' && c <= '9');
  }
  emit();

  BoneNameSplit split;
  split.bone = bone;
  for (const auto& t : tokens) {
    if (is_dropped_token(t)) continue;
    // Just the first side token is taken as the side; a later one joins the stem, so "hand_l_r" is
    // a left bone with stem "handr".
    if (split.side == Side::None && (t == "l" || t == "left")) {
      split.side = Side::Left;
      continue;
    }
    if (split.side == Side::None && (t == "r" || t == "right")) {
      split.side = Side::Right;
      continue;
    }
    split.stem += t;
  }
  return split;
}

// position is a cursor owned by the caller: start it at 0 and pass it again to get the next hit in
// node order. It is left just past the hit, so no node is returned twice. A mode other than Exact
// compares endings.
std::optional<std::int64_t> next_name_match(std::span<const NamedNode> nodes, std::size_t& position, RoleMatchKind mode,
                                            std::string_view candidate) {
  while (position < nodes.size()) {
    const NamedNode& n = nodes[position++];
    const bool hit = mode == RoleMatchKind::Exact ? n.normalised == candidate : n.normalised.ends_with(candidate);
    if (hit) return n.id;
  }
  return std::nullopt;
}

// Skips roles without a bone but keeps repeated ids; the check for a bone in two roles counts on
// the repeats.
std::vector<std::int64_t> assigned_bone_ids(const RoleAssignments& assignments) {
  std::vector<std::int64_t> ids;
  for (const auto& [role, bone] : assignments) {
    if (bone) ids.push_back(*bone);
  }
  return ids;
}

base::Result<RoleDetection, std::string> rig_detect_roles(std::span<const fbx::FbxModel> models,
                                                          const RoleOverrides& overrides, bool with_toe_ends) {
  const std::size_t role_count = with_toe_ends ? kRigRoles.size() : kBodyRoleCount;
  const auto in_role_list = [&](std::string_view name) {
    for (std::size_t i = 0; i < role_count; ++i) {
      if (kRigRoles[i].name == name) return true;
    }
    return false;
  };
  // Keys are checked against the list in use, so an override for "ToeEnd.L" is an error unless toe
  // ends were asked for.
  for (const auto& [key, bone] : overrides) {
    if (!in_role_list(key)) return unexpected(key + std::string(kTextUnknownRoleKey));
  }

  std::vector<NamedNode> skeleton;
  std::vector<const fbx::FbxModel*> skeleton_models;
  std::unordered_set<std::int64_t> skeleton_ids;
  for (const auto& m : models) {
    if (m.class_name == "Root" || m.class_name == "LimbNode") {
      // skeleton and skeleton_models grow together, so equal positions mean the same bone. The
      // models are held by pointer, so the span must stay alive during the call.
      skeleton.push_back({m.id, bone_name_normalise(m.name)});
      skeleton_models.push_back(&m);
      skeleton_ids.insert(m.id);
    }
  }

  std::unordered_map<std::int64_t, const fbx::FbxModel*> by_id;
  by_id.reserve(models.size());
  for (const auto& m : models) {
    // Ids must be unique among all models, not just bones, because parent links are followed by
    // id.
    if (!by_id.emplace(m.id, &m).second) return unexpected(std::string(kTextDuplicateModelId));
  }
  // Every parent chain must end at a root. A walk stops at a model whose chain is already known
  // to be sound, so a long chain is walked once, not once per model on it.
  {
    std::unordered_set<std::int64_t> sound;
    std::unordered_set<std::int64_t> walk;
    std::vector<std::int64_t> walked;
    for (const auto& m : models) {
      if (sound.contains(m.id)) continue;
      walk.clear();
      walked.clear();
      walk.insert(m.id);
      walked.push_back(m.id);
      for (const fbx::FbxModel* cur = &m; cur->parent;) {
        auto it = by_id.find(*cur->parent);
        if (it == by_id.end()) return unexpected(std::string(kTextMissingParent));
        if (sound.contains(it->first)) break;
        // A model met twice in one walk closes a cycle. With A below B and B below A, the walk
        // from A adds B and then fails to add A again.
        if (!walk.insert(it->first).second) return unexpected(std::string(kTextParentCycle));
        walked.push_back(it->first);
        cur = it->second;
      }
      // The walk ended at a root or at a sound model, so each id on it is sound. For C below B
      // below A, starting at C settles all three.
      sound.insert(walked.begin(), walked.end());
    }
  }

  bool knee = false;
  for (const auto& n : skeleton) {
    // One such bone switches the leg aliases on both sides. The whole normalised name must be
    // equal; a name with a prefix does not count.
    if (n.normalised == "kneel" || n.normalised == "kneer" || n.normalised == "leftknee" ||
        n.normalised == "rightknee") {
      knee = true;
      break;
    }
  }

  std::vector<BoneNameSplit> splits;  // made on first need
  RoleDetection det;
  std::unordered_map<std::string_view, std::optional<std::int64_t>> bone_of;
  for (std::size_t ri = 0; ri < role_count; ++ri) {
    const RigRoleInfo& role = kRigRoles[ri];
    RoleMatch match;
    match.role = std::string(role.name);
    // An override ends the search for its role. With a bone it is Manual, and that bone must
    // belong to the skeleton; with none the role is Unmapped, and no name is tried.
    if (auto ov = overrides.find(role.name); ov != overrides.end()) {
      if (ov->second) {
        if (!skeleton_ids.contains(*ov->second)) return unexpected(match.role + std::string(kTextForeignBone));
        match.kind = RoleMatchKind::Manual;
        match.bone = *ov->second;
      } else {
        match.kind = RoleMatchKind::Unmapped;
      }
    } else {
      bool found = false;
      // Every alias is tried on whole names before any is tried as an ending, so a whole match
      // beats an ending match even with a later alias.
      for (RoleMatchKind pass : {RoleMatchKind::Exact, RoleMatchKind::Suffix}) {
        for (std::string_view alias : exact_aliases(role.name, knee)) {
          std::vector<std::int64_t> hits;
          std::size_t pos = 0;
          while (auto id = next_name_match(skeleton, pos, pass, alias)) hits.push_back(*id);
          if (hits.empty()) continue;
          found = true;
          if (hits.size() == 1) {
            match.kind = pass;
            match.bone = hits[0];
          } else {
            match.kind = RoleMatchKind::Ambiguous;
          }
          // The first alias with hits decides this stage, even if it has several; the bone then
          // stays empty and the candidates list the choices.
          match.candidates = std::move(hits);
          break;
        }
        if (found) break;
      }
      // Stems can settle what endings could not. "Bip01 Head" and "HelmetHead" both end in "head",
      // which is ambiguous, but their stems are "head" and "helmethead", so the first one wins.
      if (match.kind == RoleMatchKind::Ambiguous || match.kind == RoleMatchKind::Missing) {
        if (splits.size() != skeleton_models.size()) {
          splits.clear();
          splits.reserve(skeleton_models.size());
          for (const auto* m : skeleton_models) splits.push_back(bone_name_split(m->id, m->name));
        }
        const Side side = role_side(role.name);
        for (std::string_view alias : generic_aliases(role_base(role.name), knee)) {
          std::vector<std::int64_t> hits;
          for (const auto& s : splits) {
            if (s.side == side && s.stem == alias) hits.push_back(s.bone);
          }
          if (hits.empty()) continue;
          // A single stem hit also overrides an earlier ambiguity. Several hits fill in just a
          // Missing match and leave the candidates of an earlier ambiguity as they were.
          if (hits.size() == 1) {
            match.kind = RoleMatchKind::Suffix;
            match.bone = hits[0];
            match.candidates = std::move(hits);
          } else if (match.kind == RoleMatchKind::Missing) {
            match.kind = RoleMatchKind::Ambiguous;
            match.candidates = std::move(hits);
          }
          break;
        }
      }
    }
    // An optional role may stay without a bone silently, except when it is ambiguous, because then
    // a choice is open.
    if (!match.bone && (!role.optional || match.kind == RoleMatchKind::Ambiguous)) {
      std::string kind(role_match_kind_name(match.kind));
      std::transform(kind.begin(), kind.end(), kind.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      det.issues.push_back(match.role + ": " + kind + std::string(kTextSelectBone));
    }
    bone_of[role.name] = match.bone;
    det.assignments.emplace_back(match.role, match.bone);
    // match is moved from here, so its role, kind and bone must be read before this line.
    det.matches.push_back(std::move(match));
  }

  const auto bones = assigned_bone_ids(det.assignments);
  // A set keeps an id once, so a smaller size means that some bone has two roles.
  if (bone_id_set(bones).size() != bones.size()) det.issues.emplace_back(kTextBoneInTwoRoles);

  for (std::size_t ri = 0; ri < role_count; ++ri) {
    const RigRoleInfo& role = kRigRoles[ri];
    if (role.parent.empty()) continue;
    // Climbs past optional roles without a bone: if Spine2 and Spine3 are unassigned, Neck is
    // compared with Chest. A required role without a bone stops the climb, and the check is then
    // skipped.
    const RigRoleInfo* ancestor = role_info(role.parent);
    while (ancestor->optional && !bone_of[ancestor->name]) ancestor = role_info(ancestor->parent);
    const auto bone = bone_of[role.name];
    const auto above = bone_of[ancestor->name];
    if (!bone || !above) continue;
    // The chains were checked above: they end, and every parent is a model.
    bool below = false;
    // Starts at the bone's parent, so a bone is not below itself. Other bones may lie between the
    // two, since the walk goes up to the root if needed.
    for (const fbx::FbxModel* cur = by_id.at(*bone); cur->parent;) {
      if (*cur->parent == *above) {
        below = true;
        break;
      }
      cur = by_id.at(*cur->parent);
    }
    if (!below) det.issues.push_back(std::string(role.name) + std::string(kTextNotBelow) + std::string(ancestor->name));
  }
  return det;
}

}  // namespace plimo::rig
