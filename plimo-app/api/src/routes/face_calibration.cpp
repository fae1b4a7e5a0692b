/*
 * Answers requests to read, start and cancel a face calibration. Each handler that succeeds ends
 * with the same status answer, built from the host's data directory, so a start or cancel replies
 * in the shape a plain read gives. A start takes its face settings from the open scene under the
 * runtime lock, and its services from a mutex-guarded override or, without one, from the default
 * set.
 */
#include "plimo/app/api/routes/face_calibration.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "plimo/app/api/host.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/facecal.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/base/json_record.hpp"
#include "record_body.hpp"

namespace plimo::app::api {

namespace {

struct CalibBody {
  std::optional<float> seconds;
};
const auto kCalibBody =
    json::record<CalibBody>("CalibBody", json::field("seconds", &CalibBody::seconds)).refusing_unknown_keys();

constexpr float kDefaultSeconds = 60;

// Both the mutex and the override are function-local statics, so they are built on first use,
// whatever the order of static initialization across the program.
std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}
std::optional<FacecalServices>& services_override() {
  static std::optional<FacecalServices> s;
  return s;
}

FacecalServices services() {
  std::lock_guard lock(services_mutex());
  // The result is a copy made under the lock: replacing the override later does not change the
  // object already handed to a start.
  return services_override() ? *services_override() : facecal_services_default();
}

json::Value status_answer(ApiServer& server) {
  return views::face_calibration_status_to_value(face_calibration_status(server.host().paths().data_dir));
}

}  // namespace

void face_calibration_route_services(std::optional<FacecalServices> s) {
  std::lock_guard lock(services_mutex());
  services_override() = std::move(s);
}

base::Result<json::Value, ApiError> get_face_calibration(ApiServer& server, const ApiRequest&) {
  return status_answer(server);
}

base::Result<json::Value, ApiError> start_face_calibration(ApiServer& server, const ApiRequest& request) {
  auto body = record_body::read(request, kCalibBody);
  if (!body) return base::unexpected(std::move(body).error());
  const float seconds = body->seconds.value_or(kDefaultSeconds);
  // Checked before the runtime is locked, so a bad length is a ValidationError even with no scene
  // open.
  if (auto refused = facecal_seconds_refusal(seconds)) {
    return base::unexpected(ApiError(ApiErrorCode::ValidationError, std::move(*refused)));
  }
  core::FaceSettings face;
  {
    RuntimeGuard rt = server.host().lock_runtime();
    if (!*rt) return base::unexpected(record_body::no_scene());
    // Copied out so that the runtime lock ends with this block and is not held while the
    // calibration starts.
    face = (*rt)->settings.face;
  }
  auto started = face_calibration_start(seconds, std::move(face), server.host().paths().data_dir, services());
  if (!started) return base::unexpected(ApiError(ApiErrorCode::NotReady, std::move(started).error()));
  return status_answer(server);
}

base::Result<json::Value, ApiError> cancel_face_calibration(ApiServer& server, const ApiRequest&) {
  face_calibration_cancel();
  return status_answer(server);
}

}  // namespace plimo::app::api
