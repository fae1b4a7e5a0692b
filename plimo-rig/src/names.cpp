/*
 * Small helpers for matching names of bones, roles and meshes, and for recording a mesh that is
 * left out. They share no state; the warning helper writes through its reference arguments, and
 * the others just read their input.
 */
#include "plimo/rig/names.hpp"

#include "plimo/rig/texts.hpp"

namespace plimo::rig {

bool role_in_list(std::span<const RoleBone> assignment, std::string_view role) {
  for (const auto& a : assignment) {
    if (a.role == role) return true;
  }
  return false;
}

// Lowercases A to Z, keeps a to z and digits, and drops the rest, so "Arm_L.01" gives "arml01".
// Different names can share a key, and a name without such characters gives an empty one.
std::string ascii_name_key(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      key.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      key.push_back(c);
    }
  }
  return key;
}

// "a:b.c" gives c, b, a. The views point into the caller's characters, which must outlive them.
// Inner empty pieces stay: "a..b" gives b, an empty piece, a.
std::vector<std::string_view> name_segments_from_right(std::string_view name) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  // Running one step past the end closes the last piece, so the list holds at least one entry when
  // back() is read.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.' || name[i] == ':') {
      pieces.push_back(name.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  // A trailing separator (or an empty name) ends the list without an empty piece.
  if (pieces.back().empty()) pieces.pop_back();
  return {pieces.rbegin(), pieces.rend()};
}

void surface_warn_mesh(std::string_view mesh_name, std::uint32_t& excluded_meshes, std::vector<std::string>& warnings,
                       std::string_view reason) {
  ++excluded_meshes;
  std::string w(mesh_name);
  w += kTextMeshLeftOut;
  w += reason;
  w += kTextMeshLeftOutEnd;
  warnings.push_back(std::move(w));
}

std::optional<std::size_t> bone_name_position(std::span<const std::string> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace plimo::rig
