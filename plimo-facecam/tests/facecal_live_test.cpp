// The calibration feed and the preview beside a real run: the tiny models and ONNX Runtime over a
// generated video of one face. A recording's feed gets that face's samples (its identity, the
// frame's capture instant, 52 values and 490 features); the window's picture requests get JPEGs
// that ffmpeg decodes, and with faces hidden the face's colour is gone from them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "plimo/facecam/calibration_feed.hpp"
#include "plimo/facecam/live.hpp"
#include "plimo/facecam/preview.hpp"
#include "plimo/facecam/runtime_dir.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/face_models_support.hpp"
#include "support/facecam_test_support.hpp"

namespace plimo::facecam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool wait_until(F&& ok, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

class FacecalLiveTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!facecamtest::face_models().dir) GTEST_SKIP() << facecamtest::face_models().why;
    if (!facecamtest::ort_library()) GTEST_SKIP() << "no ONNX Runtime in tests/ort";
    runtime_ = dir_ / "facecam";
    fs::create_directories(runtime_ / "ort");
    fs::create_directories(runtime_ / "models");
    fs::create_symlink(*facecamtest::ort_library(), runtime_ / "ort" / "libonnxruntime.so.1");
    for (std::string_view m : kModelFiles) {
      fs::create_symlink(*facecamtest::face_models().dir / m, runtime_ / "models" / m);
    }
    // A green face that stands still, looped by the reader.
    std::string raw;
    for (int i = 0; i < 30; ++i) {
      facecamtest::Frame f(640, 360);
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
    facecam_identity_store_set_path(dir_ / "people.json", kFacecamSlots);
    facecam_tracker_running_set(true);
    run_ = std::thread([this] {
      LiveConfig config;
      config.file = video_.string();
      config.height = 720;
      LiveCallbacks cb;
      cb.should_stop = [this] { return stop_.load(); };
      cb.on_started = [] {};
      cb.on_face = [](std::uint64_t, const std::array<float, 52>&) {};
      LiveOptions options;
      options.runtime = runtime_;
      options.intra_op_threads = 1;
      (void)facecam_live_run(config, dir_ / "people.json", video_.string(), cb, options);
    });
  }
  void TearDown() override {
    stop_.store(true);
    if (run_.joinable()) run_.join();
    facecam_tracker_running_set(false);
    facecam_identity_store_set_path(std::nullopt, kFacecamSlots);
    facecam_preview_set_mode(0);
    TempDirTest::TearDown();
  }
  // ffmpeg's pixels of a stored picture.
  std::vector<std::uint8_t> decode(const PreviewPicture& pic, std::size_t& width, std::size_t& height) {
    const fs::path jpg = dir_ / ("p" + std::to_string(pic.seq) + ".jpg");
    std::ofstream(jpg, std::ios::binary)
        .write(reinterpret_cast<const char*>(pic.jpeg->data()), static_cast<std::streamsize>(pic.jpeg->size()));
    const auto probe = testsupport::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "stream=width,height", "-of", "csv=p=0", jpg.string()},
                                                dir_);
    if (probe.status != 0 || std::sscanf(probe.out.c_str(), "%zu,%zu", &width, &height) != 2) return {};
    const fs::path raw = dir_ / "p.rgb";
    const auto r = testsupport::run_program(
        {"ffmpeg", "-v", "error", "-y", "-i", jpg.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()}, dir_);
    if (r.status != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path runtime_;
  fs::path video_;
  std::atomic<bool> stop_{false};
  std::thread run_;
};

TEST_F(FacecalLiveTest, TheRunFeedsARecordingAndDrawsThePictures) {
  // The run's face becomes visible.
  std::uint32_t track = 0;
  ASSERT_TRUE(wait_until([&] {
    for (const FacecamPerson& p : facecam_status_snapshot().people) {
      if (p.tracked) track = p.track_id;
    }
    return track != 0;
  }));

  // A recording's feed.
  const base::MonoTime opened = std::chrono::steady_clock::now();
  FacecalFeed feed = facecal_feed_open();
  std::vector<FacecalCamSample> got;
  ASSERT_TRUE(wait_until([&] {
    while (auto s = feed.samples.try_recv()) got.push_back(std::move(*s));
    return got.size() >= 10;
  }));
  facecal_feed_close(feed.id);
  for (const FacecalCamSample& s : got) {
    EXPECT_EQ(s.track_id, track);
    EXPECT_GE(s.captured_at, opened - 1s);  // the frame's own instant, not the offer's
    EXPECT_LE(s.captured_at, std::chrono::steady_clock::now());
    EXPECT_EQ(s.features.size(), 490u);
    for (float v : s.blendshapes) EXPECT_TRUE(std::isfinite(v));
  }
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].captured_at, got[i - 1].captured_at);

  // Pictures while the window asks; the overlay in the face's colour on the camera picture.
  facecam_preview_set_mode(0);
  std::uint64_t seen = facecam_preview_take().seq;
  PreviewPicture pic;
  ASSERT_TRUE(wait_until([&] {
    pic = facecam_preview_take();
    return pic.seq > seen + 1 && pic.jpeg;
  }));
  std::size_t w = 0, h = 0;
  std::vector<std::uint8_t> px = decode(pic, w, h);
  ASSERT_EQ(w, 640u);
  ASSERT_EQ(h, 360u);
  ASSERT_EQ(px.size(), w * h * 3);
  auto green_at = [&](std::size_t x, std::size_t y) {
    const std::uint8_t* p = px.data() + (y * w + x) * 3;
    return p[0] < 60 && p[1] > 200 && p[2] < 60;
  };
  auto green_count = [&] {
    std::size_t n = 0;
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) n += green_at(x, y) ? 1 : 0;
    }
    return n;
  };
  EXPECT_GT(green_count(), 3000u);  // the face itself is shown (110 x 110, lines drawn over it)

  // Faces hidden: nothing of the face's green is left in the picture.
  facecam_preview_set_mode(2);
  seen = facecam_preview_take().seq;
  ASSERT_TRUE(wait_until([&] {
    pic = facecam_preview_take();
    return pic.seq > seen + 1;  // a picture made after the mode changed
  }));
  px = decode(pic, w, h);
  ASSERT_EQ(px.size(), 640u * 360 * 3);
  EXPECT_EQ(green_count(), 0u);
}

}  // namespace
}  // namespace plimo::facecam
