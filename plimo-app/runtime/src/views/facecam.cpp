/*
 * Renders the face camera's people, stage timings and status as JSON, either as a value tree or as
 * text streamed to a writer. The people and timing helpers each add one member to an object the
 * caller has open, and the two status functions call them at the same point in their key order.
 * Both forms must therefore be changed together. The runtime status is built here as a value only.
 * Absent optionals become null, so their keys stay present.
 */
#include "plimo/app/runtime/views/facecam.hpp"

#include <string>

namespace plimo::app {
namespace {

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

}  // namespace

// Sets "people" on the caller's object, replacing an earlier entry of that name. No people gives
// an empty array, not null.
void facecam_people_to_value(json::Object& map, std::span<const facecam::FacecamPerson> people) {
  json::Array rows;
  rows.reserve(people.size());
  for (const facecam::FacecamPerson& p : people) {
    json::Object o;
    o.reserve(7);
    o.insert_or_assign("track_id", static_cast<std::uint64_t>(p.track_id));
    o.insert_or_assign("person_id", optional_text(p.person_id));
    o.insert_or_assign("name", p.name);
    // Presence decides, not the number: slot 0 stays 0 and only a missing slot becomes null.
    o.insert_or_assign("slot", p.slot ? json::Value(*p.slot) : json::Value(nullptr));
    o.insert_or_assign("tracked", p.tracked);
    o.insert_or_assign("registered", p.registered);
    // The box is a plain array of its floats in stored order; a person without one gets null
    // instead of an empty array.
    if (p.bbox) {
      json::Array box;
      for (float v : *p.bbox) box.emplace_back(v);
      o.insert_or_assign("bbox", std::move(box));
    } else {
      o.insert_or_assign("bbox", nullptr);
    }
    rows.emplace_back(std::move(o));
  }
  map.insert_or_assign("people", std::move(rows));
}

// Must run inside an open object, since it begins with a key. The seven keys per person follow the
// order in facecam_people_to_value.
void facecam_people_to_json(json::Writer& w, std::span<const facecam::FacecamPerson> people) {
  w.key("people");
  w.begin_array();
  for (const facecam::FacecamPerson& p : people) {
    w.begin_object();
    w.key("track_id");
    w.u64(p.track_id);
    w.key("person_id");
    if (p.person_id) {
      w.string(*p.person_id);
    } else {
      w.null();
    }
    w.key("name");
    w.string(p.name);
    w.key("slot");
    if (p.slot) {
      w.u64(*p.slot);
    } else {
      w.null();
    }
    w.key("tracked");
    w.boolean(p.tracked);
    w.key("registered");
    w.boolean(p.registered);
    w.key("bbox");
    if (p.bbox) {
      w.begin_array();
      for (float v : *p.bbox) w.f32(v);
      w.end_array();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
}

// The four timings are identified only by their index, so reordering the source array changes what
// readers see.
void facecam_stage_ms_to_value(json::Object& map, const std::array<double, 4>& stage_ms) {
  json::Array a;
  for (double v : stage_ms) a.emplace_back(v);
  map.insert_or_assign("stage_ms", std::move(a));
}

void facecam_stage_ms_to_json(json::Writer& w, const std::array<double, 4>& stage_ms) {
  w.key("stage_ms");
  w.begin_array();
  for (double v : stage_ms) w.f64(v);
  w.end_array();
}

// The reserve matches the twelve keys set below, two of which come from the helpers; raise it when
// a key is added.
json::Value facecam_status_to_value(const facecam::FacecamStatus& s) {
  json::Object o;
  o.reserve(12);
  o.insert_or_assign("running", s.running);
  o.insert_or_assign("error", optional_text(s.error));
  o.insert_or_assign("source", s.source);
  o.insert_or_assign("provider", s.provider);
  o.insert_or_assign("fps", s.fps);
  o.insert_or_assign("width", s.width);
  o.insert_or_assign("height", s.height);
  o.insert_or_assign("max_people", s.max_people);
  facecam_people_to_value(o, s.people);
  facecam_stage_ms_to_value(o, s.stage_ms);
  o.insert_or_assign("refine", s.refine);
  o.insert_or_assign("refine_error", optional_text(s.refine_error));
  return json::Value(std::move(o));
}

void facecam_status_to_json(json::Writer& w, const facecam::FacecamStatus& s) {
  // Writes the key together with its text or null, so each call adds one complete member to the
  // object being written.
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) {
      w.string(*v);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("running");
  w.boolean(s.running);
  text("error", s.error);
  w.key("source");
  w.string(s.source);
  w.key("provider");
  w.string(s.provider);
  w.key("fps");
  w.f64(s.fps);
  w.key("width");
  w.u64(s.width);
  w.key("height");
  w.u64(s.height);
  w.key("max_people");
  w.u64(s.max_people);
  // These two helpers write their own keys, so no w.key call may come before them.
  facecam_people_to_json(w, s.people);
  facecam_stage_ms_to_json(w, s.stage_ms);
  w.key("refine");
  w.boolean(s.refine);
  text("refine_error", s.refine_error);
  w.end_object();
}

// The readable text is left null once the phase is "ready", and is produced by runtime_status_text
// for each other phase. The retry_in test is for presence, so a wait of 0 is still reported as 0.
json::Value facecam_runtime_status_to_value(const facecam::RuntimeStatus& s) {
  json::Object o;
  o.reserve(6);
  o.insert_or_assign("phase", s.phase);
  o.insert_or_assign("done", s.done);
  o.insert_or_assign("total", s.total);
  o.insert_or_assign("error", optional_text(s.error));
  o.insert_or_assign("retry_in", s.retry_in ? json::Value(*s.retry_in) : json::Value(nullptr));
  o.insert_or_assign("text", s.phase == "ready" ? json::Value(nullptr) : json::Value(facecam::runtime_status_text(s)));
  return json::Value(std::move(o));
}

}  // namespace plimo::app
