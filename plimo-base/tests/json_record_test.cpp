/*
 * Declares codecs for sample structs and checks that they read and write them as JSON. Each
 * document can enter in three forms: as text, as a parsed value that is given up, and as a parsed
 * value that is only looked at; the forms must agree save for places in failure texts and a few
 * listed differences. read_with turns a read into "OK" or its failure text, and must_read gives
 * the struct for tests that expect success. Codecs are constants built from smaller ones, so a
 * nested codec has to be declared before the record that uses it. A codec written by hand for a
 * variant with data closes the tests.
 */
#include "plimo/base/json_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace plimo::base;
using json::Value;

namespace {

// Records shaped like the configuration records that will be built on the engine.

enum class SourceBackend { Chingmu, Optitrack, Vicon, VmcIn, Rigwise };
// Names belong to enumerators by position: "vicon" is third here as Vicon is third in the
// enumeration. A new or moved enumerator needs the same change here. The order also shows in the
// "expected one of" texts.
constexpr std::string_view kBackendNames[] = {"chingmu", "optitrack", "vicon", "vmc_in", "rigwise"};
constexpr auto kBackend = json::enumeration<SourceBackend>(kBackendNames);

enum class FaceSource { Camera, Phone };
// By position as well. With two names the failure text says "expected camera or phone" instead of
// "expected one of".
constexpr std::string_view kFaceSourceNames[] = {"camera", "phone"};
constexpr auto kFaceSource = json::enumeration<FaceSource>(kFaceSourceNames);

// The initial values are what a key that is not given leaves in place: reading {} yields enabled
// and port 9989.
struct ApiSettings {
  bool enabled = true;
  std::uint16_t port = 9989;
};
// The string is the name shown in failure texts, "expected struct ApiSettings". The order of the
// fields is also the order of the array form, so [false, 8000] sets enabled and then port.
constexpr auto kApi = json::record<ApiSettings>("ApiSettings", json::field("enabled", &ApiSettings::enabled),
                                                json::field("port", &ApiSettings::port));

struct OutputTarget {
  std::optional<std::string> host;
  std::uint16_t port = 0;
  bool operator==(const OutputTarget&) const = default;
};
// A missing host reads as none, and none is not written at all, while a missing port is a failure.
// Read from [], the host falls back to none and the port is the first thing lacking, so the
// failure says length 1, not 0.
constexpr auto kOutputTarget = json::record<OutputTarget>(
    "OutputTarget", json::field("host", &OutputTarget::host).omit_when(&json::is_none<std::string>),
    json::required("port", &OutputTarget::port));

struct PropSourceId {
  SourceBackend backend = SourceBackend::Chingmu;
  std::uint32_t id = 0;
};
// Both members are required, so here [] already fails at length 0 and {} names backend, the first
// of them.
constexpr auto kPropSourceId =
    json::record<PropSourceId>("PropSourceId", json::required("backend", &PropSourceId::backend, kBackend),
                               json::required("id", &PropSourceId::id));

struct BodySource {
  SourceBackend backend = SourceBackend::Chingmu;
  std::uint32_t id = 0;
  std::string name;
  bool operator==(const BodySource&) const = default;
};
// An empty name is left out when writing and comes back as the empty default when read, so nothing
// is lost by the omission.
constexpr auto kBodySource = json::record<BodySource>(
    "BodySource", json::required("backend", &BodySource::backend, kBackend), json::required("id", &BodySource::id),
    json::field("name", &BodySource::name).omit_when(&json::is_empty_text));

struct RigwiseActor {
  std::uint32_t human = 0;
  std::string character;
  // A null entry is kept as a key without a number. The map sorts its keys, so writing gives them
  // in sorted order, whatever order they were read in.
  std::map<std::string, std::optional<std::int64_t>> mapping;
  // Holds any JSON value as it was given, member order and number kinds included. Left untouched
  // it is written as null.
  Value controls;
  bool operator==(const RigwiseActor&) const = default;
};
constexpr auto kRigwise = json::record<RigwiseActor>(
    "RigwiseActor", json::field("human", &RigwiseActor::human), json::field("character", &RigwiseActor::character),
    json::field("mapping", &RigwiseActor::mapping), json::field("controls", &RigwiseActor::controls));

struct Actor {
  std::uint32_t id = 0;
  std::string name = "Actor";
  bool enabled = true;
  std::optional<BodySource> body;
  std::optional<std::uint32_t> face;
  float finger_amplify = 1.0f;
  std::optional<float> thumb_amplify;
  // The default is one target, not an empty list. A document without the key therefore gives one
  // output, and it takes an explicit "outputs": [] to have none.
  std::vector<OutputTarget> outputs = {OutputTarget{std::nullopt, 39539}};
  std::optional<RigwiseActor> rigwise;
  bool operator==(const Actor&) const = default;
};
// Members of plain types find their codec by type; the nested records and the list name theirs.
// The order matters twice, for the written text and for the array form, where finger_amplify is
// the sixth element. thumb_amplify takes null as none, finger_amplify refuses it.
constexpr auto kActor = json::record<Actor>(
    "Actor", json::field("id", &Actor::id), json::field("name", &Actor::name), json::field("enabled", &Actor::enabled),
    json::field("body", &Actor::body, json::optional(kBodySource)), json::field("face", &Actor::face),
    json::field("finger_amplify", &Actor::finger_amplify), json::field("thumb_amplify", &Actor::thumb_amplify),
    json::field("outputs", &Actor::outputs, json::list(kOutputTarget)),
    json::field("rigwise", &Actor::rigwise, json::optional(kRigwise)));

struct Scene {
  std::uint32_t version = 1;
  std::string name = "Untitled";
  std::vector<Actor> actors;
  bool operator==(const Scene&) const = default;
};
constexpr auto kScene =
    json::record<Scene>("Scene", json::field("version", &Scene::version), json::field("name", &Scene::name),
                        json::field("actors", &Scene::actors, json::list(kActor)));

struct NameBody {
  std::string name;
};
// The refusal belongs to this codec and holds under default options too. The records above skip
// keys they do not know unless the options of the read say otherwise.
constexpr auto kNameBody =
    json::record<NameBody>("NameBody", json::required("name", &NameBody::name)).refusing_unknown_keys();

struct LoopBody {
  bool on = false;
  std::optional<std::uint64_t> start_ms;
  std::optional<std::uint64_t> end_ms;
};
// The failure text for an unknown key lists the fields in this order, "on", "start_ms", "end_ms",
// including the two that may be missing.
constexpr auto kLoopBody =
    json::record<LoopBody>("LoopBody", json::required("on", &LoopBody::on),
                           json::field("start_ms", &LoopBody::start_ms), json::field("end_ms", &LoopBody::end_ms))
        .refusing_unknown_keys();

struct AppStateFile {
  std::optional<std::string> last_scene;
};
constexpr auto kAppState = json::record<AppStateFile>("AppState", json::field("last_scene", &AppStateFile::last_scene));

struct Camera {
  std::uint64_t max_datagram = 1400;
  FaceSource source = FaceSource::Camera;
  std::map<std::string, float> gains;
  std::map<std::uint32_t, float> slots;
};
// uint_named changes the type name in failure texts, so a negative max_datagram says "expected
// usize". JSON keys are strings, so slots needs a codec that reads each key as a number and writes
// it back as a string.
constexpr auto kCamera = json::record<Camera>(
    "Camera", json::field("max_datagram", &Camera::max_datagram, json::uint_named<std::uint64_t>("usize")),
    json::field("source", &Camera::source, kFaceSource), json::field("gains", &Camera::gains),
    json::field("slots", &Camera::slots, json::int_key_map_of<std::uint32_t>(json::F32Codec{})));

// The length is part of the codec: two or four elements are refused, not filled up or cut.
constexpr auto kVec3 = json::ArrayCodec<json::F64Codec, 3>{};
// Reads a two-element array, a small integer followed by an array of exactly seven floats.
constexpr auto kBonePair = json::pair_of(json::IntCodec<std::uint8_t>{}, json::ArrayCodec<json::F32Codec, 7>{});

// Text is read straight from the characters; Owned and Borrowed read a parsed value, which the
// first may take apart and the second has to leave as it was.
enum class Form { Text, Owned, Borrowed };

// "OK" or the failure text of one entry form; the value forms read the parsed document.
template <class C>
std::string read_with(const C& codec, std::string_view doc, Form form, const json::ReadOptions& opts = {}) {
  if (form == Form::Text) {
    auto r = json::from_text(doc, codec, opts);
    return r ? "OK" : r.error().text();
  }
  // Parsing uses the default options; the caller's options reach the codec alone. The prefix keeps
  // a document that is not JSON apart from a failure of the codec.
  auto v = json::parse(doc);
  if (!v) return "(not JSON: " + v.error().text() + ")";
  auto r = form == Form::Owned ? json::from_value(std::move(*v), codec, opts) : json::from_value_ref(*v, codec, opts);
  return r ? "OK" : r.error().text();
}

struct ErrorCase {
  // Hides the codec's type, which differs from row to row, so that one table can hold them all.
  std::function<std::string(std::string_view, Form)> read;
  std::string doc;
  std::string text_error;   // JSON-text form
  std::string value_error;  // both value forms; empty when the document is no JSON value
};

template <class C>
std::function<std::string(std::string_view, Form)> reader(const C& codec) {
  // The codec is copied into the function, which then does not depend on the argument living on.
  return [codec](std::string_view doc, Form form) { return read_with(codec, doc, form); };
}

// Each failure text of the reading rules, in all three entry forms.
TEST(JsonRecord, FailureTexts) {
  // In text form a wrong scalar is placed at its last byte: 70000 in {"port": 70000} ends at
  // column 14. A wrong map or sequence is placed one byte before its opening, because it has been
  // seen but not taken. The value forms give the same sentence without a place. They differ for
  // arrays that are too long, where the text reader stops at the first extra element and the value
  // reader knows the whole length, and for repeated keys, which a parsed value no longer has.
  const ErrorCase cases[] = {
      // invalid type
      {reader(kApi), R"("x")", R"(invalid type: string "x", expected struct ApiSettings at line 1 column 3)",
       R"(invalid type: string "x", expected struct ApiSettings)"},
      {reader(kApi), "true", "invalid type: boolean `true`, expected struct ApiSettings at line 1 column 4",
       "invalid type: boolean `true`, expected struct ApiSettings"},
      {reader(kApi), "null", "invalid type: null, expected struct ApiSettings at line 1 column 4",
       "invalid type: null, expected struct ApiSettings"},
      {reader(kApi), R"({"enabled": null})", "invalid type: null, expected a boolean at line 1 column 16",
       "invalid type: null, expected a boolean"},
      {reader(kApi), R"({"enabled": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 13",
       "invalid type: integer `1`, expected a boolean"},
      {reader(kApi), R"({"port": 1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 12",
       "invalid type: floating point `1.5`, expected u16"},
      {reader(kApi), R"({"port": 80.0})", "invalid type: floating point `80.0`, expected u16 at line 1 column 13",
       "invalid type: floating point `80.0`, expected u16"},
      {reader(kApi), R"({"port": 1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 12",
       "invalid type: floating point `1000.0`, expected u16"},
      {reader(kApi), R"({"port": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u16 at line 1 column 29",
       "invalid type: floating point `1.8446744073709552e+19`, expected u16"},
      {reader(kApi), R"({"port": -0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 11",
       "invalid type: floating point `-0.0`, expected u16"},
      {reader(kApi), R"({"port": "9989"})", R"(invalid type: string "9989", expected u16 at line 1 column 15)",
       R"(invalid type: string "9989", expected u16)"},
      {reader(kAppState), R"({"last_scene": 5})", "invalid type: integer `5`, expected a string at line 1 column 16",
       "invalid type: integer `5`, expected a string"},
      {reader(kScene), R"({"actors": {}})", "invalid type: map, expected a sequence at line 1 column 11",
       "invalid type: map, expected a sequence"},
      {reader(kScene), R"({"actors": ["x"]})", R"(invalid type: string "x", expected struct Actor at line 1 column 15)",
       R"(invalid type: string "x", expected struct Actor)"},
      {reader(kRigwise), R"({"mapping": []})", "invalid type: sequence, expected a map at line 1 column 12",
       "invalid type: sequence, expected a map"},
      {reader(kRigwise), R"({"mapping": {"Hips": 1.5}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 24",
       "invalid type: floating point `1.5`, expected i64"},
      {reader(kRigwise), R"({"mapping": {"Hips": "12"}})",
       R"(invalid type: string "12", expected i64 at line 1 column 25)", R"(invalid type: string "12", expected i64)"},
      {reader(kActor), R"({"finger_amplify": null})", "invalid type: null, expected f32 at line 1 column 23",
       "invalid type: null, expected f32"},
      {reader(kActor), R"({"name": "a\"b\\c\n"})", R"(OK)", R"(OK)"},
      {reader(kActor), R"({"id": "a\"b\\c\n"})",
       R"(invalid type: string "a\"b\\c\n", expected u32 at line 1 column 18)",
       R"(invalid type: string "a\"b\\c\n", expected u32)"},
      // invalid value
      {reader(kApi), R"({"port": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 14",
       "invalid value: integer `70000`, expected u16"},
      {reader(kApi), R"({"port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 11",
       "invalid value: integer `-1`, expected u16"},
      {reader(kRigwise), R"({"mapping": {"Hips": 9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {reader(kCamera), R"({"max_datagram": -5})", "invalid value: integer `-5`, expected usize at line 1 column 19",
       "invalid value: integer `-5`, expected usize"},
      // invalid length
      {reader(kPropSourceId), "[]", "invalid length 0, expected struct PropSourceId with 2 elements at line 1 column 2",
       "invalid length 0, expected struct PropSourceId with 2 elements"},
      {reader(kPropSourceId), R"(["vicon"])",
       "invalid length 1, expected struct PropSourceId with 2 elements at line 1 column 9",
       "invalid length 1, expected struct PropSourceId with 2 elements"},
      {reader(kOutputTarget), "[]", "invalid length 1, expected struct OutputTarget with 2 elements at line 1 column 2",
       "invalid length 1, expected struct OutputTarget with 2 elements"},
      {reader(kNameBody), "[]", "invalid length 0, expected struct NameBody with 1 element at line 1 column 2",
       "invalid length 0, expected struct NameBody with 1 element"},
      {reader(kApi), "[true, 9989, 5]", "trailing characters at line 1 column 14",
       "invalid length 3, expected fewer elements in array"},
      {reader(kApi), "[false, 8000, ]", "trailing comma at line 1 column 15", ""},
      {reader(kOutputTarget), R"(["h", 1, 2])", "trailing characters at line 1 column 10",
       "invalid length 3, expected fewer elements in array"},
      {reader(kVec3), "[1, 2]", "invalid length 2, expected an array of length 3 at line 1 column 6",
       "invalid length 2, expected an array of length 3"},
      {reader(kVec3), "[1,2,3,4]", "trailing characters at line 1 column 8",
       "invalid length 4, expected fewer elements in array"},
      {reader(kBonePair), "[3]", "invalid length 1, expected a tuple of size 2 at line 1 column 3",
       "invalid length 1, expected a tuple of size 2"},
      // missing field
      {reader(kPropSourceId), "{}", "missing field `backend` at line 1 column 2", "missing field `backend`"},
      {reader(kPropSourceId), R"({"id": 1})", "missing field `backend` at line 1 column 9", "missing field `backend`"},
      {reader(kPropSourceId), R"({"backend":"vicon"})", "missing field `id` at line 1 column 19", "missing field `id`"},
      {reader(kOutputTarget), R"({"host": "h"} )", "missing field `port` at line 1 column 13", "missing field `port`"},
      // duplicate field: JSON values hold each key once, keeping the later value
      {reader(kApi), R"({"port": 1, "port": 2})", "duplicate field `port` at line 1 column 18", "OK"},
      {reader(kApi), R"({"port": 1, "port" : 2})", "duplicate field `port` at line 1 column 19", "OK"},
      // unknown field (request bodies only)
      {reader(kNameBody), R"({"name": "a", "x": 1})", "unknown field `x`, expected `name` at line 1 column 17",
       "unknown field `x`, expected `name`"},
      {reader(kLoopBody), R"({"on": true, "x": 1})",
       "unknown field `x`, expected one of `on`, `start_ms`, `end_ms` at line 1 column 16",
       "unknown field `x`, expected one of `on`, `start_ms`, `end_ms`"},
      // unknown variant
      {reader(kPropSourceId), R"({"backend": "Vicon", "id": 1})",
       "unknown variant `Vicon`, expected one of `chingmu`, `optitrack`, `vicon`, `vmc_in`, `rigwise` at line 1 "
       "column 19",
       "unknown variant `Vicon`, expected one of `chingmu`, `optitrack`, `vicon`, `vmc_in`, `rigwise`"},
      {reader(kFaceSource), R"("Camera")", "unknown variant `Camera`, expected `camera` or `phone` at line 1 column 8",
       "unknown variant `Camera`, expected `camera` or `phone`"},
      {reader(kFaceSource), R"({"nope": 5})", "unknown variant `nope`, expected `camera` or `phone` at line 1 column 7",
       "unknown variant `nope`, expected `camera` or `phone`"},
      // enumerations in their other forms
      {reader(kFaceSource), R"({"phone": 1})", "invalid type: integer `1`, expected unit at line 1 column 11",
       "invalid type: integer `1`, expected unit"},
      {reader(kFaceSource), "{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
      {reader(kFaceSource), R"({"camera": null, "phone": null})", "expected value at line 1 column 15",
       "invalid value: map, expected map with a single key"},
      {reader(kFaceSource), "null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {reader(kFaceSource), "0", "expected value at line 1 column 1",
       "invalid type: integer `0`, expected string or map"},
      {reader(kFaceSource), "[]", "expected value at line 1 column 1",
       "invalid type: sequence, expected string or map"},
      {reader(kFaceSource), R"({"phone": nul})", "expected ident at line 1 column 14", ""},
      {reader(kFaceSource), R"({1: null})", "key must be a string at line 1 column 2", ""},
      {reader(kFaceSource), R"({"phone" null})", "expected `:` at line 1 column 10", ""},
      {reader(kFaceSource), R"({"phone": null)", "EOF while parsing an object at line 1 column 14", ""},
      {reader(kFaceSource), R"({ )", "EOF while parsing an object at line 1 column 2", ""},
      {reader(kFaceSource), R"({"phone": )", "EOF while parsing a value at line 1 column 10", ""},
      // integer-keyed maps: the closing quote must follow the number
      {reader(kCamera), R"({"slots": {"12x": 1.0}})", "expected `\"` at line 1 column 15",
       R"(invalid type: string "12x", expected u32)"},
      {reader(kCamera), R"({"slots": {"-1": 1.0}})", "invalid value: integer `-1`, expected u32 at line 1 column 15",
       "invalid value: integer `-1`, expected u32"},
      // first failure of a list ends it
      {reader(kScene), R"({"actors":[{}, {"id": -1}, {}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 24", "invalid value: integer `-1`, expected u32"},
      // syntax failures reach the record reader's caller unchanged
      {reader(kScene), "", "EOF while parsing a value at line 1 column 0", ""},
      {reader(kScene), "{} x", "trailing characters at line 1 column 4", ""},
      {reader(kScene), "{}{}", "trailing characters at line 1 column 3", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.doc, Form::Text), c.text_error) << c.doc;
    // These documents do not parse, so there is no value to hand to the other two forms.
    if (c.value_error.empty()) continue;
    EXPECT_EQ(c.read(c.doc, Form::Owned), c.value_error) << c.doc;
    EXPECT_EQ(c.read(c.doc, Form::Borrowed), c.value_error) << c.doc;
  }
}

template <class C>
typename C::value_type must_read(const C& codec, std::string_view doc, Form form = Form::Text) {
  if (form == Form::Text) {
    auto r = json::from_text(doc, codec);
    // EXPECT is used because ASSERT needs a function returning void. After a failed read the test
    // goes on with a default value, and the failure is already recorded with the document.
    EXPECT_TRUE(r) << doc << ": " << r.error().text();
    return r ? *r : typename C::value_type{};
  }
  auto v = json::parse(doc);
  EXPECT_TRUE(v) << doc;
  auto r = form == Form::Owned ? json::from_value(std::move(*v), codec) : json::from_value_ref(*v, codec);
  EXPECT_TRUE(r) << doc << ": " << r.error().text();
  return r ? *r : typename C::value_type{};
}

// Looping over the three forms holds them to one set of expectations.
constexpr Form kForms[] = {Form::Text, Form::Owned, Form::Borrowed};

TEST(JsonRecord, ObjectAndArrayForms) {
  for (Form f : kForms) {
    ApiSettings a = must_read(kApi, "{}", f);
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.port, 9989);
    // An empty array is a record with no positions filled, so every member keeps its default. This
    // works because neither field is required.
    a = must_read(kApi, "[]", f);
    EXPECT_EQ(a.port, 9989);
    a = must_read(kApi, "[false, 8000]", f);
    EXPECT_FALSE(a.enabled);
    EXPECT_EQ(a.port, 8000);
    // A short array fills from the front: enabled is set and port stays 9989.
    a = must_read(kApi, "[false]", f);
    EXPECT_FALSE(a.enabled);
    EXPECT_EQ(a.port, 9989);
    // Keys match by case, so "Port" is unknown and skipped along with its nested value. 65535 is
    // the largest value a 16-bit port takes.
    a = must_read(kApi, R"({"Port": {"deep": [1, {"x": null}]}, "port": 65535, "extra": "x"})", f);
    EXPECT_EQ(a.port, 65535);

    OutputTarget t = must_read(kOutputTarget, "[null, 39539]", f);
    EXPECT_EQ(t, (OutputTarget{std::nullopt, 39539}));
    // Leaving the host out and giving null both mean none.
    EXPECT_EQ(must_read(kOutputTarget, R"({"port": 39539})", f), t);
    // An empty host is a given text and differs from none, and 0 is an ordinary port that still
    // satisfies the required field.
    EXPECT_EQ(must_read(kOutputTarget, R"({"host": "", "port": 0})", f), (OutputTarget{"", 0}));

    PropSourceId p = must_read(kPropSourceId, R"(["vicon", 3])", f);
    EXPECT_EQ(p.backend, SourceBackend::Vicon);
    EXPECT_EQ(p.id, 3u);
    // A variant without data may also be written as an object with its name as the single key and
    // null as the value. 4294967295 is the largest 32-bit number.
    p = must_read(kPropSourceId, R"({"Backend": 1, "backend": {"vmc_in": null}, "id": 4294967295})", f);
    EXPECT_EQ(p.backend, SourceBackend::VmcIn);
    EXPECT_EQ(p.id, 4294967295u);

    Actor actor = must_read(kActor, "{}", f);
    EXPECT_EQ(actor, Actor{});
    EXPECT_EQ(must_read(kActor, "[]", f), Actor{});
    actor = must_read(kActor, R"([7, "A"])", f);
    EXPECT_EQ(actor.id, 7u);
    EXPECT_EQ(actor.name, "A");
    // The array ended before outputs, so its default target is still there.
    EXPECT_EQ(actor.outputs.size(), 1u);
    // An empty list replaces the default target instead of adding to it. A face of 0 is a value
    // and not none, and a float member takes the integer 2.
    actor = must_read(kActor, R"({"outputs": [], "face": 0, "thumb_amplify": null, "finger_amplify": 2})", f);
    EXPECT_TRUE(actor.outputs.empty());
    EXPECT_EQ(actor.face, 0u);
    EXPECT_FALSE(actor.thumb_amplify);
    EXPECT_EQ(actor.finger_amplify, 2.0f);
  }
  // Escapes are decoded before the name is looked up, so this spells "camera".
  EXPECT_EQ(must_read(kFaceSource, R"("c\u0061mera")"), FaceSource::Camera);
}

// A caller's write takes nothing it cannot read as meant: a key no record knows and the array
// form of a record are refused at any depth, with the place of the failure; files read the same
// documents leniently. A null map entry is a removed key.
TEST(JsonRecord, WritesRefuseUnknownKeysAndArrayFormsAtEveryDepth) {
  struct Case {
    std::string doc;
    std::string error;  // the value forms' text
    // The path from the root to the failing place, keys and list positions joined by dots. For an
    // unknown key it leads to the object holding the key, since the message already names the key
    // itself; a failure at the root has an empty path.
    std::string at;
  };
  const std::vector<Case> cases = {
      {R"({"actors": [{"outputs": [{"port": 21205, "Host": "10.0.0.1"}]}]})",
       "unknown field `Host`, expected `host` or `port`", "actors.0.outputs.0"},
      {R"({"Actors": []})", "unknown field `Actors`, expected one of `version`, `name`, `actors`", ""},
      {R"({"actors": [{"body": ["vmc_in", 1]}]})", "invalid type: sequence, expected struct BodySource",
       "actors.0.body"},
      {R"({"actors": [[7, "A"]]})", "invalid type: sequence, expected struct Actor", "actors.0"},
      {R"([1, "S", []])", "invalid type: sequence, expected struct Scene", ""},
      {R"({"actors": [{"rigwise": {"human": 1, "whatever": 1}}]})",
       "unknown field `whatever`, expected one of `human`, `character`, `mapping`, `controls`", "actors.0.rigwise"},
      {R"({"actors": [{}, {"face": -1}]})", "invalid value: integer `-1`, expected u32", "actors.1.face"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    // The same codec reads the document twice, and the difference comes from the options alone.
    // They reach every nested record, so no codec has to be marked as strict.
    auto lenient = json::from_value_ref(*v, kScene);
    auto strict = json::from_value_ref(*v, kScene, json::write_options());
    ASSERT_FALSE(strict) << c.doc;
    EXPECT_EQ(strict.error().message, c.error) << c.doc;
    EXPECT_EQ(strict.error().at, c.at) << c.doc;
    // The text form appends line and column, so its beginning is compared.
    EXPECT_TRUE(read_with(kScene, c.doc, Form::Text, json::write_options()).starts_with(c.error)) << c.doc;
    // The last case fails in a file too (reading the value); the others are files' lenient forms.
    if (c.doc.find("-1") == std::string::npos) {
      EXPECT_TRUE(lenient) << c.doc;
    }
  }
  auto v = json::parse(R"({"gains": {"jawOpen": null, "mouthClose": 2}})");
  ASSERT_TRUE(v);
  auto camera = json::from_value_ref(*v, kCamera, json::write_options());
  ASSERT_TRUE(camera) << camera.error().text();
  // The null entry is dropped and the other one read. Under default options, checked next, the
  // same null fails because it is no number.
  EXPECT_EQ(camera->gains, (std::map<std::string, float>{{"mouthClose", 2.0f}}));
  EXPECT_FALSE(json::from_value_ref(*v, kCamera));
}

TEST(JsonRecord, RepeatedKeysInTextAndValues) {
  // A record refuses a repeated key in text; a parsed value already holds the later one.
  auto text = json::from_text(R"({"human": 1, "human": 2})", kRigwise);
  ASSERT_FALSE(text);
  // Column 20 is the closing quote of the second key: the repetition is refused before its value
  // is read.
  EXPECT_EQ(text.error().text(), "duplicate field `human` at line 1 column 20");
  // Parsing has already merged the two keys into one, so the codec cannot notice the repetition
  // and sees 2.
  RigwiseActor v = must_read(kRigwise, R"({"human": 1, "human": 2})", Form::Borrowed);
  EXPECT_EQ(v.human, 2u);
  // A map keeps the later value in every form.
  for (Form f : kForms) {
    RigwiseActor m = must_read(kRigwise, R"({"mapping": {"UpperArm.L": 5, "Hips": 1, "Hips": 2}})", f);
    // The three entries hold two different keys; the second "Hips" overwrites the first.
    ASSERT_EQ(m.mapping.size(), 2u);
    EXPECT_EQ(m.mapping.at("Hips"), 2);
  }
}

TEST(JsonRecord, FloatRules) {
  for (Form f : kForms) {
    Actor a = must_read(kActor, R"({"finger_amplify": 0.8, "thumb_amplify": 60})", f);
    EXPECT_EQ(a.finger_amplify, 0.8f);
    EXPECT_EQ(a.thumb_amplify, 60.0f);
  }
  // Beyond the 32-bit range: refused by default, an infinity when a reader asks for it.
  EXPECT_EQ(read_with(kActor, R"({"finger_amplify": 1e39})", Form::Text), "number out of range at line 1 column 23");
  // 1e39 fits a double, so the document parses and the codec is what refuses it, with a text of
  // its own. 1e400 fits no double and fails as a number already.
  EXPECT_EQ(read_with(kActor, R"({"finger_amplify": -1e39})", Form::Borrowed),
            "invalid value: floating point `-1e+39`, expected f32");
  EXPECT_EQ(read_with(kActor, R"({"finger_amplify": 1e400})", Form::Text), "number out of range at line 1 column 24");
  json::ReadOptions inf;
  // Changes what happens to a number that fits a double but no float: it is read as an infinity
  // instead of refused.
  inf.f32_overflow = json::F32Overflow::Infinity;
  for (Form f : {Form::Text, Form::Owned}) {
    std::string doc = R"({"finger_amplify": 1e39})";
    if (f == Form::Text) {
      auto r = json::from_text(doc, kActor, inf);
      ASSERT_TRUE(r);
      EXPECT_TRUE(std::isinf(r->finger_amplify));
    } else {
      auto r = json::from_value(json::parse(doc).value(), kActor, inf);
      ASSERT_TRUE(r);
      EXPECT_TRUE(std::isinf(r->finger_amplify));
    }
  }
  // Up to the rounding boundary a value still reads as the largest float.
  auto edge = json::from_value(Value(std::nextafter(0x1.ffffffp127, 0.0)), json::F32Codec{});
  ASSERT_TRUE(edge);
  // The value read lies just below the midpoint between the largest float and 2^128, so rounding
  // still goes down to the largest float. From the midpoint on it would go up, out of range.
  EXPECT_EQ(*edge, std::numeric_limits<float>::max());
  // Tiny numbers become zero.
  EXPECT_EQ(*json::from_text("1e-50", json::F32Codec{}), 0.0f);
  // Integers beyond 64 bits are floats: fine for a float field, a type error for an integer.
  EXPECT_EQ(*json::from_text("18446744073709551616", json::F64Codec{}), 18446744073709551616.0);
}

// A number member read from a value that got null (a float that was not finite, as writers give
// it) or a number beyond the 32-bit range: the error says which, under the nearest member's key,
// and keeps the reader's own text.
TEST(JsonRecord, NumbersNoFloatHoldsNameTheirMember) {
  using Kind = json::NumberProblem::Kind;
  struct Case {
    std::string doc;
    std::string message;
    std::optional<Kind> kind;  // none: no number problem
    std::optional<std::string> key;
  };
  // Only float members give a number problem: a null id is a plain type error, and so is a string
  // where a float belongs. In the array row the fourth and fifth nulls fill body and face, which
  // may be none, so the sixth, finger_amplify, is the first to fail.
  const Case cases[] = {
      {R"({"actors": [{"id": 1}, {"finger_amplify": 1e39}]})", "invalid value: floating point `1e+39`, expected f32",
       Kind::BeyondF32, "finger_amplify"},
      {R"({"actors": [{"finger_amplify": null}]})", "invalid type: null, expected f32", Kind::NotFinite,
       "finger_amplify"},
      {R"({"actors": [{"thumb_amplify": -1e39}]})", "invalid value: floating point `-1e+39`, expected f32",
       Kind::BeyondF32, "thumb_amplify"},
      // By position: the member's key all the same.
      {R"({"actors": [[0, "A", true, null, null, null]]})", "invalid type: null, expected f32", Kind::NotFinite,
       "finger_amplify"},
      {R"({"actors": [{"finger_amplify": "x"}]})", "invalid type: string \"x\", expected f32", std::nullopt,
       std::nullopt},
      {R"({"actors": [{"face": null, "id": null}]})", "invalid type: null, expected u32", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = json::from_value(json::parse(c.doc).value(), kScene);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // Checked before the problem is looked into, since the lines below the next one read through
    // it.
    ASSERT_EQ(r.error().number.has_value(), c.kind.has_value());
    if (!c.kind) continue;
    EXPECT_EQ(r.error().number->kind, *c.kind);
    EXPECT_EQ(r.error().number->key, c.key);
  }
  // A value inside a map or list is named by the member that holds it; with no member around
  // it, by nothing.
  auto gains = json::from_value(json::parse(R"({"gains": {"jawOpen": null}})").value(), kCamera);
  ASSERT_FALSE(gains);
  ASSERT_TRUE(gains.error().number);
  // "jawOpen" is a key of the map, not a member of a record, so the nearest member around the null
  // is gains.
  EXPECT_EQ(gains.error().number->key, "gains");
  auto bare = json::from_value(json::parse("[1, null, 2]").value(), kVec3);
  ASSERT_FALSE(bare);
  ASSERT_TRUE(bare.error().number);
  EXPECT_EQ(bare.error().number->kind, Kind::NotFinite);
  // The array stands alone with no record around it, so there is a kind but no key.
  EXPECT_EQ(bare.error().number->key, std::nullopt);
  // JSON text (the files) keeps its errors as they were.
  auto text = json::from_text(R"({"actors": [{"finger_amplify": null}]})", kScene);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "invalid type: null, expected f32 at line 1 column 35");
}

TEST(JsonRecord, WritersKeepDeclarationOrderAndNulls) {
  Actor a;
  // None is written as null for body, face, thumb_amplify and rigwise. The host inside outputs is
  // left out instead, because its field has an omit rule.
  EXPECT_EQ(json::to_json(kActor, a),
            R"({"id":0,"name":"Actor","enabled":true,"body":null,"face":null,"finger_amplify":1.0,)"
            R"("thumb_amplify":null,"outputs":[{"port":39539}],"rigwise":null})");
  a.finger_amplify = 0.8f;
  a.thumb_amplify = std::numeric_limits<float>::infinity();
  // The empty name meets its omit rule and does not appear in the expected text, while the empty
  // host set on the next line is not none and does appear.
  a.body = BodySource{SourceBackend::Chingmu, 1, ""};
  a.outputs = {OutputTarget{"", 9000}};
  a.rigwise = RigwiseActor{};
  EXPECT_EQ(json::to_json(kActor, a),
            R"({"id":0,"name":"Actor","enabled":true,"body":{"backend":"chingmu","id":1},"face":null,)"
            R"("finger_amplify":0.8,"thumb_amplify":null,"outputs":[{"host":"","port":9000}],)"
            R"("rigwise":{"human":0,"character":"","mapping":{},"controls":null}})");
  // Into a value a 32-bit float is widened to 64 bits.
  Value v = json::to_value(kActor, a);
  // The text writer gives 0.8 for the same member, because it works from the float's own digits;
  // the value holds a double and shows that double's digits.
  EXPECT_EQ(json::to_compact(*v.if_object()->find("finger_amplify")), "0.800000011920929");
  EXPECT_EQ(v.if_object()->find("thumb_amplify")->kind(), json::Kind::Null);
  // A member that is none still counts, since it is stored as null; nothing in Actor itself has an
  // omit rule.
  EXPECT_EQ(v.if_object()->size(), 9u);
  EXPECT_EQ((*v.if_object())[8].key, "rigwise");
}

TEST(JsonRecord, PrettySceneLayout) {
  Scene s;
  // Two spaces per level, a space after the colon, and an empty list kept on one line.
  EXPECT_EQ(json::to_json_pretty(kScene, s), "{\n  \"version\": 1,\n  \"name\": \"Untitled\",\n  \"actors\": []\n}");
  s.actors.push_back(Actor{});
  std::string pretty = json::to_json_pretty(kScene, s);
  // Deeper parts are checked piece by piece: an actor opens at four spaces and its members stand
  // at six.
  EXPECT_NE(pretty.find("  \"actors\": [\n    {\n      \"id\": 0,\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("      \"outputs\": [\n        {\n          \"port\": 39539\n        }\n      ],\n"),
            std::string::npos)
      << pretty;
  EXPECT_EQ(pretty.back(), '}');
  EXPECT_EQ(must_read(kScene, pretty), s);
}

TEST(JsonRecord, MappingSortedAndControlsKept) {
  // The mapping is given out of order and the controls with "z" before "a", to tell sorting apart
  // from keeping. The numbers in controls test that their kinds survive: -0 and the number beyond
  // 64 bits are floats and come back written as such.
  const std::string doc = R"({"human": 7, "mapping": {"UpperArm.L": 5, "Hips": null, "Arm": -9223372036854775808},)"
                          R"( "controls": {"z": 5, "a": [1.0, -0, 1e300, 18446744073709551616, {}]}})";
  for (Form f : kForms) {
    RigwiseActor r = must_read(kRigwise, doc, f);
    EXPECT_EQ(json::to_json(kRigwise, r),
              R"({"human":7,"character":"","mapping":{"Arm":-9223372036854775808,"Hips":null,"UpperArm.L":5},)"
              R"("controls":{"z":5,"a":[1.0,-0.0,1e+300,1.8446744073709552e+19,{}]}})");
  }
}

TEST(JsonRecord, EntryFormsAgree) {
  // Mixes both forms of a record in one document: body, rigwise and the second output are arrays,
  // the actors and the first output are objects.
  std::string doc = R"({"version": 3, "name": "무대", "actors": [)";
  for (int i = 0; i < 5; ++i) {
    if (i) doc += ",";
    doc += R"({"id": )" + std::to_string(i) +
           R"(, "body": ["vicon", 2, "Sub"], "face": 1, "finger_amplify": 0.25, "outputs": [{"host": "10.0.0.)" +
           std::to_string(i) + R"(", "port": 39539}, [null, 9000]], "rigwise": [3, "/c.fbx", {"Hips": 11}, [1, 2]]})";
  }
  doc += "]}";
  Scene text = must_read(kScene, doc, Form::Text);
  EXPECT_EQ(text.actors.size(), 5u);
  EXPECT_EQ(must_read(kScene, doc, Form::Owned), text);
  EXPECT_EQ(must_read(kScene, doc, Form::Borrowed), text);
  // What the writers give reads back the same in every form.
  EXPECT_EQ(must_read(kScene, json::to_json(kScene, text)), text);
  EXPECT_EQ(must_read(kScene, json::to_json_pretty(kScene, text)), text);
  // Goes through a value without any text. A float widened to a double narrows back to the same
  // float, so the scenes compare equal.
  auto from_val = json::from_value(json::to_value(kScene, text), kScene);
  ASSERT_TRUE(from_val);
  EXPECT_EQ(*from_val, text);
}

TEST(JsonRecord, OwnedFormTakesTextsOver) {
  auto v = json::parse(R"({"name": "a fairly long scene name that is not stored inline"})");
  ASSERT_TRUE(v);
  // The copy serves the borrowed read, which leaves the original free to be given away below.
  Value copy = *v;
  auto borrowed = json::from_value_ref(copy, kScene);
  ASSERT_TRUE(borrowed);
  // After a borrowed read the text must still be in the value; a codec that moved it out would
  // leave this comparison failing.
  EXPECT_EQ(*copy.if_object()->find("name")->if_string(), borrowed->name);
  // The value is given up here and not looked at again. The long name makes a real hand-over of
  // storage possible, where a short one could sit inside the string object.
  auto owned = json::from_value(std::move(*v), kScene);
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->name, borrowed->name);
}

TEST(JsonRecord, IntegerKeyedMap) {
  for (Form f : kForms) {
    Camera c = must_read(kCamera, R"({"slots": {"7": 1.5, "0": 2, "3": 0.25}, "gains": {"b": 1, "a": 0.5}})", f);
    EXPECT_EQ(c.slots.size(), 3u);
    EXPECT_EQ(c.slots.at(0), 2.0f);
    // The slots were given as 7, 0, 3 and come out in numeric order, with their keys as strings
    // again. Members that were not given are written with their defaults.
    EXPECT_EQ(
        json::to_json(kCamera, c),
        R"({"max_datagram":1400,"source":"camera","gains":{"a":0.5,"b":1.0},"slots":{"0":2.0,"3":0.25,"7":1.5}})");
  }
}

}  // namespace

namespace {

// A value with data in one variant, as the wire messages of the ChingMu child process carry:
// "Connected", or {"Error": "text"}; the bare name of a variant with data is refused.
struct State {
  // The position of the variant in kStateNames: 0 Stopped, 1 Connected, 2 Error. The text below is
  // filled for 2 alone.
  std::size_t kind = 0;
  std::string error;
};
// The position is what read_tagged hands to the codec, and the codec compares it with 2, so a name
// put before "Error" needs a change there too.
constexpr std::string_view kStateNames[] = {"Stopped", "Connected", "Error"};

// Shows what a codec written by hand gives the entry functions: the type it produces, and one read
// for text and one for values. A read answers false after it has recorded a failure, and out may
// then be half filled, since kind is set before the payload is looked at.
struct StateCodec {
  using value_type = State;
  std::string expected() const { return "enum State"; }
  bool read(json::TextReader& r, State& out) const {
    // read_tagged finds the name and calls back with its position and whether a payload follows.
    // For a payload the reader stands in front of it, and the callback has to take it fully.
    return json::read_tagged(r, kStateNames, [&](std::size_t idx, bool has_payload) {
      out.kind = idx;
      if (idx == 2) {
        // A bare "Error" names a variant that has data, so there is nothing to read its text from
        // and it is refused.
        if (!has_payload) return r.fail_later(json::invalid_type("unit variant", "newtype variant"));
        return json::StringCodec{}.read(r, out.error);
      }
      if (!has_payload) return true;
      // peek_ws looks at the next character without taking it, so the n has to be eaten before the
      // rest of null is matched.
      if (r.peek_ws() == 'n') {
        r.eat();
        return r.parse_ident("ull");
      }
      return r.fail_invalid_type("unit");
    });
  }
  // V leaves open whether the value may be changed, so one body serves the owned and the borrowed
  // form, and the payload pointer has the same type.
  template <class V>
  bool read(json::ValueReader& r, V& v, State& out) const {
    return json::read_tagged(r, v, kStateNames, [&](std::size_t idx, V* payload) {
      out.kind = idx;
      if (idx == 2) {
        // A null pointer means that the name stood alone. That is different from a payload that is
        // JSON null, which arrives as a pointer to a null value.
        if (payload == nullptr) return r.fail(json::invalid_type("unit variant", "newtype variant"));
        return json::StringCodec{}.read(r, *payload, out.error);
      }
      // A bare name and an explicit null mean the same here. The pointer is tested first because
      // is_null needs a value to ask.
      if (payload == nullptr || payload->is_null()) return true;
      return r.fail(json::invalid_type(json::describe(*payload), "unit"));
    });
  }
};

TEST(JsonRecord, TaggedValuesWithData) {
  constexpr StateCodec kState;
  for (Form f : kForms) {
    State s = must_read(kState, R"({"Error": "CMVrpn.dll을 찾지 못했어요"})", f);
    EXPECT_EQ(s.kind, 2u);
    EXPECT_EQ(s.error, "CMVrpn.dll을 찾지 못했어요");
    // The two spellings of a variant without data, the bare name and the object with null, are
    // both read in every form.
    EXPECT_EQ(must_read(kState, R"("Connected")", f).kind, 1u);
    EXPECT_EQ(must_read(kState, R"({"Stopped": null})", f).kind, 0u);
  }
  EXPECT_EQ(read_with(kState, R"("Error")", Form::Text),
            "invalid type: unit variant, expected newtype variant at line 1 column 7");
  EXPECT_EQ(read_with(kState, R"("Error")", Form::Borrowed), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(read_with(kState, R"({"Error": 5})", Form::Text),
            "invalid type: integer `5`, expected a string at line 1 column 11");
  EXPECT_EQ(read_with(kState, R"({"Error": 5})", Form::Owned), "invalid type: integer `5`, expected a string");
  // The object may hold a single key. The text "x" ends at column 13, and the comma after it is
  // where the closing brace had to be.
  EXPECT_EQ(read_with(kState, R"({"Error": "x", "Stopped": null})", Form::Text), "expected value at line 1 column 13");
}

}  // namespace
