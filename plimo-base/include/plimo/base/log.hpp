#pragma once
// Structured logging facade: level, target (e.g. "plimo_vmc::sender"), message and key/value
// fields. Sinks (file, console, ring) are installed by the application; until one is, records
// at info and above go to standard error.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace plimo::base {

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view log_level_name(LogLevel level);  // "trace" .. "error"

struct LogField {
  std::string key;
  std::string value;
};

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::span<const LogField> fields;
  std::string_view thread;  // full name of the logging thread, empty when unnamed
  std::chrono::system_clock::time_point time;
};

using LogSink = std::function<void(const LogRecord&)>;
using LogSinkId = std::uint64_t;

// Sinks are called on the logging thread, under no lock of the caller's.
LogSinkId add_log_sink(LogSink sink);
void remove_log_sink(LogSinkId id);

// Records below this level are dropped before any formatting. Default: info.
void set_log_level(LogLevel min_level);
LogLevel log_level();
bool log_enabled(LogLevel level);

void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields = {});
void log(LogLevel level, std::string_view target, std::string_view message, std::span<const LogField> fields);

// One line: "<time> <LEVEL> <target>: <message> key=value ..." (values with blanks quoted).
std::string format_log_line(const LogRecord& rec);

inline void log_trace(std::string_view t, std::string_view m, std::initializer_list<LogField> f = {}) {
  log(LogLevel::Trace, t, m, f);
}
inline void log_debug(std::string_view t, std::string_view m, std::initializer_list<LogField> f = {}) {
  log(LogLevel::Debug, t, m, f);
}
inline void log_info(std::string_view t, std::string_view m, std::initializer_list<LogField> f = {}) {
  log(LogLevel::Info, t, m, f);
}
inline void log_warn(std::string_view t, std::string_view m, std::initializer_list<LogField> f = {}) {
  log(LogLevel::Warn, t, m, f);
}
inline void log_error(std::string_view t, std::string_view m, std::initializer_list<LogField> f = {}) {
  log(LogLevel::Error, t, m, f);
}

}  // namespace plimo::base
