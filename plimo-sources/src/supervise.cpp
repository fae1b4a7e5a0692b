#include "plimo/sources/supervise.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "plimo/base/log.hpp"

namespace plimo::sources {

namespace {

constexpr std::string_view kLogTarget = "plimo_sources";

// Sleeps `wait` in slices, looking at the stop flag before each. False when stopped.
bool backoff_wait(const SourceContext& ctx, base::Clock& clock, base::Nanos wait) {
  const MonoTime end = clock.now() + wait;
  for (;;) {
    if (ctx.stopped()) return false;
    const MonoTime now = clock.now();
    if (now >= end) break;
    clock.sleep_until(std::min<MonoTime>(end, now + kBackoffSlice));
  }
  return !ctx.stopped();
}

// A source retired quietly leaves the status to the others of its kind.
void report_stopped(SourceContext& ctx) {
  if (!ctx.quietly_stopped()) source_report_status(ctx, SourceState::stopped(), {});
}

}  // namespace

void run_supervised(std::string_view name, SourceContext& ctx, const SourceBody& body, base::Clock& clock) {
  base::Nanos delay = kBackoffFirst;
  for (;;) {
    const MonoTime start = clock.now();
    std::optional<std::string> failure;
    RunOutcome outcome = RunOutcome::Restart;
    {
      SourceContext run = ctx.duplicate();
      try {
        outcome = body(run);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "panic";
      }
    }
    if (!failure && outcome == RunOutcome::Finished) break;
    if (failure) {
      base::log_error(kLogTarget, "입력 소스가 비정상 종료했어요: " + *failure, {{"source", std::string(name)}});
      source_report_status(ctx, SourceState::failed("비정상 종료: " + *failure), {});
    }
    const base::Nanos wait = clock.now() - start > kBackoffLongRun ? base::Nanos(kBackoffFirst) : delay;
    if (!backoff_wait(ctx, clock, wait)) {
      report_stopped(ctx);
      return;
    }
    delay = 2 * std::min<base::Nanos>(wait, kBackoffCap);
    base::log_info(kLogTarget, "입력 소스를 다시 시작해요", {{"source", std::string(name)}});
  }
  // Finished: an error the body left on display stays there unless the source was stopped.
  if (ctx.stopped() || !ctx.is_errored()) report_stopped(ctx);
}

SourceHandle spawn_supervised_source(std::string_view name, EventSender events, SourceBody body, base::Clock& clock) {
  NewSourceContext made = source_context_new(name, std::move(events));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto thread = base::NamedThread::spawn(
      "plimo-src-" + std::string(name),
      [name, ctx = std::move(made.context), body = std::move(body), &clock, ended]() mutable {
        run_supervised(name, ctx, body, clock);
        // Every run has returned, so its sockets are closed: a successor may take the port.
        ended->store(true, std::memory_order_release);
      },
      kSourceThreadStack);
  if (!thread) throw std::runtime_error("spawn source thread: " + thread.error());
  return SourceHandle(name, std::move(made.stop), std::move(*thread), std::move(made.quiet), std::move(ended));
}

}  // namespace plimo::sources
