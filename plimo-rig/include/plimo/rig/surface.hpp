#pragma once
// The skinned surfaces of a character: its bones with their rest transforms, and every usable
// skinned mesh as triangles whose corners carry a rest position, up to four bone influences in
// the bones' rest frames, blend shape offsets and a material. Centimetres, Y up.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/rig/math.hpp"
#include "plimo/rig/setup.hpp"

namespace plimo::rig {

struct Influence {
  std::int32_t bone = -1;  // a bone slot, -1 for none
  double weight = 0;
  Vec3 local_cm{};
  bool operator==(const Influence&) const = default;
};

struct SurfaceMorph {
  std::uint16_t target = 0;
  Vec3 offset{};  // cm
  bool operator==(const SurfaceMorph&) const = default;
};

struct SurfaceVertex {
  std::uint32_t source_vertex = 0;
  Vec3 rest_cm{};
  std::vector<Influence> influences;
  std::vector<SurfaceMorph> morphs;
  std::optional<std::uint32_t> material;
  bool operator==(const SurfaceVertex&) const = default;
};

struct SurfaceMesh {
  std::string node_id;
  std::string name;
  std::vector<std::uint32_t> triangles;
  std::vector<SurfaceVertex> vertices;
  std::optional<std::int32_t> post_bone;
  std::array<double, 12> post_matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  bool operator==(const SurfaceMesh&) const = default;
};

struct RestBone {
  Vec3 position_cm{};
  Quat rotation{0, 0, 0, 1};
  bool operator==(const RestBone&) const = default;
};

struct SkinnedSurface {
  std::uint32_t version = 1;
  std::string coordinate_system = "CM_Y_UP_CM";
  std::string asset_sha256;
  std::vector<std::string> roles;
  std::vector<std::string> bone_ids;
  std::uint64_t root = 0;
  std::vector<RestBone> rest_bones;
  std::vector<SurfaceMesh> meshes;
  std::uint32_t excluded_meshes = 0;
  std::vector<std::string> warnings;
  bool operator==(const SkinnedSurface&) const = default;
};

// A bone beyond the rig's: a name and the Model that places it.
struct ExtraBone {
  std::string name;
  std::int64_t model_id = 0;
};

// The bones of a rig as the surface builder reads them, in rig order.
struct SurfaceRig {
  std::vector<std::string> bone_names;  // role names ("Hips", "Hand.L", ...)
  std::vector<std::int64_t> bone_ids;
  std::vector<Vec3> positions_cm;
  std::vector<Mat3> rotations;
  Mat3 axes = kMat3Identity;  // scene axes to the rig's
  double unit_scale = 1.0;    // cm per scene unit
};
SurfaceRig surface_rig_of(const RigSetup& setup);

inline constexpr std::string_view kTextMoreThanFourWeights =
    "FBX loader: Vertex has more than 4 skinning weights assigned to vertex. Deleting additional weights.";
// Reasons a mesh is left out.
inline constexpr std::string_view kReasonSkinBinding = "invalid skin binding";
inline constexpr std::string_view kReasonBindPose = "missing mesh bind pose";
inline constexpr std::string_view kReasonSkinWeights = "invalid skin weights";
// A control point, bind or link matrix or shape delta that gives a position that is no number.
inline constexpr std::string_view kReasonNonFinite = "vertex positions that are not finite numbers";
// A polygon of more corners than the triangulation takes, or too tangled to cut.
inline constexpr std::string_view kReasonPolygon = "a polygon too large to triangulate";
// Failures of the whole build.
inline constexpr std::string_view kTextNoHips = "The rig has no Hips bone";
inline constexpr std::string_view kTextLinkNotInvertible = "A skin cluster's link matrix cannot be inverted";
inline constexpr std::string_view kTextRestNotInvertible = "A bone's rest matrix cannot be inverted";
inline constexpr std::string_view kTextLinkNotModel = "A skin cluster is linked to an object that is not a model";
inline constexpr std::string_view kTextBadPolygonLead = "The mesh ";
inline constexpr std::string_view kTextBadPolygonTail = " has a polygon that refers to a vertex it does not have";
inline constexpr std::string_view kTextNoUsableMesh = "The character has no usable skinned mesh";

// Polygons of more corners than this leave their mesh out.
inline constexpr std::size_t kMaxPolygonCorners = 4096;

base::Result<SkinnedSurface, std::string> rig_build_surfaces(const fbx::FbxScene& scene, const SurfaceRig& rig,
                                                             std::string_view asset_sha256,
                                                             std::span<const ExtraBone> extra_bones,
                                                             std::span<const std::string> blendshape_targets);

// The inverse from the cofactors; none when the determinant is zero or not a finite number.
std::optional<Mat4> mat4_inverse(const Mat4& m);

// The global transform of a Model (parents followed while they are Models, at most 4096 levels),
// memoised in `cache`. The id must be a Model of `models`.
Mat4 model_global_transform(std::int64_t id, const ModelIndex& models, std::unordered_map<std::int64_t, Mat4>& cache);

// One polygon's triangles as corner positions: the corners projected onto the plane of their
// Newell normal and cut by ear clipping, in the polygon's winding. None when the polygon has
// more than kMaxPolygonCorners corners or is too tangled to cut with bounded work.
std::optional<std::vector<std::array<std::uint32_t, 3>>> surface_polygon_triangles(std::span<const Vec3> corners);
// The two-dimensional points the cut works on (before a repeated last corner is dropped).
std::vector<std::array<double, 2>> surface_polygon_project(std::span<const Vec3> corners);

// The inputs of one mesh, prepared by the builder.
struct SurfaceCluster {
  std::int32_t bone = -1;
  Mat4 skinning{};  // mesh-local point to metres in the rig's axes
  std::span<const std::int64_t> indexes;
  std::span<const double> weights;
};
struct SurfaceMeshInput {
  const fbx::FbxModel* model = nullptr;
  const fbx::FbxMesh* geometry = nullptr;
  std::vector<SurfaceCluster> clusters;
  std::span<const Mat4> rest_inverses;
  std::vector<const fbx::FbxBlendShapeChannel*> shapes;
  std::span<const std::string> targets;
  // Per material of the model, in connection order: its place in the scene's list, or none.
  std::vector<std::optional<std::uint32_t>> materials;
};
enum class MeshOutcome : std::uint8_t { Built, BadPolygonIndex, UnusableWeights, NonFinite, PolygonTooLarge };
struct MeshBuild {
  MeshOutcome outcome = MeshOutcome::Built;
  SurfaceMesh mesh;
  bool more_than_four = false;  // some vertex visited had more than four weights
};
MeshBuild surface_mesh_build(const SurfaceMeshInput& in);

}  // namespace plimo::rig
