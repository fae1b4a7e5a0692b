// The system, metrics, log, diagnostics, self-test and capture routes of a real `plimo headless`
// bridging VMC on loopback, with `plimo test-signal` and oscsend as the senders of a capture.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plimo/app/api/client.hpp"
#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/bones.hpp"
#include "plimo/vmc/test_signal.hpp"

namespace plimo::app::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = base::json;
using testing::Response;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::slurp;
using testsupport::wait_until;

// Runs a real headless instance on a temporary data folder and checks its HTTP answers against
// traffic that the tests cause. SetUp writes settings with one VMC listener and a scene whose one
// actor takes VMC in and sends to the receiver `out`, so a pose travels from the test through the
// instance and back. Both files must exist before the instance starts, and the port and token that
// call() needs are known only afterwards. One test reads the routes while a pose flows; the other
// lets two outside senders feed a port that the instance captures.
class RoutesOfTheProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "run");
    const fs::path data = dir_ / "data";
    core::Settings s = core::settings_default();
    // The API port, like the listener's, is picked at run time, since a fixed number could already
    // be taken on the machine.
    s.api.port = testsupport::free_port();
    s.vmc_in.enabled = true;
    s.vmc_in.listeners = {core::VmcInListener{1, "In", vmc_port}};
    fs::create_directories(data / "scenes");
    ASSERT_TRUE(core::settings_save(data / "settings.json", s));
    core::Scene scene;
    scene.name = "Stage";
    // `out` is a member, so its port is known here, before the instance that will send to it
    // exists.
    scene.actors = {test::actor_on(1, core::SourceBackend::VmcIn, 1, {out.port})};
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), scene));
    // start() gives back an error text, so comparing it with "" puts the reason into the failure
    // output.
    ASSERT_EQ(instance.start(dir_, data), "");
    port = instance.port();
    token = instance.token();
  }
  void TearDown() override {
    // A failed start leaves nothing to stop. Otherwise the exit code must be 0, which makes an
    // orderly exit part of each test. The stop comes before the base class's TearDown because the
    // instance's data lies under dir_.
    if (instance.running()) {
      EXPECT_EQ(instance.stop(), 0);
    }
    TempDirTest::TearDown();
  }

  // Writes the request by hand and sends it in one round trip. The body headers are added only for
  // a non-empty body, so the self-test POST goes out with neither Content-Type nor Content-Length.
  Response call(std::string_view method, std::string_view target, std::string_view body = {}) const {
    std::string r = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
                    "\r\n";
    if (!body.empty()) {
      r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return testing::round_trip(port, r + "\r\n" + std::string(body));
  }
  // A missing key gives a marker text instead of a null pointer, so the comparison fails with a
  // readable value and the test goes on.
  static std::string text_at(const Response& r, std::initializer_list<std::string_view> keys) {
    const json::Value* v = r.at(keys);
    return v ? json::to_compact(*v) : std::string("<missing>");
  }

  // Members are built in this order and destroyed in reverse, so the loopback guard is there
  // before the receiver and the instance, and outlives both.
  testsupport::LoopbackOnly loopback;
  std::uint16_t vmc_port = testsupport::free_port();
  test::VmcReceiver out;
  test::HeadlessInstance instance;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(RoutesOfTheProgram, LiveBridgeSeenThroughTheRoutes) {
  test::VmcPoser poser(vmc_port, 0.5f);
  // A hips message at the receiver proves the whole way in and out, so the checks below don't meet
  // a bridge that is still starting.
  ASSERT_TRUE(out.wait_message(test::is_hips, 30s));

  // Health without a token, the metrics of the running bridge.
  const Response health = testing::round_trip(port, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(text_at(health, {"data"}),
            R"({"ok":true,"api_version":"1","mode":"headless","scene_open":true,"save_failed":[],"instance":")" +
                api_instance_mark(dir_ / "data" / "agent-api.token") + "\"}");
  // The measured rate may still be zero when the first message has passed, so this polls. A
  // missing or empty actor list counts as "not yet", which keeps [0] from reading an empty array.
  ASSERT_TRUE(wait_until(
      [&] {
        const Response m = call("GET", "/v1/metrics");
        const json::Value* hz = m.at({"data", "actors"});
        return hz && hz->if_array() && !hz->if_array()->empty() &&
               (*hz->if_array())[0].if_object()->find("body_hz")->as_f64() > 0.0;
      },
      20s));
  const Response metrics = call("GET", "/v1/metrics");
  EXPECT_EQ(text_at(metrics, {"data", "sources"}), R"({"vmc_in":"connected"})");
  EXPECT_GT(metrics.at({"data", "datagrams"})->as_f64(), 0.0);
  EXPECT_EQ(*(*metrics.at({"data", "actors"})->if_array())[0].if_object()->find("name")->if_string(), "Actor 1");

  // The program's own log lines reach the ring, every level from info.
  const Response logs = call("GET", "/v1/logs?level=info&limit=5000");
  ASSERT_EQ(logs.status, 200) << logs.raw;
  bool opened = false;
  // The ring may hold other lines, so the loop searches for one message. Without the `opened` flag
  // a missing line would skip both inner checks and the test would pass.
  for (const json::Value& l : *logs.at({"data", "lines"})->if_array()) {
    const json::Object& o = *l.if_object();
    if (*o.find("message")->if_string() == "씬 'Stage'을(를) 열었어요") {
      opened = true;
      EXPECT_EQ(*o.find("level")->if_string(), "info");
      EXPECT_EQ(*o.find("target")->if_string(), "plimo");
    }
  }
  EXPECT_TRUE(opened) << logs.body;
  EXPECT_GT(logs.at({"data", "last_seq"})->as_f64(), 0.0);

  const Response summary = call("GET", "/v1/diag/summary");
  EXPECT_EQ(text_at(summary, {"data", "mode"}), R"("headless")");
  EXPECT_EQ(text_at(summary, {"data", "scene", "name"}), R"("Stage")");
  EXPECT_EQ(text_at(summary, {"data", "api", "url"}), R"("http://127.0.0.1:)" + std::to_string(port) + R"(")");
  EXPECT_EQ(text_at(summary, {"data", "scene", "issues"}), "[]");

  const Response self_test = call("POST", "/v1/diag/self-test");
  EXPECT_EQ(self_test.status, 200);
  // Both counts matter: zero failures would also hold if no check had run. Adding a check to the
  // self-test changes the 8 below.
  EXPECT_EQ(text_at(self_test, {"data", "failed"}), "0") << self_test.body;
  EXPECT_EQ(text_at(self_test, {"data", "passed"}), "8");

  // The log file on disk holds the same start.
  const Response tail = call("GET", "/v1/diag/logs?grep=%EC%97%B4%EC%97%88%EC%96%B4%EC%9A%94");
  ASSERT_EQ(tail.status, 200) << tail.raw;
  EXPECT_NE(text_at(tail, {"data", "lines"}).find("씬 'Stage'을(를) 열었어요"), std::string::npos) << tail.body;
}

// `plimo test-signal` and oscsend send to a port that the program captures.
TEST_F(RoutesOfTheProgram, CapturesTheTestSignalAndOscsend) {
  // Skips before the child process and the thread start, so this path has nothing to wind down.
  if (!testsupport::find_program("oscsend")) GTEST_SKIP() << "oscsend (liblo-tools) is not installed";
  const std::uint16_t p = testsupport::free_port();
  ChildProcess signal({PLIMO_EXE, "test-signal", "--to", "127.0.0.1:" + std::to_string(p), "--fps", "60"},
                      test::program_options(dir_, "signal"));
  std::atomic<bool> stop{false};
  // Sends one tracker, pausing 100 ms between runs, until `stop` is set. The type string is one s
  // and seven f: the name, position 1, 2, 3 and rotation 0, 0, 0, 1. No ASSERT may stand between
  // here and the join: it would return with the thread still joinable, and destroying such a
  // std::thread ends the process.
  std::thread oscsend([&] {
    while (!stop.load()) {
      (void)testsupport::run_program({"oscsend", "127.0.0.1", std::to_string(p), "/VMC/Ext/Tra/Pos", "sfffffff",
                                      "Tracker1", "1", "2", "3", "0", "0", "0", "1"},
                                     dir_);
      std::this_thread::sleep_for(100ms);
    }
  });
  // The signal's process and oscsend take a while to start sending on a loaded machine: capture
  // again until one capture holds both, with the signal sending through most of it.
  Response r;
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  do {
    r = call("POST", "/v1/diag/vmc-capture", R"({"port": )" + std::to_string(p) + R"(, "seconds": 3})");
    // A refused capture leaves the loop at once; its status is asserted only after the join.
    if (r.status != 200) break;
    const json::Value* trackers = r.at({"data", "trackers"});
    const json::Value* frames = r.at({"data", "addresses", "/VMC/Ext/T"});
    // More than 10 frame times rule out a capture that caught only the start of the signal; a full
    // 3 s at 60 fps would hold about 180.
    if (frames && frames->if_uint() && *frames->if_uint() > 10u && trackers && trackers->if_object() &&
        !trackers->if_object()->empty()) {
      break;
    }
  } while (std::chrono::steady_clock::now() < deadline);
  stop = true;
  oscsend.join();
  signal.stop(SIGINT);
  (void)signal.wait_for(20s);
  ASSERT_EQ(r.status, 200) << r.raw;

  EXPECT_EQ(text_at(r, {"data", "error"}), "null");
  EXPECT_EQ(text_at(r, {"data", "malformed"}), "0");
  EXPECT_EQ(text_at(r, {"data", "trackers"}), R"({"Tracker1":[1.0,2.0,3.0]})");
  EXPECT_EQ(text_at(r, {"data", "seconds"}), "3.0");
  // Every bone and blendshape of the test signal, each about once per frame.
  const json::Value* time_count = r.at({"data", "addresses", "/VMC/Ext/T"});
  ASSERT_TRUE(time_count && time_count->if_uint()) << r.body;
  const std::uint64_t frames = *time_count->if_uint();
  EXPECT_GT(frames, 10u);
  const json::Object& bones = *r.at({"data", "bones"})->if_object();
  // The equal size together with the lookup of each name excludes extra bones as well as missing
  // ones.
  ASSERT_EQ(bones.size(), vmc::kTestSignalBoneCount);
  for (const auto& b : vmc::test_signal_pose(0.0f)) {
    const json::Value* entry = bones.find(vmc::human_bone_name(b.bone));
    ASSERT_TRUE(entry) << vmc::human_bone_name(b.bone);
    const std::uint64_t n = *(*entry->if_array())[0].if_uint();
    // A capture can open or close in the middle of a frame, so a bone may be one off the time
    // count: with 180 frames, 179 to 181 pass. Writing n + 1 avoids frames - 1, which would wrap
    // at zero.
    EXPECT_LE(n, frames + 1);
    EXPECT_GE(n + 1, frames);
  }
  const json::Object& blends = *r.at({"data", "blends"})->if_object();
  ASSERT_EQ(blends.size(), 52u);
  for (std::size_t i = 0; i < 52; ++i) EXPECT_TRUE(blends.find(vmc::arkit_name(i))) << vmc::arkit_name(i);
  const json::Array& packets = *r.at({"data", "packets"})->if_array();
  EXPECT_EQ(packets.size(), 30u);
  EXPECT_GT(r.at({"data", "pps"})->as_f64(), 0.0);
  EXPECT_GT(r.at({"data", "frame_gap_ms"})->as_f64(), 0.0);
}

}  // namespace
}  // namespace plimo::app::api
