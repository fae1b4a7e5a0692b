#pragma once
// Views of takes for the user interface and the local API: the curve channel selectors, the
// take player's status, and the wait for a stopped recording's take.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plimo/base/channel.hpp"
#include "plimo/core/recording/player.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/recording/session.hpp"

namespace plimo::app {

// One recognised curve channel of a take track.
struct TrackSelector {
  enum class Source : std::uint8_t { Body, Face, Fingers, Props };
  enum class Kind : std::uint8_t { Position, Rotation, Euler, Scalar };
  struct Component {
    Kind kind = Kind::Scalar;
    std::uint8_t index = 0;  // position x..z 0..2, rotation x..w 0..3, Euler x..z 0..2, scalar 0
    bool operator==(const Component&) const = default;
  };

  Component component;
  std::string id;  // the channel text exactly as requested
  Source source = Source::Body;
  std::size_t index = 0;  // position in the source's name list of the take
  bool operator==(const TrackSelector&) const = default;
};

// The selectors of the channel texts that name a channel of the take, in the order of the
// texts: "face:<blendshape>", or "body:", "fingers:" or "props:" followed by a name, a colon
// and one of px py pz qx qy qz qw ex ey ez. Names are matched byte for byte against the lists
// (the first equal entry counts) and may themselves hold colons. Anything else is left out
// without an error.
std::vector<TrackSelector> parse_track_selector(std::span<const std::string> texts, const core::TrackInfo& info);

// One track of the take being played, as the status feed and the API show it.
struct PlayerTrackStatus {
  std::string name;
  std::int64_t performer_id = 0;
  std::uint64_t frames = 0;
  std::vector<std::string> targets;  // "1.2.3.4:5", "[::1]:5"
  bool muted = false;
  std::optional<std::string> error;
  bool operator==(const PlayerTrackStatus&) const = default;
};

struct PlayerStatus {
  std::string take;  // the file name without its trailing ".ptks" and ".ptk" endings
  std::string path;
  bool playing = false;
  bool finished = false;
  double position_ms = 0.0;
  double start_ms = 0.0;
  double end_ms = 0.0;
  float speed = 0.0f;
  bool looping = false;
  std::optional<core::PlayerLoopRange> loop_range;
  std::vector<PlayerTrackStatus> tracks;
  bool operator==(const PlayerStatus&) const = default;
};

// The view of the take at `take_path` (as the playback take slot holds it) from the player's
// last published state. Texts that are not valid UTF-8 get replacement characters.
PlayerStatus take_info(const core::PlayerShared& snapshot, const std::filesystem::path& take_path);

inline constexpr std::chrono::seconds kRecordingStopWait{600};

// Waits for the take of a stopped recording: none when the engine had nothing to stop (the
// reply is dropped at once) or nothing came within `limit`. Call it without holding any lock of
// the application's state.
std::optional<core::SavedTake> wait_recording_stop_reply(base::OneshotReceiver<core::SavedTake>& reply,
                                                         std::chrono::nanoseconds limit = kRecordingStopWait);

// An independent copy of every field.
core::SavedTake saved_take_clone(const core::SavedTake& saved);

// What the end of a take says when it is no plain save, on every path that ends one: without a
// frame core::kNothingRecorded, with no file written "녹화를 저장하지 못했어요: {first error}",
// saved with errors core::kTakeSavedIncomplete; none for a whole take.
std::optional<std::string> saved_take_problem(const core::SavedTake& saved);

}  // namespace plimo::app
