// The parent's side of the isolated ChingMu mode: one child per run, its lines turned back into
// the events the in-process source would have sent.
#include "plimo/sources/chingmu/host.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "plimo/base/log.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/platform/process.hpp"

namespace plimo::sources::chingmu {

namespace {

using LineSender = base::Sender<std::string>;
using LineReceiver = base::Receiver<std::string>;

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kReaderStack = 2 * 1024 * 1024;
constexpr std::chrono::milliseconds kExitPoll{50};

// What the child may see of our environment: exact names and name prefixes.
constexpr std::string_view kEnvNames[] = {
    "PATH",
    "HOME",
    "USER",
    "LOGNAME",
    "LANG",
    "LANGUAGE",
    "TZ",
    "TMPDIR",
    "PLIMO_LOG",
    "NO_COLOR",
    "PLIMO_LOOPBACK_ONLY",
    // The vendor library's own dependencies are found through the loader's path.
    "LD_LIBRARY_PATH",
    // Builds with sanitizers read their settings (suppression files) from these.
    "ASAN_OPTIONS",
    "UBSAN_OPTIONS",
    "LSAN_OPTIONS",
    "TSAN_OPTIONS",
};
constexpr std::string_view kEnvPrefixes[] = {"LC_", "XDG_"};

bool env_allowed(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view name = entry.substr(0, eq);
  if (std::find(std::begin(kEnvNames), std::end(kEnvNames), name) != std::end(kEnvNames)) return true;
  return std::any_of(std::begin(kEnvPrefixes), std::end(kEnvPrefixes),
                     [name](std::string_view p) { return name.size() > p.size() && name.starts_with(p); });
}

// Splits a stream into lines (line feed, and one carriage return before it, removed) and hands
// each complete one on. Lines longer than kCmHostMaxLine are dropped whole.
class LineSplitter {
 public:
  template <class Emit>
  bool feed(std::string_view bytes, Emit&& emit) {
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      const std::string_view part = bytes.substr(0, nl);
      if (!skipping_) {
        if (line_.size() + part.size() > kCmHostMaxLine) {
          skipping_ = true;
          line_.clear();
          line_.shrink_to_fit();
        } else {
          line_.append(part);
        }
      }
      if (nl == std::string_view::npos) return true;
      bytes.remove_prefix(nl + 1);
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      std::string done;
      done.swap(line_);
      if (!emit(std::move(done))) return false;
    }
    return true;
  }

 private:
  std::string line_;
  bool skipping_ = false;
};

// Reads fd to its end (or until woken with nothing left to read), line by line.
template <class Emit>
void read_lines(platform::UniqueFd fd, const platform::WakeFd& wake, Emit&& emit) {
  LineSplitter split;
  std::array<char, kReadBuffer> buf;
  for (;;) {
    auto n = platform::read_or_wake(fd.get(), buf, wake);
    if (!n || *n == 0) return;  // end of stream, read error or woken
    if (!split.feed(std::string_view(buf.data(), *n), emit)) return;
  }
}

// A Raw message as the frame the in-process source would have offered, taken at `now`; none when
// its lists are not whole.
std::optional<RigwiseInputFrame> raw_frame(const WireRaw& raw, MonoTime now) {
  RigwiseInputFrame f;
  if (raw.pos.size() != f.pos.size() || raw.quat.size() != f.quat.size() || raw.det.size() != f.det.size()) {
    return std::nullopt;
  }
  f.received = now;
  f.human = raw.human;
  f.tc = raw.tc;
  std::copy(raw.pos.begin(), raw.pos.end(), f.pos.begin());
  std::copy(raw.quat.begin(), raw.quat.end(), f.quat.begin());
  std::copy(raw.det.begin(), raw.det.end(), f.det.begin());
  f.number = raw.number;
  f.skipped = raw.skipped;
  f.poll_hz = raw.poll_hz;
  f.capture_hz = raw.capture_hz;
  return f;
}

// Raw frames go straight from here to the Rigwise input channel (one thread less on their way);
// every other line goes to the supervisor.
void stdout_reader(platform::UniqueFd fd, std::shared_ptr<platform::WakeFd> wake, LineSender lines,
                   std::optional<RigwiseSender> raw_sender) {
  static constexpr std::string_view kRawHead = R"({"Raw":)";
  read_lines(std::move(fd), *wake, [&lines, &raw_sender](std::string&& line) {
    // A line that is not UTF-8 is no message; the next one may be.
    if (!base::utf8_valid(line)) return true;
    if (line.starts_with(kRawHead)) {
      const MonoTime now = base::system_clock().now();
      auto message = wire_parse(line);
      if (auto* raw = message ? std::get_if<WireRaw>(&*message) : nullptr) {
        if (raw_sender) {
          if (auto f = raw_frame(*raw, now)) (void)raw_sender->try_send(std::move(*f));  // full or closed: dropped
        }
        return true;
      }
    }
    return static_cast<bool>(lines.send(std::move(line)));
  });
}

void stderr_reader(platform::UniqueFd fd, std::shared_ptr<platform::WakeFd> wake) {
  read_lines(std::move(fd), *wake, [](std::string&& line) {
    if (!base::unicode::trim(line).empty()) {
      base::log_info(kCmLogTarget, base::utf8_valid(line) ? line : base::utf8_lossy(line));
    }
    return true;
  });
}

// One run's child and readers. Leaving it in any way closes the child's input, lets go of the
// lines, kills and reaps the child and then stops and joins both readers.
struct ChildRun {
  explicit ChildRun(platform::Process p) : child(std::move(p)) {}
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  platform::Process child;
  std::shared_ptr<platform::WakeFd> wake = std::make_shared<platform::WakeFd>();
  LineReceiver lines;
  base::NamedThread out_reader, err_reader;

  ~ChildRun() {
    child.input() = platform::UniqueFd();
    lines.close();
    (void)child.kill();
    (void)child.wait();
    wake->wake();
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  }
};

// Waits for the child's end, watching the stop flag; a stop kills it first.
base::Result<platform::ExitStatus, std::error_code> wait_child(platform::Process& child, const SourceContext& ctx) {
  for (;;) {
    if (auto st = child.try_wait()) return *st;
    if (ctx.stopped()) {
      (void)child.kill();
      return child.wait();
    }
    std::this_thread::sleep_for(kExitPoll);
  }
}

// Handles one message; last_error tells whether the last Status forwarded was an Error.
void handle(SourceContext& ctx, std::optional<RigwiseSender>& raw_sender, Wire&& message, bool& last_error) {
  const MonoTime now = base::system_clock().now();
  if (auto* raw = std::get_if<WireRaw>(&message)) {
    // A Raw line the reader did not take (written in the array form).
    if (!raw_sender) return;
    if (auto f = raw_frame(*raw, now)) (void)raw_sender->try_send(std::move(*f));  // full or closed: dropped
    return;
  }
  if (auto* s = std::get_if<WireStatus>(&message)) {
    if (s->state.kind == SourceStateKind::Stopped) return;
    last_error = s->state.is_error();
    source_report_status(ctx, std::move(s->state), std::move(s->detail));
    return;
  }
  if (auto event = wire_to_event(std::move(message), now)) source_send(ctx, std::move(*event));
}

}  // namespace

std::vector<std::string> cm_host_environment(const std::vector<std::string>& parent_env) {
  std::vector<std::string> out;
  for (const std::string& e : parent_env) {
    if (env_allowed(e)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> cm_host_environment() { return cm_host_environment(platform::current_environment()); }

std::string cm_host_exit_text(const std::optional<int>& code, const std::optional<int>& signal) {
  if (code) return "코드 " + std::to_string(*code);
  if (signal) return "신호 " + std::to_string(*signal);
  return "코드 알 수 없음";
}

RunOutcome cm_host_supervise(SourceContext& ctx, const core::ChingMuSettings& settings, const ChingMuInputs& inputs,
                             const std::filesystem::path& executable) {
  const std::array<std::string, 1> args{std::string(kCmHostArg)};
  const std::vector<std::string> env = cm_host_environment();
  auto spawned = platform::Process::spawn(executable, args, env);
  if (!spawned) {
    source_report_status(ctx, SourceState::failed("ChingMu 프로세스를 시작하지 못했어요: " + spawned.error().message()),
                         {});
    return RunOutcome::Restart;
  }
  ChildRun run(std::move(*spawned));

  auto config = host_config_from(settings, inputs.prop_ids, inputs.data_dir, inputs.raw_humans);
  if (!config || host_config_write(*config, run.child.input().get())) {
    source_report_status(ctx, SourceState::failed("ChingMu 프로세스에 설정을 보내지 못했어요"), {});
    return RunOutcome::Restart;
  }

  auto [line_tx, line_rx] = base::channel_bounded<std::string>(kCmHostLineQueue);
  run.lines = std::move(line_rx);
  auto err = base::NamedThread::spawn(
      "plimo-cmhost-err",
      [fd = std::make_shared<platform::UniqueFd>(std::move(run.child.error())), wake = run.wake] {
        stderr_reader(std::move(*fd), wake);
      },
      kReaderStack);
  if (!err) throw std::runtime_error("cm-host stderr reader: " + err.error());
  run.err_reader = std::move(*err);
  auto out = base::NamedThread::spawn(
      "plimo-cmhost-out",
      [fd = std::make_shared<platform::UniqueFd>(std::move(run.child.output())), wake = run.wake,
       tx = std::move(line_tx),
       raw = inputs.raw_sender]() mutable { stdout_reader(std::move(*fd), wake, std::move(tx), std::move(raw)); },
      kReaderStack);
  if (!out) throw std::runtime_error("cm-host stdout reader: " + out.error());
  run.out_reader = std::move(*out);

  std::optional<RigwiseSender> raw_sender = inputs.raw_sender;
  bool last_error = false;
  for (;;) {
    if (ctx.stopped()) return RunOutcome::Finished;
    auto line = run.lines.recv_timeout(kCmHostPoll);
    if (!line) {
      if (line.error() == base::RecvError::Timeout) continue;
      break;  // the child's output has ended
    }
    auto message = wire_parse(*line);
    if (!message) continue;
    handle(ctx, raw_sender, std::move(*message), last_error);
  }

  auto status = wait_child(run.child, ctx);
  if (ctx.stopped()) return RunOutcome::Finished;
  // The child's source gave up on its own after an Error (the library cannot be found or loaded)
  // and the child ended in order: that error stays on display, as in the in-process mode, until
  // the settings change. Starting the same child again would only fail the same way.
  if (status && status->success() && last_error) return RunOutcome::Finished;
  const std::string how = status ? cm_host_exit_text(status->code, status->signal) : cm_host_exit_text({}, {});
  base::log_error(kCmHostLogTarget, "ChingMu 프로세스가 끝났어요 (" + how + "). 다시 시작해요");
  source_report_status(ctx, SourceState::failed("ChingMu SDK 프로세스 종료 (" + how + "), 다시 시작 중"), {});
  return RunOutcome::Restart;
}

void chingmu_host_thread(SourceContext& ctx, const core::ChingMuSettings& settings, const ChingMuInputs& inputs,
                         const std::filesystem::path& executable, base::Clock& clock) {
  run_supervised(
      kSourceChingmu, ctx, [&](SourceContext& run) { return cm_host_supervise(run, settings, inputs, executable); },
      clock);
}

SourceHandle spawn_chingmu_host_source(const core::ChingMuSettings& settings, ChingMuInputs inputs, EventSender events,
                                       const std::filesystem::path& executable, base::Clock& clock) {
  NewSourceContext made = source_context_new(kSourceChingmu, std::move(events));
  auto thread = base::NamedThread::spawn(
      "plimo-src-" + std::string(kSourceChingmu),
      [ctx = std::move(made.context), settings, inputs = std::move(inputs), executable, &clock]() mutable {
        chingmu_host_thread(ctx, settings, inputs, executable, clock);
      },
      kSourceThreadStack);
  if (!thread) throw std::runtime_error("spawn source thread: " + thread.error());
  return SourceHandle(kSourceChingmu, std::move(made.stop), std::move(*thread));
}

}  // namespace plimo::sources::chingmu
