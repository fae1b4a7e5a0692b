// The recording, playback, take and live-view commands.
#include "plimo/app/commands/take_commands.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "plimo/app/api/routes/recording.hpp"
#include "plimo/app/api/routes/scenes.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/app/common/paths.hpp"
#include "plimo/app/runtime/gui/takes.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/runtime_assist.hpp"
#include "plimo/app/runtime/take_view.hpp"
#include "plimo/app/runtime/views/app_views.hpp"
#include "plimo/app/runtime/views/player_cmd.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::app::commands {

namespace fs = std::filesystem;

namespace {

// What the engine says when a take already runs.
constexpr std::string_view kEngineAlreadyRecording = "이미 녹화 중이에요";
// What runtime_start_playback says while a take is being recorded.
constexpr std::string_view kRecordingRefusal = "녹화 중에는 재생할 수 없어요.";

// Commands that cannot work without a runtime share this refusal, so the page reads one text for
// an empty slot.
CommandResult no_scene() { return base::unexpected(std::string(kNoSceneOpen)); }

// Turns text written by a json::Writer back into the value a command answers with. A parse error
// becomes the command's error text.
CommandResult parsed(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return base::unexpected(v.error().text());
  return std::move(*v);
}

// Tells by exact bytes whether the name carries the suffix, so upper and lower case differ.
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test has to come first: the sizes are unsigned, so for a shorter text the subtraction
  // would wrap and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// JSON has no NaN or infinity, so a time that is not finite is written as null and the text stays
// parseable.
void time_json(json::Writer& w, double v) {
  if (std::isfinite(v)) {
    w.f64(v);
  } else {
    w.null();
  }
}

void texts_json(json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const std::string& t : texts) w.string(t);
  w.end_array();
}

// Works in two stages. Under the slot's lock the runtime is asked to start and hands back a
// receiver; the lock is then released and the engine's verdict is awaited on that receiver. Name
// and actors are moved into the request, so they cannot be used after it.
CommandResult recording_start(AppState& s, std::string name, std::vector<std::uint32_t> actors, float fps) {
  // Declared outside the block so that it outlives the guard and can be waited on without the
  // lock.
  base::OneshotReceiver<RecordingStartVerdict> verdict_rx;
  {
    api::RuntimeGuard slot = s.lock_runtime();
    if (!*slot) return no_scene();
    auto started = runtime_start_recording(**slot, std::move(name), std::move(actors), fps);
    if (!started) return base::unexpected(std::move(started).error());
    verdict_rx = std::move(*started);
  }
  // The engine's verdict, waited for without the slot: a take it refused is no success.
  auto verdict = verdict_rx.recv_timeout(api::kStartRecordingVerdictWait);
  // The outer test asks whether a verdict came within the wait, the one below what the verdict
  // says.
  if (!verdict) return base::unexpected(std::string(kRecordingNotStarted));
  if (!*verdict) {
    // Compared letter for letter: if the engine's wording and the constant drift apart, this case
    // falls through to the general text below.
    if (verdict->error() == kEngineAlreadyRecording) return base::unexpected(std::string(kAlreadyRecording));
    return base::unexpected(std::string(kRecordingNotStartedBecause) + verdict->error());
  }
  // A null value stands for success with nothing to tell.
  return json::Value();
}

// Asks for the stop under the lock, waits for the saved take without it, then locks again to note
// the take in the runtime. The wait can be long, and other users of the slot must be able to go on
// meanwhile.
CommandResult recording_stop(AppState& s) {
  bool was_recording = false;
  base::OneshotReceiver<core::SavedTake> reply;
  {
    api::RuntimeGuard slot = s.lock_runtime();
    if (!*slot) return no_scene();
    // Read before the stop is requested and under the same guard, so it tells the state the user's
    // stop met. It decides below whether a missing take is an error.
    was_recording = api::api_recording_active(**slot);
    reply = runtime_request_recording_stop((*slot)->engine);
  }
  std::optional<core::SavedTake> saved = wait_recording_stop_reply(reply);
  // No take came back. If one was running, that is a failure to report; if none was, there was
  // nothing to stop and the answer is null.
  if (!saved) {
    if (was_recording) return base::unexpected(std::string(kTakeNotReturned));
    return json::Value();
  }
  {
    // The slot was free during the wait, so the runtime may be gone by now and is tested again.
    // Without it the take is still answered, just not remembered.
    api::RuntimeGuard slot = s.lock_runtime();
    // A clone, because the original is still needed for the checks and the answer below.
    if (*slot) (*slot)->last_saved_take = saved_take_clone(*saved);
  }
  // A take of which no file could be written is a failed save, not a saved take.
  if (saved->files.empty() && !saved->errors.empty()) {
    // Quotes the first error alone. A take with at least one file does not come here, even when
    // other files failed.
    return base::unexpected(std::string(kTakeNotSaved) + saved->errors.front());
  }
  return saved_take_to_command_value(saved);
}

// Checks the path before it takes a lock, starts playback under the slot's lock, and notes the
// path once the start has succeeded.
CommandResult take_play(AppState& s, const std::string& path) {
  if (auto refusal = take_path_refusal(path)) return base::unexpected(std::move(*refusal));
  {
    api::RuntimeGuard slot = s.lock_runtime();
    if (!*slot) return no_scene();
    // A take whose start the engine has not shown yet is being recorded as well.
    if (api::api_recording_start_pending()) return base::unexpected(std::string(kRecordingRefusal));
    auto started = runtime_start_playback(**slot, path);
    if (!started) return base::unexpected(std::move(started).error());
  }
  {
    // Reached after a successful start, so a refused one leaves the earlier path in place. The
    // slot's guard has ended by now: the two locks are not held together, and playback_stop keeps
    // to that as well, though it takes them in the other order.
    api::PlaybackTakeGuard take = s.lock_playback_take();
    *take = fs::path(path);
  }
  return json::Value();
}

// Forgets the noted take first, then stops playback in the runtime. With no scene open the path is
// cleared all the same, and the answer is the refusal.
CommandResult playback_stop(AppState& s) {
  {
    api::PlaybackTakeGuard take = s.lock_playback_take();
    take->reset();
  }
  api::RuntimeGuard slot = s.lock_runtime();
  if (!*slot) return no_scene();
  AppRuntime& rt = **slot;
  rt.playback_tracks.clear();
  // Must be read before the reset below, after which the handle is empty.
  const bool was_playing = rt.playback.has_value();
  // Dropping the handle stops the player thread.
  rt.playback.reset();
  // Sent after the player is gone, and just when there was one: a stop with nothing playing leaves
  // the engine's targets untouched.
  if (was_playing) rt.engine.send(core::cmd::SetPlaybackTargets{std::nullopt});
  return json::Value();
}

// Translates the page's command into the core's, has the runtime judge it, and passes it on if
// there is no objection. Judging and sending share one guard, so the runtime cannot be swapped
// between the two.
CommandResult player_cmd(AppState& s, views::PlayerCmdDto cmd) {
  api::RuntimeGuard slot = s.lock_runtime();
  if (!*slot) return no_scene();
  core::PlayerCommand command = views::player_command_from_dto(std::move(cmd));
  if (auto problem = runtime_player_command_problem(**slot, command)) return base::unexpected(std::move(*problem));
  runtime_player_command(**slot, std::move(command));
  return json::Value();
}

// Hands the wish to the engine and answers without asking for a reply, so null means sent, not yet
// carried out.
CommandResult output_set_paused(AppState& s, bool paused) {
  api::RuntimeGuard slot = s.lock_runtime();
  if (!*slot) return no_scene();
  (*slot)->engine.send(core::cmd::SetOutputPaused{paused});
  return json::Value();
}

// Takes the folder from the runtime's settings under the lock and scans it after the guard has
// ended, so that reading the disk does not hold up other users of the slot.
CommandResult takes_list(AppState& s) {
  fs::path folder;
  {
    api::RuntimeGuard slot = s.lock_runtime();
    if (!*slot) return no_scene();
    folder = recordings_dir((*slot)->paths, (*slot)->settings.recording.dir);
  }
  json::Array out;
  for (TakeListEntry& e : takes_scan(folder)) {
    json::Object o;
    // Room for the seven keys an entry can have; "lost" is the one that may be left out.
    o.reserve(7);
    o.insert_or_assign("path", std::move(e.path));
    o.insert_or_assign("name", std::move(e.name));
    o.insert_or_assign("kind", std::move(e.kind));
    o.insert_or_assign("modified", e.modified);
    json::Array tracks;
    for (std::string& t : e.tracks) tracks.emplace_back(std::move(t));
    o.insert_or_assign("tracks", std::move(tracks));
    // A length that is not finite becomes null, since JSON has no number for it.
    o.insert_or_assign("duration_ms", std::isfinite(e.duration_ms) ? json::Value(e.duration_ms) : json::Value());
    // The key is missing, not empty, when the take lost nothing.
    if (!e.lost.empty()) o.insert_or_assign("lost", take_lost_to_value(e.lost));
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

// Works from the file alone and needs no open scene. The curves are written as text by
// take_curves_to_json and parsed again, which keeps that function the one place that sets their
// JSON form.
CommandResult take_curves(const std::string& path, std::uint64_t track, const std::vector<std::string>& channels,
                          std::uint64_t max_points) {
  if (auto refusal = take_path_refusal(path)) return base::unexpected(std::move(*refusal));
  // The loader takes the channels before the track, the other way round from this function's
  // parameters.
  auto curves = take_curves_load(path, channels, track, max_points);
  if (!curves) return base::unexpected(std::move(curves).error());
  return parsed(take_curves_to_json(*curves));
}

// Gives one object for each result, {"Ok": report} or {"Err": text}, in the order of the results.
// One failed file therefore does not fail the command or hide the files that worked.
json::Value bvh_results_value(const std::vector<BvhExportResult>& results) {
  json::Array out;
  out.reserve(results.size());
  for (const BvhExportResult& r : results) {
    json::Object o;
    if (r) {
      o.insert_or_assign("Ok", export_report_text(*r));
    } else {
      o.insert_or_assign("Err", r.error());
    }
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

// A name that is no take file is the one failure of its export.
json::Value refused_export(std::string text) {
  // Same form as bvh_results_value with a single failed entry, [{"Err": "..."}], so the caller
  // reads a refusal and a failed export alike.
  json::Object o;
  o.insert_or_assign("Err", std::move(text));
  json::Array out;
  out.emplace_back(std::move(o));
  return json::Value(std::move(out));
}

// A refused path is answered as a successful command whose value holds the failure, unlike
// take_play and take_curves, which answer it as an error.
CommandResult export_bvh(const std::string& path) {
  if (auto refusal = take_path_refusal(path)) return refused_export(std::move(*refusal));
  return bvh_results_value(take_export_bvh(path));
}

CommandResult export_fbx(const std::string& path, const std::optional<std::string>& character) {
  if (auto refusal = take_path_refusal(path)) return refused_export(std::move(*refusal));
  std::optional<fs::path> chosen;
  // Stays empty when no character was given, which leaves the choice to the exporter.
  if (character) chosen = fs::path(*character);
  return export_result_to_value(take_export_fbx(path, chosen));
}

CommandResult export_anim(const std::string& path, const std::optional<std::string>& mesh_path) {
  if (auto refusal = take_path_refusal(path)) return refused_export(std::move(*refusal));
  return export_result_to_value(take_export_anim(path, mesh_path.value_or(std::string())));
}

// Needs no open scene: a first start, with no scene yet, is when users import. Without one the
// data folder's files take what came in. Settings that changed are taken as a settings change is,
// the local API's listener included.
CommandResult import_legacy(AppState& s, api::ApiServer* api, const std::string& dir) {
  // Read before the slot is locked, so a folder that cannot be read costs the other users of the
  // runtime nothing.
  auto read = legacy_folder_read(dir);
  if (!read) return base::unexpected(std::move(read.error()));
  // Optional because the result is made inside the locked block and used after it.
  std::optional<base::Result<LegacyImportReport, std::string>> report;
  bool in_runtime = false;
  {
    // Held for the whole import: the tick and every other user wait until it is done.
    api::RuntimeGuard slot = s.lock_runtime();
    AppRuntime* rt = (*slot).get();
    // Kept as a flag because the pointer must not be used once the guard has ended.
    in_runtime = rt != nullptr;
    report.emplace(legacy_folder_import(rt != nullptr ? rt->paths : s.paths, rt, std::move(*read), false));
  }
  if (!*report) return base::unexpected(std::move(report->error()));
  LegacyImportReport& done = **report;
  // A scene that was written opens in the runtime: a running take ends first, waited for without
  // the lock. With no scene written the take goes on.
  if (in_runtime && !done.scene_names.empty()) {
    // Gets a way to lock instead of a held lock, so it can take and release the slot around its
    // own wait.
    std::optional<core::SavedTake> ended = api::end_take_before_scene_change([&s] { return s.lock_runtime(); });
    api::RuntimeGuard slot = s.lock_runtime();
    // The runtime may have closed during that wait, so the slot is tested again.
    if (*slot) legacy_import_open(**slot, done);
    // A take already noted in the report is kept; the one ended here fills the place only if it is
    // empty.
    if (ended && !done.ended_take) done.ended_take = std::move(ended);
  }
  // Needs both a listener to change and an API section in the report, and runs after the locks are
  // released.
  if (api != nullptr && done.api) api_server_apply(*api, *done.api);
  json::Array out;
  for (std::string& l : done.notes) out.emplace_back(std::move(l));
  // The answer is one flat list of texts: notes first, then the summary, then the details.
  out.emplace_back(legacy_import_summary(dir, done));
  for (std::string& l : legacy_import_details(done)) out.emplace_back(std::move(l));
  return json::Value(std::move(out));
}

// Counts open live views up and down, so one view closing does not switch off another that is
// still open.
CommandResult viewer_live(AppState& s, bool on) {
  if (on) {
    s.live_views.fetch_add(1);
  } else {
    std::uint64_t n = s.live_views.load();
    // Takes one off unless the count is already 0, where an unsigned subtraction would wrap to
    // 18446744073709551615. A failed exchange loads the current count into n: if n was 1 and
    // another thread took it to 0 first, n becomes 0 and the loop ends.
    while (n > 0 && !s.live_views.compare_exchange_weak(n, n - 1)) {
    }
  }
  return json::Value();
}

// A plain flag, not a count as in viewer_live: the last call decides.
CommandResult page_unsaved(AppState& s, bool on) {
  s.page_unsaved.store(on);
  return json::Value();
}

// An optional argument left out is held as another alternative of the variant, so whatever is not
// a string reads as none.
std::optional<std::string> optional_text(const ArgValue& v) {
  if (const std::string* t = std::get_if<std::string>(&v)) return *t;
  return std::nullopt;
}

}  // namespace

// Gives nothing when the path names a take file and the refusal text when it does not. It judges
// the name alone and does not look at the disk: "/a/x.ptk" passes, while "/a/.ptk" is refused
// because its name is no longer than the ending, 4 against 4.
std::optional<std::string> take_path_refusal(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::string_view suffix : {std::string_view(".ptk"), std::string_view(".ptks"), std::string_view(".ptk.raw")}) {
    // A bare ending is no file name.
    if (name.size() > suffix.size() && ends_with(name, suffix)) return std::nullopt;
  }
  // Names the whole path as it was given, not just the part that was tested.
  return std::string(kNotTakeFile) + std::string(path);
}

// Writes the keys in a fixed order in compact form. Times go through time_json, so start, end and
// bucket may be null.
std::string take_curves_to_json(const TakeCurves& c) {
  std::string out;
  // A starting guess that saves regrowth, 896 bytes for 10 series; longer text still fits, as the
  // string grows.
  out.reserve(256 + c.series.size() * 64);
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("track");
  w.string(c.track);
  w.key("frames");
  w.u64(c.frames);
  w.key("start_ms");
  time_json(w, c.start_ms);
  w.key("end_ms");
  time_json(w, c.end_ms);
  w.key("bucket_ms");
  time_json(w, c.bucket_ms);
  w.key("bones");
  texts_json(w, c.bones);
  w.key("blendshapes");
  texts_json(w, c.blendshapes);
  w.key("fingers");
  texts_json(w, c.fingers);
  w.key("props");
  texts_json(w, c.props);
  // No key is written here while the object is open, so the helper has to write its own.
  views::take_curve_series_to_json(w, c.series);
  w.end_object();
  return out;
}

CommandResult take_actors(AppState& s) {
  api::RuntimeGuard slot = s.lock_runtime();
  if (!*slot) return no_scene();
  json::Array out;
  for (std::uint32_t id : runtime_take_actors(**slot)) out.emplace_back(id);
  return json::Value(std::move(out));
}

// Stores the choice and then reads the actors back from the runtime, so the answer is what the
// runtime reports and not an echo of the request.
CommandResult take_actors_set(AppState& s, const std::vector<std::uint32_t>& actors) {
  {
    api::RuntimeGuard slot = s.lock_runtime();
    if (!*slot) return no_scene();
    runtime_choose_take_actors(**slot, actors);
  }
  // take_actors locks the slot itself, so the guard above has to end first.
  return take_actors(s);
}

// Runs the command if its name is one of this group's and gives nullopt otherwise, which lets the
// caller try elsewhere. Arguments are taken by position and type: at() and std::get throw on a
// mismatch, so the indexes and types here must follow the command table.
std::optional<CommandResult> take_command(Call& c) {
  const std::string_view n = c.spec.name;
  AppState& s = c.registry.s();
  if (n == "recording_start") {
    return recording_start(s, c.text(0), std::get<std::vector<std::uint32_t>>(std::move(c.args.at(1))),
                           std::get<float>(c.args.at(2)));
  }
  if (n == "recording_stop") return recording_stop(s);
  if (n == "take_actors") return take_actors(s);
  if (n == "take_actors_set") return take_actors_set(s, std::get<std::vector<std::uint32_t>>(c.args.at(0)));
  if (n == "take_play") return take_play(s, c.text(0));
  if (n == "playback_stop") return playback_stop(s);
  if (n == "player_cmd") return player_cmd(s, std::get<views::PlayerCmdDto>(std::move(c.args.at(0))));
  if (n == "output_set_paused") return output_set_paused(s, std::get<bool>(c.args.at(0)));
  if (n == "takes_list") return takes_list(s);
  if (n == "take_curves") {
    return take_curves(c.text(0), std::get<std::uint64_t>(c.args.at(1)),
                       std::get<std::vector<std::string>>(c.args.at(2)), std::get<std::uint64_t>(c.args.at(3)));
  }
  if (n == "export_bvh") return export_bvh(c.text(0));
  if (n == "export_fbx") return export_fbx(c.text(0), optional_text(c.args.at(1)));
  if (n == "export_anim") return export_anim(c.text(0), optional_text(c.args.at(1)));
  if (n == "import_legacy") {
    // The shared pointer is held for the whole call, so the server outlives the raw pointer passed
    // on, which may be null.
    const std::shared_ptr<api::ApiServer> api = c.registry.api();
    return import_legacy(s, api.get(), c.text(0));
  }
  if (n == "viewer_live") return viewer_live(s, std::get<bool>(c.args.at(0)));
  if (n == "page_unsaved") return page_unsaved(s, std::get<bool>(c.args.at(0)));
  return std::nullopt;
}

}  // namespace plimo::app::commands
