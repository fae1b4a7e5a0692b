/*
 * Checks the sending side of VMC over UDP: the bytes written for a message, then the socket that
 * carries them. The write tests pass poses and blends through a bundle writer into a sink that
 * keeps the datagrams, without a network. The socket tests open a sender, send to a receiver on
 * loopback or to an address that must fail, and read the sender's counters and last error. Failure
 * pacing runs on a manual clock and is observed through the global log. Tests that set the
 * loopback variable hold a guard that puts the old value back.
 */
#include "plimo/vmc/sender.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "plimo/base/log.hpp"
#include "plimo/testsupport/collect.hpp"

namespace plimo::vmc {
namespace {

using osc::Bytes;
using osc::ByteView;
using platform::SocketAddr;
using platform::UdpSocket;

using CaptureSink = testsupport::CollectDatagrams;

// Collects the sender's warnings while alive.
class WarnCapture {
 public:
  struct Warn {
    std::string message;
    std::vector<base::LogField> fields;
  };
  // The log sink is global and holds a pointer to this object, so the destructor must remove it
  // before the members go.
  WarnCapture() {
    id_ = base::add_log_sink([this](const base::LogRecord& r) {
      // Other modules log through the same sinks; their records must not count as sender warnings.
      if (r.target != "plimo_vmc::sender") return;
      std::lock_guard lock(mu_);
      EXPECT_EQ(r.level, base::LogLevel::Warn);
      warns_.push_back({std::string(r.message), {r.fields.begin(), r.fields.end()}});
    });
  }
  ~WarnCapture() { base::remove_log_sink(id_); }
  std::vector<Warn> warns() {
    std::lock_guard lock(mu_);
    // Hands out a copy made under the lock, so a caller can keep it while later sends add
    // warnings.
    return warns_;
  }

 private:
  base::LogSinkId id_;
  std::mutex mu_;
  std::vector<Warn> warns_;
};

// The first match wins. A missing key fails the test but still returns an empty string, so the
// caller's comparison runs on.
std::string field(const std::vector<base::LogField>& fs, std::string_view key) {
  for (const auto& f : fs) {
    if (f.key == key) return f.value;
  }
  ADD_FAILURE() << "no field " << key;
  return {};
}

void append_be(Bytes& b, std::uint32_t v) {
  // High byte first, as OSC wants it: 68 becomes 0, 0, 0, 68.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void append_f(Bytes& b, float f) {
  std::uint32_t u;
  // Copies the bit pattern, since a cast would convert the value: 1.0f gives 0x3F800000, sent as
  // 3F 80 00 00.
  std::memcpy(&u, &f, 4);
  append_be(b, u);
}
void append_text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

TEST(VmcWrite, HipsBoneMessageIsExactly68Bytes) {
  osc::OscBundleWriter w(1400);
  CaptureSink sink;
  w.begin_frame();
  // Seven different-looking values show that position and rotation go out in the given order, with
  // no axis flipped.
  vmc_write_pose(w, kVmcBonePos, "Hips", {1.0f, 2.0f, -3.5f}, {0.0f, 0.5f, 0.25f, 1.0f}, sink);
  w.end_frame(sink);
  ASSERT_EQ(sink.datagrams.size(), 1u);

  Bytes msg;
  append_text(msg, "/VMC/Ext/Bone/Pos");
  // OSC strings end in at least one NUL and fill up to a multiple of four: the address has 17
  // characters, so 3 NULs make 20.
  msg.insert(msg.end(), 3, 0);
  append_text(msg, ",sfffffff");
  msg.insert(msg.end(), 3, 0);
  append_text(msg, "Hips");
  // Four letters already fill a block, so the terminator costs a whole further block of NULs. The
  // sum is 20 + 12 + 8 + 7 * 4 = 68.
  msg.insert(msg.end(), 4, 0);
  for (float f : {1.0f, 2.0f, -3.5f, 0.0f, 0.5f, 0.25f, 1.0f}) append_f(msg, f);
  ASSERT_EQ(msg.size(), 68u);

  Bytes expected;
  append_text(expected, "#bundle");
  expected.push_back(0);
  // The two words 0 and 1 form the 8-byte time tag that means "immediately" in OSC.
  append_be(expected, 0);
  append_be(expected, 1);
  append_be(expected, 68);
  expected.insert(expected.end(), msg.begin(), msg.end());
  EXPECT_EQ(sink.datagrams[0], expected);
}

TEST(VmcWrite, NamesAreCutAtTheFirstNul) {
  osc::OscBundleWriter w(1400);
  CaptureSink sink;
  w.begin_frame();
  // The length is given because a view made from the bare literal would itself stop at the NUL and
  // leave nothing to cut.
  vmc_write_blend(w, std::string_view("jawOpen\0junk", 12), 0.5f, sink);
  vmc_write_pose(w, kVmcTraPos, std::string_view("ab\0cd", 5), {0, 0, 0}, {0, 0, 0, 1}, sink);
  w.end_frame(sink);
  ASSERT_EQ(sink.datagrams.size(), 1u);

  std::vector<std::string_view> names;
  auto st = osc::osc_walk(sink.datagrams[0], [&](const osc::OscMessage& m) {
    osc::OscArgReader r(m);
    auto a = osc::osc_next_arg(r);
    // A failed ASSERT leaves just this lambda, not the test; the comparison of names below then
    // fails too.
    ASSERT_TRUE(a && a->has_value());
    names.push_back(std::get<osc::OscString>(a->value()).v);
  });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(names, (std::vector<std::string_view>{"jawOpen", "ab"}));
  // "jawOpen" (7) pads to 8 bytes: address 20 + tags 4 + name 8 + value 4, after the 4-byte size.
  EXPECT_EQ(sink.datagrams[0][16 + 3], 36u);
}

// A loopback peer for the sender. Port 0 lets the system pick a free port, which is read back into
// addr, so parallel tests do not collide.
struct Receiver {
  UdpSocket sock;
  SocketAddr addr;
  Receiver() {
    auto s = UdpSocket::bind(SocketAddr::v4_loopback(0));
    EXPECT_TRUE(s.has_value());
    sock = std::move(s).value();
    // A datagram that never arrives ends in a failed expectation after five seconds instead of a
    // hang.
    EXPECT_TRUE(sock.set_recv_timeout(std::chrono::seconds(5)).has_value());
    addr = sock.local_addr().value();
  }
  Bytes recv() {
    // Larger than any UDP payload, so a datagram is never cut short before it is compared.
    Bytes buf(65536);
    auto r = sock.recv_from(buf);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    buf.resize(r->size);
    return buf;
  }
};

TEST(VmcSender, SendsFramesOverLoopbackAndCounts) {
  Receiver rx;
  auto sender = vmc_socket_open(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sender.has_value());
  EXPECT_EQ(sender->packets, 0u);
  EXPECT_FALSE(sender->last_error.has_value());
  EXPECT_FALSE(sender->last_warning.has_value());
  // Live output never waits on a full send buffer.
  EXPECT_NE(::fcntl(sender->socket.fd(), F_GETFL, 0) & O_NONBLOCK, 0);

  // 200 bone messages of 68 bytes at 1400 bytes a bundle: several datagrams in one frame.
  osc::OscBundleWriter w(1400);
  VmcTargetSink sink(*sender, rx.addr);
  CaptureSink copy;
  // Gives each datagram to the socket and to the copy in the same order, so the copy says what the
  // receiver must see.
  struct Tee final : osc::DatagramSink {
    osc::DatagramSink& a;
    osc::DatagramSink& b;
    Tee(osc::DatagramSink& x, osc::DatagramSink& y) : a(x), b(y) {}
    void send(ByteView d) override {
      a.send(d);
      b.send(d);
    }
  } tee(sink, copy);
  w.begin_frame();
  // Each message takes 72 bytes with its size word, so at most 19 fit in a bundle (16 + 19 * 72 =
  // 1384) and 200 need at least 11 datagrams.
  for (int i = 0; i < 200; ++i) vmc_write_pose(w, kVmcBonePos, "Head", {0, 1, 0}, {0, 0, 0, 1}, tee);
  w.end_frame(tee);

  ASSERT_GT(copy.datagrams.size(), 1u);
  std::uint64_t total = 0;
  for (const auto& d : copy.datagrams) {
    // Reading starts after the whole frame was sent; until then the datagrams wait in the
    // receiver's socket buffer.
    EXPECT_EQ(rx.recv(), d);
    total += d.size();
  }
  EXPECT_EQ(sender->packets, copy.datagrams.size());
  EXPECT_EQ(sender->bytes, total);
  EXPECT_EQ(sender->errors, 0u);
  EXPECT_FALSE(sender->last_error.has_value());
}

TEST(VmcSender, FailuresAreCountedAndWarnedAtMostEveryFiveSeconds) {
  // Declared before the sender, which goes on reading it after the open and so must not outlive
  // it.
  base::ManualClock clock;
  auto sender = vmc_socket_open(SocketAddr::v4_loopback(0), clock);
  ASSERT_TRUE(sender.has_value());
  WarnCapture cap;
  const std::array<std::uint8_t, 4> data{1, 2, 3, 4};

  // An IPv4 socket cannot reach an IPv6 destination; nothing leaves the machine.
  for (std::uint16_t port = 1; port <= 10; ++port) {
    // Sends happen at 0, 100, up to 900 ms, and the loop leaves the clock at 1000 ms.
    vmc_send_datagram(*sender, data, SocketAddr::v6_loopback(port));
    clock.advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(sender->errors, 10u);
  EXPECT_EQ(sender->packets, 0u);
  EXPECT_EQ(sender->bytes, 0u);
  auto warns = cap.warns();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "VMC를 보낼 수 없어요");
  EXPECT_EQ(field(warns[0].fields, "target"), "[::1]:1");
  const std::string description = field(warns[0].fields, "error");
  EXPECT_FALSE(description.empty());
  ASSERT_TRUE(sender->last_error.has_value());
  // The warning names the first failure, port 1, while last_error follows the newest, port 10:
  // quiet failures are still recorded.
  EXPECT_EQ(*sender->last_error, "[::1]:10: " + description);

  // 4.9 s after the first warning: still quiet. At 5 s: the next one.
  clock.advance(std::chrono::milliseconds(3900));
  vmc_send_datagram(*sender, data, SocketAddr::v6_loopback(11));
  EXPECT_EQ(cap.warns().size(), 1u);
  clock.advance(std::chrono::milliseconds(100));
  vmc_send_datagram(*sender, data, SocketAddr::v6_loopback(12));
  warns = cap.warns();
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(field(warns[1].fields, "target"), "[::1]:12");
  EXPECT_EQ(sender->errors, 12u);

  // A failure does not spoil later sends.
  Receiver rx;
  vmc_send_datagram(*sender, data, rx.addr);
  EXPECT_EQ(rx.recv(), Bytes(data.begin(), data.end()));
  EXPECT_EQ(sender->packets, 1u);
  EXPECT_EQ(sender->bytes, 4u);
  EXPECT_EQ(sender->errors, 12u);
  // A successful send leaves last_error alone, so it tells of the latest failure, not of the
  // current state.
  EXPECT_EQ(*sender->last_error, "[::1]:12: " + description);
}

TEST(VmcSender, PortZeroDestinationIsAFailure) {
  auto sender = vmc_socket_open(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sender.has_value());
  const std::array<std::uint8_t, 4> data{0, 0, 0, 0};
  vmc_send_datagram(*sender, data, SocketAddr::v4_loopback(0));
  EXPECT_EQ(sender->errors, 1u);
  ASSERT_TRUE(sender->last_error.has_value());
  // Searching back from position 0 tests for a prefix; the system's error text after it is left
  // open.
  EXPECT_EQ(sender->last_error->rfind("127.0.0.1:0: ", 0), 0u) << *sender->last_error;
}

TEST(VmcSender, EnablesBroadcast) {
  auto sender = vmc_socket_open(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sender.has_value());
  int on = 0;
  socklen_t len = sizeof on;
  // Without this option the system refuses sends to a broadcast address.
  ASSERT_EQ(getsockopt(sender->socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
  EXPECT_NE(on, 0);
}

// Restores one environment variable at scope end, also when an ASSERT leaves the test early. It
// keeps the name as a pointer, so pass a literal.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    // Copied at once, because a later setenv may invalidate what getenv returned. An empty value
    // is kept apart from an unset one.
    if (v) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(VmcSender, LoopbackOnlyNeedsExactlyOne) {
  EnvGuard guard("PLIMO_LOOPBACK_ONLY");
  struct Case {
    const char* value;  // nullptr: unset
    const char* ip;
  };
  for (const Case& c : {Case{nullptr, "0.0.0.0"}, Case{"1", "127.0.0.1"}, Case{"1 ", "0.0.0.0"},
                        Case{"true", "0.0.0.0"}, Case{"0", "0.0.0.0"}, Case{"", "0.0.0.0"}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("PLIMO_LOOPBACK_ONLY", c.value, 1);
    } else {
      // Needed even for the unset case, as the variable may come from the environment the tests
      // were started in.
      unsetenv("PLIMO_LOOPBACK_ONLY");
    }
    auto sender = vmc_socket_open();
    ASSERT_TRUE(sender.has_value());
    auto local = sender->socket.local_addr();
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->ip_string(), c.ip);
    EXPECT_NE(local->port(), 0);
  }
}

TEST(VmcSender, GivenBindAddressWinsAndPortIsChosenBySystem) {
  EnvGuard guard("PLIMO_LOOPBACK_ONLY");
  unsetenv("PLIMO_LOOPBACK_ONLY");
  Receiver taken;  // a busy port: asking for it must not matter, the port is always 0
  auto sender = vmc_socket_open(taken.addr);
  ASSERT_TRUE(sender.has_value());
  auto local = sender->socket.local_addr();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->ip_string(), "127.0.0.1");
  EXPECT_NE(local->port(), taken.addr.port());
}

TEST(VmcSender, OpenForATargetTakesItsFamily) {
  EnvGuard guard("PLIMO_LOOPBACK_ONLY");
  // The targets carry port 9 so that the check for local port 0 shows the target's port is not
  // taken over.
  struct Case {
    const char* loopback_only;  // nullptr: unset
    SocketAddr target;
    const char* local_ip;
  } cases[] = {
      {nullptr, SocketAddr::v4_loopback(9), "0.0.0.0"},
      {nullptr, SocketAddr::v6_loopback(9), "::"},
      {"1", SocketAddr::v4_loopback(9), "127.0.0.1"},
      {"1", SocketAddr::v6_loopback(9), "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.to_string() + (c.loopback_only ? " loopback only" : ""));
    if (c.loopback_only) {
      setenv("PLIMO_LOOPBACK_ONLY", c.loopback_only, 1);
    } else {
      unsetenv("PLIMO_LOOPBACK_ONLY");
    }
    const SocketAddr local = vmc_local_for(c.target);
    EXPECT_EQ(local.ip_string(), c.local_ip);
    EXPECT_EQ(local.port(), 0);
  }
}

// A datagram to a receiver on 127.0.0.1 and on ::1 arrives through a sender opened for it.
TEST(VmcSender, OpenForReachesBothFamilies) {
  EnvGuard guard("PLIMO_LOOPBACK_ONLY");
  setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  const std::array<std::uint8_t, 4> data{7, 8, 9, 10};
  // IPv4 goes first: the skip for a missing IPv6 loopback leaves the whole test, and by then IPv4
  // has been checked.
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    auto rx = UdpSocket::bind(v6 ? SocketAddr::v6_loopback(0) : SocketAddr::v4_loopback(0));
    if (!rx && v6) GTEST_SKIP() << "no IPv6 loopback on this machine: " << rx.error().message;
    ASSERT_TRUE(rx.has_value());
    ASSERT_TRUE(rx->set_recv_timeout(std::chrono::seconds(5)).has_value());
    const SocketAddr to = rx->local_addr().value();
    auto sender = vmc_socket_open_for(to);
    ASSERT_TRUE(sender.has_value()) << sender.error().message;
    vmc_send_datagram(*sender, data, to);
    EXPECT_EQ(sender->errors, 0u) << sender->last_error.value_or("");
    Bytes buf(64);
    auto got = rx->recv_from(buf);
    ASSERT_TRUE(got.has_value());
    // Trimmed to the received size; otherwise 64 bytes would be compared with 4.
    buf.resize(got->size);
    EXPECT_EQ(buf, Bytes(data.begin(), data.end()));
  }
}

TEST(VmcSender, BindFailureIsReturned) {
  // 192.0.2.1 (TEST-NET-1) is not a local address, so binding to it fails.
  auto sender = vmc_socket_open(SocketAddr::v4(192, 0, 2, 1, 0));
  // The error comes back to the caller; the open does not fall back to another local address.
  ASSERT_FALSE(sender.has_value());
  EXPECT_NE(sender.error().code, 0);
}

}  // namespace
}  // namespace plimo::vmc
