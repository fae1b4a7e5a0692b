#pragma once
// Vector, matrix and quaternion routines of the solver. Vectors are (x, y, z); matrices are
// row-major 3x3 acting on column vectors; quaternions are (x, y, z, w) with the Hamilton product.
#include <cstdint>

namespace plimo::native_solver {

void mat3_mul(double out[9], const double a[9], const double b[9]);
void mat3_transpose(double out[9], const double m[9]);
void mat3_identity(double out[9]);
void mat3_mul_vec(double out[3], const double m[9], const double v[3]);

void quat_mul(double out[4], const double a[4], const double b[4]);
void quat_normalize(double out[4], const double q[4]);
// normalise(B * C * A * C*): A re-expressed through C, then followed by B.
void quat_compose3(double out[4], const double a[4], const double b[4], const double c[4]);
// C* * B* * A * C, not normalised: the rotation from B to A in the frame C.
void quat_relative_in_frame(double out[4], const double a[4], const double b[4], const double c[4]);
void quat_rotate_vec(double out[3], const double q[4], const double v[3]);
// Rotation vector of q; also rewrites q normalised with w made non-negative.
void quat_to_rotvec(double out[3], double q[4]);
// Twist v.x about x followed by the swing (0, v.y, v.z).
void quat_from_euler(double out[4], const double v[3]);
double quat_angle_between(const double a[4], const double b[4]);
void quat_to_mat3(double out[9], const double q[4]);
// Result in the order (w, x, y, z), normalised.
void mat3_to_quat(double out[4], const double m[9]);
// mat3_to_quat stored the way every caller keeps it: (x, y, z, w).
void mat3_to_quat_xyzw(double out[4], const double m[9]);

bool vec3_normalize_or_fail(double v[3]);
bool vec3_normalize_in_place(double v[3]);
void vec3_normalize_above(double out[3], const double v[3]);
void vec3_normalize_or_keep(double out[3], const double v[3]);
void segment_length_correction(double out[3], const double a[3], const double b[3], const double c[3]);

bool quat_check_unit(const double q[4]);
bool rotation_check(const double m[9], double tolerance);
bool check_finite_bounded(const double* values, uint32_t n, double bound);
bool check_finite_1e8(const double* values, uint32_t n);
bool finite_in_range(double x, double low, double high);
bool unit_vector3_check(const double v[3]);

// Spherical interpolation from a to b along the shorter way, normalised.
void solver_quat_slerp(double out[4], const double a[4], const double b[4], double t);

}  // namespace plimo::native_solver
