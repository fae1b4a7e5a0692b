#pragma once
// The log lines of one target, "<level> <message>", collected while the capture lives. Sinks run
// on the logging thread: wait for a line rather than expect it at once.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/log.hpp"

namespace plimo::apptest {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target) : target_(target) {
    id_ = base::add_log_sink([this](const base::LogRecord& r) {
      if (r.target != target_) return;
      std::lock_guard lock(m_);
      lines_.push_back(std::string(base::log_level_name(r.level)) + " " + std::string(r.message));
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { base::remove_log_sink(id_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  std::string target_;
  base::LogSinkId id_{};
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace plimo::apptest
