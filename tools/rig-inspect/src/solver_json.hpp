#pragma once
// The solver inputs of a loaded character as JSON: the controls' validation, targets, limb
// parameters and effector targets, and with calibration frames their checks, median, source
// skeleton and the skeleton description of a solver build.
#include <string>
#include <string_view>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/rig/character.hpp"
#include "plimo/rig/controls.hpp"

namespace plimo::tools {

// Calibration frames: a JSON array of {"positions": [69 mm], "rotations": [92], "status": [23]},
// or an object {"frames": [...], "hipHeight": cm, "sourceScale": s}. Malformed frames fail with a
// one-line text; frames the checks refuse are reported in the value.
base::Result<base::json::Value, std::string> solver_inputs_json(const rig::CharacterRig& rig,
                                                                const rig::Controls& controls,
                                                                std::string_view frames_text);

}  // namespace plimo::tools
