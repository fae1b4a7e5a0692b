// The Settings and Account pages in the real window on a private X server, driven with xdotool:
// the PATH link made from the Settings page is found by a login shell, and a sign-in on the
// Account page against the auth peer of https_peer.py stores the session in the tests' private
// keyring. Screenshots are kept in the test folder for a person to look at.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/window/window.hpp"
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
using testsupport::slurp;
using testsupport::wait_until;

constexpr const char* kAuthKey = "window-publishable-key";

class WindowConnect : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(x.started()) << "Xvfb did not start";
    auto& keyring = testsupport::process_keyring();
    if (keyring.missing_programs()) GTEST_SKIP() << keyring.failure();
    ASSERT_TRUE(keyring.failure().empty()) << keyring.failure();
    home = dir_ / "home";
    fs::create_directories(home);
    fs::copy_file("/etc/skel/.profile", home / ".profile");
    write("peer/rules.json", "[]");
    peer.emplace(
        std::vector<std::string>{
            "/usr/bin/python3", (fs::path(PLIMO_SOURCE_DIR) / "plimo-app/services/tests/tools/https_peer.py").string(),
            "--port-file", (dir_ / "peer/port").string(), "--log", (dir_ / "peer/log").string(), "--rules",
            (dir_ / "peer/rules.json").string(), "--auth-key", kAuthKey, "--mailbox", (dir_ / "peer/mail").string()},
        app::test::program_options(dir_, "peer"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "peer/port"); }, 60s)) << slurp(dir_ / "peer.err");
    peer_url = "http://127.0.0.1:" + slurp(dir_ / "peer/port");
    data = dir_ / "data";
    app::test::prepare_data_dir(data, testsupport::free_port());
  }
  void TearDown() override {
    if (peer && peer->running()) peer->stop(SIGTERM);
    TempDirTest::TearDown();
  }

  // A request to the auth peer as the account service's clients make it.
  std::string auth(const std::string& route, const std::string& body) {
    auto r =
        testsupport::run_program({"curl", "-s", "-X", "POST", "-H", std::string("apikey: ") + kAuthKey, "-H",
                                  "Content-Type: application/json", "--data", body, peer_url + "/auth/v1/" + route},
                                 dir_);
    return r.out;
  }
  void xdo(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "xdotool");
    auto r = x.run(std::move(argv), dir_);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Clicks a control found by its role and name (inside `scope` when given).
  bool click(const std::string& role, const std::string& name, const std::string& scope = {}) {
    return x.click(role, name, dir_, scope, 10s);
  }
  void keys(std::vector<std::string> names) {
    names.insert(names.begin(), {"key", "--delay", "80"});
    xdo(std::move(names));
  }
  // The page's whole text, selected and copied as a person would after clicking its heading.
  std::string page_text(const std::string& heading) {
    (void)click("heading", heading);
    return x.copy_selection(dir_);
  }
  // Opens a page from the navigation, clicking again with every read (on a loaded machine a click
  // can come before the page takes input), until its text has `want`.
  void open_page(const std::string& label, const std::string& want) {
    std::string text;
    EXPECT_TRUE(wait_until(
        [&] {
          click("push button", label, "페이지");
          text = page_text(label);
          return text.find(want) != std::string::npos;
        },
        120s))
        << text;
  }
  bool shot(const std::string& id, const std::string& name) {
    const fs::path p = dir_ / name;
    return wait_until(
        [&] {
          if (x.run({"import", "-window", id, p.string()}, dir_).status != 0) return false;
          auto d = x.run({"convert", p.string(), "-colorspace", "Gray", "-format", "%[fx:standard_deviation]", "info:"},
                         dir_);
          return d.status == 0 && std::stod(d.out) > 0.01;
        },
        30s);
  }

  test::Xvfb x;
  fs::path home;
  fs::path data;
  std::string peer_url;
  std::optional<testsupport::ChildProcess> peer;
};

TEST_F(WindowConnect, SettingsMakesThePathLinkAndAccountSignsIn) {
  // A confirmed account at the peer.
  auth("signup", R"({"email":"win@example.kr","password":"창에서비밀번호"})");
  const std::string mail = slurp(dir_ / "peer/mail");
  const std::size_t at = mail.rfind("\"code\": \"");
  ASSERT_NE(at, std::string::npos) << mail;
  const std::string code = mail.substr(at + 9, 6);
  ASSERT_NE(auth("verify", R"({"type":"email","email":"win@example.kr","token":")" + code + "\"}").find("access_token"),
            std::string::npos);

  testsupport::ChildOptions o = app::test::program_options(dir_, "window");
  for (auto& [k, v] : test::window_env(x)) o.env[k] = v;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = testsupport::process_keyring().address();
  o.env["HOME"] = home.string();
  o.env["XDG_BIN_HOME"] = std::nullopt;
  o.env["PLIMO_SUPABASE_URL"] = peer_url;
  o.env["PLIMO_SUPABASE_KEY"] = kAuthKey;
  testsupport::ChildProcess window({PLIMO_EXE, "--data-dir", data.string()}, o);
  ASSERT_TRUE(
      wait_until([&] { return slurp(data / "logs" / "plimo.log").find(kPageLoadedLog) != std::string::npos; }, 90s))
      << slurp(dir_ / "window.err");
  auto found = x.wait_window("Plimo Dozedide", dir_);
  ASSERT_TRUE(found);
  const std::string id = *found;

  // Settings: the PATH button.
  EXPECT_TRUE(x.click("push button", "설정", dir_, "페이지", 90s)) << x.dump(dir_);
  ASSERT_TRUE(shot(id, "settings.png"));
  const fs::path link = home / ".local/bin/plimo";
  // The button shows once the page has the link's state; a press is repeated only while no link
  // has come (a second press would take it away again).
  EXPECT_TRUE(wait_until(
      [&] {
        if (fs::is_symlink(link)) return true;
        click("push button", "PATH에 추가");
        return wait_until([&] { return fs::is_symlink(link); }, 10s);
      },
      90s));
  auto shell =
      testsupport::run_program({"env", "-i", "HOME=" + home.string(), "bash", "-lc", "command -v plimo"}, dir_);
  EXPECT_EQ(shell.out, link.string() + "\n");
  ASSERT_TRUE(shot(id, "settings-path.png"));

  // Account: the sign-in form's e-mail and password, then Enter. A password field's contents
  // cannot be copied, so the e-mail field shows that the form takes keys before the password goes
  // in. The password is pasted: xdotool types characters outside the keyboard map by remapping a
  // key for each, which drops or swaps some of them on a loaded machine. xclip serves the
  // clipboard from a child that takes it over after the command returns, so the paste waits until
  // the clipboard holds the password (before that it holds the e-mail copied just above).
  open_page("계정", "로그인하지 않았어요");
  ASSERT_TRUE(shot(id, "account.png"));
  EXPECT_EQ(x.fill_field("이메일", "win@example.kr", dir_), "win@example.kr");
  const std::string password = "창에서비밀번호";
  ASSERT_EQ(
      x.run({"bash", "-c", "printf %s \"$0\" | xclip -selection clipboard >/dev/null 2>&1", password}, dir_).status, 0);
  std::string clipboard;
  ASSERT_TRUE(wait_until(
      [&] {
        clipboard = x.run({"xclip", "-o", "-selection", "clipboard"}, dir_).out;
        return clipboard == password;
      },
      30s))
      << clipboard;
  // The toolkit fetches a paste from xclip while later keys are already on their way, so on a
  // loaded machine Return can send the form before the password is in; the sign-in is then
  // tried again as a person would.
  const auto signed_in = [&] { return slurp(data / "account.json").find("win@example.kr") != std::string::npos; };
  // What each try left on the page (its own section, after the navigation) and what reached the
  // peer, for a failure message short enough to be read whole.
  std::string tries;
  const auto account_section = [&] {
    const std::string text = page_text("계정");
    const std::size_t at = text.rfind("계정");
    return at == std::string::npos ? text : text.substr(at);
  };
  const auto peer_requests = [&] {
    std::string out;
    std::istringstream lines(slurp(dir_ / "peer/log"));
    for (std::string line; std::getline(lines, line);) {
      auto v = base::json::parse(line);
      const auto* o = v ? v->if_object() : nullptr;
      const auto* method = o != nullptr ? o->find("method") : nullptr;
      const auto* path = o != nullptr ? o->find("path") : nullptr;
      if (method != nullptr && path != nullptr && method->is_string() && path->is_string()) {
        out += *method->if_string() + " " + *path->if_string() + "\n";
      }
    }
    return out;
  };
  EXPECT_TRUE(wait_until(
      [&] {
        if (signed_in()) return true;
        if (!click("password text", "비밀번호") && !click("entry", "비밀번호")) {
          tries += "-- no password field\n";
          return false;
        }
        keys({"ctrl+a", "ctrl+v"});
        keys({"Return"});
        if (wait_until(signed_in, 60s)) return true;
        tries += "-- after a try:\n" + account_section() + "\n";
        return false;
      },
      300s))
      << tries << "peer:\n"
      << peer_requests() << "window:\n"
      << [&] {
           const std::string err = slurp(dir_ / "window.err");
           return err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
         }();
  // The secret may land in the keyring a moment after the account file.
  testsupport::RunResult stored;
  EXPECT_TRUE(wait_until(
      [&] {
        stored = testsupport::run_program(
            {"secret-tool", "lookup", "target", "Plimo Dozedide/auth", "user", "Plimo Dozedide"}, dir_,
            testsupport::process_keyring().env());
        return !stored.out.empty();
      },
      30s));
  ASSERT_TRUE(shot(id, "account-signed-in.png"));
  window.stop(SIGTERM);
}

}  // namespace
}  // namespace plimo::app::window
