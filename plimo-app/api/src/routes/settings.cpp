// The settings routes.
#include "plimo/app/api/routes/settings.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plimo/app/api/revision.hpp"
#include "plimo/app/api/routes/helpers.hpp"
#include "plimo/app/api/routes/params.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/core/config/settings_codec.hpp"
#include "route_common.hpp"

namespace plimo::app::api {

namespace {

// The body patch_settings_impl reads. patch must be given and is held as a raw value, so its shape
// is checked later by hand; revision may be left out, and is what lets a caller say which settings
// it based the change on.
struct SettingsPatch {
  json::Value patch;
  std::optional<std::string> revision;
};
constexpr auto kSettingsPatch =
    json::record<SettingsPatch>("SettingsPatch", json::required("patch", &SettingsPatch::patch),
                                json::field("revision", &SettingsPatch::revision))
        .refusing_unknown_keys();

// VALIDATION_ERROR naming the settings, with their keys in the details: the libraries to load
// and the address the decision model's key goes to.
ApiError code_path_refusal(const std::vector<std::string_view>& keys, std::size_t code_paths) {
  std::string names;
  json::Array listed;
  for (std::string_view key : keys) {
    if (!names.empty()) names += ", ";
    names += key;
    listed.emplace_back(key);
  }
  json::Object details;
  details.insert_or_assign("keys", std::move(listed));
  // The two kinds of key are told apart by counts alone. With two keys, a code_paths of 2 names
  // the libraries, 0 names the model address and 1 names both. So code_paths must be the number of
  // library keys within this same list.
  const std::string_view which = code_paths == keys.size() ? "불러올 라이브러리의 경로는"
                                 : code_paths == 0         ? "판단 모델 주소는"
                                                   : "불러올 라이브러리의 경로와 판단 모델 주소는";
  return ApiError(ApiErrorCode::ValidationError,
                  "로컬 API로는 바꿀 수 없는 설정이에요: " + names + ". " + std::string(which) +
                      " 앱 화면이나 설정 파일(settings.json)에서 바꿔 주세요.",
                  json::Value(std::move(details)));
}

// Both routes answer in this shape. The revision is computed from the same settings that are
// shown, so a caller can hand it back with its next patch.
json::Value settings_answer(const core::Settings& s) {
  json::Object o;
  o.reserve(2);
  o.insert_or_assign("settings", core::settings_to_value(s));
  o.insert_or_assign("revision", core::settings_revision(s));
  return o;
}

// A running runtime's settings win over the file, since they may hold changes that are not saved
// yet. The file is read only when no runtime is open.
base::Result<json::Value, ApiError> get_settings_impl(ApiServer& server, const ApiRequest&) {
  // Declared outside the locked block so that the JSON is built after the runtime lock is
  // released.
  core::Settings current;
  {
    RuntimeGuard rt = server.host().lock_runtime();
    if (*rt) {
      current = (*rt)->settings;
    } else {
      PLIMO_TRY_ASSIGN(read, api_read_settings(server.host()));
      current = std::move(read);
    }
  }
  return settings_answer(current);
}

// Turns the patch into a complete new Settings, puts it through each check, and only then applies
// or saves it. A refusal on the way returns before anything has changed.
base::Result<json::Value, ApiError> patch_settings_impl(ApiServer& server, const ApiRequest& request) {
  PLIMO_TRY_ASSIGN(body, route_detail::read_body(request, kSettingsPatch));
  if (!body.patch.is_object()) {
    return base::unexpected(ApiError(ApiErrorCode::ValidationError, "patch는 JSON 객체여야 해요."));
  }
  ApiHost& host = server.host();
  core::Settings next;
  core::ApiSettings api_before;
  {
    // The lock is held from reading the current settings until the new ones are applied or saved.
    // Released in between, another holder could change them after the revision check and that
    // change would be overwritten.
    RuntimeGuard rt = host.lock_runtime();
    core::Settings current;
    if (*rt) {
      current = (*rt)->settings;
    } else {
      PLIMO_TRY_ASSIGN(read, api_read_settings(host));
      current = std::move(read);
    }
    if (auto conflict = revision_check(body.revision, core::settings_revision(current))) {
      return base::unexpected(*conflict);
    }
    api_before = current.api;
    json::Value merged = core::settings_to_value(current);
    // The patch's keys are compared with the settings as they stand, so this has to come before
    // the merge: afterwards merged would hold the patch's own keys as well.
    PLIMO_TRY(patch_check_keys(body.patch, merged, ""));
    // A null puts its member back to the default, as the tool's schema says.
    json_merge_patch(merged, body.patch);
    auto read = core::settings_from_write(std::move(merged));
    if (!read) return base::unexpected(route_detail::value_invalid(read.error()));
    next = std::move(*read);
    // A token reaches scripts and agents: it must not choose which code the program loads, nor
    // where the decision model's key is sent.
    auto refused = core::settings_code_paths_changed(current, next);
    // Counted before the address keys are appended to the same list, because code_path_refusal
    // picks its wording from this number.
    const std::size_t code_paths = refused.size();
    for (std::string_view key : core::settings_secret_destinations_changed(current, next)) refused.push_back(key);
    if (!refused.empty()) return base::unexpected(code_path_refusal(refused, code_paths));
    // Settings that would not read back from their file would be lost at the next start.
    if (auto problem = route_detail::settings_file_problem(next)) {
      return base::unexpected(route_detail::value_invalid(*problem));
    }
    if (auto problem = core::settings_new_problem(current, next)) {
      return base::unexpected(ApiError(ApiErrorCode::ValidationError, std::move(*problem)));
    }
    // With a runtime open, the change goes through it, and the settings and the scene are each
    // saved only if marked dirty. Without one, the file is written directly and a failed write is
    // the answer.
    if (*rt) {
      AppRuntime& runtime = **rt;
      runtime_apply_settings(runtime, next);
      if (runtime.settings_dirty_since) runtime_save_settings(runtime);
      if (runtime.scene_dirty_since) runtime_save_scene(runtime);
    } else if (auto saved = core::settings_save(host.paths().settings, next); !saved) {
      return base::unexpected(api_error_internal(saved.error().text()));
    }
  }
  // Reached only after the settings were applied or saved, and outside the runtime lock. It must
  // precede api_info below, which reports where the API ended up.
  api_server_apply(server, next.api);
  host.notify(RemoteChange::Workspace);
  json::Value answer = settings_answer(next);
  // This answer still leaves from the old listener: it tells the caller where the API went.
  if (next.api != api_before) {
    const ApiInfo info = api_info(server);
    json::Object moved;
    moved.insert_or_assign("url", info.url ? json::Value(*info.url) : json::Value());
    moved.insert_or_assign("error", info.error ? json::Value(*info.error) : json::Value());
    std::string note;
    // Being switched off is tested first, as a missing URL then is no failure. With the API
    // enabled, a URL means it moved there, and no URL means the port could not be opened.
    if (!next.api.enabled) {
      note = "로컬 API를 껐어요. 이 답이 마지막이에요.";
    } else if (info.url) {
      note = "로컬 API가 " + *info.url + "(으)로 옮겨 갔어요. 다음 요청부터는 이 주소로 보내 주세요.";
    } else {
      note = "로컬 API를 포트 " + std::to_string(next.api.port) + "에서 열지 못했어요.";
    }
    moved.insert_or_assign("note", std::move(note));
    answer.if_object()->insert_or_assign("api", std::move(moved));
  }
  return answer;
}

}  // namespace

base::Result<core::Settings, ApiError> api_read_settings(ApiHost& host) {
  auto loaded = core::settings_load(host.paths().settings);
  if (!loaded) return base::unexpected(api_error_internal(loaded.error().text()));
  return std::move(*loaded);
}

base::Result<json::Value, ApiError> get_settings(ApiServer& server, const ApiRequest& request) {
  return route_detail::token_safe<&get_settings_impl>(server, request);
}

base::Result<json::Value, ApiError> patch_settings(ApiServer& server, const ApiRequest& request) {
  return route_detail::token_safe<&patch_settings_impl>(server, request);
}

}  // namespace plimo::app::api
