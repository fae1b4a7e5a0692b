// The window's API host and set-up: the local API serves with mode "gui", a change a client
// makes reaches the page as "remote" with the change's name, the API and the commands share the
// one runtime slot, and the end closes the API before anything else.
#include "plimo/app/commands/gui_host.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/state.hpp"
#include "plimo/testsupport/loopback.hpp"

namespace plimo::app::test {
namespace {

using api::testing::Response;
using api::testing::round_trip;

class Events final : public commands::EventSink {
 public:
  void emit(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mu);
    seen.emplace_back(std::string(name), payload);
  }
  bool has(const std::string& name, const std::string& payload) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), std::make_pair(name, payload)) != seen.end();
  }
  std::vector<std::string> remotes() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [name, payload] : seen) {
      if (name == "remote") out.push_back(payload);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu);
    seen.clear();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
};

class GuiSessionTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    core::Settings s = core::settings_default();
    s.api.port = testsupport::free_port();
    ASSERT_TRUE(core::settings_save(paths.settings, s));
    state.paths = paths;
    state.logs = std::make_shared<LogRing>(100);
    state.runtime_services = [this] { return services; };
    commands::GuiSessionOptions o;
    o.update_checks = false;
    auto started = commands::GuiSession::start(state, events, o);
    ASSERT_TRUE(started) << started.error();
    session = std::move(*started);
    const api::ApiInfo info = api::api_info(*session->api());
    ASSERT_TRUE(info.running) << info.error.value_or("");
    port = info.port;
    token = *session->api()->token();
  }
  void TearDown() override {
    if (session) session->end();
    {
      api::RuntimeGuard slot = state.lock_runtime();
      if (*slot) runtime_shutdown(std::move(*slot));
    }
    RuntimeTest::TearDown();
  }
  Response api_call(const std::string& method, const std::string& path, const std::string& body = "") {
    return round_trip(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::pair<bool, std::string> call(const std::string& name, std::string_view args) {
    auto p = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto v = base::json::parse(args);
    commands::Invocation inv{name, commands::Payload{false, v ? std::move(*v) : base::json::Value()},
                             [p](bool ok, std::string text) {
                               p->set_value({ok, std::move(text)});
                             }};
    EXPECT_TRUE(session->dispatcher().dispatch(std::move(inv)));
    auto f = p->get_future();
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }

  testsupport::LoopbackOnly loopback_only;
  AppState state;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::unique_ptr<commands::GuiSession> session;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(GuiSessionTest, TheApiServesTheWindowsStateAndTellsThePage) {
  commands::GuiHost host(state, events);
  EXPECT_EQ(host.mode(), "gui");
  host.notify(api::RemoteChange::Opened);
  EXPECT_TRUE(events->has("remote", "\"opened\""));

  Response status = api_call("GET", "/v1/system/info");
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.str_at({"data", "mode"}), "gui") << status.body;

  // A scene the API creates is in the page's list, and the page hears of it.
  ASSERT_EQ(api_call("POST", "/v1/scenes", R"({"name":"Stage"})").status, 200);
  EXPECT_TRUE(events->has("remote", "\"scenes\""));
  EXPECT_NE(call("scenes_list", "{}").second.find(R"("name":"Stage")"), std::string::npos);
  // A scene the page opens is the API's current scene.
  ASSERT_EQ(call("scene_open", R"({"name":"Stage"})"), std::make_pair(true, std::string("null")));
  Response current = api_call("GET", "/v1/scenes/current");
  ASSERT_EQ(current.status, 200) << current.raw;
  EXPECT_EQ(current.str_at({"data", "name"}), "Stage");
  // The registered state: the API's is there, the updater's too.
  EXPECT_FALSE(call("api_status", "{}").second.starts_with("state not managed"));
  EXPECT_FALSE(call("update_status", "{}").second.starts_with("state not managed"));
}

TEST_F(GuiSessionTest, TheEndClosesTheApiFirstAndTwiceIsHarmless) {
  ASSERT_EQ(api_call("GET", "/v1/system/info").status, 200);
  session->end();
  EXPECT_FALSE(api::api_info(*session->api()).running);
  api::testing::RawClient c(port);
  EXPECT_FALSE(c.connected());
  session->end();
  // Calls after the end are not run.
  commands::Invocation inv{"scenes_list", {}, [](bool, std::string) { ADD_FAILURE() << "ran after the end"; }};
  EXPECT_TRUE(session->dispatcher().dispatch(std::move(inv)));
}

// A change a page makes reaches every other page as the API's do; what only reads, or fails,
// tells nobody.
TEST_F(GuiSessionTest, APagesChangeTellsEveryPage) {
  const std::tuple<const char*, const char*, const char*> calls[] = {
      {"scene_create", R"({"name":"Stage"})", R"("scenes")"},
      {"scene_duplicate", R"({"name":"Stage"})", R"("scenes")"},
      {"scene_open", R"({"name":"Stage"})", R"("opened")"},
      {"workspace_get", "{}", nullptr},
      {"actor_add", "{}", R"("workspace")"},
      {"actor_update", R"({"id":0,"patch":{"name":"새 이름"}})", R"("workspace")"},
      {"take_actors_set", R"({"actors":[0]})", R"("workspace")"},
      {"settings_update", R"({"patch":{"recording":{"fps":30}}})", R"("workspace")"},
      {"actor_update", R"({"id":0,"patch":{"name":" "}})", nullptr},
      {"actor_remove", R"({"id":0})", R"("workspace")"},
      {"scene_switch", R"({"name":"Stage 복사본"})", R"("opened")"},
      {"scene_close", "{}", R"("closed")"},
      {"scene_delete", R"({"name":"Stage 복사본"})", R"("scenes")"},
  };
  for (const auto& [name, args, change] : calls) {
    events->clear();
    const auto [ok, text] = call(name, args);
    EXPECT_EQ(ok, change != nullptr || std::string_view(name) == "workspace_get") << name << ": " << text;
    const std::vector<std::string> want = change ? std::vector<std::string>{change} : std::vector<std::string>{};
    EXPECT_EQ(events->remotes(), want) << name << " " << args;
  }
}

// A page's change names the scene it read: once another scene is open (the command line opened it
// through the API) it is refused and nothing of either scene changes; the actor of the same
// number in the open scene keeps its values. Named for the open scene, or named by no one (the
// older callers), it is applied; the scene it was read from, opened again, takes it.
TEST_F(GuiSessionTest, AChangeReadFromOneSceneNeverLandsInAnother) {
  const auto save = [&](const std::string& name, const std::string& actor, std::uint16_t port) {
    core::Scene s;
    s.name = name;
    core::Actor a = core::actor_default();
    a.id = 0;
    a.name = actor;
    a.outputs = {core::OutputTarget{std::nullopt, port}};
    s.actors.push_back(a);
    ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, name), s));
  };
  save("Stage", "첫째", 39539);
  save("Other", "다른배우", 39600);
  ASSERT_EQ(call("scene_open", R"({"name":"Stage"})"), std::make_pair(true, std::string("null")));
  ASSERT_EQ(api_call("POST", "/v1/scenes/Other/open").status, 200);
  const std::string stage_file = testsupport::slurp(core::scene_file_path(paths.scenes, "Stage"));
  const auto open_scene = [&]() -> std::pair<std::string, core::Scene> {
    api::RuntimeGuard slot = state.lock_runtime();
    if (!*slot) return {};
    return {(*slot)->scene_name.value_or(""), (*slot)->scene};
  };

  const std::string refused =
      "이 변경은 'Stage' 씬에 한 거예요. 지금 열린 씬은 'Other' 씬이라 적용하지 않았어요. 'Stage' 씬을 다시 열고 다시 "
      "해 주세요.";
  const std::pair<const char*, const char*> from_stage[] = {
      {"actor_update", R"({"id":0,"patch":{"face_amplify":2.5},"base":{"face_amplify":1},"scene":"Stage"})"},
      {"actor_update", R"({"id":0,"patch":{"name":"첫째!"},"scene":"Stage"})"},
      {"actor_remove", R"({"id":0,"scene":"Stage"})"},
      {"actor_add", R"({"scene":"Stage"})"},
  };
  for (const auto& [name, args] : from_stage) {
    events->clear();
    EXPECT_EQ(call(name, args), std::make_pair(false, refused)) << name << " " << args;
    EXPECT_TRUE(events->remotes().empty()) << name << " " << args;
  }
  auto [now, scene] = open_scene();
  EXPECT_EQ(now, "Other");
  ASSERT_EQ(scene.actors.size(), 1u);
  EXPECT_EQ(scene.actors[0].name, "다른배우");
  EXPECT_EQ(scene.actors[0].face_amplify, 1.0f);
  EXPECT_EQ(testsupport::slurp(core::scene_file_path(paths.scenes, "Stage")), stage_file);

  // Named for the open scene, or by no one, the change is the open scene's.
  EXPECT_TRUE(
      call("actor_update", R"({"id":0,"patch":{"face_amplify":1.5},"base":{"face_amplify":1},"scene":"Other"})").first);
  EXPECT_TRUE(call("actor_update", R"({"id":0,"patch":{"name":"다른배우!"}})").first);
  std::tie(now, scene) = open_scene();
  ASSERT_EQ(scene.actors.size(), 1u);
  EXPECT_EQ(scene.actors[0].name, "다른배우!");
  EXPECT_EQ(scene.actors[0].face_amplify, 1.5f);

  // Back on the scene it was read from, the edit goes where it was made.
  ASSERT_TRUE(call("scene_switch", R"({"name":"Stage"})").first);
  EXPECT_TRUE(call("actor_update", std::get<1>(from_stage[0])).first);
  std::tie(now, scene) = open_scene();
  EXPECT_EQ(now, "Stage");
  ASSERT_EQ(scene.actors.size(), 1u);
  EXPECT_EQ(scene.actors[0].name, "첫째");
  EXPECT_EQ(scene.actors[0].face_amplify, 2.5f);
}

// A scene is itself, not its name: renamed while closed (through the API or a page), it keeps its
// identity, and another scene given its old name has another. A change read from it is refused on
// the scene that took its name and lands in it under its new name; a deleted scene is named by none.
TEST_F(GuiSessionTest, AChangeFollowsItsSceneThroughRenames) {
  const auto save = [&](const std::string& name, const std::string& actor, std::uint16_t port) {
    core::Scene s;
    s.name = name;
    core::Actor a = core::actor_default();
    a.id = 0;
    a.name = actor;
    a.outputs = {core::OutputTarget{std::nullopt, port}};
    s.actors.push_back(a);
    ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, name), s));
  };
  save("Stage", "첫째", 39539);
  save("Other", "다른배우", 39600);
  save("Spare", "여분", 39700);
  const auto id_of_open = [&] {
    const auto [ok, text] = call("workspace_get", "{}");
    auto read = base::json::parse(text);
    const std::string* id = ok && read ? read->if_object()->find("scene_id")->if_string() : nullptr;
    return id != nullptr ? *id : std::string();
  };
  ASSERT_TRUE(call("scene_open", R"({"name":"Stage"})").first);
  const std::string stage = id_of_open();
  ASSERT_FALSE(stage.empty());
  EXPECT_EQ(id_of_open(), stage);
  ASSERT_TRUE(call("scene_switch", R"({"name":"Spare"})").first);
  EXPECT_NE(id_of_open(), stage);
  ASSERT_EQ(api_call("POST", "/v1/scenes/Stage/rename", R"({"new_name":"StageOld"})").status, 200);
  ASSERT_TRUE(call("scene_rename", R"({"old":"Other","new":"Stage"})").first);
  const std::string named = "{\"id\":\"" + stage + "\"}";
  EXPECT_EQ(call("scene_named", named), std::make_pair(true, std::string(R"("StageOld")")));

  // The scene now called Stage is another one: the change read from the first Stage is refused there.
  ASSERT_EQ(api_call("POST", "/v1/scenes/Stage/open").status, 200);
  EXPECT_NE(id_of_open(), stage);
  const std::string change = R"({"id":0,"patch":{"face_amplify":3.75},"base":{"face_amplify":1},"scene":"Stage",)"
                             R"("sceneId":")" +
                             stage + "\"}";
  EXPECT_EQ(
      call("actor_update", change),
      std::make_pair(false, std::string("이 변경은 'StageOld' 씬에 한 거예요. 지금 열린 씬은 'Stage' 씬이라 적용하지 "
                                        "않았어요. 'StageOld' 씬을 다시 열고 다시 해 주세요.")));
  EXPECT_FALSE(call("actor_remove", R"({"id":0,"scene":"Stage","sceneId":")" + stage + "\"}").first);
  {
    api::RuntimeGuard slot = state.lock_runtime();
    ASSERT_EQ((*slot)->scene.actors.size(), 1u);
    EXPECT_EQ((*slot)->scene.actors[0].name, "다른배우");
    EXPECT_EQ((*slot)->scene.actors[0].face_amplify, 1.0f);
  }

  // Opened under its new name, the scene takes the change read from it.
  ASSERT_TRUE(call("scene_switch", R"({"name":"StageOld"})").first);
  EXPECT_EQ(id_of_open(), stage);
  const auto applied = call("actor_update", change);
  EXPECT_TRUE(applied.first) << applied.second;
  {
    api::RuntimeGuard slot = state.lock_runtime();
    EXPECT_EQ((*slot)->scene_name, "StageOld");
    ASSERT_EQ((*slot)->scene.actors.size(), 1u);
    EXPECT_EQ((*slot)->scene.actors[0].name, "첫째");
    EXPECT_EQ((*slot)->scene.actors[0].face_amplify, 3.75f);
  }
  auto other = core::scene_load(core::scene_file_path(paths.scenes, "Stage"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->actors.at(0).name, "다른배우");
  EXPECT_EQ(other->actors.at(0).face_amplify, 1.0f);

  // Deleted, the scene has no name; a new scene under its name is another scene.
  ASSERT_TRUE(call("scene_switch", R"({"name":"Spare"})").first);
  ASSERT_TRUE(call("scene_delete", R"({"name":"StageOld"})").first);
  EXPECT_EQ(call("scene_named", named), std::make_pair(true, std::string("null")));
  save("StageOld", "새배우", 39800);
  ASSERT_TRUE(call("scene_switch", R"({"name":"StageOld"})").first);
  EXPECT_NE(id_of_open(), stage);
  EXPECT_FALSE(call("actor_update", change).first);
}

// A scene that came from no file (the headless start of a data folder without scenes) is named by
// the page as it shows it, by the name the scene holds: the page's changes named so are the open
// scene's, and those named for another scene are still refused.
TEST_F(GuiSessionTest, AChangeNamedForASceneFromNoFileLandsThere) {
  {
    auto started = runtime_start(paths, services);
    ASSERT_TRUE(started) << started.error();
    ASSERT_FALSE((*started)->scene_name);
    api::RuntimeGuard slot = state.lock_runtime();
    *slot = std::move(*started);
  }
  const auto [ok, shown] = call("workspace_get", "{}");
  ASSERT_TRUE(ok) << shown;
  auto read = base::json::parse(shown);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->if_object()->find("scene_name")->is_null());
  const std::string* name = read->if_object()->find("scene")->if_object()->find("name")->if_string();
  ASSERT_NE(name, nullptr);
  ASSERT_EQ(*name, "Untitled");

  EXPECT_EQ(call("actor_update", R"({"id":0,"patch":{"face_amplify":2},"scene":"Stage"})"),
            std::make_pair(false, std::string("이 변경은 'Stage' 씬에 한 거예요. 지금 열린 씬은 'Untitled' 씬이라 "
                                              "적용하지 않았어요. 'Stage' 씬을 다시 열고 다시 해 주세요.")));
  const auto added = call("actor_add", R"({"scene":"Untitled"})");
  ASSERT_TRUE(added.first) << added.second;
  const auto updated = call("actor_update", R"({"id":0,"patch":{"face_amplify":2.5},"scene":"Untitled"})");
  EXPECT_TRUE(updated.first) << updated.second;
  api::RuntimeGuard slot = state.lock_runtime();
  ASSERT_EQ((*slot)->scene.actors.size(), 1u);
  EXPECT_EQ((*slot)->scene.actors[0].face_amplify, 2.5f);
}

// Only the program's own start opens the scene that was open last; a page never does.
TEST_F(GuiSessionTest, TheProgramsStartOpensTheSceneOpenLast) {
  ASSERT_TRUE(call("scene_create", R"({"name":"Stage"})").first);
  ASSERT_TRUE(core::app_state_file_save(paths.state, core::AppStateFile{"Stage"}));
  session->end();
  session.reset();
  events->clear();
  commands::GuiSessionOptions o;
  o.update_checks = false;
  o.open_last_scene = true;
  auto started = commands::GuiSession::start(state, events, o);
  ASSERT_TRUE(started) << started.error();
  session = std::move(*started);
  // The first command finds it open.
  EXPECT_EQ(call("scene_last", "{}").second, R"("Stage")");
  {
    api::RuntimeGuard slot = state.lock_runtime();
    ASSERT_TRUE(*slot);
    EXPECT_EQ((*slot)->scene_name, "Stage");
  }
  EXPECT_EQ(events->remotes(), std::vector<std::string>{R"("opened")"});
}

}  // namespace
}  // namespace plimo::app::test
