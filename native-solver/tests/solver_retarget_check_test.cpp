// The body retarget's rotation operations against scipy: the Euler rebuild of the bone frames,
// rotation_in_basis as C Q C^T, hinge_constrain, mat3_slerp with its longer way round, and
// arc_rotation (the identity for opposite directions).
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
#include "solver_random.hpp"
#include "solver_retarget.hpp"

namespace ns = plimo::native_solver;

namespace {

using plimo::native_solver::test::random_rotation;

constexpr double kPi = std::numbers::pi;

void put(std::ostream& f, const double* v, int n) {
  for (int i = 0; i < n; ++i) f << ' ' << v[i];
}

TEST(SolverRetargetCheck, RotationOperationsAgreeWithScipy) {
  plimo::testsupport::TempDir dir;
  const auto table = dir.path / "retarget.txt";
  std::ofstream f(table);
  f.precision(17);
  std::mt19937_64 rng(45);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 300; ++i) {
    double r[9], e[9], c[9], out[9], b[9];
    random_rotation(rng, r);
    ns::euler_zyx_rebuild(e, r);
    f << "euler";
    put(f, r, 9);
    put(f, e, 9);
    random_rotation(rng, c);
    ns::rotation_in_basis(out, r, c);
    f << "\nbasis";
    put(f, r, 9);
    put(f, c, 9);
    put(f, out, 9);
    // Hinges with bases that carry the axis onto each Euler axis in turn.
    ns::JointBasis basis;
    random_rotation(rng, basis.axis_basis);
    random_rotation(rng, basis.pre_rotation);
    const int kind = 1 + i % 2;
    const double* h = kind == 1 ? &basis.axis_basis[3] : &basis.axis_basis[0];
    const double targets[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // in_basis turns the hinge axis h onto the chosen Euler axis: in_basis^T h = target.
    double turn[9];
    ns::arc_rotation(turn, targets[i % 3], h, 1e-12);
    std::copy_n(turn, 9, basis.in_basis);
    random_rotation(rng, b);
    ns::hinge_constrain(out, b, kind, basis);
    f << "\nhinge";
    put(f, b, 9);
    f << ' ' << kind;
    put(f, basis.in_basis, 9);
    put(f, basis.pre_rotation, 9);
    put(f, basis.axis_basis, 9);
    put(f, out, 9);
    const double t = (i % 5 == 0) ? 0.0 : (i % 5 == 1 ? 1.0 : unit(rng));
    double d[9], q[4];
    double at[9];
    ns::mat3_transpose(at, r);
    ns::mat3_mul(d, at, b);
    ns::mat3_to_quat(q, d);
    ns::mat3_slerp(out, r, b, t);
    f << "\nslerp";
    put(f, r, 9);
    put(f, b, 9);
    f << ' ' << t;
    put(f, q, 4);
    put(f, out, 9);
    double va[3], vb[3];
    for (int k = 0; k < 3; ++k) va[k] = unit(rng) - 0.5;
    if (i % 4 == 0) {
      for (int k = 0; k < 3; ++k) vb[k] = -2.5 * va[k];  // opposite
    } else if (i % 4 == 1) {
      for (int k = 0; k < 3; ++k) vb[k] = va[k] * 3 + (k == 0 ? 1e-9 : 0);  // parallel within eps
    } else {
      for (int k = 0; k < 3; ++k) vb[k] = unit(rng) - 0.5;
    }
    const double eps = i % 2 ? 1e-6 : 1e-12;
    ns::arc_rotation(out, va, vb, eps);
    f << "\narc";
    put(f, va, 3);
    put(f, vb, 3);
    f << ' ' << eps;
    put(f, out, 9);
    f << '\n';
  }
  // The pitch at exactly plus and minus a quarter turn: roll 0 and the same rotation back.
  for (double pitch : {kPi / 2, -kPi / 2}) {
    for (double yaw : {0.3, -2.0}) {
      double rz[9], ry[9], r[9], e[9];
      const double z[3] = {0, 0, 1}, y[3] = {0, 1, 0};
      ns::mat3_from_axis_angle(rz, z, yaw);
      ns::mat3_from_axis_angle(ry, y, pitch);
      ns::mat3_mul(r, rz, ry);
      r[6] = pitch > 0 ? -1.0 : 1.0;
      r[7] = r[8] = 0;
      ns::euler_zyx_rebuild(e, r);
      f << "euler";
      put(f, r, 9);
      put(f, e, 9);
      f << '\n';
    }
  }
  f.close();
  const auto result = plimo::testsupport::run_program(
      {"/usr/bin/python3", PLIMO_SOLVER_TESTS_DIR "/solver_retarget_check.py", table.string()}, dir.path, {},
      std::chrono::seconds(120));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  std::istringstream words(result.out);
  std::string ok;
  int lines = 0, longer = 0;
  words >> ok >> lines >> longer;
  EXPECT_EQ(ok, "ok") << result.out;
  EXPECT_EQ(lines, 300 * 5 + 4);
  // Some relative quaternions come out with w < 0 and go the longer way.
  EXPECT_GT(longer, 0);
}

}  // namespace
