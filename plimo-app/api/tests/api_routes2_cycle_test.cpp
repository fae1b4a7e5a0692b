// A whole take through the API alone: the runtime starts as headless mode starts it (the last
// scene from the data folder), the program's own test signal streams VMC with blendshapes into
// its VMC input, and a client records a few seconds, lists the take, exports it to BVH and to a
// Unity clip (read back by assimp, an independent BVH reader and PyYAML), plays it back with
// filters and speed changes, pauses the output and reconnects the source.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "api_routes2_support.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/app/testsupport/take_files.hpp"
#include "plimo/core/config/state.hpp"
#include "plimo/sources/vmc_in.hpp"
#include "plimo/testsupport/child.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;

class ApiCycle : public ApiRoutes2Test {
 protected:
  void TearDown() override {
    signal.reset();
    ApiRoutes2Test::TearDown();
  }

  // The data folder as a user left it, and the runtime headless start-up makes of it.
  void start_as_headless() {
    core::Settings s = core::settings_default();
    s.vmc_in.enabled = true;
    s.vmc_in.listeners = {core::VmcInListener{1, "In", in_port}};
    ASSERT_TRUE(core::settings_save(paths.settings, s));
    core::Scene scene;
    scene.name = "Stage";
    scene.actors = {actor_on(1, core::SourceBackend::VmcIn, 1, {out[0].port}),
                    actor_on(2, core::SourceBackend::VmcIn, 1, {out[1].port})};
    scene.actors[0].face = sources::kVmcInFaceSlotBase + 1;  // the listener's blendshapes
    ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Stage"), scene));
    ASSERT_TRUE(core::app_state_file_save(paths.state, core::AppStateFile{std::string("Stage")}));
    auto started = runtime_start(paths, services);
    ASSERT_TRUE(started) << (started ? "" : started.error());
    auto slot = host->lock_runtime();
    *slot = std::move(*started);
  }

  std::uint16_t in_port = testsupport::free_port();
  VmcReceiver out[2];
  std::optional<testsupport::ChildProcess> signal;
};

std::size_t size_of(const json::Value* v) { return v && v->if_array() ? v->if_array()->size() : 0; }

TEST_F(ApiCycle, RecordListExportPlayPauseReconnect) {
  start_as_headless();
  signal.emplace(std::vector<std::string>{PLIMO_EXE, "test-signal", "--to", "127.0.0.1:" + std::to_string(in_port),
                                          "--fps", "60"});
  ASSERT_TRUE(signal->started());
  for (auto& r : out) ASSERT_TRUE(r.wait_message(is_hips, std::chrono::seconds(60)));

  // Record a few seconds.
  Response idle = get("/v1/recording");
  ASSERT_EQ(idle.status, 200) << idle.raw;
  EXPECT_EQ(compact(*idle.at({"data", "recording", "active"})), "false");
  Response start = post("/v1/recording/start", R"({"name":"cycle"})");
  ASSERT_EQ(start.status, 200) << start.raw;
  EXPECT_EQ(start.str_at({"data", "recording", "take"}), "cycle");
  EXPECT_EQ(compact(*start.at({"data", "recording", "actors"})), "[1,2]");
  // A few seconds of take: the count is of both tracks' frames, which come at least 1/60 s apart.
  ASSERT_TRUE(
      testsupport::wait_until([&] { return engine_status().recording.frames >= 2 * 150; }, std::chrono::seconds(60)));
  // curl as the client, waiting what the route advertises and the clients' 5 s on top.
  const api::Route* stop_route = api::route_by_name(api::api_routes(), "stop_recording");
  ASSERT_TRUE(stop_route);
  auto stop = run_command("curl -sS -X POST --max-time " + std::to_string(stop_route->timeout_s + 5) +
                          " -H 'Authorization: Bearer " + token +
                          "' -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/v1/recording/stop");
  ASSERT_EQ(stop.status, 0) << stop.out;
  const std::size_t nl = stop.out.rfind('\n');
  ASSERT_NE(nl, std::string::npos) << stop.out;
  EXPECT_EQ(stop.out.substr(nl + 1), "200");
  const fs::path folder = paths.recordings / "cycle";
  const std::string envelope = stop.out.substr(0, nl);
  EXPECT_EQ(envelope.rfind("{\"ok\":true,\"data\":{\"saved\":{\"folder\":\"" + folder.string() +
                               "\",\"files\":2,\"errors\":[]}},\"ts\":",
                           0),
            0u)
      << envelope;

  // Listed as a take of two tracks.
  Response list = get("/v1/takes");
  ASSERT_EQ(list.status, 200) << list.raw;
  const json::Value* takes = list.at({"data", "takes"});
  ASSERT_EQ(size_of(takes), 1u) << list.raw;
  const json::Object& entry = *takes->if_array()->at(0).if_object();
  EXPECT_EQ(compact(*entry.find("path")), "\"" + (folder / "cycle.ptks").string() + "\"");
  EXPECT_EQ(compact(*entry.find("kind")), "\"multi\"");
  EXPECT_EQ(compact(*entry.find("tracks")), "[\"Actor 1\",\"Actor 2\"]");
  EXPECT_GT(entry.find("duration_ms")->as_f64(), 2000.0) << list.raw;

  // BVH of each track.
  Response bvh = post("/v1/takes/export", R"({"take":"cycle"})");
  ASSERT_EQ(bvh.status, 200) << bvh.raw;
  ASSERT_EQ(size_of(bvh.at({"data", "files"})), 2u) << bvh.raw;
  EXPECT_EQ(compact(*bvh.at({"data", "errors"})), "[]");
  for (const char* name : {"Actor 1_1.bvh", "Actor 2_2.bvh"}) {
    const fs::path file = folder / name;
    auto assimp = run_command("assimp info " + shell_quote(file.string()));
    EXPECT_EQ(assimp.status, 0) << assimp.out;
    auto fk = run_command("python3 " + shell_quote(core_tool("bvh_fk.py")) + " " + shell_quote(file.string()) + " 0");
    ASSERT_EQ(fk.status, 0) << fk.out;
    auto doc = json::parse(fk.out);
    ASSERT_TRUE(doc) << fk.out;
    EXPECT_GT(doc->if_object()->find("frames")->as_f64(), 100.0) << fk.out;
  }

  // The Unity clip of the track with blendshapes; the other track has none and is passed over
  // with a note.
  Response anim = post("/v1/takes/export", R"({"take":"cycle","format":"anim","mesh_path":"Body/Face"})");
  ASSERT_EQ(anim.status, 200) << anim.raw;
  ASSERT_EQ(size_of(anim.at({"data", "files"})), 1u) << anim.raw;
  EXPECT_EQ(size_of(anim.at({"data", "errors"})), 0u) << anim.raw;
  EXPECT_NE(anim.raw.find("\"Actor 2_2.ptk: 얼굴 표정이 없는 트랙이라 건너뛰었어요\""), std::string::npos) << anim.raw;
  const fs::path clip = folder / "Actor 1_1_face_raw.anim";
  auto yaml = run_command("python3 " + shell_quote(core_tool("anim_load.py")) + " " + shell_quote(clip.string()));
  ASSERT_EQ(yaml.status, 0) << yaml.out;
  EXPECT_NE(yaml.out.find(R"("attribute": "blendShape.jawOpen", "path": "Body/Face")"), std::string::npos);

  // Played back, with filters and speed changes.
  Response play = post("/v1/playback/start", R"({"take":"cycle","loop":true,"speed":2})");
  ASSERT_EQ(play.status, 200) << play.raw;
  EXPECT_EQ(play.str_at({"data", "player", "take"}), "cycle");
  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) {
    return st.playback_active && st.actors.size() == 2 && st.actors[0].on_playback && st.actors[1].on_playback;
  }));
  Response fx =
      post("/v1/playback/fx", R"({"fx":{"step":{"every":2},"smooth":true,"denoise":true,"denoise_first":true}})");
  EXPECT_EQ(fx.status, 200) << fx.raw;
  for (const char* speed : {R"({"speed":0.5})", R"({"speed":4})"}) {
    Response r = post("/v1/playback/speed", speed);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.str_at({"data", "player", "take"}), "cycle");
  }
  for (auto& r : out) EXPECT_TRUE(r.wait_message(is_hips));

  // The output paused and resumed; the source made anew.
  EXPECT_EQ(data_text(post("/v1/output/pause", R"({"paused":true})")), "{\"paused\":true}");
  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) { return st.output_paused; }));
  EXPECT_EQ(data_text(post("/v1/output/pause", R"({"paused":false})")), "{\"paused\":false}");
  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) { return !st.output_paused; }));
  EXPECT_EQ(data_text(post("/v1/playback/stop")), "{\"stopped\":true}");
  const std::set<long> before = thread_ids(kVmcInThread, 1);
  EXPECT_EQ(data_text(post("/v1/sources/vmc_in/reconnect")), "{\"reconnected\":\"vmc_in\"}");
  EXPECT_TRUE(testsupport::wait_until([&] {
    const auto now = thread_ids(kVmcInThread);
    return now.size() == 1 && now != before;
  }));
  for (auto& r : out) (void)r.read_for(std::chrono::milliseconds(150));
  for (auto& r : out) EXPECT_TRUE(r.wait_message(is_hips));
}

}  // namespace
}  // namespace plimo::app::test
