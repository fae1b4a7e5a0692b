#pragma once
// How the local API reaches the running application: the window application and headless mode
// each give the server one ApiHost, and route handlers reach the application only through it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "plimo/app/common/log_ring.hpp"
#include "plimo/base/json.hpp"
#include "plimo/core/config/data_paths.hpp"

namespace plimo::app {
struct AppRuntime;
}  // namespace plimo::app

namespace plimo::app::api {

// What a local API client changed, for the window to reload.
enum class RemoteChange : std::uint8_t { Workspace = 0, Opened = 1, Closed = 2, Scenes = 3 };

// "workspace", "opened", "closed", "scenes".
std::string_view remote_change_name(RemoteChange change);

// Exclusive access to one slot of the application's state while it lives; the slot's lock is
// released when the guard goes.
template <class T>
class SlotGuard {
 public:
  SlotGuard(T& value, std::unique_lock<std::mutex> lock) : value_(&value), lock_(std::move(lock)) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  T* value_;
  std::unique_lock<std::mutex> lock_;
};

// The open scene's runtime; empty while no scene is open.
using RuntimeGuard = SlotGuard<std::unique_ptr<AppRuntime>>;
// The path of the take file being played, if any.
using PlaybackTakeGuard = SlotGuard<std::optional<std::filesystem::path>>;

// Every operation may be called from any connection thread at any time.
class ApiHost {
 public:
  virtual ~ApiHost() = default;

  // The data folder's layout; the server places its token file in data_dir.
  virtual const core::DataPaths& paths() const = 0;
  // The in-memory log ring.
  virtual const std::shared_ptr<LogRing>& logs() const = 0;
  // "gui" or "headless".
  virtual std::string_view mode() const = 0;
  // The runtime slot, locked until the guard goes. Never held together with the playback take
  // slot.
  virtual RuntimeGuard lock_runtime() = 0;
  virtual PlaybackTakeGuard lock_playback_take() = 0;
  // The account view as a JSON object.
  virtual base::json::Value account_status() = 0;
  // Tells the user interface (or the headless log) that a client changed something.
  virtual void notify(RemoteChange change) = 0;
};

}  // namespace plimo::app::api
