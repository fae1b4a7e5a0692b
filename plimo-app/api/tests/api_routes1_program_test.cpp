// The state, source, event, scene, actor and settings routes of a real `plimo headless` bridging
// VMC on loopback, read by raw requests, curl -N and the `eventsource` npm package.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/child.hpp"

namespace plimo::app::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = base::json;
using testing::Response;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::slurp;
using testsupport::wait_until;

// Runs one headless program per test and checks its HTTP routes from outside, by answers, by the
// files it leaves on disk and by the VMC messages it sends. SetUp writes settings and two scenes
// before the start, because the program is launched on that data folder with Stage open. Poses go
// in at vmc_port and come out at out, while call() sends requests with the port and token taken
// from the running instance. The tests in turn cover live state and actors, scene files and
// settings, and the event stream.
class HeadlessRoutes1 : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "run");
    data = dir_ / "data";
    core::Settings s = core::settings_default();
    s.api.port = testsupport::free_port();
    s.vmc_in.enabled = true;
    s.vmc_in.listeners = {core::VmcInListener{1, "In", vmc_port}};
    fs::create_directories(data / "scenes");
    ASSERT_TRUE(core::settings_save(data / "settings.json", s));
    core::Scene stage;
    stage.name = "Stage";
    stage.actors = {test::actor_on(1, core::SourceBackend::VmcIn, 1, {out.port})};
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), stage));
    core::Scene empty;
    empty.name = "Empty";
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Empty"), empty));

    // An empty string means the start succeeded. A failed ASSERT here leaves port and token unset,
    // and gtest then skips the test body but still runs TearDown.
    ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}), "");
    port = instance.port();
    token = instance.token();
  }
  // Runs even after SetUp failed, so the instance may not be running. It is stopped before the
  // base class tears down the folder it works in.
  void TearDown() override {
    if (instance.running()) {
      EXPECT_EQ(instance.stop(), 0);
    }
    TempDirTest::TearDown();
  }

  // Builds the request by hand. The content headers go out only with a body, and the length counts
  // bytes, not characters.
  Response call(std::string_view method, std::string_view target, std::string_view body = {}) const {
    std::string r = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
                    "\r\n";
    if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return testing::round_trip(port, r + "\r\n" + std::string(body));
  }
  // Gives the value as compact JSON, so a string keeps its quotes: the scene reads as "Stage" with
  // them. A path that is not there gives <missing>, which is not JSON and so cannot equal a real
  // value.
  static std::string at(const Response& r, std::initializer_list<std::string_view> keys) {
    const json::Value* v = r.at(keys);
    return v ? json::to_compact(*v) : std::string("<missing>");
  }

  // Declared first, so it is built before the ports, the receiver and the instance and destroyed
  // after them.
  testsupport::LoopbackOnly loopback;
  fs::path data;
  std::uint16_t vmc_port = testsupport::free_port();
  test::VmcReceiver out;
  test::HeadlessInstance instance;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(HeadlessRoutes1, LiveStateSourcesAndActors) {
  test::VmcPoser poser(vmc_port, 0.5f);
  // A hips message at the receiver shows that a pose made the whole way from vmc_port through the
  // actor to its output.
  ASSERT_TRUE(out.wait_message(test::is_hips, 30s));
  ASSERT_TRUE(wait_until([&] {
    return at(call("GET", "/v1/state?fields=actors&skeleton=on"), {"data", "actors"}).find("\"body_hz\":0.0") ==
           std::string::npos;
  }));
  Response r = call("GET", "/v1/state?fields=scene,sources");
  EXPECT_EQ(at(r, {"data", "scene"}), R"("Stage")");
  EXPECT_EQ(at(r, {"data", "sources", "vmc_in", "state"}), R"("connected")");
  r = call("GET", "/v1/sources");
  // The fragment stops after the state without a closing brace, so the entry may carry more
  // fields.
  EXPECT_NE(at(r, {"data", "sources"}).find(R"({"key":"vmc_in","label":"VMC 입력","enabled":true,"state":"connected")"),
            std::string::npos)
      << r.raw;
  r = call("GET", "/v1/actors");
  EXPECT_EQ(at(r, {"data", "scene"}), R"("Stage")");
  EXPECT_NE(at(r, {"data", "actors"}).find(R"("live":{"body_hz":)"), std::string::npos);

  // A second actor on the same port is refused, then allowed with its warning, then removed.
  const std::string clash = R"({"outputs":[{"host":"127.0.0.1","port":)" + std::to_string(out.port) + "}]}";
  r = call("PUT", "/v1/actors/2", clash);
  EXPECT_EQ(r.code(), "PORT_CONFLICT");
  EXPECT_EQ(r.message(), "출력 포트가 다른 액터와 겹쳐요: " + std::to_string(out.port) + " (액터 1)");
  // Dropping the first character removes the opening brace of clash, so both parts join into one
  // object: {"allow_conflict":true,"name":"Two","outputs":[...]}.
  r = call("PUT", "/v1/actors/2", R"({"allow_conflict":true,"name":"Two",)" + clash.substr(1));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(at(r, {"data", "created"}), "true");
  // Loads the file itself, which shows the new actor was already on disk when the answer came.
  EXPECT_EQ(core::scene_load(core::scene_file_path(data / "scenes", "Stage"))->actors.size(), 2u);
  EXPECT_EQ(at(call("GET", "/v1/actors/2"), {"data", "name"}), R"("Two")");
  EXPECT_EQ(at(call("DELETE", "/v1/actors/2"), {"data"}), R"({"deleted":2})");
  EXPECT_EQ(core::scene_load(core::scene_file_path(data / "scenes", "Stage"))->actors.size(), 1u);
}

TEST_F(HeadlessRoutes1, SceneFilesCurrentSceneAndSettings) {
  Response r = call("GET", "/v1/scenes");
  EXPECT_EQ(at(r, {"data", "current"}), R"("Stage")");
  // The blanks around the name are dropped, which is why the next requests reach it as Extra.
  EXPECT_EQ(call("POST", "/v1/scenes", R"({"name":" Extra "})").status, 200);
  EXPECT_EQ(at(call("POST", "/v1/scenes/Extra/duplicate"), {"data", "name"}), R"("Extra 복사본")");
  EXPECT_EQ(at(call("POST", "/v1/scenes/Extra/rename", R"({"new_name":"Moved"})"), {"data", "name"}), R"("Moved")");
  EXPECT_EQ(at(call("DELETE", "/v1/scenes/Moved"), {"data"}), R"({"deleted":"Moved"})");
  // The path decodes to the name with a blank on both sides. These are trimmed, so it still means
  // the open scene and is refused.
  EXPECT_EQ(call("DELETE", "/v1/scenes/%20Stage%20").code(), "SCENE_IN_USE");
  // A dot the file name drops makes another name: no scene has it.
  EXPECT_EQ(call("DELETE", "/v1/scenes/Stage.").code(), "SCENE_NOT_FOUND");
  EXPECT_EQ(at(call("GET", "/v1/scenes/Empty"), {"data", "scene", "name"}), R"("Empty")");

  r = call("GET", "/v1/scenes/current");
  const std::string revision = at(r, {"data", "revision"});
  const std::string scene = at(r, {"data", "scene"});
  // Both values are compact JSON already, so they are pasted in as they are; the revision brings
  // its own quotes.
  r = call("PUT", "/v1/scenes/current", R"({"scene":)" + scene + R"(,"revision":)" + revision + "}");
  ASSERT_EQ(r.status, 200) << r.raw;
  // An unchanged scene keeps its revision.
  EXPECT_EQ(at(r, {"data", "revision"}), revision);

  r = call("GET", "/v1/settings");
  const std::string settings_revision = at(r, {"data", "revision"});
  r = call("PATCH", "/v1/settings", R"({"patch":{"output":{"mirror":true}},"revision":)" + settings_revision + "}");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(core::settings_load(data / "settings.json")->output.mirror);
  // The patch above changed the settings, so the revision read before it is stale. Even an empty
  // patch is refused with it.
  EXPECT_EQ(call("PATCH", "/v1/settings", R"({"patch":{},"revision":)" + settings_revision + "}").code(),
            "REVISION_CONFLICT");

  // Stage is still open here, so switched is true. After the close below nothing is open, and
  // opening Stage again answers false.
  r = call("POST", "/v1/scenes/Empty/open");
  EXPECT_EQ(at(r, {"data"}), R"({"name":"Empty","switched":true,"saved":null})");
  EXPECT_EQ(at(call("POST", "/v1/scenes/current/close"), {"data"}), R"({"closed":true,"saved":null})");
  EXPECT_EQ(call("GET", "/v1/state").code(), "NO_SCENE_OPEN");
  EXPECT_EQ(at(call("POST", "/v1/scenes/Stage/open"), {"data"}), R"({"name":"Stage","switched":false,"saved":null})");
}

TEST_F(HeadlessRoutes1, EventStreamWithCurlAndEventSource) {
  const auto curl = testsupport::find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  test::VmcPoser poser(vmc_port, 0.5f);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/events";
  // The stream has no end of its own, so curl is cut off after 2 seconds. Its exit status 28 means
  // a timeout, and here that is the pass: the server kept the connection open.
  testsupport::RunResult r = testsupport::run_program(
      {curl->string(), "-sN", "--max-time", "2", "-H", "Authorization: Bearer " + token, url + "?fields=scene"}, dir_,
      {}, 30s);
  EXPECT_EQ(r.status, 28) << r.err;
  // The order is fixed at the start: a comment line with the topics, then the first state under id
  // 1, cut down to the scene by the fields query.
  EXPECT_TRUE(
      r.out.starts_with(": connected topics=state,log,sources\n\nid: 1\nevent: state\ndata: {\"scene\":\"Stage\"}\n\n"))
      << r.out;
  EXPECT_NE(r.out.find("event: sources\ndata: [{\"key\":\"chingmu\""), std::string::npos);

  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/sse_client.mjs";
  // The curl checks have already run by now; only the Node part is skipped.
  if (!fs::exists(script.parent_path() / "node_modules/eventsource")) {
    GTEST_SKIP() << "tests/node is not set up (scripts/setup runs npm ci)";
  }
  // The client reads states and the sources; opening the scene again logs a line for it.
  ChildOptions o;
  o.out = dir_ / "node.out";
  o.err = dir_ / "node.err";
  ChildProcess node(
      {"node", script.string(), url + "?interval_ms=50&skeleton=true", token, "state=2,log=1,sources=1", "30000"}, o);
  // The scene is opened again only once the client has written an event, so the stream is surely
  // connected when the log line is made.
  ASSERT_TRUE(
      wait_until([&] { return slurp(dir_ / "node.out").find("\"event\":\"sources\"") != std::string::npos; }, 30s))
      << slurp(dir_ / "node.out") << slurp(dir_ / "node.err");
  EXPECT_EQ(call("POST", "/v1/scenes/Stage/open").status, 200);
  EXPECT_EQ(node.wait_for(40s), 0) << slurp(dir_ / "node.out") << slurp(dir_ / "node.err");
  // Read again after the client has exited, so the text is complete.
  r.out = slurp(dir_ / "node.out");
  // The id is 1 again although curl's stream had one too: each connection counts from the start.
  EXPECT_NE(r.out.find(R"("event":"state","id":"1")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("skeleton":{"segments":)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("event":"log")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"({"done":true})"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace plimo::app::api
