// The face-tracking runtime archive walker over any bytes (zip, tar, compressed tar): every entry
// is checked and its data read within the caps, nothing is written, and no input crashes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "plimo/facecam/archive.hpp"

using namespace plimo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  facecam::UnpackLimits limits;
  limits.max_entries = 64;
  limits.max_file_bytes = 1u << 20;
  limits.max_total_bytes = 4u << 20;
  auto r = facecam::check_archive(std::span(data, size), limits);
  if (r && (r->files + r->folders > limits.max_entries || r->bytes > limits.max_total_bytes)) std::abort();
  return 0;
}
