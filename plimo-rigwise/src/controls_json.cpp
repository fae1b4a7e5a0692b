/*
 * Converts the Rigwise control settings between stored JSON values and the rig::Controls structs,
 * and derives the fixed-layout goldilocks block from them. Constant codecs are built from the
 * leaves up to kControls, and the read functions hand one of them to read_with, which turns a
 * decoding error into text. Reading a whole tree has two stages, decoding for shape and then
 * controls_check for values. ControlsReader adds a fallback to defaults and remembers the last
 * rejected value per actor so that its warning isn't repeated. For the block, goldilocks_effective
 * runs first, then goldilocks_effective_validate, then goldilocks_block_build.
 */
#include "plimo/rigwise/controls_json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "plimo/base/json_record.hpp"
#include "plimo/base/log.hpp"

namespace plimo::rigwise {

namespace json = base::json;
using base::unexpected;

namespace {

constexpr std::string_view kLogTarget = "plimo::rigwise";

// An effector keeps its three weights flat beside its offset and has no array form. The offset is
// read as soon as it is met and the weights only at the end, so a missing offset is reported
// before a missing or mistyped weight.
struct EffectorCodec {
  using value_type = rig::Effector;
  // The order has to match weight() below: entry i names the JSON key of the member that weight(i)
  // returns. It also decides which missing weight is reported first.
  static constexpr std::array<std::string_view, 3> kWeights = {"positionWeight", "rotationWeight", "pull"};

  // Picks the struct member for position i of kWeights. Any index above 1 yields pull, so callers
  // must rule out the "not found" index before calling.
  static double rig::Effector::*weight(std::size_t i) {
    return i == 0 ? &rig::Effector::position_weight : i == 1 ? &rig::Effector::rotation_weight : &rig::Effector::pull;
  }

  std::string expected() const { return "struct Effector"; }
  template <class V>
  bool read(json::ValueReader& r, V& v, rig::Effector& out) const {
    const json::Object* members = v.if_object();
    if (members == nullptr) return r.fail(json::invalid_type(json::describe(v), expected()));
    // Starts from a fresh Effector so that nothing the caller left in out survives. After a
    // failure out may be partly filled and shouldn't be used.
    out = rig::Effector{};
    bool has_offset = false;
    for (const json::Member& m : *members) {
      if (m.key != "offset") continue;
      if (!json::ArrayCodec<json::F64Codec, 3>{}.read(r, m.value, out.offset)) return false;
      has_offset = true;
    }
    // This check sits between the two passes over the members. Moving it below the second pass
    // would let a mistyped weight hide a missing offset.
    if (!has_offset) return r.fail(json::missing_field("offset"));
    // Records which weights were met, since a weight that is absent can't be told from one that
    // equals its default by looking at out.
    std::array<bool, 3> seen{};
    for (const json::Member& m : *members) {
      const std::size_t i = json::detail::find_name(kWeights, m.key);
      // find_name gives the table size for a key that isn't a weight. That covers offset, handled
      // above, and unknown keys, which are ignored rather than rejected.
      if (i == kWeights.size()) continue;
      if (!json::F64Codec{}.read(r, m.value, out.*weight(i))) return false;
      seen[i] = true;
    }
    // Runs after the whole second pass, so a mistyped weight is reported ahead of a missing one.
    // If rotationWeight and pull are both absent, the error names rotationWeight, the earlier one
    // in kWeights.
    for (std::size_t i = 0; i < kWeights.size(); ++i) {
      if (!seen[i]) return r.fail(json::missing_field(kWeights[i]));
    }
    return true;
  }
  // Writes the weights first and the offset last. read() accepts the keys in any order, so this
  // order matters only for the text produced.
  void write(json::Writer& w, const rig::Effector& e) const {
    w.begin_object();
    w.key("positionWeight");
    w.f64(e.position_weight);
    w.key("rotationWeight");
    w.f64(e.rotation_weight);
    w.key("pull");
    w.f64(e.pull);
    w.key("offset");
    json::ArrayCodec<json::F64Codec, 3>{}.write(w, e.offset);
    w.end_object();
  }
  // The tree counterpart of write(): the same four keys in the same order, so both routes describe
  // an effector alike. A key added to one has to be added to the other and to read().
  Value to_value(const rig::Effector& e) const {
    json::Object o;
    o.reserve(4);
    o.insert_or_assign("positionWeight", Value(e.position_weight));
    o.insert_or_assign("rotationWeight", Value(e.rotation_weight));
    o.insert_or_assign("pull", Value(e.pull));
    o.insert_or_assign("offset", json::ArrayCodec<json::F64Codec, 3>{}.to_value(e.offset));
    return Value(std::move(o));
  }
};

constexpr EffectorCodec kEffector{};
constexpr auto kChannel = json::record<rig::Channel>(
    "Channel", json::required("positionWeight", &rig::Channel::position_weight),
    json::required("rotationWeight", &rig::Channel::rotation_weight), json::required("pull", &rig::Channel::pull));
// Each effector is given kEffector explicitly because its flat layout with a late weight check is
// handled by that hand-written codec, not by a json::record table.
constexpr auto kEffectors =
    json::record<rig::Effectors>("Effectors", json::required("leftHand", &rig::Effectors::left_hand, kEffector),
                                 json::required("rightHand", &rig::Effectors::right_hand, kEffector),
                                 json::required("leftFoot", &rig::Effectors::left_foot, kEffector),
                                 json::required("rightFoot", &rig::Effectors::right_foot, kEffector),
                                 json::required("head", &rig::Effectors::head, kEffector));
constexpr auto kCmJoints =
    json::record<rig::CmJoints>("CmJoints", json::required("hips", &rig::CmJoints::hips, kChannel),
                                json::required("spineEnd", &rig::CmJoints::spine_end, kChannel),
                                json::required("leftElbow", &rig::CmJoints::left_elbow, kChannel),
                                json::required("rightElbow", &rig::CmJoints::right_elbow, kChannel),
                                json::required("leftKnee", &rig::CmJoints::left_knee, kChannel),
                                json::required("rightKnee", &rig::CmJoints::right_knee, kChannel));
constexpr auto kSides = json::record<rig::Sides>("Sides", json::required("left", &rig::Sides::left, kChannel),
                                                 json::required("right", &rig::Sides::right, kChannel));
// A map from names to three numbers. The names are free here: the codec has no list of permitted
// joints, so a new joint name needs no change in this table.
constexpr json::MapCodec<json::ArrayCodec<json::F64Codec, 3>> kRotationOffsets{};
constexpr auto kCm = json::record<rig::CmControls>(
    "CmControls", json::required("matchSource", &rig::CmControls::match_source),
    json::required("bindMatchSource", &rig::CmControls::bind_match_source),
    json::required("lockAxis", &rig::CmControls::lock_axis),
    json::required("joints", &rig::CmControls::joints, kCmJoints),
    json::required("stableHipThreshold", &rig::CmControls::stable_hip_threshold),
    json::required("toeBaseWeights", &rig::CmControls::toe_base_weights, kSides),
    json::required("hipLevelCm", &rig::CmControls::hip_level_cm),
    json::required("rotationOffsetsDeg", &rig::CmControls::rotation_offsets_deg, kRotationOffsets),
    json::required("compensateChildRotation", &rig::CmControls::compensate_child_rotation),
    json::required("spineOrigWeights", &rig::CmControls::spine_orig_weights, kChannel));
constexpr auto kLimb = json::record<rig::Limb>("Limb", json::required("weight", &rig::Limb::weight),
                                               json::required("preferred", &rig::Limb::preferred));
constexpr auto kLimbs = json::record<rig::Limbs>("Limbs", json::required("leftArm", &rig::Limbs::left_arm, kLimb),
                                                 json::required("rightArm", &rig::Limbs::right_arm, kLimb),
                                                 json::required("leftLeg", &rig::Limbs::left_leg, kLimb),
                                                 json::required("rightLeg", &rig::Limbs::right_leg, kLimb));
constexpr auto kArmReach = json::record<rig::ArmReach>(
    "ArmReach", json::required("enabled", &rig::ArmReach::enabled), json::required("weight", &rig::ArmReach::weight),
    json::required("maxShoulderDeg", &rig::ArmReach::max_shoulder_deg));
constexpr auto kOptionalArmReach = json::optional(kArmReach);
// armReach is declared with field instead of required because it may be absent, and its omit_when
// rule is there to leave the key out when the optional is empty.
constexpr auto kHuman = json::record<rig::HumanControls>(
    "HumanControls", json::required("enabled", &rig::HumanControls::enabled),
    json::required("confidenceLow", &rig::HumanControls::confidence_low),
    json::required("confidenceHigh", &rig::HumanControls::confidence_high),
    json::required("limbs", &rig::HumanControls::limbs, kLimbs),
    json::field("armReach", &rig::HumanControls::arm_reach, kOptionalArmReach).omit_when(json::is_none<rig::ArmReach>));
constexpr auto kKnee = json::record<rig::KneeControls>(
    "KneeControls", json::required("enabled", &rig::KneeControls::enabled),
    json::required("weight", &rig::KneeControls::weight), json::required("low", &rig::KneeControls::low),
    json::required("high", &rig::KneeControls::high), json::required("offsetCm", &rig::KneeControls::offset_cm));
constexpr auto kRelation = json::record<rig::Relation>(
    "Relation", json::required("id", &rig::Relation::id), json::required("enabled", &rig::Relation::enabled),
    json::required("nearCm", &rig::Relation::near_cm), json::required("farCm", &rig::Relation::far_cm),
    json::required("hysteresisCm", &rig::Relation::hysteresis_cm));
constexpr auto kRelations = json::list(kRelation);
// props, propNearCm and propFarCm are the only keys of the branch with defaults of their own.
constexpr auto kGoldilocks = json::record<rig::Goldilocks>(
    "Goldilocks", json::required("enabled", &rig::Goldilocks::enabled),
    json::required("acquireSeconds", &rig::Goldilocks::acquire_seconds),
    json::required("releaseSeconds", &rig::Goldilocks::release_seconds),
    json::required("maxGapSeconds", &rig::Goldilocks::max_gap_seconds),
    json::required("maxSampleGapSeconds", &rig::Goldilocks::max_sample_gap_seconds),
    json::required("maxRatePerSecond", &rig::Goldilocks::max_rate_per_second),
    json::required("reversalDeadband", &rig::Goldilocks::reversal_deadband),
    json::required("relations", &rig::Goldilocks::relations, kRelations), json::field("props", &rig::Goldilocks::props),
    json::field("propNearCm", &rig::Goldilocks::prop_near_cm), json::field("propFarCm", &rig::Goldilocks::prop_far_cm));
constexpr auto kOptionalGoldilocks = json::optional(kGoldilocks);

// What a tree without the last four keys holds: no goldilocks branch, the other three defaults.
rig::Controls controls_without_goldilocks() {
  // The reset keeps a stored tree that has no goldilocks key from gaining a branch through the
  // defaults of rig::Controls. The remaining members keep their default values.
  rig::Controls c;
  c.goldilocks.reset();
  return c;
}

// The order of the entries is part of the stored format, because a tree may also be kept as an
// array. sourceScale must stay second: controls_with_source_scale writes array element 1 directly.
constexpr auto kControls =
    json::record<rig::Controls>("Controls", json::required("enabled", &rig::Controls::enabled),
                                json::required("sourceScale", &rig::Controls::source_scale),
                                json::required("effectors", &rig::Controls::effectors, kEffectors),
                                json::required("cm", &rig::Controls::cm, kCm),
                                json::required("human", &rig::Controls::human, kHuman),
                                json::required("kneeFloor", &rig::Controls::knee_floor, kKnee),
                                json::required("meshContact", &rig::Controls::mesh_contact),
                                json::field("goldilocks", &rig::Controls::goldilocks, kOptionalGoldilocks),
                                json::field("footOutwardCm", &rig::Controls::foot_outward_cm),
                                json::field("autoSize", &rig::Controls::auto_size),
                                json::field("characterScale", &rig::Controls::character_scale))
        .with_default(&controls_without_goldilocks);

// Decodes by reference with the given codec and flattens the structured error into its text, so
// callers deal with one string error type. The decoded value is moved out of the temporary result.
template <class C>
base::Result<typename C::value_type, std::string> read_with(const Value& v, const C& codec) {
  auto r = json::from_value_ref(v, codec);
  if (!r) return unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace

// Decodes only. Values that have the right type but break a rule still come through, so use
// controls_read_valid where the settings are going to be used.
base::Result<rig::Controls, std::string> controls_read(const Value& stored) { return read_with(stored, kControls); }

base::Status<std::string> controls_check(const rig::Controls& c) {
  // The general rules come first, and a failure returns at once, so the expansion below works on
  // settings that have already passed them.
  PLIMO_TRY(rig::controls_validate(c));
  // Switching props on can add up to two relations, so the expanded list needs its own limit. For
  // instance, 15 stored relations without ids 18 and 19 grow to 17 and are rejected. Without props
  // the list would come back unchanged, so the step is skipped.
  if (c.goldilocks && c.goldilocks->props)
    PLIMO_TRY(goldilocks_effective_validate(goldilocks_effective(*c.goldilocks)));
  return base::Ok{};
}

// Joins decoding and checking. The first failure is returned as text, and a value that comes back
// has passed both.
base::Result<rig::Controls, std::string> controls_read_valid(const Value& stored) {
  auto c = controls_read(stored);
  if (!c) return c;
  PLIMO_TRY(controls_check(*c));
  return c;
}

// Falls back to the default controls on any failure and drops the reason. Callers that need the
// error text should use controls_read_valid or ControlsReader::read.
rig::Controls controls_from_json(const Value& stored) {
  auto c = controls_read_valid(stored);
  return c ? std::move(*c) : rig::controls_default();
}

// This and the part readers below decode one branch by itself. They check shape and types but
// don't run controls_check, whose rules apply to a complete set of controls.
base::Result<rig::Effectors, std::string> effectors_from_value(const Value& v) { return read_with(v, kEffectors); }
base::Result<rig::Effector, std::string> effector_from_value(const Value& v) { return read_with(v, kEffector); }
base::Result<rig::CmControls, std::string> cm_controls_from_value(const Value& v) { return read_with(v, kCm); }
base::Result<rig::CmJoints, std::string> cm_joints_from_value(const Value& v) { return read_with(v, kCmJoints); }
base::Result<rig::Sides, std::string> sides_from_value(const Value& v) { return read_with(v, kSides); }
base::Result<rig::Channel, std::string> channel_from_value(const Value& v) { return read_with(v, kChannel); }
base::Result<rig::RotationOffsets, std::string> rotation_offsets_from_value(const Value& v) {
  return read_with(v, kRotationOffsets);
}
base::Result<rig::HumanControls, std::string> human_controls_from_value(const Value& v) { return read_with(v, kHuman); }
base::Result<rig::Limbs, std::string> limbs_from_value(const Value& v) { return read_with(v, kLimbs); }
base::Result<rig::Limb, std::string> limb_from_value(const Value& v) { return read_with(v, kLimb); }
base::Result<std::optional<rig::ArmReach>, std::string> arm_reach_from_value(const Value& v) {
  return read_with(v, kOptionalArmReach);
}
base::Result<rig::KneeControls, std::string> knee_controls_from_value(const Value& v) { return read_with(v, kKnee); }
base::Result<std::optional<rig::Goldilocks>, std::string> goldilocks_from_value(const Value& v) {
  return read_with(v, kOptionalGoldilocks);
}
base::Result<std::vector<rig::Relation>, std::string> relations_from_value(const Value& v) {
  return read_with(v, kRelations);
}

// The three writers here emit a key followed by its value, so the caller must have an object open
// in the writer and must close it afterwards.
void effector_write_json(json::Writer& w, std::string_view key, const rig::Effector& e) {
  w.key(key);
  kEffector.write(w, e);
}
void channel_write_json(json::Writer& w, std::string_view key, const rig::Channel& c) {
  w.key(key);
  kChannel.write(w, c);
}
void limb_write_json(json::Writer& w, std::string_view key, const rig::Limb& l) {
  w.key(key);
  kLimb.write(w, l);
}

base::Result<double, std::string> controls_source_scale(const Value& stored) {
  // Validates the whole tree before giving one number, so an error in an unrelated branch also
  // makes this fail.
  PLIMO_TRY_ASSIGN(c, controls_read_valid(stored));
  return c.source_scale;
}

base::Result<Value, std::string> controls_with_source_scale(const Value& stored, double scale) {
  PLIMO_TRY_ASSIGN(c, controls_read_valid(stored));
  c.source_scale = scale;
  // Checked again after the change, so a scale that breaks the rules returns an error before any
  // output is made. The struct c serves only for this check; the result is built from the stored
  // value.
  PLIMO_TRY(controls_check(c));
  // Only the one member changes: keys this version does not know, and the stored form (object or
  // array), stay as they were.
  Value out = stored;
  // An object is changed by key and an array by position. With an array such as [true, 1.0, ...],
  // element 1 is sourceScale, following the field order of kControls. The size test guards the
  // index.
  if (json::Object* o = out.if_object()) {
    o->insert_or_assign("sourceScale", Value(scale));
  } else if (json::Array* a = out.if_array(); a != nullptr && a->size() > 1) {
    (*a)[1] = Value(scale);
  }
  return out;
}

ControlsReader::Read ControlsReader::read(std::uint32_t actor, const Value& stored) {
  auto c = controls_read_valid(stored);
  if (c) {
    // A good read clears the memory, so if the actor later returns to the same bad value, it is
    // logged again.
    reported_.erase(actor);
    return {std::move(*c), {}};
  }
  auto it = reported_.find(actor);
  // Logs on the first failure for this actor and whenever the rejected value differs from the
  // remembered one. Repeated reads of an unchanged bad tree therefore stay silent, though they
  // still return the error.
  if (it == reported_.end() || !(it->second == stored)) {
    base::log_warn(kLogTarget, "액터 " + std::to_string(actor) +
                                   ": 저장된 Rigwise 컨트롤을 쓸 수 없어 기본값으로 풀어요: " + c.error());
    // Keeps a full copy of the value, not just a flag, because the comparison above needs it on
    // the next read.
    reported_.insert_or_assign(actor, stored);
  }
  // The error text is moved out only here, after the log line has used it. The caller gets usable
  // defaults together with the reason.
  return {rig::controls_default(), std::move(c).error()};
}

// Drops the remembered value, so the next failing read for this actor is logged even when the
// value is the same. It also frees the stored copy.
void ControlsReader::forget(std::uint32_t actor) { reported_.erase(actor); }

rig::Goldilocks goldilocks_effective(const rig::Goldilocks& g) {
  rig::Goldilocks out = g;
  // With props off, the relations pass through untouched, including any with ids 18 or 19.
  if (!g.props) return out;
  for (std::uint32_t id : {18u, 19u}) {
    auto it =
        std::find_if(out.relations.begin(), out.relations.end(), [id](const rig::Relation& r) { return r.id == id; });
    if (it != out.relations.end()) {
      // An existing relation is only switched on and keeps its own distances. With id 18 stored as
      // disabled and id 19 absent, 18 comes out enabled with its stored nearCm, and 19 is appended
      // with prop_near_cm.
      it->enabled = true;
    } else {
      out.relations.push_back({id, true, g.prop_near_cm, g.prop_far_cm, 3.0});
    }
  }
  return out;
}

base::Status<std::string> goldilocks_effective_validate(const rig::Goldilocks& effective) {
  // 16 is also the number of relations goldilocks_block_build copies at most. The two limits must
  // change together, or accepted relations would be cut off.
  if (effective.relations.size() > 16) return unexpected(std::string(controls_json_text::kEffectiveRelations));
  return base::Ok{};
}

GoldilocksBlock goldilocks_block_build(const rig::Goldilocks& effective) {
  GoldilocksBlock b;
  // Clears the entire struct, padding and unused relation slots included, so equal settings give
  // equal bytes. It has to come before the assignments below.
  std::memset(&b, 0, sizeof b);
  b.version = 4;
  // The block carries its own version and byte size. A change to the layout of GoldilocksBlock
  // alters the size by itself only if sizeof changes, whereas the version is set by hand.
  b.size = sizeof b;
  b.enabled = effective.enabled ? 1u : 0u;
  // Keeps the copy inside the fixed array. Relations past the sixteenth would be dropped silently,
  // so run goldilocks_effective_validate first to get an error instead.
  const std::size_t n = std::min<std::size_t>(effective.relations.size(), 16);
  b.relationCount = static_cast<std::uint32_t>(n);
  b.acquireSeconds = effective.acquire_seconds;
  b.releaseSeconds = effective.release_seconds;
  b.maxGapSeconds = effective.max_gap_seconds;
  b.maxSampleGapSeconds = effective.max_sample_gap_seconds;
  for (std::size_t i = 0; i < n; ++i) {
    const rig::Relation& r = effective.relations[i];
    b.relations[i].id = r.id;
    b.relations[i].enabled = r.enabled ? 1u : 0u;
    b.relations[i].nearCm = r.near_cm;
    b.relations[i].farCm = r.far_cm;
    b.relations[i].hysteresisCm = r.hysteresis_cm;
  }
  b.maxRatePerSecond = effective.max_rate_per_second;
  b.reversalDeadband = effective.reversal_deadband;
  return b;
}

}  // namespace plimo::rigwise
