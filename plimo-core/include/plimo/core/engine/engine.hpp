#pragma once
// The engine: one thread, "plimo-engine", that takes source events and commands, sends the
// actors' VMC frames and publishes its status. Callers hold an EngineHandle: commands go in,
// status and preview snapshots come out; everything else stays inside the engine.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plimo/base/channel.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/engine/status.hpp"
#include "plimo/core/fingers.hpp"
#include "plimo/core/recording/session.hpp"
#include "plimo/core/source_events.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::core {

inline constexpr std::size_t kEngineFramesCapacity = events::kFramesChannelCapacity;

// Host names resolved by the runtime before reconfiguring; the port of an address is unused.
using HostTable = std::map<std::string, std::optional<platform::SocketAddr>, std::less<>>;

// Finger models by the name the scene or settings give them; null for a file that could not be
// read.
using FingerModelTable = std::map<std::string, std::shared_ptr<const FingerModel>, std::less<>>;

// A take made ready off the engine thread: its folder created with every name checked, and its
// writer running.
struct PreparedTake {
  std::string name;
  std::filesystem::path folder;
  std::vector<std::uint32_t> actors;  // the tracks, in order
  SessionWriter writer;
};

namespace cmd {

struct Reconfigure {
  std::shared_ptr<const Settings> settings;  // null: keep the current settings
  std::shared_ptr<const Scene> scene;        // null: keep the current scene
  HostTable hosts;
  // Every finger model the settings and scene name, read by engine_prepare_reconfigure.
  FingerModelTable models{};
  // Set by EngineHandle::send; the status carries the last one applied.
  std::uint64_t generation = 0;
};
struct SetOutputPaused {
  bool paused = false;
};
struct SetPlaybackTargets {
  std::optional<std::vector<platform::SocketAddr>> targets;  // none: no take is being played
};
struct StartRecording {
  std::string name;
  std::vector<std::uint32_t> actors;
  std::optional<std::filesystem::path> folder;
  float fps = 60.0f;
  std::uint8_t channels = 0;  // 0: all four
  // When given: the take's folder once it runs, or the text of why it did not start.
  std::optional<base::OneshotSender<base::Result<std::filesystem::path, std::string>>> started;
  // Filled by engine_prepare_recording; the engine starts nothing without it.
  std::optional<PreparedTake> prepared{};
};
struct StopRecording {
  std::optional<base::OneshotSender<SavedTake>> reply;
};
struct Shutdown {};

}  // namespace cmd

using EngineCommand = std::variant<cmd::Reconfigure, cmd::SetOutputPaused, cmd::SetPlaybackTargets, cmd::StartRecording,
                                   cmd::StopRecording, cmd::Shutdown>;

// Models read for earlier reconfigures: a file is read once per name, a failure included, until
// the default model changes.
struct FingerModelCache {
  FingerModelTable models{};
  std::optional<std::string> default_model;
};

// Reads, on the caller's thread, the finger models the command's settings and scene name (both
// must be set) into command.models, through the cache. A name that cannot be read is logged and
// left null; a relative name may not leave models_dir.
void engine_prepare_reconfigure(cmd::Reconfigure& command, const std::filesystem::path& models_dir,
                                FingerModelCache& cache);

// Makes the take ready on the caller's thread for the scene the engine will have when the
// command arrives: the name (the scene's name and the time when blank), the folder under
// command.folder or default_take_dir with every file name checked, created, and its writer
// started, all kept in command.prepared. On failure the reason is logged, sent to
// command.started and returned, and nothing is left behind but an empty folder.
base::Status<std::string> engine_prepare_recording(cmd::StartRecording& command, const Scene& scene,
                                                   const std::filesystem::path& default_take_dir);

struct EngineSpawnOptions {
  std::filesystem::path models_dir;
  std::filesystem::path default_take_dir;
  base::Clock* clock = &base::system_clock();
  // Each send group in one system call per socket; off sends datagram by datagram.
  bool batch_sends = true;
};

struct EngineLink;

// What the application runtime keeps while a scene is open. Dropping it shuts the engine down
// and waits for it, so every take being saved is written before the drop returns.
class EngineHandle {
 public:
  EngineHandle();
  explicit EngineHandle(std::unique_ptr<EngineLink> link);
  EngineHandle(EngineHandle&&) noexcept;
  EngineHandle& operator=(EngineHandle&& o) noexcept;
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  ~EngineHandle();

  // Puts the command on the engine's queue. A Reconfigure or StartRecording is prepared first,
  // here on the caller's thread; a Reconfigure's missing settings or scene are the ones sent
  // last. Returns the generation given to a Reconfigure, 0 for other commands and for every
  // command once the engine has ended (the command is then dropped).
  std::uint64_t send(EngineCommand command);

  // True once the engine has applied Reconfigure `generation` (or a later one); false when the
  // engine's clock reaches `deadline` first or the engine ends.
  bool wait_applied(std::uint64_t generation, base::MonoTime deadline) const;

  // A sender into the engine's frames channel, for a source.
  events::EventSender frames() const;
  // The latest published status and preview; never null (empty records before the first).
  std::shared_ptr<const EngineStatus> status() const;
  std::shared_ptr<const LivePreview> preview() const;
  // The preview is built only while someone watches it.
  void set_preview_wanted(bool wanted);

  // The engine thread runs: spawned, not shut down and not ended on its own.
  bool running() const;
  // Sends Shutdown and waits for the thread (a failure carried out of it is discarded).
  void shutdown();

 private:
  std::unique_ptr<EngineLink> link_;
};

// Opens the VMC socket(s) and starts "plimo-engine". The error text says what failed.
base::Result<EngineHandle, std::string> engine_spawn(const std::filesystem::path& models_dir,
                                                     const std::filesystem::path& default_take_dir);
base::Result<EngineHandle, std::string> engine_spawn(const EngineSpawnOptions& options);

// handle.send(command), for callers that need no generation.
void engine_send(EngineHandle& handle, EngineCommand command);

// handle.shutdown() on a handle that is used up.
void engine_shutdown(EngineHandle&& handle);

}  // namespace plimo::core
