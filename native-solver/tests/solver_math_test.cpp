// The solver's math routines: their documented corner cases, and a table of random rotations
// checked against scipy.
#include "solver_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <string>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "solver_pipeline.hpp"

namespace ns = plimo::native_solver;

namespace {

// Small tests pin corner cases to values worked out by hand, some of them exact because the
// routine should return them without rounding. The last test runs random rotations through the
// conversions, products, slerp and axis changes, writes each input with its result to a table, and
// leaves the comparison to a Python script. Quaternions here keep the scalar last, except in the
// result of mat3_to_quat.
constexpr double kPi = std::numbers::pi;

TEST(SolverMath, RotvecMakesTheScalarPartNonNegative) {
  double q[4] = {0, 0, 0, -1}, r[3];
  ns::quat_to_rotvec(r, q);
  EXPECT_EQ(q[3], 1.0);
  EXPECT_EQ(r[0], 0.0);
  EXPECT_EQ(r[1], 0.0);
  EXPECT_EQ(r[2], 0.0);
  // The scalar part is 0 here, yet the sign is still settled: -y comes back as +y, giving pi about
  // +y.
  double half[4] = {0, -1, 0, 0};
  ns::quat_to_rotvec(r, half);
  EXPECT_EQ(half[1], 1.0);
  EXPECT_NEAR(r[1], kPi, 1e-15);
  // Negating the whole quaternion makes z -0.3, hence the negative angle about z.
  double z[4] = {0, 0, 0.3, -0.954};
  ns::quat_to_rotvec(r, z);
  EXPECT_LT(r[2], 0.0);
  EXPECT_EQ(r[0], 0.0);
}

TEST(SolverMath, EulerTwistAboutX) {
  double out[4];
  const double zero[3] = {0, 0, 0};
  ns::quat_from_euler(out, zero);
  EXPECT_EQ(out[3], 1.0);
  const double quarter[3] = {kPi / 2, 0, 0};
  ns::quat_from_euler(out, quarter);
  EXPECT_NEAR(out[0], std::sin(kPi / 4), 1e-15);
  EXPECT_NEAR(out[3], std::cos(kPi / 4), 1e-15);
}

TEST(SolverMath, UnitQuaternionCheckUsesTheSquaredNorm) {
  // The squared norms are about 1 + 8e-8 and 1 + 2e-7, so the accepted deviation lies between
  // them.
  const double inside[4] = {0, 0, 0, 1.00000004};
  const double outside[4] = {0, 0, 0, 1.0000001};
  EXPECT_TRUE(ns::quat_check_unit(inside));
  EXPECT_FALSE(ns::quat_check_unit(outside));
  // Comparisons with NaN are false, so the check has to be phrased such that a failed comparison
  // rejects.
  const double nan[4] = {0, 0, NAN, 1};
  EXPECT_FALSE(ns::quat_check_unit(nan));
}

TEST(SolverMath, RotationCheckTolerances) {
  // The columns are orthonormal but the determinant is -1, which is 2 away from 1 and so beyond
  // even a tolerance of 1.9.
  const double reflection[9] = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(ns::rotation_check(reflection, 1.9));
  // Squared column lengths are 1.002001 and the determinant about 1.003, so the error falls
  // between the two tolerances tried.
  const double scaled[9] = {1.001, 0, 0, 0, 1.001, 0, 0, 0, 1.001};
  EXPECT_FALSE(ns::rotation_check(scaled, 1e-7));
  EXPECT_TRUE(ns::rotation_check(scaled, 0.01));
  const double inf[9] = {INFINITY, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(ns::rotation_check(inf, 10));
}

TEST(SolverMath, HalfTurnAboutYPicksTheMiddleAxis) {
  // The trace is -1, which makes the scalar part 0 and useless as a divisor; the largest diagonal
  // entry, the middle one, has to lead instead. The 1 at index 2 is y, as this routine puts the
  // scalar first.
  const double m[9] = {-1, 0, 0, 0, 1, 0, 0, 0, -1};
  double q[4];
  ns::mat3_to_quat(q, m);
  EXPECT_EQ(q[0], 0.0);
  EXPECT_EQ(q[1], 0.0);
  EXPECT_EQ(q[2], 1.0);
  EXPECT_EQ(q[3], 0.0);
}

TEST(SolverMath, NormaliseOrFailKeepsATinyVector) {
  // Too short to normalise: the call reports failure and must leave the vector as it was.
  double v[3] = {5e-11, 0, 0};
  EXPECT_FALSE(ns::vec3_normalize_or_fail(v));
  EXPECT_EQ(v[0], 5e-11);
  double w[3] = {0, 3, 4};
  EXPECT_TRUE(ns::vec3_normalize_or_fail(w));
  EXPECT_DOUBLE_EQ(w[2], 0.8);
}

TEST(SolverMath, SlerpOfCloseRotationsIsLinearAndNormalised) {
  const double a[4] = {0, 0, 0, 1};
  // The dot product is cos(0.005), about 0.9999875, close enough to 1 for the linear blend.
  const double b[4] = {0, 0, std::sin(0.005), std::cos(0.005)};
  double out[4];
  ns::solver_quat_slerp(out, a, b, 0.5);
  const double lin[4] = {0, 0, 0.5 * b[2], 0.5 + 0.5 * b[3]};
  const double n = std::sqrt(lin[2] * lin[2] + lin[3] * lin[3]);
  EXPECT_DOUBLE_EQ(out[2], lin[2] / n);
  EXPECT_DOUBLE_EQ(out[3], lin[3] / n);
}

TEST(SolverMath, CaptureRootToSolverAxes) {
  const double root[3] = {10, 20, 30};
  double out[3];
  // At scale 1 the result is (-x, z, y) divided by ten.
  ns::capture_root_to_solver(root, 1.0, out);
  EXPECT_DOUBLE_EQ(out[0], -1.0);
  EXPECT_DOUBLE_EQ(out[1], 3.0);
  EXPECT_DOUBLE_EQ(out[2], 2.0);
}

void random_unit(std::mt19937_64& rng, double q[4]) {
  std::normal_distribution<double> n;
  double len = 0;
  for (int i = 0; i < 4; ++i) {
    q[i] = n(rng);
    len += q[i] * q[i];
  }
  len = std::sqrt(len);
  for (int i = 0; i < 4; ++i) q[i] /= len;
}

void put(std::ofstream& f, const double* v, int n) {
  for (int i = 0; i < n; ++i) f << ' ' << v[i];
}

TEST(SolverMath, RandomRotationsAgreeWithScipy) {
  plimo::testsupport::TempDir dir;
  const auto table = dir.path / "rotations.txt";
  std::ofstream f(table);
  f.precision(17);
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<double> angle(-kPi, kPi), unit(0.0, 1.0), coord(-500.0, 500.0);
  for (int i = 0; i < 400; ++i) {
    double q[4], b[4], m[9], back[4], r[3], e[3], out[4], p[3], rp[3];
    random_unit(rng, q);
    random_unit(rng, b);
    ns::quat_to_mat3(m, q);
    // The result may be -q rather than q, since both stand for the same rotation.
    ns::mat3_to_quat_xyzw(back, m);
    f << "mat";
    put(f, q, 4);
    put(f, m, 9);
    put(f, back, 4);
    // Each later tag starts with the newline that ends the line before it; the last line gets its
    // own at the end of the loop body.
    f << "\nrotvec";
    // quat_to_rotvec may negate its argument, so it works on a copy and q stays as drawn for the
    // table and the calls below.
    double qq[4] = {q[0], q[1], q[2], q[3]};
    ns::quat_to_rotvec(r, qq);
    put(f, q, 4);
    put(f, r, 3);
    // Euler triples within the ranges the stages use: twist and swing up to a half turn.
    e[0] = angle(rng);
    e[1] = angle(rng) / 2;
    e[2] = angle(rng) / 2;
    ns::quat_from_euler(out, e);
    f << "\neuler";
    put(f, e, 3);
    put(f, out, 4);
    ns::quat_mul(out, q, b);
    f << "\nmul";
    put(f, q, 4);
    put(f, b, 4);
    put(f, out, 4);
    for (double& x : p) x = coord(rng);
    ns::quat_rotate_vec(rp, q, p);
    f << "\nrotate";
    put(f, q, 4);
    put(f, p, 3);
    put(f, rp, 3);
    const double t = unit(rng);
    ns::solver_quat_slerp(out, q, b, t);
    f << "\nslerp";
    put(f, q, 4);
    put(f, b, 4);
    put(f, &t, 1);
    put(f, out, 4);
    double converted[9], root_out[3];
    const double scale = 0.25 + 2.75 * unit(rng);
    // The two capture functions take their output last, unlike the other routines called here.
    ns::capture_to_solver_axes(m, converted);
    ns::capture_root_to_solver(p, scale, root_out);
    f << "\naxes";
    put(f, m, 9);
    put(f, converted, 9);
    put(f, p, 3);
    put(f, &scale, 1);
    put(f, root_out, 3);
    f << '\n';
  }
  // Closing flushes the buffered tail, which the script would otherwise miss.
  f.close();
  const auto result = plimo::testsupport::run_program(
      {"/usr/bin/python3", PLIMO_SOLVER_TESTS_DIR "/solver_math_check.py", table.string()}, dir.path, {},
      std::chrono::seconds(120));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // 400 rounds of 7 lines make 2800; changing either number means changing this text too.
  EXPECT_NE(result.out.find("checked 2800 cases, 0 mismatches"), std::string::npos) << result.out << result.err;
}

}  // namespace
