#pragma once
// The page's webcam face-tracking and face-calibration commands. The tracker, its registered
// faces, its preview pictures, the runtime download and the calibration are process-wide and
// outlive scenes; only the calibration's start needs the open scene (its face settings).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plimo/app/commands/app_state.hpp"
#include "plimo/app/commands/dispatch.hpp"

namespace plimo::app::commands {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::span<const std::uint8_t> bytes);

CommandResult facecam_status();
CommandResult facecam_cameras();
// {seq, url} with the newest picture as a data URL, or null when the page has it already or
// there is none.
CommandResult facecam_preview(std::uint64_t since);
CommandResult facecam_register(std::uint32_t track_id, std::string name, std::uint64_t slot);
CommandResult facecam_update(std::string person_id, std::string name, std::uint64_t slot);
CommandResult facecam_unregister(std::string person_id);
CommandResult facecam_runtime_status();
CommandResult facecal_start(AppState& s, float seconds);
CommandResult facecal_status(AppState& s);
CommandResult facecal_cancel();

// The command's answer, or none when the name is not one of these commands.
std::optional<CommandResult> face_command(Call& call);

}  // namespace plimo::app::commands
