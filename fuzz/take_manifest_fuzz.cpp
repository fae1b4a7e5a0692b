// Manifests are user files: any bytes must read to a manifest or to an error; what reads must
// write and read back to the same text, and no track may resolve outside its take folder.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "plimo/core/recording/take_manifest.hpp"

using namespace plimo::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = take_manifest_from_json(text);
  (void)manifest_track_from_json_text(text);
  if (!m) return 0;
  const std::filesystem::path folder = "/takes/t";
  for (const auto& t : m->tracks) {
    if (auto p = manifest_track_path(folder, t)) {
      if (p->parent_path() != folder || p->filename() == ".." || p->filename() == ".") std::abort();
    }
  }
  if (!std::isfinite(m->durationMs)) return 0;
  const std::string once = take_manifest_to_json(*m);
  auto again = take_manifest_from_json(once);
  if (!again) std::abort();
  if (take_manifest_to_json(*again) != once) std::abort();
  return 0;
}
