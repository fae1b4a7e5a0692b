// Playback and recording operations: a take and a recording never run at once, and while a take
// plays the engine holds back its live output to the player's addresses.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "plimo/app/common/paths.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/base/ascii.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/recording/take_manifest.hpp"
#include "runtime_internal.hpp"

namespace plimo::app {

namespace fs = std::filesystem;

namespace {

// A target's address with names taken from the resolver's table: the system's resolver is never
// asked while the runtime is locked. A name not looked up yet is queued and left out this time.
std::optional<platform::SocketAddr> target_address(AppRuntime& rt, const std::optional<std::string>& host,
                                                   std::uint16_t port) {
  std::string_view h = rt.settings.output.target_host;
  if (host && !base::unicode::trim(*host).empty()) h = *host;
  h = base::unicode::trim(h);
  if (h.empty() || base::ascii_iequals(h, "localhost")) return platform::SocketAddr::v4_loopback(port);
  if (auto literal = platform::SocketAddr::parse_ip(h, port)) return literal;
  auto known = rt.hosts->cached(h);
  if (!known) {
    rt.hosts->refresh({std::string(h)});
    return std::nullopt;
  }
  if (!*known) return std::nullopt;
  platform::SocketAddr a = **known;
  a.set_port(port);
  return a;
}

// The engine publishes its status every 100 ms, so a stop whose take has already arrived may
// still show as running. A status that says so is checked against the next one: a stop completed
// before this call shows there.
bool recording_active(const AppRuntime& rt) {
  const auto seen = rt.engine.status();
  if (!seen->recording.active) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (rt.engine.running() && std::chrono::steady_clock::now() < end) {
    const auto now = rt.engine.status();
    if (now->seq > seen->seq) return now->recording.active;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return seen->recording.active;
}

void stop_take(AppRuntime& rt) {
  rt.playback_tracks.clear();
  rt.playback_ended = false;
  if (rt.playback) {
    rt.playback.reset();
    rt.engine.send(core::cmd::SetPlaybackTargets{std::nullopt});
  }
}

}  // namespace

std::vector<platform::SocketAddr> runtime_track_targets(AppRuntime& rt, std::int64_t performer_id,
                                                        std::optional<std::uint16_t> port) {
  std::vector<platform::SocketAddr> out;
  for (const core::Actor& a : rt.scene.actors) {
    if (static_cast<std::int64_t>(a.id) != performer_id) continue;
    for (const core::OutputTarget& t : a.outputs) {
      if (auto addr = target_address(rt, t.host, t.port)) out.push_back(*addr);
    }
    return out;
  }
  if (port) {
    if (auto addr = target_address(rt, std::nullopt, *port)) out.push_back(*addr);
  }
  return out;
}

base::Status<std::string> runtime_start_playback(AppRuntime& rt, std::string_view path_text) {
  if (recording_active(rt)) return base::unexpected(std::string("녹화 중에는 재생할 수 없어요."));
  stop_take(rt);

  const fs::path path{std::string(path_text)};
  std::vector<core::TrackSpec> tracks;
  if (path.extension() == ".ptks") {
    auto manifest = core::take_manifest_load(path);
    if (!manifest) return base::unexpected(manifest.error().text());
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    for (const core::ManifestTrack& t : manifest->tracks) {
      // The reader refuses track files that would leave the folder; none reaches this point.
      auto file = core::manifest_track_path(folder, t);
      if (!file) continue;
      core::TrackSpec spec;
      spec.name = t.name;
      spec.path = *file;
      spec.performer_id = t.performerId;
      spec.targets = runtime_track_targets(rt, t.performerId, t.vmcPort);
      tracks.push_back(std::move(spec));
    }
  } else {
    auto take = core::ptk_load(path);
    if (!take) return base::unexpected(take.error().text());
    core::TrackSpec spec;
    spec.name = take->header.performerName.value_or("");
    spec.path = path;
    spec.performer_id = take->header.performerId;
    spec.targets = runtime_track_targets(rt, spec.performer_id, std::nullopt);
    if (spec.targets.empty() && !rt.scene.actors.empty()) {
      spec.targets = runtime_track_targets(rt, rt.scene.actors.front().id, std::nullopt);
    }
    tracks.push_back(std::move(spec));
  }

  rt.playback_tracks.clear();
  for (const core::TrackSpec& t : tracks) rt.playback_tracks.push_back(PlaybackTrack{t.targets, false});

  core::PlayerConfig config;
  config.max_datagram = rt.settings.output.max_datagram;
  config.send_status = rt.settings.output.send_status;
  auto player = core::player_start(std::move(tracks), config);
  if (!player) {
    rt.playback_tracks.clear();
    return base::unexpected(std::move(player.error()));
  }
  rt.playback.emplace(std::move(*player));
  runtime_push_playback_targets(rt);
  return base::Ok{};
}

void runtime_push_playback_targets(AppRuntime& rt) {
  if (!rt.playback || rt.playback_ended) {
    rt.engine.send(core::cmd::SetPlaybackTargets{std::nullopt});
    return;
  }
  std::vector<platform::SocketAddr> targets;
  for (const PlaybackTrack& t : rt.playback_tracks) {
    if (!t.muted) targets.insert(targets.end(), t.targets.begin(), t.targets.end());
  }
  rt.engine.send(core::cmd::SetPlaybackTargets{std::move(targets)});
}

namespace {

// "m:ss.cc" of a time in milliseconds, as the playback page shows it.
std::string clock_text(double ms) {
  const auto centis = static_cast<long long>(std::llround(std::max(ms, 0.0) / 10.0));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld.%02lld", centis / 6000, centis / 100 % 60, centis % 100);
  return buf;
}

// Ends read from the page's text may differ from the take's by a rounding.
constexpr double kLoopEndSlackMs = 1.0;

}  // namespace

std::optional<std::string> runtime_player_command_problem(AppRuntime& rt, const core::PlayerCommand& command) {
  const auto* loop = std::get_if<core::player_cmd::LoopRange>(&command);
  if (loop == nullptr || !loop->range || !rt.playback) return std::nullopt;
  const core::PlayerShared st = core::player_status_snapshot(*rt.playback);
  if (st.tracks.empty()) return std::nullopt;
  const double to = loop->range->second;
  if (to <= st.end_ms + kLoopEndSlackMs) return std::nullopt;
  return "구간은 테이크 안(" + clock_text(st.start_ms) + "–" + clock_text(st.end_ms) + ")에서 골라 주세요.";
}

void runtime_player_command(AppRuntime& rt, core::PlayerCommand command) {
  if (!rt.playback) return;
  bool changed = false;
  if (const auto* m = std::get_if<core::player_cmd::Mute>(&command)) {
    if (m->track < rt.playback_tracks.size()) {
      rt.playback_tracks[m->track].muted = m->muted;
      changed = true;
    }
  }
  if (rt.playback_ended && (std::holds_alternative<core::player_cmd::Play>(command) ||
                            std::holds_alternative<core::player_cmd::Seek>(command))) {
    // The finished take sends again: the live output leaves its addresses before it does.
    rt.playback_ended = false;
    runtime_push_playback_targets(rt);
  }
  (void)rt.playback->send(std::move(command));
  if (changed) runtime_push_playback_targets(rt);
}

bool runtime_take_playing(AppRuntime& rt) {
  if (!rt.playback) return false;
  const core::PlayerShared st = core::player_status_snapshot(*rt.playback);
  if (player_thread_ended(*rt.playback) || (st.finished && !st.playing)) {
    stop_take(rt);
    return false;
  }
  return true;
}

base::Result<base::OneshotReceiver<RecordingStartVerdict>, std::string> runtime_start_recording(
    AppRuntime& rt, std::string name, std::vector<std::uint32_t> actors, float fps) {
  if (runtime_take_playing(rt)) {
    return base::unexpected(std::string(kRecordingWhilePlaying));
  }
  // The recorder takes no other rate; one it cannot take is never swapped for the default.
  if (!(fps >= core::kRecordingFpsMin && fps <= core::kRecordingFpsMax)) {
    return base::unexpected(std::string("fps는 1에서 240 사이여야 해요."));
  }
  // Two actors with one id would share a track file: said before whether one of them is off.
  if (auto problem = core::take_actors_problem(rt.scene, actors)) return base::unexpected(std::move(*problem));
  // Whoever asks (the page, the API, the command line, an agent), a switched-off actor is not
  // recorded: its switch says it is not performing.
  for (std::uint32_t id : actors) {
    for (const core::Actor& a : rt.scene.actors) {
      if (a.id == id && !a.enabled) {
        return base::unexpected("'" + a.name + "' 액터(" + std::to_string(id) +
                                "번)는 꺼져 있어서 녹화할 수 없어요. 켜거나 녹화할 액터에서 빼 주세요.");
      }
    }
  }
  core::cmd::StartRecording start;
  start.name = std::move(name);
  start.actors = std::move(actors);
  start.folder = recordings_dir(rt.paths, rt.settings.recording.dir);
  start.fps = fps;
  start.channels = 0;
  auto [tx, rx] = base::oneshot<RecordingStartVerdict>();
  start.started = std::move(tx);
  rt.engine.send(std::move(start));
  return std::move(rx);
}

base::OneshotReceiver<core::SavedTake> runtime_request_recording_stop(core::EngineHandle& engine) {
  auto [tx, rx] = base::oneshot<core::SavedTake>();
  engine.send(core::cmd::StopRecording{std::move(tx)});
  return std::move(rx);
}

}  // namespace plimo::app
