// The live face-tracking run: one camera or video file, the four models, the tracker, and one
// turn per frame that answers registrations, follows the refinement model, hands registered
// persons' faces on, feeds a calibration and the preview, and publishes the status.
#include "plimo/facecam/live.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <utility>

#include "live_internal.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/facecam/calibration_feed.hpp"
#include "plimo/facecam/cameras.hpp"
#include "plimo/facecam/identity_ops.hpp"
#include "plimo/facecam/ort.hpp"
#include "plimo/facecam/preview.hpp"
#include "plimo/facecam/refine.hpp"
#include "plimo/facecam/runtime_dir.hpp"
#include "plimo/facecam/runtime_install.hpp"
#include "plimo/platform/dynlib.hpp"

namespace plimo::facecam {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;

// Longest wait for a frame in one turn. With a silent camera the loop still comes round about
// every 100 ms, so stops and registrations are answered.
constexpr auto kFrameWait = std::chrono::milliseconds(100);
// Counted from the last frame, or from the start or a camera switch if none has come since. The
// message in turns() spells out the 5 seconds itself, so change both together.
constexpr auto kNoFrameLimit = std::chrono::seconds(5);
constexpr auto kStatusEvery = std::chrono::milliseconds(150);
constexpr std::uint64_t kStoreSaveSeconds = 5;
constexpr std::uint64_t kSmallFaceSeconds = 8;
constexpr float kSmallFacePx = 100.0f;
constexpr std::uint32_t kUpgradeHeight = 2160;

// One run of the models at a time in the process.
std::mutex& ort_run_mutex() {
  // Allocated once and never freed, so a run still going while the process exits never meets a
  // destroyed mutex.
  static std::mutex* m = new std::mutex();
  return *m;
}

base::Status<std::string> fail(std::string text) { return base::unexpected(std::move(text)); }

// A model whose outputs are not what its stage reads is the wrong file: it is marked like a
// model that does not load, so the runtime shows it cannot run until a download replaces it.
std::string model_failure(const std::filesystem::path& runtime, std::string error) {
  // The cause is recognised by the wording of the error, so these phrases must stay in step with
  // the code that writes them. Any other error is returned as it came.
  const bool wrong_outputs = error.find(": model output ") != std::string::npos || error.ends_with("gives no output") ||
                             error.ends_with("fewer than two outputs");
  if (!wrong_outputs) return error;
  for (std::string_view file : kModelFiles) {
    // The file to mark is found by the error's own start, the model file's name and a colon. For a
    // name of 10 characters the reason kept below begins at index 12, past the ": ".
    if (!error.starts_with(std::string(file) + ": ")) continue;
    base::log_warn(kLiveLogTarget, "facecam: " + error);
    const std::filesystem::path model = runtime / "models" / std::string(file);
    runtime_mark_broken(model, error.substr(file.size() + 2));
    if (auto text = runtime_broken_text()) return *text;
  }
  return error;
}

std::uint64_t whole_seconds(Instant from, Instant to) {
  // Guards the unsigned result: a negative span would wrap to a huge number and pass every "at
  // least N seconds" test.
  if (to <= from) return 0;
  // The cast truncates, so 7.9 seconds counts as 7 and a limit of 8 is met at the full 8 seconds.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

// Gives a row to each registered person, seen or not, and to each unregistered track that has an
// output in this frame. An output is matched to its track by id, and the first match counts.
std::vector<FacecamPerson> facecam_status_rows(const FaceTracker& t, std::span<const FaceTrackOutput> outputs) {
  std::vector<FacecamPerson> rows;
  for (const IdentityTrack& tr : t.tracks) {
    const FaceTrackOutput* out = nullptr;
    for (const FaceTrackOutput& o : outputs) {
      if (o.track_id == tr.id) {
        out = &o;
        break;
      }
    }
    const bool registered = tr.name.has_value();
    if (out == nullptr && !registered) continue;
    FacecamPerson row;
    row.track_id = tr.id;
    row.registered = registered;
    if (registered) {
      row.person_id = person_id_text(tr.id);
      row.name = *tr.name;
      row.slot = tr.slot;
      // A registered person counts as tracked under the slot and held test that turns() uses
      // before handing a face on, so an output for another slot does not count.
      row.tracked = out != nullptr && !out->held && out->slot == tr.slot;
    } else {
      row.name = "Track " + std::to_string(tr.id);
      row.tracked = out != nullptr && !out->held;
    }
    if (out != nullptr) row.bbox = out->bbox;
    rows.push_back(std::move(row));
  }
  // Rows with a slot come first, by slot number, and the rest follow by track id. Tracks 5 (slot
  // 2), 3 (no slot) and 9 (slot 1) come out as 9, 5, 3.
  std::stable_sort(rows.begin(), rows.end(), [](const FacecamPerson& a, const FacecamPerson& b) {
    if (a.slot.has_value() != b.slot.has_value()) return a.slot.has_value();
    if (a.slot && *a.slot != *b.slot) return *a.slot < *b.slot;
    return a.track_id < b.track_id;
  });
  return rows;
}

namespace {

// The registration requests waiting now, each carried out only while its caller still waits.
void serve_requests(FaceTracker& t, const std::filesystem::path& store_path) {
  for (auto& pending : live_detail::requests_take()) {
    // The claim comes before anything touches the tracker, so a request that is not claimed leaves
    // no trace.
    if (!pending->claim()) continue;
    const IdentityRequest& r = pending->request;
    // Taken before the change, because identity_store_persist below is handed the state from
    // before it.
    IdentitySnapshot snapshot = identity_snapshot_take(t);
    base::Status<std::string> result = base::Ok{};
    switch (r.kind) {
      case IdentityRequestKind::Register: {
        // On success the new id is dropped; the caller gets just success or the error text.
        auto id = facecam_identity_register(t, r.track_id, r.name, r.slot);
        if (!id) result = base::unexpected(std::move(id).error());
        break;
      }
      case IdentityRequestKind::Update:
        result = facecam_identity_update(t, r.person_id, r.name, r.slot);
        break;
      case IdentityRequestKind::Unregister:
        result = facecam_identity_unregister(t, r.person_id);
        break;
    }
    // Runs just for a change that was accepted, and its outcome replaces the result, so the caller
    // hears success only after the persist step reported success too.
    if (result) result = identity_store_persist(t, std::move(snapshot), store_path);
    pending->give(std::move(result));
  }
}

struct Models {
  // In the order of kModelFiles. Run::start passes them to tracker_new by index, so a new order
  // there must be followed here and in kContexts.
  OrtSession sessions[4];
  std::string provider;
};

// A callback that is not set means the run is never asked to stop.
bool stop_asked(const LiveCallbacks& cb) { return cb.should_stop && cb.should_stop(); }

// None when a stop was asked meanwhile: a model takes a while to build, so a stop waits for one
// model at most, never for all four.
base::Result<std::optional<Models>, std::string> load_models(const std::filesystem::path& runtime, unsigned threads,
                                                             const LiveCallbacks& cb) {
  const std::filesystem::path library = runtime / kOrtLibrary;
  auto ctx = OrtContext::create(library);
  if (!ctx) {
    // A library file that is there but damaged (cut short, not a library) keeps the runtime
    // from being ready until a download replaces it. Any other cause (a library it needs that is
    // missing or too old) a download would not mend: it is told as it is.
    const std::string prefix = "failed to load ONNX Runtime from " + base::escape_controls(library.string()) + ": ";
    // The context's error is recognised by the exact prefix built above. Without it the text
    // passes on unchanged; with it, the prefix is cut so that the bad-file test sees the bare
    // reason.
    std::string reason = ctx.error();
    if (!reason.starts_with(prefix)) return base::unexpected(std::move(ctx).error());
    reason.erase(0, prefix.size());
    base::log_warn(kLiveLogTarget, "facecam: " + ctx.error());
    std::error_code ec;
    // An absent or empty library is not marked as broken. The error code is tested last because
    // file_size returns the largest possible value on failure, which would pass the "> 0" test.
    if (platform::dynlib_reason_is_bad_file(reason) && std::filesystem::is_regular_file(library, ec) &&
        std::filesystem::file_size(library, ec) > 0 && !ec) {
      runtime_mark_broken(library, reason, BrokenFile::Library);
      if (auto text = runtime_broken_text()) return base::unexpected(std::move(*text));
    }
    return base::unexpected("얼굴 추적 라이브러리를 불러오지 못했어요: " +
                            base::escape_controls(library.filename().string()) + " (" + reason + ")");
  }
  (*ctx)->set_intra_op_threads(threads == 0 ? 4 : threads);
  static constexpr const char* kContexts[4] = {"face detector", "face mesh", "blendshapes", "face embedder"};
  Models m;
  for (std::size_t i = 0; i < 4; ++i) {
    // An empty optional inside a successful result means "stopped", which the caller must keep
    // apart from an error.
    if (stop_asked(cb)) return std::optional<Models>();
    const std::filesystem::path model = runtime / "models" / std::string(kModelFiles[i]);
    auto s = (*ctx)->session_build(model);
    if (!s) {
      // A model file that is there but will not load is damaged: the runtime is not ready until
      // a download replaces it.
      std::error_code ec;
      if (std::filesystem::is_regular_file(model, ec) && std::filesystem::file_size(model, ec) > 0 && !ec) {
        std::string reason = s.error();
        const std::string where = "loading " + base::escape_controls(model.string()) + ": ";
        // The path is cut from the reason when the error starts with it, since the file is already
        // named beside it.
        if (reason.starts_with(where)) reason.erase(0, where.size());
        runtime_mark_broken(model, reason);
        return base::unexpected(runtime_broken_text().value_or(
            "얼굴 추적 모델 파일이 손상됐어요: " + base::escape_controls(model.filename().string()) + " (" + reason +
            ")"));
      }
      // Reached when the model file is missing, empty or cannot be examined. Nothing is marked as
      // broken, and the error names the stage that lacks its model.
      return base::unexpected(std::string(kContexts[i]) + ": " + s.error());
    }
    m.sessions[i] = std::move(*s);
  }
  m.provider = (*ctx)->provider_name();
  return std::optional<Models>(std::move(m));
}

// The whole run after the models' lock is taken.
class Run {
 public:
  Run(const LiveConfig& config, const std::filesystem::path& store_path, std::string input,
      const LiveCallbacks& callbacks, const LiveOptions& options)
      : config_(config), store_path_(store_path), input_(std::move(input)), cb_(callbacks), options_(options) {}

  // False when a stop was asked before the input opened: the run then ends at once.
  base::Result<bool, std::string> start(const std::filesystem::path& runtime, unsigned threads);
  // Returns success only when a stop was asked. The end of a video file, a silent camera and a
  // failed model step all come back as errors.
  base::Status<std::string> turns();
  void end();

 private:
  // True when the input was switched (the turn ends there).
  bool upgrade_check(const std::vector<FaceTrackOutput>& outputs, const CapturedFrame& frame, Instant now);
  void publish_status(const std::vector<FaceTrackOutput>& outputs, Instant now);
  void save_store_if_changed();
  // Sum of the four models' running totals, so the cost of one frame is the difference between two
  // calls around its step.
  double model_ms() const {
    return tracker_.detector.run_ms + tracker_.mesh.run_ms + tracker_.blendshapes.run_ms + tracker_.embedder.run_ms;
  }

  // Held by reference, like the path, callbacks and options below: the caller's objects must
  // outlive the run. The input is the run's own string.
  const LiveConfig& config_;
  const std::filesystem::path& store_path_;
  std::string input_;
  const LiveCallbacks& cb_;
  const LiveOptions& options_;

  // Registrations from outside reach the tracker through the queue served in each turn, so this
  // class takes no lock around it.
  FaceTracker tracker_;
  std::filesystem::path runtime_;
  bool is_file_ = false;
  // The height asked for, not the one the camera gave. Frames carry their real size.
  std::uint32_t height_ = 0;
  FrameReader reader_;
  Instant run_start_{};
  Instant last_frame_{};
  Instant status_at_{};
  Instant store_saved_at_{};
  // Frames since the stage times were last averaged, not since the run began; publish_status sets
  // it back to zero.
  std::uint64_t frames_ = 0;
  std::deque<Instant> fps_window_;
  std::optional<Instant> small_face_since_;
  bool upgrade_tried_ = false;
  RefineReloader refine_;
  // The store as last read or successfully written. Saves compare against it, so an unchanged
  // tracker causes no write.
  IdentityStore saved_;
  // Empty until start() returns true. turns() uses it without a check, so it must not be called
  // before that.
  std::optional<PreviewMaker> preview_;
};

// Loads the models, reads the store, then opens the input, so a failure in an earlier step leaves
// the camera alone. A thread count of 0 becomes 4.
base::Result<bool, std::string> Run::start(const std::filesystem::path& runtime, unsigned threads) {
  runtime_ = runtime;
  auto loaded = load_models(runtime, threads, cb_);
  if (!loaded) return base::unexpected(std::move(loaded).error());
  if (!*loaded) return false;
  Models& models = **loaded;
  base::log_info(kLiveLogTarget, "facecam: models on " + models.provider);
  tracker_ = tracker_new(std::move(models.sessions[0]), std::move(models.sessions[1]), std::move(models.sessions[2]),
                         std::move(models.sessions[3]));
  tracker_.mesh.batch = models.provider == "CPU" ? 0 : 3;
  // The tracker's trace lines belong in the log, at debug level, not on the program's output.
  tracker_.diagnostics = [](const std::string& line) {
    std::string_view text = line;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (base::log_enabled(base::LogLevel::Debug)) base::log_debug(kLiveLogTarget, text);
  };
  {
    // A registration edit of the file while no tracker ran is finished before the file is read.
    auto edit = live_detail::store_edit_lock();
    // A store that cannot be read ends the run here; going on without the stored persons could let
    // a later save replace them in the file.
    if (auto read = identity_store_read(tracker_, store_path_); !read) {
      return base::unexpected(live_detail::store_read_failure(store_path_, read.error()));
    }
  }
  saved_ = identity_store_from_tracks(tracker_);
  // Nothing was learned yet, so nothing is lost; the camera is not opened for a run that ends.
  if (stop_asked(cb_)) return false;

  is_file_ = !config_.file.empty();
  // A height in the config is used as given. With 0, a camera is asked for 1080 while a file keeps
  // 0.
  height_ = is_file_ || config_.height != 0 ? config_.height : 1080;
  auto capture = open_input(input_, is_file_, height_);
  if (!capture) return base::unexpected(std::move(capture).error());
  // Copied out now because the capture is moved into the reader below.
  const std::uint64_t width = capture->width;
  const std::uint64_t height = capture->height;
  facecam_status_update([&](FacecamStatus& s) {
    s.width = width;
    s.height = height;
    s.provider = models.provider;
  });
  auto reader = FrameReader::spawn(std::move(*capture));
  if (!reader) return base::unexpected(std::move(reader).error());
  reader_ = std::move(*reader);
  // Taken after the models and input are ready, so loading time counts neither in the frame times
  // nor against the 5-second limit.
  run_start_ = SteadyClock::now();
  last_frame_ = run_start_;
  // Set one second ahead on purpose. With the 150 ms spacing in turns(), the first status goes out
  // no sooner than 1.15 seconds after the start.
  status_at_ = run_start_ + std::chrono::seconds(1);
  store_saved_at_ = run_start_;
  preview_.emplace(run_start_);
  return true;
}

base::Status<std::string> Run::turns() {
  std::vector<FaceTrackOutput> outputs;
  for (;;) {
    if (cb_.should_stop && cb_.should_stop()) return base::Ok{};
    const Instant turn = SteadyClock::now();
    if (auto load = refine_.poll(std::chrono::duration<double>(turn.time_since_epoch()).count())) {
      // Read before the model is moved into the tracker at the end of this block.
      const bool in_use = load->model.has_value();
      std::optional<std::string> error;
      if (!load->error.empty()) error = load->error;
      facecam_status_update([&](FacecamStatus& s) {
        s.refine = in_use;
        s.refine_error = error;
      });
      if (error) {
        base::log_warn(kLiveLogTarget, "facecam: studio model not loaded: " + *error);
      } else if (in_use) {
        const auto path = facecam_refine_path().path;
        base::log_info(kLiveLogTarget, "facecam: studio model in use (" + (path ? path->string() : "") + ")");
      }
      // A load without a model clears the tracker's one, and the calibration gains apply again
      // from this turn on.
      tracker_.refine = std::move(load->model);
    }

    // Served before the frame is taken, so a new name or slot already holds for this turn's frame.
    serve_requests(tracker_, store_path_);

    // Fetched anew each turn because upgrade_check may replace the reader. The shared pointer
    // keeps this exchange alive to the end of the turn even then.
    const std::shared_ptr<FrameExchange> exchange = reader_.frames();
    std::optional<CapturedFrame> frame = exchange->take(SteadyClock::now() + kFrameWait);
    const Instant now = SteadyClock::now();
    if (!frame) {
      // An ended input fails at once, while one that is merely quiet gets further turns until the
      // limit.
      if (exchange->ended()) return fail("입력이 끝났거나 열 수 없어요");
      if (now - last_frame_ > kNoFrameLimit) return fail("카메라에서 5초째 영상이 안 들어와요");
      continue;
    }
    last_frame_ = now;
    const double model_ms_before = model_ms();
    // Tracker time is seconds from the run's start to the capture, not to the processing. The
    // reader starts before run_start_ is set, so a first frame may be older; it gets 0.
    const double t =
        frame->captured_at > run_start_ ? std::chrono::duration<double>(frame->captured_at - run_start_).count() : 0.0;
    auto step = facecam_tracker_step(tracker_,
                                     FrameView{frame->pixels.data(), static_cast<std::size_t>(frame->width),
                                               static_cast<std::size_t>(frame->height)},
                                     t);
    if (!step) return fail(model_failure(runtime_, std::move(step).error()));
    outputs = std::move(*step);
    // Called on every frame that passes the tracker, not just the first, so the callback must bear
    // repeats.
    if (cb_.on_started) cb_.on_started();
    // After a switch the rest of the turn is skipped, and this frame is not given back because the
    // reader it came from is gone.
    if (upgrade_check(outputs, *frame, now)) continue;

    std::optional<ArkitGains> gains;
    // Gains are applied only while no refinement model is in use.
    if (!tracker_.refine) gains = facecam_gains();
    // Offered before the gains below, which go into a separate array, so the calibration sees the
    // values as the tracker gave them.
    facecal_feed_offer(outputs, frame->captured_at);
    ++frames_;

    for (const IdentityTrack& tr : tracker_.tracks) {
      if (!tr.slot || !tr.name) continue;
      auto it = std::find_if(outputs.begin(), outputs.end(), [&](const FaceTrackOutput& o) {
        return o.track_id == tr.id && o.slot == tr.slot && !o.held;
      });
      // A person without a fresh output in this frame gets no on_face call at all, not a neutral
      // face.
      if (it == outputs.end()) continue;
      std::array<float, 52> values;
      for (std::size_t i = 0; i < 52; ++i) {
        float v = it->blendshapes[i];
        if (gains) v *= (*gains)[i];
        // Gains can push a value out of range: 0.8 with a gain of 1.5 gives 1.2 and is handed on
        // as 1.
        values[i] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
      }
      if (cb_.on_face) cb_.on_face(*tr.slot, values);
    }

    if (options_.on_frame_timing) {
      options_.on_frame_timing(frame->captured_at, SteadyClock::now(), model_ms() - model_ms_before);
    }
    // Times older than a second are dropped from the front, but two always stay once there, so a
    // very slow input still yields a rate.
    fps_window_.push_back(now);
    while (fps_window_.size() >= 3 && now - fps_window_.front() > std::chrono::seconds(1)) fps_window_.pop_front();
    if (now >= status_at_ && now - status_at_ >= kStatusEvery) publish_status(outputs, now);
    if (whole_seconds(store_saved_at_, now) >= kStoreSaveSeconds) {
      save_store_if_changed();
      // Restarted whether or not anything was written. After a failed write saved_ is unchanged,
      // so the next round tries again.
      store_saved_at_ = now;
    }
    preview_->step(frame->pixels, static_cast<std::size_t>(frame->width), static_cast<std::size_t>(frame->height),
                   outputs, now);
    // Last, because the tracker step and the preview both read this frame's pixels in place.
    exchange->give_back(std::move(*frame));
  }
}

void Run::publish_status(const std::vector<FaceTrackOutput>& outputs, Instant now) {
  const std::size_t n = fps_window_.size();
  const double age = n == 0 ? 0.0 : std::chrono::duration<double>(now - fps_window_.front()).count();
  // Counts the gaps between frames, not the frames: 31 frames spanning 1 second give 30. A single
  // frame or no elapsed time gives 0.
  const double fps = n <= 1 || !(age > 0) ? 0.0 : static_cast<double>(n - 1) / age;
  std::vector<FacecamPerson> rows = facecam_status_rows(tracker_, outputs);
  std::optional<std::array<double, 4>> stages;
  // Averages wait for at least 60 frames. A stage total of 300 ms over 60 frames is shown as 5 ms,
  // then totals and count restart together.
  if (frames_ > 59) {
    std::array<double, 4> avg{};
    for (std::size_t i = 0; i < 4; ++i) avg[i] = tracker_.stage_ms[i] / static_cast<double>(frames_);
    stages = avg;
    tracker_.stage_ms = {};
    frames_ = 0;
  }
  facecam_status_update([&](FacecamStatus& s) {
    s.fps = fps;
    s.people = std::move(rows);
    live_detail::people_published();
    // Frames are being tracked again, so an earlier error no longer holds.
    s.error.reset();
    if (stages) s.stage_ms = *stages;
  });
  status_at_ = now;
}

bool Run::upgrade_check(const std::vector<FaceTrackOutput>& outputs, const CapturedFrame& frame, Instant now) {
  // Applies to a camera whose height was left open, and at most once per run.
  if (is_file_ || config_.height != 0 || height_ >= kUpgradeHeight || upgrade_tried_) return false;
  // One fresh face less than 100 pixels high is enough; a height of exactly 100 is not small.
  const bool small = std::any_of(outputs.begin(), outputs.end(),
                                 [](const FaceTrackOutput& o) { return !o.held && o.bbox[3] < kSmallFacePx; });
  if (!small) {
    // A single frame without a small face starts the 8 seconds over.
    small_face_since_.reset();
    return false;
  }
  if (!small_face_since_) {
    small_face_since_ = now;
    return false;
  }
  if (whole_seconds(*small_face_since_, now) < kSmallFaceSeconds) return false;
  small_face_since_.reset();
  // Set before the attempt, so a camera that refuses is not opened again every 8 seconds.
  upgrade_tried_ = true;
  // The old reader keeps running until the new one has started, so each failure below leaves the
  // run on its present input.
  auto capture = open_input(input_, false, kUpgradeHeight);
  if (!capture) {
    base::log_info(kLiveLogTarget, "facecam: no 4K from this camera (" + capture.error() + ")");
    return false;
  }
  // The camera may open at less than was asked, so the height it really gave is compared with the
  // current frame's.
  if (capture->height <= frame.height) return false;  // dropping it ends the new capture
  base::log_info(kLiveLogTarget, "facecam: faces are small, switching to " + std::to_string(capture->width) + "x" +
                                     std::to_string(capture->height));
  const std::uint64_t w = capture->width;
  const std::uint64_t h = capture->height;
  auto reader = FrameReader::spawn(std::move(*capture));
  if (!reader) {
    base::log_info(kLiveLogTarget, "facecam: no 4K from this camera (" + reader.error() + ")");
    return false;
  }
  facecam_status_update([&](FacecamStatus& s) {
    s.width = w;
    s.height = h;
  });
  reader_ = std::move(*reader);  // the old reader is stopped as it goes
  // Gives the new input the full 5 seconds to deliver its first frame.
  last_frame_ = now;
  height_ = kUpgradeHeight;
  return true;
}

void Run::save_store_if_changed() {
  IdentityStore now = identity_store_from_tracks(tracker_);
  if (now == saved_) return;
  // saved_ moves on only after a successful write, so a failed one is still seen as a change next
  // time.
  if (identity_store_write(store_path_, now)) saved_ = std::move(now);
}

// Called once start() has returned true, however turns() ends. It writes what was learned since
// the last periodic save, then stops the reader.
void Run::end() {
  save_store_if_changed();
  reader_.stop();
}

}  // namespace

base::Status<std::string> facecam_live_run(const LiveConfig& config, const std::filesystem::path& store_path,
                                           const std::string& input, const LiveCallbacks& callbacks,
                                           const LiveOptions& options) {
  // What keeps the installed runtime from use, told as it is (missing, downloading, failed,
  // broken); a runtime given by the caller is used as it is.
  const std::optional<std::string> unusable = options.runtime ? std::nullopt : runtime_unusable_text();
  std::string chosen = input;
  // The default camera is looked up just when neither an input nor a file was given.
  if (chosen.empty() && config.file.empty()) {
    auto camera = default_camera();
    if (!camera) {
      std::string text =
          "카메라를 찾지 못했어요. 카메라 연결을 확인하거나 장치 페이지의 얼굴 카드에서 동영상 파일을 골라 주세요";
      // Both problems go into one message, so the user does not fix the camera only to meet the
      // runtime's problem next.
      if (unusable) text += " · " + *unusable;
      return fail(std::move(text));
    }
    chosen = *camera;
    facecam_status_update([&](FacecamStatus& s) { s.source = chosen; });
    base::log_info(kLiveLogTarget, "facecam: using camera " + chosen);
  }
  // Checked after the camera choice, so the status already names the chosen camera when the
  // runtime cannot be used.
  if (unusable) return fail(*unusable);
  std::optional<std::filesystem::path> runtime = options.runtime ? options.runtime : runtime_dir();
  if (!runtime) return fail(runtime_status_text(RuntimeStatus{}));
  // A second run waits here until the first has returned. Declared before the Run object, the lock
  // is released after that object and its models are destroyed.
  std::lock_guard models(ort_run_mutex());
  Run run(config, store_path, std::move(chosen), callbacks, options);
  auto started = run.start(*runtime, options.intra_op_threads);
  // end() is not called when start() fails or is stopped: no frame was tracked, so there is
  // nothing to save.
  if (!started) return fail(std::move(started).error());
  if (!*started) return base::Ok{};
  base::Status<std::string> result = base::Ok{};
  try {
    result = run.turns();
  } catch (...) {
    // A callback that throws still gets the last save of what the run learned.
    run.end();
    throw;
  }
  run.end();
  return result;
}

}  // namespace plimo::facecam
