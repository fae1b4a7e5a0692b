// Every reader of a file that the user or another program can put in the data folder: a FIFO,
// a link to a device or a folder under the file's name fails at once with a clear error, and a
// file larger than its kind can justify is refused before it is read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "plimo/core/config/import.hpp"
#include "plimo/core/config/legacy_settings.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/config/state.hpp"
#include "plimo/core/config/update_cache.hpp"
#include "plimo/core/fingers.hpp"
#include "plimo/core/recording/take_manifest.hpp"
#include "temp_dir.hpp"

using namespace plimo::core;
namespace fs = std::filesystem;

namespace {

// Fragments of the messages shown to the user: "not a regular file" and "the file is too large".
// The tests look for them inside longer texts, so rewording a message means changing it here as
// well.
constexpr std::string_view kNotRegular = "일반 파일이 아니에요";
constexpr std::string_view kTooLarge = "파일이 너무 커요";

// Runs f on another thread; a call that blocks fails the test instead of hanging the run.
template <class F>
auto within_time(F f) {
  // The async policy is needed: a deferred call would not start until get(), and would then run on
  // this thread.
  auto fut = std::async(std::launch::async, f);
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader blocked";
    // The destructor of a future from std::async waits for its thread, so returning or throwing
    // here would hang after all. Leaving the process at once avoids that, at the price of the
    // tests that have not run yet.
    std::_Exit(1);  // the blocked thread cannot be joined
  }
  return fut.get();
}

// One loader: the error text of reading path, none when it read something.
struct Loader {
  const char* name;
  // The largest size that is still read; one byte more is refused.
  std::uint64_t max_bytes;
  // Reduces loaders with different result types to one signature, so a single loop can cover them.
  std::function<std::optional<std::string>(const fs::path&)> load;
};

// Works for each result type that converts to bool and whose error has a text(). The loaded object
// itself is dropped.
template <class R>
std::optional<std::string> config_error(const R& r) {
  if (r) return std::nullopt;
  return r.error().text();
}

// A new kind of file is covered by adding a row here, as the tests for file types and for sizes
// both walk this list. The state file and the update cache share one limit.
std::vector<Loader> loaders() {
  return {
      {"settings", kSettingsFileMaxBytes, [](const fs::path& p) { return config_error(settings_load(p)); }},
      {"scene", kSceneFileMaxBytes, [](const fs::path& p) { return config_error(scene_load(p)); }},
      {"state", kStateFileMaxBytes, [](const fs::path& p) { return config_error(app_state_file_load(p)); }},
      {"update cache", kStateFileMaxBytes, [](const fs::path& p) { return config_error(update_file_read(p)); }},
      {"take manifest", kTakeManifestMaxBytes, [](const fs::path& p) { return config_error(take_manifest_load(p)); }},
      {"finger model", kFingerModelMaxBytes, [](const fs::path& p) { return config_error(finger_model_load(p)); }},
  };
}

// Adds makers of awkward files to the temporary folder. Each returns the path of what it created.
class UnusualFiles : public test::TempDirTest {
 protected:
  // Nothing opens the pipe for writing, so a plain blocking open for reading would wait forever.
  fs::path fifo(const std::string& name) const {
    fs::path p = dir_ / name;
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }
  fs::path link_to(const std::string& name, const fs::path& target) const {
    fs::path p = dir_ / name;
    fs::create_symlink(target, p);
    return p;
  }
  // A sparse file of the given size: no disk space, no time.
  fs::path sized(const std::string& name, std::uint64_t size) const {
    fs::path p = write(name, "");
    fs::resize_file(p, size);
    return p;
  }
};

}  // namespace

// /dev/zero never reaches an end, so a loader that read until end of file would not return. The
// link to the pipe shows that the type of the target counts, not that of the link.
TEST_F(UnusualFiles, LoadersRefuseFifosAndDevicesWithoutBlocking) {
  const fs::path pipe = fifo("pipe.json");
  const fs::path zero = link_to("zero.json", "/dev/zero");
  const fs::path pipe_link = link_to("pipe-link.json", pipe);
  for (const Loader& l : loaders()) {
    for (const fs::path& p : {pipe, zero, pipe_link}) {
      SCOPED_TRACE(std::string(l.name) + " " + p.filename().string());
      auto error = within_time([&] { return l.load(p); });
      ASSERT_TRUE(error);
      EXPECT_NE(error->find(kNotRegular), std::string::npos) << *error;
    }
  }
}

TEST_F(UnusualFiles, LoadersRefuseFilesAboveTheirKindsLimit) {
  for (const Loader& l : loaders()) {
    SCOPED_TRACE(l.name);
    // Tries both sides of the limit with one file: first one byte above it, then cut down to
    // exactly the limit.
    const fs::path big = sized(std::string(l.name) + ".json", l.max_bytes + 1);
    auto error = l.load(big);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(kTooLarge), std::string::npos) << *error;
    // At the limit the file is read (and is simply no valid document).
    fs::resize_file(big, l.max_bytes);
    error = l.load(big);
    ASSERT_TRUE(error);
    // An error is still expected, since a file of zero bytes is no JSON, but it must be a
    // different one from the size refusal.
    EXPECT_EQ(error->find(kTooLarge), std::string::npos) << *error;
  }
}

// The counterpart to the refusals above: a link is no reason to reject a file when it leads to a
// regular one.
TEST_F(UnusualFiles, LinksToRegularFilesStillLoad) {
  const fs::path scene = write("real.json", R"({"version": 1, "name": "Real", "actors": []})");
  auto loaded = scene_load(link_to("linked.json", scene));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->name, "Real");
}

TEST_F(UnusualFiles, SceneListShowsUnusualEntriesWithTheirError) {
  const fs::path scenes = dir_ / "scenes";
  fs::create_directories(scenes);
  write("scenes/good.json", R"({"version": 1, "name": "good", "actors": []})");
  ASSERT_EQ(::mkfifo((scenes / "pipe.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", scenes / "zero.json");
  auto list = within_time([&] { return scene_files_list(scenes); });
  // The unreadable entries stay in the list and carry their error, so one bad file neither hides
  // itself nor stops the good scene from being listed.
  ASSERT_EQ(list.size(), 3u);
  for (const SceneFileEntry& e : list) {
    SCOPED_TRACE(e.name);
    if (e.name == "good") {
      EXPECT_FALSE(e.error);
    } else {
      ASSERT_TRUE(e.error);
      EXPECT_NE(e.error->find(kNotRegular), std::string::npos) << *e.error;
    }
  }
}

TEST_F(UnusualFiles, ImportOfAPreviousVersionNotesUnusualFilesAndGoesOn) {
  fs::create_directories(dir_ / "scenes");
  write("scenes/good.json", R"({"performers": {"1": {}}})");
  ASSERT_EQ(::mkfifo((dir_ / "scenes" / "pipe.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "scenes" / "zero.json");
  ASSERT_EQ(::mkfifo((dir_ / "globalSettings.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "faceDevices.json");
  write("vrchatConfig.json", R"({"enabled": true})");
  // 16u << 20 is 16777216 bytes, or 16 MiB, so this file is one byte larger than that.
  sized("propsConfig.json", (16u << 20) + 1);

  LegacyImport r = within_time([&] { return import_legacy_config(dir_); });
  const std::string skipped = ": 읽을 수 없어서 건너뛰었어요 (";
  // The vectors are compared in order: the single config files come first, then the scenes with
  // pipe.json before zero.json. A change in the order of import shows up here.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            (dir_ / "globalSettings.json").string() + skipped + std::string(kNotRegular) + ")",
                            (dir_ / "faceDevices.json").string() + skipped + std::string(kNotRegular) + ")",
                            (dir_ / "propsConfig.json").string() + skipped + std::string(kTooLarge) + ")",
                            (dir_ / "scenes" / "pipe.json").string() + skipped + std::string(kNotRegular) + ")",
                            (dir_ / "scenes" / "zero.json").string() + skipped + std::string(kNotRegular) + ")",
                        }));
  ASSERT_EQ(r.scenes.size(), 1u);
  EXPECT_EQ(r.scenes[0].name, "good");
  // The readable files are still imported next to the skipped ones, and the part whose file was
  // skipped keeps its default settings.
  EXPECT_TRUE(r.settings.vrchat.enabled);
  EXPECT_EQ(r.settings.face, settings_default().face);
}

// Recovery does not fail on an unusable settings file: it returns the defaults with a warning and
// frees the name for a later save.
TEST_F(UnusualFiles, SettingsRecoveryPutsAPipeAsideWithoutBlocking) {
  const fs::path pipe = fifo("settings.json");
  SettingsStart start = within_time([&] { return settings_load_or_recover(pipe); });
  EXPECT_EQ(start.settings, settings_default());
  ASSERT_TRUE(start.warning);
  EXPECT_NE(start.warning->find(kNotRegular), std::string::npos) << *start.warning;
  // Asking for the status of the entry itself, without following links, shows that the name is
  // really free. The backup is still a FIFO, so the entry was moved and not copied by reading it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(pipe)));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir_ / "settings.json.bak")));
}
