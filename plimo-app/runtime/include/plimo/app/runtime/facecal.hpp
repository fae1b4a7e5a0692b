#pragma once
// Face calibration sessions: for 16 to 300 seconds the webcam tracker's faces and one phone face
// app are recorded side by side on the thread "plimo-facecal"; then the lag and per-blendshape
// gains are fitted (plimo-facecam's calibration analysis), the raw recording is kept for training
// as a session folder "facemodel/sessions/<ms>" and the result is published for the window and
// the local API. The calibration changes no settings. At most one runs at a time, process-wide.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "plimo/base/clock.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/facecam/calibration.hpp"
#include "plimo/sources/events.hpp"

namespace plimo::app {

struct FaceCalibrationStatus {
  std::string phase = "idle";  // "idle", "recording", "done", "error"
  float elapsed = 0;
  float seconds = 0;
  float phone_hz = 0;
  float cam_hz = 0;
  std::optional<std::string> error;
  std::optional<facecam::FaceCalibrationFit> fit;
  std::optional<std::string> saved;  // the session folder
  std::uint64_t sessions = 0;
};

// The shortest recording whose fit can succeed: the analysis needs 450 pairs (15 s at 30 Hz) at
// the lag it picks, up to 0.5 s, and the first frames and the last poll take a little more.
inline constexpr float kFacecalMinSeconds = 16;
inline constexpr float kFacecalMaxSeconds = 300;
// A duration outside kFacecalMinSeconds..kFacecalMaxSeconds (or not a number) is refused with
// the range, never changed behind the caller's back.
std::optional<std::string> facecal_seconds_refusal(float seconds);
inline constexpr std::size_t kFacecalCamCols = 543;
inline constexpr std::size_t kFacecalPhoneCols = 53;
// Webcam faces kept per recording; a newcomer beyond them replaces the one with fewest samples.
inline constexpr std::size_t kFacecalMaxCamSeries = 8;

// What a calibration uses of the rest of the program; tests give their own.
struct FacecalServices {
  // Whether the webcam face tracking runs.
  std::function<bool()> camera_running;
  // Starts the phone face-app source with the given settings, sending to `events`.
  std::function<sources::SourceHandle(const core::FaceSettings& face, sources::EventSender events)> spawn_phone;
  // The recording's time and pacing; must outlive the recording.
  base::Clock* clock = &base::system_clock();
  // Milliseconds since 1970 for the session's name.
  std::function<std::int64_t()> wall_ms;
};
FacecalServices facecal_services_default();

// Starts a calibration of `seconds` (16..300), ending a live one first. Fails with the range
// for other seconds, the camera or phone-device text when either is missing, or the system's
// text when the thread cannot be made.
base::Status<std::string> face_calibration_start(float seconds, core::FaceSettings face, std::filesystem::path data_dir,
                                                 const FacecalServices& services = facecal_services_default());
// Ends a live calibration at once (nothing is saved); nothing happens without one.
void face_calibration_cancel();
// The published state, with the number of saved sessions in the data folder.
FaceCalibrationStatus face_calibration_status(const std::filesystem::path& data_dir);

// Joins the recorder threads that have ended; true when none is left (a cancelled recorder ends
// at its next pass).
bool face_calibration_recorders_ended();
// Joins the recorder threads that have ended; how many are left.
std::size_t face_calibration_recorders_running();

// The folder of the sessions.
std::filesystem::path facecal_sessions_dir(const std::filesystem::path& data_dir);

namespace views {
namespace json = base::json;
// The status object: phase, elapsed, seconds, phone_hz, cam_hz, error, fit, saved, sessions.
json::Value face_calibration_status_to_value(const FaceCalibrationStatus& status);
void face_calibration_status_to_json(json::Writer& w, const FaceCalibrationStatus& status);
// Inserts or writes "fit": gains, settings, channels, lag_ms, seconds, mae_before, mae_after (or
// null).
void face_calibration_fit_to_value(json::Object& map, const std::optional<facecam::FaceCalibrationFit>& fit);
void face_calibration_fit_to_json(json::Writer& w, const std::optional<facecam::FaceCalibrationFit>& fit);
}  // namespace views

}  // namespace plimo::app
