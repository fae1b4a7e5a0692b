// The skinned mesh: description check, construction, copies, skinning, pose update, box trees and
// the closest-point query.
#include "solver_mesh.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "solver_math.hpp"
#include "solver_mesh_testing.hpp"

namespace plimo::native_solver {

namespace {

// Number of allocations that still succeed before one fails; negative means no failure is planned.
std::atomic<int64_t> fail_after{-1};
// The tallies count requests, including one that is then made to fail.
std::atomic<size_t> tally_bytes{0};
std::atomic<size_t> tally_calls{0};
std::atomic<bool> fail_queries{false};

constexpr double inf = std::numeric_limits<double>::infinity();

// No constructor runs: elements start as the zero bytes mesh_alloc leaves, so T must be usable in
// that state.
template <typename T>
T* alloc_array(size_t n) {
  return static_cast<T*>(mesh_alloc(n * sizeof(T)));
}

// A buffer added to SolverMesh has to appear here, in new_mesh with its success test, and in
// mesh_clone_checked. Null pointers are accepted, which lets new_mesh call this on a half-filled
// mesh.
void release_buffers(SolverMesh* m) {
  mesh_release(m->vertices);
  mesh_release(m->groups);
  mesh_release(m->triangles);
  mesh_release(m->positions);
  mesh_release(m->previous);
  mesh_release(m->scratch);
  mesh_release(m->order);
  mesh_release(m->triangle_group);
  mesh_release(m->group_roots);
  mesh_release(m->triangle_flags);
  mesh_release(m->nodes);
  mesh_release(m->boxes);
  mesh_release(m->previous_boxes);
  mesh_release(m->scratch_boxes);
}

void destroy(SolverMesh* m) {
  if (m == nullptr) return;
  release_buffers(m);
  // The object was built by placement new in memory from mesh_alloc, so its destructor is called
  // by hand and the storage released last, after the buffer pointers in it have been used.
  m->~SolverMesh();
  mesh_release(m);
}

// Every buffer sized by the counts, each asked for even after one failed (so a failed creation
// is told every size it needed); the mesh itself last. Null, with nothing kept, when memory runs
// out.
SolverMesh* new_mesh(uint32_t v, uint32_t t, uint32_t g) {
  // A binary tree with L leaves has 2L - 1 nodes, and each leaf holds at least one triangle.
  // Summed over the groups, the trees therefore fit in twice the triangle count.
  const size_t nodes = 2 * static_cast<size_t>(t);
  // Counts and pointers are collected in a local and copied into the heap object only once every
  // allocation has succeeded, so a failure has one place to clean up from.
  SolverMesh m;
  m.vertex_count = v;
  m.triangle_count = t;
  m.group_count = g;
  m.vertices = alloc_array<MeshVertex>(v);
  m.groups = alloc_array<MeshGroup>(g);
  m.triangles = alloc_array<uint32_t>(3 * static_cast<size_t>(t));
  m.positions = alloc_array<double>(3 * static_cast<size_t>(v));
  m.previous = alloc_array<double>(3 * static_cast<size_t>(v));
  m.scratch = alloc_array<double>(3 * static_cast<size_t>(v));
  m.order = alloc_array<uint32_t>(t);
  m.triangle_group = alloc_array<uint32_t>(t);
  m.group_roots = alloc_array<uint32_t>(g);
  m.triangle_flags = alloc_array<uint32_t>(t);
  m.nodes = alloc_array<MeshTreeNode>(nodes);
  m.boxes = alloc_array<MeshBox>(nodes);
  m.previous_boxes = alloc_array<MeshBox>(nodes);
  m.scratch_boxes = alloc_array<MeshBox>(nodes);
  void* raw = mesh_alloc(sizeof(SolverMesh));
  const bool all = raw != nullptr && m.vertices && m.groups && m.triangles && m.positions && m.previous && m.scratch &&
                   m.order && m.triangle_group && m.group_roots && m.triangle_flags && m.nodes && m.boxes &&
                   m.previous_boxes && m.scratch_boxes;
  if (!all) {
    release_buffers(&m);
    mesh_release(raw);
    return nullptr;
  }
  return new (raw) SolverMesh(m);
}

bool finite_bounded(double x, double bound) { return std::isfinite(x) && std::fabs(x) <= bound; }

// Skins one vertex with its group's transform; false when a coordinate leaves 1e9.
bool skin_vertex(const MeshVertex& vx, const MeshGroup& group, const double* pos, const double* rot, const double d[3],
                 double out[3]) {
  double p[3] = {0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const double w = vx.weights[k];
    // An influence with zero weight is skipped before its bone is looked at.
    if (!(w > 0.0)) continue;
    const int32_t b = vx.bones[k];
    double q[3];
    // Bone -1 means no bone: the local offset is used as a position that only follows the root
    // bone's displacement d, without rotation.
    if (b == -1) {
      for (int i = 0; i < 3; ++i) q[i] = vx.local[k][i] + d[i];
    } else {
      // For a real bone, local is an offset in the bone's own frame, turned by its rotation and
      // then moved to its position.
      mesh_rotate(q, rot + 4 * b, vx.local[k]);
      for (int i = 0; i < 3; ++i) q[i] += pos[3 * b + i];
    }
    for (int i = 0; i < 3; ++i) p[i] += w * q[i];
  }
  // Group bone -2 leaves the blended point as it is. Otherwise transform, three rows of four with
  // the translation last, is applied first, and the result then follows the root displacement (-1)
  // or the named bone.
  if (group.bone != -2) {
    const double* m = group.transform;
    double t[3];
    for (int i = 0; i < 3; ++i) t[i] = m[4 * i] * p[0] + m[4 * i + 1] * p[1] + m[4 * i + 2] * p[2] + m[4 * i + 3];
    if (group.bone == -1) {
      for (int i = 0; i < 3; ++i) p[i] = t[i] + d[i];
    } else {
      mesh_rotate(p, rot + 4 * group.bone, t);
      for (int i = 0; i < 3; ++i) p[i] += pos[3 * group.bone + i];
    }
  }
  // out is filled one coordinate at a time, so a failure can leave it partly written.
  // mesh_update_pose can accept that because it skins into scratch, not into the current
  // positions.
  for (int i = 0; i < 3; ++i) {
    if (!finite_bounded(p[i], 1e9)) return false;
    out[i] = p[i];
  }
  return true;
}

const double* vertex_at(const double* positions, uint32_t v) { return positions + 3 * static_cast<size_t>(v); }

// Reads scratch, because the tree is built while the first pose is still there, before
// mesh_update_pose swaps it into positions.
double centroid(const SolverMesh& m, uint32_t t, int axis) {
  const uint32_t* tri = m.triangles + 3 * static_cast<size_t>(t);
  const double* p = m.scratch;
  return (p[3 * static_cast<size_t>(tri[0]) + axis] + p[3 * static_cast<size_t>(tri[1]) + axis] +
          p[3 * static_cast<size_t>(tri[2]) + axis]) *
         (1.0 / 3.0);
}

void refit(SolverMesh& m, const double* positions, MeshBox* boxes) {
  // Walks the nodes backwards: mesh_tree_split numbers a parent before its children, so both child
  // boxes are already up to date when an inner node merges them.
  for (uint32_t i = m.node_count; i-- > 0;) {
    const MeshTreeNode& n = m.nodes[i];
    MeshBox& b = boxes[i];
    if (n.count == 0) {
      const MeshBox& l = boxes[n.left];
      const MeshBox& r = boxes[n.right];
      for (int a = 0; a < 3; ++a) {
        b.v[a] = std::min(l.v[a], r.v[a]);
        b.v[3 + a] = std::max(l.v[3 + a], r.v[3 + a]);
      }
      continue;
    }
    // Starting from an inverted infinite box lets the first vertex set both bounds.
    double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    for (uint32_t k = n.first; k < n.first + n.count; ++k) {
      const uint32_t* tri = m.triangles + 3 * static_cast<size_t>(m.order[k]);
      for (int c = 0; c < 3; ++c) {
        const double* p = vertex_at(positions, tri[c]);
        for (int a = 0; a < 3; ++a) {
          lo[a] = std::min(lo[a], p[a]);
          hi[a] = std::max(hi[a], p[a]);
        }
      }
    }
    for (int a = 0; a < 3; ++a) {
      b.v[a] = lo[a];
      b.v[3 + a] = hi[a];
    }
  }
}

}  // namespace

double query_reach(double best, double scale) {
  // A triangle's computed distance can fall a few units in the last place below the distance of
  // the box around it (a closest point rounded off a shared edge or vertex), so boxes only just
  // beyond the best are still entered: the walk then finds exactly what trying every triangle
  // finds, ties to the lowest index included.
  const double slack = 1e-14 * scale;
  // Expands (sqrt(best) + slack) squared, since distances are compared as squares. With best = 4
  // and scale = 100, slack is 1e-12 and the reach is about 4 + 4e-12. At best = 0 the reach is
  // still slack squared, not zero.
  return best + 2.0 * std::sqrt(best) * slack + slack * slack;
}

// Returns zeroed memory, or null on failure without throwing.
void* mesh_alloc(size_t bytes) {
  tally_bytes.fetch_add(bytes, std::memory_order_relaxed);
  tally_calls.fetch_add(1, std::memory_order_relaxed);
  int64_t left = fail_after.load(std::memory_order_relaxed);
  // Claims one step of the countdown. A failed exchange reloads left and tries again, so with
  // several threads just one caller takes the step at 0. That caller gets null and leaves the
  // counter at -1, which ends the countdown. A count of 2 thus lets two requests through and fails
  // the third.
  while (left >= 0) {
    if (fail_after.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left == 0) return nullptr;
      break;
    }
  }
  // An empty request still asks for one byte, so null means only failure.
  void* p = ::operator new(bytes == 0 ? 1 : bytes, std::nothrow);
  if (p != nullptr) std::memset(p, 0, bytes);
  return p;
}

// Counterpart of the plain operator new in mesh_alloc; releasing null does nothing.
void mesh_release(void* p) { ::operator delete(p); }

namespace testing {
// A count of 0 fails the very next allocation; a negative one switches the countdown off.
void mesh_fail_allocation_after(int64_t count) { fail_after.store(count); }
void mesh_allocation_tally_reset() {
  tally_bytes.store(0);
  tally_calls.store(0);
}
size_t mesh_allocation_bytes() { return tally_bytes.load(); }
size_t mesh_allocation_calls() { return tally_calls.load(); }
void mesh_fail_queries(bool fail) { fail_queries.store(fail); }
}  // namespace testing

// Checks counts and pointers before reading through them. The skinning and tree code index with
// these values unchecked, so what is accepted here is what keeps their accesses in bounds.
bool mesh_validate_desc(const MeshDesc* d) {
  if (d == nullptr) return false;
  if (d->version != 1 || d->size != 64) return false;
  if (d->boneCount < 1 || d->boneCount > 64 || d->rootBone >= d->boneCount) return false;
  if (d->vertexCount < 1 || d->vertexCount > 1000000) return false;
  if (d->triangleCount < 1 || d->triangleCount > 2000000) return false;
  // Each group must own at least one vertex, so there cannot be more groups than vertices.
  if (d->groupCount < 1 || d->groupCount > d->vertexCount) return false;
  if (d->bonePositions == nullptr || d->vertices == nullptr || d->triangles == nullptr || d->groups == nullptr)
    return false;
  if (!check_finite_bounded(d->bonePositions, 3 * d->boneCount, 1e9)) return false;
  // Signed 64-bit, so a bone index of -1 or -2 is compared as a negative number and not converted
  // to a huge unsigned one.
  const auto bones = static_cast<int64_t>(d->boneCount);
  uint64_t vertices = 0, triangles = 0;
  for (uint32_t gi = 0; gi < d->groupCount; ++gi) {
    const MeshGroup& g = d->groups[gi];
    if (g.reserved != 0) return false;
    // Groups must tile both arrays in order, without gaps or overlap. If group 0 has 10 vertices
    // and 4 triangles, group 1 must start at vertex 10 and triangle 4.
    if (g.firstVertex != vertices || g.firstTriangle != triangles) return false;
    // Comparing with what remains avoids a sum that could wrap; the subtraction cannot go below
    // zero because earlier groups passed the same test.
    if (g.vertexCount == 0 || g.vertexCount > d->vertexCount - vertices) return false;
    if (g.triangleCount == 0 || g.triangleCount > d->triangleCount - triangles) return false;
    if (g.bone < -2 || g.bone >= bones) return false;
    if (!check_finite_bounded(g.transform, 12, 1e9)) return false;
    const uint64_t end = static_cast<uint64_t>(g.firstVertex) + g.vertexCount;
    for (uint64_t t = g.firstTriangle; t < static_cast<uint64_t>(g.firstTriangle) + g.triangleCount; ++t)
      for (int c = 0; c < 3; ++c) {
        const uint32_t v = d->triangles[3 * t + c];
        // A triangle may use only its own group's vertices.
        if (v < g.firstVertex || v >= end) return false;
      }
    vertices += g.vertexCount;
    triangles += g.triangleCount;
  }
  // Vertices or triangles left over after the last group would belong to no group and would not be
  // skinned or put in a tree.
  if (vertices != d->vertexCount || triangles != d->triangleCount) return false;
  for (uint32_t vi = 0; vi < d->vertexCount; ++vi) {
    const MeshVertex& v = d->vertices[vi];
    if (!check_finite_bounded(v.weights, 4, 1.0)) return false;
    if (!check_finite_bounded(&v.local[0][0], 12, 1e9)) return false;
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
      if (v.weights[k] < 0.0) return false;
      // Bone indices must be valid even where the weight is zero.
      if (v.bones[k] < -1 || v.bones[k] >= bones) return false;
    }
    for (int k = 0; k < 4; ++k) sum += v.weights[k];
    // Leaves room for rounded weights: three of 0.3333 sum to 0.9999 and pass, three of 0.33 sum
    // to 0.99 and fail.
    if (!(std::fabs(sum - 1.0) <= 0.001)) return false;
  }
  return true;
}

// Copies a mesh only for a skeleton with the same bone count and root bone. The copy owns its own
// buffers, and *out is written only on success.
uint32_t mesh_clone_checked(const SolverMesh* mesh, uint32_t bone_count, uint32_t root_bone, SolverMesh** out) {
  if (mesh == nullptr || out == nullptr) return SOLVER_INVALID;
  if (mesh->bone_count != bone_count || mesh->root_bone != root_bone) return SOLVER_INVALID;
  const uint32_t v = mesh->vertex_count, t = mesh->triangle_count, g = mesh->group_count;
  SolverMesh* c = new_mesh(v, t, g);
  if (c == nullptr) return SOLVER_INTERNAL;
  const size_t nodes = 2 * static_cast<size_t>(t);
  c->bone_count = mesh->bone_count;
  c->root_bone = mesh->root_bone;
  std::copy_n(mesh->root_rest, 3, c->root_rest);
  std::copy_n(mesh->vertices, v, c->vertices);
  std::copy_n(mesh->groups, g, c->groups);
  std::copy_n(mesh->triangles, 3 * static_cast<size_t>(t), c->triangles);
  std::copy_n(mesh->positions, 3 * static_cast<size_t>(v), c->positions);
  std::copy_n(mesh->previous, 3 * static_cast<size_t>(v), c->previous);
  std::copy_n(mesh->scratch, 3 * static_cast<size_t>(v), c->scratch);
  // The source's tree may already have reordered these entries, but only inside each group's own
  // range, so they remain a valid starting order for the copy's tree.
  std::copy_n(mesh->order, t, c->order);
  std::copy_n(mesh->triangle_group, t, c->triangle_group);
  std::copy_n(mesh->group_roots, g, c->group_roots);
  std::copy_n(mesh->triangle_flags, t, c->triangle_flags);
  std::copy_n(mesh->nodes, nodes, c->nodes);
  std::copy_n(mesh->boxes, nodes, c->boxes);
  std::copy_n(mesh->previous_boxes, nodes, c->previous_boxes);
  std::copy_n(mesh->scratch_boxes, nodes, c->scratch_boxes);
  // A copy starts unposed and builds its own tree at its first pose.
  c->pose_number = 0;
  // The zero pose number makes mesh_update_pose rebuild the nodes and boxes, and makes mesh_query
  // refuse the copy until then.
  c->node_count = 0;
  c->previous_pose_number = 0;
  c->previous_kept = 0;
  *out = c;
  return SOLVER_OK;
}

uint64_t mesh_vertex_count(const SolverMesh* mesh) { return mesh == nullptr ? 0 : mesh->vertex_count; }

// Builds the subtree over order[first, first + count) and returns its node index. The index is
// taken before recursing, which gives parents lower numbers than their children, as refit
// requires. With 20 triangles the ranges go 20, then 10 and 10, then four leaves of 5, seven nodes
// in all.
uint32_t mesh_tree_split(SolverMesh& m, uint32_t first, uint32_t count) {
  const uint32_t index = m.node_count++;
  MeshTreeNode& node = m.nodes[index];
  node.first = first;
  node.count = count;
  node.left = node.right = 0;
  if (count <= 8) {
    uint32_t flags = 0;
    // A leaf's flags are the union of its triangles' flags, and inner nodes merge their
    // children's, so a node's flags cover everything below it.
    for (uint32_t k = first; k < first + count; ++k) flags |= m.triangle_flags[m.order[k]];
    node.flags = flags;
    return index;
  }
  double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
  for (uint32_t k = first; k < first + count; ++k)
    for (int a = 0; a < 3; ++a) {
      const double c = centroid(m, m.order[k], a);
      lo[a] = std::min(lo[a], c);
      hi[a] = std::max(hi[a], c);
    }
  // Splits along the axis where the centroids spread widest; on a tie the earlier axis is kept.
  int axis = 0;
  if (hi[1] - lo[1] > hi[0] - lo[0]) axis = 1;
  if (hi[2] - lo[2] > hi[axis] - lo[axis]) axis = 2;
  const uint32_t half = count / 2;
  uint32_t* begin = m.order + first;
  // Moves the lower half of the centroids in front of the upper half without a full sort. Breaking
  // ties by triangle index gives a strict order, so coincident centroids still split evenly and
  // the result does not depend on how the range was arranged before.
  std::nth_element(begin, begin + half, begin + count, [&](uint32_t x, uint32_t y) {
    const double cx = centroid(m, x, axis), cy = centroid(m, y, axis);
    return cx < cy || (cx == cy && x < y);
  });
  // A zero count marks an inner node; refit and mesh_query test it to choose between children and
  // triangles.
  m.nodes[index].count = 0;
  const uint32_t left = mesh_tree_split(m, first, half);
  const uint32_t right = mesh_tree_split(m, first + half, count - half);
  MeshTreeNode& n = m.nodes[index];
  n.left = left;
  n.right = right;
  n.flags = m.nodes[left].flags | m.nodes[right].flags;
  return index;
}

// Skins every vertex and refits every box into the scratch buffers, and swaps them in only when
// nothing can fail any more. A refused or failed call therefore leaves the current and previous
// poses as they were.
uint32_t mesh_update_pose(SolverMesh* m, uint32_t bone_count, const double* positions, const double* rotations,
                          uint32_t mode, MeshPoseResult* out) {
  if (m == nullptr || positions == nullptr || rotations == nullptr || out == nullptr) return SOLVER_INVALID;
  if (mode > 2 || bone_count != m->bone_count) return SOLVER_INVALID;
  if (!check_finite_bounded(positions, 3 * bone_count, 1e9)) return SOLVER_INVALID;
  // One more step would wrap the number to 0, which stands for a mesh without a pose.
  if (m->pose_number == std::numeric_limits<uint64_t>::max()) return SOLVER_INVALID;
  for (uint32_t b = 0; b < bone_count; ++b)
    if (!quat_check_unit(rotations + 4 * b)) return SOLVER_INVALID;

  double d[3];
  // Displacement of the root bone from its rest position, followed by vertices and groups that
  // have no bone of their own.
  for (int i = 0; i < 3; ++i) d[i] = positions[3 * m->root_bone + i] - m->root_rest[i];
  double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
  for (uint32_t gi = 0; gi < m->group_count; ++gi) {
    const MeshGroup& g = m->groups[gi];
    for (uint32_t v = g.firstVertex; v < g.firstVertex + g.vertexCount; ++v) {
      double* p = m->scratch + 3 * static_cast<size_t>(v);
      if (!skin_vertex(m->vertices[v], g, positions, rotations, d, p)) return SOLVER_INTERNAL;
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], p[a]);
        hi[a] = std::max(hi[a], p[a]);
      }
    }
  }
  // The tree's shape comes from the first pose alone; later poses keep the same nodes and only
  // recompute their boxes.
  if (m->pose_number == 0) {
    m->node_count = 0;
    for (uint32_t gi = 0; gi < m->group_count; ++gi)
      m->group_roots[gi] = mesh_tree_split(*m, m->groups[gi].firstTriangle, m->groups[gi].triangleCount);
  }
  refit(*m, m->scratch, m->scratch_boxes);
  const bool posed = m->pose_number != 0;
  // Keeps the outgoing pose by exchanging pointers. With buffers A current, B previous and C
  // scratch, this swap and the one below leave C current, A previous and B as the next scratch,
  // with no vertex copied.
  if (mode == mesh_pose_shift_previous && posed) {
    std::swap(m->positions, m->previous);
    std::swap(m->boxes, m->previous_boxes);
    m->previous_pose_number = m->pose_number;
    // A first pose has nothing to keep in any mode. A mode that is neither shift nor drop leaves
    // an already kept previous pose and its number untouched.
    m->previous_kept = 1;
  } else if (mode == mesh_pose_drop_previous || !posed) {
    m->previous_pose_number = 0;
    m->previous_kept = 0;
  }
  // Positions and boxes must change together, since mesh_query prunes with the boxes and measures
  // against the positions.
  std::swap(m->scratch, m->positions);
  std::swap(m->scratch_boxes, m->boxes);
  m->pose_number += 1;
  out->poseNumber = m->pose_number;
  for (int a = 0; a < 3; ++a) {
    out->minimum[a] = lo[a];
    out->maximum[a] = hi[a];
  }
  return SOLVER_OK;
}

// On each axis the gap is how far p lies outside the box, or 0 within it. For the unit box and p =
// (2, 0.5, -1) the gaps are 1, 0 and 1, giving 2.
double aabb_distance_sq(const MeshBox& box, const double p[3]) {
  double sum = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double g = std::max({box.v[a] - p[a], p[a] - box.v[3 + a], 0.0});
    sum += g * g;
  }
  return sum;
}

// Projects p onto the triangle's plane and accepts the projection if it falls inside; otherwise
// the nearest point lies on the boundary, so the three edges are tried.
TriangleClosestPoint closest_point_on_triangle(const double p[3], const double a[3], const double b[3],
                                               const double c[3]) {
  TriangleClosestPoint r{};
  double e1[3], e2[3], n[3];
  for (int i = 0; i < 3; ++i) {
    e1[i] = b[i] - a[i];
    e2[i] = c[i] - a[i];
  }
  n[0] = e1[1] * e2[2] - e1[2] * e2[1];
  n[1] = e1[2] * e2[0] - e1[0] * e2[2];
  n[2] = e1[0] * e2[1] - e1[1] * e2[0];
  const double l1 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
  const double l2 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
  const double h = std::max(l1, l2);
  const double nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  // nn is the squared length of the edge cross product. Dividing the threshold's scale into h
  // squared makes the test independent of the triangle's size. A degenerate triangle keeps a zero
  // normal and is handled by its edges alone.
  if (h == 0.0 || nn <= 1e-24 * h * h) {
    r.degenerate = 1;
  } else {
    const double len = std::sqrt(nn);
    for (int i = 0; i < 3; ++i) r.normal[i] = n[i] / len;
    double d[3];
    for (int i = 0; i < 3; ++i) d[i] = p[i] - a[i];
    const double dx2[3] = {d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
    const double e1d[3] = {e1[1] * d[2] - e1[2] * d[1], e1[2] * d[0] - e1[0] * d[2], e1[0] * d[1] - e1[1] * d[0]};
    // beta and gamma are the weights of b and c. For a = (0, 0, 0), b = (1, 0, 0), c = (0, 1, 0)
    // and p = (0.25, 0.25, 2), both are 0.25, so the point is (0.25, 0.25, 0) with weights 0.5,
    // 0.25, 0.25. The height above the plane drops out in the dot product with n.
    const double beta = (dx2[0] * n[0] + dx2[1] * n[1] + dx2[2] * n[2]) / nn;
    const double gamma = (e1d[0] * n[0] + e1d[1] * n[1] + e1d[2] * n[2]) / nn;
    if (beta >= 0.0 && gamma >= 0.0 && beta + gamma <= 1.0) {
      for (int i = 0; i < 3; ++i) r.point[i] = a[i] + beta * e1[i] + gamma * e2[i];
      r.weights[0] = 1.0 - beta - gamma;
      r.weights[1] = beta;
      r.weights[2] = gamma;
      return r;
    }
  }
  const double* const ends[3][2] = {{a, b}, {b, c}, {c, a}};
  double best = inf;
  for (int k = 0; k < 3; ++k) {
    const double* s = ends[k][0];
    const double* e = ends[k][1];
    double se[3], ps[3];
    for (int i = 0; i < 3; ++i) {
      se[i] = e[i] - s[i];
      ps[i] = p[i] - s[i];
    }
    const double len = se[0] * se[0] + se[1] * se[1] + se[2] * se[2];
    double t = 0.0;
    // len is a squared length. Clamping t holds the point between the edge's ends, and an edge of
    // zero length keeps t = 0, its start.
    if (len != 0.0) t = std::clamp((ps[0] * se[0] + ps[1] * se[1] + ps[2] * se[2]) / len, 0.0, 1.0);
    double q[3], dq = 0.0;
    for (int i = 0; i < 3; ++i) {
      q[i] = s[i] + t * se[i];
      dq += (q[i] - p[i]) * (q[i] - p[i]);
    }
    // The first edge is taken unconditionally so the result is filled in; after that a strict
    // comparison keeps the earlier edge on ties.
    if (k == 0 || dq < best) {
      best = dq;
      std::copy_n(q, 3, r.point);
      r.weights[0] = r.weights[1] = r.weights[2] = 0.0;
      // Edge k runs from corner k to the next one, wrapping round. On the edge from c to a with t
      // = 0.25, c gets 0.75, a gets 0.25 and b gets 0.
      r.weights[k] = 1.0 - t;
      r.weights[(k + 1) % 3] = t;
    }
  }
  return r;
}

}  // namespace plimo::native_solver

using namespace plimo::native_solver;

extern "C" {

// Copies everything it needs out of desc, so the caller's arrays are not referenced after the
// call. The caller releases the mesh with mesh_free.
PLIMO_SOLVER_API uint32_t mesh_create(const MeshDesc* desc, SolverMesh** out) {
  if (desc == nullptr || out == nullptr) return SOLVER_INVALID;
  if (!mesh_validate_desc(desc)) return SOLVER_INVALID;
  const uint32_t v = desc->vertexCount, t = desc->triangleCount, g = desc->groupCount;
  SolverMesh* m = new_mesh(v, t, g);
  if (m == nullptr) return SOLVER_INTERNAL;
  m->bone_count = desc->boneCount;
  m->root_bone = desc->rootBone;
  std::copy_n(desc->bonePositions + 3 * desc->rootBone, 3, m->root_rest);
  std::copy_n(desc->vertices, v, m->vertices);
  std::copy_n(desc->groups, g, m->groups);
  std::copy_n(desc->triangles, 3 * static_cast<size_t>(t), m->triangles);
  // Starts with the triangles in their given order, which matches the group ranges; the tree later
  // permutes order and leaves the triangles themselves in place.
  for (uint32_t i = 0; i < t; ++i) {
    m->order[i] = i;
    m->triangle_flags[i] = 1;
  }
  // Lets a query name a hit's group directly from its triangle index.
  for (uint32_t gi = 0; gi < g; ++gi)
    for (uint32_t i = 0; i < m->groups[gi].triangleCount; ++i) m->triangle_group[m->groups[gi].firstTriangle + i] = gi;
  *out = m;
  return SOLVER_OK;
}

PLIMO_SOLVER_API void mesh_free(SolverMesh* mesh) { destroy(mesh); }

// Discards any kept previous pose.
PLIMO_SOLVER_API uint32_t mesh_pose(SolverMesh* mesh, uint32_t boneCount, const double* positions,
                                    const double* rotations, MeshPoseResult* out) {
  return mesh_update_pose(mesh, boneCount, positions, rotations, mesh_pose_drop_previous, out);
}

// capacity counts vertices, not doubles: out must hold three doubles for each vertex.
PLIMO_SOLVER_API uint32_t mesh_read_positions(const SolverMesh* mesh, double* out, uint32_t capacity) {
  if (mesh == nullptr || out == nullptr || mesh->pose_number == 0 || capacity < mesh->vertex_count)
    return SOLVER_INVALID;
  std::copy_n(mesh->positions, 3 * static_cast<size_t>(mesh->vertex_count), out);
  return SOLVER_OK;
}

// Finds, for each point, the nearest triangle within maxDistance, in one group or in all of them
// when group is -1. It walks the box trees and skips boxes beyond the best distance so far. The
// arguments are checked before the first hit is written, so a refused call leaves out untouched.
PLIMO_SOLVER_API uint32_t mesh_query(const SolverMesh* mesh, int32_t group, const double* points, uint32_t n,
                                     double maxDistance, MeshQueryHit* out) {
  if (mesh == nullptr || mesh->pose_number == 0 || points == nullptr || out == nullptr) return SOLVER_INVALID;
  if (n < 1 || n > 1000000) return SOLVER_INVALID;
  if (group < -1 || (group >= 0 && static_cast<uint32_t>(group) >= mesh->group_count)) return SOLVER_INVALID;
  if (!std::isfinite(maxDistance) || maxDistance < 0.0 || maxDistance > 1e9) return SOLVER_INVALID;
  if (!check_finite_bounded(points, 3 * n, 1e9)) return SOLVER_INVALID;
  if (fail_queries.load(std::memory_order_relaxed)) return SOLVER_INVALID;
  const SolverMesh& m = *mesh;
  const uint32_t root_first = group < 0 ? 0 : static_cast<uint32_t>(group);
  const uint32_t root_end = group < 0 ? m.group_count : root_first + 1;
  // Every box of the walk lies inside its group's root box.
  double mesh_scale = 0.0;
  // The largest coordinate magnitude in play sets the rounding slack in query_reach; each point's
  // own coordinates are added to it below.
  for (uint32_t gi = root_first; gi < root_end; ++gi)
    for (double x : m.boxes[m.group_roots[gi]].v) mesh_scale = std::max(mesh_scale, std::fabs(x));
  for (uint32_t pi = 0; pi < n; ++pi) {
    const double* p = points + 3 * static_cast<size_t>(pi);
    const double scale = std::max({mesh_scale, std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
    MeshQueryHit hit{};
    // These values stand when nothing lies within range: found stays 0 and the distance reads
    // maxDistance.
    hit.triangle = -1;
    hit.group = 0xFFFFFFFFu;
    hit.distance = maxDistance;
    double best = maxDistance * maxDistance;
    double reach = query_reach(best, scale);
    // The highest possible index loses each tie, so a triangle at exactly maxDistance still counts
    // as a hit.
    uint32_t best_triangle = 0xFFFFFFFFu;
    // The nearest group first, so the best distance is small before the others are walked; the
    // order changes no answer (the nearest triangle, the lowest index on equal distances).
    uint32_t first_group = root_first;
    double first_d = inf;
    for (uint32_t gi = root_first; gi < root_end; ++gi) {
      const double d = aabb_distance_sq(m.boxes[m.group_roots[gi]], p);
      if (d < first_d) {
        first_d = d;
        first_group = gi;
      }
    }
    for (uint32_t step = 0; step < root_end - root_first; ++step) {
      // Visits first_group and then the others in order, skipping it the second time. With four
      // groups starting at 0 and first_group = 2, the visits are 2, 0, 1, 3.
      const uint32_t gi =
          step == 0 ? first_group : (root_first + step - 1 < first_group ? root_first + step - 1 : root_first + step);
      // Each entry keeps its box's squared distance, taken when it was pushed.
      uint32_t stack[64];
      // Popping an inner node and pushing two children grows the stack by one per level. Halving
      // the allowed 2000000 triangles down to leaves of 8 takes 18 levels, so at most 19 entries
      // are in use.
      double stack_d[64];
      uint32_t depth = 0;
      stack[depth] = m.group_roots[gi];
      stack_d[depth++] = aabb_distance_sq(m.boxes[m.group_roots[gi]], p);
      while (depth > 0) {
        --depth;
        const uint32_t ni = stack[depth];
        // Tested when popped, because reach may have shrunk since the entry was pushed.
        if (stack_d[depth] > reach) continue;
        const MeshTreeNode& node = m.nodes[ni];
        if (node.count == 0) {
          const double dl = aabb_distance_sq(m.boxes[node.left], p);
          const double dr = aabb_distance_sq(m.boxes[node.right], p);
          // The nearer child is pushed last and so popped first, which tends to shrink reach
          // before the farther one is looked at.
          if (dr < dl) {
            stack[depth] = node.left;
            stack_d[depth++] = dl;
            stack[depth] = node.right;
            stack_d[depth++] = dr;
          } else {
            stack[depth] = node.right;
            stack_d[depth++] = dr;
            stack[depth] = node.left;
            stack_d[depth++] = dl;
          }
          continue;
        }
        for (uint32_t k = node.first; k < node.first + node.count; ++k) {
          const uint32_t t = m.order[k];
          if (group >= 0 && m.triangle_group[t] != static_cast<uint32_t>(group)) continue;
          const uint32_t* tri = m.triangles + 3 * static_cast<size_t>(t);
          const double* a = vertex_at(m.positions, tri[0]);
          const double* b = vertex_at(m.positions, tri[1]);
          const double* c = vertex_at(m.positions, tri[2]);
          // The triangle's own box first: one beyond reach cannot hold the nearest point.
          double box_d = 0.0;
          for (int i = 0; i < 3; ++i) {
            const double lo = std::min({a[i], b[i], c[i]}), hi = std::max({a[i], b[i], c[i]});
            const double g = std::max({lo - p[i], p[i] - hi, 0.0});
            box_d += g * g;
          }
          if (box_d > reach) continue;
          const TriangleClosestPoint cp = closest_point_on_triangle(p, a, b, c);
          double x = 0.0;
          for (int i = 0; i < 3; ++i) x += (cp.point[i] - p[i]) * (cp.point[i] - p[i]);
          // Equal distances go to the lowest triangle index, so the answer does not depend on the
          // order of the walk.
          if (x < best || (x == best && t < best_triangle)) {
            hit.found = 1;
            hit.triangle = static_cast<int32_t>(t);
            hit.group = m.triangle_group[t];
            hit.degenerate = cp.degenerate;
            hit.distance = std::sqrt(x);
            std::copy_n(cp.point, 3, hit.point);
            std::copy_n(cp.weights, 3, hit.weights);
            std::copy_n(cp.normal, 3, hit.normal);
            best = x;
            // reach has to follow best, or the walk would go on entering boxes that can no longer
            // matter.
            reach = query_reach(best, scale);
            best_triangle = t;
          }
        }
      }
    }
    out[pi] = hit;
  }
  return SOLVER_OK;
}

}  // extern "C"
