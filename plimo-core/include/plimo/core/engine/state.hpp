#pragma once
// The engine thread's own state, the commands that reach it and the two records it publishes.
// Only the engine thread touches EngineState; other threads see the shared status and preview.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plimo/base/channel.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/face.hpp"
#include "plimo/core/fingers.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/core/recording/session.hpp"
#include "plimo/core/source_events.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/vmc/bones.hpp"
#include "plimo/vmc/sender.hpp"
#include "plimo/vmc/sender_batch.hpp"

namespace plimo::core {

using base::MonoTime;
using base::Nanos;

inline constexpr std::uint64_t kMinDatagram = 512;
inline constexpr std::uint64_t kMaxDatagram = 65507;  // largest UDP payload over IPv4

inline std::size_t engine_clamp_datagram(std::uint64_t max_datagram) {
  return static_cast<std::size_t>(std::clamp(max_datagram, kMinDatagram, kMaxDatagram));
}

inline constexpr std::string_view kEngineThreadName = "plimo-engine";
inline constexpr std::string_view kEngineLogTarget = "plimo_core::engine";
inline constexpr std::size_t kEngineThreadStack = 2 * 1024 * 1024;

// Pacing of the tick's periodic phases.
inline constexpr Nanos kStatusPeriod = std::chrono::milliseconds(100);
inline constexpr Nanos kPreviewPeriod = std::chrono::milliseconds(16);
inline constexpr Nanos kHoldPeriod = Nanos(16'667'000);
inline constexpr Nanos kHoldMinAge = std::chrono::milliseconds(60);
inline constexpr Nanos kVrchatPeriod = std::chrono::milliseconds(16);

// Tables keyed by what the network sends stop taking new keys at this size, so a flood of
// made-up ids cannot grow the engine's memory or its status record without bound. Existing
// entries keep being updated.
inline constexpr std::size_t kMaxNetworkKeyedEntries = 1024;

// ---- Rates -------------------------------------------------------------------------------------

struct RateMeter {
  std::optional<MonoTime> last_at;
  std::optional<MonoTime> window_at;
  float hz = 0.0f;
  std::uint32_t count = 0;

  void update(MonoTime t);
};

// The meter's rate while its last frame is under 1 s old (or in the future), else 0.
float rate_meter_hz(const RateMeter& m, MonoTime now);

// Whole milliseconds from `t` to `now`; 0 when `t` lies in the future.
std::uint64_t engine_age_ms(MonoTime now, MonoTime t);

// ---- Actors ------------------------------------------------------------------------------------

// A glove hand's latest joints: joint j = 3 × finger + segment, thumb to little; mask bit j set
// when joint j holds a value.
struct HandState {
  std::optional<std::array<vmc::BonePose, kFingerJointCount>> joints;
  std::uint16_t mask = 0;
  std::optional<MonoTime> received_at;
  RateMeter rate;
};

struct ActorRuntime {
  std::optional<vmc::HumanoidPose> pose;
  HandState left_hand;
  HandState right_hand;
  std::optional<FaceFrame> face_frame;
  Actor actor;
  std::optional<MonoTime> body_at;
  std::optional<MonoTime> body_next_at;
  std::optional<MonoTime> face_at;
  std::optional<MonoTime> face_next_at;
  std::optional<MonoTime> last_sent_at;
  std::optional<MonoTime> vrchat_sent_at;
  std::vector<platform::SocketAddr> output_addrs;
  RateMeter body_rate;
  RateMeter face_rate;
  std::shared_ptr<const FingerModel> loaded_model;
  std::uint64_t frames_sent = 0;
  bool on_playback = false;
};

struct GloveEntry {
  std::string name;
  std::optional<float> battery;
  RateMeter rate;
  std::array<float, 15> bend{};
  bool connected = false;
};

struct PropRuntime {
  Quat rotation;  // (0, 0, 0, 1) until the first sample
  Vec3 position;
  bool tracked = false;
  std::optional<MonoTime> seen_at;
  RateMeter rate;
  std::string name;
};

// ---- Sources -----------------------------------------------------------------------------------

struct SourceStatusEntry {
  std::string detail;
  events::SourceState state;
  MonoTime since{};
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

using SourceKey = std::pair<std::uint32_t, SourceBackend>;  // (source id, backend)
using GloveKey = std::pair<std::uint32_t, std::uint8_t>;    // (performer, hand 1 left / 2 right)

// ---- Recording ---------------------------------------------------------------------------------

struct TrackPending {
  MonoTime since{};
};
struct TrackSkipped {};
struct TrackOpen {
  std::vector<std::uint8_t> bones;
};
using TrackState = std::variant<TrackPending, TrackSkipped, TrackOpen>;

struct RecordingTrack {
  std::array<vmc::BonePose, vmc::kHumanBoneCount> stage{};  // identity rotation, zero position
  TrackState state;
  std::vector<std::uint8_t> fingers;
  bool face = false;
  bool props = false;
  std::vector<std::string> prop_names;  // the props the track carries, fixed when it opens
  std::uint32_t actor = 0;
  // The writer's number for this track: its place in the take as started. Tracks of actors that
  // leave the scene are dropped from the list, so the list position cannot name the file.
  std::size_t slot = 0;
};

inline constexpr std::uint8_t kChannelBody = 1;
inline constexpr std::uint8_t kChannelBlend = 2;
inline constexpr std::uint8_t kChannelFingers = 4;
inline constexpr std::uint8_t kChannelProps = 8;
inline constexpr std::uint8_t kChannelsAll = 15;

struct ActiveRecording {
  SessionWriter writer;
  std::string name;
  std::vector<RecordingTrack> tracks;
  std::filesystem::path folder;
  std::vector<float> body_scratch;
  std::vector<float> blend_scratch;
  std::vector<float> finger_scratch;
  std::vector<float> prop_scratch;
  std::optional<std::string> last_error;
  MonoTime started_at{};
  MonoTime next_sample_at{};
  Nanos interval{};
  std::uint64_t frames = 0;
  float fps = 60.0f;
  std::uint8_t channels = kChannelsAll;
};

// ---- Published records -------------------------------------------------------------------------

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
  std::uint64_t frames = 0;
  std::vector<std::uint32_t> actors;
  std::optional<std::string> last_error;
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
};

// The status record behind its read-write lock. Readers copy; the engine swaps a whole record.
class SharedStatus {
 public:
  EngineStatus read() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  template <class F>
  auto with(F&& f) const {
    std::shared_lock lock(mu_);
    return f(value_);
  }
  void replace(EngineStatus&& next) {
    {
      std::unique_lock lock(mu_);
      std::swap(value_, next);
    }
    // `next` now holds the previous record and is freed outside the lock.
  }

 private:
  mutable std::shared_mutex mu_;
  EngineStatus value_;
};

struct PreviewEntry {
  std::uint32_t actor = 0;
  vmc::HumanoidPose pose;
};

struct LivePreview {
  std::atomic<std::uint64_t> wanted{0};  // written by the UI's live thread

  std::uint64_t seq() const {
    std::shared_lock lock(mu);
    return seq_;
  }
  std::vector<PreviewEntry> entries() const {
    std::shared_lock lock(mu);
    return entries_;
  }
  // Bumps seq and swaps the list in; the old list is freed outside the lock.
  void publish(std::vector<PreviewEntry>&& next) {
    {
      std::unique_lock lock(mu);
      ++seq_;
      std::swap(entries_, next);
    }
  }

  mutable std::shared_mutex mu;

 private:
  std::uint64_t seq_ = 0;
  std::vector<PreviewEntry> entries_;
};

// ---- Commands ----------------------------------------------------------------------------------

// Host names resolved by the runtime before reconfiguring; the port of an address is unused.
using HostTable = std::map<std::string, std::optional<platform::SocketAddr>, std::less<>>;

namespace cmd {

struct Reconfigure {
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<const Scene> scene;
  HostTable hosts;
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
};
struct StopRecording {
  std::optional<base::OneshotSender<SavedTake>> reply;
};
struct Shutdown {};

}  // namespace cmd

using EngineCommand = std::variant<cmd::Reconfigure, cmd::SetOutputPaused, cmd::SetPlaybackTargets, cmd::StartRecording,
                                   cmd::StopRecording, cmd::Shutdown>;

// ---- The engine's state ------------------------------------------------------------------------

struct EngineState {
  std::optional<ActiveRecording> recording;
  std::filesystem::path models_dir;
  std::filesystem::path default_take_dir;
  osc::OscBundleWriter bundle{1400};
  std::vector<ActorRuntime> actors;
  std::vector<PropRuntime> props;
  std::vector<platform::SocketAddr> props_outputs;
  std::vector<base::NamedThread> save_threads;
  vmc::VmcSender vmc;
  // IPv6 destinations cannot be reached from the IPv4 socket; they leave through this one when
  // it is open.
  vmc::VmcSender vmc6;
  // The datagrams of the send group being written, one batch per sender, flushed when the group
  // is complete; with batching off each datagram leaves on its own system call.
  vmc::VmcSendBatch vmc_batch;
  vmc::VmcSendBatch vmc6_batch;
  bool batch_sends = true;
  std::optional<std::vector<platform::SocketAddr>> playback_targets;
  MonoTime started_at{};  // time base of the VMC time value
  MonoTime last_status_at{};
  MonoTime last_preview_at{};
  MonoTime last_hold_at{};
  std::optional<platform::SocketAddr> vrchat_target;
  Settings settings;
  Scene scene;
  HostTable hosts;
  std::map<SourceKey, std::vector<std::size_t>> body_routes;
  std::map<std::uint32_t, std::vector<std::size_t>> face_routes;
  std::map<GloveKey, std::vector<std::size_t>> finger_routes;
  std::map<SourceKey, std::vector<std::size_t>> prop_routes;
  // A null model records a file that could not be read, so it is not read again.
  std::map<std::string, std::shared_ptr<const FingerModel>, std::less<>> finger_models;
  std::map<DiscoveryKey, std::vector<events::Discovered>> discovered;
  std::map<SourceKey, RateMeter> subject_rates;
  std::map<std::uint32_t, RateMeter> face_rates;
  std::map<std::string, SourceStatusEntry, std::less<>> source_status;
  std::map<GloveKey, GloveEntry> gloves;
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  std::shared_ptr<LivePreview> live = std::make_shared<LivePreview>();
  bool output_paused = false;
  bool props_on_playback = false;
  std::uint64_t tick_failures = 0;
  base::Clock* clock = &base::system_clock();
};

}  // namespace plimo::core
