/*
 * Turns log records into text lines and carries them to the console, a log file and an in-memory
 * ring. The installed sink checks each output's filter, formats the record and hands the line to
 * that output's QueuedLogWriter, whose own thread does the slow writing. Logging calls do not wait
 * for the disk: a line that finds the queue full is dropped and counted. The file output also
 * folds repeated lines and rotates by size. The first logger installed stays for the whole
 * process, and the terminate hook logs the failure and gives the writers a limited time to empty.
 */
#include "plimo/app/entry/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <utility>

#include "plimo/app/common/paths.hpp"
#include "plimo/base/ascii.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/base/version.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::app {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Filters

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The index is the level number that LogFilter compares with LogLevel, so the order of the names
// matters. "off" is 5, one above error, and lets no record through.
std::optional<int> parse_level(std::string_view s) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    std::string_view n = kNames[i];
    if (base::ascii_iequals(s, n)) return i;
  }
  return std::nullopt;
}

}  // namespace

LogFilter LogFilter::at(base::LogLevel level) {
  LogFilter f;
  f.default_min_ = static_cast<int>(level);
  return f;
}

// Reads comma-separated directives. "info, plimo::net=debug" sets the default minimum to 2 and
// adds one directive with minimum 1. Empty pieces are skipped, a single bad piece rejects the
// whole text, and a text without directives is rejected as well.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  bool any = false;
  while (true) {
    // Without a comma the position is npos, and substr then takes all the remaining text as the
    // last piece.
    std::size_t comma = text.find(',');
    std::string_view piece = trim_ascii(text.substr(0, comma));
    if (!piece.empty()) {
      any = true;
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        f.default_min_ = *level;
      } else {
        std::string_view target = trim_ascii(piece.substr(0, eq));
        auto level = parse_level(trim_ascii(piece.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        // A later directive for the same target wins.
        std::erase_if(f.directives_, [&](const Directive& d) { return d.prefix == target; });
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Longest prefix first lets enabled stop at its first match. Two different prefixes of equal
  // length cannot both match one target, so their order has no effect.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  return f;
}

// A value that parses overrides verbose. A null or malformed one falls back to debug or info.
LogFilter LogFilter::from_value(const char* plimo_log, bool verbose) {
  if (plimo_log != nullptr) {
    if (auto f = parse(plimo_log)) return *f;
  }
  return at(verbose ? base::LogLevel::Debug : base::LogLevel::Info);
}

LogFilter LogFilter::from_env(bool verbose) { return from_value(std::getenv("PLIMO_LOG"), verbose); }

// With "plimo=warn,plimo::net=debug" the target "plimo::net::udp" is held to debug and "plimo::ui"
// to warn. The comparison is on plain text, so "plimo" also covers "plimo_app".
bool LogFilter::enabled(base::LogLevel level, std::string_view target) const {
  int min = default_min_;
  for (const Directive& d : directives_) {
    if (target.starts_with(d.prefix)) {
      min = d.min;
      break;
    }
  }
  return static_cast<int>(level) >= min;
}

// install_logger uses this to set the global level. Off has no LogLevel value, so the result is
// capped at Error; enabled still refuses the records of an output that is off.
base::LogLevel LogFilter::most_verbose() const {
  int min = default_min_;
  for (const Directive& d : directives_) min = std::min(min, d.min);
  return static_cast<base::LogLevel>(std::min(min, static_cast<int>(base::LogLevel::Error)));
}

// ---------------------------------------------------------------------------------------------
// Line layout

namespace {

// Indexed by level, like the colours below. The names are padded to five characters so that
// messages line up.
constexpr std::string_view kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColour[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

void append_time(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. At -1
  // microsecond, secs 0 and frac -1 become secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  out += buf;
}

// A "log.target" field takes precedence over the record's own target, for filtering as well as for
// printing. The view points into the record and must not outlive it.
std::string_view effective_target(const base::LogRecord& rec) {
  for (const auto& f : rec.fields) {
    if (f.key == "log.target") return f.value;
  }
  return rec.target;
}

}  // namespace

std::string format_log_event(const base::LogRecord& rec, LineStyle style) {
  std::string out;
  out.reserve(64 + rec.message.size());
  if (style.colour) out += kDim;
  append_time(out, rec.time);
  if (style.colour) out += kReset;
  out += ' ';
  // Keeps a level beyond Error inside the two five-entry tables.
  const auto lvl = std::min<std::size_t>(static_cast<std::size_t>(rec.level), 4);
  if (style.colour) out += kLevelColour[lvl];
  out += kLevelText[lvl];
  if (style.colour) out += kReset;
  out += ' ';
  // Names and answers from outside reach messages and values: each event stays one line and
  // holds nothing a terminal acts on.
  if (style.target) {
    base::append_escaped_controls(out, effective_target(rec));
    out += ": ";
  }
  base::append_escaped_controls(out, rec.message);
  for (const auto& f : rec.fields) {
    // Fields under "log." steer the logger, as log.target does, and are not printed.
    if (f.key.starts_with("log.")) continue;
    out += ' ';
    base::append_escaped_controls(out, f.key);
    out += '=';
    base::append_debug_quoted(out, f.value);
  }
  out += '\n';
  return out;
}

// Only a non-empty, valid UTF-8 value counts: NO_COLOR=1 turns colour off, while an unset or empty
// variable leaves the choice to the terminal check.
bool no_color_value(const char* value) {
  return value != nullptr && value[0] != '\0' && base::json::is_valid_utf8(value);
}

// A log sent to a file or a pipe holds plain text.
bool console_colour_wanted(int fd) { return !no_color_value(std::getenv("NO_COLOR")) && ::isatty(fd) == 1; }

// ---------------------------------------------------------------------------------------------
// Queue: a bounded ring of cells, each with a sequence number that says whose turn it is
// (the well-known bounded MPMC queue design, used here with one consumer).

LogQueue::LogQueue(std::size_t capacity) {
  // Rounded up to a power of two so that a mask can stand in for the modulo: a capacity of 1000
  // gives 1024 cells and mask 1023.
  std::size_t n = 1;
  while (n < capacity) n <<= 1;
  cells_ = std::vector<Cell>(n);
  // For position p, a sequence of p means free to fill, p + 1 means filled, and p plus the cell
  // count means free again for the next lap.
  for (std::size_t i = 0; i < n; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  mask_ = n - 1;
}

// Callable from many threads without a lock. On success the line is swapped into the cell; on
// failure it is left as it was.
bool LogQueue::try_push(std::string& line) {
  std::uint64_t pos = tail_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos & mask_];
    const std::uint64_t seq = cell.seq.load(std::memory_order_acquire);
    // With 8 cells, position 8 falls on cell 0. A sequence of 8 gives 0, free; an unread line
    // leaves it at 1, which gives -7, full. A positive result means another producer has already
    // taken this position.
    const auto diff = static_cast<std::int64_t>(seq - pos);
    if (diff == 0) {
      // Winning the exchange gives this producer the cell alone until the store below. Losing it
      // reloads pos, and the loop tries again.
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.line.swap(line);
        // Has to follow the swap: the release pairs with the acquire in try_pop, so the consumer
        // sees the whole line.
        cell.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // the consumer has not freed this cell yet: full
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

// For one consumer thread only, since head_ is not atomic. Also returns nothing when a producer
// has claimed the cell but not yet published it; lines behind it wait, which keeps the order.
std::optional<std::string> LogQueue::try_pop() {
  Cell& cell = cells_[head_ & mask_];
  if (cell.seq.load(std::memory_order_acquire) != head_ + 1) return std::nullopt;
  std::string line;
  line.swap(cell.line);
  // Hands the cell to the producer one lap ahead. It comes after the line is taken out, or a
  // producer could overwrite it.
  cell.seq.store(head_ + cells_.size(), std::memory_order_release);
  ++head_;
  return line;
}

// ---------------------------------------------------------------------------------------------
// Queued writer

std::string drop_note(std::uint64_t n) { return "    (로그 " + std::to_string(n) + "줄은 쓰지 못하고 버렸어요)\n"; }

std::shared_ptr<QueuedLogWriter> QueuedLogWriter::start(std::string thread_name, std::size_t capacity,
                                                        WriteLine write) {
  std::shared_ptr<QueuedLogWriter> w(new QueuedLogWriter(capacity, std::move(write)));
  // The thread holds only a plain pointer: it is joined by close() or the destructor, and the
  // process-wide writers live until the process ends.
  auto thread = base::NamedThread::spawn(std::move(thread_name), [raw = w.get()] { raw->run(); });
  // If the thread cannot be started, the writer is still returned; accept then counts each line as
  // dropped, and close has nothing to join.
  if (thread) {
    w->thread_ = std::move(*thread);
    w->started_.store(true, std::memory_order_release);
  }
  return w;
}

QueuedLogWriter::~QueuedLogWriter() { close(); }

void QueuedLogWriter::accept(std::string_view text) {
  // Raised before the push, so a flush cannot read zero while this line is already in the queue.
  // The failure path below takes it back.
  pending_.fetch_add(1, std::memory_order_acq_rel);
  std::string line(text);
  if (!started_.load(std::memory_order_acquire) || closing_.load(std::memory_order_acquire) || !queue_.try_push(line)) {
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    dropped_.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  // Changing the counter, not just notifying, is what keeps a wake-up from being lost when the
  // writer thread is about to wait.
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
}

// Returns once the thread has written what was queued. A writer that never started or is already
// joined returns at once, so the destructor can follow an explicit close.
void QueuedLogWriter::close() {
  if (!started_.load(std::memory_order_acquire) || !thread_.joinable()) return;
  closing_.store(true, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
  thread_.join();
}

void QueuedLogWriter::write_one(std::string&& line) {
  try {
    // The drop count is taken and zeroed in one step; drops that happen meanwhile go into the next
    // note. The note comes out only along with a later line that did get queued.
    if (std::uint64_t n = dropped_.exchange(0, std::memory_order_acq_rel); n > 0) write_(drop_note(n));
    write_(line);
  } catch (...) {
    // A writer that throws loses this line, never the thread.
  }
  // Lowered after the write, also when it threw, so pending counts the line being written and a
  // flush does not wait for a lost one.
  pending_.fetch_sub(1, std::memory_order_acq_rel);
}

void QueuedLogWriter::run() {
  for (;;) {
    // Read before the queue is checked. If a line lands between that check and the wait, the
    // counter no longer equals this value and the wait returns at once.
    const std::uint32_t seen = wake_.load(std::memory_order_acquire);
    if (auto line = queue_.try_pop()) {
      write_one(std::move(*line));
      continue;
    }
    if (closing_.load(std::memory_order_acquire)) {
      // A producer may have claimed a cell just before closing: take what has landed.
      while (auto line = queue_.try_pop()) write_one(std::move(*line));
      return;
    }
    wake_.wait(seen, std::memory_order_acquire);
  }
}

// ---------------------------------------------------------------------------------------------
// Log file

namespace {

constexpr mode_t kLogFileMode = 0600;

// Never through a link planted at the name, never anything but a regular file. A log that an
// older build left readable to everyone is ours to narrow: it can hold what users typed.
base::Result<int, std::error_code> open_append(const fs::path& p) {
  auto fd = platform::open_write_nofollow(p, kLogFileMode, O_APPEND);
  if (!fd) return base::unexpected(fd.error());
  struct stat st {};
  // Checks the open descriptor, not the name, so the answer is about the file actually opened. A
  // file with mode 0644 owned by this user is narrowed to 0600.
  if (::fstat(fd->get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::fchmod(fd->get(), kLogFileMode);
  }
  // The caller takes over the descriptor and has to close it.
  return fd->release();
}

// A write may take only part of the bytes, so the loop goes on with the rest, and a signal
// interruption is retried. After an error some of the bytes may already be in the file.
base::Status<platform::SysError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(platform::last_sys_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok{};
}

}  // namespace

// The source is left with fd -1, so its destructor does not close the descriptor that now belongs
// here.
LogFileWriter::LogFileWriter(LogFileWriter&& o) noexcept
    : path(std::move(o.path)),
      rotated_path(std::move(o.rotated_path)),
      last_key(std::move(o.last_key)),
      repeats(o.repeats),
      fd(std::exchange(o.fd, -1)),
      size(o.size),
      reopen_failure_noted(o.reopen_failure_noted) {}

LogFileWriter& LogFileWriter::operator=(LogFileWriter&& o) noexcept {
  // Without this check, assigning an object to itself would close its own descriptor.
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    path = std::move(o.path);
    rotated_path = std::move(o.rotated_path);
    last_key = std::move(o.last_key);
    repeats = o.repeats;
    fd = std::exchange(o.fd, -1);
    size = o.size;
    reopen_failure_noted = o.reopen_failure_noted;
  }
  return *this;
}

LogFileWriter::~LogFileWriter() {
  if (fd >= 0) ::close(fd);
}

base::Result<LogFileWriter, std::error_code> log_file_open(const fs::path& logs_dir) {
  LogFileWriter f;
  f.path = logs_dir / "plimo.log";
  f.rotated_path = logs_dir / "plimo.log.1";
  auto fd = open_append(f.path);
  if (!fd) return base::unexpected(fd.error());
  f.fd = *fd;
  struct stat st {};
  // The log is appended to across runs, so the size starts from what is already there and counts
  // toward the limit.
  f.size = ::fstat(f.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return f;
}

// Rotation keeps one older file: the rename replaces the previous plimo.log.1. The limit is tested
// before the write, so a line that would cross it goes to the new file.
base::Status<platform::SysError> log_file_write(LogFileWriter& f, std::string_view bytes) {
  if (f.size + bytes.size() > kLogFileLimit) {
    // rename acts on the names themselves: a link at either name is moved or replaced, and
    // what it points to is never touched.
    (void)::rename(f.path.c_str(), f.rotated_path.c_str());
    // The new file is opened before the old descriptor is closed, so a failure here still leaves
    // one to write to.
    if (auto fresh = open_append(f.path)) {
      ::close(f.fd);
      f.fd = *fresh;
      f.size = 0;
    } else if (!f.reopen_failure_noted) {
      // Lines keep going to the file already open; say once why the new one is missing.
      f.reopen_failure_noted = true;
      // This warning can come back to the same file as a new line; the flag set above keeps that
      // line from causing another warning.
      base::log_warn(kLogTargetRoot, "로그 파일을 새로 열 수 없어서 이전 파일에 이어서 써요",
                     {{"path", f.path.string()}, {"error", fresh.error().message()}});
    }
  }
  auto written = write_all(f.fd, bytes);
  if (!written) return written;
  f.size += bytes.size();
  return base::Ok{};
}

// Compares lines from the first space on, which leaves out the time, so the same event a second
// later counts as a repeat. For A, A, A, B the file gets A, a note for 2 repeats, then B.
base::Status<platform::SysError> log_file_write_line(LogFileWriter& f, std::string_view line) {
  const std::size_t space = line.find(' ');
  std::string_view key = space == std::string_view::npos ? line : line.substr(space);
  if (f.last_key && *f.last_key == key) {
    ++f.repeats;
    return base::Ok{};
  }
  f.last_key = std::string(key);
  const std::uint64_t n = std::exchange(f.repeats, 0);
  if (n > 0) {
    auto note = log_file_write(f, "    " + repeat_note(n) + "\n");
    if (!note) return note;
  }
  return log_file_write(f, line);
}

// ---------------------------------------------------------------------------------------------
// Process-wide set-up

namespace {

// The writers that flush_logs waits for. Its references also keep them, and so their threads,
// alive until the process ends.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<QueuedLogWriter>> writers;
};

// Never destroyed: writer threads and late log calls may outlive static destruction.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::atomic<bool> g_logger_installed{false};

void register_writer(const std::shared_ptr<QueuedLogWriter>& w) {
  std::lock_guard lock(registry().mu);
  registry().writers.push_back(w);
}

struct Output {
  LogFilter filter;
  std::shared_ptr<QueuedLogWriter> writer;
  LineStyle style;
};

// Installs the outputs as the facade's sink, unless a logger is already installed.
bool install_logger(std::vector<Output> outputs, std::shared_ptr<LogRingLayer> ring,
                    std::optional<LogFilter> ring_filter) {
  // The exchange lets exactly one caller through. For a later one the outputs it passed in are
  // discarded.
  if (g_logger_installed.exchange(true)) return false;
  // The global level is the most verbose any output or the ring needs, so nothing is cut off too
  // early; each filter then decides for itself.
  base::LogLevel level = base::LogLevel::Error;
  for (const Output& o : outputs) level = std::min(level, o.filter.most_verbose());
  if (ring_filter) level = std::min(level, ring_filter->most_verbose());
  // Registered before the outputs are moved into the sink, after which this vector can no longer
  // be relied on.
  for (const Output& o : outputs) register_writer(o.writer);
  base::add_log_sink([outputs = std::move(outputs), ring = std::move(ring),
                      ring_filter = std::move(ring_filter)](const base::LogRecord& rec) {
    const std::string_view target = effective_target(rec);
    for (const Output& o : outputs) {
      if (o.filter.enabled(rec.level, target)) o.writer->accept(format_log_event(rec, o.style));
    }
    if (ring && ring_filter->enabled(rec.level, target)) ring->on_event(rec);
  });
  base::set_log_level(level);
  return true;
}

// Write errors are ignored, and the descriptor is not closed here.
std::function<void(std::string_view)> fd_writer(int fd) {
  return [fd](std::string_view text) { (void)write_all(fd, text); };
}

std::terminate_handler g_previous_terminate = nullptr;

// A terminate handler must not return: the earlier handler gets its turn, and abort covers the
// case that there is none or that it comes back.
[[noreturn]] void on_terminate() {
  report_panic(describe_current_exception());
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

LoggingStart init_logging(const std::optional<fs::path>& data_dir, bool verbose) {
  DataDirReport report;
  // The folder is resolved before any logger exists, so what happened to it is kept in the report
  // and logged further down.
  LoggingStart start{resolve_data_dir(data_dir, data_dir_places(), report), log_ring_new(kLogRingCapacity)};

  std::vector<Output> outputs;
  outputs.push_back({LogFilter::from_env(verbose),
                     QueuedLogWriter::start("plimo-log-console", kLogQueueCapacity, fd_writer(STDOUT_FILENO)),
                     LineStyle{false, console_colour_wanted(STDOUT_FILENO)}});
  // Failing to open the file does not stop the start. The warning waits until the logger is
  // installed, so that the console and the ring receive it.
  auto file = log_file_open(start.paths.logs);
  if (file) {
    // The write callback shares ownership, so the open file lives as long as the callback does.
    auto owned = std::make_shared<LogFileWriter>(std::move(*file));
    outputs.push_back(
        {LogFilter::from_env(verbose),
         QueuedLogWriter::start("plimo-log-file", kLogQueueCapacity,
                                [owned](std::string_view line) { (void)log_file_write_line(*owned, line); }),
         LineStyle{true, false}});
  }
  install_logger(std::move(outputs), std::make_shared<LogRingLayer>(start.ring), LogFilter::from_env(verbose));
  install_panic_hook();
  base::log_info(kLogTargetRoot, std::string(base::kProductName) + " " + std::string(base::kVersion) +
                                     " 시작, 데이터 폴더: " + start.paths.data_dir.string());
  if (!file) {
    base::log_warn(kLogTargetRoot, "로그 파일을 열 수 없어서 화면에만 기록해요",
                   {{"path", (start.paths.logs / "plimo.log").string()}, {"error", file.error().message()}});
  }
  if (report.tightened_from) {
    // The mask leaves at most four octal digits, so 0755 prints as "0755" and fits with its
    // terminator.
    char old_mode[8];
    std::snprintf(old_mode, sizeof old_mode, "%04o", *report.tightened_from & 07777u);
    base::log_warn(kLogTargetRoot, "데이터 폴더를 다른 사용자가 볼 수 없게 바꿨어요",
                   {{"path", start.paths.data_dir.string()}, {"mode", old_mode}});
  }
  return start;
}

void init_task_console_logging(bool verbose) {
  std::vector<Output> outputs;
  outputs.push_back({LogFilter::from_env(verbose),
                     QueuedLogWriter::start("plimo-log-console", kLogQueueCapacity, fd_writer(STDOUT_FILENO)),
                     LineStyle{false, console_colour_wanted(STDOUT_FILENO)}});
  install_logger(std::move(outputs), nullptr, std::nullopt);
}

// Lines go to stderr, with targets and without colour, which keeps stdout free for other output.
// PLIMO_LOG still applies.
void init_console_logging() {
  std::vector<Output> outputs;
  outputs.push_back({LogFilter::from_env(false),
                     QueuedLogWriter::start("plimo-log-console", kLogQueueCapacity, fd_writer(STDERR_FILENO)),
                     LineStyle{true, false}});
  install_logger(std::move(outputs), nullptr, std::nullopt);
}

void flush_log_writers(std::span<const std::shared_ptr<QueuedLogWriter>> writers, base::Clock& clock) {
  for (const auto& w : writers) {
    // Each writer gets its own second, so two stuck writers can hold the caller for about two
    // seconds.
    const base::MonoTime deadline = clock.now() + std::chrono::seconds(1);
    while (w->pending() > 0 && clock.now() < deadline) clock.sleep_until(clock.now() + std::chrono::milliseconds(5));
  }
}

void flush_logs(base::Clock& clock) {
  std::vector<std::shared_ptr<QueuedLogWriter>> writers;
  {
    // The list is copied so that the lock is not held during the wait, and new writers can still
    // register.
    std::lock_guard lock(registry().mu);
    writers = registry().writers;
  }
  flush_log_writers(writers, clock);
}

void report_panic(std::string_view description) {
  base::log_error("plimo::logging", "내부 오류(panic): " + std::string(description));
  // The process is about to end, and lines still queued would be lost with it.
  flush_logs();
}

void install_panic_hook() {
  static std::once_flag once;
  // Runs once only: a second pass would save on_terminate as its own predecessor and make it call
  // itself without end.
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

// Meant for a terminate handler or a catch block, where an exception is current. Rethrowing it is
// how its type is found; what() is used for std::exception types and a fixed text for others.
std::string describe_current_exception() {
  std::exception_ptr ex = std::current_exception();
  if (!ex) return "terminate called without an active exception";
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace plimo::app
