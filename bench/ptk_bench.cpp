// Take writing: frames per second for a full actor frame (55 bones, 52 blendshapes), and the
// finish step (index, header rewrite, gzip) side by side with `gzip -6` on the same raw file, and
// loading the finished take side by side with `gzip -d`.
// Goals: the writer keeps up with 32 actors at 240 Hz (7680 frames/s) on one core with room to
// spare, and finish runs within 1.1x of `gzip -6`. The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/core/recording/ptk.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plimo::core;

constexpr std::size_t kBones = 55;
constexpr std::size_t kShapes = 52;
constexpr int kFinishFrames = 20000;  // about 35 MB of raw stream

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/plimo-ptk-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

PtkHeader actor_header() {
  PtkHeader h;
  h.fps = 240.0;
  for (std::size_t i = 0; i < kBones; ++i) h.tracks.boneNames.push_back("Bone" + std::to_string(i));
  for (std::size_t i = 0; i < kShapes; ++i) h.tracks.blendshapeNames.push_back("shape" + std::to_string(i));
  h.performerId = 1;
  h.performerName = "Actor";
  h.recordedAt = "2026-01-01T00:00:00Z";
  return h;
}

// Smooth motion, as a live performer gives it.
struct Frame {
  std::vector<float> body = std::vector<float>(7 * kBones);
  std::vector<float> shapes = std::vector<float>(kShapes);
  void fill(int i) {
    const float t = static_cast<float>(i) / 240.0f;
    for (std::size_t b = 0; b < kBones; ++b) {
      float* v = &body[7 * b];
      const float ph = t + static_cast<float>(b) * 0.1f;
      v[0] = 0.1f * std::sin(ph);
      v[1] = 1.0f + 0.05f * std::cos(ph);
      v[2] = 0.02f * std::sin(2 * ph);
      const float a = 0.3f * std::sin(ph * 0.7f);
      v[3] = std::sin(a / 2);
      v[4] = 0.0f;
      v[5] = 0.0f;
      v[6] = std::cos(a / 2);
    }
    for (std::size_t s = 0; s < kShapes; ++s) shapes[s] = 0.5f + 0.5f * std::sin(t * 3 + static_cast<float>(s));
  }
};

void write_frames(PtkWriter& w, int n) {
  Frame f;
  for (int i = 0; i < n; ++i) {
    f.fill(i);
    (void)ptk_writer_write_frame(w, i * (1000.0 / 240.0), FLAG_BODY | FLAG_BLENDSHAPES, f.body, f.shapes, {}, {});
  }
}

void BM_WriteFrame(benchmark::State& state) {
  const fs::path path = bench_dir() / "write.ptk";
  auto w = ptk_writer_open(path, actor_header());
  if (!w) {
    state.SkipWithError(w.error().text().c_str());
    return;
  }
  Frame f;
  f.fill(1);
  double t = 0;
  for (auto _ : state) {
    auto r = ptk_writer_write_frame(*w, t, FLAG_BODY | FLAG_BLENDSHAPES, f.body, f.shapes, {}, {});
    benchmark::DoNotOptimize(r);
    t += 1000.0 / 240.0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["actors@240Hz"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 240.0, benchmark::Counter::kIsRate);
  { PtkWriter closing = std::move(*w); }
  fs::remove(ptk_raw_path(path));
}
BENCHMARK(BM_WriteFrame);

std::uintmax_t raw_size() { return fs::file_size(ptk_raw_path(bench_dir() / "finish.ptk")); }

void BM_Finish(benchmark::State& state) {
  const fs::path path = bench_dir() / "finish.ptk";
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(path);  // a finished take is never replaced
    auto w = ptk_writer_open(path, actor_header());
    if (!w) {
      state.SkipWithError(w.error().text().c_str());
      return;
    }
    write_frames(*w, kFinishFrames);
    (void)ptk_writer_flush(*w);
    bytes = raw_size();
    state.ResumeTiming();
    auto done = ptk_writer_finish(std::move(*w));
    if (!done) state.SkipWithError(done.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Finish)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Gzip6(benchmark::State& state) {
  // The same raw stream, as the writer leaves it before finish.
  const fs::path path = bench_dir() / "gzip.ptk";
  fs::remove(ptk_raw_path(path));  // the working file is always created new
  {
    auto w = ptk_writer_open(path, actor_header());
    if (!w) {
      state.SkipWithError(w.error().text().c_str());
      return;
    }
    write_frames(*w, kFinishFrames);
  }
  const fs::path raw = ptk_raw_path(path);
  const std::string cmd = "gzip -6 -c '" + raw.string() + "' > '" + (bench_dir() / "gzip.gz").string() + "'";
  for (auto _ : state) {
    int rc = std::system(cmd.c_str());
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) state.SkipWithError("gzip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(raw)));
}
BENCHMARK(BM_Gzip6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Loading a finished take (inflate and parse as one stream) beside `gzip -dc` of the same file.
const fs::path& load_take() {
  static const fs::path path = [] {
    const fs::path p = bench_dir() / "load.ptk";
    auto w = ptk_writer_open(p, actor_header());
    if (w) {
      write_frames(*w, kFinishFrames);
      (void)ptk_writer_finish(std::move(*w));
    }
    return p;
  }();
  return path;
}

void BM_Load(benchmark::State& state) {
  const fs::path& path = load_take();
  for (auto _ : state) {
    auto take = ptk_load(path);
    if (!take) state.SkipWithError(take.error().text().c_str());
    benchmark::DoNotOptimize(take);
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_GunzipTool(benchmark::State& state) {
  const std::string cmd = "gzip -dc '" + load_take().string() + "' > /dev/null";
  for (auto _ : state) {
    int rc = std::system(cmd.c_str());
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) state.SkipWithError("gzip -d failed");
  }
}
BENCHMARK(BM_GunzipTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double write_ns = reporter.time("BM_WriteFrame");
  if (write_ns > 0) {
    const double fps = 1e9 / write_ns;
    std::printf("writer: %.0f frames/s = %.1fx the load of 32 actors at 240 Hz\n", fps, fps / (32 * 240));
  }
  const double ours = reporter.time("BM_Finish/iterations:5/real_time");
  const double gzip = reporter.time("BM_Gzip6/iterations:5/real_time");
  if (ours > 0 && gzip > 0) std::printf("ratio finish vs gzip -6: %.3f\n", ours / gzip);
  const double load = reporter.time("BM_Load/iterations:5/real_time");
  const double gunzip = reporter.time("BM_GunzipTool/iterations:5/real_time");
  if (load > 0 && gunzip > 0) std::printf("ratio load vs gzip -d: %.3f\n", load / gunzip);
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
