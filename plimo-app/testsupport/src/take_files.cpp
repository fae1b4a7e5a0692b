/*
 * Builds the fixtures that tests work on: short takes with computed motion, a manifest, a
 * corrupted copy of an FBX file and characters generated through Blender scripts, plus helpers for
 * running shell commands. The take writers share one path: fill a header, open the writer, write
 * the frames in time order, finish, and return false at the first step that fails. The character
 * functions report through an error string and an empty path instead. test_signal_characters
 * writes the skeleton file first, because the script's arguments and inputs both name it.
 */
#include "plimo/app/testsupport/take_files.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "plimo/base/json_write.hpp"
#include "plimo/core/recording/fbx/binary.hpp"
#include "plimo/core/recording/take_manifest.hpp"
#include "plimo/testsupport/blender.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/vmc/bones.hpp"
#include "plimo/vmc/test_signal.hpp"

namespace plimo::app::test {

// Returns an empty string on success and an error text otherwise. The file is parsed only to
// locate a compressed array; the damage is then done on the raw bytes, so the length and the
// surrounding node structure stay as they were.
std::string write_damaged_character(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string bytes = testsupport::slurp(from);
  // The offset computed further down subtracts this buffer's start from the array's data pointer,
  // so the parsed arrays have to point into this same buffer.
  auto file = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  auto doc = core::fbx_read_file(file);
  if (!doc) return doc.error();
  const core::FbxArray* target = nullptr;
  bool vertex_index = false;
  std::vector<const core::FbxDocNode*> stack;
  for (const auto& n : doc->nodes) stack.push_back(&n);
  while (!stack.empty()) {
    const core::FbxDocNode* n = stack.back();
    stack.pop_back();
    for (const auto& c : n->children) stack.push_back(&c);
    for (const auto& v : n->properties) {
      const auto* a = std::get_if<core::FbxArray>(&v);
      if (a == nullptr || a->encoding != 1) continue;
      const bool vi = n->name == "PolygonVertexIndex";
      // PolygonVertexIndex beats arrays of other names whatever their size; within the same kind
      // the larger wins. A 900-byte array of another name gives way to a 40-byte
      // PolygonVertexIndex, which then yields only to a bigger PolygonVertexIndex.
      if (target == nullptr || (vi && !vertex_index) || (vi == vertex_index && a->data.size() > target->data.size())) {
        target = a;
        vertex_index = vi;
      }
    }
  }
  if (target == nullptr) return "no compressed array in " + from.string();
  std::string damaged = bytes;
  // Aims at the middle of the compressed data: an array of 300 bytes starting at file offset 1000
  // is hit at 1150. XOR with a nonzero mask changes the byte whatever it held.
  const std::size_t at = static_cast<std::size_t>(target->data.data() - file->data()) + target->data.size() / 2;
  damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
  testsupport::write_file(to.parent_path(), to.filename().string(), damaged);
  return {};
}

// With finish false the frames are flushed but ptk_writer_finish is not called, which gives tests
// an unfinished take.
bool write_take(const std::filesystem::path& path, int frames, bool finish, std::vector<std::string> shapes) {
  core::PtkHeader h;
  h.fps = 60.0;
  h.tracks.boneNames = {"Hips", "Spine"};
  h.tracks.blendshapeNames = std::move(shapes);
  h.performerId = 1;
  h.recordedAt = "2026-01-01T00:00:00Z";
  // Counted from the header, since shapes has been moved from by now.
  const std::size_t n_shapes = h.tracks.blendshapeNames.size();
  auto w = core::ptk_writer_open(path, h);
  if (!w) return false;
  for (int f = 0; f < frames; ++f) {
    const float a = 0.02f * static_cast<float>(f);
    // Seven floats per bone in the order of boneNames: position x, y, z, then a quaternion x, y,
    // z, w. Hips sways along x and turns about y by the angle a, so frame 0 has no rotation and
    // frame 50 is turned by 1 radian; Spine stays fixed.
    const std::vector<float> body = {
        0.1f * std::sin(a), 0.95f, 0, 0, std::sin(a / 2), 0, std::cos(a / 2), 0, 0.1f, 0, 0, 0, 0, 1};
    std::vector<float> shape_values(n_shapes);
    // Stays within 0 to 1, with each shape one radian ahead of the one before so that their curves
    // differ.
    for (std::size_t s = 0; s < n_shapes; ++s) shape_values[s] = 0.5f + 0.5f * std::sin(a + static_cast<float>(s));
    // The blendshape flag is set only when the header names shapes, so flags and values agree for
    // an empty list.
    const std::uint8_t flags = core::FLAG_BODY | (n_shapes > 0 ? core::FLAG_BLENDSHAPES : 0);
    if (!core::ptk_writer_write_frame(*w, f * 1000.0 / 60.0, flags, body, shape_values, {}, {})) return false;
  }
  if (!finish) return core::ptk_writer_flush(*w).has_value();
  return core::ptk_writer_finish(std::move(*w)).has_value();
}

// A take without bones: the body is empty and only the blendshape flag is set.
bool write_face_take(const std::filesystem::path& path, int frames, std::vector<std::string> shapes) {
  core::PtkHeader h;
  h.fps = 30.0;
  h.tracks.blendshapeNames = std::move(shapes);
  h.performerId = 1;
  h.recordedAt = "2026-01-01T00:00:00Z";
  const std::size_t n = h.tracks.blendshapeNames.size();
  auto w = core::ptk_writer_open(path, h);
  if (!w) return false;
  for (int f = 0; f < frames; ++f) {
    std::vector<float> values(n);
    // Steps through 0, 0.25, 0.5, 0.75 and 1, all exact as floats, so tests can compare without a
    // tolerance. Frame 3 of shape 4 gives 7 % 5 = 2, hence 0.5.
    for (std::size_t s = 0; s < n; ++s) values[s] = 0.25f * static_cast<float>((f + static_cast<int>(s)) % 5);
    if (!core::ptk_writer_write_frame(*w, f * 1000.0 / 30.0, core::FLAG_BLENDSHAPES, {}, values, {}, {})) return false;
  }
  return core::ptk_writer_finish(std::move(*w)).has_value();
}

// error is overwritten on each call and is empty on success; on failure the returned path is
// empty.
std::filesystem::path blender_characters(std::string& error) {
  const std::string src = PLIMO_SOURCE_DIR;
  const auto made = testsupport::blender_output_once(
      {src + "/plimo-core/tests/tools/fbx_retarget_blender.py", src + "/plimo-fbx/tests/tools/make_character.py"},
      {"make"}, std::filesystem::path(PLIMO_BINARY_DIR) / "plimo-core", "fbx-retarget-characters");
  error = made.error;
  return made.error.empty() ? made.dir : std::filesystem::path();
}

bool write_test_signal_take(const std::filesystem::path& path, int frames) {
  core::PtkHeader h;
  h.fps = 30.0;
  // Track names come from the pose at 0, and the frames below append values in pose order, so
  // test_signal_pose must list the same bones in the same order for each argument.
  for (const vmc::TestSignalBone& b : vmc::test_signal_pose(0))
    h.tracks.boneNames.emplace_back(vmc::human_bone_name(b.bone));
  h.performerId = 1;
  h.recordedAt = "2026-01-01T00:00:00Z";
  auto w = core::ptk_writer_open(path, h);
  if (!w) return false;
  for (int f = 0; f < frames; ++f) {
    std::vector<float> body;
    // The pose argument advances by 0.2 per frame while the timestamp advances by 1000/30 ms:
    // frame 5 holds the pose at 1.0, stamped about 166.7 ms.
    for (const vmc::TestSignalBone& b : vmc::test_signal_pose(0.2f * static_cast<float>(f))) {
      body.insert(body.end(), b.position.begin(), b.position.end());
      body.insert(body.end(), b.rotation.begin(), b.rotation.end());
    }
    if (!core::ptk_writer_write_frame(*w, f * 1000.0 / 30.0, core::FLAG_BODY, body, {}, {}, {})) return false;
  }
  return core::ptk_writer_finish(std::move(*w)).has_value();
}

// Writes a JSON array of bones with name, parent and offset, taking the offsets from the pose at
// 0, and returns its path.
std::filesystem::path test_signal_skeleton() {
  namespace json = base::json;
  using vmc::HumanBone;
  std::map<HumanBone, std::array<float, 3>> offsets;
  for (const auto& b : vmc::test_signal_pose(0)) offsets[b.bone] = b.position;
  // The toes get fixed offsets here, replacing whatever the pose may have supplied.
  offsets[vmc::bone::LeftToes] = {0, -0.05f, 0.12f};
  offsets[vmc::bone::RightToes] = {0, -0.05f, 0.12f};
  json::Array bones;
  for (const HumanBone b : vmc::kParentsFirstOrder) {
    const auto at = offsets.find(b);
    if (at == offsets.end()) continue;
    HumanBone p = b;
    // Climbs to the nearest ancestor that has an offset. If B between A and C is left out, C names
    // A as its parent, so no entry refers to a bone absent from the file. A bone with no such
    // ancestor gets an empty JSON value.
    do {
      p = vmc::human_bone_parent(p);
    } while (p != vmc::kNoBone && offsets.count(p) == 0);
    json::Object o;
    o.insert_or_assign("name", std::string(vmc::human_bone_name(b)));
    o.insert_or_assign("parent", p == vmc::kNoBone ? json::Value() : json::Value(std::string(vmc::human_bone_name(p))));
    json::Array offset;
    for (const float v : at->second) offset.push_back(static_cast<double>(v));
    o.insert_or_assign("offset", std::move(offset));
    bones.push_back(std::move(o));
  }
  const std::filesystem::path dir = std::filesystem::path(PLIMO_BINARY_DIR) / "plimo-app";
  // Parallel test processes write the same bytes; each renames its own copy into place.
  const std::filesystem::path own = testsupport::write_file(dir, "test-signal-skeleton." + std::to_string(::getpid()),
                                                            json::to_compact(json::Value(std::move(bones))));
  const std::filesystem::path path = dir / "test-signal-skeleton.json";
  // Both names are in one directory, so the rename replaces the target in one step and a reader
  // finds a complete file. It throws on failure.
  std::filesystem::rename(own, path);
  return path;
}

std::filesystem::path test_signal_characters(const std::vector<std::string>& specs, const std::string& cache,
                                             std::string& error) {
  const std::string src = PLIMO_SOURCE_DIR;
  const std::filesystem::path skeleton = test_signal_skeleton();
  std::vector<std::string> args = {"humanoid", skeleton.string()};
  args.insert(args.end(), specs.begin(), specs.end());
  const auto made =
      testsupport::blender_output_once({src + "/plimo-core/tests/tools/fbx_retarget_blender.py",
                                        src + "/plimo-fbx/tests/tools/make_character.py", skeleton},
                                       args, std::filesystem::path(PLIMO_BINARY_DIR) / "plimo-app", cache);
  error = made.error;
  return made.error.empty() ? made.dir : std::filesystem::path();
}

bool write_manifest(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& tracks,
                    double duration_ms) {
  core::TakeManifest m;
  m.scene = "Main";
  m.recordedAt = "2026-01-01T00:00:00Z";
  m.durationMs = duration_ms;
  std::int64_t id = 1;
  // Ids run from 1 in the order of the given pairs.
  for (const auto& [name, file] : tracks) m.tracks.push_back(core::ManifestTrack{id++, name, file, std::nullopt});
  return core::take_manifest_save(path, m).has_value();
}

// The text goes to the shell as it is, so arguments with spaces or quotes need shell_quote first.
// Standard error is folded into the same output.
RunResult run_command(const std::string& cmd) {
  RunResult r;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  // pclose waits for the shell to end, so it comes after the output is read to its end. An exit
  // code of 3 gives status 3; an end by signal gives -1.
  const int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Inside single quotes the shell treats everything but the quote itself literally, so a quote
// closes the string, adds an escaped one and reopens it: it's becomes 'it'\''s'. An empty string
// becomes '', still one argument.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string core_tool(const std::string& name) {
  return std::string(PLIMO_SOURCE_DIR) + "/plimo-core/tests/tools/" + name;
}

}  // namespace plimo::app::test
