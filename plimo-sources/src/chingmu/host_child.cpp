// The cm-host child: the in-process ChingMu source, away from the program, printing its events.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "plimo/base/channel.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/platform/process.hpp"
#include "plimo/sources/chingmu/host.hpp"

namespace plimo::sources::chingmu {

namespace {

constexpr std::size_t kOutputBuffer = 64 * 1024;
constexpr std::size_t kWatcherStack = 2 * 1024 * 1024;
// The configuration line is a few hundred bytes; this only keeps a runaway writer from filling
// memory.
constexpr std::size_t kMaxConfigLine = 16 * 1024 * 1024;

// Standard input up to and including the first line feed, or to its end.
base::Result<std::string, std::string> read_config_line() {
  std::string line;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(std::string("read standard input: ") + std::strerror(errno));
    }
    if (n == 0) return line;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    const std::size_t nl = got.find('\n');
    // Bytes after the line feed are no part of the configuration; the watcher would discard
    // them anyway.
    line.append(got.substr(0, nl == std::string_view::npos ? got.size() : nl + 1));
    if (nl != std::string_view::npos) return line;
    if (line.size() > kMaxConfigLine) return base::unexpected(std::string("configuration line too long"));
  }
}

// Reads standard input to its end, then ends the process at once: the parent is stopping the
// source, or is gone.
void* stdin_watch(void*) {
  base::set_current_thread_name("plimo-cmhost-in");
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    std::_Exit(0);
  }
}

bool start_stdin_watch() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kWatcherStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const bool ok = pthread_create(&t, &attr, &stdin_watch, nullptr) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

// The batched standard output: lines collect while more messages wait and go out in one write.
class Output {
 public:
  Output() { buf_.reserve(kOutputBuffer); }
  std::error_code add(const Wire& message) {
    const std::size_t before = buf_.size();
    wire_write_json(message, buf_);
    buf_ += '\n';
    if (buf_.size() <= kOutputBuffer) return {};
    // The piece did not fit: what was there before it goes first.
    if (before > 0) {
      const std::string piece = buf_.substr(before);
      buf_.resize(before);
      if (auto ec = flush()) return ec;
      buf_ = piece;
    }
    return buf_.size() > kOutputBuffer ? flush() : std::error_code();
  }
  std::error_code flush() {
    if (buf_.empty()) return {};
    const std::error_code ec = platform::write_all(STDOUT_FILENO, buf_);
    buf_.clear();
    return ec;
  }

 private:
  std::string buf_;
};

base::Status<std::string> forward(EventReceiver& events, RigwiseReceiver& raw, bool raw_open, Output& out) {
  // The source reads a frame again at every tick until the next one comes (at twice the capture
  // rate by default); repeats never go through the pipe.
  RigwiseRepeatFilter repeats;
  for (;;) {
    std::optional<Wire> message;
    if (raw_open) {
      auto got = base::select_recv(events, raw, std::nullopt);
      switch (got.which) {
        case base::Selected::First:
          message = wire_from_event(*got.first);
          break;
        case base::Selected::Second:
          if (repeats.repeat(*got.second)) break;
          message = wire_from_raw(*got.second);
          break;
        case base::Selected::FirstDisconnected:
          return base::Ok{};
        case base::Selected::SecondDisconnected:
          raw_open = false;
          continue;
        case base::Selected::Timeout:
          continue;
      }
    } else {
      auto got = events.recv();
      if (!got) return base::Ok{};
      message = wire_from_event(*got);
    }
    // Face, Fingers, GloveStatus and raw repeats are not carried; what is waiting goes out all the
    // same once nothing more is queued.
    if (message) {
      if (auto ec = out.add(*message)) return base::unexpected("write standard output: " + ec.message());
    }
    if (events.len() == 0 && (!raw_open || raw.len() == 0)) {
      if (auto ec = out.flush()) return base::unexpected("write standard output: " + ec.message());
    }
  }
}

}  // namespace

base::Status<std::string> cm_host_main() {
  // A parent that stops reading must show up as a failed write, not end us by a signal.
  ::signal(SIGPIPE, SIG_IGN);

  auto line = read_config_line();
  if (!line) return base::unexpected(std::move(line).error());
  if (!base::utf8_valid(*line)) return base::unexpected(std::string("configuration is not UTF-8"));
  auto config = host_config_parse(*line);
  if (!config) return base::unexpected("configuration: " + config.error().message);

  if (!start_stdin_watch()) return base::unexpected(std::string("cannot start the standard input watcher"));

  auto [events_tx, events_rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  auto [raw_tx, raw_rx] = rigwise_input_channel(kCmHostRawCapacity);
  ChingMuInputs inputs;
  const bool raw_open = !config->raw_humans.empty();
  if (raw_open) inputs.raw_sender = std::move(raw_tx);
  raw_tx = RigwiseSender();
  inputs.prop_ids = config->prop_ids;
  inputs.data_dir = std::filesystem::path(config->data_dir);
  inputs.raw_humans = config->raw_humans;
  // The child always runs the source here, whatever `isolated` says.
  SourceHandle source = spawn_chingmu_source(config->settings, std::move(inputs), std::move(events_tx));

  Output out;
  base::Status<std::string> result = forward(events_rx, raw_rx, raw_open, out);
  (void)out.flush();
  // The receivers go first: a source waiting on a full channel then sees it closed and stops.
  events_rx.close();
  raw_rx.close();
  source_handle_stop(source);
  return result;
}

}  // namespace plimo::sources::chingmu
