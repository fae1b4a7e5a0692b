/*
 * Applies settings and scenes to an EngineState and checks what a reconfiguration keeps, rebuilds
 * and drops. A test edits the fixture's settings and scene, calls apply(), then reads the state:
 * actors and props keep their live data by id and by name, while routes, output addresses and the
 * host table are built anew. Routes hold indices into state.actors or state.props, so they follow
 * the order of the scene and of the enabled props. Playback targets are set by a separate call and
 * survive later reconfigurations, and a running recording loses the tracks of actors that left the
 * scene.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/reconfigure.hpp"
#include "engine_test_util.hpp"
#include "plimo/base/log.hpp"
#include "temp_dir.hpp"

namespace plimo::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SocketAddr;
using test::LogCapture;

// Returns the value of the first field with this key. A missing key fails the test but still
// yields an empty string, so the caller's other comparisons go on.
std::string field(const std::vector<base::LogField>& fs, std::string_view key) {
  for (const auto& f : fs) {
    if (f.key == key) return f.value;
  }
  ADD_FAILURE() << "no field " << key;
  return {};
}

Actor make_actor(std::uint32_t id, std::string name, std::vector<OutputTarget> outputs = {}) {
  Actor a;
  a.id = id;
  a.name = std::move(name);
  a.outputs = std::move(outputs);
  return a;
}

// Without a host, the output goes to settings.output.target_host.
OutputTarget out(std::optional<std::string> host, std::uint16_t port) { return OutputTarget{std::move(host), port}; }

// Holds one engine for the whole test, so a second apply() acts on the state the first one left.
class EngineReconfigureTest : public ::testing::Test {
 protected:
  EngineReconfigureTest() {
    settings.fingers.default_model.clear();  // no model files unless a test asks for them
  }

  // Hands the engine copies of the settings and the scene, so later edits to the fixture's members
  // have no effect until the next call. The host table is not remembered here: a call without one
  // passes an empty table.
  void apply(HostTable hosts = {}) {
    engine_reconfigure(state, cmd::Reconfigure{std::make_shared<const Settings>(settings),
                                               std::make_shared<const Scene>(scene), std::move(hosts)});
  }
  // Looks an actor up by id, since its index changes with the scene order. The reference points
  // into state.actors, so fetch it again after apply(). The fallback needs at least one actor in
  // the list.
  const ActorRuntime& runtime(std::uint32_t id) {
    for (const auto& rt : state.actors) {
      if (rt.actor.id == id) return rt;
    }
    ADD_FAILURE() << "no actor " << id;
    return state.actors.front();
  }

  EngineState state;
  Settings settings;
  Scene scene;
  LogCapture logs;
};

TEST_F(EngineReconfigureTest, KeepsLiveStateByIdAndStartsFreshForNewIds) {
  scene.actors = {make_actor(1, "A"), make_actor(2, "B")};
  apply();
  ASSERT_EQ(state.actors.size(), 2u);
  // Live values set by hand, to be told apart after the reorder: actor 1 moves from index 0 to
  // index 1 and must bring its 7 along, while the 9 of actor 2 must not turn up under the new
  // actor 3, even though that one is also named B.
  state.actors[0].frames_sent = 7;
  state.actors[0].body_at = base::MonoTime{} + 5s;
  state.actors[1].frames_sent = 9;

  // Renamed actor 1 keeps its record; actor 2 is replaced by actor 3; scene order wins.
  scene.actors = {make_actor(3, "B"), make_actor(1, "A renamed")};
  apply();
  ASSERT_EQ(state.actors.size(), 2u);
  EXPECT_EQ(state.actors[0].actor.id, 3u);
  EXPECT_EQ(state.actors[0].frames_sent, 0u);
  EXPECT_FALSE(state.actors[0].body_at.has_value());
  EXPECT_EQ(state.actors[1].actor.name, "A renamed");
  EXPECT_EQ(state.actors[1].frames_sent, 7u);
  EXPECT_EQ(state.actors[1].body_at, base::MonoTime{} + 5s);
}

TEST_F(EngineReconfigureTest, LaterRuntimeWithADuplicateIdIsTheOneKept) {
  // Two records with one id are put in place directly, with 1 and 2 frames sent, so the result
  // shows which of them was picked.
  state.actors.resize(2);
  state.actors[0].actor.id = 4;
  state.actors[0].frames_sent = 1;
  state.actors[1].actor.id = 4;
  state.actors[1].frames_sent = 2;
  scene.actors = {make_actor(4, "A"), make_actor(4, "A again")};
  apply();
  ASSERT_EQ(state.actors.size(), 2u);
  EXPECT_EQ(state.actors[0].frames_sent, 2u);
  EXPECT_EQ(state.actors[1].frames_sent, 0u);  // the one record went to the first
}

TEST_F(EngineReconfigureTest, OutputsResolveOnceEachAndUnresolvableOnesWarn) {
  settings.output.target_host = "127.0.0.1";
  // Of these six, the second resolves to the same address as the first and is dropped without a
  // warning, and the third takes its address from the host table. The last three fail: port 0, a
  // name missing from the table, and a name the table lists without an address.
  scene.actors = {make_actor(1, "A",
                             {out("127.0.0.1", 9000), out(std::nullopt, 9000), out("studio.lan", 9001),
                              out("127.0.0.1", 0), out("nowhere.lan", 9002), out("gone.lan", 9003)}),
                  make_actor(2, "B", {out(" 127.0.0.1 ", 9000)})};
  HostTable hosts;
  // The port in the table is not used: the entry has 0, and the resolved address carries the
  // output's own 9001.
  hosts["studio.lan"] = SocketAddr::v4(127, 0, 0, 9, 0);
  hosts["gone.lan"] = std::nullopt;
  apply(std::move(hosts));

  const std::vector<SocketAddr> a = {SocketAddr::v4_loopback(9000), SocketAddr::v4(127, 0, 0, 9, 9001)};
  EXPECT_EQ(runtime(1).output_addrs, a);
  EXPECT_EQ(runtime(2).output_addrs, std::vector<SocketAddr>{SocketAddr::v4_loopback(9000)});

  const auto recs = logs.take();
  ASSERT_EQ(recs.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"127.0.0.1", "0"}, {"nowhere.lan", "9002"}, {"gone.lan", "9003"}};
  for (std::size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].level, base::LogLevel::Warn);
    EXPECT_EQ(recs[i].message, "출력 대상 주소를 찾지 못했어요");
    EXPECT_EQ(field(recs[i].fields, "actor"), "1");
    EXPECT_EQ(field(recs[i].fields, "host"), want[i].first);
    EXPECT_EQ(field(recs[i].fields, "port"), want[i].second);
  }
}

TEST_F(EngineReconfigureTest, DatagramLimitFollowsTheSettingsClamped) {
  // Values below 512 are raised to it and values above 65507, the largest UDP payload over IPv4,
  // are lowered to it; 9000 and 1400 lie between and pass unchanged.
  for (auto [configured, want] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 512}, {70000, 65507}, {9000, 9000}, {1400, 1400}}) {
    settings.output.max_datagram = configured;
    apply();
    EXPECT_EQ(state.bundle.max_datagram, want) << configured;
  }
}

TEST_F(EngineReconfigureTest, SettingsSceneAndHostsAreReplaced) {
  settings.output.mirror = true;
  scene.name = "Stage";
  HostTable hosts;
  hosts["a.lan"] = std::nullopt;
  apply(std::move(hosts));
  EXPECT_TRUE(state.settings.output.mirror);
  EXPECT_EQ(state.scene.name, "Stage");
  EXPECT_EQ(state.hosts.size(), 1u);
  // The new table replaces the old one instead of being merged into it, so an empty table clears
  // a.lan.
  apply();
  EXPECT_TRUE(state.hosts.empty());
}

// ---- Finger models -----------------------------------------------------------------------------

class EngineReconfigureModels : public EngineReconfigureTest {
 protected:
  void SetUp() override {
    dir = test::make_temp_dir();
    // With an empty dir, the path below would be a plain "models" under the working directory, so
    // the test stops here.
    ASSERT_FALSE(dir.empty());
    state.models_dir = dir / "models";
    fs::create_directories(state.models_dir);
  }
  void TearDown() override { test::remove_temp_dir(dir); }
  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the path is returned. An existing file is overwritten, but a missing folder is not
  // created.
  fs::path write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // The smallest text used here that loads as a model: both hands are present, with no joints.
  fs::path model(const std::string& name) { return write(state.models_dir / name, R"({"Left":[],"Right":[]})"); }
  // Takes all captured records, drops those that are not about finger models, and returns the
  // messages of the rest. Since the records are consumed, the next call sees only what was logged
  // after this one.
  std::vector<std::string> model_warnings() {
    std::vector<std::string> out;
    for (auto& r : logs.take()) {
      if (r.message.starts_with("손가락 모델 ")) {
        EXPECT_EQ(r.level, base::LogLevel::Warn);
        out.push_back(r.message);
      }
    }
    return out;
  }
  // Builds the expected warning by loading the same path itself and using the error it gets, so
  // call it while the file is still missing or broken. If the load succeeds, the test fails.
  std::string warning_for(const fs::path& p) {
    auto r = finger_model_load(p);
    EXPECT_FALSE(r.has_value());
    return "손가락 모델 " + p.string() + "을(를) 읽지 못했어요: " + (r ? std::string() : r.error().text());
  }

  fs::path dir;
};

TEST_F(EngineReconfigureModels, CachedByNameUntilTheDefaultModelChanges) {
  model("a.json");
  model("b.json");
  settings.fingers.default_model = "a.json";
  scene.actors = {make_actor(1, "A"), make_actor(2, "B")};
  scene.actors[1].finger_model = "b.json";
  apply();
  ASSERT_NE(runtime(1).loaded_model, nullptr);
  ASSERT_NE(runtime(2).loaded_model, nullptr);
  EXPECT_EQ(runtime(1).loaded_model->name, "a.json");
  EXPECT_EQ(runtime(2).loaded_model->name, "b.json");
  // Kept for comparison by pointer: a match later on means the cached model itself was reused, not
  // read again.
  const auto a = runtime(1).loaded_model;
  const auto b = runtime(2).loaded_model;

  // With the files gone, swapping names still finds both in the cache.
  fs::remove(state.models_dir / "a.json");
  fs::remove(state.models_dir / "b.json");
  scene.actors[0].finger_model = "b.json";
  // An empty name stands for the default model, which is still a.json, so the two actors have
  // swapped models.
  scene.actors[1].finger_model = "";
  apply();
  EXPECT_EQ(runtime(1).loaded_model, b);
  EXPECT_EQ(runtime(2).loaded_model, a);
  EXPECT_TRUE(model_warnings().empty());

  // A new default empties the cache: b is read again (and now fails), like the new default.
  settings.fingers.default_model = "c.json";
  apply();
  EXPECT_EQ(runtime(1).loaded_model, nullptr);
  EXPECT_EQ(runtime(2).loaded_model, nullptr);
  // The warnings come in actor order: actor 1 names b.json, actor 2 falls back to the new default
  // c.json. Both expected texts are made before c.json is written below, while loading it still
  // fails.
  EXPECT_EQ(model_warnings(), (std::vector<std::string>{warning_for(state.models_dir / "b.json"),
                                                        warning_for(state.models_dir / "c.json")}));

  // A missing file is reported once, not on every reconfiguration, even after it appears.
  model("c.json");
  // The failed load is remembered like a successful one, so the file that now exists is not tried,
  // and actor 2 stays without a model while the default name is unchanged.
  apply();
  apply();
  EXPECT_TRUE(model_warnings().empty());
  EXPECT_EQ(runtime(2).loaded_model, nullptr);
}

// The models are read where the command is prepared; the engine installs what the command
// brings and reads no file itself.
TEST_F(EngineReconfigureModels, PreparedOnTheCallersSideAndInstalledWithoutReading) {
  model("a.json");
  scene.actors = {make_actor(1, "A"), make_actor(2, "B")};
  scene.actors[0].finger_model = "a.json";
  scene.actors[1].finger_model = "a.json";
  cmd::Reconfigure c{std::make_shared<const Settings>(settings), std::make_shared<const Scene>(scene), {}};
  FingerModelCache cache;
  // Fills c.models by file name, reading from the folder through the caller's cache. Both actors
  // name a.json, so there is one entry.
  engine_prepare_reconfigure(c, state.models_dir, cache);
  ASSERT_EQ(c.models.size(), 1u);
  ASSERT_NE(c.models.at("a.json"), nullptr);
  const auto prepared = c.models.at("a.json");

  // Removed between the two steps, so a read during the install would fail and leave the actors
  // without a model.
  fs::remove(state.models_dir / "a.json");
  engine_install_reconfigure(state, std::move(c));
  EXPECT_EQ(runtime(1).loaded_model, prepared);
  EXPECT_EQ(runtime(2).loaded_model, prepared);

  // A command that brings no model leaves the actors without one, though the file is there.
  model("a.json");
  // This command never went through engine_prepare_reconfigure, so its model map is empty.
  engine_install_reconfigure(
      state, cmd::Reconfigure{std::make_shared<const Settings>(settings), std::make_shared<const Scene>(scene), {}});
  EXPECT_EQ(runtime(1).loaded_model, nullptr);
  EXPECT_TRUE(model_warnings().empty());
}

TEST_F(EngineReconfigureModels, AbsoluteNameAndBadModelText) {
  // Lies outside the models folder and is found only because the actor gives its full path. The
  // loaded model is named by the file name alone, own.json.
  const fs::path elsewhere = write(dir / "own.json", R"({"Left":[],"Right":[]})");
  // The text is well-formed JSON and fails only on its bendDriver, which shows that the reason in
  // the warning names the joint and the driver.
  const fs::path bad =
      write(state.models_dir / "bad.json", R"({"Left":[{"jointName":"LeftIndexProximal","bendDriver":"elbow",)"
                                           R"("startQuatBend":[0,0,0,1],"endQuatBend":[0,0,0,1]}]})");
  scene.actors = {make_actor(1, "A"), make_actor(2, "B"), make_actor(3, "C")};
  scene.actors[0].finger_model = elsewhere.string();
  scene.actors[1].finger_model = "bad.json";
  apply();
  ASSERT_NE(runtime(1).loaded_model, nullptr);
  EXPECT_EQ(runtime(1).loaded_model->name, "own.json");
  EXPECT_EQ(runtime(2).loaded_model, nullptr);
  EXPECT_EQ(runtime(3).loaded_model, nullptr);  // both names empty: no model, no read
  const auto warns = model_warnings();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "손가락 모델 " + bad.string() +
                          "을(를) 읽지 못했어요: 관절 LeftIndexProximal: 알 수 없는 드라이버 'elbow'");
  // The empty name of actor 3 must not be cached as if it were a model that failed to load.
  EXPECT_EQ(state.finger_models.models.count(""), 0u);
}

// The settings' built-in default name needs no file: the program's own model stands for it, and
// it bends every finger joint of both hands. A file of that name in the models folder is read
// instead, and one that cannot be read is still reported.
TEST_F(EngineReconfigureModels, TheBuiltInDefaultModelNeedsNoFile) {
  // The fixture cleared this name in its constructor, so it is put back from the default settings.
  settings.fingers.default_model = settings_default().fingers.default_model;
  ASSERT_EQ(settings.fingers.default_model, kDefaultFingerModel);
  scene.actors = {make_actor(1, "A")};
  apply();
  EXPECT_TRUE(model_warnings().empty());
  const auto builtin = runtime(1).loaded_model;
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(builtin->name, kDefaultFingerModel);
  for (const Hand hand : {Hand::Left, Hand::Right}) {
    GloveValues open{};
    GloveValues fist{};
    fist.fill(1.0f);
    std::array<vmc::BonePose, kFingerJointCount> at_open{};
    std::array<vmc::BonePose, kFingerJointCount> at_fist{};
    EXPECT_EQ(finger_joint_rotation(*builtin, hand, open, at_open), 0x7fff);
    EXPECT_EQ(finger_joint_rotation(*builtin, hand, fist, at_fist), 0x7fff);
    for (std::size_t j = 0; j < kFingerJointCount; ++j) {
      // The angle between the open and the closed hand's rotation of the joint.
      const vmc::BonePose& a = at_open[j];
      const vmc::BonePose& b = at_fist[j];
      // The dot product of two unit quaternions is the cosine of half the angle between them.
      // abs() is needed because q and -q are the same rotation, and min() keeps a rounding result
      // just above 1 from turning acos into NaN. The bound of 0.5 radians is about 29 degrees.
      const float dot = std::abs(a.rx * b.rx + a.ry * b.ry + a.rz * b.rz + a.rw * b.rw);
      EXPECT_GT(2.0f * std::acos(std::min(dot, 1.0f)), 0.5f) << "joint " << j;
    }
  }

  // A file of that name is the user's model; a broken one is a real problem and is said.
  write(state.models_dir / std::string(kDefaultFingerModel), R"({"Left":[],"Right":[]})");
  // Changing the default to another name and back empties the cache; without this detour the
  // built-in model cached above would be kept and the new file not looked at. The warning about
  // the missing other.json is thrown away.
  settings.fingers.default_model = "other.json";
  apply();
  (void)model_warnings();
  settings.fingers.default_model = std::string(kDefaultFingerModel);
  apply();
  ASSERT_NE(runtime(1).loaded_model, nullptr);
  // The built-in model bends joints of the left hand, so an empty list proves that the file was
  // used.
  EXPECT_TRUE(runtime(1).loaded_model->left.empty());
  const fs::path broken = write(state.models_dir / std::string(kDefaultFingerModel), "{ broken");
  settings.fingers.default_model = "other.json";
  apply();
  (void)model_warnings();
  settings.fingers.default_model = std::string(kDefaultFingerModel);
  apply();
  // A broken file does not fall back to the built-in model: the actor has none.
  EXPECT_EQ(runtime(1).loaded_model, nullptr);
  EXPECT_EQ(model_warnings(), (std::vector<std::string>{warning_for(broken)}));
}

TEST_F(EngineReconfigureModels, RelativeNameMayNotClimbOutOfTheModelsFolder) {
  // The file exists and is valid, so only its place can be the reason for the refusal.
  write(dir / "outside.json", R"({"Left":[],"Right":[]})");
  // Must come before model(), because opening a file for writing does not create its folder.
  fs::create_directories(state.models_dir / "sub");
  model("sub/inner.json");
  scene.actors = {make_actor(1, "A"), make_actor(2, "B")};
  scene.actors[0].finger_model = "../outside.json";
  // Contains ".." but still ends inside the models folder, so it is allowed: the check is on where
  // the path leads, not on how it is written.
  scene.actors[1].finger_model = "sub/../sub/inner.json";
  apply();
  EXPECT_EQ(runtime(1).loaded_model, nullptr);
  ASSERT_NE(runtime(2).loaded_model, nullptr);
  EXPECT_EQ(model_warnings(),
            (std::vector<std::string>{"손가락 모델 " + (state.models_dir / "../outside.json").string() +
                                      "을(를) 읽지 못했어요: 모델 폴더 밖을 가리키는 이름이에요"}));
}

// ---- Routes ------------------------------------------------------------------------------------

TEST_F(EngineReconfigureTest, FingerRoutesPerHand) {
  // fingers names the glove for both hands and a per-hand field overrides it, so this actor gets
  // its left hand from glove 3 and its right hand from glove 5.
  Actor both = make_actor(1, "both");
  both.fingers = 3;
  both.fingers_right = 5;
  Actor left_only = make_actor(2, "left");
  left_only.fingers_left = 3;
  // An actor with rigwise set ignores its glove ids 3 and 4; both hands are routed under its own
  // id plus the base.
  Actor rig = make_actor(7, "rig");
  rig.fingers = 3;
  rig.fingers_left = 4;
  rig.rigwise = RigwiseActor{};
  Actor none = make_actor(8, "none");
  scene.actors = {both, left_only, rig, none};
  apply();

  const std::uint32_t rig_performer = 7 + events::kRigwisePerformerBase;
  // The second part of a key is the hand, 1 for left and 2 for right. The values are indices into
  // scene.actors, and {3, 1} feeds two actors at once.
  const std::map<GloveKey, std::vector<std::size_t>> want = {
      {{3, 1}, {0, 1}},
      {{5, 2}, {0}},
      {{rig_performer, 1}, {2}},
      {{rig_performer, 2}, {2}},
  };
  EXPECT_EQ(state.finger_routes, want);
}

TEST_F(EngineReconfigureTest, RigwiseIdThatWouldWrapGetsNoFingerRoute) {
  // The performer id is a 32-bit sum of actor id and base. For an id this large the sum would wrap
  // round to a small number that could be taken for another glove, so no route is made.
  Actor rig = make_actor(0xC0000000u, "rig");
  rig.rigwise = RigwiseActor{};
  scene.actors = {rig};
  apply();
  EXPECT_TRUE(state.finger_routes.empty());  // never under glove 0
}

TEST_F(EngineReconfigureTest, BodyAndFaceRoutesUseDiscoveredNames) {
  Actor a = make_actor(1, "A");
  a.body = BodySource{SourceBackend::Optitrack, 10, "Hero"};
  a.face = 2;
  Actor b = make_actor(2, "B");
  b.body = BodySource{SourceBackend::Optitrack, 11, "Ghost"};  // not discovered: keeps its id
  b.face = 2;
  Actor c = make_actor(3, "C");
  c.body = BodySource{SourceBackend::Vicon, 10, "Hero"};  // other backend's list
  Actor d = make_actor(4, "D");
  d.body = BodySource{SourceBackend::Optitrack, 33, ""};
  scene.actors = {a, b, c, d};
  // Filled before apply(), which is when names are looked up. For the name Hero the configured id
  // 10 gives way to 21, the first of the two entries with that name; 22 is passed over.
  state.discovered[DiscoveryKey{events::DiscoveryKindTag::Subjects, SourceBackend::Optitrack}] = {
      {33, "Other", ""}, {21, "Hero", ""}, {22, "Hero", ""}};
  // A Hero among the props must not count for a body, so actor C keeps id 10.
  state.discovered[DiscoveryKey{events::DiscoveryKindTag::Props, SourceBackend::Vicon}] = {{40, "Hero", ""}};
  apply();

  const std::map<SourceKey, std::vector<std::size_t>> body = {
      {{21, SourceBackend::Optitrack}, {0}},
      {{11, SourceBackend::Optitrack}, {1}},
      {{10, SourceBackend::Vicon}, {2}},
      {{33, SourceBackend::Optitrack}, {3}},
  };
  EXPECT_EQ(state.body_routes, body);
  EXPECT_EQ(state.face_routes, (std::map<std::uint32_t, std::vector<std::size_t>>{{2, {0, 1}}}));

  // Routes are rebuilt from scratch: nothing stale is left.
  scene.actors = {d};
  apply();
  // Actor D is now alone in the scene, so its route points to index 0 instead of 3.
  EXPECT_EQ(state.body_routes, (std::map<SourceKey, std::vector<std::size_t>>{{{33, SourceBackend::Optitrack}, {0}}}));
  EXPECT_TRUE(state.face_routes.empty());
}

// ---- Props and VRChat --------------------------------------------------------------------------

TEST_F(EngineReconfigureTest, PropsKeepStateByNameAndRouteBySource) {
  settings.props.enabled = true;
  settings.props.props = {
      PropConfig{1, "Sword", PropSourceId{SourceBackend::Optitrack, 4}, true},
      PropConfig{2, "Cup", std::nullopt, true},
  };
  apply();
  ASSERT_EQ(state.props.size(), 2u);
  state.props[0].tracked = true;
  state.props[0].seen_at = base::MonoTime{} + 3s;

  // Hat takes over Sword's old index and source, yet must start untracked, because live state
  // follows the name. Off is disabled and gets no runtime, so it takes up no index: Sword becomes
  // 1 and Lamp 2.
  settings.props.props = {
      PropConfig{5, "Hat", PropSourceId{SourceBackend::Optitrack, 4}, true},
      PropConfig{6, "Off", PropSourceId{SourceBackend::Optitrack, 4}, false},
      PropConfig{1, "Sword", PropSourceId{SourceBackend::Optitrack, 4}, true},
      PropConfig{7, "Lamp", PropSourceId{SourceBackend::Chingmu, 1}, true},
  };
  apply();
  ASSERT_EQ(state.props.size(), 3u);
  EXPECT_EQ(state.props[0].name, "Hat");
  EXPECT_FALSE(state.props[0].tracked);
  EXPECT_EQ(state.props[1].name, "Sword");
  EXPECT_TRUE(state.props[1].tracked);
  EXPECT_EQ(state.props[1].seen_at, base::MonoTime{} + 3s);
  EXPECT_EQ(state.props[2].name, "Lamp");
  const std::map<SourceKey, std::vector<std::size_t>> routes = {
      {{4, SourceBackend::Optitrack}, {0, 1}},
      {{1, SourceBackend::Chingmu}, {2}},
  };
  EXPECT_EQ(state.prop_routes, routes);

  settings.props.enabled = false;
  apply();
  EXPECT_TRUE(state.props.empty());
  EXPECT_TRUE(state.prop_routes.empty());

  // A prop that was dropped comes back fresh.
  settings.props.enabled = true;
  apply();
  // Index 1 is Sword again; its tracked flag went away with the runtime when props were disabled.
  EXPECT_FALSE(state.props[1].tracked);
}

TEST_F(EngineReconfigureTest, PropsOutputsDropOnlyConsecutiveDuplicatesAndWarnNothing) {
  // Port 0 and the unknown host are left out. The last entry equals the first but has port 39551
  // in between, so it stays and this address is listed twice. Unlike an actor's outputs, a failure
  // here logs nothing.
  settings.props.outputs = {out(std::nullopt, 39550), out("127.0.0.1", 39550), out("127.0.0.1", 0),
                            out("nowhere.lan", 1),    out("127.0.0.1", 39551), out("localhost", 39550)};
  apply();
  const std::vector<SocketAddr> want = {SocketAddr::v4_loopback(39550), SocketAddr::v4_loopback(39551),
                                        SocketAddr::v4_loopback(39550)};
  EXPECT_EQ(state.props_outputs, want);
  EXPECT_TRUE(logs.take().empty());
}

TEST_F(EngineReconfigureTest, VrchatTargetOnlyWhileEnabled) {
  settings.output.target_host = "127.0.0.7";
  // A blank host falls back to settings.output.target_host, which gives 127.0.0.7.
  settings.vrchat.host = " ";
  settings.vrchat.port = 9000;
  apply();
  EXPECT_FALSE(state.vrchat_target.has_value());
  settings.vrchat.enabled = true;
  apply();
  EXPECT_EQ(state.vrchat_target, SocketAddr::v4(127, 0, 0, 7, 9000));
  // A host that can't be resolved clears the target; the one from the previous apply() is not
  // kept.
  settings.vrchat.host = "nowhere.lan";
  apply();
  EXPECT_FALSE(state.vrchat_target.has_value());
  EXPECT_TRUE(logs.take().empty());
  settings.vrchat.host = "127.0.0.1";
  apply();
  settings.vrchat.enabled = false;
  apply();
  EXPECT_FALSE(state.vrchat_target.has_value());
}

// ---- Playback targets --------------------------------------------------------------------------

TEST_F(EngineReconfigureTest, PlaybackTargetsSilenceCollidingOutputs) {
  scene.actors = {make_actor(1, "A", {out("127.0.0.1", 9000), out("127.0.0.1", 9001)}),
                  make_actor(2, "B", {out("127.0.0.1", 9002)})};
  settings.props.outputs = {out("127.0.0.1", 39550)};
  apply();

  // One matching address is enough to flag the whole actor: A also sends to port 9000, which is
  // not a target.
  engine_set_playback_targets(state, std::vector<SocketAddr>{SocketAddr::v4_loopback(9001)});
  EXPECT_TRUE(state.actors[0].on_playback);
  EXPECT_FALSE(state.actors[1].on_playback);
  EXPECT_FALSE(state.props_on_playback);

  // Reconfiguring re-applies the kept targets to the new outputs.
  scene.actors[1].outputs.push_back(out("127.0.0.1", 9001));
  apply();
  EXPECT_TRUE(state.actors[0].on_playback);
  EXPECT_TRUE(state.actors[1].on_playback);

  // The new list replaces the old one, so the flags for port 9001 go back to false.
  engine_set_playback_targets(state, std::vector<SocketAddr>{SocketAddr::v4_loopback(39550)});
  EXPECT_FALSE(state.actors[0].on_playback);
  EXPECT_FALSE(state.actors[1].on_playback);
  EXPECT_TRUE(state.props_on_playback);

  engine_set_playback_targets(state, std::vector<SocketAddr>{});
  EXPECT_FALSE(state.props_on_playback);

  // Sets a flag again first, so that the next call shows nullopt clearing it along with the stored
  // targets.
  engine_set_playback_targets(state, std::vector<SocketAddr>{SocketAddr::v4_loopback(9000)});
  EXPECT_TRUE(state.actors[0].on_playback);
  engine_set_playback_targets(state, std::nullopt);
  EXPECT_FALSE(state.actors[0].on_playback);
  EXPECT_FALSE(state.playback_targets.has_value());
}

TEST_F(EngineReconfigureTest, OutputPausedIsJustAFlag) {
  engine_set_output_paused(state, true);
  EXPECT_TRUE(state.output_paused);
  engine_set_output_paused(state, false);
  EXPECT_FALSE(state.output_paused);
}

// Builds an IPv6 address with a chosen flow label and scope. The flow value is stored without a
// byte order change, which is enough for comparing one address with another.
SocketAddr v6(const char* ip, std::uint16_t port, std::uint32_t flow, std::uint32_t scope) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_flowinfo = flow;
  sa.sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, ip, &sa.sin6_addr), 1);
  return SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

TEST(EngineReconfigureAddress, SameAddress) {
  struct Case {
    SocketAddr a, b;
    bool same;
  };
  // Family, address, port, flow and scope must all match, and an IPv4 address differs from its
  // IPv4-mapped IPv6 form.
  const std::vector<Case> cases = {
      {SocketAddr::v4_loopback(1), SocketAddr::v4_loopback(1), true},
      {SocketAddr::v4_loopback(1), SocketAddr::v4_loopback(2), false},
      {SocketAddr::v4_loopback(1), SocketAddr::v4(127, 0, 0, 2, 1), false},
      {SocketAddr::v4_loopback(1), SocketAddr::v6_loopback(1), false},
      {SocketAddr::v4_loopback(1), v6("::ffff:127.0.0.1", 1, 0, 0), false},
      {v6("fe80::1", 5, 0, 2), v6("fe80::1", 5, 0, 2), true},
      {v6("fe80::1", 5, 0, 2), v6("fe80::1", 5, 0, 3), false},
      {v6("fe80::1", 5, 7, 2), v6("fe80::1", 5, 0, 2), false},
      {v6("fe80::1", 5, 0, 2), v6("fe80::2", 5, 0, 2), false},
      {v6("fe80::1", 5, 0, 2), v6("fe80::1", 6, 0, 2), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(engine_same_address(cases[i].a, cases[i].b), cases[i].same) << "case " << i;
    // The swapped order must give the same answer.
    EXPECT_EQ(engine_same_address(cases[i].b, cases[i].a), cases[i].same) << "case " << i;
  }
}

TEST_F(EngineReconfigureTest, PlaybackMatchesIpv6ScopeToo) {
  settings.output.target_host = "fe80::1";
  scene.actors = {make_actor(1, "A", {out(std::nullopt, 9000)})};
  apply();
  ASSERT_EQ(state.actors[0].output_addrs.size(), 1u);
  // The target host was written without a scope, so the actor's address has scope 0: a target with
  // scope 4 is a different address, while one with scope 0 matches.
  engine_set_playback_targets(state, std::vector<SocketAddr>{v6("fe80::1", 9000, 0, 4)});
  EXPECT_FALSE(state.actors[0].on_playback);
  engine_set_playback_targets(state, std::vector<SocketAddr>{v6("fe80::1", 9000, 0, 0)});
  EXPECT_TRUE(state.actors[0].on_playback);
}

// ---- Recording -----------------------------------------------------------------------------------

TEST_F(EngineReconfigureTest, RunningRecordingDropsTracksOfRemovedActors) {
  scene.actors = {make_actor(1, "A"), make_actor(2, "B"), make_actor(3, "C")};
  apply();
  state.recording.emplace();
  for (std::uint32_t id : {1u, 2u, 3u}) {
    RecordingTrack t;
    t.actor = id;
    t.face = id == 3;
    state.recording->tracks.push_back(std::move(t));
  }
  // Marks the track of actor 3, so the test can tell that it was moved from index 2 to index 1
  // with its contents intact.
  state.recording->tracks[2].state = TrackOpen{{1, 2}};

  scene.actors = {make_actor(3, "C"), make_actor(4, "D"), make_actor(1, "A")};
  apply();
  ASSERT_EQ(state.recording->tracks.size(), 2u);  // no track for the new actor 4
  // The remaining tracks keep the recording's order, 1 then 3, although the scene now lists 3
  // first.
  EXPECT_EQ(state.recording->tracks[0].actor, 1u);
  EXPECT_EQ(state.recording->tracks[1].actor, 3u);
  EXPECT_TRUE(state.recording->tracks[1].face);
  ASSERT_TRUE(std::holds_alternative<TrackOpen>(state.recording->tracks[1].state));
  EXPECT_EQ(std::get<TrackOpen>(state.recording->tracks[1].state).bones, (std::vector<std::uint8_t>{1, 2}));
}

}  // namespace
}  // namespace plimo::core
