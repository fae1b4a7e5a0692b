/*
 * Checks the log ring and the layer that feeds it. The ring tests push through the free functions
 * and look at numbering, overwriting, clearing and cursors. The layer tests hand records straight
 * to on_event and read the outcome back with a snapshot, so folding, field text, target cutting
 * and noise are judged by what lands in the ring. Each test builds a ring of its own and shares
 * nothing with the others.
 */
#include "plimo/app/common/log_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace plimo;
using namespace plimo::app;

namespace {

// Reduces entries to their numbers, so that a cursor result can be compared with one list.
std::vector<std::uint64_t> seqs(const std::vector<LogEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.seq);
  return out;
}

void event(LogRingLayer& layer, base::LogLevel level, std::string_view target, std::string_view message,
           std::vector<base::LogField> fields = {}) {
  base::LogRecord rec{level, target, message, fields, "", std::chrono::system_clock::now()};
  layer.on_event(rec);
}

}  // namespace

TEST(LogRing, NewRingIsEmpty) {
  auto ring = log_ring_new(5000);
  EXPECT_EQ(log_ring_next_seq(*ring), 0u);
  EXPECT_TRUE(log_ring_since(*ring, 0).empty());
  EXPECT_TRUE(log_ring_snapshot(*ring).empty());
  EXPECT_EQ(ring->capacity(), 5000u);
}

TEST(LogRing, FullRingDropsTheOldest) {
  auto ring = log_ring_new(kLogRingCapacity);
  for (int i = 0; i < 5001; ++i) log_ring_push(*ring, 2, "plimo", "line " + std::to_string(i + 1));
  auto all = log_ring_since(*ring, 0);
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.front().seq, 2u);
  EXPECT_EQ(all.front().message, "line 2");
  EXPECT_EQ(all.back().seq, 5001u);
  EXPECT_EQ(log_ring_next_seq(*ring), 5001u);
  // A cursor inside, at and past the newest entry.
  EXPECT_EQ(seqs(log_ring_since(*ring, 4998)), (std::vector<std::uint64_t>{4999, 5000, 5001}));
  EXPECT_TRUE(log_ring_since(*ring, 5001).empty());
  // A cursor beyond the newest number must give nothing; without the early return in since, the
  // skip would exceed the count.
  EXPECT_TRUE(log_ring_since(*ring, 9999).empty());
  EXPECT_EQ(log_ring_snapshot(*ring).size(), 5000u);
}

TEST(LogRing, ClearKeepsTheNumbering) {
  auto ring = log_ring_new(3);
  // Four pushes into three slots move the head off slot 0, so the clear is tried on a ring that
  // has already wrapped.
  for (int i = 0; i < 4; ++i) log_ring_push(*ring, 3, "t", "m");
  log_ring_clear(*ring);
  EXPECT_EQ(log_ring_next_seq(*ring), 4u);
  EXPECT_TRUE(log_ring_since(*ring, 0).empty());
  log_ring_push(*ring, 4, "t", "after");
  auto all = log_ring_snapshot(*ring);
  // ASSERT rather than EXPECT, because the lines below index the result and must not run on an
  // empty one.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].seq, 5u);
  EXPECT_EQ(all[0].level, 4u);
  EXPECT_EQ(log_entry_level_name(all[0].level), "error");
  EXPECT_GT(log_entry_unix_seconds(all[0]), 1600000000u);
}

// Without slots push must return before it takes a remainder by the slot count, which would divide
// by 0. The number is still used up.
TEST(LogRing, ZeroCapacityStillNumbers) {
  auto ring = log_ring_new(0);
  log_ring_push(*ring, 2, "t", "m");
  EXPECT_EQ(log_ring_next_seq(*ring), 1u);
  EXPECT_TRUE(log_ring_snapshot(*ring).empty());
}

TEST(LogRingLayer, RepeatsFoldIntoANote) {
  auto ring = log_ring_new(100);
  LogRingLayer layer(ring);
  // The first of the three is stored and the other two only counted, hence the 2 in the note.
  for (int i = 0; i < 3; ++i) event(layer, base::LogLevel::Warn, "plimo::engine", "tick failed");
  event(layer, base::LogLevel::Warn, "plimo::engine", "other");
  auto all = log_ring_snapshot(*ring);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].message, "tick failed");
  EXPECT_EQ(all[0].target, "plimo");
  // The note has level info (2) and no target, although the lines it stands for were warnings.
  EXPECT_EQ(all[1].level, 2u);
  EXPECT_EQ(all[1].target, "");
  EXPECT_EQ(all[1].message, "(바로 위 줄이 2번 더 나왔어요)");
  EXPECT_EQ(all[2].message, "other");
  // A different level is a different entry.
  event(layer, base::LogLevel::Error, "plimo::engine", "other");
  EXPECT_EQ(log_ring_snapshot(*ring).size(), 4u);
}

TEST(LogRingLayer, FieldsTargetsAndNoise) {
  auto ring = log_ring_new(100);
  LogRingLayer layer(ring);
  event(layer, base::LogLevel::Info, "plimo_sources::natnet::frames", "saved", {{"path", "a b.ptk"}, {"count", "3"}});
  event(layer, base::LogLevel::Info, "plimo", "plain");
  // The "log.target" field replaces the record's target and is then cut to "hyper"; "log.file" is
  // left out and only n reaches the text.
  event(layer, base::LogLevel::Info, "plimo::bridge", "from a library",
        {{"log.target", "hyper::client::pool"}, {"log.file", "x.rs"}, {"n", "1"}});
  auto all = log_ring_snapshot(*ring);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].target, "plimo_sources");
  EXPECT_EQ(all[0].message, "saved (path=a b.ptk count=3)");
  EXPECT_EQ(all[1].message, "plain");
  EXPECT_EQ(all[2].target, "hyper");
  EXPECT_EQ(all[2].message, "from a library (n=1)");

  // A run of repeats is not ended by noise below error; an error from the same target counts.
  event(layer, base::LogLevel::Info, "plimo", "again");
  event(layer, base::LogLevel::Info, "plimo", "again");
  // Were this warning to reach the repeat state, the run of "again" would break here and the note
  // would say 1.
  event(layer, base::LogLevel::Warn, "gtk::widget", "theme parse warning");
  event(layer, base::LogLevel::Info, "plimo", "again");
  // The error passes the noise check and ends the run, so the note comes first and then the error:
  // three earlier lines, "again", the note and "crashed" make six.
  event(layer, base::LogLevel::Error, "webkit::net", "crashed");
  all = log_ring_snapshot(*ring);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3].message, "again");
  EXPECT_EQ(all[4].message, "(바로 위 줄이 2번 더 나왔어요)");
  EXPECT_EQ(all[5].target, "webkit");
  EXPECT_EQ(all[5].level, 4u);
  EXPECT_FALSE(log_ring_is_noise("gtk"));  // shorter than four characters
  EXPECT_TRUE(log_ring_is_noise("glib"));
  // Only the start of a target is matched, so a toolkit name further in does not count.
  EXPECT_FALSE(log_ring_is_noise("plimo::gtk"));
}
