// The per-frame path (building a full VMC frame, sending it, walking and decoding it) must not
// touch the heap once its buffers have grown. Counts every global operator new.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "plimo/testsupport/alloc_count.hpp"
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/bones.hpp"
#include "plimo/vmc/decode.hpp"
#include "plimo/vmc/sender.hpp"

namespace plimo::vmc {
namespace {

using platform::SocketAddr;

struct Decoded final : osc::DatagramSink {
  std::size_t messages = 0;
  std::size_t bones = 0;
  std::size_t blends = 0;
  void send(osc::ByteView d) override {
    auto st = osc::osc_walk(d, [&](const osc::OscMessage& m) {
      ++messages;
      const VmcMessage v = vmc_decode_message(m);
      if (std::holds_alternative<msg::BonePos>(v)) ++bones;
      if (std::holds_alternative<msg::BlendVal>(v)) ++blends;
    });
    EXPECT_TRUE(st.has_value());
  }
};

struct Both final : osc::DatagramSink {
  osc::DatagramSink& a;
  osc::DatagramSink& b;
  Both(osc::DatagramSink& x, osc::DatagramSink& y) : a(x), b(y) {}
  void send(osc::ByteView d) override {
    a.send(d);
    b.send(d);
  }
};

void write_frame(osc::OscBundleWriter& w, osc::DatagramSink& sink, float t) {
  w.begin_frame();
  vmc_write_status(w, t, sink);
  vmc_write_pose(w, kVmcRootPos, kVmcRootName, {0, 0, 0}, {0, 0, 0, 1}, sink);
  for (HumanBone b : kParentsFirstOrder) {
    vmc_write_pose(w, kVmcBonePos, human_bone_name(b), {0, t, 0}, {0, 0, 0, 1}, sink);
  }
  for (std::size_t i = 0; i < kArkitCount; ++i) vmc_write_blend(w, arkit_name(i), 0.5f, sink);
  w.message.clear();
  osc::osc_write_head(w.message, kVmcBlendApply, "");
  osc::osc_bundle_push(w, sink);
  w.end_frame(sink);
}

TEST(VmcAlloc, FrameBuildSendAndDecodeDoNotAllocate) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  auto rx = platform::UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(rx.has_value());
  auto sender = vmc_socket_open(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sender.has_value());
  VmcTargetSink net(*sender, rx->local_addr().value());
  Decoded decoded;
  Both sink(net, decoded);
  osc::OscBundleWriter w(1400);

  write_frame(w, sink, 0.0f);  // warm-up: buffers reach their working size
  const std::size_t per_frame = decoded.messages;
  ASSERT_EQ(per_frame, 3 + kHumanBoneCount + kArkitCount + 1);

  // The counter must see what it is meant to catch.
  long before = testsupport::allocation_count();
  ::operator delete(::operator new(16));
  ASSERT_EQ(testsupport::allocation_count() - before, 1);

  before = testsupport::allocation_count();
  for (int f = 1; f <= 10; ++f) write_frame(w, sink, static_cast<float>(f));
  EXPECT_EQ(testsupport::allocation_count() - before, 0);
  EXPECT_EQ(decoded.messages, 11 * per_frame);
  EXPECT_EQ(decoded.bones, 11 * kHumanBoneCount);
  EXPECT_EQ(decoded.blends, 11 * kArkitCount);
  EXPECT_EQ(sender->errors, 0u);
  EXPECT_EQ(sender->packets, 11 * w.packets);
}

// A source's thread makes a pose each frame and the engine's thread frees it: once warm, that
// hand-over takes nothing from the heap, and each pose arrives as it was made.
TEST(VmcAlloc, PosesHandedToAnotherThreadComeFromKeptBlocksOnceWarm) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "freed poses are not kept under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "freed poses are not kept under AddressSanitizer";
#endif
#endif
  // Warm: at most six poses are ever in flight (one being made, four queued, one being read).
  {
    std::array<std::unique_ptr<HumanoidPose>, 6> warm;
    for (auto& p : warm) p = std::make_unique<HumanoidPose>();
  }

  constexpr int kFrames = 3000;
  constexpr int kWarm = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::array<std::unique_ptr<HumanoidPose>, 4> ring;
  std::size_t made = 0;
  std::size_t taken = 0;
  long counted_from = 0;
  long counted = 0;
  std::thread source([&] {
    HumanoidPose model;
    for (int f = 0; f < kFrames; ++f) {
      if (f == kWarm) counted_from = testsupport::allocation_count();
      model.set(bone::Hips, BonePose{0, 0, 0, 1, static_cast<float>(f), 0, 0});
      auto pose = std::make_unique<HumanoidPose>(model);
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return made - taken < ring.size(); });
      ring[made % ring.size()] = std::move(pose);
      ++made;
      cv.notify_all();
    }
    counted = testsupport::allocation_count() - counted_from;
  });
  int wrong = 0;
  for (int f = 0; f < kFrames; ++f) {
    std::unique_ptr<HumanoidPose> pose;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return taken < made; });
      pose = std::move(ring[taken % ring.size()]);
      ++taken;
      cv.notify_all();
    }
    if (!pose->has(bone::Hips) || pose->bones[bone::Hips].px != static_cast<float>(f)) ++wrong;
    pose.reset();
  }
  source.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(counted, 0);
  EXPECT_GT(humanoid_pose_spares(), 0u);
}

}  // namespace
}  // namespace plimo::vmc
