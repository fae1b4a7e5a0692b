// The Rigwise commands on real runtimes in a temporary data folder: without a scene, with a
// scene that runs no hub, and with a stand-in hub that records what the commands ask of it
// (the size fit's default and clamping belong to the hub and are tested there).
#include "plimo/app/commands/rigwise_commands.hpp"

#include <gtest/gtest.h>

#include "plimo/app/commands/dispatch.hpp"
#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene_store.hpp"

namespace plimo::app::test {
namespace {

namespace json = base::json;
using commands::CommandResult;

std::string text_of(const CommandResult& r) { return r ? json::to_compact(*r) : "error: " + r.error(); }

class RigwiseCommands : public RuntimeTest {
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
  void open_scene(bool with_rigwise) {
    core::Scene sc;
    sc.name = "Stage";
    if (with_rigwise) {
      core::Actor a = actor_on(20, core::SourceBackend::Rigwise, 20, {39539});
      a.rigwise = core::RigwiseActor{2, "char.fbx", {}, json::Object{}};
      sc.actors.push_back(a);
    }
    ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Stage"), sc));
    ASSERT_EQ(text_of(commands::scene_open(state, "Stage")), "null");
  }
  AppState state;
};

TEST_F(RigwiseCommands, WithoutASceneOrAHub) {
  const std::string no_scene = "error: 열린 씬이 없습니다.";
  EXPECT_EQ(text_of(commands::rigwise_status(state)), no_scene);
  EXPECT_EQ(text_of(commands::rigwise_bones(state, 1)), no_scene);
  EXPECT_EQ(text_of(commands::rigwise_prepare_mesh(state, 1)), no_scene);
  EXPECT_EQ(text_of(commands::rigwise_ai_map(state, 1, std::nullopt)), no_scene);
  EXPECT_EQ(text_of(commands::rigwise_size_fit_start(state, 1, std::nullopt, std::nullopt)), no_scene);
  EXPECT_EQ(text_of(commands::rigwise_size_fit_status(state, 1)), no_scene);
  EXPECT_EQ(text_of(commands::rigwise_size_fit_cancel(state, 1)), no_scene);
  EXPECT_EQ(text_of(commands::rigwise_save_finger_model(state, 1)), no_scene);

  open_scene(false);
  EXPECT_EQ(text_of(commands::rigwise_status(state)), "[]");
  EXPECT_EQ(text_of(commands::rigwise_bones(state, 1)), "null");
  EXPECT_EQ(text_of(commands::rigwise_size_fit_status(state, 1)), "null");
  EXPECT_EQ(text_of(commands::rigwise_size_fit_cancel(state, 1)), "null");
  EXPECT_EQ(text_of(commands::rigwise_prepare_mesh(state, 1)), "error: Rigwise 액터가 없어요");
  EXPECT_EQ(text_of(commands::rigwise_size_fit_start(state, 1, 10.0, true)), "error: Rigwise 액터가 없어요");
  EXPECT_EQ(text_of(commands::rigwise_ai_map(state, 1, std::vector<std::string>{})),
            "error: 자체 리타겟 액터가 없어요");
}

TEST_F(RigwiseCommands, TheHubIsAskedAndItsTextsPassedOn) {
  open_scene(true);
  std::shared_ptr<FakeHub> hub = rigwise->hub(0);
  ASSERT_TRUE(hub);
  // The seconds the page gives (or 20 without), the apply flag false without; seconds outside
  // 5 to 30 are refused as the API refuses them, and nothing starts.
  ASSERT_EQ(text_of(commands::rigwise_size_fit_start(state, 20, std::nullopt, std::nullopt)), "null");
  ASSERT_EQ(text_of(commands::rigwise_size_fit_start(state, 20, 30.0, true)), "null");
  ASSERT_EQ(text_of(commands::rigwise_size_fit_start(state, 20, 5.0, false)), "null");
  for (double seconds : {100.0, 1.0, 30.5, -20.0}) {
    EXPECT_EQ(text_of(commands::rigwise_size_fit_start(state, 20, seconds, true)),
              "error: seconds는 5에서 30 사이여야 해요.")
        << seconds;
  }
  {
    std::lock_guard lock(hub->mu_);
    ASSERT_EQ(hub->size_fit_starts.size(), 3u);
    EXPECT_EQ(hub->size_fit_starts[0].seconds, 20.0);
    EXPECT_FALSE(hub->size_fit_starts[0].apply);
    EXPECT_EQ(hub->size_fit_starts[1].seconds, 30.0);
    EXPECT_TRUE(hub->size_fit_starts[1].apply);
    EXPECT_EQ(hub->size_fit_starts[2].seconds, 5.0);
    const std::string few =
        "최근 입력이 7프레임뿐이에요 (120개 이상 필요). 액터가 움직이는 동안 몇 초 기다렸다 다시 해보세요.";
    hub->size_fit_refusal = few;
    hub->mesh_refusal = "메시를 이미 준비하고 있어요";
    json::Object running;
    running.insert_or_assign("state", "running");
    hub->size_fit_statuses[20] = json::Value(std::move(running));
  }
  EXPECT_EQ(text_of(commands::rigwise_size_fit_start(state, 20, std::nullopt, std::nullopt)),
            "error: 최근 입력이 7프레임뿐이에요 (120개 이상 필요). 액터가 움직이는 동안 몇 초 기다렸다 다시 해보세요.");
  EXPECT_EQ(text_of(commands::rigwise_prepare_mesh(state, 20)), "error: 메시를 이미 준비하고 있어요");
  EXPECT_EQ(text_of(commands::rigwise_size_fit_status(state, 20)), R"({"state":"running"})");
  EXPECT_EQ(text_of(commands::rigwise_size_fit_status(state, 99)), "null");
  // An actor without a character is refused before any question goes out.
  EXPECT_EQ(text_of(commands::rigwise_ai_map(state, 20, std::nullopt)), "error: 캐릭터를 먼저 불러오세요");
  auto finger = commands::rigwise_save_finger_model(state, 20);
  ASSERT_FALSE(finger);
  EXPECT_EQ(finger.error(), "손가락 모델을 만들 수 없어요");
}

// A command that acts on an actor, named for the scene the page read it from, is refused once
// another scene is open, and the hub of the open one is never asked; named for the open scene it
// goes through.
TEST_F(RigwiseCommands, AnActorOfAnotherSceneIsNeverActedOn) {
  open_scene(true);
  std::shared_ptr<FakeHub> hub = rigwise->hub(0);
  ASSERT_TRUE(hub);
  const std::optional<std::string> other = "Other";
  const std::string refused =
      "error: 이 변경은 'Other' 씬에 한 거예요. 지금 열린 씬은 'Stage' 씬이라 적용하지 않았어요. 'Other' 씬을 다시 "
      "열고 다시 해 주세요.";
  EXPECT_EQ(text_of(commands::rigwise_prepare_mesh(state, 20, other)), refused);
  EXPECT_EQ(text_of(commands::rigwise_ai_map(state, 20, std::nullopt, other)), refused);
  EXPECT_EQ(text_of(commands::rigwise_size_fit_start(state, 20, std::nullopt, std::nullopt, other)), refused);
  EXPECT_EQ(text_of(commands::rigwise_size_fit_cancel(state, 20, other)), refused);
  EXPECT_EQ(text_of(commands::rigwise_save_finger_model(state, 20, other)), refused);
  {
    std::lock_guard lock(hub->mu_);
    EXPECT_TRUE(hub->size_fit_starts.empty());
  }
  ASSERT_EQ(text_of(commands::rigwise_size_fit_start(state, 20, std::nullopt, std::nullopt, "Stage")), "null");
  std::lock_guard lock(hub->mu_);
  EXPECT_EQ(hub->size_fit_starts.size(), 1u);
}

// A card's actions carry its scene's identity as the page read it: after that scene was renamed
// and another took its name, they are refused on the other one (naming the scene by the name it has
// now) and its hub is never asked; under its new name the scene takes them.
TEST_F(RigwiseCommands, AnActionFollowsItsSceneThroughRenames) {
  open_scene(true);
  core::Scene other;
  other.name = "Other";
  core::Actor a = actor_on(20, core::SourceBackend::Rigwise, 20, {39600});
  a.rigwise = core::RigwiseActor{2, "other.fbx", {}, json::Object{}};
  other.actors.push_back(a);
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Other"), other));
  core::Scene spare;
  spare.name = "Spare";
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Spare"), spare));
  commands::Registry registry{state};
  commands::CommandRunner runner{1};
  commands::Dispatcher dispatcher{registry, runner};
  // As the page sends it, through the command table.
  const auto run = [&](const std::string& name, const std::string& args) {
    std::string out;
    commands::Invocation inv;
    inv.name = name;
    inv.args.value = *json::parse(args);
    inv.reply = [&out](bool ok, std::string text) { out = ok ? text : "error: " + text; };
    dispatcher.run(*commands::find_command(name), std::move(inv));
    return out;
  };
  auto read = json::parse(run("workspace_get", "{}"));
  ASSERT_TRUE(read && read->if_object() && read->if_object()->find("scene_id")) << run("workspace_get", "{}");
  const std::string stage = *read->if_object()->find("scene_id")->if_string();
  const std::string card = R"({"actor":20,"scene":"Stage","sceneId":")" + stage + "\"}";
  const auto starts = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < rigwise->spawned(); ++i) {
      std::shared_ptr<FakeHub> hub = rigwise->hub(i);
      std::lock_guard lock(hub->mu_);
      n += hub->size_fit_starts.size();
    }
    return n;
  };

  ASSERT_EQ(text_of(commands::scene_switch(state, "Spare")), "null");
  ASSERT_TRUE(commands::scene_rename(state, "Stage", "StageOld"));
  ASSERT_TRUE(commands::scene_rename(state, "Other", "Stage"));
  ASSERT_EQ(text_of(commands::scene_switch(state, "Stage")), "null");
  const std::string refused =
      "error: 이 변경은 'StageOld' 씬에 한 거예요. 지금 열린 씬은 'Stage' 씬이라 적용하지 않았어요. 'StageOld' 씬을 "
      "다시 열고 다시 해 주세요.";
  for (const char* name : {"rigwise_prepare_mesh", "rigwise_ai_map", "rigwise_size_fit_start",
                           "rigwise_size_fit_cancel", "rigwise_save_finger_model"}) {
    EXPECT_EQ(run(name, card), refused) << name;
  }
  EXPECT_EQ(starts(), 0u);

  // Opened under its new name, the scene the card was read from takes what the card asks.
  ASSERT_EQ(text_of(commands::scene_switch(state, "StageOld")), "null");
  EXPECT_EQ(run("rigwise_size_fit_start", card), "null");
  EXPECT_EQ(starts(), 1u);
}

// The mesh reaches the caller as the hub's bytes (every byte value, zeros among them), through
// the byte answer only; without a way for bytes, or without scene, hub or actor, a text.
TEST_F(RigwiseCommands, TheDisplayMeshIsAnsweredAsTheHubsBytes) {
  commands::Registry registry{state};
  commands::CommandRunner runner{1};
  commands::Dispatcher dispatcher{registry, runner};
  struct Got {
    bool bytes = false;
    bool ok = false;
    std::string text;
  };
  auto run = [&](std::string args, bool with_bytes) {
    Got got;
    commands::Invocation inv;
    inv.name = "rigwise_display_mesh";
    inv.args.value = *json::parse(args);
    inv.reply = [&got](bool ok, std::string text) {
      got.ok = ok;
      got.text = std::move(text);
    };
    if (with_bytes) {
      inv.reply_bytes = [&got](std::string bytes) {
        got.bytes = true;
        got.ok = true;
        got.text = std::move(bytes);
      };
    }
    dispatcher.run(*commands::find_command("rigwise_display_mesh"), std::move(inv));
    return got;
  };
  EXPECT_EQ(run(R"({"actor":20})", true).text, "열린 씬이 없습니다.");
  open_scene(true);
  std::shared_ptr<FakeHub> hub = rigwise->hub(0);
  ASSERT_TRUE(hub);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (int i = 0; i < 3 * 256; ++i) bytes->push_back(static_cast<std::uint8_t>(i));
  {
    std::lock_guard lock(hub->mu_);
    hub->mesh = bytes;
  }
  const Got got = run(R"({"actor":20})", true);
  EXPECT_TRUE(got.bytes);
  EXPECT_EQ(got.text, std::string(bytes->begin(), bytes->end()));
  const Got unknown = run(R"({"actor":21})", true);
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "그런 액터가 없어요");
  const Got no_way = run(R"({"actor":20})", false);
  EXPECT_FALSE(no_way.ok);
  EXPECT_EQ(no_way.text, "이 연결로는 메시를 받을 수 없어요.");
  EXPECT_FALSE(run(R"({"actor":"20"})", true).ok);
}

TEST_F(RigwiseCommands, DefaultsAreTheSameWithAndWithoutAScene) {
  AppState live;  // the program's own services: the real solver's versions
  live.paths = paths;
  auto before = commands::rigwise_defaults(live);
  ASSERT_TRUE(before);
  const json::Object& o = *before->if_object();
  ASSERT_EQ(o.size(), 2u);
  const json::Object& controls = *o.find("controls")->if_object();
  EXPECT_EQ(o.begin()->key, "controls");
  const json::Object& human = *controls.find("human")->if_object();
  EXPECT_EQ(human.find("armReach"), nullptr);
  EXPECT_EQ(json::to_compact(*controls.find("footOutwardCm")), "5.0");
  EXPECT_EQ(json::to_compact(*o.find("solver")), R"({"solverAbi":1,"actorAbi":1,"cmControls":4,"limbRollGuard":1})");
  open_scene(false);
  state.runtime_services = [] { return runtime_services_default(); };
  EXPECT_EQ(text_of(commands::rigwise_defaults(state)), json::to_compact(*before));
}

}  // namespace
}  // namespace plimo::app::test
