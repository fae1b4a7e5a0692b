// The face calibration's status and fit in both forms: the same keys in the same order, a float
// that is not finite written as null wherever it stands, and 32-bit floats widened in the value
// form but shortest in the compact one.
#include <gtest/gtest.h>

#include <limits>

#include "plimo/app/runtime/facecal.hpp"

namespace plimo::app::views {
namespace {

// Gives the compact form of a status. The status writer emits the whole object, braces included,
// so nothing is opened around it.
std::string compact(const FaceCalibrationStatus& s) {
  std::string out;
  json::Writer w(out);
  face_calibration_status_to_json(w, s);
  return out;
}

// Only sessions is set, so the rest of the expected text pins the defaults. Zero has the same
// digits as a float and as a double, which is why one string fits both forms.
TEST(FacecalViews, IdleStatusInBothForms) {
  FaceCalibrationStatus s;
  s.sessions = 3;
  const std::string want =
      R"({"phase":"idle","elapsed":0.0,"seconds":0.0,"phone_hz":0.0,"cam_hz":0.0,"error":null,"fit":null,)"
      R"("saved":null,"sessions":3})";
  EXPECT_EQ(compact(s), want);
  EXPECT_EQ(json::to_compact(face_calibration_status_to_value(s)), want);
}

TEST(FacecalViews, AFitWithNumbersThatAreNotFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  FaceCalibrationStatus s;
  s.phase = "done";
  // 0.05 has no exact binary form, so it tells the two outputs apart: the compact one prints 0.05,
  // the value form prints the widened double 0.05000000074505806.
  s.elapsed = 0.05f;
  s.seconds = 60;
  s.phone_hz = std::numeric_limits<float>::infinity();
  s.cam_hz = 30;
  s.saved = "/d/facemodel/sessions/17";
  facecam::FaceCalibrationFit fit;
  fit.gains = {1.5f, nan};
  // mouthClose goes in before jawOpen but is expected after it: settings are written in key order,
  // not in the order given here.
  fit.settings = {{"mouthClose", nan}, {"jawOpen", 1.5f}};
  // The initializers go by position: name, gain, used, phone_p95, cam_p95, corr, mae_before,
  // mae_after. The NaN is therefore cam_p95.
  fit.channels = {{"jawOpen", 1.5f, true, 0.5f, nan, 0.9f, 0.1f, 0.05f}};
  fit.lag_ms = 200;
  fit.seconds = nan;
  fit.mae_before = 0.1f;
  fit.mae_after = 0.05f;
  s.fit = fit;
  EXPECT_EQ(compact(s),
            R"({"phase":"done","elapsed":0.05,"seconds":60.0,"phone_hz":null,"cam_hz":30.0,"error":null,)"
            R"("fit":{"gains":[1.5,null],"settings":{"jawOpen":1.5,"mouthClose":null},"channels":[{"name":"jawOpen",)"
            R"("gain":1.5,"used":true,"phone_p95":0.5,"cam_p95":null,"corr":0.9,"mae_before":0.1,"mae_after":0.05}],)"
            R"("lag_ms":200.0,"seconds":null,"mae_before":0.1,"mae_after":0.05},"saved":"/d/facemodel/sessions/17",)"
            R"("sessions":0})");
  EXPECT_EQ(json::to_compact(face_calibration_status_to_value(s)),
            R"({"phase":"done","elapsed":0.05000000074505806,"seconds":60.0,"phone_hz":null,"cam_hz":30.0,)"
            R"("error":null,"fit":{"gains":[1.5,null],"settings":{"jawOpen":1.5,"mouthClose":null},"channels":[{)"
            R"("name":"jawOpen","gain":1.5,"used":true,"phone_p95":0.5,"cam_p95":null,"corr":0.8999999761581421,)"
            R"("mae_before":0.10000000149011612,"mae_after":0.05000000074505806}],"lag_ms":200.0,"seconds":null,)"
            R"("mae_before":0.10000000149011612,"mae_after":0.05000000074505806},)"
            R"("saved":"/d/facemodel/sessions/17","sessions":0})");
  // No channels: an empty list.
  s.fit->channels.clear();
  EXPECT_NE(compact(s).find(R"("channels":[])"), std::string::npos);
  // The status is reused for the failure case, so the fit has to be reset by hand. Its key then
  // stays in the output as null.
  s.phase = "error";
  s.fit.reset();
  s.error = "맞출 수 있을 만큼 같이 움직인 표정이 없었어요. 화면 안내대로 표정을 크게 지어 주세요";
  EXPECT_NE(compact(s).find(R"("error":"맞출 수)"), std::string::npos);
  EXPECT_NE(compact(s).find(R"("fit":null)"), std::string::npos);
}

}  // namespace
}  // namespace plimo::app::views
