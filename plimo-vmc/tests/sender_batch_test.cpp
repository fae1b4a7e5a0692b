#include "plimo/vmc/sender_batch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "plimo/base/log.hpp"
#include "plimo/testsupport/loopback.hpp"

namespace plimo::vmc {
namespace {

using osc::Bytes;
using platform::SocketAddr;
using platform::UdpSocket;

using Peer = testsupport::LoopbackReceiver;

// The sender's warnings, counted while alive.
class WarnCount {
 public:
  WarnCount() {
    id_ = base::add_log_sink([this](const base::LogRecord& r) {
      if (r.target != "plimo_vmc::sender") return;
      std::lock_guard lock(mu_);
      targets_.push_back(r.fields.empty() ? std::string() : std::string(r.fields[0].value));
    });
  }
  ~WarnCount() { base::remove_log_sink(id_); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  base::LogSinkId id_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

TEST(VmcSendBatch, NothingLeavesBeforeFlushAndTheBytesAreCopied) {
  auto sender = vmc_socket_open(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sender.has_value());
  Peer rx;
  VmcSendBatch batch;
  // One buffer reused for every datagram, as the bundle writer does.
  Bytes buf = {1, 2, 3};
  batch.add(buf, rx.addr);
  buf = {4, 5};
  batch.add(buf, rx.addr);
  buf.assign(3000, 6);  // grows past the first datagrams' storage
  batch.add(buf, rx.addr);
  buf.assign(3000, 0);
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_EQ(sender->packets, 0u);
  EXPECT_TRUE(rx.drain().empty());

  batch.flush(*sender);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(rx.drain(), (std::vector<Bytes>{{1, 2, 3}, {4, 5}, Bytes(3000, 6)}));
  EXPECT_EQ(sender->packets, 3u);
  EXPECT_EQ(sender->bytes, 3005u);

  batch.flush(*sender);  // empty: nothing more
  EXPECT_EQ(sender->packets, 3u);
}

// The same datagrams and destinations, once one by one and once batched, leave the same
// counters, last error and warnings behind, and the peers get the same datagrams.
TEST(VmcSendBatch, CountsEqualOneByOneSending) {
  base::ManualClock clock_single, clock_batch;
  auto single = vmc_socket_open(SocketAddr::v4_loopback(0), clock_single);
  auto batched = vmc_socket_open(SocketAddr::v4_loopback(0), clock_batch);
  ASSERT_TRUE(single.has_value());
  ASSERT_TRUE(batched.has_value());
  Peer a, b;
  const SocketAddr port_zero = SocketAddr::v4_loopback(0);
  const SocketAddr wrong_family = SocketAddr::v6_loopback(7);
  const std::vector<const SocketAddr*> targets = {&a.addr, &port_zero, &b.addr, &wrong_family};
  std::vector<Bytes> frame;
  for (std::uint8_t i = 0; i < 5; ++i) frame.push_back(Bytes(10u + i, i));

  VmcSendBatch batch;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> single_warns, batch_warns;
    {
      WarnCount w;
      for (const Bytes& d : frame) {
        for (const SocketAddr* t : targets) vmc_send_datagram(*single, d, *t);
      }
      single_warns = w.targets();
    }
    const auto single_a = a.drain();
    const auto single_b = b.drain();
    {
      WarnCount w;
      for (const Bytes& d : frame) {
        for (const SocketAddr* t : targets) batch.add(d, *t);
      }
      batch.flush(*batched);
      batch_warns = w.targets();
    }
    EXPECT_EQ(a.drain(), single_a);
    EXPECT_EQ(b.drain(), single_b);
    EXPECT_EQ(single_a, frame);
    EXPECT_EQ(batched->packets, single->packets);
    EXPECT_EQ(batched->bytes, single->bytes);
    EXPECT_EQ(batched->errors, single->errors);
    EXPECT_EQ(batched->errors, 10u * static_cast<unsigned>(round + 1));  // one per failing datagram
    EXPECT_EQ(batched->last_error, single->last_error);
    EXPECT_EQ(batch_warns, single_warns);
    // The warning pace: the second round comes too soon, the third one late enough.
    clock_single.advance(std::chrono::milliseconds(round == 0 ? 1000 : 4000));
    clock_batch.advance(std::chrono::milliseconds(round == 0 ? 1000 : 4000));
  }
}

}  // namespace
}  // namespace plimo::vmc
