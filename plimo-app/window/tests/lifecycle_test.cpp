// The window application's start and end without a window: the exit path with a recording
// running, the start watchdog, and the present socket a second start talks to.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "plimo/app/entry/headless.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/app/window/window.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/platform/local_socket.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::wait_until;

class WindowLifecycle : public testsupport::TempDirTest {};

TEST_F(WindowLifecycle, ExitShutsTheRuntimeDownAndKeepsTheRecording) {
  testsupport::LoopbackOnly loopback;
  const std::uint16_t vmc_port = testsupport::free_port();
  app::test::VmcReceiver out;
  AppState state;
  state.paths = core::data_paths_in(dir_ / "data");
  fs::create_directories(state.paths.scenes);
  fs::create_directories(state.paths.recordings);
  core::Settings settings = core::settings_default();
  settings.api.port = 0;
  settings.vmc_in.enabled = true;
  settings.vmc_in.listeners = {core::VmcInListener{1, "In", vmc_port}};
  ASSERT_TRUE(core::settings_save(state.paths.settings, settings));
  core::Scene scene;
  scene.name = "Stage";
  scene.actors = {app::test::actor_on(1, core::SourceBackend::VmcIn, 1, {out.port})};
  ASSERT_TRUE(core::scene_save(core::scene_file_path(state.paths.scenes, "Stage"), scene));

  auto rt = headless_open_runtime(state.paths, "Stage", runtime_services_default());
  ASSERT_TRUE(rt) << rt.error();
  *state.lock_runtime() = std::move(*rt);
  app::test::VmcPoser poser(vmc_port, 0.5f);
  ASSERT_TRUE(out.wait_message([](const app::test::Message& m) { return app::test::is_hips(m); }));
  {
    api::RuntimeGuard slot = state.lock_runtime();
    ASSERT_TRUE(runtime_start_recording(**slot, "closing", {1}, 60.0f));
  }
  // Frames for the take, as the engine counts them.
  ASSERT_TRUE(wait_until(
      [&] {
        api::RuntimeGuard slot = state.lock_runtime();
        return (*slot)->engine.status()->recording.frames >= 5;
      },
      30s));

  window_exit(state);
  EXPECT_EQ(*state.lock_runtime(), nullptr);
  std::vector<fs::path> takes;
  for (const auto& e : fs::recursive_directory_iterator(state.paths.recordings)) {
    if (e.path().extension() == ".ptk") takes.push_back(e.path());
  }
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_GT(fs::file_size(takes[0]), 0u);
  // An empty slot ends just as well.
  window_exit(state);
}

TEST_F(WindowLifecycle, WatchdogFiresOnlyWithoutTheReadySignal) {
  std::atomic<int> fired{0};
  {
    StartWatchdog dog(50ms, [&] { fired.fetch_add(1); });
    EXPECT_TRUE(wait_until([&] { return fired.load() == 1; }, 30s));
    EXPECT_TRUE(dog.timed_out());
  }
  EXPECT_EQ(fired.load(), 1);
  {
    StartWatchdog dog(30s, [&] { fired.fetch_add(1); });
    dog.ready();
  }  // ends at once once ready
  {
    StartWatchdog dog(30s, [&] { fired.fetch_add(1); });
    EXPECT_FALSE(dog.timed_out());
  }  // dropped before its time: silent
  EXPECT_EQ(fired.load(), 1);
}

TEST_F(WindowLifecycle, PresentSocketAnswersThisUsersRequestOnly) {
  const fs::path sock = present_socket_path(dir_ / "PlimoDozedide-0123456789abcdef.lock");
  EXPECT_EQ(sock.filename(), "PlimoDozedide-0123456789abcdef.sock");
  // A socket left by an ended holder (bound, then closed without removal) is replaced.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(fs::is_socket(sock));
  }
  EXPECT_FALSE(ask_to_present(sock, 2s));  // nobody listens
  std::atomic<int> presented{0};
  auto server = PresentServer::start(sock, [&] { presented.fetch_add(1); });
  ASSERT_NE(server, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // no one but the owner may connect
  EXPECT_TRUE(ask_to_present(sock, 10s));
  EXPECT_EQ(presented.load(), 1);
  // Anything but the one request is not answered and presents nothing.
  auto other = platform::local_request(sock, "raise", 1s);
  EXPECT_FALSE(other);
  EXPECT_EQ(presented.load(), 1);
  server.reset();
  EXPECT_FALSE(fs::exists(sock));

  const fs::path file = dir_ / "file.sock";
  testsupport::write_file(dir_, "file.sock", "x");
  EXPECT_FALSE(platform::LocalListener::bind(file));
  EXPECT_EQ(testsupport::slurp(file), "x");
}

}  // namespace
}  // namespace plimo::app::window
