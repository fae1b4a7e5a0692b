// The page's edits of actors and settings: merge patches on the program's current values.
#include "plimo/app/commands/edit_commands.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/routes/helpers.hpp"
#include "plimo/app/api/routes/params.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/app/runtime/app_helpers.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/views/app_views.hpp"
#include "plimo/base/ascii.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/core/config/settings_codec.hpp"
#include "plimo/core/config/validate.hpp"

namespace plimo::app::commands {

namespace {

// Every refusal in these commands is text meant for the page; the error side of a CommandResult is
// that string.
CommandResult refuse(std::string text) { return base::unexpected(std::move(text)); }

bool same(const json::Value& a, const json::Value& b);

// Integers are compared as integers first, so two 64-bit values above 2^53 that round to the same
// double still differ. Mixed kinds go through double, where 3 equals 3.0.
bool same_number(const json::Value& a, const json::Value& b) {
  if (a.if_uint() != nullptr && b.if_uint() != nullptr) return *a.if_uint() == *b.if_uint();
  if (a.if_int() != nullptr && b.if_int() != nullptr) return *a.if_int() == *b.if_int();
  // For a field holding 0.1f, one side may be 0.1 and the other 0.10000000149011612. The doubles
  // differ, but both narrow to the same float and so count as equal.
  const double x = a.as_f64();
  const double y = b.as_f64();
  // A 32-bit float reaches the page in its shortest form and comes back as that double.
  return x == y || static_cast<float>(x) == static_cast<float>(y);
}

// Deep equality in which an absent object member equals a null one, in either direction: {}
// matches {"a":null}. Without that, a writer that omits empty members would make an unchanged
// value look edited.
bool same(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) return same_number(a, b);
  const json::Object* oa = a.if_object();
  const json::Object* ob = b.if_object();
  if (oa != nullptr && ob != nullptr) {
    static const json::Value null;
    for (const json::Member& m : *oa) {
      const json::Value* other = ob->find(m.key);
      if (!same(m.value, other != nullptr ? *other : null)) return false;
    }
    // The loop above compared the keys of a, so what remains are keys found in b alone, and those
    // may only hold null.
    for (const json::Member& m : *ob) {
      if (oa->find(m.key) == nullptr && !m.value.is_null()) return false;
    }
    return true;
  }
  const json::Array* la = a.if_array();
  const json::Array* lb = b.if_array();
  if (la != nullptr && lb != nullptr) {
    // Arrays get no such leniency: length and order must match, and a trailing null counts as an
    // element.
    if (la->size() != lb->size()) return false;
    for (std::size_t i = 0; i < la->size(); ++i) {
      if (!same((*la)[i], (*lb)[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Walks the patch rather than the base, so only members this edit writes can conflict; a change
// elsewhere does not block it. Patch {"a":{"x":2}} read at {"a":{"x":1}} while the value is now
// {"a":{"x":5}} yields "a.x". A null current makes every member count as null now.
void collect_stale(const json::Object& patch, const json::Object& base, const json::Object* current,
                   const std::string& prefix, std::vector<std::string>& out) {
  static const json::Value null;
  for (const json::Member& m : patch) {
    const json::Value* read = base.find(m.key);
    if (read == nullptr) continue;  // the page did not say what it read
    const json::Value* now = current != nullptr ? current->find(m.key) : nullptr;
    std::string path = prefix.empty() ? m.key : prefix + "." + m.key;
    const json::Object* deeper = m.value.if_object();
    // Descends only when patch, base and current all hold an object here. Otherwise the member is
    // replaced as a whole, so it is compared as a whole: one changed element in an array makes the
    // entire array stale.
    if (deeper != nullptr && read->is_object() && now != nullptr && now->is_object()) {
      collect_stale(*deeper, *read->if_object(), now->if_object(), path, out);
      continue;
    }
    // A member that is gone from the current value equals a null in the base, so it is not
    // reported when the page had read null.
    if (!same(*read, now != nullptr ? *now : null)) out.push_back(std::move(path));
  }
}

// Joins the dotted paths with ", " between the two shared constants, giving one message however
// many members clash.
std::string stale_text(const std::vector<std::string>& paths) {
  std::string names;
  for (const std::string& p : paths) {
    if (!names.empty()) names += ", ";
    names += p;
  }
  return std::string(kStaleWritePrefix) + names + std::string(kStaleWriteSuffix);
}

std::string actor_missing(std::uint32_t id) { return std::to_string(id) + "번 액터가 열린 씬에 없어요."; }

// The actor with the patch merged in; the id stays.
base::Result<core::Actor, std::string> merged_actor(const core::Actor& actor, const json::Value& patch) {
  // Starting from the full current value is what lets a patch be partial: members it leaves out
  // keep what the actor has.
  json::Value merged = core::actor_to_value(actor);
  // Must run before merged is moved from below, since it holds the patch's keys against the
  // actor's own members.
  if (auto keys = api::patch_check_keys(patch, merged, ""); !keys) return base::unexpected(keys.error().message);
  auto read = api::json_patch_read(std::move(merged), patch, &core::actor_from_write);
  if (!read) return base::unexpected("값이 맞지 않아요: " + api::api_read_problem(read.error()));
  core::Actor out = std::move(*read);
  // Restored after the read, so the id holds whatever the patch carried; the callers also erase
  // "id" from their input beforehand.
  out.id = actor.id;
  // A Rigwise actor's body is its own Rigwise slot; without the block the slot means nothing.
  core::actor_couple_rigwise(out, actor);
  return out;
}

// Where an output goes for the clash check: the trimmed host, or the settings' target host when
// it has none, in ASCII lower case, and the port.
std::pair<std::string, std::uint16_t> destination(const core::OutputTarget& t, const std::string& target_host) {
  // A missing host and a blank one both end up as an empty view, so both fall back to the target
  // host. A host " Studio " with port 5000 becomes {"studio", 5000}.
  const std::string_view trimmed = t.host ? base::unicode::trim(*t.host) : std::string_view{};
  std::string host = trimmed.empty() ? target_host : std::string(trimmed);
  for (char& c : host) c = base::ascii_lower(c);
  return {std::move(host), t.port};
}

// Why the actor cannot be stored in the scene: what core::actor_settle refuses (the name is
// trimmed there) or, when its outputs were set, a destination another actor already sends to.
std::optional<std::string> actor_refusal(const core::Scene& scene, core::Actor& actor, const core::Actor* stored,
                                         const std::string& target_host, bool outputs_set) {
  // Goes first because it may change the actor in place, which is why the parameter is not const.
  // Callers must store this same object afterwards, not an earlier copy.
  if (auto problem = core::actor_settle(actor, stored)) return problem;
  // Skipping the check when the edit left outputs alone means an actor that already clashes can
  // still be renamed or otherwise edited.
  if (!outputs_set) return std::nullopt;
  for (const core::OutputTarget& mine : actor.outputs) {
    const auto want = destination(mine, target_host);
    for (const core::Actor& other : scene.actors) {
      // The scene still contains the stored version of this actor, whose outputs would otherwise
      // clash with their own replacement. Outputs within one actor are not compared with each
      // other.
      if (other.id == actor.id) continue;
      for (const core::OutputTarget& t : other.outputs) {
        // Host and port must both match; the same port on two different hosts is no clash.
        if (destination(t, target_host) != want) continue;
        return "출력 포트 " + std::to_string(mine.port) + "은(는) " + std::to_string(other.id) + "번 액터 '" +
               other.name + "'도 쓰고 있어요. 다른 포트를 골라 주세요.";
      }
    }
  }
  return std::nullopt;
}

// The actor as the open scene stores it (with what the runtime filled in, such as a Rigwise
// block's default controls) and the scene's issues.
json::Value actor_answer(const core::Scene& scene, std::uint32_t id) {
  json::Object o;
  o.reserve(2);
  auto it = std::find_if(scene.actors.begin(), scene.actors.end(), [&](const core::Actor& a) { return a.id == id; });
  // Answers null for the actor when the scene has none with this id, while the issues are still
  // reported for the whole scene.
  o.insert_or_assign("actor", it != scene.actors.end() ? core::actor_to_value(*it) : json::Value());
  const std::vector<core::SceneIssue> issues = core::validate_scene(scene);
  o.insert_or_assign("issues", views::scene_issues_to_value(issues));
  return json::Value(std::move(o));
}

// The settings as they are now: the open scene's runtime holds them, else the settings file.
base::Result<core::Settings, std::string> current_settings(AppState& s, api::RuntimeGuard& rt) {
  // The caller passes in the guard it already holds, so the check for an open runtime and the copy
  // of its settings happen under one lock.
  if (*rt) return (*rt)->settings;
  auto loaded = core::settings_load(s.paths.settings);
  if (!loaded) return base::unexpected(loaded.error().text());
  return std::move(*loaded);
}

}  // namespace

// Returns the refusal text when the edit was made against a scene other than the open one, and
// nothing when it may go ahead. A caller that gives neither name nor id gets no check. It reads
// the runtime, so the commands call it while holding the lock.
std::optional<std::string> other_scene(const AppRuntime& rt, const std::optional<std::string>& read_from,
                                       const std::optional<std::string>& read_id) {
  if (!read_from && !read_id) return std::nullopt;
  // A scene that came from no file is known by the name it holds, as the page shows it.
  const std::string now = rt.scene_name.value_or(rt.scene.name);
  std::string from = read_from.value_or(now);
  if (read_id) {
    // The name is only what the page last saw: the identity says which scene it is.
    if (*read_id == runtime_scene_id(rt)) return std::nullopt;
    // The message prefers the name this id has now over the one the page remembers; if the lookup
    // finds nothing, the remembered name stays.
    if (auto named = runtime_scene_named(rt.paths.scenes, *read_id)) from = std::move(*named);
  } else if (now == from) {
    return std::nullopt;
  }
  return "이 변경은 '" + from + "' 씬에 한 거예요. 지금 열린 씬은 '" + now + "' 씬이라 적용하지 않았어요. '" + from +
         "' 씬을 다시 열고 다시 해 주세요.";
}

// Lists the dotted paths of members the patch writes whose value has changed since the page read
// them. If patch or base is not an object the list is empty, which callers take as no conflict.
std::vector<std::string> stale_paths(const json::Value& patch, const json::Value& base, const json::Value& current) {
  std::vector<std::string> out;
  const json::Object* p = patch.if_object();
  const json::Object* b = base.if_object();
  if (p != nullptr && b != nullptr) collect_stale(*p, *b, current.if_object(), "", out);
  return out;
}

// Adds an actor with default values, overlaid by the given fields. The work is done on a copy of
// the scene, so a refusal at any step leaves the open one as it was.
CommandResult actor_add(AppState& s, std::optional<json::Value> fields, const std::optional<std::string>& read_from,
                        const std::optional<std::string>& read_id) {
  api::RuntimeGuard rt = s.lock_runtime();
  if (!*rt) return refuse(std::string(kNoSceneOpen));
  AppRuntime& runtime = **rt;
  if (auto other = other_scene(runtime, read_from, read_id)) return refuse(std::move(*other));
  core::Scene scene = runtime.scene;
  const std::uint32_t id = core::actor_free_id(scene);
  core::Actor actor = core::actor_default();
  actor.id = id;
  actor.name = "액터 " + std::to_string(id);
  // The output has no host, so it follows the settings' target host, on a port picked from the
  // scene's current use.
  actor.outputs = {core::OutputTarget{std::nullopt, api::next_free_output_port(scene)}};
  if (fields) {
    // The new id was chosen above to be free; a caller cannot pick its own.
    if (json::Object* o = fields->if_object()) o->erase("id");
    auto merged = merged_actor(actor, *fields);
    if (!merged) return refuse(std::move(merged.error()));
    actor = std::move(*merged);
  }
  // There is no stored actor to compare with, and outputs are always checked because even the
  // default one is new to the scene.
  if (auto refused = actor_refusal(scene, actor, nullptr, runtime.settings.output.target_host, true)) {
    return refuse(std::move(*refused));
  }
  if (auto missing = actor_finger_model_problem(actor, nullptr, runtime.paths)) return refuse(std::move(*missing));
  scene.actors.push_back(actor);
  runtime_apply_scene(runtime, std::move(scene));
  // Reads from the runtime because the local scene was moved away, and because applying it may
  // have filled in more. The local actor is still usable: a copy was pushed.
  return actor_answer(runtime.scene, actor.id);
}

// Applies a merge patch to one actor, with every check done before the scene copy is changed or
// applied. The base, when given, is what the page had read and turns on the stale check.
CommandResult actor_update(AppState& s, std::uint32_t id, json::Value patch, std::optional<json::Value> base,
                           const std::optional<std::string>& read_from, const std::optional<std::string>& read_id) {
  if (json::Object* o = patch.if_object()) o->erase("id");
  api::RuntimeGuard rt = s.lock_runtime();
  if (!*rt) return refuse(std::string(kNoSceneOpen));
  AppRuntime& runtime = **rt;
  if (auto other = other_scene(runtime, read_from, read_id)) return refuse(std::move(*other));
  core::Scene scene = runtime.scene;
  // With a duplicated id the search below would quietly take the first match, so such an id is
  // refused before it.
  if (auto ambiguous = core::actor_id_ambiguous(scene, id)) return refuse(std::move(*ambiguous));
  auto it = std::find_if(scene.actors.begin(), scene.actors.end(), [&](const core::Actor& a) { return a.id == id; });
  if (it == scene.actors.end()) return refuse(actor_missing(id));
  if (base) {
    // Compared before merging, against the stored actor; afterwards the current values would
    // already include the patch.
    auto stale = stale_paths(patch, *base, core::actor_to_value(*it));
    if (!stale.empty()) return refuse(stale_text(stale));
  }
  auto merged = merged_actor(*it, patch);
  if (!merged) return refuse(std::move(merged.error()));
  const json::Object* fields = patch.if_object();
  // Tests presence, not content, so "outputs": null counts as setting them too.
  const bool outputs_set = fields != nullptr && fields->find("outputs") != nullptr;
  if (auto refused = actor_refusal(scene, *merged, &*it, runtime.settings.output.target_host, outputs_set)) {
    return refuse(std::move(*refused));
  }
  if (auto missing = actor_finger_model_problem(*merged, &*it, runtime.paths)) return refuse(std::move(*missing));
  *it = *merged;
  runtime_apply_scene(runtime, std::move(scene));
  return actor_answer(runtime.scene, id);
}

// Removes one actor and answers with the issues of the scene that is left.
CommandResult actor_remove(AppState& s, std::uint32_t id, const std::optional<std::string>& read_from,
                           const std::optional<std::string>& read_id) {
  api::RuntimeGuard rt = s.lock_runtime();
  if (!*rt) return refuse(std::string(kNoSceneOpen));
  if (auto other = other_scene(**rt, read_from, read_id)) return refuse(std::move(*other));
  core::Scene scene = (*rt)->scene;
  // Needed before the erase, which removes every actor with the id rather than one.
  if (auto ambiguous = core::actor_id_ambiguous(scene, id)) return refuse(std::move(*ambiguous));
  if (std::erase_if(scene.actors, [&](const core::Actor& a) { return a.id == id; }) == 0) {
    return refuse(actor_missing(id));
  }
  runtime_apply_scene(**rt, std::move(scene));
  return views::scene_issues_to_value(core::validate_scene((*rt)->scene));
}

// Merges a patch into the current settings. The lock is held from reading them until the result is
// applied or saved, so two edits cannot both start from the same old values and lose one.
CommandResult settings_update(AppState& s, api::ApiServer* api, json::Value patch, std::optional<json::Value> base) {
  core::Settings next;
  json::Value answer;
  {
    api::RuntimeGuard rt = s.lock_runtime();
    auto current = current_settings(s, rt);
    if (!current) return refuse(std::move(current.error()));
    json::Value merged = core::settings_to_value(*current);
    if (base) {
      auto stale = stale_paths(patch, *base, merged);
      if (!stale.empty()) return refuse(stale_text(stale));
    }
    // The keys are checked while merged is still the unpatched value; once patched, an unknown key
    // would be found in it.
    if (auto keys = api::patch_check_keys(patch, merged, ""); !keys) return refuse(keys.error().message);
    // A null puts its member back to the default.
    api::json_merge_patch(merged, patch);
    auto read = core::settings_from_write(std::move(merged));
    if (!read) return refuse("값이 맞지 않아요: " + api::api_read_problem(read.error()));
    next = std::move(*read);
    if (auto problem = core::settings_new_problem(*current, next)) return refuse(std::move(*problem));
    // With a scene open the runtime takes the new settings; otherwise they go straight to the
    // file. A failed save returns here, before the server sees anything.
    if (*rt) {
      runtime_apply_settings(**rt, next);
    } else if (auto saved = core::settings_save(s.paths.settings, next); !saved) {
      return refuse(saved.error().text());
    }
    answer = core::settings_to_value(next);
  }
  // Runs after the guard is released, so the runtime is not locked while the server takes its new
  // settings.
  if (api != nullptr) api_server_apply(*api, next.api);
  return answer;
}

// Takes a copy under the lock and converts it once the lock is released.
CommandResult settings_get(AppState& s) {
  core::Settings now;
  {
    api::RuntimeGuard rt = s.lock_runtime();
    auto current = current_settings(s, rt);
    if (!current) return refuse(std::move(current.error()));
    now = std::move(*current);
  }
  return core::settings_to_value(now);
}

// Maps a command name and its positional arguments to a call. An empty optional means the name is
// not handled here, which is distinct from a command that ran and was refused.
std::optional<CommandResult> edit_command(Call& c) {
  const std::string_view n = c.spec.name;
  AppState& s = c.registry.s();
  if (n == "actor_add") return actor_add(s, c.object(0), c.optional_text(1), c.optional_text(2));
  if (n == "actor_update") {
    // A missing patch becomes an empty object, which changes no member, rather than an error.
    auto patch = c.object(1);
    return actor_update(s, c.u32(0), patch ? std::move(*patch) : json::Value(json::Object()), c.object(2),
                        c.optional_text(3), c.optional_text(4));
  }
  if (n == "actor_remove") return actor_remove(s, c.u32(0), c.optional_text(1), c.optional_text(2));
  if (n == "settings_get") return settings_get(s);
  if (n == "settings_update") {
    // This local shared pointer keeps the server alive while the command uses the raw one.
    const std::shared_ptr<api::ApiServer> api = c.registry.api();
    auto patch = c.object(0);
    return settings_update(s, api.get(), patch ? std::move(*patch) : json::Value(json::Object()), c.object(1));
  }
  return std::nullopt;
}

}  // namespace plimo::app::commands
