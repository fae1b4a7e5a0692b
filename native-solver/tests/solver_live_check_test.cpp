// The live correction stages' rotation work against scipy: the joint limit clamp's twist and
// swing split and its rebuilt rotation, rotation_onto as the shortest turn, and the limb swivel as
// a rotation of the middle joint and the two upper frames about the reach line.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "solver_limbs.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"

namespace ns = plimo::native_solver;

namespace {

// Inputs and results of the clamp, rotation_onto and the limb swivel are written as tagged lines
// of one text table, which a Python script then checks. The C++ side asserts just the swivel's
// return codes, the singular flag of the half turns, the number of limbs that turned, and the
// script's exit status and line count. The order matters: the table has to be closed before
// run_check starts the script, and the line counter must grow with each line written.
constexpr double kPi = std::numbers::pi;

// The space goes before each value, so calls chain straight after a tag: "clamp" followed by {1,
// 2} gives "clamp 1 2".
void put(std::ostream& f, const double* v, int n) {
  for (int i = 0; i < n; ++i) f << ' ' << v[i];
}

// Four independent normal draws scaled to length 1 have no preferred direction, so the rotations
// are spread evenly and the scalar part takes either sign.
void random_unit_quat(std::mt19937_64& rng, double q[4]) {
  std::normal_distribution<double> g;
  double n = 0;
  for (int i = 0; i < 4; ++i) {
    q[i] = g(rng);
    n += q[i] * q[i];
  }
  for (int i = 0; i < 4; ++i) q[i] /= std::sqrt(n);
}

struct Check {
  int lines = 0;
  std::string out;
  int status = -1;
};

// The script's output must start with "ok" and the number of lines it checked. Without that "ok"
// the count becomes -1, which no table can match, while both output streams are kept for the
// failure message.
Check run_check(const std::filesystem::path& dir, const std::filesystem::path& table) {
  const auto result = plimo::testsupport::run_program(
      {"/usr/bin/python3", PLIMO_SOLVER_TESTS_DIR "/solver_live_check.py", table.string()}, dir, {},
      std::chrono::seconds(120));
  Check c;
  c.status = result.status;
  c.out = result.out + result.err;
  std::istringstream words(result.out);
  std::string ok;
  words >> ok >> c.lines;
  if (ok != "ok") c.lines = -1;
  return c;
}

void random_rotation(std::mt19937_64& rng, double m[9]) {
  double q[4];
  random_unit_quat(rng, q);
  ns::quat_to_mat3(m, q);
}

TEST(SolverLiveCheck, ClampAndRotationOntoAgreeWithScipy) {
  plimo::testsupport::TempDir dir;
  const auto table = dir.path / "live.txt";
  std::ofstream f(table);
  // Seventeen significant digits bring a double back unchanged from text, so the script sees the
  // very values the solver used.
  f.precision(17);
  std::mt19937_64 rng(46);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int lines = 0;
  for (int i = 0; i < 400; ++i) {
    JointLimit l{};
    l.kind = i % 3 == 0 ? 0 : 1;
    random_unit_quat(rng, l.referenceRotation);
    if (i % 4 == 0) {
      l.frameB[3] = 1;
    } else {
      random_unit_quat(rng, l.frameB);
    }
    // Each range contains 0, so the unswung pose is allowed and the cone can always be reached.
    for (int k = 0; k < 3; ++k) {
      l.minAngles[k] = -u(rng) * 2;
      l.maxAngles[k] = u(rng) * 2;
    }
    l.coneAngle = 0.2 + u(rng) * 1.5;
    l.restAngles[0] = u(rng) - 0.5;
    double q[4];
    random_unit_quat(rng, q);
    // The clamp rewrites q in place, so the input is copied first for the table.
    const double q_in[4] = {q[0], q[1], q[2], q[3]};
    ns::JointLimitClampResult r;
    ns::joint_limit_clamp(r, l, q);
    f << "clamp";
    put(f, l.referenceRotation, 4);
    put(f, l.frameB, 4);
    f << ' ' << l.kind;
    put(f, l.minAngles, 3);
    put(f, l.maxAngles, 3);
    f << ' ' << l.coneAngle << ' ' << l.restAngles[0];
    put(f, q_in, 4);
    put(f, r.angles, 3);
    put(f, q, 4);
    f << ' ' << r.singular << ' ' << r.changed << '\n';
    ++lines;

    double a[3], b[3], m[9];
    for (int k = 0; k < 3; ++k) a[k] = u(rng) - 0.5;
    // In each five rounds b is once opposite to a, once parallel to it and otherwise independent.
    // The factors -3 and 2 make the lengths differ, so only the directions may count.
    for (int k = 0; k < 3; ++k) b[k] = i % 5 == 0 ? -3 * a[k] : (i % 5 == 1 ? 2 * a[k] : u(rng) - 0.5);
    if (i == 2) a[0] = a[1] = a[2] = 0;
    ns::rotation_onto(m, a, b);
    f << "onto";
    put(f, a, 3);
    put(f, b, 3);
    put(f, m, 9);
    f << '\n';
    ++lines;
  }
  // Half turns in the swing plane: the rest twist stands in.
  for (double angle : {kPi / 3, 2.0}) {
    JointLimit l{};
    l.kind = 1;
    l.referenceRotation[3] = l.frameB[3] = 1;
    l.minAngles[0] = -1;
    l.maxAngles[0] = 1;
    l.minAngles[1] = l.minAngles[2] = -3;
    l.maxAngles[1] = l.maxAngles[2] = 3;
    // A half turn has a swing of about 3.14, so a cone of 3.5 leaves it alone.
    l.coneAngle = 3.5;
    l.restAngles[0] = 0.3;
    // With both x and the scalar part 0 the twist about x is undetermined.
    double q[4] = {0, std::cos(angle), std::sin(angle), 0};
    const double q_in[4] = {q[0], q[1], q[2], q[3]};
    ns::JointLimitClampResult r;
    ns::joint_limit_clamp(r, l, q);
    EXPECT_EQ(r.singular, 1u);
    f << "clamp";
    put(f, l.referenceRotation, 4);
    put(f, l.frameB, 4);
    f << ' ' << l.kind;
    put(f, l.minAngles, 3);
    put(f, l.maxAngles, 3);
    f << ' ' << l.coneAngle << ' ' << l.restAngles[0];
    put(f, q_in, 4);
    put(f, r.angles, 3);
    put(f, q, 4);
    f << ' ' << r.singular << ' ' << r.changed << '\n';
    ++lines;
  }
  // Limb swivels of random limbs, body frames and states: the applied turn is a rotation about
  // the reach line of the middle joint and the two upper frames.
  int turned = 0;
  for (int i = 0; i < 300; ++i) {
    ns::LimbSwivelRequest r;
    r.weight = i % 7 == 0 ? 1.0 : u(rng);
    r.low = 0.1 * u(rng);
    // The gap of at least 0.05 keeps high above low.
    r.high = r.low + 0.05 + 0.5 * u(rng);
    for (double& x : r.preferred) x = u(rng) - 0.5;
    for (double& x : r.source) x = 40 * (u(rng) - 0.5);
    for (double& x : r.character) x = 40 * (u(rng) - 0.5);
    random_rotation(rng, r.fa);
    random_rotation(rng, r.fb);
    for (int j = 0; j < 3; ++j) random_rotation(rng, &r.frames[9 * j]);
    if (i % 3 == 0) {
      r.hinge_flag = 1;
      random_rotation(rng, r.hinge_matrix);
      double a[3] = {u(rng) - 0.5, u(rng) - 0.5, u(rng) - 0.5};
      ns::vec3_normalize_or_fail(a);
      std::copy_n(a, 3, r.hinge_axis);
    }
    const ns::LimbSwivelState fresh{};
    ns::LimbSwivelReport rep;
    ASSERT_EQ(ns::stage_human_limb_solve(&r, &fresh, &rep), 0u) << i;
    // Carried on: a second frame from the state the first one left.
    ns::LimbSwivelReport again;
    // The request is unchanged and only the state differs; a separate report leaves the first one
    // intact for its own line.
    ASSERT_EQ(ns::stage_human_limb_solve(&r, &rep.state, &again), 0u) << i;
    for (const ns::LimbSwivelReport* out : {&rep, &again}) {
      double d[3];
      for (int k = 0; k < 3; ++k) d[k] = r.character[6 + k] - r.character[k];
      ns::vec3_normalize_or_fail(d);
      f << "swivel";
      put(f, d, 3);
      f << ' ' << out->angle;
      put(f, r.character, 9);
      put(f, out->positions, 9);
      // Eighteen values are the first two of the three frames.
      put(f, r.frames, 18);
      put(f, out->frames, 18);
      f << '\n';
      ++lines;
      turned += out->angle != 0;
    }
  }
  // Of 600 reports more than half must turn, otherwise the table would mostly describe limbs left
  // in place.
  EXPECT_GT(turned, 300);
  f.close();
  const Check c = run_check(dir.path, table);
  EXPECT_EQ(c.status, 0) << c.out;
  // The total is 400 * 2 + 2 + 300 * 2 = 1402, so a script that stops early fails here.
  EXPECT_EQ(c.lines, lines) << c.out;
}

}  // namespace
