/*
 * Checks that the settings readers give the same result from JSON text, from a parsed value passed
 * by move and from one passed by reference, and that the writers produce matching text and values.
 * FORMS and READ3 build the three reader names from one record name: READ3 compares the results of
 * good documents, FORMS feeds the table of error texts. rich_settings supplies the awkward
 * document shared by the mutation, writer and round-trip tests. The last group runs the recovery
 * of an unreadable settings file in a temporary folder and checks where the file went and what the
 * caller is told.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/records/settings.hpp"
#include "support/settings_sections.hpp"
#include "temp_dir.hpp"

using namespace plimo;
using namespace plimo::core;
namespace fs = std::filesystem;

namespace {

// settings_default() as compact text.
constexpr std::string_view kDefaultCompact =
    R"({"version":1,"output":{"target_host":"127.0.0.1","max_datagram":1400,"send_status":true,"send_root":false,)"
    R"("mirror":false,"max_body_rate":0.0,"max_face_rate":60.0,"hold_last_pose":true},"chingmu":{"enabled":false,)"
    R"("server":"cm_avatar","server_ip":"127.0.0.1","port":3884,"skeleton_port":3883,"fps":240.0,"dll_path":"",)"
    R"("local_scale":null,"discover_max_human":10,"fingers":false,"dll_log":false,"goldilocks":{"enabled":false,)"
    R"("mode":"auto","auto_left_arm":true,"auto_right_arm":true,"near_cm":15.0,"far_cm":40.0,"hysteresis_cm":3.0,)"
    R"("smooth_speed":8.0,"manual_left":0.0,"manual_right":0.0,"cross_human":true,"snap_enabled":false,)"
    R"("snap_enter_cm":5.0,"snap_exit_cm":10.0,"snap_strength":0.8},"isolated":true},"optitrack":{"enabled":false,)"
    R"("server_ip":"127.0.0.1","local_ip":"","command_port":1510,"data_port":1511,"multicast":true,)"
    R"("multicast_group":"239.255.42.99","fingers":true},"vicon":{"enabled":false,"server_ip":"127.0.0.1",)"
    R"("port":801,"dll_dir":"","stream_mode":"client_pull_pre_fetch","subject_filter":"","fingers":true},)"
    R"("vmc_in":{"enabled":false,"listeners":[]},"face":{"enabled":false,"source":"camera","camera":{"camera":"",)"
    R"("file":"","preview":0,"height":720,"gains":{},"refine":true,)"
    R"("runtime_manifest":"https://download.plimo-dozedide.com/plimo/facecam/runtime.json",)"
    R"("runtime_key":"RWTeCyPTUESqIjRgzUU92pLC7xlvQIxV5vK9rMmS6cO1GoOH8unYjouR"},"listen_port":49983,"devices":[],)"
    R"("processing":{"clamp01":true,"smoothing":true,"smoothing_factor":0.4,"spike_clamp":true,)"
    R"("max_delta_per_frame":0.2,"deadzone":0.02,"mouth_deadzone":0.03,"brow_deadzone":0.04,"eye_deadzone":0.02,)"
    R"("send_all":true}},"preview":{"overview_closeups":true,"closeup_shading":"submesh"},"fingers":{"enabled":false,)"
    R"("listen_port":9400,"default_model":"glove_finger_model_basic.json"},"props":{"enabled":false,)"
    R"("outputs":[{"port":39550}],"props":[]},"vrchat":{"enabled":false,"host":"127.0.0.1","port":9000,)"
    R"("actor":null},"recording":{"dir":"","fps":60.0},"api":{"enabled":true,"port":9989},"update":{)"
    R"("auto_check":true,"feed_url":""},"decision":{"provider":"typesafe","model":"","base_url":"","auto_apply":0.9},)"
    R"("lab":{"contact_blend":false,"uniform_size":false}})";

// FNV-1a 64 of kDefaultCompact, worked out apart from this code.
constexpr std::string_view kDefaultRevision = "5451d2335c9f696b";

// The reader is passed by reference because it carries the position: after the call it stands
// behind the value, and whole_text asks the same reader what follows. The exact signature also
// matters for settings_from_json_text, which is called with a plain string further down too;
// passed through FORMS or READ3, it is this type that picks the form taking a reader.
template <class T>
using TextFn = ReadResult<T> (*)(json::TextReader&);
// Takes an rvalue, so a caller that still needs its tree has to pass a copy. That is why
// json::Value(v) and json::Value(*parsed) appear at the calls.
template <class T>
using ValueFn = ReadResult<T> (*)(json::Value&&);
// Reads from a tree it must not change, so the same tree can be used again after the call.
template <class T>
using RefFn = ReadResult<T> (*)(const json::Value&);

// A whole document through a text entry point: only blanks may follow the value.
template <class T>
ReadResult<T> whole_text(TextFn<T> fn, std::string_view doc) {
  // The reader lives as long as this function, since both the record reader and the check for
  // leftover text work on its one position.
  json::TextReader r(doc);
  auto res = fn(r);
  // Leftover text is looked for only after a successful read. If fn failed, its own error is
  // returned unchanged and is not replaced by a complaint about the rest of the document.
  if (res && !r.end()) {
    // At this point res holds a good value, so the failure exists only in the reader. It is
    // fetched from there, after settle_position(), and returned in place of the value that was
    // read.
    r.settle_position();
    return base::unexpected(r.error());
  }
  return res;
}

template <class R>
std::string outcome(const R& r) {
  return r ? "ok" : r.error().text();
}

// The three entry points of one reader, each giving "ok" or the error text.
struct Forms {
  // The record name as written in FORMS, used to label a failing table row.
  std::string name;
  // The std::function members hide the record type. Without that, a reader of ApiSettings and a
  // reader of FaceSource could not sit in the same vector of rows.
  std::function<std::string(const json::Value&)> value;
  std::function<std::string(const json::Value&)> ref;
  std::function<std::string(std::string_view)> text;
};

// T is deduced from the function pointers, and all three must agree on it, so readers of two
// different records cannot be combined by mistake.
template <class T>
Forms forms(std::string name, ValueFn<T> value, RefFn<T> ref, TextFn<T> text) {
  // The lambdas capture plain function pointers by value, so the returned Forms does not depend on
  // this call's parameters. The value form reads a copy of v; the caller can therefore pass the
  // same parsed tree to value and then to ref.
  return Forms{std::move(name), [value](const json::Value& v) { return outcome(value(json::Value(v))); },
               [ref](const json::Value& v) { return outcome(ref(v)); },
               [text](std::string_view doc) { return outcome(whole_text(text, doc)); }};
}
// A macro because only the preprocessor can paste names: FORMS(lab_settings) becomes
// forms("lab_settings", lab_settings_from_value, lab_settings_from_value_ref,
// lab_settings_from_json_text). A new record needs those three suffixes to be usable here.
#define FORMS(name) forms(#name, name##_from_value, name##_from_value_ref, name##_from_json_text)

// Reads doc in all three forms, which must agree, and gives the result.
template <class T>
T read3(ValueFn<T> value, RefFn<T> ref, TextFn<T> text, std::string_view doc) {
  // One tree serves both value forms, while the text form reads doc itself, so a difference
  // between the parser and the text reader shows up as a disagreement below.
  auto parsed = json::parse(doc);
  EXPECT_TRUE(parsed) << doc;
  // The ASSERT macros return without a value and cannot be used in a function that returns T. A
  // failed EXPECT followed by an early return takes their place, which is why T needs a default
  // constructor. The caller's own comparison then runs against a default T.
  if (!parsed) return T{};
  // The value form gets a copy, because the next line still needs *parsed intact.
  auto a = value(json::Value(*parsed));
  auto b = ref(*parsed);
  auto c = whole_text(text, doc);
  // The message lists the three errors in the order value, ref, text, with an empty place for a
  // form that succeeded, so one look tells which form broke.
  EXPECT_TRUE(a && b && c) << doc << ": " << (a ? "" : a.error().text()) << " / " << (b ? "" : b.error().text())
                           << " / " << (c ? "" : c.error().text());
  // The results are dereferenced below, so this return has to come first.
  if (!(a && b && c)) return T{};
  // Comparing a with b and a with c is enough to tie all three together. It relies on == of the
  // record comparing its members.
  EXPECT_TRUE(*a == *b && *a == *c) << doc;
  return *a;
}
// The counterpart of FORMS for documents that must succeed: READ3(face_app, doc) calls read3 with
// the three face_app readers and yields the value they agree on.
#define READ3(name, doc) read3(name##_from_value, name##_from_value_ref, name##_from_json_text, doc)

std::string strip_position(const std::string& text) {
  // Searching from the end finds the position that was appended last, even if the quoted input
  // earlier in the message contains the same words.
  std::size_t at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

// Starts from the defaults and moves fields in every section to values that are easy to lose:
// limits of integer types, floats without an exact binary form, empty and non-ASCII strings,
// characters that need escaping, and unset next to empty optionals. SectionWritersComposeTheRoot
// writes "cm_tracker" as a literal, so the server chosen here has to stay in step with it.
Settings rich_settings() {
  Settings s = settings_default();
  s.version = 3;
  s.output.target_host = " vr-pc.local ";
  // The largest unsigned 64-bit number. Passing through a signed integer or a double anywhere on
  // the way would change it.
  s.output.max_datagram = 18446744073709551615ull;
  // Has no exact 32-bit value, so it comes back equal only if the writer prints enough digits and
  // the reader rounds to the same float.
  s.output.max_body_rate = 119.88f;
  s.output.mirror = true;
  s.chingmu.local_scale = 0.01f;
  s.chingmu.server = ChingMuServer::CmTracker;
  s.chingmu.goldilocks.mode = GoldilocksMode::Manual;
  s.chingmu.goldilocks.snap_strength = 1e-7f;
  s.optitrack.local_ip = "192.168.0.5";
  s.vicon.stream_mode = ViconStreamMode::ServerPush;
  s.vicon.subject_filter = "Actor*";
  s.vmc_in.enabled = true;
  // Quotes that need escaping, non-ASCII text and port 0 in two listeners.
  s.vmc_in.listeners = {{1, "Unity \"A\"", 39541}, {2, "두번째", 0}};
  s.face.source = FaceSource::Phone;
  // The keys are given out of order and one is empty. The map holds them sorted, so the written
  // order is "", "browInnerUp", "jawOpen".
  s.face.camera.gains = {{"jawOpen", 1.5f}, {"browInnerUp", 0.25f}, {"", -2.0f}};
  // The largest value the reader takes for this field; the error table shows 256 being refused.
  s.face.camera.preview = 255;
  // One device made of defaults and one that differs from them in all six fields, so a swapped or
  // skipped field cannot hide behind a default.
  s.face.devices = {FaceDevice{}, FaceDevice{7, "10.0.0.7", "iPad\\1", FaceApp::Passive, 1, false}};
  s.face.processing.deadzone = -0.5f;
  s.preview.closeup_shading = "";
  s.fingers.default_model = "";
  s.props.enabled = true;
  // An unset host, an empty host and a real one. Unset and empty are different states and must
  // stay apart after a round trip.
  s.props.outputs = {{std::nullopt, 1}, {"", 2}, {"h", 3}};
  // A prop without a source next to one with a source, covering both null and the nested object.
  s.props.props = {PropConfig{}, PropConfig{2, "Bat", PropSourceId{SourceBackend::VmcIn, 5}, false}};
  // The largest u32, one below the 4294967296 that the error table shows being refused.
  s.vrchat.actor = 4294967295u;
  // A backslash, a newline, a tab and the control character 0x1b; JSON text may hold none of them
  // unescaped inside a string.
  s.recording.dir = "D:\\takes\n\t\x1b";
  s.recording.fps = 29.97f;
  s.api.port = 0;
  s.update.feed_url = "https://example.com/f.json";
  s.decision.base_url = "\x01";
  // The nearest 32-bit float is 9999999827968, so the reader has to round back to exactly that
  // value.
  s.decision.auto_apply = 1e13f;
  s.lab.contact_blend = true;
  return s;
}

using TempDir = test::TempDirTest;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers: values in all three forms

TEST(SettingsCodec, ApiAndLab) {
  // An empty map and an empty sequence both give the defaults: a record may be written as named
  // members or as positional elements, and what is absent is filled in.
  EXPECT_EQ(READ3(api_settings, "{}"), ApiSettings{});
  EXPECT_EQ(READ3(api_settings, "[]"), ApiSettings{});
  EXPECT_EQ(READ3(api_settings, "[false, 8000]"), (ApiSettings{false, 8000}));
  // A short sequence sets the leading fields only. Here enabled becomes false and port keeps its
  // default of 9989.
  EXPECT_EQ(READ3(api_settings, "[false]"), (ApiSettings{false, 9989}));
  // Keys are matched by exact case. "Port" is an unknown key and is skipped together with its
  // value, so the string "x" does not cause a type error for port. 65535 is the top of the u16
  // range.
  EXPECT_EQ(READ3(api_settings, R"({"Port": "x", "port": 65535})"), (ApiSettings{true, 65535}));
  // Zero is accepted as a port; the reader checks the type's range and nothing beyond it.
  EXPECT_EQ(READ3(api_settings, R"({"port": 0})"), (ApiSettings{true, 0}));
  EXPECT_EQ(READ3(lab_settings, "[]"), LabSettings{});
  EXPECT_EQ(READ3(lab_settings, R"({"uniform_size": true})"), (LabSettings{false, true}));
}

// A variant can be written as plain text or as a map with one key whose value is null. Both
// spellings are mixed here so that either branch is taken in the three forms.
TEST(SettingsCodec, Enumerations) {
  EXPECT_EQ(READ3(face_source, R"("camera")"), FaceSource::Camera);
  EXPECT_EQ(READ3(face_source, R"({"phone": null})"), FaceSource::Phone);
  EXPECT_EQ(READ3(face_source, R"("c\u0061mera")"), FaceSource::Camera);
  EXPECT_EQ(READ3(vicon_stream_mode, R"("client_pull")"), ViconStreamMode::ClientPull);
  EXPECT_EQ(READ3(vicon_stream_mode, R"("client_pull_pre_fetch")"), ViconStreamMode::ClientPullPreFetch);
  // Blanks around the braces, the key and the colon must not matter to the text form, which
  // handles the map by itself instead of going through a parsed tree.
  EXPECT_EQ(READ3(vicon_stream_mode, R"( { "server_push" : null } )"), ViconStreamMode::ServerPush);
  EXPECT_EQ(READ3(chingmu_server, R"("cm_tracker")"), ChingMuServer::CmTracker);
  EXPECT_EQ(READ3(goldilocks_mode, R"("manual")"), GoldilocksMode::Manual);
  EXPECT_EQ(READ3(face_app, R"("ifacialmocap")"), FaceApp::Ifacialmocap);
  EXPECT_EQ(READ3(face_app, R"("passive")"), FaceApp::Passive);
  EXPECT_EQ(READ3(source_backend, R"("rigwise")"), SourceBackend::Rigwise);

  // Every text reads back as its index; the writers' texts are the readers' texts.
  for (std::size_t i = 0; i < std::size(records::kSourceBackendNames); ++i) {
    // The cast holds only while the enumerators run from 0 in the order of kSourceBackendNames.
    // Inserting a backend in one of them alone makes this loop fail.
    auto b = static_cast<SourceBackend>(i);
    EXPECT_EQ(source_backend_from_value(source_backend_to_string(b)).value(), b);
    EXPECT_EQ(source_backend_variant_id(records::kSourceBackendNames[i]).value(), b);
  }
  EXPECT_EQ(json::to_compact(source_backend_to_string(SourceBackend::VmcIn)), R"("vmc_in")");
  // Matching is case-sensitive, and a name looked up directly gives an error without a position
  // because no text reader is involved.
  EXPECT_EQ(source_backend_variant_id("Vicon").error().text(),
            "unknown variant `Vicon`, expected one of `chingmu`, `optitrack`, `vicon`, `vmc_in`, `rigwise`");
}

// Tests the step below the whole readers: the variant name has already been split from its
// payload. In the value form std::nullopt means that there was no payload, as with plain text; in
// the ref form a null pointer says the same.
TEST(SettingsCodec, VariantSteps) {
  EXPECT_EQ(face_source_variant_from_value("phone", std::nullopt).value(), FaceSource::Phone);
  // A null payload is what {"phone": null} leaves behind, and it counts as no content, like a
  // missing one.
  EXPECT_EQ(face_source_variant_from_value("phone", json::Value()).value(), FaceSource::Phone);
  EXPECT_EQ(face_source_variant_from_value("phone", json::Value(1)).error().text(),
            "invalid type: integer `1`, expected unit");
  // The text is matched before the payload is looked at.
  EXPECT_EQ(face_source_variant_from_value("x", json::Value(1)).error().text(),
            "unknown variant `x`, expected `camera` or `phone`");
  // A payload that is present but is not null is refused even when it is empty: an empty sequence
  // is still a sequence.
  json::Value payload(json::Array{});
  EXPECT_EQ(face_app_variant_from_value_ref("passive", &payload).error().text(),
            "invalid type: sequence, expected unit");
  EXPECT_EQ(face_app_variant_from_value_ref("passive", nullptr).value(), FaceApp::Passive);
  EXPECT_EQ(vicon_stream_mode_variant_from_value_ref("server_push", nullptr).value(), ViconStreamMode::ServerPush);
  EXPECT_EQ(chingmu_server_variant_from_value("cm_avatar", std::nullopt).value(), ChingMuServer::CmAvatar);
  EXPECT_EQ(goldilocks_mode_variant_from_value_ref("auto", nullptr).value(), GoldilocksMode::Auto);
  EXPECT_EQ(source_backend_variant_from_value("optitrack", std::nullopt).value(), SourceBackend::Optitrack);
  // The empty string is reported like other unknown names, leaving nothing between the backquotes.
  EXPECT_EQ(source_backend_variant_from_value_ref("", nullptr).error().text(),
            "unknown variant ``, expected one of `chingmu`, `optitrack`, `vicon`, `vmc_in`, `rigwise`");
}

TEST(SettingsCodec, FaceDevicesAndProcessing) {
  EXPECT_TRUE(READ3(face_devices, "[]").empty());
  // Both an empty map and an empty sequence stand for a default device, and the two spellings may
  // be mixed in one list.
  EXPECT_EQ(READ3(face_devices, "[{}, []]"), (std::vector<FaceDevice>{face_device_default(), face_device_default()}));
  FaceDevice seven = face_device_default();
  seven.id = 7;
  seven.ip = "10.0.0.9";
  // The outer brackets are the list and the inner ones a single device. Its two elements fill id
  // and ip; alias, app, port and enabled keep their defaults.
  EXPECT_EQ(READ3(face_devices, R"([[7, "10.0.0.9"]])"), std::vector<FaceDevice>{seven});
  EXPECT_EQ(READ3(face_devices, R"([[2, "a", "b", "ifacialmocap", 0, false]])"),
            (std::vector<FaceDevice>{{2, "a", "b", FaceApp::Ifacialmocap, 0, false}}));
  // The unknown key "color" holds a nested value, which has to be skipped as a whole for reading
  // to go on with the next device. The two devices share id 2, and the reader does not object.
  auto twins = READ3(face_devices, R"([{"id": 2, "color": [1, {}]}, {"id": 2}])");
  // The elements are indexed next, so a wrong size has to end the test here.
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_EQ(twins[0], twins[1]);
  EXPECT_EQ(twins[0].alias, "iPhone");

  EXPECT_EQ(READ3(face_processing, "{}"), FaceProcessing{});
  EXPECT_EQ(READ3(face_processing, "[]"), FaceProcessing{});
  // Three elements set clamp01, smoothing and smoothing_factor; the checks on max_delta_per_frame
  // and send_all show that later fields kept their defaults.
  FaceProcessing p = READ3(face_processing, "[false, false, 0.9]");
  EXPECT_FALSE(p.clamp01);
  EXPECT_FALSE(p.smoothing);
  EXPECT_EQ(p.smoothing_factor, 0.9f);
  EXPECT_EQ(p.max_delta_per_frame, 0.2f);
  EXPECT_TRUE(p.send_all);
  // A float field accepts a JSON integer, so 1 reads as 1.0f. The reverse is refused: the error
  // table has 80.0 failing for a u16.
  p = READ3(face_processing, R"({"smoothing_factor": 1, "deadzone": -0.5})");
  EXPECT_EQ(p.smoothing_factor, 1.0f);
  EXPECT_EQ(p.deadzone, -0.5f);
  // A factor of 5 comes back as 5. The reader does not limit values to a useful range, so code
  // that uses them cannot count on one.
  EXPECT_EQ(READ3(face_processing, "[true,true,5,true,0.1,0.1,0.1,0.1,0.1,false]").smoothing_factor, 5.0f);
}

TEST(SettingsCodec, FaceSectionCameraAndGains) {
  EXPECT_EQ(READ3(face_settings, "{}"), settings_default().face);
  EXPECT_EQ(READ3(face_settings, "[]"), settings_default().face);
  // Sets the first two fields by position. They are put back by hand below, and comparing the
  // whole section with the defaults then shows that nothing else moved.
  FaceSettings phone = READ3(face_settings, R"([true, "phone"])");
  EXPECT_TRUE(phone.enabled);
  EXPECT_EQ(phone.source, FaceSource::Phone);
  phone.enabled = false;
  phone.source = FaceSource::Camera;
  EXPECT_EQ(phone, settings_default().face);

  EXPECT_EQ(READ3(face_camera, "[]"), FaceCamera{});
  // The positions are camera, file, preview and height. refine comes later in the order and is
  // absent, so it stays true.
  FaceCamera cam = READ3(face_camera, R"(["Logi C920", "", 1, 1080])");
  EXPECT_EQ(cam.camera, "Logi C920");
  EXPECT_EQ(cam.preview, 1);
  EXPECT_EQ(cam.height, 1080u);
  EXPECT_TRUE(cam.refine);
  // Both numbers are the largest of their types, 255 for u8 and 4294967295 for u32.
  EXPECT_EQ(READ3(face_camera, R"({"preview": 255, "height": 4294967295})").height, 4294967295u);
  // "Refine" differs in case and is ignored, so refine stays true. The expected value names six
  // fields; the remaining members take their initial values on both sides.
  EXPECT_EQ(READ3(face_camera, R"({"height": 0, "Refine": false})"), (FaceCamera{"", "", 0, 0, {}, true}));

  // The gains are a map with free keys, so unlike in a record no key here is unknown, the empty
  // one included.
  auto gains = READ3(face_camera_gains, R"({"jawOpen": 2, "b": 1, "a": -0.5, "": 1e-3})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : gains) keys.push_back(k);
  // The order is by key and not by place in the document: "" first, then "a", "b" and "jawOpen".
  // The writers rely on it for stable text.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "b", "jawOpen"}));
  EXPECT_EQ(gains.at("jawOpen"), 2.0f);
  EXPECT_EQ(gains.at("a"), -0.5f);
  // A repeated gains key keeps the later value in every form (no duplicate-key error).
  EXPECT_EQ(READ3(face_camera_gains, R"({"a": 1, "a": 3})").at("a"), 3.0f);
  // The same rule holds when the gains are read as part of the face section, while the fixed keys
  // of a record around them may not repeat in the text form.
  EXPECT_EQ(READ3(face_settings, R"({"camera": {"gains": {"a": 1, "a": 3}}})").camera.gains.at("a"), 3.0f);
}

TEST(SettingsCodec, PropsSection) {
  const PropSettings defaults = settings_default().props;
  EXPECT_EQ(READ3(prop_settings, "{}"), defaults);
  EXPECT_EQ(READ3(prop_settings, "[]"), defaults);
  // A list that is present replaces the default, even when it is empty. A missing key keeps the
  // default single output, so "no outputs" has to be written as [].
  EXPECT_TRUE(READ3(prop_settings, R"({"outputs": []})").outputs.empty());
  // Only enabled is given, so outputs keeps the default entry; with [true, []] below, the empty
  // list in second place clears it.
  PropSettings one = READ3(prop_settings, "[true]");
  EXPECT_TRUE(one.enabled);
  EXPECT_EQ(one.outputs, defaults.outputs);
  EXPECT_TRUE(READ3(prop_settings, "[true, []]").outputs.empty());
  // Shows the defaults of one prop: id 1, name "Prop1", no source, enabled.
  EXPECT_EQ(READ3(prop_settings, R"({"props": [{}]})").props, (std::vector<PropConfig>{{1, "Prop1", {}, true}}));
  // Two props without an id both get 1. The reader fills the gaps but does not hand out distinct
  // ids, so uniqueness has to come from elsewhere.
  auto two = READ3(prop_configs, R"([{}, {"name": "B"}])");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, 1u);
  EXPECT_EQ(two[1].id, 1u);
  EXPECT_EQ(READ3(prop_configs, R"([[7, "Bat"]])"), (std::vector<PropConfig>{{7, "Bat", {}, true}}));
  // null in the third position means no source and still takes up its place, so the false after it
  // lands in enabled.
  EXPECT_EQ(READ3(prop_configs, R"([[7, "Bat", null, false]])"), (std::vector<PropConfig>{{7, "Bat", {}, false}}));
  EXPECT_EQ(READ3(prop_configs, R"([{"source": null, "color": 1}])"),
            (std::vector<PropConfig>{{1, "Prop1", {}, true}}));
  EXPECT_EQ(READ3(prop_configs, R"([{"id": 4294967295, "source": {"backend": "vicon", "id": 2}}])"),
            (std::vector<PropConfig>{{4294967295u, "Prop1", PropSourceId{SourceBackend::Vicon, 2}, true}}));
  // Two optional spellings at once: the source is a sequence of backend and id, and the backend is
  // a map with a single key. The result equals {"backend": "rigwise", "id": 9}.
  EXPECT_EQ(READ3(prop_configs, R"([{"source": [{"rigwise": null}, 9]}])").at(0).source,
            (PropSourceId{SourceBackend::Rigwise, 9}));
  // A null host reads as unset, while "" stays an empty string. The two are kept apart because the
  // writer leaves out an unset host but writes an empty one.
  EXPECT_EQ(READ3(prop_settings, R"({"outputs": [{"host": null, "port": 1}, ["", 2]]})").outputs,
            (std::vector<OutputTarget>{{std::nullopt, 1}, {"", 2}}));
}

TEST(SettingsCodec, VmcInViconFingers) {
  EXPECT_EQ(READ3(vmc_in_settings, "{}"), VmcInSettings{});
  EXPECT_EQ(READ3(vmc_in_settings, "[true]"), (VmcInSettings{true, {}}));
  EXPECT_EQ(READ3(vmc_in_settings, "[true, []]"), (VmcInSettings{true, {}}));
  // Each listener gets id 0, the name "VMC In" and port 39540 when its members are missing, so two
  // empty entries are equal and even share a port.
  EXPECT_EQ(READ3(vmc_in_listeners, "[{}, {}]"),
            (std::vector<VmcInListener>{{0, "VMC In", 39540}, {0, "VMC In", 39540}}));
  EXPECT_EQ(READ3(vmc_in_listeners, "[[3]]"), (std::vector<VmcInListener>{{3, "VMC In", 39540}}));
  EXPECT_EQ(READ3(vmc_in_listeners, R"([[3, "Main", 39541]])"), (std::vector<VmcInListener>{{3, "Main", 39541}}));
  EXPECT_EQ(READ3(vmc_in_listeners, R"([{"port": 65535, "host": "x"}])"),
            (std::vector<VmcInListener>{{0, "VMC In", 65535}}));

  EXPECT_EQ(READ3(vicon_settings, "{}"), settings_default().vicon);
  // Three elements cover enabled, server_ip and port. stream_mode is next in the order and keeps
  // its default, client_pull_pre_fetch.
  ViconSettings v = READ3(vicon_settings, R"([true, "127.0.0.1", 802])");
  EXPECT_EQ(v.port, 802);
  EXPECT_EQ(v.stream_mode, ViconStreamMode::ClientPullPreFetch);
  EXPECT_TRUE(v.fingers);
  // Inside the raw string the two backslashes are a JSON escape for one, which is also what the
  // C++ literal on the expected side holds.
  EXPECT_EQ(READ3(vicon_settings, R"([false, "", 1, "C:\\sdk", "server_push", "S", false])"),
            (ViconSettings{false, "", 1, "C:\\sdk", ViconStreamMode::ServerPush, "S", false}));
  EXPECT_EQ(READ3(vicon_settings, R"({"Port": 5, "port": 65535})").port, 65535);

  EXPECT_EQ(READ3(finger_settings, "{}"), settings_default().fingers);
  EXPECT_EQ(READ3(finger_settings, "[true, 9401]"), (FingerSettings{true, 9401, std::string(kDefaultFingerModel)}));
  // "port" is not a key of this section, whose field is named listen_port, so it is skipped and
  // 9400 stays. An empty default_model is kept and not swapped for the default name.
  EXPECT_EQ(READ3(finger_settings, R"({"default_model": "", "port": 1})"), (FingerSettings{false, 9400, ""}));
}

TEST(SettingsCodec, OutputGoldilocksChingMuOptiTrack) {
  EXPECT_EQ(READ3(output_settings, "{}"), settings_default().output);
  EXPECT_EQ(READ3(output_settings, "[]"), settings_default().output);
  // Gives all eight positions. Blanks in the host are kept, a negative rate passes, and the
  // integer 30 is taken for a float.
  EXPECT_EQ(READ3(output_settings, R"([" h ", 0, false, true, true, -5.5, 30, false])"),
            (OutputSettings{" h ", 0, false, true, true, -5.5f, 30.0f, false}));
  // The full unsigned 64-bit range has to survive in the parsed tree as well as in the text form.
  // "Mirror" is unknown, so its 1 raises no type error although mirror is a boolean.
  EXPECT_EQ(READ3(output_settings, R"({"max_datagram": 18446744073709551615, "Mirror": 1})").max_datagram,
            18446744073709551615ull);

  EXPECT_EQ(READ3(goldilocks_settings, "[]"), GoldilocksSettings{});
  GoldilocksSettings g = READ3(goldilocks_settings, R"([true, "manual"])");
  EXPECT_EQ(g.mode, GoldilocksMode::Manual);
  EXPECT_EQ(g.near_cm, 15.0f);
  // All fifteen fields by position. Most differ from the defaults, so a field read out of order
  // changes the result.
  g = READ3(goldilocks_settings, R"([true, "manual", false, false, 10, 30, 2, 4, 0.5, 0.25, false, true, 3, 6, 1])");
  EXPECT_EQ(g, (GoldilocksSettings{true, GoldilocksMode::Manual, false, false, 10, 30, 2, 4, 0.5f, 0.25f, false, true,
                                   3, 6, 1}));
  // near_cm above far_cm and a strength of 2 are both accepted: the reader neither compares fields
  // with each other nor limits them. "nearCm" is an unknown key, so its string is skipped.
  g = READ3(goldilocks_settings, R"({"near_cm": 50, "far_cm": 20, "snap_strength": 2, "nearCm": "x"})");
  EXPECT_EQ(g.near_cm, 50.0f);
  EXPECT_EQ(g.far_cm, 20.0f);
  EXPECT_EQ(g.snap_strength, 2.0f);

  EXPECT_EQ(READ3(chingmu_settings, "{}"), settings_default().chingmu);
  EXPECT_TRUE(READ3(chingmu_settings, R"({"enabled": true})").isolated);
  // Thirteen positions: the null in the eighth is local_scale, and the {} in the twelfth is a
  // goldilocks section made of defaults. Both have to be present here so that the final false
  // reaches isolated.
  ChingMuSettings c = READ3(
      chingmu_settings, R"([true, "cm_tracker", "127.0.0.1", 4000, 4001, 120, "", null, 4, true, true, {}, false])");
  EXPECT_EQ(c.fps, 120.0f);
  EXPECT_EQ(c.local_scale, std::nullopt);
  EXPECT_EQ(c.discover_max_human, 4u);
  EXPECT_FALSE(c.isolated);
  EXPECT_EQ(c.goldilocks, GoldilocksSettings{});
  EXPECT_EQ(READ3(chingmu_settings, R"({"local_scale": 1})").local_scale, 1.0f);
  EXPECT_EQ(READ3(chingmu_settings, R"({"local_scale": null})").local_scale, std::nullopt);
  // The blanks around the address are kept and a negative fps is no error.
  EXPECT_EQ(READ3(chingmu_settings, R"({"fps": -30, "server_ip": " 127.0.0.1 "})").server_ip, " 127.0.0.1 ");

  EXPECT_EQ(READ3(optitrack_settings, "[]"), optitrack_settings_default());
  // The empty string is a given value and wins over the default address, while the absent
  // multicast_group is filled in.
  OptiTrackSettings o = READ3(optitrack_settings, R"([true, ""])");
  EXPECT_EQ(o.server_ip, "");
  EXPECT_EQ(o.multicast_group, "239.255.42.99");
  // Using 1511 for both ports is accepted; the reader does not look for clashes.
  EXPECT_EQ(READ3(optitrack_settings, R"({"command_port": 1511, "data_port": 1511, "multicast": false})"),
            (OptiTrackSettings{false, "127.0.0.1", "", 1511, 1511, false, "239.255.42.99", true}));
}

TEST(SettingsCodec, VrChatPreviewUpdateDecisionRecording) {
  EXPECT_EQ(READ3(vrchat_settings, "[]"), settings_default().vrchat);
  // An absent fourth element and an explicit null both leave actor unset.
  EXPECT_EQ(READ3(vrchat_settings, R"([true, "h", 0])").actor, std::nullopt);
  EXPECT_EQ(READ3(vrchat_settings, R"([true, "h", 0, null])").actor, std::nullopt);
  EXPECT_EQ(READ3(vrchat_settings, R"([true, "h", 0, 7])"), (VrChatSettings{true, "h", 0, 7u}));
  EXPECT_EQ(READ3(preview_settings, "{}"), settings_default().preview);
  EXPECT_EQ(READ3(preview_settings, R"({"closeup_shading": ""})").closeup_shading, "");
  EXPECT_EQ(READ3(update_settings, "[false]"), (UpdateSettings{false, ""}));
  // Turned into a std::string so that it can be joined to the JSON pieces with +.
  const std::string former(kFormerFeedUrl);
  // The former address reads as an empty one even with a blank before it and a newline after it,
  // so a file that still holds it ends up with no address set.
  EXPECT_EQ(READ3(update_settings, "{\"feed_url\": \" " + former + "\\n\"}").feed_url, "");
  // For other text the blanks are kept. Surrounding blanks are ignored for the comparison with the
  // former address but are not removed from what is stored.
  EXPECT_EQ(READ3(update_settings, R"({"feed_url": "  x  "})").feed_url, "  x  ");
  EXPECT_EQ(READ3(decision_settings, "{}"), settings_default().decision);
  EXPECT_EQ(READ3(decision_settings, R"({"provider": ""})").provider, "");
  EXPECT_EQ(READ3(decision_settings, R"(["typesafe", "m1"])"), (DecisionSettings{"typesafe", "m1", "", 0.9f}));
  // -1 is kept although it is below zero. "Provider" and "baseUrl" are unknown spellings, so their
  // wrong types go unnoticed.
  EXPECT_EQ(READ3(decision_settings, R"({"auto_apply": -1, "Provider": 1, "baseUrl": null})").auto_apply, -1.0f);
  EXPECT_EQ(READ3(recording_settings, "[]"), settings_default().recording);
  EXPECT_EQ(READ3(recording_settings, R"(["D:\\t", 30])"), (RecordingSettings{"D:\\t", 30.0f}));
  EXPECT_EQ(READ3(recording_settings, R"({"fps": 29.97})").fps, 29.97f);
}

TEST(SettingsCodec, RootDocument) {
  EXPECT_EQ(READ3(settings, "{}"), settings_default());
  EXPECT_EQ(READ3(settings, "[]"), settings_default());
  EXPECT_EQ(READ3(settings, "[2]").version, 2u);
  // "theme" and "Api" are unknown at the root. The first shows that a deeply nested value is
  // skipped in one piece, the second that "Api" neither fails nor overrides "api".
  Settings s = READ3(settings, R"({"api": {"port": 8000}, "theme": {"deep": [[[{"x": 1}]]]}, "Api": 1})");
  EXPECT_EQ(s.api, (ApiSettings{true, 8000}));
  // Undoing the one change and comparing the whole shows that the unknown keys left no trace in
  // other sections.
  s.api.port = 9989;
  EXPECT_EQ(s, settings_default());
  // The order of keys in a document does not affect the result.
  EXPECT_EQ(READ3(settings, R"({"lab": {"uniform_size": true}, "version": 4})"),
            READ3(settings, R"({"version": 4, "lab": {"uniform_size": true}})"));
  // Sixteen elements, one per root field, each section given as an empty map. The error table has
  // the same list with a seventeenth element, which fails.
  EXPECT_EQ(READ3(settings, "[0,{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]").version, 0u);
  // A present section takes its own defaults for missing keys; that of optitrack come from
  // optitrack_settings_default, which equals the section of settings_default.
  EXPECT_EQ(READ3(settings, R"({"optitrack": {"enabled": true}})").optitrack.multicast_group, "239.255.42.99");
}

// The text reader is left right after the value it read, so blocks can be read in sequence.
TEST(SettingsCodec, TextReaderContinuesAfterTheValue) {
  // Blanks are enough between two values, and the three documents use a sequence, a map and a
  // plain string, so the reader must stop exactly behind each closing character.
  json::TextReader r(R"([false, 1] {"port": 2} "phone")");
  EXPECT_EQ(api_settings_from_json_text(r).value(), (ApiSettings{false, 1}));
  EXPECT_EQ(api_settings_from_json_text(r).value(), (ApiSettings{true, 2}));
  EXPECT_EQ(face_source_from_json_text(r).value(), FaceSource::Phone);
  // After the last value nothing but the end may remain, which shows that none of the reads
  // stopped short.
  EXPECT_TRUE(r.end());

  json::TextReader bad("\n  {\"port\": true}");
  EXPECT_EQ(api_settings_from_json_text(bad).error().text(),
            "invalid type: boolean `true`, expected u16 at line 2 column 15");
}

// ---------------------------------------------------------------------------------------------
// Readers: error texts

TEST(SettingsCodec, ErrorTexts) {
  // One document with the outcome expected from the value forms and from the text form. The two
  // differ for more than the position: the text form stops at repeated fields and syntax errors
  // that a parsed tree cannot show.
  struct Row {
    Forms forms;
    // Read as it stands by the text form, and through json::parse by the other two.
    std::string doc;
    std::string value;  // both value forms; "ok" for success
    std::string text;
  };
  // Shared by the rows that put 70000 into a u16 field; the text column adds only the position.
  const std::string u16_70000 = "invalid value: integer `70000`, expected u16";
  // Columns count from 1. For a wrong scalar the column is that of its last character: in {"port":
  // 70000} the digits fill columns 10 to 14, so the error says 14. A wrong list or map is reported
  // just before it opens, hence column 10 for {"gains": []} and column 0 for {} in place of a
  // list. A repeated field is reported at the closing quote of the second key: column 18 in
  // {"port": 1, "port": 2}. A missing field is reported at the closing bracket of its record.
  const std::vector<Row> rows = {
      // api and lab
      {FORMS(api_settings), R"({"port": 70000})", u16_70000, u16_70000 + " at line 1 column 14"},
      {FORMS(api_settings), R"({"port": -1})", "invalid value: integer `-1`, expected u16",
       "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {FORMS(api_settings), R"({"port": 80.0})", "invalid type: floating point `80.0`, expected u16",
       "invalid type: floating point `80.0`, expected u16 at line 1 column 13"},
      {FORMS(api_settings), R"({"port": 1e3})", "invalid type: floating point `1000.0`, expected u16",
       "invalid type: floating point `1000.0`, expected u16 at line 1 column 12"},
      {FORMS(api_settings), R"({"enabled": 1})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {FORMS(api_settings), R"({"enabled": null})", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean at line 1 column 16"},
      {FORMS(api_settings), "null", "invalid type: null, expected struct ApiSettings",
       "invalid type: null, expected struct ApiSettings at line 1 column 4"},
      {FORMS(api_settings), "true", "invalid type: boolean `true`, expected struct ApiSettings",
       "invalid type: boolean `true`, expected struct ApiSettings at line 1 column 4"},
      {FORMS(api_settings), "[true, 1, 2]", "invalid length 3, expected fewer elements in array",
       "trailing characters at line 1 column 11"},
      {FORMS(api_settings), "[true, 1,]", "ok", "trailing comma at line 1 column 10"},
      {FORMS(api_settings), R"({"port": 1, "port": 2})", "ok", "duplicate field `port` at line 1 column 18"},
      {FORMS(lab_settings), R"({"uniform_size": "x"})", R"(invalid type: string "x", expected a boolean)",
       R"(invalid type: string "x", expected a boolean at line 1 column 20)"},
      {FORMS(lab_settings), R"({"lab": [}])", "ok", "expected value at line 1 column 10"},
      // enumerations
      {FORMS(face_source), R"("Camera")", "unknown variant `Camera`, expected `camera` or `phone`",
       "unknown variant `Camera`, expected `camera` or `phone` at line 1 column 8"},
      {FORMS(face_source), R"(" camera")", "unknown variant ` camera`, expected `camera` or `phone`",
       "unknown variant ` camera`, expected `camera` or `phone` at line 1 column 9"},
      {FORMS(face_source), R"({"phone": 1})", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit at line 1 column 11"},
      {FORMS(face_source), R"({"nope": 1})", "unknown variant `nope`, expected `camera` or `phone`",
       "unknown variant `nope`, expected `camera` or `phone` at line 1 column 7"},
      {FORMS(face_source), "{}", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 2"},
      {FORMS(face_source), R"({"phone": null, "camera": null})", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 14"},
      {FORMS(face_source), "null", "invalid type: null, expected string or map", "expected value at line 1 column 1"},
      {FORMS(face_source), "0", "invalid type: integer `0`, expected string or map",
       "expected value at line 1 column 1"},
      {FORMS(face_source), "true", "invalid type: boolean `true`, expected string or map",
       "expected value at line 1 column 1"},
      {FORMS(face_source), "[]", "invalid type: sequence, expected string or map", "expected value at line 1 column 1"},
      {FORMS(face_source), R"({"phone": nul})", "ok", "expected ident at line 1 column 14"},
      {FORMS(face_source), R"({"phone" 1})", "ok", "expected `:` at line 1 column 10"},
      {FORMS(face_source), R"({1: null})", "ok", "key must be a string at line 1 column 2"},
      {FORMS(face_source), R"({"phone": null)", "ok", "EOF while parsing an object at line 1 column 14"},
      {FORMS(face_source), "  ", "ok", "EOF while parsing a value at line 1 column 2"},
      {FORMS(vicon_stream_mode), R"("client_pull_pre")",
       "unknown variant `client_pull_pre`, expected one of `client_pull`, `client_pull_pre_fetch`, `server_push`",
       "unknown variant `client_pull_pre`, expected one of `client_pull`, `client_pull_pre_fetch`, `server_push` "
       "at line 1 column 17"},
      {FORMS(vicon_stream_mode), "1", "invalid type: integer `1`, expected string or map",
       "expected value at line 1 column 1"},
      {FORMS(goldilocks_mode), R"("automatic")", "unknown variant `automatic`, expected `auto` or `manual`",
       "unknown variant `automatic`, expected `auto` or `manual` at line 1 column 11"},
      {FORMS(chingmu_server), R"("cm_server")", "unknown variant `cm_server`, expected `cm_avatar` or `cm_tracker`",
       "unknown variant `cm_server`, expected `cm_avatar` or `cm_tracker` at line 1 column 11"},
      {FORMS(face_app), R"("arkit")",
       "unknown variant `arkit`, expected one of `facemotion3d`, `ifacialmocap`, `passive`",
       "unknown variant `arkit`, expected one of `facemotion3d`, `ifacialmocap`, `passive` at line 1 column 7"},
      {FORMS(source_backend), R"("natnet")",
       "unknown variant `natnet`, expected one of `chingmu`, `optitrack`, `vicon`, `vmc_in`, `rigwise`",
       "unknown variant `natnet`, expected one of `chingmu`, `optitrack`, `vicon`, `vmc_in`, `rigwise` at line 1 "
       "column 8"},
      // face devices and processing
      {FORMS(face_devices), "null", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 4"},
      {FORMS(face_devices), "{}", "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {FORMS(face_devices), R"([{}, {}, {"id": -1}])", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {FORMS(face_devices), R"([{"id": 1.5}])", "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 11"},
      {FORMS(face_devices), R"([{"control_port": 70000}])", u16_70000, u16_70000 + " at line 1 column 23"},
      {FORMS(face_devices), R"([{"alias": null}])", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 15"},
      {FORMS(face_devices), R"(["x"])", R"(invalid type: string "x", expected struct FaceDevice)",
       R"(invalid type: string "x", expected struct FaceDevice at line 1 column 4)"},
      {FORMS(face_devices), R"([{"app": "arkit"}])",
       "unknown variant `arkit`, expected one of `facemotion3d`, `ifacialmocap`, `passive`",
       "unknown variant `arkit`, expected one of `facemotion3d`, `ifacialmocap`, `passive` at line 1 column 16"},
      {FORMS(face_devices), R"([[1, "", "", "passive", 1, true, 7]])",
       "invalid length 7, expected fewer elements in array", "trailing characters at line 1 column 34"},
      {FORMS(face_devices), R"([{"id": 1, "id": 1}])", "ok", "duplicate field `id` at line 1 column 15"},
      {FORMS(face_processing), "null", "invalid type: null, expected struct FaceProcessing",
       "invalid type: null, expected struct FaceProcessing at line 1 column 4"},
      {FORMS(face_processing), R"({"smoothing_factor": "x"})", R"(invalid type: string "x", expected f32)",
       R"(invalid type: string "x", expected f32 at line 1 column 24)"},
      {FORMS(face_processing), "[1,1,1,1,1,1,1,1,1,1,1]", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean at line 1 column 2"},
      {FORMS(face_processing), "[true,true,1,true,1,1,1,1,1,true,1]",
       "invalid length 11, expected fewer elements in array", "trailing characters at line 1 column 34"},
      // face and camera
      {FORMS(face_settings), "null", "invalid type: null, expected struct FaceSettings",
       "invalid type: null, expected struct FaceSettings at line 1 column 4"},
      {FORMS(face_settings), R"({"camera": null})", "invalid type: null, expected struct FaceCamera",
       "invalid type: null, expected struct FaceCamera at line 1 column 15"},
      {FORMS(face_settings), R"({"camera": {"camera": null}})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 26"},
      {FORMS(face_settings), R"({"source": "Phone"})", "unknown variant `Phone`, expected `camera` or `phone`",
       "unknown variant `Phone`, expected `camera` or `phone` at line 1 column 18"},
      {FORMS(face_settings), R"({"listen_port": 65536})", "invalid value: integer `65536`, expected u16",
       "invalid value: integer `65536`, expected u16 at line 1 column 21"},
      {FORMS(face_settings), "[false,\"camera\",{},1,[],{},1]", "invalid length 7, expected fewer elements in array",
       "trailing characters at line 1 column 28"},
      {FORMS(face_settings), R"({"enabled": true, "enabled": false})", "ok",
       "duplicate field `enabled` at line 1 column 27"},
      {FORMS(face_camera), R"({"gains": null})", "invalid type: null, expected a map",
       "invalid type: null, expected a map at line 1 column 14"},
      {FORMS(face_camera), R"({"gains": []})", "invalid type: sequence, expected a map",
       "invalid type: sequence, expected a map at line 1 column 10"},
      {FORMS(face_camera), R"({"preview": 256})", "invalid value: integer `256`, expected u8",
       "invalid value: integer `256`, expected u8 at line 1 column 15"},
      {FORMS(face_camera), R"({"preview": -1})", "invalid value: integer `-1`, expected u8",
       "invalid value: integer `-1`, expected u8 at line 1 column 14"},
      {FORMS(face_camera), R"({"preview": 1.0})", "invalid type: floating point `1.0`, expected u8",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 15"},
      {FORMS(face_camera), R"({"height": 4294967296})", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {FORMS(face_camera), R"(["", "", 0, 1, {}, true, "", "", 1])",
       "invalid length 9, expected fewer elements in array", "trailing characters at line 1 column 34"},
      {FORMS(face_camera_gains), R"({"jawOpen": "2"})", R"(invalid type: string "2", expected f32)",
       R"(invalid type: string "2", expected f32 at line 1 column 15)"},
      {FORMS(face_camera_gains), R"({"jawOpen": null})", "invalid type: null, expected f32",
       "invalid type: null, expected f32 at line 1 column 16"},
      {FORMS(face_camera_gains), R"({"jawOpen": 1e39})", "invalid value: floating point `1e+39`, expected f32",
       "number out of range at line 1 column 16"},
      {FORMS(face_camera_gains), "null", "invalid type: null, expected a map",
       "invalid type: null, expected a map at line 1 column 4"},
      // props
      {FORMS(prop_settings), "5", "invalid type: integer `5`, expected struct PropSettings",
       "invalid type: integer `5`, expected struct PropSettings at line 1 column 1"},
      {FORMS(prop_settings), R"({"props": [5]})", "invalid type: integer `5`, expected struct PropConfig",
       "invalid type: integer `5`, expected struct PropConfig at line 1 column 12"},
      {FORMS(prop_settings), R"({"props": null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 14"},
      {FORMS(prop_settings), R"({"outputs": null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 16"},
      {FORMS(prop_settings), R"({"outputs": [{}]})", "missing field `port`",
       "missing field `port` at line 1 column 15"},
      {FORMS(prop_settings), R"({"outputs": [["h"]]})",
       "invalid length 1, expected struct OutputTarget with 2 elements",
       "invalid length 1, expected struct OutputTarget with 2 elements at line 1 column 18"},
      {FORMS(prop_settings), R"({"enabled": true, "enabled": false})", "ok",
       "duplicate field `enabled` at line 1 column 27"},
      {FORMS(prop_settings), "[true, [], [], 1]", "invalid length 4, expected fewer elements in array",
       "trailing characters at line 1 column 16"},
      {FORMS(prop_configs), R"([{"id": 4294967296}])", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {FORMS(prop_configs), R"([{"id": 2.0}])", "invalid type: floating point `2.0`, expected u32",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 11"},
      {FORMS(prop_configs), R"([[7, "Bat", null, false, 1]])", "invalid length 5, expected fewer elements in array",
       "trailing characters at line 1 column 26"},
      {FORMS(prop_configs), R"([{"name": 1}])", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string at line 1 column 11"},
      {FORMS(prop_configs), R"([{"source": {"id": 1}}])", "missing field `backend`",
       "missing field `backend` at line 1 column 21"},
      {FORMS(prop_configs), R"([{"source": {"backend": "vicon"}}])", "missing field `id`",
       "missing field `id` at line 1 column 32"},
      {FORMS(prop_configs), R"([{"source": []}])", "invalid length 0, expected struct PropSourceId with 2 elements",
       "invalid length 0, expected struct PropSourceId with 2 elements at line 1 column 14"},
      {FORMS(prop_configs), R"([{"source": ["vicon"]}])",
       "invalid length 1, expected struct PropSourceId with 2 elements",
       "invalid length 1, expected struct PropSourceId with 2 elements at line 1 column 21"},
      {FORMS(prop_configs), R"([{"source": "vicon"}])", R"(invalid type: string "vicon", expected struct PropSourceId)",
       R"(invalid type: string "vicon", expected struct PropSourceId at line 1 column 19)"},
      {FORMS(prop_configs), R"([{"source": {"backend": "Vicon", "id": 1}}])",
       "unknown variant `Vicon`, expected one of `chingmu`, `optitrack`, `vicon`, `vmc_in`, `rigwise`",
       "unknown variant `Vicon`, expected one of `chingmu`, `optitrack`, `vicon`, `vmc_in`, `rigwise` at line 1 "
       "column 31"},
      // vmc_in
      {FORMS(vmc_in_settings), R"({"listeners": null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 18"},
      {FORMS(vmc_in_settings), R"({"listeners": ["a"]})", R"(invalid type: string "a", expected struct VmcInListener)",
       R"(invalid type: string "a", expected struct VmcInListener at line 1 column 18)"},
      {FORMS(vmc_in_settings), R"({"listeners": [], "listeners": []})", "ok",
       "duplicate field `listeners` at line 1 column 29"},
      {FORMS(vmc_in_settings), "[true, [], 1]", "invalid length 3, expected fewer elements in array",
       "trailing characters at line 1 column 12"},
      {FORMS(vmc_in_listeners), R"([{"port": 65536}])", "invalid value: integer `65536`, expected u16",
       "invalid value: integer `65536`, expected u16 at line 1 column 15"},
      {FORMS(vmc_in_listeners), R"([{"port": 80.5}])", "invalid type: floating point `80.5`, expected u16",
       "invalid type: floating point `80.5`, expected u16 at line 1 column 14"},
      {FORMS(vmc_in_listeners), R"([[1, "a", 2, 3]])", "invalid length 4, expected fewer elements in array",
       "trailing characters at line 1 column 14"},
      // vicon
      {FORMS(vicon_settings), R"({"port": "801"})", R"(invalid type: string "801", expected u16)",
       R"(invalid type: string "801", expected u16 at line 1 column 14)"},
      {FORMS(vicon_settings), R"({"stream_mode": null})", "invalid type: null, expected string or map",
       "expected value at line 1 column 17"},
      {FORMS(vicon_settings), R"({"fingers": true, "fingers": true})", "ok",
       "duplicate field `fingers` at line 1 column 27"},
      {FORMS(vicon_settings), R"([true, "", 1, "", "client_pull", "", true, 1])",
       "invalid length 8, expected fewer elements in array", "trailing characters at line 1 column 44"},
      // fingers
      {FORMS(finger_settings), R"({"default_model": null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 22"},
      {FORMS(finger_settings), R"({"listen_port": -1})", "invalid value: integer `-1`, expected u16",
       "invalid value: integer `-1`, expected u16 at line 1 column 18"},
      {FORMS(finger_settings), R"({"listen_port": 80.0})", "invalid type: floating point `80.0`, expected u16",
       "invalid type: floating point `80.0`, expected u16 at line 1 column 20"},
      {FORMS(finger_settings), R"({"enabled": true, "enabled": true})", "ok",
       "duplicate field `enabled` at line 1 column 27"},
      // output
      {FORMS(output_settings), R"({"max_datagram": 1400.0})", "invalid type: floating point `1400.0`, expected usize",
       "invalid type: floating point `1400.0`, expected usize at line 1 column 23"},
      {FORMS(output_settings), R"({"max_datagram": 1e3})", "invalid type: floating point `1000.0`, expected usize",
       "invalid type: floating point `1000.0`, expected usize at line 1 column 20"},
      {FORMS(output_settings), R"({"max_datagram": -1})", "invalid value: integer `-1`, expected usize",
       "invalid value: integer `-1`, expected usize at line 1 column 19"},
      {FORMS(output_settings), R"({"target_host": null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 20"},
      {FORMS(output_settings), R"({"mirror": 1})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {FORMS(output_settings), R"({"max_body_rate": "1"})", R"(invalid type: string "1", expected f32)",
       R"(invalid type: string "1", expected f32 at line 1 column 21)"},
      {FORMS(output_settings), R"({"max_face_rate": -1e39})", "invalid value: floating point `-1e+39`, expected f32",
       "number out of range at line 1 column 23"},
      {FORMS(output_settings), R"({"mirror": false, "mirror": false})", "ok",
       "duplicate field `mirror` at line 1 column 26"},
      {FORMS(output_settings), R"(["", 1, true, true, true, 1, 1, true, 1])",
       "invalid length 9, expected fewer elements in array", "trailing characters at line 1 column 39"},
      // goldilocks and chingmu
      {FORMS(goldilocks_settings), "true", "invalid type: boolean `true`, expected struct GoldilocksSettings",
       "invalid type: boolean `true`, expected struct GoldilocksSettings at line 1 column 4"},
      {FORMS(goldilocks_settings), R"({"smooth_speed": "8"})", R"(invalid type: string "8", expected f32)",
       R"(invalid type: string "8", expected f32 at line 1 column 20)"},
      {FORMS(goldilocks_settings), R"({"cross_human": 1})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean at line 1 column 17"},
      {FORMS(goldilocks_settings), R"({"near_cm": null})", "invalid type: null, expected f32",
       "invalid type: null, expected f32 at line 1 column 16"},
      {FORMS(goldilocks_settings), R"({"mode": "automatic"})",
       "unknown variant `automatic`, expected `auto` or `manual`",
       "unknown variant `automatic`, expected `auto` or `manual` at line 1 column 20"},
      {FORMS(goldilocks_settings), R"({"snap_strength": 1, "snap_strength": 1})", "ok",
       "duplicate field `snap_strength` at line 1 column 36"},
      {FORMS(goldilocks_settings), "[true,\"auto\",true,true,1,1,1,1,1,1,true,true,1,1,1,1]",
       "invalid length 16, expected fewer elements in array", "trailing characters at line 1 column 52"},
      {FORMS(chingmu_settings), "null", "invalid type: null, expected struct ChingMuSettings",
       "invalid type: null, expected struct ChingMuSettings at line 1 column 4"},
      {FORMS(chingmu_settings), R"({"server_ip": null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 18"},
      {FORMS(chingmu_settings), R"({"fps": null})", "invalid type: null, expected f32",
       "invalid type: null, expected f32 at line 1 column 12"},
      {FORMS(chingmu_settings), R"({"local_scale": "1"})", R"(invalid type: string "1", expected f32)",
       R"(invalid type: string "1", expected f32 at line 1 column 19)"},
      {FORMS(chingmu_settings), R"({"local_scale": null, "local_scale": 2})", "ok",
       "duplicate field `local_scale` at line 1 column 35"},
      {FORMS(chingmu_settings), R"({"port": 65536})", "invalid value: integer `65536`, expected u16",
       "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {FORMS(chingmu_settings), R"({"skeleton_port": 80.0})", "invalid type: floating point `80.0`, expected u16",
       "invalid type: floating point `80.0`, expected u16 at line 1 column 22"},
      {FORMS(chingmu_settings), R"({"discover_max_human": 4294967296})",
       "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {FORMS(chingmu_settings), R"({"dll_log": 1})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {FORMS(chingmu_settings), R"({"goldilocks": true})",
       "invalid type: boolean `true`, expected struct GoldilocksSettings",
       "invalid type: boolean `true`, expected struct GoldilocksSettings at line 1 column 19"},
      {FORMS(chingmu_settings), R"({"server": "cm_server"})",
       "unknown variant `cm_server`, expected `cm_avatar` or `cm_tracker`",
       "unknown variant `cm_server`, expected `cm_avatar` or `cm_tracker` at line 1 column 22"},
      {FORMS(chingmu_settings), R"([true,"cm_avatar","",1,1,1,"",null,1,true,true,{},true,1])",
       "invalid length 14, expected fewer elements in array", "trailing characters at line 1 column 56"},
      // optitrack
      {FORMS(optitrack_settings), "null", "invalid type: null, expected struct OptiTrackSettings",
       "invalid type: null, expected struct OptiTrackSettings at line 1 column 4"},
      {FORMS(optitrack_settings), R"({"data_port": 65536})", "invalid value: integer `65536`, expected u16",
       "invalid value: integer `65536`, expected u16 at line 1 column 19"},
      {FORMS(optitrack_settings), R"({"command_port": 80.0})", "invalid type: floating point `80.0`, expected u16",
       "invalid type: floating point `80.0`, expected u16 at line 1 column 21"},
      {FORMS(optitrack_settings), R"({"fingers": "true"})", R"(invalid type: string "true", expected a boolean)",
       R"(invalid type: string "true", expected a boolean at line 1 column 18)"},
      {FORMS(optitrack_settings), R"({"server_ip": 127})", "invalid type: integer `127`, expected a string",
       "invalid type: integer `127`, expected a string at line 1 column 17"},
      {FORMS(optitrack_settings), R"({"server_ip": "a", "server_ip": "a"})", "ok",
       "duplicate field `server_ip` at line 1 column 30"},
      {FORMS(optitrack_settings), R"([true, "", "", 1, 1, true, "", true, 1])",
       "invalid length 9, expected fewer elements in array", "trailing characters at line 1 column 38"},
      // vrchat, preview, update
      {FORMS(vrchat_settings), R"({"actor": -1})", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {FORMS(vrchat_settings), R"({"actor": 4294967296})", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {FORMS(vrchat_settings), R"({"actor": 1.5})", "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {FORMS(vrchat_settings), R"({"actor": "1"})", R"(invalid type: string "1", expected u32)",
       R"(invalid type: string "1", expected u32 at line 1 column 13)"},
      {FORMS(vrchat_settings), R"({"host": null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 13"},
      {FORMS(vrchat_settings), R"([true, "h", 1, null, 1])", "invalid length 5, expected fewer elements in array",
       "trailing characters at line 1 column 22"},
      {FORMS(preview_settings), R"({"closeup_shading": null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 24"},
      {FORMS(preview_settings), R"([true, "", 1])", "invalid length 3, expected fewer elements in array",
       "trailing characters at line 1 column 12"},
      {FORMS(update_settings), R"({"feed_url": null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 17"},
      {FORMS(update_settings), R"({"feed_url": "", "feed_url": ""})", "ok",
       "duplicate field `feed_url` at line 1 column 27"},
      {FORMS(update_settings), "null", "invalid type: null, expected struct UpdateSettings",
       "invalid type: null, expected struct UpdateSettings at line 1 column 4"},
      // decision and recording
      {FORMS(decision_settings), "null", "invalid type: null, expected struct DecisionSettings",
       "invalid type: null, expected struct DecisionSettings at line 1 column 4"},
      {FORMS(decision_settings), R"({"model": 5})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 11"},
      {FORMS(decision_settings), R"({"auto_apply": null})", "invalid type: null, expected f32",
       "invalid type: null, expected f32 at line 1 column 19"},
      {FORMS(decision_settings), R"({"auto_apply": "0.9"})", R"(invalid type: string "0.9", expected f32)",
       R"(invalid type: string "0.9", expected f32 at line 1 column 20)"},
      {FORMS(decision_settings), R"({"model": "a", "model": "b"})", "ok",
       "duplicate field `model` at line 1 column 22"},
      {FORMS(decision_settings), R"(["", "", "", 1, 1])", "invalid length 5, expected fewer elements in array",
       "trailing characters at line 1 column 17"},
      {FORMS(recording_settings), "null", "invalid type: null, expected struct RecordingSettings",
       "invalid type: null, expected struct RecordingSettings at line 1 column 4"},
      {FORMS(recording_settings), R"({"dir": null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 12"},
      {FORMS(recording_settings), R"({"fps": "x"})", R"(invalid type: string "x", expected f32)",
       R"(invalid type: string "x", expected f32 at line 1 column 11)"},
      {FORMS(recording_settings), R"(["", 1, 1])", "invalid length 3, expected fewer elements in array",
       "trailing characters at line 1 column 9"},
      // root
      {FORMS(settings), "5", "invalid type: integer `5`, expected struct Settings",
       "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
      {FORMS(settings), "null", "invalid type: null, expected struct Settings",
       "invalid type: null, expected struct Settings at line 1 column 4"},
      {FORMS(settings), R"({"version": -1})", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {FORMS(settings), R"({"version": 4294967296})", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {FORMS(settings), R"({"version": 1.0})", "invalid type: floating point `1.0`, expected u32",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 15"},
      {FORMS(settings), R"({"version": "1"})", R"(invalid type: string "1", expected u32)",
       R"(invalid type: string "1", expected u32 at line 1 column 15)"},
      {FORMS(settings), R"({"lab": null})", "invalid type: null, expected struct LabSettings",
       "invalid type: null, expected struct LabSettings at line 1 column 12"},
      {FORMS(settings), R"({"api": {"port": "80"}})", R"(invalid type: string "80", expected u16)",
       R"(invalid type: string "80", expected u16 at line 1 column 21)"},
      {FORMS(settings), R"({"lab": {}, "lab": {}})", "ok", "duplicate field `lab` at line 1 column 17"},
      {FORMS(settings), "[1,{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]",
       "invalid length 17, expected fewer elements in array", "trailing characters at line 1 column 49"},
      {FORMS(settings), R"({"theme": [1, ]})", "ok", "expected value at line 1 column 15"},
      {FORMS(settings), "[1,]", "ok", "trailing comma at line 1 column 4"},
      {FORMS(settings), R"({"version" 1})", "ok", "expected `:` at line 1 column 12"},
      {FORMS(settings), R"({version: 1})", "ok", "key must be a string at line 1 column 2"},
      {FORMS(settings), R"({"api": {)", "ok", "EOF while parsing an object at line 1 column 9"},
      {FORMS(settings), "\n\t ", "ok", "EOF while parsing a value at line 2 column 2"},
  };
  // The order in the loop matters: the text form is checked first, because a row whose document
  // does not parse leaves the loop body right after it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.forms.name + ": " + row.doc);
    EXPECT_EQ(row.forms.text(row.doc), row.text);
    // Documents with a repeated key do parse, keeping the later value, so those rows reach the
    // value forms and expect "ok" there. For documents that do not parse, the "ok" in the value
    // column is not compared with anything.
    auto parsed = json::parse(row.doc);
    if (!parsed) continue;  // syntax: only the text form can meet it
    // value reads a copy inside Forms, so the same tree is still whole for ref on the next line.
    EXPECT_EQ(row.forms.value(*parsed), row.value);
    EXPECT_EQ(row.forms.ref(*parsed), row.value);
  }
}

// Every single-value change of a full document gives the same outcome in the three forms, apart
// from the differences the forms are allowed to have.
TEST(SettingsCodec, FormsAgreeOnEveryMutation) {
  // Starting from rich_settings gives the lists and optionals content, so there are devices,
  // listeners, props and a source to descend into.
  const json::Value base = settings_to_value(rich_settings());
  // One sample of each JSON kind, with several numbers. 7 fits the integer and float fields, -1
  // fails for the unsigned ones, 1.5 fails for integers, and 70000 fits a u32 but not a u16. Some
  // replacements are valid for the place they land in, so both successes and errors occur.
  const json::Value replacements[] = {json::Value(),
                                      json::Value(true),
                                      json::Value(7),
                                      json::Value(-1),
                                      json::Value(1.5),
                                      json::Value("x"),
                                      json::Value(json::Array{}),
                                      json::Value(json::Object{}),
                                      json::Value(70000)};
  // Each path lists child indexes from the root down. Indexes are used instead of keys so that
  // members and list elements can be treated alike.
  std::vector<std::vector<std::size_t>> paths;
  // A std::function and not a plain lambda, because the body calls itself by name. It captures by
  // reference and appends to paths.
  std::function<void(const json::Value&, std::vector<std::size_t>&)> walk = [&](const json::Value& v,
                                                                                std::vector<std::size_t>& path) {
    // Recorded before descending, so containers are replaced as well as their contents. The first
    // entry is the empty path, which stands for the whole document.
    paths.push_back(path);
    if (const auto* o = v.if_object()) {
      for (std::size_t i = 0; i < o->size(); ++i) {
        path.push_back(i);
        walk((*o)[i].value, path);
        // One path vector is shared by the whole walk, so each push needs its pop before the next
        // sibling; the copy made above is what is kept.
        path.pop_back();
      }
    } else if (const auto* a = v.if_array()) {
      for (std::size_t i = 0; i < a->size(); ++i) {
        path.push_back(i);
        walk((*a)[i], path);
        path.pop_back();
      }
    }
  };
  std::vector<std::size_t> start;
  walk(base, start);
  // Guards against an empty pass: if the walk stopped early, the loops below would check next to
  // nothing and still succeed.
  ASSERT_GT(paths.size(), 150u);

  // Follows a path from the root and returns the node itself, so an assignment replaces it in
  // place. An index means a member for an object and an element for an array. Nothing is checked
  // against the size, so the path must come from a tree of the same shape, which holds here
  // because doc is a fresh copy of base.
  auto at = [](json::Value& root, const std::vector<std::size_t>& path) -> json::Value& {
    json::Value* v = &root;
    for (std::size_t i : path) v = v->if_object() ? &(*v->if_object())[i].value : &(*v->if_array())[i];
    return *v;
  };
  int failures = 0;
  int errors = 0;
  for (const auto& path : paths) {
    for (const json::Value& r : replacements) {
      // A new copy for each replacement, so a document differs from base in a single place and the
      // paths stay valid.
      json::Value doc = base;
      // With the empty path this replaces the entire document, giving for example just 7.
      at(doc, path) = r;
      // The text is printed from the changed tree, so the three readers receive the same content.
      const std::string text = json::to_compact(doc);
      auto from_text = settings_from_json_text(text);
      auto from_ref = settings_from_value_ref(doc);
      auto from_value = settings_from_value(json::Value(doc));
      // First the forms must agree on success or failure; what is compared next depends on which
      // of the two it was.
      bool same = from_text.has_value() == from_ref.has_value() && from_ref.has_value() == from_value.has_value();
      if (same && from_ref) {
        same = *from_text == *from_ref && *from_ref == *from_value;
      } else if (same) {
        ++errors;
        // The text error loses its position here, while message below is the value error's bare
        // text, so the two can be compared directly.
        std::string t = strip_position(from_text.error().text());
        const std::string& v = from_ref.error().message;
        // Both value forms must give the same message and carry no position, and the text form
        // must have one. The one difference in wording allowed is for an enumeration given the
        // wrong kind of value: the text form says "expected value" where the value forms say
        // "expected string or map" or "expected map with a single key".
        same = v == from_value.error().message && !from_ref.error().has_position() &&
               from_text.error().has_position() &&
               (t == v || (t == "expected value" &&
                           (v.ends_with("expected string or map") || v.ends_with("expected map with a single key"))));
      }
      // The count goes up for each mismatch, but details are printed for the first five only, so a
      // broad break does not flood the log.
      if (!same && ++failures <= 5) {
        ADD_FAILURE() << text << "\n text: " << (from_text ? "ok" : from_text.error().text())
                      << "\n value: " << (from_ref ? "ok" : from_ref.error().text());
      }
    }
  }
  EXPECT_EQ(failures, 0);
  // Shows that the replacements did provoke errors. If the readers accepted nearly everything,
  // agreement alone would prove little.
  EXPECT_GT(errors, 500);
}

// ---------------------------------------------------------------------------------------------
// Key matchers

TEST(SettingsCodec, KeyMatchers) {
  // A matcher turns a key into the index of its field and gives the number of fields for an
  // unknown key. One function pointer type fits the matchers listed here, so a single loop can
  // test them.
  struct Row {
    std::size_t (*fn)(std::string_view);
    std::vector<std::string_view> keys;
  };
  // The keys stand in the order of the expected indexes, so moving one here or in a matcher makes
  // the test fail. For the root, it is the order of members in the compact text.
  const Row rows[] = {
      {settings_field_id,
       {"version", "output", "chingmu", "optitrack", "vicon", "vmc_in", "face", "preview", "fingers", "props", "vrchat",
        "recording", "api", "update", "decision", "lab"}},
      {output_settings_field_id,
       {"target_host", "max_datagram", "send_status", "send_root", "mirror", "max_body_rate", "max_face_rate",
        "hold_last_pose"}},
      {goldilocks_settings_field_id,
       {"enabled", "mode", "auto_left_arm", "auto_right_arm", "near_cm", "far_cm", "hysteresis_cm", "smooth_speed",
        "manual_left", "manual_right", "cross_human", "snap_enabled", "snap_enter_cm", "snap_exit_cm",
        "snap_strength"}},
      {chingmu_settings_field_id,
       {"enabled", "server", "server_ip", "port", "skeleton_port", "fps", "dll_path", "local_scale",
        "discover_max_human", "fingers", "dll_log", "goldilocks", "isolated"}},
      {optitrack_settings_field_id,
       {"enabled", "server_ip", "local_ip", "command_port", "data_port", "multicast", "multicast_group", "fingers"}},
      {vicon_settings_field_id,
       {"enabled", "server_ip", "port", "dll_dir", "stream_mode", "subject_filter", "fingers"}},
      {face_settings_field_id, {"enabled", "source", "camera", "listen_port", "devices", "processing"}},
      {face_camera_field_id,
       {"camera", "file", "preview", "height", "gains", "refine", "runtime_manifest", "runtime_key"}},
      {face_device_field_id, {"id", "ip", "alias", "app", "control_port", "enabled"}},
      {face_processing_field_id,
       {"clamp01", "smoothing", "smoothing_factor", "spike_clamp", "max_delta_per_frame", "deadzone", "mouth_deadzone",
        "brow_deadzone", "eye_deadzone", "send_all"}},
      {prop_settings_field_id, {"enabled", "outputs", "props"}},
      {prop_config_field_id, {"id", "name", "source", "enabled"}},
      {vmc_in_listener_field_id, {"id", "name", "port"}},
      {finger_settings_field_id, {"enabled", "listen_port", "default_model"}},
      {vrchat_settings_field_id, {"enabled", "host", "port", "actor"}},
      {decision_settings_field_id, {"provider", "model", "base_url", "auto_apply"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.keys.front());
    // The result for an unknown key is one past the last index: 16 for the root with its indexes 0
    // to 15, and 4 for a prop.
    const std::size_t ignore = row.keys.size();
    for (std::size_t i = 0; i < row.keys.size(); ++i) {
      EXPECT_EQ(row.fn(row.keys[i]), i) << row.keys[i];
      std::string upper(row.keys[i]);
      // The listed keys all begin with a lower-case letter, which this arithmetic relies on:
      // "enabled" becomes "Enabled". The result must not match.
      upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
      EXPECT_EQ(row.fn(upper), ignore) << upper;
      // A longer key that starts with a valid one must not match, so comparing the beginning is
      // not enough.
      EXPECT_EQ(row.fn(std::string(row.keys[i]) + " "), ignore);
      // Dropping the first letter gives a near miss of another length, such as "ersion" for
      // "version".
      EXPECT_EQ(row.fn(row.keys[i].substr(1)), ignore);
    }
    EXPECT_EQ(row.fn(""), ignore);
    // The explicit length keeps the zero byte, giving eight characters. A comparison that stopped
    // at the zero would take it for "enabled".
    EXPECT_EQ(row.fn(std::string("enabled\0", 8)), ignore);
  }
}

// ---------------------------------------------------------------------------------------------
// Writers

TEST(SettingsCodec, CompactDefaultsAndRevision) {
  // Pins the exact text, including member order and the form of numbers such as 0.0. Changing a
  // default or adding a member changes this text and with it the revision below.
  EXPECT_EQ(settings_to_json(settings_default()), kDefaultCompact);
  EXPECT_EQ(settings_revision(settings_default()), kDefaultRevision);
  // The overload with an output string appends and does not clear it, so the x in front must
  // survive.
  std::string appended = "x";
  settings_to_json(settings_default(), appended);
  EXPECT_EQ(appended, "x" + std::string(kDefaultCompact));

  // Changing one boolean in the last section must change the revision, so the end of the document
  // counts too.
  Settings flipped = settings_default();
  flipped.lab.uniform_size = true;
  EXPECT_NE(settings_revision(flipped), settings_revision(settings_default()));
  EXPECT_EQ(settings_revision(flipped), settings_revision(flipped));
  // The revision is made of lower-case hexadecimal digits, with no prefix or upper-case letters.
  for (char c : settings_revision(flipped)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

// The root writers and the section writers write the same members in the same order.
TEST(SettingsCodec, SectionWritersComposeTheRoot) {
  // Uses the rich settings so that a section written under the wrong key or left out cannot match
  // by being all defaults.
  const Settings s = rich_settings();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("version");
  w.u64(s.version);
  w.key("output");
  // The write of a record table gives the value alone, so the key has to be written just before
  // it. The functions ending in _to_json further down write their own key.
  records::kOutputSettings.write(w, s.output);
  w.key("chingmu");
  // This section is spelled out member by member, because local_scale_to_json and
  // goldilocks_settings_to_json each add one keyed member to an object that is already open. It
  // shows that they fit between the others in the right places.
  w.begin_object();
  w.key("enabled");
  w.boolean(s.chingmu.enabled);
  w.key("server");
  // The text of the server chosen in rich_settings, written as a literal so that the name itself
  // is checked.
  w.string("cm_tracker");
  w.key("server_ip");
  w.string(s.chingmu.server_ip);
  w.key("port");
  w.u64(s.chingmu.port);
  w.key("skeleton_port");
  w.u64(s.chingmu.skeleton_port);
  w.key("fps");
  w.f32(s.chingmu.fps);
  w.key("dll_path");
  w.string(s.chingmu.dll_path);
  // Writes both the key and the value, so no key call goes before it.
  local_scale_to_json(w, s.chingmu.local_scale);
  w.key("discover_max_human");
  w.u64(s.chingmu.discover_max_human);
  w.key("fingers");
  w.boolean(s.chingmu.fingers);
  w.key("dll_log");
  w.boolean(s.chingmu.dll_log);
  goldilocks_settings_to_json(w, s.chingmu.goldilocks);
  w.key("isolated");
  w.boolean(s.chingmu.isolated);
  w.end_object();
  w.key("optitrack");
  records::kOptiTrackSettings.write(w, s.optitrack);
  vicon_settings_to_json(w, s.vicon);
  vmc_in_settings_to_json(w, s.vmc_in);
  face_settings_to_json(w, s.face);
  preview_settings_to_json(w, s.preview);
  finger_settings_to_json(w, s.fingers);
  prop_settings_to_json(w, s.props);
  vrchat_settings_to_json(w, s.vrchat);
  recording_settings_to_json(w, s.recording);
  api_settings_to_json(w, s.api);
  update_settings_to_json(w, s.update);
  decision_settings_to_json(w, s.decision);
  lab_settings_to_json(w, s.lab);
  w.end_object();
  // A comparison of whole strings, so a different order or a differently printed number fails as
  // well as a missing member.
  EXPECT_EQ(out, settings_to_json(s));

  // The same composition in the value form. The section functions insert a member under their own
  // key into the object they are given, and the record tables return a bare value that is inserted
  // by hand.
  json::Object o;
  o.insert_or_assign("version", json::Value(s.version));
  o.insert_or_assign("output", records::kOutputSettings.to_value(s.output));
  o.insert_or_assign("chingmu", records::kChingMuSettings.to_value(s.chingmu));
  o.insert_or_assign("optitrack", records::kOptiTrackSettings.to_value(s.optitrack));
  vicon_settings_to_value(o, s.vicon);
  vmc_in_settings_to_value(o, s.vmc_in);
  face_settings_to_value(o, s.face);
  preview_settings_to_value(o, s.preview);
  finger_settings_to_value(o, s.fingers);
  prop_settings_to_value(o, s.props);
  vrchat_settings_to_value(o, s.vrchat);
  recording_settings_to_value(o, s.recording);
  api_settings_to_value(o, s.api);
  update_settings_to_value(o, s.update);
  decision_settings_to_value(o, s.decision);
  lab_settings_to_value(o, s.lab);
  const json::Value root = settings_to_value(s);
  // Same members in the same order (Object's == ignores the order).
  EXPECT_EQ(json::to_compact(json::Value(o)), json::to_compact(root));

  json::Object chingmu;
  goldilocks_settings_to_value(chingmu, s.chingmu.goldilocks);
  // The section written alone must equal the one found inside the root value under "chingmu".
  EXPECT_EQ(*chingmu.find("goldilocks"), *root.if_object()->find("chingmu")->if_object()->find("goldilocks"));
  json::Object vicon;
  vicon_stream_mode_to_value(vicon, ViconStreamMode::ServerPush);
  EXPECT_EQ(json::to_compact(json::Value(vicon)), R"({"stream_mode":"server_push"})");
  // "devices" is inserted first and then overwritten after "processing" was added, to see where
  // the replaced member ends up.
  json::Object face;
  face_devices_to_value(face, s.face.devices);
  face_processing_to_value(face, s.face.processing);
  face_devices_to_value(face, {});  // replaces, keeping its place
  // The first 25 characters reach exactly to the end of the word processing: the list is now empty
  // and still stands in front.
  EXPECT_EQ(json::to_compact(json::Value(face)).substr(0, 25), R"({"devices":[],"processing)");
}

TEST(SettingsCodec, WrittenForms) {
  Settings s = settings_default();
  // The first prop has no source and must show "source":null, while the unset host of the first
  // output on the next line is left out altogether. The two kinds of optional are written
  // differently.
  s.props.props = {PropConfig{}, PropConfig{2, "B", PropSourceId{SourceBackend::Vicon, 4}, false}};
  s.props.outputs = {{std::nullopt, 1}, {"", 2}};
  s.vrchat.actor = 3u;
  // Given with jawOpen first; the text below expects browInnerUp first, since the map is ordered
  // by key.
  s.face.camera.gains = {{"jawOpen", 0.5f}, {"browInnerUp", 2.0f}};
  // Holds a quote, a backslash, a tab, the byte 0x01 and Korean text. The blank after \x01 ends
  // the hexadecimal escape. In the JSON the first four are escaped and the Korean text stays as it
  // is.
  s.recording.dir = "a\"b\\c\td\x01 녹화";
  s.chingmu.local_scale = 1.0f;
  const std::string compact = settings_to_json(s);
  for (std::string_view piece : {R"("outputs":[{"port":1},{"host":"","port":2}])",
                                 R"("props":[{"id":1,"name":"Prop1","source":null,"enabled":true},)"
                                 R"({"id":2,"name":"B","source":{"backend":"vicon","id":4},"enabled":false}])",
                                 R"("actor":3})", R"("gains":{"browInnerUp":2.0,"jawOpen":0.5})",
                                 "\"dir\":\"a\\\"b\\\\c\\td\\u0001 녹화\"", R"("local_scale":1.0,)"}) {
    // Searching for pieces keeps the test to the forms that matter here; the message prints the
    // full text when a piece is missing.
    EXPECT_NE(compact.find(piece), std::string::npos) << piece << "\n" << compact;
  }

  // The value form holds every 32-bit float widened to 64 bits.
  const json::Value v = settings_to_value(settings_default());
  const auto& face = *v.if_object()->find("face")->if_object();
  const json::Value& factor = *face.find("processing")->if_object()->find("smoothing_factor");
  // An exact comparison is right here, because widening a 32-bit float to 64 bits loses nothing.
  EXPECT_EQ(*factor.if_float(), static_cast<double>(0.4f));
  // Printing the widened number shows the digits of the 64-bit value, where the direct text writer
  // gives 0.4. Text printed from the value form therefore differs from that of settings_to_json,
  // although it reads back to the same settings.
  EXPECT_EQ(json::to_compact(factor), "0.4000000059604645");
  EXPECT_EQ(json::to_compact(*v.if_object()->find("decision")->if_object()->find("auto_apply")), "0.8999999761581421");
  // An unset actor is present as null in the value form, not left out.
  EXPECT_TRUE(v.if_object()->find("vrchat")->if_object()->find("actor")->is_null());
  // An unset host is left out in the value form too, as in the text.
  EXPECT_EQ(json::to_compact(*v.if_object()->find("props")),
            R"({"enabled":false,"outputs":[{"port":39550}],"props":[]})");

  // local_scale: null when unset or not finite, in both forms.
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    // JSON has no number for infinity or NaN, so both have to be written as something else.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    local_scale_to_json(w, bad);
    local_scale_to_json(w, std::nullopt);
    w.end_object();
    // The key appears twice because the function was called twice; the writer prints what it is
    // told and does not look for repeats.
    EXPECT_EQ(out, R"({"local_scale":null,"local_scale":null})");
    Settings t = settings_default();
    t.chingmu.local_scale = bad;
    EXPECT_TRUE(settings_to_value(t).if_object()->find("chingmu")->if_object()->find("local_scale")->is_null());
  }
}

TEST(SettingsCodec, PrettyPieces) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  // Called once with no devices and once with two, to get both layouts into one text. The repeated
  // key is harmless, as this output is compared as text and not read back.
  face_devices_to_json_pretty(w, {});
  face_devices_to_json_pretty(w, {FaceDevice{}, FaceDevice{2, "ip", "A", FaceApp::Passive, 0, false}});
  face_processing_to_json_pretty(w, FaceProcessing{});
  source_backend_to_json_pretty(w, SourceBackend::VmcIn);
  w.end_object();
  // An empty list stays on one line as [], while a filled one puts each member on its own line
  // with two more blanks per level. Floats are printed in the short form, 0.4 and not
  // 0.4000000059604645.
  EXPECT_EQ(out, R"({
  "devices": [],
  "devices": [
    {
      "id": 1,
      "ip": "",
      "alias": "iPhone",
      "app": "facemotion3d",
      "control_port": 49993,
      "enabled": true
    },
    {
      "id": 2,
      "ip": "ip",
      "alias": "A",
      "app": "passive",
      "control_port": 0,
      "enabled": false
    }
  ],
  "processing": {
    "clamp01": true,
    "smoothing": true,
    "smoothing_factor": 0.4,
    "spike_clamp": true,
    "max_delta_per_frame": 0.2,
    "deadzone": 0.02,
    "mouth_deadzone": 0.03,
    "brow_deadzone": 0.04,
    "eye_deadzone": 0.02,
    "send_all": true
  },
  "backend": "vmc_in"
})");
  // The file writer lays these pieces out the same way inside "face".
  Settings s = settings_default();
  s.face.devices = {FaceDevice{}};
  const std::string file = settings_to_json_pretty(s);
  // Inside "face" the same piece sits one level deeper, so its key has four blanks in front where
  // it had two above.
  EXPECT_NE(file.find("    \"devices\": [\n      {\n        \"id\": 1,\n"), std::string::npos);
  EXPECT_NE(file.find("    \"processing\": {\n      \"clamp01\": true,\n"), std::string::npos);
}

// Written and read back, the settings are equal in every form, and so is their revision.
TEST(SettingsCodec, RoundTripsKeepSettingsAndRevision) {
  const Settings s = rich_settings();
  // Taken from the original before any round trip, so that each way back is measured against the
  // same value.
  const std::string rev = settings_revision(s);
  const std::string compact = settings_to_json(s);

  auto from_text = settings_from_json_text(compact);
  // The result is dereferenced on the next line, so a failed read must end the test, showing its
  // error text.
  ASSERT_TRUE(from_text) << from_text.error().text();
  EXPECT_EQ(*from_text, s);
  // Equal settings must also give an equal revision, or saving and loading without a change would
  // look like a change.
  EXPECT_EQ(settings_revision(*from_text), rev);

  auto from_value = settings_from_value(settings_to_value(s));
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(*from_value, s);
  const json::Value value = settings_to_value(s);
  // Reads from a named value, because the ref form leaves its argument to the caller.
  EXPECT_EQ(settings_from_value_ref(value).value(), s);

  auto from_pretty = settings_from_json_text(settings_to_json_pretty(s));
  ASSERT_TRUE(from_pretty);
  // The revision does not depend on the layout of the file: reading the pretty text gives the same
  // revision as the compact one.
  EXPECT_EQ(settings_revision(*from_pretty), rev);

  // The value form printed as text reads back to the same 32-bit floats.
  auto from_printed = settings_from_json_text(json::to_pretty(value));
  ASSERT_TRUE(from_printed);
  // A number such as 0.4000000059604645 is rounded to 32 bits on reading and gives 0.4f again, so
  // the extra digits do no harm.
  EXPECT_EQ(*from_printed, s);

  // Floats set to values that are not finite settle after one round: the revision of what was
  // read equals that of what was written.
  Settings odd = settings_default();
  // Each of the next three lines puts a different non-finite value into a different place: plus
  // infinity in a record field, NaN in a field with a default of 0.9, and minus infinity in the
  // map of gains.
  odd.output.max_face_rate = std::numeric_limits<float>::infinity();
  odd.decision.auto_apply = std::numeric_limits<float>::quiet_NaN();
  odd.face.camera.gains["x"] = -std::numeric_limits<float>::infinity();
  auto back = settings_from_json_text(settings_to_json(odd));
  ASSERT_TRUE(back) << back.error().text();
  // The revisions are compared and not the settings, since the settings cannot be equal: the
  // non-finite values are gone after reading, and NaN is not even equal to itself.
  EXPECT_EQ(settings_revision(*back), settings_revision(odd));
  // NaN does not come back; the field returns with its default.
  EXPECT_EQ(back->decision.auto_apply, 0.9f);
  // Minus infinity comes back as the lowest finite float. The entry is kept and its sign with it.
  EXPECT_EQ(back->face.camera.gains.at("x"), -std::numeric_limits<float>::max());
  auto back_value = settings_from_value(settings_to_value(odd));
  ASSERT_TRUE(back_value) << back_value.error().text();
  // The value form must settle on the same settings as the text form. The comparison works now
  // because neither side holds a NaN any more.
  EXPECT_EQ(*back_value, *back);
}

// ---------------------------------------------------------------------------------------------
// A settings file that cannot be read is kept

using SettingsRecoveryTest = TempDir;

// Recovery must do nothing when there is nothing to recover: no warning, no backup and no new file
// in either case.
TEST_F(SettingsRecoveryTest, GoodOrMissingFileIsLeftAlone) {
  fs::path p = dir_ / "settings.json";
  SettingsStart none = settings_load_or_recover(p);
  EXPECT_EQ(none.settings, settings_default());
  EXPECT_FALSE(none.warning);
  EXPECT_FALSE(none.backup);
  // Loading a missing file gives the defaults without creating the file.
  EXPECT_TRUE(fs::is_empty(dir_));

  write("settings.json", R"({"api": {"port": 1234}})");
  SettingsStart good = settings_load_or_recover(p);
  EXPECT_EQ(good.settings.api.port, 1234);
  EXPECT_FALSE(good.warning);
  EXPECT_TRUE(fs::exists(p));
  // A readable file leads to no backup, so normal starts do not fill the folder with copies.
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.bak"));
}

TEST_F(SettingsRecoveryTest, BrokenFilesAreMovedAsideWithoutReplacingEarlierOnes) {
  fs::path p = dir_ / "settings.json";
  // Three ways to be broken: text that ends too early, valid JSON with a value of the wrong type,
  // and a complete document followed by something else.
  const std::string broken[] = {"{\"api\": ", "{\"api\": {\"port\": \"80\"}}", "{} x"};
  // The first backup has no number. Later ones get the lowest free number in front of the
  // extension, which keeps .json.bak at the end of the name.
  const fs::path expected[] = {dir_ / "settings.json.bak", dir_ / "settings.1.json.bak", dir_ / "settings.2.json.bak"};
  const std::string messages[] = {"EOF while parsing a value at line 1 column 8",
                                  "invalid type: string \"80\", expected u16 at line 1 column 21",
                                  "trailing characters at line 1 column 4"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(broken[i]);
    write("settings.json", broken[i]);
    SettingsStart start = settings_load_or_recover(p);
    EXPECT_EQ(start.settings, settings_default());
    // Required before the backup is dereferenced on the next line.
    ASSERT_TRUE(start.backup);
    EXPECT_EQ(*start.backup, expected[i]);
    // The broken content is held by the backup, so writing to the settings path can no longer
    // destroy it.
    EXPECT_FALSE(start.file_at_risk);
    ASSERT_TRUE(start.warning);
    // The warning joins the path, the reader's own error with its position and a fixed sentence
    // saying that the defaults are used and the broken file was kept.
    EXPECT_EQ(*start.warning,
              p.string() + ": " + messages[i] + ". 기본 설정으로 시작해요 (깨진 파일은 .bak으로 남겨 뒀어요)");
    // The file was moved and not copied, so the name is free for the next save and for the next
    // turn of this loop.
    EXPECT_FALSE(fs::exists(p));
    // This and every earlier backup keep their bytes.
    for (int k = 0; k <= i; ++k) EXPECT_EQ(slurp(expected[k]), broken[k]);
  }
  // Saving the defaults now touches none of the backups.
  ASSERT_TRUE(settings_save(p, settings_default()));
  EXPECT_EQ(slurp(expected[0]), broken[0]);
  // The saved defaults read back as such, so the next start has nothing to recover.
  EXPECT_EQ(settings_load_or_recover(p).settings, settings_default());
}

TEST_F(SettingsRecoveryTest, UnreadableEntryIsMovedAsideToo) {
  // A folder where the file should be cannot be read as one; it is moved aside with its content.
  fs::path p = dir_ / "settings.json";
  // The folder takes the name of the settings file, so opening it as a file to read cannot give a
  // document.
  fs::create_directory(p);
  write("settings.json/inner.txt", "keep me");
  SettingsStart start = settings_load_or_recover(p);
  EXPECT_EQ(start.settings, settings_default());
  ASSERT_TRUE(start.backup);
  // Moving the folder keeps what is inside it, so its content is looked up under the new name.
  EXPECT_EQ(slurp(*start.backup / "inner.txt"), "keep me");
  EXPECT_FALSE(fs::exists(p));
  ASSERT_TRUE(settings_save(p, settings_default()));
}

TEST_F(SettingsRecoveryTest, FileThatCannotBeMovedIsCopiedOrReported) {
  // For root the chmod below has no effect and the move would succeed, so the case cannot be set
  // up.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::path p = write("settings.json", "[");
  // Without write permission on the folder neither a rename nor a copy next to the file is
  // possible. The permission is given back straight after the call, before any check, so a failing
  // ASSERT cannot leave a locked folder behind.
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);  // no renames, no new files
  SettingsStart start = settings_load_or_recover(p);
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(start.settings, settings_default());
  // With no way to keep the content elsewhere there is no backup to name, and file_at_risk reports
  // that the broken file is still the only copy.
  EXPECT_FALSE(start.backup);
  EXPECT_TRUE(start.file_at_risk);
  ASSERT_TRUE(start.warning);
  // rfind with position 0 can match at the start only, so a result of 0 means that the warning
  // begins with this text. What follows the opening bracket is left open.
  EXPECT_EQ(
      start.warning->rfind(p.string() + ": EOF while parsing a list at line 1 column 1. 기본 설정으로 시작해요 (", 0),
      0u)
      << *start.warning;
  // The single byte is still in place, so the failed attempts did not damage the file.
  EXPECT_EQ(slurp(p), "[");
}

// In a sticky folder only a file's owner may rename it, while anyone may add files: the file is
// copied aside and stays in place.
TEST_F(SettingsRecoveryTest, FileThatCannotBeRenamedIsCopied) {
  // Only root can create the file as one user and then try to move it as another.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  fs::path p = write("settings.json", "[");
  // The child runs as another user and has to be able to read the file in order to copy it.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  // 01777 lets anyone create files in the folder, while the sticky bit keeps the child from
  // renaming a file that belongs to root.
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  // The change of user happens in a child process because it cannot be undone, and the parent
  // still needs its rights to check the result and clear up.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first: once the user is no longer root, setgid would be refused.
    // Exit code 2 tells a failed setup from a failed check, which gives 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    SettingsStart start = settings_load_or_recover(p);
    // The checks are folded into one boolean, as failures recorded by the test library in the
    // child would not reach the parent. Comparing the optional backup with a path is false when it
    // is empty, so it needs no separate test. _exit then ends the child without running the
    // parent's exit handlers or flushing its buffers a second time.
    bool ok = start.settings == settings_default() && start.backup == dir_ / "settings.json.bak" &&
              !start.file_at_risk && start.warning && start.warning->ends_with("(깨진 파일은 .bak으로 남겨 뒀어요)");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to look at, so a crash is caught here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Unlike after a move, the original is still there, now with a copy of the same content beside
  // it.
  EXPECT_EQ(slurp(p), "[");
  EXPECT_EQ(slurp(dir_ / "settings.json.bak"), "[");
}

TEST_F(SettingsRecoveryTest, PutAsideNamesAndMissingFile) {
  // A name without an extension, to show that the backup still ends in .json.bak: scene becomes
  // scene.json.bak.
  fs::path p = write("scene", "x");
  auto first = put_aside_as_backup(p);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dir_ / "scene.json.bak");
  // The first call moved the file away, so it is written again with other content. The second
  // backup must take the number 1 and leave the first one untouched.
  write("scene", "y");
  EXPECT_EQ(put_aside_as_backup(p).value(), dir_ / "scene.1.json.bak");
  EXPECT_EQ(slurp(dir_ / "scene.json.bak"), "x");
  EXPECT_EQ(slurp(dir_ / "scene.1.json.bak"), "y");
  // A missing file is an error for this function, whereas settings_load_or_recover treats it as a
  // normal start with the defaults.
  auto gone = put_aside_as_backup(dir_ / "nothing.json");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), std::errc::no_such_file_or_directory);
}
