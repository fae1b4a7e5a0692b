#pragma once
// The registered faces "facecam_people.json": people with a name, a reserved output slot and a
// gallery of face embeddings. Written whole through a private temporary file; read bounded.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::facecam {

struct RegisteredPerson {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t slot = 0;
  std::vector<std::vector<float>> gallery;
  bool operator==(const RegisteredPerson&) const = default;
};

struct IdentityStore {
  std::uint32_t version = 0;
  std::uint32_t next_id = 0;
  std::vector<RegisteredPerson> people;
  bool operator==(const IdentityStore&) const = default;
};

inline constexpr std::string_view kIdentityStoreFile = "facecam_people.json";
// The store holds at most a few hundred embeddings; anything larger is not ours.
inline constexpr std::uint64_t kIdentityStoreMaxBytes = 4u << 20;

// The JSON reader: object or array form, unknown keys skipped, only the JSON types checked.
base::Result<IdentityStore, base::json::ReadError> identity_store_from_json(std::string_view text);
// The compact JSON text the writer stores.
std::string identity_store_to_json(const IdentityStore& store);

// Replaces the file at `path` with the store: the folder is made when missing, the text goes to
// "<stem>.<pid>.tmp" beside it (mode 0600, flushed), which is renamed over the store and the
// folder flushed. A failed rename reads "Replace state file: <system message>" and leaves the
// old file and the temporary file in place.
base::Status<std::string> identity_store_write(const std::filesystem::path& path, const IdentityStore& store);

// Reads the store file: a regular file of at most 4 MiB. A missing file is the empty store
// (version 1, next id 1). Failures read "Read registered faces: <cause>".
base::Result<IdentityStore, std::string> identity_store_read_file(const std::filesystem::path& path);

}  // namespace plimo::facecam
