#include "plimo/core/engine/recording.hpp"

namespace plimo::core {

void engine_start_recording(EngineState&, cmd::StartRecording&&) {}
void engine_stop_recording(EngineState&, std::optional<base::OneshotSender<SavedTake>>) {}
std::filesystem::path take_dir_for_recording(const std::filesystem::path& root, const std::string&) { return root; }
std::string utc_now_compact() { return {}; }

}  // namespace plimo::core
