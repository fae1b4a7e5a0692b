/*
 * Generates an animated figure as VMC frames and sends it at a set rate from its own thread. Pose
 * and blend values follow from the elapsed time alone, so equal times give equal frames. The run
 * loop turns clock readings into that time, writes one frame through a reused bundle writer, then
 * waits for the next deadline. The handle shares an atomic flag with the thread: setting it ends
 * the loop, and joining waits for that.
 */
#include "plimo/vmc/test_signal.hpp"

#include <algorithm>
#include <cmath>

#include "plimo/vmc/arkit.hpp"

namespace plimo::vmc {
namespace {

constexpr std::array<float, 4> kIdentity = {0, 0, 0, 1};

std::array<float, 4> rot_y(float a) { return {0, std::sin(a / 2), 0, std::cos(a / 2)}; }
std::array<float, 4> rot_z(float a) { return {0, 0, std::sin(a / 2), std::cos(a / 2)}; }

// Seconds since `start` as the sum of whole seconds and the nanosecond remainder, in float.
float seconds_since(base::MonoTime start, base::MonoTime now) {
  auto d = now - start;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // The cast above truncates, so the remainder stays under a second: 2.5 s splits into 2 and
  // 500,000,000 ns.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<float>(secs.count()) + static_cast<float>(static_cast<double>(nanos.count()) / 1e9);
}

}  // namespace

base::Nanos test_signal_interval(float rate) {
  // NaN would pass through clamp unchanged and leave llround without a usable value. Other rates
  // are clamped: 0 becomes 1 and gives 1,000,000,000 ns, 1000 becomes 240 and gives 4,166,667 ns.
  if (std::isnan(rate)) rate = 60.0f;
  float clamped = std::clamp(rate, 1.0f, 240.0f);
  float period = 1.0f / clamped;
  return base::Nanos(static_cast<std::int64_t>(std::llround(static_cast<double>(period) * 1e9)));
}

std::optional<std::string> test_signal_rate_problem(float rate) {
  if (rate >= kTestSignalRateMin && rate <= kTestSignalRateMax) return std::nullopt;
  return std::string("fps는 1에서 240 사이여야 해요.");
}

std::array<TestSignalBone, kTestSignalBoneCount> test_signal_pose(float t) {
  namespace b = bone;
  // Both arms use this one value with opposite signs, which keeps them mirrored: at s2 = 1 the
  // upper arms stand at -0.5 and 0.5 rad.
  const float s2 = std::sin(2 * t);
  return {{
      {b::Hips, {0, 0.95f + 0.02f * std::sin(4 * t), 0}, kIdentity},
      {b::LeftUpperLeg, {-0.09f, -0.06f, 0}, kIdentity},
      {b::RightUpperLeg, {0.09f, -0.06f, 0}, kIdentity},
      {b::LeftLowerLeg, {0, -0.42f, 0}, kIdentity},
      {b::RightLowerLeg, {0, -0.42f, 0}, kIdentity},
      {b::LeftFoot, {0, -0.4f, 0}, kIdentity},
      {b::RightFoot, {0, -0.4f, 0}, kIdentity},
      {b::Spine, {0, 0.1f, 0}, rot_z(0.05f * std::sin(1.3f * t))},
      {b::Chest, {0, 0.12f, 0}, kIdentity},
      {b::Neck, {0, 0.12f, 0}, kIdentity},
      {b::Head, {0, 0.1f, 0}, rot_y(0.3f * std::sin(0.7f * t))},
      {b::LeftShoulder, {-0.04f, 0.09f, 0}, kIdentity},
      {b::RightShoulder, {0.04f, 0.09f, 0}, kIdentity},
      {b::LeftUpperArm, {-0.1f, 0, 0}, rot_z(0.6f * s2 - 1.1f)},
      {b::RightUpperArm, {0.1f, 0, 0}, rot_z(1.1f - 0.6f * s2)},
      {b::LeftLowerArm, {-0.26f, 0, 0}, rot_y(0.6f + 0.4f * s2)},
      {b::RightLowerArm, {0.26f, 0, 0}, rot_y(-0.6f - 0.4f * s2)},
      {b::LeftHand, {-0.24f, 0, 0}, kIdentity},
      {b::RightHand, {0.24f, 0, 0}, kIdentity},
      {b::UpperChest, {0, 0.12f, 0}, kIdentity},
  }};
}

std::array<float, 52> test_signal_blends(float t) {
  std::array<float, 52> v{};
  v[*arkit_find("jawOpen")] = 0.5f + 0.5f * std::sin(5 * t);
  // The eyes shut for the first 0.15 s of every 3 s: t = 3.1 leaves 0.1 and gives 1, t = 3.2
  // leaves 0.2 and gives 0.
  float blink = std::fmod(t, 3.0f) < 0.15f ? 1.0f : 0.0f;
  v[*arkit_find("eyeBlinkLeft")] = blink;
  v[*arkit_find("eyeBlinkRight")] = blink;
  return v;
}

void test_signal_write_frame(osc::OscBundleWriter& w, osc::DatagramSink& sink, float t) {
  w.begin_frame();
  vmc_write_status(w, t, sink);

  for (const auto& b : test_signal_pose(t)) {
    vmc_write_pose(w, kVmcBonePos, human_bone_name(b.bone), b.position, b.rotation, sink);
  }
  auto blends = test_signal_blends(t);
  for (std::size_t i = 0; i < blends.size(); ++i) {
    vmc_write_blend(w, arkit_name(i), blends[i], sink);
  }

  // Apply has to come after the blend values it puts into effect.
  w.message.clear();
  osc::osc_write_head(w.message, kVmcBlendApply, "");
  osc::osc_bundle_push(w, sink);
  w.end_frame(sink);
}

void test_signal_run(VmcSender& sender, const platform::SocketAddr& target, const std::atomic<bool>& stop, float rate,
                     base::Clock& clock) {
  osc::OscBundleWriter writer(kTestSignalDatagram);
  VmcTargetSink sink(sender, target);
  const base::MonoTime start = clock.now();
  const base::Nanos interval = test_signal_interval(rate);
  base::MonoTime next = clock.now();
  while (!stop.load()) {
    test_signal_write_frame(writer, sink, seconds_since(start, clock.now()));
    // Stepping the deadline, not sleeping a full interval, keeps writing time from adding up. With
    // a 10 ms step and a deadline of 110 ms, a frame done at 135 ms moves the schedule to 135, and
    // the next one starts at once.
    next += interval;
    base::MonoTime now = clock.now();
    if (now >= next) {
      next = now;  // a late frame is not made up
    } else {
      clock.sleep_until(next);
    }
  }
  sender.socket.close();
}

TestSignalHandle& TestSignalHandle::operator=(TestSignalHandle&& o) noexcept {
  if (this != &o) {
    stop();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

TestSignalHandle::~TestSignalHandle() { stop(); }

void TestSignalHandle::stop() {
  // The flag must be set before the join, or the join would wait on a loop that keeps running.
  // Both checks let an empty or already stopped handle pass.
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

base::Result<TestSignalHandle, platform::SysError> spawn_test_signal(const platform::SocketAddr& target, float rate,
                                                                     base::Clock& clock,
                                                                     base::ThreadPriority priority) {
  auto sender = vmc_socket_open_for(target, clock);
  if (!sender) return base::unexpected(sender.error());
  TestSignalHandle h;
  h.stop_ = std::make_shared<std::atomic<bool>>(false);
  auto shared_sender = std::make_shared<VmcSender>(std::move(*sender));
  // The clock is captured by reference and must outlive the thread; the target and rate are
  // copied, and the sender and flag are kept alive by shared pointers.
  auto thread = base::NamedThread::spawn(
      "plimo-test-signal",
      [shared_sender, target, stop = h.stop_, rate, &clock] {
        test_signal_run(*shared_sender, target, *stop, rate, clock);
      },
      2 * 1024 * 1024, priority);
  if (!thread) return base::unexpected(platform::SysError{0, thread.error()});
  h.thread_ = std::move(*thread);
  return h;
}

}  // namespace plimo::vmc
