// The full-body solve's entry points and point-pair targets: the acceptance rules of targets and
// point specs, the evaluation entry, opposite pairs, the work state's warm start, the point cache's
// slots and epoch, and targets that a row solve actually meets.
#include "solver_ik_entry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "solver_ik_fixture.hpp"
#include "solver_ik_targets.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

struct StateFree {
  void operator()(ns::IkWorkState* s) const { ns::ik_work_state_free(s); }
};
using StatePtr = std::unique_ptr<ns::IkWorkState, StateFree>;

// A spec of one point on a joint (or -1/-2), frame joint -2.
ns::IkPointSpec point_on(int32_t joint, double x, double y, double z) {
  ns::IkPointSpec s{};
  for (int32_t& j : s.joints) j = -2;
  s.joints[0] = joint;
  s.frame_joint = -2;
  s.weights[0] = 1.0;
  s.points[0][0] = x;
  s.points[0][1] = y;
  s.points[0][2] = z;
  return s;
}

// A at the end of the chain above B (a fixed world point) along +y by at least `distance`.
ns::IkTarget height_target(int32_t joint, double floor_y, double distance) {
  ns::IkTarget t{};
  t.a = point_on(joint, 0, 0, 0);
  t.b = point_on(-2, 0, floor_y, 0);
  t.direction_joint = -1;
  t.direction[1] = 1;
  t.distance = distance;
  t.tolerance = 1e-3;
  t.weight = 1;
  return t;
}

// Half the point record's weight on its first point, `second` on a copy of it.
void split(ns::IkPointSpec& s, double second) {
  s.weights[0] = 0.5;
  s.joints[1] = s.joints[0];
  s.weights[1] = second;
}

void tilt(ns::IkTarget& x, double length) {
  x.direction[0] = 0.6 * length;
  x.direction[1] = 0.8 * length;
}

TEST(IkTargets, ValidationRules) {
  const IkModel m = t::ik_base_model(3);
  ns::IkTarget good = height_target(2, 0, 5);
  ns::IkTargetSet set{&good, 1, 0, nullptr, nullptr, nullptr, 0};
  EXPECT_TRUE(ns::ik_targets_validate(m, set));
  struct Case {
    const char* name;
    void (*edit)(ns::IkTarget&);
    uint8_t flag;
    bool ok;
  };
  const Case cases[] = {
      {"direction of length 1.0000002", [](ns::IkTarget& x) { tilt(x, 1.0000002); }, 0, false},
      {"direction of length 1.00000005", [](ns::IkTarget& x) { tilt(x, 1.00000005); }, 0, true},
      {"direction component above 1", [](ns::IkTarget& x) { x.direction[1] = 1.00000005; }, 0, false},
      {"distance -1 without flag", [](ns::IkTarget& x) { x.distance = -1; }, 0, false},
      {"distance -1 with flag", [](ns::IkTarget& x) { x.distance = -1; }, 1, true},
      {"level 4", [](ns::IkTarget& x) { x.level = 4; }, 0, false},
      {"direction joint 3", [](ns::IkTarget& x) { x.direction_joint = 3; }, 0, false},
      {"direction joint -2", [](ns::IkTarget& x) { x.direction_joint = -2; }, 0, false},
      {"tolerance 0", [](ns::IkTarget& x) { x.tolerance = 0; }, 0, false},
      {"weight 1.5", [](ns::IkTarget& x) { x.weight = 1.5; }, 0, false},
      {"weight NaN", [](ns::IkTarget& x) { x.weight = std::nan(""); }, 0, false},
      {"weights sum 1.001", [](ns::IkTarget& x) { split(x.a, 0.501); }, 0, true},
      {"weights sum 1.0011", [](ns::IkTarget& x) { split(x.a, 0.5011); }, 0, false},
      {"weight above 1", [](ns::IkTarget& x) { x.a.weights[0] = 1.0001; }, 0, false},
      {"fixed point with frame joint 0", [](ns::IkTarget& x) { x.b.frame_joint = 0; }, 0, false},
      {"reserved 1", [](ns::IkTarget& x) { x.a.reserved = 1; }, 0, false},
      {"point joint 3", [](ns::IkTarget& x) { x.a.joints[0] = 3; }, 0, false},
      {"negative weight", [](ns::IkTarget& x) { x.a.weights[1] = -0.0001; }, 0, false},
  };
  for (const Case& c : cases) {
    ns::IkTarget x = good;
    c.edit(x);
    set = {&x, 1, c.flag, nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(ns::ik_targets_validate(m, set), c.ok) << c.name;
  }
  // A lined target must ask for distance 0; its record's fields are checked.
  ns::IkLineRecord line{1, 0, {0, 0, 0}};
  ns::IkTarget lined = good;
  lined.distance = 0.5;
  set = {&lined, 1, 1, nullptr, nullptr, &line, 0};
  EXPECT_FALSE(ns::ik_targets_validate(m, set));
  lined.distance = 0;
  EXPECT_TRUE(ns::ik_targets_validate(m, set));
  line.enabled = 2;
  EXPECT_FALSE(ns::ik_targets_validate(m, set));
  // 4,096 targets are taken, 4,097 not; entries missing with a count are refused.
  std::vector<ns::IkTarget> many(4097, good);
  set = {many.data(), 4096, 0, nullptr, nullptr, nullptr, 0};
  EXPECT_TRUE(ns::ik_targets_validate(m, set));
  set.count = 4097;
  EXPECT_FALSE(ns::ik_targets_validate(m, set));
  set = {nullptr, 1, 0, nullptr, nullptr, nullptr, 0};
  EXPECT_FALSE(ns::ik_targets_validate(m, set));
  set.count = 0;
  EXPECT_TRUE(ns::ik_targets_validate(m, set));
}

TEST(IkSolveTargets, EvaluatesTheGivenPose) {
  std::mt19937_64 rng(7);
  IkModel m = t::ik_base_model(3);
  double root[3] = {1, 2, 3}, rot[25][4] = {};
  for (int j = 0; j < 3; ++j) t::ik_random_quat(rng, rot[j]);
  ns::IkReport r{};
  ns::IkTargetReport tr{};
  double worst = -1;
  ASSERT_EQ(ns::ik_solve_targets(&m, root, rot, nullptr, 0, &r, &tr, &worst, nullptr, false, nullptr), 0u);
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(r.local[j][k], rot[j][k]);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(worst, 0.0);
  // A target the pose misses by 2 cm beyond its tolerance: measured, not solved.
  ns::IkPose pose{};
  std::memcpy(pose.root, root, sizeof root);
  for (int j = 0; j < 3; ++j) std::memcpy(pose.local[j], rot[j], sizeof rot[j]);
  ns::ik_pose_update(m, pose);
  const ns::IkTarget target = height_target(2, pose.world_pos[2][1], 2.0);
  ASSERT_EQ(ns::ik_solve_targets(&m, root, rot, &target, 1, &r, &tr, &worst, nullptr, false, nullptr), 0u);
  EXPECT_NEAR(tr.measurement[0], 0.0, 1e-12);
  EXPECT_NEAR(tr.shortfall[0], 2.0, 1e-12);
  EXPECT_NEAR(worst, 2.0 - 1e-3, 1e-12);
  EXPECT_EQ(tr.all_satisfied, 0u);
  EXPECT_EQ(tr.count, 1u);
  // Refusals.
  double off[25][4];
  std::memcpy(off, rot, sizeof off);
  const double s = std::sqrt(1 + 1.01e-7);
  for (double& v : off[1]) v *= s;
  EXPECT_EQ(ns::ik_solve_targets(&m, root, off, nullptr, 0, &r, &tr, nullptr, nullptr, false, nullptr), 1u);
  m.fullBodyMode = 0;
  EXPECT_EQ(ns::ik_solve_targets(&m, root, rot, nullptr, 0, &r, &tr, nullptr, nullptr, false, nullptr), 1u);
  m.fullBodyMode = 1;
  const double far[3] = {0, 2e9, 0};
  EXPECT_EQ(ns::ik_solve_targets(&m, far, rot, nullptr, 0, &r, &tr, nullptr, nullptr, false, nullptr), 1u);
  EXPECT_EQ(ns::ik_solve_targets(&m, root, rot, nullptr, 1, &r, &tr, nullptr, nullptr, false, nullptr), 1u);
  EXPECT_EQ(ns::ik_solve_targets(&m, root, rot, nullptr, 0, &r, nullptr, nullptr, nullptr, false, nullptr), 1u);
}

TEST(IkSolveWithBlock, HeaderRules) {
  const IkModel m = t::ik_base_model(3);
  auto block = std::make_unique<ns::IkTargetBlock>();
  *block = ns::IkTargetBlock{};
  block->version = 1;
  block->size = sizeof(ns::IkTargetBlock);
  block->count = 1;
  block->entries[0] = height_target(2, 0, 25);
  ns::IkReport r{};
  ns::IkTargetReport tr{};
  EXPECT_EQ(ns::ik_block_apply(&m, block.get()), 0u);
  ASSERT_EQ(ns::ik_solve_with_block(&m, block.get(), &r, &tr), 0u);
  EXPECT_EQ(tr.all_satisfied, 1u);
  EXPECT_GE(tr.measurement[0], 25 - 1e-3);
  block->count = 17;
  EXPECT_EQ(ns::ik_solve_with_block(&m, block.get(), &r, &tr), 1u);
  EXPECT_EQ(ns::ik_block_apply(&m, block.get()), 1u);
  block->count = 1;
  block->reserved = 1;
  EXPECT_EQ(ns::ik_solve_with_block(&m, block.get(), &r, &tr), 1u);
  block->reserved = 0;
  block->entries[0].distance = -1;  // the block's set allows no negative distance
  EXPECT_EQ(ns::ik_block_apply(&m, block.get()), 1u);
  EXPECT_EQ(ns::ik_solve_with_block(&m, block.get(), &r, &tr), 1u);
}

TEST(IkSolveRows, OppositePairsAreMarkedAndAThirdTwinIsNot) {
  const IkModel m = t::ik_base_model(3);
  StatePtr ws(ns::ik_work_state_new(true, true));
  ASSERT_TRUE(ws);
  ns::IkTarget a = height_target(2, 0, 5);
  a.distance = 5;
  ns::IkTarget b = a;
  b.distance = -5;
  for (double& v : b.direction) v = -v;
  const ns::IkTarget targets[4] = {a, b, b, a};
  ns::IkReport r{};
  ns::IkTargetReport tr{};
  ASSERT_EQ(ns::ik_solve_rows(ws.get(), &m, targets, 4, &r, &tr, nullptr, false, nullptr, false), 0u);
  const uint8_t marks[4] = {1, 2, 1, 2};  // b then a is an opposite pair too
  EXPECT_EQ(std::memcmp(ws->twin_marks, marks, 4), 0);
  // After a pair, a third target like the second is not paired with it.
  const ns::IkTarget triple[3] = {a, b, b};
  ASSERT_EQ(ns::ik_solve_rows(ws.get(), &m, triple, 3, &r, &tr, nullptr, false, nullptr, false), 0u);
  EXPECT_EQ(ws->twin_marks[0], 1);
  EXPECT_EQ(ws->twin_marks[1], 2);
  EXPECT_EQ(ws->twin_marks[2], 0);
  // The pair asks for a separation within 5 +- tolerance along +y: met.
  EXPECT_NEAR(tr.measurement[0], 5.0, 1e-3 + 1e-9);
}

TEST(IkSolveRows, WarmStartNeedsTheSameModel) {
  IkModel m = t::ik_base_model(3);
  StatePtr ws(ns::ik_work_state_new(false, true));
  const ns::IkTarget target = height_target(2, 0, 22);
  ns::IkReport r{};
  ns::IkTargetReport tr{};
  EXPECT_EQ(ns::ik_solve_rows(ws.get(), &m, &target, 1, &r, &tr, nullptr, true, nullptr, true), 1u);
  ASSERT_EQ(ns::ik_solve_rows(ws.get(), &m, &target, 1, &r, &tr, nullptr, false, nullptr, true), 0u);
  EXPECT_EQ(ws->valid, 1);
  EXPECT_EQ(tr.all_satisfied, 1u);
  ASSERT_EQ(ns::ik_solve_rows(ws.get(), &m, &target, 1, &r, &tr, nullptr, true, nullptr, true), 0u);
  const ns::IkPose before = ws->final_pose;
  IkModel changed = m;
  reinterpret_cast<unsigned char*>(&changed)[sizeof(IkModel) - 1] ^= 1;
  ns::IkReport untouched{};
  EXPECT_EQ(ns::ik_solve_rows(ws.get(), &changed, &target, 1, &untouched, &tr, nullptr, true, nullptr, true), 1u);
  EXPECT_EQ(ns::ik_solve_cached(ws.get(), &changed, &target, 1, 0, &untouched, &tr), 1u);
  EXPECT_EQ(std::memcmp(&ws->final_pose, &before, sizeof before), 0);
  EXPECT_EQ(untouched.version, 0u);
  // The cached re-solve starts from the kept pose, which already meets the target.
  r.iterations = 7;
  ASSERT_EQ(ns::ik_solve_cached(ws.get(), &m, &target, 1, 0, &r, &tr), 0u);
  EXPECT_EQ(tr.all_satisfied, 1u);
  EXPECT_GE(r.iterations, 7u);
}

// More rows than a level holds, on the row-solve path without its own extensions: the solve folds
// them into the buffer's reserve instead of running past the level arrays (ASan would see it).
TEST(IkSolveRows, SeventyTargetsOnOneLevelFitTheLevelArrays) {
  const IkModel m = t::ik_base_model(4);
  StatePtr ws(ns::ik_work_state_new(true, true));
  std::vector<ns::IkTarget> targets;
  for (int i = 0; i < 70; ++i) {
    ns::IkTarget x = height_target(3, 0, 20 + 0.01 * i);
    x.a.points[0][0] = 0.001 * i;
    targets.push_back(x);
  }
  ns::IkReport r{};
  ns::IkTargetReport tr{};
  double worst = 0;
  ASSERT_EQ(ns::ik_solve_rows(ws.get(), &m, targets.data(), 70, &r, &tr, &worst, false, nullptr, false), 0u);
  EXPECT_EQ(tr.count, 16u);
  EXPECT_EQ(tr.all_satisfied, 1u);
  EXPECT_EQ(worst, 0.0);
  EXPECT_EQ(ws->cache->spec_count, 140u);
  EXPECT_EQ(ws->cache->distinct, 71);  // 70 points on the chain and one shared floor point
}

TEST(IkForwardEval, SingleJointDerivatives) {
  IkModel m = t::ik_base_model(1);
  std::mt19937_64 rng(3);
  t::ik_random_quat(rng, m.restRotations[0]);
  t::ik_random_quat(rng, m.limits[0].referenceRotation);
  t::ik_random_quat(rng, m.limits[0].frameB);
  m.rootPosition[0] = 4;
  m.rootPosition[2] = -1;
  const ns::IkPointSpec spec = point_on(0, 3, -2, 5);
  double p[3], J[3 * 6];
  ASSERT_EQ(ns::ik_forward_eval(&m, &spec, p, J), 0u);
  ns::IkPose pose{};
  std::memcpy(pose.root, m.rootPosition, sizeof pose.root);
  std::memcpy(pose.local[0], m.restRotations[0], sizeof pose.local[0]);
  ns::ik_pose_update(m, pose);
  for (int c = 0; c < 3; ++c) {
    const double* a = pose.axes[0][c];
    const double r[3] = {p[0] - m.rootPosition[0], p[1] - m.rootPosition[1], p[2] - m.rootPosition[2]};
    const double x[3] = {a[1] * r[2] - a[2] * r[1], a[2] * r[0] - a[0] * r[2], a[0] * r[1] - a[1] * r[0]};
    for (int row = 0; row < 3; ++row) {
      EXPECT_NEAR(J[row * 6 + c], x[row], 1e-12);
      EXPECT_EQ(J[row * 6 + 3 + c], row == c ? 1.0 : 0.0);
    }
  }
  double q[3];
  ASSERT_EQ(ns::ik_forward_eval(&m, &spec, q, nullptr), 0u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(q[k], p[k]);
  ns::IkPointSpec bad = spec;
  bad.weights[0] = 2;
  EXPECT_EQ(ns::ik_forward_eval(&m, &bad, p, J), 1u);
}

TEST(IkPointCache, SlotsOfOneGroupAlternateAndTheEpochWraps) {
  std::unique_ptr<ns::IkPointCache, void (*)(ns::IkPointCache*)> cache(ns::ik_point_cache_create(),
                                                                       ns::ik_point_cache_destroy);
  ASSERT_TRUE(cache);
  // Canonical indices 0, 128 and 256 share group 0.
  for (uint32_t s = 0; s < 300; ++s) cache->canonical[s] = s;
  cache->epoch = 5;
  ns::IkCacheSlot* a = &ns::ik_cache_slot(*cache, 0, 0);
  ns::IkCacheSlot* b = &ns::ik_cache_slot(*cache, 128, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(&ns::ik_cache_slot(*cache, 0, 0), a);  // still there, now the last used
  ns::IkCacheSlot* c = &ns::ik_cache_slot(*cache, 256, 0);
  EXPECT_EQ(c, b);  // the slot that was not used last is taken over
  EXPECT_EQ(&ns::ik_cache_slot(*cache, 128, 0), a);
  EXPECT_EQ(&ns::ik_cache_slot(*cache, 0, 0), c);
  // Another space is another slot; a new epoch makes every slot stale.
  a->point_valid = 1;
  EXPECT_EQ(ns::ik_cache_slot(*cache, 128, 1).point_valid, 0);
  cache->epoch = ~uint64_t{0};
  cache->groups[7].slots[1].stamp = ~uint64_t{0};
  ns::ik_cache_epoch_bump(*cache);
  EXPECT_EQ(cache->epoch, 1u);
  EXPECT_EQ(cache->groups[7].slots[1].stamp, 0u);
  EXPECT_EQ(cache->groups[0].slots[0].stamp, 0u);
}

TEST(IkPointCache, IdenticalSpecsShareAnIndexAndCollisionsProbeOn) {
  std::unique_ptr<ns::IkPointCache, void (*)(ns::IkPointCache*)> cache(ns::ik_point_cache_create(),
                                                                       ns::ik_point_cache_destroy);
  ns::IkTarget x = height_target(1, 0, 1), y = height_target(2, 0, 1);
  const ns::IkTarget entries[3] = {x, y, x};
  ns::ik_cache_index(*cache, entries, 3);
  EXPECT_EQ(cache->spec_count, 6u);
  EXPECT_EQ(cache->distinct, 3);  // x.a, the shared floor point, y.a
  EXPECT_EQ(cache->canonical[0], 0u);
  EXPECT_EQ(cache->canonical[1], 1u);
  EXPECT_EQ(cache->canonical[2], 2u);
  EXPECT_EQ(cache->canonical[3], 1u);
  EXPECT_EQ(cache->canonical[4], 0u);
  EXPECT_EQ(cache->canonical[5], 1u);
  EXPECT_EQ(cache->epoch, 1u);
}

TEST(IkTargetSpace, SpacesAndVariants) {
  std::mt19937_64 rng(5);
  IkModel m = t::ik_base_model(4);
  ns::IkPose pose{};
  for (int k = 0; k < 3; ++k) pose.root[k] = 3.0 * (k + 1);
  for (int j = 0; j < 4; ++j) t::ik_random_quat(rng, pose.local[j]);
  ns::ik_pose_update(m, pose);
  ns::IkTarget x = height_target(3, 0, 1);
  EXPECT_EQ(ns::ik_target_space(x), 0);  // a fixed point: world space
  x.b = point_on(1, 0, 0, 0);
  EXPECT_EQ(ns::ik_target_space(x), 1);
  x.direction_joint = 2;
  EXPECT_EQ(ns::ik_target_space(x), 2);
  x.b.weights[0] = 0.999;  // different weight sums
  EXPECT_EQ(ns::ik_target_space(x), 0);
  x.b.weights[0] = 1;
  x.b.joints[0] = -1;  // a root-relative point clears the rooted space
  EXPECT_EQ(ns::ik_target_space(x), 1);
  // With an identity root rotation the root-frame variant equals the root-relative one.
  pose.local[0][0] = pose.local[0][1] = pose.local[0][2] = 0;
  pose.local[0][3] = 1;
  ns::ik_pose_update(m, pose);
  ns::IkPoseVariants v{};
  const ns::IkPose& p1 = ns::ik_pose_variant(v, m, pose, 1);
  const ns::IkPose& p2 = ns::ik_pose_variant(v, m, pose, 2);
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(p1.world_pos[j][k], p2.world_pos[j][k], 1e-12);
      EXPECT_NEAR(p1.world_pos[j][k], pose.world_pos[j][k] - pose.root[k], 1e-12);
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(p1.axes[j][a][k], p2.axes[j][a][k], 1e-12);
    }
}

TEST(IkTargetRows, WeightZeroGivesNoRowsAndALineOnItsLineIsSkipped) {
  IkModel m = t::ik_base_model(3);
  ns::IkPose pose{};
  for (int j = 0; j < 3; ++j) pose.local[j][3] = 1;
  ns::ik_pose_update(m, pose);
  auto wb = std::unique_ptr<ns::IkWorkBuffer, void (*)(ns::IkWorkBuffer*)>(ns::ik_work_buffer_create(),
                                                                           ns::ik_work_buffer_destroy);
  for (double& s : wb->scale) s = 1;
  ns::IkTarget x = height_target(2, 0, 50);
  x.weight = 0;
  ns::IkTargetSet set{&x, 1, 1, nullptr, nullptr, nullptr, 0};
  for (uint32_t level = 0; level < 4; ++level) EXPECT_EQ(ns::ik_target_rows(m, pose, set, level, *wb, 0), 0);
  x.weight = 1;
  EXPECT_EQ(ns::ik_target_rows(m, pose, set, 0, *wb, 0), 1);
  // The end sits at (0, 20, 0): a line along y through the origin holds it already.
  ns::IkLineRecord line{1, 0, {0, 0, 0}};
  x.distance = 0;
  set.lines = &line;
  EXPECT_EQ(ns::ik_target_rows(m, pose, set, 0, *wb, 0), 0);
  line.point[0] = 1;  // one centimetre off: two rows
  EXPECT_EQ(ns::ik_target_rows(m, pose, set, 0, *wb, 0), 2);
}

// The worst shortfall is read and raised, never lowered: callers start it at 0 (a value given in
// stays when every target does better); more than 4,096 targets are refused on every path.
TEST(IkSolve, WorstShortfallIsReadAndRaised) {
  const IkModel m = t::ik_base_model(3);
  const ns::IkTarget met = height_target(2, -100, 1);
  ns::IkTargetSet set{&met, 1, 0, nullptr, nullptr, nullptr, 0};
  ns::IkReport r{};
  ns::IkTargetReport tr{};
  double worst = 5;
  ASSERT_EQ(ns::ik_solve(&m, &set, &r, &tr, nullptr, nullptr, &worst, nullptr, nullptr, true, nullptr), 0u);
  EXPECT_EQ(worst, 5.0);
  const ns::IkTarget missed = height_target(2, 0, 30);
  set.entries = &missed;
  worst = 0;
  ASSERT_EQ(ns::ik_solve(&m, &set, &r, &tr, nullptr, nullptr, &worst, nullptr, nullptr, true, nullptr), 0u);
  EXPECT_NEAR(worst, 30 - 20 - 1e-3, 1e-9);
  // Targets without a target report, or a set that fails its checks: 1, nothing written.
  ns::IkReport untouched{};
  EXPECT_EQ(ns::ik_solve(&m, &set, &untouched, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true, nullptr),
            1u);
  EXPECT_EQ(untouched.version, 0u);
  std::vector<ns::IkTarget> many(4097, met);
  StatePtr ws(ns::ik_work_state_new(false, true));
  EXPECT_EQ(ns::ik_solve_rows(ws.get(), &m, many.data(), 4097, &r, &tr, nullptr, false, nullptr, false), 1u);
  double root[3] = {0, 0, 0}, rot[25][4] = {};
  for (auto& q : rot) q[3] = 1;
  EXPECT_EQ(ns::ik_solve_targets(&m, root, rot, many.data(), 4097, &r, &tr, nullptr, nullptr, false, nullptr), 1u);
  EXPECT_EQ(ns::ik_solve_targets(&m, root, rot, many.data(), 4096, &r, &tr, nullptr, nullptr, false, nullptr), 0u);
}

}  // namespace
