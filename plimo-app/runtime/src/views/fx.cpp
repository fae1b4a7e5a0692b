// Readers and writers of the playback filter settings.
#include "plimo/app/runtime/views/fx.hpp"

#include <cstdint>
#include <iterator>

#include "plimo/base/json_record.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::app::views {

namespace {

using core::FxSettings;
using core::FxStep;

// The position in this table is the field's id. It selects the case in read_field, the bit that
// detects duplicates and the place in the array form, so a new or moved name needs matching
// changes there.
constexpr std::string_view kFieldNames[] = {
    "step",         "smooth",       "smooth_window", "smooth_strength", "denoise", "denoise_min_cutoff",
    "denoise_beta", "denoise_first"};
constexpr std::size_t kFieldCount = std::size(kFieldNames);
// These positions are the case numbers in read_step_case; only index 1, "every", carries a
// payload.
constexpr std::string_view kStepNames[] = {"off", "every", "two_three", "three_four"};

// A number beyond the 32-bit range becomes an infinity of its sign; nothing is refused.
json::ReadOptions reader_options() {
  json::ReadOptions o;
  o.f32_overflow = json::F32Overflow::Infinity;
  return o;
}

// Reads the payload for a step already picked by name. For "every" with payload 3, n becomes 3 and
// out becomes every_n(3); without a payload it is refused. The count is read as an 8-bit unsigned
// integer.
bool read_step_case(json::ValueReader& r, std::size_t index, const json::Value* payload, FxForm form, FxStep& out) {
  if (index == 1) {
    if (payload == nullptr) return r.fail(json::invalid_type("unit variant", "newtype variant"));
    std::uint8_t n = 0;
    if (!json::IntCodec<std::uint8_t>{}.read(r, *payload, n)) return false;
    out = FxStep::every_n(n);
    return true;
  }
  // The other steps carry no data, so a missing payload or a JSON null is accepted. An empty
  // object passes only in the Command form: {"off": {}} is read there but refused in the Route
  // form.
  if (payload != nullptr && !payload->is_null()) {
    const json::Object* o = payload->if_object();
    const bool empty_map = o != nullptr && o->empty();
    if (!(empty_map && form == FxForm::Command)) return r.fail(json::invalid_type(json::describe(*payload), "unit"));
  }
  switch (index) {
    case 0:
      out = FxStep::off();
      break;
    case 2:
      out = FxStep::two_three();
      break;
    // Index 3 lands here, as 1 was handled above and the index is a position in kStepNames.
    default:
      out = FxStep::three_four();
      break;
  }
  return true;
}

// read_tagged matches the name against kStepNames and hands the position to the callback, which
// applies the rules of the chosen form.
bool read_step(json::ValueReader& r, const json::Value& v, FxForm form, FxStep& out) {
  return json::read_tagged(
      r, v, std::span<const std::string_view>(kStepNames),
      [&](std::size_t index, const json::Value* payload) { return read_step_case(r, index, payload, form, out); });
}

// Ids follow kFieldNames. The default case takes 7, and would also take anything larger, so
// callers must rule out the "unknown" id 8 first.
bool read_field(json::ValueReader& r, std::size_t id, const json::Value& v, FxForm form, FxSettings& out) {
  switch (id) {
    case 0:
      return read_step(r, v, form, out.step);
    case 1:
      return json::BoolCodec{}.read(r, v, out.smooth);
    case 2:
      return json::IntCodec<std::uint32_t>{}.read(r, v, out.smooth_window);
    case 3:
      return json::F32Codec{}.read(r, v, out.smooth_strength);
    case 4:
      return json::BoolCodec{}.read(r, v, out.denoise);
    case 5:
      return json::F32Codec{}.read(r, v, out.denoise_min_cutoff);
    case 6:
      return json::F32Codec{}.read(r, v, out.denoise_beta);
    default:
      return json::BoolCodec{}.read(r, v, out.denoise_first);
  }
}

// Gives each read its own reader and a default-constructed result. On failure only the error
// message is returned and the partly filled result is dropped.
template <class T, class Fn>
FxResult<T> run(Fn&& fn) {
  json::ValueReader r(reader_options());
  T out{};
  if (!fn(r, out)) return base::unexpected(r.error().message);
  return out;
}

const char* step_name(FxStep::Kind k) {
  switch (k) {
    case FxStep::Kind::Every:
      return "every";
    case FxStep::Kind::TwoThree:
      return "two_three";
    case FxStep::Kind::ThreeFour:
      return "three_four";
    // Off leaves the switch and shares the final return, so the function has a result on each
    // path.
    case FxStep::Kind::Off:
      break;
  }
  return "off";
}

}  // namespace

// Accepts an object by name or, when the write option is off, an array by position. The output is
// reset first, so fields that are not given keep their defaults. After a failure it may hold the
// fields read before the error, so it should not be used then.
bool fx_settings_read(json::ValueReader& r, const json::Value& v, FxForm form, FxSettings& out) {
  out = FxSettings{};
  if (const json::Object* o = v.if_object()) {
    std::uint32_t seen = 0;
    for (const json::Member& m : *o) {
      const std::size_t id = fx_settings_field_id(m.key);
      if (id == kFieldCount) {
        // Unknown keys are an error only with the write option; otherwise they are skipped and
        // their values are not looked at.
        if (r.options().write) return r.fail(json::unknown_field(m.key, kFieldNames));
        continue;
      }
      // One bit per field id: "denoise" has id 4 and so uses bit 16. A second "denoise" finds that
      // bit set and is refused instead of overwriting the first.
      const std::uint32_t bit = 1u << id;
      if ((seen & bit) != 0) return r.fail(json::duplicate_field(kFieldNames[id]));
      seen |= bit;
      if (!read_field(r, id, m.value, form, out)) {
        // The field name is given to the reader before the failure is passed up, while it is still
        // known here.
        r.name_number(kFieldNames[id]);
        r.failed_under(kFieldNames[id]);
        return false;
      }
    }
    return true;
  }
  const json::Array* a = v.if_array();
  if (a != nullptr && !r.options().write) {
    // The position is the field id: ["off", true] sets step and smooth, and the other six fields
    // keep their defaults.
    for (std::size_t k = 0; k < a->size() && k < kFieldCount; ++k) {
      if (!read_field(r, k, (*a)[k], form, out)) {
        r.name_number(kFieldNames[k]);
        return false;
      }
    }
    // Checked after the first eight elements are read, so a bad value among them is reported
    // before the excess length.
    if (a->size() > kFieldCount) {
      return r.fail(json::invalid_length(
          a->size(), form == FxForm::Command ? "8 elements in sequence" : "fewer elements in array"));
    }
    return true;
  }
  return r.fail(json::invalid_type(json::describe(v), "struct FxSettings"));
}

// Uses the Command form, which tolerates an empty object as the payload of a step without data.
FxResult<FxSettings> fx_settings_from_content(const json::Value& v) {
  return run<FxSettings>(
      [&](json::ValueReader& r, FxSettings& out) { return fx_settings_read(r, v, FxForm::Command, out); });
}

// Uses the Route form, which is stricter about step payloads and words the array length error
// differently.
FxResult<FxSettings> fx_settings_from_value(const json::Value& v) {
  return run<FxSettings>(
      [&](json::ValueReader& r, FxSettings& out) { return fx_settings_read(r, v, FxForm::Route, out); });
}

// An unknown key yields 8, one past the last id, not an error; fx_settings_read tests for exactly
// that value.
std::size_t fx_settings_field_id(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == key) return i;
  }
  return kFieldCount;
}

// Needs no UTF-8 check: the comparison is by bytes and the names are ASCII, so malformed input
// matches none and yields 8.
std::size_t fx_settings_field_id_from_bytes(std::string_view bytes) { return fx_settings_field_id(bytes); }

FxResult<FxStep> fx_step_from_content(const json::Value& v) {
  return run<FxStep>([&](json::ValueReader& r, FxStep& out) { return read_step(r, v, FxForm::Command, out); });
}

FxResult<FxStep> fx_step_from_value(const json::Value& v) {
  return run<FxStep>([&](json::ValueReader& r, FxStep& out) { return read_step(r, v, FxForm::Route, out); });
}

// The name is resolved first, so an unknown name is reported whatever the payload is. A null
// payload pointer means the step was given by name alone.
FxResult<FxStep> fx_step_variant_from_value(std::string_view name, const json::Value* payload) {
  auto index = fx_step_variant_id(name);
  if (!index) return base::unexpected(std::move(index).error());
  return run<FxStep>(
      [&](json::ValueReader& r, FxStep& out) { return read_step_case(r, *index, payload, FxForm::Route, out); });
}

FxResult<std::size_t> fx_step_variant_id(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kStepNames); ++i) {
    if (kStepNames[i] == name) return i;
  }
  return base::unexpected(json::unknown_variant(name, kStepNames));
}

// Malformed bytes cannot match a name, so they go straight to the error, converted lossily so that
// the message is valid text.
FxResult<std::size_t> fx_step_variant_id_from_bytes(std::string_view bytes) {
  if (base::utf8_valid(bytes)) return fx_step_variant_id(bytes);
  return base::unexpected(json::unknown_variant(base::utf8_lossy(bytes), kStepNames));
}

// A step with a count becomes an object, {"every": 3}, and the others a plain string such as
// "off". These are the same names that kStepNames accepts on reading.
json::Value fx_settings_to_value(const FxSettings& fx) {
  json::Object o;
  o.reserve(kFieldCount);
  if (fx.step.kind == FxStep::Kind::Every) {
    json::Object step;
    step.insert_or_assign("every", fx.step.every);
    o.insert_or_assign("step", std::move(step));
  } else {
    o.insert_or_assign("step", step_name(fx.step.kind));
  }
  o.insert_or_assign("smooth", fx.smooth);
  o.insert_or_assign("smooth_window", fx.smooth_window);
  o.insert_or_assign("smooth_strength", fx.smooth_strength);
  o.insert_or_assign("denoise", fx.denoise);
  o.insert_or_assign("denoise_min_cutoff", fx.denoise_min_cutoff);
  o.insert_or_assign("denoise_beta", fx.denoise_beta);
  o.insert_or_assign("denoise_first", fx.denoise_first);
  return o;
}

// Writes the same shape and key order as fx_settings_to_value directly as text, so both must
// change together.
void fx_settings_to_json(json::Writer& w, const FxSettings& fx) {
  w.begin_object();
  w.key("step");
  if (fx.step.kind == FxStep::Kind::Every) {
    w.begin_object();
    w.key("every");
    // The count is written only for this kind; for the other kinds fx.step.every is ignored.
    w.u64(fx.step.every);
    w.end_object();
  } else {
    w.string(step_name(fx.step.kind));
  }
  w.key("smooth");
  w.boolean(fx.smooth);
  w.key("smooth_window");
  w.u64(fx.smooth_window);
  w.key("smooth_strength");
  w.f32(fx.smooth_strength);
  w.key("denoise");
  w.boolean(fx.denoise);
  w.key("denoise_min_cutoff");
  w.f32(fx.denoise_min_cutoff);
  w.key("denoise_beta");
  w.f32(fx.denoise_beta);
  w.key("denoise_first");
  w.boolean(fx.denoise_first);
  w.end_object();
}

}  // namespace plimo::app::views
