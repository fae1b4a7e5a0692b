#include "plimo/core/engine/process.hpp"

namespace plimo::core {

void engine_process_frame(EngineState&, events::SourceEvent&&) {}
void engine_process_pose(EngineState&, events::ev::Pose&&) {}
void engine_process_face(EngineState&, events::ev::Face&&) {}
void engine_process_fingers(EngineState&, events::ev::Fingers&&) {}
Quat amplify_rotation(Quat q, float) { return q; }
vmc::HumanBone mirror_bone(vmc::HumanBone b) { return b; }
vmc::BonePose mirror_transform(const vmc::BonePose& p) { return p; }
std::optional<Nanos> rate_limit_interval(float) { return std::nullopt; }
bool rate_limit_allows(std::optional<MonoTime>&, MonoTime, Nanos) { return true; }

}  // namespace plimo::core
