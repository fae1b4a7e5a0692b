// The update check against a release feed served by a real TLS server on 127.0.0.1, its cache
// file, the poll thread on a manual clock, and the `plimo update` task as a child process.
#include "plimo/app/services/update/update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "plimo/app/services/net/http.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/core/config/update_cache.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/testsupport/thread_nice.hpp"
#include "support/https_peer.hpp"

using namespace plimo;
using namespace plimo::app;
using apptest::HttpsPeer;
namespace fs = std::filesystem;

namespace {

// The expected newer flags are relative to the running version, 1.2.6. So 1.2.7-beta.1 counts as
// newer although it is a pre-release, while 1.2.6-rc1 does not.
TEST(UpdateVersion, ParseAndCompare) {
  struct Case {
    const char* text;
    Version parsed;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"2", {2, 0, 0, false}, true},
      {"1.10.0", {1, 10, 0, false}, true},
      {" v1.3.0 ", {1, 3, 0, false}, true},
      {"vV1.3", {1, 3, 0, false}, true},
      {"1.2.6", {1, 2, 6, false}, false},
      {"1.2.7-beta.1", {1, 2, 7, true}, true},
      {"1.2.6-rc1", {1, 2, 6, true}, false},
      {"1.2.6.9", {1, 2, 6, false}, false},
      {"1.2.x", {1, 2, 0, false}, false},
      {"1.2.3+build-7", {1, 2, 3, true}, false},
      {"1.2.3+build", {1, 2, 3, false}, false},
      {"+1.3", {0, 0, 0, false}, false},  // the core ends at the first "+"
      {"", {0, 0, 0, false}, false},
      {"99999999999999999999.1", {0, 1, 0, false}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_parse(c.text), c.parsed) << c.text;
    EXPECT_EQ(version_is_newer(c.text), c.newer) << c.text;
  }
}

// An address with one leading slash is joined to the scheme, host and port of the feed address.
// Other forms come back as given, including "//other/a", relative names and the empty string.
TEST(UpdateUrls, FeedRelativeAddresses) {
  const std::vector<std::array<const char*, 3>> cases = {
      {"https://host/plimo/latest.json", "/plimo/1.3.0", "https://host/plimo/1.3.0"},
      {"https://host:8443/plimo/latest.json?x=1", "/files/x.zip", "https://host:8443/files/x.zip"},
      {"https://host?q=1", "/a", "https://host/a"},
      {"https://host#f", "/a", "https://host/a"},
      {"https://host", "/a", "https://host/a"},
      {"https://host/x", "//other/a", "//other/a"},
      {"https://host/x", "rel/a", "rel/a"},
      {"https://host/x", "https://else/a", "https://else/a"},
      {"no-scheme/x", "/a", "/a"},
      {"https://host/x", "", ""},
  };
  for (const auto& [base, given, want] : cases)
    EXPECT_EQ(release_url_resolve(base, given), want) << base << " " << given;
}

// The whole text is compared, so the key order, the absence of spaces and the explicit nulls for
// unset fields are all part of the contract.
TEST(UpdateStatusJson, KeysInOrder) {
  UpdateStatus s;
  s.current = "1.2.6";
  EXPECT_EQ(
      update_status_to_json(s),
      R"({"current":"1.2.6","latest":null,"available":false,"skipped":false,"checked_at":null,"checking":false,"error":null})");
  // The quote in the notes must come out as \" in the JSON, and the unset publishing date as null
  // rather than a dropped key.
  s.latest = core::Release{"1.3.0", "https://h/r", "n\"", std::nullopt, "https://h/d.zip"};
  s.available = true;
  s.checked_at = 1700000000;
  s.error = "e";
  EXPECT_EQ(
      update_status_to_json(s),
      R"({"current":"1.2.6","latest":{"version":"1.3.0","url":"https://h/r","notes":"n\"","published_at":null,"download_url":"https://h/d.zip"},"available":true,"skipped":false,"checked_at":1700000000,"checking":false,"error":"e"})");
  EXPECT_EQ(update_default_feed(), "https://plimo-lab.github.io/plimo/latest.json");
}

// Each test gets its own folder, TLS peer and settings file pointing at that peer. Updaters made
// here and the child processes of the derived fixture share state only through settings.json and
// update.json in dir_.
class UpdateFeedTest : public testsupport::TempDirTest {
 protected:
  // The folder must exist before settings are written, so the base runs first. A missing peer
  // skips the test, while any other failure text from the peer fails it.
  void SetUp() override {
    TempDirTest::SetUp();
    if (peer_.missing()) GTEST_SKIP() << peer_.failure();
    ASSERT_TRUE(peer_.failure().empty()) << peer_.failure();
    feed_ = peer_.url("/plimo/latest.json");
    write_settings(feed_, true);
  }
  // The feed address is pasted into the JSON without escaping, so it must hold no quotes or
  // backslashes. Calling this again while an Updater lives changes what its next check does.
  void write_settings(const std::string& feed, bool auto_check) {
    write("settings.json", std::string(R"({"update": {"auto_check": )") + (auto_check ? "true" : "false") +
                               R"(, "feed_url": ")" + feed + R"("}})");
  }
  // Loads whatever update.json holds at that moment, then replaces the time source with now_. The
  // lambda captures the fixture, so the Updater must not ask for the time after the fixture is
  // gone.
  std::shared_ptr<Updater> updater() {
    auto u = update_cache_load(dir_, dir_ / "settings.json");
    u->unix_now = [this] { return now_.load(); };
    return u;
  }
  // The feed answers with this rule (status 200 unless given).
  void serve(const std::string& rule_fields) {
    // The fields are raw JSON placed after the path, so the caller supplies valid members such as
    // "status": 404. A later call decides the answers from then on.
    peer_.set_rules(R"([{"path": "/plimo/latest.json", )" + rule_fields + "}]");
  }

  testsupport::LoopbackOnly loopback_;
  testsupport::ScopedEnv ca_{kHttpCaFileEnv, apptest::test_ca().ca.c_str()};
  HttpsPeer peer_;
  std::string feed_;
  // Atomic because the poll thread reads it through unix_now while the test body moves it forward.
  std::atomic<std::int64_t> now_{1'700'000'000};
};

TEST_F(UpdateFeedTest, ReleasesReadFromTheFeed) {
  // Relative addresses in the feed must resolve to this origin, port included.
  const std::string host = "https://127.0.0.1:" + std::to_string(peer_.port());
  struct Case {
    std::string json;
    std::optional<core::Release> release;
    bool available;
    std::optional<std::string> error;
  };
  // The rows fix which field wins. The .msi asset is chosen although Setup.EXE is listed first,
  // and an asset without an address is passed over. A tag_name that is not a string gives way to
  // version, so " 1.4.0" is read and trimmed. An empty html_url does not give way to url: it is
  // refused as a bad address.
  const std::vector<Case> cases = {
      {R"({"tag_name": "v1.3.0", "html_url": "https://r/1.3.0", "body": "x", "assets": [
            {"name": "Setup.EXE", "browser_download_url": "https://d/setup.exe"},
            {"name": "noarch.zip"},
            {"name": "pkg.msi", "browser_download_url": "https://d/pkg.msi"}]})",
       core::Release{"1.3.0", "https://r/1.3.0", "x", std::nullopt, "https://d/pkg.msi"}, true, std::nullopt},
      {R"({"tag_name": "1.2.6", "html_url": "https://r"})",
       core::Release{"1.2.6", "https://r", "", std::nullopt, std::nullopt}, false, std::nullopt},
      {R"({"tag_name": "1.2.7-beta.1", "url": "https://r", "notes": "n", "published_at": "2024-05-01T00:00:00Z"})",
       core::Release{"1.2.7-beta.1", "https://r", "n", "2024-05-01T00:00:00Z", std::nullopt}, true, std::nullopt},
      {R"({"tag_name": 2, "version": " 1.4.0", "url": "/plimo/1.4.0", "download_url": "/files/x.zip"})",
       core::Release{"1.4.0", host + "/plimo/1.4.0", "", std::nullopt, host + "/files/x.zip"}, true, std::nullopt},
      {R"({"tag_name": "1.3.0", "html_url": "", "url": "https://r"})", std::nullopt, false,
       "릴리스 정보의 주소가 웹 주소가 아니에요"},
      {R"({"tag_name": "1.3.0", "html_url": "https://r", "download_url": "ftp://d/x.zip"})", std::nullopt, false,
       "릴리스 정보의 주소가 웹 주소가 아니에요"},
      {R"({"name": "1.3.0", "html_url": "https://r"})", std::nullopt, false, "릴리스 정보에 버전이 없어요"},
      {R"(["1.3.0"])", std::nullopt, false, "릴리스 정보에 버전이 없어요"},
  };
  for (const auto& c : cases) {
    std::string escaped;
    // The feed text travels as a JSON string inside the rule, so quotes and backslashes need a
    // backslash of their own: {"a" becomes {\"a\". Line breaks may not stand raw in a JSON string
    // and turn into spaces, which mean the same between JSON tokens.
    for (char ch : c.json) {
      if (ch == '"' || ch == '\\') escaped += '\\';
      escaped += ch == '\n' ? ' ' : ch;
    }
    serve(R"("body": ")" + escaped + R"(")");
    auto u = updater();
    const UpdateStatus s = update_fetch_latest(*u);
    EXPECT_EQ(s.latest, c.release) << c.json;
    EXPECT_EQ(s.available, c.available) << c.json;
    EXPECT_EQ(s.error, c.error) << c.json;
    EXPECT_EQ(s.checked_at, 1'700'000'000u);
    EXPECT_FALSE(s.checking);
    std::error_code ec;
    // The next updater must start from an empty cache. Otherwise the rows that expect no release
    // would still show the one kept from an earlier row.
    fs::remove(dir_ / "update.json", ec);
  }
  const auto reqs = peer_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("Accept"), "application/vnd.github+json, application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Plimo-Dozedide/1.2.6");
}

// One Updater goes through every failure in turn. Each must replace the error and the check time
// but leave the last good release and the skipped version alone.
TEST_F(UpdateFeedTest, FailuresAreKeptWithTheLastRelease) {
  serve(R"("json": {"tag_name": "1.3.0", "html_url": "https://r/1.3.0"})");
  auto u = updater();
  // Loading alone must not create the cache file; the first check does.
  ASSERT_FALSE(fs::exists(dir_ / "update.json"));
  UpdateStatus ok = update_fetch_latest(*u);
  ASSERT_TRUE(ok.latest);
  {
    // The cache is guarded by mu, so even a test takes the lock to change it. The block ends
    // before the status is built from the same Updater.
    std::lock_guard lock(u->mu);
    // This changes memory only. The file gets the skipped version when the next check saves the
    // cache, which the loop below confirms.
    u->cache.skipped = "1.3.0";
  }
  EXPECT_TRUE(update_status_build(*u).skipped);

  // The 500 and 201 rows carry a valid 9.9.9 release that must be ignored: only the status
  // decides, and 201 is no success here. Five million braces run into the size limit before any
  // parsing error, and curl 18 is a transfer that ended short of its announced length.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"("status": 404, "body": "{}")", "릴리스를 찾지 못했어요 (404)"},
      {R"("status": 403)", "잠시 뒤에 다시 확인해 주세요 (403)"},
      {R"("status": 429)", "잠시 뒤에 다시 확인해 주세요 (429)"},
      {R"("status": 500, "json": {"tag_name": "9.9.9", "html_url": "https://r"})",
       "업데이트 서버가 500을(를) 돌려줬어요"},
      {R"("status": 201, "json": {"tag_name": "9.9.9", "html_url": "https://r"})",
       "업데이트 서버가 201을(를) 돌려줬어요"},
      {R"("headers": [["Content-Type", "text/html"]], "body": "<html>oops</html>")",
       "릴리스 정보를 읽지 못했어요: expected value at line 1 column 1"},
      {R"("repeat": ["{", 5000000])", "응답이 너무 커요"},
      {R"("body": "{\"tag_name\": \"1.3.1\"", "truncate": 10)", "본문 읽기 실패 (curl 18)"},
  };
  for (const auto& [rule, text] : failures) {
    // Moving the time by 10 seconds per round makes each stamp distinct: the first failure must
    // show 1700000010 and the eighth 1700000080. A failed check that kept the old time would be
    // noticed.
    now_ += 10;
    serve(rule);
    const UpdateStatus s = update_fetch_latest(*u);
    EXPECT_EQ(s.error, text) << rule;
    ASSERT_TRUE(s.latest) << rule;
    EXPECT_EQ(s.latest->version, "1.3.0");
    EXPECT_TRUE(s.skipped);
    EXPECT_EQ(s.checked_at, static_cast<std::uint64_t>(now_.load()));
    // The file is read back separately from the returned status, so a result that stayed in memory
    // and was not saved fails here.
    auto file = core::update_file_read(dir_ / "update.json");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->error, text);
    EXPECT_EQ(file->skipped, "1.3.0");
    EXPECT_EQ(file->checked_at, static_cast<std::uint64_t>(now_.load()));
  }
  // A success clears the error; the skipped version stays and is no longer the latest.
  serve(R"("json": {"tag_name": "1.3.1", "html_url": "https://r/1.3.1"})");
  const UpdateStatus back = update_fetch_latest(*u);
  EXPECT_FALSE(back.error);
  EXPECT_TRUE(back.available);
  EXPECT_FALSE(back.skipped);
  // The 17 characters are the brace, the line break, two spaces, the quoted key of 12 and the
  // colon. They fix the indented layout with checked_at first.
  EXPECT_EQ(slurp(dir_ / "update.json").substr(0, 17), "{\n  \"checked_at\":");

  // A feed that cannot be reached at all.
  write_settings("https://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/latest.json", true);
  // The same Updater is used on purpose: it must pick up the new feed address from the settings
  // file without being loaded again. Curl 7 is a refused or failed connection.
  const UpdateStatus off = update_fetch_latest(*u);
  EXPECT_EQ(off.error, "서버에 연결하지 못했어요 (curl 7)");
  EXPECT_EQ(off.latest->version, "1.3.1");
}

TEST_F(UpdateFeedTest, LoadDropsWhatIsNotAWebAddressAndNeverWrites) {
  // Only the release with the ftp address is dropped; the check time and the skipped version
  // beside it survive.
  write("update.json", R"({"checked_at": 5, "latest": {"version": "1.3.0", "url": "ftp://x"}, "skipped": "1.3.0"})");
  auto u = updater();
  EXPECT_FALSE(u->cache.latest);
  EXPECT_EQ(u->cache.checked_at, 5u);
  EXPECT_EQ(u->cache.skipped, "1.3.0");
  EXPECT_EQ(slurp(dir_ / "update.json").substr(0, 1), "{");

  // An unreadable cache counts as an empty one, and its bytes must stay as they are after loading.
  write("update.json", "{broken");
  auto broken = updater();
  EXPECT_EQ(broken->cache, core::Cache{});
  EXPECT_EQ(slurp(dir_ / "update.json"), "{broken");
  const UpdateStatus s = update_status_build(*broken);
  EXPECT_FALSE(s.checked_at);
  EXPECT_EQ(s.current, "1.2.6");
}

// A check started while another runs returns at once with checking set and the cached state, and
// sends no request of its own.
TEST_F(UpdateFeedTest, OneCheckAtATime) {
  serve(R"("delay": 3, "json": {"tag_name": "1.3.0", "html_url": "https://r"})");
  auto u = updater();
  UpdateStatus first;
  std::thread t([&] { first = update_fetch_latest(*u); });
  // Once the peer has seen the request, the first check is surely under way and held by the
  // delayed answer. Without this wait the second call could come first.
  ASSERT_TRUE(testsupport::wait_until([&] { return !peer_.requests().empty(); }));
  const UpdateStatus second = update_fetch_latest(*u);
  EXPECT_TRUE(second.checking);
  EXPECT_FALSE(second.checked_at);
  EXPECT_FALSE(second.latest);
  // The thread writes first, so it may be read only after the join.
  t.join();
  EXPECT_FALSE(first.checking);
  EXPECT_EQ(first.latest->version, "1.3.0");
  EXPECT_EQ(peer_.requests().size(), 1u);
}

// Records what the poller reports. The calls come from the poll thread, so seen is guarded by mu,
// and the error returned each time must not stop later rounds.
struct Sink final : UpdateEventSink {
  std::mutex mu;
  std::vector<UpdateStatus> seen;
  base::Status<std::string> emit_update(const UpdateStatus& s) override {
    std::lock_guard lock(mu);
    seen.push_back(s);
    return base::unexpected(std::string("no window"));  // ignored by the poller
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// Two clocks are at work. The manual clock wakes the poller, first after 5 seconds and then every
// 600, while now_ decides how old the last check is.
TEST_F(UpdateFeedTest, PollThreadChecksEverySixHours) {
  serve(R"("json": {"tag_name": "1.3.0", "html_url": "https://r"})");
  auto u = updater();
  auto sink = std::make_shared<Sink>();
  base::ManualClock clock;
  auto poller = UpdatePoller::spawn(u, sink, clock);
  ASSERT_TRUE(poller) << poller.error();
  // The poller must already be waiting before the clock moves, or the advance could pass before
  // its wait begins.
  clock.await_waits(1);
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(testsupport::wait_until([&] { return sink->count() == 1; }));
  EXPECT_EQ(sink->seen[0].latest->version, "1.3.0");
  clock.await_waits(2);

  // Ten minutes later the check is still fresh.
  clock.advance(std::chrono::seconds(600));
  // The third wait proves that the round is over, so the unchanged counts below mean no check was
  // made, not that it is still to come.
  clock.await_waits(3);
  EXPECT_EQ(sink->count(), 1u);
  EXPECT_EQ(peer_.requests().size(), 1u);

  // Six hours after the check, the next round asks again.
  now_ += 21600;
  // This wakes the poller only; the age comes from now_, moved by 21600 seconds, which is 6 ×
  // 3600.
  clock.advance(std::chrono::seconds(600));
  ASSERT_TRUE(testsupport::wait_until([&] { return sink->count() == 2; }));
  clock.await_waits(4);

  // Not when the settings turn automatic checks off.
  write_settings(feed_, false);
  // The check is due again by age, which leaves the setting as the only reason for the round to do
  // nothing.
  now_ += 21600;
  clock.advance(std::chrono::seconds(600));
  clock.await_waits(5);
  EXPECT_EQ(sink->count(), 2u);
  EXPECT_EQ(peer_.requests().size(), 2u);
  (*poller)->stop();
}

// The poll thread waits and asks the network: nothing the live path should wait for.
TEST(UpdatePollerThread, RunsAtTheBackgroundPriority) {
  const testsupport::RealBackgroundStep real_step;
  const int normal = testsupport::kernel_nice_here();
  // 19 is the highest nice value on Linux, so a further step could not be seen from there.
  if (normal >= 19) GTEST_SKIP() << "the process already runs at the highest nice value";
  testsupport::TempDir dir;
  base::ManualClock clock;
  // Taken before the spawn, so that the search by name finds only the thread started here.
  const std::vector<pid_t> before = testsupport::kernel_thread_ids();
  // The clock is not advanced in this test, so the poller stays in its first wait and needs
  // neither a feed nor a sink.
  auto poller = UpdatePoller::spawn(update_cache_load(dir.path, dir.path / "settings.json"), nullptr, clock);
  ASSERT_TRUE(poller) << poller.error();
  const auto threads = testsupport::kernel_threads_named("plimo-update", before);
  ASSERT_EQ(threads.size(), 1u);
  // The kernel caps nice values at 19, so a start at 15 with a step of 10 would end at 19, not 25.
  EXPECT_EQ(threads[0].nice, std::min(19, normal + base::kBackgroundNiceStep));
  (*poller)->stop();
}

// --- The `update` task of the program.

class UpdateProgramTest : public UpdateFeedTest {
 protected:
  // The child uses the fixture's folder as its data folder, so it reads the settings written by
  // the test and leaves its update.json there for inspection. It runs on the real time, not on
  // now_.
  testsupport::RunResult plimo_update() {
    auto env = apptest::trust_env();
    env["PLIMO_LOOPBACK_ONLY"] = "1";
    env["PLIMO_LOG"] = std::nullopt;
    return testsupport::run_program({PLIMO_EXE, "--data-dir", dir_.string(), "update"}, dir_, env);
  }
};

TEST_F(UpdateProgramTest, PrintsTheNewerRelease) {
  // The second line printed is the download address when the release has one, and the release page
  // otherwise, as the second run shows.
  serve(R"("json": {"tag_name": "v1.3.0", "html_url": "https://r/1.3.0",
            "assets": [{"name": "plimo.zip", "browser_download_url": "https://d/plimo.zip"}]})");
  auto r = plimo_update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "새 버전이 있어요: 1.2.6 -> 1.3.0\nhttps://d/plimo.zip\n");
  EXPECT_EQ(r.err, "");
  auto cache = core::update_file_read(dir_ / "update.json");
  ASSERT_TRUE(cache);
  ASSERT_TRUE(cache->latest);
  EXPECT_EQ(cache->latest->version, "1.3.0");

  // The cache from the first run is still there and only moments old, yet the task asks the feed
  // again and prints the new address.
  serve(R"("json": {"tag_name": "1.3.0", "html_url": "https://r/1.3.0"})");
  r = plimo_update();
  EXPECT_EQ(r.out, "새 버전이 있어요: 1.2.6 -> 1.3.0\nhttps://r/1.3.0\n");
}

// Having nothing newer is a normal result with status 0, not a failure.
TEST_F(UpdateProgramTest, UpToDate) {
  serve(R"("json": {"tag_name": "1.2.6", "html_url": "https://r"})");
  auto r = plimo_update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "최신 버전이에요 (1.2.6)\n");
  EXPECT_EQ(r.err, "");
}

// The failure text belongs on standard error only, so a script reading standard output gets
// nothing.
TEST_F(UpdateProgramTest, UnreachableFeedFails) {
  write_settings("https://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/latest.json", true);
  auto r = plimo_update();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: 확인하지 못했어요: 서버에 연결하지 못했어요 (curl 7)\n");
  // The failed check is remembered too.
  auto cache = core::update_file_read(dir_ / "update.json");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->error, "서버에 연결하지 못했어요 (curl 7)");
}

TEST_F(UpdateProgramTest, FeedTextReachesTheTerminalEscaped) {
  // A feed could answer terminal controls; the console gets them as escapes, the cache the exact text.
  serve(R"("json": {"tag_name": "1.3.0", "html_url": "https://r/\u001b]0;PWNED\u0007\u001b[2J\nforged"})");
  auto r = plimo_update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "새 버전이 있어요: 1.2.6 -> 1.3.0\nhttps://r/\\u{1b}]0;PWNED\\u{7}\\u{1b}[2J\\nforged\n");
  auto cache = core::update_file_read(dir_ / "update.json");
  ASSERT_TRUE(cache);
  ASSERT_TRUE(cache->latest);
  EXPECT_EQ(cache->latest->url, "https://r/\x1b]0;PWNED\a\x1b[2J\nforged");
}

}  // namespace

TEST(Instance, UpdateUrlsMustBeWebAddresses) {
  struct Case {
    const char* url;
    std::optional<std::string> download;
    bool ok;
  } cases[] = {
      {"https://example.com/r", std::nullopt, true},
      {"http://example.com/r", "https://example.com/f.zip", true},
      {"HTTPS://example.com/r", std::nullopt, false},
      {"http:/", std::nullopt, false},
      {"", std::nullopt, false},
      {"https://example.com/r", "ftp://example.com/f.zip", false},
      {"https://example.com/r", "", false},
  };
  for (const auto& c : cases) {
    core::Release r;
    r.version = "1.3.0";
    r.url = c.url;
    r.download_url = c.download;
    auto checked = check_update_urls(r);
    EXPECT_EQ(checked.has_value(), c.ok) << c.url;
    if (checked) {
      // An accepted release comes back with all its fields unchanged.
      EXPECT_EQ(*checked, r);
    } else {
      EXPECT_EQ(checked.error(), "릴리스 정보의 주소가 웹 주소가 아니에요");
    }
  }
}
