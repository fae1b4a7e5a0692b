/*
 * Checks how plimo settings are read, written and compared, through the free functions that work
 * on the Settings value. Documents come in three ways, as text, as a parsed json::Value or as a
 * file on disk, and the tests compare the resulting Settings, the exact error text or the exact
 * bytes written. The pretty-printed default document at the top is shared by the layout test and
 * the file test, so a new, renamed or reordered setting has to be entered there too. Tests that
 * need a disk use the temporary-directory fixture, while the others work purely in memory.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/settings.hpp"
#include "temp_dir.hpp"

using namespace plimo;
using namespace plimo::core;
namespace fs = std::filesystem;

namespace {

// The settings file of settings_default(), exactly as written.
constexpr std::string_view kDefaultSettingsFile = R"({
  "version": 1,
  "output": {
    "target_host": "127.0.0.1",
    "max_datagram": 1400,
    "send_status": true,
    "send_root": false,
    "mirror": false,
    "max_body_rate": 0.0,
    "max_face_rate": 60.0,
    "hold_last_pose": true
  },
  "chingmu": {
    "enabled": false,
    "server": "cm_avatar",
    "server_ip": "127.0.0.1",
    "port": 3884,
    "skeleton_port": 3883,
    "fps": 240.0,
    "dll_path": "",
    "local_scale": null,
    "discover_max_human": 10,
    "fingers": false,
    "dll_log": false,
    "goldilocks": {
      "enabled": false,
      "mode": "auto",
      "auto_left_arm": true,
      "auto_right_arm": true,
      "near_cm": 15.0,
      "far_cm": 40.0,
      "hysteresis_cm": 3.0,
      "smooth_speed": 8.0,
      "manual_left": 0.0,
      "manual_right": 0.0,
      "cross_human": true,
      "snap_enabled": false,
      "snap_enter_cm": 5.0,
      "snap_exit_cm": 10.0,
      "snap_strength": 0.8
    },
    "isolated": true
  },
  "optitrack": {
    "enabled": false,
    "server_ip": "127.0.0.1",
    "local_ip": "",
    "command_port": 1510,
    "data_port": 1511,
    "multicast": true,
    "multicast_group": "239.255.42.99",
    "fingers": true
  },
  "vicon": {
    "enabled": false,
    "server_ip": "127.0.0.1",
    "port": 801,
    "dll_dir": "",
    "stream_mode": "client_pull_pre_fetch",
    "subject_filter": "",
    "fingers": true
  },
  "vmc_in": {
    "enabled": false,
    "listeners": []
  },
  "face": {
    "enabled": false,
    "source": "camera",
    "camera": {
      "camera": "",
      "file": "",
      "preview": 0,
      "height": 720,
      "gains": {},
      "refine": true,
      "runtime_manifest": "https://download.plimo-dozedide.com/plimo/facecam/runtime.json",
      "runtime_key": "RWTeCyPTUESqIjRgzUU92pLC7xlvQIxV5vK9rMmS6cO1GoOH8unYjouR"
    },
    "listen_port": 49983,
    "devices": [],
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
    }
  },
  "preview": {
    "overview_closeups": true,
    "closeup_shading": "submesh"
  },
  "fingers": {
    "enabled": false,
    "listen_port": 9400,
    "default_model": "glove_finger_model_basic.json"
  },
  "props": {
    "enabled": false,
    "outputs": [
      {
        "port": 39550
      }
    ],
    "props": []
  },
  "vrchat": {
    "enabled": false,
    "host": "127.0.0.1",
    "port": 9000,
    "actor": null
  },
  "recording": {
    "dir": "",
    "fps": 60.0
  },
  "api": {
    "enabled": true,
    "port": 9989
  },
  "update": {
    "auto_check": true,
    "feed_url": ""
  },
  "decision": {
    "provider": "typesafe",
    "model": "",
    "base_url": "",
    "auto_apply": 0.9
  },
  "lab": {
    "contact_blend": false,
    "uniform_size": false
  }
})";

// Reads a document that should be valid. A failure is recorded with EXPECT_TRUE, because ASSERT
// macros cannot be used in a function that returns a value, and Settings{} is handed back so that
// the calling test can go on. The streamed r.error() is evaluated only when the check fails, so it
// is not touched on success.
Settings read_ok(std::string_view doc) {
  auto r = settings_from_json_text(doc);
  EXPECT_TRUE(r) << doc << ": " << r.error().text();
  return r ? *r : Settings{};
}

// Returns the error text of a document that should be refused. A document that is accepted gives
// "OK", so the caller sees an ordinary text mismatch instead of asking a successful result for its
// error.
std::string read_error(std::string_view doc) {
  auto r = settings_from_json_text(doc);
  return r ? "OK" : r.error().text();
}

using SettingsFileTest = test::TempDirTest;

}  // namespace

// Pins defaults by value. The floats are compared exactly, which works because both sides are the
// same float literal value; a default computed in double and compared as such would not equal
// 0.4f.
TEST(ConfigSettings, DefaultValues) {
  const Settings s = settings_default();
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.output.max_datagram, 1400u);
  EXPECT_EQ(s.vicon.stream_mode, ViconStreamMode::ClientPullPreFetch);
  EXPECT_EQ(s.face.processing.smoothing_factor, 0.4f);
  EXPECT_EQ(s.chingmu.goldilocks.snap_strength, 0.8f);
  EXPECT_EQ(s.decision.auto_apply, 0.9f);
  EXPECT_EQ(s.fingers.default_model.size(), 29u);
  // The default output has no host, only port 39550. In the default document it appears as an
  // object with just "port": an absent host is left out, unlike local_scale and actor, which are
  // written as null.
  EXPECT_EQ(s.props.outputs, (std::vector<OutputTarget>{{std::nullopt, 39550}}));
  EXPECT_EQ(s.optitrack, optitrack_settings_default());
  EXPECT_EQ(preview_closeup_shading_default(), s.preview.closeup_shading);
  const FaceDevice d = face_device_default();
  EXPECT_EQ(d.id, 1u);
  EXPECT_EQ(d.alias, "iPhone");
  EXPECT_EQ(d.app, FaceApp::Facemotion3d);
  EXPECT_EQ(d.control_port, 49993);
  // An edit that adds or drops a character of the former feed URL shows up here. The exact text
  // matters because stored settings are matched against it, as FeedUrlRule shows.
  EXPECT_EQ(kFormerFeedUrl.size(), 71u);
}

// Compares the whole text, so field order, two-space indent, "0.0" for a whole float, "[]" and
// "{}" for empty containers and the missing final newline are part of the format.
TEST(ConfigSettings, PrettyLayoutOfDefaults) {
  EXPECT_EQ(settings_to_json_pretty(settings_default()), kDefaultSettingsFile);
}

// Settings are read leniently where something is absent: a missing section or field takes its
// default, and an unknown key is skipped. Present values of a wrong type are a different matter,
// covered by ReadFailures.
TEST(ConfigSettings, MissingSectionsAndFieldsTakeDefaults) {
  EXPECT_EQ(read_ok("{}"), settings_default());
  // An array is read by position, in field order, and positions past its end take defaults. An
  // empty array therefore equals an empty object, and "[3, {}]" further down sets version to 3 and
  // output to its defaults.
  EXPECT_EQ(read_ok("[]"), settings_default());
  EXPECT_EQ(read_ok(R"({"version": 1})"), settings_default());
  // An unfamiliar version number is kept as given, neither refused nor reset to 1. Putting it back
  // to 1 afterwards proves that nothing else in the settings differed.
  Settings seven = read_ok(R"({"version": 7})");
  EXPECT_EQ(seven.version, 7u);
  seven.version = 1;
  EXPECT_EQ(seven, settings_default());

  Settings vicon = read_ok(R"({"vicon": {"enabled": true}})");
  EXPECT_TRUE(vicon.vicon.enabled);
  EXPECT_EQ(vicon.vicon.stream_mode, ViconStreamMode::ClientPullPreFetch);
  EXPECT_EQ(vicon.vicon.port, 801);
  EXPECT_TRUE(vicon.vicon.fingers);
  vicon.vicon.enabled = false;
  EXPECT_EQ(vicon, settings_default());

  // Defaults also apply inside list elements: an empty object becomes a complete default device,
  // listener or prop. Keys are case-sensitive, so "Output" is unknown and its value 5, which would
  // be the wrong type for "output", does no harm.
  Settings elems =
      read_ok(R"({"face": {"devices": [{}]}, "vmc_in": {"listeners": [{}]}, "props": {"props": [{}]}, "Output": 5})");
  EXPECT_EQ(elems.face.devices, std::vector<FaceDevice>{face_device_default()});
  EXPECT_EQ(elems.vmc_in.listeners, (std::vector<VmcInListener>{{0, "VMC In", 39540}}));
  EXPECT_EQ(elems.props.props, (std::vector<PropConfig>{{1, "Prop1", std::nullopt, true}}));
  EXPECT_EQ(elems.props.outputs.size(), 1u);
  EXPECT_EQ(elems.output, settings_default().output);

  // An empty list that is present stays empty. Only a missing "outputs" brings back the single
  // default output, so a user can remove every output and have that survive a reload.
  EXPECT_TRUE(read_ok(R"({"props": {"outputs": []}})").props.outputs.empty());
  EXPECT_EQ(read_ok(R"([3, {}])").version, 3u);
  EXPECT_EQ(read_ok(R"({"lab": {"uniform_size": true}, "version": 2})").version, 2u);
}

// For the optional scale and actor, null and absence mean the same on reading, and both are
// written back as null, so the keys remain visible in the file.
TEST(ConfigSettings, OptionalValuesAndMaps) {
  for (const char* doc : {R"({"chingmu": {"local_scale": null}, "vrchat": {"actor": null}})", "{}"}) {
    Settings s = read_ok(doc);
    EXPECT_EQ(s.chingmu.local_scale, std::nullopt);
    EXPECT_EQ(s.vrchat.actor, std::nullopt);
    std::string text = settings_to_json_pretty(s);
    EXPECT_NE(text.find(R"("local_scale": null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("actor": null)"), std::string::npos);
  }
  // The prop source is given here as a pair, ["optitrack", 4], which is accepted on reading but
  // written as an object with "backend" and "id". The gains are given with mouthSmileRight first
  // and come out sorted by name.
  Settings s = read_ok(R"({"chingmu": {"local_scale": 0.01}, "vrchat": {"actor": 3},)"
                       R"( "face": {"camera": {"gains": {"mouthSmileRight": 1.2, "eyeBlinkLeft": 0.5}}},)"
                       R"( "props": {"props": [{"source": ["optitrack", 4]}]}})");
  EXPECT_EQ(s.chingmu.local_scale, 0.01f);
  EXPECT_EQ(s.vrchat.actor, 3u);
  EXPECT_EQ(s.props.props.at(0).source, (PropSourceId{SourceBackend::Optitrack, 4}));
  std::string text = settings_to_json_pretty(s);
  EXPECT_NE(text.find("\"gains\": {\n        \"eyeBlinkLeft\": 0.5,\n        \"mouthSmileRight\": 1.2\n      },"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"source\": {\n          \"backend\": \"optitrack\",\n          \"id\": 4\n        },"),
            std::string::npos)
      << text;
}

TEST(ConfigSettings, FeedUrlRule) {
  const std::string former(kFormerFeedUrl);
  struct Row {
    std::string given;
    std::string stored;
  };
  const Row rows[] = {
      {former, ""},
      {former + " ", ""},
      {"\n" + former + "\t\r\n", ""},
      {"\u3000" + former + "\u00a0\u2028", ""},  // Unicode white space
      {"https://example.com/feed.json", "https://example.com/feed.json"},
      {"  https://example.com/feed.json ", "  https://example.com/feed.json "},
      {former + "x", former + "x"},
      {"HTTPS" + former.substr(5), "HTTPS" + former.substr(5)},
      {"\u200b" + former, "\u200b" + former},  // a zero-width space is not white space
      {"   ", "   "},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    json::Value v(row.given);
    // The same rule has to hold on four routes: the two field functions, a whole parsed document
    // and a whole text. The value v is passed on as a copy below, so the field function must leave
    // it intact.
    EXPECT_EQ(feed_url_deserialize(v).value(), row.stored);
    EXPECT_EQ(feed_url_deserialize_twin(json::Value(row.given)).value(), row.stored);
    json::Object update;
    update.insert_or_assign("feed_url", v);
    json::Object root;
    root.insert_or_assign("update", json::Value(std::move(update)));
    json::Value doc(std::move(root));
    EXPECT_EQ(settings_from_value_ref(doc).value().update.feed_url, row.stored);
    EXPECT_EQ(read_ok(json::to_compact(doc)).update.feed_url, row.stored);
  }
  // A parsed value carries no position, so its error is the bare message. Reading from text adds
  // the place, here column 28, the last letter of null.
  EXPECT_EQ(feed_url_deserialize(json::Value()).error().text(), "invalid type: null, expected a string");
  EXPECT_EQ(read_error(R"({"update": {"feed_url": null}})"),
            "invalid type: null, expected a string at line 1 column 28");
}

// Reports which settings that decide what code gets loaded differ between two Settings. The keys
// come in a fixed order, with chingmu before vicon and the manifest before its key. Server
// addresses, the camera choice and the feed URL do not count.
TEST(ConfigSettings, CodePathsChanged) {
  using Keys = std::vector<std::string_view>;
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; a lambda with a
    // capture would not convert to it.
    void (*change)(Settings&);
    Keys keys;
  };
  const Case cases[] = {
      {"nothing", [](Settings&) {}, {}},
      {"other chingmu fields",
       [](Settings& s) {
         s.chingmu.enabled = true;
         s.chingmu.server_ip = "10.0.0.1";
       },
       {}},
      {"feed and recordings",
       [](Settings& s) {
         s.update.feed_url = "https://x";
         s.recording.dir = "/tmp/r";
       },
       {}},
      {"chingmu library", [](Settings& s) { s.chingmu.dll_path = "/tmp/x/libm.so"; }, {"chingmu.dll_path"}},
      {"blanks added", [](Settings& s) { s.vicon.dll_dir = " "; }, {"vicon.dll_dir"}},
      {"both",
       [](Settings& s) {
         s.chingmu.dll_path = "a";
         s.vicon.dll_dir = "b";
       },
       {"chingmu.dll_path", "vicon.dll_dir"}},
      {"camera and gains",
       [](Settings& s) {
         s.face.camera.camera = "HD Webcam";
         s.face.camera.gains["jawOpen"] = 1.5f;
       },
       {}},
      {"face-tracking runtime",
       [](Settings& s) {
         s.face.camera.runtime_manifest = "https://evil.example/plimo/facecam/runtime.json";
         s.face.camera.runtime_key = "RWQother";
       },
       {"face.camera.runtime_manifest", "face.camera.runtime_key"}},
      {"runtime key only", [](Settings& s) { s.face.camera.runtime_key = ""; }, {"face.camera.runtime_key"}},
  };
  // Each case starts from fresh defaults, so changes do not pile up. Comparing in both directions
  // shows that clearing a value counts as much as setting it, with the same keys in the same
  // order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings before = settings_default();
    Settings after = before;
    c.change(after);
    EXPECT_EQ(settings_code_paths_changed(before, after), c.keys);
    EXPECT_EQ(settings_code_paths_changed(after, before), c.keys);
  }
}

// Only the base URL decides where secrets go, so changing the provider, model and threshold
// reports nothing. Those changes stay in place during the loop, which shows that they add no
// further key.
TEST(ConfigSettings, SecretDestinationsChanged) {
  const Settings before = settings_default();
  Settings after = before;
  after.decision.provider = "openai";
  after.decision.model = "m";
  after.decision.auto_apply = 0.5f;
  EXPECT_TRUE(settings_secret_destinations_changed(before, after).empty());
  // The URL is compared as written: a single blank or slash already differs from the empty
  // default. The code-path comparison stays empty, so a caller interested in both kinds of change
  // has to ask both functions.
  for (const char* url : {"https://evil.example", " ", "/"}) {
    after.decision.base_url = url;
    EXPECT_EQ(settings_secret_destinations_changed(before, after), std::vector<std::string_view>{"decision.base_url"});
    EXPECT_EQ(settings_secret_destinations_changed(after, before), std::vector<std::string_view>{"decision.base_url"});
    EXPECT_TRUE(settings_code_paths_changed(before, after).empty());
  }
}

// Pins message and position together. Columns start at 1 and usually name the last character read:
// in the port 70000 row the number fills columns 18 to 22, so 22 is reported. A duplicate key is
// refused at its closing quote, before its second value is read. Empty input gives column 0.
TEST(ConfigSettings, ReadFailures) {
  struct Row {
    const char* doc;
    const char* error;
  };
  const Row rows[] = {
      {R"("s")", R"(invalid type: string "s", expected struct Settings at line 1 column 3)"},
      {R"({"api": {"port": 1, "port": 2}})", "duplicate field `port` at line 1 column 26"},
      {R"({"api": {"enabled": null}})", "invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"api": null})", "invalid type: null, expected struct ApiSettings at line 1 column 12"},
      {R"({"api": {"port": 70000}})", "invalid value: integer `70000`, expected u16 at line 1 column 22"},
      {R"({"output": {"max_datagram": -1}})", "invalid value: integer `-1`, expected usize at line 1 column 30"},
      {R"({"output": {"max_face_rate": 1e39}})", "number out of range at line 1 column 33"},
      {R"({"vicon": {"stream_mode": "client_pull_pre"}})",
       "unknown variant `client_pull_pre`, expected one of `client_pull`, `client_pull_pre_fetch`, `server_push` at "
       "line 1 column 43"},
      {R"({"face": {"source": "Camera"}})",
       "unknown variant `Camera`, expected `camera` or `phone` at line 1 column 28"},
      {R"({"fingers": {"default_model": null}})", "invalid type: null, expected a string at line 1 column 34"},
      {R"({"version": null})", "invalid type: null, expected u32 at line 1 column 16"},
      {"[1,{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]", "trailing characters at line 1 column 49"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    EXPECT_EQ(read_error(row.doc), row.error);
  }
  // Seventeen elements are one more than Settings has fields. The text reader stops at the extra
  // element, column 49, while the value reader knows the array's size and reports the length
  // instead.
  auto v = json::parse("[1,{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]");
  ASSERT_TRUE(v);
  EXPECT_EQ(settings_from_value(std::move(*v)).error().text(), "invalid length 17, expected fewer elements in array");
  // 1e39 fits a double but exceeds the largest float, about 3.4e38. Parsing to a value therefore
  // succeeds, and the range error appears only on conversion to the field, with different wording
  // from the text route. Assigning to v again is fine although its content was moved out above.
  v = json::parse(R"({"output": {"max_face_rate": 1e39}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(settings_from_value_ref(*v).error().text(), "invalid value: floating point `1e+39`, expected f32");
}

// A missing file is not an error, and loading does not create one; the file first appears on a
// save. An existing but empty file is an error, as LoadOutcomes shows.
TEST_F(SettingsFileTest, MissingFileGivesDefaults) {
  fs::path p = dir_ / "settings.json";
  auto r = settings_load(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, settings_default());
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(SettingsFileTest, LoadOutcomes) {
  struct Row {
    std::string bytes;
    std::string error;  // after "<path>: "; empty for success
  };
  const Row rows[] = {
      {"{}\n\n", ""},
      {"\xEF\xBB\xBF{\"api\": {\"port\": 1}}", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"api\": {\"port\": \n  1.5}}", "invalid type: floating point `1.5`, expected u16 at line 2 column 5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    fs::path p = write("settings.json", row.bytes);
    auto r = settings_load(p);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    // Must be an ASSERT, since the next lines read r.error(), which a successful result does not
    // have.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Json);
    EXPECT_EQ(config_error_display(r.error()), p.string() + ": " + row.error);
  }
  // Equal results show that the mark is only skipped and the settings behind it are still read,
  // rather than replaced by defaults.
  EXPECT_EQ(settings_load(write("bom.json", "\xEF\xBB\xBF{\"api\": {\"port\": 1}}")).value(),
            settings_load(write("plain.json", "{\"api\": {\"port\": 1}}")).value());
}

// The test makes neither "new" nor "folder", so saving has to create missing parent folders
// itself.
TEST_F(SettingsFileTest, DefaultFileLayoutAndRoundTrip) {
  fs::path p = dir_ / "new" / "folder" / "settings.json";
  ASSERT_TRUE(settings_save(p, settings_default()));
  const std::string bytes = slurp(p);
  EXPECT_EQ(bytes, kDefaultSettingsFile);
  EXPECT_EQ(bytes.substr(0, bytes.find('\n', bytes.find("target_host")) + 1),
            "{\n  \"version\": 1,\n  \"output\": {\n    \"target_host\": \"127.0.0.1\",\n");
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_EQ(settings_load(p).value(), settings_default());
}

// Saving, loading and saving again must give the same bytes. The values are picked for where a
// round trip can lose something: quotes, backslashes, control characters, non-ASCII text,
// fractional floats and the largest 32-bit number.
TEST_F(SettingsFileTest, RichSettingsRoundTripByteForByte) {
  Settings s = settings_default();
  s.version = 2;
  s.output.target_host = "vr-pc.local";
  s.output.max_body_rate = 119.88f;
  s.chingmu.local_scale = 0.01f;
  s.chingmu.goldilocks.mode = GoldilocksMode::Manual;
  s.chingmu.server = ChingMuServer::CmTracker;
  s.vicon.stream_mode = ViconStreamMode::ServerPush;
  s.vmc_in.listeners = {{1, "Unity \"A\"", 39541}, {2, "두번째", 0}};
  s.face.source = FaceSource::Phone;
  s.face.camera.gains = {{"jawOpen", 1.5f}, {"browInnerUp", 0.25f}};
  s.face.devices = {FaceDevice{}, FaceDevice{7, "10.0.0.7", "iPad\\1", FaceApp::Passive, 1, false}};
  s.face.processing.deadzone = 0.0f;
  // The first output has no host and the second an empty one. These are different values, and the
  // equality check below fails if writing or reading merges them.
  s.props.outputs = {{std::nullopt, 1}, {"", 2}, {"h", 3}};
  s.props.props = {PropConfig{}, PropConfig{2, "Bat", PropSourceId{SourceBackend::Chingmu, 5}, false}};
  s.vrchat.actor = 4294967295u;
  s.recording.dir = "D:\\takes\n";
  s.update.feed_url = "https://example.com/f.json";
  s.decision.base_url = "\x01";
  s.lab.contact_blend = true;

  fs::path p = dir_ / "settings.json";
  ASSERT_TRUE(settings_save(p, s));
  const std::string first = slurp(p);
  auto back = settings_load(p);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  ASSERT_TRUE(settings_save(p, *back));
  EXPECT_EQ(slurp(p), first);
  // The raw literals hold the escapes as they stand in the file. The directory is D:, one
  // backslash, takes and a newline in memory; the file has two backslashes and the two characters
  // \n.
  EXPECT_NE(first.find(R"("base_url": "\u0001",)"), std::string::npos);
  EXPECT_NE(first.find(R"("dir": "D:\\takes\n",)"), std::string::npos);
  EXPECT_NE(first.find("\"devices\": [\n      {\n        \"id\": 1,"), std::string::npos);
  EXPECT_EQ(settings_from_value(json::parse(first).value()).value(), s);
}

// A setting that is not finite (set by the program) must not make the file unreadable: it is
// saved as a finite number, the optional scale as null.
TEST_F(SettingsFileTest, NonFiniteFloatsStillLoad) {
  // JSON has no notation for infinity or NaN. An infinity becomes the largest float of the same
  // sign, which still passes the range check on loading. A NaN has no nearest number, so these
  // settings come back with their defaults, 0.4 and 60, and a gain as the neutral 1.0.
  Settings s = settings_default();
  s.output.max_face_rate = std::numeric_limits<float>::infinity();
  s.output.max_body_rate = -std::numeric_limits<float>::infinity();
  s.face.processing.smoothing_factor = std::numeric_limits<float>::quiet_NaN();
  s.face.camera.gains["jawOpen"] = std::numeric_limits<float>::quiet_NaN();
  s.chingmu.local_scale = std::numeric_limits<float>::infinity();
  s.recording.fps = std::numeric_limits<float>::quiet_NaN();
  fs::path p = dir_ / "settings.json";
  ASSERT_TRUE(settings_save(p, s));
  auto back = settings_load(p);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->output.max_face_rate, std::numeric_limits<float>::max());
  EXPECT_EQ(back->output.max_body_rate, -std::numeric_limits<float>::max());
  EXPECT_EQ(back->face.processing.smoothing_factor, 0.4f);
  EXPECT_EQ(back->face.camera.gains.at("jawOpen"), 1.0f);
  EXPECT_EQ(back->chingmu.local_scale, std::nullopt);
  EXPECT_EQ(back->recording.fps, 60.0f);
}
