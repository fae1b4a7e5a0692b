// The start of the command-line client and the MCP bridge: the address, port and token source
// they settle before any request, and the update notice after the command. In process where the
// rules are pure, and through the real program against a real `plimo headless`.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "plimo/app/cli/remote_face.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/config/update_cache.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

// The refusal up to the address. Tests append the address exactly as it was given and compare for
// equality, so a change of wording in the program has to be made here as well.
const std::string kRefusal = "API 주소는 http://127.0.0.1:<포트>나 http://localhost:<포트> 꼴이어야 해요: ";

TEST(ApiUrlPort, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:9989", 9989},
      {"http://localhost:9989/", 9989},
      {"  http://localhost:9989///\n", 9989},
      {"http://127.0.0.1:+1", 1},
      {"http://127.0.0.1:65535", 65535},
      {"http://127.0.0.1:09989", 9989},
      {"https://127.0.0.1:9989", std::nullopt},
      {"HTTP://127.0.0.1:9989", std::nullopt},
      {"127.0.0.1:9989", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:99999999999999999999", std::nullopt},
      {"http://127.0.0.1:-1", std::nullopt},
      {"http://127.0.0.1:++1", std::nullopt},
      {"http://127.0.0.1:+", std::nullopt},
      {"http://127.0.0.1:9989/v1", std::nullopt},
      {"http://127.0.0.1:99 89", std::nullopt},
      {"http://127.0.0.2:9989", std::nullopt},
      {"http://LOCALHOST:9989", std::nullopt},
      {"http://[::1]:9989", std::nullopt},
      {"http://user@127.0.0.1:9989", std::nullopt},
      {"http://127.0.0.1:9989:9989", std::nullopt},
      {"http://:9989", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api_url_port(c.text), c.port) << c.text;
  }
  // The message quotes the text untrimmed, although the parser above ignores outer blanks, so the
  // user sees what was really passed.
  EXPECT_EQ(api_url_refusal(" ftp://x "), kRefusal + " ftp://x ");
}

// Every variable the client start reads, cleared for the test and put back after it.
struct ClientEnv {
  ScopedEnv url{"PLIMO_API_URL", nullptr};
  ScopedEnv token{"PLIMO_API_TOKEN", nullptr};
  ScopedEnv token_file{"PLIMO_API_TOKEN_FILE", nullptr};
};

class RemoteStartConfig : public testsupport::TempDirTest {
 protected:
  // The data folder is set as an override, which is what lets these tests pass no_places() and
  // still have a folder to resolve.
  Cli cli_in(const fs::path& data) const {
    Cli cli;
    cli.data_dir = data;
    cli.command = Command(command::Remote{remote_command::Status{}});
    return cli;
  }
  // Places with no program folder and no user folder: only an override counts.
  static DataDirPlaces no_places() { return DataDirPlaces{}; }

  // Flattens the token variant to one string so a table can compare it in one go. The prefix keeps
  // a token given directly apart from a path to read it from; std::get throws if the variant holds
  // neither of the two.
  static std::string describe(const ApiToken& t) {
    if (const auto* g = std::get_if<api::token_source::Given>(&t)) return "given:" + g->token;
    return "file:" + std::get<api::token_source::File>(t).path;
  }
};

// The order under test is flag, PLIMO_API_TOKEN, PLIMO_API_TOKEN_FILE, then agent-api.token in the
// data folder. No token file is created here: a path is settled without the file having to exist.
TEST_F(RemoteStartConfig, TokenSourceOrder) {
  ClientEnv env;
  const fs::path data = dir_ / "data";
  const std::string default_file = "file:" + (data / "agent-api.token").string();
  struct Case {
    const char* name;
    std::optional<std::string> flag;
    const char* token;
    const char* token_file;
    std::string expected;
  };
  // Blank means different things by source. A blank flag still wins and gives an empty token,
  // while a blank variable is passed over for the next source. Tokens are trimmed, but a token
  // file path that is not wholly blank keeps its outer blanks, as they may belong to the name. The
  // byte FF never occurs in valid UTF-8, so those rows count as not set.
  const std::vector<Case> cases{
      {"flag beats all", " ptk_flag \n", "ptk_env", "/tmp/env.token", "given:ptk_flag"},
      {"blank flag is an empty token", "   ", "ptk_env", nullptr, "given:"},
      {"environment token beats token file", std::nullopt, "\tptk_env ", "/tmp/env.token", "given:ptk_env"},
      {"blank environment token is not set", std::nullopt, "  ", "/tmp/env.token", "file:/tmp/env.token"},
      {"token file as given", std::nullopt, nullptr, " /tmp/env.token ", "file: /tmp/env.token "},
      {"blank token file is not set", std::nullopt, nullptr, " \t", default_file},
      {"token not UTF-8 is not set", std::nullopt, "ptk_\xFF", nullptr, default_file},
      {"token file not UTF-8 is not set", std::nullopt, nullptr, "/tmp/\xFF", default_file},
      {"data folder's token file", std::nullopt, nullptr, nullptr, default_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These two are nested inside env, so the end of each round puts back the cleared state and no
    // case sees the values of the one before.
    ScopedEnv token("PLIMO_API_TOKEN", c.token);
    ScopedEnv token_file("PLIMO_API_TOKEN_FILE", c.token_file);
    Cli cli = cli_in(data);
    // nullopt here means the flag was not passed, which is not the same as a blank flag.
    cli.remote_opts.token = c.flag;
    auto config = resolve_api_client_config(cli, no_places());
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(describe(config->token), c.expected);
  }
}

// The port is taken from the flag, then PLIMO_API_URL, then the settings, then 9989. The steps add
// one stronger source at a time, so each expected number shows which source won: 9989, 4321, 5555,
// 6666.
TEST_F(RemoteStartConfig, PortOrderAndNothingCreated) {
  ClientEnv env;
  const fs::path data = dir_ / "data";
  {
    // No data folder at all: the default port, and the folder is still not there afterwards.
    auto config = resolve_api_client_config(cli_in(data), no_places());
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->port, 9989);
    EXPECT_FALSE(config->json);
    EXPECT_FALSE(fs::exists(data));
  }
  test::prepare_data_dir(data, 4321);
  // Directory iteration has no fixed order, so the paths are sorted before two listings are
  // compared. Only names are compared, not contents.
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(data)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = entries();
  EXPECT_EQ(resolve_api_client_config(cli_in(data), no_places())->port, 4321);
  {
    ScopedEnv blank("PLIMO_API_URL", " \t ");
    EXPECT_EQ(resolve_api_client_config(cli_in(data), no_places())->port, 4321);
  }
  {
    // The value is dropped as not set, not refused as a bad address, so the settings' port 4321 is
    // used.
    ScopedEnv bad_utf8("PLIMO_API_URL", "http://127.0.0.1:1\xFF");
    EXPECT_EQ(resolve_api_client_config(cli_in(data), no_places())->port, 4321);
  }
  // Stays set to the end of the test, so the flag further down has to beat 5555 to give 6666.
  ScopedEnv url("PLIMO_API_URL", "http://localhost:5555/");
  EXPECT_EQ(resolve_api_client_config(cli_in(data), no_places())->port, 5555);
  Cli with_flag = cli_in(data);
  with_flag.remote_opts.url = "http://127.0.0.1:6666";
  with_flag.remote_opts.json = true;
  auto config = resolve_api_client_config(with_flag, no_places());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->port, 6666);
  EXPECT_TRUE(config->json);
  // None of the lookups since the first listing has added or removed a file, a token file
  // included.
  EXPECT_EQ(entries(), before);
}

// An address that is set but wrong ends in an error. It does not fall back to the settings or the
// default port the way a blank one does.
TEST_F(RemoteStartConfig, RefusedAddresses) {
  ClientEnv env;
  const fs::path data = dir_ / "data";
  Cli flag = cli_in(data);
  flag.remote_opts.url = " https://127.0.0.1:9989 ";
  auto refused = resolve_api_client_config(flag, no_places());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefusal + " https://127.0.0.1:9989 ");

  // Remains in force for the last check, where the flag's 7777 must win without this bad value
  // causing a refusal.
  ScopedEnv url("PLIMO_API_URL", "http://127.0.0.1:0");
  auto from_env = resolve_api_client_config(cli_in(data), no_places());
  ASSERT_FALSE(from_env);
  EXPECT_EQ(from_env.error(), kRefusal + "http://127.0.0.1:0");
  // A good flag is taken before the environment is looked at.
  flag.remote_opts.url = "http://127.0.0.1:7777";
  EXPECT_EQ(resolve_api_client_config(flag, no_places())->port, 7777);
}

// The client only reads the settings, so unusable ones cost it the configured port but not the
// start.
TEST_F(RemoteStartConfig, SettingsThatDoNotReadGiveTheDefaultPort) {
  ClientEnv env;
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  struct Case {
    const char* name;
    std::string settings;
  };
  core::Settings zero = core::settings_default();
  // Port 0 is well-formed JSON and still no port to connect to, so it is a separate case from the
  // broken text.
  zero.api.port = 0;
  // 70000 is above 65535 and does not fit a 16-bit port; it must lead to 9989, not to a truncated
  // number.
  const std::vector<Case> cases{
      {"broken", "{\"api\": "},
      {"port 0", core::settings_to_json_pretty(zero)},
      {"port out of range", "{\"api\": {\"enabled\": true, \"port\": 70000}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::write_file(data, "settings.json", c.settings);
    auto config = resolve_api_client_config(cli_in(data), no_places());
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->port, 9989);
    // Compared as text, so rewriting the file with defaults or setting it aside would fail here.
    EXPECT_EQ(testsupport::slurp(data / "settings.json"), c.settings) << "the file must stay as it was";
  }
}

// An empty portable.txt beside the program is enough to move the data folder to program/data.
// user_data_home is filled in as a rival, so the expected path shows that the portable folder
// comes first.
TEST_F(RemoteStartConfig, PortableFolderBesideTheProgram) {
  ClientEnv env;
  const fs::path program = dir_ / "program";
  fs::create_directories(program);
  testsupport::write_file(program, "portable.txt", "");
  DataDirPlaces places;
  places.exe_dir = program;
  places.user_data_home = dir_ / "home";
  Cli cli;
  cli.command = Command(command::Remote{remote_command::Status{}});
  // Before the folder exists: its token file and the default port, nothing created.
  auto config = resolve_api_client_config(cli, places);
  ASSERT_TRUE(config);
  EXPECT_EQ(describe(config->token), "file:" + (program / "data" / "agent-api.token").string());
  EXPECT_EQ(config->port, 9989);
  EXPECT_FALSE(fs::exists(program / "data"));
  // With settings now in the folder, the same Cli and places must give 2345 instead of 9989, so
  // the result follows the folder's current state.
  test::prepare_data_dir(program / "data", 2345);
  EXPECT_EQ(resolve_api_client_config(cli, places)->port, 2345);
  // An override wins over the portable folder.
  cli.data_dir = dir_ / "elsewhere";
  EXPECT_EQ(describe(resolve_api_client_config(cli, places)->token),
            "file:" + (dir_ / "elsewhere" / "agent-api.token").string());
}

// update.json as the update check writes it.
void write_update_cache(const fs::path& data, std::optional<core::Release> latest,
                        std::optional<std::string> skipped = std::nullopt) {
  fs::create_directories(data);
  core::Cache cache;
  cache.checked_at = 1700000000;
  cache.latest = std::move(latest);
  cache.skipped = std::move(skipped);
  // ASSERT_TRUE returns from the function it stands in, which is why this helper must return void.
  // It ends only the helper, not the test that called it.
  ASSERT_TRUE(core::update_file_write(data / "update.json", cache));
}

// url is always set and download is optional. When both are there the notice shows the download
// address, so tests give the two different values.
core::Release release(std::string version, std::string url, std::optional<std::string> download = std::nullopt) {
  core::Release r;
  r.version = std::move(version);
  r.url = std::move(url);
  r.notes = "notes";
  r.download_url = std::move(download);
  return r;
}

// A notice needs a release newer than 1.2.6 that was not skipped and whose address is a web
// address. In the other cases nothing at all is written, not even the leading line break.
TEST_F(RemoteStartConfig, UpdateNoticeTable) {
  struct Case {
    const char* name;
    std::optional<core::Release> latest;
    std::optional<std::string> skipped;
    std::string expected;
  };
  // The program's own version is written out here. When it moves, this text, the "same version"
  // and "older" rows and the notice in UpdateNoticeAfterTheCommand have to move with it.
  const std::string notice = "\n새 버전이 있어요: 1.2.6 -> ";
  const std::vector<Case> cases{
      {"newer with download", release("1.3.0", "https://r.example/1.3.0", "https://r.example/dl"), std::nullopt,
       notice + "1.3.0  https://r.example/dl\n"},
      {"newer without download", release("v2.0.0", "http://r.example/2"), "1.3.0",
       notice + "v2.0.0  http://r.example/2\n"},
      {"skipped", release("1.3.0", "https://r.example/1.3.0"), "1.3.0", ""},
      {"same version", release("1.2.6", "https://r.example/1.2.6"), std::nullopt, ""},
      {"older", release("1.2.5", "https://r.example/1.2.5"), std::nullopt, ""},
      {"no release", std::nullopt, std::nullopt, ""},
      {"address not a web address", release("1.3.0", "file:///tmp/x"), std::nullopt, ""},
      {"terminal controls", release("1.3.0\x1b[2J", "https://r.example/\x1b]0;x\a"), std::nullopt,
       notice + "1.3.0\\u{1b}[2J  https://r.example/\\u{1b}]0;x\\u{7}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, so a cache left by an earlier row cannot produce or hide
    // a notice.
    const fs::path data = dir_ / c.name;
    write_update_cache(data, c.latest, c.skipped);
    Cli cli = cli_in(data);
    std::ostringstream err;
    cli_update_notice(cli, no_places(), err);
    EXPECT_EQ(err.str(), c.expected);
  }
  // No file, a broken file and a folder in its place: silent.
  fs::create_directories(dir_ / "broken");
  testsupport::write_file(dir_ / "broken", "update.json", "{\"latest\": ");
  // Here the path exists but cannot be read as a file, so a check for existence alone would not be
  // enough to stay silent.
  fs::create_directories(dir_ / "folder" / "update.json");
  for (const char* name : {"missing", "broken", "folder"}) {
    std::ostringstream err;
    cli_update_notice(cli_in(dir_ / name), no_places(), err);
    EXPECT_EQ(err.str(), "") << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// A listening socket that nothing should connect to.
class QuietPort {
 public:
  QuietPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, which makes the kernel pick a free one at bind; getsockname below
    // then reads back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Once it listens, the kernel completes connections by itself and queues them. A stray client
    // therefore leaves a trace although nothing here calls accept.
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~QuietPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Asks with a timeout of 0, so it never waits. A listening socket is readable while a connection
  // is queued, and as none is ever accepted, one that came earlier still shows. Ask after the runs
  // that are to be covered.
  bool contacted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class RemoteStartProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = dir_ / "data";
    // The free port goes into the settings, where an instance and a client without --url both find
    // it. Nothing is started here: a test starts its own instance, or leaves the port unused to
    // get an unreachable one.
    test::prepare_data_dir(data_, testsupport::free_port());
  }
  fs::path data_;
};

TEST_F(RemoteStartProgram, AddressesOfTheCommandLine) {
  test::HeadlessInstance instance;
  // start() gives back an error text, and an empty one means the instance is up; a failure then
  // shows its reason in the test output.
  ASSERT_EQ(instance.start(dir_, data_), "");
  const std::string port = std::to_string(instance.port());
  QuietPort quiet;
  const std::string q = std::to_string(quiet.port());

  for (const std::string& url :
       std::vector<std::string>{"http://localhost:" + port + "/", " http://127.0.0.1:+" + port + "// "}) {
    SCOPED_TRACE(url);
    test::ProgramRun r = test::run_plimo(dir_, {"--data-dir", data_.string(), "--url", url, "--json", "health"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"ok\": true"), std::string::npos) << r.out;
    // Only the port is taken: the token goes to the instance on 127.0.0.1, which takes it.
    r = test::run_plimo(dir_, {"--data-dir", data_.string(), "--url", url, "--json", "scenes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"ok\": true"), std::string::npos) << r.out;
  }
  // Refused before any request: the exact text, status 1, nothing on standard output.
  const std::vector<std::string> refused{
      "https://127.0.0.1:" + q,
      "http://127.0.0.1",
      "http://127.0.0.1:0",
      "http://127.0.0.1:65536",
      "http://127.0.0.1:" + q + "/v1",
      "http://127.0.0.2:" + q,
      "http://localhost:" + q + "?x",
  };
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    test::ProgramRun r = test::run_plimo(dir_, {"--data-dir", data_.string(), "--url", url, "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kRefusal + url + "\n");
  }
  // The same from the environment; a blank one is passed over for the settings' port.
  test::ProgramRun from_env = test::run_plimo(dir_, {"--data-dir", data_.string(), "--json", "health"},
                                              {{"PLIMO_API_URL", "http://127.0.0.2:" + q}});
  EXPECT_EQ(from_env.status, 1);
  EXPECT_EQ(from_env.err, kRefusal + "http://127.0.0.2:" + q + "\n");
  test::ProgramRun blank =
      test::run_plimo(dir_, {"--data-dir", data_.string(), "--json", "health"}, {{"PLIMO_API_URL", "  "}});
  // Status 0 is possible only if the client reached the running instance, whose port it could
  // learn here from the settings alone.
  EXPECT_EQ(blank.status, 0) << blank.err;
  EXPECT_FALSE(quiet.contacted());
  EXPECT_EQ(instance.stop(), std::optional<int>(0));
}

// Where two sources compete, one holds the right token and the other a wrong one, so the exit
// status tells which was used: 0 for the right one, 1 with UNAUTHORIZED for the wrong one.
TEST_F(RemoteStartProgram, TokenSourcesEndToEnd) {
  test::HeadlessInstance instance;
  ASSERT_EQ(instance.start(dir_, data_), "");
  const std::string right = instance.token();
  const fs::path wrong_file = testsupport::write_file(dir_, "wrong.token", "ptk_wrong\n");
  // The line break at the end must not count as part of the token, or the last case of the table
  // would be refused.
  const fs::path right_file = testsupport::write_file(dir_, "right.token", right + "\n");
  const std::vector<std::string> status{"--data-dir", data_.string(), "--json", "status"};
  // Puts a case's own options before the shared ones, so that --token stands ahead of the command
  // word. The environment applies to that one run of the program.
  const auto with = [&](std::vector<std::string> front, test::ProgramEnv env) {
    std::vector<std::string> args = std::move(front);
    args.insert(args.end(), status.begin(), status.end());
    return test::run_plimo(dir_, args, std::move(env));
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    test::ProgramEnv env;
    int status;
  };
  const std::vector<Case> cases{
      {"data folder's token file", {}, {}, 0},
      {"token file beats the data folder's", {}, {{"PLIMO_API_TOKEN_FILE", wrong_file.string()}}, 1},
      {"environment token beats the token file",
       {},
       {{"PLIMO_API_TOKEN", right}, {"PLIMO_API_TOKEN_FILE", wrong_file.string()}},
       0},
      {"flag beats the environment token", {"--token", "ptk_wrong"}, {{"PLIMO_API_TOKEN", right}}, 1},
      {"flag", {"--token", " " + right + " "}, {{"PLIMO_API_TOKEN", "ptk_wrong"}}, 0},
      {"token file of the environment", {}, {{"PLIMO_API_TOKEN_FILE", right_file.string()}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProgramRun r = with(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status != 0) {
      // With --json the refusal is on standard output; in the plain run below it is looked for on
      // standard error. Checking the code as well keeps some other failure with status 1 from
      // passing as a wrong token.
      EXPECT_NE(r.out.find("UNAUTHORIZED"), std::string::npos) << r.out;
    }
  }
  // Without --json the refusal names the token file that was used.
  test::ProgramRun named =
      test::run_plimo(dir_, {"--data-dir", data_.string(), "status"}, {{"PLIMO_API_TOKEN_FILE", wrong_file.string()}});
  EXPECT_EQ(named.status, 1);
  EXPECT_NE(named.err.find("토큰 파일: " + wrong_file.string()), std::string::npos) << named.err;
  EXPECT_EQ(instance.stop(), std::optional<int>(0));
}

TEST_F(RemoteStartProgram, UpdateNoticeAfterTheCommand) {
  // 9.0.0 is newer than 1.2.6 and not skipped, so a notice is due in every run below and its
  // absence must come from the kind of run.
  write_update_cache(data_, release("9.0.0", "https://r.example/9", "https://r.example/dl/9"));
  const std::string notice = "\n새 버전이 있어요: 1.2.6 -> 9.0.0  https://r.example/dl/9\n";
  // Nothing listens on the settings' port: the command fails as unreachable.
  test::ProgramRun failed = test::run_plimo(dir_, {"--data-dir", data_.string(), "status"});
  // An unreachable instance gives 2, while a refused address or token gives 1, so scripts can tell
  // the two apart.
  EXPECT_EQ(failed.status, 2);
  EXPECT_TRUE(failed.err.ends_with(notice)) << failed.err;
  // The first and the last match being at the same place rules out a second notice; that there is
  // one at all was shown by ends_with above.
  EXPECT_EQ(failed.err.find("새 버전"), failed.err.rfind("새 버전")) << "one notice only";
  EXPECT_EQ(failed.err.find("Error: "), std::string::npos) << failed.err;

  test::ProgramRun json = test::run_plimo(dir_, {"--data-dir", data_.string(), "--json", "status"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.err.find("새 버전"), std::string::npos) << json.err;
  // Only the notice is held back under --json. The failure itself is still reported on standard
  // error.
  EXPECT_FALSE(json.err.empty());

  // A refused address still ends with the notice.
  test::ProgramRun refused = test::run_plimo(dir_, {"--data-dir", data_.string(), "--url", "http://x:1", "status"});
  EXPECT_EQ(refused.status, 1);
  // The notice begins with a line break of its own, so a blank line separates it from the refusal.
  EXPECT_EQ(refused.err, kRefusal + "http://x:1\n" + notice);

  // The MCP bridge never shows it.
  test::ProgramRun mcp = test::run_plimo(dir_, {"--data-dir", data_.string(), "mcp"}, {}, std::string());
  EXPECT_EQ(mcp.err.find("새 버전"), std::string::npos) << mcp.err;
  // An MCP client reads the bridge's standard output as protocol messages, so a line of plain text
  // there would break the exchange.
  EXPECT_EQ(mcp.out.find("새 버전"), std::string::npos) << mcp.out;

  // And the start wrote nothing into the data folder.
  EXPECT_FALSE(fs::exists(data_ / "agent-api.token"));
  // No instance ran in this test, so a logs folder could only have come from the client or the
  // bridge.
  EXPECT_FALSE(fs::exists(data_ / "logs"));
}

}  // namespace
}  // namespace plimo::app
