#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine_test_util.hpp"
#include "plimo/core/engine/output.hpp"

namespace plimo::core {
namespace {

using namespace test;
using platform::SocketAddr;

TEST(EngineResolveOutput, Cases) {
  EngineState st;
  st.settings.output.target_host = " 10.0.0.5 ";
  st.hosts["studio.lan"] = SocketAddr::v4(192, 168, 1, 9, 0);
  st.hosts["localhost.lan"] = SocketAddr::v4(10, 1, 1, 1, 0);
  st.hosts["[::1]"] = SocketAddr::v4(10, 2, 2, 2, 0);
  st.hosts["gone.lan"] = std::nullopt;

  struct Case {
    std::optional<std::string> host;
    std::uint16_t port;
    std::optional<std::string> want;  // to_string of the address
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 0, std::nullopt},
      {std::nullopt, 0, std::nullopt},
      {std::nullopt, 39550, "10.0.0.5:39550"},
      {"   ", 39550, "10.0.0.5:39550"},
      {" 192.168.0.20 ", 9000, "192.168.0.20:9000"},
      {"LocalHost", 9000, "127.0.0.1:9000"},
      {"localhost.lan", 9000, "10.1.1.1:9000"},
      {"::1", 9000, "[::1]:9000"},
      {"[::1]", 9000, "10.2.2.2:9000"},
      {"studio.lan", 39539, "192.168.1.9:39539"},
      {"unknown.lan", 9000, std::nullopt},
      {"gone.lan", 9000, std::nullopt},
      {"1.2.3", 9000, std::nullopt},  // not a complete literal, not in the table
  };
  for (const auto& c : cases) {
    auto got = engine_resolve_output(st, c.host ? std::optional<std::string_view>(*c.host) : std::nullopt, c.port);
    SCOPED_TRACE(c.host.value_or("<none>"));
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->to_string(), *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(EngineResolveOutput, EmptyTargetHostIsLoopback) {
  EngineState st;
  st.settings.output.target_host = "";
  auto got = engine_resolve_output(st, std::string_view(" "), 7000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, SocketAddr::v4_loopback(7000));
}

TEST(VmcFanOut, EveryAddressInOrderDespiteAFailure) {
  auto sender = vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sender.has_value());
  LoopbackReceiver a, c;
  // Port 0 is refused by the kernel: a deterministic failing destination.
  const std::vector<SocketAddr> targets = {a.addr, SocketAddr::v4_loopback(0), c.addr};
  VmcFanOutSink sink(*sender, targets);
  const std::array<std::uint8_t, 8> one{1, 2, 3, 4, 5, 6, 7, 8};
  const std::array<std::uint8_t, 4> two{9, 9, 9, 9};
  vmc_flush_to_targets(sink, one);
  vmc_flush_to_targets(sink, two);
  const std::vector<osc::Bytes> want = {osc::Bytes(one.begin(), one.end()), osc::Bytes(two.begin(), two.end())};
  EXPECT_EQ(a.drain(), want);
  EXPECT_EQ(c.drain(), want);
  EXPECT_EQ(sender->packets, 4u);
  EXPECT_EQ(sender->errors, 2u);  // one per bundle
  ASSERT_TRUE(sender->last_error.has_value());
  EXPECT_EQ(sender->last_error->rfind("127.0.0.1:0: ", 0), 0u);
}

TEST(VmcFanOut, EmptyListSendsNothing) {
  auto sender = vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sender.has_value());
  VmcFanOutSink sink(*sender, {});
  const std::array<std::uint8_t, 4> d{1, 2, 3, 4};
  vmc_flush_to_targets(sink, d);
  EXPECT_EQ(sender->packets + sender->errors, 0u);
}

TEST(VmcFanOut, Ipv6TargetsUseTheIpv6Socket) {
  LoopbackReceiver v6(SocketAddr::v6_loopback(0));
  if (!v6.socket.is_open()) GTEST_SKIP() << "no IPv6 loopback";
  auto sender = vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
  auto sender6 = vmc::vmc_socket_open(SocketAddr::v6_loopback(0));
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(sender6.has_value());
  LoopbackReceiver v4;
  const std::vector<SocketAddr> targets = {v4.addr, v6.addr};
  VmcFanOutSink sink(*sender, targets, &*sender6);
  const std::array<std::uint8_t, 4> d{4, 3, 2, 1};
  vmc_flush_to_targets(sink, d);
  EXPECT_EQ(v4.drain().size(), 1u);
  EXPECT_EQ(v6.drain().size(), 1u);
  EXPECT_EQ(sender->errors + sender6->errors, 0u);
  EXPECT_EQ(sender->packets, 1u);
  EXPECT_EQ(sender6->packets, 1u);
}

}  // namespace
}  // namespace plimo::core
