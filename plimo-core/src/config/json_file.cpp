#include "plimo/core/config/json_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "plimo/base/hash.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::core {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; the error of close() when it fails.
  std::error_code close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code() : last_error();
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr std::string_view kTempSuffix = ".json.tmp";
// Marks the name as one of ours: "<stem>.<pid>-<n>.json.tmp" could be anyone's file.
constexpr std::string_view kTempMarker = "plimo-";
constexpr std::size_t kTempStemMax = 32;

// What every temporary name of target starts with, up to the marker.
std::string temp_name_prefix(const fs::path& target) {
  std::string stem = target.stem().string();
  if (stem.size() <= kTempStemMax) return stem + '.';
  std::size_t cut = kTempStemMax;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t h = base::fnv1a64(stem);
  std::string out = stem.substr(0, cut);
  out += '~';
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xF];
  out += '.';
  return out;
}

}  // namespace

std::optional<long> json_temp_pid(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() + kTempMarker.size() + kTempSuffix.size() || !name.starts_with(prefix) ||
      !name.substr(prefix.size()).starts_with(kTempMarker) || !name.ends_with(kTempSuffix)) {
    return std::nullopt;
  }
  const std::size_t from = prefix.size() + kTempMarker.size();
  std::string_view middle = name.substr(from, name.size() - from - kTempSuffix.size());
  std::size_t dash = middle.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size() || dash > 18 ||
      middle.size() - dash - 1 > 20) {
    return std::nullopt;
  }
  auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(middle.substr(0, dash)) || !digits(middle.substr(dash + 1))) return std::nullopt;
  long pid = 0;
  for (char c : middle.substr(0, dash)) pid = pid * 10 + (c - '0');
  return pid;
}

namespace {

bool process_alive(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes the temporary files of target that a save killed half-way left behind: those of
// ended processes, and any older than kStaleTempAge. A live save's file (of this process or
// another) is young and its process alive, so it stays.
void remove_stale_temps(const fs::path& target) {
  const fs::path parent = target.parent_path();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parent.empty() ? "." : parent.c_str()), ::closedir);
  if (!dir) return;
  const std::string prefix = temp_name_prefix(target);
  const auto now = std::chrono::system_clock::now();
  while (const dirent* e = ::readdir(dir.get())) {
    const auto pid = json_temp_pid(e->d_name, prefix);
    if (!pid) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const bool stale = (*pid != ::getpid() && !process_alive(*pid)) || now - modified > kStaleTempAge;
    if (stale) ::unlinkat(::dirfd(dir.get()), e->d_name, 0);
  }
}

std::atomic<std::uint64_t> g_temp_counter{0};

// The n-th backup name of target: "<stem>.json.bak" for 0, "<stem>.<n>.json.bak" after that.
fs::path backup_path_for(const fs::path& target, int n) {
  std::string name = target.stem().string();
  if (n > 0) {
    name += '.';
    name += std::to_string(n);
  }
  name += ".json.bak";
  return target.parent_path() / name;
}

constexpr int kMaxBackups = 1000;

// Renames from to to, failing with EEXIST instead of replacing an existing to.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_error();
  // The file system cannot refuse the replacement inside the rename: a hard link can.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());  // should this fail, the file is simply in both places
    return {};
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return last_error();
  // No hard links here (or from is a folder): look, then rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return last_error();
}

// Copies the bytes of from (a regular file) into a new file to (which must not exist yet) and
// flushes it.
std::error_code copy_to_new(const fs::path& from, const fs::path& to) {
  auto in = platform::open_regular_file(from, std::numeric_limits<std::uint64_t>::max());
  if (!in) return in.error();
  auto out = platform::create_new_file(to, 0600);
  if (!out) return out.error();
  std::error_code ec;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in->fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    if (n == 0) break;
    if ((ec = write_all(out->get(), std::string_view(buf, static_cast<std::size_t>(n))))) break;
  }
  if (!ec && ::fsync(out->get()) != 0) ec = last_error();
  if (!ec) ec = out->close();
  if (ec) ::unlink(to.c_str());
  return ec;
}

// Makes a rename in folder durable; a failure only weakens that, so it is not reported.
void sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

std::string ConfigError::text() const {
  std::string out = path.string();
  out += ": ";
  out += kind == Kind::Json ? json.text() : io.message();
  return out;
}

std::string config_error_display(const ConfigError& e) { return e.text(); }

base::Result<std::optional<std::string>, ConfigError> read_config_file(const fs::path& path, std::uint64_t max_bytes) {
  auto bytes = platform::read_regular_file(path, max_bytes);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return base::unexpected(ConfigError::io_error(path, bytes.error()));
  }
  if (bytes->size() >= 3 && bytes->compare(0, 3, "\xEF\xBB\xBF") == 0) bytes->erase(0, 3);
  return std::optional<std::string>(std::move(bytes).value());
}

std::string temp_file_name(const fs::path& target, long pid, std::uint64_t n) {
  std::string name = temp_name_prefix(target);
  name += kTempMarker;
  name += std::to_string(pid);
  name += '-';
  name += std::to_string(n);
  name += kTempSuffix;
  return name;
}

namespace {

// Writes document to a new temporary file of its own beside path and flushes it to the device.
// mode: the permission bits of the file. Gives the temporary file's path; on failure nothing is
// left behind.
base::Result<fs::path, std::error_code> write_temp_beside(const fs::path& path, std::string_view document, mode_t mode,
                                                          bool set_mode) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return base::unexpected(ec);
  }

  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp =
        path.parent_path() / temp_file_name(path, ::getpid(), g_temp_counter.fetch_add(1, std::memory_order_relaxed));
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return base::unexpected(last_error());
  Fd fd(raw);

  auto abandon = [&](std::error_code ec) {
    fd.close();
    ::unlink(temp.c_str());
    return base::unexpected(ec);
  };
  if (set_mode && ::fchmod(fd.get(), mode) != 0) return abandon(last_error());
  if (std::error_code ec = write_all(fd.get(), document)) return abandon(ec);
  if (::fsync(fd.get()) != 0) return abandon(last_error());
  if (std::error_code ec = fd.close()) {
    ::unlink(temp.c_str());
    return base::unexpected(ec);
  }
  return temp;
}

}  // namespace

base::Status<ConfigError> save_json_atomic(const fs::path& path, std::string_view document) {
  auto fail = [&](std::error_code ec) { return base::unexpected(ConfigError::io_error(path, ec)); };

  // A replaced file keeps its permissions (a 0600 file must not become readable by others).
  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }

  remove_stale_temps(path);
  auto temp = write_temp_beside(path, document, mode, keep_mode);
  if (!temp) return fail(temp.error());

  std::error_code rename_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (::rename(temp->c_str(), path.c_str()) == 0) return base::Ok{};
    rename_error = last_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::unlink(temp->c_str());
  return fail(rename_error);
}

base::Status<ConfigError> save_json_atomic_new(const fs::path& path, std::string_view document) {
  auto fail = [&](std::error_code ec) { return base::unexpected(ConfigError::io_error(path, ec)); };
  // Refuse early when the name is taken, so no temporary file is written in vain.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return fail(std::make_error_code(std::errc::file_exists));

  remove_stale_temps(path);
  auto temp = write_temp_beside(path, document, 0666, false);
  if (!temp) return fail(temp.error());
  std::error_code ec = rename_no_replace(*temp, path);
  if (ec) {
    ::unlink(temp->c_str());
    return fail(ec);
  }
  sync_folder(path.parent_path());
  return base::Ok{};
}

base::Result<fs::path, std::error_code> put_aside_as_backup(const fs::path& path) {
  std::error_code failure;
  for (int n = 0; n < kMaxBackups; ++n) {
    fs::path backup = backup_path_for(path, n);
    failure = rename_no_replace(path, backup);
    if (!failure) {
      sync_folder(path.parent_path());
      return backup;
    }
    if (failure != std::errc::file_exists) break;
  }
  if (failure == std::errc::no_such_file_or_directory) return base::unexpected(failure);
  // Renaming is refused (or every name is taken): keep a copy at least.
  for (int n = 0; n < kMaxBackups; ++n) {
    fs::path backup = backup_path_for(path, n);
    std::error_code ec = copy_to_new(path, backup);
    if (!ec) return backup;
    if (ec != std::errc::file_exists) return base::unexpected(failure ? failure : ec);
  }
  return base::unexpected(failure);
}

}  // namespace plimo::core
