#pragma once
// The logging pipeline behind the base logging facade. Every event is offered to up to three
// outputs, each behind its own level filter: the file "plimo.log" in the logs folder, standard
// output (or standard error) and the in-memory LogRing. File and console are written by their
// own threads behind bounded queues: a thread that logs formats the line and hands it over
// without ever waiting; a full queue drops the line and counts it, and the writer reports the
// count before the next line it writes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "plimo/app/common/log_ring.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::app {

inline constexpr std::size_t kLogQueueCapacity = 8192;
inline constexpr std::uint64_t kLogFileLimit = 8ull * 1024 * 1024;
inline constexpr std::string_view kLogTargetRoot = "plimo";

// ---------------------------------------------------------------------------------------------
// Level filters: comma-separated directives, each a level ("info") or a target prefix, "=" and a
// level ("plimo_sources=debug"). The longest matching prefix decides; a bare level covers every
// other target; without one, other targets are off. Levels: trace, debug, info, warn, error, off
// (any letter case).

class LogFilter {
 public:
  static LogFilter at(base::LogLevel level);
  // None when the text is not a valid list of directives (an empty list included).
  static std::optional<LogFilter> parse(std::string_view directives);
  // PLIMO_LOG when it is set and valid; else "debug" with verbose and "info" without.
  static LogFilter from_env(bool verbose);
  // The same rule with the variable's value given (null: not set).
  static LogFilter from_value(const char* plimo_log, bool verbose);

  bool enabled(base::LogLevel level, std::string_view target) const;
  // The lowest level that any directive lets through; Error when all are off.
  base::LogLevel most_verbose() const;

 private:
  struct Directive {
    std::string prefix;
    int min = 0;  // lowest level passed; 5 = off
  };
  int default_min_ = 5;
  std::vector<Directive> directives_;  // longest prefix first
};

// ---------------------------------------------------------------------------------------------
// Line layout: UTC time with microseconds, the level right-aligned in five, the target (file
// only), the message and every field as name="value". Colours only on the console.

struct LineStyle {
  bool target = true;
  bool colour = false;
};
std::string format_log_event(const base::LogRecord& rec, LineStyle style);

// True when NO_COLOR holds a non-empty, valid UTF-8 value (given here; null: not set).
bool no_color_value(const char* value);
// Colours on the console only when `fd` is a terminal and NO_COLOR does not forbid them.
bool console_colour_wanted(int fd);

// ---------------------------------------------------------------------------------------------
// The queue: bounded, any number of producers, one consumer; a push never waits.

class LogQueue {
 public:
  // The capacity is rounded up to a power of two.
  explicit LogQueue(std::size_t capacity);
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // False when full; the line is then left with the caller.
  bool try_push(std::string& line);
  // Only from the one consumer thread.
  std::optional<std::string> try_pop();
  std::size_t capacity() const { return cells_.size(); }

 private:
  struct Cell {
    std::atomic<std::uint64_t> seq{0};
    std::string line;
  };
  std::vector<Cell> cells_;
  std::size_t mask_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next slot to fill
  alignas(64) std::uint64_t head_ = 0;              // next slot to read (consumer only)
};

// One output: its queue, its counters and its writer thread.
class QueuedLogWriter {
 public:
  using WriteLine = std::function<void(std::string_view)>;

  // Starts the writer thread; when it cannot start, every line is dropped and counted.
  static std::shared_ptr<QueuedLogWriter> start(std::string thread_name, std::size_t capacity, WriteLine write);
  ~QueuedLogWriter();

  // Copies the line into the queue, or drops and counts it; never waits.
  void accept(std::string_view line);
  // Lines accepted and not yet written.
  std::uint64_t pending() const { return pending_.load(std::memory_order_acquire); }
  // Lines dropped since the writer last reported them.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_acquire); }
  bool running() const { return started_.load(std::memory_order_acquire); }
  // Writes what is queued, then ends the thread. The process-wide writers are never closed.
  void close();

 private:
  QueuedLogWriter(std::size_t capacity, WriteLine write) : queue_(capacity), write_(std::move(write)) {}
  void run();
  void write_one(std::string&& line);

  LogQueue queue_;
  WriteLine write_;
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> closing_{false};
  base::NamedThread thread_;
};

// "    (로그 N줄은 쓰지 못하고 버렸어요)\n"
std::string drop_note(std::uint64_t n);

// ---------------------------------------------------------------------------------------------
// The log file, owned by the file writer thread.

struct LogFileWriter {
  std::filesystem::path path;          // logs / "plimo.log"
  std::filesystem::path rotated_path;  // logs / "plimo.log.1"
  std::optional<std::string> last_key;
  std::uint64_t repeats = 0;
  int fd = -1;
  std::uint64_t size = 0;
  bool reopen_failure_noted = false;  // a failed reopen after rotation is logged once

  LogFileWriter() = default;
  LogFileWriter(LogFileWriter&& o) noexcept;
  LogFileWriter& operator=(LogFileWriter&& o) noexcept;
  ~LogFileWriter();
};

// Opens logs / "plimo.log" for appending, created with mode 0600 when missing (an older, wider
// one of ours is narrowed to that). A link at the name is never followed
// (errc::too_many_symbolic_link_levels) and anything but a regular file is refused.
base::Result<LogFileWriter, std::error_code> log_file_open(const std::filesystem::path& logs_dir);
// Writes the bytes, first moving a file that would grow past 8 MiB to "plimo.log.1" and opening
// a new one the same way; when that fails the lines go on into the file already open.
base::Status<platform::SysError> log_file_write(LogFileWriter& f, std::string_view bytes);
// Writes one formatted line, folding lines that repeat the previous one apart from their time.
base::Status<platform::SysError> log_file_write_line(LogFileWriter& f, std::string_view line);

// ---------------------------------------------------------------------------------------------
// Process-wide set-up.

struct LoggingStart {
  core::DataPaths paths;
  std::shared_ptr<LogRing> ring;
};

// The data folder, then file, console and ring outputs, the panic hook and the first line.
// Cannot fail: an output that cannot be set up is left out.
LoggingStart init_logging(const std::optional<std::filesystem::path>& data_dir, bool verbose);
// The one-shot tasks' console logging: standard output, no file, no ring.
void init_task_console_logging(bool verbose);
// The ChingMu host child's logging: plain lines on standard error (standard output carries its
// protocol), level from PLIMO_LOG or info.
void init_console_logging();

// Waits up to one second per registered writer for its queue to drain, polling every 5 ms.
void flush_logs(base::Clock& clock = base::system_clock());
// The same over the given writers.
void flush_log_writers(std::span<const std::shared_ptr<QueuedLogWriter>> writers, base::Clock& clock);

// An internal error: logged at error ("내부 오류(panic): " and the description), logs flushed.
void report_panic(std::string_view description);
// Routes std::terminate through report_panic before the previous handler prints its report.
void install_panic_hook();
// The text of the exception in flight ("unknown" when it is not a std::exception).
std::string describe_current_exception();

}  // namespace plimo::app
