// The real `plimo --ui-bridge`: its guards (token, Host, Origin, loopback bind), commands as
// POSTs and events as a server-sent stream, the command-line client seeing what the bridge did
// and the reverse, concurrent opens leaving one runtime and no extra threads, and its end.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/window/ui_bridge.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::testing::RawClient;
using api::testing::Response;
using testsupport::slurp;
using testsupport::wait_until;

std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

class UiBridgeProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data = dir_ / "data";
    test::prepare_data_dir(data, testsupport::free_port());
    child.emplace(std::vector<std::string>{PLIMO_EXE, "--data-dir", data.string(), "--ui-bridge", "127.0.0.1:0"},
                  test::program_options(dir_, "bridge"));
    std::smatch m;
    const std::regex line(R"(http://127\.0\.0\.1:(\d+)/index\.html\?token=([0-9a-f]+))");
    ASSERT_TRUE(wait_until(
        [&] {
          out = slurp(dir_ / "bridge.out");
          return std::regex_search(out, m, line);
        },
        90s))
        << out << slurp(dir_ / "bridge.err");
    port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    token = m[2].str();
  }
  void TearDown() override {
    if (child && child->running()) child->stop(SIGTERM);
    TempDirTest::TearDown();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  Response request(const std::string& raw) { return api::testing::round_trip(port, raw); }
  Response invoke(const std::string& body, const std::string& extra_headers = "") {
    return request("POST /invoke HTTP/1.1\r\nHost: " + host() + "\r\nx-plimo-token: " + token +
                   "\r\nContent-Type: application/json\r\n" + extra_headers +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::string invoke_text(const std::string& body) {
    Response r = invoke(body);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body;
  }
  test::ProgramRun cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data.string()});
    return test::run_plimo(dir_, std::move(args));
  }

  fs::path data;
  std::optional<testsupport::ChildProcess> child;
  std::string out;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(UiBridgeProgram, RefusesWrongTokensForeignHostsAndOrigins) {
  const std::string body = R"({"cmd":"scenes_list","args":{}})";
  const std::string len = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST /invoke HTTP/1.1\r\nHost: " + host() + "\r\n" + len, 401},
      {"POST /invoke HTTP/1.1\r\nHost: " + host() + "\r\nx-plimo-token: " + token + "x\r\n" + len, 401},
      {"POST /invoke HTTP/1.1\r\nHost: " + host() + "\r\nx-plimo-token: \r\n" + len, 401},
      {"POST /invoke HTTP/1.1\r\nHost: evil.example\r\nx-plimo-token: " + token + "\r\n" + len, 403},
      {"POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:1\r\nx-plimo-token: " + token + "\r\n" + len, 403},
      {"POST /invoke HTTP/1.1\r\nx-plimo-token: " + token + "\r\n" + len, 403},
      {"POST /invoke HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://evil.example\r\nx-plimo-token: " + token +
           "\r\n" + len,
       403},
      {"POST /invoke HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: null\r\nx-plimo-token: " + token + "\r\n" + len, 403},
      {"GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 401},
      {"GET /events?token=nope HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 401},
      {"GET /index.html HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n", 403},
      {"GET /assets/../index.html HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404},
      {"GET /invoke HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 405},
      // The page itself, from our own address.
      {"GET /index.html HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n", 200},
      {"POST /invoke HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() + "\r\nx-plimo-token: " + token +
           "\r\n" + len,
       200},
  };
  for (const Case& c : cases) {
    Response r = request(c.request);
    EXPECT_EQ(r.status, c.status) << c.request << "\n" << r.raw;
  }
  // The refused calls did nothing, the accepted one answered.
  EXPECT_EQ(invoke_text(body), R"({"ok":true,"value":[]})");
}

TEST_F(UiBridgeProgram, CommandsAndEventsMeetTheCommandLine) {
  RawClient events(port);
  ASSERT_TRUE(events.connected());
  events.send("GET /events?token=" + token + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_NE(events.read_until(": ok").find("text/event-stream"), std::string::npos);

  EXPECT_EQ(invoke_text(R"({"cmd":"scene_create","args":{"name":"무대"}})"), R"({"ok":true,"value":"무대"})");
  EXPECT_EQ(invoke_text(R"({"cmd":"scene_open","args":{"name":"무대"}})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(
      invoke_text(R"({"cmd":"scene_open","args":{}})"),
      R"({"ok":false,"error":"invalid args `name` for command `scene_open`: command scene_open missing required key name"})");
  EXPECT_EQ(invoke_text(R"({"cmd":"no_such_command"})"), R"({"ok":false,"error":"Command no_such_command not found"})");

  test::ProgramRun status = cli({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("(gui)"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("무대"), std::string::npos) << status.out;
  test::ProgramRun listed = cli({"scenes"});
  EXPECT_NE(listed.out.find("무대"), std::string::npos) << listed.out;

  // The reverse: a scene made by the client reaches the page as "remote" and is in the list.
  ASSERT_EQ(cli({"scenes", "create", "Other"}).status, 0);
  EXPECT_NE(events.read_until("data: \"scenes\"").find("event: remote\ndata: \"scenes\"\n\n"), std::string::npos);
  EXPECT_NE(invoke_text(R"({"cmd":"scenes_list"})").find(R"("name":"Other")"), std::string::npos);

  // The open scene is neither deleted nor renamed, from the page or the client.
  EXPECT_EQ(invoke_text(R"({"cmd":"scene_delete","args":{"name":"무대"}})"),
            R"({"ok":false,"error":"열린 씬은 지울 수 없어요. 먼저 닫아 주세요."})");
  EXPECT_NE(cli({"scenes", "delete", "무대"}).status, 0);
  EXPECT_TRUE(fs::exists(data / "scenes" / "무대.json"));
}

TEST_F(UiBridgeProgram, ConcurrentOpensLeaveOneRuntimeAndNoExtraThreads) {
  for (const char* name : {"A", "B"}) {
    ASSERT_EQ(invoke_text(std::string(R"({"cmd":"scene_create","args":{"name":")") + name + "\"}}"),
              std::string(R"({"ok":true,"value":")") + name + "\"}");
  }
  ASSERT_EQ(invoke_text(R"({"cmd":"scene_open","args":{"name":"A"}})"), R"({"ok":true,"value":null})");
  const std::size_t settled = thread_count(child->pid());
  ASSERT_GT(settled, 0u);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> callers;
    callers.emplace_back([&] { invoke(R"({"cmd":"scene_open","args":{"name":"A"}})"); });
    callers.emplace_back([&] { invoke(R"({"cmd":"scene_open","args":{"name":"B"}})"); });
    callers.emplace_back([&] { invoke(R"({"cmd":"workspace_get"})"); });
    callers.emplace_back([&] { (void)cli({"scenes", "open", round % 2 == 0 ? "B" : "A"}); });
    for (auto& t : callers) t.join();
  }
  Response ws = invoke(R"({"cmd":"workspace_get"})");
  ASSERT_EQ(ws.status, 200);
  const std::string name = ws.str_at({"value", "scene_name"});
  EXPECT_TRUE(name == "A" || name == "B") << ws.body;
  test::ProgramRun status = cli({"status"});
  EXPECT_NE(status.out.find("씬 '" + name + "'"), std::string::npos) << status.out;
  // Every runtime but the open one is gone with its threads.
  EXPECT_TRUE(wait_until([&] { return thread_count(child->pid()) <= settled; }, 30s))
      << thread_count(child->pid()) << " > " << settled;
}

TEST_F(UiBridgeProgram, EndsWithZeroOnSigterm) {
  ASSERT_EQ(invoke_text(R"({"cmd":"scene_create","args":{"name":"S"}})"), R"({"ok":true,"value":"S"})");
  ASSERT_EQ(invoke_text(R"({"cmd":"scene_open","args":{"name":"S"}})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(child->end_with(SIGTERM, 60s), 0);
  EXPECT_NE(slurp(data / "logs" / "plimo.log").find(std::string(kEndingLog)), std::string::npos);
}

// A reload serves the page again: the live views the old page had on are gone with it, so the
// engine stops publishing skeletons until the new page turns its own view on.
TEST_F(UiBridgeProgram, AReloadEndsTheOldPagesLiveViews) {
  ASSERT_EQ(invoke_text(R"({"cmd":"scene_create","args":{"name":"L"}})"), R"({"ok":true,"value":"L"})");
  ASSERT_EQ(invoke_text(R"({"cmd":"scene_open","args":{"name":"L"}})"), R"({"ok":true,"value":null})");
  RawClient events(port);
  ASSERT_TRUE(events.connected());
  events.send("GET /events?token=" + token + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  std::string got = events.read_until(": ok");
  ASSERT_NE(got.find("text/event-stream"), std::string::npos) << got;
  // The events of `name` the stream sent from `from` on.
  auto count = [&](std::size_t from, std::string_view name) {
    const std::string line = "event: " + std::string(name) + "\n";
    std::size_t n = 0;
    for (std::size_t at = got.find(line, from); at != std::string::npos; at = got.find(line, at + 1)) ++n;
    return n;
  };
  // Reads on until `name` has come `times` times from `from` on (or a generous limit passed).
  auto read_for = [&](std::size_t from, std::string_view name, std::size_t times) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    char buf[4096];
    while (count(from, name) < times) {
      auto n = events.stream().read(buf, deadline);
      if (!n || *n == 0) return false;
      got.append(buf, *n);
    }
    return true;
  };

  ASSERT_EQ(invoke_text(R"({"cmd":"viewer_live","args":{"on":true}})"), R"({"ok":true,"value":null})");
  ASSERT_TRUE(read_for(got.size(), "skeletons", 1)) << got;

  ASSERT_EQ(request("GET /index.html?token=" + token + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").status, 200);
  // What was already on its way may still come; after two status ticks nothing more does.
  ASSERT_TRUE(read_for(got.size(), "telemetry", 2)) << got;
  const std::size_t settled = got.rfind("event: telemetry\n");
  ASSERT_TRUE(read_for(settled, "telemetry", 6)) << got.substr(settled);
  EXPECT_EQ(count(settled, "skeletons"), 0u) << got.substr(settled);

  // The new page's own view turns them on again.
  ASSERT_EQ(invoke_text(R"({"cmd":"viewer_live","args":{"on":true}})"), R"({"ok":true,"value":null})");
  EXPECT_TRUE(read_for(got.size(), "skeletons", 1)) << got.substr(settled);
}

// The page in Debian's chromium through playwright-core: a scene made in the page is listed by
// `plimo scenes`, one made by `plimo scenes create` shows in the page after "remote", the open
// scene's delete is refused with its text, an actor added on the Actors page is listed by
// `plimo actors`, a name too long for a take file is refused beside its field; any page error
// fails.
TEST_F(UiBridgeProgram, PagesInChromiumMeetTheCommandLine) {
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/ui-pages-check.mjs";
  if (!fs::exists(script.parent_path() / "node_modules/playwright-core") || !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core or chromium is not set up (scripts/setup)";
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html?token=" + token;
  testsupport::RunResult r = testsupport::run_program({"node", script.string(), url, PLIMO_EXE, data.string()}, dir_,
                                                      test::program_env(dir_), 300s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* step : {"page-made-scene-listed-by-cli", "cli-made-scene-shown-after-remote", "open-scene-kept",
                           "page-made-actor-listed-by-cli", "long-actor-name-refused-beside-the-field"}) {
    EXPECT_NE(r.out.find(std::string("{\"step\":\"") + step + "\""), std::string::npos) << step << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("problem"), std::string::npos) << r.out;
  // What the page did is in the files too.
  EXPECT_TRUE(fs::exists(data / "scenes" / "브라우저 씬.json"));
  EXPECT_TRUE(fs::exists(data / "scenes" / "CLI 씬.json"));
}

TEST(UiBridgeAddress, OnlyLoopbackIsBound) {
  EXPECT_TRUE(ui_bridge_address("127.0.0.1:0"));
  EXPECT_TRUE(ui_bridge_address("127.0.0.1:8123"));
  for (const char* bad : {"0.0.0.0:8123", "192.168.1.10:8123", "[::]:8123", "localhost:8123", "127.0.0.1", "", "x"}) {
    auto r = ui_bridge_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("--ui-bridge는 이 컴퓨터 안의 주소(127.0.0.1:포트)로만 열 수 있어요: ") + bad);
  }
}

TEST(UiBridgeAddressProgram, ANonLoopbackBindEndsWithTheText) {
  const fs::path dir = testsupport::make_temp_dir();
  test::ProgramRun r = test::run_plimo(dir, {"--data-dir", (dir / "data").string(), "--ui-bridge", "0.0.0.0:0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("--ui-bridge는 이 컴퓨터 안의 주소(127.0.0.1:포트)로만 열 수 있어요: 0.0.0.0:0"),
            std::string::npos)
      << r.out << r.err;
  testsupport::remove_temp_dir(dir);
}

}  // namespace
}  // namespace plimo::app::window
