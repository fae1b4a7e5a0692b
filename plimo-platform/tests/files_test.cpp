/*
 * Runs the platform's file helpers against real files, links, FIFOs, a socket and folders created
 * in the fixture's `dir_`, and checks both the reported error and what is left on disk. Most calls
 * that could wait on a FIFO or device go through within_time, so a hang ends as a failed run.
 * Results are tested for success before their value or error is read. Where a helper returns a
 * bare error instead, false means success.
 */
#include "plimo/platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "plimo/testsupport/temp_dir.hpp"

using namespace plimo::platform;
namespace fs = std::filesystem;

namespace {

class Files : public plimo::testsupport::TempDirTest {
 protected:
  fs::path fifo(const std::string& name) const {
    fs::path p = dir_ / name;
    // EXPECT instead of ASSERT, because a fatal gtest assertion returns void and cannot be used in
    // a function that returns a path.
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }
};

// Runs f on another thread and gives its result, or fails the test when it does not finish in
// a generous time (a call that blocks would otherwise hang the whole test run).
template <class F>
auto within_time(F f) {
  // The async policy forces a real thread. A deferred task would not run during wait_for, which
  // would then report deferred and look like a block.
  auto fut = std::async(std::launch::async, f);
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the call blocked";
    // Returning here would destroy fut, whose destructor waits for the stuck thread. _Exit skips
    // destructors and ends the whole process with status 1, so no later test runs.
    std::_Exit(1);  // the blocked thread cannot be joined
  }
  // f has finished by the time this returns, so lambdas that capture the caller's locals by
  // reference stay valid throughout. An exception thrown by f comes out here.
  return fut.get();
}

// A Unix socket bound at path; the descriptor stays open for the test's lifetime.
int bind_unix_socket(const fs::path& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the last byte is not written, so the name stays terminated. On Linux a
  // path must fit in 107 bytes to be bound under its full name.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return s;
}

}  // namespace

TEST_F(Files, ReadsRegularFilesAndLinksToThem) {
  fs::path file = write("a.json", "{\"a\":1}");
  fs::create_symlink(file, dir_ / "link.json");
  for (const fs::path& p : {file, dir_ / "link.json"}) {
    auto bytes = read_regular_file(p, 1024);
    ASSERT_TRUE(bytes) << p << ": " << bytes.error().message();
    EXPECT_EQ(*bytes, "{\"a\":1}");
  }
  // The limit is inclusive: zero bytes fit in a limit of 0, and the result is an empty string, not
  // an error.
  auto empty = read_regular_file(write("empty.json", ""), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(Files, RefusesEverythingButRegularFilesWithoutBlocking) {
  // Nothing opens the other end of this FIFO, so an ordinary blocking open for reading would wait
  // forever.
  fs::path pipe = fifo("pipe.json");
  // A device like this reports size 0 yet never reaches an end, so a check of the size alone would
  // let it through.
  fs::create_symlink("/dev/zero", dir_ / "zero.json");
  fs::create_symlink(pipe, dir_ / "pipe-link.json");
  fs::create_directory(dir_ / "folder.json");
  fs::path sock = dir_ / "sock.json";
  int s = bind_unix_socket(sock);

  for (const fs::path& p : {pipe, dir_ / "zero.json", dir_ / "pipe-link.json", dir_ / "folder.json", sock}) {
    // The 1 MiB limit is generous, so the refusal has to come from the kind of file and not from
    // its size.
    auto bytes = within_time([&] { return read_regular_file(p, 1 << 20); });
    ASSERT_FALSE(bytes) << p;
    EXPECT_EQ(bytes.error(), FileErrc::not_regular) << p << ": " << bytes.error().message();
    EXPECT_EQ(bytes.error().message(), "일반 파일이 아니에요");

    auto opened = within_time([&] { return open_regular_file(p, 1 << 20); });
    ASSERT_FALSE(opened) << p;
    EXPECT_EQ(opened.error(), FileErrc::not_regular) << p << ": " << opened.error().message();
  }
  ::close(s);
}

TEST_F(Files, MissingFileIsNoSuchFile) {
  auto bytes = read_regular_file(dir_ / "missing.json", 10);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), std::errc::no_such_file_or_directory);
}

TEST_F(Files, OversizeFileIsRefusedBeforeReading) {
  // One byte over the limit of 100 is refused, while the same 101 bytes pass with a limit of 101
  // below.
  fs::path p = write("big.json", std::string(101, 'x'));
  auto bytes = read_regular_file(p, 100);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), FileErrc::too_large);
  EXPECT_EQ(bytes.error().message(), "파일이 너무 커요");
  EXPECT_TRUE(read_regular_file(p, 101));
}

TEST_F(Files, FileGrowingPastTheLimitWhileReadIsRefused) {
  fs::path p = write("grow.json", std::string(50, 'x'));
  auto opened = open_regular_file(p, 100);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->size, 50u);
  // Another program appends after the size was checked.
  std::ofstream(p, std::ios::binary | std::ios::app) << std::string(100, 'y');
  std::string out;
  // The size noted at open was 50, within the limit, but the file now holds 50 + 100 = 150 bytes.
  // Only counting during the read can notice that. The temporary stream above closed at the end of
  // its statement, so its bytes are already in the file.
  EXPECT_EQ(read_fd_bounded(opened->fd.get(), out, 100), FileErrc::too_large);
  EXPECT_LE(out.size(), 100u);
}

TEST_F(Files, BoundedReadOfAPipeStopsAtTheLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  std::string chunk(4096, 'z');
  // 8 * 4096 = 32768 bytes fit in a default Linux pipe of 65536, so these writes finish although
  // nobody is reading yet.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(::write(w.get(), chunk.data(), chunk.size()), 4096);
  // With the last write end closed, the second read below meets an end of file after the remaining
  // bytes instead of waiting for more.
  w.close();
  std::string out;
  EXPECT_EQ(read_fd_bounded(r.get(), out, 10000), FileErrc::too_large);
  out.clear();
  EXPECT_FALSE(read_fd_bounded(r.get(), out, 1 << 20));  // the rest, within a larger limit
}

TEST_F(Files, CreateNewFileRefusesExistingFilesAndLinks) {
  fs::path existing = write("existing.json", "keep");
  fs::create_symlink(existing, dir_ / "link.json");
  // A plain O_CREAT open would follow this link and create nowhere.json, which is why its absence
  // is checked after the loop.
  fs::create_symlink(dir_ / "nowhere.json", dir_ / "dangling.json");
  for (const fs::path& p : {existing, dir_ / "link.json", dir_ / "dangling.json"}) {
    auto fd = create_new_file(p, 0600);
    ASSERT_FALSE(fd) << p;
    EXPECT_EQ(fd.error(), std::errc::file_exists) << p;
  }
  EXPECT_EQ(slurp(existing), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.json"));

  auto fresh = create_new_file(dir_ / "new.json", 0600);
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_EQ(::write(fresh->get(), "ok", 2), 2);
  EXPECT_FALSE(fresh->close());
  EXPECT_EQ(slurp(dir_ / "new.json"), "ok");
  // 0600 has no group or other bits for a usual umask to clear, so the mode can be compared
  // exactly.
  EXPECT_EQ(fs::status(dir_ / "new.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Files, OpenWriteNoFollowRefusesLinksAndFifosWithoutBlocking) {
  fs::path target = write("target.json", "keep");
  fs::create_symlink(target, dir_ / "link.json");
  // O_TRUNC makes a followed link visible: the target would lose its "keep".
  auto linked = open_write_nofollow(dir_ / "link.json", 0600, O_TRUNC);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(slurp(target), "keep");

  fs::path pipe = fifo("pipe.json");
  // Without a reader, and with one (then the open itself would succeed).
  auto alone = within_time([&] { return open_write_nofollow(pipe, 0600, O_APPEND); });
  ASSERT_FALSE(alone);
  // A non-blocking write-only open of a FIFO without a reader fails with ENXIO. The caller must
  // still see not_regular, the same as when a reader exists.
  EXPECT_EQ(alone.error(), FileErrc::not_regular) << alone.error().message();
  // O_NONBLOCK lets this read end open at once without a writer. It has to stay open during the
  // next call.
  UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  auto with_reader = within_time([&] { return open_write_nofollow(pipe, 0600, O_TRUNC); });
  ASSERT_FALSE(with_reader);
  EXPECT_EQ(with_reader.error(), FileErrc::not_regular);

  fs::create_directory(dir_ / "folder.json");
  EXPECT_FALSE(open_write_nofollow(dir_ / "folder.json", 0600, 0));
}

TEST_F(Files, OpenWriteNoFollowTruncatesOnlyWhenAsked) {
  fs::path p = write("log.txt", "first\n");
  {
    // The inner scope drops the descriptor before the next step opens the file again.
    auto fd = open_write_nofollow(p, 0600, O_APPEND);
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_EQ(::write(fd->get(), "second\n", 7), 7);
  }
  EXPECT_EQ(slurp(p), "first\nsecond\n");
  {
    auto fd = open_write_nofollow(p, 0600, O_TRUNC);
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_EQ(::write(fd->get(), "new", 3), 3);
  }
  EXPECT_EQ(slurp(p), "new");
  // A missing file is created with the given mode; the descriptor blocks again like any file.
  auto created = open_write_nofollow(dir_ / "fresh.txt", 0600, 0);
  ASSERT_TRUE(created);
  EXPECT_EQ(::fcntl(created->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(fs::status(dir_ / "fresh.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Files, MakeFilePrivateNarrowsOnlyRegularFilesAtTheName) {
  struct Case {
    const char* what;
    fs::perms before;
    bool wider;
  };
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
  const Case cases[] = {
      {"0644", rw | fs::perms::group_read | fs::perms::others_read, true},
      {"0666", rw | fs::perms::group_read | fs::perms::group_write | fs::perms::others_read | fs::perms::others_write,
       true},
      {"0604", rw | fs::perms::others_read, true},
      {"0600", rw, false},
      {"0400", fs::perms::owner_read, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = write("token", "secret");
    fs::permissions(p, c.before, fs::perm_options::replace);
    auto made = make_file_private(p);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, c.wider);
    // Only group and other bits go; owner bits are never added. 0644 becomes 0600, while 0400
    // stays 0400 and reports false because nothing was narrowed.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, c.before & fs::perms::owner_all);
    EXPECT_EQ(slurp(p), "secret");
  }

  // A link is not followed: its target keeps its mode.
  const fs::path target = write("target", "x");
  fs::permissions(target, rw | fs::perms::others_read, fs::perm_options::replace);
  fs::create_symlink(target, dir_ / "link");
  auto linked = make_file_private(dir_ / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, rw | fs::perms::others_read);

  auto pipe = within_time([&] { return make_file_private(fifo("pipe")); });
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), FileErrc::not_regular);
  auto missing = make_file_private(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}
