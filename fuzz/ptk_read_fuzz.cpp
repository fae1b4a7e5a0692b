// Take files come from disk and may be cut off, corrupt or hostile: any bytes must parse to a
// take or to a PtkError, and every frame view of a parsed take must lie inside its values. The
// bytes go through ptk_load too, as a take file and as a working file, compressed or not.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "plimo/core/recording/ptk.hpp"

using namespace plimo::core;
namespace fs = std::filesystem;

namespace {

void check_take(const PtkTake& take, std::uint64_t stream_bound) {
  if (take.values.size() * 4 > stream_bound) std::abort();
  for (std::size_t i = 0; i < take.frames.size(); ++i) {
    PtkFrame f = ptk_frame_view(take, i);
    const float* end = f.props.empty() ? nullptr : f.props.data() + f.props.size();
    if (end != nullptr && end > take.values.data() + take.values.size()) std::abort();
    if (f.flags >= 16) std::abort();
  }
}

void check(std::span<const std::uint8_t> bytes) {
  auto take = ptk_parse(bytes);
  if (!take) {
    if (take.error().text().empty() && take.error().kind != PtkError::Kind::Io) std::abort();
    return;
  }
  check_take(*take, bytes.size());
}

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "plimo-ptk-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

void load(std::span<const std::uint8_t> bytes, bool as_working_file) {
  const fs::path take_path = work_dir() / "t.ptk";
  const fs::path file = as_working_file ? ptk_raw_path(take_path) : take_path;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto take = ptk_load(take_path);
  if (take) {
    // A compressed stream may expand at most by the deflate ratio.
    check_take(*take, bytes.size() * kPtkMaxDeflateRatio + 1024);
  } else if (take.error().text().empty() && take.error().kind != PtkError::Kind::Io) {
    std::abort();
  }
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  check(bytes);
  if (size >= 2 && data[0] == 0x1F && data[1] == 0x8B) {
    // Bounded output: a small input never turns into a huge allocation.
    if (auto plain = ptk_gunzip(bytes, std::uint64_t{1} << 24)) check(*plain);
  }
  load(bytes, false);
  load(bytes, true);
  return 0;
}
