// The system routes, the capabilities answer and the metrics over loopback against a running
// server with the real route table and a real runtime.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_routes3_support.hpp"
#include "plimo/app/api/catalogue.hpp"
#include "plimo/app/api/client.hpp"
#include "plimo/app/api/routes/schemas.hpp"
#include "plimo/app/api/routes/state.hpp"
#include "plimo/base/version.hpp"

namespace plimo::app::api::routes3 {
namespace {

using base::json::Value;
using platform::SocketAddr;
namespace json = base::json;

// Checks the system, model, capabilities and metrics answers of an API server that runs inside the
// test process. A test calls start() first, which sets the port and token that call() sends, and
// then open() where it needs a scene, which fills the runtime slot the server shares through the
// host. Answers are compared with what the test can see directly: its own paths and process id,
// the route table, and the engine's status. Many comparisons are on whole compact JSON text, so
// key order counts as much as values. The Catalogue test needs no server and calls the functions
// behind the capability list itself.
class SystemRoutes : public Routes3Test {};

// What changes from run to run, replaced so the rest can be compared whole.
std::string without_run_values(std::string text) {
  // `"pid":4711` becomes `"pid":P`, which is no longer valid JSON, so the result is good only for
  // comparing as text.
  text = std::regex_replace(text, std::regex(R"("pid":\d+)"), R"("pid":P)");
  text = std::regex_replace(text, std::regex(R"("uptime_ms":\d+)"), R"("uptime_ms":U)");
  return text;
}

// Quotes and escapes a string with the JSON writer, so a path with special characters still
// matches the served text.
std::string json_text(const std::string& s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

TEST_F(SystemRoutes, HealthNeedsNoTokenAndFollowsTheScene) {
  start();
  const std::string plain = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  Response r = testing::round_trip(port, plain);
  EXPECT_EQ(r.status, 200) << r.raw;
  // The instance is named by a mark of its token file, the same as a client reading that file
  // computes, and another file's is another.
  const std::string mark = api_instance_mark(server->token_path());
  ASSERT_EQ(mark.size(), 16u);
  // The test never writes this sibling file; its path alone has to give a different mark.
  EXPECT_NE(mark, api_instance_mark(server->token_path().parent_path() / "other.token"));
  EXPECT_EQ(data_text(r), R"({"ok":true,"api_version":"1","mode":"headless","scene_open":false,"save_failed":[],)"
                          R"("instance":")" +
                              mark + "\"}");

  core::Scene scene;
  scene.name = "Stage";
  // The scene is opened while the server is already running, so scene_open must follow the slot
  // and not the state at start.
  open(scene);
  r = testing::round_trip(port, plain);
  EXPECT_EQ(data_text(r), R"({"ok":true,"api_version":"1","mode":"headless","scene_open":true,"save_failed":[],)"
                          R"("instance":")" +
                              mark + "\"}");
}

// A change the API confirmed whose save fails is still answered as before, and shows in /health
// until a save succeeds (a folder where the file goes makes the write fail, for root too).
TEST_F(SystemRoutes, HealthShowsChangesASaveCouldNotWriteYet) {
  start();
  core::Scene scene;
  scene.name = "Stage";
  core::Settings settings = core::settings_default();
  settings.api.port = port;  // the server stays where it is
  open(scene, settings);
  std::filesystem::remove(paths.settings);
  // The child entry makes the folder non-empty, so it can't be replaced or removed like an empty
  // one.
  std::filesystem::create_directories(paths.settings / "in-the-way");
  // The new value is accepted in memory and answered with 200, although the file can't be written.
  Response patched = call("PATCH", "/v1/settings", R"({"patch":{"output":{"max_datagram":1200}}})");
  EXPECT_EQ(patched.status, 200) << patched.raw;
  const std::string plain = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  Response r = testing::round_trip(port, plain);
  EXPECT_EQ(text_at(r, {"data", "save_failed"}), R"(["settings"])") << r.raw;

  // The folder has to go first, or the save below would fail again.
  std::filesystem::remove_all(paths.settings);
  {
    // The guard is released at the closing brace, before the next request; a handler that needs
    // the same slot would otherwise wait on this thread.
    RuntimeGuard slot = host->lock_runtime();
    runtime_save_settings(**slot);
  }
  r = testing::round_trip(port, plain);
  EXPECT_EQ(text_at(r, {"data", "save_failed"}), "[]") << r.raw;
  // Reading the file back shows that the patched 1200 outlived the failed write and reached the
  // disk with the later save.
  auto saved = core::settings_load(paths.settings);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->output.max_datagram, 1200u);
}

TEST_F(SystemRoutes, InfoWithoutAndWithAScene) {
  start();
  Response r = call("GET", "/v1/system/info");
  ASSERT_EQ(r.status, 200) << r.raw;
  // The server runs in this process, so its pid is the test's own.
  EXPECT_EQ(text_at(r, {"data", "pid"}), std::to_string(::getpid()));
  // Checked here because without_run_values() hides the number in the comparison below.
  ASSERT_TRUE(r.at({"data", "uptime_ms"}) && r.at({"data", "uptime_ms"})->if_uint());
  const std::string api = R"({"port":)" + std::to_string(port) + R"(,"url":"http://127.0.0.1:)" + std::to_string(port) +
                          R"(","token_file":)" + json_text((paths.data_dir / "agent-api.token").string()) + "}";
  // The expected text is split around the scene, the one part that differs between the two
  // requests. P and U are the marks that without_run_values() puts in, and the version is a
  // literal that has to move with the program's.
  const std::string head =
      R"({"version":"1.2.6","api_version":"1","pid":P,"uptime_ms":U,"mode":"headless","data_dir":)" +
      json_text(paths.data_dir.string()) + R"(,"portable":false,"scene":)";
  const std::string tail = R"(,"account":{"signed_in":false},"api":)" + api + "}";
  EXPECT_EQ(without_run_values(data_text(r)), head + "null" + tail);

  core::Scene scene;
  scene.name = "무대 1";
  open(scene);
  r = call("GET", "/v1/system/info");
  EXPECT_EQ(without_run_values(data_text(r)), head + R"("무대 1")" + tail);
}

TEST_F(SystemRoutes, ModelFilesInByteOrder) {
  start();
  // SetUp made this folder. Without it the route has to answer with an empty list, not an error.
  std::filesystem::remove(paths.models);
  EXPECT_EQ(data_text(call("GET", "/v1/models")), R"({"models":[]})");
  std::filesystem::create_directories(paths.models);
  // Only two names pass: the extension is matched with its case, so c.JSON is left out, and .json
  // has nothing before the dot. In byte order B (0x42) comes before a (0x61), hence B.json first.
  for (const char* name : {"a.json", "B.json", "c.JSON", "d.txt", ".json"})
    testsupport::write_file(paths.models, name, "{}");
  EXPECT_EQ(data_text(call("GET", "/v1/models")), R"({"models":["B.json","a.json"]})");
}

// The addresses come from the server's probe; with the loopback-only switch it is not asked.
TEST_F(SystemRoutes, LocalAddressesThroughTheInjectedProbe) {
  std::mutex mu;
  std::vector<std::string> asked;
  const std::map<std::string, SocketAddr> answers = {
      {"8.8.8.8:80", *SocketAddr::parse("192.168.7.20:50000")},
      {"192.168.0.1:80", *SocketAddr::parse("192.168.7.20:50001")},
      {"10.0.0.1:80", *SocketAddr::parse("10.2.0.5:50002")},
  };
  ApiServerOptions options;
  // Records each target before answering, so the test can check which ones were asked and in what
  // order. The mutex is there because the server may call this from another thread.
  options.route_probe = [&](const SocketAddr& target) -> std::optional<SocketAddr> {
    std::lock_guard lock(mu);
    asked.push_back(target.to_string());
    auto it = answers.find(target.to_string());
    if (it == answers.end()) return std::nullopt;
    return it->second;
  };
  start(options);

  // The loopback-only switch is still on here, so the list is empty and, as the next check shows,
  // the probe was not called.
  EXPECT_EQ(data_text(call("GET", "/v1/system/local-ips")), R"({"ips":[]})");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(asked.empty());
  }
  {
    // Only the probe (a fake) is asked: nothing is opened off loopback meanwhile.
    testsupport::ScopedEnv everywhere("PLIMO_LOOPBACK_ONLY", nullptr);
    // Three probes give two addresses, in the order in which they were first seen.
    EXPECT_EQ(data_text(call("GET", "/v1/system/local-ips")), R"({"ips":["192.168.7.20","10.2.0.5"]})");
  }
  std::lock_guard lock(mu);
  // The exact list also proves that each target was asked once and that the earlier request added
  // nothing.
  EXPECT_EQ(asked, (std::vector<std::string>{"8.8.8.8:80", "192.168.0.1:80", "10.0.0.1:80"}));
}

TEST_F(SystemRoutes, CapabilitiesDescribeTheServedTable) {
  start();
  const Response first = call("GET", "/v1/capabilities");
  ASSERT_EQ(first.status, 200) << first.raw;
  const Response second = call("GET", "/v1/capabilities");
  // Two requests must give the same data, so nothing that changes from call to call may enter it.
  EXPECT_EQ(data_text(first), data_text(second));

  json::Value data = *first.at({"data"});
  json::Object& o = *data.if_object();
  // A copy, not a reference: the next line replaces the array inside `data`, and the entries are
  // still needed below.
  const json::Array operations = *o.find("operations")->if_array();
  // Emptying the list keeps the key in its place, so the rest of the answer can be compared as one
  // text.
  o.insert_or_assign("operations", json::Array());
  EXPECT_EQ(json::to_compact(data),
            R"({"api_version":"1","app_version":"1.2.6","auth":{"scheme":"Bearer","header":"Authorization",)"
            R"("token_file":"agent-api.token"},"browser_origin_allowed":false,)"
            R"("limits":{"body_bytes":1048576,"sse_clients":8},)"
            R"("envelope":{"ok":"{ok:true, data, ts}","error":"{ok:false, error:{code, message, details?}, ts}"},)"
            R"("operations":[],"events":{"path":"/v1/events","transport":"SSE","topics":["state","log","sources"]},)"
            R"("mcp":{"command":"plimo mcp","transport":"stdio"}})");

  // One entry per Json route, in table order, each the table's own values.
  std::vector<const Route*> json_routes;
  for (const Route& r : api_routes()) {
    if (r.handler.kind == RouteHandlerKind::Json) json_routes.push_back(&r);
  }
  // An ASSERT, since the loop uses one index for both lists.
  ASSERT_EQ(operations.size(), json_routes.size());
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const Route& r = *json_routes[i];
    const json::Object& e = *operations[i].if_object();
    // The entries are read by position below, so both the number of keys and their order are
    // fixed.
    ASSERT_EQ(e.size(), 8u);
    EXPECT_EQ(e[0].key, "name");
    EXPECT_EQ(*e[0].value.if_string(), r.name);
    EXPECT_EQ(e[1].key, "method");
    EXPECT_EQ(*e[1].value.if_string(), r.method);
    EXPECT_EQ(e[2].key, "path");
    EXPECT_EQ(*e[2].value.if_string(), r.path);
    EXPECT_EQ(e[3].key, "summary");
    EXPECT_EQ(*e[3].value.if_string(), r.summary);
    EXPECT_EQ(e[4].key, "input_schema");
    EXPECT_EQ(json::to_compact(e[4].value), json::to_compact(r.input_schema()));
    EXPECT_EQ(e[5].key, "annotations");
    EXPECT_EQ(json::to_compact(e[5].value), json::to_compact(mcp_tool_annotations(r.hint)));
    EXPECT_EQ(e[6].key, "requires_token");
    // The table stores the opposite: a public route is one that needs no token.
    EXPECT_EQ(*e[6].value.if_bool(), !r.is_public);
    EXPECT_EQ(e[7].key, "timeout_s");
    EXPECT_EQ(*e[7].value.if_uint(), r.timeout_s);
    // The table's non-Json routes were filtered out above, so neither of these two names may turn
    // up.
    EXPECT_NE(r.name, "stream_events");
    EXPECT_NE(r.name, "get_openapi");
  }
  EXPECT_EQ(*operations.front().if_object()->find("name")->if_string(), "get_health");
  EXPECT_FALSE(*operations.front().if_object()->find("requires_token")->if_bool());
}

TEST(Catalogue, AnnotationsAndEntriesOfEachHint) {
  // Idempotent and Change differ only in idempotentHint. Destructive counts as idempotent too:
  // clearing an already empty log changes nothing more.
  EXPECT_EQ(json::to_compact(mcp_tool_annotations(RouteHint::ReadOnly)),
            R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  EXPECT_EQ(json::to_compact(mcp_tool_annotations(RouteHint::Idempotent)),
            R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  EXPECT_EQ(json::to_compact(mcp_tool_annotations(RouteHint::Change)),
            R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false})");
  EXPECT_EQ(json::to_compact(mcp_tool_annotations(RouteHint::Destructive)),
            R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":false})");

  // The rows this server serves, as the capability list shows them.
  std::map<std::string, std::string> by_name;
  // Keyed by name, so the checks below don't depend on table order. at() throws on an unknown
  // name, which gtest reports as a failure.
  for (const json::Value& e : capability_operations(api_routes())) {
    by_name[*e.if_object()->find("name")->if_string()] = json::to_compact(e);
  }
  EXPECT_EQ(
      by_name.at("clear_logs"),
      R"({"name":"clear_logs","method":"DELETE","path":"/v1/logs","summary":"화면 로그를 비워요. 로그 파일은 그대로예요.",)"
      R"("input_schema":{"type":"object","properties":{},"required":[],"additionalProperties":false},)"
      R"("annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":false},)"
      R"("requires_token":true,"timeout_s":30})");
  // The longest capture the schema allows, 30 s, fits within the route's timeout of 60 s.
  EXPECT_EQ(by_name.at("capture_vmc"),
            R"({"name":"capture_vmc","method":"POST","path":"/v1/diag/vmc-capture",)"
            R"("summary":"UDP 포트에 들어오는 VMC를 잠시 받아 분석해요.","input_schema":{"type":"object",)"
            R"("properties":{"port":{"type":"integer","minimum":1,"maximum":65535},)"
            R"("seconds":{"type":"number","minimum":0.2,"maximum":30}},"required":["port"],)"
            R"("additionalProperties":false},"annotations":{"readOnlyHint":false,"destructiveHint":false,)"
            R"("idempotentHint":true,"openWorldHint":false},"requires_token":true,"timeout_s":60})");
  EXPECT_NE(by_name.at("run_self_test").find(R"("timeout_s":60)"), std::string::npos);
  EXPECT_NE(by_name.at("get_health").find(R"("requires_token":false)"), std::string::npos);
  EXPECT_EQ(by_name.count("stream_events"), 0u);
}

TEST_F(SystemRoutes, MetricsNeedAScene) {
  start();
  const Response r = call("GET", "/v1/metrics");
  // Without a scene the route answers 409 with an error code, not with zeros that could pass for a
  // silent bridge.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(text_at(r, {"ok"}), "false");
  EXPECT_EQ(text_at(r, {"error"}), R"({"code":"NO_SCENE_OPEN","message":"열린 씬이 없어요. 먼저 씬을 열어 주세요."})");
}

// Live VMC in, through the engine, out to a receiver: the metrics agree with the engine's own
// status taken around the request.
TEST_F(SystemRoutes, MetricsAgreeWithTheEngine) {
  start();
  test::VmcReceiver out;
  const std::uint16_t vmc_in_port = testsupport::free_port();
  core::Settings settings = core::settings_default();
  settings.vmc_in.enabled = true;
  settings.vmc_in.listeners = {core::VmcInListener{1, "In", vmc_in_port}};
  core::Scene scene;
  scene.name = "Stage";
  // The ids 4 and 9 differ from the positions 0 and 1, so an answer that gave an index as the id
  // would be caught.
  scene.actors = {test::actor_on(4, core::SourceBackend::VmcIn, 1, {out.port})};
  scene.actors.push_back(test::actor_on(9, core::SourceBackend::Optitrack, 1, {testsupport::free_port()}));
  scene.actors[1].enabled = false;
  open(scene, settings);
  test::VmcPoser poser(vmc_in_port, 0.5f);
  ASSERT_TRUE(out.wait_message(test::is_hips));
  // Waits on the engine's status and not on /v1/metrics: the pps check below needs the first
  // metrics request to come later.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto s = engine_status();
        return s->datagrams > 0 && !s->actors.empty() && s->actors[0].body_hz > 0.0f;
      },
      10s));

  // Traffic keeps flowing during the request, so exact equality can't be expected. The counters
  // only grow, so the served value must lie between the status read before and the one read after.
  const auto before = engine_status();
  const Response r = call("GET", "/v1/metrics");
  const auto after = engine_status();
  ASSERT_EQ(r.status, 200) << r.raw;
  const json::Object& d = *r.at({"data"})->if_object();
  std::vector<std::string> keys;
  for (const auto& m : d) keys.push_back(m.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"datagrams", "bytes", "pps", "send_errors", "last_send_error", "output_paused",
                                      "playback_active", "recording", "actors", "sources", "uptime_ms", "api"}));
  const std::uint64_t datagrams = *d.find("datagrams")->if_uint();
  EXPECT_GE(datagrams, before->datagrams);
  EXPECT_LE(datagrams, after->datagrams);
  const std::uint64_t bytes = *d.find("bytes")->if_uint();
  EXPECT_GE(bytes, before->bytes);
  EXPECT_LE(bytes, after->bytes);
  EXPECT_TRUE(d.find("pps")->is_null()) << "the first sample gives no rate";
  EXPECT_EQ(json::to_compact(*d.find("send_errors")), "0");
  EXPECT_TRUE(d.find("last_send_error")->is_null());
  EXPECT_EQ(json::to_compact(*d.find("output_paused")), "false");
  EXPECT_EQ(json::to_compact(*d.find("playback_active")), "false");
  EXPECT_EQ(json::to_compact(*d.find("recording")), "false");
  // The one connection is the request that is being answered.
  EXPECT_EQ(json::to_compact(*d.find("api")), R"({"connections":1,"sse_clients":0})");

  // The actors the engine knows, in its order, with its own values.
  const json::Array& actors = *d.find("actors")->if_array();
  ASSERT_EQ(actors.size(), after->actors.size());
  for (std::size_t i = 0; i < actors.size(); ++i) {
    const json::Object& a = *actors[i].if_object();
    const core::ActorStatus& e = after->actors[i];
    std::vector<std::string> names;
    for (const auto& m : a) names.push_back(m.key);
    EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "enabled", "body_hz", "face_hz", "hand_hz", "body_age_ms",
                                               "frames_sent", "on_playback", "rigwise_problem"}));
    EXPECT_EQ(*a.find("id")->if_uint(), e.id);
    EXPECT_EQ(*a.find("name")->if_string(), e.name);
    EXPECT_EQ(*a.find("enabled")->if_bool(), e.enabled);
    EXPECT_EQ(json::to_compact(*a.find("hand_hz")), "[0.0,0.0]");
    EXPECT_LE(*a.find("frames_sent")->if_uint(), e.frames_sent);
    // An actor that was not yet in the earlier status gets 0 as its lower bound, which also avoids
    // an index past the end.
    EXPECT_GE(*a.find("frames_sent")->if_uint(), before->actors.size() > i ? before->actors[i].frames_sent : 0);
  }
  ASSERT_FALSE(actors.empty());
  EXPECT_EQ(*actors[0].if_object()->find("id")->if_uint(), 4u);
  EXPECT_GT(actors[0].if_object()->find("body_hz")->as_f64(), 0.0);
  // The age must be a number here: if_uint() gives null for a JSON null.
  EXPECT_TRUE(actors[0].if_object()->find("body_age_ms")->if_uint() != nullptr);

  // Source states as words, in key order.
  std::string expected_sources = "{";
  for (const auto& [key, entry] : after->sources) {
    // The text starts as "{", so a size above 1 means that an entry is already there and a comma
    // has to come first.
    if (expected_sources.size() > 1) expected_sources += ",";
    expected_sources += json_text(key) + ":" + json_text(std::string(source_state_text(entry.state.kind)));
  }
  expected_sources += "}";
  EXPECT_EQ(json::to_compact(*d.find("sources")), expected_sources);
  // Comparing the two texts would also succeed if both were empty, so the expected text itself
  // must name the live source.
  EXPECT_NE(expected_sources.find(R"("vmc_in":"connected")"), std::string::npos) << expected_sources;

  // Once a sample is 200 ms old the rate is a number.
  Response again;
  // `again` lives outside the lambda so that the last body can be printed on failure. While the
  // rate is still null, is_number() is false and the polling goes on.
  EXPECT_TRUE(testsupport::wait_until([&] {
    again = call("GET", "/v1/metrics");
    const json::Value* pps = again.at({"data", "pps"});
    return pps && pps->is_number() && pps->as_f64() > 0.0;
  })) << again.body;
}

// A listener whose port another socket holds: the engine reports the source in error, the
// metrics name the state without its text.
TEST_F(SystemRoutes, MetricsShowASourceInErrorWithoutItsText) {
  start();
  // Port 0 lets the system choose a free port. `holder` stays open to the end of the test, so the
  // listener can't get that port at any time.
  auto holder = platform::UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(holder);
  const std::uint16_t taken = holder->local_addr()->port();
  core::Settings settings = core::settings_default();
  settings.vmc_in.enabled = true;
  settings.vmc_in.listeners = {core::VmcInListener{1, "In", taken}};
  core::Scene scene;
  scene.name = "Stage";
  // Opening the scene has to succeed although its listener can't bind; the failure shows only in
  // the source's state.
  open(scene, settings);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto s = engine_status();
        // The source may not be listed yet on the first polls, so a missing key counts as "not
        // yet" and is not dereferenced.
        auto it = s->sources.find("vmc_in");
        return it != s->sources.end() && it->second.state.is_error();
      },
      10s));
  const Response r = call("GET", "/v1/metrics");
  EXPECT_EQ(text_at(r, {"data", "sources"}), R"({"vmc_in":"error"})");
}

}  // namespace
}  // namespace plimo::app::api::routes3
