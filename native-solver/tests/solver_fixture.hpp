#pragma once
// Valid blocks and body-23 poses for the solver's tests.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "plimo_solver.h"
#include "solver_instance.hpp"

namespace plimo::native_solver::test {

inline void identity9(double* m) {
  for (int i = 0; i < 9; ++i) m[i] = (i % 4 == 0) ? 1.0 : 0.0;
}

// A configuration for the layout flags: identity basis records, every body joint 10 cm from its
// parent, the performer's bones of the same length.
inline SolverConfig make_config(uint32_t flags = 0, double scale = 1.0) {
  SolverConfig c{};
  c.version = 1;
  c.size = sizeof c;
  c.layoutFlags = flags;
  int32_t ids[SOLVER_MAX_JOINTS], parents[SOLVER_MAX_JOINTS];
  c.jointCount = joint_layout_from_flags(flags, ids, parents);
  c.sourceHipHeight = 95.0;
  c.characterHipHeight = 90.0;
  c.scale = scale;
  // The four leg calibration rotations multiply the copied leg rotations: identity leaves them.
  for (int k = 0; k < 4; ++k) identity9(&c.calibrationValues[9 * k]);
  // Source bones point along -x, z or y in the solver's axes so the capture's offsets differ per slot.
  for (int j = 1; j < 25; ++j) {
    c.slotVectors[3 * j + 0] = j % 3 == 0 ? 4.0 : 1.0;
    c.slotVectors[3 * j + 1] = 8.0 + (j % 5);
    c.slotVectors[3 * j + 2] = j % 2 == 0 ? 2.0 : -1.5;
  }
  for (uint32_t j = 0; j < c.jointCount; ++j) {
    if (j > 0) c.jointOffsets[3 * j + 1] = 10.0;
    c.modelOffsets[3 * j + 1] = c.jointOffsets[3 * j + 1];
    if (ids[j] >= 40) c.modelOffsets[3 * j + 2] = 1.0;
    identity9(c.jointFrames[j].inBasis);
    identity9(c.jointFrames[j].preRotation);
    identity9(c.jointFrames[j].axisBasis);
    identity9(c.jointModel[j].outBasis);
    identity9(c.jointModel[j].rootWorldBasis);
    identity9(c.jointModel[j].rootBindBasis);
    identity9(c.jointModel[j].bindRotation);
    identity9(c.jointModel[j].parentBindRotation);
    c.jointModel[j].bindOffset[1] = j > 0 ? 10.0 : 0.0;
  }
  return c;
}

inline SolverFrame make_frame(uint64_t id, uint32_t flags = 0) {
  SolverFrame f{};
  f.version = 1;
  f.size = sizeof f;
  f.frameFlags = flags;
  f.frameId = id;
  for (int i = 0; i < 99; ++i) f.channelValues[i] = 100.0;
  return f;
}

inline HumanParams make_params(uint64_t id) {
  HumanParams p = default_human_params();
  p.paramsId = id;
  return p;
}

inline IkModelBlock make_model(uint64_t sequence, uint32_t joints, uint32_t full_body = 0) {
  IkModelBlock b{};
  b.version = 1;
  b.size = sizeof b;
  b.sequence = sequence;
  IkModel& m = b.model;
  m.version = 1;
  m.size = sizeof m;
  m.jointCount = joints;
  m.maxIterations = 8;
  m.fullBodyMode = full_body;
  for (auto& l : m.limits) l.frameB[3] = 1.0;
  m.lengthScale = 1.0;
  m.maxRotationStep = 0.5;
  m.maxTranslationStep = 0.5;
  m.damping = 0.01;
  return b;
}

inline GoldilocksBlock make_goldilocks(uint32_t relations = 2, uint32_t enabled = 1) {
  GoldilocksBlock g{};
  g.version = 4;
  g.size = sizeof g;
  g.enabled = enabled;
  g.relationCount = relations;
  g.acquireSeconds = 0.12;
  g.releaseSeconds = 0.06;
  g.maxGapSeconds = 0.25;
  g.maxSampleGapSeconds = 0.1;
  for (uint32_t i = 0; i < relations; ++i) {
    g.relations[i].id = i + 1;
    g.relations[i].enabled = 1;
    g.relations[i].nearCm = 15.0;
    g.relations[i].farCm = 40.0;
    g.relations[i].hysteresisCm = 3.0;
  }
  return g;
}

// A body-23 capture pose made by forward kinematics over the configuration's source offsets, so
// every joint sits exactly where the source skeleton says.
struct Body23 {
  double positions[69] = {};
  double quaternions[92] = {};
  int32_t valid[23] = {};
};

inline void quat_to_matrix(const double* q, double* m) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  m[0] = 1 - 2 * (y * y + z * z);
  m[1] = 2 * (x * y - w * z);
  m[2] = 2 * (x * z + w * y);
  m[3] = 2 * (x * y + w * z);
  m[4] = 1 - 2 * (x * x + z * z);
  m[5] = 2 * (y * z - w * x);
  m[6] = 2 * (x * z - w * y);
  m[7] = 2 * (y * z + w * x);
  m[8] = 1 - 2 * (x * x + y * y);
}

// Joint j turned by angle * (j + 1) about a per-joint axis; angle 0 gives the rest pose.
inline Body23 make_pose(const SolverConfig& c, double angle = 0.0, const double root[3] = nullptr) {
  Body23 b;
  double world[23][9];
  for (int j = 0; j < 23; ++j) {
    const double axis[3] = {std::sin(j + 1.0), std::cos(2.0 * j), 0.5};
    const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const double a = angle * (j % 4 + 1);
    double* q = &b.quaternions[4 * j];
    for (int k = 0; k < 3; ++k) q[k] = axis[k] / n * std::sin(a / 2);
    q[3] = std::cos(a / 2);
    b.valid[j] = 1;
    double r[9];
    quat_to_matrix(q, r);
    const int p = kSolverJointSlots[j].parent;
    if (p < 0) {
      std::memcpy(world[j], r, sizeof r);
      for (int k = 0; k < 3; ++k) b.positions[k] = root ? root[k] : (k == 2 ? 950.0 : 0.0);
      continue;
    }
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k)
        world[j][3 * i + k] = world[p][3 * i] * r[k] + world[p][3 * i + 1] * r[3 + k] + world[p][3 * i + 2] * r[6 + k];
    const double* v = &c.slotVectors[3 * j];
    const double e[3] = {-v[0] * 10 / c.scale, v[2] * 10 / c.scale, v[1] * 10 / c.scale};
    for (int i = 0; i < 3; ++i)
      b.positions[3 * j + i] =
          b.positions[3 * p + i] + world[p][3 * i] * e[0] + world[p][3 * i + 1] * e[1] + world[p][3 * i + 2] * e[2];
  }
  return b;
}

struct SolverDeleter {
  void operator()(NativeSolver* s) const { solver_destroy(s); }
};
using SolverPtr = std::unique_ptr<NativeSolver, SolverDeleter>;

inline SolverPtr make_solver(const SolverConfig& c) {
  NativeSolver* s = nullptr;
  if (solver_create(&c, &s) != SOLVER_OK) return nullptr;
  return SolverPtr(s);
}

}  // namespace plimo::native_solver::test
