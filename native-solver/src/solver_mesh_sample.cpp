// Surface samples of a posed mesh, vertex skinning for any bone pose, and mesh pairs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "solver_math.hpp"
#include "solver_mesh.hpp"

namespace plimo::native_solver {

// Ties two posed meshes with identical topology to scratch flags that mesh_pair_update refills on
// each run. The meshes are borrowed: the pair keeps plain pointers, so both must outlive it, while
// the four flag arrays belong to the pair and are released by mesh_pair_free. There is one vertex
// and one triangle array because both meshes share their numbering, but a node array for each mesh
// because their trees are walked separately.
struct MeshPair {
  const SolverMesh* a = nullptr;
  const SolverMesh* b = nullptr;
  uint8_t* vertex_changed = nullptr;
  uint8_t* triangle_changed = nullptr;
  uint8_t* node_changed_a = nullptr;
  uint8_t* node_changed_b = nullptr;
};

namespace {

// Accepts barycentric weights only: none negative and a sum within 1e-10 of one. (0.5, 0.25, 0.25)
// passes, while (0.5, 0.5, 0.1) sums to 1.1 and is refused. The triangle index is tested first, so
// a sample that passes can be used to index the triangle arrays.
bool sample_valid(const SolverMesh& m, uint32_t triangle, const double* w) {
  if (triangle >= m.triangle_count) return false;
  if (!check_finite_bounded(w, 3, 1.0)) return false;
  if (w[0] < 0.0 || w[1] < 0.0 || w[2] < 0.0) return false;
  return std::fabs(w[0] + w[1] + w[2] - 1.0) <= 1e-10;
}

// Takes the position array as an argument so that the same lookup serves the current and the
// previous pose. The widening to size_t comes before the multiplication by three, which would
// otherwise wrap in 32 bits for very large indices.
const double* corner(const double* positions, const SolverMesh& m, uint32_t triangle, int c) {
  return positions + 3 * static_cast<size_t>(m.triangles[3 * static_cast<size_t>(triangle) + c]);
}

// Blends the three corners with the barycentric weights. The sum starts from 0.0 and its order is
// fixed by the parentheses; the leading 0.0 also turns a first product of -0.0 into +0.0.
void surface_point(const double* positions, const SolverMesh& m, uint32_t triangle, const double* w, double out[3]) {
  const double* a = corner(positions, m, triangle, 0);
  const double* b = corner(positions, m, triangle, 1);
  const double* c = corner(positions, m, triangle, 2);
  for (int i = 0; i < 3; ++i) out[i] = ((0.0 + w[0] * a[i]) + w[1] * b[i]) + w[2] * c[i];
}

// The unit normal of the triangle in the current pose; false (normal zero) when degenerate.
bool triangle_normal(const SolverMesh& m, uint32_t triangle, double normal[3]) {
  const double* a = corner(m.positions, m, triangle, 0);
  const double* b = corner(m.positions, m, triangle, 1);
  const double* c = corner(m.positions, m, triangle, 2);
  double e1[3], e2[3];
  for (int i = 0; i < 3; ++i) {
    e1[i] = b[i] - a[i];
    e2[i] = c[i] - a[i];
  }
  // The cross product of the two edges, whose squared length nn is compared with the longer edge's
  // squared length h below.
  const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  const double h =
      std::max(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2], e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]);
  const double nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  normal[0] = normal[1] = normal[2] = 0.0;
  // The test is relative, so it does not depend on the mesh's scale: the cross product must be
  // longer than 1e-12 times h. Edges (1, 0, 0) and (1, 1e-13, 0) give nn = 1e-26 against a limit
  // near 1e-24 and count as degenerate. The normal was zeroed just before, so this return leaves
  // it zero.
  if (h == 0.0 || 1e-24 * h * h >= nn) return false;
  const double len = std::sqrt(nn);
  for (int i = 0; i < 3; ++i) normal[i] = n[i] / len;
  return true;
}

double dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// min over triangle a's vertices minus max over triangle b's, along the direction.
double separation(const double* positions, const SolverMesh& m, uint32_t ta, uint32_t tb, const double* dir) {
  // With a's corners at 2, 3 and 4 along the direction and b's at 0, 1 and 1.5, the result is 2 -
  // 1.5 = 0.5, a gap. A negative result means the two ranges overlap or a lies behind b.
  double lo = dot3(corner(positions, m, ta, 0), dir);
  double hi = dot3(corner(positions, m, tb, 0), dir);
  for (int c = 1; c < 3; ++c) {
    lo = std::min(lo, dot3(corner(positions, m, ta, c), dir));
    hi = std::max(hi, dot3(corner(positions, m, tb, c), dir));
  }
  return lo - hi;
}

// The group whose vertex range holds the vertex (groups cover the vertices in order).
const MeshGroup& group_of_vertex(const SolverMesh& m, uint32_t v) {
  // Binary search that keeps groups[lo] as the last group known to start at or before v. With
  // starts 0, 10 and 25 and v = 12, mid 1 moves lo to 1, mid 2 moves hi to 2, and group 1 is
  // returned. It needs at least one group, and the first must start at vertex 0, because groups[0]
  // is never compared.
  uint32_t lo = 0, hi = m.group_count;
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (m.groups[mid].firstVertex <= v)
      lo = mid;
    else
      hi = mid;
  }
  return m.groups[lo];
}

// Raises triangle flags to the tree: a node is marked when a triangle beneath it changed. The walk
// runs from the last node to the first because an inner node reads its children's flags, so
// children must have higher indices than their parent.
void mark_nodes(const SolverMesh& m, const uint8_t* triangle_changed, uint8_t* node_changed) {
  for (uint32_t i = m.node_count; i-- > 0;) {
    const MeshTreeNode& n = m.nodes[i];
    // A count of zero marks an inner node; a leaf instead owns a run of entries in order, which
    // maps them to triangle indices.
    if (n.count == 0) {
      node_changed[i] = static_cast<uint8_t>(node_changed[n.left] | node_changed[n.right]);
      continue;
    }
    uint8_t f = 0;
    for (uint32_t k = n.first; k < n.first + n.count; ++k) f |= triangle_changed[m.order[k]];
    node_changed[i] = f;
  }
}

}  // namespace

// Fills hits for known samples in the same form as a mesh query, using the current pose. A sample
// on a degenerate triangle is still reported as found, with a zero normal and the degenerate flag
// set.
uint32_t mesh_surface_points(const SolverMesh* mesh, const uint32_t* triangles, const double* weights, uint32_t count,
                             MeshQueryHit* out) {
  if (mesh == nullptr || mesh->pose_number == 0 || triangles == nullptr || weights == nullptr || out == nullptr)
    return SOLVER_INVALID;
  if (count < 1 || count > 4096) return SOLVER_INVALID;
  // The whole batch is checked before the first write, so one bad sample leaves the output
  // untouched.
  for (uint32_t i = 0; i < count; ++i)
    if (!sample_valid(*mesh, triangles[i], weights + 3 * i)) return SOLVER_INVALID;
  for (uint32_t i = 0; i < count; ++i) {
    MeshQueryHit hit{};
    hit.found = 1;
    hit.triangle = static_cast<int32_t>(triangles[i]);
    hit.group = mesh->triangle_group[triangles[i]];
    hit.degenerate = triangle_normal(*mesh, triangles[i], hit.normal) ? 0 : 1;
    // The point lies on the surface by construction, so there is no distance to measure.
    hit.distance = 0.0;
    surface_point(mesh->positions, *mesh, triangles[i], weights + 3 * i, hit.point);
    std::copy_n(weights + 3 * i, 3, hit.weights);
    out[i] = hit;
  }
  return SOLVER_OK;
}

uint32_t mesh_surface_point(const SolverMesh* mesh, uint32_t triangle, const double* weights, double* out_point,
                            int32_t* out_degenerate) {
  if (mesh == nullptr || weights == nullptr || out_point == nullptr || out_degenerate == nullptr) return SOLVER_INVALID;
  if (mesh->pose_number == 0 || !sample_valid(*mesh, triangle, weights)) return SOLVER_INVALID;
  // Computed only for the degenerate flag; the normal itself is not handed back.
  double normal[3];
  *out_degenerate = triangle_normal(*mesh, triangle, normal) ? 0 : 1;
  surface_point(mesh->positions, *mesh, triangle, weights, out_point);
  return SOLVER_OK;
}

// Compares two triangles along one direction. The offset runs from the sample on b to the sample
// on a, while the separation uses all six corners and ignores the weights. The result is built
// locally and copied out at the end, so a refused call writes nothing.
uint32_t mesh_pair_separation(const SolverMesh* mesh, uint32_t triangle_a, uint32_t triangle_b, const double* weights_a,
                              const double* weights_b, const double* direction, MeshSeparation* out) {
  if (mesh == nullptr || weights_a == nullptr || weights_b == nullptr || direction == nullptr || out == nullptr)
    return SOLVER_INVALID;
  if (mesh->pose_number == 0) return SOLVER_INVALID;
  if (!sample_valid(*mesh, triangle_a, weights_a) || !sample_valid(*mesh, triangle_b, weights_b)) return SOLVER_INVALID;
  if (!check_finite_bounded(direction, 3, 1.0)) return SOLVER_INVALID;
  // The length must be one because separation scales with it: (0.6, 0.8, 0) passes, as 0.36 + 0.64
  // = 1. Writing the test as a negated comparison also refuses NaN.
  if (!(std::fabs(std::sqrt(dot3(direction, direction)) - 1.0) <= 1e-7)) return SOLVER_INVALID;
  MeshSeparation r{};
  r.one = 1;
  r.previous_kept = mesh->previous_kept;
  double pa[3], pb[3];
  surface_point(mesh->positions, *mesh, triangle_a, weights_a, pa);
  surface_point(mesh->positions, *mesh, triangle_b, weights_b, pb);
  for (int i = 0; i < 3; ++i) r.offset[i] = pa[i] - pb[i];
  r.separation = separation(mesh->positions, *mesh, triangle_a, triangle_b, direction);
  // The same triangles, weights and direction are measured in the previous pose, so the two
  // results are directly comparable. Without a kept previous pose these fields stay zero, and
  // previous_kept tells the caller which case applies.
  if (mesh->previous_kept != 0) {
    surface_point(mesh->previous, *mesh, triangle_a, weights_a, pa);
    surface_point(mesh->previous, *mesh, triangle_b, weights_b, pb);
    for (int i = 0; i < 3; ++i) r.previous_offset[i] = pa[i] - pb[i];
    r.previous_separation = separation(mesh->previous, *mesh, triangle_a, triangle_b, direction);
  }
  *out = r;
  return SOLVER_OK;
}

// Packs what is needed to skin one surface point elsewhere without the mesh. It reads only bind
// data, so unlike the calls above it does not require a pose.
uint32_t mesh_surface_skin_record(const SolverMesh* mesh, uint32_t triangle, const double* weights,
                                  SurfaceSkinRecord* out) {
  if (mesh == nullptr || weights == nullptr || out == nullptr) return SOLVER_INVALID;
  if (mesh->root_bone != 0 || mesh->bone_count > 25) return SOLVER_INVALID;
  if (!sample_valid(*mesh, triangle, weights)) return SOLVER_INVALID;
  SurfaceSkinRecord r{};
  for (int c = 0; c < 3; ++c) {
    const MeshVertex& v = mesh->vertices[mesh->triangles[3 * static_cast<size_t>(triangle) + c]];
    for (int k = 0; k < 4; ++k) {
      r.bones[4 * c + k] = v.bones[k];
      // Twelve influences, four for each corner: corner 2, influence 1 lands in entry 9. Each skin
      // weight is scaled by its corner's barycentric weight, so 0.5 on a corner weighted 0.25 is
      // stored as 0.125, and summing all entries blends the three corners at once.
      r.weights[4 * c + k] = v.weights[k] * weights[c];
      std::copy_n(v.local[k], 3, r.local[4 * c + k]);
    }
  }
  // One group transform is enough for the record because the triangle belongs to a single group.
  const MeshGroup& g = mesh->groups[mesh->triangle_group[triangle]];
  r.group_bone = g.bone;
  r.reserved = 0;
  std::copy_n(mesh->root_rest, 3, r.root_rest);
  std::copy_n(g.transform, 12, r.transform);
  // Whole-record copy: the padding-free layout keeps every byte defined.
  std::memcpy(out, &r, sizeof r);
  return SOLVER_OK;
}

// Skins chosen vertices for the bone pose passed in, not the pose stored in the mesh, which is
// left unchanged. A count of zero is accepted and writes nothing.
uint32_t mesh_skin_vertices(const SolverMesh* mesh, uint32_t bone_count, const double* positions,
                            const double* rotations, const uint32_t* vertices, uint32_t count, double* out) {
  if (mesh == nullptr || positions == nullptr || rotations == nullptr || vertices == nullptr || out == nullptr)
    return SOLVER_INVALID;
  // The upper limit of 256 is the size of the stack buffer that holds the results.
  if (bone_count != mesh->bone_count || count > 256) return SOLVER_INVALID;
  if (!check_finite_bounded(positions, 3 * bone_count, 1e9)) return SOLVER_INVALID;
  for (uint32_t b = 0; b < bone_count; ++b)
    if (!quat_check_unit(rotations + 4 * b)) return SOLVER_INVALID;
  // Every index and every result is settled before the output is touched: a refused call writes
  // nothing, like every other entry.
  for (uint32_t i = 0; i < count; ++i)
    if (vertices[i] >= mesh->vertex_count) return SOLVER_INVALID;
  double skinned[256][3];
  double d[3];
  // How far the root bone has moved from its rest position; bone index -1 uses this shift in place
  // of a bone.
  for (int i = 0; i < 3; ++i) d[i] = positions[3 * mesh->root_bone + i] - mesh->root_rest[i];
  for (uint32_t i = 0; i < count; ++i) {
    const MeshVertex& vx = mesh->vertices[vertices[i]];
    const MeshGroup& g = group_of_vertex(*mesh, vertices[i]);
    double p[3] = {0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      const double w = vx.weights[k];
      // Unused influence slots are skipped before their bone index is read.
      if (!(w > 0.0)) continue;
      const int32_t b = vx.bones[k];
      double q[3];
      // Bone -1 follows the root's translation without any rotation; other indices rotate the
      // local point and add the bone's position. Weights 0.75 and 0.25 on results x = 4 and x = 8
      // blend to x = 5.
      if (b == -1) {
        for (int a = 0; a < 3; ++a) q[a] = vx.local[k][a] + d[a];
      } else {
        mesh_rotate(q, rotations + 4 * b, vx.local[k]);
        for (int a = 0; a < 3; ++a) q[a] += positions[3 * b + a];
      }
      for (int a = 0; a < 3; ++a) p[a] += w * q[a];
    }
    // A group bone of -2 means no group transform. Otherwise the blended point goes through a
    // row-major 3x4 matrix and then follows the root shift (-1) or a bone. The matrix result needs
    // its own array t, because every row reads all of p.
    if (g.bone != -2) {
      const double* m = g.transform;
      double t[3];
      for (int a = 0; a < 3; ++a) t[a] = m[4 * a] * p[0] + m[4 * a + 1] * p[1] + m[4 * a + 2] * p[2] + m[4 * a + 3];
      if (g.bone == -1) {
        for (int a = 0; a < 3; ++a) p[a] = t[a] + d[a];
      } else {
        mesh_rotate(p, rotations + 4 * g.bone, t);
        for (int a = 0; a < 3; ++a) p[a] += positions[3 * g.bone + a];
      }
    }
    if (!check_finite_bounded(p, 3, 1e9)) return SOLVER_INTERNAL;
    std::copy_n(p, 3, skinned[i]);
  }
  for (uint32_t i = 0; i < count; ++i) std::copy_n(skinned[i], 3, out + 3 * i);
  return SOLVER_OK;
}

uint32_t mesh_triangle_flag(const SolverMesh* mesh, uint32_t triangle, uint32_t* out) {
  if (mesh == nullptr || out == nullptr || triangle >= mesh->triangle_count) return SOLVER_INVALID;
  *out = mesh->triangle_flags[triangle];
  return SOLVER_OK;
}

// Compares vertex indices, not positions, so two corners at the same place with different indices
// are not shared. A triangle compared with itself gives 1.
uint32_t mesh_triangles_share_vertex(const SolverMesh* mesh, uint32_t a, uint32_t b, uint32_t* out) {
  if (mesh == nullptr || out == nullptr || a >= mesh->triangle_count || b >= mesh->triangle_count)
    return SOLVER_INVALID;
  const uint32_t* ta = mesh->triangles + 3 * static_cast<size_t>(a);
  const uint32_t* tb = mesh->triangles + 3 * static_cast<size_t>(b);
  uint32_t shared = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (ta[i] == tb[j]) shared = 1;
  *out = shared;
  return SOLVER_OK;
}

uint32_t mesh_pair_create(const SolverMesh* a, const SolverMesh* b, MeshPair** out) {
  if (a == nullptr || b == nullptr || out == nullptr || a == b) return SOLVER_INVALID;
  const uint32_t v = a->vertex_count, t = a->triangle_count;
  if (b->vertex_count != v || b->triangle_count != t) return SOLVER_INVALID;
  // Equal triangle lists, groups and flags let one vertex or triangle index mean the same thing in
  // both meshes, which the update relies on.
  if (!std::equal(a->triangles, a->triangles + 3 * static_cast<size_t>(t), b->triangles) ||
      !std::equal(a->triangle_group, a->triangle_group + t, b->triangle_group) ||
      !std::equal(a->triangle_flags, a->triangle_flags + t, b->triangle_flags))
    return SOLVER_INVALID;
  void* raw = mesh_alloc(sizeof(MeshPair));
  if (raw == nullptr) return SOLVER_INTERNAL;
  auto* pair = new (raw) MeshPair();
  pair->a = a;
  pair->b = b;
  // A binary tree whose leaves each hold at least one triangle has at most 2t - 1 nodes: 4
  // triangles need at most 7, and 8 bytes are reserved.
  const size_t nodes = 2 * static_cast<size_t>(t);
  pair->vertex_changed = static_cast<uint8_t*>(mesh_alloc(v));
  // Each allocation runs only if the one before it succeeded, so testing the last pointer covers
  // all four. Members not reached keep their null default when the pair is freed.
  pair->triangle_changed = pair->vertex_changed ? static_cast<uint8_t*>(mesh_alloc(t)) : nullptr;
  pair->node_changed_a = pair->triangle_changed ? static_cast<uint8_t*>(mesh_alloc(nodes)) : nullptr;
  pair->node_changed_b = pair->node_changed_a ? static_cast<uint8_t*>(mesh_alloc(nodes)) : nullptr;
  if (pair->node_changed_b == nullptr) {
    mesh_pair_free(pair);
    return SOLVER_INTERNAL;
  }
  *out = pair;
  return SOLVER_OK;
}

// Runs the self-contact query on both meshes, masked to what differs between their poses.
// Returning SOLVER_OK does not mean both queries ran: when a's result is inconclusive, b is
// skipped and stats_b stays zeroed, so the caller must read the stats as well.
uint32_t mesh_pair_update(MeshPair* pair, const SelfContactParams* params, SelfContactItem* items_a,
                          uint32_t capacity_a, SelfContactStats* stats_a, SelfContactItem* items_b, uint32_t capacity_b,
                          SelfContactStats* stats_b, uint64_t* counts) {
  if (pair == nullptr) return SOLVER_INVALID;
  if (!self_contact_params_validate(params) || params->swept != 0) return SOLVER_INVALID;
  if (items_a == nullptr || stats_a == nullptr || items_b == nullptr || stats_b == nullptr || counts == nullptr)
    return SOLVER_INVALID;
  if (capacity_a < 1 || capacity_a > 1000000 || capacity_b < 1 || capacity_b > 1000000) return SOLVER_INVALID;
  const SolverMesh& a = *pair->a;
  const SolverMesh& b = *pair->b;
  if (a.pose_number == 0 || b.pose_number == 0) return SOLVER_INVALID;
  const uint32_t t = a.triangle_count;
  // Compared again on each update, since equality at creation does not cover flags changed
  // afterwards.
  if (!std::equal(a.triangle_flags, a.triangle_flags + t, b.triangle_flags)) return SOLVER_INVALID;
  // Positions are compared byte by byte, with no tolerance: the smallest difference marks a
  // vertex, and so does 0.0 against -0.0.
  for (uint32_t v = 0; v < a.vertex_count; ++v)
    pair->vertex_changed[v] = std::memcmp(a.positions + 3 * static_cast<size_t>(v),
                                          b.positions + 3 * static_cast<size_t>(v), 3 * sizeof(double)) != 0;
  uint32_t changed = 0;
  for (uint32_t i = 0; i < t; ++i) {
    const uint32_t* tri = a.triangles + 3 * static_cast<size_t>(i);
    pair->triangle_changed[i] = static_cast<uint8_t>(pair->vertex_changed[tri[0]] | pair->vertex_changed[tri[1]] |
                                                     pair->vertex_changed[tri[2]]);
    // Each flag is 0 or 1, so the sum is the number of triangles with at least one changed corner.
    changed += pair->triangle_changed[i];
  }
  mark_nodes(a, pair->triangle_changed, pair->node_changed_a);
  mark_nodes(b, pair->triangle_changed, pair->node_changed_b);
  *stats_b = SelfContactStats{};
  uint32_t status = mesh_self_contact_query_masked(&a, params, items_a, capacity_a, stats_a, pair->triangle_changed,
                                                   pair->node_changed_a);
  if (status == SOLVER_OK && stats_a->conclusive != 0)
    status = mesh_self_contact_query_masked(&b, params, items_b, capacity_b, stats_b, pair->triangle_changed,
                                            pair->node_changed_b);
  if (status != SOLVER_OK) return status;
  *counts = (static_cast<uint64_t>(t - changed) << 32) | changed;
  return SOLVER_OK;
}

// The flag arrays go before the pair because their pointers are stored in it. The destructor is
// called by hand, as the pair was built by placement new in memory from mesh_alloc. The two meshes
// are not released.
void mesh_pair_free(MeshPair* pair) {
  if (pair == nullptr) return;
  mesh_release(pair->vertex_changed);
  mesh_release(pair->triangle_changed);
  mesh_release(pair->node_changed_a);
  mesh_release(pair->node_changed_b);
  pair->~MeshPair();
  mesh_release(pair);
}

}  // namespace plimo::native_solver
