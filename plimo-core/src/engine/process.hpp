#pragma once
// Handling of one source event: body, face and finger data to actors, props, and the source
// status, discovery and glove tables.
#include <cstdint>
#include <optional>

#include "engine/state.hpp"

namespace plimo::core {

// Consumes the event; whatever it owns is freed whether or not anything was sent.
void engine_process_frame(EngineState& state, events::SourceEvent&& event);

void engine_process_pose(EngineState& state, events::ev::Pose&& event);
void engine_process_face(EngineState& state, events::ev::Face&& event);
void engine_process_fingers(EngineState& state, events::ev::Fingers&& event);
void engine_process_prop(EngineState& state, events::ev::Prop&& event);
void engine_process_status(EngineState& state, events::ev::Status&& event);
void engine_process_discovered(EngineState& state, events::ev::Discovered&& event);
void engine_process_glove_status(EngineState& state, events::ev::GloveStatus&& event);

// q with its rotation angle multiplied by k, limited to 180 degrees; unit length.
Quat amplify_rotation(Quat q, float k);
// The bone on the other side of the body; the centre line maps to itself.
vmc::HumanBone mirror_bone(vmc::HumanBone b);
// (x, -y, -z, w) and (-x, y, z).
vmc::BonePose mirror_transform(const vmc::BonePose& p);

// The interval of a rate limit: 1 / rate seconds; none for no limit (a rate not above
// 0, not a number, or an interval too long to hold).
std::optional<Nanos> rate_limit_interval(float rate);
// True when a frame at t may be sent; advances the schedule when it may.
bool rate_limit_allows(std::optional<MonoTime>& next, MonoTime t, Nanos interval);

// Korean label of a source state ("멈춤", "연결 중", "연결됨", "다시 시도 중", "오류").
std::string_view source_state_label(events::SourceStateKind kind);

}  // namespace plimo::core
