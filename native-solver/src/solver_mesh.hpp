#pragma once
// The skinned triangle mesh: its description check, construction, copies, skinning and pose
// update, the per-group box trees with the closest-point query, surface sampling, mesh pairs and
// the self-contact query. The five entries of the header reach it from outside; the rest is for
// the solver's own stages.
#include <cstddef>
#include <cstdint>

#include "plimo_solver.h"

namespace plimo::native_solver {

struct MeshTreeNode {
  uint32_t first;  // start in the triangle order list
  uint32_t count;  // triangles of a leaf; 0 for an inner node
  uint32_t left;
  uint32_t right;
  uint32_t flags;  // OR of the triangle flags below
};

// Box: minimum x, y, z, then maximum x, y, z.
struct MeshBox {
  double v[6];
};

struct TriangleClosestPoint {
  double point[3];
  double weights[3];
  double normal[3];
  uint8_t degenerate;
};

struct TrianglePairClosest {
  double point_a[3];
  double point_b[3];
  double weights_a[3];
  double weights_b[3];
  double distance;
  uint32_t kind;  // 1 vertex against face, 2 edge against edge, 3 edge through face
  uint8_t degenerate;
  uint8_t crossing;
};

struct SegmentPairClosest {
  double s, t;
  double p[3], q[3];
  uint8_t degenerate;
};

// Update modes of mesh_update_pose.
enum : uint32_t { mesh_pose_drop_previous = 0, mesh_pose_shift_previous = 1, mesh_pose_keep_previous = 2 };

struct SelfContactParams {
  uint32_t version;  // 1
  uint32_t size;     // 48
  uint32_t swept;
  uint32_t skip_adjacent;
  uint32_t pair_budget;       // 1..10,000,000
  uint32_t sweep_iterations;  // 1..1024
  uint32_t mask_a;            // 0..127; 0 stands for 127
  uint32_t mask_b;
  double contact_distance;  // 0..100
  double tolerance;         // 1e-9..1
};
static_assert(sizeof(SelfContactParams) == 48);

struct SelfContactStats {
  uint32_t one;
  uint32_t items;
  uint32_t previous_used;
  uint32_t conclusive;
  uint32_t pair_tests;
  uint32_t unresolved;
  uint32_t budget_reached;
  uint32_t capacity_reached;
  uint64_t pose_number;
  uint64_t previous_pose_number;
};
static_assert(sizeof(SelfContactStats) == 48);

struct SelfContactItem {
  uint32_t triangle_a;
  uint32_t triangle_b;
  uint32_t group_a;
  uint32_t group_b;
  uint32_t feature;  // 1 vertex against face, 2 edge against edge, 3 edge through face
  uint32_t contact;  // 1 in contact at the start, 2 intersecting, 3 reached in the sweep, 4 unresolved
  uint32_t evaluations;
  uint32_t degenerate;
  double time;
  double distance;
  double point_a[3];
  double point_b[3];
  double weights_a[3];
  double weights_b[3];
  double direction[3];
};
static_assert(sizeof(SelfContactItem) == 168);

struct MeshSeparation {
  uint32_t one;
  uint32_t previous_kept;
  double offset[3];
  double previous_offset[3];
  double separation;
  double previous_separation;
};
static_assert(sizeof(MeshSeparation) == 72);

// A surface sample as a blend of its triangle's twelve influences. The word after the group bone
// is reserved and always 0: the record is also read as an IK point whose reserved word must be 0,
// and records are compared byte for byte.
struct SurfaceSkinRecord {
  int32_t bones[12];
  int32_t group_bone;
  uint32_t reserved;
  double weights[12];
  double local[12][3];
  double root_rest[3];
  double transform[12];
};
static_assert(sizeof(SurfaceSkinRecord) == 560);
static_assert(offsetof(SurfaceSkinRecord, reserved) == 52);
static_assert(offsetof(SurfaceSkinRecord, weights) == 56);

}  // namespace plimo::native_solver

struct SolverMesh {
  uint32_t bone_count = 0;
  uint32_t root_bone = 0;
  uint64_t pose_number = 0;
  double root_rest[3] = {};
  uint32_t vertex_count = 0;
  uint32_t triangle_count = 0;
  uint32_t group_count = 0;
  MeshVertex* vertices = nullptr;
  MeshGroup* groups = nullptr;
  uint32_t* triangles = nullptr;  // 3 per triangle
  // Current, previous and scratch positions (3 per vertex); exchanged, never copied.
  double* positions = nullptr;
  double* previous = nullptr;
  double* scratch = nullptr;
  uint32_t* order = nullptr;  // triangle order list
  uint32_t* triangle_group = nullptr;
  uint32_t* group_roots = nullptr;
  uint32_t* triangle_flags = nullptr;
  plimo::native_solver::MeshTreeNode* nodes = nullptr;  // 2 per triangle
  plimo::native_solver::MeshBox* boxes = nullptr;       // current, previous, scratch: 2 per triangle each
  plimo::native_solver::MeshBox* previous_boxes = nullptr;
  plimo::native_solver::MeshBox* scratch_boxes = nullptr;
  uint32_t node_count = 0;
  uint64_t previous_pose_number = 0;
  uint8_t previous_kept = 0;
};

namespace plimo::native_solver {

// quat_rotate_vec's formula, inline for the skinning loops: v + w t + u x t with t = 2 (u x v).
inline void mesh_rotate(double out[3], const double q[4], const double v[3]) {
  double t[3] = {q[1] * v[2] - q[2] * v[1], q[2] * v[0] - q[0] * v[2], q[0] * v[1] - q[1] * v[0]};
  for (double& x : t) x *= 2.0;
  const double u[3] = {q[1] * t[2] - q[2] * t[1], q[2] * t[0] - q[0] * t[2], q[0] * t[1] - q[1] * t[0]};
  for (int i = 0; i < 3; ++i) out[i] = v[i] + q[3] * t[i] + u[i];
}

bool mesh_validate_desc(const MeshDesc* desc);
uint32_t mesh_clone_checked(const SolverMesh* mesh, uint32_t bone_count, uint32_t root_bone, SolverMesh** out);
uint32_t mesh_update_pose(SolverMesh* mesh, uint32_t bone_count, const double* positions, const double* rotations,
                          uint32_t mode, MeshPoseResult* out);
uint64_t mesh_vertex_count(const SolverMesh* mesh);

uint32_t mesh_tree_split(SolverMesh& mesh, uint32_t first, uint32_t count);
double aabb_distance_sq(const MeshBox& box, const double p[3]);
// The query's prune: a box whose squared distance is above this lies beyond the best squared
// distance by more than rounding (scale: the largest coordinate magnitude of the point and mesh).
double query_reach(double best, double scale);
TriangleClosestPoint closest_point_on_triangle(const double p[3], const double a[3], const double b[3],
                                               const double c[3]);

// Sampling and vertex skinning. Every entry checks all its input before it writes anything.
uint32_t mesh_surface_points(const SolverMesh* mesh, const uint32_t* triangles, const double* weights, uint32_t count,
                             MeshQueryHit* out);
uint32_t mesh_surface_point(const SolverMesh* mesh, uint32_t triangle, const double* weights, double* out_point,
                            int32_t* out_degenerate);
uint32_t mesh_pair_separation(const SolverMesh* mesh, uint32_t triangle_a, uint32_t triangle_b, const double* weights_a,
                              const double* weights_b, const double* direction, MeshSeparation* out);
uint32_t mesh_surface_skin_record(const SolverMesh* mesh, uint32_t triangle, const double* weights,
                                  SurfaceSkinRecord* out);
uint32_t mesh_skin_vertices(const SolverMesh* mesh, uint32_t bone_count, const double* positions,
                            const double* rotations, const uint32_t* vertices, uint32_t count, double* out);
uint32_t mesh_triangle_flag(const SolverMesh* mesh, uint32_t triangle, uint32_t* out);
uint32_t mesh_triangles_share_vertex(const SolverMesh* mesh, uint32_t a, uint32_t b, uint32_t* out);

// Two meshes of one topology (borrowed; they outlive the pair).
struct MeshPair;
uint32_t mesh_pair_create(const SolverMesh* a, const SolverMesh* b, MeshPair** out);
uint32_t mesh_pair_update(MeshPair* pair, const SelfContactParams* params, SelfContactItem* items_a,
                          uint32_t capacity_a, SelfContactStats* stats_a, SelfContactItem* items_b, uint32_t capacity_b,
                          SelfContactStats* stats_b, uint64_t* counts);
void mesh_pair_free(MeshPair* pair);

// Self-contact: pairs of triangles of one posed mesh within the contact distance, statically or
// swept from the previous pose.
bool self_contact_params_validate(const SelfContactParams* params);
uint32_t mesh_self_contact_query(const SolverMesh* mesh, const SelfContactParams* params, SelfContactItem* items,
                                 uint32_t capacity, SelfContactStats* stats);
uint32_t mesh_self_contact_query_masked(const SolverMesh* mesh, const SelfContactParams* params, SelfContactItem* items,
                                        uint32_t capacity, SelfContactStats* stats, const uint8_t* triangle_changed,
                                        const uint8_t* node_changed);
bool triangle_pair_sweep_test(const SolverMesh& mesh, uint32_t a, uint32_t b, bool swept,
                              const SelfContactParams& params, SelfContactItem& out);
TrianglePairClosest triangle_pair_closest(const double a[3][3], const double b[3][3], double epsilon);
SegmentPairClosest segment_pair_closest(const double p0[3], const double p1[3], const double q0[3], const double q1[3]);
bool triangles_separated_on_normals(const double a[3][3], const double b[3][3], double margin);

// Allocation of every mesh buffer (zeroed); null when memory runs out.
void* mesh_alloc(size_t bytes);
void mesh_release(void* p);

}  // namespace plimo::native_solver
