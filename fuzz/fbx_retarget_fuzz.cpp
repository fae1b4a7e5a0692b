// A character FBX comes from a user and may be anything; the take put on it is fixed here. Any
// document read from the bytes must be retargeted or refused: a refusal leaves the document as it
// was read and names its problems (each issue with one of the known codes and a text), a success
// gives a file that reads back in the character's own version with the counts the take implies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "plimo/core/recording/fbx/binary.hpp"
#include "plimo/core/recording/fbx/retarget.hpp"
#include "plimo/core/recording/fbx/take_export.hpp"

using namespace plimo::core;

namespace {

// The seeds' character: seven bones at these offsets (metres, as recorded) and one expression.
const char* const kBones[] = {"Hips", "Spine", "Chest", "Neck", "Head", "LeftUpperLeg", "RightUpperLeg"};
const float kOffsets[][3] = {{0, 0.95f, 0},    {0, 0.1f, 0.01f},  {0, 0.15f, 0},     {0, 0.2f, 0},
                             {0, 0.1f, 0.02f}, {0.1f, -0.05f, 0}, {-0.1f, -0.05f, 0}};

PtkTake make_take() {
  PtkTake t;
  t.header.fps = 30;
  for (const char* b : kBones) t.header.tracks.boneNames.emplace_back(b);
  t.header.tracks.blendshapeNames = {"jawOpen", "eyeBlink_L"};
  for (int k = 0; k < 3; ++k) {
    t.frames.push_back(PtkFrameEntry{k * 100.0 / 3, t.values.size(), FLAG_BODY | FLAG_BLENDSHAPES});
    for (std::size_t i = 0; i < std::size(kBones); ++i) {
      const float turn = 0.1f * static_cast<float>(k);
      t.values.insert(t.values.end(),
                      {kOffsets[i][0], kOffsets[i][1] + (i == 0 ? turn : 0), kOffsets[i][2], turn, 0, 0, 1});
    }
    t.values.insert(t.values.end(), {0.25f * static_cast<float>(k), 0.5f});
  }
  t.header.totalFrames = t.frames.size();
  return t;
}

const std::set<std::string> kCodes = {"FACE_SOURCE_DUPLICATE",
                                      "FACE_SHAPE_UNSUPPORTED",
                                      "FACE_MESH_INVALID",
                                      "FACE_CHANNEL_DUPLICATE",
                                      "UNSUPPORTED_RECORDED_BONE",
                                      "SOURCE_NAME_MISSING",
                                      "BONE_MISSING",
                                      "BONE_DUPLICATE",
                                      "SOURCE_NAME_DUPLICATE",
                                      "PARENT_MISMATCH",
                                      "INSUFFICIENT_OFFSETS",
                                      "RIG_OFFSETS_MISMATCH",
                                      "INVALID_UNIT",
                                      "HIERARCHY_CYCLE",
                                      "ROOT_TRANSFORM",
                                      "ROTATION_ORDER"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PtkTake take = make_take();
  static const TakeSkeleton skeleton = *take_skeleton_select(take);
  static const FbxTimeline timeline = *fbx_timeline_build(take, std::nullopt);
  auto doc = fbx_read_file(std::span<const std::uint8_t>(data, size));
  if (!doc) return 0;
  auto before = fbx_write_file(*doc);
  std::vector<std::string> notes;
  auto done = fbx_retarget_to_character(take, timeline, skeleton, *doc, notes);
  if (!done) {
    const FbxExportError& e = done.error();
    if (e.kind == FbxExportError::Kind::Mismatch) {
      if (e.issues.empty()) std::abort();
      for (const FbxIssue& i : e.issues) {
        if (kCodes.count(i.code) == 0 || i.message.empty()) std::abort();
      }
      // Refused before the write-back: the document is as it was read.
      auto after = fbx_write_file(*doc);
      if (before.has_value() != after.has_value() || (before && *before != *after)) std::abort();
    } else if (e.text.empty()) {
      std::abort();
    }
    return 0;
  }
  if (done->bones != skeleton.bones.size() || done->face_channels > 16 || notes.empty()) std::abort();
  auto back = fbx_read_file(done->data);
  if (!back || back->version != doc->version) std::abort();
  return 0;
}
