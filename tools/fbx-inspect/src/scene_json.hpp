#pragma once
// The scene view of fbx-inspect: every field of an FbxScene as pretty JSON.
#include <string>

#include "plimo/fbx/scene.hpp"

namespace plimo::tools {

std::string fbx_scene_json(const fbx::FbxScene& scene);

}  // namespace plimo::tools
