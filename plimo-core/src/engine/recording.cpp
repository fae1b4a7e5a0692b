#include "engine/recording.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "plimo/base/float_text.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/core/config/json_file.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/recording/take_manifest.hpp"

namespace plimo::core {

namespace fs = std::filesystem;

namespace detail {

// The compact UTC stamp of `t`; instants before 1970 read as 1970-01-01 00:00:00.
std::string utc_compact_at(std::time_t t) {
  if (t < 0) t = 0;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace detail

namespace {

// "60" rather than "60.0": the rate reads as a plain number in the log line.
std::string fps_text(float fps) {
  std::string s = base::f32_to_json(fps);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

float clamp_fps(float fps) {
  if (!(fps > 0.0f)) return 60.0f;  // 0, negative and NaN alike
  return std::clamp(fps, 1.0f, 240.0f);
}

bool path_taken(const fs::path& p) {
  std::error_code ec;
  // symlink_status: a dangling link still occupies the name.
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// The longest file name the file system holding folder takes (folder may not exist yet).
std::size_t name_max_for(const fs::path& folder) {
  fs::path p = folder.empty() ? fs::path(".") : folder;
  std::error_code ec;
  while (!fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  const long v = ::pathconf(p.c_str(), _PC_NAME_MAX);
  return v > 0 ? static_cast<std::size_t>(v) : 255;
}

// The longest temporary name a save of the manifest can use (largest pid and counter).
std::string longest_manifest_temp(const fs::path& manifest) {
  return temp_file_name(manifest, 99999999L, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

std::string recording_track_file_name(const std::string& actor_name, std::uint32_t id) {
  return safe_file_stem(actor_name) + "_" + std::to_string(id) + ".ptk";
}

std::optional<std::string> take_names_problem(const fs::path& folder, const std::vector<TakeTrackName>& tracks) {
  const std::size_t name_max = name_max_for(folder.parent_path());
  // The whole path must stay below the system's limit too, with its terminating NUL.
  auto fits = [&](const std::string& name) {
    return name.size() <= name_max && (folder / name).native().size() < PATH_MAX;
  };
  const fs::path manifest = take_manifest_path(folder);
  const std::string folder_name = folder.filename().string();
  if (folder_name.size() > name_max || !fits(manifest.filename().string()) || !fits(longest_manifest_temp(manifest))) {
    return "녹화 이름이 너무 길어서 녹화 파일을 만들 수 없어요: " + folder.string();
  }
  for (const TakeTrackName& t : tracks) {
    const fs::path final_path = folder / t.file;
    for (const fs::path& p : {final_path, ptk_raw_path(final_path), ptk_gztmp_path(final_path)}) {
      if (!fits(p.filename().string())) {
        return "액터 '" + t.actor + "'의 이름이 너무 길어서 녹화 파일을 만들 수 없어요";
      }
    }
  }
  return std::nullopt;
}

std::string utc_now_compact() { return detail::utc_compact_at(std::time(nullptr)); }

fs::path take_dir_for_recording(const fs::path& root, const std::string& take_name) {
  const std::string stem = safe_file_stem(take_name);
  fs::path candidate = root / stem;
  for (unsigned long n = 2; path_taken(candidate); ++n) {
    candidate = root / (stem + "-" + std::to_string(n));
  }
  return candidate;
}

base::Status<std::string> engine_prepare_recording(cmd::StartRecording& command, const Scene& scene,
                                                   const fs::path& default_take_dir) {
  auto refuse = [&command](const std::string& why) -> base::Status<std::string> {
    base::log_error(kEngineLogTarget, why);
    if (command.started) (void)command.started->send(base::unexpected(why));
    return base::unexpected(why);
  };
  const fs::path root = command.folder ? *command.folder : default_take_dir;
  std::string name =
      base::unicode::trim(command.name).empty() ? scene.name + "_" + utc_now_compact() : std::move(command.name);

  // Two actors with one id would write one track file twice: the second performer's take would
  // be lost.
  if (auto problem = take_actors_problem(scene, command.actors)) return refuse(*problem);

  const fs::path folder = take_dir_for_recording(root, name);

  std::vector<std::uint32_t> ids;
  if (!command.actors.empty()) {
    // A repeated id would open two tracks on one file; the first mention keeps its place.
    for (std::uint32_t id : command.actors) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  } else {
    for (const Actor& a : scene.actors) {
      if (a.enabled) ids.push_back(a.id);
    }
  }

  // Every name the take will need is checked now: a name the file system refuses later would
  // lose the manifest or a whole track without the user knowing.
  std::vector<TakeTrackName> names;
  for (std::uint32_t id : ids) {
    for (const Actor& a : scene.actors) {
      if (a.id == id) names.push_back({a.name, recording_track_file_name(a.name, id)});
    }
  }
  if (auto problem = take_names_problem(folder, names)) return refuse(*problem);

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return refuse("녹화 폴더 " + folder.string() + "을(를) 만들지 못했어요: " + ec.message());

  // The empty folder stays behind when the writer cannot start.
  auto writer = session_writer_spawn(folder, scene.name);
  if (!writer) return refuse(writer.error());

  command.prepared.emplace(PreparedTake{std::move(name), folder, std::move(ids), std::move(writer).value()});
  return base::Ok{};
}

namespace {

// A take made ready that the engine did not start: its writer ends with nothing written and the
// folder made for it is removed once empty, on a thread of their own.
void discard_prepared_take(EngineState& state, PreparedTake&& take) {
  take.writer.sender.reset();
  auto job = std::make_shared<PreparedTake>(std::move(take));
  auto thread = base::NamedThread::spawn(
      std::string(kRecSaveThreadName),
      [job] {
        if (job->writer.thread.joinable()) job->writer.thread.join();
        std::error_code ec;
        fs::remove(job->folder, ec);  // only an empty folder goes
      },
      kRecThreadStack);
  if (thread) {
    state.save_threads.push_back(std::move(thread).value());
  } else if (job->writer.thread.joinable()) {
    state.save_threads.push_back(std::move(job->writer.thread));
  }
}

}  // namespace

void engine_install_recording(EngineState& state, cmd::StartRecording&& command) {
  auto refuse = [&command](std::string why) {
    if (command.started) (void)command.started->send(base::unexpected(std::move(why)));
  };
  if (!command.prepared) return;  // nothing was made ready; the reply goes unanswered
  if (state.recording) {
    base::log_warn(kEngineLogTarget, "이미 녹화 중이에요");
    refuse("이미 녹화 중이에요");
    discard_prepared_take(state, std::move(*command.prepared));
    return;
  }
  PreparedTake& take = *command.prepared;
  const float fps = clamp_fps(command.fps);

  base::log_info(kEngineLogTarget, "녹화를 시작했어요: '" + take.name + "' -> " + take.folder.string() + " (액터 " +
                                       std::to_string(take.actors.size()) + "명, " + fps_text(fps) + " fps)");

  const MonoTime now = state.clock->now();
  ActiveRecording rec{.writer = std::move(take.writer),
                      .name = std::move(take.name),
                      .tracks = {},
                      .folder = take.folder,
                      .body_scratch = {},
                      .blend_scratch = {},
                      .finger_scratch = {},
                      .prop_scratch = {},
                      .last_error = std::nullopt,
                      .started_at = now,
                      .next_sample_at = now,
                      .interval = std::chrono::round<Nanos>(std::chrono::duration<double>(1.0 / fps)),
                      .slot = 0,
                      .waiting = false,
                      .frames = 0,
                      .fps = fps,
                      .channels = command.channels == 0 ? kChannelsAll : command.channels};
  rec.tracks.reserve(take.actors.size());
  for (std::uint32_t id : take.actors) {
    RecordingTrack t;
    t.state = TrackPending{now};
    t.actor = id;
    t.slot = rec.tracks.size();
    rec.tracks.push_back(std::move(t));
  }
  state.recording.emplace(std::move(rec));
  if (command.started) (void)command.started->send(take.folder);
}

void engine_start_recording(EngineState& state, cmd::StartRecording&& command) {
  if (!command.prepared) {
    // Checked first here, so a refused start makes no folder.
    if (state.recording) {
      base::log_warn(kEngineLogTarget, "이미 녹화 중이에요");
      if (command.started) (void)command.started->send(base::unexpected(std::string("이미 녹화 중이에요")));
      return;
    }
    // The running actors name the tracks as the scene does; ones only they know are named
    // without joining the default set of enabled actors.
    Scene scene = state.scene;
    for (const ActorRuntime& a : state.actors) {
      if (std::any_of(scene.actors.begin(), scene.actors.end(), [&](const Actor& s) { return s.id == a.actor.id; })) {
        continue;
      }
      Actor named = a.actor;
      named.enabled = false;
      scene.actors.push_back(std::move(named));
    }
    if (!engine_prepare_recording(command, scene, state.default_take_dir)) return;
  }
  engine_install_recording(state, std::move(command));
}

void engine_stop_recording(EngineState& state, std::optional<base::OneshotSender<SavedTake>> reply) {
  std::optional<ActiveRecording> rec = std::move(state.recording);
  state.recording.reset();
  if (!rec) return;  // `reply` goes out of scope unanswered

  const MonoTime now = state.clock->now();
  const Nanos elapsed = now > rec->started_at ? Nanos(now - rec->started_at) : Nanos::zero();
  const double duration_ms = static_cast<double>(elapsed.count()) / 1e6;

  base::log_info(kEngineLogTarget, "녹화 '" + rec->name + "'을(를) 멈췄어요. 파일을 저장하는 중이에요");

  // Reap saves that are done; the others keep running and are joined at engine end.
  for (base::NamedThread& t : state.save_threads) {
    if (t.finished() && t.joinable()) t.join();
  }
  std::erase_if(state.save_threads, [](const base::NamedThread& t) { return !t.joinable(); });

  // Held here as well as by the thread body, so a failed start gives the writer back instead of
  // dropping it on this thread (dropping a writer waits for it to finish the take).
  // An actor that no frame came for gets no file: the take's answer names it.
  std::vector<std::string> without_file;
  for (const RecordingTrack& t : rec->tracks) {
    if (t.frames > 0) continue;
    auto a = std::find_if(state.actors.begin(), state.actors.end(),
                          [&](const ActorRuntime& r) { return r.actor.id == t.actor; });
    without_file.push_back(a != state.actors.end() ? a->actor.name : "액터 " + std::to_string(t.actor));
  }
  std::vector<RecLeftOut> left_out;
  for (RecordingTrack& t : rec->tracks) {
    if (!t.left_out.empty()) left_out.push_back(RecLeftOut{t.slot, std::move(t.left_out_names), std::move(t.left_out)});
  }
  auto job = std::make_shared<RecSaveStart>(RecSaveStart{std::move(rec->writer), std::move(reply), rec->name,
                                                         duration_ms, std::move(without_file), std::move(left_out)});
  auto thread = base::NamedThread::spawn(
      std::string(kRecSaveThreadName), [job] { rec_save_thread_main(std::move(*job)); }, kRecThreadStack);
  if (thread) {
    state.save_threads.push_back(std::move(thread).value());
    return;
  }
  base::log_error(kEngineLogTarget, "녹화 저장 스레드를 시작하지 못했어요: " + thread.error());
  // Closing the queue without a stop lets the writer finish the take on its own; its thread is
  // joined with the save threads at engine end.
  job->reply.reset();
  job->writer.sender.reset();
  if (job->writer.thread.joinable()) state.save_threads.push_back(std::move(job->writer.thread));
}

}  // namespace plimo::core
