#pragma once
// The isolated ChingMu mode: the SDK library runs in a child process ("<program> cm-host"), so a
// crash of the vendor library ends only the child. The parent's source thread supervises it:
// starts the child, hands it its configuration as one JSON line, turns the child's lines back
// into source events and raw frames, copies its standard error into the log, and starts a new
// child after the usual back-off when one ends. The child runs the ordinary in-process source
// and prints what it sends.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/sources/chingmu/host_protocol.hpp"
#include "plimo/sources/chingmu/source.hpp"
#include "plimo/sources/events.hpp"
#include "plimo/sources/supervise.hpp"

namespace plimo::sources::chingmu {

inline constexpr std::string_view kCmHostArg = "cm-host";
inline constexpr std::string_view kCmHostLogTarget = "plimo_sources::chingmu::host";

// Lines between the child's output reader and the supervisor. Bounded, so a parent that cannot
// keep up holds the reader back, the pipe fills and the child waits (nothing piles up here).
inline constexpr std::size_t kCmHostLineQueue = 1024;
// The longest line taken from the child; a longer one is dropped whole (no real message comes
// near it: a Raw line is about 4 KiB).
inline constexpr std::size_t kCmHostMaxLine = 1024 * 1024;
// How long the supervisor waits for a line before it looks at the stop flag again.
inline constexpr std::chrono::milliseconds kCmHostPoll{100};

// The environment the child is started with: only the names it needs (search path, home,
// language, XDG folders, the program's log, colour and loopback switches, the loader's library
// path, the sanitizers' options), never tokens or account keys. Each entry "NAME=value".
std::vector<std::string> cm_host_environment(const std::vector<std::string>& parent_env);
// The same, from this process's environment.
std::vector<std::string> cm_host_environment();

// What a child's end reads like in the log and in the status: "코드 3", "신호 9" or, when the
// end could not be learnt, "코드 알 수 없음".
std::string cm_host_exit_text(const std::optional<int>& code, const std::optional<int>& signal);

// One run of the isolated source: one child from start to end. Restart after the back-off when
// the child could not be started or configured or ended; Finished when stopped, and when the
// child ended in order right after its source gave up with an Error (no library): that error
// stays on display, as in the in-process mode, instead of a restart every few seconds.
RunOutcome cm_host_supervise(SourceContext& ctx, const core::ChingMuSettings& settings, const ChingMuInputs& inputs,
                             const std::filesystem::path& executable);

// The body of the isolated source thread: cm_host_supervise under run_supervised, with a clone of
// the inputs for every run.
void chingmu_host_thread(SourceContext& ctx, const core::ChingMuSettings& settings, const ChingMuInputs& inputs,
                         const std::filesystem::path& executable, base::Clock& clock = base::system_clock());

// Starts "plimo-src-chingmu" (2 MiB stack) running chingmu_host_thread: the isolated counterpart
// of spawn_chingmu_source. `executable` is the program to start with the argument "cm-host".
// `clock` paces the back-off and must outlive the thread.
SourceHandle spawn_chingmu_host_source(const core::ChingMuSettings& settings, ChingMuInputs inputs, EventSender events,
                                       const std::filesystem::path& executable,
                                       base::Clock& clock = base::system_clock());

// ---- The child -----------------------------------------------------------------------------------

// The whole child: reads the HostConfig line from standard input, runs the source, prints its
// events as Wire lines on standard output until the source ends. Ends the process with 0 as soon
// as standard input ends. Fails (exit code 1, nothing printed) on a bad configuration and when
// standard output breaks; the text is for the log only.
base::Status<std::string> cm_host_main();

}  // namespace plimo::sources::chingmu
