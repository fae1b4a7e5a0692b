// Settings and scene files are user files and API bodies: any bytes must read to a record or to
// an error, and whatever reads back must write and read again to the same compact text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/config/settings_codec.hpp"

using namespace plimo::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto s = settings_from_json_text(text)) {
    const std::string once = settings_to_json(*s);
    auto again = settings_from_json_text(once);
    if (!again) std::abort();
    const std::string twice = settings_to_json(*again);
    if (once != twice) std::abort();
  }

  if (auto sc = scene_from_json_text(text)) {
    const std::string once = scene_to_json(*sc);
    auto again = scene_from_json_text(once);
    if (!again) std::abort();
    const std::string twice = scene_to_json(*again);
    if (once != twice) std::abort();
  }
  return 0;
}
