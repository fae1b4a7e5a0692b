// The delayed saves against a killed process: a child of this test program applies changes and
// saves settings and scene continuously and is killed at random moments; every file it leaves
// reads whole, old or new, never broken.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/state.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildEnv = "PLIMO_SAVE_KILL_DATA";

// A scene large enough that writing it takes a while.
core::Scene big_scene(std::uint32_t round) {
  core::Scene s;
  s.name = "Stage";
  for (std::uint32_t i = 0; i < 400; ++i) {
    core::Actor a = actor_on(i + 1, core::SourceBackend::VmcIn, 0, {static_cast<std::uint16_t>(40000 + i)});
    a.name = "Actor " + std::to_string(i) + " of round " + std::to_string(round);
    s.actors.push_back(std::move(a));
  }
  return s;
}

TEST(RuntimeSaveKill, AKilledSaveLeavesTheOldOrTheNewFile) {
  testsupport::LoopbackOnly loopback;
  testsupport::TempDir tmp;
  const fs::path data = tmp.path / "data";
  const core::DataPaths paths = core::data_paths_in(data);
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(30, 600);
  int saw_files = 0;
  for (int round = 0; round < 12; ++round) {
    testsupport::ChildOptions options;
    options.env[kChildEnv] = data.string();
    options.err = tmp.path / "child.log";
    testsupport::ChildProcess child({"/proc/self/exe", "--gtest_filter=RuntimeSaveKillChild.*"}, options);
    ASSERT_TRUE(child.started());
    // The child says when its runtime runs; the kill comes at a random moment after that.
    ASSERT_TRUE(wait_until([&] { return fs::exists(data / "running"); }, 30s))
        << testsupport::slurp(tmp.path / "child.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    child.stop(SIGKILL);
    fs::remove(data / "running");

    const std::string at = "seed " + std::to_string(seed) + ", round " + std::to_string(round);
    if (fs::exists(paths.settings)) {
      auto s = core::settings_load(paths.settings);
      ASSERT_TRUE(s) << at << ": " << s.error().text();
      EXPECT_GE(s->output.max_datagram, 1000u) << at;
      ++saw_files;
    }
    const fs::path scene = core::scene_file_path(paths.scenes, "Stage");
    if (fs::exists(scene)) {
      auto s = core::scene_load(scene);
      ASSERT_TRUE(s) << at << ": " << s.error().text();
      EXPECT_EQ(s->actors.size(), 400u) << at;
    }
    if (fs::exists(paths.state)) {
      auto st = core::app_state_file_load(paths.state);
      ASSERT_TRUE(st) << at << ": " << st.error().text();
    }
    EXPECT_FALSE(fs::exists(data / "settings.json.bak")) << at << ": a settings file was found broken";
  }
  EXPECT_GT(saw_files, 0);
}

// The child: changes and saves as fast as the delay allows, on a clock that jumps past it.
TEST(RuntimeSaveKillChild, SavesUntilKilled) {
  const char* data = std::getenv(kChildEnv);
  if (data == nullptr) GTEST_SKIP() << "runs in a child process of RuntimeSaveKill";
  setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  const core::DataPaths paths = core::data_paths_in(data);
  base::ManualClock clock;
  RuntimeServices services = runtime_services_default();
  services.clock = &clock;
  auto made = runtime_new(paths, services);
  ASSERT_TRUE(made) << made.error();
  AppRuntime& rt = **made;
  testsupport::write_file(paths.data_dir, "running", "");
  for (std::uint32_t round = 0;; ++round) {
    core::Settings s = rt.settings;
    s.output.max_datagram = 1000 + round % 5000;
    runtime_apply_settings(rt, s);
    runtime_apply_scene(rt, big_scene(round));
    clock.advance(kRuntimeSaveDelay + 1ms);
    runtime_tick(rt);
  }
}

}  // namespace
}  // namespace plimo::app::test
