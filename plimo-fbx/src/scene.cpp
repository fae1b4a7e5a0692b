/*
 * Turns the node tree of an FBX file into a flat scene whose parts refer to each other by object
 * id. fbx_load_scene() reads the tree and fbx_scene_build() first collects settings and
 * connections, then indexes each kind of object by id and walks the connection list to join them.
 * Large arrays are moved out of the nodes, so a tree can be built into a scene only once. Missing
 * or mistyped data mostly falls back to defaults or is skipped; within the build, only a cluster
 * matrix of the wrong size is an error.
 */
#include "plimo/fbx/scene.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_set>

namespace plimo::fbx {

using base::Result;
using base::unexpected;

namespace {

using IdSet = std::unordered_set<std::int64_t>;
template <class V>
using IdMap = std::unordered_map<std::int64_t, V>;

// Later children with the same name are ignored. The pointer stays valid only while the node's
// child list is unchanged.
const FbxTreeNode* first_child(const FbxTreeNode& node, std::string_view name) {
  for (const auto& c : node.children) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

FbxTreeNode* first_node(std::vector<FbxTreeNode>& nodes, std::string_view name) {
  for (auto& n : nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

// Floating-point values are refused, so a node whose first property is 5.0 has no id.
std::optional<std::int64_t> integer_of(const FbxTreeValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int16_t>(&v)) return *i;
  if (const auto* i = std::get_if<std::int32_t>(&v)) return *i;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded by the conversion to double.
std::optional<double> number_of(const FbxTreeValue& v) {
  if (auto i = integer_of(v)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<float>(&v)) return static_cast<double>(*f);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

// Truncated toward zero, saturating; NaN gives 0.
std::int64_t to_integer_setting(double d) {
  if (std::isnan(d)) return 0;
  // The limits are checked first because converting an out-of-range double is undefined. 2^63 is
  // exact as a double but one above the largest int64, hence >=; -2^63 itself fits, hence the
  // strict < below.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::int64_t integer_setting(const FbxPropertyTable& props, std::string_view name, std::int64_t fallback) {
  auto n = fbx_prop_number(props, name);
  return n ? to_integer_setting(*n) : fallback;
}

// Null means either too few properties or a property of another type.
const std::string* string_property(const FbxTreeNode& node, std::size_t index) {
  if (node.properties.size() <= index) return nullptr;
  return std::get_if<std::string>(&node.properties[index]);
}

// The class of an object: its third property when that is a text.
std::string_view class_of(const FbxTreeNode& node) {
  const auto* s = string_property(node, 2);
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

// The text after the last "::" of the second property.
std::string short_name(const FbxTreeNode& node) {
  const auto* s = string_property(node, 1);
  if (s == nullptr) return {};
  const auto at = s->rfind("::");
  return at == std::string::npos ? *s : s->substr(at + 2);
}

// The arrays the scene keeps are moved out of the tree when their type allows it; the tree is
// dropped right after the build.
std::vector<double> take_f64s(FbxTreeValue& v) {
  if (auto* d = std::get_if<std::vector<double>>(&v)) return std::move(*d);
  return fbx_value_f64s(v).value_or(std::vector<double>());
}

std::vector<std::int64_t> take_i64s(FbxTreeValue& v) {
  if (auto* l = std::get_if<std::vector<std::int64_t>>(&v)) return std::move(*l);
  return fbx_value_i64s(v).value_or(std::vector<std::int64_t>());
}

// The const_cast is valid because the node arrives as non-const; it only lets first_child() serve
// both uses.
FbxTreeValue* first_child_value(FbxTreeNode& node, std::string_view name) {
  auto* c = const_cast<FbxTreeNode*>(first_child(node, name));
  if (c == nullptr || c->properties.empty()) return nullptr;
  return &c->properties.front();
}

std::vector<double> child_f64s(FbxTreeNode& node, std::string_view name) {
  auto* v = first_child_value(node, name);
  return v != nullptr ? take_f64s(*v) : std::vector<double>();
}

std::vector<std::int64_t> child_i64s(FbxTreeNode& node, std::string_view name) {
  auto* v = first_child_value(node, name);
  return v != nullptr ? take_i64s(*v) : std::vector<std::int64_t>();
}

// Ids 7, -1, 3 and 0x100000000 in file order come out as 3, 7, -1, 0x100000000. Each returned node
// has an integer id, which is why the build dereferences fbx_object_id() on them without a test.
// The pointers refer to the children of `objects`, whose list must not change meanwhile.
std::vector<FbxTreeNode*> objects_of_kind_mut(FbxTreeNode* objects, std::string_view kind) {
  if (objects == nullptr) return {};
  IdSet seen;
  std::vector<std::pair<std::int64_t, FbxTreeNode*>> low;
  std::vector<FbxTreeNode*> high;
  for (auto& c : objects->children) {
    if (c.name != kind) continue;
    const auto id = fbx_object_id(c);
    // An id is claimed before callers look at the class, so a second object of this kind with the
    // same id is dropped even when its class differs.
    if (!id || !seen.insert(*id).second) continue;
    // The unsigned cast turns negative ids into very large values, which sends them to the
    // file-order group.
    if (static_cast<std::uint64_t>(*id) < 0xFFFFFFFFull) {
      low.emplace_back(*id, &c);
    } else {
      high.push_back(&c);
    }
  }
  std::sort(low.begin(), low.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FbxTreeNode*> out;
  out.reserve(low.size() + high.size());
  for (const auto& [id, n] : low) out.push_back(n);
  out.insert(out.end(), high.begin(), high.end());
  return out;
}

// The scene's initial values serve as fallbacks, so a file without settings, or with only some of
// them, keeps the defaults for the rest.
void read_globals(std::vector<FbxTreeNode>& nodes, FbxScene& scene) {
  const FbxTreeNode* gs = first_node(nodes, "GlobalSettings");
  if (gs == nullptr) return;
  const auto props = fbx_properties70(*gs);
  scene.up_axis = integer_setting(props, "UpAxis", scene.up_axis);
  scene.up_axis_sign = integer_setting(props, "UpAxisSign", scene.up_axis_sign);
  scene.front_axis = integer_setting(props, "FrontAxis", scene.front_axis);
  scene.front_axis_sign = integer_setting(props, "FrontAxisSign", scene.front_axis_sign);
  scene.coord_axis = integer_setting(props, "CoordAxis", scene.coord_axis);
  scene.coord_axis_sign = integer_setting(props, "CoordAxisSign", scene.coord_axis_sign);
  scene.unit_scale_factor = fbx_prop_number(props, "UnitScaleFactor").value_or(scene.unit_scale_factor);
}

// Pairs are kept even if an id belongs to no known object, such as a link to the scene root. Each
// later step looks up the ids it needs.
void read_connections(std::vector<FbxTreeNode>& nodes, FbxScene& scene) {
  const FbxTreeNode* conns = first_node(nodes, "Connections");
  if (conns == nullptr) return;
  for (const auto& c : conns->children) {
    // Three properties link two objects; a fourth names a property of the parent.
    if (c.name != "C" || c.properties.size() != 3) continue;
    const auto child = integer_of(c.properties[1]);
    const auto parent = integer_of(c.properties[2]);
    if (child && parent) scene.connections.emplace_back(*child, *parent);
  }
}

// Starts from the defaults of FbxModel and replaces only what the node supplies, so a model
// without Properties70 keeps zero offsets and unit scales.
FbxModel read_model(const FbxTreeNode& node, std::int64_t id) {
  FbxModel m;
  m.id = id;
  if (const auto* name = string_property(node, 1)) {
    constexpr std::string_view kPrefix = "Model::";
    // Only a leading "Model::" is cut: "Model::a::b" becomes "a::b", where short_name() would give
    // "b".
    m.name = name->starts_with(kPrefix) ? name->substr(kPrefix.size()) : *name;
  }
  m.class_name = std::string(class_of(node));
  const auto props = fbx_properties70(node);
  m.lcl_translation = fbx_prop_vec3(props, "Lcl_Translation", m.lcl_translation);
  m.lcl_rotation = fbx_prop_vec3(props, "Lcl_Rotation", m.lcl_rotation);
  m.lcl_scaling = fbx_prop_vec3(props, "Lcl_Scaling", m.lcl_scaling);
  m.pre_rotation = fbx_prop_vec3(props, "PreRotation", m.pre_rotation);
  m.post_rotation = fbx_prop_vec3(props, "PostRotation", m.post_rotation);
  m.rotation_offset = fbx_prop_vec3(props, "RotationOffset", m.rotation_offset);
  m.rotation_pivot = fbx_prop_vec3(props, "RotationPivot", m.rotation_pivot);
  m.scaling_offset = fbx_prop_vec3(props, "ScalingOffset", m.scaling_offset);
  m.scaling_pivot = fbx_prop_vec3(props, "ScalingPivot", m.scaling_pivot);
  m.geometric_translation = fbx_prop_vec3(props, "GeometricTranslation", m.geometric_translation);
  m.geometric_rotation = fbx_prop_vec3(props, "GeometricRotation", m.geometric_rotation);
  m.geometric_scaling = fbx_prop_vec3(props, "GeometricScaling", m.geometric_scaling);
  m.rotation_order = integer_setting(props, "RotationOrder", 0);
  m.inherit_type = integer_setting(props, "InheritType", 0);
  const auto visibility = fbx_prop_number(props, "Visibility");
  // A model is hidden only by a stored value of exactly 0; a missing or non-numeric entry leaves
  // it visible.
  m.visible = !(visibility && *visibility == 0.0);
  return m;
}

// `uses` counts the channels that have yet to take this shape's data, so the arrays can be moved
// instead of copied for the last one.
struct Shape {
  std::vector<std::int64_t> indexes;
  std::vector<double> vertices;
  std::size_t uses = 0;
};

}  // namespace

std::optional<std::int64_t> fbx_object_id(const FbxTreeNode& object) {
  if (object.properties.empty()) return std::nullopt;
  return integer_of(object.properties.front());
}

// The shared helper changes no node, so casting const away for the call and restoring it in the
// result is sound.
std::vector<const FbxTreeNode*> fbx_objects_of_kind(const FbxTreeNode* objects, std::string_view kind) {
  auto nodes = objects_of_kind_mut(const_cast<FbxTreeNode*>(objects), kind);
  return {nodes.begin(), nodes.end()};
}

// Rewriting "Lcl Translation" to "Lcl_Translation" gives the keys that read_model() looks up. Only
// the first Properties70 child is read.
FbxPropertyTable fbx_properties70(const FbxTreeNode& object) {
  FbxPropertyTable table;
  const FbxTreeNode* p70 = first_child(object, "Properties70");
  if (p70 == nullptr) return table;
  for (const auto& p : p70->children) {
    if (p.name != "P" || p.properties.empty()) continue;
    const auto* name = std::get_if<std::string>(&p.properties.front());
    if (name == nullptr) continue;
    std::string key;
    key.reserve(name->size());
    for (std::size_t i = 0; i < name->size();) {
      // compare() limits itself to the characters left, so a tail shorter than four simply does
      // not match.
      if (name->compare(i, 4, "Lcl ") == 0) {
        key += "Lcl_";
        i += 4;
      } else {
        key += (*name)[i++];
      }
    }
    // When a name occurs twice, the later entry wins.
    table.insert_or_assign(std::move(key), &p.properties);
  }
  return table;
}

// A P entry holds name, type, label and flags before its value, so the first value is at index 4
// and five properties are the minimum.
std::optional<double> fbx_prop_number(const FbxPropertyTable& props, std::string_view name) {
  auto it = props.find(name);
  if (it == props.end() || it->second->size() < 5) return std::nullopt;
  return number_of((*it->second)[4]);
}

// Three values from index 4 need at least seven properties; a shorter entry gives the whole
// fallback. Otherwise each component falls back alone: 2, a text and 3 over {1, 1, 1} give {2, 1,
// 3}.
FbxVec3 fbx_prop_vec3(const FbxPropertyTable& props, std::string_view name, const FbxVec3& fallback) {
  auto it = props.find(name);
  if (it == props.end() || it->second->size() < 7) return fallback;
  FbxVec3 v = fallback;
  for (std::size_t i = 0; i < 3; ++i) {
    if (auto n = number_of((*it->second)[4 + i])) v[i] = *n;
  }
  return v;
}

// A missing child, an empty one or a value that is no numeric array means identity. Only an array
// with a length other than 16 is an error, and the callers decide whether that stops the load.
Result<FbxMatrix, FbxError> fbx_child_matrix(const FbxTreeNode& object, std::string_view child) {
  const FbxTreeNode* c = first_child(object, child);
  if (c == nullptr || c->properties.empty()) return kFbxIdentity;
  auto values = fbx_value_f64s(c->properties.front());
  if (!values) return kFbxIdentity;
  if (values->size() != 16) return unexpected(FbxError::invalid(std::string(kFbxMatrixSize)));
  FbxMatrix m;
  std::copy(values->begin(), values->end(), m.begin());
  return m;
}

// Single numbers, texts, raw bytes and boolean arrays give none; integers and floats are widened
// to double.
std::optional<std::vector<double>> fbx_value_f64s(const FbxTreeValue& v) {
  return std::visit(
      [](const auto& a) -> std::optional<std::vector<double>> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, std::vector<std::int32_t>> || std::is_same_v<T, std::vector<std::int64_t>> ||
                      std::is_same_v<T, std::vector<float>> || std::is_same_v<T, std::vector<double>>) {
          return std::vector<double>(a.begin(), a.end());
        } else {
          return std::nullopt;
        }
      },
      v);
}

// Floating-point arrays are refused rather than rounded. Widening keeps the sign, which the
// negative end markers of polygon indices depend on.
std::optional<std::vector<std::int64_t>> fbx_value_i64s(const FbxTreeValue& v) {
  if (const auto* i = std::get_if<std::vector<std::int32_t>>(&v))
    return std::vector<std::int64_t>(i->begin(), i->end());
  if (const auto* l = std::get_if<std::vector<std::int64_t>>(&v)) return *l;
  return std::nullopt;
}

Result<FbxScene, FbxError> fbx_scene_build(std::vector<FbxTreeNode>& nodes) {
  FbxScene scene;
  read_globals(nodes, scene);
  read_connections(nodes, scene);
  // This may be null; the lookups by kind then return empty lists and the scene has no objects.
  FbxTreeNode* objects = first_node(nodes, "Objects");

  // Models and their parents.
  IdMap<std::size_t> model_at;
  for (FbxTreeNode* n : objects_of_kind_mut(objects, "Model")) {
    const auto id = *fbx_object_id(*n);
    model_at.emplace(id, scene.models.size());
    scene.models.push_back(read_model(*n, id));
  }
  // Runs after all models are known, since a parent may come later than its child. A link to
  // anything but a model sets no parent, and the last of several model parents wins.
  for (const auto& [child, parent] : scene.connections) {
    auto c = model_at.find(child);
    if (c != model_at.end() && model_at.contains(parent)) scene.models[c->second].parent = parent;
  }

  // Mesh and shape geometries.
  const auto geometries = objects_of_kind_mut(objects, "Geometry");
  IdSet mesh_ids;
  IdMap<Shape> shapes;
  for (FbxTreeNode* n : geometries) {
    const auto id = *fbx_object_id(*n);
    const auto cls = class_of(*n);
    if (cls == "Mesh") {
      FbxMesh mesh;
      mesh.id = id;
      // Mesh names are kept whole, including any prefix, unlike those of models and materials.
      if (const auto* name = string_property(*n, 1)) mesh.name = *name;
      mesh.vertices = child_f64s(*n, "Vertices");
      mesh.polygon_vertex_index = child_i64s(*n, "PolygonVertexIndex");
      // Only the first material layer is used; without one the list stays empty.
      if (auto* layer = const_cast<FbxTreeNode*>(first_child(*n, "LayerElementMaterial"))) {
        mesh.material_indices = child_i64s(*layer, "Materials");
      }
      mesh_ids.insert(id);
      scene.meshes.push_back(std::move(mesh));
    } else if (cls == "Shape") {
      Shape shape;
      shape.indexes = child_i64s(*n, "Indexes");
      shape.vertices = child_f64s(*n, "Vertices");
      shapes.emplace(id, std::move(shape));
    }
  }

  // Blend shape deformers and channels.
  const auto deformers = objects_of_kind_mut(objects, "Deformer");
  IdSet blend_shapes;
  IdMap<std::size_t> channel_at;
  std::vector<FbxBlendShapeChannel> channels;
  for (FbxTreeNode* n : deformers) {
    const auto cls = class_of(*n);
    if (cls == "BlendShape") {
      blend_shapes.insert(*fbx_object_id(*n));
    } else if (cls == "BlendShapeChannel") {
      FbxBlendShapeChannel ch;
      ch.id = *fbx_object_id(*n);
      ch.name = short_name(*n);
      channel_at.emplace(ch.id, channels.size());
      channels.push_back(std::move(ch));
    }
  }
  // These hold channel to shape, channel to deformer and deformer to its parent. Connections (30,
  // 20), (20, 10) and (10, 1), with shape 30, channel 20 and blend shape 10, thus give channel 20
  // the data of shape 30 and geometry 1. A later connection replaces an earlier one.
  IdMap<std::int64_t> channel_shape, channel_deformer, deformer_parent;
  for (const auto& [child, parent] : scene.connections) {
    if (shapes.contains(child) && channel_at.contains(parent)) {
      channel_shape.insert_or_assign(parent, child);
    } else if (channel_at.contains(child) && blend_shapes.contains(parent)) {
      channel_deformer.insert_or_assign(child, parent);
    } else if (blend_shapes.contains(child)) {
      deformer_parent.insert_or_assign(child, parent);
    }
  }
  // All uses must be counted before any data is handed out; otherwise the first channel could
  // empty a shape that another still needs.
  for (const auto& ch : channels) {
    if (auto s = channel_shape.find(ch.id); s != channel_shape.end()) ++shapes[s->second].uses;
  }
  std::vector<std::optional<std::int64_t>> channel_geometry(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    auto& ch = channels[i];
    if (auto s = channel_shape.find(ch.id); s != channel_shape.end()) {
      Shape& shape = shapes[s->second];
      // One shape may feed several channels: the last one takes the data.
      if (--shape.uses == 0) {
        ch.indexes = std::move(shape.indexes);
        ch.vertices = std::move(shape.vertices);
      } else {
        ch.indexes = shape.indexes;
        ch.vertices = shape.vertices;
      }
    }
    if (auto d = channel_deformer.find(ch.id); d != channel_deformer.end()) {
      if (auto p = deformer_parent.find(d->second); p != deformer_parent.end()) channel_geometry[i] = p->second;
    }
  }
  for (std::size_t i = 0; i < channels.size(); ++i) {
    auto& ch = channels[i];
    // Drops channels that reach no geometry, move no vertex or have fewer than three values per
    // index: with 3 indexes, 8 values give 8 / 3 = 2 and fail, while 9 pass. Dividing instead of
    // multiplying the index count avoids overflow.
    if (!channel_geometry[i] || ch.indexes.empty() || ch.vertices.size() / 3 < ch.indexes.size()) continue;
    ch.geometry = *channel_geometry[i];
    scene.blend_shape_channels.push_back(std::move(ch));
  }

  // Skins and clusters.
  IdMap<std::size_t> skin_at;
  // Clusters wait here until the connections tell their model and skin; one that no skin claims is
  // left out of the scene.
  IdMap<FbxCluster> clusters;
  for (FbxTreeNode* n : deformers) {
    const auto cls = class_of(*n);
    if (cls == "Skin") {
      FbxSkin skin;
      skin.id = *fbx_object_id(*n);
      skin_at.emplace(skin.id, scene.skins.size());
      scene.skins.push_back(std::move(skin));
    } else if (cls == "Cluster") {
      FbxCluster cl;
      cl.id = *fbx_object_id(*n);
      cl.indexes = child_i64s(*n, "Indexes");
      cl.weights = child_f64s(*n, "Weights");
      auto transform = fbx_child_matrix(*n, "Transform");
      // A cluster matrix of the wrong size fails the whole build, in contrast to a bind pose
      // below.
      if (!transform) return unexpected(std::move(transform).error());
      cl.transform = *transform;
      auto link = fbx_child_matrix(*n, "TransformLink");
      if (!link) return unexpected(std::move(link).error());
      cl.transform_link = *link;
      clusters.emplace(cl.id, std::move(cl));
    }
  }
  // A list of pairs lets one cluster belong to several skins and keeps each skin's clusters in
  // connection order.
  std::vector<std::pair<std::int64_t, std::size_t>> cluster_skin;
  IdMap<std::size_t> cluster_uses;
  for (const auto& [child, parent] : scene.connections) {
    // A bone model is connected as the child of its cluster, so the model is found on the child
    // side. If several models are linked, the last one stays.
    if (model_at.contains(child)) {
      if (auto c = clusters.find(parent); c != clusters.end()) c->second.model = child;
    } else if (clusters.contains(child)) {
      if (auto s = skin_at.find(parent); s != skin_at.end()) {
        cluster_skin.emplace_back(child, s->second);
        ++cluster_uses[child];
      }
    } else if (auto s = skin_at.find(child); s != skin_at.end() && mesh_ids.contains(parent)) {
      scene.skins[s->second].geometry = parent;
    }
  }
  // Clusters are placed only after every connection has been read, because a cluster's model link
  // may follow its skin link and a copy made earlier would lack the model.
  for (const auto& [cluster, skin] : cluster_skin) {
    FbxCluster& cl = clusters[cluster];
    // As with shapes, earlier uses copy the cluster and the last one moves it.
    if (--cluster_uses[cluster] == 0) {
      scene.skins[skin].clusters.push_back(std::move(cl));
    } else {
      scene.skins[skin].clusters.push_back(cl);
    }
  }

  // Bind poses.
  for (FbxTreeNode* n : objects_of_kind_mut(objects, "Pose")) {
    if (class_of(*n) != "BindPose") continue;
    for (const auto& pn : n->children) {
      if (pn.name != "PoseNode") continue;
      const FbxTreeNode* node = first_child(pn, "Node");
      // fbx_object_id() reads just the first property, so it also serves for this child, which
      // holds the id of the posed object.
      const auto id = node != nullptr ? fbx_object_id(*node) : std::nullopt;
      if (!id) continue;
      auto m = fbx_child_matrix(pn, "Matrix");
      // A matrix of the wrong size skips this entry only, while a missing one is stored as
      // identity. A later pose for the same id replaces the earlier one.
      if (m) scene.bind_poses.insert_or_assign(*id, *m);
    }
  }

  // Materials and their Models.
  IdSet material_ids;
  for (FbxTreeNode* n : objects_of_kind_mut(objects, "Material")) {
    FbxMaterial mat;
    mat.id = *fbx_object_id(*n);
    mat.name = short_name(*n);
    const auto props = fbx_properties70(*n);
    // "DiffuseColor" is preferred whenever it exists: if its values cannot be read, the result is
    // the white default and "Diffuse" is not tried.
    mat.diffuse = fbx_prop_vec3(props, props.contains("DiffuseColor") ? "DiffuseColor" : "Diffuse", mat.diffuse);
    material_ids.insert(mat.id);
    scene.materials.push_back(std::move(mat));
  }
  if (!scene.materials.empty()) {
    for (const auto& [child, parent] : scene.connections) {
      // Each model's list follows the order of the connections, and a repeated connection adds the
      // material again.
      if (material_ids.contains(child) && model_at.contains(parent)) scene.model_materials[parent].push_back(child);
    }
  }
  return scene;
}

// The scene owns its data, so neither the tree nor the file bytes need to outlive this call.
Result<FbxScene, FbxError> fbx_load_scene(std::span<const std::uint8_t> file) {
  auto nodes = fbx_tree_read(file);
  if (!nodes) return unexpected(std::move(nodes).error());
  return fbx_scene_build(*nodes);
}

}  // namespace plimo::fbx
