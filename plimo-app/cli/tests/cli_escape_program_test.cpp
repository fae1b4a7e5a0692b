// Names and answers holding terminal control sequences, printed by the real program: an actor
// renamed through the API of a real `plimo headless`, and a fake instance answering hostile
// texts. Text output, error lines, the log file and the headless status line hold no raw control
// byte; --json output stays the same JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plimo/app/testsupport/cli_program_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "support/canned_server.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// A title change ended by BEL, a clear-screen, a forged log line after a line feed, a carriage
// return, a C1 CSI and a bidi override.
const std::string kHostile =
    "\x1b]0;PWNED\x07\x1b[2J\n2026-01-01T00:00:00.000000Z ERROR plimo: forged\rX\xC2\x9B"
    "31m\xE2\x80\xAE";
const std::string kShown =
    "\\u{1b}]0;PWNED\\u{7}\\u{1b}[2J\\n2026-01-01T00:00:00.000000Z ERROR plimo: forged\\rX\\u{9b}31m\\u{202e}";

// The first byte a terminal would act on (C0 but the line feed, DEL, C1, bidi controls), or
// npos: an oracle of its own, byte by byte.
std::size_t raw_control_at(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7f) return i;
    const auto next = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9f) return i;
    if (b == 0xE2 && next(1) == 0x80 && next(2) >= 0xAA && next(2) <= 0xAE) return i;
  }
  return std::string_view::npos;
}

std::string http_json(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class CliEscapeProgram : public CliProgramTest {
 protected:
  void SetUp() override {
    CliProgramTest::SetUp();
    core::Scene stage;
    stage.name = "Stage";
    core::Actor a = core::actor_default();
    a.id = 1;
    a.name = "배우";
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), testsupport::free_port()}};
    stage.actors = {a};
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), stage));
  }
};

TEST_F(CliEscapeProgram, ActorRenamedToControlSequencesPrintsAndLogsEscaped) {
  ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}), "");
  json::Object body;
  body.insert_or_assign("name", json::Value(kHostile));
  const json::Value renamed = call("PUT", "/v1/actors/1", json::Value(std::move(body)));
  const json::Value* ok = json_at(renamed, {"ok"});
  ASSERT_TRUE(ok != nullptr && *ok == json::Value(true)) << json::to_compact(renamed);

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"actors"}, {"actors", "get", "1"}, {"status"}, {"scenes", "current"}}) {
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << r.err;
    EXPECT_EQ(raw_control_at(r.out), std::string::npos) << args[0] << "\n" << r.out;
    EXPECT_NE(r.out.find(kShown), std::string::npos) << args[0] << "\n" << r.out;
    EXPECT_EQ(r.err, "") << args[0];
  }

  // JSON mode: the very name, as JSON, with nothing raw for the terminal.
  const ProgramRun j = run({"--json", "actors", "get", "1"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(raw_control_at(j.out), std::string::npos) << j.out;
  auto parsed_out = json::parse(j.out);
  ASSERT_TRUE(parsed_out) << j.out;
  const json::Value* name = json_at(*parsed_out, {"data", "name"});
  ASSERT_NE(name, nullptr) << j.out;
  EXPECT_EQ(*name, json::Value(kHostile));

  // The status line every five seconds names the actor: escaped in plimo.log, on the console
  // and in `plimo logs`, and no forged line anywhere.
  const fs::path log_file = data / "logs" / "plimo.log";
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const std::string file = slurp(log_file);
        return file.find("보낸 패킷") != std::string::npos && file.find(kShown + "[몸") != std::string::npos;
      },
      90s))
      << slurp(log_file);
  const std::string file = slurp(log_file);
  EXPECT_EQ(raw_control_at(file), std::string::npos) << file;
  EXPECT_EQ(file.find("\n2026-01-01T00:00:00.000000Z ERROR plimo: forged"), std::string::npos) << file;
  const std::string console = instance.output();
  EXPECT_EQ(console.find("\x1b]"), std::string::npos);
  EXPECT_EQ(console.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(console.find('\x07'), std::string::npos);
  EXPECT_EQ(console.find("\n2026-01-01T00:00:00.000000Z ERROR plimo: forged"), std::string::npos);

  const ProgramRun logs = run({"logs"});
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_EQ(raw_control_at(logs.out), std::string::npos) << logs.out;
  EXPECT_NE(logs.out.find(kShown + "[몸"), std::string::npos) << logs.out;
}

// A fake instance: whatever it answers, the commands print no raw control byte, in errors too.
TEST_F(CliEscapeProgram, FakeInstanceAnswersPrintEscaped) {
  json::Object hostile_object;
  hostile_object.insert_or_assign(kHostile, json::Value(kHostile));
  hostile_object.insert_or_assign("name", json::Value(kHostile));
  const json::Value hostile_value(hostile_object);
  auto envelope = [](json::Value data) {
    json::Object o;
    o.insert_or_assign("ok", true);
    o.insert_or_assign("data", std::move(data));
    return json::to_compact(json::Value(std::move(o)));
  };
  auto object_of = [](std::initializer_list<std::pair<std::string, json::Value>> members) {
    json::Object o;
    for (const auto& [k, v] : members) o.insert_or_assign(k, v);
    return json::Value(std::move(o));
  };
  const json::Value log_line = object_of({{"seq", json::Value(1)},
                                          {"at", json::Value(0)},
                                          {"level", json::Value("info")},
                                          {"target", json::Value(kHostile)},
                                          {"message", json::Value(kHostile)}});
  const json::Value scene = object_of({{"name", json::Value(kHostile)},
                                       {"actors", json::Value(json::Array{json::Value(kHostile)})},
                                       {"ports", json::Value(json::Array{json::Value(kHostile)})},
                                       {"error", json::Value(kHostile)}});
  const json::Value take = object_of({{"name", json::Value(kHostile)},
                                      {"kind", json::Value("single")},
                                      {"tracks", json::Value(json::Array{json::Value(kHostile)})}});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {{"info"}, {envelope(hostile_value)}},
      {{"scenes"},
       {envelope(object_of({{"current", json::Value(kHostile)}, {"scenes", json::Value(json::Array{scene})}}))}},
      {{"takes"}, {envelope(object_of({{"takes", json::Value(json::Array{take})}, {"root", json::Value(kHostile)}}))}},
      {{"logs"}, {envelope(object_of({{"lines", json::Value(json::Array{log_line})}}))}},
      {{"health"}, {envelope(object_of({{"mode", json::Value(kHostile)}}))}},
      {{"status"},
       // A health answer with this program's fields, or status takes the listener for another program.
       {envelope(object_of({{"ok", json::Value(true)},
                            {"api_version", json::Value("1")},
                            {"mode", json::Value(kHostile)},
                            {"scene_open", json::Value(true)}})),
        envelope(object_of(
            {{"scene", json::Value(kHostile)},
             {"last_send_error", json::Value(kHostile)},
             {"actors", json::Value(json::Array{object_of({{"id", json::Value(1)}, {"name", json::Value(kHostile)}})})},
             {"recording", object_of({{"active", json::Value(true)}, {"take", json::Value(kHostile)}})},
             {"player", object_of({{"take", json::Value(kHostile)}})}}))}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> replies;
    for (const std::string& r : c.replies) replies.push_back(http_json(r));
    CannedServer fake(replies);
    std::vector<std::string> args = {"--url", "http://127.0.0.1:" + std::to_string(fake.port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    EXPECT_EQ(raw_control_at(r.out), std::string::npos) << c.args[0] << "\n" << r.out;
    EXPECT_NE(r.out.find(kShown), std::string::npos) << c.args[0] << "\n" << r.out;
    EXPECT_EQ(raw_control_at(r.err), std::string::npos) << c.args[0] << "\n" << r.err;
  }

  // An error envelope and an answer that is not JSON: the error line quotes them escaped.
  json::Object error;
  error.insert_or_assign("code", json::Value(kHostile));
  error.insert_or_assign("message", json::Value(kHostile));
  error.insert_or_assign("details", json::Value(kHostile));
  json::Object refused;
  refused.insert_or_assign("ok", false);
  refused.insert_or_assign("error", json::Value(std::move(error)));
  const std::string not_json = "<html>" + kHostile + "</html>";
  for (const std::string& reply :
       {http_json(json::to_compact(json::Value(std::move(refused)))),
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(not_json.size()) + "\r\n\r\n" + not_json}) {
    CannedServer fake(reply);
    const ProgramRun r = run({"--url", "http://127.0.0.1:" + std::to_string(fake.port()), "info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(raw_control_at(r.err), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kShown), std::string::npos) << r.err;
  }

  // JSON mode passes the answer on as the same JSON, with no raw control for the terminal.
  CannedServer fake(http_json(envelope(hostile_value)));
  const ProgramRun j = run({"--url", "http://127.0.0.1:" + std::to_string(fake.port()), "--json", "info"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(raw_control_at(j.out), std::string::npos) << j.out;
  auto back = json::parse(j.out);
  ASSERT_TRUE(back) << j.out;
  const json::Value* data_back = json_at(*back, {"data"});
  ASSERT_NE(data_back, nullptr);
  EXPECT_EQ(*data_back, hostile_value);
}

}  // namespace
}  // namespace plimo::app::test
