#pragma once
// Head pose of a face: a least-squares similarity fit of fixed canonical face points onto its
// mesh landmarks; and the landmark tables the stages share.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "plimo/base/result.hpp"

namespace plimo::facecam {

inline constexpr std::size_t kMeshPoints = 478;
inline constexpr std::size_t kMeshValues = kMeshPoints * 3;

struct Vec3f {
  float x = 0, y = 0, z = 0;
};

struct HeadPose {
  std::array<float, 4> rotation{0, 0, 0, 1};  // x, y, z, w
  float center_x = 0;
  float center_y = 0;
  float scale = 0;
};

// The 32 landmarks of the fit, in fit order.
extern const std::array<int, 32> pose_rigid_landmarks;
// The 146 landmarks whose x, y feed the blendshape model, in tensor order.
extern const std::array<int, 146> blendshape_landmark_subset;

// The canonical face's vertex k (x towards landmark 263, y up, z towards the viewer); only the
// vertices the fit and the refinement features read are known.
std::optional<Vec3f> canonical_face_point(std::size_t k);

// The similarity fit (x, -y, -z of each landmark) of the canonical points onto the landmarks
// (x, y, z triples in frame pixels). Needs at least 455 points and finite rigid landmarks.
base::Result<HeadPose, std::string> head_pose_fit(std::span<const float> landmarks);

// The singular value decomposition of a 3x3 matrix (row-major) through the eigenvectors of
// MᵀM, as the fit uses it: M = U diag(d) Vᵀ, d descending and non-negative. Exposed for tests.
struct Svd3 {
  std::array<double, 9> u{}, v{};
  std::array<double, 3> d{};
  int sweeps = 0;
};
Svd3 svd3(const std::array<double, 9>& m);

}  // namespace plimo::facecam
