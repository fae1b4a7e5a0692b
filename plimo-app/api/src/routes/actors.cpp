// The open scene's actors.
#include "plimo/app/api/routes/actors.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plimo/app/api/routes/helpers.hpp"
#include "plimo/app/api/routes/params.hpp"
#include "plimo/app/api/routes/state.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/app_helpers.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/views/app_views.hpp"
#include "plimo/base/ascii.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/core/config/validate.hpp"
#include "route_common.hpp"

namespace plimo::app::api {

namespace {

using route_detail::no_scene_open;

// Serves the routes that list, read, change and delete the open scene's actors. The handlers run
// under the runtime guard and answer no_scene_open when it holds no runtime; those that take an id
// from the path also refuse one that is ambiguous. Put and delete edit a copy of the scene and
// pass it to apply_and_save only after their checks, so a refused request leaves the running scene
// as it was. Both notify the host once the guard is released.
ApiError actor_not_found(std::uint32_t id) {
  return ApiError(ApiErrorCode::ActorNotFound, std::to_string(id) + "번 액터가 열린 씬에 없어요.");
}

// Two actors holding the id (a scene file written so by hand): no route acts on both, nor on a
// guess between them.
std::optional<ApiError> ambiguous(const core::Scene& scene, std::uint32_t id) {
  // No problem also covers an id that no actor holds: put then creates the actor, while get and
  // delete answer that it was not found.
  auto problem = core::actor_id_ambiguous(scene, id);
  if (!problem) return std::nullopt;
  return ApiError(ApiErrorCode::ValidationError, std::move(*problem));
}

// What an output's destination is for the clash check: the trimmed host, or the settings'
// target host as stored when it has none, in ASCII lower case, and the port.
struct Address {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Address&) const = default;
};

Address resolved(const core::OutputTarget& t, const std::string& target_host) {
  std::string host;
  const std::string_view trimmed = t.host ? base::unicode::trim(*t.host) : std::string_view{};
  // A host of nothing but spaces trims to empty and so falls back to the target host too.
  host = trimmed.empty() ? target_host : std::string(trimmed);
  for (char& c : host) c = base::ascii_lower(c);
  return Address{std::move(host), t.port};
}

// Stores the changed scene in the runtime and writes whatever is pending, so the change is on
// disk when the answer leaves.
void apply_and_save(AppRuntime& rt, core::Scene scene) {
  // The caller must hold the runtime guard. Each save depends on its own dirty mark, so a settings
  // change already waiting is written here as well, ahead of the scene.
  runtime_apply_scene(rt, std::move(scene));
  if (rt.settings_dirty_since) runtime_save_settings(rt);
  if (rt.scene_dirty_since) runtime_save_scene(rt);
}

base::Result<json::Value, ApiError> list_actors_impl(ApiServer& server, const ApiRequest&) {
  // Gathered before the guard is taken, so this call does not run under the lock held here.
  const std::map<std::uint32_t, std::string> problems = rigwise_problems(server);
  RuntimeGuard rt = server.host().lock_runtime();
  if (!*rt) return base::unexpected(no_scene_open());
  // The shared pointer keeps this one snapshot alive, so all the actors below are shown against
  // the same status.
  const std::shared_ptr<const core::EngineStatus> status = (*rt)->engine.status();
  json::Array actors;
  actors.reserve((*rt)->scene.actors.size());
  const std::vector<SilentReceiver> silent = silent_receivers((*rt)->settings, status->sources);
  // Two actors of one id (a file written by hand) each show their own status, in scene order.
  std::map<std::uint32_t, std::size_t> seen;
  // The last argument is the actor's occurrence among those with its id, counted from 0: ids 3, 5,
  // 3 pass 0, 0, 1.
  for (const core::Actor& a : (*rt)->scene.actors)
    actors.push_back(actor_live_view(a, status->actors, problems, silent, seen[a.id]++));
  json::Object o;
  o.insert_or_assign("scene", (*rt)->scene_name ? json::Value(*(*rt)->scene_name) : json::Value());
  o.insert_or_assign("actors", std::move(actors));
  return json::Value(std::move(o));
}

base::Result<json::Value, ApiError> get_actor_impl(ApiServer& server, const ApiRequest& request) {
  PLIMO_TRY_ASSIGN(id, parse_actor_id(request.params));
  const std::map<std::uint32_t, std::string> problems = rigwise_problems(server);
  RuntimeGuard rt = server.host().lock_runtime();
  if (!*rt) return base::unexpected(no_scene_open());
  // Must come before the loop, which answers with the first match and would otherwise pick one of
  // two holders.
  if (auto refused = ambiguous((*rt)->scene, id)) return base::unexpected(std::move(*refused));
  const std::shared_ptr<const core::EngineStatus> status = (*rt)->engine.status();
  for (const core::Actor& a : (*rt)->scene.actors) {
    if (a.id == id)
      return actor_live_view(a, status->actors, problems, silent_receivers((*rt)->settings, status->sources));
  }
  return base::unexpected(actor_not_found(id));
}

// Creates the actor or patches it, with the same steps for both. The patch is merged over a base,
// either the stored actor or a default one, then read back, settled and checked inside a copy of
// the scene. Only then are port clashes weighed and the result saved.
base::Result<json::Value, ApiError> put_actor_impl(ApiServer& server, const ApiRequest& request) {
  PLIMO_TRY_ASSIGN(id, parse_actor_id(request.params));
  json::Value patch = route_detail::body_or_empty(request);
  json::Object* fields = patch.if_object();
  if (fields == nullptr) {
    return base::unexpected(ApiError(ApiErrorCode::ValidationError, "본문은 JSON 객체여야 해요."));
  }
  bool allow_conflict = false;
  if (const json::Value* flag = fields->find("allow_conflict")) {
    const bool* b = flag->if_bool();
    if (b == nullptr) {
      return base::unexpected(ApiError(ApiErrorCode::ValidationError, "allow_conflict는 true나 false여야 해요."));
    }
    // The flag is copied out before the erase, which ends the life of the value it points to. The
    // key has to go because it is an option of the request, not a field of the actor, and the rest
    // of the patch is checked against the actor's keys.
    allow_conflict = *b;
    fields->erase("allow_conflict");
  }
  // The path decides the id.
  fields->erase("id");

  json::Value answer;
  {
    RuntimeGuard rt = server.host().lock_runtime();
    if (!*rt) return base::unexpected(no_scene_open());
    AppRuntime& runtime = **rt;
    // A copy, so each early return below simply drops the half-made change.
    core::Scene scene = runtime.scene;
    if (auto refused = ambiguous(scene, id)) return base::unexpected(std::move(*refused));

    bool created = false;
    core::Actor base;
    auto existing =
        std::find_if(scene.actors.begin(), scene.actors.end(), [&](const core::Actor& a) { return a.id == id; });
    if (existing != scene.actors.end()) {
      // The base stays unchanged through the steps below, since coupling, settling and the finger
      // model check compare the new actor with it.
      base = *existing;
    } else {
      created = true;
      base = core::actor_default();
      base.id = id;
      base.name = "Actor " + std::to_string(id);
      // One output without a host, so it goes to the settings' target host, on a port picked from
      // the scene before this actor is in it. A patch with its own outputs is merged over this.
      base.outputs = {core::OutputTarget{std::nullopt, next_free_output_port(scene)}};
    }

    json::Value merged = core::actor_to_value(base);
    // The keys must be checked while merged still holds the base's full form; the next step moves
    // it away.
    PLIMO_TRY(patch_check_keys(patch, merged, ""));
    auto read = json_patch_read(std::move(merged), patch, &core::actor_from_write);
    if (!read) return base::unexpected(route_detail::value_invalid(read.error()));
    core::Actor actor = std::move(*read);
    actor.id = id;
    const std::optional<core::BodySource> body_back = core::actor_couple_rigwise(actor, base);
    // A new actor has no earlier state, so null is passed instead of the default base.
    if (auto problem = core::actor_settle(actor, created ? nullptr : &base)) {
      return base::unexpected(ApiError(ApiErrorCode::ValidationError, std::move(*problem)));
    }
    if (auto missing = actor_finger_model_problem(actor, created ? nullptr : &base, runtime.paths)) {
      return base::unexpected(ApiError(ApiErrorCode::ValidationError, std::move(*missing)));
    }
    existing = std::find_if(scene.actors.begin(), scene.actors.end(), [&](const core::Actor& a) { return a.id == id; });
    if (existing != scene.actors.end()) {
      *existing = actor;
    } else {
      scene.actors.push_back(actor);
    }
    // Runs on the whole scene with the actor already in place, so what is checked is what would be
    // saved.
    if (auto problem = route_detail::scene_file_problem(scene)) {
      return base::unexpected(route_detail::value_invalid(*problem));
    }

    // Output clashes with the other actors, in scene order.
    const std::string& target_host = runtime.settings.output.target_host;
    std::vector<Address> mine;
    for (const core::OutputTarget& t : actor.outputs) mine.push_back(resolved(t, target_host));
    json::Array collisions;
    std::string clash_text;
    for (const core::Actor& other : scene.actors) {
      // The actor's own outputs are not compared with each other; only other actors can clash.
      if (other.id == id) continue;
      for (const core::OutputTarget& t : other.outputs) {
        const Address a = resolved(t, target_host);
        // A clash needs host and port both equal; the same port on two different hosts passes.
        // Each matching output adds its own entry, so another actor sharing two ports is listed
        // twice.
        if (std::find(mine.begin(), mine.end(), a) == mine.end()) continue;
        json::Object c;
        c.insert_or_assign("port", t.port);
        c.insert_or_assign("actor", other.id);
        c.insert_or_assign("name", other.name);
        collisions.emplace_back(std::move(c));
        if (!clash_text.empty()) clash_text += ", ";
        clash_text += std::to_string(t.port) + " (액터 " + std::to_string(other.id) + ")";
      }
    }
    json::Array warnings;
    if (!collisions.empty()) {
      // The same clash either refuses the request, with the list in the details, or becomes a
      // warning when allow_conflict is true. Nothing has been stored yet at this point.
      if (!allow_conflict) {
        json::Object details;
        details.insert_or_assign("collisions", std::move(collisions));
        return base::unexpected(ApiError(ApiErrorCode::PortConflict, "출력 포트가 다른 액터와 겹쳐요: " + clash_text,
                                         json::Value(std::move(details))));
      }
      warnings.emplace_back("포트 겹침을 허용했어요: " + clash_text + ". 받는 앱에서 아바타가 떨릴 수 있어요.");
    }
    // Set when the coupling step changed the body source by itself, which the client did not ask
    // for and so is told.
    if (body_back) {
      warnings.emplace_back("Rigwise를 꺼서 바디 소스가 " + std::string(core::source_backend_text(body_back->backend)) +
                            " " + std::to_string(body_back->id) + "번이 됐어요.");
    }

    // The scene is moved away here, so the iterator into it must not be used afterwards; the
    // stored actor is looked up afresh in the runtime.
    apply_and_save(runtime, std::move(scene));
    // The answer shows the actor as stored, with what the runtime filled in (a Rigwise block's
    // default controls).
    const auto stored = std::find_if(runtime.scene.actors.begin(), runtime.scene.actors.end(),
                                     [&](const core::Actor& a) { return a.id == id; });
    if (stored != runtime.scene.actors.end()) actor = *stored;

    const std::shared_ptr<const core::EngineStatus> status = runtime.engine.status();
    std::vector<core::SceneIssue> issues;
    // The whole scene is validated, but only the issues that name this actor are kept.
    for (core::SceneIssue& issue : core::validate_scene(runtime.scene)) {
      if (issue.actor == id) issues.push_back(std::move(issue));
    }
    json::Object o;
    o.reserve(4);
    // The problems map is empty here, unlike in the list and get routes, which pass the Rigwise
    // problems.
    o.insert_or_assign("actor",
                       actor_live_view(actor, status->actors, {}, silent_receivers(runtime.settings, status->sources)));
    o.insert_or_assign("created", created);
    o.insert_or_assign("issues", views::scene_issues_to_value(issues));
    o.insert_or_assign("warnings", std::move(warnings));
    answer = std::move(o);
  }
  // The guard's block has ended, so the notice goes out without the runtime lock.
  server.host().notify(RemoteChange::Workspace);
  return answer;
}

base::Result<json::Value, ApiError> delete_actor_impl(ApiServer& server, const ApiRequest& request) {
  PLIMO_TRY_ASSIGN(id, parse_actor_id(request.params));
  {
    RuntimeGuard rt = server.host().lock_runtime();
    if (!*rt) return base::unexpected(no_scene_open());
    core::Scene scene = (*rt)->scene;
    if (auto refused = ambiguous(scene, id)) return base::unexpected(std::move(*refused));
    const auto removed = std::erase_if(scene.actors, [&](const core::Actor& a) { return a.id == id; });
    // Nothing removed means nothing to save, so this returns before the scene is stored or anyone
    // is notified.
    if (removed == 0) return base::unexpected(actor_not_found(id));
    apply_and_save(**rt, std::move(scene));
  }
  server.host().notify(RemoteChange::Workspace);
  json::Object o;
  o.insert_or_assign("deleted", id);
  return json::Value(std::move(o));
}

}  // namespace

// Defines each public route by pasting _impl onto its name, so a handler needs a function of
// exactly that name and signature in the namespace above. The call goes through token_safe.
#define PLIMO_ACTOR_ROUTE(fn)                                                            \
  base::Result<json::Value, ApiError> fn(ApiServer& server, const ApiRequest& request) { \
    return route_detail::token_safe<&fn##_impl>(server, request);                        \
  }
PLIMO_ACTOR_ROUTE(list_actors)
PLIMO_ACTOR_ROUTE(get_actor)
PLIMO_ACTOR_ROUTE(put_actor)
PLIMO_ACTOR_ROUTE(delete_actor)
#undef PLIMO_ACTOR_ROUTE

}  // namespace plimo::app::api
