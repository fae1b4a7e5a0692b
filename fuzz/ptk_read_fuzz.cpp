// Take files come from disk and may be cut off, corrupt or hostile: any bytes must parse to a
// take or to a PtkError, and every frame view of a parsed take must lie inside its values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "plimo/core/recording/ptk.hpp"

using namespace plimo::core;

namespace {

void check(std::span<const std::uint8_t> bytes) {
  auto take = ptk_parse(bytes);
  if (!take) {
    if (take.error().text().empty() && take.error().kind != PtkError::Kind::Io) std::abort();
    return;
  }
  if (take->values.size() * 4 > bytes.size()) std::abort();
  for (std::size_t i = 0; i < take->frames.size(); ++i) {
    PtkFrame f = ptk_frame_view(*take, i);
    const float* end = f.props.empty() ? nullptr : f.props.data() + f.props.size();
    if (end != nullptr && end > take->values.data() + take->values.size()) std::abort();
    if (f.flags >= 16) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  check(bytes);
  if (size >= 2 && data[0] == 0x1F && data[1] == 0x8B) {
    // Bounded output: a small input never turns into a huge allocation.
    if (auto plain = ptk_gunzip(bytes, std::uint64_t{1} << 24)) check(*plain);
  }
  return 0;
}
