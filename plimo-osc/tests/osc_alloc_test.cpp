// Writing and reading must not touch the heap once the writer's buffers have grown.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "plimo/osc/osc.hpp"
#include "plimo/testsupport/alloc_count.hpp"

namespace plimo::osc {
namespace {

struct CountingSink final : DatagramSink {
  std::size_t bytes = 0;
  int datagrams = 0;
  void send(ByteView d) override {
    bytes += d.size();
    ++datagrams;
  }
};

// Arguments that decode to an error are not counted, so the total shows how many were read
// successfully.
struct ReadAll final : OscMessageHandler {
  std::size_t args = 0;
  void on_message(const OscMessage& m) override {
    OscArgReader r(m);
    while (auto a = osc_next_arg(r)) {
      if (*a) ++args;
    }
  }
};

// One frame of a VMC-like sender: many bone messages, a few datagrams.
void frame(OscBundleWriter& w, CountingSink& sink) {
  static const char* const kNames[] = {"Hips", "Spine", "Chest", "UpperChest", "Neck", "Head", "LeftUpperLeg"};
  w.begin_frame();
  // A bone message takes 68 to 76 bytes plus its 4-byte size field, so 60 of them overflow a
  // 1400-byte bundle several times and the mid-frame flush is exercised too.
  for (int i = 0; i < 60; ++i) {
    w.message.clear();
    osc_write_head(w.message, "/VMC/Ext/Bone/Pos", "sfffffff");
    osc_write_string(w.message, kNames[i % 7]);
    for (int k = 0; k < 7; ++k) osc_write_f32(w.message, 0.5f * static_cast<float>(k));
    osc_bundle_push(w, sink);
  }
  w.message.clear();
  osc_write_head(w.message, "/VMC/Ext/OK", "i");
  osc_write_i32(w.message, 1);
  osc_bundle_push(w, sink);
  w.end_frame(sink);
}

TEST(OscAllocation, SteadyFramesAllocateNothing) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  OscBundleWriter w(1400);
  CountingSink sink;
  // The later frames write the same messages, so whatever growth the buffers need happens here,
  // before the count is taken.
  frame(w, sink);  // warm-up

  const long before = testsupport::allocation_count();
  for (int i = 0; i < 10; ++i) frame(w, sink);
  const long during = testsupport::allocation_count() - before;
  EXPECT_EQ(during, 0);
  // begin_frame resets the count, so this looks at the last frame alone and confirms that it was
  // split.
  EXPECT_GT(w.packets, 1u);
}

TEST(OscAllocation, WalkAndReadAllocateNothing) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  OscBundleWriter w(1400);
  struct Keep final : DatagramSink {
    Bytes last;
    void send(ByteView d) override { last.assign(d.begin(), d.end()); }
  } keep;
  keep.last.reserve(4096);
  w.begin_frame();
  for (int i = 0; i < 20; ++i) {
    w.message.clear();
    osc_write_head(w.message, "/VMC/Ext/Blend/Val", "sf");
    osc_write_string(w.message, "browDownLeft");
    osc_write_f32(w.message, 0.25f);
    osc_bundle_push(w, keep);
  }
  // Twenty messages of 44 bytes plus size fields make 16 + 20 * 48 = 976 bytes, below the limit.
  // The sink therefore gets one datagram, and its 20 * 2 arguments give the 40 expected below.
  w.end_frame(keep);

  ReadAll h;
  const long before = testsupport::allocation_count();
  auto st = osc_walk_packet(ByteView(keep.last), 0, h);
  const long during = testsupport::allocation_count() - before;
  ASSERT_TRUE(st);
  EXPECT_EQ(during, 0);
  EXPECT_EQ(h.args, 40u);
}

}  // namespace
}  // namespace plimo::osc
