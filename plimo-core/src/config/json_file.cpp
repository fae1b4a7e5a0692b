#include "plimo/core/config/json_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <thread>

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

std::error_code read_all(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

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

// A temporary name of this save alone, beside the target and ending in "json.tmp":
// "settings.json" is written through "settings.<pid>-<n>.json.tmp".
fs::path temp_path_for(const fs::path& target, std::uint64_t n) {
  std::string name = target.stem().string();
  name += '.';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(n);
  name += ".json.tmp";
  return target.parent_path() / name;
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

// Copies the bytes of from into a new file to (which must not exist yet) and flushes it.
std::error_code copy_to_new(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  std::string bytes;
  if (std::error_code ec = read_all(in.get(), bytes)) return ec;
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return last_error();
  std::error_code ec = write_all(out.get(), bytes);
  if (!ec && ::fsync(out.get()) != 0) ec = last_error();
  if (!ec) ec = out.close();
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

base::Result<std::optional<std::string>, ConfigError> read_config_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::unexpected(ConfigError::io_error(path, last_error()));
  }
  std::string bytes;
  std::error_code ec;
  try {
    ec = read_all(fd.get(), bytes);
  } catch (const std::bad_alloc&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
  } catch (const std::length_error&) {
    ec = std::make_error_code(std::errc::file_too_large);
  }
  if (ec) return base::unexpected(ConfigError::io_error(path, ec));
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  return std::optional<std::string>(std::move(bytes));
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
    temp = temp_path_for(path, g_temp_counter.fetch_add(1, std::memory_order_relaxed));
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
