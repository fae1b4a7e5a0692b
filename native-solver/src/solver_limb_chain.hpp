#pragma once
// A limb of three joints (root, middle, end) whose end must reach a target: with fixed bone lengths
// the middle joint lies on a circle around the root-to-target line, so every exact solution is
// given by three angles: the swivel on that circle, measured from the pole's side, and one twist of
// each bone about its new direction.
#include <cstdint>

namespace plimo::native_solver {

// Positions and rotations in one reference frame the caller chooses, lengths in its unit.
struct LimbChain {
  double upper[3];   // root to middle, in the root joint's frame
  double lower[3];   // middle to end, in the middle joint's frame
  double target[3];  // wanted end position relative to the root
  double pole[3];    // bend hint; only its part across the target direction counts
  double root_rotation[4];
  double middle_rotation[4];
  double end_rotation[4];
  // Derived by limb_chain_prepare.
  double direction[3];
  double bend[3];
  double side[3];  // direction x bend
  double centre[3];
  double radius;
  double upper_length;
  double lower_length;
};
static_assert(sizeof(LimbChain) == 39 * sizeof(double));

struct LimbChainPose {
  double root[4];    // the root's new rotation in the reference frame
  double middle[4];  // relative to the root's new rotation
  double end[4];     // relative to the middle's new rotation; keeps the end's rotation
  double middle_position[3];
  double end_position[3];
};
static_assert(sizeof(LimbChainPose) == 18 * sizeof(double));

enum LimbChainCode : uint32_t {
  kChainOk = 0,
  kChainInvalid = 1,
  kChainOutOfReach = 2,
  kChainAtRoot = 3,
  kChainPole = 4
};

void limb_chain_init(LimbChain& chain);
uint32_t limb_chain_prepare(const LimbChain& in, LimbChain& out);
bool limb_chain_solve(const LimbChain& chain, const double angles[3], LimbChainPose& out);
// Angle between the root rotations, angle between the middle joints' rotations in the chain's frame,
// and the sum of their squares.
bool limb_pose_error(const double p[2][4], const double q[2][4], double out[3]);
bool quat_pair_check(const double pair[2][4]);
// The shortest rotation taking direction a to b; for opposite directions a half turn about f1 (or
// f2 when f1 lies along a) made perpendicular to a.
void swing_between(double out[4], const double a[3], const double b[3], const double f1[3], const double f2[3]);
void quat_from_rotation_vector(double out[4], const double v[3]);

}  // namespace plimo::native_solver
