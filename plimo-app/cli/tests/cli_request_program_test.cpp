// `plimo request` and `plimo openapi` run as the real program against a real `plimo headless`:
// the whole answer printed indented in both modes, the method raised to upper case, the query of
// the path sent as pairs, the three body forms, refusals before any request, and the statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "plimo/app/api/client.hpp"
#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/cli_program_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// The envelope's time stamp is the one member that changes from run to run.
std::string without_ts(const std::string& out) {
  return std::regex_replace(out, std::regex("\n  \"ts\": [0-9]+\n"), "\n  \"ts\": <ts>\n");
}

class CliRequestProgram : public CliProgramTest {
 protected:
  void start() { ASSERT_EQ(instance.start(dir_, data), ""); }
};

// Nothing listens on the data folder's port: any request would end with status 2.
TEST_F(CliRequestProgram, BadPathsAndBodiesAreRefusedBeforeAnyRequest) {
  const std::string path_message = "경로는 /로 시작해야 해요. 예: /v1/state\n";
  const std::string method_message = "HTTP 메서드는 영문자, 숫자와 !#$%&'*+-.^_`|~ 로만 써야 해요. 예: GET, POST\n";
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
    std::string err_suffix;
  };
  const std::string missing = (dir_ / "missing.json").string();
  const Case cases[] = {
      {{"request", "GET", "v1/state"}, path_message, ""},
      {{"request", "GET", ""}, path_message, ""},
      {{"request", "GET", "?a=1"}, path_message, ""},
      {{"--json", "request", "POST", "health", "--body", "{"}, path_message, ""},
      {{"request", "POST", "/v1/scenes", "--body", "{\"name\": "}, "JSON을 읽지 못했어요: ", "\n"},
      {{"request", "POST", "/v1/scenes", "--body", ""}, "JSON을 읽지 못했어요: ", "\n"},
      {{"request", "POST", "/v1/scenes", "--body", "@" + missing}, missing + " 파일을 읽지 못했어요: ", "\n"},
      {{"request", "POST", "/v1/scenes", "--body", "@"}, " 파일을 읽지 못했어요: ", "\n"},
      // A line break in the method would write a header line of its own.
      {{"request", "get\r\nX-Evil:", "/x"}, method_message, method_message},
      {{"request", "GET /x HTTP/1.1\r\n\r\n", "/x"}, method_message, method_message},
      {{"request", "", "/v1/state"}, method_message, method_message},
      {{"request", "P(ST", "/v1/scenes", "--body", "@" + missing}, method_message, method_message},
  };
  for (const Case& c : cases) {
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back() << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.err_suffix)) << r.err;
    EXPECT_EQ(r.err.find("연결하지 못했어요"), std::string::npos) << r.err;
  }
  // Empty standard input is no JSON either.
  const ProgramRun r = run({"request", "POST", "/v1/scenes", "--body", "-"}, {}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("JSON을 읽지 못했어요: ")) << r.err;

  // A good request to nobody: unreachable.
  const ProgramRun unreachable = run({"request", "GET", "/health"});
  EXPECT_EQ(unreachable.status, 2);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_NE(unreachable.err.find("에 연결하지 못했어요 ("), std::string::npos) << unreachable.err;
}

TEST_F(CliRequestProgram, AnswersArePrintedWholeAndOkFalseEndsWithStatusOne) {
  start();
  const std::string health =
      "{\n"
      "  \"ok\": true,\n"
      "  \"data\": {\n"
      "    \"ok\": true,\n"
      "    \"api_version\": \"1\",\n"
      "    \"mode\": \"headless\",\n"
      "    \"scene_open\": true,\n"
      "    \"save_failed\": [],\n"
      "    \"instance\": \"" +
      api::api_instance_mark(data / "agent-api.token") +
      "\"\n"
      "  },\n"
      "  \"ts\": <ts>\n"
      "}\n";
  // A lower-case method is raised (the server knows only GET); --json changes nothing.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"request", "get", "/health"}, {"request", "GET", "/health"}, {"--json", "request", "gEt", "/health"}}) {
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(without_ts(r.out), health);
  }

  // An error answer: the envelope on standard output, nothing on standard error, status 1.
  for (bool json_mode : {false, true}) {
    std::vector<std::string> args = {"request", "delete", "/v1/scenes/Nope"};
    if (json_mode) args.push_back("--json");
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const json::Value a = envelope_of(r);
    EXPECT_EQ(compact_at(a, {"ok"}), "false");
    EXPECT_EQ(compact_at(a, {"error", "code"}), R"("SCENE_NOT_FOUND")");
  }

  // A wrong token is the server's answer like any other: no hint is added.
  ProgramRun r = run({"request", "GET", "/v1/state", "--token", "wrong"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(compact_at(envelope_of(r), {"error", "code"}), R"("UNAUTHORIZED")");

  // An unknown method gets the server's refusal.
  r = run({"request", "brew", "/health"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(compact_at(envelope_of(r), {"ok"}), "false");
}

TEST_F(CliRequestProgram, TheQueryOfThePathIsSentAsPairs) {
  start();
  // At most one line of the ring, at least info; a value the server refuses shows it was sent.
  ProgramRun r = run({"request", "GET", "/v1/logs?limit=1&level=info"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  json::Value a = envelope_of(r);
  EXPECT_EQ(compact_at(a, {"ok"}), "true");
  const json::Value* lines = a.if_object()->find("data")->if_object()->find("lines");
  ASSERT_NE(lines, nullptr);
  ASSERT_NE(lines->if_array(), nullptr);
  EXPECT_EQ(lines->if_array()->size(), 1u);

  r = run({"request", "GET", "/v1/logs?limit=3&bare&level=loud"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  a = envelope_of(r);
  EXPECT_EQ(compact_at(a, {"error", "code"}), R"("VALIDATION_ERROR")");
  EXPECT_EQ(compact_at(a, {"error", "message"}), R"("level은 error, warn, info, debug, trace 중 하나여야 해요.")");

  // Only the first "?" splits; the rest belongs to the query, encoded on the way (a Korean grep).
  r = run({"request", "GET", "/v1/diag/logs?grep=로컬 API&tail=1"});
  EXPECT_EQ(r.status, 0) << r.out;
  a = envelope_of(r);
  const std::string one = compact_at(a, {"data", "lines"});
  EXPECT_NE(one.find("로컬 API"), std::string::npos) << one;
  r = run({"request", "GET", "/v1/diag/logs?tail=1?x=2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(compact_at(envelope_of(r), {"error", "code"}), R"("VALIDATION_ERROR")");
}

TEST_F(CliRequestProgram, TheBodyInlineFromAFileAndFromStandardInput) {
  start();
  const fs::path body_file = testsupport::write_file(dir_, "body.json", "\xEF\xBB\xBF{\"name\": \"FromFile\"}\n");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string name;
  };
  const Case cases[] = {
      {{"request", "post", "/v1/scenes", "--body", R"({"name": "Inline"})"}, std::nullopt, "Inline"},
      {{"request", "POST", "/v1/scenes", "--body", "@" + body_file.string()}, std::nullopt, "FromFile"},
      {{"request", "Post", "/v1/scenes", "--body", "-"}, std::string("  {\"name\": \"무대\"}  \n"), "무대"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = run(c.args, {}, c.input);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(without_ts(r.out),
              "{\n  \"ok\": true,\n  \"data\": {\n    \"name\": \"" + c.name + "\"\n  },\n  \"ts\": <ts>\n}\n");
  }
  // The scenes are there, and a second create is refused by the server.
  const ProgramRun list = run({"request", "GET", "/v1/scenes"});
  EXPECT_EQ(list.status, 0);
  const std::string scenes = compact_at(envelope_of(list), {"data", "scenes"});
  for (const char* name : {"\"Inline\"", "\"FromFile\"", "\"무대\""}) {
    EXPECT_NE(scenes.find(name), std::string::npos) << scenes;
  }
  const ProgramRun again = run({"request", "POST", "/v1/scenes", "--body", R"({"name": "Inline"})"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(compact_at(envelope_of(again), {"ok"}), "false");
}

TEST_F(CliRequestProgram, OpenapiPrintsTheDocumentInBothModes) {
  start();
  const api::testing::Response raw =
      api::testing::round_trip(instance.port(), "GET /openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (raw.status == 404) GTEST_SKIP() << "this build's API has no OpenAPI route yet (GET /openapi.json answers 404)";
  ASSERT_EQ(raw.status, 200) << raw.raw;
  ASSERT_TRUE(raw.json) << raw.body;
  const std::string expected = json::to_pretty(*raw.json) + "\n";

  const ProgramRun text = run({"openapi"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, expected);
  const ProgramRun json_mode = run({"openapi", "--json"});
  EXPECT_EQ(json_mode.status, 0);
  EXPECT_EQ(json_mode.out, expected);
  const json::Value doc = parsed(text.out);
  EXPECT_NE(compact_at(doc, {"openapi"}), "<missing>");
  EXPECT_NE(compact_at(doc, {"paths"}), "<missing>");

  // The same document through request: no envelope, so no `ok`, status 0.
  const ProgramRun through_request = run({"request", "GET", "/openapi.json"});
  EXPECT_EQ(through_request.status, 0);
  EXPECT_EQ(through_request.out, expected);
}

}  // namespace
}  // namespace plimo::app::test
