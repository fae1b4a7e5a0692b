#pragma once
// The face-tracking runtime archive (zip or tar, as libarchive reads them) unpacked in process.
// Only regular files and folders come out: no links, devices, fifos, set-id or sticky bits, no
// absolute names and no "..", within caps on the number of entries and their sizes. Files are
// created new (never through a link, never over another entry) and flushed to disk.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "plimo/base/result.hpp"

namespace plimo::facecam {

struct UnpackLimits {
  std::uint64_t max_entries = 4096;
  std::uint64_t max_file_bytes = 1ull << 30;
  std::uint64_t max_total_bytes = 3ull << 30;
};

struct UnpackStats {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t bytes = 0;
};

// Unpacks `archive` into the existing, empty folder `dest`. A refused or broken archive stops at
// its first problem with the Korean reason; what was written so far stays for the caller to
// delete.
base::Result<UnpackStats, std::string> unpack_archive(const std::filesystem::path& archive,
                                                      const std::filesystem::path& dest,
                                                      const UnpackLimits& limits = {});

// The same checks over an archive in memory, reading every entry's data and writing nothing.
base::Result<UnpackStats, std::string> check_archive(std::span<const unsigned char> bytes,
                                                     const UnpackLimits& limits = {});

// The relative path an entry name stands for (components joined by "/", "." and empty ones
// dropped), or empty when the name is absolute, climbs with "..", or names nothing.
std::string archive_entry_path(std::string_view name);

}  // namespace plimo::facecam
