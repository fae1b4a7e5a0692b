#pragma once
// Safe file opening for everything the user or another program can put in the data folder.
// A reader never blocks on a FIFO, never reads a device, and never reads more than its kind of
// file can justify; a writer never follows a link planted at a name it creates.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "plimo/base/result.hpp"

namespace plimo::platform {

// Errors of our own beside the system's (their messages are the user's texts).
enum class FileErrc {
  not_regular = 1,  // "일반 파일이 아니에요"
  too_large = 2,    // "파일이 너무 커요"
};
const std::error_category& file_category();
std::error_code make_error_code(FileErrc e);

// The user's words for why a file could not be read: Korean for the failures a user can act
// on (a missing file, no permission, a folder), the system's text for the rest.
std::string read_error_text(const std::error_code& ec);

// Owns one descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept;
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  // Closes and reports the failure of close itself (a late write error shows up there).
  std::error_code close();

 private:
  int fd_ = -1;
};

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens path for reading. Links are followed, but what they lead to must be a regular file:
// FIFOs, devices, sockets and folders give FileErrc::not_regular without waiting; a file larger
// than max_bytes gives FileErrc::too_large. A missing file gives errc::no_such_file_or_directory.
// The descriptor is blocking again once the checks pass.
base::Result<OpenedFile, std::error_code> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The whole file through open_regular_file; a file that grows past max_bytes while being read
// gives too_large too. Running out of memory gives errc::not_enough_memory, never an exception.
base::Result<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                             std::uint64_t max_bytes);

// Reads everything from fd, failing with too_large past max_bytes.
std::error_code read_fd_bounded(int fd, std::string& out, std::uint64_t max_bytes);

// Creates a new file exclusively (O_CREAT|O_EXCL|O_NOFOLLOW): an existing file or link at the
// name gives errc::file_exists. access is O_WRONLY or O_RDWR, optionally with O_APPEND.
base::Result<UniqueFd, std::error_code> create_new_file(const std::filesystem::path& path, mode_t mode,
                                                        int access = 0 /* O_WRONLY */);

// Opens path for writing, creating it when missing, without following a link at the name
// (errc::too_many_symbolic_link_levels) and refusing anything but a regular file.
// flags: O_APPEND and/or O_TRUNC.
base::Result<UniqueFd, std::error_code> open_write_nofollow(const std::filesystem::path& path, mode_t mode, int flags);

// Takes the group's and others' permissions away from the regular file at path (0644 becomes
// 0600) through a descriptor, never following a link at the name
// (errc::too_many_symbolic_link_levels) and refusing anything but a regular file, without
// blocking on a FIFO. Gives whether the file had any of them.
base::Result<bool, std::error_code> make_file_private(const std::filesystem::path& path);

}  // namespace plimo::platform

template <>
struct std::is_error_code_enum<plimo::platform::FileErrc> : std::true_type {};
