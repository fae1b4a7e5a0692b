#include "plimo/platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace plimo::platform {

InstanceLock::InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  // Closing the only descriptor of the open file releases the flock. The file stays: removing
  // it would let a later start lock a new file while an old holder still locks the old one.
  if (fd_ >= 0) ::close(fd_);
}

base::Result<InstanceLock, SysError> try_instance_lock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::unexpected(last_sys_error());
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    SysError e = last_sys_error();
    ::close(fd);
    return base::unexpected(std::move(e));
  }
  return InstanceLock(fd, path);
}

bool lock_held_elsewhere(const SysError& e) { return e.code == EWOULDBLOCK || e.code == EAGAIN; }

}  // namespace plimo::platform
