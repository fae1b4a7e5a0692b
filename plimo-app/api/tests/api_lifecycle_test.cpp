// The local API server's life: the token file, the listener following the settings, the
// connection cap, event streams ending with their listener, the rate sampler.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plimo/app/api/auth.hpp"
#include "plimo/app/testsupport/api_test_routes.hpp"
#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::api {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fs = std::filesystem;

// Returns only the permission bits: the mask 0777 drops the file type, so a private regular file
// gives 0600. stat follows links, so for a link this is the mode of its target. A failed stat
// gives 0, which cannot pass for 0600 in the tests below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Checks the shape of a generated token: the prefix of 4, then six groups of 4 letters joined by 5
// dashes, 4 + 24 + 5 = 33 characters.
bool is_token_text(std::string_view t) {
  if (t.size() != 33 || t.substr(0, 4) != "ptk_") return false;
  for (std::size_t i = 4; i < t.size(); ++i) {
    // The first group takes 4 to 7, so the first dash is at 8 and the next ones follow every 5
    // characters; the last group is 29 to 32.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23 || i == 28;
    // One comparison catches both mistakes: another character where a dash belongs, and a dash
    // inside a group.
    if (dash != (t[i] == '-')) return false;
    // The alphabet has 32 characters, one for each 5-bit value. I, L, O and U are not in it, and
    // neither is lower case.
    if (!dash && std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(t[i]) == std::string_view::npos)
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The token

TEST(ApiToken, BitsMapOntoTheAlphabetMostSignificantFirst) {
  // 15 bytes are 120 bits, which split into 24 groups of 5 bits with none left over, one letter
  // for each group.
  EXPECT_EQ(api_token_from_bytes({}), "ptk_0000-0000-0000-0000-0000-0000");
  std::array<std::uint8_t, 15> ones;
  ones.fill(0xFF);
  // Every group is 31 here, the last place of the alphabet, which is Z.
  EXPECT_EQ(api_token_from_bytes(ones), "ptk_ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ");
  // The 5-bit groups 0, 1, 2, ... 23 packed one after the other.
  std::array<std::uint8_t, 15> counting{};
  // Group k owns the bits k*5 to k*5+4 of the array, counted from the top bit of byte 0. Group 3,
  // for example, owns bits 15 to 19 and so crosses from byte 1 into byte 2.
  for (std::size_t k = 0; k < 24; ++k) {
    for (std::size_t b = 0; b < 5; ++b) {
      const std::size_t bit = k * 5 + b;
      // Writes k from its highest bit down. For k = 3 (00011) only b = 3 and b = 4 set something:
      // bits 18 and 19, which are 0x20 and 0x10 in byte 2.
      if ((k >> (4 - b)) & 1u) counting[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
  }
  // The groups count from 0 to 23, so the text is the first 24 letters of the alphabet in order. A
  // swapped bit or group order would change it.
  EXPECT_EQ(api_token_from_bytes(counting), "ptk_0123-4567-89AB-CDEF-GHJK-MNPQ");
}

// The base class supplies the folder dir_ and write(), which creates a file there and returns its
// path.
class ApiTokenFile : public testsupport::TempDirTest {};

// Generates twice at the same path, so the second call has to replace an existing token file as
// well as return a new token.
TEST_F(ApiTokenFile, GeneratedTokensAndTheirFile) {
  const fs::path path = dir_ / "agent-api.token";
  auto a = api_token_generate(path);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(is_token_text(*a)) << *a;
  // The file ends with a line feed that the returned token does not have, so the two are never
  // compared directly.
  EXPECT_EQ(slurp(path), *a + "\n");
  EXPECT_EQ(mode_of(path), 0600u);
  // The token is first written under this neighbouring name and then renamed into place, so
  // nothing may be left there after a success.
  EXPECT_FALSE(fs::exists(dir_ / "agent-api.token.tmp"));
  auto b = api_token_generate(path);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(slurp(path), *b + "\n");
}

// A rename keeps the mode of the file it moves. If the leftover were filled again as it is, its
// 0644 would become the mode of the token file.
TEST_F(ApiTokenFile, LooseLeftoverTempFileDoesNotWidenTheToken) {
  const fs::path path = dir_ / "agent-api.token";
  write("agent-api.token.tmp", "old");
  ::chmod((dir_ / "agent-api.token.tmp").c_str(), 0644);
  ASSERT_TRUE(api_token_generate(path));
  EXPECT_EQ(mode_of(path), 0600u);
}

// Writing through the link would overwrite the file it leads to. The call has to fail instead,
// leaving that file's text alone and making no token file.
TEST_F(ApiTokenFile, LinkAtTheTempNameIsNotFollowed) {
  const fs::path path = dir_ / "agent-api.token";
  const fs::path victim = write("victim.txt", "keep");
  fs::create_symlink(victim, dir_ / "agent-api.token.tmp");
  auto r = api_token_generate(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ApiTokenFile, FailuresNameTheFile) {
  // A data folder that is a file: nothing can be made in it (also for root).
  const fs::path not_a_dir = write("data", "x");
  const fs::path path = not_a_dir / "agent-api.token";
  auto r = api_token_generate(path);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the very start, so this is a prefix test. The reason
  // after the colon is left open, since it comes from the failed operation.
  EXPECT_EQ(r.error().rfind("토큰 파일을 쓰지 못했어요 (" + path.string() + "): ", 0), 0u) << r.error();

  // The rename fails: the old file stays, the temporary one is left.
  const fs::path blocked = dir_ / "blocked" / "agent-api.token";
  // Puts a folder that is not empty at the token file's own path. The temporary file next to it
  // can still be written, but a file cannot be renamed over a folder.
  fs::create_directories(blocked / "inside");
  r = api_token_generate(blocked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("토큰 파일을 쓰지 못했어요 (" + blocked.string() + "): ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_TRUE(fs::exists(dir_ / "blocked" / "agent-api.token.tmp"));
}

TEST_F(ApiTokenFile, Reading) {
  const fs::path path = dir_ / "agent-api.token";
  // No file has been written yet: an absent file counts as unreadable and not as too short.
  EXPECT_EQ(api_token_read(path).kind, TokenFileRead::Kind::Unreadable);
  // Blanks in front and the line end behind are not part of the token. What remains is 32 bytes,
  // the shortest usable length.
  write("agent-api.token", "  " + std::string(32, 'x') + "\r\n");
  EXPECT_EQ(api_token_read(path).kind, TokenFileRead::Kind::Usable);
  EXPECT_EQ(api_token_read(path).token, std::string(32, 'x'));
  // One byte below the limit; the line feed does not help to reach 32.
  write("agent-api.token", std::string(31, 'x') + "\n");
  EXPECT_EQ(api_token_read(path).kind, TokenFileRead::Kind::TooShort);
  write("agent-api.token", "");
  EXPECT_EQ(api_token_read(path).kind, TokenFileRead::Kind::TooShort);
  // 40 bytes would be long enough, but 0xFF never occurs in UTF-8, so the answer is Unreadable and
  // not TooShort.
  write("agent-api.token", std::string(40, '\xff'));
  EXPECT_EQ(api_token_read(path).kind, TokenFileRead::Kind::Unreadable);
}

// ---------------------------------------------------------------------------------------------
// Start and the listener

class ApiLifecycle : public testsupport::TempDirTest {
 protected:
  // The host is built on dir_, so the base class has to be set up first.
  void SetUp() override {
    TempDirTest::SetUp();
    host_ = std::make_shared<TestHost>(dir_);
  }
  // Stops the servers while their folder is still in use by the fixture, then lets the base class
  // finish. Tests that shut a server down themselves have it shut down again here, so a second
  // shutdown has to report success too.
  void TearDown() override {
    for (auto& s : servers_) EXPECT_TRUE(api_server_shutdown(*s, 20s));
    TempDirTest::TearDown();
  }
  // Each server is also kept in servers_ so that TearDown can stop it. The settings are enabled
  // and port, where port 0 lets the system choose. host_ is read at the call, so a test may put
  // another host there first.
  std::shared_ptr<ApiServer> start(core::ApiSettings settings, ApiServerOptions o = with_test_routes()) {
    auto s = api_server_start(host_, settings, o);
    servers_.push_back(s);
    return s;
  }
  static ApiServerOptions with_test_routes() {
    ApiServerOptions o;
    o.routes = test_routes();
    return o;
  }
  fs::path token_path() const { return dir_ / "agent-api.token"; }
  // Sends no Authorization header, so it works whatever the token is. Each call makes a connection
  // of its own, which raises live_connections for a while.
  static int health_status(std::uint16_t port) {
    return round_trip(port, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n").status;
  }
  // A TCP port that was free a moment ago.
  static std::uint16_t other_free_port() {
    // Asks the system for a port by binding 0 and gives it up again on return, so nothing reserves
    // it for the caller. If the bind fails the result is 0, which as a setting means any port.
    auto l = platform::TcpListener::bind(platform::SocketAddr::v4_loopback(0), 1);
    return l ? l->local_addr()->port() : 0;
  }
  // Counts every failure to connect within 2 seconds, a timeout as well as a refusal.
  static bool refuses(std::uint16_t port) {
    return !platform::TcpStream::connect(platform::SocketAddr::v4_loopback(port), 2000ms).has_value();
  }

  testsupport::LoopbackOnly loopback_;
  std::shared_ptr<TestHost> host_;
  std::vector<std::shared_ptr<ApiServer>> servers_;
};

TEST_F(ApiLifecycle, StartMakesTheTokenFileAndNeverLogsTheToken) {
  // Trace lets the most detailed lines through, so the search at the end covers them too. The
  // level and the collector are set up before start(), because that is where the token is made.
  ScopedLogLevel trace(base::LogLevel::Trace);
  LogCollector log;
  auto server = start({true, 0});
  const std::string token = server->token().value_or("");
  EXPECT_TRUE(is_token_text(token)) << token;
  EXPECT_EQ(slurp(token_path()), token + "\n");
  EXPECT_EQ(mode_of(token_path()), 0600u);
  EXPECT_TRUE(
      log.has(base::LogLevel::Info, "plimo::api::auth", "로컬 API 토큰 파일을 만들었어요: " + token_path().string()));
  // This is the beginning of the warning about a file that is empty or too short. A first start
  // without a file must not be reported that way.
  EXPECT_FALSE(log.any_contains("토큰 파일이 비어 있거나"));
  const std::uint16_t port = running_port(*server);
  ASSERT_NE(port, 0);
  EXPECT_EQ(round_trip(port, "GET /v1/echo HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token + "\r\n\r\n")
                .status,
            200);
  // One extra letter in front of the right token has to fail, which a test for the token merely
  // being contained would let through.
  EXPECT_EQ(round_trip(port, "GET /v1/echo HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer x" + token + "\r\n\r\n")
                .status,
            401);
  // Shut down before the lines are searched, so that what is logged while stopping is searched as
  // well.
  EXPECT_TRUE(api_server_shutdown(*server, 20s));
  // Searches for the token without its first 4 characters, so a line that prints just the part
  // behind the prefix is found too.
  for (const auto& l : log.lines()) EXPECT_EQ(l.message.find(token.substr(4)), std::string::npos) << l.message;
}

TEST_F(ApiLifecycle, UsableTokenFileIsKept) {
  LogCollector log;
  // Exactly 32 bytes and without the form of a generated token: the length decides whether a file
  // is kept, not the prefix or the dashes.
  const std::string mine = "my-own-token-of-thirty-two-bytes";
  write("agent-api.token", mine + "\n");
  auto server = start({true, 0});
  EXPECT_EQ(server->token(), mine);
  EXPECT_EQ(slurp(token_path()), mine + "\n");
  // These words occur in the message about a new file and in the one about a short file, so a
  // single check rules out both.
  EXPECT_FALSE(log.any_contains("토큰 파일"));
}

// A token file that others may read is narrowed to its user and kept.
TEST_F(ApiLifecycle, TokenFileOthersMayReadIsNarrowed) {
  const std::string mine = "my-own-token-of-thirty-two-bytes";
  // 0640 opens the file to the group alone and 0604 to others alone, so looking at just one of the
  // two would let one mode pass.
  for (unsigned mode : {0644u, 0666u, 0640u, 0604u}) {
    SCOPED_TRACE(mode);
    write("agent-api.token", mine + "\n");
    ASSERT_EQ(::chmod(token_path().c_str(), mode), 0);
    // The servers of earlier rounds keep running until TearDown. Port 0 gives each its own port,
    // so they do not collide.
    auto server = start({true, 0});
    EXPECT_EQ(server->token(), mine);
    EXPECT_EQ(mode_of(token_path()), 0600u);
    EXPECT_EQ(slurp(token_path()), mine + "\n");
  }
}

// A link at the token file's name is not followed to narrow what it leads to: a link to a file
// others may read makes way for a new token file, a link to a private file stays.
TEST_F(ApiLifecycle, TokenFileLinkedToAFileOthersMayReadIsReplaced) {
  LogCollector log;
  const std::string mine = "my-own-token-of-thirty-two-bytes";
  const fs::path elsewhere = write("elsewhere.token", mine + "\n");
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  fs::create_symlink(elsewhere, token_path());
  auto server = start({true, 0});
  const std::string token = server->token().value_or("");
  EXPECT_TRUE(is_token_text(token)) << token;
  // symlink_status looks at the name itself. The mode check on the next line follows links and
  // could not tell a link from a file.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(token_path())));
  EXPECT_EQ(mode_of(token_path()), 0600u);
  EXPECT_EQ(slurp(token_path()), token + "\n");
  // The target keeps both its mode and its text, so neither the narrowing nor the new token went
  // through the link.
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  EXPECT_EQ(slurp(elsewhere), mine + "\n");
  EXPECT_TRUE(log.has(base::LogLevel::Warn, "plimo::api::auth",
                      "다른 사용자도 읽을 수 있는 토큰 파일을 좁히지 못해서 새로 만들어요: " + token_path().string()));

  // The new token file has to go first, because a link cannot be created at a name that exists.
  // The same link is then accepted, as its target is now private.
  fs::remove(token_path());
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
  fs::create_symlink(elsewhere, token_path());
  auto again = start({true, 0});
  EXPECT_EQ(again->token(), mine);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(token_path())));
}

TEST_F(ApiLifecycle, ShortTokenFileIsReplacedWithAWarning) {
  LogCollector log;
  write("agent-api.token", std::string(31, 'x'));
  auto server = start({true, 0});
  EXPECT_TRUE(is_token_text(server->token().value_or("")));
  EXPECT_TRUE(log.has(base::LogLevel::Warn, "plimo::api::auth",
                      "토큰 파일이 비어 있거나 너무 짧아서 새로 만들어요: " + token_path().string()));
  // A replacement is also announced like a first token file, so the log holds the warning and this
  // line.
  EXPECT_TRUE(
      log.has(base::LogLevel::Info, "plimo::api::auth", "로컬 API 토큰 파일을 만들었어요: " + token_path().string()));
}

TEST_F(ApiLifecycle, WithoutATokenTheApiStaysClosed) {
  LogCollector log;
  // The data folder's place is taken by a file: no token file can be made.
  write("blocked", "x");
  // Replaces the host from SetUp before start() reads it. The token path now lies below a regular
  // file, so creating it fails whatever the user's rights.
  host_ = std::make_shared<TestHost>(dir_ / "blocked");
  auto server = start({true, 0});
  EXPECT_FALSE(server->token());
  const ApiInfo info = api_info(*server);
  EXPECT_FALSE(info.running);
  EXPECT_EQ(info.error, "토큰 파일을 만들지 못해서 열지 않았어요.");
  EXPECT_EQ(info.token_file, (dir_ / "blocked" / "agent-api.token").string());
  bool logged = false;
  for (const auto& l : log.lines()) {
    if (l.level == base::LogLevel::Error && l.target == "plimo::api::server") {
      // Fixes the start and the end of the message and leaves the path and the reason between them
      // open. Each Error line of this target sets the flag anew, so the last one decides.
      logged =
          l.message.rfind("토큰 파일을 쓰지 못했어요 (", 0) == 0 && l.message.ends_with(" 로컬 API를 열지 않아요.");
    }
  }
  EXPECT_TRUE(logged);

  // A token that arrives later (the window's rotate command) opens it.
  api_server_use_token(*server, "a-new-token-of-at-least-32-bytes-x");
  // No settings are applied in between: the token alone opens the listener with the settings given
  // at the start, and the earlier error is cleared.
  EXPECT_TRUE(api_info(*server).running);
  EXPECT_FALSE(api_info(*server).error);
  const std::uint16_t port = running_port(*server);
  EXPECT_EQ(round_trip(port,
                       "GET /v1/echo HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer "
                       "a-new-token-of-at-least-32-bytes-x\r\n\r\n")
                .status,
            200);
}

TEST_F(ApiLifecycle, NewTokenReplacesTheOldOneAtOnce) {
  auto server = start({true, 0});
  const std::string old = server->token().value_or("");
  const std::uint16_t port = running_port(*server);
  api_server_use_token(*server, "replacement-token-0123456789abcdef");
  // A running listener is kept.
  EXPECT_EQ(running_port(*server), port);
  // Each call connects again to the port from before the change, so both answers come from the
  // listener that was kept.
  auto with = [&](const std::string& t) {
    return round_trip(port, "GET /v1/echo HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + t + "\r\n\r\n")
        .status;
  };
  EXPECT_EQ(with(old), 401);
  EXPECT_EQ(with("replacement-token-0123456789abcdef"), 200);
}

TEST_F(ApiLifecycle, DisabledApiHasNoListener) {
  auto server = start({false, 0});
  const ApiInfo info = api_info(*server);
  EXPECT_FALSE(info.enabled);
  EXPECT_FALSE(info.running);
  EXPECT_FALSE(info.url);
  EXPECT_FALSE(info.error);
  // Without a listener the port shown is the configured one, here 0. Being switched off is not an
  // error either.
  EXPECT_EQ(info.port, 0);
}

TEST_F(ApiLifecycle, RunningInfo) {
  auto server = start({true, 0});
  const ApiInfo info = api_info(*server);
  EXPECT_TRUE(info.enabled);
  EXPECT_TRUE(info.running);
  EXPECT_NE(info.port, 0);  // the port the system chose
  EXPECT_EQ(info.url, "http://127.0.0.1:" + std::to_string(info.port));
  EXPECT_FALSE(info.error);
  EXPECT_EQ(info.token_file, token_path().string());
}

TEST_F(ApiLifecycle, PortInUseIsReportedAndNotRetriedWithTheSameSettings) {
  auto other = platform::TcpListener::bind(platform::SocketAddr::v4_loopback(0), 4);
  ASSERT_TRUE(other);
  const std::uint16_t taken = other->local_addr()->port();
  LogCollector log;
  auto server = start({true, taken});
  const std::string message =
      "포트 " + std::to_string(taken) + "를 다른 프로그램이 쓰고 있어요. 설정에서 포트를 바꿔 주세요.";
  ApiInfo info = api_info(*server);
  EXPECT_FALSE(info.running);
  // When the bind fails, the info names the configured port, so the window can show which one is
  // taken.
  EXPECT_EQ(info.port, taken);
  EXPECT_EQ(info.error, message);
  EXPECT_TRUE(log.has(base::LogLevel::Warn, "plimo::api::server", "로컬 API: " + message));

  // The port is free again, but the same settings change nothing.
  other->close();
  // Equal settings are compared with the last ones applied, not with the state of the listener, so
  // no new bind is tried. The count of 1 below shows that no second attempt was reported.
  api_server_apply(*server, {true, taken});
  EXPECT_FALSE(api_info(*server).running);
  EXPECT_EQ(log.count("로컬 API: " + message), 1u);

  // Other settings do.
  api_server_apply(*server, {true, 0});
  info = api_info(*server);
  EXPECT_TRUE(info.running);
  EXPECT_FALSE(info.error);
}

TEST_F(ApiLifecycle, ListenerFollowsTheSettings) {
  LogCollector log;
  auto server = start({true, 0});
  const std::uint16_t first = running_port(*server);
  ASSERT_NE(first, 0);
  EXPECT_TRUE(log.has(base::LogLevel::Info, "plimo::api::server",
                      "로컬 API를 http://127.0.0.1:" + std::to_string(first) + "에서 열었어요"));
  // The same settings keep the listener.
  api_server_apply(*server, {true, 0});
  // The setting is still 0 although the listener has a real port. Settings are compared with
  // settings, so nothing is re-opened.
  EXPECT_EQ(running_port(*server), first);
  EXPECT_EQ(log.count("로컬 API를 닫았어요"), 0u);
  // Other settings re-open it, here on the same port.
  api_server_apply(*server, {true, first});
  // 0 and the chosen port are different settings even though the port is the same, so the old
  // listener has to release it before the new one can bind.
  EXPECT_EQ(running_port(*server), first);
  EXPECT_EQ(log.count("로컬 API를 닫았어요"), 1u);
  EXPECT_EQ(health_status(first), 200);

  // A request begun on the old listener is still answered after the port changed. (Once the
  // connections before it have ended, the count shows that this one was taken.)
  ASSERT_TRUE(eventually([&] { return server->live_connections.load() == 0; }));
  RawClient in_progress(first);
  // The blank line that ends the headers is held back, so the server is left waiting in the middle
  // of a request.
  ASSERT_TRUE(in_progress.send("GET /health HTTP/1.1\r\nHost: localhost\r\n"));
  ASSERT_TRUE(eventually([&] { return server->live_connections.load() == 1; }));
  // While the first listener is open, the system cannot give its port out.
  const std::uint16_t next = other_free_port();
  api_server_apply(*server, {true, next});
  const std::uint16_t second = running_port(*server);
  ASSERT_EQ(second, next);
  // The old port takes no new connections, while the one accepted earlier lives on and gets its
  // answer below.
  EXPECT_TRUE(refuses(first));
  EXPECT_EQ(health_status(second), 200);
  ASSERT_TRUE(in_progress.send("\r\n"));
  EXPECT_EQ(in_progress.response().status, 200);
  EXPECT_EQ(log.count("로컬 API를 닫았어요"), 2u);
  EXPECT_TRUE(log.has(base::LogLevel::Info, "plimo::api::server",
                      "로컬 API를 http://127.0.0.1:" + std::to_string(second) + "에서 열었어요"));

  // Disabled: closed; enabled again: open.
  api_server_apply(*server, {false, 0});
  EXPECT_FALSE(api_info(*server).running);
  EXPECT_TRUE(refuses(second));
  api_server_apply(*server, {true, 0});
  EXPECT_EQ(health_status(running_port(*server)), 200);
}

TEST_F(ApiLifecycle, ApplyFromInsideARequestDoesNotDeadlock) {
  // A handler (the settings route) re-opens the listener that accepted its own connection.
  struct Reopen {
    static base::Result<json::Value, ApiError> handle(ApiServer& server, const ApiRequest&) {
      // Runs while the connection that carries the request is still being served. If applying the
      // settings waited for that connection to end, each would wait for the other.
      api_server_apply(server, {true, 0});
      return json::Value(true);
    }
  };
  static const std::array<Route, 1> routes{row("reopen", "POST", "/reopen", RouteHandler::of(&Reopen::handle), true)};
  ApiServerOptions o;
  o.routes = routes;
  auto server = start({true, 0}, o);
  const std::uint16_t port = running_port(*server);
  // Makes the current settings differ from the {true, 0} the handler applies. With equal settings
  // the handler would re-open nothing and the test would prove nothing.
  api_server_apply(*server, {true, port});
  ASSERT_EQ(running_port(*server), port);
  // Created after the re-opening above, so the single closing line counted at the end belongs to
  // the handler.
  LogCollector log;
  const Response r = round_trip(port, "POST /reopen HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(api_info(*server).running);
  EXPECT_EQ(log.count("로컬 API를 닫았어요"), 1u);
}

TEST_F(ApiLifecycle, ConnectionCap) {
  ApiServerOptions o = with_test_routes();
  // The idle clients below must not time out.
  o.io_timeout = 60s;
  o.request_deadline = 60s;
  auto server = start({true, 0}, o);
  const std::uint16_t port = running_port(*server);
  std::vector<std::unique_ptr<RawClient>> idle;
  // These clients connect and send nothing, so each one occupies a place for as long as it stays
  // open.
  for (std::uint64_t i = 0; i < kMaxConnections; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  // A connect can succeed before the server has accepted it, so the test waits for the server's
  // own count before it tries one more.
  ASSERT_TRUE(eventually([&] { return server->live_connections.load() == kMaxConnections; }));

  RawClient extra(port);
  // No request was sent: the server answers as soon as it takes the connection. That is also why
  // the request id below is just a dash.
  Response r = extra.response();
  EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r.header("X-Request-Id"), "-");
  EXPECT_EQ(r.code(), "BUSY");
  EXPECT_EQ(r.message(), "동시 요청이 너무 많아요. 잠시 뒤 다시 해 주세요.");
  EXPECT_EQ(r.headers.size(), 5u);

  // One place comes free: the next request is served.
  idle.front()->close();
  // Until the server has noticed the close, the place is still counted and the next request would
  // be turned away as well.
  ASSERT_TRUE(eventually([&] { return server->live_connections.load() == kMaxConnections - 1; }));
  EXPECT_EQ(health_status(port), 200);
  idle.clear();
  EXPECT_TRUE(eventually([&] { return server->live_connections.load() == 0; }));
}

TEST_F(ApiLifecycle, EventStreamsEndWithTheirListener) {
  auto server = start({true, 0});
  const std::uint16_t port = running_port(*server);
  const std::string token = server->token().value_or("");
  RawClient stream(port);
  ASSERT_TRUE(
      stream.send("GET /v1/events?topics=log,%20state,log HTTP/1.1\r\nHost: localhost\r\nX-Request-Id: s1\r\n"
                  "Authorization: Bearer " +
                  token + "\r\n\r\n"));
  const std::string start = stream.read_until(": ping\n\n");
  // The blank in front of the second topic is dropped and the repeated one is kept. Each topic
  // gives one event in the order asked for, with ids counting from 1.
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Connection: close\r\nX-Request-Id: s1\r\n\r\n"
      ": connected topics=log,state,log\n\n"
      "id: 1\nevent: log\ndata: \"log\"\n\n"
      "id: 2\nevent: state\ndata: \"state\"\n\n"
      "id: 3\nevent: log\ndata: \"log\"\n\n"
      ": ping\n\n";
  // Compares only the expected length, so bytes that arrived after the first ping do not matter.
  EXPECT_EQ(start.substr(0, expected.size()), expected);
  EXPECT_EQ(server->open_streams.load(), 1u);

  // A new port closes the old listener; its stream ends.
  api_server_apply(*server, {true, static_cast<std::uint16_t>(0)});  // same: kept
  EXPECT_EQ(server->open_streams.load(), 1u);
  api_server_apply(*server, {true, other_free_port()});
  stream.read_all();  // returns once the server has closed the stream
  EXPECT_TRUE(eventually([&] { return server->open_streams.load() == 0; }));
}

TEST_F(ApiLifecycle, ShutdownEndsStreamsAndOpensNothingAfterwards) {
  auto server = start({true, 0});
  const std::uint16_t port = running_port(*server);
  RawClient stream(port);
  // A lone comma names two empty topics. Both are dropped, so the stream connects with an empty
  // list and goes straight to the ping.
  ASSERT_TRUE(stream.send("GET /v1/events?topics=, HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                          server->token().value_or("") + "\r\n\r\n"));
  EXPECT_NE(stream.read_until(": connected topics=\n\n: ping\n\n").find(": connected topics=\n\n: ping"),
            std::string::npos);
  EXPECT_TRUE(api_server_shutdown(*server, 20s));
  // Read without waiting: a successful shutdown means that the connections, the open stream
  // included, have already ended.
  EXPECT_EQ(server->live_connections.load(), 0u);
  EXPECT_TRUE(refuses(port));
  api_server_apply(*server, {true, 0});
  EXPECT_FALSE(api_info(*server).running);
}

TEST_F(ApiLifecycle, RateSampler) {
  base::ManualClock clock;
  ApiServerOptions o = with_test_routes();
  o.clock = &clock;
  // The API is switched off because the sampler needs no listener, only the server object and its
  // clock.
  auto server = start({false, 0}, o);
  EXPECT_FALSE(output_rate_sample(*server, 100));  // first sample
  clock.advance(100ms);
  EXPECT_FALSE(output_rate_sample(*server, 120));  // too soon: nothing yet, sample kept
  clock.advance(900ms);
  // Measured from the first sample: 150 - 100 = 50 over 1 second. Had the early call replaced it,
  // the result would be 30 over 0.9 seconds.
  EXPECT_EQ(output_rate_sample(*server, 150), 50.0f);
  clock.advance(150ms);
  // The 1000 given here is not stored. The next call still counts from 150, or it would see the
  // counter going back.
  EXPECT_EQ(output_rate_sample(*server, 1000), 50.0f);  // within 200 ms: the same value
  clock.advance(350ms);
  EXPECT_EQ(output_rate_sample(*server, 350), 400.0f);  // 200 over 0.5 s
  clock.advance(500ms);
  EXPECT_EQ(output_rate_sample(*server, 10), 0.0f);  // the counter went back
  clock.advance(10s);
  EXPECT_FALSE(output_rate_sample(*server, 20));  // a gap of 10 s
  clock.advance(2s);
  // The call after the gap gave no rate but did store its sample, so this is (40 - 20) over 2
  // seconds.
  EXPECT_EQ(output_rate_sample(*server, 40), 10.0f);  // measured from the call before
}

}  // namespace
}  // namespace plimo::app::api
