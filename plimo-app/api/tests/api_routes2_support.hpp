#pragma once
// Shared by the tests of the take, playback, recording and output routes: a real runtime on a
// temporary data folder in the slot of a test host, the real route table behind a real server on
// a loopback port, and requests over loopback with the bearer token.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/recording/ptk.hpp"

namespace plimo::app::test {

namespace json = base::json;
using api::testing::Response;

// The compact text of a JSON value, for comparing whole answers.
inline std::string compact(const json::Value& v) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.value(v);
  return out;
}

// The compact text of the answer's "data" (empty when there is none).
inline std::string data_text(const Response& r) {
  const json::Value* d = r.at({"data"});
  return d ? compact(*d) : std::string();
}

// The error envelope's compact text without its time stamp: {"ok":false,"error":{...}}.
inline std::string error_text(const Response& r) {
  const json::Value* e = r.at({"error"});
  return e ? compact(*e) : std::string();
}

// The answer's "ok", none when it has none.
inline std::optional<bool> ok_of(const Response& r) {
  const json::Value* v = r.at({"ok"});
  if (!v || !v->if_bool()) return std::nullopt;
  return *v->if_bool();
}

inline std::string error_json(std::string_view code, std::string_view message) {
  json::Object e;
  e.insert_or_assign("code", std::string(code));
  e.insert_or_assign("message", std::string(message));
  return compact(json::Value(std::move(e)));
}

class ApiRoutes2Test : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    host = std::make_shared<api::testing::TestHost>(paths.data_dir);
    core::ApiSettings api;
    api.enabled = true;
    api.port = testsupport::free_port();
    server = api::api_server_start(host, api);
    ASSERT_TRUE(api::testing::eventually([&] { return api::testing::running_port(*server) != 0; }));
    port = api::testing::running_port(*server);
    token = server->token().value_or("");
  }
  void TearDown() override {
    if (server) api::api_server_shutdown(*server, std::chrono::seconds(30));
    if (host) {
      auto slot = host->lock_runtime();
      rt = std::move(*slot);
    }
    RuntimeTest::TearDown();
  }

  // A new runtime with these settings and scene, in the host's slot.
  void open(const core::Settings& settings, const core::Scene& scene) {
    start_new();
    runtime_apply_settings(*rt, settings);
    runtime_apply_scene(*rt, scene);
    auto slot = host->lock_runtime();
    *slot = std::move(rt);
  }
  // Shuts the open runtime down (its take saved) and leaves the slot empty.
  void close() {
    std::unique_ptr<AppRuntime> gone;
    {
      auto slot = host->lock_runtime();
      gone = std::move(*slot);
    }
    if (gone) runtime_shutdown(std::move(gone));
  }
  // Runs fn on the open runtime under the slot's lock.
  template <class F>
  auto with_runtime(F&& fn) {
    auto slot = host->lock_runtime();
    return fn(**slot);
  }
  core::EngineStatus engine_status() {
    return with_runtime([](AppRuntime& r) { return *r.engine.status(); });
  }
  bool engine_shows(const std::function<bool(const core::EngineStatus&)>& pred) {
    return testsupport::wait_until([&] { return pred(engine_status()); }, std::chrono::seconds(10));
  }

  // One request with the token; POST, PUT and PATCH always carry a length.
  Response call(std::string_view method, std::string_view path, std::optional<std::string_view> body = std::nullopt) {
    std::string req = std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n";
    if (body) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    } else if (method != "GET" && method != "DELETE") {
      req += "Content-Length: 0\r\n";
    }
    req += "\r\n";
    if (body) req += *body;
    return api::testing::round_trip(port, req);
  }
  Response post(std::string_view path, std::optional<std::string_view> body = std::nullopt) {
    return call("POST", path, body);
  }
  Response get(std::string_view path) { return call("GET", path); }

  std::shared_ptr<api::testing::TestHost> host;
  std::shared_ptr<api::ApiServer> server;
  std::uint16_t port = 0;
  std::string token;
};

// A scene of two actors on one VMC input listener, each sent to a receiver of its own.
class ApiLiveTest : public ApiRoutes2Test {
 protected:
  void SetUp() override {
    ApiRoutes2Test::SetUp();
    in_port = testsupport::free_port();
  }
  void TearDown() override {
    poser.reset();
    ApiRoutes2Test::TearDown();
  }

  core::Settings live_settings() {
    core::Settings s = core::settings_default();
    s.vmc_in.enabled = true;
    s.vmc_in.listeners = {core::VmcInListener{1, "In", in_port}};
    s.recording.dir = (dir_ / "takes").string();
    return s;
  }
  core::Scene live_scene() {
    core::Scene scene;
    scene.name = "Stage";
    scene.actors = {actor_on(1, core::SourceBackend::VmcIn, 1, {out[0].port}),
                    actor_on(2, core::SourceBackend::VmcIn, 1, {out[1].port})};
    return scene;
  }
  // The scene open with VMC arriving at both actors.
  void open_live() {
    open(live_settings(), live_scene());
    poser.emplace(in_port, 0.5f);
    for (auto& r : out) ASSERT_TRUE(r.wait_message(is_hips));
  }

  std::uint16_t in_port = 0;
  VmcReceiver out[2];
  std::optional<VmcPoser> poser;
};

// Expects a whole error answer: status, "ok" false, code and message exactly and no details.
#define EXPECT_API_ERROR(response, http_status, code, message)                                              \
  do {                                                                                                      \
    const auto& r_ = (response);                                                                            \
    EXPECT_EQ(r_.status, http_status) << r_.raw;                                                            \
    EXPECT_EQ(::plimo::app::test::ok_of(r_), std::optional<bool>(false)) << r_.raw;                         \
    EXPECT_EQ(::plimo::app::test::error_text(r_), ::plimo::app::test::error_json(code, message)) << r_.raw; \
  } while (0)

}  // namespace plimo::app::test
