#pragma once
// An actor's control tree as the scene stores it: an untyped JSON value, read into the typed
// `Controls` of the rig builder where it is used and written back in its key order.
//
// Reading checks kinds, keys and counts only (an object with its keys, or an array of the fields
// in order); value ranges are left to rig::controls_validate. Errors are the reader's texts
// ("missing field `cm`", "invalid type: string \"2\", expected f64", ...).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "plimo/base/json.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/result.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo_solver.h"

namespace plimo::rigwise {

using base::json::Value;

// ---- Reading ----------------------------------------------------------------------------------

// The tree, or the reader's text. Nothing is validated.
base::Result<rig::Controls, std::string> controls_read(const Value& stored);
// The tree when it reads and passes controls_check, else the reader's or the check's text.
base::Result<rig::Controls, std::string> controls_read_valid(const Value& stored);
// The tree when it reads and passes validation, else the default tree. Never fails.
rig::Controls controls_from_json(const Value& stored);

// The readers of the branches, by the same rules.
base::Result<rig::Effectors, std::string> effectors_from_value(const Value& v);
base::Result<rig::Effector, std::string> effector_from_value(const Value& v);
base::Result<rig::CmControls, std::string> cm_controls_from_value(const Value& v);
base::Result<rig::CmJoints, std::string> cm_joints_from_value(const Value& v);
base::Result<rig::Sides, std::string> sides_from_value(const Value& v);
base::Result<rig::Channel, std::string> channel_from_value(const Value& v);
base::Result<rig::RotationOffsets, std::string> rotation_offsets_from_value(const Value& v);
base::Result<rig::HumanControls, std::string> human_controls_from_value(const Value& v);
base::Result<rig::Limbs, std::string> limbs_from_value(const Value& v);
base::Result<rig::Limb, std::string> limb_from_value(const Value& v);
// null: absent.
base::Result<std::optional<rig::ArmReach>, std::string> arm_reach_from_value(const Value& v);
base::Result<rig::KneeControls, std::string> knee_controls_from_value(const Value& v);
// null: absent.
base::Result<std::optional<rig::Goldilocks>, std::string> goldilocks_from_value(const Value& v);
base::Result<std::vector<rig::Relation>, std::string> relations_from_value(const Value& v);

// ---- Writing ----------------------------------------------------------------------------------

// The whole tree is written by rig::controls_to_value (a JSON value) and rig::controls_to_json
// (compact text): keys in declaration order at every depth, an absent armReach left out, an
// absent goldilocks null, a number that is not finite null (which does not read back: stores go
// through controls_with_source_scale, which refuses such a tree).

// Compact entries of the status report: a comma unless the entry is its object's first, the key,
// a colon and the record.
void effector_write_json(base::json::Writer& w, std::string_view key, const rig::Effector& e);
void channel_write_json(base::json::Writer& w, std::string_view key, const rig::Channel& c);
void limb_write_json(base::json::Writer& w, std::string_view key, const rig::Limb& l);

// ---- Storing a fitted size --------------------------------------------------------------------

// The sourceScale of a stored tree that reads and validates; the reader's or validation's text
// otherwise.
base::Result<double, std::string> controls_source_scale(const Value& stored);
// The stored tree with only its sourceScale replaced (every other key, unknown ones included,
// stays as stored). Refused with the text when the stored tree does not read or validate, or
// when the tree with the new scale does not validate (a scale rounded to 0, a number that is not
// finite): nothing is to be written then.
base::Result<Value, std::string> controls_with_source_scale(const Value& stored, double scale);

// ---- Reading each actor's tree in the runtime -------------------------------------------------

// Reads the actors' stored trees and warns once per stored value that cannot be used: a tree
// that does not read or validate gives the defaults and the text the actor's status shows.
class ControlsReader {
 public:
  struct Read {
    rig::Controls controls;
    std::string error;  // empty when the stored tree is used
  };
  Read read(std::uint32_t actor, const Value& stored);
  // Forgets an actor that left the scene.
  void forget(std::uint32_t actor);

 private:
  std::map<std::uint32_t, Value> reported_;  // the last unusable value warned about, per actor
};

// rig::controls_validate, then the relation list the solver would get (at most 16 relations
// once props adds its two).
base::Status<std::string> controls_check(const rig::Controls& c);

// ---- Proximity relations for the solver --------------------------------------------------------

// The relation list the solver gets: with props on, ids 18 and 19 are switched on when listed
// and appended with the prop distances when not. The stored tree is not changed.
rig::Goldilocks goldilocks_effective(const rig::Goldilocks& g);
// Refuses an effective list the solver cannot take (more than 16 relations once the prop
// relations are added).
base::Status<std::string> goldilocks_effective_validate(const rig::Goldilocks& effective);
// The solver's relation block of an effective branch; never counts more than the 16 slots.
GoldilocksBlock goldilocks_block_build(const rig::Goldilocks& effective);

namespace controls_json_text {
inline constexpr std::string_view kEffectiveRelations =
    "소품 관계(18, 19)를 더하면 goldilocks 관계가 16개를 넘어요. 관계를 줄이거나 props를 꺼 주세요";
}  // namespace controls_json_text

}  // namespace plimo::rigwise
