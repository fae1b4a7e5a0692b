#pragma once
// A full disk for one take file, through the take writer's write seam.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "plimo/core/recording/ptk.hpp"

namespace plimo::core::test {

// Writes to the files whose names end in `suffix` fail with ENOSPC: all of them when fail_all,
// else sequential writes past `room` bytes of the file (cut short first) and positioned writes
// when fail_pwrite.
struct FullDisk {
  static inline std::string suffix;
  static inline std::uint64_t room = 0;
  static inline bool fail_pwrite = false;
  static inline bool fail_all = false;

  static bool is_target(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    ssize_t n = ::readlink(link, buf, sizeof buf);
    if (n <= 0) return false;
    std::string_view name(buf, static_cast<std::size_t>(n));
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  }
  static ssize_t write(int fd, const void* data, std::size_t n, off_t at) {
    if (is_target(fd)) {
      if (fail_all || (at >= 0 && fail_pwrite)) {
        errno = ENOSPC;
        return -1;
      }
      if (at < 0) {
        const off_t pos = ::lseek(fd, 0, SEEK_CUR);
        const std::uint64_t left = room > static_cast<std::uint64_t>(pos) ? room - static_cast<std::uint64_t>(pos) : 0;
        if (left == 0) {
          errno = ENOSPC;
          return -1;
        }
        n = std::min<std::size_t>(n, static_cast<std::size_t>(left));
      }
    }
    return at < 0 ? ::write(fd, data, n) : ::pwrite(fd, data, n, at);
  }
};

// Puts a write function in place for the life of the guard.
struct WriteHookGuard {
  explicit WriteHookGuard(detail::PtkWriteFn fn) { detail::ptk_set_write_hook(fn); }
  ~WriteHookGuard() { detail::ptk_set_write_hook(nullptr); }
  WriteHookGuard(const WriteHookGuard&) = delete;
  WriteHookGuard& operator=(const WriteHookGuard&) = delete;
};

}  // namespace plimo::core::test
