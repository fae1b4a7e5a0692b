#pragma once
// The take player: replays a take (one ptk file per performer) in real time as VMC from a socket
// of its own. Every track is loaded before "plimo-player" starts; the thread runs one playback
// clock for all tracks, picks each track's recorded frame at the clock's position (never
// interpolated), passes its body values through the playback filters and sends it to the
// track's targets when the chosen frame changes. Commands go in through the handle; the state
// comes out as snapshots. Dropping the handle stops the thread and waits for it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plimo/base/channel.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/recording/fx.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::core {

// One track of a take, built by the caller. Only path and targets matter to the player: the name
// and performer id it reports come from the track file's header, and every track starts unmuted.
struct TrackSpec {
  std::string name;
  std::filesystem::path path;
  bool muted = false;
  std::vector<platform::SocketAddr> targets;  // in send order
  std::int64_t performer_id = 0;
};

inline constexpr std::uint64_t kPlayerMinDatagram = 512;
inline constexpr std::uint64_t kPlayerMaxDatagram = 65507;
inline constexpr float kPlayerMinSpeed = 0.1f;
inline constexpr float kPlayerMaxSpeed = 4.0f;

struct PlayerConfig {
  std::uint64_t max_datagram = 1400;  // the output section's max_datagram; clamped to 512..65507
  float speed = 1.0f;
  FxSettings fx;
  bool send_status = true;  // "/VMC/Ext/OK" and "/VMC/Ext/T" with every body frame
  bool looping = false;
};

// From and to, milliseconds on the take's time axis.
using PlayerLoopRange = std::pair<double, double>;

namespace player_cmd {
struct Play {};
struct Pause {};
struct Stop {};
struct Seek {
  double ms = 0.0;
};
struct Speed {
  float speed = 1.0f;
};
struct Loop {
  bool on = false;
};
struct LoopRange {
  std::optional<PlayerLoopRange> range;  // none, or to not above from, clears it
};
struct Fx {
  FxSettings fx;
};
struct SetTargets {
  std::vector<platform::SocketAddr> targets;
  std::size_t track = 0;
};
struct Mute {
  std::size_t track = 0;
  bool muted = false;
};
}  // namespace player_cmd

using PlayerCommand =
    std::variant<player_cmd::Play, player_cmd::Pause, player_cmd::Stop, player_cmd::Seek, player_cmd::Speed,
                 player_cmd::Loop, player_cmd::LoopRange, player_cmd::Fx, player_cmd::SetTargets, player_cmd::Mute>;

struct PlayerTrackStatus {
  std::string name;  // the header's performerName, empty without one
  std::vector<platform::SocketAddr> targets;
  std::optional<std::string> error;  // never set by the player
  std::int64_t performer_id = 0;
  std::uint64_t frames = 0;
  bool muted = false;
};

// What the thread publishes once per pass. Until its first publication: no tracks, every number
// 0 (speed too), every flag false.
struct PlayerShared {
  std::optional<PlayerLoopRange> loop_range;
  std::vector<PlayerTrackStatus> tracks;
  double position_ms = 0.0;
  double start_ms = 0.0;
  double end_ms = 0.0;
  float speed = 0.0f;
  bool playing = false;
  bool finished = false;  // the take reached its end without looping, or the player stopped
  bool looping = false;
};

struct PlayerLink;

class PlayerHandle {
 public:
  PlayerHandle();
  explicit PlayerHandle(std::unique_ptr<PlayerLink> link);
  PlayerHandle(PlayerHandle&&) noexcept;
  PlayerHandle& operator=(PlayerHandle&&) noexcept;
  PlayerHandle(const PlayerHandle&) = delete;
  PlayerHandle& operator=(const PlayerHandle&) = delete;
  // Sends Stop (a thread that has ended already is not an error) and waits for the thread.
  ~PlayerHandle();

  // Queues a command for the thread's next pass. False once the thread has ended: the command
  // is dropped.
  bool send(PlayerCommand command);
  // True once "plimo-player" has ended (after Stop, or when its socket would not open); a take
  // that reached its end without looping keeps the thread waiting for commands.
  bool thread_ended() const;

 private:
  friend PlayerShared player_status_snapshot(const PlayerHandle& handle);
  std::unique_ptr<PlayerLink> link_;
};

// Loads every track's file, then starts "plimo-player". Fails with "<path>: <load error>" for the
// first track that cannot be loaded, or with the system's text when the thread cannot start;
// nothing keeps running then.
base::Result<PlayerHandle, std::string> player_start(std::vector<TrackSpec> tracks, PlayerConfig config);

// A copy of the state the thread published last.
PlayerShared player_status_snapshot(const PlayerHandle& handle);

}  // namespace plimo::core
