#pragma once
// The application runtime: the state of the open scene with its engine, glove tap, take player,
// input sources and the timers that save settings and scene shortly after they change. At most
// one exists per process and only while a scene is open; the window application and headless
// mode keep it in a mutex-guarded slot (RuntimeSlot), and every operation below runs on the
// caller's thread while the caller holds that slot's lock. The runtime has no thread of its own
// apart from those it starts.
//
// What the faces call:
//   runtime_start (headless, local tasks) or runtime_new + runtime_open_scene (scene_open);
//   runtime_tick every 50 ms (window) or 250 ms (headless), with the slot locked;
//   the scene, settings, playback and recording operations from commands and API handlers;
//   runtime_shutdown when the scene closes, before another runtime is built, and at the end.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/runtime/glove_tap.hpp"
#include "plimo/app/runtime/runtime_hosts.hpp"
#include "plimo/app/runtime/runtime_links.hpp"
#include "plimo/base/channel.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/engine/engine.hpp"
#include "plimo/core/recording/player.hpp"
#include "plimo/core/recording/session.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/sources/chingmu/source.hpp"
#include "plimo/sources/events.hpp"

namespace plimo::app {

// One track of the take being played: where it goes and whether it is muted.
struct PlaybackTrack {
  std::vector<platform::SocketAddr> targets;
  bool muted = false;
};

// One running input source: the configuration it was started with and its thread(s); emptying
// the field stops and joins them.
template <class Config>
struct RunningSource {
  Config config;
  std::vector<sources::SourceHandle> handles;
};

// The configuration of a ChingMu start.
struct ChingMuRun {
  core::ChingMuSettings settings;
  std::vector<std::uint32_t> prop_ids;
  std::filesystem::path data_dir;
  std::vector<std::uint32_t> raw_humans;  // ascending
  std::optional<sources::chingmu::RigwiseSender> rigwise_input;
  // Which Rigwise link the sender belongs to (0: none); two runs send into the same channel
  // exactly when these agree.
  std::uint64_t rigwise_link = 0;
};

// A VMC-in listener told to stop and not waited for: joined once its thread has ended. Until
// then a new listener on the same port waits for it.
struct StoppingListener {
  std::uint16_t port = 0;
  sources::SourceHandle handle;
};

// A save that failed: its changes stay marked unsaved and are tried again from retry_at.
struct FailedSave {
  std::string error;
  base::MonoTime retry_at{};
  base::Nanos backoff{};
};

struct AppRuntime {
  AppRuntime() = default;
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;
  // Stops everything it still runs (no saves; runtime_shutdown is the orderly end).
  ~AppRuntime();

  RuntimeServices services;
  core::EngineHandle engine;
  sources::EventSender glove_tx;
  std::optional<core::PlayerHandle> playback;
  std::optional<RigwiseLink> rigwise;
  std::uint64_t rigwise_link_id = 0;  // of `rigwise`; each new link gets the next number
  std::optional<RunningSource<ChingMuRun>> chingmu_source;
  std::optional<RunningSource<core::OptiTrackSettings>> optitrack_source;
  std::optional<RunningSource<core::ViconSettings>> vicon_source;
  std::optional<RunningSource<core::FaceSettings>> face_source;
  std::optional<RunningSource<core::FaceCamera>> facecam_source;
  std::optional<RunningSource<core::FingerSettings>> fingers_source;
  // One handle per listener, in the order of the configuration's list.
  std::optional<RunningSource<core::VmcInSettings>> vmc_in_source;
  std::vector<StoppingListener> vmc_in_stopping;
  core::DataPaths paths;
  core::Settings settings;
  core::Scene scene;
  std::vector<PlaybackTrack> playback_tracks;
  // The take played to its end: its addresses have the live output again, while the finished
  // player stays readable until the next start or stop.
  bool playback_ended = false;
  std::optional<std::string> scene_name;
  std::optional<core::SavedTake> last_saved_take;
  std::optional<base::MonoTime> settings_dirty_since;
  std::optional<base::MonoTime> scene_dirty_since;
  std::optional<FailedSave> settings_save_failed;
  std::optional<FailedSave> scene_save_failed;
  std::optional<base::MonoTime> size_poll_at;
  std::shared_ptr<GloveRigwiseSlot> glove_rigwise;
  // The settings file could not be read and could not be put aside either: a save would
  // destroy it, so saves try to put it aside first.
  bool settings_file_at_risk = false;
  std::unique_ptr<HostResolver> hosts;
  base::NamedThread glove_tap;  // ends once glove_tx and the glove source's copy are gone
};

// What the window application and headless mode keep: empty while no scene is open.
using RuntimeSlot = std::unique_ptr<AppRuntime>;

// ---- Life ---------------------------------------------------------------------------------------

// Settings from the file (an unreadable file is put aside and the defaults used), the engine,
// the glove tap and the host resolver; the scene {1, "Untitled", no actors}. Nothing is sent to
// the engine yet. Fails with the text of what could not start; nothing is left running then.
base::Result<std::unique_ptr<AppRuntime>, std::string> runtime_new(const core::DataPaths& paths);
base::Result<std::unique_ptr<AppRuntime>, std::string> runtime_new(const core::DataPaths& paths,
                                                                   RuntimeServices services);

// runtime_new, then the scene of state.json's last_scene (or the first scene file by name),
// then the workspace pushed. A scene that cannot be opened is logged; the runtime keeps
// "Untitled".
base::Result<std::unique_ptr<AppRuntime>, std::string> runtime_start(const core::DataPaths& paths);
base::Result<std::unique_ptr<AppRuntime>, std::string> runtime_start(const core::DataPaths& paths,
                                                                     RuntimeServices services);
// runtime_new with the named scene open instead of the last one (so only that one is opened and
// logged); a scene that cannot be opened is the error, and the runtime is shut down again.
base::Result<std::unique_ptr<AppRuntime>, std::string> runtime_start_with_scene(const core::DataPaths& paths,
                                                                                std::string_view scene,
                                                                                RuntimeServices services);

// Saves settings and scene 400 ms after their last change (a failed save again after its
// back-off), ends a take whose player has ended, gives a take that played to its end the live
// output back, joins stopped listeners that have ended, and once a second applies the
// self-retarget size fits.
void runtime_tick(AppRuntime& rt);

// Saves what changed, stops the take, stops a running recording and waits for its take (at
// most services.recording_stop_wait), stops the sources and the engine. The take saved by
// that stop, if any.
std::optional<core::SavedTake> runtime_shutdown(std::unique_ptr<AppRuntime> rt);

// ---- Scene and settings ---------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kRuntimeSaveDelay{400};
// A failed save is tried again after 1 s, then after twice the last wait, up to 30 s.
inline constexpr std::chrono::seconds kRuntimeSaveRetryFirst{1};
inline constexpr std::chrono::seconds kRuntimeSaveRetryMax{30};

// Opens the scene file of `name` (saving pending changes first). Fails with "'{}' 씬이 없어요."
// or "'{}' 씬 파일을 읽지 못했어요: {}"; the open scene and its take then go on. A take belongs to
// the scene it started in: opening another scene stops a running take and waits for it to be
// saved (as closing the scene does) before the new scene is installed. The take saved so, if any;
// it is also the runtime's last saved take.
base::Result<std::optional<core::SavedTake>, std::string> runtime_open_scene(AppRuntime& rt, std::string_view name);
// Opening `name` here is another scene than the open one: it ends a running take. A caller that
// holds a lock others need stops the take first (runtime_request_recording_stop) and waits for it
// without the lock, so the open itself finds nothing to wait for.
bool runtime_open_ends_take(const AppRuntime& rt, std::string_view name);
// The scene file of `name` as opening reads it (a blank name inside takes `name`), with the
// same two errors.
base::Result<core::Scene, std::string> runtime_read_scene(const core::DataPaths& paths, std::string_view name);
// Opening a scene in a new runtime in place of the slot's one (the scene_open command and the
// API's open_scene): pending changes are saved and the scene file is read first, so a name
// without a readable scene leaves the open scene open and gives the error; then the old
// runtime is shut down (its stopped recording's take is the result) and a new one holds the
// scene.
base::Result<std::optional<core::SavedTake>, std::string> runtime_open_in_new(RuntimeSlot& slot,
                                                                              const core::DataPaths& paths,
                                                                              std::string_view name,
                                                                              RuntimeServices services);
// A value equal to the current one changes nothing; a different one replaces it, is marked
// changed and pushed; the take's choice keeps only the actors the new scene holds.
void runtime_apply_settings(AppRuntime& rt, core::Settings settings);
void runtime_apply_scene(AppRuntime& rt, core::Scene scene);
// The ids of the actors the next take records, in the open scene's order: the enabled ones among
// the user's choice for this scene, else every enabled one. The program keeps one choice while it
// runs, for the scene it was made in, until the user chooses again in any scene: leaving the scene
// and coming back, or closing it and opening it again, finds it as it was left, for the actors
// that are still there under the same id and name. An actor removed from the scene takes its
// tick with it, so a new actor that gets its id comes in unticked like every other new actor.
std::vector<std::uint32_t> runtime_take_actors(const AppRuntime& rt);
// The user's choice for the open scene: its enabled actors among `actors`; a switched-off actor
// keeps the tick it had in this scene's choice for when it is switched on again.
void runtime_choose_take_actors(AppRuntime& rt, const std::vector<std::uint32_t>& actors);
// A closed scene of the folder `scenes` renamed to `new_name`, or deleted (none): the choice made
// in it follows it, or goes with it, so that a later scene under the old name starts afresh.
void runtime_take_choice_scene_moved(const std::filesystem::path& scenes, std::string_view name,
                                     const std::optional<std::string>& new_name);
// The open scene's identity: its file keeps it through renames made here (runtime_scene_moved) and
// loses it when deleted, so a change a page read from a scene is told from one read from another
// scene that took its name. A scene from no file is known by the name it holds.
std::string runtime_scene_id(const AppRuntime& rt);
// The name the scene of `id` has now in the folder `scenes`; none when it is gone or not known.
std::optional<std::string> runtime_scene_named(const std::filesystem::path& scenes, std::string_view id);
// A closed scene renamed (or deleted: none): its take choice and its identity follow it.
void runtime_scene_moved(const std::filesystem::path& scenes, std::string_view name,
                         const std::optional<std::string>& new_name);
// Reconfigure to the engine (host names as the resolver knows them; unknown ones are looked up
// off the lock and handed over when found), then the source synchronisation.
void runtime_push_workspace(AppRuntime& rt);
// The changes stay marked unsaved until a save succeeds; a failure is logged and tried again
// by the tick after its back-off.
void runtime_save_settings(AppRuntime& rt);
void runtime_save_scene(AppRuntime& rt);
// What holds changes that a save failed to write and is waiting for another try, in this order:
// "settings", "scene".
std::vector<std::string_view> runtime_failed_saves(const AppRuntime& rt);
// state.json with the scene name; a failure is ignored.
void runtime_write_app_state(AppRuntime& rt);
// Stops the source(s) of the key ("face", "vicon", "vmc_in", "chingmu", "fingers",
// "optitrack"), then synchronises, which starts again what the settings ask for. When nothing of
// the key runs afterwards, the answer says why (the settings leave it off, or it did not start);
// none when it runs again. A key that names no source touches nothing and is refused.
std::optional<std::string> runtime_reconnect_source(AppRuntime& rt, std::string_view key);

// ---- Playback and recording -------------------------------------------------------------------

// Plays a ".ptks" manifest or a single take file to the actors' outputs (stopping the current
// take first). Fails with "녹화 중에는 재생할 수 없어요." while a recording runs, or with the
// reader's or player's text.
base::Status<std::string> runtime_start_playback(AppRuntime& rt, std::string_view path);
// Forwards the command to the player (nothing without one); Mute also updates the engine's
// playback targets, and Play or Seek on a take that played to its end takes them back from the
// live output first.
void runtime_player_command(AppRuntime& rt, core::PlayerCommand command);
// Why the player cannot take the command: a loop section that ends after the playing take
// ("구간은 테이크 안(0:00.00–0:03.10)에서 골라 주세요."). None otherwise, and before the player has
// said how long its take is.
std::optional<std::string> runtime_player_command_problem(AppRuntime& rt, const core::PlayerCommand& command);
// SetPlaybackTargets: none without a take or once it played to its end, else the targets of the
// un-muted tracks in order.
void runtime_push_playback_targets(AppRuntime& rt);
// The output addresses of a track: those of the actor with the performer's id, else, with a
// port, the output target host at that port. Hosts that are names come from the resolver's
// table (never looked up here); unknown or unresolvable ones are left out.
std::vector<platform::SocketAddr> runtime_track_targets(AppRuntime& rt, std::int64_t performer_id,
                                                        std::optional<std::uint16_t> port);
// True while a take plays or waits paused. A take that played to its end without looping is not
// playing: its player is released here and the live output gets its addresses back.
bool runtime_take_playing(AppRuntime& rt);
inline constexpr std::string_view kRecordingWhilePlaying = "재생 중에는 녹화할 수 없어요. 재생을 먼저 멈춰 주세요.";
// The engine's answer to a start: the take's folder once it runs, or why it did not start.
using RecordingStartVerdict = base::Result<std::filesystem::path, std::string>;
// Fails with kRecordingWhilePlaying while a take plays (runtime_take_playing);
// otherwise sends StartRecording (the engine applies its own rules). The receiver gets the
// engine's verdict; wait on it without holding the runtime lock, or drop it.
base::Result<base::OneshotReceiver<RecordingStartVerdict>, std::string> runtime_start_recording(
    AppRuntime& rt, std::string name, std::vector<std::uint32_t> actors, float fps);
// Sends StopRecording; the receiver gets the saved take, or is disconnected at once when
// nothing was recording. Wait on it without holding the runtime lock.
base::OneshotReceiver<core::SavedTake> runtime_request_recording_stop(core::EngineHandle& engine);

// ---- Sources ----------------------------------------------------------------------------------

// Brings the Rigwise link and every input source in line with the settings and the scene:
// an unchanged source is left running, a changed one is stopped and started again.
void runtime_sync_sources(AppRuntime& rt);

}  // namespace plimo::app
