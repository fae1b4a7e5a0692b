/*
 * Builds the two records that other threads read: the full engine status and the smaller live
 * preview. One `now` serves a whole record, so its rates and ages refer to the same instant, and
 * both records take their skeletons from pose_merge_fingers. Each is completed locally and then
 * handed to its shared box, which numbers it and swaps it in, so readers see no half-filled
 * record. Both publishing functions belong on the engine thread, since they read its state without
 * a lock.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "engine/finger_merge.hpp"
#include "engine/publish.hpp"
#include "engine/vmc_frame.hpp"

namespace plimo::core {

namespace {

// The same span after which rate_meter_hz falls to 0.
constexpr Nanos kFreshFor = std::chrono::seconds(1);
// Longer than kFreshFor, so an actor stays in the preview through a short gap in its data.
constexpr Nanos kPreviewKeep = std::chrono::seconds(3);

// No value means nothing was ever received, which differs from 0, an age under a millisecond or an
// instant in the future.
std::optional<std::uint64_t> age_of(MonoTime now, const std::optional<MonoTime>& t) {
  if (!t) return std::nullopt;
  return engine_age_ms(now, *t);
}

// The later of the two instants; whichever is present when only one is.
std::optional<MonoTime> later_of(const std::optional<MonoTime>& a, const std::optional<MonoTime>& b) {
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

// Less than `span` old; an instant in the future counts as fresh.
bool younger_than(MonoTime now, MonoTime t, Nanos span) { return t > now || now - t < span; }

ActorStatus actor_status(const ActorRuntime& a, MonoTime now) {
  ActorStatus s;
  s.id = a.actor.id;
  s.name = a.actor.name;
  s.enabled = a.actor.enabled;
  s.on_playback = a.on_playback;
  s.targets.reserve(a.output_addrs.size());
  for (const auto& addr : a.output_addrs) s.targets.push_back(addr.to_string());
  s.frames_sent = a.frames_sent;
  s.body_hz = rate_meter_hz(a.body_rate, now);
  s.face_hz = rate_meter_hz(a.face_rate, now);
  s.left_hand_hz = rate_meter_hz(a.left_hand.rate, now);
  s.right_hand_hz = rate_meter_hz(a.right_hand.rate, now);
  s.body_age_ms = age_of(now, a.body_at);
  // A held pose may still go out after its source falls silent: input 5 s ago and a send 20 ms ago
  // give a body age of 5000 and a pose age of 20.
  s.pose_age_ms = age_of(now, later_of(a.body_at, a.last_sent_at));
  s.face_age_ms = age_of(now, a.face_at);
  s.left_hand_age_ms = age_of(now, a.left_hand.received_at);
  s.right_hand_age_ms = age_of(now, a.right_hand.received_at);
  s.skeleton = pose_merge_fingers(a, now);
  s.face = a.face_frame;
  return s;
}

PropStatus prop_status(const PropRuntime& p, MonoTime now) {
  PropStatus s;
  s.name = p.name;
  // Until the first sample the record keeps its own default position.
  if (p.seen_at) s.pos = {p.position.x, p.position.y, p.position.z};
  s.hz = rate_meter_hz(p.rate, now);
  // The stored flag alone is not enough, as it stays set when samples stop: seen 999 ms ago still
  // counts, 1000 ms ago does not.
  s.tracked = p.seen_at && p.tracked && younger_than(now, *p.seen_at, kFreshFor);
  return s;
}

RecordingStatus recording_status(const std::optional<ActiveRecording>& rec, MonoTime now) {
  RecordingStatus s;
  if (!rec) return s;
  s.active = true;
  s.take = rec->name;
  s.elapsed_s = engine_seconds_since(rec->started_at, now);
  s.frames = rec->frames;
  s.actors.reserve(rec->tracks.size());
  s.actor_frames.reserve(rec->tracks.size());
  // Both lists grow together, so index i names the same track in each.
  for (const auto& t : rec->tracks) {
    s.actors.push_back(t.actor);
    s.actor_frames.push_back(t.frames);
  }
  // The recording's own error takes precedence; the writer's first error shows only when there is
  // none.
  if (rec->last_error) {
    s.last_error = rec->last_error;
  } else if (rec->writer.first_error) {
    s.last_error = rec->writer.first_error->get();
  }
  return s;
}

}  // namespace

void status_publish(EngineState& state, MonoTime now) {
  EngineStatus next;

  next.actors.reserve(state.actors.size());
  for (const auto& a : state.actors) next.actors.push_back(actor_status(a, now));

  // The table is keyed (performer, hand), so walking it gives performer order, left before right.
  next.gloves.reserve(state.gloves.size());
  for (const auto& [key, g] : state.gloves) {
    GloveStatusItem item;
    item.performer = key.first;
    // Any hand number other than 2 is shown as 1, left.
    item.hand = key.second == 2 ? 2 : 1;
    item.name = g.name;
    item.battery = g.battery;
    item.hz = rate_meter_hz(g.rate, now);
    item.bend = g.bend;
    item.connected = g.connected;
    next.gloves.push_back(std::move(item));
  }

  next.props.reserve(state.props.size());
  for (const auto& p : state.props) next.props.push_back(prop_status(p, now));

  next.recording = recording_status(state.recording, now);

  next.sources = state.source_status;
  next.discovered = state.discovered;

  // IPv6 targets leave through the second socket; the user sees one output.
  next.datagrams = state.vmc.packets + state.vmc6.packets;
  next.bytes = state.vmc.bytes + state.vmc6.bytes;
  next.send_errors = state.vmc.errors + state.vmc6.errors;
  // The IPv4 sender's error wins when both have one, whichever came later.
  next.last_send_error = state.vmc.last_error ? state.vmc.last_error : state.vmc6.last_error;

  for (const auto& [slot, meter] : state.face_rates) next.face_hz.emplace(slot, rate_meter_hz(meter, now));
  for (const auto& [key, meter] : state.subject_rates) {
    // The state's key is (source id, backend) and the record's is (backend, source id), so the
    // pair is turned round.
    next.subject_hz.emplace(std::pair{key.second, key.first}, rate_meter_hz(meter, now));
  }

  next.tick_failures = state.tick_failures;
  next.output_paused = state.output_paused;
  next.playback_active = state.playback_targets.has_value();
  next.applied_generation = state.applied_generation;

  state.status->replace(std::move(next));
}

void live_preview_publish(EngineState& state, MonoTime now) {
  std::vector<PreviewEntry> next;
  for (const auto& a : state.actors) {
    const auto latest = later_of(a.body_at, a.last_sent_at);
    // An actor that has neither received nor sent a pose is left out, as is one whose later
    // instant is 3 s old or more.
    if (!latest || !younger_than(now, *latest, kPreviewKeep)) continue;
    if (auto pose = pose_merge_fingers(a, now)) next.push_back(PreviewEntry{a.actor.id, *pose});
  }
  // Published even when empty, so that actors which dropped out also vanish for the readers.
  state.live->publish(std::move(next));
}

}  // namespace plimo::core
