// The scene routes over loopback against a real server, real runtimes and real scene files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "api_routes1_support.hpp"
#include "plimo/app/api/revision.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/state.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rigwise/controls_json.hpp"
#include "plimo/sources/events.hpp"

namespace plimo::app::api::routes1 {
namespace {

core::Scene scene_named(std::string name, std::vector<std::uint16_t> first_ports = {}) {
  core::Scene s;
  s.name = std::move(name);
  std::uint32_t id = 1;
  for (std::uint16_t p : first_ports) {
    core::Actor a = core::actor_default();
    a.id = id;
    a.name = "A" + std::to_string(id);
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), p}};
    s.actors.push_back(std::move(a));
    ++id;
  }
  return s;
}

// The names in a folder, sorted.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SceneRoutesTest : public RoutesTest {};

TEST_F(SceneRoutesTest, ListWithoutFolderOrSceneIsEmpty) {
  fs::remove_all(paths().scenes);
  const Response r = call("GET", "/v1/scenes");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(compact(data_of(r)), R"({"current":null,"scenes":[]})");
}

TEST_F(SceneRoutesTest, ListShowsActorsPortsTimesAndUnreadableFiles) {
  core::Scene show = scene_named("show", {40001, 40002});
  show.actors.push_back(core::actor_default());
  show.actors.back().id = 9;
  show.actors.back().name = "NoOut";
  show.actors.back().outputs.clear();
  put_scene(show, "show");
  testsupport::write_file(paths().scenes, "broken.json", "{not json");
  // Put there by hand: its name is not the file-safe form of itself, so its file is not found.
  testsupport::write_file(paths().scenes, "a#b.json", R"({"name":"a#b"})");

  const Response r = call("GET", "/v1/scenes");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json::Array& scenes = *data_of(r).if_object()->find("scenes")->if_array();
  ASSERT_EQ(scenes.size(), 3u);
  std::map<std::string, const json::Value*> by_name;
  for (const json::Value& s : scenes) {
    EXPECT_EQ(keys_of(&s), (std::vector<std::string>{"name", "actors", "ports", "modified", "error"}));
    by_name[*s.if_object()->find("name")->if_string()] = &s;
  }
  const json::Object& ok = *by_name.at("show")->if_object();
  EXPECT_EQ(compact(*ok.find("actors")), R"(["A1","A2","NoOut"])");
  EXPECT_EQ(compact(*ok.find("ports")), "[40001,40002]");
  EXPECT_TRUE(ok.find("modified")->if_uint());
  EXPECT_TRUE(ok.find("error")->is_null());
  const json::Object& broken = *by_name.at("broken")->if_object();
  EXPECT_EQ(compact(*broken.find("actors")), "[]");
  ASSERT_TRUE(broken.find("error")->if_string());
  EXPECT_TRUE(broken.find("error")->if_string()->starts_with((paths().scenes / "broken.json").string() + ": "));
  const json::Object& hand = *by_name.at("a#b")->if_object();
  EXPECT_TRUE(hand.find("modified")->is_null());
  EXPECT_TRUE(hand.find("error")->if_string());
  // The unlisted file cannot be opened, deleted or renamed through its name either.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"POST", "/v1/scenes/a%23b/open"},
                                                                                     {"DELETE", "/v1/scenes/a%23b"}}) {
    EXPECT_EQ(call(method, path).code(), "SCENE_NOT_FOUND") << path;
  }
  EXPECT_EQ(call_json("POST", "/v1/scenes/a%23b/rename", obj({{"new_name", "x"}})).code(), "SCENE_NOT_FOUND");
}

TEST_F(SceneRoutesTest, CreateAnswersAndRefuses) {
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string code;
    std::string message_or_name;
  };
  const std::vector<Case> cases = {
      {R"({"name":"  show  "})", 200, "", "show"},
      {R"({"name":"show"})", 409, "ALREADY_EXISTS", "'show' 씬이 이미 있어요."},
      {R"({"name":"show."})", 409, "ALREADY_EXISTS", "'show.' 씬이 이미 있어요."},
      {R"({"name":"   "})", 400, "VALIDATION_ERROR", "이름을 입력하세요."},
      {std::nullopt, 400, "VALIDATION_ERROR", "본문이 맞지 않아요: 'name' 항목이 있어야 해요."},
      {R"({"name":"x","extra":1})", 400, "VALIDATION_ERROR", "본문이 맞지 않아요: 'extra' 항목은 없어요."},
      {R"({"name":5})", 400, "VALIDATION_ERROR", "본문이 맞지 않아요: name는 문자열이어야 해요 (받은 값: 5)."},
      {R"(["by position"])", 400, "VALIDATION_ERROR", "본문이 맞지 않아요: JSON 객체여야 해요 (받은 값: 배열)."},
  };
  for (const Case& c : cases) {
    host->clear_notes();
    const Response r = c.body ? call_text("POST", "/v1/scenes", *c.body) : call("POST", "/v1/scenes");
    ASSERT_EQ(r.status, c.status) << r.raw;
    if (c.status == 200) {
      EXPECT_EQ(compact(data_of(r)), R"({"name":")" + c.message_or_name + R"("})");
      EXPECT_EQ(stored_scene(c.message_or_name).name, c.message_or_name);
      EXPECT_EQ(host->notes(), std::vector<std::string>{"scenes"});
    } else {
      EXPECT_EQ(r.code(), c.code);
      EXPECT_EQ(r.message(), c.message_or_name);
      EXPECT_TRUE(host->notes().empty());
    }
  }
  // The refused creations left the first file as it was.
  EXPECT_EQ(stored_scene("show"), (core::Scene{1, "show", {}}));
}

TEST_F(SceneRoutesTest, DeleteRenameAndDuplicateFiles) {
  put_scene(scene_named("show", {40001}), "show");
  put_scene(scene_named("other"), "other");
  ASSERT_TRUE(core::app_state_file_save(paths().state, core::AppStateFile{std::string("show")}));

  EXPECT_EQ(call("DELETE", "/v1/scenes/nope").message(), "'nope' 씬이 없어요.");
  EXPECT_EQ(call_json("POST", "/v1/scenes/show/rename", obj({{"new_name", "other"}})).message(),
            "'other' 씬이 이미 있어요.");
  EXPECT_EQ(call_json("POST", "/v1/scenes/show/rename", obj({{"name", "x"}})).message(),
            "본문이 맞지 않아요: 'name' 항목은 없어요.");
  // The same name, with blanks or a dot that the file name drops, renames nothing.
  for (std::string_view same : {"show", "  show ", "show."}) {
    const Response r = call_json("POST", "/v1/scenes/show/rename", obj({{"new_name", same}}));
    ASSERT_EQ(r.status, 200) << same << r.raw;
    EXPECT_EQ(compact(data_of(r)), R"({"name":"show"})");
  }
  EXPECT_TRUE(fs::exists(paths().scenes / "show.json"));

  Response r = call_json("POST", "/v1/scenes/show/rename", obj({{"new_name", " stage "}}));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(compact(data_of(r)), R"({"name":"stage"})");
  EXPECT_FALSE(fs::exists(paths().scenes / "show.json"));
  EXPECT_EQ(stored_scene("stage").name, "stage");
  EXPECT_EQ(stored_scene("stage").actors.size(), 1u);
  EXPECT_EQ(core::app_state_file_load(paths().state)->last_scene, std::optional<std::string>("stage"));

  host->clear_notes();
  for (std::string_view expected : {"stage 복사본", "stage 복사본 2", "stage 복사본 3"}) {
    r = call("POST", "/v1/scenes/stage/duplicate");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(*data_of(r).if_object()->find("name")->if_string(), expected);
    EXPECT_EQ(stored_scene(expected).name, expected);
  }
  EXPECT_EQ(host->notes(), (std::vector<std::string>{"scenes", "scenes", "scenes"}));
  EXPECT_EQ(call("POST", "/v1/scenes/nope/duplicate").code(), "SCENE_NOT_FOUND");
  // The copy's name is the program's to choose: a name asked for is refused, not dropped.
  r = call_json("POST", "/v1/scenes/stage/duplicate", obj({{"new_name", "X"}}));
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.message(), "본문이 맞지 않아요: 'new_name' 항목은 없어요.");
  EXPECT_FALSE(fs::exists(paths().scenes / "X.json"));
  EXPECT_FALSE(fs::exists(paths().scenes / "stage 복사본 4.json"));
  testsupport::write_file(paths().scenes, "broken.json", "[");
  r = call("POST", "/v1/scenes/broken/duplicate");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.code(), "INTERNAL");
  EXPECT_TRUE(r.message().starts_with((paths().scenes / "broken.json").string() + ": ")) << r.message();

  r = call("DELETE", "/v1/scenes/stage%20%EB%B3%B5%EC%82%AC%EB%B3%B8");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(compact(data_of(r)), R"({"deleted":"stage 복사본"})");
  EXPECT_FALSE(fs::exists(paths().scenes / "stage 복사본.json"));
  // DELETE on the literal "current" path is the scene named "current".
  put_scene(scene_named("current"), "current");
  EXPECT_EQ(call("DELETE", "/v1/scenes/current").status, 200);
  EXPECT_FALSE(fs::exists(paths().scenes / "current.json"));
}

TEST_F(SceneRoutesTest, GetSceneReadsAnyStoredScene) {
  put_scene(scene_named("show", {40001}), "show");
  const Response r = call("GET", "/v1/scenes/show");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(keys_of(&data_of(r)), (std::vector<std::string>{"name", "scene", "revision"}));
  EXPECT_EQ(compact(*data_of(r).if_object()->find("scene")), compact(core::scene_to_value(stored_scene("show"))));
  EXPECT_EQ(*data_of(r).if_object()->find("revision")->if_string(), scene_revision(stored_scene("show")));
  EXPECT_EQ(call("GET", "/v1/scenes/nope").status, 404);
  testsupport::write_file(paths().scenes, "broken.json", "{");
  const Response bad = call("GET", "/v1/scenes/broken");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), "SCENE_INVALID");
  EXPECT_TRUE(bad.message().starts_with("씬 파일을 읽지 못했어요: " + (paths().scenes / "broken.json").string()));
}

TEST_F(SceneRoutesTest, OpenSwitchAndClose) {
  put_scene(scene_named("show", {40001}), "show");
  put_scene(scene_named("stage"), "stage");
  testsupport::write_file(paths().scenes, "broken.json", "{");

  EXPECT_EQ(call("POST", "/v1/scenes/nope/open").code(), "SCENE_NOT_FOUND");
  EXPECT_EQ(call("POST", "/v1/scenes/broken/open").code(), "SCENE_INVALID");
  EXPECT_EQ(compact(data_of(call("POST", "/v1/scenes/current/close"))), R"({"closed":false,"saved":null})");
  EXPECT_TRUE(host->notes().empty());

  Response r = call("POST", "/v1/scenes/show/open");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(compact(data_of(r)), R"({"name":"show","switched":false,"saved":null})");
  EXPECT_EQ(*data_of(call("GET", "/v1/scenes")).if_object()->find("current")->if_string(), "show");

  // An unsaved change of the open scene is saved before the same scene is read again.
  with_runtime([](std::unique_ptr<AppRuntime>& rt) {
    core::Scene changed = rt->scene;
    changed.actors[0].name = "Renamed";
    runtime_apply_scene(*rt, changed);
  });
  r = call("POST", "/v1/scenes/show/open");
  EXPECT_EQ(compact(data_of(r)), R"({"name":"show","switched":true,"saved":null})");
  EXPECT_EQ(stored_scene("show").actors[0].name, "Renamed");
  EXPECT_EQ(call("POST", "/v1/scenes/stage/open").status, 200);
  EXPECT_EQ(with_runtime([](std::unique_ptr<AppRuntime>& rt) { return *rt->scene_name; }), "stage");
  EXPECT_EQ(host->notes(), (std::vector<std::string>{"opened", "opened", "opened"}));

  host->clear_notes();
  r = call("POST", "/v1/scenes/current/close");
  EXPECT_EQ(compact(data_of(r)), R"({"closed":true,"saved":null})");
  EXPECT_EQ(host->notes(), std::vector<std::string>{"closed"});
  EXPECT_EQ(compact(data_of(call("POST", "/v1/scenes/current/close"))), R"({"closed":false,"saved":null})");
  EXPECT_EQ(call("GET", "/v1/scenes/current").code(), "NO_SCENE_OPEN");
}

// A closed scene renamed takes the take's actor choice made in it along; one deleted takes it away,
// so a new scene under its name records every enabled actor.
TEST_F(SceneRoutesTest, RenameAndDeleteMoveTheTakesChoiceWithTheScene) {
  put_scene(scene_named("show", {40001, 40002}), "show");
  put_scene(scene_named("stage"), "stage");
  const auto take_actors = [&] {
    return with_runtime([](std::unique_ptr<AppRuntime>& rt) { return runtime_take_actors(*rt); });
  };
  const auto open = [&](const std::string& name) {
    ASSERT_EQ(call("POST", "/v1/scenes/" + name + "/open").status, 200) << name;
  };
  ASSERT_NO_FATAL_FAILURE(open("show"));
  with_runtime([](std::unique_ptr<AppRuntime>& rt) { runtime_choose_take_actors(*rt, {2}); });
  ASSERT_NO_FATAL_FAILURE(open("stage"));
  ASSERT_EQ(call_json("POST", "/v1/scenes/show/rename", obj({{"new_name", "moved"}})).status, 200);
  ASSERT_NO_FATAL_FAILURE(open("moved"));
  EXPECT_EQ(take_actors(), std::vector<std::uint32_t>{2});
  ASSERT_NO_FATAL_FAILURE(open("stage"));
  put_scene(scene_named("show", {40001, 40002}), "show");
  ASSERT_NO_FATAL_FAILURE(open("show"));
  EXPECT_EQ(take_actors(), (std::vector<std::uint32_t>{1, 2})) << "another scene under the old name";
  ASSERT_NO_FATAL_FAILURE(open("stage"));
  ASSERT_EQ(call("DELETE", "/v1/scenes/moved").status, 200);
  put_scene(scene_named("moved", {40001, 40002}), "moved");
  ASSERT_NO_FATAL_FAILURE(open("moved"));
  EXPECT_EQ(take_actors(), (std::vector<std::uint32_t>{1, 2})) << "a new scene under a deleted one's name";
}

// The open scene's file cannot be deleted or renamed under its name; a name that only leads to
// its file through the file-safe form is no name of it.
TEST_F(SceneRoutesTest, OpenSceneIsInUseByItsFile) {
  put_scene(scene_named("show"), "show");
  put_scene(scene_named("Show"), "Show");
  open("show");
  for (std::string_view alias : {"show", "show%20", "%20show%20%20"}) {
    const std::string path = "/v1/scenes/" + std::string(alias);
    Response r = call("DELETE", path);
    EXPECT_EQ(r.status, 409) << alias;
    EXPECT_EQ(r.code(), "SCENE_IN_USE");
    EXPECT_EQ(r.message(), "열린 씬은 지울 수 없어요. 먼저 닫아 주세요.");
    r = call_json("POST", path + "/rename", obj({{"new_name", "moved"}}));
    EXPECT_EQ(r.message(), "열린 씬은 이름을 바꿀 수 없어요. 먼저 닫아 주세요.") << alias;
  }
  for (std::string_view other : {"show.", "..show..", "%20show.%20"}) {
    const std::string path = "/v1/scenes/" + std::string(other);
    EXPECT_EQ(call("DELETE", path).code(), "SCENE_NOT_FOUND") << other;
    EXPECT_EQ(call_json("POST", path + "/rename", obj({{"new_name", "moved"}})).code(), "SCENE_NOT_FOUND") << other;
  }
  EXPECT_TRUE(fs::exists(paths().scenes / "show.json"));
  EXPECT_FALSE(fs::exists(paths().scenes / "moved.json"));
  // Another letter case is another file.
  EXPECT_EQ(call("DELETE", "/v1/scenes/Show").status, 200);
  // The open scene stays in use when its file is gone.
  fs::remove(paths().scenes / "show.json");
  EXPECT_EQ(call("DELETE", "/v1/scenes/show").code(), "SCENE_IN_USE");
}

// A scene answers to its file's own name and to the name its file holds (an imported "Live/Main"
// in Live_Main.json), blanks around either dropped; any other name that leads to its file through
// the file-safe form reaches nothing.
TEST_F(SceneRoutesTest, ASceneAnswersOnlyToItsOwnNames) {
  put_scene(scene_named("Live/Main"), "Live_Main");
  put_scene(scene_named("scene"), "scene");
  for (std::string_view name : {"Live_Main", "Live%2FMain", "%20Live%2FMain%20"}) {
    const Response r = call("GET", "/v1/scenes/" + std::string(name));
    EXPECT_EQ(r.status, 200) << name << r.raw;
  }
  EXPECT_EQ(*data_of(call("GET", "/v1/scenes/%20Live_Main")).if_object()->find("name")->if_string(), "Live_Main");
  for (std::string_view name : {"Live%3AMain", "Live_Main.", "...", "scene.", "%3F"}) {
    const std::string path = "/v1/scenes/" + std::string(name);
    for (const auto& [method, tail] : std::vector<std::pair<std::string, std::string>>{
             {"GET", ""}, {"DELETE", ""}, {"POST", "/open"}, {"POST", "/duplicate"}}) {
      EXPECT_EQ(call(method, path + tail).code(), "SCENE_NOT_FOUND") << method << " " << name << tail;
    }
    EXPECT_EQ(call_json("POST", path + "/rename", obj({{"new_name", "moved"}})).code(), "SCENE_NOT_FOUND") << name;
  }
  EXPECT_EQ(files_in(paths().scenes), (std::vector<std::string>{"Live_Main.json", "scene.json"}));
  EXPECT_EQ(host->notes(), std::vector<std::string>{});
  // The name the file holds opens it, and rename moves it.
  EXPECT_EQ(compact(data_of(call("POST", "/v1/scenes/Live%2FMain/open"))),
            R"({"name":"Live/Main","switched":false,"saved":null})");
  EXPECT_EQ(call("POST", "/v1/scenes/current/close").status, 200);
  const Response moved = call_json("POST", "/v1/scenes/Live%2FMain/rename", obj({{"new_name", "Main"}}));
  EXPECT_EQ(compact(data_of(moved)), R"({"name":"Main"})") << moved.raw;
  EXPECT_EQ(stored_scene("Main").name, "Main");
}

// A whole scene takes the checks of one actor's edit: names are trimmed, and a value that cannot
// work is refused with its reason and nothing stored. A Rigwise block sent without controls is
// stored with the default tree, which the Rigwise reader takes.
TEST_F(SceneRoutesTest, PutCurrentTakesTheActorChecks) {
  put_scene(scene_named("show", {40001}), "show");
  open("show");
  host->clear_notes();
  const core::Scene before = stored_scene("show");
  const json::Value read_scene = *call("GET", "/v1/scenes/current").at({"data", "scene"});
  auto with_actor_field = [&](std::string_view key, json::Value value) {
    json::Value scene = read_scene;
    json::Value& actor = (*scene.if_object()->find("actors")->if_array())[0];
    actor.if_object()->insert_or_assign(std::string(key), std::move(value));
    return obj({{"scene", scene}});
  };
  struct Case {
    std::string key;
    json::Value value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"name", std::string(600, 'x'),
       "액터 'xxxxxxxxxxxxxxxxxxxxxxxx…'의 이름이 너무 길어서 녹화 파일을 만들 수 없어요"},
      {"name", "   ", "액터 이름을 적어 주세요."},
      {"outputs", parse(R"([{"port":0}])"), "출력 포트는 1부터 65535 사이로 적어 주세요."},
      {"outputs", parse(R"([{"host":"999.999.1.1","port":40001}])"),
       "출력 주소 '999.999.1.1'은(는) 쓸 수 없는 주소예요. IP 주소(예: 192.168.0.10)나 컴퓨터 이름을 적어 주세요."},
      {"finger_model", "nope.json",
       "손가락 모델 'nope.json'을(를) models 폴더에서 찾지 못했어요. 있는 모델 파일 이름을 적거나 비워서 기본 모델을 "
       "써 주세요."},
  };
  for (const Case& c : cases) {
    const Response r = call_json("PUT", "/v1/scenes/current", with_actor_field(c.key, c.value));
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.code(), "VALIDATION_ERROR") << c.message;
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(stored_scene("show"), before) << c.message;
  }
  EXPECT_EQ(host->notes(), std::vector<std::string>{});

  Response r = call_json("PUT", "/v1/scenes/current", with_actor_field("name", "  Mina  "));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(stored_scene("show").actors.at(0).name, "Mina");

  // A Rigwise block streams through the actor's own Rigwise slot only.
  json::Value rigwise_put = with_actor_field("rigwise", parse(R"({"human":1,"character":""})"));
  r = call_json("PUT", "/v1/scenes/current", rigwise_put);
  EXPECT_EQ(r.code(), "VALIDATION_ERROR") << r.raw;
  EXPECT_EQ(r.message(),
            "1번 액터는 Rigwise를 켰지만 몸 소스가 이 액터의 Rigwise 슬롯이 아니에요. 몸 소스를 rigwise 1번으로 적어 "
            "주세요.");
  json::Value& sent = (*rigwise_put.if_object()->find("scene")->if_object()->find("actors")->if_array())[0];
  sent.if_object()->insert_or_assign("body", parse(R"({"backend":"rigwise","id":1})"));
  r = call_json("PUT", "/v1/scenes/current", rigwise_put);
  ASSERT_EQ(r.status, 200) << r.raw;
  const std::optional<core::RigwiseActor> rigwise = stored_scene("show").actors.at(0).rigwise;
  ASSERT_TRUE(rigwise);
  auto controls = rigwise::controls_read_valid(rigwise->controls);
  ASSERT_TRUE(controls) << controls.error();
  EXPECT_EQ(*controls, rig::controls_default());
}

// Two actors with one id are refused by the whole-scene write, naming them; nothing is stored.
// A file that holds them already (written by hand) opens, and no take of it starts: it would
// lose one of the two performers.
TEST_F(SceneRoutesTest, TwoActorsWithOneIdAreNeverStoredNorRecorded) {
  core::Scene show = scene_named("show", {40001, 40002});
  put_scene(show, "show");
  open("show");
  host->clear_notes();
  core::Scene two = show;
  two.actors[1].id = 1;
  const Response r = call_json("PUT", "/v1/scenes/current", obj({{"scene", core::scene_to_value(two)}}));
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.code(), "VALIDATION_ERROR");
  EXPECT_EQ(r.message(), "액터 id 1이(가) 겹쳐요: 'A1', 'A2'. 액터마다 다른 id를 적어 주세요.");
  EXPECT_EQ(stored_scene("show"), show);
  EXPECT_EQ(host->notes(), std::vector<std::string>{});

  put_scene(two, "hand");
  ASSERT_EQ(call("POST", "/v1/scenes/hand/open").status, 200);
  const std::string why =
      "액터 id 1이(가) 겹쳐요: 'A1', 'A2'. 두 액터의 테이크가 한 파일에 겹치니 씬에서 한 액터의 id를 바꾼 뒤 녹화해 "
      "주세요.";
  for (const std::string body : {R"({"name":"t"})", R"({"name":"t","actors":[1]})"}) {
    const Response refused = call_text("POST", "/v1/recording/start", body);
    EXPECT_EQ(refused.status, 400) << refused.raw;
    EXPECT_EQ(refused.code(), "VALIDATION_ERROR");
    EXPECT_EQ(refused.message(), why);
  }
  EXPECT_FALSE(fs::exists(paths().recordings / "t"));
  // Sent back with the ids told apart, it is stored.
  two.actors[1].id = 2;
  const Response fixed = call_json("PUT", "/v1/scenes/current", obj({{"scene", core::scene_to_value(two)}}));
  ASSERT_EQ(fixed.status, 200) << fixed.raw;
  EXPECT_EQ(stored_scene("hand"), two);
}

// A whole scene is judged actor by actor against the actor of the same id in the open scene: a
// finger model that is missing from the models folder is kept where the actor had it already and
// refused where it is new, as one actor's edit does.
TEST_F(SceneRoutesTest, PutCurrentRefusesOnlyANewlyNamedMissingFingerModel) {
  core::Scene show = scene_named("show", {40001, 40002});
  show.actors[0].finger_model = "gone.json";
  put_scene(show, "show");
  open("show");
  testsupport::write_file(paths().models, "there.json", "{}");
  const std::string missing =
      "손가락 모델 'gone.json'을(를) models 폴더에서 찾지 못했어요. 있는 모델 파일 이름을 적거나 비워서 기본 모델을 써 "
      "주세요.";
  struct Case {
    std::uint32_t actor;  // index into the scene's actors
    std::string model;
    std::string message;  // empty: stored
  };
  const std::vector<Case> cases = {
      {0, "gone.json", ""},       // the model it had, missing or not
      {1, "gone.json", missing},  // another actor taking it up
      {1, "there.json", ""},
      {1, "", ""},
  };
  for (const Case& c : cases) {
    const core::Scene before = stored_scene("show");
    core::Scene sent = before;
    sent.actors[0].name = "A1 " + std::to_string(c.actor) + c.model;
    sent.actors.at(c.actor).finger_model = c.model;
    const Response r = call_json("PUT", "/v1/scenes/current", obj({{"scene", core::scene_to_value(sent)}}));
    if (c.message.empty()) {
      ASSERT_EQ(r.status, 200) << c.model << r.raw;
      EXPECT_EQ(stored_scene("show"), sent) << c.model;
    } else {
      EXPECT_EQ(r.status, 400) << r.raw;
      EXPECT_EQ(r.code(), "VALIDATION_ERROR");
      EXPECT_EQ(r.message(), c.message);
      EXPECT_EQ(stored_scene("show"), before);
    }
  }
}

// A take belongs to the scene it started in: closing it, or opening another one, ends the take
// and saves it first, and the answer carries the take. Opening the open scene again ends nothing.
TEST_F(SceneRoutesTest, CloseOrOpenDuringRecordingAnswersTheSavedTake) {
  core::Scene show = scene_named("show", {testsupport::free_port()});
  show.actors[0].body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
  put_scene(show, "show");
  put_scene(scene_named("other", {testsupport::free_port()}), "other");
  open("show");
  // Starts a take and feeds the recorded actor poses until frames were taken.
  auto record = [&](const std::string& name) {
    with_runtime([&](std::unique_ptr<AppRuntime>& rt) {
      ASSERT_TRUE(runtime_start_recording(*rt, name, {}, 30.0f));
      ASSERT_TRUE(testsupport::wait_until([&] { return rt->engine.status()->recording.active; }, 10s));
      ASSERT_TRUE(testsupport::wait_until(
          [&] {
            sources::ev::Pose ev;
            ev.pose = std::make_unique<vmc::HumanoidPose>();
            ev.pose->set(vmc::bone::Hips, vmc::BonePose{0, 0, 0, 1, 0, 1, 0});
            ev.source = {core::SourceBackend::VmcIn, 1};
            ev.received = std::chrono::steady_clock::now();
            (void)rt->engine.frames().send(std::move(ev));
            std::this_thread::sleep_for(20ms);
            return rt->engine.status()->recording.frames > 2;
          },
          10s));
    });
  };
  auto active = [&] {
    bool on = false;
    with_runtime([&](std::unique_ptr<AppRuntime>& rt) { on = rt->engine.status()->recording.active; });
    return on;
  };
  ASSERT_NO_FATAL_FAILURE(record(""));
  Response same = call("POST", "/v1/scenes/show/open");
  ASSERT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(compact(data_of(same)), R"({"name":"show","switched":true,"saved":null})");
  EXPECT_TRUE(active());
  Response other = call("POST", "/v1/scenes/other/open");
  ASSERT_EQ(other.status, 200) << other.raw;
  const json::Value& ended = *data_of(other).if_object()->find("saved");
  EXPECT_EQ(keys_of(&ended), (std::vector<std::string>{"folder", "files", "errors"})) << other.raw;
  EXPECT_EQ(*ended.if_object()->find("files")->if_uint(), 1u) << other.raw;
  EXPECT_FALSE(active());
  open("show");
  ASSERT_NO_FATAL_FAILURE(record("take1"));
  const Response r = call("POST", "/v1/scenes/current/close");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json::Value& saved = *data_of(r).if_object()->find("saved");
  EXPECT_EQ(keys_of(&saved), (std::vector<std::string>{"folder", "files", "errors"}));
  EXPECT_TRUE(saved.if_object()->find("folder")->if_string()->starts_with(paths().recordings.string()));
  EXPECT_GE(*saved.if_object()->find("files")->if_uint(), 1u);
  EXPECT_EQ(compact(*saved.if_object()->find("errors")), "[]");
}

TEST_F(SceneRoutesTest, CurrentSceneReadAndReplace) {
  put_scene(scene_named("show", {40001}), "show");
  EXPECT_EQ(call("GET", "/v1/scenes/current").code(), "NO_SCENE_OPEN");
  EXPECT_EQ(call_json("PUT", "/v1/scenes/current", obj({{"scene", obj({{"actors", json::Array{}}})}})).code(),
            "NO_SCENE_OPEN");
  open("show");
  host->clear_notes();

  Response r = call("GET", "/v1/scenes/current");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(keys_of(&data_of(r)), (std::vector<std::string>{"name", "scene", "issues", "revision"}));
  const json::Value read_scene = *data_of(r).if_object()->find("scene");
  const std::string first_revision = *data_of(r).if_object()->find("revision")->if_string();

  // Sent back unchanged with its revision: nothing changes, the change is still told.
  json::Object same;
  same.insert_or_assign("scene", read_scene);
  same.insert_or_assign("revision", first_revision);
  r = call_json("PUT", "/v1/scenes/current", json::Value(same));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(compact(data_of(r)), R"({"name":"show","issues":[],"revision":")" + first_revision + R"("})");
  EXPECT_EQ(host->notes(), std::vector<std::string>{"workspace"});

  // A scene with problems (two actors on one port) is applied, saved and its problems listed.
  core::Scene two = scene_named("show", {40001, 40001});
  json::Value two_value = core::scene_to_value(two);
  json::Object put;
  put.insert_or_assign("scene", two_value);
  put.insert_or_assign("revision", first_revision);
  r = call_json("PUT", "/v1/scenes/current", json::Value(put));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(compact(*data_of(r).if_object()->find("issues")),
            R"([{"actor":2,"message":"포트 40001을(를) 1번 액터도 쓰고 있어요"}])");
  EXPECT_EQ(stored_scene("show"), two);
  const std::string second_revision = *data_of(r).if_object()->find("revision")->if_string();
  EXPECT_EQ(second_revision, scene_revision(two));

  // The first revision is stale now.
  r = call_json("PUT", "/v1/scenes/current", json::Value(same));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "REVISION_CONFLICT");
  EXPECT_EQ(compact(*r.at({"error", "details"})), R"({"revision":")" + second_revision + R"("})");
  EXPECT_EQ(stored_scene("show"), two);
  // Without a revision it replaces.
  same.erase("revision");
  EXPECT_EQ(call_json("PUT", "/v1/scenes/current", json::Value(same)).status, 200);
  EXPECT_EQ(stored_scene("show").actors.size(), 1u);

  struct Bad {
    std::optional<std::string> body;
    std::string message;
  };
  for (const Bad& b : std::vector<Bad>{
           {std::nullopt, "본문이 맞지 않아요: 'scene' 항목이 있어야 해요."},
           {R"({"scene":{},"x":1})", "본문이 맞지 않아요: 'x' 항목은 없어요."},
           {R"({"scene":{},"revision":5})", "본문이 맞지 않아요: revision는 문자열이어야 해요 (받은 값: 5)."},
           {R"({"scene":{"version":"one","actors":[]}})",
            "본문이 맞지 않아요: scene.version는 0에서 4294967295 사이의 정수여야 해요 (받은 값: \"one\")."},
           {R"({"scene":{"actors":[{"id":1,"face_amplify":1e39}]}})",
            "본문이 맞지 않아요: face_amplify는 -3.4e38에서 3.4e38 사이여야 해요."},
           {R"({"scene":{"actors":[{"id":1,"finger_amplify":null}]}})",
            "본문이 맞지 않아요: finger_amplify는 유한한 수여야 해요."},
           // A whole-scene write replaces every actor: without its actor list it holds no scene.
           {R"({"scene":{"name":"S"}})", "본문이 맞지 않아요: 'scene.actors' 항목이 있어야 해요."},
           {R"({"scene":{"name":"S","Actors":[{"id":1}]}})", "본문이 맞지 않아요: 'scene.Actors' 항목은 없어요."},
           {R"({"scene":{}})", "본문이 맞지 않아요: 'scene.actors' 항목이 있어야 해요."},
           {R"({"scene":{"version":1}})", "본문이 맞지 않아요: 'scene.actors' 항목이 있어야 해요."},
           {R"({"scene":[]})", "본문이 맞지 않아요: scene는 JSON 객체여야 해요 (받은 값: 배열)."},
           {R"({"scene":{"actors":[],"unknown_key":1}})", "본문이 맞지 않아요: 'scene.unknown_key' 항목은 없어요."},
       }) {
    r = b.body ? call_text("PUT", "/v1/scenes/current", *b.body) : call("PUT", "/v1/scenes/current");
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.message(), b.message);
  }
  EXPECT_EQ(stored_scene("show").actors.size(), 1u);
  EXPECT_EQ(stored_scene("show").name, "show");
  // An empty list is a choice; without a name the scene keeps the one it is open under.
  r = call_text("PUT", "/v1/scenes/current", R"({"scene":{"actors":[]}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(compact(*r.at({"data", "name"})), R"("show")");
  EXPECT_EQ(stored_scene("show"), (core::Scene{1, "show", {}}));
}

// No answer shows the API token: not when a body or a query carries it, not when a scene file is
// a link to the token file.
TEST_F(SceneRoutesTest, ErrorsNeverCarryTheToken) {
  ASSERT_EQ(::symlink((data / "agent-api.token").c_str(), (paths().scenes / "leak.json").c_str()), 0);
  std::vector<Response> answers;
  answers.push_back(call("GET", "/v1/scenes"));
  answers.push_back(call("GET", "/v1/scenes/leak"));
  answers.push_back(call("POST", "/v1/scenes/leak/open"));
  answers.push_back(call("POST", "/v1/scenes/leak/duplicate"));
  answers.push_back(call_json("POST", "/v1/scenes", obj({{token, 1}})));
  answers.push_back(call_json("PUT", "/v1/scenes/current", obj({{"scene", obj({{"version", token}})}})));
  answers.push_back(call_json("POST", "/v1/scenes/x/rename", obj({{"new_name", "y"}, {token, token}})));
  answers.push_back(call("GET", "/v1/state?fields=" + token));
  answers.push_back(call("GET", "/v1/events?topics=" + token));
  answers.push_back(call_text("PATCH", "/v1/settings", R"({"patch":{")" + token + R"(":1}})"));
  for (const Response& r : answers) {
    EXPECT_TRUE(r.received);
    EXPECT_EQ(r.raw.find(token), std::string::npos) << r.raw;
  }
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_GE(answers[i].status, 400) << answers[i].raw;
  EXPECT_EQ(answers[4].message(), "본문이 맞지 않아요: '***' 항목은 없어요.");
  EXPECT_EQ(answers[5].message(),
            "본문이 맞지 않아요: scene.version는 0에서 4294967295 사이의 정수여야 해요 (받은 값: \"***\").");
}

}  // namespace
}  // namespace plimo::app::api::routes1
