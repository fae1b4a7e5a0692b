// One Vicon frame for 8 subjects of 25 segments each, handled by the real source thread against the
// stand-in library (every GetFrame gives a new frame, so the thread never waits), compared with
// the library calls alone and with our VMC encoding of the same 8 poses measured in the same run:
// reading and mapping a frame should cost no more than sending what it produced.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/base/log.hpp"
#include "plimo/platform/dynlib.hpp"
#include "plimo/sources/vicon.hpp"
#include "plimo/vmc/sender.hpp"

using namespace plimo;
using namespace plimo::sources;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kSubjects = 8;

struct Seg {
  const char* name;
  const char* parent;
  double x, y, z;
};
// Each parent stands above its children, so script() declares a segment only after the parent it
// names.
const Seg kSegs[] = {
    {"Hips", nullptr, 0, 0, 950},
    {"Spine", "Hips", 0, 0, 100},
    {"Spine1", "Spine", 0, 0, 120},
    {"Spine2", "Spine1", 0, 0, 120},
    {"Neck", "Spine2", 0, 0, 150},
    {"Head", "Neck", 0, 0, 100},
    {"LeftShoulder", "Spine2", 0, 60, 120},
    {"LeftArm", "LeftShoulder", 0, 110, 0},
    {"LeftForeArm", "LeftArm", 0, 280, 0},
    {"LeftHand", "LeftForeArm", 0, 250, 0},
    {"LeftHandIndex1", "LeftHand", 30, 80, 0},
    {"LeftHandIndex2", "LeftHandIndex1", 0, 40, 0},
    {"LeftHandIndex3", "LeftHandIndex2", 0, 25, 0},
    {"RightShoulder", "Spine2", 0, -60, 120},
    {"RightArm", "RightShoulder", 0, -110, 0},
    {"RightForeArm", "RightArm", 0, -280, 0},
    {"RightHand", "RightForeArm", 0, -250, 0},
    {"LeftUpLeg", "Hips", 0, 90, -50},
    {"LeftLeg", "LeftUpLeg", 0, 0, -420},
    {"LeftFoot", "LeftLeg", 0, 0, -400},
    {"LeftToeBase", "LeftFoot", 120, 0, -50},
    {"RightUpLeg", "Hips", 0, -90, -50},
    {"RightLeg", "RightUpLeg", 0, 0, -420},
    {"RightFoot", "RightLeg", 0, 0, -400},
    {"RightToeBase", "RightFoot", 120, 0, -50},
};

std::string subject_name(int i) { return "Actor" + std::to_string(i); }

// Builds the whole script as one text: the first line, then for each subject 1 subject line, 25
// seg lines, 50 pose lines and 1 v line. That is 77 lines per subject and 8 * 77 + 1 = 617 in all.
std::string script() {
  std::ostringstream out;
  out << "fps 0\n";
  for (int i = 0; i < kSubjects; ++i) {
    const std::string s = subject_name(i);
    out << "subject " << s << "\n";
    // Segment names carry their subject as a prefix, as in "seg Actor0:Spine Actor0:Hips"; the
    // root has no parent and gets "-" instead.
    for (const Seg& g : kSegs)
      out << "seg " << s << ":" << g.name << " " << (g.parent ? s + ":" + g.parent : "-") << "\n";
    for (const Seg& g : kSegs) {
      out << "t " << s << ":" << g.name << " " << g.x << " " << g.y << " " << g.z << "\n";
      out << "r " << s << ":" << g.name << " 0.1 0.2 0.05 0.97\n";
    }
    out << "v " << s << ":Hips 1 0 0\n";
  }
  return out.str();
}

// The stand-in copied into a folder of its own with the script beside it.
struct Rig {
  fs::path dir;
  fs::path lib;
  std::string error;
  Rig() {
    base::set_log_level(base::LogLevel::Warn);
    dir = fs::temp_directory_path() / ("plimo-vicon-bench-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(dir / "sdk" / "vicon", ec);
    lib = dir / "sdk" / "vicon" / "libViconDataStreamSDK_C.so";
    // If the folder could not be created, this copy fails as well and sets ec anew, so the one
    // check after it covers both steps.
    fs::copy_file(PLIMO_SIM_VICON, lib, fs::copy_options::overwrite_existing, ec);
    if (ec) error = "copy " + std::string(PLIMO_SIM_VICON) + ": " + ec.message();
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before a benchmark loads the library.
    std::ofstream(dir / "sdk" / "vicon" / "sim-vicon.script") << script();
  }
  ~Rig() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and shared by both library benchmarks; the folder is removed at normal
// process exit. A failed copy is kept in the object, so a caller must look at error before it uses
// the paths.
Rig& rig() {
  static Rig r;
  return r;
}

struct NullSink final : osc::DatagramSink {
  std::size_t bytes = 0;
  void send(osc::ByteView d) override { bytes += d.size(); }
};

// Frames handled by the source thread in windows of 20 ms, as time per frame.
void BM_ViconFrame8(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  // Opened here only to reach the call counter. The source thread's calls must land in this same
  // loaded library: with a separate copy the count would stay at zero and the wait below would not
  // end.
  auto hooks_lib = platform::DynLib::open(r.lib);
  if (!hooks_lib) {
    state.SkipWithError(hooks_lib.error().c_str());
    return;
  }
  auto calls = hooks_lib->function<std::uint64_t (*)(const char*)>("SimViconCalls");
  if (!calls) {
    state.SkipWithError("no SimViconCalls");
    return;
  }
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  core::ViconSettings s;
  s.enabled = true;
  s.stream_mode = core::ViconStreamMode::ClientPullPreFetch;
  // Held in an optional so the handle can be destroyed by hand before the last drain.
  std::optional<SourceHandle> source(spawn_vicon_source(s, r.dir, tx));
  std::uint64_t poses = 0, frames_total = 0;
  // An explicit capture: clang before 16 cannot capture a structured binding.
  auto drain = [&poses, &rx = rx] {
    while (auto e = rx.try_recv()) poses += std::holds_alternative<ev::Pose>(*e);
  };
  // Until the subjects are mapped.
  while ((*calls)("Client_GetSegmentLocalTranslation") == 0) std::this_thread::sleep_for(1ms);
  for (auto _ : state) {
    // Empties the channel between windows, outside the measured time, so events do not pile up
    // from one window to the next.
    drain();
    // Count and clock are read in pairs around the sleep. The elapsed time is measured because a
    // sleep may last longer than asked: 5000 calls in 20.1 ms give 4.02 us per frame.
    const std::uint64_t c0 = (*calls)("Client_GetFrame");
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20ms);
    const std::uint64_t c1 = (*calls)("Client_GetFrame");
    const auto t1 = std::chrono::steady_clock::now();
    // At least 1, so a window without a new call does not divide by zero; the whole window then
    // counts as one frame.
    const std::uint64_t frames = c1 > c0 ? c1 - c0 : 1;
    frames_total += frames;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / static_cast<double>(frames));
  }
  source.reset();
  drain();
  state.counters["frames"] = static_cast<double>(frames_total);
}

// What one frame asks of the library alone: GetFrame, its number, two calls per segment.
void BM_LibraryCalls8(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  auto sdk = vicon_sdk_load_from(std::vector<fs::path>{r.lib});
  if (!sdk) {
    state.SkipWithError(sdk.error().c_str());
    return;
  }
  ViconClient client = sdk->create();
  (void)sdk->connect(client, "127.0.0.1:801");
  std::vector<std::string> subjects;
  std::vector<std::vector<std::string>> segments;
  for (int i = 0; i < kSubjects; ++i) {
    subjects.push_back(subject_name(i));
    segments.emplace_back();
    // The full names are built before the loop, so string building is not part of the measured
    // time.
    for (const Seg& g : kSegs) segments.back().push_back(subjects.back() + ":" + g.name);
  }
  double sum = 0;
  for (auto _ : state) {
    sum += sdk->get_frame(client);
    ViconFrameNumberOut n{};
    sdk->get_frame_number(client, &n);
    sum += n.frame;
    // 8 subjects with 25 segments and 2 calls each make 400 calls, plus the two above.
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      for (const std::string& g : segments[i]) {
        ViconTranslationOut t{};
        ViconRotationOut q{};
        sdk->get_segment_local_translation(client, subjects[i].c_str(), g.c_str(), &t);
        sdk->get_segment_local_rotation_quaternion(client, subjects[i].c_str(), g.c_str(), &q);
        sum += t.x + q.w;
      }
    }
  }
  (void)sdk->disconnect(client);
  sdk->destroy(client);
  benchmark::DoNotOptimize(sum);
}

void BM_VmcEncode8(benchmark::State& state) {
  std::vector<vmc::HumanoidPose> poses(kSubjects);
  for (auto& p : poses) {
    for (int b = 0; b < 25; ++b)
      p.set(static_cast<vmc::HumanBone>(b), vmc::BonePose{0.1f, 0.2f, 0.05f, 0.97f, 0, 1, 0});
  }
  osc::OscBundleWriter w(1400);
  NullSink sink;
  float t = 0;
  for (auto _ : state) {
    for (const vmc::HumanoidPose& p : poses) {
      w.begin_frame();
      vmc::vmc_write_status(w, t, sink);
      for (vmc::HumanBone b : vmc::kParentsFirstOrder) {
        // Bones not filled above are passed over, which leaves 25 pose messages per subject.
        if (!p.has(b)) continue;
        const vmc::BonePose& bp = p.bones[b];
        vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", vmc::human_bone_name(b), {bp.px, bp.py, bp.pz},
                            {bp.rx, bp.ry, bp.rz, bp.rw}, sink);
      }
      w.end_frame(sink);
    }
    t += 0.004f;
  }
  benchmark::DoNotOptimize(sink.bytes);
}

// Manual time makes the reported value the one given to SetIterationTime, not the length of the
// sleep. 50 windows of 20 ms take at least one second.
BENCHMARK(BM_ViconFrame8)->UseManualTime()->Iterations(50);
BENCHMARK(BM_LibraryCalls8);
BENCHMARK(BM_VmcEncode8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The reporter looks results up by full name, so this text must follow any change to the
  // registration's iterations or timing mode.
  const std::string frame = "BM_ViconFrame8/iterations:50/manual_time";
  reporter.print_ratio("vicon frame / vmc encode", frame, "BM_VmcEncode8");
  reporter.print_ratio("library calls / vmc encode", "BM_LibraryCalls8", "BM_VmcEncode8");
  const double f = reporter.time(frame), calls = reporter.time("BM_LibraryCalls8"),
               encode = reporter.time("BM_VmcEncode8");
  // With a frame at 30, the library calls at 10 and the encoding at 20, the result is (30 - 10) /
  // 20 = 1.0. All three times must be positive for the line to be printed.
  if (f > 0 && calls > 0 && encode > 0) {
    std::printf("ratio %-40s %6.3f  ((frame - library calls) / encode)\n", "our work in a frame / vmc encode (goal ~1)",
                (f - calls) / encode);
  }
  return 0;
}
