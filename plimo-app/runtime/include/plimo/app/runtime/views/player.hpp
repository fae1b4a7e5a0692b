#pragma once
// The take player's state, the recording state and a just-saved take, as JSON: values built
// for the local API and compact text for the window's "telemetry" event. Both forms write the
// same keys in the same order; a 32-bit float is widened to 64 bits in the value form and
// written in its shortest 32-bit form in the compact one. A float that is not finite is null,
// an absent optional is null, no key is ever left out.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plimo/app/runtime/take_view.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/engine/status.hpp"
#include "plimo/core/recording/player.hpp"

namespace plimo::app::views {

namespace json = base::json;

// A saved take as the API answers it: the folder as display text, how many files, the errors.
struct SavedTakeSummary {
  std::string folder;
  std::uint64_t files = 0;
  std::vector<std::string> errors;
  std::uint64_t lost_frames = 0;          // frames that never reached a file
  std::vector<std::string> without_file;  // actors that got no file
  bool operator==(const SavedTakeSummary&) const = default;
};

// {"take", "path", "playing", "finished", "position_ms", "start_ms", "end_ms", "speed",
// "looping", "loop_range", "tracks"}, or null when nothing plays.
json::Value player_status_to_value(const std::optional<PlayerStatus>& status);
// Inserts "player" (the above) into the caller's map.
void player_entry_to_value(json::Object& map, const std::optional<PlayerStatus>& status);
// Inserts "loop_range": [from, to] or null.
void loop_range_to_value(json::Object& map, const std::optional<core::PlayerLoopRange>& range);
// Inserts "tracks": one {"name", "performer_id", "frames", "targets", "muted", "error"} each.
void player_tracks_to_value(json::Object& map, std::span<const PlayerTrackStatus> tracks);
// Writes the member "player" into the object being written.
void player_status_to_json(json::Writer& w, const std::optional<PlayerStatus>& status);

// Inserts "recording": {"active", "take", "elapsed_s", "frames", "actors", "last_error"}.
void recording_status_to_value(json::Object& map, const core::RecordingStatus& status);
// Inserts "actors": the actor ids.
void recording_actors_to_value(json::Object& map, std::span<const std::uint32_t> actors);
// Writes the member "recording" into the object being written.
void recording_status_to_json(json::Writer& w, const core::RecordingStatus& status);

// {"folder", "files", "errors"}, and "lost_frames" when frames were lost.
json::Value saved_take_to_value(const SavedTakeSummary& saved);

}  // namespace plimo::app::views
