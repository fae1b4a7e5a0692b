// The face-tracking runtime's checks and unpacking of a 300 MB archive against `bsdtar -xf` of
// the same archive in the same run (both on /dev/shm, so the disk is not what is measured), with
// the growth of this process's peak memory; and the hand-over of 1080p rgb24 frames from a real
// ffmpeg at 60 fps to the run: latency percentiles and buffers made once steady.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/facecam/archive.hpp"
#include "plimo/facecam/reader.hpp"
#include "plimo/facecam/runtime_install.hpp"
#include "plimo/platform/process.hpp"

namespace fs = std::filesystem;
using namespace plimo;

namespace {

fs::path work_dir() {
  static const fs::path dir = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("plimo-facecam-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

int run(const std::vector<std::string>& argv) {
  auto p = platform::Process::spawn(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                                    platform::current_environment());
  if (!p) return -1;
  auto st = p->wait();
  return st && st->success() ? 0 : 1;
}

// About 300 MB: four large files of mixed content and a few hundred small ones, as a tar.
const fs::path& archive() {
  static const fs::path a = [] {
    const fs::path src = work_dir() / "src";
    fs::create_directories(src / "models");
    fs::create_directories(src / "ort");
    std::mt19937_64 rng(42);
    std::vector<char> block(1 << 20);
    for (int f = 0; f < 4; ++f) {
      std::ofstream out(src / "models" / ("m" + std::to_string(f) + ".onnx"), std::ios::binary);
      for (int mb = 0; mb < 72; ++mb) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
          const std::uint64_t v = rng();
          std::copy_n(reinterpret_cast<const char*>(&v), 8, block.data() + i);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    for (int i = 0; i < 400; ++i) {
      std::ofstream(src / "ort" / ("part" + std::to_string(i) + ".txt")) << std::string(4096 + i, 'x');
    }
    const fs::path tar = work_dir() / "runtime.tar";
    if (run({"/usr/bin/bsdtar", "-cf", tar.string(), "-C", src.string(), "."}) != 0) std::abort();
    fs::remove_all(src);
    return tar;
  }();
  return a;
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_VerifyAndUnpack(benchmark::State& state) {
  const fs::path& a = archive();
  const long before = peak_rss_kib();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = work_dir() / "ours";
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    // The digest check of the whole archive, then the unpacking with every check and flush.
    auto hex = facecam::runtime_file_sha256(a);
    if (!hex || hex->size() != 64) {
      state.SkipWithError("hash failed");
      break;
    }
    auto r = facecam::unpack_archive(a, out);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  state.counters["rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(a)));
}
BENCHMARK(BM_VerifyAndUnpack)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the worker does once the download is complete: its digest was computed as the bytes
// arrived, so only the unpacking with its checks and flushes remains.
void BM_UnpackAfterStreamedDigest(benchmark::State& state) {
  const fs::path& a = archive();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = work_dir() / "ours";
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    auto r = facecam::unpack_archive(a, out);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(a)));
}
BENCHMARK(BM_UnpackAfterStreamedDigest)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BsdtarExtract(benchmark::State& state) {
  const fs::path& a = archive();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = work_dir() / "ref";
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    if (run({"/usr/bin/bsdtar", "-xf", a.string(), "-C", out.string()}) != 0) {
      state.SkipWithError("bsdtar failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(a)));
}
BENCHMARK(BM_BsdtarExtract)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Frames from ffmpeg's lavfi source paced to 60 fps, taken by a consumer that hands every buffer
// back; the time from the last byte read to the consumer holding the frame.
void BM_FrameHandoff1080p60(benchmark::State& state) {
  facecam::CaptureRequest req;
  req.input = "testsrc2=size=1920x1080:rate=60,realtime";
  req.format = "lavfi";
  std::vector<double> waits_us;
  std::uint64_t made_after_warmup = 0;
  for (auto _ : state) {
    auto cap = facecam::capture_start(req);
    if (!cap) {
      state.SkipWithError(cap.error().c_str());
      return;
    }
    auto reader = facecam::FrameReader::spawn(std::move(*cap));
    if (!reader) {
      state.SkipWithError(reader.error().c_str());
      return;
    }
    const auto& ex = reader->frames();
    std::uint64_t made_at_warm = 0;
    for (int i = 0; i < 600; ++i) {
      auto f = ex->take(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      if (!f) break;
      const auto now = std::chrono::steady_clock::now();
      if (i == 60) made_at_warm = ex->buffers_made();
      if (i >= 60) waits_us.push_back(std::chrono::duration<double, std::micro>(now - f->captured_at).count());
      ex->give_back(std::move(*f));
    }
    made_after_warmup += ex->buffers_made() - made_at_warm;
    reader->stop();
  }
  std::sort(waits_us.begin(), waits_us.end());
  if (!waits_us.empty()) {
    state.counters["handoff_p50_us"] = waits_us[waits_us.size() / 2];
    state.counters["handoff_p99_us"] = waits_us[waits_us.size() * 99 / 100];
    state.counters["frames"] = static_cast<double>(waits_us.size());
  }
  state.counters["buffers_made_when_steady"] = static_cast<double>(made_after_warmup);
}
BENCHMARK(BM_FrameHandoff1080p60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("digest+unpack 300 MB vs bsdtar -xf", "BM_VerifyAndUnpack", "BM_BsdtarExtract");
  reporter.print_ratio("unpack (digest streamed) vs bsdtar -xf", "BM_UnpackAfterStreamedDigest", "BM_BsdtarExtract");
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
