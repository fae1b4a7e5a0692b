// The Rigwise commands.
#include "plimo/app/commands/rigwise_commands.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "plimo/app/commands/edit_commands.hpp"
#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/runtime_assist.hpp"
#include "plimo/app/runtime/runtime_links.hpp"
#include "plimo/app/services/decision/map_bones.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rigwise/size_fit.hpp"

namespace plimo::app::commands {

namespace {

// Answers the rigwise_ commands by looking up the open runtime and its hub and handing the actor
// id on to them. rigwise_command, at the end, maps a call's name and positional arguments to the
// functions before it, and those that need the runtime take its slot themselves. Commands that act
// on the page's scene first compare it with the open one through other_scene and return any
// refusal as the error text. The model's answer and the display mesh are waited for only after the
// slot has been released.
CommandResult no_scene() { return base::unexpected(std::string(kNoSceneOpen)); }

// Returns a shared copy, so a caller may go on using the hub after it lets the runtime slot go.
// The result is null when the runtime has no rigwise part, and each caller decides what that
// means.
std::shared_ptr<RigwiseHub> hub_of(const AppRuntime& rt) { return rt.rigwise ? rt.rigwise->hub : nullptr; }

// JSON has no way to write NaN or infinity, so such a value becomes null.
json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

json::Value optional_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

// Two actors holding the id (a scene file written so by hand): nothing is done for a guess
// between them.
std::optional<std::string> ambiguous(const AppRuntime& rt, std::uint32_t actor) {
  return core::actor_id_ambiguous(rt.scene, actor);
}

}  // namespace

// An open scene without a hub is not an error here and answers an empty array; only a missing
// scene is refused.
CommandResult rigwise_status(AppState& s) {
  api::RuntimeGuard rt = s.lock_runtime();
  if (!*rt) return no_scene();
  const std::shared_ptr<RigwiseHub> hub = hub_of(**rt);
  if (!hub) return json::Value(json::Array{});
  return hub->status();
}

// The bones are taken out under the slot and turned into JSON after it is released. Null stands
// both for no hub and for a hub that has no bones for this actor.
CommandResult rigwise_bones(AppState& s, std::uint32_t actor) {
  std::optional<std::vector<float>> bones;
  {
    api::RuntimeGuard rt = s.lock_runtime();
    if (!*rt) return no_scene();
    const std::shared_ptr<RigwiseHub> hub = hub_of(**rt);
    if (!hub) return json::Value();
    bones = hub->bones(actor);
  }
  if (!bones) return json::Value();
  json::Array out;
  out.reserve(bones->size());
  // A value that is not finite becomes null in its place instead of being left out, so the indexes
  // of the values after it do not shift.
  for (float v : *bones) out.push_back(std::isfinite(v) ? json::Value(static_cast<double>(v)) : json::Value());
  return json::Value(std::move(out));
}

// Needs no open scene: the controls are the rig defaults and the solver is described by the
// runtime services, with null when there is no rigwise service.
CommandResult rigwise_defaults(AppState& s) {
  json::Object o;
  o.reserve(2);
  o.insert_or_assign("controls", rig::controls_to_value(rig::controls_default()));
  const RuntimeServices services = s.runtime_services();
  o.insert_or_assign("solver", services.rigwise ? services.rigwise->solver_info() : json::Value());
  return json::Value(std::move(o));
}

// The checks run from scene to actor to hub, and the first refusal is the one reported. Success
// answers null, which says only that the hub accepted the request.
CommandResult rigwise_prepare_mesh(AppState& s, std::uint32_t actor, const std::optional<std::string>& read_from,
                                   const std::optional<std::string>& read_id) {
  api::RuntimeGuard rt = s.lock_runtime();
  if (!*rt) return no_scene();
  if (auto other = other_scene(**rt, read_from, read_id)) return base::unexpected(std::move(*other));
  if (auto refused = ambiguous(**rt, actor)) return base::unexpected(std::move(*refused));
  const std::shared_ptr<RigwiseHub> hub = hub_of(**rt);
  if (!hub) return base::unexpected(std::string(kNoRigwiseHub));
  auto started = hub->prepare_mesh(actor);
  if (!started) return base::unexpected(std::move(started).error());
  return json::Value();
}

// Hands back shared bytes and not a JSON value, which is why rigwise_command declines this name.
// The hub is called with the slot free and is kept alive by the local pointer.
base::Result<std::shared_ptr<const std::vector<std::uint8_t>>, std::string> rigwise_display_mesh(AppState& s,
                                                                                                 std::uint32_t actor) {
  std::shared_ptr<RigwiseHub> hub;
  {
    api::RuntimeGuard rt = s.lock_runtime();
    if (!*rt) return base::unexpected(no_scene().error());
    hub = hub_of(**rt);
  }
  if (!hub) return base::unexpected(std::string(kNoRigwiseHub));
  return hub->display_mesh(actor);
}

// Works in two phases: the question is built and moved out under the slot, then the model is asked
// without it. The scene may change or close in between, so the answer is a list of proposals and
// nothing here writes them to the runtime.
CommandResult rigwise_ai_map(AppState& s, std::uint32_t actor, std::optional<std::vector<std::string>> roles,
                             const std::optional<std::string>& read_from, const std::optional<std::string>& read_id) {
  AiMapRequest question;
  {
    api::RuntimeGuard rt = s.lock_runtime();
    if (!*rt) return no_scene();
    if (auto other = other_scene(**rt, read_from, read_id)) return base::unexpected(std::move(*other));
    if (auto refused = ambiguous(**rt, actor)) return base::unexpected(std::move(*refused));
    auto asked = runtime_ai_bone_map_request(**rt, actor, roles);
    if (!asked) return base::unexpected(std::move(asked).error());
    question = std::move(*asked);
  }
  // The model may take a minute and more: the runtime slot is free meanwhile.
  core::DecisionSettings settings;
  // Only these four fields come from the question; the others keep the defaults of
  // DecisionSettings.
  settings.provider = question.provider;
  settings.model = question.model;
  settings.base_url = question.base_url;
  settings.auto_apply = question.auto_apply;
  auto proposals = decision_map_bones(settings, question.bones, question.roles);
  if (!proposals) return base::unexpected(std::move(proposals).error());
  json::Array out;
  out.reserve(proposals->size());
  for (const BoneProposal& p : *proposals) {
    json::Object row;
    row.reserve(6);
    row.insert_or_assign("role", p.role);
    row.insert_or_assign("bone", optional_text(p.bone));
    row.insert_or_assign("bone_name", optional_text(p.bone_name));
    row.insert_or_assign("confidence", finite_or_null(p.confidence));
    // Null covers two cases: no verified value at all, and one that is not finite.
    row.insert_or_assign("verified", p.verified ? finite_or_null(*p.verified) : json::Value());
    row.insert_or_assign("apply", p.apply);
    out.emplace_back(std::move(row));
  }
  return json::Value(std::move(out));
}

base::Status<std::string> rigwise_size_fit_start_call(AppState& s, std::uint32_t actor, std::optional<double> seconds,
                                                      std::optional<bool> apply,
                                                      const std::optional<std::string>& read_from,
                                                      const std::optional<std::string>& read_id) {
  // The length is checked before the slot is taken, and only when the caller gave one. Otherwise
  // kSizeFitDefaultSeconds is used further down, just as a missing apply counts as false.
  if (seconds) PLIMO_TRY(::plimo::rigwise::size_fit_seconds_check(*seconds));
  api::RuntimeGuard rt = s.lock_runtime();
  if (!*rt) return base::unexpected(std::string(kNoSceneOpen));
  if (auto other = other_scene(**rt, read_from, read_id)) return base::unexpected(std::move(*other));
  if (auto refused = ambiguous(**rt, actor)) return base::unexpected(std::move(*refused));
  const std::shared_ptr<RigwiseHub> hub = hub_of(**rt);
  if (!hub) return base::unexpected(std::string(kNoRigwiseHub));
  return hub->size_fit_start(actor, seconds.value_or(kSizeFitDefaultSeconds), apply.value_or(false));
}

// Wraps the call above for the page: its error passes through unchanged and a successful start
// becomes null.
CommandResult rigwise_size_fit_start(AppState& s, std::uint32_t actor, std::optional<double> seconds,
                                     std::optional<bool> apply, const std::optional<std::string>& read_from,
                                     const std::optional<std::string>& read_id) {
  auto started = rigwise_size_fit_start_call(s, actor, seconds, apply, read_from, read_id);
  if (!started) return base::unexpected(std::move(started).error());
  return json::Value();
}

// Null means that there is no hub or that the hub has no fit to report for this actor.
CommandResult rigwise_size_fit_status(AppState& s, std::uint32_t actor) {
  api::RuntimeGuard rt = s.lock_runtime();
  if (!*rt) return no_scene();
  const std::shared_ptr<RigwiseHub> hub = hub_of(**rt);
  if (!hub) return json::Value();
  auto status = hub->size_fit_status(actor);
  return status ? std::move(*status) : json::Value();
}

CommandResult rigwise_size_fit_cancel(AppState& s, std::uint32_t actor, const std::optional<std::string>& read_from,
                                      const std::optional<std::string>& read_id) {
  api::RuntimeGuard rt = s.lock_runtime();
  if (!*rt) return no_scene();
  if (auto other = other_scene(**rt, read_from, read_id)) return base::unexpected(std::move(*other));
  // Without a hub there is no fit to cancel, so the command still succeeds with null.
  if (const std::shared_ptr<RigwiseHub> hub = hub_of(**rt)) hub->size_fit_cancel(actor);
  return json::Value();
}

CommandResult rigwise_save_finger_model(AppState& s, std::uint32_t actor, const std::optional<std::string>& read_from,
                                        const std::optional<std::string>& read_id) {
  api::RuntimeGuard rt = s.lock_runtime();
  if (!*rt) return no_scene();
  if (auto other = other_scene(**rt, read_from, read_id)) return base::unexpected(std::move(*other));
  if (auto refused = ambiguous(**rt, actor)) return base::unexpected(std::move(*refused));
  auto saved = runtime_save_finger_model(**rt, actor);
  if (!saved) return base::unexpected(std::move(saved).error());
  return json::Value(std::move(*saved));
}

// An empty optional means that the call was not handled here, which differs from a handled call
// whose result is an error or null.
std::optional<CommandResult> rigwise_command(Call& c) {
  const std::string_view n = c.spec.name;
  if (!n.starts_with("rigwise_")) return std::nullopt;
  AppState& s = c.registry.s();
  if (n == "rigwise_defaults") return rigwise_defaults(s);
  if (n == "rigwise_status") return rigwise_status(s);
  if (n == "rigwise_display_mesh") return std::nullopt;
  // From here on the first argument must be the actor id. std::get throws for another type and
  // at() throws for an empty list, so a command that takes no actor has to be answered above this
  // line.
  const auto actor = static_cast<std::uint32_t>(std::get<std::uint64_t>(c.args.at(0)));
  // The scene the page read the actor from, by name and by identity: the last two arguments of the
  // commands that act on it.
  const auto read_from = [&c] { return c.optional_text(c.args.size() - 2); };
  // Both lambdas count from the end and run only for commands whose table row closes with scene
  // and sceneId. With the five arguments of rigwise_size_fit_start they read indexes 3 and 4; with
  // the single one of rigwise_bones the subtraction of 2 would wrap around.
  const auto read_id = [&c] { return c.optional_text(c.args.size() - 1); };
  if (n == "rigwise_bones") return rigwise_bones(s, actor);
  if (n == "rigwise_prepare_mesh") return rigwise_prepare_mesh(s, actor, read_from(), read_id());
  if (n == "rigwise_ai_map") {
    std::optional<std::vector<std::string>> roles;
    // Moves the list out of the call, so argument 1 must not be read again afterwards. An omitted
    // argument holds another type, and roles then stays empty.
    if (auto* list = std::get_if<std::vector<std::string>>(&c.args.at(1))) roles = std::move(*list);
    return rigwise_ai_map(s, actor, std::move(roles), read_from(), read_id());
  }
  if (n == "rigwise_size_fit_start") {
    std::optional<double> seconds;
    if (const double* v = std::get_if<double>(&c.args.at(1))) seconds = *v;
    std::optional<bool> apply;
    if (const bool* v = std::get_if<bool>(&c.args.at(2))) apply = *v;
    return rigwise_size_fit_start(s, actor, seconds, apply, read_from(), read_id());
  }
  if (n == "rigwise_size_fit_status") return rigwise_size_fit_status(s, actor);
  if (n == "rigwise_size_fit_cancel") return rigwise_size_fit_cancel(s, actor, read_from(), read_id());
  if (n == "rigwise_save_finger_model") return rigwise_save_finger_model(s, actor, read_from(), read_id());
  return std::nullopt;
}

}  // namespace plimo::app::commands
