#include "plimo/app/entry/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plimo/testsupport/child.hpp"

using namespace plimo;
using namespace plimo::app;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path fresh_dir(const std::string& name) {
  fs::path p = fs::path(testing::TempDir()) / ("plimo_log_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

base::LogRecord record(base::LogLevel level, std::string_view target, std::string_view message,
                       std::span<const base::LogField> fields = {}) {
  // 2026-03-01T09:15:02.123456Z
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1772356502)) + 123456us;
  return base::LogRecord{level, target, message, fields, "", t};
}

// A clock whose sleeps return at once, moving time to the deadline.
class JumpClock final : public base::Clock {
 public:
  base::MonoTime now() const override { return now_; }
  void sleep_until(base::MonoTime deadline) override {
    if (deadline > now_) now_ = deadline;
  }

 private:
  base::MonoTime now_{};
};

}  // namespace

TEST(LogFilter, Directives) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"info", true},          {"DEBUG", true},   {"plimo=debug", true}, {"warn,plimo_sources=trace", true},
      {" info , x=off", true}, {"info,", true},   {"", false},           {",", false},
      {"loud", false},         {"=debug", false}, {"plimo=", false},     {"plimo=verbose", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LogFilter::parse(c.text).has_value(), c.valid) << c.text;

  auto f = *LogFilter::parse("warn,plimo_sources=debug,plimo_sources::natnet=error");
  EXPECT_FALSE(f.enabled(base::LogLevel::Info, "plimo::runtime"));
  EXPECT_TRUE(f.enabled(base::LogLevel::Warn, "plimo::runtime"));
  EXPECT_TRUE(f.enabled(base::LogLevel::Debug, "plimo_sources::vicon"));
  EXPECT_FALSE(f.enabled(base::LogLevel::Warn, "plimo_sources::natnet"));  // the longest prefix decides
  EXPECT_EQ(f.most_verbose(), base::LogLevel::Debug);

  // Without a bare level, other targets are off.
  auto only = *LogFilter::parse("plimo=trace");
  EXPECT_FALSE(only.enabled(base::LogLevel::Error, "hyper"));
  EXPECT_TRUE(only.enabled(base::LogLevel::Trace, "plimo::x"));
}

TEST(LogFilter, EnvironmentWinsOnlyWhenValid) {
  EXPECT_TRUE(LogFilter::from_value(nullptr, true).enabled(base::LogLevel::Debug, "plimo"));
  EXPECT_FALSE(LogFilter::from_value(nullptr, false).enabled(base::LogLevel::Debug, "plimo"));
  // A valid filter beats --verbose; an invalid one leaves the verbose rule.
  EXPECT_FALSE(LogFilter::from_value("warn", true).enabled(base::LogLevel::Info, "plimo"));
  EXPECT_TRUE(LogFilter::from_value("nonsense!", true).enabled(base::LogLevel::Debug, "plimo"));
  EXPECT_FALSE(LogFilter::from_value("nonsense!", false).enabled(base::LogLevel::Debug, "plimo"));
  EXPECT_TRUE(LogFilter::from_value("nonsense!", false).enabled(base::LogLevel::Info, "plimo"));
}

TEST(LogFormat, FileAndConsoleLines) {
  std::vector<base::LogField> fields = {{"port", "39539"}, {"error", "say \"hi\"\nnow"}, {"log.file", "x"}};
  auto rec = record(base::LogLevel::Info, "plimo::runtime", "started", fields);
  EXPECT_EQ(
      format_log_event(rec, {true, false}),
      "2026-03-01T09:15:02.123456Z  INFO plimo::runtime: started port=\"39539\" error=\"say \\\"hi\\\"\\nnow\"\n");
  EXPECT_EQ(format_log_event(rec, {false, false}),
            "2026-03-01T09:15:02.123456Z  INFO started port=\"39539\" error=\"say \\\"hi\\\"\\nnow\"\n");
  EXPECT_EQ(format_log_event(record(base::LogLevel::Error, "t", "bad"), {false, true}),
            "\x1b[2m2026-03-01T09:15:02.123456Z\x1b[0m \x1b[31mERROR\x1b[0m bad\n");
  const char* levels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  for (int i = 0; i < 5; ++i) {
    auto line = format_log_event(record(static_cast<base::LogLevel>(i), "t", "m"), {true, false});
    EXPECT_EQ(line.substr(28, 5), levels[i]);
  }
  // A library's own target is shown in place of the bridge's.
  std::vector<base::LogField> lib = {{"log.target", "hyper::pool"}};
  EXPECT_EQ(format_log_event(record(base::LogLevel::Warn, "plimo::bridge", "idle", lib), {true, false}),
            "2026-03-01T09:15:02.123456Z  WARN hyper::pool: idle\n");
}

// A peer's name (a NatNet server's, an actor's set through the API) holding a line feed, a
// clear-screen sequence, a title change and a C1 control: one event stays one line, and neither
// the file nor the console line holds a byte a terminal acts on.
TEST(LogFormat, OutsideTextCannotForgeLinesOrReachTheTerminal) {
  const std::string name = "Motive\n2026-03-01T09:15:03.000000Z ERROR plimo::x: forged\x1b[2J\x1b]0;PWNED\x07\xC2\x9B";
  const std::string message = "optitrack: 서버 " + name;
  std::vector<base::LogField> fields = {{"server", name}};
  const std::string escaped =
      "Motive\\n2026-03-01T09:15:03.000000Z ERROR plimo::x: forged\\u{1b}[2J\\u{1b}]0;PWNED\\u{7}\\u{9b}";
  EXPECT_EQ(format_log_event(record(base::LogLevel::Info, "plimo_sources::natnet", message, fields), {true, false}),
            "2026-03-01T09:15:02.123456Z  INFO plimo_sources::natnet: optitrack: 서버 " + escaped + " server=\"" +
                escaped + "\"\n");
  const std::string console =
      format_log_event(record(base::LogLevel::Info, "plimo_sources::natnet", message, fields), {false, true});
  EXPECT_EQ(console.find('\n'), console.size() - 1);
  EXPECT_EQ(console.find("\x07"), std::string::npos);
  EXPECT_EQ(console.find("\xC2\x9B"), std::string::npos);
  // The only escape sequences left are the console's own colours.
  for (std::size_t at = console.find('\x1b'); at != std::string::npos; at = console.find('\x1b', at + 1)) {
    EXPECT_EQ(console[at + 1], '[') << console;
    const std::size_t end = console.find('m', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at, 5u) << console;
  }
}

TEST(LogFormat, NoColorNeedsANonEmptyValidValue) {
  EXPECT_FALSE(no_color_value(nullptr));
  EXPECT_FALSE(no_color_value(""));
  EXPECT_FALSE(no_color_value("\xff"));
  EXPECT_TRUE(no_color_value("1"));
}

TEST(LogQueue, BoundedAndInOrder) {
  LogQueue q(3);  // rounded up to 4
  EXPECT_EQ(q.capacity(), 4u);
  for (int i = 0; i < 4; ++i) {
    std::string s = "l" + std::to_string(i);
    EXPECT_TRUE(q.try_push(s));
  }
  std::string extra = "extra";
  EXPECT_FALSE(q.try_push(extra));
  EXPECT_EQ(extra, "extra");  // left with the caller
  EXPECT_EQ(q.try_pop(), "l0");
  EXPECT_TRUE(q.try_push(extra));
  for (const char* want : {"l1", "l2", "l3", "extra"}) EXPECT_EQ(q.try_pop(), want);
  EXPECT_FALSE(q.try_pop());
}

// A writer stuck on its output (a full disk, a blocked terminal) must not hold up any thread
// that logs: lines beyond the queue are dropped and counted, then reported once it moves again.
TEST(QueuedLogWriter, StuckOutputDropsInsteadOfBlocking) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> written;
  std::atomic<int> entered{0};
  auto w = QueuedLogWriter::start("plimo-log-test", 8, [&](std::string_view line) {
    entered.fetch_add(1);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    written.emplace_back(line);
  });
  ASSERT_TRUE(w->running());
  w->accept("first\n");
  while (entered.load() == 0) std::this_thread::sleep_for(1ms);
  // The writer now hangs inside "first". Four threads log far more than the queue holds.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) w->accept("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(w->pending(), 9u);  // "first" and a full queue
  EXPECT_EQ(w->dropped(), 4000u - 8u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  w->close();
  ASSERT_EQ(written.size(), 10u);
  EXPECT_EQ(written[0], "first\n");
  EXPECT_EQ(written[1], "    (로그 3992줄은 쓰지 못하고 버렸어요)\n");
  EXPECT_EQ(w->pending(), 0u);
  EXPECT_EQ(w->dropped(), 0u);
}

TEST(QueuedLogWriter, ManyThreadsEveryLineWrittenOrCounted) {
  std::atomic<std::uint64_t> lines{0}, notes{0};
  auto w = QueuedLogWriter::start("plimo-log-test", 64, [&](std::string_view line) {
    if (line.starts_with("    (로그 ")) {
      notes.fetch_add(std::stoull(std::string(line.substr(std::string_view("    (로그 ").size()))));
    } else {
      lines.fetch_add(1);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) w->accept("line\n");
    });
  }
  for (auto& th : threads) th.join();
  w->accept("last\n");  // reports drops that came after the last written line
  w->close();
  EXPECT_EQ(lines.load() + notes.load() + w->dropped(), 40001u);
}

TEST(QueuedLogWriter, FlushGivesUpOnAStuckWriterAfterOneSecond) {
  std::atomic<bool> release{false};
  auto stuck = QueuedLogWriter::start("plimo-log-test", 8, [&](std::string_view) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  stuck->accept("x\n");
  JumpClock clock;
  const base::MonoTime start = clock.now();
  std::vector<std::shared_ptr<QueuedLogWriter>> writers = {stuck, stuck};
  flush_log_writers(writers, clock);
  EXPECT_EQ(clock.now() - start, 2s + 0ms);  // one second per writer, polled in 5 ms steps
  release = true;
  stuck->close();
  // A drained writer returns at once.
  JumpClock idle;
  flush_log_writers(writers, idle);
  EXPECT_EQ(idle.now(), base::MonoTime{});
}

TEST(LogFile, RotatesPastEightMiB) {
  fs::path dir = fresh_dir("rotate");
  auto f = log_file_open(dir);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 0u);
  ASSERT_TRUE(log_file_write(*f, "old\n"));
  // Reaching exactly 8 MiB does not rotate.
  f->size = 8388000;
  ASSERT_TRUE(log_file_write(*f, std::string(608, 'a')));
  EXPECT_FALSE(fs::exists(dir / "plimo.log.1"));
  EXPECT_EQ(f->size, 8388608u);
  ASSERT_TRUE(log_file_write(*f, "b"));
  EXPECT_EQ(slurp(dir / "plimo.log.1"), "old\n" + std::string(608, 'a'));
  EXPECT_EQ(slurp(dir / "plimo.log"), "b");
  EXPECT_EQ(f->size, 1u);
  // A second rotation replaces the older backup.
  f->size = 8388600;
  ASSERT_TRUE(log_file_write(*f, std::string(100, 'c')));
  EXPECT_EQ(slurp(dir / "plimo.log.1"), "b");
  EXPECT_EQ(slurp(dir / "plimo.log"), std::string(100, 'c'));
  EXPECT_EQ(f->size, 100u);
  // An existing file's length counts from the start.
  auto reopened = log_file_open(dir);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->size, 100u);
}

TEST(LogFile, BackupThatCannotBeReplacedStillLetsTheLineThrough) {
  fs::path dir = fresh_dir("stuck_backup");
  fs::create_directories(dir / "plimo.log.1" / "inside");  // a non-empty folder: rename fails
  auto f = log_file_open(dir);
  ASSERT_TRUE(f);
  ASSERT_TRUE(log_file_write(*f, "one\n"));
  f->size = kLogFileLimit;
  ASSERT_TRUE(log_file_write(*f, "two\n"));
  EXPECT_EQ(slurp(dir / "plimo.log"), "one\ntwo\n");
  EXPECT_EQ(f->size, 4u);  // reopened: counted from 0
}

TEST(LogFile, RepeatsFoldApartFromTheirTime) {
  fs::path dir = fresh_dir("repeat");
  auto f = log_file_open(dir);
  ASSERT_TRUE(f);
  ASSERT_TRUE(log_file_write_line(*f, "2026-03-01T09:15:02.000001Z  WARN plimo: again\n"));
  ASSERT_TRUE(log_file_write_line(*f, "2026-03-01T09:15:02.000002Z  WARN plimo: again\n"));
  ASSERT_TRUE(log_file_write_line(*f, "2026-03-01T09:15:02.000003Z  WARN plimo: again\n"));
  ASSERT_TRUE(log_file_write_line(*f, "2026-03-01T09:15:02.000004Z  INFO plimo: other\n"));
  ASSERT_TRUE(log_file_write_line(*f, "nospace\n"));
  EXPECT_EQ(slurp(dir / "plimo.log"),
            "2026-03-01T09:15:02.000001Z  WARN plimo: again\n"
            "    (바로 위 줄이 2번 더 나왔어요)\n"
            "2026-03-01T09:15:02.000004Z  INFO plimo: other\n"
            "nospace\n");
}

TEST(LogFile, UnopenableFolderGivesNoFile) { EXPECT_FALSE(log_file_open("/nonexistent-plimo-dir/logs")); }

namespace {

// Sets the process umask for one scope, so a mode check does not depend on the caller's.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0xffffu;
}

}  // namespace

// Whatever someone put at the name in advance, opening the log never writes through it.
TEST(LogFile, NeverFollowsALinkOrOpensANonRegularFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& victim)> plant;
  } cases[] = {
      {"link to a file", [](const fs::path& log, const fs::path& victim) { fs::create_symlink(victim, log); }},
      {"dangling link",
       [](const fs::path& log, const fs::path& victim) { fs::create_symlink(victim.string() + ".new", log); }},
      {"fifo", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& log, const fs::path&) { fs::create_directory(log); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fresh_dir("planted");
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "keep";
    c.plant(dir / "plimo.log", victim);
    auto f = log_file_open(dir);  // a FIFO must not block it
    ASSERT_FALSE(f);
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_FALSE(fs::exists(victim.string() + ".new"));
  }
  fs::path dir = fresh_dir("planted");
  fs::create_symlink(dir / "victim", dir / "plimo.log");
  auto f = log_file_open(dir);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), std::errc::too_many_symbolic_link_levels);
}

// Links appear while the program runs: rotation moves names, never writes through them.
TEST(LogFile, RotationNeverWritesThroughALink) {
  {
    // A link waiting at the backup's name is replaced, its target untouched.
    fs::path dir = fresh_dir("rotate_link_backup");
    std::ofstream(dir / "victim") << "keep";
    fs::create_symlink(dir / "victim", dir / "plimo.log.1");
    auto f = log_file_open(dir);
    ASSERT_TRUE(f);
    ASSERT_TRUE(log_file_write(*f, "old\n"));
    f->size = kLogFileLimit;
    ASSERT_TRUE(log_file_write(*f, "new\n"));
    EXPECT_EQ(slurp(dir / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "plimo.log.1"));
    EXPECT_EQ(slurp(dir / "plimo.log.1"), "old\n");
    EXPECT_EQ(slurp(dir / "plimo.log"), "new\n");
  }
  for (bool backup_blocked : {false, true}) {
    SCOPED_TRACE(backup_blocked ? "backup cannot be replaced" : "backup free");
    // The log itself swapped for a link; when the rename fails too, the reopen meets the link.
    fs::path dir = fresh_dir("rotate_link_log");
    std::ofstream(dir / "victim") << "keep";
    if (backup_blocked) fs::create_directories(dir / "plimo.log.1" / "inside");
    auto f = log_file_open(dir);
    ASSERT_TRUE(f);
    ASSERT_TRUE(log_file_write(*f, "old\n"));
    fs::remove(dir / "plimo.log");
    fs::create_symlink(dir / "victim", dir / "plimo.log");
    f->size = kLogFileLimit;
    ASSERT_TRUE(log_file_write(*f, "new\n"));
    ASSERT_TRUE(log_file_write(*f, "more\n"));
    EXPECT_EQ(slurp(dir / "victim"), "keep");
    if (!backup_blocked) {
      EXPECT_TRUE(fs::is_symlink(dir / "plimo.log.1"));  // the link moved, not what it names
      EXPECT_EQ(slurp(dir / "plimo.log"), "new\nmore\n");
    } else {
      EXPECT_TRUE(f->reopen_failure_noted);
    }
  }
}

TEST(LogFile, PrivateToTheUserWhateverTheUmask) {
  ScopedUmask open_umask(0);
  fs::path dir = fresh_dir("modes");
  auto f = log_file_open(dir);
  ASSERT_TRUE(f);
  EXPECT_EQ(mode_of(dir / "plimo.log"), 0600u);
  // The rotated and the new file alike.
  ASSERT_TRUE(log_file_write(*f, "a\n"));
  f->size = kLogFileLimit;
  ASSERT_TRUE(log_file_write(*f, "b\n"));
  EXPECT_EQ(mode_of(dir / "plimo.log.1"), 0600u);
  EXPECT_EQ(mode_of(dir / "plimo.log"), 0600u);
  // A log an older build left readable to all is narrowed, its lines kept.
  fs::path old_dir = fresh_dir("modes_old");
  std::ofstream(old_dir / "plimo.log") << "earlier\n";
  fs::permissions(old_dir / "plimo.log", fs::perms(0644));
  auto g = log_file_open(old_dir);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size, 8u);
  EXPECT_EQ(mode_of(old_dir / "plimo.log"), 0600u);
}

// The logging pipeline is process-wide and starts a writer thread, so these cases run in a fresh
// process: the test program again, filtered to the child half. A plain fork would copy whatever
// threads earlier tests left running (and the thread sanitizer refuses threads after that).
namespace {

constexpr const char* kLoggingChildEnv = "PLIMO_LOGGING_CHILD_DIR";

testsupport::RunResult run_logging_child(const std::string& test, const fs::path& dir) {
  return testsupport::run_program({"/proc/self/exe", "--gtest_filter=LoggingPipelineChild." + test}, dir,
                                  {{kLoggingChildEnv, dir.string()}, {"NO_COLOR", "1"}, {"PLIMO_LOG", std::nullopt}});
}

// The child half: skipped unless the parent case started it.
std::optional<fs::path> logging_child_dir() {
  const char* dir = std::getenv(kLoggingChildEnv);
  if (dir == nullptr) return std::nullopt;
  return fs::path(dir);
}

}  // namespace

TEST(LoggingPipelineChild, InitLoggingAndPanic) {
  const auto dir = logging_child_dir();
  if (!dir) GTEST_SKIP() << "runs as the child of LoggingPipeline.InitLoggingAndPanicInAChild";
  auto start = init_logging(*dir / "data", false);
  base::log_debug("plimo::test", "hidden at info");
  base::log_warn("plimo::test", "visible", {{"n", "1"}});
  flush_logs();
  auto ring = log_ring_snapshot(*start.ring);
  if (ring.size() != 2 || ring[1].message != "visible (n=1)") ::_exit(3);
  std::terminate();
}

// The whole pipeline: the first line, the console and the file, and a panic that reaches the file
// before the standard report and the abort.
TEST(LoggingPipeline, InitLoggingAndPanicInAChild) {
  fs::path dir = fresh_dir("pipeline");
  const auto run = run_logging_child("InitLoggingAndPanic", dir);
  EXPECT_EQ(run.status, 128 + SIGABRT) << run.out << run.err;
  const std::string file = slurp(dir / "data" / "logs" / "plimo.log");
  EXPECT_NE(file.find(" INFO plimo: Plimo Dozedide 1.2.6 시작, 데이터 폴더: " + (dir / "data").string() + "\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("  WARN plimo::test: visible n=\"1\"\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("hidden"), std::string::npos);
  EXPECT_NE(file.find("ERROR plimo::logging: 내부 오류(panic): terminate called without an active exception"),
            std::string::npos)
      << file;
  const std::string& console = run.out;
  EXPECT_NE(console.find("  WARN visible n=\"1\"\n"), std::string::npos) << console;
  EXPECT_EQ(console.find("\x1b["), std::string::npos);
}

TEST(LoggingPipelineChild, PlantedLinkAndAnOpenDataFolder) {
  const auto dir = logging_child_dir();
  if (!dir) GTEST_SKIP() << "runs as the child of LoggingPipeline.PlantedLinkAndAnOpenDataFolderInAChild";
  (void)init_logging(*dir / "data", false);
  base::log_warn("plimo::test", "still here");
  flush_logs();
  ::_exit(0);
}

// A start whose log file is a planted link: the link's target is left alone, the console goes
// on and says once why there is no file. The data folder, open to others before, is narrowed.
TEST(LoggingPipeline, PlantedLinkAndAnOpenDataFolderInAChild) {
  fs::path dir = fresh_dir("planted_pipeline");
  const fs::path data = dir / "data";
  fs::create_directories(data / "logs");
  fs::permissions(data, fs::perms(0755));
  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", data / "logs" / "plimo.log");
  const auto run = run_logging_child("PlantedLinkAndAnOpenDataFolder", dir);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(slurp(dir / "victim"), "keep");
  EXPECT_EQ(mode_of(data), 0700u);
  const std::string& console = run.out;
  const std::string why = "  WARN 로그 파일을 열 수 없어서 화면에만 기록해요 path=\"" +
                          (data / "logs" / "plimo.log").string() + "\" error=\"";
  EXPECT_NE(console.find(why), std::string::npos) << console;
  EXPECT_EQ(console.find(why), console.rfind(why));
  EXPECT_NE(console.find("  WARN 데이터 폴더를 다른 사용자가 볼 수 없게 바꿨어요 path=\"" + data.string() +
                         "\" mode=\"0755\"\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("  WARN still here\n"), std::string::npos) << console;
}

TEST(LoggingPipelineChild, HostilePeerName) {
  const auto dir = logging_child_dir();
  if (!dir) GTEST_SKIP() << "runs as the child of LoggingPipeline.HostilePeerNameStaysOneLineInAChild";
  (void)init_logging(*dir / "data", false);
  const std::string name = "Motive\n2026-03-01T09:15:03.000000Z ERROR plimo::x: forged\x1b[2J";
  base::log_info("plimo_sources::natnet", "optitrack: 서버 " + name + " 연결", {{"server", name}});
  flush_logs();
  ::_exit(0);
}

// A server name with a line feed and a clear-screen sequence, logged through the real pipeline:
// plimo.log and the console each get one line for it, with no raw control byte.
TEST(LoggingPipeline, HostilePeerNameStaysOneLineInAChild) {
  fs::path dir = fresh_dir("hostile_pipeline");
  const auto run = run_logging_child("HostilePeerName", dir);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string escaped = "Motive\\n2026-03-01T09:15:03.000000Z ERROR plimo::x: forged\\u{1b}[2J";
  const std::string file = slurp(dir / "data" / "logs" / "plimo.log");
  EXPECT_NE(file.find(" INFO plimo_sources::natnet: optitrack: 서버 " + escaped + " 연결 server=\"" + escaped + "\"\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("\nMotive"), std::string::npos) << file;
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
  for (const std::string& text : {file, run.out}) {
    for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  }
  EXPECT_NE(run.out.find(" INFO optitrack: 서버 " + escaped + " 연결 server=\"" + escaped + "\"\n"), std::string::npos)
      << run.out;
}
