#pragma once
// The VMC test signal: a synthetic avatar (swaying spine and head, waving arms, talking jaw,
// blinking eyes) streamed to one receiver at a fixed rate, so a receiver can be checked without
// any capture hardware. The frames are built here; streaming runs on a thread of its own.
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/vmc/bones.hpp"
#include "plimo/vmc/sender.hpp"

namespace plimo::vmc {

inline constexpr std::size_t kTestSignalDatagram = 1400;
inline constexpr std::size_t kTestSignalBoneCount = 20;

struct TestSignalBone {
  HumanBone bone;
  std::array<float, 3> position;
  std::array<float, 4> rotation;
};

// The frame period for a requested rate: 1 / clamp(rate, 1, 240) in 32-bit float, rounded to
// whole nanoseconds. A rate that is not a number counts as 60.
base::Nanos test_signal_interval(float rate);
// The rates the signal really sends at, both included; the command line refuses any other
// (test_signal_rate_problem) instead of sending at the nearest one.
inline constexpr float kTestSignalRateMin = 1.0f;
inline constexpr float kTestSignalRateMax = 240.0f;
// Why the signal cannot send at `rate` (outside the range, or no finite number); none when it can.
std::optional<std::string> test_signal_rate_problem(float rate);

// The 20 bones sent, in the order they go out (bone index order, UpperChest last), at time t.
std::array<TestSignalBone, kTestSignalBoneCount> test_signal_pose(float t);
// The 52 blendshape values in ARKit order at time t.
std::array<float, 52> test_signal_blends(float t);

// Writes one whole frame (OK, T, bones, blendshapes, Apply) into the writer and hands the
// finished datagrams to the sink.
void test_signal_write_frame(osc::OscBundleWriter& w, osc::DatagramSink& sink, float t);

// Body of the "plimo-test-signal" thread: runs until `stop` is set, then closes the socket.
void test_signal_run(VmcSender& sender, const platform::SocketAddr& target, const std::atomic<bool>& stop, float rate,
                     base::Clock& clock = base::system_clock());

// A running test signal. Dropping it stops the thread (within one frame period).
class TestSignalHandle {
 public:
  TestSignalHandle(TestSignalHandle&&) noexcept = default;
  TestSignalHandle& operator=(TestSignalHandle&&) noexcept;
  ~TestSignalHandle();
  void stop();

 private:
  friend base::Result<TestSignalHandle, platform::SysError> spawn_test_signal(const platform::SocketAddr&, float,
                                                                              base::Clock&, base::ThreadPriority);
  TestSignalHandle() = default;
  std::shared_ptr<std::atomic<bool>> stop_;
  base::NamedThread thread_;
};

// `priority`: Background where the signal only checks the installation (the self-test).
base::Result<TestSignalHandle, platform::SysError> spawn_test_signal(
    const platform::SocketAddr& target, float rate, base::Clock& clock = base::system_clock(),
    base::ThreadPriority priority = base::ThreadPriority::Normal);

}  // namespace plimo::vmc
