// Take curves: take_curves_load of one track of a 10-minute, 8-actor, 120 Hz take for 20 channels,
// side by side with the plain ptk_load of the same track file.
// Goal: with the cache cold (the file's last-write time changes before every call) the curves
// take at most 1.2x the plain load. The warm figure (cache hit, scan only) is printed as well.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/app/runtime/gui/curves.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/recording/take_manifest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plimo::core;

constexpr std::size_t kBones = 55;
constexpr std::size_t kShapes = 52;
constexpr int kActors = 8;
constexpr double kRate = 120.0;
// 10 minutes of 60 seconds at 120 frames, 72000 in all. The 120 repeats kRate, so the two must
// change together.
constexpr int kFrames = 10 * 60 * 120;
// Index into the manifest's tracks, so it must stay below kActors; 3 picks Take01_3.ptk.
constexpr std::uint64_t kTrack = 3;

// The folder is made on the first call and kept for the whole process, and main removes it. The
// path is empty when mkdtemp fails, which take() and main both check. mkdtemp fills in the local
// array, so the name is copied into a path before the array goes away.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/plimo-curves-bench-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return made ? fs::path(made) : fs::path();
  }();
  return dir;
}

PtkHeader actor_header() {
  PtkHeader h;
  h.fps = kRate;
  // The names fix the layout of each frame: fill writes seven floats per bone and one per shape,
  // and channels() asks for curves by these same names.
  for (std::size_t i = 0; i < kBones; ++i) h.tracks.boneNames.push_back("Bone" + std::to_string(i));
  for (std::size_t i = 0; i < kShapes; ++i) h.tracks.blendshapeNames.push_back("shape" + std::to_string(i));
  h.performerId = 1;
  h.performerName = "Actor";
  h.recordedAt = "2026-01-01T00:00:00Z";
  return h;
}

// Smooth motion with whole turns, as a live performer gives it.
void fill(int i, std::vector<float>& body, std::vector<float>& shapes) {
  const float t = static_cast<float>(i) / static_cast<float>(kRate);
  for (std::size_t b = 0; b < kBones; ++b) {
    float* v = &body[7 * b];
    const float ph = t + static_cast<float>(b) * 0.1f;
    v[0] = 0.1f * std::sin(ph);
    v[1] = 1.0f + 0.05f * std::cos(ph);
    v[2] = 0.02f * std::sin(2 * ph);
    // The angle grows by 0.9 radians per second, one whole turn in about 7 seconds, so roughly 86
    // turns over the take.
    const float a = 0.9f * ph;
    v[3] = 0.2f * std::sin(a / 2);
    v[4] = 0.1f * std::cos(a / 3);
    v[5] = std::sin(a / 2);
    v[6] = std::cos(a / 2);
  }
  for (std::size_t s = 0; s < kShapes; ++s) shapes[s] = 0.5f + 0.5f * std::sin(t * 3 + static_cast<float>(s));
}

// Both paths may be used only when ok is true; it is set last, after the track, the links and the
// manifest are all written.
struct Take {
  fs::path manifest;
  fs::path track_file;
  bool ok = false;
};

// One recorded track file, listed eight times in the take's manifest (hard links: every actor's
// file is as large as the others, and the curves read only one of them).
const Take& take() {
  // Runs once, on the first call, and all three benchmarks share the result. An early return
  // leaves ok false for the rest of the process.
  static const Take t = [] {
    Take out;
    if (bench_dir().empty()) return out;
    const fs::path folder = bench_dir() / "Take01";
    const fs::path first = folder / "Take01_0.ptk";
    auto w = ptk_writer_open(first, actor_header());
    if (!w) return out;
    std::vector<float> body(7 * kBones), shapes(kShapes);
    for (int i = 0; i < kFrames; ++i) {
      fill(i, body, shapes);
      // The time is computed from the index, not summed, so rounding does not build up: frame 1 is
      // at 8.33 ms and the last, 71999, at about 599991.67 ms, which is also the manifest's
      // duration.
      if (!ptk_writer_write_frame(*w, i * (1000.0 / kRate), FLAG_BODY | FLAG_BLENDSHAPES, body, shapes, {}, {}))
        return out;
    }
    if (!ptk_writer_finish(std::move(*w))) return out;
    TakeManifest m;
    m.scene = "bench";
    m.durationMs = (kFrames - 1) * (1000.0 / kRate);
    for (int a = 0; a < kActors; ++a) {
      const std::string name = "Take01_" + std::to_string(a) + ".ptk";
      std::error_code ec;
      if (a > 0) fs::create_hard_link(first, folder / name, ec);
      if (ec) return out;
      m.tracks.push_back(ManifestTrack{a, "Actor " + std::to_string(a), name, static_cast<std::uint16_t>(39540 + a)});
    }
    out.manifest = take_manifest_path(folder);
    if (!take_manifest_save(out.manifest, m)) return out;
    out.track_file = folder / m.tracks[kTrack].file;
    out.ok = true;
    return out;
  }();
  return t;
}

// Four bones with four codes each plus four shapes give 20 names, such as "body:Bone7:qw". The
// indexes must stay below kBones and kShapes.
const std::vector<std::string>& channels() {
  static const std::vector<std::string> c = [] {
    std::vector<std::string> out;
    for (int b : {0, 7, 12, 20}) {
      for (const char* code : {"py", "qw", "ex", "ez"}) out.push_back("body:Bone" + std::to_string(b) + ":" + code);
    }
    for (int s : {0, 10, 25, 51}) out.push_back("face:shape" + std::to_string(s));
    return out;
  }();
  return c;
}

// Called before the timed loop, so that writing the take on first use is not measured.
bool ready(benchmark::State& state) {
  if (take().ok) return true;
  state.SkipWithError("cannot write the take");
  return false;
}

void BM_PtkLoad(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    auto t = ptk_load(take().track_file);
    if (!t) state.SkipWithError(t.error().text().c_str());
    benchmark::DoNotOptimize(t);
  }
}
// The iteration count and real time become part of the benchmark's name, which main looks up.
// Change the count here and the strings there together, or the ratio is not printed.
BENCHMARK(BM_PtkLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurvesCold(benchmark::State& state) {
  if (!ready(state)) return;
  std::error_code ec;
  const auto stamp = fs::last_write_time(take().track_file, ec);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass sets a time one second later than the last, so no two passes see the same one.
    // Hard links share one file, so the time changes under all eight names. The pause keeps this
    // step out of the measurement.
    fs::last_write_time(take().track_file, stamp + std::chrono::seconds(++n), ec);
    state.ResumeTiming();
    auto r = plimo::app::take_curves_load(take().manifest, channels(), kTrack, 2000);
    if (!r || r->series.size() != channels().size()) state.SkipWithError(r ? "series missing" : r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CurvesCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The first call is outside the loop and uses the same arguments, so the cache is filled even when
// a filter leaves the cold benchmark out. Nothing here touches the file's time.
void BM_CurvesWarm(benchmark::State& state) {
  if (!ready(state)) return;
  (void)plimo::app::take_curves_load(take().manifest, channels(), kTrack, 2000);
  for (auto _ : state) {
    auto r = plimo::app::take_curves_load(take().manifest, channels(), kTrack, 2000);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CurvesWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("take: %d actors, %d frames at %.0f Hz, track %llu; %zu channels\n", kActors, kFrames, kRate,
              static_cast<unsigned long long>(kTrack), channels().size());
  reporter.print_ratio("curves (cold cache) vs ptk_load", "BM_CurvesCold/iterations:5/real_time",
                       "BM_PtkLoad/iterations:5/real_time");
  reporter.print_ratio("curves (warm cache) vs ptk_load", "BM_CurvesWarm/iterations:10/real_time",
                       "BM_PtkLoad/iterations:5/real_time");
  // The ratio is 0 when a filter left either benchmark out, and then no verdict is printed. Both
  // report in milliseconds, so 55 against 50 gives 1.1 and meets the goal.
  const double cold = reporter.ratio("BM_CurvesCold/iterations:5/real_time", "BM_PtkLoad/iterations:5/real_time");
  if (cold > 0) std::printf("goal curves cold <= 1.2x ptk_load: %s\n", cold <= 1.2 ? "met" : "NOT met");
  std::error_code ec;
  // Comes after the runs because the benchmarks read the take from this folder.
  if (!bench_dir().empty()) fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
