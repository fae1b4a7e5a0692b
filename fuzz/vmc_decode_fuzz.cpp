// Walks one datagram and decodes every message in it as VMC. Every byte of every decoded text
// is read, so a view that points outside the datagram shows up under AddressSanitizer.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "plimo/osc/osc.hpp"
#include "plimo/vmc/decode.hpp"

namespace {

volatile unsigned g_sink;

void touch(std::string_view s) {
  unsigned acc = 0;
  for (char c : s) acc += static_cast<unsigned char>(c);
  g_sink = g_sink + acc;
}

void check_pose(const plimo::vmc::VmcPose& p) {
  for (float v : {p.px, p.py, p.pz, p.rx, p.ry, p.rz, p.rw}) {
    if (!std::isfinite(v)) __builtin_trap();
  }
}

struct Visit {
  void operator()(const plimo::vmc::msg::BonePos& m) const {
    touch(m.name);
    check_pose(m.pose);
    if (m.bone != plimo::vmc::kNoBone && plimo::vmc::human_bone_name(m.bone) != m.name) __builtin_trap();
  }
  void operator()(const plimo::vmc::msg::RootPos& m) const { check_pose(m.pose); }
  void operator()(const plimo::vmc::msg::BlendVal& m) const { touch(m.name); }
  void operator()(const plimo::vmc::msg::DevicePos& m) const {
    touch(m.serial);
    check_pose(m.pose);
  }
  template <class T>
  void operator()(const T&) const {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const plimo::osc::ByteView bytes(data, size);
  (void)plimo::osc::osc_walk(bytes, [](const plimo::osc::OscMessage& m) {
    touch(m.address);
    touch(m.type_tags);
    std::visit(Visit{}, plimo::vmc::vmc_decode_message(m));
    if (auto p = plimo::vmc::vmc_decode_pose_args(m)) {
      touch(p->name);
      check_pose(p->pose);
    }
  });
  return 0;
}
