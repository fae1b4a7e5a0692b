/*
 * Checks how actors are read from and written to JSON: defaults, accepted shapes, exact error
 * texts, key lookup and non-finite factors. Most reading tests send one document through read() in
 * three forms, and outcome() flattens each result to a string so that success and failure fit in
 * the same table. Text errors end with a line and column, while value errors have no position. The
 * writing tests read their output back to show that nothing needed was lost.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/scene.hpp"

using namespace plimo;
using namespace plimo::core;
using json::ReadError;

namespace {

// Text parses straight into an actor; the other two parse to a JSON value first, then move it in
// or pass it by reference.
enum class Form { Text, Owned, Borrowed };
constexpr Form kForms[] = {Form::Text, Form::Owned, Form::Borrowed};

base::Result<Actor, ReadError> read(std::string_view doc, Form form) {
  if (form == Form::Text) return actor_from_json(doc);
  auto v = json::parse(doc);
  // A fixed text marks a syntax error in the value forms, so it cannot be mistaken for an error
  // from the actor reader.
  if (!v) return base::unexpected(ReadError{"(not JSON)"});
  return form == Form::Owned ? actor_from_value(std::move(*v)) : actor_from_value_ref(*v);
}

// Success becomes "OK", which lets a table row expect success in one form and an error in another.
std::string outcome(std::string_view doc, Form form) {
  auto r = read(doc, form);
  return r ? "OK" : r.error().text();
}

// Pins member order and number spelling. Unset actor members are written as null, whereas the
// output target leaves out its unset first member and keeps just the port.
constexpr const char* kDefaultActorJson =
    R"({"id":0,"name":"Actor","enabled":true,"body":null,"face":null,"fingers":null,"fingers_left":null,)"
    R"("fingers_right":null,"finger_model":"","finger_amplify":1.0,"thumb_amplify":null,"face_amplify":1.0,)"
    R"("outputs":[{"port":39539}],"rigwise":null})";

}  // namespace

TEST(ConfigActor, Defaults) {
  const Actor a = actor_default();
  EXPECT_EQ(a.id, 0u);
  EXPECT_EQ(a.name, "Actor");
  EXPECT_TRUE(a.enabled);
  EXPECT_FALSE(a.body || a.face || a.fingers || a.fingers_left || a.fingers_right || a.thumb_amplify || a.rigwise);
  EXPECT_EQ(a.finger_model, "");
  EXPECT_EQ(a.finger_amplify, 1.0f);
  EXPECT_EQ(a.face_amplify, 1.0f);
  EXPECT_EQ(a.outputs, (std::vector<OutputTarget>{{std::nullopt, 39539}}));
  EXPECT_EQ(actor_to_json(a), kDefaultActorJson);
}

TEST(ConfigActor, ReadsMembers) {
  for (Form f : kForms) {
    SCOPED_TRACE(static_cast<int>(f));
    // Missing members keep their defaults, whether the document is an empty object or an empty
    // array.
    EXPECT_EQ(read("{}", f).value(), actor_default());
    EXPECT_EQ(read("[]", f).value(), actor_default());

    // An array fills members by position: 7 goes to id and "Kim" to name.
    Actor two = read(R"([7, "Kim"])", f).value();
    EXPECT_EQ(two.id, 7u);
    EXPECT_EQ(two.name, "Kim");
    // With the two given members put back, equality with the default shows that the short array
    // changed nothing else.
    two.id = 0;
    two.name = "Actor";
    EXPECT_EQ(two, actor_default());

    // An explicit empty list replaces the default list of one target.
    EXPECT_TRUE(read(R"({"outputs": []})", f).value().outputs.empty());
    EXPECT_EQ(read(R"({"face": null})", f).value().face, std::nullopt);
    // Zero is a real id and must stay distinct from null, which means unset.
    EXPECT_EQ(read(R"({"face": 0})", f).value().face, 0u);
    EXPECT_EQ(read(R"({"thumb_amplify": null})", f).value().thumb_amplify, std::nullopt);
    EXPECT_EQ(read(R"({"finger_amplify": 2})", f).value().finger_amplify, 2.0f);
    // Keys are case-sensitive, so "Name" is skipped like any unknown key, and an unknown key's
    // nested value is skipped whole.
    EXPECT_EQ(read(R"({"Name": "x", "comment": {"a": [1]}})", f).value().name, "Actor");

    // Sets all fourteen members; body and the output target use the positional array form inside
    // an object.
    Actor full = read(R"({"id": 4, "name": "두번째", "enabled": false, "body": ["optitrack", 2, "Lee"],)"
                      R"( "face": 1, "fingers": 2, "fingers_left": 3, "fingers_right": 4, "finger_model": "m.json",)"
                      R"( "finger_amplify": 0.8, "thumb_amplify": 1.5, "face_amplify": 0, "outputs": [["h", 9]],)"
                      R"( "rigwise": {"human": 5}})",
                      f)
                     .value();
    EXPECT_EQ(full.body, (BodySource{SourceBackend::Optitrack, 2, "Lee"}));
    EXPECT_EQ(full.fingers_right, 4u);
    EXPECT_EQ(full.finger_amplify, 0.8f);
    EXPECT_EQ(full.thumb_amplify, 1.5f);
    // A factor of zero is kept, not taken as unset.
    EXPECT_EQ(full.face_amplify, 0.0f);
    EXPECT_EQ(full.outputs, (std::vector<OutputTarget>{{"h", 9}}));
    ASSERT_TRUE(full.rigwise);
    EXPECT_EQ(full.rigwise->human, 5u);
  }
}

TEST(ConfigActor, Failures) {
  struct Row {
    const char* doc;
    const char* value_error;
    const char* text_error;
  };
  // Columns point at the last character read: in the first row, -1 fills columns 8 and 9, so the
  // error names 9. The repeated id fails only in the text form. The array row has fifteen elements
  // for fourteen members, and the text error points at the extra one, in column 58.
  const Row rows[] = {
      {R"({"id": -1})", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"id": 1.5})", "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
      {R"({"name": null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 13"},
      {R"({"enabled": 1})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {R"({"face_amplify": null})", "invalid type: null, expected f32",
       "invalid type: null, expected f32 at line 1 column 21"},
      {R"({"body": 3})", "invalid type: integer `3`, expected struct BodySource",
       "invalid type: integer `3`, expected struct BodySource at line 1 column 10"},
      {R"({"outputs": null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"id": 1, "id": 1})", "OK", "duplicate field `id` at line 1 column 14"},
      {R"("Kim")", R"(invalid type: string "Kim", expected struct Actor)",
       R"(invalid type: string "Kim", expected struct Actor at line 1 column 5)"},
      {"[0,\"a\",true,null,null,null,null,null,\"\",1,null,1,[],null,0]",
       "invalid length 15, expected fewer elements in array", "trailing characters at line 1 column 58"},
      // A factor beyond the 32-bit range would become infinite and could not be saved: refused.
      {R"({"finger_amplify": 1e39})", "invalid value: floating point `1e+39`, expected f32",
       "number out of range at line 1 column 23"},
      {R"({"thumb_amplify": -3.5e38})", "invalid value: floating point `-3.5e+38`, expected f32",
       "number out of range at line 1 column 25"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    // Owned and borrowed values must give the same message, so they share one expected column.
    EXPECT_EQ(outcome(row.doc, Form::Text), row.text_error);
    EXPECT_EQ(outcome(row.doc, Form::Owned), row.value_error);
    EXPECT_EQ(outcome(row.doc, Form::Borrowed), row.value_error);
  }
  // The largest 32-bit float itself is fine.
  EXPECT_EQ(read(R"({"face_amplify": 3.4028235e38})", Form::Text).value().face_amplify,
            std::numeric_limits<float>::max());
}

// One bad element fails the whole scene instead of yielding a shorter list. Column 33 is the
// closing quote of "2" in the second actor.
TEST(ConfigActor, ListStopsAtFailingElement) {
  auto r = scene_from_json_text(R"({"actors": [{"id": 1}, {"id": "2"}, {"id": 3}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(invalid type: string "2", expected u32 at line 1 column 33)");
}

TEST(ConfigActor, FieldIds) {
  // Listed in member order, because the expected id of each key is its index here.
  const char* keys[] = {"id",           "name",           "enabled",       "body",
                        "face",         "fingers",        "fingers_left",  "fingers_right",
                        "finger_model", "finger_amplify", "thumb_amplify", "face_amplify",
                        "outputs",      "rigwise"};
  for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(actor_field_id(keys[i]), i) << keys[i];
  // 14, one past the last id, means unknown. "finger" is a prefix of several keys and must not
  // match any of them.
  EXPECT_EQ(actor_field_id("ID"), 14u);
  EXPECT_EQ(actor_field_id("finger"), 14u);
  EXPECT_EQ(actor_field_id(""), 14u);
}

TEST(ConfigActor, ValueFormWidensFloatsAndReadsBack) {
  Actor a;
  a.id = 3;
  a.finger_amplify = 0.8f;
  a.thumb_amplify = 0.25f;
  a.body = BodySource{SourceBackend::Vicon, 2, ""};
  a.rigwise.emplace();
  a.rigwise->human = 1;
  a.rigwise->character = "c.fbx";
  a.rigwise->mapping["Hips"] = 7;
  a.rigwise->controls = json::Value(true);
  json::Value v = actor_to_value(a);
  const json::Object* o = v.if_object();
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->size(), 14u);
  EXPECT_EQ((*o)[3].key, "body");
  // The empty name is left out of the body object.
  EXPECT_EQ(json::to_compact((*o)[3].value), R"({"backend":"vicon","id":2})");
  // 0.8f is not exactly 0.8, and widening it to double exposes the difference. Reading narrows it
  // to the same float, so the comparison below still holds.
  EXPECT_EQ(json::to_compact((*o)[9].value), "0.800000011920929");
  // Text and value forms agree: the value reads back to the same actor.
  EXPECT_EQ(actor_from_value_ref(v).value(), a);
  EXPECT_EQ(actor_from_json(actor_to_json(a)).value(), a);
  EXPECT_EQ(actor_clone(a), a);
}

// A non-finite factor set by the program is written as a finite number, so the scene that holds
// it still loads: an infinity as the largest float of its sign, NaN as the default factor.
// The optional thumb factor becomes null, which reads as "use finger_amplify".
TEST(ConfigActor, NonFiniteFactorsStayReadable) {
  // Each factor gets a different non-finite value, so one actor covers all three replacements.
  Actor a;
  a.finger_amplify = std::numeric_limits<float>::infinity();
  a.face_amplify = std::numeric_limits<float>::quiet_NaN();
  a.thumb_amplify = -std::numeric_limits<float>::infinity();
  const std::string text = actor_to_json(a);
  EXPECT_NE(text.find(R"("finger_amplify":3.4028235e+38,"thumb_amplify":null,"face_amplify":1.0)"), std::string::npos)
      << text;
  auto back = actor_from_json(text);
  // The load would fail if face_amplify were written as null, since only the thumb factor accepts
  // null.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->finger_amplify, std::numeric_limits<float>::max());
  EXPECT_EQ(back->face_amplify, 1.0f);
  EXPECT_EQ(back->thumb_amplify, std::nullopt);
  auto via_value = actor_from_value(actor_to_value(a));
  ASSERT_TRUE(via_value) << via_value.error().text();
  // Compared with the actor read from text, not with a, because a holds a NaN, which never equals
  // itself.
  EXPECT_EQ(*via_value, *back);
}
