// The page's commands while the VMC monitor is flooded on loopback: 50,000 datagrams a second
// for 5 s (a VMC bone message encoded by liblo) into the monitor's port, the page polling its
// statistics four times a second as the Monitor page does, and a cheap command's round trip
// through the command thread measured meanwhile, against the same round trip with the monitor
// idle in the same run. Prints p50 and p99 of both and their ratio (goal: p99 within 2x).
#include <lo/lo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "plimo/app/commands/dispatch.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/platform/udp.hpp"

namespace {

using namespace plimo;
using Clock = std::chrono::steady_clock;

double call_ms(app::commands::Dispatcher& d, const char* name, const char* args_json) {
  std::promise<void> done;
  app::commands::Invocation inv;
  inv.name = name;
  inv.args.value = *base::json::parse(args_json);
  inv.reply = [&done](bool, std::string) { done.set_value(); };
  const auto t0 = Clock::now();
  d.dispatch(std::move(inv));
  done.get_future().wait();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stats {
  double p50 = 0, p99 = 0;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Round trips of a cheap command for `seconds`, the page's stats poll running beside them.
Stats measure(app::commands::Dispatcher& d, double seconds) {
  std::vector<double> out;
  std::atomic<bool> stop{false};
  std::thread poll([&] {
    while (!stop.load()) {
      call_ms(d, "monitor_stats", "{}");
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    out.push_back(call_ms(d, "test_signal_running", "{}"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  poll.join();
  return stats(std::move(out));
}

}  // namespace

int main() {
  app::AppState state;
  state.paths = core::data_paths_in("/tmp/plimo-monitor-flood-bench");
  app::commands::Registry registry(state);
  app::commands::CommandRunner runner;
  app::commands::Dispatcher d(registry, runner);

  // A loopback port that was free a moment ago.
  std::uint16_t port = 0;
  {
    auto probe = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    if (!probe) return 1;
    auto local = probe->local_addr();
    if (!local) return 1;
    port = local->port();
  }
  char args[64];
  std::snprintf(args, sizeof args, "{\"port\":%u}", port);
  call_ms(d, "monitor_start", args);

  const Stats quiet = measure(d, 5.0);

  lo_message m = lo_message_new();
  lo_message_add_string(m, "Hips");
  for (int i = 0; i < 7; ++i) lo_message_add_float(m, 0.1f * static_cast<float>(i));
  std::size_t len = 0;
  void* bytes = lo_message_serialise(m, "/VMC/Ext/Bone/Pos", nullptr, &len);
  std::vector<std::uint8_t> datagram(static_cast<std::uint8_t*>(bytes), static_cast<std::uint8_t*>(bytes) + len);
  free(bytes);
  lo_message_free(m);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread flood([&] {
    auto sock = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    if (!sock) return;
    const platform::SocketAddr to = platform::SocketAddr::v4_loopback(port);
    auto next = Clock::now();
    while (!stop.load()) {
      for (int i = 0; i < 50; ++i) {
        if (sock->send_to(datagram, to)) sent.fetch_add(1);
      }
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  });
  const Stats flooded = measure(d, 5.0);
  stop = true;
  flood.join();
  call_ms(d, "monitor_stop", "{}");
  runner.stop();

  std::printf("monitor flood: %.0f datagrams/s sent\n", static_cast<double>(sent.load()) / 5.0);
  std::printf("command round trip idle:    p50 %.3f ms  p99 %.3f ms\n", quiet.p50, quiet.p99);
  std::printf("command round trip flooded: p50 %.3f ms  p99 %.3f ms\n", flooded.p50, flooded.p99);
  std::printf("ratio p99 flooded/idle: %.2f (goal at most 2)\n", flooded.p99 / std::max(quiet.p99, 1e-6));
  return 0;
}
