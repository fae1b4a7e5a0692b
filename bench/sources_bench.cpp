// The VMC input's receive path for one full frame (OK, T, root and all 55 bones in one
// datagram): from the datagram waiting at the input socket to the Pose event on the frames
// channel (receive, walk, decode, pose composition, channel send), against liblo only parsing
// the same datagram. Prints liblo/ours at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <lo/lo.h>
#include <lo/lo_lowlevel.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/base/channel.hpp"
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
  return 0;
}
