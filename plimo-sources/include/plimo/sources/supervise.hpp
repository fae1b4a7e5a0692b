#pragma once
// Every source runs on a named thread of its own inside one supervision loop: the body runs
// again and again; a failure that escapes it is logged and shown as an Error status, and a body
// that asks for a restart gets one after a growing back-off (1, 2, 4, 8, 16, then 30 s; back to
// 1 s after a run of more than 60 s). A stop request is honoured within 50 ms of the wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "plimo/base/clock.hpp"
#include "plimo/sources/events.hpp"

namespace plimo::sources {

enum class RunOutcome : std::uint8_t {
  Finished,  // gave up for good or saw the stop flag: the thread ends
  Restart,   // lost its socket or connection: start again after the back-off
};

// One run of a source. It gets a duplicate of the thread's context, dropped when the run ends.
using SourceBody = std::function<RunOutcome(SourceContext&)>;

inline constexpr std::chrono::seconds kBackoffFirst{1};
inline constexpr std::chrono::seconds kBackoffCap{15};  // the next wait is twice the last, up to 2 x this
inline constexpr std::chrono::seconds kBackoffLongRun{60};
inline constexpr std::chrono::milliseconds kBackoffSlice{50};
inline constexpr std::size_t kSourceThreadStack = 2 * 1024 * 1024;

// Runs `body` until it finishes or the stop flag is set; see the header comment. `clock` paces
// the back-off and measures the runs. Ends with a Stopped status unless the body finished with
// an Error on display (and no stop was asked for), which then stays.
void run_supervised(std::string_view name, SourceContext& ctx, const SourceBody& body,
                    base::Clock& clock = base::system_clock());

// Starts "plimo-src-<name>" (2 MiB stack) running run_supervised with a fresh context on
// `events`. `name` is one of the static source names (it is kept as a view). `clock` must outlive the thread. A thread
// that cannot be started throws std::runtime_error "spawn source thread: <system text>".
SourceHandle spawn_supervised_source(std::string_view name, EventSender events, SourceBody body,
                                     base::Clock& clock = base::system_clock());

}  // namespace plimo::sources
