#pragma once
// The 52 ARKit blendshapes in their fixed alphabetical order. Every array of face values in the
// program is indexed by this order; the names are what goes out in /VMC/Ext/Blend/Val.
#include <cstddef>
#include <optional>
#include <string_view>

namespace plimo::vmc {

inline constexpr std::size_t kArkitCount = 52;

// Name at index, letter case as sent on the wire. Empty for an index of 52 or more.
std::string_view arkit_name(std::size_t index);

// Index of the blendshape for the other side of the face, or index itself when it has no side.
// An index of 52 or more is a caller bug: throws std::logic_error.
std::size_t arkit_mirror_index(std::size_t index);

// Tolerant lookup of a blendshape name from outside (face apps, VMC input, FBX files): exact,
// then ASCII case-insensitive, then a letters-and-digits key with a trailing l/r read as
// Left/Right.
std::optional<std::size_t> arkit_find(std::string_view name);

}  // namespace plimo::vmc
