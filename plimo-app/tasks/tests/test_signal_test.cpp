// The test-signal task of the program, end to end: the real program streams to a real receiver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/decode.hpp"

// POSIX leaves this declaration to the program. spawn passes it on so that a child runs in the
// test's own environment.
extern char** environ;

using namespace plimo;
using namespace std::chrono_literals;

namespace {

// Starts argv[0], searched for on PATH, with its output and errors both going to out_path. Returns
// the child's pid, or -1 if it could not be started; the caller has to reap it with stop_child.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open: descriptor 2 copies whatever 1 is at that moment, so the other order
  // would leave errors on the test's own output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlive the call; the list has to end in a null
  // pointer.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Signals the child and reaps it, giving the raw wait status. The wait has no time limit, so sig
// must be one that ends the child. The pid must be a real one: kill with -1 addresses every
// process the test may signal.
int stop_child(pid_t pid, int sig) {
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A file that cannot be opened reads as empty, so the polling loop needs no separate case for it.
std::string read_file(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// The real program streams to the real liblo receiver, which must see every address, bone and
// blendshape name with the values we sent.
TEST(TestSignal, OscdumpReadsTheProgramsStream) {
  if (system("command -v oscdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "oscdump not installed";
  std::uint16_t port;
  {
    // Port 0 makes the system pick a free port. The probe closes at the end of this block, which
    // frees the number for oscdump.
    auto probe = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    ASSERT_TRUE(probe);
    port = probe->local_addr()->port();
  }
  const testsupport::TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string dir = tmp.path.string();
  std::string dump_path = dir + "/oscdump.txt", plimo_path = dir + "/plimo.txt";
  // -L makes oscdump flush line by line even into a file; the polling below depends on that.
  pid_t dump = spawn({"oscdump", "-L", std::to_string(port)}, dump_path);
  ASSERT_GT(dump, 0);
  // UDP loses what is sent to a port nobody has bound, so the program starts only after oscdump
  // listens.
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::udp_port_bound(port); }, 30s))
      << "oscdump never listened";
  pid_t prog =
      spawn({PLIMO_EXE, "test-signal", "--to", "127.0.0.1:" + std::to_string(port), "--fps", "60"}, plimo_path);
  ASSERT_GT(prog, 0);
  // Wait for the start line (the program then handles Ctrl+C) and for a few frames at oscdump;
  // sanitizer builds start slowly, so poll instead of sleeping a fixed time.
  const std::string start_line =
      "127.0.0.1:" + std::to_string(port) + "로 테스트 신호를 60 fps로 보내는 중이에요. 멈추려면 Ctrl+C를 누르세요";
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Six Apply messages leave five whole frames even if the first one was caught halfway, which is
  // what the check on frames needs. Running out of time is not reported here but by the checks
  // further down.
  while (std::chrono::steady_clock::now() < deadline && (read_file(plimo_path).find(start_line) == std::string::npos ||
                                                         count(read_file(dump_path), "/VMC/Ext/Blend/Apply") < 6)) {
    std::this_thread::sleep_for(50ms);
  }
  int st = stop_child(prog, SIGINT);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  // Lets oscdump write out datagrams still queued at its socket before it is ended.
  std::this_thread::sleep_for(100ms);
  stop_child(dump, SIGTERM);

  EXPECT_EQ(read_file(plimo_path).rfind(start_line, 0), 0u);
  // oscdump may have come up in the middle of a frame: count whole frames only, from the first
  // OK to the last Apply.
  std::vector<std::string> all;
  {
    std::istringstream lines(read_file(dump_path));
    std::string line;
    while (std::getline(lines, line)) all.push_back(line);
  }
  auto address_of = [](const std::string& line) {
    std::istringstream ls(line);
    std::string tt, addr;
    ls >> tt >> addr;
    return addr;
  };
  // The kept lines are the half-open range from first to last. Without an OK line it is empty, and
  // the check for five frames fails.
  std::size_t first = 0, last = all.size();
  while (first < all.size() && address_of(all[first]) != "/VMC/Ext/OK") ++first;
  while (last > first && address_of(all[last - 1]) != "/VMC/Ext/Blend/Apply") --last;
  std::map<std::string, int> by_address;
  std::map<std::string, std::string> bone_line;
  for (std::size_t i = first; i < last; ++i) {
    std::istringstream ls(all[i]);
    std::string tt, addr, tags, name;
    ls >> tt >> addr >> tags >> name;
    by_address[addr]++;
    // The key keeps the quotes oscdump prints around the name. Later frames overwrite earlier
    // ones, so the last line for a name remains.
    if (addr == "/VMC/Ext/Bone/Pos" || addr == "/VMC/Ext/Blend/Val") bone_line[name] = all[i];
  }
  int frames = by_address["/VMC/Ext/OK"];
  ASSERT_GE(frames, 5);
  // Five whole frames, for example, must hold exactly 100 bone and 260 blendshape messages.
  EXPECT_EQ(by_address["/VMC/Ext/Bone/Pos"], 20 * frames);
  EXPECT_EQ(by_address["/VMC/Ext/Blend/Val"], 52 * frames);
  EXPECT_EQ(by_address["/VMC/Ext/Blend/Apply"], frames);
  EXPECT_EQ(by_address["/VMC/Ext/T"], frames);
  ASSERT_TRUE(bone_line.count("\"UpperChest\""));
  // One string tag for the name, then seven floats: the position first, then the rotation.
  EXPECT_NE(bone_line["\"UpperChest\""].find("sfffffff \"UpperChest\" 0.000000 0.120000 0.000000"), std::string::npos);
  EXPECT_NE(bone_line["\"LeftHand\""].find("-0.240000 0.000000 0.000000"), std::string::npos);
  for (std::size_t i = 0; i < 52; ++i) EXPECT_TRUE(bone_line.count("\"" + std::string(vmc::arkit_name(i)) + "\""));
}
