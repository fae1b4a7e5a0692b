#pragma once
// update.json: the result of the last update check and the version the user chose to skip.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "plimo/base/result.hpp"
#include "plimo/core/config/json_file.hpp"
#include "plimo/core/config/release.hpp"

namespace plimo::core {

struct Cache {
  std::uint64_t checked_at = 0;        // seconds since 1970-01-01 UTC of the last check; 0: never
  std::optional<Release> latest;       // newest release of the last successful check
  std::optional<std::string> error;    // failure of the last check
  std::optional<std::string> skipped;  // version the user chose to skip
  friend bool operator==(const Cache&, const Cache&) = default;
};

// A missing file gives an empty cache.
base::Result<Cache, ConfigError> update_file_read(const std::filesystem::path& path);
// Every member written, in the pretty layout.
base::Status<ConfigError> update_file_write(const std::filesystem::path& path, const Cache& cache);

}  // namespace plimo::core
