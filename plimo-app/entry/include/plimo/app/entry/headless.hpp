#pragma once
// Headless mode (`plimo headless [--scene NAME]`): the open scene's engine and sources without a
// window, the local API served through a HeadlessHost, and the runtime's periodic work every
// 250 ms until Ctrl+C. The pieces are separate so a benchmark or a test can run an instance in
// its own process: open the runtime, serve it, tick it, end it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/api/host_headless.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/cli/cli.hpp"
#include "plimo/app/common/log_ring.hpp"
#include "plimo/app/entry/app_main.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/runtime_links.hpp"
#include "plimo/app/services/account/mod.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/engine/status.hpp"

namespace plimo::app {

inline constexpr std::string_view kHeadlessLogTarget = "plimo::headless";
inline constexpr std::string_view kHeadlessAlreadyRunning =
    "이 데이터 폴더로 Plimo Dozedide가 이미 실행 중이에요. 먼저 그쪽을 끝내 주세요.";
inline constexpr std::chrono::milliseconds kHeadlessTickPeriod{250};
// Every 20th tick (about 5 s) writes the status line.
inline constexpr std::uint32_t kHeadlessStatusEvery = 20;
// How long the end waits for API requests in progress before it shuts the runtime down.
inline constexpr std::chrono::milliseconds kHeadlessRequestWait{2000};

// A serving instance: the host (which holds the runtime) and the local API server.
struct HeadlessRun {
  std::shared_ptr<api::HeadlessHost> host;
  std::shared_ptr<api::ApiServer> server;
  std::uint32_t ticks = 0;
  RigwiseProblemLog rigwise_log;
};

// The runtime with the remembered scene (or the first by name), then the scene named on the
// command line. A scene that cannot be opened shuts the runtime down and gives the open error.
base::Result<std::unique_ptr<AppRuntime>, std::string> headless_open_runtime(const core::DataPaths& paths,
                                                                             const std::optional<std::string>& scene,
                                                                             RuntimeServices services);

// "창 없이 실행 중이에요 (씬: {name or 없음}). 멈추려면 Ctrl+C를 누르세요"
std::string headless_start_line(const AppRuntime& rt);

// The host around the runtime and the local API server with the runtime's `api` settings.
HeadlessRun headless_serve(core::DataPaths paths, std::shared_ptr<LogRing> logs, std::unique_ptr<AppRuntime> runtime,
                           std::shared_ptr<AccountService> account, api::ApiServerOptions api_options = {});

// "보낸 패킷 {n}개, 오류 {n}개", then "; " and "{actor}[몸 {hz}Hz 얼굴 {hz}Hz]" per actor, joined by a blank.
std::string headless_status_line(const core::EngineStatus& status);

// While changes wait for a save that failed: "; 저장하지 못한 변경이 있어요: " and "설정", "씬"
// joined by ", "; else empty.
std::string headless_save_note(const AppRuntime& rt);

// One pass of the loop after its pause: with a runtime in the slot, its tick and, every 20th
// pass, the status line (with the save note, then at warning level).
void headless_tick(HeadlessRun& run);

// Passes every 250 ms of `clock` until `stop` is set (tested before each pause).
void headless_loop(HeadlessRun& run, const std::atomic<bool>& stop, base::Clock& clock = base::system_clock());

// The end: the API server closed (its event streams end) and its requests given a moment, then
// the runtime shut down under the slot's lock (a running recording saved) and the ChingMu SDK
// released.
void headless_end(HeadlessRun& run, std::chrono::milliseconds request_wait = kHeadlessRequestWait);

// The face: logging, the data folder's instance guard, the account service, the runtime, the
// Ctrl+C handler, the start line, the API, the loop and the end.
TaskResult headless_main(const Cli& cli);

}  // namespace plimo::app
