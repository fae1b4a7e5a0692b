// The take, playback, recording and output routes of a real `plimo headless`, fed by a real
// `plimo test-signal`: a take recorded, listed, exported, played with filters and speeds, the
// output paused and the source reconnected, all over loopback; then Ctrl+C ends the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/app/testsupport/take_files.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/sources/vmc_in.hpp"
#include "plimo/testsupport/child.hpp"

namespace plimo::app::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = base::json;
using api::testing::Response;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::slurp;
using testsupport::wait_until;

// Drives one running program from outside, over HTTP for its routes and VMC for its motion. The
// fixture writes settings and a scene to disk, then starts the program on them; the test adds a
// signal process that feeds the scene's listener, and two receivers see what the actors send out.
// The test is one long sequence in which later steps need the take recorded earlier. Answers are
// compared as compact JSON text, so strings keep their quotes and an absent key reads as <missing>
// instead of crashing.
std::string text_at(const Response& r, std::initializer_list<std::string_view> keys) {
  const json::Value* v = r.at(keys);
  return v ? json::to_compact(*v) : std::string("<missing>");
}

class TakesOfTheProgram : public testsupport::TempDirTest {
 protected:
  // Both files must be on disk before the program starts, because the start is handed only the
  // folders. The port and token are read from the instance once it has started.
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "run");
    data = dir_ / "data";
    core::Settings s = core::settings_default();
    s.api.port = testsupport::free_port();
    s.vmc_in.enabled = true;
    // The listener has id 1, which both actors below name as their source, so one signal drives
    // the two of them while each sends to its own receiver.
    s.vmc_in.listeners = {core::VmcInListener{1, "In", vmc_port}};
    fs::create_directories(data / "scenes");
    ASSERT_TRUE(core::settings_save(data / "settings.json", s));
    core::Scene scene;
    scene.name = "Stage";
    scene.actors = {actor_on(1, core::SourceBackend::VmcIn, 1, {out[0].port}),
                    actor_on(2, core::SourceBackend::VmcIn, 1, {out[1].port})};
    // Gives actor 1 a face from the same listener, slot base plus id 1; the face export in the
    // test relies on it.
    scene.actors[0].face = sources::kVmcInFaceSlotBase + 1;
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), scene));
    ASSERT_EQ(instance.start(dir_, data), "");
    port = instance.port();
    token = instance.token();
  }
  // The signal ends first and the temporary folder goes last, since the program works inside it.
  // The running check covers a setup that failed before the start; otherwise the program must exit
  // with 0.
  void TearDown() override {
    signal.reset();
    if (instance.running()) {
      EXPECT_EQ(instance.stop(), 0);
    }
    TempDirTest::TearDown();
  }

  // Content-Length is sent even without a body, as 0, while Content-Type goes only with a body
  // that was given.
  Response call(std::string_view method, std::string_view target, std::optional<std::string_view> body = {}) const {
    std::string r = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Length: " + std::to_string(body ? body->size() : 0) + "\r\n";
    if (body) r += "Content-Type: application/json\r\n";
    return api::testing::round_trip(port, r + "\r\n" + std::string(body.value_or("")));
  }
  Response post(std::string_view target, std::optional<std::string_view> body = {}) const {
    return call("POST", target, body);
  }
  Response get(std::string_view target) const { return call("GET", target); }
  // The answer's "data" once the playback view satisfies pred.
  bool view_shows(const std::function<bool(const Response&)>& pred) {
    return wait_until([&] { return pred(get("/v1/playback")); }, 10s);
  }

  // Declared first, so it is constructed before the ports are picked and the receivers made, and
  // destroyed after them.
  testsupport::LoopbackOnly loopback;
  fs::path data;
  std::uint16_t vmc_port = testsupport::free_port();
  VmcReceiver out[2];
  HeadlessInstance instance;
  // Empty until the test starts the process, so that teardown can end it by a reset.
  std::optional<ChildProcess> signal;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(TakesOfTheProgram, RecordListExportPlayPauseReconnect) {
  signal.emplace(std::vector<std::string>{PLIMO_EXE, "test-signal", "--to", "127.0.0.1:" + std::to_string(vmc_port)},
                 test::program_options(dir_, "signal"));
  // Hips at both receivers prove the whole path from signal to output works before anything is
  // recorded.
  for (auto& r : out) ASSERT_TRUE(r.wait_message(is_hips, 30s));

  Response start = post("/v1/recording/start", R"({"name":"live","fps":30})");
  ASSERT_EQ(start.status, 200) << start.raw;
  EXPECT_EQ(text_at(start, {"data", "recording", "active"}), "true");
  EXPECT_EQ(text_at(start, {"data", "recording", "take"}), "\"live\"");
  EXPECT_EQ(text_at(post("/v1/recording/start"), {"error", "code"}), "\"ALREADY_RUNNING\"");
  // A few seconds of take, counted in the frames of both tracks (30 a second each): at least one
  // track holds 2.5 s, so the loop below (to 1 s) lies within the take even when the other track
  // started late on a busy machine.
  EXPECT_TRUE(wait_until(
      [&] {
        // The text may be <missing>, and std::stoul throws on that or on an empty string, so only
        // pure digits reach it. 150 frames over two tracks put at least 75 on one, which is 2.5 s
        // at 30 a second.
        const std::string frames = text_at(get("/v1/recording"), {"data", "recording", "frames"});
        return !frames.empty() && frames.find_first_not_of("0123456789") == std::string::npos &&
               std::stoul(frames) >= 150;
      },
      60s));
  Response stop = post("/v1/recording/stop");
  ASSERT_EQ(stop.status, 200) << stop.raw;
  const fs::path folder = data / "recordings" / "live";
  // The start named no actors, so both enabled ones are recorded and two files are saved.
  EXPECT_EQ(text_at(stop, {"data"}), "{\"saved\":{\"folder\":\"" + folder.string() + "\",\"files\":2,\"errors\":[]}}");
  EXPECT_EQ(text_at(get("/v1/recording"), {"data", "last"}), text_at(stop, {"data", "saved"}));

  Response list = get("/v1/takes");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(text_at(list, {"data", "root"}), "\"" + (data / "recordings").string() + "\"");
  const json::Value* takes = list.at({"data", "takes"});
  ASSERT_TRUE(takes && takes->if_array() && takes->if_array()->size() == 1) << list.raw;
  EXPECT_EQ(json::to_compact(*takes->if_array()->at(0).if_object()->find("tracks")), "[\"Actor 1\",\"Actor 2\"]");

  Response bvh = post("/v1/takes/export", R"({"take":"live","format":"bvh"})");
  ASSERT_EQ(bvh.status, 200) << bvh.raw;
  EXPECT_EQ(text_at(bvh, {"data", "errors"}), "[]");
  for (const char* name : {"Actor 1_1.bvh", "Actor 2_2.bvh"}) {
    auto assimp = run_command("assimp info " + shell_quote((folder / name).string()));
    EXPECT_EQ(assimp.status, 0) << assimp.out;
  }
  // Names the take by its file relative to the takes root, where the other exports give just the
  // folder name.
  Response anim = post("/v1/takes/export", R"({"take":"live/live.ptks","format":"anim","mesh_path":"Face"})");
  ASSERT_EQ(anim.status, 200) << anim.raw;
  // rfind from position 0 tests for a prefix; whatever follows the opening bracket is left open.
  EXPECT_EQ(text_at(anim, {"data", "files"}).rfind("[\"" + (folder / "Actor 1_1_face_raw.anim").string() + " (", 0), 0u)
      << anim.raw;
  Response fbx = post("/v1/takes/export", R"({"take":"live","format":"fbx"})");
  ASSERT_EQ(fbx.status, 200) << fbx.raw;
  EXPECT_EQ(text_at(fbx, {"data", "errors"}), "[]");
  for (const char* name : {"Actor 1_1.fbx", "Actor 2_2.fbx"}) {
    auto assimp = run_command("assimp info " + shell_quote((folder / name).string()));
    EXPECT_EQ(assimp.status, 0) << assimp.out;
    // Opening without an error is not enough: the reader must also list an animation of this name.
    EXPECT_NE(assimp.out.find("'Take 001'"), std::string::npos) << assimp.out;
  }

  ASSERT_EQ(post("/v1/playback/start", R"({"take":"live","loop":true})").status, 200);
  EXPECT_EQ(text_at(post("/v1/recording/start"), {"error", "message"}),
            "\"재생 중에는 녹화할 수 없어요. 재생을 먼저 멈춰 주세요.\"");
  EXPECT_EQ(post("/v1/playback/fx", R"({"fx":{"smooth":true,"smooth_window":9}})").status, 200);
  EXPECT_EQ(post("/v1/playback/speed", R"({"speed":1.5})").status, 200);
  EXPECT_TRUE(view_shows([](const Response& r) { return text_at(r, {"data", "player", "speed"}) == "1.5"; }));
  EXPECT_EQ(post("/v1/playback/loop", R"({"on":true,"start_ms":0,"end_ms":1000})").status, 200);
  // The range was sent as whole numbers but is shown as decimals, and the comparison is of text.
  EXPECT_TRUE(view_shows([](const Response& r) {
    return text_at(r, {"data", "player", "loop_range"}) == "[0.0,1000.0]";
  }));
  EXPECT_EQ(post("/v1/playback/pause").status, 200);
  // Waits for the pause to show before resuming; otherwise the check for true below could pass on
  // the state from before the pause.
  EXPECT_TRUE(view_shows([](const Response& r) { return text_at(r, {"data", "player", "playing"}) == "false"; }));
  EXPECT_EQ(post("/v1/playback/resume").status, 200);
  EXPECT_TRUE(view_shows([](const Response& r) { return text_at(r, {"data", "player", "playing"}) == "true"; }));

  EXPECT_EQ(text_at(post("/v1/output/pause", R"({"paused":true})"), {"data"}), "{\"paused\":true}");
  // The pause has to appear in the state before it is lifted, or it might never be seen there.
  EXPECT_TRUE(wait_until([&] { return text_at(get("/v1/state"), {"data", "output_paused"}) == "true"; }, 10s));
  EXPECT_EQ(text_at(post("/v1/output/pause", R"({"paused":false})"), {"data"}), "{\"paused\":false}");
  EXPECT_EQ(text_at(post("/v1/playback/stop"), {"data"}), "{\"stopped\":true}");
  EXPECT_EQ(text_at(post("/v1/sources/vmc_in/reconnect"), {"data"}), "{\"reconnected\":\"vmc_in\"}");
  // Reads and discards for 150 ms per receiver, to take off messages left from the playback before
  // waiting for new ones.
  for (auto& r : out) (void)r.read_for(150ms);
  // The signal process still runs, so hips arriving now show that live motion flows again after
  // the output pause, the playback and the reconnect.
  for (auto& r : out) EXPECT_TRUE(r.wait_message(is_hips, 30s));
}

}  // namespace
}  // namespace plimo::app::test
