#pragma once
// Unix stream sockets at a path in the file system, for short requests between processes of the
// same user (a second start asking the running one to show its window). The listener tells who
// connected; the caller decides whom to answer.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "plimo/base/result.hpp"
#include "plimo/base/sys_error.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::platform {

class LocalConnection {
 public:
  LocalConnection(UniqueFd fd, uid_t peer_uid) : fd_(std::move(fd)), peer_uid_(peer_uid) {}
  // The user the other process runs as, from the kernel.
  uid_t peer_uid() const { return peer_uid_; }
  // Reads up to a line feed (not included), at most `limit` bytes, until `timeout` has passed;
  // none when the line did not come complete.
  std::optional<std::string> read_line(std::size_t limit, std::chrono::milliseconds timeout);
  bool write_all(const std::string& text);

 private:
  UniqueFd fd_;
  uid_t peer_uid_;
};

class LocalListener {
 public:
  // Listens at `path`. Call it only while holding the lock that makes the path ours: a socket
  // file left there by an ended holder is removed first (nothing but a socket is ever removed).
  static base::Result<LocalListener, base::SysError> bind(const std::filesystem::path& path);
  // Waits up to `timeout` for the next connection; none when none came.
  std::optional<LocalConnection> accept(std::chrono::milliseconds timeout);
  const std::filesystem::path& path() const { return path_; }
  LocalListener(LocalListener&&) = default;
  LocalListener& operator=(LocalListener&&) = default;
  // Removes the socket file.
  ~LocalListener();

 private:
  LocalListener(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

// Connects to the socket at `path`, sends `line` and a line feed and answers the reply line; the
// whole exchange takes at most `timeout`. Only a socket owned by this user is spoken to.
base::Result<std::string, std::string> local_request(const std::filesystem::path& path, const std::string& line,
                                                     std::chrono::milliseconds timeout);

}  // namespace plimo::platform
