#pragma once
// The one reader and the one atomic writer of every configuration file, and their error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::core {

namespace json = base::json;

// A failed configuration file operation. path is the file the caller named (for a save the
// target, never the temporary file).
struct ConfigError {
  enum class Kind : std::uint8_t { Io, Json };
  Kind kind = Kind::Io;
  std::filesystem::path path;
  std::error_code io;    // Kind::Io
  json::ReadError json;  // Kind::Json

  static ConfigError io_error(std::filesystem::path p, std::error_code ec) {
    ConfigError e;
    e.kind = Kind::Io;
    e.path = std::move(p);
    e.io = ec;
    return e;
  }
  static ConfigError json_error(std::filesystem::path p, json::ReadError err) {
    ConfigError e;
    e.kind = Kind::Json;
    e.path = std::move(p);
    e.json = std::move(err);
    return e;
  }

  // "<path>: <failure>"; the JSON kind with " at line {} column {}".
  std::string text() const;
};

std::string config_error_display(const ConfigError& e);

// All bytes of a file, without a leading UTF-8 byte-order mark; none when the file (or a
// folder on its path) does not exist.
base::Result<std::optional<std::string>, ConfigError> read_config_file(const std::filesystem::path& path);

// Reads one record from a whole file. read(text) reads the document (only blanks may follow
// it); a missing file gives make_default().
template <class Read, class MakeDefault>
auto load_json_file(const std::filesystem::path& path, Read&& read, MakeDefault&& make_default)
    -> base::Result<decltype(make_default()), ConfigError> {
  auto bytes = read_config_file(path);
  if (!bytes) return base::unexpected(std::move(bytes).error());
  if (!bytes->has_value()) return make_default();
  auto record = read(std::string_view(**bytes));
  if (!record) return base::unexpected(ConfigError::json_error(path, std::move(record).error()));
  return std::move(record).value();
}

// Replaces the file at path with document in one step: the text goes to a temporary file of
// its own beside the target (so that saves running at the same time never share one), is
// flushed to the device and renamed over the target, the rename tried up to 5 times 50 ms
// apart. Missing parent folders are created. On failure the target keeps its previous content
// and no temporary file is left behind. A replaced target keeps its permission bits.
base::Status<ConfigError> save_json_atomic(const std::filesystem::path& path, std::string_view document);

// The same for a file that must not exist yet: the finished file takes the name only when
// nothing (not even a dangling link) holds it; otherwise the save fails with
// std::errc::file_exists and whatever holds the name stays untouched.
base::Status<ConfigError> save_json_atomic_new(const std::filesystem::path& path, std::string_view document);

// Puts a file that could not be read out of the way of later saves without losing it or any
// earlier backup: it is renamed to its name with the extension replaced by "json.bak"
// ("settings.json" -> "settings.json.bak"), or, when that name is taken, to the first free
// "<stem>.<n>.json.bak" (n from 1). When the file cannot be renamed it is copied to such a name
// instead and stays where it is. Gives the backup's path, or why neither worked.
base::Result<std::filesystem::path, std::error_code> put_aside_as_backup(const std::filesystem::path& path);

}  // namespace plimo::core
