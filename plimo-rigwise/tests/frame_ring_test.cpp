// The actor's frame ring against std::deque as the model (order, front, back, size through
// wrap-around and growth), and the worker's per-frame appends and drops without allocations once
// its storage is taken.
#include "plimo/rigwise/frame_ring.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "plimo/rigwise/actor_solve.hpp"
#include "plimo/rigwise/hub.hpp"
#include "plimo/testsupport/alloc_count.hpp"

namespace {

using plimo::rigwise::Body23Input;
using plimo::rigwise::FrameRing;

// The number is repeated in the time and in one position value, so a frame whose payload was not
// moved along with its sequence shows up.
Body23Input numbered(std::uint64_t n) {
  Body23Input f;
  f.sequence = n;
  f.time = static_cast<double>(n) / 120.0;
  f.positions[68] = static_cast<double>(n);
  return f;
}

// A failed ASSERT leaves this helper but not the calling test, which carries on with its next
// step. The size check has to come first, because front and back are read only when there is a
// frame.
void expect_same(const FrameRing<Body23Input>& ring, const std::deque<Body23Input>& model, const char* where) {
  ASSERT_EQ(ring.size(), model.size()) << where;
  ASSERT_EQ(ring.empty(), model.empty()) << where;
  if (model.empty()) return;
  EXPECT_EQ(ring.front().sequence, model.front().sequence) << where;
  EXPECT_EQ(ring.back().sequence, model.back().sequence) << where;
  std::vector<std::uint64_t> seen;
  for (const Body23Input& f : ring) seen.push_back(f.sequence);
  std::vector<std::uint64_t> want;
  for (const Body23Input& f : model) want.push_back(f.sequence);
  EXPECT_EQ(seen, want) << where;
  EXPECT_EQ(ring.back().positions[68], static_cast<double>(model.back().sequence)) << where;
}

TEST(FrameRing, KeepsTheOrderOfADequeThroughWrapAroundAndGrowth) {
  struct Case {
    const char* name;
    std::size_t first_capacity;
    double append_chance;  // each step appends with this chance, otherwise drops the front
  };
  const Case cases[] = {{"one slot, growing", 1, 0.7},
                        {"three slots, steady", 3, 0.5},
                        {"small, mostly drops", 4, 0.3},
                        {"the worker's size", 4096, 0.6}};
  for (const Case& c : cases) {
    FrameRing<Body23Input> ring(c.first_capacity);
    std::deque<Body23Input> model;
    // The same seed for each case makes a failure repeatable.
    std::mt19937 rng(3);
    std::bernoulli_distribution append(c.append_chance);
    std::uint64_t next = 1;
    for (int step = 0; step < 3000; ++step) {
      // An empty model forces an append, so pop_front is not called on an empty ring, even in the
      // case that mostly drops.
      if (model.empty() || append(rng)) {
        ring.push_back(numbered(next));
        model.push_back(numbered(next));
        ++next;
      } else {
        ring.pop_front();
        model.pop_front();
      }
      // Comparing walks the whole ring, so it is done at every 97th step and once more after the
      // loop.
      if (step % 97 == 0) expect_same(ring, model, c.name);
    }
    expect_same(ring, model, c.name);
    ring.clear();
    model.clear();
    expect_same(ring, model, c.name);
    // A cleared ring must take frames again and start from the new one.
    ring.push_back(numbered(next));
    model.push_back(numbered(next));
    expect_same(ring, model, c.name);
  }
}

TEST(FrameRing, ThirtySecondsOfFramesAllocateNothingAfterTheFirst) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  FrameRing<Body23Input> history;
  plimo::rigwise::RateWindow window;
  // The first push to each container comes before the count is taken, so storage claimed on first
  // use is not held against the loop.
  history.push_back(numbered(0));
  window.push(0.0);
  const long before = plimo::testsupport::allocation_count();
  // A minute at 120 Hz, kept to the last 30 s as the worker keeps it, and the rate window's
  // second.
  for (std::uint64_t n = 1; n <= 7200; ++n) {
    const Body23Input f = numbered(n);
    history.push_back(f);
    while (!history.empty() && f.time - history.front().time > 30.0) history.pop_front();
    window.push(f.time);
  }
  EXPECT_EQ(plimo::testsupport::allocation_count() - before, 0);
  EXPECT_EQ(history.back().sequence, 7200u);
  // The last frame is at 60 s. Frame 3600 is at exactly 30 s, and a difference of 30 is not
  // greater than 30, so it stays and 3601 frames are held.
  EXPECT_EQ(history.front().sequence, 7200u - 3600u);
  // Both ends of the second count: frames 7080 to 7200 make 121, not 120.
  EXPECT_EQ(window.count_at(60.0), 121u);
}

}  // namespace
