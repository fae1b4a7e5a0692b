#pragma once
// The player thread's own state and one pass of its loop, apart from the thread so tests can
// drive passes on a manual clock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plimo/base/channel.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/core/recording/fx.hpp"
#include "plimo/core/recording/player.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/vmc/sender.hpp"

namespace plimo::core {

inline constexpr std::string_view kPlayerLogTarget = "plimo_core::recording::player";
inline constexpr std::string_view kPlayerThreadName = "plimo-player";
inline constexpr std::size_t kPlayerStackSize = 2u << 20;
inline constexpr base::Nanos kPlayerPassSleep = std::chrono::milliseconds(2);
// The shortest wait between passes when a frame falls due sooner than kPlayerPassSleep.
inline constexpr base::Nanos kPlayerMinPassGap = std::chrono::microseconds(250);

// The published state and its lock, shared by the thread and the handle.
struct PlayerSharedBox {
  mutable std::mutex mu;
  PlayerShared state;
};

struct PlayerLink {
  base::Sender<PlayerCommand> commands;
  std::shared_ptr<PlayerSharedBox> shared;
  base::NamedThread thread;
};

// One track as the thread works on it; never shared.
struct PlayerTrack {
  std::optional<std::size_t> last_sent;
  std::vector<platform::SocketAddr> targets;
  TrackInfo names;          // copies of the header's four name lists
  std::vector<float> work;  // body values being filtered, reused between frames
  std::optional<OneEuroTrack> one_euro;
  std::shared_ptr<const PtkTake> take;
  bool muted = false;
};

struct PlayerRun {
  base::Receiver<PlayerCommand> commands;
  std::shared_ptr<PlayerSharedBox> shared;
  std::vector<PlayerTrack> tracks;
  PlayerConfig config;
  base::Clock* clock = nullptr;

  vmc::VmcSender socket;
  // IPv6 targets cannot be reached from the IPv4 socket: they get one of their own, opened when
  // the first such target is sent to.
  std::optional<vmc::VmcSender> socket6;
  bool socket6_failed = false;
  osc::OscBundleWriter bundle;

  base::MonoTime started{};
  base::MonoTime anchor{};
  double start = 0.0;
  double end = 0.0;
  double position = 0.0;
  double previous = 0.0;
  bool playing = true;
  bool finished = false;
  bool stopping = false;  // Stop was taken
  std::optional<PlayerLoopRange> loop_range;
};

// The thread's start: opens the socket (error: the system's text), builds the tracks and sets
// the clock. Takes and specs are paired in order.
base::Result<PlayerRun, std::string> player_run_open(base::Receiver<PlayerCommand> commands,
                                                     std::vector<TrackSpec> specs,
                                                     std::vector<std::shared_ptr<const PtkTake>> takes,
                                                     const PlayerConfig& config,
                                                     std::shared_ptr<PlayerSharedBox> shared, base::Clock& clock);

// One pass without its sleep: commands, clock, frames, publication. False once Stop was taken
// (the final state is published and the socket closed).
bool player_pass(PlayerRun& run);

// The instant the next pass should start: 2 ms from now, or earlier when a frame falls due
// before that, so frames leave close to their time.
base::MonoTime player_next_pass_at(const PlayerRun& run);

// The thread's body: player_run_open, then passes until Stop.
void player_thread(base::Receiver<PlayerCommand> commands, std::vector<TrackSpec> specs,
                   std::vector<std::shared_ptr<const PtkTake>> takes, PlayerConfig config,
                   std::shared_ptr<PlayerSharedBox> shared, base::Clock& clock);

}  // namespace plimo::core
