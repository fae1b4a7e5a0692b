// Take exports of a 10-minute take at 120 Hz (72000 frames of 55 bones and 52 blendshapes): BVH
// and Unity clip side by side with loading the same take in the same run, and the heap each
// export needs at its peak beside the size of the decoded take.
// Goals: each export within 2x of the load, and below 3x the decoded take at its peak.
//
// Memory: this program counts every byte that operator new hands out and gives back (the usable
// size of each block) and keeps the high-water mark. An export's peak is that mark during the
// export less what was live just before it: the heap the export itself needs, the page cache of
// the file it writes not included. The BVH export is given a loaded take, so its peak is the
// export alone; the clip export loads the take itself, so its peak includes the decoded take.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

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
#include "plimo/core/recording/anim.hpp"
#include "plimo/core/recording/bvh.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/vmc/bones.hpp"

using peak_heap::g_live;
using peak_heap::g_peak;

namespace {

namespace fs = std::filesystem;
using namespace plimo::core;

constexpr std::size_t kShapes = 52;
constexpr int kFrames = 10 * 60 * 120;

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/plimo-export-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

// Smooth motion of every humanoid bone and blendshape, as a live performer gives it.
const fs::path& take_path() {
  static const fs::path path = [] {
    const fs::path p = bench_dir() / "Take01.ptk";
    PtkHeader h;
    h.fps = 120.0;
    for (std::size_t b = 0; b < plimo::vmc::kHumanBoneCount; ++b)
      h.tracks.boneNames.emplace_back(plimo::vmc::human_bone_name(static_cast<plimo::vmc::HumanBone>(b)));
    for (std::size_t s = 0; s < kShapes; ++s) h.tracks.blendshapeNames.push_back("shape" + std::to_string(s));
    h.performerId = 1;
    h.recordedAt = "2026-01-01T00:00:00Z";
    auto w = ptk_writer_open(p, h);
    if (!w) return p;
    std::vector<float> body(7 * plimo::vmc::kHumanBoneCount);
    std::vector<float> shapes(kShapes);
    for (int i = 0; i < kFrames; ++i) {
      const float t = static_cast<float>(i) / 120.0f;
      for (std::size_t b = 0; b < plimo::vmc::kHumanBoneCount; ++b) {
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
      for (std::size_t s = 0; s < kShapes; ++s) shapes[s] = 0.5f + 0.5f * std::sin(t * 3 + static_cast<float>(s));
      (void)ptk_writer_write_frame(*w, i * (1000.0 / 120.0), FLAG_BODY | FLAG_BLENDSHAPES, body, shapes, {}, {});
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
long long g_load_peak = 0;
long long g_bvh_peak = 0;
long long g_anim_peak = 0;

// The heap high-water mark of f above what was live before it.
template <class F>
long long peak_of(F&& f) {
  const long long before = g_live.load();
  g_peak.store(before);
  f();
  return g_peak.load() - before;
}

void BM_Load(benchmark::State& state) {
  const fs::path& path = take_path();
  for (auto _ : state) {
    g_load_peak = std::max(g_load_peak, peak_of([&] {
                             auto take = ptk_load(path);
                             if (!take) {
                               state.SkipWithError(take.error().text().c_str());
                               return;
                             }
                             g_decoded = decoded_bytes(*take);
                             benchmark::DoNotOptimize(take);
                           }));
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BvhExport(benchmark::State& state) {
  auto take = ptk_load(take_path());
  if (!take) {
    state.SkipWithError(take.error().text().c_str());
    return;
  }
  const fs::path out = bench_dir() / "Take01.bvh";
  for (auto _ : state) {
    g_bvh_peak = std::max(g_bvh_peak, peak_of([&] {
                            auto r = bvh_export(*take, std::nullopt, out);
                            if (!r) state.SkipWithError(r.error().text().c_str());
                          }));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(out)));
}
BENCHMARK(BM_BvhExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AnimExport(benchmark::State& state) {
  const fs::path out = bench_dir() / "Take01_face_raw.anim";
  for (auto _ : state) {
    g_anim_peak = std::max(g_anim_peak, peak_of([&] {
                             auto r = anim_export(take_path(), "Body/Face", out);
                             if (!r) state.SkipWithError(r.error().text().c_str());
                           }));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(out)));
}
BENCHMARK(BM_AnimExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The floor of any writer of that clip: as many bytes, written in the same pieces, with nothing
// to format. Runs after the clip export, whose file size it takes.
void BM_WriteClipSizedFile(benchmark::State& state) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(bench_dir() / "Take01_face_raw.anim", ec);
  if (ec || size == 0) {
    state.SkipWithError("the clip export did not run");
    return;
  }
  const fs::path out = bench_dir() / "plain.bin";
  const std::string piece(ExportOutput::kSpillBytes, 'x');
  for (auto _ : state) {
    auto file = ExportOutput::create(out);
    if (!file) {
      state.SkipWithError(file.error().message().c_str());
      return;
    }
    for (std::uintmax_t done = 0; done < size; done += piece.size()) {
      file->buf().append(piece, 0, static_cast<std::size_t>(std::min<std::uintmax_t>(piece.size(), size - done)));
      file->spill();
    }
    if (!file->commit()) state.SkipWithError("write failed");
  }
  fs::remove(out, ec);
}
BENCHMARK(BM_WriteClipSizedFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)take_path();  // written before any timing
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BVH export vs load (goal <= 2)", "BM_BvhExport/iterations:3/real_time",
                       "BM_Load/iterations:3/real_time");
  reporter.print_ratio("Unity clip export, load included, vs load (goal <= 2)", "BM_AnimExport/iterations:3/real_time",
                       "BM_Load/iterations:3/real_time");
  reporter.print_ratio("only writing as many bytes as the clip, vs load",
                       "BM_WriteClipSizedFile/iterations:3/real_time", "BM_Load/iterations:3/real_time");
  if (g_decoded > 0) {
    const double mb = 1024.0 * 1024.0;
    std::printf("decoded take: %.1f MiB\n", static_cast<double>(g_decoded) / mb);
    if (g_bvh_peak > 0)
      std::printf("peak heap BVH export: %.2f MiB = %.3fx the decoded take (goal < 3)\n", g_bvh_peak / mb,
                  static_cast<double>(g_bvh_peak) / static_cast<double>(g_decoded));
    if (g_load_peak > 0)
      std::printf("peak heap of the load alone: %.1f MiB = %.3fx the decoded take\n", g_load_peak / mb,
                  static_cast<double>(g_load_peak) / static_cast<double>(g_decoded));
    if (g_anim_peak > 0)
      std::printf("peak heap Unity clip export, load included: %.1f MiB = %.3fx the decoded take (goal < 3)\n",
                  g_anim_peak / mb, static_cast<double>(g_anim_peak) / static_cast<double>(g_decoded));
  }
  for (const char* name : {"Take01.bvh", "Take01_face_raw.anim"}) {
    std::error_code ec;
    if (fs::exists(bench_dir() / name, ec))
      std::printf("%s: %.1f MiB\n", name,
                  static_cast<double>(fs::file_size(bench_dir() / name, ec)) / (1024.0 * 1024.0));
  }
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
