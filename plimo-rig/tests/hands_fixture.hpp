#pragma once
// The Blender characters with fingers and skinned meshes (tests/tools/make-hands.py), made once
// per build folder and shared by the tests that read them.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "plimo/testsupport/blender.hpp"

namespace plimo::rig::test {

struct HandsCharacter {
  std::string name;
  std::string scheme;
  bool ends = false;
};

// gtest names a case by its character.
inline void PrintTo(const HandsCharacter& c, std::ostream* os) { *os << c.name; }

inline const std::vector<HandsCharacter> kHands = {
    {"mixamo", "mixamo"}, {"mixamo_ends", "mixamo", true}, {"rigify", "rigify"}, {"rigify_ends", "rigify", true},
    {"vrm", "vrm"},       {"vrm_ends", "vrm", true},       {"biped", "biped"},   {"biped_ends", "biped", true},
    {"unreal", "unreal"}, {"unreal_ends", "unreal", true},
};

inline const testsupport::BlenderOutput& hands() {
  static const testsupport::BlenderOutput made = [] {
    std::vector<std::string> specs;
    for (const auto& c : kHands) specs.push_back(c.name + ":scheme=" + c.scheme + (c.ends ? ",ends" : ""));
    const std::string tools = std::string(PLIMO_SOURCE_DIR) + "/plimo-rig/tests/tools/";
    return testsupport::blender_output_once(
        {tools + "make-hands.py", tools + "make-characters.py",
         std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py"},
        specs, std::filesystem::path(PLIMO_BINARY_DIR) / "plimo-rig", "blender-hands");
  }();
  return made;
}

}  // namespace plimo::rig::test
