#pragma once
// Shared by the runtime's source files only.
#include <string_view>

#include "plimo/core/recording/player.hpp"

namespace plimo::app {

inline constexpr std::string_view kRuntimeLogTarget = "plimo::runtime";

inline bool player_thread_ended(const core::PlayerHandle& player) { return player.thread_ended(); }

struct AppRuntime;

// Joins the stopped VMC-in listeners whose threads have ended; never waits for one.
void runtime_reap_listeners(AppRuntime& rt);
// Stops every VMC-in listener the same way, for a reconnect: the synchronisation after it
// starts them again.
void runtime_restart_listeners(AppRuntime& rt);

}  // namespace plimo::app
