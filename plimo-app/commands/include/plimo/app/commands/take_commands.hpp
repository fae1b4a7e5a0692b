#pragma once
// The page's recording, playback and take commands: start and stop a recording (answering the
// engine's refusal and a take that was not saved as errors, null only when nothing recorded),
// play a take and steer the player, pause the live output, list the takes, read a track's curves,
// export takes to BVH, FBX and Unity clips, import a previous version's data folder, and count
// the page's live skeleton views. None holds two slots of AppState at once, and none waits for
// the engine or a saving take while it holds the runtime slot.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/commands/app_state.hpp"
#include "plimo/app/commands/dispatch.hpp"
#include "plimo/app/runtime/gui/curves.hpp"

namespace plimo::app::commands {

inline constexpr std::string_view kNotTakeFile = "테이크 파일(.ptk, .ptks, .ptk.raw)만 열 수 있어요: ";
inline constexpr std::string_view kRecordingNotStarted = "녹화가 시작되지 않았어요. 로그를 확인해 주세요.";
inline constexpr std::string_view kRecordingNotStartedBecause = "녹화가 시작되지 않았어요: ";
inline constexpr std::string_view kAlreadyRecording = "이미 녹화 중이에요.";
inline constexpr std::string_view kTakeNotReturned = "녹화 결과를 받지 못했어요. 로그를 확인해 주세요.";
inline constexpr std::string_view kTakeNotSaved = "녹화를 저장하지 못했어요: ";

// The page names take files only: a manifest, a take file or a take's working file. The
// refusal's text, or none for a name that may be read.
std::optional<std::string> take_path_refusal(std::string_view path);

// {"track", "frames", "start_ms", "end_ms", "bucket_ms", "bones", "blendshapes", "fingers",
// "props", "series"} as compact text; a time that is not finite is null.
std::string take_curves_to_json(const TakeCurves& curves);

// The ids of the actors the next take records, as every page shows them: the user's choice for
// the open scene (`take_actors_set`; an actor removed since drops out and takes its tick with it,
// so new actors come in unticked, one switched off stays out while it is off), else every enabled
// actor; in the scene's order (runtime_take_actors).
CommandResult take_actors(AppState& s);
// Keeps the user's choice (the ids of the open scene's enabled actors among `actors`) for that
// scene while the program runs, until the user chooses again in any scene; answers as take_actors.
CommandResult take_actors_set(AppState& s, const std::vector<std::uint32_t>& actors);

// The command's answer, or none when the name is not one of these commands.
std::optional<CommandResult> take_command(Call& call);

}  // namespace plimo::app::commands
