#pragma once
// The one reader and the one atomic writer of every configuration file, and their error.
#include <chrono>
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

// The largest file each kind of configuration reader accepts. Far above anything the program
// writes (a scene of 20000 actors is about 6 MiB), low enough that a stray file cannot exhaust
// memory.
inline constexpr std::uint64_t kSettingsFileMaxBytes = 16u << 20;
inline constexpr std::uint64_t kSceneFileMaxBytes = 16u << 20;
inline constexpr std::uint64_t kStateFileMaxBytes = 16u << 20;  // state.json and update.json

// All bytes of a file, without a leading UTF-8 byte-order mark; none when the file (or a
// folder on its path) does not exist. Only regular files (or links to them) are read, without
// waiting on a FIFO: anything else fails with platform::FileErrc::not_regular, a file above
// max_bytes with platform::FileErrc::too_large.
base::Result<std::optional<std::string>, ConfigError> read_config_file(const std::filesystem::path& path,
                                                                       std::uint64_t max_bytes = kSettingsFileMaxBytes);

// Reads one record from a whole file. read(text) reads the document (only blanks may follow
// it); a missing file gives make_default().
template <class Read, class MakeDefault>
auto load_json_file(const std::filesystem::path& path, Read&& read, MakeDefault&& make_default,
                    std::uint64_t max_bytes = kSettingsFileMaxBytes)
    -> base::Result<decltype(make_default()), ConfigError> {
  auto bytes = read_config_file(path, max_bytes);
  if (!bytes) return base::unexpected(std::move(bytes).error());
  if (!bytes->has_value()) return make_default();
  auto record = read(std::string_view(**bytes));
  if (!record) return base::unexpected(ConfigError::json_error(path, std::move(record).error()));
  return std::move(record).value();
}

// Replaces the file at path with document in one step: the text goes to a temporary file of
// its own beside the target (so that saves running at the same time never share one; see
// temp_file_name), is
// flushed to the device and renamed over the target, the rename tried up to 5 times 50 ms
// apart. Missing parent folders are created. On failure the target keeps its previous content
// and no temporary file is left behind. A replaced target keeps its permission bits.
base::Status<ConfigError> save_json_atomic(const std::filesystem::path& path, std::string_view document);

// Temporary files that a save killed half-way left beside the target are removed by the next
// save of the same target: those of processes that have ended, and any older than
// kStaleTempAge (a save takes far less).
inline constexpr std::chrono::minutes kStaleTempAge{10};

// The name of the n-th temporary file of target written by process pid, beside the target:
// "<stem>.plimo-<pid>-<n>.json.tmp" ("settings.json" -> "settings.plimo-4711-0.json.tmp"); the
// marker keeps a user's "notes.2024-01.json.tmp" from passing for ours. A stem longer
// than 32 bytes is cut to its first 32 bytes (whole characters) followed by "~" and a 64-bit
// hash of the whole stem, so that a target whose own name is legal never gets a temporary name
// beyond the file system's limit.
std::string temp_file_name(const std::filesystem::path& target, long pid, std::uint64_t n);

// The pid of name when it is exactly a temporary name made by temp_file_name whose part before
// the marker is prefix (for example "settings."); none for any other name.
std::optional<long> json_temp_pid(std::string_view name, std::string_view prefix);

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
