// The page's edits of actors and settings on a real runtime in a temporary data folder: only the
// fields a page sends change, so a change made meanwhile elsewhere survives; a field that changed
// meanwhile is refused by name and nothing is written; the program picks a new actor's id, name
// and port; blank names, port 0 and output clashes are refused with the texts the page shows.
#include "plimo/app/commands/edit_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings_codec.hpp"
#include "plimo/core/config/validate.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rigwise/controls_json.hpp"
#include "plimo/testsupport/loopback.hpp"

namespace plimo::app::test {
namespace {

namespace json = base::json;
using commands::CommandResult;

std::string text_of(const CommandResult& r) { return r ? json::to_compact(*r) : "error: " + r.error(); }

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(StalePaths, NameOnlyTheFieldsThePageReadDifferently) {
  struct Case {
    const char* what;
    const char* patch;
    const char* base;
    const char* current;
    std::vector<std::string> stale;
  };
  const Case cases[] = {
      {"unchanged", R"({"name":"B"})", R"({"name":"A"})", R"({"name":"A","enabled":false})", {}},
      {"changed meanwhile", R"({"name":"B"})", R"({"name":"A"})", R"({"name":"C"})", {"name"}},
      {"another field changed meanwhile",
       R"({"name":"B"})",
       R"({"name":"A","enabled":true})",
       R"({"name":"A","enabled":false})",
       {}},
      {"a block's other member changed",
       R"({"rigwise":{"character":"b.fbx"}})",
       R"({"rigwise":{"character":"a.fbx","human":0}})",
       R"({"rigwise":{"character":"a.fbx","human":3}})",
       {}},
      {"the block's member changed",
       R"({"rigwise":{"character":"b.fbx"}})",
       R"({"rigwise":{"character":"a.fbx"}})",
       R"({"rigwise":{"character":"c.fbx"}})",
       {"rigwise.character"}},
      {"a block that came since",
       R"({"rigwise":{"character":"b.fbx"}})",
       R"({"rigwise":null})",
       R"({"rigwise":{"character":"c.fbx"}})",
       {"rigwise"}},
      {"a list compares whole",
       R"({"outputs":[{"port":2}]})",
       R"({"outputs":[{"port":1}]})",
       R"({"outputs":[{"port":1},{"port":5}]})",
       {"outputs"}},
      {"a missing host reads as null",
       R"({"outputs":[{"port":2}]})",
       R"({"outputs":[{"host":null,"port":1}]})",
       R"({"outputs":[{"port":1}]})",
       {}},
      {"a float read in its shortest form", R"({"fps":30})", R"({"fps":0.1})", R"({"fps":0.10000000149011612})", {}},
      {"an integer read as a float", R"({"fps":30})", R"({"fps":60})", R"({"fps":60.0})", {}},
      {"a float that moved", R"({"fps":30})", R"({"fps":0.1})", R"({"fps":0.2})", {"fps"}},
      {"fields the page did not read are not checked",
       R"({"name":"B","enabled":true})",
       R"({"name":"A"})",
       R"({"name":"A","enabled":false})",
       {}},
      {"a field gone meanwhile", R"({"face":2})", R"({"face":1})", R"({})", {"face"}},
      {"two at once, in patch order",
       R"({"b":1,"a":{"x":1}})",
       R"({"a":{"x":0},"b":0})",
       R"({"a":{"x":5},"b":9})",
       {"b", "a.x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commands::stale_paths(parse(c.patch), parse(c.base), parse(c.current)), c.stale) << c.what;
  }
}

class EditCommands : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    state.paths = paths;
    state.logs = std::make_shared<LogRing>(100);
    state.runtime_services = [this] { return services; };
  }
  void TearDown() override {
    {
      api::RuntimeGuard slot = state.lock_runtime();
      if (*slot) runtime_shutdown(std::move(*slot));
    }
    RuntimeTest::TearDown();
  }
  void open(std::vector<core::Actor> actors) {
    core::Scene s;
    s.name = "Stage";
    s.actors = std::move(actors);
    ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Stage"), s));
    ASSERT_EQ(text_of(commands::scene_open(state, "Stage")), "null");
  }
  core::Scene scene() {
    api::RuntimeGuard slot = state.lock_runtime();
    return *slot ? (*slot)->scene : core::Scene{};
  }
  core::Settings settings() {
    api::RuntimeGuard slot = state.lock_runtime();
    return *slot ? (*slot)->settings : core::Settings{};
  }
  // What another client (the local API, the command line) does meanwhile.
  void elsewhere(const std::function<void(core::Scene&)>& change) {
    api::RuntimeGuard slot = state.lock_runtime();
    core::Scene s = (*slot)->scene;
    change(s);
    runtime_apply_scene(**slot, std::move(s));
  }
  static core::Actor actor(std::uint32_t id, std::string name, std::uint16_t port) {
    core::Actor a = core::actor_default();
    a.id = id;
    a.name = std::move(name);
    a.outputs = {core::OutputTarget{std::nullopt, port}};
    return a;
  }

  AppState state;
};

TEST_F(EditCommands, NothingWithoutAnOpenScene) {
  EXPECT_EQ(text_of(commands::actor_add(state, std::nullopt)), "error: 열린 씬이 없습니다.");
  EXPECT_EQ(text_of(commands::actor_update(state, 0, parse(R"({"name":"x"})"), std::nullopt)),
            "error: 열린 씬이 없습니다.");
  EXPECT_EQ(text_of(commands::actor_remove(state, 0)), "error: 열린 씬이 없습니다.");
}

TEST_F(EditCommands, TheProgramPicksANewActorsIdNameAndPort) {
  open({actor(0, "A", 39539), actor(4, "B", 39600)});
  auto added = commands::actor_add(state, std::nullopt);
  ASSERT_TRUE(added) << added.error();
  const core::Scene s = scene();
  ASSERT_EQ(s.actors.size(), 3u);
  EXPECT_EQ(s.actors[2].id, 5u);
  EXPECT_EQ(s.actors[2].name, "액터 5");
  EXPECT_TRUE(s.actors[2].enabled);
  ASSERT_EQ(s.actors[2].outputs.size(), 1u);
  EXPECT_EQ(s.actors[2].outputs[0].port, 39601);
  EXPECT_EQ(json::to_compact(*added), R"({"actor":)" + core::actor_to_json(s.actors[2]) + R"(,"issues":[]})");

  // Fields given with the add are taken; the id stays the program's.
  added = commands::actor_add(state, parse(R"({"id":99,"name":"무대","body":{"backend":"vmc_in","id":2}})"));
  ASSERT_TRUE(added) << added.error();
  const core::Actor made = scene().actors.back();
  EXPECT_EQ(made.id, 6u);
  EXPECT_EQ(made.name, "무대");
  ASSERT_TRUE(made.body);
  EXPECT_EQ(made.body->backend, core::SourceBackend::VmcIn);
  EXPECT_EQ(made.body->id, 2u);
  EXPECT_EQ(made.outputs[0].port, 39602);
}

// With the last id there is taken, a new actor takes the lowest free one: two actors never share
// an id, so a take never loses one of them and no action by id acts on two.
TEST_F(EditCommands, ANewActorNeverTakesAnIdAnActorHolds) {
  constexpr std::uint32_t kMax = 4294967295u;
  open({actor(kMax - 1, "A", 39539), actor(kMax, "B", 39540), actor(1, "C", 39541)});
  for (std::uint32_t want : {0u, 2u, 3u}) {
    auto added = commands::actor_add(state, std::nullopt);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(scene().actors.back().id, want);
    EXPECT_EQ(scene().actors.back().name, "액터 " + std::to_string(want));
  }
  std::vector<std::uint32_t> ids;
  for (const core::Actor& a : scene().actors) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{kMax - 1, kMax, 1, 0, 2, 3}));
  for (const core::SceneIssue& issue : core::validate_scene(scene())) {
    EXPECT_EQ(issue.message.find("겹쳐요"), std::string::npos) << issue.message;
  }
}

TEST_F(EditCommands, AChangeMadeMeanwhileElsewhereSurvivesThePagesEdit) {
  open({actor(0, "A", 39539), actor(1, "B", 39540)});
  const json::Value read = core::actor_to_value(scene().actors[0]);
  elsewhere([](core::Scene& s) {
    s.actors[0].outputs[0].port = 40000;
    s.actors[1].name = "B2";
  });
  // The page read actor 0 before that and changes its name only.
  json::Value base = parse(R"({"name":"A"})");
  auto done = commands::actor_update(state, 0, parse(R"({"name":"가수"})"), base);
  ASSERT_TRUE(done) << done.error();
  const core::Scene s = scene();
  EXPECT_EQ(s.actors[0].name, "가수");
  EXPECT_EQ(s.actors[0].outputs[0].port, 40000);
  EXPECT_EQ(s.actors[1].name, "B2");

  // The port, changed meanwhile, is refused by name when the page read the old one.
  const json::Value* read_outputs = read.if_object()->find("outputs");
  ASSERT_NE(read_outputs, nullptr);
  json::Object stale_base;
  stale_base.insert_or_assign("outputs", *read_outputs);
  EXPECT_EQ(text_of(commands::actor_update(state, 0, parse(R"({"outputs":[{"port":41000}]})"),
                                           json::Value(std::move(stale_base)))),
            "error: 그사이 다른 곳에서 바뀌었어요: outputs. 새로 읽은 값을 확인하고 다시 저장해 주세요.");
  EXPECT_EQ(scene().actors[0].outputs[0].port, 40000);
}

// The page switching Rigwise off gets back the body the actor had.
TEST_F(EditCommands, SwitchingRigwiseOffGivesBackTheBody) {
  core::Actor a = actor(0, "A", 39539);
  a.body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
  open({a});
  ASSERT_TRUE(commands::actor_update(state, 0, parse(R"({"rigwise":{}})"), std::nullopt));
  EXPECT_EQ(scene().actors.at(0).body, (core::BodySource{core::SourceBackend::Rigwise, 0, ""}));
  ASSERT_TRUE(commands::actor_update(state, 0, parse(R"({"rigwise":null})"), std::nullopt));
  EXPECT_EQ(scene().actors.at(0).body, a.body);
  EXPECT_FALSE(scene().actors.at(0).rigwise);
}

TEST_F(EditCommands, RefusalsChangeNothing) {
  open({actor(0, "A", 39539), actor(1, "B", 39540)});
  struct Case {
    const char* patch;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"  "})", "액터 이름을 적어 주세요."},
      {R"({"name":""})", "액터 이름을 적어 주세요."},
      {R"({"outputs":[{"port":0}]})", "출력 포트는 1부터 65535 사이로 적어 주세요."},
      {R"({"outputs":[{"port":39540}]})", "출력 포트 39540은(는) 1번 액터 'B'도 쓰고 있어요. 다른 포트를 골라 주세요."},
      {R"({"outputs":[{"host":"LOCALHOST","port":39540}],"name":"x"})", ""},
      {R"({"nickname":"x"})", "'nickname' 항목은 없어요."},
      {R"({"enabled":"yes"})", "값이 맞지 않아요: "},
      // Said as the local API says it.
      {R"({"face_amplify":1e39})", "값이 맞지 않아요: face_amplify는 -3.4e38에서 3.4e38 사이여야 해요."},
      // A null the actor does not allow, a misspelt key in an output and a block's array form
      // are refused by name, never taken as defaults.
      {R"({"name":null})", "값이 맞지 않아요: name는 문자열이어야 해요 (받은 값: null)."},
      {R"({"outputs":null})", "값이 맞지 않아요: outputs는 배열이어야 해요 (받은 값: null)."},
      {R"({"outputs":[{"port":21205,"Host":"10.0.0.1"}]})", "값이 맞지 않아요: 'outputs.0.Host' 항목은 없어요."},
      {R"({"rigwise":[]})", "값이 맞지 않아요: rigwise는 JSON 객체여야 해요 (받은 값: 배열)."},
      {R"({"finger_model":"nope.json"})", "손가락 모델 'nope.json'을(를) models 폴더에서 찾지 못했어요."},
  };
  const core::Scene before = scene();
  for (const Case& c : cases) {
    auto r = commands::actor_update(state, 0, parse(c.patch), std::nullopt);
    if (c.error.empty()) {
      // Another host is another destination.
      EXPECT_TRUE(r) << c.patch << ": " << (r ? "" : r.error());
      elsewhere([&](core::Scene& s) { s = before; });
      continue;
    }
    ASSERT_FALSE(r) << c.patch;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.patch << ": " << r.error();
    EXPECT_EQ(scene(), before) << c.patch;
  }
  EXPECT_EQ(text_of(commands::actor_update(state, 7, parse(R"({"name":"x"})"), std::nullopt)),
            "error: 7번 액터가 열린 씬에 없어요.");
  // An add that would clash is refused too.
  EXPECT_EQ(text_of(commands::actor_add(state, parse(R"({"outputs":[{"port":39539}]})"))),
            "error: 출력 포트 39539은(는) 0번 액터 'A'도 쓰고 있어요. 다른 포트를 골라 주세요.");
  EXPECT_EQ(scene(), before);
}

TEST_F(EditCommands, ARigwiseBlockMakesTheBodyTheActorsOwnSlot) {
  open({actor(2, "A", 39539)});
  auto r =
      commands::actor_update(state, 2, parse(R"({"rigwise":{"human":3,"character":"/x/hero.fbx"}})"), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  core::Actor a = scene().actors[0];
  ASSERT_TRUE(a.rigwise);
  EXPECT_EQ(a.rigwise->human, 3u);
  EXPECT_EQ(a.rigwise->character, "/x/hero.fbx");
  ASSERT_TRUE(a.body);
  EXPECT_EQ(a.body->backend, core::SourceBackend::Rigwise);
  EXPECT_EQ(a.body->id, 2u);
  // Given without controls, the block holds the default tree, in the scene and in the answer.
  auto controls = rigwise::controls_read_valid(a.rigwise->controls);
  ASSERT_TRUE(controls) << controls.error();
  EXPECT_EQ(*controls, rig::controls_default());
  EXPECT_EQ(base::json::to_compact(
                *r->if_object()->find("actor")->if_object()->find("rigwise")->if_object()->find("controls")),
            base::json::to_compact(a.rigwise->controls));
  // Back to a tracked body: the block goes and the body is the one given.
  r = commands::actor_update(state, 2, parse(R"({"rigwise":null,"body":{"backend":"vmc_in","id":1}})"), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  a = scene().actors[0];
  EXPECT_FALSE(a.rigwise);
  EXPECT_EQ(a.body->backend, core::SourceBackend::VmcIn);
}

TEST_F(EditCommands, RemovedActorsLeaveTheOthers) {
  open({actor(0, "A", 39539), actor(1, "B", 39540)});
  EXPECT_EQ(text_of(commands::actor_remove(state, 0)), "[]");
  ASSERT_EQ(scene().actors.size(), 1u);
  EXPECT_EQ(scene().actors[0].name, "B");
  EXPECT_EQ(text_of(commands::actor_remove(state, 0)), "error: 0번 액터가 열린 씬에 없어요.");
}

TEST_F(EditCommands, SettingsMergeOnlyWhatThePageSent) {
  // Without a scene the file takes the change.
  auto r = commands::settings_update(state, nullptr, parse(R"({"vmc_in":{"enabled":true}})"), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  auto file = core::settings_load(paths.settings);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->vmc_in.enabled);

  open({});
  const json::Value read = core::settings_to_value(settings());
  // Meanwhile the output's target host changes elsewhere.
  {
    api::RuntimeGuard slot = state.lock_runtime();
    core::Settings s = (*slot)->settings;
    s.output.target_host = "10.0.0.5";
    runtime_apply_settings(**slot, std::move(s));
  }
  const json::Value* vmc = read.if_object()->find("vmc_in");
  ASSERT_NE(vmc, nullptr);
  json::Object base;
  base.insert_or_assign("vmc_in", *vmc);
  // The listener binds: a port nobody else holds.
  const std::uint16_t port = testsupport::free_port();
  r = commands::settings_update(
      state, nullptr, parse(R"({"vmc_in":{"listeners":[{"id":1,"name":"폰","port":)" + std::to_string(port) + "}]}}"),
      json::Value(base));
  ASSERT_TRUE(r) << r.error();
  core::Settings now = settings();
  EXPECT_EQ(now.output.target_host, "10.0.0.5");
  ASSERT_EQ(now.vmc_in.listeners.size(), 1u);
  EXPECT_EQ(now.vmc_in.listeners[0].name, "폰");
  EXPECT_EQ(now.vmc_in.listeners[0].port, port);
  EXPECT_EQ(json::to_compact(*r), json::to_compact(core::settings_to_value(now)));

  // The same read again: the listeners changed since, so that write is refused.
  EXPECT_EQ(
      text_of(commands::settings_update(state, nullptr, parse(R"({"vmc_in":{"listeners":[]}})"), json::Value(base))),
      "error: 그사이 다른 곳에서 바뀌었어요: vmc_in.listeners. 새로 읽은 값을 확인하고 다시 저장해 주세요.");
  // A value that reads but cannot work is refused, naming its key, and nothing is stored.
  struct Case {
    const char* patch;
    const char* error;
  };
  const Case zeros[] = {
      {R"({"vmc_in":{"listeners":[{"id":1,"name":"a","port":0}]}})",
       "error: 'vmc_in.listeners.0.port' 포트는 1부터 65535 사이로 적어 주세요."},
      {R"({"chingmu":{"skeleton_port":0}})", "error: 'chingmu.skeleton_port' 포트는 1부터 65535 사이로 적어 주세요."},
      {R"({"props":{"outputs":[{"port":0}]}})", "error: 'props.outputs.0.port' 포트는 1부터 65535 사이로 적어 주세요."},
      {R"({"recording":{"fps":-5}})", "error: 'recording.fps' fps는 1에서 240 사이여야 해요."},
      {R"({"recording":{"fps":100000}})", "error: 'recording.fps' fps는 1에서 240 사이여야 해요."},
      {R"({"vmc_in":{"listeners":[{"id":1,"name":"a","port":24621},{"id":2,"name":"b","port":24621}]}})",
       "error: 'vmc_in.listeners.1.port' 포트 24621은(는) VMC 입력 'a'도 쓰고 있어요. 입력마다 다른 포트를 골라 "
       "주세요."},
      {R"({"vmc_in":{"listeners":[{"id":1,"name":"a","port":24621},{"id":1,"name":"b","port":24622}]}})",
       "error: 'vmc_in.listeners.1.id' 번호 1은(는) 다른 VMC 입력도 쓰고 있어요. 입력마다 다른 번호를 적어 주세요."},
      {R"({"chingmu":{"server_ip":"999.999.1.1"}})",
       "error: 'chingmu.server_ip' 주소 '999.999.1.1'은(는) 쓸 수 없는 주소예요. IP 주소(예: 192.168.0.10)나 컴퓨터 "
       "이름을 적어 주세요."},
  };
  for (const Case& c : zeros) {
    EXPECT_EQ(text_of(commands::settings_update(state, nullptr, parse(c.patch), std::nullopt)), c.error) << c.patch;
  }
  EXPECT_EQ(settings(), now);
}

// A rate an earlier version saved stays while other fields change; typed over with another rate
// that cannot work, it is refused.
TEST_F(EditCommands, SettingsRefuseAnotherWrongValueOverAnOldOne) {
  core::Settings old = core::settings_default();
  old.recording.fps = 0.0f;
  ASSERT_TRUE(core::settings_save(paths.settings, old));
  EXPECT_EQ(text_of(commands::settings_update(state, nullptr, parse(R"({"recording":{"fps":100000}})"), std::nullopt)),
            "error: 'recording.fps' fps는 1에서 240 사이여야 해요.");
  auto r = commands::settings_update(state, nullptr, parse(R"({"output":{"mirror":true}})"), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  auto file = core::settings_load(paths.settings);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->recording.fps, 0.0f);
  EXPECT_TRUE(file->output.mirror);
}

}  // namespace
// The Devices and Props pages read the settings whether a scene is open or not: the file's
// without one, the runtime's (newer than the file until its save) with one.
TEST_F(EditCommands, SettingsAreReadWithAndWithoutAScene) {
  core::Settings on_disk = core::settings_default();
  on_disk.output.target_host = "10.1.2.3";
  ASSERT_TRUE(core::settings_save(paths.settings, on_disk));
  auto r = commands::settings_get(state);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_compact(*r), json::to_compact(core::settings_to_value(on_disk)));

  open({});
  {
    api::RuntimeGuard slot = state.lock_runtime();
    core::Settings s = (*slot)->settings;
    s.recording.fps = 30.0f;
    runtime_apply_settings(**slot, std::move(s));
  }
  r = commands::settings_get(state);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_compact(*r), json::to_compact(core::settings_to_value(settings())));
  EXPECT_NE(json::to_compact(*r).find(R"("fps":30.0)"), std::string::npos) << json::to_compact(*r);
}

// The webcam's gains are keyed by face values the user picks: the page adds one, changes one
// and removes one (null) in one save; any other unknown key is still refused by its path.
TEST_F(EditCommands, GainsTakeTheFaceValuesTheUserPicks) {
  auto r = commands::settings_update(
      state, nullptr, parse(R"({"face":{"camera":{"gains":{"jawOpen":1.5,"eyeBlinkLeft":0.5}}}})"), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  r = commands::settings_update(
      state, nullptr, parse(R"({"face":{"camera":{"gains":{"jawOpen":null,"mouthClose":2,"eyeBlinkLeft":0.25}}}})"),
      std::nullopt);
  ASSERT_TRUE(r) << r.error();
  auto file = core::settings_load(paths.settings);
  ASSERT_TRUE(file);
  const auto& gains = file->face.camera.gains;
  ASSERT_EQ(gains.size(), 2u);
  EXPECT_EQ(gains.at("mouthClose"), 2.0f);
  EXPECT_EQ(gains.at("eyeBlinkLeft"), 0.25f);
  EXPECT_EQ(
      text_of(commands::settings_update(state, nullptr, parse(R"({"face":{"camera":{"gain":1}}})"), std::nullopt)),
      "error: 'face.camera.gain' 항목은 없어요.");
  EXPECT_EQ(text_of(commands::settings_update(state, nullptr, parse(R"({"face":{"camera":{"gains":{"jawOpen":"x"}}}})"),
                                              std::nullopt))
                .rfind("error: 값이 맞지 않아요: ", 0),
            0u);
}

// A settings file that cannot be read is said, never answered as the defaults.
TEST_F(EditCommands, AnUnreadableSettingsFileIsSaid) {
  {
    std::ofstream f(paths.settings, std::ios::binary | std::ios::trunc);
    f << "{ not json";
  }
  auto r = commands::settings_get(state);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("settings.json"), std::string::npos) << r.error();
}

}  // namespace plimo::app::test
