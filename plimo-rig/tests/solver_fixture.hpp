#pragma once
// Solver inputs of the rig tests: characters of the test humanoid with the optional spine and
// toe-end joints, performers standing in body-23 frames, and the native solver's blocks filled
// from what the rig builder derives, the way the self-retarget runtime fills them.
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

#include "plimo/rig/calibration_input.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rig/setup.hpp"
#include "plimo/rig/solver_skeleton.hpp"
#include "plimo_solver.h"

namespace plimo::rig::test {

// The test humanoid in a scheme's names, its upper chest as Spine2 (and Spine3 made from a split
// of the chest) and leaf toe ends when asked.
std::optional<RigSetup> character_setup(std::string_view scheme_name, bool spine2, bool toe_ends, double scale = 1.0);

// A performer of `height_scale` times the base proportions (hip height 95 cm), mm, z up: the
// offset of each slot from its parent in the parent's frame.
Body23Offsets performer_offsets(double height_scale);

struct Body23Capture {
  std::array<double, 69> positions{};
  std::array<double, 92> rotations{};
  std::array<std::int32_t, 23> status{};
};
// The performer's offsets posed with random local rotations (up to max_angle radians each), a
// random world rotation of the Hips and a random hip position.
Body23Capture pose_performer(const Body23Offsets& offsets, std::mt19937& rng, double max_angle);

// The solver blocks filled from the description, targets, params and effector targets.
SolverConfig config_block(const SkeletonDescription& d);
SolverFrame frame_block(const SolverTargets& t, std::uint64_t frame_id);
HumanParams params_block(const HumanSolverParams& p, std::uint64_t id);
IkModelBlock ik_model_block(const EffectorTargets& e, std::uint64_t sequence);

}  // namespace plimo::rig::test
