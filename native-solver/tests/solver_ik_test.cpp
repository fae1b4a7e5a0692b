// The full-body solve: pose state and holds, the score order, contact rows, the step against its
// closed forms, and properties of whole solves on random trees (limits kept, never worse than the
// start, reachable goals met, root offset and frozen axes kept, the same bits on every run and
// thread), with the inputs users get wrong and levels whose rows outgrow the level arrays.
#include "solver_ik.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "plimo/testsupport/alloc_count.hpp"
#include "solver_checks.hpp"
#include "solver_ik_fixture.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"
#include "solver_scheduler.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

constexpr double kPi = std::numbers::pi;

// Owns the two work buffers of one solve and frees them when the scope ends. Hand it on by
// pointer, as solve() does, because a copy would destroy the same buffers a second time.
struct Buffers {
  ns::IkWorkBuffer* a = ns::ik_work_buffer_create();
  ns::IkWorkBuffer* b = ns::ik_work_buffer_create();
  ~Buffers() {
    ns::ik_work_buffer_destroy(a);
    ns::ik_work_buffer_destroy(b);
  }
};

// Scores the pose a solve starts from. ik_solve runs in evaluate-only mode and hands its pose back
// through p; the reference is then built from that same pose, so hold terms are measured from the
// start itself. The tests use the result as the baseline a finished solve must not fall below.
ns::IkScore start_score(const IkModel& m) {
  ns::IkReport r{};
  ns::IkPose p{};
  EXPECT_EQ(ns::ik_solve(&m, nullptr, &r, nullptr, nullptr, nullptr, &p, true, nullptr), 0u);
  ns::IkReference ref;
  ns::IkPose clamped = p;
  ns::ik_reference_build(ref, m, clamped, false);
  return ns::ik_score_eval(m, p, ref, nullptr);
}

// Rebuilds a comparable score from a report: costs[0..3] are the four levels and costs[4] is the
// rest term. The other fields stay zero, so the result is only good for ik_score_better.
ns::IkScore score_of(const ns::IkReport& r) {
  ns::IkScore s{};
  for (int l = 0; l < 4; ++l) s.level[l] = r.costs[l];
  s.rest = r.costs[4];
  return s;
}

TEST(IkPose, AncestorsAxesAndHoldMasks) {
  IkModel m = t::ik_base_model(1);
  std::mt19937_64 rng(3);
  t::ik_random_quat(rng, m.limits[0].referenceRotation);
  t::ik_random_quat(rng, m.limits[0].frameB);
  ns::IkPose p{};
  p.local[0][3] = 1;
  ns::ik_pose_update(m, p);
  // A joint counts as its own ancestor, so the root's mask has bit 0 set rather than being empty.
  EXPECT_EQ(p.ancestors[0], 1u);
  double f[4];
  // With an identity local rotation on the root joint, the world axes are the limit frame's own
  // axes. mat is row-major, so axis a is column a, read as mat[3 * k + a].
  ns::quat_mul(f, m.limits[0].referenceRotation, m.limits[0].frameB);
  double mat[9];
  ns::quat_to_mat3(mat, f);
  for (int a = 0; a < 3; ++a)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p.axes[0][a][k], mat[3 * k + a], 1e-15);

  // Hips (0) with three children (1, 2, 3); 4 hangs below 1; every leaf wants its rest.
  IkModel h = t::ik_base_model(5);
  const int32_t parents[5] = {-1, 0, 0, 0, 1};
  std::memcpy(h.parents, parents, sizeof parents);
  h.holdWeight = 0.5;
  for (int leaf : {2, 3, 4}) h.limits[leaf].restWeight = 0.5;
  // Both masks pick out joint 0, the only joint with more than one child; joint 1 has a single
  // child and stays out.
  EXPECT_EQ(ns::ik_hold_mask_branches(h), 1u);
  EXPECT_EQ(ns::ik_hold_mask_rest(h), 1u);
  // Without a hold weight both masks are empty, whatever the shape of the tree or the rest
  // weights.
  h.holdWeight = 0;
  EXPECT_EQ(ns::ik_hold_mask_branches(h), 0u);
  EXPECT_EQ(ns::ik_hold_mask_rest(h), 0u);
  // In a plain chain no joint branches, so nothing is held even though the hold weight and the
  // leaf's rest weight are both set.
  IkModel chain = t::ik_base_model(4);
  chain.holdWeight = 1;
  chain.limits[3].restWeight = 1;
  EXPECT_EQ(ns::ik_hold_mask_branches(chain), 0u);
  EXPECT_EQ(ns::ik_hold_mask_rest(chain), 0u);
}

TEST(IkScore, OrderAndExactMode) {
  ns::IkScore a{}, b{};
  EXPECT_FALSE(ns::ik_score_better(a, b, false));
  EXPECT_FALSE(ns::ik_score_better(b, a, false));
  // A difference of 1e-300 is a tie for the normal comparison and a real difference in exact mode.
  // Either way the comparison must not call the larger score better.
  b.level[0] = 1e-300;
  EXPECT_FALSE(ns::ik_score_better(a, b, false));
  EXPECT_TRUE(ns::ik_score_better(a, b, true));
  EXPECT_FALSE(ns::ik_score_better(b, a, true));
  // A higher level decides before every lower one.
  ns::IkScore c{}, d{};
  c.level[1] = 1;
  d.level[1] = 2;
  c.level[2] = 100;
  // Level 1 decides with 1 against 2, so the cost of 100 that c carries on level 2 does not count.
  EXPECT_TRUE(ns::ik_score_better(c, d, false));
  d.level[1] = 1;
  d.rest = 1;
  c.level[2] = 0;
  // With all levels equal, the rest term breaks the tie: 0 against 1.
  EXPECT_TRUE(ns::ik_score_better(c, d, false));

  // A contact exactly at its tolerance costs nothing; a weightless one is reported only.
  IkModel m = t::ik_base_model(2);
  m.contactCount = 2;
  // Joint 1 rests at height 10, so a target at 10.25 is exactly 0.25 away, the same as the
  // position tolerance. The value 0.25 has an exact binary form, so the test really hits the
  // boundary and can ask for a cost of exactly 0.
  m.contacts[0] = {1, 0, {0, 10 + 0.25, 0}, {0, 0, 0, 1}, 1, 0, 0.25, 0.1};
  m.contacts[1] = {1, 2, {5, 0, 0}, {0, 0, 0, 1}, 0, 0, 0.25, 0.1};
  ns::IkPose p{};
  p.local[0][3] = p.local[1][3] = 1;
  ns::ik_pose_update(m, p);
  ns::IkReference ref;
  ns::ik_reference_build(ref, m, p, false);
  const ns::IkScore s = ns::ik_score_eval(m, p, ref, nullptr);
  EXPECT_EQ(s.level[0], 0);
  EXPECT_EQ(s.level[2], 0);
  EXPECT_EQ(s.all_satisfied, 1);
  // From (0, 10, 0) to (5, 0, 0) the distance is sqrt(25 + 100), about 11.18. It is far outside
  // the tolerance of 0.25, yet all_satisfied stays 1 because both weights are 0.
  EXPECT_NEAR(s.contact_distance[1], std::sqrt(25.0 + 100.0), 1e-12);
}

// An orientation error of exactly pi keeps h finite and the rows finite.
TEST(IkRows, OrientationErrorOfPi) {
  IkModel m = t::ik_base_model(2);
  m.contactCount = 1;
  // The target quaternion (0, 0, 1, 0) is a half turn about z, while the pose is the identity, so
  // the rotation error has length pi. Only the orientation weight is set, and the orientation row
  // is rows[1], after the position row rows[0].
  m.contacts[0] = {1, 0, {0, 10, 0}, {0, 0, 1, 0}, 0, 1, 1e-3, 1e-3};
  ns::IkPose p{};
  p.local[0][3] = p.local[1][3] = 1;
  ns::ik_pose_update(m, p);
  ns::IkContactRow rows[16];
  ns::ik_contact_rows(rows, m, p, 3);
  EXPECT_NEAR(rows[1].norm, kPi, 1e-12);
  for (int u = 0; u < 9; ++u)
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(rows[1].jac[u][k]));
  // The root joint's own rotation does not move its position; the root variables move it 1:1.
  m.contacts[0] = {0, 0, {1, 2, 3}, {0, 0, 0, 1}, 1, 0, 1e-3, 1e-3};
  ns::ik_contact_rows(rows, m, p, 3);
  // The nine variables are three rotations for each of the two joints, then the root translation
  // at 6 to 8.
  for (int u = 0; u < 3; ++u)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(rows[0].jac[u][k], 0.0);
  for (int u = 6; u < 9; ++u)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(rows[0].jac[u][k], u - 6 == k ? 1.0 : 0.0);
}

// A held level of 78 rows (every joint of a 25-joint tree and the root) is more than the level
// arrays hold; the step solve folds it into the normal equations, whose closed form per variable
// is z = s r / (s^2 + damping^2).
TEST(IkStep, LevelWithMoreRowsThanTheArraysHold) {
  std::mt19937_64 rng(11);
  t::IkCase c = t::ik_random_case(rng, 25, 0, false);
  IkModel& m = c.model;
  m.holdWeight = 0.3;
  m.damping = 0.2;
  m.maxRotationStep = 1;
  m.maxTranslationStep = 10;
  // Stiffness 0.5 on one axis gives it the scale sqrt(1 - 0.5), about 0.707, so the closed form is
  // also tested where s is not 1.
  for (int j = 0; j < 25; ++j) m.limits[j].stiffness[1] = 0.5;
  Buffers bufs;
  ns::IkWorkBuffer& wb = *bufs.a;
  for (int j = 0; j < 25; ++j)
    for (int a = 0; a < 3; ++a) wb.scale[3 * j + a] = std::sqrt(1 - m.limits[j].stiffness[a]);
  for (int a = 0; a < 3; ++a) wb.scale[75 + a] = 1;
  ns::IkPose start = c.goal;
  ns::IkReference ref;
  // The reference has to be built before the pose is disturbed, since it records the start that
  // the hold rows pull back to.
  ns::ik_reference_build(ref, m, start, false);
  // Sets bits 0 to 24, so all 25 joints are held and not just those a hold mask function would
  // choose. That gives 25 * 3 + 3 = 78 rows.
  ref.hold_mask = (1u << 25) - 1;
  // The current pose: every joint turned a little away from the start, the root moved.
  std::uniform_real_distribution<double> u(-0.05, 0.05);
  ns::IkPose pose = start;
  for (int j = 0; j < 25; ++j) {
    const double v[3] = {u(rng), u(rng), u(rng)};
    double dq[4], q[4];
    ns::quat_from_rotvec(dq, v);
    ns::quat_mul(q, dq, pose.local[j]);
    std::memcpy(pose.local[j], q, sizeof q);
  }
  pose.root[0] += 0.5;
  // The world-space fields derive from local and root, so they must be refreshed after both were
  // edited and before the step is solved.
  ns::ik_pose_update(m, pose);
  ns::ik_step_solve(m, pose, ref, wb, nullptr, 0, true, nullptr, 0);
  EXPECT_EQ(wb.extension, nullptr);
  for (int j = 0; j < 25; ++j) {
    const JointLimit& l = m.limits[j];
    double cl[4], r[3], q[4];
    ns::quat_relative_in_frame(cl, pose.local[j], l.referenceRotation, l.frameB);
    // For a unit quaternion the conjugate is the inverse. Start times inverse current is therefore
    // the turn that leads back to the start, taken in the limit frame, and its rotation vector is
    // the residual r of the closed form.
    double cc[4] = {-cl[0], -cl[1], -cl[2], cl[3]};
    ns::quat_mul(q, ref.start_limit[j], cc);
    ns::quat_to_rotvec(r, q);
    for (int a = 0; a < 3; ++a) {
      const double s = wb.scale[3 * j + a];
      // The 0.04 is the damping of 0.2 squared.
      EXPECT_NEAR(wb.direction[3 * j + a], s * r[a] / (s * s + 0.04), 1e-12) << j << " " << a;
    }
  }
  // The root's hold row and its residual are both divided by lengthScale. With a lengthScale of
  // 10, s is 0.1 and the expected entry is 0.1 * (-0.05) / (0.01 + 0.04) = -0.1; it is negative
  // because the root was moved by +0.5 and has to come back.
  const double s = 1 / m.lengthScale;
  EXPECT_NEAR(wb.direction[75], s * (-0.5 * s) / (s * s + 0.04), 1e-12);
}

// Compares bytes, not values, so even 0.0 against -0.0 counts as a difference. solve() starts from
// a zeroed report, which keeps fields the solver leaves alone equal.
void expect_same_report(const ns::IkReport& a, const ns::IkReport& b) { EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0); }

struct Solved {
  uint32_t code;
  ns::IkReport report;
};

// Runs a full solve with no target set and no extra start pose. Without bufs the solver gets null
// work buffers, so callers cover both the supplied and the unsupplied case.
Solved solve(const IkModel& m, Buffers* bufs = nullptr) {
  Solved s{};
  s.code = ns::ik_solve(&m, nullptr, &s.report, bufs ? bufs->a : nullptr, bufs ? bufs->b : nullptr, nullptr, nullptr,
                        false, nullptr);
  return s;
}

// Random trees with kind-1 limits and reachable contacts on levels 0..2.
TEST(IkSolve, RandomTreesKeepLimitsImproveAndMeetReachableGoals) {
  std::mt19937_64 rng(2026);
  int met = 0, level0 = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const uint32_t joints = std::uniform_int_distribution<uint32_t>(2, 25)(rng);
    const uint32_t contacts = std::uniform_int_distribution<uint32_t>(1, 8)(rng);
    uint32_t levels[8];
    // The first contact is put on level 0 in each trial, which makes the single-contact check
    // below a level-0 check.
    for (uint32_t i = 0; i < contacts; ++i) levels[i] = i == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, 2)(rng);
    t::IkCase c = t::ik_random_case(rng, joints, contacts, true, levels);
    IkModel& m = c.model;
    m.maxIterations = 64;
    m.holdWeight = trial % 3 == 0 ? 0.01 : 0;
    m.limits[joints - 1].restWeight = trial % 2 == 0 ? 0.1 : 0;
    // Taken after the last edit to the model, because the iteration, hold and rest settings must
    // be the same for the two scores being compared.
    const ns::IkScore before = start_score(m);
    Buffers bufs;
    const Solved s = solve(m, &bufs);
    ASSERT_EQ(s.code, 0u) << trial;
    // The final pose passes the clamp.
    for (uint32_t j = 0; j < joints; ++j) {
      double q[4];
      // The clamp works in place, so it gets a copy and the report stays as solved. A pose already
      // within its limits comes back almost unchanged.
      std::memcpy(q, s.report.local[j], sizeof q);
      ns::JointLimitClampResult r;
      ns::joint_limit_clamp(r, m.limits[j], q);
      EXPECT_LE(r.change, 1e-7) << trial << " joint " << j;
    }
    const ns::IkScore after = score_of(s.report);
    // Asks only that the start is not better than the result, so a solve that finds no improvement
    // and ends in a tie passes.
    EXPECT_FALSE(ns::ik_score_better(before, after, false)) << trial;
    // Level-0 goals alone (one contact) are always reachable from a joint chain of free angles.
    if (contacts == 1) {
      ++level0;
      if (s.report.costs[0] <= 1e-12) ++met;
    }
  }
  EXPECT_EQ(met, level0);
}

TEST(IkSolve, SingleReachableLevel0GoalIsMet) {
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 20; ++trial) {
    const uint32_t joints = std::uniform_int_distribution<uint32_t>(3, 12)(rng);
    t::IkCase c = t::ik_random_case(rng, joints, 1, true, nullptr, false);
    c.model.maxIterations = 128;
    c.model.contacts[0].joint = static_cast<int32_t>(joints - 1);
    // The target is where the last joint sits in the goal pose, so it can be reached by
    // construction and a miss is the solver's own.
    std::memcpy(c.model.contacts[0].point, c.goal.world_pos[joints - 1], sizeof(double) * 3);
    const Solved s = solve(c.model);
    ASSERT_EQ(s.code, 0u);
    EXPECT_LE(s.report.contact_distance[0], 1e-3 + 1e-9) << trial;
    EXPECT_EQ(s.report.all_satisfied, 1u) << trial;
  }
}

TEST(IkSolve, RootOffsetAndFrozenAxesHold) {
  std::mt19937_64 rng(8);
  for (int trial = 0; trial < 10; ++trial) {
    t::IkCase c = t::ik_random_case(rng, 8, 3, true);
    IkModel& m = c.model;
    m.maxRootOffset = 0.5;
    // Moves the target by 20 on each axis, about 34.6 in total, against an allowed root offset of
    // 0.5.
    for (int k = 0; k < 3; ++k) m.contacts[0].point[k] += 20;  // pulls the root far
    // Turning joints does not move joint 0, so this contact can pull on the root translation alone
    // and drives it against its limit.
    m.contacts[0].joint = 0;
    // Stiffness 1 gives an axis the scale sqrt(1 - 1) = 0, which takes it out of the solve.
    for (int a = 0; a < 3; ++a) m.limits[3].stiffness[a] = 1;
    const Solved s = solve(m);
    ASSERT_EQ(s.code, 0u);
    double d[3];
    for (int k = 0; k < 3; ++k) d[k] = s.report.root[k] - m.rootPosition[k];
    EXPECT_LE(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 0.5 + 1e-12);
    // Joint 3 keeps its clamped starting rotation.
    double q[4];
    // The solve clamps its starting pose first, so the frozen joint is compared with the clamped
    // rest rotation and not with the raw one, which may lie outside the limits.
    std::memcpy(q, m.restRotations[3], sizeof q);
    ns::JointLimitClampResult r;
    ns::joint_limit_clamp(r, m.limits[3], q);
    EXPECT_LT(ns::quat_angle_between(q, s.report.local[3]), 1e-12);
    m.maxRootOffset = 0;
    const Solved z = solve(m);
    // With no offset allowed, the root must keep the model's exact bits, so no tolerance is used
    // here.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(z.report.root[k], m.rootPosition[k]);
  }
}

TEST(IkSolve, BitIdenticalAcrossRunsAndThreads) {
  std::mt19937_64 rng(99);
  std::vector<IkModel> models;
  for (int i = 0; i < 4; ++i) {
    const uint32_t levels[8] = {0, 1, 2, 0, 1, 2, 3, 0};
    models.push_back(t::ik_random_case(rng, 20, 8, true, levels).model);
    models.back().holdWeight = 0.05;
  }
  std::vector<ns::IkReport> first;
  for (const IkModel& m : models) first.push_back(solve(m).report);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread appends only to its own inner vector and needs
  // no lock; the models are only read.
  std::vector<std::vector<ns::IkReport>> seen(4);
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      // One pair of buffers serves all the models of a thread, while the first pass supplied none.
      // Equal bytes therefore also show that nothing left in a buffer by an earlier solve leaks
      // into the next one.
      Buffers bufs;
      for (const IkModel& m : models) seen[k].push_back(solve(m, &bufs).report);
    });
  for (auto& th : threads) th.join();
  for (const auto& v : seen)
    for (size_t i = 0; i < v.size(); ++i) expect_same_report(v[i], first[i]);
}

// Settings users get wrong, each solved to a valid answer within the limits.
TEST(IkSolve, AwkwardSettings) {
  // A named change to a random model. The edits capture nothing, so plain function pointers can
  // hold them.
  struct Case {
    const char* name;
    void (*edit)(IkModel&);
  };
  const Case cases[] = {
      {"every stiffness 1",
       [](IkModel& m) {
         // With every joint axis and the root at full stiffness no variable can move, and the
         // solve still has to return a valid result.
         for (uint32_t j = 0; j < m.jointCount; ++j)
           for (double& s : m.limits[j].stiffness) s = 1;
         for (double& s : m.rootStiffness) s = 1;
       }},
      {"cones of 0",
       [](IkModel& m) {
         for (uint32_t j = 0; j < m.jointCount; ++j) {
           JointLimit& l = m.limits[j];
           // Closes the cone and both swing ranges, which leaves angle 0, the twist, as the only
           // freedom.
           l.coneAngle = 0;
           l.minAngles[1] = l.minAngles[2] = 0;
           l.maxAngles[1] = l.maxAngles[2] = 0;
         }
       }},
      {"min equals max",
       [](IkModel& m) {
         // Pins all three angles of every second joint to 0.1, so these ranges have no width while
         // their neighbours can still move.
         for (uint32_t j = 0; j < m.jointCount; j += 2)
           for (int k = 0; k < 3; ++k) m.limits[j].minAngles[k] = m.limits[j].maxAngles[k] = 0.1;
       }},
      {"unreachable contacts",
       [](IkModel& m) {
         for (uint32_t i = 0; i < m.contactCount; ++i) m.contacts[i].point[0] += 1e4;
       }},
      {"duplicate contacts on levels 0 and 1",
       [](IkModel& m) {
         m.contacts[1] = m.contacts[0];
         // The same goal then appears on two levels, so the rows of level 1 repeat what level 0
         // already asks for.
         m.contacts[1].kind = 1;
       }},
      {"damping 1e-5", [](IkModel& m) { m.damping = 1e-5; }},
      {"one iteration", [](IkModel& m) { m.maxIterations = 1; }},
      {"128 iterations", [](IkModel& m) { m.maxIterations = 128; }},
      {"orientation error of pi",
       [](IkModel& m) {
         const double half[4] = {0, 0, 1, 0};
         double q[4];
         ns::quat_mul(q, half, m.contacts[0].rotation);
         std::memcpy(m.contacts[0].rotation, q, sizeof q);
       }},
      {"joints at twist bounds",
       [](IkModel& m) {
         for (uint32_t j = 0; j < m.jointCount; ++j) {
           const JointLimit& l = m.limits[j];
           // Even joints start at their lowest twist and odd ones at their highest, with no swing,
           // so the first step already meets active bounds on both sides.
           const double v[3] = {j % 2 == 0 ? l.minAngles[0] : l.maxAngles[0], 0, 0};
           double e[4];
           ns::quat_from_euler(e, v);
           ns::quat_compose3(m.restRotations[j], e, l.referenceRotation, l.frameB);
         }
       }},
  };
  std::mt19937_64 rng(404);
  for (const Case& k : cases) {
    const uint32_t levels[4] = {0, 1, 2, 3};
    // The generator runs on from case to case, so each one gets its own tree. Adding or moving a
    // case changes the trees of those after it.
    t::IkCase c = t::ik_random_case(rng, 10, 4, true, levels);
    k.edit(c.model);
    // Makes sure the edited model counts as valid input; otherwise the solve would return 1 and
    // the case would test only the rejection.
    ASSERT_TRUE(ns::ik_model_validate(&c.model)) << k.name;
    const ns::IkScore before = start_score(c.model);
    const Solved s = solve(c.model);
    ASSERT_EQ(s.code, 0u) << k.name;
    EXPECT_FALSE(ns::ik_score_better(before, score_of(s.report), false)) << k.name;
    EXPECT_LE(s.report.iterations, c.model.maxIterations) << k.name;
    // A solve with a limit of one iteration can also end with another status, so the count is
    // pinned only for status 2.
    if (c.model.maxIterations == 1 && s.report.status == 2) {
      EXPECT_EQ(s.report.iterations, 1u);
    }
  }
}

TEST(IkSolve, EvaluateOnlyAndStartPoses) {
  std::mt19937_64 rng(12);
  t::IkCase c = t::ik_random_case(rng, 6, 2, true);
  IkModel& m = c.model;
  // A start pose worse than the model's own: kept out of a solve, adopted by an evaluation.
  ns::IkPose worse{};
  for (int j = 0; j < 6; ++j) {
    const double v[3] = {0.9, 0.3, 0.2};
    double e[4];
    ns::quat_from_euler(e, v);
    ns::quat_compose3(worse.local[j], e, m.limits[j].referenceRotation, m.limits[j].frameB);
  }
  // An offset of 40 on each axis lets the root alone tell which start was used.
  for (int k = 0; k < 3; ++k) worse.root[k] = m.rootPosition[k] + 40;
  ns::IkReport eval{}, plain{};
  ns::IkPose out{};
  ASSERT_EQ(ns::ik_solve(&m, nullptr, &eval, nullptr, nullptr, &worse, &out, true, nullptr), 0u);
  EXPECT_EQ(eval.iterations, 0u);
  // The evaluation takes over the supplied root bit for bit and runs no iterations.
  EXPECT_EQ(out.root[0], worse.root[0]);
  EXPECT_EQ(eval.status, eval.all_satisfied != 0 ? 0u : 1u);
  ASSERT_EQ(ns::ik_solve(&m, nullptr, &plain, nullptr, nullptr, nullptr, nullptr, true, nullptr), 0u);
  EXPECT_NE(plain.root[0], worse.root[0]);
  // Not evaluating: the worse start pose stays out.
  ns::IkReport solved{};
  ASSERT_EQ(ns::ik_solve(&m, nullptr, &solved, nullptr, nullptr, &worse, nullptr, false, nullptr), 0u);
  // 20 is half of the 40 between the two starts, so staying below it means the solve remained on
  // the model's side.
  EXPECT_LT(std::fabs(solved.root[0] - m.rootPosition[0]), 20.0);

  // Switched off: nothing clamped, nothing solved.
  m.fullBodyMode = 0;
  ns::IkReport off{};
  ASSERT_EQ(ns::ik_solve(&m, nullptr, &off, nullptr, nullptr, nullptr, nullptr, false, nullptr), 0u);
  EXPECT_EQ(off.status, 3u);
  EXPECT_EQ(off.iterations, 0u);
  EXPECT_EQ(std::memcmp(off.local[2], m.restRotations[2], sizeof off.local[2]), 0);

  // Invalid input writes nothing.
  ns::IkReport untouched{};
  // A marker value: if it is still there after the call, the report's version was not written.
  untouched.version = 77;
  // Switched on again first, so that the rejection comes from maxIterations = 0 and not from the
  // switched-off path.
  m.fullBodyMode = 1;
  m.maxIterations = 0;
  EXPECT_EQ(ns::ik_solve(&m, nullptr, &untouched, nullptr, nullptr, nullptr, nullptr, false, nullptr), 1u);
  EXPECT_EQ(untouched.version, 77u);
  EXPECT_EQ(ns::ik_solve(nullptr, nullptr, &untouched, nullptr, nullptr, nullptr, nullptr, false, nullptr), 1u);
}

TEST(IkSolve, SatisfiedModelStopsAfterOneIteration) {
  std::mt19937_64 rng(21);
  t::IkCase c = t::ik_random_case(rng, 5, 2, true);
  IkModel& m = c.model;
  // Copies the goal's quaternions for all five joints, so together with the goal root the solve
  // starts where its contacts are already met.
  std::memcpy(m.restRotations, c.goal.local, sizeof(double) * 4 * 5);
  std::memcpy(m.rootPosition, c.goal.root, sizeof m.rootPosition);
  const Solved s = solve(m);
  ASSERT_EQ(s.code, 0u);
  // The check that finds nothing left to do counts as an iteration, so the count is 1 and not 0.
  EXPECT_EQ(s.report.iterations, 1u);
  EXPECT_EQ(s.report.status, 0u);
}

// A humanoid-sized solve with supplied buffers allocates nothing and fits a scheduler worker's
// stack, nested searches included.
TEST(IkSolve, NoAllocationAndSchedulerStack) {
  std::mt19937_64 rng(31);
  const uint32_t levels[8] = {0, 0, 1, 1, 2, 2, 0, 1};
  t::IkCase c = t::ik_random_case(rng, 25, 8, true, levels);
  c.model.holdWeight = 0.05;
  for (int j : {5, 9, 14, 19, 24}) c.model.limits[j].restWeight = 0.2;
  Buffers bufs;
  // A first solve outside the counted region, which also serves as the expected result for the
  // repeat and for both threads.
  Solved warm = solve(c.model, &bufs);
  ASSERT_EQ(warm.code, 0u);
  // The count means something only in a build that hooks the allocator; elsewhere this part is
  // skipped.
  if (plimo::testsupport::allocation_counting()) {
    const long before = plimo::testsupport::allocation_count();
    const Solved again = solve(c.model, &bufs);
    EXPECT_EQ(plimo::testsupport::allocation_count(), before);
    expect_same_report(again.report, warm.report);
  }
  // Carries the input and the result through the single void pointer of a pthread. It lives on
  // this test's stack, which is fine because each thread is joined before the next round.
  struct Job {
    const IkModel* model;
    Buffers* bufs;
    Solved out;
  } job{&c.model, &bufs, {}};
  // The scheduler's stack, and an eighth of a megabyte: the searches' arrays stay in the buffers, so
  // the nesting of line search, level repair and direction fits either.
  for (const size_t stack : {ns::kSchedulerStackBytes, size_t{128} << 10}) {
    // Clears the last round's result, so a thread that did not solve could not pass on old data.
    job.out = {};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // std::thread has no way to set a stack size, hence the raw pthread calls. The smaller size is
    // 128 << 10 = 131072 bytes.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t th;
    ASSERT_EQ(pthread_create(
                  &th, &attr,
                  [](void* p) -> void* {
                    auto* j = static_cast<Job*>(p);
                    j->out = solve(*j->model, j->bufs);
                    return nullptr;
                  },
                  &job),
              0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.out.code, 0u) << stack;
    expect_same_report(job.out.report, warm.report);
  }
}

// The free-joint pre-solve runs only with a hold start and a met level 0, and freezes what the
// two highest levels need.
TEST(IkPresolve, RunsOnlyWhenLevel0IsMet) {
  std::mt19937_64 rng(41);
  t::IkCase c = t::ik_random_case(rng, 8, 2, true);
  IkModel& m = c.model;
  m.holdWeight = 0.1;
  m.contacts[1].kind = 2;
  Buffers bufs;
  // The pre-solve is called directly here, so the test fills in the joint scales itself.
  for (int j = 0; j < 8; ++j)
    for (int a = 0; a < 3; ++a) bufs.a->scale[3 * j + a] = 1;
  ns::IkTargetSet targets{};
  targets.hold_start = 1;
  ns::IkPose pose = c.goal;
  ns::IkReference ref;
  ns::ik_reference_build(ref, m, pose, true);
  ns::IkScore score = ns::ik_score_eval(m, pose, ref, &targets);
  // The pose is the goal, so an unmet level 0 is written into the score by hand; the function has
  // to go by the score it is given.
  score.level[0] = 1;
  EXPECT_EQ(ns::ik_free_joint_presolve(m, ref, &targets, *bufs.a, pose, score, 0, nullptr), 0u);
  EXPECT_EQ(ns::ik_free_joint_presolve(m, ref, nullptr, *bufs.a, pose, score, 0, nullptr), 0u);
  // Scores the pose again to drop the made-up cost before the frozen case.
  score = ns::ik_score_eval(m, pose, ref, &targets);
  ASSERT_EQ(score.level[0], 0);
  // Every joint frozen: only rescored.
  const ns::IkPose before = pose;
  // The mask 0xff has one bit for each of the eight joints, so no joint is left free. The call
  // returns 0 and must leave the pose and the scales as they were.
  EXPECT_EQ(ns::ik_free_joint_presolve(m, ref, &targets, *bufs.a, pose, score, 0xff, nullptr), 0u);
  EXPECT_EQ(std::memcmp(&pose, &before, sizeof pose), 0);
  EXPECT_EQ(bufs.a->scale[0], 1.0);
}

}  // namespace
