// The live limb corrections: the swivel of a limb's middle joint toward the performer's bend by
// confidence, the arm reach against a brute-force search of its swing, the human limbs stage's
// statuses on broken layouts, and the knee floor on kneeling performers.
#include "solver_limbs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "plimo/testsupport/alloc_count.hpp"
#include "plimo/testsupport/solver_motion.hpp"
#include "solver_fixture.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"
#include "solver_retarget.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;

namespace {

constexpr double kPi = std::numbers::pi;

void set3(double* v, double x, double y, double z) {
  v[0] = x;
  v[1] = y;
  v[2] = z;
}

// A character limb reaching along x and bent toward +z; the source bent toward +y by h.
ns::LimbSwivelRequest request(double weight, double source_h) {
  ns::LimbSwivelRequest r;
  r.weight = weight;
  r.low = 0.02;
  r.high = 0.15;
  set3(r.preferred, 0, -1, 0);
  set3(&r.source[0], 0, 0, 0);
  set3(&r.source[3], 10, source_h, 0);
  set3(&r.source[6], 20, 0, 0);
  set3(&r.character[0], 0, 0, 0);
  set3(&r.character[3], 10, 0, 5);
  set3(&r.character[6], 20, 0, 0);
  ns::mat3_identity(r.fa);
  ns::mat3_identity(r.fb);
  for (int j = 0; j < 3; ++j) ns::mat3_identity(&r.frames[9 * j]);
  return r;
}

// The middle joint's bend direction about the reach line (x) as an angle from +z toward -y.
double bend_angle(const ns::LimbSwivelReport& rep) { return std::atan2(-rep.positions[4], rep.positions[5]); }

// The source height h whose bend has the sine t: 20 h / (100 + h^2) = t.
double source_height_for(double t) { return (20 - std::sqrt(400 - 400 * t * t)) / (2 * t); }

TEST(LimbSwivel, HintSourceAndWeightChooseTheTurn) {
  ns::LimbSwivelState fresh{};
  ns::LimbSwivelReport rep;
  struct Case {
    const char* name;
    double weight, h;
    uint32_t status;
    double angle;  // of the final bend, from +z toward -y
  };
  const double half_t = (0.02 + 0.15) / 2;
  const Case cases[] = {
      {"straight source: the preferred direction", 1, 0, 2, kPi / 2},
      {"half weight: half the turn", 0.5, 0, 2, kPi / 4},
      {"trusted source bend: onto it", 1, 5, 0, -kPi / 2},
  };
  for (const Case& c : cases) {
    ns::LimbSwivelRequest r = request(c.weight, c.h);
    ASSERT_EQ(ns::stage_human_limb_solve(&r, &fresh, &rep), 0u) << c.name;
    EXPECT_EQ(rep.status, c.status) << c.name;
    EXPECT_NEAR(bend_angle(rep), c.angle, 1e-9) << c.name;
    EXPECT_NEAR(rep.angle, c.angle, 1e-9) << c.name;
    EXPECT_EQ(rep.state.active, 1u);
    // The state records the bend as turned.
    EXPECT_NEAR(std::atan2(-rep.state.bend[1], rep.state.bend[2]), c.angle, 1e-9) << c.name;
  }
  // Halfway between low and high: halfway (smoothstep 0.5) from the hint to the source, here the
  // preferred (0, 0, -1) and the source's +y, a quarter turn apart.
  ns::LimbSwivelRequest r = request(1, source_height_for(half_t));
  set3(r.preferred, 0, 0, -1);
  ASSERT_EQ(ns::stage_human_limb_solve(&r, &fresh, &rep), 0u);
  EXPECT_NEAR(rep.confidence, half_t, 1e-12);
  EXPECT_EQ(rep.status, 2u);
  EXPECT_NEAR(bend_angle(rep), -kPi + kPi / 4, 1e-9);
}

TEST(LimbSwivel, WeightZeroCoincidentEndsAndStraightLimbs) {
  ns::LimbSwivelState fresh{};
  ns::LimbSwivelReport rep;
  ns::LimbSwivelRequest r = request(0, 3);
  ASSERT_EQ(ns::stage_human_limb_solve(&r, &fresh, &rep), 0u);
  EXPECT_EQ(rep.status, 4u);
  EXPECT_EQ(rep.angle, 0.0);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(rep.positions[i], r.character[i]);
  EXPECT_EQ(rep.state.active, 0u);

  r = request(1, 3);
  set3(&r.character[6], 0, 0, 0);  // the end on the root
  ASSERT_EQ(ns::stage_human_limb_solve(&r, &fresh, &rep), 0u);
  EXPECT_EQ(rep.status, 3u);

  // A straight character limb: nothing turns, the target is stored as the bend.
  r = request(1, 0);
  set3(&r.character[3], 10, 0, 0);
  ASSERT_EQ(ns::stage_human_limb_solve(&r, &fresh, &rep), 0u);
  EXPECT_EQ(rep.status, 2u);
  EXPECT_EQ(rep.angle, 0.0);
  EXPECT_NEAR(rep.state.bend[1], -1, 1e-12);

  // The preferred direction along the reach line, no state and a straight limb: no hint.
  set3(r.preferred, 1, 0, 0);
  ASSERT_EQ(ns::stage_human_limb_solve(&r, &fresh, &rep), 0u);
  EXPECT_EQ(rep.status, 3u);
  EXPECT_EQ(rep.state.active, 0u);
  // ... unless the source bend is trusted: it becomes the target.
  r.source[4] = 5;
  ASSERT_EQ(ns::stage_human_limb_solve(&r, &fresh, &rep), 0u);
  EXPECT_EQ(rep.status, 0u);
  EXPECT_NEAR(rep.state.bend[1], 1, 1e-12);
  // A performer limb folded onto itself has no bend direction: the preferred direction stands.
  r = request(1, 0);
  set3(&r.source[6], 0, 0, 0);
  set3(&r.source[3], 10, 0, 0);
  ASSERT_EQ(ns::stage_human_limb_solve(&r, &fresh, &rep), 0u);
  EXPECT_EQ(rep.status, 2u);
  EXPECT_NEAR(bend_angle(rep), kPi / 2, 1e-9);
  // A bent limb with the preferred direction along the reach line takes its own bend as the hint.
  r = request(1, 0);
  set3(r.preferred, 1, 0, 0);
  ASSERT_EQ(ns::stage_human_limb_solve(&r, &fresh, &rep), 0u);
  EXPECT_EQ(rep.status, 5u);
  EXPECT_NEAR(rep.angle, 0.0, 1e-12);
}

TEST(LimbSwivel, CarriedBendAndRefusedRequests) {
  ns::LimbSwivelState carried{};
  carried.active = 1;
  set3(carried.reach, 1, 0, 0);
  set3(carried.bend, 0, 0, -1);
  ns::LimbSwivelReport rep;
  ns::LimbSwivelRequest r = request(1, 0);
  ASSERT_EQ(ns::stage_human_limb_solve(&r, &carried, &rep), 0u);
  EXPECT_EQ(rep.status, 1u);
  EXPECT_NEAR(std::fabs(bend_angle(rep)), kPi, 1e-9);

  const ns::LimbSwivelState fresh{};
  ns::LimbSwivelReport untouched;
  untouched.status = 77;
  const auto refused = [&](ns::LimbSwivelRequest q, const ns::LimbSwivelState& st) {
    ns::LimbSwivelReport out = untouched;
    const uint32_t status = ns::stage_human_limb_solve(&q, &st, &out);
    EXPECT_EQ(out.status, 77u);
    return status;
  };
  ns::LimbSwivelRequest bad = request(1, 3);
  bad.fa[8] = -1;  // determinant -1
  EXPECT_EQ(refused(bad, fresh), 1u);
  bad = request(1, 3);
  bad.low = 0.2;  // above high
  EXPECT_EQ(refused(bad, fresh), 1u);
  bad = request(std::nan(""), 3);
  EXPECT_EQ(refused(bad, fresh), 1u);
  bad = request(1, 3);
  set3(&bad.source[3], 0, 0, 0);  // source segment of no length
  EXPECT_EQ(refused(bad, fresh), 1u);
  bad = request(1, 3);
  bad.size = 660;
  EXPECT_EQ(refused(bad, fresh), 1u);
  ns::LimbSwivelState broken = carried;
  broken.bend[2] = -0.5;  // not unit
  EXPECT_EQ(refused(request(1, 3), broken), 1u);
  EXPECT_EQ(ns::stage_human_limb_solve(nullptr, &fresh, &rep), 1u);
}

// Bands down to 1e-12 wide: every source bend either side of the band gives a finite result on
// the hint or on the source, and the hinge path with its own threshold agrees.
TEST(LimbSwivel, NarrowConfidenceBands) {
  const ns::LimbSwivelState fresh{};
  for (double width : {1e-3, 1e-9, 1e-12}) {
    for (double t : {0.1, 0.3 - 1e-6, 0.3 + 2e-12, 0.3 + 1e-6, 0.9}) {
      for (uint32_t hinge : {0u, 1u}) {
        ns::LimbSwivelRequest r = request(1, source_height_for(t));
        r.low = 0.3;
        r.high = 0.3 + width;
        set3(r.preferred, 0, 0, -1);
        if (hinge) {
          r.hinge_flag = 1;
          ns::mat3_identity(r.hinge_matrix);
          set3(r.hinge_axis, 0, 0, 1);
        }
        ns::LimbSwivelReport rep;
        ASSERT_EQ(ns::stage_human_limb_solve(&r, &fresh, &rep), 0u) << width << ' ' << t;
        const double a = bend_angle(rep);
        ASSERT_TRUE(std::isfinite(a));
        if (hinge == 0 && t < 0.3) {
          EXPECT_NEAR(std::fabs(a), kPi, 1e-6) << width << ' ' << t;  // the hint
        }
        if (hinge == 0 && t > 0.3 + width) {
          EXPECT_NEAR(a, -kPi / 2, 1e-6) << width << ' ' << t;  // the source
        }
      }
    }
  }
}

// Forward kinematics around the shoulder: the elbow angle the arm needs once the clavicle is
// swung by theta toward the hand, from the new reach alone.
struct ArmCase {
  double p[4][3];
  double s[3][3];
};

double grid_cost(const ArmCase& a, double w, double theta) {
  const double* P0 = a.p[0];
  double c[3], uh[3], n[3];
  for (int k = 0; k < 3; ++k) {
    c[k] = a.p[1][k] - P0[k];
    uh[k] = a.p[3][k] - P0[k];
  }
  const double c1 = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  const double dd = (uh[0] * c[0] + uh[1] * c[1] + uh[2] * c[2]) / (c1 * c1);
  for (int k = 0; k < 3; ++k) n[k] = uh[k] - dd * c[k];
  ns::vec3_normalize_or_fail(n);
  double p1[3];
  for (int k = 0; k < 3; ++k) p1[k] = P0[k] + c[k] * std::cos(theta) + n[k] * c1 * std::sin(theta);
  const auto dist = [](const double* x, const double* y) {
    return std::sqrt((x[0] - y[0]) * (x[0] - y[0]) + (x[1] - y[1]) * (x[1] - y[1]) + (x[2] - y[2]) * (x[2] - y[2]));
  };
  const double L1 = dist(a.p[1], a.p[2]), L2 = dist(a.p[2], a.p[3]), o = dist(p1, a.p[3]);
  const double phi = std::acos(std::clamp((o * o - L1 * L1 - L2 * L2) / (2 * L1 * L2), -1.0, 1.0));
  double su[3], sf[3];
  for (int k = 0; k < 3; ++k) {
    su[k] = a.s[1][k] - a.s[0][k];
    sf[k] = a.s[2][k] - a.s[1][k];
  }
  ns::vec3_normalize_or_fail(su);
  ns::vec3_normalize_or_fail(sf);
  const double phis = std::acos(std::clamp(su[0] * sf[0] + su[1] * sf[1] + su[2] * sf[2], -1.0, 1.0));
  return w * (phi - phis) * (phi - phis) + theta * theta;
}

double len(const double* a, const double* b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(ArmReach, GoldenSectionFindsTheGridMinimumAndKeepsHandAndLengths) {
  std::mt19937_64 rng(1145);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int moved = 0;
  for (int i = 0; i < 60; ++i) {
    ArmCase a{};
    // Shoulder at the origin, clavicle sideways, a nearly straight arm reaching forward and down.
    set3(a.p[0], 0, 0, 0);
    set3(a.p[1], 15 + 3 * u(rng), 2 * u(rng), 2 * u(rng));
    set3(a.p[2], a.p[1][0] + 5 + 2 * u(rng), a.p[1][1] - 25, a.p[1][2] + 4 + 2 * u(rng));
    set3(a.p[3], a.p[2][0] + 6 + 2 * u(rng), a.p[2][1] - 24, a.p[2][2] + 10 + 3 * u(rng));
    // The performer's elbow bent by 40..100 degrees.
    const double bend = (40 + 30 * (1 + u(rng))) * kPi / 180;
    set3(a.s[0], 0, 0, 0);
    set3(a.s[1], 0, -28, 0);
    set3(a.s[2], 25 * std::sin(bend), -28 - 25 * std::cos(bend), 0);
    const double w = 0.5 + 0.5 * std::fabs(u(rng));
    const double m = (10 + 50 * std::fabs(u(rng))) * kPi / 180;
    double P[4][3], G[4][9];
    for (int j = 0; j < 4; ++j) {
      std::copy_n(a.p[j], 3, P[j]);
      ns::mat3_identity(G[j]);
    }
    const double theta = ns::arm_reach_solve(P[0], P[1], P[2], P[3], G[0], G[1], G[2], a.s[0], a.s[1], a.s[2], w, m);
    // Brute force over a dense grid on [0, theta max]: theta max where the arm would fold
    // completely or m, whichever is first.
    double tmax = m;
    for (double x = 0; x <= m; x += 1e-5) {
      double c[3], uh[3], n[3], p1[3];
      for (int k = 0; k < 3; ++k) {
        c[k] = a.p[1][k];
        uh[k] = a.p[3][k];
      }
      const double c1 = len(a.p[1], a.p[0]);
      const double dd = (uh[0] * c[0] + uh[1] * c[1] + uh[2] * c[2]) / (c1 * c1);
      for (int k = 0; k < 3; ++k) n[k] = uh[k] - dd * c[k];
      ns::vec3_normalize_or_fail(n);
      for (int k = 0; k < 3; ++k) p1[k] = c[k] * std::cos(x) + n[k] * c1 * std::sin(x);
      if (len(p1, a.p[3]) < std::fabs(len(a.p[1], a.p[2]) - len(a.p[2], a.p[3]))) {
        tmax = x;
        break;
      }
    }
    double best = 0, best_cost = grid_cost(a, w, 0);
    const int steps = 200000;
    for (int k = 1; k <= steps; ++k) {
      const double x = tmax * k / steps;
      const double cst = grid_cost(a, w, x);
      if (cst < best_cost) {
        best_cost = cst;
        best = x;
      }
    }
    if (theta == 0) {
      EXPECT_LT(best, 1e-4) << i;
      continue;
    }
    ++moved;
    EXPECT_NEAR(theta, best, 2e-5 + tmax / steps) << i;
    EXPECT_LE(theta, m + 1e-12);
    // The hand stays, the clavicle and both segments keep their lengths.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(P[3][k], a.p[3][k]);
    EXPECT_NEAR(len(P[1], P[0]), len(a.p[1], a.p[0]), 1e-9);
    EXPECT_NEAR(len(P[2], P[1]), len(a.p[2], a.p[1]), 1e-9);
    EXPECT_NEAR(len(P[3], P[2]), len(a.p[3], a.p[2]), 1e-9);
    // The swing turned the clavicle by theta.
    double c0[3], c1v[3];
    for (int k = 0; k < 3; ++k) {
      c0[k] = a.p[1][k];
      c1v[k] = P[1][k];
    }
    EXPECT_NEAR(std::acos(std::clamp(
                    (c0[0] * c1v[0] + c0[1] * c1v[1] + c0[2] * c1v[2]) / (len(c0, P[0]) * len(c1v, P[0])), -1.0, 1.0)),
                theta, 1e-7);
    // The frames follow their bones: each frame turned the old bone onto the new one.
    double v[3], bone0[3];
    for (int k = 0; k < 3; ++k) bone0[k] = a.p[2][k] - a.p[1][k];
    ns::mat3_mul_vec(v, G[1], bone0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], P[2][k] - P[1][k], 1e-9);
  }
  EXPECT_GT(moved, 30);
}

TEST(ArmReach, LeavesTheArmWhenItCannotHelp) {
  ArmCase a{};
  set3(a.p[0], 0, 0, 0);
  set3(a.p[1], 15, 0, 0);
  set3(a.p[2], 20, -25, 4);
  set3(a.p[3], 26, -49, 14);
  set3(a.s[0], 0, 0, 0);
  set3(a.s[1], 0, -28, 0);
  set3(a.s[2], 0, -53, 0);  // a straight performer arm: straighter than the character's
  double P[4][3], G[4][9];
  const auto reset = [&] {
    for (int j = 0; j < 4; ++j) {
      std::copy_n(a.p[j], 3, P[j]);
      ns::mat3_identity(G[j]);
    }
  };
  reset();
  EXPECT_EQ(ns::arm_reach_solve(P[0], P[1], P[2], P[3], G[0], G[1], G[2], a.s[0], a.s[1], a.s[2], 1, 0.5), 0.0);
  set3(a.s[2], 20, -40, 0);  // bent
  reset();
  EXPECT_EQ(ns::arm_reach_solve(P[0], P[1], P[2], P[3], G[0], G[1], G[2], a.s[0], a.s[1], a.s[2], 0, 0.5), 0.0);
  EXPECT_EQ(ns::arm_reach_solve(P[0], P[1], P[2], P[3], G[0], G[1], G[2], a.s[0], a.s[1], a.s[2], 1, 0), 0.0);
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(P[j][k], a.p[j][k]);
}

// Equal arm segments and the hand as far from the shoulder as the clavicle's end: the swing can
// bring the upper arm's root onto the hand, where no reach line is left to bend the elbow about.
TEST(ArmReach, RootLandingOnTheHandLeavesTheArm) {
  const double s = 1.0 / 512;  // exact binary fractions: the hand and the clavicle are equally long
  double P[4][3] = {{0, 0, 0}, {100 * s, 0, 0}, {}, {96 * s, 28 * s, 0}};
  const double mid[3] = {(P[1][0] + P[3][0]) / 2, (P[1][1] + P[3][1]) / 2, 0};
  set3(P[2], mid[0], mid[1], 0.05);
  double orig[4][3];
  std::copy_n(&P[0][0], 12, &orig[0][0]);
  double G[4][9];
  for (auto& g : G) ns::mat3_identity(g);
  // A performer elbow folded completely and a weight that makes the fold worth any swing.
  const double S0[3] = {0, 0, 0}, S1[3] = {0, -1, 0}, S2[3] = {0, 0, 0};
  const double theta = ns::arm_reach_solve(P[0], P[1], P[2], P[3], G[0], G[1], G[2], S0, S1, S2, 1e12, 1.0);
  EXPECT_EQ(theta, 0.0);
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(P[j][k], orig[j][k]);
}

// A live instance: a human figure solved with every limb weight and the arm reach on.
class HumanLimbs : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = ts::solver_config(15, {100, 95, 1.0, true});
    solver_ = t::make_solver(config_);
    ASSERT_TRUE(solver_);
  }
  uint32_t start(const HumanParams& p, uint32_t flags = 20) {
    frame_ = ts::solver_frame_block(1, flags);
    params_ = p;
    SolverOutput out;
    return solver_process_basic(solver_.get(), &frame_, &params_, &out);
  }
  uint32_t solve(ts::Motion m, double time, uint64_t seq) {
    const ts::Body23Frame b = ts::body23_frame(config_, m, time);
    return ns::testing::solve_body23(solver_.get(), seq, b.positions, b.quaternions, b.valid, 0, &out_);
  }
  NativeSolver* s() { return solver_.get(); }

  SolverConfig config_{};
  t::SolverPtr solver_;
  SolverFrame frame_{};
  HumanParams params_{};
  SolverOutput out_{};
};

HumanParams all_limbs(uint64_t id, double arm_reach = 0) {
  HumanParams p = t::make_params(id);
  for (double& w : p.limbWeights) w = 1;
  set3(p.limbDirections[0], 0, 0, -1);
  set3(p.limbDirections[1], 0, 0, -1);
  set3(p.limbDirections[2], 0, 0, 1);
  set3(p.limbDirections[3], 0, 0, 1);
  p.armReachWeight = arm_reach;
  p.maxShoulder = arm_reach > 0 ? 0.5 : 0;
  return p;
}

TEST_F(HumanLimbs, WeightsZeroLeaveThePoseAndReportEveryLimbSkipped) {
  HumanParams p = t::make_params(9);
  ASSERT_EQ(start(p), 0u);
  ASSERT_EQ(solve(ts::Motion::reach, 0.5, 1), 0u);
  ns::testing::read_records(s(), [](const NativeSolver& n) {
    EXPECT_EQ(n.human_report_last.version, 3u);
    EXPECT_EQ(n.human_report_last.limb_count, 4u);
    EXPECT_EQ(n.human_report_last.params_id, 9u);
    for (const auto& l : n.human_report_last.limbs) {
      EXPECT_EQ(l.status, 4u);
      EXPECT_EQ(l.positions[0], 0.0);
    }
    return 0;
  });
}

TEST_F(HumanLimbs, EveryMotionSolvesKeepingRootsEndsAndBones) {
  for (ts::Motion m :
       {ts::Motion::stand, ts::Motion::walk, ts::Motion::kneel, ts::Motion::reach, ts::Motion::arms_crossed}) {
    solver_ = t::make_solver(config_);
    HumanParams p = all_limbs(1, 1.0);
    p.limbWeights[1] = 0;  // one limb left alone
    ASSERT_EQ(start(p), 0u);
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(solve(m, i / 30.0, i + 1), 0u) << ts::motion_name(m) << ' ' << i;
      ns::testing::read_records(s(), [&](const NativeSolver& n) {
        EXPECT_EQ(n.human_report_last.limbs[1].status, 4u);
        for (int k : {0, 2, 3}) EXPECT_LT(n.human_report_last.limbs[k].status, 4u) << ts::motion_name(m);
        // Bones keep their lengths: the bind offsets.
        for (uint32_t j = 1; j < n.joint_count; ++j) {
          const int par = n.joint_parents[j];
          const double* o = n.config.jointModel[j].bindOffset;
          EXPECT_NEAR(len(out_.jointPositions[j], out_.jointPositions[par]),
                      std::sqrt(o[0] * o[0] + o[1] * o[1] + o[2] * o[2]), 1e-6)
              << ts::motion_name(m) << " joint " << j;
        }
        return 0;
      });
    }
  }
}

TEST_F(HumanLimbs, BrokenLayoutsAndDegenerateBodyFrames) {
  ASSERT_EQ(start(all_limbs(1)), 0u);
  ASSERT_EQ(solve(ts::Motion::reach, 0.5, 1), 0u);
  ns::testing::edit_records(s(), [](NativeSolver& n) {
    const ns::LimbSwivelState in[4] = {};
    const SolverOutput before = n.work_output;
    EXPECT_EQ(ns::stage_human_limbs(n, in), 0u);
    n.work_output = before;
    // No Neck.
    const int neck = ns::layout_index_of(n, 11);
    n.joint_ids[neck] = 12;
    EXPECT_EQ(ns::stage_human_limbs(n, in), 1u);
    n.joint_ids[neck] = 11;
    // A forearm hanging from another joint.
    const int lower = ns::layout_index_of(n, 25);
    const int parent = n.joint_parents[lower];
    n.joint_parents[lower] = 0;
    EXPECT_EQ(ns::stage_human_limbs(n, in), 1u);
    n.joint_parents[lower] = parent;
    // The performer's shoulders on one point.
    n.work_output = before;
    std::copy_n(n.work_output.sourcePoseRecords[7].position, 3, n.work_output.sourcePoseRecords[11].position);
    EXPECT_EQ(ns::stage_human_limbs(n, in), 2u);
    // Only the legs weighted: the shoulders are not looked at.
    n.stored_params.limbWeights[0] = n.stored_params.limbWeights[1] = 0;
    EXPECT_EQ(ns::stage_human_limbs(n, in), 0u);
    return 0;
  });
}

TEST_F(HumanLimbs, ArmReachHonoursTheModelsShoulderLimits) {
  HumanParams p = all_limbs(1, 1.0);
  for (double& w : p.limbWeights) w = 0;
  ASSERT_EQ(start(p), 0u);
  ASSERT_EQ(solve(ts::Motion::arms_crossed, 1.0, 1), 0u);
  ns::testing::edit_records(s(), [](NativeSolver& n) {
    const SolverOutput before = n.work_output;
    ns::human_arm_reach(n);
    const int hands[2] = {ns::layout_index_of(n, 26), ns::layout_index_of(n, 31)};
    for (int h : hands) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(n.work_output.jointPositions[h][k], before.jointPositions[h][k], 1e-9);
      for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(n.work_output.jointWorldFrames[h][k], before.jointWorldFrames[h][k], 1e-9);
    }
    // A full-body model whose left shoulder is limited keeps that arm.
    n.work_output = before;
    n.stored_model = t::make_model(1, n.joint_count, 1);
    n.ik_report_last.model_stored = 1;
    n.stored_model.model.limits[ns::layout_index_of(n, 22)].kind = 1;
    ns::human_arm_reach(n);
    const int sh = ns::layout_index_of(n, 22);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(n.work_output.jointWorldFrames[sh][k], before.jointWorldFrames[sh][k]);
    n.ik_report_last.model_stored = 0;
    return 0;
  });
}

// The knee floor on a kneeling performer: the corrected knee sits at the performer's knee height
// plus the offset, the foot keeps its world frame, and a standing performer gets nothing.
TEST_F(HumanLimbs, KneeFloorBringsTheKneeToThePerformersHeight) {
  ASSERT_EQ(start(t::make_params(1)), 0u);
  ASSERT_EQ(solve(ts::Motion::kneel, 1.0, 1), 0u);
  ns::testing::edit_records(s(), [](NativeSolver& n) {
    const SolverOutput before = n.work_output;
    // The right knee is down on the floor, the left one up in front.
    const int knee = ns::layout_index_of(n, 37), foot = ns::layout_index_of(n, 38);
    const double controls[4] = {1, 0.35, 0.8, 5};
    ns::stage_knee_floor(n, controls);
    EXPECT_EQ(n.knee_floor_strength[0], 0.0);
    EXPECT_EQ(n.knee_floor_strength[1], 1.0);
    const double sy = n.work_output.sourcePoseRecords[20].position[1];
    EXPECT_NEAR(n.work_output.jointPositions[knee][1], sy + 5, 1e-6);
    for (int k = 0; k < 9; ++k)
      EXPECT_NEAR(n.work_output.jointWorldFrames[foot][k], before.jointWorldFrames[foot][k], 1e-12);
    // Weight 0 or frame flag bit 2 clear: nothing.
    n.work_output = before;
    const double off[4] = {0, 0.35, 0.8, 5};
    ns::stage_knee_floor(n, off);
    EXPECT_EQ(n.knee_floor_strength[1], 0.0);
    EXPECT_EQ(std::memcmp(&n.work_output, &before, sizeof before), 0);
    return 0;
  });
  ASSERT_EQ(solve(ts::Motion::stand, 0.0, 2), 0u);
  ns::testing::edit_records(s(), [](NativeSolver& n) {
    const double controls[4] = {1, 0.35, 0.8, 5};
    ns::stage_knee_floor(n, controls);
    EXPECT_EQ(n.knee_floor_strength[0], 0.0);
    EXPECT_EQ(n.knee_floor_strength[1], 0.0);
    return 0;
  });
}

// A performer sitting down: thighs to the horizontal, knees bent to a right angle, the hips low.
ts::Body23Frame sitting(const SolverConfig& c, double u) {
  double r[23][9], root[3];
  ts::motion_pose(ts::Motion::stand, 0, r, root, c.sourceHipHeight / c.scale);
  const double x[3] = {1, 0, 0};
  for (int leg : {15, 19}) {
    ns::mat3_from_axis_angle(r[leg], x, -1.57 * u);
    ns::mat3_from_axis_angle(r[leg + 1], x, 1.57 * u);
  }
  root[1] *= 1 - 0.5 * u;
  return ts::body23_from_pose(c, r, root);
}

// Extreme controls on kneeling and sitting performers: every frame solves with finite values and
// the feet keep their world frames through the knee floor.
TEST_F(HumanLimbs, KneeFloorExtremeControlsSolve) {
  ASSERT_EQ(start(all_limbs(1)), 0u);
  uint64_t seq = 0;
  for (double offset : {-100.0, 0.0, 100.0}) {
    ASSERT_EQ(solver_set_params(s(), 1, 0, 4, offset), 0u);
    for (int i = 0; i <= 30; ++i) {
      ASSERT_EQ(solve(ts::Motion::kneel, i / 30.0, ++seq), 0u) << offset << ' ' << i;
      for (uint32_t j = 0; j < config_.jointCount; ++j)
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(std::isfinite(out_.jointPositions[j][k]));
      const ts::Body23Frame b = sitting(config_, i / 30.0);
      ASSERT_EQ(ns::testing::solve_body23(s(), ++seq, b.positions, b.quaternions, b.valid, 0, &out_), 0u)
          << "sitting " << offset << ' ' << i;
      for (uint32_t j = 0; j < config_.jointCount; ++j)
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(std::isfinite(out_.jointPositions[j][k]));
    }
  }
  // The knee floor alone on a sitting performer: the feet keep their world frames.
  ASSERT_EQ(solver_set_params(s(), 1, 0, 4, 0), 0u);
  ns::testing::edit_records(s(), [](NativeSolver& n) {
    const SolverOutput before = n.work_output;
    const double controls[4] = {1, 0, 4, 0};
    ns::stage_knee_floor(n, controls);
    EXPECT_GT(n.knee_floor_strength[0] + n.knee_floor_strength[1], 0.0);
    for (int32_t foot : {34, 38}) {
      const int f = ns::layout_index_of(n, foot);
      for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(n.work_output.jointWorldFrames[f][k], before.jointWorldFrames[f][k], 1e-12);
    }
    return 0;
  });
}

TEST_F(HumanLimbs, KneeFloorOutputUnfoldsAKneeFoldedTo170) {
  ASSERT_EQ(start(t::make_params(1)), 0u);
  ASSERT_EQ(solve(ts::Motion::kneel, 1.0, 1), 0u);
  ns::testing::edit_records(s(), [](NativeSolver& n) {
    SolverOutput& w = n.work_output;
    const int U = ns::layout_index_of(n, 32), L = ns::layout_index_of(n, 33), F = ns::layout_index_of(n, 34);
    const int UR = ns::layout_index_of(n, 36), FR = ns::layout_index_of(n, 38);
    // Fold the left knee to 170 degrees in a vertical plane with some horizontal extent.
    const double Lt = len(w.jointPositions[L], w.jointPositions[U]);
    const double Lc = len(w.jointPositions[F], w.jointPositions[L]);
    const double* hip = w.jointPositions[U];
    const double a = 40 * kPi / 180;  // thigh 40 degrees below horizontal, forward
    const double knee[3] = {hip[0], hip[1] - Lt * std::sin(a), hip[2] + Lt * std::cos(a)};
    const double b = a + 10 * kPi / 180;  // shin back at 170 degrees to the thigh
    const double foot[3] = {knee[0], knee[1] + Lc * std::sin(b), knee[2] - Lc * std::cos(b)};
    std::copy_n(knee, 3, w.jointPositions[L]);
    const double d[3] = {foot[0] - w.jointPositions[F][0], foot[1] - w.jointPositions[F][1],
                         foot[2] - w.jointPositions[F][2]};
    ns::for_each_in_subtree(n, F, [&](int j) {
      for (int k = 0; k < 3; ++k) w.jointPositions[j][k] += d[k];
    });
    EXPECT_NEAR(ns::knee_bend_angle_deg(w.jointPositions[U], w.jointPositions[L], w.jointPositions[F]), 170, 1e-9);
    n.knee_floor_strength[0] = 1;
    n.knee_floor_strength[1] = 0;
    n.knee_controls[0] = 1;
    const SolverOutput before = w;
    ns::stage_knee_floor_output(n);
    const double raise = w.jointPositions[0][1] - before.jointPositions[0][1];
    EXPECT_GT(raise, 0);
    EXPECT_LE(raise, 25 + 1e-9);
    EXPECT_LE(ns::knee_bend_angle_deg(w.jointPositions[U], w.jointPositions[L], w.jointPositions[F]), 160 + 1e-3);
    // The corrected knee and foot keep their heights; the other foot stays planted, its leg
    // stretched to at most 0.998 of its length.
    EXPECT_NEAR(w.jointPositions[L][1], before.jointPositions[L][1], 1e-9);
    EXPECT_NEAR(w.jointPositions[F][1], before.jointPositions[F][1], 1e-9);
    const double reach = len(w.jointPositions[FR], w.jointPositions[UR]);
    const int LR = ns::layout_index_of(n, 37);
    const double full = len(before.jointPositions[LR], before.jointPositions[UR]) +
                        len(before.jointPositions[FR], before.jointPositions[LR]);
    EXPECT_LE(reach, 0.998 * full + 1e-9);
    // An active right leg whose knee lies straight below its hip: nothing to re-place it by, so
    // the snapshot comes back.
    n.work_output = before;
    const double* hip_r = n.work_output.jointPositions[UR];
    const double lt_r = len(before.jointPositions[LR], before.jointPositions[UR]);
    const double below[3] = {hip_r[0], hip_r[1] - lt_r, hip_r[2]};
    std::copy_n(below, 3, n.work_output.jointPositions[LR]);
    n.knee_floor_strength[1] = 1;
    const SolverOutput straight = n.work_output;
    ns::stage_knee_floor_output(n);
    EXPECT_EQ(std::memcmp(&n.work_output, &straight, sizeof straight), 0);
    n.knee_controls[0] = 0;
    return 0;
  });
}

}  // namespace

namespace {

// Random performer poses with every live stage acting: each frame solves with finite values.
TEST_F(HumanLimbs, RandomPosesWithEveryLiveStageSolve) {
  HumanParams p = all_limbs(1, 1.0);
  ASSERT_EQ(start(p), 0u);
  ASSERT_EQ(solver_set_params(s(), 1, 0.35, 0.8, 5), 0u);
  std::mt19937_64 rng(1140);
  std::uniform_real_distribution<double> u(-kPi, kPi);
  int failures = 0;
  for (int i = 0; i < 400; ++i) {
    double r[23][9], root[3] = {0, 20 + 80 * (u(rng) + kPi) / (2 * kPi), 0};
    for (auto& m : r) {
      double a[3] = {u(rng), u(rng), u(rng)};
      const double angle = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
      ns::vec3_normalize_or_fail(a);
      ns::mat3_from_axis_angle(m, a, i % 2 ? angle : angle / 3);
    }
    const ts::Body23Frame b = ts::body23_from_pose(config_, r, root);
    const uint32_t status = ns::testing::solve_body23(s(), i + 1, b.positions, b.quaternions, b.valid, 0, &out_);
    if (status != 0) {
      ++failures;
      ADD_FAILURE() << "pose " << i << " status " << status;
      continue;
    }
    for (uint32_t j = 0; j < config_.jointCount; ++j)
      for (int k = 0; k < 3; ++k) ASSERT_TRUE(std::isfinite(out_.jointPositions[j][k]));
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
