#pragma once
// The four face models as stages: the detector (boxes with five points), the face mesh (478
// points and a presence score per region), the blendshapes (52 scores) and the embedder (a
// unit-length identity vector). Every output is checked against what the stage reads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/facecam/image.hpp"
#include "plimo/facecam/ort.hpp"
#include "plimo/facecam/pose.hpp"
#include "plimo/facecam/roi.hpp"

namespace plimo::facecam {

class CropPool;

// x, y (top-left), width, height, five points (x, y) and the score, in this order.
struct FaceDetection {
  float x = 0, y = 0, width = 0, height = 0;
  std::array<float, 10> points{};
  float score = 0;
};

struct FaceMesh {
  std::vector<float> points;  // 478 x (x, y, z), frame pixels
  float presence = 0;
};

struct DetectorModel {
  OrtSession session;
  std::size_t input_size = 640;
  float score_threshold = 0.6f;
  float nms_threshold = 0.3f;
  std::vector<float> input;  // input_size^2 x 3, made on first use
  double run_ms = 0;         // time inside the session's runs, summed
  // The rows of `input` from `zeros_from` down hold the zeros below a frame of this size (no
  // other frame size, input size or buffer): the next frame of the same size leaves them as they are.
  std::size_t zeros_from = 0, zeros_width = 0, zeros_height = 0, zeros_side = 0;
  const float* zeros_buffer = nullptr;
  // Fills bands of the input side by side; none: on the caller.
  std::shared_ptr<CropPool> pool;
};

struct MeshModel {
  OrtSession session;
  std::size_t batch = 0;  // 0: one run with every region; else runs of exactly this many
  std::vector<float> input;
  // Cuts the crops of a run side by side; none: one after the other on the caller.
  std::shared_ptr<CropPool> pool;
  double run_ms = 0;
};

struct BlendshapeModel {
  OrtSession session;
  std::array<float, 146 * 2> input{};
  double run_ms = 0;
};

struct EmbedderModel {
  OrtSession session;
  std::vector<float> input = std::vector<float>(112 * 112 * 3);
  double run_ms = 0;
};

// Overlap (intersection over union) of two detection boxes; 0 when the union is not positive.
float detection_overlap(const FaceDetection& a, const FaceDetection& b);
// Sorts by score (stable, highest first) and keeps each detection whose overlap with every one
// kept before it is below the threshold.
std::vector<FaceDetection> suppress_detections(std::vector<FaceDetection> all, float threshold);

// The anchors of one detector stride whose score reaches the threshold, appended to `out`, in
// frame pixels; anchors with a box or point that is not finite are dropped. The obj, bbox and
// kps outputs must cover every anchor of cls.
base::Status<std::string> yunet_decode(std::span<const float> cls, std::span<const float> obj,
                                       std::span<const float> bbox, std::span<const float> kps, int stride,
                                       std::size_t input_size, float scale, float threshold,
                                       std::vector<FaceDetection>& out);

base::Result<std::vector<FaceDetection>, std::string> facecam_detect(DetectorModel& model, const FrameView& frame);

base::Result<std::vector<FaceMesh>, std::string> facecam_mesh_run(MeshModel& model, const FrameView& frame,
                                                                  std::span<const Roi> rois);

// The 52 scores in model order (the first is the neutral score).
base::Result<std::array<float, 52>, std::string> facecam_blendshapes_run(BlendshapeModel& model,
                                                                         std::span<const float> points);

// The five alignment points (eyes, nose tip, mouth corners) as x, y pairs. Needs 363 points.
std::array<float, 10> mesh_five_points(std::span<const float> points);

// The matrix (output pixel to frame pixel) of the 112 x 112 embedder crop for five points.
std::array<float, 6> embed_alignment(const std::array<float, 10>& five);

base::Result<std::vector<float>, std::string> facecam_embed(EmbedderModel& model, const FrameView& frame,
                                                            const std::array<float, 10>& five);

}  // namespace plimo::facecam
