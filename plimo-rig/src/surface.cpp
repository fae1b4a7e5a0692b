// The skinned surfaces of a character: bones, rest transforms and the choice of meshes, skins and
// bind poses around the per-mesh work.
#include "plimo/rig/surface.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "plimo/rig/fingers.hpp"
#include "plimo/rig/names.hpp"

namespace plimo::rig {

using base::unexpected;

namespace {

// Bounds the climb from a skin's linked node to its ancestors, so that parent links forming a loop
// still end.
constexpr std::size_t kMaxChain = 4096;

// FBX stores matrices column by column.
Mat4 transposed(const fbx::FbxMatrix& m) {
  // The result is row-major, so an FBX translation, stored at 12, 13 and 14, lands at 3, 7 and 11,
  // where the rest of the code reads it.
  Mat4 out{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) out[r * 4 + c] = m[c * 4 + r];
  }
  return out;
}

Mat4 affine(const Mat3& r, const Vec3& t) {
  return {r[0], r[1], r[2], t[0], r[3], r[4], r[5], t[1], r[6], r[7], r[8], t[2], 0, 0, 0, 1};
}

// Converts a row-major rotation to a quaternion in x, y, z, w order. The branches keep the square
// root well above zero, since its result becomes a divisor: a positive trace goes through w,
// otherwise the largest diagonal entry picks x, y or z. A half turn about x has diagonal 1, -1, -1
// and trace -1, so the x branch runs with s = 4 and gives x = 1, w = 0.
Quat rest_quaternion(const Mat3& r) {
  const auto at = [&](std::size_t row, std::size_t col) { return r[row * 3 + col]; };
  const double t = at(0, 0) + at(1, 1) + at(2, 2);
  if (t > 0) {
    const double k = 0.5 / std::sqrt(t + 1);
    return {(at(2, 1) - at(1, 2)) * k, (at(0, 2) - at(2, 0)) * k, (at(1, 0) - at(0, 1)) * k, 0.25 / k};
  }
  if (at(0, 0) > at(1, 1) && at(0, 0) > at(2, 2)) {
    const double s = 2 * std::sqrt(1 + at(0, 0) - at(1, 1) - at(2, 2));
    return {s / 4, (at(0, 1) + at(1, 0)) / s, (at(0, 2) + at(2, 0)) / s, (at(2, 1) - at(1, 2)) / s};
  }
  if (at(1, 1) > at(2, 2)) {
    const double s = 2 * std::sqrt(1 + at(1, 1) - at(0, 0) - at(2, 2));
    return {(at(0, 1) + at(1, 0)) / s, s / 4, (at(1, 2) + at(2, 1)) / s, (at(0, 2) - at(2, 0)) / s};
  }
  const double s = 2 * std::sqrt(1 + at(2, 2) - at(0, 0) - at(1, 1));
  return {(at(0, 2) + at(2, 0)) / s, (at(1, 2) + at(2, 1)) / s, s / 4, (at(1, 0) - at(0, 1)) / s};
}

}  // namespace

// Keeps the setup's ordering: entry i of the names, ids, positions and rotations describes the
// same bone, and rig_build_surfaces relies on that.
SurfaceRig surface_rig_of(const RigSetup& setup) {
  SurfaceRig rig;
  rig.bone_names = setup.roles;
  rig.bone_ids = setup.role_bones;
  rig.positions_cm = setup.bone_positions;
  rig.rotations = setup.bone_rotations;
  rig.axes = setup.axes;
  rig.unit_scale = setup.unit_scale;
  return rig;
}

// Inverts a general 4x4 matrix as adjugate over determinant, the s terms coming from rows 0 and 1,
// the c terms from rows 2 and 3.
std::optional<Mat4> mat4_inverse(const Mat4& m) {
  // Cofactors by 2x2 sub-determinants of the upper and lower row pairs.
  const double s0 = m[0] * m[5] - m[4] * m[1];
  const double s1 = m[0] * m[6] - m[4] * m[2];
  const double s2 = m[0] * m[7] - m[4] * m[3];
  const double s3 = m[1] * m[6] - m[5] * m[2];
  const double s4 = m[1] * m[7] - m[5] * m[3];
  const double s5 = m[2] * m[7] - m[6] * m[3];
  const double c5 = m[10] * m[15] - m[14] * m[11];
  const double c4 = m[9] * m[15] - m[13] * m[11];
  const double c3 = m[9] * m[14] - m[13] * m[10];
  const double c2 = m[8] * m[15] - m[12] * m[11];
  const double c1 = m[8] * m[14] - m[12] * m[10];
  const double c0 = m[8] * m[13] - m[12] * m[9];
  const double det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
  // There is no tolerance here: a uniform scale of 0.001 has determinant 1e-9 and must still
  // invert. NaN or infinite entries make the determinant non-finite and end here too.
  if (!std::isfinite(det) || det == 0) return std::nullopt;
  const double k = 1 / det;
  return Mat4{(m[5] * c5 - m[6] * c4 + m[7] * c3) * k,     (-m[1] * c5 + m[2] * c4 - m[3] * c3) * k,
              (m[13] * s5 - m[14] * s4 + m[15] * s3) * k,  (-m[9] * s5 + m[10] * s4 - m[11] * s3) * k,
              (-m[4] * c5 + m[6] * c2 - m[7] * c1) * k,    (m[0] * c5 - m[2] * c2 + m[3] * c1) * k,
              (-m[12] * s5 + m[14] * s2 - m[15] * s1) * k, (m[8] * s5 - m[10] * s2 + m[11] * s1) * k,
              (m[4] * c4 - m[5] * c2 + m[7] * c0) * k,     (-m[0] * c4 + m[1] * c2 - m[3] * c0) * k,
              (m[12] * s4 - m[13] * s2 + m[15] * s0) * k,  (-m[8] * s4 + m[9] * s2 - m[11] * s0) * k,
              (-m[4] * c3 + m[5] * c1 - m[6] * c0) * k,    (m[0] * c3 - m[1] * c1 + m[2] * c0) * k,
              (-m[12] * s3 + m[13] * s1 - m[14] * s0) * k, (m[8] * s3 - m[9] * s1 + m[10] * s0) * k};
}

// rig_build_surfaces drops the returned matrix and later reads the cache, so the entry stored
// under the id is what matters.
Mat4 model_global_transform(std::int64_t id, const ModelIndex& models, std::unordered_map<std::int64_t, Mat4>& cache) {
  return node_global_matrix(id, models, cache);
}

// Works in three stages: global matrices of all models, then the bone list with rest inverses,
// then one surface_mesh_build per skinned mesh. Faults in the skeleton, a cluster link or a
// polygon index fail the whole build, while other faults of a single mesh leave out that mesh with
// a warning.
base::Result<SkinnedSurface, std::string> rig_build_surfaces(const fbx::FbxScene& scene, const SurfaceRig& rig,
                                                             std::string_view asset_sha256,
                                                             std::span<const ExtraBone> extra_bones,
                                                             std::span<const std::string> blendshape_targets) {
  ModelIndex models;
  models.reserve(scene.models.size());
  for (const auto& m : scene.models) models.emplace(m.id, &m);
  std::unordered_map<std::int64_t, Mat4> globals;
  globals.reserve(scene.models.size());
  // Must finish before the extra bones and the clusters below look up their nodes in globals.
  for (const auto& m : scene.models) model_global_transform(m.id, models, globals);

  const Mat3& a = rig.axes;
  const double s = rig.unit_scale;
  Mat4 conversion = kMat4Identity;
  for (std::size_t r = 0; r < 3; ++r) {
    // The mesh builder multiplies skinned points by 100, so the division here cancels out to
    // centimetres: with a unit scale of 1, a coordinate of 50 becomes 0.5 here and 50 again there.
    for (std::size_t c = 0; c < 3; ++c) conversion[r * 4 + c] = a[r * 3 + c] * (s / 100);
  }

  std::vector<std::string> roles = rig.bone_names;
  std::vector<std::int64_t> ids = rig.bone_ids;
  std::vector<Mat3> rotations = rig.rotations;
  std::vector<Vec3> positions = rig.positions_cm;
  // The four lists are cut to the shortest, so one index is valid in all of them.
  const std::size_t n = std::min({roles.size(), ids.size(), rotations.size(), positions.size()});
  roles.resize(n);
  ids.resize(n);
  rotations.resize(n);
  positions.resize(n);
  // Extra bones go after the rig's own, which leaves the indices of the rig's bones unchanged.
  // Nodes without a model and nodes already in the rig are skipped.
  for (const auto& extra : extra_bones) {
    const auto g = globals.find(extra.model_id);
    if (g == globals.end() ||
        std::find(rig.bone_ids.begin(), rig.bone_ids.end(), extra.model_id) != rig.bone_ids.end()) {
      continue;
    }
    Mat3 r = mat3_mul(a, mat4_linear(g->second));
    for (std::size_t c = 0; c < 3; ++c) {
      // Dividing each column by its length removes scale from the rest rotation. A column of
      // length zero turns into NaN, which mat4_inverse refuses below, so such a bone fails the
      // build.
      const double len = std::sqrt(r[c] * r[c] + r[3 + c] * r[3 + c] + r[6 + c] * r[6 + c]);
      for (std::size_t row = 0; row < 3; ++row) r[row * 3 + c] /= len;
    }
    Vec3 t = mat3_apply(a, mat4_translation(g->second));
    // Only the unit scale applies, without the division by 100, because rest positions are already
    // kept in centimetres.
    for (auto& v : t) v *= s;
    roles.push_back(extra.name);
    ids.push_back(extra.model_id);
    rotations.push_back(r);
    positions.push_back(t);
  }
  std::unordered_map<std::int64_t, std::int32_t> bone_of;
  // emplace keeps the first entry, so a node listed twice resolves to its lowest bone index.
  for (std::size_t i = 0; i < ids.size(); ++i) bone_of.emplace(ids[i], static_cast<std::int32_t>(i));

  SkinnedSurface out;
  std::vector<Mat4> rest_inverses;
  rest_inverses.reserve(roles.size());
  for (std::size_t i = 0; i < roles.size(); ++i) {
    // Takes a point in centimetres into the bone's rest frame. The mesh builder indexes these
    // inverses by bone number, so they have to stay parallel to the ids.
    const auto inv = mat4_inverse(affine(rotations[i], positions[i]));
    if (!inv) return unexpected(std::string(kTextRestNotInvertible));
    rest_inverses.push_back(*inv);
    out.rest_bones.push_back({positions[i], rest_quaternion(rotations[i])});
  }
  // Searches only the rig's first n names, so an extra bone called "Hips" can't become the root.
  // The index holds for the output as well, since extra bones come later.
  const auto hips = std::find(rig.bone_names.begin(), rig.bone_names.begin() + static_cast<std::ptrdiff_t>(n), "Hips");
  if (hips == rig.bone_names.begin() + static_cast<std::ptrdiff_t>(n)) return unexpected(std::string(kTextNoHips));
  out.root = static_cast<std::uint64_t>(hips - rig.bone_names.begin());
  out.asset_sha256 = std::string(asset_sha256);
  for (auto id : ids) out.bone_ids.push_back(std::to_string(id));
  out.roles = std::move(roles);

  std::unordered_map<std::int64_t, const fbx::FbxMesh*> geometries;
  for (const auto& g : scene.meshes) geometries.emplace(g.id, &g);
  std::unordered_map<std::int64_t, std::uint32_t> material_position;
  for (std::size_t i = 0; i < scene.materials.size(); ++i) {
    // Vertices end up carrying this position in scene.materials, not the FBX id.
    material_position.emplace(scene.materials[i].id, static_cast<std::uint32_t>(i));
  }

  bool more_than_four = false;
  for (const auto& model : scene.models) {
    if (model.class_name != "Mesh") continue;
    const fbx::FbxMesh* geo = nullptr;
    // The first connected child that is a geometry wins; other children, such as materials, are
    // passed over.
    for (const auto& [child, parent] : scene.connections) {
      if (parent != model.id) continue;
      if (auto it = geometries.find(child); it != geometries.end()) {
        geo = it->second;
        break;
      }
    }
    if (!geo) continue;
    const fbx::FbxSkin* skin = nullptr;
    for (const auto& sk : scene.skins) {
      // Takes the skin with the most clusters, and the later one on a tie: sizes 10, 24, 24 select
      // the third.
      if (sk.geometry == geo->id && (!skin || sk.clusters.size() >= skin->clusters.size())) skin = &sk;
    }
    if (!skin) continue;
    // One cluster without a model excludes the whole mesh. The cluster loop below dereferences
    // cl.model on the strength of this test.
    if (std::any_of(skin->clusters.begin(), skin->clusters.end(), [](const auto& c) { return !c.model; })) {
      surface_warn_mesh(model.name, out.excluded_meshes, out.warnings, kReasonSkinBinding);
      continue;
    }
    const auto pose = scene.bind_poses.find(model.id);
    if (pose == scene.bind_poses.end()) {
      surface_warn_mesh(model.name, out.excluded_meshes, out.warnings, kReasonBindPose);
      continue;
    }
    const Mat4 bind = transposed(pose->second);

    SurfaceMeshInput in;
    in.model = &model;
    in.geometry = geo;
    in.rest_inverses = rest_inverses;
    in.targets = blendshape_targets;
    for (const auto& cl : skin->clusters) {
      const auto link_inverse = mat4_inverse(transposed(cl.transform_link));
      if (!link_inverse) return unexpected(std::string(kTextLinkNotInvertible));
      const auto g = globals.find(*cl.model);
      if (g == globals.end()) return unexpected(std::string(kTextLinkNotModel));
      SurfaceCluster sc;
      // Read from right to left: the bind pose places the mesh point in the scene, the link
      // inverse takes it into the linked node's frame at binding, the node's global matrix brings
      // it back out, and the conversion changes axes and units. If the node hasn't moved since
      // binding, the two middle factors cancel.
      sc.skinning = mat4_mul(mat4_mul(mat4_mul(conversion, g->second), *link_inverse), bind);
      // The linked node's bone, else its nearest bone ancestor's.
      auto cur = models.find(*cl.model);
      // Only the bone number comes from an ancestor; the skinning matrix above still uses the
      // linked node itself. When no ancestor is a bone, sc.bone keeps its default. The mesh
      // builder stores an influence with a negative bone number in character space.
      for (std::size_t up = 0; cur != models.end() && up <= kMaxChain; ++up) {
        if (auto b = bone_of.find(cur->first); b != bone_of.end()) {
          sc.bone = b->second;
          break;
        }
        if (!cur->second->parent) break;
        cur = models.find(*cur->second->parent);
      }
      sc.indexes = cl.indexes;
      sc.weights = cl.weights;
      in.clusters.push_back(sc);
    }
    for (const auto& ch : scene.blend_shape_channels) {
      // These pointers refer into the scene, which therefore has to outlive the call to
      // surface_mesh_build.
      if (ch.geometry == geo->id) in.shapes.push_back(&ch);
    }
    if (auto mats = scene.model_materials.find(model.id); mats != scene.model_materials.end()) {
      for (auto id : mats->second) {
        const auto it = material_position.find(id);
        // An unknown material still takes up a slot as nullopt. Polygons refer to materials by
        // slot number, so dropping one would shift all those after it.
        in.materials.push_back(it == material_position.end() ? std::nullopt : std::optional(it->second));
      }
    }
    auto built = surface_mesh_build(in);
    // Read before the outcome is examined, so a mesh that is then left out still raises the
    // warning.
    more_than_four = more_than_four || built.more_than_four;
    switch (built.outcome) {
      case MeshOutcome::Built:
        out.meshes.push_back(std::move(built.mesh));
        break;
      case MeshOutcome::BadPolygonIndex:
        return unexpected(std::string(kTextBadPolygonLead) + model.name + std::string(kTextBadPolygonTail));
      case MeshOutcome::UnusableWeights:
        surface_warn_mesh(model.name, out.excluded_meshes, out.warnings, kReasonSkinWeights);
        break;
      case MeshOutcome::NonFinite:
        surface_warn_mesh(model.name, out.excluded_meshes, out.warnings, kReasonNonFinite);
        break;
      case MeshOutcome::PolygonTooLarge:
        surface_warn_mesh(model.name, out.excluded_meshes, out.warnings, kReasonPolygon);
        break;
    }
  }
  // Added once for the whole character, ahead of the warnings about single meshes.
  if (more_than_four) out.warnings.insert(out.warnings.begin(), std::string(kTextMoreThanFourWeights));
  if (out.meshes.empty()) return unexpected(std::string(kTextNoUsableMesh));
  return out;
}

}  // namespace plimo::rig
