// The face tracker's own work per frame: a step with 4 faces in a 1280 x 720 frame, everything
// but the model sessions' runs (the tiny test models stand in for the real ones, whose time is
// taken out), as p50 and p99 against the 1.5 ms target (18 % of a 120 Hz frame); the
// allocations of refine_apply and the smoothing filters; and warp_affine_bilinear of a 256 x 256
// crop against OpenCV's warpAffine (python3-opencv, one thread) measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/facecam/filter.hpp"
#include "plimo/facecam/refine.hpp"
#include "plimo/facecam/tracker.hpp"
#include "plimo/testsupport/alloc_count.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace plimo;
using namespace plimo::facecam;

namespace {

const fs::path kSource = PLIMO_SOURCE_DIR;

fs::path ort_library() {
  return kSource / "tests" / "ort" / "node_modules" / "onnxruntime-node" / "bin" / "napi-v6" / "linux" / "x64" /
         "libonnxruntime.so.1";
}

// Fixture on disk for the tracker benchmark: the constructor has a script write the models into m
// under a fresh temporary directory, and the destructor deletes that directory. Failures land in
// error instead of stopping the program. The library check comes last, so its message replaces the
// script's when both fail.
struct Setup {
  fs::path dir;
  std::string error;
  Setup() {
    dir = testsupport::make_temp_dir();
    auto r = testsupport::run_program(
        {"/usr/bin/python3", (kSource / "plimo-facecam/tests/tools/make_face_models.py").string(),
         (dir / "m").string()},
        dir);
    if (r.status != 0) error = "make_face_models.py: " + r.err;
    if (!fs::exists(ort_library())) error = "tests/ort has no onnxruntime-node (run scripts/setup)";
  }
  ~Setup() { testsupport::remove_temp_dir(dir); }
};

// Built on the first call, so a run whose filter leaves the tracker benchmark out never starts the
// model script. The directory lives until the process exits.
Setup& setup() {
  static Setup s;
  return s;
}

// Dereferences the context and the sessions unchecked, so setup().error must have been found empty
// first.
FaceTracker make_tracker() {
  auto ctx = OrtContext::create(ort_library());
  // One thread in the runtime: its pool's spinning workers would otherwise take the CPU from the
  // tracker's own work that is measured here.
  (*ctx)->set_intra_op_threads(1);
  std::vector<OrtSession> s;
  // The order matters: the sessions are handed to tracker_new by index, in the order of this list.
  for (const char* f : {"yunet.onnx", "face_landmarks_detector.onnx", "face_blendshapes.onnx", "sface.onnx"}) {
    auto session = (*ctx)->session_build(setup().dir / "m" / f);
    s.push_back(std::move(*session));
  }
  FaceTracker t = tracker_new(std::move(s[0]), std::move(s[1]), std::move(s[2]), std::move(s[3]));
  t.diagnostics = [](const std::string&) {};
  return t;
}

// Draws frame n as four solid 160 x 160 squares on black, each circling within 20 px of its base
// point. For n = 0 and k = 0 the centre is (200, 320), so the square covers x 120 to 279 and y 240
// to 399. Over all n the squares stay within x 99 to 1200 and y 199 to 400 and never overlap,
// which is why the pixel loop needs no clipping; larger sizes or swings would need it.
std::vector<std::uint8_t> frame_with_faces(int n) {
  std::vector<std::uint8_t> f(1280 * 720 * 3, 0);
  const float xs[4] = {200, 500, 800, 1100};
  const std::uint8_t colours[4][3] = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (int k = 0; k < 4; ++k) {
    const int cx = static_cast<int>(xs[k] + 20 * std::sin(0.05 * n + k));
    const int cy = static_cast<int>(300 + 20 * std::cos(0.04 * n + k));
    for (int y = cy - 80; y < cy + 80; ++y) {
      for (int x = cx - 80; x < cx + 80; ++x) {
        std::uint8_t* p = f.data() + (static_cast<std::size_t>(y) * 1280 + static_cast<std::size_t>(x)) * 3;
        p[0] = colours[k][0];
        p[1] = colours[k][1];
        p[2] = colours[k][2];
      }
    }
  }
  return f;
}

// Sum of the sessions' run_ms, used as running totals: only the difference between two calls, one
// before and one after a step, says what that step spent in the models.
double session_ms(const FaceTracker& t) {
  return t.detector.run_ms + t.mesh.run_ms + t.blendshapes.run_ms + t.embedder.run_ms;
}

// Filled by BM_TrackerStep4Faces and sorted in place by main, so the order of the steps is lost
// once the report starts.
std::vector<double> g_step_ms;
// The same steps split by whether the detector ran in them.
std::vector<double> g_detect_step_ms;
std::vector<double> g_follow_step_ms;

void BM_TrackerStep4Faces(benchmark::State& state) {
  if (!setup().error.empty()) {
    state.SkipWithError(setup().error.c_str());
    return;
  }
  // Drawn ahead so that no drawing falls into the timed steps. The 64 frames take about 169 MiB.
  // Neighbouring frames move a face by about 1 px, but the wrap from frame 63 to 0 takes face 0
  // from y 283 to 320.
  std::vector<std::vector<std::uint8_t>> frames;
  for (int n = 0; n < 64; ++n) frames.push_back(frame_with_faces(n));
  FaceTracker t = make_tracker();
  int n = 0;
  // Twenty untimed steps let the tracker pick up the faces. n runs on into the measured loop, so
  // the timestamps keep rising by 1/120 s without a restart.
  for (; n < 20; ++n) (void)facecam_tracker_step(t, {frames[n % 64].data(), 1280, 720}, n / 120.0);
  if (t.faces.size() != 4) {
    state.SkipWithError("the tracker does not follow the 4 faces");
    return;
  }
  for (auto _ : state) {
    const double before = session_ms(t);
    // Compared again after the step: a changed total means the detector ran in it, which picks the
    // list its time goes to.
    const double detect_before = t.detector.run_ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto out = facecam_tracker_step(t, {frames[n % 64].data(), 1280, 720}, n / 120.0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++n;
    // Steps recorded before a failure stay in the lists, so main still prints percentiles for
    // them.
    if (!out || out->size() != 4) {
      state.SkipWithError("a step lost a face");
      return;
    }
    // Wall time less the sessions' share: a step of 5.0 ms during which the totals rise by 3.8 ms
    // counts as 1.2 ms. The library's own figure for this benchmark still includes the sessions.
    const double own = ms - (session_ms(t) - before);
    g_step_ms.push_back(own);
    (t.detector.run_ms != detect_before ? g_detect_step_ms : g_follow_step_ms).push_back(own);
  }
}
// A fixed count gives the percentiles a known base: with 1200 steps, 12 samples lie above the one
// reported as p99.
BENCHMARK(BM_TrackerStep4Faces)->Iterations(1200)->Unit(benchmark::kMillisecond);

// Stays -1 when nothing was counted, which main tells apart from a true count of 0.
long g_allocations = -1;

// Runs a synthetic network of 490 inputs, 64 hidden values and 52 outputs, then the limiter and
// one filter per output.
void BM_RefineAndFilters(benchmark::State& state) {
  refine::ModelFile f;
  f.feature_version = 1;
  f.in_mean.assign(490, 0.1f);
  f.in_std.assign(490, 1.0f);
  f.layers.push_back(
      {std::vector<std::vector<float>>(64, std::vector<float>(490, 0.01f)), std::vector<float>(64), "relu"});
  f.layers.push_back({std::vector<std::vector<float>>(52, std::vector<float>(64, 0.01f)), std::vector<float>(52), ""});
  auto model = refine_load(f);
  std::vector<float> x(490, 0.3f);
  std::array<OneEuroFilter, 52> filters;
  filters.fill(one_euro_new(3.0f, 1.5f, 1.0f));
  StepLimiter limiter;
  (void)refine_apply(*model, x);
  // Read after one untimed refine_apply, so allocations made only by the first call are left out.
  const long before = testsupport::allocation_count();
  float sink = 0;
  for (auto _ : state) {
    auto out = refine_apply(*model, x);
    step_limiter_apply(limiter, out);
    for (std::size_t k = 0; k < 52; ++k) sink += one_euro_update(filters[k], out[k], 1.0f / 120, 0.8f);
    // Varies one input between calls, wrapped to stay below 1, so the filters don't see a constant
    // signal.
    x[438] = std::fmod(x[438] + 0.01f, 1.0f);
  }
  benchmark::DoNotOptimize(sink);
  // A total over the whole loop, not per call. The library may call this function several times
  // with growing iteration counts; the last call's total is the one kept.
  if (testsupport::allocation_counting()) g_allocations = testsupport::allocation_count() - before;
}
BENCHMARK(BM_RefineAndFilters);

std::vector<std::uint8_t>& big_frame() {
  static std::vector<std::uint8_t> f = [] {
    std::vector<std::uint8_t> v(1280 * 720 * 3);
    // Must match the img formula in the Python script, so both sides warp the same bytes: index 1
    // gives 158 and index 2 gives 60 in each.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
    return v;
  }();
  return f;
}

// The script in opencv_us repeats both values as the literals 0.2 and 300; change them together or
// the two crops differ.
constexpr float kAngle = 0.2f;
constexpr float kSize = 300.0f;

void BM_WarpCrop256(benchmark::State& state) {
  std::vector<float> out(256 * 256 * 3);
  const float t = kSize / 256, c = std::cos(kAngle), s = std::sin(kAngle);
  // Maps output coordinates to frame coordinates, at 300 / 256 = 1.17 frame pixels per output
  // pixel. The offsets put output point (128, 128) on the frame centre (640, 360). The rotated
  // square reaches at most about 212 px from there, so it stays inside the frame.
  const std::array<float, 6> m = {c * t, -s * t, 640 - (128 * c * t - 128 * s * t),
                                  s * t, c * t,  360 - (128 * s * t + 128 * c * t)};
  for (auto _ : state) {
    warp_affine_bilinear({big_frame().data(), 1280, 720}, m, 256, 256, out, Layout::Interleaved, 1.0f / 255, false);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WarpCrop256)->Unit(benchmark::kMicrosecond);

// OpenCV's time per call of the same crop, from the uint8 frame (its natural use) and from a
// float copy (the same arithmetic as ours), in microseconds.
std::pair<double, double> opencv_us() {
  // OpenCV places pixel centres at whole coordinates, so the script shifts the matrix by half a
  // pixel on both the output and the source side. WARP_INVERSE_MAP is needed because the matrix
  // already runs from output to source. Each figure is the best of three rounds of 2000 calls: a
  // round of 0.5 s gives 250 us.
  const std::string script = R"(
import timeit, math, numpy as np, cv2
cv2.setNumThreads(1)
img = (np.arange(1280 * 720 * 3, dtype=np.uint64) * 2654435761 >> 24 & 255).astype(np.uint8).reshape(720, 1280, 3)
imgf = img.astype(np.float32)
t = 300 / 256; c, s = math.cos(0.2), math.sin(0.2)
m = np.array([[c * t, -s * t, 640 - (128 * c * t - 128 * s * t)], [s * t, c * t, 360 - (128 * s * t + 128 * c * t)]])
m[:, 2] += 0.5 * m[:, 0] + 0.5 * m[:, 1] - 0.5
f = lambda src: cv2.warpAffine(src, m, (256, 256), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP, borderValue=0)
n = 2000
a = min(timeit.repeat(lambda: f(img), number=n, repeat=3)) / n * 1e6
b = min(timeit.repeat(lambda: f(imgf), number=n, repeat=3)) / n * 1e6
print(a, b)
)";
  testsupport::TempDir tmp;
  auto r = testsupport::run_program({"/usr/bin/python3", "-c", script}, tmp.path);
  double a = 0, b = 0;
  // A failed script, for instance without cv2 installed, yields zeros, and main then leaves the
  // comparison out.
  if (r.status != 0 || std::sscanf(r.out.c_str(), "%lf %lf", &a, &b) != 2) return {0, 0};
  return {a, b};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!g_step_ms.empty()) {
    std::sort(g_step_ms.begin(), g_step_ms.end());
    // Needs the sorted list, and rounds the index down: of 1200 samples, p50 reads index 599 and
    // p99 index 1187.
    const auto pct = [](double p) { return g_step_ms[static_cast<std::size_t>(p * (g_step_ms.size() - 1))]; };
    std::printf(
        "tracker step, 4 faces at 1280x720, sessions excluded: p50 %.3f ms, p99 %.3f ms (target p99 <= 1.5 ms)\n",
        pct(0.5), pct(0.99));
    for (auto* part : {&g_detect_step_ms, &g_follow_step_ms}) {
      if (part->empty()) continue;
      std::sort(part->begin(), part->end());
      const auto at = [&](double p) {
        return (*part)[static_cast<std::size_t>(p * static_cast<double>(part->size() - 1))];
      };
      std::printf("  steps %s the detector: %zu, p50 %.3f ms, p99 %.3f ms\n",
                  part == &g_detect_step_ms ? "with" : "without", part->size(), at(0.5), at(0.99));
    }
  }
  double loads[3] = {0, 0, 0};
  if (::getloadavg(loads, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", loads[0], loads[1], loads[2]);
  if (g_allocations >= 0) std::printf("allocations in refine_apply and the filters: %ld\n", g_allocations);
  const double ours = reporter.time("BM_WarpCrop256");  // in the benchmark's unit, us
  // Started after the benchmarks have finished, so the Python process doesn't compete with them
  // for the CPU.
  const auto [cv_u8, cv_f32] = opencv_us();
  if (ours > 0 && cv_u8 > 0) {
    std::printf(
        "warp_affine_bilinear 256x256 crop: %.1f us; OpenCV warpAffine uint8 %.1f us (ratio %.2f), float32 %.1f us "
        "(ratio %.2f); target ratio <= 1.5\n",
        ours, cv_u8, ours / cv_u8, cv_f32, ours / cv_f32);
  }
  benchmark::Shutdown();
  return 0;
}
