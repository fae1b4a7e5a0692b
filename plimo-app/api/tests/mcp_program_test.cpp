// `plimo mcp` as code agents run it: the official MCP TypeScript SDK's client against a real
// `plimo headless`, and raw JSON-RPC lines on the real program's standard input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "plimo/app/api/routes.hpp"
#include "plimo/app/testsupport/cli_program_support.hpp"
#include "plimo/app/testsupport/take_files.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::slurp;

// The value at a path of keys; null when any step is missing.
json::Value at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  // A missing step and a stored null both come back as a null value, so a check against null
  // cannot tell the two apart. The found value is copied out, so the result does not point into v.
  const json::Value* found = json_at(v, keys);
  return found != nullptr ? *found : json::Value();
}

// Checks compare values as compact JSON, so the type counts too: the boolean gives false, while
// the string "false" keeps its quotes. That is why expected strings are either wrapped in
// json::Value first or written with their quotes in a raw literal.
std::string text(const json::Value& v) { return json::to_compact(v); }

// Works out the expected length of the tool list from the route table itself: routes with a Json
// handler count, other handler kinds do not, and get_capabilities is left out by name.
std::size_t listed_tool_count() {
  std::size_t n = 0;
  for (const api::Route& r : api::api_routes()) {
    if (r.handler.kind == api::RouteHandlerKind::Json && r.name != "get_capabilities") ++n;
  }
  return n;
}

// The base fixture supplies the directory, the data folder, the instance and the run helper used
// below. Each test that needs a running instance starts it itself, after it has put the needed
// files on disk.
class McpProgram : public CliProgramTest {
 protected:
  // The SDK client script in one mode; its JSON report.
  json::Value run_sdk_client(const std::string& mode) {
    // The script is read from the source tree, next to the node_modules folder that
    // sdk_available() looks for.
    const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/mcp-client.mjs";
    ChildOptions o;
    o.env = program_env(dir_);
    // The mode is part of both file names, so the "full" and "down" runs of one test keep separate
    // output.
    o.out = dir_ / ("node-" + mode + ".out");
    o.err = dir_ / ("node-" + mode + ".err");
    ChildProcess node({"node", script.string(), PLIMO_EXE, data.string(), mode}, o);
    const auto status = node.wait_for(180s);
    const std::string out = slurp(o.out);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. The test therefore goes on after a bad run, and the
    // caller's own ASSERT on the report decides whether to stop.
    EXPECT_EQ(status, 0) << out << slurp(o.err);
    auto report = json::parse(out);
    EXPECT_TRUE(report) << out << slurp(o.err);
    // Output that does not parse becomes a null value; the EXPECT above has already marked the
    // test as failed by then.
    return report ? std::move(*report) : json::Value();
  }
};

// Both the program and the installed package are needed. The tests that write raw lines do without
// either and are not skipped.
bool sdk_available() {
  return testsupport::find_program("node").has_value() &&
         fs::exists(fs::path(PLIMO_SOURCE_DIR) / "tests/node/node_modules/@modelcontextprotocol/sdk");
}

// One run of the client script performs every step against the instance and returns one report
// keyed by step name. The checks then read that report and send nothing themselves. A second run,
// after the instance has stopped, covers the unreachable case.
TEST_F(McpProgram, OfficialSdkClientCallsTheRunningInstance) {
  if (!sdk_available()) GTEST_SKIP() << "node or tests/node is not set up (scripts/setup runs npm ci)";
  // start() gives back an empty text on success, so comparing with "" prints the returned text
  // when it fails.
  ASSERT_EQ(instance.start(dir_, data), "");

  const json::Value seen = run_sdk_client("full");
  // Stops here if the script reported a failure, since the checks below read the steps of this
  // same report. The whole report is printed with it.
  ASSERT_EQ(text(at(seen, {"failure"})), text(json::Value())) << text(seen);
  EXPECT_EQ(text(at(seen, {"server"})), R"({"name":"plimo","title":"Plimo Dozedide","version":"1.2.6"})");
  EXPECT_EQ(text(at(seen, {"capabilities"})), R"({"tools":{"listChanged":false}})");
  EXPECT_TRUE(at(seen, {"instructions"}).if_string()->starts_with("실행 중인 Plimo Dozedide를 로컬 API로 제어해요."));
  EXPECT_EQ(text(at(seen, {"ping"})), "{}");

  // The count follows the route table, so a new Json route needs no edit here. The names at the
  // two ends of the list are written out and have to be changed by hand if the ends change.
  EXPECT_EQ(text(at(seen, {"toolCount"})), text(json::Value(listed_tool_count())));
  EXPECT_EQ(text(at(seen, {"firstTool"})), text(json::Value("get_health")));
  EXPECT_EQ(text(at(seen, {"lastTool"})), text(json::Value("capture_vmc")));
  EXPECT_EQ(text(at(seen, {"hasCapabilities"})), text(json::Value(false)));
  // Three tools stand for three kinds of hint: a read, a removal that may be repeated with the
  // same effect, and a creation that destroys nothing but adds again when repeated.
  EXPECT_EQ(
      text(at(seen, {"annotations"})),
      R"({"get_health":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false},)"
      R"("delete_scene":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":false},)"
      R"("create_scene":{"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false}})");
  EXPECT_EQ(text(at(seen, {"getActorSchema", "type"})), text(json::Value("object")));

  // The step name is both the key in the report and the start of the failure message, so a failed
  // check shows which call it belongs to.
  auto expect_ok = [&](std::string_view step) {
    const json::Value r = at(seen, {step});
    EXPECT_EQ(text(at(r, {"isError"})), "false") << step << ": " << text(r);
    EXPECT_EQ(text(at(r, {"ok"})), "true") << step << ": " << text(r);
    EXPECT_EQ(text(at(r, {"textMatches"})), "true") << step << ": " << text(r);
  };
  // A refusal is still a normal tool result: isError is true and ok is false, with the code beside
  // them. The code goes through json::Value so that it gets the same quotes as the reported one.
  auto expect_refused = [&](std::string_view step, std::string_view code) {
    const json::Value r = at(seen, {step});
    EXPECT_EQ(text(at(r, {"isError"})), "true") << step << ": " << text(r);
    EXPECT_EQ(text(at(r, {"ok"})), "false") << step << ": " << text(r);
    EXPECT_EQ(text(at(r, {"code"})), text(json::Value(code))) << step << ": " << text(r);
    EXPECT_EQ(text(at(r, {"textMatches"})), "true") << step << ": " << text(r);
  };
  expect_ok("health");
  expect_ok("create");
  expect_ok("open");
  expect_ok("state");
  expect_ok("scene");
  expect_ok("scenes");
  expect_ok("capabilitiesCall");
  // The face tracker's tools answer with the camera off: its status, and registration refused.
  expect_ok("facecam");
  EXPECT_EQ(text(at(seen, {"facecam", "data", "running"})), "false");
  expect_refused("facecamRegister", "VALIDATION_ERROR");
  EXPECT_EQ(text(at(seen, {"facecamRegister", "message"})), R"("카메라를 켜고 얼굴이 보일 때 등록할 수 있어요")");
  // A scene without self-retargeted actors: no size fit, and none can start.
  expect_ok("rigwiseSizeFit");
  EXPECT_EQ(text(at(seen, {"rigwiseSizeFit", "data"})), "null");
  expect_refused("rigwiseSizeFitStart", "VALIDATION_ERROR");
  EXPECT_EQ(text(at(seen, {"rigwiseSizeFitStart", "message"})), R"("자체 리타겟 액터가 없어요.")");
  // Looks at the disk as well as the answers: the create step has to have reached the instance
  // that works on this data folder.
  EXPECT_TRUE(fs::exists(data / "scenes" / "Stage.json"));
  // The quotes are part of the search, so a longer name that merely begins with Stage does not
  // match.
  EXPECT_NE(text(at(seen, {"scenes", "data"})).find("\"Stage\""), std::string::npos) << text(seen);
  expect_refused("openMissing", "SCENE_NOT_FOUND");
  // Path arguments that cannot name anything are refused here; a text one goes to the instance.
  expect_refused("actorWithoutId", "VALIDATION_ERROR");
  // The local refusal and the instance's refusal share the code VALIDATION_ERROR, so the message
  // is what tells them apart. This exact text marks the local one, and the text id case below must
  // not show it.
  EXPECT_EQ(text(at(seen, {"actorWithoutId", "message"})), R"("'id' 값이 필요해요.")");
  expect_refused("actorWithObjectId", "VALIDATION_ERROR");
  // The instance's own refusal of a text id, not the local one.
  expect_refused("actorWithTextId", "VALIDATION_ERROR");
  EXPECT_NE(text(at(seen, {"actorWithTextId", "message"})), R"("'id' 값이 필요해요.")");
  // The SDK sends arguments of the wrong type unchecked; the server's -32602 comes back as an error.
  EXPECT_EQ(text(at(seen, {"argumentsNotObject"})),
            R"({"thrown":true,"code":-32602,"message":"MCP error -32602: arguments는 객체여야 해요."})");
  EXPECT_EQ(text(at(seen, {"unknownTool"})),
            R"({"thrown":true,"code":-32602,"message":"MCP error -32602: 'no_such_tool' 도구는 없어요."})");
  // Closing the input ends the server cleanly and quietly.
  EXPECT_EQ(text(at(seen, {"exit"})), R"({"code":0,"signal":null})");
  EXPECT_EQ(text(at(seen, {"serverErr"})), text(json::Value("")));

  // The instance has to be gone before the second run, which expects the state call to fail with
  // API_UNAVAILABLE. The data folder stays the same, and the port is still read from the stopped
  // instance for the expected address.
  ASSERT_EQ(instance.stop(), 0);
  const json::Value down = run_sdk_client("down");
  ASSERT_EQ(text(at(down, {"failure"})), text(json::Value())) << text(down);
  EXPECT_EQ(text(at(down, {"state", "isError"})), text(json::Value(true))) << text(down);
  EXPECT_EQ(text(at(down, {"state", "code"})), text(json::Value("API_UNAVAILABLE"))) << text(down);
  EXPECT_TRUE(at(down, {"state", "message"})
                  .if_string()
                  ->starts_with("http://127.0.0.1:" + std::to_string(instance.port()) + "에 연결하지 못했어요"))
      << text(down);
  // An unreachable API is reported inside the tool result, and the server itself still ends with
  // status 0 when its input closes.
  EXPECT_EQ(text(at(down, {"exit"})), R"({"code":0,"signal":null})");
}

// Feeds the program input that a client library would not normally produce: mixed line endings, a
// blank line, batches, an empty batch and a last line without its line feed. It then sorts the
// output lines by kind, because tool answers may arrive in a different order from the requests.
TEST_F(McpProgram, RawLinesOnStandardInput) {
  ASSERT_EQ(instance.start(dir_, data), "");
  // The second batch holds only messages without an id, one of them a tools/call. They are
  // notifications, so that line must produce no output at all.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "\r\n"
      R"([{"jsonrpc":"2.0","id":2,"method":"ping"},{"jsonrpc":"2.0","id":3,"method":"ping"}])"
      "\r\n"
      R"([{"jsonrpc":"2.0","method":"ping"},{"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_state"}}])"
      "\n"
      R"({"jsonrpc":"2.0","id":"h","method":"tools/call","params":{"name":"get_health"}})"
      "\n"
      "[]\n"
      // The last line has no line feed; the input ends after it while the call may still run.
      R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"get_scene","arguments":{"name":"Missing"}}})";

  // The address may end in slashes and name localhost; only its port is used.
  const ProgramRun run = run_plimo(
      dir_, {"--data-dir", data.string(), "--url", "http://localhost:" + std::to_string(instance.port()) + "//", "mcp"},
      {}, input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The last input line has no line feed, but the answer to it must still end with one.
  EXPECT_TRUE(run.out.empty() || run.out.ends_with('\n')) << "the output ends inside a line: " << run.out;
  std::vector<std::string> lines = lines_of(run.out);
  // One line each for initialize, the batch of two pings, get_health, the empty batch and
  // get_scene makes five. The initialized notification, the blank line and the batch without ids
  // add none.
  ASSERT_EQ(lines.size(), 5u) << run.out;
  // Lines answered on the loop keep their order; the tool calls' answers come when they are done.
  std::vector<std::string> inline_lines;
  std::vector<json::Value> calls;
  for (const std::string& line : lines) {
    // A tool result has a "content" member and the other expected answers do not, which is enough
    // to split the lines. With its opening quote and small c, the search does not match
    // structuredContent.
    if (line.find("\"content\"") != std::string::npos) {
      auto v = json::parse(line);
      ASSERT_TRUE(v) << line;
      calls.push_back(std::move(*v));
    } else {
      inline_lines.push_back(line);
    }
  }
  ASSERT_EQ(inline_lines.size(), 3u) << run.out;
  EXPECT_TRUE(inline_lines[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26",)"))
      << inline_lines[0];
  // A batch is answered by one array on one line, with the answers in the order of its requests.
  EXPECT_EQ(inline_lines[1], R"([{"jsonrpc":"2.0","id":2,"result":{}},{"jsonrpc":"2.0","id":3,"result":{}}])");
  // An empty batch gets a single error object rather than an array, and its id is null because
  // there is no request to take one from.
  EXPECT_EQ(inline_lines[2], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"빈 배치예요."}})");
  ASSERT_EQ(calls.size(), 2u) << run.out;
  // Sorting by the id's text puts "h" before "s", so calls[0] is get_health and calls[1] is
  // get_scene whichever finished first.
  std::sort(calls.begin(), calls.end(),
            [](const json::Value& a, const json::Value& b) { return text(at(a, {"id"})) < text(at(b, {"id"})); });
  EXPECT_EQ(text(at(calls[0], {"id"})), text(json::Value("h")));
  EXPECT_EQ(text(at(calls[0], {"result", "isError"})), text(json::Value(false))) << text(calls[0]);
  EXPECT_EQ(text(at(calls[1], {"id"})), text(json::Value("s")));
  EXPECT_EQ(text(at(calls[1], {"result", "structuredContent", "error", "code"})), text(json::Value("SCENE_NOT_FOUND")))
      << text(calls[1]);

  // A wrong token is the API's own refusal, passed on as the tool result.
  const ProgramRun refused = run_plimo(dir_, {"--data-dir", data.string(), "--token", " nope ", "mcp"}, {},
                                       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get_state"}})"
                                       "\n");
  // The refusal belongs to the call, not to the program, so the exit status stays 0. This run also
  // sends no initialize first, and the call is answered all the same.
  EXPECT_EQ(refused.status, 0) << refused.err;
  auto answer = json::parse(refused.out);
  ASSERT_TRUE(answer) << refused.out;
  EXPECT_EQ(text(at(*answer, {"result", "isError"})), text(json::Value(true)));
  EXPECT_EQ(text(at(*answer, {"result", "structuredContent", "error", "code"})), text(json::Value("UNAUTHORIZED")));
}

// A take that a Blender character refuses (its default export scales the Armature): the command
// line's JSON and the MCP tool's answer carry each issue's code beside its text, and the text mode
// prints them after the message.
TEST_F(McpProgram, ExportRefusalsCarryTheIssueCodes) {
  std::string why;
  // An empty path means the character files could not be made, with the reason left in why. The
  // two files used below are default.fbx, which must be refused, and units.fbx, which must be
  // accepted.
  const fs::path characters = test_signal_characters({"units:", "default:default"}, "export-characters", why);
  ASSERT_FALSE(characters.empty()) << why;
  // The take is on disk before the instance starts, so the test does not depend on a running
  // instance noticing a new file.
  ASSERT_TRUE(write_test_signal_take(data / "recordings" / "Signal.ptk", 12));
  ASSERT_EQ(instance.start(dir_, data), "");
  const std::string character = (characters / "default.fbx").string();
  const std::string message =
      "캐릭터 FBX의 Armature 위치와 스케일을 먼저 적용(Apply Transform)해 주세요 (Blender: FBX 내보내기의 Apply "
      "Scalings를 \"FBX Units Scale\"로)";
  // The expected issue list is built once and compared as whole text with both the command line's
  // JSON and the tool's answer. An extra issue or an extra member in either would fail. Building
  // it through the JSON writer also escapes the quotes inside the message.
  json::Object issue;
  issue.insert_or_assign("file", "Signal.ptk");
  issue.insert_or_assign("code", "ROOT_TRANSFORM");
  issue.insert_or_assign("message", message);
  const std::string issues = text(json::Value(json::Array{json::Value(std::move(issue))}));

  // With --json the error is read from standard output, while the text mode below is checked on
  // standard error. Both end with status 1, unlike the mcp run, which ends with 0 and carries the
  // refusal in its result.
  const ProgramRun cli = run({"--json", "takes", "export", "Signal", "--format", "fbx", "--character", character});
  EXPECT_EQ(cli.status, 1) << cli.err;
  auto answer = json::parse(cli.out);
  ASSERT_TRUE(answer) << cli.out;
  EXPECT_EQ(text(at(*answer, {"error", "code"})), text(json::Value("EXPORT_FAILED"))) << cli.out;
  EXPECT_EQ(text(at(*answer, {"error", "details", "issues"})), issues) << cli.out;

  const ProgramRun said = run({"takes", "export", "Signal", "--format", "fbx", "--character", character});
  EXPECT_EQ(said.status, 1);
  EXPECT_NE(said.err.find("\"code\":\"ROOT_TRANSFORM\""), std::string::npos) << said.err;

  json::Object arguments;
  arguments.insert_or_assign("take", "Signal");
  arguments.insert_or_assign("format", "fbx");
  arguments.insert_or_assign("character", character);
  json::Object params;
  params.insert_or_assign("name", "export_take");
  params.insert_or_assign("arguments", std::move(arguments));
  json::Object call;
  call.insert_or_assign("jsonrpc", "2.0");
  call.insert_or_assign("id", 1);
  call.insert_or_assign("method", "tools/call");
  call.insert_or_assign("params", std::move(params));
  // Messages are separated by line feeds, so the request is written compactly on one line and
  // closed with one.
  const ProgramRun mcp = run({"mcp"}, {}, text(json::Value(std::move(call))) + "\n");
  EXPECT_EQ(mcp.status, 0) << mcp.err;
  auto reply = json::parse(mcp.out);
  ASSERT_TRUE(reply) << mcp.out;
  EXPECT_EQ(text(at(*reply, {"result", "isError"})), "true") << mcp.out;
  EXPECT_EQ(text(at(*reply, {"result", "structuredContent", "error", "details", "issues"})), issues) << mcp.out;
  // Must come before the accepted export, which writes this same file name. Here it shows that the
  // three refused exports left nothing behind.
  EXPECT_FALSE(fs::exists(data / "recordings" / "Signal_retargeted.fbx"));

  // The file exported with "FBX Units Scale" takes the take.
  const ProgramRun fits =
      run({"takes", "export", "Signal", "--format", "fbx", "--character", (characters / "units.fbx").string()});
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_TRUE(fs::exists(data / "recordings" / "Signal_retargeted.fbx"));
}

// The whole-scene tool takes the checks of every actor edit and of the scene (one id per actor):
// each of these is refused with its reason, and the scene file stays as it was.
TEST_F(McpProgram, PutCurrentSceneTakesTheActorChecks) {
  // Two actors that differ in id, name and output port. The duplicate id case needs the second
  // one: it gives Mina the id 2 that Joon already has.
  core::Scene stage;
  stage.name = "Stage";
  core::Actor actor = core::actor_default();
  actor.id = 1;
  actor.name = "Mina";
  actor.outputs = {core::OutputTarget{std::string("127.0.0.1"), 39601}};
  core::Actor other = actor;
  other.id = 2;
  other.name = "Joon";
  other.outputs = {core::OutputTarget{std::string("127.0.0.1"), 39602}};
  stage.actors = {actor, other};
  const fs::path file = core::scene_file_path(data / "scenes", "Stage");
  // The scene is saved before the start because the instance is told to open it by name. The bytes
  // read next are what the file is compared with at the end.
  ASSERT_TRUE(core::scene_save(file, stage));
  const std::string before = slurp(file);
  ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}), "");

  // One edit to the first actor: the member to replace, its new value, and the exact message that
  // must refuse it.
  struct Case {
    std::string key;
    json::Value value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"name", std::string(600, 'x'),
       "액터 'xxxxxxxxxxxxxxxxxxxxxxxx…'의 이름이 너무 길어서 녹화 파일을 만들 수 없어요"},
      {"name", "  ", "액터 이름을 적어 주세요."},
      {"outputs", *json::parse(R"([{"port":0}])"), "출력 포트는 1부터 65535 사이로 적어 주세요."},
      {"outputs", *json::parse(R"([{"host":"999.999.1.1","port":39601}])"),
       "출력 주소 '999.999.1.1'은(는) 쓸 수 없는 주소예요. IP 주소(예: 192.168.0.10)나 컴퓨터 이름을 적어 주세요."},
      // Two actors with one id, and a Rigwise block whose body is not the actor's own slot.
      {"id", json::Value(std::uint64_t{2}), "액터 id 2이(가) 겹쳐요: 'Mina', 'Joon'. 액터마다 다른 id를 적어 주세요."},
      {"rigwise", *json::parse(R"({"human":1,"character":"/c.fbx"})"),
       "1번 액터는 Rigwise를 켰지만 몸 소스가 이 액터의 Rigwise 슬롯이 아니에요. 몸 소스를 rigwise 1번으로 적어 "
       "주세요."},
      // Amplifications no 32-bit float holds, said as the API and the command line say them.
      {"face_amplify", 1e39, "본문이 맞지 않아요: face_amplify는 -3.4e38에서 3.4e38 사이여야 해요."},
      {"finger_amplify", json::Value(), "본문이 맞지 않아요: finger_amplify는 유한한 수여야 해요."},
      {"finger_model", "nope.json",
       "손가락 모델 'nope.json'을(를) models 폴더에서 찾지 못했어요. 있는 모델 파일 이름을 적거나 비워서 기본 모델을 "
       "써 주세요."},
  };
  // The initialize request has a text id, which is stored with its quotes in the map below and so
  // cannot collide with the numeric ids of the cases.
  std::string input =
      R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case starts again from the unchanged stage, so its request differs from the saved scene
    // in one member only and the refusal can be put down to that member.
    json::Value scene = core::scene_to_value(stage);
    // This refers into scene, so the edit has to be finished before scene is moved into the
    // arguments below.
    json::Value& a = (*scene.if_object()->find("actors")->if_array())[0];
    a.if_object()->insert_or_assign(cases[i].key, cases[i].value);
    json::Object arguments;
    arguments.insert_or_assign("scene", std::move(scene));
    json::Object params;
    params.insert_or_assign("name", "put_current_scene");
    params.insert_or_assign("arguments", std::move(arguments));
    json::Object call;
    call.insert_or_assign("jsonrpc", "2.0");
    // The case's index is the request id, which is how its answer is found again: case 3 is stored
    // and looked up under the text 3.
    call.insert_or_assign("id", i);
    call.insert_or_assign("method", "tools/call");
    call.insert_or_assign("params", std::move(params));
    input += text(json::Value(std::move(call))) + "\n";
  }
  const ProgramRun run = run_plimo(dir_, {"--data-dir", data.string(), "mcp"}, {}, input);
  EXPECT_EQ(run.status, 0) << run.err;
  // The requests share one run and their answers may come in any order, so they are gathered by id
  // instead of being matched by position.
  std::map<std::string, json::Value> answers;
  for (const std::string& line : lines_of(run.out)) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    // The id is read before the assignment moves the value away, so the key is taken from the
    // intact answer.
    answers[text(at(*v, {"id"}))] = std::move(*v);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // An id without an answer yields a null value here, so isError reads as null instead of true
    // and the check fails with that case's message.
    const json::Value& answer = answers[std::to_string(i)];
    EXPECT_EQ(text(at(answer, {"result", "isError"})), "true") << cases[i].message << text(answer);
    EXPECT_EQ(text(at(answer, {"result", "structuredContent", "error", "code"})),
              text(json::Value("VALIDATION_ERROR")));
    EXPECT_EQ(text(at(answer, {"result", "structuredContent", "error", "message"})),
              text(json::Value(cases[i].message)));
  }
  // Compared after the whole series, byte for byte, so a single refused edit that reached the file
  // would show.
  EXPECT_EQ(slurp(file), before);
}

// No instance is started in this test. It checks the exit status and the exact text of both
// outputs for an empty input, a plain ping and addresses that are turned down at the start.
TEST_F(McpProgram, StartAndEnd) {
  struct Case {
    std::vector<std::string> args;
    ProgramEnv env;
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  const std::string d = data.string();
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})"
                           "\n";
  // The ping is sent without an initialize before it and is still answered. In the cases with a
  // refused address the same ping must stay unanswered, which shows that the program ends before
  // serving its input.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n";
  const Case cases[] = {
      // Nothing on the input: nothing on the output, and a clean end.
      {{"--data-dir", d, "mcp"}, {}, "", 0, "", ""},
      {{"--data-dir", d, "mcp"}, {}, ping, 0, pong, ""},
      // Nothing is contacted before a tool call: an instance that is not running does not matter.
      {{"--data-dir", d, "--url", "http://127.0.0.1:1", "mcp"}, {}, ping, 0, pong, ""},
      {{"--data-dir", d, "--url", "http://127.0.0.2:9989", "mcp"},
       {},
       ping,
       1,
       "",
       "API 주소는 http://127.0.0.1:<포트>나 http://localhost:<포트> 꼴이어야 해요: http://127.0.0.2:9989\n"},
      {{"--data-dir", d, "mcp"},
       {{"PLIMO_API_URL", "https://127.0.0.1:9989"}},
       ping,
       1,
       "",
       "API 주소는 http://127.0.0.1:<포트>나 http://localhost:<포트> 꼴이어야 해요: https://127.0.0.1:9989\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_plimo(dir_, c.args, c.env, c.input);
    // The third argument labels the failure, so each case needs at least three arguments.
    EXPECT_EQ(run.status, c.status) << c.args[2] << " " << run.err;
    EXPECT_EQ(run.out, c.out) << c.args[2];
    EXPECT_EQ(run.err, c.err) << c.args[2];
  }
}

}  // namespace
}  // namespace plimo::app::test
