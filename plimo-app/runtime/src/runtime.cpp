#include "plimo/app/runtime/runtime.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "plimo/app/common/paths.hpp"
#include "plimo/app/runtime/take_view.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/state.hpp"
#include "plimo/rigwise/controls_json.hpp"
#include "runtime_internal.hpp"

namespace plimo::app {

namespace {

bool older_than(base::MonoTime now, const std::optional<base::MonoTime>& since, base::Nanos age) {
  // An instant in the future counts as not yet passed.
  return since && *since <= now && now - *since > age;
}

// Changes 400 ms old whose last save, if it failed, has waited out its back-off.
bool save_due(base::MonoTime now, const std::optional<base::MonoTime>& since, const std::optional<FailedSave>& failed) {
  return older_than(now, since, kRuntimeSaveDelay) && (!failed || failed->retry_at <= now);
}

// A take that played to its end gives its addresses back to the live output; one started again
// (Play, Seek) takes them back.
void follow_playback_end(AppRuntime& rt) {
  const core::PlayerShared st = core::player_status_snapshot(*rt.playback);
  const bool ended = st.finished && !st.playing;
  if (ended == rt.playback_ended) return;
  rt.playback_ended = ended;
  runtime_push_playback_targets(rt);
}

void fill_missing_services(RuntimeServices& s) {
  RuntimeServices d = runtime_services_default();
  if (!s.rigwise) s.rigwise = d.rigwise;
  if (!s.face_tracking) s.face_tracking = d.face_tracking;
  if (!s.own_executable) s.own_executable = d.own_executable;
  if (!s.host_lookup) s.host_lookup = d.host_lookup;
  if (s.clock == nullptr) s.clock = d.clock;
}

// The size poll's rounding: three decimals, halves away from zero.
double round_thousandths(double v) { return std::round(v * 1000.0) / 1000.0; }

std::string three_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

void size_poll(AppRuntime& rt) {
  const base::MonoTime now = rt.services.clock->now();
  if (rt.size_poll_at && (now < *rt.size_poll_at || now - *rt.size_poll_at < std::chrono::seconds(1))) return;
  rt.size_poll_at = now;
  if (!rt.rigwise || !rt.rigwise->hub) return;
  RigwiseHub& hub = *rt.rigwise->hub;
  hub.apply_lab(rt.settings.lab.contact_blend, rt.settings.lab.uniform_size);
  std::vector<std::pair<std::uint32_t, double>> fits;
  for (const core::Actor& a : rt.scene.actors) {
    if (!a.rigwise) continue;
    if (auto scale = hub.size_fit_auto_poll(a.id)) fits.emplace_back(a.id, *scale);
  }
  if (fits.empty()) return;
  core::Scene copy = rt.scene;
  bool changed = false;
  for (const auto& [id, recommended] : fits) {
    for (core::Actor& a : copy.actors) {
      if (a.id != id) continue;
      if (a.rigwise) {
        // The fit recommends the performer's scale. A stored tree that cannot be used is left as
        // it is (writing the fit into the defaults would overwrite the tuned controls), and so is
        // one that the new scale would make invalid (a recommendation rounded to 0).
        const auto old_scale = rigwise::controls_source_scale(a.rigwise->controls);
        if (!old_scale) {
          base::log_warn(kRuntimeLogTarget, "액터 " + std::to_string(id) +
                                                ": 저장된 Rigwise 컨트롤을 쓸 수 없어 최적 크기를 적용하지 않았어요: " +
                                                old_scale.error());
          break;
        }
        const double scale = round_thousandths(recommended);
        auto controls = rigwise::controls_with_source_scale(a.rigwise->controls, scale);
        if (!controls) {
          base::log_warn(kRuntimeLogTarget, "액터 " + std::to_string(id) + ": 최적 크기를 적용하지 않았어요 (" +
                                                three_decimals(scale) + "): " + controls.error());
          break;
        }
        base::log_info(kRuntimeLogTarget, "액터 " + std::to_string(id) + ": 최적 크기 자동 적용 " +
                                              three_decimals(*old_scale) + " -> " + three_decimals(scale));
        a.rigwise->controls = std::move(*controls);
        changed = true;
      }
      break;
    }
  }
  if (changed) runtime_apply_scene(rt, std::move(copy));
}

}  // namespace

AppRuntime::~AppRuntime() {
  // The order of an orderly end: the take, the sources, the lookups that feed the engine, the
  // engine, and last the glove channel, whose tap then ends. The listeners are all told first,
  // so they end together rather than one after another.
  playback_tracks.clear();
  playback.reset();
  if (vmc_in_source) {
    for (sources::SourceHandle& h : vmc_in_source->handles) h.signal_stop();
  }
  chingmu_source.reset();
  optitrack_source.reset();
  vicon_source.reset();
  face_source.reset();
  facecam_source.reset();
  fingers_source.reset();
  vmc_in_source.reset();
  vmc_in_stopping.clear();
  hosts.reset();
  engine.shutdown();
  rigwise.reset();
  if (glove_rigwise) {
    std::lock_guard lock(glove_rigwise->mu);
    glove_rigwise->link.reset();
  }
  glove_rigwise.reset();
  glove_tx.reset();
  if (glove_tap.joinable()) glove_tap.join();
}

base::Result<std::unique_ptr<AppRuntime>, std::string> runtime_new(const core::DataPaths& paths) {
  return runtime_new(paths, runtime_services_default());
}

base::Result<std::unique_ptr<AppRuntime>, std::string> runtime_new(const core::DataPaths& paths,
                                                                   RuntimeServices services) {
  auto rt = std::make_unique<AppRuntime>();
  fill_missing_services(services);
  rt->services = std::move(services);
  rt->paths = paths;

  // An unreadable settings file is put aside rather than left for the next save to replace.
  core::SettingsStart start = core::settings_load_or_recover(paths.settings);
  if (start.warning) base::log_error(kRuntimeLogTarget, *start.warning);
  rt->settings = std::move(start.settings);
  rt->settings_file_at_risk = start.file_at_risk;

  auto engine = core::engine_spawn(paths.models, recordings_dir(paths, rt->settings.recording.dir));
  if (!engine) return base::unexpected(std::move(engine.error()));
  rt->engine = std::move(*engine);

  rt->glove_rigwise = std::make_shared<GloveRigwiseSlot>();
  auto [glove_tx, glove_rx] = base::channel_bounded<sources::SourceEvent>(sources::kGloveChannelCapacity);
  auto tap = glove_tap_spawn(std::move(glove_rx), rt->engine.frames(), rt->glove_rigwise);
  if (!tap) return base::unexpected(std::move(tap.error()));
  rt->glove_tap = std::move(*tap);
  rt->glove_tx = std::move(glove_tx);

  core::EngineHandle* engine_ref = &rt->engine;
  auto hosts = HostResolver::start(rt->services.host_lookup, [engine_ref](const core::HostTable& table) {
    core::cmd::Reconfigure hosts_only;
    hosts_only.hosts = table;
    engine_ref->send(std::move(hosts_only));
  });
  if (!hosts) return base::unexpected(std::move(hosts.error()));
  rt->hosts = std::move(*hosts);

  rt->scene = core::Scene{};
  rt->scene.version = 1;
  rt->scene.name = "Untitled";
  return rt;
}

base::Result<std::unique_ptr<AppRuntime>, std::string> runtime_start(const core::DataPaths& paths) {
  return runtime_start(paths, runtime_services_default());
}

base::Result<std::unique_ptr<AppRuntime>, std::string> runtime_start(const core::DataPaths& paths,
                                                                     RuntimeServices services) {
  std::optional<std::string> chosen;
  auto state = core::app_state_file_load(paths.state);
  if (state && state->last_scene) {
    std::error_code ec;
    if (std::filesystem::exists(core::scene_file_path(paths.scenes, *state->last_scene), ec)) {
      // Its file's own name: an earlier version kept the name as it was given (" Main. ").
      chosen = core::safe_file_stem(*state->last_scene);
    }
  }
  if (!chosen) {
    auto names = core::list_scene_names(paths.scenes);
    if (!names.empty()) chosen = names.front();
  }
  auto rt = runtime_new(paths, std::move(services));
  if (!rt) return rt;
  if (chosen) {
    auto opened = runtime_open_scene(**rt, *chosen);
    if (!opened) base::log_error(kRuntimeLogTarget, opened.error());
  }
  runtime_push_workspace(**rt);
  return rt;
}

base::Result<std::unique_ptr<AppRuntime>, std::string> runtime_start_with_scene(const core::DataPaths& paths,
                                                                                std::string_view scene,
                                                                                RuntimeServices services) {
  auto rt = runtime_new(paths, std::move(services));
  if (!rt) return rt;
  if (auto opened = runtime_open_scene(**rt, scene); !opened) {
    (void)runtime_shutdown(std::move(*rt));
    return base::unexpected(std::move(opened.error()));
  }
  return rt;
}

void runtime_tick(AppRuntime& rt) {
  const base::MonoTime now = rt.services.clock->now();
  if (save_due(now, rt.settings_dirty_since, rt.settings_save_failed)) runtime_save_settings(rt);
  if (save_due(now, rt.scene_dirty_since, rt.scene_save_failed)) runtime_save_scene(rt);
  if (rt.playback && player_thread_ended(*rt.playback)) {
    rt.playback_tracks.clear();
    rt.playback.reset();
    rt.playback_ended = false;
    rt.engine.send(core::cmd::SetPlaybackTargets{std::nullopt});
  } else if (rt.playback) {
    follow_playback_end(rt);
  }
  runtime_reap_listeners(rt);
  size_poll(rt);
}

std::optional<core::SavedTake> runtime_shutdown(std::unique_ptr<AppRuntime> rt) {
  if (!rt) return std::nullopt;
  if (rt->settings_dirty_since) runtime_save_settings(*rt);
  if (rt->scene_dirty_since) runtime_save_scene(*rt);

  rt->playback_tracks.clear();
  if (rt->playback) {
    rt->playback.reset();
    rt->playback_ended = false;
    rt->engine.send(core::cmd::SetPlaybackTargets{std::nullopt});
  }

  // Asked whether or not the published status shows a recording yet: a start sent a moment ago
  // is stopped and saved all the same, and without a recording the answer is at once "none".
  std::optional<core::SavedTake> saved;
  base::OneshotReceiver<core::SavedTake> reply = runtime_request_recording_stop(rt->engine);
  if (auto got = reply.recv_timeout(rt->services.recording_stop_wait)) saved = std::move(*got);

  // The destructor stops the sources, the engine and the glove tap in their order.
  rt.reset();
  return saved;
}

}  // namespace plimo::app
