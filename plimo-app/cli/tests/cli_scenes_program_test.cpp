// `plimo scenes` against a real `plimo headless` on a data folder with two scenes: the texts for
// a person, the envelopes of --json, the API's refusals and names that must stay one path segment.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "plimo/app/api/client.hpp"
#include "plimo/app/cli/cli_format.hpp"
#include "plimo/app/testsupport/cli_program_support.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

class CliScenesProgram : public CliProgramTest {
 protected:
  void SetUp() override {
    CliProgramTest::SetUp();
    core::Scene stage;
    stage.name = "Stage";
    stage.actors = {actor_on(1, core::SourceBackend::VmcIn, 1, {39601}),
                    actor_on(2, core::SourceBackend::VmcIn, 2, {39602, 39603})};
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), stage));
    core::Scene empty;
    empty.name = "Empty";
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Empty"), empty));
    // The list is newest first: fixed times for these two, every later file is newer.
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(core::scene_file_path(data / "scenes", "Stage"), now - std::chrono::seconds(30));
    fs::last_write_time(core::scene_file_path(data / "scenes", "Empty"), now - std::chrono::seconds(20));
  }

  void start(std::vector<std::string> extra = {}) {
    const std::string failure = instance.start(dir_, data, std::move(extra));
    ASSERT_EQ(failure, "");
  }

  // A command the instance refuses: the API's message and code on standard error, status 1.
  void expect_refused(std::vector<std::string> args, const std::string& err) const {
    expect_failed(std::move(args), 1, err);
  }

  bool scene_file(std::string_view name) { return fs::exists(core::scene_file_path(data / "scenes", name)); }
};

TEST_F(CliScenesProgram, ListMarksTheOpenSceneAndCurrentShowsIt) {
  start({"--scene", "Stage"});
  const std::string list =
      "     씬     액터              포트          오류\n"
      "  -  -----  ----------------  ------------  ----\n"
      "     Empty\n"
      "  *  Stage  Actor 1, Actor 2  39601, 39602\n";
  expect_ok({"scenes", "list"}, list);
  // `scenes` alone lists them too.
  expect_ok({"scenes"}, list);

  ProgramRun r = run({"--json", "scenes", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  json::Value v = envelope_of(r);
  EXPECT_EQ(compact_at(v, {"ok"}), "true");
  EXPECT_EQ(compact_at(v, {"data", "current"}), R"("Stage")");
  EXPECT_NE(compact_at(v, {"data", "scenes"})
                .find(R"({"name":"Stage","actors":["Actor 1","Actor 2"],"ports":[39601,39602],)"),
            std::string::npos);
  // The remote options read alike before the command and after it.
  ProgramRun after = run({"scenes", "list", "--json"});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(compact_at(envelope_of(after), {"data", "scenes"}), compact_at(v, {"data", "scenes"}));

  // `current` is the open scene's data as a value tree.
  r = run({"--json", "scenes", "current"});
  ASSERT_EQ(r.status, 0) << r.err;
  v = envelope_of(r);
  EXPECT_EQ(compact_at(v, {"data", "name"}), R"("Stage")");
  std::ostringstream tree;
  print_value_tree(tree, *json_at(v, {"data"}), 0);
  EXPECT_TRUE(
      tree.str().starts_with("name: Stage\nscene:\n  version: 1\n  name: Stage\n  actors:\n    [0]\n      id: 1\n"))
      << tree.str();
  EXPECT_NE(tree.str().find("\nrevision: "), std::string::npos);
  expect_ok({"scenes", "current"}, tree.str());
}

TEST_F(CliScenesProgram, EverySubcommandInTextAndJson) {
  start({"--scene", "Stage"});
  // A name with a space and Hangul goes in the body and, percent-encoded, in the path.
  expect_ok({"scenes", "create", "무대 A"}, "'무대 A' 씬을 만들었어요.\n");
  EXPECT_TRUE(scene_file("무대 A"));
  // The confirmation names the scene as the instance made it.
  expect_ok({"scenes", "create", "  Spaced  "}, "'Spaced' 씬을 만들었어요.\n");
  expect_ok({"scenes", "duplicate", "무대 A"}, "'무대 A 복사본'(으)로 복사했어요.\n");
  expect_ok({"scenes", "rename", "무대 A 복사본", "무대 B"}, "이름을 '무대 B'(으)로 바꿨어요.\n");
  EXPECT_FALSE(scene_file("무대 A 복사본"));
  EXPECT_TRUE(scene_file("무대 B"));
  expect_ok({"scenes", "open", "무대 A"}, "'무대 A' 씬을 열었어요.\n");
  expect_ok({"scenes", "list"},
            "     씬      액터              포트          오류\n"
            "  -  ------  ----------------  ------------  ----\n"
            "     무대 B\n"
            "     Spaced\n"
            "  *  무대 A\n"
            "     Empty\n"
            "     Stage   Actor 1, Actor 2  39601, 39602\n");
  expect_ok({"scenes", "delete", "Spaced"}, "'Spaced' 씬을 지웠어요.\n");
  EXPECT_FALSE(scene_file("Spaced"));

  // --json: the envelope alone, no confirmation.
  ProgramRun r = run({"--json", "scenes", "create", "Json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  json::Value v = envelope_of(r);
  EXPECT_EQ(compact_at(v, {"ok"}), "true");
  EXPECT_EQ(compact_at(v, {"data"}), R"({"name":"Json"})");
  r = run({"--json", "scenes", "rename", "Json", "Json 2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(compact_at(envelope_of(r), {"data"}), R"({"name":"Json 2"})");
  r = run({"--json", "scenes", "duplicate", "Json 2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(compact_at(envelope_of(r), {"data"}), R"({"name":"Json 2 복사본"})");
  r = run({"--json", "scenes", "delete", "Json 2 복사본"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(compact_at(envelope_of(r), {"data"}), R"({"deleted":"Json 2 복사본"})");
  r = run({"--json", "scenes", "open", "Json 2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(compact_at(envelope_of(r), {"data"}), R"({"name":"Json 2","switched":true,"saved":null})");
  r = run({"--json", "scenes", "close"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(compact_at(envelope_of(r), {"data"}), R"({"closed":true,"saved":null})");
  r = run({"--json", "scenes", "close"});
  EXPECT_EQ(compact_at(envelope_of(r), {"data"}), R"({"closed":false,"saved":null})");

  // Nothing open: no mark, and closing again is no error.
  expect_ok({"scenes", "list"},
            "    씬      액터              포트          오류\n"
            "    ------  ----------------  ------------  ----\n"
            "    Json 2\n"
            "    무대 B\n"
            "    무대 A\n"
            "    Empty\n"
            "    Stage   Actor 1, Actor 2  39601, 39602\n");
  expect_ok({"scenes", "close"}, "열린 씬이 없어요.\n");
  expect_ok({"scenes", "open", "Stage"}, "'Stage' 씬을 열었어요.\n");
  expect_ok({"scenes", "close"}, "씬을 닫았어요.\n");
}

TEST_F(CliScenesProgram, RefusalsAreTheApisMessageAndStatusOne) {
  start({"--scene", "Stage"});
  expect_refused({"scenes", "delete", "Stage"}, "열린 씬은 지울 수 없어요. 먼저 닫아 주세요. (SCENE_IN_USE)\n");
  expect_refused({"scenes", "rename", "Stage", "Other"},
                 "열린 씬은 이름을 바꿀 수 없어요. 먼저 닫아 주세요. (SCENE_IN_USE)\n");
  EXPECT_TRUE(scene_file("Stage"));
  expect_refused({"scenes", "create", "Empty"}, "'Empty' 씬이 이미 있어요. (ALREADY_EXISTS)\n");
  expect_refused({"scenes", "rename", "Empty", "Stage"}, "'Stage' 씬이 이미 있어요. (ALREADY_EXISTS)\n");
  expect_refused({"scenes", "open", "없는 씬"}, "'없는 씬' 씬이 없어요. (SCENE_NOT_FOUND)\n");
  expect_refused({"scenes", "delete", "Missing"}, "'Missing' 씬이 없어요. (SCENE_NOT_FOUND)\n");
  expect_refused({"scenes", "duplicate", "Missing"}, "'Missing' 씬이 없어요. (SCENE_NOT_FOUND)\n");
  // "/", "%", "?" and "#" stay inside the one segment: the instance looks up exactly that name.
  expect_refused({"scenes", "open", "a/b"}, "'a/b' 씬이 없어요. (SCENE_NOT_FOUND)\n");
  expect_refused({"scenes", "delete", "../Stage"}, "'../Stage' 씬이 없어요. (SCENE_NOT_FOUND)\n");
  expect_refused({"scenes", "open", "100%"}, "'100%' 씬이 없어요. (SCENE_NOT_FOUND)\n");
  expect_refused({"scenes", "open", "a?b#c"}, "'a?b#c' 씬이 없어요. (SCENE_NOT_FOUND)\n");
  EXPECT_TRUE(scene_file("Stage"));

  // --json: the error envelope on standard output, nothing on standard error.
  ProgramRun r = run({"--json", "scenes", "delete", "Stage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  json::Value v = envelope_of(r);
  EXPECT_EQ(compact_at(v, {"ok"}), "false");
  EXPECT_EQ(compact_at(v, {"error", "code"}), R"("SCENE_IN_USE")");
  EXPECT_EQ(compact_at(v, {"error", "message"}), R"("열린 씬은 지울 수 없어요. 먼저 닫아 주세요.")");

  expect_ok({"scenes", "close"}, "씬을 닫았어요.\n");
  expect_refused({"scenes", "current"}, "열린 씬이 없어요. 먼저 씬을 열어 주세요. (NO_SCENE_OPEN)\n");
  expect_ok({"scenes", "delete", "Stage"}, "'Stage' 씬을 지웠어요.\n");
  EXPECT_FALSE(scene_file("Stage"));

  // Bad command lines never reach the instance: the parser's usage error, status 2.
  r = run({"scenes", "create"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: the following required arguments were not provided:\n  <NAME>\n")) << r.err;
  r = run({"scenes", "rename", "Empty"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("error: the following required arguments were not provided:\n  <NEW_NAME>\n")) << r.err;
  EXPECT_TRUE(scene_file("Empty"));
}

// A name reaches only the scene called so, blanks around it dropped as when a name is saved:
// "..." is not the scene "scene" and " Main. " is not "Main", for every command that takes one.
TEST_F(CliScenesProgram, ANameReachesOnlyTheSceneOfThatName) {
  start({"--scene", "Stage"});
  expect_ok({"scenes", "create", "scene"}, "'scene' 씬을 만들었어요.\n");
  expect_ok({"scenes", "create", "Main"}, "'Main' 씬을 만들었어요.\n");
  const std::string listed = run({"scenes", "list"}).out;
  for (const std::string name : {"...", " Main. ", "scene."}) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"scenes", "open", name},
             {"scenes", "delete", name},
             {"scenes", "duplicate", name},
             {"scenes", "rename", name, "Other"},
         }) {
      expect_refused(args, "'" + name + "' 씬이 없어요. (SCENE_NOT_FOUND)\n");
    }
  }
  EXPECT_EQ(run({"scenes", "list"}).out, listed);
  EXPECT_TRUE(scene_file("scene"));
  EXPECT_TRUE(scene_file("Main"));

  // Blanks around the name are dropped; the confirmations name the scene.
  expect_ok({"scenes", "duplicate", " Main "}, "'Main 복사본'(으)로 복사했어요.\n");
  expect_ok({"scenes", "delete", "  Main 복사본 "}, "'Main 복사본' 씬을 지웠어요.\n");
  expect_ok({"scenes", "open", " Main "}, "'Main' 씬을 열었어요.\n");
  expect_refused({"scenes", "delete", " Main "}, "열린 씬은 지울 수 없어요. 먼저 닫아 주세요. (SCENE_IN_USE)\n");
  expect_refused({"scenes", "delete", "Main."}, "'Main.' 씬이 없어요. (SCENE_NOT_FOUND)\n");
  expect_ok({"scenes", "rename", " scene ", "Spare"}, "이름을 'Spare'(으)로 바꿨어요.\n");
  EXPECT_FALSE(scene_file("scene"));
  EXPECT_TRUE(scene_file("Main"));
}

// A take that got no frame (nothing feeds the actors) is not reported as saved, and leaves no
// folder; a take with frames is named by its folder (the take loss program checks that).
TEST_F(CliScenesProgram, ClosingWhileRecordingSaysWhatBecameOfTheTake) {
  start({"--scene", "Stage"});
  api::ApiTarget target{instance.port(), api::token_source::Given{instance.token()}};
  auto started = api::api_client_request(target, "POST", "/v1/recording/start", {}, json::Value(json::Object()), 30);
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_EQ(compact_at(*started, {"ok"}), "true") << json::to_compact(*started);
  const json::Value* take = json_at(*started, {"data", "recording", "take"});
  ASSERT_TRUE(take != nullptr && take->is_string());

  const ProgramRun r = run({"scenes", "close"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string folder = (data / "recordings" / *take->if_string()).string();
  EXPECT_EQ(r.out,
            "씬을 닫았어요. 녹화된 프레임이 없어서 저장한 테이크가 없어요. 액터에 입력이 들어오는지 확인해 주세요.\n");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(CliScenesProgram, AnUnreachableInstanceIsStatusTwo) {
  // No instance on the settings' port.
  ProgramRun r = run({"scenes", "list"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("에 연결하지 못했어요"), std::string::npos) << r.err;
  r = run({"--json", "scenes", "open", "Stage"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("에 연결하지 못했어요"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace plimo::app::test
