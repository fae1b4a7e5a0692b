// Solver parts checked by numpy through /usr/bin/python3: the limb chain's solves for every swivel
// and twist, the point cache's hash index, the foot plant's timing and the leg's two-bone solve.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/solver_motion.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "solver_fixture.hpp"
#include "solver_foot_plant.hpp"
#include "solver_ik_fixture.hpp"
#include "solver_ik_targets.hpp"
#include "solver_limb_chain.hpp"
#include "solver_transition.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

// Starts from the values limb_chain_init sets and replaces only the four vectors, so the rotations
// keep their initial values until the caller sets them. The array parameters are really pointers,
// which is why the sizes are written as 3 * sizeof(double) and not taken from the arguments.
ns::LimbChain chain(const double upper[3], const double lower[3], const double target[3], const double pole[3]) {
  ns::LimbChain c;
  ns::limb_chain_init(c);
  std::memcpy(c.upper, upper, 3 * sizeof(double));
  std::memcpy(c.lower, lower, 3 * sizeof(double));
  std::memcpy(c.target, target, 3 * sizeof(double));
  std::memcpy(c.pole, pole, 3 * sizeof(double));
  return c;
}

TEST(LimbChainNumpy, EverySwivelAndTwistKeepsTheBonesAndReachesTheTarget) {
  plimo::testsupport::TempDir dir;
  const std::filesystem::path table = dir.path / "chains.txt";
  std::ofstream f(table);
  // Seventeen significant digits carry a double through text without loss, so Python compares the
  // same values the solver used.
  f.precision(17);
  std::mt19937_64 rng(2718);
  std::uniform_real_distribution<double> u(-1, 1);
  int chains = 0;
  // Counts only the chains that prepare accepts. A refused draw is drawn again with the same
  // count, so the table ends with exactly 40 rows.
  while (chains < 40) {
    double up[3], lo[3], target[3], pole[3];
    for (int k = 0; k < 3; ++k) {
      up[k] = 30 * u(rng);
      lo[k] = 25 * u(rng);
      pole[k] = u(rng);
    }
    // The two bone lengths bound the reach. With lengths 20 and 10 the limits are 10 and 30, and
    // the factor from 0.05 to 0.95 gives a reach from 11 to 29. Every fifth chain takes 30 * (1 -
    // 1e-9) instead, almost straight.
    const double e = std::sqrt(up[0] * up[0] + up[1] * up[1] + up[2] * up[2]);
    const double h = std::sqrt(lo[0] * lo[0] + lo[1] * lo[1] + lo[2] * lo[2]);
    // A reach between the two limits, its end near full stretch every few chains.
    const double reach = chains % 5 == 0
                             ? (e + h) * (1 - 1e-9)
                             : std::fabs(e - h) + (e + h - std::fabs(e - h)) * (0.05 + 0.9 * (u(rng) + 1) / 2);
    // Hides the temporary directory of the same name inside the loop; the calls after the loop use
    // the directory again.
    double dir[3] = {u(rng), u(rng), u(rng)};
    const double dn = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    for (int k = 0; k < 3; ++k) target[k] = dir[k] / dn * reach;
    ns::LimbChain c = chain(up, lo, target, pole);
    t::ik_random_quat(rng, c.root_rotation);
    t::ik_random_quat(rng, c.middle_rotation);
    t::ik_random_quat(rng, c.end_rotation);
    ns::LimbChain p;
    // A refused chain is dropped before anything is written, so the table has no partial rows.
    if (ns::limb_chain_prepare(c, p) != 0) continue;
    ++chains;
    // The row holds the vectors as given, but the rotations and the radius as prepared, because
    // the solves below run on the prepared chain.
    for (const double* v : {up, lo, target, pole}) f << v[0] << ' ' << v[1] << ' ' << v[2] << ' ';
    for (const double* q : {p.root_rotation, p.middle_rotation, p.end_rotation})
      f << q[0] << ' ' << q[1] << ' ' << q[2] << ' ' << q[3] << ' ';
    f << p.radius << ' ';
    // Covers both signs, zero, an exact quarter turn and values close to, but not at, the half
    // turns.
    const double swivels[] = {-3.1, -std::numbers::pi / 2, 0, 0.4, 2.9};
    const double twists[] = {-2.5, 0, 1.1};
    // Five swivels by three by three twists are 45 solves a chain; 40 chains make the 1800 solves
    // in the expected summary.
    f << 5 * 3 * 3;
    for (double th : swivels)
      for (double t1 : twists)
        for (double t2 : twists) {
          const double a[3] = {th, t1, t2};
          ns::LimbChainPose pose;
          ASSERT_TRUE(ns::limb_chain_solve(p, a, pose)) << th << ' ' << t1 << ' ' << t2;
          for (double x : a) f << ' ' << x;
          for (double x : pose.root) f << ' ' << x;
          for (double x : pose.middle) f << ' ' << x;
          for (double x : pose.end) f << ' ' << x;
          for (double x : pose.middle_position) f << ' ' << x;
          for (double x : pose.end_position) f << ' ' << x;
        }
    f << '\n';
  }
  // Closing flushes the stream. The child opens the table by path and could otherwise read a
  // cut-off last row.
  f.close();
  const auto result = plimo::testsupport::run_program(
      {"/usr/bin/python3", PLIMO_SOLVER_TESTS_DIR "/solver_limb_chain_check.py", table.string()}, dir.path, {},
      std::chrono::seconds(300));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // The exit status alone would not show that all rows were read, so the counts in the summary
  // line are checked too.
  EXPECT_NE(result.out.find("checked 40 chains, 1800 solves, 0 mismatches"), std::string::npos)
      << result.out << result.err;
}

// The cache's FNV-1a index against Python's: 300 targets whose specs repeat, so slots collide and
// probe on.
TEST(IkCacheIndexNumpy, HashSlotsAndCanonicalIndices) {
  plimo::testsupport::TempDir dir;
  const std::filesystem::path table = dir.path / "specs.txt";
  // The deleter releases the cache on every way out, including the early return of a failed
  // ASSERT.
  std::unique_ptr<ns::IkPointCache, void (*)(ns::IkPointCache*)> cache(ns::ik_point_cache_create(),
                                                                       ns::ik_point_cache_destroy);
  ASSERT_TRUE(cache);
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<ns::IkTarget> targets(300);
  for (size_t i = 0; i < targets.size(); ++i) {
    ns::IkTarget& x = targets[i];
    // Resets the target first, because the table lists all bytes of a spec and the fields not set
    // below need a defined value too.
    x = ns::IkTarget{};
    if (i % 3 == 2) {
      x = targets[i / 2];  // a repeat of an earlier target
      continue;
    }
    for (ns::IkPointSpec* s : {&x.a, &x.b}) {
      s->joints[0] = static_cast<int32_t>(rng() % 5);
      s->weights[0] = 1;
      // For i divisible by 4 the first point is all ones, so those specs differ only in the joint
      // number from 0 to 4 and many of them are equal.
      for (double& v : s->points[0]) v = i % 4 == 0 ? 1.0 : u(rng);  // some identical B points too
      s->frame_joint = -2;
    }
  }
  ns::ik_cache_index(*cache, targets.data(), static_cast<uint32_t>(targets.size()));
  std::ofstream f(table);
  // Spec s belongs to target s / 2: even numbers are its a, odd ones its b. Spec 5 is therefore b
  // of target 2, and 300 targets give 600 specs.
  for (uint32_t s = 0; s < 2 * targets.size(); ++s) {
    const ns::IkPointSpec& spec = (s & 1) == 0 ? targets[s / 2].a : targets[s / 2].b;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&spec);
    static const char* hex = "0123456789abcdef";
    // Writes the bytes in memory order with the high half first, so a byte 0x3f becomes "3f".
    for (size_t k = 0; k < sizeof spec; ++k) f << hex[bytes[k] >> 4] << hex[bytes[k] & 15];
    int slot = -1;
    // The table stores the canonical index plus one, so index 0 is found as 1. The slot stays -1
    // if no entry matches.
    for (int i = 0; i < 16384; ++i)
      if (cache->hash[i] == static_cast<int32_t>(cache->canonical[s]) + 1) slot = i;
    f << ' ' << cache->canonical[s] << ' ' << slot << '\n';
  }
  f.close();
  const auto result = plimo::testsupport::run_program(
      {"/usr/bin/python3", PLIMO_SOLVER_TESTS_DIR "/solver_cache_index_check.py", table.string()}, dir.path, {},
      std::chrono::seconds(300));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("checked 600 specs, " + std::to_string(cache->distinct) + " distinct, 0 mismatches"),
            std::string::npos)
      << result.out << result.err;
}

// A foot that comes down, stands low and still, and lifts again: it plants once the hold time has
// passed at a quarter of it per frame at most, and lets go above hHigh, at the frames a numpy replay
// of the same input gives.
TEST(FootPlantNumpy, PlantsAfterTheHoldTimeAndLetsGoAboveHHigh) {
  plimo::testsupport::TempDir dir;
  const std::filesystem::path table = dir.path / "plant.txt";
  std::ofstream f(table);
  f.precision(17);
  ns::FootPlantSettings S{};
  S.h_low = 2;
  S.h_high = 6;
  S.v_low = 5;
  S.v_high = 30;
  S.hold_time = 0.2;
  S.blend_time = 0.1;
  S.max_step = 0.1;
  S.r_low = 0.5;
  S.r_high = 0.9;
  S.scale_a = 0.5;
  S.scale_b = 0.5;
  // The first row holds the settings; one row for each frame follows.
  f << S.h_low << ' ' << S.h_high << ' ' << S.v_low << ' ' << S.v_high << ' ' << S.hold_time << ' ' << S.blend_time
    << ' ' << S.max_step << ' ' << S.floor << '\n';
  ns::FootPlantState state{};
  double planted_at = -1, released_at = -1;
  for (int i = 0; i <= 120; ++i) {
    // The lift passes h_high = 6 at about 1.2 + 5 / 47.5 = 1.305 s, so the release is expected
    // well after the foot starts to rise.
    const double t = i / 60.0;
    // Down from 20 cm to 1 cm by 0.5 s, still until 1.2 s, up to 20 cm by 1.6 s.
    const double y = t < 0.5 ? 20 - 38 * t : (t < 1.2 ? 1.0 : std::min(1 + 47.5 * (t - 1.2), 20.0));
    ns::FootPlantInput x{};
    x.time = t;
    x.leg_length = 100;
    const double sole[3] = {3, y, 2}, toe[3] = {13, y + 0.5, 2};
    std::memcpy(x.sole, sole, sizeof sole);
    std::memcpy(x.toe, toe, sizeof toe);
    x.foot[1] = y + 8;
    x.hip[1] = y + 80;
    x.hips_axis[2] = 1;
    ns::FootPlantOutput out;
    ASSERT_TRUE(ns::foot_plant_update(S, x, state, out)) << t;
    // The update takes the old state and returns the new one in its output; without this copy the
    // hold time could not build up over the frames.
    state = out.state;
    // Records the first plant and the first release after it. A time that is never set stays -1
    // and fails the checks below.
    if (state.planted != 0 && planted_at < 0) planted_at = t;
    if (state.planted == 0 && planted_at >= 0 && released_at < 0) released_at = t;
    f << t << ' ' << sole[0] << ' ' << sole[1] << ' ' << sole[2] << ' ' << toe[0] << ' ' << toe[1] << ' ' << toe[2]
      << ' ' << int(state.planted) << ' ' << state.hold << '\n';
  }
  f.close();
  // Low (within 2 cm) and still from 0.5 s on; a quarter of 0.2 s per frame at most means the full
  // hold after at least 12 frames of 1/60 s.
  EXPECT_GE(planted_at, 0.5 + 0.2 - 1e-9);
  // Allows two frames after 0.7 s, so planting must come by about 0.733 s.
  EXPECT_LE(planted_at, 0.5 + 0.2 + 2 / 60.0);
  EXPECT_GT(released_at, 1.2);
  const auto result = plimo::testsupport::run_program(
      {"/usr/bin/python3", PLIMO_SOLVER_TESTS_DIR "/solver_foot_plant_check.py", table.string()}, dir.path, {},
      std::chrono::seconds(300));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("checked 121 frames, 0 mismatches"), std::string::npos) << result.out << result.err;
}

// The leg stage's two-bone solve toward random targets within reach, against the law of cosines.
TEST(LegReachNumpy, KneeAngleByTheLawOfCosines) {
  const SolverConfig c = plimo::testsupport::solver_config(0);
  t::SolverPtr solver = t::make_solver(c);
  const SolverFrame f = plimo::testsupport::solver_frame_block(1);
  const HumanParams p = t::make_params(1);
  SolverOutput out;
  // The frame and the params must be stored before the capture frame below can be solved.
  ASSERT_EQ(solver_process_basic(solver.get(), &f, &p, &out), 0u);
  const auto b23 = plimo::testsupport::body23_frame(c, plimo::testsupport::Motion::walk, 0.2);
  ASSERT_EQ(ns::testing::solve_body23(solver.get(), 1, b23.positions, b23.quaternions, b23.valid, 0, &out), 0u);
  plimo::testsupport::TempDir dir;
  const std::filesystem::path table = dir.path / "legs.txt";
  std::ofstream file(table);
  file.precision(17);
  int solved = 0;
  ns::testing::edit_records(solver.get(), [&](NativeSolver& n) {
    // A separate copy of the solved pose serves as the input, so it stays fixed while the solve
    // writes to work_output.
    const SolverOutput S0 = n.work_output;
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int leg = 0; leg < 2; ++leg) {
      const int U = ns::layout_index_of(n, leg == 0 ? 32 : 36), L = ns::layout_index_of(n, leg == 0 ? 33 : 37),
                F = ns::layout_index_of(n, leg == 0 ? 34 : 38);
      const double* bl = n.config.jointModel[L].bindOffset;
      const double* bf = n.config.jointModel[F].bindOffset;
      const double a = std::sqrt(bl[0] * bl[0] + bl[1] * bl[1] + bl[2] * bl[2]);
      const double b = std::sqrt(bf[0] * bf[0] + bf[1] * bf[1] + bf[2] * bf[2]);
      for (int i = 0; i < 30; ++i) {
        // Each try starts from the same pose; otherwise a try would build on the result of the one
        // before.
        n.work_output = S0;
        double target[3];
        // Moves the end joint by up to 6 on each axis and raises y by 4, so its y change runs from
        // -2 to 10.
        for (int k = 0; k < 3; ++k) target[k] = S0.jointPositions[F][k] + 6 * u(rng) + (k == 1 ? 4 : 0);
        if (ns::leg_reach_solve(n, leg, target, S0, S0) != 0) continue;
        ++solved;
        file << a << ' ' << b;
        // The casts give all entries the type const double*, which the braced list needs to deduce
        // one element type.
        for (const double* v : {S0.jointPositions[U], static_cast<const double*>(target),
                                static_cast<const double*>(n.work_output.jointPositions[L]),
                                static_cast<const double*>(n.work_output.jointPositions[F])})
          file << ' ' << v[0] << ' ' << v[1] << ' ' << v[2];
        file << '\n';
      }
    }
    // Puts the pose back so the last try does not stay in the instance.
    n.work_output = S0;
    return 0;
  });
  file.close();
  // Of at most 60 tries more than 40 must be solved, or the comparison would rest on too few rows.
  ASSERT_GT(solved, 40);
  const auto result = plimo::testsupport::run_program(
      {"/usr/bin/python3", PLIMO_SOLVER_TESTS_DIR "/solver_leg_reach_check.py", table.string()}, dir.path, {},
      std::chrono::seconds(300));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("checked " + std::to_string(solved) + " legs, 0 mismatches"), std::string::npos)
      << result.out << result.err;
}

}  // namespace
