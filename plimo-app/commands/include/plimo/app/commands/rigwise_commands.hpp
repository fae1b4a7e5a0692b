#pragma once
// The page's Rigwise commands: the self-retargeted actors of the open scene, their solved bones,
// the default controls, mesh preparation, the assistant's bone map, size fits and finger models.
// Each finds the hub through the runtime slot; the bone map asks the decision model with the
// slot released.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/commands/app_state.hpp"
#include "plimo/app/commands/dispatch.hpp"

namespace plimo::app::commands {

inline constexpr std::string_view kNoRigwiseHub = "Rigwise 액터가 없어요";
// The size fit's stretch of input when the page names none.
inline constexpr double kSizeFitDefaultSeconds = 20.0;

CommandResult rigwise_status(AppState& s);
CommandResult rigwise_bones(AppState& s, std::uint32_t actor);
// {controls, solver}: the same whether or not a scene is open.
CommandResult rigwise_defaults(AppState& s);
// The commands that act on an actor may name the scene the page read it from (`read_from`, and its
// identity `read_id`): with another scene open by then, also one that took that scene's name since,
// they are refused as an actor's change is (other_scene), so an actor of the same number there is
// never acted on.
CommandResult rigwise_prepare_mesh(AppState& s, std::uint32_t actor,
                                   const std::optional<std::string>& read_from = std::nullopt,
                                   const std::optional<std::string>& read_id = std::nullopt);
// The answer is the bytes themselves, not JSON. Built without holding the runtime slot.
base::Result<std::shared_ptr<const std::vector<std::uint8_t>>, std::string> rigwise_display_mesh(AppState& s,
                                                                                                 std::uint32_t actor);
CommandResult rigwise_ai_map(AppState& s, std::uint32_t actor, std::optional<std::vector<std::string>> roles,
                             const std::optional<std::string>& read_from = std::nullopt,
                             const std::optional<std::string>& read_id = std::nullopt);
// Shared with the local API's size-fit route: the hub's refusal text, if any.
base::Status<std::string> rigwise_size_fit_start_call(AppState& s, std::uint32_t actor, std::optional<double> seconds,
                                                      std::optional<bool> apply,
                                                      const std::optional<std::string>& read_from = std::nullopt,
                                                      const std::optional<std::string>& read_id = std::nullopt);
CommandResult rigwise_size_fit_start(AppState& s, std::uint32_t actor, std::optional<double> seconds,
                                     std::optional<bool> apply,
                                     const std::optional<std::string>& read_from = std::nullopt,
                                     const std::optional<std::string>& read_id = std::nullopt);
CommandResult rigwise_size_fit_status(AppState& s, std::uint32_t actor);
CommandResult rigwise_size_fit_cancel(AppState& s, std::uint32_t actor,
                                      const std::optional<std::string>& read_from = std::nullopt,
                                      const std::optional<std::string>& read_id = std::nullopt);
CommandResult rigwise_save_finger_model(AppState& s, std::uint32_t actor,
                                        const std::optional<std::string>& read_from = std::nullopt,
                                        const std::optional<std::string>& read_id = std::nullopt);

// The command's answer, or none when the name is not one of these commands.
std::optional<CommandResult> rigwise_command(Call& call);

}  // namespace plimo::app::commands
