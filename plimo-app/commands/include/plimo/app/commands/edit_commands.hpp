#pragma once
// The page's edits of the open scene's actors and of the settings. A page sends only what its
// user changed, as a merge patch on the program's current value, so a change made meanwhile
// through the local API or the command line is never undone by a whole copy the page read
// earlier. With the patch comes what the page read for the same fields (`base`): a field that
// changed meanwhile elsewhere is refused, naming the field, instead of being overwritten. The
// program, not the page, picks a new actor's id, name and output port. An actor's change may also
// name the scene the page read (`read_from`, the open scene's file name, or the name it holds when
// it came from no file; `scene` to the page): with another scene open by then it is refused and
// changes nothing, so an edit never lands on another scene's actor of the same number. The page
// also names the scene's identity (`read_id`, workspace_get's `scene_id`): a scene renamed since is
// still the same scene, and another scene that took its name is not.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/commands/app_state.hpp"
#include "plimo/app/commands/dispatch.hpp"
#include "plimo/base/json.hpp"

namespace plimo::app::commands {

inline constexpr std::string_view kStaleWritePrefix = "그사이 다른 곳에서 바뀌었어요: ";
inline constexpr std::string_view kStaleWriteSuffix = ". 새로 읽은 값을 확인하고 다시 저장해 주세요.";

// The dotted paths of the patch's fields whose value the page read (`base`) differs from the
// current one. Where patch, base and current are all objects the comparison goes deeper, so a
// patch of one member of a block is not refused for a change to another member; numbers compare
// by value (the page reads 32-bit floats in their shortest form); a missing key reads as null.
std::vector<std::string> stale_paths(const json::Value& patch, const json::Value& base, const json::Value& current);

// Why a page's change read from the scene `read_from` is not applied: another scene is open now
// (the open scene's file name, or the name it holds when it came from no file, is not
// `read_from`; with `read_id`, the open scene's identity is not that one). None when it is the same
// scene or the page named none.
std::optional<std::string> other_scene(const AppRuntime& rt, const std::optional<std::string>& read_from,
                                       const std::optional<std::string>& read_id = std::nullopt);

// A new actor: the next id after the highest, named "액터 {id}", enabled, one output on the next
// port after the highest in use; `fields` (a merge patch) may set any of its fields but the id.
// {actor, issues}.
CommandResult actor_add(AppState& s, std::optional<json::Value> fields,
                        const std::optional<std::string>& read_from = std::nullopt,
                        const std::optional<std::string>& read_id = std::nullopt);
// The actor's fields merged with the patch. Refused: another scene open than `read_from`, an actor not
// in the scene, a field changed meanwhile (see stale_paths), what core::actor_settle refuses (a blank name or one too
// long for a take file, an output port of 0, an output host that is no address), an output that another actor already
// sends to. The name is stored trimmed. A Rigwise block makes the actor's body its own Rigwise slot. {actor, issues}.
CommandResult actor_update(AppState& s, std::uint32_t id, json::Value patch, std::optional<json::Value> base,
                           const std::optional<std::string>& read_from = std::nullopt,
                           const std::optional<std::string>& read_id = std::nullopt);
// The scene's issues after the removal.
CommandResult actor_remove(AppState& s, std::uint32_t id, const std::optional<std::string>& read_from = std::nullopt,
                           const std::optional<std::string>& read_id = std::nullopt);
// The settings as they are now, with or without an open scene: the runtime's, else the
// settings file's (a missing file gives the defaults).
CommandResult settings_get(AppState& s);
// The settings merged with the patch, under the same rules as settings_set (the open scene's
// runtime takes them, else the settings file; then the local API follows its section). The
// settings as they are now.
CommandResult settings_update(AppState& s, api::ApiServer* api, json::Value patch, std::optional<json::Value> base);

// The command of the call when it is one of these.
std::optional<CommandResult> edit_command(Call& c);

}  // namespace plimo::app::commands
