// The live path end to end: VMC input listeners on loopback feed the engine thread, which sends
// every actor's frames to its output targets, read back by our own sockets and by oscdump.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plimo/core/engine/engine.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/recording/take_manifest.hpp"
#include "plimo/sources/vmc_in.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/vmc/decode.hpp"
#include "plimo/vmc/sender.hpp"
#include "plimo/vmc/test_signal.hpp"
#include "sources_test_util.hpp"
#include "support/engine_vmc.hpp"

namespace plimo::sources {
namespace {

using namespace std::chrono_literals;
using platform::SocketAddr;
using platform::UdpSocket;
using test::frames_of;
using test::Message;

struct Capture {
  UdpSocket socket;
  std::uint16_t port = 0;
  std::vector<osc::Bytes> datagrams;

  Capture() {
    auto s = UdpSocket::bind(SocketAddr::v4_loopback(0));
    EXPECT_TRUE(s);
    socket = std::move(*s);
    EXPECT_TRUE(socket.set_recv_timeout(200ms));
    port = socket.local_addr()->port();
  }
  // Reads until `quiet` passes without a datagram.
  void drain() {
    std::vector<std::uint8_t> buf(70000);
    while (auto r = socket.recv_from(buf)) datagrams.emplace_back(buf.begin(), buf.begin() + r->size);
  }
  // Reads until more than `count` datagrams are in, or `timeout` passes.
  bool wait_for_more(std::size_t count, std::chrono::seconds timeout) {
    std::vector<std::uint8_t> buf(70000);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (datagrams.size() <= count && std::chrono::steady_clock::now() < end) {
      if (auto r = socket.recv_from(buf)) datagrams.emplace_back(buf.begin(), buf.begin() + r->size);
    }
    return datagrams.size() > count;
  }
  std::vector<Message> messages() const {
    std::vector<Message> out;
    for (const auto& d : datagrams) EXPECT_TRUE(test::append_messages(d, out)) << "a datagram that is no OSC bundle";
    return out;
  }
  // Reads until the datagrams hold `n` frames (or `timeout` passes), then until quiet.
  bool wait_frames(std::size_t n, std::chrono::seconds timeout = 60s) {
    std::vector<std::uint8_t> buf(70000);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (frames_of(messages()).size() < n && std::chrono::steady_clock::now() < end) {
      if (auto r = socket.recv_from(buf)) datagrams.emplace_back(buf.begin(), buf.begin() + r->size);
    }
    drain();
    return frames_of(messages()).size() >= n;
  }
};

// Waits until the engine's published status satisfies `pred`.
bool status_shows(const core::EngineHandle& engine, const std::function<bool(const core::EngineStatus&)>& pred) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pred(*engine.status())) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t order_index(const std::string& bone_name) {
  for (std::size_t i = 0; i < vmc::kParentsFirstOrder.size(); ++i) {
    if (vmc::human_bone_name(vmc::kParentsFirstOrder[i]) == bone_name) return i;
  }
  return SIZE_MAX;
}

core::OutputTarget target(std::string host, std::uint16_t port) { return core::OutputTarget{std::move(host), port}; }

core::Actor actor(std::uint32_t id, std::uint32_t source, std::vector<core::OutputTarget> outputs) {
  core::Actor a = core::actor_default();
  a.id = id;
  a.name = "Actor " + std::to_string(id);
  a.body = core::BodySource{};
  a.body->id = source;
  a.body->backend = SourceBackend::VmcIn;
  a.outputs = std::move(outputs);
  return a;
}

// One test-signal frame (20 bones and 52 blendshapes) to one address.
void send_frame(vmc::VmcSender& tx, const SocketAddr& to, float t) {
  osc::OscBundleWriter w(1400);
  vmc::VmcTargetSink sink(tx, to);
  w.begin_frame();
  vmc::test_signal_write_frame(w, sink, t);
  w.end_frame(sink);
}

class EngineEndToEnd : public test::EngineInputsTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    start_engine_and_sender(dir_.path);
  }
  void start_inputs(const std::vector<core::VmcInListener>& listeners) {
    inputs = spawn_vmc_in_source(listeners, engine.frames());
  }
  void reconfigure(core::Settings settings, std::vector<core::Actor> actors) {
    test::send_scene(engine, std::move(settings), std::move(actors));
  }
  // Waits until the engine status shows `n` actors (the reconfiguration has been applied).
  void wait_for_actors(std::size_t n) { ASSERT_EQ(test::wait_actor_count(engine, n, 60s), n); }
  // Sends until every listener reports that it is receiving.
  void wait_for_inputs_connected(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      std::size_t connected = 0;
      // Hold the snapshot: the loop must not run over a status the engine has since released.
      const auto status = engine.status();
      for (const auto& [name, entry] : status->sources) {
        if (name == kSourceVmcIn && entry.state.kind == SourceStateKind::Connected) ++connected;
      }
      if (connected >= std::min<std::size_t>(n, 1) || std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(10ms);
    }
  }

  // One actor fed by one VMC input listener on `port`.
  void one_actor_from_input(core::Actor a, std::uint16_t port, core::Settings settings = {}) {
    reconfigure(std::move(settings), {std::move(a)});
    wait_for_actors(1);
    start_inputs({{1, "one", port}});
    wait_for_inputs_connected(1);
  }
  // Starts a take in a fresh folder below the temporary folder; the take's own folder.
  std::filesystem::path start_take(const std::string& name, const std::string& root, float fps) {
    const std::filesystem::path takes = dir_.path / root;
    std::filesystem::remove_all(takes);
    return test::start_take(engine, name, takes, fps, 60s);
  }
  // Every test its own models, takes and output files: test programs run side by side.
  testsupport::TempDir dir_;
};

TEST_F(EngineEndToEnd, TwoActorsFanOutInParentsFirstOrderWithinTheDatagramLimit) {
  Capture a_only, b_only, shared;
  const std::uint16_t in1 = test::free_port(), in2 = test::free_port();
  core::Settings settings;
  settings.output.max_datagram = 512;
  settings.output.hold_last_pose = false;
  settings.output.send_root = true;
  // Actor 1 sends to its own port and the shared one; actor 2 to its own (listed twice and by
  // name) and the shared one.
  reconfigure(
      settings,
      {actor(1, 1, {target("127.0.0.1", a_only.port), target("", shared.port)}),
       actor(2, 2,
             {target("localhost", b_only.port), target("127.0.0.1", b_only.port), target("127.0.0.1", shared.port)})});
  wait_for_actors(2);
  start_inputs({{1, "one", in1}, {2, "two", in2}});
  wait_for_inputs_connected(2);

  constexpr int kFrames = 12;
  for (int i = 0; i < kFrames; ++i) {
    send_frame(sender, SocketAddr::v4_loopback(in1), 0.1f * i);
    send_frame(sender, SocketAddr::v4_loopback(in2), 0.1f * i);
    std::this_thread::sleep_for(15ms);
  }
  // Every frame goes out, however long the engine takes on a busy machine.
  EXPECT_TRUE(a_only.wait_frames(kFrames));
  EXPECT_TRUE(b_only.wait_frames(kFrames));
  EXPECT_TRUE(shared.wait_frames(2 * kFrames));

  for (const Capture* c : {&a_only, &b_only, &shared}) {
    for (const auto& d : c->datagrams) EXPECT_LE(d.size(), 512u);
  }
  const auto fa = frames_of(a_only.messages());
  const auto fb = frames_of(b_only.messages());
  const auto fs = frames_of(shared.messages());
  // The input may split a frame when a gap falls inside it, never lose one.
  EXPECT_GE(fa.size(), static_cast<std::size_t>(kFrames));
  EXPECT_GE(fb.size(), static_cast<std::size_t>(kFrames));
  // b listed its port twice: every frame still arrives once.
  EXPECT_LE(fb.size(), static_cast<std::size_t>(2 * kFrames));
  EXPECT_EQ(fs.size(), fa.size() + fb.size());

  for (const auto* frames : {&fa, &fb, &fs}) {
    for (const auto& f : *frames) {
      ASSERT_GE(f.size(), 3u);
      EXPECT_EQ(f[0].address, "/VMC/Ext/OK");
      EXPECT_EQ(f[1].address, "/VMC/Ext/T");
      EXPECT_EQ(f[2].address, "/VMC/Ext/Root/Pos");
      std::size_t last = 0;
      std::size_t bones = 0;
      for (std::size_t i = 3; i < f.size(); ++i) {
        ASSERT_EQ(f[i].address, "/VMC/Ext/Bone/Pos");
        const std::size_t at = order_index(f[i].name);
        ASSERT_NE(at, SIZE_MAX) << f[i].name;
        if (bones > 0) {
          EXPECT_GT(at, last) << f[i].name << " after a bone that must follow it";
        }
        last = at;
        ++bones;
        for (float v : f[i].nums) EXPECT_TRUE(std::isfinite(v));
      }
      EXPECT_GT(bones, 0u);
    }
  }
  // The last complete frame carries all 20 bones of the signal.
  ASSERT_FALSE(fa.empty());
  EXPECT_EQ(fa.back().size(), 3u + vmc::kTestSignalBoneCount);

  // The status the engine publishes next counts them.
  EXPECT_TRUE(status_shows(engine, [&](const core::EngineStatus& s) {
    return s.actors.size() == 2 && s.actors[0].frames_sent >= fa.size();
  }));
  const core::EngineStatus st = (*engine.status());
  ASSERT_EQ(st.actors.size(), 2u);
  EXPECT_EQ(st.actors[0].frames_sent, fa.size());
  EXPECT_EQ(st.actors[1].targets.size(), 2u);  // the duplicate address was folded
  EXPECT_EQ(st.send_errors, 0u);
}

TEST_F(EngineEndToEnd, BadInputAndARefusingReceiverNeverStopTheEngine) {
  Capture rx;
  // A port nobody listens on: the kernel answers every datagram with "port unreachable".
  const std::uint16_t dead = test::free_port();
  const std::uint16_t in1 = test::free_port();
  core::Settings settings;
  settings.output.hold_last_pose = false;
  reconfigure(settings, {actor(1, 1, {target("127.0.0.1", dead), target("127.0.0.1", rx.port)})});
  wait_for_actors(1);
  start_inputs({{1, "one", in1}});
  wait_for_inputs_connected(1);

  auto bound = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(bound);
  UdpSocket raw = std::move(*bound);
  auto send_bone = [&](const char* name, float x, float rw) {
    osc::Bytes msg;
    osc::osc_write_head(msg, "/VMC/Ext/Bone/Pos", "sfffffff");
    osc::osc_write_string(msg, name);
    for (float v : {x, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, rw}) osc::osc_write_f32(msg, v);
    ASSERT_TRUE(raw.send_to(msg, SocketAddr::v4_loopback(in1)));
  };
  for (int i = 0; i < 10; ++i) {
    send_bone("Hips", 0.5f, 1.0f);
    send_bone("NoSuchBone", 1.0f, 1.0f);
    send_bone("Spine", std::nanf(""), 1.0f);
    send_bone("Chest", INFINITY, 1.0f);
    const std::uint8_t junk[] = {'/', 'V', 'M', 'C', 0, 0, 0};
    ASSERT_TRUE(raw.send_to(std::span<const std::uint8_t>(junk, sizeof junk), SocketAddr::v4_loopback(in1)));
    // A reconfiguration between frames keeps the actor's state and output.
    if (i == 5) {
      reconfigure(settings, {actor(1, 1, {target("127.0.0.1", dead), target("127.0.0.1", rx.port)})});
    }
    std::this_thread::sleep_for(15ms);
  }
  EXPECT_TRUE(rx.wait_frames(5));
  const auto frames = frames_of(rx.messages());
  ASSERT_GE(frames.size(), 5u);
  for (const auto& f : frames) {
    for (const auto& m : f) {
      if (m.address != "/VMC/Ext/Bone/Pos") continue;
      EXPECT_EQ(m.name, "Hips");  // non-finite and unknown bones never reach the wire
      for (float v : m.nums) EXPECT_TRUE(std::isfinite(v));
    }
  }
  // The engine is alive: the status keeps being published and nothing escaped a tick.
  EXPECT_TRUE(status_shows(engine, [&](const core::EngineStatus& s) {
    return s.actors.size() == 1 && s.actors[0].frames_sent >= frames.size();
  }));
  const core::EngineStatus st = (*engine.status());
  EXPECT_EQ(st.tick_failures, 0u);
  ASSERT_EQ(st.actors.size(), 1u);
  EXPECT_GE(st.actors[0].frames_sent, frames.size());
}

// A small body frame whose Hips x says which frame it is.
void send_numbered_frame(vmc::VmcSender& tx, const SocketAddr& to, float n) {
  osc::OscBundleWriter w(1400);
  vmc::VmcTargetSink sink(tx, to);
  w.begin_frame();
  vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Hips", {n, 1.0f, 0.0f}, {0, 0, 0, 1}, sink);
  vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Spine", {0.0f, 0.1f, 0.0f}, {0, 0, 0, 1}, sink);
  w.end_frame(sink);
}

TEST_F(EngineEndToEnd, EveryFrameSentWhileRecordingIsInTheTake) {
  Capture rx;
  const std::uint16_t in1 = test::free_port();
  core::Settings settings;
  settings.output.hold_last_pose = false;
  core::Actor a = actor(4, 1, {target("127.0.0.1", rx.port)});
  a.name = "Dancer";
  one_actor_from_input(a, in1, settings);
  const std::filesystem::path folder = start_take("e2e", "e2e-takes", 120.0f);
  ASSERT_FALSE(folder.empty());

  // The take samples the actors at its own rate, so a frame overtaken by the next one before a
  // sample is rightly not in it. Each frame waits until it went out and the engine has published
  // its status twice since: the second publication comes a whole status period after the frame,
  // by when a sample has been taken (however slow the machine).
  auto publication = [&] { return (*engine.status()).recording.elapsed_s; };
  for (int i = 1; i <= 25; ++i) {
    const auto seen_before = rx.datagrams.size();
    send_numbered_frame(sender, SocketAddr::v4_loopback(in1), static_cast<float>(i));
    ASSERT_TRUE(rx.wait_for_more(seen_before, 60s)) << "frame " << i << " never went out";
    for (int n = 0; n < 2; ++n) {
      const float last = publication();
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (publication() == last && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
      ASSERT_NE(publication(), last) << "the engine stopped publishing its status";
    }
  }
  rx.drain();
  auto [saved_tx, saved_rx] = base::oneshot<core::SavedTake>();
  core::engine_send(engine, core::cmd::StopRecording{std::move(saved_tx)});
  auto saved = saved_rx.recv_timeout(30s);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->errors.empty());
  ASSERT_EQ(saved->files.size(), 1u);
  EXPECT_EQ(saved->files[0], folder / "Dancer_4.ptk");

  std::set<float> sent;
  for (const auto& m : rx.messages()) {
    if (m.address == "/VMC/Ext/Bone/Pos" && m.name == "Hips") sent.insert(m.nums.at(0));
  }
  ASSERT_EQ(sent.size(), 25u);

  auto take = core::ptk_load(saved->files[0]);
  ASSERT_TRUE(take) << take.error().text();
  ASSERT_FALSE(take->header.tracks.boneNames.empty());
  EXPECT_EQ(take->header.tracks.boneNames[0], "Hips");
  // The frames are sent far apart: the slots between them say that no body came in.
  std::set<float> recorded;
  for (std::size_t i = 0; i < take->frames.size(); ++i) {
    const core::PtkFrame f = core::ptk_frame_view(*take, i);
    if ((f.flags & core::FLAG_BODY) == 0) {
      EXPECT_TRUE(f.body.empty());
      continue;
    }
    ASSERT_GE(f.body.size(), 7u);
    recorded.insert(f.body[0]);
  }
  for (float v : sent) EXPECT_TRUE(recorded.contains(v)) << "frame " << v << " went out but is not in the take";
  // The next status publication shows the take stopped.
  EXPECT_TRUE(status_shows(engine, [](const core::EngineStatus& s) { return !s.recording.active; }));
}

TEST_F(EngineEndToEnd, ShutdownRightAfterAStopReturnsOnlyOnceTheTakeIsSaved) {
  const std::uint16_t in1 = test::free_port();
  core::Actor a = actor(1, 1, {});
  a.name = "Solo";
  one_actor_from_input(a, in1);
  const std::filesystem::path folder = start_take("last", "e2e-shutdown", 60.0f);
  ASSERT_FALSE(folder.empty());
  for (int i = 1; i <= 10; ++i) {
    send_numbered_frame(sender, SocketAddr::v4_loopback(in1), static_cast<float>(i));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status_shows(engine, [](const core::EngineStatus& s) { return s.recording.frames > 0; }));
  core::engine_send(engine, core::cmd::StopRecording{});
  for (auto& s : inputs) s.stop();
  core::engine_shutdown(std::move(engine));

  // Nothing is left to wait for: the file and the manifest are complete.
  EXPECT_TRUE(std::filesystem::exists(core::take_manifest_path(folder)));
  auto take = core::ptk_load(folder / "Solo_1.ptk");
  ASSERT_TRUE(take) << take.error().text();
  EXPECT_GT(take->frames.size(), 0u);
}

// Two frames in one datagram, as a sender that bundles them may send: nothing the per-datagram
// limit refuses, so only the channel share keeps this flood from crowding out other listeners.
osc::Bytes two_frame_datagram() {
  osc::Bytes out;
  struct Copy final : osc::DatagramSink {
    osc::Bytes& out;
    explicit Copy(osc::Bytes& o) : out(o) {}
    void send(osc::ByteView d) override { out.assign(d.begin(), d.end()); }
  } sink(out);
  osc::OscBundleWriter w(1400);
  w.begin_frame();
  for (float n : {1.0f, 2.0f}) {
    vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Hips", {n, 1.0f, 0.0f}, {0, 0, 0, 1}, sink);
    vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Spine", {0.0f, 0.1f, 0.0f}, {0, 0, 0, 1}, sink);
  }
  w.end_frame(sink);
  return out;
}

// The Hips x of the first numbered frame in a datagram; none when it holds none.
std::optional<float> hips_x(const osc::Bytes& d) {
  std::optional<float> x;
  (void)osc::osc_walk(osc::ByteView(d), [&](const osc::OscMessage& m) {
    if (x || m.address != "/VMC/Ext/Bone/Pos") return;
    osc::OscArgReader r(m);
    auto name = osc::osc_next_arg(r);
    auto first = osc::osc_next_arg(r);
    if (!name || !first || !name->has_value() || !first->has_value()) return;
    const auto* s = std::get_if<osc::OscString>(&**name);
    const auto* f = std::get_if<osc::OscFloat>(&**first);
    if (s != nullptr && f != nullptr && s->v == "Hips") x = f->v;
  });
  return x;
}

// A listener flooded at full speed must not hold back another listener's frames: the engine's
// intake serves each source's few waiting events, not thousands of the flood's. Here every quiet
// frame goes out, in order, while the flood's excess is refused at its own listener and said; how
// long a quiet frame takes beside the flood is measured by sources_bench.
TEST_F(EngineEndToEnd, AFloodedListenerDoesNotHoldBackAQuietOne) {
  test::LogCapture engine_log{"plimo_core::engine"};
  // The flooded actor's targets are never read: the kernel drops their excess.
  Capture quiet_out, flood_out[4];
  const std::uint16_t quiet_in = test::free_port(), flood_in = test::free_port();
  core::Settings settings;
  settings.output.hold_last_pose = false;
  std::vector<core::OutputTarget> flood_targets;
  for (const auto& c : flood_out) flood_targets.push_back(target("127.0.0.1", c.port));
  reconfigure(settings, {actor(1, 1, {target("127.0.0.1", quiet_out.port)}), actor(2, 2, flood_targets)});
  wait_for_actors(2);
  start_inputs({{1, "quiet", quiet_in}, {2, "flood", flood_in}});
  wait_for_inputs_connected(2);

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    auto s = UdpSocket::bind(SocketAddr::v4_loopback(0));
    if (!s) return;
    const osc::Bytes d = two_frame_datagram();
    const SocketAddr to = SocketAddr::v4_loopback(flood_in);
    const auto end = std::chrono::steady_clock::now() + 300s;
    while (!stop.load() && std::chrono::steady_clock::now() < end) (void)s->send_to(d, to);
  });
  struct StopFlood {
    std::atomic<bool>& stop;
    std::thread& flood;
    ~StopFlood() {
      stop.store(true);
      flood.join();
    }
  } stop_flood{stop, flood};
  // The flood's excess is dropped at its listener: its status says so.
  const auto flood_dropping = [&] {
    for (const auto& line : engine_log.lines()) {
      if (line.source == kSourceVmcIn && line.message.find("flood: 받는 중 (버린 프레임 ") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(testsupport::wait_until(flood_dropping, 60s)) << [&] {
    std::string said;
    for (const auto& m : engine_log.messages()) said += m + "\n";
    return said;
  }();

  constexpr int kQuietFrames = 15;
  std::vector<float> seen;  // the quiet actor's Hips x, as they went out
  std::vector<std::uint8_t> buf(70000);
  for (int i = 1; i <= kQuietFrames; ++i) {
    const float n = static_cast<float>(10 + i);
    send_numbered_frame(sender, SocketAddr::v4_loopback(quiet_in), n);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up && (seen.empty() || seen.back() != n)) {
      auto r = quiet_out.socket.recv_from(buf);
      if (!r) continue;
      if (const auto x = hips_x(osc::Bytes(buf.begin(), buf.begin() + r->size))) seen.push_back(*x);
    }
    ASSERT_FALSE(seen.empty()) << "quiet frame " << n << " never went out";
    ASSERT_EQ(seen.back(), n) << "quiet frame " << n << " never went out: " << testing::PrintToString(seen);
  }
  // None lost, none out of order (a frame split by the input may go out twice).
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << testing::PrintToString(seen);
  EXPECT_EQ(std::set<float>(seen.begin(), seen.end()).size(), static_cast<std::size_t>(kQuietFrames));
  // The flood did reach the engine.
  EXPECT_TRUE(status_shows(engine, [](const core::EngineStatus& s) {
    return s.actors.size() == 2 && s.actors[1].frames_sent > static_cast<std::uint64_t>(kQuietFrames);
  }));
}

TEST_F(EngineEndToEnd, OscdumpReadsAnActorsFrames) {
  if (!test::have_program("oscdump")) GTEST_SKIP() << "oscdump not installed";
  const std::uint16_t dump_port = test::free_port();
  const std::string out = (dir_.path / "engine_oscdump.txt").string();
  const pid_t dump = test::spawn_with_output({"oscdump", "-L", std::to_string(dump_port)}, out);
  ASSERT_GT(dump, 0);
  const auto listening = std::chrono::steady_clock::now() + 30s;
  while (!testsupport::udp_port_bound(dump_port) && std::chrono::steady_clock::now() < listening) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(testsupport::udp_port_bound(dump_port)) << "oscdump never listened";

  const std::uint16_t in1 = test::free_port();
  core::Settings settings;
  settings.output.hold_last_pose = false;
  reconfigure(settings, {actor(1, 1, {target("127.0.0.1", dump_port)})});
  wait_for_actors(1);
  start_inputs({{1, "one", in1}});
  wait_for_inputs_connected(1);
  for (int i = 0; i < 8; ++i) {
    send_frame(sender, SocketAddr::v4_loopback(in1), 0.1f * i);
    std::this_thread::sleep_for(20ms);
  }
  // oscdump prints a bundle message by message: wait for every message of the eight frames, then
  // for the output to stop growing, so the dump is not stopped in the middle of a frame.
  const auto complete = [&](const std::string& text) {
    return test::count_of(text, "/VMC/Ext/OK") >= 8 && test::count_of(text, "/VMC/Ext/T ") >= 8 &&
           test::count_of(text, "/VMC/Ext/Bone/Pos") >= 8 * vmc::kTestSignalBoneCount;
  };
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!complete(testsupport::slurp(out)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  for (std::size_t size = 0; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(300ms);
    const std::size_t now_size = testsupport::slurp(out).size();
    if (now_size == size) break;
    size = now_size;
  }
  test::stop_child(dump);

  const std::string text = testsupport::slurp(out);
  // Each frame begins with "/VMC/Ext/OK" and has its time, the hips and the other bones once. On a
  // loaded machine two frames may come short: the first, when the engine's tick falls between the
  // datagrams of the first input frame, and the last, when oscdump is stopped in the middle of it.
  std::vector<std::string> frames;
  for (std::size_t at = text.find("/VMC/Ext/OK"); at != std::string::npos;) {
    const std::size_t next = text.find("/VMC/Ext/OK", at + 1);
    frames.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  EXPECT_GE(frames.size(), 8u);
  std::size_t whole = 0;
  for (const std::string& f : frames) {
    const std::size_t bones = test::count_of(f, "/VMC/Ext/Bone/Pos");
    EXPECT_EQ(test::count_of(f, "/VMC/Ext/T "), 1u) << f;
    EXPECT_LE(test::count_of(f, "/VMC/Ext/Bone/Pos sfffffff \"Hips\""), 1u) << f;
    EXPECT_LE(bones, vmc::kTestSignalBoneCount) << f;
    whole += bones == vmc::kTestSignalBoneCount;
  }
  EXPECT_GE(whole + 2, frames.size()) << text;
  // Body frames carry no blendshapes: the actor has no face source.
  EXPECT_EQ(test::count_of(text, "/VMC/Ext/Blend/Val"), 0u);
}

}  // namespace
}  // namespace plimo::sources
