#pragma once
// What tracking sources send to the engine, and what every source thread holds: the one event
// type, the state words and discovery lists, the thread's context with its stop and error flags,
// the handle that stops a source, the three send operations, and the readers of the state,
// discovery-kind and backend names used when these values travel as JSON text.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plimo/base/channel.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/config/source_ref.hpp"
#include "plimo/core/face.hpp"
#include "plimo/core/fingers.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::core::events {

namespace json = base::json;
using base::MonoTime;
using core::PropSourceId;
using core::SourceBackend;

// Source names: the `source` of Status and Discovered events and the tail of "plimo-src-<name>".
inline constexpr std::string_view kSourceChingmu = "chingmu";
inline constexpr std::string_view kSourceOptitrack = "optitrack";
inline constexpr std::string_view kSourceVicon = "vicon";
inline constexpr std::string_view kSourceVmcIn = "vmc_in";
inline constexpr std::string_view kSourceFace = "face";  // phone apps and webcam alike
inline constexpr std::string_view kSourceFingers = "fingers";

// The engine's frames channel and the glove channel that the glove-tap thread reads.
inline constexpr std::size_t kFramesChannelCapacity = 4096;
inline constexpr std::size_t kGloveChannelCapacity = 1024;
// How long a status send waits on a full channel before the status is given up.
inline constexpr std::chrono::milliseconds kStatusSendTimeout{200};

// ---- State words -------------------------------------------------------------------------------

enum class SourceStateKind : std::uint8_t { Stopped, Connecting, Connected, Retrying, Error };

struct SourceState {
  SourceStateKind kind = SourceStateKind::Stopped;
  std::string error;  // the message shown to the user; Error only

  static SourceState stopped() { return {SourceStateKind::Stopped, {}}; }
  static SourceState connecting() { return {SourceStateKind::Connecting, {}}; }
  static SourceState connected() { return {SourceStateKind::Connected, {}}; }
  static SourceState retrying() { return {SourceStateKind::Retrying, {}}; }
  static SourceState failed(std::string message) { return {SourceStateKind::Error, std::move(message)}; }

  bool is_error() const { return kind == SourceStateKind::Error; }
  friend bool operator==(const SourceState&, const SourceState&) = default;
};

enum class DiscoveryKindTag : std::uint8_t { Subjects, Props, FaceDevices, Gloves };

// What a Discovered list holds; subjects and props say which backend they come from.
struct DiscoveryKind {
  DiscoveryKindTag tag = DiscoveryKindTag::Subjects;
  SourceBackend backend = SourceBackend::Chingmu;  // Subjects and Props only

  static DiscoveryKind subjects(SourceBackend b) { return {DiscoveryKindTag::Subjects, b}; }
  static DiscoveryKind props(SourceBackend b) { return {DiscoveryKindTag::Props, b}; }
  static DiscoveryKind face_devices() { return {DiscoveryKindTag::FaceDevices, SourceBackend::Chingmu}; }
  static DiscoveryKind gloves() { return {DiscoveryKindTag::Gloves, SourceBackend::Chingmu}; }

  bool has_backend() const { return tag == DiscoveryKindTag::Subjects || tag == DiscoveryKindTag::Props; }
  friend bool operator==(const DiscoveryKind& a, const DiscoveryKind& b) {
    return a.tag == b.tag && (!a.has_backend() || a.backend == b.backend);
  }
};

// One found device, subject, prop or glove hand.
struct Discovered {
  std::uint32_t id = 0;
  std::string name;
  std::string detail;
  friend bool operator==(const Discovered&, const Discovered&) = default;
};

// ---- A source's share of the frames channel --------------------------------------------------

// All sources share the one frames channel, served first come, first served. A source may have at
// most this many data events (Pose, Face, Fingers, Prop) waiting there or in the engine's hands;
// the next ones are dropped and counted until the engine has taken some. So a flooded source puts
// at most this many events in front of another source's frames.
inline constexpr std::uint32_t kSourceEventsWaitingMax = 16;

// One source's count of waiting data events and of those it dropped for want of room.
struct QueueShare {
  std::atomic<std::uint32_t> waiting{0};
  std::atomic<std::uint64_t> dropped{0};
};

// A data event's place in its source's share, given back when the event is destroyed (consumed
// by the engine or dropped with the channel). A copy holds no place.
class ShareHold {
 public:
  ShareHold() = default;
  explicit ShareHold(std::shared_ptr<QueueShare> share) noexcept : share_(std::move(share)) {}
  ShareHold(const ShareHold&) noexcept {}
  ShareHold(ShareHold&&) noexcept = default;
  ShareHold& operator=(const ShareHold& o) noexcept {
    if (this != &o) release();
    return *this;
  }
  ShareHold& operator=(ShareHold&& o) noexcept {
    if (this != &o) {
      release();
      share_ = std::move(o.share_);
    }
    return *this;
  }
  ~ShareHold() { release(); }

  bool holds() const { return share_ != nullptr; }
  void release() noexcept {
    if (share_) {
      share_->waiting.fetch_sub(1, std::memory_order_relaxed);
      share_.reset();
    }
  }

 private:
  std::shared_ptr<QueueShare> share_;
};

// ---- Events --------------------------------------------------------------------------------------

using FingerJoints = std::array<vmc::BonePose, core::kFingerJointCount>;
// A Fingers frame: a glove's 21 channel values held inline, or the 15 finger joint transforms
// (thumb proximal first) that the self-retarget runtime solved, held in a block of their own.
using FingerFrame = std::variant<core::GloveValues, std::unique_ptr<FingerJoints>>;

// Glove performer ids run up to this; Fingers events of self-retargeted actors carry
// kRigwisePerformerBase + the actor id.
inline constexpr std::uint32_t kRigwisePerformerBase = 0x40000000;

namespace ev {

struct Pose {
  std::unique_ptr<vmc::HumanoidPose> pose;
  PropSourceId source;  // (backend, subject id)
  MonoTime received{};
  ShareHold hold{};
};

struct Face {
  core::FaceFrame frame;
  MonoTime received{};
  std::uint32_t slot = 0;  // the face source number an actor selects
  ShareHold hold{};
};

struct Fingers {
  FingerFrame frame;
  MonoTime received{};
  std::uint32_t performer = 0;
  std::uint8_t hand = 1;  // 1 left, 2 right
  ShareHold hold{};
};

struct Prop {
  MonoTime received{};
  core::Quat rotation;
  core::Vec3 position;  // metres
  bool tracked = false;
  PropSourceId prop;
  ShareHold hold{};
};

struct Status {
  std::string detail;
  SourceState state;
  std::string_view source;  // one of the static source names
};

struct Discovered {
  std::vector<events::Discovered> items;  // the whole current list of this kind
  std::string_view source;
  DiscoveryKind kind;
};

struct GloveStatus {
  std::string performer_name;
  std::optional<float> battery;  // a fraction, 1 is full; only a finite, non-negative report
  std::int32_t performer = 0;    // never negative
  bool active = true;
  std::uint8_t hand = 1;  // 1 left, 2 right
};

}  // namespace ev

using SourceEvent =
    std::variant<ev::Pose, ev::Face, ev::Fingers, ev::Prop, ev::Status, ev::Discovered, ev::GloveStatus>;
using EventSender = base::Sender<SourceEvent>;
using EventReceiver = base::Receiver<SourceEvent>;

// ---- Context and handle --------------------------------------------------------------------------

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// What a source thread works with. Copies are cheap and share both flags; each holds its own
// sender on the same channel.
struct SourceContext {
  EventSender events;
  std::string_view name;              // static source name
  SharedFlag stop;                    // set by whoever stops the source, or by a send that finds no receiver
  SharedFlag errored;                 // true while the last status sent was an Error
  std::shared_ptr<QueueShare> share;  // this source's data events in the channel; none: no limit
  // Set before the stop flag when the source is retired while others of its kind run on: it
  // ends without reporting Stopped, which would speak for those others too. None: never.
  SharedFlag quiet{};

  bool stopped() const { return stop->load(std::memory_order_relaxed); }
  bool is_errored() const { return errored->load(std::memory_order_relaxed); }
  // The acquire on the stop flag makes the quiet flag set before it visible.
  bool quietly_stopped() const {
    return quiet && stop->load(std::memory_order_acquire) && quiet->load(std::memory_order_relaxed);
  }
  // Data events dropped because the source already had its share waiting.
  std::uint64_t dropped() const { return share ? share->dropped.load(std::memory_order_relaxed) : 0; }
  SourceContext duplicate() const { return *this; }
};

struct NewSourceContext {
  SourceContext context;
  SharedFlag stop;   // the same flag, for the SourceHandle
  SharedFlag quiet;  // likewise
};

// Fresh flags, all false, and a fresh share; the sender is taken over.
NewSourceContext source_context_new(std::string_view name, EventSender events);

// Data events (everything but Status): waits while the channel is full. A Pose, Face, Fingers or
// Prop when the source already has kSourceEventsWaitingMax of them waiting is dropped and
// counted. When the channel has no receiver any more, sets the stop flag and drops the event.
void source_send(SourceContext& ctx, SourceEvent event);

// Gives the event's place in its source's share back now, for a holder that keeps events.
void source_event_release(SourceEvent& event);

// Status events: waits at most 200 ms on a full channel. A failure hands the event back; the
// stop flag is not touched.
base::Result<base::Ok, SourceEvent> source_send_timeout(EventSender& sender, SourceEvent event);

// Sets the errored flag to state.is_error(), then sends the status with the timed send; a status
// that cannot be sent is dropped.
void source_report_status(SourceContext& ctx, SourceState state, std::string detail);

// Where a source body's data events go: the thread's context, or a collector in tests.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void send(SourceEvent&& event) = 0;
};

class ContextSink final : public EventSink {
 public:
  explicit ContextSink(SourceContext& ctx) : ctx_(ctx) {}
  void send(SourceEvent&& event) override { source_send(ctx_, std::move(event)); }

 private:
  SourceContext& ctx_;
};

// The runtime's hold on one source thread. Dropping it stops and joins the thread.
class SourceHandle {
 public:
  // `quiet` is the context's flag of that name; `ended` is set by the thread as its last act.
  // Either may be none.
  SourceHandle(std::string_view name, SharedFlag stop, base::NamedThread thread, SharedFlag quiet = {},
               SharedFlag ended = {})
      : name_(name),
        stop_(std::move(stop)),
        quiet_(std::move(quiet)),
        ended_(std::move(ended)),
        thread_(std::move(thread)) {}
  SourceHandle(SourceHandle&&) noexcept = default;
  SourceHandle& operator=(SourceHandle&& o) noexcept;
  SourceHandle(const SourceHandle&) = delete;
  SourceHandle& operator=(const SourceHandle&) = delete;
  ~SourceHandle();

  std::string_view name() const { return name_; }
  // True until the thread has been joined.
  bool joinable() const { return thread_.joinable(); }
  // Sets the stop flag and waits for the thread to end. Returns at once when already joined.
  void stop();
  // Sets the stop flag without waiting, so several threads can be told first and joined after
  // (by dropping their handles). Quietly: the thread ends without reporting Stopped.
  void signal_stop(bool quietly = false);
  // The thread's body has returned: joining it now takes no wait.
  bool finished() const { return thread_.finished(); }
  // Set once the thread is done with everything it held (sockets included); none when the
  // thread was started without one.
  const SharedFlag& ended() const { return ended_; }

 private:
  std::string_view name_;
  SharedFlag stop_;
  SharedFlag quiet_;
  SharedFlag ended_;
  base::NamedThread thread_;
};

void source_handle_stop(SourceHandle& handle);

// ---- Names as JSON text ------------------------------------------------------------------------

inline constexpr std::string_view kSourceStateNames[] = {"Stopped", "Connecting", "Connected", "Retrying", "Error"};
inline constexpr std::string_view kDiscoveryKindNames[] = {"Subjects", "Props", "FaceDevices", "Gloves"};

// Exact, case-sensitive; any other text fails with "unknown variant `{}`, expected one of ...".
base::Result<SourceStateKind, json::ReadError> source_state_from_name(std::string_view name);
base::Result<DiscoveryKindTag, json::ReadError> discovery_kind_from_name(std::string_view name);
base::Result<SourceBackend, json::ReadError> source_backend_from_name(std::string_view name);

// SourceState as JSON: "Stopped", "Connecting", "Connected", "Retrying" or {"Error": text}.
// "Error" as a bare string fails (it carries a text); a bare state may be given as an object
// only with null ({"Stopped": null}).
struct SourceStateCodec {
  using value_type = SourceState;
  std::string expected() const { return "string or map"; }
  bool read(json::TextReader& r, SourceState& out) const;
  bool read(json::ValueReader& r, json::Value& v, SourceState& out) const;
  bool read(json::ValueReader& r, const json::Value& v, SourceState& out) const;
  void write(json::Writer& w, const SourceState& v) const;
  json::Value to_value(const SourceState& v) const;
};

// DiscoveryKind as JSON: {"Subjects": backend}, {"Props": backend}, "FaceDevices" or "Gloves".
struct DiscoveryKindCodec {
  using value_type = DiscoveryKind;
  std::string expected() const { return "string or map"; }
  bool read(json::TextReader& r, DiscoveryKind& out) const;
  bool read(json::ValueReader& r, json::Value& v, DiscoveryKind& out) const;
  bool read(json::ValueReader& r, const json::Value& v, DiscoveryKind& out) const;
  void write(json::Writer& w, const DiscoveryKind& v) const;
  json::Value to_value(const DiscoveryKind& v) const;
};

inline constexpr SourceStateCodec kSourceState{};
inline constexpr DiscoveryKindCodec kDiscoveryKind{};

}  // namespace plimo::core::events
