#pragma once
// Shared by the engine tests: a loopback UDP peer that reads what the engine sends, the OSC
// messages inside those datagrams, the engine's log lines, and an engine state sending from a
// loopback socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/state.hpp"
#include "plimo/base/log.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/vmc/sender.hpp"

namespace plimo::core::test {

using testsupport::LoopbackReceiver;

// One OSC message as the tests look at it.
struct Msg {
  std::string address;
  std::string tags;
  std::string name;         // the string argument, if any
  std::vector<float> nums;  // float arguments
  std::vector<int> ints;
};

// The messages of bundles, in order; every datagram must be a well-formed bundle.
inline std::vector<Msg> messages(const std::vector<osc::Bytes>& datagrams) {
  std::vector<Msg> out;
  for (const auto& d : datagrams) {
    const auto head = static_cast<std::ptrdiff_t>(std::min<std::size_t>(d.size(), 8));
    EXPECT_EQ(std::string(d.begin(), d.begin() + head), std::string("#bundle\0", 8));
    auto st = osc::osc_walk(osc::ByteView(d), [&](const osc::OscMessage& m) {
      Msg msg{std::string(m.address), std::string(m.type_tags), {}, {}, {}};
      osc::OscArgReader r(m);
      while (auto a = osc::osc_next_arg(r)) {
        EXPECT_TRUE(a->has_value());
        if (!a->has_value()) break;
        if (auto* s = std::get_if<osc::OscString>(&**a)) msg.name = std::string(s->v);
        if (auto* f = std::get_if<osc::OscFloat>(&**a)) msg.nums.push_back(f->v);
        if (auto* i = std::get_if<osc::OscInt>(&**a)) msg.ints.push_back(i->v);
      }
      out.push_back(std::move(msg));
    });
    EXPECT_TRUE(st.has_value());
  }
  return out;
}

// The engine's log records, collected while alive.
class LogCapture {
 public:
  struct Rec {
    base::LogLevel level;
    std::string message;
    std::vector<base::LogField> fields;
  };

  LogCapture() {
    id_ = base::add_log_sink([this](const base::LogRecord& r) {
      if (r.target != kEngineLogTarget) return;
      std::lock_guard lock(mu_);
      recs_.push_back({r.level, std::string(r.message), {r.fields.begin(), r.fields.end()}});
    });
  }
  ~LogCapture() { base::remove_log_sink(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Rec> lines() const {
    std::lock_guard lock(mu_);
    return recs_;
  }
  std::vector<Rec> with(base::LogLevel level) const {
    std::vector<Rec> out;
    for (auto& r : lines()) {
      if (r.level == level) out.push_back(r);
    }
    return out;
  }
  // Everything so far; the next call starts empty.
  std::vector<Rec> take() {
    std::lock_guard lock(mu_);
    return std::exchange(recs_, {});
  }

 private:
  mutable std::mutex mu_;
  std::vector<Rec> recs_;
  base::LogSinkId id_ = 0;
};

// Gives `state` a VMC sender on a free loopback port: ASSERT_TRUE(open_loopback_vmc(state)).
inline ::testing::AssertionResult open_loopback_vmc(EngineState& state) {
  auto s = vmc::vmc_socket_open(platform::SocketAddr::v4_loopback(0));
  if (!s) return ::testing::AssertionFailure() << "cannot open the VMC socket: " << s.error().message;
  state.vmc = std::move(*s);
  return ::testing::AssertionSuccess();
}

}  // namespace plimo::core::test
