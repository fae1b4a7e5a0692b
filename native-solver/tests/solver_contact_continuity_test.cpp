// Limb continuity while the mesh-contact feature is active: candidates are also evaluated against
// the model mesh (the reference state), so a limb is never turned into a part of the body that a
// rule keeps it away from; the refinement waits for a reference state built for the model mesh,
// for tracks that were all followed and for no pin held. CGAL's triangle intersection test checks
// the kept pose on an independently skinned copy.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/intersections.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstring>
#include <vector>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_contact.hpp"
#include "solver_contact_fixture.hpp"
#include "solver_continuity.hpp"
#include "solver_fixture.hpp"
#include "solver_ik_entry.hpp"
#include "solver_ik_stage.hpp"
#include "solver_math.hpp"
#include "solver_mesh_testing.hpp"
#include "solver_pose.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;
using ns::testing::edit_records;

namespace {

constexpr uint64_t kRevision = 7;
constexpr double kElbowRadius = 3.0;
constexpr double kObstacleRadius = 3.5;

class ContactContinuity : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = ts::solver_config(0);
    solver_ = t::make_solver(config_);
    ASSERT_TRUE(solver_);
    model_ = t::make_model(1, config_.jointCount, 1);
    model_.model.maxIterations = 16;
    model_.model.lengthScale = 10;
    const SolverFrame f = ts::solver_frame_block(1);
    const HumanParams p = t::make_params(1);
    const ReferenceStateBlock r = reference(1);
    SolverOutput out;
    ASSERT_EQ(solver_process(s(), &f, &p, &model_, nullptr, nullptr, nullptr, nullptr, &r, nullptr, &gold_, &out), 0u);
    const ts::Body23Frame b = ts::body23_frame(config_, ts::Motion::walk, 0.02);
    double time = 0.02;
    ASSERT_EQ(ns::testing::solve_body23(s(), 1, b.positions, b.quaternions, b.valid, 0, &out, &time), 0u);
    prepare();
  }
  static ReferenceStateBlock reference(uint64_t id) {
    return ReferenceStateBlock{1, sizeof(ReferenceStateBlock), id, 1, 0};
  }
  NativeSolver* s() { return solver_.get(); }

  // The refinement's inputs: hands and feet held, the left arm's previous solve turned about its
  // reach line, so the prediction swings the elbow around.
  void prepare() {
    edit_records(s(), [&](NativeSolver& n) {
      M_ = model_.model;
      ns::ik_model_fill_pose(n, M_, true);
      arm_ = ns::layout_index_of(n, 24);
      fore_ = ns::layout_index_of(n, 25);
      hand_ = ns::layout_index_of(n, 26);
      M_.contactCount = 0;
      for (int id : {26, 31, 34, 38}) {
        IkContact& c = M_.contacts[M_.contactCount++];
        c.joint = ns::layout_index_of(n, id);
        std::memcpy(c.point, n.work_output.jointPositions[c.joint], sizeof c.point);
        ns::mat3_to_quat_xyzw(c.rotation, n.work_output.jointWorldFrames[c.joint]);
        c.positionWeight = 1;
        c.orientationWeight = id == 26 || id == 31 ? 1 : 0;
        c.positionTolerance = 0.01;
        c.angleTolerance = 0.01;
      }
      for (double& v : M_.limits[fore_].stiffness) v = 0;
      EXPECT_EQ(ns::ik_solve_default(&M_, &R0_), 0u);
      previous_ = ns::ContinuityRecord{};
      current_ = ns::ContinuityRecord{};
      previous_.valid = current_.valid = 1;
      for (int j = 0; j < 25; ++j) {
        previous_.a[j][3] = current_.a[j][3] = 1;
        std::memcpy(previous_.b[j], R0_.local[j], sizeof previous_.b[j]);
      }
      const int parent = M_.parents[arm_];
      const double* pw = R0_.world_rot[parent];
      const double pc[4] = {-pw[0], -pw[1], -pw[2], pw[3]};
      double d[3], local_d[3], v[3], q[4];
      for (int k = 0; k < 3; ++k) d[k] = R0_.world_pos[hand_][k] - R0_.world_pos[arm_][k];
      ns::quat_rotate_vec(local_d, pc, d);
      const double len = std::sqrt(local_d[0] * local_d[0] + local_d[1] * local_d[1] + local_d[2] * local_d[2]);
      for (int k = 0; k < 3; ++k) v[k] = local_d[k] / len * 0.8;
      ns::quat_from_rotation_vector(q, v);
      ns::quat_mul(previous_.b[arm_], q, R0_.local[arm_]);
      return 0;
    });
  }

  struct Outcome {
    ns::IkReport report{};
    uint32_t refined = 0, examined = 0, rejected = 0;
    ns::MeshContactResult mesh{};
  };
  // Runs the refinement on the prepared inputs; edit(n) changes the instance first.
  template <typename Edit>
  Outcome refine(Edit&& edit) {
    Outcome o;
    edit_records(s(), [&](NativeSolver& n) {
      n.ik_report.report = R0_;
      ns::ContinuityState& cs = n.continuity;
      cs.status = ns::ContinuityStatus{};
      cs.previous = previous_;
      cs.current = current_;
      edit(n);
      ns::IkTargetBlock B{};
      B.version = 1;
      B.size = sizeof B;
      ns::limb_continuity_refine(n, M_, B, 0);
      o.report = n.ik_report.report;
      o.refined = cs.status.refined_mask;
      o.examined = cs.status.examined;
      o.rejected = cs.status.rejected;
      std::memcpy(&o.mesh, n.optional.mesh_contact_report, sizeof o.mesh);
      return 0;
    });
    return o;
  }
  Outcome refine() {
    return refine([](NativeSolver&) {});
  }

  Eigen::Vector3d elbow(const ns::IkReport& r) const {
    return {r.world_pos[fore_][0], r.world_pos[fore_][1], r.world_pos[fore_][2]};
  }

  // A sphere on the elbow (flag 1) and an obstacle sphere fixed in the world (flag 2) right where
  // the plain refinement puts the elbow, installed as the model mesh with the mesh-contact,
  // contact-track and reference blocks switched on.
  void install_obstacle(const Eigen::Vector3d& centre, const Eigen::Vector3d& direction) {
    build_ = t::MeshBuild{};
    for (uint32_t j = 0; j < M_.jointCount; ++j)
      build_.bones.insert(build_.bones.end(), {R0_.world_pos[j][0], R0_.world_pos[j][1], R0_.world_pos[j][2]});
    build_.add_sphere(R0_.world_pos[fore_], kElbowRadius, 6, 8, fore_);
    first_obstacle_ = build_.triangle_count();
    obstacle_vertex_ = static_cast<uint32_t>(build_.vertices.size());
    build_.add_sphere(centre.data(), kObstacleRadius, 6, 8, -1);
    const MeshDesc d = build_.desc();
    SolverMesh* mesh = nullptr;
    ASSERT_EQ(mesh_create(&d, &mesh), 0u);
    std::vector<uint32_t> flags(build_.triangle_count(), 1);
    for (uint32_t i = first_obstacle_; i < build_.triangle_count(); ++i) flags[i] = 2;
    ns::testing::mesh_set_triangle_flags(mesh, flags.data());
    ASSERT_EQ(ns::testing::install_model_mesh(s(), mesh, kRevision), 0u);
    mesh_free(mesh);

    const uint64_t F = 2;
    const SolverFrame f = ts::solver_frame_block(F);
    const HumanParams p = t::make_params(F);
    IkModelBlock model = model_;
    model.sequence = F;
    MeshContactBlock mc = t::mesh_contact_block(F, kRevision, 1);
    std::copy_n(direction.data(), 3, mc.settings.rules[0].direction);
    mc.settings.maxPairs = 256;
    const MeshContactOptions mco = t::mesh_contact_options(F);
    const ContactTrackBlock ct = t::track_block(F, kRevision, 1);
    const ContactTrackOptions cto = t::track_options();
    const ReferenceStateBlock r = reference(F);
    SolverOutput out;
    ASSERT_EQ(solver_process(s(), &f, &p, &model, &mc, &mco, &ct, &cto, &r, nullptr, &gold_, &out), 0u);
  }

  // Whether the two spheres, skinned by Eigen on the report's pose, have an intersecting pair.
  bool spheres_meet(const ns::IkReport& r) const {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    std::vector<K::Point_3> p;
    for (size_t v = 0; v < build_.vertices.size(); ++v) {
      const MeshVertex& mv = build_.vertices[v];
      Eigen::Vector3d x(mv.local[0][0], mv.local[0][1], mv.local[0][2]);
      if (v < obstacle_vertex_) {
        const double* q = r.world_rot[fore_];
        x = Eigen::Quaterniond(q[3], q[0], q[1], q[2]).normalized() * x + elbow(r);
      } else {
        for (int k = 0; k < 3; ++k) x[k] += r.world_pos[0][k] - R0_.world_pos[0][k];
      }
      p.emplace_back(x.x(), x.y(), x.z());
    }
    const auto triangle = [&](uint32_t f) {
      const uint32_t* v = &build_.triangles[3 * f];
      return K::Triangle_3(p[v[0]], p[v[1]], p[v[2]]);
    };
    for (uint32_t a = 0; a < first_obstacle_; ++a)
      for (uint32_t b = first_obstacle_; b < build_.triangle_count(); ++b)
        if (CGAL::do_intersect(triangle(a), triangle(b))) return true;
    return false;
  }

  SolverConfig config_{};
  t::SolverPtr solver_;
  IkModelBlock model_{};
  const GoldilocksBlock gold_ = t::make_goldilocks(0, 0);
  IkModel M_{};
  ns::IkReport R0_{};
  ns::ContinuityRecord previous_{}, current_{};
  int arm_ = -1, fore_ = -1, hand_ = -1;
  t::MeshBuild build_;
  uint32_t first_obstacle_ = 0, obstacle_vertex_ = 0;
};

TEST_F(ContactContinuity, CandidatesThatMeetTheObstacleAreRejected) {
  // Without a model mesh the elbow swings freely toward the prediction.
  const Outcome free = refine();
  ASSERT_EQ(free.refined & 1u, 1u);
  const Eigen::Vector3d e0 = elbow(R0_), e1 = elbow(free.report);
  ASSERT_GT((e1 - e0).norm(), 6.0);
  const Eigen::Vector3d away = (e0 - e1).normalized();
  install_obstacle(e1 + 2.0 * away, away);
  ASSERT_TRUE(spheres_meet(free.report));
  ASSERT_FALSE(spheres_meet(R0_));

  uint32_t queries_before = 0, solves_before = 0;
  const Outcome o = refine([&](NativeSolver& n) {
    ASSERT_TRUE(ns::mesh_contact_active(n));
    ns::MeshContactResult r;
    std::memcpy(&r, n.optional.mesh_contact_report, sizeof r);
    queries_before = r.queries;
    solves_before = r.solves;
  });
  EXPECT_GT(o.rejected, free.rejected);
  EXPECT_FALSE(spheres_meet(o.report));
  EXPECT_GT((elbow(o.report) - e1).norm(), 1.0);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(o.report.world_pos[hand_][k], R0_.world_pos[hand_][k], 1e-9);
  for (uint32_t c = 0; c < M_.contactCount; ++c)
    EXPECT_LE(o.report.contact_distance[c],
              std::max(R0_.contact_distance[c], M_.contacts[c].positionTolerance) + 1e-12);
  // The arm still turns toward the prediction as far as the obstacle lets it, and its mesh result
  // becomes the frame's, its queries added to the solve's.
  ASSERT_EQ(o.refined & 1u, 1u);
  EXPECT_EQ(o.mesh.two, 2u);
  EXPECT_TRUE(o.mesh.code == 0 || o.mesh.code == 6) << o.mesh.code;
  EXPECT_EQ(o.mesh.violations, 0u);
  EXPECT_EQ(o.mesh.solves, solves_before);
  EXPECT_GT(o.mesh.queries, queries_before);
}

// Each condition alone keeps the refinement from running at all.
TEST_F(ContactContinuity, RunsOnlyWithAReferenceStateFollowedTracksAndNoPin) {
  const Outcome free = refine();
  ASSERT_EQ(free.refined & 1u, 1u);
  // An obstacle far from every candidate: nothing stops the refinement but the conditions below.
  install_obstacle(elbow(R0_) + Eigen::Vector3d(0, 500, 0), Eigen::Vector3d(0, 1, 0));
  const Outcome open = refine();
  EXPECT_EQ(open.refined & 1u, 1u);
  EXPECT_FALSE(spheres_meet(open.report));

  struct Case {
    const char* name;
    void (*edit)(NativeSolver&);
    void (*undo)(NativeSolver&);
  };
  static ns::MeshContactSolveState* kept = nullptr;
  const Case cases[] = {
      {"reference built for another mesh", [](NativeSolver& n) { ++n.optional.reference_state_revision; },
       [](NativeSolver& n) { --n.optional.reference_state_revision; }},
      {"no reference state",
       [](NativeSolver& n) {
         kept = n.optional.reference_state;
         n.optional.reference_state = nullptr;
       },
       [](NativeSolver& n) { n.optional.reference_state = kept; }},
      {"tracks not all followed", [](NativeSolver& n) { n.optional.track_status[12] = 0; },
       [](NativeSolver& n) { n.optional.track_status[12] = 1; }},
      {"a pin held", [](NativeSolver& n) { ns::contact_state_block_a(n.optional.contact_state)->taken = 1; },
       [](NativeSolver& n) { ns::contact_state_block_a(n.optional.contact_state)->taken = 0; }},
  };
  for (const Case& c : cases) {
    const Outcome o = refine([&](NativeSolver& n) {
      ASSERT_EQ(n.optional.track_status[12], 1u);  // the frame's tracks were all followed
      c.edit(n);
    });
    EXPECT_EQ(o.refined, 0u) << c.name;
    EXPECT_EQ(o.examined, 0u) << c.name;
    EXPECT_EQ(std::memcmp(o.report.local, R0_.local, sizeof R0_.local), 0) << c.name;
    edit_records(s(), [&](NativeSolver& n) {
      c.undo(n);
      return 0;
    });
  }
}

// A floor refinement under the mesh-contact feature lifts the hand as without it, but passes no hold
// on to limb continuity.
TEST_F(ContactContinuity, AFloorRefinementUnderMeshContactHoldsNothing) {
  install_obstacle(elbow(R0_) + Eigen::Vector3d(0, 500, 0), Eigen::Vector3d(0, 1, 0));
  // The left hand must rise 2 cm above where it is.
  ns::FloorConstraint fc{};
  for (int32_t& j : fc.spec.joints) j = -2;
  fc.spec.joints[0] = hand_;
  fc.spec.frame_joint = -2;
  fc.spec.weights[0] = 1;
  ASSERT_TRUE(ns::testing::install_floor_constraints(s(), 8, R0_.world_pos[hand_][1] + 2, 0.5, {fc}));
  struct Outcome {
    uint32_t status;
    uint8_t hold;
    double lifted;
  };
  const auto run = [&](bool mesh) {
    return edit_records(s(), [&](NativeSolver& n) {
      const uint32_t enabled = n.optional.mesh_contact.settings.enabled;
      if (!mesh) n.optional.mesh_contact.settings.enabled = 0;
      EXPECT_EQ(ns::mesh_contact_active(n), mesh);
      n.ik_report.report = R0_;
      IkModel M2 = M_;
      ns::IkTargetBlock B{};
      uint8_t hold = 7;
      Outcome o{};
      o.status = ns::solver_iterative_solve(n, M_, nullptr, &M2, &B, &hold);
      o.hold = hold;
      o.lifted = n.ik_report.report.world_pos[hand_][1] - R0_.world_pos[hand_][1];
      n.optional.mesh_contact.settings.enabled = enabled;
      return o;
    });
  };
  const Outcome with = run(true);
  const Outcome without = run(false);
  ASSERT_EQ(with.status, 0u);
  ASSERT_EQ(without.status, 0u);
  EXPECT_EQ(with.hold, 0);
  EXPECT_EQ(without.hold, 1);
  EXPECT_GE(with.lifted, 2 - 1e-6);
  EXPECT_GE(without.lifted, 2 - 1e-6);
}

}  // namespace
