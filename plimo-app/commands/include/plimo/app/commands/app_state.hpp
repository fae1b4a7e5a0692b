#pragma once
// The process-wide state of the window application; one mutex per slot, never two held at once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plimo/app/api/host.hpp"
#include "plimo/app/common/log_ring.hpp"
#include "plimo/app/common/monitor.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/services/account/mod.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/vmc/test_signal.hpp"

namespace plimo::app {

struct AppState {
  core::DataPaths paths;
  std::shared_ptr<LogRing> logs;
  std::shared_ptr<AccountService> account;
  // What a runtime built by opening a scene runs with; tests give their own.
  std::function<RuntimeServices()> runtime_services = runtime_services_default;

  api::RuntimeGuard lock_runtime() { return api::RuntimeGuard(runtime_, std::unique_lock(runtime_mu_)); }
  api::PlaybackTakeGuard lock_playback_take() {
    return api::PlaybackTakeGuard(playback_take_, std::unique_lock(playback_mu_));
  }

  std::mutex monitor_mu;
  std::optional<MonitorHandle> monitor;
  base::MonoTime monitor_started{};  // packet times count from here; reset with the statistics
  std::mutex test_signal_mu;
  std::optional<vmc::TestSignalHandle> test_signal;
  // The page's live skeleton views that are on; never below 0. A page that loads again starts
  // from 0, so a reload or a dead web process never leaves the engine publishing for nobody.
  std::atomic<std::uint64_t> live_views{0};
  // The page holds edits not saved yet: the window manager's close asks first. A page that loads
  // again holds none.
  std::atomic<bool> page_unsaved{false};

 private:
  std::mutex runtime_mu_;
  std::unique_ptr<AppRuntime> runtime_;
  std::mutex playback_mu_;
  std::optional<std::filesystem::path> playback_take_;
};

}  // namespace plimo::app
