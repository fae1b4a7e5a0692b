#pragma once
// A character's finger roles and skinned surfaces as JSON members of rig-inspect's output.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "plimo/base/json_write.hpp"
#include "plimo/base/result.hpp"
#include "plimo/rig/character.hpp"

namespace plimo::tools {

// "fingers": the finger roles, their issues and the finger rest entries.
void write_fingers(base::json::Writer& w, const rig::CharacterRig& rig);

// "surfaces": the skinned surfaces as the preview builds them (the 52 ARKit shape names as
// targets, no extra bones), {"error": text} when the build fails, null without a rest setup.
void write_surfaces(base::json::Writer& w, const rig::CharacterRig& rig, std::span<const std::uint8_t> file);

// The proxy body of the character's surfaces (built as the self-retarget set-up builds it: no
// extra bones or shape targets, the default options, nothing kept) as a JSON document:
// "surface" (keys as in the surface cache file), "regions" (per mesh) and "warnings".
base::Result<std::string, std::string> proxy_json(const rig::CharacterRig& rig, std::span<const std::uint8_t> file);

}  // namespace plimo::tools
