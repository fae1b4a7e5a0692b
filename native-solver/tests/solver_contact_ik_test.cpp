// The IK stage's contact-mesh branches through the process entries: with a model mesh installed
// (the tests' hook) and the mesh-contact and contact-track blocks enabled, every solved frame
// pushes its pose into the contact state and hands its full-body solve to the mesh-contact solve;
// disabled blocks leave the plain solve.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_contact.hpp"
#include "solver_contact_fixture.hpp"
#include "solver_fixture.hpp"
#include "solver_mesh_testing.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;
using ns::testing::read_records;

namespace {

class ContactIk : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = ts::solver_config(0);
    solver_ = t::make_solver(config_);
    ASSERT_TRUE(solver_);
    const SolverFrame f = t::make_frame(1, 4);
    const HumanParams p = t::make_params(1);
    SolverOutput out;
    ASSERT_EQ(solver_process_basic(s(), &f, &p, &out), 0u);
    pose_ = t::make_pose(config_, 0.2);
    time_ = 1.0;
    ASSERT_EQ(ns::testing::solve_body23(s(), 1, pose_.positions, pose_.quaternions, pose_.valid, 0, &out, &time_), 0u);
    // Two large spheres on the hips and on joint 10, overlapping where the character stands now.
    t::MeshBuild m;
    for (uint32_t j = 0; j < out.jointCount; ++j)
      m.bones.insert(m.bones.end(), {out.jointPositions[j][0], out.jointPositions[j][1], out.jointPositions[j][2]});
    m.add_sphere(&m.bones[0], 40.0, 6, 8, 0);
    const uint32_t first_hand = m.triangle_count();
    m.add_sphere(&m.bones[30], 40.0, 6, 8, 10);
    const MeshDesc d = m.desc();
    SolverMesh* mesh = nullptr;
    ASSERT_EQ(mesh_create(&d, &mesh), 0u);
    std::vector<uint32_t> flags(m.triangle_count(), 2);
    for (uint32_t i = first_hand; i < m.triangle_count(); ++i) flags[i] = 1;
    ns::testing::mesh_set_triangle_flags(mesh, flags.data());
    ASSERT_EQ(ns::testing::install_model_mesh(s(), mesh, 5), 0u);
    mesh_free(mesh);
  }
  NativeSolver* s() { return solver_.get(); }

  uint32_t call(uint64_t F, uint32_t enabled, const ContactTrackOptions* options) {
    const SolverFrame f = t::make_frame(F, 4);
    const HumanParams p = t::make_params(F);
    const IkModelBlock model = t::make_model(F, 21, 1);
    const GoldilocksBlock g = t::make_goldilocks(0, 0);
    MeshContactBlock mc = t::mesh_contact_block(F, 5, enabled);
    mc.settings.rules[0].direction[2] = 0;
    mc.settings.rules[0].direction[1] = 1;
    mc.settings.maxSolves = 2;
    const MeshContactOptions mco = t::mesh_contact_options(F);
    const ContactTrackBlock ct = t::track_block(F, 5, enabled);
    SolverOutput out;
    return solver_process(s(), &f, &p, &model, &mc, &mco, &ct, options, nullptr, nullptr, &g, &out);
  }
  uint32_t frame(uint64_t sequence) {
    time_ += 1.0 / 60;
    return ns::testing::solve_body23(s(), sequence, pose_.positions, pose_.quaternions, pose_.valid, 0, &out_, &time_);
  }
  ns::MeshContactResult report() {
    return read_records(s(), [](const NativeSolver& n) {
      ns::MeshContactResult r;
      std::memcpy(&r, n.optional.mesh_contact_report, sizeof r);
      return r;
    });
  }
  ns::TrackStatus track_status() {
    return read_records(s(), [](const NativeSolver& n) {
      ns::TrackStatus r;
      std::memcpy(&r, n.optional.track_status, sizeof r);
      return r;
    });
  }

  SolverConfig config_{};
  t::SolverPtr solver_;
  t::Body23 pose_;
  double time_ = 0;
  SolverOutput out_{};
};

TEST_F(ContactIk, EnabledBlocksSolveThroughTheMeshContactSolve) {
  const ContactTrackOptions options = t::track_options();
  ASSERT_EQ(call(2, 1, &options), 0u);
  for (uint64_t seq = 2; seq < 6; ++seq) {
    ASSERT_EQ(frame(seq), 0u) << seq;
    const ns::MeshContactResult r = report();
    EXPECT_EQ(r.two, 2u);
    EXPECT_GE(r.queries, 1u);
    EXPECT_NE(r.code, 1u);  // the rules ran
    EXPECT_TRUE(std::isfinite(r.max_violation));
    const ns::TrackStatus ts = track_status();
    EXPECT_EQ(ts.one, 1u);
    EXPECT_EQ(ts.queries, 1u);
    EXPECT_EQ(ts.has_time, 1u);
    EXPECT_EQ(ts.time, time_);
    for (uint32_t j = 0; j < out_.jointCount; ++j)
      for (double x : out_.jointPositions[j]) ASSERT_TRUE(std::isfinite(x));
  }
  // Switched off: the plain solve, and the records are left as they were.
  ASSERT_EQ(call(7, 0, nullptr), 0u);
  const ns::MeshContactResult before = report();
  ASSERT_EQ(frame(7), 0u);
  const ns::MeshContactResult after = report();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

}  // namespace
