// Take export to a skeleton FBX of a 10-minute take at 120 Hz (72000 frames of all 55 bones):
// the export from the take file to the FBX file beside zlib level 1 compressing the same curve
// payload (every curve's key times and values, each as an array of its own, as an FBX file holds
// them), and the heap the export needs at its peak beside the size of the decoded take.
// Goals: the export within 2x of that zlib run, and below 3x the decoded take at its peak.
//
// Memory: this program counts every byte that operator new hands out and gives back (the usable
// size of each block) and keeps the high-water mark; the export's peak is that mark during the
// export less what was live before it. The export loads the take itself, so its peak includes the
// decoded take. zlib's own state comes from malloc and is not counted.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "peak_heap.hpp"
#include "plimo/core/recording/fbx/take_export.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/vmc/bones.hpp"

using peak_heap::g_live;
using peak_heap::g_peak;

namespace {

namespace fs = std::filesystem;
using namespace plimo::core;

constexpr int kFrames = 10 * 60 * 120;
constexpr std::size_t kBones = plimo::vmc::kHumanBoneCount;

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/plimo-fbx-export-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

// Smooth motion of every humanoid bone, as a live performer gives it.
const fs::path& take_path() {
  static const fs::path path = [] {
    const fs::path p = bench_dir() / "Take01.ptk";
    PtkHeader h;
    h.fps = 120.0;
    for (std::size_t b = 0; b < kBones; ++b)
      h.tracks.boneNames.emplace_back(plimo::vmc::human_bone_name(static_cast<plimo::vmc::HumanBone>(b)));
    h.performerId = 1;
    h.recordedAt = "2026-01-01T00:00:00Z";
    auto w = ptk_writer_open(p, h);
    if (!w) return p;
    std::vector<float> body(7 * kBones);
    for (int i = 0; i < kFrames; ++i) {
      const float t = static_cast<float>(i) / 120.0f;
      for (std::size_t b = 0; b < kBones; ++b) {
        float* v = &body[7 * b];
        const float ph = t + static_cast<float>(b) * 0.1f;
        v[0] = 0.1f * std::sin(ph);
        v[1] = b == 0 ? 1.0f : 0.1f;
        v[2] = 0.02f * std::sin(2 * ph);
        const float a = 0.6f * std::sin(ph * 0.7f);
        v[3] = std::sin(a / 2) * 0.6f;
        v[4] = std::sin(a / 2) * 0.8f;
        v[5] = 0.0f;
        v[6] = std::cos(a / 2);
      }
      (void)ptk_writer_write_frame(*w, i * (1000.0 / 120.0), FLAG_BODY, body, {}, {}, {});
    }
    (void)ptk_writer_finish(std::move(*w));
    return p;
  }();
  return path;
}

std::size_t decoded_bytes(const PtkTake& t) {
  return t.values.capacity() * sizeof(float) + t.frames.capacity() * sizeof(PtkFrameEntry);
}

std::size_t g_decoded = 0;
long long g_export_peak = 0;
std::uint64_t g_payload = 0;

template <class F>
long long peak_of(F&& f) {
  const long long before = g_live.load();
  g_peak.store(before);
  f();
  return g_peak.load() - before;
}

void BM_FbxExport(benchmark::State& state) {
  const fs::path out = bench_dir() / "Take01.fbx";
  for (auto _ : state) {
    g_export_peak = std::max(g_export_peak, peak_of([&] {
                               auto r = fbx_export_take(take_path(), {}, out);
                               if (!r) state.SkipWithError(fbx_export_error_text(r.error()).c_str());
                             }));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(out)));
}
BENCHMARK(BM_FbxExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// zlib level 1 over the curve payload of the same export: per curve, its key times (i64) and its
// values (f32), each compressed on its own. The values are the take's own floats, so they are no
// easier to compress than the export's.
void BM_Zlib1CurvePayload(benchmark::State& state) {
  auto take = ptk_load(take_path());
  if (!take) {
    state.SkipWithError(take.error().text().c_str());
    return;
  }
  g_decoded = decoded_bytes(*take);
  std::vector<std::int64_t> times(kFrames);
  for (int i = 0; i < kFrames; ++i) times[static_cast<std::size_t>(i)] = std::llround(i / 120.0 * kFbxTicksPerSecond);
  std::vector<float> values(kFrames);
  std::vector<Bytef> packed(compressBound(times.size() * sizeof(std::int64_t)));
  for (auto _ : state) {
    std::uint64_t payload = 0;
    for (std::size_t curve = 0; curve < 6 * kBones; ++curve) {
      for (int i = 0; i < kFrames; ++i)
        values[static_cast<std::size_t>(i)] =
            take->values[static_cast<std::size_t>(i) * 7 * kBones + curve % (7 * kBones)];
      for (const auto& [data, size] : {std::pair{reinterpret_cast<const Bytef*>(times.data()), times.size() * 8},
                                       std::pair{reinterpret_cast<const Bytef*>(values.data()), values.size() * 4}}) {
        uLongf len = packed.size();
        if (compress2(packed.data(), &len, data, size, 1) != Z_OK) state.SkipWithError("zlib failed");
        payload += size;
        benchmark::DoNotOptimize(packed.data());
      }
    }
    g_payload = payload;
  }
}
BENCHMARK(BM_Zlib1CurvePayload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)take_path();  // written before any timing
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("FBX export (load included) vs zlib level 1 on its curve payload (goal <= 2)",
                       "BM_FbxExport/iterations:3/real_time", "BM_Zlib1CurvePayload/iterations:3/real_time");
  const double mb = 1024.0 * 1024.0;
  if (g_payload > 0) std::printf("curve payload: %.1f MiB\n", static_cast<double>(g_payload) / mb);
  if (g_decoded > 0 && g_export_peak > 0) {
    std::printf("decoded take: %.1f MiB\n", static_cast<double>(g_decoded) / mb);
    std::printf("peak heap FBX export, load included: %.1f MiB = %.3fx the decoded take (goal < 3)\n",
                g_export_peak / mb, static_cast<double>(g_export_peak) / static_cast<double>(g_decoded));
  }
  std::error_code ec;
  if (fs::exists(bench_dir() / "Take01.fbx", ec))
    std::printf("Take01.fbx: %.1f MiB\n", static_cast<double>(fs::file_size(bench_dir() / "Take01.fbx", ec)) / mb);
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
