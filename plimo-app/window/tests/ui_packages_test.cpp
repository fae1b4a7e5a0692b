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

// `make test`'s checks on a machine the setup has not reached yet: a missing tool is named as
// missing (status 2), never taken for files that are wrong or for a clean result.
class SourceChecks : public testsupport::TempDirTest {
 protected:
  // A PATH with only the named tools of this machine, plus a clang-format of the test's own when
  // one is given.
  std::string path_with(const std::vector<std::string>& tools, const std::string& clang_format = "") {
    const fs::path bin = dir_ / "bin";
    fs::remove_all(bin);
    fs::create_directories(bin);
    for (const std::string& tool : tools) {
      const auto found = testsupport::find_program(tool);
      if (found) fs::create_symlink(*found, bin / tool);
    }
    if (!clang_format.empty()) {
      write("bin/clang-format", "#!/bin/sh\n" + clang_format + "\n");
      fs::permissions(bin / "clang-format", fs::perms::owner_all);
    }
    return bin.string();
  }
  testsupport::RunResult script(const std::string& name, const std::string& path) {
    return testsupport::run_program({"/bin/bash", (fs::path(PLIMO_SOURCE_DIR) / "scripts" / name).string()}, dir_,
                                    {{"PATH", path}}, std::chrono::minutes(5));
  }
};

TEST_F(SourceChecks, FormatCheckTellsAMissingOrFailingToolFromUnformattedFiles) {
  const std::vector<std::string> base = {"bash", "git", "xargs", "nproc", "dirname", "sh"};
  struct Case {
    std::string clang_format;  // the stub's body; none: not installed
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"", 2, "clang-format is not installed; run make setup"},
      {"exit 1", 1, "files above are not formatted"},
      {"kill -TERM $$", 2, "clang-format could not check the files"},
      {"exit 0", 0, "format: ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clang_format);
    const testsupport::RunResult r = script("format-check", path_with(base, c.clang_format));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    if (c.status != 1) {
      EXPECT_EQ(r.out.find("not formatted"), std::string::npos) << r.out;
    }
  }
}

TEST_F(SourceChecks, IncludeCheckNamesAMissingToolInsteadOfPassing) {
  const std::vector<std::string> all = {"bash", "grep", "sed", "tr", "head", "dirname"};
  for (const std::string& missing : all) {
    if (missing == "bash") continue;
    SCOPED_TRACE(missing);
    std::vector<std::string> tools;
    for (const std::string& t : all)
      if (t != missing) tools.push_back(t);
    const testsupport::RunResult r = script("check-includes", path_with(tools));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("check-includes: " + missing + " is not installed"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ok"), std::string::npos) << r.out;
  }
  const testsupport::RunResult r = script("check-includes", path_with(all));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Every stage of `make test`, the checks too, comes after the setup.
TEST_F(SourceChecks, MakeTestSetsUpBeforeItsFirstStage) {
  const testsupport::RunResult r = testsupport::run_program({"make", "-n", "-C", PLIMO_SOURCE_DIR, "test"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t stages = r.out.find("stage-times");
  ASSERT_NE(stages, std::string::npos) << r.out;
  const std::string line = r.out.substr(stages, r.out.find('\n', stages) - stages);
  const std::size_t setup = line.find(" setup ");
  ASSERT_NE(setup, std::string::npos) << line;
  for (const char* stage : {"check-includes", "format-check", "build-san", "asan-test"}) {
    EXPECT_LT(setup, line.find(stage)) << line;
  }
}

}  // namespace
}  // namespace plimo::app::window
