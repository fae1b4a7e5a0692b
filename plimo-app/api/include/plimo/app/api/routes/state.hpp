#pragma once
// The live state: the typed snapshot built from the engine's published status, its text as the
// window's "telemetry", its JSON object for GET /v1/state and the event stream's "state"
// events, the live block of an actor, and the fixed list of the six tracking sources for
// GET /v1/sources and the "sources" events.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/host.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/app/runtime/take_view.hpp"
#include "plimo/app/runtime/views/live.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/engine/status.hpp"
#include "plimo/core/pose.hpp"

namespace plimo::app::api {

// One source of the engine's source map.
struct SourceEntry {
  std::string state;                 // "stopped", "connecting", "connected", "retrying", "error"
  std::optional<std::string> error;  // the Error state's text
  std::string detail;
  // Its receivers that get nothing, each also said in the error or the detail: the window's
  // device card shows them while another receiver of the source is fine.
  std::vector<std::string> not_receiving;
  bool operator==(const SourceEntry&) const = default;
};

// One actor of the engine's status.
struct ActorEntry {
  std::uint32_t id = 0;
  std::string name;
  bool enabled = false;
  float body_hz = 0.0f;
  float face_hz = 0.0f;
  std::array<float, 2> hand_hz{};  // left, right
  std::optional<std::uint64_t> body_age_ms;
  std::optional<std::uint64_t> pose_age_ms;
  std::uint64_t frames_sent = 0;
  std::vector<std::string> targets;
  bool on_playback = false;
  // Why a self-retargeted actor solves no body frames now (the Rigwise status's words).
  std::optional<std::string> rigwise_problem;
  // Why the inputs it takes from get nothing (a receiver whose port another of ours holds).
  std::vector<std::string> not_receiving;
  // The last face frame's 52 values to hundredths, while it is younger than 1 s.
  std::optional<std::vector<float>> face;
  // The stick figure of the last pose, while it is younger than 3 s (and when asked for).
  std::optional<core::SkeletonLayout> skeleton;
};

struct GloveDto {
  std::uint32_t performer = 0;
  bool left = false;
  std::string name;
  std::optional<float> battery;
  float hz = 0.0f;
  std::array<float, 15> bend{};
};

// The typed live snapshot.
struct StatusSnapshot {
  std::optional<PlayerStatus> player;
  std::vector<views::SourceDiscovery> discovered;  // always the 12 lists
  std::vector<ActorEntry> actors;
  std::vector<GloveDto> gloves;
  std::vector<core::PropStatus> props;
  core::RecordingStatus recording;
  std::vector<views::SubjectRate> subject_hz;
  std::optional<std::string> last_send_error;
  std::map<std::string, SourceEntry, std::less<>> sources;
  std::uint64_t datagrams = 0;
  std::uint64_t send_errors = 0;
  std::map<std::uint32_t, float> face_hz;
  float pps = 0.0f;
  bool output_paused = false;
  bool playback_active = false;
};

// "stopped", "connecting", "connected", "retrying", "error".
std::string_view source_state_text(core::events::SourceStateKind kind);

// The snapshot of a status copy. `skeletons` false leaves every actor's figure out (the callers
// that drop the figures need not build them).
StatusSnapshot sources_view(const core::EngineStatus& status, float pps, std::optional<PlayerStatus> player,
                            bool skeletons = true);

// The state object: sources, discovered, actors, gloves, props, datagrams, pps, send_errors,
// last_send_error, output_paused, playback_active, recording, face_hz, subject_hz, player,
// scene; the actors' "skeleton" only with `skeleton`.
json::Value status_snapshot_to_value(const StatusSnapshot& snapshot, std::optional<float> pps,
                                     const std::optional<std::string>& scene, bool skeleton);

// The same object written as compact JSON text straight from the snapshot, byte for byte what
// writing the value gives (32-bit floats widened); the event stream's state events use it.
void status_snapshot_to_json(json::Writer& w, const StatusSnapshot& snapshot, std::optional<float> pps,
                             const std::optional<std::string>& scene, bool skeleton);

// The window's "telemetry" written by the same code: the state's members without "scene", every
// actor's "skeleton" (null when it has none), the snapshot's own pps, and 32-bit floats in their
// shortest form (null for one that is not finite).
void telemetry_to_json(json::Writer& w, const StatusSnapshot& snapshot);

// The live state of the open scene; NO_SCENE_OPEN without one.
base::Result<json::Value, ApiError> state_view(ApiServer& server, bool skeleton);
// The same as compact JSON text.
base::Result<std::string, ApiError> state_view_text(ApiServer& server, bool skeleton);

using SourceStatusMap = std::map<std::string, core::SourceStatusEntry, std::less<>>;

// A receiver that shares its port with another running receiver of ours and so gets nothing.
// Which of the two holds the port is seen from the face or glove input's status: bound, or
// refused the port. A VMC listener's own refusal is soon hidden by another listener's "받는 중";
// of two VMC listeners the first in the list holds the port (they bind in that order).
struct SilentReceiver {
  std::string_view source;                // "vmc_in", "face", "fingers"
  std::optional<std::uint32_t> listener;  // a VMC listener's id
  std::string listener_name;
  std::string why;  // "VMC 입력 'In2'은(는) 받지 못해요: 포트 39541은(는) 휴대폰 얼굴 입력도 쓰고 있어요. …"
};
std::vector<SilentReceiver> silent_receivers(const core::Settings& settings, const SourceStatusMap& sources);
// Says it in the source's entry: as the face or glove input's error while it is in error, after
// the VMC input's error while that is in error, after the detail otherwise.
void note_silent_receivers(std::span<const SilentReceiver> silent, std::string_view source, SourceEntry& entry);
// Why each of the scene's actors gets nothing from its inputs, by id (only those that get nothing).
std::map<std::uint32_t, std::vector<std::string>> actors_not_receiving(std::span<const core::Actor> actors,
                                                                       std::span<const SilentReceiver> silent);
// All in a snapshot: the receivers that get nothing in their sources' entries, and each actor's
// Rigwise problem (of rigwise_problems) and silent inputs (of actors_not_receiving).
void note_live_problems(StatusSnapshot& snapshot, std::span<const SilentReceiver> silent,
                        const std::map<std::uint32_t, std::string>& problems,
                        const std::map<std::uint32_t, std::vector<std::string>>& not_receiving);

// Why each self-retargeted actor solves no body frames now, by actor id: no usable character,
// no frame of its performer yet, or frames refused; asked of the Rigwise hub after the runtime
// is released (the hub waits for each actor's solve).
std::map<std::uint32_t, std::string> rigwise_problems(ApiServer& server);

// The actor's JSON with "live" added last: its rates, ages, frames sent, targets, playback flag
// and Rigwise problem (from `problems`) from the actor's status, or null when the engine has no
// status for it. "not_receiving", there only then, lists why an input the actor takes from gets
// nothing. `occurrence` picks among statuses of the actor's id (actors that share an id, in
// scene order): 0 for the first.
json::Value actor_live_view(const core::Actor& actor, std::span<const core::ActorStatus> statuses,
                            const std::map<std::uint32_t, std::string>& problems = {},
                            std::span<const SilentReceiver> silent = {}, std::size_t occurrence = 0);

// The six sources (chingmu, optitrack, vicon, vmc_in, face, fingers), each {"key", "label",
// "enabled", "state", "error", "detail"}; a source without a status is "stopped".
json::Value source_state_view(const core::Settings& settings, const SourceStatusMap& sources);

// The "sources" event's payload: the six sources, or null while no scene is open.
json::Value sources_event_value(ApiHost& host);

// GET /v1/state (query fields, skeleton).
base::Result<json::Value, ApiError> get_state(ApiServer& server, const ApiRequest& request);
// GET /v1/sources.
base::Result<json::Value, ApiError> list_sources(ApiServer& server, const ApiRequest& request);

}  // namespace plimo::app::api
