#pragma once
// What the engine publishes: the status record for the user interface and the local API, and
// the live preview of the actors' skeletons. Each is a whole snapshot that never changes once
// published; a newer one has a larger seq.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/core/face.hpp"
#include "plimo/core/source_events.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::core {

struct SourceStatusEntry {
  std::string detail;
  events::SourceState state;
  base::MonoTime since{};
};

// Subjects and Props lists are kept per backend; the other kinds under backend 0.
struct DiscoveryKey {
  events::DiscoveryKindTag tag = events::DiscoveryKindTag::Subjects;
  SourceBackend backend = SourceBackend::Chingmu;

  static DiscoveryKey of(const events::DiscoveryKind& k) {
    return {k.tag, k.has_backend() ? k.backend : SourceBackend::Chingmu};
  }
  events::DiscoveryKind kind() const { return {tag, backend}; }
  friend auto operator<=>(const DiscoveryKey&, const DiscoveryKey&) = default;
};

struct ActorStatus {
  std::uint32_t id = 0;
  std::string name;
  bool enabled = false;
  bool on_playback = false;
  std::vector<std::string> targets;
  std::uint64_t frames_sent = 0;
  float body_hz = 0.0f;
  float face_hz = 0.0f;
  float left_hand_hz = 0.0f;
  float right_hand_hz = 0.0f;
  std::optional<std::uint64_t> body_age_ms;
  std::optional<std::uint64_t> pose_age_ms;
  std::optional<std::uint64_t> face_age_ms;
  std::optional<std::uint64_t> left_hand_age_ms;
  std::optional<std::uint64_t> right_hand_age_ms;
  std::optional<vmc::HumanoidPose> skeleton;
  std::optional<FaceFrame> face;
};

struct GloveStatusItem {
  std::uint32_t performer = 0;
  std::uint8_t hand = 1;
  std::string name;
  std::optional<float> battery;
  float hz = 0.0f;
  std::array<float, 15> bend{};
  bool connected = false;
};

struct PropStatus {
  std::string name;
  std::array<float, 3> pos{};
  float hz = 0.0f;
  bool tracked = false;
};

struct RecordingStatus {
  bool active = false;
  std::string take;
  float elapsed_s = 0.0f;
  std::uint64_t frames = 0;  // of all the take's actors together
  std::vector<std::uint32_t> actors;
  std::optional<std::string> last_error;
  std::vector<std::uint64_t> actor_frames;  // each actor's, in the order of `actors`
};

struct EngineStatus {
  std::vector<ActorStatus> actors;
  std::vector<GloveStatusItem> gloves;
  std::vector<PropStatus> props;
  RecordingStatus recording;
  std::map<std::string, SourceStatusEntry, std::less<>> sources;
  std::map<DiscoveryKey, std::vector<events::Discovered>> discovered;
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t send_errors = 0;
  std::optional<std::string> last_send_error;
  std::map<std::uint32_t, float> face_hz;
  std::map<std::pair<SourceBackend, std::uint32_t>, float> subject_hz;
  std::uint64_t tick_failures = 0;
  bool output_paused = false;
  bool playback_active = false;
  // 1 for the first record the engine publishes, one more for each after it; 0 before any.
  std::uint64_t seq = 0;
  // The generation of the last Reconfigure the engine had applied when it built this record.
  std::uint64_t applied_generation = 0;
};

struct PreviewEntry {
  std::uint32_t actor = 0;
  vmc::HumanoidPose pose;
};

// The skeletons of the actors with recent input.
struct LivePreview {
  std::uint64_t seq = 0;  // as EngineStatus::seq
  std::vector<PreviewEntry> entries;
};

}  // namespace plimo::core
