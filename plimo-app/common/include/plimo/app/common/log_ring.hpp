#pragma once
// The most recent log events of the process, in memory, each with a running sequence number, so
// the user interface and the local API can read them without the log file. The ring layer in
// front of it shortens targets, appends fields to the message and folds runs of identical events.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/log.hpp"

namespace plimo::app {

inline constexpr std::size_t kLogRingCapacity = 5000;

struct LogEntry {
  std::string target;   // the event's target up to the first "::"; empty for repeat summaries
  std::string message;  // with the event's other fields appended
  std::chrono::system_clock::time_point time;
  std::uint64_t seq = 0;
  std::uint8_t level = 0;  // 0 trace .. 4 error
};

// A bounded queue of entries behind one mutex; the storage is allocated once, the oldest entry
// is overwritten in place. Shared by the ring layer and every reader.
class LogRing {
 public:
  explicit LogRing(std::size_t capacity);

  void push(std::uint8_t level, std::string_view target, std::string message);
  void clear();
  // Copies of the entries whose seq is greater than `after`, oldest first.
  std::vector<LogEntry> since(std::uint64_t after) const;
  // The same, and the seq of the newest entry ever pushed read under the same hold of the lock,
  // so it never runs ahead of the entries copied.
  std::vector<LogEntry> since(std::uint64_t after, std::uint64_t& last_seq) const;
  std::vector<LogEntry> snapshot() const;
  // The seq of the newest entry ever pushed; 0 before any. Not reset by clear.
  std::uint64_t next_seq() const;
  std::size_t capacity() const { return slots_.size(); }

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> slots_;
  std::size_t head_ = 0;  // slot of the oldest entry
  std::size_t count_ = 0;
  std::uint64_t last_seq_ = 0;
};

std::shared_ptr<LogRing> log_ring_new(std::size_t capacity);
void log_ring_push(LogRing& ring, std::uint8_t level, std::string_view target, std::string message);
void log_ring_clear(LogRing& ring);
std::vector<LogEntry> log_ring_since(const LogRing& ring, std::uint64_t after);
std::uint64_t log_ring_next_seq(const LogRing& ring);
std::vector<LogEntry> log_ring_snapshot(const LogRing& ring);

// "trace" .. "error" for a level byte; "error" for anything above.
std::string_view log_entry_level_name(std::uint8_t level);
// Whole seconds since the Unix epoch; 0 before 1970.
std::uint64_t log_entry_unix_seconds(const LogEntry& e);

// Targets of outside graphics and windowing libraries, kept out of the ring below error.
bool log_ring_is_noise(std::string_view target);

// Turns log events into ring entries: the "log.target" field (when present) replaces the
// target, other "log." fields are dropped, the rest go into the message as "(k=v k=v)", the
// target is cut at its first "::", and runs of identical entries become one entry and a note.
class LogRingLayer {
 public:
  explicit LogRingLayer(std::shared_ptr<LogRing> ring) : ring_(std::move(ring)) {}
  void on_event(const base::LogRecord& rec);
  const std::shared_ptr<LogRing>& ring() const { return ring_; }

 private:
  struct Last {
    std::uint8_t level;
    std::string target;
    std::string message;
  };
  std::shared_ptr<LogRing> ring_;
  std::mutex mu_;
  std::optional<Last> last_;
  std::uint64_t repeats_ = 0;
};

// The note that stands for `n` suppressed repeats, without leading spaces.
std::string repeat_note(std::uint64_t n);

}  // namespace plimo::app
