/*
 * Turns one source event at a time into actor state and outgoing VMC bundles. The body, face and
 * finger handlers measure the input rate, look up the routed actor indices, and for each enabled
 * actor transform the data, store it in its ActorRuntime and then send it unless output is held.
 * Finger frames feed back into body handling: a hand whose glove is live makes later body poses
 * drop their own fingers on that side. Bundles share the one writer in the state, so they must be
 * built one after another, never nested.
 */
#include "engine/process.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/output.hpp"
#include "engine/publish.hpp"
#include "engine/recording.hpp"
#include "engine/vmc_frame.hpp"
#include "plimo/vmc/arkit.hpp"

namespace plimo::core {

namespace {

constexpr std::uint64_t kAllBonesMask = (std::uint64_t{1} << vmc::kHumanBoneCount) - 1;
// Fifteen bits in a row from the thumb's first bone: this relies on each hand's finger bones being
// consecutive in the enum, as do the `first + j` casts below.
constexpr std::uint64_t kLeftFingerBits = ((std::uint64_t{1} << 15) - 1) << vmc::bone::LeftThumbProximal;
constexpr std::uint64_t kRightFingerBits = ((std::uint64_t{1} << 15) - 1) << vmc::bone::RightThumbProximal;
constexpr std::uint16_t kAllJointsMask = 0x7FFF;
constexpr std::uint8_t kRightHand = 2;

// A table keyed by what arrives from the network: existing keys always update, new keys only
// while there is room.
template <class Map, class Key>
typename Map::mapped_type* bounded_entry(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it != map.end()) return &it->second;
  // At the limit a new key gets null, which callers must test; here that costs only its
  // statistics, since routing goes on without the entry.
  if (map.size() >= kMaxNetworkKeyedEntries) return nullptr;
  return &map.try_emplace(key).first->second;
}

bool output_held(const EngineState& state, const ActorRuntime& a) {
  return state.output_paused || a.on_playback || a.output_addrs.empty();
}

vmc::BonePose amplify_joint(const vmc::BonePose& p, float k) {
  const Quat q = amplify_rotation(Quat{p.rx, p.ry, p.rz, p.rw}, k);
  return vmc::BonePose{q.x, q.y, q.z, q.w, p.px, p.py, p.pz};
}

bool is_one(float k) { return std::fabs(k - 1.0f) < 1e-6f; }

// One bundle to every address of `targets`: `write` pushes the messages through the sink.
template <class Write>
void send_bundle(EngineState& state, const std::vector<platform::SocketAddr>& targets, Write&& write) {
  osc::OscBundleWriter& w = state.bundle;
  VmcFanOutSink sink = engine_output_sink(state, targets);
  w.max_datagram = engine_clamp_datagram(state.settings.output.max_datagram);
  w.begin_frame();
  write(w, static_cast<osc::DatagramSink&>(sink));
  // end_frame is handed the sink too, so flush has to follow it; in the other order, anything it
  // queued would wait for the sink's destructor.
  w.end_frame(sink);
  sink.flush();
}

MonoTime saturating_add(MonoTime t, Nanos d) {
  // Comparing with the room left avoids computing t + d when it would overflow, as the longest
  // rate-limit intervals could make it.
  const Nanos room = MonoTime::max() - t;
  return d >= room ? MonoTime::max() : t + d;
}

}  // namespace

// ---- Dispatch ------------------------------------------------------------------------------------

void engine_process_frame(EngineState& state, events::SourceEvent&& event) {
  // Taken over here so whatever the event owns is released when this call ends.
  events::SourceEvent ev = std::move(event);
  std::visit(
      [&state](auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, events::ev::Pose>) {
          engine_process_pose(state, std::move(payload));
        } else if constexpr (std::is_same_v<T, events::ev::Face>) {
          engine_process_face(state, std::move(payload));
        } else if constexpr (std::is_same_v<T, events::ev::Fingers>) {
          engine_process_fingers(state, std::move(payload));
        } else if constexpr (std::is_same_v<T, events::ev::Prop>) {
          engine_process_prop(state, std::move(payload));
        } else if constexpr (std::is_same_v<T, events::ev::Status>) {
          engine_process_status(state, std::move(payload));
        } else if constexpr (std::is_same_v<T, events::ev::Discovered>) {
          engine_process_discovered(state, std::move(payload));
        } else {
          // A type added to the event variant without a branch above fails to compile here.
          static_assert(std::is_same_v<T, events::ev::GloveStatus>);
          engine_process_glove_status(state, std::move(payload));
        }
      },
      ev);
}

// ---- Body ----------------------------------------------------------------------------------------

void engine_process_pose(EngineState& state, events::ev::Pose&& event) {
  const std::unique_ptr<vmc::HumanoidPose> input = std::move(event.pose);
  const MonoTime t = event.received;
  const SourceKey key{event.source.id, event.source.backend};

  // Measured before the route lookup, so a source that feeds no actor still gets a rate, as does
  // an event without a pose.
  if (RateMeter* m = bounded_entry(state.subject_rates, key)) m->update(t);

  const auto route = state.body_routes.find(key);
  if (route == state.body_routes.end() || !input) return;

  const bool mirror = state.settings.output.mirror;
  const std::optional<Nanos> interval = rate_limit_interval(state.settings.output.max_body_rate);

  // Routes are not changed while an event is handled, so the list is read in place.
  for (const std::size_t index : route->second) {
    if (index >= state.actors.size()) continue;
    ActorRuntime& a = state.actors[index];
    if (!a.actor.enabled) continue;

    // Has to run before the emplace below, which destroys the previous pose.
    if (state.recording) recording_keep_unwritten_pose(state, a);
    vmc::HumanoidPose& out = a.pose.emplace();
    if (mirror) {
      for (std::size_t i = 0; i < vmc::kHumanBoneCount; ++i) {
        const auto b = static_cast<vmc::HumanBone>(i);
        // Each transform moves to the opposite bone's slot, so input bone 11 lands on 12; bones
        // the input lacks are not set in the output.
        if (input->has(b)) out.set(mirror_bone(b), mirror_transform(input->bones[i]));
      }
    } else {
      out = *input;
      out.mask &= kAllBonesMask;
    }
    humanoid_pose_drop_non_finite(out);
    // While a hand's glove sends, the body source's fingers of that side give way to it.
    if (hand_glove_live(a.left_hand, t)) out.mask &= ~kLeftFingerBits;
    // Both tests come after mirroring, and engine_process_fingers also stores a hand under its
    // mirrored side, so the bits and the glove refer to the same output side.
    if (hand_glove_live(a.right_hand, t)) out.mask &= ~kRightFingerBits;

    a.body_rate.update(t);
    a.body_at = t;
    ++a.body_seq;

    // Tested before the rate limit because rate_limit_allows advances the schedule: a held frame
    // must not use up a slot. The pose and sequence number are already updated by then.
    if (output_held(state, a)) continue;
    if (interval && !rate_limit_allows(a.body_next_at, t, *interval)) continue;
    vmc_send_frame(state, index, t);
  }

  // Runs once per routed event, after the actors have taken the pose, and even when the loop above
  // sent nothing.
  vrchat_send(state, t);
}

// ---- Face ----------------------------------------------------------------------------------------

void engine_process_face(EngineState& state, events::ev::Face&& event) {
  const MonoTime t = event.received;
  if (RateMeter* m = bounded_entry(state.face_rates, event.slot)) m->update(t);

  const auto route = state.face_routes.find(event.slot);
  if (route == state.face_routes.end()) return;

  const bool mirror = state.settings.output.mirror;
  const std::optional<Nanos> interval = rate_limit_interval(state.settings.output.max_face_rate);

  for (const std::size_t index : route->second) {
    if (index >= state.actors.size()) continue;
    ActorRuntime& a = state.actors[index];
    if (!a.actor.enabled) continue;

    FaceFrame& f = a.face_frame.emplace();
    f.head_pose = event.frame.head_pose;
    const float amp = a.actor.face_amplify;
    for (std::size_t i = 0; i < kFaceValueCount; ++i) {
      float v = amp * event.frame.values[i];
      // Clamping alone would let a NaN through, so values that are not finite become 0 first. With
      // an amplification of 1.5, 0.8 gives 1.2 and is stored as 1.
      v = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
      f.values[mirror ? vmc::arkit_mirror_index(i) : i] = v;
    }
    a.face_at = t;
    a.face_rate.update(t);
    ++a.face_seq;

    if (output_held(state, a)) continue;
    if (interval && !rate_limit_allows(a.face_next_at, t, *interval)) continue;

    send_bundle(state, a.output_addrs, [&f](osc::OscBundleWriter& w, osc::DatagramSink& sink) {
      for (std::size_t i = 0; i < kFaceValueCount; ++i) vmc::vmc_write_blend(w, vmc::arkit_name(i), f.values[i], sink);
      // The apply message goes last because VMC receivers take over the blend values sent before
      // it when it arrives.
      w.message.clear();
      osc::osc_write_head(w.message, vmc::kVmcBlendApply, "");
      osc::osc_bundle_push(w, sink);
    });
  }
}

// ---- Fingers -------------------------------------------------------------------------------------

void engine_process_fingers(EngineState& state, events::ev::Fingers&& event) {
  const events::FingerFrame frame = std::move(event.frame);
  const MonoTime t = event.received;
  const std::uint32_t performer = event.performer;
  const std::uint8_t hand = event.hand;
  const bool from_glove = performer < events::kRigwisePerformerBase;
  const auto* channels = std::get_if<GloveValues>(&frame);

  if (from_glove) {
    if (GloveEntry* g = bounded_entry(state.gloves, GloveKey{performer, hand})) {
      g->rate.update(t);
      if (channels) {
        constexpr std::size_t kBendChannels[15] = {4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
        for (std::size_t i = 0; i < 15; ++i) g->bend[i] = (*channels)[kBendChannels[i]];
      }
    }
  }

  const auto route = state.finger_routes.find(GloveKey{performer, hand});
  if (route == state.finger_routes.end()) return;

  const bool mirror = state.settings.output.mirror;
  const std::optional<Hand> model_hand =
      hand == 0 ? std::nullopt : std::optional<Hand>(hand == 1 ? Hand::Left : Hand::Right);

  for (const std::size_t index : route->second) {
    if (index >= state.actors.size()) continue;
    ActorRuntime& a = state.actors[index];
    if (!a.actor.enabled) continue;

    const float k = a.actor.finger_amplify;
    const float kt = a.actor.thumb_amplify.value_or(k);

    std::array<vmc::BonePose, kFingerJointCount> joints{};
    std::uint16_t mask = 0;
    if (channels) {
      // Raw channel values become joint rotations only through the actor's finger model, so
      // without one the frame is skipped.
      if (!a.loaded_model) continue;
      const GloveValues v = glove_frame_amplify(*channels, k, kt);
      mask = finger_joint_rotation(*a.loaded_model, model_hand, v, joints) & kAllJointsMask;
    } else {
      const auto& solved = std::get<std::unique_ptr<events::FingerJoints>>(frame);
      if (!solved) continue;
      // Copied, not moved: the same frame may be routed to several actors, each with its own
      // amplification.
      joints = *solved;
      mask = kAllJointsMask;
      // Solved frames already carry the actor's own finger motion; only glove data is amplified.
      if (from_glove) {
        // Joints 0 to 2 are the thumb and take its own factor, which falls back to the finger
        // factor when unset. A factor of 1 skips the arithmetic, leaving the joints as received.
        if (!is_one(kt)) {
          for (std::size_t j = 0; j < 3; ++j) joints[j] = amplify_joint(joints[j], kt);
        }
        if (!is_one(k)) {
          for (std::size_t j = 3; j < kFingerJointCount; ++j) joints[j] = amplify_joint(joints[j], k);
        }
      }
    }

    std::uint8_t side = hand;
    if (mirror) {
      // Joints keep their index and only the side changes, matching mirror_bone, which moves
      // finger bones by 15: joint 4 of hand 1 becomes joint 4 of hand 2.
      for (auto& j : joints) j = mirror_transform(j);
      if (side == 1) {
        side = 2;
      } else if (side == 2) {
        side = 1;
      }
    }
    for (std::size_t j = 0; j < kFingerJointCount; ++j) {
      if (!bone_pose_usable(joints[j])) mask &= static_cast<std::uint16_t>(~(1u << j));
    }
    // A frame with no usable joint replaces nothing: it must not count as the glove sending, or
    // the body's fingers of that side would give way to nothing.
    if (mask == 0) continue;

    HandState& h = side == kRightHand ? a.right_hand : a.left_hand;
    h.joints = joints;
    h.mask = mask;
    h.received_at = t;
    h.rate.update(t);
    ++a.hands_seq;

    // Finger bundles have no rate limit; only the conditions of output_held stop them, and the
    // hand is already stored.
    if (state.output_paused || a.on_playback || a.output_addrs.empty()) continue;

    const vmc::HumanBone first = side == kRightHand ? vmc::bone::RightThumbProximal : vmc::bone::LeftThumbProximal;
    send_bundle(state, a.output_addrs, [&](osc::OscBundleWriter& w, osc::DatagramSink& sink) {
      for (std::size_t j = 0; j < kFingerJointCount; ++j) {
        if (((mask >> j) & 1u) == 0) continue;
        const vmc::BonePose& p = joints[j];
        vmc::vmc_write_pose(w, vmc::kVmcBonePos, vmc::human_bone_name(static_cast<vmc::HumanBone>(first + j)),
                            {p.px, p.py, p.pz}, {p.rx, p.ry, p.rz, p.rw}, sink);
      }
    });
  }
}

// ---- Arithmetic ----------------------------------------------------------------------------------

Quat amplify_rotation(Quat q, float k) {
  // q and -q are the same rotation; taking w >= 0 picks the shorter way round and keeps the half
  // angle h within 90 degrees.
  if (q.w < 0) q = Quat{-q.x, -q.y, -q.z, -q.w};
  const float h = std::acos(std::clamp(q.w, -1.0f, 1.0f));
  const float s = std::sin(h);
  // With almost no rotation there is no usable axis, and the division by s below would blow up.
  if (s < 1e-6f) return q;
  // fmax/fmin: a factor that is not a number reads as 0 rather than spreading into the result.
  const float h2 = std::fmin(std::fmax(k, 0.0f) * h, 1.5707964f);
  // These are half angles, so the 90 degree cap on h2 limits the rotation to 180. A 60 degree turn
  // with k = 2 has h = 30 and h2 = 60, giving 120 degrees; k = 4 would reach 240 and stops at 180.
  const float r = std::sin(h2) / s;
  const Quat out{q.x * r, q.y * r, q.z * r, std::cos(h2)};
  const float len = std::sqrt(out.x * out.x + out.y * out.y + out.z * out.z + out.w * out.w);
  if (!(len > 0.0f)) return out;
  return Quat{out.x / len, out.y / len, out.z / len, out.w / len};
}

vmc::HumanBone mirror_bone(vmc::HumanBone b) {
  // These ranges hold left and right as neighbours, odd number first: 1 swaps with 2, 21 with 22.
  // Finger bones instead lie in two blocks of 15, so 24 swaps with 39.
  if ((b >= 1 && b <= 6) || (b >= 11 && b <= 22)) return static_cast<vmc::HumanBone>(b % 2 == 1 ? b + 1 : b - 1);
  if (b >= 24 && b <= 38) return static_cast<vmc::HumanBone>(b + 15);
  if (b >= 39 && b <= 53) return static_cast<vmc::HumanBone>(b - 15);
  return b;
}

vmc::BonePose mirror_transform(const vmc::BonePose& p) {
  return vmc::BonePose{p.rx, -p.ry, -p.rz, p.rw, -p.px, p.py, p.pz};
}

std::optional<Nanos> rate_limit_interval(float rate) {
  if (!(rate > 0.0f)) return std::nullopt;
  const double seconds = 1.0 / static_cast<double>(rate);
  if (!(seconds < 18446744073709551616.0)) return std::nullopt;  // 2^64 s
  // Beyond what the clock can count the limit lets one frame through and then nothing for
  // centuries; the longest countable interval does the same.
  const double nanos = std::round(seconds * 1e9);
  // Half the maximum keeps the cast back to an integer in range even after rounding to double;
  // casting a larger value would be undefined.
  constexpr double kMaxNanos = static_cast<double>(std::numeric_limits<Nanos::rep>::max() / 2);
  if (nanos >= kMaxNanos) return Nanos(static_cast<Nanos::rep>(kMaxNanos));
  return Nanos(static_cast<Nanos::rep>(nanos));
}

// An empty `next` lets the first frame through. With a 10 ms interval and a first frame at 0, the
// next slot is 10: a frame at 4 is refused, while one at 5 or 12 passes and sets the slot to 20. A
// frame at 25 instead counts as after a pause and sets it to 35.
bool rate_limit_allows(std::optional<MonoTime>& next, MonoTime t, Nanos interval) {
  const MonoTime scheduled = next.value_or(t);
  // A frame up to half an interval early takes its slot, so a faster input with some jitter
  // still gives the rate; the slot after it follows the schedule, not the frame, and no two
  // frames go out within half an interval.
  if (saturating_add(t, interval / 2) < scheduled) return false;
  // A frame a little late keeps the grid; after a pause the schedule starts again from it.
  const bool paused = t > scheduled && t - scheduled >= interval;
  next = saturating_add(paused ? t : scheduled, interval);
  return true;
}

}  // namespace plimo::core
