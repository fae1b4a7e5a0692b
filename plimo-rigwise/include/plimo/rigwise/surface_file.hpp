#pragma once
// The skinned-surface document: a character's surfaces (the records of plimo-rig) as the compact
// JSON the surface cache stores, read back by the strict record rules, and the invariants every
// user of a surface relies on, checked after reading since a stored file can say anything.
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/json_read.hpp"
#include "plimo/base/result.hpp"
#include "plimo/rig/surface.hpp"

namespace plimo::rigwise {

// Compact JSON: keys in field order, "morphs" only when the vertex has some, "material" only when
// it has one, "postBone" -2 for a mesh without a transform after skinning. Numbers that are not
// finite are written as null (such a document cannot be read back).
std::string skinned_surface_to_json(const rig::SkinnedSurface& surface);

// The whole text is one document. Forms and types only: nothing is compared or range-checked
// here (see skinned_surface_check). "postBone" -2 reads as a mesh without a post transform.
base::Result<rig::SkinnedSurface, base::json::ReadError> skinned_surface_from_json(std::string_view text);

// The first broken invariant, or none: roles, boneIds and restBones of one length; root a bone
// slot; every influence and postBone a slot or an allowed negative value (-1; -2 only for
// postBone); triangles in threes naming vertices of their own mesh; 1 to 4 influences per
// vertex, weights in 0..1 summing to 1 within 0.001; positions, rotations, local positions,
// morph offsets and post matrices finite.
std::optional<std::string> skinned_surface_check(const rig::SkinnedSurface& surface);

// Texts of the check (they never reach a user: a cache that fails it is rebuilt).
inline constexpr std::string_view kTextSurfaceSlots = "bone slot lists differ in length";
inline constexpr std::string_view kTextSurfaceRoot = "root is not a bone slot";
inline constexpr std::string_view kTextSurfaceBone = "a bone index is not a bone slot";
inline constexpr std::string_view kTextSurfaceTriangles = "a triangle list is not in threes";
inline constexpr std::string_view kTextSurfaceIndex = "a triangle names a vertex its mesh does not have";
inline constexpr std::string_view kTextSurfaceInfluences = "a vertex has no influence or more than four";
inline constexpr std::string_view kTextSurfaceWeights = "a vertex's weights are not a partition of 1";
inline constexpr std::string_view kTextSurfaceNotFinite = "a number is not finite";

}  // namespace plimo::rigwise
