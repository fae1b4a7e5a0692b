// The live state and the source list.
#include "plimo/app/api/routes/state.hpp"

#include <bit>
#include <cmath>
#include <filesystem>
#include <memory>
#include <utility>

#include "plimo/app/api/routes/params.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/views/player.hpp"
#include "plimo/base/float_text.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/sources/vmc_in.hpp"
#include "route_common.hpp"

namespace plimo::app::api {

namespace {

using core::events::SourceStateKind;

constexpr auto kFaceFresh = 1000;      // ms: an older face frame shows no values
constexpr auto kSkeletonFresh = 3000;  // ms: an older pose shows no figure

// The order here is the order in which sources_view lists the discoveries, two rows for each
// backend.
constexpr core::SourceBackend kBackends[] = {core::SourceBackend::Chingmu, core::SourceBackend::Optitrack,
                                             core::SourceBackend::Vicon, core::SourceBackend::VmcIn,
                                             core::SourceBackend::Rigwise};

// A key the engine has no entry for gives an empty list, so its row still appears in the answer
// with nothing found.
std::vector<core::events::Discovered> discovered_of(const core::EngineStatus& status, core::DiscoveryKey key) {
  auto it = status.discovered.find(key);
  return it == status.discovered.end() ? std::vector<core::events::Discovered>{} : it->second;
}

// For example 0.1234 becomes 12.34, then 12, then 0.12. Values of exactly this form are what
// face_value can look up in its table.
float hundredths(float v) { return std::round(v * 100.0f) / 100.0f; }

json::Value optional_u64(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(); }

json::Value text_array(const std::vector<std::string>& texts) {
  json::Array a;
  a.reserve(texts.size());
  for (const std::string& t : texts) a.emplace_back(t);
  return a;
}

// Why the inputs the actor takes from get nothing: its body or face from a silent VMC listener,
// its face from the silent phone face input, its hands from the silent glove input.
std::vector<std::string> actor_silent_inputs(const core::Actor& actor, std::span<const SilentReceiver> silent) {
  std::vector<std::string> out;
  for (const SilentReceiver& s : silent) {
    bool takes = false;
    if (s.listener) {
      // A body named after a listener is routed by the name.
      const bool body =
          actor.body && actor.body->backend == core::SourceBackend::VmcIn &&
          (actor.body->name.empty() ? actor.body->id == *s.listener : actor.body->name == s.listener_name);
      // Face slots from kVmcInFaceSlotBase up belong to VMC listeners, one for each listener id:
      // listener 2 feeds slot base + 2. Slots below the base are the phone face input's, which the
      // next branch tests. An actor without a face slot matches neither.
      takes = body || actor.face == sources::kVmcInFaceSlotBase + *s.listener;
    } else if (s.source == core::events::kSourceFace) {
      takes = actor.face && *actor.face < sources::kVmcInFaceSlotBase;
    } else if (s.source == core::events::kSourceFingers) {
      takes = actor.fingers || actor.fingers_left || actor.fingers_right;
    }
    // Each silent input adds its own reason, so an actor whose body and hands both get nothing
    // ends up with two texts.
    if (takes) out.push_back(s.why);
  }
  return out;
}

json::Value hand_pair(float left, float right) {
  json::Array a;
  a.reserve(2);
  a.emplace_back(left);
  a.emplace_back(right);
  return a;
}

// The value form of one actor. actor_entry_json writes the same members as text, so a member added
// or renamed here must change there too. Twelve members are always set; not_receiving is left out
// when empty, and the skeleton when it was not asked for.
json::Value actor_entry_value(const ActorEntry& a, bool skeleton) {
  json::Object o;
  o.reserve(15);
  o.insert_or_assign("id", a.id);
  o.insert_or_assign("name", a.name);
  o.insert_or_assign("enabled", a.enabled);
  o.insert_or_assign("body_hz", a.body_hz);
  o.insert_or_assign("face_hz", a.face_hz);
  o.insert_or_assign("hand_hz", hand_pair(a.hand_hz[0], a.hand_hz[1]));
  o.insert_or_assign("body_age_ms", optional_u64(a.body_age_ms));
  o.insert_or_assign("pose_age_ms", optional_u64(a.pose_age_ms));
  o.insert_or_assign("frames_sent", a.frames_sent);
  o.insert_or_assign("targets", text_array(a.targets));
  o.insert_or_assign("on_playback", a.on_playback);
  o.insert_or_assign("rigwise_problem", a.rigwise_problem ? json::Value(*a.rigwise_problem) : json::Value());
  if (!a.not_receiving.empty()) o.insert_or_assign("not_receiving", text_array(a.not_receiving));
  views::actor_face_to_value(o, a.face);
  if (skeleton) views::skeleton_layout_to_value(o, a.skeleton);
  return o;
}

json::Value glove_value(const GloveDto& g) {
  json::Object o;
  o.reserve(6);
  o.insert_or_assign("performer", g.performer);
  o.insert_or_assign("left", g.left);
  o.insert_or_assign("name", g.name);
  o.insert_or_assign("battery", g.battery ? json::Value(*g.battery) : json::Value());
  o.insert_or_assign("hz", g.hz);
  json::Array bend;
  bend.reserve(g.bend.size());
  for (float b : g.bend) bend.emplace_back(b);
  o.insert_or_assign("bend", std::move(bend));
  return o;
}

// A key that matches no branch gets the finger input's switch. The keys come from kSourceRows, so
// a new row there needs its own branch here.
bool source_enabled(const core::Settings& s, std::string_view key) {
  if (key == "chingmu") return s.chingmu.enabled;
  if (key == "optitrack") return s.optitrack.enabled;
  if (key == "vicon") return s.vicon.enabled;
  if (key == "vmc_in") return s.vmc_in.enabled;
  if (key == "face") return s.face.enabled;
  return s.fingers.enabled;
}

// How the compact text writes the snapshot's 32-bit floats: widened to 64 bits as the value form
// holds them (the state), or in their shortest 32-bit form (the window's telemetry). Either
// writes null for one that is not finite.
enum class Floats { Wide, Shortest };

// A 32-bit value widened to 64 bits, as the value form holds it.
void wide(json::Writer& w, float f) { w.f64(static_cast<double>(f)); }

void number(json::Writer& w, float f, Floats form) {
  if (form == Floats::Wide) {
    wide(w, f);
  } else {
    w.f32(f);
  }
}

void point(json::Writer& w, const core::Vec3& p, Floats form) {
  w.begin_array();
  number(w, p.x, form);
  number(w, p.y, form);
  number(w, p.z, form);
  w.end_array();
}

void optional_point(json::Writer& w, const std::optional<core::Vec3>& p, Floats form) {
  if (p) {
    point(w, *p, form);
  } else {
    w.null();
  }
}

// The texts of the face values k / 100 (k from -kFaceTable to kFaceTable), widened: a face entry
// holds values rounded to hundredths, nearly always from this small set, and writing a float is
// the bulk of writing a state.
constexpr int kFaceTable = 1000;

// Built once, on the first call, and shared from then on. It holds 2001 texts, with k at index k +
// kFaceTable: -10 is at 0, 0 at 1000 and 0.5 (k = 50) at 1050. The texts come from the same wide()
// call as other wide floats, so using the table does not change the output.
const std::vector<std::string>& face_texts() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t;
    t.reserve(2 * kFaceTable + 1);
    for (int k = -kFaceTable; k <= kFaceTable; ++k) {
      std::string text;
      json::Writer w(text, json::Style::Compact);
      wide(w, static_cast<float>(k) / 100.0f);
      t.push_back(std::move(text));
    }
    return t;
  }();
  return table;
}

void face_value(std::string& out, float v, const std::vector<std::string>& table) {
  // The range test comes before the rounding and keeps the index inside the table: 10.0 gives k =
  // 1000 and index 2000, the last one. Infinities and NaN skip the table altogether.
  if (std::isfinite(v) && std::fabs(v) <= static_cast<float>(kFaceTable) / 100.0f) {
    const long k = std::lround(v * 100.0f);
    // The table is used only when k / 100 gives back exactly the same bits. 0.25 gives k = 25 and
    // matches; 0.123 gives k = 12, which is 0.12, and is written in full below. Comparing bits
    // instead of values also keeps -0.0 from taking the text of 0.0, which compares equal to it.
    if (std::bit_cast<std::uint32_t>(static_cast<float>(k) / 100.0f) == std::bit_cast<std::uint32_t>(v)) {
      out += table[static_cast<std::size_t>(k + kFaceTable)];
      return;
    }
  }
  base::append_json_f64(out, static_cast<double>(v));
}

// The widened face array: an empty array written through the writer (so its separators stay
// right), then the values put between its brackets.
void wide_face_array(json::Writer& w, const std::vector<float>& values, const std::vector<std::string>& table) {
  w.begin_array();
  w.end_array();
  std::string& out = w.buffer();
  // Takes off the closing bracket just written, so the buffer must end with it. The values and
  // their commas are then added past the writer, which still sees one finished array. With no
  // values the loop does nothing and the bracket is simply put back.
  out.pop_back();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    face_value(out, values[i], table);
  }
  out.push_back(']');
}

void face_array(json::Writer& w, const std::vector<float>& values, Floats form) {
  if (form == Floats::Wide) {
    wide_face_array(w, values, face_texts());
    return;
  }
  w.begin_array();
  for (float v : values) w.f32(v);
  w.end_array();
}

void optional_u64_json(json::Writer& w, const std::optional<std::uint64_t>& v) {
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

void optional_text_json(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// An actor with no figure to show gets null here; leaving the member out altogether is decided by
// the caller's skeleton flag.
void skeleton_json(json::Writer& w, const std::optional<core::SkeletonLayout>& layout, Floats form) {
  if (!layout) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("segments");
  w.begin_array();
  for (const core::SkeletonSegment& s : layout->segments) {
    w.begin_object();
    w.key("from");
    point(w, s.from, form);
    w.key("to");
    point(w, s.to, form);
    w.key("finger");
    w.boolean(s.finger);
    w.key("bone");
    w.u64(s.bone);
    w.end_object();
  }
  w.end_array();
  w.key("joints");
  w.begin_array();
  for (const core::Vec3& j : layout->joints) point(w, j, form);
  w.end_array();
  w.key("head");
  optional_point(w, layout->head, form);
  w.key("hips");
  optional_point(w, layout->hips, form);
  w.end_object();
}

// A list of texts, left out when it holds none (as the actor list's "not_receiving").
void texts_json_unless_empty(json::Writer& w, std::string_view key, const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  w.key(key);
  w.begin_array();
  for (const std::string& t : texts) w.string(t);
  w.end_array();
}

// The text twin of actor_entry_value, with the same member names. Writing straight to the buffer
// saves building a value tree for each actor, at the cost of keeping two lists of members in step.
void actor_entry_json(json::Writer& w, const ActorEntry& a, bool skeleton, Floats form) {
  w.begin_object();
  w.key("id");
  w.u64(a.id);
  w.key("name");
  w.string(a.name);
  w.key("enabled");
  w.boolean(a.enabled);
  w.key("body_hz");
  number(w, a.body_hz, form);
  w.key("face_hz");
  number(w, a.face_hz, form);
  w.key("hand_hz");
  w.begin_array();
  number(w, a.hand_hz[0], form);
  number(w, a.hand_hz[1], form);
  w.end_array();
  w.key("body_age_ms");
  optional_u64_json(w, a.body_age_ms);
  w.key("pose_age_ms");
  optional_u64_json(w, a.pose_age_ms);
  w.key("frames_sent");
  w.u64(a.frames_sent);
  w.key("targets");
  w.begin_array();
  for (const std::string& t : a.targets) w.string(t);
  w.end_array();
  w.key("on_playback");
  w.boolean(a.on_playback);
  w.key("rigwise_problem");
  if (a.rigwise_problem) {
    w.string(*a.rigwise_problem);
  } else {
    w.null();
  }
  texts_json_unless_empty(w, "not_receiving", a.not_receiving);
  w.key("face");
  if (a.face) {
    face_array(w, *a.face, form);
  } else {
    w.null();
  }
  if (skeleton) {
    w.key("skeleton");
    skeleton_json(w, a.skeleton, form);
  }
  w.end_object();
}

// The state's members in their order. The wide form's pieces are the value's text; the shortest
// form's are the views' compact writers. `scene` null leaves "scene" out.
void status_json(json::Writer& w, const StatusSnapshot& s, std::optional<float> pps,
                 const std::optional<std::string>* scene, bool skeleton, Floats form) {
  // Members are written one by one in the order status_snapshot_to_value inserts them. A change to
  // the state's shape has to be made in both functions.
  w.begin_object();
  w.key("sources");
  w.begin_object();
  for (const auto& [name, e] : s.sources) {
    w.key(name);
    w.begin_object();
    w.key("state");
    w.string(e.state);
    w.key("error");
    optional_text_json(w, e.error);
    w.key("detail");
    w.string(e.detail);
    texts_json_unless_empty(w, "not_receiving", e.not_receiving);
    w.end_object();
  }
  w.end_object();
  w.key("discovered");
  // The discoveries are built as a value and written whole, in both forms, unlike the actors and
  // gloves around them.
  w.value(views::source_discoveries_to_value(s.discovered));
  w.key("actors");
  w.begin_array();
  for (const ActorEntry& a : s.actors) actor_entry_json(w, a, skeleton, form);
  w.end_array();
  w.key("gloves");
  w.begin_array();
  for (const GloveDto& g : s.gloves) {
    w.begin_object();
    w.key("performer");
    w.u64(g.performer);
    w.key("left");
    w.boolean(g.left);
    w.key("name");
    w.string(g.name);
    w.key("battery");
    if (g.battery) {
      number(w, *g.battery, form);
    } else {
      w.null();
    }
    w.key("hz");
    number(w, g.hz, form);
    w.key("bend");
    w.begin_array();
    for (float b : g.bend) number(w, b, form);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("props");
  w.begin_array();
  for (const core::PropStatus& p : s.props) {
    w.begin_object();
    w.key("name");
    w.string(p.name);
    w.key("tracked");
    w.boolean(p.tracked);
    w.key("pos");
    // The prop's three coordinates are put into a Vec3 only to share point() with the skeleton.
    point(w, core::Vec3{p.pos[0], p.pos[1], p.pos[2]}, form);
    w.key("hz");
    number(w, p.hz, form);
    w.end_object();
  }
  w.end_array();
  w.key("datagrams");
  w.u64(s.datagrams);
  w.key("pps");
  // A rate that is missing or not finite becomes null, the same test the value form makes.
  if (pps && std::isfinite(*pps)) {
    number(w, *pps, form);
  } else {
    w.null();
  }
  w.key("send_errors");
  w.u64(s.send_errors);
  w.key("last_send_error");
  optional_text_json(w, s.last_send_error);
  w.key("output_paused");
  w.boolean(s.output_paused);
  w.key("playback_active");
  w.boolean(s.playback_active);
  // From here the two forms part. The shortest form uses the views' compact writers, while the
  // wide form has to widen each rate itself or go through a value.
  if (form == Floats::Shortest) {
    views::recording_status_to_json(w, s.recording);
    views::face_rates_to_json(w, s.face_hz);
    views::subject_rates_to_json(w, s.subject_hz);
    views::player_status_to_json(w, s.player);
  } else {
    {
      // recording_status_to_value adds its member to an object it is given, so a scratch object is
      // filled and the member taken out again. The lookup is not tested: it relies on that call
      // having put "recording" there.
      json::Object recording;
      views::recording_status_to_value(recording, s.recording);
      w.key("recording");
      w.value(*recording.find("recording"));
    }
    w.key("face_hz");
    w.begin_object();
    for (const auto& [slot, hz] : s.face_hz) {
      // JSON member names are texts, so face slot 3 becomes the key "3".
      w.key(std::to_string(slot));
      wide(w, hz);
    }
    w.end_object();
    w.key("subject_hz");
    w.begin_array();
    for (const views::SubjectRate& r : s.subject_hz) {
      w.begin_object();
      w.key("backend");
      w.string(core::source_backend_text(r.backend));
      w.key("id");
      w.u64(r.id);
      w.key("hz");
      wide(w, r.hz);
      w.end_object();
    }
    w.end_array();
    w.key("player");
    w.value(views::player_status_to_value(s.player));
  }
  // Two kinds of absence meet here. A null pointer leaves the member out, while a pointer to an
  // empty optional writes "scene" as null.
  if (scene != nullptr) {
    w.key("scene");
    optional_text_json(w, *scene);
  }
  w.end_object();
}

// The rows of source_state_view, in the order they are answered. Each key is used both to look up
// the engine's status map and to choose the switch in source_enabled, so its spelling must fit
// both.
constexpr std::pair<std::string_view, std::string_view> kSourceRows[] = {
    {"chingmu", "ChingMu"}, {"optitrack", "OptiTrack"}, {"vicon", "Vicon"},
    {"vmc_in", "VMC 입력"}, {"face", "얼굴"},           {"fingers", "손가락"},
};

}  // namespace

std::string_view source_state_text(SourceStateKind kind) {
  switch (kind) {
    case SourceStateKind::Stopped:
      return "stopped";
    case SourceStateKind::Connecting:
      return "connecting";
    case SourceStateKind::Connected:
      return "connected";
    case SourceStateKind::Retrying:
      return "retrying";
    case SourceStateKind::Error:
      return "error";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so a
  // compiler can warn when a new kind is not handled.
  return "stopped";
}

// Copies the engine's record into the snapshot and reads nothing else, so it needs no lock. The
// not_receiving lists and rigwise_problem stay empty here; note_live_problems fills them in
// afterwards.
StatusSnapshot sources_view(const core::EngineStatus& status, float pps, std::optional<PlayerStatus> player,
                            bool skeletons) {
  StatusSnapshot s;
  // Five backends with two rows each, plus the face devices and the gloves, make 12.
  s.discovered.reserve(12);
  for (core::SourceBackend b : kBackends) {
    s.discovered.push_back({"subjects", b, discovered_of(status, {core::events::DiscoveryKindTag::Subjects, b})});
    s.discovered.push_back({"props", b, discovered_of(status, {core::events::DiscoveryKindTag::Props, b})});
  }
  s.discovered.push_back({"face", std::nullopt,
                          discovered_of(status, core::DiscoveryKey::of(core::events::DiscoveryKind::face_devices()))});
  s.discovered.push_back(
      {"gloves", std::nullopt, discovered_of(status, core::DiscoveryKey::of(core::events::DiscoveryKind::gloves()))});

  for (const auto& [name, entry] : status.sources) {
    SourceEntry e;
    e.state = std::string(source_state_text(entry.state.kind));
    // The error is set only while the source is in the Error state. note_silent_receivers depends
    // on this: a set error decides whether its text goes into the error or into the detail.
    if (entry.state.kind == SourceStateKind::Error) e.error = entry.state.error;
    e.detail = entry.detail;
    s.sources.emplace(name, std::move(e));
  }

  s.actors.reserve(status.actors.size());
  for (const core::ActorStatus& a : status.actors) {
    ActorEntry e;
    e.id = a.id;
    e.name = a.name;
    e.enabled = a.enabled;
    e.body_hz = a.body_hz;
    e.face_hz = a.face_hz;
    e.hand_hz = {a.left_hand_hz, a.right_hand_hz};
    e.body_age_ms = a.body_age_ms;
    e.pose_age_ms = a.pose_age_ms;
    e.frames_sent = a.frames_sent;
    e.targets = a.targets;
    e.on_playback = a.on_playback;
    // A face needs both a frame and a known age under the limit: 999 ms is shown, 1000 ms is not.
    // Otherwise e.face stays empty, which is written as null instead of showing old values as live
    // ones.
    if (a.face && a.face_age_ms && *a.face_age_ms < kFaceFresh) {
      std::vector<float> values;
      values.reserve(a.face->values.size());
      for (float v : a.face->values) values.push_back(hundredths(v));
      e.face = std::move(values);
    }
    if (skeletons && a.skeleton && (a.pose_age_ms || a.body_age_ms)) {
      // The pose's age counts when there is one, and the body's age only stands in for it. A pose
      // 4000 ms old hides the figure even if the body's age is 10 ms. The test above makes sure
      // that one of the two is set before it is read.
      const std::uint64_t age = a.pose_age_ms ? *a.pose_age_ms : *a.body_age_ms;
      if (age < kSkeletonFresh) e.skeleton = core::skeleton_layout_from_pose(*a.skeleton);
    }
    s.actors.push_back(std::move(e));
  }

  s.gloves.reserve(status.gloves.size());
  for (const core::GloveStatusItem& g : status.gloves) {
    GloveDto d;
    d.performer = g.performer;
    // Only the value 1 is reported as left; whatever else the engine gives comes out as false.
    d.left = g.hand == 1;
    d.name = g.name;
    d.battery = g.battery;
    d.hz = g.hz;
    d.bend = g.bend;
    s.gloves.push_back(std::move(d));
  }

  s.props = status.props;
  s.recording = status.recording;
  s.last_send_error = status.last_send_error;
  s.datagrams = status.datagrams;
  s.send_errors = status.send_errors;
  s.face_hz = status.face_hz;
  s.output_paused = status.output_paused;
  s.playback_active = status.playback_active;
  s.subject_hz.reserve(status.subject_hz.size());
  // The engine keys these rates by a pair of backend and id; the pair is opened up here into the
  // fields of a SubjectRate.
  for (const auto& [key, hz] : status.subject_hz) s.subject_hz.push_back({key.first, key.second, hz});
  s.pps = pps;
  s.player = std::move(player);
  return s;
}

// Builds the state as a value tree, which get_state needs because select_fields works on it. The
// rate and the scene name are given apart from the snapshot, and s.pps is not read here.
json::Value status_snapshot_to_value(const StatusSnapshot& s, std::optional<float> pps,
                                     const std::optional<std::string>& scene, bool skeleton) {
  json::Object o;
  o.reserve(16);
  json::Object sources;
  sources.reserve(s.sources.size());
  for (const auto& [name, e] : s.sources) {
    json::Object entry;
    entry.reserve(4);
    entry.insert_or_assign("state", e.state);
    entry.insert_or_assign("error", e.error ? json::Value(*e.error) : json::Value());
    entry.insert_or_assign("detail", e.detail);
    if (!e.not_receiving.empty()) entry.insert_or_assign("not_receiving", text_array(e.not_receiving));
    sources.insert_or_assign(name, std::move(entry));
  }
  o.insert_or_assign("sources", std::move(sources));
  o.insert_or_assign("discovered", views::source_discoveries_to_value(s.discovered));
  json::Array actors;
  actors.reserve(s.actors.size());
  for (const ActorEntry& a : s.actors) actors.push_back(actor_entry_value(a, skeleton));
  o.insert_or_assign("actors", std::move(actors));
  json::Array gloves;
  gloves.reserve(s.gloves.size());
  for (const GloveDto& g : s.gloves) gloves.push_back(glove_value(g));
  o.insert_or_assign("gloves", std::move(gloves));
  views::prop_statuses_to_value(o, s.props);
  o.insert_or_assign("datagrams", s.datagrams);
  o.insert_or_assign("pps", pps && std::isfinite(*pps) ? json::Value(*pps) : json::Value());
  o.insert_or_assign("send_errors", s.send_errors);
  o.insert_or_assign("last_send_error", s.last_send_error ? json::Value(*s.last_send_error) : json::Value());
  o.insert_or_assign("output_paused", s.output_paused);
  o.insert_or_assign("playback_active", s.playback_active);
  views::recording_status_to_value(o, s.recording);
  views::face_rates_to_value(o, s.face_hz);
  views::subject_rates_to_value(o, s.subject_hz);
  views::player_entry_to_value(o, s.player);
  o.insert_or_assign("scene", scene ? json::Value(*scene) : json::Value());
  return o;
}

void status_snapshot_to_json(json::Writer& w, const StatusSnapshot& s, std::optional<float> pps,
                             const std::optional<std::string>& scene, bool skeleton) {
  // Passing the address of scene keeps the member in the text even when no name is set, as the
  // value form does.
  status_json(w, s, pps, &scene, skeleton, Floats::Wide);
}

void telemetry_to_json(json::Writer& w, const StatusSnapshot& s) {
  // Differs from the state in three ways: the rate is the snapshot's own, the scene is left out,
  // and each actor has a skeleton member, null when the snapshot was built without one.
  status_json(w, s, s.pps, nullptr, true, Floats::Shortest);
}

namespace {

// What one state is built from, taken under the runtime lock and then the playback-take lock.
struct StateParts {
  // The snapshot's own pps is only a filler here; the sampled rate is the separate field below,
  // which both state writers are given.
  StatusSnapshot snapshot;
  std::optional<float> pps;
  std::optional<std::string> scene;
};

// Gathers one state for both state_view and state_view_text. The locked parts only copy things
// out, and the snapshot is put together after both locks are released, so building a large state
// does not hold up the runtime.
base::Result<StateParts, ApiError> state_parts(ApiServer& server, bool skeleton) {
  // This takes the runtime lock itself, so it must be called before the block below holds that
  // lock.
  const std::map<std::uint32_t, std::string> problems = rigwise_problems(server);
  std::shared_ptr<const core::EngineStatus> status;
  std::optional<core::PlayerShared> played;
  std::optional<std::string> scene;
  std::vector<SilentReceiver> silent;
  std::map<std::uint32_t, std::vector<std::string>> not_receiving;
  {
    RuntimeGuard rt = server.host().lock_runtime();
    // With no scene open there is no engine to ask, so the whole state is refused instead of
    // answered empty.
    if (!*rt) return base::unexpected(route_detail::no_scene_open());
    // The engine publishes whole records that never change: holding one is the copy.
    status = (*rt)->engine.status();
    silent = silent_receivers((*rt)->settings, status->sources);
    // Worked out while the lock is held, because the scene's actors are read in place and not
    // copied.
    not_receiving = actors_not_receiving((*rt)->scene.actors, silent);
    if ((*rt)->playback) played = core::player_status_snapshot(*(*rt)->playback);
    scene = (*rt)->scene_name;
  }
  std::optional<std::filesystem::path> take;
  {
    // The runtime lock was released at the end of the block above, so the two locks are held one
    // after the other and not nested.
    PlaybackTakeGuard slot = server.host().lock_playback_take();
    take = *slot;
  }
  std::optional<PlayerStatus> player;
  // The player is reported only when both halves were there. They are read under different locks,
  // so playback may start or stop in between; one half alone then gives no player.
  if (played && take) player = take_info(*played, *take);
  StateParts parts{sources_view(*status, 0.0f, std::move(player), skeleton), std::nullopt, std::move(scene)};
  // Must follow sources_view, since it adds to the entries that call created.
  note_live_problems(parts.snapshot, silent, problems, not_receiving);
  // The rate comes from the datagram count of the same engine record the snapshot shows. It
  // replaces the 0.0f handed to sources_view above.
  parts.pps = output_rate_sample(server, status->datagrams);
  return parts;
}

}  // namespace

base::Result<std::string, ApiError> state_view_text(ApiServer& server, bool skeleton) {
  PLIMO_TRY_ASSIGN(parts, state_parts(server, skeleton));
  std::string out;
  // A first guess that saves regrowing the text: three actors reserve 4096 + 3072 = 7168 bytes. A
  // longer state still fits, as the string grows when needed.
  out.reserve(4096 + parts.snapshot.actors.size() * 1024);
  json::Writer w(out, json::Style::Compact);
  status_snapshot_to_json(w, parts.snapshot, parts.pps, parts.scene, skeleton);
  return out;
}

// The same state as state_view_text but as a value, for callers that go on to pick members from
// it.
base::Result<json::Value, ApiError> state_view(ApiServer& server, bool skeleton) {
  PLIMO_TRY_ASSIGN(parts, state_parts(server, skeleton));
  return status_snapshot_to_value(parts.snapshot, parts.pps, parts.scene, skeleton);
}

// Clashing ports are found from the settings, but which side lost is read from the live source
// states. A clash whose state does not tell yet is left out, so the result can change as the
// sources start.
std::vector<SilentReceiver> silent_receivers(const core::Settings& settings, const SourceStatusMap& sources) {
  // A source with no entry gives nullopt, which equals neither Error nor Connected and so reports
  // no one as silent.
  auto state_of = [&](std::string_view source) -> std::optional<SourceStateKind> {
    auto it = sources.find(source);
    if (it == sources.end()) return std::nullopt;
    return it->second.state.kind;
  };
  std::vector<SilentReceiver> out;
  // The listener's name is looked up by id and kept, because actor_silent_inputs matches a named
  // body by that name. It stays empty for the face and glove inputs, which have no listener.
  auto add = [&](const core::ReceiverPort& silent, const core::ReceiverPort& holder) {
    std::string listener_name;
    for (const core::VmcInListener& l : settings.vmc_in.listeners) {
      if (silent.listener && l.id == *silent.listener) listener_name = l.name;
    }
    out.push_back({silent.source, silent.listener, std::move(listener_name),
                   silent.name + "은(는) 받지 못해요: 포트 " + std::to_string(silent.port) + "은(는) " + holder.name +
                       "도 쓰고 있어요. 입력마다 다른 포트를 골라 주세요."});
  };
  // The second of a pair is always the face or the glove input, whose one socket tells.
  for (const core::ReceiverClash& clash : core::receiver_port_clashes(settings, true)) {
    const std::optional<SourceStateKind> second = state_of(clash.second.source);
    // If the second input is in error, the first one holds the port and the second is silent. If
    // the second is connected, it got the port, so the first is silent. Connecting, retrying and
    // stopped leave the winner open, and nothing is reported.
    if (second == SourceStateKind::Error) {
      add(clash.second, clash.first);
    } else if (second == SourceStateKind::Connected) {
      add(clash.first, clash.second);
    }
  }
  // Listeners of one port start in their order, so the first one holds it.
  const std::optional<SourceStateKind> vmc = state_of(core::events::kSourceVmcIn);
  // A VMC input that is stopped or has no entry holds no port, so its listeners have nothing to
  // lose to each other yet.
  if (vmc && vmc != SourceStateKind::Stopped) {
    for (const core::ReceiverClash& clash : core::vmc_listener_port_clashes(settings)) add(clash.second, clash.first);
  }
  return out;
}

// Each matching reason is added to not_receiving and also worked into the one text people read:
// the error if there is one, else the detail. With the detail "A" and the reasons r1 and r2, the
// detail ends as "A · r1 · r2".
void note_silent_receivers(std::span<const SilentReceiver> silent, std::string_view source, SourceEntry& entry) {
  for (const SilentReceiver& s : silent) {
    if (s.source != source) continue;
    entry.not_receiving.push_back(s.why);
    // A receiver without a listener is the face or glove input. Its error is replaced, not
    // extended, so after two reasons the error shows the last one while not_receiving keeps both.
    if (entry.error && !s.listener) {
      // The face or glove input's one error is its own refused socket: this says why.
      entry.error = s.why;
    } else if (entry.error) {
      // The VMC input's error may be another listener's.
      *entry.error += " · " + s.why;
    } else {
      entry.detail = entry.detail.empty() ? s.why : entry.detail + " · " + s.why;
    }
  }
}

// Only actors with at least one reason get an entry, so a missing id means nothing is wrong. If
// two actors share an id, try_emplace keeps the first one's reasons.
std::map<std::uint32_t, std::vector<std::string>> actors_not_receiving(std::span<const core::Actor> actors,
                                                                       std::span<const SilentReceiver> silent) {
  std::map<std::uint32_t, std::vector<std::string>> out;
  if (silent.empty()) return out;
  for (const core::Actor& a : actors) {
    std::vector<std::string> why = actor_silent_inputs(a, silent);
    if (!why.empty()) out.try_emplace(a.id, std::move(why));
  }
  return out;
}

// Joins what was learned outside the engine's record to a finished snapshot. Run it once for each
// snapshot: the source texts are appended, so a second run would repeat them. Actors are matched
// by id, so entries that share an id get the same notes.
void note_live_problems(StatusSnapshot& snapshot, std::span<const SilentReceiver> silent,
                        const std::map<std::uint32_t, std::string>& problems,
                        const std::map<std::uint32_t, std::vector<std::string>>& not_receiving) {
  for (auto& [name, entry] : snapshot.sources) note_silent_receivers(silent, name, entry);
  for (ActorEntry& a : snapshot.actors) {
    if (auto it = problems.find(a.id); it != problems.end()) a.rigwise_problem = it->second;
    if (auto it = not_receiving.find(a.id); it != not_receiving.end()) a.not_receiving = it->second;
  }
}

std::map<std::uint32_t, std::string> rigwise_problems(ApiServer& server) {
  std::shared_ptr<RigwiseHub> hub;
  {
    RuntimeGuard rt = server.host().lock_runtime();
    // Only the pointer to the hub is copied under the lock, and problems() is called after its
    // release. The shared pointer keeps the hub alive even if the runtime lets go of it meanwhile.
    // Without a runtime or a hub the answer is an empty map.
    if (*rt && (*rt)->rigwise) hub = (*rt)->rigwise->hub;
  }
  return hub ? hub->problems() : std::map<std::uint32_t, std::string>{};
}

json::Value actor_live_view(const core::Actor& actor, std::span<const core::ActorStatus> statuses,
                            const std::map<std::uint32_t, std::string>& problems,
                            std::span<const SilentReceiver> silent, std::size_t occurrence) {
  json::Value v = core::actor_to_value(actor);
  // Makes sure there is an object to hold "live", so the unchecked if_object() at the end cannot
  // give null.
  if (!v.is_object()) v = json::Object();
  const core::ActorStatus* st = nullptr;
  for (const core::ActorStatus& s : statuses) {
    // Tells apart actors that share an id: occurrence is how many earlier matches to skip. It is
    // counted down only on a matching id, as && stops before it otherwise. With ids 5, 7, 5 and an
    // occurrence of 1, the first 5 lowers it to 0, the 7 leaves it, and the last 5 is taken.
    if (s.id == actor.id && occurrence-- == 0) {
      st = &s;
      break;
    }
  }
  // Stays null when no status was found, which sets an actor the engine does not report apart from
  // one whose rates are zero.
  json::Value live;
  if (st != nullptr) {
    json::Object o;
    o.reserve(8);
    o.insert_or_assign("body_hz", st->body_hz);
    o.insert_or_assign("face_hz", st->face_hz);
    o.insert_or_assign("hand_hz", hand_pair(st->left_hand_hz, st->right_hand_hz));
    o.insert_or_assign("body_age_ms", optional_u64(st->body_age_ms));
    o.insert_or_assign("frames_sent", st->frames_sent);
    o.insert_or_assign("targets", text_array(st->targets));
    o.insert_or_assign("on_playback", st->on_playback);
    auto problem = problems.find(actor.id);
    o.insert_or_assign("rigwise_problem", problem != problems.end() ? json::Value(problem->second) : json::Value());
    live = std::move(o);
  }
  std::vector<std::string> why = actor_silent_inputs(actor, silent);
  // The reasons go inside "live", so an actor without a status gets none, even when its inputs are
  // silent.
  if (json::Object* o = live.if_object(); o != nullptr && !why.empty())
    o->insert_or_assign("not_receiving", text_array(why));
  v.if_object()->insert_or_assign("live", std::move(live));
  return v;
}

// Gives one row for each entry of kSourceRows, including sources the engine has no status for, so
// a reader can count on the same rows and order each time.
json::Value source_state_view(const core::Settings& settings, const SourceStatusMap& sources) {
  const std::vector<SilentReceiver> silent = silent_receivers(settings, sources);
  json::Array out;
  out.reserve(std::size(kSourceRows));
  for (const auto& [key, label] : kSourceRows) {
    json::Object o;
    o.reserve(6);
    o.insert_or_assign("key", key);
    o.insert_or_assign("label", label);
    o.insert_or_assign("enabled", source_enabled(settings, key));
    auto it = sources.find(key);
    // No entry reads as a stopped source without error or detail, with the same members as a live
    // row.
    if (it == sources.end()) {
      o.insert_or_assign("state", "stopped");
      o.insert_or_assign("error", nullptr);
      o.insert_or_assign("detail", "");
    } else {
      const core::SourceStatusEntry& e = it->second;
      SourceEntry entry{std::string(source_state_text(e.state.kind)),
                        e.state.kind == SourceStateKind::Error ? std::optional(e.state.error) : std::nullopt,
                        e.detail,
                        {}};
      // A temporary SourceEntry lets this list and the full state share the same wording. Only the
      // error and the detail are copied out of it, so the reasons are seen here as text and not as
      // a separate list.
      note_silent_receivers(silent, key, entry);
      o.insert_or_assign("state", std::move(entry.state));
      o.insert_or_assign("error", entry.error ? json::Value(std::move(*entry.error)) : json::Value());
      o.insert_or_assign("detail", std::move(entry.detail));
    }
    out.emplace_back(std::move(o));
  }
  return out;
}

// Null means that no runtime is open. The lock is held until the value is built, because the
// settings are read in place; the engine's record would outlive the lock by its shared pointer.
json::Value sources_event_value(ApiHost& host) {
  RuntimeGuard rt = host.lock_runtime();
  if (!*rt) return nullptr;
  const std::shared_ptr<const core::EngineStatus> status = (*rt)->engine.status();
  return source_state_view((*rt)->settings, status->sources);
}

namespace {

base::Result<json::Value, ApiError> get_state_impl(ApiServer& server, const ApiRequest& request) {
  const auto fields = request.query.find("fields");
  // An empty "fields=" counts as not given and returns the whole state.
  const bool has_fields = fields != request.query.end() && !fields->second.empty();
  // The field list is checked before state_view runs, so a bad one is refused without taking the
  // locks or sampling the output rate.
  if (has_fields) PLIMO_TRY(check_fields(fields->second));
  PLIMO_TRY_ASSIGN(skeleton, query_bool(request.query, "skeleton"));
  // Leaving the skeleton parameter out means no skeletons, which also spares sources_view from
  // laying them out.
  PLIMO_TRY_ASSIGN(state, state_view(server, skeleton.value_or(false)));
  if (!has_fields) return state;
  return select_fields(std::move(state), std::string_view(fields->second));
}

}  // namespace

base::Result<json::Value, ApiError> get_state(ApiServer& server, const ApiRequest& request) {
  return route_detail::token_safe<&get_state_impl>(server, request);
}

base::Result<json::Value, ApiError> list_sources(ApiServer& server, const ApiRequest&) {
  // Held to the end of the function, as source_state_view reads the runtime's settings in place.
  RuntimeGuard rt = server.host().lock_runtime();
  if (!*rt) return base::unexpected(route_detail::no_scene_open());
  const std::shared_ptr<const core::EngineStatus> status = (*rt)->engine.status();
  // Used only for its discoveries, so the rate, the player and the skeletons are given as nothing.
  // The source rows come from source_state_view instead, which adds the labels and the enabled
  // switches.
  const StatusSnapshot snapshot = sources_view(*status, 0.0f, std::nullopt, false);
  json::Object o;
  o.reserve(2);
  o.insert_or_assign("sources", source_state_view((*rt)->settings, status->sources));
  o.insert_or_assign("discovered", views::source_discoveries_to_value(snapshot.discovered));
  return json::Value(std::move(o));
}

}  // namespace plimo::app::api
