// The face calibration's status and fit as the local API (values) and the window (compact text)
// see them: the same keys in the same order, null for a float that is not finite and for an
// absent optional.
#include "plimo/app/runtime/facecal.hpp"

namespace plimo::app::views {
namespace {

// Both branches are wrapped in json::Value because the conditional operator needs one common type.
json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

void optional_text_to_json(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

// The key names and their order are written out again in channel_to_json. A field added here must
// be added there at the same place, or the two forms drift apart.
json::Value channel_to_value(const facecam::FitChannel& c) {
  json::Object o;
  o.insert_or_assign("name", c.name);
  o.insert_or_assign("gain", c.gain);
  o.insert_or_assign("used", c.used);
  o.insert_or_assign("phone_p95", c.phone_p95);
  o.insert_or_assign("cam_p95", c.cam_p95);
  o.insert_or_assign("corr", c.corr);
  o.insert_or_assign("mae_before", c.mae_before);
  o.insert_or_assign("mae_after", c.mae_after);
  return json::Value(std::move(o));
}

// Writes one complete object, so it can be called once per element while an array is open.
void channel_to_json(json::Writer& w, const facecam::FitChannel& c) {
  w.begin_object();
  w.key("name");
  w.string(c.name);
  w.key("gain");
  w.f32(c.gain);
  w.key("used");
  w.boolean(c.used);
  w.key("phone_p95");
  w.f32(c.phone_p95);
  w.key("cam_p95");
  w.f32(c.cam_p95);
  w.key("corr");
  w.f32(c.corr);
  w.key("mae_before");
  w.f32(c.mae_before);
  w.key("mae_after");
  w.f32(c.mae_after);
  w.end_object();
}

}  // namespace

// Adds one "fit" entry to the caller's object instead of returning a value. The key is set in both
// cases, so readers can tell "no fit yet" by null and need not test for a missing key.
void face_calibration_fit_to_value(json::Object& map, const std::optional<facecam::FaceCalibrationFit>& fit) {
  if (!fit) {
    map.insert_or_assign("fit", nullptr);
    return;
  }
  json::Object o;
  json::Array gains;
  // Gains carry no names here; their position in the array is their only identity, so the order
  // must be kept.
  for (float g : fit->gains) gains.emplace_back(g);
  o.insert_or_assign("gains", std::move(gains));
  json::Object settings;
  // Setting names become the object's keys, so the set of keys depends on the data, unlike the
  // fixed keys around it.
  for (const auto& [name, gain] : fit->settings) settings.insert_or_assign(name, gain);
  o.insert_or_assign("settings", std::move(settings));
  json::Array channels;
  for (const auto& c : fit->channels) channels.push_back(channel_to_value(c));
  o.insert_or_assign("channels", std::move(channels));
  o.insert_or_assign("lag_ms", fit->lag_ms);
  o.insert_or_assign("seconds", fit->seconds);
  o.insert_or_assign("mae_before", fit->mae_before);
  o.insert_or_assign("mae_after", fit->mae_after);
  map.insert_or_assign("fit", std::move(o));
}

// Needs an open object in the writer and leaves it open, because it adds just the one member.
void face_calibration_fit_to_json(json::Writer& w, const std::optional<facecam::FaceCalibrationFit>& fit) {
  // The key goes out before the presence check, so the null branch still produces a full key and
  // value pair.
  w.key("fit");
  if (!fit) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("gains");
  w.begin_array();
  for (float g : fit->gains) w.f32(g);
  w.end_array();
  w.key("settings");
  w.begin_object();
  for (const auto& [name, gain] : fit->settings) {
    w.key(name);
    w.f32(gain);
  }
  w.end_object();
  w.key("channels");
  w.begin_array();
  for (const auto& c : fit->channels) channel_to_json(w, c);
  w.end_array();
  w.key("lag_ms");
  w.f32(fit->lag_ms);
  w.key("seconds");
  w.f32(fit->seconds);
  w.key("mae_before");
  w.f32(fit->mae_before);
  w.key("mae_after");
  w.f32(fit->mae_after);
  w.end_object();
}

// The optional texts become null when absent, so the nine keys are present in each phase.
json::Value face_calibration_status_to_value(const FaceCalibrationStatus& s) {
  json::Object o;
  o.insert_or_assign("phase", s.phase);
  o.insert_or_assign("elapsed", s.elapsed);
  o.insert_or_assign("seconds", s.seconds);
  o.insert_or_assign("phone_hz", s.phone_hz);
  o.insert_or_assign("cam_hz", s.cam_hz);
  o.insert_or_assign("error", optional_text(s.error));
  // Called between "error" and "saved" on purpose: the helper inserts its key at this point, which
  // matches the place of "fit" in the text form.
  face_calibration_fit_to_value(o, s.fit);
  o.insert_or_assign("saved", optional_text(s.saved));
  o.insert_or_assign("sessions", s.sessions);
  return json::Value(std::move(o));
}

// Streams the members straight to the writer without building a value tree first. The sequence of
// calls is the sequence of keys, so lines cannot be moved here without moving them in
// face_calibration_status_to_value too.
void face_calibration_status_to_json(json::Writer& w, const FaceCalibrationStatus& s) {
  w.begin_object();
  w.key("phase");
  w.string(s.phase);
  w.key("elapsed");
  w.f32(s.elapsed);
  w.key("seconds");
  w.f32(s.seconds);
  w.key("phone_hz");
  w.f32(s.phone_hz);
  w.key("cam_hz");
  w.f32(s.cam_hz);
  w.key("error");
  optional_text_to_json(w, s.error);
  face_calibration_fit_to_json(w, s.fit);
  w.key("saved");
  optional_text_to_json(w, s.saved);
  // Written as an unsigned integer, while the measurements above go through f32.
  w.key("sessions");
  w.u64(s.sessions);
  w.end_object();
}

}  // namespace plimo::app::views
