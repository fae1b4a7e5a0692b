// Output pause and source reconnect over loopback: the refusals in their order, the live VMC
// stopping and coming back at the receivers, and a source thread made anew.
#include <gtest/gtest.h>

#include <string>

#include "api_routes2_support.hpp"
#include "plimo/app/api/routes/output.hpp"

namespace plimo::app::test {
namespace {

using ApiOutput = ApiLiveTest;

TEST_F(ApiOutput, RefusalsWithAndWithoutAScene) {
  const std::string b = "본문이 맞지 않아요: ";
  const std::string no_scene = "열린 씬이 없어요. 먼저 씬을 열어 주세요.";
  for (int open_scene = 0; open_scene < 2; ++open_scene) {
    if (open_scene == 1) open_live();
    EXPECT_API_ERROR(post("/v1/output/pause"), 400, "VALIDATION_ERROR", b + "'paused' 항목이 있어야 해요.");
    EXPECT_API_ERROR(post("/v1/output/pause", "{}"), 400, "VALIDATION_ERROR", b + "'paused' 항목이 있어야 해요.");
    EXPECT_API_ERROR(post("/v1/output/pause", R"({"paused":true,"x":1})"), 400, "VALIDATION_ERROR",
                     b + "'x' 항목은 없어요.");
    EXPECT_API_ERROR(post("/v1/output/pause", R"({"paused":"true"})"), 400, "VALIDATION_ERROR",
                     b + "paused는 true나 false여야 해요 (받은 값: \"true\").");
    // Unknown keys are refused before the scene is looked at; the body is not read.
    EXPECT_API_ERROR(post("/v1/sources/Face/reconnect"), 404, "SOURCE_NOT_FOUND", "'Face' 소스는 없어요.");
    EXPECT_API_ERROR(post("/v1/sources/natnet/reconnect", "{\"x\":1}"), 404, "SOURCE_NOT_FOUND",
                     "'natnet' 소스는 없어요.");
    EXPECT_API_ERROR(post("/v1/sources/%ED%95%9C%20/reconnect"), 404, "SOURCE_NOT_FOUND", "'한 ' 소스는 없어요.");
    // A request without the key (no route gives one) counts as the empty key.
    auto empty = api::reconnect_source(*server, api::ApiRequest{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, "SOURCE_NOT_FOUND");
    EXPECT_EQ(empty.error().message, "'' 소스는 없어요.");
    // The server refuses paths that do not decode to UTF-8; a key that reaches the handler
    // anyway is shown with replacement characters.
    api::ApiRequest odd;
    odd.params = {{"key", "vmc_in\xFF"}};
    auto replaced = api::reconnect_source(*server, odd);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, "'vmc_in\xEF\xBF\xBD' 소스는 없어요.");
    if (open_scene == 0) {
      EXPECT_API_ERROR(post("/v1/output/pause", R"({"paused":false})"), 409, "NO_SCENE_OPEN", no_scene);
      EXPECT_API_ERROR(post("/v1/sources/vmc_in/reconnect"), 409, "NO_SCENE_OPEN", no_scene);
    }
  }
}

TEST_F(ApiOutput, PausedOutputStopsAndComesBack) {
  open_live();
  // Resuming what was never paused is no error.
  EXPECT_EQ(data_text(post("/v1/output/pause", R"({"paused":false})")), "{\"paused\":false}");
  for (int i = 0; i < 2; ++i) {
    Response r = post("/v1/output/pause", R"({"paused":true})");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data_text(r), "{\"paused\":true}");
  }
  core::EngineStatus paused;
  ASSERT_TRUE(engine_shows([&](const core::EngineStatus& st) {
    paused = st;
    return st.output_paused;
  }));
  // Input with the hips elsewhere from now on: the engine takes it in, but sends none of it.
  // What went out before the pause (hips at 0.5) may still be on its way.
  poser->set_hips_x(3.0f);
  const auto hips_x = [](const core::ActorStatus& a) {
    return a.skeleton && a.skeleton->has(vmc::bone::Hips) ? a.skeleton->bones[vmc::bone::Hips].px : -1.0f;
  };
  ASSERT_TRUE(engine_shows([&](const core::EngineStatus& st) {
    return st.actors.size() == 2 && hips_x(st.actors[0]) == 3.0f && hips_x(st.actors[1]) == 3.0f;
  }));
  const core::EngineStatus later = engine_status();
  ASSERT_EQ(later.actors.size(), paused.actors.size());
  for (std::size_t i = 0; i < later.actors.size(); ++i) {
    EXPECT_EQ(later.actors[i].frames_sent, paused.actors[i].frames_sent) << i;
  }
  const auto moved = [](const Message& m) { return is_hips(m) && m.nums.at(0) == 3.0f; };
  for (auto& r : out) {
    for (const Message& m : r.read_for(std::chrono::milliseconds(400))) EXPECT_FALSE(moved(m));
  }

  EXPECT_EQ(data_text(post("/v1/output/pause", R"({"paused":false})")), "{\"paused\":false}");
  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) { return !st.output_paused; }));
  for (auto& r : out) EXPECT_TRUE(r.wait_message(moved));
}

TEST_F(ApiOutput, ReconnectMakesTheSourceAnewOrLeavesItOff) {
  open_live();
  const std::set<long> before = thread_ids(kVmcInThread, 1);
  ASSERT_EQ(before.size(), 1u);
  Response r = post("/v1/sources/vmc_in/reconnect");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(data_text(r), "{\"reconnected\":\"vmc_in\"}");
  std::set<long> after;
  ASSERT_TRUE(testsupport::wait_until([&] {
    after = thread_ids(kVmcInThread);
    return after.size() == 1 && after != before;
  }));
  for (auto& o : out) (void)o.read_for(std::chrono::milliseconds(150));
  for (auto& o : out) EXPECT_TRUE(o.wait_message(is_hips));

  // Vicon is off in these settings: nothing starts, and the answer says so.
  EXPECT_API_ERROR(post("/v1/sources/vicon/reconnect"), 409, "NOT_RUNNING",
                   "vicon 소스가 꺼져 있어서 다시 연결하지 않았어요. 설정에서 먼저 켜 주세요.");
  EXPECT_TRUE(thread_ids(kViconThread).empty());
  EXPECT_EQ(thread_ids(kVmcInThread), after);
}

}  // namespace
}  // namespace plimo::app::test
