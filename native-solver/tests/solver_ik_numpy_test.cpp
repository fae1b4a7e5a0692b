// The contact-row Jacobians of the full-body solve against central differences of an independent
// numpy forward kinematics (positions, orientations, and orientation errors close to a half turn
// where the h term matters most), and the joint-limit rows' angle derivatives against numpy's own
// twist and swing decomposition.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "solver_ik.hpp"
#include "solver_ik_fixture.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

TEST(IkRowsNumpy, ContactJacobiansMatchCentralDifferences) {
  plimo::testsupport::TempDir dir;
  const std::filesystem::path table = dir.path / "rows.txt";
  std::ofstream f(table);
  f.precision(17);
  std::mt19937_64 rng(314);
  for (int trial = 0; trial < 60; ++trial) {
    const uint32_t joints = std::uniform_int_distribution<uint32_t>(1, 12)(rng);
    t::IkCase c = t::ik_random_case(rng, joints, 1, false);
    IkModel& m = c.model;
    IkContact& ct = m.contacts[0];
    ct.orientationWeight = 1;
    ns::IkPose pose{};
    for (uint32_t j = 0; j < joints; ++j) t::ik_random_quat(rng, pose.local[j]);
    for (int k = 0; k < 3; ++k) pose.root[k] = std::uniform_real_distribution<double>(-5, 5)(rng);
    ns::ik_pose_update(m, pose);
    // A third of the goals lie just short of a half turn from the joint's rotation.
    if (trial % 3 == 0) {
      const double angle = std::numbers::pi - std::pow(10.0, -1.0 - trial % 4);
      double axis[3] = {0.3, -0.5, 0.8}, v[3], dq[4];
      const double len = std::sqrt(0.98);
      for (int k = 0; k < 3; ++k) v[k] = axis[k] / len * angle;
      ns::quat_from_rotvec(dq, v);
      ns::quat_mul(ct.rotation, dq, pose.world_rot[ct.joint]);
    }
    ns::IkContactRow rows[16];
    ns::ik_contact_rows(rows, m, pose, 3);
    const uint32_t nv = 3 * joints + 3;
    f << joints << ' ' << ct.joint;
    for (uint32_t j = 0; j < joints; ++j) {
      f << ' ' << m.parents[j];
      for (int k = 0; k < 3; ++k) f << ' ' << m.offsets[j][k];
      for (int k = 0; k < 4; ++k) f << ' ' << m.limits[j].referenceRotation[k];
      for (int k = 0; k < 4; ++k) f << ' ' << m.limits[j].frameB[k];
      for (int k = 0; k < 4; ++k) f << ' ' << pose.local[j][k];
    }
    for (int k = 0; k < 3; ++k) f << ' ' << pose.root[k];
    for (int k = 0; k < 3; ++k) f << ' ' << ct.point[k];
    for (int k = 0; k < 4; ++k) f << ' ' << ct.rotation[k];
    for (int comp = 0; comp < 2; ++comp)
      for (uint32_t u = 0; u < nv; ++u)
        for (int k = 0; k < 3; ++k) f << ' ' << rows[comp].jac[u][k];
    f << '\n';
  }
  // Rotations inside their limits and away from the singular half turn: our angle derivatives
  // against numpy's decomposition.
  for (int trial = 0; trial < 60; ++trial) {
    JointLimit l{};
    t::ik_random_quat(rng, l.referenceRotation);
    t::ik_random_quat(rng, l.frameB);
    std::uniform_real_distribution<double> u(-1, 1);
    const double v[3] = {2.5 * u(rng), 1.2 * u(rng), 1.2 * u(rng)};
    double e[4], q[4], angles[3], D[3][3];
    ns::quat_from_euler(e, v);
    ns::quat_compose3(q, e, l.referenceRotation, l.frameB);
    bool singular = false;
    ns::ik_limit_gradients(l, q, angles, D, singular);
    ASSERT_FALSE(singular);
    f << "limit";
    for (double x : l.referenceRotation) f << ' ' << x;
    for (double x : l.frameB) f << ' ' << x;
    for (double x : q) f << ' ' << x;
    for (double x : angles) f << ' ' << x;
    for (const auto& row : D)
      for (double x : row) f << ' ' << x;
    f << '\n';
  }
  f.close();
  const auto result = plimo::testsupport::run_program(
      {"/usr/bin/python3", PLIMO_SOLVER_TESTS_DIR "/solver_ik_check.py", table.string()}, dir.path, {},
      std::chrono::seconds(300));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("checked 120 cases, 0 mismatches"), std::string::npos) << result.out << result.err;
}

}  // namespace
