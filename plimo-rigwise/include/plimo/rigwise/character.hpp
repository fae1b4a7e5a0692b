#pragma once
// A character FBX file once loaded for self-retargeting: its identity (path, name, SHA-256), the
// rig builder's roles, issues and shared rest setup, its skeleton bones and finger roles, and the
// two slots that change afterwards, each behind its own lock: the state of mesh preparation and
// the preview mesh, built on first request.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/rig/fingers.hpp"
#include "plimo/rig/roles.hpp"
#include "plimo/rig/setup.hpp"
#include "plimo/rigwise/contact_mesh.hpp"
#include "plimo/rigwise/display_mesh.hpp"

namespace plimo::rigwise {

enum class MeshStatus : std::uint8_t { None, Preparing, Ready, Failed };
// "none", "preparing", "ready", "failed".
std::string_view mesh_status_word(MeshStatus status);

struct MeshState {
  MeshStatus status = MeshStatus::None;
  std::shared_ptr<const ContactMesh> mesh;  // Ready
  std::string error;                        // Failed
};

struct CharacterBone {
  std::string name;
  std::int64_t id = 0;
  std::optional<std::int64_t> parent;
};

// A finger bone with the finger role it fills.
struct FingerBone {
  std::string name;
  std::string role;
  std::int64_t id = 0;
};

struct CharacterModel {
  std::filesystem::path path;
  std::string name;    // the file stem
  std::string sha256;  // of the bytes loaded
  rig::RoleDetection roles;
  std::vector<std::string> issues;
  std::vector<rig::FingerRest> finger_setup;
  std::vector<FingerBone> finger_bones;  // per finger_setup entry whose bone is known
  std::vector<CharacterBone> bones;      // every "Root" or "LimbNode" model, in file order
  std::optional<rig::FingerRoles> finger_roles;
  std::shared_ptr<const rig::RigSetup> setup;
  std::uint64_t bone_count = 0;

  mutable std::mutex mesh_mutex;
  MeshState mesh_state;
  mutable std::mutex display_mutex;
  std::shared_ptr<const DisplayMesh> display_mesh;
};

// Character files above this are refused before they are read.
inline constexpr std::uint64_t kCharacterFileMaxBytes = 536'870'912;
inline constexpr std::string_view kTextCharacterTooLarge = "캐릭터 파일이 너무 커요 (512 MiB 이하만 읽어요)";
// "{path}을(를) 읽을 수 없어요: {reason}".
inline constexpr std::string_view kTextCharacterUnreadable = "을(를) 읽을 수 없어요: ";
inline constexpr std::string_view kTextCharacterUnsupported = "이 캐릭터는 리그 설정이 없어 미리보기를 만들 수 없어요";
inline constexpr std::string_view kTextPathNotUtf8 = "path contains invalid UTF-8 characters";

// Reads the file (only a regular file, at most kCharacterFileMaxBytes), loads the rig with the
// overrides and derives the rest. A rig without setup loads too ("supported" false).
base::Result<std::shared_ptr<CharacterModel>, std::string> character_load(const std::filesystem::path& path,
                                                                          const rig::RoleOverrides& overrides);

// The file stem: the file name without its last extension; a name whose only dot leads stays
// whole; "." and ".." give nothing. Bytes that are not UTF-8 become U+FFFD.
std::string character_name_of(const std::filesystem::path& path);

// The status view: {"path", "name", "sha256", "supported", "issues", "boneCount", "mapping",
// "bones", "hipHeightCm", "fingerRoles", "mesh", "meshError"}; fails with kTextPathNotUtf8.
base::Result<base::json::Value, std::string> character_info(const CharacterModel& model);

std::vector<FingerBone> character_bone_ids(const CharacterModel& model);

// The contact mesh once preparation has made one, else null.
std::shared_ptr<const ContactMesh> character_mesh_ready(const CharacterModel& model);
MeshState character_mesh_state(const CharacterModel& model);
void character_set_mesh_state(CharacterModel& model, MeshState state);

// Built once (the file read again, surfaces with the finger bones and the 52 ARKit shapes) and
// then kept; a failure keeps nothing. Never call it holding the mesh lock.
base::Result<std::shared_ptr<const DisplayMesh>, std::string> character_display_mesh(CharacterModel& model);

// The 52 ARKit blend-shape names in ascending byte order.
const std::vector<std::string>& arkit_names_sorted();

// HumanBone of a rig role (exact, case-sensitive); the upper-chest role, when given, is 54;
// 255 for every other name.
std::uint8_t rig_role_human_bone(std::string_view role, std::optional<std::string_view> upper_chest_role);

}  // namespace plimo::rigwise
