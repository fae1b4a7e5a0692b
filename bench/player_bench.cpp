// The take player.
// (1) Pacing: 8 tracks of a 120 Hz take (55 bones, 52 blendshapes), two loopback targets each,
//     played by the real "plimo-player" thread. For every frame that arrives: arrival time minus
//     the frame's due time (the player's start plus the frame's time in the take); p50, p99 and
//     max, and the thread's CPU time per pass (from the kernel's schedstat of the thread).
//     Goal: p99 under 1 ms. (No allocation per frame is checked by the unit tests.)
// (2) Loading a 10-minute, 8-actor, 120 Hz take with ptk_load beside `gzip -dc` of the same eight
//     files in the same run. Goal: at most 1.5x.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/core/recording/player.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/bones.hpp"
#include "plimo/vmc/decode.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plimo;
using namespace plimo::core;

constexpr std::size_t kBones = vmc::kHumanBoneCount;
constexpr std::size_t kShapes = vmc::kArkitCount;
constexpr double kRate = 120.0;
constexpr int kActors = 8;
constexpr int kPacingFrames = 1200;         // 10 s
constexpr int kLoadFrames = 10 * 60 * 120;  // 10 minutes

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/plimo-player-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

PtkHeader actor_header() {
  PtkHeader h;
  h.fps = kRate;
  for (std::size_t i = 0; i < kBones; ++i)
    h.tracks.boneNames.emplace_back(vmc::human_bone_name(vmc::kParentsFirstOrder[i]));
  for (std::size_t i = 0; i < kShapes; ++i) h.tracks.blendshapeNames.emplace_back(vmc::arkit_name(i));
  h.performerId = 1;
  h.performerName = "Actor";
  h.recordedAt = "2026-01-01T00:00:00Z";
  return h;
}

// Smooth motion, as a live performer gives it (the motion of the take-writing benchmark); the
// Hips x carries the frame's number so a receiver knows which frame arrived.
struct Frame {
  std::vector<float> body = std::vector<float>(7 * kBones);
  std::vector<float> shapes = std::vector<float>(kShapes);
  void fill(int i) {
    const float t = static_cast<float>(i) / static_cast<float>(kRate);
    for (std::size_t b = 0; b < kBones; ++b) {
      float* v = &body[7 * b];
      const float ph = t + static_cast<float>(b) * 0.1f;
      v[0] = 0.1f * std::sin(ph);
      v[1] = 1.0f + 0.05f * std::cos(ph);
      v[2] = 0.02f * std::sin(2 * ph);
      const float a = 0.3f * std::sin(ph * 0.7f);
      v[3] = std::sin(a / 2);
      v[4] = 0.0f;
      v[5] = 0.0f;
      v[6] = std::cos(a / 2);
    }
    body[0] = static_cast<float>(i);
    for (std::size_t s = 0; s < kShapes; ++s) shapes[s] = 0.5f + 0.5f * std::sin(t * 3 + static_cast<float>(s));
  }
};

// One take file of `frames` frames, copied to `copies` names; their paths.
std::vector<fs::path> write_takes(const std::string& stem, int frames, int copies) {
  const fs::path first = bench_dir() / (stem + "_0.ptk");
  auto w = ptk_writer_open(first, actor_header());
  if (!w) {
    std::fprintf(stderr, "cannot write %s: %s\n", first.c_str(), w.error().text().c_str());
    return {};
  }
  Frame f;
  for (int i = 0; i < frames; ++i) {
    f.fill(i);
    (void)ptk_writer_write_frame(*w, i * (1000.0 / kRate), FLAG_BODY | FLAG_BLENDSHAPES, f.body, f.shapes, {}, {});
  }
  auto done = ptk_writer_finish(std::move(*w));
  if (!done) {
    std::fprintf(stderr, "cannot finish %s: %s\n", first.c_str(), done.error().text().c_str());
    return {};
  }
  std::vector<fs::path> out = {first};
  for (int c = 1; c < copies; ++c) {
    out.push_back(bench_dir() / (stem + "_" + std::to_string(c) + ".ptk"));
    fs::copy_file(first, out.back(), fs::copy_options::overwrite_existing);
  }
  return out;
}

// ---- (1) Pacing ---------------------------------------------------------------------------

struct Arrival {
  std::int64_t at_ns = 0;  // the kernel's receive stamp (system clock)
  float t = 0.0f;          // "/VMC/Ext/T" of the frame
  int frame = -1;          // Hips x
};

// The first datagram of each frame carries "/VMC/Ext/T" and the Hips.
std::optional<Arrival> read_arrival(osc::ByteView d, std::int64_t at_ns) {
  Arrival a{at_ns, 0.0f, -1};
  bool has_t = false;
  (void)osc::osc_walk(d, [&](const osc::OscMessage& m) {
    const vmc::VmcMessage v = vmc::vmc_decode_message(m);
    if (const auto* t = std::get_if<vmc::msg::Time>(&v)) {
      a.t = t->seconds;
      has_t = true;
    } else if (const auto* b = std::get_if<vmc::msg::BonePos>(&v)) {
      if (b->name == "Hips") a.frame = static_cast<int>(b->pose.px);
    }
  });
  if (!has_t || a.frame < 0) return std::nullopt;
  return a;
}

// One datagram with the instant the kernel queued it on the socket: on loopback that is the
// instant it was sent, whatever the receiving thread was doing then. Size 0 when none waits.
std::size_t recv_stamped(int fd, std::vector<std::uint8_t>& buf, std::int64_t& at_ns) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n <= 0) return 0;
  at_ns = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      at_ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
  }
  return static_cast<std::size_t>(n);
}

struct ThreadStat {
  std::uint64_t run_ns = 0;     // CPU time
  std::uint64_t voluntary = 0;  // sleeps: one per pass
};

// The kernel's account of the thread called `comm` in this process.
std::optional<ThreadStat> thread_stat(const std::string& comm) {
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream name_file(entry.path() / "comm");
    std::string name;
    std::getline(name_file, name);
    if (name != comm) continue;
    ThreadStat s;
    std::ifstream sched(entry.path() / "schedstat");
    if (!(sched >> s.run_ns)) return std::nullopt;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary = std::stoull(line.substr(24));
    }
    return s;
  }
  return std::nullopt;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void run_pacing() {
  const std::vector<fs::path> files = write_takes("pace", kPacingFrames, kActors);
  if (files.size() != static_cast<std::size_t>(kActors)) return;

  std::vector<platform::UdpSocket> sockets;
  std::vector<TrackSpec> tracks;
  for (int i = 0; i < kActors; ++i) {
    TrackSpec spec;
    spec.path = files[static_cast<std::size_t>(i)];
    for (int k = 0; k < 2; ++k) {
      auto s = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
      if (!s) {
        std::fprintf(stderr, "cannot bind a receiver\n");
        return;
      }
      // Room for a stalled receiver's backlog (the forced size needs privileges; fine without).
      (void)s->set_recv_buffer(8 << 20);
      const int big = 8 << 20;
      setsockopt(s->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
      const int on = 1;
      setsockopt(s->fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      spec.targets.push_back(*s->local_addr());
      sockets.push_back(std::move(*s));
    }
    tracks.push_back(std::move(spec));
  }

  // One receiver thread over all sixteen sockets, each read until it is empty.
  const int ep = epoll_create1(0);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, sockets[i].fd(), &ev);
  }
  std::atomic<bool> stop{false};
  std::vector<Arrival> arrivals;
  arrivals.reserve(static_cast<std::size_t>(kPacingFrames) * sockets.size());
  std::uint64_t datagrams = 0;
  std::thread receiver([&] {
    std::vector<std::uint8_t> buf(70000);
    epoll_event events[16];
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = epoll_wait(ep, events, 16, 50);
      for (int e = 0; e < n; ++e) {
        const int fd = sockets[events[e].data.u64].fd();
        std::int64_t at_ns = 0;
        while (const std::size_t size = recv_stamped(fd, buf, at_ns)) {
          ++datagrams;
          if (auto a = read_arrival(osc::ByteView(buf.data(), size), at_ns)) arrivals.push_back(*a);
        }
      }
    }
  });

  std::optional<ThreadStat> first, last;
  PlayerShared status;
  {
    auto player = player_start(tracks, PlayerConfig{});
    if (!player) {
      std::fprintf(stderr, "player_start: %s\n", player.error().c_str());
      stop = true;
      receiver.join();
      return;
    }
    while (!first) {
      first = thread_stat("plimo-player");
      if (!first) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    while (!player_status_snapshot(*player).finished) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    last = thread_stat("plimo-player");
    status = player_status_snapshot(*player);
  }  // the handle's drop stops the thread
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  receiver.join();
  close(ep);

  // The player's start instant on the kernel's clock: every frame's stamp minus its T is that
  // instant plus the frame's delay; the smallest is the closest.
  std::int64_t start_ns = std::numeric_limits<std::int64_t>::max();
  for (const Arrival& a : arrivals)
    start_ns = std::min(start_ns, a.at_ns - static_cast<std::int64_t>(double(a.t) * 1e9));
  std::vector<double> late_ms;
  for (const Arrival& a : arrivals) {
    const double due_ms = a.frame * (1000.0 / kRate) - status.start_ms;
    late_ms.push_back(static_cast<double>(a.at_ns - start_ns) / 1e6 - due_ms);
  }
  const std::size_t expected = static_cast<std::size_t>(kPacingFrames) * sockets.size();
  std::printf("\n== playback pacing: %d tracks x 2 targets, %d frames at %.0f Hz each ==\n", kActors, kPacingFrames,
              kRate);
  std::printf("frames received  %zu of %zu (%llu datagrams)\n", arrivals.size(), expected,
              static_cast<unsigned long long>(datagrams));
  const double p99 = percentile(late_ms, 0.99);
  std::printf("send lateness    p50 %.3f ms  p99 %.3f ms  max %.3f ms   (goal p99 < 1 ms: %s)\n",
              percentile(late_ms, 0.5), p99, late_ms.empty() ? 0.0 : *std::max_element(late_ms.begin(), late_ms.end()),
              p99 < 1.0 ? "met" : "MISSED");
  if (first && last && last->voluntary > first->voluntary) {
    const double passes = static_cast<double>(last->voluntary - first->voluntary);
    const double cpu_us = static_cast<double>(last->run_ns - first->run_ns) / 1e3;
    std::printf(
        "player thread    %.0f passes, CPU %.1f us per pass (%.0f us per frame of all tracks), %.1f%% of one core\n",
        passes, cpu_us / passes, cpu_us / kPacingFrames, 100.0 * cpu_us / 1e6 / (kPacingFrames / kRate));
  }
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) std::printf("load average     %.2f\n", load[0]);
}

// ---- (2) Loading --------------------------------------------------------------------------

const std::vector<fs::path>& load_files() {
  static const std::vector<fs::path> files = write_takes("load", kLoadFrames, kActors);
  return files;
}

void BM_LoadTake(benchmark::State& state) {
  const auto& files = load_files();
  if (files.size() != static_cast<std::size_t>(kActors)) {
    state.SkipWithError("no take files");
    return;
  }
  for (auto _ : state) {
    // The player keeps every track loaded at once.
    std::vector<PtkTake> takes;
    for (const fs::path& p : files) {
      auto t = ptk_load(p);
      if (!t) {
        state.SkipWithError(t.error().text().c_str());
        return;
      }
      takes.push_back(std::move(*t));
    }
    benchmark::DoNotOptimize(takes);
  }
  std::uintmax_t bytes = 0;
  for (const fs::path& p : files) bytes += fs::file_size(p);
  state.counters["compressed_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_LoadTake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GunzipTake(benchmark::State& state) {
  std::string cmd = "gzip -dc";
  for (const fs::path& p : load_files()) cmd += " '" + p.string() + "'";
  cmd += " > /dev/null";
  for (auto _ : state) {
    const int rc = std::system(cmd.c_str());
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) state.SkipWithError("gzip -dc failed");
  }
}
BENCHMARK(BM_GunzipTake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  run_pacing();
  std::printf("\n== loading a 10-minute take of %d actors at %.0f Hz ==\n", kActors, kRate);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ratio = reporter.ratio("BM_LoadTake", "BM_GunzipTake");
  if (ratio > 0) {
    reporter.print_ratio("load take vs gzip -dc", "BM_LoadTake", "BM_GunzipTake");
    std::printf("goal load <= 1.5x gzip -dc: %s\n", ratio <= 1.5 ? "met" : "MISSED");
  }
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
