#pragma once
// Take files for the take listing and export tests, written with the real take writer, and the
// outside programs that read what the exports write.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "plimo/core/recording/ptk.hpp"

namespace plimo::app::test {

// A take of `frames` frames at 60 fps with Hips and Spine (body) and two blendshapes on every
// frame; finished as a ".ptk" unless `finish` is false (then only "<path>.raw" exists).
bool write_take(const std::filesystem::path& path, int frames, bool finish = true,
                std::vector<std::string> shapes = {"jawOpen", "eyeBlinkLeft"});

// A finished take of `frames` frames at 30 fps holding only these blendshapes.
bool write_face_take(const std::filesystem::path& path, int frames, std::vector<std::string> shapes);

// The Blender character of the core's character export tests (face and teeth meshes with ARKit
// shape keys; "apply.fbx" with its transforms applied, "default.fbx" with its Armature scaled),
// made once per build folder: its folder, or empty with the reason in `error`.
std::filesystem::path blender_characters(std::string& error);

// A take of the test signal's body as an actor fed by it records it (its 20 bones in the order
// they are sent), `frames` frames at 30 fps stepping the signal 0.2 s each.
bool write_test_signal_take(const std::filesystem::path& path, int frames);

// The test signal's skeleton (every bone's offset in its first pose) with toes, parents first, as
// the file the Blender characters of its shape are built from: in the build folder, so that their
// Blender run sees the same argument every time.
std::filesystem::path test_signal_skeleton();

// Blender characters of the test signal's shape whose bones keep the Armature's axes (core's
// fbx_retarget_blender.py "humanoid", one NAME:OPTIONS spec each), made once per build folder
// under `cache`: their folder, or empty with the reason in `error`.
std::filesystem::path test_signal_characters(const std::vector<std::string>& specs, const std::string& cache,
                                             std::string& error);

// A manifest at path listing these track files with their names.
bool write_manifest(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& tracks,
                    double duration_ms = 1000.0);

// A copy of the character FBX `from` at `to` with one byte flipped in the middle of its largest
// compressed array (a mesh's PolygonVertexIndex where there is one), as a damaged disk leaves it;
// empty, or the error's text.
std::string write_damaged_character(const std::filesystem::path& from, const std::filesystem::path& to);

struct RunResult {
  int status = -1;  // exit status, -1 when the command did not end normally
  std::string out;  // standard output and standard error
};
RunResult run_command(const std::string& cmd);
std::string shell_quote(const std::string& s);
// A tool of the core's tests (bvh_fk.py, anim_load.py).
std::string core_tool(const std::string& name);

}  // namespace plimo::app::test
