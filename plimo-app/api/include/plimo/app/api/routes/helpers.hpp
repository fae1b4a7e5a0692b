#pragma once
// Small pieces the route handlers share: the JSON merge patch of the settings and actor writes,
// the actor id of a path, the refusal to change the open scene's file, and the answer record of
// a finished recording.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/app/api/error.hpp"
#include "plimo/app/runtime/views/player.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/recording/session.hpp"

namespace plimo::app::api {

// RFC 7386: a patch that is not an object replaces the target; otherwise members merge one by
// one at any depth, null removes, arrays and scalars replace.
void json_merge_patch(json::Value& target, const json::Value& patch);

// The same, with each null of the patch put in place as a value instead of removing.
void json_merge_patch_keeping_nulls(json::Value& target, const json::Value& patch);

// `current` with the merge patch applied, read by `read` (a reader of a caller's write, with
// json::write_options()), for a record whose schema admits null only where it is optional (an
// actor). A null removes its member as the patch format says, which leaves the record's default:
// it is taken only where the record allows null (an optional member, an entry of a map), and
// refused elsewhere as the reader refuses that null.
template <class Read>
auto json_patch_read(json::Value current, const json::Value& patch, Read&& read) -> decltype(read(json::Value())) {
  json::Value with_nulls = current;
  json_merge_patch_keeping_nulls(with_nulls, patch);
  if (auto checked = read(std::move(with_nulls)); !checked) return checked;
  json_merge_patch(current, patch);
  return read(std::move(current));
}

// The port of a new actor's output: the next after the highest any actor uses (65535 stays),
// 39539 when no actor has an output.
std::uint16_t next_free_output_port(const core::Scene& scene);

// The first path parameter `id`: an optional "+" and decimal digits that fit 32 bits.
// VALIDATION_ERROR "액터 id는 0 이상의 정수여야 해요." otherwise (also when there is none).
base::Result<std::uint32_t, ApiError> parse_actor_id(const std::vector<std::pair<std::string, std::string>>& params);

// SCENE_IN_USE "열린 씬은 {action} 수 없어요. 먼저 닫아 주세요." when `name` is the open scene's
// (`open_scene`: the runtime's scene name, taken under the runtime lock by the caller, none
// without a runtime or a name). Two names are the same scene when they lead to the same scene
// file, so a name that only differs by what the file name drops ("show." for "show") counts.
std::optional<ApiError> scene_in_use_error(const std::optional<std::string>& open_scene, std::string_view name,
                                           std::string_view action);

// The answer record of a finished recording: the folder as display text (U+FFFD for what is not
// UTF-8), the number of files written, the errors in order.
views::SavedTakeSummary saved_recording_value(core::SavedTake saved);

}  // namespace plimo::app::api
