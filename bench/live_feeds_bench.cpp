// The page's skeleton feed. (1) The "skeletons" payload of 8 actors with every bone (stick
// figures built from the poses, then compact JSON), against nlohmann-json writing the same
// figures in the same run. (2) Live: a runtime whose 8 actors take VMC at 120 Hz, the feed thread
// "plimo-ui-live" with the live view on, and a watcher that notes when each publication of the
// engine first shows; the time from there to the feed's emission, p50 and p99. Goal: p99 within
// one frame at 120 Hz (8.33 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/app/commands/gui_host.hpp"
#include "plimo/app/commands/live_feeds.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/vmc/sender.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = plimo::core;
namespace app = plimo::app;
namespace commands = plimo::app::commands;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plimo::platform::SocketAddr;
using plimo::platform::UdpSocket;

constexpr int kActors = 8;

// Makes a preview from a fixed seed, so both payload benchmarks, which call this separately,
// serialise identical poses.
core::LivePreview preview_of_8() {
  core::LivePreview p;
  p.seq = 1;
  std::uint32_t seed = 7;
  auto rnd = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits of the state fit a float exactly, giving values from -0.5 up to but not
    // including 0.5.
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
  };
  for (int a = 0; a < kActors; ++a) {
    core::PreviewEntry e;
    e.actor = static_cast<std::uint32_t>(a + 1);
    for (plimo::vmc::HumanBone b = 0; b < plimo::vmc::kHumanBoneCount; ++b) {
      float x = 0.3f * rnd(), y = 0.3f * rnd(), z = 0.3f * rnd();
      // Completes a unit quaternion. As x, y and z stay within 0.15 of zero, their squares sum to
      // at most 0.0675 and w is at least about 0.966; the clamp guards the square root should the
      // ranges be widened.
      const float w = std::sqrt(std::max(0.0f, 1.0f - x * x - y * y - z * z));
      plimo::vmc::BonePose bp{x, y, z, w, 0.02f * rnd(), b == 0 ? 0.95f : 0.1f, 0.02f * rnd()};
      // Sets the actors side by side, one unit apart and centred on zero: -3.5 for the first, 3.5
      // for the eighth.
      if (b == 0) bp.px = static_cast<float>(a) - 3.5f;
      e.pose.set(b, bp);
    }
    p.entries.push_back(std::move(e));
  }
  return p;
}

void BM_SkeletonsPayload(benchmark::State& state) {
  const core::LivePreview p = preview_of_8();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = commands::skeletons_json(p);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Reported by both payload benchmarks, so a difference in the amount of text written shows
  // beside the times.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SkeletonsPayload)->Unit(benchmark::kMicrosecond);

nlohmann::json point(const core::Vec3& v) { return nlohmann::json::array({v.x, v.y, v.z}); }

void BM_SkeletonsNlohmann(benchmark::State& state) {
  const core::LivePreview p = preview_of_8();
  std::size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json out = nlohmann::json::array();
    for (const core::PreviewEntry& e : p.entries) {
      // The layout is computed inside the timed loop because the payload under test also starts
      // from poses, not from finished figures.
      const core::SkeletonLayout l = core::skeleton_layout_from_pose(e.pose);
      nlohmann::json segments = nlohmann::json::array();
      for (const core::SkeletonSegment& s : l.segments) {
        // nlohmann turns a braced list into an object when each element is a pair starting with a
        // string; otherwise it becomes an array. Keep the key first in each pair.
        segments.push_back({{"from", point(s.from)}, {"to", point(s.to)}, {"finger", s.finger}, {"bone", s.bone}});
      }
      nlohmann::json joints = nlohmann::json::array();
      for (const core::Vec3& j : l.joints) joints.push_back(point(j));
      out.push_back({{"id", e.actor},
                     {"skeleton",
                      {{"segments", std::move(segments)},
                       {"joints", std::move(joints)},
                       {"head", l.head ? point(*l.head) : nlohmann::json()},
                       {"hips", l.hips ? point(*l.hips) : nlohmann::json()}}}});
    }
    std::string text = out.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SkeletonsNlohmann)->Unit(benchmark::kMicrosecond);

// VMC hips and spine of 8 performers, each to its own port, on a fixed 120 Hz schedule.
class Posers {
 public:
  explicit Posers(std::vector<std::uint16_t> ports) : ports_(std::move(ports)) {
    // The socket is opened before the thread starts, so the thread can use sender_ without a lock.
    // The thread captures this, so the object must stay in place while it runs.
    auto tx = plimo::vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
    if (tx) sender_ = std::move(*tx);
    thread_ = std::thread([this] {
      const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 120.0));
      auto next = Clock::now();
      float t = 0;
      while (!stop_.load()) {
        for (std::uint16_t port : ports_) {
          plimo::osc::OscBundleWriter w(1400);
          plimo::vmc::VmcTargetSink sink(sender_, SocketAddr::v4_loopback(port));
          w.begin_frame();
          // The hips move by 0.001 per frame, so successive frames carry different poses.
          plimo::vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Hips", {t, 1.0f, 0}, {0, 0, 0, 1}, sink);
          plimo::vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Spine", {0, 0.1f, 0}, {0, 0, 0, 1}, sink);
          w.end_frame(sink);
        }
        t += 0.001f;
        // The deadline advances from the previous deadline and not from the current time, so the
        // time spent sending does not stretch the period of about 8.33 ms. After a late wake-up
        // the following sleeps are shorter or return at once until the schedule is met again.
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Posers() {
    // The flag must be set before the join, or the loop would not end; the wait is normally at
    // most about one period. Destroying a std::thread that is still joinable would end the
    // process.
    stop_.store(true);
    thread_.join();
  }

 private:
  std::vector<std::uint16_t> ports_;
  plimo::vmc::VmcSender sender_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each emission with the publication it carried: the feed emits right after it read the newest
// one, and publications come 16 ms apart, so the newest at the emission is the one sent.
class Stamps final : public commands::EventSink {
 public:
  explicit Stamps(const core::EngineHandle* engine) : engine_(engine) {}
  void emit(std::string_view name, const std::string&) override {
    if (name != "skeletons") return;
    // The time is taken before the preview is read and the lock is awaited, so neither adds to the
    // measured latency.
    const auto at = Clock::now();
    const std::uint64_t seq = engine_->preview()->seq;
    std::lock_guard lock(mu);
    emitted.emplace_back(seq, at);
  }
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> emitted;

 private:
  const core::EngineHandle* engine_;
};

// Binding to port 0 makes the system choose a free port. The socket closes on return, which
// releases the port for the listener that is to use it. A failed bind gives 0.
std::uint16_t free_port() {
  auto s = UdpSocket::bind(SocketAddr::v4_loopback(0));
  return s ? s->local_addr()->port() : 0;
}

void live_latency() {
  // The process id keeps the directories of runs at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("plimo-live-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data" / "scenes");
  {
    app::AppState state;
    state.paths = core::data_paths_in(dir / "data");
    auto made = app::runtime_new(state.paths);
    if (!made) {
      std::printf("live: no runtime: %s\n", made.error().c_str());
      return;
    }
    app::AppRuntime& rt = **made;
    std::vector<std::uint16_t> ports;
    core::Settings s = rt.settings;
    s.vmc_in.enabled = true;
    core::Scene scene = rt.scene;
    for (int a = 0; a < kActors; ++a) {
      const auto id = static_cast<std::uint32_t>(a + 1);
      ports.push_back(free_port());
      // The listener's id is the same number that the actor's body source names below; this is
      // what ties port, listener and actor together.
      s.vmc_in.listeners.push_back(core::VmcInListener{id, "In " + std::to_string(id), ports.back()});
      core::Actor actor;
      actor.id = id;
      actor.name = "A" + std::to_string(id);
      actor.body = core::BodySource{core::SourceBackend::VmcIn, id, ""};
      actor.outputs = {core::OutputTarget{std::nullopt, free_port()}};
      scene.actors.push_back(actor);
    }
    // Settings go in before the scene, so the listeners are configured by the time the actors that
    // refer to them are applied.
    app::runtime_apply_settings(rt, s);
    app::runtime_apply_scene(rt, scene);
    // Taken before ownership moves into the state, and used afterwards by the watcher and Stamps.
    // The move must therefore leave the runtime object at its address.
    const core::EngineHandle* engine = &rt.engine;
    {
      // The lock is held just for the handover and released at the end of this block, before the
      // feed starts with the same state.
      auto slot = state.lock_runtime();
      *slot = std::move(*made);
    }
    Posers posers(ports);
    // Poses flow for half a second before anything is recorded, which keeps start-up out of the
    // samples.
    std::this_thread::sleep_for(500ms);

    // When each publication first shows.
    std::map<std::uint64_t, Clock::time_point> seen;
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
      std::uint64_t last = 0;
      while (!stop.load()) {
        // Polling about every 100 microseconds limits the precision: a publication may be noted
        // slightly after it appeared, which makes the latency read that much shorter. The map
        // belongs to this thread until it is joined, so it needs no lock.
        const std::uint64_t seq = engine->preview()->seq;
        if (seq != last) {
          seen.emplace(seq, Clock::now());
          last = seq;
        }
        std::this_thread::sleep_for(100us);
      }
    });
    auto stamps = std::make_shared<Stamps>(engine);
    state.live_views = 1;
    auto feed = commands::SkeletonFeedThread::start(state, stamps);
    std::this_thread::sleep_for(3s);
    // The feed is stopped before the watcher, so publications are still being noted while the last
    // emissions happen. With both stopped, seen and emitted can be read below without locks.
    state.live_views = 0;
    if (feed) (*feed)->stop();
    stop.store(true);
    watcher.join();

    // From when the watcher first saw the publication (at the latest, the emission itself).
    std::vector<double> ms;
    for (const auto& [seq, at] : stamps->emitted) {
      auto it = seen.find(seq);
      // The feed may emit before the watcher's next poll. Seen at 10.0 ms and emitted at 10.4 ms
      // gives 0.4 ms; emitted at 10.0 ms and seen at 10.05 ms gives 0, not a negative time. A
      // publication the watcher missed also counts as 0.
      const Clock::time_point from = it == seen.end() ? at : std::min(it->second, at);
      ms.push_back(std::chrono::duration<double, std::milli>(at - from).count());
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
      std::printf("live: no skeletons sent\n");
    } else {
      // Picks from the sorted samples by index: with 180 of them, p50 is index 90 and p99 index
      // 178. The clamp keeps p = 1 inside the vector, and the empty case is handled first because
      // size() - 1 would wrap around.
      const auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
      std::printf(
          "live skeletons, 8 actors at 120 Hz: %zu sent in 3 s, publication to emission p50 %.2f ms, "
          "p99 %.2f ms (goal p99 <= 8.33 ms)\n",
          ms.size(), pct(0.5), pct(0.99));
    }
    auto slot = state.lock_runtime();
    // The runtime is shut down while the posers are still sending, since their destructor runs at
    // the end of this scope.
    if (*slot) app::runtime_shutdown(std::move(*slot));
  }
  std::error_code ec;
  // The state and its runtime are gone by this point, so the directory is removed after its users.
  // The error code form keeps a failed removal from throwing.
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("skeletons payload vs nlohmann-json", "BM_SkeletonsPayload", "BM_SkeletonsNlohmann");
  // Runs after the registered benchmarks, so its threads and traffic do not disturb the payload
  // timings.
  live_latency();
  benchmark::Shutdown();
  return 0;
}
