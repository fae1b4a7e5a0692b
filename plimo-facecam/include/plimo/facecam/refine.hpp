#pragma once
// The personal blendshape refinement: a small dense network in "facemodel/face_refine.json"
// that corrects the 52 blendshape values of a face from its pose-normalised landmarks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/facecam/pose.hpp"

namespace plimo::facecam {

namespace refine {

struct Layer {
  std::vector<std::vector<float>> w;
  std::vector<float> b;
  std::string act;
};

struct Check {
  std::vector<std::vector<float>> x;
  std::vector<std::vector<float>> y;
};

struct ModelFile {
  std::uint32_t feature_version = 0;
  std::vector<float> in_mean;
  std::vector<float> in_std;
  std::vector<Layer> layers;
  base::json::Value info;
  std::optional<Check> check;
};

}  // namespace refine

inline constexpr std::size_t kRefineFeatures = 490;
// The largest network a person trains is a few MiB of text; nothing larger is read.
inline constexpr std::uint64_t kRefineModelMaxBytes = 64u << 20;

// The file's reader: object or array form, unknown keys ignored, numbers as 32-bit floats.
base::Result<refine::ModelFile, base::json::ReadError> refine_model_from_json(std::string_view text);

struct RefineLayer {
  std::vector<float> weights;  // rows x width, row-major
  std::vector<float> bias;
  std::size_t width = 0;
  bool relu = false;
};

struct RefineModel {
  std::vector<float> mean;
  std::vector<float> scale;
  std::vector<RefineLayer> layers;
  base::json::Value info;
  // Work vectors of every evaluation, sized when the model is built.
  std::vector<float> work_a;
  std::vector<float> work_b;
};

// Validation (Korean texts for the user) and preparation, with the file's self-check.
base::Result<RefineModel, std::string> refine_load(const refine::ModelFile& file);
// The whole file (a regular file of at most 64 MiB), parsed and loaded. Errors: "<path>: <why>",
// "face_refine.json: <reader's message>" or refine_load's text.
base::Result<RefineModel, std::string> refine_model_read(const std::filesystem::path& path);

// The 490 features of one face: 146 landmarks normalised by the head pose, then the 52 values.
std::vector<float> refine_features(std::span<const float> landmarks, const HeadPose& pose,
                                   std::span<const float, 52> blendshapes);
// The refined values; allocates nothing.
std::array<float, 52> refine_apply(RefineModel& model, std::span<const float> features);

// The refinement model's path, process-wide: the application sets it from the settings, the
// face-tracking loop re-checks it and loads the model when its generation changes.
struct RefinePathCopy {
  std::uint64_t generation = 0;
  std::optional<std::filesystem::path> path;
};
// Records the path (none: refinement off) and the file's modification time; the generation goes
// up unless the path (component by component) and the time are unchanged and it is not 0.
void facecam_refine_set_path(const std::optional<std::filesystem::path>& path);
RefinePathCopy facecam_refine_path();

// The loop's side: at most every 2 s the current path is set again (so a changed, new or removed
// file raises the generation); a new generation loads the model.
class RefineReloader {
 public:
  struct Load {
    std::optional<RefineModel> model;  // none: no model in use
    std::string error;                 // empty unless the file failed to load
  };
  // `now` in seconds of a steady clock. The first call always loads; later calls give a load
  // only when the generation changed.
  std::optional<Load> poll(double now);

 private:
  bool first_ = true;
  double last_check_ = 0;
  std::uint64_t loaded_generation_ = 0;
};

}  // namespace plimo::facecam
