// Live-path latency: a pose enters the engine and every actor's frame leaves for two targets; a
// loopback receiver in the same process stamps the last datagram of each pose. Run for 1, 8 and
// 32 actors at 120 Hz, twice: poses handed to the engine with their receive stamp (what the
// engine itself adds), and poses sent as VMC datagrams to a real VMC input listener (wire to
// wire, which also holds the listener's short end-of-frame wait). Also prints the engine
// thread's CPU time per pose, and compares batched sending (one system call per actor-frame)
// with one datagram per system call.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plimo/base/log.hpp"
#include "plimo/core/engine/engine.hpp"
#include "plimo/sources/vmc_in.hpp"
#include "plimo/vmc/sender.hpp"

using namespace plimo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPoses = 480;  // 4 s at 120 Hz
constexpr auto kPeriod = std::chrono::nanoseconds(8'333'333);
constexpr int kBones = 20;

// The pose of sequence number n: Hips carries n in its x position, so every receiver can tell
// which pose a datagram belongs to.
vmc::HumanoidPose pose_for(int n) {
  vmc::HumanoidPose p;
  for (int i = 0; i < kBones; ++i) {
    const vmc::HumanBone b = vmc::kParentsFirstOrder[static_cast<std::size_t>(i)];
    p.set(b, vmc::BonePose{0, 0, 0, 1, b == vmc::bone::Hips ? static_cast<float>(n) : 0.01f * i, 0.1f, 0});
  }
  return p;
}

// Finds Hips' x in a datagram; -1 when the datagram holds no Hips.
int hips_seq(osc::ByteView d) {
  int seq = -1;
  (void)osc::osc_walk(d, [&](const osc::OscMessage& m) {
    if (seq >= 0 || m.address != "/VMC/Ext/Bone/Pos") return;
    osc::OscArgReader r(m);
    auto name = osc::osc_next_arg(r);
    if (!name || !name->has_value()) return;
    const auto* s = std::get_if<osc::OscString>(&**name);
    if (s == nullptr || s->v != "Hips") return;
    auto x = osc::osc_next_arg(r);
    if (!x || !x->has_value()) return;
    if (const auto* f = std::get_if<osc::OscFloat>(&**x)) seq = static_cast<int>(f->v);
  });
  return seq;
}

struct ArrivalLog {
  std::mutex mu;
  std::vector<Clock::time_point> last;  // per pose: latest datagram arrival over all receivers
  std::vector<int> count;               // per pose: datagrams seen
  explicit ArrivalLog(int n) : last(static_cast<std::size_t>(n)), count(static_cast<std::size_t>(n)) {}
};

void receive_loop(platform::UdpSocket& s, ArrivalLog& log, const std::atomic<bool>& stop) {
  std::vector<std::uint8_t> buf(70000);
  int current = -1;
  while (!stop.load()) {
    auto r = s.recv_from(buf);
    if (!r) continue;
    const auto at = Clock::now();
    const int seq = hips_seq(osc::ByteView(buf.data(), r->size));
    if (seq >= 0) current = seq;  // later datagrams of a frame carry no Hips
    if (current < 0 || current >= static_cast<int>(log.last.size())) continue;
    std::lock_guard lock(log.mu);
    auto& slot = log.last[static_cast<std::size_t>(current)];
    slot = std::max(slot, at);
    log.count[static_cast<std::size_t>(current)] += 1;
  }
}

// CPU time of the thread named `name` in this process, in nanoseconds (from schedstat).
std::uint64_t thread_cpu_ns(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  std::uint64_t ns = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream st(base + "/schedstat");
    st >> ns;
  }
  closedir(dir);
  return ns;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

struct Result {
  double p50_us = 0, p99_us = 0, cpu_us = 0;
  int complete = 0;
};

enum class Feed { Engine, VmcInput };

// engine_spawn, with the choice of batched or one-by-one sending made before the thread starts.
core::EngineHandle spawn_engine(bool batched) {
  core::EngineSpawnOptions options{"/tmp/plimo-bench-models", "/tmp/plimo-bench-takes", &base::system_clock(), batched};
  auto engine = core::engine_spawn(options);
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
    std::exit(1);
  }
  return std::move(*engine);
}

Result run(int actors, Feed feed, bool recording = false, bool batched = true) {
  core::EngineHandle engine = spawn_engine(batched);

  std::vector<platform::UdpSocket> rx;
  for (int i = 0; i < 2; ++i) {
    auto s = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    (void)s->set_recv_buffer(8 << 20);
    (void)s->set_recv_timeout(50ms);
    rx.push_back(std::move(*s));
  }
  const std::uint16_t in_port = [] {
    auto s = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    return s->local_addr()->port();
  }();

  auto scene = std::make_shared<core::Scene>();
  for (int i = 0; i < actors; ++i) {
    core::Actor a = core::actor_default();
    a.id = static_cast<std::uint32_t>(i + 1);
    a.body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
    a.outputs = {core::OutputTarget{"127.0.0.1", rx[0].local_addr()->port()},
                 core::OutputTarget{"127.0.0.1", rx[1].local_addr()->port()}};
    scene->actors.push_back(std::move(a));
  }
  auto settings = std::make_shared<core::Settings>();
  settings->output.hold_last_pose = false;
  core::engine_send(engine, core::cmd::Reconfigure{settings, scene, {}});

  std::vector<sources::SourceHandle> inputs;
  std::optional<vmc::VmcSender> tx;
  if (feed == Feed::VmcInput) {
    inputs = sources::spawn_vmc_in_source({core::VmcInListener{1, "bench", in_port}}, engine.frames());
    auto opened = vmc::vmc_socket_open(platform::SocketAddr::v4_loopback(0));
    tx.emplace(std::move(*opened));
  }
  const std::filesystem::path takes = std::filesystem::temp_directory_path() / "plimo-bench-takes";
  if (recording) {
    core::cmd::StartRecording start;
    start.name = "bench";
    start.folder = takes;
    start.fps = 120.0f;
    core::engine_send(engine, std::move(start));
  }
  std::this_thread::sleep_for(300ms);

  ArrivalLog log(kPoses);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (auto& s : rx) readers.emplace_back([&s, &log, &stop] { receive_loop(s, log, stop); });

  std::vector<Clock::time_point> sent(kPoses);
  const std::uint64_t cpu0 = thread_cpu_ns("plimo-engine");
  auto next = Clock::now();
  for (int n = 0; n < kPoses; ++n) {
    std::this_thread::sleep_until(next);
    next += kPeriod;
    if (feed == Feed::Engine) {
      sources::ev::Pose ev;
      ev.pose = std::make_unique<vmc::HumanoidPose>(pose_for(n));
      ev.source = {core::SourceBackend::VmcIn, 1};
      sent[static_cast<std::size_t>(n)] = Clock::now();
      ev.received = sent[static_cast<std::size_t>(n)];
      (void)engine.frames().send(std::move(ev));
    } else {
      const vmc::HumanoidPose p = pose_for(n);
      osc::OscBundleWriter w(1400);
      vmc::VmcTargetSink sink(*tx, platform::SocketAddr::v4_loopback(in_port));
      w.begin_frame();
      for (const vmc::HumanBone b : vmc::kParentsFirstOrder) {
        if (!p.has(b)) continue;
        const auto& bp = p.bones[b];
        vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", vmc::human_bone_name(b), {bp.px, bp.py, bp.pz},
                            {bp.rx, bp.ry, bp.rz, bp.rw}, sink);
      }
      sent[static_cast<std::size_t>(n)] = Clock::now();
      w.end_frame(sink);
    }
  }
  std::this_thread::sleep_for(300ms);
  const std::uint64_t cpu1 = thread_cpu_ns("plimo-engine");
  if (recording) {
    auto [tx, rx] = base::oneshot<core::SavedTake>();
    core::engine_send(engine, core::cmd::StopRecording{std::move(tx)});
    (void)rx.recv_timeout(60s);
    std::error_code ec;
    std::filesystem::remove_all(takes, ec);
  }
  stop = true;
  for (auto& t : readers) t.join();
  for (auto& s : inputs) s.stop();
  core::engine_shutdown(std::move(engine));

  // A pose is complete when its datagram count matches the most common count (every actor's
  // frame reached both receivers).
  std::map<int, int> counts;
  for (int c : log.count) counts[c] += 1;
  int full = 0, most = 0;
  for (auto [c, n] : counts) {
    if (n > most && c > 0) full = c, most = n;
  }
  std::vector<double> lat;
  for (int n = 0; n < kPoses; ++n) {
    if (log.count[static_cast<std::size_t>(n)] != full) continue;
    lat.push_back(std::chrono::duration<double, std::micro>(log.last[static_cast<std::size_t>(n)] -
                                                            sent[static_cast<std::size_t>(n)])
                      .count());
  }
  Result r;
  r.p50_us = percentile(lat, 0.50);
  r.p99_us = percentile(lat, 0.99);
  r.cpu_us = static_cast<double>(cpu1 - cpu0) / 1000.0 / kPoses;
  r.complete = static_cast<int>(lat.size());
  return r;
}

}  // namespace

int main() {
  setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  base::set_log_level(base::LogLevel::Error);
  std::printf("engine latency, %d poses at 120 Hz, each actor with two targets\n", kPoses);
  for (Feed feed : {Feed::Engine, Feed::VmcInput}) {
    std::printf("%s\n", feed == Feed::Engine ? "pose event handed to the engine -> last datagram out"
                                             : "VMC datagram into the input listener -> last datagram out");
    for (int actors : {1, 8, 32}) {
      const Result r = run(actors, feed);
      std::printf("  actors %2d: p50 %8.1f us  p99 %8.1f us  engine cpu %6.1f us/pose  (%d/%d poses complete)\n",
                  actors, r.p50_us, r.p99_us, r.cpu_us, r.complete, kPoses);
    }
  }
  // Off and on alternate a few times and the median p99 of each is compared, so one noisy run
  // on a shared machine does not decide the ratio.
  std::printf("recording on and off, 8 actors, poses handed to the engine (median of 3 alternating runs)\n");
  std::vector<Result> offs, ons;
  for (int i = 0; i < 3; ++i) {
    offs.push_back(run(8, Feed::Engine, false));
    ons.push_back(run(8, Feed::Engine, true));
    std::printf("  run %d: p99 off %8.1f us, on %8.1f us\n", i + 1, offs.back().p99_us, ons.back().p99_us);
  }
  auto median = [](std::vector<Result> v) {
    std::sort(v.begin(), v.end(), [](const Result& a, const Result& b) { return a.p99_us < b.p99_us; });
    return v[v.size() / 2];
  };
  const Result off = median(offs);
  const Result on = median(ons);
  std::printf("  recording off: p50 %8.1f us  p99 %8.1f us  engine cpu %6.1f us/pose\n", off.p50_us, off.p99_us,
              off.cpu_us);
  std::printf("  recording on:  p50 %8.1f us  p99 %8.1f us  engine cpu %6.1f us/pose\n", on.p50_us, on.p99_us,
              on.cpu_us);
  std::printf("ratio p99 recording on/off %.2f  (goal: at most 1.10)\n", off.p99_us > 0 ? on.p99_us / off.p99_us : 0.0);

  // Batched and one-by-one sending alternate too; each side's median run (by CPU) is compared.
  constexpr int kRuns = 5;
  for (int actors : {8, 32}) {
    std::printf(
        "batched and one-by-one sending, %d actors, poses handed to the engine (median of %d alternating runs)\n",
        actors, kRuns);
    std::vector<Result> singles, batches;
    for (int i = 0; i < kRuns; ++i) {
      singles.push_back(run(actors, Feed::Engine, false, false));
      batches.push_back(run(actors, Feed::Engine, false, true));
      std::printf(
          "  run %d: cpu/actor-frame one-by-one %6.2f us, batched %6.2f us; p99 one-by-one %8.1f us, batched %8.1f "
          "us\n",
          i + 1, singles.back().cpu_us / actors, batches.back().cpu_us / actors, singles.back().p99_us,
          batches.back().p99_us);
    }
    auto median_of = [](std::vector<Result> v, double Result::*field) {
      std::sort(v.begin(), v.end(), [field](const Result& a, const Result& b) { return a.*field < b.*field; });
      return v[v.size() / 2].*field;
    };
    const double cpu_single = median_of(singles, &Result::cpu_us) / actors;
    const double cpu_batch = median_of(batches, &Result::cpu_us) / actors;
    const double p99_single = median_of(singles, &Result::p99_us);
    const double p99_batch = median_of(batches, &Result::p99_us);
    const double p50_single = median_of(singles, &Result::p50_us);
    const double p50_batch = median_of(batches, &Result::p50_us);
    std::printf("  one-by-one: engine cpu %6.2f us/actor-frame  p50 %8.1f us  p99 %8.1f us\n", cpu_single, p50_single,
                p99_single);
    std::printf("  batched:    engine cpu %6.2f us/actor-frame  p50 %8.1f us  p99 %8.1f us\n", cpu_batch, p50_batch,
                p99_batch);
    std::printf("ratio engine cpu per actor-frame batched/one-by-one, %d actors %.2f  (goal: at most 0.50)\n", actors,
                cpu_single > 0 ? cpu_batch / cpu_single : 0.0);
    std::printf("ratio p99 batched/one-by-one, %d actors %.2f  (goal at 32 actors: batched p99 under 2000 us)\n",
                actors, p99_single > 0 ? p99_batch / p99_single : 0.0);
  }
  return 0;
}
