// An actor's stored controls come from scene files that users edit: whatever the JSON holds, the
// reader gives a tree or its text and never faults; a tree it accepts passes validation, writes
// back as a tree that reads the same, and takes a fitted size without changing anything else.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "plimo/base/json_read.hpp"
#include "plimo/rigwise/controls_json.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rigwise = plimo::rigwise;
  namespace json = plimo::base::json;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  const plimo::rig::Controls c = rigwise::controls_from_json(*v);
  check(static_cast<bool>(rigwise::controls_check(c)));
  auto read = rigwise::controls_read_valid(*v);
  if (!read) {
    check(!read.error().empty());
    check(c == plimo::rig::controls_default());
    rigwise::ControlsReader reader;
    check(reader.read(1, *v).error == read.error());
    check(!rigwise::controls_with_source_scale(*v, 1.0));
    return 0;
  }
  check(c == *read);
  auto back = rigwise::controls_read_valid(plimo::rig::controls_to_value(c));
  check(back && *back == c);

  // A fitted size: only sourceScale changes, or nothing when the new value cannot be used.
  for (double scale : {0.0, 0.5 * c.character_scale, 2.9 * c.character_scale, std::nan("")}) {
    auto w = rigwise::controls_with_source_scale(*v, scale);
    if (!w) continue;
    auto again = rigwise::controls_read_valid(*w);
    check(again.has_value());
    plimo::rig::Controls want = c;
    want.source_scale = scale;
    check(*again == want);
  }

  // The solver's relation block never counts more than its slots.
  if (c.goldilocks) {
    const auto block = rigwise::goldilocks_block_build(rigwise::goldilocks_effective(*c.goldilocks));
    check(block.relationCount <= 16 && block.size == sizeof block);
  }
  return 0;
}
