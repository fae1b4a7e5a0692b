#pragma once
// One command to the take player as the window sends it (the argument `cmd` of its command
// `player_cmd`): {"cmd": "seek", "ms": 150} or, by position, ["seek", 150]. The reader only
// reads; numbers are taken as they are (a negative position or speed is the player's affair).
#include <cstddef>
#include <string>
#include <variant>

#include "plimo/app/runtime/views/fx.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/recording/player.hpp"

namespace plimo::app::views {

// In tag order: play, pause, seek, speed, loop, loop_range, fx, mute. The payloads are the
// player's own command records.
using PlayerCmdDto =
    std::variant<core::player_cmd::Play, core::player_cmd::Pause, core::player_cmd::Seek, core::player_cmd::Speed,
                 core::player_cmd::Loop, core::player_cmd::LoopRange, core::player_cmd::Fx, core::player_cmd::Mute>;

// The command, or the first failure as one text ("missing field `cmd`", "unknown variant ...").
base::Result<PlayerCmdDto, std::string> player_cmd_dto_from_value_ref(const json::Value& v);

// The variant index 0..7 of a tag value.
base::Result<std::size_t, std::string> player_cmd_dto_variant_from_value(const json::Value& tag);

// The player command the DTO names.
core::PlayerCommand player_command_from_dto(PlayerCmdDto dto);

}  // namespace plimo::app::views
