/*
 * Turns glove readings into finger bone poses by way of a finger model read from JSON. A model
 * comes from a file or from the built-in text, and both pass through finger_model_parse, which
 * sorts the entries of each hand into joints with one or more bend segments. glove_decode_args
 * makes a frame of channel values from OSC arguments, glove_frame_amplify can scale them, and
 * finger_joint_rotation blends each joint's stored quaternions by those values. Joint numbers,
 * channel numbers and bone numbers are tied together by position, so their orders must change
 * together.
 */
#include "plimo/core/fingers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "plimo/base/json.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/face.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::core {
namespace {

namespace json = base::json;

// The position of a word is the joint's number everywhere else: the index into the output of
// finger_joint_rotation, the bit in its mask and the offset from a hand's first bone in
// finger_bones_missing_next. "IndexDistal" is 5, for example. Reordering the words would send
// rotations to the wrong bones.
constexpr std::string_view kJointWords[kFingerJointCount] = {
    "ThumbMetacarpal",  "ThumbProximal",  "ThumbDistal",        "IndexProximal",      "IndexIntermediate",
    "IndexDistal",      "MiddleProximal", "MiddleIntermediate", "MiddleDistal",       "RingProximal",
    "RingIntermediate", "RingDistal",     "LittleProximal",     "LittleIntermediate", "LittleDistal",
};

// Bend stems and the channel of their bend 1.
struct BendStem {
  // Matched as a prefix; what follows it must be the bend number.
  std::string_view stem;
  // Bends 2 and 3 are reached by adding 1 or 2 to this value, so the three enumerators of a finger
  // must be consecutive.
  GloveChannel first;
};
// "pinkyBend" is a second spelling for the little finger. The built-in model uses it, so without
// that row its text would fail with an unknown driver. No stem is a prefix of another, so the
// order of the rows does not matter.
constexpr BendStem kBendStems[] = {
    {"thumbBend", GloveChannel::ThumbBend1},   {"indexBend", GloveChannel::IndexBend1},
    {"middleBend", GloveChannel::MiddleBend1}, {"ringBend", GloveChannel::RingBend1},
    {"littleBend", GloveChannel::LittleBend1}, {"pinkyBend", GloveChannel::LittleBend1},
};

// "+"? digits, at most 255; none for anything else.
std::optional<unsigned> small_number(std::string_view s) {
  // One plus sign is dropped, so "+2" reads as 2, while "+" alone is left empty and refused below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v is at most 255 before the next one and cannot go past 2559,
    // however long the text is. Leading zeros are fine: "007" is 7.
    if (v > 255) return std::nullopt;
  }
  return v;
}

// Ties the JSON keys to the members of JointJson. The built-in text is read through this same
// table, so renaming a required key here without changing that text would break the default model
// as well.
constexpr auto kJointJson = json::record<JointJson>(
    "JointJson", json::required("jointName", &JointJson::joint_name),
    json::required("bendDriver", &JointJson::bend_driver), json::field("bendStart", &JointJson::bend_start),
    json::field("bendEnd", &JointJson::bend_end), json::required("startQuatBend", &JointJson::start_quat_bend),
    json::required("endQuatBend", &JointJson::end_quat_bend), json::field("splayDriver", &JointJson::splay_driver),
    json::field("startQuatSplay", &JointJson::start_quat_splay),
    json::field("endQuatSplay", &JointJson::end_quat_splay), json::field("boneLoc", &JointJson::bone_loc));

// The two sides share one entry format; which list an entry stands in decides its hand, not the
// prefix of its joint name.
constexpr auto kModelJson =
    json::record<ModelJson>("ModelJson", json::field("Left", &ModelJson::left, json::list(kJointJson)),
                            json::field("Right", &ModelJson::right, json::list(kJointJson)));

// Cleans a quaternion from a model file, in x, y, z, w order, so that the slerps in
// finger_joint_rotation start from unit length. One that cannot be normalised becomes the default
// Quat instead of failing the whole model.
Quat unit_or_identity(const std::array<float, 4>& q) {
  for (float c : q)
    if (!std::isfinite(c)) return Quat{};
  const float len2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  // The squared length is compared, so 1e-8 stands for a length of 1e-4. Finite parts can still
  // overflow when squared: 1e20 gives infinity here, and dividing by that would leave a zero
  // quaternion.
  if (!(len2 >= 1e-8f) || !std::isfinite(len2)) return Quat{};
  const float len = std::sqrt(len2);
  return Quat{q[0] / len, q[1] / len, q[2] / len, q[3] / len};
}

// Keeps the joint name and the driver as they are spelled in the model, so that the message from
// text() can be searched for in the file.
FingerModelError unknown_driver(const JointJson& e, std::string_view driver) {
  FingerModelError err;
  err.kind = FingerModelError::Kind::UnknownDriver;
  err.joint = e.joint_name;
  err.driver = std::string(driver);
  return err;
}

// Used for what goes wrong before any JSON is parsed: a name outside the folder, a failed read or
// text that is not UTF-8.
FingerModelError read_error(std::string message) {
  FingerModelError err;
  err.kind = FingerModelError::Kind::Read;
  err.message = std::move(message);
  return err;
}

// Reads one glove argument as a float, whichever numeric type the sender chose. Other types, and
// values that are not usable, give 0 rather than an error, so one bad argument does not cost the
// whole frame.
float read_channel(const osc::OscArg& a) {
  float v = 0;
  if (const auto* i = std::get_if<osc::OscInt>(&a)) {
    v = static_cast<float>(i->v);
  } else if (const auto* l = std::get_if<osc::OscLong>(&a)) {
    v = static_cast<float>(l->v);
  } else if (const auto* f = std::get_if<osc::OscFloat>(&a)) {
    v = f->v;
  } else if (const auto* d = std::get_if<osc::OscDouble>(&a)) {
    // Rounded to 32 bits the way the hardware would, without converting out of range.
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    constexpr double kOverflow = 0x1.ffffffp127;  // from here on the nearest float is infinity
    const double a = std::fabs(d->v);
    // NaN fails both this comparison and the next one, so it ends in the last branch.
    if (a <= kMax) {
      v = static_cast<float>(d->v);
    } else if (a < kOverflow) {
      // Between the largest float and kOverflow, rounding to nearest gives the largest float with
      // the sign kept, so it is set by hand.
      v = d->v < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    } else {
      // The sign is not needed, as the finite check below turns the value into 0 either way.
      v = std::numeric_limits<float>::infinity();  // also NaN: dropped below
    }
  }
  // Only the low side has a bound: -1,000,000 and anything under it reads as 0. Large positive
  // values are kept here, and finger_joint_rotation later clamps them to 1.
  if (!std::isfinite(v) || !(v > -1'000'000.0f)) return 0.0f;
  return v;
}

// Chooses the thumb gain in glove_frame_amplify. The range is written as plain numbers, so it must
// follow any change in the order of the channels.
bool is_thumb_channel(std::size_t k) { return k >= 4 && k <= 7; }

}  // namespace

// Maps a driver name from a model file to its channel. An empty optional means an unknown name,
// which fails the model, whereas GloveChannel::None is a valid answer meaning that nothing drives
// the joint.
std::optional<GloveChannel> glove_channel_from_name(std::string_view name) {
  // The built-in model writes "None" for joints without splay, so these spellings must not count
  // as unknown.
  if (name.empty() || name == "None" || name == "none") return GloveChannel::None;
  if (name == "indexSplay") return GloveChannel::IndexSplay;
  if (name == "middleSplay") return GloveChannel::MiddleSplay;
  if (name == "ringSplay") return GloveChannel::RingSplay;
  if (name == "littleSplay" || name == "pinkySplay") return GloveChannel::LittleSplay;
  if (name == "thumbSplay") return GloveChannel::ThumbSplay;
  if (name == "globalSplay") return GloveChannel::GlobalSplay;
  for (const auto& s : kBendStems) {
    if (!name.starts_with(s.stem)) continue;
    // A bare "indexBend" leaves an empty rest, for which small_number gives none, so the number is
    // required.
    auto n = small_number(name.substr(s.stem.size()));
    // Without this range check the sum below would run on into the channels of another finger.
    if (!n || *n < 1 || *n > 3) return std::nullopt;
    // "middleBend2" gives MiddleBend1 + 2 - 1, the enumerator right after MiddleBend1.
    return static_cast<GloveChannel>(static_cast<unsigned>(s.first) + *n - 1);
  }
  return std::nullopt;
}

// A channel numbered past the end of the array reads as 0, so callers can pass any driver without
// testing it first.
float glove_channel_value(const GloveValues& v, GloveChannel c) {
  const auto i = static_cast<std::size_t>(c);
  return i < v.size() ? v[i] : 0.0f;
}

// Gives the joint's position in kJointWords with the side dropped: "LeftIndexDistal" and
// "RightIndexDistal" are both 5. The caller has to know the hand from elsewhere.
std::optional<std::uint8_t> finger_joint_from_name(std::string_view name) {
  if (name.starts_with("Left")) {
    name.remove_prefix(4);
  } else if (name.starts_with("Right")) {
    name.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  for (std::size_t j = 0; j < kFingerJointCount; ++j) {
    // The whole rest of the name must match, including case, so "LeftIndex" or "LeftindexDistal"
    // finds nothing.
    if (kJointWords[j] == name) return static_cast<std::uint8_t>(j);
  }
  return std::nullopt;
}

// An unknown driver gets its sentence built here from the joint and driver names; the other kinds
// carry a finished message already.
std::string FingerModelError::text() const {
  if (kind == Kind::UnknownDriver) return "관절 " + joint + ": 알 수 없는 드라이버 '" + driver + "'";
  return message;
}

// Builds the joints of one hand, in the order in which they first appear. Entries that name the
// same joint are merged into one joint with several segments, kept in file order.
// finger_joint_rotation takes the first segment that reaches the current bend, so a model must
// list them by rising bendEnd.
base::Result<std::vector<FingerJoint>, FingerModelError> finger_model_from_json(std::span<const JointJson> entries) {
  std::vector<FingerJoint> joints;
  for (const JointJson& e : entries) {
    const auto index = finger_joint_from_name(e.joint_name);
    // An entry for a joint outside kJointWords is skipped without an error, and its drivers are
    // not looked at, so a model may carry additional bones.
    if (!index) continue;
    const auto bend = glove_channel_from_name(e.bend_driver);
    // Unlike an unknown joint, an unknown driver stops the load: the joint would otherwise stay
    // still with no hint why.
    if (!bend) return base::unexpected(unknown_driver(e, e.bend_driver));
    GloveChannel splay = GloveChannel::None;
    // A missing splay driver leaves None, the same result as writing "None" in the file.
    if (e.splay_driver) {
      const auto s = glove_channel_from_name(*e.splay_driver);
      if (!s) return base::unexpected(unknown_driver(e, *e.splay_driver));
      splay = *s;
    }
    FingerSegment seg;
    // All four are normalised once here, so the per-frame code need not check them.
    seg.start_bend = unit_or_identity(e.start_quat_bend);
    seg.end_bend = unit_or_identity(e.end_quat_bend);
    seg.start_splay = unit_or_identity(e.start_quat_splay);
    seg.end_splay = unit_or_identity(e.end_quat_splay);
    // Without limits a segment covers the whole bend range from 0 to 1, which suits a joint with a
    // single entry.
    seg.bend_start = e.bend_start.value_or(0.0f);
    seg.bend_end = e.bend_end.value_or(1.0f);
    seg.splay = splay;
    // A linear search is enough, since the names in kJointWords limit how many different joints
    // can be in the list.
    auto it = std::find_if(joints.begin(), joints.end(), [&](const FingerJoint& j) { return j.joint == *index; });
    if (it != joints.end()) {
      // Only the segment is taken from a repeated entry. Its bend driver was checked above but is
      // not stored, and its location is ignored: the first entry decides both for the joint. The
      // splay driver is kept per segment and may differ.
      it->segments.push_back(seg);
      continue;
    }
    FingerJoint j;
    j.joint = *index;
    // Copied unchanged into each pose, so it has to be in the units and axes the bone positions
    // are sent in.
    j.location = Vec3{e.bone_loc[0], e.bone_loc[1], e.bone_loc[2]};
    j.bend = *bend;
    j.segments.push_back(seg);
    joints.push_back(std::move(j));
  }
  return joints;
}

// Shared by files and the built-in text, so both obey the same rules. The name is only stored as a
// label. A failure on either side gives up the whole model; there is no result with just one hand.
base::Result<FingerModel, FingerModelError> finger_model_parse(std::string_view name, std::string_view text) {
  // The byte order mark that some editors put in front is not part of JSON, so it is cut off
  // before parsing.
  auto doc = json::from_text(json::strip_utf8_bom(text), kModelJson);
  if (!doc) {
    FingerModelError err;
    err.kind = FingerModelError::Kind::Json;
    err.message = doc.error().text();
    return base::unexpected(std::move(err));
  }
  FingerModel model;
  model.name = std::string(name);
  // Left goes first, so when both sides hold an unknown driver, the left one is reported.
  auto left = finger_model_from_json(doc->left);
  if (!left) return base::unexpected(std::move(left).error());
  auto right = finger_model_from_json(doc->right);
  if (!right) return base::unexpected(std::move(right).error());
  // Moved only after both sides have succeeded, so the results are not used again.
  model.left = std::move(*left);
  model.right = std::move(*right);
  return model;
}

// The size limit, the encoding check and the parse run in that order, and the first to fail gives
// the error. The model is named after the last part of the path, so "sets/a.json" is called
// "a.json".
base::Result<FingerModel, FingerModelError> finger_model_load(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path, kFingerModelMaxBytes);
  if (!text) return base::unexpected(read_error(text.error().message()));
  // Tested on the whole text before parsing, so broken bytes are reported as a read error and not
  // as a JSON error.
  if (!json::is_valid_utf8(*text)) return base::unexpected(read_error("stream did not contain valid UTF-8"));
  return finger_model_parse(path.filename().string(), *text);
}

// ---- The program's own model -----------------------------------------------------------------

// Fingers bend a quarter turn about the hand's forward axis per joint, the proximal joints splay
// apart with the global splay, and the thumb turns about its own axis.
std::string_view finger_model_builtin_text() {
  // Each hand has 16 entries for 15 joints, because the thumb metacarpal is split at bend 0.5; its
  // first part ends on the quaternions with which the second begins, so the thumb does not jump
  // there. In the four fingers the intermediate and distal joints share bend 2 and curl together.
  // Their proximal joints have the same end quaternion for bend and splay, so a spread finger
  // closes to the same pose. The index starts about 25 degrees out (y = 0.2164, twice its
  // arcsine).
  static constexpr std::string_view kText = R"JSON({
  "revision": "RevG",
  "Left": [
    {
      "jointName": "LeftIndexProximal",
      "bendDriver": "indexBend1",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "globalSplay",
      "startQuatSplay": [
        0,
        0.2164396047592163,
        0,
        0.976296067237854
      ],
      "endQuatSplay": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        -0.07707354426383972,
        -0.0002942085266113281,
        0.022891521453857422
      ]
    },
    {
      "jointName": "LeftIndexIntermediate",
      "bendDriver": "indexBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        -0.03520017862319946,
        -1.1920928955078125e-06,
        -1.1920928955078125e-07
      ]
    },
    {
      "jointName": "LeftIndexDistal",
      "bendDriver": "indexBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        -0.02065664529800415,
        -7.152557373046875e-07,
        0
      ]
    },
    {
      "jointName": "LeftMiddleProximal",
      "bendDriver": "middleBend1",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "globalSplay",
      "startQuatSplay": [
        0,
        0.0726550742983818,
        0,
        0.9973571300506592
      ],
      "endQuatSplay": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        -0.08057400584220886,
        0.0036906003952026367,
        0.007655620574951172
      ]
    },
    {
      "jointName": "LeftMiddleIntermediate",
      "bendDriver": "middleBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        -0.03624767065048218,
        -1.1920928955078125e-06,
        0
      ]
    },
    {
      "jointName": "LeftMiddleDistal",
      "bendDriver": "middleBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        -0.023366689682006836,
        -3.5762786865234375e-07,
        0
      ]
    },
    {
      "jointName": "LeftRingProximal",
      "bendDriver": "ringBend1",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "globalSplay",
      "startQuatSplay": [
        0,
        -0.0726550742983818,
        0,
        0.9973571300506592
      ],
      "endQuatSplay": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        -0.07871052622795105,
        0.0023061037063598633,
        -0.008314132690429688
      ]
    },
    {
      "jointName": "LeftRingIntermediate",
      "bendDriver": "ringBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        -0.03351461887359619,
        1.1920928955078125e-07,
        0
      ]
    },
    {
      "jointName": "LeftRingDistal",
      "bendDriver": "ringBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        -0.022345364093780518,
        -8.344650268554688e-07,
        1.1920928955078125e-07
      ]
    },
    {
      "jointName": "LeftLittleProximal",
      "bendDriver": "pinkyBend1",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "globalSplay",
      "startQuatSplay": [
        0,
        -0.21643951535224915,
        0,
        0.976296067237854
      ],
      "endQuatSplay": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        -0.07598885893821716,
        0.00035834312438964844,
        -0.024024367332458496
      ]
    },
    {
      "jointName": "LeftLittleIntermediate",
      "bendDriver": "pinkyBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        -0.02792567014694214,
        -8.344650268554688e-07,
        0
      ]
    },
    {
      "jointName": "LeftLittleDistal",
      "bendDriver": "pinkyBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        -0.0164719820022583,
        -2.384185791015625e-07,
        -1.1920928955078125e-07
      ]
    },
    {
      "jointName": "LeftThumbMetacarpal",
      "bendDriver": "thumbBend1",
      "bendStart": 0,
      "bendEnd": 0.5,
      "startQuatBend": [
        -0.18285498023033142,
        0.130584716796875,
        -0.02451251447200775,
        0.9741206169128418
      ],
      "endQuatBend": [
        -0.165914848446846,
        -0.16461776196956635,
        -0.075832799077034,
        0.9693413376808167
      ],
      "splayDriver": "thumbSplay",
      "startQuatSplay": [
        -0.14305344223976135,
        0.1732744723558426,
        0.22721795737743378,
        0.9475672841072083
      ],
      "endQuatSplay": [
        0.1383953094482422,
        -0.08991774171590805,
        0.14627990126609802,
        0.9753787517547607
      ],
      "boneLoc": [
        -0.011522859334945679,
        -0.012476325035095215,
        0.02250504493713379
      ]
    },
    {
      "jointName": "LeftThumbMetacarpal",
      "bendDriver": "thumbBend1",
      "bendStart": 0.5,
      "bendEnd": 1,
      "startQuatBend": [
        -0.165914848446846,
        -0.16461776196956635,
        -0.075832799077034,
        0.9693413376808167
      ],
      "endQuatBend": [
        0.16707171499729156,
        -0.21459299325942993,
        -0.0662074163556099,
        0.9600278735160828
      ],
      "splayDriver": "thumbSplay",
      "startQuatSplay": [
        0.1383953094482422,
        -0.08991774171590805,
        0.14627990126609802,
        0.9753787517547607
      ],
      "endQuatSplay": [
        0.1437254399061203,
        -0.23088115453720093,
        0.03450542315840721,
        0.961689293384552
      ],
      "boneLoc": [
        -0.011522859334945679,
        -0.012476325035095215,
        0.02250504493713379
      ]
    },
    {
      "jointName": "LeftThumbProximal",
      "bendDriver": "thumbBend1",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        -0.4383711814880371,
        0,
        0.8987940549850464
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        -0.4383711814880371,
        0,
        0.8987940549850464
      ],
      "boneLoc": [
        -0.03521698713302612,
        -0.011120319366455078,
        0.02361154556274414
      ]
    },
    {
      "jointName": "LeftThumbDistal",
      "bendDriver": "thumbBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        -0.7071068286895752,
        0,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        -0.7071068286895752,
        0,
        0.7071068286895752
      ],
      "boneLoc": [
        -0.02428489923477173,
        -0.00722193717956543,
        0.01163625717163086
      ]
    }
  ],
  "Right": [
    {
      "jointName": "RightIndexProximal",
      "bendDriver": "indexBend1",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "globalSplay",
      "startQuatSplay": [
        0,
        -0.21643951535224915,
        0,
        0.976296067237854
      ],
      "endQuatSplay": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        0.07707341015338898,
        -0.00029408931732177734,
        0.022891521453857422
      ]
    },
    {
      "jointName": "RightIndexIntermediate",
      "bendDriver": "indexBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        0.03520023822784424,
        -1.1920928955078125e-06,
        -1.1920928955078125e-07
      ]
    },
    {
      "jointName": "RightIndexDistal",
      "bendDriver": "indexBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        0.020656883716583252,
        -5.960464477539062e-07,
        0
      ]
    },
    {
      "jointName": "RightMiddleProximal",
      "bendDriver": "middleBend1",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "globalSplay",
      "startQuatSplay": [
        0,
        -0.0726550742983818,
        0,
        0.9973571300506592
      ],
      "endQuatSplay": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        0.0805739313364029,
        0.0036906003952026367,
        0.007655501365661621
      ]
    },
    {
      "jointName": "RightMiddleIntermediate",
      "bendDriver": "middleBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        0.03624778985977173,
        -1.0728836059570312e-06,
        0
      ]
    },
    {
      "jointName": "RightMiddleDistal",
      "bendDriver": "middleBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        0.023366987705230713,
        -3.5762786865234375e-07,
        1.1920928955078125e-07
      ]
    },
    {
      "jointName": "RightRingProximal",
      "bendDriver": "ringBend1",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "globalSplay",
      "startQuatSplay": [
        0,
        0.0726550742983818,
        0,
        0.9973571300506592
      ],
      "endQuatSplay": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        0.07871051132678986,
        0.002306342124938965,
        -0.008314251899719238
      ]
    },
    {
      "jointName": "RightRingIntermediate",
      "bendDriver": "ringBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        0.03351467847824097,
        2.384185791015625e-07,
        1.1920928955078125e-07
      ]
    },
    {
      "jointName": "RightRingDistal",
      "bendDriver": "ringBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        0.022345423698425293,
        -1.0728836059570312e-06,
        0
      ]
    },
    {
      "jointName": "RightLittleProximal",
      "bendDriver": "pinkyBend1",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "globalSplay",
      "startQuatSplay": [
        0,
        0.2164396047592163,
        0,
        0.976296067237854
      ],
      "endQuatSplay": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        0.07598884403705597,
        0.0003584623336791992,
        -0.024024367332458496
      ]
    },
    {
      "jointName": "RightLittleIntermediate",
      "bendDriver": "pinkyBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        0.02792590856552124,
        -8.344650268554688e-07,
        0
      ]
    },
    {
      "jointName": "RightLittleDistal",
      "bendDriver": "pinkyBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0,
        -0.7071068286895752,
        0.7071068286895752
      ],
      "boneLoc": [
        0.01647186279296875,
        -1.1920928955078125e-07,
        -1.1920928955078125e-07
      ]
    },
    {
      "jointName": "RightThumbMetacarpal",
      "bendDriver": "thumbBend1",
      "bendStart": 0,
      "bendEnd": 0.5,
      "startQuatBend": [
        -0.15927626192569733,
        -0.1337890475988388,
        0.018974801525473595,
        0.9779424667358398
      ],
      "endQuatBend": [
        -0.10961678624153137,
        0.16805194318294525,
        0.10444996505975723,
        0.9740806221961975
      ],
      "splayDriver": "thumbSplay",
      "startQuatSplay": [
        -0.11950907111167908,
        -0.17025037109851837,
        -0.2331637442111969,
        0.9499300718307495
      ],
      "endQuatSplay": [
        0.013930171728134155,
        0.15436038374900818,
        -0.20477156341075897,
        0.9664612412452698
      ],
      "boneLoc": [
        0.011523246765136719,
        -0.012476682662963867,
        0.02250540256500244
      ]
    },
    {
      "jointName": "RightThumbMetacarpal",
      "bendDriver": "thumbBend1",
      "bendStart": 0.5,
      "bendEnd": 1,
      "startQuatBend": [
        -0.10961678624153137,
        0.16805194318294525,
        0.10444996505975723,
        0.9740806221961975
      ],
      "endQuatBend": [
        0.17408043146133423,
        0.21958209574222565,
        0.06459265202283859,
        0.9577617049217224
      ],
      "splayDriver": "thumbSplay",
      "startQuatSplay": [
        0.013930171728134155,
        0.15436038374900818,
        -0.20477156341075897,
        0.9664612412452698
      ],
      "endQuatSplay": [
        0.14989322423934937,
        0.23675334453582764,
        -0.0369962714612484,
        0.959224283695221
      ],
      "boneLoc": [
        0.011523246765136719,
        -0.012476682662963867,
        0.02250540256500244
      ]
    },
    {
      "jointName": "RightThumbProximal",
      "bendDriver": "thumbBend1",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        -1.7136329688582919e-07,
        0.4411669671535492,
        -7.450577754752885e-08,
        0.8974250555038452
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        -1.7136329688582919e-07,
        0.4411669671535492,
        -7.450577754752885e-08,
        0.8974250555038452
      ],
      "boneLoc": [
        0.035216882824897766,
        -0.01112067699432373,
        0.02361166477203369
      ]
    },
    {
      "jointName": "RightThumbDistal",
      "bendDriver": "thumbBend2",
      "bendStart": 0,
      "bendEnd": 1,
      "startQuatBend": [
        0,
        0,
        0,
        1
      ],
      "endQuatBend": [
        0,
        0.7071068286895752,
        0,
        0.7071068286895752
      ],
      "splayDriver": "None",
      "startQuatSplay": [
        0,
        0,
        0,
        1
      ],
      "endQuatSplay": [
        0,
        0.7071068286895752,
        0,
        0.7071068286895752
      ],
      "boneLoc": [
        0.02428460121154785,
        -0.0072214603424072266,
        0.011636137962341309
      ]
    }
  ]
})JSON";
  // The view points at static text, so it stays valid for the whole run and needs no owner.
  return kText;
}

namespace {

// Null when the name climbs out of the models folder.
std::optional<std::filesystem::path> model_path(const std::filesystem::path& models_dir, const std::string& name) {
  const std::filesystem::path rel(name);
  // Folds inner steps by text alone, without touching the disk: "a/../b.json" becomes "b.json",
  // while "a/../../b.json" becomes "../b.json" and shows that it leaves the folder.
  const std::filesystem::path norm = rel.lexically_normal();
  // An empty name has an empty normal form and is refused as well; that test also has to come
  // first, because *begin() of an empty path must not be read.
  if (!rel.is_absolute() && (norm.empty() || *norm.begin() == "..")) return std::nullopt;
  return models_dir / rel;
}

// Not even a broken link: the name is free. (A missing folder on the way counts as free too.)
bool nothing_at(const std::filesystem::path& path) {
  // Selects the overload that reports through ec instead of throwing. The code itself is not read,
  // as the returned type already tells the cases apart.
  std::error_code ec;
  // symlink_status looks at the link itself, so a broken link has the type symlink and the name is
  // taken. An error such as a denied folder does not give not_found either, so it is not mistaken
  // for a free name.
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

}  // namespace

// Finds a model by name. A file in the folder goes before the built-in model of the same name, so
// users can replace the default. finger_model_available follows the same rules and must be changed
// together with this.
base::Result<FingerModel, FingerModelError> finger_model_find(const std::filesystem::path& models_dir,
                                                              const std::string& name) {
  const auto path = model_path(models_dir, name);
  if (!path) return base::unexpected(read_error("모델 폴더 밖을 가리키는 이름이에요"));
  // The built-in text steps in only when the name is free. If a file is there but broken, the load
  // below reports its error, so a user's faulty copy is not silently replaced by the default.
  if (name == kDefaultFingerModel && nothing_at(*path)) return finger_model_parse(name, finger_model_builtin_text());
  return finger_model_load(*path);
}

// Tells whether finger_model_find has something to read for this name, without opening it. A true
// answer does not promise a valid model: the size, encoding and content are checked only on
// loading.
bool finger_model_available(const std::filesystem::path& models_dir, const std::string& name) {
  const auto path = model_path(models_dir, name);
  if (!path) return false;
  std::error_code ec;
  // is_regular_file follows links, so a link to a file counts, while a folder does not. On an
  // error it gives false and the default rule is tried next.
  return std::filesystem::is_regular_file(*path, ec) || (name == kDefaultFingerModel && nothing_at(*path));
}

// Reads one glove message by argument position. Argument 1 is the glove number, 2 the hand, 5 to
// 21 fill channels 4 to 20, and 22 to 25 fill channels 0 to 3 when present. Arguments 0, 3 and 4
// are not read. None means the message is too short or its glove or hand number is unusable.
std::optional<GloveFrame> glove_decode_args(std::span<const osc::OscArg> args) {
  // Arguments past kGloveMaxArgs are treated as if they had not been sent.
  const std::size_t n = std::min(args.size(), kGloveMaxArgs);
  // The fixed loop below reads up to args[21], so 22 arguments are the least that keep it in
  // bounds.
  if (n < 22) return std::nullopt;
  const auto glove = osc::osc_arg_i32(args[1]);
  // A negative glove number makes the message invalid, whereas a bad channel value merely reads as
  // 0.
  if (!glove || *glove < 0) return std::nullopt;
  const auto hand = osc::osc_arg_i32(args[2]);
  if (!hand) return std::nullopt;
  GloveFrame frame;
  frame.glove = *glove;
  // Only 2 means the right hand; any other number is taken as the left and not refused.
  frame.hand = *hand == 2 ? Hand::Right : Hand::Left;
  // Channel and argument are offset by one: channel 4 is args[5] and channel 20 is args[21].
  for (std::size_t k = 4; k <= 20; ++k) frame.channels[k] = read_channel(args[k + 1]);
  // These four come last and may be cut short. With 24 arguments, channels 0 and 1 are read from
  // args[22] and args[23], while 2 and 3 become 0.
  for (std::size_t k = 0; k < 4; ++k) frame.channels[k] = 22 + k < n ? read_channel(args[22 + k]) : 0.0f;
  return frame;
}

// Scales the readings, with one gain for the thumb channels and another for the rest. Negative
// values keep their sign, so a spread to either side is amplified alike.
GloveValues glove_frame_amplify(const GloveValues& v, float finger, float thumb) {
  // With both gains at 1 the frame is returned untouched, so it is not clamped either: a reading
  // of 1.3 stays 1.3 here, but would become 1 as soon as one gain differs.
  if (std::fabs(finger - 1.0f) < 1e-6f && std::fabs(thumb - 1.0f) < 1e-6f) return v;
  GloveValues out;
  for (std::size_t k = 0; k < kGloveChannelCount; ++k) {
    // A reading of 0.6 with gain 2 gives 1.2 and is held at 1; -0.3 gives -0.6.
    out[k] = std::clamp(v[k] * (is_thumb_channel(k) ? thumb : finger), -1.0f, 1.0f);
  }
  return out;
}

// Poses the joints of one hand and returns a mask with a bit for each joint written. Elements of
// out whose bit is clear are left as they were, so the caller must go by the mask. For each joint
// the bend picks a segment and a position within it, and the splay then blends between that
// segment's two paths.
std::uint16_t finger_joint_rotation(const FingerModel& model, std::optional<Hand> hand, const GloveValues& v,
                                    std::array<vmc::BonePose, kFingerJointCount>& out) {
  // Without a known hand there is no way to pick a side, so nothing is written and the mask is
  // empty.
  if (!hand) return 0;
  const std::vector<FingerJoint>& joints = *hand == Hand::Left ? model.left : model.right;
  std::uint16_t mask = 0;
  for (const FingerJoint& j : joints) {
    // A model could also be filled in by other means than finger_model_from_json. An empty segment
    // list would make back() invalid, and too high a joint number would write past out.
    if (j.segments.empty() || j.joint >= kFingerJointCount) continue;
    // Bending backwards is not modelled: a negative reading counts as 0, a straight finger.
    const float c = std::clamp(glove_channel_value(v, j.bend), 0.0f, 1.0f);
    // Taken when no segment reaches c, as with a model whose last bendEnd is 0.8 and a bend of
    // 0.9; f is then clamped to 1 and the joint stays at the end pose.
    const FingerSegment* seg = &j.segments.back();
    for (const FingerSegment& s : j.segments) {
      // With segments 0 to 0.5 and 0.5 to 1, a bend of 0.3 takes the first and 0.8 the second.
      // Exactly 0.5 still belongs to the first, at its end.
      if (s.bend_end >= c) {
        seg = &s;
        break;
      }
    }
    const float range = seg->bend_end - seg->bend_start;
    // A bend of 0.8 in the segment 0.5 to 1 gives (0.8 - 0.5) / 0.5 = 0.6. A segment of almost no
    // width would divide by zero, so it uses its start pose.
    float f = std::fabs(range) < 1e-6f ? 0.0f : (c - seg->bend_start) / range;
    // A bend in a gap before the segment's start gives a negative f, which is held at the start
    // pose.
    f = std::clamp(f, 0.0f, 1.0f);
    // Bend and splay are two paths driven by the same f: the pose with the fingers together and
    // the pose with them spread, at this amount of bend.
    const Quat bend = quat_slerp(seg->start_bend, seg->end_bend, f);
    const Quat splay = quat_slerp(seg->start_splay, seg->end_splay, f);
    // The driver belongs to the segment, so it can change as the bend moves from one segment to
    // the next. Negative splay counts as 0.
    const float s = std::clamp(glove_channel_value(v, seg->splay), 0.0f, 1.0f);
    // At splay 0 quat_slerp returns its first argument unchanged, so a joint without splay follows
    // the bend path exactly.
    const Quat r = quat_slerp(bend, splay, s);
    // Rotation comes first and the fixed bone location second; only the rotation changes from
    // frame to frame.
    out[j.joint] = vmc::BonePose{r.x, r.y, r.z, r.w, j.location.x, j.location.y, j.location.z};
    // Fifteen joints fit into the 16 bits. Joint 5, the index distal, sets bit 5, or 0x20. The
    // cast is needed because the shift yields a wider type.
    mask |= static_cast<std::uint16_t>(1u << j.joint);
  }
  return mask;
}

// Gives one finger bone per call that the listed hands have but it.present does not, and an empty
// optional at the end. The place is kept in the argument, so the same object must be passed each
// time and present should not change in between.
std::optional<vmc::HumanBone> finger_bones_missing_next(FingerBonesMissing& it) {
  while (it.hand_index < it.hands.size()) {
    // First finger bone number of each hand. Left takes 24 to 38 and right starts at 39, in the
    // order of kJointWords, so left joint 5 is bone 29 and right joint 5 is bone 44.
    const std::uint8_t base = it.hands[it.hand_index] == Hand::Left ? 24 : 39;
    while (it.joint < kFingerJointCount) {
      const auto bone = static_cast<vmc::HumanBone>(base + it.joint);
      // Moved on before the return below; otherwise the next call would find the same bone again
      // and the caller's loop would not end.
      ++it.joint;
      if (std::find(it.present.begin(), it.present.end(), bone) == it.present.end()) return bone;
    }
    ++it.hand_index;
    // The next hand starts from its first joint; without the reset its inner loop would be
    // skipped.
    it.joint = 0;
  }
  // hand_index stays at the end, so further calls keep returning none. An empty list of hands gets
  // here at once.
  return std::nullopt;
}

}  // namespace plimo::core
