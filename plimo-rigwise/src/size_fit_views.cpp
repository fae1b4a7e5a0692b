/*
 * Renders size-fit candidates, curves, limb fits, results and job status as JSON in two parallel
 * ways: the _to_json functions stream through a json::Writer, while the _to_value functions build
 * json::Object trees. Both sides use the same keys in the same order, so a field added to one has
 * to be added to the other to keep them equal. Larger shapes are built from smaller ones: a status
 * holds a result, and a result holds candidates, limb fits and the curve. An absent optional
 * becomes an explicit null, so its key still appears.
 */
#include "plimo/rigwise/size_fit_views.hpp"

#include <cmath>

namespace plimo::rigwise {

namespace json = base::json;

namespace {

void optional_f64(json::Writer& w, const std::optional<double>& v) {
  if (v) {
    w.f64(*v);  // null when not finite
  } else {
    w.null();
  }
}

// Tree-side twin of optional_f64. Both arms are spelled as json::Value so that the conditional has
// one type that can hold either a number or null.
json::Value optional_value(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Writes a complete object but no key, so the caller must have written a key or be inside an
// array. The best, current and curve entries all go through here and therefore share one shape.
void candidate_write(json::Writer& w, const SizeFitCandidate& c) {
  w.begin_object();
  w.key("physical");
  w.f64(c.physical);
  w.key("cmUnits");
  w.f64(c.cm_units);
  w.key("gate");
  w.boolean(c.gate);
  w.key("kind");
  w.string(c.kind);
  w.key("median");
  optional_f64(w, c.median);
  w.key("p95");
  optional_f64(w, c.p95);
  w.key("perLimb");
  w.begin_object();
  // The index pairs a limb name with its slot in per_limb, so reordering kSizeFitLimbs without
  // reordering the data would put figures under the wrong limb.
  for (std::size_t l = 0; l < kSizeFitLimbs.size(); ++l) {
    w.key(kSizeFitLimbs[l]);
    optional_f64(w, c.per_limb[l]);
  }
  w.end_object();
  w.key("frames");
  w.u64(c.frames);
  w.end_object();
}

// Like candidate_write this emits a bare value, so the key has to come first.
void pair_write(json::Writer& w, const std::array<double, 2>& v) {
  w.begin_array();
  w.f64(v[0]);
  w.f64(v[1]);
  w.end_array();
}

void result_write(json::Writer& w, const SizeFitResult& r) {
  w.begin_object();
  w.key("normalisation");
  w.f64(r.normalisation);
  w.key("sourceHipCm");
  w.f64(r.source_hip_cm);
  w.key("targetHipCm");
  w.f64(r.target_hip_cm);
  w.key("best");
  candidate_write(w, r.best);
  w.key("current");
  candidate_write(w, r.current);
  w.key("bandCm");
  pair_write(w, r.band_cm);
  w.key("edge");
  w.boolean(r.edge);
  w.key("rangeCm");
  pair_write(w, r.range_cm);
  // These two helpers write their own "perLimb" and "curve" keys, so a w.key call here would leave
  // a key without a value.
  limb_fits_to_json(w, r.per_limb);
  size_fit_curve_to_json(w, r.curve);
  w.key("framesTotal");
  w.u64(r.frames_total);
  w.key("framesMeasured");
  w.u64(r.frames_measured);
  w.key("rejected");
  w.u64(r.rejected);
  w.key("solves");
  w.u64(r.solves);
  w.key("notes");
  w.begin_array();
  for (const auto& n : r.notes) w.string(n);
  w.end_array();
  w.end_object();
}

}  // namespace

void size_fit_candidate_to_json(std::string& out, const SizeFitCandidate& c) {
  json::Writer w(out);
  candidate_write(w, c);
}

// Writes key and value together, so the writer must be inside an open object. An empty curve gives
// an empty array, not null.
void size_fit_curve_to_json(json::Writer& w, const std::vector<SizeFitCandidate>& curve) {
  w.key("curve");
  w.begin_array();
  for (const auto& c : curve) candidate_write(w, c);
  w.end_array();
}

// Adds a "perLimb" member to an object that is already open. At this level each limb holds an
// object of fit figures, whereas "perLimb" inside a candidate maps a limb to one number or null,
// so readers must tell the two apart by depth.
void limb_fits_to_json(json::Writer& w, const std::array<LimbFit, 4>& fits) {
  w.key("perLimb");
  w.begin_object();
  // fits has exactly four entries while the loop runs over the limb names, so adding a fifth name
  // requires widening the arrays as well.
  for (std::size_t l = 0; l < kSizeFitLimbs.size(); ++l) {
    const LimbFit& f = fits[l];
    w.key(kSizeFitLimbs[l]);
    w.begin_object();
    w.key("cmUnits");
    optional_f64(w, f.cm_units);
    w.key("minDeg");
    optional_f64(w, f.min_deg);
    w.key("spreadDeg");
    optional_f64(w, f.spread_deg);
    w.key("flat");
    w.boolean(f.flat);
    w.key("edge");
    w.boolean(f.edge);
    w.end_object();
  }
  w.end_object();
}

void size_fit_result_to_json(std::string& out, const SizeFitResult& r) {
  json::Writer w(out);
  result_write(w, r);
}

std::string size_fit_status_to_json(const SizeFitStatus& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("state");
  w.string(s.state);
  w.key("completed");
  w.u64(s.completed);
  w.key("total");
  w.u64(s.total);
  w.key("seconds");
  w.f64(s.seconds);
  w.key("frames");
  w.u64(s.frames);
  w.key("error");
  if (s.error) {
    w.string(*s.error);
  } else {
    w.null();
  }
  w.key("result");
  // A status with no result still carries the "result" key, and the tree version does the same in
  // size_fit_result_to_value.
  if (s.result) {
    result_write(w, *s.result);
  } else {
    w.null();
  }
  w.key("auto");
  w.boolean(s.is_auto);
  w.key("autoNote");
  if (s.auto_note) {
    w.string(*s.auto_note);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

json::Value size_fit_candidate_to_value(const SizeFitCandidate& c) {
  json::Object o;
  o.insert_or_assign("physical", json::Value(c.physical));
  o.insert_or_assign("cmUnits", json::Value(c.cm_units));
  o.insert_or_assign("gate", c.gate);
  o.insert_or_assign("kind", c.kind);
  o.insert_or_assign("median", optional_value(c.median));
  o.insert_or_assign("p95", optional_value(c.p95));
  json::Object limbs;
  for (std::size_t l = 0; l < kSizeFitLimbs.size(); ++l) {
    limbs.insert_or_assign(std::string(kSizeFitLimbs[l]), optional_value(c.per_limb[l]));
  }
  o.insert_or_assign("perLimb", std::move(limbs));
  o.insert_or_assign("frames", c.frames);
  return o;
}

// Stores the candidate under the given key, replacing an entry that already has that key. The key
// is taken by value so it can be moved into the object.
void size_fit_candidate_entry_to_value(json::Object& into, std::string key, const SizeFitCandidate& c) {
  into.insert_or_assign(std::move(key), size_fit_candidate_to_value(c));
}

// Keeps the candidates in curve order. The finished array is moved into the parent, so a is not to
// be used afterwards.
void size_fit_curve_to_value(json::Object& into, const std::vector<SizeFitCandidate>& curve) {
  json::Array a;
  a.reserve(curve.size());
  for (const auto& c : curve) a.push_back(size_fit_candidate_to_value(c));
  into.insert_or_assign("curve", std::move(a));
}

void limb_fits_to_value(json::Object& into, const std::array<LimbFit, 4>& fits) {
  json::Object limbs;
  for (std::size_t l = 0; l < kSizeFitLimbs.size(); ++l) {
    const LimbFit& f = fits[l];
    json::Object o;
    o.insert_or_assign("cmUnits", optional_value(f.cm_units));
    o.insert_or_assign("minDeg", optional_value(f.min_deg));
    o.insert_or_assign("spreadDeg", optional_value(f.spread_deg));
    o.insert_or_assign("flat", f.flat);
    o.insert_or_assign("edge", f.edge);
    limbs.insert_or_assign(std::string(kSizeFitLimbs[l]), std::move(o));
  }
  into.insert_or_assign("perLimb", std::move(limbs));
}

// Adds "result" to the parent instead of returning a value. The early return for an empty optional
// stores null and keeps the dereference below valid.
void size_fit_result_to_value(json::Object& into, const std::optional<SizeFitResult>& result) {
  if (!result) {
    into.insert_or_assign("result", nullptr);
    return;
  }
  const SizeFitResult& r = *result;
  json::Object o;
  o.insert_or_assign("normalisation", json::Value(r.normalisation));
  o.insert_or_assign("sourceHipCm", json::Value(r.source_hip_cm));
  o.insert_or_assign("targetHipCm", json::Value(r.target_hip_cm));
  // The helpers called on o insert their own keys, in the position where result_write emits them.
  size_fit_candidate_entry_to_value(o, "best", r.best);
  size_fit_candidate_entry_to_value(o, "current", r.current);
  o.insert_or_assign("bandCm", json::Array{json::Value(r.band_cm[0]), json::Value(r.band_cm[1])});
  o.insert_or_assign("edge", r.edge);
  o.insert_or_assign("rangeCm", json::Array{json::Value(r.range_cm[0]), json::Value(r.range_cm[1])});
  limb_fits_to_value(o, r.per_limb);
  size_fit_curve_to_value(o, r.curve);
  o.insert_or_assign("framesTotal", r.frames_total);
  o.insert_or_assign("framesMeasured", r.frames_measured);
  o.insert_or_assign("rejected", r.rejected);
  o.insert_or_assign("solves", r.solves);
  json::Array notes;
  for (const auto& n : r.notes) notes.emplace_back(n);
  o.insert_or_assign("notes", std::move(notes));
  into.insert_or_assign("result", std::move(o));
}

json::Value size_fit_status_to_value(const SizeFitStatus& s) {
  json::Object o;
  o.insert_or_assign("state", s.state);
  o.insert_or_assign("completed", s.completed);
  o.insert_or_assign("total", s.total);
  o.insert_or_assign("seconds", json::Value(s.seconds));
  o.insert_or_assign("frames", s.frames);
  // A bare string and nullptr would not meet in a type that can represent null, so each arm is
  // wrapped in json::Value first. The same holds for autoNote below.
  o.insert_or_assign("error", s.error ? json::Value(*s.error) : json::Value(nullptr));
  size_fit_result_to_value(o, s.result);
  o.insert_or_assign("auto", s.is_auto);
  o.insert_or_assign("autoNote", s.auto_note ? json::Value(*s.auto_note) : json::Value(nullptr));
  return o;
}

}  // namespace plimo::rigwise
