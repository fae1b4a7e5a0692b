#pragma once
// Takes for the export tests: built in memory frame by frame, or written as real take files, and
// the outside programs (python3, assimp) that read what the exports write.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "plimo/core/recording/ptk.hpp"

namespace plimo::core::test {

// A take in memory. Frames carry body values (7 per bone: position x, y, z, rotation x, y, z, w)
// and blendshape values when the spans are not empty.
class TakeBuilder {
 public:
  explicit TakeBuilder(std::vector<std::string> bones, std::vector<std::string> shapes = {}, double fps = 60.0);
  TakeBuilder& frame(double time_ms, std::span<const float> body, std::span<const float> shapes = {});
  // A glove's own finger track: its bone names, then frames that carry it (7 values per bone).
  TakeBuilder& finger_bones(std::vector<std::string> names);
  TakeBuilder& frame_with_fingers(double time_ms, std::span<const float> body, std::span<const float> fingers);
  // totalFrames set to the frame count, as a finished take has it.
  PtkTake done() const;

 private:
  PtkTake take_;
};

// Writes take as a finished take file at path with the real writer; false on failure.
bool write_take_file(const PtkTake& take, const std::filesystem::path& path);

struct RunResult {
  int status = -1;  // exit status, -1 when the command did not end normally
  std::string out;  // standard output and standard error
};
RunResult run_command(const std::string& cmd);
std::string shell_quote(const std::string& s);

// The source folder's test tools.
std::string tool_path(const std::string& name);

}  // namespace plimo::core::test
