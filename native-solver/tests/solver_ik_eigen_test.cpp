// The full-body solve's step against Eigen: without limits, holds or bias, level 0 is the damped
// least-squares solution J^T (J J^T + damping^2 I)^-1 e of the same weighted, scaled rows, and a
// second level is Eigen's solution in the null space of the first, both scaled by the step limit.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>

#include "solver_ik.hpp"
#include "solver_ik_fixture.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

// The rows of every weighted contact component at `level`, as the step solve weights and scales
// them with the relaxed flag set (the rows pull to the exact goal).
void level_rows(const IkModel& m, const ns::IkPose& pose, const ns::IkWorkBuffer& wb, uint32_t level,
                Eigen::MatrixXd& J, Eigen::VectorXd& e) {
  // Three rotation variables per joint come first and the root translation takes the last three,
  // so 2 joints give 9 columns with the translation in 6 to 8.
  const int nv = 3 * static_cast<int>(m.jointCount) + 3;
  ns::IkContactRow rows[16];
  ns::ik_contact_rows(rows, m, pose, 3);
  std::vector<Eigen::RowVectorXd> r;
  std::vector<double> rhs;
  for (uint32_t i = 0; i < m.contactCount; ++i) {
    if (m.contacts[i].kind != level) continue;
    for (int comp = 0; comp < 2; ++comp) {
      // Component 0 is position and 1 orientation. A zero weight would only add all-zero rows, so
      // the component is left out.
      if ((comp == 0 ? m.contacts[i].positionWeight : m.contacts[i].orientationWeight) == 0) continue;
      // Contact i owns records 2i and 2i+1, so the 16 records hold at most 8 contacts.
      const ns::IkContactRow& rec = rows[2 * i + comp];
      for (int k = 0; k < 3; ++k) {
        Eigen::RowVectorXd row = Eigen::RowVectorXd::Zero(nv);
        // Each column is multiplied by its variable's scale, so the unknown z is in scaled
        // variables and the real step is scale times z. The right-hand side takes the weight
        // alone.
        for (int u = 0; u < nv; ++u) row[u] = rec.weight * rec.jac[u][k] * wb.scale[u];
        r.push_back(row);
        rhs.push_back(rec.weight * rec.e[k]);
      }
    }
  }
  J.resize(static_cast<int>(r.size()), nv);
  e.resize(static_cast<int>(r.size()));
  for (size_t i = 0; i < r.size(); ++i) {
    J.row(static_cast<int>(i)) = r[i];
    e[static_cast<int>(i)] = rhs[i];
  }
}

double step_factor(const IkModel& m, const ns::IkWorkBuffer& wb, const Eigen::VectorXd& z) {
  double f = 1;
  for (uint32_t j = 0; j <= m.jointCount; ++j) {
    Eigen::Vector3d v;
    for (int k = 0; k < 3; ++k) v[k] = wb.scale[3 * j + k] * z[3 * j + k];
    const double limit = j < m.jointCount ? m.maxRotationStep : m.maxTranslationStep;
    if (v.norm() > limit) f = std::min(f, limit / v.norm());
  }
  return f;
}

// wb is a plain owning pointer: each trial has to destroy it after its last comparison.
struct StepCase {
  IkModel model;
  ns::IkPose pose;
  ns::IkReference ref;
  ns::IkWorkBuffer* wb;
};

// Null levels put every contact on level 0. The case is built with limited false, so each joint's
// limit kind is 0.
StepCase setup(std::mt19937_64& rng, uint32_t joints, uint32_t contacts, const uint32_t* levels) {
  t::IkCase c = t::ik_random_case(rng, joints, contacts, false, levels);
  StepCase s{c.model, {}, {}, ns::ik_work_buffer_create()};
  std::uniform_real_distribution<double> u(0, 0.9);
  // Scales fall between about 0.316 (the root of 0.1) and 1, so a solve that ignored them would
  // not match.
  for (uint32_t j = 0; j < joints; ++j)
    for (int a = 0; a < 3; ++a) s.wb->scale[3 * j + a] = std::sqrt(1 - u(rng));
  for (int a = 0; a < 3; ++a) s.wb->scale[3 * joints + a] = 1;
  s.wb->relaxed = 1;
  s.model.damping = 0.05;
  // The current pose: the model's rest pose, away from the goals.
  for (uint32_t j = 0; j < joints; ++j) std::memcpy(s.pose.local[j], s.model.restRotations[j], sizeof(double) * 4);
  // World positions and axes come from the local rotations, so this follows the copy above and
  // precedes the reference, which is built from the updated pose.
  ns::ik_pose_update(s.model, s.pose);
  ns::ik_reference_build(s.ref, s.model, s.pose, false);
  return s;
}

TEST(IkStepEigen, Level0IsDampedLeastSquares) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 30; ++trial) {
    const uint32_t joints = std::uniform_int_distribution<uint32_t>(2, 25)(rng);
    const uint32_t contacts = std::uniform_int_distribution<uint32_t>(1, 8)(rng);
    StepCase s = setup(rng, joints, contacts, nullptr);
    // Odd trials use a tight rotation limit so that the step scaling is exercised too.
    s.model.maxRotationStep = trial % 2 == 0 ? 1.0 : 0.05;
    ns::ik_step_solve(s.model, s.pose, s.ref, *s.wb, nullptr, 0, false, nullptr, 0);
    Eigen::MatrixXd J;
    Eigen::VectorXd e;
    level_rows(s.model, s.pose, *s.wb, 0, J, e);
    const double l2 = s.model.damping * s.model.damping;
    // The damping term keeps A positive definite even with dependent rows: 8 contacts give 48
    // rows, while 2 joints have only 9 variables.
    const Eigen::MatrixXd A = J * J.transpose() + l2 * Eigen::MatrixXd::Identity(J.rows(), J.rows());
    Eigen::VectorXd z = J.transpose() * A.ldlt().solve(e);
    z *= step_factor(s.model, *s.wb, z);
    for (int u = 0; u < z.size(); ++u) EXPECT_NEAR(s.wb->direction[u], z[u], 1e-9) << trial << " var " << u;
    ns::ik_work_buffer_destroy(s.wb);
  }
}

TEST(IkStepEigen, SecondLevelLivesInTheFirstLevelsNullSpace) {
  std::mt19937_64 rng(17);
  for (int trial = 0; trial < 30; ++trial) {
    const uint32_t joints = std::uniform_int_distribution<uint32_t>(8, 25)(rng);
    // Contacts 0 and 3 form the first level with 12 rows. At least 8 joints give 27 or more
    // variables, so the second level always has a null space to move in.
    const uint32_t levels[4] = {0, 1, 1, 0};
    StepCase s = setup(rng, joints, 4, levels);
    s.model.maxRotationStep = 1;
    s.model.maxTranslationStep = s.model.lengthScale;
    ns::ik_step_solve(s.model, s.pose, s.ref, *s.wb, nullptr, 1, false, nullptr, 0);
    Eigen::MatrixXd J1, J2;
    Eigen::VectorXd e1, e2;
    level_rows(s.model, s.pose, *s.wb, 0, J1, e1);
    level_rows(s.model, s.pose, *s.wb, 1, J2, e2);
    const double l2 = s.model.damping * s.model.damping;
    const int nv = static_cast<int>(J1.cols());
    const Eigen::VectorXd z1 =
        J1.transpose() * (J1 * J1.transpose() + l2 * Eigen::MatrixXd::Identity(J1.rows(), J1.rows())).ldlt().solve(e1);
    // Null-space projector of the first level's rows from their pseudo-inverse.
    Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(J1);
    // Both first-level contacts may land on the same joint, which makes rows of J1 dependent, so
    // the pseudo-inverse must rest on a numerical rank.
    cod.setThreshold(1e-9 / std::max(1.0, J1.norm()));
    const Eigen::MatrixXd N = Eigen::MatrixXd::Identity(nv, nv) - cod.pseudoInverse() * J1;
    const Eigen::MatrixXd P = J2 * N;
    // The second level solves only for what z1 leaves of its error, using rows restricted to the
    // null space.
    const Eigen::VectorXd y =
        (P * P.transpose() + l2 * Eigen::MatrixXd::Identity(J2.rows(), J2.rows())).ldlt().solve(e2 - J2 * z1);
    // N is symmetric, so P^T y equals N J2^T y and J1 maps it to zero: the first level's result
    // stays that of z1.
    Eigen::VectorXd z = z1 + P.transpose() * y;
    // The factor is taken from the sum of both levels; scaling them separately would change their
    // proportion.
    z *= step_factor(s.model, *s.wb, z);
    for (int u = 0; u < nv; ++u) EXPECT_NEAR(s.wb->direction[u], z[u], 1e-9) << trial << " var " << u;
    ns::ik_work_buffer_destroy(s.wb);
  }
}

}  // namespace
