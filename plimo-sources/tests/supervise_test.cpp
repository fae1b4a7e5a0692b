#include "plimo/sources/supervise.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plimo/base/log.hpp"
#include "sources_test_util.hpp"

using namespace plimo;
using namespace plimo::sources;
using namespace std::chrono_literals;
using sources::test::EventLog;
using sources::test::LogCapture;

namespace {

// Runs run_supervised on a thread of its own with a manual clock, and moves that clock one
// back-off slice at a time whenever the supervisor sleeps on it.
class Supervised {
 public:
  void start(SourceBody body) {
    auto [tx, rx] = base::channel_unbounded<SourceEvent>();
    rx_ = std::move(rx);
    NewSourceContext made = source_context_new("test", std::move(tx));
    stop_ = made.stop;
    thread_ = std::thread([this, ctx = std::move(made.context), body = std::move(body)]() mutable {
      run_supervised("test", ctx, body, clock);
    });
  }
  ~Supervised() {
    if (thread_.joinable()) finish();
  }

  // Lets the clock run in 50 ms steps until `done` holds (checked between steps).
  void run_clock_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      if (clock.sleeps() == slept_) {
        std::this_thread::yield();
        continue;
      }
      slept_ = clock.sleeps();
      clock.advance(kBackoffSlice);
    }
    ASSERT_TRUE(done());
  }
  // Waits (in real time) until the supervisor sleeps again.
  void wait_for_sleep() {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (clock.sleeps() == slept_ && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_NE(clock.sleeps(), slept_);
  }
  void finish() {
    stop_->store(true);
    clock.advance(kBackoffSlice);  // wakes a sleeping supervisor for its last look at the flag
    thread_.join();
  }
  EventLog events() {
    EventLog log{rx_, {}};
    log.drain(1ms);
    return log;
  }

  base::ManualClock clock;
  SharedFlag stop_;

 private:
  EventReceiver rx_;
  unsigned long slept_ = 0;
  std::thread thread_;
};

// Start times of body runs, in seconds of the manual clock after the first.
struct Runs {
  std::mutex mu;
  std::vector<base::MonoTime> starts;
  std::size_t add(base::MonoTime t) {
    std::lock_guard lock(mu);
    starts.push_back(t);
    return starts.size();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return starts.size();
  }
  std::vector<double> gaps() {
    std::lock_guard lock(mu);
    std::vector<double> out;
    for (std::size_t i = 1; i < starts.size(); ++i) {
      out.push_back(std::chrono::duration<double>(starts[i] - starts[i - 1]).count());
    }
    return out;
  }
};

}  // namespace

// Failing runs are restarted after 1, 2, 4, 8, 16, 30, 30 s; after a run of more than 60 s the
// next wait is 1 s and the doubling starts again.
TEST(RunSupervised, BackoffSequenceAndLongRunReset) {
  LogCapture logs("plimo_sources");
  Runs runs;
  Supervised sup;
  sup.start([&](SourceContext& ctx) -> RunOutcome {
    const std::size_t n = runs.add(sup.clock.now());
    if (n == 8) sup.clock.advance(61s);  // a long run that then fails
    if (n < 10) throw std::runtime_error("boom");
    while (!ctx.stopped()) std::this_thread::sleep_for(1ms);
    return RunOutcome::Finished;
  });
  sup.run_clock_until([&] { return runs.count() >= 10; });
  EXPECT_EQ(runs.gaps(), (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 62, 2}));
  sup.finish();

  EventLog log = sup.events();
  const auto statuses = log.statuses();
  ASSERT_EQ(statuses.size(), 10u);  // nine failures, then Stopped; never a Retrying
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(statuses[i]->state, SourceState::failed("비정상 종료: boom"));
    EXPECT_EQ(statuses[i]->detail, "");
    EXPECT_EQ(statuses[i]->source, "test");
  }
  EXPECT_EQ(statuses[9]->state, SourceState::stopped());

  const auto lines = logs.lines();
  std::size_t errors = 0, restarts = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l.source, "test");
    if (l.level == base::LogLevel::Error && l.message == "입력 소스가 비정상 종료했어요: boom") ++errors;
    if (l.level == base::LogLevel::Info && l.message == "입력 소스를 다시 시작해요") ++restarts;
  }
  EXPECT_EQ(errors, 9u);
  EXPECT_EQ(restarts, 9u);
}

TEST(RunSupervised, StopDuringTheWaitEndsWithinOneSlice) {
  Runs runs;
  Supervised sup;
  sup.start([&](SourceContext&) -> RunOutcome {
    runs.add(sup.clock.now());
    return RunOutcome::Restart;  // a lost socket: no error of its own
  });
  // Into the 30 s wait after the sixth run.
  sup.run_clock_until([&] { return runs.count() >= 6; });
  sup.wait_for_sleep();
  const base::MonoTime stopped_at = sup.clock.now();
  sup.finish();  // one 50 ms slice
  EXPECT_EQ(sup.clock.now() - stopped_at, kBackoffSlice);
  EXPECT_EQ(runs.count(), 6u);
  EventLog log = sup.events();
  const auto statuses = log.statuses();
  ASSERT_EQ(statuses.size(), 1u);  // restarts without failure report nothing
  EXPECT_EQ(statuses[0]->state, SourceState::stopped());
}

// An error the body leaves on display stays when it finishes on its own; a body that finishes
// cleanly, or one that is stopped, ends with Stopped.
TEST(RunSupervised, ExitRule) {
  struct Case {
    bool report_error;
    bool stop_first;
    bool expect_stopped;
  } cases[] = {{true, false, false}, {false, false, true}, {true, true, true}};
  for (const auto& c : cases) {
    auto [tx, rx] = base::channel_unbounded<SourceEvent>();
    NewSourceContext made = source_context_new("test", std::move(tx));
    if (c.stop_first) made.stop->store(true);
    run_supervised("test", made.context, [&](SourceContext& ctx) {
      if (c.report_error) source_report_status(ctx, SourceState::failed("포트 1: x"), "");
      return RunOutcome::Finished;
    });
    EventLog log{rx, {}};
    log.drain(1ms);
    const auto statuses = log.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()->state.kind == SourceStateKind::Stopped, c.expect_stopped);
    EXPECT_EQ(made.context.is_errored(), !c.expect_stopped);
  }
}

TEST(RunSupervised, FailureWithoutTextIsAPanic) {
  int calls = 0;
  auto [tx, rx] = base::channel_unbounded<SourceEvent>();
  NewSourceContext made = source_context_new("test", std::move(tx));
  base::ManualClock clock;
  std::thread t([&] {
    run_supervised(
        "test", made.context,
        [&](SourceContext&) -> RunOutcome {
          ++calls;
          throw 42;
        },
        clock);
  });
  while (clock.sleeps() == 0) std::this_thread::yield();
  made.stop->store(true);
  clock.advance(kBackoffSlice);
  t.join();
  EXPECT_EQ(calls, 1);
  EventLog log{rx, {}};
  log.drain(1ms);
  ASSERT_EQ(log.statuses().size(), 2u);
  EXPECT_EQ(log.statuses()[0]->state, SourceState::failed("비정상 종료: panic"));
}

TEST(SpawnSupervisedSource, NamesTheThreadAndStopsThroughTheHandle) {
  auto [tx, rx] = base::channel_unbounded<SourceEvent>();
  std::atomic<bool> running{false};
  std::string thread_name;
  SourceHandle h = spawn_supervised_source(kSourceFingers, std::move(tx), [&](SourceContext& ctx) {
    thread_name = std::string(base::current_thread_name());
    source_report_status(ctx, SourceState::connected(), "up");
    running = true;
    while (!ctx.stopped()) std::this_thread::sleep_for(1ms);
    return RunOutcome::Finished;
  });
  while (!running) std::this_thread::yield();
  h.stop();
  EXPECT_EQ(thread_name, "plimo-src-fingers");
  EventLog log{rx, {}};
  log.drain(1ms);
  const auto statuses = log.statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0]->state, SourceState::connected());
  EXPECT_EQ(statuses[1]->state, SourceState::stopped());
  EXPECT_EQ(statuses[1]->source, "fingers");
}
