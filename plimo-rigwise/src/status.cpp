/*
 * Reports on actors: it picks the one problem text to show for an actor, reads the solver's
 * interface versions, and renders statuses as JSON. Streaming takes a list and writes an array,
 * while the tree builder handles one actor, but both give an actor the same keys in the same order
 * and need to be changed together. The tree side is split into helpers that insert their own key
 * into a parent object. Missing optional values are kept as entries without a value and are not
 * left out.
 */
#include "plimo/rigwise/status.hpp"

#include <string>
#include <vector>

#include "plimo/base/json_write.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/rig/roles.hpp"
#include "plimo_solver.h"

namespace plimo::rigwise {

namespace json = base::json;

namespace {

// Changes ASCII letters alone, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// matches runs parallel to assignments but may be shorter. An index past its end counts as Missing
// instead of reading out of bounds.
rig::RoleMatchKind kind_at(const CharacterModel& m, std::size_t i) {
  return i < m.roles.matches.size() ? m.roles.matches[i].kind : rig::RoleMatchKind::Missing;
}

void write_optional_text(json::Writer& w, const std::optional<std::string>& t) {
  if (t) {
    w.string(*t);
  } else {
    w.null();
  }
}

void write_optional_f64(json::Writer& w, const std::optional<double>& v) {
  if (v) {
    w.f64(*v);
  } else {
    w.null();
  }
}

// An empty optional gives a default json::Value at the places where the streaming side writes
// null.
json::Value optional_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }
json::Value optional_f64(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(); }

// Writes a complete character object without a key. character_value below is its tree twin and
// must stay in step with it.
void write_character(json::Writer& w, const CharacterModel& m, const MeshState& mesh) {
  w.begin_object();
  w.key("path");
  // A file path need not be valid UTF-8 while JSON text must be, so the conversion may replace
  // bytes, and the written path may then differ from the real one.
  w.string(base::utf8_lossy(m.path.string()));
  w.key("name");
  w.string(m.name);
  w.key("sha256");
  w.string(m.sha256);
  w.key("supported");
  // Supported means that a setup exists. The same pointer decides hipHeightCm, so an unsupported
  // character has a null hip height.
  w.boolean(m.setup != nullptr);
  w.key("issues");
  w.begin_array();
  for (const auto& i : m.issues) w.string(i);
  w.end_array();
  w.key("boneCount");
  w.u64(m.bone_count);
  w.key("mapping");
  w.begin_array();
  // Each row is [role, bone id or null, match kind in lower case]. The index is needed because the
  // kind comes from a separate list.
  for (std::size_t i = 0; i < m.roles.assignments.size(); ++i) {
    const auto& [role, bone] = m.roles.assignments[i];
    w.begin_array();
    w.string(role);
    if (bone) {
      // Bone ids are written as decimal strings here and in the bones list, so the two can be
      // matched as text.
      w.string(std::to_string(*bone));
    } else {
      w.null();
    }
    w.string(lower(rig::role_match_kind_name(kind_at(m, i))));
    w.end_array();
  }
  w.end_array();
  w.key("bones");
  w.begin_array();
  for (const auto& b : m.bones) {
    w.begin_array();
    w.string(std::to_string(b.id));
    w.string(b.name);
    w.end_array();
  }
  w.end_array();
  w.key("hipHeightCm");
  write_optional_f64(w, m.setup ? std::optional<double>(m.setup->hip_height) : std::nullopt);
  w.key("fingerRoles");
  // Having no finger_roles is reported as 0, the same as having an empty list.
  w.u64(m.finger_roles ? m.finger_roles->role_bones.size() : 0u);
  w.key("mesh");
  w.string(mesh_status_word(mesh.status));
  w.key("meshError");
  // The error text is passed on in the Failed state alone, so text still stored in another state
  // does not show up.
  write_optional_text(w, mesh.status == MeshStatus::Failed ? std::optional<std::string>(mesh.error) : std::nullopt);
  w.end_object();
}

json::Value character_value(const CharacterModel& m, const MeshState& mesh) {
  json::Object o;
  o.insert_or_assign("path", base::utf8_lossy(m.path.string()));
  o.insert_or_assign("name", m.name);
  o.insert_or_assign("sha256", m.sha256);
  o.insert_or_assign("supported", m.setup != nullptr);
  json::Array issues;
  for (const auto& i : m.issues) issues.emplace_back(i);
  o.insert_or_assign("issues", std::move(issues));
  o.insert_or_assign("boneCount", m.bone_count);
  character_mapping_to_value(o, m);
  character_bones_to_value(o, m);
  o.insert_or_assign("hipHeightCm", m.setup ? json::Value(m.setup->hip_height) : json::Value());
  o.insert_or_assign("fingerRoles", m.finger_roles ? std::uint64_t{m.finger_roles->role_bones.size()} : 0u);
  o.insert_or_assign("mesh", mesh_status_word(mesh.status));
  o.insert_or_assign("meshError", mesh.status == MeshStatus::Failed ? json::Value(mesh.error) : json::Value());
  return json::Value(std::move(o));
}

}  // namespace

// Returns the text to show as a problem, or nullopt if there is none; a disabled actor never has
// one. The order of the tests decides which text wins: a rejection comes first, then the stage the
// actor is stuck at, then waiting.
std::optional<std::string> rigwise_problem(const RigwiseActorStatus& s) {
  if (!s.enabled) return std::nullopt;
  // Such a message already starts with the prefix that the Invalid branch adds, so testing it
  // first keeps the prefix from appearing twice.
  if (s.message.starts_with(solve_text::kRejecting)) return s.message;
  if (s.state == SolvePhase::Invalid) {
    // With no detail to follow, the last two characters of the prefix are cut off.
    if (s.message.empty()) return std::string(solve_text::kRejecting.substr(0, solve_text::kRejecting.size() - 2));
    return std::string(solve_text::kRejecting) + s.message;
  }
  // Without a solve state the message says which stage the actor is stuck at.
  if (s.message == status_text::kChooseCharacter || s.message == status_text::kLoading) return s.message;
  // A character error takes precedence over the issue list. With neither, the plain text is
  // returned without a colon.
  if (s.message == status_text::kUnusable) {
    std::string out(status_text::kUnusable);
    if (s.character_error) {
      out += ": " + *s.character_error;
    } else if (s.character && !s.character->issues.empty()) {
      const std::vector<std::string>& issues = s.character->issues;
      out += ": ";
      // Shows at most three issues, joined by " / ", and then how many were left out. Five issues
      // give the first three followed by " 외 2개", Korean for "and 2 more".
      for (std::size_t i = 0; i < issues.size() && i < 3; ++i) out += (i > 0 ? " / " : "") + issues[i];
      if (issues.size() > 3) out += " 외 " + std::to_string(issues.size() - 3) + "개";
    }
    return out;
  }
  // Tested last, so an actor in the Waiting state with a loading or unusable character reports
  // that cause instead.
  if (s.state == SolvePhase::Waiting) {
    return std::string(status_text::kWaitingHead) + std::to_string(s.human) + std::string(status_text::kWaitingTail);
  }
  return std::nullopt;
}

// The four versions are separate numbers from the native library, and reading them takes no solver
// instance.
SolverInfo solver_info_read() {
  SolverInfo info;
  info.solver_abi = solver_abi_version();
  info.actor_abi = solver_actor_abi_version();
  info.cm_controls = solver_cm_controls_version();
  info.limb_roll_guard = solver_limb_roll_guard_version();
  return info;
}

// Writes one object per actor, in list order; an empty list gives an empty array.
void character_status_to_json(std::string& out, std::span<const RigwiseActorStatus> list) {
  json::Writer w(out, json::Style::Compact);
  w.begin_array();
  for (const RigwiseActorStatus& s : list) {
    w.begin_object();
    w.key("actor");
    w.u64(s.actor);
    w.key("human");
    w.u64(s.human);
    w.key("revision");
    w.u64(s.revision);
    w.key("character");
    // The mesh state is written inside the character object, so it is not reported while there is
    // no character.
    if (s.character) {
      write_character(w, *s.character, s.mesh);
    } else {
      w.null();
    }
    w.key("characterError");
    write_optional_text(w, s.character_error);
    w.key("loading");
    w.boolean(s.loading);
    w.key("state");
    w.string(solve_phase_name(s.state));
    w.key("message");
    w.string(s.message);
    w.key("targetError");
    write_optional_text(w, s.target_error);
    w.key("accepted");
    w.u64(s.accepted);
    w.key("rejected");
    w.u64(s.rejected);
    w.key("dropped");
    w.u64(s.dropped);
    w.key("inputHz");
    w.f64(s.input_hz);
    w.key("outputHz");
    w.f64(s.output_hz);
    w.key("solveMs");
    w.f64(s.solve_ms);
    w.key("inputAgeMs");
    write_optional_f64(w, s.input_age_ms);
    w.key("sourceHipHeightCm");
    write_optional_f64(w, s.source_hip_height_cm);
    w.key("goldilocks");
    if (s.goldilocks) {
      w.begin_array();
      w.f64((*s.goldilocks)[0]);
      w.f64((*s.goldilocks)[1]);
      w.end_array();
    } else {
      w.null();
    }
    w.key("controls");
    // Both output forms take the controls from rig::controls_to_value, so a change there reaches
    // the two together.
    w.value(rig::controls_to_value(s.controls));
    w.key("effectiveScale");
    w.f64(s.effective_scale);
    w.key("contact");
    if (s.contact) {
      w.begin_object();
      w.key("partner");
      // Partner is optional by itself, so a contact can be present with a null partner, which
      // differs from having no contact at all.
      if (s.contact->partner) {
        w.u64(*s.contact->partner);
      } else {
        w.null();
      }
      w.key("weight");
      w.f64(s.contact->weight);
      w.key("handCm");
      w.f64(s.contact->hand_cm);
      w.key("leanCm");
      w.f64(s.contact->lean_cm);
      w.key("driftCm");
      w.f64(s.contact->drift_cm);
      w.end_object();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
}

// Tree form of one element of the list above. The helpers called on o insert their own keys, so
// their place among the other lines sets where those keys are added.
json::Value character_status_to_value(const RigwiseActorStatus& s) {
  json::Object o;
  o.insert_or_assign("actor", s.actor);
  o.insert_or_assign("human", s.human);
  o.insert_or_assign("revision", s.revision);
  o.insert_or_assign("character", s.character ? character_value(*s.character, s.mesh) : json::Value());
  o.insert_or_assign("characterError", optional_text(s.character_error));
  o.insert_or_assign("loading", s.loading);
  o.insert_or_assign("state", solve_phase_name(s.state));
  o.insert_or_assign("message", s.message);
  o.insert_or_assign("targetError", optional_text(s.target_error));
  o.insert_or_assign("accepted", s.accepted);
  o.insert_or_assign("rejected", s.rejected);
  o.insert_or_assign("dropped", s.dropped);
  o.insert_or_assign("inputHz", s.input_hz);
  o.insert_or_assign("outputHz", s.output_hz);
  o.insert_or_assign("solveMs", s.solve_ms);
  o.insert_or_assign("inputAgeMs", optional_f64(s.input_age_ms));
  o.insert_or_assign("sourceHipHeightCm", optional_f64(s.source_hip_height_cm));
  goldilocks_weights_to_value(o, s.goldilocks);
  controls_entry_to_value(o, s.controls);
  o.insert_or_assign("effectiveScale", s.effective_scale);
  contact_status_to_value(o, s.contact);
  return json::Value(std::move(o));
}

json::Value solver_info_to_value(const SolverInfo& info) {
  json::Object o;
  o.insert_or_assign("solverAbi", info.solver_abi);
  o.insert_or_assign("actorAbi", info.actor_abi);
  o.insert_or_assign("cmControls", info.cm_controls);
  o.insert_or_assign("limbRollGuard", info.limb_roll_guard);
  return json::Value(std::move(o));
}

// The key is set in both cases: a two-element array when weights exist, otherwise an empty value.
void goldilocks_weights_to_value(json::Object& parent, const std::optional<std::array<double, 2>>& g) {
  parent.insert_or_assign("goldilocks", g ? json::Value(json::Array{(*g)[0], (*g)[1]}) : json::Value());
}

// Without a contact the key is still set, and the early return keeps the dereferences below valid.
void contact_status_to_value(json::Object& parent, const std::optional<ContactStatus>& c) {
  if (!c) {
    parent.insert_or_assign("contact", json::Value());
    return;
  }
  json::Object o;
  o.insert_or_assign("partner", c->partner ? json::Value(*c->partner) : json::Value());
  o.insert_or_assign("weight", c->weight);
  o.insert_or_assign("handCm", c->hand_cm);
  o.insert_or_assign("leanCm", c->lean_cm);
  o.insert_or_assign("driftCm", c->drift_cm);
  parent.insert_or_assign("contact", std::move(o));
}

// Each entry is an [id, name] pair with the id as a string, the same form write_character streams.
void character_bones_to_value(json::Object& parent, const CharacterModel& m) {
  json::Array bones;
  for (const auto& b : m.bones) bones.emplace_back(json::Array{std::to_string(b.id), b.name});
  parent.insert_or_assign("bones", std::move(bones));
}

// Builds the same three-part rows as write_character and goes through kind_at as well, so a short
// match list is handled alike in both.
void character_mapping_to_value(json::Object& parent, const CharacterModel& m) {
  json::Array mapping;
  for (std::size_t i = 0; i < m.roles.assignments.size(); ++i) {
    const auto& [role, bone] = m.roles.assignments[i];
    mapping.emplace_back(json::Array{role, bone ? json::Value(std::to_string(*bone)) : json::Value(),
                                     lower(rig::role_match_kind_name(kind_at(m, i)))});
  }
  parent.insert_or_assign("mapping", std::move(mapping));
}

void controls_entry_to_value(json::Object& parent, const rig::Controls& c) {
  parent.insert_or_assign("controls", rig::controls_to_value(c));
}

}  // namespace plimo::rigwise
