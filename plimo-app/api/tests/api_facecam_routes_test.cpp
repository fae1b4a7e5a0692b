// The face tracker's routes through the real server with no scene open and the camera off: the
// status lists the registered persons from the store by slot, and registration reads its body
// strictly and then answers with the tracker's own texts.
#include <gtest/gtest.h>

#include "api_routes3_support.hpp"
#include "plimo/facecam/live.hpp"
#include "plimo/facecam/runtime_install.hpp"

namespace plimo::app::api::routes3 {
namespace {

// Sends real requests to the facecam status and registration routes and compares the answers as
// exact text. The running flag, the status, the store path and the runtime status are set through
// free functions and not held by the fixture, so SetUp puts each into a known state before
// start(), and TearDown detaches the store and resets the runtime status before the base teardown.
// Every test starts with a store path whose file does not exist yet.
class FacecamRoutes : public Routes3Test {
 protected:
  void SetUp() override {
    Routes3Test::SetUp();
    facecam::facecam_tracker_running_set(false);
    // Replacing the whole struct also clears fields that an earlier test filled, such as error,
    // people or stage_ms.
    facecam::facecam_status_update([](facecam::FacecamStatus& s) { s = facecam::FacecamStatus{}; });
    facecam::runtime_status_reset();
    // Needs paths.data_dir, so the base SetUp has to run first.
    store = paths.data_dir / "facecam_people.json";
    facecam::facecam_identity_store_set_path(store, facecam::kFacecamSlots);
    start();
  }
  void TearDown() override {
    facecam::facecam_identity_store_set_path(std::nullopt, facecam::kFacecamSlots);
    facecam::runtime_status_reset();
    Routes3Test::TearDown();
  }
  // Joins the status and the error object, as in `400 {"code":...}`, so one comparison covers
  // status, code and message.
  std::string error_of(const Response& r) const { return std::to_string(r.status) + " " + text_at(r, {"error"}); }
  std::filesystem::path store;
};

TEST_F(FacecamRoutes, StatusWithTheCameraOffListsTheRegisteredPersonsBySlot) {
  const std::vector<float> e(128, 0.25f);
  // The file holds slot 2 before slot 0, while the expected answer has slot 0 first, so the order
  // cannot come from the file. The vector e does not appear in the answer.
  ASSERT_TRUE(facecam::identity_store_write(store, {1, 9, {{7, "B", 2, {e}}, {3, "민지", 0, {e}}}}));
  const Response r = call("GET", "/v1/facecam");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(data_text(r),
            R"({"running":false,"error":null,"source":"","provider":"","fps":0.0,"width":0,"height":0,)"
            R"("max_people":0,"people":[{"track_id":3,"person_id":"p3","name":"민지","slot":0,"tracked":false,)"
            R"("registered":true,"bbox":null},{"track_id":7,"person_id":"p7","name":"B","slot":2,"tracked":false,)"
            R"("registered":true,"bbox":null}],"stage_ms":[0.0,0.0,0.0,0.0],"refine":false,"refine_error":null,)"
            R"("runtime":{"phase":"missing","done":0,"total":0,"error":null,"retry_in":null,)"
            R"("text":"얼굴 추적 파일이 아직 설치되지 않았어요. 씬이 열려 있으면 인터넷에서 저절로 내려받아요"}})");

  // What a run left behind: its error, its numbers (not finite ones as null), its rows.
  facecam::facecam_identity_store_set_path(std::nullopt, facecam::kFacecamSlots);
  // With the store detached, the only row left is the one placed in s.people. The running flag is
  // still false, yet the answer carries the error and the numbers.
  facecam::facecam_status_update([](facecam::FacecamStatus& s) {
    s.error = "입력이 끝났거나 열 수 없어요";
    s.source = "/v/a.mp4";
    s.width = 1280;
    s.height = 720;
    s.max_people = 16;
    s.stage_ms = {1.5, std::nan(""), 0.25, 0.0};
    facecam::FacecamPerson p;
    p.track_id = 4;
    p.name = "Track 4";
    // 0.1f widened to double prints as 0.10000000149011612, and the infinity becomes null because
    // JSON has no such number.
    p.bbox = facecam::Box{0.1f, 2.0f, std::numeric_limits<float>::infinity(), 4.0f};
    s.people = {p};
  });
  // A download that could not start.
  facecam::DownloadOptions refused;
  // Returns an error without calling the function it is given, so no thread starts and nothing is
  // fetched. Its text "no threads" ends up after the fixed Korean prefix in both error and text.
  refused.spawn = [](std::string, std::function<void()>) -> base::Result<base::NamedThread, std::string> {
    return base::unexpected(std::string("no threads"));
  };
  EXPECT_FALSE(facecam::runtime_start_download(paths.data_dir / "facecam", nullptr, refused));
  const Response after = call("GET", "/v1/facecam");
  EXPECT_EQ(
      data_text(after),
      R"({"running":false,"error":"입력이 끝났거나 열 수 없어요","source":"/v/a.mp4","provider":"","fps":0.0,)"
      R"("width":1280,"height":720,"max_people":16,"people":[{"track_id":4,"person_id":null,"name":"Track 4",)"
      R"("slot":null,"tracked":false,"registered":false,"bbox":[0.10000000149011612,2.0,null,4.0]}],)"
      R"("stage_ms":[1.5,null,0.25,0.0],"refine":false,"refine_error":null,)"
      R"("runtime":{"phase":"error","done":0,"total":0,"error":"얼굴 추적 파일 받기를 시작하지 못했어요: no threads",)"
      R"("retry_in":null,"text":"얼굴 추적 파일 받기를 시작하지 못했어요: no threads"}})");
}

TEST_F(FacecamRoutes, RegistrationReadsItsBodyStrictlyThenAsksTheTracker) {
  // Stops inside the message string; each case adds its own reason and the closing quote and
  // brace.
  const std::string bad = R"(400 {"code":"VALIDATION_ERROR","message":"본문이 맞지 않아요: )";
  const std::string camera_off =
      R"(400 {"code":"VALIDATION_ERROR","message":"카메라를 켜고 얼굴이 보일 때 등록할 수 있어요"})";
  // An empty body and null both read as an object without fields. The bounds are tried from both
  // sides: 4294967296 is one too many for track_id, while 4294967295 passes in the last row. A
  // slot of 1.0 is refused although its value is whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", bad + "'track_id' 항목이 있어야 해요.\"}"},
      {"null", bad + "'track_id' 항목이 있어야 해요.\"}"},
      {"{}", bad + "'track_id' 항목이 있어야 해요.\"}"},
      {R"({"track_id": 7, "name": "A"})", bad + "'slot' 항목이 있어야 해요.\"}"},
      {R"({"name": "A", "slot": 0})", bad + "'track_id' 항목이 있어야 해요.\"}"},
      {R"({"track_id": 7, "name": "A", "slot": 0, "x": 1})", bad + "'x' 항목은 없어요.\"}"},
      {R"({"track_id": 4294967296, "name": "A", "slot": 0})",
       bad + "track_id는 0에서 4294967295 사이의 정수여야 해요 (받은 값: 4294967296).\"}"},
      {R"({"track_id": 7, "name": "A", "slot": -1})",
       bad + "slot는 0에서 18446744073709551615 사이의 정수여야 해요 (받은 값: -1).\"}"},
      {R"({"track_id": 7, "name": "A", "slot": 1.0})",
       bad + "slot는 0에서 18446744073709551615 사이의 정수여야 해요 (받은 값: 1.0).\"}"},
      {R"({"track_id": 7, "name": 5, "slot": 0})", bad + "name는 문자열이어야 해요 (받은 값: 5).\"}"},
      {R"("x")", bad + R"(JSON 객체여야 해요 (받은 값: \"x\")."})"},
      {R"([7, "A"])", bad + "JSON 객체여야 해요 (받은 값: 배열).\"}"},
      {R"([7, "A", 0, 1])", bad + "JSON 객체여야 해요 (받은 값: 배열).\"}"},
      {R"([7, "A", 0])", bad + "JSON 객체여야 해요 (받은 값: 배열).\"}"},
      // Read well, the request goes to the registration, which needs the camera on.
      {R"({"track_id": 7, "name": "A", "slot": 0})", camera_off},
      {R"({"track_id": 4294967295, "name": "   ", "slot": 16})", camera_off},
  };
  for (const auto& [body, error] : cases)
    EXPECT_EQ(error_of(call("POST", "/v1/facecam/register", body)), error) << body;
  // Every request so far was refused, so none may have created the store file.
  EXPECT_FALSE(std::filesystem::exists(store));

  // The body that got the camera text above now gets the store text, so the missing store is
  // noticed before the camera.
  facecam::facecam_identity_store_set_path(std::nullopt, facecam::kFacecamSlots);
  EXPECT_EQ(error_of(call("POST", "/v1/facecam/register", R"({"track_id": 7, "name": "A", "slot": 0})")),
            R"(400 {"code":"VALIDATION_ERROR","message":"no registration store"})");
}

}  // namespace
}  // namespace plimo::app::api::routes3
