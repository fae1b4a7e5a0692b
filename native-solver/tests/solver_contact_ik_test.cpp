// The IK stage's contact-mesh branches through the process entries: with a model mesh installed
// (the tests' hook) and the mesh-contact and contact-track blocks enabled, every solved frame
// pushes its pose into the contact state and hands its full-body solve to the mesh-contact solve;
// disabled blocks leave the plain solve. Tracks that cannot all be followed make the result
// inconclusive, pins that drift or run out leave it unconverged; the contact-target feature (the
// tests' hook installs it) keeps only the targets whose points the classification finds in contact.
#include <gtest/gtest.h>

#include <bit>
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
using ns::testing::edit_records;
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
    first_hand_ = m.triangle_count();
    m.add_sphere(&m.bones[30], 40.0, 6, 8, 10);
    const MeshDesc d = m.desc();
    SolverMesh* mesh = nullptr;
    ASSERT_EQ(mesh_create(&d, &mesh), 0u);
    std::vector<uint32_t> flags(m.triangle_count(), 2);
    for (uint32_t i = first_hand_; i < m.triangle_count(); ++i) flags[i] = 1;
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
  uint32_t first_hand_ = 0;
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

namespace {

TEST_F(ContactIk, TracksThatCannotAllBeFollowedMakeTheResultInconclusive) {
  ASSERT_EQ(call(2, 1, nullptr), 0u);
  ASSERT_EQ(frame(2), 0u);
  ns::MeshContactResult r = report();
  ASSERT_NE(r.code, 3u);
  ASSERT_EQ(track_status().complete, 1u);
  // No track to continue and no track id left: every pair found overflows.
  edit_records(s(), [](NativeSolver& n) {
    n.optional.contact_state->previous_result.count = 0;
    n.optional.contact_state->previous_result.next_id = ~0ull;
    return 0;
  });
  ASSERT_EQ(frame(3), 0u);
  const ns::TrackStatus ts = track_status();
  ASSERT_EQ(ts.overflow, 1u);
  ASSERT_EQ(ts.complete, 0u);
  r = report();
  EXPECT_EQ(r.code, 3u);
  EXPECT_EQ(r.conclusive, 0u);
  EXPECT_EQ(r.converged, 0u);
  EXPECT_EQ(r.list_full, 1u);
}

// The pin measurement on the stage's pose folds into the frame's mesh-contact result: pins that
// drift leave a converged solve unconverged (6) and keep the code of one that was not; pins that ran
// out give 4 with the list-full word.
TEST_F(ContactIk, PinsThatDoNotHoldFoldIntoTheResult) {
  const ContactTrackOptions options = t::track_options();
  ASSERT_EQ(call(2, 1, &options), 0u);
  ASSERT_EQ(frame(2), 0u);
  struct Case {
    uint32_t code, converged;
    bool drifting_pin, exhausted;
    uint32_t want_code, want_list_full;
  };
  const Case cases[] = {
      {0, 1, false, false, 0, 0},  // nothing pinned: pins hold
      {0, 1, true, false, 6, 0},  {2, 0, true, false, 2, 0}, {0, 1, false, true, 4, 1}, {2, 0, false, true, 4, 1},
  };
  const uint32_t hand = first_hand_;
  for (const Case& c : cases) {
    const auto got = edit_records(s(), [&](NativeSolver& n) {
      ns::MeshContactResult r{};
      r.two = 2;
      r.code = c.code;
      r.converged = c.converged;
      std::memcpy(n.optional.mesh_contact_report, &r, sizeof r);
      ns::ContactState* cs = n.optional.contact_state;
      cs->current.count = 0;
      if (c.drifting_pin) {
        // A held, pinned track whose pinned offset lies a metre from where its points are.
        ns::ContactTrack& k = cs->current.tracks[cs->current.count++];
        k = ns::ContactTrack{};
        k.id = 1;
        k.header.triangle_a = hand;
        k.header.triangle_b = 0;
        k.header.mark = ns::row_held;
        for (double* w : {k.header.weights_a, k.header.weights_b}) w[0] = w[1] = w[2] = 1.0 / 3;
        k.classification.contact = 1;
        k.classification.state.state = ns::contact_held;
        k.pinned = 1;
        k.pin_rows = 1;
        k.pinned_offset[0] = 100;
      }
      ns::PinStatus& ps = *ns::contact_state_block_a(cs);
      ps = ns::PinStatus{};
      ps.one = ps.enabled = 1;
      ps.exhausted = c.exhausted ? 1 : 0;
      EXPECT_EQ(ns::ik_contact_state_refresh(n), 0u);
      EXPECT_EQ(std::memcmp(n.optional.pin_status, &ps, sizeof ps), 0);
      std::memcpy(&r, n.optional.mesh_contact_report, sizeof r);
      return r;
    });
    EXPECT_EQ(got.code, c.want_code) << c.code << c.drifting_pin << c.exhausted;
    EXPECT_EQ(got.converged, c.want_code == 0 ? 1u : 0u);
    EXPECT_EQ(got.list_full, c.want_list_full);
  }
}

// The contact-target feature through real frames: the left hand's target, whose points are 0.3 cm
// apart, is in contact and pulls the hand 5 cm above its point; the right hand's, 20 cm apart, is
// not and stays out of the solve.
class ContactTargets : public ContactIk {
 protected:
  void SetUp() override {
    ContactIk::SetUp();
    const uint64_t F = 2;
    const SolverFrame f = t::make_frame(F, 4);
    const HumanParams p = t::make_params(F);
    IkModelBlock model = t::make_model(F, config_.jointCount, 1);
    model.model.maxIterations = 32;
    const GoldilocksBlock g = t::make_goldilocks(0, 0);
    SolverOutput out;
    ASSERT_EQ(solver_process(s(), &f, &p, &model, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &g, &out), 0u);
    ASSERT_EQ(frame(2), 0u);
    base_ = out_;
    edit_records(s(), [&](NativeSolver& n) {
      left_ = ns::layout_index_of(n, 26);
      right_ = ns::layout_index_of(n, 31);
      return 0;
    });
    feature_.mode = 1;
    feature_.sequence = std::bit_cast<uint64_t>(1.0);
    feature_.settings_present = feature_.settings_enabled = 1;
    feature_.settings = t::contact_thresholds();
    feature_.target_count = 2;
    feature_.block.version = 1;
    feature_.block.size = sizeof feature_.block;
    feature_.block.count = 2;
    const int hands[2] = {left_, right_};
    const double apart[2] = {0.3, 20.0};
    for (int k = 0; k < 2; ++k) {
      ns::IkTarget& tg = feature_.block.entries[k];
      tg.a = spec(hands[k], {0, 0, 0});
      const double* h = base_.jointPositions[hands[k]];
      point_[k] = {h[0], h[1] + apart[k], h[2]};
      tg.b = spec(-2, point_[k]);
      tg.direction_joint = -1;
      tg.direction[1] = 1;
      tg.distance = 5;
      tg.tolerance = 0.01;
      tg.weight = 1;
      feature_.entries[k].gate = 1;
      feature_.entries[k].reference_joint = -1;
    }
  }
  static ns::IkPointSpec spec(int32_t joint, const std::array<double, 3>& p) {
    ns::IkPointSpec s{};
    for (int32_t& j : s.joints) j = -2;
    s.joints[0] = joint;
    s.frame_joint = -2;
    s.weights[0] = 1;
    std::copy_n(p.data(), 3, s.points[0]);
    return s;
  }
  // How far the hand's output position lies above its target's fixed point.
  double above(int k) const { return out_.jointPositions[k == 0 ? left_ : right_][1] - point_[k][1]; }

  SolverOutput base_{};
  int left_ = -1, right_ = -1;
  std::array<double, 3> point_[2]{};
  ns::ContactTargetFeature feature_{};
};

TEST_F(ContactTargets, OnlyTargetsInContactPullTheirPoints) {
  struct Case {
    const char* name;
    uint32_t mode, gate, enabled;
    bool left_pulled, right_pulled;
    uint32_t mask;
  };
  const Case cases[] = {
      {"classified", 1, 1, 1, true, false, 1},
      {"not gated", 1, 0, 1, false, false, 0},
      {"settings switched off: the stored block", 1, 1, 0, true, true, 0},
      {"feature off", 0, 1, 1, false, false, 0},
  };
  uint64_t seq = 3;
  for (const Case& c : cases) {
    ns::ContactTargetFeature f = feature_;
    f.mode = c.mode;
    f.entries[0].gate = f.entries[1].gate = c.gate;
    f.settings_enabled = c.enabled;
    ASSERT_TRUE(ns::testing::install_contact_targets(s(), f));
    ASSERT_EQ(frame(seq++), 0u) << c.name;
    EXPECT_EQ(above(0) >= 5 - 0.01 - 1e-9, c.left_pulled) << c.name << " " << above(0);
    EXPECT_EQ(above(1) >= 5 - 0.01 - 1e-9, c.right_pulled) << c.name << " " << above(1);
    const auto got = read_records(s(), [](const NativeSolver& n) {
      const ns::ContactTargetFeature& g = n.optional.contact_targets;
      ns::ContactClassification r[2];
      std::memcpy(r, g.results, sizeof r);
      return std::make_tuple(g.changed_mask, g.working.entries[0].weight, g.working.entries[1].weight, r[0], r[1]);
    });
    EXPECT_EQ(std::get<0>(got), c.mask) << c.name;
    if (c.mode == 1 && c.enabled == 1) {
      EXPECT_EQ(std::get<1>(got), c.mask & 1u ? 1.0 : 0.0) << c.name;
      EXPECT_EQ(std::get<2>(got), 0.0) << c.name;
      // The samples: the points' separation in world space, 0.3 and 20 cm below their fixed points.
      EXPECT_NEAR(std::get<3>(got).state.separation[1], -0.3, 1e-9) << c.name;
      EXPECT_NEAR(std::get<4>(got).state.separation[1], -20.0, 1e-9) << c.name;
      EXPECT_EQ(std::get<3>(got).state.time, 1.0) << c.name;
    }
  }
  // Without a model mesh the feature is never active.
  ASSERT_TRUE(ns::testing::install_contact_targets(s(), feature_));
  const auto active = edit_records(s(), [](NativeSolver& n) {
    SolverMesh* mesh = n.optional.model_mesh;
    const bool with = ns::contact_targets_active(n);
    n.optional.model_mesh = nullptr;
    const bool without = ns::contact_targets_active(n);
    n.optional.model_mesh = mesh;
    return std::make_pair(with, without);
  });
  EXPECT_TRUE(active.first);
  EXPECT_FALSE(active.second);
}

// With the mesh-contact feature on as well, the mesh-contact solve takes the filtered targets as its
// rows and its target report becomes the stage's.
TEST_F(ContactTargets, TheMeshContactSolveMeetsTheFilteredTargets) {
  ASSERT_TRUE(ns::testing::install_contact_targets(s(), feature_));
  ASSERT_EQ(call(3, 1, nullptr), 0u);
  ASSERT_EQ(frame(3), 0u);
  EXPECT_GE(above(0), 5 - 0.01 - 1e-9);
  EXPECT_LT(above(1), 5 - 0.01);
  const auto r = read_records(s(), [](const NativeSolver& n) { return n.ik_target_report; });
  EXPECT_EQ(r.count, 2u);
  EXPECT_LE(r.shortfall[0], 0.01);
  EXPECT_GT(r.shortfall[1], 0.01);
  EXPECT_EQ(r.all_satisfied, 1u);  // the right hand's target weighs nothing
  EXPECT_GE(report().queries, 1u);
}

// A classification that refuses its sample (a time beyond 1e12 s) ends the frame with status 1.
TEST_F(ContactTargets, ARefusedSampleFailsTheFrame) {
  ns::ContactTargetFeature f = feature_;
  f.sequence = std::bit_cast<uint64_t>(2e12);
  ASSERT_TRUE(ns::testing::install_contact_targets(s(), f));
  EXPECT_EQ(frame(3), 1u);
  f.sequence = std::bit_cast<uint64_t>(1.0);
  ASSERT_TRUE(ns::testing::install_contact_targets(s(), f));
  EXPECT_EQ(frame(4), 0u);
  // The hook refuses what does not fit together.
  f.target_count = 3;
  EXPECT_FALSE(ns::testing::install_contact_targets(s(), f));
  f = feature_;
  f.settings.contactDistance = 0;
  EXPECT_FALSE(ns::testing::install_contact_targets(s(), f));
}

}  // namespace
