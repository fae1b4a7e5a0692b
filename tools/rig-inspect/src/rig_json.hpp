#pragma once
// A loaded character rig as JSON.
#include <string>

#include "plimo/rig/character.hpp"

namespace plimo::tools {

std::string character_rig_json(const rig::CharacterRig& rig);

}  // namespace plimo::tools
