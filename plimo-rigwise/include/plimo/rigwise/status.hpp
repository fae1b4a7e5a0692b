#pragma once
// The status of every self-retargeted actor as the window and the local API show it: the snapshot
// record, and its JSON in two forms that give the same text, compact (the window's command) and
// a value (the API route, next to the native solver's interface versions).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plimo/base/json.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rigwise/actor_solve.hpp"
#include "plimo/rigwise/character.hpp"

namespace plimo::rigwise {

struct ContactStatus {
  std::optional<std::uint32_t> partner;
  double weight = 0.0;
  double hand_cm = 0.0;
  double lean_cm = 0.0;
  double drift_cm = 0.0;
};

struct RigwiseActorStatus {
  std::uint32_t actor = 0;
  std::uint32_t human = 0;
  std::uint64_t revision = 0;
  std::shared_ptr<const CharacterModel> character;  // null while none is loaded
  MeshState mesh;                                   // the character's, as the snapshot found it
  std::optional<std::string> character_error;
  bool loading = false;
  SolvePhase state = SolvePhase::Waiting;
  std::string message;
  std::optional<std::string> target_error;
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::uint64_t dropped = 0;
  double input_hz = 0.0;
  double output_hz = 0.0;
  double solve_ms = 0.0;
  std::optional<double> input_age_ms;
  std::optional<double> source_hip_height_cm;
  std::optional<std::array<double, 2>> goldilocks;
  rig::Controls controls;
  double effective_scale = 1.0;
  std::optional<ContactStatus> contact;
  bool enabled = true;  // not written: the scene says it
};

// The message of an actor without a solve state.
namespace status_text {
inline constexpr std::string_view kChooseCharacter = "캐릭터 FBX를 선택하세요";
inline constexpr std::string_view kLoading = "캐릭터를 읽는 중";
inline constexpr std::string_view kUnusable = "캐릭터를 쓸 수 없어요";
inline constexpr std::string_view kSwitchedOff = "액터가 꺼져 있어요";
}  // namespace status_text

struct SolverInfo {
  std::uint32_t solver_abi = 0;
  std::uint32_t actor_abi = 0;
  std::uint32_t cm_controls = 0;
  std::uint32_t limb_roll_guard = 0;
};
// The native solver's interface versions, asked in this order.
SolverInfo solver_info_read();

// Why the actor solves no body frames now, in its status's words: no character chosen, the
// character read now or unusable (with the reason), no frame of its performer yet, or the solve
// invalid or refusing frames; none while frames are calibrated or solved, and none for an actor
// the user switched off (silent by choice).
std::optional<std::string> rigwise_problem(const RigwiseActorStatus& s);

// The words of an actor that waits for its performer.
namespace status_text {
inline constexpr std::string_view kWaitingHead = "ChingMu 퍼포머 ";
inline constexpr std::string_view kWaitingTail = "의 body-23 프레임을 기다리는 중이에요";
}  // namespace status_text

// Seconds without a new input frame after which a calibrating or streaming actor is shown as
// waiting for its performer again (its rate then reads 0).
inline constexpr double kInputStaleAfter = 1.0;

// The whole list as one compact JSON array. A character path that is not UTF-8 is written with
// U+FFFD for its ill-formed bytes, as the character's name already is, so no actor's status
// keeps the others from being shown.
void character_status_to_json(std::string& out, std::span<const RigwiseActorStatus> list);

// The same object as a value, and the pieces the route builds it from.
base::json::Value character_status_to_value(const RigwiseActorStatus& s);
base::json::Value solver_info_to_value(const SolverInfo& info);
void goldilocks_weights_to_value(base::json::Object& parent, const std::optional<std::array<double, 2>>& g);
void contact_status_to_value(base::json::Object& parent, const std::optional<ContactStatus>& c);
void character_bones_to_value(base::json::Object& parent, const CharacterModel& model);
void character_mapping_to_value(base::json::Object& parent, const CharacterModel& model);
void controls_entry_to_value(base::json::Object& parent, const rig::Controls& c);

}  // namespace plimo::rigwise
