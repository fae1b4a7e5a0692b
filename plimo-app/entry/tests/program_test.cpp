// The real `plimo` program against real peers: itself, liblo's oscsend, loopback sockets and a
// second process that holds the data folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plimo/app/entry/instance.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/testsupport/loopback.hpp"

extern char** environ;

using namespace plimo;
using namespace plimo::app;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A running child with its standard output and error in files.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& dir, std::map<std::string, std::string> env = {}) {
    static int counter = 0;
    const std::string base = "child" + std::to_string(counter++);
    out_ = dir / (base + ".out");
    err_ = dir / (base + ".err");
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["PLIMO_LOOPBACK_ONLY"] = "1";
    vars["NO_COLOR"] = "1";
    vars.erase("PLIMO_LOG");
    for (auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_text;
    for (auto& [k, v] : vars) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !status_) stop(SIGKILL);
  }

  bool started() const { return pid_ > 0; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // The exit status once the child has ended by itself; -1 when it ended by a signal.
  // True once the program has ended (its status is then kept for wait()).
  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
  }
  int wait() {
    if (!status_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return *status_;
  }
  int stop(int sig) {
    if (!status_) ::kill(pid_, sig);
    return wait();
  }
  // Polls the standard output until `done` holds for it, for at most `limit`.
  bool wait_for_out(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 60000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done(out())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done(out());
  }

 private:
  pid_t pid_ = -1;
  fs::path out_, err_;
  std::optional<int> status_;
};

using testsupport::free_port;

// The start-up tests use the window face without a display, where it ends once it has taken the
// data folder (the window itself has tests of its own in plimo-app/window, and headless mode runs
// until Ctrl+C).
const std::string kWindowNoDisplay =
    "Error: 창을 띄울 화면(디스플레이)이 없어요. 창 없이 실행하려면 `plimo headless`를 쓰세요.\n";

class Program : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("plimo_prog_" + std::to_string(::getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run");
    // Every program here looks for its instance lock in this folder only.
    env_ = {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"XDG_DATA_HOME", (dir_ / "xdg").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  Child run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), PLIMO_EXE);
    auto env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    return Child(std::move(args), dir_, env);
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

std::string monitor_start_line(std::uint16_t port) {
  return "UDP " + std::to_string(port) + "에서 받는 중이에요. 멈추려면 Ctrl+C를 누르세요\n";
}

// The datagram counts of the monitor's status lines so far, in order.
std::vector<std::uint64_t> monitor_counts(const std::string& out) {
  static const std::string kMark = " pkt/s  패킷 ";
  std::vector<std::uint64_t> counts;
  for (std::size_t at = out.find(kMark); at != std::string::npos; at = out.find(kMark, at + 1)) {
    std::size_t i = at + kMark.size();
    while (i < out.size() && out[i] == ' ') ++i;
    std::uint64_t n = 0;
    while (i < out.size() && out[i] >= '0' && out[i] <= '9') n = n * 10 + static_cast<std::uint64_t>(out[i++] - '0');
    counts.push_back(n);
  }
  return counts;
}

// The program may not listen yet when the test begins to send, so whatever is sent then may be
// lost. Sends probe datagrams until a status line counts one, then gives the count of the status
// line after that (a second later, so no probe is still on its way).
std::optional<std::uint64_t> probe_monitor(Child& monitor, std::uint16_t port) {
  auto sock = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  if (!sock) return std::nullopt;
  osc::Bytes probe;
  osc::osc_write_head(probe, "/probe", "");
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    (void)sock->send_to(probe, platform::SocketAddr::v4_loopback(port));
    std::size_t lines = 0;
    const bool seen = monitor.wait_for_out(
        [&](const std::string& o) {
          const auto counts = monitor_counts(o);
          lines = counts.size();
          return !counts.empty() && counts.back() > 0;
        },
        2500ms);
    if (!seen) continue;
    std::optional<std::uint64_t> settled;
    (void)monitor.wait_for_out(
        [&](const std::string& o) {
          const auto counts = monitor_counts(o);
          if (counts.size() > lines) settled = counts.back();
          return settled.has_value();
        },
        30000ms);
    return settled;
  }
  return std::nullopt;
}

std::string packet_count_text(std::uint64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "패킷 %8llu", static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace

TEST_F(Program, SecondStartOnTheSameDataFolderIsRefused) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  fs::create_directory_symlink(data, dir_ / "alias");
  // Another process holds the folder.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto guard = single_instance_guard(data, dir_ / "run");
    char ok = guard && *guard == InstanceGuard::Acquired ? 1 : 0;
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);

  const std::string headless_refusal =
      "Error: 이 데이터 폴더로 Plimo Dozedide가 이미 실행 중이에요. 먼저 그쪽을 끝내 주세요.\n";
  for (const fs::path& spelled : {data, dir_ / "alias", dir_ / "alias" / "."}) {
    Child headless = run({"--data-dir", spelled.string(), "headless"});
    EXPECT_EQ(headless.wait(), 1) << spelled;
    EXPECT_EQ(headless.err(), headless_refusal) << spelled;
  }
  Child window = run({"--data-dir", data.string()});
  EXPECT_EQ(window.wait(), 0);
  EXPECT_NE(window.err().find("Plimo Dozedide가 이미 실행 중이에요."), std::string::npos) << window.err();
  EXPECT_NE(window.out().find(" INFO 이미 실행 중이라 이 창은 띄우지 않아요\n"), std::string::npos) << window.out();

  // Another data folder is not refused (the window then stops for want of a display; headless
  // instances on two folders run side by side in headless_program_test).
  Child other = run({"--data-dir", (dir_ / "other").string()});
  EXPECT_EQ(other.wait(), 1);
  EXPECT_EQ(other.err(), kWindowNoDisplay);

  // The holder's end, however abrupt, frees the folder.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  Child after = run({"--data-dir", data.string()});
  EXPECT_EQ(after.wait(), 1);
  EXPECT_EQ(after.err(), kWindowNoDisplay);
  ::close(ready[0]);
  ::close(ready[1]);
}

// A runtime folder that cannot hold the lock (gone after `su`, say) neither refuses the start
// nor leaves the data folder unguarded; with no place for a lock at all the start says so.
TEST_F(Program, UnusableRuntimeFolderStillGuardsTheDataFolder) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  const std::map<std::string, std::string> no_run = {{"XDG_RUNTIME_DIR", (dir_ / "gone").string()}};
  const std::string refusal = "Error: 이 데이터 폴더로 Plimo Dozedide가 이미 실행 중이에요. 먼저 그쪽을 끝내 주세요.\n";

  Child alone = run({"--data-dir", data.string()}, no_run);
  EXPECT_EQ(alone.wait(), 1);
  EXPECT_EQ(alone.err(), kWindowNoDisplay);

  // Another process holds the fallback lock: a start without a runtime folder is refused.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto guard = single_instance_guard(data, dir_ / "gone");
    char ok = guard && *guard == InstanceGuard::Acquired ? 1 : 0;
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  Child second = run({"--data-dir", data.string(), "headless"}, no_run);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.err(), refusal);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // Nowhere to put a lock: its own text and both reasons, for the window as well as headless.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked);
  std::ofstream(blocked / kInstanceLockFallbackDir) << "";
  const std::string lock_file = instance_lock_name(blocked) + ".lock";
  const std::string nowhere =
      "Error: 실행 잠금 파일을 만들 수 없어요\n\nCaused by:\n    0: " + (dir_ / "gone" / lock_file).string() +
      ": No such file or directory\n    1: " + (blocked / kInstanceLockFallbackDir).string() + ": 폴더가 아니에요\n";
  for (std::vector<std::string> face : {std::vector<std::string>{"headless"}, std::vector<std::string>{}}) {
    std::vector<std::string> args = {"--data-dir", blocked.string()};
    args.insert(args.end(), face.begin(), face.end());
    Child c = run(args, no_run);
    EXPECT_EQ(c.wait(), 1);
    EXPECT_EQ(c.err(), nowhere);
  }
}

TEST_F(Program, DataFolderPortableAndPerUser) {
  // A copy of the program with "portable.txt" beside it keeps its data beside it.
  const fs::path bin = dir_ / "portable";
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_hard_link(PLIMO_EXE, bin / "plimo", ec);
  if (ec) fs::copy_file(PLIMO_EXE, bin / "plimo");
  std::ofstream(bin / "portable.txt") << "";
  {
    Child c((std::vector<std::string>{(bin / "plimo").string()}), dir_, env_);
    EXPECT_EQ(c.wait(), 1);
    EXPECT_EQ(c.out().rfind("", 0), 0u);
    const std::string first = "Plimo Dozedide 1.2.6 시작, 데이터 폴더: " + (bin / "data").string() + "\n";
    EXPECT_NE(c.out().find(" INFO " + first), std::string::npos) << c.out();
    EXPECT_NE(slurp(bin / "data" / "logs" / "plimo.log").find(" INFO plimo: " + first), std::string::npos);
    for (const char* sub : {"scenes", "recordings", "models", "logs"})
      EXPECT_TRUE(fs::is_directory(bin / "data" / sub));
  }
  // The program in its build folder has neither: the XDG data home.
  {
    Child c = run({});
    EXPECT_EQ(c.wait(), 1);
    const fs::path user = dir_ / "xdg" / "Plimo" / "Plimo Dozedide" / "data";
    EXPECT_TRUE(fs::exists(user / "logs" / "plimo.log"));
    EXPECT_NE(c.out().find("데이터 폴더: " + user.string() + "\n"), std::string::npos) << c.out();
  }
  // --data-dir overrides both.
  {
    Child c((std::vector<std::string>{(bin / "plimo").string(), "--data-dir", (dir_ / "mine").string()}), dir_, env_);
    EXPECT_EQ(c.wait(), 1);
    EXPECT_TRUE(fs::exists(dir_ / "mine" / "logs" / "plimo.log"));
  }
}

TEST_F(Program, LogFilterFromTheEnvironmentBeatsVerbose) {
  const fs::path data = dir_ / "d";
  {
    Child c = run({"--data-dir", data.string()}, {{"PLIMO_LOG", "warn"}});
    EXPECT_EQ(c.wait(), 1);
    EXPECT_EQ(c.out(), "");  // the start line is at info
  }
  {
    Child c = run({"--data-dir", data.string(), "--verbose"}, {{"PLIMO_LOG", "bogus=level=x"}});
    EXPECT_EQ(c.wait(), 1);
    EXPECT_NE(c.out().find(" INFO Plimo Dozedide"), std::string::npos);
  }
}

TEST_F(Program, MonitorWatchesTheTestSignal) {
  const std::uint16_t port = free_port();
  Child monitor = run({"monitor", std::to_string(port)});
  ASSERT_TRUE(probe_monitor(monitor, port)) << monitor.out() << monitor.err();
  Child signal = run({"test-signal", "--to", "127.0.0.1:" + std::to_string(port), "--fps", "60"});
  ASSERT_TRUE(signal.wait_for_out([](const std::string& o) { return !o.empty(); }));
  EXPECT_EQ(signal.out(), "127.0.0.1:" + std::to_string(port) +
                              "로 테스트 신호를 60 fps로 보내는 중이에요. 멈추려면 Ctrl+C를 누르세요\n");
  // A status line every second; once frames arrive it shows the avatar's 20 bones and 52 blends.
  EXPECT_TRUE(monitor.wait_for_out([](const std::string& o) {
    return o.find("  본 20  블렌드 52  트래커 0  깨진 패킷 0\n") != std::string::npos;
  })) << monitor.out();
  EXPECT_EQ(signal.stop(SIGINT), 0);
  EXPECT_EQ(monitor.stop(SIGINT), 0);
  EXPECT_EQ(monitor.out().rfind(monitor_start_line(port), 0), 0u);
  EXPECT_EQ(monitor.err(), "");
  EXPECT_EQ(signal.err(), "");
}

TEST_F(Program, MonitorCountsWhatOscsendSends) {
  if (std::system("command -v oscsend >/dev/null 2>&1") != 0) GTEST_SKIP() << "oscsend not installed";
  const std::uint16_t port = free_port();
  const std::string p = std::to_string(port);
  Child monitor = run({"monitor", p});
  const auto probes = probe_monitor(monitor, port);
  ASSERT_TRUE(probes) << monitor.out() << monitor.err();
  const std::vector<std::vector<std::string>> sends = {
      {"oscsend", "127.0.0.1", p, "/VMC/Ext/Bone/Pos", "sfffffff", "Hips", "0", "1", "0", "0", "0", "0", "1"},
      {"oscsend", "127.0.0.1", p, "/VMC/Ext/Blend/Val", "sf", "jawOpen", "0.5"},
      {"oscsend", "127.0.0.1", p, "/VMC/Ext/Tra/Pos", "sfffffff", "T1", "1", "2", "3", "0", "0", "0", "1"},
  };
  for (const auto& s : sends) {
    Child c(s, dir_);
    ASSERT_EQ(c.wait(), 0);
  }
  // The probes show in the count and the address table only.
  const std::string sent = packet_count_text(*probes + 3);
  EXPECT_TRUE(monitor.wait_for_out([&](const std::string& o) {
    return o.find(sent) != std::string::npos && o.find("본 1  블렌드 1  트래커 1  깨진 패킷 0") != std::string::npos;
  })) << monitor.out();
  EXPECT_EQ(monitor.stop(SIGTERM), 0);
}

TEST_F(Program, MonitorOnAPortInUseFailsWithTheBindError) {
  auto holder = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(holder);
  const std::uint16_t port = holder->local_addr()->port();
  Child monitor = run({"monitor", std::to_string(port)});
  // It ends by itself with the bind error; one still running after a minute would wait for Ctrl+C.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!monitor.exited() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(monitor.exited()) << monitor.out();
  EXPECT_EQ(monitor.wait(), 1);
  // Only the error: no line claims it listens, no log line in another language.
  EXPECT_EQ(monitor.out(), "");
  EXPECT_EQ(monitor.err(), "Error: 포트 " + std::to_string(port) + "을(를) 다른 프로그램이 쓰고 있어요\n");
}

// Values the tasks cannot work with end them at once with the reason: the test signal sends
// nothing, and the monitor never claims to listen on port 0.
TEST_F(Program, TasksRefuseValuesTheyCannotWorkWith) {
  auto rx = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(rx);
  const std::string to = "127.0.0.1:" + std::to_string(rx->local_addr()->port());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"test-signal", "--to", to, "--fps", "0"}, "Error: fps는 1에서 240 사이여야 해요.\n"},
      {{"test-signal", "--to", to, "--fps", "nan"}, "Error: fps는 1에서 240 사이여야 해요.\n"},
      {{"test-signal", "--to", to, "--fps", "inf"}, "Error: fps는 1에서 240 사이여야 해요.\n"},
      {{"test-signal", "--to", to, "--fps", "1e9"}, "Error: fps는 1에서 240 사이여야 해요.\n"},
      {{"test-signal", "--to", to, "--fps", "0.5"}, "Error: fps는 1에서 240 사이여야 해요.\n"},
      {{"monitor", "0"}, "Error: 받을 포트는 1부터 65535 사이로 적어 주세요.\n"},
  };
  for (const Case& c : cases) {
    Child child = run(c.args);
    // Each ends by itself; one still running after a minute would wait for Ctrl+C.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!child.exited() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(child.exited()) << c.args.back() << ": " << child.out();
    EXPECT_EQ(child.wait(), 1) << c.args.back();
    EXPECT_EQ(child.err(), c.err) << c.args.back();
    EXPECT_EQ(child.out().find("중이에요"), std::string::npos) << child.out();
  }
  // Not one datagram reached the receiver.
  ASSERT_TRUE(rx->set_nonblocking(true));
  std::uint8_t buf[2048];
  EXPECT_FALSE(rx->recv_from(buf));
}

TEST_F(Program, VrCommandsReachALoopbackDriver) {
  auto driver = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(driver);
  (void)driver->set_recv_timeout(3000ms);
  const std::string addr = "127.0.0.1:" + std::to_string(driver->local_addr()->port());
  std::vector<std::uint8_t> buf(2048);
  auto next_message = [&]() -> std::optional<std::vector<std::uint8_t>> {
    auto got = driver->recv_from(buf);
    if (!got) return std::nullopt;
    return std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
  };

  Child scale = run({"vr", "--driver", addr, "scale", "1.5"});
  EXPECT_EQ(scale.wait(), 0);
  EXPECT_EQ(scale.out(), "배율 1.5\n");
  auto d = next_message();
  ASSERT_TRUE(d);
  auto m = osc::osc_parse_message(*d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->address, "/PlimoVR/Scale");

  Child button = run({"vr", "--driver", addr, "button", "left", "trigger", "1"});
  EXPECT_EQ(button.wait(), 0);
  EXPECT_EQ(button.out(), "버튼 left trigger 1\n");
  d = next_message();
  ASSERT_TRUE(d);
  m = osc::osc_parse_message(*d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->address, "/PlimoVR/Button");

  // Out of range: the task's error, exit 1, nothing sent.
  Child wrong = run({"vr", "--driver", addr, "scale", "9"});
  EXPECT_EQ(wrong.wait(), 1);
  EXPECT_EQ(wrong.out(), "");
  EXPECT_TRUE(wrong.err().starts_with("Error: ")) << wrong.err();
  (void)driver->set_recv_timeout(200ms);
  EXPECT_FALSE(next_message());
}

// `vr eye` measures the stream of one plimo and tells the driver the scale.
// The program's senders reach a receiver on either loopback: "[::1]:port" works like
// "127.0.0.1:port" for the driver commands and the test signal.
TEST_F(Program, SendersReachReceiversOfBothFamilies) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    auto rx =
        platform::UdpSocket::bind(v6 ? platform::SocketAddr::v6_loopback(0) : platform::SocketAddr::v4_loopback(0));
    if (!rx && v6) GTEST_SKIP() << "no IPv6 loopback on this machine: " << rx.error().message;
    ASSERT_TRUE(rx);
    (void)rx->set_recv_timeout(10000ms);
    const std::string addr = rx->local_addr()->to_string();
    std::vector<std::uint8_t> buf(2048);

    Child button = run({"vr", "--driver", addr, "button", "right", "grip", "255"});
    EXPECT_EQ(button.wait(), 0) << button.err();
    EXPECT_EQ(button.out(), "버튼 right grip 1\n");
    auto got = rx->recv_from(buf);
    ASSERT_TRUE(got);
    auto m = osc::osc_parse_message(osc::ByteView(buf.data(), got->size));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->address, "/PlimoVR/Button");

    Child signal = run({"test-signal", "--to", addr});
    // The start line comes once Ctrl+C is handled.
    EXPECT_TRUE(signal.wait_for_out([](const std::string& o) { return o.find("Ctrl+C") != std::string::npos; }));
    got = rx->recv_from(buf);
    EXPECT_TRUE(got) << "no test signal at " << addr;
    EXPECT_EQ(signal.stop(SIGINT), 0);
    EXPECT_TRUE(signal.out().starts_with(addr + "로 테스트 신호를 60 fps로 보내는 중이에요.")) << signal.out();
    EXPECT_EQ(signal.err().find("VMC를 보낼 수 없어요"), std::string::npos) << signal.err();
  }
}

TEST_F(Program, VrEyeMeasuresTheTestSignal) {
  auto driver = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(driver);
  (void)driver->set_recv_timeout(5000ms);
  const std::uint16_t listen = free_port();
  Child signal = run({"test-signal", "--to", "127.0.0.1:" + std::to_string(listen), "--fps", "60"});
  ASSERT_TRUE(signal.wait_for_out([](const std::string& o) { return !o.empty(); }));
  Child eye = run({"vr", "--driver", "127.0.0.1:" + std::to_string(driver->local_addr()->port()), "eye", "1.6",
                   "--listen", std::to_string(listen)});
  EXPECT_EQ(eye.wait(), 0) << eye.err();
  EXPECT_TRUE(eye.out().starts_with("현재 눈 높이 ")) << eye.out();
  EXPECT_NE(eye.out().find(" m → 목표 1.6 m, 배율 "), std::string::npos) << eye.out();
  std::vector<std::uint8_t> buf(256);
  auto got = driver->recv_from(buf);
  ASSERT_TRUE(got);
  auto m = osc::osc_parse_message(osc::ByteView(buf.data(), got->size));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->address, "/PlimoVR/Scale");
  EXPECT_EQ(signal.stop(SIGINT), 0);
}
