/*
 * Answers requests about one rigwise actor of the open scene: preparing its mesh, saving its
 * finger model, starting and querying a size fit, and mapping its bones with a model's help. Each
 * handler reads the path id, and the body where it takes one, before locking the runtime, then
 * refuses a missing scene or an ambiguous id. The work goes to the hub or a runtime function, and
 * refusals come back as validation errors. Bone mapping alone may lock twice, asking the model in
 * between. The public routes at the end wrap the handlers to keep the API token out of errors.
 */
#include "plimo/app/api/routes/rigwise.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plimo/app/api/routes/helpers.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/runtime_assist.hpp"
#include "plimo/app/services/decision/map_bones.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/rigwise/size_fit.hpp"
#include "record_body.hpp"
#include "route_common.hpp"

namespace plimo::app::api {

using route_detail::no_scene_open;

namespace {

constexpr double kDefaultSeconds = 20.0;
constexpr std::string_view kNoHub = "자체 리타겟 액터가 없어요.";
constexpr std::string_view kNotRigwise = "자체 리타겟 액터가 아니에요.";

ApiError invalid(std::string text) { return ApiError(ApiErrorCode::ValidationError, std::move(text)); }

// Null when the runtime has no rigwise part or that part has no hub, so callers must test it. The
// pointer is borrowed: use it only while the runtime guard is held.
RigwiseHub* hub_of(AppRuntime& rt) { return rt.rigwise && rt.rigwise->hub ? rt.rigwise->hub.get() : nullptr; }

// Two actors holding the id (a scene file written so by hand): nothing is done for a guess
// between them.
std::optional<ApiError> ambiguous(const AppRuntime& rt, std::uint32_t id) {
  auto problem = core::actor_id_ambiguous(rt.scene, id);
  if (!problem) return std::nullopt;
  return invalid(std::move(*problem));
}

// The path id as digits only: a sign is as malformed here as any other character.
base::Result<std::uint32_t, ApiError> rigwise_actor_id(const ApiRequest& request) {
  for (const auto& [name, value] : request.params) {
    if (name != "id") continue;
    // Only a leading plus is caught here, on the first parameter named id; everything else about
    // the value, and a missing id, is left to parse_actor_id.
    if (value.starts_with('+')) {
      return base::unexpected(ApiError(ApiErrorCode::ValidationError, "액터 id는 0 이상의 정수여야 해요."));
    }
    break;
  }
  return parse_actor_id(request.params);
}

// The bodies: absent members and null take the defaults; a member of another type or a key the
// route does not know is refused, so nothing starts on a request that meant something else.
struct NoBody {};
// With no fields declared and unknown keys refused, an absent body, null or {} passes while
// {"apply": true} does not.
const auto kNoBody = json::record<NoBody>("NoBody").refusing_unknown_keys();

struct SizeFitBody {
  std::optional<double> seconds;
  std::optional<bool> apply;
};
const auto kSizeFitBody = json::record<SizeFitBody>("SizeFitBody", json::field("seconds", &SizeFitBody::seconds),
                                                    json::field("apply", &SizeFitBody::apply))
                              .refusing_unknown_keys();

struct AiMapBody {
  std::optional<std::vector<std::string>> roles;
  std::optional<bool> apply;
};
const auto kAiMapBody = json::record<AiMapBody>("AiMapBody", json::field("roles", &AiMapBody::roles),
                                                json::field("apply", &AiMapBody::apply))
                            .refusing_unknown_keys();

// The record reader also takes its fields from an array; these bodies are objects or nothing.
template <class Codec>
base::Result<typename Codec::value_type, ApiError> read_body(const ApiRequest& request, const Codec& codec) {
  if (request.body && !request.body->is_null() && !request.body->is_object()) {
    return base::unexpected(ApiError(ApiErrorCode::ValidationError, "본문은 JSON 객체여야 해요."));
  }
  return record_body::read(request, codec);
}

// The stored scene change on disk before the answer leaves.
void apply_and_save(AppRuntime& rt, core::Scene scene) {
  // The caller must hold the runtime lock. The dirty marks are looked at after the apply, so a
  // change it marks is written at once, along with one still marked from earlier.
  runtime_apply_scene(rt, std::move(scene));
  if (rt.settings_dirty_since) runtime_save_settings(rt);
  if (rt.scene_dirty_since) runtime_save_scene(rt);
}

base::Result<json::Value, ApiError> prepare_mesh_impl(ApiServer& server, const ApiRequest& request) {
  // The id and body are read before the lock, so a malformed request is refused without waiting
  // for the runtime, and with its own error even when no scene is open.
  PLIMO_TRY_ASSIGN(id, rigwise_actor_id(request));
  PLIMO_TRY(read_body(request, kNoBody));
  RuntimeGuard rt = server.host().lock_runtime();
  if (!*rt) return base::unexpected(no_scene_open());
  if (auto refused = ambiguous(**rt, id)) return base::unexpected(std::move(*refused));
  RigwiseHub* hub = hub_of(**rt);
  if (hub == nullptr) return base::unexpected(invalid(std::string(kNoHub)));
  if (auto started = hub->prepare_mesh(id); !started) return base::unexpected(invalid(started.error()));
  json::Object o;
  o.insert_or_assign("preparing", id);
  return json::Value(std::move(o));
}

base::Result<json::Value, ApiError> finger_model_impl(ApiServer& server, const ApiRequest& request) {
  PLIMO_TRY_ASSIGN(id, rigwise_actor_id(request));
  PLIMO_TRY(read_body(request, kNoBody));
  RuntimeGuard rt = server.host().lock_runtime();
  if (!*rt) return base::unexpected(no_scene_open());
  if (auto refused = ambiguous(**rt, id)) return base::unexpected(std::move(*refused));
  auto saved = runtime_save_finger_model(**rt, id);
  if (!saved) return base::unexpected(invalid(std::move(saved).error()));
  json::Object o;
  o.insert_or_assign("file", std::move(*saved));
  return json::Value(std::move(o));
}

base::Result<json::Value, ApiError> size_fit_impl(ApiServer& server, const ApiRequest& request) {
  PLIMO_TRY_ASSIGN(id, rigwise_actor_id(request));
  PLIMO_TRY_ASSIGN(body, read_body(request, kSizeFitBody));
  const double seconds = body.seconds.value_or(kDefaultSeconds);
  if (auto ok = ::plimo::rigwise::size_fit_seconds_check(seconds); !ok)
    return base::unexpected(invalid(std::move(ok).error()));
  const bool apply = body.apply.value_or(false);
  RuntimeGuard rt = server.host().lock_runtime();
  if (!*rt) return base::unexpected(no_scene_open());
  if (auto refused = ambiguous(**rt, id)) return base::unexpected(std::move(*refused));
  RigwiseHub* hub = hub_of(**rt);
  if (hub == nullptr) return base::unexpected(invalid(std::string(kNoHub)));
  // The answer only says that the fit has begun; its state is fetched through get_size_fit_impl,
  // which asks the hub by the same id.
  if (auto started = hub->size_fit_start(id, seconds, apply); !started) {
    return base::unexpected(invalid(started.error()));
  }
  json::Object o;
  o.insert_or_assign("started", true);
  return json::Value(std::move(o));
}

base::Result<json::Value, ApiError> get_size_fit_impl(ApiServer& server, const ApiRequest& request) {
  PLIMO_TRY_ASSIGN(id, rigwise_actor_id(request));
  RuntimeGuard rt = server.host().lock_runtime();
  if (!*rt) return base::unexpected(no_scene_open());
  // Whose fit it would be cannot be told: answered as every other route of one actor answers.
  if (auto refused = ambiguous(**rt, id)) return base::unexpected(std::move(*refused));
  RigwiseHub* hub = hub_of(**rt);
  // A missing hub and a hub without a status for this id both answer null as a success, whereas
  // size_fit_impl refuses a missing hub.
  if (hub == nullptr) return json::Value(nullptr);
  auto status = hub->size_fit_status(id);
  if (!status) return json::Value(nullptr);
  return std::move(*status);
}

json::Value proposal_value(const BoneProposal& p) {
  json::Object o;
  o.insert_or_assign("role", p.role);
  o.insert_or_assign("bone", p.bone ? json::Value(*p.bone) : json::Value(nullptr));
  json::Value name(nullptr);
  // No bone gives null, a bone with a known name gives the name, and a bone without one gives "-",
  // so a caller can tell an unmapped role from a nameless bone.
  if (p.bone) name = p.bone_name ? json::Value(*p.bone_name) : json::Value("-");
  o.insert_or_assign("bone_name", std::move(name));
  o.insert_or_assign("confidence", json::Value(p.confidence));
  o.insert_or_assign("verified", p.verified ? json::Value(*p.verified) : json::Value(nullptr));
  o.insert_or_assign("apply", p.apply);
  return o;
}

base::Result<json::Value, ApiError> ai_map_impl(ApiServer& server, const ApiRequest& request) {
  PLIMO_TRY_ASSIGN(id, rigwise_actor_id(request));
  PLIMO_TRY_ASSIGN(body, read_body(request, kAiMapBody));
  const std::optional<std::vector<std::string>> roles = std::move(body.roles);
  const bool apply = body.apply.value_or(false);

  AiMapRequest question;
  {
    RuntimeGuard rt = server.host().lock_runtime();
    if (!*rt) return base::unexpected(no_scene_open());
    if (auto refused = ambiguous(**rt, id)) return base::unexpected(std::move(*refused));
    auto asked = runtime_ai_bone_map_request(**rt, id, roles);
    if (!asked) return base::unexpected(invalid(std::move(asked).error()));
    question = std::move(*asked);
  }

  // The model may take a minute and a half: no lock is held meanwhile.
  core::DecisionSettings settings;
  settings.provider = question.provider;
  settings.model = question.model;
  settings.base_url = question.base_url;
  settings.auto_apply = question.auto_apply;
  auto proposals = decision_map_bones(settings, question.bones, question.roles);
  if (!proposals) return base::unexpected(invalid(std::move(proposals).error()));

  json::Array applied;
  if (apply) {
    // The scene may have been closed or edited while no lock was held, so its presence, the id and
    // the actor are all checked again.
    RuntimeGuard rt = server.host().lock_runtime();
    if (!*rt) return base::unexpected(no_scene_open());
    if (auto refused = ambiguous(**rt, id)) return base::unexpected(std::move(*refused));
    // The mapping is written into a copy; the live scene changes only through apply_and_save, so a
    // refusal below leaves it untouched.
    core::Scene scene = (*rt)->scene;
    core::Actor* actor = nullptr;
    for (core::Actor& a : scene.actors) {
      if (a.id == id) {
        actor = &a;
        break;
      }
    }
    if (actor == nullptr || !actor->rigwise) return base::unexpected(invalid(std::string(kNotRigwise)));
    for (const BoneProposal& p : *proposals) {
      // This is the proposal's own apply flag; the body's flag only opens this block. A proposal
      // passed over here, or for a bone text that is no integer, is missing from applied but still
      // listed in proposals.
      if (!p.apply || !p.bone) continue;
      const auto bone = bone_id_from_text(*p.bone);
      if (!bone) continue;
      // If two proposals name the same role the later wins: "3" then "7" leaves 7 in the mapping,
      // while applied lists the role twice.
      actor->rigwise->mapping[p.role] = *bone;
      applied.emplace_back(p.role);
    }
    apply_and_save(**rt, std::move(scene));
  }

  json::Array rows;
  rows.reserve(proposals->size());
  for (const BoneProposal& p : *proposals) rows.push_back(proposal_value(p));
  json::Object o;
  o.insert_or_assign("proposals", std::move(rows));
  o.insert_or_assign("applied", std::move(applied));
  o.insert_or_assign("auto_apply", json::Value(question.auto_apply));
  return json::Value(std::move(o));
}

}  // namespace

// Reads a whole text as a signed 64-bit bone id, or gives none. One leading sign is allowed: "+12"
// gives 12 and "-12" gives -12, while "", "-", "+-5", " 7" and "7a" give none.
std::optional<std::int64_t> bone_id_from_text(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus but not a plus, so a plus is skipped and a minus kept. Parsing the
  // minus too lets -9223372036854775808 through, whose digits alone would overflow.
  const char* first = negative ? text.data() : digits.data();
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Defines a public route that runs its handler through token_safe; a successful answer passes
// unchanged. The handler is a template argument, so it must have exactly the signature token_safe
// names.
#define PLIMO_RIGWISE_ROUTE(fn, impl)                                                    \
  base::Result<json::Value, ApiError> fn(ApiServer& server, const ApiRequest& request) { \
    return route_detail::token_safe<&impl>(server, request);                             \
  }
PLIMO_RIGWISE_ROUTE(rigwise_prepare_mesh, prepare_mesh_impl)
PLIMO_RIGWISE_ROUTE(rigwise_finger_model, finger_model_impl)
PLIMO_RIGWISE_ROUTE(rigwise_size_fit, size_fit_impl)
PLIMO_RIGWISE_ROUTE(get_rigwise_size_fit, get_size_fit_impl)
PLIMO_RIGWISE_ROUTE(rigwise_ai_map, ai_map_impl)
#undef PLIMO_RIGWISE_ROUTE

}  // namespace plimo::app::api
