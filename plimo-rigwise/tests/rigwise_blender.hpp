#pragma once
// The Blender characters of the Rigwise tests (tests/tools/make-rigwise.py), made once per build
// folder: the plain humanoid, one with 70 bones and one whose hands carry no vertex. (The one of
// about 200,000 triangles is the benchmark's: under the sanitizers it would take the tests far
// too long.)
#include <filesystem>
#include <string>

#include "plimo/testsupport/blender.hpp"

namespace plimo::rigwise::test {

inline const testsupport::BlenderOutput& blender_characters() {
  static const testsupport::BlenderOutput made = [] {
    const std::string src = PLIMO_SOURCE_DIR;
    return testsupport::blender_output_once(
        {src + "/plimo-rigwise/tests/tools/make-rigwise.py", src + "/plimo-fbx/tests/tools/make_character.py"},
        {"plain", "many:bones=70", "nohands:nohands"}, std::filesystem::path(PLIMO_BINARY_DIR) / "plimo-rigwise",
        "blender-rigwise");
  }();
  return made;
}

inline std::filesystem::path blender_character(const std::string& name) {
  return blender_characters().dir / (name + ".fbx");
}

// plimo-rig's humanoid with three-bone fingers, quads, n-gons, two materials, six-group vertices
// and ARKit shape keys (plimo-rig/tests/tools/make-hands.py), mixamo names.
inline const testsupport::BlenderOutput& blender_fingers() {
  static const testsupport::BlenderOutput made = [] {
    const std::string src = PLIMO_SOURCE_DIR;
    const std::string tools = src + "/plimo-rig/tests/tools/";
    return testsupport::blender_output_once(
        {tools + "make-hands.py", tools + "make-characters.py", src + "/plimo-fbx/tests/tools/make_character.py"},
        {"fingers:scheme=mixamo"}, std::filesystem::path(PLIMO_BINARY_DIR) / "plimo-rigwise", "blender-fingers");
  }();
  return made;
}

}  // namespace plimo::rigwise::test
