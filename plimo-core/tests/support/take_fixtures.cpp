/*
 * Builds takes in memory, saves them through the real ptk writer and runs shell commands.
 * TakeBuilder appends every frame's floats to one shared array and keeps a time, an offset and
 * flags per frame; write_take_file replays such a take frame by frame. tool_path, shell_quote and
 * run_command can be combined to start a test tool and collect its status and output.
 */
#include "take_fixtures.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace plimo::core::test {

TakeBuilder::TakeBuilder(std::vector<std::string> bones, std::vector<std::string> shapes, double fps) {
  take_.header.fps = fps;
  take_.header.tracks.boneNames = std::move(bones);
  take_.header.tracks.blendshapeNames = std::move(shapes);
  take_.header.performerId = 1;
  take_.header.recordedAt = "2026-01-01T00:00:00Z";
}

TakeBuilder& TakeBuilder::frame(double time_ms, std::span<const float> body, std::span<const float> shapes) {
  std::uint8_t flags = 0;
  if (!body.empty()) flags |= FLAG_BODY;
  if (!shapes.empty()) flags |= FLAG_BLENDSHAPES;
  // The offset is the array's size before this frame's floats go in, so the entry must be pushed
  // first. After one frame of 14 body and 3 shape values, the next starts at 17.
  take_.frames.push_back(PtkFrameEntry{time_ms, take_.values.size(), flags});
  take_.values.insert(take_.values.end(), body.begin(), body.end());
  take_.values.insert(take_.values.end(), shapes.begin(), shapes.end());
  return *this;
}

TakeBuilder& TakeBuilder::finger_bones(std::vector<std::string> names) {
  take_.header.tracks.fingerBoneNames = std::move(names);
  return *this;
}

TakeBuilder& TakeBuilder::frame_with_fingers(double time_ms, std::span<const float> body,
                                             std::span<const float> fingers) {
  std::uint8_t flags = FLAG_FINGERS;
  if (!body.empty()) flags |= FLAG_BODY;
  take_.frames.push_back(PtkFrameEntry{time_ms, take_.values.size(), flags});
  take_.values.insert(take_.values.end(), body.begin(), body.end());
  take_.values.insert(take_.values.end(), fingers.begin(), fingers.end());
  return *this;
}

PtkTake TakeBuilder::done() const {
  PtkTake t = take_;
  t.header.totalFrames = t.frames.size();
  return t;
}

bool write_take_file(const PtkTake& take, const std::filesystem::path& path) {
  PtkHeader h = take.header;
  h.totalFrames = 0;
  h.durationMs = 0;
  auto w = ptk_writer_open(path, h);
  if (!w) return false;
  for (std::size_t i = 0; i < take.frames.size(); ++i) {
    const PtkFrame f = ptk_frame_view(take, i);
    if (!ptk_writer_write_frame(*w, f.time, f.flags, f.body, f.blendshapes, f.fingers, f.props)) return false;
  }
  return ptk_writer_finish(std::move(*w)).has_value();
}

RunResult run_command(const std::string& cmd) {
  RunResult r;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  // The output has been read to its end by now, so the child cannot block on a full pipe while
  // pclose waits. Exit code 3 gives 3; death by a signal gives -1.
  const int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string tool_path(const std::string& name) {
  return std::string(PLIMO_SOURCE_DIR) + "/plimo-core/tests/tools/" + name;
}

}  // namespace plimo::core::test
