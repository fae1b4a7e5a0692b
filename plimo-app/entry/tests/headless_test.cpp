// Headless mode inside the test process: the HeadlessHost's slots and notices, the start and
// status lines, the loop's pace on a manual clock, and the end with an event stream and a
// request still open while a recording runs.
#include "plimo/app/entry/headless.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plimo/app/api/auth.hpp"
#include "plimo/app/api/host_headless.hpp"
#include "plimo/app/testsupport/api_test_routes.hpp"
#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using api::HeadlessHost;
using api::RemoteChange;
using api::testing::LogCollector;
using api::testing::RawClient;
using api::testing::ScopedLogLevel;
using test::actor_on;
using test::is_hips;
using test::Message;
using test::VmcPoser;
using test::VmcReceiver;
using testsupport::wait_until;

class Headless : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    paths = core::data_paths_in(dir_ / "data");
    fs::create_directories(paths.scenes);
    fs::create_directories(paths.recordings);
    settings.api.port = 0;
    settings.vmc_in.enabled = true;
    settings.vmc_in.listeners = {core::VmcInListener{1, "In", vmc_port}};
  }
  void TearDown() override {
    poser.reset();
    if (run.host) headless_end(run, 0ms);
    TempDirTest::TearDown();
  }

  void write_config() {
    ASSERT_TRUE(core::settings_save(paths.settings, settings));
    core::Scene scene;
    scene.name = "Stage";
    scene.actors = {actor_on(1, core::SourceBackend::VmcIn, 1, {out.port})};
    ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Stage"), scene));
  }
  // The instance with the scene "Stage" open, serving `routes` on a port of the system's choice.
  void serve(std::span<const api::Route> routes = api::api_routes()) {
    auto rt = headless_open_runtime(paths, "Stage", runtime_services_default());
    ASSERT_TRUE(rt) << rt.error();
    api::ApiServerOptions options;
    options.routes = routes;
    run = headless_serve(paths, log_ring_new(64), std::move(*rt), nullptr, options);
    port = api::testing::running_port(*run.server);
    ASSERT_NE(port, 0);
  }
  std::string token() const { return run.server->token().value_or(""); }

  testsupport::LoopbackOnly loopback;
  ScopedLogLevel level{base::LogLevel::Info};
  core::DataPaths paths;
  core::Settings settings = core::settings_default();
  std::uint16_t vmc_port = testsupport::free_port();
  VmcReceiver out;
  std::optional<VmcPoser> poser;
  HeadlessRun run;
  std::uint16_t port = 0;
};

// ---------------------------------------------------------------------------------------------
// The host

TEST_F(Headless, HostSlotsAreSeparateAndHeldExclusively) {
  HeadlessHost host(paths, log_ring_new(4), nullptr, nullptr);
  EXPECT_EQ(host.mode(), "headless");
  EXPECT_EQ(host.paths().data_dir, paths.data_dir);
  ASSERT_TRUE(host.logs());

  std::optional<api::RuntimeGuard> runtime(host.lock_runtime());
  EXPECT_EQ(**runtime, nullptr);  // no scene open: a guard all the same
  EXPECT_EQ(host.mode(), "headless");
  // The take slot can be taken while the runtime slot is held ...
  std::thread([&] { *host.lock_playback_take() = fs::path("take.ptks"); }).join();
  EXPECT_EQ(*host.lock_playback_take(), fs::path("take.ptks"));
  // ... the runtime slot only once its guard is gone.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    api::RuntimeGuard again = host.lock_runtime();
    got.store(true);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  runtime.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST_F(Headless, NotifyWritesOneDebugLineAndNothingAboveDebug) {
  HeadlessHost host(paths, log_ring_new(4), nullptr, nullptr);
  const std::array<std::pair<RemoteChange, std::string>, 4> changes{{{RemoteChange::Workspace, "workspace"},
                                                                     {RemoteChange::Opened, "opened"},
                                                                     {RemoteChange::Closed, "closed"},
                                                                     {RemoteChange::Scenes, "scenes"}}};
  {
    ScopedLogLevel level(base::LogLevel::Info);
    LogCollector log;
    for (const auto& [change, text] : changes) host.notify(change);
    EXPECT_TRUE(log.lines().empty());
  }
  ScopedLogLevel level(base::LogLevel::Debug);
  LogCollector log;
  for (const auto& [change, text] : changes) host.notify(change);
  ASSERT_EQ(log.lines().size(), 4u);
  for (const auto& [change, text] : changes) {
    EXPECT_TRUE(log.has(base::LogLevel::Debug, "plimo::api::host", "API 변경 알림: " + text)) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// Start and status lines

TEST(HeadlessLines, StatusLineCountsAndRatesPerActor) {
  core::EngineStatus st;
  // Nothing after the counts without actors.
  EXPECT_EQ(headless_status_line(st), "보낸 패킷 0개, 오류 0개");
  st.datagrams = 123456;
  st.send_errors = 7;
  core::ActorStatus a;
  a.name = "Alice";
  a.body_hz = 119.6f;
  a.face_hz = 0.4f;
  core::ActorStatus b;
  b.name = "밥 B";
  b.body_hz = 60.0f;
  b.face_hz = 59.5f;  // halves go to even, as printf rounds
  st.actors = {a, b};
  EXPECT_EQ(headless_status_line(st), "보낸 패킷 123456개, 오류 7개; Alice[몸 120Hz 얼굴 0Hz] 밥 B[몸 60Hz 얼굴 60Hz]");
}

TEST_F(Headless, StartLineNamesTheSceneOrNone) {
  {
    // No scene files: the runtime keeps its untitled scene.
    auto rt = headless_open_runtime(paths, std::nullopt, runtime_services_default());
    ASSERT_TRUE(rt) << rt.error();
    EXPECT_EQ(headless_start_line(**rt), "창 없이 실행 중이에요 (씬: 없음). 멈추려면 Ctrl+C를 누르세요");
    (void)runtime_shutdown(std::move(*rt));
  }
  write_config();
  {
    auto rt = headless_open_runtime(paths, std::nullopt, runtime_services_default());
    ASSERT_TRUE(rt) << rt.error();
    EXPECT_EQ(headless_start_line(**rt), "창 없이 실행 중이에요 (씬: Stage). 멈추려면 Ctrl+C를 누르세요");
    (void)runtime_shutdown(std::move(*rt));
  }
  // A scene named on the command line that does not exist: its error, and nothing left running.
  const std::size_t engines = test::thread_ids("plimo-engine").size();
  auto missing = headless_open_runtime(paths, "Nope", runtime_services_default());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "'Nope' 씬이 없어요.");
  EXPECT_TRUE(wait_until([&] { return test::thread_ids("plimo-engine").size() == engines; }, 10s));
  EXPECT_TRUE(wait_until([] { return test::thread_ids(test::kVmcInThread).empty(); }, 10s));
}

// ---------------------------------------------------------------------------------------------
// Serving, ticking, ending

TEST_F(Headless, ServesTheRuntimeTicksAndEnds) {
  write_config();
  LogCollector log;
  serve(api::testing::test_routes());
  const api::ApiInfo info = api::api_info(*run.server);
  EXPECT_EQ(&run.server->host(), run.host.get());
  EXPECT_EQ(info.token_file, (paths.data_dir / "agent-api.token").string());
  EXPECT_TRUE(log.has(base::LogLevel::Info, "plimo::headless",
                      "로컬 API 주소: http://127.0.0.1:" + std::to_string(port) + ", 토큰 파일: " + info.token_file));
  const std::string tok = token();
  ASSERT_GE(tok.size(), 32u);

  // The bridge runs: VMC in, the actor's VMC out.
  poser.emplace(vmc_port, 0.5f);
  EXPECT_TRUE(out.wait_message([](const Message& m) { return is_hips(m) && m.nums[0] == 0.5f; }));

  // The status line on every 20th pass, and only then.
  for (int i = 0; i < 19; ++i) headless_tick(run);
  EXPECT_FALSE(log.any_contains("보낸 패킷 "));
  headless_tick(run);
  std::size_t lines = 0;
  for (const auto& l : log.lines()) {
    if (l.message.rfind("보낸 패킷 ", 0) != 0) continue;
    ++lines;
    EXPECT_EQ(l.target, "plimo::headless");
    EXPECT_NE(l.message.find("개; Actor 1[몸 "), std::string::npos) << l.message;
  }
  EXPECT_EQ(lines, 1u);

  // A request reaches the host through the server.
  auto health = api::testing::round_trip(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.str_at({"data", "mode"}), "headless");

  headless_end(run);
  EXPECT_FALSE(run.host);
  EXPECT_FALSE(run.server);
  EXPECT_TRUE(log.has(base::LogLevel::Info, "plimo::api::server", "로컬 API를 닫았어요"));
  EXPECT_FALSE(api::testing::RawClient(port).connected());
  EXPECT_TRUE(wait_until([] { return test::thread_ids(test::kVmcInThread).empty(); }, 10s));
  for (const auto& l : log.lines()) EXPECT_EQ(l.message.find(tok), std::string::npos) << l.message;
}

// Changes a save could not write show on the status line, at warning level, until one is saved.
TEST_F(Headless, TheStatusLineShowsChangesASaveCouldNotWrite) {
  write_config();
  LogCollector log;
  serve(api::testing::test_routes());
  fs::remove(paths.settings);
  fs::create_directories(paths.settings / "in-the-way");
  {
    api::RuntimeGuard slot = run.host->lock_runtime();
    AppRuntime& rt = **slot;
    core::Settings changed = rt.settings;
    changed.output.max_datagram = 1200;
    runtime_apply_settings(rt, changed);
    runtime_save_settings(rt);
    EXPECT_EQ(headless_save_note(rt), "; 저장하지 못한 변경이 있어요: 설정");
  }
  auto status_lines = [&] {
    std::vector<api::testing::LogCollector::Line> out;
    for (const auto& l : log.lines()) {
      if (l.message.rfind("보낸 패킷 ", 0) == 0) out.push_back(l);
    }
    return out;
  };
  for (int i = 0; i < 20; ++i) headless_tick(run);
  auto lines = status_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::LogLevel::Warn);
  const std::string note = "; 저장하지 못한 변경이 있어요: 설정";
  ASSERT_GE(lines[0].message.size(), note.size());
  EXPECT_EQ(lines[0].message.substr(lines[0].message.size() - note.size()), note) << lines[0].message;

  fs::remove_all(paths.settings);
  {
    api::RuntimeGuard slot = run.host->lock_runtime();
    runtime_save_settings(**slot);
    EXPECT_EQ(headless_save_note(**slot), "");
  }
  for (int i = 0; i < 20; ++i) headless_tick(run);
  lines = status_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, base::LogLevel::Info);
  EXPECT_EQ(lines[1].message.find("저장하지 못한"), std::string::npos) << lines[1].message;
}

TEST_F(Headless, LoopPassesEveryQuarterSecondUntilStopped) {
  write_config();
  serve();
  LogCollector log;
  base::ManualClock clock;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    headless_loop(run, stop, clock);
    ended.store(true);
  });
  // 20 passes of 250 ms: the status line once.
  for (unsigned i = 1; i <= 20; ++i) {
    ASSERT_TRUE(wait_until([&] { return clock.sleeps() == i; }, 10s)) << i;
    clock.advance(250ms);
  }
  ASSERT_TRUE(wait_until([&] { return clock.sleeps() == 21; }, 10s));
  EXPECT_TRUE(log.any_contains("보낸 패킷 "));
  stop.store(true);
  clock.advance(250ms);
  loop.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(run.ticks, 21u);
}

// A route that holds the runtime slot until told to let go: a request in progress when the
// instance ends.
std::atomic<bool> g_holding{false};
std::atomic<bool> g_release{false};

base::Result<base::json::Value, api::ApiError> hold_runtime(api::ApiServer& server, const api::ApiRequest&) {
  api::RuntimeGuard slot = server.host().lock_runtime();
  g_holding.store(true);
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!g_release.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  return base::json::Value(*slot != nullptr);
}

std::span<const api::Route> hold_routes() {
  static const std::array<api::Route, 2> table{
      api::testing::row("stream_events", "GET", "/v1/events", api::RouteHandler::of(&api::testing::events)),
      api::testing::row("hold", "POST", "/v1/hold", api::RouteHandler::of(&hold_runtime)),
  };
  return table;
}

TEST_F(Headless, EndClosesStreamsLetsRequestsFinishAndSavesTheRecording) {
  write_config();
  serve(hold_routes());
  poser.emplace(vmc_port, 0.5f);
  ASSERT_TRUE(out.wait_message([](const Message& m) { return is_hips(m) && m.nums[0] == 0.5f; }));
  {
    api::RuntimeGuard slot = run.host->lock_runtime();
    ASSERT_TRUE(runtime_start_recording(**slot, "ended", {1}, 60.0f));
  }
  // Frames for the take, as the engine counts them.
  ASSERT_TRUE(wait_until(
      [&] {
        api::RuntimeGuard slot = run.host->lock_runtime();
        return (*slot)->engine.status()->recording.frames >= 5;
      },
      30s));
  const std::string auth = "Authorization: Bearer " + token() + "\r\n";
  RawClient stream(port);
  ASSERT_TRUE(stream.send("GET /v1/events?topics=state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n"));
  ASSERT_NE(stream.read_until("event: state").find("event: state"), std::string::npos);
  g_holding.store(false);
  g_release.store(false);
  RawClient request(port);
  ASSERT_TRUE(request.send("POST /v1/hold HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n"));
  ASSERT_TRUE(wait_until([] { return g_holding.load(); }, 10s));

  std::atomic<bool> ended{false};
  std::thread end([&] {
    headless_end(run);
    ended.store(true);
  });
  // The stream ends with its listener; the request keeps the runtime, so the end waits for it.
  stream.read_all();
  EXPECT_FALSE(ended.load());
  g_release.store(true);
  const auto answer = request.response();
  EXPECT_EQ(answer.status, 200) << answer.raw;
  const base::json::Value* data = answer.at({"data"});
  ASSERT_NE(data, nullptr) << answer.raw;
  EXPECT_TRUE(data->if_bool() && *data->if_bool()) << answer.raw;  // the runtime was still there
  end.join();
  EXPECT_TRUE(ended.load());

  // The recording that ran was stopped and saved by the runtime's shutdown.
  std::vector<fs::path> takes;
  for (const auto& e : fs::recursive_directory_iterator(paths.recordings)) {
    if (e.path().extension() == ".ptk") takes.push_back(e.path());
  }
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_GT(fs::file_size(takes[0]), 0u);
}

}  // namespace
}  // namespace plimo::app
