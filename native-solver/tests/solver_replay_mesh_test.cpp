// tools/solver-replay with mesh contact: hands that cross into the body surface during a replayed
// motion keep their clearance in the joint records the program prints, and the mesh files and
// hand lists a user may get wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/solver_motion.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo_solver.h"
#include "solver_mesh_fixture.hpp"

namespace ts = plimo::testsupport;
namespace t = plimo::native_solver::test;

namespace {

struct Vec {
  double x = 0, y = 0, z = 0;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double norm(Vec a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

// v turned by the unit quaternion q = (x, y, z, w): v + 2w (u x v) + 2 u x (u x v).
Vec rotate(const double* q, Vec v, bool inverse = false) {
  const Vec u{inverse ? -q[0] : q[0], inverse ? -q[1] : q[1], inverse ? -q[2] : q[2]};
  const double w = q[3];
  const Vec c{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
  const Vec cc{u.y * c.z - u.z * c.y, u.z * c.x - u.x * c.z, u.x * c.y - u.y * c.x};
  return {v.x + 2 * (w * c.x + cc.x), v.y + 2 * (w * c.y + cc.y), v.z + 2 * (w * c.z + cc.z)};
}

// One printed joint record: position in centimetres and world quaternion.
struct Joint {
  Vec at;
  double world[4];
};

// Every line's joint records by (actor, sequence), parsed from the program's JSON lines.
std::map<std::pair<int, int>, std::vector<Joint>> joint_records(const std::string& text, int& status_zero) {
  std::map<std::pair<int, int>, std::vector<Joint>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t j = line.find("\"joints\":[");
    if (j == std::string::npos) {
      const size_t s = line.find("\"status\":[");
      if (s != std::string::npos) status_zero = std::atoi(line.c_str() + s + 10);
      continue;
    }
    const int actor = std::atoi(line.c_str() + line.find("\"actor\":") + 8);
    const int seq = std::atoi(line.c_str() + line.find("\"seq\":") + 6);
    std::vector<double> values;
    for (const char* p = line.c_str() + j + 10; *p != '\0';) {
      if (*p == '-' || (*p >= '0' && *p <= '9')) {
        char* end = nullptr;
        values.push_back(std::strtod(p, &end));
        p = end;
      } else {
        ++p;
      }
    }
    std::vector<Joint>& joints = out[{actor, seq}];
    for (size_t k = 0; k + 11 <= values.size(); k += 11) {
      Joint jr;
      // Records hold metres.
      jr.at = {100 * values[k], 100 * values[k + 1], 100 * values[k + 2]};
      std::copy_n(&values[k + 7], 4, jr.world);
      joints.push_back(jr);
    }
  }
  return out;
}

// A mesh file as the program reads it: the description's bytes (pointers zero), then its arrays.
void write_mesh(const std::string& path, const t::MeshBuild& m) {
  MeshDesc d = m.desc();
  d.bonePositions = nullptr;
  d.vertices = nullptr;
  d.triangles = nullptr;
  d.groups = nullptr;
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(&d), sizeof d);
  f.write(reinterpret_cast<const char*>(m.bones.data()), static_cast<std::streamsize>(m.bones.size() * 8));
  f.write(reinterpret_cast<const char*>(m.vertices.data()),
          static_cast<std::streamsize>(m.vertices.size() * sizeof(MeshVertex)));
  f.write(reinterpret_cast<const char*>(m.triangles.data()), static_cast<std::streamsize>(m.triangles.size() * 4));
  f.write(reinterpret_cast<const char*>(m.groups.data()),
          static_cast<std::streamsize>(m.groups.size() * sizeof(MeshGroup)));
}

// Sample points of a hand, in its own frame (centimetres).
Vec sample_offset(int k) { return {1.2 * std::cos(k * 0.63), 1.2 * std::sin(k * 0.63), 0.4 * (k % 3 - 1)}; }
constexpr int kSamples = 10;

class SolverReplayMesh : public ::testing::Test {
 protected:
  ts::RunResult replay(std::vector<std::string> args) {
    args.insert(args.begin(), PLIMO_SOLVER_REPLAY);
    return ts::run_program(args, dir_.path, {}, std::chrono::seconds(120));
  }
  std::string path(const char* name) const { return (dir_.path / name).string(); }

  // Generated motion (arms crossed in front of the chest, then held) and its layout indices.
  void generate(int count) {
    const auto gen = replay({"generate", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--layout", "0",
                             "--motion", "arms-crossed", "--count", std::to_string(count)});
    ASSERT_EQ(gen.status, 0) << gen.err;
    int32_t ids[SOLVER_MAX_JOINTS], parents[SOLVER_MAX_JOINTS];
    joint_count_ = ts::solver_layout(0, ids, parents);
    ids_.assign(ids, ids + joint_count_);
    auto index = [&](int32_t id) { return static_cast<int>(std::find(ids_.begin(), ids_.end(), id) - ids_.begin()); };
    for (int side = 0; side < 2; ++side) {
      upper_[side] = index(side == 0 ? 24 : 29);
      lower_[side] = index(side == 0 ? 25 : 30);
      hand_[side] = index(side == 0 ? 26 : 31);
      ASSERT_LT(hand_[side], static_cast<int>(joint_count_));
      ASSERT_LT(lower_[side], static_cast<int>(joint_count_));
      ASSERT_LT(upper_[side], static_cast<int>(joint_count_));
    }
  }

  // The sample mesh: kSamples points rigid on each hand (left first); the contact surface: a
  // closed sphere on the hips (bone 0) with its outside facing out. Both have a bone per joint.
  void write_meshes(const std::vector<Joint>& rest, Vec center_on_hips, double radius) {
    t::MeshBuild samples;
    for (const Joint& j : rest) samples.bones.insert(samples.bones.end(), {j.at.x, j.at.y, j.at.z});
    samples.begin_group();
    for (int side = 0; side < 2; ++side) {
      for (int k = 0; k < kSamples; ++k) {
        MeshVertex v{};
        v.bones[0] = hand_[side];
        v.weights[0] = 1.0;
        const Vec d = sample_offset(k);
        v.local[0][0] = d.x;
        v.local[0][1] = d.y;
        v.local[0][2] = d.z;
        samples.vertices.push_back(v);
      }
    }
    for (uint32_t k = 0; k + 2 < samples.vertices.size(); k += 3) samples.add_triangle(k, k + 1, k + 2);
    samples.end_group();
    write_mesh(path("sample.mesh"), samples);

    t::MeshBuild body;
    body.bones = samples.bones;
    const double c[3] = {body.bones[0] + center_on_hips.x, body.bones[1] + center_on_hips.y,
                         body.bones[2] + center_on_hips.z};
    body.add_sphere(c, radius, 48, 64, 0);
    for (size_t k = 0; k < body.triangles.size(); k += 3) std::swap(body.triangles[k + 1], body.triangles[k + 2]);
    write_mesh(path("body.mesh"), body);
  }

  std::vector<std::string> mesh_args() const {
    std::string left, right;
    for (int k = 0; k < kSamples; ++k) {
      left += (k ? "," : "") + std::to_string(k);
      right += (k ? "," : "") + std::to_string(kSamples + k);
    }
    return {"--sample-mesh",     path("sample.mesh"),
            "--contact-surface", path("body.mesh"),
            "--left-hand",       left,
            "--right-hand",      right};
  }

  // The smallest distance of a hand's sample points outside the true sphere (negative: inside).
  double clearance(const std::vector<Joint>& joints, int side, Vec center_on_hips, double radius) const {
    const Joint& hips = joints[0];
    const Joint& hand = joints[static_cast<size_t>(hand_[side])];
    const Vec c = hips.at + rotate(hips.world, center_on_hips);
    double best = 1e300;
    for (int k = 0; k < kSamples; ++k)
      best = std::min(best, norm(hand.at + rotate(hand.world, sample_offset(k)) - c) - radius);
    return best;
  }

  ts::TempDir dir_;
  uint32_t joint_count_ = 0;
  std::vector<int32_t> ids_;
  int upper_[2] = {-1, -1}, lower_[2] = {-1, -1}, hand_[2] = {-1, -1};
};

TEST_F(SolverReplayMesh, HandsPushedIntoTheBodyKeepTheirClearance) {
  constexpr int kFrames = 180;  // 1 s crossing the arms, then 0.5 s held
  generate(kFrames);
  const auto free_run =
      replay({"run", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--unpaced", "--joints"});
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  int solved = -1;
  const auto free_joints = joint_records(free_run.out, solved);
  ASSERT_EQ(free_joints.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(solved, kFrames);
  const std::vector<Joint>& first = free_joints.at({0, 1});
  const std::vector<Joint>& last = free_joints.at({0, kFrames});
  ASSERT_EQ(first.size(), joint_count_);

  // A sphere on the hips around the chest that swallows both crossed hands by 4 cm at the end.
  const int chest = 3;
  const Vec center_on_hips = rotate(last[0].world, last[chest].at - last[0].at, true);
  double radius = 0;
  for (int side = 0; side < 2; ++side) radius = std::max(radius, 4.0 + clearance(last, side, center_on_hips, 0.0));
  write_meshes(first, center_on_hips, radius);
  // The replayed motion as it comes: free at the start, inside at the end.
  for (int side = 0; side < 2; ++side) {
    EXPECT_GT(clearance(first, side, center_on_hips, radius), 5.0);
    EXPECT_LT(clearance(last, side, center_on_hips, radius), -3.9);
  }

  std::vector<std::string> args = {"run",       "--config", path("c.bin"), "--frames", path("f.jsonl"),
                                   "--unpaced", "--joints", "--actors",    "2"};
  for (const std::string& a : mesh_args()) args.push_back(a);
  const auto run = replay(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto joints = joint_records(run.out, solved);
  ASSERT_EQ(joints.size(), 2u * kFrames);
  ASSERT_EQ(solved, 2 * kFrames);

  // The stage keeps the triangulated surface's clearance at -0.5 cm or better; the inscribed
  // triangles lie inside the true sphere by at most radius (1 - cos(pi / 48)).
  const double facets = radius * (1 - std::cos(M_PI / 48));
  double deepest = 0;
  for (int actor = 0; actor < 2; ++actor) {
    for (int seq = 1; seq <= kFrames; ++seq) {
      const std::vector<Joint>& got = joints.at({actor, seq});
      const std::vector<Joint>& free = free_joints.at({0, seq});
      ASSERT_EQ(got.size(), joint_count_);
      for (int side = 0; side < 2; ++side) {
        const double c = clearance(got, side, center_on_hips, radius);
        deepest = std::min(deepest, clearance(free, side, center_on_hips, radius));
        EXPECT_GE(c, -0.5 - facets) << actor << " " << seq << " " << side;
        // The arm keeps its upper arm and forearm: shoulder to elbow to wrist.
        const size_t e = static_cast<size_t>(upper_[side]), d = static_cast<size_t>(lower_[side]),
                     h = static_cast<size_t>(hand_[side]);
        EXPECT_NEAR(norm(got[h].at - got[d].at), norm(free[h].at - free[d].at), 1e-6) << seq;
        EXPECT_NEAR(norm(got[d].at - got[e].at), norm(free[d].at - free[e].at), 1e-6) << seq;
        // Held still against the surface, the hand settles on it.
        if (seq == kFrames) {
          EXPECT_GE(c, -0.01 - facets) << actor << " " << side;
        }
      }
      // Only the elbows and hands move.
      for (size_t j = 0; j < joint_count_; ++j)
        if (ids_[j] != 25 && ids_[j] != 26 && ids_[j] != 30 && ids_[j] != 31) {
          EXPECT_LT(norm(got[j].at - free[j].at), 1e-9) << seq << " " << j;
        }
    }
  }
  EXPECT_LT(deepest, -3.9);
}

TEST_F(SolverReplayMesh, MeshFilesAndHandListsAUserMayGetWrong) {
  generate(3);
  int solved = -1;
  const auto free_run =
      replay({"run", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--unpaced", "--joints"});
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  const std::vector<Joint> rest = joint_records(free_run.out, solved).at({0, 1});
  write_meshes(rest, {0, 40, 0}, 20);
  std::ifstream in(path("sample.mesh"), std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  };
  // A vertex whose weights sum to 0.5; a mesh of one bone where the solver has a bone per joint.
  std::string half = good;
  const double w = 0.5;
  std::memcpy(&half[sizeof(MeshDesc) + 8 * 3 * joint_count_ + offsetof(MeshVertex, weights)], &w, sizeof w);
  t::MeshBuild one = t::bones_only(1);
  one.begin_group();
  const double p[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  for (const auto& q : p) one.add_vertex(q, 0);
  one.add_triangle(0, 1, 2);
  one.end_group();
  write_mesh(path("one.mesh"), one);

  struct Case {
    std::string sample, left;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {write("short.mesh", good.substr(0, good.size() - 1)), "0,1", 1, "not a mesh file"},
      {write("tiny.mesh", good.substr(0, 40)), "0,1", 1, "not a mesh file"},
      {write("long.mesh", good + "x"), "0,1", 1, "not a mesh file"},
      {path("missing.mesh"), "0,1", 1, "cannot be read"},
      {write("half.mesh", half), "0,1", 1, "mesh_create refused the sample mesh: 1"},
      {path("one.mesh"), "0,1", 1, "solver_set_meshes refused the meshes or the hands' vertex lists: 1"},
      {path("sample.mesh"), "0," + std::to_string(2 * kSamples), 1,
       "solver_set_meshes refused the meshes or the hands' vertex lists: 1"},
      {path("sample.mesh"), "0,1.5", 2, "usage"},
      {path("sample.mesh"), "-1", 2, "usage"},
  };
  for (const Case& c : cases) {
    const auto r =
        replay({"run", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--unpaced", "--sample-mesh", c.sample,
                "--contact-surface", path("body.mesh"), "--left-hand", c.left, "--right-hand", "3"});
    EXPECT_EQ(r.status, c.status) << c.sample << " " << c.left;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.sample << " " << c.left << ": " << r.err;
  }
  // Mesh contact needs both meshes and both lists.
  const auto partial = replay({"run", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--unpaced",
                               "--sample-mesh", path("sample.mesh"), "--left-hand", "0"});
  EXPECT_EQ(partial.status, 2);
  // A broken contact surface names itself.
  const auto surface = replay({"run", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--unpaced",
                               "--sample-mesh", path("sample.mesh"), "--contact-surface", write("half2.mesh", half),
                               "--left-hand", "0", "--right-hand", "1"});
  EXPECT_EQ(surface.status, 1);
  EXPECT_NE(surface.err.find("mesh_create refused the contact surface: 1"), std::string::npos) << surface.err;
}

}  // namespace
