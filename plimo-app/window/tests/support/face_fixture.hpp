#pragma once
// The webcam face tracker fed by a file for the window tests: the face-tracking runtime as an
// installation leaves it in a data folder (the real ONNX Runtime of tests/ort and the tiny models
// that make_face_models.py writes) and a looping video of one green square on black, which those
// models see as a face.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace plimo::app::window::test {

inline constexpr std::size_t kFaceVideoWidth = 640;
inline constexpr std::size_t kFaceVideoHeight = 480;

struct FaceFixture {
  std::string skip;             // not empty: what is missing on this machine
  std::string error;            // not empty: making the fixture failed
  std::filesystem::path video;  // kFaceVideoWidth x kFaceVideoHeight
};

// Installs the runtime under `data`/facecam and writes the video into `scratch`.
FaceFixture make_face_fixture(const std::filesystem::path& scratch, const std::filesystem::path& data);

// Adds to `env` the sanitizer options of a program that runs ONNX Runtime, which is not
// instrumented: its own findings are noise. The options already in `env` (or else the test
// program's own) stay; the window's ThreadSanitizer suppressions are kept.
void add_onnx_sanitizer_env(std::map<std::string, std::optional<std::string>>& env,
                            const std::filesystem::path& scratch);

}  // namespace plimo::app::window::test
