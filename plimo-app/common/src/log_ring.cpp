/*
 * Keeps the newest log lines in a fixed set of slots for readers that poll with a cursor, and
 * turns log records into such lines. A record enters through the layer's on_event, which formats
 * it, drops toolkit noise and folds repeats; push then numbers the line and overwrites the oldest
 * one when no slot is free. The ring's mutex guards the slots, head, count and last number
 * together. The layer has a mutex of its own for the repeat state and releases it before it
 * pushes.
 */
#include "plimo/app/common/log_ring.hpp"

#include <array>

namespace plimo::app {

LogRing::LogRing(std::size_t capacity) : slots_(capacity) {}

void LogRing::push(std::uint8_t level, std::string_view target, std::string message) {
  std::lock_guard lock(mu_);
  // Every push takes a number, even into a ring without room.
  const std::uint64_t seq = ++last_seq_;
  if (slots_.empty()) return;
  std::size_t slot;
  // When full, the oldest entry's slot is reused and the head moves on: with 3 slots and head_ 2,
  // the new entry goes into slot 2 and head_ wraps to 0.
  if (count_ == slots_.size()) {
    slot = head_;
    head_ = (head_ + 1) % slots_.size();
  } else {
    slot = (head_ + count_) % slots_.size();
    ++count_;
  }
  LogEntry& e = slots_[slot];
  e.target.assign(target);
  e.message = std::move(message);
  e.time = std::chrono::system_clock::now();
  e.seq = seq;
  e.level = level;
}

// The numbering is left alone, so a cursor a reader already holds stays valid: lines pushed later
// still have higher numbers.
void LogRing::clear() {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < count_; ++i) {
    LogEntry& e = slots_[(head_ + i) % slots_.size()];
    e.target.clear();
    e.message.clear();
  }
  head_ = 0;
  count_ = 0;
}

std::vector<LogEntry> LogRing::since(std::uint64_t after) const {
  std::uint64_t last_seq = 0;
  return since(after, last_seq);
}

// last_seq is read under the same lock as the copy, so a reader can pass it as its next cursor
// without missing a line pushed in between.
std::vector<LogEntry> LogRing::since(std::uint64_t after, std::uint64_t& last_seq) const {
  std::lock_guard lock(mu_);
  last_seq = last_seq_;
  std::vector<LogEntry> out;
  // Seqs are consecutive, so the first wanted entry is found without a walk.
  if (count_ == 0 || after >= last_seq_) return out;
  // With last_seq_ 10 and count_ 4 the oldest is 7: after 8 skips two and gives 9 and 10, after 3
  // skips none. The return above keeps skip below count_.
  const std::uint64_t oldest = last_seq_ - count_ + 1;
  const std::size_t skip = after < oldest ? 0 : static_cast<std::size_t>(after - oldest + 1);
  out.reserve(count_ - skip);
  for (std::size_t i = skip; i < count_; ++i) out.push_back(slots_[(head_ + i) % slots_.size()]);
  return out;
}

std::vector<LogEntry> LogRing::snapshot() const { return since(0); }

// Gives the last number handed out, not the one after it; used as a cursor it yields later lines
// only.
std::uint64_t LogRing::next_seq() const {
  std::lock_guard lock(mu_);
  return last_seq_;
}

std::shared_ptr<LogRing> log_ring_new(std::size_t capacity) { return std::make_shared<LogRing>(capacity); }
void log_ring_push(LogRing& ring, std::uint8_t level, std::string_view target, std::string message) {
  ring.push(level, target, std::move(message));
}
void log_ring_clear(LogRing& ring) { ring.clear(); }
std::vector<LogEntry> log_ring_since(const LogRing& ring, std::uint64_t after) { return ring.since(after); }
std::uint64_t log_ring_next_seq(const LogRing& ring) { return ring.next_seq(); }
std::vector<LogEntry> log_ring_snapshot(const LogRing& ring) { return ring.snapshot(); }

std::string_view log_entry_level_name(std::uint8_t level) {
  static constexpr std::array<std::string_view, 5> kNames = {"trace", "debug", "info", "warn", "error"};
  return level < kNames.size() ? kNames[level] : kNames.back();
}

std::uint64_t log_entry_unix_seconds(const LogEntry& e) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(e.time.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool log_ring_is_noise(std::string_view target) {
  // GLib log domains of the window shell's toolkit, as they are forwarded into the log.
  static constexpr std::array<std::string_view, 7> kNoise = {"gtk", "gdk", "glib", "gio", "webkit", "pango", "cairo"};
  // Bare "gtk", "gdk" and "gio" therefore pass, while "gtk4" or "gdk::x" count as noise.
  if (target.size() < 4) return false;
  for (std::string_view p : kNoise) {
    if (target.starts_with(p)) return true;
  }
  return false;
}

std::string repeat_note(std::uint64_t n) { return "(바로 위 줄이 " + std::to_string(n) + "번 더 나왔어요)"; }

void LogRingLayer::on_event(const base::LogRecord& rec) {
  std::string_view target = rec.target;
  std::string message(rec.message);
  std::string extras;
  for (const auto& f : rec.fields) {
    if (f.key == "message") {
      message = f.value;
    } else if (f.key == "log.target") {
      target = f.value;
    } else if (!f.key.starts_with("log.")) {
      if (!extras.empty()) extras += ' ';
      extras += f.key;
      extras += '=';
      extras += f.value;
    }
  }
  // Tested on the full target and before the repeat state is touched, so dropped noise does not
  // end a run of repeats.
  if (rec.level != base::LogLevel::Error && log_ring_is_noise(target)) return;
  if (!extras.empty()) {
    message += " (";
    message += extras;
    message += ')';
  }
  if (auto cut = target.find("::"); cut != std::string_view::npos) target = target.substr(0, cut);
  const auto level = static_cast<std::uint8_t>(rec.level);

  std::uint64_t repeats;
  {
    std::lock_guard lock(mu_);
    // The finished text is compared, fields included, so the same message with another field value
    // is a new line.
    if (last_ && last_->level == level && last_->target == target && last_->message == message) {
      ++repeats_;
      return;
    }
    last_ = Last{level, std::string(target), message};
    repeats = repeats_;
    repeats_ = 0;
  }
  // The note appears only once a different line arrives; until then the count of a running repeat
  // is not in the ring.
  if (repeats > 0) ring_->push(static_cast<std::uint8_t>(base::LogLevel::Info), "", repeat_note(repeats));
  ring_->push(level, target, std::move(message));
}

}  // namespace plimo::app
