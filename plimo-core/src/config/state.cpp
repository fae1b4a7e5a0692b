/*
 * Loads and saves the application state and the update cache as JSON files, and reads a release
 * record from an open reader. Both loaders pass load_json_file a parser, a factory for an empty
 * record and the size limit kStateFileMaxBytes; both savers format the whole text before
 * save_json_atomic touches the file.
 */
#include "plimo/core/config/state.hpp"

#include "plimo/base/json_record.hpp"
#include "plimo/core/config/records.hpp"
#include "plimo/core/config/release.hpp"
#include "plimo/core/config/update_cache.hpp"

namespace plimo::core {

base::Result<Release, json::ReadError> release_from_json(json::TextReader& r) {
  Release out;
  if (!records::kRelease.read(r, out)) {
    // Settles the position before the error is copied out; the partly filled release is dropped.
    r.settle_position();
    return base::unexpected(r.error());
  }
  return out;
}

base::Result<AppStateFile, ConfigError> app_state_file_load(const std::filesystem::path& path) {
  return load_json_file(
      path, [](std::string_view text) { return json::from_text(text, records::kAppStateFile); },
      [] { return AppStateFile{}; }, kStateFileMaxBytes);
}

base::Status<ConfigError> app_state_file_save(const std::filesystem::path& path, const AppStateFile& state) {
  return save_json_atomic(path, json::to_json_pretty(records::kAppStateFile, state));
}

base::Result<Cache, ConfigError> update_file_read(const std::filesystem::path& path) {
  return load_json_file(
      path, [](std::string_view text) { return json::from_text(text, records::kCache); }, [] { return Cache{}; },
      kStateFileMaxBytes);
}

base::Status<ConfigError> update_file_write(const std::filesystem::path& path, const Cache& cache) {
  return save_json_atomic(path, json::to_json_pretty(records::kCache, cache));
}

}  // namespace plimo::core
