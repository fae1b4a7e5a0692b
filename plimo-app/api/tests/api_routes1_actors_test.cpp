// The actor routes over loopback: a real runtime with a VMC input source and VMC output to a
// loopback receiver, and the scene file on disk.
#include <gtest/gtest.h>

#include "api_routes1_support.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rigwise/controls_json.hpp"

namespace plimo::app::api::routes1 {
namespace {

core::Actor actor(std::uint32_t id, std::string name, std::vector<core::OutputTarget> outputs) {
  core::Actor a = core::actor_default();
  a.id = id;
  a.name = std::move(name);
  a.outputs = std::move(outputs);
  return a;
}

core::OutputTarget out(std::optional<std::string> host, std::uint16_t port) { return core::OutputTarget{host, port}; }

// A body nested `depth` objects deep below the given key path.
std::string nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
  s += "1";
  s.append(depth, '}');
  return s;
}

class ActorRoutesTest : public RoutesTest {
 protected:
  void open_with(std::vector<core::Actor> actors) {
    core::Scene s;
    s.name = "show";
    s.actors = std::move(actors);
    put_scene(s, "show");
    open("show");
    host->clear_notes();
  }
  // The Rigwise hub shows actor 1 with no error of its character or controls.
  void expect_hub_takes_actor_1() {
    std::string status;
    ASSERT_TRUE(testsupport::wait_until([&] {
      status = call("GET", "/v1/rigwise").raw;
      return status.find(R"("actor":1)") != std::string::npos;
    })) << status;
    EXPECT_NE(status.find(R"("characterError":null)"), std::string::npos) << status;
  }
};

TEST_F(ActorRoutesTest, NeedAnOpenSceneAfterTheIdIsRead) {
  EXPECT_EQ(call("GET", "/v1/actors").code(), "NO_SCENE_OPEN");
  for (std::string_view method : {"GET", "PUT", "DELETE"}) {
    EXPECT_EQ(call(method, "/v1/actors/3").code(), "NO_SCENE_OPEN") << method;
    for (std::string_view bad : {"-1", "abc", "1.0", "4294967296", "%2B", "-0", "%201"}) {
      const Response r = call(method, "/v1/actors/" + std::string(bad));
      EXPECT_EQ(r.status, 400) << method << " " << bad;
      EXPECT_EQ(r.message(), "액터 id는 0 이상의 정수여야 해요.");
    }
  }
  // Checks of the body come before the runtime too.
  EXPECT_EQ(call_json("PUT", "/v1/actors/3", obj({{"allow_conflict", "yes"}})).message(),
            "allow_conflict는 true나 false여야 해요.");
  EXPECT_EQ(call_json("PUT", "/v1/actors/3", obj({{"allow_conflict", nullptr}})).message(),
            "allow_conflict는 true나 false여야 해요.");
  EXPECT_EQ(call_text("PUT", "/v1/actors/3", "[1]").message(), "본문은 JSON 객체여야 해요.");
}

TEST_F(ActorRoutesTest, ListAndGetWithTheLiveBlock) {
  open_with({actor(1, "A", {out("127.0.0.1", 40001)}), actor(2, "B", {})});
  Response r = call("GET", "/v1/actors");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(keys_of(&data_of(r)), (std::vector<std::string>{"scene", "actors"}));
  EXPECT_EQ(*data_of(r).if_object()->find("scene")->if_string(), "show");
  const json::Array& actors = *data_of(r).if_object()->find("actors")->if_array();
  ASSERT_EQ(actors.size(), 2u);
  EXPECT_EQ(keys_of(&actors[0]),
            (std::vector<std::string>{"id", "name", "enabled", "body", "face", "fingers", "fingers_left",
                                      "fingers_right", "finger_model", "finger_amplify", "thumb_amplify",
                                      "face_amplify", "outputs", "rigwise", "live"}));
  // The engine knows both actors once it took the workspace.
  ASSERT_TRUE(testsupport::wait_until([&] {
    const Response g = call("GET", "/v1/actors/1");
    return !data_of(g).if_object()->find("live")->is_null();
  }));
  r = call("GET", "/v1/actors/+1");
  const json::Value& live = *data_of(r).if_object()->find("live");
  EXPECT_EQ(keys_of(&live), (std::vector<std::string>{"body_hz", "face_hz", "hand_hz", "body_age_ms", "frames_sent",
                                                      "targets", "on_playback", "rigwise_problem"}));
  EXPECT_EQ(compact(*live.if_object()->find("hand_hz")), "[0.0,0.0]");
  EXPECT_EQ(compact(*live.if_object()->find("targets")), R"(["127.0.0.1:40001"])");
  EXPECT_EQ(call("GET", "/v1/actors/7").message(), "7번 액터가 열린 씬에 없어요.");
  EXPECT_EQ(call("GET", "/v1/actors/7").status, 404);

  host->clear_notes();
  open_with({});
  EXPECT_EQ(compact(*data_of(call("GET", "/v1/actors")).if_object()->find("actors")), "[]");
}

TEST_F(ActorRoutesTest, PutCreatesWithTheNextFreePort) {
  open_with({});
  Response r = call("PUT", "/v1/actors/5");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(keys_of(&data_of(r)), (std::vector<std::string>{"actor", "created", "issues", "warnings"}));
  const json::Value& made = *data_of(r).if_object()->find("actor");
  EXPECT_EQ(*made.if_object()->find("name")->if_string(), "Actor 5");
  EXPECT_EQ(compact(*made.if_object()->find("outputs")), R"([{"port":39539}])");
  EXPECT_EQ(keys_of(&made).back(), "live");
  EXPECT_EQ(*data_of(r).if_object()->find("created")->if_bool(), true);
  EXPECT_EQ(host->notes(), std::vector<std::string>{"workspace"});
  // On disk at once.
  ASSERT_EQ(stored_scene("show").actors.size(), 1u);
  EXPECT_EQ(stored_scene("show").actors[0].name, "Actor 5");

  r = call("PUT", "/v1/actors/6");
  EXPECT_EQ(compact(*data_of(r).if_object()->find("actor")->if_object()->find("outputs")), R"([{"port":39540}])");
  // Past the last port there is no next one: the new output takes 65535 and clashes.
  ASSERT_EQ(call_json("PUT", "/v1/actors/6", obj({{"outputs", parse(R"([{"port":65535}])")}})).status, 200);
  r = call("PUT", "/v1/actors/7");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "PORT_CONFLICT");
  EXPECT_EQ(r.message(), "출력 포트가 다른 액터와 겹쳐요: 65535 (액터 6)");
  EXPECT_EQ(compact(*r.at({"error", "details"})), R"({"collisions":[{"port":65535,"actor":6,"name":"Actor 6"}]})");
  EXPECT_EQ(stored_scene("show").actors.size(), 2u);
}

TEST_F(ActorRoutesTest, PutPatchesFields) {
  core::Actor a = actor(3, "Three", {out(std::nullopt, 40003)});
  a.face = 2;
  open_with({a});
  struct Case {
    std::string body;
    int status;
    std::string expect;  // the message of a refusal, or a field's compact value "key=value"
  };
  const std::vector<Case> cases = {
      {R"({"face":null})", 200, "face=null"},
      // A null the schema does not allow is refused, never taken as the default.
      {R"({"name":null})", 400, "값이 맞지 않아요: name는 문자열이어야 해요 (받은 값: null)."},
      {R"({"outputs":null})", 400, "값이 맞지 않아요: outputs는 배열이어야 해요 (받은 값: null)."},
      {R"({"face_amplify":null})", 400, "값이 맞지 않아요: face_amplify는 유한한 수여야 해요."},
      {R"({"face_amplify":"NaN"})", 400, "값이 맞지 않아요: face_amplify는 수여야 해요 (받은 값: \"NaN\")."},
      {R"({"face":-1})", 400, "값이 맞지 않아요: face는 0에서 4294967295 사이의 정수여야 해요 (받은 값: -1)."},
      {R"({"outputs":[{"port":21205,"Host":"10.0.0.1"}]})", 400, "값이 맞지 않아요: 'outputs.0.Host' 항목은 없어요."},
      {R"({"finger_model":"nope.json"})", 400,
       "손가락 모델 'nope.json'을(를) models 폴더에서 찾지 못했어요. 있는 모델 파일 이름을 적거나 비워서 기본 모델을 "
       "써 "
       "주세요."},
      {R"({"id":99,"name":"Kept"})", 200, "id=3"},
      {R"({"thumb_amplify":0.5})", 200, "thumb_amplify=0.5"},
      {R"({"nope":1})", 400, "'nope' 항목은 없어요."},
      {R"({"body":{"backend":"vicon","id":4}})", 200, "body={\"backend\":\"vicon\",\"id\":4}"},
      // body is an object now: its keys are checked.
      {R"({"body":{"nam":"x"}})", 400, "'body.nam' 항목은 없어요."},
      // rigwise is null: what is below it is judged by the reader, by name.
      {R"({"rigwise":{"human":2,"character":"c.fbx","whatever":1}})", 400,
       "값이 맞지 않아요: 'rigwise.whatever' 항목은 없어요."},
      {R"({"rigwise":[]})", 400, "값이 맞지 않아요: rigwise는 JSON 객체여야 해요 (받은 값: 배열)."},
      {R"({"rigwise":{"human":2,"character":"c.fbx"}})", 200, "body={\"backend\":\"rigwise\",\"id\":3}"},
      {R"({"rigwise":{"humn":3}})", 400, "'rigwise.humn' 항목은 없어요."},
      // Without its block the body goes back to the one it had when Rigwise was switched on.
      {R"({"rigwise":null})", 200, "body={\"backend\":\"vicon\",\"id\":4}"},
      {R"({"finger_amplify":"x"})", 400, "값이 맞지 않아요: finger_amplify는 수여야 해요 (받은 값: \"x\")."},
      // No 32-bit float holds these: refused in the program's words, the stored value kept.
      {R"({"face_amplify":1e39})", 400, "값이 맞지 않아요: face_amplify는 -3.4e38에서 3.4e38 사이여야 해요."},
      {R"({"thumb_amplify":-1e39})", 400, "값이 맞지 않아요: thumb_amplify는 -3.4e38에서 3.4e38 사이여야 해요."},
      {R"({"outputs":[{"host":"h"}]})", 400, "값이 맞지 않아요: 'outputs.0.port' 항목이 있어야 해요."},
  };
  for (const Case& c : cases) {
    const Response r = call_text("PUT", "/v1/actors/3", c.body);
    ASSERT_EQ(r.status, c.status) << c.body << "\n" << r.raw;
    if (c.status != 200) {
      EXPECT_EQ(r.message(), c.expect) << c.body;
      continue;
    }
    EXPECT_FALSE(*data_of(r).if_object()->find("created")->if_bool());
    const std::size_t eq = c.expect.find('=');
    const json::Value* field = data_of(r).if_object()->find("actor")->if_object()->find(c.expect.substr(0, eq));
    ASSERT_NE(field, nullptr) << c.body;
    EXPECT_EQ(compact(*field), c.expect.substr(eq + 1)) << c.body;
    // The file holds what was answered.
    json::Value stored = core::actor_to_value(stored_scene("show").actors[0]);
    EXPECT_EQ(compact(*stored.if_object()->find(c.expect.substr(0, eq))), c.expect.substr(eq + 1)) << c.body;
  }
  EXPECT_EQ(stored_scene("show").actors.size(), 1u);
  EXPECT_EQ(stored_scene("show").actors[0].name, "Kept");
}

// Switching Rigwise off gives the actor back the body it had before, also after a restart (the
// kept body is in the scene file), and the answer says what the actor now takes.
TEST_F(ActorRoutesTest, SwitchingRigwiseOffGivesBackTheBody) {
  core::Actor a = actor(1, "One", {out(std::nullopt, 40001)});
  a.body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
  open_with({a});
  Response r = call_text("PUT", "/v1/actors/1", R"({"rigwise":{}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(compact(*r.at({"data", "actor", "body"})), R"({"backend":"rigwise","id":1})");
  ASSERT_TRUE(stored_scene("show").actors.at(0).rigwise);
  EXPECT_EQ(stored_scene("show").actors.at(0).rigwise->body_before, a.body);
  r = call_text("PUT", "/v1/actors/1", R"({"rigwise":null})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(compact(*r.at({"data", "actor", "body"})), R"({"backend":"vmc_in","id":1})");
  EXPECT_EQ(compact(*r.at({"data", "warnings"})), R"(["Rigwise를 꺼서 바디 소스가 vmc_in 1번이 됐어요."])");
  EXPECT_EQ(stored_scene("show").actors.at(0).body, a.body);
  EXPECT_FALSE(stored_scene("show").actors.at(0).rigwise);
}

// A value that cannot work is refused where it is set, with its reason: nothing stored, nothing
// created. A name is kept trimmed.
TEST_F(ActorRoutesTest, PutRefusesWhatCannotWork) {
  open_with({actor(3, "Three", {out(std::nullopt, 40003)})});
  std::string hangul;
  for (int i = 0; i < 200; ++i) hangul += "가";
  const std::string too_long = "의 이름이 너무 길어서 녹화 파일을 만들 수 없어요";
  struct Case {
    std::string target;
    json::Value body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/v1/actors/3", obj({{"name", hangul}}), "액터 '" + hangul.substr(0, 72) + "…'" + too_long},
      {"/v1/actors/3", obj({{"name", std::string(5000, 'n')}}), "액터 '" + std::string(24, 'n') + "…'" + too_long},
      {"/v1/actors/4", obj({{"name", std::string(900000, 'm')}}), "액터 '" + std::string(24, 'm') + "…'" + too_long},
      {"/v1/actors/3", obj({{"name", "   "}}), "액터 이름을 적어 주세요."},
      {"/v1/actors/3", parse(R"({"outputs":[{"port":0}]})"), "출력 포트는 1부터 65535 사이로 적어 주세요."},
      {"/v1/actors/4", parse(R"({"outputs":[{"port":0}]})"), "출력 포트는 1부터 65535 사이로 적어 주세요."},
      {"/v1/actors/3", parse(R"({"outputs":[{"host":"999.999.1.1","port":40010}]})"),
       "출력 주소 '999.999.1.1'은(는) 쓸 수 없는 주소예요. IP 주소(예: 192.168.0.10)나 컴퓨터 이름을 적어 주세요."},
  };
  const core::Scene before = stored_scene("show");
  for (const Case& c : cases) {
    const Response r = call_json("PUT", c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.message;
    EXPECT_EQ(r.code(), "VALIDATION_ERROR") << c.message;
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(stored_scene("show"), before) << c.message;
  }
  EXPECT_TRUE(with_runtime([&](std::unique_ptr<AppRuntime>& rt) { return rt->scene.actors == before.actors; }));

  const Response r = call_json("PUT", "/v1/actors/3", obj({{"name", "  가수  "}}));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(stored_scene("show").actors.at(0).name, "가수");
}

// Hosts are compared trimmed and in lower case; an output without a host is the target host as
// stored.
TEST_F(ActorRoutesTest, PortClashesAndTheirWarning) {
  open_with({actor(1, "One", {out("localhost", 41000), out(std::nullopt, 41001)}), actor(2, "Two", {})});
  Response r = call_json("PUT", "/v1/actors/2", parse(R"({"outputs":[{"host":" LOCALHOST ","port":41000}]})"));
  EXPECT_EQ(r.code(), "PORT_CONFLICT");
  EXPECT_EQ(r.message(), "출력 포트가 다른 액터와 겹쳐요: 41000 (액터 1)");
  EXPECT_TRUE(stored_scene("show").actors[1].outputs.empty());
  // An output without a host stands for the target host's text, 127.0.0.1, which is not localhost.
  r = call_json("PUT", "/v1/actors/2", parse(R"({"outputs":[{"host":"localhost","port":41001}]})"));
  EXPECT_EQ(r.status, 200) << r.raw;
  r = call_json("PUT", "/v1/actors/2",
                parse(R"({"outputs":[{"port":41001},{"host":"localhost","port":41000}],"allow_conflict":true})"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(compact(*data_of(r).if_object()->find("warnings")),
            R"(["포트 겹침을 허용했어요: 41000 (액터 1), 41001 (액터 1). 받는 앱에서 아바타가 떨릴 수 있어요."])");
  EXPECT_EQ(compact(*data_of(r).if_object()->find("issues")),
            R"([{"actor":2,"message":"포트 41001을(를) 1번 액터도 쓰고 있어요"},)"
            R"({"actor":2,"message":"포트 41000을(를) 1번 액터도 쓰고 있어요"}])");
}

// A control tree that the body can carry but the scene file could not hold: refused, nothing
// changes. A body deeper than the reader takes is refused by the server itself.
TEST_F(ActorRoutesTest, NestingPastTheReadersLimitIsRefused) {
  open_with({actor(1, "One", {out(std::nullopt, 41000)})});
  const core::Scene before = stored_scene("show");
  for (std::size_t depth : {124u, 125u}) {
    const std::string body = R"({"rigwise":{"controls":)" + nested(depth) + "}}";
    const Response r = call_text("PUT", "/v1/actors/1", body);
    EXPECT_EQ(r.status, 400) << depth;
    EXPECT_EQ(r.message(), "값이 맞지 않아요: recursion limit exceeded") << depth;
  }
  // 123 levels below the controls fill the file's 127.
  EXPECT_EQ(call_text("PUT", "/v1/actors/1", R"({"rigwise":{"controls":)" + nested(123) + "}}").status, 200);
  EXPECT_TRUE(core::scene_load(paths().scenes / "show.json"));
  for (std::size_t depth : {128u, 100000u}) {
    const Response r = call_text("PUT", "/v1/actors/1", nested(depth));
    EXPECT_EQ(r.status, 400) << depth;
    EXPECT_EQ(r.code(), "INVALID_JSON") << depth;
  }
  EXPECT_NE(stored_scene("show"), before);
  EXPECT_EQ(call("GET", "/v1/scenes/show").status, 200);
}

// A Rigwise block given with its performer and character only is stored, and answered, with the
// default controls, which the Rigwise reader takes as its tree; a null in a later patch (which
// takes the key away) puts them back.
TEST_F(ActorRoutesTest, ARigwiseBlockWithoutControlsGetsTheDefaults) {
  open_with({actor(1, "One", {out(std::nullopt, 41000)})});
  auto expect_default_controls = [&](const Response& r) {
    ASSERT_EQ(r.status, 200) << r.raw;
    const std::optional<core::RigwiseActor> stored = stored_scene("show").actors.at(0).rigwise;
    ASSERT_TRUE(stored);
    auto controls = rigwise::controls_read_valid(stored->controls);
    ASSERT_TRUE(controls) << controls.error();
    EXPECT_EQ(*controls, rig::controls_default());
    EXPECT_EQ(compact(*r.at({"data", "actor", "rigwise", "controls"})), compact(stored->controls));
  };
  expect_default_controls(call_json("PUT", "/v1/actors/1", parse(R"({"rigwise":{"human":1,"character":""}})")));
  // The hub takes them: its status of the actor holds no error.
  expect_hub_takes_actor_1();
  ASSERT_EQ(call_json("PUT", "/v1/actors/1", parse(R"({"rigwise":{"controls":{"sourceScale":2}}})")).status, 200);
  expect_default_controls(call_json("PUT", "/v1/actors/1", parse(R"({"rigwise":{"controls":null}})")));
}

// A scene file that an earlier version wrote with null controls opens with the default tree.
TEST_F(ActorRoutesTest, ASceneFileWithNullControlsOpensWithTheDefaults) {
  core::Actor a = actor(1, "One", {out(std::nullopt, 41000)});
  a.rigwise = core::RigwiseActor{1, "", {}, json::Value()};
  open_with({a});
  ASSERT_TRUE(stored_scene("show").actors.at(0).rigwise->controls.is_null());
  const Response r = call("GET", "/v1/actors/1");
  ASSERT_EQ(r.status, 200) << r.raw;
  auto controls = rigwise::controls_read_valid(*r.at({"data", "rigwise", "controls"}));
  ASSERT_TRUE(controls) << controls.error();
  EXPECT_EQ(*controls, rig::controls_default());
  expect_hub_takes_actor_1();
}

TEST_F(ActorRoutesTest, DeleteRemovesTheActorAndSaves) {
  open_with({actor(7, "Seven", {out(std::nullopt, 41000)}), actor(8, "Eight", {out(std::nullopt, 41001)})});
  Response r = call("DELETE", "/v1/actors/+7");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(compact(data_of(r)), R"({"deleted":7})");
  EXPECT_EQ(host->notes(), std::vector<std::string>{"workspace"});
  ASSERT_EQ(stored_scene("show").actors.size(), 1u);
  EXPECT_EQ(stored_scene("show").actors[0].id, 8u);
  r = call("DELETE", "/v1/actors/7");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.message(), "7번 액터가 열린 씬에 없어요.");
  EXPECT_EQ(host->notes(), std::vector<std::string>{"workspace"});
}

// A scene file written by hand with two actors of one id opens, but no route acts on both of
// them, nor on a guess between them: each says why, and the file keeps both.
TEST_F(ActorRoutesTest, AnIdTwoActorsHoldIsRefusedByEveryActorRoute) {
  const core::Scene hand{1,
                         "show",
                         {actor(7, "Seven", {out(std::nullopt, 41000)}), actor(8, "Eight", {out(std::nullopt, 41001)}),
                          actor(7, "Seven again", {out(std::nullopt, 41002)})}};
  open_with(hand.actors);
  const std::string why =
      "액터 id 7이(가) 겹쳐요: 'Seven', 'Seven again'. 어느 액터인지 알 수 없어요. 씬에서 한 액터의 id를 바꿔 주세요.";
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/actors/7", std::nullopt},
      {"DELETE", "/v1/actors/7", std::nullopt},
      {"PUT", "/v1/actors/7", R"({"face_amplify":2})"},
      {"PUT", "/v1/actors/+7", R"({"name":"Other"})"},
      {"POST", "/v1/actors/7/rigwise/prepare-mesh", std::nullopt},
      {"POST", "/v1/actors/7/rigwise/finger-model", std::nullopt},
      {"POST", "/v1/actors/7/rigwise/size-fit", std::nullopt},
      {"GET", "/v1/actors/7/rigwise/size-fit", std::nullopt},
  };
  for (const Case& c : cases) {
    const Response r = c.body ? call_text(c.method, c.path, *c.body) : call(c.method, c.path);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << ": " << r.raw;
    EXPECT_EQ(r.code(), "VALIDATION_ERROR") << c.method << " " << c.path;
    EXPECT_EQ(r.message(), why) << c.method << " " << c.path;
  }
  EXPECT_EQ(stored_scene("show"), hand);
  EXPECT_EQ(host->notes(), std::vector<std::string>{});
  // The other actor is its own.
  ASSERT_EQ(call_json("PUT", "/v1/actors/8", obj({{"face_amplify", 2}})).status, 200);
  EXPECT_EQ(stored_scene("show").actors.size(), 3u);
  EXPECT_EQ(stored_scene("show").actors[1].face_amplify, 2.0f);
  ASSERT_EQ(call("DELETE", "/v1/actors/8").status, 200);
  EXPECT_EQ(stored_scene("show").actors.size(), 2u);
}

// A change reaches the running engine: VMC from the input source goes out to the new port.
TEST_F(ActorRoutesTest, PutRoutesLiveOutputToTheNewPort) {
  const std::uint16_t in_port = testsupport::free_port();
  core::Settings s;
  s.vmc_in.enabled = true;
  s.vmc_in.listeners = {core::VmcInListener{1, "in", in_port}};
  put_settings(s);
  test::VmcReceiver first, second;
  core::Actor a = actor(1, "One", {out("127.0.0.1", first.port)});
  a.body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
  open_with({a});
  test::VmcPoser poser(in_port, 0.25f);
  ASSERT_TRUE(first.wait_message(test::is_hips));

  const Response r = call_json(
      "PUT", "/v1/actors/1", parse(R"({"outputs":[{"host":"127.0.0.1","port":)" + std::to_string(second.port) + "}]}"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(second.wait_message(test::is_hips));
  ASSERT_TRUE(testsupport::wait_until([&] {
    const Response got = call("GET", "/v1/actors/1");
    const json::Value* hz = got.at({"data", "live", "body_hz"});
    return hz != nullptr && hz->as_f64() > 0;
  }));
}

}  // namespace
}  // namespace plimo::app::api::routes1
