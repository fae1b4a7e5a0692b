#pragma once
// A release as the update check reports it and its cache keeps it. (The update check itself
// lives elsewhere; its record and reader sit here until then, beside the cache that stores it.)
#include <optional>
#include <string>

#include "plimo/base/json.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/result.hpp"

namespace plimo::core {

namespace json = base::json;

struct Release {
  std::string version;
  std::string url;
  std::string notes;
  std::optional<std::string> published_at;
  std::optional<std::string> download_url;
  friend bool operator==(const Release&, const Release&) = default;
};

// One Release from a text reader positioned at a value; the reader is left after it. Missing
// fields take their defaults (texts empty, optionals none).
base::Result<Release, json::ReadError> release_from_json(json::TextReader& r);

}  // namespace plimo::core
