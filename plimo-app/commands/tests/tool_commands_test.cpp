// The settings, source and tool commands against the window's real set-up (runtime, local API on
// loopback) in a temporary data folder: the settings file and the API listener agree after every
// settings_set, with and without a scene; the monitor counts what oscsend and the test signal
// sent and restarts on its own port; the log view, the folders and the bad addresses.
#include "plimo/app/commands/tool_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

#include "plimo/app/commands/gui_host.hpp"
#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"

namespace plimo::app::test {
namespace {

using api::testing::round_trip;
using commands::CommandResult;
namespace json = base::json;
using std::chrono_literals::operator""s;

std::string text_of(const CommandResult& r) { return r ? base::json::to_compact(*r) : "error: " + r.error(); }

// A member of an object, null when absent.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Object* o = v.if_object();
  const json::Value* m = o != nullptr ? o->find(key) : nullptr;
  return m != nullptr ? *m : null;
}
std::string str(const json::Value& v) { return v.if_string() != nullptr ? *v.if_string() : "(not text)"; }
std::size_t len(const json::Value& v) { return v.if_array() != nullptr ? v.if_array()->size() : 0; }

class NoEvents final : public commands::EventSink {
 public:
  void emit(std::string_view, const std::string&) override {}
};

class ToolCommands : public RuntimeTest {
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
    auto started = commands::GuiSession::start(state, std::make_shared<NoEvents>(), o);
    ASSERT_TRUE(started) << started.error();
    session = std::move(*started);
  }
  void TearDown() override {
    (void)commands::monitor_stop(state);
    (void)commands::test_signal_stop(state);
    if (session) session->end();
    {
      api::RuntimeGuard slot = state.lock_runtime();
      if (*slot) runtime_shutdown(std::move(*slot));
    }
    RuntimeTest::TearDown();
  }
  core::Settings file_settings() {
    auto loaded = core::settings_load(paths.settings);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : core::Settings{};
  }
  // The API answers on `port` (with the token), the way the command-line client finds it.
  bool api_reachable(std::uint16_t port) {
    const auto r =
        round_trip(port, "GET /v1/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + *session->api()->token() + "\r\nContent-Length: 0\r\n\r\n");
    if (r.status != 200) ADD_FAILURE() << r.raw;
    return r.status == 200;
  }
  void open_scene() {
    core::Scene sc;
    sc.name = "Stage";
    ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Stage"), sc));
    ASSERT_EQ(text_of(commands::scene_open(state, "Stage")), "null");
  }
  json::Value stats() {
    auto r = commands::monitor_stats(state);
    EXPECT_TRUE(r);
    return r ? *r : json::Value();
  }
  static std::uint64_t count(const json::Value& report, std::string_view key) {
    const json::Value& v = at(report, key);
    return v.if_uint() != nullptr ? *v.if_uint() : 0;
  }
  // The monitor binds in its own thread: a datagram sent before that is lost. Probes until one has
  // been counted, then sends a last one and clears the counts once that came (loopback keeps the
  // order, so no probe is counted after the reset).
  bool monitor_listens(std::uint16_t port) {
    auto send = [&](const char* address) {
      testsupport::run_program({"oscsend", "127.0.0.1", std::to_string(port), address, "i", "0"}, dir_);
    };
    const bool bound = testsupport::wait_until([&] {
      send("/probe");
      return testsupport::wait_until([&] { return count(stats(), "datagrams") > 0; }, std::chrono::milliseconds(200));
    });
    if (!bound) return false;
    send("/probe/last");
    return testsupport::wait_until([&] { return count(at(stats(), "addresses"), "/probe/last") == 1; }) &&
           text_of(commands::monitor_reset(state)) == "null";
  }

  AppState state;
  std::unique_ptr<commands::GuiSession> session;
};

TEST_F(ToolCommands, SettingsWithoutASceneAreSavedAndTheApiFollowsTheFile) {
  const std::uint16_t old_port = file_settings().api.port;
  ASSERT_TRUE(api_reachable(old_port));
  core::Settings next = file_settings();
  next.api.port = testsupport::free_port();
  next.output.max_face_rate = 45.0f;
  // No scene: the settings are kept in the file, so the client finds the instance on the new port.
  EXPECT_EQ(text_of(commands::settings_set(state, session->api().get(), next)), "null");
  EXPECT_EQ(file_settings().api.port, next.api.port);
  EXPECT_EQ(file_settings().output.max_face_rate, 45.0f);
  EXPECT_TRUE(api_reachable(next.api.port));
  EXPECT_EQ(api::api_info(*session->api()).port, next.api.port);
  EXPECT_NE(old_port, next.api.port);

  // Turned off and on again: the file says what the listener does every time.
  next.api.enabled = false;
  EXPECT_EQ(text_of(commands::settings_set(state, session->api().get(), next)), "null");
  EXPECT_FALSE(file_settings().api.enabled);
  EXPECT_FALSE(api::api_info(*session->api()).running);
  next.api.enabled = true;
  EXPECT_EQ(text_of(commands::settings_set(state, session->api().get(), next)), "null");
  EXPECT_TRUE(api_reachable(next.api.port));
}

TEST_F(ToolCommands, SettingsThatCannotWorkAreRefusedAndNotSaved) {
  const core::Settings before = file_settings();
  struct Case {
    std::function<void(core::Settings&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](core::Settings& s) { s.recording.fps = -5.0f; }, "error: 'recording.fps' fps는 1에서 240 사이여야 해요."},
      {[](core::Settings& s) {
         s.vmc_in.listeners = {{1, "a", 24621}, {2, "b", 24621}};
       },
       "error: 'vmc_in.listeners.1.port' 포트 24621은(는) VMC 입력 'a'도 쓰고 있어요. 입력마다 다른 포트를 골라 "
       "주세요."},
      {[](core::Settings& s) {
         s.vmc_in.listeners = {{1, "a", 24621}};
         s.fingers.listen_port = 24621;
       },
       "error: 'fingers.listen_port' 포트 24621은(는) VMC 입력 'a'('vmc_in.listeners.0.port')도 쓰고 있어요. 입력마다 "
       "다른 포트를 골라 주세요."},
  };
  for (const Case& c : cases) {
    core::Settings next = before;
    c.change(next);
    EXPECT_EQ(text_of(commands::settings_set(state, session->api().get(), next)), c.error);
    EXPECT_EQ(file_settings(), before);
  }
  open_scene();
  core::Settings next = file_settings();
  next.recording.fps = 100000.0f;
  EXPECT_EQ(text_of(commands::settings_set(state, session->api().get(), next)),
            "error: 'recording.fps' fps는 1에서 240 사이여야 해요.");
  api::RuntimeGuard rt = state.lock_runtime();
  EXPECT_EQ((*rt)->settings.recording.fps, before.recording.fps);
}

TEST_F(ToolCommands, SettingsWithASceneGoToTheRuntimeAndItsTickSavesThem) {
  open_scene();
  core::Settings next = file_settings();
  next.api.port = testsupport::free_port();
  ASSERT_EQ(text_of(commands::settings_set(state, session->api().get(), next)), "null");
  {
    api::RuntimeGuard rt = state.lock_runtime();
    EXPECT_EQ((*rt)->settings.api.port, next.api.port);
  }
  EXPECT_TRUE(api_reachable(next.api.port));
  // The session's tick writes the changed settings a moment later.
  EXPECT_TRUE(testsupport::wait_until([&] { return file_settings().api.port == next.api.port; }));
  // Unchanged settings change nothing.
  ASSERT_EQ(text_of(commands::settings_set(state, session->api().get(), next)), "null");
  EXPECT_TRUE(api_reachable(next.api.port));
}

TEST_F(ToolCommands, SourceReconnect) {
  EXPECT_EQ(text_of(commands::source_reconnect(state, "face")), "error: 열린 씬이 없습니다.");
  open_scene();
  // A key that names no source reconnects nothing, and says so as the API does.
  for (const char* key : {"Face", "nothing", ""}) {
    EXPECT_EQ(text_of(commands::source_reconnect(state, key)), "error: '" + std::string(key) + "' 소스는 없어요.")
        << key;
  }
  // Off in these settings: nothing starts, and the answer says so.
  for (const char* key : {"face", "vmc_in"}) {
    EXPECT_EQ(text_of(commands::source_reconnect(state, key)),
              "error: " + std::string(key) + " 소스가 꺼져 있어서 다시 연결하지 않았어요. 설정에서 먼저 켜 주세요.");
  }
  core::Settings on = file_settings();
  on.vmc_in.enabled = true;
  on.vmc_in.listeners.push_back(core::VmcInListener{1, "VMC In", testsupport::free_port()});
  ASSERT_EQ(text_of(commands::settings_set(state, session->api().get(), on)), "null");
  EXPECT_EQ(text_of(commands::source_reconnect(state, "vmc_in")), "null");
  api::RuntimeGuard rt = state.lock_runtime();
  EXPECT_TRUE((*rt)->vmc_in_source.has_value());
}

TEST_F(ToolCommands, MonitorCountsWhatOscsendSentAndRestartsOnItsOwnPort) {
  EXPECT_EQ(text_of(commands::monitor_stats(state)), "null");
  const std::uint16_t port = testsupport::free_port();
  ASSERT_EQ(text_of(commands::monitor_start(state, port)), "null");
  json::Value fresh = stats();
  EXPECT_EQ(count(fresh, "port"), port);
  EXPECT_TRUE(at(fresh, "error").is_null());
  EXPECT_TRUE(at(fresh, "last_packet_ms").is_null());
  EXPECT_EQ(base::json::to_compact(at(fresh, "packets")), "[]");
  ASSERT_TRUE(monitor_listens(port)) << base::json::to_compact(stats());

  constexpr int kSent = 5;
  for (int i = 0; i < kSent; ++i) {
    auto r = testsupport::run_program(
        {"oscsend", "127.0.0.1", std::to_string(port), "/VMC/Ext/Blend/Val", "sf", "Joy", "0.5"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return count(stats(), "datagrams") == kSent; }))
      << base::json::to_compact(stats());
  json::Value seen = stats();
  EXPECT_EQ(count(at(seen, "addresses"), "/VMC/Ext/Blend/Val"), static_cast<std::uint64_t>(kSent));
  EXPECT_EQ(len(at(seen, "packets")), static_cast<std::size_t>(kSent));

  // Started again on the same port: the old monitor lets go of it first.
  ASSERT_EQ(text_of(commands::monitor_start(state, port)), "null");
  ASSERT_TRUE(monitor_listens(port)) << base::json::to_compact(stats());
  ASSERT_TRUE(testsupport::run_program({"oscsend", "127.0.0.1", std::to_string(port), "/x", "i", "1"}, dir_).status ==
              0);
  ASSERT_TRUE(testsupport::wait_until([&] { return count(stats(), "datagrams") == 1; }));
  EXPECT_TRUE(at(stats(), "error").is_null()) << base::json::to_compact(stats());

  // A reset keeps the port, clears the counts.
  ASSERT_EQ(text_of(commands::monitor_reset(state)), "null");
  json::Value reset = stats();
  EXPECT_EQ(count(reset, "port"), port);
  EXPECT_EQ(count(reset, "datagrams"), 0u);
  EXPECT_TRUE(at(reset, "last_packet_ms").is_null());

  // The test signal, fed to the monitor, is counted too and stops when asked.
  ASSERT_EQ(text_of(commands::test_signal_start(state, " 127.0.0.1:" + std::to_string(port) + " ")), "null");
  EXPECT_EQ(text_of(commands::test_signal_running(state)), "true");
  ASSERT_TRUE(testsupport::wait_until([&] { return count(stats(), "datagrams") >= 10; }));
  EXPECT_EQ(text_of(commands::test_signal_stop(state)), "null");
  EXPECT_EQ(text_of(commands::test_signal_running(state)), "false");

  EXPECT_EQ(text_of(commands::monitor_stop(state)), "null");
  EXPECT_EQ(text_of(commands::monitor_stats(state)), "null");
  EXPECT_EQ(text_of(commands::monitor_stop(state)), "null");
  EXPECT_EQ(text_of(commands::monitor_reset(state)), "null");
}

TEST_F(ToolCommands, MonitorOnPortZeroIsRefusedAndStartsNothing) {
  EXPECT_EQ(text_of(commands::monitor_start(state, 0)), "error: 받을 포트는 1부터 65535 사이로 적어 주세요.");
  EXPECT_EQ(text_of(commands::monitor_stats(state)), "null");
}

TEST_F(ToolCommands, MonitorOnAHeldPortReportsTheBindFailure) {
  testsupport::LoopbackReceiver held;
  ASSERT_EQ(text_of(commands::monitor_start(state, held.addr.port())), "null");
  ASSERT_TRUE(testsupport::wait_until([&] { return !at(stats(), "error").is_null(); }));
}

TEST_F(ToolCommands, TestSignalAddresses) {
  const std::uint16_t port = testsupport::free_port();
  ASSERT_EQ(text_of(commands::test_signal_start(state, "127.0.0.1:" + std::to_string(port))), "null");
  for (const char* bad : {"127.0.0.1", "garbage", "", "localhost:39539", "127.0.0.1:70000", "1.2.3.4:-1"}) {
    EXPECT_EQ(text_of(commands::test_signal_start(state, bad)),
              "error: 주소는 IP:포트 형식으로 적어 주세요. 예: 127.0.0.1:39539")
        << bad;
  }
  // A refusal leaves the running signal running.
  EXPECT_EQ(text_of(commands::test_signal_running(state)), "true");
  // An IPv6 loopback address reads; whether a socket opens for it depends on the host.
  auto v6 = commands::test_signal_start(state, "[::1]:" + std::to_string(testsupport::free_port()));
  if (!v6) {
    EXPECT_FALSE(v6.error().empty());
  }
  EXPECT_EQ(text_of(commands::test_signal_running(state)), "true");
}

TEST_F(ToolCommands, LogView) {
  log_ring_push(*state.logs, 2, "plimo::a", "첫째");
  log_ring_push(*state.logs, 4, "plimo::b", "second");
  auto all = commands::logs_since(state, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(len(*all), 2u);
  const json::Value& last = (*all->if_array())[1];
  EXPECT_EQ(str(at(last, "message")), "second");
  const std::uint64_t newest = *at(last, "seq").if_uint();
  EXPECT_EQ(text_of(commands::logs_since(state, newest)), "[]");
  EXPECT_EQ(text_of(commands::logs_since(state, std::numeric_limits<std::uint64_t>::max())), "[]");
  EXPECT_EQ(text_of(commands::logs_clear(state)), "null");
  EXPECT_EQ(text_of(commands::logs_since(state, 0)), "[]");
}

TEST_F(ToolCommands, FoldersAddressesAndModels) {
  auto info = commands::app_info(state);
  ASSERT_TRUE(info);
  std::string keys;
  for (const auto& [k, v] : *info->if_object()) keys += std::string(k) + ",";
  EXPECT_EQ(keys, "version,data_dir,scenes_dir,logs_dir,portable,");
  EXPECT_EQ(str(at(*info, "version")), "1.2.6");
  EXPECT_EQ(str(at(*info, "scenes_dir")), paths.scenes.string());
  // Tests run loopback-only: the probe reports nothing.
  EXPECT_EQ(text_of(commands::local_ips()), "[]");
  std::filesystem::create_directories(paths.models);
  std::ofstream(paths.models / "hand.json") << "{}";
  EXPECT_EQ(text_of(commands::list_models(state)), R"(["hand.json"])");
  EXPECT_EQ(text_of(commands::open_path((dir_ / "nowhere").string())),
            "error: 폴더를 찾을 수 없어요: " + (dir_ / "nowhere").string());
}

}  // namespace
}  // namespace plimo::app::test
