// Source synchronisation: every input source kind is compared with the configuration its thread
// was started with, and kept, stopped, started or restarted. An unchanged source is never
// touched, so the many small edits that push the workspace do not interrupt capture.
#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plimo/app/runtime/runtime.hpp"
#include "plimo/base/log.hpp"
#include "plimo/platform/udp_receiver.hpp"
#include "plimo/sources/face.hpp"
#include "plimo/sources/gloves.hpp"
#include "plimo/sources/natnet.hpp"
#include "plimo/sources/vicon.hpp"
#include "plimo/sources/vmc_in.hpp"
#include "runtime_internal.hpp"

namespace plimo::app {

namespace fs = std::filesystem;

namespace {

bool same_run(const ChingMuRun& a, const ChingMuRun& b) {
  return a.settings == b.settings && a.prop_ids == b.prop_ids && a.data_dir == b.data_dir &&
         a.raw_humans == b.raw_humans && a.rigwise_input.has_value() == b.rigwise_input.has_value() &&
         a.rigwise_link == b.rigwise_link;
}

// Stops the running source when the wanted configuration differs or is gone, then starts the
// wanted one when none runs. `start` gives the handles, or nothing when the source cannot run.
template <class Config, class Equal, class Start>
void reconcile(std::optional<RunningSource<Config>>& field, std::optional<Config> wanted, Equal&& equal, Start&& start,
               std::string_view name) {
  if (field && wanted && equal(field->config, *wanted)) return;
  // The old thread ends before a new one starts.
  field.reset();
  if (!wanted) return;
  try {
    std::optional<std::vector<sources::SourceHandle>> handles = start(*wanted);
    if (!handles) return;
    field.emplace(RunningSource<Config>{std::move(*wanted), std::move(*handles)});
  } catch (const std::exception& e) {
    // The system refused the thread: nothing runs now, the next pass tries again.
    base::log_error(kRuntimeLogTarget, std::string(name) + " 소스를 시작하지 못했어요: " + e.what());
  }
}

std::vector<sources::SourceHandle> one(sources::SourceHandle h) {
  std::vector<sources::SourceHandle> v;
  v.push_back(std::move(h));
  return v;
}

void sync_rigwise(AppRuntime& rt) {
  std::vector<RigwiseActorEntry> specs = rigwise_actor_entries(rt.scene.actors, rt.settings);
  if (specs.empty()) {
    rt.rigwise.reset();
    std::lock_guard lock(rt.glove_rigwise->mu);
    rt.glove_rigwise->link.reset();
    return;
  }
  if (!rt.rigwise) {
    rt.rigwise = rt.services.rigwise->spawn(rt.engine.frames(), rt.paths.data_dir / "rigwise", rt.paths.models);
    if (rt.rigwise) rt.rigwise_link_id += 1;
  }
  std::optional<RigwiseLink> copy;
  if (rt.rigwise && rt.rigwise->hub) {
    rt.rigwise->hub->apply_scene(specs);
    rt.rigwise->hub->apply_lab(rt.settings.lab.contact_blend, rt.settings.lab.uniform_size);
    copy = rt.rigwise;
  }
  std::lock_guard lock(rt.glove_rigwise->mu);
  rt.glove_rigwise->link = std::move(copy);
}

std::vector<std::uint32_t> raw_humans(const AppRuntime& rt) {
  std::vector<std::uint32_t> out;
  if (!rt.rigwise || !rt.rigwise->hub) return out;
  out = rt.rigwise->hub->source_humans();
  if (out.empty()) return out;
  for (const core::Actor& a : rt.scene.actors) {
    if (!a.body || a.body->backend != core::SourceBackend::Chingmu) continue;
    if (std::find(out.begin(), out.end(), a.body->id) == out.end()) out.push_back(a.body->id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint32_t> chingmu_prop_ids(const core::Settings& s) {
  std::vector<std::uint32_t> out;
  if (!s.props.enabled) return out;
  for (const core::PropConfig& p : s.props.props) {
    if (p.enabled && p.source && p.source->backend == core::SourceBackend::Chingmu) out.push_back(p.source->id);
  }
  return out;
}

std::optional<std::vector<sources::SourceHandle>> start_chingmu(AppRuntime& rt, const ChingMuRun& run) {
  sources::chingmu::ChingMuInputs inputs;
  inputs.raw_sender = run.rigwise_input;
  inputs.prop_ids = run.prop_ids;
  inputs.data_dir = run.data_dir;
  inputs.raw_humans = run.raw_humans;
  if (run.settings.isolated && rt.services.chingmu_host) {
    if (auto exe = rt.services.own_executable ? rt.services.own_executable() : std::nullopt) {
      return one(rt.services.chingmu_host(run.settings, std::move(inputs), rt.engine.frames(), *exe));
    }
  }
  return one(sources::chingmu::spawn_chingmu_source(run.settings, std::move(inputs), rt.engine.frames()));
}

// Tells the listeners to stop and keeps them aside to be joined once ended, so nobody waits for
// their threads here. Quietly when other listeners run on: their status stays on display.
void stop_listeners(AppRuntime& rt, std::vector<std::pair<core::VmcInListener, sources::SourceHandle>> stopping,
                    bool quietly) {
  for (auto& [listener, handle] : stopping) handle.signal_stop(quietly);
  for (auto& [listener, handle] : stopping) rt.vmc_in_stopping.push_back({listener.port, std::move(handle)});
}

// The running listeners with their configurations; the field is left empty.
std::vector<std::pair<core::VmcInListener, sources::SourceHandle>> take_listeners(AppRuntime& rt) {
  std::vector<std::pair<core::VmcInListener, sources::SourceHandle>> out;
  if (!rt.vmc_in_source) return out;
  auto& run = *rt.vmc_in_source;
  for (std::size_t i = 0; i < run.handles.size() && i < run.config.listeners.size(); ++i) {
    out.emplace_back(run.config.listeners[i], std::move(run.handles[i]));
  }
  rt.vmc_in_source.reset();
  return out;
}

// True once every stopped listener that held `port` has let it go.
std::function<bool()> port_free(const AppRuntime& rt, std::uint16_t port) {
  std::vector<sources::SharedFlag> ended;
  for (const StoppingListener& s : rt.vmc_in_stopping) {
    if (s.port == port && s.handle.ended()) ended.push_back(s.handle.ended());
  }
  if (ended.empty()) return {};
  return [ended = std::move(ended)] {
    return std::all_of(ended.begin(), ended.end(),
                       [](const sources::SharedFlag& f) { return f->load(std::memory_order_acquire); });
  };
}

// For a listener whose port an earlier listener of the list also has: true once `first` holds
// the port or has given up binding it, after the stopped listeners of `freed` let it go.
std::function<bool()> after_first(std::function<bool()> freed, const sources::SourceHandle& first, std::uint16_t port) {
  return [freed = std::move(freed), ended = first.ended(), port] {
    if (freed && !freed()) return false;
    return platform::udp_port_held_here(port) || (ended && ended->load(std::memory_order_acquire));
  };
}

// Listener by listener: one whose configuration is unchanged keeps running untouched, the others
// are stopped together without being waited for, and new ones start (on a port a stopped one
// still holds, once it has let go). Listeners that share a port (a file written by hand) bind in
// their order, so the first one holds it whatever the threads' timing: a later one runs on only
// beside the earlier ones it started after.
void sync_vmc_in(AppRuntime& rt) {
  const core::VmcInSettings& s = rt.settings.vmc_in;
  const bool wanted = s.enabled && !s.listeners.empty();
  if (wanted && rt.vmc_in_source && rt.vmc_in_source->config == s) return;
  if (!wanted && !rt.vmc_in_source) return;
  auto running = take_listeners(rt);
  if (!wanted) {
    stop_listeners(rt, std::move(running), false);
    return;
  }
  std::vector<std::optional<sources::SourceHandle>> kept(s.listeners.size());
  for (std::size_t i = 0; i < s.listeners.size(); ++i) {
    for (auto it = running.begin(); it != running.end(); ++it) {
      if (it->first == s.listeners[i]) {
        kept[i] = std::move(it->second);
        running.erase(it);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < s.listeners.size(); ++i) {
    for (std::size_t j = 0; j < i && kept[i]; ++j) {
      if (s.listeners[i].port != 0 && s.listeners[j].port == s.listeners[i].port && !kept[j]) {
        running.emplace_back(s.listeners[i], std::move(*kept[i]));
        kept[i].reset();
      }
    }
  }
  stop_listeners(rt, std::move(running), true);

  sources::EventSender frames = rt.engine.frames();
  sources::announce_vmc_in_listeners(s.listeners, frames);
  std::vector<sources::SourceHandle> handles;
  handles.reserve(s.listeners.size());
  try {
    for (std::size_t i = 0; i < s.listeners.size(); ++i) {
      if (kept[i]) {
        handles.push_back(std::move(*kept[i]));
      } else {
        const core::VmcInListener& l = s.listeners[i];
        std::function<bool()> wait = port_free(rt, l.port);
        for (std::size_t j = 0; j < i; ++j) {
          if (l.port != 0 && s.listeners[j].port == l.port) {
            wait = after_first(std::move(wait), handles[j], l.port);
            break;
          }
        }
        handles.push_back(sources::spawn_vmc_in_listener(l, frames, std::move(wait)));
      }
    }
  } catch (const std::exception& e) {
    // The system refused a thread: nothing runs now, the next pass starts them all again.
    base::log_error(kRuntimeLogTarget, std::string("vmc_in 소스를 시작하지 못했어요: ") + e.what());
    std::vector<std::pair<core::VmcInListener, sources::SourceHandle>> started;
    for (std::size_t i = 0; i < handles.size(); ++i) started.emplace_back(s.listeners[i], std::move(handles[i]));
    for (std::size_t i = handles.size(); i < kept.size(); ++i) {
      if (kept[i]) started.emplace_back(s.listeners[i], std::move(*kept[i]));
    }
    stop_listeners(rt, std::move(started), false);
    return;
  }
  rt.vmc_in_source.emplace(RunningSource<core::VmcInSettings>{s, std::move(handles)});
}

void prepare_face_runtime(AppRuntime& rt) {
  FaceTracking& ft = *rt.services.face_tracking;
  ft.set_runtime_folder(rt.paths.data_dir / "facecam");
  ft.install_prepared_runtime(rt.paths.data_dir);
  if (!ft.runtime_installed(rt.paths.data_dir)) ft.start_runtime_download(rt.paths.data_dir / "facecam");
}

}  // namespace

void runtime_sync_sources(AppRuntime& rt) {
  const core::Settings& s = rt.settings;

  sync_rigwise(rt);
  std::vector<std::uint32_t> humans = raw_humans(rt);
  std::vector<std::uint32_t> props = chingmu_prop_ids(s);

  std::optional<ChingMuRun> chingmu;
  if (s.chingmu.enabled || !humans.empty()) {
    ChingMuRun run;
    run.settings = s.chingmu;
    run.prop_ids = std::move(props);
    run.data_dir = rt.paths.data_dir;
    run.raw_humans = std::move(humans);
    if (rt.rigwise) {
      run.rigwise_input = rt.rigwise->input;
      run.rigwise_link = rt.rigwise_link_id;
    }
    chingmu = std::move(run);
  }
  reconcile(
      rt.chingmu_source, std::move(chingmu), same_run, [&rt](const ChingMuRun& run) { return start_chingmu(rt, run); },
      "chingmu");

  std::optional<core::OptiTrackSettings> optitrack;
  if (s.optitrack.enabled) optitrack = s.optitrack;
  reconcile(
      rt.optitrack_source, std::move(optitrack), std::equal_to<>{},
      [&rt](const core::OptiTrackSettings& c) {
        return std::optional(one(sources::spawn_optitrack_source(c, rt.engine.frames())));
      },
      "optitrack");

  std::optional<core::ViconSettings> vicon;
  if (s.vicon.enabled) vicon = s.vicon;
  reconcile(
      rt.vicon_source, std::move(vicon), std::equal_to<>{},
      [&rt](const core::ViconSettings& c) {
        return std::optional(one(sources::spawn_vicon_source(c, rt.paths.data_dir, rt.engine.frames())));
      },
      "vicon");

  std::optional<core::FaceSettings> phone;
  if (s.face.enabled && s.face.source == core::FaceSource::Phone) phone = s.face;
  reconcile(
      rt.face_source, std::move(phone), std::equal_to<>{},
      [&rt](const core::FaceSettings& c) {
        return std::optional(one(sources::spawn_face_source(c, rt.engine.frames())));
      },
      "face");

  rt.services.face_tracking->publish_settings(rt.settings, rt.paths);

  std::optional<core::FaceCamera> camera;
  if (s.face.enabled && s.face.source == core::FaceSource::Camera) {
    // Gains, refinement and preview reach the tracker through the publication above and so
    // never restart it.
    core::FaceCamera c = s.face.camera;
    c.gains.clear();
    c.refine = false;
    c.preview = 0;
    // Where the runtime comes from matters to its download only.
    c.runtime_manifest.clear();
    c.runtime_key.clear();
    camera = std::move(c);
    prepare_face_runtime(rt);
  } else {
    rt.services.face_tracking->stop_runtime_download_retries();
  }
  reconcile(
      rt.facecam_source, std::move(camera), std::equal_to<>{},
      [&rt](const core::FaceCamera& c) -> std::optional<std::vector<sources::SourceHandle>> {
        auto h =
            rt.services.face_tracking->spawn_source(c, rt.paths.data_dir / "facecam_people.json", rt.engine.frames());
        if (!h) return std::nullopt;
        return one(std::move(*h));
      },
      "face");

  std::optional<core::FingerSettings> fingers;
  if (s.fingers.enabled) fingers = s.fingers;
  reconcile(
      rt.fingers_source, std::move(fingers), std::equal_to<>{},
      [&rt](const core::FingerSettings& c) {
        return std::optional(one(sources::spawn_fingers_source(c, rt.glove_tx)));
      },
      "fingers");

  runtime_reap_listeners(rt);
  sync_vmc_in(rt);
}

void runtime_reap_listeners(AppRuntime& rt) {
  // A handle whose thread has returned joins at once.
  std::erase_if(rt.vmc_in_stopping, [](const StoppingListener& s) { return s.handle.finished(); });
}

void runtime_restart_listeners(AppRuntime& rt) {
  const bool restarting = rt.settings.vmc_in.enabled && !rt.settings.vmc_in.listeners.empty();
  stop_listeners(rt, take_listeners(rt), restarting);
}

}  // namespace plimo::app
