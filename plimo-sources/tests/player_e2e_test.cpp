// Recording and playback end to end: VMC input listeners on loopback feed the engine, which
// sends the actors live and records a take; the take player then replays the take's manifest to
// loopback receivers, read with our own decoder and with oscdump.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plimo/core/engine/engine.hpp"
#include "plimo/core/recording/player.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/recording/take_manifest.hpp"
#include "plimo/sources/vmc_in.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/decode.hpp"
#include "plimo/vmc/sender.hpp"
#include "sources_test_util.hpp"
#include "support/engine_vmc.hpp"

namespace plimo::sources {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::PlayerShared;
using platform::SocketAddr;

constexpr double kFps = 60.0;
constexpr int kInputFrames = 40;

// How many datagrams the kernel dropped for the loopback UDP socket on this port because its
// receive buffer was full: a reader starved on a busy machine cannot judge what it missed.
std::uint64_t udp_drops(std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.find(local) == std::string::npos) continue;
    const auto last = line.find_last_not_of(' ');
    const auto from = line.find_last_of(' ', last);
    return std::strtoull(line.c_str() + from + 1, nullptr, 10);
  }
  return 0;
}

// Reads a loopback socket on a thread of its own, keeping every datagram with its arrival.
class Collector {
 public:
  Collector() {
    // Room for a stall of the reader; the system may give less, and drops() tells.
    (void)rx_.socket.set_recv_buffer(8 << 20);
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(70000);
      while (!stop_.load()) {
        auto r = rx_.socket.recv_from(buf);
        if (!r) continue;
        const auto at = Clock::now();
        std::lock_guard lock(mu_);
        const std::string_view text(reinterpret_cast<const char*>(buf.data()), r->size);
        if (text.starts_with(kMark)) {
          marks_seen_ = std::stoull(std::string(text.substr(kMark.size())));
          continue;
        }
        got_.push_back({at, osc::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size))});
      }
    });
  }
  ~Collector() {
    stop_.store(true);
    thread_.join();
  }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const SocketAddr& addr() const { return rx_.addr; }
  std::uint64_t drops() const { return udp_drops(rx_.addr.port()); }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  std::vector<std::pair<Clock::time_point, osc::Bytes>> datagrams() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Returns once every datagram that reached the socket before this call has been read: a mark
  // sent now queues behind them, however late this thread gets to run.
  void settle() {
    auto tx = platform::UdpSocket::bind(SocketAddr::v4_loopback(0));
    ASSERT_TRUE(tx);
    const std::uint64_t mark = ++marks_sent_;
    const std::string text = std::string(kMark) + std::to_string(mark);
    const auto end = Clock::now() + 60s;
    // Sent again now and then: a full receive buffer drops a datagram, the mark too.
    for (int pass = 0;; ++pass) {
      if (pass % 100 == 0) {
        ASSERT_TRUE(tx->send_to(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), addr()));
      }
      {
        std::lock_guard lock(mu_);
        if (marks_seen_ >= mark) return;
      }
      ASSERT_LT(Clock::now(), end) << "the collector never read its own mark";
      std::this_thread::sleep_for(2ms);
    }
  }

 private:
  testsupport::LoopbackReceiver rx_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  static constexpr std::string_view kMark = "#collector-mark ";
  std::vector<std::pair<Clock::time_point, osc::Bytes>> got_;
  std::uint64_t marks_seen_ = 0, marks_sent_ = 0;
  std::thread thread_;
};

// One frame as a receiver sees it: a body part that begins at "/VMC/Ext/OK", blendshapes that
// end at "/VMC/Ext/Blend/Apply".
struct Seen {
  Clock::time_point at;
  bool ok = false;
  std::vector<std::pair<std::string, vmc::VmcPose>> bones;
  std::vector<std::pair<std::string, float>> blends;
  bool applied = false;
  float hips_x() const {
    for (const auto& [name, pose] : bones) {
      if (name == "Hips") return pose.px;
    }
    return NAN;
  }
};

std::vector<Seen> frames_of(const std::vector<std::pair<Clock::time_point, osc::Bytes>>& datagrams) {
  std::vector<Seen> out;
  Seen cur;
  auto push = [&] {
    if (cur.ok || !cur.bones.empty() || !cur.blends.empty() || cur.applied) out.push_back(std::move(cur));
    cur = Seen{};
  };
  for (const auto& datagram : datagrams) {
    const Clock::time_point at = datagram.first;
    const auto walked = osc::osc_walk(osc::ByteView(datagram.second), [&](const osc::OscMessage& m) {
      const vmc::VmcMessage v = vmc::vmc_decode_message(m);
      if (std::holds_alternative<vmc::msg::Ok>(v)) {
        push();
        cur.ok = true;
        cur.at = at;
      } else if (const auto* b = std::get_if<vmc::msg::BonePos>(&v)) {
        if (!cur.ok && cur.bones.empty()) cur.at = at;
        cur.bones.emplace_back(std::string(b->name), b->pose);
      } else if (const auto* bl = std::get_if<vmc::msg::BlendVal>(&v)) {
        if (!cur.ok && cur.blends.empty()) cur.at = at;
        cur.blends.emplace_back(std::string(bl->name), bl->value);
      } else if (std::holds_alternative<vmc::msg::BlendApply>(v)) {
        cur.applied = true;
        push();
      }
    });
    EXPECT_TRUE(walked) << "a datagram that is no OSC bundle";
  }
  push();
  return out;
}

// The frames of a take, as the player must send them.
struct TakeFrame {
  double time;
  std::vector<std::pair<std::string, std::vector<float>>> bones;
  std::vector<std::pair<std::string, float>> blends;
};

std::vector<TakeFrame> frames_of(const core::PtkTake& take) {
  std::vector<TakeFrame> out;
  const core::TrackInfo& names = take.header.tracks;
  for (std::size_t i = 0; i < take.frames.size(); ++i) {
    const core::PtkFrame f = core::ptk_frame_view(take, i);
    TakeFrame t{f.time, {}, {}};
    for (std::size_t k = 0; 7 * k + 7 <= f.body.size(); ++k) {
      t.bones.emplace_back(names.boneNames[k], std::vector<float>(f.body.begin() + 7 * k, f.body.begin() + 7 * k + 7));
    }
    for (std::size_t k = 0; k < f.blendshapes.size(); ++k)
      t.blends.emplace_back(names.blendshapeNames[k], f.blendshapes[k]);
    out.push_back(std::move(t));
  }
  return out;
}

bool same_frame(const Seen& s, const TakeFrame& t) {
  if (s.bones.size() != t.bones.size() || s.blends != t.blends) return false;
  for (std::size_t k = 0; k < t.bones.size(); ++k) {
    const auto& [name, v] = t.bones[k];
    const vmc::VmcPose& p = s.bones[k].second;
    if (s.bones[k].first != name || p.px != v[0] || p.py != v[1] || p.pz != v[2]) return false;
    const float q[4] = {p.rx, p.ry, p.rz, p.rw};
    for (int c = 0; c < 4; ++c) {
      if (std::fabs(q[c] - v[3 + c]) > 1e-6f) return false;
    }
  }
  return true;
}

// ---- Input --------------------------------------------------------------------------------

// Body frame k of a performer: a few bones, Hips x = base + k; actor 1 also sends its face.
void send_input_frame(vmc::VmcSender& tx, const SocketAddr& to, int k, float base, bool face) {
  osc::OscBundleWriter w(1400);
  vmc::VmcTargetSink sink(tx, to);
  w.begin_frame();
  const float a = 0.05f * static_cast<float>(k);
  vmc::vmc_write_pose(w, vmc::kVmcBonePos, "Hips", {base + static_cast<float>(k), 0.9f, 0.1f}, {0, 0, 0, 1}, sink);
  vmc::vmc_write_pose(w, vmc::kVmcBonePos, "Spine", {0.0f, 0.1f, 0.0f}, {0, std::sin(a), 0, std::cos(a)}, sink);
  vmc::vmc_write_pose(w, vmc::kVmcBonePos, "Head", {0.0f, 0.2f, 0.01f * k}, {std::sin(a), 0, 0, std::cos(a)}, sink);
  vmc::vmc_write_pose(w, vmc::kVmcBonePos, "LeftHand", {0.3f, 0.0f, 0.0f}, {0, 0, std::sin(-a), std::cos(-a)}, sink);
  if (face) {
    vmc::vmc_write_blend(w, "jawOpen", static_cast<float>(k) / 64.0f, sink);
    vmc::vmc_write_blend(w, "eyeBlinkLeft", 0.5f, sink);
    vmc::vmc_write_blend(w, "mouthSmileRight", static_cast<float>(k % 8) / 8.0f, sink);
    w.message.clear();
    osc::osc_write_head(w.message, vmc::kVmcBlendApply, "");
    osc::osc_bundle_push(w, sink);
  }
  w.end_frame(sink);
}

core::Actor actor(std::uint32_t id, std::uint32_t listener, std::optional<std::uint32_t> face, std::uint16_t out) {
  core::Actor a = core::actor_default();
  a.id = id;
  a.name = "Performer " + std::to_string(id);
  a.body = core::BodySource{};
  a.body->id = listener;
  a.body->backend = SourceBackend::VmcIn;
  a.face = face;
  a.outputs = {core::OutputTarget{"127.0.0.1", out}};
  return a;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds patience = 60000ms) {
  const auto end = Clock::now() + patience;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class PlayerEndToEnd : public test::EngineInputsTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    start_engine_and_sender(dir_.path);
  }

  // Records a take of two performers (the first with a face) at 60 fps; its manifest.
  fs::path record() {
    const std::uint16_t in1 = test::free_port(), in2 = test::free_port();
    core::Settings settings;
    settings.output.hold_last_pose = false;
    settings.output.max_face_rate = 0.0f;  // every face goes out live, as every one is recorded
    EXPECT_TRUE(test::apply_scene(engine, settings,
                                  {actor(1, 1, sources::kVmcInFaceSlotBase + 1, live_[0].addr().port()),
                                   actor(2, 2, std::nullopt, live_[1].addr().port())},
                                  10s, "Stage"));
    inputs = spawn_vmc_in_source({{1, "one", in1}, {2, "two", in2}}, engine.frames());
    // Live frames flow before the take starts, so both tracks open with every channel.
    for (int i = 0; i < 5; ++i) {
      send_input_frame(sender, SocketAddr::v4_loopback(in1), 0, 0.0f, true);
      send_input_frame(sender, SocketAddr::v4_loopback(in2), 0, 100.0f, false);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(wait_until([&] { return live_[0].size() > 0 && live_[1].size() > 0; }));

    test::start_take(engine, "e2e", dir_.path / "takes", static_cast<float>(kFps), 60s);

    for (int k = 1; k <= kInputFrames; ++k) {
      send_input_frame(sender, SocketAddr::v4_loopback(in1), k, 0.0f, true);
      send_input_frame(sender, SocketAddr::v4_loopback(in2), k, 100.0f, false);
      std::this_thread::sleep_for(15ms);
    }
    auto [saved_tx, saved_rx] = base::oneshot<core::SavedTake>();
    core::engine_send(engine, core::cmd::StopRecording{std::move(saved_tx)});
    auto saved = saved_rx.recv_timeout(60s);
    EXPECT_TRUE(saved);
    if (!saved) return {};
    EXPECT_TRUE(saved->errors.empty());
    EXPECT_EQ(saved->files.size(), 2u);
    EXPECT_TRUE(saved->manifest);
    return saved->manifest.value_or(fs::path());
  }

  // The manifest's tracks, loaded, with their track specs.
  struct Track {
    core::PtkTake take;
    core::TrackSpec spec;
  };
  std::vector<Track> load(const fs::path& manifest) {
    std::vector<Track> out;
    auto m = core::take_manifest_load(manifest);
    EXPECT_TRUE(m);
    if (!m) return out;
    for (const core::ManifestTrack& t : m->tracks) {
      auto path = core::manifest_track_path(manifest.parent_path(), t);
      EXPECT_TRUE(path);
      if (!path) continue;
      auto take = core::ptk_load(*path);
      EXPECT_TRUE(take) << take.error().text();
      if (!take) continue;
      core::TrackSpec spec;
      spec.name = t.name;
      spec.path = *path;
      spec.performer_id = t.performerId;
      out.push_back({std::move(*take), std::move(spec)});
    }
    return out;
  }

  testsupport::TempDir dir_;
  Collector live_[2];
};

// The numbers after every occurrence of `key` ("Hips" 3.000000 -> 3).
std::vector<float> numbers_after(const std::string& text, const std::string& key) {
  std::vector<float> out;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    out.push_back(std::strtof(text.c_str() + at + key.size(), nullptr));
  }
  return out;
}

TEST_F(PlayerEndToEnd, APlayedTakeSendsWhatWentOutLiveForEveryTrackAndTarget) {
  const fs::path manifest = record();
  ASSERT_FALSE(manifest.empty());
  std::vector<Track> tracks = load(manifest);
  ASSERT_EQ(tracks.size(), 2u);
  for (const Track& t : tracks) {
    EXPECT_EQ(t.take.header.fps, kFps);
    EXPECT_GT(t.take.frames.size(), 10u);
  }
  EXPECT_FALSE(tracks[0].take.header.tracks.blendshapeNames.empty());
  EXPECT_TRUE(tracks[1].take.header.tracks.blendshapeNames.empty());

  const bool have_oscdump = test::have_program("oscdump");
  const std::uint16_t dump_port = test::free_port();
  const fs::path dump_out = dir_.path / "oscdump.txt";
  pid_t dump = -1;
  if (have_oscdump) {
    dump = test::spawn_with_output({"oscdump", "-L", std::to_string(dump_port)}, dump_out);
    ASSERT_GT(dump, 0);
    ASSERT_TRUE(wait_until([&] { return testsupport::udp_port_bound(dump_port); }, 30000ms))
        << "oscdump never listened";
  }

  Collector a1, a2, b;
  tracks[0].spec.targets = {a1.addr(), a2.addr()};
  if (have_oscdump) tracks[0].spec.targets.push_back(SocketAddr::v4_loopback(dump_port));
  tracks[1].spec.targets = {b.addr()};
  const auto want0 = frames_of(tracks[0].take);
  const auto want1 = frames_of(tracks[1].take);
  double start_ms = 0.0;
  const Clock::time_point before_start = Clock::now();
  {
    auto player = core::player_start({tracks[0].spec, tracks[1].spec}, core::PlayerConfig{});
    ASSERT_TRUE(player) << player.error();
    ASSERT_TRUE(wait_until([&] { return core::player_status_snapshot(*player).finished; }, 30000ms));
    const PlayerShared s = core::player_status_snapshot(*player);
    ASSERT_EQ(s.tracks.size(), 2u);
    EXPECT_EQ(s.tracks[0].name, "Performer 1");
    EXPECT_EQ(s.tracks[1].performer_id, 2);
    EXPECT_EQ(s.tracks[0].frames, want0.size());
    EXPECT_DOUBLE_EQ(s.start_ms, std::min(want0.front().time, want1.front().time));
    EXPECT_DOUBLE_EQ(s.end_ms, std::max(want0.back().time, want1.back().time));
    start_ms = s.start_ms;
  }
  for (Collector* rx : {&live_[0], &live_[1], &a1, &a2, &b}) rx->settle();
  // What a receiver lost to its full buffer (a reader starved on a busy machine) it cannot judge.
  const bool live_whole = live_[0].drops() == 0 && live_[1].drops() == 0;

  // What went out live, by the performer's frame number, and every face sent live.
  std::map<float, Seen> live_body[2];
  std::vector<std::vector<std::pair<std::string, float>>> live_faces;
  for (int i = 0; i < 2; ++i) {
    for (Seen& f : frames_of(live_[i].datagrams())) {
      if (!f.blends.empty()) live_faces.push_back(f.blends);
      if (!f.bones.empty()) live_body[i][f.hips_x()] = f;
    }
  }

  struct Check {
    const char* what;
    const Collector* rx;
    const std::vector<TakeFrame>* want;
    int performer;
  };
  for (const Check& c : {Check{"track 0, first target", &a1, &want0, 0},
                         Check{"track 0, second target", &a2, &want0, 0}, Check{"track 1", &b, &want1, 1}}) {
    SCOPED_TRACE(c.what);
    const std::vector<Seen> got = frames_of(c.rx->datagrams());
    ASSERT_FALSE(got.empty());
    // Each frame that arrives is the take's next frame (or a later one on a stalled machine),
    // with every bone and blendshape value of the take.
    std::size_t j = 0;
    std::vector<std::size_t> matched;
    for (const Seen& s : got) {
      EXPECT_TRUE(s.ok);
      EXPECT_EQ(s.applied, !c.want->front().blends.empty());
      while (j < c.want->size() && !same_frame(s, (*c.want)[j])) ++j;
      ASSERT_LT(j, c.want->size()) << "a frame that is not the take's next one, hips " << s.hips_x();
      matched.push_back(j++);
    }
    if (c.rx->drops() == 0) {
      EXPECT_EQ(matched.front(), 0u);
      EXPECT_EQ(matched.back(), c.want->size() - 1);
    }
    // At the take's pace: no frame arrives before its time in the take, counted from before the
    // player started (a late first frame on a busy machine does not move that origin), and the
    // whole take is not far behind.
    for (std::size_t k = 0; k < got.size(); ++k) {
      const double since_start = std::chrono::duration<double, std::milli>(got[k].at - before_start).count();
      EXPECT_GE(since_start, (*c.want)[matched[k]].time - start_ms - 1.0) << "frame " << matched[k] << " came early";
    }
    const double take_span = (*c.want)[matched.back()].time - (*c.want)[matched.front()].time;
    const double sent_span = std::chrono::duration<double, std::milli>(got.back().at - got.front().at).count();
    EXPECT_LE(sent_span, take_span + 5000.0);
    // Every played body went out live with the same values, every played face too.
    for (const Seen& s : got) {
      const auto live = live_body[c.performer].find(s.hips_x());
      if (live == live_body[c.performer].end()) {
        ASSERT_FALSE(live_whole) << "hips " << s.hips_x() << " never went out live";
        continue;
      }
      EXPECT_EQ(live->second.bones.size(), s.bones.size());
      for (const auto& bone : s.bones) {
        const std::string& name = bone.first;
        const vmc::VmcPose& pose = bone.second;
        const auto it = std::find_if(live->second.bones.begin(), live->second.bones.end(),
                                     [&name](const auto& b) { return b.first == name; });
        ASSERT_NE(it, live->second.bones.end()) << name;
        EXPECT_EQ(it->second.px, pose.px);
        EXPECT_NEAR(it->second.rw, pose.rw, 1e-6f);
      }
      if (!s.blends.empty()) {
        EXPECT_EQ(s.blends.size(), vmc::kArkitCount);
        EXPECT_TRUE(!live_whole || std::find(live_faces.begin(), live_faces.end(), s.blends) != live_faces.end())
            << "a face that never went out live";
      }
    }
  }
  // Both targets of one track see the same datagrams.
  if (a1.drops() == 0 && a2.drops() == 0) {
    EXPECT_EQ(frames_of(a1.datagrams()).size(), frames_of(a2.datagrams()).size());
  }

  if (have_oscdump) {
    const std::size_t frames = frames_of(a1.datagrams()).size();
    wait_until([&] { return test::count_of(testsupport::slurp(dump_out), "/VMC/Ext/Blend/Apply") >= frames; }, 60000ms);
    const bool dropped = udp_drops(dump_port) > 0 || a1.drops() > 0;
    test::stop_child(dump);
    // Two readers that did not both get everything have nothing to compare.
    if (dropped) return;
    const std::string text = testsupport::slurp(dump_out);
    EXPECT_EQ(test::count_of(text, "/VMC/Ext/OK i 1"), frames);
    EXPECT_EQ(test::count_of(text, "/VMC/Ext/T f "), frames);
    EXPECT_EQ(test::count_of(text, "/VMC/Ext/Blend/Apply"), frames);
    EXPECT_EQ(test::count_of(text, "/VMC/Ext/Blend/Val sf "), frames * vmc::kArkitCount);
    EXPECT_EQ(test::count_of(text, "/VMC/Ext/Root/Pos"), 0u);
    std::vector<float> ours, theirs = numbers_after(text, "sfffffff \"Hips\" ");
    std::vector<float> jaw_ours, jaw_theirs = numbers_after(text, "sf \"jawOpen\" ");
    for (const Seen& s : frames_of(a1.datagrams())) {
      ours.push_back(s.hips_x());
      for (const auto& [name, v] : s.blends) {
        if (name == "jawOpen") jaw_ours.push_back(v);
      }
    }
    EXPECT_EQ(theirs, ours);
    ASSERT_EQ(jaw_theirs.size(), jaw_ours.size());
    for (std::size_t i = 0; i < jaw_ours.size(); ++i) EXPECT_NEAR(jaw_theirs[i], jaw_ours[i], 1e-6f);
  }
}

TEST_F(PlayerEndToEnd, SeekLoopSpeedPauseMuteAndStopWhileFramesFlow) {
  const fs::path manifest = record();
  ASSERT_FALSE(manifest.empty());
  std::vector<Track> tracks = load(manifest);
  ASSERT_EQ(tracks.size(), 2u);
  const auto want = frames_of(tracks[0].take);
  ASSERT_GT(want.size(), 25u);
  auto hips_of = [](const TakeFrame& f) { return f.bones.at(0).second.at(0); };
  ASSERT_EQ(want[0].bones.at(0).first, "Hips");

  Collector a, b, c;
  tracks[0].spec.targets = {a.addr()};
  tracks[1].spec.targets = {b.addr()};
  auto player = core::player_start({tracks[0].spec, tracks[1].spec}, core::PlayerConfig{});
  ASSERT_TRUE(player) << player.error();
  core::PlayerHandle& h = *player;
  auto snapshot = [&h] { return core::player_status_snapshot(h); };
  auto hips_since = [](const Collector& rx, std::size_t from) {
    std::vector<float> out;
    const auto all = frames_of(rx.datagrams());
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].hips_x());
    return out;
  };
  auto frames_now = [](const Collector& rx) { return frames_of(rx.datagrams()).size(); };

  // Slow, so there is time to act while it plays.
  ASSERT_TRUE(h.send(core::player_cmd::Speed{0.25f}));
  ASSERT_TRUE(wait_until([&] { return frames_now(a) >= 3; }));
  EXPECT_FLOAT_EQ(snapshot().speed, 0.25f);

  // Pause: nothing more goes out and the position stands.
  ASSERT_TRUE(h.send(core::player_cmd::Pause{}));
  ASSERT_TRUE(wait_until([&] { return !snapshot().playing; }));
  a.settle();
  const std::size_t paused_at = frames_now(a);
  const double position = snapshot().position_ms;
  std::this_thread::sleep_for(300ms);
  a.settle();
  EXPECT_EQ(frames_now(a), paused_at);
  EXPECT_EQ(snapshot().position_ms, position);
  EXPECT_FALSE(snapshot().finished);

  // Seek while paused: the frame there goes out once.
  ASSERT_TRUE(h.send(core::player_cmd::Seek{want[10].time}));
  ASSERT_TRUE(wait_until([&] { return frames_now(a) > paused_at; }));
  std::this_thread::sleep_for(300ms);
  a.settle();
  EXPECT_EQ(hips_since(a, paused_at), (std::vector<float>{hips_of(want[10])}));
  EXPECT_EQ(snapshot().position_ms, want[10].time);
  EXPECT_FALSE(snapshot().playing);

  // A loop range plays its frames over and over.
  ASSERT_TRUE(h.send(core::player_cmd::LoopRange{core::PlayerLoopRange{want[10].time, want[20].time}}));
  ASSERT_TRUE(h.send(core::player_cmd::Speed{1.0f}));
  ASSERT_TRUE(h.send(core::player_cmd::Play{}));
  const std::size_t looping_from = frames_now(a);
  auto wraps = [&] {
    const auto hips = hips_since(a, looping_from);
    std::size_t n = 0;
    for (std::size_t i = 1; i < hips.size(); ++i) n += hips[i] < hips[i - 1];
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return wraps() >= 2; }));
  for (float x : hips_since(a, looping_from)) {
    EXPECT_GE(x, hips_of(want[10]));
    EXPECT_LE(x, hips_of(want[20]));
  }
  ASSERT_TRUE(snapshot().loop_range);

  // Mute the second track: it goes quiet while the first plays on.
  ASSERT_TRUE(h.send(core::player_cmd::Mute{1, true}));
  ASSERT_TRUE(wait_until([&] { return snapshot().tracks.at(1).muted; }));
  b.settle();
  const std::size_t b_muted = b.size(), a_before = a.size();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(wait_until([&] { return a.size() > a_before; }));
  b.settle();
  EXPECT_EQ(b.size(), b_muted);

  // Faster, and looping over the whole take: the frames near its end are followed by its first
  // ones. (The wrap happens as the clock passes the end, so the very last frame may be skipped.)
  ASSERT_TRUE(h.send(core::player_cmd::Speed{4.0f}));
  ASSERT_TRUE(h.send(core::player_cmd::LoopRange{std::nullopt}));
  ASSERT_TRUE(h.send(core::player_cmd::Loop{true}));
  const std::size_t whole_from = frames_now(a);
  const float near_end = hips_of(want[want.size() - 4]);
  const float near_start = hips_of(want[3]);
  ASSERT_TRUE(wait_until([&] {
    const auto hips = hips_since(a, whole_from);
    const auto end = std::find_if(hips.begin(), hips.end(), [&](float x) { return x >= near_end; });
    return end != hips.end() && std::find_if(end, hips.end(), [&](float x) { return x <= near_start; }) != hips.end();
  }));
  EXPECT_FLOAT_EQ(snapshot().speed, 4.0f);
  EXPECT_TRUE(snapshot().looping);
  EXPECT_TRUE(snapshot().playing);

  // New targets for the first track.
  ASSERT_TRUE(h.send(core::player_cmd::SetTargets{{c.addr()}, 0}));
  ASSERT_TRUE(wait_until([&] { return frames_now(c) >= 3; }));
  a.settle();
  const std::size_t a_left = a.size();
  std::this_thread::sleep_for(200ms);
  a.settle();
  EXPECT_EQ(a.size(), a_left);

  // Stop: dropping the handle ends the thread; nothing more arrives.
  { core::PlayerHandle gone = std::move(h); }
  EXPECT_EQ(test::threads_named("plimo-player"), 0u);
  c.settle();
  const std::size_t c_left = c.size();
  std::this_thread::sleep_for(200ms);
  c.settle();
  EXPECT_EQ(c.size(), c_left);
  EXPECT_FALSE(h.send(core::player_cmd::Play{}));
}

}  // namespace
}  // namespace plimo::sources
