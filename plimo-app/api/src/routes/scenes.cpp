// Scene files, opening and closing, and the open scene's content.
#include "plimo/app/api/routes/scenes.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "plimo/app/api/revision.hpp"
#include "plimo/app/api/routes/helpers.hpp"
#include "plimo/app/api/routes/recording.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/app_helpers.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/take_view.hpp"
#include "plimo/app/runtime/views/app_views.hpp"
#include "plimo/app/runtime/views/player.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/core/config/records/scene.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/validate.hpp"
#include "route_common.hpp"

namespace plimo::app::api {

namespace fs = std::filesystem;

namespace {

using route_detail::no_scene_open;
using route_detail::read_body;

// The name is kept as sent. create_scene_impl trims it only for its own check and hands the
// untrimmed text to core::scene_files_create.
struct NameBody {
  std::string name;
};
constexpr auto kNameBody =
    json::record<NameBody>("NameBody", json::required("name", &NameBody::name)).refusing_unknown_keys();

struct RenameBody {
  std::string new_name;
};
constexpr auto kRenameBody =
    json::record<RenameBody>("RenameBody", json::required("new_name", &RenameBody::new_name)).refusing_unknown_keys();

// A body for a route that takes none: any key in it is refused by name, never ignored.
struct NoBody {};
constexpr auto kNoBody = json::record<NoBody>("NoBody").refusing_unknown_keys();

// The scene is read once the name it is open under is known (core::scene_from_write).
struct ScenePut {
  // Kept as raw JSON because reading it needs the open scene's name. put_current_scene_impl reads
  // it once with an empty name to judge the shape, then again under the runtime lock with the real
  // name.
  json::Value scene;
  // May be left out. It is compared with the open scene's revision through revision_check before
  // anything is applied.
  std::optional<std::string> revision;
};
constexpr auto kScenePut = json::record<ScenePut>("ScenePut", json::required("scene", &ScenePut::scene),
                                                  json::field("revision", &ScenePut::revision))
                               .refusing_unknown_keys();

// Builds a path from any text without asking whether that text is a scene's own name. Names that
// differ only in what the file name drops give the same path, so compare paths rather than names
// to tell files apart. For a name that must belong to a scene, use named_scene_file.
fs::path scene_path(ApiHost& host, std::string_view name) { return core::scene_file_path(host.paths().scenes, name); }

// The file's metadata can be read (a link is followed).
bool file_present(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  // The error is tested first because a status of unknown type counts as existing for fs::exists.
  // A file whose metadata cannot be read is therefore reported as absent.
  return !ec && fs::exists(st);
}

// Something lies at the name, also a link that leads nowhere: a name that is taken.
bool name_taken(const fs::path& p) {
  // The error code only keeps the call from throwing and is not looked at. An unknown status
  // counts as existing, so a name that cannot be examined is held to be taken, where file_present
  // would say no.
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

ApiError scene_not_found(std::string_view name) {
  return ApiError(ApiErrorCode::SceneNotFound, "'" + std::string(name) + "' 씬이 없어요.");
}

// The file of the scene called `name` (see core::scene_file_named); SCENE_NOT_FOUND for a name
// that is no scene's own.
base::Result<fs::path, ApiError> named_scene_file(ApiHost& host, std::string_view name) {
  std::optional<fs::path> file = core::scene_file_named(host.paths().scenes, name);
  if (!file) return base::unexpected(scene_not_found(name));
  return std::move(*file);
}

ApiError already_exists(std::string_view name) {
  return ApiError(ApiErrorCode::AlreadyExists, "'" + std::string(name) + "' 씬이 이미 있어요.");
}

// Takes the runtime lock just long enough to copy the name, so the answer is a snapshot that may
// be out of date once it returns. Empty means either that no runtime is open or that the open one
// has no scene name.
std::optional<std::string> open_scene_name(ApiHost& host) {
  RuntimeGuard rt = host.lock_runtime();
  if (!*rt) return std::nullopt;
  return (*rt)->scene_name;
}

// Whole seconds since 1970, with the fraction cut off: 1500 ms gives 1. A missing time becomes
// null.
json::Value unix_seconds(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return nullptr;
  const auto since = t->time_since_epoch();
  // A time before 1970 is reported as 0. Cast to unsigned, -5 would turn into a huge number.
  if (since.count() < 0) return std::uint64_t{0};
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// {name, issues, revision} (with the scene itself between name and issues for a read).
json::Value open_scene_value(const AppRuntime& rt, bool with_scene) {
  json::Object o;
  o.reserve(4);
  o.insert_or_assign("name", rt.scene_name ? json::Value(*rt.scene_name) : json::Value());
  if (with_scene) o.insert_or_assign("scene", core::scene_to_value(rt.scene));
  // The issues are worked out afresh from the scene in memory, and the revision below comes from
  // the same scene, so the parts of one answer agree as long as the caller holds the runtime lock.
  const std::vector<core::SceneIssue> issues = core::validate_scene(rt.scene);
  o.insert_or_assign("issues", views::scene_issues_to_value(issues));
  o.insert_or_assign("revision", scene_revision(rt.scene));
  return o;
}

json::Value named(std::string_view key, json::Value v) {
  json::Object o;
  o.insert_or_assign(std::string(key), std::move(v));
  return o;
}

base::Result<json::Value, ApiError> list_scenes_impl(ApiServer& server, const ApiRequest&) {
  ApiHost& host = server.host();
  // The files are listed before the runtime lock is taken, so slow disk reads hold up no other
  // request. The callback passes each file's error text through text_without_token before it
  // enters the answer.
  json::Value scenes = scene_files_value(host.paths().scenes, [&server](std::string text) {
    return route_detail::text_without_token(server, std::move(text));
  });
  const std::optional<std::string> current = open_scene_name(host);
  json::Object out;
  out.insert_or_assign("current", current ? json::Value(*current) : json::Value());
  out.insert_or_assign("scenes", std::move(scenes));
  return json::Value(std::move(out));
}

base::Result<json::Value, ApiError> create_scene_impl(ApiServer& server, const ApiRequest& request) {
  PLIMO_TRY_ASSIGN(body, read_body(request, kNameBody));
  ApiHost& host = server.host();
  const std::string_view trimmed = base::unicode::trim(body.name);
  // Asked ahead of the create call so that a taken name is answered with AlreadyExists, since
  // failures of that call go out as ValidationError. A blank name skips the check and is left to
  // scene_files_create.
  if (!trimmed.empty() && name_taken(scene_path(host, trimmed))) return base::unexpected(already_exists(trimmed));
  auto created = core::scene_files_create(host.paths().scenes, body.name);
  if (!created) return base::unexpected(ApiError(ApiErrorCode::ValidationError, std::move(created).error()));
  host.notify(RemoteChange::Scenes);
  // Answers with the name that scene_files_create returned, which need not be the text that was
  // sent.
  return named("name", std::move(*created));
}

base::Result<json::Value, ApiError> delete_scene_impl(ApiServer& server, const ApiRequest& request) {
  ApiHost& host = server.host();
  const std::string given(request.param("name"));
  PLIMO_TRY_ASSIGN(file, named_scene_file(host, given));
  const std::string name(base::unicode::trim(given));
  // Asked before the file is touched: an error here ends the request with the scene still on disk.
  // The trimmed name is compared, so spaces around the given name do not get past the check.
  if (auto in_use = scene_in_use_error(open_scene_name(host), name, "지울")) return base::unexpected(*in_use);
  if (!file_present(file)) return base::unexpected(scene_not_found(given));
  if (auto deleted = core::scene_files_delete(host.paths().scenes, name); !deleted) {
    return base::unexpected(ApiError(ApiErrorCode::Internal, std::move(deleted).error()));
  }
  // Called only after the file is gone. The empty new name marks a deletion; rename_scene_impl
  // makes the same call with the new name.
  runtime_scene_moved(host.paths().scenes, name, std::nullopt);
  host.notify(RemoteChange::Scenes);
  return named("deleted", name);
}

base::Result<json::Value, ApiError> rename_scene_impl(ApiServer& server, const ApiRequest& request) {
  ApiHost& host = server.host();
  const std::string given(request.param("name"));
  // The body is read before the scene is looked up, so a malformed body is refused with its own
  // error even when the scene does not exist.
  PLIMO_TRY_ASSIGN(body, read_body(request, kRenameBody));
  PLIMO_TRY_ASSIGN(from, named_scene_file(host, given));
  const std::string name(base::unicode::trim(given));
  if (auto in_use = scene_in_use_error(open_scene_name(host), name, "이름을 바꿀")) return base::unexpected(*in_use);
  if (!file_present(from)) return base::unexpected(scene_not_found(given));
  // A view into body.new_name, so body has to stay unchanged until the rename below is done.
  const std::string_view trimmed = base::unicode::trim(body.new_name);
  // A new name of the same file (spaces or dots that the file name drops) is no rename.
  if (!trimmed.empty() && trimmed != name && scene_path(host, trimmed) != from &&
      name_taken(scene_path(host, trimmed))) {
    return base::unexpected(already_exists(trimmed));
  }
  auto renamed = core::scene_files_rename(host.paths(), name, trimmed);
  if (!renamed) return base::unexpected(ApiError(ApiErrorCode::ValidationError, std::move(renamed).error()));
  // Has to come before the answer, which moves the new name out of renamed.
  runtime_scene_moved(host.paths().scenes, name, *renamed);
  host.notify(RemoteChange::Scenes);
  return named("name", std::move(*renamed));
}

base::Result<json::Value, ApiError> open_scene_impl(ApiServer& server, const ApiRequest& request) {
  ApiHost& host = server.host();
  const std::string given(request.param("name"));
  // The scene read here is dropped. The call is made for its refusals: a missing or unreadable
  // file ends the request before a running take is stopped or the open scene is touched.
  PLIMO_TRY(read_scene_file(host, given));
  const std::string name(base::unicode::trim(given));
  // Tells whether a runtime was already open, not whether the scene differs: opening the scene
  // that is already open also gives true. It stays false when a new runtime is made.
  bool switched = false;
  // Must run before the lock below is taken, because it takes the same lock itself and waits for
  // the recorder between two of those times.
  std::optional<core::SavedTake> saved = end_take_before_open([&host] { return host.lock_runtime(); }, name);
  {
    RuntimeGuard rt = host.lock_runtime();
    if (*rt) {
      // The result has two layers: a failure, or an optional take that is filled only if the open
      // ended one. That is why the take is reached through a double dereference.
      auto opened = runtime_open_scene(**rt, name);
      if (!opened) {
        return base::unexpected(ApiError(ApiErrorCode::Internal, "씬을 열지 못했어요: " + opened.error()));
      }
      // A take started after the first stop ended with the open.
      if (*opened) saved = std::move(**opened);
      switched = true;
    } else {
      // The new runtime opens its scene before it is moved into the shared slot. If either step
      // fails, the slot stays empty and no request finds a runtime without its scene.
      auto made = runtime_new(host.paths());
      if (!made) return base::unexpected(ApiError(ApiErrorCode::Internal, "씬을 열지 못했어요: " + made.error()));
      if (auto opened = runtime_open_scene(**made, name); !opened) {
        return base::unexpected(ApiError(ApiErrorCode::Internal, "씬을 열지 못했어요: " + opened.error()));
      }
      *rt = std::move(*made);
    }
  }
  // Sent after the lock's scope has ended, so listeners are not told while this request still
  // holds the runtime.
  host.notify(RemoteChange::Opened);
  json::Object o;
  o.insert_or_assign("name", name);
  o.insert_or_assign("switched", switched);
  ended_take_to_answer(o, std::move(saved));
  return json::Value(std::move(o));
}

base::Result<json::Value, ApiError> close_scene_impl(ApiServer& server, const ApiRequest&) {
  ApiHost& host = server.host();
  std::unique_ptr<AppRuntime> taken;
  {
    RuntimeGuard rt = host.lock_runtime();
    // Moving the pointer out leaves the slot null, so later requests already find no open scene.
    // The shutdown can then run without the lock and hold up nobody.
    taken = std::move(*rt);
  }
  json::Object o;
  // Closing with nothing open is no error: the answer says closed is false, and no change is
  // notified.
  if (!taken) {
    o.insert_or_assign("closed", false);
    o.insert_or_assign("saved", nullptr);
    return json::Value(std::move(o));
  }
  {
    PlaybackTakeGuard take = host.lock_playback_take();
    take->reset();
  }
  // Ownership goes into the call, so the runtime must not be used after this line. A take that the
  // shutdown ended comes back and is reported in the answer.
  std::optional<core::SavedTake> saved = runtime_shutdown(std::move(taken));
  o.insert_or_assign("closed", true);
  ended_take_to_answer(o, std::move(saved));
  host.notify(RemoteChange::Closed);
  return json::Value(std::move(o));
}

base::Result<json::Value, ApiError> get_current_scene_impl(ApiServer& server, const ApiRequest&) {
  RuntimeGuard rt = server.host().lock_runtime();
  if (!*rt) return base::unexpected(no_scene_open());
  // The value is built while the lock is held, so name, scene, issues and revision belong to one
  // state.
  return open_scene_value(**rt, true);
}

base::Result<json::Value, ApiError> put_current_scene_impl(ApiServer& server, const ApiRequest& request) {
  PLIMO_TRY_ASSIGN(body, read_body(request, kScenePut));
  // The reader is handed only the scene member, so its error is put under "scene" before it is
  // turned into text. The error is taken by value because it is altered here.
  const auto refused = [](json::ReadError error) {
    error.under("scene");
    return ApiError(ApiErrorCode::ValidationError, "본문이 맞지 않아요: " + api_read_problem(error));
  };
  // The body is judged before the open scene is looked for, as every body is.
  if (auto shape = core::scene_from_write(body.scene, ""); !shape) return base::unexpected(refused(shape.error()));
  // Declared outside the lock's scope: it is filled under the lock and returned after the
  // notification, which is sent once the lock is released.
  json::Value answer;
  {
    RuntimeGuard rt = server.host().lock_runtime();
    if (!*rt) return base::unexpected(no_scene_open());
    AppRuntime& runtime = **rt;
    // Second reading, now with the name the scene is open under. If the runtime has no such name,
    // the name inside the scene is used.
    auto scene = core::scene_from_write(body.scene, runtime.scene_name.value_or(runtime.scene.name));
    if (!scene) return base::unexpected(refused(scene.error()));
    if (auto problem = route_detail::scene_file_problem(*scene)) {
      return base::unexpected(route_detail::value_invalid(*problem));
    }
    // Checked under the same lock that covers the apply below, so no other holder of the lock can
    // change the scene between the comparison and the replacement.
    if (auto conflict = revision_check(body.revision, scene_revision(runtime.scene))) {
      return base::unexpected(*conflict);
    }
    // What an actor's own route refuses as unable to work is refused here too, and names are
    // trimmed. A port another actor also sends to is left to the actor route, where it can be allowed.
    if (auto problem = core::scene_settle(runtime.scene, *scene)) {
      return base::unexpected(ApiError(ApiErrorCode::ValidationError, std::move(*problem)));
    }
    // Compares the new actors with the present ones, so it has to come before the apply, which
    // replaces the present ones.
    if (auto missing = actors_finger_model_problem(scene->actors, runtime.scene.actors, runtime.paths)) {
      return base::unexpected(ApiError(ApiErrorCode::ValidationError, std::move(*missing)));
    }
    // Every refusal lies above this line, and a new check belongs there too: after it the open
    // scene has changed.
    runtime_apply_scene(runtime, std::move(*scene));
    // Whatever is marked as changed is saved now, still under the lock, so the saves are attempted
    // before the client gets its answer.
    if (runtime.settings_dirty_since) runtime_save_settings(runtime);
    if (runtime.scene_dirty_since) runtime_save_scene(runtime);
    // The scene is left out since the client has just sent it. The new revision is what the client
    // needs for its next write.
    answer = open_scene_value(runtime, false);
  }
  server.host().notify(RemoteChange::Workspace);
  return answer;
}

base::Result<json::Value, ApiError> get_scene_impl(ApiServer& server, const ApiRequest& request) {
  const std::string given(request.param("name"));
  // Reads the file even if this scene is the open one, so the content and revision are those on
  // disk and may lag behind the scene in memory.
  PLIMO_TRY_ASSIGN(scene, read_scene_file(server.host(), given));
  json::Object o;
  o.reserve(3);
  o.insert_or_assign("name", std::string(base::unicode::trim(given)));
  o.insert_or_assign("scene", core::scene_to_value(scene));
  o.insert_or_assign("revision", scene_revision(scene));
  return json::Value(std::move(o));
}

base::Result<json::Value, ApiError> duplicate_scene_impl(ApiServer& server, const ApiRequest& request) {
  ApiHost& host = server.host();
  const std::string name(request.param("name"));
  // The copy's name is chosen here: a name asked for would otherwise be dropped unsaid.
  PLIMO_TRY(read_body(request, kNoBody));
  PLIMO_TRY_ASSIGN(file, named_scene_file(host, name));
  if (!file_present(file)) return base::unexpected(scene_not_found(name));
  // There is no in-use check as in delete and rename, because the source file keeps its name.
  // Duplicating the open scene is therefore allowed.
  auto copy = core::scene_files_duplicate(host.paths().scenes, name);
  if (!copy) return base::unexpected(ApiError(ApiErrorCode::Internal, std::move(copy).error()));
  host.notify(RemoteChange::Scenes);
  return named("name", std::move(*copy));
}

}  // namespace

namespace {

// Stops the running take in steps: request the stop under the lock, wait for the reply without it,
// then take the lock again to record the result. Callers must not hold the runtime lock.
std::optional<core::SavedTake> end_take_if(const std::function<RuntimeGuard()>& lock,
                                           const std::function<bool(const AppRuntime&)>& ends) {
  base::OneshotReceiver<core::SavedTake> reply;
  {
    RuntimeGuard rt = lock();
    // The condition is judged under the same lock as the stop request, so it speaks of the very
    // runtime that is asked to stop.
    if (!*rt || !ends(**rt)) return std::nullopt;
    reply = runtime_request_recording_stop((*rt)->engine);
  }
  // Waits with the lock released, for at most kRecordingStopWait, so other requests can go on
  // meanwhile. An empty result is passed on as no saved take.
  std::optional<core::SavedTake> saved = wait_recording_stop_reply(reply, kRecordingStopWait);
  if (!saved) return std::nullopt;
  {
    RuntimeGuard rt = lock();
    // The runtime may have been closed during the wait, hence the second test. A clone is stored
    // because the take itself goes back to the caller.
    if (*rt) (*rt)->last_saved_take = saved_take_clone(*saved);
  }
  wait_stop_published(lock);
  return saved;
}

}  // namespace

std::optional<core::SavedTake> end_take_before_open(const std::function<RuntimeGuard()>& lock, std::string_view name) {
  // The lambda keeps only a view of the name. That is enough because end_take_if calls it before
  // returning and stores it nowhere.
  return end_take_if(lock, [name](const AppRuntime& rt) { return runtime_open_ends_take(rt, name); });
}

std::optional<core::SavedTake> end_take_before_scene_change(const std::function<RuntimeGuard()>& lock) {
  return end_take_if(lock, [](const AppRuntime&) { return true; });
}

void ended_take_to_answer(json::Object& answer, std::optional<core::SavedTake> saved) {
  if (!saved) {
    answer.insert_or_assign("saved", nullptr);
    return;
  }
  // Has to be worked out before the next line moves the take away.
  std::optional<std::string> problem = saved_take_problem(*saved);
  answer.insert_or_assign("saved", views::saved_take_to_value(saved_recording_value(std::move(*saved))));
  if (problem) answer.insert_or_assign("message", std::move(*problem));
}

// Lists the scenes for a route. error_text gets each file's error and returns the text to show,
// which lets the caller alter it first.
json::Value scene_files_value(const fs::path& scenes, const std::function<std::string(std::string)>& error_text) {
  json::Array out;
  for (core::SceneFileEntry& e : core::scene_files_list(scenes)) {
    // A file whose name is not the file-safe form of itself is listed under a name whose file
    // does not exist: it cannot be read under that name.
    const fs::path path = core::scene_file_path(scenes, e.name);
    // An error found while listing is kept; only an entry without one is tested for its file.
    if (!e.error && !file_present(path)) {
      // The actors and ports were read from a file that this name does not lead to, so they are
      // not shown beside the error.
      e.actors.clear();
      e.ports.clear();
      e.error = core::ConfigError::io_error(path, std::make_error_code(std::errc::no_such_file_or_directory)).text();
    }
    json::Object o;
    o.reserve(5);
    // The name is moved out here, so the path above has to be built first.
    o.insert_or_assign("name", std::move(e.name));
    json::Array actors;
    for (std::string& a : e.actors) actors.emplace_back(std::move(a));
    o.insert_or_assign("actors", std::move(actors));
    json::Array ports;
    for (std::uint16_t p : e.ports) ports.emplace_back(p);
    o.insert_or_assign("ports", std::move(ports));
    o.insert_or_assign("modified", unix_seconds(e.modified));
    o.insert_or_assign("error", e.error ? json::Value(error_text(std::move(*e.error))) : json::Value());
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

base::Result<core::Scene, ApiError> read_scene_file(ApiHost& host, std::string_view name) {
  PLIMO_TRY_ASSIGN(path, named_scene_file(host, name));
  // Tested before loading so that an absent file gives SceneNotFound. SceneInvalid is left for a
  // file that is there but cannot be loaded.
  if (!file_present(path)) return base::unexpected(scene_not_found(name));
  auto loaded = core::scene_load(path);
  if (!loaded) {
    return base::unexpected(ApiError(ApiErrorCode::SceneInvalid, "씬 파일을 읽지 못했어요: " + loaded.error().text()));
  }
  return std::move(*loaded);
}

// Defines the public handler fn as a call of fn_impl through token_safe. A new route needs a
// function with the _impl suffix and this exact signature above, plus a line below.
#define PLIMO_SCENE_ROUTE(fn)                                                            \
  base::Result<json::Value, ApiError> fn(ApiServer& server, const ApiRequest& request) { \
    return route_detail::token_safe<&fn##_impl>(server, request);                        \
  }
PLIMO_SCENE_ROUTE(list_scenes)
PLIMO_SCENE_ROUTE(create_scene)
PLIMO_SCENE_ROUTE(get_current_scene)
PLIMO_SCENE_ROUTE(put_current_scene)
PLIMO_SCENE_ROUTE(close_scene)
PLIMO_SCENE_ROUTE(get_scene)
PLIMO_SCENE_ROUTE(delete_scene)
PLIMO_SCENE_ROUTE(open_scene)
PLIMO_SCENE_ROUTE(rename_scene)
PLIMO_SCENE_ROUTE(duplicate_scene)
#undef PLIMO_SCENE_ROUTE

}  // namespace plimo::app::api
