/*
 * Writes a loaded character rig as one pretty-printed JSON object. character_rig_json opens the
 * object and writes support status, issues and role matches, then hands the rest setup to setup,
 * which descends through skeleton to node, bone and frame. All of them append to the same Writer
 * in document order, so a helper that writes a whole value must be called right after its key. A
 * rig without a setup still gives a full report, with null where the setup's values would stand.
 */
#include "rig_json.hpp"

#include <span>
#include <unordered_map>

#include "inspect_json.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::tools {
namespace {

using base::json::Writer;

// Hands each element to write_numbers inside one outer array, so T has to be a type that
// write_numbers accepts. An empty vector still gives an array, not null.
template <class T>
void lists(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& x : v) write_numbers(w, x);
  w.end_array();
}

void frame(Writer& w, const rig::RigFrame& f) {
  w.begin_object();
  w.key("post");
  write_numbers(w, f.post);
  w.key("rest_rotation");
  write_numbers(w, f.rest_rotation);
  w.key("global_rotation");
  write_numbers(w, f.global_rotation);
  w.end_object();
}

void node(Writer& w, const rig::RigNode& n) {
  w.begin_object();
  w.key("name");
  w.string(n.name);
  w.key("index");
  w.u64(n.index);
  w.key("parent");
  // Goes through the signed writer, unlike index, so a negative value keeps its sign instead of
  // wrapping to a huge number.
  w.i64(n.parent);
  w.key("local_translation");
  write_numbers(w, n.local_translation);
  w.key("local_rotation");
  write_numbers(w, n.local_rotation);
  w.key("global_position");
  write_numbers(w, n.global_position);
  w.key("global_rotation");
  write_numbers(w, n.global_rotation);
  w.key("pre");
  write_numbers(w, n.pre);
  w.key("post");
  write_numbers(w, n.post);
  w.key("global_scale");
  write_numbers(w, n.global_scale);
  w.key("rotation_order");
  w.u64(n.rotation_order);
  w.key("joint");
  w.i64(n.joint);
  w.end_object();
}

void bone(Writer& w, const rig::RigBone& b) {
  w.begin_object();
  w.key("offset");
  write_numbers(w, b.offset);
  w.key("world_offset");
  write_numbers(w, b.world_offset);
  w.key("pre");
  write_numbers(w, b.pre);
  w.key("rest_frame");
  frame(w, b.rest_frame);
  w.key("reference_rotation");
  write_numbers(w, b.reference_rotation);
  w.key("solver_frame");
  frame(w, b.solver_frame);
  w.key("parent_joint");
  w.i64(b.parent_joint);
  w.end_object();
}

void skeleton(Writer& w, const rig::RigSkeleton& s) {
  w.begin_object();
  w.key("joints");
  w.begin_array();
  for (auto j : s.joints) w.u64(j);
  w.end_array();
  w.key("parents");
  write_integers(w, s.parents);
  w.key("bones");
  w.begin_array();
  for (const auto& b : s.bones) bone(w, b);
  w.end_array();
  w.key("nodes");
  w.begin_array();
  for (const auto& n : s.nodes) node(w, n);
  w.end_array();
  w.key("parent_rotations");
  lists(w, s.parent_rotations);
  w.key("global_rotations");
  lists(w, s.global_rotations);
  w.key("rest_rotations");
  lists(w, s.rest_rotations);
  w.key("link_rotations");
  lists(w, s.link_rotations);
  w.key("rest_offsets");
  lists(w, s.rest_offsets);
  w.end_object();
}

void setup(Writer& w, const rig::RigSetup& s) {
  w.begin_object();
  w.key("roles");
  write_texts(w, s.roles);
  w.key("role_bones");
  write_integers(w, s.role_bones);
  w.key("bone_names");
  write_texts(w, s.bone_names);
  w.key("bone_positions");
  lists(w, s.bone_positions);
  w.key("bone_rotations");
  lists(w, s.bone_rotations);
  w.key("skeleton");
  skeleton(w, s.skeleton);
  w.key("role_parents");
  w.begin_object();
  // Walks roles, not role_parents, so the members come out in the same order as the roles array
  // above. Each role must have an entry in role_parents, because at() does not tolerate a missing
  // key; a role without a parent needs an entry that holds no value, which becomes null.
  for (const auto& role : s.roles) {
    w.key(role);
    const auto& p = s.role_parents.at(role);
    if (p) {
      w.string(*p);
    } else {
      w.null();
    }
  }
  w.end_object();
  w.key("axes");
  write_numbers(w, s.axes);
  w.key("unit_scale");
  w.f64(s.unit_scale);
  w.key("hip_height");
  w.f64(s.hip_height);
  w.end_object();
}

}  // namespace

std::string character_rig_json(const rig::CharacterRig& rig, const std::function<void(Writer&)>& more) {
  // Maps model ids to names for the matches below. The pointers refer into rig.scene.models, so
  // they hold only while rig is alive and unchanged. emplace keeps the first model when an id
  // occurs twice.
  std::unordered_map<std::int64_t, const std::string*> names;
  for (const auto& m : rig.scene.models) names.emplace(m.id, &m.name);
  std::string out;
  Writer w(out, base::json::Style::Pretty);
  w.begin_object();
  w.key("supported");
  // Depends on the setup alone: a rig can be supported and still list issues.
  w.boolean(rig.setup.has_value());
  w.key("hipHeightCm");
  if (rig.setup) {
    w.f64(rig.setup->hip_height);
  } else {
    w.null();
  }
  w.key("issues");
  write_texts(w, rig.issues);
  w.key("models");
  w.u64(rig.scene.models.size());
  w.key("roles");
  w.begin_object();
  w.key("assignments");
  w.begin_array();
  for (const auto& [role, id] : rig.roles.assignments) {
    w.begin_object();
    w.key("role");
    w.string(role);
    w.key("bone");
    write_optional_id(w, id);
    w.end_object();
  }
  w.end_array();
  w.key("matches");
  w.begin_array();
  for (const auto& m : rig.roles.matches) {
    w.begin_object();
    w.key("role");
    w.string(m.role);
    w.key("bone");
    write_optional_id(w, m.bone);
    // The bone's name, for people reading along.
    w.key("bone_name");
    // A match without a bone skips the lookup, and an id that no model has finds nothing; both end
    // as null.
    if (auto it = m.bone ? names.find(*m.bone) : names.end(); it != names.end()) {
      w.string(*it->second);
    } else {
      w.null();
    }
    w.key("candidates");
    write_integers(w, m.candidates);
    w.key("kind");
    w.string(rig::role_match_kind_name(m.kind));
    w.end_object();
  }
  w.end_array();
  // Holds the issues of role matching, apart from the rig's own list under the same key at the top
  // level.
  w.key("issues");
  write_texts(w, rig.roles.issues);
  w.end_object();
  w.key("setup");
  if (rig.setup) {
    setup(w, *rig.setup);
  } else {
    w.null();
  }
  // Runs while the top-level object is still open, so the callback must write complete key and
  // value pairs and close whatever it opens. The test matters because the default argument is an
  // empty function, and calling one throws.
  if (more) more(w);
  w.end_object();
  out.push_back('\n');
  return out;
}

}  // namespace plimo::tools
