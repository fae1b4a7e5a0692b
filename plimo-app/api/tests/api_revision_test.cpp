// Revisions of the settings and of scenes, and the check of the replacing writes.
#include <gtest/gtest.h>

#include <string>

#include "plimo/app/api/revision.hpp"
#include "plimo/base/hash.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/settings_codec.hpp"

namespace plimo::app::api {
namespace {

// Accepts exactly sixteen lowercase hex digits. The ranges are spelled out because std::isxdigit
// would take uppercase letters too.
bool is_revision(const std::string& r) {
  if (r.size() != 16) return false;
  for (char c : r) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(ApiRevision, TextForm) {
  // The hash of no bytes is the starting value of 64-bit FNV-1a, so this line and the next pin the
  // algorithm and the text form.
  EXPECT_EQ(revision_of_text(""), "cbf29ce484222325");
  EXPECT_EQ(revision_of_text("a"), "af63dc4c8601ec8c");
  // A hash below 2^60 keeps its leading zeros.
  std::string small;
  // Tries x0, x1 and so on until a hash is below 2^60, which makes the first of its sixteen hex
  // digits a 0.
  for (int i = 0; small.empty(); ++i) {
    const std::string text = "x" + std::to_string(i);
    if (base::fnv1a64(text) < (1ull << 60)) small = text;
  }
  const std::string r = revision_of_text(small);
  EXPECT_TRUE(is_revision(r)) << r;
  EXPECT_EQ(r[0], '0');
}

TEST(ApiRevision, SettingsAndScenes) {
  const core::Settings s = core::settings_default();
  // A revision is the hash of the value's JSON text, so any change that shows in that text changes
  // it.
  EXPECT_EQ(core::settings_revision(s), revision_of_text(core::settings_to_json(s)));
  core::Settings changed = s;
  changed.api.port = 9990;
  EXPECT_NE(core::settings_revision(changed), core::settings_revision(s));

  core::Scene scene = core::scene_default();
  const std::string before = scene_revision(scene);
  EXPECT_TRUE(is_revision(before));
  EXPECT_EQ(before, revision_of_text(core::scene_to_json(scene)));
  EXPECT_EQ(scene_revision(scene), before);
  scene.name = "Other";
  EXPECT_NE(scene_revision(scene), before);
}

TEST(ApiRevision, Check) {
  const std::string current = "00ab34cd56ef7890";
  EXPECT_FALSE(revision_check(std::nullopt, current));
  EXPECT_FALSE(revision_check(current, current));
  // The texts are compared exactly, so uppercase digits or a leading space count as stale. An
  // empty string is a revision that was given and does not match; only nullopt skips the check.
  for (const std::string& stale : {std::string("00AB34CD56EF7890"), std::string(" 00ab34cd56ef7890"),
                                   std::string("0000000000000000"), std::string()}) {
    auto e = revision_check(stale, current);
    ASSERT_TRUE(e) << stale;
    EXPECT_EQ(e->code, "REVISION_CONFLICT");
    EXPECT_EQ(e->status, 409);
    EXPECT_EQ(e->message, "그사이 내용이 바뀌었어요. 다시 읽고 고쳐 주세요.");
    ASSERT_TRUE(e->details);
    EXPECT_EQ(json::to_compact(*e->details), R"({"revision":"00ab34cd56ef7890"})");
  }
}

}  // namespace
}  // namespace plimo::app::api
