// Recording and playback through a real runtime: VMC input feeds three actors, a take is
// recorded and played back while the engine holds its live output to the player's addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/take_view.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/recording/take_manifest.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;

bool hips_at(const Message& m, float x) { return is_hips(m) && m.nums.size() == 7 && m.nums[0] == x; }

// The hips positions of what arrives within `d`, read on (up to 10 s) until `at_least` came: a
// loaded machine can hold the player back longer than `d`.
std::vector<float> hips_seen(VmcReceiver& r, std::chrono::milliseconds d, std::size_t at_least = 5) {
  std::vector<float> out;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  do {
    for (const Message& m : r.read_for(d)) {
      if (is_hips(m) && !m.nums.empty()) out.push_back(m.nums[0]);
    }
  } while (out.size() < at_least && std::chrono::steady_clock::now() < give_up);
  return out;
}

class RuntimePlayback : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    start_new();
    in_port = testsupport::free_port();
    core::Settings s = rt->settings;
    s.vmc_in.enabled = true;
    s.vmc_in.listeners = {core::VmcInListener{1, "In", in_port}};
    s.recording.dir = (dir_ / "takes").string();
    runtime_apply_settings(*rt, s);
    core::Scene scene = rt->scene;
    for (std::uint32_t id = 1; id <= 3; ++id) {
      scene.actors.push_back(actor_on(id, core::SourceBackend::VmcIn, 1, {out[id - 1].port}));
    }
    runtime_apply_scene(*rt, scene);
    poser.emplace(in_port, 0.5f);
    for (auto& r : out) ASSERT_TRUE(r.wait_message([](const Message& m) { return hips_at(m, 0.5f); }));
  }
  void TearDown() override {
    poser.reset();
    RuntimeTest::TearDown();
  }

  // Records about half a second of hips at 0.5 (by the engine's count of frames); the saved take.
  core::SavedTake record() {
    EXPECT_TRUE(runtime_start_recording(*rt, "take", {1, 2, 3}, 60.0f));
    EXPECT_TRUE(engine_settled([](const core::EngineStatus& st) { return st.recording.frames >= 90; }));
    auto reply = runtime_request_recording_stop(rt->engine);
    auto saved = wait_recording_stop_reply(reply, 60s);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(engine_settled([](const core::EngineStatus& st) { return !st.recording.active; }));
    return saved ? *saved : core::SavedTake{};
  }
  bool on_playback(std::uint32_t id, bool want) {
    return engine_settled([&](const core::EngineStatus& st) {
      for (const auto& a : st.actors) {
        if (a.id == id) return a.on_playback == want;
      }
      return false;
    });
  }

  std::uint16_t in_port = 0;
  VmcReceiver out[3];
  std::optional<VmcPoser> poser;
};

TEST_F(RuntimePlayback, ATakePlaysInPlaceOfTheLiveOutput) {
  const core::SavedTake saved = record();
  ASSERT_TRUE(saved.manifest);
  ASSERT_EQ(saved.files.size(), 3u);

  // While recording, no take could start; now the live pose moves on.
  poser->set_hips_x(2.0f);
  for (auto& r : out) ASSERT_TRUE(r.wait_message([](const Message& m) { return hips_at(m, 2.0f); }));

  ASSERT_TRUE(runtime_start_playback(*rt, saved.manifest->string()));
  runtime_player_command(*rt, core::player_cmd::Loop{true});
  ASSERT_EQ(rt->playback_tracks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rt->playback_tracks[i].targets, std::vector<SocketAddr>{SocketAddr::v4_loopback(out[i].port)});
  }
  for (std::uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(on_playback(id, true));
  // Live frames sent before the engine held back may still wait in the sockets (many, when the
  // machine is slow), mixed with the take's first frames; a live pose that only starts now must never
  // come out while the take plays.
  poser->set_hips_x(3.0f);
  for (auto& r : out) {
    ASSERT_TRUE(r.wait_message([](const Message& m) { return hips_at(m, 0.5f); }, 60s));
    const auto seen = hips_seen(r, 300ms);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 3.0f), 0)
        << "live frames during the take: " << ::testing::PrintToString(seen);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 0.5f) << ::testing::PrintToString(seen);
  }
  poser->set_hips_x(2.0f);

  auto refused = runtime_start_recording(*rt, "again", {1}, 60.0f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "재생 중에는 녹화할 수 없어요. 재생을 먼저 멈춰 주세요.");

  // Muting the second track gives its actor back to the live stream.
  runtime_player_command(*rt, core::player_cmd::Mute{1, true});
  EXPECT_TRUE(rt->playback_tracks[1].muted);
  ASSERT_TRUE(on_playback(2, false));
  EXPECT_TRUE(on_playback(1, true));
  EXPECT_TRUE(on_playback(3, true));
  EXPECT_TRUE(out[1].wait_message([](const Message& m) { return hips_at(m, 2.0f); }));
  // An index past the tracks changes nothing here.
  runtime_player_command(*rt, core::player_cmd::Mute{7, true});
  EXPECT_FALSE(rt->playback_tracks[2].muted);

  // The player ends: the next tick lets the live output through again.
  runtime_player_command(*rt, core::player_cmd::Stop{});
  ASSERT_TRUE(wait_until([&] { return rt->playback->thread_ended(); }));
  runtime_tick(*rt);
  EXPECT_FALSE(rt->playback);
  EXPECT_TRUE(rt->playback_tracks.empty());
  EXPECT_TRUE(engine_settled([](const core::EngineStatus& st) { return !st.playback_active; }));
  EXPECT_TRUE(out[0].wait_message([](const Message& m) { return hips_at(m, 2.0f); }));
}

// A take that plays to its end without looping gives its actors back to the live stream at the
// next tick; the finished player stays readable, and playing it again takes them back.
TEST_F(RuntimePlayback, ATakePlayedToItsEndGivesItsActorsBackToTheLiveStream) {
  const core::SavedTake saved = record();
  ASSERT_TRUE(saved.manifest);
  poser->set_hips_x(2.0f);
  for (auto& r : out) ASSERT_TRUE(r.wait_message([](const Message& m) { return hips_at(m, 2.0f); }));

  ASSERT_TRUE(runtime_start_playback(*rt, saved.manifest->string()));
  for (std::uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(on_playback(id, true));
  // The take lasts about half a second; the ticks see its end.
  ASSERT_TRUE(wait_until(
      [&] {
        runtime_tick(*rt);
        return !rt->engine.status()->playback_active;
      },
      20s));
  for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_TRUE(on_playback(id, false));
  for (auto& r : out) EXPECT_TRUE(r.wait_message([](const Message& m) { return hips_at(m, 2.0f); }));
  ASSERT_TRUE(rt->playback);
  const core::PlayerShared finished = core::player_status_snapshot(*rt->playback);
  EXPECT_TRUE(finished.finished);
  EXPECT_FALSE(finished.playing);
  EXPECT_EQ(finished.tracks.size(), 3u);
  EXPECT_EQ(rt->playback_tracks.size(), 3u);

  // Played again, the take has its addresses back until its end.
  runtime_player_command(*rt, core::player_cmd::Play{});
  for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_TRUE(on_playback(id, true));
  ASSERT_TRUE(wait_until(
      [&] {
        runtime_tick(*rt);
        return !rt->engine.status()->playback_active;
      },
      20s));
  // Stopped, it is gone.
  runtime_player_command(*rt, core::player_cmd::Stop{});
  ASSERT_TRUE(wait_until([&] { return rt->playback->thread_ended(); }));
  runtime_tick(*rt);
  EXPECT_FALSE(rt->playback);
  EXPECT_TRUE(engine_settled([](const core::EngineStatus& st) { return !st.playback_active; }));
}

// A finished take is not playing, whether or not a tick has seen its end: a recording starts and
// the finished player is released.
TEST_F(RuntimePlayback, ATakePlayedToItsEndLetsARecordingStart) {
  const core::SavedTake saved = record();
  ASSERT_TRUE(saved.manifest);
  ASSERT_TRUE(runtime_start_playback(*rt, saved.manifest->string()));
  ASSERT_TRUE(wait_until([&] {
    const core::PlayerShared st = core::player_status_snapshot(*rt->playback);
    return st.finished && !st.playing;
  }));
  auto started = runtime_start_recording(*rt, "after", {1}, 60.0f);
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(rt->playback);
  EXPECT_TRUE(rt->playback_tracks.empty());
  EXPECT_TRUE(engine_settled([](const core::EngineStatus& st) { return st.recording.active && !st.playback_active; }));
  auto reply = runtime_request_recording_stop(rt->engine);
  EXPECT_TRUE(wait_recording_stop_reply(reply, 60s));
}

TEST_F(RuntimePlayback, NoTakeStartsWhileRecording) {
  const core::SavedTake saved = record();
  ASSERT_TRUE(saved.manifest);
  ASSERT_TRUE(runtime_start_recording(*rt, "second", {1}, 60.0f));
  ASSERT_TRUE(engine_settled([](const core::EngineStatus& st) { return st.recording.active; }));
  auto refused = runtime_start_playback(*rt, saved.manifest->string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "녹화 중에는 재생할 수 없어요.");
  EXPECT_FALSE(rt->playback);
}

// The engine publishes its status every 100 ms: a take asked for as soon as the stopped
// recording's take arrived must not be refused by a status that still shows the recording.
TEST_F(RuntimePlayback, ATakeStartsAsSoonAsTheStoppedRecordingArrived) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(runtime_start_recording(*rt, "quick", {1}, 60.0f));
    ASSERT_TRUE(engine_settled([](const core::EngineStatus& st) { return st.recording.frames >= 5; }));
    auto reply = runtime_request_recording_stop(rt->engine);
    auto saved = wait_recording_stop_reply(reply, 60s);
    ASSERT_TRUE(saved && saved->manifest);
    auto playing = runtime_start_playback(*rt, saved->manifest->string());
    ASSERT_TRUE(playing) << playing.error();
    runtime_player_command(*rt, core::player_cmd::Stop{});
    ASSERT_TRUE(wait_until([&] { return rt->playback->thread_ended(); }));
    runtime_tick(*rt);
  }
}

TEST_F(RuntimePlayback, TracksWithoutTheirActorFindOtherTargets) {
  const core::SavedTake saved = record();
  ASSERT_TRUE(saved.manifest);
  auto manifest = core::take_manifest_load(*saved.manifest);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->tracks.size(), 3u);
  const fs::path first_file = saved.manifest->parent_path() / manifest->tracks[0].file;

  // Without actor 1 the single take of its track goes to the first actor's outputs.
  core::Scene scene = rt->scene;
  scene.actors.erase(scene.actors.begin());
  runtime_apply_scene(*rt, scene);
  ASSERT_TRUE(runtime_start_playback(*rt, first_file.string()));
  ASSERT_EQ(rt->playback_tracks.size(), 1u);
  EXPECT_EQ(rt->playback_tracks[0].targets, std::vector<SocketAddr>{SocketAddr::v4_loopback(out[1].port)});

  // A manifest track without its actor but with a port goes to the output host at that port.
  ASSERT_TRUE(runtime_start_playback(*rt, saved.manifest->string()));
  ASSERT_EQ(rt->playback_tracks.size(), 3u);
  if (manifest->tracks[0].vmcPort) {
    EXPECT_EQ(rt->playback_tracks[0].targets,
              std::vector<SocketAddr>{SocketAddr::v4_loopback(*manifest->tracks[0].vmcPort)});
  } else {
    EXPECT_TRUE(rt->playback_tracks[0].targets.empty());
  }

  // No actors at all: the single take starts with no targets.
  runtime_apply_scene(*rt, core::Scene{});
  ASSERT_TRUE(runtime_start_playback(*rt, first_file.string()));
  ASSERT_EQ(rt->playback_tracks.size(), 1u);
  EXPECT_TRUE(rt->playback_tracks[0].targets.empty());
}

TEST_F(RuntimePlayback, BadTakesAreErrorsAndStopTheTakeBefore) {
  const core::SavedTake saved = record();
  ASSERT_TRUE(saved.manifest);
  ASSERT_TRUE(runtime_start_playback(*rt, saved.manifest->string()));
  // The manifest extension is exact: in capitals the manifest is read as one take file.
  const fs::path upper = saved.manifest->parent_path() / "TAKE.PTKS";
  fs::copy_file(*saved.manifest, upper);
  auto wrong = runtime_start_playback(*rt, upper.string());
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(rt->playback);
  EXPECT_TRUE(rt->playback_tracks.empty());
  EXPECT_TRUE(engine_settled([](const core::EngineStatus& st) { return !st.playback_active; }));
  // A manifest that names a missing track file: the player's error with the path.
  testsupport::write_file(
      dir_, "m.ptks",
      R"({"scene":"s","recordedAt":"","durationMs":0,"tracks":[{"performerId":1,"name":"a","file":"gone.ptk"}]})");
  auto missing = runtime_start_playback(*rt, (dir_ / "m.ptks").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("gone.ptk"), std::string::npos) << missing.error();
  EXPECT_FALSE(rt->playback);
}

TEST_F(RuntimePlayback, ShuttingDownWhileRecordingSavesTheWholeTake) {
  ASSERT_TRUE(runtime_start_recording(*rt, "last", {1, 2, 3}, 120.0f));
  ASSERT_TRUE(engine_settled([](const core::EngineStatus& st) { return st.recording.frames >= 60; }));
  std::optional<core::SavedTake> saved = runtime_shutdown(std::move(rt));
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->manifest);
  EXPECT_TRUE(saved->errors.empty());
  ASSERT_EQ(saved->files.size(), 3u);
  for (const fs::path& f : saved->files) {
    auto take = core::ptk_load(f);
    ASSERT_TRUE(take) << f;
    EXPECT_GT(take->frames.size(), 5u) << f;
  }
  auto manifest = core::take_manifest_load(*saved->manifest);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->tracks.size(), 3u);
}

TEST_F(RuntimePlayback, ShuttingDownWithoutARecordingGivesNoTake) { EXPECT_FALSE(runtime_shutdown(std::move(rt))); }

}  // namespace
}  // namespace plimo::app::test
