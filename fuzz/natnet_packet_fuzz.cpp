// NatNet datagrams as the client receives them. The input is a NatNet version (two bytes, the
// server info the client is given first) and then datagrams, each with a 16-bit little-endian
// length in front. Whatever arrives, the handler must keep its bounds: poses only of the 55
// bones with finite values, props with a unit rotation, the frame's skeleton spans inside its
// bone list, and the skeleton maps consistent with the definitions.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>
#include <vector>

#include "plimo/sources/natnet.hpp"

namespace {

namespace sources = plimo::sources;
namespace vmc = plimo::vmc;

struct Checks final : sources::EventSink {
  void send(sources::SourceEvent&& e) override {
    if (auto* p = std::get_if<sources::ev::Pose>(&e)) {
      if (!p->pose || p->pose->mask == 0 || (p->pose->mask >> vmc::kHumanBoneCount) != 0) __builtin_trap();
      for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
        if (!p->pose->has(static_cast<vmc::HumanBone>(b))) continue;
        const auto& x = p->pose->bones[b];
        for (float v : {x.rx, x.ry, x.rz, x.rw, x.px, x.py, x.pz}) {
          if (!std::isfinite(v)) __builtin_trap();
        }
      }
    } else if (auto* r = std::get_if<sources::ev::Prop>(&e)) {
      const auto& q = r->rotation;
      const float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
      if (!(std::abs(n - 1.0f) < 1e-3f)) __builtin_trap();
    }
  }
};

std::vector<std::uint8_t> server_info(std::uint8_t major, std::uint8_t minor) {
  std::vector<std::uint8_t> d(4 + 256 + 4 + 4, 0);
  d[0] = 1;
  d[2] = static_cast<std::uint8_t>((d.size() - 4) & 0xff);
  d[3] = static_cast<std::uint8_t>((d.size() - 4) >> 8);
  std::memcpy(d.data() + 4, "fuzz", 4);
  d[4 + 260] = major;
  d[4 + 261] = minor;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t major = data[0], minor = data[1];
  const bool fingers = (minor & 0x80) == 0;
  sources::NatNetState state;
  Checks sink;
  auto now = plimo::base::MonoTime{} + std::chrono::hours(1);
  sources::natnet_handle_packet(sink, server_info(major, minor & 0x7f), state, fingers, now,
                                sources::NatNetSender::Server);

  std::size_t at = 2;
  int n = 0;
  while (at + 2 <= size && n < 64) {
    const std::size_t len = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    at += 2;
    const sources::NatNetBytes d(data + at, len);
    at += len;
    // Every third datagram comes a while later, so the late-frame rule takes both branches.
    now += (++n % 3 == 0) ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(1);
    // As from the server: a server info among them changes the layout mid-stream.
    sources::natnet_handle_packet(sink, d, state, fingers, now, sources::NatNetSender::Server);
  }

  // The frame storage describes itself consistently.
  for (const auto& s : state.frame.skeletons) {
    if (s.first > state.frame.skeleton_bones.size() || s.count > state.frame.skeleton_bones.size() - s.first) {
      __builtin_trap();
    }
  }
  // Every skeleton of the map came from a definition and keeps its per-bone lists in step.
  for (const auto& [id, sk] : state.skeletons) {
    const std::size_t bones = sk.parents.size();
    if (sk.transforms.size() != bones || sk.present.size() != bones || sk.world.size() != bones ||
        sk.offsets.size() != bones || sk.skeleton.size() != bones || sk.bone_ids.size() > bones) {
      __builtin_trap();
    }
    bool defined = false;
    for (const auto& def : state.defs.skeletons) defined |= def.id == id;
    if (!defined) __builtin_trap();
  }
  const auto [skeletons, bodies] = sources::natnet_discovered(state);
  if (skeletons.size() != state.defs.skeletons.size() || bodies.size() != state.defs.rigid_bodies.size()) {
    __builtin_trap();
  }
  return 0;
}
