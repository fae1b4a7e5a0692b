/*
 * Checks how output addresses are resolved and how datagrams fan out to several targets. Real
 * loopback sockets receive what is sent, and port 0 serves as a destination that fails each time,
 * so delivery and error counters can be checked together. Sending comes in two forms, at once or
 * collected in batches until a flush, and the later tests require both to give the same datagrams
 * and counters, first on the sink alone and then through the engine's event handling.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/output.hpp"
#include "engine/process.hpp"
#include "engine/props.hpp"
#include "engine_test_util.hpp"

namespace plimo::core {
namespace {

using namespace test;
using platform::SocketAddr;

TEST(EngineResolveOutput, Cases) {
  EngineState st;
  // Stands in for an absent or blank host, and is trimmed like a host given directly.
  st.settings.output.target_host = " 10.0.0.5 ";
  st.hosts["studio.lan"] = SocketAddr::v4(192, 168, 1, 9, 0);
  // Shows that only the exact word localhost means loopback; a name that merely starts with it is
  // looked up here.
  st.hosts["localhost.lan"] = SocketAddr::v4(10, 1, 1, 1, 0);
  st.hosts["[::1]"] = SocketAddr::v4(10, 2, 2, 2, 0);
  // A name listed without an address gives no result, just like a name that is not listed.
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
    // The view points into c.host, which outlives the call. Spelling out both branches keeps an
    // absent host distinct from a blank one.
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

// With both the given host and the configured target host blank, the fallback ends at 127.0.0.1.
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
  // Two bundles to two working addresses make 4 packets, and the one failing address adds 1 error
  // per bundle, 2 in total. The receiver after the failing address must still get both.
  vmc_flush_to_targets(sink, one);
  vmc_flush_to_targets(sink, two);
  const std::vector<osc::Bytes> want = {osc::Bytes(one.begin(), one.end()), osc::Bytes(two.begin(), two.end())};
  EXPECT_EQ(a.drain(), want);
  EXPECT_EQ(c.drain(), want);
  EXPECT_EQ(sender->packets, 4u);
  EXPECT_EQ(sender->errors, 2u);  // one per bundle
  ASSERT_TRUE(sender->last_error.has_value());
  // rfind with position 0 tests for a prefix: the failing address comes first, and the system's
  // error text after it is left open.
  EXPECT_EQ(sender->last_error->rfind("127.0.0.1:0: ", 0), 0u);
}

TEST(VmcFanOut, EmptyListSendsNothing) {
  auto sender = vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sender.has_value());
  VmcFanOutSink sink(*sender, {});
  // With no targets neither counter may move, so their sum is checked once.
  const std::array<std::uint8_t, 4> d{1, 2, 3, 4};
  vmc_flush_to_targets(sink, d);
  EXPECT_EQ(sender->packets + sender->errors, 0u);
}

TEST(VmcFanOut, Ipv6TargetsUseTheIpv6Socket) {
  LoopbackReceiver v6(SocketAddr::v6_loopback(0));
  // Hosts without an IPv6 loopback address cannot run this test, so it is skipped instead of
  // failing.
  if (!v6.socket.is_open()) GTEST_SKIP() << "no IPv6 loopback";
  auto sender = vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
  auto sender6 = vmc::vmc_socket_open(SocketAddr::v6_loopback(0));
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(sender6.has_value());
  LoopbackReceiver v4;
  const std::vector<SocketAddr> targets = {v4.addr, v6.addr};
  // The last argument supplies the socket for IPv6 addresses; each socket then counts only its own
  // packet.
  VmcFanOutSink sink(*sender, targets, &*sender6);
  const std::array<std::uint8_t, 4> d{4, 3, 2, 1};
  vmc_flush_to_targets(sink, d);
  EXPECT_EQ(v4.drain().size(), 1u);
  EXPECT_EQ(v6.drain().size(), 1u);
  EXPECT_EQ(sender->errors + sender6->errors, 0u);
  EXPECT_EQ(sender->packets, 1u);
  EXPECT_EQ(sender6->packets, 1u);
}

TEST(VmcFanOut, BatchedWaitsForFlushThenMatchesOneByOne) {
  auto single = vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
  auto batched = vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(single.has_value());
  ASSERT_TRUE(batched.has_value());
  LoopbackReceiver a, c;
  // Port 0 and an IPv6 address without an IPv6 socket both fail on the IPv4 socket.
  const std::vector<SocketAddr> targets = {a.addr, SocketAddr::v4_loopback(0), c.addr, SocketAddr::v6_loopback(9)};
  std::vector<osc::Bytes> frame;
  // Datagram i has 20 + i bytes of value i, so lengths run from 20 to 25 and a lost, swapped or
  // cut datagram shows up.
  for (std::uint8_t i = 0; i < 6; ++i) frame.push_back(osc::Bytes(20u + i, i));

  {
    VmcFanOutSink sink(*single, targets);
    for (const auto& d : frame) vmc_flush_to_targets(sink, d);
  }
  // Emptying the receivers here keeps the batched run's datagrams apart from these, since both
  // runs send to the same addresses.
  const auto single_a = a.drain();
  const auto single_c = c.drain();
  EXPECT_EQ(single_a, frame);
  EXPECT_EQ(single_c, frame);

  vmc::VmcSendBatch batch, batch6;
  // With no IPv6 socket, the IPv6 target is queued in the IPv4 batch too.
  VmcFanOutSink sink(*batched, targets, nullptr, batch, batch6);
  for (const auto& d : frame) vmc_flush_to_targets(sink, d);
  // 6 datagrams for 4 targets make 24 queued entries, failing addresses included, as failure is
  // only known on sending.
  EXPECT_EQ(batch.size(), frame.size() * targets.size());
  // Counters move at the flush, not when a datagram is queued.
  EXPECT_EQ(batched->packets + batched->errors, 0u);
  sink.flush();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(a.drain(), single_a);
  EXPECT_EQ(c.drain(), single_c);
  EXPECT_EQ(batched->packets, single->packets);
  EXPECT_EQ(batched->bytes, single->bytes);
  EXPECT_EQ(batched->errors, 2u * frame.size());  // one per datagram and failing address
  EXPECT_EQ(batched->errors, single->errors);
  EXPECT_EQ(batched->last_error, single->last_error);
}

TEST(VmcFanOut, BatchedIpv6TargetsUseTheIpv6Socket) {
  LoopbackReceiver v6(SocketAddr::v6_loopback(0));
  if (!v6.socket.is_open()) GTEST_SKIP() << "no IPv6 loopback";
  auto sender = vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
  auto sender6 = vmc::vmc_socket_open(SocketAddr::v6_loopback(0));
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(sender6.has_value());
  LoopbackReceiver v4;
  // The IPv6 address comes first here, so sorting by family cannot depend on IPv4 leading the
  // list.
  const std::vector<SocketAddr> targets = {v6.addr, v4.addr};
  vmc::VmcSendBatch batch, batch6;
  {
    // The inner scope ends the sink's life before the receivers are read; its destructor sends
    // what is still queued. The batches are declared outside because the sink works on them by
    // reference.
    VmcFanOutSink sink(*sender, targets, &*sender6, batch, batch6);
    const std::array<std::uint8_t, 4> one{4, 3, 2, 1};
    const std::array<std::uint8_t, 2> two{7, 7};
    vmc_flush_to_targets(sink, one);
    vmc_flush_to_targets(sink, two);
    // Two datagrams with one address of each family put 2 entries in each batch.
    EXPECT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch6.size(), 2u);
  }  // left to the destructor
  const std::vector<osc::Bytes> want = {{4, 3, 2, 1}, {7, 7}};
  EXPECT_EQ(v4.drain(), want);
  EXPECT_EQ(v6.drain(), want);
  EXPECT_EQ(sender->errors + sender6->errors, 0u);
  EXPECT_EQ(sender->packets, 2u);
  EXPECT_EQ(sender6->packets, 2u);
}

// The whole live path (actor frames, face and finger frames, props, VRChat trackers) sends the
// same datagrams and leaves the same counters whether batched or one by one, and nothing waits
// in a batch once an event has been handled.
class EngineBatchedOutput : public ::testing::Test {
 protected:
  // What one run leaves behind: the datagrams at each receiver and the counters of the IPv4
  // socket.
  struct Outcome {
    std::vector<osc::Bytes> a, b;
    std::uint64_t packets = 0, bytes = 0, errors = 0;
    std::optional<std::string> last_error;
  };

  // Plays the same fixed series of events through a new EngineState, so counters start at zero and
  // the two runs differ only in batch_sends. The receivers belong to the fixture, which keeps the
  // target addresses equal in both runs.
  Outcome run(bool batched) {
    using namespace std::chrono_literals;
    EngineState state;
    EXPECT_TRUE(test::open_loopback_vmc(state));
    state.batch_sends = batched;
    state.started_at = base::MonoTime{} + 10s;
    state.settings.output.max_datagram = 512;  // several datagrams per frame
    state.bundle = osc::OscBundleWriter(engine_clamp_datagram(512));
    // The IPv6 socket stays closed, so the IPv6 address fails on the IPv4 one.
    const std::vector<SocketAddr> targets = {a.addr, SocketAddr::v4_loopback(0), b.addr, SocketAddr::v6_loopback(9)};
    for (std::uint32_t id : {1u, 2u}) {
      ActorRuntime rt;
      rt.actor.id = id;
      rt.output_addrs = targets;
      state.actors.push_back(std::move(rt));
    }
    // Route values are positions in state.actors, not actor ids: 0 and 1 stand for ids 1 and 2.
    // The keys must match the source, slot, performer and hand set on the events below.
    state.body_routes[{1, SourceBackend::VmcIn}] = {0, 1};
    state.face_routes[10001] = {0, 1};
    state.finger_routes[{kRigwiseFingerIdOffset + 1, 1}] = {0};
    PropRuntime prop;
    prop.name = "Bat";
    state.props.push_back(std::move(prop));
    // The failing address sits between the two receivers, so props also have to carry on after an
    // error.
    state.props_outputs = {b.addr, SocketAddr::v4_loopback(0), a.addr};
    state.prop_routes[{4, SourceBackend::Optitrack}] = {0};
    state.vrchat_target = a.addr;
    state.settings.vrchat.enabled = true;
    // Unlike the routes, this is an actor id: 2 is the actor at position 1.
    state.settings.vrchat.actor = 2;

    // Rounds are 20 ms apart, and the events within one come at 0, 1, 2 and 3 ms, so time never
    // runs backwards.
    for (int n = 0; n < 3; ++n) {
      const base::MonoTime t = state.started_at + n * 20ms;
      events::ev::Pose p;
      p.pose = std::make_unique<vmc::HumanoidPose>();
      for (std::size_t bone = 0; bone < vmc::kHumanBoneCount; ++bone) {
        // The x position grows by 0.01 per round, so frames differ and a repeated or stale one
        // would be noticed.
        p.pose->set(static_cast<vmc::HumanBone>(bone), vmc::BonePose{0, 0, 0, 1, 0.01f * n, 0, 0});
      }
      p.source = {SourceBackend::VmcIn, 1};
      p.received = t;
      engine_process_frame(state, std::move(p));
      // Checked right after the pose, before another event could flush leftovers and hide them.
      EXPECT_TRUE(state.vmc_batch.empty() && state.vmc6_batch.empty());

      events::ev::Face f;
      f.frame.values.fill(0.5f);
      f.slot = 10001;
      f.received = t + 1ms;
      engine_process_frame(state, std::move(f));

      events::ev::Fingers g;
      auto joints = std::make_unique<events::FingerJoints>();
      joints->fill(vmc::BonePose{0, 0, 0, 1, 0, 0, 0});
      g.frame = std::move(joints);
      g.performer = kRigwiseFingerIdOffset + 1;
      g.hand = 1;
      g.received = t + 2ms;
      engine_process_frame(state, std::move(g));

      engine_process_frame(state,
                           events::SourceEvent(events::ev::Prop{t + 3ms, Quat{0, 0, 0, 1}, Vec3{0.1f * n, 1, 2}, true,
                                                                PropSourceId{SourceBackend::Optitrack, 4}}));
      EXPECT_TRUE(state.vmc_batch.empty() && state.vmc6_batch.empty());
    }
    Outcome o;
    // Draining also empties the receivers for the next run.
    o.a = a.drain();
    o.b = b.drain();
    o.packets = state.vmc.packets;
    o.bytes = state.vmc.bytes;
    o.errors = state.vmc.errors;
    o.last_error = state.vmc.last_error;
    return o;
  }

  // The prop registry lives outside EngineState, so it is cleared here to keep props from reaching
  // later tests.
  void TearDown() override { prop_registry_clear_for_tests(); }

  LoopbackReceiver a, b;
};

TEST_F(EngineBatchedOutput, SameDatagramsAndCountersAsOneByOne) {
  // The runs must follow one another, as they share the receivers.
  const Outcome single = run(false);
  const Outcome batched = run(true);
  // Every kind of send group reached the peers: actor frames over several datagrams, VRChat.
  EXPECT_GT(single.a.size(), 12u);
  // Guards against an empty match: two runs that delivered nothing to b would also compare equal.
  EXPECT_FALSE(test::messages(single.b).empty());
  EXPECT_EQ(batched.a, single.a);
  EXPECT_EQ(batched.b, single.b);
  EXPECT_EQ(batched.packets, single.packets);
  EXPECT_EQ(batched.bytes, single.bytes);
  EXPECT_EQ(batched.errors, single.errors);
  // Makes the error comparison count for something, since the failing targets must have been
  // tried.
  EXPECT_GT(batched.errors, 0u);
  EXPECT_EQ(batched.last_error, single.last_error);
}

}  // namespace
}  // namespace plimo::core
