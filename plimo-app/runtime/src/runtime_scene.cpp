// Scene and settings operations: open, apply, push to the engine, save.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "plimo/app/common/paths.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/take_view.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/core/config/json_file.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/state.hpp"
#include "plimo/rig/controls.hpp"
#include "runtime_internal.hpp"

namespace plimo::app {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool exists_or_link(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The changes stay marked; the next try waits out a back-off that doubles with every failure.
void save_failed(AppRuntime& rt, std::optional<FailedSave>& failed, std::string message) {
  base::log_error(kRuntimeLogTarget, message);
  const base::Nanos backoff =
      failed ? std::min<base::Nanos>(2 * failed->backoff, kRuntimeSaveRetryMax) : base::Nanos(kRuntimeSaveRetryFirst);
  failed = FailedSave{std::move(message), rt.services.clock->now() + backoff, backoff};
}

void save_succeeded(std::optional<base::MonoTime>& dirty, std::optional<FailedSave>& failed, std::string_view what) {
  dirty.reset();
  if (failed) {
    failed.reset();
    base::log_info(kRuntimeLogTarget, std::string(what));
  }
}

// A Rigwise block without controls (only its performer and character, say, or a file an earlier
// version wrote) takes the default tree: a null is no tree, and the hub would show it as an error
// while the actor streams.
void fill_default_controls(core::Scene& scene) {
  for (core::Actor& a : scene.actors) {
    if (a.rigwise && a.rigwise->controls.is_null())
      a.rigwise->controls = rig::controls_to_value(rig::controls_default());
  }
}

}  // namespace

base::Result<core::Scene, std::string> runtime_read_scene(const core::DataPaths& paths, std::string_view name) {
  const std::optional<fs::path> path = core::scene_file_named(paths.scenes, name);
  if (!path || !regular_file(*path)) return base::unexpected("'" + std::string(name) + "' 씬이 없어요.");
  auto loaded = core::scene_load(*path);
  if (!loaded) return base::unexpected(core::scene_read_error(name, loaded.error()));
  core::Scene scene = std::move(*loaded);
  if (base::unicode::trim(scene.name).empty()) scene.name = std::string(base::unicode::trim(name));
  fill_default_controls(scene);
  return scene;
}

namespace {

struct ChosenActor {
  std::uint32_t id = 0;
  std::string name;  // as the scene last had it, to know the actor when its file is read again
};

// The user's last choice of the take's actors, for the scene it was made in.
struct TakeChoice {
  std::string scene;
  std::vector<ChosenActor> actors;
};

// The choice outlives the runtime, which goes when its scene is closed or opened anew: the program
// keeps it for as long as it runs, one for each data folder (one program runs on a folder).
class TakeChoices {
 public:
  template <class F>
  auto with(const fs::path& scenes, F&& f) {
    std::lock_guard lock(mu_);
    return f(by_folder_[scenes.lexically_normal().string()]);
  }
  template <class F>
  auto with(const AppRuntime& rt, F&& f) {
    return with(rt.paths.scenes, std::forward<F>(f));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::optional<TakeChoice>> by_folder_;
};

TakeChoices& take_choices() {
  static TakeChoices choices;
  return choices;
}

// The name the open scene's choice is kept under: the name it was opened under.
std::string choice_scene(const AppRuntime& rt) { return rt.scene_name.value_or(rt.scene.name); }

// The open scene's actors of `id` (none, or more than one in a hand-written file).
std::vector<const core::Actor*> actors_of(const core::Scene& scene, std::uint32_t id) {
  std::vector<const core::Actor*> out;
  for (const core::Actor& a : scene.actors) {
    if (a.id == id) out.push_back(&a);
  }
  return out;
}

// A scene just read from its file keeps the choice made in it for the actors that are still the
// same, one actor under the id and the name the choice knows; another scene leaves it alone.
void choice_on_open(AppRuntime& rt) {
  take_choices().with(rt, [&](std::optional<TakeChoice>& choice) {
    if (!choice || choice->scene != choice_scene(rt)) return;
    std::erase_if(choice->actors, [&](const ChosenActor& c) {
      const auto now = actors_of(rt.scene, c.id);
      return now.size() != 1 || now.front()->name != c.name;
    });
  });
}

// Whichever path removed an actor, its tick goes with it: an actor added later with its id is a
// new actor. An actor renamed keeps its tick under its new name.
void choice_on_edit(AppRuntime& rt) {
  take_choices().with(rt, [&](std::optional<TakeChoice>& choice) {
    if (!choice || choice->scene != choice_scene(rt)) return;
    std::erase_if(choice->actors, [&](ChosenActor& c) {
      const auto now = actors_of(rt.scene, c.id);
      if (now.empty()) return true;
      c.name = now.front()->name;
      return false;
    });
  });
}

void install_scene(AppRuntime& rt, std::string_view name, core::Scene scene) {
  rt.scene = std::move(scene);
  rt.scene_name = std::string(name);
  choice_on_open(rt);
  // What is open now is what its file holds.
  rt.scene_dirty_since.reset();
  rt.scene_save_failed.reset();
  runtime_write_app_state(rt);
  base::log_info(kRuntimeLogTarget, "씬 '" + std::string(name) + "'을(를) 열었어요");
  runtime_push_workspace(rt);
}

}  // namespace

std::vector<std::uint32_t> runtime_take_actors(const AppRuntime& rt) {
  return take_choices().with(rt, [&](const std::optional<TakeChoice>& choice) {
    const bool chosen = choice && choice->scene == choice_scene(rt);
    std::vector<std::uint32_t> out;
    for (const core::Actor& a : rt.scene.actors) {
      if (!a.enabled) continue;
      if (chosen && std::none_of(choice->actors.begin(), choice->actors.end(),
                                 [&](const ChosenActor& c) { return c.id == a.id; })) {
        continue;
      }
      out.push_back(a.id);
    }
    return out;
  });
}

void runtime_choose_take_actors(AppRuntime& rt, const std::vector<std::uint32_t>& actors) {
  take_choices().with(rt, [&](std::optional<TakeChoice>& choice) {
    TakeChoice next{choice_scene(rt), {}};
    const bool same_scene = choice && choice->scene == next.scene;
    auto ticked_before = [&](std::uint32_t id) {
      return same_scene && std::any_of(choice->actors.begin(), choice->actors.end(),
                                       [id](const ChosenActor& c) { return c.id == id; });
    };
    for (const core::Actor& a : rt.scene.actors) {
      // A switched-off actor is not shown to be ticked: the tick it had in this scene's choice
      // stays for when it is switched on again.
      const bool ticked =
          a.enabled ? std::find(actors.begin(), actors.end(), a.id) != actors.end() : ticked_before(a.id);
      const bool listed =
          std::any_of(next.actors.begin(), next.actors.end(), [&](const ChosenActor& c) { return c.id == a.id; });
      if (ticked && !listed) next.actors.push_back(ChosenActor{a.id, a.name});
    }
    choice = std::move(next);
  });
}

void runtime_take_choice_scene_moved(const fs::path& scenes, std::string_view name,
                                     const std::optional<std::string>& new_name) {
  take_choices().with(scenes, [&](std::optional<TakeChoice>& choice) {
    if (!choice || core::scene_file_path(scenes, choice->scene) != core::scene_file_path(scenes, name)) return;
    if (new_name) {
      choice->scene = *new_name;
    } else {
      choice.reset();
    }
  });
}

namespace {

// Which scene a page's change was read from: a scene is known by an identity that its file keeps
// through the renames made here and loses when it is deleted, so another scene given the old name
// later is never taken for it. Kept for as long as the program runs, by scene file in each folder;
// the process's own token keeps an identity of an earlier run from matching one of this run.
class SceneIds {
 public:
  std::string id_of(const fs::path& file) {
    std::lock_guard lock(mu_);
    auto [it, added] = by_file_.try_emplace(file.lexically_normal().string());
    if (added) it->second = token() + "-" + std::to_string(++last_);
    return it->second;
  }
  std::optional<fs::path> file_of(std::string_view id) {
    std::lock_guard lock(mu_);
    for (const auto& [file, known] : by_file_) {
      if (known == id) return fs::path(file);
    }
    return std::nullopt;
  }
  void moved(const fs::path& from, const std::optional<fs::path>& to) {
    std::lock_guard lock(mu_);
    auto it = by_file_.find(from.lexically_normal().string());
    if (it == by_file_.end()) return;
    std::string id = std::move(it->second);
    by_file_.erase(it);
    if (to) by_file_.insert_or_assign(to->lexically_normal().string(), std::move(id));
  }

 private:
  static const std::string& token() {
    static const std::string t = [] {
      std::random_device rd;
      char text[17];
      std::snprintf(text, sizeof text, "%08x%08x", rd(), rd());
      return std::string(text);
    }();
    return t;
  }
  std::mutex mu_;
  std::map<std::string, std::string> by_file_;
  std::uint64_t last_ = 0;
};

SceneIds& scene_ids() {
  static SceneIds ids;
  return ids;
}

}  // namespace

std::string runtime_scene_id(const AppRuntime& rt) {
  return scene_ids().id_of(core::scene_file_path(rt.paths.scenes, choice_scene(rt)));
}

std::optional<std::string> runtime_scene_named(const fs::path& scenes, std::string_view id) {
  const std::optional<fs::path> file = scene_ids().file_of(id);
  if (!file) return std::nullopt;
  for (std::string& name : core::list_scene_names(scenes)) {
    if (core::scene_file_path(scenes, name).lexically_normal() == *file) return std::move(name);
  }
  return std::nullopt;
}

void runtime_scene_moved(const fs::path& scenes, std::string_view name, const std::optional<std::string>& new_name) {
  runtime_take_choice_scene_moved(scenes, name, new_name);
  std::optional<fs::path> to;
  if (new_name) to = core::scene_file_path(scenes, *new_name);
  scene_ids().moved(core::scene_file_path(scenes, name), to);
}

bool runtime_open_ends_take(const AppRuntime& rt, std::string_view name) {
  if (!rt.scene_name) return true;
  return core::scene_file_path(rt.paths.scenes, *rt.scene_name) !=
         core::scene_file_path(rt.paths.scenes, base::unicode::trim(name));
}

base::Result<std::optional<core::SavedTake>, std::string> runtime_open_scene(AppRuntime& rt, std::string_view name) {
  if (rt.settings_dirty_since) runtime_save_settings(rt);
  if (rt.scene_dirty_since) runtime_save_scene(rt);
  auto scene = runtime_read_scene(rt.paths, name);
  if (!scene) return base::unexpected(std::move(scene.error()));
  // Asked whether or not the status shows a recording yet: a start sent a moment ago belongs to
  // the scene it was sent in too, and without a recording the answer comes at once.
  std::optional<core::SavedTake> saved;
  if (runtime_open_ends_take(rt, name)) {
    base::OneshotReceiver<core::SavedTake> reply = runtime_request_recording_stop(rt.engine);
    saved = wait_recording_stop_reply(reply, rt.services.recording_stop_wait);
    if (saved) {
      base::log_info(kRuntimeLogTarget, "다른 씬을 열기 전에 녹화를 멈췄어요: " + saved->folder.string());
      rt.last_saved_take = saved_take_clone(*saved);
    }
  }
  install_scene(rt, base::unicode::trim(name), std::move(*scene));
  return saved;
}

base::Result<std::optional<core::SavedTake>, std::string> runtime_open_in_new(RuntimeSlot& slot,
                                                                              const core::DataPaths& paths,
                                                                              std::string_view name,
                                                                              RuntimeServices services) {
  // The open scene's pending changes go to its file before the new one is read, as a switch
  // inside the runtime does.
  if (slot) {
    if (slot->settings_dirty_since) runtime_save_settings(*slot);
    if (slot->scene_dirty_since) runtime_save_scene(*slot);
  }
  auto scene = runtime_read_scene(paths, name);
  if (!scene) return base::unexpected(std::move(scene.error()));
  // Settings that could not be saved go on in the new runtime (which reads the file) and are
  // saved from there; the shutdown tries once more first.
  std::optional<core::Settings> unsaved;
  if (slot && slot->settings_dirty_since) unsaved = slot->settings;
  std::optional<core::SavedTake> saved = runtime_shutdown(std::move(slot));
  auto rt = runtime_new(paths, std::move(services));
  if (!rt) return base::unexpected(std::move(rt.error()));
  if (saved) (*rt)->last_saved_take = saved_take_clone(*saved);
  install_scene(**rt, base::unicode::trim(name), std::move(*scene));
  if (unsaved) runtime_apply_settings(**rt, std::move(*unsaved));
  slot = std::move(*rt);
  return saved;
}

void runtime_apply_settings(AppRuntime& rt, core::Settings settings) {
  if (settings == rt.settings) return;
  rt.settings = std::move(settings);
  rt.settings_dirty_since = rt.services.clock->now();
  runtime_push_workspace(rt);
}

void runtime_apply_scene(AppRuntime& rt, core::Scene scene) {
  fill_default_controls(scene);
  if (scene == rt.scene) return;
  rt.scene = std::move(scene);
  choice_on_edit(rt);
  rt.scene_dirty_since = rt.services.clock->now();
  runtime_push_workspace(rt);
}

void runtime_push_workspace(AppRuntime& rt) {
  auto settings = std::make_shared<const core::Settings>(rt.settings);
  auto scene = std::make_shared<const core::Scene>(rt.scene);
  const std::vector<std::string> names = workspace_host_names(rt.settings, rt.scene);
  // The names go to the resolver only after this workspace reached the engine, so a table the
  // resolver hands over later always comes with these settings.
  rt.hosts->with_table([&](const core::HostTable& table) {
    core::cmd::Reconfigure command;
    command.settings = settings;
    command.scene = scene;
    command.hosts = table;
    rt.engine.send(std::move(command));
  });
  rt.hosts->refresh(names);
  runtime_sync_sources(rt);
}

void runtime_save_settings(AppRuntime& rt) {
  if (rt.settings_file_at_risk) {
    // The unreadable file is still where the settings go: it must be put aside before anything
    // is written over it.
    auto kept = core::put_aside_as_backup(rt.paths.settings);
    if (!kept && exists_or_link(rt.paths.settings)) {
      save_failed(rt, rt.settings_save_failed, "설정을 저장하지 못했어요: " + kept.error().message());
      return;
    }
    rt.settings_file_at_risk = false;
    if (kept) base::log_warn(kRuntimeLogTarget, "읽지 못한 설정 파일을 " + kept->string() + "(으)로 옮겨 뒀어요");
  }
  auto saved = core::settings_save(rt.paths.settings, rt.settings);
  if (!saved) {
    save_failed(rt, rt.settings_save_failed, "설정을 저장하지 못했어요: " + saved.error().text());
    return;
  }
  save_succeeded(rt.settings_dirty_since, rt.settings_save_failed, "설정을 저장했어요");
}

void runtime_save_scene(AppRuntime& rt) {
  const std::string name = rt.scene_name ? *rt.scene_name : rt.scene.name;
  if (base::unicode::trim(name).empty()) {
    // A scene without a name has no file to go to.
    rt.scene_dirty_since.reset();
    rt.scene_save_failed.reset();
    return;
  }
  const fs::path path = core::scene_file_path(rt.paths.scenes, name);
  if (!rt.scene_name && exists_or_link(path)) {
    // This scene never came from that file (a new runtime, or one whose scene could not be
    // opened): whatever lies there is kept aside, never replaced.
    auto kept = core::put_aside_as_backup(path);
    if (kept) {
      base::log_warn(kRuntimeLogTarget, "씬 파일 " + path.string() + "을(를) " + kept->string() + "(으)로 옮겨 뒀어요");
    } else {
      // Not adopting the name either: the next save must not replace that file.
      save_failed(rt, rt.scene_save_failed, "씬을 저장하지 못했어요: " + kept.error().message());
      return;
    }
  }
  auto saved = core::scene_save(path, rt.scene);
  if (saved) {
    save_succeeded(rt.scene_dirty_since, rt.scene_save_failed, "씬을 저장했어요");
  } else {
    save_failed(rt, rt.scene_save_failed, "씬을 저장하지 못했어요: " + saved.error().text());
  }
  rt.scene_name = name;
  runtime_write_app_state(rt);
}

std::vector<std::string_view> runtime_failed_saves(const AppRuntime& rt) {
  std::vector<std::string_view> out;
  if (rt.settings_dirty_since && rt.settings_save_failed) out.emplace_back("settings");
  if (rt.scene_dirty_since && rt.scene_save_failed) out.emplace_back("scene");
  return out;
}

void runtime_write_app_state(AppRuntime& rt) {
  (void)core::app_state_file_save(rt.paths.state, core::AppStateFile{rt.scene_name});
}

std::optional<std::string> runtime_reconnect_source(AppRuntime& rt, std::string_view key) {
  const core::Settings& s = rt.settings;
  bool wanted = false;
  if (key == "face") {
    rt.face_source.reset();
    rt.facecam_source.reset();
    wanted = s.face.enabled;
  } else if (key == "vicon") {
    rt.vicon_source.reset();
    wanted = s.vicon.enabled;
  } else if (key == "vmc_in") {
    runtime_restart_listeners(rt);
    wanted = s.vmc_in.enabled && !s.vmc_in.listeners.empty();
  } else if (key == "chingmu") {
    rt.chingmu_source.reset();
    wanted = s.chingmu.enabled;
  } else if (key == "fingers") {
    rt.fingers_source.reset();
    wanted = s.fingers.enabled;
  } else if (key == "optitrack") {
    rt.optitrack_source.reset();
    wanted = s.optitrack.enabled;
  } else {
    // Nothing was reconnected: no answer of success, as the API's.
    return "'" + base::utf8_lossy(key) + "' 소스는 없어요.";
  }
  runtime_sync_sources(rt);
  // What runs now, whatever asked for it (ChingMu also runs for Rigwise's actors).
  bool running = false;
  if (key == "face") {
    running = rt.face_source.has_value() || rt.facecam_source.has_value();
  } else if (key == "vicon") {
    running = rt.vicon_source.has_value();
  } else if (key == "vmc_in") {
    running = rt.vmc_in_source.has_value();
  } else if (key == "chingmu") {
    running = rt.chingmu_source.has_value();
  } else if (key == "fingers") {
    running = rt.fingers_source.has_value();
  } else {
    running = rt.optitrack_source.has_value();
  }
  if (running) return std::nullopt;
  const std::string name(key);
  if (!wanted) return name + " 소스가 꺼져 있어서 다시 연결하지 않았어요. 설정에서 먼저 켜 주세요.";
  return name + " 소스를 시작하지 못했어요. 로그를 확인해 주세요.";
}

}  // namespace plimo::app
