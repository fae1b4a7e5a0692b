// The multi-face tracker on generated frames of coloured squares through the tiny models and
// the real ONNX Runtime: following, losing, holding, re-identifying, registered persons and
// their slots, smoothing, the face limit, model failures, and properties on random frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <regex>
#include <set>

#include "plimo/facecam/tracker.hpp"
#include "support/face_models_support.hpp"

namespace plimo::facecam {
namespace {

using facecamtest::face_models;
using facecamtest::face_tracker;
using facecamtest::Frame;

struct Rgb {
  std::uint8_t r, g, b;
};
struct Square {
  float cx, cy, side;
  Rgb c;
};

Frame frame_of(std::initializer_list<Square> squares, std::size_t w = 1280, std::size_t h = 720) {
  Frame f(w, h);
  for (const auto& s : squares) f.square(s.cx, s.cy, s.side, s.c.r, s.c.g, s.c.b);
  return f;
}

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!face_models().dir) GTEST_SKIP() << face_models().why;
    t_ = face_tracker();
    t_.diagnostics = [this](const std::string& line) { lines_.push_back(line); };
  }
  // One step at frame i (30 per second); fails the test on a model error.
  std::vector<FaceTrackOutput> step(const Frame& f) {
    auto out = facecam_tracker_step(t_, f.view(), static_cast<double>(frame_) / 30.0);
    ++frame_;
    EXPECT_TRUE(out) << out.error();
    return out ? std::move(*out) : std::vector<FaceTrackOutput>{};
  }
  const IdentityTrack* track(std::uint32_t id) const {
    for (const auto& tr : t_.tracks) {
      if (tr.id == id) return &tr;
    }
    return nullptr;
  }
  // The embedding the tracker's embedder gives a face of this colour.
  std::vector<float> embedding_of(Rgb c) {
    FaceTracker other = face_tracker();
    auto out = facecam_tracker_step(other, frame_of({{352, 288, 192, c}}).view(), 0.0);
    EXPECT_TRUE(out && other.tracks.size() == 1);
    return other.tracks.empty() ? std::vector<float>{} : other.tracks[0].gallery.at(0);
  }

  FaceTracker t_;
  std::vector<std::string> lines_;
  int frame_ = 0;
};

void expect_sane(const FaceTrackOutput& o) {
  for (std::size_t k = 0; k < 52; ++k) {
    ASSERT_TRUE(o.blendshapes[k] >= 0.0f && o.blendshapes[k] <= 1.0f) << k << " " << o.blendshapes[k];
    ASSERT_TRUE(o.raw[k] >= 0.0f && o.raw[k] <= 1.0f) << k << " " << o.raw[k];
  }
  const auto& q = o.rotation;
  ASSERT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0f, 1e-4f);
  for (float v : o.bbox) ASSERT_TRUE(std::isfinite(v));
  ASSERT_TRUE(std::isfinite(o.yaw) && std::isfinite(o.pitch) && std::isfinite(o.roll));
  ASSERT_TRUE(o.score >= 0.0f && o.score <= 1.0f);
}

TEST_F(TrackerTest, FollowsLosesHoldsAndReidentifiesAFace) {
  double detector_ms = 0;
  std::vector<FaceTrackOutput> last;
  for (int i = 0; i < 30; ++i) {
    const float cx = 352.0f + 4.0f * static_cast<float>(i);
    const auto out = step(frame_of({{cx, 288, 192, kWhite}}));
    ASSERT_EQ(out.size(), 1u) << i;
    const auto& o = out[0];
    expect_sane(o);
    EXPECT_EQ(o.track_id, 1u);
    EXPECT_FALSE(o.held);
    EXPECT_FALSE(o.slot.has_value());
    // The face box follows the square (its mesh is the canonical face at the square's centre).
    EXPECT_NEAR(o.bbox[0] + o.bbox[2] / 2, cx, 2.0f) << i;
    EXPECT_NEAR(o.bbox[1] + o.bbox[3] / 2, 288.0f, 2.0f) << i;
    EXPECT_NEAR(std::max(o.bbox[2], o.bbox[3]), 192.0f, 4.0f) << i;
    EXPECT_NEAR(o.yaw, 0.0f, 0.5f);
    EXPECT_NEAR(o.roll, 0.0f, 0.5f);
    // The detector runs on the first frame and then every fifth while the face is followed.
    const bool ran = t_.detector.run_ms > detector_ms;
    detector_ms = t_.detector.run_ms;
    EXPECT_EQ(ran, i % 5 == 0) << i;
    last = out;
  }
  EXPECT_EQ(lines_, std::vector<std::string>{"[track] new ID 1\n"});
  // Gone: eight frames repeat the last output, the ninth drops the face.
  const Frame black(1280, 720);
  for (int i = 0; i < 8; ++i) {
    const auto out = step(black);
    ASSERT_EQ(out.size(), 1u) << i;
    EXPECT_TRUE(out[0].held);
    EXPECT_EQ(out[0].blendshapes, last[0].blendshapes);
    EXPECT_EQ(out[0].track_id, 1u);
    EXPECT_LT(out[0].score, 0.5f);
  }
  EXPECT_TRUE(track(1)->visible);
  EXPECT_TRUE(step(black).empty());
  EXPECT_FALSE(track(1)->visible);
  EXPECT_EQ(track(1)->hits, 30u);
  // Back elsewhere with the same colour: the old id. A second colour: a new id.
  const auto back = step(frame_of({{800, 400, 192, kWhite}, {200, 500, 192, kGreen}}));
  ASSERT_EQ(back.size(), 2u);
  std::set<std::uint32_t> ids = {back[0].track_id, back[1].track_id};
  EXPECT_EQ(ids, (std::set<std::uint32_t>{1, 2}));
  EXPECT_EQ(lines_.at(1), "[track] re-identified ID 1 (cos 1.00)\n");
  EXPECT_EQ(lines_.at(2), "[track] new ID 2\n");
}

TEST_F(TrackerTest, SmoothsWithTheLimiterAndOneEuroFilters) {
  // The raw values move with the face; the output is the raw values through a step limiter
  // and One Euro filters at the face's scale, frame by frame.
  StepLimiter limiter;
  std::array<OneEuroFilter, 52> filters;
  filters.fill(one_euro_new(3.0f, 1.5f, 1.0f));
  double prev_time = 0;
  for (int i = 0; i < 20; ++i) {
    const float cx = 352.0f + (i % 7 == 3 ? 90.0f : 6.0f * static_cast<float>(i));
    const auto out = step(frame_of({{cx, 300, 192, kWhite}}));
    ASSERT_EQ(out.size(), 1u);
    std::array<float, 52> v = out[0].raw;
    step_limiter_apply(limiter, v);
    const double now = static_cast<double>(frame_ - 1) / 30.0;
    const float dt = static_cast<float>(std::max(now - prev_time, 0.001));
    prev_time = now;
    const float scale = face_filter_scale(std::max(out[0].bbox[2], out[0].bbox[3]));
    for (std::size_t k = 0; k < 52; ++k) {
      v[k] = std::clamp(one_euro_update(filters[k], v[k], dt, scale), 0.0f, 1.0f);
    }
    for (std::size_t k = 0; k < 52; ++k) ASSERT_FLOAT_EQ(out[0].blendshapes[k], v[k]) << i << " " << k;
    EXPECT_EQ(out[0].raw[51], 0.0f);  // tongueOut has no model value
  }
}

TEST_F(TrackerTest, ARefinementModelCorrectsTheValuesBeforeSmoothing) {
  // Without the limiter and the filters the output is the refined values themselves: a network
  // whose only weight is a bias of +0.25 on jawOpen (and -2 on eyeBlinkLeft) adds it, clamped.
  t_.params.max_step = 0;
  t_.params.blend_filter = false;
  refine::ModelFile f;
  f.feature_version = 1;
  f.in_mean.assign(490, 0.0f);
  f.in_std.assign(490, 1.0f);
  f.layers.push_back(
      {std::vector<std::vector<float>>(52, std::vector<float>(490, 0.0f)), std::vector<float>(52, 0.0f), "linear"});
  f.layers[0].b[17] = 0.25f;
  f.layers[0].b[0] = -2.0f;
  auto model = refine_load(f);
  ASSERT_TRUE(model) << model.error();
  t_.refine = std::move(*model);
  for (int i = 0; i < 3; ++i) {
    const auto out = step(frame_of({{352.0f + 5.0f * static_cast<float>(i), 288, 192, kWhite}}));
    ASSERT_EQ(out.size(), 1u);
    for (std::size_t k = 0; k < 52; ++k) {
      const float want = k == 17 ? std::min(1.0f, out[0].raw[k] + 0.25f) : k == 0 ? 0.0f : out[0].raw[k];
      ASSERT_FLOAT_EQ(out[0].blendshapes[k], want) << k;
    }
  }
  // Taken away between steps: the raw values again.
  t_.refine.reset();
  const auto plain = step(frame_of({{370, 288, 192, kWhite}}));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].blendshapes, plain[0].raw);
}

TEST_F(TrackerTest, ReidentificationNeedsTheSimilarityAndTheMargin) {
  // Red leaves; a colour whose cosine to red is 0.45 comes back: the old id for a large face,
  // a new one below 80 pixels (threshold 0.48). Frames of 320 x 320 make the detector's
  // 96-pixel boxes 48 pixels wide.
  struct Case {
    std::size_t frame_side;
    float side;
    bool same_id;
  };
  const Rgb near_red{128, 254, 0};  // cos 0.450 with red
  for (const Case c : {Case{1280, 192, true}, Case{320, 48, false}}) {
    SetUp();
    const std::size_t h = c.frame_side == 1280 ? 720 : 320;
    const float cx = c.frame_side == 1280 ? 352.0f : 88.0f;
    const float cy = c.frame_side == 1280 ? 288.0f : 72.0f;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(step(frame_of({{cx, cy, c.side, kRed}}, c.frame_side, h)).size(), 1u);
    for (int i = 0; i < 9; ++i) step(Frame(c.frame_side, h));
    ASSERT_TRUE(t_.faces.empty());
    const auto back = step(frame_of({{cx, cy, c.side, near_red}}, c.frame_side, h));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].track_id == 1u, c.same_id) << c.frame_side;
    frame_ = 0;
    lines_.clear();
  }
}

TEST_F(TrackerTest, ANewFaceAsCloseToAVisibleIdentityGetsANewId) {
  for (int i = 0; i < 10; ++i) step(frame_of({{300, 250, 192, kRed}, {900, 250, 192, kGreen}}));
  ASSERT_EQ(t_.tracks.size(), 2u);
  for (int i = 0; i < 9; ++i) step(frame_of({{300, 250, 192, kRed}}));  // green leaves
  ASSERT_EQ(t_.faces.size(), 1u);
  // Yellow is as near to the visible red as to the gone green. The detector looks again
  // within five frames.
  std::vector<FaceTrackOutput> out;
  for (int i = 0; i < 5 && out.size() < 2; ++i) {
    out = step(frame_of({{300, 250, 192, kRed}, {900, 500, 192, Rgb{255, 255, 0}}}));
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].track_id, 3u);
  EXPECT_EQ(lines_.back(), "[track] new ID 3\n");
}

TEST_F(TrackerTest, ShortLivedAnonymousIdentitiesAreForgotten) {
  for (int hits : {7, 8}) {
    SetUp();
    frame_ = 0;
    for (int i = 0; i < hits; ++i) step(frame_of({{352, 288, 192, kBlue}}));
    for (int i = 0; i < 9; ++i) step(Frame(1280, 720));
    ASSERT_TRUE(t_.faces.empty());
    ASSERT_NE(track(1), nullptr);
    const double gone = t_.tracks[0].last_seen;
    ASSERT_TRUE(facecam_tracker_step(t_, Frame(1280, 720).view(), gone + 2.9));
    EXPECT_NE(track(1), nullptr) << hits;
    ASSERT_TRUE(facecam_tracker_step(t_, Frame(1280, 720).view(), gone + 3.0));
    EXPECT_EQ(track(1) != nullptr, hits == 8) << hits;
  }
}

TEST_F(TrackerTest, RegisteredPersonsGetTheirSlotsWhileVerified) {
  const Rgb orange{255, 128, 0};
  IdentityTrack red;
  red.id = 50;
  red.name = "민지";
  red.slot = 3;
  red.gallery = {embedding_of(kRed)};
  red.last_seen = -1e9;
  IdentityTrack other = red;
  other.id = 60;
  other.name = "Joon";
  other.slot = 5;
  other.gallery = {embedding_of(orange)};
  t_.tracks = {red, other};
  t_.next_track_id = 61;
  auto first = step(frame_of({{352, 288, 192, kRed}, {900, 300, 192, kBlue}}));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].track_id, 50u);
  EXPECT_EQ(first[0].slot, std::optional<std::uint64_t>(3));
  EXPECT_EQ(first[1].track_id, 61u);
  EXPECT_FALSE(first[1].slot.has_value());
  // The first check comes in the fifth frame (frame 4), then every 15 frames. Blue matches
  // nobody: the registered face is let go there, and blue is found again as a new face without
  // a slot, so the person's track is not visible for a registration.
  std::vector<std::optional<std::uint64_t>> slots;
  for (int i = 1; i <= 3; ++i) slots.push_back(step(frame_of({{352, 288, 192, kBlue}}))[0].slot);
  EXPECT_EQ(slots, (std::vector<std::optional<std::uint64_t>>{3, 3, 3}));
  // (The blue face that left at frame 1 is still held for a few frames.)
  const auto not_held = [](const std::vector<FaceTrackOutput>& out) {
    std::vector<FaceTrackOutput> kept;
    for (const auto& o : out) {
      if (!o.held) kept.push_back(o);
    }
    return kept;
  };
  EXPECT_TRUE(not_held(step(frame_of({{352, 288, 192, kBlue}}))).empty());
  EXPECT_FALSE(track(50)->visible);
  const auto blue = not_held(step(frame_of({{352, 288, 192, kBlue}})));
  ASSERT_EQ(blue.size(), 1u);
  EXPECT_NE(blue[0].track_id, 50u);
  EXPECT_FALSE(blue[0].slot.has_value());
  EXPECT_FALSE(track(50)->visible);
  // Red again: at that face's next check it is the person again, with the slot.
  std::vector<FaceTrackOutput> back;
  for (int i = 0; i < 20 && (back.empty() || back[0].track_id != 50u); ++i) {
    back = not_held(step(frame_of({{352, 288, 192, kRed}})));
  }
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].track_id, 50u);
  EXPECT_EQ(back[0].slot, std::optional<std::uint64_t>(3));
  // Orange is the other person's colour: at the next check the face becomes that person, since
  // no face shows that person elsewhere.
  std::vector<FaceTrackOutput> moved;
  for (int i = 0; i < 20 && (moved.empty() || moved[0].track_id == 50u); ++i) {
    moved = not_held(step(frame_of({{352, 288, 192, orange}})));
  }
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].track_id, 60u);
  EXPECT_EQ(moved[0].slot, std::optional<std::uint64_t>(5));
  EXPECT_FALSE(track(50)->visible);
  EXPECT_TRUE(track(60)->visible);
}

// Two registered faces that swap places between two frames: at the next identity check both
// are let go and found again as new faces are, each with its own identity and slot, as a fresh
// start with the swapped layout gives them at once.
TEST_F(TrackerTest, RegisteredFacesThatSwapPlacesGetTheirOwnIdentitiesBack) {
  IdentityTrack green;
  green.id = 1;
  green.name = "green";
  green.slot = 2;
  green.gallery = {embedding_of(kGreen)};
  green.last_seen = -1e9;
  IdentityTrack blue = green;
  blue.id = 2;
  blue.name = "blue";
  blue.slot = 3;
  blue.gallery = {embedding_of(kBlue)};
  // (track, slot) of the face whose box is centred near x, if any.
  const auto at = [](const std::vector<FaceTrackOutput>& out, float x) {
    std::optional<std::pair<std::uint32_t, std::optional<std::uint64_t>>> found;
    for (const auto& o : out) {
      if (std::fabs(o.bbox[0] + o.bbox[2] / 2 - x) < 20.0f) found.emplace(o.track_id, o.slot);
    }
    return found;
  };
  using Seen = std::optional<std::pair<std::uint32_t, std::optional<std::uint64_t>>>;
  const Seen green_seen{std::pair(1u, std::optional<std::uint64_t>(2))};
  const Seen blue_seen{std::pair(2u, std::optional<std::uint64_t>(3))};

  // A fresh start with the swapped layout: recognised at once.
  t_.tracks = {green, blue};
  t_.next_track_id = 3;
  const auto fresh = step(frame_of({{300, 360, 192, kBlue}, {900, 360, 192, kGreen}}));
  EXPECT_EQ(at(fresh, 300), blue_seen);
  EXPECT_EQ(at(fresh, 900), green_seen);

  t_ = face_tracker();
  t_.tracks = {green, blue};
  t_.next_track_id = 3;
  for (int i = 0; i < 20; ++i) {
    const auto out = step(frame_of({{300, 360, 192, kGreen}, {900, 360, 192, kBlue}}));
    EXPECT_EQ(at(out, 300), green_seen) << i;
    EXPECT_EQ(at(out, 900), blue_seen) << i;
  }
  // Swapped and staying so: within the next check (15 frames) and the detection after it, each
  // face is its own person again, and stays so.
  int settled = -1;
  for (int i = 0; i < 60; ++i) {
    const auto out = step(frame_of({{300, 360, 192, kBlue}, {900, 360, 192, kGreen}}));
    const bool right = out.size() == 2 && at(out, 300) == blue_seen && at(out, 900) == green_seen;
    if (right && settled < 0) settled = i;
    if (settled >= 0) {
      EXPECT_TRUE(right) << i;
    }
  }
  EXPECT_GE(settled, 0);
  EXPECT_LE(settled, 17);
}

TEST_F(TrackerTest, NoNewFaceStartsOnceTheListIsFull) {
  t_.params.max_slots = 2;  // room for four faces
  const auto full = step(frame_of({{160, 160, 192, kRed},
                                   {480, 160, 192, kGreen},
                                   {800, 160, 192, kBlue},
                                   {1120, 160, 192, kWhite},
                                   {160, 520, 192, Rgb{255, 255, 0}},
                                   {800, 520, 192, Rgb{0, 255, 255}}}));
  EXPECT_EQ(full.size(), 4u);
  const auto later = step(frame_of({{160, 160, 192, kRed},
                                    {480, 160, 192, kGreen},
                                    {800, 160, 192, kBlue},
                                    {1120, 160, 192, kWhite},
                                    {160, 520, 192, Rgb{255, 255, 0}},
                                    {800, 520, 192, Rgb{0, 255, 255}}}));
  EXPECT_EQ(later.size(), 4u);
  std::set<std::uint32_t> ids;
  for (const auto& o : later) ids.insert(o.track_id);
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(TrackerTest, SmallDetectionsNeverStartAFace) {
  // The detector's boxes are 96 of its 640 pixels: 38.4 frame pixels in a 256-pixel frame,
  // 40.8 in a 272-pixel one. Only boxes of 40 pixels or more may start a face.
  EXPECT_EQ(step(frame_of({{44.8f, 44.8f, 38.4f, kWhite}}, 256, 256)).size(), 0u);
  EXPECT_TRUE(t_.faces.empty());
  SetUp();
  EXPECT_EQ(step(frame_of({{47.6f, 47.6f, 40.8f, kWhite}}, 272, 272)).size(), 1u);
}

TEST_F(TrackerTest, ModelFailuresEndTheStepWithTheirError) {
  struct Case {
    std::string det, mesh, blend, error;
  };
  const Case cases[] = {
      {"short", "", "", "yunet.onnx: model output obj_32 holds 399 values, 400 needed"},
      {"", "short", "", "face_landmarks_detector.onnx: model output Identity holds 1000 values, 1434 needed"},
      {"", "", "short", "face_blendshapes.onnx: model output Identity holds 40 values, 52 needed"},
  };
  for (const auto& c : cases) {
    FaceTracker t = face_tracker(c.det, c.mesh, c.blend);
    auto out = facecam_tracker_step(t, frame_of({{352, 288, 192, kWhite}}).view(), 0.0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }
  // Boxes and points that are not finite start nothing.
  for (const auto& [det, mesh] : {std::pair<std::string, std::string>{"nan", ""}, {"", "nan"}}) {
    FaceTracker t = face_tracker(det, mesh);
    for (int i = 0; i < 3; ++i) {
      auto out = facecam_tracker_step(t, frame_of({{352, 288, 192, kWhite}}).view(), i / 30.0);
      ASSERT_TRUE(out) << out.error();
      EXPECT_TRUE(out->empty());
    }
    EXPECT_TRUE(t.tracks.empty());
  }
}

TEST_F(TrackerTest, DebugLinesDescribeTakenDetections) {
  ::setenv("VOZEZED_DEBUG", "", 1);
  step(frame_of({{352, 288, 192, kWhite}}));
  ::unsetenv("VOZEZED_DEBUG");
  step(frame_of({{900, 288, 192, kRed}}));
  ASSERT_EQ(lines_.size(), 3u);
  const std::regex line(
      R"(\[debug\] det \[256\.0, 192\.0, 192\.0, 192\.0\] score 1\.00 roi1 Roi \{ cx: 352\.0, cy: 288\.0, size: 288\.0, angle: 0\.0 \} p1 (0\.\d{3}|1\.000) roi2 Roi \{ cx: [0-9.]+, cy: [0-9.]+, size: [0-9.e+]+, angle: [-0-9.e]+ \} p2 \d\.\d{3}
)");
  EXPECT_TRUE(std::regex_match(lines_[0], line)) << lines_[0];
  EXPECT_EQ(lines_[1], "[track] new ID 1\n");
  EXPECT_EQ(lines_[2], "[track] new ID 2\n");
}

TEST_F(TrackerTest, RandomFramesKeepEveryPromise) {
  std::mt19937 rng(2026);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  struct Mover {
    float x, y, vx, vy, side;
    Rgb c;
    int from, to;
  };
  std::vector<Mover> movers;
  for (int i = 0; i < 14; ++i) {
    const int from = static_cast<int>(u(rng) * 30);
    movers.push_back(
        {1280 * u(rng), 720 * u(rng), 20 * u(rng) - 10, 20 * u(rng) - 10, 30 + 260 * u(rng),
         Rgb{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())},
         from, from + static_cast<int>(u(rng) * 25)});
  }
  std::size_t most = 0;
  for (int i = 0; i < 45; ++i) {
    Frame f(1280, 720);
    for (auto& m : movers) {
      if (i < m.from || i > m.to) continue;
      f.square(m.x + m.vx * static_cast<float>(i - m.from), m.y + m.vy * static_cast<float>(i - m.from), m.side, m.c.r,
               m.c.g, m.c.b);
    }
    // Noise and, now and then, a frame of pure noise or a uniform one.
    const int kind = static_cast<int>(u(rng) * 10);
    for (std::size_t k = 0; k < f.rgb.size(); k += kind == 0 ? 1 : 97) f.rgb[k] = static_cast<std::uint8_t>(rng());
    if (kind == 1) std::fill(f.rgb.begin(), f.rgb.end(), static_cast<std::uint8_t>(200));
    const auto out = step(f);
    ASSERT_LE(out.size(), 32u);
    most = std::max(most, out.size());
    std::set<std::uint32_t> ids;
    for (const auto& o : out) {
      expect_sane(o);
      ids.insert(o.track_id);
    }
    ASSERT_EQ(ids.size(), out.size()) << "frame " << i;
    std::set<std::uint32_t> track_ids;
    for (const auto& tr : t_.tracks) track_ids.insert(tr.id);
    ASSERT_EQ(track_ids.size(), t_.tracks.size());
  }
  EXPECT_GE(most, 2u) << "the run should have followed several faces at once";
}

}  // namespace
}  // namespace plimo::facecam
