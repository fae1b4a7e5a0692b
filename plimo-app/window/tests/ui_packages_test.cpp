// The check that stops configuration (and the frontend build) when the frontend's npm packages
// are not installed, run by cmake on frontend folders of its own: it names every missing
// package and the setup command, and passes once each package has its package.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::window {
namespace {

namespace fs = std::filesystem;

const fs::path kCheck = fs::path(PLIMO_SOURCE_DIR) / "cmake" / "PlimoUiPackages.cmake";

class UiPackages : public testsupport::TempDirTest {
 protected:
  testsupport::RunResult check() {
    return testsupport::run_program({"cmake", "-DUI_DIR=" + (dir_ / "ui").string(), "-P", kCheck.string()}, dir_);
  }
  void install(const std::string& name) { write("ui/node_modules/" + name + "/package.json", "{}"); }
};

TEST_F(UiPackages, EveryMissingPackageIsNamedWithTheSetupCommand) {
  write("ui/package.json", R"({"name": "ui", "dependencies": {"preact": "^10", "@scope/kit": "^1"},
                             "devDependencies": {"esbuild": "^0.25"}})");
  struct Case {
    std::vector<std::string> installed;
    std::vector<std::string> missing;
  };
  // Installed one after the other.
  const std::vector<Case> cases = {
      {{}, {"preact", "@scope/kit", "esbuild"}},
      {{"preact"}, {"@scope/kit", "esbuild"}},
      {{"esbuild"}, {"@scope/kit"}},
      {{"@scope/kit"}, {}},
  };
  for (const Case& c : cases) {
    for (const std::string& name : c.installed) install(name);
    const testsupport::RunResult r = check();
    SCOPED_TRACE(r.err);
    if (c.missing.empty()) {
      EXPECT_EQ(r.status, 0);
      continue;
    }
    EXPECT_NE(r.status, 0);
    // cmake wraps long messages, so the words are looked for with the line breaks taken out.
    std::string text;
    for (char ch : r.err) {
      if (ch == '\n') ch = ' ';
      if (ch == ' ' && !text.empty() && text.back() == ' ') continue;
      text.push_back(ch);
    }
    for (const std::string& name : c.missing) EXPECT_NE(text.find(name), std::string::npos) << name;
    for (const std::string& name : c.installed) {
      EXPECT_EQ(text.find(name + ","), std::string::npos) << name;
      EXPECT_EQ(text.find(name + ")"), std::string::npos) << name;
    }
    EXPECT_NE(text.find("`make setup`"), std::string::npos);
  }
}

TEST_F(UiPackages, AFrontendWithoutPackagesNeedsNothing) {
  write("ui/package.json", R"({"name": "ui"})");
  EXPECT_EQ(check().status, 0);
}

}  // namespace
}  // namespace plimo::app::window
