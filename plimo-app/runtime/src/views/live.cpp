// Live status pieces.
#include "plimo/app/runtime/views/live.hpp"

#include <charconv>
#include <utility>

namespace plimo::app::views {

namespace {

// Gives the tree form of a point, a three-element array in x, y, z order. write_point streams the
// same shape, so (1, 2, 3) becomes [1, 2, 3] either way; a change to the order or length here has
// to be made there as well.
json::Value point_value(const core::Vec3& p) {
  json::Array a;
  a.reserve(3);
  a.emplace_back(p.x);
  a.emplace_back(p.y);
  a.emplace_back(p.z);
  return a;
}

void write_point(json::Writer& w, const core::Vec3& p) {
  w.begin_array();
  w.f32(p.x);
  w.f32(p.y);
  w.f32(p.z);
  w.end_array();
}

// An absent point becomes a default-built Value, the counterpart of the null that
// write_optional_point streams, so the key stays present and readers can tell an absent point from
// one at the origin.
json::Value optional_point_value(const std::optional<core::Vec3>& p) { return p ? point_value(*p) : json::Value(); }

void write_optional_point(json::Writer& w, const std::optional<core::Vec3>& p) {
  if (p) {
    write_point(w, *p);
  } else {
    w.null();
  }
}

std::string decimal(std::uint32_t n) {
  // A 32-bit value has at most ten digits (4294967295), so 16 bytes leave room and the conversion
  // cannot run out of space.
  char buf[16];
  // to_chars adds no terminating zero; the string is cut from the start of buf to the returned end
  // pointer.
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

}  // namespace

// Turns each list into an object of kind, backend and items, in input order; an empty span gives
// an empty array. Strings are taken from the const input, while the objects and arrays built here
// are moved into their parents.
json::Value source_discoveries_to_value(std::span<const SourceDiscovery> lists) {
  json::Array out;
  out.reserve(lists.size());
  for (const SourceDiscovery& d : lists) {
    json::Object o;
    o.reserve(3);
    o.insert_or_assign("kind", d.kind);
    // A list without a backend still gets the key, holding a default-built Value, so the object
    // has the same three keys in either case.
    o.insert_or_assign("backend", d.backend ? core::source_backend_to_string(*d.backend) : json::Value());
    json::Array items;
    items.reserve(d.items.size());
    for (const core::events::Discovered& item : d.items) {
      json::Object i;
      i.reserve(3);
      i.insert_or_assign("id", item.id);
      i.insert_or_assign("name", item.name);
      i.insert_or_assign("detail", item.detail);
      items.emplace_back(std::move(i));
    }
    o.insert_or_assign("items", std::move(items));
    out.emplace_back(std::move(o));
  }
  return out;
}

// Streams only the layout object, without a key. Unlike skeleton_layout_to_value it takes a layout
// that exists, so the caller has to write the key, and whatever stands for an absent layout,
// before calling.
void skeleton_layout_to_json(json::Writer& w, const core::SkeletonLayout& layout) {
  w.begin_object();
  w.key("segments");
  w.begin_array();
  for (const core::SkeletonSegment& s : layout.segments) {
    w.begin_object();
    w.key("from");
    write_point(w, s.from);
    w.key("to");
    write_point(w, s.to);
    w.key("finger");
    w.boolean(s.finger);
    w.key("bone");
    w.u64(s.bone);
    w.end_object();
  }
  w.end_array();
  w.key("joints");
  w.begin_array();
  for (const core::Vec3& j : layout.joints) write_point(w, j);
  w.end_array();
  w.key("head");
  write_optional_point(w, layout.head);
  w.key("hips");
  write_optional_point(w, layout.hips);
  w.end_object();
}

// Stores the layout under "skeleton", with null for an absent one, so an entry left in the map by
// an earlier call is overwritten in both cases. The segment keys and the four top-level keys must
// match those of skeleton_layout_to_json.
void skeleton_layout_to_value(json::Object& map, const std::optional<core::SkeletonLayout>& layout) {
  if (!layout) {
    map.insert_or_assign("skeleton", nullptr);
    return;
  }
  json::Array segments;
  segments.reserve(layout->segments.size());
  for (const core::SkeletonSegment& s : layout->segments) {
    json::Object o;
    o.reserve(4);
    o.insert_or_assign("from", point_value(s.from));
    o.insert_or_assign("to", point_value(s.to));
    o.insert_or_assign("finger", s.finger);
    o.insert_or_assign("bone", s.bone);
    segments.emplace_back(std::move(o));
  }
  json::Array joints;
  joints.reserve(layout->joints.size());
  for (const core::Vec3& j : layout->joints) joints.push_back(point_value(j));
  json::Object o;
  o.reserve(4);
  o.insert_or_assign("segments", std::move(segments));
  o.insert_or_assign("joints", std::move(joints));
  o.insert_or_assign("head", optional_point_value(layout->head));
  o.insert_or_assign("hips", optional_point_value(layout->hips));
  map.insert_or_assign("skeleton", std::move(o));
}

// Keeps two cases apart: no face gives null, while a face with no values gives an empty array.
void actor_face_to_value(json::Object& map, const std::optional<std::vector<float>>& face) {
  if (!face) {
    map.insert_or_assign("face", nullptr);
    return;
  }
  json::Array a;
  a.reserve(face->size());
  for (float v : *face) a.emplace_back(v);
  map.insert_or_assign("face", std::move(a));
}

void face_rates_to_value(json::Object& map, const std::map<std::uint32_t, float>& rates) {
  json::Object o;
  o.reserve(rates.size());
  // JSON object keys are strings, so source 7 is stored under "7". The map's keys are unique and
  // decimal is one to one, so no rate overwrites another.
  for (const auto& [source, hz] : rates) o.insert_or_assign(decimal(source), hz);
  map.insert_or_assign("face_hz", std::move(o));
}

// Writes its own key, so it must be called while an object is open in the writer, between two
// complete entries.
void face_rates_to_json(json::Writer& w, const std::map<std::uint32_t, float>& rates) {
  w.key("face_hz");
  w.begin_object();
  for (const auto& [source, hz] : rates) {
    w.key(decimal(source));
    w.f32(hz);
  }
  w.end_object();
}

void prop_statuses_to_value(json::Object& map, std::span<const core::PropStatus> props) {
  json::Array a;
  a.reserve(props.size());
  for (const core::PropStatus& p : props) {
    json::Object o;
    o.reserve(4);
    o.insert_or_assign("name", p.name);
    o.insert_or_assign("tracked", p.tracked);
    // The position is held as an indexed triple and is lifted into a Vec3 so that point_value
    // decides the array layout here too.
    o.insert_or_assign("pos", point_value(core::Vec3{p.pos[0], p.pos[1], p.pos[2]}));
    o.insert_or_assign("hz", p.hz);
    a.emplace_back(std::move(o));
  }
  map.insert_or_assign("props", std::move(a));
}

void subject_rates_to_value(json::Object& map, std::span<const SubjectRate> rates) {
  json::Array a;
  a.reserve(rates.size());
  for (const SubjectRate& r : rates) {
    json::Object o;
    o.reserve(3);
    // The helper puts the backend into o itself; the reserve of 3 counts it along with id and hz.
    core::source_backend_to_value(o, r.backend);
    o.insert_or_assign("id", r.id);
    o.insert_or_assign("hz", r.hz);
    a.emplace_back(std::move(o));
  }
  map.insert_or_assign("subject_hz", std::move(a));
}

void subject_rates_to_json(json::Writer& w, std::span<const SubjectRate> rates) {
  w.key("subject_hz");
  w.begin_array();
  for (const SubjectRate& r : rates) {
    w.begin_object();
    // Runs inside the open object and before the id key, since it writes the backend entry, key
    // included, on its own.
    core::source_backend_to_json(w, r.backend);
    w.key("id");
    w.u64(r.id);
    w.key("hz");
    w.f32(r.hz);
    w.end_object();
  }
  w.end_array();
}

}  // namespace plimo::app::views
