#include "plimo/vmc/decode.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "plimo/vmc/sender.hpp"

namespace plimo::vmc {

namespace {

// Doubles beyond the float range must become infinities, not undefined behaviour.
static_assert(std::numeric_limits<float>::is_iec559);

// Int, Float, Long and Double are numbers, converted to the nearest float. Out-parameters here
// and below rather than small optionals: GCC returns those packed through the stack, which costs
// a store-forwarding stall per argument on this hot path.
inline bool as_number(const osc::OscArg& a, float& out) {
  switch (a.index()) {
    case 0:
      out = static_cast<float>(std::get_if<osc::OscInt>(&a)->v);
      return true;
    case 1:
      out = std::get_if<osc::OscFloat>(&a)->v;
      return true;
    case 4:
      out = static_cast<float>(std::get_if<osc::OscLong>(&a)->v);
      return true;
    case 5:
      out = static_cast<float>(std::get_if<osc::OscDouble>(&a)->v);
      return true;
    default:
      return false;
  }
}

// The next argument, or false at the end of the tags or at an error (which ends the reading).
inline bool next(osc::OscArgReader& r, osc::OscArg& out) {
  osc::OscError error;
  return osc::osc_next_arg(r, out, error) == osc::OscNext::Arg;
}

// Exactly eight arguments read: a String, then seven finite numbers. Nothing after the eighth is
// read; the first misfit already decides the result.
bool read_pose(const osc::OscMessage& m, std::string_view& name, VmcPose& pose) {
  osc::OscArgReader r(m);
  osc::OscArg a;
  if (!next(r, a)) return false;
  const auto* s = std::get_if<osc::OscString>(&a);
  if (!s) return false;
  name = s->v;
  float* const outs[7] = {&pose.px, &pose.py, &pose.pz, &pose.rx, &pose.ry, &pose.rz, &pose.rw};
  for (float* out : outs) {
    if (!next(r, a) || !as_number(a, *out) || !std::isfinite(*out)) return false;
  }
  return true;
}

VmcMessage decode_ok(const osc::OscMessage& m) {
  osc::OscArgReader r(m);
  osc::OscArg a;
  if (!next(r, a)) return msg::Other{};
  switch (a.index()) {
    case 0:
      return msg::Ok{std::get_if<osc::OscInt>(&a)->v != 0};
    case 4: {
      const std::int64_t v = std::get_if<osc::OscLong>(&a)->v;
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        return msg::Other{};
      }
      return msg::Ok{v != 0};
    }
    case 10:
      return msg::Ok{std::get_if<osc::OscBool>(&a)->v};
    default:
      return msg::Other{};
  }
}

VmcMessage decode_time(const osc::OscMessage& m) {
  osc::OscArgReader r(m);
  osc::OscArg a;
  float t;
  if (!next(r, a) || !as_number(a, t)) return msg::Other{};
  return msg::Time{t};
}

VmcMessage decode_blend(const osc::OscMessage& m) {
  osc::OscArgReader r(m);
  osc::OscArg a;
  if (!next(r, a)) return msg::Other{};
  const auto* name = std::get_if<osc::OscString>(&a);
  if (!name) return msg::Other{};
  const std::string_view text = name->v;
  float value;
  if (!next(r, a) || !as_number(a, value)) return msg::Other{};
  return msg::BlendVal{text, value};
}

VmcMessage decode_root(const osc::OscMessage& m) {
  msg::RootPos out{};
  std::string_view name;
  if (!read_pose(m, name, out.pose)) return msg::Other{};
  return out;
}

VmcMessage decode_bone(const osc::OscMessage& m) {
  msg::BonePos out{};
  if (!read_pose(m, out.name, out.pose)) return msg::Other{};
  out.bone = human_bone_from_name(out.name).value_or(kNoBone);
  return out;
}

VmcMessage decode_device(const osc::OscMessage& m, VmcDeviceKind kind) {
  msg::DevicePos out{kind, {}, {}};
  if (!read_pose(m, out.serial, out.pose)) return msg::Other{};
  return out;
}

}  // namespace

std::optional<VmcPoseArgs> vmc_decode_pose_args(const osc::OscMessage& m) {
  VmcPoseArgs out;
  if (!read_pose(m, out.name, out.pose)) return std::nullopt;
  return out;
}

namespace {
// Equality against an address constant with the size known at compile time, so the comparison
// is inlined instead of a library call per message.
template <std::size_t N>
inline bool is(std::string_view a, const std::string_view& k) {
  return a.size() == N && std::memcmp(a.data(), k.data(), N) == 0;
}
}  // namespace

VmcMessage vmc_decode_message(const osc::OscMessage& m) {
  const std::string_view a = m.address;
  // The lengths tell most addresses apart; each is still compared in full.
  switch (a.size()) {
    case kVmcTime.size():
      if (is<kVmcTime.size()>(a, kVmcTime)) return decode_time(m);
      break;
    case kVmcOk.size():
      if (is<kVmcOk.size()>(a, kVmcOk)) return decode_ok(m);
      break;
    case kVmcHmdPos.size():
      if (is<kVmcHmdPos.size()>(a, kVmcHmdPos)) return decode_device(m, VmcDeviceKind::Hmd);
      if (is<kVmcConPos.size()>(a, kVmcConPos)) return decode_device(m, VmcDeviceKind::Con);
      if (is<kVmcTraPos.size()>(a, kVmcTraPos)) return decode_device(m, VmcDeviceKind::Tra);
      break;
    case kVmcBonePos.size():
      if (is<kVmcBonePos.size()>(a, kVmcBonePos)) return decode_bone(m);
      if (is<kVmcRootPos.size()>(a, kVmcRootPos)) return decode_root(m);
      break;
    case kVmcBlendVal.size():
      if (is<kVmcBlendVal.size()>(a, kVmcBlendVal)) return decode_blend(m);
      break;
    case kVmcBlendApply.size():
      if (is<kVmcBlendApply.size()>(a, kVmcBlendApply)) return msg::BlendApply{};
      break;
    default:
      break;
  }
  return msg::Other{};
}

}  // namespace plimo::vmc
