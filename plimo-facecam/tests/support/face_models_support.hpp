#pragma once
// The tiny face models (tools/make_face_models.py), made once per test program and run by the
// real ONNX Runtime of tests/ort; numpy's answers for the same inputs (tools/face_oracle.py);
// and generated camera frames of coloured squares.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/facecam/image.hpp"
#include "plimo/facecam/tracker.hpp"

namespace plimo::facecamtest {

// The folder with the models (and short/, nan/ beside them), or none with the reason why.
struct ModelsDir {
  std::optional<std::filesystem::path> dir;
  std::string why;
};
const ModelsDir& face_models();

// A session of one model file of the folder (or of a variant folder such as "short").
facecam::OrtSession face_session(const std::string& file, const std::string& variant = "");
// A tracker over the four models with the live parameters; variants replace single models.
facecam::FaceTracker face_tracker(const std::string& detector_variant = "", const std::string& mesh_variant = "",
                                  const std::string& blend_variant = "");

// numpy's answers, one per request (see face_oracle.py); fails the test on a broken run.
std::vector<base::json::Value> oracle(const std::vector<base::json::Value>& requests);

struct Frame {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> rgb;
  Frame(std::size_t w, std::size_t h) : width(w), height(h), rgb(w * h * 3, 0) {}
  facecam::FrameView view() const { return {rgb.data(), width, height}; }
  // A filled square of the colour, centred on (cx, cy), clipped to the frame.
  void square(float cx, float cy, float side, std::uint8_t r, std::uint8_t g, std::uint8_t b);
  // Raw rgb24 in a file, and the request fields that name it ("frame", "w", "h").
  base::json::Object write(const std::filesystem::path& path) const;
};

std::vector<float> floats_of(const base::json::Value& v);
base::json::Value json_floats(std::span<const float> v);

}  // namespace plimo::facecamtest
