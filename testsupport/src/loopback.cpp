#include "plimo/testsupport/loopback.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace plimo::testsupport {

std::uint16_t free_port() {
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
