// Query parameters, field selection, patch key checks and the other shared route helpers.
#include <gtest/gtest.h>

#include <string>

#include "plimo/app/api/routes/helpers.hpp"
#include "plimo/app/api/routes/params.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/config/settings_codec.hpp"

namespace plimo::app::api {
namespace {

// Turns JSON written in a test into a value. It uses EXPECT_TRUE because ASSERT_TRUE returns from
// the function without a value and would not compile here. After a text that does not parse, the
// failure is recorded with that text and the test goes on with a default json::Value.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : json::Value();
}

// Three outcomes are kept apart: a number, a success whose value tests false for an empty or
// absent parameter, and an error for a text that is no number. So a true result alone does not say
// that a number was given.
TEST(ApiParams, QueryU64) {
  // "b" is 2^64 - 1, the largest value that fits, and "h" is one more, which has to be refused and
  // not wrap round to 0. One leading plus and leading zeros are accepted. "-0" is refused although
  // its value would fit, and "m" holds a full-width digit, whose UTF-8 bytes are not ASCII digits.
  const QueryMap q = {
      {"limit", ""}, {"a", "+5"}, {"b", "18446744073709551615"},   {"c", "007"}, {"d", "0"},  {"e", "-0"},
      {"f", "1.5"},  {"g", " 5"}, {"h", "18446744073709551616"},   {"i", "+"},   {"j", "5 "}, {"k", "0x10"},
      {"l", "++1"},  {"m", "１"}, {"n", "99999999999999999999999"}};
  EXPECT_FALSE(query_u64(q, "limit").value());
  EXPECT_FALSE(query_u64(q, "absent").value());
  EXPECT_EQ(query_u64(q, "a").value(), 5u);
  EXPECT_EQ(query_u64(q, "b").value(), 18446744073709551615u);
  EXPECT_EQ(query_u64(q, "c").value(), 7u);
  EXPECT_EQ(query_u64(q, "d").value(), 0u);
  for (const char* bad : {"e", "f", "g", "h", "i", "j", "k", "l", "m", "n"}) {
    auto r = query_u64(q, bad);
    // ASSERT ends the test here because the lines below read r.error(), which needs a failed
    // result. The expected message quotes the parameter's name, not the text it held.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, std::string("'") + bad + "'는 0 이상의 정수여야 해요.");
    EXPECT_FALSE(r.error().details);
  }
  // The name is matched exactly.
  EXPECT_FALSE(query_u64(QueryMap{{"Limit", "x"}}, "limit").value());
}

// The words match in any letter case but only as a whole: "truee" and " true" are errors, as
// nothing is trimmed or cut off. An empty or absent parameter is no error, as with query_u64.
TEST(ApiParams, QueryBool) {
  const QueryMap q = {{"a", "TRUE"},  {"b", "Yes"}, {"c", "ON"}, {"d", "1"},     {"e", "0"}, {"f", "oFf"},  {"g", "No"},
                      {"h", "false"}, {"i", ""},    {"j", "y"},  {"k", " true"}, {"l", "2"}, {"m", "truee"}};
  for (const char* t : {"a", "b", "c", "d"}) EXPECT_EQ(query_bool(q, t).value(), true) << t;
  // The value is compared with false itself; the empty and absent parameters below are tested with
  // EXPECT_FALSE instead, since they hold no answer at all.
  for (const char* f : {"e", "f", "g", "h"}) EXPECT_EQ(query_bool(q, f).value(), false) << f;
  EXPECT_FALSE(query_bool(q, "i").value());
  EXPECT_FALSE(query_bool(q, "none").value());
  for (const char* bad : {"j", "k", "l", "m"}) {
    auto r = query_bool(q, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
    EXPECT_EQ(r.error().message, std::string("'") + bad + "'는 true나 false여야 해요.");
  }
}

TEST(ApiParams, CheckFields) {
  // The list is cut at commas, each part is trimmed and blank parts count for nothing, so ",,"
  // passes. Trimming takes the ideographic space U+3000 and the tab as well as the plain space.
  // The last entry holds all sixteen allowed names.
  for (const char* ok : {"", "actors", "actors, scene", " , ,", ",,", "player,\u3000subject_hz\t,face_hz",
                         "scene,sources,discovered,actors,gloves,props,datagrams,pps,send_errors,last_send_error,"
                         "output_paused,playback_active,recording,face_hz,subject_hz,player"}) {
    EXPECT_TRUE(check_fields(ok)) << ok;
  }
  // Names are case sensitive: "scene" passes above and "Scene" does not.
  auto e = check_fields("Scene");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, "FIELD_UNKNOWN");
  EXPECT_EQ(e.error().status, 400);
  EXPECT_EQ(e.error().message, "'Scene' 키는 없어요.");
  ASSERT_TRUE(e.error().details);
  // Comparing the compact text fixes the order of the allowed names as well as their spelling, so
  // a new field has to be added here too.
  EXPECT_EQ(json::to_compact(*e.error().details),
            R"({"allowed":["scene","sources","discovered","actors","gloves","props","datagrams","pps",)"
            R"("send_errors","last_send_error","output_paused","playback_active","recording","face_hz",)"
            R"("subject_hz","player"]})");
  // The first unknown name is reported, already trimmed, and the later "alsobad" is not mentioned.
  EXPECT_EQ(check_fields("actors, nope ,alsobad").error().message, "'nope' 키는 없어요.");
}

// The result follows the order of the request, not that of the state: "actors, scene" puts actors
// first. A repeated name gives one member. A name the state lacks is left out silently; refusing
// unknown names is the work of check_fields.
TEST(ApiParams, SelectFields) {
  const std::string state = R"({"scene":"s","actors":[1],"pps":2.5,"player":null})";
  EXPECT_EQ(json::to_compact(select_fields(parse(state), "actors, scene")), R"({"actors":[1],"scene":"s"})");
  EXPECT_EQ(json::to_compact(select_fields(parse(state), "actors,actors")), R"({"actors":[1]})");
  // A member that is null is still present and is copied, while the absent gloves does not turn
  // into a null.
  EXPECT_EQ(json::to_compact(select_fields(parse(state), "player,gloves")), R"({"player":null})");
  EXPECT_EQ(json::to_compact(select_fields(parse(state), "   ")), state);
  EXPECT_EQ(json::to_compact(select_fields(parse(state), "")), state);
  EXPECT_EQ(json::to_compact(select_fields(parse(state), std::nullopt)), state);
  // Only commas and blanks still make a list, one that names nothing, so the result is an empty
  // object. A text that is blank throughout counts as no selection and gives the whole state.
  EXPECT_EQ(json::to_compact(select_fields(parse(state), ", ,")), "{}");
  EXPECT_EQ(json::to_compact(select_fields(parse("[1,2]"), "actors")), "[1,2]");
}

// The check walks the patch beside the current value and refuses the first key that the current
// value lacks, giving its dotted path. It is needed because json_merge_patch appends unknown
// members without complaint.
TEST(ApiParams, PatchCheckKeys) {
  // The cases lean on the shape of the default settings: chingmu.goldilocks is an object there and
  // chingmu.local_scale is null. Changing those defaults can change which cases pass.
  const json::Value current = core::settings_to_value(core::settings_default());
  struct Case {
    const char* patch;
    const char* error;  // nullptr: accepted
  };
  // The walk goes deeper only where both sides hold an object. For the goldilocks case it enters
  // chingmu, then goldilocks, finds mode, misses snap and reports the whole path. A value of
  // another type, as in {"output": 5}, is accepted because only keys are looked at. Keys are taken
  // in the patch's own order, so zeta is reported before alpha.
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"output": null})", nullptr},
      {R"({"output": {"mirror": true, "max_body_rate": 30}})", nullptr},
      {R"({"vicon": {"port": 1}, "api": {"port": 9000}})", nullptr},
      {R"({"vmc_in": {"listeners": [{"nope": 1}]}})", nullptr},       // arrays are not looked into
      {R"({"chingmu": {"local_scale": {"anything": 1}}})", nullptr},  // null now: nothing below is checked
      {R"({"output": 5})", nullptr},
      {R"({"output": {"nope": 1}})", "'output.nope' 항목은 없어요."},
      {R"({"nope": null})", "'nope' 항목은 없어요."},
      {R"({"Output": {}})", "'Output' 항목은 없어요."},
      {R"({"chingmu": {"goldilocks": {"mode": "manual", "snap": 1}}})", "'chingmu.goldilocks.snap' 항목은 없어요."},
      {R"({"zeta": 1, "alpha": 2})", "'zeta' 항목은 없어요."},
      {R"({"output": {"a.b": 1}})", "'output.a.b' 항목은 없어요."},
      // Depth first: the first key's subtree is checked before the next key.
      {R"({"output": {"bad1": 1}, "bad2": 2})", "'output.bad1' 항목은 없어요."},
  };
  for (const Case& c : cases) {
    auto r = patch_check_keys(parse(c.patch), current, "");
    if (c.error == nullptr) {
      // What follows << is evaluated only when the expectation fails, so r.error() is not read
      // from a success.
      EXPECT_TRUE(r) << c.patch << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.patch;
      EXPECT_EQ(r.error().message, c.error) << c.patch;
      EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
      EXPECT_FALSE(r.error().details);
    }
  }
  // When either side is no object there are no keys to compare, and the patch is accepted.
  EXPECT_TRUE(patch_check_keys(parse("[1]"), current, ""));
  EXPECT_TRUE(patch_check_keys(parse(R"({"x": 1})"), parse("5"), ""));
}

TEST(ApiParams, JsonMergePatch) {
  struct Case {
    const char* target;
    const char* patch;
    const char* result;
  };
  // In the first case the target's 5 is no object, so it gives way to an empty one; b is null with
  // nothing to remove, c is added, and {"c":1} is left. A patch that is no object replaces the
  // whole target, and arrays are replaced, not joined.
  const Case cases[] = {
      {R"({"a":5})", R"({"a":{"b":null,"c":1}})", R"({"a":{"c":1}})"},
      {R"({"b":1})", R"({"a":null})", R"({"b":1})"},
      {R"({"a":1})", "[1]", "[1]"},
      {R"({"x":[1,3]})", R"({"x":[2]})", R"({"x":[2]})"},
      {R"({"a":1,"b":{"c":2}})", "{}", R"({"a":1,"b":{"c":2}})"},
      {"5", "{}", "{}"},
      {R"({"a":1})", "null", "null"},
      // RFC 7386's own examples.
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {"{}", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
      // Existing members keep their places; new ones are appended.
      {R"({"z":1,"y":{"k":1},"x":3})", R"({"w":0,"y":{"j":2,"k":null},"z":9})", R"({"z":9,"y":{"j":2},"x":3,"w":0})"},
  };
  for (const Case& c : cases) {
    json::Value target = parse(c.target);
    // The merge changes its target in place, so each case parses a fresh one. Comparing the text
    // also checks the order of the members.
    json_merge_patch(target, parse(c.patch));
    EXPECT_EQ(json::to_compact(target), c.result) << c.target << " + " << c.patch;
  }
}

// Runs the steps of a settings change in the order they need: check the keys, merge, then read the
// result back into a Settings.
TEST(ApiParams, MergedSettingsReadBackThroughTheSettingsReader) {
  json::Value settings = core::settings_to_value(core::settings_default());
  const json::Value patch = parse(R"({"output": {"mirror": true}, "chingmu": {"local_scale": 1.5}, "api": null})");
  // The check has to come before the merge, which changes settings and would add any unknown key
  // to the very value the patch is compared with.
  ASSERT_TRUE(patch_check_keys(patch, settings, ""));
  json_merge_patch(settings, patch);
  auto read = core::settings_from_value_ref(settings);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->output.mirror);
  // 1.5 has an exact float form, so plain equality holds after the trip through JSON.
  EXPECT_EQ(read->chingmu.local_scale, 1.5f);
  // A removed section takes its defaults.
  EXPECT_EQ(read->api.port, 9989);
}

// The id comes from a list of name and value pairs: the first pair named exactly "id" counts, so 3
// wins over the later 4. Unlike an absent query parameter, a missing id is an error.
TEST(ApiParams, ParseActorId) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_actor_id(Params{{"id", "0"}}).value(), 0u);
  EXPECT_EQ(parse_actor_id(Params{{"id", "007"}}).value(), 7u);
  EXPECT_EQ(parse_actor_id(Params{{"id", "+12"}}).value(), 12u);
  // 2^32 - 1 is the largest id; 4294967296 in the list below is one too many and must not wrap to
  // 0.
  EXPECT_EQ(parse_actor_id(Params{{"id", "4294967295"}}).value(), 4294967295u);
  EXPECT_EQ(parse_actor_id(Params{{"name", "x"}, {"id", "3"}, {"id", "4"}}).value(), 3u);
  for (const char* bad :
       {"-0", "1.0", " 1", "1 ", "4294967296", "99999999999999999999999", "+", "-", "", "++1", "0x1", "１"}) {
    auto r = parse_actor_id(Params{{"id", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "액터 id는 0 이상의 정수여야 해요.");
  }
  EXPECT_FALSE(parse_actor_id(Params{}));
  EXPECT_FALSE(parse_actor_id(Params{{"ID", "1"}}));
}

// The result is an error or nothing, so here a true value means that the scene is in use. The last
// argument is the verb put into the message, which lets deleting and renaming share one text.
TEST(ApiParams, SceneInUse) {
  EXPECT_FALSE(scene_in_use_error(std::nullopt, "show", "지울"));
  EXPECT_FALSE(scene_in_use_error(std::string("show"), "Show", "지울"));
  EXPECT_FALSE(scene_in_use_error(std::string("show"), "other", "지울"));
  auto e = scene_in_use_error(std::string("show"), "show", "지울");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "SCENE_IN_USE");
  EXPECT_EQ(e->status, 409);
  EXPECT_EQ(e->message, "열린 씬은 지울 수 없어요. 먼저 닫아 주세요.");
  EXPECT_FALSE(e->details);
  EXPECT_EQ(scene_in_use_error(std::string("show"), "show", "이름을 바꿀")->message,
            "열린 씬은 이름을 바꿀 수 없어요. 먼저 닫아 주세요.");
  // Names that lead to the open scene's file are the open scene.
  for (const char* same_file : {"show.", " show ", "show..", "..show"}) {
    EXPECT_TRUE(scene_in_use_error(std::string("show"), same_file, "지울")) << same_file;
  }
  // The slash cannot stay in a file name: "a/b" and "a_b" lead to the same file, so they count as
  // the same scene.
  EXPECT_TRUE(scene_in_use_error(std::string("a/b"), "a_b", "지울"));
}

}  // namespace
}  // namespace plimo::app::api
