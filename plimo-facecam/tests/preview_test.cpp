// The live preview: the overlay's colours, dots, line widths and face boxes against the drawing
// tables, the three modes (faces hidden leaves no pixel of a planted face), the nearest-neighbour
// downscale, and the pictures the run stores, decoded by Pillow and ffmpeg.
#include "plimo/facecam/preview.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/facecam_test_support.hpp"

namespace plimo::facecam {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

struct Frame {
  std::size_t w, h;
  std::vector<std::uint8_t> rgb;
  Frame(std::size_t w_, std::size_t h_, Rgb fill = {0, 0, 0}) : w(w_), h(h_), rgb(w_ * h_ * 3) {
    for (std::size_t i = 0; i < w * h; ++i) {
      rgb[i * 3] = fill[0];
      rgb[i * 3 + 1] = fill[1];
      rgb[i * 3 + 2] = fill[2];
    }
  }
  RgbImage image() { return {rgb, w, h}; }
  Rgb at(std::size_t x, std::size_t y) const {
    const std::uint8_t* p = rgb.data() + (y * w + x) * 3;
    return {p[0], p[1], p[2]};
  }
  void set(std::size_t x, std::size_t y, Rgb c) {
    std::uint8_t* p = rgb.data() + (y * w + x) * 3;
    p[0] = c[0];
    p[1] = c[1];
    p[2] = c[2];
  }
};

// A face with no finite landmark; the test places the ones it needs.
FaceTrackOutput face(std::uint32_t track_id, bool held = false) {
  FaceTrackOutput f;
  f.track_id = track_id;
  f.held = held;
  f.landmarks.assign(478 * 3, kNan);
  f.bbox = {kNan, kNan, kNan, kNan};
  return f;
}
void place(FaceTrackOutput& f, std::size_t k, float x, float y) {
  f.landmarks[k * 3] = x;
  f.landmarks[k * 3 + 1] = y;
  f.landmarks[k * 3 + 2] = 0;
}

// Every pixel that differs from the fill, with its colour.
std::map<std::pair<std::size_t, std::size_t>, Rgb> changed(const Frame& f, Rgb fill) {
  std::map<std::pair<std::size_t, std::size_t>, Rgb> out;
  for (std::size_t y = 0; y < f.h; ++y) {
    for (std::size_t x = 0; x < f.w; ++x) {
      if (f.at(x, y) != fill) out[{x, y}] = f.at(x, y);
    }
  }
  return out;
}

TEST(PreviewOverlay, ColoursDotsAndLineWidths) {
  struct Case {
    std::size_t width;
    std::uint32_t track_id;
    bool held;
    Rgb colour;
    Rgb dot;
    int thick, offset;
  };
  const std::vector<Case> cases = {
      {1280, 9, false, {80, 200, 255}, {46, 86, 105}, 1, 0},  {1280, 9, true, {92, 112, 122}, {50, 57, 60}, 1, 0},
      {1920, 0, false, {255, 80, 80}, {105, 46, 46}, 2, 1},   {1599, 7, false, {255, 255, 255}, {105, 105, 105}, 1, 0},
      {1600, 14, false, {80, 255, 220}, {46, 105, 93}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " id " + std::to_string(c.track_id));
    Frame f(c.width, 200);
    FaceTrackOutput a = face(c.track_id, c.held);
    place(a, 0, 5.9f, 7.2f);       // a dot at (5, 7)
    place(a, 3, 50.0f, 50.0f);     // odd landmarks carry no dot
    place(a, 469, 100.2f, 50.7f);  // one side of the right iris: 469 -> 470
    place(a, 470, 110.2f, 50.7f);
    place(a, 472, 300.0f, kNan);  // a landmark that is not finite draws nothing
    preview_draw_overlay(f.image(), std::vector{a});
    std::map<std::pair<std::size_t, std::size_t>, Rgb> want;
    want[{5, 7}] = c.dot;
    for (int px = 100; px <= 110; ++px) {
      for (int dy = 0; dy < c.thick; ++dy) {
        for (int dx = 0; dx < c.thick; ++dx) {
          want[{static_cast<std::size_t>(px - c.offset + dx), static_cast<std::size_t>(51 - c.offset + dy)}] = c.colour;
        }
      }
    }
    EXPECT_EQ(changed(f, {0, 0, 0}), want);
  }
}

TEST(PreviewOverlay, LinesAndDotsAreClippedToTheFrame) {
  Frame f(64, 48);
  FaceTrackOutput a = face(2);
  place(a, 469, -5000.0f, 10.4f);  // a line from far outside into the frame
  place(a, 470, 20.0f, 10.4f);
  place(a, 2, -0.5f, 3.0f);  // truncated toward zero: pixel 0
  place(a, 4, 64.0f, 3.0f);  // outside
  preview_draw_overlay(f.image(), std::vector{a});
  std::map<std::pair<std::size_t, std::size_t>, Rgb> want;
  for (std::size_t x = 0; x <= 20; ++x) want[{x, 10}] = track_palette[2];
  want[{0, 3}] = {60, 105, 60};
  EXPECT_EQ(changed(f, {0, 0, 0}), want);

  // A landmark a billion pixels away costs no step per pixel and draws only on its row.
  Frame g(64, 48);
  FaceTrackOutput b = face(2);
  place(b, 469, -1e9f, 30.0f);
  place(b, 470, 20.0f, 30.0f);
  preview_draw_overlay(g.image(), std::vector{b});
  const auto drawn = changed(g, {0, 0, 0});
  EXPECT_FALSE(drawn.empty());
  for (const auto& [xy, colour] : drawn) EXPECT_EQ(xy.second, 30u);
}

// A broken mesh model can place landmarks anywhere a float reaches: beyond 2^53 steps one more
// step is no step at all, and past the float range the line's length overflows. Each line must
// still end, drawing at most on its own row.
TEST(PreviewOverlay, LinesBetweenLandmarksBeyondStepPrecisionEnd) {
  constexpr float kMax = std::numeric_limits<float>::max();
  const struct {
    float xa, xb;
  } cases[] = {{-1e17f, 20.0f}, {-1e20f, 1e20f}, {-1e30f, 1e30f}, {-kMax, kMax}, {kMax, -kMax}, {-kMax, 20.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.xa) + " to " + std::to_string(c.xb));
    for (std::size_t width : {64u, 1920u}) {
      Frame f(width, 48);
      FaceTrackOutput a = face(2);
      place(a, 469, c.xa, 30.0f);
      place(a, 470, c.xb, 30.0f);
      preview_draw_overlay(f.image(), std::vector{a});
      for (const auto& [xy, colour] : changed(f, {0, 0, 0})) EXPECT_TRUE(xy.second == 30u || xy.second == 29u);
    }
  }
}

TEST(PreviewOverlay, HiddenFacesGetTheirBoxes) {
  Frame f(640, 400, {200, 200, 200});
  FaceTrackOutput a = face(1);
  a.bbox = {200, 100, 100, 100};
  FaceTrackOutput none = face(3);
  none.bbox = {10, 10, 0, 50};  // no width and no finite landmark: neither covered nor drawn
  FaceTrackOutput wide = face(4);
  wide.bbox = {kNan, 0, 10, 10};
  place(wide, 477, 638, 398);  // a landmark alone makes a box, clipped to the frame
  preview_hide_faces(f.image(), std::vector{a, none, wide});
  std::map<std::pair<std::size_t, std::size_t>, Rgb> want;
  for (std::size_t y = 70; y < 216; ++y) {
    for (std::size_t x = 178; x < 322; ++x) want[{x, y}] = kPreviewBackground;
  }
  // 638 - 3 .. 638 + 3 across and 398 - 3 .. 398 + 3 down, clipped at 640 x 400.
  for (std::size_t y = 395; y < 400; ++y) {
    for (std::size_t x = 635; x < 640; ++x) want[{x, y}] = kPreviewBackground;
  }
  EXPECT_EQ(changed(f, {200, 200, 200}), want);
}

TEST(PreviewOverlay, MeshOnlyOnNoFacesIsUniform) {
  Frame f(320, 240, {1, 2, 3});
  preview_draw(1, f.image(), {});
  EXPECT_TRUE(changed(f, kPreviewBackground).empty());
  Frame g(320, 240, {1, 2, 3});
  preview_draw(9, g.image(), {});  // any other mode: the overlay alone
  EXPECT_TRUE(changed(g, {1, 2, 3}).empty());
  facecam_preview_set_mode(7);
  EXPECT_EQ(facecam_preview_mode(), 2);
  facecam_preview_set_mode(0);
}

// Faces planted as bright squares with their landmarks spread over them, in a 1280x720 frame.
struct PlantedFaces {
  Frame frame{1280, 720, {30, 60, 90}};
  std::vector<FaceTrackOutput> faces;
  std::vector<std::array<std::size_t, 3>> squares;  // x, y, side
  static constexpr Rgb kSkin{250, 190, 150};
  PlantedFaces() {
    squares = {{100, 100, 160}, {700, 300, 220}, {1150, 600, 100}};
    // Identities whose colours are far from the faces' (a JPEG's ringing around a yellow line
    // comes close to them).
    const std::uint32_t ids[] = {1, 2, 4};
    std::size_t n = 0;
    for (const auto& [x0, y0, side] : squares) {
      for (std::size_t y = y0; y < std::min(y0 + side, frame.h); ++y) {
        for (std::size_t x = x0; x < std::min(x0 + side, frame.w); ++x) frame.set(x, y, kSkin);
      }
      FaceTrackOutput f = face(ids[n++]);
      // The tracker's box is a little smaller than the face; the landmarks cover the square.
      const auto s = static_cast<float>(side);
      f.bbox = {static_cast<float>(x0) + 0.1f * s, static_cast<float>(y0) + 0.1f * s, 0.8f * s, 0.8f * s};
      for (std::size_t k = 0; k < 478; ++k) {
        const float u = static_cast<float>(k % 22) / 21.0f;
        const float v = static_cast<float>(k / 22) / 21.0f;
        place(f, k, static_cast<float>(x0) + u * (s - 1), static_cast<float>(y0) + v * (s - 1));
      }
      faces.push_back(f);
    }
  }
};

bool near(const Rgb& a, const Rgb& b, int tol) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(int(a[i]) - int(b[i])) > tol) return false;
  }
  return true;
}

TEST(PreviewOverlay, HidingFacesLeavesNoPixelOfThem) {
  PlantedFaces p;
  preview_draw(2, p.frame.image(), p.faces);
  for (const auto& [x0, y0, side] : p.squares) {
    for (std::size_t y = y0; y < std::min(y0 + side, p.frame.h); ++y) {
      for (std::size_t x = x0; x < std::min(x0 + side, p.frame.w); ++x) {
        ASSERT_NE(p.frame.at(x, y), PlantedFaces::kSkin) << x << "," << y;
      }
    }
  }
  // The background around the faces stays.
  EXPECT_EQ(p.frame.at(5, 5), (Rgb{30, 60, 90}));
}

TEST(PreviewScale, NearestNeighbourToAtMost960Wide) {
  auto coded = [](std::size_t w, std::size_t h) {
    Frame f(w, h);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        f.set(x, y,
              {static_cast<std::uint8_t>(x & 255), static_cast<std::uint8_t>(y & 255),
               static_cast<std::uint8_t>((x >> 8) | ((y >> 8) << 4))});
      }
    }
    return f;
  };
  auto source_of = [](const std::vector<std::uint8_t>& out, std::size_t ow, std::size_t x, std::size_t y) {
    const std::uint8_t* p = out.data() + (y * ow + x) * 3;
    return std::pair<std::size_t, std::size_t>{p[0] | ((p[2] & 15u) << 8), p[1] | ((p[2] >> 4) << 8)};
  };
  struct Case {
    std::size_t w, h, ow, oh;
    std::vector<std::array<std::size_t, 4>> picks;  // picture x, y -> frame x, y
  };
  const std::vector<Case> cases = {
      {1920, 1080, 960, 540, {{0, 0, 1, 1}, {959, 539, 1919, 1079}, {10, 20, 21, 41}}},
      {1280, 720, 960, 540, {{0, 0, 0, 0}, {1, 1, 2, 2}, {959, 539, 1279, 719}}},
      {640, 480, 640, 480, {{0, 0, 0, 0}, {639, 479, 639, 479}, {17, 33, 17, 33}}},
      {3840, 2160, 960, 540, {{0, 0, 2, 2}, {959, 539, 3838, 2158}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Frame f = coded(c.w, c.h);
    std::vector<std::uint8_t> out;
    const PreviewSize size = preview_downscale(f.rgb, c.w, c.h, out);
    ASSERT_EQ(size.width, c.ow);
    ASSERT_EQ(size.height, c.oh);
    ASSERT_EQ(out.size(), c.ow * c.oh * 3);
    for (const auto& [x, y, fx, fy] : c.picks) {
      EXPECT_EQ(source_of(out, c.ow, x, y), (std::pair{fx, fy})) << x << "," << y;
    }
  }
}

class PreviewPictureTest : public testsupport::TempDirTest {};

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - double(b[i])) * (double(a[i]) - double(b[i]));
  const double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(PreviewPictureTest, TheRunStoresPicturesOnlyWhileAskedAndEveryEightiethMillisecond) {
  // A smooth 1920x1080 picture with planted faces, mode 0 (the camera picture and the overlay).
  facecam_preview_set_mode(0);
  PlantedFaces planted;
  Frame frame(1920, 1080);
  for (std::size_t y = 0; y < frame.h; ++y) {
    for (std::size_t x = 0; x < frame.w; ++x) {
      frame.set(x, y,
                {static_cast<std::uint8_t>(x * 255 / 1919), static_cast<std::uint8_t>(y * 255 / 1079),
                 static_cast<std::uint8_t>(128 + 100 * std::sin(static_cast<double>(x + y) / 300.0))});
    }
  }
  const base::MonoTime start = base::MonoTime{} + 1000s;
  PreviewMaker maker(start);
  const std::uint64_t seq_before = facecam_preview_take(start - 10s).seq;
  auto step = [&](std::chrono::milliseconds at) {
    Frame copy = frame;
    return maker.step(copy.rgb, copy.w, copy.h, planted.faces, start + at);
  };
  // Nobody has asked within the last second.
  EXPECT_FALSE(step(1500ms));
  EXPECT_EQ(facecam_preview_take(start + 1000ms).seq, seq_before);
  EXPECT_FALSE(step(1070ms));  // before 1.08 s
  EXPECT_TRUE(step(1080ms));
  EXPECT_FALSE(step(1159ms));
  EXPECT_TRUE(step(1160ms));
  EXPECT_FALSE(step(2000ms));  // the request is a second old
  const PreviewPicture pic = facecam_preview_take(start + 2000ms);
  EXPECT_EQ(pic.seq, 2u);
  EXPECT_EQ(maker.seq(), 2u);
  ASSERT_TRUE(pic.jpeg);
  EXPECT_TRUE(step(2080ms));
  EXPECT_EQ(facecam_preview_take(start + 2100ms).seq, 3u);
  // The earlier picture stays whole while the window holds it.
  ASSERT_GE(pic.jpeg->size(), 4u);
  EXPECT_EQ((*pic.jpeg)[0], 0xFF);
  EXPECT_EQ((*pic.jpeg)[1], 0xD8);

  // What the picture should show: the frame drawn over, then scaled.
  Frame drawn = frame;
  preview_draw_overlay(drawn.image(), planted.faces);
  std::vector<std::uint8_t> want;
  ASSERT_EQ(preview_downscale(drawn.rgb, drawn.w, drawn.h, want).width, 960u);
  const fs::path jpg = dir_ / "p.jpg";
  const fs::path raw = dir_ / "want.rgb";
  {
    std::ofstream(jpg, std::ios::binary)
        .write(reinterpret_cast<const char*>(pic.jpeg->data()), static_cast<std::streamsize>(pic.jpeg->size()));
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(want.data()), static_cast<std::streamsize>(want.size()));
  }
  const auto pil = testsupport::run_program(
      {facecamtest::kPython, (fs::path(PLIMO_SOURCE_DIR) / "plimo-facecam/tests/tools/preview_check.py").string(),
       jpg.string(), raw.string(), "960", "540"},
      dir_);
  ASSERT_EQ(pil.status, 0) << pil.err;
  const auto v = json::parse(pil.out);
  ASSERT_TRUE(v.has_value()) << pil.out;
  const auto& o = *v->if_object();
  EXPECT_EQ(*o.find("width")->if_uint(), 960u);
  EXPECT_EQ(*o.find("height")->if_uint(), 540u);
  EXPECT_EQ(*o.find("mode")->if_string(), "RGB");
  EXPECT_GT(o.find("psnr")->as_f64(), 30.0);
  EXPECT_EQ(*o.find("progressive")->if_bool(), false);
  EXPECT_EQ(o.find("sampling")->as_f64(), 0.0);  // 4:4:4
  EXPECT_EQ(*o.find("quality70")->if_bool(), true);

  // ffmpeg decodes the same picture.
  const auto ff = testsupport::run_program(
      {"ffmpeg", "-v", "error", "-i", jpg.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", (dir_ / "ff.rgb").string()},
      dir_);
  ASSERT_EQ(ff.status, 0) << ff.err;
  std::ifstream in(dir_ / "ff.rgb", std::ios::binary);
  const std::vector<std::uint8_t> decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(decoded.size(), want.size());
  EXPECT_GT(psnr(decoded, want), 30.0);
}

TEST_F(PreviewPictureTest, HiddenFacesStayHiddenInThePicture) {
  facecam_preview_set_mode(2);
  PlantedFaces planted;
  const base::MonoTime start = base::MonoTime{} + 2000s;
  PreviewMaker maker(start);
  (void)facecam_preview_take(start + 1100ms);
  ASSERT_TRUE(maker.step(planted.frame.rgb, planted.frame.w, planted.frame.h, planted.faces, start + 1100ms));
  facecam_preview_set_mode(0);
  const PreviewPicture pic = facecam_preview_take(start + 1100ms);
  ASSERT_TRUE(pic.jpeg);
  const fs::path jpg = dir_ / "hidden.jpg";
  std::ofstream(jpg, std::ios::binary)
      .write(reinterpret_cast<const char*>(pic.jpeg->data()), static_cast<std::streamsize>(pic.jpeg->size()));
  const auto ff = testsupport::run_program(
      {"ffmpeg", "-v", "error", "-i", jpg.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", (dir_ / "h.rgb").string()},
      dir_);
  ASSERT_EQ(ff.status, 0) << ff.err;
  std::ifstream in(dir_ / "h.rgb", std::ios::binary);
  const std::vector<std::uint8_t> px((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(px.size(), 960u * 540 * 3);
  std::size_t skin = 0;
  for (std::size_t i = 0; i < px.size(); i += 3) {
    if (near({px[i], px[i + 1], px[i + 2]}, PlantedFaces::kSkin, 30)) ++skin;
  }
  EXPECT_EQ(skin, 0u);
}

}  // namespace
}  // namespace plimo::facecam
