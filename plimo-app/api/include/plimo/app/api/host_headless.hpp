#pragma once
// The ApiHost of headless mode: what the window application keeps in its state (data paths,
// log ring, runtime slot, playback-take slot, account service) held by one object that the
// headless loop and the local API's connection threads share.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "plimo/app/api/host.hpp"
#include "plimo/app/common/log_ring.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/services/account/mod.hpp"
#include "plimo/core/config/data_paths.hpp"

namespace plimo::app::api {

inline constexpr std::string_view kHostLogTarget = "plimo::api::host";

class HeadlessHost final : public ApiHost {
 public:
  // `runtime` is the runtime headless start-up built (none when it could not); `account` may be
  // null, and then every account view reads the account file anew.
  HeadlessHost(core::DataPaths paths, std::shared_ptr<LogRing> logs, std::unique_ptr<AppRuntime> runtime,
               std::shared_ptr<AccountService> account);
  ~HeadlessHost() override;
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;

  const core::DataPaths& paths() const override { return paths_; }
  const std::shared_ptr<LogRing>& logs() const override { return logs_; }
  std::string_view mode() const override { return "headless"; }
  // Both wait as long as the slot is held.
  RuntimeGuard lock_runtime() override;
  PlaybackTakeGuard lock_playback_take() override;
  base::json::Value account_status() override;
  // Nothing to reload without a window: one debug line "API 변경 알림: {change}".
  void notify(RemoteChange change) override;

 private:
  const core::DataPaths paths_;
  const std::shared_ptr<LogRing> logs_;
  std::mutex runtime_mu_;
  std::unique_ptr<AppRuntime> runtime_;
  std::mutex take_mu_;
  std::optional<std::filesystem::path> playback_take_;
  const std::shared_ptr<AccountService> account_;
};

}  // namespace plimo::app::api
