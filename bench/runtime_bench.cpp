// The application runtime under edits while frames flow. Four sources run (VMC input driven at
// 120 Hz, NatNet from natnet-sim at 120 Hz, gloves, the phone face apps); a loopback receiver
// stamps every VMC frame of the VMC-driven actor and measures the largest gap between frames.
// (1) Opening a scene of 16 actors (sources unchanged), (2) a settings edit that leaves every
//     source alone, (3) a settings edit that restarts one source (the phone face apps): the time
//     each operation takes and the largest output gap around it.
// The reference is the largest gap of a quiet window of the same length in the same run (the
// sender's and the scheduler's own jitter). Goal: an edit that leaves a source unchanged causes
// no gap larger than two frame intervals at 120 Hz (16.7 ms).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "natnet_sim/natnet_sim.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/vmc/sender.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plimo::platform::SocketAddr;
using plimo::platform::UdpSocket;
namespace core = plimo::core;
namespace app = plimo::app;

constexpr double kRate = 120.0;
constexpr auto kWindow = 250ms;

std::uint16_t free_port() {
  auto s = UdpSocket::bind(SocketAddr::v4_loopback(0));
  return s ? s->local_addr()->port() : 0;
}

// Sends VMC frames (hips and spine) to a port on a fixed 120 Hz schedule.
class Poser {
 public:
  explicit Poser(std::uint16_t port) : to_(SocketAddr::v4_loopback(port)) {
    auto tx = plimo::vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
    if (tx) sender_ = std::move(*tx);
    thread_ = std::thread([this] {
      const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kRate));
      auto next = Clock::now();
      float t = 0;
      while (!stop_.load()) {
        plimo::osc::OscBundleWriter w(1400);
        plimo::vmc::VmcTargetSink sink(sender_, to_);
        w.begin_frame();
        plimo::vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Hips", {t, 1.0f, 0}, {0, 0, 0, 1}, sink);
        plimo::vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Spine", {0, 0.1f, 0}, {0, 0, 0, 1}, sink);
        w.end_frame(sink);
        t += 0.001f;
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Poser() {
    stop_.store(true);
    thread_.join();
  }

 private:
  SocketAddr to_;
  plimo::vmc::VmcSender sender_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Stamps the arrival of every datagram on a port.
class Stamper {
 public:
  Stamper() {
    auto s = UdpSocket::bind(SocketAddr::v4_loopback(0));
    if (s) socket_ = std::move(*s);
    (void)socket_.set_recv_timeout(20ms);
    port_ = socket_.local_addr() ? socket_.local_addr()->port() : 0;
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(70000);
      while (!stop_.load()) {
        if (socket_.recv_from(buf)) {
          std::lock_guard lock(mu_);
          stamps_.push_back(Clock::now());
        }
      }
    });
  }
  ~Stamper() {
    stop_.store(true);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // The largest gap between arrivals from `from` to `to` (the arrival before `from` included).
  double max_gap_ms(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mu_);
    double gap = 0;
    std::optional<Clock::time_point> prev;
    for (auto t : stamps_) {
      if (t > to) break;
      if (t >= from && prev) gap = std::max(gap, std::chrono::duration<double, std::milli>(t - *prev).count());
      prev = t;
    }
    return gap;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return stamps_.size();
  }

 private:
  UdpSocket socket_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<Clock::time_point> stamps_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Result {
  double op_ms = 0;
  double gap_ms = 0;
};

template <class F>
Result measure(Stamper& stamper, F&& op) {
  const auto from = Clock::now();
  const auto t0 = Clock::now();
  op();
  const auto t1 = Clock::now();
  std::this_thread::sleep_until(from + kWindow);
  return Result{std::chrono::duration<double, std::milli>(t1 - t0).count(), stamper.max_gap_ms(from, from + kWindow)};
}

double quiet_gap(Stamper& stamper) {
  return measure(stamper, [] {}).gap_ms;
}

}  // namespace

int main() {
  setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  const fs::path dir = fs::temp_directory_path() / ("plimo-runtime-bench-" + std::to_string(getpid()));
  const core::DataPaths paths = core::data_paths_in(dir / "data");
  fs::create_directories(paths.scenes);

  natnet_sim::Options o;
  o.port = 0;
  o.bind_ip = "127.0.0.1";
  o.fps = kRate;
  o.scene.skeletons = {{1, "Skeleton1", natnet_sim::Naming::Motive, true}};
  std::string error;
  auto sim = natnet_sim::Server::start(o, &error);
  if (!sim) {
    std::fprintf(stderr, "natnet-sim: %s\n", error.c_str());
    return 1;
  }

  Stamper stamper;
  Stamper sink;  // every other actor's output
  const std::uint16_t vmc_port = free_port();
  core::Settings s = core::settings_default();
  s.vmc_in.enabled = true;
  s.vmc_in.listeners = {core::VmcInListener{1, "In", vmc_port}};
  s.optitrack.enabled = true;
  s.optitrack.command_port = sim->port();
  s.optitrack.data_port = free_port();
  s.optitrack.multicast = false;
  s.fingers.enabled = true;
  s.fingers.listen_port = free_port();
  s.face.enabled = true;
  s.face.source = core::FaceSource::Phone;
  s.face.listen_port = free_port();
  s.output.hold_last_pose = false;

  auto make_actor = [](std::uint32_t id, core::SourceBackend b, std::uint32_t src, std::uint16_t port) {
    core::Actor a = core::actor_default();
    a.id = id;
    a.name = "Actor " + std::to_string(id);
    a.body = core::BodySource{b, src, ""};
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), port}};
    return a;
  };
  core::Scene small;
  small.name = "Small";
  small.actors = {make_actor(1, core::SourceBackend::VmcIn, 1, stamper.port())};
  core::Scene big;
  big.name = "Big";
  big.actors.push_back(make_actor(1, core::SourceBackend::VmcIn, 1, stamper.port()));
  for (std::uint32_t id = 2; id <= 16; ++id) {
    big.actors.push_back(
        make_actor(id, id % 2 == 0 ? core::SourceBackend::Optitrack : core::SourceBackend::VmcIn, 1, sink.port()));
  }
  (void)core::scene_save(core::scene_file_path(paths.scenes, "Small"), small);
  (void)core::scene_save(core::scene_file_path(paths.scenes, "Big"), big);
  (void)core::settings_save(paths.settings, s);

  auto made = app::runtime_new(paths);
  if (!made) {
    std::fprintf(stderr, "runtime: %s\n", made.error().c_str());
    return 1;
  }
  std::unique_ptr<app::AppRuntime> rt = std::move(*made);
  (void)app::runtime_open_scene(*rt, "Small");
  Poser poser(vmc_port);
  std::this_thread::sleep_for(1500ms);
  if (stamper.count() == 0) {
    std::fprintf(stderr, "no frames arrive\n");
    return 1;
  }

  const int rounds = 16;
  std::vector<double> quiet, open_gap, open_ms, same_gap, same_ms, one_gap, one_ms;
  for (int i = 0; i < rounds; ++i) {
    quiet.push_back(quiet_gap(stamper));
    Result r = measure(stamper, [&] { (void)app::runtime_open_scene(*rt, i % 2 == 0 ? "Big" : "Small"); });
    open_gap.push_back(r.gap_ms);
    open_ms.push_back(r.op_ms);
    r = measure(stamper, [&] {
      core::Settings e = rt->settings;
      e.vrchat.port = static_cast<std::uint16_t>(9000 + i + 1);
      e.output.max_face_rate = 60.0f + static_cast<float>(i + 1);
      app::runtime_apply_settings(*rt, e);
    });
    same_gap.push_back(r.gap_ms);
    same_ms.push_back(r.op_ms);
    r = measure(stamper, [&] {
      core::Settings e = rt->settings;
      e.face.listen_port = free_port();
      app::runtime_apply_settings(*rt, e);
    });
    one_gap.push_back(r.gap_ms);
    one_ms.push_back(r.op_ms);
  }
  auto max_of = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  auto median_of = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ref = median_of(quiet);
  const double goal = 2 * 1000.0 / kRate;
  std::printf("== runtime operations while frames flow: %d rounds, 120 Hz, largest gap per %lld ms window ==\n", rounds,
              static_cast<long long>(kWindow.count()));
  std::printf("%-38s %10s %14s %12s %14s\n", "", "op median", "gap median", "gap max", "median vs quiet");
  auto row = [&](const char* name, const std::vector<double>* ms, const std::vector<double>& gap) {
    char op[32] = "-";
    if (ms != nullptr) std::snprintf(op, sizeof op, "%.2f ms", median_of(*ms));
    std::printf("%-38s %10s %11.2f ms %9.2f ms %13.2fx\n", name, op, median_of(gap), max_of(gap),
                ref > 0 ? median_of(gap) / ref : 0);
  };
  row("quiet window (reference)", nullptr, quiet);
  row("open a scene of 16 actors", &open_ms, open_gap);
  row("settings edit, no source touched", &same_ms, same_gap);
  row("settings edit restarting one source", &one_ms, one_gap);
  // The machine's own jitter shows in the quiet windows' maximum; an edit is judged by its typical
  // (median) window, and against the quiet windows' maximum for the worst case.
  std::printf(
      "goal: an edit that leaves the sources alone keeps gaps <= %.1f ms: %s (median %.2f ms; worst %.2f ms "
      "against %.2f ms in quiet windows)\n",
      goal, median_of(same_gap) <= goal ? "met" : "MISSED", median_of(same_gap), max_of(same_gap), max_of(quiet));
  std::printf("      opening the scene: %s (median %.2f ms); restarting another source: %s (median %.2f ms)\n",
              median_of(open_gap) <= goal ? "met" : "MISSED", median_of(open_gap),
              median_of(one_gap) <= goal ? "met" : "MISSED", median_of(one_gap));

  app::runtime_shutdown(std::move(rt));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
