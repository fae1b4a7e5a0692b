/*
 * Checks the two small files that keep application state and the cached result of an update check,
 * along with the reader for a single release. Documents are written into a temporary folder,
 * loaded through the file functions and compared by value or by complete error text. A missing
 * file counts as empty, while a malformed one is an error that names the path. Saving is checked
 * down to the byte, then by loading the result again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/json_read.hpp"
#include "plimo/core/config/release.hpp"
#include "plimo/core/config/state.hpp"
#include "plimo/core/config/update_cache.hpp"
#include "temp_dir.hpp"

using namespace plimo;
using namespace plimo::core;
namespace fs = std::filesystem;

namespace {

// Fixture for the tests that work on files below dir_. Its helper separates the path, which
// differs from run to run, from the rest of the message, so the expected texts can be constants.
class StateFileTest : public test::TempDirTest {
 protected:
  // The error text without the leading "<path>: ".
  static std::string failure_of(const ConfigError& e, const fs::path& p) {
    std::string t = e.text();
    std::string prefix = p.string() + ": ";
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for "begins with".
    EXPECT_EQ(t.rfind(prefix, 0), 0u) << t;
    return t.substr(prefix.size());
  }
};

// One document with its outcome. The expected last_scene is compared only when error is empty.
struct StateCase {
  std::string_view text;
  std::optional<std::string> last_scene;
  std::string_view error;  // empty: reads
};

}  // namespace

// Loading has no side effect: the absent file gives an empty state and is not created.
TEST_F(StateFileTest, MissingStateFileIsEmptyAndCreatesNothing) {
  fs::path p = dir_ / "state.json";
  auto s = app_state_file_load(p);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->last_scene);
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(StateFileTest, StateFileForms) {
  // The file may be an object or an array of at most one element, and null, {} and [] all mean
  // that no scene is recorded. Content after the document is an error, as with the x in column 4
  // of "{} x". A document cut short is reported at its last character, here column 18.
  const StateCase cases[] = {
      {R"({"last_scene": "공연 1"})", "공연 1", ""},
      {R"(["Live"])", "Live", ""},
      {"{}", std::nullopt, ""},
      {"[]", std::nullopt, ""},
      {R"({"last_scene": null})", std::nullopt, ""},
      {R"({"other": [1, {"x": 2}], "last_scene": "A"})", "A", ""},
      {R"({"last_scene": 5})", std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"last_scene": "A", "last_scene": "B"})", std::nullopt, "duplicate field `last_scene` at line 1 column 32"},
      {R"("A")", std::nullopt, "invalid type: string \"A\", expected struct AppState at line 1 column 3"},
      {R"(["A", "B"])", std::nullopt, "trailing characters at line 1 column 7"},
      {R"({} x)", std::nullopt, "trailing characters at line 1 column 4"},
      {R"({"last_scene": "A")", std::nullopt, "EOF while parsing an object at line 1 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same file name is used again for each case, so the previous document is replaced before
    // the load.
    fs::path p = write("state.json", c.text);
    auto s = app_state_file_load(p);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(s->last_scene, c.last_scene);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind, ConfigError::Kind::Json);
      EXPECT_EQ(failure_of(s.error(), p), c.error);
      EXPECT_EQ(slurp(p), c.text);  // a broken file stays where it is
    }
  }
}

// Fixes the exact layout: two spaces of indent, no newline at the end, and null when there is no
// scene. Quotes inside a name are escaped, while Korean text is written as it is.
TEST_F(StateFileTest, StateFileIsWrittenWithItsOneMember) {
  fs::path p = dir_ / "state.json";
  ASSERT_TRUE(app_state_file_save(p, AppStateFile{}));
  EXPECT_EQ(slurp(p), "{\n  \"last_scene\": null\n}");
  ASSERT_TRUE(app_state_file_save(p, AppStateFile{"무대 \"A\""}));
  EXPECT_EQ(slurp(p), "{\n  \"last_scene\": \"무대 \\\"A\\\"\"\n}");
  auto back = app_state_file_load(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->last_scene, "무대 \"A\"");
}

TEST_F(StateFileTest, FailedSaveKeepsThePreviousFile) {
  fs::path p = dir_ / "state.json";
  ASSERT_TRUE(app_state_file_save(p, AppStateFile{"A"}));
  // A folder where the cache's folder should be makes the save fail.
  write("blocker", "x");
  // The path leads through "blocker", which is a regular file, so nothing can be created below it.
  // The error is of kind Io and carries the path of the intended target, not of the blocker. The
  // state file beside it must be unchanged afterwards.
  auto bad = update_file_write(dir_ / "blocker" / "update.json", Cache{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(bad.error().path, dir_ / "blocker" / "update.json");
  EXPECT_EQ(slurp(p), "{\n  \"last_scene\": \"A\"\n}");
}

// An absent cache equals a default one, with a check time of 0.
TEST_F(StateFileTest, MissingCacheIsEmpty) {
  auto c = update_file_read(dir_ / "update.json");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, Cache{});
  EXPECT_EQ(c->checked_at, 0u);
  EXPECT_FALSE(fs::exists(dir_ / "update.json"));
}

TEST_F(StateFileTest, CacheForms) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // In the array form the order is checked_at, latest, error, skipped, so a fifth element is
  // surplus. The time covers the full unsigned 64-bit range up to 18446744073709551615. It may be
  // left out but not be null, unlike the optional members. Errors inside the nested release still
  // give the column in the whole file: the second "version" ends at column 37.
  const Case cases[] = {
      {R"({"checked_at": 1700000000})", ""},
      {R"({"checked_at": 18446744073709551615})", ""},
      {R"([1700000000, null, "timeout"])", ""},
      {R"({"checked_at": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"checked_at": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {R"({"checked_at": null})", "invalid type: null, expected u64 at line 1 column 19"},
      {R"({"latest": 5})", "invalid type: integer `5`, expected struct Release at line 1 column 12"},
      {R"({"latest": {"version": "1", "version": "2"}})", "duplicate field `version` at line 1 column 37"},
      {R"({"skipped": true})", "invalid type: boolean `true`, expected a string at line 1 column 16"},
      {R"(7)", "invalid type: integer `7`, expected struct Cache at line 1 column 1"},
      {R"([1, null, null, null, 5])", "trailing characters at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::path p = write("update.json", c.text);
    auto r = update_file_read(p);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(failure_of(r.error(), p), c.error);
    }
  }
}

TEST_F(StateFileTest, CacheFieldsAndDefaults) {
  fs::path p = write("update.json", R"({"checked_at": 1700000000, "unknown": {"a": [1, 2]}})");
  auto c = update_file_read(p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->checked_at, 1700000000u);
  EXPECT_FALSE(c->latest);
  EXPECT_FALSE(c->error);
  EXPECT_FALSE(c->skipped);

  // The third array element is the error text, and skipped, which would be the fourth, stays
  // empty.
  write("update.json", R"([1, null, "timeout"])");
  c = update_file_read(p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->checked_at, 1u);
  EXPECT_EQ(c->error, "timeout");
  EXPECT_FALSE(c->skipped);
}

// Missing strings of a release read as empty, missing optional members as no value. Writing does
// not remember which were absent, so a file that held only a version comes back with all five
// members, in a fixed order.
TEST_F(StateFileTest, PartialReleaseReadsWithDefaultsAndIsWrittenWhole) {
  fs::path p = write("update.json", R"({"checked_at": 5, "latest": {"version": "1.2.7"}, "skipped": "1.2.6"})");
  auto c = update_file_read(p);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->latest);
  EXPECT_EQ(c->latest->version, "1.2.7");
  EXPECT_EQ(c->latest->url, "");
  EXPECT_EQ(c->latest->notes, "");
  EXPECT_FALSE(c->latest->published_at);
  EXPECT_FALSE(c->latest->download_url);
  ASSERT_TRUE(update_file_write(p, *c));
  EXPECT_EQ(slurp(p),
            "{\n"
            "  \"checked_at\": 5,\n"
            "  \"latest\": {\n"
            "    \"version\": \"1.2.7\",\n"
            "    \"url\": \"\",\n"
            "    \"notes\": \"\",\n"
            "    \"published_at\": null,\n"
            "    \"download_url\": null\n"
            "  },\n"
            "  \"error\": null,\n"
            "  \"skipped\": \"1.2.6\"\n"
            "}");
}

TEST_F(StateFileTest, CacheRoundTrips) {
  fs::path p = dir_ / "update.json";
  Cache failed;
  failed.checked_at = 1700000123;
  failed.error = "피드에 연결하지 못했어요: timed out";
  ASSERT_TRUE(update_file_write(p, failed));
  EXPECT_EQ(slurp(p),
            "{\n  \"checked_at\": 1700000123,\n  \"latest\": null,\n"
            "  \"error\": \"피드에 연결하지 못했어요: timed out\",\n  \"skipped\": null\n}");
  auto back = update_file_read(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, failed);

  Cache full;
  // The largest unsigned 64-bit number would be rounded if it passed through a double on the way
  // out or in. The line break in the notes must likewise survive escaping and reading.
  full.checked_at = 18446744073709551615u;
  full.latest = Release{"1.3.0", "https://example.invalid/r/1.3.0", "줄 1\n줄 2", "2024-05-01T00:00:00Z",
                        "https://example.invalid/d/1.3.0.zip"};
  full.skipped = "1.2.9";
  ASSERT_TRUE(update_file_write(p, full));
  back = update_file_read(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

// The release reader takes a reader that is already in use and consumes exactly one value. After
// the closing brace, " , 7" remains, and the next character past the blank is the comma, which the
// caller still has to handle.
TEST(ReleaseReader, ReadsOneValueAndLeavesTheRest) {
  json::TextReader r(R"({"url": "u", "download_url": null, "extra": [1], "version": "2.0"} , 7)");
  auto rel = release_from_json(r);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->version, "2.0");
  EXPECT_EQ(rel->url, "u");
  EXPECT_FALSE(rel->download_url);
  EXPECT_EQ(r.peek_ws(), ',');

  json::TextReader arr(R"(["1.0", "u", "n", "2024"])");
  rel = release_from_json(arr);
  ASSERT_TRUE(rel);
  // With four array elements the fifth member, download_url, has no value.
  EXPECT_EQ(*rel, (Release{"1.0", "u", "n", "2024", std::nullopt}));

  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"("1.0")", "invalid type: string \"1.0\", expected struct Release at line 1 column 5"},
      {R"({"notes": 1})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"url": "a", "url": "b"})", "duplicate field `url` at line 1 column 18"},
      {R"(["1", "u", "n", null, null, 6])", "trailing characters at line 1 column 29"},
  };
  for (const auto& [text, error] : failures) {
    SCOPED_TRACE(text);
    // A reader carries its position, so each document needs a new one. No file is involved here,
    // so the error text has no path in front and is compared whole.
    json::TextReader fr(text);
    auto bad = release_from_json(fr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), error);
  }
}
