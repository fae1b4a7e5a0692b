// The settings, source and tool commands.
#include "plimo/app/commands/tool_commands.hpp"

#include <string>
#include <utility>
#include <vector>

#include "plimo/app/api/server.hpp"
#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/app/common/paths.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/views/app_views.hpp"
#include "plimo/app/runtime/views/monitor_report.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/base/version.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/platform/file_manager.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/platform/udp_receiver.hpp"

namespace plimo::app::commands {

namespace {

constexpr std::string_view kLogTarget = "plimo::commands";

CommandResult no_scene() { return base::unexpected(std::string(kNoSceneOpen)); }

// Strips ASCII white space from both ends and keeps it inside: " a b\n" has first 1 and last 3, so
// three characters from 1 give "a b". Blank text gives an empty string.
std::string trimmed(std::string_view text) {
  const std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// A path shown as text: invalid UTF-8 becomes replacement characters, never a failure.
json::Value display(const std::filesystem::path& p) { return json::Value(base::utf8_lossy(p.native())); }

}  // namespace

// Judges the new settings against the current ones, stores them, then brings the API listener in
// line. With an open scene the runtime supplies and takes the settings; without one the settings
// file does both. The slot stays locked from reading to storing, so no other holder of the lock
// can change them in between.
CommandResult settings_set(AppState& s, api::ApiServer* api, core::Settings settings) {
  // Copied now, because the settings may be moved into the runtime before the listener needs this
  // section.
  const core::ApiSettings api_section = settings.api;
  {
    api::RuntimeGuard rt = s.lock_runtime();
    core::Settings current;
    if (*rt) {
      current = (*rt)->settings;
    } else {
      auto loaded = core::settings_load(s.paths.settings);
      // Without readable current settings the new ones cannot be judged, so the command ends here
      // and the file is not overwritten.
      if (!loaded) return base::unexpected(loaded.error().text());
      current = std::move(*loaded);
    }
    if (auto problem = core::settings_new_problem(current, settings)) return base::unexpected(std::move(*problem));
    if (*rt) {
      runtime_apply_settings(**rt, std::move(settings));
    } else if (auto saved = core::settings_save(s.paths.settings, settings); !saved) {
      // Nothing applied: the listener keeps matching the file.
      return base::unexpected(saved.error().text());
    }
  }
  // Runs after the guard has ended and after a successful store, since each failure above returns
  // first.
  if (api != nullptr) api_server_apply(*api, api_section);
  return json::Value();
}

// Finds the source by its key in the runtime. The text that comes back, if there is one, is the
// reason it was not reconnected.
CommandResult source_reconnect(AppState& s, std::string_view key) {
  api::RuntimeGuard rt = s.lock_runtime();
  if (!*rt) return no_scene();
  if (auto off = runtime_reconnect_source(**rt, key)) return base::unexpected(std::move(*off));
  return json::Value();
}

// Replaces a running monitor with one on the given port. The mutex is held through stop, start and
// time stamp, so monitor_stats cannot pair the new monitor with the old start time.
CommandResult monitor_start(AppState& s, std::uint16_t port) {
  // Port 0 would listen on a port the system picks and nobody sends to.
  if (port == 0) return base::unexpected(std::string(kMonitorPortZero));
  std::lock_guard lock(s.monitor_mu);
  // Stopped and joined before the new one binds: a restart on the same port must not find the
  // port still held by the monitor it replaces.
  if (s.monitor) {
    s.monitor->stop();
    s.monitor.reset();
  }
  s.monitor.emplace(spawn_monitor(port));
  s.monitor_started = base::system_clock().now();
  return json::Value();
}

// Stopping when no monitor runs counts as success, so the page may call this without asking first.
CommandResult monitor_stop(AppState& s) {
  std::lock_guard lock(s.monitor_mu);
  if (s.monitor) {
    s.monitor->stop();
    s.monitor.reset();
  }
  return json::Value();
}

// Clears the figures while the monitor goes on listening. The start time moves along with them,
// because the report is built from both.
CommandResult monitor_reset(AppState& s) {
  std::lock_guard lock(s.monitor_mu);
  if (s.monitor) {
    monitor_state_clear(s.monitor->state());
    s.monitor_started = base::system_clock().now();
  }
  return json::Value();
}

// Copies the figures and the start time under the lock and builds the report from the copies, so
// the monitor is not held up by the formatting. Null means that no monitor runs.
CommandResult monitor_stats(AppState& s) {
  MonitorStats copy;
  base::MonoTime started;
  {
    std::lock_guard lock(s.monitor_mu);
    if (!s.monitor) return json::Value();
    copy = monitor_stats_view(s.monitor->state());
    started = s.monitor_started;
  }
  const views::MonitorReport report = views::monitor_report_build(copy, started, base::system_clock().now());
  return views::monitor_report_to_value(report);
}

// Starts the new signal before the old one is stopped, so a bad address or a failed start leaves
// the running signal as it was. monitor_start goes the other way round, because it must free its
// port first.
CommandResult test_signal_start(AppState& s, std::string_view to) {
  const auto target = platform::SocketAddr::parse(trimmed(to));
  if (!target) return base::unexpected(std::string(kBadTestSignalAddress));
  auto started = vmc::spawn_test_signal(*target, 60.0f);
  if (!started) return base::unexpected(started.error().message);
  std::lock_guard lock(s.test_signal_mu);
  // The old signal is stopped under the lock just before emplace replaces it.
  if (s.test_signal) s.test_signal->stop();
  s.test_signal.emplace(std::move(*started));
  return json::Value();
}

CommandResult test_signal_stop(AppState& s) {
  std::lock_guard lock(s.test_signal_mu);
  if (s.test_signal) {
    s.test_signal->stop();
    s.test_signal.reset();
  }
  return json::Value();
}

// Tells whether a signal is held, which is so from a successful start until test_signal_stop.
CommandResult test_signal_running(AppState& s) {
  std::lock_guard lock(s.test_signal_mu);
  return json::Value(s.test_signal.has_value());
}

// Answers the entries the log ring gives for this sequence number. Without a ring the answer is an
// empty list, not an error.
CommandResult logs_since(AppState& s, std::uint64_t seq) {
  std::vector<views::LogLine> lines;
  if (s.logs) {
    for (const LogEntry& e : log_ring_since(*s.logs, seq)) lines.push_back(views::log_line_from_entry(e));
  }
  return views::log_lines_to_value(lines);
}

CommandResult logs_clear(AppState& s) {
  if (s.logs) log_ring_clear(*s.logs);
  return json::Value();
}

// Reads the paths from the app state, not from a runtime, so it answers without an open scene.
CommandResult app_info(AppState& s) {
  json::Object o;
  o.reserve(5);
  o.insert_or_assign("version", std::string(base::kVersion));
  o.insert_or_assign("data_dir", display(s.paths.data_dir));
  o.insert_or_assign("scenes_dir", display(s.paths.scenes));
  o.insert_or_assign("logs_dir", display(s.paths.logs));
  o.insert_or_assign("portable", s.paths.portable);
  return json::Value(std::move(o));
}

CommandResult local_ips() {
  json::Array out;
  for (std::string& ip : platform::local_ipv4_probe()) out.emplace_back(std::move(ip));
  return json::Value(std::move(out));
}

CommandResult list_models(AppState& s) {
  json::Array out;
  for (std::string& name : list_model_files(s.paths.models)) out.emplace_back(std::move(name));
  return json::Value(std::move(out));
}

// The path is handed to the platform as given. A failure is both logged and answered.
CommandResult open_path(std::string_view path) {
  auto shown = platform::show_folder(std::filesystem::path(std::string(path)));
  if (!shown) {
    // Logged first, because the next line moves the error out.
    base::log_warn(kLogTarget, "folder not shown", {{"error", shown.error()}});
    return base::unexpected(std::move(shown).error());
  }
  return json::Value();
}

// Works as take_command does: nullopt means the name belongs to another group, and positions and
// types must agree with the command table.
std::optional<CommandResult> tool_command(Call& c) {
  const std::string_view n = c.spec.name;
  AppState& s = c.registry.s();
  if (n == "settings_set") {
    // Keeps the server alive while the settings are applied; null when there is none.
    const std::shared_ptr<api::ApiServer> api = c.registry.api();
    return settings_set(s, api.get(), std::get<core::Settings>(std::move(c.args.at(0))));
  }
  if (n == "source_reconnect") return source_reconnect(s, c.text(0));
  // The argument reader has already refused numbers above 65535, so the cast loses nothing.
  if (n == "monitor_start") return monitor_start(s, static_cast<std::uint16_t>(std::get<std::uint64_t>(c.args.at(0))));
  if (n == "monitor_stop") return monitor_stop(s);
  if (n == "monitor_reset") return monitor_reset(s);
  if (n == "monitor_stats") return monitor_stats(s);
  if (n == "test_signal_start") return test_signal_start(s, c.text(0));
  if (n == "test_signal_stop") return test_signal_stop(s);
  if (n == "test_signal_running") return test_signal_running(s);
  if (n == "logs_since") return logs_since(s, std::get<std::uint64_t>(c.args.at(0)));
  if (n == "logs_clear") return logs_clear(s);
  if (n == "app_info") return app_info(s);
  if (n == "local_ips") return local_ips();
  if (n == "list_models") return list_models(s);
  if (n == "open_path") return open_path(c.text(0));
  return std::nullopt;
}

}  // namespace plimo::app::commands
