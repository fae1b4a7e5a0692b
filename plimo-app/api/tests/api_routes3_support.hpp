#pragma once
// Shared by the tests of the system, metrics, log, diagnostics, self-test and capture routes: a
// real runtime on a temporary data folder in the slot of a host like the headless one, the real
// local API server on a loopback port with the real route table, and requests over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/api/host.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/common/log_ring.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::app::api::routes3 {

using namespace std::chrono_literals;
using testing::Response;

// The headless host's behaviour on a data folder of the test's: a full-size log ring, the two
// slots, a signed-out account.
class Host final : public ApiHost {
 public:
  explicit Host(core::DataPaths paths) : paths_(std::move(paths)), logs_(log_ring_new(kLogRingCapacity)) {}
  const core::DataPaths& paths() const override { return paths_; }
  const std::shared_ptr<LogRing>& logs() const override { return logs_; }
  std::string_view mode() const override { return "headless"; }
  RuntimeGuard lock_runtime() override { return RuntimeGuard(runtime_, std::unique_lock(runtime_mu_)); }
  PlaybackTakeGuard lock_playback_take() override { return PlaybackTakeGuard(take_, std::unique_lock(take_mu_)); }
  base::json::Value account_status() override {
    base::json::Object o;
    o.insert_or_assign("signed_in", false);
    return o;
  }
  void notify(RemoteChange) override {}

 private:
  core::DataPaths paths_;
  std::shared_ptr<LogRing> logs_;
  std::mutex runtime_mu_;
  std::unique_ptr<AppRuntime> runtime_;
  std::mutex take_mu_;
  std::optional<std::filesystem::path> take_;
};

class Routes3Test : public test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    std::filesystem::create_directories(paths.models);
    std::filesystem::create_directories(paths.logs);
    host = std::make_shared<Host>(paths);
  }
  void TearDown() override {
    if (server) {
      EXPECT_TRUE(api_server_shutdown(*server, 20s));
    }
    {
      RuntimeGuard slot = host->lock_runtime();
      rt = std::move(*slot);
    }
    RuntimeTest::TearDown();
  }

  void start(ApiServerOptions options = {}) {
    server = api_server_start(host, core::ApiSettings{true, 0}, options);
    port = testing::running_port(*server);
    ASSERT_NE(port, 0);
    token = server->token().value_or("");
    ASSERT_FALSE(token.empty());
  }

  // Writes the scene's file (and the settings, when given) and opens it in the host's slot.
  void open(const core::Scene& scene, const std::optional<core::Settings>& settings = std::nullopt) {
    if (settings) {
      ASSERT_TRUE(core::settings_save(paths.settings, *settings));
    }
    ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, scene.name), scene));
    RuntimeGuard slot = host->lock_runtime();
    auto opened = runtime_open_in_new(*slot, paths, scene.name, services);
    ASSERT_TRUE(opened) << opened.error();
  }

  // The open runtime's engine status.
  std::shared_ptr<const core::EngineStatus> engine_status() {
    RuntimeGuard slot = host->lock_runtime();
    return *slot ? (*slot)->engine.status() : nullptr;
  }

  // One request with the token over a new loopback connection.
  Response call(std::string_view method, std::string_view target, std::string_view body = {}) const {
    std::string r = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
                    "\r\n";
    if (!body.empty()) {
      r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return testing::round_trip(port, r + "\r\n" + std::string(body));
  }

  // The answer's data as compact text.
  static std::string data_text(const Response& r) {
    const base::json::Value* d = r.at({"data"});
    return d ? base::json::to_compact(*d) : std::string("<no data: ") + r.body + ">";
  }
  static std::string text_at(const Response& r, std::initializer_list<std::string_view> keys) {
    const base::json::Value* v = r.at(keys);
    return v ? base::json::to_compact(*v) : std::string("<missing>");
  }

  std::shared_ptr<Host> host;
  std::shared_ptr<ApiServer> server;
  std::uint16_t port = 0;
  std::string token;
};

}  // namespace plimo::app::api::routes3
