#pragma once
// IK models for the full-body solve's tests: random trees with random limit frames and ranges, a
// random in-limit pose, and contacts placed by forward kinematics from that pose, so their goals
// are reachable by construction.
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "plimo_solver.h"
#include "solver_ik.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"

namespace plimo::native_solver::test {

inline void ik_random_quat(std::mt19937_64& rng, double q[4]) {
  std::normal_distribution<double> g;
  double n = 0;
  for (int i = 0; i < 4; ++i) {
    q[i] = g(rng);
    n += q[i] * q[i];
  }
  for (int i = 0; i < 4; ++i) q[i] /= std::sqrt(n);
}

// A model with every field valid: identity frames, open measure-only limits, no contacts.
inline IkModel ik_base_model(uint32_t joints) {
  IkModel m{};
  m.version = 1;
  m.size = sizeof(IkModel);
  m.jointCount = joints;
  m.maxIterations = 32;
  m.fullBodyMode = 1;
  for (uint32_t j = 0; j < joints; ++j) {
    m.parents[j] = static_cast<int32_t>(j) - 1;
    m.offsets[j][1] = j == 0 ? 0.0 : 10.0;
    m.restRotations[j][3] = 1;
    JointLimit& l = m.limits[j];
    l.referenceRotation[3] = 1;
    l.frameB[3] = 1;
    for (int k = 0; k < 3; ++k) {
      l.minAngles[k] = -std::numbers::pi;
      l.maxAngles[k] = std::numbers::pi;
    }
    l.coneAngle = 3.0;
  }
  m.maxRootOffset = 50;
  m.lengthScale = 10;
  m.maxRotationStep = 0.5;
  m.maxTranslationStep = 5;
  m.damping = 0.01;
  m.holdWeight = 0;
  return m;
}

struct IkCase {
  IkModel model;
  IkPose goal;  // the in-limit pose the contacts were taken from
};

// A random tree of `joints` joints with kind-1 limits (when `limited`), random frames, a random
// in-limit goal pose, and `contacts` contacts on random joints at the given levels.
inline IkCase ik_random_case(std::mt19937_64& rng, uint32_t joints, uint32_t contacts, bool limited,
                             const uint32_t* levels = nullptr, bool orientation = true,
                             const int32_t* parents = nullptr) {
  std::uniform_real_distribution<double> u(-1, 1);
  IkCase c{ik_base_model(joints), {}};
  IkModel& m = c.model;
  for (uint32_t j = 1; j < joints; ++j) {
    m.parents[j] =
        parents != nullptr ? parents[j] : std::uniform_int_distribution<int>(0, static_cast<int>(j) - 1)(rng);
    for (int k = 0; k < 3; ++k) m.offsets[j][k] = 8 * u(rng);
  }
  for (uint32_t j = 0; j < joints; ++j) {
    JointLimit& l = m.limits[j];
    ik_random_quat(rng, l.referenceRotation);
    ik_random_quat(rng, l.frameB);
    l.kind = limited ? 1 : 0;
    l.minAngles[0] = -1.5 + 0.5 * u(rng);
    l.maxAngles[0] = 1.5 + 0.5 * u(rng);
    l.minAngles[1] = -1.0 + 0.3 * u(rng);
    l.maxAngles[1] = 1.0 + 0.3 * u(rng);
    l.minAngles[2] = -1.0 + 0.3 * u(rng);
    l.maxAngles[2] = 1.0 + 0.3 * u(rng);
    l.coneAngle = 1.1;
  }
  // The goal: each joint's rotation built in its limit frame from angles well inside its ranges.
  IkPose& g = c.goal;
  for (int k = 0; k < 3; ++k) g.root[k] = m.rootPosition[k] + 3 * u(rng);
  for (uint32_t j = 0; j < joints; ++j) {
    const JointLimit& l = m.limits[j];
    const double v[3] = {0.6 * u(rng), 0.45 * u(rng), 0.45 * u(rng)};
    double e[4];
    quat_from_euler(e, v);
    quat_compose3(g.local[j], e, l.referenceRotation, l.frameB);
  }
  ik_pose_update(m, g);
  m.contactCount = contacts;
  for (uint32_t i = 0; i < contacts; ++i) {
    IkContact& ct = m.contacts[i];
    ct.joint = std::uniform_int_distribution<int>(0, static_cast<int>(joints) - 1)(rng);
    ct.kind = levels != nullptr ? levels[i] : 0;
    std::memcpy(ct.point, g.world_pos[ct.joint], sizeof ct.point);
    std::memcpy(ct.rotation, g.world_rot[ct.joint], sizeof ct.rotation);
    ct.positionWeight = 1;
    ct.orientationWeight = orientation ? 0.5 : 0;
    ct.positionTolerance = 1e-3;
    ct.angleTolerance = 1e-3;
  }
  return c;
}

// A 25-joint humanoid: hips, three spine joints, neck, head, two arms of clavicle, upper arm,
// forearm and hand, two legs of thigh, shin, foot and toe, a finger on each hand and a head top.
inline constexpr int32_t kIkHumanoidParents[25] = {-1, 0, 1,  2,  3,  4, 3,  6,  7,  8, 3,  10, 11,
                                                   12, 0, 14, 15, 16, 0, 18, 19, 20, 9, 13, 5};

}  // namespace plimo::native_solver::test
