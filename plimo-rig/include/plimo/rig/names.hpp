#pragma once
// Small name rules the rig builder's users rely on: which role names count as present, how a
// blend shape channel's name is compared with a face-morph name, what a left-out mesh leaves on
// a skinned surface, and where a name stands in a name list.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/rig/transforms.hpp"

namespace plimo::rig {

// Whether some entry names exactly this role (byte for byte).
bool role_in_list(std::span<const RoleBone> assignment, std::string_view role);

// The ASCII letters and digits of a name, in order, letters lower-cased; all else dropped.
std::string ascii_name_key(std::string_view name);

// The pieces between "." and ":" from the last to the first; a trailing separator gives no
// empty piece, a name without one gives itself.
std::vector<std::string_view> name_segments_from_right(std::string_view name);

// A mesh left out of a skinned surface: one more in the count, one warning naming the mesh and
// the reason.
void surface_warn_mesh(std::string_view mesh_name, std::uint32_t& excluded_meshes, std::vector<std::string>& warnings,
                       std::string_view reason);

// The position of the first entry equal to name (byte for byte), or none.
std::optional<std::size_t> bone_name_position(std::span<const std::string> names, std::string_view name);

}  // namespace plimo::rig
