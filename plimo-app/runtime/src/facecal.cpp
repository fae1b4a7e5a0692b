/*
 * Records a timed face calibration: webcam blendshapes with their features and one phone's
 * blendshapes are collected on a common time axis, analysed into a fit and saved as a session
 * folder. A start publishes a state under a fresh run number, then hands the camera feed and the
 * phone source to a thread that polls until the time is up or its stop flag is set. The thread
 * writes progress and result only while its run is still the published one. A cancel removes the
 * state and sets the flag without waiting; ended threads are joined at a later start or count.
 * State and thread list have a mutex each, and the two are not held together.
 */
#include "plimo/app/runtime/facecal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "plimo/base/log.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/facecam/calibration_feed.hpp"
#include "plimo/facecam/live.hpp"
#include "plimo/platform/files.hpp"
#include "plimo/sources/face.hpp"
#include "plimo/vmc/arkit.hpp"

namespace plimo::app {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using facecam::FacecalSample;
using facecam::FacecalSeries;
using facecam::kBlendshapeCount;

constexpr std::string_view kLog = "plimo::facecal";
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr std::size_t kFeatureCount = 490;
// The float arrays are copied to the files byte for byte, so the machine's byte order becomes the
// file's.
static_assert(std::endian::native == std::endian::little, "session files are little-endian");

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The published state of one calibration, tied to its run so that an older recorder that ends
// late never writes into a newer one.
struct LiveState {
  std::uint64_t run = 0;
  FaceCalibrationStatus status;
  // Shared with the recorder thread, so the flag stays valid after a cancel has removed this
  // state.
  StopFlag stop;
};

struct Recorder {
  base::NamedThread thread;
  StopFlag stop;
};

struct Facecal {
  std::mutex state_m;
  std::optional<LiveState> state;
  std::mutex threads_m;
  std::vector<Recorder> threads;
  // Starts at 1, so the 0 of a default-made state or input is not the number of a started run.
  std::atomic<std::uint64_t> next_run{1};
};

// Never destroyed: a recorder still running at exit is not waited for.
Facecal& facecal() {
  static auto* f = new Facecal();
  return *f;
}

// Joins the recorders that have ended.
void reap_recorders() {
  std::vector<Recorder> done;
  {
    Facecal& f = facecal();
    std::lock_guard lock(f.threads_m);
    // Running threads are moved to the front and the ended tail is taken out under the lock; the
    // joins follow once it is released, so they do not hold up other users of the list.
    auto it =
        std::partition(f.threads.begin(), f.threads.end(), [](const Recorder& r) { return !r.thread.finished(); });
    std::move(it, f.threads.end(), std::back_inserter(done));
    f.threads.erase(it, f.threads.end());
  }
  for (Recorder& r : done) r.thread.join();
}

// One NaN or infinity makes the whole sample unusable.
bool finite_all(const std::array<float, kBlendshapeCount>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

double seconds_since(base::MonoTime start, base::MonoTime t) {
  return std::chrono::duration<double>(t - start).count();
}

// One webcam face's samples and, in the same order, their feature vectors.
struct CamSeries {
  FacecalSeries samples;
  std::vector<std::vector<float>> features;
};

// Samples per second over the last two seconds, counted back from the newest until the first older
// one: 60 samples in that window give 30. The early stop relies on the series being in time order.
float rate_of(const FacecalSeries& s, double elapsed) {
  std::size_t n = 0;
  for (auto it = s.rbegin(); it != s.rend() && it->t > elapsed - 2; ++it) ++n;
  return static_cast<float>(n) * 0.5f;
}

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // A write may take only part of the data, so the loop goes on from where it stopped; an
    // interruption by a signal is simply retried.
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// A new file (never over anything), private, flushed to the device.
std::error_code write_new_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  auto fd = platform::create_new_file(path, 0600);
  if (!fd) return fd.error();
  if (auto ec = write_all(fd->get(), bytes.data(), bytes.size())) return ec;
  if (::fsync(fd->get()) != 0) return last_error();
  // The result of closing counts as well, since some file systems report a failed write only then.
  return fd->close();
}

// Flushes the folder's own entries: syncing a file secures its contents, but not necessarily its
// name in the folder.
std::error_code sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return last_error();
  const std::error_code ec = ::fsync(fd) != 0 ? last_error() : std::error_code{};
  ::close(fd);
  return ec;
}

void put_floats(std::vector<std::uint8_t>& out, const float* v, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n * sizeof(float));
  std::memcpy(out.data() + at, v, n * sizeof(float));
}

std::string meta_json(std::optional<float> lag_ms, std::int64_t created_ms) {
  json::Object meta;
  meta.insert_or_assign("format", 1);
  meta.insert_or_assign("feature_version", 1);
  meta.insert_or_assign("cam_cols", kFacecalCamCols);
  meta.insert_or_assign("phone_cols", kFacecalPhoneCols);
  json::Array names;
  for (std::string_view n : facecam::facecal_channel_names) names.emplace_back(n);
  meta.insert_or_assign("names", std::move(names));
  // The lag is null when the analysis gave no fit or a value that is not finite, which JSON cannot
  // express as a number.
  meta.insert_or_assign(
      "lag_ms", lag_ms && std::isfinite(*lag_ms) ? json::Value(static_cast<double>(*lag_ms)) : json::Value(nullptr));
  meta.insert_or_assign("created_ms", created_ms);
  return json::to_pretty(json::Value(std::move(meta)));
}

// Writes the session as "<ms>.part" and renames it into place, so a session folder is always
// whole; a name already taken (a clock set back) moves on to the next millisecond. Gives the
// folder, or the first failure's system text.
base::Result<fs::path, std::string> save_session(const fs::path& data_dir, std::int64_t wall_ms, const CamSeries& cam,
                                                 const FacecalSeries& phone, std::optional<float> lag_ms) {
  using R = base::Result<fs::path, std::string>;
  const fs::path dir = facecal_sessions_dir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return R(base::unexpected(ec.message()));
  std::int64_t id = wall_ms;
  fs::path part;
  fs::path final_dir;
  for (int attempt = 0;; ++attempt, ++id) {
    // Gives up after 1000 taken names in a row, so the search cannot run on without end.
    if (attempt == 1000) return R(base::unexpected(std::make_error_code(std::errc::file_exists).message()));
    final_dir = dir / std::to_string(id);
    part = dir / (std::to_string(id) + ".part");
    // The link itself is examined, not its target, so a dangling link also counts as a taken name.
    if (fs::exists(fs::symlink_status(final_dir, ec))) continue;
    // Creating the folder tests and claims the name in one step, so two recorders saving in the
    // same millisecond cannot share it. With 5000 and 5001.part present, a start at 5000 ends with
    // 5002.part.
    if (::mkdir(part.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return R(base::unexpected(last_error().message()));
  }
  // From here on the part folder belongs to this call, so a failure may delete it with everything
  // in it.
  auto fail = [&](const std::error_code& e) {
    std::error_code ignored;
    fs::remove_all(part, ignored);
    return R(base::unexpected(e.message()));
  };
  std::vector<std::uint8_t> bytes;
  const std::size_t records = std::min(cam.samples.size(), cam.features.size());
  bytes.reserve(records * kFacecalCamCols * sizeof(float));
  for (std::size_t i = 0; i < records; ++i) {
    // The camera file has no separators between records, so a vector of another length would shift
    // everything after it; such a sample is left out whole.
    if (cam.features[i].size() != kFeatureCount) continue;
    const auto t = static_cast<float>(cam.samples[i].t);
    // A camera record is the time, the blendshapes and then the features, all 32-bit floats; a
    // phone record is the same without the features.
    put_floats(bytes, &t, 1);
    put_floats(bytes, cam.samples[i].values.data(), kBlendshapeCount);
    put_floats(bytes, cam.features[i].data(), kFeatureCount);
  }
  if (auto e = write_new_file(part / "cam.f32", bytes)) return fail(e);
  bytes.clear();
  for (const FacecalSample& s : phone) {
    const auto t = static_cast<float>(s.t);
    put_floats(bytes, &t, 1);
    put_floats(bytes, s.values.data(), kBlendshapeCount);
  }
  if (auto e = write_new_file(part / "phone.f32", bytes)) return fail(e);
  // Uses the number the folder finally got, which can be later than the clock reading passed in.
  const std::string meta = meta_json(lag_ms, id);
  if (auto e = write_new_file(part / "meta.json", std::vector<std::uint8_t>(meta.begin(), meta.end()))) return fail(e);
  // The file names must be on the device before the rename; otherwise a power loss could leave a
  // final folder without its files.
  if (auto e = sync_folder(part)) return fail(e);
  // A plain rename would replace an empty folder of that name made since the check above; this one
  // fails instead. The sync of the parent afterwards is best effort, as the session is already in
  // place.
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, final_dir.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(last_error());
  }
  (void)sync_folder(dir);
  return final_dir;
}

// Everything one recorder needs, moved into its thread as a whole. The clock is only borrowed and
// must outlive the thread, which can still be running after a cancel.
struct SessionInputs {
  std::uint64_t run = 0;
  facecam::FacecalFeed feed;
  sources::EventReceiver phone_events;
  std::optional<sources::SourceHandle> phone;
  StopFlag stop;
  fs::path data_dir;
  float seconds = kFacecalMinSeconds;
  base::Clock* clock = nullptr;
  std::function<std::int64_t()> wall_ms;
};

// Runs `edit` on the published state when it still belongs to `run`.
template <class F>
void with_own_state(std::uint64_t run, F&& edit) {
  // `edit` runs with the state mutex held, so it must be short and must not take that mutex again.
  Facecal& f = facecal();
  std::lock_guard lock(f.state_m);
  if (f.state && f.state->run == run) edit(f.state->status);
}

// The body of a recorder thread: collects samples until time or stop flag ends the loop, closes
// both inputs, then picks the webcam face to use, analyses, saves and publishes the outcome.
void facecal_session(SessionInputs in) {
  base::Clock& clock = *in.clock;
  // Channel i of the calibration is the phone frame's value at this index, or 0 without one.
  std::array<std::optional<std::size_t>, kBlendshapeCount> phone_index{};
  for (std::size_t i = 0; i < kBlendshapeCount; ++i)
    phone_index[i] = vmc::arkit_find(facecam::facecal_channel_names[i]);

  const base::MonoTime start = clock.now();
  std::map<std::uint32_t, CamSeries> cams;
  FacecalSeries phone;
  std::optional<std::uint32_t> phone_slot;
  // Why the phone input cannot receive (its port held by another program), while it cannot.
  std::optional<std::string> phone_failure;
  auto since = [&](base::MonoTime t) { return seconds_since(start, t); };

  for (;;) {
    const double elapsed = std::max(0.0, since(clock.now()));
    if (elapsed >= in.seconds) break;
    // Checked once per round, so a cancel is noticed after about one poll interval.
    if (in.stop->load()) break;
    while (auto s = in.feed.samples.try_recv()) {
      if (!finite_all(s->blendshapes)) continue;
      auto it = cams.find(s->track_id);
      if (it == cams.end()) {
        // A new face gets a place even when the table is full: the series with the fewest samples
        // goes, so a briefly seen face is dropped before one that was there throughout.
        if (cams.size() >= kFacecalMaxCamSeries) {
          auto smallest = std::min_element(cams.begin(), cams.end(), [](const auto& a, const auto& b) {
            return a.second.samples.size() < b.second.samples.size();
          });
          cams.erase(smallest);
        }
        it = cams.emplace(s->track_id, CamSeries{}).first;
      }
      // The time is that of the capture, not of the reading here, so waiting in the queue does not
      // shift the sample. Both vectors grow together, which keeps index i the same moment in each.
      it->second.samples.push_back(FacecalSample{since(s->captured_at), s->blendshapes});
      it->second.features.push_back(std::move(s->features));
    }
    while (auto e = in.phone_events.try_recv()) {
      if (const auto* st = std::get_if<sources::ev::Status>(&*e)) {
        // A failure repeated with the same text is logged once. A later connection clears it, so
        // the final message does not blame a fault that has passed.
        if (st->state.is_error() && st->state.error != phone_failure) {
          phone_failure = st->state.error;
          base::log_warn(kLog, "face calibration: the phone input cannot receive: " + st->state.error);
        } else if (st->state.kind == sources::SourceStateKind::Connected) {
          phone_failure.reset();
        }
        continue;
      }
      const auto* face = std::get_if<sources::ev::Face>(&*e);
      if (face == nullptr) continue;
      // The first phone heard is the one recorded; frames of other slots are dropped, since two
      // faces in one series could not be matched to the camera.
      if (!phone_slot) phone_slot = face->slot;
      if (face->slot != *phone_slot) continue;
      // The values begin at zero, and a channel the phone does not know or a frame too short to
      // hold it stays there.
      FacecalSample x{since(face->received), {}};
      for (std::size_t i = 0; i < kBlendshapeCount; ++i) {
        if (phone_index[i] && *phone_index[i] < face->frame.values.size()) {
          x.values[i] = face->frame.values[*phone_index[i]];
        }
      }
      if (finite_all(x.values)) phone.push_back(x);
    }
    with_own_state(in.run, [&](FaceCalibrationStatus& st) {
      const double now = std::max(0.0, since(clock.now()));
      st.elapsed = static_cast<float>(now);
      float cam_hz = 0;
      // The rate shown is that of the best face, not the sum: faces at 30 and 12 give 30.
      for (const auto& [id, c] : cams) cam_hz = std::max(cam_hz, rate_of(c.samples, now));
      st.cam_hz = cam_hz;
      st.phone_hz = rate_of(phone, now);
    });
    // Waits through the given clock, so the clock of the services sets the pace as well as the
    // length.
    clock.sleep_until(clock.now() + kPoll);
  }

  // Both inputs end before the stop check below, so a cancelled run releases them too, and no
  // phone data arrives during the analysis.
  facecam::facecal_feed_close(in.feed.id);
  in.phone.reset();  // stops and joins the phone source
  // A cancelled run is neither analysed nor saved, and its state is already gone or replaced.
  if (in.stop->load()) return;

  const CamSeries* best = nullptr;
  for (const auto& [id, c] : cams) {
    // The face with the most samples is taken; on a tie the lower track id stays, as the map is
    // walked in ascending order.
    if (best == nullptr || c.samples.size() > best->samples.size()) best = &c;
  }
  // Stands in when no face was seen, so that case ends in the message for too few camera samples.
  const CamSeries none;
  const CamSeries& cam = best != nullptr ? *best : none;

  std::optional<facecam::FaceCalibrationFit> fit;
  std::optional<std::string> error;
  std::optional<std::string> saved;
  // The camera is judged first, so only its message appears when both sides are short. A phone
  // failure is named only if too few phone samples came; with enough of them the analysis runs
  // regardless.
  if (cam.samples.size() < facecam::kFacecalMinSamples) {
    error = "카메라에서 이 사람의 얼굴이 거의 안 잡혔어요. 카메라를 보고 다시 해 주세요";
  } else if (phone.size() < facecam::kFacecalMinSamples && phone_failure) {
    error = "iPhone 얼굴 데이터를 받을 수 없었어요: " + *phone_failure;
  } else if (phone.size() < facecam::kFacecalMinSamples) {
    error = "iPhone에서 얼굴 데이터가 안 들어왔어요. 앱이 이 PC로 보내고 있는지 확인해 주세요";
  } else {
    auto result = facecam::facecal_analyse(cam.samples, phone);
    std::optional<float> lag;
    if (result) {
      lag = result->lag_ms;
      fit = std::move(*result);
    } else {
      error = std::move(result).error();
    }
    // Saved even when the analysis failed, then with a null lag. A failed save is only logged and
    // does not take the fit away.
    auto folder = save_session(in.data_dir, in.wall_ms(), cam, phone, lag);
    if (folder) {
      saved = folder->string();
    } else {
      base::log_warn(kLog, "보정 기록을 저장하지 못했어요: " + folder.error());
    }
  }
  // The outcome is published in one step under the lock. After a cancel during the analysis the
  // folder may still be written, but the edit finds no state of its run and the result is dropped.
  with_own_state(in.run, [&](FaceCalibrationStatus& st) {
    st.saved = std::move(saved);
    if (fit) {
      st.phase = "done";
      st.fit = std::move(fit);
    } else {
      st.phase = "error";
      st.error = std::move(error);
    }
  });
}

}  // namespace

// The working services for a normal start. The clock is not assigned here; a start uses the system
// clock when it is null.
FacecalServices facecal_services_default() {
  FacecalServices s;
  s.camera_running = [] { return facecam::facecam_status_snapshot().running; };
  s.spawn_phone = [](const core::FaceSettings& face, sources::EventSender events) {
    return sources::spawn_face_source(face, std::move(events));
  };
  s.wall_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return s;
}

bool face_calibration_recorders_ended() { return face_calibration_recorders_running() == 0; }

// Joins the ended threads first, so the count covers those still at work, including cancelled ones
// that have not yet noticed.
std::size_t face_calibration_recorders_running() {
  reap_recorders();
  Facecal& f = facecal();
  std::lock_guard lock(f.threads_m);
  return f.threads.size();
}

fs::path facecal_sessions_dir(const fs::path& data_dir) { return data_dir / "facemodel" / "sessions"; }

std::optional<std::string> facecal_seconds_refusal(float seconds) {
  // Both bounds are allowed. A NaN fails both comparisons and is therefore refused as well.
  if (seconds >= kFacecalMinSeconds && seconds <= kFacecalMaxSeconds) return std::nullopt;
  return "보정 시간(seconds)은 " + std::to_string(static_cast<int>(kFacecalMinSeconds)) + "초부터 " +
         std::to_string(static_cast<int>(kFacecalMaxSeconds)) + "초까지예요";
}

base::Status<std::string> face_calibration_start(float seconds, core::FaceSettings face, fs::path data_dir,
                                                 const FacecalServices& services) {
  using S = base::Status<std::string>;
  // The refusals come before the cancel below, so a start that is turned down leaves a running
  // calibration alone.
  if (!services.camera_running || !services.camera_running()) {
    return S(base::unexpected(std::string("얼굴 카메라를 먼저 켜 주세요")));
  }
  if (std::none_of(face.devices.begin(), face.devices.end(), [](const core::FaceDevice& d) { return d.enabled; })) {
    return S(
        base::unexpected(std::string("얼굴 설정의 iPhone 목록에 기기를 하나 추가해 주세요 (보정 동안만 같이 받아요)")));
  }
  if (auto refused = facecal_seconds_refusal(seconds)) return S(base::unexpected(std::move(*refused)));
  face_calibration_cancel();
  reap_recorders();

  Facecal& f = facecal();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t run = f.next_run++;
  SessionInputs in;
  {
    std::lock_guard lock(f.state_m);
    // A start at the same moment may have put its calibration up since the cancel above: it
    // ends as well, and the feed goes to the calibration published last.
    if (f.state && f.state->stop) f.state->stop->store(true);
    LiveState st;
    st.run = run;
    st.status.phase = "recording";
    st.status.seconds = seconds;
    st.stop = stop;
    f.state = std::move(st);
    // Opened while the state mutex is held, so feeds are opened in the same order as states are
    // published.
    in.feed = facecam::facecal_feed_open();
  }
  in.run = run;
  auto [tx, rx] = base::channel_unbounded<sources::SourceEvent>();
  in.phone_events = std::move(rx);
  // Changes only this function's copy: the phone is received for the calibration even if face
  // input is switched off in the settings.
  face.enabled = true;
  in.phone.emplace(services.spawn_phone(face, std::move(tx)));
  in.stop = stop;
  in.data_dir = std::move(data_dir);
  in.seconds = seconds;
  in.clock = services.clock != nullptr ? services.clock : &base::system_clock();
  in.wall_ms = services.wall_ms ? services.wall_ms : facecal_services_default().wall_ms;
  // Kept apart because the inputs are moved away, while the thread's error handler and the failed
  // spawn below still need the id.
  const std::uint64_t feed_id = in.feed.id;
  auto body = std::make_shared<SessionInputs>(std::move(in));
  auto thread = base::NamedThread::spawn("plimo-facecal", [body, run, feed_id] {
    try {
      facecal_session(std::move(*body));
    } catch (const std::exception& e) {
      base::log_error(kLog, std::string("face calibration failed: ") + e.what());
      // An exception during the collecting skips the close after the loop, so the feed is closed
      // here by its id.
      facecam::facecal_feed_close(feed_id);
      with_own_state(run, [&](FaceCalibrationStatus& st) {
        st.phase = "error";
        st.error = e.what();
      });
    }
  });
  if (!thread) {
    facecam::facecal_feed_close(feed_id);
    // The caller gets the error; the calibration it would have been is not left up as recording.
    std::lock_guard lock(f.state_m);
    // The run is compared because another start may have published its own state meanwhile, which
    // must stay.
    if (f.state && f.state->run == run) f.state.reset();
    return S(base::unexpected(std::move(thread).error()));
  }
  std::lock_guard lock(f.threads_m);
  // The thread may already have ended by now; it is then joined at the next reap like the others.
  f.threads.push_back(Recorder{std::move(*thread), stop});
  return base::Ok{};
}

void face_calibration_cancel() {
  std::optional<LiveState> taken;
  {
    Facecal& f = facecal();
    std::lock_guard lock(f.state_m);
    // The state is taken out at once, so a status query right after shows no calibration even
    // while the recorder is still winding down.
    taken = std::exchange(f.state, std::nullopt);
  }
  if (taken && taken->stop) taken->stop->store(true);
}

// Copies the published state under the lock and counts the saved sessions after releasing it, so
// slow disk access does not hold up the recorder.
FaceCalibrationStatus face_calibration_status(const fs::path& data_dir) {
  FaceCalibrationStatus out;
  {
    Facecal& f = facecal();
    std::lock_guard lock(f.state_m);
    if (f.state) out = f.state->status;
  }
  std::error_code ec;
  std::uint64_t count = 0;
  // Errors end the count instead of throwing: a sessions folder that does not exist yet gives 0.
  for (fs::directory_iterator it(facecal_sessions_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".part")) continue;  // a session being written
    std::error_code e;
    // Only an entry with a regular `meta.json` counts as a session; a link of that name does not.
    if (fs::is_regular_file(fs::symlink_status(it->path() / "meta.json", e))) ++count;
  }
  out.sessions = count;
  return out;
}

}  // namespace plimo::app
