// tools/facecam-replay over a generated video (ffmpeg, lossless): its JSON lines are the
// tracker's outputs of the same frames run in process, registered persons from a store file
// get their slots, and bad arguments or files end it with clear errors.
#include <gtest/gtest.h>

#include <algorithm>

#include "plimo/base/json_read.hpp"
#include "plimo/facecam/identity_store.hpp"
#include "plimo/facecam/tracker.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/face_models_support.hpp"
#include "support/facecam_test_support.hpp"

namespace plimo::facecam {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using facecamtest::face_models;
using facecamtest::floats_of;
using facecamtest::Frame;

const std::string kTool = std::string(PLIMO_BINARY_DIR) + "/tools/facecam-replay/facecam-replay";

class ReplayTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!face_models().dir) GTEST_SKIP() << face_models().why;
  }
  testsupport::RunResult replay(std::vector<std::string> extra) {
    // One thread inside the runtime, as in the tests' own sessions.
    std::vector<std::string> argv = {kTool, "--threads", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testsupport::run_program(argv, dir_);
  }
};

std::vector<Frame> scene() {
  std::vector<Frame> frames;
  for (int i = 0; i < 30; ++i) {
    Frame f(640, 360);
    if (i < 10) f.square(150.0f + 3.0f * static_cast<float>(i), 140, 96, 0, 255, 0);
    if (i >= 20) {
      f.square(200, 200, 96, 0, 255, 0);
      f.square(480, 150, 96, 255, 0, 0);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

TEST_F(ReplayTest, PrintsTheTrackersOutputsFrameByFrame) {
  const auto frames = scene();
  std::string raw;
  for (const auto& f : frames) raw.append(reinterpret_cast<const char*>(f.rgb.data()), f.rgb.size());
  const fs::path raw_path = write("frames.raw", raw);
  const fs::path video = dir_ / "scene.nut";
  auto enc = testsupport::run_program(
      {"ffmpeg", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "640x360", "-r", "30", "-i",
       raw_path.string(), "-c:v", "rawvideo", "-pix_fmt", "rgb24", video.string()},
      dir_);
  ASSERT_EQ(enc.status, 0) << enc.err;

  // The red face belongs to a registered person with slot 2.
  FaceTracker probe = facecamtest::face_tracker();
  ASSERT_TRUE(facecam_tracker_step(probe, frames[25].view(), 0.0));
  ASSERT_EQ(probe.tracks.size(), 2u);
  IdentityStore store{1, 8, {{7, "민지", 2, {probe.tracks[1].gallery[0]}}}};
  const fs::path people = dir_ / "facecam_people.json";
  ASSERT_TRUE(identity_store_write(people, store));

  auto r = replay({video.string(), "--models", face_models().dir->string(), "--ort",
                   facecamtest::ort_library()->string(), "--people", people.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[track] new ID 8\n"), std::string::npos) << r.err;

  FaceTracker t = facecamtest::face_tracker();
  t.tracks.push_back(IdentityTrack{7, 2, store.people[0].gallery, "민지", 0, -1e9, 0, {}, false});
  t.next_track_id = 8;
  std::size_t n = 0;
  std::size_t start = 0;
  bool slot_seen = false;
  while (start < r.out.size()) {
    const std::size_t end = r.out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto line = json::parse(std::string_view(r.out).substr(start, end - start));
    start = end + 1;
    ASSERT_TRUE(line) << line.error().text();
    ASSERT_LT(n, frames.size());
    auto want = facecam_tracker_step(t, frames[n].view(), static_cast<double>(n) / 30.0);
    ASSERT_TRUE(want) << want.error();
    const auto& o = *line->if_object();
    EXPECT_EQ(o.find("frame")->as_f64(), static_cast<double>(n));
    const auto& faces = *o.find("faces")->if_array();
    ASSERT_EQ(faces.size(), want->size()) << "frame " << n;
    for (std::size_t k = 0; k < faces.size(); ++k) {
      const auto& f = *faces[k].if_object();
      const auto& w = (*want)[k];
      EXPECT_EQ(f.find("track_id")->as_f64(), w.track_id);
      EXPECT_EQ(f.find("held")->if_bool() != nullptr && *f.find("held")->if_bool(), w.held);
      if (w.slot) {
        slot_seen = true;
        EXPECT_EQ(f.find("slot")->as_f64(), static_cast<double>(*w.slot));
      } else {
        EXPECT_TRUE(f.find("slot")->is_null());
      }
      EXPECT_EQ(floats_of(*f.find("blendshapes")), std::vector<float>(w.blendshapes.begin(), w.blendshapes.end()));
      EXPECT_EQ(floats_of(*f.find("bbox")), std::vector<float>(w.bbox.begin(), w.bbox.end()));
      EXPECT_EQ(static_cast<float>(f.find("score")->as_f64()), w.score);
    }
    ++n;
  }
  EXPECT_EQ(n, frames.size());
  EXPECT_TRUE(slot_seen);

  auto two = replay({video.string(), "--models", face_models().dir->string(), "--ort",
                     facecamtest::ort_library()->string(), "--max-frames", "2"});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(std::count(two.out.begin(), two.out.end(), '\n'), 2);
}

TEST_F(ReplayTest, BadArgumentsAndFilesEndWithClearErrors) {
  const std::string models = face_models().dir->string();
  const std::string ort = facecamtest::ort_library()->string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{}, 2, "no video"},
      {{"v.nut"}, 2, "no --models folder"},
      {{"v.nut", "--models"}, 2, "--models needs a value"},
      {{"v.nut", "--models", models, "--batch", "x"}, 2, "--batch needs a count"},
      {{"v.nut", "--models", models, "--speed", "2"}, 2, "unknown option --speed"},
      {{"v.nut", "--models", (dir_ / "none").string(), "--ort", ort}, 1, "Error: model not found: "},
      {{"v.nut", "--models", models, "--ort", (dir_ / "no.so").string()}, 1, "Error: failed to load ONNX Runtime"},
      {{"v.nut", "--models", models, "--ort", ort, "--people", write("p.json", "{").string()},
       1,
       "Error: Read registered faces: EOF while parsing"},
      {{"v.nut", "--models", models, "--ort", ort, "--refine", write("r.json", "[2,[],[],[]]").string()},
       1,
       "Error: 학습 모델이 다른 버전용이에요 (모델 2, 앱 1)"},
      {{(dir_ / "missing.nut").string(), "--models", models, "--ort", ort}, 1, "Error: "},
  };
  for (const auto& c : cases) {
    auto r = replay(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
}  // namespace plimo::facecam
