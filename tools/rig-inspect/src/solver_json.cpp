/*
 * Builds the JSON value that shows what a character rig gives the solver: controls, targets,
 * parameters and, when frames are supplied, a calibrated skeleton description. Frames text is
 * parsed first, and a parse error there fails the whole call. Later refusals become error objects
 * under their own keys, so the other results still appear. Calibration runs as a chain from frame
 * checks through a median pose and a source skeleton to the description, and stops at the first
 * step that has no input. Targets need the rig's setup, and parameters need valid controls.
 */
#include "solver_json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/rig/calibration_input.hpp"
#include "plimo/rig/solver_skeleton.hpp"

namespace plimo::tools {
namespace {

using base::unexpected;
using base::json::Array;
using base::json::Object;
using base::json::Value;

// Casts every element to double, so integers up to 2 to the power 53 stay exact. The result is one
// flat array, whatever grouping the values have.
template <class T>
Value numbers(const T& values) {
  Array a;
  for (auto v : values) a.emplace_back(static_cast<double>(v));
  return a;
}

// Takes the place of a result that could not be made; a reader tells the two apart by the error
// key. The text is copied, so the caller's string may go away afterwards.
Value error_value(std::string_view text) {
  Object o;
  o.insert_or_assign("error", std::string(text));
  return o;
}

// One captured pose of 23 entries: 69 positions are 23 times 3, 92 rotations are 23 times 4, and
// there is one status each.
struct Frame {
  std::array<double, 69> positions{};
  std::array<double, 92> rotations{};
  std::array<std::int32_t, 23> status{};
};

// Demands exactly N entries, and returns false for a missing key, a non-array or an entry of
// another type. On false, out may already be partly overwritten, so the caller must discard it.
template <std::size_t N>
bool read_numbers(const Value* v, std::array<double, N>& out) {
  if (v == nullptr || v->if_array() == nullptr || v->if_array()->size() != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const Value& x = (*v->if_array())[i];
    // null stands for a value that is not finite.
    if (x.is_null()) {
      out[i] = std::nan("");
    } else if (x.is_number()) {
      out[i] = x.as_f64();
    } else {
      return false;
    }
  }
  return true;
}

// An absent hip height stays empty and is passed on that way to the source skeleton step, while an
// absent scale counts as 1.
struct Frames {
  std::vector<Frame> frames;
  std::optional<double> hip_height;
  double source_scale = 1.0;
};

// Accepts either a bare array of frames or an object with frames and the optional hipHeight and
// sourceScale, where null counts as absent. One malformed frame rejects the whole text, unlike a
// well-formed frame that merely fails the pose check later.
base::Result<Frames, std::string> parse_frames(std::string_view text) {
  auto doc = base::json::parse(text);
  if (!doc) return unexpected("calibration frames: " + doc.error().text());
  Frames out;
  // Points into doc, which therefore has to stay alive until the loop below is done.
  const Value* list = &*doc;
  if (const Object* o = doc->if_object()) {
    list = o->find("frames");
    if (const Value* h = o->find("hipHeight"); h != nullptr && !h->is_null()) {
      if (!h->is_number()) return unexpected(std::string("calibration frames: hipHeight is not a number"));
      out.hip_height = h->as_f64();
    }
    if (const Value* s = o->find("sourceScale"); s != nullptr && !s->is_null()) {
      if (!s->is_number()) return unexpected(std::string("calibration frames: sourceScale is not a number"));
      out.source_scale = s->as_f64();
    }
  }
  if (list == nullptr || list->if_array() == nullptr) {
    return unexpected(std::string("calibration frames: expected an array of frames"));
  }
  for (const Value& f : *list->if_array()) {
    const Object* o = f.if_object();
    Frame frame;
    std::array<double, 23> status{};
    if (o == nullptr || !read_numbers(o->find("positions"), frame.positions) ||
        !read_numbers(o->find("rotations"), frame.rotations) || !read_numbers(o->find("status"), status)) {
      // The count of frames accepted so far is the zero-based index of the failing one: a bad
      // third frame is reported as frame 2.
      return unexpected("calibration frames: frame " + std::to_string(out.frames.size()) +
                        " needs positions (69), rotations (92) and status (23) as numbers");
    }
    // Converting a double outside the int32 range is undefined, so the bounds are tested before
    // the cast. For example, 2.7 becomes 2, while 3e9 and a null read as NaN both become 0.
    for (std::size_t i = 0; i < 23; ++i) {
      frame.status[i] =
          std::isfinite(status[i]) && status[i] >= -1e9 && status[i] <= 1e9 ? static_cast<std::int32_t>(status[i]) : 0;
    }
    out.frames.push_back(frame);
  }
  return out;
}

Value description_value(const rig::SkeletonDescription& d) {
  Object o;
  o.insert_or_assign("sourceOffsets", numbers(d.source_offsets));
  o.insert_or_assign("characterOffsets", numbers(d.character_offsets));
  o.insert_or_assign("builderValues", numbers(d.builder_values));
  o.insert_or_assign("builderExtra", numbers(d.builder_extra));
  o.insert_or_assign("characterFrames", numbers(d.character_frames));
  o.insert_or_assign("characterWorldOffsets", numbers(d.character_world_offsets));
  o.insert_or_assign("restTables", numbers(d.rest_tables));
  o.insert_or_assign("sourceHeight", d.source_height);
  o.insert_or_assign("characterHipHeight", d.character_hip_height);
  o.insert_or_assign("sourceScale", d.source_scale);
  o.insert_or_assign("layoutFlags", d.layout_flags);
  o.insert_or_assign("jointCount", d.joint_count);
  return o;
}

// The frames array gets one entry per input frame in input order, either ok or an error, so its
// indexes match the input. passed holds just the accepted poses, and its indexes do not.
Value calibration_value(const rig::CharacterRig& rig, const rig::Controls& controls, const Frames& in) {
  Object o;
  Array checks;
  std::vector<rig::Body23Offsets> passed;
  for (const Frame& f : in.frames) {
    auto r = rig::body23_frame_check(f.positions, f.rotations, f.status);
    if (r) {
      passed.push_back(*r);
      Object ok;
      ok.insert_or_assign("ok", true);
      checks.push_back(std::move(ok));
    } else {
      checks.push_back(error_value(r.error()));
    }
  }
  o.insert_or_assign("frames", std::move(checks));
  // Reached with an empty input as well as when every frame is refused; without a pose there is no
  // median, so the checks are the whole answer.
  if (passed.empty()) return o;
  const rig::Body23Offsets median = rig::body23_median_pose(passed);
  // Finds the largest straight-line distance between an offset in a passed frame and the same
  // offset in the median. Each offset takes three consecutive values, so the last one, i = 22,
  // reads 66 to 68. A difference of (3, 4, 0) counts as 5.
  double deviation = 0;
  for (const auto& p : passed) {
    for (std::size_t i = 0; i < 23; ++i) {
      const double dx = p[i * 3] - median[i * 3], dy = p[i * 3 + 1] - median[i * 3 + 1],
                   dz = p[i * 3 + 2] - median[i * 3 + 2];
      deviation = std::max(deviation, std::sqrt(dx * dx + dy * dy + dz * dz));
    }
  }
  o.insert_or_assign("median", numbers(median));
  o.insert_or_assign("largestDeviationMm", deviation);
  auto source = rig::rig_source_from_body23(median, in.hip_height);
  if (!source) {
    o.insert_or_assign("source", error_value(source.error()));
    return o;
  }
  Object src;
  Array offsets;
  for (const auto& off : source->skeleton.offsets) offsets.push_back(numbers(off));
  src.insert_or_assign("ids", numbers(source->skeleton.ids));
  src.insert_or_assign("parents", numbers(source->skeleton.parents));
  src.insert_or_assign("offsets", std::move(offsets));
  src.insert_or_assign("hipHeight", source->hip_height);
  o.insert_or_assign("source", std::move(src));
  // Tested only now, so the source skeleton is still reported for a character that has no setup.
  if (!rig.setup) {
    o.insert_or_assign("description", error_value("the character has no rest setup"));
    return o;
  }
  auto d = rig::rig_solver_skeleton(*rig.setup, source->skeleton, source->hip_height, in.source_scale,
                                    controls.cm.bind_match_source);
  o.insert_or_assign("description", d ? description_value(*d) : error_value(d.error()));
  return o;
}

}  // namespace

base::Result<Value, std::string> solver_inputs_json(const rig::CharacterRig& rig, const rig::Controls& controls,
                                                    std::string_view frames_text) {
  // Stays empty when frames_text is empty, and then the result has no calibration key at all.
  std::optional<Frames> frames;
  if (!frames_text.empty()) {
    PLIMO_TRY_ASSIGN(parsed, parse_frames(frames_text));
    frames = std::move(parsed);
  }
  Object o;
  const auto valid = rig::controls_validate(controls);
  o.insert_or_assign("controls", valid ? Value(Object{}) : error_value(valid.error()));
  // Fills in the empty object inserted just above, so find cannot come back null here. The
  // controls member ends up with either valid or error, not both.
  if (valid) o.find("controls")->if_object()->insert_or_assign("valid", true);
  if (rig.setup) {
    // Tried even when validation failed; a refusal is then reported under targets and does not
    // stop the effector targets below.
    const auto targets = rig::controls_solver_targets(controls, rig.setup->roles, true);
    if (targets) {
      Object t;
      t.insert_or_assign("offsets", numbers(targets->offsets));
      t.insert_or_assign("rotations", numbers(targets->rotations));
      t.insert_or_assign("stableHipThreshold", targets->stable_hip_threshold);
      t.insert_or_assign("hipLevelCm", targets->hip_level_cm);
      t.insert_or_assign("weights", numbers(targets->weights));
      t.insert_or_assign("flags", targets->flags);
      t.insert_or_assign("rotationsPresent", targets->rotations_present);
      o.insert_or_assign("targets", std::move(t));
    } else {
      o.insert_or_assign("targets", error_value(targets.error()));
    }
    const auto effectors = rig::rig_effector_targets(rig.setup->roles, rig.setup->hip_height);
    if (effectors) {
      Object e;
      Array entries;
      for (const auto& entry : effectors->entries) {
        Object x;
        x.insert_or_assign("bone", entry.bone);
        x.insert_or_assign("kind", entry.kind);
        x.insert_or_assign("weight", entry.weight);
        entries.push_back(std::move(x));
      }
      e.insert_or_assign("entries", std::move(entries));
      e.insert_or_assign("scale", effectors->scale);
      e.insert_or_assign("boneCount", effectors->bone_count);
      o.insert_or_assign("effectorTargets", std::move(e));
    } else {
      o.insert_or_assign("effectorTargets", error_value(effectors.error()));
    }
  }
  // Parameters are derived from validated controls only; otherwise the key is left out and the
  // reason stands under controls.
  if (valid) o.insert_or_assign("params", numbers(rig::controls_solver_params(controls)));
  if (frames) o.insert_or_assign("calibration", calibration_value(rig, controls, *frames));
  return Value(std::move(o));
}

}  // namespace plimo::tools
