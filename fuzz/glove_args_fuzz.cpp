// Glove messages are outside input. The input is either one OSC message (first byte even) or a
// list of arguments built straight from the bytes (first byte odd: per argument one kind byte
// and eight value bytes). Decoding must never fault and its channel values must be finite and
// above -1,000,000; amplifying and evaluating a finger model on them must stay finite too.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plimo/core/fingers.hpp"
#include "plimo/osc/osc.hpp"

namespace {

namespace core = plimo::core;
namespace osc = plimo::osc;

// Reading stops at the first argument that fails, and those before it are kept. A message that
// does not parse gives an empty list, which still goes to the decoder. String and blob arguments
// borrow from the input, so the list must not outlive it.
std::vector<osc::OscArg> args_from_osc(osc::ByteView bytes) {
  std::vector<osc::OscArg> out;
  auto m = osc::osc_parse_message(bytes);
  if (!m) return out;
  osc::OscArgReader r(*m);
  while (out.size() < 40) {
    auto a = osc::osc_next_arg(r);
    // The outer result is empty at the end of the arguments, the inner one when an argument is
    // malformed.
    if (!a || !*a) break;
    out.push_back(**a);
  }
  return out;
}

std::vector<osc::OscArg> args_from_bytes(osc::ByteView bytes) {
  std::vector<osc::OscArg> out;
  // Only whole nine-byte records count: 20 bytes give arguments at offsets 0 and 9, and the last
  // two bytes are dropped.
  for (std::size_t off = 0; off + 9 <= bytes.size() && out.size() < 40; off += 9) {
    std::uint64_t bits = 0;
    // Copied because off + 1 need not be aligned for a 64-bit read.
    std::memcpy(&bits, bytes.data() + off + 1, 8);
    const auto lo = static_cast<std::uint32_t>(bits);
    switch (bytes[off] % 7) {
      case 0:
        out.emplace_back(osc::OscInt{static_cast<std::int32_t>(lo)});
        break;
      case 1: {
        // Copying the bit pattern lets NaN and infinities reach the decoder, which converting the
        // integer's value would not.
        float f;
        std::memcpy(&f, &lo, 4);
        out.emplace_back(osc::OscFloat{f});
        break;
      }
      case 2:
        out.emplace_back(osc::OscLong{static_cast<std::int64_t>(bits)});
        break;
      case 3: {
        double d;
        std::memcpy(&d, &bits, 8);
        out.emplace_back(osc::OscDouble{d});
        break;
      }
      case 4:
        out.emplace_back(osc::OscBool{(lo & 1) != 0});
        break;
      case 5:
        out.emplace_back(osc::OscString{"s"});
        break;
      default:
        out.emplace_back(osc::OscNil{});
        break;
    }
  }
  return out;
}

const core::FingerModel& model() {
  static const core::FingerModel m = [] {
    core::FingerModel fm;
    for (std::uint8_t j = 0; j < core::kFingerJointCount; ++j) {
      core::FingerJoint joint;
      joint.joint = j;
      joint.bend = static_cast<core::GloveChannel>(4 + j);
      joint.segments.push_back({core::Quat{}, core::Quat{0, 0, 0.7071068f, 0.7071068f}, core::Quat{},
                                core::Quat{0.7071068f, 0, 0, 0.7071068f}, 0.0f, 0.5f, core::GloveChannel::GlobalSplay});
      joint.segments.push_back({core::Quat{0, 0, 0.7071068f, 0.7071068f}, core::Quat{0, 0, 1, 0}, core::Quat{},
                                core::Quat{0, 1, 0, 0}, 0.5f, 0.5f, core::GloveChannel::IndexSplay});
      fm.left.push_back(joint);
    }
    // Both hands get the same joints, so the mask and rotation checks apply whichever hand the
    // frame names.
    fm.right = fm.left;
    return fm;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte must exist to pick the form. An input of one byte goes on with an empty rest.
  if (size == 0) return 0;
  const osc::ByteView rest(data + 1, size - 1);
  const std::vector<osc::OscArg> args = (data[0] & 1) == 0 ? args_from_osc(rest) : args_from_bytes(rest);
  auto frame = core::glove_decode_args(args);
  if (!frame) return 0;
  if (frame->glove < 0) __builtin_trap();
  for (float v : frame->channels) {
    if (!std::isfinite(v) || !(v > -1'000'000.0f)) __builtin_trap();
  }
  const core::GloveValues amplified = core::glove_frame_amplify(frame->channels, 1.5f, 0.5f);
  for (float v : amplified) {
    // Negated so that NaN, for which both comparisons are false, traps as well.
    if (!(v >= -1.0f && v <= 1.0f)) __builtin_trap();
  }
  std::array<plimo::vmc::BonePose, core::kFingerJointCount> out{};
  for (const auto& values : {frame->channels, amplified}) {
    const std::uint16_t mask = core::finger_joint_rotation(model(), frame->hand, values, out);
    // Bits 0 to 14 must all be set. The out array is reused for both value sets, so a joint
    // skipped in the second pass could keep its earlier pose and still pass the length check.
    if (mask != 0x7fff) __builtin_trap();
    for (const auto& p : out) {
      const float len = p.rx * p.rx + p.ry * p.ry + p.rz * p.rz + p.rw * p.rw;
      if (!(std::fabs(len - 1.0f) < 1e-3f)) __builtin_trap();
    }
  }
  return 0;
}
