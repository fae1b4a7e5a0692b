#pragma once
// The scene file routes (list, create, delete, rename, duplicate, read one), opening and closing
// a scene, and the open scene's content as one JSON object. Every route finds a scene's file
// through core::scene_file_named: a name that only leads to another scene's file is no scene.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/host.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/recording/session.hpp"

namespace plimo::app::api {

// The stored scene of `name`: SCENE_NOT_FOUND "'{name}' 씬이 없어요." when its file is missing,
// SCENE_INVALID "씬 파일을 읽지 못했어요: {error}" when it cannot be read.
base::Result<core::Scene, ApiError> read_scene_file(ApiHost& host, std::string_view name);

// The scene files of `scenes` as the scene list gives them ({name, actors, ports, modified, error}
// each); `error_text` shapes a file's error text before it is shown.
json::Value scene_files_value(const std::filesystem::path& scenes,
                              const std::function<std::string(std::string)>& error_text);

// Opening `name` in the runtime that `lock` gives would open another scene: a running take there
// belongs to the scene it started in and ends first, saved as closing the scene does. The stop
// goes out under the lock and the take is waited for without it, until the engine no longer
// shows it running. The saved take (also the runtime's last one), none when none ran.
std::optional<core::SavedTake> end_take_before_open(const std::function<RuntimeGuard()>& lock, std::string_view name);
// The same before a change that opens another scene or runtime whatever its name (an import that
// brings scenes stores each under a name no scene has; the window's open builds a new runtime).
std::optional<core::SavedTake> end_take_before_scene_change(const std::function<RuntimeGuard()>& lock);
// The answer of a scene change that ended a take: "saved" (the take, or null) and, for a take
// that is no plain save, "message" with what it is.
void ended_take_to_answer(json::Object& answer, std::optional<core::SavedTake> saved);

// GET /v1/scenes
base::Result<json::Value, ApiError> list_scenes(ApiServer& server, const ApiRequest& request);
// POST /v1/scenes {"name"}
base::Result<json::Value, ApiError> create_scene(ApiServer& server, const ApiRequest& request);
// GET /v1/scenes/current
base::Result<json::Value, ApiError> get_current_scene(ApiServer& server, const ApiRequest& request);
// PUT /v1/scenes/current {"scene", "revision"}
base::Result<json::Value, ApiError> put_current_scene(ApiServer& server, const ApiRequest& request);
// POST /v1/scenes/current/close
base::Result<json::Value, ApiError> close_scene(ApiServer& server, const ApiRequest& request);
// GET /v1/scenes/{name}
base::Result<json::Value, ApiError> get_scene(ApiServer& server, const ApiRequest& request);
// DELETE /v1/scenes/{name}
base::Result<json::Value, ApiError> delete_scene(ApiServer& server, const ApiRequest& request);
// POST /v1/scenes/{name}/open
base::Result<json::Value, ApiError> open_scene(ApiServer& server, const ApiRequest& request);
// POST /v1/scenes/{name}/rename {"new_name"}
base::Result<json::Value, ApiError> rename_scene(ApiServer& server, const ApiRequest& request);
// POST /v1/scenes/{name}/duplicate
base::Result<json::Value, ApiError> duplicate_scene(ApiServer& server, const ApiRequest& request);

}  // namespace plimo::app::api
