// The contact-request solve on a small arm rig: the two sample points meet (checked by an
// independent numpy forward kinematics and skinning of the result), locked joints stay unturned,
// and the early outcomes (nothing to do, degenerate, outside a limit, unmovable, out of reach).
#include "solver_contact_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "solver_math.hpp"
#include "solver_mesh_fixture.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

// numpy's own forward kinematics and rigid skinning of the two sampled triangles: prints the
// distance between the samples' separation and the wanted offset, and the separation along the
// direction.
constexpr const char* kCheck = R"PY(
import sys
import numpy as np

def qmul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return np.array([aw*bx + ax*bw + ay*bz - az*by, aw*by - ax*bz + ay*bw + az*bx,
                     aw*bz + ax*by - ay*bx + az*bw, aw*bw - ax*bx - ay*by - az*bz])

def rot(q, v):
    x, y, z, w = q / np.linalg.norm(q)
    m = np.array([[1-2*(y*y+z*z), 2*(x*y-z*w), 2*(x*z+y*w)],
                  [2*(x*y+z*w), 1-2*(x*x+z*z), 2*(y*z-x*w)],
                  [2*(x*z-y*w), 2*(y*z+x*w), 1-2*(x*x+y*y)]])
    return m @ v

v = [float(x) for x in open(sys.argv[1]).read().split()]
n = int(v[0]); i = 1
parents = [int(x) for x in v[i:i+n]]; i += n
offsets = np.array(v[i:i+3*n]).reshape(n, 3); i += 3*n
root = np.array(v[i:i+3]); i += 3
local = np.array(v[i:i+4*n]).reshape(n, 4); i += 4*n
rest = np.array(v[i:i+3*n]).reshape(n, 3); i += 3*n
pos = np.zeros((n, 3)); wr = np.zeros((n, 4))
for b in range(n):
    q = local[b] / np.linalg.norm(local[b])
    if b == 0:
        pos[0] = root; wr[0] = q
    else:
        p = parents[b]
        pos[b] = pos[p] + rot(wr[p], offsets[b])
        wr[b] = qmul(wr[p], q); wr[b] /= np.linalg.norm(wr[b])
samples = []
for s in range(2):
    point = np.zeros(3)
    for k in range(3):
        bone = int(v[i]); corner = np.array(v[i+1:i+4]); w = v[i+4]; i += 5
        point += w * (pos[bone] + rot(wr[bone], corner - rest[bone]))
    samples.append(point)
target = np.array(v[i:i+3]); direction = np.array(v[i+3:i+6])
sep = samples[0] - samples[1]
print("%.17g %.17g" % (np.linalg.norm(sep - target), sep @ direction))
)PY";

// Body (bone 0) at the origin; upper arm (1), forearm (2) and hand (3) along +x. Triangle 0 is on
// the hand around (25, 0, 0), triangle 1 on the body around (15, 8, 0).
struct Arm {
  ns::ContactRigDesc desc{};
  // Arm owns both handles and frees them in its destructor, so an Arm must not be copied.
  SolverMesh* mesh = nullptr;
  ns::ContactRig* rig = nullptr;
  double rest[4][3] = {{0, 0, 0}, {5, 0, 0}, {15, 0, 0}, {25, 0, 0}};
  // With the weights from input() the samples are the centroids: about (25, -0.17, 0.07) on the
  // hand and (15, 7.83, -0.07) on the body, before the arm is bent.
  double corners[2][3][3] = {{{24.5, -0.5, 0}, {25.5, -0.5, 0}, {25, 0.5, 0.2}},
                             {{14.5, 7.5, 0}, {15.5, 7.5, 0}, {15, 8.5, -0.2}}};
  int bones[2] = {3, 0};

  Arm() {
    t::MeshBuild m;
    for (const auto& b : rest) m.bones.insert(m.bones.end(), {b[0], b[1], b[2]});
    for (int s = 0; s < 2; ++s) {
      m.begin_group();
      const uint32_t a = m.add_vertex(corners[s][0], bones[s]), b = m.add_vertex(corners[s][1], bones[s]),
                     c = m.add_vertex(corners[s][2], bones[s]);
      m.add_triangle(a, b, c);
      m.end_group();
    }
    const MeshDesc d = m.desc();
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
    // failed setup aborts.
    if (mesh_create(&d, &mesh) != 0) std::abort();
    desc.bone_count = 4;
    desc.parents[0] = -1;
    for (int b = 1; b < 4; ++b) {
      desc.parents[b] = b - 1;
      // Offsets are relative to the parent; with unrotated rest bones they are plain differences:
      // 5, 10 and 10 along x.
      for (int i = 0; i < 3; ++i) desc.offsets[b][i] = rest[b][i] - rest[b - 1][i];
    }
    if (ns::contact_rig_create(mesh, &desc, &rig) != 0) std::abort();
  }
  ~Arm() {
    // The rig was made from the mesh, so it goes first.
    ns::contact_rig_free(rig);
    mesh_free(mesh);
  }

  ns::ContactRequestInput input() const {
    ns::ContactRequestInput in{};
    for (auto& q : in.rotations) q[3] = 1.0;
    // A slightly bent elbow and wrist.
    in.rotations[2][2] = std::sin(0.15);
    in.rotations[2][3] = std::cos(0.15);
    // The quaternions hold half angles, so the elbow is turned 0.3 rad and the wrist -0.2 rad
    // about z.
    in.rotations[3][2] = std::sin(-0.1);
    in.rotations[3][3] = std::cos(-0.1);
    in.upper = 1;
    in.middle = 2;
    in.end = 3;
    // kind stays 0, so the limits do not hold yet; the unit rotations let a test switch one on by
    // setting kind alone.
    for (JointLimit& l : in.limits) {
      l.referenceRotation[3] = 1.0;
      l.frameB[3] = 1.0;
    }
    // Mode 2 brings the separation of sample A from sample B to target_offset, zero here, so the
    // samples are to coincide. Mode 1 asks only that the separation along direction reaches
    // target_distance.
    in.mode = 2;
    in.triangle_a = 0;
    in.triangle_b = 1;
    for (int k = 0; k < 3; ++k) in.weights_a[k] = in.weights_b[k] = 1.0 / 3;
    in.weights_a[2] = 1.0 - 2.0 / 3;
    in.weights_b[2] = in.weights_a[2];
    in.direction[0] = 1.0;
    in.tolerance = 0.01;
    in.pass_limit = 32;
    in.attempt_limit = 4096;
    in.max_step = 100;
    in.max_change = std::numbers::pi;
    return in;
  }

  // numpy's distance to the target offset and separation along the direction for a result.
  std::pair<double, double> numpy(const ns::ContactRequestInput& in, const ns::ContactRequestResult& r) const {
    // The values go out as one flat list whose order has to match the reads in kCheck: bone count,
    // parents, offsets, root, rotations, rest positions, three corners for each triangle, then
    // target and direction. Root and rotations come from the result, the rest from the arm and the
    // input.
    plimo::testsupport::TempDir dir;
    std::ofstream f(dir.path / "check.py");
    f << kCheck;
    f.close();
    std::ofstream v(dir.path / "values.txt");
    // 17 significant digits carry a double through text unchanged, which the 1e-9 comparisons rely
    // on.
    v.precision(17);
    v << 4;
    for (int b = 0; b < 4; ++b) v << ' ' << desc.parents[b];
    for (int b = 0; b < 4; ++b)
      for (double x : desc.offsets[b]) v << ' ' << x;
    for (double x : r.root) v << ' ' << x;
    for (int b = 0; b < 4; ++b)
      for (double x : r.rotations[b]) v << ' ' << x;
    for (const auto& b : rest)
      for (double x : b) v << ' ' << x;
    for (int s = 0; s < 2; ++s)
      for (int k = 0; k < 3; ++k) {
        v << ' ' << bones[s];
        for (double x : corners[s][k]) v << ' ' << x;
        v << ' ' << (s == 0 ? in.weights_a[k] : in.weights_b[k]);
      }
    for (double x : in.target_offset) v << ' ' << x;
    for (double x : in.direction) v << ' ' << x;
    v << '\n';
    v.close();
    const auto out = plimo::testsupport::run_program(
        {"/usr/bin/python3", (dir.path / "check.py").string(), (dir.path / "values.txt").string()}, dir.path, {},
        std::chrono::seconds(120));
    EXPECT_EQ(out.status, 0) << out.err;
    // NAN stays if the output cannot be read, and makes the callers' comparisons fail.
    double distance = NAN, along = NAN;
    std::sscanf(out.out.c_str(), "%lf %lf", &distance, &along);
    return {distance, along};
  }
};

TEST(ContactRequest, TheSamplesMeetByNumpy) {
  Arm arm;
  ns::ContactRequestInput in = arm.input();
  auto r = std::make_unique<ns::ContactRequestResult>();
  ASSERT_EQ(ns::contact_request_solve(arm.rig, &in, r.get()), 0u);
  EXPECT_EQ(r->status, 1u);
  EXPECT_EQ(r->satisfied, 1);
  EXPECT_EQ(r->attempted, 1);
  EXPECT_EQ(r->changed, 1);
  EXPECT_EQ(r->cached, 1);
  EXPECT_GT(r->attempts, 0u);
  // In the bent pose the separation is about (9.57, -5.04, 0.13), so the samples start roughly
  // 10.8 apart.
  EXPECT_GT(r->target_distance_start, 5.0);
  EXPECT_LE(r->target_distance_end, in.tolerance);
  const auto [distance, along] = arm.numpy(in, *r);
  EXPECT_LE(distance, in.tolerance);
  EXPECT_NEAR(distance, r->target_distance_end, 1e-9);
  EXPECT_NEAR(along, r->separation_end, 1e-9);
  // The body is untouched.
  EXPECT_EQ(std::memcmp(r->rotations[0], in.rotations[0], sizeof in.rotations[0]), 0);

  // A touch along +y at least 1 cm apart: the separation along the direction reaches it.
  ns::ContactRequestInput touch = arm.input();
  touch.mode = 1;
  touch.direction[0] = 0;
  // Sample A starts at a y of about 2.79 and B at 7.83, so along -y the separation is already near
  // 5.04, above the wanted 1.
  touch.direction[1] = -1;
  touch.target_distance = 1.0;
  ASSERT_EQ(ns::contact_request_solve(arm.rig, &touch, r.get()), 0u);
  EXPECT_EQ(r->status, 1u);
  const auto [unused, along_touch] = arm.numpy(touch, *r);
  EXPECT_GE(along_touch, 1.0 - touch.tolerance);
  // In mode 1 this is the shortfall: 0 as soon as the separation reaches the distance, however far
  // beyond it lies.
  EXPECT_EQ(r->target_distance_end, 0.0);
}

TEST(ContactRequest, LockedJointsStayUnturned) {
  Arm arm;
  auto r = std::make_unique<ns::ContactRequestResult>();
  // Bit j locks joint j of upper, middle, end; mask 5, for example, leaves only the elbow free. 0
  // locks nothing and 7 everything, which is the "all locked" case in EarlyOutcomes, so both are
  // left out.
  for (uint8_t mask = 1; mask < 7; ++mask) {
    ns::ContactRequestInput in = arm.input();
    for (int j = 0; j < 3; ++j) in.locks[j] = (mask >> j) & 1;
    ASSERT_EQ(ns::contact_request_solve(arm.rig, &in, r.get()), 0u) << int(mask);
    const uint32_t chain[3] = {in.upper, in.middle, in.end};
    for (int j = 0; j < 3; ++j) {
      if (in.locks[j] != 0) {
        EXPECT_LE(ns::quat_angle_between(r->rotations[chain[j]], in.rotations[chain[j]]), 1e-8) << int(mask) << j;
      }
    }
    // At least one turn must have been turned down because of a lock, and even an arm that cannot
    // reach its target must not end further from it.
    EXPECT_GT(r->rejected_lock, 0u) << int(mask);
    EXPECT_GE(r->target_distance_start, r->target_distance_end) << int(mask);
  }
  // A largest joint change of 0.05 rad holds every chain joint within it.
  ns::ContactRequestInput small = arm.input();
  // Far too little to reach the target: with about 20 from shoulder to hand and 10 from elbow to
  // hand, the hand moves some 1.5 at most against 10.8. The solve still returns 0, and only the
  // turn limit is checked.
  small.max_change = 0.05;
  ASSERT_EQ(ns::contact_request_solve(arm.rig, &small, r.get()), 0u);
  for (uint32_t b : {1u, 2u, 3u}) EXPECT_LE(ns::quat_angle_between(r->rotations[b], small.rotations[b]), 0.05 + 1e-8);
}

TEST(ContactRequest, EarlyOutcomes) {
  Arm arm;
  auto r = std::make_unique<ns::ContactRequestResult>();
  struct Case {
    const char* name;
    void (*edit)(ns::ContactRequestInput&);
    uint32_t status;
    uint8_t attempted;
  };
  // Each case settles without trying a turn, so attempts and changed stay 0. The result struct is
  // reused, so every solve has to write these fields again.
  const Case cases[] = {
      {"mode 0", [](ns::ContactRequestInput& in) { in.mode = 0; }, 0, 1},
      {"all locked", [](ns::ContactRequestInput& in) { in.locks[0] = in.locks[1] = in.locks[2] = 1; }, 6, 1},
      {"no change allowed", [](ns::ContactRequestInput& in) { in.max_change = 0; }, 6, 1},
      {"elbow outside its limit",
       [](ns::ContactRequestInput& in) {
         // Index 1 is the middle joint, bent by 0.3 rad, so a range of 0 puts the starting pose
         // outside.
         in.limits[1].kind = 1;  // enforcing, with every range and the cone at 0
       },
       7, 0},
      {"already met",
       [](ns::ContactRequestInput& in) {
         in.mode = 1;
         in.direction[0] = 1;
         // The separation along +x is about 9.57 at the start, already above 0.
         in.target_distance = 0;
       },
       1, 1},
  };
  for (const Case& c : cases) {
    ns::ContactRequestInput in = arm.input();
    c.edit(in);
    ASSERT_EQ(ns::contact_request_solve(arm.rig, &in, r.get()), 0u) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->attempted, c.attempted) << c.name;
    EXPECT_EQ(r->attempts, 0u) << c.name;
    EXPECT_EQ(r->changed, 0) << c.name;
  }
  // A target beyond the arm's reach is pulled onto the reach sphere.
  ns::ContactRequestInput far = arm.input();
  // The hand sample would have to be at x = 55, about 50 from the shoulder at x = 5, while upper
  // arm and forearm together span 20.
  far.target_offset[0] = 40;
  ASSERT_EQ(ns::contact_request_solve(arm.rig, &far, r.get()), 0u);
  EXPECT_EQ(r->reach_clamped, 1);
  EXPECT_NE(r->status, 1u);
  // The attempt limit ends the search.
  far.attempt_limit = 3;
  ASSERT_EQ(ns::contact_request_solve(arm.rig, &far, r.get()), 0u);
  EXPECT_EQ(r->status, 3u);
  EXPECT_EQ(r->attempts, 3u);
}

TEST(ContactRequest, RefusesBrokenInputs) {
  Arm arm;
  auto r = std::make_unique<ns::ContactRequestResult>();
  struct Case {
    const char* name;
    void (*edit)(ns::ContactRequestInput&);
  };
  // Each edit breaks one field of an otherwise accepted input. Some sit just past a value that
  // input() itself uses: 33 passes against 32, a step of 100.5 against 100. Bone 3 hangs on bone
  // 2, not on the upper arm 1, and the mesh has only triangles 0 and 1. The limits are checked
  // even with kind 0.
  const Case cases[] = {
      {"triangle A equal to B", [](ns::ContactRequestInput& in) { in.triangle_b = 0; }},
      {"triangle beyond the mesh", [](ns::ContactRequestInput& in) { in.triangle_b = 2; }},
      {"weights sum", [](ns::ContactRequestInput& in) { in.weights_a[0] += 1e-9; }},
      {"direction 1 + 2e-7", [](ns::ContactRequestInput& in) { in.direction[0] = 1 + 2e-7; }},
      {"middle not the upper's child", [](ns::ContactRequestInput& in) { in.middle = 3; }},
      {"upper at the root", [](ns::ContactRequestInput& in) { in.upper = 0; }},
      {"limit stiffness", [](ns::ContactRequestInput& in) { in.limits[2].stiffness[1] = 0.1; }},
      {"limit rest weight", [](ns::ContactRequestInput& in) { in.limits[0].restWeight = 0.5; }},
      {"mode 3", [](ns::ContactRequestInput& in) { in.mode = 3; }},
      {"tolerance 0", [](ns::ContactRequestInput& in) { in.tolerance = 0; }},
      {"33 passes", [](ns::ContactRequestInput& in) { in.pass_limit = 33; }},
      {"step 100.5", [](ns::ContactRequestInput& in) { in.max_step = 100.5; }},
      {"root 1e6+1", [](ns::ContactRequestInput& in) { in.root[1] = 1e6 + 1; }},
      {"rotation not unit", [](ns::ContactRequestInput& in) { in.rotations[0][3] = 1.001; }},
  };
  for (const Case& c : cases) {
    ns::ContactRequestInput in = arm.input();
    c.edit(in);
    // A return value of 1 means the input was refused; an accepted input that finds no solution
    // returns 0 and says so in status.
    EXPECT_EQ(ns::contact_request_solve(arm.rig, &in, r.get()), 1u) << c.name;
  }
  ns::ContactRequestInput in = arm.input();
  EXPECT_EQ(ns::contact_request_solve(nullptr, &in, r.get()), 1u);
  // Mode 0 checks only the root and the rotations.
  in.mode = 0;
  // In mode 2 equal triangles are refused, and so is a tolerance of 0.
  in.triangle_b = 0;
  in.tolerance = -1;
  EXPECT_EQ(ns::contact_request_solve(arm.rig, &in, r.get()), 0u);
  EXPECT_EQ(r->status, 0u);
}

}  // namespace
