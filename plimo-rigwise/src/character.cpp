/*
 * Turns a character file into a CharacterModel, describes it as JSON, and builds its display mesh
 * when first asked for. character_load must come first: it digests the bytes, detects body and
 * finger roles and lists the bones. A rig without a setup still loads, with its issues recorded,
 * so later functions test setup and finger_roles before relying on them. The contact mesh state is
 * shared under mesh_mutex and the cached display mesh under display_mutex, so a slow display build
 * does not block mesh state readers.
 */
#include "plimo/rigwise/character.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <utility>

#include "plimo/base/utf8.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/fbx/tree.hpp"
#include "plimo/platform/files.hpp"
#include "plimo/rig/character.hpp"
#include "plimo/rig/math.hpp"
#include "plimo/rig/surface.hpp"
#include "plimo/vmc/arkit.hpp"

namespace plimo::rigwise {
namespace {

namespace json = base::json;

// The span borrows the string's storage, so it must not be used after the string is changed,
// cleared or destroyed.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Roles without a bone are dropped, so positions here no longer line up with roles.assignments or
// roles.matches.
std::vector<rig::RoleBone> body_roles(const rig::RoleDetection& roles) {
  std::vector<rig::RoleBone> out;
  for (const auto& [role, bone] : roles.assignments) {
    if (bone) out.push_back({role, *bone});
  }
  return out;
}

// Shifts A to Z only and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view mesh_status_word(MeshStatus status) {
  switch (status) {
    case MeshStatus::None:
      return "none";
    case MeshStatus::Preparing:
      return "preparing";
    case MeshStatus::Ready:
      return "ready";
    case MeshStatus::Failed:
      return "failed";
  }
  // Reached only when the value is none of the enumerators above.
  return "none";
}

// Cuts at the last dot: "hero.v2.fbx" gives "hero.v2". A name whose only dot comes first, such as
// ".fbx", is kept whole. A path without a file name gives an empty string.
std::string character_name_of(const std::filesystem::path& path) {
  const std::string file = path.filename().string();
  if (file.empty() || file == "." || file == "..") return {};
  const auto dot = file.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
  return base::utf8_lossy(stem);
}

base::Result<std::shared_ptr<CharacterModel>, std::string> character_load(const std::filesystem::path& path,
                                                                          const rig::RoleOverrides& overrides) {
  auto bytes = platform::read_regular_file(path, kCharacterFileMaxBytes);
  if (!bytes) {
    if (bytes.error() == platform::FileErrc::too_large) return base::unexpected(std::string(kTextCharacterTooLarge));
    return base::unexpected(path.string() + std::string(kTextCharacterUnreadable) +
                            platform::read_error_text(bytes.error()));
  }
  PLIMO_TRY_ASSIGN(rig, rig::rig_load_character(bytes_of(*bytes), overrides));

  auto model = std::make_shared<CharacterModel>();
  model->path = path;
  model->name = character_name_of(path);
  // The digest has to be taken before the bytes are released below. character_display_mesh passes
  // it on later without hashing again.
  model->sha256 = rigwise_digest_hex(std::string_view(*bytes));
  // Gives the file's memory back before the finger work. clear() alone would keep the capacity.
  bytes->clear();
  bytes->shrink_to_fit();

  if (rig.setup) {
    const auto body = body_roles(rig.roles);
    auto fingers = rig::rig_detect_finger_roles(rig.scene.models, body);
    // Without an axis matrix finger_setup stays empty, and with it finger_bones, but finger_roles
    // is still stored.
    if (auto axes = rig::fbx_axis_matrix(rig::axis_settings_of(rig.scene))) {
      model->finger_setup = rig::rig_finger_setup(rig.scene.models, body, *axes, rig.scene.unit_scale_factor, fingers);
    }
    // The pointers lead into rig.scene.models, which must not be resized while the map is in use.
    // For a repeated id the first model wins.
    std::map<std::int64_t, const fbx::FbxModel*> by_id;
    for (const auto& m : rig.scene.models) by_id.emplace(m.id, &m);
    // finger_bones follows the order of finger_setup and leaves out roles that have no bone or
    // whose bone id matches no model.
    for (const auto& rest : model->finger_setup) {
      const auto bone = fingers.role_bones.find(rest.role_name);
      if (bone == fingers.role_bones.end()) continue;
      const auto found = by_id.find(bone->second);
      if (found == by_id.end()) continue;
      model->finger_bones.push_back({found->second->name, rest.role_name, bone->second});
    }
    // Moved last, because the loop above still looks up role_bones.
    model->finger_roles = std::move(fingers);
  }
  for (const auto& m : rig.scene.models) {
    if (m.class_name == "Root" || m.class_name == "LimbNode") model->bones.push_back({m.name, m.id, m.parent});
  }
  model->bone_count = model->bones.size();
  // rig.roles and rig.setup are moved out only here, after the role detection and finger setup
  // that read them.
  model->roles = std::move(rig.roles);
  model->issues = std::move(rig.issues);
  if (rig.setup) model->setup = std::make_shared<const rig::RigSetup>(std::move(*rig.setup));
  return model;
}

// Fails only when the path is not valid UTF-8; an unsupported character is still described, with
// null or zero where data is absent.
base::Result<json::Value, std::string> character_info(const CharacterModel& model) {
  const std::string path = model.path.string();
  if (!base::utf8_valid(path)) return base::unexpected(std::string(kTextPathNotUtf8));
  // One snapshot serves both "mesh" and "meshError", so the two agree even if another thread
  // changes the state meanwhile.
  const MeshState mesh = character_mesh_state(model);
  json::Object o;
  o.insert_or_assign("path", json::Value(path));
  o.insert_or_assign("name", json::Value(model.name));
  o.insert_or_assign("sha256", json::Value(model.sha256));
  o.insert_or_assign("supported", json::Value(model.setup != nullptr));
  json::Array issues;
  for (const auto& i : model.issues) issues.emplace_back(i);
  o.insert_or_assign("issues", json::Value(std::move(issues)));
  o.insert_or_assign("boneCount", json::Value(model.bone_count));
  json::Array mapping;
  for (std::size_t i = 0; i < model.roles.assignments.size(); ++i) {
    const auto& [role, bone] = model.roles.assignments[i];
    // matches may be shorter than assignments; a role past its end is reported as Missing.
    const auto kind = i < model.roles.matches.size() ? model.roles.matches[i].kind : rig::RoleMatchKind::Missing;
    json::Array entry;
    entry.emplace_back(role);
    // Ids are 64-bit and go out as strings, since a JSON reader that holds numbers as doubles
    // would round those above 2^53.
    entry.push_back(bone ? json::Value(std::to_string(*bone)) : json::Value(nullptr));
    entry.emplace_back(lower_ascii(rig::role_match_kind_name(kind)));
    mapping.emplace_back(std::move(entry));
  }
  o.insert_or_assign("mapping", json::Value(std::move(mapping)));
  json::Array bones;
  for (const auto& b : model.bones) {
    json::Array entry;
    entry.emplace_back(std::to_string(b.id));
    entry.emplace_back(b.name);
    bones.emplace_back(std::move(entry));
  }
  o.insert_or_assign("bones", json::Value(std::move(bones)));
  o.insert_or_assign("hipHeightCm", model.setup ? json::Value(model.setup->hip_height) : json::Value(nullptr));
  // Zero can mean that finger detection never ran or that it found nothing.
  o.insert_or_assign("fingerRoles",
                     json::Value(model.finger_roles ? std::uint64_t{model.finger_roles->role_bones.size()} : 0u));
  o.insert_or_assign("mesh", json::Value(mesh_status_word(mesh.status)));
  o.insert_or_assign("meshError", mesh.status == MeshStatus::Failed ? json::Value(mesh.error) : json::Value(nullptr));
  return json::Value(std::move(o));
}

std::vector<FingerBone> character_bone_ids(const CharacterModel& model) {
  if (!model.finger_roles) return {};
  return model.finger_bones;
}

// Returns null unless the state is Ready. The caller shares ownership, so the mesh outlives a
// later state change.
std::shared_ptr<const ContactMesh> character_mesh_ready(const CharacterModel& model) {
  std::lock_guard lock(model.mesh_mutex);
  return model.mesh_state.status == MeshStatus::Ready ? model.mesh_state.mesh : nullptr;
}

MeshState character_mesh_state(const CharacterModel& model) {
  std::lock_guard lock(model.mesh_mutex);
  return model.mesh_state;
}

// Replaces status, mesh and error under one lock, so a reader never sees a new status beside an
// old mesh.
void character_set_mesh_state(CharacterModel& model, MeshState state) {
  std::lock_guard lock(model.mesh_mutex);
  model.mesh_state = std::move(state);
}

// Built on the first call, which C++ makes thread-safe for a local static. Positions follow the
// sorted order, so they are not vmc::arkit_name indexes.
const std::vector<std::string>& arkit_names_sorted() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < vmc::kArkitCount; ++i) out.emplace_back(vmc::arkit_name(i));
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

// The lock is held through reading and building, so a second caller waits and then gets the same
// mesh instead of building another. Failures are not cached: the next call reads the file again.
base::Result<std::shared_ptr<const DisplayMesh>, std::string> character_display_mesh(CharacterModel& model) {
  std::lock_guard lock(model.display_mutex);
  if (model.display_mesh) return model.display_mesh;
  if (!model.setup) return base::unexpected(std::string(kTextCharacterUnsupported));
  auto bytes = platform::read_regular_file(model.path, kCharacterFileMaxBytes);
  if (!bytes) {
    if (bytes.error() == platform::FileErrc::too_large) return base::unexpected(std::string(kTextCharacterTooLarge));
    return base::unexpected(platform::read_error_text(bytes.error()));
  }
  auto scene = fbx::fbx_load_scene(bytes_of(*bytes));
  if (!scene) return base::unexpected(fbx::fbx_error_display(scene.error()));
  bytes->clear();
  bytes->shrink_to_fit();
  std::vector<rig::ExtraBone> extra;
  // Finger bones are passed as extras beside the bones of the setup; the list is empty if no
  // finger roles were stored.
  for (const auto& f : character_bone_ids(model)) extra.push_back({f.name, f.id});
  PLIMO_TRY_ASSIGN(surfaces, rig::rig_build_surfaces(*scene, rig::surface_rig_of(*model.setup), model.sha256, extra,
                                                     arkit_names_sorted()));
  model.display_mesh = std::make_shared<const DisplayMesh>(display_mesh_build(surfaces));
  return model.display_mesh;
}

// The upper chest role is tested before the table and so overrides it: "Chest" gives 54 when it is
// named as upper_chest_role and 8 otherwise. Unknown roles give 255, which no table entry uses.
std::uint8_t rig_role_human_bone(std::string_view role, std::optional<std::string_view> upper_chest_role) {
  if (upper_chest_role && *upper_chest_role == role) return 54;
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 21> kTable = {{
      {"Hips", 0},        {"UpperLeg.L", 1},  {"UpperLeg.R", 2},  {"LowerLeg.L", 3},  {"LowerLeg.R", 4},
      {"Foot.L", 5},      {"Foot.R", 6},      {"Spine", 7},       {"Chest", 8},       {"Neck", 9},
      {"Head", 10},       {"Shoulder.L", 11}, {"Shoulder.R", 12}, {"UpperArm.L", 13}, {"UpperArm.R", 14},
      {"LowerArm.L", 15}, {"LowerArm.R", 16}, {"Hand.L", 17},     {"Hand.R", 18},     {"Toe.L", 19},
      {"Toe.R", 20},
  }};
  for (const auto& [name, bone] : kTable) {
    if (name == role) return bone;
  }
  return 255;
}

}  // namespace plimo::rigwise
