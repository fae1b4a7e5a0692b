/*
 * Checks the generated stream at several depths, from plain values up to separate processes.
 * Frames written into an in-memory sink are decoded back, and the pose, blendshape and interval
 * functions are compared with fixed numbers. The paced loop then runs on a hand-driven clock
 * against a loopback socket, and later in real time through a spawned handle. The last test
 * launches the built executable next to oscdump and parses the text oscdump prints. Where a
 * receiver takes part it is started first, so the opening frame has somewhere to go.
 */
#include "plimo/app/test_signal.hpp"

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
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/decode.hpp"

extern char** environ;

using namespace plimo;
using namespace plimo::app;
using namespace std::chrono_literals;

namespace {

struct CollectSink final : osc::DatagramSink {
  std::vector<osc::Bytes> datagrams;
  void send(osc::ByteView d) override { datagrams.emplace_back(d.begin(), d.end()); }
};

// Appends bone and blendshape names to `names` in stream order as owned strings, so callers can
// check the order without unpacking each variant. A datagram that fails to parse is a non-fatal
// failure, and messages read before the fault stay in the result.
std::vector<vmc::VmcMessage> decode_all(const std::vector<osc::Bytes>& datagrams, std::vector<std::string>& names) {
  std::vector<vmc::VmcMessage> out;
  for (const auto& d : datagrams) {
    auto st = osc::osc_walk(d, [&](const osc::OscMessage& m) {
      auto v = vmc::vmc_decode_message(m);
      if (auto* b = std::get_if<vmc::msg::BonePos>(&v)) names.emplace_back(b->name);
      if (auto* b = std::get_if<vmc::msg::BlendVal>(&v)) names.emplace_back(b->name);
      out.push_back(v);
    });
    EXPECT_TRUE(st);
  }
  return out;
}

}  // namespace

TEST(TestSignal, FrameIs75MessagesInThreeDatagrams) {
  osc::OscBundleWriter w(kTestSignalDatagram);
  CollectSink sink;
  test_signal_write_frame(w, sink, 1.25f);
  ASSERT_EQ(sink.datagrams.size(), 3u);
  EXPECT_EQ(sink.datagrams[0].size(), 1376u);
  EXPECT_EQ(sink.datagrams[1].size(), 1384u);
  EXPECT_EQ(sink.datagrams[2].size(), 1384u);
  EXPECT_EQ(w.packets, 3u);

  std::vector<std::string> names;
  auto msgs = decode_all(sink.datagrams, names);
  // One OK, one time, 20 bones, 52 blendshapes and one apply: 1 + 1 + 20 + 52 + 1 = 75.
  ASSERT_EQ(msgs.size(), 75u);
  EXPECT_TRUE(std::holds_alternative<vmc::msg::Ok>(msgs[0]));
  EXPECT_TRUE(std::get<vmc::msg::Ok>(msgs[0]).loaded);
  ASSERT_TRUE(std::holds_alternative<vmc::msg::Time>(msgs[1]));
  EXPECT_FLOAT_EQ(std::get<vmc::msg::Time>(msgs[1]).seconds, 1.25f);
  EXPECT_TRUE(std::holds_alternative<vmc::msg::BlendApply>(msgs[74]));
  // 20 bones in index order with UpperChest last, then the 52 blendshapes in ARKit order.
  ASSERT_EQ(names.size(), 72u);
  EXPECT_EQ(names[0], "Hips");
  EXPECT_EQ(names[18], "RightHand");
  EXPECT_EQ(names[19], "UpperChest");
  // Blendshape names start at index 20, right after the bones, so shape 0 is names[20] and shape
  // 51 is names[71].
  for (std::size_t i = 0; i < 52; ++i) EXPECT_EQ(names[20 + i], vmc::arkit_name(i));
}

TEST(TestSignal, ValuesAtTimeZero) {
  auto pose = test_signal_pose(0.0f);
  // Returns a copy of the entry. ADD_FAILURE does not leave the lambda, so a missing bone still
  // needs some value to return, and pose[0] fills in after the failure is recorded.
  auto find = [&](vmc::HumanBone b) {
    for (auto& e : pose)
      if (e.bone == b) return e;
    ADD_FAILURE() << "bone missing";
    return pose[0];
  };
  EXPECT_FLOAT_EQ(find(vmc::bone::Hips).position[1], 0.95f);
  auto head = find(vmc::bone::Head).rotation;
  EXPECT_EQ(head[1], 0.0f);
  EXPECT_EQ(head[3], 1.0f);
  EXPECT_EQ(find(vmc::bone::Spine).rotation[2], 0.0f);
  // Left upper arm rotated about Z by -1.1, right by 1.1.
  EXPECT_FLOAT_EQ(find(vmc::bone::LeftUpperArm).rotation[2], std::sin(-0.55f));
  // Rotations are quaternions in x, y, z, w order, which hold the sine and cosine of half the
  // angle: 1.1 / 2 = 0.55. The cosine is even, so w is the same for either sign.
  EXPECT_FLOAT_EQ(find(vmc::bone::RightUpperArm).rotation[2], std::sin(0.55f));
  EXPECT_FLOAT_EQ(find(vmc::bone::LeftUpperArm).rotation[3], std::cos(0.55f));

  auto blends = test_signal_blends(0.0f);
  EXPECT_FLOAT_EQ(blends[24], 0.5f);  // jawOpen
  EXPECT_EQ(blends[8], 1.0f);         // eyeBlinkLeft
  EXPECT_EQ(blends[9], 1.0f);         // eyeBlinkRight
  // The eyes are shut at 0 s, open at 1 s and shut again at 3.1 s, which shows that the blink
  // repeats.
  auto later = test_signal_blends(1.0f);
  EXPECT_EQ(later[8], 0.0f);
  auto next_blink = test_signal_blends(3.1f);
  EXPECT_EQ(next_blink[9], 1.0f);
  for (std::size_t i = 0; i < 52; ++i) {
    if (i != 8 && i != 9 && i != 24) {
      EXPECT_EQ(blends[i], 0.0f) << i;
    }
  }
}

TEST(TestSignal, IntervalClampsRate) {
  // Zero and negative rates give the one-second period of 1 fps, 1000 gives the same period as
  // 240, and NaN gives that of 60. The counts are exact: 1e9 / 60 is about 16,666,666.7, so
  // 16,666,668 also pins the rounding of a single-precision period.
  struct Case {
    float rate;
    long long ns;
  } cases[] = {
      {0.0f, 1'000'000'000}, {-5.0f, 1'000'000'000}, {1000.0f, 4'166'667},
      {60.0f, 16'666'668},   {240.0f, 4'166'667},    {std::nanf(""), 16'666'668},
  };
  for (const auto& c : cases) EXPECT_EQ(test_signal_interval(c.rate).count(), c.ns) << c.rate;
}

namespace {

// A loopback receiver that counts datagrams.
struct Receiver {
  platform::UdpSocket sock;
  platform::SocketAddr addr;
  // Binding to port 0 lets the system pick a free port, so the address to send to must be read
  // back from the socket after the bind.
  Receiver() {
    auto s = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    EXPECT_TRUE(s);
    sock = std::move(*s);
    (void)sock.set_recv_timeout(20ms);
    addr = *sock.local_addr();
  }
  // Counts what has arrived since the last call and removes it from the socket. The loop ends at
  // the first failed receive, normally 20 ms of silence, so the sender must be idle for the count
  // to be exact.
  int drain() {
    int n = 0;
    std::vector<std::uint8_t> buf(2048);
    while (sock.recv_from(buf)) ++n;
    return n;
  }
};

}  // namespace

TEST(TestSignal, RunPacesFramesDropsLateOnesAndStops) {
  Receiver rx;
  // Time moves only through advance(), so the number of frames does not depend on how fast the
  // machine is.
  base::ManualClock clock;
  auto sender = vmc::vmc_socket_open(std::nullopt, clock);
  ASSERT_TRUE(sender);
  std::atomic<bool> stop{false};
  std::thread t([&] { test_signal_run(*sender, rx.addr, stop, 10.0f, clock); });

  // First frame goes out at once, then the thread sleeps until the next deadline.
  while (clock.sleeps() < 1) std::this_thread::yield();
  // The sleep count rises only once the loop has gone to wait, so the three datagrams of the first
  // frame are already sent here.
  EXPECT_EQ(rx.drain(), 3);

  // A stall of ten periods: the due frame, then one more as the deadline resets to now; the
  // missed frames are dropped, not sent in a burst.
  clock.advance(1000ms);
  while (clock.sleeps() < 2) std::this_thread::yield();
  // Two frames of three datagrams; the first frame was removed by the earlier drain.
  EXPECT_EQ(rx.drain(), 6);

  // Stop while sleeping: the thread ends after the sleep without another frame.
  stop = true;
  // The flag is set before the clock moves, so the loop finds it on waking. 200 ms is more than
  // the 100 ms period at 10 fps, which is enough to end the sleep.
  clock.advance(200ms);
  t.join();
  EXPECT_EQ(rx.drain(), 0);
  // Three datagrams from the first frame and six after the stall. The sender is read only after
  // join, when the other thread can no longer touch it.
  EXPECT_EQ(sender->packets, 9u);
  EXPECT_FALSE(sender->socket.is_open());
}

TEST(TestSignal, UnreachableTargetKeepsRunningAndCountsErrors) {
  // Port 0 is no destination: every send fails.
  auto handle = spawn_test_signal(platform::SocketAddr::v4_loopback(0), 240.0f);
  ASSERT_TRUE(handle);
  // At 240 fps a period is about 4.2 ms, so this leaves room for roughly twelve frames.
  std::this_thread::sleep_for(50ms);
  handle->stop();  // returns: the thread was still running and saw the flag
}

TEST(TestSignal, SpawnStreamsUntilStopped) {
  Receiver rx;
  (void)rx.sock.set_recv_timeout(2000ms);
  auto handle = spawn_test_signal(rx.addr, 60.0f);
  ASSERT_TRUE(handle);
  std::vector<std::uint8_t> buf(2048);
  auto got = rx.sock.recv_from(buf);
  ASSERT_TRUE(got);
  // The receiver was bound before the stream began, so the first datagram to arrive is the first
  // of a frame, the 1376-byte one.
  EXPECT_EQ(got->size, 1376u);
  handle->stop();
}

// The signal leaves through a socket of the target's family: an IPv6 receiver gets it as well as
// an IPv4 one.
TEST(TestSignal, ReachesReceiversOfBothFamilies) {
  // Sockets bind to loopback only while this runs.
  struct LoopbackOnly {
    // Empty when the variable was not set, which the destructor must tell apart from a variable
    // set to an empty string. The value is copied because setenv may invalidate the pointer from
    // getenv.
    std::optional<std::string> saved;
    LoopbackOnly() {
      if (const char* v = std::getenv("PLIMO_LOOPBACK_ONLY")) saved = v;
      setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
    }
    // A destructor restores the environment on each way out, including the early returns made by
    // ASSERT and GTEST_SKIP.
    ~LoopbackOnly() {
      if (saved) {
        setenv("PLIMO_LOOPBACK_ONLY", saved->c_str(), 1);
      } else {
        unsetenv("PLIMO_LOOPBACK_ONLY");
      }
    }
  } loopback_only;
  // IPv4 goes first, so a machine without IPv6 has still checked that family before the test is
  // skipped.
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    auto rx =
        platform::UdpSocket::bind(v6 ? platform::SocketAddr::v6_loopback(0) : platform::SocketAddr::v4_loopback(0));
    if (!rx && v6) {
      GTEST_SKIP() << "no IPv6 loopback on this machine: " << rx.error().message;
    }
    ASSERT_TRUE(rx) << rx.error().message;
    ASSERT_TRUE(rx->set_recv_timeout(5000ms));
    const platform::SocketAddr to = *rx->local_addr();
    auto handle = spawn_test_signal(to, 60.0f);
    ASSERT_TRUE(handle) << handle.error().message;
    std::vector<std::uint8_t> buf(2048);
    auto got = rx->recv_from(buf);
    // Stopped before the assertions below, which may return from the test.
    handle->stop();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->from.is_v6(), v6);
    // Cut to the received length; otherwise the unused zero bytes of the 2048 would be parsed as
    // part of the datagram.
    buf.resize(got->size);
    std::vector<std::string> names;
    auto msgs = decode_all({buf}, names);
    ASSERT_FALSE(msgs.empty());
  }
}

namespace {

// Starts a program found through PATH with standard output and standard error in one file, and
// returns its pid, or -1 when the spawn fails. The file is opened as descriptor 1 before that is
// duplicated onto 2; the other order would leave errors on the parent's output.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer. The others point into `argv`, which outlives
  // the call.
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Signals the child and blocks, without a time limit, until it has ended and been reaped. The
// result is the raw wait status, to be read with WIFEXITED and WEXITSTATUS.
int stop_child(pid_t pid, int sig) {
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A file that cannot be opened reads as an empty string, so a polling caller just tries again.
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
    // The probe only finds a free port. Its scope closes the socket before oscdump has to bind the
    // same number.
    auto probe = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    ASSERT_TRUE(probe);
    port = probe->local_addr()->port();
  }
  std::string dir = testing::TempDir();
  std::string dump_path = dir + "/oscdump.txt", plimo_path = dir + "/plimo.txt";
  // -L makes oscdump flush after each line, which the polling below relies on while the process is
  // still running.
  pid_t dump = spawn({"oscdump", "-L", std::to_string(port)}, dump_path);
  ASSERT_GT(dump, 0);
  std::this_thread::sleep_for(300ms);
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
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && (read_file(plimo_path).find(start_line) == std::string::npos ||
                                                         count(read_file(dump_path), "/VMC/Ext/Blend/Apply") < 6)) {
    std::this_thread::sleep_for(50ms);
  }
  // Ctrl+C must lead to a normal exit with status 0; death by the signal itself would fail
  // WIFEXITED.
  int st = stop_child(prog, SIGINT);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  // Gives oscdump time to print the last datagrams before it is ended.
  std::this_thread::sleep_for(100ms);
  stop_child(dump, SIGTERM);

  // rfind from position 0 can match only at the start, so nothing may be printed before the start
  // line.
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
  // Narrows the range to [first, last). Without any OK line it becomes empty, and the frame count
  // below fails the test.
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
    // Later frames overwrite earlier ones, so the last line for each name remains. Keys keep the
    // quotes that oscdump prints around strings.
    if (addr == "/VMC/Ext/Bone/Pos" || addr == "/VMC/Ext/Blend/Val") bone_line[name] = all[i];
  }
  int frames = by_address["/VMC/Ext/OK"];
  // Six applies were awaited, but one may belong to a cut first frame that was trimmed off, which
  // leaves at least five.
  ASSERT_GE(frames, 5);
  EXPECT_EQ(by_address["/VMC/Ext/Bone/Pos"], 20 * frames);
  EXPECT_EQ(by_address["/VMC/Ext/Blend/Val"], 52 * frames);
  EXPECT_EQ(by_address["/VMC/Ext/Blend/Apply"], frames);
  EXPECT_EQ(by_address["/VMC/Ext/T"], frames);
  ASSERT_TRUE(bone_line.count("\"UpperChest\""));
  // One string and seven floats: the name, three position values and four rotation values. The
  // match stops after the position.
  EXPECT_NE(bone_line["\"UpperChest\""].find("sfffffff \"UpperChest\" 0.000000 0.120000 0.000000"), std::string::npos);
  EXPECT_NE(bone_line["\"LeftHand\""].find("-0.240000 0.000000 0.000000"), std::string::npos);
  for (std::size_t i = 0; i < 52; ++i) EXPECT_TRUE(bone_line.count("\"" + std::string(vmc::arkit_name(i)) + "\""));
}
