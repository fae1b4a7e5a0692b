// The live correction stages' rotation work against scipy: the joint limit clamp's twist and
// swing split and its rebuilt rotation, and rotation_onto as the shortest turn.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"

namespace ns = plimo::native_solver;

namespace {

constexpr double kPi = std::numbers::pi;

void put(std::ostream& f, const double* v, int n) {
  for (int i = 0; i < n; ++i) f << ' ' << v[i];
}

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

TEST(SolverLiveCheck, ClampAndRotationOntoAgreeWithScipy) {
  plimo::testsupport::TempDir dir;
  const auto table = dir.path / "live.txt";
  std::ofstream f(table);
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
    for (int k = 0; k < 3; ++k) {
      l.minAngles[k] = -u(rng) * 2;
      l.maxAngles[k] = u(rng) * 2;
    }
    l.coneAngle = 0.2 + u(rng) * 1.5;
    l.restAngles[0] = u(rng) - 0.5;
    double q[4];
    random_unit_quat(rng, q);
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
    l.coneAngle = 3.5;
    l.restAngles[0] = 0.3;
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
  f.close();
  const Check c = run_check(dir.path, table);
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.lines, lines) << c.out;
}

}  // namespace
