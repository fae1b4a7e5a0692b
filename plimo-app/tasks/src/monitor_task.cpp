/*
 * Starts a VMC receive monitor on a UDP port and prints a line about its counters once a second.
 * The overload with only a port supplies standard output and the console interrupt as the stop
 * condition, then hands over to the general one. That one polls snapshots of the monitor's state
 * and stops the monitor before it leaves the loop, whether by request or on an error.
 */
#include "plimo/app/tasks/monitor_task.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "plimo/platform/interrupt.hpp"

namespace plimo::app {

std::string monitor_status_line(const MonitorStats& s) {
  char head[160];
  // The widths are minimums, so columns shift once a number outgrows its field; the casts make the
  // arguments match the variadic formats.
  std::snprintf(head, sizeof head, "%6.1f pkt/s  패킷 %8llu  최대 %5llu B  프레임 간격 %5.1f ms (최대 %5.1f)",
                static_cast<double>(s.pps), static_cast<unsigned long long>(s.datagrams),
                static_cast<unsigned long long>(s.max_datagram), static_cast<double>(s.frame_gap_ms),
                static_cast<double>(s.frame_gap_max_ms));
  std::string line = head;
  line += "  본 " + std::to_string(s.bones.size());
  line += "  블렌드 " + std::to_string(s.blends.size());
  line += "  트래커 " + std::to_string(s.trackers.size());
  line += "  깨진 패킷 " + std::to_string(s.malformed);
  return line;
}

base::Status<std::string> run_monitor_task(std::uint16_t port, std::ostream& out,
                                           const std::function<bool()>& stop_requested) {
  if (port == 0) return base::unexpected(std::string(kMonitorPortZero));
  MonitorHandle monitor = spawn_monitor(port);
  // The port is bound (or refused) by now: the line says only what is so.
  if (auto refused = monitor_stats_view(monitor.state()).error) return base::unexpected(std::move(*refused));
  out << "UDP " << port << "에서 받는 중이에요. 멈추려면 Ctrl+C를 누르세요" << std::endl;
  // The condition is asked only between sleeps, so a stop raised during one takes up to a second
  // to act and one more status line still comes out.
  while (!stop_requested()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    MonitorStats view = monitor_stats_view(monitor.state());
    if (view.error) {
      monitor.stop();
      return base::unexpected(std::move(*view.error));
    }
    out << monitor_status_line(view) << std::endl;
  }
  monitor.stop();
  return base::Ok{};
}

base::Status<std::string> run_monitor_task(std::uint16_t port) {
  // Without the handler the task runs until the process is ended from outside.
  (void)platform::install_console_interrupt();
  return run_monitor_task(port, std::cout, [] { return platform::console_interrupted(); });
}

}  // namespace plimo::app
