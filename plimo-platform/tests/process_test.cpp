// Child processes with piped standard streams, against /bin/sh as the child.
#include "plimo/platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace plimo::platform {
namespace {

using namespace std::chrono_literals;

Process sh(const std::string& script, std::vector<std::string> env = {}) {
  const std::array<std::string, 2> args{"-c", script};
  auto p = Process::spawn("/bin/sh", args, env);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? std::move(*p) : Process();
}

std::string read_all(UniqueFd& fd) {
  std::string out;
  WakeFd never;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = read_or_wake(fd.get(), buf, never);
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(Process, StreamsEnvironmentAndExitCode) {
  Process p =
      sh("read line; echo \"got $line\"; echo \"to err\" >&2; env; exit 3", {"ONLY=this", "PATH=/usr/bin:/bin"});
  ASSERT_GT(p.pid(), 0);
  EXPECT_FALSE(write_all(p.input().get(), "hello\n"));
  p.input() = UniqueFd();
  const std::string out = read_all(p.output());
  const std::string err = read_all(p.error());
  EXPECT_EQ(out.rfind("got hello\n", 0), 0u) << out;
  EXPECT_NE(out.find("ONLY=this\n"), std::string::npos) << out;
  // Nothing of this process's environment comes along.
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
  EXPECT_EQ(err, "to err\n");
  auto st = p.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (ExitStatus{3, std::nullopt}));
  EXPECT_FALSE(st->success());
  // Waiting again gives the same; killing a reaped child does nothing.
  EXPECT_EQ(*p.wait(), *st);
  EXPECT_FALSE(p.kill());
}

TEST(Process, OnlyTheStandardDescriptorsAreInherited) {
  UniqueFd stray(::dup(STDERR_FILENO));  // opened without close-on-exec
  ASSERT_TRUE(stray);
  Process p = sh("ls /proc/self/fd");
  const std::string out = read_all(p.output());
  // 0, 1, 2 and the descriptor ls opens for the folder itself.
  std::vector<std::string> fds;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t nl = out.find('\n', at);
    fds.push_back(out.substr(at, nl - at));
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  ASSERT_EQ(fds.size(), 4u) << out;
  EXPECT_EQ(fds[0], "0");
  EXPECT_EQ(fds[1], "1");
  EXPECT_EQ(fds[2], "2");
  EXPECT_TRUE(p.wait());
}

TEST(Process, KilledChildAndGoneReader) {
  Process p = sh("exec sleep 30");
  EXPECT_FALSE(p.try_wait());
  EXPECT_FALSE(p.kill());
  auto st = p.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (ExitStatus{std::nullopt, SIGKILL}));

  // The child is gone and so is the reader of its input: an error, and no SIGPIPE for us.
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(write_all(p.input().get(), big), std::errc::broken_pipe);
}

TEST(Process, DroppingTheHandleEndsTheChild) {
  pid_t pid = -1;
  {
    Process p = sh("exec sleep 30");
    pid = p.pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Killed and reaped: the id no longer names a process of ours.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Process, AMissingProgramIsAnError) {
  auto p = Process::spawn("/nonexistent/plimo", {}, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), std::errc::no_such_file_or_directory);
}

TEST(Process, ReadingCanBeWoken) {
  Process p = sh("exec sleep 30");
  WakeFd wake;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    wake.wake();
  });
  std::array<char, 64> buf;
  auto n = read_or_wake(p.output().get(), buf, wake);
  t.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), std::errc::operation_canceled);
}

}  // namespace
}  // namespace plimo::platform
