// The capture of incoming VMC: a monitor of its own listens on the port for the time asked.
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/routes/diag.hpp"
#include "plimo/app/runtime/views/monitor_report.hpp"
#include "plimo/base/json_record.hpp"

namespace plimo::app::api {

namespace {

// Runs a one-off capture within a single request. The body gives a required port and an optional
// duration, and both are checked before a monitor is spawned; the handler then sleeps for the
// duration and turns the monitor's stats into the answer. A receive error is looked for right
// after the start and again after the wait.
constexpr auto kCaptureBody = json::record<CaptureBody>("CaptureBody", json::required("port", &CaptureBody::port),
                                                        json::field("seconds", &CaptureBody::seconds))
                                  .refusing_unknown_keys();

ApiError body_error(std::string_view text) {
  return ApiError(ApiErrorCode::ValidationError, "본문이 맞지 않아요: " + std::string(text));
}

base::Result<json::Value, ApiError> port_in_use(std::uint16_t port, const std::string& error) {
  return base::unexpected(
      ApiError(ApiErrorCode::PortInUse, "포트 " + std::to_string(port) + "에서 받지 못했어요: " + error +
                                            ". 받는 앱이 이 포트를 쓰고 있으면 잠시 끄고 다시 해 주세요."));
}

}  // namespace

base::Result<CaptureBody, ApiError> capture_body_read(const std::optional<json::Value>& body) {
  const json::Value empty{json::Object()};
  // An absent or null body is read as an empty object, so it is refused for lacking the port
  // rather than for its type.
  const json::Value& value = body && !body->is_null() ? *body : empty;
  auto read = json::from_value_ref(value, kCaptureBody);
  if (!read) return base::unexpected(body_error(api_read_problem(read.error())));
  return *read;
}

base::Result<json::Value, ApiError> capture_vmc(ApiServer&, const ApiRequest& request) {
  auto body = capture_body_read(request.body);
  if (!body) return base::unexpected(std::move(body).error());
  // The field's 16-bit type already caps the port at 65535, which leaves 0 as the one value to
  // refuse.
  if (body->port == 0)
    return base::unexpected(ApiError(ApiErrorCode::ValidationError, "port는 1에서 65535 사이여야 해요."));
  const double seconds = body->seconds.value_or(kCaptureDefaultSeconds);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(seconds >= kCaptureMinSeconds && seconds <= kCaptureMaxSeconds)) {
    return base::unexpected(ApiError(ApiErrorCode::ValidationError, "seconds는 0.2에서 30 사이여야 해요."));
  }

  base::Clock& clock = base::system_clock();
  // Taken before the monitor exists, so no packet can have arrived earlier than the report's
  // start.
  const base::MonoTime start = clock.now();
  MonitorHandle monitor = spawn_monitor(body->port, clock, base::ThreadPriority::Background);
  // Asked before the sleep, so a port already refused is answered at once and not after the full
  // duration.
  if (auto refused = monitor_stats_view(monitor.state()).error) return port_in_use(body->port, *refused);
  if (!monitor.has_thread()) {
    // Without its thread the monitor would only ever show zeros.
    return base::unexpected(ApiError(ApiErrorCode::Internal, "VMC 수신을 시작하지 못했어요. 로그를 확인해 주세요."));
  }
  // The wait runs on this connection's thread only; nothing of the application is locked.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const MonitorStats stats = monitor_stats_view(monitor.state());
  monitor.stop();
  if (stats.error) return port_in_use(body->port, *stats.error);
  views::MonitorReport report = views::monitor_report_build(stats, start, clock.now());
  // Trims from the front and keeps the tail: three packets over the limit drop the first three.
  if (report.packets.size() > kCapturePackets) {
    report.packets.erase(report.packets.begin(), report.packets.end() - static_cast<std::ptrdiff_t>(kCapturePackets));
  }
  json::Value value = views::monitor_report_to_value(report);
  // Reports the duration used, which tells a client that sent none what the default was.
  value.if_object()->insert_or_assign("seconds", seconds);
  return value;
}

}  // namespace plimo::app::api
