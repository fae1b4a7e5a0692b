/*
 * Implements the API host without a window: it hands out locked access to the runtime and the
 * playback take, and change notices only reach the debug log.
 */
#include "plimo/app/api/host_headless.hpp"

#include <string>
#include <utility>

#include "plimo/base/log.hpp"

namespace plimo::app::api {

HeadlessHost::HeadlessHost(core::DataPaths paths, std::shared_ptr<LogRing> logs, std::unique_ptr<AppRuntime> runtime,
                           std::shared_ptr<AccountService> account)
    : paths_(std::move(paths)), logs_(std::move(logs)), runtime_(std::move(runtime)), account_(std::move(account)) {}

HeadlessHost::~HeadlessHost() = default;

// The lock is taken here and moves into the guard, so runtime_mu_ stays held after this returns.
RuntimeGuard HeadlessHost::lock_runtime() { return RuntimeGuard(runtime_, std::unique_lock(runtime_mu_)); }

PlaybackTakeGuard HeadlessHost::lock_playback_take() {
  return PlaybackTakeGuard(playback_take_, std::unique_lock(take_mu_));
}

base::json::Value HeadlessHost::account_status() { return api_host_headless_account_status(paths_, account_); }

void HeadlessHost::notify(RemoteChange change) {
  // Checked first so that no message is built when debug logging is off.
  if (!base::log_enabled(base::LogLevel::Debug)) return;
  base::log_debug(kHostLogTarget, "API 변경 알림: " + std::string(remote_change_name(change)));
}

}  // namespace plimo::app::api
