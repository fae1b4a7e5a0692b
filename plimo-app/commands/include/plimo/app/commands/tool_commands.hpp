#pragma once
// The page's settings, source and tool commands: the whole settings replaced (saved to the
// settings file when no scene is open, then the local API's section applied, so the file and the
// listener always agree), a source restarted, the VMC receive monitor and test signal, the log
// view, the program's folders and addresses, the finger model files and a folder shown in the
// file manager.
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/commands/app_state.hpp"
#include "plimo/app/commands/dispatch.hpp"
#include "plimo/app/common/monitor.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::app::commands {

inline constexpr std::string_view kBadTestSignalAddress = "주소는 IP:포트 형식으로 적어 주세요. 예: 127.0.0.1:39539";

// With a scene open the runtime takes the settings (its tick saves them); without one they are
// written to the settings file. Then the `api` section is applied to the local API, when one runs.
CommandResult settings_set(AppState& s, api::ApiServer* api, core::Settings settings);
CommandResult source_reconnect(AppState& s, std::string_view key);

// The old monitor is stopped before the new one binds, so the same port never clashes with
// itself.
CommandResult monitor_start(AppState& s, std::uint16_t port);
CommandResult monitor_stop(AppState& s);
CommandResult monitor_reset(AppState& s);
// The report, or null when no monitor runs.
CommandResult monitor_stats(AppState& s);

CommandResult test_signal_start(AppState& s, std::string_view to);
CommandResult test_signal_stop(AppState& s);
CommandResult test_signal_running(AppState& s);

CommandResult logs_since(AppState& s, std::uint64_t seq);
CommandResult logs_clear(AppState& s);
// {version, data_dir, scenes_dir, logs_dir, portable}.
CommandResult app_info(AppState& s);
CommandResult local_ips();
CommandResult list_models(AppState& s);
// Shows the folder (for a file, the folder holding it); a Korean text when it cannot.
CommandResult open_path(std::string_view path);

// The command's answer, or none when the name is not one of these commands.
std::optional<CommandResult> tool_command(Call& call);

}  // namespace plimo::app::commands
