#pragma once
// Mapping of foreign skeleton bone names (rig namespaces, .L/.R suffixes, one-letter mocap sides,
// numbered finger joints) onto the humanoid bone set.
#include <optional>
#include <string_view>

#include "plimo/vmc/bones.hpp"

namespace plimo::core {

// Cuts a name down to its bone part: trims Unicode white space at both ends, keeps what follows
// the last '|' or ':', then drops `prefix` and one '_', '-' or ' ' after it when something follows.
// An empty prefix means none. The result is a sub-range of `name`; nothing is copied.
std::string_view normalize_bone_name(std::string_view name, std::string_view prefix = {});

// The humanoid bone a free-form name denotes, or none. Exact names and aliases are matched
// without allocating; the looser rules after them work on two short copies.
std::optional<vmc::HumanBone> match_humanoid_bone(std::string_view name);

// Finger number (0 thumb, 1 index, 2 middle, 3 ring, 4 little) of the first finger keyword found
// anywhere in `text`, or none.
std::optional<int> bone_alias_lookup(std::string_view text);

}  // namespace plimo::core
