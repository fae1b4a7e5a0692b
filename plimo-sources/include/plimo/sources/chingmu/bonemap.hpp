#pragma once
// Saved bone maps: the segment rows of a ChingMu human, kept as "<host>_human<id>.bone_map.json"
// in the data folder's "boneMaps", so a human can be mapped when the server never sends its
// hierarchy. Written through the atomic JSON save after every skeleton built from a hierarchy.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/core/skeleton.hpp"

namespace plimo::sources::chingmu {

inline constexpr std::string_view kBoneMapFolder = "boneMaps";
// Far above the 150 rows the program writes (about 30 KiB).
inline constexpr std::uint64_t kBoneMapFileMaxBytes = 4u << 20;

// The host text with everything but letters, digits (any script), '-', '.', '@' and '_' turned
// into '_', then "_human<id>.bone_map.json".
std::string bone_map_file_name(std::string_view host, std::uint32_t human);

// Writes the rows with the atomic JSON save. The error names the step and the path.
base::Status<std::string> bone_map_save(const std::filesystem::path& folder, std::string_view host, std::uint32_t human,
                                        std::span<const core::SegmentRow> rows);

// The 150 rows of a saved map; none when the file is missing, unreadable, invalid, or maps fewer
// than 8 humanoid bones.
std::optional<std::vector<core::SegmentRow>> bone_map_load(const std::filesystem::path& folder, std::string_view host,
                                                           std::uint32_t human);

}  // namespace plimo::sources::chingmu
