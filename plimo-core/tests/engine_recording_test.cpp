#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/process.hpp"
#include "engine/reconfigure.hpp"
#include "engine/recording.hpp"
#include "engine_test_util.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/recording/take_manifest.hpp"
#include "plimo/vmc/arkit.hpp"
#include "temp_dir.hpp"

namespace plimo::core {
namespace detail {
std::string utc_compact_at(std::time_t t);  // the time source behind utc_now_compact
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;

using test::TempDir;

vmc::BonePose bp(float v) { return vmc::BonePose{v, v + 0.1f, v + 0.2f, v + 0.3f, v + 1, v + 2, v + 3}; }
std::vector<float> seven(const vmc::BonePose& p) { return {p.px, p.py, p.pz, p.rx, p.ry, p.rz, p.rw}; }
const std::vector<float> kIdentity = {0, 0, 0, 0, 0, 0, 1};

// '#' in the shape stands for one ASCII digit, every other byte for itself.
bool has_shape(const std::string& s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == '#' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  return true;
}

ActorRuntime actor_named(std::uint32_t id, std::string name) {
  ActorRuntime a;
  a.actor.id = id;
  a.actor.name = std::move(name);
  a.actor.outputs.clear();
  return a;
}

cmd::StartRecording start_cmd(std::string name, std::vector<std::uint32_t> actors = {}, float fps = 60.0f,
                              std::uint8_t channels = 0) {
  return cmd::StartRecording{std::move(name), std::move(actors), std::nullopt, fps, channels, std::nullopt};
}

class EngineRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.clock = &clock;
    state.default_take_dir = dir.path / "takes";
    state.scene.name = "Stage";
  }
  void TearDown() override { join_saves(); }

  void join_saves() {
    for (auto& t : state.save_threads) {
      if (t.joinable()) t.join();
    }
    state.save_threads.clear();
  }

  // Stops the take and waits until its files are written.
  SavedTake stop_and_save() {
    auto [tx, rx] = base::oneshot<SavedTake>();
    engine_stop_recording(state, std::move(tx));
    auto got = rx.recv_timeout(30s);
    EXPECT_TRUE(got.has_value());
    join_saves();
    return got ? std::move(*got) : SavedTake{};
  }

  TempDir dir;
  base::ManualClock clock;
  EngineState state;
  LogCapture log;
};

// ---- Time stamps and folders -------------------------------------------------------------------

TEST(EngineRecordingStamp, CompactFormOfKnownInstants) {
  struct Case {
    std::time_t t;
    const char* want;
  };
  const Case cases[] = {
      {0, "19700101-000000"},
      {-1, "19700101-000000"},  // before 1970 counts as its first second
      {std::numeric_limits<std::time_t>::min(), "19700101-000000"},
      {951782400, "20000229-000000"},
      {1700000000, "20231114-221320"},
      {253402300799, "99991231-235959"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::utc_compact_at(c.t), c.want) << c.t;
  // The ISO stamp of the take files follows the same rule.
  EXPECT_EQ(detail::utc_iso8601_at(-1), "1970-01-01T00:00:00Z");
  EXPECT_EQ(detail::utc_iso8601_at(std::numeric_limits<std::time_t>::min()), "1970-01-01T00:00:00Z");
  EXPECT_EQ(detail::utc_iso8601_at(1700000000), "2023-11-14T22:13:20Z");
}

TEST(EngineRecordingStamp, NowAgreesWithIsoStamp) {
  // Retried in case the two reads straddle a second boundary.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string iso = utc_now_iso8601();
    std::string compact = utc_now_compact();
    ASSERT_TRUE(has_shape(compact, "########-######")) << compact;
    std::string want = iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "-" + iso.substr(11, 2) +
                       iso.substr(14, 2) + iso.substr(17, 2);
    if (compact == want) return;
  }
  FAIL() << "utc_now_compact never matched utc_now_iso8601";
}

TEST(EngineRecordingDir, TakenNamesGetNumbersAndNothingLeavesTheRoot) {
  TempDir dir;
  EXPECT_EQ(take_dir_for_recording(dir.path, "Take"), dir.path / "Take");
  fs::create_directories(dir.path / "Take");
  EXPECT_EQ(take_dir_for_recording(dir.path, "Take"), dir.path / "Take-2");
  std::ofstream(dir.path / "Take-2") << "a file takes the name too";
  EXPECT_EQ(take_dir_for_recording(dir.path, "Take"), dir.path / "Take-3");
  fs::create_symlink(dir.path / "nowhere", dir.path / "Take-3");  // so does a dangling link
  EXPECT_EQ(take_dir_for_recording(dir.path, "Take"), dir.path / "Take-4");
  EXPECT_FALSE(fs::exists(dir.path / "Take-4"));  // not created here

  for (const char* name : {"../../x", "..", "/etc/passwd", "a/../../b", "", "C:\\x"}) {
    fs::path p = take_dir_for_recording(dir.path, name);
    EXPECT_EQ(p.parent_path(), dir.path) << name;
    EXPECT_NE(p.filename(), "..") << name;
    EXPECT_NE(p.filename(), ".") << name;
  }
}

// ---- Start and stop ----------------------------------------------------------------------------

TEST_F(EngineRecordingTest, StartBuildsTheTakeFromEnabledSceneActors) {
  state.scene.actors.resize(3);
  state.scene.actors[0].id = 4;
  state.scene.actors[1].id = 9;
  state.scene.actors[1].enabled = false;
  state.scene.actors[2].id = 2;
  engine_start_recording(state, start_cmd("  Take 1 ", {}, 0.0f, 0));

  ASSERT_TRUE(state.recording);
  const ActiveRecording& rec = *state.recording;
  EXPECT_EQ(rec.name, "  Take 1 ");  // used as given; only its folder name is cleaned
  EXPECT_EQ(rec.folder, state.default_take_dir / "Take 1");
  EXPECT_TRUE(fs::is_directory(rec.folder));
  ASSERT_EQ(rec.tracks.size(), 2u);
  EXPECT_EQ(rec.tracks[0].actor, 4u);
  EXPECT_EQ(rec.tracks[1].actor, 2u);
  for (const auto& t : rec.tracks) {
    ASSERT_TRUE(std::holds_alternative<TrackPending>(t.state));
    EXPECT_EQ(std::get<TrackPending>(t.state).since, clock.now());
    EXPECT_EQ(t.stage[0].rw, 1.0f);
  }
  EXPECT_EQ(rec.started_at, clock.now());
  EXPECT_EQ(rec.next_sample_at, clock.now());
  EXPECT_EQ(rec.fps, 60.0f);
  EXPECT_EQ(rec.interval, Nanos(16'666'667));
  EXPECT_EQ(rec.channels, kChannelsAll);
  EXPECT_EQ(rec.frames, 0u);
  EXPECT_FALSE(rec.last_error);

  auto infos = log.with(base::LogLevel::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "녹화를 시작했어요: '  Take 1 ' -> " + rec.folder.string() + " (액터 2명, 60 fps)");
}

TEST_F(EngineRecordingTest, ExplicitActorsKeepOrderAndChannelsAndFolder) {
  auto c = start_cmd("T", {5, 2, 5, 77}, 30.0f, kChannelBlend | kChannelProps);
  c.folder = dir.path / "elsewhere" / "deep";
  engine_start_recording(state, std::move(c));
  ASSERT_TRUE(state.recording);
  std::vector<std::uint32_t> ids;
  for (const auto& t : state.recording->tracks) ids.push_back(t.actor);
  // Ids are not checked against the scene; a repeat would put two tracks on one file.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{5, 2, 77}));
  EXPECT_EQ(state.recording->channels, kChannelBlend | kChannelProps);
  EXPECT_EQ(state.recording->folder, dir.path / "elsewhere" / "deep" / "T");
  EXPECT_TRUE(fs::is_directory(state.recording->folder));
}

TEST_F(EngineRecordingTest, BlankNameTakesSceneNameAndStamp) {
  engine_start_recording(state, start_cmd(" \t "));
  ASSERT_TRUE(state.recording);
  EXPECT_TRUE(has_shape(state.recording->name, "Stage_########-######")) << state.recording->name;
  EXPECT_EQ(state.recording->folder, state.default_take_dir / state.recording->name);
  // No enabled actor and no list: a take without tracks still starts.
  EXPECT_TRUE(state.recording->tracks.empty());
  auto infos = log.with(base::LogLevel::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_NE(infos[0].message.find("(액터 0명, 60 fps)"), std::string::npos) << infos[0].message;
}

TEST_F(EngineRecordingTest, FrameRateIsClampedOrDefaulted) {
  struct Case {
    float fps;
    float want;
    const char* shown;
  };
  const Case cases[] = {
      {0.0f, 60.0f, "60"},
      {-3.0f, 60.0f, "60"},
      {std::nanf(""), 60.0f, "60"},
      {1000.0f, 240.0f, "240"},
      {std::numeric_limits<float>::infinity(), 240.0f, "240"},
      {0.5f, 1.0f, "1"},
      {29.97f, 29.97f, "29.97"},
  };
  for (const auto& c : cases) {
    engine_start_recording(state, start_cmd("F", {}, c.fps));
    ASSERT_TRUE(state.recording) << c.fps;
    EXPECT_EQ(state.recording->fps, c.want) << c.fps;
    EXPECT_EQ(state.recording->interval, std::chrono::round<Nanos>(std::chrono::duration<double>(1.0 / c.want)));
    auto infos = log.with(base::LogLevel::Info);
    EXPECT_NE(infos.back().message.find(std::string(", ") + c.shown + " fps)"), std::string::npos)
        << infos.back().message;
    engine_stop_recording(state, std::nullopt);
  }
}

TEST_F(EngineRecordingTest, SecondStartIsRefusedAndLeavesTheTakeAlone) {
  engine_start_recording(state, start_cmd("First", {1}));
  ASSERT_TRUE(state.recording);
  clock.advance(2s);
  engine_start_recording(state, start_cmd("Second", {2}));
  ASSERT_TRUE(state.recording);
  EXPECT_EQ(state.recording->name, "First");
  EXPECT_EQ(state.recording->started_at, clock.now() - 2s);
  ASSERT_EQ(state.recording->tracks.size(), 1u);
  EXPECT_EQ(state.recording->tracks[0].actor, 1u);
  EXPECT_FALSE(fs::exists(state.default_take_dir / "Second"));
  auto warns = log.with(base::LogLevel::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "이미 녹화 중이에요");
}

// The caller makes the take ready; the engine only installs it. One it refuses leaves no folder.
TEST_F(EngineRecordingTest, PreparedStartIsInstalledOrDiscarded) {
  using Started = base::Result<fs::path, std::string>;
  Scene scene = state.scene;
  Actor a;
  a.id = 4;
  a.name = "Kim";
  scene.actors = {a};
  auto first = start_cmd("First");
  ASSERT_TRUE(engine_prepare_recording(first, scene, state.default_take_dir));
  ASSERT_TRUE(first.prepared);
  EXPECT_TRUE(fs::is_directory(state.default_take_dir / "First"));
  EXPECT_EQ(first.prepared->actors, (std::vector<std::uint32_t>{4}));
  engine_install_recording(state, std::move(first));
  ASSERT_TRUE(state.recording);
  EXPECT_EQ(state.recording->name, "First");

  auto second = start_cmd("Second");
  auto [tx, rx] = base::oneshot<Started>();
  second.started = std::move(tx);
  ASSERT_TRUE(engine_prepare_recording(second, scene, state.default_take_dir));
  EXPECT_TRUE(fs::is_directory(state.default_take_dir / "Second"));
  engine_install_recording(state, std::move(second));
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply);
  ASSERT_FALSE(reply->has_value());
  EXPECT_EQ(reply->error(), "이미 녹화 중이에요");
  EXPECT_EQ(state.recording->name, "First");
  join_saves();
  EXPECT_FALSE(fs::exists(state.default_take_dir / "Second"));

  // Nothing made ready: nothing starts, and the engine makes nothing.
  engine_stop_recording(state, std::nullopt);
  join_saves();
  engine_install_recording(state, start_cmd("Third"));
  EXPECT_FALSE(state.recording);
  EXPECT_FALSE(fs::exists(state.default_take_dir / "Third"));
}

TEST_F(EngineRecordingTest, FolderThatCannotBeMadeStartsNothing) {
  fs::create_directories(dir.path);
  std::ofstream(dir.path / "file") << "x";
  auto c = start_cmd("T");
  c.folder = dir.path / "file";  // a file where the root should be
  engine_start_recording(state, std::move(c));
  EXPECT_FALSE(state.recording);
  auto errors = log.with(base::LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  const std::string head = "녹화 폴더 " + (dir.path / "file" / "T").string() + "을(를) 만들지 못했어요: ";
  EXPECT_EQ(errors[0].message.rfind(head, 0), 0u) << errors[0].message;
  EXPECT_GT(errors[0].message.size(), head.size());
}

TEST_F(EngineRecordingTest, StartTellsAnAskingCallerWhereTheTakeGoesOrWhyNot) {
  using Started = base::Result<fs::path, std::string>;
  auto [ok_tx, ok_rx] = base::oneshot<Started>();
  auto c = start_cmd("T");
  c.started = std::move(ok_tx);
  engine_start_recording(state, std::move(c));
  ASSERT_TRUE(state.recording);
  auto ok = ok_rx.try_recv();
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ(**ok, state.recording->folder);

  auto [busy_tx, busy_rx] = base::oneshot<Started>();
  c = start_cmd("U");
  c.started = std::move(busy_tx);
  engine_start_recording(state, std::move(c));
  auto busy = busy_rx.try_recv();
  ASSERT_TRUE(busy);
  ASSERT_FALSE(busy->has_value());
  EXPECT_EQ(busy->error(), "이미 녹화 중이에요");
  engine_stop_recording(state, std::nullopt);
  for (auto& t : state.save_threads) t.join();

  std::ofstream(dir.path / "file") << "x";
  auto [bad_tx, bad_rx] = base::oneshot<Started>();
  c = start_cmd("V");
  c.folder = dir.path / "file";
  c.started = std::move(bad_tx);
  engine_start_recording(state, std::move(c));
  auto bad = bad_rx.try_recv();
  ASSERT_TRUE(bad);
  ASSERT_FALSE(bad->has_value());
  EXPECT_EQ(bad->error().rfind("녹화 폴더 ", 0), 0u) << bad->error();
}

TEST_F(EngineRecordingTest, NamesTooLongForTheFileSystemAreRefusedBeforeAnythingIsMade) {
  using Started = base::Result<fs::path, std::string>;
  fs::create_directories(state.default_take_dir);
  const long got_max = ::pathconf(state.default_take_dir.c_str(), _PC_NAME_MAX);
  const std::size_t name_max = got_max > 0 ? static_cast<std::size_t>(got_max) : 255;
  std::string korean;
  while (korean.size() + 3 <= name_max) korean += "녹";  // fills the name; ".ptks" does not fit
  struct Case {
    const char* what;
    std::string take;
    std::string actor;
    std::string want;  // empty: the take starts
  };
  const std::vector<Case> cases = {
      {"fits", std::string(name_max - 5, 't'), std::string(name_max - 12, 'a'), ""},
      {"manifest", std::string(name_max - 4, 't'), "A", "녹화 이름이 너무 길어서 녹화 파일을 만들 수 없어요: "},
      {"folder", std::string(name_max + 1, 't'), "A", "녹화 이름이 너무 길어서 녹화 파일을 만들 수 없어요: "},
      {"korean take", korean, "A", "녹화 이름이 너무 길어서 녹화 파일을 만들 수 없어요: "},
      // "<actor>_7.ptk.raw" is one byte too long, the final name alone would fit.
      {"working file", "T", std::string(name_max - 11, 'a'),
       "액터 '" + std::string(name_max - 11, 'a') + "'의 이름이 너무 길어서 녹화 파일을 만들 수 없어요"},
  };
  for (const auto& c : cases) {
    state.actors.clear();
    state.actors.push_back(actor_named(7, c.actor));
    auto [tx, rx] = base::oneshot<Started>();
    auto cmd = start_cmd(c.take, {7});
    cmd.started = std::move(tx);
    engine_start_recording(state, std::move(cmd));
    auto reply = rx.try_recv();
    ASSERT_TRUE(reply) << c.what;
    if (c.want.empty()) {
      ASSERT_TRUE(reply->has_value()) << c.what << ": " << reply->error();
      EXPECT_TRUE(state.recording) << c.what;
      EXPECT_TRUE(fs::is_directory(state.recording->folder)) << c.what;
      engine_stop_recording(state, std::nullopt);
      join_saves();
      continue;
    }
    ASSERT_FALSE(reply->has_value()) << c.what;
    EXPECT_EQ(reply->error().rfind(c.want, 0), 0u) << c.what << ": " << reply->error();
    EXPECT_FALSE(state.recording) << c.what;
  }
  // Only the take that fitted made a folder (above), and without a frame it left none behind.
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(state.default_take_dir)) folders += e.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 0u);
}

// Two actors with one id would write one track file twice and lose a performer's take: the
// take does not start, says why, and makes no folder.
TEST_F(EngineRecordingTest, TwoActorsWithOneIdStartNoTake) {
  using Started = base::Result<fs::path, std::string>;
  for (const char* name : {"첫째", "둘째"}) {
    Actor a = actor_default();
    a.id = 1;
    a.name = name;
    state.scene.actors.push_back(a);
  }
  state.scene.actors[1].enabled = false;
  Actor other = actor_default();
  other.id = 2;
  other.name = "셋째";
  state.scene.actors.push_back(other);
  const std::string why =
      "액터 id 1이(가) 겹쳐요: '첫째', '둘째'. 두 액터의 테이크가 한 파일에 겹치니 씬에서 한 액터의 id를 바꾼 뒤 "
      "녹화해 주세요.";
  for (const std::vector<std::uint32_t>& actors : {std::vector<std::uint32_t>{}, {2, 1}}) {
    auto [tx, rx] = base::oneshot<Started>();
    auto c = start_cmd("T", actors);
    c.started = std::move(tx);
    engine_start_recording(state, std::move(c));
    auto reply = rx.try_recv();
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(reply->error(), why);
    EXPECT_FALSE(state.recording);
  }
  EXPECT_FALSE(fs::exists(state.default_take_dir / "T"));
  // The other actor alone records.
  engine_start_recording(state, start_cmd("T", {2}));
  ASSERT_TRUE(state.recording);
  ASSERT_EQ(state.recording->tracks.size(), 1u);
  EXPECT_EQ(state.recording->tracks[0].actor, 2u);
  engine_stop_recording(state, std::nullopt);
}

TEST_F(EngineRecordingTest, StopWithoutTakeClosesTheReplyUnanswered) {
  auto [tx, rx] = base::oneshot<SavedTake>();
  engine_stop_recording(state, std::move(tx));
  auto got = rx.try_recv();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::RecvError::Disconnected);
  EXPECT_TRUE(state.save_threads.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(EngineRecordingTest, StopSavesOnItsOwnThreadWithTheTakeDuration) {
  state.actors.push_back(actor_named(3, "Actor"));
  vmc::HumanoidPose pose;
  pose.set(vmc::bone::Hips, bp(1));
  state.actors[0].pose = pose;
  state.actors[0].body_at = clock.now();
  engine_start_recording(state, start_cmd("Take", {3}));
  ASSERT_TRUE(state.recording);
  const fs::path folder = state.recording->folder;
  recording_sample(state, clock.now());
  clock.advance(1500ms + 250us);

  auto [tx, rx] = base::oneshot<SavedTake>();
  engine_stop_recording(state, std::move(tx));
  EXPECT_FALSE(state.recording);
  ASSERT_EQ(state.save_threads.size(), 1u);
  EXPECT_EQ(state.save_threads[0].name(), "plimo-rec-save");
  auto infos = log.with(base::LogLevel::Info);
  EXPECT_EQ(infos.back().message, "녹화 'Take'을(를) 멈췄어요. 파일을 저장하는 중이에요");

  auto saved = rx.recv_timeout(30s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->folder, folder);
  ASSERT_EQ(saved->files.size(), 1u);
  EXPECT_EQ(saved->files[0], folder / "Actor_3.ptk");
  auto manifest = take_manifest_load(take_manifest_path(folder));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->durationMs, 1500.25);
  EXPECT_EQ(manifest->scene, "Stage");

  // A second stop right after finds no take.
  auto [tx2, rx2] = base::oneshot<SavedTake>();
  engine_stop_recording(state, std::move(tx2));
  EXPECT_EQ(rx2.try_recv().error(), base::RecvError::Disconnected);
}

TEST_F(EngineRecordingTest, RepeatedNamesGetNumberedFoldersAndFinishedSavesAreReaped) {
  std::vector<fs::path> folders;
  for (int i = 0; i < 3; ++i) {
    engine_start_recording(state, start_cmd("Take"));
    ASSERT_TRUE(state.recording);
    folders.push_back(state.recording->folder);
    // Something of the user's in the folder keeps it; an empty take would leave none.
    if (i < 2) std::ofstream(state.recording->folder / "notes.txt") << "kept";
    auto [tx, rx] = base::oneshot<SavedTake>();
    engine_stop_recording(state, std::move(tx));
    // Each stop reaps the earlier save, which has finished by now; only its own is left.
    EXPECT_EQ(state.save_threads.size(), 1u);
    ASSERT_TRUE(rx.recv_timeout(30s));
    // The reply is sent just before the save thread's body returns.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!state.save_threads[0].finished() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(state.save_threads[0].finished());
  }
  const fs::path root = state.default_take_dir;
  EXPECT_EQ(folders, (std::vector<fs::path>{root / "Take", root / "Take-2", root / "Take-3"}));
  // The last one held nothing: its name is free again.
  EXPECT_FALSE(fs::exists(root / "Take-3"));
  engine_start_recording(state, start_cmd("Take"));
  ASSERT_TRUE(state.recording);
  EXPECT_EQ(state.recording->folder, root / "Take-3");
  engine_stop_recording(state, std::nullopt);
  join_saves();
}

// ---- Sampler -----------------------------------------------------------------------------------

class EngineSamplerTest : public EngineRecordingTest {
 protected:
  // A take whose writer queue the test reads itself (and may leave undrained).
  ActiveRecording& hand_take(std::vector<std::uint32_t> ids, std::uint8_t channels = kChannelsAll,
                             std::size_t capacity = kRecWriterCapacity, float fps = 60.0f) {
    auto [tx, rx] = base::channel_bounded<RecWriterMsg>(capacity);
    queue = std::move(rx);
    ActiveRecording rec;
    rec.writer.sender = std::move(tx);
    rec.writer.first_error = std::make_shared<FirstError>();
    rec.writer.result = std::make_shared<std::optional<SavedTake>>();
    rec.name = "Hand";
    rec.folder = dir.path / "Hand";
    rec.started_at = rec.next_sample_at = clock.now();
    rec.fps = fps;
    rec.interval = std::chrono::round<Nanos>(std::chrono::duration<double>(1.0 / fps));
    rec.channels = channels;
    for (auto id : ids) {
      RecordingTrack t;
      t.state = TrackPending{clock.now()};
      t.actor = id;
      t.slot = rec.tracks.size();
      rec.tracks.push_back(std::move(t));
    }
    state.recording.emplace(std::move(rec));
    return *state.recording;
  }

  std::vector<RecWriterMsg> take_queued() {
    std::vector<RecWriterMsg> out;
    while (auto m = queue.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  void sample_at(Nanos after_start) { recording_sample(state, state.recording->started_at + after_start); }

  // Runs the take as the engine's tick does: each input is handled when it arrives (through the
  // engine's own handling, at its receive time), and the take samples when its time is due or
  // while it waits for a slot's late input. Stops at `end` after the start. This mirrors the
  // sampling rule of engine_tick (plimo-core/src/engine/engine.cpp) for an engine that keeps up;
  // an engine behind its queue is covered by TickTest.AnEngineBehindItsQueueRecordsEveryPoseThatWaitedInIt.
  void run(std::vector<std::pair<Nanos, events::SourceEvent>> inputs, Nanos end) {
    const MonoTime t0 = state.recording->started_at;
    std::size_t i = 0;
    for (;;) {
      const MonoTime due = state.recording->next_sample_at;
      const bool input_first = i < inputs.size() && t0 + inputs[i].first <= due;
      const MonoTime at = input_first ? t0 + inputs[i].first : due;
      if (at > t0 + end) break;
      if (at > clock.now()) clock.set(at);
      if (input_first) engine_process_frame(state, std::move(inputs[i++].second));
      if (clock.now() >= state.recording->next_sample_at || state.recording->waiting) {
        recording_sample(state, clock.now());
      }
    }
  }

  // A scene of one actor taking body source 1 (Vicon) and face source 4, applied to the state.
  void one_actor_scene() {
    auto scene = std::make_shared<Scene>();
    Actor a = actor_named(1, "A").actor;
    a.body = BodySource{SourceBackend::Vicon, 1, "A"};
    a.face = 4;
    scene->actors = {a};
    engine_reconfigure(state, cmd::Reconfigure{std::make_shared<const Settings>(state.settings), scene, {}});
  }

  static events::SourceEvent pose_event(float hips_x, MonoTime at, bool arm = false) {
    auto p = std::make_unique<vmc::HumanoidPose>();
    p->set(vmc::bone::Hips, vmc::BonePose{0, 0, 0, 1, hips_x, 1, 0});
    if (arm) p->set(vmc::bone::LeftUpperArm, vmc::BonePose{0, 0, 0.3826834f, 0.9238795f, 0.1f, 0.2f, 0.0f});
    return events::SourceEvent(events::ev::Pose{std::move(p), PropSourceId{SourceBackend::Vicon, 1}, at, {}});
  }
  static events::SourceEvent face_event(float jaw, MonoTime at) {
    events::ev::Face f;
    f.frame.values[vmc::arkit_find("jawOpen").value()] = jaw;
    f.received = at;
    f.slot = 4;
    return events::SourceEvent(std::move(f));
  }

  base::Receiver<RecWriterMsg> queue;
};

TEST_F(EngineSamplerTest, TakeReadsBackWithHeadersFramesAndStagedValues) {
  // Actor 3: a body source that sends a left thumb bone too, and gloves on the left hand.
  const MonoTime t0 = clock.now();
  ActorRuntime a = actor_named(3, "Actor");
  a.actor.outputs = {OutputTarget{std::nullopt, 0}};
  a.actor.body = BodySource{SourceBackend::Vicon, 1, "A"};
  a.actor.fingers = 1;
  vmc::HumanoidPose pose1;
  for (vmc::HumanBone b :
       {vmc::bone::LeftUpperLeg, vmc::HumanBone(24), vmc::bone::Head, vmc::bone::Spine, vmc::bone::Hips}) {
    pose1.set(b, bp(b));
  }
  a.pose = pose1;
  a.body_at = t0;
  a.left_hand.joints.emplace();
  (*a.left_hand.joints)[0] = bp(100);  // LeftThumbProximal: overrides the body's value
  (*a.left_hand.joints)[1] = bp(101);  // LeftThumbIntermediate
  (*a.left_hand.joints)[2] = bp(999);  // mask bit clear: never taken
  a.left_hand.mask = 0b011;
  a.left_hand.received_at = t0;  // a glove that sends: its joints win
  state.actors.push_back(a);

  // Actor 7: body and face; its own file name goes through the file-safe form.
  ActorRuntime b = actor_named(7, "B/../x");
  b.actor.outputs = {};
  vmc::HumanoidPose pose2;
  pose2.set(vmc::bone::Hips, bp(50));
  b.pose = pose2;
  b.body_at = t0;
  b.face_frame.emplace();
  for (std::size_t i = 0; i < kFaceValueCount; ++i) b.face_frame->values[i] = static_cast<float>(i) / 100.0f;
  b.face_at = t0;
  state.actors.push_back(b);

  state.props.resize(2);
  state.props[0].name = "Bat";
  state.props[0].position = {1, 2, 3};
  state.props[0].rotation = {0.5f, 0.5f, 0.5f, 0.5f};
  state.props[0].seen_at = t0;
  state.props[1].name = "Ball";  // never received

  engine_start_recording(state, start_cmd("Take", {3, 7}, 50.0f));
  ASSERT_TRUE(state.recording);
  const fs::path folder = state.recording->folder;

  recording_sample(state, clock.now());
  // The body loses Spine in the next pose: its last value is written again.
  state.actors[0].pose->clear(vmc::bone::Spine);
  state.actors[0].pose->set(vmc::bone::Hips, bp(7));
  state.actors[0].body_at = clock.now() + 20ms;
  ++state.actors[0].body_seq;
  clock.advance(20ms);
  recording_sample(state, clock.now());
  EXPECT_EQ(state.recording->frames, 3u);  // actor 7 brought nothing new: it waits for input
  clock.advance(10ms);
  recording_sample(state, clock.now());
  EXPECT_EQ(state.recording->frames, 4u);
  clock.advance(5ms);
  SavedTake saved = stop_and_save();
  ASSERT_EQ(saved.files.size(), 2u) << (saved.errors.empty() ? "" : saved.errors[0]);
  EXPECT_TRUE(saved.errors.empty());

  auto m = take_manifest_load(take_manifest_path(folder));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->tracks.size(), 2u);
  EXPECT_EQ(m->tracks[0], (ManifestTrack{3, "Actor", "Actor_3.ptk", 0}));
  EXPECT_EQ(m->tracks[1], (ManifestTrack{7, "B/../x", "B_.._x_7.ptk", std::nullopt}));

  auto t0f = ptk_load(folder / "Actor_3.ptk");
  ASSERT_TRUE(t0f) << t0f.error().text();
  const PtkHeader& h0 = t0f->header;
  EXPECT_EQ(h0.version, 1u);
  EXPECT_EQ(h0.fps, 50.0);
  EXPECT_EQ(h0.performerId, 3);
  EXPECT_EQ(h0.performerName, "Actor");
  EXPECT_TRUE(has_shape(h0.recordedAt, "####-##-##T##:##:##Z"));
  EXPECT_EQ(h0.totalFrames, 2u);
  // The channels that were sent, and only those: parents first, the body's finger bone last; the
  // glove's other joint among the finger bones; no face.
  EXPECT_EQ(h0.tracks.boneNames,
            (std::vector<std::string>{"Hips", "Spine", "Head", "LeftUpperLeg", "LeftThumbProximal"}));
  EXPECT_EQ(h0.tracks.fingerBoneNames, (std::vector<std::string>{"LeftThumbIntermediate"}));
  EXPECT_TRUE(h0.tracks.blendshapeNames.empty());
  EXPECT_EQ(h0.tracks.propNames, (std::vector<std::string>{"Bat", "Ball"}));

  ASSERT_EQ(t0f->frames.size(), 2u);
  for (std::size_t f = 0; f < 2; ++f) {
    PtkFrame fr = ptk_frame_view(*t0f, f);
    EXPECT_EQ(fr.time, 20.0 * static_cast<double>(f));
    EXPECT_EQ(fr.flags, FLAG_BODY | FLAG_FINGERS | FLAG_PROPS);
    std::vector<float> body;
    for (auto p : {f == 0 ? bp(vmc::bone::Hips) : bp(7), bp(vmc::bone::Spine), bp(vmc::bone::Head),
                   bp(vmc::bone::LeftUpperLeg), bp(100)}) {
      auto v = seven(p);
      body.insert(body.end(), v.begin(), v.end());
    }
    EXPECT_EQ(std::vector<float>(fr.body.begin(), fr.body.end()), body);
    EXPECT_EQ(std::vector<float>(fr.fingers.begin(), fr.fingers.end()), seven(bp(101)));
    EXPECT_EQ(std::vector<float>(fr.props.begin(), fr.props.end()),
              (std::vector<float>{1, 2, 3, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0, 1}));
  }

  auto t1 = ptk_load(folder / "B_.._x_7.ptk");
  ASSERT_TRUE(t1) << t1.error().text();
  EXPECT_EQ(t1->header.tracks.boneNames, (std::vector<std::string>{"Hips"}));
  ASSERT_EQ(t1->header.tracks.blendshapeNames.size(), vmc::kArkitCount);
  EXPECT_EQ(t1->header.tracks.blendshapeNames[0], "browDownLeft");
  EXPECT_EQ(t1->header.tracks.blendshapeNames[51], "tongueOut");
  EXPECT_TRUE(t1->header.tracks.fingerBoneNames.empty());
  EXPECT_TRUE(t1->header.tracks.propNames.empty());  // props ride on the first track only
  ASSERT_EQ(t1->frames.size(), 2u);
  PtkFrame fr = ptk_frame_view(*t1, 1);
  EXPECT_EQ(fr.time, 20.0);
  EXPECT_EQ(fr.flags, FLAG_BODY | FLAG_BLENDSHAPES);
  EXPECT_EQ(std::vector<float>(fr.body.begin(), fr.body.end()), seven(bp(50)));
  EXPECT_EQ(std::vector<float>(fr.blendshapes.begin(), fr.blendshapes.end()),
            std::vector<float>(b.face_frame->values.begin(), b.face_frame->values.end()));
}

// Senders and the take run at one rate: every pose goes in once, in order. A pose a hair after
// its slot's time keeps that slot, so none is lost to the next one arriving a hair before the
// following slot; a pose late by more than half an interval followed by an early one goes into
// the next slot instead of being replaced by it.
TEST_F(EngineSamplerTest, EveryPoseOfASenderAtTheTakesRateGoesIn) {
  struct Case {
    const char* what;
    Nanos odd, even;  // arrival of pose k after its slot's time, for odd and even k
    int lag;          // slots a pose may be written after its own
    // How long every fourth pose is held up on its way in after it arrived, the one after it
    // coming in right behind it: the slot of the held one and the next are written without it.
    Nanos held = Nanos::zero();
  };
  const Nanos T(16'666'667);
  const Case cases[] = {{"a hair after and before", 7us, -7us, 0},
                        {"late, then early", T / 2 + 1ms, -1ms, 1},
                        {"held up on its way in", 7us, 7us, 2, T + T * 6 / 10}};
  // One actor per case, each on a sender of its own, in one take.
  auto scene = std::make_shared<Scene>();
  for (std::uint32_t id = 1; id <= std::size(cases); ++id) {
    Actor a = actor_named(id, "A" + std::to_string(id)).actor;
    a.body = BodySource{SourceBackend::Vicon, id, ""};
    scene->actors.push_back(a);
  }
  engine_reconfigure(state, cmd::Reconfigure{std::make_shared<const Settings>(state.settings), scene, {}});
  ActiveRecording& rec = hand_take({1, 2, 3});
  ASSERT_EQ(rec.interval, T);
  const MonoTime t0 = rec.started_at;
  std::vector<std::pair<Nanos, events::SourceEvent>> inputs;
  for (std::uint32_t id = 1; id <= std::size(cases); ++id) {
    const Case& c = cases[id - 1];
    Nanos handled_before = Nanos::zero();
    for (int k = 1; k <= 40; ++k) {
      Nanos came = T * k + (k % 2 == 1 ? c.odd : c.even);
      Nanos handled = came;
      if (c.held > Nanos::zero() && k % 4 == 1) handled = came + c.held;
      // Behind a held one a pose comes in when that one is let through.
      if (handled <= handled_before) came = handled = handled_before + 1us;
      handled_before = handled;
      auto p = std::make_unique<vmc::HumanoidPose>();
      p->set(vmc::bone::Hips, vmc::BonePose{0, 0, 0, 1, static_cast<float>(k), 1, 0});
      inputs.emplace_back(handled, events::SourceEvent(events::ev::Pose{
                                       std::move(p), PropSourceId{SourceBackend::Vicon, id}, t0 + came, {}}));
    }
  }
  std::stable_sort(inputs.begin(), inputs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  run(std::move(inputs), T * 44);

  std::vector<std::vector<float>> distinct(std::size(cases));
  for (auto& m : take_queued()) {
    auto* f = std::get_if<RecFrame>(&m);
    if (f == nullptr || (f->flags & kChannelBody) == 0) continue;
    const Case& c = cases[f->track];
    std::vector<float>& seen = distinct[f->track];
    // Hips is the first bone of the layout; its x position is the pose's number.
    const float k = f->body[0];
    if (!seen.empty() && seen.back() == k) continue;  // a slot without a new pose holds the last
    seen.push_back(k);
    const double slot = f->time / std::chrono::duration<double, std::milli>(T).count();
    EXPECT_GE(slot, k - 1e-6) << c.what << " " << k;
    EXPECT_LE(slot, k + c.lag + 1e-6) << c.what << " " << k;
  }
  std::vector<float> sent;
  for (int k = 1; k <= 40; ++k) sent.push_back(static_cast<float>(k));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(distinct[i], sent) << cases[i].what;
}

// Channels that start during the take are recorded from their first value on, and a channel that
// goes silent is left out of the frames until it comes back.
TEST_F(EngineSamplerTest, LateChannelsJoinAndSilentOnesAreLeftOut) {
  one_actor_scene();
  ActiveRecording& rec = hand_take({1});
  const MonoTime t0 = rec.started_at;
  const Nanos T = rec.interval;
  std::vector<std::pair<Nanos, events::SourceEvent>> inputs;
  // Hips alone from the start, the arm and the face from slot 20, silence from slot 40 to 100,
  // then the body alone again.
  for (int k = 0; k < 120; ++k) {
    if (k >= 40 && k < 100) continue;
    const Nanos at = T * k + 2ms;
    inputs.emplace_back(at, pose_event(static_cast<float>(k), t0 + at, k >= 20));
    if (k >= 20 && k < 40) inputs.emplace_back(at + 1ms, face_event(0.7f, t0 + at + 1ms));
  }
  run(std::move(inputs), T * 121);

  auto msgs = take_queued();
  ASSERT_FALSE(msgs.empty());
  const auto& open = std::get<RecOpenTrack>(msgs[0]);
  EXPECT_TRUE(open.narrow);
  const auto& bones = open.header.tracks.boneNames;
  const auto hips_at = static_cast<std::size_t>(std::find(bones.begin(), bones.end(), "Hips") - bones.begin());
  const auto arm_at = static_cast<std::size_t>(std::find(bones.begin(), bones.end(), "LeftUpperArm") - bones.begin());
  ASSERT_LT(arm_at, bones.size());
  const std::size_t jaw = vmc::arkit_find("jawOpen").value();
  std::size_t silent = 0;
  for (std::size_t i = 1; i < msgs.size(); ++i) {
    const auto& f = std::get<RecFrame>(msgs[i]);
    const auto slot = static_cast<int>(std::lround(f.time / std::chrono::duration<double, std::milli>(T).count()));
    const bool body = (f.flags & kChannelBody) != 0;
    const bool face = (f.flags & kChannelBlend) != 0;
    if (slot < 40 || slot >= 100) {
      ASSERT_TRUE(body) << slot;
      EXPECT_EQ(f.body[7 * hips_at], static_cast<float>(std::min(slot, 119))) << slot;  // the last one held
      const bool arm_seen = ((f.body_seen >> arm_at) & 1u) != 0;
      EXPECT_EQ(arm_seen, slot >= 20) << slot;
      if (slot >= 20) {
        EXPECT_EQ(f.body[7 * arm_at + 5], 0.3826834f) << slot;
      }
    }
    // The first face frame comes a moment after its slot's pose, which was written on arrival;
    // a face goes silent 100 ms after its last frame.
    EXPECT_EQ(face, slot >= 21 && slot < 40 + 6) << slot;
    if (face) {
      EXPECT_EQ(f.blendshapes[jaw], 0.7f) << slot;
    }
    if (slot >= 46 && slot < 100) {
      EXPECT_EQ(f.flags, 0) << slot;
      ++silent;
    }
  }
  EXPECT_EQ(silent, 54u);
  EXPECT_EQ(msgs.size(), 1u + 121u);  // the opening, then one frame per slot from the first
}

TEST_F(EngineSamplerTest, LateTickGoesOnFromTheSlotOfNow) {
  ActorRuntime a = actor_named(1, "A");
  a.pose.emplace().set(vmc::bone::Hips, bp(1));
  a.body_at = clock.now();
  state.actors.push_back(a);
  ActiveRecording& rec = hand_take({1});
  const MonoTime t0 = rec.started_at;
  const Nanos T = rec.interval;

  sample_at(0ms);  // what the actor holds at the start is written at once
  EXPECT_EQ(rec.next_sample_at, t0 + T);
  sample_at(T + 1ms);  // nothing new: the slot waits half an interval for late input
  EXPECT_TRUE(rec.waiting);
  EXPECT_EQ(rec.next_sample_at, t0 + T + T / 2);
  sample_at(100ms);  // engine was busy for a few intervals: each slot is caught up
  EXPECT_EQ(rec.frames, 6u);
  EXPECT_EQ(rec.slot, 6u);
  EXPECT_FALSE(rec.waiting);
  EXPECT_EQ(rec.next_sample_at, t0 + 6 * T);
  sample_at(1000ms);  // busy for long: the take goes on from the slot of now
  EXPECT_EQ(rec.frames, 7u);
  EXPECT_EQ(rec.slot, 60u);

  std::vector<double> times;
  for (auto& m : take_queued()) {
    if (auto* f = std::get_if<RecFrame>(&m)) times.push_back(f->time);
  }
  const double ms = std::chrono::duration<double, std::milli>(T).count();
  ASSERT_EQ(times.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(times[i], static_cast<double>(i) * ms, 1e-9) << i;
  EXPECT_NEAR(times[6], 59 * ms, 1e-9);
}

TEST_F(EngineSamplerTest, SilentSourceKeepsItsTrackOpenForDataThatComesLater) {
  ActorRuntime a = actor_named(7, "Quiet");
  a.actor.body = BodySource{SourceBackend::Optitrack, 2, "Q"};
  state.actors.push_back(a);
  ActiveRecording& rec = hand_take({7});

  for (auto at : {0ms, 999ms, 1500ms}) sample_at(at);
  EXPECT_TRUE(std::holds_alternative<TrackOpen>(rec.tracks[0].state));
  EXPECT_TRUE(log.with(base::LogLevel::Warn).empty());
  auto msgs = take_queued();
  ASSERT_EQ(msgs.size(), 1u);  // the opening alone: nothing came in, nothing is written
  EXPECT_TRUE(std::get<RecOpenTrack>(msgs[0]).narrow);

  // Data that arrives later is recorded from its first value on.
  clock.set(rec.started_at + 2000ms);
  state.actors[0].pose.emplace().set(vmc::bone::Hips, bp(1));
  state.actors[0].body_at = clock.now();
  ++state.actors[0].body_seq;
  sample_at(2010ms);
  msgs = take_queued();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& f = std::get<RecFrame>(msgs[0]);
  EXPECT_EQ(f.flags, kChannelBody);
  EXPECT_NEAR(f.time, 2000.0, 1e-3);
  EXPECT_EQ(f.body_seen, 1u);  // Hips, the first bone of the layout
  EXPECT_EQ(rec.frames, 1u);
}

TEST_F(EngineSamplerTest, ActorWithoutAnySourceIsSkippedAtOnce) {
  state.actors.push_back(actor_named(1, "First"));
  state.actors.push_back(actor_named(2, "Second"));
  // No props: the first track has nothing either.
  ActiveRecording& rec = hand_take({1, 2});
  sample_at(0ms);
  EXPECT_TRUE(std::holds_alternative<TrackSkipped>(rec.tracks[0].state));
  EXPECT_TRUE(std::holds_alternative<TrackSkipped>(rec.tracks[1].state));
  EXPECT_EQ(log.with(base::LogLevel::Warn).size(), 2u);
  EXPECT_TRUE(take_queued().empty());
}

TEST_F(EngineSamplerTest, FirstTrackCarriesPropsAloneWhileTheyAreTracked) {
  state.actors.push_back(actor_named(1, "Empty"));
  state.actors.push_back(actor_named(2, "AlsoEmpty"));
  state.props.resize(1);
  state.props[0].name = "P";
  state.props[0].seen_at = clock.now();
  ActiveRecording& rec = hand_take({1, 2});
  const Nanos T = rec.interval;
  for (int k = 0; k < 12; ++k) sample_at(T * k + T / 2);
  EXPECT_TRUE(std::holds_alternative<TrackOpen>(rec.tracks[0].state));
  EXPECT_TRUE(std::holds_alternative<TrackSkipped>(rec.tracks[1].state));
  auto msgs = take_queued();
  ASSERT_EQ(msgs.size(), 13u);
  auto& open = std::get<RecOpenTrack>(msgs[0]);
  EXPECT_EQ(open.track, 0u);
  EXPECT_EQ(open.path, dir.path / "Hand" / "Empty_1.ptk");
  EXPECT_EQ(open.header.tracks.propNames, (std::vector<std::string>{"P"}));
  EXPECT_TRUE(open.header.tracks.boneNames.empty());
  EXPECT_FALSE(open.vmc_port);
  for (std::size_t i = 1; i < msgs.size(); ++i) {
    auto& f = std::get<RecFrame>(msgs[i]);
    // The prop's one sample stands for 100 ms; after that the frames say nothing came in.
    const bool fresh = static_cast<double>(i - 1) * std::chrono::duration<double, std::milli>(T).count() <= 100.0;
    EXPECT_EQ(f.flags, fresh ? kChannelProps : 0) << i;
    EXPECT_EQ(f.props, fresh ? kIdentity : std::vector<float>{}) << i;
    EXPECT_TRUE(f.body.empty() && f.blendshapes.empty() && f.fingers.empty());
  }
  EXPECT_EQ(rec.frames, 12u);
}

TEST_F(EngineSamplerTest, PropsGoToTheFirstTrackWhoseActorIsInTheScene) {
  ActorRuntime b = actor_named(2, "B");
  vmc::HumanoidPose pose;
  pose.set(vmc::bone::Hips, bp(1));
  b.pose = pose;
  b.body_at = clock.now();
  state.actors.push_back(b);
  state.props.resize(1);
  state.props[0].name = "P";
  state.props[0].seen_at = clock.now();
  // Actor 99 is not in the scene: its track never opens, and must not take the props with it.
  ActiveRecording& rec = hand_take({99, 2, 2});
  sample_at(0ms);
  EXPECT_TRUE(rec.tracks[1].props);
  EXPECT_FALSE(rec.tracks[2].props);
  auto msgs = take_queued();
  ASSERT_EQ(msgs.size(), 4u);
  auto& open = std::get<RecOpenTrack>(msgs[0]);
  EXPECT_EQ(open.track, 1u);
  EXPECT_EQ(open.header.tracks.propNames, (std::vector<std::string>{"P"}));
  EXPECT_EQ(std::get<RecFrame>(msgs[1]).flags, kChannelBody | kChannelProps);
  EXPECT_TRUE(std::get<RecOpenTrack>(msgs[2]).header.tracks.propNames.empty());
}

TEST_F(EngineSamplerTest, PropRecordsKeepTheLayoutOfTheHeaderWhenPropsChange) {
  state.actors.push_back(actor_named(1, "A"));
  state.props.resize(2);
  state.props[0].name = "bat";
  state.props[1].name = "ball";
  state.props[1].position = Vec3{1, 2, 3};
  state.props[1].seen_at = clock.now();
  ActiveRecording& rec = hand_take({1});
  sample_at(rec.interval / 2);
  auto first = take_queued();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(std::get<RecOpenTrack>(first[0]).header.tracks.propNames, (std::vector<std::string>{"bat", "ball"}));

  // Mid-take the settings drop "bat" and add "cone" in front: the records still hold bat, then
  // ball, 14 values, bat reading as never received. The cone, which the layout cannot take, is
  // kept aside to be named when the take is saved.
  state.props.clear();
  state.props.resize(2);
  state.props[0].name = "cone";
  state.props[0].position = Vec3{9, 9, 9};
  state.props[0].seen_at = clock.now();
  state.props[1].name = "ball";
  state.props[1].position = Vec3{4, 5, 6};
  state.props[1].seen_at = clock.now();
  sample_at(rec.interval + rec.interval / 2);
  auto later = take_queued();
  ASSERT_EQ(later.size(), 1u);
  const auto& f = std::get<RecFrame>(later[0]);
  EXPECT_EQ(f.props, (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 4, 5, 6, 0, 0, 0, 1}));
  EXPECT_EQ(rec.tracks[0].prop_names, (std::vector<std::string>{"bat", "ball"}));
  EXPECT_EQ(rec.tracks[0].left_out_names, (std::vector<std::string>{"cone"}));
  const double ms = std::chrono::duration<double, std::milli>(rec.interval).count();
  EXPECT_EQ(rec.tracks[0].left_out, (std::vector<LostSpan>{{ms, ms, 1}}));
}

TEST_F(EngineSamplerTest, TracksKeepTheirFilesWhenAnEarlierActorLeavesTheScene) {
  for (std::uint32_t id : {1u, 2u}) {
    ActorRuntime a = actor_named(id, "A" + std::to_string(id));
    vmc::HumanoidPose pose;
    pose.set(vmc::bone::Hips, bp(static_cast<float>(id)));
    a.pose = pose;
    a.body_at = clock.now();
    state.actors.push_back(a);
  }
  ActiveRecording& rec = hand_take({1, 2});
  sample_at(0ms);
  auto first = take_queued();
  ASSERT_EQ(first.size(), 4u);

  // Actor 1 leaves: its track is dropped from the take, actor 2's frames still name its file.
  auto scene = std::make_shared<Scene>();
  scene->actors = {state.actors[1].actor};
  engine_reconfigure(state, cmd::Reconfigure{std::make_shared<const Settings>(state.settings), scene, {}});
  ASSERT_EQ(rec.tracks.size(), 1u);
  sample_at(rec.interval + rec.interval / 2);
  auto later = take_queued();
  ASSERT_EQ(later.size(), 1u);
  const auto& frame = std::get<RecFrame>(later[0]);
  EXPECT_EQ(frame.track, std::get<RecOpenTrack>(first[2]).track);
  EXPECT_EQ(frame.track, 1u);
  EXPECT_EQ(frame.body[0], bp(2).px);
}

TEST_F(EngineSamplerTest, FaceThatStartsLaterJoinsTheOpenTrack) {
  ActorRuntime a = actor_named(1, "A");
  a.actor.body = BodySource{};
  a.actor.face = 3;
  a.actor.outputs = {OutputTarget{std::nullopt, 39540}, OutputTarget{std::nullopt, 1}};
  a.pose.emplace().set(vmc::bone::Hips, bp(1));
  a.body_at = clock.now();
  state.actors.push_back(a);
  ActiveRecording& rec = hand_take({1});
  sample_at(0ms);
  auto msgs = take_queued();
  ASSERT_EQ(msgs.size(), 2u);  // the opening message and the first frame at once
  auto& open = std::get<RecOpenTrack>(msgs[0]);
  EXPECT_EQ(open.vmc_port, std::optional<std::uint16_t>(39540));
  EXPECT_EQ(open.header.tracks.blendshapeNames.size(), vmc::kArkitCount);
  EXPECT_EQ(std::get<RecFrame>(msgs[1]).flags, kChannelBody);

  // The face shows up later and is in the track's next frame.
  clock.advance(rec.interval);
  state.actors[0].face_frame.emplace();
  state.actors[0].face_frame->values[5] = 0.25f;
  state.actors[0].face_at = clock.now();
  ++state.actors[0].face_seq;
  state.actors[0].body_at = clock.now();
  ++state.actors[0].body_seq;
  sample_at(rec.interval);
  msgs = take_queued();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& f = std::get<RecFrame>(msgs[0]);
  EXPECT_EQ(f.flags, kChannelBody | kChannelBlend);
  ASSERT_EQ(f.blendshapes.size(), vmc::kArkitCount);
  EXPECT_EQ(f.blendshapes[5], 0.25f);
  EXPECT_EQ(rec.frames, 2u);
}

TEST_F(EngineSamplerTest, ChannelMaskLimitsWhatTheTrackCarries) {
  ActorRuntime a = actor_named(1, "A");
  a.pose.emplace().set(vmc::bone::Hips, bp(1));
  a.body_at = clock.now();
  a.face_frame.emplace();
  a.face_at = clock.now();
  a.right_hand.joints.emplace();
  a.right_hand.mask = 1;
  a.right_hand.received_at = clock.now();
  state.actors.push_back(a);
  state.props.resize(1);
  hand_take({1}, kChannelBlend);
  sample_at(0ms);
  auto msgs = take_queued();
  ASSERT_EQ(msgs.size(), 2u);
  const TrackInfo& info = std::get<RecOpenTrack>(msgs[0]).header.tracks;
  EXPECT_TRUE(info.boneNames.empty());
  EXPECT_TRUE(info.fingerBoneNames.empty());
  EXPECT_TRUE(info.propNames.empty());
  EXPECT_EQ(info.blendshapeNames.size(), vmc::kArkitCount);
  EXPECT_EQ(std::get<RecFrame>(msgs[1]).flags, kChannelBlend);
}

TEST_F(EngineSamplerTest, TrackOfActorNotInSceneNeverOpens) {
  ActiveRecording& rec = hand_take({42});
  sample_at(0ms);
  sample_at(5s);
  EXPECT_TRUE(std::holds_alternative<TrackPending>(rec.tracks[0].state));
  EXPECT_TRUE(take_queued().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(EngineSamplerTest, FullQueueDropsFramesCountsThemAndWarnsOnce) {
  ActorRuntime a = actor_named(1, "A");
  a.pose.emplace().set(vmc::bone::Hips, bp(1));
  a.body_at = clock.now();
  state.actors.push_back(a);
  // Room for the opening message and two frames; nobody drains it.
  ActiveRecording& rec = hand_take({1}, kChannelsAll, 3, 50.0f);
  for (int i = 0; i < 6; ++i) sample_at(std::chrono::milliseconds(20 * i + 10));
  EXPECT_EQ(rec.frames, 6u);
  EXPECT_EQ(rec.last_error, "디스크가 느려서 프레임을 버렸어요");
  auto warns = log.with(base::LogLevel::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "녹화 저장 대기열이 가득 차서 프레임을 버렸어요");
  auto msgs = take_queued();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(std::get<RecFrame>(msgs[2]).time, 20.0);

  // Room again: frames flow, the first error stays.
  sample_at(210ms);  // the five slots since are caught up; three fit in the queue
  ASSERT_EQ(take_queued().size(), 3u);
  EXPECT_EQ(rec.frames, 11u);
  EXPECT_EQ(log.with(base::LogLevel::Warn).size(), 1u);
}

TEST_F(EngineSamplerTest, GoneWriterLosesTheOpeningSilentlyAndFramesLoudly) {
  ActorRuntime a = actor_named(1, "A");
  a.pose.emplace().set(vmc::bone::Hips, bp(1));
  a.body_at = clock.now();
  state.actors.push_back(a);
  ActiveRecording& rec = hand_take({1});
  queue = {};      // the writer is gone
  sample_at(0ms);  // must not wait
  EXPECT_TRUE(std::holds_alternative<TrackOpen>(rec.tracks[0].state));
  EXPECT_EQ(rec.frames, 1u);
  EXPECT_EQ(rec.last_error, "디스크가 느려서 프레임을 버렸어요");
  EXPECT_EQ(log.with(base::LogLevel::Warn).size(), 1u);
}

}  // namespace
}  // namespace plimo::core
