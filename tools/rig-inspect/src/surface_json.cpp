/*
 * Turns rig data into JSON text. Two functions append one keyed member each to an object the
 * caller has already opened, while the third builds a whole document in its own string. Both
 * surface paths need the rest setup: it becomes a surface rig, which goes into the surface build
 * together with the scene and the SHA-256 of the file's bytes. The result then passes through one
 * shared member writer, so both outputs have the same keys.
 */
#include "surface_json.hpp"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "inspect_json.hpp"
#include "plimo/rig/fingers.hpp"
#include "plimo/rig/proxy.hpp"
#include "plimo/rig/surface.hpp"
#include "plimo/vmc/arkit.hpp"

namespace plimo::tools {
namespace {

using base::json::Writer;

// Returns an empty string when the digest call fails, and the callers pass that on as the hash
// without checking it. The buffer has room for the largest digest OpenSSL supports, so only the
// first `len` bytes, 32 for SHA-256, are turned into text.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return hex_text(std::span<const std::uint8_t>(digest, len));
}

// Roles without a bone are dropped, so a position in the result need not match the one in the
// assignments.
std::vector<rig::RoleBone> body_roles(const rig::CharacterRig& rig) {
  std::vector<rig::RoleBone> out;
  for (const auto& [role, bone] : rig.roles.assignments) {
    if (bone) out.push_back({role, *bone});
  }
  return out;
}

void vertex(Writer& w, const rig::SurfaceVertex& v) {
  w.begin_object();
  w.key("sourceVertex");
  w.u64(v.source_vertex);
  w.key("restCm");
  write_numbers(w, v.rest_cm);
  w.key("influences");
  w.begin_array();
  for (const auto& i : v.influences) {
    w.begin_object();
    w.key("bone");
    w.i64(i.bone);
    w.key("weight");
    w.f64(i.weight);
    w.key("localCm");
    write_numbers(w, i.local_cm);
    w.end_object();
  }
  w.end_array();
  // The key is left out when there are no morphs, so a reader must take its absence as none.
  if (!v.morphs.empty()) {
    w.key("morphs");
    w.begin_array();
    for (const auto& m : v.morphs) {
      // Each morph is an array rather than an object: the target number comes first, then the
      // offset, so the order carries the meaning.
      w.begin_array();
      w.u64(m.target);
      write_numbers(w, m.offset);
      w.end_array();
    }
    w.end_array();
  }
  // Tests presence, not value: material 0 is still written.
  if (v.material) {
    w.key("material");
    w.u64(*v.material);
  }
  w.end_object();
}

// The members of a surface object, keys as in the surface cache file.
void surface_members(Writer& w, const rig::SkinnedSurface& s) {
  // Opens and closes no object itself; the caller must do both around this call.
  w.key("version");
  w.u64(s.version);
  w.key("coordinateSystem");
  w.string(s.coordinate_system);
  w.key("assetSha256");
  w.string(s.asset_sha256);
  w.key("roles");
  write_texts(w, s.roles);
  w.key("boneIds");
  write_texts(w, s.bone_ids);
  w.key("root");
  w.u64(s.root);
  w.key("restBones");
  w.begin_array();
  for (const auto& b : s.rest_bones) {
    w.begin_object();
    w.key("positionCm");
    write_numbers(w, b.position_cm);
    w.key("rotation");
    write_numbers(w, b.rotation);
    w.end_object();
  }
  w.end_array();
  w.key("meshes");
  w.begin_array();
  for (const auto& m : s.meshes) {
    w.begin_object();
    w.key("nodeId");
    w.string(m.node_id);
    w.key("name");
    w.string(m.name);
    w.key("triangles");
    w.begin_array();
    // One flat list of numbers, with no nesting per triangle.
    for (auto t : m.triangles) w.u64(t);
    w.end_array();
    w.key("vertices");
    w.begin_array();
    for (const auto& v : m.vertices) vertex(w, v);
    w.end_array();
    // Optional, unlike the matrix below, which is written for every mesh.
    if (m.post_bone) {
      w.key("postBone");
      w.i64(*m.post_bone);
    }
    w.key("postMatrix");
    write_numbers(w, m.post_matrix);
    w.end_object();
  }
  w.end_array();
  w.key("excludedMeshes");
  w.u64(s.excluded_meshes);
  w.key("warnings");
  write_texts(w, s.warnings);
}

}  // namespace

void write_fingers(Writer& w, const rig::CharacterRig& rig) {
  const auto body = body_roles(rig);
  // The same body list goes into the detection here and the rest setup below, so both work from
  // the same bones.
  const auto fingers = rig::rig_detect_finger_roles(rig.scene.models, body);
  w.key("fingers");
  w.begin_object();
  w.key("roleIssues");
  write_texts(w, fingers.role_issues);
  w.key("genericRoles");
  write_texts(w, fingers.generic_roles);
  w.key("roleBones");
  w.begin_object();
  for (const auto& [role, id] : fingers.role_bones) {
    w.key(role);
    w.i64(id);
  }
  w.end_object();
  w.key("restRotations");
  w.begin_object();
  for (const auto& [role, q] : fingers.rest_rotations) {
    w.key(role);
    w.begin_array();
    for (float v : q) w.f32(v);
    w.end_array();
  }
  w.end_object();
  w.key("rest");
  w.begin_array();
  // Without an axis matrix the rest array stays empty, while the roles and issues above are still
  // written.
  if (auto axes = rig::fbx_axis_matrix(rig::axis_settings_of(rig.scene))) {
    for (const auto& r : rig::rig_finger_setup(rig.scene.models, body, *axes, rig.scene.unit_scale_factor, fingers)) {
      w.begin_object();
      w.key("roleName");
      w.string(r.role_name);
      w.key("globalRotation");
      w.begin_array();
      for (float v : r.global_rotation) w.f32(v);
      w.end_array();
      w.key("offsetFromParent");
      w.begin_array();
      for (float v : r.offset_from_parent) w.f32(v);
      w.end_array();
      w.key("parentGlobalRotation");
      w.begin_array();
      for (float v : r.parent_global_rotation) w.f32(v);
      w.end_array();
      w.end_object();
    }
  }
  w.end_array();
  w.end_object();
}

void write_surfaces(Writer& w, const rig::CharacterRig& rig, std::span<const std::uint8_t> file) {
  // The key is already out before the checks, so each path below must write exactly one value:
  // null, an error object or the surface.
  w.key("surfaces");
  if (!rig.setup) {
    w.null();
    return;
  }
  std::vector<std::string> targets;
  // Position in this list follows the ARKit index, so entry 0 is the name of shape 0.
  for (std::size_t i = 0; i < 52; ++i) targets.emplace_back(vmc::arkit_name(i));
  const auto built = rig::rig_build_surfaces(rig.scene, rig::surface_rig_of(*rig.setup), sha256_hex(file), {}, targets);
  w.begin_object();
  if (!built) {
    w.key("error");
    w.string(built.error());
    w.end_object();
    return;
  }
  surface_members(w, *built);
  w.end_object();
}

}  // namespace plimo::tools

namespace plimo::tools {

// Every failure returns before the writer exists, so a caller gets either an error text or a
// complete document, never a partial one.
base::Result<std::string, std::string> proxy_json(const rig::CharacterRig& rig, std::span<const std::uint8_t> file) {
  if (!rig.setup) return base::unexpected(std::string("the character has no rest setup"));
  const auto built = rig::rig_build_surfaces(rig.scene, rig::surface_rig_of(*rig.setup), sha256_hex(file), {}, {});
  if (!built) return base::unexpected(built.error());
  const auto proxy = rig::rig_build_proxy(*built, rig::ProxyParams{}, {});
  if (!proxy) return base::unexpected(proxy.error());
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("surface");
  w.begin_object();
  // Writes the surface held by the proxy result, not the one built above from the scene.
  surface_members(w, proxy->surface);
  w.end_object();
  w.key("regions");
  w.begin_array();
  for (const auto& r : proxy->regions) {
    w.begin_object();
    for (const auto* list : {&r.welded_triangle_regions, &r.proxy_triangle_regions}) {
      // Comparing addresses tells which of the two lists this pass handles: the first pass gets
      // the welded key, the second the proxy key.
      w.key(list == &r.welded_triangle_regions ? "weldedTriangleRegions" : "proxyTriangleRegions");
      w.begin_array();
      for (auto region : *list) w.u64(static_cast<std::uint64_t>(region));
      w.end_array();
    }
    w.key("weldedVertexCount");
    w.u64(r.welded_vertex_count);
    w.key("nonmanifoldEdgeCount");
    w.u64(r.nonmanifold_edge_count);
    w.end_object();
  }
  w.end_array();
  w.key("warnings");
  write_texts(w, proxy->warnings);
  w.end_object();
  return out;
}

}  // namespace plimo::tools
