// The player command reader: object and array forms, exact failure texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "plimo/app/runtime/views/player_cmd.hpp"
#include "plimo/base/json_read.hpp"

namespace plimo::app::views {
namespace {

namespace pc = core::player_cmd;

// Feeds JSON texts to the player command reader and checks the variant and fields it gives, or its
// exact error text. A command is either an object with a "cmd" tag at any position, or an array
// with the tag first and the fields after it in order. Texts go through parse and then read; the
// last test goes one step further, through player_command_from_dto to the core command. A text
// that is not valid JSON is recorded here as a test failure, and the test goes on with a default
// json::Value.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : json::Value();
}

// The error text here comes from the command reader and not from the JSON parser, whose failures
// parse has already turned into test failures.
base::Result<PlayerCmdDto, std::string> read(const std::string& text) {
  return player_cmd_dto_from_value_ref(parse(text));
}

TEST(ViewsPlayerCmd, ReadsEveryVariant) {
  EXPECT_TRUE(std::holds_alternative<pc::Play>(read(R"({"cmd": "play"})").value()));
  // Keys the variant does not use are ignored, whatever they hold: a number here, a nested object
  // in the next check.
  EXPECT_TRUE(std::holds_alternative<pc::Pause>(read(R"({"cmd": "pause", "ms": 5})").value()));
  EXPECT_TRUE(std::holds_alternative<pc::Play>(read(R"({"cmd": "play", "x": {"deep": [1]}})").value()));

  // The tag may come after the fields, so the reader cannot count on knowing the variant when it
  // meets "ms".
  EXPECT_EQ(std::get<pc::Seek>(read(R"({"ms": 150, "cmd": "seek"})").value()).ms, 150.0);
  EXPECT_EQ(std::get<pc::Seek>(read(R"({"cmd": "seek", "ms": -250})").value()).ms, -250.0);
  // Keys match by exact case. Were "MS" taken for "ms", its true would be refused as not an f64.
  EXPECT_EQ(std::get<pc::Seek>(read(R"({"cmd": "seek", "ms": 12.75, "MS": true})").value()).ms, 12.75);

  // An integer is accepted for a float field, so a page may send 2 instead of 2.0.
  const float two = std::get<pc::Speed>(read(R"({"cmd": "speed", "speed": 2})").value()).speed;
  EXPECT_EQ(two, 2.0f);
  EXPECT_EQ(std::get<pc::Speed>(read(R"({"cmd": "speed", "speed": 1.1})").value()).speed, 1.1f);
  EXPECT_EQ(std::get<pc::Speed>(read(R"({"cmd": "speed", "speed": 0})").value()).speed, 0.0f);
  // A number too large for a float is not an error: -1e300 is a fine double but becomes minus
  // infinity when narrowed.
  EXPECT_EQ(std::get<pc::Speed>(read(R"({"cmd": "speed", "speed": -1e300})").value()).speed,
            -std::numeric_limits<float>::infinity());

  EXPECT_TRUE(std::get<pc::Loop>(read(R"({"cmd": "loop", "on": true})").value()).on);
  EXPECT_FALSE(std::get<pc::Loop>(read(R"({"cmd": "loop", "on": false})").value()).on);

  // "range" is the one field of a command object that may be left out; absent and null both mean
  // no range. Leaving out "ms", "speed", "on", "fx", "track" or "muted" is an error in the failure
  // table below.
  EXPECT_FALSE(std::get<pc::LoopRange>(read(R"({"cmd": "loop_range"})").value()).range);
  EXPECT_FALSE(std::get<pc::LoopRange>(read(R"({"cmd": "loop_range", "range": null})").value()).range);
  const auto range = std::get<pc::LoopRange>(read(R"({"cmd": "loop_range", "range": [100, 250.5]})").value()).range;
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, 100.0);
  EXPECT_EQ(range->second, 250.5);
  // From after to is the player's affair.
  EXPECT_EQ(std::get<pc::LoopRange>(read(R"({"cmd": "loop_range", "range": [9, -3]})").value()).range->second, -3.0);

  const auto fx = std::get<pc::Fx>(read(R"({"cmd": "fx", "fx": {"step": {"every": 2}, "smooth": true}})").value()).fx;
  EXPECT_EQ(fx.step, core::FxStep::every_n(2));
  EXPECT_TRUE(fx.smooth);
  // The text does not give smooth_window, so this is the default: filter settings may be sent in
  // part.
  EXPECT_EQ(fx.smooth_window, 5u);
  // The command form takes an empty object as a step without data.
  EXPECT_EQ(std::get<pc::Fx>(read(R"({"cmd": "fx", "fx": {"step": {"off": {}}}})").value()).fx.step,
            core::FxStep::off());

  const auto mute = std::get<pc::Mute>(read(R"({"cmd": "mute", "track": 0, "muted": true})").value());
  EXPECT_EQ(mute.track, 0u);
  EXPECT_TRUE(mute.muted);
  // 2^64 - 1, the largest std::size_t on a 64-bit platform. A double cannot hold it exactly, so
  // the track must be read as an integer all the way.
  EXPECT_EQ(std::get<pc::Mute>(read(R"({"muted": false, "track": 18446744073709551615, "cmd": "mute"})").value()).track,
            std::numeric_limits<std::size_t>::max());
}

TEST(ViewsPlayerCmd, ArrayForm) {
  EXPECT_EQ(std::get<pc::Seek>(read(R"(["seek", 250])").value()).ms, 250.0);
  EXPECT_TRUE(std::holds_alternative<pc::Play>(read(R"(["play"])").value()));
  // In the array form the null has to be there: ["loop_range"] alone is refused with "invalid
  // length 0", although the object form may drop the key.
  EXPECT_FALSE(std::get<pc::LoopRange>(read(R"(["loop_range", null])").value()).range);
  EXPECT_EQ(std::get<pc::LoopRange>(read(R"(["loop_range", [1, 2]])").value()).range->second, 2.0);
  const auto mute = std::get<pc::Mute>(read(R"(["mute", 3, true])").value());
  EXPECT_EQ(mute.track, 3u);
  EXPECT_TRUE(mute.muted);
  // Just the command itself may be an array; the filter settings inside it must still be an
  // object.
  EXPECT_TRUE(std::get<pc::Fx>(read(R"(["fx", {"step": "two_three", "smooth": true}])").value()).fx.smooth);
  // The filters a page sends are read as it meant them, or refused: never their defaults.
  EXPECT_EQ(read(R"(["fx", ["two_three", true]])").error(), "invalid type: sequence, expected struct FxSettings");
  // Unlike the command object, which ignores keys it does not know, the filter settings refuse
  // them, so a misspelt name cannot pass unnoticed.
  EXPECT_EQ(read(R"(["fx", {"Smoothing": true}])").error(),
            "unknown field `Smoothing`, expected one of `step`, `smooth`, `smooth_window`, `smooth_strength`, "
            "`denoise`, `denoise_min_cutoff`, `denoise_beta`, `denoise_first`");
}

// One input and the error it must give. A null message means the input must be accepted, and a
// message that starts with "unknown variant" holds just the beginning, which the loop completes
// with the list of tags.
struct FailCase {
  const char* input;
  const char* message;
};

TEST(ViewsPlayerCmd, FailuresAreTheReaderTexts) {
  // The tags in the order the reader lists them. A new variant has to be added here and to the
  // tags in the last test.
  const char* kUnknown = "expected one of `play`, `pause`, `seek`, `speed`, `loop`, `loop_range`, `fx`, `mute`";
  // When an input is wrong in two ways, the rows fix which error wins. Elements are read in order
  // before surplus ones are counted, so ["seek", true, 2] reports the boolean and not the length.
  // The tag is not counted: ["seek", 1, 2] has length 2. Too few and too many elements have
  // different wording. 1e2 counts as floating point 100.0 and is no valid track, and with both
  // mute fields absent `track` is the one named.
  const FailCase cases[] = {
      {"null", "invalid type: null, expected internally tagged enum PlayerCmdDto"},
      {R"("play")", "invalid type: string \"play\", expected internally tagged enum PlayerCmdDto"},
      {"7", "invalid type: integer `7`, expected internally tagged enum PlayerCmdDto"},
      {"-7", "invalid type: integer `-7`, expected internally tagged enum PlayerCmdDto"},
      {"1.5", "invalid type: floating point `1.5`, expected internally tagged enum PlayerCmdDto"},
      {"false", "invalid type: boolean `false`, expected internally tagged enum PlayerCmdDto"},
      {"{}", "missing field `cmd`"},
      {R"({"Cmd": "play"})", "missing field `cmd`"},
      {"[]", "missing field `cmd`"},
      {R"({"cmd": 3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"cmd": null})", "invalid type: null, expected variant identifier"},
      {R"({"cmd": ["play"]})", "invalid type: sequence, expected variant identifier"},
      {R"([{"cmd": "play"}])", "invalid type: map, expected variant identifier"},
      {R"({"cmd": "seek"})", "missing field `ms`"},
      {R"({"cmd": "seek", "ms": true})", "invalid type: boolean `true`, expected f64"},
      {R"({"cmd": "seek", "ms": "1"})", "invalid type: string \"1\", expected f64"},
      {R"({"cmd": "speed"})", "missing field `speed`"},
      {R"({"cmd": "speed", "speed": null})", "invalid type: null, expected f32"},
      {R"({"cmd": "loop", "on": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"cmd": "loop"})", "missing field `on`"},
      {R"({"cmd": "loop_range", "range": [100]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"cmd": "loop_range", "range": []})", "invalid length 0, expected a tuple of size 2"},
      {R"({"cmd": "loop_range", "range": [1, 2, 3]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"cmd": "loop_range", "range": {"from": 1}})", "invalid type: map, expected a tuple of size 2"},
      {R"({"cmd": "loop_range", "range": 5})", "invalid type: integer `5`, expected a tuple of size 2"},
      {R"({"cmd": "loop_range", "range": [1, null]})", "invalid type: null, expected f64"},
      {R"({"cmd": "loop_range", "range": [true]})", "invalid type: boolean `true`, expected f64"},
      {R"({"cmd": "fx"})", "missing field `fx`"},
      {R"({"cmd": "fx", "fx": null})", "invalid type: null, expected struct FxSettings"},
      {R"({"cmd": "fx", "fx": {"step": "every"}})", "invalid type: unit variant, expected newtype variant"},
      {R"({"cmd": "fx", "fx": [1, 2, 3, 4, 5, 6, 7, 8, 9]})", "invalid type: sequence, expected struct FxSettings"},
      {R"({"cmd": "fx", "fx": ["off", false, 5, 1, false, 1, 0.05, false, 9]})",
       "invalid type: sequence, expected struct FxSettings"},
      {R"({"cmd": "mute", "track": 0, "muted": true, "x": 1, "track2": -1})", nullptr},
      {R"({"cmd": "mute", "track": -1, "muted": true})", "invalid value: integer `-1`, expected usize"},
      {R"({"cmd": "mute", "track": 1.0, "muted": true})", "invalid type: floating point `1.0`, expected usize"},
      {R"({"cmd": "mute", "track": 1e2, "muted": true})", "invalid type: floating point `100.0`, expected usize"},
      {R"({"cmd": "mute", "track": "1", "muted": true})", "invalid type: string \"1\", expected usize"},
      {R"({"cmd": "mute", "track": 0})", "missing field `muted`"},
      {R"({"cmd": "mute"})", "missing field `track`"},
      {R"({"cmd": "mute", "muted": true})", "missing field `track`"},
      // The tag is read while the keys are walked, the fields afterwards.
      {R"({"ms": true, "cmd": "nope"})", "unknown variant `nope`, "},
      {R"({"cmd": "stop"})", "unknown variant `stop`, "},
      {R"({"cmd": "Play"})", "unknown variant `Play`, "},
      {R"({"cmd": ""})", "unknown variant ``, "},
      {R"(["seek"])", "invalid length 0, expected struct variant PlayerCmdDto::Seek with 1 element"},
      {R"(["seek", 1, 2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["seek", true, 2])", "invalid type: boolean `true`, expected f64"},
      {R"(["pause", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["play", 1, 2])", "invalid length 2, expected 0 elements in sequence"},
      {R"(["mute", 2])", "invalid length 1, expected struct variant PlayerCmdDto::Mute with 2 elements"},
      {R"(["mute"])", "invalid length 0, expected struct variant PlayerCmdDto::Mute with 2 elements"},
      {R"(["mute", -2])", "invalid value: integer `-2`, expected usize"},
      {R"(["mute", 1, true, 3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["loop_range"])", "invalid length 0, expected struct variant PlayerCmdDto::LoopRange with 1 element"},
      {R"(["speed"])", "invalid length 0, expected struct variant PlayerCmdDto::Speed with 1 element"},
      {R"(["loop"])", "invalid length 0, expected struct variant PlayerCmdDto::Loop with 1 element"},
      {R"(["fx"])", "invalid length 0, expected struct variant PlayerCmdDto::Fx with 1 element"},
      {R"([3])", "invalid type: integer `3`, expected variant identifier"},
      {R"(["jump", 1])", "unknown variant `jump`, "},
  };
  for (const FailCase& c : cases) {
    auto r = read(c.input);
    // Has to come before the message is copied, since a std::string must not be built from a null
    // pointer.
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << c.input;
      continue;
    }
    // An input that is wrongly accepted ends the test here, before an error is asked of a success.
    // A wrong text further down is recorded and the loop goes on to the next row.
    ASSERT_FALSE(r) << c.input;
    std::string expected = c.message;
    // For "stop" this gives "unknown variant `stop`, expected one of `play`, `pause`, ..." up to
    // `mute`.
    if (expected.starts_with("unknown variant")) expected += kUnknown;
    EXPECT_EQ(r.error(), expected) << c.input;
  }
}

TEST(ViewsPlayerCmd, VariantIndexAndPlayerCommand) {
  const char* tags[] = {"play", "pause", "seek", "speed", "loop", "loop_range", "fx", "mute"};
  for (std::size_t i = 0; i < 8; ++i) {
    // The index is the tag's place in the list above, from play at 0 to mute at 7, so moving a
    // variant changes the numbers.
    EXPECT_EQ(player_cmd_dto_variant_from_value(json::Value(tags[i])).value(), i) << tags[i];
  }
  // The same wording as the full reader gives for a tag that is not a string, such as {"cmd": 3}.
  EXPECT_EQ(player_cmd_dto_variant_from_value(json::Value(true)).error(),
            "invalid type: boolean `true`, expected variant identifier");

  // The DTO and the core command are both checked with the pc types, so the conversion must keep
  // the variant as well as its fields.
  const core::PlayerCommand seek = player_command_from_dto(read(R"({"cmd": "seek", "ms": 42})").value());
  ASSERT_TRUE(std::holds_alternative<pc::Seek>(seek));
  EXPECT_EQ(std::get<pc::Seek>(seek).ms, 42.0);
  // Read from the array form, to show that the core command does not depend on which form was
  // sent.
  const core::PlayerCommand mute = player_command_from_dto(read(R"(["mute", 4, true])").value());
  ASSERT_TRUE(std::holds_alternative<pc::Mute>(mute));
  EXPECT_EQ(std::get<pc::Mute>(mute).track, 4u);
  EXPECT_TRUE(std::holds_alternative<pc::Pause>(player_command_from_dto(read(R"(["pause"])").value())));
}

}  // namespace
}  // namespace plimo::app::views
