/*
 * Asks a release feed for the latest version, keeps the outcome in a cache file and reports it as
 * a status. A check takes the feed address from the settings, or the default one, and goes through
 * HTTP and JSON to a core::Release whose addresses must be web addresses, then into the Updater's
 * cache. The poller thread and direct callers can share one Updater: its mutex guards the cache,
 * and its checking flag lets one fetch run at a time. The poller looks at the age of the last
 * check, fetches when it is due and passes the status to the sink.
 */
#include "plimo/app/services/update/update.hpp"

#include <chrono>
#include <exception>

#include "plimo/app/services/net/http.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/version.hpp"

namespace plimo::app {
namespace json = base::json;
namespace fs = std::filesystem;

namespace {

// Null covers both a missing key and a value of another type, so callers can fall through to their
// next key.
const std::string* text_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v != nullptr ? v->if_string() : nullptr;
}

// Only the name's letters are folded, so ext must be lower case and come without its dot.
// "Setup.MSI" matches "msi"; a bare "msi" fails the length check.
bool ends_with_ext(std::string_view name, std::string_view ext) {
  if (name.size() < ext.size() + 1) return false;
  const std::string_view tail = name.substr(name.size() - ext.size() - 1);
  if (tail[0] != '.') return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = tail[i + 1];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ext[i]) return false;
  }
  return true;
}

std::optional<std::string> asset_download(const json::Object& o) {
  const json::Value* assets = o.find("assets");
  if (assets == nullptr || !assets->is_array()) return std::nullopt;
  // The extension loop is the outer one, so preference beats the order of the assets: for a.zip
  // followed by b.exe the result is b.exe.
  for (std::string_view ext : {"msi", "exe", "zip"}) {
    for (const json::Value& a : *assets->if_array()) {
      const json::Object* ao = a.if_object();
      if (ao == nullptr) continue;
      const std::string* name = text_member(*ao, "name");
      const std::string* url = text_member(*ao, "browser_download_url");
      if (name != nullptr && url != nullptr && ends_with_ext(*name, ext)) return *url;
    }
  }
  return std::nullopt;
}

std::string strip_v(std::string_view s) {
  s = base::unicode::trim(s);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  return std::string(s);
}

// Empty, non-numeric and overflowing pieces all count as 0: "+7" gives 7, "1a" gives 0.
std::uint64_t read_piece(std::string_view p) {
  if (p.starts_with('+')) p.remove_prefix(1);
  if (p.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 still fits and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

void write_release(json::Writer& w, const core::Release& r) {
  w.begin_object();
  w.key("version");
  w.string(r.version);
  w.key("url");
  w.string(r.url);
  w.key("notes");
  w.string(r.notes);
  w.key("published_at");
  if (r.published_at) {
    w.string(*r.published_at);
  } else {
    w.null();
  }
  w.key("download_url");
  if (r.download_url) {
    w.string(*r.download_url);
  } else {
    w.null();
  }
  w.end_object();
}

// A clock before 1970 becomes 0, which update_status_build reports as never checked.
std::uint64_t clamp_unix(std::int64_t t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t); }

// Asks the feed; the release or the failure text.
base::Result<core::Release, std::string> ask_feed(const std::string& feed) {
  auto answer = http_request("GET", feed, {{"Accept", "application/vnd.github+json, application/json"}}, std::nullopt,
                             kUpdateTimeoutSeconds);
  if (!answer) return base::unexpected(std::move(answer).error());
  const std::uint16_t status = answer->status;
  if (status == 404) return base::unexpected(std::string("릴리스를 찾지 못했어요 (404)"));
  if (status == 403 || status == 429) {
    return base::unexpected("잠시 뒤에 다시 확인해 주세요 (" + std::to_string(status) + ")");
  }
  // Only a 200 goes on to the parser; another success code such as 204 ends here as a failure
  // text.
  if (status != 200) return base::unexpected("업데이트 서버가 " + std::to_string(status) + "을(를) 돌려줬어요");
  auto value = json::parse(answer->body);
  if (!value) return base::unexpected("릴리스 정보를 읽지 못했어요: " + value.error().text());
  return release_from_feed(*value, feed);
}

}  // namespace

std::string update_default_feed() { return std::string(kReleaseSiteBase) + "/latest.json"; }

// All seven keys are written every time; null stands for a missing release, check time or error.
std::string update_status_to_json(const UpdateStatus& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("current");
  w.string(s.current);
  w.key("latest");
  if (s.latest) {
    write_release(w, *s.latest);
  } else {
    w.null();
  }
  w.key("available");
  w.boolean(s.available);
  w.key("skipped");
  w.boolean(s.skipped);
  w.key("checked_at");
  if (s.checked_at) {
    w.u64(*s.checked_at);
  } else {
    w.null();
  }
  w.key("checking");
  w.boolean(s.checking);
  w.key("error");
  if (s.error) {
    w.string(*s.error);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

Version version_parse(std::string_view text) {
  const std::string s = strip_v(text);
  Version v;
  v.prerelease = s.find('-') != std::string::npos;
  std::string_view core = s;
  // Cuts the suffix before splitting on dots, so "1.2.3-rc.1" leaves "1.2.3". The view points into
  // s, which has to outlive it.
  core = core.substr(0, core.find_first_of("-+"));
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t i = 0;
  while (i < 3) {
    const auto dot = core.find('.');
    parts[i++] = read_piece(core.substr(0, dot));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  return v;
}

bool version_is_newer(std::string_view version) {
  const Version a = version_parse(version);
  const Version b = version_parse(base::kVersion);
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  if (a.patch != b.patch) return a.patch > b.patch;
  // With equal numbers, only a final release counts as newer than a running prerelease; two
  // prereleases of the same number count as equal.
  return !a.prerelease && b.prerelease;
}

std::string release_url_resolve(std::string_view base, std::string_view given) {
  if (given.empty()) return {};
  // Only a path with a single leading slash is resolved. A "//host" form comes back unchanged and
  // is later refused by check_update_urls.
  if (!given.starts_with('/') || given.starts_with("//")) return std::string(given);
  const auto scheme = base.find("://");
  if (scheme == std::string_view::npos) return std::string(given);
  const auto host_start = scheme + 3;
  // Keeps the scheme, host and port and drops the feed's own path: a feed at /a/latest.json with
  // "/x.msi" gives /x.msi at the root of that host. Without a delimiter the whole base is kept.
  const auto host_end = base.find_first_of("/?#", host_start);
  return std::string(base.substr(0, host_end)) + std::string(given);
}

base::Result<core::Release, std::string> release_from_feed(const json::Value& answer, std::string_view feed_url) {
  const json::Object* o = answer.if_object();
  const std::string* version = nullptr;
  if (o != nullptr) {
    version = text_member(*o, "tag_name");
    if (version == nullptr) version = text_member(*o, "version");
  }
  if (version == nullptr) return base::unexpected(std::string("릴리스 정보에 버전이 없어요"));
  core::Release r;
  // A direct download_url wins; if it is missing or not a string, the asset list is searched.
  if (const std::string* d = text_member(*o, "download_url")) {
    r.download_url = *d;
  } else {
    r.download_url = asset_download(*o);
  }
  r.version = strip_v(*version);
  if (const std::string* u = text_member(*o, "html_url")) {
    r.url = *u;
  } else if (const std::string* u2 = text_member(*o, "url")) {
    r.url = *u2;
  }
  if (const std::string* n = text_member(*o, "body")) {
    r.notes = *n;
  } else if (const std::string* n2 = text_member(*o, "notes")) {
    r.notes = *n2;
  }
  if (const std::string* p = text_member(*o, "published_at")) r.published_at = *p;
  // Resolving has to come before check_update_urls, which would refuse a bare path for lacking a
  // scheme.
  r.url = release_url_resolve(feed_url, r.url);
  if (r.download_url) r.download_url = release_url_resolve(feed_url, *r.download_url);
  return check_update_urls(std::move(r));
}

core::UpdateSettings update_settings_read(const fs::path& settings_path) {
  auto s = core::settings_load(settings_path);
  // Settings that fail to load give the defaults, so a check can still run.
  if (!s) return core::UpdateSettings{};
  return s->update;
}

std::int64_t system_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<Updater> update_cache_load(const fs::path& data_dir, const fs::path& settings_path) {
  auto u = std::make_shared<Updater>();
  u->cache_path = data_dir / "update.json";
  u->settings_path = settings_path;
  auto read = core::update_file_read(u->cache_path);
  if (read) u->cache = std::move(read).value();
  // A release from the cache file must pass the same address check as one from the feed. If it
  // fails, only the release is dropped; the check time, skipped version and error stay.
  if (u->cache.latest) {
    auto checked = check_update_urls(*u->cache.latest);
    if (!checked) u->cache.latest.reset();
  }
  return u;
}

// Takes u.mu itself, so callers must not hold it.
UpdateStatus update_status_build(Updater& u) {
  UpdateStatus s;
  s.current = std::string(base::kVersion);
  std::lock_guard lock(u.mu);
  s.latest = u.cache.latest;
  // Compared anew on each call, so a cached release stops being available once the running version
  // has caught up with it.
  s.available = s.latest && version_is_newer(s.latest->version);
  s.skipped = s.available && u.cache.skipped && *u.cache.skipped == s.latest->version;
  if (u.cache.checked_at != 0) s.checked_at = u.cache.checked_at;
  s.checking = u.checking.load();
  s.error = u.cache.error;
  return s;
}

UpdateStatus update_fetch_latest(Updater& u) {
  // A caller that arrives during a fetch gets the current status at once instead of starting a
  // second request.
  if (u.checking.exchange(true)) return update_status_build(u);
  const core::UpdateSettings settings = update_settings_read(u.settings_path);
  std::string feed(base::unicode::trim(settings.feed_url));
  if (feed.empty()) feed = update_default_feed();
  base::Result<core::Release, std::string> outcome = base::unexpected(std::string());
  // An exception from the request becomes an ordinary failure, so control still reaches the line
  // that clears the checking flag.
  try {
    outcome = ask_feed(feed);
  } catch (const std::exception& e) {
    outcome = base::unexpected(std::string(e.what()));
  }
  {
    std::lock_guard lock(u.mu);
    // Set after failures too, so the poller waits a full interval before it tries again. A failure
    // leaves the last known release in place.
    u.cache.checked_at = clamp_unix(u.unix_now());
    if (!outcome) {
      base::log_debug(kUpdateLogTarget, "업데이트를 확인하지 못했어요: " + outcome.error());
      u.cache.error = outcome.error();
    } else {
      // Worked out before the cache is overwritten, so a new version is logged when it first
      // appears and not on each later check.
      const bool news =
          version_is_newer(outcome->version) && (!u.cache.latest || u.cache.latest->version != outcome->version);
      if (news) {
        base::log_info(kUpdateLogTarget,
                       "새 버전이 있어요: " + std::string(base::kVersion) + " -> " + outcome->version);
      }
      u.cache.latest = std::move(outcome).value();
      u.cache.error.reset();
    }
    (void)core::update_file_write(u.cache_path, u.cache);
  }
  // Cleared before the status is built, so the returned status does not show this finished check
  // as running.
  u.checking.store(false);
  return update_status_build(u);
}

base::Status<std::string> emit_update_event(UpdateEventSink& sink, const UpdateStatus& status) {
  return sink.emit_update(status);
}

UpdatePoller::UpdatePoller(std::shared_ptr<Updater> updater, std::shared_ptr<UpdateEventSink> sink, base::Clock& clock)
    : updater_(std::move(updater)), sink_(std::move(sink)), clock_(clock) {}

base::Result<std::unique_ptr<UpdatePoller>, std::string> UpdatePoller::spawn(std::shared_ptr<Updater> updater,
                                                                             std::shared_ptr<UpdateEventSink> sink,
                                                                             base::Clock& clock) {
  std::unique_ptr<UpdatePoller> p(new UpdatePoller(std::move(updater), std::move(sink), clock));
  // The thread holds a raw pointer to the poller; the destructor joins the thread, so the object
  // outlives it.
  auto t = base::NamedThread::spawn(
      "plimo-update", [raw = p.get()] { raw->run(); }, 0, base::ThreadPriority::Background);
  if (!t) return base::unexpected(std::move(t).error());
  p->thread_ = std::move(t).value();
  return p;
}

UpdatePoller::~UpdatePoller() { stop(); }

// The flag is set under mu_ so that sleep_until cannot miss the wake-up between its test and its
// wait. The join waits for a running check to end, so this must be called from another thread.
void UpdatePoller::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Loops because a wait can end early; returns false once a stop is requested.
bool UpdatePoller::sleep_until(base::MonoTime deadline) {
  std::unique_lock lock(mu_);
  while (!stop_ && clock_.now() < deadline) clock_.wait_until(cv_, lock, deadline);
  return !stop_;
}

void UpdatePoller::run() {
  if (!sleep_until(clock_.now() + std::chrono::seconds(5))) return;
  for (;;) {
    // Exceptions are caught inside the loop, so one failed round does not end the thread.
    try {
      std::uint64_t checked_at = 0;
      {
        // Released before the fetch, which locks the same mutex.
        std::lock_guard lock(updater_->mu);
        checked_at = updater_->cache.checked_at;
      }
      const std::int64_t now = updater_->unix_now();
      if (now >= 0) {
        const std::uint64_t unow = static_cast<std::uint64_t>(now);
        // A last check that lies in the future, after the clock was set back, counts as age 0
        // instead of wrapping to a huge number. A stored 0 makes the check due at once.
        const std::uint64_t elapsed = unow > checked_at ? unow - checked_at : 0;
        // Due when the age reaches kUpdateInterval. The settings are read again each time, so a
        // changed auto_check applies without a restart.
        if (elapsed > static_cast<std::uint64_t>(kUpdateInterval - 1) &&
            update_settings_read(updater_->settings_path).auto_check) {
          const UpdateStatus status = update_fetch_latest(*updater_);
          if (sink_) (void)emit_update_event(*sink_, status);
        }
      }
    } catch (const std::exception& e) {
      base::log_error(kUpdateLogTarget, std::string("업데이트 확인 스레드 오류: ") + e.what());
    } catch (...) {
      base::log_error(kUpdateLogTarget, "업데이트 확인 스레드 오류");
    }
    // The age is looked at about every ten minutes, so a check can start that much after it is
    // due.
    if (!sleep_until(clock_.now() + std::chrono::seconds(600))) return;
  }
}

// An empty page address fails as well, so a release needs one; the download address may be absent.
// The prefixes are matched in lower case only.
base::Result<core::Release, std::string> check_update_urls(core::Release release) {
  auto web = [](std::string_view u) { return u.starts_with("https://") || u.starts_with("http://"); };
  if (!web(release.url) || (release.download_url && !web(*release.download_url))) {
    return base::unexpected(std::string("릴리스 정보의 주소가 웹 주소가 아니에요"));
  }
  return release;
}

}  // namespace plimo::app
