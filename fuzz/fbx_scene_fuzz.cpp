// Character FBX files come from users and may be cut off, corrupt or hostile: any bytes must give
// a scene or an FbxError with a text, never a read outside the input or an allocation the file
// cannot justify (the fuzzer's memory limit catches those), and every blend shape channel of a
// scene has the vertex values its indexes need.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "plimo/fbx/scene.hpp"

using namespace plimo::fbx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto scene = fbx_load_scene(bytes);
  if (!scene) {
    if (scene.error().text().empty()) std::abort();
    return 0;
  }
  for (const auto& ch : scene->blend_shape_channels) {
    if (ch.indexes.empty() || ch.vertices.size() / 3 < ch.indexes.size()) std::abort();
  }
  return 0;
}
