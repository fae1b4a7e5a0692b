/*
 * Sends scale and button commands to a driver as single OSC datagrams, and measures the current
 * eye height from incoming VMC. Commands are checked before a socket is opened for them. The
 * measurement folds a second's worth of datagrams through the walk handler into one collector and
 * computes the height from the pose left at the end. The eye task divides the target height by
 * that result and sends the quotient through the same checked scale command. The console tasks
 * print their line only after the send has succeeded.
 */
#include "plimo/app/tasks/vrdriver.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <vector>

#include "plimo/vmc/decode.hpp"
#include "plimo/vmc/sender.hpp"

namespace plimo::app {
namespace {

// Bounds each wait so that the loop gets back to its clock on a silent port. A receive begun just
// before the second is up can stretch the measurement to about 1.2 s.
constexpr std::chrono::milliseconds kEyeReceiveTimeout{200};
constexpr std::chrono::milliseconds kEyeCollectFor{1000};
// Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
constexpr std::size_t kEyeBufferBytes = 65536;

constexpr std::array<std::string_view, 3> kHands = {"left", "right", "both"};
constexpr std::array<std::string_view, 5> kButtons = {"trigger", "grip", "menu", "system", "trackpad"};

// Compares the whole text, case included: "left" is found among the hands, "Left" and an empty
// text are not.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto v : list)
    if (v == s) return true;
  return false;
}

// OSC strings end at the first NUL, so a text is cut there rather than sent with it inside.
std::string_view until_nul(std::string_view s) { return s.substr(0, s.find('\0')); }

// Unless the platform layer restricts the program to loopback, this listens on every IPv4
// interface, so a sender on another machine can be measured too.
platform::SocketAddr local_any(std::uint16_t port) {
  return platform::loopback_only() ? platform::SocketAddr::v4_loopback(port) : platform::SocketAddr::v4_any(port);
}

// One datagram from a fresh socket, closed again right after; nothing is awaited.
base::Status<std::string> send_command(const platform::SocketAddr& driver, const osc::Bytes& message) {
  auto sock = platform::UdpSocket::bind(vmc::vmc_local_for(driver));
  if (!sock) return base::unexpected(sock.error().message);
  // Success means only that the local socket took the datagram; UDP does not tell whether the
  // driver received it.
  auto sent = sock->send_to(message, driver);
  if (!sent) return base::unexpected(sent.error().message);
  return base::Ok{};
}

// Both limits are included. NaN fails both comparisons and so counts as out of range, as do the
// infinities.
bool scale_in_range(float v) { return v >= kVrScaleMin && v <= kVrScaleMax; }

// A float as the console shows it: the shortest digits that read back, never an exponent.
std::string plain_float(float v) {
  // Large enough for any finite float in fixed notation: the largest has 39 digits before the
  // point, and the tiniest stay below 64 characters with their leading zeros.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string fixed3(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
  return buf;
}

}  // namespace

base::Status<std::string> vrdriver_scale(const platform::SocketAddr& driver, float value) {
  if (!scale_in_range(value)) return base::unexpected(std::string("배율은 0.2~5 사이여야 해요"));
  osc::Bytes message;
  osc::osc_write_head(message, kVrScaleAddress, "f");
  osc::osc_write_f32(message, value);
  return send_command(driver, message);
}

base::Status<std::string> vrdriver_button(const platform::SocketAddr& driver, std::string_view hand,
                                          std::string_view button, bool pressed) {
  if (!one_of(kHands, hand)) return base::unexpected(std::string("손은 left, right, both 중 하나예요"));
  if (!one_of(kButtons, button)) {
    return base::unexpected(std::string("버튼은 trigger, grip, menu, system, trackpad 중 하나예요"));
  }
  osc::Bytes message;
  // The tags announce two strings and an int32, so the writes below must keep this number and
  // order for a receiver to read them correctly.
  osc::osc_write_head(message, kVrButtonAddress, "ssi");
  osc::osc_write_string(message, until_nul(hand));
  osc::osc_write_string(message, until_nul(button));
  osc::osc_write_i32(message, pressed ? 1 : 0);
  return send_command(driver, message);
}

// Each message overwrites what the collector held for that bone or for the root, so the pose ends
// up with the latest values, not an average. Other kinds of message change nothing.
void VmcWalkIntoPose::on_message(const osc::OscMessage& m) {
  auto msg = vmc::vmc_decode_message(m);
  if (const auto* b = std::get_if<vmc::msg::BonePos>(&msg)) {
    // Must come before the set below, so that the marker for an unknown bone is not used as a
    // bone.
    if (b->bone == vmc::kNoBone) return;
    into_.pose.set(b->bone,
                   vmc::BonePose{b->pose.rx, b->pose.ry, b->pose.rz, b->pose.rw, b->pose.px, b->pose.py, b->pose.pz});
  } else if (const auto* r = std::get_if<vmc::msg::RootPos>(&msg)) {
    into_.root_rotation = core::Quat{r->pose.rx, r->pose.ry, r->pose.rz, r->pose.rw};
    into_.root_position = core::Vec3{r->pose.px, r->pose.py, r->pose.pz};
  }
}

base::Status<osc::OscError> vmc_walk_into_pose(osc::ByteView datagram, VmcPoseCollector& into) {
  VmcWalkIntoPose walk(into);
  return osc::osc_walk_packet(datagram, 0, walk);
}

// The Head position has to be in skeleton space before the root transform is applied. With an
// identity root rotation and the root at height 0, s is 1 and the other terms vanish, so a head at
// 1.5 m gives 1.58 m.
std::optional<float> vrdriver_eye_height_of(const VmcPoseCollector& c) {
  const core::GlobalPose global = core::humanoid_pose_to_global(c.pose);
  const auto& head = global.bones[vmc::bone::Head];
  if (!head) return std::nullopt;
  // y of the root rotation applied to the head position: (w² − |u|²)·h + 2(u·h)·u + 2w·(u × h).
  const core::Quat& q = c.root_rotation;
  const core::Vec3& h = head->position;
  // The formula is a pure rotation only for a unit quaternion; otherwise the result is also scaled
  // by the squared length. For half a turn about z (z = 1, the rest 0), s is -1 and y becomes
  // -h.y.
  const float s = q.w * q.w - (q.x * q.x + q.y * q.y + q.z * q.z);
  const float d2 = 2.0f * (q.x * h.x + q.y * h.y + q.z * h.z);
  const float cross_y = q.z * h.x - q.x * h.z;
  const float y = s * h.y + d2 * q.y + 2.0f * q.w * cross_y;
  return y + c.root_position.y + kVrEyeAboveHead;
}

base::Result<float, std::string> vrdriver_eye_height(std::uint16_t port, base::Clock& clock) {
  auto sock = platform::UdpSocket::bind(local_any(port));
  if (!sock) return base::unexpected(sock.error().message);
  // Without a timeout a receive on a silent port could block past the end of the measurement, so
  // failing to set it ends the attempt.
  if (auto st = sock->set_recv_timeout(kEyeReceiveTimeout); !st) return base::unexpected(st.error().message);

  VmcPoseCollector collected;
  std::vector<std::uint8_t> buf(kEyeBufferBytes);
  const base::MonoTime start = clock.now();
  // Runs for the full time even once a Head has arrived, so the height comes from the last pose
  // received, not the first.
  while (clock.now() - start < kEyeCollectFor) {
    // Time-outs and other receive failures just mean nothing arrived this time.
    auto got = sock->recv_from(buf);
    if (!got) continue;
    (void)vmc_walk_into_pose(osc::ByteView(buf.data(), got->size), collected);  // a bad datagram adds nothing
  }
  sock->close();

  return vrdriver_eye_height_from(collected, port);
}

base::Result<float, std::string> vrdriver_eye_height_from(const VmcPoseCollector& collected, std::uint16_t port) {
  auto eye = vrdriver_eye_height_of(collected);
  if (!eye) return base::unexpected(std::to_string(port) + " 포트에서 Head 본을 받지 못했어요");
  // Every coordinate on the wire is finite, but their sums and products can still overflow.
  if (!std::isfinite(*eye)) {
    return base::unexpected(std::to_string(port) + " 포트에서 받은 좌표가 너무 커서 눈 높이를 잴 수 없어요");
  }
  return *eye;
}

base::Status<std::string> run_vr_scale(const platform::SocketAddr& driver, float value, std::ostream& out) {
  if (auto st = vrdriver_scale(driver, value); !st) return st;
  out << "배율 " << plain_float(value) << std::endl;
  return base::Ok{};
}

base::Status<std::string> run_vr_eye(const platform::SocketAddr& driver, float meters, std::uint16_t listen,
                                     std::ostream& out) {
  // Takes about a second and closes its socket before the scale is sent.
  auto eye = vrdriver_eye_height(listen);
  if (!eye) return base::unexpected(std::move(eye).error());
  // A measured height of 1.6 m and a target of 1.2 m give 0.75. A height of zero or less needs no
  // check here: with a positive target the quotient is infinite or negative, and the range check
  // in vrdriver_scale refuses it.
  const float scale = meters / *eye;
  if (auto st = vrdriver_scale(driver, scale); !st) return st;
  out << "현재 눈 높이 " << fixed3(*eye) << " m → 목표 " << plain_float(meters) << " m, 배율 " << fixed3(scale)
      << std::endl;
  return base::Ok{};
}

base::Status<std::string> run_vr_button(const platform::SocketAddr& driver, std::string_view hand,
                                        std::string_view button, std::uint8_t state, std::ostream& out) {
  // Any state but 0 goes out as 1: the line shows what the driver gets.
  const bool pressed = state != 0;
  if (auto st = vrdriver_button(driver, hand, button, pressed); !st) return st;
  out << "버튼 " << hand << " " << button << " " << (pressed ? 1 : 0) << std::endl;
  return base::Ok{};
}

}  // namespace plimo::app
