// The face calibration's routes through the real server: the status without a scene, the start's
// body read strictly with the seconds refused outside their range, its checks in order (scene,
// camera, phone device) and the cancel, twice, before and during a recording.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_routes3_support.hpp"
#include "plimo/app/api/routes/face_calibration.hpp"
#include "plimo/testsupport/loopback.hpp"

namespace plimo::app::api::routes3 {
namespace {

// Runs the routes with the default services except for the camera check, which reads a flag that
// the test sets, so no camera is needed. Services and calibration are reached through free
// functions rather than a member, so SetUp cancels what an earlier test may have left and TearDown
// puts the services back.
class FaceCalibrationRoutes : public Routes3Test {
 protected:
  void SetUp() override {
    Routes3Test::SetUp();
    FacecalServices s = facecal_services_default();
    s.camera_running = [this] { return camera_on.load(); };
    face_calibration_route_services(s);
    face_calibration_cancel();
    start();
  }
  void TearDown() override {
    face_calibration_cancel();
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The recorders get up to 20 seconds to end before the services are reset, as camera_running
    // captures this fixture and must not outlive it. Running out of time does not fail the test.
    while (!face_calibration_recorders_ended() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    face_calibration_route_services(std::nullopt);
    Routes3Test::TearDown();
  }
  // Opens a scene that listens for the phone on a free port. Without with_device nothing is added
  // to the device list, which is the state the phone check refuses.
  void open_with_phone(bool with_device) {
    core::Settings settings;
    settings.face.listen_port = testsupport::free_port();
    if (with_device) {
      core::FaceDevice d;
      d.app = core::FaceApp::Passive;
      d.ip = "";
      settings.face.devices.push_back(d);
    }
    core::Scene scene;
    scene.name = "Stage";
    open(scene, settings);
  }
  // Joins the status and the error object, or the data when there is no error, into one string
  // such as "409 {...}", so one comparison covers both.
  std::string answer(const Response& r) const {
    return std::to_string(r.status) + " " + (r.at({"error"}) ? text_at(r, {"error"}) : data_text(r));
  }
  // Atomic because the check may run on a server thread while the test changes it.
  std::atomic<bool> camera_on{true};
};

// Compared as text, so the key order and the form of the numbers (0.0, not 0) count too.
constexpr std::string_view kIdle =
    R"({"phase":"idle","elapsed":0.0,"seconds":0.0,"phone_hz":0.0,"cam_hz":0.0,"error":null,"fit":null,)"
    R"("saved":null,"sessions":0})";

TEST_F(FaceCalibrationRoutes, WithoutASceneOnlyTheStartIsRefused) {
  EXPECT_EQ(answer(call("GET", "/v1/face/calibration")), "200 " + std::string(kIdle));
  EXPECT_EQ(answer(call("POST", "/v1/face/calibration/start", "{}")),
            R"(409 {"code":"NO_SCENE_OPEN","message":"열린 씬이 없어요. 먼저 씬을 열어 주세요."})");
  EXPECT_EQ(answer(call("POST", "/v1/face/calibration/cancel")), "200 " + std::string(kIdle));
  EXPECT_EQ(answer(call("POST", "/v1/face/calibration/cancel")), "200 " + std::string(kIdle));
}

TEST_F(FaceCalibrationRoutes, TheStartReadsItsBodyAndRefusesSecondsOutOfRange) {
  open_with_phone(true);
  // Only the beginning of the answer: the detail after the colon differs from case to case.
  const std::string bad = R"(400 {"code":"VALIDATION_ERROR","message":"본문이 맞지 않아요: )";
  const std::string kRange =
      R"(400 {"code":"VALIDATION_ERROR","message":"보정 시간(seconds)은 16초부터 300초까지예요"})";
  struct Case {
    std::string body;
    std::string want;  // the seconds recorded, or the error answer's beginning
  };
  // No body, null, an empty object and null seconds all mean 60. The lower limit is inclusive: 15
  // is refused and 16 recorded. A wrong type or an extra key fails as a body error, even when the
  // seconds would be in range.
  const std::vector<Case> cases = {
      {"", "60.0"},
      {"null", "60.0"},
      {"{}", "60.0"},
      {R"({"seconds": null})", "60.0"},
      {R"({"seconds": 5})", kRange},
      {R"({"seconds": 15})", kRange},
      {R"({"seconds": 16})", "16.0"},
      {R"({"seconds": 1000})", kRange},
      {R"({"seconds": 1e9})", kRange},
      {R"({"seconds": 42.5})", "42.5"},
      {R"({"seconds": "30"})", bad},
      {R"({"seconds": 30, "extra": 1})", bad},
      {R"("30")", bad},
      {"30", bad},
      {"true", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string got = answer(call("POST", "/v1/face/calibration/start", c.body));
    if (c.want == bad) {
      EXPECT_TRUE(got.starts_with(bad)) << got;
      continue;
    }
    if (c.want == kRange) {
      EXPECT_EQ(got, kRange);
      continue;
    }
    EXPECT_TRUE(got.starts_with(R"(200 {"phase":"recording","elapsed":)")) << got;
    // The comma after the value pins the whole number: 16.0 would not match 16.05. The value of
    // elapsed is not compared, as it depends on timing.
    EXPECT_NE(got.find(R"(,"seconds":)" + c.want + ","), std::string::npos) << got;
    // Each start ended the one before; the status says so at once.
    EXPECT_EQ(text_at(call("GET", "/v1/face/calibration"), {"data", "seconds"}), c.want);
  }
  // Cancelling answers idle at once, and again.
  EXPECT_EQ(answer(call("POST", "/v1/face/calibration/cancel")), "200 " + std::string(kIdle));
  EXPECT_EQ(answer(call("POST", "/v1/face/calibration/cancel")), "200 " + std::string(kIdle));
}

TEST_F(FaceCalibrationRoutes, TheCameraIsCheckedBeforeThePhoneList) {
  open_with_phone(false);
  // Camera and phone are both absent now, so the answer shows which check comes first; turning the
  // camera on then brings out the phone's refusal.
  camera_on = false;
  EXPECT_EQ(answer(call("POST", "/v1/face/calibration/start", R"({"seconds": 30})")),
            R"(409 {"code":"NOT_READY","message":"얼굴 카메라를 먼저 켜 주세요"})");
  camera_on = true;
  // The message itself contains a parenthesis followed by a quote, which would end a plain raw
  // string, hence the x delimiter.
  EXPECT_EQ(answer(call("POST", "/v1/face/calibration/start", R"({"seconds": 30})")),
            R"x(409 {"code":"NOT_READY","message":"얼굴 설정의 iPhone 목록에 기기를 하나 추가해 주세요 (보정 동안만 )x"
            R"x(같이 받아요)"})x");
  // A refused start leaves the calibration idle, with no error kept in its status.
  EXPECT_EQ(answer(call("GET", "/v1/face/calibration")), "200 " + std::string(kIdle));
}

}  // namespace
}  // namespace plimo::app::api::routes3
