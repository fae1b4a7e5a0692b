// `plimo metrics`, `plimo diag ...` and `plimo models` run as the real program against a real
// `plimo headless`: exact standard output and error, the exit statuses, and --json.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/cli_program_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

class CliDiagProgram : public CliProgramTest {
 protected:
  void start() { ASSERT_EQ(instance.start(dir_, data), ""); }

  void add_scene(const std::string& name) {
    testsupport::write_file(data / "scenes", name + ".json", R"({"name": ")" + name + R"(", "actors": []})");
  }
};

TEST_F(CliDiagProgram, WithoutASceneMetricsFailsAndTheSelfTestSkipsTheSceneChecks) {
  start();
  const api::testing::Response closed = api::testing::round_trip(
      instance.port(), "POST /v1/scenes/current/close HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           instance.token() + "\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(closed.status, 200) << closed.raw;

  // The API's refusal: message and code on standard error, status 1; with --json the envelope.
  ProgramRun r = run({"metrics"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "열린 씬이 없어요. 먼저 씬을 열어 주세요. (NO_SCENE_OPEN)\n");
  r = run({"--json", "metrics"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  json::Value env = envelope_of(r);
  EXPECT_EQ(compact_at(env, {"ok"}), "false");
  EXPECT_EQ(compact_at(env, {"error", "code"}), R"("NO_SCENE_OPEN")");

  r = run({"diag", "self-test"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::regex loopback_detail("패킷 [0-9]+개, 본 20개를 받았어요\\.");
  EXPECT_EQ(std::regex_replace(r.out, loopback_detail, "<loopback>"),
            "[통과] settings_file: settings.json을 읽었어요.\n"
            "[통과] scene_files: 씬 파일 0개를 읽었어요.\n"
            "[건너뜀] scene_issues: 열린 씬이 없어서 건너뛰었어요.\n"
            "[건너뜀] finger_models: 열린 씬이 없어서 건너뛰었어요.\n"
            "[건너뜀] output_hosts: 열린 씬이 없어서 건너뛰었어요.\n"
            "[건너뜀] sources: 열린 씬이 없어서 건너뛰었어요.\n"
            "[통과] token_file: 토큰 파일이 있어요.\n"
            "[통과] vmc_loopback: <loopback>\n"
            "통과 4, 실패 0, 건너뜀 4\n");

  // The summary's tree: null shows as "-", objects nest by two spaces. The recent problems
  // depend on the machine (a data folder others could read is one), so the text ends before them.
  r = run({"diag", "summary"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string port = std::to_string(instance.port());
  const std::string d = data.string();
  const std::string text = std::regex_replace(r.out, std::regex("\nuptime_ms: [0-9]+\n"), "\nuptime_ms: <n>\n");
  ASSERT_NE(text.find("\nrecent_problems"), std::string::npos) << text;
  EXPECT_EQ(text.substr(0, text.find("\nrecent_problems") + 1),
            "version: 1.2.6\n"
            "mode: headless\n"
            "uptime_ms: <n>\n"
            "account:\n"
            "  signed_in: false\n"
            "scene: -\n"
            "api:\n"
            "  enabled: true\n"
            "  port: " +
                port +
                "\n"
                "  running: true\n"
                "  url: http://127.0.0.1:" +
                port +
                "\n"
                "  error: -\n"
                "  token_file: " +
                d +
                "/agent-api.token\n"
                "paths:\n"
                "  data: " +
                d + "\n  scenes: " + d + "/scenes\n  recordings: " + d + "/recordings\n  models: " + d +
                "/models\n  logs: " + d + "/logs\n");
  r = run({"diag", "summary", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  env = envelope_of(r);
  EXPECT_EQ(compact_at(env, {"ok"}), "true");
  EXPECT_EQ(compact_at(env, {"data", "scene"}), "null");
  EXPECT_EQ(compact_at(env, {"data", "mode"}), R"("headless")");
}

TEST_F(CliDiagProgram, MetricsOfAnOpenSceneAsATree) {
  add_scene("Stage");
  start();
  ProgramRun r = run({"metrics"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string out = std::regex_replace(r.out, std::regex("\nuptime_ms: [0-9]+\n"), "\nuptime_ms: <n>\n");
  out = std::regex_replace(out, std::regex("\npps: [^\n]*\n"), "\npps: <pps>\n");
  EXPECT_EQ(out,
            "datagrams: 0\n"
            "bytes: 0\n"
            "pps: <pps>\n"
            "send_errors: 0\n"
            "last_send_error: -\n"
            "output_paused: false\n"
            "playback_active: false\n"
            "recording: false\n"
            "actors: []\n"
            "sources: {}\n"
            "uptime_ms: <n>\n"
            "api:\n"
            "  connections: 1\n"
            "  sse_clients: 0\n");

  r = run({"--json", "metrics"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const json::Value env = envelope_of(r);
  EXPECT_EQ(compact_at(env, {"ok"}), "true");
  EXPECT_EQ(compact_at(env, {"data", "actors"}), "[]");
}

TEST_F(CliDiagProgram, SelfTestWithAFailureEndsWithStatusOneInBothModes) {
  start();
  // A scene file that cannot be read, put there after the start so that the start is not about it.
  testsupport::write_file(data / "scenes", "Broken.json", "{\"name\": ");

  ProgramRun r = run({"diag", "self-test"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[0], "[통과] settings_file: settings.json을 읽었어요.");
  EXPECT_TRUE(lines[1].starts_with("[실패] scene_files: Broken: ")) << lines[1];
  EXPECT_EQ(lines[2], "        -> 깨진 씬 파일을 고치거나 지워 주세요.");
  EXPECT_EQ(lines[3], "[통과] scene_issues: 씬 설정에 문제가 없어요.");
  EXPECT_EQ(lines[9], "통과 7, 실패 1, 건너뜀 0");

  r = run({"diag", "self-test", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  const json::Value env = envelope_of(r);
  EXPECT_EQ(compact_at(env, {"ok"}), "true");
  EXPECT_EQ(compact_at(env, {"data", "failed"}), "1");
}

TEST_F(CliDiagProgram, CaptureOfTheTestSignalAndOfSilence) {
  start();
  const std::uint16_t p = testsupport::free_port();
  testsupport::ChildOptions o;
  o.env = program_env(dir_);
  o.out = dir_ / "signal.out";
  testsupport::ChildProcess signal({PLIMO_EXE, "test-signal", "--to", "127.0.0.1:" + std::to_string(p)}, o);
  // Sending once it says so.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::slurp(dir_ / "signal.out").find("테스트 신호") != std::string::npos; }, 30s));

  ProgramRun r = run({"diag", "capture", "--port", std::to_string(p), "--seconds", "1.5"});
  signal.stop(SIGINT);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "UDP " + std::to_string(p) + "에서 1.5초 동안 받아요...\n");
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex("패킷 ([0-9]+)개 \\(초당 ([0-9]+)\\), 최대 ([0-9]+) B, 잘못된 패킷 0, "
                                          "프레임 간격 ([0-9]+\\.[0-9]) ms \\(최대 ([0-9]+\\.[0-9])\\)")))
      << lines[0];
  EXPECT_GT(std::stoul(m[1].str()), 10u);
  EXPECT_GT(std::stoul(m[2].str()), 0u);
  EXPECT_GT(std::stoul(m[3].str()), 0u);
  EXPECT_EQ(lines[1], "본 20개, 블렌드쉐이프 52개, 트래커 0개");
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex("  /VMC/[^ ]+: [1-9][0-9]*"))) << lines[i];
  }

  // Nothing arrives: zero counts and no address lines; with --json no notice.
  const std::uint16_t quiet = testsupport::free_port();
  r = run({"diag", "capture", "--port", std::to_string(quiet), "--seconds", "0.5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "UDP " + std::to_string(quiet) + "에서 0.5초 동안 받아요...\n");
  EXPECT_EQ(r.out,
            "패킷 0개 (초당 0), 최대 0 B, 잘못된 패킷 0, 프레임 간격 0.0 ms (최대 0.0)\n"
            "본 0개, 블렌드쉐이프 0개, 트래커 0개\n");
  r = run({"--json", "diag", "capture", "--port", std::to_string(quiet), "--seconds", "0.5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  json::Value env = envelope_of(r);
  EXPECT_EQ(compact_at(env, {"data", "datagrams"}), "0");
  EXPECT_EQ(compact_at(env, {"data", "seconds"}), "0.5");

  // Refusals of the route: the notice first, then the error; a whole number of seconds as such.
  r = run({"diag", "capture", "--port", "1", "--seconds", "100"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "UDP 1에서 100초 동안 받아요...\nseconds는 0.2에서 30 사이여야 해요. (VALIDATION_ERROR)\n");

  auto busy = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(busy);
  const std::uint16_t busy_port = busy->local_addr()->port();
  r = run({"diag", "capture", "--port", std::to_string(busy_port), "--seconds", "0.2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string notice = "UDP " + std::to_string(busy_port) + "에서 0.2초 동안 받아요...\n";
  EXPECT_TRUE(r.err.starts_with(notice + "포트 " + std::to_string(busy_port) + "에서 받지 못했어요: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("(PORT_IN_USE)\n")) << r.err;
}

TEST_F(CliDiagProgram, LogFileTailsTheCurrentAndThePreviousFile) {
  start();
  // No previous file yet: the API's refusal.
  ProgramRun r = run({"diag", "log-file", "--previous"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "로그 파일이 없어요: " + (data / "logs" / "plimo.log.1").string() + " (LOG_NOT_FOUND)\n");

  testsupport::write_file(data / "logs", "plimo.log.1", "first line\nSecond ERROR line\nthird 씬\n\nlast error\n");
  r = run({"diag", "log-file", "--previous"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "first line\nSecond ERROR line\nthird 씬\n\nlast error\n");
  r = run({"diag", "log-file", "--previous", "--grep", "error"});
  EXPECT_EQ(r.out, "Second ERROR line\nlast error\n");
  r = run({"diag", "log-file", "--previous", "--tail", "2", "--grep", "R"});
  EXPECT_EQ(r.out, "third 씬\nlast error\n");
  r = run({"diag", "log-file", "--previous", "--grep", "씬"});
  EXPECT_EQ(r.out, "third 씬\n");

  r = run({"--json", "diag", "log-file", "--previous", "--tail", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const json::Value env = envelope_of(r);
  EXPECT_EQ(compact_at(env, {"data", "lines"}), R"(["last error"])");

  // The current file holds the instance's own start: the line that names the API's address.
  const fs::path log = data / "logs" / "plimo.log";
  ASSERT_TRUE(
      testsupport::wait_until([&] { return testsupport::slurp(log).find("에서 열었어요") != std::string::npos; }, 30s));
  r = run({"diag", "log-file", "--grep", "로컬 api", "--tail", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const std::string& l : lines_of(testsupport::slurp(log))) {
    if (l.find("로컬 API") != std::string::npos) expected = l + "\n";
  }
  ASSERT_NE(expected, "");
  EXPECT_EQ(r.out, expected);
  r = run({"diag", "log-file", "--tail", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
}

// The model files of the data folder. While the default model is the one the program carries (the
// settings name it and no file takes its name), a line says so; JSON mode gives the list alone.
TEST_F(CliDiagProgram, ModelsListsTheModelFilesOfTheDataFolder) {
  testsupport::write_file(data / "models", "zz-hands.json", "{}");
  testsupport::write_file(data / "models", "notes.txt", "not a model");
  start();
  const std::string builtin = "glove_finger_model_basic.json";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data / "models")) {
    const std::string n = e.path().filename().string();
    if (n.ends_with(".json")) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  std::string expected;
  for (const std::string& n : names) expected += n + "\n";
  const std::string carried = "손가락 기본 모델은 프로그램에 든 glove_finger_model_basic.json을 써요.\n";
  const bool builtin_file = std::find(names.begin(), names.end(), builtin) != names.end();

  ProgramRun r = run({"models"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected + (builtin_file ? "" : carried));
  EXPECT_NE(r.out.find("zz-hands.json\n"), std::string::npos);

  r = run({"models", "--json"});
  EXPECT_EQ(r.status, 0);
  const json::Value env = envelope_of(r);
  const json::Value* models = json_at(env, {"data", "models"});
  ASSERT_NE(models, nullptr);
  ASSERT_NE(models->if_array(), nullptr);
  EXPECT_EQ(models->if_array()->size(), names.size());

  // No model file at all: the list is empty, and the line says what is used instead.
  fs::remove_all(data / "models");
  r = run({"models"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "모델 파일이 없어요. " + carried);
  r = run({"models", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(compact_at(envelope_of(r), {"data", "models"}), "[]");
  EXPECT_EQ(compact_at(call("GET", "/v1/models"), {"data", "models"}), "[]");

  // A file of that name is the model then: listed, and no line.
  testsupport::write_file(data / "models", builtin, R"({"Left":[],"Right":[]})");
  r = run({"models"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, builtin + "\n");

  // Another default model: the carried one is not in use; a default whose file is not there is
  // said, with or without other files, and once its file is there the list is all.
  fs::remove(data / "models" / builtin);
  // Named while its file is there (a setting may refuse a model that is not), then taken away.
  testsupport::write_file(data / "models", "zz-hands.json", R"({"Left":[],"Right":[]})");
  json::Object fingers;
  fingers.insert_or_assign("default_model", "zz-hands.json");
  json::Object patch;
  patch.insert_or_assign("fingers", std::move(fingers));
  json::Object body;
  body.insert_or_assign("patch", std::move(patch));
  ASSERT_EQ(compact_at(call("PATCH", "/v1/settings", json::Value(std::move(body))), {"ok"}), "true");
  fs::remove(data / "models" / "zz-hands.json");
  const std::string absent = "설정의 기본 손가락 모델(zz-hands.json) 파일이 모델 폴더에 없어요.\n";
  r = run({"models"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "모델 파일이 없어요. " + absent);
  testsupport::write_file(data / "models", "other.json", R"({"Left":[],"Right":[]})");
  r = run({"models"});
  EXPECT_EQ(r.out, "other.json\n" + absent);
  testsupport::write_file(data / "models", "zz-hands.json", R"({"Left":[],"Right":[]})");
  r = run({"models"});
  EXPECT_EQ(r.out, "other.json\nzz-hands.json\n");
}

}  // namespace
}  // namespace plimo::app::test
