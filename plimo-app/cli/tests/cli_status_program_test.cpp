// `plimo status`, `health` and `info` against a real `plimo headless`, and the failures every
// remote command shares: no instance, a refused token, an answer that is not JSON, silence.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "plimo/app/api/client.hpp"
#include "plimo/app/testsupport/cli_program_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/canned_server.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Each test finds a saved scene 'Stage' with one actor, fed by the VMC input and sending to
// `out_port`. The fixture only writes these files: a test starts the instance itself, with or
// without the scene, then runs the program against it. No test signal is sent, so the frame and
// packet counts asserted below stay at 0.
class CliStatusProgram : public CliProgramTest {
 protected:
  void SetUp() override {
    CliProgramTest::SetUp();
    // A fatal failure inside a helper returns only from that helper; the macro makes SetUp stop as
    // well, so no scene is built on half-written settings.
    ASSERT_NO_FATAL_FAILURE(enable_vmc_in(data, vmc_port));
    core::Scene stage;
    stage.name = "Stage";
    core::Actor a = core::actor_default();
    a.id = 3;
    // A Hangul syllable takes two columns, so this name is four wide, just as wide as its column's
    // header and rule in the table below.
    a.name = "배우";
    a.body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), out_port}};
    stage.actors = {a};
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), stage));
  }

  // Both ports are member initializers, so they are chosen before SetUp writes them into the
  // settings and the scene.
  std::uint16_t vmc_port = testsupport::free_port();
  std::uint16_t out_port = testsupport::free_port();
};

TEST_F(CliStatusProgram, StatusHealthAndInfoWithAndWithoutAScene) {
  ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}), "");
  const std::string port = std::to_string(instance.port());

  // The table below expects `connected`, which the input reaches some time after the start. A path
  // that is not there yet gives null, and the wait goes on.
  ASSERT_TRUE(testsupport::wait_until([&] {
    const json::Value state = call("GET", "/v1/state");
    const json::Value* s = json_at(state, {"data", "sources", "vmc_in", "state"});
    return s != nullptr && *s == json::Value("connected");
  }));
  ProgramRun r = run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The output rate shows once the server has sampled it.
  const std::string listen = std::to_string(vmc_port);
  const std::string out = std::to_string(out_port);
  const std::string summary =
      "Plimo Dozedide (headless) · 씬 'Stage'\n"
      "출력: 보내는 중 · 보낸 패킷 0개{} · 송신 오류 0\n"
      "소스:\n"
      "  소스    상태       내용\n"
      "  ------  ---------  " +
      std::string(listen.size() + 20, '-') +
      "\n"
      "  vmc_in  connected  In: UDP " +
      listen +
      "에서 받는 중\n"
      "액터:\n"
      "  ID  이름  켜짐  바디Hz  얼굴Hz  손Hz L/R  보낸 프레임  대상\n"
      "  --  ----  ----  ------  ------  --------  -----------  " +
      std::string(out.size() + 10, '-') +
      "\n"
      "  3   배우  켜짐  0       0       0/0       0            127.0.0.1:" +
      out +
      "\n"
      "녹화: 꺼짐\n"
      "재생: 없음\n";
  // The `{}` marks where the rate may stand. Each accepted text is made from a fresh copy, so the
  // offset found here holds for both: one drops the mark, the other puts the rate in its place.
  const std::size_t rate = summary.find("{}");
  EXPECT_TRUE(r.out == std::string(summary).erase(rate, 2) ||
              r.out == std::string(summary).replace(rate, 2, ", 초당 0개"))
      << r.out;
  EXPECT_EQ(r.err, "");

  // Only the state envelope in JSON mode.
  r = run({"status", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const json::Value state = envelope_of(r);
  ASSERT_NE(json_at(state, {"data", "scene"}), nullptr);
  EXPECT_EQ(*json_at(state, {"data", "scene"}), json::Value("Stage"));
  // `mode` belongs to the health answer, as the check with no scene open shows; its absence here
  // means that the state alone was printed.
  EXPECT_EQ(json_at(state, {"data", "mode"}), nullptr);

  // The token file named here is never written: health has to succeed without a token.
  r = run({"health"}, {{"PLIMO_API_TOKEN_FILE", (dir_ / "no-token").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "응답해요 (headless, 열린 씬 있음, http://127.0.0.1:" + port + ")\n");

  r = run({"--json", "info"});
  EXPECT_EQ(r.status, 0) << r.err;
  const json::Value info = envelope_of(r);
  // The pid differs on every run, so it is read from JSON mode and then expected in the text. The
  // '?' keeps a missing pid a failed comparison instead of a null dereference.
  const std::string pid = json_at(info, {"data", "pid"}) ? json::to_compact(*json_at(info, {"data", "pid"})) : "?";
  r = run({"info"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The uptime grows between calls, so its digits are replaced before the whole text is compared.
  EXPECT_EQ(std::regex_replace(r.out, std::regex("\nuptime_ms: [0-9]+\n"), "\nuptime_ms: N\n"),
            "version: 1.2.6\n"
            "api_version: 1\n"
            "pid: " +
                pid +
                "\n"
                "uptime_ms: N\n"
                "mode: headless\n"
                "data_dir: " +
                data.string() +
                "\n"
                "portable: false\n"
                "scene: Stage\n"
                "account:\n"
                "  signed_in: false\n"
                "api:\n"
                "  port: " +
                port +
                "\n"
                "  url: http://127.0.0.1:" +
                port +
                "\n"
                "  token_file: " +
                (data / "agent-api.token").string() + "\n");

  // No scene open: one line, or the health envelope in JSON mode.
  const json::Value closed = call("POST", "/v1/scenes/current/close");
  ASSERT_NE(json_at(closed, {"ok"}), nullptr);
  // Fatal, because the checks that follow mean nothing while the scene is still open.
  ASSERT_EQ(*json_at(closed, {"ok"}), json::Value(true)) << json::to_compact(closed);
  r = run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Plimo Dozedide (headless): 열린 씬이 없어요. 'plimo scenes open <이름>'으로 열 수 있어요.\n");
  EXPECT_EQ(r.err, "");
  r = run({"--json", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  const json::Value health = envelope_of(r);
  ASSERT_NE(json_at(health, {"data"}), nullptr);
  // Compared as compact text, so the order of the keys counts too. The instance mark is computed
  // from the path of the data folder's token file.
  EXPECT_EQ(json::to_compact(*json_at(health, {"data"})),
            R"({"ok":true,"api_version":"1","mode":"headless","scene_open":false,"save_failed":[],"instance":")" +
                api::api_instance_mark(data / "agent-api.token") + "\"}");

  r = run({"health"}, {{"PLIMO_API_TOKEN_FILE", (dir_ / "no-token").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "응답해요 (headless, 열린 씬 없음, http://127.0.0.1:" + port + ")\n");
  r = run({"health", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  envelope_of(r);

  EXPECT_EQ(instance.stop(), 0);
}

TEST_F(CliStatusProgram, RefusedTokensSayWhereTheTokenCameFrom) {
  ASSERT_EQ(instance.start(dir_, data), "");
  const fs::path wrong = testsupport::write_file(dir_, "wrong.token", "not-the-token\n");
  // The refusal is the same for every source of the token; only the hint line after it changes,
  // naming the option and variable or the file's path.
  const std::string refused =
      "토큰이 없거나 맞지 않아요. Authorization: Bearer <토큰> 헤더를 보내 주세요. (UNAUTHORIZED)\n";

  ProgramRun r = run({"--token", "wrong", "info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, refused + "--token 또는 PLIMO_API_TOKEN으로 준 토큰을 확인해 주세요.\n");

  r = run({"status"}, {{"PLIMO_API_TOKEN", " wrong "}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, refused + "--token 또는 PLIMO_API_TOKEN으로 준 토큰을 확인해 주세요.\n");

  r = run({"info"}, {{"PLIMO_API_TOKEN_FILE", wrong.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            refused + "토큰 파일: " + wrong.string() + " (--data-dir나 PLIMO_API_TOKEN_FILE로 바꿀 수 있어요)\n");

  // JSON mode: the envelope on standard output, nothing on standard error.
  r = run({"--json", "--token", "wrong", "info"});
  EXPECT_EQ(r.status, 1);
  const json::Value v = envelope_of(r);
  // The hint about the token's source is left out as well in this mode.
  EXPECT_EQ(r.err, "");
  ASSERT_NE(json_at(v, {"error", "code"}), nullptr);
  EXPECT_EQ(*json_at(v, {"error", "code"}), json::Value("UNAUTHORIZED"));

  // The data folder's own token file works.
  r = run({"info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(instance.stop(), 0);
}

TEST_F(CliStatusProgram, UnreachableAndUnusableInstances) {
  const std::string closed = std::to_string(testsupport::free_port());
  for (const char* json_flag : {"", "--json"}) {
    std::vector<std::string> args{"--url", "http://127.0.0.1:" + closed, "status"};
    // An empty string would still reach the program as an argument, so it is not added.
    if (*json_flag != '\0') args.push_back(json_flag);
    ProgramRun r = run(args);
    // Status 2 means that no answer came; an answer that came but cannot be used gives 1, as
    // below.
    EXPECT_EQ(r.status, 2) << json_flag;
    // Even with --json there is no envelope here: the error goes to standard error in both modes.
    EXPECT_EQ(r.out, "");
    // `rfind` with position 0 tests for a prefix. The reason in the parentheses is left unchecked;
    // only the text on both sides of it is compared.
    EXPECT_EQ(r.err.rfind("http://127.0.0.1:" + closed + "에 연결하지 못했어요 (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("). 앱이 켜져 있는지, 설정에서 로컬 API가 켜져 있는지 확인해 주세요.\n"), std::string::npos)
        << r.err;
  }

  // The length of 29 counts the 28 characters of markup and the line break after them.
  CannedServer html(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 29\r\nConnection: "
      "close\r\n\r\n<html><body>hi</body></html>\n");
  for (const char* command : {"status", "health", "info"}) {
    // The address is given here with a host name and a trailing slash, which must work as well as
    // the plain form.
    ProgramRun r = run({"--url", "http://localhost:" + std::to_string(html.port()) + "/", command});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "");
    // The answer's own line end is quoted as an escape: the error stays one line.
    EXPECT_EQ(r.err, "JSON이 아닌 응답이에요 (HTTP 200): <html><body>hi</body></html>\\n\n") << command;
  }

  CannedServer garbage("\x01\x02 nothing like HTTP\r\n\r\n");
  ProgramRun r = run({"info"}, {{"PLIMO_API_URL", "http://127.0.0.1:" + std::to_string(garbage.port())}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "HTTP 응답을 읽지 못했어요.\n");

  // Taken in and never answered: `status` waits its ten seconds for the health answer.
  CannedServer silent("", true);
  r = run({"--url", "http://127.0.0.1:" + std::to_string(silent.port()), "status"});
  // The connection succeeds here, yet silence counts as no answer: the status is that of the
  // closed port, with a different message.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("응답을 받지 못했어요: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace plimo::app::test
