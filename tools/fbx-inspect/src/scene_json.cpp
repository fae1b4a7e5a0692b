/*
 * Writes a loaded FBX scene as one JSON object: global axis settings and unit scale first, then
 * the object lists, then the connections and the two maps keyed by model id. Objects refer to each
 * other by numeric id instead of being nested, except that clusters sit inside their skin. The two
 * helpers write into the caller's open array, so they may only be called between its begin and
 * end.
 */
#include "scene_json.hpp"

#include "inspect_json.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::tools {
namespace {

using base::json::Writer;

// A model is written flat: its place in the hierarchy shows only through "parent", which is null
// when there is none, so a reader rebuilds the tree from the ids.
void model(Writer& w, const fbx::FbxModel& m) {
  w.begin_object();
  w.key("id");
  w.i64(m.id);
  w.key("name");
  w.string(m.name);
  w.key("class");
  w.string(m.class_name);
  w.key("parent");
  write_optional_id(w, m.parent);
  // The rows hold pointers into the model, so no vector is copied and the table must not outlive
  // it. Row order is key order in the output; a further vector needs only a new row.
  const std::pair<const char*, const fbx::FbxVec3*> vectors[] = {
      {"lcl_translation", &m.lcl_translation},
      {"lcl_rotation", &m.lcl_rotation},
      {"lcl_scaling", &m.lcl_scaling},
      {"pre_rotation", &m.pre_rotation},
      {"post_rotation", &m.post_rotation},
      {"rotation_offset", &m.rotation_offset},
      {"rotation_pivot", &m.rotation_pivot},
      {"scaling_offset", &m.scaling_offset},
      {"scaling_pivot", &m.scaling_pivot},
      {"geometric_translation", &m.geometric_translation},
      {"geometric_rotation", &m.geometric_rotation},
      {"geometric_scaling", &m.geometric_scaling},
  };
  for (const auto& [key, v] : vectors) {
    w.key(key);
    write_numbers(w, *v);
  }
  w.key("rotation_order");
  w.i64(m.rotation_order);
  w.key("inherit_type");
  w.i64(m.inherit_type);
  w.key("visible");
  w.boolean(m.visible);
  w.end_object();
}

// "indexes" and "weights" are written as two parallel lists at their stored lengths, with no check
// here that the lengths agree.
void cluster(Writer& w, const fbx::FbxCluster& c) {
  w.begin_object();
  w.key("id");
  w.i64(c.id);
  w.key("model");
  write_optional_id(w, c.model);
  w.key("indexes");
  write_integers(w, c.indexes);
  w.key("weights");
  write_numbers(w, c.weights);
  w.key("transform");
  write_numbers(w, c.transform);
  w.key("transform_link");
  write_numbers(w, c.transform_link);
  w.end_object();
}

}  // namespace

std::string fbx_scene_json(const fbx::FbxScene& s) {
  std::string out;
  Writer w(out, base::json::Style::Pretty);
  w.begin_object();
  // Values are widened to 64 bits here so that one loop can write them all through the signed
  // integer call, which keeps a negative sign such as -1.
  const std::pair<const char*, std::int64_t> axes[] = {
      {"up_axis", s.up_axis},       {"up_axis_sign", s.up_axis_sign},
      {"front_axis", s.front_axis}, {"front_axis_sign", s.front_axis_sign},
      {"coord_axis", s.coord_axis}, {"coord_axis_sign", s.coord_axis_sign},
  };
  for (const auto& [key, v] : axes) {
    w.key(key);
    w.i64(v);
  }
  w.key("unit_scale_factor");
  w.f64(s.unit_scale_factor);

  w.key("models");
  w.begin_array();
  for (const auto& m : s.models) model(w, m);
  w.end_array();

  w.key("meshes");
  w.begin_array();
  for (const auto& m : s.meshes) {
    w.begin_object();
    w.key("id");
    w.i64(m.id);
    w.key("name");
    w.string(m.name);
    w.key("vertices");
    write_numbers(w, m.vertices);
    w.key("polygon_vertex_index");
    // Signed output matters here: FBX marks the last corner of a polygon by storing the bitwise
    // complement of its index, so a triangle 0, 1, 2 appears as 0, 1, -3.
    write_integers(w, m.polygon_vertex_index);
    w.key("material_indices");
    write_integers(w, m.material_indices);
    w.end_object();
  }
  w.end_array();

  w.key("skins");
  w.begin_array();
  for (const auto& sk : s.skins) {
    w.begin_object();
    w.key("id");
    w.i64(sk.id);
    w.key("geometry");
    write_optional_id(w, sk.geometry);
    w.key("clusters");
    w.begin_array();
    for (const auto& c : sk.clusters) cluster(w, c);
    w.end_array();
    w.end_object();
  }
  w.end_array();

  w.key("blend_shape_channels");
  w.begin_array();
  for (const auto& ch : s.blend_shape_channels) {
    w.begin_object();
    w.key("id");
    w.i64(ch.id);
    w.key("name");
    w.string(ch.name);
    w.key("geometry");
    w.i64(ch.geometry);
    w.key("indexes");
    write_integers(w, ch.indexes);
    w.key("vertices");
    write_numbers(w, ch.vertices);
    w.end_object();
  }
  w.end_array();

  w.key("materials");
  w.begin_array();
  for (const auto& m : s.materials) {
    w.begin_object();
    w.key("id");
    w.i64(m.id);
    w.key("name");
    w.string(m.name);
    w.key("diffuse");
    write_numbers(w, m.diffuse);
    w.end_object();
  }
  w.end_array();

  w.key("connections");
  w.begin_array();
  // Each link becomes a two-element array, child first, in the order the scene holds them.
  for (const auto& [child, parent] : s.connections) {
    w.begin_array();
    w.i64(child);
    w.i64(parent);
    w.end_array();
  }
  w.end_array();

  // Object keys are texts: the ids are written as decimal texts.
  w.key("model_materials");
  w.begin_object();
  for (const auto& [id, mats] : s.model_materials) {
    w.key(std::to_string(id));
    write_integers(w, mats);
  }
  w.end_object();

  w.key("bind_poses");
  w.begin_object();
  for (const auto& [id, m] : s.bind_poses) {
    w.key(std::to_string(id));
    write_numbers(w, m);
  }
  w.end_object();
  w.end_object();
  out.push_back('\n');
  return out;
}

}  // namespace plimo::tools
