#pragma once
// A loaded character rig as JSON.
#include <functional>
#include <string>

#include "plimo/base/json_write.hpp"
#include "plimo/rig/character.hpp"

namespace plimo::tools {

// `more` writes further members at the end of the top-level object.
std::string character_rig_json(const rig::CharacterRig& rig, const std::function<void(base::json::Writer&)>& more = {});

}  // namespace plimo::tools
