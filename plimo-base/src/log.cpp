/*
 * Filters log events by a global minimum level and hands each accepted one to the registered
 * sinks, or to stderr as one text line when there are none. The sink list sits in a registry
 * guarded by a mutex, while the level is a separate atomic, so an event below the level is dropped
 * without taking the lock. Sinks run on the logging thread with the registry unlocked. The line
 * formatter is separate from delivery and builds its text from the record alone.
 */
#include "plimo/base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "plimo/base/text_escape.hpp"
#include "plimo/base/thread.hpp"

namespace plimo::base {
namespace {

struct SinkEntry {
  LogSinkId id;
  std::shared_ptr<LogSink> sink;
};

struct Registry {
  std::mutex mu;
  std::vector<SinkEntry> sinks;
  LogSinkId next_id = 1;
};

// Built on first use, so logging from another file's static initialiser finds a ready registry.
Registry& registry() {
  static Registry r;
  return r;
}

std::atomic<std::uint8_t> g_level{static_cast<std::uint8_t>(LogLevel::Info)};

// Each escape is longer than the bytes it replaces (a line feed takes 1 byte, its escape 2), so an
// unchanged size proves that nothing needed escaping. An empty value is quoted to stay visible as
// key="".
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  if (escape_controls(v).size() != v.size()) return true;
  return std::any_of(v.begin(), v.end(), [](char c) { return c == ' ' || c == '"' || c == '='; });
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "trace";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
  }
  return "info";
}

// Ids count up from 1 under the lock and are not reused, so removing an old id cannot hit a newer
// sink.
LogSinkId add_log_sink(LogSink sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  LogSinkId id = r.next_id++;
  r.sinks.push_back({id, std::make_shared<LogSink>(std::move(sink))});
  return id;
}

void remove_log_sink(LogSinkId id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.sinks, [id](const SinkEntry& e) { return e.id == id; });
}

void set_log_level(LogLevel min_level) { g_level.store(static_cast<std::uint8_t>(min_level)); }
LogLevel log_level() { return static_cast<LogLevel>(g_level.load()); }
bool log_enabled(LogLevel level) { return static_cast<std::uint8_t>(level) >= g_level.load(std::memory_order_relaxed); }

void log(LogLevel level, std::string_view target, std::string_view message, std::initializer_list<LogField> fields) {
  log(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}

void log(LogLevel level, std::string_view target, std::string_view message, std::span<const LogField> fields) {
  if (!log_enabled(level)) return;
  // The record borrows the caller's text and fields, so a sink that keeps any of it past its call
  // must copy it.
  LogRecord rec{level, target, message, fields, current_thread_name(), std::chrono::system_clock::now()};
  // Copy the sink list so a sink may log or remove itself without deadlocking.
  std::vector<std::shared_ptr<LogSink>> sinks;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    sinks.reserve(r.sinks.size());
    for (auto& e : r.sinks) sinks.push_back(e.sink);
  }
  // The newline joins the line before the single write, so a line goes out in one call.
  if (sinks.empty()) {
    std::string line = format_log_line(rec);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  for (auto& s : sinks) {
    try {
      (*s)(rec);
    } catch (...) {
      // A failing sink must not take the caller down.
    }
  }
}

std::string format_log_line(const LogRecord& rec) {
  std::string out;
  auto t = std::chrono::system_clock::to_time_t(rec.time);
  // Milliseconds within the second: 1234 ms after the epoch gives 234, while the whole second
  // comes from the time_t.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rec.time.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  out += buf;
  out += ' ';
  std::string lvl(log_level_name(rec.level));
  // Plain arithmetic is enough because the level names hold only the letters a to z.
  for (auto& c : lvl) c = static_cast<char>(c - 'a' + 'A');
  // Pads to the longest name, so "INFO" becomes "INFO " and the targets line up.
  lvl.resize(5, ' ');
  out += lvl;
  out += ' ';
  // Outside text reaches messages and values: one event stays one line, with nothing in it a
  // terminal acts on.
  append_escaped_controls(out, rec.target);
  out += ": ";
  append_escaped_controls(out, rec.message);
  for (const auto& f : rec.fields) {
    out += ' ';
    append_escaped_controls(out, f.key);
    out += '=';
    if (needs_quotes(f.value)) {
      append_debug_quoted(out, f.value);
    } else {
      // Appended raw: the check above has already ruled out anything that needs an escape.
      out += f.value;
    }
  }
  return out;
}

}  // namespace plimo::base
