#pragma once
// Shared by the tests of the state, event, scene, actor and settings routes: a running local API
// server with the real route table over a temporary data folder, a host that keeps what it was
// told, and requests over loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/api/host.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::api::routes1 {

using namespace std::chrono_literals;
namespace json = base::json;
namespace fs = std::filesystem;
using testing::Response;

// A host over a data folder that remembers every change it is told of.
class RecordingHost : public ApiHost {
 public:
  explicit RecordingHost(const fs::path& data_dir) : paths_(core::data_paths_in(data_dir)), logs_(log_ring_new(5000)) {}
  ~RecordingHost() override { close(); }

  const core::DataPaths& paths() const override { return paths_; }
  const std::shared_ptr<LogRing>& logs() const override { return logs_; }
  std::string_view mode() const override { return "headless"; }
  RuntimeGuard lock_runtime() override { return RuntimeGuard(runtime_, std::unique_lock(runtime_mu_)); }
  PlaybackTakeGuard lock_playback_take() override { return PlaybackTakeGuard(take_, std::unique_lock(take_mu_)); }
  json::Value account_status() override { return json::Object{}; }
  void notify(RemoteChange change) override {
    std::lock_guard lock(notes_mu_);
    notes_.emplace_back(remote_change_name(change));
  }

  std::vector<std::string> notes() {
    std::lock_guard lock(notes_mu_);
    return notes_;
  }
  void clear_notes() {
    std::lock_guard lock(notes_mu_);
    notes_.clear();
  }
  // Shuts the open runtime down, if any.
  void close() {
    std::unique_ptr<AppRuntime> rt;
    {
      std::lock_guard lock(runtime_mu_);
      rt = std::move(runtime_);
    }
    if (rt) runtime_shutdown(std::move(rt));
  }

 private:
  core::DataPaths paths_;
  std::shared_ptr<LogRing> logs_;
  std::mutex runtime_mu_;
  std::unique_ptr<AppRuntime> runtime_;
  std::mutex take_mu_;
  std::optional<fs::path> take_;
  std::mutex notes_mu_;
  std::vector<std::string> notes_;
};

inline std::string compact(const json::Value& v) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.value(v);
  return out;
}

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// An object of the members, in order.
inline json::Value obj(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(std::string(k), v);
  return o;
}

// The keys of an object, in order.
inline std::vector<std::string> keys_of(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_object()) return out;
  for (const json::Member& m : *v->if_object()) out.push_back(m.key);
  return out;
}

class RoutesTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data = dir_ / "data";
    ASSERT_FALSE(core::create_private_dirs(data / "scenes"));
    host = std::make_shared<RecordingHost>(data);
    server = api_server_start(host, core::ApiSettings{true, 0});
    port = testing::running_port(*server);
    ASSERT_NE(port, 0);
    token = *server->token();
  }
  void TearDown() override {
    host->close();
    api_server_shutdown(*server, 10s);
    TempDirTest::TearDown();
  }

  const core::DataPaths& paths() const { return host->paths(); }

  // One request with the token (or another bearer); a body is sent as JSON.
  Response call_raw(std::string_view method, std::string_view target, std::optional<std::string_view> body,
                    std::optional<std::string_view> bearer = std::nullopt) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    req += "Authorization: Bearer " + std::string(bearer ? *bearer : token) + "\r\n";
    if (body) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    }
    req += "\r\n";
    if (body) req += *body;
    return testing::round_trip(running(), req);
  }
  Response call(std::string_view method, std::string_view target) { return call_raw(method, target, std::nullopt); }
  Response call_text(std::string_view method, std::string_view target, std::string_view body) {
    return call_raw(method, target, body);
  }
  Response call_json(std::string_view method, std::string_view target, const json::Value& body) {
    const std::string text = compact(body);
    return call_raw(method, target, std::string_view(text));
  }

  // The port the listener has now (a settings patch may move it).
  std::uint16_t running() const { return testing::running_port(*server); }

  // The answer's data (ok answers) as a value.
  static const json::Value& data_of(const Response& r) {
    static const json::Value none;
    const json::Value* d = r.at({"data"});
    return d ? *d : none;
  }

  void put_scene(const core::Scene& scene, std::string_view file_stem) {
    auto saved = core::scene_save(paths().scenes / (std::string(file_stem) + ".json"), scene);
    ASSERT_TRUE(saved) << saved.error().text();
  }
  core::Scene stored_scene(std::string_view file_stem) {
    auto loaded = core::scene_load(paths().scenes / (std::string(file_stem) + ".json"));
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : core::Scene{};
  }
  void put_settings(const core::Settings& s) {
    auto saved = core::settings_save(paths().settings, s);
    ASSERT_TRUE(saved) << saved.error().text();
  }

  // Opens the scene through the API and expects success.
  void open(std::string_view name) {
    const Response r = call("POST", "/v1/scenes/" + std::string(name) + "/open");
    ASSERT_EQ(r.status, 200) << r.raw;
  }

  // Runs fn on the open runtime under the host's lock.
  template <class F>
  auto with_runtime(F&& fn) {
    RuntimeGuard rt = host->lock_runtime();
    return fn(*rt);
  }

  testsupport::LoopbackOnly loopback;
  fs::path data;
  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<ApiServer> server;
  std::uint16_t port = 0;
  std::string token;
};

}  // namespace plimo::app::api::routes1
