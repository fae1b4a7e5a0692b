#pragma once
// The preview mesh of a character as one byte block ("PVDM", version 2) the user interface skins
// itself: four influences per vertex (rest-frame position, weight, bone), triangles, the bones'
// rest rotations, blend-shape offsets, the role names and a material value per vertex.
#include <cstdint>
#include <vector>

#include "plimo/rig/surface.hpp"

namespace plimo::rigwise {

using DisplayMesh = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kDisplayMeshVersion = 2;

// Equal vertices of a mesh (same rest position, influences, morphs and material, compared bit
// for bit) are merged first. Triangles naming a vertex their mesh does not have are left out.
DisplayMesh display_mesh_build(const rig::SkinnedSurface& surface);

}  // namespace plimo::rigwise
