// The Settings and Account pages' commands on the real program through `plimo --ui-bridge`: the
// local API's token rotation seen by curl, the PATH link found by a login shell with Debian's
// default profile, decision keys seen by secret-tool on the tests' private keyring (and never
// in an answer or a log), and the account flow against the auth peer of https_peer.py.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/keyring.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace plimo::app::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::testing::Response;
using testsupport::slurp;
using testsupport::wait_until;

constexpr const char* kAuthKey = "test-publishable-key";

std::string run_text(std::vector<std::string> argv, const fs::path& dir,
                     std::map<std::string, std::optional<std::string>> env = {}) {
  auto r = testsupport::run_program(std::move(argv), dir, std::move(env));
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Every file under a folder, concatenated (the program's logs).
std::string all_files(const fs::path& root) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out += slurp(it->path());
  }
  return out;
}

class ConnectProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto& keyring = testsupport::process_keyring();
    if (keyring.missing_programs()) GTEST_SKIP() << keyring.failure();
    ASSERT_TRUE(keyring.failure().empty()) << keyring.failure();
    home = dir_ / "home";
    fs::create_directories(home);
    fs::copy_file("/etc/skel/.profile", home / ".profile");

    // The auth service, played in plain HTTP on this computer.
    fs::create_directories(dir_ / "peer");
    write("peer/rules.json", "[]");
    peer.emplace(
        std::vector<std::string>{
            "/usr/bin/python3", (fs::path(PLIMO_SOURCE_DIR) / "plimo-app/services/tests/tools/https_peer.py").string(),
            "--port-file", (dir_ / "peer/port").string(), "--log", (dir_ / "peer/log").string(), "--rules",
            (dir_ / "peer/rules.json").string(), "--auth-key", kAuthKey, "--mailbox", (dir_ / "peer/mail").string()},
        app::test::program_options(dir_, "peer"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "peer/port"); }, 60s)) << slurp(dir_ / "peer.err");
    const std::string peer_url = "http://127.0.0.1:" + slurp(dir_ / "peer/port");

    data = dir_ / "data";
    api_port = testsupport::free_port();
    app::test::prepare_data_dir(data, api_port);
    testsupport::ChildOptions o = app::test::program_options(dir_, "bridge");
    for (auto& [k, v] : keyring.env()) o.env[k] = v;
    // The credential store runs libsecret and GLib in the program.
    for (auto& [k, v] : test::sanitizer_env()) o.env[k] = v;
    o.env["HOME"] = home.string();
    o.env["XDG_BIN_HOME"] = std::nullopt;
    o.env["CODEX_HOME"] = std::nullopt;
    o.env["PATH"] = "/usr/bin:/bin";
    o.env["PLIMO_SUPABASE_URL"] = peer_url;
    o.env["PLIMO_SUPABASE_KEY"] = kAuthKey;
    child.emplace(std::vector<std::string>{PLIMO_EXE, "--data-dir", data.string(), "--ui-bridge", "127.0.0.1:0"}, o);
    std::smatch m;
    const std::regex line(R"(http://127\.0\.0\.1:(\d+)/index\.html\?token=([0-9a-f]+))");
    std::string out;
    bool found = false;
    // A program that has ended fails at once with its output (a sanitizer report, say).
    wait_until(
        [&] {
          out = slurp(dir_ / "bridge.out");
          found = std::regex_search(out, m, line);
          return found || !child->running();
        },
        90s);
    ASSERT_TRUE(found) << out << slurp(dir_ / "bridge.err");
    port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    token = m[2].str();
  }
  void TearDown() override {
    if (child && child->running()) child->stop(SIGTERM);
    if (peer && peer->running()) peer->stop(SIGTERM);
    TempDirTest::TearDown();
  }

  // The answer: ok and its JSON text, or not ok and the error text (a JSON string).
  std::pair<bool, std::string> invoke(const std::string& cmd, const std::string& args = "{}") {
    const std::string body = R"({"cmd":")" + cmd + R"(","args":)" + args + "}";
    const std::string host = "127.0.0.1:" + std::to_string(port);
    Response r = api::testing::round_trip(
        port, "POST /invoke HTTP/1.1\r\nHost: " + host + "\r\nx-plimo-token: " + token +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body);
    auto v = base::json::parse(r.body);
    EXPECT_TRUE(v) << r.raw;
    if (!v || v->if_object() == nullptr) return {false, r.raw};
    const base::json::Object& o = *v->if_object();
    const base::json::Value* ok = o.find("ok");
    const base::json::Value* value = o.find(ok != nullptr && ok->if_bool() && *ok->if_bool() ? "value" : "error");
    return {ok != nullptr && ok->if_bool() && *ok->if_bool(),
            value != nullptr ? base::json::to_compact(*value) : r.body};
  }
  std::string ok(const std::string& cmd, const std::string& args = "{}") {
    auto [good, text] = invoke(cmd, args);
    EXPECT_TRUE(good) << cmd << ": " << text;
    return text;
  }
  std::string fails(const std::string& cmd, const std::string& args = "{}") {
    auto [good, text] = invoke(cmd, args);
    EXPECT_FALSE(good) << cmd << ": " << text;
    return text;
  }
  int curl_status(const std::string& bearer) {
    auto r = testsupport::run_program(
        {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + bearer,
         "http://127.0.0.1:" + std::to_string(api_port) + "/v1/scenes"},
        dir_);
    return r.out.empty() ? 0 : std::stoi(r.out);
  }
  std::string secret(const std::string& target) {
    return run_text({"secret-tool", "lookup", "target", target, "user", "Plimo Dozedide"}, dir_,
                    testsupport::process_keyring().env());
  }
  std::string login_shell(const std::string& command) {
    return run_text({"env", "-i", "HOME=" + home.string(), "bash", "-lc", command}, dir_);
  }

  fs::path home;
  fs::path data;
  std::uint16_t api_port = 0;
  std::optional<testsupport::ChildProcess> peer;
  std::optional<testsupport::ChildProcess> child;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(ConnectProgram, TokenRotationTurnsTheOldTokenAwayAtOnce) {
  const std::string status = ok("api_status");
  EXPECT_NE(status.find(R"("enabled":true,"port":)" + std::to_string(api_port) +
                        R"(,"running":true,"url":"http://127.0.0.1:)" + std::to_string(api_port) +
                        R"(","error":null,"token_file":")"),
            std::string::npos)
      << status;
  std::string old_token = slurp(data / "agent-api.token");
  while (!old_token.empty() && old_token.back() == '\n') old_token.pop_back();
  EXPECT_EQ(ok("api_token"), "\"" + old_token + "\"");
  EXPECT_EQ(curl_status(old_token), 200);

  const std::string rotated = ok("api_token_rotate");
  ASSERT_GT(rotated.size(), 34u);
  const std::string new_token = rotated.substr(1, rotated.size() - 2);
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(curl_status(old_token), 401);
  EXPECT_EQ(curl_status(new_token), 200);
  EXPECT_EQ(ok("api_token"), rotated);
  EXPECT_EQ(slurp(data / "agent-api.token"), new_token + "\n");
  // The token never reaches a log line.
  EXPECT_EQ(all_files(data / "logs").find(new_token), std::string::npos);
}

TEST_F(ConnectProgram, ThePathLinkIsFoundByALoginShell) {
  const std::string link = (home / ".local/bin/plimo").string();
  const std::string off = ok("cli_path_status");
  EXPECT_NE(off.find(R"("installed":false,"shadowed_by":null,"link":")" + link + R"(","on_path":false})"),
            std::string::npos)
      << off;
  EXPECT_EQ(login_shell("command -v plimo || echo none"), "none");

  // A link of the user's to a build that is not there now (a drive not mounted) stays theirs.
  const fs::path gone = dir_ / "usb" / "plimo-dev" / "plimo";
  fs::create_directories(home / ".local/bin");
  fs::create_symlink(gone, link);
  EXPECT_EQ(fails("cli_path_set", R"({"on":true})"), "\"" + link + "에 다른 파일이 있어서 바꾸지 않았어요\"");
  EXPECT_EQ(fs::read_symlink(link), gone);
  fs::remove(link);

  const std::string on = ok("cli_path_set", R"({"on":true})");
  EXPECT_NE(on.find(R"("installed":true)"), std::string::npos) << on;
  EXPECT_EQ(fs::read_symlink(link), fs::canonical(PLIMO_EXE));
  EXPECT_EQ(login_shell("command -v plimo"), link);
  EXPECT_NE(login_shell("plimo --help").find("plimo"), std::string::npos);

  EXPECT_EQ(fails("cli_path_set", R"({"on":"yes"})").substr(0, 36), "\"invalid args `on` for command `cli_");
  const std::string removed = ok("cli_path_set", R"({"on":false})");
  EXPECT_NE(removed.find(R"("installed":false)"), std::string::npos) << removed;
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(login_shell("command -v plimo || echo none"), "none");
}

TEST_F(ConnectProgram, DecisionKeysLiveInTheKeyringOnly) {
  const std::string target = "Plimo Dozedide/decision/openai";
  EXPECT_EQ(ok("decision_key_status", R"({"provider":"openai"})"), "false");
  EXPECT_EQ(ok("decision_set_key", R"({"provider":"openai","key":"  sk-test-4417  "})"), "null");
  EXPECT_EQ(secret(target), "sk-test-4417");
  EXPECT_EQ(ok("decision_key_status", R"({"provider":"openai"})"), "true");
  EXPECT_EQ(ok("decision_key_status", R"({"provider":"OpenAI"})"), "false");
  // Blanks delete it; deleting again is fine.
  EXPECT_EQ(ok("decision_set_key", R"({"provider":"openai","key":" \t "})"), "null");
  EXPECT_EQ(secret(target), "");
  EXPECT_EQ(ok("decision_set_key", R"({"provider":"openai","key":""})"), "null");
  EXPECT_EQ(ok("decision_key_status", R"({"provider":"openai"})"), "false");
  EXPECT_EQ(
      fails("decision_set_key", R"({"key":"x"})"),
      R"("invalid args `provider` for command `decision_set_key`: command decision_set_key missing required key provider")");
  EXPECT_EQ(all_files(data).find("sk-test-4417"), std::string::npos);
  EXPECT_EQ(slurp(dir_ / "bridge.out").find("sk-test-4417"), std::string::npos);
  EXPECT_EQ(slurp(dir_ / "bridge.err").find("sk-test-4417"), std::string::npos);

  // The code agents: nine rows in their fixed order, an unknown id refused with all of them.
  const std::string agents = ok("agents_list");
  std::size_t at = 0;
  for (const char* id :
       {"claude-code", "claude-desktop", "codex", "cursor", "vscode", "windsurf", "gemini", "zed", "lmstudio"}) {
    const std::size_t next = agents.find(std::string(R"("id":")") + id + "\"", at);
    EXPECT_NE(next, std::string::npos) << id;
    at = next;
  }
  // Taking Plimo out of an agent that does not have it says so and writes nothing.
  EXPECT_EQ(fails("agent_disconnect", R"({"id":"zed"})"), "\"Zed에는 Plimo가 없어서 뺄 것이 없어요.\"");
  EXPECT_FALSE(fs::exists(home / ".config/zed"));
  EXPECT_EQ(
      fails("agent_connect", R"({"id":"claude"})"),
      "\"모르는 에이전트예요: claude (가능: claude-code, claude-desktop, codex, cursor, vscode, windsurf, gemini, "
      "zed, lmstudio)\"");
}

TEST_F(ConnectProgram, AccountFlowAgainstTheAuthPeer) {
  EXPECT_EQ(ok("account_get"), R"({"email":null,"last_email":null,"signed_in_at":0,"verify_email":null})");
  EXPECT_EQ(fails("account_sign_up", R"({"email":"nobody","password":"1"})"), "\"이메일 형식이 맞지 않아요.\"");
  const std::string pending = ok("account_sign_up", R"({"email":" mina@example.kr ","password":"비밀번호여덟글자"})");
  EXPECT_EQ(pending,
            R"({"email":null,"last_email":"mina@example.kr","signed_in_at":0,"verify_email":"mina@example.kr"})");
  EXPECT_EQ(fails("account_verify_email", R"({"code":"12345"})"), "\"메일로 받은 6자리 숫자를 넣어 주세요.\"");
  // The mailed code, with a dash typed into it.
  std::string mail = slurp(dir_ / "peer/mail");
  const std::smatch m = [&] {
    std::smatch found;
    std::regex_search(mail, found, std::regex(R"re("code": "(\d{6})")re"));
    return found;
  }();
  ASSERT_FALSE(m.empty()) << mail;
  const std::string code = m[1].str();
  const std::string signed_in =
      ok("account_verify_email", R"({"code":")" + code.substr(0, 3) + "-" + code.substr(3) + "\"}");
  EXPECT_NE(signed_in.find(R"({"email":"mina@example.kr","last_email":"mina@example.kr","signed_in_at":)"),
            std::string::npos)
      << signed_in;
  EXPECT_NE(signed_in.find(R"("verify_email":null})"), std::string::npos) << signed_in;
  EXPECT_FALSE(secret("Plimo Dozedide/auth").empty());

  EXPECT_EQ(ok("account_sign_out"),
            R"({"email":null,"last_email":"mina@example.kr","signed_in_at":0,"verify_email":null})");
  EXPECT_EQ(secret("Plimo Dozedide/auth"), "");
  EXPECT_EQ(fails("account_sign_in", R"({"email":"mina@example.kr","password":"wrong-password"})"),
            "\"이메일이나 비밀번호가 맞지 않아요.\"");
  const std::string again = ok("account_sign_in", R"({"email":"mina@example.kr","password":"비밀번호여덟글자"})");
  EXPECT_NE(again.find(R"("email":"mina@example.kr")"), std::string::npos) << again;
  // A reset code, then a new password with it.
  EXPECT_EQ(ok("account_send_reset", R"({"email":"mina@example.kr"})"), "null");
  mail = slurp(dir_ / "peer/mail");
  const std::regex recovery(R"re("type": "recovery", "code": "(\d{6})")re");
  std::string reset_code;
  for (auto it = std::sregex_iterator(mail.begin(), mail.end(), recovery); it != std::sregex_iterator(); ++it) {
    reset_code = (*it)[1].str();
  }
  ASSERT_FALSE(reset_code.empty()) << mail;
  {
    const std::string reset = ok("account_reset_password", R"({"email":"mina@example.kr","code":")" + reset_code +
                                                               R"(","password":"새비밀번호여덟자리"})");
    EXPECT_NE(reset.find(R"("email":"mina@example.kr")"), std::string::npos) << reset;
  }
  // Nothing secret in the logs.
  EXPECT_EQ(all_files(data / "logs").find("비밀번호여덟글자"), std::string::npos);
}

// The Account and Settings pages in Debian's chromium through playwright-core: sign-up with the
// mailed code and sign-out, the token rotation checked by curl, the PATH link on and off, a
// typed decision key kept when leaving asks, then stored (never shown) and deleted, Codex connected
// on a read-only config.toml (the entry to put in shown line by line, the file untouched); any page
// error fails.
TEST_F(ConnectProgram, PagesInChromium) {
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/ui-connect-check.mjs";
  if (!fs::exists(script.parent_path() / "node_modules/playwright-core") || !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core or chromium is not set up (scripts/setup)";
  }
  const fs::path codex = home / ".codex" / "config.toml";
  fs::create_directories(codex.parent_path());
  write("home/.codex/config.toml", "model = \"o3\"\n");
  fs::permissions(codex, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html?token=" + token;
  testsupport::RunResult r =
      testsupport::run_program({"node", script.string(), url, (dir_ / "peer/mail").string(), std::to_string(api_port)},
                               dir_, app::test::program_env(dir_), 300s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* step :
       {"signed-up-and-in", "signed-out", "token-rotated", "path-on", "path-off", "key-kept-on-leaving", "key-stored",
        "key-deleted", "update-and-agents-shown", "agent-entry-shown-in-lines"}) {
    EXPECT_NE(r.out.find(std::string("{\"step\":\"") + step + "\""), std::string::npos) << step << "\n" << r.out;
  }
  EXPECT_EQ(secret("Plimo Dozedide/decision/openai"), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".local/bin/plimo")));
  EXPECT_EQ(all_files(data).find("sk-page-5521"), std::string::npos);
  EXPECT_EQ(slurp(codex), "model = \"o3\"\n");
}

// The update commands on the feed cache: the status, a skipped version kept in "update.json",
// a check whose failure is inside the status and whose status also arrives as the event "update".
TEST_F(ConnectProgram, UpdateStatusSkipAndCheck) {
  EXPECT_EQ(ok("update_status").rfind(R"({"current":"1.2.6","latest":null,"available":false,"skipped":false,)", 0), 0u);
  // No release known: the version is kept but nothing counts as skipped.
  const std::string skip = ok("update_skip", R"({"version":"9.9.9"})");
  EXPECT_NE(skip.find(R"("available":false,"skipped":false)"), std::string::npos) << skip;
  EXPECT_NE(slurp(data / "update.json").find(R"("skipped": "9.9.9")"), std::string::npos)
      << slurp(data / "update.json");
  EXPECT_EQ(fails("update_skip", R"({"version":5})").rfind("\"invalid args `version` for command `update_skip`", 0),
            0u);
  ok("update_skip", R"({"version":null})");
  EXPECT_NE(slurp(data / "update.json").find(R"("skipped": null)"), std::string::npos) << slurp(data / "update.json");

  api::testing::RawClient events(port);
  ASSERT_TRUE(events.connected());
  events.send("GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_NE(events.read_until(": ok").find("text/event-stream"), std::string::npos);
  // Nothing leaves this computer in the tests, so the check fails inside the status.
  // The background check may be running at that moment; then the answer says so at once.
  std::string checked;
  ASSERT_TRUE(wait_until(
      [&] {
        checked = ok("update_check");
        return checked.find(R"("checking":true)") == std::string::npos;
      },
      60s))
      << checked;
  EXPECT_NE(checked.find(R"("checked_at":)"), std::string::npos) << checked;
  EXPECT_EQ(checked.find(R"("checked_at":null)"), std::string::npos) << checked;
  EXPECT_EQ(checked.find(R"("error":null)"), std::string::npos) << checked;
  EXPECT_NE(events.read_until(checked).find("event: update\ndata: " + checked), std::string::npos);
}

}  // namespace
}  // namespace plimo::app::window
