// The diagnostics summary and the self-test over loopback against a running server with a real
// runtime: what they report agrees with the engine's own status, and the self-test sees the
// failures that are really there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "api_routes3_support.hpp"
#include "plimo/app/api/routes/diag.hpp"
#include "plimo/app/runtime/views/app_views.hpp"
#include "plimo/core/config/validate.hpp"

namespace plimo::app::api::routes3 {
namespace {

namespace json = base::json;
using platform::SocketAddr;

// Returns the string already quoted and escaped, so callers splice it into an expected JSON text
// without adding quotes of their own. A path with a backslash or a quote in it would otherwise not
// match the answer's raw text.
std::string json_text(const std::string& s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// Expected answers are built as raw JSON text rather than compared field by field, so key order,
// nulls and number formatting are pinned along with the values.
class DiagRoutes : public Routes3Test {
 protected:
  // The port appears twice, as a bare number and inside the url: port 5000 must give "port":5000
  // and a url ending in :5000.
  std::string api_text() const {
    return R"({"enabled":true,"port":)" + std::to_string(port) + R"(,"running":true,"url":"http://127.0.0.1:)" +
           std::to_string(port) + R"(","error":null,"token_file":)" +
           json_text((paths.data_dir / "agent-api.token").string()) + "}";
  }
  // The recordings folder is a parameter because the settings can move it; the other folders come
  // straight from the fixture's paths.
  std::string paths_text(const std::filesystem::path& recordings) const {
    return R"({"data":)" + json_text(paths.data_dir.string()) + R"(,"scenes":)" + json_text(paths.scenes.string()) +
           R"(,"recordings":)" + json_text(recordings.string()) + R"(,"models":)" + json_text(paths.models.string()) +
           R"(,"logs":)" + json_text(paths.logs.string()) + "}";
  }
};

// The uptime differs from run to run, so its digits become a fixed U: "uptime_ms":1234 turns into
// "uptime_ms":U. A quoted or negative value does not match the pattern and would still fail the
// comparison.
std::string without_uptime(std::string text) {
  return std::regex_replace(text, std::regex(R"("uptime_ms":\d+)"), R"("uptime_ms":U)");
}

// No scene is opened here, hence "scene":null. The settings file is changed while the server runs,
// so the later requests must reflect what is on disk at that moment, not what was there at start.
TEST_F(DiagRoutes, SummaryWithoutAScene) {
  start();
  Response r = call("GET", "/v1/diag/summary");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(without_uptime(data_text(r)),
            R"({"version":"1.2.6","mode":"headless","uptime_ms":U,"account":{"signed_in":false},"scene":null,"api":)" +
                api_text() + R"(,"paths":)" + paths_text(paths.recordings) + R"(,"recent_problems":[]})");

  // The configured recordings folder is honoured without a scene; an unreadable settings file
  // gives the default one.
  core::Settings settings = core::settings_default();
  // The padding is deliberate: the answer is expected to hold the folder with the blanks on both
  // sides trimmed.
  settings.recording.dir = "  " + (dir_ / "takes").string() + " ";
  ASSERT_TRUE(core::settings_save(paths.settings, settings));
  r = call("GET", "/v1/diag/summary");
  EXPECT_EQ(text_at(r, {"data", "paths", "recordings"}), json_text((dir_ / "takes").string()));
  // This overwrites the good file saved above. The answer must go back to the default folder
  // instead of repeating the "takes" folder from the previous request, and the request itself must
  // still succeed.
  testsupport::write_file(paths.data_dir, "settings.json", "{ broken");
  r = call("GET", "/v1/diag/summary");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text_at(r, {"data", "paths", "recordings"}), json_text(paths.recordings.string()));
}

TEST_F(DiagRoutes, RecentProblemsAreTheTenNewestWarningsAndErrors) {
  start();
  LogRing& ring = *host->logs();
  for (int i = 1; i <= 12; ++i) {
    log_ring_push(ring, i % 2 == 0 ? 4 : 3, "plimo_test", "문제 " + std::to_string(i));
    log_ring_push(ring, 2, "plimo_test", "정보 " + std::to_string(i));
  }
  // The newest entry of the ring, seq 25, is below warning level, so taking the last ten entries
  // without filtering would be noticed.
  log_ring_push(ring, 1, "plimo_test", "디버그");
  const Response r = call("GET", "/v1/diag/summary");
  const json::Array& problems = *r.at({"data", "recent_problems"})->if_array();
  ASSERT_EQ(problems.size(), 10u);
  for (std::size_t i = 0; i < problems.size(); ++i) {
    const json::Object& p = *problems[i].if_object();
    // The newest comes first: index 0 is problem 12 with seq 23, index 9 is problem 3 with seq 5.
    // Problems 1 and 2 are the ones dropped.
    const int n = 12 - static_cast<int>(i);
    EXPECT_EQ(*p.find("message")->if_string(), "문제 " + std::to_string(n));
    EXPECT_EQ(*p.find("level")->if_string(), n % 2 == 0 ? "error" : "warn");
    EXPECT_EQ(*p.find("seq")->if_uint(), static_cast<std::uint64_t>(2 * n - 1));
  }
  // The snapshot runs oldest first and holds 25 entries. Counting from its end come the debug line
  // (25), the last info line (24) and then problem 12 (23), hence size() - 3.
  const auto entries = log_ring_snapshot(ring);
  EXPECT_EQ(json::to_compact(problems[0]),
            json::to_compact(views::log_line_to_value(views::log_line_from_entry(entries[entries.size() - 3]))));

  // Clearing through the log route must empty this list too, which shows that both routes work on
  // the same ring.
  EXPECT_EQ(call("DELETE", "/v1/logs").status, 200);
  EXPECT_EQ(text_at(call("GET", "/v1/diag/summary"), {"data", "recent_problems"}), "[]");
}

// A scene with two actors on one port, fed over VMC input: the scene part agrees with the
// validation and with the engine's own status taken around the request.
TEST_F(DiagRoutes, TheScenePartAgreesWithTheEngine) {
  start();
  // The receiver has to exist before the scene is built, since its port is the output port given
  // to both actors.
  test::VmcReceiver out;
  const std::uint16_t vmc_in_port = testsupport::free_port();
  core::Settings settings = core::settings_default();
  settings.vmc_in.enabled = true;
  settings.vmc_in.listeners = {core::VmcInListener{1, "In", vmc_in_port}};
  core::Scene scene;
  scene.name = "Stage";
  scene.actors = {test::actor_on(1, core::SourceBackend::VmcIn, 1, {out.port}),
                  test::actor_on(2, core::SourceBackend::Optitrack, 1, {out.port})};
  open(scene, settings);
  test::VmcPoser poser(vmc_in_port);
  // A hips message at the receiver proves that a pose went in over VMC and came out again. The
  // status counter is then waited for separately, because an arrived packet does not prove that
  // the status already shows it.
  ASSERT_TRUE(out.wait_message(test::is_hips));
  ASSERT_TRUE(testsupport::wait_until([&] { return engine_status()->datagrams > 0; }, 10s));

  // Packets may go out while the request is served, so the count cannot be compared exactly. The
  // two snapshots bracket it: with 40 before and 43 after, a reported 40 to 43 is right.
  const auto before = engine_status();
  const Response r = call("GET", "/v1/diag/summary");
  const auto after = engine_status();
  ASSERT_EQ(r.status, 200) << r.raw;
  const json::Object& s = *r.at({"data", "scene"})->if_object();
  std::vector<std::string> keys;
  for (const auto& m : s) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "actors", "issues", "sources", "output", "recording", "playing"}));
  EXPECT_EQ(json::to_compact(*s.find("name")), R"("Stage")");
  EXPECT_EQ(json::to_compact(*s.find("actors")), "2");
  EXPECT_EQ(json::to_compact(*s.find("issues")),
            json::to_compact(views::scene_issues_to_value(core::validate_scene(scene))));
  // Makes sure the comparison above was not between two empty lists: the port shared by both
  // actors must be reported.
  EXPECT_NE(json::to_compact(*s.find("issues")).find("1번 액터도 쓰고 있어요"), std::string::npos);

  const json::Array& sources = *s.find("sources")->if_array();
  // The list has a fixed length and order, and VMC input is looked up by position 3.
  ASSERT_EQ(sources.size(), 6u);
  const json::Object& vmc_in = *sources[3].if_object();
  EXPECT_EQ(*vmc_in.find("key")->if_string(), "vmc_in");
  EXPECT_EQ(json::to_compact(*vmc_in.find("enabled")), "true");
  EXPECT_EQ(*vmc_in.find("state")->if_string(), "connected");
  EXPECT_EQ(*vmc_in.find("detail")->if_string(), after->sources.at("vmc_in").detail);

  const json::Object& output = *s.find("output")->if_object();
  const std::uint64_t datagrams = *output.find("datagrams")->if_uint();
  EXPECT_GE(datagrams, before->datagrams);
  EXPECT_LE(datagrams, after->datagrams);
  EXPECT_GT(datagrams, 0u);
  EXPECT_EQ(json::to_compact(*output.find("target_host")), R"("127.0.0.1")");
  EXPECT_EQ(json::to_compact(*output.find("paused")), "false");
  EXPECT_EQ(json::to_compact(*output.find("send_errors")), std::to_string(after->send_errors));
  EXPECT_EQ(json::to_compact(*output.find("last_send_error")), "null");
  // Nothing has been recorded, so both actor lists are empty although the scene has two actors,
  // and the elapsed time is written as 0.0, not 0.
  EXPECT_EQ(json::to_compact(*s.find("recording")),
            R"({"active":false,"take":"","elapsed_s":0.0,"frames":0,"actors":[],"actor_frames":[],"last_error":null})");
  EXPECT_EQ(json::to_compact(*s.find("playing")), "false");
}

class SelfTest : public Routes3Test {
 protected:
  static std::string item_text(const Response& r, std::size_t i) {
    const json::Value* items = r.at({"data", "items"});
    if (!items || !items->if_array() || items->if_array()->size() <= i) return "<none>";
    return json::to_compact((*items->if_array())[i]);
  }
  // Reads as passed/failed/skipped, for example "4/0/4".
  static std::string totals(const Response& r) {
    return text_at(r, {"data", "passed"}) + "/" + text_at(r, {"data", "failed"}) + "/" +
           text_at(r, {"data", "skipped"});
  }
};

// The packet count may vary but must not be zero, which the leading [1-9] enforces; the bone count
// is fixed at 20. The pattern has to match the whole item, so a passing item with a hint would
// fail.
const std::regex kLoopbackPassed(
    R"(\{"id":"vmc_loopback","ok":true,"skipped":false,"detail":"패킷 [1-9][0-9]*개, 본 20개를 받았어요."\})");

TEST_F(SelfTest, AFreshDataFolderWithoutAScene) {
  start();
  const Response r = call("POST", "/v1/diag/self-test");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(totals(r), "4/0/4");
  EXPECT_EQ(item_text(r, 0),
            R"({"id":"settings_file","ok":true,"skipped":false,"detail":"settings.json을 읽었어요."})");
  EXPECT_EQ(item_text(r, 1), R"({"id":"scene_files","ok":true,"skipped":false,"detail":"씬 파일 0개를 읽었어요."})");
  // These four checks need an open scene. A skipped item carries "ok":true as well, yet counts as
  // skipped and not as passed, which is why the totals are 4/0/4 for eight items.
  const char* skipped[] = {"scene_issues", "finger_models", "output_hosts", "sources"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(item_text(r, 2 + i), std::string(R"({"id":")") + skipped[i] +
                                       R"(","ok":true,"skipped":true,"detail":"열린 씬이 없어서 건너뛰었어요."})");
  }
  EXPECT_EQ(item_text(r, 6), R"({"id":"token_file","ok":true,"skipped":false,"detail":"토큰 파일이 있어요."})");
  EXPECT_TRUE(std::regex_match(item_text(r, 7), kLoopbackPassed)) << item_text(r, 7);
  std::vector<std::string> keys;
  for (const auto& m : *r.at({"data"})->if_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"passed", "failed", "skipped", "items"}));
}

// Every check finds what is wrong for real: a broken settings file and scene file, a scene with
// a port 0 and a shared port, missing finger models, an output host nobody knows, a source that
// cannot listen, a token file cut short.
TEST_F(SelfTest, EveryProblemThatIsThere) {
  start();
  // Port 0 lets the system choose a free port. The socket must stay open to the end of the test,
  // because holding the port is what keeps the VMC listener configured below from binding it.
  auto holder = platform::UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(holder);
  const std::uint16_t taken = holder->local_addr()->port();
  known_hosts["stage-pc"] = SocketAddr::v4_loopback(0);

  core::Settings settings = core::settings_default();
  settings.fingers.enabled = true;
  settings.fingers.listen_port = testsupport::free_port();
  settings.vmc_in.enabled = true;
  settings.vmc_in.listeners = {core::VmcInListener{1, "In", taken}};
  settings.output.target_host = "nowhere.test";
  settings.fingers.default_model = "studio.json";
  testsupport::write_file(paths.models, "hands.json", "{}");
  // A folder with a model's name: existing under that name is not enough to count as a model file.
  std::filesystem::create_directory(paths.models / "folder.json");
  // This file exists but lies outside the models folder, and the actor that reaches for it with
  // "../" must still be told that its model is missing.
  testsupport::write_file(paths.data_dir, "outside.json", "{}");

  core::Scene scene;
  scene.name = "Stage";
  auto actor = [](std::uint32_t id, std::optional<std::string> host, std::uint16_t port) {
    core::Actor a = test::actor_on(id, core::SourceBackend::VmcIn, id, {port});
    a.outputs[0].host = std::move(host);
    return a;
  };
  // Actors 1 and 2 share port 40001 and actor 3 has port 0, which feeds the scene issues. The
  // hosts cover a known name, an empty string, a padded address and no host at all; of the actors'
  // own hosts, just "nowhere.test" may be reported.
  scene.actors = {actor(1, "localhost", 40001), actor(2, "localhost", 40001), actor(3, "nowhere.test", 0),
                  actor(4, "", 40004),          actor(5, "stage-pc", 40005),  actor(6, " 127.0.0.1 ", 40006),
                  actor(7, std::nullopt, 40007)};
  scene.actors[0].fingers = 1;  // the settings' default model, missing
  scene.actors[1].fingers_left = 2;
  scene.actors[1].finger_model = "hands.json";
  // A source for one hand is enough for the model to be checked: folder.json is in the expected
  // list.
  scene.actors[2].fingers_right = 3;
  scene.actors[2].finger_model = "folder.json";
  scene.actors[3].fingers = 4;
  scene.actors[3].finger_model = "../outside.json";
  scene.actors[4].finger_model = "not-used.json";  // no finger source
  scene.actors[6].fingers = 7;                     // the program's own model, with no file of that name
  scene.actors[6].finger_model = std::string(core::kDefaultFingerModel);
  open(scene, settings);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        // The listener's failure may reach the status some time after the scene is opened, and the
        // entry may not be there yet, so it is looked up before its state is read. Without this
        // wait the self-test could run too early to see the error.
        auto s = engine_status();
        auto it = s->sources.find("vmc_in");
        return it != s->sources.end() && it->second.state.is_error();
      },
      10s));

  // Broken files on disk after the scene was opened.
  testsupport::write_file(paths.data_dir, "settings.json", "{\n  \"output\": [\n");
  testsupport::write_file(paths.scenes, "Broken.json", "{ broken");
  testsupport::write_file(paths.data_dir, "agent-api.token", "  short-token \n");

  const Response r = call("POST", "/v1/diag/self-test");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Of eight checks, the loopback is the one that passes.
  EXPECT_EQ(totals(r), "1/7/0");
  EXPECT_EQ(item_text(r, 0), R"({"id":"settings_file","ok":false,"skipped":false,"detail":)" +
                                 json_text(paths.settings.string() + ": EOF while parsing a list at line 3 column 0") +
                                 R"(,"hint":"settings.json을 고치거나 지우면 기본값으로 시작해요."})");
  const std::string broken = text_at(r, {"data", "items"});
  EXPECT_NE(item_text(r, 1).find(R"("detail":"Broken: )"), std::string::npos) << item_text(r, 1);
  EXPECT_NE(item_text(r, 1).find(R"("hint":"깨진 씬 파일을 고치거나 지워 주세요."})"), std::string::npos);

  std::vector<std::string> issues;
  for (const auto& i : core::validate_scene(scene)) issues.push_back(i.message);
  // At least two messages are needed for the "; " joining to be tested at all.
  ASSERT_GE(issues.size(), 2u);
  std::string joined;
  for (const auto& m : issues) joined += (joined.empty() ? "" : "; ") + m;
  EXPECT_EQ(item_text(r, 2), R"({"id":"scene_issues","ok":false,"skipped":false,"detail":)" + json_text(joined) +
                                 R"(,"hint":"액터 화면에서 겹치는 포트나 소스를 정리해 주세요."})");
  EXPECT_NE(joined.find("출력 포트가 0이에요"), std::string::npos);
  // Missing models follow the order of the actors: 1, 3 and 4. hands.json is present, and
  // not-used.json belongs to an actor without a finger source.
  EXPECT_EQ(item_text(r, 3), R"({"id":"finger_models","ok":false,"skipped":false,)"
                             R"("detail":"모델 파일이 없어요: studio.json, folder.json, ../outside.json",)"
                             R"("hint":"models 폴더에 모델 파일을 넣거나 액터의 모델을 바꿔 주세요."})");
  // The unknown name is listed twice; repeats are not merged.
  EXPECT_EQ(item_text(r, 4), R"({"id":"output_hosts","ok":false,"skipped":false,)"
                             R"("detail":"주소를 찾지 못했어요: nowhere.test, nowhere.test",)"
                             R"("hint":"출력 대상 IP나 호스트 이름을 확인해 주세요."})");
  EXPECT_EQ(
      item_text(r, 5),
      R"({"id":"sources","ok":false,"skipped":false,"detail":"VMC 입력: 포트 )" + std::to_string(taken) +
          R"(을(를) 다른 프로그램이 쓰고 있어요","hint":"장치 화면에서 소스 설정을 확인하고 다시 연결해 보세요."})");
  EXPECT_EQ(item_text(r, 6), R"({"id":"token_file","ok":false,"skipped":false,"detail":"토큰 파일이 너무 짧아요.",)"
                             R"("hint":"앱을 다시 켜면 토큰 파일을 새로 만들어요."})");
  EXPECT_TRUE(std::regex_match(item_text(r, 7), kLoopbackPassed)) << item_text(r, 7);
  // The answer may complain about the token's length but must not repeat the token itself.
  EXPECT_EQ(broken.find("short-token"), std::string::npos);

  // Files put right pass again; a token file that is gone fails with the system's text.
  ASSERT_TRUE(core::settings_save(paths.settings, settings));
  std::filesystem::remove(paths.scenes / "Broken.json");
  std::filesystem::remove(paths.data_dir / "agent-api.token");
  const Response again = call("POST", "/v1/diag/self-test");
  // Settings, scene files and loopback pass now; scene issues, finger models, output hosts,
  // sources and the token file still fail.
  EXPECT_EQ(totals(again), "3/5/0");
  EXPECT_EQ(item_text(again, 0),
            R"({"id":"settings_file","ok":true,"skipped":false,"detail":"settings.json을 읽었어요."})");
  // The file still counted is the opened scene's own.
  EXPECT_EQ(item_text(again, 1),
            R"({"id":"scene_files","ok":true,"skipped":false,"detail":"씬 파일 1개를 읽었어요."})");
  EXPECT_EQ(item_text(again, 6),
            R"({"id":"token_file","ok":false,"skipped":false,"detail":"No such file or directory",)"
            R"("hint":"앱을 다시 켜면 토큰 파일을 새로 만들어요."})");
}

}  // namespace
}  // namespace plimo::app::api::routes3
