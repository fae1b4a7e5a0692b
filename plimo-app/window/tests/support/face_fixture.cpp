/*
 * Builds what a test needs to run face tracking from a file, and extends a child program's
 * sanitizer options for ONNX Runtime. The fixture is made in a fixed order: check the tools and
 * the library, generate the models in the scratch folder, copy library and models into the data
 * folder, then encode the video. The first step that fails ends the work, leaving its reason in
 * `skip` when something is absent from the machine and in `error` when a step went wrong. The
 * sanitizer part is independent and only writes suppression files and edits the map it is given.
 */
#include "face_fixture.hpp"

#include <cstdlib>
#include <fstream>

#include "plimo/testsupport/child.hpp"

namespace plimo::app::window::test {

namespace fs = std::filesystem;

namespace {

const fs::path kSource = PLIMO_SOURCE_DIR;

fs::path ort_library() {
  return kSource / "tests" / "ort" / "node_modules" / "onnxruntime-node" / "bin" / "napi-v6" / "linux" / "x64" /
         "libonnxruntime.so.1";
}

}  // namespace

FaceFixture make_face_fixture(const fs::path& scratch, const fs::path& data) {
  FaceFixture f;
  for (const char* tool : {"ffmpeg", "/usr/bin/python3"}) {
    if (!testsupport::find_program(tool)) {
      f.skip = std::string(tool) + " is not installed";
      return f;
    }
  }
  if (!fs::is_regular_file(ort_library())) {
    f.skip = "tests/ort has no onnxruntime-node (scripts/setup runs npm ci)";
    return f;
  }
  const fs::path models = scratch / "face-models";
  auto made = testsupport::run_program(
      {"/usr/bin/python3", (kSource / "plimo-facecam" / "tests" / "tools" / "make_face_models.py").string(),
       models.string()},
      scratch, {}, std::chrono::seconds(120));
  if (made.status != 0) {
    f.error = "make_face_models.py: " + made.err;
    return f;
  }
  // Each call overwrites `ec`, so a folder that could not be made shows up as the failure of the
  // copy into it.
  std::error_code ec;
  fs::create_directories(data / "facecam" / "ort", ec);
  fs::create_directories(data / "facecam" / "models", ec);
  fs::copy_file(ort_library(), data / "facecam" / "ort" / "libonnxruntime.so.1", fs::copy_options::overwrite_existing,
                ec);
  for (const char* m : {"yunet.onnx", "face_landmarks_detector.onnx", "face_blendshapes.onnx", "sface.onnx"}) {
    // Copying stops at the first failure; a later copy that succeeded would clear `ec` and hide
    // it.
    if (!ec) fs::copy_file(models / m, data / "facecam" / "models" / m, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    f.error = "installing the face runtime: " + ec.message();
    return f;
  }
  std::ofstream(data / "facecam" / "version.txt") << "2\n";

  // A 110-pixel green square in the middle of a black frame, two seconds, lossless (a few
  // kilobytes instead of raw frames).
  f.video = scratch / "face.mkv";
  const std::string size = std::to_string(kFaceVideoWidth) + "x" + std::to_string(kFaceVideoHeight);
  // The overlay's top left corner: (640 - 110) / 2 = 265 and (480 - 110) / 2 = 185 give "265:185".
  const std::string at =
      std::to_string((kFaceVideoWidth - 110) / 2) + ":" + std::to_string((kFaceVideoHeight - 110) / 2);
  auto enc = testsupport::run_program(
      {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=" + size + ":r=30:d=2", "-f", "lavfi",
       "-i", "color=c=0x00ff00:s=110x110:r=30:d=2", "-filter_complex", "[0][1]overlay=" + at + ",format=rgb24", "-c:v",
       "ffv1", f.video.string()},
      scratch, {}, std::chrono::seconds(120));
  // `video` is already set here, so a caller must look at `error` before using the path.
  if (enc.status != 0) f.error = "ffmpeg: " + enc.err;
  return f;
}

void add_onnx_sanitizer_env(std::map<std::string, std::optional<std::string>>& env, const fs::path& scratch) {
  // The last suppressions file named wins, so this one holds the window's and the shared list for
  // ONNX Runtime (which keeps the library's locks visible).
  std::ifstream window_supp(kSource / "plimo-app" / "window" / "tests" / "support" / "tsan-window.supp");
  std::ifstream onnx_supp(kSource / "testsupport" / "tsan-onnxruntime.supp");
  // The newline between the lists keeps the last entry of one from joining the first of the other.
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // options name it.
  std::ofstream(scratch / "onnx-tsan.supp") << window_supp.rdbuf() << "\n" << onnx_supp.rdbuf() << "\n";
  std::ofstream(scratch / "onnx-lsan.supp") << "leak:libonnxruntime.so\n";
  auto add = [&](const char* name, const std::string& more) {
    std::string old;
    // An entry without a value counts as absent, and the test program's own variable is used
    // instead.
    if (auto it = env.find(name); it != env.end() && it->second) {
      old = *it->second;
    } else if (const char* v = std::getenv(name)) {
      old = v;
    }
    // The addition goes last, after a colon: "a=1" becomes "a=1:suppressions=..." with the file's
    // path.
    env[name] = (old.empty() ? std::string() : old + ":") + more;
  };
  add("TSAN_OPTIONS", "suppressions=" + (scratch / "onnx-tsan.supp").string());
  add("LSAN_OPTIONS", "suppressions=" + (scratch / "onnx-lsan.supp").string());
}

}  // namespace plimo::app::window::test
