// Shared route helpers.
#include "plimo/app/api/routes/helpers.hpp"

#include <algorithm>

#include "plimo/base/utf8.hpp"
#include "plimo/core/config/scene_store.hpp"

namespace plimo::app::api {

namespace {

// One merge for both forms: a null member removes its key, or stands as a value to be read.
void merge_patch(json::Value& target, const json::Value& patch, bool keep_nulls) {
  // A patch that is not an object replaces the target whole, arrays included: [1] over [1, 2]
  // gives [1].
  const json::Object* p = patch.if_object();
  if (p == nullptr) {
    target = patch;
    return;
  }
  // A target of another kind gives way to an empty object before members are merged: 5 patched
  // with {"b": 2} becomes {"b": 2}.
  if (!target.is_object()) target = json::Object();
  json::Object& t = *target.if_object();
  for (const json::Member& m : *p) {
    if (m.value.is_null() && !keep_nulls) {
      t.erase(m.key);
      continue;
    }
    json::Value* slot = t.find(m.key);
    // A missing key starts as null and is merged into rather than assigned, so nulls nested in a
    // new object are still dropped: {"a": {"b": null}} on {} gives {"a": {}}.
    if (slot == nullptr) slot = &t.insert_or_assign(m.key, nullptr);
    merge_patch(*slot, m.value, keep_nulls);
  }
}

}  // namespace

void json_merge_patch(json::Value& target, const json::Value& patch) { merge_patch(target, patch, false); }

void json_merge_patch_keeping_nulls(json::Value& target, const json::Value& patch) { merge_patch(target, patch, true); }

// Takes one more than the highest port used by the scene's actors and does not look for gaps:
// 39539 and 40000 give 40001.
std::uint16_t next_free_output_port(const core::Scene& scene) {
  std::optional<std::uint16_t> highest;
  for (const core::Actor& a : scene.actors) {
    for (const core::OutputTarget& t : a.outputs) highest = std::max(highest.value_or(0), t.port);
  }
  if (!highest) return 39539;
  // The top port is kept as it is, since adding one would wrap to 0 in the cast.
  return *highest == 65535 ? 65535 : static_cast<std::uint16_t>(*highest + 1);
}

base::Result<std::uint32_t, ApiError> parse_actor_id(const std::vector<std::pair<std::string, std::string>>& params) {
  const auto bad = [] {
    return base::unexpected(ApiError(ApiErrorCode::ValidationError, "액터 id는 0 이상의 정수여야 해요."));
  };
  const std::string* text = nullptr;
  for (const auto& [name, value] : params) {
    if (name == "id") {
      text = &value;
      break;
    }
  }
  if (text == nullptr) return bad();
  std::string_view digits = *text;
  // One leading plus is accepted, so "+7" is 7; a plus alone leaves nothing and is refused by the
  // next check.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return bad();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so n is at most 4294967295 before the next multiplication and the
    // 64-bit arithmetic cannot overflow.
    if (n > UINT32_MAX) return bad();
  }
  return static_cast<std::uint32_t>(n);
}

std::optional<ApiError> scene_in_use_error(const std::optional<std::string>& open_scene, std::string_view name,
                                           std::string_view action) {
  if (!open_scene) return std::nullopt;
  // Names that differ as text still count as the same scene when they reduce to the same file
  // stem.
  if (*open_scene != name && core::safe_file_stem(*open_scene) != core::safe_file_stem(name)) return std::nullopt;
  std::string msg = "열린 씬은 ";
  msg += action;
  msg += " 수 없어요. 먼저 닫아 주세요.";
  return ApiError(ApiErrorCode::SceneInUse, std::move(msg));
}

// Takes the saved take by value so that its error and missing-file lists can be moved into the
// summary; the files themselves are reduced to a count.
views::SavedTakeSummary saved_recording_value(core::SavedTake saved) {
  views::SavedTakeSummary out;
  out.folder = base::utf8_lossy(saved.folder.native());
  out.files = saved.files.size();
  out.errors = std::move(saved.errors);
  out.lost_frames = saved.lost_frames;
  out.without_file = std::move(saved.without_file);
  return out;
}

}  // namespace plimo::app::api
