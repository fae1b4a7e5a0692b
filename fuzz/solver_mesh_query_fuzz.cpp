// Builds a small triangle mesh from the input (shared and loose vertices on two bones), poses it
// twice, and runs the closest-point query and the self-contact query with input-made points and
// parameters: the query agrees with a loop over every triangle, and a conclusive static
// self-contact reports exactly the pairs that a test of every pair reports.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "plimo_solver.h"
#include "solver_mesh.hpp"
#include "solver_mesh_fixture.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

// Past the end of the input every byte reads as 0, which makes coord() give -8, so any input
// length yields a full mesh and query.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Spans -8 to 7.9375 in steps of 1/16 (byte 128 is 0). So coarse a grid makes coinciding points
  // and equal distances likely.
  double coord() { return (static_cast<int>(byte()) - 128) / 16.0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Names the broken promise's line before the crash.
void check_at(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "broken promise at line %d\n", line);
  std::abort();
}
#define check(ok) check_at((ok), __LINE__)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  t::MeshBuild b = t::bones_only(2);
  b.bones = {0, 0, 0, 0, 0, 0};
  const uint32_t vertices = 3 + in.byte() % 30;
  const uint32_t triangles = 1 + in.byte() % 40;
  b.begin_group();
  for (uint32_t v = 0; v < vertices; ++v) {
    const double p[3] = {in.coord(), in.coord(), in.coord()};
    // A triangle whose vertices follow different bones changes shape when bone 1 moves, while bone
    // 0 stays put.
    b.add_vertex(p, in.byte() % 2);
  }
  for (uint32_t k = 0; k < triangles; ++k)
    b.add_triangle(in.byte() % vertices, in.byte() % vertices, in.byte() % vertices);
  b.end_group();
  const MeshDesc desc = b.desc();
  SolverMesh* mesh = nullptr;
  // Every value above is within the documented ranges, so here a refusal is a failure, not an
  // accepted outcome.
  check(mesh_create(&desc, &mesh) == 0);
  // The second round leaves an earlier pose behind the current one, which a swept self-contact
  // query can start from.
  for (int round = 0; round < 2; ++round) {
    const double half = in.coord() / 8.0;
    const double pos[6] = {0, 0, 0, in.coord(), in.coord(), in.coord()};
    // Bone 1 turns about y by twice half, up to 2 radians either way. Sine and cosine of one angle
    // already form a unit quaternion, so nothing is normalised.
    const double rot[8] = {0, 0, 0, 1, 0, std::sin(half), 0, std::cos(half)};
    MeshPoseResult r{};
    check(ns::mesh_update_pose(mesh, 2, pos, rot, 1, &r) == 0);
  }

  const uint32_t n = 1 + in.byte() % 8;
  std::vector<double> points;
  for (uint32_t i = 0; i < 3 * n; ++i) points.push_back(in.coord());
  const double max_distance = in.byte() / 8.0;
  std::vector<MeshQueryHit> hits(n);
  check(mesh_query(mesh, -1, points.data(), n, max_distance, hits.data()) == 0);
  for (uint32_t i = 0; i < n; ++i) {
    // The loop compares squared distances, starting from the search limit, so anything farther is
    // never taken.
    double best = max_distance * max_distance;
    int32_t nearest = -1;
    for (uint32_t k = 0; k < mesh->triangle_count; ++k) {
      const uint32_t* tri = mesh->triangles + 3 * k;
      const auto c = ns::closest_point_on_triangle(&points[3 * i], mesh->positions + 3 * tri[0],
                                                   mesh->positions + 3 * tri[1], mesh->positions + 3 * tri[2]);
      double x = 0;
      for (int a = 0; a < 3; ++a) x += (c.point[a] - points[3 * i + a]) * (c.point[a] - points[3 * i + a]);
      // The strict comparison keeps the lower triangle on a tie. The second half admits a triangle
      // lying exactly at the limit: with a limit of 2, best starts at 4 and the first triangle
      // with x equal to 4 is taken, a later equal one is not.
      if (x < best || (x == best && nearest < 0)) {
        best = x;
        nearest = static_cast<int32_t>(k);
      }
    }
    // Prints the mismatch only when the variable is set; the checks after it decide the outcome.
    if (hits[i].triangle != nearest && std::getenv("MESH_FUZZ_DEBUG")) {
      std::fprintf(stderr, "hit %d nearest %d best %.17g hitdist2 %.17g\n", hits[i].triangle, nearest, best,
                   hits[i].distance * hits[i].distance);
      for (int32_t k : {hits[i].triangle, nearest}) {
        if (k < 0) continue;
        const uint32_t* tri = mesh->triangles + 3 * k;
        for (int c = 0; c < 3; ++c)
          std::fprintf(stderr, "  t%d v%u %.17g %.17g %.17g\n", k, tri[c], mesh->positions[3 * tri[c]],
                       mesh->positions[3 * tri[c] + 1], mesh->positions[3 * tri[c] + 2]);
      }
      std::fprintf(stderr, "  p %.17g %.17g %.17g\n", points[3 * i], points[3 * i + 1], points[3 * i + 2]);
    }
    // Indices can be compared exactly because both sides give equal distances to the lower
    // triangle.
    check(hits[i].triangle == nearest);
    check(hits[i].found == (nearest >= 0 ? 1u : 0u));
  }

  ns::SelfContactParams p{};
  p.version = 1;
  p.size = 48;
  p.swept = in.byte() % 2;
  p.skip_adjacent = in.byte() % 2;
  // 1..200 tests, while 40 triangles make 780 pairs, so the budget can run out before the query is
  // done.
  p.pair_budget = 1 + in.byte() % 200;
  p.sweep_iterations = 1 + in.byte() % 64;
  p.mask_a = in.byte() % 3;
  p.mask_b = in.byte() % 3;
  p.contact_distance = in.byte() / 64.0;
  // The added 1e-9 keeps the tolerance above zero when the byte is 0.
  p.tolerance = 1e-9 + in.byte() / 1024.0;
  const uint32_t capacity = 1 + in.byte() % 64;
  std::vector<ns::SelfContactItem> items(capacity);
  ns::SelfContactStats st{};
  check(ns::mesh_self_contact_query(mesh, &p, items.data(), capacity, &st) == 0);
  check(st.one == 1 && st.items <= capacity && st.pair_tests <= p.pair_budget);
  // Conclusive must mean that nothing was cut short: no budget or capacity limit reached and no
  // pair left unresolved.
  check(st.conclusive == (st.budget_reached == 0 && st.capacity_reached == 0 && st.unresolved == 0 ? 1u : 0u));
  for (uint32_t i = 0; i < st.items; ++i) {
    const auto& it = items[i];
    // The lower index comes first, so a pair has one spelling and no triangle is paired with
    // itself. The comparison of sets below relies on this.
    check(it.triangle_a < it.triangle_b && it.triangle_b < mesh->triangle_count);
    check(it.contact >= 1 && it.contact <= 4 && it.feature >= 1 && it.feature <= 3);
    check(it.time >= 0.0 && it.time <= 1.0 && std::isfinite(it.distance));
  }
  // The loop over every pair applies no masks and no earlier pose, so it is comparable only when
  // the query used neither. An inconclusive query may lack pairs.
  if (st.conclusive && st.previous_used == 0 && p.mask_a == 0 && p.mask_b == 0) {
    std::set<std::pair<uint32_t, uint32_t>> walk, all;
    for (uint32_t i = 0; i < st.items; ++i) walk.insert({items[i].triangle_a, items[i].triangle_b});
    for (uint32_t a = 0; a < mesh->triangle_count; ++a)
      for (uint32_t c = a + 1; c < mesh->triangle_count; ++c) {
        uint32_t share = 0;
        ns::mesh_triangles_share_vertex(mesh, a, c, &share);
        // Leaves out the pairs that the query was told to skip; otherwise neighbours touching at a
        // shared vertex could appear in one set only.
        if (p.skip_adjacent && share) continue;
        ns::SelfContactItem it{};
        if (ns::triangle_pair_sweep_test(*mesh, a, c, false, p, it)) all.insert({a, c});
      }
    // Equality catches missed pairs as well as extra ones; the order of the items does not matter.
    check(walk == all);
  }
  mesh_free(mesh);
  return 0;
}
