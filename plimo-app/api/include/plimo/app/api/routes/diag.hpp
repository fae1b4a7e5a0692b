#pragma once
// The diagnostics routes: the capabilities answer, the diagnostics summary, the self-test and
// the capture of incoming VMC on a UDP port.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/api/routes.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/common/monitor.hpp"

namespace plimo::app::api {

// GET /v1/capabilities: versions, authentication, limits, envelope, the operations of the
// server's route table, the event stream and the MCP server.
base::Result<json::Value, ApiError> get_capabilities(ApiServer& server, const ApiRequest& request);

// GET /v1/diag/summary: version, mode, uptime, account, the open scene (null without one),
// the local API's status, the data folders and the ten newest warnings and errors.
base::Result<json::Value, ApiError> get_diag_summary(ApiServer& server, const ApiRequest& request);

// ---- VMC capture --------------------------------------------------------------------------------

inline constexpr double kCaptureDefaultSeconds = 2.0;
inline constexpr double kCaptureMinSeconds = 0.2;
inline constexpr double kCaptureMaxSeconds = 30.0;
// Datagrams the answer lists, the newest.
inline constexpr std::size_t kCapturePackets = 30;

struct CaptureBody {
  std::uint16_t port = 0;
  std::optional<double> seconds;
};

// The body as the route reads it: absent or null counts as {}; only `port` (required, 0 to
// 65535) and `seconds` (a number or null); an array by position. VALIDATION_ERROR
// "본문이 맞지 않아요: {reader's text}" otherwise.
base::Result<CaptureBody, ApiError> capture_body_read(const std::optional<json::Value>& body);

// POST /v1/diag/vmc-capture {port, seconds}: listens on the port with a monitor of its own for
// the time asked and answers its report (the newest 30 datagrams) followed by "seconds".
// PORT_IN_USE when the port could not be bound or receiving failed.
base::Result<json::Value, ApiError> capture_vmc(ApiServer& server, const ApiRequest& request);

// ---- Self-test -------------------------------------------------------------------------------

// One check's outcome; `hint` only for a failure.
struct SelfTestItem {
  std::string_view id;
  bool ok = true;
  bool skipped = false;
  std::string detail;
  std::string_view hint;
};

// {"id", "ok", "skipped", "detail"[, "hint" when failed]}.
json::Value self_test_item_value(const SelfTestItem& item);
// {"passed", "failed", "skipped", "items"}.
json::Value self_test_answer(const std::vector<SelfTestItem>& items);

// The UDP round trip on loopback: a monitor on a free port and the VMC test signal sent to it
// for `send_for`, judged by what the monitor saw.
SelfTestItem self_test_vmc_loopback(std::chrono::milliseconds send_for = std::chrono::milliseconds(600));

// POST /v1/diag/self-test: the eight checks, in order; never an error answer.
base::Result<json::Value, ApiError> run_self_test(ApiServer& server, const ApiRequest& request);

}  // namespace plimo::app::api
