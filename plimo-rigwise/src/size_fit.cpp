/*
 * Finds the source scale at which a character's solved arm and leg directions come closest to the
 * recorded ones. size_fit_analyze resolves the bones and both rest-pose body frames, then gives
 * size_fit_search a callback that replays the recorded frames on a new trial solver at one scale.
 * The search evaluates a grid, refines around the lowest median angle, and turns its records into
 * a curve, a tolerance band, per-limb minima and notes. Context carries the sample, roles and
 * counters from replay to replay, while the progress atomics can be read during the run.
 * size_fit_result_note judges a finished result for automatic use.
 */
#include "plimo/rigwise/size_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "plimo/rig/names.hpp"
#include "plimo/rig/solver_skeleton.hpp"

namespace plimo::rigwise {

namespace {

// Scales closer than this count as one: eval skips the repeat and record_at finds the record by
// it.
constexpr double kTie = 1e-12;
constexpr double kDegrees = 57.29577951308232;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Floats in a total order: numbers ascending, NaN last.
bool less_total(double a, double b) {
  // std::sort needs a strict weak ordering, which plain < no longer gives once a NaN is in the
  // data.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Needs a sorted, non-empty list. An even count averages the middle pair, so {1, 2, 4, 9} gives 3.
// NaNs at the end still count and push the median towards the larger values.
double median_sorted(const std::vector<double>& v) {
  const std::size_t k = v.size();
  if (k % 2 == 1) return v[k / 2];
  return (v[k / 2 - 1] + v[k / 2]) / 2.0;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end(), less_total);
  return median_sorted(v);
}

double round_half_away(double v) { return std::round(v); }

rig::Vec3 sub(const rig::Vec3& a, const rig::Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const rig::Vec3& a, const rig::Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const rig::Vec3& a) { return std::sqrt(dot(a, a)); }
rig::Vec3 scaled(const rig::Vec3& a, double k) { return {a[0] * k, a[1] * k, a[2] * k}; }
rig::Vec3 cross(const rig::Vec3& a, const rig::Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// A direction expressed in `body` and carried to rest space with `rest`.
rig::Vec3 to_rest(const rig::Vec3& d, const BodyFrame& body, const BodyFrame& rest) {
  // The dot products are d's coordinates on the body axes, which the sum then lays along the rest
  // axes. The body's turn in the world drops out: 2 * body.y becomes 2 * rest.y.
  const double x = dot(body.x, d), y = dot(body.y, d), z = dot(body.z, d);
  return {x * rest.x[0] + y * rest.y[0] + z * rest.z[0], x * rest.x[1] + y * rest.y[1] + z * rest.z[1],
          x * rest.x[2] + y * rest.y[2] + z * rest.z[2]};
}

// One searched scale; key is its median error in degrees, or infinity without a finite median, so
// comparing keys never meets a NaN.
struct Evaluated {
  double scale;
  double key;
};

void sort_by_scale(std::vector<Evaluated>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Evaluated& a, const Evaluated& b) { return less_total(a.scale, b.scale); });
}

// The smallest key, ties to the smaller scale (the list is sorted by scale).
std::size_t best_index(const std::vector<Evaluated>& list) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i].key < list[best].key) best = i;
  }
  return best;
}

// The pointer goes stale at the next push_back on records; null means no record lies within kTie.
const SizeFitCandidate* record_at(const std::vector<SizeFitCandidate>& records, double scale) {
  for (const auto& r : records) {
    if (std::fabs(r.physical - scale) <= kTie) return &r;
  }
  return nullptr;
}

// eval appends to both lists together, but evaluated is re-sorted by scale while records stays in
// evaluation order, so records are looked up by scale and not by index.
struct Search {
  const SizeFitSearchInput& in;
  const SizeFitReplay& replay;
  SizeFitProgress& progress;
  std::vector<Evaluated> evaluated;
  std::vector<SizeFitCandidate> records;

  SizeFitCandidate candidate(double x, std::string_view kind, const std::vector<SizeFitRow>& rows) const {
    const SizeFitStats st = size_fit_stats(rows);
    SizeFitCandidate c;
    c.physical = x;
    // With a normalisation of 1.2, a physical scale of 1.5 becomes 1.25.
    c.cm_units = x / in.normalisation;
    // Must match the test in replay_scale and in the progress estimate: above the normalisation
    // all frames are replayed, otherwise the sampled ones.
    c.gate = x > in.normalisation;
    c.kind = std::string(kind);
    c.median = st.median;
    c.p95 = st.p95;
    c.per_limb = st.per_limb;
    c.frames = st.frames;
    return c;
  }

  base::Status<std::string> eval(double x, std::string_view kind) {
    for (const auto& e : evaluated) {
      if (std::fabs(e.scale - x) <= kTie) return base::Ok{};
    }
    auto rows = replay(x);
    if (!rows) return base::unexpected(std::move(rows).error());
    SizeFitCandidate c = candidate(x, kind, *rows);
    // Infinity keeps a scale without a usable median in the list as a neighbour, yet lets it lose
    // to any finite key.
    const double key = c.median && std::isfinite(*c.median) ? *c.median : kInf;
    records.push_back(std::move(c));
    const std::uint64_t done = progress.completed.load();
    // Refinement can outrun the estimate; the total then moves one sampled replay ahead of the
    // count.
    if (progress.total.load() < done) progress.total.store(done + in.frames_measured);
    evaluated.push_back({x, key});
    return base::Ok{};
  }
};

// Finds each limb's own best scale. The curve must be sorted by scale, since edges and neighbours
// are taken from positions in it.
std::array<LimbFit, 4> limb_fits(const std::vector<SizeFitCandidate>& curve, double n) {
  std::array<LimbFit, 4> out{};
  double largest_spread = 0.0;
  for (std::size_t l = 0; l < 4; ++l) {
    LimbFit& f = out[l];
    const auto value = [&](std::size_t k) { return curve[k].per_limb[l]; };
    std::vector<std::size_t> valid;
    for (std::size_t k = 0; k < curve.size(); ++k) {
      if (value(k) && std::isfinite(*value(k))) valid.push_back(k);
    }
    if (!valid.empty()) {
      std::size_t a = valid.front();
      for (std::size_t k : valid) {
        if (*value(k) < *value(a)) a = k;
      }
      // At the first or last finite point the true minimum may lie beyond, so no parabola is
      // fitted there.
      f.edge = a == valid.front() || a == valid.back();
      const double va = *value(a);
      f.min_deg = va;
      double best = curve[a].physical;
      if (!f.edge && a > 0 && a + 1 < curve.size() && value(a - 1) && value(a + 1)) {
        const double vl = *value(a - 1), vr = *value(a + 1);
        const double sl = curve[a - 1].physical, sa = curve[a].physical, sr = curve[a + 1].physical;
        // Vertex of the parabola through three points: scales 1.0, 1.1, 1.2 with 6, 4, 5 degrees
        // give d = -0.3 and a vertex near 1.117, on the side of the lower neighbour. A d near zero
        // means the points lie on a line and have no vertex.
        const double d = (va - vr) * (sa - sl) - (va - vl) * (sa - sr);
        if (std::isfinite(d) && std::fabs(d) >= 1e-300 && va <= std::min(vl, vr)) {
          const double v = sa - 0.5 * ((va - vr) * (sa - sl) * (sa - sl) - (va - vl) * (sa - sr) * (sa - sr)) / d;
          best = std::clamp(v, sl, sr);
        }
      }
      f.cm_units = best / n;
    }
    std::optional<double> lo, hi;
    for (std::size_t k = 0; k < curve.size(); ++k) {
      if (!value(k) || std::isnan(*value(k))) continue;
      const double v = *value(k);
      if (!lo || v < *lo) lo = v;
      if (!hi || v > *hi) hi = v;
    }
    if (lo) {
      f.spread_deg = *hi - *lo;
      if (*f.spread_deg > largest_spread) largest_spread = *f.spread_deg;
    }
  }
  // Needs the largest spread of all limbs, hence the second loop. If that is 20 degrees, a limb is
  // flat up to 4; if it is 5, the floor of 1.5 applies.
  for (LimbFit& f : out) f.flat = f.spread_deg && *f.spread_deg <= std::max(0.2 * largest_spread, 1.5);
  return out;
}

std::vector<std::string> notes_of(const SizeFitResult& r, std::size_t best_at, double best_scale, double c) {
  namespace t = size_fit_text;
  std::vector<std::string> notes;
  notes.emplace_back(t::kNoteOffline);
  // Limbs 0 and 1 are the arms, 2 and 3 the legs, in the order of kLimbRoles.
  if (r.per_limb[2].flat && r.per_limb[3].flat) notes.emplace_back(t::kNoteLegsFlat);
  double sum = 0.0;
  int count = 0;
  for (std::size_t l : {0u, 1u}) {
    if (r.best.per_limb[l]) {
      sum += *r.best.per_limb[l];
      ++count;
    }
  }
  if (count != 0 && sum / count >= 5.0) {
    notes.push_back("추천 크기에서도 팔 방향 오차가 중앙값 약 " + size_fit_fixed(sum / count, 0) +
                    "° 남아요. 크기만 바꿔서는 이보다 줄지 않아요 — 원본과 리그의 팔 비율·관절 위치 차이에서 오는 "
                    "부분이에요.");
  }
  if (r.edge) {
    notes.push_back(std::string("가장 낮은 오차가 분석 범위의 ") + (best_at == 0 ? "아래쪽 끝" : "위쪽 끝") + "(" +
                    size_fit_fixed(r.best.cm_units, 2) + "×)에 있어요. 실제 최적값은 범위 밖일 수 있어요.");
  }
  if (r.current.median && r.best.median) {
    // Negative when a current scale outside the search range does better than the best one inside
    // it; the text then shows 0.
    const double gap = *r.current.median - *r.best.median;
    if (std::fabs(best_scale - c) <= 0.01 * c || gap < 0.2) {
      notes.push_back("현재 크기와 추천의 차이가 작아요 (중앙값 " + size_fit_fixed(std::max(gap, 0.0), 1) +
                      "° 차이). 꼭 바꿀 필요는 없어요.");
    }
  }
  return notes;
}

}  // namespace

std::string size_fit_fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

SizeFitStats size_fit_stats(std::span<const SizeFitRow> rows) {
  SizeFitStats st;
  st.frames = rows.size();
  // The code below needs at least one row: means.size() - 1 would wrap around on an empty list.
  if (rows.empty()) return st;
  for (std::size_t l = 0; l < 4; ++l) {
    std::vector<double> column;
    column.reserve(rows.size());
    for (const auto& r : rows) column.push_back(r[l]);
    st.per_limb[l] = median_of(std::move(column));
  }
  std::vector<double> means;
  means.reserve(rows.size());
  // A NaN in one limb makes the whole frame NaN, which sorts it last.
  for (const auto& r : rows) means.push_back((r[0] + r[1] + r[2] + r[3]) / 4.0);
  std::sort(means.begin(), means.end(), less_total);
  st.median = median_sorted(means);
  // Interpolates between ranks: 11 rows give p = 9.5, halfway between means[9] and means[10].
  const double p = static_cast<double>(means.size() - 1) * 0.95;
  const auto lo = static_cast<std::size_t>(std::floor(p));
  const auto hi = static_cast<std::size_t>(std::ceil(p));
  st.p95 = means[lo] + (p - std::floor(p)) * (means[hi] - means[lo]);
  return st;
}

// Returns ascending frame indices without repeats: every frame if there are at most
// kSizeFitSample, otherwise an even spread that includes the first and the last.
std::vector<std::size_t> size_fit_sample_frames(std::size_t n) {
  std::vector<std::size_t> out;
  if (n <= kSizeFitSample) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  for (std::size_t i = 0; i < kSizeFitSample; ++i) {
    const double v = static_cast<double>(i) * static_cast<double>(n - 1) / static_cast<double>(kSizeFitSample - 1);
    const auto k = static_cast<std::size_t>(round_half_away(v));
    if (out.empty() || out.back() != k) out.push_back(k);
  }
  return out;
}

// Builds perpendicular unit axes: x from the right leg to the left, y the hips-to-spine direction
// without its x part, z their cross product. Legs at (1,0,0) and (-1,0,0), hips at the origin and
// spine at (0.1,1,0) give y = (0,1,0) and z = (0,0,1). None when the legs coincide or the spine
// lies along the leg line.
std::optional<BodyFrame> size_fit_body_frame(const rig::Vec3& hips, const rig::Vec3& spine, const rig::Vec3& left_leg,
                                             const rig::Vec3& right_leg) {
  const rig::Vec3 xp = sub(left_leg, right_leg);
  const double lx = norm(xp);
  // The negated > also turns away a NaN length.
  if (!(lx > 0.0) || !std::isfinite(lx)) return std::nullopt;
  BodyFrame f;
  f.x = scaled(xp, 1.0 / lx);
  const rig::Vec3 up = sub(spine, hips);
  const rig::Vec3 yp = sub(up, scaled(f.x, dot(up, f.x)));
  const double ly = norm(yp);
  if (!(ly > 0.0) || !std::isfinite(ly)) return std::nullopt;
  f.y = scaled(yp, 1.0 / ly);
  f.z = cross(f.x, f.y);
  return f;
}

// Sums offsets down the hierarchy without rotation. A root sits at the origin and its own offset
// is ignored: parents {-1, 0, 1} with y offsets 5, 10, 20 give y = 0, 10, 30. A parent index
// beyond the list makes a root too.
std::vector<rig::Vec3> size_fit_rest_positions(std::span<const rig::Vec3> offsets,
                                               std::span<const std::int32_t> parents) {
  const std::size_t n = std::min(offsets.size(), parents.size());
  std::vector<rig::Vec3> out(n, rig::Vec3{0, 0, 0});
  std::vector<bool> done(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    // Parents come first; a list that breaks that is walked up to its root (bounded by n).
    std::vector<std::size_t> chain;
    std::size_t j = i;
    // Collects unplaced joints child first; the loop after it places them parent first. The size
    // limit ends a walk around a cycle.
    while (!done[j] && chain.size() <= n) {
      chain.push_back(j);
      const std::int32_t p = parents[j];
      if (p < 0 || static_cast<std::size_t>(p) >= n) break;
      j = static_cast<std::size_t>(p);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const std::size_t k = *it;
      if (done[k]) continue;
      const std::int32_t p = parents[k];
      if (p < 0 || static_cast<std::size_t>(p) >= n) {
        out[k] = {0, 0, 0};
      } else {
        const rig::Vec3& pp = out[static_cast<std::size_t>(p)];
        out[k] = {pp[0] + offsets[k][0], pp[1] + offsets[k][1], pp[2] + offsets[k][2]};
      }
      done[k] = true;
    }
  }
  return out;
}

// Runs the grid, the current scale and the refinement in that order, then derives the band and the
// summary. The replay has to count progress.completed itself, as it is only read here.
base::Result<SizeFitResult, std::string> size_fit_search(const SizeFitSearchInput& in, const SizeFitReplay& replay,
                                                         SizeFitProgress& progress) {
  const double n = in.normalisation;
  const double c = in.current;
  const std::uint64_t N = in.frames_total, M = in.frames_measured;
  // A normalisation of 1.0 searches 0.8 to 1.4; 2.5 searches 2.0 to 3.0, cut by the absolute
  // limit.
  const double lo = std::max(0.8 * n, 0.25);
  const double hi = std::min(1.4 * n, 3.0);
  const double width = hi - lo;
  // A normalisation of 4 fails here (3.2 to 3.0), and the negated test rejects NaN as well.
  if (!(width >= 0.02)) return base::unexpected(std::string(size_fit_text::kRangeNarrow));

  // Spaces the points about 0.05 normalisations apart: 1.0 gives 12 steps and 13 points, 2.5 gives
  // 8 steps and 9 points. Three is the least that leaves a middle point with two neighbours.
  const double steps = round_half_away(width / n / 0.05);
  const auto count = static_cast<std::size_t>(std::clamp(steps + 1.0, 3.0, 25.0));
  std::vector<double> grid;
  for (std::size_t i = 0; i < count; ++i) {
    grid.push_back(lo + static_cast<double>(i) * width / static_cast<double>(count - 1));
  }
  // An estimate, with four sampled replays set aside for refinement.
  std::uint64_t total = (c > n ? N : M) + 4 * M;
  for (double s : grid) total += s > n ? N : M;
  progress.total.store(total);

  Search s{in, replay, progress, {}, {}};
  for (double g : grid) {
    if (auto r = s.eval(g, "grid"); !r) return base::unexpected(std::move(r).error());
  }
  // Inside the range the current scale joins the search and can win it.
  if (lo - kTie <= c && c <= hi + kTie) {
    if (auto r = s.eval(c, "current"); !r) return base::unexpected(std::move(r).error());
  }
  // Each round adds one scale beside the best. It ends early when the best is at an end of the
  // list, has no finite key, or has both neighbours within 0.005.
  for (int iter = 0; iter < 10; ++iter) {
    sort_by_scale(s.evaluated);
    const std::size_t b = best_index(s.evaluated);
    if (b == 0 || b + 1 == s.evaluated.size() || !std::isfinite(s.evaluated[b].key)) break;
    const double a = s.evaluated[b - 1].scale, bs = s.evaluated[b].scale, cs = s.evaluated[b + 1].scale;
    const double fa = s.evaluated[b - 1].key, fb = s.evaluated[b].key, fc = s.evaluated[b + 1].key;
    if (bs - a <= 0.005 + kTie && cs - bs <= 0.005 + kTie) break;
    std::optional<double> v;
    if (iter <= 2 && std::isfinite(fa) && std::isfinite(fc)) {
      const double d = (bs - a) * (fb - fc) - (bs - cs) * (fb - fa);
      if (std::isfinite(d) && std::fabs(d) >= 1e-300) {
        const double p = bs - 0.5 * ((bs - a) * (bs - a) * (fb - fc) - (bs - cs) * (bs - cs) * (fb - fa)) / d;
        // A vertex within 0.0025 of a known point would tell little new, so the fixed step below
        // is used instead.
        if (a + 0.0025 < p && p < cs - 0.0025 && std::fabs(p - bs) >= 0.0025) v = p;
      }
    }
    // Steps into the wider gap, or down on a tie: a best of 1.00 between 0.95 and 1.02 leads to
    // 0.995. That gap exceeds 0.005 here, so eval gets a new scale and not a repeat.
    if (!v) v = (bs - a) < (cs - bs) ? bs + 0.005 : bs - 0.005;
    if (auto r = s.eval(*v, "refine"); !r) return base::unexpected(std::move(r).error());
  }
  // The last eval appended out of order, and the band, the edge test and the curve rely on
  // ascending scales.
  sort_by_scale(s.evaluated);

  // A current scale outside the range goes into records alone, so it is compared with the best but
  // cannot become it.
  if (!record_at(s.records, c)) {
    auto rows = replay(c);
    if (!rows) return base::unexpected(std::move(rows).error());
    s.records.push_back(s.candidate(c, "current", *rows));
  }
  // Swaps the estimate for the real count, so a finished search shows as full.
  progress.total.store(progress.completed.load());

  const auto& list = s.evaluated;
  if (list.empty() || std::none_of(list.begin(), list.end(), [](const Evaluated& e) { return std::isfinite(e.key); })) {
    return base::unexpected(std::string(size_fit_text::kNoFiniteMedian));
  }
  const std::size_t best = best_index(list);
  const double best_scale = list[best].scale;
  // The band takes in errors up to 5% above the best: 10 degrees allows 10.5.
  const double t = 1.05 * list[best].key;

  double low = list.front().scale;
  // Walks down to the first scale over the limit and interpolates the crossing. With a limit of
  // 10.5, scale 1.0 at 10.2 degrees and 0.95 at 11.2 give 0.985. If none is over it, the band
  // reaches the end of the list.
  for (std::size_t i = best; i-- > 0;) {
    if (list[i].key > t || !std::isfinite(list[i].key)) {
      const Evaluated& in_band = list[i + 1];
      // An infinite key gives no slope to interpolate on, so the band stops at the last scale
      // inside.
      if (!std::isfinite(list[i].key)) {
        low = in_band.scale;
      } else if (list[i].key > in_band.key) {
        low = in_band.scale + (t - in_band.key) * (list[i].scale - in_band.scale) / (list[i].key - in_band.key);
      } else {
        low = in_band.scale;
      }
      break;
    }
  }
  double high = list.back().scale;
  for (std::size_t i = best + 1; i < list.size(); ++i) {
    if (list[i].key > t || !std::isfinite(list[i].key)) {
      const Evaluated& in_band = list[i - 1];
      if (!std::isfinite(list[i].key)) {
        high = in_band.scale;
      } else if (list[i].key > in_band.key) {
        high = in_band.scale + (t - in_band.key) * (list[i].scale - in_band.scale) / (list[i].key - in_band.key);
      } else {
        high = in_band.scale;
      }
      break;
    }
  }

  SizeFitResult r;
  r.normalisation = n;
  r.source_hip_cm = in.source_hip_cm;
  r.target_hip_cm = in.target_hip_cm;
  r.edge = best == 0 || best + 1 == list.size();
  // Copies records in scale order, as limb_fits requires.
  for (const Evaluated& e : list) {
    if (const SizeFitCandidate* rec = record_at(s.records, e.scale)) r.curve.push_back(*rec);
  }
  r.per_limb = limb_fits(r.curve, n);
  // Both dereferences count on a record being there: eval stores one with each listed scale, and
  // the extra replay above covers a current scale outside the range.
  r.best = *record_at(s.records, best_scale);
  r.current = *record_at(s.records, c);
  r.band_cm = {low / n, high / n};
  r.range_cm = {lo / n, hi / n};
  r.frames_total = N;
  r.frames_measured = M;
  // Comes last because notes_of reads per_limb, edge, best and current from r.
  r.notes = notes_of(r, best, best_scale, c);
  return r;
}

// Returns the physical scale to apply, or the reason to leave the size alone: no median, a best at
// the edge, too large an error, a wide flat minimum, or too small a gain.
std::variant<SizeFitApply, std::string> size_fit_result_note(const SizeFitResult& r) {
  if (!r.best.median) return std::string(size_fit_text::kNoMedianNote);
  if (r.edge) {
    return "최소 오차가 분석 범위 끝(" + size_fit_fixed(r.best.cm_units, 2) + ")에 있어서 자동으로 바꾸지 않았어요";
  }
  const double m = *r.best.median;
  if (m > 15.0) {
    return "추천 크기에서도 오차가 " + size_fit_fixed(m, 0) +
           "°로 커서 자동으로 바꾸지 않았어요 (신호나 자세를 확인하세요)";
  }
  std::optional<double> lo, hi;
  for (const auto& k : r.curve) {
    // Collects the span of scales within 1 degree of the best, in normalised units; a NaN median
    // fails the test and is skipped. A span from 0.95 to 1.10 is over 0.1, too vague a minimum to
    // act on.
    if (!k.median || !(*k.median <= m + 1.0)) continue;
    if (!lo || k.cm_units < *lo) lo = k.cm_units;
    if (!hi || k.cm_units > *hi) hi = k.cm_units;
  }
  if (lo && *hi - *lo > 0.1) {
    return "최소 오차 근처가 넓게 평평해서 (CM " + size_fit_fixed(*lo, 2) + "~" + size_fit_fixed(*hi, 2) +
           "이 1° 안) 자동으로 바꾸지 않았어요";
  }
  if (r.current.median && *r.current.median - m < 0.5) {
    return "지금 크기와 차이가 작아서 (" + size_fit_fixed(std::max(*r.current.median - m, 0.0), 1) + "°) 그대로 뒀어요";
  }
  return SizeFitApply{r.best.physical};
}

// ---- The analysis on trial solvers ------------------------------------------------------------

namespace {

// Body-23 joints of each limb: root, middle, end.
constexpr std::array<std::array<std::size_t, 3>, 4> kLimbJoints = {
    {{8, 9, 10}, {12, 13, 14}, {15, 16, 17}, {19, 20, 21}}};
// Roles in lookup order: the body frame's four, then the limbs' (root, middle, end each).
constexpr std::array<std::string_view, 14> kRoleOrder = {
    "Hips",       "Spine",      "UpperLeg.L", "UpperLeg.R", "UpperArm.L", "LowerArm.L", "Hand.L",
    "UpperArm.R", "LowerArm.R", "Hand.R",     "LowerLeg.L", "Foot.L",     "LowerLeg.R", "Foot.R"};
// Indices into kRoleOrder, with limbs in the same order as kLimbJoints so that measure_frame can
// pair them. The legs reuse roles 2 and 3 of the body frame.
constexpr std::array<std::array<std::size_t, 3>, 4> kLimbRoles = {{{4, 5, 6}, {7, 8, 9}, {2, 10, 11}, {3, 12, 13}}};

// Holds references to the job, cancel flag and progress, which must outlive it. solves and
// rejected add up over all scales.
struct Context {
  const SizeFitJob& job;
  const std::atomic<bool>& cancel;
  SizeFitProgress& progress;
  std::vector<std::size_t> sample;
  // One flag per job frame, true for those in sample.
  std::vector<bool> measure;
  std::array<std::size_t, 14> roles{};
  BodyFrame source_rest;
  BodyFrame target_rest;
  double n = 1.0;
  std::uint64_t solves = 0;
  std::uint64_t rejected = 0;
};

// Fills the state before rigwise_solver_build, which is given nothing else, and moves the phase to
// Streaming only once the build has succeeded.
base::Status<std::string> trial_build(RigwiseSolveState& s, const rig::Body23Offsets& pose, double h) {
  s.source_height_override = h;
  auto source = rig::rig_source_from_body23(pose, h);
  if (!source) return base::unexpected(std::move(source).error());
  s.source_rig = std::move(*source);
  s.calibration_pose = pose;
  s.calibration_frames.clear();
  s.solver.reset();
  auto built = rigwise_solver_build(s);
  if (!built) return base::unexpected(std::move(built).error());
  s.solver = std::move(*built);
  s.build_error.reset();
  s.phase = SolvePhase::Streaming;
  return base::Ok{};
}

base::Status<std::string> trial_submit(RigwiseSolveState& s, const Body23Input& f) {
  if (!s.solver) return base::unexpected(std::string(size_fit_text::kSolverNotBuilt));
  SubmitFrame sf;
  sf.sequence = f.sequence;
  // These pointers borrow from f, which has to stay alive through the submit.
  sf.positions = f.positions.data();
  sf.quaternions = f.rotations.data();
  sf.valid = f.valid.data();
  sf.frame_type = 0;
  sf.time = f.time;
  if (auto r = rigwise_solver_submit(*s.solver, sf); !r) return r;
  s.solved_frames += 1;
  return base::Ok{};
}

// The row of one solved frame, or none when its geometry is degenerate.
std::optional<SizeFitRow> measure_frame(const Context& ctx, const SolverOutput& out) {
  const auto source = [&](std::size_t j) {
    const double* p = out.sourcePoseRecords[j].position;
    return rig::Vec3{p[0], p[1], p[2]};
  };
  const auto solved = [&](std::size_t role) {
    const std::size_t j = ctx.roles[role];
    // A role without an output slot yields NaN, which the body frame or the length checks below
    // turn into no row.
    if (j >= SOLVER_MAX_JOINTS) return rig::Vec3{NAN, NAN, NAN};
    const double* p = out.jointPositions[j];
    return rig::Vec3{p[0], p[1], p[2]};
  };
  const auto sf = size_fit_body_frame(source(0), source(1), source(15), source(19));
  const auto tf = size_fit_body_frame(solved(0), solved(1), solved(2), solved(3));
  if (!sf || !tf) return std::nullopt;
  SizeFitRow row{};
  for (std::size_t l = 0; l < 4; ++l) {
    double sum = 0.0;
    for (std::size_t seg = 0; seg < 2; ++seg) {
      const rig::Vec3 ds = sub(source(kLimbJoints[l][seg + 1]), source(kLimbJoints[l][seg]));
      const rig::Vec3 dt = sub(solved(kLimbRoles[l][seg + 1]), solved(kLimbRoles[l][seg]));
      const rig::Vec3 us = to_rest(ds, *sf, ctx.source_rest);
      const rig::Vec3 ut = to_rest(dt, *tf, ctx.target_rest);
      const double ls = norm(us), lt = norm(ut);
      // One unusable segment drops the whole frame, so a row always has all four limbs.
      if (!(ls > 0.0) || !std::isfinite(ls) || !(lt > 0.0) || !std::isfinite(lt)) return std::nullopt;
      // Rounding can push the cosine just past 1, where acos would return NaN.
      const double cosine = std::clamp(dot(us, ut) / (ls * lt), -1.0, 1.0);
      sum += std::acos(cosine) * kDegrees;
    }
    // Mean of the two segments: 10 degrees off in the upper and 20 in the lower give 15.
    row[l] = sum / 2.0;
  }
  return row;
}

// Replays the job at scale x on a newly created state, so no solver state passes from one scale to
// the next. Rejected frames are counted and skipped; if none gives a row, the scale ends up with
// an infinite key.
base::Result<std::vector<SizeFitRow>, std::string> replay_scale(Context& ctx, double x) {
  const SizeFitJob& job = ctx.job;
  rig::Controls trial = job.settings;
  trial.source_scale = x;
  trial.knee_floor.enabled = false;
  trial.human.enabled = false;
  trial.mesh_contact = false;
  trial.goldilocks.reset();
  // Copied, not moved: gcc 12 at -O2 takes the move of the emptied optional for a read of its
  // uninitialized contents; one copy per trial scale costs nothing beside the solve.
  auto created = rigwise_actor_state_new(job.rig, trial, 1);
  if (!created) return base::unexpected(std::move(created).error());
  RigwiseSolveState& s = *created;
  if (auto r = trial_build(s, job.calibration_pose, job.source_hip_cm); !r) return base::unexpected(r.error());

  const bool gate = x > ctx.n;
  const std::size_t count = gate ? job.frames.size() : ctx.sample.size();
  std::vector<SizeFitRow> rows;
  for (std::size_t k = 0; k < count; ++k) {
    // Polled before the first frame and then every 16, which bounds how long a cancel waits within
    // a replay.
    if (k % 16 == 0 && ctx.cancel.load()) return base::unexpected(std::string(size_fit_text::kCancelled));
    const std::size_t at = gate ? k : ctx.sample[k];
    const Body23Input& frame = job.frames[at];
    ctx.solves += 1;
    ctx.progress.completed.fetch_add(1);
    bool solved = false;
    if (gate) {
      solved = rigwise_actor_solve_frame(s, frame) == SolveOutcome::Solved;
    } else {
      solved = static_cast<bool>(trial_submit(s, frame));
    }
    if (!solved) {
      ctx.rejected += 1;
      continue;
    }
    // Even when all frames are replayed, only the sampled ones are measured, so scales on both
    // sides of the normalisation are judged on the same frames.
    if (!ctx.measure[at] || !s.solver) continue;
    if (auto row = measure_frame(ctx, s.solver->output())) rows.push_back(*row);
  }
  return rows;
}

}  // namespace

base::Result<SizeFitResult, std::string> size_fit_analyze(const SizeFitJob& job, const std::atomic<bool>& cancel,
                                                          SizeFitProgress& progress) {
  const std::size_t N = job.frames.size();
  if (N < kSizeFitMinFrames) {
    return base::unexpected("입력 프레임이 " + std::to_string(kSizeFitMinFrames) + "개 이상 필요해요 (지금 " +
                            std::to_string(N) + "개). 액터가 움직이는 동안 잠시 기다렸다 다시 해보세요.");
  }
  Context ctx{job, cancel, progress, {}, {}, {}, {}, {}, 1.0, 0, 0};
  const rig::RigSetup& rig = *job.rig;
  for (std::size_t i = 0; i < kRoleOrder.size(); ++i) {
    auto at = rig::bone_name_position(rig.roles, kRoleOrder[i]);
    if (!at) return base::unexpected("캐릭터에 " + std::string(kRoleOrder[i]) + " 매핑이 없어요");
    ctx.roles[i] = *at;
  }
  auto target = rig::rig_skeleton_copy(rig);
  if (!target) return base::unexpected(std::move(target).error());
  const auto target_rest = size_fit_rest_positions(target->offsets, target->parents);
  auto source = rig::rig_source_from_body23(job.calibration_pose, job.source_hip_cm);
  if (!source) return base::unexpected(std::move(source).error());
  const auto source_rest = size_fit_rest_positions(source->skeleton.offsets, source->skeleton.parents);
  // The fixed joint indices below must exist in the source skeleton.
  if (source_rest.size() < kBody23Joints) return base::unexpected(std::string(size_fit_text::kSourceFrame));
  auto sf = size_fit_body_frame(source_rest[0], source_rest[1], source_rest[15], source_rest[19]);
  if (!sf) return base::unexpected(std::string(size_fit_text::kSourceFrame));
  const auto target_at = [&](std::size_t role) {
    const std::size_t j = ctx.roles[role];
    return j < target_rest.size() ? target_rest[j] : rig::Vec3{NAN, NAN, NAN};
  };
  auto tf = size_fit_body_frame(target_at(0), target_at(1), target_at(2), target_at(3));
  if (!tf) return base::unexpected(std::string(size_fit_text::kTargetFrame));
  ctx.source_rest = *sf;
  ctx.target_rest = *tf;
  // A target hip height of 120 over a source of 100 gives 1.2, and so a search from 0.96 to 1.68.
  ctx.n = rig.hip_height / job.source_hip_cm;
  ctx.sample = size_fit_sample_frames(N);
  ctx.measure.assign(N, false);
  for (std::size_t i : ctx.sample) ctx.measure[i] = true;

  SizeFitSearchInput in;
  in.normalisation = ctx.n;
  in.current = job.settings.source_scale;
  in.source_hip_cm = job.source_hip_cm;
  in.target_hip_cm = rig.hip_height;
  in.frames_total = N;
  in.frames_measured = ctx.sample.size();
  auto result = size_fit_search(
      in, [&ctx](double x) { return replay_scale(ctx, x); }, progress);
  if (!result) return result;
  result->solves = ctx.solves;
  result->rejected = ctx.rejected;
  return result;
}

}  // namespace plimo::rigwise
