// The webcam face source and the settings the runtime publishes to the tracker: the tracker's
// value order against the engine's ARKit table, the labels, the publication of every live
// setting, and a source whose run fails reporting it in its status and the shared status
// without touching the preview mode.
#include <gtest/gtest.h>

#include "plimo/app/runtime/facecam_source.hpp"
#include "plimo/app/runtime/runtime_links.hpp"
#include "plimo/app/runtime/views/facecam.hpp"
#include "plimo/app/services/facecam/runtime_transport.hpp"
#include "plimo/facecam/arkit.hpp"
#include "plimo/facecam/live.hpp"
#include "plimo/facecam/preview.hpp"
#include "plimo/facecam/refine.hpp"
#include "plimo/facecam/runtime_dir.hpp"
#include "plimo/facecam/runtime_install.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/vmc/arkit.hpp"

namespace plimo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FacecamSource, EveryTrackerValueLandsUnderItsOwnNameInTheEngine) {
  // map[i] holds the place in the engine's table of the tracker's value number i, or nothing when
  // the engine has no such name.
  const FacecamIndexMap map = facecam_index_map();
  // The engine's table is alphabetical; the tracker's starts with the eyes.
  const std::vector<std::pair<std::string_view, std::size_t>> known = {
      {"eyeBlinkLeft", 8}, {"tongueOut", 51}, {"browDownLeft", 0}, {"jawOpen", 24}, {"mouthClose", 26}};
  for (const auto& [name, at] : known) {
    // A name that is not found gives the distance to end(), so the bound check has to stand before
    // map[i] is indexed.
    const auto i = static_cast<std::size_t>(std::find(facecam::arkit_names.begin(), facecam::arkit_names.end(), name) -
                                            facecam::arkit_names.begin());
    ASSERT_LT(i, 52u) << name;
    EXPECT_EQ(map[i], at) << name;
  }
  // Two tracker values sent to the same engine place would collapse into one entry here, so a
  // final size of 52 shows that the mapping is one to one.
  std::set<std::size_t> places;
  for (std::size_t i = 0; i < 52; ++i) {
    SCOPED_TRACE(std::string(facecam::arkit_names[i]));
    ASSERT_TRUE(map[i]);
    places.insert(*map[i]);
    // One value is set per round and the rest stay zero, so a value that lands under a wrong name
    // shows up twice: its own name reads 0 and another reads 0.75. The number 0.75 is exact in a
    // float, which allows the plain equality checks.
    std::array<float, 52> one{};
    one[i] = 0.75f;
    const core::FaceFrame frame = facecam_face_frame(map, one);
    EXPECT_FALSE(frame.head_pose);
    for (std::size_t k = 0; k < frame.values.size(); ++k) {
      if (vmc::arkit_name(k) == facecam::arkit_names[i]) {
        EXPECT_EQ(frame.values[k], 0.75f);
      } else {
        EXPECT_EQ(frame.values[k], 0.0f) << vmc::arkit_name(k);
      }
    }
  }
  EXPECT_EQ(places.size(), 52u);
  // Each of the blendshape model's outputs but the neutral score reaches a name of its own.
  const auto model = facecam::arkit_index_map();
  std::set<std::string_view> reached;
  for (std::size_t i = 0; i < 52; ++i) {
    // An output without a place in the tracker's order is accepted only if it is the neutral
    // score. That leaves 51 of the 52 outputs to be reached below.
    if (!model[i].found) {
      EXPECT_EQ(facecam::model_blendshape_names[i], "_neutral");
      continue;
    }
    // This takes two steps: the model's output i gives a position in the tracker's order, and that
    // position gives the place in the engine's table. The names at both ends must agree.
    const auto engine = map[model[i].position];
    ASSERT_TRUE(engine);
    EXPECT_EQ(vmc::arkit_name(*engine), facecam::model_blendshape_names[i]);
    reached.insert(vmc::arkit_name(*engine));
  }
  EXPECT_EQ(reached.size(), 51u);
}

TEST(FacecamSource, Labels) {
  // A file takes precedence over a camera name that is also set. With neither, the label is still
  // the camera prefix with its trailing space.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"USB Camera", "", "카메라 USB Camera"}, {"", "", "카메라 "}, {"USB Camera", "/v/a.mp4", "영상 파일"}};
  for (const auto& [camera, file, label] : cases) {
    core::FaceCamera c;
    c.camera = camera;
    c.file = file;
    EXPECT_EQ(facecam_source_label(c), label);
  }
}

TEST(FacecamViews, BothFormsWriteTheSameKeysWithTheirOwnNumbers) {
  facecam::FacecamStatus s;
  s.running = true;
  s.source = "cam";
  s.provider = "CPU";
  // JSON has no NaN or infinity. Both forms must write null for them, here as well as in stage_ms
  // and in the third bbox number.
  s.fps = std::nan("");
  s.width = 640;
  s.height = 360;
  s.max_people = 16;
  s.stage_ms = {2.0, 0.5, std::numeric_limits<double>::infinity(), 0.0};
  facecam::FacecamPerson a;
  a.track_id = 3;
  a.person_id = "p3";
  a.name = "민지";
  a.slot = 0;
  a.tracked = true;
  a.registered = true;
  a.bbox = facecam::Box{0.1f, 0.05f, std::nanf(""), 2.0f};
  // The second person leaves person_id, slot and bbox unset. The keys must still be written, as
  // null, so that a reader finds the same keys for each person.
  facecam::FacecamPerson b;
  b.track_id = 8;
  b.name = "Track 8";
  s.people = {a, b};
  // Head and tail are shared by both forms, and only the first two bbox numbers differ. The value
  // tree shows the float 0.1f widened to a double, 0.10000000149011612, while the writer gives the
  // shortest text for the float, 0.1.
  const std::string head = R"({"running":true,"error":null,"source":"cam","provider":"CPU","fps":null,"width":640,)"
                           R"("height":360,"max_people":16,"people":[{"track_id":3,"person_id":"p3","name":"민지",)"
                           R"("slot":0,"tracked":true,"registered":true,"bbox":[)";
  const std::string tail = R"(,null,2.0]},{"track_id":8,"person_id":null,"name":"Track 8","slot":null,)"
                           R"("tracked":false,"registered":false,"bbox":null}],"stage_ms":[2.0,0.5,null,0.0],)"
                           R"("refine":false,"refine_error":null})";
  EXPECT_EQ(base::json::to_compact(facecam_status_to_value(s)),
            head + "0.10000000149011612,0.05000000074505806" + tail);
  std::string text;
  base::json::Writer w(text);
  facecam_status_to_json(w, s);
  EXPECT_EQ(text, head + "0.1,0.05" + tail);
}

class FacecamPublish : public testsupport::TempDirTest {
 protected:
  // These settings are kept outside the fixture object and would outlive it. Without the resets a
  // later test would start with this one's gains, preview mode and paths below dir_.
  void TearDown() override {
    facecam::facecam_identity_store_set_path(std::nullopt, facecam::kFacecamSlots);
    facecam::facecam_gains_set(std::nullopt);
    facecam::facecam_refine_set_path(std::nullopt);
    facecam::facecam_preview_set_mode(0);
    TempDirTest::TearDown();
  }
};

TEST_F(FacecamPublish, EveryPassPublishesTheLiveSettings) {
  core::DataPaths paths;
  paths.data_dir = dir_;
  const auto tracking = facecam_face_tracking();
  core::Settings s;
  s.face.enabled = false;  // published all the same
  // 5 is beyond the highest preview mode and must be published as 2.
  s.face.camera.preview = 5;
  s.face.camera.refine = true;
  // Gains are given by name but published as a full table in the tracker's order: jawOpen gets 2,
  // names not listed get the neutral 1, and a name the tracker does not know is dropped.
  s.face.camera.gains = {{"jawOpen", 2.0f}, {"notAName", 3.0f}};
  tracking->publish_settings(s, paths);
  EXPECT_EQ(facecam::facecam_preview_mode(), 2);
  const auto gains = facecam::facecam_gains();
  ASSERT_TRUE(gains);
  for (std::size_t i = 0; i < 52; ++i) EXPECT_EQ((*gains)[i], facecam::arkit_names[i] == "jawOpen" ? 2.0f : 1.0f);
  EXPECT_EQ(facecam::facecam_refine_path().path, dir_ / "facemodel" / "face_refine.json");
  // The store path: the status lists the store's persons.
  ASSERT_TRUE(facecam::identity_store_write(dir_ / "facecam_people.json",
                                            {1, 2, {{1, "A", 3, {std::vector<float>(128, 0.5f)}}}}));
  const auto st = facecam::facecam_status_snapshot();
  ASSERT_EQ(st.people.size(), 1u);
  EXPECT_EQ(st.people[0].slot, 3u);

  s.face.camera.preview = 1;
  s.face.camera.refine = false;
  // A table in which each gain is 1 would change nothing, so no table is published at all. The
  // same call must also withdraw the refine path set by the first pass.
  s.face.camera.gains = {{"jawOpen", 1.0f}};
  tracking->publish_settings(s, paths);
  EXPECT_EQ(facecam::facecam_preview_mode(), 1);
  EXPECT_FALSE(facecam::facecam_gains());
  EXPECT_FALSE(facecam::facecam_refine_path().path);
}

TEST_F(FacecamPublish, ARunThatFailsIsReportedAndLeavesThePreviewModeAlone) {
  if (facecam::runtime_dir()) GTEST_SKIP() << "a face-tracking runtime is installed where the program looks";
  // The download status is shared by the whole process, so what an earlier test left there could
  // replace the message expected here.
  facecam::runtime_status_reset();
  const std::string missing = "얼굴 추적 파일이 아직 설치되지 않았어요. 씬이 열려 있으면 인터넷에서 저절로 내려받아요";
  // The mode differs on purpose from camera.preview, which is 0 below. If the source published its
  // own camera settings, the check for 2 at the end would fail.
  facecam::facecam_preview_set_mode(2);
  facecam::facecam_tracker_running_set(false);
  auto [tx, rx] = base::channel_bounded<sources::SourceEvent>(core::events::kFramesChannelCapacity);
  core::FaceCamera camera;
  camera.file = (dir_ / "clip.mp4").string();
  camera.preview = 0;
  std::vector<sources::ev::Status> seen;
  {
    sources::SourceHandle handle = spawn_facecam_source(camera, dir_ / "facecam_people.json", tx);
    // Events other than statuses are skipped. The 30 s limit applies to each event, not to the
    // loop as a whole.
    while (seen.size() < 2) {
      auto e = rx.recv_timeout(30s);
      ASSERT_TRUE(e) << "no status";
      if (auto* st = std::get_if<sources::ev::Status>(&*e)) seen.push_back(*st);
    }
    const auto status = facecam::facecam_status_snapshot();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.source, camera.file);
    EXPECT_EQ(status.max_people, 16u);
    EXPECT_EQ(status.error, missing);
    // The source keeps telling what holds the runtime up: here a download that could not start.
    facecam::DownloadOptions options;
    // The thread for the download is refused, so the start returns false and the text of this
    // error has to come out in the source's status.
    options.spawn = [](std::string, std::function<void()>) -> base::Result<base::NamedThread, std::string> {
      return base::unexpected(std::string("no threads left"));
    };
    EXPECT_FALSE(facecam::runtime_start_download(dir_ / "facecam", nullptr, options));
    const std::string refused = "얼굴 추적 파일 받기를 시작하지 못했어요: no threads left";
    // (A glimpse of the moment it was about to start may come first.)
    bool told = false;
    while (!told) {
      auto e = rx.recv_timeout(30s);
      ASSERT_TRUE(e) << "no status";
      if (auto* st = std::get_if<sources::ev::Status>(&*e)) told = st->state == sources::SourceState::failed(refused);
    }
    EXPECT_EQ(facecam::facecam_status_snapshot().error, refused);
  }
  facecam::runtime_status_reset();
  // The label of the source travels only with the connecting status. The failed one carries its
  // message in the state and leaves the detail empty.
  EXPECT_EQ(seen[0].source, "face");
  EXPECT_EQ(seen[0].state, sources::SourceState::connecting());
  EXPECT_EQ(seen[0].detail, "영상 파일");
  EXPECT_EQ(seen[1].state, sources::SourceState::failed(missing));
  EXPECT_EQ(seen[1].detail, "");
  EXPECT_EQ(facecam::facecam_preview_mode(), 2);
  EXPECT_FALSE(facecam::facecam_tracker_running());
}

// A camera source waiting for a download that failed shows when it is tried again; once the face
// source is no camera any more (the source stops, the retries with it), nothing keeps saying so.
TEST_F(FacecamPublish, AStoppedSourceTakesItsWaitingTextAlong) {
  if (facecam::runtime_dir()) GTEST_SKIP() << "a face-tracking runtime is installed where the program looks";
  facecam::runtime_status_reset();
  // Time on this clock moves only through advance(), so the retry stays pending for as long as the
  // test needs it to.
  base::ManualClock clock;
  facecam::DownloadOptions options;
  // Nothing listens there: every attempt fails at once.
  options.source.manifest_url = "https://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/runtime.json";
  options.source.public_key = facecam::default_runtime_source().public_key;
  options.clock = &clock;
  options.retry_first = 60s;
  // Declared after the clock, this guard is destroyed before it, also when a failed ASSERT leaves
  // the test early.
  struct StopRetrying {
    base::ManualClock& clock;
    ~StopRetrying() {
      // The worker waits on this test's clock: it must end before the clock goes.
      facecam::runtime_download_stop_retrying();
      EXPECT_TRUE(testsupport::wait_until([&] { return clock.waiting() == 0; }, 60s));
      facecam::runtime_status_reset();
    }
  } stop_retrying{clock};
  ASSERT_TRUE(facecam::runtime_start_download(dir_ / "facecam", https_runtime_transport(), options));
  // Both conditions are needed: the worker has to be parked on the clock, and the status has to
  // show the pending retry, before the text is taken from it. The 60 s of retry_first appear in
  // that text as one minute.
  ASSERT_TRUE(testsupport::wait_until([&] { return clock.waiting() == 1 && facecam::runtime_status().retry_in; }, 60s));
  const facecam::RuntimeStatus failed = facecam::runtime_status();
  ASSERT_EQ(failed.phase, "error");
  const std::string waiting = facecam::runtime_status_text(failed);
  EXPECT_TRUE(waiting.ends_with(". 1분 안에 다시 받아요")) << waiting;

  auto [tx, rx] = base::channel_bounded<sources::SourceEvent>(core::events::kFramesChannelCapacity);
  core::FaceCamera camera;
  camera.file = (dir_ / "clip.mp4").string();
  {
    sources::SourceHandle handle = spawn_facecam_source(camera, dir_ / "facecam_people.json", tx);
    // The source has to pass on the very text of the download status, including the announced
    // retry.
    ASSERT_TRUE(testsupport::wait_until([&] { return facecam::facecam_status_snapshot().error == waiting; }, 60s))
        << facecam::facecam_status_snapshot().error.value_or("(none)");
    // What the runtime does when the face source becomes the phone.
    handle.stop();
    facecam::runtime_download_stop_retrying();
  }
  // The stop is only a request to the worker. The checks below have to wait until it has left the
  // clock and the retry time is gone from the status.
  ASSERT_TRUE(
      testsupport::wait_until([&] { return clock.waiting() == 0 && !facecam::runtime_status().retry_in; }, 60s));
  const facecam::FacecamStatus status = facecam::facecam_status_snapshot();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.error, std::nullopt);
  const facecam::RuntimeStatus after = facecam::runtime_status_report();
  EXPECT_EQ(after.retry_in, std::nullopt);
  // The failure itself remains, but without the ending that announces another attempt.
  EXPECT_EQ(facecam::runtime_status_text(after), "얼굴 추적 파일을 받지 못했어요: " + failed.error.value_or(""));
  // The failure stays on display for as long as nothing changes: a later look says the same.
  clock.advance(std::chrono::minutes(9));
  // Nine minutes are far beyond the 60 s until the first retry, so a retry that was still pending
  // would have come due by now.
  EXPECT_EQ(facecam::facecam_status_snapshot().error, std::nullopt);
  EXPECT_EQ(facecam::runtime_status_text(facecam::runtime_status_report()), facecam::runtime_status_text(after));
}

}  // namespace
}  // namespace plimo::app
