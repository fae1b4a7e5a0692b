#pragma once
// The page's commands for the program's connections: the local API (status, token, rotation),
// the user PATH link, the account, the update check and installation, the code agents and the
// decision-model keys. Account, agent and update work runs on the task pool or the command
// thread, never on the window's main thread, so a keyring prompt or a slow server cannot freeze
// the window.
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/commands/dispatch.hpp"

namespace plimo::app::commands {

inline constexpr std::string_view kUpdateRefusedWhileRecording =
    "녹화 중에는 업데이트를 설치할 수 없어요. 녹화를 멈춘 뒤 다시 해 주세요.";
inline constexpr std::string_view kUpdateAlreadyRunning = "업데이트를 이미 설치하고 있어요.";

// The command's answer, or none when the name is not one of these commands.
std::optional<CommandResult> connect_command(Call& call);

}  // namespace plimo::app::commands
