/*
 * Checks how references to a capture source, and the blocks that hold them, are read from JSON and
 * written back. Each reader exists for raw text, for a parsed value it may consume and for a
 * parsed value it only looks at. A table of function pointers lets one list of documents run
 * through these three forms. Successful reads are compared as objects and failures as complete
 * texts, so wording and column are part of what is fixed here. The writers are checked through the
 * exact JSON they produce, partly by way of a whole actor.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/source_ref.hpp"

using namespace plimo;
using namespace plimo::core;
using base::Result;
using json::ReadError;

namespace {

// Text gives the document straight to the reader under test. Owned and Borrowed parse it first,
// then pass the tree as an rvalue or as a const reference.
enum class Form { Text, Owned, Borrowed };
constexpr Form kForms[] = {Form::Text, Form::Owned, Form::Borrowed};

// Bundles the three entry points for one type T. They share a result type, so a test can loop over
// the forms and expect equal objects from each.
template <class T>
struct Readers {
  Result<T, ReadError> (*text)(std::string_view);
  Result<T, ReadError> (*owned)(json::Value&&);
  Result<T, ReadError> (*borrowed)(const json::Value&);

  Result<T, ReadError> read(std::string_view doc, Form form) const {
    if (form == Form::Text) return text(doc);
    // The value forms need a parsed tree. A document that is not JSON at all gets the "(not JSON)
    // " prefix, so a typo in a test document cannot pass for an error of the reader under test.
    auto v = json::parse(doc);
    if (!v) return base::unexpected(ReadError{"(not JSON) " + v.error().text()});
    // The tree is local to this call, so moving out of it for the owned form leaves nothing behind
    // that is read later.
    return form == Form::Owned ? owned(std::move(*v)) : borrowed(*v);
  }
  // "OK" or the failure text.
  std::string outcome(std::string_view doc, Form form) const {
    auto r = read(doc, form);
    return r ? "OK" : r.error().text();
  }
};

// The optional is part of the result type because a JSON null is a successful read that yields no
// value, which differs from a failed read.
const Readers<std::optional<PropSourceId>> kProp{prop_source_id_from_json, prop_source_id_from_value,
                                                 prop_source_id_from_value_ref};
const Readers<std::optional<BodySource>> kBody{body_source_from_json, body_source_from_value,
                                               body_source_from_value_ref};
const Readers<std::optional<RigwiseActor>> kBlock{rigwise_actor_from_json, rigwise_actor_from_value,
                                                  rigwise_actor_from_value_ref};
// Has no optional around it: the result is the map itself, and the nulls that matter here are
// those of single entries.
const Readers<RigwiseMapping> kMapping{rigwise_mapping_from_json, rigwise_mapping_from_value,
                                       rigwise_mapping_from_value_ref};
const Readers<SourceBackend> kBackendReader{source_backend_from_json_text, source_backend_from_value,
                                            source_backend_from_value_ref};

// Failure texts: value forms without a position, the text form with it. An empty text_error
// means the text form succeeds (a value cannot hold a repeated key).
struct Case {
  // Success is spelled "OK" in either expected text, because outcome() returns that word. The
  // repeated-key cases use it for the value forms, where parsing has already reduced the two keys
  // to one.
  std::string doc;
  std::string value_error;
  std::string text_error;
};

// Runs each document through the three forms and holds both value forms to the same text. The
// checks are EXPECT, so one mismatch does not hide the remaining cases, and the trace names the
// document that failed.
template <class T>
void expect_failures(const Readers<T>& readers, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(readers.outcome(c.doc, Form::Text), c.text_error);
    EXPECT_EQ(readers.outcome(c.doc, Form::Owned), c.value_error);
    EXPECT_EQ(readers.outcome(c.doc, Form::Borrowed), c.value_error);
  }
}

}  // namespace

// A backend is accepted as a plain string or as a map whose single key is the name and whose value
// is null.
TEST(ConfigSourceBackend, TextsAndShapes) {
  for (Form f : kForms) {
    EXPECT_EQ(kBackendReader.read(R"("vicon")", f).value(), SourceBackend::Vicon);
    EXPECT_EQ(kBackendReader.read(R"({"vicon": null})", f).value(), SourceBackend::Vicon);
    EXPECT_EQ(kBackendReader.read(R"("vmc_in")", f).value(), SourceBackend::VmcIn);
  }
  const char* names[] = {"chingmu", "optitrack", "vicon", "vmc_in", "rigwise"};
  // Casting the index ties the numeric order of the enumerators to this list: 0 is chingmu and 4
  // is rigwise. Reordering the enum breaks this check even if the texts stay right.
  for (int i = 0; i < 5; ++i) {
    auto b = static_cast<SourceBackend>(i);
    EXPECT_EQ(source_backend_text(b), names[i]);
    EXPECT_EQ(source_backend_to_string(b), json::Value(names[i]));
  }
  const std::string list = "one of `chingmu`, `optitrack`, `vicon`, `vmc_in`, `rigwise`";
  // The text form adds the place where reading stopped: "Vicon" with its quotes is 7 characters,
  // hence column 7. For null and {} the two forms differ in wording too, since the text reader
  // gives up at a character while the value forms can name what they were given.
  expect_failures(kBackendReader,
                  {
                      {R"("Vicon")", "unknown variant `Vicon`, expected " + list,
                       "unknown variant `Vicon`, expected " + list + " at line 1 column 7"},
                      {"null", "invalid type: null, expected string or map", "expected value at line 1 column 1"},
                      {"{}", "invalid value: map, expected map with a single key", "expected value at line 1 column 2"},
                      {R"({"vicon": 1})", "invalid type: integer `1`, expected unit",
                       "invalid type: integer `1`, expected unit at line 1 column 11"},
                  });
}

// These writers add a "backend" member to an object that the caller has already opened, and the
// caller closes it. They write key and value together, so no key() call comes before them.
TEST(ConfigSourceBackend, MemberWriters) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.u64(1);
  source_backend_to_json(w, SourceBackend::VmcIn);
  w.end_object();
  EXPECT_EQ(out, R"({"id":1,"backend":"vmc_in"})");

  std::string pretty;
  json::Writer p(pretty, json::Style::Pretty);
  p.begin_object();
  source_backend_to_json_pretty(p, SourceBackend::Rigwise);
  p.end_object();
  EXPECT_EQ(pretty, "{\n  \"backend\": \"rigwise\"\n}");

  json::Object o;
  // Starts with a wrong value under "backend", in first place. The writer has to replace it where
  // it stands: the size stays 2 and index 0 is still "backend", so member order survives an
  // update.
  o.insert_or_assign("backend", json::Value(5));
  o.insert_or_assign("id", json::Value(2));
  source_backend_to_value(o, SourceBackend::Optitrack);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].key, "backend");
  EXPECT_EQ(o[0].value, json::Value("optitrack"));
}

// The array form is positional, backend first and id second. The object form goes by exact key and
// does not depend on order or on extra keys.
TEST(ConfigPropSourceId, ReadsObjectArrayAndNull) {
  for (Form f : kForms) {
    SCOPED_TRACE(static_cast<int>(f));
    EXPECT_EQ(kProp.read(R"({"backend": "chingmu", "id": 1})", f).value(), (PropSourceId{SourceBackend::Chingmu, 1}));
    EXPECT_EQ(kProp.read(R"(["vicon", 3])", f).value(), (PropSourceId{SourceBackend::Vicon, 3}));
    EXPECT_EQ(kProp.read("null", f).value(), std::nullopt);
    // A key differing only in case is an unknown key and is skipped.
    EXPECT_EQ(kProp.read(R"({"Backend": "x", "backend": "optitrack", "id": 4})", f).value(),
              (PropSourceId{SourceBackend::Optitrack, 4}));
  }
}

TEST(ConfigPropSourceId, Failures) {
  // Length errors show how the forms differ. For ["vicon", 3, 4] a value form knows the length 3
  // up front, while the text form stops at the surplus 4 in column 14 and calls it trailing
  // characters. The id has to be an integer from 0 to 4294967295: 4294967296 is one too many, and
  // 1.0 is refused as a floating point number although it is whole. A repeated key is reported at
  // the closing quote of its second appearance, column 30.
  expect_failures(kProp,
                  {
                      {R"(["vicon"])", "invalid length 1, expected struct PropSourceId with 2 elements",
                       "invalid length 1, expected struct PropSourceId with 2 elements at line 1 column 9"},
                      {"[]", "invalid length 0, expected struct PropSourceId with 2 elements",
                       "invalid length 0, expected struct PropSourceId with 2 elements at line 1 column 2"},
                      {R"(["vicon", 3, 4])", "invalid length 3, expected fewer elements in array",
                       "trailing characters at line 1 column 14"},
                      {"{}", "missing field `backend`", "missing field `backend` at line 1 column 2"},
                      {R"({"id": 1})", "missing field `backend`", "missing field `backend` at line 1 column 9"},
                      {R"({"backend": "vicon"})", "missing field `id`", "missing field `id` at line 1 column 20"},
                      {R"({"backend": "vicon", "id": "1"})", R"(invalid type: string "1", expected u32)",
                       R"(invalid type: string "1", expected u32 at line 1 column 30)"},
                      {R"({"backend": "vicon", "id": -1})", "invalid value: integer `-1`, expected u32",
                       "invalid value: integer `-1`, expected u32 at line 1 column 29"},
                      {R"({"backend": "vicon", "id": 4294967296})", "invalid value: integer `4294967296`, expected u32",
                       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
                      {R"({"backend": "vicon", "id": 1.0})", "invalid type: floating point `1.0`, expected u32",
                       "invalid type: floating point `1.0`, expected u32 at line 1 column 30"},
                      {"5", "invalid type: integer `5`, expected struct PropSourceId",
                       "invalid type: integer `5`, expected struct PropSourceId at line 1 column 1"},
                      {R"({"backend": "vicon", "backend": "vicon", "id": 1})", "OK",
                       "duplicate field `backend` at line 1 column 30"},
                  });
}

TEST(ConfigBodySource, ReadsAndDropsEmptyName) {
  for (Form f : kForms) {
    SCOPED_TRACE(static_cast<int>(f));
    // The name is the one element that may be missing, and it then reads as an empty string.
    auto two = kBody.read(R"(["chingmu", 1])", f).value();
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(*two, (BodySource{SourceBackend::Chingmu, 1, ""}));
    EXPECT_EQ(kBody.read(R"(["chingmu", 1, "Kim"])", f).value(), (BodySource{SourceBackend::Chingmu, 1, "Kim"}));
    // The map spelling of a backend works inside a member too, and the unknown "note" is skipped
    // together with its nested content.
    EXPECT_EQ(kBody.read(R"({"backend": {"rigwise": null}, "id": 9, "note": [1, {}]})", f).value(),
              (BodySource{SourceBackend::Rigwise, 9, ""}));
  }
  // Leaving the name out is fine, but an explicit null is not: only a string is accepted there. An
  // array with one element fails for want of an id, yet the message speaks of 3 elements because
  // it counts the optional name as well.
  expect_failures(kBody,
                  {
                      {"{}", "missing field `backend`", "missing field `backend` at line 1 column 2"},
                      {R"({"backend": "vicon"})", "missing field `id`", "missing field `id` at line 1 column 20"},
                      {R"(["vicon"])", "invalid length 1, expected struct BodySource with 3 elements",
                       "invalid length 1, expected struct BodySource with 3 elements at line 1 column 9"},
                      {R"(["vicon", 1, "a", 2])", "invalid length 4, expected fewer elements in array",
                       "trailing characters at line 1 column 19"},
                      {R"({"backend": "vicon", "id": 1, "name": null})", "invalid type: null, expected a string",
                       "invalid type: null, expected a string at line 1 column 42"},
                      {"true", "invalid type: boolean `true`, expected struct BodySource",
                       "invalid type: boolean `true`, expected struct BodySource at line 1 column 4"},
                  });

  // Written through the actor: the empty name is left out, a name follows id.
  Actor a;
  a.body = BodySource{SourceBackend::Chingmu, 1, ""};
  // The closing brace right after the id is what proves that no "name" was written. The comma
  // behind it belongs to the enclosing actor.
  EXPECT_NE(actor_to_json(a).find(R"("body":{"backend":"chingmu","id":1},)"), std::string::npos);
  a.body->name = "Lee";
  EXPECT_NE(actor_to_json(a).find(R"("body":{"backend":"chingmu","id":1,"name":"Lee"},)"), std::string::npos);
  // A field id is the position of the member, as in the array form. A name that matches none, here
  // one differing only in case, gives the number of known fields, 3.
  EXPECT_EQ(body_source_field_id("backend"), 0u);
  EXPECT_EQ(body_source_field_id("name"), 2u);
  EXPECT_EQ(body_source_field_id("Name"), 3u);
}

// Here each member has a default, so {} gives a block equal to a default-constructed one. It is
// still a present block, whereas null gives none.
TEST(ConfigRigwiseActor, DefaultsAndArrayForm) {
  for (Form f : kForms) {
    SCOPED_TRACE(static_cast<int>(f));
    auto empty = kBlock.read("{}", f).value();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, RigwiseActor{});
    EXPECT_TRUE(empty->controls.is_null());
    // A short array fills members from the front and leaves the rest at their defaults: [7] sets
    // human alone. The body source reader would refuse an array of one element.
    auto seven = kBlock.read("[7]", f).value();
    ASSERT_TRUE(seven.has_value());
    EXPECT_EQ(seven->human, 7u);
    EXPECT_EQ(seven->character, "");
    EXPECT_EQ(kBlock.read("null", f).value(), std::nullopt);
    // Repeated mapping keys keep the later value in every form (a map has no duplicate error).
    auto m = kMapping.read(R"({"Hips": 1, "Hips": 2})", f).value();
    EXPECT_EQ(m.at("Hips"), 2);
    // The lowest 64-bit value has no positive counterpart in the same type, so a reader that
    // parsed the digits first and negated afterwards would overflow on it.
    EXPECT_EQ(kMapping.read(R"({"Hips": -9223372036854775808})", f).value().at("Hips"), INT64_MIN);
  }
  // The empty block is written back with all four members.
  Actor a;
  a.rigwise = RigwiseActor{};
  EXPECT_NE(actor_to_json(a).find(R"("rigwise":{"human":0,"character":"","mapping":{},"controls":null})"),
            std::string::npos);
  // The name body_before is known as field 4 although the empty block above is written without it,
  // so an unknown name gives 5 and not 4.
  EXPECT_EQ(rigwise_actor_field_id("controls"), 3u);
  EXPECT_EQ(rigwise_actor_field_id("body_before"), 4u);
  EXPECT_EQ(rigwise_actor_field_id("Controls"), 5u);
}

TEST(ConfigRigwiseActor, Failures) {
  // Five array elements are accepted, so the sixth, the 5 in column 26, is the surplus one. The
  // wrong type for "mapping" is reported at column 12, the space before the opening bracket, while
  // a wrong scalar is reported at its last character.
  expect_failures(kBlock, {
                              {"[1, \"c\", {}, null, null, 5]", "invalid length 6, expected fewer elements in array",
                               "trailing characters at line 1 column 26"},
                              {R"({"character": null})", "invalid type: null, expected a string",
                               "invalid type: null, expected a string at line 1 column 18"},
                              {R"({"mapping": []})", "invalid type: sequence, expected a map",
                               "invalid type: sequence, expected a map at line 1 column 12"},
                              {R"({"human": 1, "human": 2})", "OK", "duplicate field `human` at line 1 column 20"},
                              {R"("x")", R"(invalid type: string "x", expected struct RigwiseActor)",
                               R"(invalid type: string "x", expected struct RigwiseActor at line 1 column 3)"},
                          });
  // Mapping values are signed 64-bit integers or null. 9223372036854775808 is one above the
  // largest of them, and neither a fraction nor a string of digits is converted.
  expect_failures(kMapping,
                  {
                      {R"({"Hips": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64",
                       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
                      {R"({"Hips": 1.5})", "invalid type: floating point `1.5`, expected i64",
                       "invalid type: floating point `1.5`, expected i64 at line 1 column 12"},
                      {R"({"Hips": "12"})", R"(invalid type: string "12", expected i64)",
                       R"(invalid type: string "12", expected i64 at line 1 column 13)"},
                  });
  // The owned form reads the later of two repeated keys too.
  auto v = json::parse(R"({"human": 1, "human": 2})");
  // The table compares just the word "OK" for this document, so the value that won, 2, has to be
  // checked separately.
  ASSERT_TRUE(v);
  EXPECT_EQ(rigwise_actor_from_value(std::move(*v)).value()->human, 2u);
}

TEST(ConfigRigwiseActor, MappingSortedControlsUnchanged) {
  // The mapping is deliberately out of order, and its null entry must come back as null instead of
  // vanishing. In the controls, 1.50 is written as 1.5, -0 as -0.0 and 2e3 as 2000.0: the value
  // and the sign of zero are kept, not the spelling. The unknown "extra" is dropped.
  const std::string doc =
      R"({"human": 3, "character": "C:/chars/a.fbx", "mapping": {"UpperArm.L": 5, "Hips": null, "Hip": 1},)"
      R"( "controls": {"z": 1, "a": [1.50, -0, 2e3], "m": {"k": null}}, "extra": 1})";
  for (Form f : kForms) {
    SCOPED_TRACE(static_cast<int>(f));
    Actor a;
    a.rigwise = kBlock.read(doc, f).value();
    ASSERT_TRUE(a.rigwise.has_value());
    // Keys sorted bytewise ("Hip" before "Hips"); controls keep key order and number forms.
    EXPECT_NE(actor_to_json(a).find(R"("rigwise":{"human":3,"character":"C:/chars/a.fbx",)"
                                    R"("mapping":{"Hip":1,"Hips":null,"UpperArm.L":5},)"
                                    R"("controls":{"z":1,"a":[1.5,-0.0,2000.0],"m":{"k":null}}})"),
              std::string::npos)
        << actor_to_json(a);
  }
  // Controls may be JSON of another kind than an object, such as a number or an array. Comparing
  // compact texts makes the order of "b" and "a" count.
  for (const char* controls : {"5", "[]", R"({"b": 1, "a": 2})"}) {
    auto block = kBlock.read(std::string(R"({"controls": )") + controls + "}", Form::Text).value();
    EXPECT_EQ(json::to_compact(block->controls), json::to_compact(json::parse(controls).value()));
  }
}

TEST(ConfigRigwiseActor, EntryToValue) {
  json::Object o;
  o.insert_or_assign("id", json::Value(1));
  // A missing block is stored as an explicit null under "rigwise"; the key is not left out.
  rigwise_entry_to_value(o, std::nullopt);
  ASSERT_NE(o.find("rigwise"), nullptr);
  EXPECT_TRUE(o.find("rigwise")->is_null());

  RigwiseActor block;
  block.human = 2;
  block.mapping["b"] = 1;
  block.mapping["a"] = std::nullopt;
  // The second call replaces that null, so the object still has two members. The mapping was
  // filled with "b" first, yet "a" comes out first.
  rigwise_entry_to_value(o, block);
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(json::to_compact(*o.find("rigwise")),
            R"({"human":2,"character":"","mapping":{"a":null,"b":1},"controls":null})");
}
