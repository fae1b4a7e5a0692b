#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "engine/recording.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/vmc/arkit.hpp"

namespace plimo::core {

namespace {

constexpr vmc::HumanBone kLeftFingerFirst = 24;
constexpr vmc::HumanBone kRightFingerFirst = 39;

// A channel that brought nothing for this long is silent: the take's frames stop flagging it.
// Slow senders get three of their intervals, up to a second.
constexpr Nanos kSilentAfterMin = std::chrono::milliseconds(100);
constexpr Nanos kSilentAfterMax = std::chrono::seconds(1);
// How many slots after its own a pose from a sender at the take's rate or slower may still go in.
constexpr std::uint64_t kLateSlots = 2;
// How far behind the sampler catches up slot by slot.
constexpr Nanos kCatchUpLimit = std::chrono::milliseconds(250);

void append_pose(std::vector<float>& out, const vmc::BonePose& p) {
  out.insert(out.end(), {p.px, p.py, p.pz, p.rx, p.ry, p.rz, p.rw});
}

std::uint64_t bone_bit(vmc::HumanBone b) { return std::uint64_t{1} << b; }

// Stages the glove joints of a hand whose glove is still sending at `now`, and marks them seen.
void stage_hand(RecordingTrack& track, const HandState& hand, vmc::HumanBone first, MonoTime now) {
  if (!hand.joints || !hand_glove_live(hand, now)) return;
  for (std::size_t j = 0; j < kFingerJointCount; ++j) {
    if ((hand.mask >> j) & 1u) {
      const auto b = static_cast<vmc::HumanBone>(first + j);
      track.stage[b] = (*hand.joints)[j];
      track.glove_seen |= bone_bit(b);
    }
  }
}

bool has_glove_source(const Actor& a) { return a.fingers || a.fingers_left || a.fingers_right; }

bool in_scene(const EngineState& state, std::uint32_t id) {
  return std::any_of(state.actors.begin(), state.actors.end(),
                     [id](const ActorRuntime& a) { return a.actor.id == id; });
}

// The first track carries the props. When its actor is not in the scene it would never open, so
// the first track whose actor is takes them instead; a take never carries them twice.
bool carries_props(const EngineState& state, const ActiveRecording& rec, std::size_t index) {
  for (const RecordingTrack& t : rec.tracks) {
    if (t.props) return false;
  }
  for (std::size_t i = 0; i < rec.tracks.size(); ++i) {
    if (in_scene(state, rec.tracks[i].actor)) return i == index;
  }
  return false;
}

// Every finger bone, left hand then right, thumb to little finger.
std::vector<std::uint8_t> all_finger_bones() {
  static constexpr std::array<Hand, 2> kBothHands = {Hand::Left, Hand::Right};
  FingerBonesMissing it{kBothHands, {}};
  std::vector<std::uint8_t> out;
  while (auto b = finger_bones_missing_next(it)) out.push_back(*b);
  return out;
}

// Whether data received at `at` still stands for the moment `ref`, for a channel arriving at the
// meter's rate.
bool still_fresh(const std::optional<MonoTime>& at, const RateMeter& rate, MonoTime ref) {
  if (!at) return false;
  if (*at >= ref) return true;
  Nanos limit = kSilentAfterMin;
  if (rate.hz > 0.0f) {
    const auto three = std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(3.0 / rate.hz));
    limit = std::clamp(three, kSilentAfterMin, kSilentAfterMax);
  }
  return ref - *at <= limit;
}

// Sends the track's opening message with every channel the actor can send during the take; the
// writer keeps of it what the frames turn out to hold. False when the actor has no source and
// nothing to record; the track is then skipped for the rest of the take.
bool open_track(EngineState& state, ActiveRecording& rec, std::size_t index, const ActorRuntime& actor) {
  RecordingTrack& track = rec.tracks[index];
  const Actor& a = actor.actor;
  const bool has_hands = actor.left_hand.joints.has_value() || actor.right_hand.joints.has_value();
  const bool has_source =
      a.body || a.face || has_glove_source(a) || a.rigwise || actor.pose || actor.face_frame || has_hands;
  const bool props = (rec.channels & kChannelProps) != 0 && !state.props.empty() && carries_props(state, rec, index);
  if (!has_source && !props) {
    track.state = TrackSkipped{};
    base::log_warn(kEngineLogTarget, "이 액터는 녹화할 데이터가 없어요", {{"actor", std::to_string(track.actor)}});
    return false;
  }

  std::vector<std::uint8_t> bones;
  if ((rec.channels & kChannelBody) != 0 && has_source) {
    bones.assign(vmc::kParentsFirstOrder.begin(), vmc::kParentsFirstOrder.end());
  }
  std::vector<std::uint8_t> fingers;
  if ((rec.channels & kChannelFingers) != 0 && has_source) fingers = all_finger_bones();
  const bool face = (rec.channels & kChannelBlend) != 0 && has_source;

  PtkHeader header;
  header.version = 1;
  header.fps = static_cast<double>(rec.fps);
  for (std::uint8_t b : bones) header.tracks.boneNames.emplace_back(vmc::human_bone_name(b));
  if (face) {
    for (std::size_t i = 0; i < vmc::kArkitCount; ++i) header.tracks.blendshapeNames.emplace_back(vmc::arkit_name(i));
  }
  for (std::uint8_t b : fingers) header.tracks.fingerBoneNames.emplace_back(vmc::human_bone_name(b));
  if (props) {
    for (const PropRuntime& p : state.props) header.tracks.propNames.push_back(p.name);
    track.prop_names = header.tracks.propNames;
  }
  header.totalFrames = 0;
  header.durationMs = 0.0;
  header.performerId = a.id;
  header.performerName = a.name;
  header.recordedAt = utc_now_iso8601();

  std::optional<std::uint16_t> port;
  if (!a.outputs.empty()) port = a.outputs.front().port;

  RecOpenTrack open{track.slot, rec.folder / (safe_file_stem(a.name) + "_" + std::to_string(a.id) + ".ptk"),
                    std::move(header), port, true};
  // The one send that may wait: a track without its opening message would lose all its frames.
  // A gone writer hands it back and it is dropped; the frames then report the loss.
  (void)rec.writer.sender.send(std::move(open));

  track.fingers = std::move(fingers);
  track.face = face;
  track.props = props;
  track.state = TrackOpen{std::move(bones)};
  return true;
}

// Whether the track has input for the current slot that it has not written yet: the channel that
// paces the actor (its body, else its face, else its gloves).
bool has_fresh_input(const RecordingTrack& track, const ActorRuntime& actor, const TrackOpen& open) {
  if (track.carry) return true;
  if (!open.bones.empty() && actor.pose && actor.body_seq != track.body_seq) return true;
  if (!open.bones.empty() && actor.pose) return false;
  if (track.face && actor.face_frame && actor.face_seq != track.face_seq) return true;
  if (track.face && actor.face_frame) return false;
  const bool has_hands = actor.left_hand.joints.has_value() || actor.right_hand.joints.has_value();
  return !track.fingers.empty() && has_hands && actor.hands_seq != track.hands_seq;
}

// A prop that came in but is not in the track's layout (added to the settings during the take) is
// not in the take: its stretches are kept to be named when the take is saved.
void note_props_left_out(const EngineState& state, const ActiveRecording& rec, RecordingTrack& track, MonoTime grid_at,
                         double time_ms) {
  bool any = false;
  for (const PropRuntime& p : state.props) {
    if (std::find(track.prop_names.begin(), track.prop_names.end(), p.name) != track.prop_names.end()) continue;
    if (!still_fresh(p.seen_at, p.rate, grid_at)) continue;
    any = true;
    if (std::find(track.left_out_names.begin(), track.left_out_names.end(), p.name) == track.left_out_names.end()) {
      track.left_out_names.push_back(p.name);
    }
  }
  if (!any) return;
  if (!track.left_out.empty() && track.left_out_slot + 1 == rec.slot) {
    track.left_out.back().toMs = time_ms;
    ++track.left_out.back().frames;
  } else {
    track.left_out.push_back(LostSpan{time_ms, time_ms, 1});
  }
  track.left_out_slot = rec.slot;
}

// Writes the track's frame of grid slot `slot`: every channel group that is still fresh at the
// slot's time, the others left out of the record.
void write_slot(EngineState& state, ActiveRecording& rec, RecordingTrack& track, const ActorRuntime& actor,
                bool props_carrier, MonoTime grid_at, double time_ms) {
  const auto& open = std::get<TrackOpen>(track.state);
  rec.body_scratch.clear();
  rec.blend_scratch.clear();
  rec.finger_scratch.clear();
  rec.prop_scratch.clear();
  std::uint8_t flags = 0;
  std::uint64_t body_seen = 0;
  std::uint64_t finger_seen = 0;

  // A pose kept back for this slot goes first; the actor's newer one stays for the next.
  const vmc::HumanoidPose* pose = track.carry ? &*track.carry : actor.pose ? &*actor.pose : nullptr;
  const std::optional<MonoTime> body_at = track.carry ? std::optional<MonoTime>(track.carry_at) : actor.body_at;
  const std::uint64_t body_seq = track.carry ? track.carry_seq : actor.body_seq;
  if (pose != nullptr) {
    for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
      const auto bone = static_cast<vmc::HumanBone>(b);
      if (pose->has(bone)) {
        track.stage[b] = pose->bones[b];
        track.body_seen |= bone_bit(bone);
      }
    }
  }
  // Glove joints win over finger bones the body source sent, as in the live output.
  stage_hand(track, actor.left_hand, kLeftFingerFirst, grid_at);
  stage_hand(track, actor.right_hand, kRightFingerFirst, grid_at);
  track.body_seq = body_seq;
  track.face_seq = actor.face_seq;
  track.hands_seq = actor.hands_seq;

  const bool body = !open.bones.empty() && pose != nullptr && still_fresh(body_at, actor.body_rate, grid_at);
  track.carry.reset();
  if (body) {
    for (std::size_t i = 0; i < open.bones.size(); ++i) {
      append_pose(rec.body_scratch, track.stage[open.bones[i]]);
      if (track.body_seen & bone_bit(open.bones[i])) body_seen |= std::uint64_t{1} << i;
    }
    flags |= kChannelBody;
  }
  if (!track.fingers.empty() && (still_fresh(actor.left_hand.received_at, actor.left_hand.rate, grid_at) ||
                                 still_fresh(actor.right_hand.received_at, actor.right_hand.rate, grid_at))) {
    for (std::size_t i = 0; i < track.fingers.size(); ++i) {
      append_pose(rec.finger_scratch, track.stage[track.fingers[i]]);
      if (track.glove_seen & bone_bit(track.fingers[i])) finger_seen |= std::uint64_t{1} << i;
    }
    flags |= kChannelFingers;
  }
  if (track.face && actor.face_frame && still_fresh(actor.face_at, actor.face_rate, grid_at)) {
    rec.blend_scratch.assign(actor.face_frame->values.begin(), actor.face_frame->values.end());
    flags |= kChannelBlend;
  }
  if (track.props) {
    // The props named when the track opened, in that order, so every record matches the
    // header; a prop the settings dropped since reads as never received.
    bool fresh = false;
    for (const std::string& name : track.prop_names) {
      const auto p = std::find_if(state.props.begin(), state.props.end(),
                                  [&name](const PropRuntime& r) { return r.name == name; });
      static const PropRuntime kNeverReceived;
      const PropRuntime& at = p != state.props.end() ? *p : kNeverReceived;
      fresh = fresh || still_fresh(at.seen_at, at.rate, grid_at);
      rec.prop_scratch.insert(rec.prop_scratch.end(), {at.position.x, at.position.y, at.position.z, at.rotation.x,
                                                       at.rotation.y, at.rotation.z, at.rotation.w});
    }
    if (fresh) {
      flags |= kChannelProps;
    } else {
      rec.prop_scratch.clear();
    }
  }
  if (props_carrier) note_props_left_out(state, rec, track, grid_at, time_ms);
  // Before its first input a track has nothing to say; afterwards a frame with no group says
  // that nothing came in.
  if (flags == 0 && !track.started) return;
  track.started = true;

  // A frame the writer has handed back keeps the room of its lists: refilling it allocates
  // nothing. A new one is made only while none has come back.
  RecFrame frame;
  if (auto used = rec.writer.recycled.try_recv()) frame = std::move(*used);
  frame.track = track.slot;
  frame.time = time_ms;
  frame.flags = flags;
  frame.body.assign(rec.body_scratch.begin(), rec.body_scratch.end());
  frame.blendshapes.assign(rec.blend_scratch.begin(), rec.blend_scratch.end());
  frame.fingers.assign(rec.finger_scratch.begin(), rec.finger_scratch.end());
  frame.props.assign(rec.prop_scratch.begin(), rec.prop_scratch.end());
  frame.body_seen = body_seen;
  frame.finger_seen = finger_seen;
  if (!rec.writer.sender.try_send(std::move(frame)) && !rec.last_error) {
    rec.last_error = "디스크가 느려서 프레임을 버렸어요";
    base::log_warn(kEngineLogTarget, "녹화 저장 대기열이 가득 차서 프레임을 버렸어요");
  }
  ++rec.frames;
  ++track.frames;
}

MonoTime slot_time(const ActiveRecording& rec, std::uint64_t slot) {
  return rec.started_at + Nanos(rec.interval.count() * static_cast<Nanos::rep>(slot));
}

// The slot whose time is nearest to t.
std::uint64_t nearest_slot(const ActiveRecording& rec, MonoTime t) {
  if (t <= rec.started_at) return 0;
  return static_cast<std::uint64_t>((t - rec.started_at + rec.interval / 2) / rec.interval);
}

}  // namespace

void recording_keep_unwritten_pose(EngineState& state, const ActorRuntime& actor) {
  if (!state.recording || !actor.pose || !actor.body_at) return;
  ActiveRecording& rec = *state.recording;
  for (RecordingTrack& t : rec.tracks) {
    if (t.actor != actor.actor.id || !std::holds_alternative<TrackOpen>(t.state)) continue;
    // Written already, or one kept already (a sender faster than the take: the newest wins).
    if (actor.body_seq == t.body_seq || t.carry) continue;
    // A sender faster than the take gives each slot its newest pose: one whose slot has been
    // written gives way. From a sender at the take's rate or slower every pose goes in, one a
    // slot late while the one after it came early, or held up on its way in by a busy machine.
    const bool faster = actor.body_rate.hz > rec.fps * 1.25f;
    const std::uint64_t late = faster ? 0 : kLateSlots;
    const std::uint64_t oldest = t.next_slot > late ? t.next_slot - late : 0;
    if (nearest_slot(rec, *actor.body_at) < oldest) continue;
    t.carry = actor.pose;
    t.carry_at = *actor.body_at;
    t.carry_seq = actor.body_seq;
  }
}

void recording_sample(EngineState& state, MonoTime now) {
  if (!state.recording) return;
  ActiveRecording& rec = *state.recording;
  if (rec.interval <= Nanos::zero()) rec.interval = std::chrono::milliseconds(16);

  for (;;) {
    // An engine held up for long goes on from the slot of now; the slots in between are left out
    // of the take rather than written in a burst of one pose. A shorter delay is caught up slot
    // by slot, so that the input waiting in the queue still finds its slots.
    if (now >= slot_time(rec, rec.slot) + kCatchUpLimit) {
      rec.slot = std::max(rec.slot, static_cast<std::uint64_t>((now - rec.started_at) / rec.interval));
    }
    const MonoTime grid_at = slot_time(rec, rec.slot);
    if (now < grid_at) {
      rec.waiting = false;
      rec.next_sample_at = grid_at;
      return;
    }
    // Input a little after the slot's time still belongs to it: a track without fresh input
    // waits up to half an interval for it before the slot is written without.
    const MonoTime window_end = grid_at + rec.interval / 2;
    const bool closing = now >= window_end;
    const double time_ms = static_cast<double>(rec.interval.count()) * static_cast<double>(rec.slot) / 1e6;
    bool all_written = true;

    for (std::size_t i = 0; i < rec.tracks.size(); ++i) {
      RecordingTrack& track = rec.tracks[i];
      if (track.next_slot > rec.slot) continue;
      auto found = std::find_if(state.actors.begin(), state.actors.end(),
                                [&](const ActorRuntime& a) { return a.actor.id == track.actor; });
      if (found == state.actors.end()) continue;
      const ActorRuntime& actor = *found;
      if (std::holds_alternative<TrackPending>(track.state) && !open_track(state, rec, i, actor)) continue;
      const auto* open = std::get_if<TrackOpen>(&track.state);
      if (open == nullptr) continue;
      if (!closing && !has_fresh_input(track, actor, *open)) {
        all_written = false;
        continue;
      }
      const bool props_carrier = track.props || ((rec.channels & kChannelProps) != 0 && carries_props(state, rec, i));
      write_slot(state, rec, track, actor, props_carrier, grid_at, time_ms);
      track.next_slot = rec.slot + 1;
    }

    if (!all_written) {
      rec.waiting = true;
      rec.next_sample_at = window_end;
      return;
    }
    rec.slot += 1;
  }
}

}  // namespace plimo::core
