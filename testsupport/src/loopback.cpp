#include "plimo/testsupport/loopback.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "plimo/platform/instance_lock.hpp"
#include "plimo/platform/tcp.hpp"

namespace plimo::testsupport {

namespace {

// The first port the system hands out on its own (to bind to port 0 and to connect).
unsigned first_automatic_port() {
  unsigned low = 32768;
  unsigned high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  if (in >> low >> high) return low;
  return 32768;
}

bool free_for_udp_and_tcp(std::uint16_t port) {
  const platform::SocketAddr addr = platform::SocketAddr::v4_loopback(port);
  return platform::UdpSocket::bind(addr).has_value() && platform::TcpListener::bind(addr, 1).has_value();
}

// Test programs run side by side, and another one may probe the same port between this probe and
// the caller's bind, or only send to it. Every port handed out is held under a lock file until 64
// more have been handed out (its user has bound it by then) or the program ends; a port that
// another program holds is skipped. Where no lock can be taken at all, the port is used as before.
bool reserve_for_this_program(std::uint16_t port) {
  static std::mutex m;
  static std::deque<platform::InstanceLock> held;
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("plimo-test-ports-" + std::to_string(::geteuid()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto lock = platform::try_instance_lock(dir / std::to_string(port));
  if (!lock) return !platform::lock_held_elsewhere(lock.error());
  std::lock_guard guard(m);
  held.push_back(std::move(*lock));
  if (held.size() > 64) held.pop_front();
  return true;
}

}  // namespace

// Ports are taken from below the range the system hands out on its own: a port there cannot be
// given to another program's connection (whose closed end lingers for a minute and keeps a TCP
// listener off the port) or to its bind to port 0 between this probe and the caller's bind. Each
// call moves on to the next port, so two calls never give the same one, and a port another test
// program has just been given is left to it.
bool udp_port_bound(std::uint16_t port) {
  char needle[8];
  std::snprintf(needle, sizeof needle, ":%04X ", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      // "  sl  local_address rem_address ...": the local address is the second column.
      const std::size_t at = line.find(':');
      if (at == std::string::npos) continue;
      const std::size_t local = line.find_first_not_of(' ', at + 1);
      const std::size_t end = local == std::string::npos ? std::string::npos : line.find(' ', local);
      if (end == std::string::npos) continue;
      if ((line.substr(local, end - local) + " ").find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

std::uint16_t free_port() {
  static const unsigned top = first_automatic_port();
  static const unsigned bottom = top > 16384 + 1024 ? top - 16384 : 1024;
  static std::atomic<unsigned> next{std::random_device{}()};
  if (top > bottom) {
    const unsigned span = top - bottom;
    for (unsigned tries = 0; tries < span; ++tries) {
      const auto port = static_cast<std::uint16_t>(bottom + next.fetch_add(1) % span);
      if (free_for_udp_and_tcp(port) && reserve_for_this_program(port)) return port;
    }
  }
  auto probe = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  EXPECT_TRUE(probe);
  if (!probe) return 0;
  return probe->local_addr()->port();
}

LoopbackReceiver::LoopbackReceiver(std::chrono::milliseconds quiet)
    : LoopbackReceiver(platform::SocketAddr::v4_loopback(0), quiet) {}

LoopbackReceiver::LoopbackReceiver(const platform::SocketAddr& local, std::chrono::milliseconds quiet) {
  auto s = platform::UdpSocket::bind(local);
  if (!s) {
    if (!local.is_v6()) ADD_FAILURE() << "cannot bind " << local.to_string() << ": " << s.error().message;
    return;
  }
  socket = std::move(*s);
  EXPECT_TRUE(socket.set_recv_timeout(quiet).has_value());
  addr = *socket.local_addr();
}

std::optional<osc::Bytes> LoopbackReceiver::recv() {
  osc::Bytes buf(70000);
  auto r = socket.recv_from(buf);
  if (!r) return std::nullopt;
  buf.resize(r->size);
  return buf;
}

std::vector<osc::Bytes> LoopbackReceiver::drain() {
  std::vector<osc::Bytes> out;
  while (auto d = recv()) out.push_back(std::move(*d));
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* v = std::getenv(name)) old_ = v;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace plimo::testsupport
