// `plimo request` on the face calibration's routes of a real `plimo headless`, whose webcam
// tracking is off: the status, a start refused with the camera's text, and a cancel twice.
#include <gtest/gtest.h>

#include "plimo/app/testsupport/cli_program_support.hpp"
#include "plimo/app/testsupport/test_json.hpp"

namespace plimo::app::test {
namespace {

namespace json = base::json;

class CliFaceCalibration : public CliProgramTest {};

TEST_F(CliFaceCalibration, StatusRefusedStartAndCancels) {
  ASSERT_EQ(instance.start(dir_, data), "");
  const std::string idle =
      R"({"phase":"idle","elapsed":0.0,"seconds":0.0,"phone_hz":0.0,"cam_hz":0.0,"error":null,"fit":null,)"
      R"("saved":null,"sessions":0})";
  ProgramRun r = run({"--json", "request", "GET", "/v1/face/calibration"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compact_at(envelope_of(r), {"data"}), idle);

  r = run({"--json", "request", "POST", "/v1/face/calibration/start", "--body", R"({"seconds": 20})"});
  EXPECT_EQ(r.status, 1);
  const json::Value refused = envelope_of(r);
  EXPECT_EQ(compact_at(refused, {"error", "code"}), R"("NOT_READY")");
  EXPECT_EQ(compact_at(refused, {"error", "message"}), R"("얼굴 카메라를 먼저 켜 주세요")");

  for (int i = 0; i < 2; ++i) {
    r = run({"--json", "request", "post", "/v1/face/calibration/cancel"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compact_at(envelope_of(r), {"data"}), idle);
  }
}

}  // namespace
}  // namespace plimo::app::test
