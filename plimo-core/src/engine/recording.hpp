#pragma once
// Starting and stopping takes on the engine thread, and sampling actors into a running take.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/state.hpp"

namespace plimo::core {

// Starts the take the command brought ready (engine_prepare_recording); refused while a take
// runs, the prepared one then being discarded. A command brought nothing ready starts nothing.
void engine_install_recording(EngineState& state, cmd::StartRecording&& command);
// Prepares the command on this thread for the state's scene, unless a take runs, and installs
// it: what a caller and the engine do together, in one step (tests).
void engine_start_recording(EngineState& state, cmd::StartRecording&& command);
// Takes the running take away and saves it on its own "plimo-rec-save" thread; without a take
// the reply is dropped unanswered.
void engine_stop_recording(EngineState& state, std::optional<base::OneshotSender<SavedTake>> reply);

// root/<safe stem>, or root/<stem>-2, -3, … when taken. Not created here.
std::filesystem::path take_dir_for_recording(const std::filesystem::path& root, const std::string& take_name);

// "<file-safe actor name>_<id>.ptk": the file of an actor's track in a take.
std::string recording_track_file_name(const std::string& actor_name, std::uint32_t id);

struct TakeTrackName {
  std::string actor;  // as the user named the actor
  std::string file;   // recording_track_file_name of it
};

// Why a take in folder could not name every file it needs (the folder, the manifest and its
// temporary name, each track's working, temporary and final file), as the text the start reply
// carries; none when every name fits the file system.
std::optional<std::string> take_names_problem(const std::filesystem::path& folder,
                                              const std::vector<TakeTrackName>& tracks);

// "YYYYMMDD-hhmmss" of the current UTC time (1970 for a clock before it).
std::string utc_now_compact();

// One sample of every track (the tick calls it when next_sample_at is due, and after every event
// while the take waits for a slot's late input).
void recording_sample(EngineState& state, MonoTime now);

// Called before a new pose replaces the actor's last one: keeps that one for its track when the
// track has not written it and its slot is still to come, so that two poses arriving between two
// samples both reach the take.
void recording_keep_unwritten_pose(EngineState& state, const ActorRuntime& actor);

}  // namespace plimo::core
