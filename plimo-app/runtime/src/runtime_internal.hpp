#pragma once
// Shared by the runtime's source files only.
#include <string_view>

#include "plimo/core/recording/player.hpp"

namespace plimo::app {

inline constexpr std::string_view kRuntimeLogTarget = "plimo::runtime";

inline bool player_thread_ended(const core::PlayerHandle& player) { return player.thread_ended(); }

}  // namespace plimo::app
