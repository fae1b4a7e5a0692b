/*
 * Opens, reads, creates and tightens regular files, reporting failures as error codes. Type and
 * size are checked with fstat on the descriptor that is already open, so they describe the very
 * file that is then read or changed, even if the name is pointed elsewhere meanwhile. UniqueFd
 * owns the descriptors, so early returns close them. read_regular_file chains open_regular_file
 * and read_fd_bounded, and read_error_text turns error codes into text for the user.
 */
#include "plimo/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

namespace plimo::platform {

namespace {

// A category of its own keeps a FileErrc from comparing equal to an errno value with the same
// number.
class FileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "plimo.file"; }
  std::string message(int c) const override {
    switch (static_cast<FileErrc>(c)) {
      case FileErrc::not_regular:
        return "일반 파일이 아니에요";
      case FileErrc::too_large:
        return "파일이 너무 커요";
    }
    return "파일 오류";
  }
};

// Has to run straight after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// ENXIO from open means a socket, or a FIFO without a reader (for writing): no regular file.
std::error_code open_error() {
  if (errno == ENXIO) return make_error_code(FileErrc::not_regular);
  return last_error();
}

}  // namespace

const std::error_category& file_category() {
  // Error categories compare by address, so all codes must refer to this one object.
  static const FileCategory c;
  return c;
}

std::error_code make_error_code(FileErrc e) { return {static_cast<int>(e), file_category()}; }

std::string read_error_text(const std::error_code& ec) {
  // On POSIX both categories carry errno values, so one switch serves them. Codes without a case
  // here, FileErrc among them, fall through to their category's own message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    switch (ec.value()) {
      case ENOENT:
        return "파일이 없어요";
      case ENOTDIR:
        return "경로의 폴더가 없어요";
      case EACCES:
      case EPERM:
        return "읽을 권한이 없어요";
      case EISDIR:
        return "파일이 아니라 폴더예요";
      case ELOOP:
        return "링크가 너무 여러 번 이어져 있어요";
      case ENAMETOOLONG:
        return "경로가 너무 길어요";
      case EIO:
        return "디스크에서 읽지 못했어요";
      default:
        break;
    }
  }
  return ec.message();
}

// The source is left at -1, which the destructor skips, so a descriptor has one owner at a time.
UniqueFd::UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must close the returned descriptor from here on; the destructor no longer will.
int UniqueFd::release() { return std::exchange(fd_, -1); }

std::error_code UniqueFd::close() {
  // Cleared before the close, so the destructor cannot close the number again when another thread
  // may already have it for a new file. EINTR counts as success because Linux has freed the
  // descriptor by then.
  int f = std::exchange(fd_, -1);
  if (f >= 0 && ::close(f) != 0 && errno != EINTR) return last_error();
  return {};
}

base::Result<OpenedFile, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait forever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::unexpected(open_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return base::unexpected(make_error_code(FileErrc::not_regular));
  // The size is only a first filter. The file may still grow, which is why read_fd_bounded counts
  // the bytes again.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return base::unexpected(make_error_code(FileErrc::too_large));
  // O_NONBLOCK was wanted for the open alone, so it is taken off before the caller gets the
  // descriptor.
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Appends to what out already holds, and the limit covers the sum: with 10 bytes in out and
// max_bytes 100, up to 90 more are accepted. On failure out keeps what was appended before.
std::error_code read_fd_bounded(int fd, std::string& out, std::uint64_t max_bytes) {
  try {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) return {};
      if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return make_error_code(FileErrc::too_large);
      out.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (const std::length_error&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

base::Result<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                             std::uint64_t max_bytes) {
  auto opened = open_regular_file(path, max_bytes);
  if (!opened) return base::unexpected(opened.error());
  std::string out;
  try {
    // The size is known, so one allocation usually does. A size no string can hold throws here and
    // is reported as lack of memory.
    out.reserve(static_cast<std::size_t>(opened->size));
  } catch (const std::exception&) {
    return base::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  if (std::error_code ec = read_fd_bounded(opened->fd.get(), out, max_bytes)) return base::unexpected(ec);
  return out;
}

base::Result<UniqueFd, std::error_code> create_new_file(const std::filesystem::path& path, mode_t mode, int access) {
  // Zero stands for write-only, so O_RDONLY, which is 0 on Linux, cannot be asked for.
  if (access == 0) access = O_WRONLY;
  // O_EXCL fails with EEXIST if the name exists, even as a dangling link, so success means that
  // this call made the file.
  UniqueFd fd(::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return base::unexpected(last_error());
  return fd;
}

base::Result<UniqueFd, std::error_code> open_write_nofollow(const std::filesystem::path& path, mode_t mode, int flags) {
  // O_NONBLOCK keeps a FIFO at the name from holding the open; the fstat below refuses it.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (flags & (O_APPEND)), mode));
  if (!fd) {
    // O_NOFOLLOW reports a link in the last part of the path as ELOOP.
    if (errno == ELOOP) return base::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    return base::unexpected(open_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return base::unexpected(make_error_code(FileErrc::not_regular));
  // Truncate only once the name is known to be a regular file of ours.
  if ((flags & O_TRUNC) && ::ftruncate(fd.get(), 0) != 0) return base::unexpected(last_error());
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// The result tells whether the mode had to change: false means that group and others had no rights
// to begin with.
base::Result<bool, std::error_code> make_file_private(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) return base::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    return base::unexpected(open_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return base::unexpected(make_error_code(FileErrc::not_regular));
  if ((st.st_mode & 0077) == 0) return false;
  // Keeps the owner's bits and the setuid, setgid and sticky bits, and clears the rest: 0644
  // becomes 0600 and 0750 becomes 0700.
  if (::fchmod(fd.get(), st.st_mode & 07700) != 0) return base::unexpected(last_error());
  return true;
}

}  // namespace plimo::platform
