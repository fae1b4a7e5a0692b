// The contact-request stage through a solved frame (the request comes through the tests' hook,
// since no entry passes one): its report for no request, refused and stale requests, the switches
// that stop it, and with a model mesh installed an arm that reaches a point on the body and is
// committed, or is refused when it would make a new contact, as CGAL's self-intersection test of
// the two poses says.
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_contact_request.hpp"
#include "solver_fixture.hpp"
#include "solver_mesh_fixture.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;
using ns::testing::read_records;

namespace {

// SetUp leaves each test with a solver one frame in: frame 1 and params 1 are stored and sequence
// 1 is solved, so the tests go on from sequence 2. out_ holds the newest solved pose; install
// reads it to place the mesh and so has to follow that solve.
class RequestStage : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = ts::solver_config(0);
    solver_ = t::make_solver(config_);
    ASSERT_TRUE(solver_);
    const SolverFrame f = t::make_frame(1, 4);
    const HumanParams p = t::make_params(1);
    ASSERT_EQ(solver_process_basic(s(), &f, &p, &out_), 0u);
    pose_ = t::make_pose(config_, 0.2);
    ASSERT_EQ(ns::testing::solve_body23(s(), 1, pose_.positions, pose_.quaternions, pose_.valid, 0, &out_), 0u);
    hand_ = read_records(s(), [](const NativeSolver& n) { return ns::layout_index_of(n, 26); });
  }
  NativeSolver* s() { return solver_.get(); }

  // A small triangle on the left hand around its position, and one on the hips `ahead` further
  // along z (its corners leaning by `tilt` along z), placed so the current pose skins them there.
  void install(double ahead, double tilt = 0.0) {
    const SolverOutput& o = out_;
    t::MeshBuild m;
    // The rest position of each bone is its current joint position, which makes the skinning of a
    // corner a plain rotation about that joint.
    for (uint32_t j = 0; j < o.jointCount; ++j)
      m.bones.insert(m.bones.end(), {o.jointPositions[j][0], o.jointPositions[j][1], o.jointPositions[j][2]});
    const double* h = o.jointPositions[hand_];
    const double centre[2][3] = {{h[0], h[1], h[2]}, {h[0], h[1], h[2] + ahead}};
    const int bones[2] = {hand_, 0};
    for (int k = 0; k < 2; ++k) {
      m.begin_group();
      uint32_t v[3];
      const double corner[3][2] = {{-0.5, -0.5}, {0.5, -0.5}, {0.0, 0.5}};
      for (int c = 0; c < 3; ++c) {
        // Corner x is -0.5, 0.5 and 0, so a tilt of 0.5 gives leans of -0.5, 0.5 and 0. They sum
        // to zero, which keeps the equal-weight sample of the body triangle `ahead` from the
        // hand's along z alone.
        const double lean = k == 1 ? tilt * corner[c][0] * 2 : 0.0;
        const Eigen::Vector3d wanted(centre[k][0] + corner[c][0], centre[k][1] + corner[c][1], centre[k][2] + lean);
        const double* q = o.jointRecords[bones[k]].worldRotation;
        // worldRotation is stored x, y, z, w, while Eigen's constructor takes w first.
        const Eigen::Quaterniond R(q[3], q[0], q[1], q[2]);
        const Eigen::Vector3d at(o.jointPositions[bones[k]][0], o.jointPositions[bones[k]][1],
                                 o.jointPositions[bones[k]][2]);
        // Undoes the skinning: posing gives at + R * (rest - at), so the rest corner is at + R^-1
        // * (wanted - at). For a unit quaternion the conjugate is the inverse.
        const Eigen::Vector3d rest = at + R.conjugate() * (wanted - at);
        const double p[3] = {rest.x(), rest.y(), rest.z()};
        v[c] = m.add_vertex(p, bones[k]);
      }
      m.add_triangle(v[0], v[1], v[2]);
      m.end_group();
    }
    build_ = m;
    const MeshDesc d = m.desc();
    SolverMesh* mesh = nullptr;
    ASSERT_EQ(mesh_create(&d, &mesh), 0u);
    ASSERT_EQ(ns::testing::install_model_mesh(s(), mesh, 9), 0u);
    mesh_free(mesh);
  }

  // A request that is current for a solve with the same sequence, as long as frame 1 and params 1
  // are the stored ones and `mesh` is the installed revision, 0 when there is none. Model sequence
  // 0 fits while no model block has been passed.
  ns::ContactRequest request(uint64_t sequence, uint64_t mesh) const {
    ns::ContactRequest q{};
    q.version = 1;
    q.size = sizeof q;
    q.enabled = 1;
    q.entry_count = 1;
    q.request_id = 77;
    q.sequence = sequence;
    q.frame_id = 1;
    q.params_id = 1;
    q.model_sequence = 0;
    q.mesh_revision = mesh;
    q.token_a = 5;
    q.token_b = 6;
    q.pair_budget = 100000;
    q.pair_capacity = 64;
    q.pair_tolerance = 1e-6;
    ns::ContactRequestEntry& e = q.entries[0];
    e.id = 3;
    e.side = 0;
    e.mode = 2;
    e.triangle_a = 0;
    e.triangle_b = 1;
    for (int k = 0; k < 3; ++k) e.weights_a[k] = e.weights_b[k] = 1.0 / 3;
    // Written as the remainder of 1 so that the weights sum to 1; contact_request_solve refuses a
    // sum that is off by 1e-9.
    e.weights_a[2] = e.weights_b[2] = 1.0 - 2.0 / 3;
    e.direction[2] = -1.0;
    e.target_offset[2] = -1.0;  // the hand's sample 1 cm short of the body's, along z
    e.tolerance = 0.05;
    e.max_step = 20;
    e.max_change = std::numbers::pi;
    e.pass_limit = 32;
    e.attempt_limit = 4096;
    return q;
  }
  uint32_t solve(uint64_t sequence, const ns::ContactRequest* q) {
    return ns::testing::solve_body23_with_request(s(), sequence, pose_.positions, pose_.quaternions, pose_.valid, 0,
                                                  &out_, nullptr, q);
  }
  ns::ContactRequestReport report() {
    return read_records(s(), [](const NativeSolver& n) { return n.optional.request_report_last; });
  }
  // Intersecting pairs of the model mesh skinned (by Eigen) for an output.
  std::set<std::pair<int, int>> intersections(const SolverOutput& o) const {
    using Kernel = CGAL::Simple_cartesian<double>;
    using Mesh = CGAL::Surface_mesh<Kernel::Point_3>;
    Mesh cg;
    std::vector<Mesh::Vertex_index> vs;
    for (const MeshVertex& v : build_.vertices) {
      // Each vertex hangs on one bone, so slot 0 alone gives its position.
      const int b = v.bones[0];
      const double* q = o.jointRecords[b].worldRotation;
      const Eigen::Quaterniond R(q[3], q[0], q[1], q[2]);
      const Eigen::Vector3d p =
          Eigen::Vector3d(o.jointPositions[b][0], o.jointPositions[b][1], o.jointPositions[b][2]) +
          R * Eigen::Vector3d(v.local[0][0], v.local[0][1], v.local[0][2]);
      vs.push_back(cg.add_vertex(Kernel::Point_3(p.x(), p.y(), p.z())));
    }
    for (uint32_t f = 0; f < build_.triangle_count(); ++f)
      cg.add_face(vs[build_.triangles[3 * f]], vs[build_.triangles[3 * f + 1]], vs[build_.triangles[3 * f + 2]]);
    std::vector<std::pair<Mesh::Face_index, Mesh::Face_index>> pairs;
    CGAL::Polygon_mesh_processing::self_intersections(cg, std::back_inserter(pairs));
    std::set<std::pair<int, int>> out;
    // The lower face index goes first, so a pair compares equal whichever way round CGAL reports
    // it.
    for (const auto& [a, b] : pairs) out.insert({std::min<int>(a.idx(), b.idx()), std::max<int>(a.idx(), b.idx())});
    return out;
  }

  SolverConfig config_{};
  t::SolverPtr solver_;
  t::Body23 pose_;
  SolverOutput out_{};
  int hand_ = -1;
  t::MeshBuild build_;
};

TEST_F(RequestStage, ReportsWithoutAModelMesh) {
  // A solve without a request still writes a report, stamped with the solve's sequence and the
  // stored frame and params ids, with request id 0.
  ASSERT_EQ(solve(2, nullptr), 0u);
  ns::ContactRequestReport r = report();
  EXPECT_EQ(r.two, 2u);
  EXPECT_EQ(r.one, 1u);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.sequence, 2u);
  EXPECT_EQ(r.frame_id, 1u);
  EXPECT_EQ(r.params_id, 1u);
  EXPECT_EQ(r.request_id, 0u);
  struct Case {
    const char* name;
    void (*edit)(ns::ContactRequest&);
    uint32_t status;
  };
  // Status 1 marks a request made for another sequence or mesh revision, 2 a malformed one, 5 a
  // good one with no mesh to work on, 0 a disabled one. In each case the solve itself returns 0: a
  // refused request does not fail the frame.
  const Case cases[] = {
      {"valid, no model mesh", [](ns::ContactRequest&) {}, 5},
      {"one behind", [](ns::ContactRequest& q) { --q.sequence; }, 1},
      {"other mesh revision", [](ns::ContactRequest& q) { q.mesh_revision = 9; }, 1},
      {"two entries on one side",
       [](ns::ContactRequest& q) {
         q.entry_count = 2;
         q.entries[1] = q.entries[0];
         // A new id, so that a repeated id is not what gets the request refused.
         q.entries[1].id = 4;
       },
       2},
      {"triangle A equal to B", [](ns::ContactRequest& q) { q.entries[0].triangle_b = 0; }, 2},
      {"reserved", [](ns::ContactRequest& q) { q.entries[0].reserved = 1; }, 2},
      {"size", [](ns::ContactRequest& q) { q.size = 488; }, 2},
      {"disabled with garbage",
       [](ns::ContactRequest& q) {
         q.enabled = 0;
         // The first 12 bytes are spared so that the 0 in enabled survives; garbage in the rest
         // shows that a disabled request is not examined further.
         std::memset(reinterpret_cast<unsigned char*>(&q) + 12, 0xEE, sizeof q - 12);
       },
       0},
  };
  // Sequence 2 was used above. Each request is built with the sequence of its own solve, so "one
  // behind" sends 3 to solve 4.
  uint64_t seq = 3;
  for (const Case& c : cases) {
    ns::ContactRequest q = request(seq, 0);
    c.edit(q);
    ASSERT_EQ(solve(seq, &q), 0u) << c.name;
    r = report();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.committed, 0u) << c.name;
    ++seq;
  }
  // The cache reset leaves 16 until the next frame.
  double carried[6] = {};
  ASSERT_EQ(solver_reset_history(s(), carried), 0u);
  EXPECT_EQ(report().status, 16u);
}

TEST_F(RequestStage, TheArmReachesTheBodyAndIsCommitted) {
  // The samples start at a separation of -8 along z and the request wants -1, so the offset error
  // begins at 7 and the hand has to travel 7 cm.
  install(8.0);
  const SolverOutput before = out_;
  ns::ContactRequest q = request(2, 9);
  ASSERT_EQ(solve(2, &q), 0u);
  const ns::ContactRequestReport r = report();
  ASSERT_EQ(r.status, 11u) << r.inner_status << " " << r.entries[0].code;
  EXPECT_EQ(r.committed, 1u);
  EXPECT_EQ(r.all_met, 1u);
  EXPECT_EQ(r.entries[0].changed, 1u);
  EXPECT_GT(r.entries[0].first_offset_error, 6.9);
  EXPECT_LE(r.entries[0].final_offset_error, 0.05);
  EXPECT_EQ(r.new_contacts, 0u);
  EXPECT_EQ(r.mesh_id, 9u);
  // The output's hand moved about 7 cm along z; the hips stayed.
  EXPECT_NEAR(out_.jointPositions[hand_][2] - before.jointPositions[hand_][2], 7.0, 0.2);
  EXPECT_EQ(std::memcmp(out_.jointPositions[0], before.jointPositions[0], sizeof(double) * 3), 0);
  EXPECT_TRUE(intersections(out_).empty());
  // A switched-on full-body model stops it.
  const SolverFrame f = t::make_frame(2, 4);
  const HumanParams p = t::make_params(2);
  const IkModelBlock model = t::make_model(2, 21, 1);
  SolverOutput o;
  ASSERT_EQ(solver_process_with_model(s(), &f, &p, &model, &o), 0u);
  q = request(3, 9);
  // The request follows the new ids. With the old ones it would be stale, and the report would not
  // show the model as the reason.
  q.frame_id = q.params_id = q.model_sequence = 2;
  ASSERT_EQ(solve(3, &q), 0u);
  EXPECT_EQ(report().status, 4u);
}

TEST_F(RequestStage, ANewContactIsNotCommitted) {
  // The tilt puts two body corners 0.5 cm to either side of the centre along z, so a hand triangle
  // brought to that centre cuts through it.
  install(8.0, 0.5);
  ns::ContactRequest q = request(2, 9);
  q.entries[0].target_offset[2] = 0;  // the samples meet: the triangles cross
  const SolverOutput before = out_;
  const auto crossing_before = intersections(before);
  ASSERT_EQ(solve(2, &q), 0u);
  const ns::ContactRequestReport r = report();
  EXPECT_EQ(r.status, 14u);
  EXPECT_EQ(r.committed, 0u);
  // The output is the frame's own.
  EXPECT_NEAR(out_.jointPositions[hand_][2], before.jointPositions[hand_][2], 1e-6);
  EXPECT_TRUE(crossing_before.empty());
  // The counts belong to the two poses compared: no crossing pair before the arm move, one after
  // it, and so one new contact.
  EXPECT_EQ(r.new_contacts, 1u);
  EXPECT_EQ(r.second_intersecting, 1u);
  EXPECT_EQ(r.first_intersecting, 0u);
}

}  // namespace
