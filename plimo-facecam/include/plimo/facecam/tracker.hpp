#pragma once
// The multi-face tracker: follows every face through its region from frame to frame, runs the
// detector when needed, gives returning faces their identity by embedding similarity, checks
// registered persons while they are tracked, and refines and smooths each face's values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/facecam/arkit.hpp"
#include "plimo/facecam/filter.hpp"
#include "plimo/facecam/models.hpp"
#include "plimo/facecam/refine.hpp"
#include "plimo/facecam/roi.hpp"

namespace plimo::facecam {

struct TrackerParams {
  bool blend_filter = true;
  float blend_min_cutoff = 3.0f, blend_beta = 1.5f, blend_d_cutoff = 1.0f;
  bool pose_filter = true;
  float pose_min_cutoff = 1.5f, pose_beta = 0.8f, pose_d_cutoff = 1.0f;
  std::uint64_t max_slots = 16;
  std::uint64_t detect_interval = 5;
  std::uint64_t embed_interval = 15;
  std::uint64_t gallery_capacity = 16;
  std::uint64_t min_hits = 8;
  float mesh_min_score = 0.5f;
  float match_similarity = 0.4f;
  float min_face_px = 40.0f;
  std::uint32_t max_misses = 8;
  float match_margin = 0.05f;
  float max_step = 0.15f;
  // Anonymous identities kept at most; the least recently seen one goes first.
  std::size_t max_anonymous = 256;
};

using Box = std::array<float, 4>;  // x, y, width, height

struct IdentityTrack {
  std::uint32_t id = 0;
  std::optional<std::uint64_t> slot;
  std::vector<std::vector<float>> gallery;
  std::optional<std::string> name;
  std::uint64_t gallery_cursor = 0;
  double last_seen = 0;
  std::uint64_t hits = 0;
  Box last_bbox{};
  bool visible = false;
};

struct FaceTrackOutput {
  std::optional<std::uint64_t> slot;
  std::array<float, 52> blendshapes{};
  std::array<float, 52> raw{};
  std::vector<float> landmarks;
  Box bbox{};
  std::array<float, 4> rotation{0, 0, 0, 1};
  std::uint32_t track_id = 0;
  float score = 0;
  float yaw = 0, pitch = 0, roll = 0;
  bool held = false;
};

struct TrackedFace {
  std::optional<FaceTrackOutput> last_output;
  std::vector<float> landmarks;
  std::optional<StepLimiter> limiter;
  std::optional<std::array<OneEuroFilter, 52>> blend_filters;
  std::optional<std::array<OneEuroFilter, 4>> pose_filters;
  Roi roi;
  std::uint64_t age = 0;
  std::uint64_t since_embed = 0;
  double last_time = 0;
  std::optional<std::array<float, 4>> prev_rotation;
  std::uint32_t track_id = 0;
  float score = 0;
  std::uint32_t misses = 0;
  bool identity_ok = false;
};

enum Stage : std::size_t { kStageDetect = 0, kStageMesh = 1, kStageBlend = 2, kStageEmbed = 3 };

struct FaceTracker {
  std::array<std::optional<std::size_t>, 52> arkit_map{};
  DetectorModel detector;
  MeshModel mesh;
  BlendshapeModel blendshapes;
  EmbedderModel embedder;
  std::vector<TrackedFace> faces;
  std::vector<IdentityTrack> tracks;
  std::optional<RefineModel> refine;
  TrackerParams params;
  std::uint64_t frame_index = 0;
  std::array<double, 4> stage_ms{};
  std::uint32_t next_track_id = 1;
  // The detector runs at the next step whatever the interval (a face was let go).
  bool detect_now = false;
  // Where the "[track] " and "[debug] " lines go (standard error when empty).
  std::function<void(const std::string&)> diagnostics;
};

// A tracker over the four sessions with the live parameters and the ARKit map.
FaceTracker tracker_new(OrtSession detector, OrtSession mesh, OrtSession blendshapes, OrtSession embedder);

// One camera frame at `now` seconds (increasing): one output per tracked face, in face order,
// or the first model error unchanged.
base::Result<std::vector<FaceTrackOutput>, std::string> facecam_tracker_step(FaceTracker& t, const FrameView& frame,
                                                                             double now);

// A new anonymous identity (the next free id) holding the embedding; gives its id.
std::uint32_t tracker_new_track(FaceTracker& t, std::vector<float> embedding, const Box& bbox, double now);
void track_gallery_push(IdentityTrack& track, std::vector<float> embedding, std::size_t capacity);

// The box around the first 468 points; its size is the larger side.
Box face_box(std::span<const float> points);
float box_iou(const Box& a, const Box& b);
// Largest cosine over the gallery; the lowest finite float for an empty gallery.
float identity_similarity(const IdentityTrack& track, std::span<const float> embedding);

}  // namespace plimo::facecam
