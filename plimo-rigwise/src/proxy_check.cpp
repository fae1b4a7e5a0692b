/*
 * Measures how far a proxy surface strays from the character it stands for, in a set of test
 * poses, and collects the source vertices around the places that stray too far. Each pose is
 * worked out once as bone placements and applied to both meshes. Sample points on each surface are
 * then sent as nearest-surface queries against the other, split over threads. Every distance is
 * held against the tolerance of the region its triangle belongs to, and failures from all poses
 * and both directions gather in one report.
 */
#include "plimo/rigwise/proxy_check.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "plimo/rig/math.hpp"

namespace plimo::rigwise {

// No row has pose 0, so that pose is the rest pose. A role may appear once per pose, since only
// the first matching row is used. The axes are given in the space of the rest pose, not in the
// bone's own frame.
const std::array<PoseTurn, 10> kTestPoseTurns = {{
    {1, "LowerArm.L", {1, 0, 0}, 90},
    {1, "LowerArm.R", {1, 0, 0}, 90},
    {2, "UpperArm.L", {0, 1, 0}, -60},
    {2, "UpperArm.R", {0, 1, 0}, 60},
    {3, "UpperLeg.L", {1, 0, 0}, -70},
    {3, "UpperLeg.R", {1, 0, 0}, -70},
    {3, "LowerLeg.L", {1, 0, 0}, 100},
    {3, "LowerLeg.R", {1, 0, 0}, 100},
    {4, "Spine", {0, 1, 0}, 35},
    {4, "Chest", {0, 1, 0}, 20},
}};

namespace {

constexpr std::size_t kMaxQueryThreads = 16;

// The quaternion is x, y, z, w and is brought to unit length first. An all-zero one is left as it
// is and gives the identity matrix.
rig::Mat3 mat3_from_quat(const rig::Quat& q) {
  double x = q[0], y = q[1], z = q[2], w = q[3];
  const double n = std::sqrt(x * x + y * y + z * z + w * w);
  if (n > 0 && std::isfinite(n)) {
    x /= n;
    y /= n;
    z /= n;
    w /= n;
  }
  return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
          2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
          2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

rig::Vec3 sub(const rig::Vec3& a, const rig::Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
rig::Vec3 add(const rig::Vec3& a, const rig::Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

std::string status_text(std::uint32_t status) {
  return std::string(kTextQueryStatusLead) + std::to_string(status) + std::string(kTextMeshStatusTail);
}

// Queries one chunk and writes its hits to out. Only a non-zero status is stored, so a chunk that
// succeeds cannot wipe out another's failure; if several fail, one of their codes remains. Relaxed
// order is enough because the threads are joined before the status is read.
void proxy_check_worker(const SolverMesh* target, std::int32_t group, const std::array<double, 3>* points,
                        std::size_t count, double max_distance, MeshQueryHit* out, std::atomic<std::uint32_t>& status) {
  const std::uint32_t s =
      mesh_query(target, group, points->data(), static_cast<std::uint32_t>(count), max_distance, out);
  if (s != 0) status.store(s, std::memory_order_relaxed);
}

}  // namespace

// The affinity mask counts the processors this thread may run on, which can be fewer than the
// machine has. The fallback may report 0, so at least 1 is returned.
unsigned proxy_check_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Splits the points evenly, rounding the chunk size up. With 100 points and 8 processors, the size
// is 13 and there are 8 chunks, the last holding 9 points. With 3 points and 8 processors there
// are 3 chunks of one point.
QueryChunks proxy_check_chunks(std::size_t points, unsigned cpus) {
  QueryChunks c;
  if (points == 0) return c;
  const std::size_t d = std::clamp<std::size_t>(cpus, 1, kMaxQueryThreads);
  c.size = points / d;
  if (points % d != 0 || c.size == 0) ++c.size;
  // A small machine must not make a chunk larger than one query takes.
  c.size = std::min(c.size, kMaxQueryPoints);
  // The count is worked out again from the final size, so it can exceed the thread cap once the
  // query limit has made the chunks smaller.
  c.count = (points + c.size - 1) / c.size;
  return c;
}

base::Result<std::vector<MeshQueryHit>, std::string> proxy_check_parallel(const SolverMesh* target, std::int32_t group,
                                                                          std::span<const std::array<double, 3>> points,
                                                                          double max_distance, unsigned cpus) {
  // Sized up front so that each chunk can write to its own range without a lock; hit i always
  // belongs to point i.
  std::vector<MeshQueryHit> hits(points.size(), MeshQueryHit{});
  if (points.empty()) return hits;
  const QueryChunks chunks = proxy_check_chunks(points.size(), cpus);
  std::atomic<std::uint32_t> status{0};
  const auto run_chunk = [&](std::size_t i) {
    const std::size_t begin = i * chunks.size;
    const std::size_t end = std::min(points.size(), begin + chunks.size);
    proxy_check_worker(target, group, points.data() + begin, end - begin, max_distance, hits.data() + begin, status);
  };
  if (chunks.count == 1) {
    run_chunk(0);
  } else {
    // Chunks beyond the thread cap (only when the query limit shrank them) share the threads.
    const std::size_t threads = std::min(chunks.count, kMaxQueryThreads);
    // The jthreads join when this block ends, so the hits and the status are complete before they
    // are read below.
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // Thread t takes every chunk that is a multiple of the thread count away from t: with 40
        // chunks and 16 threads, thread 0 runs chunks 0, 16 and 32.
        for (std::size_t i = t; i < chunks.count; i += threads) run_chunk(i);
      });
    }
  }
  if (const std::uint32_t s = status.load(); s != 0) return base::unexpected(status_text(s));
  return hits;
}

// Gives seven points per triangle: the corners, the edge midpoints and the centroid. They are
// grouped by kind, not by triangle, so point k lies on triangle k % count; with 10 triangles,
// point 37 is the first edge midpoint of triangle 7. run_pass relies on this layout.
std::vector<std::array<double, 3>> triangle_sample_points(std::span<const std::array<double, 3>> positions,
                                                          std::span<const std::uint32_t> triangles,
                                                          std::uint64_t base) {
  const std::size_t count = triangles.size() / 3;
  std::vector<std::array<double, 3>> out(count * 7);
  const auto at = [&](std::size_t t, std::size_t corner) -> const std::array<double, 3>& {
    // Triangle indices count from the start of their own mesh, while positions holds the vertices
    // of all meshes in a row; base bridges the two.
    return positions[base + triangles[3 * t + corner]];
  };
  for (std::size_t t = 0; t < count; ++t) {
    const auto& a = at(t, 0);
    const auto& b = at(t, 1);
    const auto& c = at(t, 2);
    for (std::size_t k = 0; k < 3; ++k) {
      out[t][k] = a[k];
      out[count + t][k] = b[k];
      out[2 * count + t][k] = c[k];
      out[3 * count + t][k] = (a[k] + b[k]) / 2;
      out[4 * count + t][k] = (b[k] + c[k]) / 2;
      out[5 * count + t][k] = (a[k] + c[k]) / 2;
      out[6 * count + t][k] = (a[k] + b[k] + c[k]) / 3;
    }
  }
  return out;
}

// Places the bones for one test pose by first expressing each rest placement relative to its
// parent, then going down the chain again with the pose's turns added. A pose without turns gives
// back the rest placement.
PosedBones proxy_test_pose(const rig::SkinnedSurface& surface, const rig::RigSetup& setup, std::uint32_t pose) {
  const std::size_t n = std::min(surface.roles.size(), surface.rest_bones.size());
  std::vector<rig::Mat3> rest(n);
  std::vector<rig::Mat3> local(n);
  std::vector<rig::Vec3> offset(n);
  std::vector<std::ptrdiff_t> parent(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    rest[i] = mat3_from_quat(surface.rest_bones[i].rotation);
    const auto it = setup.role_parents.find(surface.roles[i]);
    if (it != setup.role_parents.end() && it->second) {
      const auto p = std::find(surface.roles.begin(), surface.roles.end(), *it->second);
      // A parent listed after its child (never so in what the rig builds) counts as none.
      if (p != surface.roles.end() && static_cast<std::size_t>(p - surface.roles.begin()) < i) {
        parent[i] = p - surface.roles.begin();
      }
    }
    if (parent[i] < 0) {
      local[i] = rest[i];
      offset[i] = surface.rest_bones[i].position_cm;
    } else {
      const auto pi = static_cast<std::size_t>(parent[i]);
      const rig::Mat3 rt = rig::mat3_transpose(rest[pi]);
      // The parent's inverse rotation times the child's rest rotation leaves only what the child
      // adds; the offset is brought into the parent's frame in the same way.
      local[i] = rig::mat3_mul(rt, rest[i]);
      offset[i] = rig::mat3_apply(rt, sub(surface.rest_bones[i].position_cm, surface.rest_bones[pi].position_cm));
    }
  }
  std::vector<rig::Mat3> global(n);
  std::vector<rig::Vec3> place(n);
  PosedBones out;
  out.positions.reserve(n * 3);
  out.rotations.reserve(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    rig::Mat3 l = local[i];
    for (const auto& turn : kTestPoseTurns) {
      if (turn.pose != pose || turn.role != surface.roles[i]) continue;
      // Takes the axis into the bone's rest frame, because the turn is multiplied on the right of
      // the local rotation. While the parents are unturned, the bone then turns about the table's
      // axis as written.
      const rig::Vec3 v = rig::mat3_apply(rig::mat3_transpose(rest[i]), turn.axis);
      const double angle = turn.degrees * std::numbers::pi / 180.0;
      l = rig::mat3_mul(l, rig::mat3_from_rotvec({v[0] * angle, v[1] * angle, v[2] * angle}));
      break;
    }
    if (parent[i] < 0) {
      global[i] = l;
      place[i] = offset[i];
    } else {
      const auto pi = static_cast<std::size_t>(parent[i]);
      global[i] = rig::mat3_mul(global[pi], l);
      // The offset turns with the parent, so a bent upper arm carries the forearm along, whereas a
      // bone's own turn leaves its own position where it was.
      place[i] = add(rig::mat3_apply(global[pi], offset[i]), place[pi]);
    }
    const rig::Quat q = rig::quat_from_mat3(global[i]);
    out.positions.insert(out.positions.end(), place[i].begin(), place[i].end());
    out.rotations.insert(out.rotations.end(), q.begin(), q.end());
  }
  return out;
}

namespace {

// Input for one direction of the check. Pass A sends points on the character to the proxy and
// leaves the hit fields unset; pass B sends points on the proxy to the character.
struct PassInput {
  const SolverMesh* target = nullptr;
  std::int32_t group = 0;
  std::vector<std::array<double, 3>> points;
  // One region per sampled triangle, in triangle order; the modulo in run_pass depends on that
  // length.
  const std::vector<rig::BodyRegion>* regions = nullptr;
  const rig::SurfaceMesh* sampled = nullptr;   // the mesh whose triangles the points lie on
  const rig::SurfaceMesh* hit_mesh = nullptr;  // pass B: the character mesh hit
  std::uint64_t hit_first_triangle = 0;        // pass B: its first triangle in the whole mesh
};

// Records source vertex numbers, not indices into this mesh, as those are what the report hands
// on. Triangles or corners out of range are skipped.
void flag_triangle(const rig::SurfaceMesh& mesh, std::uint64_t t, std::set<std::uint32_t>& into) {
  if (t >= mesh.triangles.size() / 3) return;
  for (std::size_t c = 0; c < 3; ++c) {
    const std::uint32_t v = mesh.triangles[3 * t + c];
    if (v < mesh.vertices.size()) into.insert(mesh.vertices[v].source_vertex);
  }
}

// Runs one direction for one mesh and adds its failures to the report and to the flagged set. An
// error means that a query failed, not that the surfaces differ too much.
base::Status<std::string> run_pass(const PassInput& in, const rig::ProxyParams& params, double max_query, unsigned cpus,
                                   ProxyCheckReport& report, std::set<std::uint32_t>& flagged) {
  // The first search reaches only as far as the widest tolerance, and most of what the check needs
  // to know is settled within it.
  PLIMO_TRY_ASSIGN(hits, proxy_check_parallel(in.target, in.group, in.points, max_query, cpus));
  std::vector<std::size_t> missed;
  for (std::size_t k = 0; k < hits.size(); ++k) {
    if (hits[k].found == 0) missed.push_back(k);
  }
  if (!missed.empty()) {
    std::vector<std::array<double, 3>> again;
    again.reserve(missed.size());
    for (std::size_t k : missed) again.push_back(in.points[k]);
    // Points with no hit are searched again over a greater distance, so that the report can show
    // how far off they are. They go back to their old places in hits, which keeps the link between
    // index and triangle.
    PLIMO_TRY_ASSIGN(far, proxy_check_parallel(in.target, in.group, again, kProxyFarQuery, cpus));
    for (std::size_t j = 0; j < missed.size(); ++j) hits[missed[j]] = far[j];
  }
  const auto& regions = *in.regions;
  for (std::size_t k = 0; k < hits.size(); ++k) {
    const std::size_t t = regions.empty() ? 0 : k % regions.size();
    const auto r = regions.empty() ? std::size_t{0} : static_cast<std::size_t>(regions[t]);
    // A region number without a tolerance of its own uses the first one.
    const double tolerance =
        r < params.region_tolerance.size() ? params.region_tolerance[r] : params.region_tolerance[0];
    const auto& hit = hits[k];
    bool ok = false;
    if (hit.found != 0) {
      // Only hits count towards the maximum; a point that finds nothing even in the far search is
      // a violation but adds no distance.
      report.max_distance = std::max(report.max_distance, hit.distance);
      ok = hit.distance <= tolerance + kProxyToleranceSlack;
    }
    if (ok) continue;
    ++report.violations;
    report.passed = false;
    // The sampled triangle is flagged in both passes. Pass B also flags the character triangle
    // that was hit, so the character's detail near a straying proxy is marked too.
    flag_triangle(*in.sampled, t, flagged);
    if (in.hit_mesh != nullptr && hit.found != 0 && hit.triangle >= 0) {
      const auto whole = static_cast<std::uint64_t>(hit.triangle);
      // Hits number triangles through the whole mesh. If this mesh starts at triangle 100, hit 130
      // is its own triangle 30.
      if (whole >= in.hit_first_triangle) flag_triangle(*in.hit_mesh, whole - in.hit_first_triangle, flagged);
    }
  }
  return base::Ok{};
}

}  // namespace

// Checks both directions because each misses something: character points show where the proxy
// lacks a part, and proxy points show where it sticks out.
base::Result<ProxyCheckReport, std::string> proxy_check_run(const rig::SkinnedSurface& character,
                                                            const SolverMeshRecord& character_mesh,
                                                            const rig::ProxyBody& proxy, const rig::RigSetup& setup,
                                                            const rig::ProxyParams& params) {
  PLIMO_TRY_ASSIGN(proxy_mesh, surface_to_solver_mesh(proxy.surface));
  // A running sum of triangle counts: meshes with 100 and 50 triangles start at 0 and 100.
  std::vector<std::uint64_t> first_triangle;
  std::uint64_t running = 0;
  for (const auto& m : character.meshes) {
    first_triangle.push_back(running);
    running += m.triangles.size() / 3;
  }
  const auto char_base = mesh_start_offsets(character.meshes);
  const auto proxy_base = mesh_start_offsets(proxy.surface.meshes);
  double max_query = 0;
  for (double t : params.region_tolerance) {
    // A NaN tolerance is left out of the search distance; in run_pass no distance compares as
    // within it, so its points count as violations.
    if (!std::isnan(t)) max_query = std::max(max_query, t);
  }
  max_query += 1e-6;
  const unsigned cpus = proxy_check_cpu_count();
  const auto bone_count = static_cast<std::uint32_t>(character.roles.size());
  // Only meshes present in all three lists are compared, matched by their index, which also serves
  // as the query group.
  const std::size_t meshes = std::min({proxy.regions.size(), character.meshes.size(), proxy.surface.meshes.size()});

  ProxyCheckReport report;
  for (std::uint32_t pose = 0; pose < kTestPoseCount; ++pose) {
    // The same bone placements drive both meshes, so the distances come from the surfaces and not
    // from a difference in pose.
    const PosedBones bones = proxy_test_pose(character, setup, pose);
    PLIMO_TRY_ASSIGN(char_posed, mesh_pose_read(character_mesh.mesh.get(), character_mesh.vertex_count, bone_count,
                                                bones.positions, bones.rotations));
    PLIMO_TRY_ASSIGN(proxy_posed, mesh_pose_read(proxy_mesh.mesh.get(), proxy_mesh.vertex_count, bone_count,
                                                 bones.positions, bones.rotations));
    for (std::size_t o = 0; o < meshes; ++o) {
      const auto& cm = character.meshes[o];
      const auto& pm = proxy.surface.meshes[o];
      // Keyed by the character's node, so all poses and both passes add to one set. The entry is
      // made even when nothing gets flagged.
      auto& flagged = report.flagged[cm.node_id];
      PassInput a;
      a.target = proxy_mesh.mesh.get();
      a.group = static_cast<std::int32_t>(o);
      a.points = triangle_sample_points(char_posed, cm.triangles, char_base[o]);
      a.regions = &proxy.regions[o].welded_triangle_regions;
      a.sampled = &cm;
      PLIMO_TRY(run_pass(a, params, max_query, cpus, report, flagged));
      PassInput b;
      b.target = character_mesh.mesh.get();
      b.group = static_cast<std::int32_t>(o);
      b.points = triangle_sample_points(proxy_posed, pm.triangles, proxy_base[o]);
      b.regions = &proxy.regions[o].proxy_triangle_regions;
      b.sampled = &pm;
      b.hit_mesh = &cm;
      b.hit_first_triangle = first_triangle[o];
      PLIMO_TRY(run_pass(b, params, max_query, cpus, report, flagged));
    }
  }
  return report;
}

}  // namespace plimo::rigwise
