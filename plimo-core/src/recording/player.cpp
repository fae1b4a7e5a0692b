/*
 * Plays recorded takes by sending their frames as VMC messages at the times they were recorded.
 * player_start loads the takes and starts a thread that owns the PlayerRun; each pass there takes
 * the queued commands, moves the position, sends the frames newly reached and publishes the
 * status. The handle reaches the thread through the command channel and reads back a copy of the
 * status under its lock. Positions are milliseconds, and run.anchor is the instant the position
 * was last brought up to date, so a command that starts or rescales time must move the anchor as
 * well.
 */
#include "plimo/core/recording/player.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <type_traits>
#include <utility>

#include "plimo/base/log.hpp"
#include "recording/player_run.hpp"

namespace plimo::core {

namespace {

using base::MonoTime;

// std::clamp would hand NaN on, so NaN keeps the current speed instead. The speed must stay a
// usable number because player_next_pass_at divides by it.
float clamp_speed(float speed, float current) {
  if (std::isnan(speed)) return current;
  return std::clamp(speed, kPlayerMinSpeed, kPlayerMaxSpeed);
}

double millis(base::Nanos d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Seconds as f32, whole seconds and the fraction converted apart so a long run keeps its
// sub-second digits as well as f32 can.
float seconds_f32(base::Nanos d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto frac = d - whole;
  return static_cast<float>(whole.count()) + static_cast<float>(frac.count()) / 1e9f;
}

// The index of the last frame at or before `position`; the first frame's time must be at or
// before it. Times of a take rise; should they not, the search still ends on a valid index.
std::size_t frame_at(const PtkTake& take, double position) {
  // lo ends as the number of frames at or before position: times 0, 10, 20 and position 15 give lo
  // 2, so index 1 is returned.
  std::size_t lo = 0, hi = take.frames.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (take.frames[mid].time <= position) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

void send_one(PlayerRun& run, osc::ByteView datagram, const platform::SocketAddr& target) {
  if (target.is_v6()) {
    // socket6_failed makes the open a single attempt: without it a system without IPv6 would retry
    // and log for each datagram.
    if (!run.socket6 && !run.socket6_failed) {
      auto s = vmc::vmc_socket_open_for(target, *run.clock);
      if (s) {
        run.socket6 = std::move(*s);
      } else {
        run.socket6_failed = true;
        base::log_warn(kPlayerLogTarget, "재생용 소켓을 열지 못했어요: " + s.error().message);
      }
    }
    // Without a socket of its family the send fails on the IPv4 socket and is counted there.
    if (run.socket6) {
      vmc::vmc_send_datagram(*run.socket6, datagram, target);
      return;
    }
  }
  vmc::vmc_send_datagram(run.socket, datagram, target);
}

// Every bundle of a frame goes to each of the track's targets, in list order.
class TrackSink final : public osc::DatagramSink {
 public:
  // Holds references only, so a sink must not outlive the run or the target list; send_frame makes
  // one per frame on the stack.
  TrackSink(PlayerRun& run, const std::vector<platform::SocketAddr>& targets) : run_(run), targets_(targets) {}
  void send(osc::ByteView datagram) override {
    for (const platform::SocketAddr& t : targets_) send_one(run_, datagram, t);
  }

 private:
  PlayerRun& run_;
  const std::vector<platform::SocketAddr>& targets_;
};

// One pose message from 7 values (position, rotation x y z w). A non-finite position leaves the
// bone out; a rotation that cannot be normalised goes out as the identity.
void push_pose(osc::OscBundleWriter& w, std::string_view address, std::string_view name, const float* v,
               osc::DatagramSink& sink) {
  if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return;
  // Summed in double because the square of a large finite float overflows in float and would turn
  // a usable rotation into the identity.
  double n = 0.0;
  for (int i = 3; i < 7; ++i) n += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};
  if (std::isfinite(n) && n >= 1e-12) {
    const double inv = 1.0 / std::sqrt(n);
    for (int i = 0; i < 4; ++i) rotation[i] = static_cast<float>(static_cast<double>(v[3 + i]) * inv);
  }
  vmc::vmc_write_pose(w, address, name, {v[0], v[1], v[2]}, rotation, sink);
}

void forget_sent(PlayerRun& run) {
  for (PlayerTrack& t : run.tracks) t.last_sent.reset();
}

void player_publish_status(PlayerRun& run) {
  // Copies the run's state in one go under the lock, so a snapshot never mixes two passes.
  std::lock_guard lock(run.shared->mu);
  PlayerShared& s = run.shared->state;
  s.playing = run.playing;
  s.finished = run.finished;
  s.position_ms = run.position;
  s.start_ms = run.start;
  s.end_ms = run.end;
  s.speed = run.config.speed;
  s.looping = run.config.looping;
  s.loop_range = run.loop_range;
  if (s.tracks.size() != run.tracks.size()) s.tracks.assign(run.tracks.size(), PlayerTrackStatus{});
  for (std::size_t i = 0; i < run.tracks.size(); ++i) {
    const PlayerTrack& t = run.tracks[i];
    PlayerTrackStatus& out = s.tracks[i];
    const PtkHeader& h = t.take->header;
    if (h.performerName) {
      out.name.assign(*h.performerName);
    } else {
      out.name.clear();
    }
    out.performer_id = h.performerId;
    out.frames = t.take->frames.size();
    out.muted = t.muted;
    if (out.targets != t.targets) out.targets = t.targets;
  }
}

void apply(PlayerRun& run, PlayerCommand&& command, MonoTime now) {
  std::visit(
      [&run, now](auto&& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, player_cmd::Play>) {
          // Play after the end starts over, at the loop range when there is one. The anchor moves
          // to now because time spent paused must not count as played.
          if (run.finished) {
            run.position = run.loop_range ? run.loop_range->first : run.start;
            run.finished = false;
          }
          run.anchor = now;
          run.playing = true;
        } else if constexpr (std::is_same_v<C, player_cmd::Pause>) {
          run.playing = false;
        } else if constexpr (std::is_same_v<C, player_cmd::Seek>) {
          // A seek to no number at all goes to the start rather than losing the position.
          run.position = std::isnan(c.ms) ? run.start : std::clamp(c.ms, run.start, run.end);
          for (PlayerTrack& t : run.tracks) {
            // Clearing last_sent sends the frame at the new position even while paused or when its
            // index is unchanged; the filter restarts so that it does not blend in poses from
            // before the jump.
            t.last_sent.reset();
            if (t.one_euro) one_euro_restart(*t.one_euro);
          }
          run.anchor = now;
          run.finished = false;
        } else if constexpr (std::is_same_v<C, player_cmd::Speed>) {
          run.config.speed = clamp_speed(c.speed, run.config.speed);
          // Keeps the time since the last pass from being scaled by the new speed.
          run.anchor = now;
        } else if constexpr (std::is_same_v<C, player_cmd::Loop>) {
          run.config.looping = c.on;
        } else if constexpr (std::is_same_v<C, player_cmd::LoopRange>) {
          // Ends that are no finite numbers would carry the position off the time axis for good.
          if (c.range && std::isfinite(c.range->first) && std::isfinite(c.range->second) &&
              c.range->second > c.range->first) {
            run.loop_range = c.range;
          } else {
            run.loop_range.reset();
          }
        } else if constexpr (std::is_same_v<C, player_cmd::Fx>) {
          run.config.fx = c.fx;
          // Dropped rather than restarted, since the channels hold the old cutoff settings;
          // send_frame builds new ones when denoising is next needed.
          for (PlayerTrack& t : run.tracks) t.one_euro.reset();
        } else if constexpr (std::is_same_v<C, player_cmd::SetTargets>) {
          if (c.track < run.tracks.size()) run.tracks[c.track].targets = std::move(c.targets);
        } else if constexpr (std::is_same_v<C, player_cmd::Mute>) {
          if (c.track < run.tracks.size()) run.tracks[c.track].muted = c.muted;
        } else {
          // Stop is handled by the pass itself.
        }
      },
      std::move(command));
}

void advance(PlayerRun& run, MonoTime now) {
  if (!run.playing || run.finished) return;
  run.position += millis(now - run.anchor) * static_cast<double>(run.config.speed);
  run.anchor = now;
  const double from = run.loop_range ? run.loop_range->first : run.start;
  const double to = run.loop_range ? run.loop_range->second : run.end;
  if (!(run.position > to)) return;
  if (!run.loop_range && !run.config.looping) {
    run.position = run.end;
    run.playing = false;
    run.finished = true;
    return;
  }
  // The overshoot is carried over: in a range from 1000 to 3000, position 3050 becomes 1050, and
  // fmod brings an overshoot longer than the range back inside too. The floor of 1 ms keeps the
  // divisor from being zero when start and end coincide.
  run.position = from + std::fmod(run.position - to, std::max(to - from, 1.0));
  // A loop can wrap onto the frame index just sent, as with a single-frame take, and that frame
  // must go out again.
  forget_sent(run);
}

void send_frame(PlayerRun& run, PlayerTrack& track, std::size_t index, float t_seconds, float te) {
  const PtkTake& take = *track.take;
  const PtkFrame frame = ptk_frame_view(take, index);
  osc::OscBundleWriter& w = run.bundle;
  TrackSink sink(run, track.targets);
  w.bundle.clear();
  const FxSettings& fx = run.config.fx;

  if (!frame.body.empty()) {
    std::span<const float> body = frame.body;
    if (fx.smooth || fx.denoise) {
      // The take is const and shared, and the filters write in place, so they work on this copy.
      track.work.assign(frame.body.begin(), frame.body.end());
      auto denoise = [&] {
        if (!fx.denoise) return;
        if (!track.one_euro) {
          track.one_euro = one_euro_new(track.names.boneNames.size(), fx.denoise_min_cutoff, fx.denoise_beta);
        }
        one_euro_smooth_track(*track.one_euro, track.work, te);
      };
      // The two orders differ: denoising first puts the denoised pose into the window average,
      // while its neighbours are still read raw from the take.
      if (fx.denoise_first) denoise();
      fx_smooth_window(fx, index, take, track.work);
      if (!fx.denoise_first) denoise();
      body = track.work;
    }
    if (run.config.send_status) vmc::vmc_write_status(w, t_seconds, sink);
    const std::size_t bones = std::min(track.names.boneNames.size(), body.size() / 7);
    for (std::size_t k = 0; k < bones; ++k) {
      push_pose(w, vmc::kVmcBonePos, track.names.boneNames[k], body.data() + 7 * k, sink);
    }
  }
  for (std::size_t k = 0; k < track.names.fingerBoneNames.size() && 7 * k + 7 <= frame.fingers.size(); ++k) {
    push_pose(w, vmc::kVmcBonePos, track.names.fingerBoneNames[k], frame.fingers.data() + 7 * k, sink);
  }
  for (std::size_t k = 0; k < track.names.propNames.size() && 7 * k + 7 <= frame.props.size(); ++k) {
    push_pose(w, vmc::kVmcTraPos, track.names.propNames[k], frame.props.data() + 7 * k, sink);
  }
  if (!frame.blendshapes.empty()) {
    const std::size_t n = std::min(track.names.blendshapeNames.size(), frame.blendshapes.size());
    for (std::size_t k = 0; k < n; ++k) {
      if (std::isfinite(frame.blendshapes[k])) {
        vmc::vmc_write_blend(w, track.names.blendshapeNames[k], frame.blendshapes[k], sink);
      }
    }
    // Receivers act on the blendshape values sent before it when this message arrives, so it must
    // follow the last of them.
    w.message.clear();
    osc::osc_write_head(w.message, vmc::kVmcBlendApply, "");
    osc::osc_bundle_push(w, sink);
  }
  if (w.bundle.size() > osc::kBundleHeaderSize) sink.send(osc::ByteView(w.bundle));
  w.bundle.clear();
}

void send_tracks(PlayerRun& run, MonoTime now) {
  const float t_seconds = seconds_f32(now - run.started);
  // The filter step follows playback time, not the wall clock: a move of 16 ms gives 0.016 s at
  // any speed. The floor covers a position that has not moved. After a jump of 5000 ms the filter
  // gets 5 and falls back on its default step.
  const float te = std::max(static_cast<float>(std::fabs(run.position - run.previous) / 1000.0), 0.0001f);
  for (PlayerTrack& track : run.tracks) {
    if (track.muted || track.targets.empty() || track.take->frames.empty()) continue;
    // Also true for a position that is no number: such a position sends nothing.
    if (!(run.position >= track.take->frames.front().time)) continue;
    const std::size_t i = fx_step_frame(frame_at(*track.take, run.position), run.config.fx.step);
    // One frame goes out once: a paused player, and a step that holds an index, send nothing until
    // the index changes or last_sent is cleared.
    if (track.last_sent == i) continue;
    // Marked before sending, so a frame whose sending throws is not tried again in the next pass.
    track.last_sent = i;
    send_frame(run, track, i, t_seconds, te);
  }
}

void stop(PlayerRun& run) {
  // Set first, so that player_thread leaves its loop even if a later step here throws.
  run.stopping = true;
  run.playing = false;
  run.finished = true;
  // Published while the tracks are still there, as the status list is built from them.
  player_publish_status(run);
  run.tracks.clear();
  run.socket6.reset();
  run.socket.socket.close();
  run.commands.close();
}

void note_pass_failure(std::uint64_t& failures, const std::string& what) {
  failures += 1;
  // A failure can recur in pass after pass, hundreds of times a second, so only the first and
  // every thousandth are logged.
  if (failures == 1 || failures % 1000 == 0) {
    base::log_error(kPlayerLogTarget,
                    "재생 중 내부 오류가 났지만 계속 재생해요 (" + std::to_string(failures) + "번째): " + what);
  }
}

}  // namespace

base::Result<PlayerRun, std::string> player_run_open(base::Receiver<PlayerCommand> commands,
                                                     std::vector<TrackSpec> specs,
                                                     std::vector<std::shared_ptr<const PtkTake>> takes,
                                                     const PlayerConfig& config,
                                                     std::shared_ptr<PlayerSharedBox> shared, base::Clock& clock) {
  auto socket = vmc::vmc_socket_open(std::nullopt, clock);
  if (!socket) return base::unexpected(socket.error().message);
  PlayerRun run;
  run.commands = std::move(commands);
  run.shared = std::move(shared);
  run.config = config;
  run.config.max_datagram = std::clamp(config.max_datagram, kPlayerMinDatagram, kPlayerMaxDatagram);
  run.config.speed = clamp_speed(config.speed, 1.0f);
  run.clock = &clock;
  run.socket = std::move(*socket);
  run.bundle = osc::OscBundleWriter(run.config.max_datagram, 512);

  const std::size_t n = std::min(specs.size(), takes.size());
  run.tracks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PlayerTrack t;
    t.targets = std::move(specs[i].targets);
    t.names = takes[i]->header.tracks;
    t.take = std::move(takes[i]);
    run.tracks.push_back(std::move(t));
  }

  // The time axis spans the takes together: one from 0 to 900 and one from 50 to 1200 give 0 to
  // 1200. Empty takes do not count, and with no frames at all both ends are 0.
  std::optional<double> first;
  double last = 0.0;
  for (const PlayerTrack& t : run.tracks) {
    if (t.take->frames.empty()) continue;
    const double a = t.take->frames.front().time;
    first = first ? std::min(*first, a) : a;
    last = std::max(last, t.take->frames.back().time);
  }
  run.start = first.value_or(0.0);
  run.end = std::max(last, run.start);
  run.position = run.previous = run.start;
  run.playing = true;
  run.finished = false;
  run.started = run.anchor = clock.now();
  return run;
}

bool player_pass(PlayerRun& run) {
  // One clock reading serves the whole pass, so the anchor set by a command and the advance after
  // it agree: the position does not move in the pass that starts playing.
  const MonoTime now = run.clock->now();
  // An empty channel ends the draining, and so does one whose senders are all gone: only Stop
  // ends the player.
  while (auto command = run.commands.try_recv()) {
    if (std::holds_alternative<player_cmd::Stop>(*command)) {
      stop(run);
      return false;
    }
    apply(run, std::move(*command), now);
  }
  advance(run, now);
  send_tracks(run, now);
  player_publish_status(run);
  // Updated last, because send_tracks measures the filter step from the position of the pass
  // before.
  run.previous = run.position;
  return true;
}

MonoTime player_next_pass_at(const PlayerRun& run) {
  const MonoTime now = run.clock->now();
  MonoTime next = now + kPlayerPassSleep;
  if (!run.playing || run.finished) return next;
  const double speed = static_cast<double>(run.config.speed);
  for (const PlayerTrack& t : run.tracks) {
    if (t.muted || t.targets.empty() || t.take->frames.empty()) continue;
    const auto& frames = t.take->frames;
    double due = frames.front().time;
    if (run.position >= due) {
      const std::size_t i = frame_at(*t.take, run.position);
      if (i + 1 >= frames.size()) continue;
      due = frames[i + 1].time;
    }
    if (!(due > run.position)) continue;
    // Playback time over speed gives real time: a frame 3 ms ahead at speed 2 is due in 1.5 ms,
    // which beats the 2 ms sleep. Counted from the anchor, not from now, as that is when the
    // position held.
    const double wait_ms = (due - run.position) / speed;
    if (wait_ms >= millis(kPlayerPassSleep)) continue;
    const MonoTime at =
        run.anchor + std::chrono::duration_cast<base::Nanos>(std::chrono::duration<double, std::milli>(wait_ms));
    next = std::min(next, at);
  }
  // A take with frames packed closer than this (a damaged one) must not make the thread spin.
  return std::max(next, now + kPlayerMinPassGap);
}

void player_thread(base::Receiver<PlayerCommand> commands, std::vector<TrackSpec> specs,
                   std::vector<std::shared_ptr<const PtkTake>> takes, PlayerConfig config,
                   std::shared_ptr<PlayerSharedBox> shared, base::Clock& clock) {
  auto run = player_run_open(std::move(commands), std::move(specs), std::move(takes), config, std::move(shared), clock);
  if (!run) {
    base::log_error(kPlayerLogTarget, "재생용 소켓을 열지 못했어요: " + run.error());
    return;
  }
  std::uint64_t failures = 0;
  for (;;) {
    bool go = true;
    try {
      go = player_pass(*run);
    } catch (const std::exception& e) {
      note_pass_failure(failures, e.what() != nullptr ? e.what() : "");
    } catch (...) {
      note_pass_failure(failures, "unknown");
    }
    // A failure while stopping must not keep the thread alive: Stop has been taken by then.
    if (!go || run->stopping) break;
    clock.sleep_until(player_next_pass_at(*run));
  }
}

// ---- Handle -----------------------------------------------------------------------------------

PlayerHandle::PlayerHandle() = default;
PlayerHandle::PlayerHandle(std::unique_ptr<PlayerLink> link) : link_(std::move(link)) {}
PlayerHandle::PlayerHandle(PlayerHandle&&) noexcept = default;

namespace {
void stop_and_join(PlayerLink& link) {
  // The thread may have ended already (its socket did not open): the send then fails, which is
  // fine.
  (void)link.commands.send(player_cmd::Stop{});
  // The player ends only on Stop, not on a closed channel, so the send above must come before the
  // join; the join waits for the pass under way.
  link.commands.reset();
  if (link.thread.joinable()) link.thread.join();
}
}  // namespace

PlayerHandle& PlayerHandle::operator=(PlayerHandle&& o) noexcept {
  if (this != &o) {
    // The old player is stopped first: otherwise its link would be replaced while the thread still
    // runs.
    if (link_) stop_and_join(*link_);
    link_ = std::move(o.link_);
  }
  return *this;
}

PlayerHandle::~PlayerHandle() {
  if (link_) stop_and_join(*link_);
}

bool PlayerHandle::send(PlayerCommand command) {
  if (!link_) return false;
  return static_cast<bool>(link_->commands.send(std::move(command)));
}

// An empty or moved-from handle counts as ended.
bool PlayerHandle::thread_ended() const { return !link_ || !link_->thread.joinable() || link_->thread.finished(); }

PlayerShared player_status_snapshot(const PlayerHandle& handle) {
  if (!handle.link_) return {};
  std::lock_guard lock(handle.link_->shared->mu);
  return handle.link_->shared->state;
}

base::Result<PlayerHandle, std::string> player_start(std::vector<TrackSpec> tracks, PlayerConfig config) {
  std::vector<std::shared_ptr<const PtkTake>> takes;
  takes.reserve(tracks.size());
  // Loaded before the thread exists, so a file that cannot be read fails the start and names its
  // path; the first failure ends the loading.
  for (const TrackSpec& spec : tracks) {
    auto take = ptk_load(spec.path);
    if (!take) return base::unexpected(spec.path.string() + ": " + take.error().text());
    takes.push_back(std::make_shared<const PtkTake>(std::move(*take)));
  }
  auto shared = std::make_shared<PlayerSharedBox>();
  auto [tx, rx] = base::channel_unbounded<PlayerCommand>();
  // What the thread takes over, moved in whole (the thread body must be copyable).
  struct Package {
    base::Receiver<PlayerCommand> rx;
    std::vector<TrackSpec> tracks;
    std::vector<std::shared_ptr<const PtkTake>> takes;
  };
  // Sharing the pointer makes the lambda copyable; the contents are moved out when the body runs,
  // so it must run only once.
  auto package = std::make_shared<Package>(Package{std::move(rx), std::move(tracks), std::move(takes)});
  auto thread = base::NamedThread::spawn(
      std::string(kPlayerThreadName),
      [package, config, shared] {
        player_thread(std::move(package->rx), std::move(package->tracks), std::move(package->takes), config, shared,
                      base::system_clock());
      },
      kPlayerStackSize);
  if (!thread) return base::unexpected(thread.error());
  auto link = std::make_unique<PlayerLink>();
  link->commands = std::move(tx);
  link->shared = std::move(shared);
  link->thread = std::move(*thread);
  return PlayerHandle(std::move(link));
}

}  // namespace plimo::core
