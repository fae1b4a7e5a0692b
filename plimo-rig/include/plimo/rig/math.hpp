#pragma once
// The small matrix and rotation operations of the rig builder. Matrices are stored row by row
// and act on column vectors (p -> M p); a product A B applies B first. Angles of FBX properties
// are degrees, everything else radians. Quaternions are x, y, z, w.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/result.hpp"
#include "plimo/fbx/scene.hpp"

namespace plimo::rig {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;
using Mat4 = std::array<double, 16>;
using Quat = std::array<double, 4>;

inline constexpr Mat3 kMat3Identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
inline constexpr Mat4 kMat4Identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The product, in string order, of one right-handed rotation per letter: 'X' turns by the first
// angle, 'Y' by the second, any other letter about Z by the third. "ZYX" is Rz Ry Rx (X first).
Mat3 euler_to_mat3(const Vec3& degrees, std::string_view axes);
// The axis string of an FBX RotationOrder 0..5; any other value gives "ZYX".
std::string_view rotation_order_axes(std::int64_t order);

Mat3 mat3_mul(const Mat3& a, const Mat3& b);
Mat4 mat4_mul(const Mat4& a, const Mat4& b);
// a b for affine matrices (last rows 0, 0, 0, 1), which it takes as exact: the same as mat4_mul
// for finite values, but a translation that is not a number stays in the translation column
// instead of spreading into the rotation through 0 times NaN.
Mat4 mat4_mul_affine(const Mat4& a, const Mat4& b);
Mat3 mat3_transpose(const Mat3& m);
Vec3 mat3_apply(const Mat3& m, const Vec3& v);
double mat3_det(const Mat3& m);
// The upper-left 3x3 and the translation column of an affine 4x4.
Mat3 mat4_linear(const Mat4& m);
Vec3 mat4_translation(const Mat4& m);

// All values finite, columns of unit length and orthogonal within `tolerance`, det within
// `tolerance` of 1.
bool mat3_is_rotation(const Mat3& m, double tolerance);
// The orthogonal factor of m (its nearest orthogonal matrix) by the averaged inverse-transpose
// iteration; none when m is singular or not finite. A mirrored m gives a matrix of det -1.
std::optional<Mat3> mat3_polar_rotation(const Mat3& m);
// The unit quaternion of a rotation matrix; its sign is not normalised.
Quat quat_from_mat3(const Mat3& m);
// The rotation of a rotation vector (unit axis times radians); small angles use a series.
Mat3 mat3_from_rotvec(const Vec3& v);

// The local matrix of an FBX Model: T(t) T(Roff) T(Rp) Rpre R Rpost^-1 T(-Rp) T(Soff) T(Sp) S T(-Sp).
// The geometric transform and the inherit type take no part.
Mat4 fbx_local_matrix(const fbx::FbxModel& model);

// The scene's axis and unit settings (GlobalSettings).
struct AxisSettings {
  std::int64_t up_axis = 1;
  std::int64_t up_axis_sign = 1;
  std::int64_t front_axis = 2;
  std::int64_t front_axis_sign = -1;
  std::int64_t coord_axis = 0;
  std::int64_t coord_axis_sign = 1;
  double unit_scale_factor = 1.0;
};
AxisSettings axis_settings_of(const fbx::FbxScene& scene);

// C: target X is the scene's coordinate axis, target Y its up axis, target Z its front axis,
// each with its sign. Refuses axes outside 0..2, signs other than +-1, two rows on one axis and
// left-handed systems.
base::Result<Mat3, std::string> fbx_axis_matrix(const AxisSettings& settings);

}  // namespace plimo::rig
