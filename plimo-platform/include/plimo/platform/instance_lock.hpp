#pragma once
// A lock that one process at a time can hold: an exclusive flock on a named file. The system
// releases it when the holder ends, however it ends; a second holder in the same or another
// process is refused at once.
#include <filesystem>
#include <string_view>

#include "plimo/base/result.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::platform {

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock. Keep the value alive (or leak it) for as long as the lock should hold.
  ~InstanceLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend base::Result<InstanceLock, SysError> try_instance_lock(const std::filesystem::path&);
  InstanceLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Takes the lock of the file at `path` (created, mode 0600, when missing) without waiting. When
// another holder has it the error is EWOULDBLOCK (see lock_held_elsewhere); any other error says
// why the file could not be opened or locked. The descriptor is not inherited by child programs.
base::Result<InstanceLock, SysError> try_instance_lock(const std::filesystem::path& path);

bool lock_held_elsewhere(const SysError& e);

}  // namespace plimo::platform
