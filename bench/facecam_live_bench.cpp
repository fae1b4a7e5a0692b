// The live face-tracking run from a frame's capture to its registered faces handed on: two
// registered persons in a 1280 x 720 video, the tiny test models standing in for the real ones.
// At 120 fps (one thread in the models' runtime): p50 and p99 of the whole time and of the time
// outside the model runs against the 120 Hz frame (8.33 ms; 2 ms outside the models), then the
// same with 32 clients polling the status every 10 ms (goal: p99 up by at most 0.5 ms). At 30 fps
// with the runtime's threads as the program sets them: the same times against the 30 Hz goals
// (p99 <= 8.33 ms, <= 2 ms outside the models) and the process's CPU time (getrusage) beyond the
// models' own run time, as a share of one core (goal <= 25%). The load average is printed beside.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plimo/base/log.hpp"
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
  double model_ms_total = 0;  // every frame's model runs, recording or not
  std::atomic<std::uint64_t> faces{0};
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

std::string load_average() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) != 3) return "load average unknown";
  char buf[96];
  std::snprintf(buf, sizeof buf, "load average %.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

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

// Records `frames` frames and prints their times (against the frame time `frame_ms`) and, with
// `cpu`, the process's CPU time beyond the model runs over the same stretch.
std::pair<double, double> measure(Collector& c, const std::string& what, std::size_t frames, double frame_ms = 8.333,
                                  bool cpu = false) {
  double model_before = 0;
  {
    std::lock_guard lock(c.m);
    c.samples.clear();
    c.recording = true;
    model_before = c.model_ms_total;
  }
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  wait_until(
      [&] {
        std::lock_guard lock(c.m);
        return c.samples.size() >= frames;
      },
      60s);
  std::vector<double> total, outside;
  double model_ms = 0;
  {
    std::lock_guard lock(c.m);
    c.recording = false;
    model_ms = c.model_ms_total - model_before;
    for (const Sample& s : c.samples) {
      total.push_back(s.total_ms);
      outside.push_back(s.outside_ms);
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double used = cpu_seconds() - cpu_before;
  const double p99 = pct(total, 0.99);
  const double out99 = pct(outside, 0.99);
  std::printf(
      "%s: %zu frames, capture to faces handed on p50 %.3f ms, p99 %.3f ms (goal <= 8.33 ms, ratio to the %.2f ms "
      "frame %.2f); outside the model runs p50 %.3f ms, p99 %.3f ms (goal <= 2 ms); %s\n",
      what.c_str(), total.size(), pct(total, 0.5), p99, frame_ms, p99 / frame_ms, pct(outside, 0.5), out99,
      load_average().c_str());
  if (cpu && wall > 0) {
    const double beyond = (used - model_ms / 1000.0) / wall;
    std::printf(
        "%s: process CPU %.1f%% of one core over %.1f s, the model runs %.1f%% of it in time; beyond the models' "
        "run time %.1f%% of one core (goal <= 25%%)\n",
        what.c_str(), 100 * used / wall, wall, 100 * model_ms / 1000.0 / wall, 100 * beyond);
  }
  return {p99, out99};
}

// Plays two faces, green and red, from a lossless video at `fps` until both are registered and
// their values flow, then hands over to `phase`.
bool play(const fs::path& dir, const fs::path& runtime, int fps, unsigned threads,
          const std::function<void(Collector&)>& phase) {
  const std::string rate = std::to_string(fps);
  const fs::path video = dir / ("faces-" + rate + ".mkv");
  auto enc = testsupport::run_program({"ffmpeg",
                                       "-loglevel",
                                       "error",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "color=c=black:s=1280x720:r=" + rate + ":d=3",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "color=c=0x00ff00:s=200x200:r=" + rate + ":d=3",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "color=c=0xff0000:s=200x200:r=" + rate + ":d=3",
                                       "-filter_complex",
                                       "[0][1]overlay=250:260[a];[a][2]overlay=830:260,format=rgb24",
                                       "-c:v",
                                       "ffv1",
                                       video.string()},
                                      dir);
  if (enc.status != 0) {
    std::printf("ffmpeg failed: %s\n", enc.err.c_str());
    return false;
  }

  const fs::path store = dir / ("facecam_people-" + rate + ".json");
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
  options.intra_op_threads = threads;
  options.on_frame_timing = [&](base::MonoTime captured, base::MonoTime done, double model_ms) {
    std::lock_guard lock(c.m);
    c.model_ms_total += model_ms;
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
    // Two seconds of both faces' values first.
    wait_until([&] { return c.faces.load() > static_cast<std::uint64_t>(4 * fps); }, 60s);
    phase(c);
  } else {
    std::printf("no two faces to register at %d fps\n", fps);
  }
  stop.store(true);
  runner.join();
  facecam_identity_store_set_path(std::nullopt, kFacecamSlots);
  return ok;
}

int run() {
  // The run's own log lines (models loaded, ...) are not figures; warnings and errors still show.
  base::set_log_level(base::LogLevel::Warn);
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
  bool ok = play(dir, runtime, 120, 1, [](Collector& c) {
    const auto [alone, alone_out] = measure(c, "2 registered faces, 120 fps, 1 model thread", 600);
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
  });
  // The program's own setting: the runtime's default threads.
  ok = play(dir, runtime, 30, 0,
            [](Collector& c) {
              (void)measure(c, "2 registered faces, 30 fps, the program's model threads", 450, 33.333, true);
            }) &&
       ok;
  return ok ? 0 : 1;
}

}  // namespace

// ONNX Runtime keeps a few allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

int main() { return run(); }
