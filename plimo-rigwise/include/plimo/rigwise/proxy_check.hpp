#pragma once
// The limb proxy check: the proxy body and the character's full surfaces are posed in five test
// poses by the native skinning, and in each every proxy mesh must stay within its body regions'
// tolerances of its character mesh, both ways, by the native closest-point query. A failure names
// the source vertices of the meshes around it, for the next proxy to keep in place.
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/rig/proxy.hpp"
#include "plimo/rig/setup.hpp"
#include "plimo/rig/surface.hpp"
#include "plimo/rigwise/solver_mesh.hpp"

namespace plimo::rigwise {

struct ProxyCheckReport {
  // Per character mesh nodeId: the sourceVertex numbers around failing sample points.
  std::map<std::string, std::set<std::uint32_t>, std::less<>> flagged;
  double max_distance = 0;  // over every sample point that found a triangle
  std::uint64_t violations = 0;
  bool passed = true;
};

// One turn of a test pose: the bone of `role` about `axis` (model space) by `degrees`.
struct PoseTurn {
  std::uint32_t pose = 0;
  std::string_view role;
  rig::Vec3 axis{};
  double degrees = 0;
};
inline constexpr std::uint32_t kTestPoseCount = 5;
extern const std::array<PoseTurn, 10> kTestPoseTurns;

// Sample points beyond this distance count as not found and are measured once more.
inline constexpr double kProxyFarQuery = 1'000'000.0;
// A tolerance is met up to this much beyond it.
inline constexpr double kProxyToleranceSlack = 1e-7;
// mesh_query takes at most this many points per call.
inline constexpr std::size_t kMaxQueryPoints = 1'000'000;
inline constexpr std::string_view kTextQueryStatusLead = "근접 검사가 실패했어요 (상태 ";

base::Result<ProxyCheckReport, std::string> proxy_check_run(const rig::SkinnedSurface& character,
                                                            const SolverMeshRecord& character_mesh,
                                                            const rig::ProxyBody& proxy, const rig::RigSetup& setup,
                                                            const rig::ProxyParams& params);

// Bone positions (3 per bone) and unit rotations (x, y, z, w per bone) of the character's bones in
// test pose `pose`: rest frames made local through the setup's parent roles, the pose's turns
// applied, forward kinematics in roles order.
struct PosedBones {
  std::vector<double> positions;
  std::vector<double> rotations;
};
PosedBones proxy_test_pose(const rig::SkinnedSurface& surface, const rig::RigSetup& setup, std::uint32_t pose);

// Seven points per triangle (corners A, B, C, mid-points AB, BC, AC, centroid), grouped by kind:
// point k belongs to triangle k modulo the triangle count.
std::vector<std::array<double, 3>> triangle_sample_points(std::span<const std::array<double, 3>> positions,
                                                          std::span<const std::uint32_t> triangles, std::uint64_t base);

// The CPUs this process may run on (its affinity), at least 1.
unsigned proxy_check_cpu_count();

// The points split into chunks of n / cpus (rounded up, at most kMaxQueryPoints) on one thread
// each, at most 16 threads; every point gets the nearest surface point of `group` within
// max_distance.
base::Result<std::vector<MeshQueryHit>, std::string> proxy_check_parallel(const SolverMesh* target, std::int32_t group,
                                                                          std::span<const std::array<double, 3>> points,
                                                                          double max_distance, unsigned cpus);

// The chunking proxy_check_parallel uses: chunk size and chunk count.
struct QueryChunks {
  std::size_t size = 0;
  std::size_t count = 0;
};
QueryChunks proxy_check_chunks(std::size_t points, unsigned cpus);

}  // namespace plimo::rigwise
