// `plimo headless` as a real child process: the bridge and the local API until Ctrl+C, one
// instance per data folder, a port that another program holds, Ctrl+C with connections open,
// and curl as the client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plimo/app/api/client.hpp"
#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/platform/tcp.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using api::testing::RawClient;
using test::is_hips;
using test::Message;
using test::VmcPoser;
using test::VmcReceiver;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::slurp;
using testsupport::wait_until;

const std::string kStartLine = "창 없이 실행 중이에요 (씬: Stage). 멈추려면 Ctrl+C를 누르세요\n";
const std::string kAddressMark = "로컬 API 주소: http://127.0.0.1:";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// One `plimo headless` run with its output in files.
class Instance {
 public:
  Instance(const fs::path& dir, const fs::path& data, std::vector<std::string> extra = {},
           std::map<std::string, std::optional<std::string>> env = {}) {
    static int counter = 0;
    const std::string base = "headless" + std::to_string(counter++);
    out_ = dir / (base + ".out");
    err_ = dir / (base + ".err");
    std::vector<std::string> argv = {PLIMO_EXE, "--data-dir", data.string(), "headless"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildOptions o;
    o.env = test::program_env(dir);
    for (auto& [k, v] : env) o.env[k] = std::move(v);
    o.out = out_;
    o.err = err_;
    child_.emplace(std::move(argv), o);
  }
  ~Instance() {
    if (child_->running()) child_->stop(SIGKILL);
  }

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  bool wait_out(std::string_view text, std::chrono::milliseconds limit = 30s) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, limit);
  }
  // The API's port from the address line, once it was written; 0 when it did not come.
  std::uint16_t api_port() const {
    if (!wait_out(kAddressMark)) return 0;
    const std::string o = out();
    const std::size_t at = o.find(kAddressMark) + kAddressMark.size();
    return static_cast<std::uint16_t>(std::stoul(o.substr(at, o.find(',', at) - at)));
  }
  // Ctrl+C; the exit status (none when it did not end in time).
  std::optional<int> interrupt() { return child_->end_with(SIGINT, 60s); }
  std::optional<int> wait_for(std::chrono::milliseconds limit) { return child_->wait_for(limit); }

 private:
  fs::path out_, err_;
  std::optional<ChildProcess> child_;
};

class HeadlessProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "run");
    data = dir_ / "data";
  }

  // settings.json (VMC input on vmc_port, the API on `api_port`) and the scene "Stage" with one
  // actor from that input to `out`.
  void configure(const fs::path& folder, std::uint16_t api_port) {
    core::Settings s = core::settings_default();
    s.api.port = api_port;
    s.vmc_in.enabled = true;
    s.vmc_in.listeners = {core::VmcInListener{1, "In", vmc_port}};
    fs::create_directories(folder / "scenes");
    ASSERT_TRUE(core::settings_save(folder / "settings.json", s));
    core::Scene scene;
    scene.name = "Stage";
    scene.actors = {test::actor_on(1, core::SourceBackend::VmcIn, 1, {out.port})};
    ASSERT_TRUE(core::scene_save(core::scene_file_path(folder / "scenes", "Stage"), scene));
  }
  bool bridge_runs() {
    poser.emplace(vmc_port, 0.5f);
    const bool seen = out.wait_message([](const Message& m) { return is_hips(m) && m.nums[0] == 0.5f; }, 30s);
    poser.reset();
    return seen;
  }
  // curl's answer: the status line and headers, an empty line and the body.
  testsupport::RunResult curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "-i", "--max-time", "30"});
    return testsupport::run_program(std::move(args), dir_);
  }

  testsupport::LoopbackOnly loopback;
  fs::path data;
  std::uint16_t vmc_port = testsupport::free_port();
  VmcReceiver out;
  std::optional<VmcPoser> poser;
};

TEST_F(HeadlessProgram, BridgesAndServesUntilCtrlC) {
  configure(data, 0);
  Instance run(dir_, data, {"--scene", "Stage"});
  const std::uint16_t port = run.api_port();
  ASSERT_NE(port, 0) << run.out() << run.err();
  const std::string o = run.out();
  EXPECT_NE(o.find(" INFO " + kStartLine), std::string::npos) << o;
  const fs::path token_file = data / "agent-api.token";
  EXPECT_NE(o.find(kAddressMark + std::to_string(port) + ", 토큰 파일: " + token_file.string() + "\n"),
            std::string::npos)
      << o;
  EXPECT_EQ(mode_of(token_file), 0600u);
  const std::string token = trimmed(slurp(token_file));
  ASSERT_GE(token.size(), 32u);

  EXPECT_TRUE(bridge_runs());

  // curl as the client: the public health route, the token rules, an unknown path, a foreign
  // Host (DNS rebinding) and a web page's Origin.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string bearer = "Authorization: Bearer " + token;
  auto health = curl({base + "/health"});
  ASSERT_EQ(health.status, 0) << health.err;
  EXPECT_EQ(health.out.rfind("HTTP/1.1 200 ", 0), 0u) << health.out;
  EXPECT_NE(
      health.out.find(R"("data":{"ok":true,"api_version":"1","mode":"headless","scene_open":true,"save_failed":[],)"
                      R"("instance":")" +
                      api::api_instance_mark(token_file) + "\"}"),
      std::string::npos)
      << health.out;
  auto state = curl({"-H", bearer, base + "/v1/state"});
  EXPECT_EQ(state.out.rfind("HTTP/1.1 200 ", 0), 0u) << state.out;
  EXPECT_NE(state.out.find(R"("ok":true)"), std::string::npos) << state.out;
  for (const std::vector<std::string>& refused : {std::vector<std::string>{base + "/v1/state"},
                                                  std::vector<std::string>{"-H", bearer + "x", base + "/v1/state"}}) {
    auto r = curl(refused);
    EXPECT_EQ(r.out.rfind("HTTP/1.1 401 ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(R"("code":"UNAUTHORIZED")"), std::string::npos) << r.out;
  }
  auto missing = curl({"-H", bearer, base + "/v1/no-such-route"});
  EXPECT_EQ(missing.out.rfind("HTTP/1.1 404 ", 0), 0u) << missing.out;
  EXPECT_NE(missing.out.find(R"("ok":false)"), std::string::npos) << missing.out;
  auto rebinding = curl({"-H", "Host: plimo.example:" + std::to_string(port), "-H", bearer, base + "/v1/state"});
  EXPECT_EQ(rebinding.out.rfind("HTTP/1.1 400 ", 0), 0u) << rebinding.out;
  EXPECT_NE(rebinding.out.find(R"("code":"BAD_HOST")"), std::string::npos) << rebinding.out;
  auto page = curl({"-H", "Origin: http://plimo.example", "-H", bearer, base + "/v1/state"});
  EXPECT_EQ(page.out.rfind("HTTP/1.1 403 ", 0), 0u) << page.out;
  // None of the answers shows the token.
  for (const auto& r : {health, state, missing, rebinding, page}) EXPECT_EQ(r.out.find(token), std::string::npos);

  EXPECT_EQ(run.interrupt(), 0) << run.err();
  EXPECT_EQ(run.err(), "");
  EXPECT_NE(run.out().find("로컬 API를 닫았어요"), std::string::npos);
  EXPECT_FALSE(RawClient(port).connected());
  // The token is in its file only.
  for (const std::string& text : {run.out(), run.err(), slurp(data / "logs" / "plimo.log")}) {
    EXPECT_EQ(text.find(token), std::string::npos);
  }
  EXPECT_NE(slurp(data / "logs" / "plimo.log").find("로컬 API 주소: "), std::string::npos);
  // The settings' default finger model is the program's own: no scene open warns about it.
  EXPECT_EQ(run.out().find("손가락 모델"), std::string::npos) << run.out();
}

TEST_F(HeadlessProgram, OneInstancePerDataFolder) {
  configure(data, 0);
  Instance first(dir_, data);
  const std::uint16_t port = first.api_port();
  ASSERT_NE(port, 0) << first.out() << first.err();

  Instance second(dir_, data, {"--scene", "Stage"});
  EXPECT_EQ(second.wait_for(60s), 1);
  EXPECT_EQ(second.err(), "Error: 이 데이터 폴더로 Plimo Dozedide가 이미 실행 중이에요. 먼저 그쪽을 끝내 주세요.\n");
  EXPECT_EQ(second.out().find("창 없이 실행 중이에요"), std::string::npos) << second.out();
  EXPECT_EQ(second.out().find("씬 '"), std::string::npos) << second.out();

  // Another folder runs beside it, with no scene to open.
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  {
    core::Settings s = core::settings_default();
    s.api.port = 0;
    ASSERT_TRUE(core::settings_save(other / "settings.json", s));
  }
  Instance third(dir_, other);
  const std::uint16_t other_port = third.api_port();
  ASSERT_NE(other_port, 0) << third.out() << third.err();
  EXPECT_NE(third.out().find("창 없이 실행 중이에요 (씬: 없음). 멈추려면 Ctrl+C를 누르세요\n"), std::string::npos);

  // Both serve, the first as it did before the second start.
  for (std::uint16_t p : {port, other_port}) {
    auto r = api::testing::round_trip(p, "GET /v1/none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(r.status, 404) << p;
  }
  EXPECT_TRUE(bridge_runs());
  EXPECT_EQ(first.interrupt(), 0);
  EXPECT_EQ(third.interrupt(), 0);
}

TEST_F(HeadlessProgram, APortInUseLeavesTheEngineRunning) {
  auto held = platform::TcpListener::bind(platform::SocketAddr::v4_loopback(0), 8);
  ASSERT_TRUE(held);
  const std::uint16_t port = held->local_addr()->port();
  configure(data, port);
  Instance run(dir_, data, {"--scene", "Stage"});
  const std::string refusal =
      " WARN 로컬 API: 포트 " + std::to_string(port) + "를 다른 프로그램이 쓰고 있어요. 설정에서 포트를 바꿔 주세요.\n";
  ASSERT_TRUE(run.wait_out(refusal)) << run.out();
  EXPECT_NE(run.out().find(kStartLine), std::string::npos);
  EXPECT_EQ(run.out().find(kAddressMark), std::string::npos);

  // The engine runs on: frames go through, and the status line after 20 ticks counts them.
  poser.emplace(vmc_port, 0.5f);
  EXPECT_TRUE(out.wait_message([](const Message& m) { return is_hips(m) && m.nums[0] == 0.5f; }, 30s));
  EXPECT_TRUE(run.wait_out("개, 오류 0개; Actor 1[몸 ", 60s)) << run.out();
  EXPECT_EQ(run.out().find(" INFO 보낸 패킷 0개"), std::string::npos) << run.out();
  poser.reset();
  EXPECT_EQ(run.interrupt(), 0);
}

TEST_F(HeadlessProgram, CtrlCEndsRequestsStreamsAndSavesTheRecording) {
  configure(data, 0);
  Instance run(dir_, data, {"--scene", "Stage"});
  const std::uint16_t port = run.api_port();
  ASSERT_NE(port, 0) << run.out() << run.err();
  const std::string auth = "Authorization: Bearer " + trimmed(slurp(data / "agent-api.token")) + "\r\n";

  // A recording of the frames that come in.
  poser.emplace(vmc_port, 0.5f);
  ASSERT_TRUE(out.wait_message([](const Message& m) { return is_hips(m) && m.nums[0] == 0.5f; }, 30s));
  auto started = api::testing::round_trip(port, "POST /v1/recording/start HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                                                    "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_EQ(started.status, 200) << started.raw;
  const std::string take = started.str_at({"data", "recording", "take"});
  ASSERT_FALSE(take.empty()) << started.raw;
  // Frames for the take, as the instance counts them.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto now = api::testing::round_trip(port, "GET /v1/recording HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n");
        const base::json::Value* frames = now.at({"data", "recording", "frames"});
        return frames != nullptr && frames->as_f64() >= 5;
      },
      30s));

  // An event stream, a request whose head has not all come, and a connection that sent nothing.
  RawClient stream(port);
  ASSERT_TRUE(stream.send("GET /v1/events?topics=state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n"));
  ASSERT_NE(stream.read_until("event: state", 30s).find("event: state"), std::string::npos);
  RawClient half(port);
  ASSERT_TRUE(half.send("GET /v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  RawClient silent(port);
  ASSERT_TRUE(silent.connected());

  EXPECT_EQ(run.interrupt(), 0) << run.err();
  poser.reset();
  // Every connection ends with the instance: its clients see the end, not a hang.
  (void)stream.read_all(30s);
  EXPECT_EQ(half.read_all(30s).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(silent.read_all(30s), "");
  EXPECT_FALSE(RawClient(port).connected());
  const std::string o = run.out();
  EXPECT_NE(o.find("로컬 API를 닫았어요"), std::string::npos) << o;
  // The shutdown saved the recording that ran.
  std::vector<fs::path> takes;
  for (const auto& e : fs::recursive_directory_iterator(data / "recordings" / take)) {
    if (e.path().extension() == ".ptk") takes.push_back(e.path());
  }
  ASSERT_EQ(takes.size(), 1u) << o;
  EXPECT_GT(fs::file_size(takes[0]), 0u);
}

// What killed processes left in the data folder goes when an instance starts; what a running
// process still writes, and anything not named like the program's own temporary files, stays.
TEST_F(HeadlessProgram, TemporaryFilesOfKilledProcessesGoAtTheStart) {
  configure(data, 0);
  ChildProcess killed({"sleep", "600"});
  ASSERT_TRUE(killed.started());
  const std::string gone = std::to_string(killed.pid());
  killed.stop(SIGKILL);
  ChildProcess running({"sleep", "600"});
  ASSERT_TRUE(running.started());
  const std::string live = std::to_string(running.pid());
  const fs::path take = data / "recordings" / "Take";
  const std::vector<fs::path> left = {data / "scenes" / ("New.plimo-" + gone + "-0.json.tmp"),
                                      take / (".plimo-export-" + gone + "-0.tmp"), take / "A_1.ptk.gztmp"};
  // A user's file whose name only looks like a dead process's is no temporary file of ours.
  const std::vector<fs::path> kept = {take / (".plimo-export-" + live + "-0.tmp"), take / "A_1.ptk.raw",
                                      take / "readme.tmp", data / ("notes." + gone + "-0.json.tmp")};
  for (const fs::path& p : left) testsupport::write_file(p.parent_path(), p.filename().string(), "x");
  for (const fs::path& p : kept) testsupport::write_file(p.parent_path(), p.filename().string(), "x");

  Instance run(dir_, data);
  ASSERT_NE(run.api_port(), 0) << run.out() << run.err();
  for (const fs::path& p : left) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_NE(run.out().find("남아 있던 임시 파일을 지웠어요: " + p.string() + "\n"), std::string::npos) << run.out();
  }
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(run.interrupt(), 0) << run.err();
}

// The console log is coloured on a terminal only, and never with NO_COLOR: a log sent to a file
// holds plain text. `script` gives the program a terminal of its own.
TEST_F(HeadlessProgram, ColoursOnlyOnATerminalWithoutNoColor) {
  if (!testsupport::find_program("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  configure(data, 0);
  struct Case {
    std::string what;
    bool terminal;
    std::optional<std::string> no_color;
    bool coloured;
  };
  const std::string command =
      std::string("'") + PLIMO_EXE + "' --data-dir '" + data.string() + "' headless --scene Nope";
  for (const Case& c : {Case{"a file", false, std::nullopt, false}, Case{"a terminal", true, std::nullopt, true},
                        Case{"a terminal with NO_COLOR", true, "1", false}}) {
    SCOPED_TRACE(c.what);
    ChildOptions o;
    o.env = test::program_env(dir_);
    o.env["NO_COLOR"] = c.no_color;
    o.out = dir_ / "colour.out";
    o.err = dir_ / "colour.err";
    std::vector<std::string> argv = {PLIMO_EXE, "--data-dir", data.string(), "headless", "--scene", "Nope"};
    if (c.terminal) argv = {"script", "-q", "-e", "-c", command, "/dev/null"};
    ChildProcess run(std::move(argv), o);
    EXPECT_EQ(run.wait_for(60s), std::optional<int>(1));
    const std::string out = slurp(dir_ / "colour.out");
    EXPECT_NE(out.find("시작, 데이터 폴더: "), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured) << out;
  }
}

// The README's log filter: the program's targets lie under "plimo", and a target takes in those
// below it, so the API's requests show at debug while everything else shows from warn on.
TEST_F(HeadlessProgram, LogFilterByTarget) {
  const std::uint16_t api = testsupport::free_port();
  configure(data, api);
  Instance run(dir_, data, {"--scene", "Stage"}, {{"PLIMO_LOG", "warn,plimo::api=debug"}});
  const std::string base = "http://127.0.0.1:" + std::to_string(api);
  ASSERT_TRUE(wait_until([&] { return curl({base + "/health"}).out.rfind("HTTP/1.1 200 ", 0) == 0; }, 30s))
      << run.out() << run.err();
  EXPECT_TRUE(run.wait_out(" DEBUG API 요청 GET /health -> 200\n")) << run.out();
  EXPECT_EQ(run.interrupt(), 0) << run.err();
  const std::string out = run.out();
  EXPECT_NE(out.find(" INFO 로컬 API를 http://127.0.0.1:" + std::to_string(api) + "에서 열었어요\n"), std::string::npos)
      << out;
  // The start line is another target's, at info.
  EXPECT_EQ(out.find(kStartLine), std::string::npos) << out;
}

// `--scene` opens that scene, once, and not the one open last before it.
TEST_F(HeadlessProgram, TheNamedSceneIsTheOneOpenedAndOnlyOnce) {
  configure(data, 0);
  core::Scene other;
  other.name = "Other";
  ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Other"), other));
  auto opened = [](const std::string& out, const std::string& scene) {
    const std::string line = "씬 '" + scene + "'을(를) 열었어요";
    std::size_t n = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  for (const char* last : {"Stage", "Other"}) {
    SCOPED_TRACE(last);
    std::ofstream(data / "state.json", std::ios::trunc) << R"({"last_scene": ")" << last << "\"}\n";
    Instance run(dir_, data, {"--scene", "Stage"});
    ASSERT_NE(run.api_port(), 0) << run.out() << run.err();
    EXPECT_EQ(run.interrupt(), 0) << run.err();
    EXPECT_EQ(opened(run.out(), "Stage"), 1u) << run.out();
    EXPECT_EQ(opened(run.out(), "Other"), 0u) << run.out();
  }
  // A scene that is not there: nothing was opened before the refusal.
  Instance run(dir_, data, {"--scene", "Nope"});
  EXPECT_EQ(run.wait_for(60s), 1);
  EXPECT_EQ(opened(run.out(), "Stage"), 0u) << run.out();
}

TEST_F(HeadlessProgram, UnknownSceneEndsWithItsError) {
  configure(data, 0);
  Instance run(dir_, data, {"--scene", "Nope"});
  EXPECT_EQ(run.wait_for(60s), 1);
  EXPECT_EQ(run.err(), "Error: 'Nope' 씬이 없어요.\n");
  EXPECT_EQ(run.out().find("창 없이 실행 중이에요"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "agent-api.token"));
}

}  // namespace
}  // namespace plimo::app
