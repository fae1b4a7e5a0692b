#pragma once
// The scene and workspace commands: the scene files (list, last, create, rename, duplicate,
// delete) and the open scene (open, switch, set, close, workspace). Each answers its JSON value
// or a Korean text; none holds two slots of AppState at once.
#include <string>
#include <string_view>

#include "plimo/app/commands/app_state.hpp"
#include "plimo/app/commands/dispatch.hpp"
#include "plimo/core/config/scene.hpp"

namespace plimo::app::commands {

inline constexpr std::string_view kNoSceneOpen = "열린 씬이 없습니다.";

// [{name, actors, ports, modified, error}], newest first.
CommandResult scenes_list(AppState& s);
// The last scene opened while its file exists, else null.
CommandResult scene_last(AppState& s);
// The name the scene of the identity `id` (workspace_get's scene_id) has now, or null when it is
// gone: a page reopens the scene its edits were made on even after a rename.
CommandResult scene_named(AppState& s, std::string_view id);
CommandResult scene_create(AppState& s, std::string_view name);
// The open scene's runtime is replaced only once the named scene has been read: a name without
// a readable scene leaves the open scene open. The runtime slot stays locked for the whole swap.
CommandResult scene_open(AppState& s, std::string_view name);
CommandResult scene_switch(AppState& s, std::string_view name);
// The issues of the scene applied.
CommandResult scene_set(AppState& s, core::Scene scene);
// The page's whole scene as it wrote it, read by core::scene_from_write (without a name it keeps
// the one it is open under), then set as above.
CommandResult scene_set(AppState& s, const json::Value& written);
// Renaming or deleting the open scene is refused: its next save would bring the old file back.
CommandResult scene_rename(AppState& s, std::string_view old_name, std::string_view new_name);
CommandResult scene_duplicate(AppState& s, std::string_view name);
CommandResult scene_delete(AppState& s, std::string_view name);
// The take a running recording left, or null.
CommandResult scene_close(AppState& s);
// {scene_name, scene_id, settings, scene, issues, recordings_dir}; scene_id is the open scene's
// identity (runtime_scene_id), the same while it is open and after renames.
CommandResult workspace_get(AppState& s);

}  // namespace plimo::app::commands
