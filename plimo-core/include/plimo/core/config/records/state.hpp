/*
 * Describes in constexpr records how the last scene and the update check's result map to JSON
 * keys; the cache nests the release description, which therefore has to be declared first.
 */
#pragma once
// The state file, the update cache and the release it holds.
#include "plimo/base/json_record.hpp"
#include "plimo/core/config/release.hpp"
#include "plimo/core/config/state.hpp"
#include "plimo/core/config/update_cache.hpp"

namespace plimo::core::records {

namespace json = base::json;

inline constexpr auto kAppStateFile =
    json::record<AppStateFile>("AppState", json::field("last_scene", &AppStateFile::last_scene));

// No key is required here, so a release lacking some of them still reads, with empty texts and
// unset optionals.
inline constexpr auto kRelease =
    json::record<Release>("Release", json::field("version", &Release::version), json::field("url", &Release::url),
                          json::field("notes", &Release::notes), json::field("published_at", &Release::published_at),
                          json::field("download_url", &Release::download_url));

// The json::optional wrapper lets latest hold no release at all, which differs from a release
// whose texts are empty.
inline constexpr auto kCache =
    json::record<Cache>("Cache", json::field("checked_at", &Cache::checked_at),
                        json::field("latest", &Cache::latest, json::optional(kRelease)),
                        json::field("error", &Cache::error), json::field("skipped", &Cache::skipped));

}  // namespace plimo::core::records
