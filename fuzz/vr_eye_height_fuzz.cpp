// What `vr eye` collects comes from anyone who can reach its port. The input is a series of
// datagrams, each a two-byte big-endian length and that many bytes (the rest when shorter). Walking
// them into the collector must never fault, and the measured height is either a finite number or
// one of the two refusals, never infinity or NaN.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "plimo/app/tasks/vrdriver.hpp"
#include "plimo/osc/osc.hpp"

namespace {

constexpr std::size_t kMaxDatagrams = 64;
constexpr std::uint16_t kPort = 39539;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace app = plimo::app;
  app::VmcPoseCollector collected;
  std::size_t at = 0;
  for (std::size_t n = 0; n < kMaxDatagrams && at + 2 <= size; ++n) {
    std::size_t len = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    (void)app::vmc_walk_into_pose(plimo::osc::ByteView(data + at, len), collected);
    at += len;
  }
  auto eye = app::vrdriver_eye_height_from(collected, kPort);
  if (eye) {
    if (!std::isfinite(*eye)) __builtin_trap();
  } else {
    const std::string& e = eye.error();
    if (e != "39539 포트에서 Head 본을 받지 못했어요" &&
        e != "39539 포트에서 받은 좌표가 너무 커서 눈 높이를 잴 수 없어요") {
      __builtin_trap();
    }
  }
  return 0;
}
