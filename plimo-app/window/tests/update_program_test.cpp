// The page's update installation on a copy of the real program, run as `--ui-bridge`: Debian's
// minisign signs a package that tar builds, https_peer.py serves the manifest and the package
// over TLS with a test authority, and the program downloads it with progress events, ends the
// normal way, puts the package's files in place (other files of its folder stay) and starts again
// as the new program, which writes its marker.
// Bad packages are refused with the page's texts and change nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::testing::RawClient;
using api::testing::Response;
using testsupport::slurp;
using testsupport::wait_until;

// The result carries its own quotes and escapes, so callers splice it into JSON as a complete
// value and must not add quotes around it.
std::string json_text(std::string_view s) {
  std::string out;
  base::json::Writer w(out);
  w.string(s);
  return out;
}

// SetUp leaves a running peer, an installed copy and a package still unsigned. A test then calls
// serve() with a sign() result and start(); invoke() and host() depend on the port and token that
// start() reads. serve() may be called again while the program runs.
class UpdateProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The skip leaves SetUp before anything is started, so peer and child stay empty and TearDown
    // has to check them.
    if (!testsupport::find_program("minisign") || !testsupport::find_program("openssl")) {
      GTEST_SKIP() << "minisign and openssl are needed (scripts/setup installs them)";
    }
    // A test authority and the peer's certificate from it.
    const fs::path tls = dir_ / "tls";
    fs::create_directories(tls);
    // The peer is addressed by IP, so its certificate needs an IP entry in subjectAltName; a DNS
    // entry would not match 127.0.0.1.
    testsupport::write_file(tls, "ext.cnf",
                            "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    auto t = [&tls](const char* name) { return (tls / name).string(); };
    // The order matters: signing server.csr needs the authority's key and certificate from the
    // first step. Two minisign pairs are made: k is the pair whose public half the program is
    // given, o makes well-formed signatures from a foreign key. With -W the secret keys have no
    // password, so sign() can run without a prompt.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         t("ca.key"),
         "-out",
         t("ca.pem"),
         "-days",
         "2",
         "-subj",
         "/CN=Plimo Update Test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         t("server.key"), "-out", t("server.csr"), "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", t("server.csr"), "-CA", t("ca.pem"), "-CAkey", t("ca.key"),
         "-CAcreateserial", "-out", t("server.pem"), "-days", "2", "-extfile", t("ext.cnf")},
        {"minisign", "-G", "-W", "-f", "-p", t("k.pub"), "-s", t("k.sec")},
        {"minisign", "-G", "-W", "-f", "-p", t("o.pub"), "-s", t("o.sec")},
    };
    for (const auto& step : steps) {
      auto r = testsupport::run_program(step, tls);
      ASSERT_EQ(r.status, 0) << step[0] << ": " << r.err;
    }
    // The whole public key file is encoded, its comment line included. -w0 keeps the output on one
    // line with no newline at the end, so it can go into an environment variable as it is.
    auto b64 = testsupport::run_program({"base64", "-w0", t("k.pub")}, tls);
    ASSERT_EQ(b64.status, 0);
    pubkey = b64.out;

    // The rules file has to exist before the peer is started with its path. Tests rewrite it later
    // to change the answers without restarting the peer.
    write("peer/rules.json", "[]");
    peer.emplace(
        std::vector<std::string>{"/usr/bin/python3",
                                 (fs::path(PLIMO_SOURCE_DIR) / "plimo-app/services/tests/tools/https_peer.py").string(),
                                 "--port-file", (dir_ / "peer/port").string(), "--log", (dir_ / "peer/log").string(),
                                 "--rules", (dir_ / "peer/rules.json").string(), "--cert",
                                 (tls / "server.pem").string(), "--key", (tls / "server.key").string()},
        test::program_options(dir_, "peer"));
    // The peer chooses its port and reports it through this file, so peer_url can be built only
    // after the wait.
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "peer/port"); }, 60s)) << slurp(dir_ / "peer.err");
    peer_url = "https://127.0.0.1:" + slurp(dir_ / "peer/port");

    // The installed program: a copy of ours in a folder of its own.
    program = dir_ / "apps" / "plimo-1" / "plimo";
    fs::create_directories(program.parent_path());
    fs::copy_file(PLIMO_EXE, program);
    // The new version's program writes the marker with its arguments.
    testsupport::write_file(dir_ / "next", "plimo", "#!/bin/sh\necho \"restarted $*\" > \"$MARKER\"\n");
    fs::permissions(dir_ / "next" / "plimo", fs::perms::owner_all);
    // A file in a subfolder makes the install create share/ as well. At 400000 bytes it stays
    // below the 1 MiB limit in tree(), so its content is compared.
    testsupport::write_file(dir_ / "next", "share/notes.txt", std::string(400000, 'z'));
    // Packing "." from inside the folder gives member names such as ./share/notes.txt, while the
    // installed list is expected to hold share/notes.txt.
    auto tar = testsupport::run_program(
        {"tar", "-C", (dir_ / "next").string(), "-cf", (dir_ / "pkg.tar").string(), "."}, dir_);
    ASSERT_EQ(tar.status, 0) << tar.err;
  }
  void TearDown() override {
    // Both children are stopped before the base class tears down, since their files and logs lie
    // in the test folder. After a successful update the child has already ended, hence the
    // running() check.
    if (child && child->running()) child->stop(SIGTERM);
    if (peer && peer->running()) peer->stop(SIGTERM);
    TempDirTest::TearDown();
  }

  // Signs the file with pair `key` ("k" or "o") and returns the signature file's text. The same
  // package is signed several times in one test, so an earlier signature is removed first; an
  // absent one is no error.
  std::string sign(const fs::path& file, const char* key) {
    const fs::path sig = fs::path(file.string() + ".minisig");
    std::error_code ec;
    fs::remove(sig, ec);
    auto r = testsupport::run_program({"minisign", "-S", "-s", (dir_ / "tls" / (std::string(key) + ".sec")).string(),
                                       "-m", file.string(), "-x", sig.string(), "-t", "plimo 9.9.9"},
                                      dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    return slurp(sig);
  }
  // Replaces the whole rule list, so rules from an earlier call are gone. The manifest is JSON
  // inside a JSON string: a line break in the signature is escaped for the manifest, and that
  // escape's backslash is escaped again for the rules. package_rule is inserted raw and must be a
  // complete JSON object.
  void serve(std::string_view version, const std::string& signature, const std::string& package_rule) {
    const std::string manifest = R"({"version": ")" + std::string(version) + R"(", "url": )" +
                                 json_text(peer_url + "/dl/plimo.tar") + R"(, "signature": )" + json_text(signature) +
                                 "}";
    write("peer/rules.json",
          R"([{"path": "/plimo/updater.json", "body": )" + json_text(manifest) + "}, " + package_rule + "]");
  }

  void start() {
    data = dir_ / "data";
    // Settings already on disk are kept, so a test can write its own before calling start().
    if (!fs::exists(data / "settings.json")) test::prepare_data_dir(data, testsupport::free_port());
    testsupport::ChildOptions o = test::program_options(dir_, "bridge");
    o.env["PLIMO_UPDATER_URL"] = peer_url + "/plimo/updater.json";
    o.env["PLIMO_UPDATER_PUBKEY"] = pubkey;
    o.env["PLIMO_CA_FILE"] = (dir_ / "tls" / "ca.pem").string();
    o.env["MARKER"] = (dir_ / "marker").string();
    // Port 0 lets the system choose, so the real port has to be read from the output. The
    // restarted program must receive exactly these arguments, with port 0 and not the chosen one.
    child.emplace(std::vector<std::string>{program.string(), "--data-dir", data.string(), "--ui-bridge", "127.0.0.1:0"},
                  o);
    std::smatch m;
    const std::regex line(R"(http://127\.0\.0\.1:(\d+)/index\.html\?token=([0-9a-f]+))");
    // The matches in m point into this string, so it lives outside the lambda and must stay
    // unchanged until port and token are taken from it.
    std::string out;
    ASSERT_TRUE(wait_until(
        [&] {
          out = slurp(dir_ / "bridge.out");
          return std::regex_search(out, m, line);
        },
        90s))
        << out << slurp(dir_ / "bridge.err");
    port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    token = m[2].str();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // The whole answer of the bridge: {"ok":..,"value"|"error":..}.
  std::string invoke(const std::string& cmd) {
    // The command name is inserted without escaping, so it must be free of quotes and backslashes.
    const std::string body = R"({"cmd":")" + cmd + R"(","args":{}})";
    Response r = api::testing::round_trip(
        port, "POST /invoke HTTP/1.1\r\nHost: " + host() + "\r\nx-plimo-token: " + token +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body);
    return r.body;
  }
  // Every entry with its content's hash; a large file (the program) by its identity, size and time.
  std::map<std::string, std::string> tree(const fs::path& root) {
    // Keys are paths relative to root, so trees in different folders can be compared. Directories
    // get "/", which makes an added or missing empty folder show up too.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      std::string id = "/";
      if (e.is_regular_file() && e.file_size() > (1u << 20)) {
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        // The inode tells a replaced file from an untouched one even when the bytes are equal,
        // without reading a large program twice.
        id = std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
             "." + std::to_string(st.st_mtim.tv_nsec);
      } else if (e.is_regular_file()) {
        const std::string bytes = slurp(e.path());
        // A file holding "mine" becomes "4:" and its hash. std::hash values are comparable within
        // one run of the test, so expected values are computed here too and not written down as
        // constants.
        id = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
      }
      out[fs::relative(e.path(), root).string()] = id;
    }
    return out;
  }

  std::string pubkey;
  std::string peer_url;
  fs::path program;
  fs::path data;
  std::optional<testsupport::ChildProcess> peer;
  std::optional<testsupport::ChildProcess> child;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(UpdateProgram, ASignedUpdateInstallsAndTheProgramStartsAgain) {
  const std::string package_rule =
      R"({"path": "/dl/plimo.tar", "file": )" + json_text((dir_ / "pkg.tar").string()) + "}";
  serve("9.9.9", sign(dir_ / "pkg.tar", "k"), package_rule);
  // Another program shares the folder, and a user's notes lie there; an earlier list names both,
  // without a record of what it installed.
  testsupport::write_file(program.parent_path(), "mytool", "#!/bin/sh\n");
  testsupport::write_file(program.parent_path(), "notes.txt", "mine");
  testsupport::write_file(program.parent_path(), ".plimo.files.json",
                          R"({"version": "9.9.8", "files": ["mytool", "notes.txt", "plimo"]})");
  start();
  // The event stream is opened, and its first ": ok" read, before the install is asked for, so
  // that progress events sent early are not missed.
  RawClient events(port);
  ASSERT_TRUE(events.connected());
  events.send("GET /events?token=" + token + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_NE(events.read_until(": ok").find("text/event-stream"), std::string::npos);

  EXPECT_EQ(invoke("update_install"), R"({"ok":true,"value":null})");
  // The last progress event has the received and the total bytes equal: a package of 409600 bytes
  // ends with [409600,409600].
  const std::string size = std::to_string(fs::file_size(dir_ / "pkg.tar"));
  EXPECT_NE(events.read_until("[" + size + "," + size + "]")
                .find("event: update-progress\ndata: [" + size + "," + size + "]"),
            std::string::npos);
  // The program ends, the package's files take their places beside the other program (with the
  // list of what was installed) and the new program runs with the same arguments (in the same
  // process).
  EXPECT_EQ(child->wait_for(120s), std::optional<int>(0)) << slurp(dir_ / "bridge.err");
  // The new program takes over the same process, so once the wait has returned the script has
  // finished and the marker is complete. The line break at the end comes from echo.
  EXPECT_EQ(slurp(dir_ / "marker"), "restarted --data-dir " + data.string() + " --ui-bridge 127.0.0.1:0\n");
  // The expected folder starts as the package's own content; the installed list and the two
  // foreign files are added below.
  std::map<std::string, std::string> want = tree(dir_ / "next");
  // tree() knows the list just by size and hash, so this text must match the written file byte for
  // byte, including indentation, order and the final line break.
  std::string manifest =
      "{\n  \"version\": \"9.9.9\",\n  \"files\": [\n    \"plimo\",\n    \"share/notes.txt\"\n  ],\n  \"entries\": [";
  for (const char* rel : {"plimo", "share/notes.txt"}) {
    // sha256sum prints 64 hex digits before the file name, which is why the sum is cut to 64
    // characters below.
    const auto sum = testsupport::run_program({"sha256sum", (dir_ / "next" / rel).string()}, dir_);
    ASSERT_EQ(sum.status, 0) << sum.err;
    // The text ends with "[" just before the first entry, so that one gets a plain line break and
    // the next one a comma first.
    manifest += std::string(manifest.ends_with("[") ? "\n" : ",\n") + "    {\n      \"path\": \"" + rel +
                "\",\n      \"size\": " + std::to_string(fs::file_size(dir_ / "next" / rel)) +
                ",\n      \"sha256\": \"" + sum.out.substr(0, 64) + "\"\n    }";
  }
  manifest += "\n  ]\n}\n";
  want[".plimo.files.json"] =
      std::to_string(manifest.size()) + ":" + std::to_string(std::hash<std::string>{}(manifest));
  const std::string tool = "#!/bin/sh\n";
  want["mytool"] = std::to_string(tool.size()) + ":" + std::to_string(std::hash<std::string>{}(tool));
  want["notes.txt"] = "4:" + std::to_string(std::hash<std::string>{}(std::string("mine")));
  // Full equality also catches leftovers: a temporary or backup file in the folder would be an
  // extra key.
  EXPECT_EQ(tree(program.parent_path()), want);
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(program.parent_path().parent_path())) {
    beside.insert(e.path().filename().string());
  }
  // The same check one level up: the install must leave no working folder next to the program's
  // own.
  EXPECT_EQ(beside, std::set<std::string>{"plimo-1"});
}

TEST_F(UpdateProgram, BadUpdatesAreRefusedAndChangeNothing) {
  const std::string package_rule =
      R"({"path": "/dl/plimo.tar", "file": )" + json_text((dir_ / "pkg.tar").string()) + "}";
  // The signature is well formed and fits the package, but pair o made it, so this reaches the
  // wrong-key refusal and not a damaged-signature one.
  serve("9.9.9", sign(dir_ / "pkg.tar", "o"), package_rule);
  start();
  // Taken after the start, so that anything the program writes into its folder while starting does
  // not count as a change. One snapshot serves all four refusals.
  const auto before = tree(program.parent_path());
  EXPECT_EQ(
      invoke("update_install"),
      R"({"ok":false,"error":"업데이트를 설치하지 못했어요: 업데이트 꾸러미의 서명이 맞지 않아요: 다른 키로 만든 서명이에요"})");
  // The manifest and signature are good this time; the package request itself fails.
  serve("9.9.9", sign(dir_ / "pkg.tar", "k"), R"({"path": "/dl/plimo.tar", "status": 404, "body": "gone"})");
  EXPECT_EQ(
      invoke("update_install"),
      R"({"ok":false,"error":"업데이트를 설치하지 못했어요: `Download request failed with status: 404 Not Found`"})");
  // Signature and package are both good here, so the version alone causes the refusal.
  serve("1.2.6", sign(dir_ / "pkg.tar", "k"), package_rule);
  EXPECT_EQ(invoke("update_install"), R"({"ok":false,"error":"이미 최신 버전이에요."})");
  // Without rules even the manifest request fails.
  write("peer/rules.json", "[]");
  // The cut counts bytes: 21 of JSON and 39 of text, at three bytes for each Hangul syllable and
  // one for a space. The comparison thus ends after 못했어 and leaves the rest of the message open.
  EXPECT_EQ(invoke("update_install").substr(0, 60),
            std::string(R"({"ok":false,"error":"업데이트 정보를 받지 못했어요: 업데이트 서버가 404)").substr(0, 60));
  EXPECT_TRUE(child->running());
  EXPECT_EQ(tree(program.parent_path()), before);
  EXPECT_FALSE(fs::exists(dir_ / "marker"));
}

// A running recording would be cut short by the end: the install is refused and nothing is
// downloaded; once the recording stops, the same update installs.
TEST_F(UpdateProgram, RefusedWhileRecording) {
  testsupport::LoopbackOnly loopback;
  data = dir_ / "data";
  // The data folder is filled before start(), which then keeps these settings; the listener and
  // the scene must be on disk when the program comes up.
  test::prepare_data_dir(data, testsupport::free_port());
  const std::uint16_t vmc_port = testsupport::free_port();
  {
    auto s = core::settings_load(data / "settings.json");
    ASSERT_TRUE(s);
    s->vmc_in.enabled = true;
    // The listener uses the port that the poser sends to later, so the recording has live input.
    s->vmc_in.listeners = {core::VmcInListener{1, "In", vmc_port}};
    ASSERT_TRUE(core::settings_save(data / "settings.json", *s));
    core::Scene stage;
    stage.name = "Stage";
    stage.actors = {test::actor_on(1, core::SourceBackend::VmcIn, 1, {testsupport::free_port()})};
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), stage));
  }
  const std::string package_rule =
      R"({"path": "/dl/plimo.tar", "file": )" + json_text((dir_ / "pkg.tar").string()) + "}";
  serve("9.9.9", sign(dir_ / "pkg.tar", "k"), package_rule);
  start();
  // Each call is a separate process that reaches the running program through the shared data
  // folder; --data-dir goes in front of the subcommand.
  auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data.string()});
    return test::run_plimo(dir_, std::move(args));
  };
  ASSERT_EQ(cli({"scenes", "open", "Stage"}).status, 0);
  // The poser stays in scope to the end of the test, so motion keeps arriving during the refusal
  // and the stop.
  test::VmcPoser poser(vmc_port, 0.5f);
  auto rec = cli({"record", "start"});
  ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
  const auto before = tree(program.parent_path());
  EXPECT_EQ(invoke("update_install"),
            R"({"ok":false,"error":"녹화 중에는 업데이트를 설치할 수 없어요. 녹화를 멈춘 뒤 다시 해 주세요."})");
  // Nothing was downloaded.
  EXPECT_EQ(slurp(dir_ / "peer/log").find("/dl/plimo.tar"), std::string::npos);
  EXPECT_TRUE(child->running());
  EXPECT_EQ(tree(program.parent_path()), before);

  auto stopped = cli({"record", "stop"});
  ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  // The peer's rules have not changed since the refusal, so the end of the recording is what lets
  // the install through.
  EXPECT_EQ(invoke("update_install"), R"({"ok":true,"value":null})");
  EXPECT_EQ(child->wait_for(120s), std::optional<int>(0)) << slurp(dir_ / "bridge.err");
  EXPECT_NE(slurp(dir_ / "marker").find("restarted --data-dir"), std::string::npos);
  // The take was saved before the swap.
  std::size_t takes = 0;
  // Recordings can lie in subfolders, hence the recursive walk; exactly one take must be there
  // after the restart.
  for (const auto& e : fs::recursive_directory_iterator(data / "recordings")) {
    if (e.path().extension() == ".ptk") ++takes;
  }
  EXPECT_EQ(takes, 1u);
}

}  // namespace
}  // namespace plimo::app::window
