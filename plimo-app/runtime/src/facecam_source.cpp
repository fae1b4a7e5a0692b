/*
 * Runs the face camera as a supervised source and turns tracker output into face events. A run
 * first waits until the tracking runtime is usable, then hands control to the live tracker, whose
 * callbacks run against the locals of that run. Each face's 52 values are reordered by name
 * through an index map built at the start of the run. Progress and failures go both to the
 * source's own state and to the shared facecam status, and the outcome returned tells the
 * supervisor whether to restart.
 */
#include "plimo/app/runtime/facecam_source.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "plimo/base/log.hpp"
#include "plimo/base/result.hpp"
#include "plimo/facecam/arkit.hpp"
#include "plimo/facecam/cameras.hpp"
#include "plimo/facecam/live.hpp"
#include "plimo/facecam/runtime_install.hpp"
#include "plimo/sources/supervise.hpp"
#include "plimo/vmc/arkit.hpp"

namespace plimo::app {
namespace {

constexpr std::string_view kLogTarget = "plimo_sources::facecam";
// Time between two looks at the runtime; a stop is noticed sooner, as the wait sleeps in 20 ms
// steps.
constexpr auto kRuntimeLook = std::chrono::milliseconds(500);

// While the face-tracking runtime cannot be used the source waits for it, showing what holds it
// up as that changes (not installed, the download's progress, a failure and when it is tried
// again, a broken model) and, with no camera to use either, that as well. False when stopped:
// what it showed goes with it, since no source waits for the runtime any longer.
bool wait_for_runtime(sources::SourceContext& ctx, const core::FaceCamera& camera, const std::string& input) {
  std::string shown;
  for (;;) {
    if (ctx.stopped()) {
      if (!shown.empty()) {
        facecam::facecam_status_update([&](facecam::FacecamStatus& s) {
          // Clears the error only while it is still the text written here, so a message set by
          // someone else survives.
          if (s.error == shown) s.error.reset();
        });
      }
      return false;
    }
    std::optional<std::string> text = facecam::runtime_unusable_text();
    if (!text) return true;
    // Part of the compared text, so plugging in a camera also refreshes the message. A missing
    // camera alone does not hold the source here: a usable runtime has already returned above.
    if (camera.file.empty() && camera.camera.empty() && !facecam::default_camera()) {
      *text =
          "카메라를 찾지 못했어요. 카메라 연결을 확인하거나 장치 페이지의 얼굴 카드에서 동영상 파일을 골라 주세요 · " +
          *text;
    }
    if (*text != shown) {
      // Logged for the first text only; later changes, such as download progress, reach the status
      // but not the log.
      if (shown.empty()) base::log_warn(kLogTarget, "카메라 얼굴 트래킹: " + *text);
      facecam::facecam_status_update([&](facecam::FacecamStatus& s) {
        s = facecam::FacecamStatus{};
        s.source = input;
        s.max_people = facecam::kFacecamSlots;
        s.error = *text;
      });
      source_report_status(ctx, sources::SourceState::failed(*text), {});
      shown = std::move(*text);
    }
    const auto until = std::chrono::steady_clock::now() + kRuntimeLook;
    while (!ctx.stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

sources::RunOutcome facecam_run(sources::SourceContext& ctx, const core::FaceCamera& camera,
                                const std::filesystem::path& store) {
  const FacecamIndexMap map = facecam_index_map();
  const std::string label = facecam_source_label(camera);
  source_report_status(ctx, sources::SourceState::connecting(), label);
  facecam::facecam_identity_store_set_path(store, facecam::kFacecamSlots);
  facecam::facecam_identity_requests_drop();
  const std::string input = camera.file.empty() ? camera.camera : camera.file;
  if (!wait_for_runtime(ctx, camera, input)) return sources::RunOutcome::Finished;
  // Replacing the whole status also drops the error left by the wait or by an earlier failed run.
  facecam::facecam_status_update([&](facecam::FacecamStatus& s) {
    s = facecam::FacecamStatus{};
    s.running = true;
    s.source = input;
    s.max_people = facecam::kFacecamSlots;
  });
  // The preview mode is the application's to set: a restart must not show hidden faces.
  facecam::LiveConfig config;
  config.camera = camera.camera;
  config.file = camera.file;
  config.height = camera.file.empty() ? 0 : 720;
  config.preview = camera.preview;

  bool started = false;
  facecam::LiveCallbacks callbacks;
  callbacks.should_stop = [&ctx] { return ctx.stopped(); };
  // Captures locals by reference, as does on_face, so the callbacks must not be called once
  // facecam_run has returned.
  callbacks.on_started = [&] {
    if (started) return;
    started = true;
    source_report_status(ctx, sources::SourceState::connected(), label);
  };
  callbacks.on_face = [&](std::uint64_t slot, const std::array<float, 52>& values) {
    sources::ev::Face face;
    face.frame = facecam_face_frame(map, values);
    face.received = base::MonoTime::clock::now();
    // Slots go out counted from 1: the tracker's slot 0 is sent as 1.
    face.slot = static_cast<std::uint32_t>(slot + 1);
    sources::source_send(ctx, std::move(face));
  };

  base::Status<std::string> result = base::Ok{};
  {
    // However the run ends, an exception included, nothing may go on claiming a tracker runs.
    struct EndOfRun {
      // A reference, so the destructor sees the value assigned after the guard was built. If the
      // run throws, that assignment never happens, result stays Ok and no error text is written.
      const base::Status<std::string>& result;
      ~EndOfRun() {
        facecam::facecam_tracker_running_set(false);
        facecam::facecam_status_update([&](facecam::FacecamStatus& s) {
          s.running = false;
          s.fps = 0;
          if (!result) s.error = result.error();
        });
      }
    };
    facecam::facecam_tracker_running_set(true);
    const EndOfRun end_of_run{result};
    result = facecam::facecam_live_run(config, store, input, callbacks);
  }
  if (result) return sources::RunOutcome::Finished;
  base::log_warn(kLogTarget, "카메라 얼굴 트래킹: " + result.error());
  source_report_status(ctx, sources::SourceState::failed(result.error()), {});
  return sources::RunOutcome::Restart;
}

}  // namespace

// Maps each tracker channel to the VMC index of the same name. A channel without a match stays
// empty, which differs from a match at index 0.
FacecamIndexMap facecam_index_map() {
  FacecamIndexMap map{};
  for (std::size_t i = 0; i < 52; ++i) {
    for (std::size_t k = 0; k < vmc::kArkitCount; ++k) {
      if (vmc::arkit_name(k) == facecam::arkit_names[i]) map[i] = k;
    }
  }
  return map;
}

core::FaceFrame facecam_face_frame(const FacecamIndexMap& map, const std::array<float, 52>& values) {
  core::FaceFrame frame;
  for (std::size_t i = 0; i < 52; ++i) {
    // Unmatched channels are skipped, so their targets keep the frame's default.
    if (map[i] && *map[i] < frame.values.size()) frame.values[*map[i]] = values[i];
  }
  return frame;
}

std::string facecam_source_label(const core::FaceCamera& camera) {
  return camera.file.empty() ? "카메라 " + camera.camera : std::string("영상 파일");
}

sources::SourceHandle spawn_facecam_source(const core::FaceCamera& camera, const std::filesystem::path& store,
                                           sources::EventSender frames) {
  // Camera and store are copied into the callable because the caller's references may be gone when
  // it runs.
  return sources::spawn_supervised_source(
      sources::kSourceFace, std::move(frames),
      [camera, store](sources::SourceContext& ctx) { return facecam_run(ctx, camera, store); });
}

}  // namespace plimo::app
