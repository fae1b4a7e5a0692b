// Face calibration and the live preview: facecal_analyse on a 300 s recording (webcam 30 Hz, phone
// 60 Hz) against the numpy reference of the tests (tools/facecal_ref.py, its analysis alone
// timed) in the same run, target ratio <= 1 (goal <= 0.25 s); and the preview step on a
// 1920x1080 frame with two faces (draw, downscale, JPEG) against Pillow's nearest-neighbour
// resize and JPEG save of the same frame, target <= 4 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/facecam/calibration.hpp"
#include "plimo/facecam/preview.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plimo;
using facecam::FacecalSample;
using facecam::FacecalSeries;

const fs::path kSource = PLIMO_SOURCE_DIR;

// Channel i at time t, in seconds. Two sines with frequencies that depend on i, so the channels
// move differently. The bracket stays within 0.5 ± 0.5, so after halving the result lies in 0 to
// 0.5, and the phone's gain of 1.3 raises it to at most 0.65.
float motion(std::size_t i, double t) {
  const double w1 = 0.7 + 0.13 * static_cast<double>(i);
  const double w2 = 2.1 + 0.07 * static_cast<double>(i % 11);
  return static_cast<float>(0.5 + 0.3 * std::sin(w1 * t + 0.4 * static_cast<double>(i)) + 0.2 * std::sin(w2 * t)) *
         0.5f;
}

struct Recording {
  FacecalSeries cam, phone;
  Recording() {
    for (int k = 0; k <= 300 * 30; ++k) {
      // The jitter is at most 3 ms either way against a step of about 33 ms, so the times are
      // uneven but still increase.
      const double t = k / 30.0 + 0.003 * std::sin(k * 1.7);
      FacecalSample s{t, {}};
      for (std::size_t i = 0; i < 52; ++i) s.values[i] = motion(i, t);
      cam.push_back(s);
    }
    for (int k = 0; k <= 300 * 60; ++k) {
      // The 13 ms start offset and the steady 60 Hz step keep the phone's times off the webcam's
      // grid.
      const double t = 0.013 + k / 60.0;
      FacecalSample s{t, {}};
      // The phone shows at t what the webcam showed 0.2 s earlier, 1.3 times as strong. This delay
      // is the 200 ms that BM_FacecalAnalyse300s checks for, so the two must change together.
      for (std::size_t i = 0; i < 52; ++i) s.values[i] = 1.3f * motion(i, t - 0.2);
      phone.push_back(s);
    }
  }
};

// Built on the first call and then shared, so both analyses work on identical samples.
const Recording& recording() {
  static const Recording r;
  return r;
}

// Writes records of 216 bytes in the machine's byte order: an 8-byte time, then 52 four-byte
// floats. Writing the fields separately keeps any struct padding out of the file, and the stream
// closes on return, before Python opens it.
void write_series(const fs::path& path, const FacecalSeries& s) {
  std::ofstream out(path, std::ios::binary);
  for (const FacecalSample& x : s) {
    out.write(reinterpret_cast<const char*>(&x.t), sizeof(double));
    out.write(reinterpret_cast<const char*>(x.values.data()), sizeof(float) * 52);
  }
}

void BM_FacecalAnalyse300s(benchmark::State& state) {
  // Fetched before the loop so that building the recording is not timed.
  const Recording& r = recording();
  for (auto _ : state) {
    auto fit = facecam::facecal_analyse(r.cam, r.phone);
    // A fit counts only with a lag between 199.5 and 200.5 ms, so a fast but wrong analysis yields
    // no figure. The test for a missing fit comes first because the lag is read through it.
    if (!fit || std::fabs(fit->lag_ms - 200.0f) > 0.5f) state.SkipWithError("wrong fit");
    benchmark::DoNotOptimize(fit);
  }
}
BENCHMARK(BM_FacecalAnalyse300s)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// numpy's analysis of the same recording, as the script times it.
void BM_NumpyAnalyse300s(benchmark::State& state) {
  testsupport::TempDir tmp;
  write_series(tmp.path / "cam.bin", recording().cam);
  write_series(tmp.path / "phone.bin", recording().phone);
  for (auto _ : state) {
    auto run =
        testsupport::run_program({"/usr/bin/python3", (kSource / "plimo-facecam/tests/tools/facecal_ref.py").string(),
                                  (tmp.path / "cam.bin").string(), (tmp.path / "phone.bin").string(),
                                  (tmp.path / "ref.json").string(), "--no-brute"},
                                 tmp.path, {}, std::chrono::minutes(5));
    std::ifstream in(tmp.path / "ref.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find("\"analyse_s\": ");
    // A ref.json from an earlier iteration would still contain the key, so the exit status is
    // checked too.
    if (run.status != 0 || at == std::string::npos) {
      state.SkipWithError("numpy reference failed");
      return;
    }
    // The key with its quotes, colon and space is 13 characters long, so the number starts at at +
    // 13; stod stops at the first character after it. Only this time counts, not Python's start or
    // the file reading.
    state.SetIterationTime(std::stod(text.substr(at + 13)));
  }
}
BENCHMARK(BM_NumpyAnalyse300s)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

struct PreviewInput {
  std::vector<std::uint8_t> frame;
  std::vector<facecam::FaceTrackOutput> faces;
  PreviewInput() : frame(1920 * 1080 * 3) {
    for (std::size_t y = 0; y < 1080; ++y) {
      for (std::size_t x = 0; x < 1920; ++x) {
        std::uint8_t* p = frame.data() + (y * 1920 + x) * 3;
        p[0] = static_cast<std::uint8_t>(x * 255 / 1919);
        p[1] = static_cast<std::uint8_t>(y * 255 / 1079);
        // The sine keeps the value between 28 and 228, so the cast to a byte cannot overflow.
        p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(static_cast<double>(x + y) / 300.0));
      }
    }
    for (int f = 0; f < 2; ++f) {
      facecam::FaceTrackOutput o;
      o.track_id = static_cast<std::uint32_t>(f + 1);
      const float cx = 600.0f + 700.0f * static_cast<float>(f);
      // Each face gets 478 points of x, y and z, 1434 floats in all. The radius runs from 40 to
      // 187.5, so the points reach at most 187.5 sideways and 243.75 up or down, inside the box of
      // 190 by 250 around the centre.
      for (std::size_t k = 0; k < 478; ++k) {
        const double a = static_cast<double>(k) * 0.37;
        const double r = 40 + static_cast<double>(k % 60) * 2.5;
        o.landmarks.push_back(cx + static_cast<float>(r * std::cos(a)));
        o.landmarks.push_back(540.0f + static_cast<float>(r * 1.3 * std::sin(a)));
        o.landmarks.push_back(0);
      }
      o.bbox = {cx - 190, 540 - 250, 380, 500};
      faces.push_back(std::move(o));
    }
  }
};

void BM_PreviewStep1080p(benchmark::State& state) {
  static const PreviewInput input;
  const base::MonoTime start = base::MonoTime{} + std::chrono::hours(5);
  facecam::PreviewMaker maker(start);
  base::MonoTime now = start + std::chrono::seconds(2);
  std::vector<std::uint8_t> frame;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration starts from a fresh copy, so marks drawn on one frame cannot carry over to
    // the next. The copy is made while the timer is paused.
    frame = input.frame;
    // Moves the clock by the 80 ms spacing that main prints, then asks for a picture at that time,
    // because pictures are drawn only for a while after a request.
    now += std::chrono::milliseconds(80);
    (void)facecam::facecam_preview_take(now);
    state.ResumeTiming();
    // Without this check, a step that drew nothing would pass as a very fast one.
    if (!maker.step(frame, 1920, 1080, input.faces, now)) state.SkipWithError("no picture");
  }
}
BENCHMARK(BM_PreviewStep1080p)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pillow: the same frame scaled by nearest neighbour to 960x540 and saved as JPEG quality 70,
// 4:4:4, timed inside Python.
void BM_PillowResizeJpeg1080p(benchmark::State& state) {
  static const PreviewInput input;
  testsupport::TempDir tmp;
  {
    // The inner block closes the stream, so the whole frame is on disk before Python reads it.
    std::ofstream out(tmp.path / "frame.rgb", std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.frame.data()), static_cast<std::streamsize>(input.frame.size()));
  }
  // Loading the frame stays outside the timed step. The script prints seconds per step, taken from
  // the fastest of three runs of 50, so one benchmark iteration is enough.
  const std::string script = R"(
import io, sys, timeit
from PIL import Image
im = Image.frombytes("RGB", (1920, 1080), open(sys.argv[1], "rb").read())
def step():
    b = io.BytesIO()
    im.resize((960, 540), Image.NEAREST).save(b, "JPEG", quality=70, subsampling=0)
n = 50
print(min(timeit.repeat(step, number=n, repeat=3)) / n)
)";
  for (auto _ : state) {
    auto run = testsupport::run_program({"/usr/bin/python3", "-c", script, (tmp.path / "frame.rgb").string()}, tmp.path,
                                        {}, std::chrono::minutes(2));
    if (run.status != 0) {
      state.SkipWithError("Pillow reference failed");
      return;
    }
    state.SetIterationTime(std::stod(run.out));
  }
}
BENCHMARK(BM_PillowResizeJpeg1080p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The reporter collects times during the run, so ratios can be printed only afterwards. The
  // names must match the registered benchmark functions.
  reporter.print_ratio("facecal_analyse 300 s vs numpy (target <= 1)", "BM_FacecalAnalyse300s", "BM_NumpyAnalyse300s");
  reporter.print_ratio("preview step 1080p vs Pillow resize+JPEG", "BM_PreviewStep1080p", "BM_PillowResizeJpeg1080p");
  if (const double ms = reporter.time("BM_PreviewStep1080p"); ms > 0) {
    std::printf("preview step (draw, downscale, encode) 1920x1080: %.2f ms (target <= 4 ms, at most every 80 ms)\n",
                ms);
  }
  if (const double ms = reporter.time("BM_FacecalAnalyse300s"); ms > 0) {
    std::printf("facecal_analyse 300 s recording: %.0f ms (goal <= 250 ms)\n", ms);
  }
  double loads[3] = {0, 0, 0};
  if (::getloadavg(loads, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", loads[0], loads[1], loads[2]);
  benchmark::Shutdown();
  return 0;
}
