/*
 * Makes test characters by putting different naming schemes on one fixed humanoid, and can write
 * them out as binary FBX. The scheme tables list centre and left names only; while static data is
 * set up, the right side is derived from them and stored in kSchemes. humanoid() then combines a
 * scheme with the canonical bones into a list of models, and fbx_file() turns such a list into
 * bytes. The schemes hold views into strings kept in one shared store, so that store must neither
 * move its strings nor die before them.
 */
#include "../rig_fixture.hpp"

#include <cstring>
#include <stdexcept>

#include "plimo/core/recording/fbx/binary.hpp"

namespace plimo::rig::test {

using K = RoleMatchKind;

// Positions are absolute with Y up, and the right side is the left with X negated. A parent must
// stand above its children, because humanoid() looks up the parent's id and position while walking
// the list. The 22 entries have five leaves: the head, both hands and both toes.
const std::vector<CanonBone> kCanonBones = {
    {"Hips", "", {0, 95, 0}},
    {"Spine", "Hips", {0, 105, 1}},
    {"Chest", "Spine", {0, 120, 0}},
    {"UpperChest", "Chest", {0, 132, -1}},
    {"Neck", "UpperChest", {0, 145, 0}},
    {"Head", "Neck", {0, 155, 1}},
    {"ShoulderL", "UpperChest", {3, 140, 0}},
    {"UpperArmL", "ShoulderL", {15, 142, -1}},
    {"LowerArmL", "UpperArmL", {42, 140, -3}},
    {"HandL", "LowerArmL", {66, 139, 0}},
    {"ShoulderR", "UpperChest", {-3, 140, 0}},
    {"UpperArmR", "ShoulderR", {-15, 142, -1}},
    {"LowerArmR", "UpperArmR", {-42, 140, -3}},
    {"HandR", "LowerArmR", {-66, 139, 0}},
    {"UpperLegL", "Hips", {10, 93, 0}},
    {"LowerLegL", "UpperLegL", {11, 50, -1}},
    {"FootL", "LowerLegL", {11, 8, -3}},
    {"ToeL", "FootL", {11, 2, 10}},
    {"UpperLegR", "Hips", {-10, 93, 0}},
    {"LowerLegR", "UpperLegR", {-11, 50, -1}},
    {"FootR", "LowerLegR", {-11, 8, -3}},
    {"ToeR", "FootR", {-11, 2, 10}},
};

namespace {

// The left and centre names of a scheme; the right names replace the first `left` by `right`.
struct SchemeSpec {
  std::string_view name;
  // `left` must occur in each left name, and its first occurrence must be the side mark. A name
  // without it would come out of mirror() unchanged, and both sides would share one name.
  std::string_view left, right;
  std::vector<std::pair<std::string_view, std::string_view>> names;
  // Only the roles that differ from the defaults set in build_schemes() need an entry, so the list
  // may be empty, as it is for vrm.
  std::vector<std::pair<std::string_view, Expected>> roles;  // centre and left roles
};

// Keys of the roles, left side.
const std::vector<std::pair<std::string_view, std::string_view>> kRoleKeys = {
    {"Hips", "Hips"},    {"Spine", "Spine"},          {"Chest", "Chest"},          {"Neck", "Neck"},
    {"Head", "Head"},    {"Shoulder.L", "ShoulderL"}, {"UpperArm.L", "UpperArmL"}, {"LowerArm.L", "LowerArmL"},
    {"Hand.L", "HandL"}, {"UpperLeg.L", "UpperLegL"}, {"LowerLeg.L", "LowerLegL"}, {"Foot.L", "FootL"},
    {"Toe.L", "ToeL"},
};

// The vector is temporary, but its views point at string literals, which live as long as the
// program. build_schemes() can therefore keep the views after the vector is gone.
std::vector<SchemeSpec> specs() {
  return {
      {"mixamo",
       "Left",
       "Right",
       {{"Hips", "mixamorig:Hips"},
        {"Spine", "mixamorig:Spine"},
        {"Chest", "mixamorig:Spine1"},
        {"UpperChest", "mixamorig:Spine2"},
        {"Neck", "mixamorig:Neck"},
        {"Head", "mixamorig:Head"},
        {"ShoulderL", "mixamorig:LeftShoulder"},
        {"UpperArmL", "mixamorig:LeftArm"},
        {"LowerArmL", "mixamorig:LeftForeArm"},
        {"HandL", "mixamorig:LeftHand"},
        {"UpperLegL", "mixamorig:LeftUpLeg"},
        {"LowerLegL", "mixamorig:LeftLeg"},
        {"FootL", "mixamorig:LeftFoot"},
        {"ToeL", "mixamorig:LeftToeBase"}},
       {{"Spine2", {"UpperChest", K::Suffix}}}},
      {"rigify",
       ".L",
       ".R",
       {{"Hips", "hips"},
        {"Spine", "spine"},
        {"Chest", "chest"},
        {"UpperChest", "chest.001"},
        {"Neck", "neck"},
        {"Head", "head"},
        {"ShoulderL", "shoulder.L"},
        {"UpperArmL", "upper_arm.L"},
        {"LowerArmL", "forearm.L"},
        {"HandL", "hand.L"},
        {"UpperLegL", "thigh.L"},
        {"LowerLegL", "shin.L"},
        {"FootL", "foot.L"},
        {"ToeL", "toe.L"}},
       {{"Hips", {"Hips", K::Exact}},
        {"Spine", {"Spine", K::Exact}},
        {"Chest", {"Chest", K::Exact}},
        {"Neck", {"Neck", K::Exact}},
        {"Head", {"Head", K::Exact}},
        {"Shoulder.L", {"ShoulderL", K::Exact}},
        {"UpperArm.L", {"UpperArmL", K::Exact}},
        {"Hand.L", {"HandL", K::Exact}},
        {"UpperLeg.L", {"UpperLegL", K::Exact}},
        {"LowerLeg.L", {"LowerLegL", K::Exact}},
        {"Foot.L", {"FootL", K::Exact}},
        {"Toe.L", {"ToeL", K::Exact}}}},
      {"vrm",
       "_L_",
       "_R_",
       {{"Hips", "J_Bip_C_Hips"},
        {"Spine", "J_Bip_C_Spine"},
        {"Chest", "J_Bip_C_Chest"},
        {"UpperChest", "J_Bip_C_UpperChest"},
        {"Neck", "J_Bip_C_Neck"},
        {"Head", "J_Bip_C_Head"},
        {"ShoulderL", "J_Bip_L_Shoulder"},
        {"UpperArmL", "J_Bip_L_UpperArm"},
        {"LowerArmL", "J_Bip_L_LowerArm"},
        {"HandL", "J_Bip_L_Hand"},
        {"UpperLegL", "J_Bip_L_UpperLeg"},
        {"LowerLegL", "J_Bip_L_LowerLeg"},
        {"FootL", "J_Bip_L_Foot"},
        {"ToeL", "J_Bip_L_ToeBase"}},
       {}},
      {"biped",
       " L ",
       " R ",
       {{"Hips", "Bip01 Pelvis"},
        {"Spine", "Bip01 Spine"},
        {"Chest", "Bip01 Spine1"},
        {"UpperChest", "Bip01 Spine2"},
        {"Neck", "Bip01 Neck"},
        {"Head", "Bip01 Head"},
        {"ShoulderL", "Bip01 L Clavicle"},
        {"UpperArmL", "Bip01 L UpperArm"},
        {"LowerArmL", "Bip01 L Forearm"},
        {"HandL", "Bip01 L Hand"},
        {"UpperLegL", "Bip01 L Thigh"},
        {"LowerLegL", "Bip01 L Calf"},
        {"FootL", "Bip01 L Foot"},
        {"ToeL", "Bip01 L Toe0"}},
       {{"Spine2", {"UpperChest", K::Suffix}}}},
      {"unreal",
       "_l",
       "_r",
       {{"Hips", "pelvis"},
        {"Spine", "spine_01"},
        {"Chest", "spine_02"},
        {"UpperChest", "spine_03"},
        {"Neck", "neck_01"},
        {"Head", "head"},
        {"ShoulderL", "clavicle_l"},
        {"UpperArmL", "upperarm_l"},
        {"LowerArmL", "lowerarm_l"},
        {"HandL", "hand_l"},
        {"UpperLegL", "thigh_l"},
        {"LowerLegL", "calf_l"},
        {"FootL", "foot_l"},
        {"ToeL", "ball_l"}},
       {{"Hips", {"Hips", K::Exact}},
        {"Spine2", {"UpperChest", K::Suffix}},
        {"Head", {"Head", K::Exact}},
        {"Shoulder.L", {"ShoulderL", K::Exact}},
        {"UpperArm.L", {"UpperArmL", K::Exact}},
        {"LowerArm.L", {"LowerArmL", K::Exact}},
        {"Hand.L", {"HandL", K::Exact}},
        {"UpperLeg.L", {"UpperLegL", K::Exact}},
        {"Foot.L", {"FootL", K::Exact}}}},
      {"knee",
       "Left",
       "Right",
       {{"Hips", "Hips"},
        {"Spine", "Spine"},
        {"Chest", "Chest"},
        {"UpperChest", "UpperChest"},
        {"Neck", "Neck"},
        {"Head", "Head"},
        {"ShoulderL", "LeftShoulder"},
        {"UpperArmL", "LeftArm"},
        {"LowerArmL", "LeftElbow"},
        {"HandL", "LeftHand"},
        {"UpperLegL", "LeftLeg"},
        {"LowerLegL", "LeftKnee"},
        {"FootL", "LeftFoot"},
        {"ToeL", "LeftToe"}},
       {{"Hips", {"Hips", K::Exact}},
        {"Spine", {"Spine", K::Exact}},
        {"Chest", {"Chest", K::Exact}},
        {"Neck", {"Neck", K::Exact}},
        {"Head", {"Head", K::Exact}},
        {"Shoulder.L", {"ShoulderL", K::Exact}},
        {"UpperArm.L", {"UpperArmL", K::Exact}},
        {"LowerArm.L", {"LowerArmL", K::Exact}},
        {"Hand.L", {"HandL", K::Exact}},
        {"UpperLeg.L", {"UpperLegL", K::Exact}},
        {"LowerLeg.L", {"LowerLegL", K::Exact}},
        {"Foot.L", {"FootL", K::Exact}},
        {"Toe.L", {"ToeL", K::Exact}}}},
  };
}

// Replaces the first occurrence only, and returns the name unchanged if there is none. The
// separators in the marks matter: "lowerarm_l" with "_l" becomes "lowerarm_r", while a bare "l"
// would hit the first letter.
std::string mirror(std::string_view name, std::string_view left, std::string_view right) {
  std::string s(name);
  if (auto at = s.find(left); at != std::string::npos) s.replace(at, left.size(), right);
  return s;
}

// Keys and role names live as long as the tables; mirrored names are kept here.
std::vector<std::string>& name_store() {
  // Created on first use, which happens while kSchemes is being built. It is finished before
  // kSchemes is, so it is also destroyed after it, and the views never outlive their strings.
  static std::vector<std::string> store;
  return store;
}

std::vector<NamingScheme> build_schemes() {
  std::vector<NamingScheme> out;
  auto& store = name_store();
  // Must be large enough for all strings added below. If the vector grew, its strings would move,
  // and views of short ones, whose characters sit inside the string object, would dangle. The
  // mirrored names alone take 16 strings per scheme, 96 for the six.
  store.reserve(1000);
  for (const auto& spec : specs()) {
    NamingScheme s;
    s.name = spec.name;
    for (const auto& [key, name] : spec.names) {
      s.names[key] = name;
      // The capital L at the end marks a left key: "HandL" also yields "HandR", while centre keys
      // such as "Neck" are entered once.
      if (key.ends_with('L')) {
        store.push_back(std::string(key.substr(0, key.size() - 1)) + "R");
        // A view of the stored string, not of a temporary. It stays valid over the next push_back
        // only because of the space reserved above.
        const std::string_view rkey = store.back();
        store.push_back(mirror(name, spec.left, spec.right));
        s.names[rkey] = store.back();
      }
    }
    // Unless the scheme says otherwise: the role's own bone, found by a suffix or generic match;
    // Spine2 and Spine3 empty.
    for (const auto& [role, key] : kRoleKeys) s.roles[role] = {key, K::Suffix};
    s.roles["Spine2"] = {"", K::Missing};
    s.roles["Spine3"] = {"", K::Missing};
    // Must follow the defaults, as it overwrites them. For mixamo, Spine2 changes from missing to
    // the UpperChest bone found by suffix.
    for (const auto& [role, e] : spec.roles) s.roles[role] = e;
    // Right roles are derived last so that they copy the overridden match kind: rigify's exact
    // Hand.L also makes Hand.R exact.
    for (const auto& r : kRigRoles) {
      // A left role without an entry is skipped. Reading it with operator[] further down would add
      // an empty role to the scheme.
      if (!r.name.ends_with(".L") || !s.roles.contains(r.name)) continue;
      store.push_back(std::string(r.name.substr(0, r.name.size() - 2)) + ".R");
      const std::string_view rrole = store.back();
      const Expected left = s.roles[r.name];
      // The last letter of the key is swapped, "FootL" to "FootR", so a left role's key must end
      // in its side letter.
      store.push_back(std::string(left.key.substr(0, left.key.size() - 1)) + "R");
      s.roles[rrole] = {store.back(), left.kind};
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Has to stay below kRoleKeys: objects in one source file are initialised from top to bottom, and
// build_schemes() reads that table. Static initialisers in other source files cannot count on this
// list being filled yet.
const std::vector<NamingScheme> kSchemes = build_schemes();

const NamingScheme& scheme(std::string_view name) {
  for (const auto& s : kSchemes) {
    if (s.name == name) return s;
  }
  // An unknown name throws, so a misspelt scheme stops the test instead of quietly testing another
  // one.
  throw std::runtime_error("no naming scheme " + std::string(name));
}

// Sets only the fields the tests vary. Rotation, scaling, pivots and the rest keep the defaults of
// FbxModel.
fbx::FbxModel model(std::int64_t id, std::string name, std::optional<std::int64_t> parent, Vec3 t,
                    std::string class_name) {
  fbx::FbxModel m;
  m.id = id;
  m.name = std::move(name);
  m.class_name = std::move(class_name);
  m.parent = parent;
  m.lcl_translation = t;
  return m;
}

// Without an armature, `root` stays empty and the Hips has no parent. The bones are numbered from
// first_id in the order of the canonical list, so with first_id 100 the Hips is 100 and ToeR is
// 121.
std::vector<fbx::FbxModel> humanoid(const NamingScheme& s, bool armature, bool leaf_ends, std::int64_t first_id) {
  std::vector<fbx::FbxModel> out;
  std::map<std::string_view, std::int64_t> ids;
  std::map<std::string_view, Vec3> heads;
  std::optional<std::int64_t> root;
  if (armature) {
    // The armature takes the id just below first_id, so adding it does not shift the bone ids. It
    // sits at the origin, so the Hips keeps the same translation either way.
    out.push_back(model(first_id - 1, "Armature", std::nullopt, {0, 0, 0}, "Null"));
    root = first_id - 1;
  }
  std::int64_t id = first_id;
  for (const auto& b : kCanonBones) {
    const bool top = b.parent.empty();
    // FBX translations are relative to the parent, while the table is absolute. The Spine at (0,
    // 105, 1) under the Hips at (0, 95, 0) becomes (0, 10, 1).
    const Vec3 up = top ? Vec3{0, 0, 0} : heads.at(b.parent);
    out.push_back(model(id, std::string(s.names.at(b.key)), top ? root : ids.at(b.parent),
                        {b.head[0] - up[0], b.head[1] - up[1], b.head[2] - up[2]}));
    ids[b.key] = id++;
    heads[b.key] = b.head;
  }
  if (leaf_ends) {
    for (const auto& b : kCanonBones) {
      bool leaf = true;
      // A bone is a leaf if no canonical bone names it as parent. This gives five end bones, each
      // 5 units along Y from its leaf, with ids that continue after the last bone.
      for (const auto& c : kCanonBones) leaf &= c.parent != b.key;
      if (leaf) out.push_back(model(id++, std::string(s.names.at(b.key)) + "_end", ids.at(b.key), {0, 5, 0}));
    }
  }
  return out;
}

// Returns the first match, so with duplicate names the later models cannot be reached. A missing
// name throws instead of giving an id that might belong to something.
std::int64_t id_of(const std::vector<fbx::FbxModel>& models, std::string_view name) {
  for (const auto& m : models) {
    if (m.name == name) return m.id;
  }
  throw std::runtime_error("no model " + std::string(name));
}

namespace {

using core::FbxDocNode;
using core::FbxDocValue;
using core::FbxString;

FbxDocNode node(std::string name, std::vector<FbxDocValue> props = {}, std::vector<FbxDocNode> children = {}) {
  FbxDocNode n;
  n.name = std::move(name);
  n.properties = std::move(props);
  n.children = std::move(children);
  return n;
}

FbxDocValue str(std::string s) { return FbxString{std::move(s)}; }

// Readers such as assimp go by the type text: the Lcl properties are their own types.
FbxDocNode p_vec(const std::string& name, const Vec3& v) {
  // "Lcl Rotation" is written with its own name as the type, while "PreRotation" gets "Vector3D".
  const std::string type = name.starts_with("Lcl ") ? name : "Vector3D";
  return node("P", {str(name), str(type), str("Vector"), str("A"), v[0], v[1], v[2]});
}
// The value is stored as a 32-bit integer whatever the type text says, so it must fit in that
// range.
FbxDocNode p_int(const std::string& name, std::int64_t v, std::string type = "int") {
  return node("P", {str(name), str(type), str("Integer"), str(""), static_cast<std::int32_t>(v)});
}

}  // namespace

std::vector<std::uint8_t> fbx_file(const std::vector<fbx::FbxModel>& models, const AxisSettings& axes) {
  core::FbxDoc doc;
  // The same version number is repeated in the header node below, so the two have to be changed
  // together.
  doc.version = 7400;
  doc.nodes.push_back(node("FBXHeaderExtension", {},
                           {node("FBXHeaderVersion", {std::int32_t{1003}}), node("FBXVersion", {std::int32_t{7400}})}));
  doc.nodes.push_back(node(
      "GlobalSettings", {},
      {node("Version", {std::int32_t{1000}}),
       node("Properties70", {},
            {p_int("UpAxis", axes.up_axis), p_int("UpAxisSign", axes.up_axis_sign), p_int("FrontAxis", axes.front_axis),
             p_int("FrontAxisSign", axes.front_axis_sign), p_int("CoordAxis", axes.coord_axis),
             p_int("CoordAxisSign", axes.coord_axis_sign), p_int("OriginalUpAxis", axes.up_axis),
             p_int("OriginalUpAxisSign", axes.up_axis_sign),
             node("P", {str("UnitScaleFactor"), str("double"), str("Number"), str(""), axes.unit_scale_factor}),
             node("P",
                  {str("OriginalUnitScaleFactor"), str("double"), str("Number"), str(""), axes.unit_scale_factor})})}));
  FbxDocNode objects = node("Objects");
  FbxDocNode connections = node("Connections");
  for (const auto& m : models) {
    std::string name = m.name;
    // The stored name is the model's name, a zero byte, a 0x01 byte and the class, so
    // "mixamorig:Hips" grows from 14 to 21 characters. The two bytes are pushed one by one because
    // appending a literal that starts with a zero byte would add nothing.
    name.push_back('\0');
    name.push_back('\x01');
    name += "Model";
    // RotationActive is set to 1 because FBX readers may ignore the pre and post rotations and the
    // rotation order without it.
    std::vector<FbxDocNode> props = {
        p_vec("Lcl Translation", m.lcl_translation), p_vec("Lcl Rotation", m.lcl_rotation),
        p_vec("Lcl Scaling", m.lcl_scaling),         p_vec("PreRotation", m.pre_rotation),
        p_vec("PostRotation", m.post_rotation),      p_vec("RotationOffset", m.rotation_offset),
        p_vec("RotationPivot", m.rotation_pivot),    p_vec("ScalingOffset", m.scaling_offset),
        p_vec("ScalingPivot", m.scaling_pivot),      p_int("RotationOrder", m.rotation_order, "enum"),
        p_int("RotationActive", 1, "bool"),          p_int("InheritType", m.inherit_type, "enum"),
    };
    objects.children.push_back(
        node("Model", {m.id, str(name), str(m.class_name)},
             {node("Version", {std::int32_t{232}}), node("Properties70", {}, std::move(props))}));
    // An object-to-object link lists the child first, then the parent. Id 0 is the scene root in
    // FBX, so a model without a parent is attached there.
    connections.children.push_back(node("C", {str("OO"), m.id, m.parent.value_or(0)}));
  }
  doc.nodes.push_back(std::move(objects));
  doc.nodes.push_back(std::move(connections));
  auto bytes = core::fbx_write_file(doc);
  // A write error becomes an exception, so a caller that gets a return value has a complete file.
  if (!bytes) throw std::runtime_error(bytes.error());
  return std::move(*bytes);
}

}  // namespace plimo::rig::test
