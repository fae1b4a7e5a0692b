// Self-contact of one posed mesh: a walk of the box trees for candidate triangle pairs, each
// settled by exact closest features, statically or by conservative advancement along the motion
// from the previous pose.
#include <algorithm>
#include <cmath>
#include <limits>

#include "solver_math.hpp"
#include "solver_mesh.hpp"

namespace plimo::native_solver {

namespace {

// Finds pairs of triangles of one posed mesh that cross or come within a contact distance, and
// writes one item per pair found. Triangles are taken in index order and each is walked against
// the box trees of the groups, so a pair is met once, from its lower index. The box filters share
// one margin, at least as wide as what the exact test accepts, so they only save work. Surviving
// pairs go to the sweep test, which moves time from the previous pose (0) to the current pose (1)
// and asks for the closest features at each stop. The mesh is only read.
constexpr double inf = std::numeric_limits<double>::infinity();

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void sub(double out[3], const double* a, const double* b) {
  for (int i = 0; i < 3; ++i) out[i] = a[i] - b[i];
}
void cross(double out[3], const double* a, const double* b) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}
double dist(const double* a, const double* b) {
  double d[3];
  sub(d, a, b);
  return std::sqrt(dot(d, d));
}

// The squared normal is compared with the squared edge lengths, so the answer does not depend on
// the triangle's size. Two unit edges meeting at a sine of 1e-13 give 1e-26, below 1e-24, and
// count as degenerate.
bool triangle_degenerate(const double t[3][3]) {
  double e1[3], e2[3], n[3];
  sub(e1, t[1], t[0]);
  sub(e2, t[2], t[0]);
  cross(n, e1, e2);
  const double h = std::max(dot(e1, e1), dot(e2, e2));
  return h == 0.0 || dot(n, n) <= 1e-24 * h * h;
}

// Vertices move in straight lines between the poses, so a box around both end positions holds the
// whole path. The previous positions are read only when swept is true.
MeshBox triangle_swept_box(const SolverMesh& m, uint32_t t, bool swept) {
  MeshBox b{{inf, inf, inf, -inf, -inf, -inf}};
  const uint32_t* tri = m.triangles + 3 * static_cast<size_t>(t);
  for (int c = 0; c < 3; ++c) {
    for (int pass = 0; pass < (swept ? 2 : 1); ++pass) {
      const double* p = (pass == 0 ? m.positions : m.previous) + 3 * static_cast<size_t>(tri[c]);
      for (int a = 0; a < 3; ++a) {
        b.v[a] = std::min(b.v[a], p[a]);
        b.v[3 + a] = std::max(b.v[3 + a], p[a]);
      }
    }
  }
  return b;
}

// The margin is applied per axis, so boxes apart diagonally can still pass. The test is inclusive:
// with a margin of 0.1, a box ending at x = 1 and one starting at x = 1.05 overlap.
bool boxes_overlap(const MeshBox& a, const MeshBox& b, double margin) {
  for (int i = 0; i < 3; ++i)
    if (a.v[i] - margin > b.v[3 + i] || b.v[i] - margin > a.v[3 + i]) return false;
  return true;
}

// The current and previous boxes share node numbers, so their union bounds the node's triangles
// over the whole motion.
MeshBox node_box(const SolverMesh& m, uint32_t node, bool swept) {
  MeshBox b = m.boxes[node];
  if (swept)
    for (int a = 0; a < 3; ++a) {
      b.v[a] = std::min(b.v[a], m.previous_boxes[node].v[a]);
      b.v[3 + a] = std::max(b.v[3 + a], m.previous_boxes[node].v[3 + a]);
    }
  return b;
}

// A direct-mapped cache on the low eight bits of the triangle index: triangles 5 and 261 compete
// for slot 5, and the later one overwrites the earlier. The tag holds neither the mesh nor the
// swept flag, so one cache must serve a single query. A returned reference holds only until the
// next get.
struct BoxCache {
  uint32_t tags[256];
  MeshBox boxes[256];
  BoxCache() { std::fill_n(tags, 256, 0xFFFFFFFFu); }
  const MeshBox& get(const SolverMesh& m, uint32_t t, bool swept) {
    const uint32_t slot = t & 255u;
    if (tags[slot] != t) {
      tags[slot] = t;
      boxes[slot] = triangle_swept_box(m, t, swept);
    }
    return boxes[slot];
  }
};

// Where a triangle of group g could meet a partner: the box around the root boxes of the groups
// holding a partner flag that meet g's root box (which holds every triangle's box). A triangle
// whose box misses it, or every triangle of a group without one, finds nothing in the walk below,
// so it is skipped before the walk; the items and their order stay the same.
bool group_reach(const SolverMesh& m, uint32_t g, uint32_t mask_a, uint32_t mask_b, bool swept, double margin,
                 MeshBox& reach) {
  const uint32_t root = m.group_roots[g];
  const uint32_t flags = m.nodes[root].flags;
  // The flag bits a partner may carry. With mask_a 1 and mask_b 2, flags 1 give partners 2, flags
  // 2 give 1 and flags 3 give 3. The root's flags combine those of its triangles, so this is a
  // superset of what any one triangle of the group allows.
  const uint32_t partners = ((mask_b & flags) != 0 ? mask_a : 0u) | ((mask_a & flags) != 0 ? mask_b : 0u);
  if (partners == 0) return false;
  const MeshBox box = node_box(m, root, swept);
  bool any = false;
  // The group itself is included, since its triangles may also touch each other.
  for (uint32_t h = 0; h < m.group_count; ++h) {
    const uint32_t other = m.group_roots[h];
    if ((partners & m.nodes[other].flags) == 0) continue;
    const MeshBox b = node_box(m, other, swept);
    if (!boxes_overlap(box, b, margin)) continue;
    if (!any) {
      reach = b;
      any = true;
      continue;
    }
    for (int a = 0; a < 3; ++a) {
      reach.v[a] = std::min(reach.v[a], b.v[a]);
      reach.v[3 + a] = std::max(reach.v[3 + a], b.v[3 + a]);
    }
  }
  return any;
}

// Compares vertex indices, not positions: two triangles meeting at separate vertices with equal
// coordinates do not count as adjacent.
bool share_vertex(const SolverMesh& m, uint32_t a, uint32_t b) {
  const uint32_t* ta = m.triangles + 3 * static_cast<size_t>(a);
  const uint32_t* tb = m.triangles + 3 * static_cast<size_t>(b);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (ta[i] == tb[j]) return true;
  return false;
}

// Returns SOLVER_INVALID before writing anything if an argument is out of range. Otherwise stats
// are written once at the end, and only the first st.items entries of items are filled. Reaching
// the budget or the capacity still returns SOLVER_OK; the caller must read conclusive to learn
// whether the list is complete.
uint32_t query(const SolverMesh* mesh, const SelfContactParams* params, SelfContactItem* items, uint32_t capacity,
               SelfContactStats* stats, const uint8_t* tri_changed, const uint8_t* node_changed) {
  if (mesh == nullptr || mesh->pose_number == 0 || !self_contact_params_validate(params) || items == nullptr ||
      stats == nullptr || capacity < 1 || capacity > 1000000)
    return SOLVER_INVALID;
  const SolverMesh& m = *mesh;
  const bool masked = tri_changed != nullptr;
  // A sweep asked for without a kept previous pose becomes a static query, which previous_used
  // reports as 0.
  const bool swept = params->swept != 0 && m.previous_kept != 0;
  SelfContactStats st{};
  st.one = 1;
  st.previous_used = swept ? 1 : 0;
  st.conclusive = 1;
  st.pose_number = m.pose_number;
  st.previous_pose_number = swept ? m.previous_pose_number : 0;

  double scale = 1.0;
  for (uint32_t g = 0; g < m.group_count; ++g) {
    for (double x : m.boxes[m.group_roots[g]].v) scale = std::max(scale, std::fabs(x));
    if (swept)
      for (double x : m.previous_boxes[m.group_roots[g]].v) scale = std::max(scale, std::fabs(x));
  }
  // This must not fall below the contact distance plus tolerance used by triangle_pair_sweep_test,
  // or the boxes would drop pairs that test accepts. The term with scale covers that test's
  // rounding allowance, which also grows with the coordinates.
  const double margin = std::max(1e-10 * scale, params->tolerance) + params->contact_distance;
  const uint32_t mask_a = params->mask_a == 0 ? 127u : params->mask_a;
  const uint32_t mask_b = params->mask_b == 0 ? 127u : params->mask_b;

  BoxCache cache;
  bool stop = false;
  uint32_t current_group = 0xFFFFFFFFu;
  MeshBox reach{};
  for (uint32_t t = 0; t < m.triangle_count && !stop; ++t) {
    const uint32_t gt = m.triangle_group[t];
    if (gt != current_group) {
      current_group = gt;
      const MeshGroup& group = m.groups[gt];
      if (!group_reach(m, gt, mask_a, mask_b, swept, margin, reach)) {
        // Jumps to the group's last triangle and lets the loop step past it: a first triangle of
        // 100 and a count of 50 give 149, then 150. This relies on a group's triangles being
        // contiguous. The maximum keeps t from moving backwards.
        t = std::max(t, group.firstTriangle + group.triangleCount - 1);
        continue;
      }
    }
    const uint32_t ft = m.triangle_flags[t];
    const uint32_t partners = ((mask_b & ft) != 0 ? mask_a : 0u) | ((mask_a & ft) != 0 ? mask_b : 0u);
    if (partners == 0) continue;
    const bool t_changed = masked && tri_changed[t] != 0;
    const MeshBox tbox = triangle_swept_box(m, t, swept);
    if (!boxes_overlap(tbox, reach, margin)) continue;
    for (uint32_t g = 0; g < m.group_count && !stop; ++g) {
      // Popping an inner node and pushing two children grows the stack by at most one per level,
      // so 64 entries suffice for up to 63 levels of inner nodes.
      uint32_t stack[64];
      uint32_t depth = 0;
      stack[depth++] = m.group_roots[g];
      while (depth > 0 && !stop) {
        const uint32_t ni = stack[--depth];
        const MeshTreeNode& node = m.nodes[ni];
        if ((partners & node.flags) == 0) continue;
        // In a masked query a pair is skipped only if neither triangle changed. A changed t
        // therefore walks the full trees, while an unchanged t needs only nodes marked as changed.
        // A node above a changed triangle must be marked, or the pair is lost here.
        if (masked && !t_changed && node_changed[ni] == 0) continue;
        if (!boxes_overlap(tbox, node_box(m, ni, swept), margin)) continue;
        if (node.count == 0) {
          // The left child is pushed last so that it is visited first, which fixes the order of
          // the items.
          stack[depth++] = node.right;
          stack[depth++] = node.left;
          continue;
        }
        for (uint32_t k = node.first; k < node.first + node.count; ++k) {
          const uint32_t u = m.order[k];
          // Keeps only higher indices, which leaves out t itself and the mirrored pair, so
          // triangle_a is always the smaller index.
          if (u <= t || (partners & m.triangle_flags[u]) == 0) continue;
          if (masked && !t_changed && tri_changed[u] == 0) continue;
          if (!boxes_overlap(tbox, cache.get(m, u, swept), margin)) continue;
          // The check comes before the count, so using exactly the budget stays conclusive; the
          // flag is set only when one more pair is waiting. Adjacent pairs skipped below also use
          // up budget.
          if (st.pair_tests == params->pair_budget) {
            st.budget_reached = 1;
            st.conclusive = 0;
            stop = true;
            break;
          }
          ++st.pair_tests;
          if (params->skip_adjacent != 0 && share_vertex(m, t, u)) continue;
          SelfContactItem item;
          if (!triangle_pair_sweep_test(m, t, u, swept, *params, item)) continue;
          // Likewise, a full list is reported only once a further item has been found that does
          // not fit.
          if (st.items == capacity) {
            st.capacity_reached = 1;
            st.conclusive = 0;
            stop = true;
            break;
          }
          items[st.items++] = item;
          if (item.contact == 4) {
            ++st.unresolved;
            st.conclusive = 0;
          }
        }
      }
    }
  }
  *stats = st;
  return SOLVER_OK;
}

}  // namespace

bool self_contact_params_validate(const SelfContactParams* p) {
  if (p == nullptr || p->version != 1 || p->size != 48) return false;
  if (p->swept > 1 || p->skip_adjacent > 1) return false;
  if (p->pair_budget < 1 || p->pair_budget > 10000000) return false;
  if (p->sweep_iterations < 1 || p->sweep_iterations > 1024) return false;
  if (p->mask_a > 127 || p->mask_b > 127) return false;
  return finite_in_range(p->contact_distance, 0.0, 100.0) && finite_in_range(p->tolerance, 1e-9, 1.0);
}

uint32_t mesh_self_contact_query(const SolverMesh* mesh, const SelfContactParams* params, SelfContactItem* items,
                                 uint32_t capacity, SelfContactStats* stats) {
  return query(mesh, params, items, capacity, stats, nullptr, nullptr);
}

uint32_t mesh_self_contact_query_masked(const SolverMesh* mesh, const SelfContactParams* params, SelfContactItem* items,
                                        uint32_t capacity, SelfContactStats* stats, const uint8_t* triangle_changed,
                                        const uint8_t* node_changed) {
  // A null triangle mask would mean an unmasked query further down, so it is refused here.
  if (triangle_changed == nullptr || node_changed == nullptr) return SOLVER_INVALID;
  return query(mesh, params, items, capacity, stats, triangle_changed, node_changed);
}

// The squared distance is a convex function of s and t over the unit square, so its minimum lies
// on a side, where one endpoint is fixed, or at the inner stationary point. The four sides are
// tried first, then the inner point; on a tie the earlier candidate stays. A segment of zero
// length uses parameter 0.
SegmentPairClosest segment_pair_closest(const double p0[3], const double p1[3], const double q0[3],
                                        const double q1[3]) {
  SegmentPairClosest r{};
  double d1[3], d2[3];
  sub(d1, p1, p0);
  sub(d2, q1, q0);
  const double l1 = dot(d1, d1), l2 = dot(d2, d2);
  r.degenerate = (l1 == 0.0 || l2 == 0.0) ? 1 : 0;
  double best = inf;
  auto consider = [&](double s, double t) {
    // Rejects rather than clamps: an inner solution outside the square is not a minimum there, and
    // the sides already cover that case. Near-parallel segments can also give values that are not
    // finite.
    if (!std::isfinite(s) || !std::isfinite(t) || s < 0.0 || s > 1.0 || t < 0.0 || t > 1.0) return;
    double p[3], q[3], d[3];
    for (int i = 0; i < 3; ++i) {
      p[i] = p0[i] + s * d1[i];
      q[i] = q0[i] + t * d2[i];
    }
    sub(d, p, q);
    const double x = dot(d, d);
    if (x < best) {
      best = x;
      r.s = s;
      r.t = t;
      std::copy_n(p, 3, r.p);
      std::copy_n(q, 3, r.q);
    }
  };
  auto on_q = [&](const double* x) {
    if (l2 == 0.0) return 0.0;
    double w[3];
    sub(w, x, q0);
    return std::clamp(dot(w, d2) / l2, 0.0, 1.0);
  };
  auto on_p = [&](const double* x) {
    if (l1 == 0.0) return 0.0;
    double w[3];
    sub(w, x, p0);
    return std::clamp(dot(w, d1) / l1, 0.0, 1.0);
  };
  consider(0.0, on_q(p0));
  consider(1.0, on_q(p1));
  consider(on_p(q0), 0.0);
  consider(on_p(q1), 1.0);
  double n[3];
  cross(n, d1, d2);
  const double nn = dot(n, n);
  // Parallel segments have no single inner solution and are settled by the endpoints. Example: p
  // from (0,0,0) to (2,0,0) and q from (1,-1,1) to (1,1,1) give n = (0,0,4) and nn = 16; both
  // numerators are 8, so s = t = 0.5 and the distance is 1.
  if (nn > 0.0) {
    double w[3], c[3];
    sub(w, q0, p0);
    cross(c, w, d2);
    const double s = dot(c, n) / nn;
    cross(c, w, d1);
    const double t = dot(c, n) / nn;
    consider(s, t);
  }
  return r;
}

// The three passes run in this order and replace the result only on a strictly smaller distance,
// so a tie keeps vertex against face. The exception is the first crossing, which replaces any
// earlier result. The weights rebuild each point from its triangle's corners.
TrianglePairClosest triangle_pair_closest(const double a[3][3], const double b[3][3], double epsilon) {
  TrianglePairClosest r{};
  r.distance = inf;
  r.kind = 1;
  // Vertex against face: A's vertices on B, then B's on A.
  for (int side = 0; side < 2; ++side) {
    const double(*v)[3] = side == 0 ? a : b;
    const double(*f)[3] = side == 0 ? b : a;
    for (int k = 0; k < 3; ++k) {
      const TriangleClosestPoint c = closest_point_on_triangle(v[k], f[0], f[1], f[2]);
      const double d = dist(v[k], c.point);
      if (!(d < r.distance)) continue;
      double unit[3] = {0, 0, 0};
      unit[k] = 1.0;
      r.distance = d;
      r.kind = 1;
      r.degenerate = c.degenerate;
      if (side == 0) {
        std::copy_n(v[k], 3, r.point_a);
        std::copy_n(unit, 3, r.weights_a);
        std::copy_n(c.point, 3, r.point_b);
        std::copy_n(c.weights, 3, r.weights_b);
      } else {
        std::copy_n(c.point, 3, r.point_a);
        std::copy_n(c.weights, 3, r.weights_a);
        std::copy_n(v[k], 3, r.point_b);
        std::copy_n(unit, 3, r.weights_b);
      }
    }
  }
  // Edge against edge.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const SegmentPairClosest s = segment_pair_closest(a[i], a[(i + 1) % 3], b[j], b[(j + 1) % 3]);
      const double d = dist(s.p, s.q);
      if (!(d < r.distance)) continue;
      r.distance = d;
      r.kind = 2;
      r.degenerate = s.degenerate;
      std::copy_n(s.p, 3, r.point_a);
      std::copy_n(s.q, 3, r.point_b);
      std::fill_n(r.weights_a, 3, 0.0);
      std::fill_n(r.weights_b, 3, 0.0);
      r.weights_a[i] = 1.0 - s.s;
      r.weights_a[(i + 1) % 3] = s.s;
      r.weights_b[j] = 1.0 - s.t;
      r.weights_b[(j + 1) % 3] = s.t;
    }
  // Edge through face: A's edges through B's face, then B's edges through A's face.
  for (int side = 0; side < 2; ++side) {
    const double(*q)[3] = side == 0 ? a : b;
    const double(*f)[3] = side == 0 ? b : a;
    double e1[3], e2[3], n[3];
    sub(e1, f[1], f[0]);
    sub(e2, f[2], f[0]);
    cross(n, e1, e2);
    if (dot(n, n) == 0.0) continue;
    for (int j = 0; j < 3; ++j) {
      const double* q0 = q[j];
      const double* q1 = q[(j + 1) % 3];
      double w0[3], w1[3];
      sub(w0, q0, f[0]);
      sub(w1, q1, f[0]);
      const double s0 = dot(w0, n), s1 = dot(w1, n);
      // Skips edges wholly on one side of the plane and edges parallel to it, which also avoids a
      // division by zero below. An endpoint exactly on the plane passes. The normal's length
      // cancels: s0 = 2 and s1 = -6 give s = 0.25.
      if (s0 == s1 || (s0 > 0.0 && s1 > 0.0) || (s0 < 0.0 && s1 < 0.0)) continue;
      const double s = s0 / (s0 - s1);
      if (!(s >= 0.0 && s <= 1.0)) continue;
      double x[3];
      for (int i = 0; i < 3; ++i) x[i] = q0[i] + s * (q1[i] - q0[i]);
      const TriangleClosestPoint c = closest_point_on_triangle(x, f[0], f[1], f[2]);
      const double d = dist(x, c.point);
      // Intersecting triangles can have vertices and edges well apart, so the first crossing wins
      // even over a smaller distance. Later crossings must be strictly closer. Epsilon lets a
      // point just outside the face's border count as a hit.
      if (!(d <= epsilon) || !(d < r.distance || r.crossing == 0)) continue;
      double edge_w[3] = {0, 0, 0};
      edge_w[j] = 1.0 - s;
      edge_w[(j + 1) % 3] = s;
      r.distance = d;
      r.kind = 3;
      r.crossing = 1;
      r.degenerate = c.degenerate;
      if (side == 0) {
        std::copy_n(x, 3, r.point_a);
        std::copy_n(edge_w, 3, r.weights_a);
        std::copy_n(c.point, 3, r.point_b);
        std::copy_n(c.weights, 3, r.weights_b);
      } else {
        std::copy_n(c.point, 3, r.point_a);
        std::copy_n(c.weights, 3, r.weights_a);
        std::copy_n(x, 3, r.point_b);
        std::copy_n(edge_w, 3, r.weights_b);
      }
    }
  }
  return r;
}

// The gap between projections on a unit normal is a lower bound on the distance, so true proves
// the triangles are farther apart than margin. False proves nothing, because only the two face
// normals are tried and unusable ones are skipped.
bool triangles_separated_on_normals(const double a[3][3], const double b[3][3], double margin) {
  for (int side = 0; side < 2; ++side) {
    const double(*t)[3] = side == 0 ? a : b;
    double e1[3], e2[3], n[3];
    sub(e1, t[1], t[0]);
    sub(e2, t[2], t[0]);
    cross(n, e1, e2);
    const double len = std::sqrt(dot(n, n));
    if (!std::isfinite(len) || len < 1e-100) continue;
    for (double& x : n) x /= len;
    double lo_a = inf, hi_a = -inf, lo_b = inf, hi_b = -inf;
    for (int k = 0; k < 3; ++k) {
      lo_a = std::min(lo_a, dot(a[k], n));
      hi_a = std::max(hi_a, dot(a[k], n));
      lo_b = std::min(lo_b, dot(b[k], n));
      hi_b = std::max(hi_b, dot(b[k], n));
    }
    if (lo_a - hi_b > margin || lo_b - hi_a > margin) return true;
  }
  return false;
}

// Conservative advancement: each step is shorter than the time in which the pair could come within
// reach, so a contact is not stepped over. Returns false, leaving out untouched, when no contact
// is found. A static call has no motion and evaluates once.
bool triangle_pair_sweep_test(const SolverMesh& m, uint32_t a, uint32_t b, bool swept, const SelfContactParams& params,
                              SelfContactItem& out) {
  const double* start = swept ? m.previous : m.positions;
  const double* end = m.positions;
  uint32_t idx[6];
  for (int c = 0; c < 3; ++c) {
    idx[c] = m.triangles[3 * static_cast<size_t>(a) + c];
    idx[3 + c] = m.triangles[3 * static_cast<size_t>(b) + c];
  }
  // Coordinates are taken relative to a vertex of triangle a, so that small distances keep their
  // precision far from the world origin.
  const double* origin = start + 3 * static_cast<size_t>(idx[0]);
  double o[3] = {origin[0], origin[1], origin[2]};
  double mean[3] = {0, 0, 0};
  double s1 = 1.0;
  for (int k = 0; k < 6; ++k) {
    const double* s = start + 3 * static_cast<size_t>(idx[k]);
    const double* e = end + 3 * static_cast<size_t>(idx[k]);
    for (int i = 0; i < 3; ++i) {
      mean[i] += e[i] - s[i];
      s1 = std::max({s1, std::fabs(s[i]), std::fabs(e[i])});
    }
  }
  for (double& x : mean) x /= 6.0;
  double sp[6][3], dp[6][3];
  double s2 = 1.0, motion_a = 0.0, motion_b = 0.0;
  for (int k = 0; k < 6; ++k) {
    const double* s = start + 3 * static_cast<size_t>(idx[k]);
    const double* e = end + 3 * static_cast<size_t>(idx[k]);
    for (int i = 0; i < 3; ++i) {
      sp[k][i] = s[i] - o[i];
      // Motion shared by both triangles does not change their distance, so the mean of the six
      // displacements is removed. A mesh that only translates leaves a bound near zero, and the
      // steps stay long.
      dp[k][i] = (e[i] - s[i]) - mean[i];
    }
    const double ls = std::sqrt(dot(sp[k], sp[k])), ld = std::sqrt(dot(dp[k], dp[k]));
    s2 = std::max({s2, ls, ld});
    (k < 3 ? motion_a : motion_b) = std::max(k < 3 ? motion_a : motion_b, ld);
  }
  // A point inside a triangle moves no farther than its fastest vertex, so over the full sweep the
  // distance changes by at most this sum.
  const double bound = motion_a + motion_b;
  // The rounding allowance: one part grows with the local coordinates, the other with the world
  // coordinates they were subtracted from.
  const double u = 2e-12 * s2 + std::ldexp(1.0, -44) * s1;
  const double v = std::max(2.0 * u, params.tolerance);
  const double c = params.contact_distance;

  double ta[3][3], tb[3][3];
  auto place = [&](double g) {
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 3; ++i) {
        ta[k][i] = sp[k][i] + g * dp[k][i];
        tb[k][i] = sp[3 + k][i] + g * dp[3 + k][i];
      }
  };
  place(0.0);
  // The margin exceeds the accepted distance c + v, so this shortcut rejects nothing the exact
  // test would take. It is limited to static queries because separation at the start says nothing
  // about later times.
  if (!swept && triangles_separated_on_normals(ta, tb, v + c + 4.0 * u)) return false;

  double g = 0.0;
  uint32_t i = 0;
  uint32_t contact = 0;
  TrianglePairClosest r{};
  for (;;) {
    place(g);
    r = triangle_pair_closest(ta, tb, u);
    if (r.crossing != 0) {
      contact = 2;
      break;
    }
    if (r.distance <= c + v) {
      contact = (swept && g > 0.0) ? 3 : 1;
      break;
    }
    if (!swept || bound == 0.0) return false;
    // Example: distance 0.5, c = 0.1 and bound 2 give 0.4 * 0.9 / 2 = 0.18 of the sweep, ignoring
    // u. The factor 0.9 keeps the step short of the earliest possible contact.
    const double d1 = std::max(r.distance - c - u, 0.0) * 0.9 / bound;
    double delta = d1;
    if (r.distance > u) {
      double n[3];
      for (int k = 0; k < 3; ++k) n[k] = (r.point_a[k] - r.point_b[k]) / r.distance;
      double e = inf;
      for (int ka = 0; ka < 3; ++ka)
        for (int kb = 0; kb < 3; ++kb) {
          double w[3];
          sub(w, ta[ka], tb[kb]);
          // The gap of this vertex pair along n, which points from b to a. While all nine gaps
          // stay positive the triangles remain farther apart than c. A gap already used up sets e
          // to 0 for good, leaving d1 as the step.
          const double sep = dot(w, n) - c - 2.0 * u;
          if (sep <= 0.0) {
            e = 0.0;
            continue;
          }
          double rel[3];
          sub(rel, dp[3 + kb], dp[ka]);
          // The speed at which the gap closes, with u added for rounding. A pair that is not
          // closing sets no limit; if none does, e stays infinite and the sweep ends without
          // contact.
          const double rate = dot(rel, n) + u;
          if (rate > 0.0) e = std::min(e, sep / rate);
        }
      // Both values are lower bounds on the time to contact, so the larger may be taken.
      delta = std::max(0.9 * e, d1);
    }
    if (delta > 1.0 - g) return false;
    // No measurable progress, or the evaluations are used up: the pair is reported as unresolved
    // at the last time tested instead of being dropped. With sweep_iterations 1 only the start is
    // evaluated.
    if (delta <= 0.0 || g + delta == g || i + 1 >= params.sweep_iterations) {
      contact = 4;
      break;
    }
    g += delta;
    ++i;
  }

  SelfContactItem item{};
  item.triangle_a = a;
  item.triangle_b = b;
  item.group_a = m.triangle_group[a];
  item.group_b = m.triangle_group[b];
  item.feature = r.kind;
  item.contact = contact;
  item.evaluations = i + 1;
  item.time = swept ? g : 1.0;
  item.distance = r.distance;
  for (int k = 0; k < 3; ++k) {
    // Undoes the shift: the removed mean motion up to time g and the origin are added back to give
    // world positions.
    item.point_a[k] = o[k] + g * mean[k] + r.point_a[k];
    item.point_b[k] = o[k] + g * mean[k] + r.point_b[k];
  }
  std::copy_n(r.weights_a, 3, item.weights_a);
  std::copy_n(r.weights_b, 3, item.weights_b);
  // At or below the rounding allowance the difference of the points has no reliable direction, so
  // the direction stays zero.
  if (r.distance > u)
    for (int k = 0; k < 3; ++k) item.direction[k] = (r.point_a[k] - r.point_b[k]) / r.distance;
  item.degenerate = (r.degenerate != 0 || triangle_degenerate(ta) || triangle_degenerate(tb)) ? 1 : 0;
  out = item;
  return true;
}

}  // namespace plimo::native_solver
