#pragma once
// The engine thread: its handle, start, loop, tick and the dispatch of commands.
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "plimo/base/result.hpp"
#include "plimo/core/engine/state.hpp"

namespace plimo::core {

inline constexpr std::size_t kEngineFramesCapacity = events::kFramesChannelCapacity;

using EngineCommandSender = base::Sender<EngineCommand>;
using EngineCommandReceiver = base::Receiver<EngineCommand>;

// What the application runtime keeps while a scene is open. Dropping it shuts the engine down
// and waits for it, so every take being saved is written before the drop returns.
class EngineHandle {
 public:
  EngineHandle() = default;
  EngineHandle(events::EventSender frames, EngineCommandSender commands, std::shared_ptr<SharedStatus> status,
               std::shared_ptr<LivePreview> live, base::NamedThread thread)
      : frames(std::move(frames)),
        commands(std::move(commands)),
        status(std::move(status)),
        live(std::move(live)),
        thread(std::move(thread)) {}
  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&& o) noexcept;
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  ~EngineHandle();

  events::EventSender frames;
  EngineCommandSender commands;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<LivePreview> live;
  base::NamedThread thread;  // joinable until the engine has been joined
};

struct EngineSpawnOptions {
  std::filesystem::path models_dir;
  std::filesystem::path default_take_dir;
  base::Clock* clock = &base::system_clock();
};

// Opens the VMC socket(s) and starts "plimo-engine". The error text says what failed.
base::Result<EngineHandle, std::string> engine_spawn(const std::filesystem::path& models_dir,
                                                     const std::filesystem::path& default_take_dir);
base::Result<EngineHandle, std::string> engine_spawn(const EngineSpawnOptions& options);

// Puts the command on the command channel; dropped without a word once the engine is gone.
void engine_send(EngineHandle& handle, EngineCommand command);

// Sends Shutdown and joins the thread (a failure carried out of it is discarded).
void engine_shutdown(EngineHandle&& handle);

// A fresh state as the thread starts with: default settings, the empty "Untitled" scene, all
// timers at `now`.
EngineState engine_state_new(const std::filesystem::path& models_dir, const std::filesystem::path& default_take_dir,
                             vmc::VmcSender vmc, vmc::VmcSender vmc6, std::shared_ptr<SharedStatus> status,
                             std::shared_ptr<LivePreview> live, base::Clock& clock);

// The thread body: ticks until Shutdown or a closed channel, catching and counting what escapes
// a tick; then stops a running take and joins every save thread.
void engine_run(EngineState& state, events::EventReceiver& frames, EngineCommandReceiver& commands);

// One turn of the loop: at most one message, then the periodic phases. False to stop.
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
