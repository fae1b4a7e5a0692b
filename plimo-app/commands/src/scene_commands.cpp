// The scene and workspace commands.
#include "plimo/app/commands/scene_commands.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/routes/helpers.hpp"
#include "plimo/app/api/routes/scenes.hpp"
#include "plimo/app/common/paths.hpp"
#include "plimo/app/runtime/app_helpers.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/take_view.hpp"
#include "plimo/app/runtime/views/app_views.hpp"
#include "plimo/app/runtime/views/player.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings_codec.hpp"
#include "plimo/core/config/state.hpp"
#include "plimo/core/config/validate.hpp"

namespace plimo::app::commands {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> open_scene_name(AppState& s) {
  api::RuntimeGuard rt = s.lock_runtime();
  if (!*rt) return std::nullopt;
  return (*rt)->scene_name;
}

// The open scene's file would come back with its next save: it is neither renamed nor deleted.
// A name that is no scene's own reaches no file; the store answers that the scene is missing.
std::optional<std::string> refuse_open_scene(AppState& s, std::string_view name, std::string_view action) {
  if (!core::scene_file_named(s.paths.scenes, name)) return std::nullopt;
  auto in_use = api::scene_in_use_error(open_scene_name(s), name, action);
  if (!in_use) return std::nullopt;
  return in_use->message;
}

}  // namespace

CommandResult scenes_list(AppState& s) {
  return api::scene_files_value(s.paths.scenes, [](std::string text) { return text; });
}

CommandResult scene_last(AppState& s) {
  auto state = core::app_state_file_load(s.paths.state);
  if (!state || !state->last_scene) return json::Value();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(core::scene_file_path(s.paths.scenes, *state->last_scene), ec))) {
    return json::Value();
  }
  return json::Value(*state->last_scene);
}

CommandResult scene_named(AppState& s, std::string_view id) {
  std::optional<std::string> name = runtime_scene_named(s.paths.scenes, id);
  return name ? json::Value(std::move(*name)) : json::Value();
}

CommandResult scene_create(AppState& s, std::string_view name) {
  auto created = core::scene_files_create(s.paths.scenes, name);
  if (!created) return base::unexpected(std::move(created.error()));
  return json::Value(std::move(*created));
}

// A scene change ends the take of the scene open before and saves it, as closing does: the
// answer is that take as scene_close gives it, or null.
json::Value ended_take_value(std::optional<core::SavedTake> saved) {
  if (!saved) return json::Value();
  return views::saved_take_to_value(api::saved_recording_value(std::move(*saved)));
}

CommandResult scene_open(AppState& s, std::string_view name) {
  RuntimeServices services = s.runtime_services();
  std::optional<std::string> failure;
  // A name without a readable scene ends no take.
  if (auto read = runtime_read_scene(s.paths, name); !read) return base::unexpected(std::move(read.error()));
  // The runtime is replaced even when it holds this same scene, and its take with it: the take
  // is ended and saved here, without the slot held, not by the shutdown under it.
  std::optional<core::SavedTake> saved = api::end_take_before_scene_change([&s] { return s.lock_runtime(); });
  {
    // Held for the whole swap: another open, the API and the feed find either the old runtime
    // or the new one, never two and never a runtime left out of the slot.
    api::RuntimeGuard slot = s.lock_runtime();
    auto opened = runtime_open_in_new(*slot, s.paths, name, std::move(services));
    if (!opened) {
      failure = std::move(opened.error());
    } else if (*opened) {
      saved = std::move(**opened);
    }
    // The new runtime tells the take ended before it as its last one.
    if (!failure && saved && *slot) (*slot)->last_saved_take = saved_take_clone(*saved);
  }
  if (failure) return base::unexpected(std::move(*failure));
  return ended_take_value(std::move(saved));
}

CommandResult scene_switch(AppState& s, std::string_view name) {
  {
    api::RuntimeGuard slot = s.lock_runtime();
    if (!*slot) return base::unexpected(std::string(kNoSceneOpen));
  }
  if (auto read = runtime_read_scene(s.paths, name); !read) return base::unexpected(std::move(read.error()));
  std::optional<core::SavedTake> saved = api::end_take_before_open([&s] { return s.lock_runtime(); }, name);
  {
    api::RuntimeGuard slot = s.lock_runtime();
    if (!*slot) return base::unexpected(std::string(kNoSceneOpen));
    auto opened = runtime_open_scene(**slot, name);
    if (!opened) return base::unexpected(std::move(opened.error()));
    if (*opened) saved = std::move(**opened);
  }
  return ended_take_value(std::move(saved));
}

namespace {

CommandResult scene_set_locked(AppRuntime& runtime, core::Scene scene) {
  if (auto problem = core::scene_settle(runtime.scene, scene)) return base::unexpected(std::move(*problem));
  if (auto missing = actors_finger_model_problem(scene.actors, runtime.scene.actors, runtime.paths)) {
    return base::unexpected(std::move(*missing));
  }
  runtime_apply_scene(runtime, std::move(scene));
  return views::scene_issues_to_value(core::validate_scene(runtime.scene));
}

}  // namespace

CommandResult scene_set(AppState& s, core::Scene scene) {
  api::RuntimeGuard slot = s.lock_runtime();
  if (!*slot) return base::unexpected(std::string(kNoSceneOpen));
  return scene_set_locked(**slot, std::move(scene));
}

CommandResult scene_set(AppState& s, const json::Value& written) {
  api::RuntimeGuard slot = s.lock_runtime();
  if (!*slot) return base::unexpected(std::string(kNoSceneOpen));
  AppRuntime& runtime = **slot;
  auto scene = core::scene_from_write(written, runtime.scene_name.value_or(runtime.scene.name));
  if (!scene) return base::unexpected("값이 맞지 않아요: " + api::api_read_problem(scene.error()));
  return scene_set_locked(runtime, std::move(*scene));
}

CommandResult scene_rename(AppState& s, std::string_view old_name, std::string_view new_name) {
  if (auto refused = refuse_open_scene(s, old_name, "이름을 바꿀")) return base::unexpected(std::move(*refused));
  auto renamed = core::scene_files_rename(s.paths, old_name, new_name);
  if (!renamed) return base::unexpected(std::move(renamed.error()));
  runtime_scene_moved(s.paths.scenes, old_name, *renamed);
  return json::Value(std::move(*renamed));
}

CommandResult scene_duplicate(AppState& s, std::string_view name) {
  auto copy = core::scene_files_duplicate(s.paths.scenes, name);
  if (!copy) return base::unexpected(std::move(copy.error()));
  return json::Value(std::move(*copy));
}

CommandResult scene_delete(AppState& s, std::string_view name) {
  if (auto refused = refuse_open_scene(s, name, "지울")) return base::unexpected(std::move(*refused));
  auto deleted = core::scene_files_delete(s.paths.scenes, name);
  if (!deleted) return base::unexpected(std::move(deleted.error()));
  runtime_scene_moved(s.paths.scenes, name, std::nullopt);
  return json::Value();
}

CommandResult scene_close(AppState& s) {
  std::unique_ptr<AppRuntime> taken;
  {
    api::RuntimeGuard slot = s.lock_runtime();
    taken = std::move(*slot);
  }
  {
    api::PlaybackTakeGuard take = s.lock_playback_take();
    take->reset();
  }
  if (!taken) return json::Value();
  return ended_take_value(runtime_shutdown(std::move(taken)));
}

CommandResult workspace_get(AppState& s) {
  std::optional<std::string> name;
  std::string id;
  core::Settings settings;
  core::Scene scene;
  std::vector<core::SceneIssue> issues;
  fs::path recordings;
  {
    api::RuntimeGuard slot = s.lock_runtime();
    if (!*slot) return base::unexpected(std::string(kNoSceneOpen));
    const AppRuntime& rt = **slot;
    name = rt.scene_name;
    id = runtime_scene_id(rt);
    settings = rt.settings;
    scene = rt.scene;
    issues = core::validate_scene(rt.scene);
    recordings = recordings_dir(rt.paths, rt.settings.recording.dir);
  }
  json::Object o;
  o.reserve(6);
  o.insert_or_assign("scene_name", name ? json::Value(std::move(*name)) : json::Value());
  o.insert_or_assign("scene_id", std::move(id));
  o.insert_or_assign("settings", core::settings_to_value(settings));
  o.insert_or_assign("scene", core::scene_to_value(scene));
  o.insert_or_assign("issues", views::scene_issues_to_value(issues));
  o.insert_or_assign("recordings_dir", base::utf8_lossy(recordings.native()));
  return json::Value(std::move(o));
}

}  // namespace plimo::app::commands
