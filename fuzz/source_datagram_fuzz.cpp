// Datagrams as the VMC input and glove sources receive them. The VMC walk reads bone messages
// on a short path of its own; here it must agree with the plain OSC walk and VMC decoder on
// everything it stores, and every pose and face it sends must be clean. The glove source must
// keep its performer table, names and batteries within their bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>

#include "plimo/osc/osc.hpp"
#include "plimo/sources/gloves.hpp"
#include "plimo/sources/vmc_in.hpp"
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/decode.hpp"

namespace {

namespace osc = plimo::osc;
namespace sources = plimo::sources;
namespace vmc = plimo::vmc;

struct Checks final : sources::EventSink {
  std::size_t poses = 0;
  std::size_t faces = 0;
  void send(sources::SourceEvent&& e) override {
    if (auto* p = std::get_if<sources::ev::Pose>(&e)) {
      ++poses;
      for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
        if (!p->pose->has(static_cast<vmc::HumanBone>(b))) continue;
        const auto& x = p->pose->bones[b];
        for (float v : {x.rx, x.ry, x.rz, x.rw, x.px, x.py, x.pz}) {
          if (!std::isfinite(v)) __builtin_trap();
        }
      }
      if ((p->pose->mask >> vmc::kHumanBoneCount) != 0) __builtin_trap();
    } else if (auto* f = std::get_if<sources::ev::Face>(&e)) {
      ++faces;
      for (float v : f->frame.values) {
        if (!(v >= 0.0f && v <= 1.0f)) __builtin_trap();
      }
    } else if (auto* g = std::get_if<sources::ev::GloveStatus>(&e)) {
      if (g->performer < 0) __builtin_trap();
      if (g->battery && !(std::isfinite(*g->battery) && *g->battery >= 0.0f)) __builtin_trap();
    }
  }
};

// The same reading done the plain way: what the short path must match.
struct Reference final : osc::OscMessageHandler {
  vmc::HumanoidPose pose;
  std::uint64_t seen = 0;
  std::size_t poses = 0;
  std::size_t faces = 0;
  void on_message(const osc::OscMessage& m) override {
    const auto v = vmc::vmc_decode_message(m);
    if (const auto* b = std::get_if<vmc::msg::BonePos>(&v)) {
      if (b->bone >= vmc::kHumanBoneCount) return;
      const auto& p = b->pose;
      // Every capture input normalises in double precision, so a large but finite float
      // rotation still has a length.
      const double x = p.rx, y = p.ry, z = p.rz, w = p.rw;
      const double len2 = x * x + y * y + z * z + w * w;
      if (!std::isfinite(len2) || !(len2 > 1e-12)) return;
      const double inv = 1.0 / std::sqrt(len2);
      const std::uint64_t bit = std::uint64_t{1} << b->bone;
      if (seen & bit) {
        ++poses;
        seen = bit;
      } else {
        seen |= bit;
      }
      pose.set(b->bone, vmc::BonePose{static_cast<float>(x * inv), static_cast<float>(y * inv),
                                      static_cast<float>(z * inv), static_cast<float>(w * inv), p.px, p.py, p.pz});
    } else if (std::holds_alternative<vmc::msg::BlendApply>(v)) {
      ++faces;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const osc::ByteView d(data, size);

  // VMC input, the datagram twice so that its bones repeat.
  sources::VmcInState state(7);
  Checks sink;
  Reference ref;
  for (int round = 0; round < 2; ++round) {
    const auto ours = sources::vmc_in_walk_packet(d, state, sink);
    const auto theirs = osc::osc_walk_packet(d, 0, ref);
    if (static_cast<bool>(ours) != static_cast<bool>(theirs)) __builtin_trap();
    if (!ours && !(ours.error() == theirs.error())) __builtin_trap();
  }
  if (state.pose.mask != ref.pose.mask || sink.poses != ref.poses || sink.faces != ref.faces) __builtin_trap();
  if (std::memcmp(state.pose.bones.data(), ref.pose.bones.data(), sizeof ref.pose.bones) != 0) __builtin_trap();
  sources::send_humanoid_pose(sink, state.source, state.pose, state.root, state.arrival);

  // Gloves.
  sources::GloveState gloves;
  for (int round = 0; round < 2; ++round) (void)sources::glove_osc_dispatch(d, gloves, sink);
  if (gloves.performers.size() > sources::kGloveMaxPerformers) __builtin_trap();
  for (const auto& [id, p] : gloves.performers) {
    if (id < 0 || p.name.size() > sources::kGloveMaxNameBytes) __builtin_trap();
    for (const auto& b : p.batteries) {
      if (b && !(std::isfinite(*b) && *b >= 0.0f)) __builtin_trap();
    }
  }
  if (sources::glove_listing(gloves, gloves.now).size() > 2 * gloves.performers.size()) __builtin_trap();
  return 0;
}
