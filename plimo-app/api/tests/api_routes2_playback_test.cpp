// The playback routes over loopback: every refusal in its order and text, then a take recorded
// through the API from live VMC played back to the actors' receivers with looping, speeds, loop
// ranges, a muted track and filters whose effect shows in what the receivers get.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api_routes2_support.hpp"
#include "plimo/app/api/routes/output.hpp"
#include "plimo/app/testsupport/take_files.hpp"
#include "plimo/core/recording/ptk.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;

using ApiPlaybackRefusals = ApiLiveTest;

struct BodyCase {
  std::string path;
  std::optional<std::string> body;
  std::string message;
};

// Refused for their bodies whether or not a scene is open.
std::vector<BodyCase> body_cases() {
  const std::string b = "본문이 맞지 않아요: ";
  const std::string range = "구간은 start_ms와 end_ms를 함께, end_ms가 더 크게 적어 주세요.";
  const std::string speed = "speed는 0.1에서 4 사이여야 해요.";
  return {
      {"/v1/playback/start", std::nullopt, b + "'take' 항목이 있어야 해요."},
      {"/v1/playback/start", R"({"take":"a","x":1})", b + "'x' 항목은 없어요."},
      {"/v1/playback/start", R"({"take":"a","loop":null})", b + "loop는 true나 false여야 해요 (받은 값: null)."},
      {"/v1/playback/start", R"({"take":"a","speed":"2"})", b + "speed는 수여야 해요 (받은 값: \"2\")."},
      {"/v1/playback/start", R"({"take":"a","speed":0.09})", speed},
      {"/v1/playback/start", R"({"take":"a","speed":4.01})", speed},
      {"/v1/playback/start", R"({"take":" ","speed":null})", "테이크 이름이나 경로를 적어 주세요."},
      {"/v1/playback/seek", std::nullopt, b + "'ms' 항목이 있어야 해요."},
      {"/v1/playback/seek", "{}", b + "'ms' 항목이 있어야 해요."},
      // null is where a number that is not finite ends up in JSON.
      {"/v1/playback/seek", R"({"ms":null})", b + "ms는 유한한 수여야 해요."},
      {"/v1/playback/seek", R"({"ms":"1"})", b + "ms는 수여야 해요 (받은 값: \"1\")."},
      {"/v1/playback/seek", R"({"ms":1,"x":2})", b + "'x' 항목은 없어요."},
      {"/v1/playback/seek", R"({"ms":-1})", "ms는 0 이상이어야 해요."},
      {"/v1/playback/speed", std::nullopt, b + "'speed' 항목이 있어야 해요."},
      {"/v1/playback/speed", R"({"speed":null})", b + "speed는 유한한 수여야 해요."},
      {"/v1/playback/speed", R"({"speed":"2"})", b + "speed는 수여야 해요 (받은 값: \"2\")."},
      {"/v1/playback/speed", R"({"speed":1,"loop":true})", b + "'loop' 항목은 없어요."},
      {"/v1/playback/speed", R"("fast")", b + "JSON 객체여야 해요 (받은 값: \"fast\")."},
      {"/v1/playback/speed", R"({"speed":0.09})", speed},
      {"/v1/playback/speed", R"({"speed":4.01})", speed},
      {"/v1/playback/speed", R"({"speed":-1e300})", speed},
      {"/v1/playback/loop", "{}", b + "'on' 항목이 있어야 해요."},
      {"/v1/playback/loop", R"({"on":null})", b + "on는 true나 false여야 해요 (받은 값: null)."},
      {"/v1/playback/loop", R"({"on":true,"start_ms":1000})", range},
      {"/v1/playback/loop", R"({"on":false,"end_ms":1000})", range},
      {"/v1/playback/loop", R"({"on":false,"start_ms":-1,"end_ms":5})", range},
      {"/v1/playback/loop", R"({"on":true,"start_ms":5,"end_ms":5})", range},
      {"/v1/playback/mute", R"({"track":0})", b + "'muted' 항목이 있어야 해요."},
      {"/v1/playback/mute", R"({"track":-1,"muted":true})",
       b + "track는 0에서 18446744073709551615 사이의 정수여야 해요 (받은 값: -1)."},
      {"/v1/playback/mute", R"({"track":1.5,"muted":true})",
       b + "track는 0에서 18446744073709551615 사이의 정수여야 해요 (받은 값: 1.5)."},
      {"/v1/playback/mute", R"({"track":0,"muted":1})", b + "muted는 true나 false여야 해요 (받은 값: 1)."},
      {"/v1/playback/mute", R"({"track":0,"muted":true,"all":1})", b + "'all' 항목은 없어요."},
      {"/v1/playback/fx", "{}", b + "'fx' 항목이 있어야 해요."},
      {"/v1/playback/fx", R"({"fx":5})", b + "fx는 JSON 객체여야 해요 (받은 값: 5)."},
      {"/v1/playback/fx", R"({"fx":{"smooth":1}})", b + "fx.smooth는 true나 false여야 해요 (받은 값: 1)."},
      {"/v1/playback/fx", R"({"fx":{"denoise_beta":null}})", b + "denoise_beta는 유한한 수여야 해요."},
      // The array form and a key the filters do not know are refused, not taken as defaults.
      {"/v1/playback/fx", R"({"fx":["off",false,5,null]})", b + "fx는 JSON 객체여야 해요 (받은 값: 배열)."},
      {"/v1/playback/fx", R"({"fx":[]})", b + "fx는 JSON 객체여야 해요 (받은 값: 배열)."},
      {"/v1/playback/fx", R"({"fx":{"Smoothing":true}})", b + "'fx.Smoothing' 항목은 없어요."},
      {"/v1/playback/fx", R"({"fx":{"smoothing":"yes"}})", b + "'fx.smoothing' 항목은 없어요."},
      {"/v1/playback/fx", R"({"fx":{"smooth_strength":null}})", b + "smooth_strength는 유한한 수여야 해요."},
      {"/v1/playback/fx", R"({"fx":{"step":{"off":{}}}})", b + "fx.step는 null이어야 해요 (받은 값: 객체)."},
      {"/v1/playback/fx", R"({"fx":["off",false,5,1,false,1,0.05,false,9]})",
       b + "fx는 JSON 객체여야 해요 (받은 값: 배열)."},
  };
}

TEST_F(ApiPlaybackRefusals, BodiesFirstThenTheScene) {
  for (const BodyCase& c : body_cases()) EXPECT_API_ERROR(post(c.path, c.body), 400, "VALIDATION_ERROR", c.message);
  const std::string no_scene = "열린 씬이 없어요. 먼저 씬을 열어 주세요.";
  EXPECT_API_ERROR(get("/v1/playback"), 409, "NO_SCENE_OPEN", no_scene);
  EXPECT_API_ERROR(post("/v1/playback/stop"), 409, "NO_SCENE_OPEN", no_scene);
  EXPECT_API_ERROR(post("/v1/playback/pause", "[1, 2]"), 409, "NO_SCENE_OPEN", no_scene);
  EXPECT_API_ERROR(post("/v1/playback/resume"), 409, "NO_SCENE_OPEN", no_scene);
  EXPECT_API_ERROR(post("/v1/playback/seek", R"({"ms":-0.0})"), 409, "NO_SCENE_OPEN", no_scene);
  EXPECT_API_ERROR(post("/v1/playback/speed", R"({"speed":2})"), 409, "NO_SCENE_OPEN", no_scene);
  EXPECT_API_ERROR(post("/v1/playback/loop", R"({"on":true})"), 409, "NO_SCENE_OPEN", no_scene);
  EXPECT_API_ERROR(post("/v1/playback/mute", R"({"track":0,"muted":true})"), 409, "NO_SCENE_OPEN", no_scene);
  EXPECT_API_ERROR(post("/v1/playback/fx", R"({"fx":{}})"), 409, "NO_SCENE_OPEN", no_scene);
  // The take is looked up before the scene: a take that is not there says so.
  EXPECT_API_ERROR(post("/v1/playback/start", R"({"take":"nope"})"), 404, "TAKE_NOT_FOUND",
                   "'nope' 테이크를 찾지 못했어요.");
  fs::create_directories(paths.recordings);
  ASSERT_TRUE(write_take(paths.recordings / "a.ptk", 10));
  EXPECT_API_ERROR(post("/v1/playback/start", R"({"take":"a","speed":0.1})"), 409, "NO_SCENE_OPEN", no_scene);
}

TEST_F(ApiPlaybackRefusals, NothingPlaying) {
  open_live();
  for (const BodyCase& c : body_cases()) EXPECT_API_ERROR(post(c.path, c.body), 400, "VALIDATION_ERROR", c.message);
  Response view = get("/v1/playback");
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(view.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(view.body.rfind("{\"ok\":true,\"data\":{\"player\":null},\"ts\":", 0), 0u) << view.body;
  const std::string none = "재생 중인 테이크가 없어요.";
  EXPECT_API_ERROR(post("/v1/playback/pause"), 409, "NOT_RUNNING", none);
  EXPECT_API_ERROR(post("/v1/playback/resume"), 409, "NOT_RUNNING", none);
  EXPECT_API_ERROR(post("/v1/playback/seek", R"({"ms":0})"), 409, "NOT_RUNNING", none);
  EXPECT_API_ERROR(post("/v1/playback/speed", R"({"speed":0.1})"), 409, "NOT_RUNNING", none);
  EXPECT_API_ERROR(post("/v1/playback/speed", R"({"speed":4})"), 409, "NOT_RUNNING", none);
  EXPECT_API_ERROR(post("/v1/playback/loop", R"({"on":true,"start_ms":0,"end_ms":1})"), 409, "NOT_RUNNING", none);
  // No track to check against: the missing playback is the answer.
  EXPECT_API_ERROR(post("/v1/playback/mute", R"({"track":5,"muted":true})"), 409, "NOT_RUNNING", none);
  EXPECT_API_ERROR(post("/v1/playback/fx", R"({"fx":{}})"), 409, "NOT_RUNNING", none);
  EXPECT_EQ(data_text(post("/v1/playback/stop")), "{\"stopped\":false}");
  EXPECT_API_ERROR(post("/v1/playback/start", R"({"take":"nope"})"), 404, "TAKE_NOT_FOUND",
                   "'nope' 테이크를 찾지 못했어요.");

  // A take file that cannot be read: the reader's text, and nothing plays.
  fs::create_directories(dir_ / "takes");
  std::ofstream(dir_ / "takes" / "broken.ptk") << "not a take";
  Response broken = post("/v1/playback/start", R"({"take":"broken.ptk"})");
  EXPECT_EQ(broken.status, 400) << broken.raw;
  EXPECT_EQ(broken.str_at({"error", "code"}), "PLAYBACK_FAILED");
  EXPECT_EQ(broken.str_at({"error", "message"}).rfind("재생하지 못했어요: ", 0), 0u) << broken.raw;
  EXPECT_GT(broken.str_at({"error", "message"}).size(), std::string("재생하지 못했어요: ").size());
  EXPECT_EQ(data_text(get("/v1/playback")), "{\"player\":null}");
}

// A take recorded through the API: two actors, hips at 0.5 first and at 2.0 after.
class ApiPlayback : public ApiLiveTest {
 protected:
  void SetUp() override {
    ApiLiveTest::SetUp();
    open_live();
    Response start = post("/v1/recording/start", R"({"name":"switch"})");
    ASSERT_EQ(start.status, 200) << start.raw;
    ASSERT_TRUE(wait_frames(80));
    poser->set_hips_x(2.0f);
    for (auto& r : out) ASSERT_TRUE(r.wait_message([](const Message& m) { return is_hips(m) && m.nums[0] == 2.0f; }));
    const std::uint64_t switched = engine_status().recording.frames;
    ASSERT_TRUE(wait_frames(switched + 80));
    Response stop = post("/v1/recording/stop");
    ASSERT_EQ(stop.status, 200) << stop.raw;
    folder = stop.str_at({"data", "saved", "folder"});
    manifest = folder / "switch.ptks";
    ASSERT_TRUE(fs::exists(manifest)) << stop.raw;
    ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) { return !st.recording.active; }));
  }

  bool wait_frames(std::uint64_t n) {
    return testsupport::wait_until([&] { return engine_status().recording.frames >= n; }, std::chrono::seconds(20));
  }
  // Polls the playback view until pred holds; the last view.
  Response view_until(const std::function<bool(const Response&)>& pred) {
    Response r;
    testsupport::wait_until(
        [&] {
          r = get("/v1/playback");
          return pred(r);
        },
        std::chrono::seconds(10));
    return r;
  }
  static std::string player_member(const Response& r, std::string_view key) {
    const json::Value* v = r.at({"data", "player", key});
    return v ? compact(*v) : std::string("<none>");
  }
  // The time of the first frame of actor 1's track with the hips at 2.0.
  double switch_time_ms() {
    auto take = core::ptk_load(folder / "Actor 1_1.ptk");
    EXPECT_TRUE(take) << (take ? "" : take.error().text());
    if (!take) return 0.0;
    const auto& names = take->header.tracks.boneNames;
    const std::size_t hips = static_cast<std::size_t>(std::find(names.begin(), names.end(), "Hips") - names.begin());
    for (std::size_t i = 0; i < take->frames.size(); ++i) {
      const core::PtkFrame f = core::ptk_frame_view(*take, i);
      if (7 * hips < f.body.size() && f.body[7 * hips] == 2.0f) {
        EXPECT_GE(i, 20u);
        EXPECT_GE(take->frames.size() - i, 20u);
        return f.time;
      }
    }
    ADD_FAILURE() << "no frame with the hips at 2.0";
    return 0.0;
  }
  // The hips x of the next hips message a receiver gets after a drain.
  float next_hips(VmcReceiver& r, const std::function<bool(float)>& accept) {
    float seen = -1.0f;
    EXPECT_TRUE(r.wait_message([&](const Message& m) {
      if (!is_hips(m) || !accept(m.nums[0])) return false;
      seen = m.nums[0];
      return true;
    }));
    return seen;
  }

  fs::path folder;
  fs::path manifest;
};

TEST_F(ApiPlayback, PlayedWithLoopSpeedsRangesAndAMutedTrack) {
  Response start = post("/v1/playback/start", R"({"take":"switch","loop":true,"speed":2})");
  ASSERT_EQ(start.status, 200) << start.raw;
  // The answer: the whole view, its numbers as the player published them.
  Response shown = view_until([](const Response& r) { return player_member(r, "speed") == "2.0"; });
  ASSERT_EQ(player_member(shown, "looping"), "true") << shown.raw;
  const std::string expected =
      "{\"player\":{\"take\":\"switch\",\"path\":\"" + manifest.string() +
      "\",\"playing\":true,\"finished\":false,\"position_ms\":" + player_member(shown, "position_ms") +
      ",\"start_ms\":" + player_member(shown, "start_ms") + ",\"end_ms\":" + player_member(shown, "end_ms") +
      ",\"speed\":2.0,\"looping\":true,\"loop_range\":null,\"tracks\":[{\"name\":\"Actor "
      "1\",\"performer_id\":1,\"frames\":" +
      compact(*shown.at({"data", "player", "tracks"})->if_array()->at(0).if_object()->find("frames")) +
      ",\"targets\":[\"127.0.0.1:" + std::to_string(out[0].port) +
      "\"],\"muted\":false,\"error\":null},{\"name\":\"Actor 2\",\"performer_id\":2,\"frames\":" +
      compact(*shown.at({"data", "player", "tracks"})->if_array()->at(1).if_object()->find("frames")) +
      ",\"targets\":[\"127.0.0.1:" + std::to_string(out[1].port) + "\"],\"muted\":false,\"error\":null}]}}";
  EXPECT_EQ(data_text(shown), expected);
  EXPECT_EQ(data_text(start).rfind("{\"player\":{\"take\":\"switch\",", 0), 0u) << start.raw;

  // A 32-bit speed enters the answer widened.
  ASSERT_EQ(post("/v1/playback/speed", R"({"speed":0.1})").status, 200);
  EXPECT_EQ(player_member(view_until([](const Response& r) { return player_member(r, "speed") != "2.0"; }), "speed"),
            "0.10000000149011612");
  ASSERT_EQ(post("/v1/playback/speed", R"({"speed":4})").status, 200);
  EXPECT_EQ(player_member(view_until([](const Response& r) { return player_member(r, "speed") == "4.0"; }), "speed"),
            "4.0");

  ASSERT_EQ(post("/v1/playback/loop", R"({"on":true,"start_ms":100,"end_ms":600.5})").status, 200);
  EXPECT_EQ(player_member(view_until([](const Response& r) { return player_member(r, "loop_range") != "null"; }),
                          "loop_range"),
            "[100.0,600.5]");
  // Looping off, or on without a range, clears the range.
  ASSERT_EQ(post("/v1/playback/loop", R"({"on":false,"start_ms":100,"end_ms":600.5})").status, 200);
  Response off = view_until([](const Response& r) { return player_member(r, "looping") == "false"; });
  EXPECT_EQ(player_member(off, "loop_range"), "null");
  ASSERT_EQ(post("/v1/playback/loop", R"({"on":true,"start_ms":100,"end_ms":600.5})").status, 200);
  ASSERT_EQ(post("/v1/playback/loop", R"({"on":true})").status, 200);
  Response on = view_until([](const Response& r) {
    return player_member(r, "looping") == "true" && player_member(r, "loop_range") == "null";
  });
  EXPECT_EQ(player_member(on, "loop_range"), "null");
  // A section that ends after the take is refused with the take's own span; the range stays.
  const double end = std::stod(player_member(on, "end_ms"));
  for (const double past : {end + 50.0, 1e8}) {
    const Response r = post("/v1/playback/loop", R"({"on":true,"start_ms":500,"end_ms":)" + std::to_string(past) + "}");
    EXPECT_EQ(r.status, 400) << r.raw;
    const std::string said = r.str_at({"error", "message"});
    EXPECT_TRUE(said.starts_with("구간은 테이크 안(0:00.")) << said;
    EXPECT_TRUE(said.ends_with(")에서 골라 주세요.")) << said;
  }
  EXPECT_EQ(player_member(get("/v1/playback"), "loop_range"), "null");
  ASSERT_EQ(post("/v1/playback/loop", R"({"on":true,"start_ms":500,"end_ms":)" + std::to_string(end) + "}").status,
            200);
  ASSERT_EQ(post("/v1/playback/loop", R"({"on":true})").status, 200);

  // Two tracks: 0 and 1 are there, 2 is not.
  EXPECT_API_ERROR(post("/v1/playback/mute", R"({"track":2,"muted":true})"), 400, "VALIDATION_ERROR",
                   "track은 0에서 1 사이여야 해요.");
  ASSERT_EQ(post("/v1/playback/mute", R"({"track":1,"muted":true})").status, 200);
  Response muted = view_until([](const Response& r) {
    const json::Value* t = r.at({"data", "player", "tracks"});
    return t && t->if_array() && t->if_array()->size() == 2 &&
           compact(*t->if_array()->at(1).if_object()->find("muted")) == "true";
  });
  EXPECT_EQ(compact(*muted.at({"data", "player", "tracks"})->if_array()->at(0).if_object()->find("muted")), "false");
  // The muted actor is live again: its receiver gets the hips of now, 2.0, while actor 1 plays.
  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) {
    bool one = false, two = true;
    for (const auto& a : st.actors) {
      if (a.id == 1) one = a.on_playback;
      if (a.id == 2) two = a.on_playback;
    }
    return one && !two;
  }));

  EXPECT_API_ERROR(post("/v1/recording/start", "{}"), 409, "BUSY",
                   "재생 중에는 녹화할 수 없어요. 재생을 먼저 멈춰 주세요.");

  // Another take in place of this one.
  ASSERT_TRUE(write_take(dir_ / "takes" / "other.ptk", 30));
  Response other = post("/v1/playback/start", R"({"take":"other"})");
  ASSERT_EQ(other.status, 200) << other.raw;
  Response now = view_until([](const Response& r) { return player_member(r, "take") == "\"other\""; });
  EXPECT_EQ(player_member(now, "path"), "\"" + (dir_ / "takes" / "other.ptk").string() + "\"");
  EXPECT_EQ(player_member(now, "looping"), "false");

  EXPECT_EQ(data_text(post("/v1/playback/stop")), "{\"stopped\":true}");
  EXPECT_EQ(data_text(post("/v1/playback/stop")), "{\"stopped\":false}");
  EXPECT_EQ(data_text(get("/v1/playback")), "{\"player\":null}");
  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) { return !st.playback_active; }));
}

TEST_F(ApiPlayback, FiltersShowInWhatTheReceiversGet) {
  const double at = switch_time_ms();
  ASSERT_EQ(post("/v1/playback/start", R"({"take":"switch"})").status, 200);
  ASSERT_EQ(post("/v1/playback/pause").status, 200);
  view_until([](const Response& r) { return player_member(r, "playing") == "false"; });
  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) { return st.playback_active; }));
  // Nobody read the receiver while the take was recorded and started: its socket's buffer is
  // emptied, or a full one would drop the frame the seek sends.
  const auto make_room = [](VmcReceiver& r) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (r.recv() && std::chrono::steady_clock::now() < end) {
    }
  };
  make_room(out[0]);

  // Smoothing over 31 frames at the switch: neither the value before nor the one after. Frames
  // the take sent before the seek (hips at 0.5 or 2.0, however far it played before the pause)
  // and live ones (2.0) may come first; a paused take sends the frame it was sought to once, so
  // the first other value is that frame.
  ASSERT_EQ(post("/v1/playback/fx", R"({"fx":{"smooth":true,"smooth_window":31,"smooth_strength":1}})").status, 200);
  const std::string seek = "{\"ms\":" + compact(json::Value(at)) + "}";
  ASSERT_EQ(post("/v1/playback/seek", seek).status, 200);
  std::vector<float> seen;
  const float smoothed = next_hips(out[0], [&](float x) {
    seen.push_back(x);
    return x != 0.5f && x != 2.0f;
  });
  EXPECT_GT(smoothed, 0.6f) << testing::PrintToString(seen);
  EXPECT_LT(smoothed, 1.9f) << testing::PrintToString(seen);

  // Every filter at its default: the frame before the switch as it was recorded. The smoothed
  // frame was the last one the take sent, so the next one it sends comes from this seek.
  ASSERT_EQ(post("/v1/playback/fx", R"({"fx":{}})").status, 200);
  const std::string before = "{\"ms\":" + compact(json::Value(at - 40.0)) + "}";
  ASSERT_EQ(post("/v1/playback/seek", before).status, 200);
  EXPECT_EQ(next_hips(out[0], [](float x) { return x != 2.0f; }), 0.5f);

  // Resumed, the take goes on; seeking to 0 and minus 0 is the start.
  ASSERT_EQ(post("/v1/playback/resume").status, 200);
  view_until([](const Response& r) { return player_member(r, "playing") == "true"; });
  ASSERT_EQ(post("/v1/playback/seek", R"({"ms":-0.0})").status, 200);
}

// A take that played to its end is not playing: a recording starts and the finished player goes.
TEST_F(ApiPlayback, ATakePlayedToItsEndDoesNotKeepARecordingFromStarting) {
  ASSERT_EQ(post("/v1/playback/start", R"({"take":"switch","speed":4})").status, 200);
  Response ended = view_until([](const Response& r) { return player_member(r, "finished") == "true"; });
  ASSERT_EQ(player_member(ended, "playing"), "false") << ended.raw;

  Response start = post("/v1/recording/start", R"({"name":"after"})");
  ASSERT_EQ(start.status, 200) << start.raw;
  EXPECT_EQ(data_text(get("/v1/playback")), "{\"player\":null}");
  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) { return st.recording.active && !st.playback_active; }));
  ASSERT_TRUE(wait_frames(10));
  Response stop = post("/v1/recording/stop");
  ASSERT_EQ(stop.status, 200) << stop.raw;
  EXPECT_TRUE(fs::exists(fs::path(stop.str_at({"data", "saved", "folder"})) / "after.ptks")) << stop.raw;
}

}  // namespace
}  // namespace plimo::app::test
