// The VMC input's receive path for one full frame (OK, T, root and all 55 bones in one
// datagram): from the datagram waiting at the input socket to the Pose event on the frames
// channel (receive, walk, decode, pose composition, channel send), against liblo only parsing
// the same datagram. Prints liblo/ours at the end.
//
// Then a quiet listener's wire-to-wire latency through the engine (frame sent to its VMC input,
// the actor's frame read back at its target), first alone and then while a second listener of
// the same engine is flooded at full speed; prints the median, 90th percentile and slowest of
// each, the flooded/alone ratio of the medians and whether the flooded median meets its target
// (under 50 ms; without the channel share a source holds, the quiet frames waited 85-100 ms).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <lo/lo.h>
#include <lo/lo_lowlevel.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/base/channel.hpp"
#include "plimo/core/engine/engine.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/platform/udp_receiver.hpp"
#include "plimo/sources/events.hpp"
#include "plimo/sources/vmc_in.hpp"
#include "plimo/vmc/bones.hpp"
#include "plimo/vmc/sender.hpp"

namespace {

using namespace plimo;

// Datagrams queued at the socket before each timed batch; small enough for any receive buffer.
constexpr int kBatch = 16;

struct CopySink final : osc::DatagramSink {
  osc::Bytes out;
  void send(osc::ByteView d) override { out.assign(d.begin(), d.end()); }
};

// One frame as a VMC sender writes it, in a single datagram.
osc::Bytes frame_datagram() {
  osc::OscBundleWriter w(65507);
  CopySink sink;
  w.begin_frame();
  vmc::vmc_write_status(w, 12.5f, sink);
  vmc::vmc_write_pose(w, vmc::kVmcRootPos, vmc::kVmcRootName, {0, 0, 0}, {0, 0, 0, 1}, sink);
  for (vmc::HumanBone b : vmc::kParentsFirstOrder) {
    const float x = static_cast<float>(b) * 0.01f;
    vmc::vmc_write_pose(w, vmc::kVmcBonePos, vmc::human_bone_name(b), {x, 0.1f + x, -x},
                        {0.0f, std::sin(x) * 0.5f, 0.0f, std::cos(x) * 0.5f}, sink);
  }
  w.end_frame(sink);
  return sink.out;
}

// ---- Ours: socket to channel ----------------------------------------------------------------------

struct ReceivePath {
  platform::UdpSocket rx;
  platform::UdpSocket tx;
  platform::SocketAddr to;
  sources::EventReceiver events;
  sources::NewSourceContext ctx;
  sources::VmcInState state{1};
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(sources::kReceiveBufferBytes);
  std::uint64_t poses = 0;

  static ReceivePath make() {
    setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
    auto rx = platform::udp_bind_receiver(std::nullopt, 0);
    auto tx = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    if (!rx || !tx) std::abort();
    auto [etx, erx] = base::channel_bounded<sources::SourceEvent>(sources::kFramesChannelCapacity);
    ReceivePath p{std::move(*rx),
                  std::move(*tx),
                  {},
                  std::move(erx),
                  sources::source_context_new(sources::kSourceVmcIn, std::move(etx))};
    p.to = *p.rx.local_addr();
    return p;
  }

  // The listener loop's work for one datagram: receive it, stamp it, walk it. In a stream every
  // datagram's Hips closes the frame before it, so each one puts one Pose on the channel.
  void receive_one(sources::EventSink& sink) {
    auto got = rx.recv_from(buffer);
    if (!got) std::abort();
    const base::MonoTime now = base::system_clock().now();
    if (!state.last_data) state.last_data = now;
    state.last_data = now;
    state.arrival = now;
    (void)sources::vmc_in_walk_packet(osc::ByteView(buffer.data(), got->size), state, sink);
  }

  void drain() {
    while (auto e = events.try_recv()) poses += std::holds_alternative<sources::ev::Pose>(*e);
  }
};

void BM_ReceivePath_Plimo(benchmark::State& bs) {
  const osc::Bytes d = frame_datagram();
  ReceivePath p = ReceivePath::make();
  sources::ContextSink sink(p.ctx.context);
  std::uint64_t frames = 0;
  for (auto _ : bs) {
    for (int i = 0; i < kBatch; ++i) {
      if (!p.tx.send_to(d, p.to)) std::abort();
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) p.receive_one(sink);
    const auto t1 = std::chrono::steady_clock::now();
    bs.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / kBatch);  // per frame
    frames += kBatch;
    p.drain();
  }
  if (p.poses + 1 != frames) bs.SkipWithError("frames lost");
  bs.counters["bytes/frame"] = static_cast<double>(d.size());
}

// The same walk without the socket, for scale.
void BM_Walk_Plimo(benchmark::State& bs) {
  const osc::Bytes d = frame_datagram();
  ReceivePath p = ReceivePath::make();
  sources::ContextSink sink(p.ctx.context);
  int n = 0;
  for (auto _ : bs) {
    p.state.arrival = base::system_clock().now();
    (void)sources::vmc_in_walk_packet(osc::ByteView(d.data(), d.size()), p.state, sink);
    if (++n == 1024) {
      p.drain();
      n = 0;
    }
  }
}

// ---- liblo: parse only --------------------------------------------------------------------------------

std::uint64_t lo_parse(std::uint8_t* data, std::size_t n) {
  std::uint64_t messages = 0;
  if (n >= 16 && std::memcmp(data, "#bundle", 8) == 0) {
    std::size_t off = 16;
    while (off + 4 <= n) {
      std::uint32_t size;
      std::memcpy(&size, data + off, 4);
      size = ntohl(size);
      off += 4;
      if (size == 0 || size % 4 != 0 || size > n - off) break;
      messages += lo_parse(data + off, size);
      off += size;
    }
    return messages;
  }
  int result = 0;
  lo_message m = lo_message_deserialise(data, n, &result);
  if (!m) return 0;
  benchmark::DoNotOptimize(lo_message_get_argv(m));
  lo_message_free(m);
  return 1;
}

void BM_Parse_Liblo(benchmark::State& bs) {
  osc::Bytes d = frame_datagram();
  std::uint64_t messages = 0;
  for (auto _ : bs) messages += lo_parse(d.data(), d.size());
  bs.counters["messages/frame"] = static_cast<double>(messages) / static_cast<double>(bs.iterations());
}

BENCHMARK(BM_ReceivePath_Plimo)->UseManualTime();
BENCHMARK(BM_Walk_Plimo);
BENCHMARK(BM_Parse_Liblo);

// Both sides read the same datagram: every message of it.
bool same_job() {
  osc::Bytes d = frame_datagram();
  std::uint64_t ours = 0;
  (void)osc::osc_walk(d, [&](const osc::OscMessage&) { ++ours; });
  const std::uint64_t theirs = lo_parse(d.data(), d.size());
  std::printf("frame: one datagram of %zu bytes, %llu messages (liblo reads %llu)\n", d.size(),
              static_cast<unsigned long long>(ours), static_cast<unsigned long long>(theirs));
  return ours == theirs && ours == 3 + vmc::kHumanBoneCount;
}

// ---- A quiet listener beside a flooded one ------------------------------------------------------

constexpr int kQuietFrames = 60;
// A flooded listener must not hold back a quiet one's frames by more than this (median).
constexpr double kFloodedMedianTargetMs = 50.0;

void write_frame(osc::Bytes& out, std::initializer_list<float> hips) {
  CopySink sink;
  osc::OscBundleWriter w(1400);
  w.begin_frame();
  for (float x : hips) {
    vmc::vmc_write_pose(w, vmc::kVmcBonePos, "Hips", {x, 1.0f, 0.0f}, {0, 0, 0, 1}, sink);
    vmc::vmc_write_pose(w, vmc::kVmcBonePos, "Spine", {0.0f, 0.1f, 0.0f}, {0, 0, 0, 1}, sink);
  }
  w.end_frame(sink);
  out = std::move(sink.out);
}

std::optional<float> first_hips_x(osc::ByteView d) {
  std::optional<float> x;
  (void)osc::osc_walk(d, [&](const osc::OscMessage& m) {
    if (x || m.address != "/VMC/Ext/Bone/Pos") return;
    osc::OscArgReader r(m);
    auto name = osc::osc_next_arg(r);
    auto first = osc::osc_next_arg(r);
    if (!name || !first || !name->has_value() || !first->has_value()) return;
    const auto* s = std::get_if<osc::OscString>(&**name);
    const auto* f = std::get_if<osc::OscFloat>(&**first);
    if (s != nullptr && f != nullptr && s->v == "Hips") x = f->v;
  });
  return x;
}

struct Latencies {
  std::vector<double> ms;
  int lost = 0;
  double at(double q) const { return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(q * (ms.size() - 1))]; }
};

// kQuietFrames frames, 10 ms apart, to the quiet listener; each one's time to its target.
Latencies quiet_latency(bool flooded) {
  namespace fs = std::filesystem;
  setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  const fs::path dir = fs::temp_directory_path() / ("plimo-sources-bench-" + std::to_string(getpid()));
  auto engine = core::engine_spawn(dir / "models", dir / "takes");
  auto quiet_out = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  auto flood_out = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  auto tx = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  if (!engine || !quiet_out || !flood_out || !tx) std::abort();
  (void)quiet_out->set_recv_timeout(std::chrono::milliseconds(200));
  auto free_port = [] {
    auto s = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    if (!s) std::abort();
    return s->local_addr()->port();
  };
  const std::uint16_t quiet_port = free_port(), flood_port = free_port();

  core::Settings settings;
  settings.output.hold_last_pose = false;
  auto scene = std::make_shared<core::Scene>();
  for (std::uint32_t id : {1u, 2u}) {
    core::Actor a = core::actor_default();
    a.id = id;
    a.name = "Actor " + std::to_string(id);
    a.body = core::BodySource{};
    a.body->id = id;
    a.body->backend = core::SourceBackend::VmcIn;
    const auto& out = id == 1 ? *quiet_out : *flood_out;
    a.outputs = {core::OutputTarget{"127.0.0.1", out.local_addr()->port()}};
    scene->actors.push_back(std::move(a));
  }
  core::engine_send(*engine,
                    core::cmd::Reconfigure{std::make_shared<const core::Settings>(settings), std::move(scene), {}});
  auto inputs = sources::spawn_vmc_in_source({{1, "quiet", quiet_port}, {2, "flood", flood_port}}, engine->frames());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::atomic<bool> stop{false};
  std::thread flood;
  if (flooded) {
    flood = std::thread([&] {
      auto s = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
      if (!s) return;
      osc::Bytes d;
      write_frame(d, {1.0f, 2.0f});
      const auto to = platform::SocketAddr::v4_loopback(flood_port);
      while (!stop.load(std::memory_order_relaxed)) (void)s->send_to(d, to);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  Latencies out;
  std::vector<std::uint8_t> buf(70000);
  osc::Bytes d;
  for (int i = 1; i <= kQuietFrames; ++i) {
    const float n = 100.0f + static_cast<float>(i);
    write_frame(d, {n});
    const auto sent = std::chrono::steady_clock::now();
    if (!tx->send_to(d, platform::SocketAddr::v4_loopback(quiet_port))) std::abort();
    bool got = false;
    while (!got && std::chrono::steady_clock::now() - sent < std::chrono::seconds(2)) {
      auto r = quiet_out->recv_from(buf);
      if (r && first_hips_x(osc::ByteView(buf.data(), r->size)) == n) {
        out.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        got = true;
      }
    }
    out.lost += !got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.store(true);
  if (flood.joinable()) flood.join();
  inputs.clear();
  core::engine_shutdown(std::move(*engine));
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::sort(out.ms.begin(), out.ms.end());
  return out;
}

void print_quiet_latency() {
  const Latencies alone = quiet_latency(false);
  const Latencies flooded = quiet_latency(true);
  for (const auto& [what, l] : {std::pair{"alone", &alone}, std::pair{"flooded neighbour", &flooded}}) {
    std::printf("quiet listener, %s: median %.3f ms, p90 %.3f ms, slowest %.3f ms, lost %d of %d\n", what, l->at(0.5),
                l->at(0.9), l->ms.empty() ? 0.0 : l->ms.back(), l->lost, kQuietFrames);
  }
  if (alone.at(0.5) > 0) {
    std::printf("quiet listener latency, flooded/alone (median): %.2f\n", flooded.at(0.5) / alone.at(0.5));
  }
  std::printf("quiet listener beside a flooded one: median %.3f ms (target < %.0f ms: %s)\n", flooded.at(0.5),
              kFloodedMedianTargetMs, flooded.lost == 0 && flooded.at(0.5) < kFloodedMedianTargetMs ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  if (!same_job()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (const double r = reporter.ratio("BM_Parse_Liblo", "BM_ReceivePath_Plimo"); r > 0) {
    std::printf("receive path vs liblo parse alone (liblo/plimo): %.2f\n", r);
  }
  if (const double r = reporter.ratio("BM_Parse_Liblo", "BM_Walk_Plimo"); r > 0) {
    std::printf("walk alone vs liblo parse alone (liblo/plimo): %.2f\n", r);
  }
  print_quiet_latency();
  return 0;
}
