/*
 * Loads a glove model from JSON, turns glove driver values into finger joint rotations, and
 * rewrites a model to fit another character's fingers. Loading groups the entries into joints with
 * rotations relative to rest and precomputed interpolation data. Applying first normalizes the
 * drivers through the calibration into a shared state, then blends each joint from it. Retargeting
 * works on the JSON tree itself, using the records and basis that character_finger_data collects.
 * Quaternions are stored as x, y, z, w throughout.
 */
#include "plimo/rigwise/glove_model.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/fingers.hpp"
#include "plimo/rigwise/character.hpp"

namespace plimo::rigwise {

namespace json = base::json;
using base::unexpected;

namespace {

// bendStart is the one key not marked as required; the others have to be present in each entry.
constexpr auto kEntry = json::record<GloveEntry>("Entry", json::required("jointName", &GloveEntry::joint_name),
                                                 json::required("bendDriver", &GloveEntry::bend_driver),
                                                 json::field("bendStart", &GloveEntry::bend_start),
                                                 json::required("splayDriver", &GloveEntry::splay_driver),
                                                 json::required("startQuatBend", &GloveEntry::start_quat_bend),
                                                 json::required("endQuatBend", &GloveEntry::end_quat_bend),
                                                 json::required("startQuatSplay", &GloveEntry::start_quat_splay),
                                                 json::required("endQuatSplay", &GloveEntry::end_quat_splay));

struct ModelFile {
  std::string revision;
  std::vector<GloveEntry> left;
  std::vector<GloveEntry> right;
};

constexpr auto kModelFile = json::record<ModelFile>("ModelFile", json::required("revision", &ModelFile::revision),
                                                    json::required("Left", &ModelFile::left, json::list(kEntry)),
                                                    json::required("Right", &ModelFile::right, json::list(kEntry)));

// Each row holds a driver's name, its place in the incoming value array, and whether the thumb
// gain applies. Row positions are used as indices elsewhere, in bend_index, splay_index and the
// pairs in finger_bend_drivers, so rows can't be reordered on their own.
constexpr std::array<GloveDriver, kGloveDrivers> kDrivers = {{
    {"thumbBend1", 0, true},
    {"thumbBend2", 1, true},
    {"thumbSplay", 3, true},
    {"indexBend1", 4, false},
    {"indexBend2", 5, false},
    {"middleBend1", 7, false},
    {"middleBend2", 8, false},
    {"ringBend1", 10, false},
    {"ringBend2", 11, false},
    {"pinkyBend1", 13, false},
    {"pinkyBend2", 14, false},
    {"globalSplay", 16, false},
}};

// Returns the row in kDrivers, or -1 for an unknown name. That isn't a load error:
// glove_joint_rotation reads such a driver as 0.
std::int8_t driver_index(std::string_view name) {
  for (std::size_t i = 0; i < kDrivers.size(); ++i) {
    if (kDrivers[i].name == name) return static_cast<std::int8_t>(i);
  }
  return -1;
}

// The positions in the driver table of the two bend drivers of the finger a joint name names
// after its side prefix; the index finger's for any other name.
std::pair<std::size_t, std::size_t> finger_bend_drivers(std::string_view name, GloveHand hand) {
  // Skips "Left" (4 letters) or "Right" (5 letters). "LeftMiddleProximal" leaves "MiddleProximal"
  // and gives rows 5 and 6, the two middle bends. A name no longer than the prefix falls through
  // to the index finger.
  const std::size_t skip = hand == GloveHand::Left ? 4 : 5;
  const std::string_view rest = name.size() > skip ? name.substr(skip) : std::string_view{};
  if (rest.starts_with("Thumb")) return {0, 1};
  if (rest.starts_with("Middle")) return {5, 6};
  if (rest.starts_with("Ring")) return {7, 8};
  if (rest.starts_with("Little")) return {9, 10};
  return {3, 4};
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // can't loop forever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

base::Result<std::vector<GloveJoint>, std::string> build_joints(const std::vector<GloveEntry>& entries) {
  // Finds one rest rotation per source joint name. The first entry is a provisional choice, and an
  // entry with bend_start 0 replaces it. With entries at 0.5 and then 0.0, the rest is the start
  // rotation of the second.
  std::map<std::string, GloveQuat, std::less<>> rest;
  for (const GloveEntry& e : entries) {
    auto it = rest.find(e.joint_name);
    if (it == rest.end()) {
      rest.emplace(e.joint_name, e.start_quat_bend);
    } else if (e.bend_start == 0.0) {
      it->second = e.start_quat_bend;
    }
  }
  std::vector<GloveJoint> joints;
  for (const GloveEntry& e : entries) {
    // The lookup can't miss, because the loop above added a rest for each name in these same
    // entries. A rest of zero length has no inverse and fails the load.
    auto inverse = glove_quat_inverse(rest.find(e.joint_name)->second);
    if (!inverse) return unexpected(inverse.error());
    GloveSegment s;
    s.joint_name = e.joint_name;
    s.bend_driver = e.bend_driver;
    s.splay_driver = e.splay_driver;
    s.bend_start = e.bend_start;
    s.bend_index = driver_index(e.bend_driver);
    s.splay_index = driver_index(e.splay_driver);
    const std::array<std::pair<const GloveQuat*, GloveQuat*>, 4> quats = {{{&e.start_quat_bend, &s.start_quat_bend},
                                                                           {&e.end_quat_bend, &s.end_quat_bend},
                                                                           {&e.start_quat_splay, &s.start_quat_splay},
                                                                           {&e.end_quat_splay, &s.end_quat_splay}}};
    for (const auto& [from, to] : quats) {
      // Multiplying by the inverse of the rest makes each rotation relative to it. A rotation
      // equal to the rest becomes the identity (0, 0, 0, 1).
      auto q = glove_quat_mul_normalize(*from, *inverse);
      if (!q) return unexpected(q.error());
      *to = *q;
    }
    // The angle between the ends doesn't depend on the driver values, so it is worked out once at
    // load and reused whenever the model is applied.
    s.bend_ends = glove_slerp_ends(s.start_quat_bend, s.end_quat_bend);
    s.splay_ends = glove_slerp_ends(s.start_quat_splay, s.end_quat_splay);
    // Grouping uses the shifted name, while the rest lookup above uses the name from the file. Two
    // entries with the same name thus become two segments of one joint.
    std::string name = finger_joint_next_name(e.joint_name);
    auto joint = std::find_if(joints.begin(), joints.end(), [&](const GloveJoint& j) { return j.name == name; });
    if (joint == joints.end()) {
      GloveJoint j;
      // The role is derived before name is moved from on the next line.
      j.role = finger_role_name(name);
      j.name = std::move(name);
      joints.push_back(std::move(j));
      // push_back may have moved the vector's storage, so the iterator is taken anew.
      joint = joints.end() - 1;
    }
    // Segments keep the order of the entries. glove_joint_rotation uses the first for the lower
    // half of the bend, so a file must list that half first; bend_start isn't used for sorting.
    joint->segments.push_back(std::move(s));
  }
  // A hand must yield exactly 15 distinct joints, with one or two segments each. A joint is
  // created only when a segment is about to be added, so none is empty.
  if (joints.size() != 15) return unexpected(std::string(glove_text::kJointCount));
  for (const GloveJoint& j : joints) {
    if (j.segments.size() > 2) return unexpected(std::string(glove_text::kJointCount));
  }
  return joints;
}

double clamp01(double t) { return t > 0.0 ? (t < 1.0 ? t : 1.0) : 0.0; }  // NaN gives 0

float to_f32(double v) { return static_cast<float>(v); }

// Rounds to single precision and widens again, so the written number is exactly what a float can
// hold.
json::Value f32_number(double v) { return json::Value(static_cast<double>(to_f32(v))); }

json::Value quat_value(const GloveQuat& q) {
  json::Array a;
  for (double v : q) a.push_back(f32_number(v));
  return json::Value(std::move(a));
}

}  // namespace

// ---- Entries -------------------------------------------------------------------------------------

base::Result<std::vector<GloveEntry>, json::ReadError> glove_entries_from_json(std::string_view text) {
  // Reads a bare array of entries. The revision, joint count and rest rotations aren't checked
  // here; glove_model_load does that for a full model file.
  return json::from_text(text, json::list(kEntry));
}

const std::array<GloveDriver, kGloveDrivers>& glove_drivers() { return kDrivers; }

// ---- Quaternions -------------------------------------------------------------------------------

GloveQuat glove_quat_mul(const GloveQuat& a, const GloveQuat& b) {
  // The Hamilton product. When used to rotate a vector, the result applies b first and then a, so
  // the order of the arguments matters.
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

GloveQuat glove_quat_normalize(const GloveQuat& q) {
  // Needs an input of non-zero length. Where a product might vanish, glove_quat_mul_normalize
  // reports that as an error instead of dividing.
  const double k = 1.0 / std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  return {q[0] * k, q[1] * k, q[2] * k, q[3] * k};
}

base::Result<GloveQuat, std::string> glove_quat_mul_normalize(const GloveQuat& q, const GloveQuat& r) {
  GloveQuat p = glove_quat_mul(q, r);
  const double s = p[0] * p[0] + p[1] * p[1] + p[2] * p[2] + p[3] * p[3];
  if (s == 0.0) return unexpected(std::string(glove_text::kZeroProduct));
  const double n = std::sqrt(s);
  for (double& v : p) {
    v /= n;
    // Rounding noise close to zero becomes an exact 0.0, which also removes a negative zero, so
    // that results such as the identity come out exact.
    if (std::abs(v) < 1e-12) v = 0.0;
  }
  return p;
}

base::Result<GloveQuat, std::string> glove_quat_inverse(const GloveQuat& q) {
  const double n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  if (n == 0.0) return unexpected(std::string(glove_text::kZeroInverse));
  // Dividing by the squared length makes this correct for quaternions that aren't of unit length:
  // (0, 0, 0, 2) gives (0, 0, 0, 0.5).
  return GloveQuat{-q[0] / n, -q[1] / n, -q[2] / n, q[3] / n};
}

GloveSlerpEnds glove_slerp_ends(GloveQuat a, const GloveQuat& b) {
  double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  // q and -q are the same rotation. Flipping a when the dot product is negative makes the blend
  // take the shorter way round. The flipped a is what gets stored, so later steps needn't repeat
  // this.
  if (d < 0.0) {
    for (double& v : a) v = -v;
  }
  d = std::abs(d);
  GloveSlerpEnds e{a, b, d, 0.0, 0.0};
  // For nearly parallel ends theta and sin_theta stay 0, and glove_quat_slerp_ends must then take
  // its linear branch. The threshold there has to be the same, or it would divide by that zero.
  if (!(d > 0.9995)) {
    e.theta = std::acos(std::max(-1.0, d));
    e.sin_theta = std::sin(e.theta);
  }
  return e;
}

GloveQuat glove_quat_slerp_ends(const GloveSlerpEnds& e, double t) {
  // Keeps t within 0 to 1, and a NaN selects the start rotation.
  t = clamp01(t);
  const GloveQuat& a = e.a;
  const GloveQuat& b = e.b;
  // The ends need no interpolation (a splay driver at 0 is the common case).
  if (t == 0.0) return glove_quat_normalize(a);
  if (t == 1.0) return glove_quat_normalize(b);
  GloveQuat out{};
  // The angle is too small for a stable division by its sine, so the components are mixed
  // linearly. The normalization at the end restores unit length.
  if (e.dot > 0.9995) {
    for (std::size_t i = 0; i < 4; ++i) out[i] = a[i] + (b[i] - a[i]) * t;
  } else {
    // The two weights follow the arc. For ends with theta at 90 degrees and t = 0.5, both are sin
    // 45 / sin 90, about 0.707.
    const double wa = std::sin((1.0 - t) * e.theta) / e.sin_theta;
    const double wb = std::sin(t * e.theta) / e.sin_theta;
    for (std::size_t i = 0; i < 4; ++i) out[i] = a[i] * wa + b[i] * wb;
  }
  return glove_quat_normalize(out);
}

GloveQuat glove_quat_slerp(GloveQuat a, const GloveQuat& b, double t) {
  return glove_quat_slerp_ends(glove_slerp_ends(a, b), t);
}

rig::Mat3 glove_quat_matrix(const GloveQuat& q0) {
  // The formula below yields a pure rotation only for unit length, so the input is normalized
  // first. The result is in row order for column vectors: a 90 degree turn about z has the first
  // row 0, -1, 0 and sends x to y.
  const GloveQuat q = glove_quat_normalize(q0);
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  return {w * w + x * x - y * y - z * z, 2 * (x * y - w * z),           2 * (x * z + w * y),
          2 * (x * y + w * z),           w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
          2 * (x * z - w * y),           2 * (y * z + w * x),           w * w - x * x - y * y + z * z};
}

// ---- Names -------------------------------------------------------------------------------------

std::string finger_joint_next_name(std::string_view name) {
  std::string out(name);
  // Shifts the thumb names one segment outward and leaves the other fingers alone. The branches
  // exclude each other, so "LeftThumbMetacarpal" becomes "LeftThumbProximal" and isn't shifted a
  // second time to "Intermediate".
  if (name.find("ThumbMetacarpal") != std::string_view::npos) {
    replace_all(out, "Metacarpal", "Proximal");
  } else if (name.find("ThumbProximal") != std::string_view::npos) {
    replace_all(out, "Proximal", "Intermediate");
  }
  return out;
}

// Turns a joint name into a role name: "LeftIndexProximal" becomes "Index Proximal.L" and
// "RightThumbDistal" becomes "Thumb Distal.R".
std::string finger_role_name(std::string_view name) {
  if (name.size() < 4) return std::string(name);
  std::string_view side;
  std::string_view rest = name;
  if (name.starts_with("Left")) {
    side = "L";
    rest = name.substr(4);
  } else if (name.size() == 4) {
    return std::string(name);
  } else if (name.starts_with("Right")) {
    side = "R";
    rest = name.substr(5);
  } else {
    // Without a side prefix the whole name is kept and treated as the right side: "IndexDistal"
    // becomes "Index Distal.R".
    side = "R";
  }
  std::string_view segment;
  if (rest.size() >= 8 && rest.ends_with("Proximal")) {
    segment = "Proximal";
  } else if (rest.size() >= 12 && rest.ends_with("Intermediate")) {
    segment = "Intermediate";
  } else if (rest.size() >= 6 && rest.ends_with("Distal")) {
    segment = "Distal";
  } else {
    // With no known segment at the end there is nothing to split off, so only the side prefix is
    // removed: "LeftWrist" gives "Wrist", without a side mark.
    return std::string(rest);
  }
  std::string out(rest.substr(0, rest.size() - segment.size()));
  out += ' ';
  out += segment;
  out += '.';
  out += side;
  return out;
}

base::Result<GloveQuat, std::string> glove_read_quat(const json::Value& value) {
  const json::Array* a = value.if_array();
  if (a == nullptr || a->size() != 4) return unexpected(std::string(glove_text::kNotQuat));
  GloveQuat q{};
  // The array must have exactly four elements, but an element that isn't a number is read as 0 and
  // causes no error.
  for (std::size_t i = 0; i < 4; ++i) q[i] = (*a)[i].is_number() ? (*a)[i].as_f64() : 0.0;
  return q;
}

// ---- Loading and applying ----------------------------------------------------------------------

base::Result<GloveModel, std::string> glove_model_load(std::string_view text) {
  auto file = json::from_text(text, kModelFile);
  if (!file) return unexpected(std::string(glove_text::kModelUnreadable) + file.error().text());
  // Only these two revision strings are accepted. The test precedes the joint building, so a wrong
  // revision is reported ahead of a problem in the entries.
  if (file->revision != "RevG" && file->revision != "RevF") {
    return unexpected(std::string(glove_text::kRevision) + file->revision);
  }
  GloveModel model;
  model.revision = std::move(file->revision);
  // Both hands must build. The left is handled first, so its error is the one returned when both
  // are bad.
  auto left = build_joints(file->left);
  if (!left) return unexpected(left.error());
  auto right = build_joints(file->right);
  if (!right) return unexpected(right.error());
  model.left = std::move(*left);
  model.right = std::move(*right);
  return model;
}

namespace detail {

GloveDriverState glove_driver_state(const GloveDriverValues& d, const GloveCalibration& calibration) {
  GloveDriverState s;
  for (std::size_t i = 0; i < kDrivers.size(); ++i) {
    double g = d[kDrivers[i].index];
    // Infinities, NaN and values at or below -1000000 mark the driver as invalid. The flag is kept
    // in the state, where it later decides whether a joint counts as driven.
    s.valid[i] = std::isfinite(g) && g > -1000000.0;
    if (!s.valid[i]) g = 0.0;
    // A driver that the calibration doesn't list keeps the default DriverRange.
    DriverRange range;
    if (!calibration.ranges.empty()) {
      if (auto it = calibration.ranges.find(kDrivers[i].name); it != calibration.ranges.end()) range = it->second;
    }
    // Maps the range to 0..1 and clamps: with min 10 and max 90, a reading of 50 gives 0.5. An
    // invalid driver goes through as a reading of 0, so it still gets a value.
    double u = std::clamp((g - range.min) / (range.max - range.min), 0.0, 1.0);
    // Inversion comes before the gain. The other way round, the gain would scale the distance from
    // the wrong end of the range.
    if (range.invert) u = 1.0 - u;
    const double gain = kDrivers[i].thumb ? calibration.thumb_gain : calibration.finger_gain;
    // A gain above 1 reaches the full bend early: 0.8 with a gain of 1.5 would be 1.2 and is
    // capped at 1.
    s.value[i] = std::min(u * gain, 1.0);
  }
  return s;
}

GloveQuat glove_joint_rotation(const GloveJoint& joint, const GloveDriverState& s, GloveHand hand, bool& driven) {
  const auto value = [&](std::int8_t i) { return i < 0 ? 0.0 : s.value[static_cast<std::size_t>(i)]; };
  const GloveSegment* seg = &joint.segments.front();
  const double b = value(seg->bend_index);
  double f = b;
  // Two segments split the bend in the middle, each running over its full 0..1. A bend of 0.25
  // gives f = 0.5 in the first, and 0.75 gives f = 0.5 in the second. Exactly 0.5 is the end of
  // the first.
  if (joint.segments.size() == 2) {
    if (b <= 0.5) {
      f = 2.0 * b;
    } else {
      seg = &joint.segments[1];
      f = 2.0 * (b - 0.5);
    }
  }
  // Blends in two stages. The bend fraction f picks a point on the bend path and one on the splay
  // path, and the splay driver then blends between those two points.
  const GloveQuat bend = glove_quat_slerp_ends(seg->bend_ends, f);
  const GloveQuat splay = glove_quat_slerp_ends(seg->splay_ends, f);
  const GloveQuat q = glove_quat_slerp(bend, splay, value(seg->splay_index));
  const auto [b1, b2] = finger_bend_drivers(joint.name, hand);
  // A joint counts as driven only if both bend drivers of its finger are valid, even when it uses
  // just one of them. Splay has no say. The rotation is computed either way, so the caller must
  // look at this flag.
  driven = s.valid[b1] && s.valid[b2];
  return q;
}

}  // namespace detail

std::map<std::string, GloveQuat> glove_model_apply(const GloveDriverValues& d, const GloveCalibration& calibration,
                                                   const GloveModel& model, GloveHand hand, const FingerBasis& basis) {
  std::map<std::string, GloveQuat> out;
  // Results are keyed by role; if a role is delivered twice, the later rotation stays.
  glove_model_apply_each(d, calibration, model, hand, basis,
                         [&](const std::string& role, const GloveQuat& q) { out.insert_or_assign(role, q); });
  return out;
}

// ---- Retarget ----------------------------------------------------------------------------------

base::Result<std::string, std::string> glove_model_retarget(std::string_view text, const FingerBasis& basis,
                                                            std::span<const FingerRecord> records) {
  // Removes a UTF-8 byte order mark before parsing. It isn't put back in the returned text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The loaded model is thrown away; this only makes sure the text is a valid model. The work
  // below uses the parsed tree, so keys that GloveEntry doesn't know survive in the output.
  if (auto loaded = glove_model_load(text); !loaded) return unexpected(loaded.error());
  auto tree = json::parse(text);
  if (!tree) return unexpected(std::string(glove_text::kModelUnreadable) + tree.error().text());
  json::Object* root = tree->if_object();
  if (root == nullptr) return unexpected(std::string(glove_text::kNotObject));
  std::size_t rewritten = 0;
  for (std::string_view side : {"Left", "Right"}) {
    json::Value* hand = root->find(side);
    json::Array* entries = hand != nullptr ? hand->if_array() : nullptr;
    if (entries == nullptr) return unexpected(std::string(glove_text::kHandNotArray));
    const auto joint_name_of = [](const json::Value& e) {
      const json::Object* o = e.if_object();
      const json::Value* n = o != nullptr ? o->find("jointName") : nullptr;
      return n != nullptr && n->is_string() ? *n->if_string() : std::string();
    };
    // The rests are collected in a full pass before anything is rewritten. The next loop
    // overwrites startQuatBend, and a joint's second entry still needs the rest from the original
    // rotations.
    std::map<std::string, GloveQuat, std::less<>> rest;
    for (const json::Value& e : *entries) {
      const json::Object* o = e.if_object();
      if (o == nullptr) continue;
      const json::Value* start = o->find("startQuatBend");
      if (start == nullptr) continue;
      auto q = glove_read_quat(*start);
      if (!q) return unexpected(q.error());
      const std::string name = joint_name_of(e);
      const json::Value* bs = o->find("bendStart");
      // A missing or non-numeric bendStart counts as 0 here, so such an entry may replace the
      // provisional rest.
      const bool zero = bs == nullptr || !bs->is_number() || bs->as_f64() == 0.0;
      auto it = rest.find(name);
      if (it == rest.end()) {
        rest.emplace(name, *q);
      } else if (zero) {
        it->second = *q;
      }
    }
    for (json::Value& e : *entries) {
      json::Object* o = e.if_object();
      if (o == nullptr) continue;
      const std::string name = joint_name_of(e);
      // Rests are stored under the name in the file, but the character's records and basis use
      // role names, so both keys are needed for one entry.
      const std::string role = finger_role_name(finger_joint_next_name(name));
      const auto record =
          std::find_if(records.begin(), records.end(), [&](const FingerRecord& r) { return r.role == role; });
      const auto c = basis.find(role);
      const auto r0 = rest.find(name);
      // An entry is rewritten only if the record, the basis and the rest are all found. Otherwise
      // it stays as it was, and a partial match is still a success.
      if (record == records.end() || c == basis.end() || r0 == rest.end()) continue;
      auto inverse = glove_quat_inverse(r0->second);
      if (!inverse) return unexpected(inverse.error());
      // The transposed parent rotation times the joint's own rotation is the character's rest
      // rotation of this joint relative to its parent.
      const rig::Quat k = rig::quat_from_mat3(rig::mat3_mul(rig::mat3_transpose(record->f), record->p));
      const GloveQuat kq = {k[0], k[1], k[2], k[3]};
      const GloveQuat& cq = c->second;
      // The conjugate stands in for the inverse, which holds as long as the basis quaternion has
      // unit length.
      const GloveQuat conj = {-cq[0], -cq[1], -cq[2], cq[3]};
      for (std::string_view key : {"startQuatBend", "endQuatBend", "startQuatSplay", "endQuatSplay"}) {
        const json::Value* member = o->find(key);
        auto q = glove_read_quat(member != nullptr ? *member : json::Value());
        if (!q) return unexpected(q.error());
        // First takes the model's own rest out of the rotation, leaving only the movement away
        // from it.
        auto local = glove_quat_mul_normalize(*q, *inverse);
        if (!local) return unexpected(local.error());
        // The mirrored movement is carried into the character's joint axes by conj on the left and
        // cq on the right, and kq then puts the character's rest in front. The product is mirrored
        // once more when it is stored.
        const GloveQuat n =
            glove_quat_normalize(glove_quat_mul(glove_quat_mul(glove_quat_mul(kq, conj), glove_mirror(*local)), cq));
        o->insert_or_assign(std::string(key), quat_value(glove_mirror(n)));
      }
      // Expresses the joint's offset in its parent's axes. The x component is negated when it is
      // written to boneLoc.
      const rig::Vec3 p = rig::mat3_apply(rig::mat3_transpose(record->f), record->t);
      json::Array loc = {f32_number(-p[0]), f32_number(p[1]), f32_number(p[2])};
      o->insert_or_assign("boneLoc", json::Value(std::move(loc)));
      rewritten += 1;
    }
  }
  // If no entry on either hand matched, the text would come back without any change in content, so
  // this is reported as an error.
  if (rewritten == 0) return unexpected(std::string(glove_text::kNoMatch));
  return json::to_pretty(*tree);
}

// ---- Character data ------------------------------------------------------------------------------

CharacterFingerData character_finger_data(const CharacterModel& model) {
  CharacterFingerData out;
  // A model without finger roles gives an empty result, which is not treated as an error.
  if (!model.finger_roles) return out;
  FingerBasis basis;
  for (const rig::FingerRest& rest : model.finger_setup) {
    // p is the joint's global rest rotation, f its parent's, and t the offset between them.
    // glove_model_retarget combines them to get parent-relative values.
    FingerRecord r;
    r.role = rest.role_name;
    for (std::size_t i = 0; i < 9; ++i) {
      r.p[i] = rest.global_rotation[i];
      r.f[i] = rest.parent_global_rotation[i];
    }
    for (std::size_t i = 0; i < 3; ++i) r.t[i] = rest.offset_from_parent[i];
    const rig::Quat c = rig::quat_from_mat3(r.p);
    // The basis is the joint's global rest rotation as a quaternion. r.role is used as the key
    // here, so this must come before the record is moved into the list.
    basis.insert_or_assign(r.role, GloveQuat{c[0], c[1], c[2], c[3]});
    out.records.push_back(std::move(r));
  }
  out.basis = std::move(basis);
  for (const FingerBone& b : character_bone_ids(model)) out.bones.push_back(b.role);
  return out;
}

// ---- The built-in model --------------------------------------------------------------------------

// One model for the engine's glove actors and Rigwise's alike.
std::string_view glove_builtin_model_text() { return core::finger_model_builtin_text(); }

}  // namespace plimo::rigwise
