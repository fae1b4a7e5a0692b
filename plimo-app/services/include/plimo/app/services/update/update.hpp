#pragma once
// The update check: asks the release feed whether a version newer than the running one exists,
// keeps the answer in "update.json" of the data folder and reports it as an UpdateStatus.
// Installing a release is the window shell's business, not this module's.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/clock.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/config/release.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/config/update_cache.hpp"

namespace plimo::app {

inline constexpr std::string_view kUpdateLogTarget = "plimo::update";
// The maker's release site; the feed the check asks by default is this and "/latest.json".
// The settings' update.feed_url replaces it when it is not blank.
inline constexpr std::string_view kReleaseSiteBase = "https://plimo-lab.github.io/plimo";
inline constexpr std::uint32_t kUpdateTimeoutSeconds = 10;
// The poll thread checks when the last check is at least this old.
inline constexpr std::int64_t kUpdateInterval = 21600;

std::string update_default_feed();

struct UpdateStatus {
  std::string current;                      // the running version
  std::optional<core::Release> latest;      // a copy of the cached release
  bool available = false;                   // latest exists and is newer than the running version
  bool skipped = false;                     // available, and latest is the version the user skips
  std::optional<std::uint64_t> checked_at;  // none when never checked
  bool checking = false;
  std::optional<std::string> error;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// Compact JSON: "current", "latest" (null or the release with "version", "url", "notes",
// "published_at", "download_url"), "available", "skipped", "checked_at", "checking", "error".
std::string update_status_to_json(const UpdateStatus& s);

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool prerelease = false;
  friend bool operator==(const Version&, const Version&) = default;
};
// Lenient: white space and leading "v"/"V" dropped, pieces that are not numbers read as 0.
Version version_parse(std::string_view text);
// Newer than the running version.
bool version_is_newer(std::string_view version);

// An address from the feed: one that starts with a single "/" is taken on the feed's host;
// anything else stays as it is.
std::string release_url_resolve(std::string_view feed_url, std::string_view given);

// The release in a feed answer, or the failure text to keep.
base::Result<core::Release, std::string> release_from_feed(const base::json::Value& answer, std::string_view feed_url);

// The settings' update section; the defaults when the settings cannot be read.
core::UpdateSettings update_settings_read(const std::filesystem::path& settings_path);

// Unix time in seconds (negative before 1970).
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

// The shared update service: one per process.
struct Updater {
  std::filesystem::path cache_path;     // the data folder's "update.json"
  std::filesystem::path settings_path;  // read afresh at every check
  UnixClock unix_now = system_unix_seconds;
  std::mutex mu;  // guards cache
  core::Cache cache;
  std::atomic<bool> checking{false};
};

// Reads "update.json" (an unreadable file gives an empty cache; a cached release whose
// addresses are not web addresses is dropped). Never writes.
std::shared_ptr<Updater> update_cache_load(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& settings_path);
// One check (or, when one already runs, the current status at once). Never fails: problems end
// up in the status's error and in "update.json".
UpdateStatus update_fetch_latest(Updater& updater);
UpdateStatus update_status_build(Updater& updater);

// Where the window application shows update news (the window event "update").
class UpdateEventSink {
 public:
  virtual ~UpdateEventSink() = default;
  virtual base::Status<std::string> emit_update(const UpdateStatus& status) = 0;
};
base::Status<std::string> emit_update_event(UpdateEventSink& sink, const UpdateStatus& status);

// The thread "plimo-update": 5 s after start, and then every 600 s, checks when the last check
// is six hours old and the settings allow automatic checks, and tells the sink. It runs until
// the handle goes.
class UpdatePoller {
 public:
  static base::Result<std::unique_ptr<UpdatePoller>, std::string> spawn(std::shared_ptr<Updater> updater,
                                                                        std::shared_ptr<UpdateEventSink> sink,
                                                                        base::Clock& clock = base::system_clock());
  ~UpdatePoller();
  UpdatePoller(const UpdatePoller&) = delete;
  UpdatePoller& operator=(const UpdatePoller&) = delete;
  void stop();

 private:
  UpdatePoller(std::shared_ptr<Updater> updater, std::shared_ptr<UpdateEventSink> sink, base::Clock& clock);
  void run();
  // Waits until the clock reaches the deadline; false when asked to stop.
  bool sleep_until(base::MonoTime deadline);

  std::shared_ptr<Updater> updater_;
  std::shared_ptr<UpdateEventSink> sink_;
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  base::NamedThread thread_;
};

// The release when its url (and download_url, when present) begin with "https://" or
// "http://"; else "릴리스 정보의 주소가 웹 주소가 아니에요".
base::Result<core::Release, std::string> check_update_urls(core::Release release);

}  // namespace plimo::app
