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

void append_pose(std::vector<float>& out, const vmc::BonePose& p) {
  out.insert(out.end(), {p.px, p.py, p.pz, p.rx, p.ry, p.rz, p.rw});
}

void stage_hand(RecordingTrack& track, const HandState& hand, vmc::HumanBone first, MonoTime now) {
  if (!hand.joints || !hand_glove_live(hand, now)) return;
  for (std::size_t j = 0; j < kFingerJointCount; ++j) {
    if ((hand.mask >> j) & 1u) track.stage[first + j] = (*hand.joints)[j];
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

// Decides what the track carries and sends its opening message. False when the actor has
// nothing to record; the track is then skipped for the rest of the take.
bool open_track(EngineState& state, ActiveRecording& rec, std::size_t index, const ActorRuntime& actor,
                bool has_hands) {
  RecordingTrack& track = rec.tracks[index];
  std::vector<std::uint8_t> bones;
  if ((rec.channels & kChannelBody) != 0 && actor.pose) {
    for (vmc::HumanBone b : vmc::kParentsFirstOrder) {
      if (actor.pose->has(b)) bones.push_back(b);
    }
  }
  std::vector<std::uint8_t> fingers;
  if ((rec.channels & kChannelFingers) != 0 && has_hands) {
    // Both hands are listed even when only one sends: the other may start later in the take.
    static constexpr std::array<Hand, 2> kBothHands = {Hand::Left, Hand::Right};
    FingerBonesMissing it{kBothHands, bones};
    while (auto b = finger_bones_missing_next(it)) fingers.push_back(*b);
  }
  const bool face = (rec.channels & kChannelBlend) != 0 && actor.face_frame.has_value();
  const bool props = (rec.channels & kChannelProps) != 0 && !state.props.empty() && carries_props(state, rec, index);

  if (bones.empty() && fingers.empty() && !face && !props) {
    track.state = TrackSkipped{};
    base::log_warn(kEngineLogTarget, "이 액터는 녹화할 데이터가 없어요", {{"actor", std::to_string(track.actor)}});
    return false;
  }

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
  header.performerId = actor.actor.id;
  header.performerName = actor.actor.name;
  header.recordedAt = utc_now_iso8601();

  std::optional<std::uint16_t> port;
  if (!actor.actor.outputs.empty()) port = actor.actor.outputs.front().port;

  RecOpenTrack open{track.slot,
                    rec.folder / (safe_file_stem(actor.actor.name) + "_" + std::to_string(actor.actor.id) + ".ptk"),
                    std::move(header), port};
  // The one send that may wait: a track without its opening message would lose all its frames.
  // A gone writer hands it back and it is dropped; the frames then report the loss.
  (void)rec.writer.sender.send(std::move(open));

  track.fingers = std::move(fingers);
  track.face = face;
  track.props = props;
  track.state = TrackOpen{std::move(bones)};
  return true;
}

}  // namespace

void recording_sample(EngineState& state, MonoTime now) {
  if (!state.recording) return;
  ActiveRecording& rec = *state.recording;

  // One sample per call however late it is; the schedule restarts from now instead of
  // catching up with a burst.
  rec.next_sample_at += rec.interval;
  if (rec.next_sample_at < now) rec.next_sample_at = now + rec.interval;
  const auto since_start = std::chrono::duration_cast<Nanos>(now - rec.started_at);
  const double time_ms = static_cast<double>(since_start.count()) / 1e6;

  for (std::size_t i = 0; i < rec.tracks.size(); ++i) {
    RecordingTrack& track = rec.tracks[i];
    auto found = std::find_if(state.actors.begin(), state.actors.end(),
                              [&](const ActorRuntime& a) { return a.actor.id == track.actor; });
    if (found == state.actors.end()) continue;
    const ActorRuntime& actor = *found;
    const bool has_hands = actor.left_hand.joints.has_value() || actor.right_hand.joints.has_value();

    if (const auto* pending = std::get_if<TrackPending>(&track.state)) {
      const bool body_ready = (rec.channels & kChannelBody) == 0 || actor.pose || !actor.actor.body;
      const bool face_waiting = (rec.channels & kChannelBlend) != 0 && !actor.face_frame && actor.actor.face;
      const bool fingers_ready = (rec.channels & kChannelFingers) == 0 || has_hands || !has_glove_source(actor.actor);
      const bool ready = body_ready && !face_waiting && fingers_ready;
      const bool in_grace = now < pending->since || now - pending->since < std::chrono::seconds(1);
      if (!ready && in_grace) continue;
      if (!open_track(state, rec, i, actor, has_hands)) continue;
    }

    const auto* open = std::get_if<TrackOpen>(&track.state);
    if (open == nullptr) continue;

    rec.body_scratch.clear();
    rec.blend_scratch.clear();
    rec.finger_scratch.clear();
    rec.prop_scratch.clear();
    std::uint8_t flags = 0;

    const bool body = !open->bones.empty() && actor.pose;
    if (body) {
      for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
        if (actor.pose->has(static_cast<vmc::HumanBone>(b))) track.stage[b] = actor.pose->bones[b];
      }
    }
    // Glove joints win over finger bones the body source sent, as in the live output.
    stage_hand(track, actor.left_hand, kLeftFingerFirst, now);
    stage_hand(track, actor.right_hand, kRightFingerFirst, now);

    if (body) {
      for (std::uint8_t b : open->bones) append_pose(rec.body_scratch, track.stage[b]);
      flags |= kChannelBody;
    }
    if (!track.fingers.empty() && has_hands) {
      for (std::uint8_t b : track.fingers) append_pose(rec.finger_scratch, track.stage[b]);
      flags |= kChannelFingers;
    }
    if (track.face && actor.face_frame) {
      rec.blend_scratch.assign(actor.face_frame->values.begin(), actor.face_frame->values.end());
      flags |= kChannelBlend;
    }
    if (track.props) {
      // The props named when the track opened, in that order, so every record matches the
      // header; a prop the settings dropped since reads as never received.
      for (const std::string& name : track.prop_names) {
        const auto p = std::find_if(state.props.begin(), state.props.end(),
                                    [&name](const PropRuntime& r) { return r.name == name; });
        static const PropRuntime kNeverReceived;
        const PropRuntime& at = p != state.props.end() ? *p : kNeverReceived;
        rec.prop_scratch.insert(rec.prop_scratch.end(), {at.position.x, at.position.y, at.position.z, at.rotation.x,
                                                         at.rotation.y, at.rotation.z, at.rotation.w});
      }
      flags |= kChannelProps;
    }
    if (flags == 0) continue;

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
    if (!rec.writer.sender.try_send(std::move(frame)) && !rec.last_error) {
      rec.last_error = "디스크가 느려서 프레임을 버렸어요";
      base::log_warn(kEngineLogTarget, "녹화 저장 대기열이 가득 차서 프레임을 버렸어요");
    }
    ++rec.frames;
    ++track.frames;
  }
}

}  // namespace plimo::core
