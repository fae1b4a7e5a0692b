// The playback filter settings readers of the player command and of the route body.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "plimo/app/runtime/views/fx.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::app::views {
namespace {

using core::FxSettings;
using core::FxStep;

// Parses a test input. A bad input marks the test as failed and prints the text, but a default
// value is returned so that the test can go on; the ASSERT macros can't be used here because they
// need a function that returns void.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : json::Value();
}

FxSettings defaults() { return FxSettings{}; }

// Pins the defaults that the other tests build on: a field missing from the input is expected to
// have the value listed here.
TEST(ViewsFx, DefaultsMatchTheDocumentedValues) {
  const FxSettings d;
  EXPECT_EQ(d.step, FxStep::off());
  EXPECT_FALSE(d.smooth);
  EXPECT_EQ(d.smooth_window, 5u);
  EXPECT_EQ(d.smooth_strength, 1.0f);
  EXPECT_FALSE(d.denoise);
  EXPECT_EQ(d.denoise_min_cutoff, 1.0f);
  // Compared by bits, so that even a neighbouring float would fail. 0x3D4CCCCD is the float
  // nearest to 0.05.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(d.denoise_beta), 0x3D4CCCCDu);
  EXPECT_FALSE(d.denoise_first);
}

// An input that both readers must accept, and the settings that both must give for it.
struct ReadCase {
  const char* input;
  FxSettings expected;
};

// Starts from the defaults and lets the case change only the fields its input names. The parameter
// is a plain function pointer, so the lambdas passed in can't capture anything.
FxSettings with(void (*edit)(FxSettings&)) {
  FxSettings s;
  edit(s);
  return s;
}

TEST(ViewsFx, BothReadersAcceptTheSameShapes) {
  // An object is read by key, an array by position, and whatever is not given keeps its default.
  // Unknown keys are skipped whatever they hold, and keys are case-sensitive, so "Smooth" changes
  // nothing. Float fields take integers too, and a number too large for a float, such as 1e300,
  // becomes infinity instead of an error.
  const ReadCase cases[] = {
      {"{}", defaults()},
      {"[]", defaults()},
      {R"({"Smooth": true, "other": {"x": [1, 2]}, "extra": [1]})", defaults()},
      {R"({"step": "off"})", defaults()},
      {R"({"step": {"off": null}})", defaults()},
      {R"({"step": {"every": 3}})", with([](FxSettings& s) { s.step = FxStep::every_n(3); })},
      {R"({"step": {"every": 0}})", with([](FxSettings& s) { s.step = FxStep::every_n(0); })},
      {R"({"step": {"every": 255}})", with([](FxSettings& s) { s.step = FxStep::every_n(255); })},
      {R"({"step": "two_three"})", with([](FxSettings& s) { s.step = FxStep::two_three(); })},
      {R"({"step": {"three_four": null}})", with([](FxSettings& s) { s.step = FxStep::three_four(); })},
      {R"({"smooth_strength": 2})", with([](FxSettings& s) { s.smooth_strength = 2.0f; })},
      {R"({"smooth_strength": -0.5, "denoise_beta": 0.1})", with([](FxSettings& s) {
         // The readers check types, not sensible ranges for a float: a negative strength is stored
         // as it is.
         s.smooth_strength = -0.5f;
         s.denoise_beta = 0.1f;
       })},
      {R"({"denoise_min_cutoff": 1e300})",
       with([](FxSettings& s) { s.denoise_min_cutoff = std::numeric_limits<float>::infinity(); })},
      {R"({"denoise_min_cutoff": -1e300})",
       with([](FxSettings& s) { s.denoise_min_cutoff = -std::numeric_limits<float>::infinity(); })},
      {R"({"denoise_beta": 18446744073709551615})",
       with([](FxSettings& s) { s.denoise_beta = 18446744073709551615.0f; })},
      {R"({"smooth_window": 4294967295, "denoise_first": true, "denoise": true, "smooth": true})",
       with([](FxSettings& s) {
         // 4294967295 is the largest value that fits 32 bits. One more is refused in the failure
         // table below.
         s.smooth_window = 4294967295u;
         s.denoise_first = true;
         s.denoise = true;
         s.smooth = true;
       })},
      {R"(["off"])", defaults()},
      {R"([{"every": 2}, true, 7])", with([](FxSettings& s) {
         // The array's places are step, smooth, smooth_window and so on in field order. Only three
         // are given here, so the other five fields keep their defaults.
         s.step = FxStep::every_n(2);
         s.smooth = true;
         s.smooth_window = 7;
       })},
      {R"(["three_four", false, 5, 0.5, true, 2, 0.25, true])", with([](FxSettings& s) {
         // All eight places are given. The second and third, false and 5, equal the defaults and
         // so need no line here.
         s.step = FxStep::three_four();
         s.smooth_strength = 0.5f;
         s.denoise = true;
         s.denoise_min_cutoff = 2.0f;
         s.denoise_beta = 0.25f;
         s.denoise_first = true;
       })},
  };
  // One parsed value goes through both readers. The ASSERT stands before each dereference because
  // a failed result holds no settings to read.
  for (const ReadCase& c : cases) {
    const json::Value v = parse(c.input);
    auto command = fx_settings_from_content(v);
    ASSERT_TRUE(command) << c.input << ": " << command.error();
    EXPECT_EQ(*command, c.expected) << c.input;
    auto route = fx_settings_from_value(v);
    ASSERT_TRUE(route) << c.input << ": " << route.error();
    EXPECT_EQ(*route, c.expected) << c.input;
  }
}

// The two null pointers mean different things: a null command says that the player command accepts
// the input, a null route says that the route gives the command's text. A row must therefore have
// at least one text, or there is nothing to compare the route's error with.
struct FailCase {
  const char* input;
  const char* command;  // the player command's message
  const char* route;    // the route's; nullptr: the same
};

TEST(ViewsFx, FailuresAreTheReaderTexts) {
  // An integer out of range is an invalid value, as 256 or -1 for a u8. A number written with a
  // point or an exponent is an invalid type even when it is whole, so 5.0 and 1e3 are refused for
  // a u32, the latter reported as 1000.0. A step object must have exactly one key, and the bare
  // string "every" fails because that step needs a number.
  const FailCase cases[] = {
      {"null", "invalid type: null, expected struct FxSettings", nullptr},
      {"true", "invalid type: boolean `true`, expected struct FxSettings", nullptr},
      {"3", "invalid type: integer `3`, expected struct FxSettings", nullptr},
      {R"("fx")", "invalid type: string \"fx\", expected struct FxSettings", nullptr},
      {R"({"step": "every"})", "invalid type: unit variant, expected newtype variant", nullptr},
      {R"({"step": {"every": 256}})", "invalid value: integer `256`, expected u8", nullptr},
      {R"({"step": {"every": -1}})", "invalid value: integer `-1`, expected u8", nullptr},
      {R"({"step": {"every": 2.0}})", "invalid type: floating point `2.0`, expected u8", nullptr},
      {R"({"step": {"every": null}})", "invalid type: null, expected u8", nullptr},
      {R"({"step": {"every": "2"}})", "invalid type: string \"2\", expected u8", nullptr},
      {R"({"step": {"off": 1}})", "invalid type: integer `1`, expected unit", nullptr},
      {R"({"step": {"off": [1]}})", "invalid type: sequence, expected unit", nullptr},
      {R"({"step": {"two_three": {}}})", nullptr, "invalid type: map, expected unit"},
      {R"({"step": {}})", "invalid value: map, expected map with a single key", nullptr},
      {R"({"step": {"off": null, "every": 2}})", "invalid value: map, expected map with a single key", nullptr},
      {R"({"step": 1})", "invalid type: integer `1`, expected string or map", nullptr},
      {R"({"step": ["off"]})", "invalid type: sequence, expected string or map", nullptr},
      {R"({"step": null})", "invalid type: null, expected string or map", nullptr},
      {R"({"step": "Off"})", "unknown variant `Off`, expected one of `off`, `every`, `two_three`, `three_four`",
       nullptr},
      {R"({"step": {"Every": 3}})",
       "unknown variant `Every`, expected one of `off`, `every`, `two_three`, `three_four`", nullptr},
      {R"({"step": {"stop": "x"}})",
       "unknown variant `stop`, expected one of `off`, `every`, `two_three`, `three_four`", nullptr},
      {R"({"smooth_window": 5.0})", "invalid type: floating point `5.0`, expected u32", nullptr},
      {R"({"smooth_window": 1e3})", "invalid type: floating point `1000.0`, expected u32", nullptr},
      {R"({"smooth_window": -1})", "invalid value: integer `-1`, expected u32", nullptr},
      {R"({"smooth_window": 4294967296})", "invalid value: integer `4294967296`, expected u32", nullptr},
      {R"({"smooth": 1})", "invalid type: integer `1`, expected a boolean", nullptr},
      {R"({"smooth": null})", "invalid type: null, expected a boolean", nullptr},
      {R"({"denoise_beta": "0.1"})", "invalid type: string \"0.1\", expected f32", nullptr},
      {R"({"denoise_first": {}})", "invalid type: map, expected a boolean", nullptr},
      // The first failure in the object's order decides.
      {R"({"smooth": 1, "step": 3})", "invalid type: integer `1`, expected a boolean", nullptr},
      {"[1]", "invalid type: integer `1`, expected string or map", nullptr},
      {R"(["off", false, 5, 1, false, 1, 0.05, false, 9])", "invalid length 9, expected 8 elements in sequence",
       "invalid length 9, expected fewer elements in array"},
      // A failure among the eight fields comes before the length.
      {R"(["off", 1, 5, 1, false, 1, 0.05, false, 9])", "invalid type: integer `1`, expected a boolean", nullptr},
  };
  for (const FailCase& c : cases) {
    const json::Value v = parse(c.input);
    auto command = fx_settings_from_content(v);
    auto route = fx_settings_from_value(v);
    // A null command text marks an input that only the route refuses, so here the command has to
    // succeed.
    if (c.command != nullptr) {
      ASSERT_FALSE(command) << c.input;
      EXPECT_EQ(command.error(), c.command) << c.input;
    } else {
      EXPECT_TRUE(command) << c.input;
    }
    // The route's own text wins where the row has one, as for an array of nine elements, where
    // both readers refuse but word it differently.
    const char* route_text = c.route != nullptr ? c.route : c.command;
    ASSERT_FALSE(route) << c.input;
    EXPECT_EQ(route.error(), route_text) << c.input;
  }
}

// The readers differ here: for a step without data the command takes both null and {}, the route
// only null. "every" is not in the loop because it needs a number as its payload.
TEST(ViewsFx, CommandTakesAnEmptyObjectAsTheUnitPayload) {
  for (const char* step : {"off", "two_three", "three_four"}) {
    // For "off" this builds {"step": {"off": {}}}.
    const std::string text = std::string(R"({"step": {")") + step + R"(": {}}})";
    auto command = fx_settings_from_content(parse(text));
    ASSERT_TRUE(command) << text << ": " << command.error();
    auto route = fx_settings_from_value(parse(text));
    ASSERT_FALSE(route) << text;
    EXPECT_EQ(route.error(), "invalid type: map, expected unit");
  }
}

// Checks the step readers without the settings around them, then the lookups that turn a variant
// or field name into its number.
TEST(ViewsFx, StepReadersAndNames) {
  EXPECT_EQ(fx_step_from_value(parse(R"({"every": 4})")).value(), FxStep::every_n(4));
  EXPECT_EQ(fx_step_from_content(parse(R"({"off": {}})")).value(), FxStep::off());
  EXPECT_EQ(fx_step_from_value(parse(R"({"off": {}})")).error(), "invalid type: map, expected unit");

  const json::Value two(2);
  // The payload is passed by pointer, and a null pointer stands for a step given as a bare string.
  // That is not the same as a JSON null payload, which for "every" fails with "invalid type: null,
  // expected u8".
  EXPECT_EQ(fx_step_variant_from_value("every", &two).value(), FxStep::every_n(2));
  EXPECT_EQ(fx_step_variant_from_value("every", nullptr).error(),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(fx_step_variant_from_value("three_four", nullptr).value(), FxStep::three_four());
  // The payload is present, yet the error speaks only of the misspelled name.
  EXPECT_EQ(fx_step_variant_from_value("thre_four", &two).error(),
            "unknown variant `thre_four`, expected one of `off`, `every`, `two_three`, `three_four`");

  // The ids follow the order of the names in the error text: off is 0, every 1, two_three 2,
  // three_four 3. Reordering the variants would change them.
  EXPECT_EQ(fx_step_variant_id("off").value(), 0u);
  EXPECT_EQ(fx_step_variant_id("three_four").value(), 3u);
  EXPECT_EQ(fx_step_variant_id_from_bytes("two_three").value(), 2u);
  // The byte 0xFF can't occur in UTF-8. The message shows the replacement character U+FFFD in its
  // place, whose bytes are EF BF BD, so the error text itself stays valid UTF-8.
  EXPECT_EQ(fx_step_variant_id_from_bytes("a\xff").error(),
            "unknown variant `a\xEF\xBF\xBD`, expected one of `off`, `every`, `two_three`, `three_four`");

  // The eight fields have the ids 0 to 7 in their written order. A name that matches none gives 8
  // and no error, in line with the readers skipping unknown keys.
  EXPECT_EQ(fx_settings_field_id("step"), 0u);
  EXPECT_EQ(fx_settings_field_id("denoise_first"), 7u);
  EXPECT_EQ(fx_settings_field_id("Step"), 8u);
  EXPECT_EQ(fx_settings_field_id_from_bytes("denoise_beta"), 6u);
}

// The two forms differ only in the digits of their floats: 0.1f is 0.10000000149011612 in the
// value form and 0.1 in the text form. Both must lead back to the same float.
TEST(ViewsFx, WrittenSettingsReadBackTheSame) {
  FxSettings s;
  s.step = FxStep::every_n(3);
  s.smooth = true;
  s.smooth_window = 9;
  s.smooth_strength = 0.1f;
  s.denoise_beta = 0.3f;
  EXPECT_EQ(json::to_compact(fx_settings_to_value(s)),
            R"({"step":{"every":3},"smooth":true,"smooth_window":9,"smooth_strength":0.10000000149011612,)"
            R"("denoise":false,"denoise_min_cutoff":1.0,"denoise_beta":0.30000001192092896,"denoise_first":false})");
  std::string text;
  json::Writer w(text);
  fx_settings_to_json(w, s);
  EXPECT_EQ(text, R"({"step":{"every":3},"smooth":true,"smooth_window":9,"smooth_strength":0.1,"denoise":false,)"
                  R"("denoise_min_cutoff":1.0,"denoise_beta":0.3,"denoise_first":false})");
  // Runs each kind of step through the round trip, with 0 as the edge case of every_n.
  for (const FxStep& step : {FxStep::off(), FxStep::two_three(), FxStep::three_four(), FxStep::every_n(0)}) {
    FxSettings t = s;
    t.step = step;
    // The value form goes straight to the route reader.
    EXPECT_EQ(fx_settings_from_value(fx_settings_to_value(t)).value(), t);
    // The text form is parsed again and goes to the command reader, so the loop exercises both
    // writers and both readers. The comparison is exact, so no float may lose a bit on the way.
    EXPECT_EQ(fx_settings_from_content(parse([&] {
                std::string out;
                json::Writer tw(out);
                fx_settings_to_json(tw, t);
                return out;
              }()))
                  .value(),
              t);
  }
}

// The route's body record {fx}: the settings nested as a field, unknown keys refused.
struct FxBody {
  FxSettings fx;
};
// The field is read through kFxSettingsRoute, so a body follows the route's stricter rules for
// steps.
constexpr auto kFxBody =
    json::record<FxBody>("FxBody", json::required("fx", &FxBody::fx, kFxSettingsRoute)).refusing_unknown_keys();

TEST(ViewsFx, RouteCodecServesInABodyRecord) {
  auto ok = json::from_value_ref(parse(R"({"fx": {"smooth": true}})"), kFxBody);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->fx.smooth);
  // fx is required: a body without it is an error, although an empty settings object alone would
  // be read as the defaults.
  EXPECT_EQ(json::from_value_ref(parse("{}"), kFxBody).error().message, "missing field `fx`");
  EXPECT_EQ(json::from_value_ref(parse(R"({"fx": {}, "x": 1})"), kFxBody).error().message,
            "unknown field `x`, expected `fx`");
  // The command reader would take this payload. The refusal shows that the nested field is read by
  // the route's rules.
  EXPECT_EQ(json::from_value_ref(parse(R"({"fx": {"step": {"off": {}}}})"), kFxBody).error().message,
            "invalid type: map, expected unit");
  // A null fx counts as present, so the error comes from reading the settings and is not the
  // missing-field text.
  EXPECT_EQ(json::from_value_ref(parse(R"({"fx": null})"), kFxBody).error().message,
            "invalid type: null, expected struct FxSettings");
}

}  // namespace
}  // namespace plimo::app::views
