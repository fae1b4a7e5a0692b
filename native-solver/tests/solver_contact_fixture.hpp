/*
 * Builds filled-in settings and per-frame blocks from a few arguments, so a test passes what it
 * varies and edits single fields of the returned copy. The builders start from a zeroed struct,
 * and those with a header set version to 1 and size from sizeof. They nest: a block takes its
 * settings builder, and the track settings take the thresholds. Frame id and mesh revision go into
 * both blocks, so a test hands the same two values to each. A separate helper makes a two-triangle
 * mesh whose gap along z the caller chooses.
 */
#pragma once
// Valid optional blocks of solver_process and a small model mesh for the contact tests, fuzz
// target and benchmark.
#include <cstdint>
#include <vector>

#include "plimo_solver.h"
#include "solver_mesh_fixture.hpp"

namespace plimo::native_solver::test {

inline MeshContactRule contact_rule(uint32_t mask_a = 1, uint32_t mask_b = 2) {
  MeshContactRule r{};
  r.maskA = mask_a;
  r.maskB = mask_b;
  r.joint = -1;
  r.direction[2] = -1.0;
  r.offset = 0.3;
  r.tolerance = 0.01;
  r.weight = 1.0;
  return r;
}

// All eight rules are filled whatever the rule count says, so a test can raise the count up to 8
// without filling more.
inline MeshContactSettings contact_settings(uint32_t enabled, uint32_t rules = 1) {
  MeshContactSettings m{};
  m.version = 1;
  m.size = sizeof m;
  m.enabled = enabled;
  m.ruleCount = rules;
  m.maxSolves = 4;
  m.pairBudget = 100000;
  m.maxPairs = 64;
  m.margin = 0.1;
  // Mask pairs no two rules share, in either orientation.
  const uint32_t pairs[8][2] = {{1, 2}, {4, 8}, {16, 32}, {1, 4}, {2, 8}, {16, 64}, {1, 8}, {2, 16}};
  for (uint32_t i = 0; i < 8; ++i) m.rules[i] = contact_rule(pairs[i][0], pairs[i][1]);
  return m;
}

inline MeshContactBlock mesh_contact_block(uint64_t frame_id, uint64_t revision, uint32_t enabled, uint32_t rules = 1) {
  MeshContactBlock b{};
  b.version = 1;
  b.size = sizeof b;
  b.frameId = frame_id;
  b.meshRevision = revision;
  b.settings = contact_settings(enabled, rules);
  return b;
}

inline MeshContactOptions mesh_contact_options(uint64_t frame_id) {
  MeshContactOptions o{};
  o.version = 1;
  o.size = sizeof o;
  o.previousPose = 0;
  o.sweepIterations = 16;
  o.frameId = frame_id;
  o.maxPoseAge = 0.1;
  return o;
}

inline ContactThresholds contact_thresholds() {
  ContactThresholds t{};
  t.version = 1;
  t.size = sizeof t;
  t.contactDistance = 0.5;
  t.hysteresisDistance = 0.8;
  t.normalSpeedBand = 0.1;
  t.slidingSpeed = 1.0;
  t.releaseSpeed = 1.0;
  t.holdTime = 0.04;
  t.maxTimeGap = 0.1;
  t.minAlignment = 0.5;
  t.maxTurn = 0.5;
  return t;
}

inline ContactTrackSettings track_settings(uint32_t enabled, uint32_t entries = 1) {
  ContactTrackSettings c{};
  c.version = 1;
  c.size = sizeof c;
  c.enabled = enabled;
  c.entryCount = entries;
  c.thresholds = contact_thresholds();
  c.mergeRadius = 0.2;
  // As with the rules, all eight entries are filled regardless of the entry count. The reference
  // direction is +z, where the rules use -z.
  for (int i = 0; i < 8; ++i) {
    c.directionChecks[i] = 1;
    c.referenceJoints[i] = -1;
    c.referenceDirections[i][2] = 1.0;
  }
  return c;
}

inline ContactTrackBlock track_block(uint64_t frame_id, uint64_t revision, uint32_t enabled, uint32_t entries = 1) {
  ContactTrackBlock b{};
  b.version = 1;
  b.size = sizeof b;
  b.frameId = frame_id;
  b.meshContactFrameId = frame_id;
  b.meshRevision = revision;
  b.settings = track_settings(enabled, entries);
  return b;
}

inline ContactTrackOptions track_options(uint32_t pinning = 1) {
  ContactTrackOptions o{};
  o.version = 1;
  o.size = sizeof o;
  o.pinning = pinning;
  o.maxPins = 4;
  o.normalTolerance = 0.05;
  o.tangentialTolerance = 0.02;
  return o;
}

// Two triangles facing each other across z: triangle 0 (flag 1) on bone 0 at z = 0, triangle 1
// (flag 2) on bone 1 at z = gap, each in its own group; the other bones carry nothing.
inline MeshBuild facing_triangles(uint32_t bone_count, double gap) {
  MeshBuild m;
  // Only bone 1 is moved to the gap. bone_count has to be at least 2, since triangle 1 is bound to
  // bone 1.
  for (uint32_t b = 0; b < bone_count; ++b) m.bones.insert(m.bones.end(), {0.0, 0.0, b == 1 ? gap : 0.0});
  for (int k = 0; k < 2; ++k) {
    m.begin_group();
    const double z = k == 0 ? 0.0 : gap;
    // Both triangles share one corner order: the edges (2, 0, 0) and (1, 2, 0) give a normal along
    // +z for each.
    const double p[3][3] = {{-1, -1, z}, {1, -1, z}, {0, 1, z}};
    const uint32_t a = m.add_vertex(p[0], k), b = m.add_vertex(p[1], k), c = m.add_vertex(p[2], k);
    m.add_triangle(a, b, c);
    m.end_group();
  }
  return m;
}

}  // namespace plimo::native_solver::test
