/*
 * Turns the registered people into JSON and back, and replaces their file in one step. A write
 * goes to a temporary file beside the target, is flushed, and is then renamed over it, so a reader
 * finds either the old content or the new. Reading checks only the JSON's shape; ids, slots, names
 * and embeddings are left to identity_store_validate.
 */
#include "plimo/facecam/identity_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "plimo/base/json_record.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::facecam {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

const auto kPerson = json::record<RegisteredPerson>(
    "RegisteredPerson", json::required("id", &RegisteredPerson::id), json::required("name", &RegisteredPerson::name),
    json::required("slot", &RegisteredPerson::slot), json::required("gallery", &RegisteredPerson::gallery));

// next_id is the one member not marked required; identity_store_read raises it above the largest
// stored id in any case.
const auto kStore = json::record<IdentityStore>("IdentityStore", json::required("version", &IdentityStore::version),
                                                json::field("next_id", &IdentityStore::next_id),
                                                json::required("people", &IdentityStore::people, json::list(kPerson)));

std::string sys_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Writes all of `text`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<IdentityStore, json::ReadError> identity_store_from_json(std::string_view text) {
  return json::from_text(text, kStore);
}

std::string identity_store_to_json(const IdentityStore& store) { return json::to_json(kStore, store); }

base::Status<std::string> identity_store_write(const fs::path& path, const IdentityStore& store) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return base::unexpected(folder.string() + ": " + ec.message());
  }
  const std::string text = identity_store_to_json(store);
  fs::path tmp = path;
  // For "faces.json" and process 4242 this gives "faces.4242.tmp". It stays in the target's folder
  // because rename cannot cross file systems, and the process id keeps two processes from sharing
  // one temporary file.
  tmp.replace_extension(std::to_string(::getpid()) + ".tmp");
  // Embeddings are biometric data: the file is the user's alone from its first byte.
  auto fd = platform::open_write_nofollow(tmp, 0600, O_TRUNC);
  if (!fd) return base::unexpected(tmp.string() + ": " + fd.error().message());
  // The mode given at opening applies only to a file being created, so fchmod also covers one left
  // by an earlier run. The flush comes before the rename; otherwise a crash could leave the final
  // name on incomplete content. The chain stops at the first failure, so errno belongs to that
  // call.
  if (::fchmod(fd->get(), 0600) != 0 || !write_all(fd->get(), text) || ::fsync(fd->get()) != 0) {
    return base::unexpected(tmp.string() + ": " + sys_text(errno));
  }
  // Closed by hand rather than by the destructor, so that an error at this point still prevents
  // the rename.
  if (auto ec = fd->close()) return base::unexpected(tmp.string() + ": " + ec.message());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::unexpected("Replace state file: " + sys_text(errno));
  }
  // The rename itself reaches the disk only with its folder.
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  platform::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd || ::fsync(dfd.get()) != 0) return base::unexpected(dir.string() + ": " + sys_text(errno));
  return base::Ok{};
}

base::Result<IdentityStore, std::string> identity_store_read_file(const fs::path& path) {
  auto bytes = platform::read_regular_file(path, kIdentityStoreMaxBytes);
  if (!bytes) {
    // A missing file means that nobody is registered yet: version 1, next id 1, no people. Other
    // read errors are reported, so an unreadable store is not mistaken for an empty one.
    if (bytes.error() == std::errc::no_such_file_or_directory) return IdentityStore{1, 1, {}};
    return base::unexpected("Read registered faces: " + bytes.error().message());
  }
  auto store = identity_store_from_json(*bytes);
  if (!store) return base::unexpected("Read registered faces: " + store.error().text());
  return std::move(*store);
}

}  // namespace plimo::facecam
