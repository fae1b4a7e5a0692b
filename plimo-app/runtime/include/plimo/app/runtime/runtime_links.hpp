#pragma once
// What the application runtime uses of the parts of the program that live beside it: the
// self-retarget (Rigwise) runtime, webcam face tracking, the program's own executable (for the
// isolated ChingMu host) and the host-name lookup. Each is reached through a small interface,
// so a build without the self-retarget runtime or webcam face tracking runs without them: the
// absent ones do nothing and report what an idle one would.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/common/skeleton.hpp"
#include "plimo/app/runtime/app_helpers.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/engine/status.hpp"
#include "plimo/core/fingers.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/sources/chingmu/source.hpp"
#include "plimo/sources/events.hpp"

namespace plimo::app {

// ---- Self-retarget runtime ---------------------------------------------------------------------

// How the rig builder filled a humanoid role of a character.
enum class RoleMatchKind : std::uint8_t { Exact, Suffix, Manual, Unmapped, Ambiguous, Missing };

// What the application uses of a loaded self-retarget character: its skeleton bones in the
// character's order and its humanoid roles (role names such as "Spine2", "UpperArm.L") with how
// each was matched.
struct CharacterRole {
  std::string role;
  RoleMatchKind kind = RoleMatchKind::Unmapped;
};
struct CharacterModel {
  std::vector<SkeletonBone> bones;
  std::vector<CharacterRole> roles;
};

// A glove finger model the hub built for an actor: its file name and content (JSON).
struct FingerModelFile {
  std::string name;
  std::string bytes;
};

// The hub of the self-retarget runtime: its actors, their size fits and their gloves.
class RigwiseHub {
 public:
  virtual ~RigwiseHub() = default;
  // Brings the hub's actors in line with the scene's self-retargeted actors.
  virtual void apply_scene(const std::vector<RigwiseActorEntry>& actors) = 0;
  virtual void apply_lab(bool contact_blend, bool uniform_size) = 0;
  // The ChingMu human each hub actor is fed from, ascending (repeats stay).
  virtual std::vector<std::uint32_t> source_humans() = 0;
  // One glove frame (21 channel values) for every actor fed by that glove.
  virtual void push_glove_frame(std::uint32_t performer, std::uint8_t hand, const core::GloveValues& values,
                                base::MonoTime received) = 0;
  // The recommended sourceScale (the performer's scale) once the actor's automatic size fit has
  // finished since the last poll.
  virtual std::optional<double> size_fit_auto_poll(std::uint32_t actor) = 0;
  // An actor's size fit (the hub clamps the seconds to 5..30; with `apply` the automatic poll
  // hands the result back): the refusal's text; the status object as the local API writes it,
  // none without a job; a cancel.
  virtual base::Status<std::string> size_fit_start(std::uint32_t actor, double seconds, bool apply) {
    (void)actor, (void)seconds, (void)apply;
    return base::unexpected(std::string(kTextNoRigwiseActor));
  }
  virtual std::optional<base::json::Value> size_fit_status(std::uint32_t actor) {
    (void)actor;
    return std::nullopt;
  }
  virtual void size_fit_cancel(std::uint32_t actor) { (void)actor; }
  // Starts preparing the meshes of the actor's character for mesh contact; the refusal's text.
  virtual base::Status<std::string> prepare_mesh(std::uint32_t actor) {
    (void)actor;
    return base::unexpected(std::string(kTextNoRigwiseActor));
  }
  static constexpr std::string_view kTextNoRigwiseActor = "그런 Rigwise 액터가 없어요";
  // The preview mesh bytes of the actor's character (shared, built once); the refusal's text.
  virtual base::Result<std::shared_ptr<const std::vector<std::uint8_t>>, std::string> display_mesh(
      std::uint32_t actor) {
    (void)actor;
    return base::unexpected(std::string(kTextNoRigwiseActor));
  }
  // The actor's loaded character (shared); none when there is no such self-retargeted actor or
  // its character is not loaded.
  virtual std::shared_ptr<const CharacterModel> character(std::uint32_t actor) = 0;
  // A finger model for the actor on the base model file (empty: none). The hub writes no file.
  virtual base::Result<FingerModelFile, std::string> save_finger_model(std::uint32_t actor,
                                                                       std::string_view base_model) = 0;
  // Every actor's status as the local API writes it (an array, ascending by actor id).
  virtual base::json::Value status() { return base::json::Array{}; }
  // Why each actor that solves no frames now is not moving, in its status's words, by actor id:
  // no usable character, no frame of its performer, or frames refused; none for an actor switched
  // off. Like status(), it waits for each actor's solve to finish: never under the runtime.
  virtual std::map<std::uint32_t, std::string> problems() { return {}; }
  // The actor's solved joints, then its character's bones, seven numbers each (position,
  // rotation x, y, z, w); none without such an actor or before its first solved frame.
  virtual std::optional<std::vector<float>> bones(std::uint32_t actor) {
    (void)actor;
    return std::nullopt;
  }
};

// The hub and the sender of its input channel (raw ChingMu skeletons). Copies share both.
struct RigwiseLink {
  sources::chingmu::RigwiseSender input;
  std::shared_ptr<RigwiseHub> hub;
};

class RigwiseRuntime {
 public:
  virtual ~RigwiseRuntime() = default;
  // Creates a hub with its input channel and dispatch thread; solved poses go to `frames`.
  // None when this build has no self-retarget runtime: the scene then runs as if it had no
  // self-retargeted actors.
  virtual std::optional<RigwiseLink> spawn(sources::EventSender frames, const std::filesystem::path& rigwise_dir,
                                           const std::filesystem::path& models_dir);
  // The native solver's interface versions as the local API writes them; null without a solver.
  virtual base::json::Value solver_info() { return {}; }
};

// The self-retarget runtime of plimo-rigwise: a hub with its dispatch thread, one worker per actor.
std::shared_ptr<RigwiseRuntime> rigwise_runtime_live();

// Says in the log which self-retargeted actor solves nothing and why, "{id}번 액터 '{name}':
// {reason}" (the hub's problems()): once the reason has held for kSettle, so a character being
// read or a performer not yet seen while a scene starts says nothing, and again when it changes.
// Fed by whatever ticks the runtime, with the problems asked after the runtime is released.
class RigwiseProblemLog {
 public:
  static constexpr std::chrono::seconds kSettle{3};
  void note(const std::map<std::uint32_t, std::string>& problems, std::span<const core::ActorStatus> actors,
            base::MonoTime now);

 private:
  struct Seen {
    std::string why;
    base::MonoTime since{};
    bool said = false;
  };
  std::map<std::uint32_t, Seen> seen_;
};

// ---- Webcam face tracking ----------------------------------------------------------------------

class FaceTracking {
 public:
  virtual ~FaceTracking() = default;
  // Publishes the settings the tracker reads live (preview, gains, refinement model, the
  // registered-faces store); called on every source synchronisation.
  virtual void publish_settings(const core::Settings& settings, const core::DataPaths& paths);
  // The process's face-tracking runtime folder; the first call in a process wins.
  virtual void set_runtime_folder(const std::filesystem::path& folder);
  // Moves a prepared face-tracking runtime into place when one waits.
  virtual void install_prepared_runtime(const std::filesystem::path& data_dir);
  virtual bool runtime_installed(const std::filesystem::path& data_dir);
  // Starts the download thread unless a download is under way.
  virtual void start_runtime_download(const std::filesystem::path& facecam_dir);
  // A failed download is no longer tried again (face tracking no longer uses the camera).
  virtual void stop_runtime_download_retries();
  // Starts the webcam face source ("plimo-src-face"); none when this build has no face tracker.
  virtual std::optional<sources::SourceHandle> spawn_source(const core::FaceCamera& camera,
                                                            const std::filesystem::path& people_store,
                                                            sources::EventSender frames);
};

// The face-tracking runtime's folder, installation and download (plimo-facecam over the
// program's HTTPS client), the tracker's live settings and the webcam source.
std::shared_ptr<FaceTracking> facecam_face_tracking();

// ---- The runtime's services --------------------------------------------------------------------

// Looks a host name up (no literals, no "localhost"): the first IPv4 address, or none.
using HostLookup = std::function<std::optional<platform::SocketAddr>(std::string_view host)>;

// Starts the ChingMu source through the isolated host child ("<exe> cm-host"), thread
// "plimo-src-chingmu".
using ChingMuHostSpawn =
    std::function<sources::SourceHandle(const core::ChingMuSettings& settings, sources::chingmu::ChingMuInputs inputs,
                                        sources::EventSender frames, const std::filesystem::path& exe)>;

struct RuntimeServices {
  std::shared_ptr<RigwiseRuntime> rigwise;
  std::shared_ptr<FaceTracking> face_tracking;
  // The program's own executable, which runs the isolated ChingMu host as "<exe> cm-host".
  std::function<std::optional<std::filesystem::path>()> own_executable;
  // The isolated ChingMu host; without one, ChingMu runs in this process.
  ChingMuHostSpawn chingmu_host;
  HostLookup host_lookup;
  // Paces the delayed saves and the size poll; must outlive the runtime.
  base::Clock* clock = &base::system_clock();
  // How long a shutdown waits for a recording being saved.
  std::chrono::seconds recording_stop_wait{600};
};

// The services of this build: the self-retarget runtime, webcam face tracking with its runtime's
// download, the executable of /proc/self/exe with the cm-host child, and
// the system's resolver.
RuntimeServices runtime_services_default();

}  // namespace plimo::app
