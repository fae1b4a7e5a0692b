#pragma once
// The engine thread's start, loop, tick and the dispatch of commands, and what its handle holds.
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "engine/state.hpp"
#include "plimo/core/engine/engine.hpp"

namespace plimo::core {

// The engine as its handle sees it: the channels in, the published boxes out, the thread, and
// what preparing commands on the callers' threads needs.
struct EngineLink {
  events::EventSender frames;
  EngineCommandSender commands;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<SharedPreview> live;
  std::shared_ptr<AppliedGenerations> applied;
  base::NamedThread thread;  // joinable until the engine has been joined
  base::Clock* clock = &base::system_clock();
  std::filesystem::path models_dir;
  std::filesystem::path default_take_dir;

  // Numbering and queueing happen under one lock, so generations reach the engine in order.
  std::mutex send_mu;
  std::uint64_t generation = 0;
  FingerModelCache models;
  std::shared_ptr<const Settings> settings = std::make_shared<const Settings>();
  std::shared_ptr<const Scene> scene = std::make_shared<const Scene>(scene_default());
};

// A fresh state as the thread starts with: default settings, the empty "Untitled" scene, all
// timers at `now`.
EngineState engine_state_new(const std::filesystem::path& models_dir, const std::filesystem::path& default_take_dir,
                             vmc::VmcSender vmc, vmc::VmcSender vmc6, std::shared_ptr<SharedStatus> status,
                             std::shared_ptr<SharedPreview> live, base::Clock& clock);

// The thread body: ticks until Shutdown or a closed channel, catching and counting what escapes
// a tick; then stops a running take, joins every save thread and tells waiters it has ended.
void engine_run(EngineState& state, events::EventReceiver& frames, EngineCommandReceiver& commands);

// One turn of the loop: at most one message, then the periodic phases. The wait for a message
// runs on the engine's clock. False to stop.
bool engine_tick(EngineState& state, events::EventReceiver& frames, EngineCommandReceiver& commands);

// Hands a command other than Shutdown to its handler.
void engine_dispatch_command(EngineState& state, EngineCommand&& command);

// The hold-pose resend of one tick (the caller checked that it is due and active).
void engine_hold_resend(EngineState& state, MonoTime now);

// The text logged for a caught failure: its own, or "panic" when it has none.
std::string engine_failure_text(const std::exception& e);

// Counts a failure caught around a tick and logs the 1st and every 1000th.
void engine_note_tick_failure(EngineState& state, const std::string& message);

}  // namespace plimo::core
