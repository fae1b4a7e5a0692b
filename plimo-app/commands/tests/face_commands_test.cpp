// The face-tracking and calibration commands on the process-wide face state: the preview polled
// by sequence number and sent as a JPEG data URL (Base64 checked against RFC 4648's vectors and
// decoded by Python), the registered-faces store edited while no tracker runs, the runtime
// status and the calibration's refusals, with and without an open scene.
#include "plimo/app/commands/face_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/app/runtime/facecal.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/facecam/live.hpp"
#include "plimo/facecam/preview.hpp"
#include "plimo/facecam/runtime_install.hpp"
#include "plimo/testsupport/child.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using commands::CommandResult;

// Folds an answer or a refusal into one string, so a single comparison checks both; a success
// holding JSON null reads "null".
std::string text_of(const CommandResult& r) { return r ? json::to_compact(*r) : "error: " + r.error(); }

// Passes the text as raw bytes with its own length, so zero bytes inside it are encoded too.
std::string b64(std::string_view s) {
  return commands::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(FaceBase64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(b64(in), out) << in;
  // The explicit length 3 keeps the zero byte, where a plain literal would end. The 24 bits split
  // into 63, 63, 56 and 0, which are '/', '/', '4' and 'A', so this also covers the standard
  // alphabet's '/' and input that needs no padding.
  EXPECT_EQ(b64(std::string("\xff\xfe\x00", 3)), "//4A");
}

// Gives each test its own AppState, while the tracker flag, the identity store path and the
// calibration belong to the process. Those are reset on both sides of a test or after it, so the
// order of tests does not matter.
class FaceCommands : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    state.paths = paths;
    state.logs = std::make_shared<LogRing>(100);
    state.runtime_services = [this] { return services; };
    running(false);
    face_calibration_cancel();
  }
  // Clears the process-wide state first, then shuts the runtime down if a scene was opened. The
  // inner block releases the runtime lock before the base class tears down.
  void TearDown() override {
    running(false);
    // Without this the next test would inherit a store path, and the "no registration store"
    // refusal could not be reached.
    facecam::facecam_identity_store_set_path(std::nullopt, facecam::kFacecamSlots);
    face_calibration_cancel();
    {
      api::RuntimeGuard slot = state.lock_runtime();
      if (*slot) runtime_shutdown(std::move(*slot));
    }
    RuntimeTest::TearDown();
  }
  // A failed ASSERT here only leaves this helper; the calling test goes on.
  void open_scene() {
    core::Scene sc;
    sc.name = "Stage";
    ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Stage"), sc));
    ASSERT_EQ(text_of(commands::scene_open(state, "Stage")), "null");
  }
  // The tracker's published status, as the webcam source sets it around a run.
  static void running(bool on) {
    // The running flag and the published status are separate, so both are set to keep them in
    // agreement.
    facecam::facecam_tracker_running_set(on);
    facecam::facecam_status_update([on](facecam::FacecamStatus& st) { st.running = on; });
  }
  AppState state;
};

TEST_F(FaceCommands, PreviewIsPolledBySequenceAndDecodesAsJpeg) {
  // The page asks; the run then stores a picture (it only makes pictures someone asked for).
  (void)commands::facecam_preview(0);
  const auto now = std::chrono::steady_clock::now();
  facecam::PreviewMaker maker(now - std::chrono::seconds(5));
  // 64 x 48 pixels of three bytes make 9216 bytes, matching the width and height given to step.
  std::vector<std::uint8_t> frame(64 * 48 * 3, 90);
  ASSERT_TRUE(maker.step(frame, 64, 48, {}, now));
  const std::uint64_t seq = maker.seq();

  auto answer = commands::facecam_preview(0);
  ASSERT_TRUE(answer) << answer.error();
  // This reference points into answer, so answer must stay unchanged while it is used.
  const json::Object& o = *answer->if_object();
  EXPECT_EQ(*o.find("seq")->if_uint(), seq);
  const std::string url = *o.find("url")->if_string();
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  // Python's decoder gives back a JPEG file.
  std::ofstream(dir_ / "b64.txt") << url.substr(prefix.size());
  // The temporary stream above closes at the end of its statement, so Python reads a complete
  // file. With validate=True, characters outside the alphabet raise an error instead of being
  // skipped; ffd8 and ffd9 are the markers that start and end a JPEG.
  auto decoded =
      testsupport::run_program({"/usr/bin/python3", "-c",
                                "import base64,sys; d=base64.b64decode(open(sys.argv[1]).read(), validate=True); "
                                "print(d[:2].hex(), d[-2:].hex())",
                                (dir_ / "b64.txt").string()},
                               dir_);
  EXPECT_EQ(decoded.out, "ffd8 ffd9\n") << decoded.err;

  // The caller already holds this number, so there is nothing new to send.
  EXPECT_EQ(text_of(commands::facecam_preview(seq)), "null");
  // Any other number gets the picture, a larger one too.
  EXPECT_NE(text_of(commands::facecam_preview(seq + 100)), "null");
}

TEST_F(FaceCommands, RegisteredFacesWithoutATracker) {
  // No store yet.
  EXPECT_EQ(text_of(commands::facecam_unregister("p1")), "error: no registration store");
  const fs::path store = dir_ / "facecam_people.json";
  facecam::facecam_identity_store_set_path(store, facecam::kFacecamSlots);
  EXPECT_EQ(text_of(commands::facecam_register(3, "Kim", 0)), "error: 카메라를 켜고 얼굴이 보일 때 등록할 수 있어요");
  // Each one breaks "p and digits" differently: wrong letter, no digits, doubled letter, no
  // letter, a sign, a fraction.
  for (const char* bad : {"x1", "p", "pp1", "1", "p-1", "p1.5"}) {
    EXPECT_EQ(text_of(commands::facecam_unregister(bad)), "error: 사람 id가 올바르지 않아요 (p와 숫자예요, 예: p1)")
        << bad;
  }
  // 65 letters is one over the limit. No p7 was registered here, yet the answer is about the name.
  EXPECT_EQ(text_of(commands::facecam_update("p7", std::string(65, 'a'), 0)), "error: 이름은 1–64자로 써 주세요");
  auto status = commands::facecam_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_compact(*status->if_object()->find("running")), "false");
}

TEST_F(FaceCommands, RuntimeStatusHasItsKeysAndSaysWhatIsSo) {
  facecam::runtime_status_reset();
  auto st = commands::facecam_runtime_status();
  ASSERT_TRUE(st);
  // Joining the keys in iteration order makes the check cover their order as well as their names,
  // so an added, renamed or moved key fails it.
  std::string keys;
  for (const auto& [k, v] : *st->if_object()) keys += std::string(k) + ",";
  EXPECT_EQ(keys, "phase,done,total,error,retry_in,text,");
  EXPECT_EQ(json::to_compact(*st),
            R"({"phase":"missing","done":0,"total":0,"error":null,"retry_in":null,)"
            R"("text":"얼굴 추적 파일이 아직 설치되지 않았어요. 씬이 열려 있으면 인터넷에서 저절로 내려받아요"})");
}

TEST_F(FaceCommands, CalibrationNeedsASceneATrackerAndAPhone) {
  // With the tracker marked as running, the missing scene is what gets refused.
  running(true);
  EXPECT_EQ(text_of(commands::facecal_start(state, 30)), "error: 열린 씬이 없습니다.");
  open_scene();
  // Marked again after the scene opens, so the refusal below does not depend on what opening did
  // to the status.
  running(true);
  EXPECT_EQ(text_of(commands::facecal_start(state, 30)),
            "error: 얼굴 설정의 iPhone 목록에 기기를 하나 추가해 주세요 (보정 동안만 같이 받아요)");
  // The phone list is still empty, but the answer names the camera: the tracker is checked before
  // the phones.
  running(false);
  EXPECT_EQ(text_of(commands::facecal_start(state, 30)), "error: 얼굴 카메라를 먼저 켜 주세요");

  // Never ran: idle, and the saved sessions are still counted.
  EXPECT_EQ(text_of(commands::facecal_cancel()), "null");
  fs::create_directories(facecal_sessions_dir(paths.data_dir) / "1700000000000");
  std::ofstream(facecal_sessions_dir(paths.data_dir) / "1700000000000" / "meta.json") << "{}";
  // A session folder without meta.json is not counted, so the two folders give a count of 1.
  fs::create_directories(facecal_sessions_dir(paths.data_dir) / "no-meta");
  auto st = commands::facecal_status(state);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st->if_object()->find("phase")->if_string(), "idle");
  EXPECT_EQ(*st->if_object()->find("sessions")->if_uint(), 1u);
}

}  // namespace
}  // namespace plimo::app::test
