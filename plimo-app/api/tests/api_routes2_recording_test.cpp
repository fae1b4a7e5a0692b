// The recording routes over loopback against a real runtime fed with VMC on loopback: the
// refusals in their order and texts, a take started, refused a second time and saved, the
// engine's own refusal as the answer, two starts at once, and the stop wait agreeing with what
// the route advertises.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "api_routes2_support.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/app/api/routes/recording.hpp"
#include "plimo/app/testsupport/take_files.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;

using ApiRecording = ApiLiveTest;

TEST_F(ApiRecording, WithoutASceneTheBodyIsJudgedFirst) {
  EXPECT_API_ERROR(post("/v1/recording/start", R"({"take":"x"})"), 400, "VALIDATION_ERROR",
                   "본문이 맞지 않아요: 'take' 항목은 없어요.");
  const std::string no_scene = "열린 씬이 없어요. 먼저 씬을 열어 주세요.";
  EXPECT_API_ERROR(post("/v1/recording/start"), 409, "NO_SCENE_OPEN", no_scene);
  EXPECT_API_ERROR(post("/v1/recording/start", R"({"fps":0.5})"), 409, "NO_SCENE_OPEN", no_scene);
  EXPECT_API_ERROR(post("/v1/recording/stop"), 409, "NO_SCENE_OPEN", no_scene);
  EXPECT_API_ERROR(get("/v1/recording"), 409, "NO_SCENE_OPEN", no_scene);
}

TEST_F(ApiRecording, RefusalsInTheirOrder) {
  core::Settings s = live_settings();
  s.recording.fps = 0.0f;  // the settings' rate faces the same test
  core::Scene scene = live_scene();
  scene.actors[1].enabled = false;
  open(s, scene);
  const std::string body = "본문이 맞지 않아요: ";
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {R"({"name":5})", 400, "VALIDATION_ERROR", body + "name는 문자열이어야 해요 (받은 값: 5)."},
      {R"({"actors":"1"})", 400, "VALIDATION_ERROR", body + "actors는 배열이어야 해요 (받은 값: \"1\")."},
      {R"({"actors":[-1]})", 400, "VALIDATION_ERROR",
       body + "actors.0는 0에서 4294967295 사이의 정수여야 해요 (받은 값: -1)."},
      {R"({"actors":[4294967296]})", 400, "VALIDATION_ERROR",
       body + "actors.0는 0에서 4294967295 사이의 정수여야 해요 (받은 값: 4294967296)."},
      {R"({"fps":"60"})", 400, "VALIDATION_ERROR", body + "fps는 수여야 해요 (받은 값: \"60\")."},
      {R"(["n", [], null, 1])", 400, "VALIDATION_ERROR", body + "JSON 객체여야 해요 (받은 값: 배열)."},
      {"7", 400, "VALIDATION_ERROR", body + "JSON 객체여야 해요 (받은 값: 7)."},
      // The first actor missing from the scene, in the order listed.
      {R"({"actors":[99, 1]})", 404, "ACTOR_NOT_FOUND", "99번 액터가 열린 씬에 없어요."},
      {R"({"actors":[1, 98, 99]})", 404, "ACTOR_NOT_FOUND", "98번 액터가 열린 씬에 없어요."},
      {R"({"actors":[1], "fps":0.5})", 400, "VALIDATION_ERROR", "fps는 1에서 240 사이여야 해요."},
      {R"({"actors":[1], "fps":241})", 400, "VALIDATION_ERROR", "fps는 1에서 240 사이여야 해요."},
      {R"({"actors":[1], "fps":1e300})", 400, "VALIDATION_ERROR", "fps는 1에서 240 사이여야 해요."},
      {R"({"actors":[1]})", 400, "VALIDATION_ERROR", "fps는 1에서 240 사이여야 해요."},
      {R"({"actors":[1], "fps":null})", 400, "VALIDATION_ERROR", "fps는 1에서 240 사이여야 해요."},
      {std::nullopt, 400, "VALIDATION_ERROR", "fps는 1에서 240 사이여야 해요."},
  };
  // Actor 2 is off, actor 1 on: with everyone off, no actor is left to record.
  for (const Case& c : cases) EXPECT_API_ERROR(post("/v1/recording/start", c.body), c.status, c.code, c.message);
  // A switched-off actor named is not recorded: the runtime's refusal, as for every caller.
  EXPECT_API_ERROR(
      post("/v1/recording/start", R"({"actors":[1, 2], "fps":60})"), 409, "BUSY",
      "'" + scene.actors[1].name + "' 액터(2번)는 꺼져 있어서 녹화할 수 없어요. 켜거나 녹화할 액터에서 빼 주세요.");
  with_runtime([](AppRuntime& r) { r.scene.actors[0].enabled = false; });
  EXPECT_API_ERROR(post("/v1/recording/start", R"({"fps":60})"), 409, "NO_ACTORS",
                   "녹화할 액터가 없어요. 켜진 액터가 하나도 없어요.");
  EXPECT_API_ERROR(post("/v1/recording/stop"), 409, "NOT_RUNNING", "녹화 중이 아니에요.");
  EXPECT_FALSE(fs::exists(dir_ / "takes"));
}

TEST_F(ApiRecording, ATakeStartedRefusedAgainAndSaved) {
  open_live();
  // Right after opening: nothing recorded yet, the folder as set.
  Response first = get("/v1/recording");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(data_text(first),
            "{\"recording\":{\"active\":false,\"take\":\"\",\"elapsed_s\":0.0,\"frames\":0,"
            "\"actors\":[],\"actor_frames\":[],\"last_error\":null},\"last\":null,\"dir\":\"" +
                (dir_ / "takes").string() + "\"}");

  // Only actor 2, though both are on; a blank name is the engine's to choose.
  Response start = post("/v1/recording/start", R"({"name":"  ","actors":[2],"fps":30})");
  ASSERT_EQ(start.status, 200) << start.raw;
  EXPECT_EQ(ok_of(start), std::optional<bool>(true));
  EXPECT_NE(start.at({"ts"}), nullptr);
  const json::Value* rec = start.at({"data", "recording"});
  ASSERT_TRUE(rec && rec->if_object()) << start.raw;
  EXPECT_EQ(compact(*rec->if_object()->find("active")), "true");
  EXPECT_EQ(compact(*rec->if_object()->find("actors")), "[2]");
  EXPECT_EQ(start.str_at({"data", "recording", "take"}).rfind("Stage_", 0), 0u) << start.raw;

  EXPECT_API_ERROR(post("/v1/recording/start", "{}"), 409, "ALREADY_RUNNING", "이미 녹화 중이에요.");
  // No take plays while one is recorded.
  ASSERT_TRUE(write_take(dir_ / "takes" / "old.ptk", 10));
  EXPECT_API_ERROR(post("/v1/playback/start", R"({"take":"old"})"), 409, "BUSY", "녹화 중에는 재생할 수 없어요.");
  EXPECT_EQ(data_text(get("/v1/playback")), "{\"player\":null}");

  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) { return st.recording.frames >= 5; }));
  Response stop = post("/v1/recording/stop");
  ASSERT_EQ(stop.status, 200) << stop.raw;
  const std::string folder = stop.str_at({"data", "saved", "folder"});
  EXPECT_EQ(fs::path(folder).parent_path(), dir_ / "takes");
  EXPECT_EQ(data_text(stop), "{\"saved\":{\"folder\":\"" + folder + "\",\"files\":1,\"errors\":[]}}");

  // A take plays right after the stop, though the engine may still show the recording.
  Response play = post("/v1/playback/start", R"({"take":"old"})");
  EXPECT_EQ(play.status, 200) << play.raw;
  EXPECT_EQ(data_text(post("/v1/playback/stop")), "{\"stopped\":true}");
  // The last take stays with the scene.
  Response after = get("/v1/recording");
  EXPECT_EQ(compact(*after.at({"data", "last"})), compact(*stop.at({"data", "saved"})));
  EXPECT_EQ(compact(*after.at({"data", "recording", "active"})), "false");
  EXPECT_API_ERROR(post("/v1/recording/stop"), 409, "NOT_RUNNING", "녹화 중이 아니에요.");

  // The take is on disk and lists one track, of actor 2.
  Response takes = get("/v1/takes");
  const json::Value* list = takes.at({"data", "takes"});
  ASSERT_TRUE(list && list->if_array()) << takes.raw;
  std::string tracks;
  for (const json::Value& t : *list->if_array()) {
    if (compact(*t.if_object()->find("kind")) == "\"multi\"") tracks = compact(*t.if_object()->find("tracks"));
  }
  EXPECT_EQ(tracks, "[\"Actor 2\"]") << takes.raw;
}

// The stop answers once the published status shows the take stopped: whatever is read right
// after the answer never shows it running.
TEST_F(ApiRecording, AfterTheStopAnswerNoStatusShowsTheTakeRunning) {
  open_live();
  for (int round = 0; round < 3; ++round) {
    Response start = post("/v1/recording/start", R"({"actors":[1],"fps":30})");
    ASSERT_EQ(start.status, 200) << start.raw;
    Response stop = post("/v1/recording/stop");
    ASSERT_EQ(stop.status, 200) << stop.raw;
    Response recording = get("/v1/recording");
    const json::Value* active = recording.at({"data", "recording", "active"});
    ASSERT_TRUE(active) << recording.raw;
    EXPECT_EQ(compact(*active), "false") << "round " << round;
    Response state = get("/v1/state");
    const json::Value* in_state = state.at({"data", "recording", "active"});
    ASSERT_TRUE(in_state) << state.raw;
    EXPECT_EQ(compact(*in_state), "false") << "round " << round;
  }
}

TEST_F(ApiRecording, TheFolderOfTheSettingsTrimmedOrTheDataFolders) {
  core::Settings s = live_settings();
  s.recording.dir = "  " + (dir_ / "spaced").string() + "\t";
  open(s, live_scene());
  EXPECT_EQ(get("/v1/recording").str_at({"data", "dir"}), (dir_ / "spaced").string());
  with_runtime([](AppRuntime& r) { r.settings.recording.dir = " "; });
  EXPECT_EQ(get("/v1/recording").str_at({"data", "dir"}), paths.recordings.string());
}

TEST_F(ApiRecording, TheEnginesRefusalIsTheAnswer) {
  core::Settings s = live_settings();
  // The takes folder would have to be made inside a file.
  std::ofstream(dir_ / "file") << "x";
  s.recording.dir = (dir_ / "file" / "takes").string();
  open(s, live_scene());
  Response r = post("/v1/recording/start", "{}");
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(r.str_at({"error", "code"}), "INTERNAL");
  EXPECT_EQ(r.str_at({"error", "message"})
                .rfind("녹화가 시작되지 않았어요: 녹화 폴더 " + (dir_ / "file" / "takes").string(), 0),
            0u)
      << r.raw;
  EXPECT_FALSE(api::api_recording_start_pending());
  EXPECT_EQ(compact(*get("/v1/recording").at({"data", "recording", "active"})), "false");
}

TEST_F(ApiRecording, OfTwoStartsAtOnceOneRecords) {
  open_live();
  for (int round = 0; round < 3; ++round) {
    auto a = std::async(std::launch::async, [&] { return post("/v1/recording/start", "{}"); });
    auto b = std::async(std::launch::async, [&] { return post("/v1/recording/start", "{}"); });
    Response ra = a.get();
    Response rb = b.get();
    const int started = (ra.status == 200) + (rb.status == 200);
    EXPECT_EQ(started, 1) << ra.raw << "\n" << rb.raw;
    for (const Response* r : {&ra, &rb}) {
      if (r->status != 200) EXPECT_API_ERROR(*r, 409, "ALREADY_RUNNING", "이미 녹화 중이에요.");
    }
    // The next round starts right after the stop, whatever the engine showed last.
    Response stop = post("/v1/recording/stop");
    ASSERT_EQ(stop.status, 200) << stop.raw;
  }
}

TEST_F(ApiRecording, ASaveThatWroteNothingIsAnError) {
  open_live();
  Response start = post("/v1/recording/start", R"({"name":"gone","actors":[1]})");
  ASSERT_EQ(start.status, 200) << start.raw;
  // The take's folder is taken away once the take is being written, and a file put in its
  // place: nothing can be finished there.
  const fs::path folder = dir_ / "takes" / "gone";
  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) { return st.recording.frames >= 5; }));
  ASSERT_TRUE(fs::is_directory(folder));
  fs::remove_all(folder);
  std::ofstream(folder) << "in the way";
  Response stop = post("/v1/recording/stop");
  EXPECT_EQ(stop.status, 500) << stop.raw;
  EXPECT_EQ(stop.str_at({"error", "code"}), "INTERNAL");
  EXPECT_EQ(stop.str_at({"error", "message"}).rfind("녹화를 저장하지 못했어요: ", 0), 0u) << stop.raw;
  const json::Value* saved = stop.at({"error", "details", "saved"});
  ASSERT_TRUE(saved) << stop.raw;
  EXPECT_EQ(compact(*saved->if_object()->find("files")), "0");
  // What the engine handed back is still the scene's last take.
  EXPECT_EQ(compact(*get("/v1/recording").at({"data", "last"})), compact(*saved));
}

TEST(ApiRecordingStop, TheWaitIsWhatTheRouteAdvertises) {
  const api::Route* stop = api::route_by_name(api::api_routes(), "stop_recording");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->timeout_s, 600u);
  EXPECT_EQ(std::chrono::seconds(stop->timeout_s), api::kStopRecordingWait);
  EXPECT_EQ(api::kStopRecordingWait, kRecordingStopWait);
}

}  // namespace
}  // namespace plimo::app::test
