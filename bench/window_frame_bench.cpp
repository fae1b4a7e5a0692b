// The engine's frames with the window's feeds on against the same engine without them: a runtime
// whose 8 actors take VMC at 120 Hz (Hips' x carries the pose's number), a receiver on every
// actor's output port, and per pose the time from its send to the last of its frames arriving
// (the engine's frame as the wire sees it). "On" runs what an open window with the Viewer showing
// adds to the process: the status feed every 50 ms (runtime tick, status copy, "telemetry") and
// the skeleton feed with the live view on (the engine publishing previews, "skeletons"), into a
// sink that keeps the newest text of each event as the window's shell does. Off and on alternate
// a few times and the median p99 of each is compared. Goal: p99 on/off at most 1.10.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plimo/app/commands/gui_host.hpp"
#include "plimo/app/commands/live_feeds.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/vmc/sender.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = plimo::core;
namespace app = plimo::app;
namespace commands = plimo::app::commands;
namespace osc = plimo::osc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plimo::platform::SocketAddr;
using plimo::platform::UdpSocket;

constexpr int kActors = 8;
constexpr int kPoses = 360;  // 3 s at 120 Hz
constexpr auto kPeriod = std::chrono::nanoseconds(8'333'333);

// Hips' x of a datagram; -1 when it holds no Hips.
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

// The newest text of each event, as the window's shell keeps it for the page.
class NewestEvents final : public commands::EventSink {
 public:
  void emit(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mu_);
    newest_[std::string(name)] = payload;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> newest_;
};

struct Run {
  double p50_ms = 0, p99_ms = 0;
  int complete = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

Run one_run(app::AppState& state, const std::vector<std::uint16_t>& in_ports, std::vector<UdpSocket>& outs, int base,
            bool feeds) {
  std::vector<Clock::time_point> sent(kPoses), last(kPoses);
  std::vector<int> count(kPoses);
  std::mutex mu;
  std::atomic<bool> stop{false};
  std::vector<std::thread> receivers;
  for (UdpSocket& s : outs) {
    receivers.emplace_back([&, sock = &s] {
      std::vector<std::uint8_t> buf(70000);
      while (!stop.load()) {
        auto r = sock->recv_from(buf);
        if (!r) continue;
        const auto at = Clock::now();
        const int seq = hips_seq(osc::ByteView(buf.data(), r->size)) - base;
        if (seq < 0 || seq >= kPoses) continue;
        std::lock_guard lock(mu);
        last[static_cast<std::size_t>(seq)] = std::max(last[static_cast<std::size_t>(seq)], at);
        count[static_cast<std::size_t>(seq)] += 1;
      }
    });
  }

  std::atomic<bool> feed_stop{false};
  std::thread status;
  std::unique_ptr<commands::SkeletonFeedThread> live;
  auto events = std::make_shared<NewestEvents>();
  if (feeds) {
    state.live_views = 1;
    status = std::thread([&] {
      commands::StatusFeed feed;
      while (!feed_stop.load()) {
        std::this_thread::sleep_for(50ms);
        feed.step(state, *events);
      }
    });
    auto started = commands::SkeletonFeedThread::start(state, events);
    if (started) live = std::move(*started);
  }

  auto tx = plimo::vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
  if (tx) {
    plimo::vmc::VmcSender sender = std::move(*tx);
    auto next = Clock::now();
    for (int n = 0; n < kPoses; ++n) {
      sent[static_cast<std::size_t>(n)] = Clock::now();
      for (std::uint16_t port : in_ports) {
        osc::OscBundleWriter w(1400);
        plimo::vmc::VmcTargetSink sink(sender, SocketAddr::v4_loopback(port));
        w.begin_frame();
        plimo::vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Hips", {static_cast<float>(base + n), 1.0f, 0},
                                   {0, 0, 0, 1}, sink);
        plimo::vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Spine", {0, 0.1f, 0}, {0, 0, 0, 1}, sink);
        w.end_frame(sink);
      }
      next += kPeriod;
      std::this_thread::sleep_until(next);
    }
  }
  std::this_thread::sleep_for(200ms);
  stop.store(true);
  for (auto& t : receivers) t.join();
  feed_stop.store(true);
  if (status.joinable()) status.join();
  if (live) live->stop();
  state.live_views = 0;

  // A pose counts once every actor's frame of it arrived (the engine sends Hips once per frame).
  std::vector<double> ms;
  Run r;
  for (int n = 0; n < kPoses; ++n) {
    if (count[static_cast<std::size_t>(n)] < kActors) continue;
    ++r.complete;
    ms.push_back(
        std::chrono::duration<double, std::milli>(last[static_cast<std::size_t>(n)] - sent[static_cast<std::size_t>(n)])
            .count());
  }
  r.p50_ms = percentile(ms, 0.5);
  r.p99_ms = percentile(ms, 0.99);
  return r;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("plimo-window-frame-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data" / "scenes");
  {
    app::AppState state;
    state.paths = core::data_paths_in(dir / "data");
    auto made = app::runtime_new(state.paths);
    if (!made) {
      std::printf("no runtime: %s\n", made.error().c_str());
      return 1;
    }
    app::AppRuntime& rt = **made;
    std::vector<std::uint16_t> in_ports;
    std::vector<UdpSocket> outs;
    core::Settings s = rt.settings;
    s.vmc_in.enabled = true;
    core::Scene scene = rt.scene;
    for (int a = 0; a < kActors; ++a) {
      const auto id = static_cast<std::uint32_t>(a + 1);
      auto in = UdpSocket::bind(SocketAddr::v4_loopback(0));
      auto out = UdpSocket::bind(SocketAddr::v4_loopback(0));
      if (!in || !out) return 1;
      in_ports.push_back(in->local_addr()->port());
      (void)out->set_recv_timeout(200ms);
      const std::uint16_t out_port = out->local_addr()->port();
      outs.push_back(std::move(*out));
      s.vmc_in.listeners.push_back(core::VmcInListener{id, "In " + std::to_string(id), in_ports.back()});
      core::Actor actor;
      actor.id = id;
      actor.name = "A" + std::to_string(id);
      actor.body = core::BodySource{core::SourceBackend::VmcIn, id, ""};
      actor.outputs = {core::OutputTarget{std::nullopt, out_port}};
      scene.actors.push_back(actor);
    }
    app::runtime_apply_settings(rt, s);
    app::runtime_apply_scene(rt, scene);
    {
      auto slot = state.lock_runtime();
      *slot = std::move(*made);
    }
    std::this_thread::sleep_for(500ms);

    std::vector<Run> offs, ons;
    int base = 1;
    for (int i = 0; i < 3; ++i) {
      offs.push_back(one_run(state, in_ports, outs, base, false));
      base += kPoses;
      ons.push_back(one_run(state, in_ports, outs, base, true));
      base += kPoses;
      std::printf("run %d: p99 off %.2f ms (%d/%d poses), on %.2f ms (%d/%d poses)\n", i + 1, offs.back().p99_ms,
                  offs.back().complete, kPoses, ons.back().p99_ms, ons.back().complete, kPoses);
    }
    const auto median = [](std::vector<Run> v) {
      std::sort(v.begin(), v.end(), [](const Run& a, const Run& b) { return a.p99_ms < b.p99_ms; });
      return v[v.size() / 2];
    };
    const Run off = median(offs), on = median(ons);
    std::printf(
        "8 actors at 120 Hz, send to last frame out: without the feeds p50 %.2f ms p99 %.2f ms; "
        "with the window's feeds and the live view p50 %.2f ms p99 %.2f ms\n",
        off.p50_ms, off.p99_ms, on.p50_ms, on.p99_ms);
    std::printf("ratio p99 feeds on/off %.2f  (goal: at most 1.10)\n", off.p99_ms > 0 ? on.p99_ms / off.p99_ms : 0.0);
    auto slot = state.lock_runtime();
    if (*slot) app::runtime_shutdown(std::move(*slot));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
