/*
 * Tests the bounded and unbounded channels, select over two receivers, and the oneshot pair. The
 * single-threaded tests check order, capacity, error codes and the return of values that could not
 * be sent. Those with threads check that a blocked side wakes on a value, on free room or when the
 * other side goes. Instance counts, shared_ptr use counts and an allocation counter reveal values
 * that leak or heap use that should not happen.
 */
#include "plimo/base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "plimo/testsupport/alloc_count.hpp"

using namespace plimo::base;
using namespace std::chrono_literals;

namespace {

// Counts its live instances, so a queue that leaks or destroys a value twice shows up.
struct Tracked {
  // A plain int is enough, since this type is used on a single thread.
  static inline int live = 0;
  int n = 0;
  explicit Tracked(int v) : n(v) { ++live; }
  // A moved-from object is still destroyed later, so a move must count as a new instance.
  // Assignment creates none and leaves the count alone.
  Tracked(Tracked&& o) noexcept : n(o.n) { ++live; }
  Tracked& operator=(Tracked&& o) noexcept {
    n = o.n;
    return *this;
  }
  Tracked(const Tracked&) = delete;
  ~Tracked() { --live; }
};

}  // namespace

TEST(Channel, BoundedKeepsOrderAndHandsBackWhatDoesNotFit) {
  auto [tx, rx] = channel_bounded<std::string>(2);
  EXPECT_EQ(rx.capacity(), 2u);
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.send("b"));
  // "a" and "b" fill both places, so this fails at once, while the timed send below first waits
  // its 10 ms. Both hand the value back with the error.
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().error, SendError::Full);
  EXPECT_EQ(full.error().value, "c");
  auto late = tx.send_timeout("d", 10ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error, SendError::Timeout);
  EXPECT_EQ(late.error().value, "d");
  EXPECT_EQ(rx.len(), 2u);
  EXPECT_EQ(*rx.recv(), "a");
  EXPECT_EQ(*rx.try_recv(), "b");
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_timeout(5ms).error(), RecvError::Timeout);
  // A timeout too long to add to now waits without a deadline; here there is room at once.
  EXPECT_TRUE(tx.send_timeout("e", Nanos::max()));
  EXPECT_EQ(*rx.recv_timeout(Nanos::max()), "e");
}

// The ring wraps many times over; values come out in order and each is destroyed once, also
// those still queued when the channel goes.
TEST(Channel, BoundedRingWrapsAroundAndFreesEveryValueOnce) {
  {
    auto [tx, rx] = channel_bounded<Tracked>(3);
    int sent = 0, received = 0;
    // Each round ends with one value queued. Round 0 sends 1 and takes none; round 1 sends 2,
    // which fills the ring, and takes 2; round 3 sends 2, takes 1, and the loop below removes the
    // extra one. The changing batch size moves the wrap point around.
    for (int round = 0; round < 50; ++round) {
      const int batch = 1 + round % 2;  // one value may stay queued: at most 3 at once
      for (int i = 0; i < batch; ++i) ASSERT_TRUE(tx.try_send(Tracked(sent++)));
      EXPECT_EQ(Tracked::live, static_cast<int>(rx.len()));
      for (int i = 0; i < batch - (round % 3 == 0 ? 1 : 0); ++i) {
        auto v = rx.try_recv();
        ASSERT_TRUE(v);
        EXPECT_EQ(v->n, received++);
      }
      while (rx.len() > 1) EXPECT_EQ(rx.try_recv()->n, received++);
    }
    while (rx.len() < 3) ASSERT_TRUE(tx.try_send(Tracked(sent++)));
    auto full = tx.try_send(Tracked(-1));
    ASSERT_FALSE(full);
    // The refused value comes back intact, and full keeps it alive for the count below.
    EXPECT_EQ(full.error().value.n, -1);
    EXPECT_EQ(rx.try_recv()->n, received++);
    ASSERT_TRUE(tx.try_send(Tracked(sent++)));
    EXPECT_EQ(Tracked::live, 3 + 1);  // three queued and the one handed back
  }
  // Three values were still queued when the block ended, so zero shows that the channel destroyed
  // them.
  EXPECT_EQ(Tracked::live, 0);
}

// Once made, a bounded channel queues and hands out values without touching the heap.
TEST(Channel, BoundedSendAndReceiveDoNotAllocate) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  auto [tx, rx] = channel_bounded<std::pair<int, int>>(16);
  const long before = plimo::testsupport::allocation_count();
  // At most 8 values are queued when a round starts and it adds at most 2, so the 16 places are
  // never full and the timed send has no reason to wait.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(tx.try_send({i, i}));
    if (i % 3 == 0) {
      ASSERT_TRUE(tx.send_timeout({i, -i}, 1s));
    }
    while (rx.len() > 8) ASSERT_TRUE(rx.try_recv());
  }
  // The last call finds the channel empty, so the error path is covered by the allocation check as
  // well.
  while (rx.try_recv()) {
  }
  EXPECT_EQ(plimo::testsupport::allocation_count() - before, 0);
}

TEST(Channel, UnboundedNeverWaits) {
  auto [tx, rx] = channel_unbounded<int>();
  EXPECT_FALSE(rx.capacity());
  // Nothing is received during this loop, so each success shows that no limit applies.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(tx.try_send(i));
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(*rx.try_recv(), i);
}

// Values sent before the last sender goes must still arrive; the disconnect is reported after
// them.
TEST(Channel, ReceiverDrainsThenSeesTheSendersGone) {
  auto [tx, rx] = channel_bounded<int>(8);
  Sender<int> second = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(second.send(2));
  tx.reset();
  ASSERT_TRUE(second.send(3));  // one sender left keeps the channel open
  {
    // Moving leaves the number of senders as it was. When this one goes out of scope, the last
    // sender is gone and the channel closes with three values queued.
    Sender<int> moved = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_FALSE(second.send(9));  // a moved-from sender holds no channel
  }
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(*rx.recv(), 3);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  // Reports the disconnect rather than a timeout.
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::Disconnected);
}

TEST(Channel, BlockedSenderWakesWhenTheReceiverGoes) {
  auto [tx, rx] = channel_bounded<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
  std::atomic<bool> started{false};
  std::unique_ptr<int> handed_back;
  // Starts with a value the test does not expect, so a result that was never stored is noticed.
  SendError error = SendError::Full;
  std::thread t([&, &tx = tx] {
    started = true;
    auto r = tx.send(std::make_unique<int>(2));  // full: waits with no deadline
    ASSERT_FALSE(r);
    error = r.error().error;
    handed_back = std::move(r.error().value);
  });
  while (!started) std::this_thread::yield();
  // The started flag only says that the thread runs; the pause makes it likely that send is
  // already waiting. If it is not, the expected result is the same.
  std::this_thread::sleep_for(20ms);
  rx.close();
  // The join comes before the checks because error and handed_back are plain variables written by
  // the other thread.
  t.join();
  EXPECT_EQ(error, SendError::Disconnected);
  ASSERT_TRUE(handed_back);
  EXPECT_EQ(*handed_back, 2);
  EXPECT_TRUE(tx.is_disconnected());
  EXPECT_EQ(tx.try_send(nullptr).error().error, SendError::Disconnected);
}

TEST(Channel, BlockedSenderGoesOnWhenRoomIsMade) {
  auto [tx, rx] = channel_bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread t([&tx = tx] { EXPECT_TRUE(tx.send(2)); });
  // Gives the thread time to block on the full channel. The first recv then makes room for its
  // value.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  t.join();
}

// What is queued when the receiver goes is freed, even values that hold a sender of the same
// channel (their release must not deadlock on the channel's lock).
TEST(Channel, ClosingTheReceiverFreesQueuedValues) {
  struct Holder {
    std::shared_ptr<int> token;
    Sender<Holder> back;
  };
  auto token = std::make_shared<int>(7);
  auto [tx, rx] = channel_bounded<Holder>(4);
  // This value holds a sender of the channel it is queued in, so freeing it releases a sender
  // while the receiver is being closed.
  ASSERT_TRUE(tx.send(Holder{token, tx}));
  ASSERT_TRUE(tx.send(Holder{token, {}}));
  // The local token and the two queued copies make three; closing must bring it back to one.
  EXPECT_EQ(token.use_count(), 3);
  rx.close();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_TRUE(tx.is_disconnected());
}

TEST(Channel, ManySendersOneReceiver) {
  constexpr int kThreads = 4, kEach = 5000;
  auto [tx, rx] = channel_bounded<std::pair<int, int>>(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns its own copy of the sender, which goes when the thread's callable is
    // destroyed.
    threads.emplace_back([t, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({t, i}));
    });
  }
  // Without this the test's own sender would keep the channel open, and the loop below would wait
  // forever after the last value.
  tx.reset();
  // The number expected next from each thread. Values of different threads may interleave freely,
  // so order is checked per sender.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (;;) {
    auto v = rx.recv();
    if (!v) {
      EXPECT_EQ(v.error(), RecvError::Disconnected);
      break;
    }
    EXPECT_EQ(v->second, next[v->first]++);  // each sender's values stay in order
    ++total;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total, kThreads * kEach);
}

TEST(Select, TakesWhicheverIsReadyAndTimesOut) {
  auto [ftx, frx] = channel_bounded<int>(4);
  auto [ctx, crx] = channel_unbounded<std::string>();
  // Both channels are empty with their senders alive, so only the deadline can end this wait.
  auto none = select_recv(frx, crx, deadline_after(10ms));
  EXPECT_EQ(none.which, Selected::Timeout);
  // A deadline in the past still looks once.
  ASSERT_TRUE(ctx.send("cmd"));
  auto r = select_recv(frx, crx, std::chrono::steady_clock::now() - 1s);
  ASSERT_EQ(r.which, Selected::Second);
  EXPECT_EQ(*r.second, "cmd");
  EXPECT_FALSE(r.first);
  ASSERT_TRUE(ftx.send(5));
  // No deadline: the value already queued ends the wait.
  r = select_recv(frx, crx, std::nullopt);
  ASSERT_EQ(r.which, Selected::First);
  EXPECT_EQ(*r.first, 5);
}

TEST(Select, WakesOnAValueOrADisconnectFromAnotherThread) {
  auto [ftx, frx] = channel_bounded<int>(4);
  auto [ctx, crx] = channel_unbounded<int>();
  // The delay lets select start waiting on both channels before the value arrives on the second.
  std::thread t([&ctx = ctx] {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ctx.send(42));
  });
  auto r = select_recv(frx, crx, std::nullopt);
  t.join();
  ASSERT_EQ(r.which, Selected::Second);
  EXPECT_EQ(*r.second, 42);

  // The only sender of the first channel moves into the thread, so the reset there disconnects it.
  std::thread gone([ftx = std::move(ftx)]() mutable {
    std::this_thread::sleep_for(10ms);
    ftx.reset();
  });
  // The 10 s limit turns a missed wake-up into a failed check instead of a hang.
  r = select_recv(frx, crx, deadline_after(10s));
  gone.join();
  EXPECT_EQ(r.which, Selected::FirstDisconnected);
  ctx.reset();
  const Selected both = select_recv(frx, crx, std::nullopt).which;
  // With both sides gone, either answer is right, so the test does not fix which one is reported.
  EXPECT_TRUE(both == Selected::FirstDisconnected || both == Selected::SecondDisconnected);
}

// With both channels always ready, both are served: neither starves the other.
TEST(Select, BothReadyIsServedFairly) {
  auto [atx, arx] = channel_unbounded<int>();
  auto [btx, brx] = channel_unbounded<int>();
  constexpr int kRounds = 2000;
  // Each channel alone holds enough for all the rounds below, so neither can run empty during
  // them. A select that preferred one side would score 2000 to 0; the test asks for more than 500
  // from each.
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(atx.send(i));
    ASSERT_TRUE(btx.send(i));
  }
  int firsts = 0, seconds = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto r = select_recv(arx, brx, std::nullopt);
    if (r.which == Selected::First) ++firsts;
    if (r.which == Selected::Second) ++seconds;
  }
  EXPECT_EQ(firsts + seconds, kRounds);
  EXPECT_GT(firsts, kRounds / 4);
  EXPECT_GT(seconds, kRounds / 4);
}

TEST(Oneshot, AnswersOnceOrReportsTheOtherSideGone) {
  {
    auto [tx, rx] = oneshot<std::string>();
    // The lambda is mutable because sending uses up the sender it owns.
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("saved")); });
    auto v = rx.recv_timeout(5s);
    t.join();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "saved");
    // The one value has been taken and no second can come, so recv reports a disconnect instead of
    // waiting.
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  }
  {
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(tx.send(1));
    auto again = tx.send(2);  // the first send used the sender up
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().error, SendError::Disconnected);
    // The refused second send must not disturb the value already stored.
    EXPECT_EQ(*rx.recv(), 1);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto dropped = std::move(tx); }
    // The sender went away unused in the block above, which must end the wait with a disconnect
    // rather than a timeout.
    EXPECT_EQ(rx.recv_timeout(5s).error(), RecvError::Disconnected);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(3).error().error, SendError::Disconnected);
  }
}
