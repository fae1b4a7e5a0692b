#pragma once
// The engine thread's own state and the boxes it publishes through. Only the engine thread
// touches EngineState; other threads see the published snapshots.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "plimo/core/engine/engine.hpp"
#include "plimo/core/engine/status.hpp"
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

// A hand whose glove sent nothing for this long has gone quiet: the body source's fingers of
// that side come back, as the hand's rate shows 0 Hz after the same time.
inline constexpr Nanos kGloveQuietAfter = std::chrono::seconds(1);

// True while the hand's glove data is recent enough to stand in for the body's fingers at `now`.
inline bool hand_glove_live(const HandState& hand, MonoTime now) {
  return hand.received_at && (*hand.received_at > now || now - *hand.received_at < kGloveQuietAfter);
}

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
  // Counts of the poses, face frames and glove frames taken in; a take's sampler tells fresh
  // input from what it already wrote by them.
  std::uint64_t body_seq = 0;
  std::uint64_t face_seq = 0;
  std::uint64_t hands_seq = 0;
  bool on_playback = false;
};

// The last "/VMC/Ext/T" value that went to one output address.
struct OutputTime {
  platform::SocketAddr addr;
  float seconds = 0.0f;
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

using SourceKey = std::pair<std::uint32_t, SourceBackend>;  // (source id, backend)
using GloveKey = std::pair<std::uint32_t, std::uint8_t>;    // (performer, hand 1 left / 2 right)

// ---- Recording ---------------------------------------------------------------------------------

struct TrackPending {
  MonoTime since{};
};
struct TrackSkipped {};
struct TrackOpen {
  std::vector<std::uint8_t> bones;  // every bone the body group can carry, in the record's order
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
  std::uint64_t frames = 0;  // given to the writer
  // Bones of the stage holding a value the body source sent, and finger bones holding one from a
  // glove: what the take keeps of its layout when it is finished.
  std::uint64_t body_seen = 0;
  std::uint64_t glove_seen = 0;
  std::uint64_t next_slot = 0;  // the take's slot this track writes next
  // The actor's input counts when the track last wrote; none yet before its first frame, so what
  // the actor holds at the start counts as new.
  std::uint64_t body_seq = UINT64_MAX;
  std::uint64_t face_seq = UINT64_MAX;
  std::uint64_t hands_seq = UINT64_MAX;
  bool started = false;  // a frame with data was written
  // A pose the track had not written yet when the next one came, while its own slot was still
  // to be written: it goes into that slot and the newer one into the next.
  std::optional<vmc::HumanoidPose> carry;
  MonoTime carry_at{};
  std::uint64_t carry_seq = 0;
  // Props added after the track opened: its layout cannot take them. Their names and the
  // stretches in which they came in are said when the take is saved.
  std::vector<std::string> left_out_names;
  std::vector<LostSpan> left_out;
  std::uint64_t left_out_slot = UINT64_MAX;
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
  // When the tick must sample next: the grid time of `slot`, or the end of its window while a
  // track still waits for input that is a little late.
  MonoTime next_sample_at{};
  Nanos interval{};
  std::uint64_t slot = 0;  // the next grid slot: time started_at + slot × interval
  bool waiting = false;    // a track waits for the current slot's input: sample after every event
  std::uint64_t frames = 0;
  float fps = 60.0f;
  std::uint8_t channels = kChannelsAll;
};

// ---- Published records -------------------------------------------------------------------------

// The latest snapshot of a published record. Only the pointer is swapped under the lock, so a
// reader never holds up the engine for longer than a pointer copy, and never runs code under it.
template <class T>
class SnapshotBox {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<const T> next) {
    {
      std::lock_guard lock(mu_);
      value_.swap(next);
    }
    // `next` now holds the previous snapshot: whoever drops the last reference frees it.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_ = std::make_shared<const T>();
};

// The status record as the engine last published it.
class SharedStatus {
 public:
  std::shared_ptr<const EngineStatus> snapshot() const { return box_.load(); }
  // A copy of the latest record, made outside the lock.
  EngineStatus read() const { return *box_.load(); }
  // Stamps the record with the next sequence number and publishes it (engine thread only).
  void replace(EngineStatus&& next) {
    next.seq = ++seq_;
    box_.store(std::make_shared<const EngineStatus>(std::move(next)));
  }

 private:
  SnapshotBox<EngineStatus> box_;
  std::uint64_t seq_ = 0;
};

// The live preview as the engine last published it, and whether anyone is watching.
class SharedPreview {
 public:
  std::atomic<std::uint64_t> wanted{0};  // written by the UI's live thread

  std::shared_ptr<const LivePreview> snapshot() const { return box_.load(); }
  std::uint64_t seq() const { return box_.load()->seq; }
  std::vector<PreviewEntry> entries() const { return box_.load()->entries; }
  // Publishes the list under the next sequence number (engine thread only).
  void publish(std::vector<PreviewEntry>&& next) {
    auto frame = std::make_shared<LivePreview>();
    frame->seq = ++seq_;
    frame->entries = std::move(next);
    box_.store(std::move(frame));
  }

 private:
  SnapshotBox<LivePreview> box_;
  std::uint64_t seq_ = 0;
};

// The generation of the last Reconfigure applied, for callers waiting for theirs. The engine
// takes the lock only to store the number; waiters sleep on the condition outside it.
class AppliedGenerations {
 public:
  void applied(std::uint64_t generation) {
    {
      std::lock_guard lock(mu_);
      if (generation > value_) value_ = generation;
    }
    cv_.notify_all();
  }
  // The engine has ended: nothing more will be applied.
  void ended() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  bool has_ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // True once `generation` (or a later one) was applied; false when the clock reaches
  // `deadline` first or the engine ends without it.
  bool wait(std::uint64_t generation, base::Clock& clock, MonoTime deadline) {
    std::unique_lock lock(mu_);
    while (value_ < generation && !ended_) {
      if (clock.now() >= deadline) return false;
      clock.wait_until(cv_, lock, deadline);
    }
    return value_ >= generation;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t value_ = 0;
  bool ended_ = false;
};

using EngineCommandSender = base::Sender<EngineCommand>;
using EngineCommandReceiver = base::Receiver<EngineCommand>;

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
  // A held pose goes out at the tick's time and a late pose at its earlier receive time, so the
  // time value per address is kept to never send one smaller than the last.
  std::vector<OutputTime> output_times;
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
  // The models of the last Reconfigure; used by engine_reconfigure to prepare commands on the
  // engine's own thread (tests).
  FingerModelCache finger_models;
  std::map<DiscoveryKey, std::vector<events::Discovered>> discovered;
  std::map<SourceKey, RateMeter> subject_rates;
  std::map<std::uint32_t, RateMeter> face_rates;
  std::map<std::string, SourceStatusEntry, std::less<>> source_status;
  std::map<GloveKey, GloveEntry> gloves;
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  std::shared_ptr<SharedPreview> live = std::make_shared<SharedPreview>();
  std::shared_ptr<AppliedGenerations> applied = std::make_shared<AppliedGenerations>();
  std::uint64_t applied_generation = 0;
  bool output_paused = false;
  bool props_on_playback = false;
  std::uint64_t tick_failures = 0;
  base::Clock* clock = &base::system_clock();
};

}  // namespace plimo::core
