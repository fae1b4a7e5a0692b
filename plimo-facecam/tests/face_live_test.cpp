// The live run and the face-camera state around it: registration while no tracker runs (the
// store file edited one change at a time, a broken file never written over), the status the
// application reads, and real runs over a generated video with the tiny models and ONNX Runtime:
// a face registered while running drives its slot with the gains applied, a request whose caller
// gave up is never carried out, and a restarted run knows the person again from the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "plimo/facecam/identity_ops.hpp"
#include "plimo/facecam/live.hpp"
#include "plimo/facecam/runtime_dir.hpp"
#include "plimo/facecam/runtime_install.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/face_models_support.hpp"
#include "support/facecam_test_support.hpp"

namespace plimo::facecam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using facecamtest::face_models;
using facecamtest::Frame;

std::vector<float> embedding(float v) { return std::vector<float>(128, v); }

template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error();
}

IdentityRequest update(std::string id, std::string name, std::uint64_t slot) {
  return {IdentityRequestKind::Update, std::move(name), slot, 0, std::move(id)};
}
IdentityRequest unregister(std::string id) { return {IdentityRequestKind::Unregister, {}, 0, 0, std::move(id)}; }
IdentityRequest register_track(std::uint32_t track, std::string name, std::uint64_t slot) {
  return {IdentityRequestKind::Register, std::move(name), slot, track, {}};
}

// The face-camera state is the process's: every test starts it without a store and without a
// tracker.
class LiveStateTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    facecam_tracker_running_set(false);
    facecam_identity_requests_drop();
    facecam_identity_store_set_path(std::nullopt, kFacecamSlots);
    facecam_gains_set(std::nullopt);
    facecam_status_update([](FacecamStatus& s) { s = FacecamStatus{}; });
    store_ = dir_ / "facecam_people.json";
  }
  void TearDown() override {
    facecam_tracker_running_set(false);
    facecam_identity_requests_drop();
    facecam_identity_store_set_path(std::nullopt, kFacecamSlots);
    facecam_gains_set(std::nullopt);
  }
  fs::path store_;
};

IdentityStore two_people() {
  return IdentityStore{1, 12, {{5, "B", 2, {embedding(0.2f)}}, {3, "A", 0, {embedding(0.1f)}}}};
}

TEST_F(LiveStateTest, WithoutTrackerRegisteringNeedsTheCamera) {
  EXPECT_EQ(outcome(facecam_identity_command(register_track(1, "A", 0))), "no registration store");
  facecam_identity_store_set_path(store_, kFacecamSlots);
  EXPECT_EQ(outcome(facecam_identity_command(register_track(1, "A", 0))),
            "카메라를 켜고 얼굴이 보일 때 등록할 수 있어요");
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(LiveStateTest, WithoutTrackerTheStoreFileIsEditedInTheOrderOfItsChecks) {
  facecam_identity_store_set_path(store_, kFacecamSlots);
  const std::vector<std::pair<IdentityRequest, std::string>> cases = {
      {unregister("x3"), "사람 id가 올바르지 않아요 (p와 숫자예요, 예: p1)"},
      {update("bad", "", 99), "사람 id가 올바르지 않아요 (p와 숫자예요, 예: p1)"},
      {update("p9", "", 99), "이름은 1–64자로 써 주세요"},
      {update("p9", "A\nB", 99), "이름에는 줄바꿈, 탭 같은 제어 문자를 쓸 수 없어요"},
      {update("p9", "A", 16), "slot은 0부터 15까지예요"},
      {update("p9", "A", 2), "그 slot은 이미 다른 등록된 사람이 쓰고 있어요"},  // before "not registered"
      {update("p9", "A", 4), "등록되지 않은 사람이에요"},
      {update("p5", "B", 0), "그 slot은 이미 다른 등록된 사람이 쓰고 있어요"},
  };
  for (const auto& [request, want] : cases) {
    ASSERT_TRUE(identity_store_write(store_, two_people()));
    const std::string before = slurp(store_);
    EXPECT_EQ(outcome(facecam_identity_command(request)), want) << request.person_id;
    EXPECT_EQ(slurp(store_), before);
  }
  // Nobody with that id: the answer the running tracker gives, and the file is not written
  // (the same inode, the same bytes), nor made when there is none.
  ASSERT_TRUE(identity_store_write(store_, two_people()));
  const std::string kept = slurp(store_);
  struct stat before {};
  ASSERT_EQ(::stat(store_.c_str(), &before), 0);
  for (const char* id : {"p+0", "p4", "p9"}) {
    EXPECT_EQ(outcome(facecam_identity_command(unregister(id))), "등록되지 않은 사람이에요") << id;
  }
  struct stat after {};
  ASSERT_EQ(::stat(store_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(slurp(store_), kept);
  fs::remove(store_);
  EXPECT_EQ(outcome(facecam_identity_command(unregister("p3"))), "등록되지 않은 사람이에요");
  EXPECT_FALSE(fs::exists(store_));
  ASSERT_TRUE(identity_store_write(store_, two_people()));

  ASSERT_EQ(outcome(facecam_identity_command(update("p005", "  Bo  ", 7))), "ok");
  IdentityStore want = two_people();
  want.people[0].name = "Bo";
  want.people[0].slot = 7;
  EXPECT_EQ(*identity_store_read_file(store_), want);
  ASSERT_EQ(outcome(facecam_identity_command(unregister("p3"))), "ok");
  want.people.pop_back();
  EXPECT_EQ(*identity_store_read_file(store_), want);
}

TEST_F(LiveStateTest, AStoreThatDoesNotReadIsNeverWrittenOver) {
  facecam_identity_store_set_path(store_, kFacecamSlots);
  write("facecam_people.json", "{\"version\":1,\"people\":[{\"id\":");
  const std::string before = slurp(store_);
  // The answer names the file, the cause and what to do.
  for (const std::string& got :
       {outcome(facecam_identity_command(unregister("p3"))), outcome(facecam_identity_command(update("p3", "A", 1)))}) {
    EXPECT_TRUE(got.starts_with("등록된 얼굴 파일 facecam_people.json을 읽지 못했어요 (Read registered faces: "))
        << got;
    EXPECT_NE(got.find("파일은 그대로 두었어요"), std::string::npos) << got;
    EXPECT_NE(got.find("다른 곳으로 옮기면"), std::string::npos) << got;
  }
  EXPECT_EQ(slurp(store_), before);
  // Its status lists nobody and still answers.
  const FacecamStatus s = facecam_status_snapshot();
  EXPECT_TRUE(s.people.empty());
  EXPECT_FALSE(s.running);
}

TEST_F(LiveStateTest, EditsWithoutTrackerAreNeverLost) {
  facecam_identity_store_set_path(store_, kFacecamSlots);
  IdentityStore start{1, 1, {}};
  for (std::uint32_t i = 1; i <= 8; ++i) start.people.push_back({i, "N", i - 1, {embedding(0.1f)}});
  ASSERT_TRUE(identity_store_write(store_, start));
  constexpr int kRounds = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::uint32_t i = 1; i <= 8; ++i) {
    threads.emplace_back([i, &failures] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string name = "N" + std::to_string(i) + "-" + std::to_string(r);
        if (!facecam_identity_command(update("p" + std::to_string(i), name, i - 1))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto back = identity_store_read_file(store_);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->people.size(), 8u);
  for (const RegisteredPerson& p : back->people) {
    EXPECT_EQ(p.name, "N" + std::to_string(p.id) + "-" + std::to_string(kRounds - 1));
  }
}

TEST_F(LiveStateTest, StatusWithoutTrackerListsTheRegisteredPersonsBySlot) {
  facecam_status_update([](FacecamStatus& s) {
    s.running = true;  // left behind by a run that ended badly
    s.fps = 29.5;
    s.source = "cam";
    s.max_people = 16;
    FacecamPerson row;
    row.track_id = 44;
    s.people = {row};
  });
  // Without a store path the rows are what the status holds.
  EXPECT_EQ(facecam_status_snapshot().people.size(), 1u);
  facecam_identity_store_set_path(store_, kFacecamSlots);
  IdentityStore s = two_people();
  s.people.push_back({9, "C", 1, {embedding(0.3f)}});
  ASSERT_TRUE(identity_store_write(store_, s));
  const FacecamStatus st = facecam_status_snapshot();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.fps, 0.0);
  EXPECT_EQ(st.source, "cam");
  ASSERT_EQ(st.people.size(), 3u);
  const std::vector<std::uint32_t> ids = {st.people[0].track_id, st.people[1].track_id, st.people[2].track_id};
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 9, 5}));
  EXPECT_EQ(st.people[1], (FacecamPerson{9, "p9", "C", 1u, false, true, std::nullopt}));
  // A run starting (models loading, input opening) has no list of its own yet: the persons are
  // listed from the store, not as nobody.
  facecam_tracker_running_set(true);
  facecam_status_update([](FacecamStatus& s) {
    s = FacecamStatus{};
    s.running = true;
    s.source = "cam";
  });
  const FacecamStatus starting = facecam_status_snapshot();
  facecam_tracker_running_set(false);
  EXPECT_TRUE(starting.running);
  ASSERT_EQ(starting.people.size(), 3u);
  EXPECT_EQ(starting.people[1], (FacecamPerson{9, "p9", "C", 1u, false, true, std::nullopt}));
}

TEST_F(LiveStateTest, ATrackerThatDoesNotAnswerIsReportedAfterThreeSeconds) {
  facecam_identity_store_set_path(store_, kFacecamSlots);
  facecam_tracker_running_set(true);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(facecam_identity_command(unregister("p3"))), "tracker did not answer");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
}

TEST(LiveStatusRows, RegisteredBySlotThenAnonymousByIdWithTheirTrackedRule) {
  FaceTracker t;
  auto identity = [](std::uint32_t id, std::optional<std::string> name, std::optional<std::uint64_t> slot) {
    IdentityTrack tr;
    tr.id = id;
    tr.name = std::move(name);
    tr.slot = slot;
    return tr;
  };
  t.tracks = {identity(7, {}, {}),    identity(9, "Far", 1), identity(2, {}, {}),
              identity(4, "Mina", 3), identity(5, {}, {}),   identity(6, "Held", 0)};
  auto out = [](std::uint32_t id, std::optional<std::uint64_t> slot, bool held) {
    FaceTrackOutput o;
    o.track_id = id;
    o.slot = slot;
    o.held = held;
    o.bbox = {static_cast<float>(id), 1, 2, 3};
    return o;
  };
  // 9 is not in view; 4 is verified in its slot; 6 is held; 5 has no output and no name.
  const std::vector<FaceTrackOutput> outputs = {out(7, {}, false), out(2, {}, true), out(4, 3, false), out(6, 0, true),
                                                out(4, {}, false)};
  const std::vector<FacecamPerson> rows = facecam_status_rows(t, outputs);
  const std::vector<FacecamPerson> want = {
      {6, "p6", "Held", 0u, false, true, Box{6, 1, 2, 3}},
      {9, "p9", "Far", 1u, false, true, std::nullopt},
      {4, "p4", "Mina", 3u, true, true, Box{4, 1, 2, 3}},
      {2, std::nullopt, "Track 2", std::nullopt, false, false, Box{2, 1, 2, 3}},
      {7, std::nullopt, "Track 7", std::nullopt, true, false, Box{7, 1, 2, 3}},
  };
  EXPECT_EQ(rows, want);
  // A registered person whose face drives no slot (not verified) is not tracked.
  const std::vector<FaceTrackOutput> unverified = {out(4, {}, false)};
  EXPECT_FALSE(facecam_status_rows(t, unverified)[2].tracked);
}

// ---- Real runs ------------------------------------------------------------------------------------

// What the callbacks of a run saw.
struct Seen {
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::array<float, 52>>> faces;
  std::uint64_t frames = 0;
  std::size_t face_count() {
    std::lock_guard lock(m);
    return faces.size();
  }
  std::optional<std::array<float, 52>> last_of(std::uint64_t slot) {
    std::lock_guard lock(m);
    for (auto it = faces.rbegin(); it != faces.rend(); ++it) {
      if (it->first == slot) return it->second;
    }
    return std::nullopt;
  }
};

// A run on its own thread, set up as the webcam source does it.
class RunThread {
 public:
  RunThread(const fs::path& runtime, const fs::path& video, const fs::path& store) {
    facecam_identity_store_set_path(store, kFacecamSlots);
    facecam_status_update([&](FacecamStatus& s) {
      s = FacecamStatus{};
      s.running = true;
      s.source = video.string();
      s.max_people = kFacecamSlots;
    });
    facecam_tracker_running_set(true);
    thread_ = std::thread([this, runtime, video, store] {
      LiveConfig config;
      config.file = video.string();
      config.height = 720;
      LiveCallbacks cb;
      cb.should_stop = [this] { return stop_.load(); };
      cb.on_started = [this] {
        std::lock_guard lock(seen.m);
        ++seen.frames;
      };
      cb.on_face = [this](std::uint64_t slot, const std::array<float, 52>& v) {
        std::lock_guard lock(seen.m);
        seen.faces.emplace_back(slot, v);
      };
      LiveOptions options;
      options.runtime = runtime;
      options.intra_op_threads = 1;
      result_ = facecam_live_run(config, store, video.string(), cb, options);
      facecam_tracker_running_set(false);
      done_.store(true);
    });
  }
  ~RunThread() { stop(); }
  // The run's result once it has ended.
  std::string stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return outcome(result_);
  }
  bool done() const { return done_.load(); }
  Seen seen;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  base::Status<std::string> result_ = base::Ok{};
  std::thread thread_;
};

template <class F>
bool wait_until(F&& ok, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

std::optional<FacecamPerson> row_of(std::uint32_t track) {
  for (const FacecamPerson& p : facecam_status_snapshot().people) {
    if (p.track_id == track) return p;
  }
  return std::nullopt;
}

class LiveRunTest : public LiveStateTest {
 protected:
  void SetUp() override {
    LiveStateTest::SetUp();
    if (!face_models().dir) GTEST_SKIP() << face_models().why;
    if (!facecamtest::ort_library()) GTEST_SKIP() << "no ONNX Runtime in tests/ort";
    runtime_ = dir_ / "facecam";
    fs::create_directories(runtime_ / "ort");
    fs::create_directories(runtime_ / "models");
    fs::create_symlink(*facecamtest::ort_library(), runtime_ / "ort" / "libonnxruntime.so.1");
    for (std::string_view m : kModelFiles) fs::create_symlink(*face_models().dir / m, runtime_ / "models" / m);
    // A green face that stands still, looped by the reader.
    std::string raw;
    for (int i = 0; i < 30; ++i) {
      Frame f(640, 360);
      f.square(300.0f, 180, 110, 0, 255, 0);
      raw.append(reinterpret_cast<const char*>(f.rgb.data()), f.rgb.size());
    }
    const fs::path raw_path = write("frames.raw", raw);
    video_ = dir_ / "face.nut";
    auto enc = testsupport::run_program(
        {"ffmpeg", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "640x360", "-r", "30", "-i",
         raw_path.string(), "-c:v", "rawvideo", "-pix_fmt", "rgb24", video_.string()},
        dir_);
    ASSERT_EQ(enc.status, 0) << enc.err;
  }
  // The anonymous face of the video, once the run shows it.
  std::optional<FacecamPerson> visible_face() {
    std::optional<FacecamPerson> out;
    wait_until([&] {
      for (const FacecamPerson& p : facecam_status_snapshot().people) {
        if (!p.registered && p.tracked) out = p;
      }
      return out.has_value();
    });
    return out;
  }
  fs::path runtime_;
  fs::path video_;
};

TEST_F(LiveRunTest, ARegisteredFaceDrivesItsSlotAndIsKnownAgainAfterARestart) {
  // Someone registered earlier, whose face is not in the video.
  ASSERT_TRUE(identity_store_write(store_, IdentityStore{1, 20, {{4, "Gone", 0, {embedding(-0.05f)}}}}));
  std::uint32_t track = 0;
  {
    RunThread run(runtime_, video_, store_);
    const auto face = visible_face();
    ASSERT_TRUE(face) << "no face seen";
    EXPECT_EQ(face->name, "Track " + std::to_string(face->track_id));
    EXPECT_FALSE(face->person_id);
    EXPECT_FALSE(face->slot);
    ASSERT_TRUE(face->bbox);
    EXPECT_GE(face->track_id, 20u);  // ids go on from the store's next id
    const FacecamStatus st = facecam_status_snapshot();
    EXPECT_TRUE(st.running);
    EXPECT_EQ(st.width, 640u);
    EXPECT_EQ(st.height, 360u);
    EXPECT_EQ(st.provider, "CPU");
    const auto gone = row_of(4);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, (FacecamPerson{4, "p4", "Gone", 0u, false, true, std::nullopt}));
    EXPECT_EQ(run.seen.face_count(), 0u);  // an anonymous face drives nothing

    track = face->track_id;
    EXPECT_EQ(
        outcome(facecam_identity_command(register_track(track, "민지", 0))),
        "slot 0은 이미 Gone (p4)에게 등록돼 있어요. 다른 slot을 고르거나, 장치 페이지의 얼굴 카드에서 그 사람의 등록을 "
        "먼저 지워 주세요");
    EXPECT_EQ(outcome(facecam_identity_command(register_track(track, "민지", 2))), "ok");
    // The store holds the person as soon as the answer came.
    auto stored = identity_store_read_file(store_);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->people.size(), 2u);
    EXPECT_EQ(stored->people[1].id, track);
    EXPECT_EQ(stored->people[1].name, "민지");
    EXPECT_EQ(stored->people[1].slot, 2u);

    ASSERT_TRUE(wait_until([&] { return run.seen.face_count() > 5; })) << "no face for slot 2";
    {
      std::lock_guard lock(run.seen.m);
      for (const auto& [slot, v] : run.seen.faces) {
        EXPECT_EQ(slot, 2u);
        for (float x : v) EXPECT_TRUE(x >= 0.0f && x <= 1.0f);
      }
    }
    ASSERT_TRUE(wait_until([&] {
      const auto r = row_of(track);
      return r && r->registered && r->tracked && r->slot == 2u && r->person_id == "p" + std::to_string(track);
    }));
    // The face stands still, so its values settle. Gains from 0.2 to 5 multiply them and the
    // product is limited to 0..1, as numpy's float32 arithmetic has it; tongueOut, which the
    // model has not, stays 0.
    ASSERT_TRUE(wait_until([&] { return run.seen.face_count() > 40; }));
    const auto plain = run.seen.last_of(2);
    ASSERT_TRUE(plain);
    ArkitGains gains;
    for (std::size_t i = 0; i < 52; ++i) gains[i] = 0.2f + 4.8f * static_cast<float>((i * 37) % 52) / 51.0f;
    facecam_gains_set(gains);
    const std::size_t before = run.seen.face_count();
    ASSERT_TRUE(wait_until([&] { return run.seen.face_count() > before + 3; }));
    const auto boosted = run.seen.last_of(2);
    std::string script = "import numpy as np\nv = np.array([";
    for (float v : *plain) script += std::to_string(v) + ",";
    script += "], np.float32)\ng = np.array([";
    for (float g : gains) script += std::to_string(g) + ",";
    script += "], np.float32)\nprint(' '.join(repr(float(x)) for x in np.clip(v * g, 0, 1)))\n";
    auto numpy = testsupport::run_program({facecamtest::kPython, "-c", script}, dir_);
    ASSERT_EQ(numpy.status, 0) << numpy.err;
    std::istringstream want(numpy.out);
    int saturated = 0;
    for (std::size_t i = 0; i < 52; ++i) {
      double w = -1;
      want >> w;
      // The values printed to numpy are rounded to six decimals.
      EXPECT_NEAR((*boosted)[i], w, 1e-4 * gains[i] + 1e-5) << arkit_names[i];
      if ((*boosted)[i] == 1.0f) ++saturated;
    }
    EXPECT_GT(saturated, 0);
    EXPECT_EQ((*plain)[51], 0.0f);
    EXPECT_EQ((*boosted)[51], 0.0f);
    facecam_gains_set(std::nullopt);
    EXPECT_EQ(run.stop(), "ok");
  }
  EXPECT_FALSE(facecam_tracker_running());

  // Stopped: the person is listed from the store, not tracked.
  const auto listed = row_of(track);
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->tracked);
  EXPECT_FALSE(listed->bbox);

  // A request that waited in vain is not carried out by the next run.
  facecam_tracker_running_set(true);
  EXPECT_EQ(outcome(facecam_identity_command(unregister("p4"))), "tracker did not answer");
  RunThread again(runtime_, video_, store_);
  ASSERT_TRUE(wait_until([&] { return again.seen.face_count() > 3; })) << "the person was not known again";
  EXPECT_EQ(again.seen.last_of(2).has_value(), true);
  ASSERT_TRUE(wait_until([&] { return row_of(4) && row_of(track) && row_of(track)->tracked; }));
  EXPECT_TRUE(row_of(4)->registered);
  EXPECT_EQ(again.stop(), "ok");
  auto stored = identity_store_read_file(store_);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->people.size(), 2u);
  EXPECT_EQ(stored->people[0].name, "Gone");
}

TEST_F(LiveRunTest, RunsEndWithTheirErrors) {
  // A store that breaks its rules ends the run before the camera opens.
  ASSERT_TRUE(identity_store_write(store_, IdentityStore{2, 1, {}}));
  {
    RunThread run(runtime_, video_, store_);
    ASSERT_TRUE(wait_until([&] { return run.done(); }));
    EXPECT_EQ(run.stop(),
              "등록된 얼굴 파일 facecam_people.json을 읽지 못했어요 (Unsupported identity store version 2). 파일은 "
              "그대로 두었어요: facecam_people.json을 고치거나 다른 곳으로 옮기면 얼굴 추적이 다시 시작돼요 (옮기면 "
              "얼굴을 다시 등록해야 해요)");
  }
  EXPECT_EQ(slurp(store_), R"({"version":2,"next_id":1,"people":[]})");
  fs::remove(store_);
  // A missing model file names its stage.
  fs::remove(runtime_ / "models" / "face_blendshapes.onnx");
  {
    RunThread run(runtime_, video_, store_);
    ASSERT_TRUE(wait_until([&] { return run.done(); }));
    EXPECT_TRUE(run.stop().starts_with("blendshapes: ")) << run.stop();
  }
  EXPECT_FALSE(fs::exists(store_));
  // A model file that is there but does not load is named, and the runtime is not ready while
  // that file stays as it is.
  runtime_status_reset();
  const fs::path blend = runtime_ / "models" / "face_blendshapes.onnx";
  fs::remove(blend);  // the link, not the shared model behind it
  std::ofstream(blend) << "not a model at all";
  {
    RunThread run(runtime_, video_, store_);
    ASSERT_TRUE(wait_until([&] { return run.done(); }));
    EXPECT_TRUE(run.stop().starts_with("얼굴 추적 모델 파일이 손상됐어요: face_blendshapes.onnx (")) << run.stop();
  }
  ASSERT_TRUE(runtime_broken_text());
  EXPECT_TRUE(runtime_broken_text()->starts_with("얼굴 추적 모델 파일이 손상됐어요: face_blendshapes.onnx ("));
  EXPECT_FALSE(runtime_ready(dir_));
  const RuntimeStatus report = runtime_status_report();
  EXPECT_EQ(report.phase, "error");
  EXPECT_EQ(report.error, runtime_broken_text());
  fs::remove(blend);
  fs::create_symlink(*face_models().dir / "face_blendshapes.onnx", blend);
  EXPECT_FALSE(runtime_broken_text());
  runtime_status_reset();
  // A model that loads but whose output is the wrong size cannot run either: the run ends on
  // the first face, and the runtime is not ready while that file stays as it is.
  fs::remove(blend);
  fs::create_symlink(*face_models().dir / "short" / "face_blendshapes.onnx", blend);
  {
    RunThread run(runtime_, video_, store_);
    ASSERT_TRUE(wait_until([&] { return run.done(); }));
    EXPECT_EQ(run.stop(),
              "얼굴 추적 모델 파일이 손상됐어요: face_blendshapes.onnx (model output Identity holds 40 values, 52 "
              "needed)");
  }
  EXPECT_EQ(runtime_status_report().phase, "error");
  EXPECT_FALSE(runtime_ready(dir_));
  fs::remove(blend);
  fs::create_symlink(*face_models().dir / "face_blendshapes.onnx", blend);
  EXPECT_FALSE(runtime_broken_text());
  runtime_status_reset();
  // No runtime folder at all: what holds it up, as it is.
  LiveConfig config;
  config.file = video_.string();
  LiveOptions none;
  none.runtime = std::nullopt;
  if (!runtime_dir()) {
    EXPECT_EQ(outcome(facecam_live_run(config, store_, video_.string(), {}, none)),
              "얼굴 추적 파일이 아직 설치되지 않았어요. 씬이 열려 있으면 인터넷에서 저절로 내려받아요");
  }
}

// A stop asked while the models load ends the run where it is seen: a model not built yet is
// never built (missing ones would fail the run) and the input is never opened.
TEST_F(LiveRunTest, AStopWhileTheModelsLoadEndsTheRunBeforeTheInputOpens) {
  struct Case {
    const char* when;
    bool other_models;  // false: only the first model is there
    int stop_from;      // should_stop answers true from this ask on
  };
  for (const Case& c : {Case{"while the first model is built", false, 2}, Case{"after the last model", true, 5}}) {
    SCOPED_TRACE(c.when);
    for (std::size_t i = 1; i < kModelFiles.size(); ++i) {
      const fs::path file = runtime_ / "models" / kModelFiles[i];
      fs::remove(file);
      if (c.other_models) fs::create_symlink(*face_models().dir / kModelFiles[i], file);
    }
    facecam_status_update([](FacecamStatus& s) { s = FacecamStatus{}; });
    LiveConfig config;
    config.file = video_.string();
    config.height = 720;
    LiveOptions options;
    options.runtime = runtime_;
    options.intra_op_threads = 1;
    int asked = 0;
    bool framed = false;
    LiveCallbacks cb;
    cb.should_stop = [&] { return ++asked >= c.stop_from; };
    cb.on_started = [&] { framed = true; };
    EXPECT_EQ(outcome(facecam_live_run(config, store_, video_.string(), cb, options)), "ok");
    EXPECT_FALSE(framed);
    const FacecamStatus status = facecam_status_snapshot();
    EXPECT_EQ(status.width, 0u);
    EXPECT_EQ(status.provider, "");
    EXPECT_FALSE(fs::exists(store_));
  }
}

// A caller's callback that throws ends the run, but what the run learned (here the id it gave
// the video's face) is still saved.
TEST_F(LiveRunTest, ACallbackThatThrowsStillSavesTheStore) {
  facecam_identity_store_set_path(store_, kFacecamSlots);
  facecam_tracker_running_set(true);
  LiveConfig config;
  config.file = video_.string();
  config.height = 720;
  LiveOptions options;
  options.runtime = runtime_;
  options.intra_op_threads = 1;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  LiveCallbacks cb;
  cb.should_stop = [&] { return std::chrono::steady_clock::now() > give_up; };
  cb.on_started = [] {
    for (const FacecamPerson& p : facecam_status_snapshot().people) {
      if (p.tracked) throw std::runtime_error("caller failed");
    }
  };
  EXPECT_THROW(static_cast<void>(facecam_live_run(config, store_, video_.string(), cb, options)), std::runtime_error);
  auto stored = identity_store_read_file(store_);
  ASSERT_TRUE(stored) << "the store was not saved";
  EXPECT_GT(stored->next_id, 1u);
  EXPECT_TRUE(stored->people.empty());
}

TEST_F(LiveRunTest, ThirtyTwoClientsPollingAndRegisteringNeverHoldTheRunUp) {
  RunThread run(runtime_, video_, store_);
  const auto face = visible_face();
  ASSERT_TRUE(face) << "no face seen";
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> answers{0};
  std::atomic<int> wrong{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 32; ++c) {
    clients.emplace_back([&, c] {
      while (!stop.load()) {
        if (c % 4 == 0) {
          // Slot 99 is refused by the running tracker, so nothing changes. On a loaded machine a
          // request may also wait out its bounded wait before the tracker takes it up: that is its
          // answer then, and it changes nothing either.
          auto r = facecam_identity_command(register_track(face->track_id, "X", 99));
          if (!r && r.error() == "slot은 0부터 15까지예요") {
            ++refused;
          } else if (r || r.error() != "tracker did not answer") {
            ++wrong;
          }
        } else {
          const FacecamStatus s = facecam_status_snapshot();
          if (!s.running) ++wrong;
        }
        ++answers;
      }
    });
  }
  std::uint64_t frames_before = 0;
  {
    std::lock_guard lock(run.seen.m);
    frames_before = run.seen.frames;
  }
  // The run goes on taking frames (30 a second) while they ask.
  const bool going = wait_until([&] {
    std::lock_guard lock(run.seen.m);
    return run.seen.frames > frames_before + 30;
  });
  stop.store(true);
  for (auto& t : clients) t.join();
  EXPECT_TRUE(going);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_GT(answers.load(), 32u);
  EXPECT_EQ(run.stop(), "ok");
  // Nobody was registered: the store written at the end keeps only the next id.
  auto stored = identity_store_read_file(store_);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->people.empty());
}

}  // namespace
}  // namespace plimo::facecam
