// One ChingMu source tick for 8 humans with raw frames, arm blending and a Rigwise channel on,
// against the stand-in SDK library, compared with our VMC encoding of the same 8 poses (status,
// then every bone, into 1400-byte bundles) measured in the same run: the conversion should cost
// no more than sending what it produced.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/base/log.hpp"
#include "plimo/sources/chingmu/source.hpp"
#include "plimo/vmc/sender.hpp"

using namespace plimo;
using namespace plimo::sources;
using namespace plimo::sources::chingmu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kHumans = 8;
constexpr int kDrainEvery = 256;  // ticks between emptying the channels (9 events a tick)

// The stand-in's script: 8 performers in T-pose, one metre apart, with hierarchy, retargeted and
// raw frames, and a tracker.
std::string script() {
  struct Seg {
    const char* name;
    int parent;
    float x, y, z;
  };
  static const Seg segs[] = {
      {"Hips", -1, 0, 1.0f, 0},
      {"Spine", 0, 0, 0.1f, 0},
      {"Chest", 1, 0, 0.1f, 0},
      {"UpperChest", 2, 0, 0.1f, 0},
      {"Neck", 3, 0, 0.15f, 0},
      {"Head", 4, 0, 0.1f, 0},
      {"LeftShoulder", 3, 0.05f, 0.1f, 0},
      {"LeftUpperArm", 6, 0.1f, 0, 0},
      {"LeftLowerArm", 7, 0.28f, 0, 0},
      {"LeftHand", 8, 0.25f, 0, 0},
      {"RightShoulder", 3, -0.05f, 0.1f, 0},
      {"RightUpperArm", 10, -0.1f, 0, 0},
      {"RightLowerArm", 11, -0.28f, 0, 0},
      {"RightHand", 12, -0.25f, 0, 0},
      {"LeftUpperLeg", 0, 0.1f, -0.05f, 0},
      {"LeftLowerLeg", 14, 0, -0.42f, 0},
      {"LeftFoot", 15, 0, -0.4f, 0},
      {"LeftToes", 16, 0, -0.05f, 0.12f},
      {"RightUpperLeg", 0, -0.1f, -0.05f, 0},
      {"RightLowerLeg", 18, 0, -0.42f, 0},
      {"RightFoot", 19, 0, -0.4f, 0},
      {"RightToes", 20, 0, -0.05f, 0.12f},
  };
  constexpr int kRawRow[23] = {0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  auto global = [&](int row, float shift) {
    float p[3] = {shift, 0, 0};
    for (int r = row; r >= 0; r = segs[r].parent) {
      p[0] += segs[r].x;
      p[1] += segs[r].y;
      p[2] += segs[r].z;
    }
    return std::array<float, 3>{p[0], p[1], p[2]};
  };
  std::ostringstream s;
  s << "reset\n";
  for (int h = 0; h < kHumans; ++h) {
    const int base = 300 + 150 * h;
    for (int r = 0; r < 22; ++r) {
      s << "seg " << base + r << ' ' << (segs[r].parent < 0 ? -1 : base + segs[r].parent) << " P" << h << ':'
        << segs[r].name << '\n';
    }
  }
  s << "end\n";
  for (int h = 0; h < kHumans; ++h) {
    for (int r = 0; r < 22; ++r) {
      // A little turn on every segment, so the rotations are not all the identity.
      s << "bone " << h << ' ' << r << ' ' << segs[r].x * 1000 << ' ' << segs[r].z * 1000 << ' ' << segs[r].y * 1000
        << " 0.05 0.02 0.01 0.998 1\n";
    }
    s << "human " << h << " on\n";
    for (int j = 0; j < 23; ++j) {
      const auto g = global(kRawRow[j], static_cast<float>(h));
      s << "rawj " << h << ' ' << j << ' ' << g[0] * 1000 << ' ' << g[2] * 1000 << ' ' << g[1] * 1000
        << " 0.01 0.02 0.03 0.999 1\n";
    }
    s << "raw " << h << " on\n";
  }
  s << "tracker 1 100 200 300 0 0 0 1\n";
  return s.str();
}

struct NullSink final : osc::DatagramSink {
  std::size_t bytes = 0;
  void send(osc::ByteView d) override { bytes += d.size(); }
};

// Time moved by the benchmark alone, without the locking of a clock that others wait on.
class StepClock final : public base::Clock {
 public:
  base::MonoTime now() const override { return now_; }
  void sleep_until(base::MonoTime) override {}
  void advance(base::Nanos d) { now_ += d; }

 private:
  base::MonoTime now_ = base::MonoTime{} + std::chrono::hours(1);
};

// One source run on the stand-in, set up once for both benchmarks.
struct Rig {
  fs::path dir;
  StepClock clock;
  CmLoadCell cell;
  SourceContext ctx;
  EventReceiver rx;
  RigwiseReceiver raw_rx;
  std::unique_ptr<ChingMuRun> run;
  std::vector<vmc::HumanoidPose> poses;  // the last pose of every human
  std::string error;

  Rig() {
    base::set_log_level(base::LogLevel::Warn);
    dir = fs::temp_directory_path() / ("plimo-chingmu-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(PLIMO_SIM_CHINGMU, dir / "libCMVrpn.so", fs::copy_options::overwrite_existing);
    std::ofstream(dir / "sim-chingmu.script") << script();
    auto picked = cell.pick(std::vector<fs::path>{dir / "libCMVrpn.so"});
    if (!picked) {
      error = picked.error();
      return;
    }
    // Room for a few hundred ticks, emptied outside the timing; no per-source share, so that no
    // event is dropped for want of a reader.
    auto [tx, receiver] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
    ctx = source_context_new(kSourceChingmu, std::move(tx)).context;
    ctx.share.reset();
    rx = std::move(receiver);
    auto [raw_tx, raw_receiver] = rigwise_input_channel(kDrainEvery * kHumans + kHumans);
    raw_rx = std::move(raw_receiver);
    core::ChingMuSettings settings;
    settings.goldilocks.enabled = true;
    settings.goldilocks.snap_enabled = true;
    ChingMuInputs inputs;
    inputs.data_dir = dir;
    inputs.raw_sender = raw_tx;
    for (int h = 0; h < kHumans; ++h) inputs.raw_humans.push_back(static_cast<std::uint32_t>(h));
    inputs.prop_ids = {1};
    run = std::make_unique<ChingMuRun>(ctx, settings, inputs, cell, **picked, clock);
    poses.resize(kHumans);
    std::vector<bool> seen(kHumans, false);
    const auto end = std::chrono::steady_clock::now() + 10s;
    int ready = 0;
    while (ready < kHumans && std::chrono::steady_clock::now() < end) {
      tick();
      while (auto e = rx.try_recv()) {
        if (auto* p = std::get_if<ev::Pose>(&*e); p != nullptr && p->source.id < kHumans) {
          poses[p->source.id] = *p->pose;
          if (!seen[p->source.id]) ++ready;
          seen[p->source.id] = true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    if (ready < kHumans) error = "the stand-in's humans did not all come";
  }
  ~Rig() {
    run.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void tick() {
    clock.advance(std::chrono::nanoseconds(4'166'667));  // 240 per second
    run->tick();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_ChingMuTick8(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  // The channels are the engine's and the Rigwise runtime's to empty: that happens outside the
  // measured time.
  std::size_t poses = 0;
  int since_drain = 0;
  auto drain = [&] {
    while (auto e = r.rx.try_recv()) poses += std::holds_alternative<ev::Pose>(*e);
    while (r.raw_rx.try_recv()) {
    }
  };
  drain();
  for (auto _ : state) {
    r.tick();
    if (++since_drain == kDrainEvery) {
      state.PauseTiming();
      drain();
      since_drain = 0;
      state.ResumeTiming();
    }
  }
  drain();
  state.counters["poses/tick"] = static_cast<double>(poses) / static_cast<double>(state.iterations());
}

void BM_VmcEncode8(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  osc::OscBundleWriter w(1400);
  NullSink sink;
  float t = 0;
  for (auto _ : state) {
    for (const vmc::HumanoidPose& p : r.poses) {
      w.begin_frame();
      vmc::vmc_write_status(w, t, sink);
      for (vmc::HumanBone b : vmc::kParentsFirstOrder) {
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

// What one tick asks of the library alone, the same calls without our work around them: the
// stand-in's share of the tick (it copies every frame's 150 segments as the SDK does).
void BM_LibraryCalls8(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const CmVrpnApi& api = *r.cell.loaded();
  auto buffers = std::make_unique<CmFrameBuffers>();
  CmFrameBuffers& b = *buffers;
  const char* main = "MCAvatar@127.0.0.1:3884";
  const char* skel = "MCAvatar@127.0.0.1:3883";
  std::uint32_t counter = 0, tick = 0;
  double sum = 0;
  for (auto _ : state) {
    ++counter;
    ++tick;
    for (std::uint32_t h = 0; h < kHumans; ++h) {
      sum += api.retarget(main, h, counter, &b.tc, b.pos.data(), b.rot.data(), b.det.data());
      sum += api.raw(skel, h, &b.tc, b.pos.data(), b.rot.data(), b.det.data());  // arm blending
      sum += api.raw(skel, h, &b.tc, b.pos.data(), b.rot.data(), b.det.data());  // Rigwise frame
    }
    sum += api.retarget(main, 9, counter, &b.tc, b.pos.data(), b.rot.data(), b.det.data());  // the probe
    sum += api.raw(skel, 9, &b.tc, b.pos.data(), b.rot.data(), b.det.data());
    // The prop (seen on the skeleton address) and the tracker probe (not seen: both addresses).
    for (std::uint32_t c = 0; c < 7; ++c) sum += api.tracker(skel, 1, c, tick, 0);
    sum += api.tracker_detected(skel, 1, tick);
    for (const char* a : {skel, main}) {
      for (std::uint32_t c = 0; c < 7; ++c) sum += api.tracker(a, 5, c, tick, 0);
      sum += api.tracker_detected(a, 5, tick);
    }
  }
  benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_ChingMuTick8);
BENCHMARK(BM_LibraryCalls8);
BENCHMARK(BM_VmcEncode8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.print_ratio("chingmu tick / vmc encode (goal <= 1)", "BM_ChingMuTick8", "BM_VmcEncode8");
  reporter.print_ratio("library calls / vmc encode", "BM_LibraryCalls8", "BM_VmcEncode8");
  const double tick = reporter.time("BM_ChingMuTick8"), calls = reporter.time("BM_LibraryCalls8"),
               encode = reporter.time("BM_VmcEncode8");
  if (tick > 0 && calls > 0 && encode > 0) {
    std::printf("ratio %-40s %6.3f  ((tick - library calls) / encode)\n", "our work in the tick / vmc encode",
                (tick - calls) / encode);
  }
  return 0;
}
