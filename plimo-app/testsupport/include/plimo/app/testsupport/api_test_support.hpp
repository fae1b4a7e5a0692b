#pragma once
// Shared by the local API tests: a host over a temporary data folder, a raw loopback client
// that sends exact bytes and reads the whole answer, and a log collector.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "plimo/app/api/host.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/platform/tcp.hpp"

namespace plimo::app::api::testing {

using namespace std::chrono_literals;

class TestHost : public ApiHost {
 public:
  explicit TestHost(const std::filesystem::path& data_dir)
      : paths_(core::data_paths_in(data_dir)), logs_(log_ring_new(16)) {}
  const core::DataPaths& paths() const override { return paths_; }
  const std::shared_ptr<LogRing>& logs() const override { return logs_; }
  std::string_view mode() const override { return "headless"; }
  RuntimeGuard lock_runtime() override { return RuntimeGuard(runtime_, std::unique_lock(runtime_mu_)); }
  PlaybackTakeGuard lock_playback_take() override { return PlaybackTakeGuard(take_, std::unique_lock(take_mu_)); }
  base::json::Value account_status() override { return base::json::Object{}; }
  void notify(RemoteChange) override {}

 private:
  core::DataPaths paths_;
  std::shared_ptr<LogRing> logs_;
  std::mutex runtime_mu_;
  std::unique_ptr<AppRuntime> runtime_;
  std::mutex take_mu_;
  std::optional<std::filesystem::path> take_;
};

// Every log record while it lives.
class LogCollector {
 public:
  struct Line {
    base::LogLevel level;
    std::string target;
    std::string message;
  };
  LogCollector() {
    id_ = base::add_log_sink([this](const base::LogRecord& r) {
      std::lock_guard lock(mu_);
      lines_.push_back(Line{r.level, std::string(r.target), std::string(r.message)});
    });
  }
  ~LogCollector() { base::remove_log_sink(id_); }
  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(base::LogLevel level, std::string_view target, std::string_view message) const {
    for (const Line& l : lines()) {
      if (l.level == level && l.target == target && l.message == message) return true;
    }
    return false;
  }
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const Line& l : lines()) n += l.message == message ? 1 : 0;
    return n;
  }
  bool any_contains(std::string_view text) const {
    for (const Line& l : lines()) {
      if (l.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  base::LogSinkId id_ = 0;
};

// Sets the log level for a scope.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(base::LogLevel level) : old_(base::log_level()) { base::set_log_level(level); }
  ~ScopedLogLevel() { base::set_log_level(old_); }

 private:
  base::LogLevel old_;
};

struct Response {
  bool received = false;  // any byte came
  std::string raw;
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  std::optional<base::json::Value> json;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  std::string code() const { return str_at({"error", "code"}); }
  std::string message() const { return str_at({"error", "message"}); }
  const base::json::Value* at(std::initializer_list<std::string_view> keys) const {
    if (!json) return nullptr;
    const base::json::Value* v = &*json;
    for (std::string_view k : keys) {
      const auto* o = v->if_object();
      if (!o) return nullptr;
      v = o->find(k);
      if (!v) return nullptr;
    }
    return v;
  }
  std::string str_at(std::initializer_list<std::string_view> keys) const {
    const base::json::Value* v = at(keys);
    return v && v->if_string() ? *v->if_string() : std::string();
  }
};

inline Response parse_response(std::string raw) {
  Response r;
  r.received = !raw.empty();
  r.raw = raw;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string_view head(raw.data(), end);
  const std::size_t first = head.find("\r\n");
  r.status_line = std::string(head.substr(0, first));
  if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
  std::string_view rest = first == std::string_view::npos ? std::string_view{} : head.substr(first + 2);
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
    const std::size_t colon = line.find(": ");
    if (colon != std::string_view::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  r.body = raw.substr(end + 4);
  if (auto v = base::json::parse(r.body)) r.json = std::move(*v);
  return r;
}

// A client connection to the server under test.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    auto s = platform::TcpStream::connect(platform::SocketAddr::v4_loopback(port), 5000ms);
    if (s) {
      stream_ = std::move(*s);
    } else {
      connect_error_ = s.error().message;
    }
  }
  bool connected() const { return stream_.is_open(); }
  // Why the connection could not be made; empty when it was.
  const std::string& connect_error() const { return connect_error_; }
  bool send(std::string_view bytes) { return stream_.write_all(bytes).has_value(); }
  // One byte per send, with a pause between them.
  bool drip(std::string_view bytes, std::chrono::milliseconds pause) {
    for (char c : bytes) {
      if (!stream_.write_all(std::string_view(&c, 1))) return false;
      std::this_thread::sleep_for(pause);
    }
    return true;
  }
  void shutdown_write() { stream_.shutdown_write(); }
  // Everything until the server closes, or until `limit` has passed.
  std::string read_all(std::chrono::milliseconds limit = 20000ms) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      auto n = stream_.read(buf, deadline);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  Response response(std::chrono::milliseconds limit = 20000ms) { return parse_response(read_all(limit)); }
  // Reads until `text` has come (or the stream ends or the limit passes); gives all bytes read.
  std::string read_until(std::string_view text, std::chrono::milliseconds limit = 20000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (got_.find(text) == std::string::npos) {
      auto n = stream_.read(buf, deadline);
      if (!n || *n == 0) break;
      got_.append(buf, *n);
    }
    return got_;
  }
  void close() { stream_.close(); }
  platform::TcpStream& stream() { return stream_; }

 private:
  platform::TcpStream stream_;
  std::string connect_error_;
  std::string got_;
};

// Sends a whole request on a new connection and reads the whole answer. The server closes the
// connection after it; the limit only ends a hung one, and a large body under ThreadSanitizer on a
// loaded two-core machine can take well over the reads' usual 20 s.
inline Response round_trip(std::uint16_t port, std::string_view request) {
  RawClient c(port);
  EXPECT_TRUE(c.connected()) << c.connect_error();
  c.send(request);
  return c.response(120000ms);
}

// Waits (polling) until `cond` holds or `limit` has passed; gives the last value of `cond`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline std::uint16_t running_port(const ApiServer& server) {
  const ApiInfo info = api_info(server);
  return info.running ? info.port : 0;
}

}  // namespace plimo::app::api::testing
