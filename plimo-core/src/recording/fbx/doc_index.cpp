/*
 * Builds lookup tables by object id from a parsed FBX node tree and answers questions about
 * objects, their links and their Properties70 values. Building reads Objects first, then
 * Connections, then derives the parent and child tables from the connections that name no
 * property. The index keeps pointers into the document it was built from, so the document must
 * outlive it and its nodes must not move while those pointers are in use. Absence is reported with
 * null, nullopt or an empty span, which callers have to check.
 */
#include <algorithm>
#include <string>
#include <variant>

#include "plimo/base/utf8.hpp"
#include "plimo/core/recording/fbx/retarget.hpp"

namespace plimo::core {

namespace {

// Serves both as the largest depth given out and as the depth of whatever sits on or below a
// cycle.
constexpr int kDepthCap = 1001;

// Accepts the three integer widths alone. An id stored as a float or double gives nullopt, and the
// object or connection that carries it is then left out of the index.
std::optional<std::int64_t> as_int(const FbxDocValue& v) {
  if (const auto* a = std::get_if<std::int16_t>(&v)) return *a;
  if (const auto* b = std::get_if<std::int32_t>(&v)) return *b;
  if (const auto* c = std::get_if<std::int64_t>(&v)) return *c;
  return std::nullopt;
}

std::optional<double> as_number(const FbxDocValue& v) {
  if (auto i = as_int(v)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<float>(&v)) return static_cast<double>(*f);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

// The bytes of an S or R property.
std::optional<std::string_view> text_bytes(const FbxDocValue& v) {
  if (const auto* s = std::get_if<FbxString>(&v)) return std::string_view(s->bytes);
  if (const auto* r = std::get_if<FbxBytes>(&v))
    return std::string_view(reinterpret_cast<const char*>(r->bytes.data()), r->bytes.size());
  return std::nullopt;
}

// Handles two spellings of a name. The bytes "Hips", 0, 1, "Model" give "Hips" by cutting at the
// separator; without a separator "Model::Hips" gives "Hips" by dropping everything up to the
// colons. A missing or non-text second property gives an empty name.
std::string object_name(const FbxDocNode& node) {
  if (node.properties.size() < 2) return {};
  const std::optional<std::string_view> raw = text_bytes(node.properties[1]);
  if (!raw) return {};
  std::string_view bytes = *raw;
  // The length is passed explicitly because the pattern starts with a zero byte; built from a
  // plain C string it would be empty and match at position 0.
  const std::size_t sep = bytes.find(std::string_view("\0\x01", 2));
  const bool separated = sep != std::string_view::npos;
  if (separated) bytes = bytes.substr(0, sep);
  if (const std::size_t zero = bytes.find('\0'); zero != std::string_view::npos) bytes = bytes.substr(0, zero);
  std::string name = base::utf8_lossy(bytes);
  if (!separated) {
    if (const std::size_t colons = name.find("::"); colons != std::string::npos) name.erase(0, colons + 2);
  }
  return name;
}

const FbxDocNode* first_top(const FbxDoc& doc, std::string_view name) {
  for (const FbxDocNode& n : doc.nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

}  // namespace

const FbxDocObject* FbxDocIndex::object(std::int64_t id) const {
  const auto it = objects.find(id);
  return it == objects.end() ? nullptr : &it->second;
}

// The span views the stored list and stays valid while the index is unchanged. Links that name a
// property are not in it.
std::span<const std::int64_t> FbxDocIndex::plain_parents(std::int64_t child) const {
  const auto it = by_child_.find(child);
  if (it == by_child_.end()) return {};
  return it->second;
}

std::span<const std::int64_t> FbxDocIndex::plain_children(std::int64_t parent) const {
  const auto it = by_parent_.find(parent);
  if (it == by_parent_.end()) return {};
  return it->second;
}

std::optional<std::int64_t> FbxDocIndex::model_parent(std::int64_t id) const {
  const auto it = model_parent_.find(id);
  if (it == model_parent_.end()) return std::nullopt;
  return it->second;
}

// Fills the depth_ cache although it is const, so calls on one index must not run on several
// threads at once.
int FbxDocIndex::model_depth(std::int64_t id) const {
  // Walks up until an object of known depth, the top or a repeat; then fills in the path, so a
  // deep chain is walked once however many of its bones are asked about.
  std::vector<std::int64_t> path;
  std::unordered_map<std::int64_t, std::size_t> on_path;
  int base = 0;
  std::int64_t cur = id;
  for (;;) {
    if (const auto known = depth_.find(cur); known != depth_.end()) {
      base = known->second;
      break;
    }
    // With A under B and B under A, both get 1001, and a later question about either is answered
    // from the cache.
    if (on_path.count(cur) != 0) {
      // A cycle: everything on the path hangs from it.
      for (const std::int64_t p : path) depth_[p] = kDepthCap;
      return depth_[id];
    }
    on_path.emplace(cur, path.size());
    path.push_back(cur);
    const std::optional<std::int64_t> parent = model_parent(cur);
    if (!parent) {
      base = -1;  // the top itself has depth 0
      break;
    }
    cur = *parent;
  }
  // Runs from the topmost entry down. For the path hand, arm, root with base -1, root gets 0, arm
  // 1 and hand 2; if the walk stopped at a known depth of 5, the entry just below it gets 6.
  for (std::size_t i = path.size(); i-- > 0;) {
    base = std::min(kDepthCap, base + 1);
    depth_[path[i]] = base;
  }
  return depth_[id];
}

FbxDocIndex fbx_doc_index_build(const FbxDoc& doc) {
  FbxDocIndex index;
  if (const FbxDocNode* objects = first_top(doc, "Objects")) {
    index.objects.reserve(objects->children.size());
    for (const FbxDocNode& child : objects->children) {
      if (child.properties.empty()) continue;
      const std::optional<std::int64_t> id = as_int(child.properties[0]);
      if (!id) continue;
      FbxDocObject o;
      o.id = *id;
      o.name = object_name(child);
      if (child.properties.size() >= 3) {
        if (const auto* s = std::get_if<FbxString>(&child.properties[2])) o.class_name = base::utf8_lossy(s->bytes);
      }
      o.type_name = child.name;
      // Points into doc itself, so erasing or adding siblings of this node later leaves the
      // pointer unusable.
      o.node = &child;
      // When two nodes share an id, the later one in the file replaces the earlier.
      index.objects.insert_or_assign(*id, std::move(o));
    }
  }
  if (const FbxDocNode* connections = first_top(doc, "Connections")) {
    index.connections.reserve(connections->children.size());
    for (const FbxDocNode& c : connections->children) {
      if (c.name != "C" || c.properties.size() < 3) continue;
      const std::optional<std::int64_t> child = as_int(c.properties[1]);
      const std::optional<std::int64_t> parent = as_int(c.properties[2]);
      if (!child || !parent) continue;
      FbxDocConnection conn{std::nullopt, *child, *parent};
      // An empty fourth property counts as no property, so such a link still enters the plain
      // tables below.
      if (c.properties.size() >= 4) {
        if (const auto* s = std::get_if<FbxString>(&c.properties[3]); s != nullptr && !s->bytes.empty())
          conn.property = base::utf8_lossy(s->bytes);
      }
      index.connections.push_back(std::move(conn));
    }
  }
  // Needs the objects table complete, because the type of each parent is looked up here. Where a
  // child has several Model parents, the first in file order becomes its model parent and the
  // others stay visible through plain_parents alone.
  for (const FbxDocConnection& c : index.connections) {
    if (c.property) continue;
    index.by_child_[c.child].push_back(c.parent);
    index.by_parent_[c.parent].push_back(c.child);
    if (index.model_parent_.count(c.child) == 0) {
      const FbxDocObject* p = index.object(c.parent);
      if (p != nullptr && p->type_name == "Model") index.model_parent_.emplace(c.child, c.parent);
    }
  }
  index.global_settings = first_top(doc, "GlobalSettings");
  return index;
}

std::optional<std::int64_t> fbx_doc_model_parent(const FbxDocIndex& index, std::int64_t id) {
  return index.model_parent(id);
}

// Keeps two kinds of absence apart: nullopt means there is no such P entry, an empty span means
// the entry is there without values. The values begin at index 4, after name, type, label and
// flags, and the first entry with the name wins.
std::optional<std::span<const FbxDocValue>> fbx_doc_prop_values(const FbxDocNode& node, std::string_view name) {
  const FbxDocNode* p70 = nullptr;
  for (const FbxDocNode& c : node.children) {
    if (c.name == "Properties70") {
      p70 = &c;
      break;
    }
  }
  if (p70 == nullptr) return std::nullopt;
  for (const FbxDocNode& p : p70->children) {
    if (p.name != "P" || p.properties.empty()) continue;
    const std::optional<std::string_view> n = text_bytes(p.properties[0]);
    if (!n || *n != name) continue;
    if (p.properties.size() <= 4) return std::span<const FbxDocValue>{};
    return std::span<const FbxDocValue>(p.properties).subspan(4);
  }
  return std::nullopt;
}

// All or nothing: if one of the three values is missing or not a number, the whole fallback is
// returned rather than a mix.
std::array<double, 3> fbx_doc_prop_vec3(const FbxDocNode& node, std::string_view name, std::array<double, 3> fallback) {
  const auto values = fbx_doc_prop_values(node, name);
  if (!values || values->size() < 3) return fallback;
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::optional<double> v = as_number((*values)[i]);
    if (!v) return fallback;
    out[i] = *v;
  }
  return out;
}

std::optional<double> fbx_doc_unit_scale_factor(const FbxDocIndex& index) {
  if (index.global_settings == nullptr) return std::nullopt;
  const auto values = fbx_doc_prop_values(*index.global_settings, "UnitScaleFactor");
  if (!values || values->empty()) return std::nullopt;
  return as_number(values->front());
}

// Text for messages. An id that is absent or unknown gives the Korean word for "none", while a
// known object without a name gives an empty string.
std::string fbx_doc_object_name_or_none(const FbxDocIndex& index, std::optional<std::int64_t> id) {
  if (!id) return "없음";
  const FbxDocObject* o = index.object(*id);
  return o == nullptr ? std::string("없음") : o->name;
}

bool fbx_doc_is_mesh_object(const FbxDocIndex& index, std::int64_t id, std::string_view type_name) {
  const FbxDocObject* o = index.object(id);
  return o != nullptr && o->type_name == type_name && o->class_name == "Mesh";
}

}  // namespace plimo::core
