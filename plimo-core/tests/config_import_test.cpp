/*
 * Checks the import of a previous version's data folder: JSON settings files, plus mapping files
 * that become scenes. Most tests write small JSON files into a temporary folder, run the import
 * and compare the result with expected structs built by hand from the defaults. The settings_from
 * and import_mapping helpers empty that folder on each call, so tests that need several files
 * together write them directly and call the import themselves. The last tests run the import over
 * a complete fixture folder, compare settings, scenes and warnings as a whole, and then store the
 * scenes and load them back. Warning texts are compared exactly, so a change of wording in the
 * importer has to be made here too.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/core/config/import.hpp"
#include "plimo/core/config/legacy_settings.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "temp_dir.hpp"

using namespace plimo;
using namespace plimo::core;
namespace fs = std::filesystem;

namespace {

// PLIMO_SOURCE_DIR has to be defined by the build as a string. The fixture is read in place in the
// source tree, so a test that stores anything uses a temporary folder instead.
const fs::path kFixture = fs::path(PLIMO_SOURCE_DIR) / "plimo-core/tests/fixtures/legacy-data";
// Compared whole, both in ManusWarningOnce and as the first warning of the fixture.
constexpr std::string_view kManus =
    "Manus 장갑이 켜져 있었어요. Manus는 아직 지원하지 않아요 (예전 앱에서도 출력된 적이 없어요).";

// Gives the tests a temporary folder, dir_, and helpers that write one file there and import it.
// The helpers clear the folder first, so files written before a call to them are gone afterwards.
class LegacyTest : public test::TempDirTest {
 protected:
  // The settings of a fresh folder holding only name with bytes.
  Settings settings_from(std::string_view name, std::string_view bytes, std::vector<std::string>* warnings = nullptr) {
    // Several tests call this many times in a row. Without the wipe, a file from an earlier call
    // would still be read and would mix into the next result.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(name, bytes);
    // Warnings are gathered in a new vector and then assigned to the caller's, so they replace
    // what an earlier call left there. ManusWarningOnce relies on this when it reuses one vector
    // and expects it to be empty the second time.
    std::vector<std::string> w;
    Settings s = legacy_settings_from_folder(dir_, w);
    if (warnings != nullptr) *warnings = w;
    return s;
  }
  // The import of a fresh folder holding one mapping file.
  LegacyImport import_mapping(std::string_view bytes) {
    // The same wipe as in settings_from, here also removing any scenes subfolder, so that at most
    // one scene can come out.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write("mappingConfig.json", bytes);
    return import_legacy_config(dir_);
  }
  // The single actor of an import of one mapping file with one performer.
  Actor one_actor(std::string_view performers_json) {
    // The argument is the value of the performers key alone, for example {"3": 42}, and is wrapped
    // into a whole document here.
    LegacyImport r = import_mapping(std::string("{\"performers\": ") + std::string(performers_json) + "}");
    EXPECT_EQ(r.scenes.size(), 1u);
    // EXPECT_EQ does not stop the function, so the sizes are tested again before indexing. On a
    // mismatch the caller gets a default actor and goes on, with the failure already recorded.
    if (r.scenes.size() != 1 || r.scenes[0].actors.size() != 1) {
      ADD_FAILURE() << "expected one actor";
      return actor_default();
    }
    return r.scenes[0].actors[0];
  }
};

// Bad JSON in a test table is recorded as a failure and gives a default Value, so the calling loop
// can carry on with its other cases.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Builds the actor that a performer without usable fields should give. The port is passed in
// rather than worked out from the id, so the expectation does not repeat the rule under test: id 1
// goes with 39540, id 10 with 39544.
Actor expected_actor(std::uint32_t id, std::uint16_t port) {
  Actor a = actor_default();
  a.id = id;
  a.name = "Actor " + std::to_string(id);
  a.outputs = {OutputTarget{std::nullopt, port}};
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings files

TEST_F(LegacyTest, NoFilesGiveTheDefaults) {
  std::vector<std::string> w;
  EXPECT_EQ(legacy_settings_from_folder(dir_, w), settings_default());
  EXPECT_TRUE(w.empty());
  // A folder that does not exist behaves like an empty one: defaults, no scenes, no warning and no
  // exception.
  LegacyImport r = import_legacy_config(dir_ / "does-not-exist");
  EXPECT_EQ(r.settings, settings_default());
  EXPECT_TRUE(r.scenes.empty());
  EXPECT_TRUE(r.warnings.empty());
}

// A document without any key of its file is no settings file: it turns no section on or off,
// whatever the user has, and the notes say it was passed over. One with a key of its file sets
// what its rules state for the keys it lacks.
TEST_F(LegacyTest, DocumentsWithoutTheirKeysTurnNothingOnOrOff) {
  // These four values are the opposite of what a recognised file without an enabled key would set:
  // face, fingers and props on, VRChat off. If a document without known keys were counted by
  // mistake, at least one of them would flip.
  Settings mine = settings_default();
  mine.face.enabled = false;
  mine.fingers.enabled = false;
  mine.props.enabled = false;
  mine.vrchat.enabled = true;
  // The list covers an empty object, values that are not objects, an unknown key, and "Enabled"
  // with a capital, which shows that keys are matched by exact case.
  for (std::string_view body : {"{}", "[]", "7", "\"x\"", "null", R"({"foo": 1})", R"({"Enabled": true})"}) {
    for (std::string_view file : {"faceDevices.json", "fingersConfig.json", "propsConfig.json", "vrchatConfig.json"}) {
      SCOPED_TRACE(std::string(file) + " " + std::string(body));
      std::vector<std::string> w;
      EXPECT_EQ(settings_from(file, body, &w), settings_default());
      EXPECT_EQ(w, std::vector<std::string>{(dir_ / file).string() + ": 가져올 설정이 없어서 건너뛰었어요"});
      // The folder still holds the file that settings_from wrote, so the full import reads the
      // same document again.
      const LegacyImport r = import_legacy_config(dir_);
      EXPECT_EQ(legacy_import_settings(r, mine), mine);
      // The two counters differ on purpose: found counts a file that is present, settings_files
      // one that held at least one known key.
      EXPECT_EQ(r.files.found, 1u);
      EXPECT_EQ(r.settings_files, 0u);
    }
  }
  // The value for a lacking enabled key depends on the file: face and props come out on, VRChat
  // off. A value that is not a boolean, such as "no" for the gloves, counts as lacking, so the
  // gloves come out on.
  EXPECT_TRUE(settings_from("faceDevices.json", R"({"devices": []})").face.enabled);
  EXPECT_TRUE(settings_from("propsConfig.json", R"({"props": []})").props.enabled);
  EXPECT_FALSE(settings_from("faceDevices.json", R"({"enabled": false})").face.enabled);
  EXPECT_FALSE(settings_from("vrchatConfig.json", R"({"port": 9000})").vrchat.enabled);
  EXPECT_TRUE(settings_from("vrchatConfig.json", R"({"enabled": true})").vrchat.enabled);
  EXPECT_TRUE(settings_from("fingersConfig.json", R"({"enabled": "no"})").fingers.enabled);
  // Files that are not valid JSON are passed over, quietly.
  std::vector<std::string> w;
  // Settings files that cannot be parsed give no warning, whereas a mapping file that cannot be
  // parsed is reported; see BrokenMappingFileIsReportedAndTheOthersImported.
  EXPECT_EQ(settings_from("faceDevices.json", "{", &w), settings_default());
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(settings_from("faceDevices.json", ""), settings_default());
}

TEST_F(LegacyTest, ByteOrderMarkIsSkipped) {
  Settings plain = settings_from("globalSettings.json", R"({"vmcTargetIp": "10.1.1.1"})");
  // The three bytes are the UTF-8 byte order mark. A hex escape in C++ takes in all hex digits
  // that follow, so the character after \xBF must not be one; the brace here and the bracket below
  // end it.
  Settings marked = settings_from("globalSettings.json", "\xEF\xBB\xBF{\"vmcTargetIp\": \"10.1.1.1\"}");
  EXPECT_EQ(plain.output.target_host, "10.1.1.1");
  EXPECT_EQ(marked, plain);
  write("x.json", "\xEF\xBB\xBF[1]");
  EXPECT_EQ(legacy_read_json(dir_, "x.json"), parse("[1]"));
  EXPECT_FALSE(legacy_read_json(dir_, "missing.json"));
  // A folder that bears the file's name must give no value, just like a file that does not exist.
  fs::create_directory(dir_ / "folder.json");
  EXPECT_FALSE(legacy_read_json(dir_, "folder.json"));
}

TEST_F(LegacyTest, BodyDevicesEnabledRule) {
  // The top-level enabled: false keeps ChingMu off, yet the values in its section are still read,
  // so the user finds the address there when switching it on.
  auto s = settings_from("bodyDevices.json", R"({"enabled": false, "chingmu": {"serverIp": "10.0.0.1"}})");
  EXPECT_EQ(s.chingmu.server_ip, "10.0.0.1");
  EXPECT_FALSE(s.chingmu.enabled);

  // Both sections are present, and backendType picks the one that is switched on.
  s = settings_from("bodyDevices.json", R"({"backendType": "vicon", "chingmu": {}, "vicon": {}})");
  EXPECT_TRUE(s.vicon.enabled);
  EXPECT_FALSE(s.chingmu.enabled);

  // An enabled flag under backends outranks backendType: ChingMu comes out on and Vicon off,
  // although backendType names Vicon.
  s = settings_from("bodyDevices.json",
                    R"({"backends": {"chingmu": {"enabled": true}}, "backendType": "vicon", "chingmu": {}})");
  EXPECT_TRUE(s.chingmu.enabled);
  EXPECT_FALSE(s.vicon.enabled);

  // Naming a backend is not enough. Without an optitrack section it stays off, and multicast keeps
  // its value of true.
  s = settings_from("bodyDevices.json", R"({"backendType": "optitrack", "chingmu": {}})");
  EXPECT_FALSE(s.optitrack.enabled);
  EXPECT_TRUE(s.optitrack.multicast);

  // The name is trimmed of blanks and tabs before it is compared. A section counts as present even
  // when its value is no object, so "chingmu": 5 still lets ChingMu be switched on.
  s = settings_from("bodyDevices.json", R"({"backendType": " chingmu\t", "chingmu": 5, "optitrack": null})");
  EXPECT_TRUE(s.chingmu.enabled);
  EXPECT_FALSE(s.optitrack.enabled);
  EXPECT_TRUE(s.optitrack.multicast);

  // Trimming is the one leniency: the name must match in case, so "ChingMu" selects nothing.
  s = settings_from("bodyDevices.json", R"({"backendType": "ChingMu", "chingmu": {}})");
  EXPECT_FALSE(s.chingmu.enabled);

  // The same section inside a top-level array is not looked for.
  s = settings_from("bodyDevices.json", R"([{"chingmu": {}}])");
  EXPECT_EQ(s, settings_default());
}

TEST_F(LegacyTest, ChingMuValues) {
  // Ports outside 1 to 65535 and values that are not numbers fall back to 3884. The string "3885"
  // is not converted.
  for (std::string_view port : {"0", "65536", "-1", "\"3885\"", "null", "true"}) {
    SCOPED_TRACE(port);
    auto s = settings_from("bodyDevices.json", "{\"chingmu\": {\"serverPort\": " + std::string(port) + "}}");
    EXPECT_EQ(s.chingmu.port, 3884);
  }
  // Fractions are cut off, not rounded: 100.99 gives 100. Exponent notation is an ordinary number
  // here, so 1e3 gives 1000.
  EXPECT_EQ(settings_from("bodyDevices.json", R"({"chingmu": {"serverPort": 100.99}})").chingmu.port, 100);
  EXPECT_EQ(settings_from("bodyDevices.json", R"({"chingmu": {"serverPort": 65535}})").chingmu.port, 65535);
  EXPECT_EQ(settings_from("bodyDevices.json", R"({"chingmu": {"serverPort": 1e3}})").chingmu.port, 1000);

  // A scale of zero or below leaves the setting empty instead of storing a scale that would
  // collapse or mirror the body.
  EXPECT_FALSE(settings_from("bodyDevices.json", R"({"chingmu": {"retargetLocalScale": 0}})").chingmu.local_scale);
  EXPECT_FALSE(settings_from("bodyDevices.json", R"({"chingmu": {"retargetLocalScale": -2}})").chingmu.local_scale);
  EXPECT_EQ(settings_from("bodyDevices.json", R"({"chingmu": {"retargetLocalScale": 0.5}})").chingmu.local_scale, 0.5f);

  // When both flags are present, the one inside goldilocksConfig wins over goldilocksEnabled. The
  // next case shows that the outer flag is used when there is no such block.
  auto g = settings_from("bodyDevices.json",
                         R"({"chingmu": {"goldilocksEnabled": false, "goldilocksConfig": {"enabled": true}}})")
               .chingmu.goldilocks;
  EXPECT_TRUE(g.enabled);
  g = settings_from("bodyDevices.json", R"({"chingmu": {"goldilocksEnabled": true}})").chingmu.goldilocks;
  EXPECT_TRUE(g.enabled);
  EXPECT_EQ(g.mode, GoldilocksMode::Auto);

  // The mode is matched by exact case, so "Manual" is not recognised and the mode is Auto. The
  // weights are read all the same and clamped to 0..1: 1.7 becomes 1 and -0.2 becomes 0.
  g = settings_from(
          "bodyDevices.json",
          R"({"chingmu": {"goldilocksConfig": {"mode": "Manual", "manualWeights": {"larm": 1.7, "rarm": -0.2}}}})")
          .chingmu.goldilocks;
  EXPECT_EQ(g.mode, GoldilocksMode::Auto);
  EXPECT_EQ(g.manual_left, 1.0f);
  EXPECT_EQ(g.manual_right, 0.0f);

  // Values of the wrong type leave their fields as they are for a lacking key. 1e39 is above the
  // largest float, about 3.4e38, and so turns into infinity.
  g = settings_from("bodyDevices.json",
                    R"({"chingmu": {"goldilocksConfig": {"autoLimbs": 3, "manualWeights": "x", "nearCm": 1e39}}})")
          .chingmu.goldilocks;
  EXPECT_TRUE(g.auto_left_arm);
  EXPECT_TRUE(g.auto_right_arm);
  EXPECT_EQ(g.manual_left, 0.0f);
  EXPECT_TRUE(std::isinf(g.near_cm));  // the float rule has no range limit

  // serverType and the chingmu vmcTargetIp.
  auto s =
      settings_from("bodyDevices.json", R"({"chingmu": {"serverType": " cmtracker ", "vmcTargetIp": "10.9.9.9"}})");
  // Blanks around the server type are dropped, but its case matters: "CMTracker" below is not
  // recognised and gives CmAvatar.
  EXPECT_EQ(s.chingmu.server, ChingMuServer::CmTracker);
  EXPECT_EQ(s.output.target_host, "10.9.9.9");
  EXPECT_EQ(settings_from("bodyDevices.json", R"({"chingmu": {"serverType": "CMTracker"}})").chingmu.server,
            ChingMuServer::CmAvatar);
}

TEST_F(LegacyTest, TargetHostFromTwoFiles) {
  fs::create_directories(dir_);
  // Written directly because settings_from would wipe the folder and leave one file, while this
  // rule needs both.
  write("bodyDevices.json", R"({"chingmu": {"vmcTargetIp": "10.0.0.2"}})");
  write("globalSettings.json", R"({"vmcTargetIp": "10.0.0.1"})");
  std::vector<std::string> w;
  EXPECT_EQ(legacy_settings_from_folder(dir_, w).output.target_host, "10.0.0.1");
  // A blank address in the global file counts as not set, so the one from bodyDevices.json is
  // used.
  write("globalSettings.json", R"({"vmcTargetIp": "   "})");
  EXPECT_EQ(legacy_settings_from_folder(dir_, w).output.target_host, "10.0.0.2");
  write("globalSettings.json", R"({"vmcTargetIp": "127.0.0.1"})");
  EXPECT_EQ(legacy_settings_from_folder(dir_, w).output.target_host, "10.0.0.2");
  fs::remove(dir_ / "globalSettings.json");
  EXPECT_EQ(legacy_settings_from_folder(dir_, w).output.target_host, "10.0.0.2");
}

TEST_F(LegacyTest, OptiTrackAndVicon) {
  // "unicast" in lower case is not recognised and multicast stays on. " Unicast " is trimmed,
  // matches, and turns it off.
  auto s = settings_from("bodyDevices.json", R"({"optitrack": {"connectionType": "unicast"}})");
  EXPECT_TRUE(s.optitrack.multicast);
  s = settings_from("bodyDevices.json", R"({"optitrack": {"connectionType": " Unicast "}})");
  EXPECT_FALSE(s.optitrack.multicast);
  // The old ClientPull has no value of its own here and maps to the pre-fetching pull mode.
  s = settings_from("bodyDevices.json", R"({"vicon": {"streamMode": "ClientPull"}})");
  EXPECT_EQ(s.vicon.stream_mode, ViconStreamMode::ClientPullPreFetch);
  // The finger switch is read from backends.vicon, not from the vicon section that holds the
  // stream mode.
  s = settings_from("bodyDevices.json",
                    R"({"vicon": {"streamMode": "ServerPush"}, "backends": {"vicon": {"fingers": false}}})");
  EXPECT_EQ(s.vicon.stream_mode, ViconStreamMode::ServerPush);
  EXPECT_FALSE(s.vicon.fingers);
}

TEST_F(LegacyTest, ManusWarningOnce) {
  std::vector<std::string> w;
  settings_from("bodyDevices.json", R"({"backends": {"manus": {"enabled": true}}})", &w);
  EXPECT_EQ(w, std::vector<std::string>{std::string(kManus)});
  // The warning needs a real boolean true at backends.manus.enabled. The string "true", or a bare
  // true in place of the object, raises nothing.
  settings_from("bodyDevices.json", R"({"backends": {"manus": {"enabled": "true"}}})", &w);
  EXPECT_TRUE(w.empty());
  settings_from("bodyDevices.json", R"({"backends": {"manus": true}})", &w);
  EXPECT_TRUE(w.empty());
}

// Only a document that holds a key the previous version writes counts as its settings file: "{}",
// {"foo": 1} or {"version": "x"} is no more a settings file than "[]" is.
TEST_F(LegacyTest, OnlyDocumentsHoldingTheirKeysCountAsSettingsFiles) {
  // counted is the number of settings files the import should report for a folder holding this one
  // file: 0 or 1.
  struct Case {
    std::string_view file;
    std::string_view text;
    std::size_t counted;
  };
  // Among the rows that count 0 are a version key alone, a key in the wrong case, and a known key
  // nested inside an unknown one. An empty vmcTargetIp counts 1, because the key's presence
  // decides and not its value.
  const Case cases[] = {
      {"globalSettings.json", "{}", 0},
      {"globalSettings.json", R"({"foo": 1})", 0},
      {"globalSettings.json", R"({"version": "x"})", 0},
      {"globalSettings.json", "[]", 0},
      {"globalSettings.json", R"({"VmcTargetIp": "10.0.0.1"})", 0},
      {"globalSettings.json", R"({"mirrorEnabled": true})", 1},
      {"globalSettings.json", R"({"vmcTargetIp": ""})", 1},
      {"bodyDevices.json", R"({"version": 2})", 0},
      {"bodyDevices.json", R"({"backendType": "vicon"})", 1},
      {"faceDevices.json", "{}", 0},
      {"faceDevices.json", R"({"devices": []})", 1},
      {"fingersConfig.json", R"({"inputPort": 40000})", 1},
      {"propsConfig.json", R"({"foo": {"vmcPort": 40000}})", 0},
      {"vrchatConfig.json", R"({"port": 9000})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::string(c.text));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(c.file, c.text);
    EXPECT_EQ(import_legacy_config(dir_).settings_files, c.counted);
    std::vector<std::string> w;
    // The same count is also handed out through the optional last argument of the folder reader,
    // and the two must agree.
    std::size_t counted = 0;
    (void)legacy_settings_from_folder(dir_, w, &counted);
    EXPECT_EQ(counted, c.counted);
  }
}

// Laid over the user's settings, the folder changes only what it holds: the API section, the VMC
// listeners and every section no file names keep the user's values; a file that is there still
// sets what its rules state for a missing key.
TEST_F(LegacyTest, ImportedSettingsKeepWhatTheFolderDoesNotHold) {
  // The user's values are chosen to be recognisable, so that a section overwritten by the import
  // shows up in the comparison at the end.
  Settings mine = settings_default();
  mine.api.port = 9123;
  mine.api.enabled = false;
  mine.vmc_in.enabled = true;
  mine.vmc_in.listeners = {VmcInListener{1, "Mine", 40100}};
  mine.output.target_host = "10.9.9.9";
  mine.output.mirror = false;
  mine.face.enabled = false;
  mine.fingers.enabled = false;
  mine.chingmu.enabled = true;
  mine.chingmu.server_ip = "10.1.1.1";
  mine.recording.fps = 30.0f;
  mine.decision.model = "my own";
  mine.fingers.default_model = "mine.json";
  write("globalSettings.json", R"({"mirrorEnabled": true})");
  write("fingersConfig.json", R"({"inputPort": 40200})");
  LegacyImport r = import_legacy_config(dir_);
  // Asserted before the merge is compared, because the merge depends on both files having been
  // accepted.
  ASSERT_EQ(r.settings_files, 2u);
  // The expectation starts from the user's settings and changes just what the two files name, so
  // the final comparison also proves that the other fields were kept.
  Settings want = mine;
  want.output.mirror = true;
  want.fingers.enabled = true;  // a fingers file turns the gloves on unless it says otherwise
  want.fingers.listen_port = 40200;
  EXPECT_EQ(legacy_import_settings(r, mine), want);
  // Over the defaults, as the folder alone reads.
  Settings alone = settings_default();
  // r.settings is a full set read over the defaults, so it cannot tell which values came from a
  // file. The merge therefore goes through legacy_import_settings and not through a copy of
  // r.settings.
  alone.output.mirror = true;
  alone.fingers.enabled = true;
  alone.fingers.listen_port = 40200;
  EXPECT_EQ(r.settings, alone);

  // The glove model that the set-ups name is the one setting the scene files give.
  write("mappingConfig.json", R"({"performers": {"1": {}}, "performerModels": {"1": "C:\\m\\hero.json"}})");
  // In the JSON text C:\\m\\hero.json stands for C:\m\hero.json, and the import keeps the file
  // name alone.
  r = import_legacy_config(dir_);
  want.fingers.default_model = "hero.json";
  EXPECT_EQ(legacy_import_settings(r, mine), want);
}

TEST_F(LegacyTest, FaceDeviceElements) {
  // want is empty when the element must be dropped, which happens when it is no object or has no
  // numeric id.
  struct Case {
    std::string_view json;
    std::optional<FaceDevice> want;
  };
  // Ids are cut to whole numbers and clamped to 32 bits: 2.9 gives 2, -1 gives 0 and 1e12 gives
  // 4294967295. An empty alias becomes "iPhone" plus the resulting id. A control port of 0 falls
  // back to 49993, while 80.9 gives 80. An enabled of 1 is not a boolean, so the device stays on.
  const Case cases[] = {
      {R"({"id": 3})", FaceDevice{3, "", "iPhone 3", FaceApp::Facemotion3d, 49993, true}},
      {R"({"id": "3"})", std::nullopt},
      {R"({"ip": "10.0.0.3"})", std::nullopt},
      {R"({"id": 2.9})", FaceDevice{2, "", "iPhone 2", FaceApp::Facemotion3d, 49993, true}},
      {R"({"id": -1})", FaceDevice{0, "", "iPhone 0", FaceApp::Facemotion3d, 49993, true}},
      {R"({"id": 1e12})", FaceDevice{4294967295u, "", "iPhone 4294967295", FaceApp::Facemotion3d, 49993, true}},
      {R"({"id": 5, "ip": " 10.0.0.5\n", "alias": " 보조 ", "app": "passive", "controlPort": 80.9, "enabled": false})",
       FaceDevice{5, "10.0.0.5", "보조", FaceApp::Facemotion3d, 80, false}},
      {R"({"id": 6, "controlPort": 0, "enabled": 1})",
       FaceDevice{6, "", "iPhone 6", FaceApp::Facemotion3d, 49993, true}},
      {R"([3])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(legacy_face_device_from_json(parse(c.json)), c.want);
  }
  // An empty array is a valid list and clears the devices. An object in its place is the wrong
  // type, so the default list stays, as the next case shows.
  auto s = settings_from("faceDevices.json", R"({"devices": []})");
  EXPECT_TRUE(s.face.devices.empty());
  s = settings_from("faceDevices.json", R"({"devices": {"id": 1}, "options": [1]})");
  EXPECT_EQ(s.face.devices, settings_default().face.devices);
  EXPECT_EQ(s.face.processing, settings_default().face.processing);
}

TEST_F(LegacyTest, PropElements) {
  struct Case {
    std::string_view json;
    std::optional<PropConfig> want;
  };
  // Source 0 is a valid id and must not be mistaken for none, while -1 and the string "7" both
  // mean no source. 7.8 is cut to 7. The old files name no backend for a prop, so the source
  // becomes a ChingMu one. A blank name becomes "Prop" plus the id.
  const Case cases[] = {
      {R"({"id": 4, "name": "  "})", PropConfig{4, "Prop4", std::nullopt, true}},
      {R"({"id": 4, "sourceId": -1})", PropConfig{4, "Prop4", std::nullopt, true}},
      {R"({"id": 4, "sourceId": 7.8})", PropConfig{4, "Prop4", PropSourceId{SourceBackend::Chingmu, 7}, true}},
      {R"({"id": 4, "sourceId": 0, "enabled": false})",
       PropConfig{4, "Prop4", PropSourceId{SourceBackend::Chingmu, 0}, false}},
      {R"({"id": 4, "sourceId": "7"})", PropConfig{4, "Prop4", std::nullopt, true}},
      {R"({"id": 9, "name": " 검 "})", PropConfig{9, "검", std::nullopt, true}},
      {R"({"name": "x"})", std::nullopt},
      {R"(4)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(legacy_prop_from_json(parse(c.json)), c.want);
  }
  // A valid vmcPort replaces the output list with one target without a host. Port 0 is refused,
  // and the default outputs stay.
  auto s = settings_from("propsConfig.json", R"({"vmcPort": 40000})");
  EXPECT_EQ(s.props.outputs, (std::vector<OutputTarget>{{std::nullopt, 40000}}));
  EXPECT_TRUE(s.props.props.empty());
  s = settings_from("propsConfig.json", R"({"vmcPort": 0})");
  EXPECT_EQ(s.props.outputs, settings_default().props.outputs);
}

// ---------------------------------------------------------------------------------------------
// Mapping files

TEST_F(LegacyTest, MinimalMappingFile) {
  // The smallest input that makes a scene. The scene from mappingConfig.json is called "Imported",
  // and the port 39540 is 39539 plus the id.
  LegacyImport r = import_mapping(R"({"performers": {"1": {}}})");
  ASSERT_EQ(r.scenes.size(), 1u);
  EXPECT_EQ(r.scenes[0].name, "Imported");
  EXPECT_EQ(r.scenes[0].version, 1u);
  ASSERT_EQ(r.scenes[0].actors.size(), 1u);
  const Actor& a = r.scenes[0].actors[0];
  EXPECT_EQ(a, expected_actor(1, 39540));
  EXPECT_EQ(a.name, "Actor 1");
  EXPECT_TRUE(a.enabled);
  EXPECT_FALSE(a.body || a.face || a.fingers || a.fingers_left || a.fingers_right || a.thumb_amplify || a.rigwise);
  EXPECT_EQ(a.finger_amplify, 1.0f);
  EXPECT_EQ(a.face_amplify, 1.0f);
  EXPECT_EQ(a.finger_model, "");
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.settings, settings_default());
}

TEST_F(LegacyTest, MappingFilesWithoutPerformersGiveNothing) {
  // None of these holds a performer with a usable id. The result is no scene at all, not an empty
  // one, and nothing is reported.
  for (std::string_view text : {R"({"performers": {}})", R"({})", R"([{"performers": {"1": {}}}])",
                                R"({"performers": [{}]})", R"({"performers": {"x": {}, "-1": {}}})"}) {
    SCOPED_TRACE(text);
    LegacyImport r = import_mapping(text);
    EXPECT_TRUE(r.scenes.empty());
    EXPECT_TRUE(r.warnings.empty());
  }
  // The key alone makes the actor. A value that is not an object, here 42, is treated like an
  // empty one.
  EXPECT_EQ(one_actor(R"({"3": 42})"), expected_actor(3, 39542));
}

TEST_F(LegacyTest, MappingFileOrder) {
  // The extension is matched by exact case, so x.JSON and notes.txt are passed over without a
  // word. The rest are ordered by byte value, which puts "Z" before "a".
  for (std::string_view f : {"b.json", "Z.json", "a.json", "x.JSON", "notes.txt"}) {
    write("scenes/" + std::string(f), R"({"performers": {"1": {}}})");
  }
  write("mappingConfig.json", R"({"performers": {"1": {}}})");
  fs::create_directory(dir_ / "scenes" / "dir.json");  // a folder with a JSON name cannot be read: skipped
  // Opening a pipe for reading normally blocks until something writes to it. An import that opened
  // this entry like an ordinary file would hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir_ / "scenes" / "pipe.json").c_str(), 0600), 0);  // nor can a pipe stall it
  LegacyImport r = import_legacy_config(dir_);
  std::vector<std::string> names;
  for (const auto& s : r.scenes) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "b", "Imported"}));
  // Both are named for the user, in file order.
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                (dir_ / "scenes" / "dir.json").string() + ": 읽을 수 없어서 건너뛰었어요 (일반 파일이 아니에요)",
                (dir_ / "scenes" / "pipe.json").string() + ": 읽을 수 없어서 건너뛰었어요 (일반 파일이 아니에요)",
            }));
}

TEST_F(LegacyTest, PerformerIds) {
  // A leading plus or zero is accepted, so "+1" and "01" both give id 1, and both actors are kept.
  // A leading blank, a minus, a bare sign and the empty key are refused. 4294967296 is refused as
  // well, being one above the largest 32-bit id.
  LegacyImport r = import_mapping(
      R"({"performers": {"2": {"name": "two"}, "+1": {"name": "plus"}, "01": {"name": "zero"}, "x": {},
          "-3": {}, " 4": {}, "4294967296": {}, "4294967295": {"name": "max"}, "+": {}, "": {}}})");
  ASSERT_EQ(r.scenes.size(), 1u);
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const auto& a : r.scenes[0].actors) got.emplace_back(a.id, a.name);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::string>>{
                     {1, "plus"}, {1, "zero"}, {2, "two"}, {4294967295u, "max"}}));
  // The default port stops rising at 39544, so the largest id cannot push it past the port range.
  EXPECT_EQ(r.scenes[0].actors.back().outputs[0].port, 39544);
}

TEST_F(LegacyTest, BodyCodes) {
  struct Case {
    std::string_view code;
    std::optional<BodySource> body;
    bool warns;
  };
  // A code holds backend and number together: -1007 is ChingMu 7, -2999 OptiTrack 999, -3000 Vicon
  // 0. Other integers give a warning. Values that are no 64-bit integer are dropped quietly, among
  // them -1000.0 and -1e3, though they equal a valid code. The smallest 64-bit integer is included
  // because its negation does not fit in the type.
  const Case cases[] = {
      {"-1000", BodySource{SourceBackend::Chingmu, 0, ""}, false},
      {"-1007", BodySource{SourceBackend::Chingmu, 7, ""}, false},
      {"-1999", BodySource{SourceBackend::Chingmu, 999, ""}, false},
      {"-2999", BodySource{SourceBackend::Optitrack, 999, ""}, false},
      {"-3000", BodySource{SourceBackend::Vicon, 0, ""}, false},
      {"-4000", std::nullopt, true},
      {"-4999", std::nullopt, true},
      {"-999", std::nullopt, true},
      {"0", std::nullopt, true},
      {"12", std::nullopt, true},
      {"-5000", std::nullopt, true},
      {"-9223372036854775808", std::nullopt, true},
      {"9223372036854775807", std::nullopt, true},
      {"9223372036854775808", std::nullopt, false},
      {"-1000.0", std::nullopt, false},
      {"-1e3", std::nullopt, false},
      {"\"-1000\"", std::nullopt, false},
      {"null", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    LegacyImport r = import_mapping("{\"performers\": {\"3\": {\"body\": " + std::string(c.code) + "}}}");
    ASSERT_EQ(r.scenes.size(), 1u);
    EXPECT_EQ(r.scenes[0].actors[0].body, c.body);
    if (c.warns) {
      // The warning prints the number as it was parsed. Comparing it with the source text works
      // because the codes that warn are written as plain integers.
      EXPECT_EQ(r.warnings, std::vector<std::string>{"Imported/액터 3: 몸 입력 " + std::string(c.code) +
                                                     "은(는) 지원하지 않아서 건너뛰었어요"});
    } else {
      EXPECT_TRUE(r.warnings.empty());
    }
  }
}

TEST_F(LegacyTest, OutputPorts) {
  // Without a usable vmcPort the port is 39539 plus the id, capped at 39544: id 0 gives 39539, id
  // 2 gives 39541 and id 9 gives 39544. Ports 0 and 70000 are out of range and fall back to the
  // same rule.
  EXPECT_EQ(one_actor(R"({"0": {}})").outputs[0].port, 39539);
  EXPECT_EQ(one_actor(R"({"2": {}})").outputs[0].port, 39541);
  EXPECT_EQ(one_actor(R"({"9": {}})").outputs[0].port, 39544);
  EXPECT_EQ(one_actor(R"({"2": {"vmcPort": 0}})").outputs[0].port, 39541);
  EXPECT_EQ(one_actor(R"({"2": {"vmcPort": 70000}})").outputs[0].port, 39541);
  // The main port comes first, followed by the extra ones in order. The repeats of 40000 and 40001
  // and the string "40002" are skipped. 40005 is left out because the list already holds five.
  Actor a = one_actor(
      R"({"1": {"vmcPort": 40000, "vmcPortsExtra": [40000, 40001, 40001, "40002", 40002, 40003, 40004, 40005]}})");
  std::vector<std::uint16_t> ports;
  for (const auto& o : a.outputs) {
    EXPECT_FALSE(o.host);
    ports.push_back(o.port);
  }
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{40000, 40001, 40002, 40003, 40004}));
  // Repeats are checked against the default main port too, so 39540 goes. 0.5 and 65535.5 are out
  // of range, the latter even though cutting it would give 65535. 1.9 is cut to 1 and is the one
  // extra port left.
  a = one_actor(R"({"1": {"vmcPortsExtra": [39540, 0.5, 65535.5, 1.9, null, [2]]}})");
  ASSERT_EQ(a.outputs.size(), 2u);
  EXPECT_EQ(a.outputs[1].port, 1);
}

TEST_F(LegacyTest, AmplificationGlovesAndFace) {
  // The old files hold percentages: 150 becomes 1.5. The result is clamped to 0..2, so 300 gives 2
  // and -20 gives 0. A string is ignored and leaves 1.
  EXPECT_EQ(one_actor(R"({"1": {"fingerAmplify": "80"}})").finger_amplify, 1.0f);
  EXPECT_EQ(one_actor(R"({"1": {"fingerAmplify": 150}})").finger_amplify, 1.5f);
  EXPECT_EQ(one_actor(R"({"1": {"fingerAmplify": 300}})").finger_amplify, 2.0f);
  EXPECT_EQ(one_actor(R"({"1": {"fingerAmplify": -20}})").finger_amplify, 0.0f);
  // The thumb gets a value of its own when fingerAmplifySync is the boolean false and thumbAmplify
  // is a number. In the other combinations below the field stays empty.
  EXPECT_EQ(one_actor(R"({"1": {"fingerAmplifySync": false, "thumbAmplify": 80}})").thumb_amplify, 0.8f);
  EXPECT_FALSE(one_actor(R"({"1": {"fingerAmplifySync": true, "thumbAmplify": 80}})").thumb_amplify);
  EXPECT_FALSE(one_actor(R"({"1": {"fingerAmplifySync": "false", "thumbAmplify": 80}})").thumb_amplify);
  EXPECT_FALSE(one_actor(R"({"1": {"fingerAmplifySync": false, "thumbAmplify": "80"}})").thumb_amplify);
  // 1e300 does not fit in a float, yet the result must be the upper limit and not infinity.
  EXPECT_EQ(one_actor(R"({"1": {"faceAmplify": 1e300}})").face_amplify, 2.0f);

  // The presence of the fingers key decides, not its value. With fingers: 3 the left glove is
  // ignored, and even fingers: null in the next case blocks both sides.
  Actor a = one_actor(R"({"1": {"fingers": 3, "fingersLeft": 4}})");
  EXPECT_EQ(a.fingers, 3u);
  EXPECT_FALSE(a.fingers_left);
  a = one_actor(R"({"1": {"fingers": null, "fingersLeft": 4, "fingersRight": 5}})");
  EXPECT_FALSE(a.fingers || a.fingers_left || a.fingers_right);
  a = one_actor(R"({"1": {"fingersLeft": 4, "fingersRight": 5}})");
  EXPECT_EQ(a.fingers_left, 4u);
  EXPECT_EQ(a.fingers_right, 5u);

  // The face id must be a JSON integer, so 2.0 is refused, as are -1 and a value beyond the signed
  // 64-bit range. Larger integers keep their low 32 bits: 4294967301 is 4294967296 + 5 and gives
  // 5.
  EXPECT_FALSE(one_actor(R"({"1": {"face": -1}})").face);
  EXPECT_FALSE(one_actor(R"({"1": {"face": 2.0}})").face);
  EXPECT_EQ(one_actor(R"({"1": {"face": 4294967301}})").face, 5u);
  EXPECT_FALSE(one_actor(R"({"1": {"face": 9223372036854775808}})").face);

  a = one_actor(R"({"1": {"name": " \u3000 ", "vmcEnabled": false}})");
  EXPECT_EQ(a.name, "Actor 1");
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(one_actor(R"({"1": {"name": "\tKim "}})").name, "Kim");
}

TEST_F(LegacyTest, ModelLookup) {
  fs::create_directories(dir_ / "scenes");
  // Performer 1 wears glove 7, so the model paired with 7 is used and not the one paired with 1.
  // This shows that a glove id comes before the performer's own id in the lookup.
  write("scenes/a.json", R"({
    "performerModels": {"7": "C:\\models\\hero.fbx", "1": "D:/x/side.fbx"},
    "performers": {"1": {"fingers": 7}, "5": {"fingers": 9}}})");
  write("scenes/b.json", R"({"performerModels": {}, "performers": {"1": {}}})");
  write("scenes/c.json",
        R"({"performerModels": {"1": "D:/x/side.fbx"}, "performers": {"1": {}, "7": {"fingersRight": 1}}})");
  write("scenes/d.json", R"({"performers": {"1": {}}})");
  LegacyImport r = import_legacy_config(dir_);
  ASSERT_EQ(r.scenes.size(), 4u);
  EXPECT_EQ(r.scenes[0].actors[0].finger_model, "hero.fbx");  // glove 7
  EXPECT_EQ(r.scenes[0].actors[1].finger_model, "");          // glove 9, performer 5: no pair
  EXPECT_EQ(r.scenes[1].actors[0].finger_model, "");          // pairs of another file are not used
  EXPECT_EQ(r.scenes[2].actors[0].finger_model, "side.fbx");  // no glove: performer 1
  EXPECT_EQ(r.scenes[2].actors[1].finger_model, "side.fbx");  // glove 1 (right hand)
  EXPECT_EQ(r.scenes[3].actors[0].finger_model, "");
  // The first pair in document order counts. The entry "7" stands before "1" in a.json, so
  // hero.fbx wins; sorted keys would have given side.fbx.
  EXPECT_EQ(r.settings.fingers.default_model, "hero.fbx");

  // The first pair of the import sets the default model even from a file without a scene, and
  // also when its name is empty.
  fs::remove_all(dir_ / "scenes");
  write("scenes/0.json", R"({"performerModels": {"3": "C:\\"}})");
  write("scenes/1.json", R"({"performerModels": {"3": "glove.json"}, "performers": {"3": {}}})");
  r = import_legacy_config(dir_);
  EXPECT_EQ(r.settings.fingers.default_model, "");
  ASSERT_EQ(r.scenes.size(), 1u);
  EXPECT_EQ(r.scenes[0].actors[0].finger_model, "glove.json");
}

TEST(LegacyModelPairs, WindowsFileNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(C:\models\hero.fbx)", "hero.fbx"},
      {"D:/rigs/side.fbx", "side.fbx"},
      {R"(C:\models\)", "models"},
      {R"(C:\models\\.)", "models"},
      {"hero.fbx", "hero.fbx"},
      {R"(.\hero.fbx)", "hero.fbx"},
      {"C:hero.fbx", "hero.fbx"},
      {"", ""},
      {"C:", ""},
      {R"(C:\)", ""},
      {"/", ""},
      {R"(C:\models\..)", ""},
      {"..", ""},
      {".", ""},
      {R"(\\server\share)", ""},
      {R"(\\server\share\m\x.fbx)", "x.fbx"},
      {R"(\\?\C:\m\y.fbx)", "y.fbx"},
      {"모델/손가락 모델.json", "손가락 모델.json"},
  };
  json::Object models;
  // Numbered keys also test the order. Past ten entries, sorting by text would put "10" before
  // "2", so the comparison of pairs[i].first with i holds just for insertion order.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    models.insert_or_assign(std::to_string(i), json::Value(cases[i].first));
  // Values that are not strings give no pair at all, unlike an empty path, which gives a pair with
  // an empty name.
  models.insert_or_assign("skip-number", json::Value(5));
  models.insert_or_assign("skip-null", json::Value());
  auto pairs = legacy_performer_model_pairs(models);
  ASSERT_EQ(pairs.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(pairs[i].first, std::to_string(i));
    EXPECT_EQ(pairs[i].second, cases[i].second);
  }
}

TEST_F(LegacyTest, BrokenMappingFileIsReportedAndTheOthersImported) {
  write("scenes/bad.json", "{\"performers\": ");
  write("scenes/good.json", R"({"performers": {"1": {}}})");
  // The byte E9 alone is not valid UTF-8. The scene name gets the replacement character U+FFFD in
  // its place, so that it remains valid text. The file system under the temporary folder has to
  // accept such a name for this test to work.
  write("scenes/latin1-\xE9.json", R"({"performers": {"2": {}}})");
  write("scenes/mappingConfig.json", R"({"performers": {"1": {}}})");
  write("mappingConfig.json", R"({"performers": {"2": {}}})");
  LegacyImport r = import_legacy_config(dir_);
  EXPECT_EQ(r.warnings,
            std::vector<std::string>{(dir_ / "scenes" / "bad.json").string() + ": 읽을 수 없어서 건너뛰었어요"});
  std::vector<std::string> names;
  for (const auto& s : r.scenes) names.push_back(s.name);
  // A mappingConfig.json inside scenes is sorted among the files there but is also named
  // "Imported", so two scenes may share that name. Telling them apart is left to the storing step.
  EXPECT_EQ(names, (std::vector<std::string>{"good", "latin1-\xEF\xBF\xBD", "Imported", "Imported"}));
}

// ---------------------------------------------------------------------------------------------
// The fixture: a previous version's whole data folder

TEST(LegacyFixture, ImportGivesTheDocumentedSettings) {
  LegacyImport r = import_legacy_config(kFixture);
  // The expectation starts from the defaults and lists just what the fixture changes, so the last
  // comparison also catches a field that the import should have left alone.
  Settings want = settings_default();
  // globalSettings.json
  want.output.target_host = "192.168.10.20";
  want.output.mirror = true;
  // bodyDevices.json
  want.chingmu.enabled = true;
  want.chingmu.server = ChingMuServer::CmTracker;
  want.chingmu.server_ip = "10.0.0.5";
  want.chingmu.port = 3885;
  want.chingmu.fps = 120.0f;
  want.chingmu.dll_path = "C:\\ChingMu\\CMTracker.dll";
  want.chingmu.local_scale = 0.5f;
  want.chingmu.fingers = true;
  want.chingmu.goldilocks.enabled = true;
  want.chingmu.goldilocks.mode = GoldilocksMode::Manual;
  want.chingmu.goldilocks.near_cm = 12.5f;
  want.chingmu.goldilocks.far_cm = 45.0f;
  want.chingmu.goldilocks.smooth_speed = 6.0f;
  want.chingmu.goldilocks.hysteresis_cm = 2.5f;
  want.chingmu.goldilocks.auto_left_arm = false;
  want.chingmu.goldilocks.manual_left = 1.0f;
  want.chingmu.goldilocks.manual_right = 0.0f;
  want.optitrack.enabled = false;
  want.optitrack.server_ip = "10.0.0.6";
  want.optitrack.local_ip = "10.0.0.2";
  want.optitrack.command_port = 1512;
  want.optitrack.multicast = false;
  want.optitrack.multicast_group = "239.255.42.100";
  want.optitrack.fingers = false;
  want.vicon.enabled = false;
  want.vicon.server_ip = "10.0.0.7";
  want.vicon.port = 802;
  want.vicon.dll_dir = "C:\\Program Files\\Vicon\\DataStream SDK";
  want.vicon.stream_mode = ViconStreamMode::ServerPush;
  want.vicon.subject_filter = "Hero*";
  // faceDevices.json
  want.face.enabled = false;
  want.face.listen_port = 49984;
  // The devices keep the order of the file, 1, 3, 2, and are not sorted by id.
  want.face.devices = {FaceDevice{1, "192.168.0.31", "메인 폰", FaceApp::Facemotion3d, 49994, true},
                       FaceDevice{3, "", "iPhone 3", FaceApp::Facemotion3d, 49993, true},
                       FaceDevice{2, "", "iPhone 2", FaceApp::Facemotion3d, 49993, false}};
  // The values are given by position, so a field added to or moved within FaceProcessing shifts
  // their meaning here.
  want.face.processing = FaceProcessing{false, true, 0.25f, false, 0.3f, 0.01f, 0.05f, 0.06f, 0.03f, false};
  // This rate is set in the face file but belongs to the output section, so one file can touch
  // more than one section.
  want.output.max_face_rate = 30.0f;
  // fingersConfig.json and the first model of the mapping files
  want.fingers.enabled = true;
  want.fingers.listen_port = 9401;
  want.fingers.default_model = "basic_glove.json";
  // propsConfig.json
  want.props.enabled = false;
  want.props.outputs = {OutputTarget{std::nullopt, 39551}};
  want.props.props = {PropConfig{1, "Sword", PropSourceId{SourceBackend::Chingmu, 7}, true},
                      PropConfig{4, "Prop4", std::nullopt, true}, PropConfig{5, "Prop5", std::nullopt, false}};
  // vrchatConfig.json
  want.vrchat.enabled = true;
  want.vrchat.host = "192.168.0.50";
  want.vrchat.port = 9001;

  // Section by section first, so that a difference shows where it is.
  EXPECT_EQ(r.settings.output, want.output);
  EXPECT_EQ(r.settings.chingmu.goldilocks, want.chingmu.goldilocks);
  EXPECT_EQ(r.settings.chingmu, want.chingmu);
  EXPECT_EQ(r.settings.optitrack, want.optitrack);
  EXPECT_EQ(r.settings.vicon, want.vicon);
  EXPECT_EQ(r.settings.face.devices, want.face.devices);
  EXPECT_EQ(r.settings.face.processing, want.face.processing);
  EXPECT_EQ(r.settings.face, want.face);
  EXPECT_EQ(r.settings.fingers, want.fingers);
  EXPECT_EQ(r.settings.props, want.props);
  EXPECT_EQ(r.settings.vrchat, want.vrchat);
  // The whole comparison covers the sections not compared above, such as the API, the listeners
  // and recording.
  EXPECT_EQ(r.settings, want);
}

TEST(LegacyFixture, ImportGivesTheDocumentedScenesAndWarnings) {
  LegacyImport r = import_legacy_config(kFixture);

  // The order is part of the check: warnings from the settings files come first, then those of the
  // scenes folder by file name, then the top-level mappingConfig.json. "Main Stage" precedes
  // "broken" because capitals sort before small letters.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            std::string(kManus),
                            "Main Stage/액터 10: 몸 입력 -4000은(는) 지원하지 않아서 건너뛰었어요",
                            (kFixture / "scenes" / "broken.json").string() + ": 읽을 수 없어서 건너뛰었어요",
                            "Imported/액터 1: 몸 입력 12은(는) 지원하지 않아서 건너뛰었어요",
                        }));

  // The unreadable broken.json leaves no empty scene behind, so the indexes below follow the files
  // that could be read.
  ASSERT_EQ(r.scenes.size(), 4u);
  // scenes/Main Stage.json
  {
    const Scene& s = r.scenes[0];
    EXPECT_EQ(s.name, "Main Stage");
    EXPECT_EQ(s.version, 1u);
    ASSERT_EQ(s.actors.size(), 3u);
    Actor alice = actor_default();
    alice.id = 1;
    alice.name = "Alice";
    alice.enabled = false;
    alice.body = BodySource{SourceBackend::Optitrack, 3, ""};
    alice.fingers = 7;
    alice.finger_amplify = 2.0f;
    alice.face_amplify = 0.0f;
    alice.outputs = {OutputTarget{std::nullopt, 39540}};
    alice.finger_model = "hero.fbx";
    EXPECT_EQ(s.actors[0], alice);

    Actor bob = actor_default();
    bob.id = 2;
    bob.name = "Bob";
    bob.body = BodySource{SourceBackend::Chingmu, 1, ""};
    bob.face = 2;
    bob.fingers_left = 7;
    bob.fingers_right = 8;
    bob.finger_amplify = 0.8f;
    bob.thumb_amplify = 1.2f;
    bob.face_amplify = 1.5f;
    bob.outputs = {OutputTarget{std::nullopt, 39600}, OutputTarget{std::nullopt, 39601},
                   OutputTarget{std::nullopt, 39603}};
    bob.finger_model = "hero.fbx";
    EXPECT_EQ(s.actors[1], bob);

    // The refused body code costs this actor its body and nothing else: it is still imported, with
    // the capped default port.
    Actor ten = expected_actor(10, 39544);
    EXPECT_EQ(s.actors[2], ten);
  }
  // scenes/Zeta.json: a performer given as a bare number, a body code as text, gloves null.
  {
    const Scene& s = r.scenes[1];
    EXPECT_EQ(s.name, "Zeta");
    ASSERT_EQ(s.actors.size(), 2u);
    // Default ports can coincide: id 5 gives 39539 + 5 = 39544, and id 6 is capped at the same
    // value.
    EXPECT_EQ(s.actors[0], expected_actor(5, 39544));
    EXPECT_EQ(s.actors[1], expected_actor(6, 39544));
  }
  // scenes/mappingConfig.json
  {
    const Scene& s = r.scenes[2];
    EXPECT_EQ(s.name, "Imported");
    ASSERT_EQ(s.actors.size(), 2u);
    Actor three = expected_actor(3, 39542);
    three.body = BodySource{SourceBackend::Vicon, 2, ""};
    three.face = 5;
    EXPECT_EQ(s.actors[0], three);
    // The import keeps both actors with id 3, in order, and does not renumber them.
    Actor dup = expected_actor(3, 39542);
    dup.name = "Dup";
    EXPECT_EQ(s.actors[1], dup);
  }
  // mappingConfig.json, last
  {
    const Scene& s = r.scenes[3];
    EXPECT_EQ(s.name, "Imported");
    ASSERT_EQ(s.actors.size(), 1u);
    Actor solo = expected_actor(1, 39700);
    solo.name = "Solo";
    solo.finger_model = "side.fbx";
    EXPECT_EQ(s.actors[0], solo);
  }
}

TEST(LegacyFixture, StoringTheImportKeepsBothImportedScenes) {
  test::TempDir dir;
  // Nothing here creates this subfolder, so storing the first scene has to.
  fs::path scenes = dir.path / "scenes";
  LegacyImport r = import_legacy_config(kFixture);
  std::vector<std::string> stored;
  for (const Scene& s : r.scenes) {
    // The returned name is the one the scene was stored under, which differs from s.name when that
    // was already taken.
    auto name = scene_files_add(scenes, s);
    ASSERT_TRUE(name) << name.error();
    stored.push_back(*name);
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"Main Stage", "Zeta", "Imported", "Imported (imported)"}));
  // The first "Imported" must come back unchanged after the second was added, including its two
  // actors with the same id.
  EXPECT_EQ(*scene_load(scenes / "Imported.json"), r.scenes[2]);
  Scene second = r.scenes[3];
  // The new name is written into the stored scene as well as into its file name, and it is the one
  // difference from the imported scene.
  second.name = "Imported (imported)";
  EXPECT_EQ(*scene_load(scene_file_path(scenes, "Imported (imported)")), second);
  EXPECT_EQ(*scene_load(scenes / "Main Stage.json"), r.scenes[0]);
}
