// The live face-tracking run from a frame's capture to its registered faces handed on: two
// registered persons in a 1280 x 720 video played at 120 fps, the tiny test models standing in
// for the real ones. Prints p50 and p99 of the whole time and of the time outside the model runs
// against the 120 Hz frame (8.33 ms; 2 ms outside the models), then the same with 32 clients
// polling the status every 10 ms (goal: p99 up by at most 0.5 ms).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plimo/facecam/live.hpp"
#include "plimo/facecam/runtime_dir.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace plimo;
using namespace plimo::facecam;
using namespace std::chrono_literals;

namespace {

const fs::path kSource = PLIMO_SOURCE_DIR;

fs::path ort_library() {
  return kSource / "tests" / "ort" / "node_modules" / "onnxruntime-node" / "bin" / "napi-v6" / "linux" / "x64" /
         "libonnxruntime.so.1";
}

struct Sample {
  double total_ms = 0;
  double outside_ms = 0;
};

struct Collector {
  std::mutex m;
  std::vector<Sample> samples;
  bool recording = false;
  std::atomic<std::uint64_t> faces{0};
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

template <class F>
bool wait_until(F&& ok, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

// Records `frames` frames and prints their times.
std::pair<double, double> measure(Collector& c, const char* what, std::size_t frames) {
  {
    std::lock_guard lock(c.m);
    c.samples.clear();
    c.recording = true;
  }
  wait_until(
      [&] {
        std::lock_guard lock(c.m);
        return c.samples.size() >= frames;
      },
      60s);
  std::vector<double> total, outside;
  {
    std::lock_guard lock(c.m);
    c.recording = false;
    for (const Sample& s : c.samples) {
      total.push_back(s.total_ms);
      outside.push_back(s.outside_ms);
    }
  }
  const double p99 = pct(total, 0.99);
  const double out99 = pct(outside, 0.99);
  std::printf(
      "%s: %zu frames, capture to faces handed on p50 %.3f ms, p99 %.3f ms (ratio to the 8.33 ms frame %.2f); "
      "outside the model runs p50 %.3f ms, p99 %.3f ms (target <= 2 ms)\n",
      what, total.size(), pct(total, 0.5), p99, p99 / 8.333, pct(outside, 0.5), out99);
  return {p99, out99};
}

int run() {
  const fs::path dir = testsupport::make_temp_dir();
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { testsupport::remove_temp_dir(dir); }
  } cleanup{dir};
  if (!fs::exists(ort_library())) {
    std::printf("skipped: tests/ort has no onnxruntime-node (run scripts/setup)\n");
    return 0;
  }
  auto made = testsupport::run_program(
      {"/usr/bin/python3", (kSource / "plimo-facecam/tests/tools/make_face_models.py").string(), (dir / "m").string()},
      dir);
  if (made.status != 0) {
    std::printf("make_face_models.py failed: %s\n", made.err.c_str());
    return 1;
  }
  const fs::path runtime = dir / "facecam";
  fs::create_directories(runtime / "ort");
  fs::create_directories(runtime / "models");
  fs::create_symlink(ort_library(), runtime / "ort" / "libonnxruntime.so.1");
  for (std::string_view m : kModelFiles) fs::create_symlink(dir / "m" / m, runtime / "models" / m);
  // Two faces, green and red, in a lossless 120 fps video.
  const fs::path video = dir / "faces.mkv";
  auto enc = testsupport::run_program({"ffmpeg",
                                       "-loglevel",
                                       "error",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "color=c=black:s=1280x720:r=120:d=3",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "color=c=0x00ff00:s=200x200:r=120:d=3",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "color=c=0xff0000:s=200x200:r=120:d=3",
                                       "-filter_complex",
                                       "[0][1]overlay=250:260[a];[a][2]overlay=830:260,format=rgb24",
                                       "-c:v",
                                       "ffv1",
                                       video.string()},
                                      dir);
  if (enc.status != 0) {
    std::printf("ffmpeg failed: %s\n", enc.err.c_str());
    return 1;
  }

  const fs::path store = dir / "facecam_people.json";
  facecam_identity_store_set_path(store, kFacecamSlots);
  Collector c;
  std::atomic<bool> stop{false};
  LiveConfig config;
  config.file = video.string();
  config.height = 720;
  LiveCallbacks cb;
  cb.should_stop = [&] { return stop.load(); };
  cb.on_face = [&](std::uint64_t, const std::array<float, 52>&) { ++c.faces; };
  LiveOptions options;
  options.runtime = runtime;
  options.intra_op_threads = 1;
  options.on_frame_timing = [&](base::MonoTime captured, base::MonoTime done, double model_ms) {
    std::lock_guard lock(c.m);
    if (!c.recording) return;
    const double total = std::chrono::duration<double, std::milli>(done - captured).count();
    c.samples.push_back({total, total - model_ms});
  };
  facecam_tracker_running_set(true);
  std::thread runner([&] {
    auto r = facecam_live_run(config, store, video.string(), cb, options);
    if (!r) std::printf("the run ended: %s\n", r.error().c_str());
    facecam_tracker_running_set(false);
  });

  // Both faces registered once the run shows them.
  std::vector<std::uint32_t> tracks;
  wait_until(
      [&] {
        tracks.clear();
        for (const FacecamPerson& p : facecam_status_snapshot().people) {
          if (!p.registered && p.tracked) tracks.push_back(p.track_id);
        }
        return tracks.size() == 2;
      },
      60s);
  bool ok = tracks.size() == 2;
  for (std::size_t i = 0; ok && i < tracks.size(); ++i) {
    IdentityRequest r;
    r.kind = IdentityRequestKind::Register;
    r.track_id = tracks[i];
    r.name = "Person " + std::to_string(i + 1);
    r.slot = i;
    auto done = facecam_identity_command(r);
    if (!done) {
      std::printf("registration failed: %s\n", done.error().c_str());
      ok = false;
    }
  }
  if (ok) {
    wait_until([&] { return c.faces.load() > 240; }, 60s);
    const auto [alone, alone_out] = measure(c, "2 registered faces, 120 fps", 600);
    std::atomic<bool> polling{true};
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) {
      clients.emplace_back([&] {
        while (polling.load()) {
          (void)facecam_status_snapshot();
          std::this_thread::sleep_for(10ms);
        }
      });
    }
    const auto [busy, busy_out] = measure(c, "the same with 32 clients polling the status", 600);
    polling.store(false);
    for (auto& t : clients) t.join();
    std::printf("32 clients add %.3f ms to the p99 (goal <= 0.5 ms), %.3f ms outside the model runs\n", busy - alone,
                busy_out - alone_out);
  } else {
    std::printf("no two faces to register\n");
  }
  stop.store(true);
  runner.join();
  facecam_identity_store_set_path(std::nullopt, kFacecamSlots);
  return ok ? 0 : 1;
}

}  // namespace

// ONNX Runtime keeps a few allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

int main() { return run(); }
