#pragma once
// A loopback server that answers every connection with fixed bytes: for clients that must cope
// with answers a real instance would not give (HTML, garbage, an event stream written by hand,
// silence). It keeps the request heads it got.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "plimo/base/thread.hpp"
#include "plimo/platform/tcp.hpp"

namespace plimo::app::test {

class CannedServer {
 public:
  // `reply` is written after the request head has come; then the connection is closed, or,
  // with `hold`, kept open until the server goes.
  explicit CannedServer(std::string reply, bool hold = false)
      : CannedServer(std::vector<std::string>{std::move(reply)}, hold) {}
  // The n-th connection gets the n-th reply, later ones the last.
  explicit CannedServer(std::vector<std::string> replies, bool hold = false)
      : replies_(std::move(replies)), hold_(hold) {
    auto l = platform::TcpListener::bind(platform::SocketAddr::v4_loopback(0), 16);
    if (!l) return;
    listener_ = std::move(*l);
    if (auto a = listener_.local_addr()) port_ = a->port();
    waker_ = listener_.waker();
    if (auto t = base::NamedThread::spawn("canned-http", [this] { serve(); })) thread_ = std::move(*t);
  }
  ~CannedServer() {
    stop_ = true;
    waker_.wake();
    if (thread_.joinable()) thread_.join();
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    std::vector<platform::TcpStream> held;
    while (!stop_) {
      auto s = listener_.accept();
      if (!s) break;
      platform::TcpStream stream = std::move(*s);
      std::string head;
      char buf[4096];
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = stream.read(buf, deadline);
        if (!n || *n == 0) break;
        head.append(buf, *n);
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      const std::size_t n = heads_count();
      (void)stream.write_all(replies_.empty() ? std::string() : replies_[std::min(n, replies_.size()) - 1]);
      if (hold_) {
        held.push_back(std::move(stream));
        continue;
      }
      // Closing with unread request bytes would reset the connection and could take the reply
      // with it: end our side and let the client close first.
      stream.shutdown_write();
      while (true) {
        auto n = stream.read(buf, std::chrono::steady_clock::now() + std::chrono::seconds(20));
        if (!n || *n == 0) break;
      }
    }
  }

  std::size_t heads_count() const {
    std::lock_guard lock(mu_);
    return heads_.size();
  }

  std::vector<std::string> replies_;
  bool hold_ = false;
  platform::TcpListener listener_;
  platform::TcpListener::Waker waker_;
  std::uint16_t port_ = 0;
  base::NamedThread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

}  // namespace plimo::app::test
