// One NatNet frame of 8 skeletons (51 bones each, fingers included) and 20 rigid bodies, from
// the datagram to the Prop and Pose events (read, late-frame check, axis conversion, bone
// mapping, pose solve, events), against our VMC decoder reading a frame with the same number of
// bones (one OSC bundle of 428 "/VMC/Ext/Bone/Pos" messages, each decoded and stored in a pose).
// Prints NatNet/VMC per frame; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <variant>
#include <vector>

#include "bench_ratio.hpp"
#include "natnet_sim/natnet_sim.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/sources/natnet.hpp"
#include "plimo/vmc/bones.hpp"
#include "plimo/vmc/decode.hpp"
#include "plimo/vmc/sender.hpp"

namespace {

using namespace plimo;

constexpr int kSkeletons = 8;
constexpr int kRigidBodies = 20;

natnet_sim::Scene scene(bool global) {
  natnet_sim::Scene s;
  s.global_bones = global;
  for (int i = 0; i < kSkeletons; ++i) {
    s.skeletons.push_back({i + 1, "Performer" + std::to_string(i + 1), natnet_sim::Naming::Motive, true});
  }
  for (int i = 0; i < kRigidBodies; ++i) s.rigid_bodies.push_back({100 + i, "Prop" + std::to_string(i), 0, 1, 0, true});
  return s;
}

std::size_t bone_count() {
  std::size_t n = kRigidBodies;
  for (const auto& s : scene(false).skeletons) n += natnet_sim::skeleton_bones(s).size();
  return n;
}

// Drops every event as the engine would after taking it.
struct DropSink final : sources::EventSink {
  std::uint64_t poses = 0;
  void send(sources::SourceEvent&& e) override { poses += std::holds_alternative<sources::ev::Pose>(e); }
};

void run_natnet(benchmark::State& st, natnet_sim::Version v, bool global) {
  const auto sc = scene(global);
  natnet_sim::Bytes frame = natnet_sim::frame_of_data(sc, v, 1, 0.5);
  sources::NatNetState state;
  DropSink sink;
  auto now = base::MonoTime{} + std::chrono::hours(1);
  sources::natnet_handle_packet(sink, natnet_sim::server_info("bench", v), state, true, now,
                                sources::NatNetSender::Server);
  sources::natnet_handle_packet(sink, natnet_sim::model_definitions(sc, v), state, true, now,
                                sources::NatNetSender::Server);
  std::int32_t number = 1;
  for (auto _ : st) {
    // A new frame number each time, or the frame would be dropped as a repeat.
    ++number;
    for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<std::uint8_t>(number >> (8 * i));
    now += std::chrono::microseconds(8333);
    sources::natnet_handle_packet(sink, frame, state, true, now, sources::NatNetSender::Server);
  }
  if (sink.poses != static_cast<std::uint64_t>(st.iterations()) * kSkeletons) st.SkipWithError("poses lost");
  st.counters["bytes/frame"] = static_cast<double>(frame.size());
}

void BM_NatNet41_Local(benchmark::State& st) { run_natnet(st, {4, 1}, false); }
void BM_NatNet41_Global(benchmark::State& st) { run_natnet(st, {4, 1}, true); }
void BM_NatNet31_Local(benchmark::State& st) { run_natnet(st, {3, 1}, false); }

struct CopySink final : osc::DatagramSink {
  osc::Bytes out;
  void send(osc::ByteView d) override { out.assign(d.begin(), d.end()); }
};

// The same number of bones as VMC: one bundle of bone messages, bone names cycling through
// the 55.
osc::Bytes vmc_frame() {
  osc::OscBundleWriter w(65507);
  CopySink sink;
  w.begin_frame();
  const std::size_t n = bone_count();
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = vmc::kParentsFirstOrder[i % vmc::kHumanBoneCount];
    const float x = static_cast<float>(i) * 0.001f;
    vmc::vmc_write_pose(w, vmc::kVmcBonePos, vmc::human_bone_name(b), {x, 0.1f, -x}, {0.0f, 0.6f, 0.0f, 0.8f}, sink);
  }
  w.end_frame(sink);
  return sink.out;
}

void BM_VmcDecode(benchmark::State& st) {
  const osc::Bytes d = vmc_frame();
  vmc::HumanoidPose pose;
  std::size_t bones = 0;
  for (auto _ : st) {
    (void)osc::osc_walk(osc::ByteView(d), [&](const osc::OscMessage& m) {
      const auto v = vmc::vmc_decode_message(m);
      if (const auto* b = std::get_if<vmc::msg::BonePos>(&v)) {
        const auto& p = b->pose;
        pose.set(b->bone, vmc::BonePose{p.rx, p.ry, p.rz, p.rw, p.px, p.py, p.pz});
        ++bones;
      }
    });
    benchmark::DoNotOptimize(pose);
  }
  if (bones != static_cast<std::size_t>(st.iterations()) * bone_count()) st.SkipWithError("bones lost");
  st.counters["bytes/frame"] = static_cast<double>(d.size());
}

BENCHMARK(BM_NatNet41_Local);
BENCHMARK(BM_NatNet41_Global);
BENCHMARK(BM_NatNet31_Local);
BENCHMARK(BM_VmcDecode);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("bones per frame: %zu (goal: NatNet/VMC at most 1.5)\n", bone_count());
  reporter.print_ratio("natnet 4.1 local / vmc decode", "BM_NatNet41_Local", "BM_VmcDecode");
  reporter.print_ratio("natnet 4.1 global / vmc decode", "BM_NatNet41_Global", "BM_VmcDecode");
  reporter.print_ratio("natnet 3.1 local / vmc decode", "BM_NatNet31_Local", "BM_VmcDecode");
  return 0;
}
