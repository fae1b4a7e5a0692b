#pragma once
// The `monitor` subcommand: the VMC receive monitor of plimo-app-common, printed once a second.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "plimo/app/common/monitor.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app {

// One console line of the `monitor` subcommand.
std::string monitor_status_line(const MonitorStats& stats);

// The `monitor` subcommand: a status line every second until Ctrl+C. Gives the monitor's error
// text when it stops on one (e.g. the port is taken).
base::Status<std::string> run_monitor_task(std::uint16_t port);
// The same with the output and the stop condition given.
base::Status<std::string> run_monitor_task(std::uint16_t port, std::ostream& out,
                                           const std::function<bool()>& stop_requested);

}  // namespace plimo::app
