// The size fit's search and arithmetic on synthetic error rows fed through the replay seam,
// checked against a numpy reference written from the rules (size_fit_check.py, run with
// /usr/bin/python3; PLIMO_SOURCE_DIR names it), and the status writers' two forms.
#include "plimo/rigwise/size_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/rigwise/size_fit_views.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::rigwise {
namespace {

namespace json = base::json;

// Rows a replay at scale x yields: per limb a parabola a(x - s0)² + b plus a frame pattern d.
struct Synthetic {
  std::string name;
  // Goes to the search as the normalisation, and c below as the current scale. The hip heights are
  // derived from n too, so the two inputs cannot disagree.
  double n = 1.0;
  double c = 1.0;
  std::uint64_t frames_total = 600;
  // Rows returned by one replay. It is independent of frames_total, which feeds only the search
  // input and the progress count.
  std::size_t rows = 7;
  std::optional<double> empty_above;             // no measured frame above this scale
  std::array<std::array<double, 4>, 4> limbs{};  // a, s0, b, d
};

// Gives the same rows for the same x, with nothing random, so the Python reference can rebuild
// them from the numbers in cases.json. The d term spreads the rows so that median and p95 can
// differ: row j = 1, limb l = 0 gets d * 7 / 13, while j = 1, l = 2 gives (7 + 6) % 13 = 0 and
// adds nothing.
std::vector<SizeFitRow> rows_at(const Synthetic& s, double x) {
  std::vector<SizeFitRow> out;
  // The bound is strict: with empty_above = 1.1 a replay at 1.1 still has rows and one at 1.15 has
  // none. An empty vector is a successful replay without measured frames, not an error.
  if (s.empty_above && x > *s.empty_above) return out;
  for (std::size_t j = 0; j < s.rows; ++j) {
    SizeFitRow r{};
    for (std::size_t l = 0; l < 4; ++l) {
      const auto& [a, s0, b, d] = s.limbs[l];
      r[l] = a * (x - s0) * (x - s0) + b + d * static_cast<double>((j * 7 + l * 3) % 13) / 13.0;
    }
    out.push_back(r);
  }
  return out;
}

// What one search returned together with a trace of how it got there: the scales in the order they
// were replayed and the final progress counters. The result starts as an error with empty text and
// is replaced when the search returns.
struct SearchRun {
  base::Result<SizeFitResult, std::string> result = base::unexpected(std::string());
  std::vector<double> replayed;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};

// Runs the real search with a callback in place of the replay. The callback records the scale,
// advances the progress as a replay would, and answers with rows_at. It captures locals by
// reference, which works because the search calls it before returning.
SearchRun search(const Synthetic& s) {
  SearchRun run;
  SizeFitProgress progress;
  SizeFitSearchInput in;
  in.normalisation = s.n;
  in.current = s.c;
  in.source_hip_cm = 90.0;
  // Keeps target over source equal to n, for example 225 / 90 = 2.5, the value also given as the
  // normalisation.
  in.target_hip_cm = 90.0 * s.n;
  in.frames_total = s.frames_total;
  // A clip shorter than the sample size is measured whole, so the count must not exceed
  // frames_total.
  in.frames_measured = std::min<std::uint64_t>(s.frames_total, kSizeFitSample);
  run.result = size_fit_search(
      in,
      [&](double x) -> base::Result<std::vector<SizeFitRow>, std::string> {
        run.replayed.push_back(x);
        // A scale above n is charged the whole clip, and one at or below n just the sampled
        // frames. The search works out its total by itself, so this pricing has to match its own
        // or the comparison of total and completed below fails. In a 1000-frame clip with n = 1.6,
        // a replay at 1.7 adds 1000.
        progress.completed += x > s.n ? in.frames_total : in.frames_measured;
        return rows_at(s, x);
      },
      progress);
  // Read after the search has returned, since both counters can still change while it refines.
  run.completed = progress.completed;
  run.total = progress.total;
  return run;
}

// The argument order is the order rows_at unpacks: curvature, scale of the minimum, error at the
// minimum, spread between rows.
constexpr std::array<double, 4> limb(double a, double s0, double b, double d) { return {a, s0, b, d}; }

// Each case steers the search into one branch. Order matters at the front: the status writer test
// takes element 0 and needs it to succeed with at least two curve entries.
std::vector<Synthetic> cases() {
  std::vector<Synthetic> out;
  // Arms decide at 1.07, legs nearly flat: the refinement runs and the legs note comes.
  out.push_back({"arms_decide",
                 1.0,
                 1.0,
                 600,
                 7,
                 {},
                 {limb(40, 1.07, 3, 2), limb(35, 1.05, 2.5, 1.5), limb(0.5, 1.0, 1, 0.3), limb(0.4, 1.1, 1.2, 0.2)}});
  // Minimum below the range: edge at the lower end.
  out.push_back({"edge_low",
                 2.5,
                 2.2,
                 300,
                 8,
                 {},
                 {limb(10, 1.5, 4, 1), limb(10, 1.6, 4, 1), limb(8, 1.4, 2, 1), limb(8, 1.4, 2, 1)}});
  // Minimum above the range: edge at the upper end.
  out.push_back({"edge_high",
                 0.9,
                 1.0,
                 450,
                 6,
                 {},
                 {limb(20, 2.0, 1, 1), limb(20, 2.0, 1, 1), limb(20, 2.0, 1, 1), limb(20, 2.0, 1, 1)}});
  // Three grid points (the minimum count).
  out.push_back({"three_points",
                 3.7,
                 3.0,
                 200,
                 5,
                 {},
                 {limb(50, 2.98, 6, 2), limb(50, 2.98, 6, 2), limb(5, 2.98, 6, 2), limb(5, 2.98, 6, 2)}});
  // The current scale lies outside the range: its own record, not on the curve.
  out.push_back({"current_outside",
                 1.2,
                 0.3,
                 500,
                 9,
                 {},
                 {limb(30, 1.3, 2, 3), limb(30, 1.25, 2, 3), limb(3, 1.2, 1, 1), limb(3, 1.2, 1, 1)}});
  // No measured frame above 1.1: infinite keys bound the band.
  out.push_back({"empty_above",
                 1.0,
                 0.95,
                 600,
                 7,
                 1.1,
                 {limb(2, 1.3, 3, 1), limb(2, 1.3, 3, 1), limb(2, 1.3, 3, 1), limb(2, 1.3, 3, 1)}});
  // Large arm errors everywhere (the arms note), a flat minimum near the current scale.
  out.push_back({"arms_remain",
                 1.1,
                 1.12,
                 800,
                 10,
                 {},
                 {limb(3, 1.15, 9, 4), limb(3, 1.1, 8, 4), limb(1, 1.1, 1, 0.5), limb(1, 1.1, 1, 0.5)}});
  // All keys equal: ties go to the smaller scale.
  out.push_back(
      {"flat", 1.0, 1.0, 130, 4, {}, {limb(0, 1, 2, 0), limb(0, 1, 2, 0), limb(0, 1, 2, 0), limb(0, 1, 2, 0)}});
  // A sharp minimum between grid points: parabola proposals, then half-steps.
  out.push_back({"sharp",
                 1.6,
                 1.5,
                 1000,
                 11,
                 {},
                 {limb(400, 1.71, 1, 0.5), limb(380, 1.72, 1, 0.5), limb(300, 1.7, 1, 0.5), limb(200, 1.69, 1, 0.5)}});
  // Range too narrow, and no measured frame anywhere.
  out.push_back({"narrow", 3.8, 3.0, 200, 5, {}, {}});
  // The threshold 0.0 lies below any positive scale, so each replay comes back empty and the
  // zeroed limbs are never evaluated.
  out.push_back({"nothing", 1.0, 1.0, 200, 5, 0.0, {}});
  return out;
}

class SizeFitSearchTest : public testsupport::TempDirTest {};

// Runs the cases through the search, writes inputs and outcomes into one JSON file, and lets the
// Python script recompute and compare them. The checks inside the loop cover what the outcome
// alone does not show: which scales were replayed and what the progress counted.
TEST_F(SizeFitSearchTest, SearchMatchesTheNumpyReference) {
  json::Array file;
  for (const Synthetic& s : cases()) {
    const SearchRun run = search(s);
    json::Object c;
    c.insert_or_assign("name", s.name);
    c.insert_or_assign("n", s.n);
    c.insert_or_assign("c", s.c);
    c.insert_or_assign("rows", s.rows);
    // Null stands for no threshold. Zero could not, because the last case uses 0.0 as a real
    // threshold.
    c.insert_or_assign("emptyAbove", s.empty_above ? json::Value(*s.empty_above) : json::Value(nullptr));
    json::Array limbs;
    for (const auto& l : s.limbs) limbs.push_back(json::Array{l[0], l[1], l[2], l[3]});
    c.insert_or_assign("limbs", std::move(limbs));
    json::Object got;
    if (run.result) {
      json::Object holder;
      // This writer stores its object under the key "result" of the object it is given, so a
      // holder is needed and the inner object is moved out of it.
      size_fit_result_to_value(holder, *run.result);
      got = std::move(*holder.find("result")->if_object());
    } else if (run.result.error() == size_fit_text::kRangeNarrow) {
      // The two expected refusals become short codes, so the reference need not repeat the
      // user-facing texts. Another error goes in with its own text.
      got.insert_or_assign("error", "range");
    } else if (run.result.error() == size_fit_text::kNoFiniteMedian) {
      got.insert_or_assign("error", "nofinite");
    } else {
      got.insert_or_assign("error", run.result.error());
    }
    c.insert_or_assign("got", std::move(got));
    file.push_back(std::move(c));

    // No scale is replayed twice, the refinement adds at most ten, and the progress ends equal.
    SCOPED_TRACE(s.name);
    // Compares each scale with those before it. The tolerance of 1e-12 makes two scales that
    // differ only by rounding count as the same one, which an exact comparison would miss.
    for (std::size_t i = 0; i < run.replayed.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) EXPECT_GT(std::fabs(run.replayed[i] - run.replayed[j]), 1e-12);
    }
    EXPECT_LE(run.replayed.size(), 25u + 1 + 10 + 1);
    // Checked on success only: a search that ends early has not done the work its total announced.
    if (run.result) {
      EXPECT_EQ(run.total, run.completed);
    }
  }
  const auto path = dir_ / "cases.json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the script opens it. A named stream would still be open at that point.
  std::ofstream(path, std::ios::binary) << json::to_compact(json::Value(std::move(file)));
  auto r = testsupport::run_program(
      {"/usr/bin/python3", std::string(PLIMO_SOURCE_DIR) + "/plimo-rigwise/tests/size_fit_check.py", path.string()},
      dir_, {}, std::chrono::seconds(120));
  // Both the exit status and the exact output are required, so a script that ends quietly without
  // reaching its "ok" also fails. The script's stderr is shown on a mismatch.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

// Pins the grid by its point count and ends. The first row runs from 0.8 * n to 1.4 * n in 12
// steps of 0.05. For 2.5 the upper end is 3.0 and not 3.5, and for 3.7 just 2.96 to 3.0 is left,
// which still gets three points.
TEST(SizeFitSearch, GridsOfTheRange) {
  struct Row {
    double n;
    std::size_t count;
    double first, last;
  };
  for (const Row& row : {Row{1.0, 13, 0.8, 1.4}, Row{2.5, 9, 2.0, 3.0}, Row{3.7, 3, 2.96, 3.0}}) {
    SCOPED_TRACE(row.n);
    // With a = 1 and s0 = 0 the error is x² + 1, which rises over the whole range, so the first
    // grid point is best (1.64 at 0.8) and the result is an edge.
    Synthetic s{
        "grid", row.n, 0.25, 200, 3, {}, {limb(1, 0, 1, 0), limb(1, 0, 1, 0), limb(1, 0, 1, 0), limb(1, 0, 1, 0)}};
    const SearchRun run = search(s);  // minimum far below: the refinement stops at once
    ASSERT_TRUE(run.result) << run.result.error();
    // Fatal, because the check of the last grid point indexes with row.count - 1.
    ASSERT_GE(run.replayed.size(), row.count);
    // Relies on the grid being replayed first and in ascending order, ahead of the current scale
    // and refinements.
    EXPECT_NEAR(run.replayed.front(), row.first, 1e-12);
    EXPECT_NEAR(run.replayed[row.count - 1], row.last, 1e-12);
    // The curve holds just the grid here: the current scale at 0.25 has its own record and must
    // not add an entry.
    EXPECT_EQ(run.result->curve.size(), row.count);
    EXPECT_TRUE(run.result->edge);
    EXPECT_EQ(run.result->current.kind, "current");  // 0.25 lies outside every one of these ranges
  }
  // For 3.73 the lower end 0.8 * n = 2.984 leaves 0.016 below 3.0, against 0.04 for the accepted
  // 3.7. 0.19 is refused at the small end. The refusal has to come before the first replay, hence
  // the empty trace.
  for (double n : {3.73, 0.19}) {
    Synthetic s{"narrow", n, 1.0, 200, 3, {}, {}};
    const SearchRun run = search(s);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), size_fit_text::kRangeNarrow);
    EXPECT_TRUE(run.replayed.empty());
  }
}

// With n = 1.0 the grid steps by 0.05 from 0.8, so 0.85 is its second point. The search must reuse
// that record as the current one instead of replaying the scale again.
TEST(SizeFitSearch, CurrentOnTheGridAddsNoRecord) {
  Synthetic s{"on_grid",
              1.0,
              0.85,
              200,
              3,
              {},
              {limb(5, 1.1, 1, 0), limb(5, 1.1, 1, 0), limb(5, 1.1, 1, 0), limb(5, 1.1, 1, 0)}};
  const SearchRun run = search(s);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->current.kind, "grid");
  EXPECT_DOUBLE_EQ(run.result->current.physical, 0.85);
  // Counts with a tolerance, since 0.85 reached by stepping along the grid may differ from the
  // literal in its last bits.
  EXPECT_EQ(
      std::count_if(run.replayed.begin(), run.replayed.end(), [](double x) { return std::fabs(x - 0.85) < 1e-12; }), 1);
}

// An error from the replay must come out unchanged and stop further calls. The third call fails,
// so the default input has to give a range that replays at least three scales.
TEST(SizeFitSearch, ReplayErrorsEndTheSearch) {
  SizeFitProgress progress;
  SizeFitSearchInput in;
  int calls = 0;
  auto r = size_fit_search(
      in,
      [&](double) -> base::Result<std::vector<SizeFitRow>, std::string> {
        if (++calls == 3) return base::unexpected(std::string("stop"));
        return std::vector<SizeFitRow>{{1, 1, 1, 1}};
      },
      progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stop");
  EXPECT_EQ(calls, 3);
}

TEST(SizeFitArithmetic, StatsOfRows) {
  // Two rows: the median is the mean of the two row means, p95 between them.
  const std::vector<SizeFitRow> two = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  // The row means are 2.5 and 6.5, so the median is 4.5 and p95, interpolated linearly between
  // them, is 2.5 + 0.95 * 4 = 6.3. Limb 0 has the values 1 and 5, giving 3.
  const SizeFitStats st = size_fit_stats(two);
  EXPECT_EQ(st.frames, 2u);
  EXPECT_DOUBLE_EQ(*st.median, (2.5 + 6.5) / 2);
  EXPECT_DOUBLE_EQ(*st.p95, 2.5 + 0.95 * (6.5 - 2.5));
  EXPECT_DOUBLE_EQ(*st.per_limb[0], 3.0);
  // No rows leave the statistics unset instead of 0, which would read as a perfect fit.
  const SizeFitStats none = size_fit_stats({});
  EXPECT_FALSE(none.median);
  EXPECT_FALSE(none.p95);
  EXPECT_FALSE(none.per_limb[3]);
  EXPECT_EQ(none.frames, 0u);
}

// Up to 400 frames each index is taken. Above that, 400 indices are spread evenly from the first
// frame to the last.
TEST(SizeFitArithmetic, SampleOfFrames) {
  EXPECT_EQ(size_fit_sample_frames(400).size(), 400u);
  EXPECT_EQ(size_fit_sample_frames(400).back(), 399u);
  const auto s = size_fit_sample_frames(1000);
  ASSERT_EQ(s.size(), 400u);
  EXPECT_EQ(s[0], 0u);
  // The spacing is 999 / 399 = 2.504, so index 1 rounds up to 3 and index 2, at 5.008, rounds to
  // 5. Truncation would give 2 here.
  EXPECT_EQ(s[1], 3u);
  EXPECT_EQ(s[2], 5u);
  EXPECT_EQ(s.back(), 999u);
  // Fewer distinct indices than 400 cannot happen above 400 frames; just above, rounding repeats none.
  EXPECT_EQ(size_fit_sample_frames(401).size(), 400u);
  EXPECT_TRUE(size_fit_sample_frames(0).empty());
}

TEST(SizeFitArithmetic, BodyFrameAndRestPositions) {
  // The second point leans 0.1 along x, yet y must come out as pure up: the part along the hip
  // axis is removed. The x axis points from the last argument to the third.
  const auto f = size_fit_body_frame({0, 0, 0}, {0.1, 2, 0}, {1, 0, 0}, {-1, 0, 0});
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->x[0], 1, 1e-12);
  EXPECT_NEAR(f->y[1], 1, 1e-12);
  EXPECT_NEAR(f->z[2], 1, 1e-12);                                                  // right-handed
  EXPECT_FALSE(size_fit_body_frame({0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 0, 0}));   // legs together
  EXPECT_FALSE(size_fit_body_frame({0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {-1, 0, 0}));  // spine along the hips
  // A NaN coordinate must give no frame, not axes made of NaN.
  EXPECT_FALSE(size_fit_body_frame({0, 0, 0}, {0, 1, 0}, {NAN, 0, 0}, {-1, 0, 0}));

  // Offsets add up along the parent chain without rotation: bone 2 is {0, 1, 0} + {1, 0, 0} = {1,
  // 1, 0}.
  const std::vector<rig::Vec3> offsets = {{5, 5, 5}, {0, 1, 0}, {1, 0, 0}, {0, 0, 2}};
  const std::vector<std::int32_t> parents = {-1, 0, 1, 1};
  const auto p = size_fit_rest_positions(offsets, parents);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], (rig::Vec3{0, 0, 0}));  // the root's own offset is not used
  EXPECT_EQ(p[2], (rig::Vec3{1, 1, 0}));
  EXPECT_EQ(p[3], (rig::Vec3{0, 1, 2}));
}

// Keeps the two units consistent: physical 2.1 at n = 2.0 is 1.05 CM units, the number the notes
// print.
SizeFitCandidate cand(double physical, double n, std::optional<double> median) {
  SizeFitCandidate c;
  c.physical = physical;
  c.cm_units = physical / n;
  c.kind = "grid";
  c.median = median;
  return c;
}

TEST(SizeFitNote, RulesInOrder) {
  // A result that passes all the rules: the best error of 3.0° is low, 2.0° better than the
  // current one, and its curve neighbours at 6.0° and 7.0° are well over 1° worse. Each case
  // starts from a fresh copy and breaks one thing.
  const auto base_result = [] {
    SizeFitResult r;
    r.normalisation = 2.0;
    r.best = cand(2.1, 2.0, 3.0);
    r.current = cand(1.8, 2.0, 5.0);
    r.curve = {cand(1.9, 2.0, 6.0), r.best, cand(2.4, 2.0, 7.0)};
    return r;
  };
  // Maps the apply alternative to a fixed word, so a rule that wrongly lets a result through shows
  // up as a readable text mismatch.
  const auto text = [](const SizeFitResult& r) {
    auto v = size_fit_result_note(r);
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string("apply");
  };
  SizeFitResult r = base_result();
  ASSERT_TRUE(std::holds_alternative<SizeFitApply>(size_fit_result_note(r)));
  // The scale to apply is the physical one, 2.1, not the 1.05 shown in the notes.
  EXPECT_DOUBLE_EQ(std::get<SizeFitApply>(size_fit_result_note(r)).physical, 2.1);

  r = base_result();
  r.best.median.reset();
  EXPECT_EQ(text(r), size_fit_text::kNoMedianNote);
  r = base_result();
  r.edge = true;
  EXPECT_EQ(text(r), "최소 오차가 분석 범위 끝(1.05)에 있어서 자동으로 바꾸지 않았어요");
  r = base_result();
  // The best is now worse than the current 5.0°, so the small-difference rule would match as well.
  // Getting this note shows that the large-error rule comes first. 15.5 is printed rounded as 16.
  r.best.median = 15.5;
  EXPECT_EQ(text(r), "추천 크기에서도 오차가 16°로 커서 자동으로 바꾸지 않았어요 (신호나 자세를 확인하세요)");
  r = base_result();
  r.curve[2].median = 3.9;  // within 1° of the best, 0.15 CM units away
  EXPECT_EQ(text(r), "최소 오차 근처가 넓게 평평해서 (CM 1.05~1.20이 1° 안) 자동으로 바꾸지 않았어요");
  r = base_result();
  // The gap is 3.3 - 3.0 = 0.3°, too little to justify a change.
  r.current.median = 3.3;
  EXPECT_EQ(text(r), "지금 크기와 차이가 작아서 (0.3°) 그대로 뒀어요");
  r.current.median = 2.0;  // better than the best: the gap shows as 0
  EXPECT_EQ(text(r), "지금 크기와 차이가 작아서 (0.0°) 그대로 뒀어요");
}

// The compact writer and the value form are separate code paths, so the test feeds both the
// awkward values and compares the text. It then parses the text to pin the key order.
TEST(SizeFitViews, ValueAndCompactGiveTheSameText) {
  Synthetic s = cases()[0];
  const SearchRun run = search(s);
  ASSERT_TRUE(run.result);
  SizeFitStatus st;
  st.state = "complete";
  st.seconds = 20;
  st.frames = 2400;
  st.result = *run.result;
  st.result->best.p95 = NAN;  // not finite: null in both forms
  st.result->band_cm[1] = INFINITY;
  // Limb index 2 is written under the key "legL", which is checked for null further down.
  st.result->curve[1].per_limb[2].reset();
  st.is_auto = true;
  st.auto_note = "자동으로 1.07로 맞췄어요";
  const std::string compact = size_fit_status_to_json(st);
  EXPECT_EQ(compact, json::to_compact(size_fit_status_to_value(st)));

  auto v = json::parse(compact);
  ASSERT_TRUE(v);
  const json::Object& o = *v->if_object();
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.key);
  // Comparing vectors checks order as well as presence, so adding or moving a field in the writers
  // means changing this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "completed", "total", "seconds", "frames", "error", "result",
                                            "auto", "autoNote"}));
  const json::Object& res = *o.find("result")->if_object();
  keys.clear();
  for (const auto& m : res) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"normalisation", "sourceHipCm", "targetHipCm", "best", "current", "bandCm",
                                            "edge", "rangeCm", "perLimb", "curve", "framesTotal", "framesMeasured",
                                            "rejected", "solves", "notes"}));
  EXPECT_TRUE(res.find("best")->if_object()->find("p95")->is_null());
  const json::Array& band = *res.find("bandCm")->if_array();
  ASSERT_EQ(band.size(), 2u);
  EXPECT_TRUE(band[1].is_null());
  const json::Array& curve = *res.find("curve")->if_array();
  EXPECT_TRUE(curve[1].if_object()->find("perLimb")->if_object()->find("legL")->is_null());
  // Includes the entry with the missing limb: an absent number becomes null and its key stays.
  for (const json::Value& c : curve) {
    keys.clear();
    for (const auto& m : *c.if_object()) keys.push_back(m.key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"physical", "cmUnits", "gate", "kind", "median", "p95", "perLimb", "frames"}));
  }

  // Without a result or an error both keys must still be present as null.
  SizeFitStatus idle;
  idle.state = "running";
  const std::string text = size_fit_status_to_json(idle);
  EXPECT_EQ(text, json::to_compact(size_fit_status_to_value(idle)));
  EXPECT_NE(text.find("\"result\":null"), std::string::npos);
  EXPECT_NE(text.find("\"error\":null"), std::string::npos);

  // A default result has an empty curve, which must be written as [] and not as null. The compact
  // writer appends the bare object, while the value writer files it under "result", hence the
  // lookup before comparing.
  SizeFitResult empty;
  std::string out;
  size_fit_result_to_json(out, empty);
  EXPECT_NE(out.find("\"curve\":[]"), std::string::npos);
  json::Object into;
  size_fit_result_to_value(into, empty);
  EXPECT_EQ(out, json::to_compact(*into.find("result")));
}

}  // namespace
}  // namespace plimo::rigwise
