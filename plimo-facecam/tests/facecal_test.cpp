// The calibration analysis against numpy (tools/facecal_ref.py) on generated streams with a
// planted lag and planted gains: lag search, pairing, correlations, percentiles, gains and errors,
// with a brute-force lag oracle; gaps of 0.25 s and just over; overlaps too short; flat streams
// and a value that is not a number.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/facecam/calibration.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/facecam_test_support.hpp"

namespace plimo::facecam {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// A smooth, channel-specific motion in 0..amp.
float motion(std::size_t i, double t, float amp) {
  const double w1 = 0.7 + 0.13 * static_cast<double>(i);
  const double w2 = 2.1 + 0.07 * static_cast<double>(i % 11);
  const double v = 0.5 + 0.3 * std::sin(w1 * t + 0.4 * static_cast<double>(i)) + 0.2 * std::sin(w2 * t + 1.3);
  return static_cast<float>(v) * amp;
}

struct Plan {
  double lag = 0.2;  // the phone runs this far behind
  double cam_from = 0, cam_to = 40;
  double phone_from = 0, phone_to = 40;
  std::array<float, 52> gain{};
  std::array<float, 52> amp{};
  Plan() {
    for (std::size_t i = 0; i < 52; ++i) {
      gain[i] = 0.6f + 0.05f * static_cast<float>(i % 20);
      amp[i] = 0.5f;
    }
  }
};

// The webcam at 30 Hz with a small regular jitter; the phone at 60 Hz, offset by the lag.
FacecalSeries cam_series(const Plan& plan) {
  FacecalSeries s;
  for (int k = 0;; ++k) {
    const double t = plan.cam_from + k / 30.0 + 0.003 * std::sin(k * 1.7);
    if (t > plan.cam_to) break;
    FacecalSample x{t, {}};
    for (std::size_t i = 0; i < 52; ++i) x.values[i] = motion(i, t, plan.amp[i]);
    s.push_back(x);
  }
  return s;
}

FacecalSeries phone_series(const Plan& plan) {
  FacecalSeries s;
  for (int k = 0;; ++k) {
    const double t = plan.phone_from + 0.013 + k / 60.0;
    if (t > plan.phone_to) break;
    FacecalSample x{t, {}};
    for (std::size_t i = 0; i < 52; ++i)
      x.values[i] = std::min(1.0f, plan.gain[i] * motion(i, t - plan.lag, plan.amp[i]));
    s.push_back(x);
  }
  return s;
}

void write_series(const fs::path& path, const FacecalSeries& s) {
  std::ofstream out(path, std::ios::binary);
  for (const FacecalSample& x : s) {
    out.write(reinterpret_cast<const char*>(&x.t), sizeof(double));
    out.write(reinterpret_cast<const char*>(x.values.data()), sizeof(float) * 52);
  }
}

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const auto* o = v.if_object();
  const auto* f = o != nullptr ? o->find(key) : nullptr;
  return f != nullptr ? *f : none;
}

// numpy's answer for the two series.
json::Value reference(const fs::path& dir, const FacecalSeries& cam, const FacecalSeries& phone) {
  write_series(dir / "cam.bin", cam);
  write_series(dir / "phone.bin", phone);
  const auto r = testsupport::run_program(
      {facecamtest::kPython, (fs::path(PLIMO_SOURCE_DIR) / "plimo-facecam/tests/tools/facecal_ref.py").string(),
       (dir / "cam.bin").string(), (dir / "phone.bin").string(), (dir / "ref.json").string()},
      dir, {}, std::chrono::minutes(5));
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(dir / "ref.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text.substr(0, 200);
  return v ? *v : json::Value();
}

// Equal as 32-bit floats, or both not a number (numpy's null).
void expect_f32(float got, const json::Value& want, const std::string& what) {
  if (want.is_null()) {
    EXPECT_FALSE(std::isfinite(got)) << what;
    return;
  }
  const auto w = static_cast<float>(want.as_f64());
  EXPECT_NEAR(got, w, 1e-6f * std::max(1.0f, std::fabs(w))) << what;
}

class FacecalTest : public testsupport::TempDirTest {};

struct Case {
  std::string name;
  Plan plan;
  double want_lag;
};

TEST_F(FacecalTest, MatchesNumpyAndFindsThePlantedLagAndGains) {
  std::vector<Case> cases;
  cases.push_back({"phone 200 ms behind", Plan{}, -0.5 + 21 / 30.0});
  Plan early;
  early.lag = -0.3;
  cases.push_back({"phone 300 ms ahead", early, -0.5 + 6 / 30.0});
  Plan clamps;
  clamps.amp[0] = 0.1f;  // factor 8 is capped at 5
  clamps.gain[0] = 8.0f;
  clamps.amp[1] = 1.0f;  // factor 0.1 is raised to 0.2
  clamps.gain[1] = 0.1f;
  clamps.amp[2] = 0.0f;   // the webcam never moves: gain 1, not used
  clamps.gain[3] = 1.0f;  // replaced below by a phone channel that falls as the webcam's rises
  cases.push_back({"gain limits", clamps, -0.5 + 21 / 30.0});
  Plan gap;
  gap.cam_to = 30;
  cases.push_back({"shorter webcam", gap, -0.5 + 21 / 30.0});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan = c.plan;
    FacecalSeries cam = cam_series(plan);
    FacecalSeries phone = phone_series(plan);
    if (c.name == "gain limits") {
      // A phone channel that falls while the webcam's rises.
      for (auto& x : phone) x.values[3] = 1.0f - motion(3, x.t - plan.lag, plan.amp[3]);
    }
    const json::Value ref = reference(dir_, cam, phone);
    const double best = facecal_best_lag(cam, phone);
    EXPECT_NEAR(best, c.want_lag, 1e-9);
    EXPECT_EQ(best, at(ref, "lag").as_f64());
    EXPECT_NEAR(at(ref, "brute_lag").as_f64(), c.want_lag, 1e-9);

    const auto fit = facecal_analyse(cam, phone);
    ASSERT_TRUE(fit.has_value()) << fit.error();
    EXPECT_EQ(fit->lag_ms, static_cast<float>(c.want_lag * 1000));
    expect_f32(fit->lag_ms, at(ref, "lag_ms"), "lag_ms");
    expect_f32(fit->seconds, at(ref, "seconds"), "seconds");
    expect_f32(fit->mae_before, at(ref, "mae_before"), "mae_before");
    expect_f32(fit->mae_after, at(ref, "mae_after"), "mae_after");
    ASSERT_EQ(fit->channels.size(), 52u);
    const auto* rows = at(ref, "channels").if_array();
    ASSERT_TRUE(rows != nullptr && rows->size() == 52);
    for (std::size_t i = 0; i < 52; ++i) {
      const FitChannel& ch = fit->channels[i];
      const json::Value& want = (*rows)[i];
      const std::string what = ch.name;
      EXPECT_EQ(ch.name, arkit_names[i]);
      EXPECT_EQ(ch.used, *at(want, "used").if_bool()) << what;
      expect_f32(ch.gain, at(want, "gain"), what + " gain");
      expect_f32(ch.corr, at(want, "corr"), what + " corr");
      expect_f32(ch.phone_p95, at(want, "phone_p95"), what + " phone_p95");
      expect_f32(ch.cam_p95, at(want, "cam_p95"), what + " cam_p95");
      expect_f32(ch.mae_before, at(want, "mae_before"), what + " mae_before");
      expect_f32(ch.mae_after, at(want, "mae_after"), what + " mae_after");
      EXPECT_EQ(fit->gains[i], ch.gain);
    }
    // The planted gains come back where the channel could be fitted.
    for (std::size_t i = 0; i < 52; ++i) {
      const FitChannel& ch = fit->channels[i];
      if (c.name == "gain limits" && i < 4) continue;
      EXPECT_TRUE(ch.used) << ch.name;
      EXPECT_NEAR(ch.gain, plan.gain[i], 0.02f * plan.gain[i]) << ch.name;
      EXPECT_GT(ch.corr, 0.99f) << ch.name;
      EXPECT_LT(ch.mae_after, ch.mae_before + 1e-6f) << ch.name;
    }
    if (c.name == "gain limits") {
      EXPECT_EQ(fit->channels[0].gain, 5.0f);
      EXPECT_EQ(fit->channels[1].gain, 0.2f);
      EXPECT_EQ(fit->channels[2].gain, 1.0f);
      EXPECT_FALSE(fit->channels[2].used);
      EXPECT_LT(fit->channels[3].corr, -0.9f);
      EXPECT_FALSE(fit->channels[3].used);
      EXPECT_EQ(fit->channels[3].gain, 1.0f);
    }
    // The settings hold the gains that differ from 1, rounded to thousandths.
    EXPECT_EQ(fit->settings, arkit_gains_to_map(fit->gains));
  }
}

TEST_F(FacecalTest, GapsOfAQuarterSecondAreBridgedLongerOnesAreNot) {
  // Webcam times on a binary grid (1/32 s) so that a gap of exactly 0.25 s can be made.
  Plan plan;
  plan.lag = 0;
  auto cam_with_gap = [&](double gap) {
    FacecalSeries s;
    for (int k = 0; k <= 32 * 30; ++k) {
      double t = k / 32.0;
      if (t > 10.0 && t < 10.25) continue;
      if (t >= 10.25 && gap > 0.25) t += gap - 0.25;
      FacecalSample x{t, {}};
      for (std::size_t i = 0; i < 52; ++i) x.values[i] = motion(i, t, plan.amp[i]);
      s.push_back(x);
    }
    return s;
  };
  const FacecalSeries phone = phone_series(plan);
  const FacecalSeries bridged = cam_with_gap(0.25);
  const FacecalSeries broken = cam_with_gap(0.25 + 1.0 / 1024);
  ASSERT_EQ(bridged[320].t, 10.0);
  ASSERT_EQ(bridged[321].t, 10.25);

  const std::size_t n_bridged = facecal_resample(bridged, phone, 0).size();
  const std::size_t n_broken = facecal_resample(broken, phone, 0).size();
  // Grid points fall into the gap every 1/30 s: about seven of them are lost when it is not bridged.
  EXPECT_GE(n_bridged, n_broken + 7);
  EXPECT_LE(n_bridged, n_broken + 8);
  for (const auto* cam : {&bridged, &broken}) {
    const json::Value ref = reference(dir_, *cam, phone);
    const double lag = at(ref, "lag").as_f64();
    EXPECT_EQ(facecal_best_lag(*cam, phone), lag);
    EXPECT_EQ(facecal_resample(*cam, phone, lag).size(), *at(ref, "n").if_uint());
  }
}

// A phone stream whose best lag pairs exactly `want` grid points with the webcam (its end moved
// a sample at a time).
FacecalSeries phone_with_pairs(const FacecalSeries& cam, std::size_t want) {
  Plan plan;
  plan.phone_to = 15.35;
  FacecalSeries phone = phone_series(plan);
  while (phone.size() > 30) {
    const std::size_t n = facecal_resample(cam, phone, facecal_best_lag(cam, phone)).size();
    if (n == want) return phone;
    if (n < want) break;
    phone.pop_back();
  }
  return {};
}

TEST_F(FacecalTest, OverlapErrorsGiveWholeSecondsRoundedDown) {
  const FacecalSeries cam = cam_series(Plan{});
  const FacecalSeries at449 = phone_with_pairs(cam, 449);
  const FacecalSeries at450 = phone_with_pairs(cam, 450);
  ASSERT_FALSE(at449.empty());
  ASSERT_FALSE(at450.empty());
  const auto short_one = facecal_analyse(cam, at449);
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error(), "두 기기가 같이 잡힌 시간이 14초뿐이에요. 15초 이상 필요해요");
  const json::Value ref = reference(dir_, cam, at449);
  EXPECT_EQ(*at(ref, "error").if_string(), short_one.error());
  const auto enough = facecal_analyse(cam, at450);
  ASSERT_TRUE(enough.has_value()) << enough.error();
  EXPECT_EQ(enough->seconds, 15.0f);

  // No overlap within ±0.5 s at all.
  Plan apart;
  apart.cam_to = 20;
  apart.phone_from = 30;
  apart.phone_to = 50;
  const auto none = facecal_analyse(cam_series(apart), phone_series(apart));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "두 기기가 같이 잡힌 시간이 0초뿐이에요. 15초 이상 필요해요");
}

TEST_F(FacecalTest, FlatStreamsChooseTheFirstLagAndFitNothing) {
  Plan plan;
  for (auto& a : plan.amp) a = 0;
  const FacecalSeries cam = cam_series(plan);
  const FacecalSeries phone = phone_series(plan);
  EXPECT_EQ(facecal_best_lag(cam, phone), -0.5);
  const auto fit = facecal_analyse(cam, phone);
  ASSERT_FALSE(fit.has_value());
  EXPECT_EQ(fit.error(), "맞출 수 있을 만큼 같이 움직인 표정이 없었어요. 화면 안내대로 표정을 크게 지어 주세요");
  const json::Value ref = reference(dir_, cam, phone);
  EXPECT_EQ(*at(ref, "error").if_string(), fit.error());
}

TEST_F(FacecalTest, AValueThatIsNotANumberCostsOnlyItsChannel) {
  Plan plan;
  FacecalSeries cam = cam_series(plan);
  const FacecalSeries phone = phone_series(plan);
  cam[200].values[5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NEAR(facecal_best_lag(cam, phone), -0.5 + 21 / 30.0, 1e-9);
  const auto fit = facecal_analyse(cam, phone);
  ASSERT_TRUE(fit.has_value()) << fit.error();
  EXPECT_FALSE(fit->channels[5].used);
  EXPECT_EQ(fit->channels[5].gain, 1.0f);
  EXPECT_TRUE(fit->channels[6].used);
  const json::Value ref = reference(dir_, cam, phone);
  EXPECT_EQ(facecal_best_lag(cam, phone), at(ref, "lag").as_f64());
}

TEST(Facecal, Percentile95AndCorrelation) {
  struct P {
    std::vector<float> values;
    float want;
  };
  std::vector<float> twenty_one;
  for (int i = 20; i >= 0; --i) twenty_one.push_back(static_cast<float>(i));
  std::vector<float> twenty(twenty_one.begin() + 1, twenty_one.end());  // 19 .. 0
  const std::vector<P> table = {
      {{}, 0.0f}, {{0.7f}, 0.7f}, {twenty_one, 19.0f}, {twenty, 18.0f}, {{-0.0f, 0.0f, -1.0f}, 0.0f},
  };
  for (const P& p : table) EXPECT_EQ(percentile95(p.values), p.want);
  EXPECT_EQ(std::signbit(percentile95(std::vector<float>{0.0f, -0.0f})), true);

  EXPECT_EQ(facecal_corr(std::vector<float>{1, 2}, std::vector<float>{1, 2}), 0.0f);
  EXPECT_EQ(facecal_corr(std::vector<float>{1, 1, 1}, std::vector<float>{1, 2, 3}), 0.0f);
  EXPECT_NEAR(facecal_corr(std::vector<float>{1, 2, 3}, std::vector<float>{3, 2, 1}), -1.0f, 1e-6f);
}

}  // namespace
}  // namespace plimo::facecam
