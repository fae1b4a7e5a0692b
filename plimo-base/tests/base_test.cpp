/*
 * Tests the base library's version constants, Result, logging, named threads and manual clock. The
 * logging tests either read records back through a capturing sink or format a hand-built record,
 * which gives exact text. The thread tests rely on joins and a channel gate to fix the order of
 * events. Sinks and the log level are global to the process, so tests that change them put them
 * back.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plimo/base/channel.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/base/version.hpp"

using namespace plimo::base;
using namespace std::chrono_literals;

namespace {

// Holds its own strings for target, message and thread, so a record can be checked after the
// logging call and its thread are gone.
struct CapturedLog {
  LogLevel level;
  std::string target, message, thread;
  std::vector<LogField> fields;
};

// Collects records while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds this object's address, so the capture must stay where it is until its
    // destructor removes the sink. The mutex is needed because records can arrive from other
    // threads.
    id_ = add_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(mu_);
      recs_.push_back({r.level, std::string(r.target), std::string(r.message), std::string(r.thread),
                       std::vector<LogField>(r.fields.begin(), r.fields.end())});
    });
  }
  ~LogCapture() { remove_log_sink(id_); }
  std::vector<CapturedLog> records() {
    std::lock_guard lock(mu_);
    return recs_;
  }

 private:
  LogSinkId id_;
  std::mutex mu_;
  std::vector<CapturedLog> recs_;
};

}  // namespace

// Pins both constants, so changing either means changing this test too.
TEST(Version, IsTheReleaseVersion) {
  EXPECT_EQ(kVersion, "1.2.6");
  EXPECT_EQ(kProductName, "Plimo Dozedide");
}

TEST(Result, HoldsValueOrError) {
  // A bare value makes a success; an error has to be wrapped in unexpected.
  Result<int, std::string> ok = 5;
  Result<int, std::string> bad = unexpected(std::string("nope"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "nope");
}

TEST(Log, FiltersByLevelAndCarriesFields) {
  LogCapture cap;
  // Set explicitly, because the level is shared with whatever ran before.
  set_log_level(LogLevel::Info);
  log_debug("plimo_test::x", "hidden");
  log_warn("plimo_vmc::sender", "VMC를 보낼 수 없어요", {{"target", "127.0.0.1:9"}, {"error", "refused"}});
  auto recs = cap.records();
  // A count of one shows that the debug event was dropped before it reached the sink.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, LogLevel::Warn);
  EXPECT_EQ(recs[0].target, "plimo_vmc::sender");
  EXPECT_EQ(recs[0].message, "VMC를 보낼 수 없어요");
  ASSERT_EQ(recs[0].fields.size(), 2u);
  EXPECT_EQ(recs[0].fields[1].key, "error");
  set_log_level(LogLevel::Trace);
  log_trace("plimo_test::x", "now shown");
  EXPECT_EQ(cap.records().size(), 2u);
  // Restores Info, the level the process starts with, for later tests.
  set_log_level(LogLevel::Info);
}

TEST(Log, LineFormatQuotesValuesWithBlanks) {
  LogField f[] = {{"error", "connection refused"}, {"n", "3"}};
  // The epoch as time makes the timestamp in the expected line constant.
  LogRecord r{LogLevel::Error, "plimo_x", "failed", f, "", std::chrono::system_clock::time_point{}};
  EXPECT_EQ(format_log_line(r), "1970-01-01T00:00:00.000Z ERROR plimo_x: failed error=\"connection refused\" n=3");
}

TEST(Log, LineFormatEscapesControlsInMessageAndValues) {
  // A peer's name holding a line feed and a clear-screen sequence must not forge a second line.
  const std::string name = "Motive\n2026-01-01T00:00:00.000Z ERROR plimo_x: forged\x1b[2J";
  // A backslash alone does not call for quotes, so the second value is expected unquoted and
  // unchanged.
  LogField f[] = {{"server", name}, {"plain", "a\\b"}};
  const std::string message = "server " + name;
  LogRecord r{LogLevel::Info, "plimo_x", message, f, "", std::chrono::system_clock::time_point{}};
  const std::string line = format_log_line(r);
  EXPECT_EQ(line,
            "1970-01-01T00:00:00.000Z INFO  plimo_x: server Motive\\n2026-01-01T00:00:00.000Z ERROR plimo_x: "
            "forged\\u{1b}[2J server=\"Motive\\n2026-01-01T00:00:00.000Z ERROR plimo_x: forged\\u{1b}[2J\" plain=a\\b");
  // Checks independently of the exact text that no raw line break or escape byte is left.
  EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos);
}

TEST(Log, ThrowingSinkDoesNotReachCaller) {
  auto id = add_log_sink([](const LogRecord&) { throw std::runtime_error("sink broke"); });
  EXPECT_NO_THROW(log_error("plimo_test", "still fine"));
  remove_log_sink(id);
}

TEST(NamedThread, OsNameIsFirst15BytesOnCharacterBoundary) {
  EXPECT_EQ(os_thread_name("plimo-engine"), "plimo-engine");
  // 17 ASCII bytes, cut to the first 15.
  EXPECT_EQ(os_thread_name("plimo-test-signal"), "plimo-test-sign");
  // "가" is 3 bytes; 14 ASCII + "가" would cut it in half at byte 15.
  EXPECT_EQ(os_thread_name("abcdefghijklmn가나"), "abcdefghijklmn");
}

TEST(NamedThread, RunsWithNameAndStackSize) {
  std::string seen_full, seen_os;
  std::size_t stack = 0;
  // The names and the stack size are read inside the body, since they belong to the running
  // thread. The join below ends that thread before the captured variables are read.
  auto t = NamedThread::spawn(
      "plimo-test-signal",
      [&] {
        seen_full = std::string(current_thread_name());
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen_os = buf;
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      },
      8 * 1024 * 1024);
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(seen_full, "plimo-test-signal");
  EXPECT_EQ(seen_os, "plimo-test-sign");
  // At least, not exactly: the system may give more than was asked for.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(NamedThread, FinishedOnceTheBodyReturnsAlsoByException) {
  auto [gate_tx, gate_rx] = channel_bounded<int>(1);
  // The thread stays blocked in recv until the gate gets a value, so the check that it is not
  // finished cannot race with its end. std::function needs a copyable callable, and the shared_ptr
  // provides one while the receiver itself is moved in.
  auto t = NamedThread::spawn("plimo-wait",
                              [rx = std::make_shared<Receiver<int>>(std::move(gate_rx))] { (void)rx->recv(); });
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->finished());
  ASSERT_TRUE(gate_tx.send(1));
  while (!t->finished()) std::this_thread::yield();
  t->join();
  EXPECT_TRUE(t->finished());

  auto boom = NamedThread::spawn("plimo-boom2", [] { throw std::runtime_error("x"); });
  ASSERT_TRUE(boom);
  boom->join();
  // The flag is stored before the thread function returns, so after a join it must be set, also
  // when the body threw.
  EXPECT_TRUE(boom->finished());
  EXPECT_FALSE(NamedThread{}.finished());
}

// The inner block matters: leaving it joins the thread, so its error has been logged before the
// records are read.
TEST(NamedThread, ExceptionIsLoggedNotFatal) {
  LogCapture cap;
  {
    auto t = NamedThread::spawn("plimo-boom", [] { throw std::runtime_error("kaboom"); });
    ASSERT_TRUE(t);
  }  // destructor joins
  auto recs = cap.records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().level, LogLevel::Error);
  // The sink runs on the failing thread, which has already taken its name, so the record shows
  // that name.
  EXPECT_EQ(recs.back().thread, "plimo-boom");
  bool has_error = false;
  for (auto& f : recs.back().fields) has_error |= (f.key == "error" && f.value == "kaboom");
  EXPECT_TRUE(has_error);
}

// Waits until the clock reports a sleeper, then advances in two halves. At 50 ms the deadline of
// 100 ms is not reached; the second 50 ms reaches it exactly.
TEST(ManualClock, SleepWakesOnlyWhenAdvanced) {
  ManualClock clock;
  auto start = clock.now();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.sleep_until(start + 100ms);
    woke = true;
  });
  while (clock.sleeps() == 0) std::this_thread::yield();
  clock.advance(50ms);
  // Real time, to give a sleeper that woke too early the chance to set the flag.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke.load());
  clock.advance(50ms);
  t.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.now() - start, 100ms);
}
