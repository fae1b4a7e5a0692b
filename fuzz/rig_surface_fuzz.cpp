// Character FBX files come from users: any bytes must give finger roles, finger rests and
// skinned surfaces or a failure text, never undefined behaviour, and what they give keeps its
// promises: finger rests and surface values finite, one to four influences per vertex whose
// weights sum to 1, bones and materials that exist, every left-out mesh counted and named.
// Input: the FBX bytes. Without a rest setup the surfaces are built for a one-bone rig on the
// file's first Model, so that mutated files still reach the mesh code.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "plimo/rig/character.hpp"
#include "plimo/rig/fingers.hpp"
#include "plimo/rig/surface.hpp"

using namespace plimo;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool finite(std::span<const double> v) {
  for (double d : v) {
    if (!std::isfinite(d)) return false;
  }
  return true;
}

bool finite(std::span<const float> v) {
  for (float d : v) {
    if (!std::isfinite(d)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rig = rig::rig_load_character(std::span(data, size), {});
  if (!rig) return 0;

  std::vector<rig::RoleBone> body;
  for (const auto& [role, bone] : rig->roles.assignments) {
    if (bone) body.push_back({role, *bone});
  }
  const auto fingers = rig::rig_detect_finger_roles(rig->scene.models, body);
  const auto& names = rig::finger_role_names();
  std::set<std::int64_t> ids;
  for (const auto& m : rig->scene.models) ids.insert(m.id);
  for (const auto& [role, id] : fingers.role_bones) {
    check(std::find(names.begin(), names.end(), role) != names.end());
    check(ids.contains(id));
  }
  check(fingers.rest_rotations.size() == fingers.role_bones.size());
  if (auto axes = rig::fbx_axis_matrix(rig::axis_settings_of(rig->scene))) {
    for (const auto& r : rig::rig_finger_setup(rig->scene.models, body, *axes, rig->scene.unit_scale_factor, fingers)) {
      check(finite(r.global_rotation) && finite(r.parent_global_rotation) && finite(r.offset_from_parent));
    }
  }

  rig::SurfaceRig srig;
  if (rig->setup) {
    srig = rig::surface_rig_of(*rig->setup);
  } else {
    if (rig->scene.models.empty()) return 0;
    srig.bone_names = {"Hips"};
    srig.bone_ids = {rig->scene.models.front().id};
    srig.positions_cm = {{0, 0, 0}};
    srig.rotations = {rig::kMat3Identity};
  }
  const std::vector<std::string> targets = {"jawOpen", "eyeBlinkLeft", "mouthSmileLeft"};
  auto s = rig::rig_build_surfaces(rig->scene, srig, "hash", {}, targets);
  if (!s) {
    check(!s.error().empty());
    return 0;
  }
  check(!s->meshes.empty());
  check(s->roles.size() == s->bone_ids.size() && s->roles.size() == s->rest_bones.size());
  check(s->root < s->roles.size() && s->roles[s->root] == "Hips");
  const bool four = !s->warnings.empty() && s->warnings.front() == rig::kTextMoreThanFourWeights;
  check(s->warnings.size() == s->excluded_meshes + (four ? 1 : 0));
  for (const auto& m : s->meshes) {
    check(m.triangles.size() == m.vertices.size() && m.vertices.size() % 3 == 0);
    for (std::size_t i = 0; i < m.vertices.size(); ++i) {
      const auto& v = m.vertices[i];
      check(m.triangles[i] == i && v.source_vertex == i);
      check(finite(v.rest_cm));
      check(!v.influences.empty() && v.influences.size() <= 4);
      double sum = 0;
      for (const auto& inf : v.influences) {
        check(inf.bone >= -1 && inf.bone < static_cast<std::int32_t>(s->roles.size()));
        check(std::isfinite(inf.weight) && finite(inf.local_cm));
        sum += inf.weight;
      }
      check(std::abs(sum - 1) <= 0.001);
      for (const auto& mo : v.morphs) check(mo.target < targets.size() && finite(mo.offset));
      if (v.material) check(*v.material < rig->scene.materials.size());
    }
  }
  return 0;
}
