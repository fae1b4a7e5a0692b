#pragma once
// Files that Blender makes for the tests (characters exported as FBX), made once per build
// folder: Blender is slow to start, and every test runs as a process of its own, twice in CI.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plimo::testsupport {

struct BlenderOutput {
  std::filesystem::path dir;  // where the script wrote its files
  std::string error;          // why they are missing; empty when they are there
};

// Runs `blender -b --factory-startup --python SCRIPT -- DIR ARGS...` unless DIR already holds its
// output. DIR is cache_root/<prefix>-<hash of the inputs' contents and the arguments>, so a
// changed script or argument makes new files; `inputs` are the script first, then every file it
// reads. A lock in cache_root makes parallel test processes wait for the first one's run.
BlenderOutput blender_output_once(const std::vector<std::filesystem::path>& inputs,
                                  const std::vector<std::string>& args, const std::filesystem::path& cache_root,
                                  std::string_view prefix);

}  // namespace plimo::testsupport
