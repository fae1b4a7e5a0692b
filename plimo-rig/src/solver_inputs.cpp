/*
 * Turns captured frames of a 23-joint body into a source skeleton for the solver.
 * body23_frame_check rejects incomplete or implausible frames and reduces a good one to bone
 * offsets in the parent's axes, which do not depend on the pose. body23_median_pose merges many
 * such results into one. rig_source_from_body23 stacks the offsets into a figure, checks that it
 * stands upright, and converts axes and units.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "plimo/rig/calibration_input.hpp"

namespace plimo::rig {

using base::unexpected;

// A row holds a role, its joint number and its parent's row, not the parent's joint number.
// Parents come before their children, which lets the loops below finish in one pass.
const std::array<Body23Slot, 23> kBody23Slots = {{
    {"Hips", 0, -1},        {"Spine", 1, 0},        {"Chest", 2, 1},    {"Spine2", 3, 2},
    {"Spine3", 4, 3},       {"Neck", 11, 4},        {"Head", 21, 5},    {"Shoulder.L", 22, 4},
    {"UpperArm.L", 24, 7},  {"LowerArm.L", 25, 8},  {"Hand.L", 26, 9},  {"Shoulder.R", 27, 4},
    {"UpperArm.R", 29, 11}, {"LowerArm.R", 30, 12}, {"Hand.R", 31, 13}, {"UpperLeg.L", 32, 0},
    {"LowerLeg.L", 33, 15}, {"Foot.L", 34, 16},     {"Toe.L", 35, 17},  {"UpperLeg.R", 36, 0},
    {"LowerLeg.R", 37, 19}, {"Foot.R", 38, 20},     {"Toe.R", 39, 21},
}};

namespace {

Mat3 quat_matrix(double x, double y, double z, double w) {
  return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
          2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
          2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

}  // namespace

// Positions are global, while rotations are relative to the parent slot and stored as x, y, z, w.
// The offset of slot 0 stays zero.
base::Result<Body23Offsets, std::string_view> body23_frame_check(std::span<const double, 69> positions,
                                                                 std::span<const double, 92> rotations,
                                                                 std::span<const std::int32_t, 23> status) {
  namespace t = calibration_text;
  for (std::int32_t s : status) {
    if (s != 1) return unexpected(t::kIncomplete);
  }
  for (double p : positions) {
    if (!std::isfinite(p) || !(std::abs(p) <= 1e7)) return unexpected(t::kIncomplete);
  }
  for (double q : rotations) {
    if (!std::isfinite(q)) return unexpected(t::kIncomplete);
  }
  std::array<double, 23> norms{};
  for (std::size_t i = 0; i < 23; ++i) {
    const double* q = &rotations[i * 4];
    norms[i] = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // A norm of 0.99 is accepted and divided out below; 0.97 is refused.
    if (!(std::abs(norms[i] - 1.0) <= 0.02)) return unexpected(t::kNotUnit);
  }
  std::array<Mat3, 23> global{};
  Body23Offsets out{};
  for (std::size_t i = 0; i < 23; ++i) {
    const double* q = &rotations[i * 4];
    const double n = norms[i];
    const Mat3 r = quat_matrix(q[0] / n, q[1] / n, q[2] / n, q[3] / n);
    const std::int32_t p = kBody23Slots[i].parent;
    if (p < 0) {
      global[i] = r;
      continue;
    }
    const auto pi = static_cast<std::size_t>(p);
    global[i] = mat3_mul(global[pi], r);
    const Vec3 d = {positions[i * 3] - positions[pi * 3], positions[i * 3 + 1] - positions[pi * 3 + 1],
                    positions[i * 3 + 2] - positions[pi * 3 + 2]};
    // Undoing the parent's global rotation gives the same offset however the body is posed.
    const Vec3 o = mat3_apply(mat3_transpose(global[pi]), d);
    const double len = std::sqrt(o[0] * o[0] + o[1] * o[1] + o[2] * o[2]);
    if (!(len >= 1.0 && len <= 1000.0)) return unexpected(t::kBoneLength);
    std::copy(o.begin(), o.end(), out.begin() + static_cast<std::ptrdiff_t>(i * 3));
  }
  return out;
}

// Each component is sorted on its own, so the result may mix frames, and a single outlier moves it
// little. Values 9, 3, 4 give 4, and 1, 2, 4, 10 give 3. No frames give zeros.
Body23Offsets body23_median_pose(std::span<const Body23Offsets> frames) {
  Body23Offsets out{};
  const std::size_t n = frames.size();
  if (n == 0) return out;
  std::vector<double> v(n);
  for (std::size_t c = 0; c < out.size(); ++c) {
    for (std::size_t k = 0; k < n; ++k) v[k] = frames[k][c];
    std::sort(v.begin(), v.end());
    out[c] = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
  }
  return out;
}

base::Result<SourceSkeleton, std::string> rig_source_from_body23(const Body23Offsets& offsets,
                                                                 std::optional<double> hip_height) {
  namespace t = calibration_text;
  // Summing offsets without rotations gives positions relative to hips at the origin.
  std::array<Vec3, 23> p{};
  for (std::size_t i = 1; i < 23; ++i) {
    const auto parent = static_cast<std::size_t>(kBody23Slots[i].parent);
    for (std::size_t k = 0; k < 3; ++k) p[i][k] = p[parent][k] + offsets[i * 3 + k];
  }
  // Slot 6 is the head, 17 and 21 are the feet. One foot low enough is sufficient.
  if (!(p[6][2] >= 100.0) || !(std::min(p[17][2], p[21][2]) <= -100.0)) return unexpected(std::string(t::kNotUpright));
  // A height not supplied is taken from the lowest foot or toe: z = -900 gives 90.
  const double h = hip_height ? *hip_height : -std::min({p[17][2], p[18][2], p[21][2], p[22][2]}) / 10.0;
  if (!(h >= 10.0 && h <= 300.0)) return unexpected(std::string(t::kHipHeight));
  // Capture axes (z up, millimetres) to the solver's (y up, centimetres).
  constexpr Mat3 kAxes = {-1, 0, 0, 0, 0, 1, 0, 1, 0};
  std::vector<std::uint64_t> ids;
  std::vector<std::int32_t> parents;
  std::vector<Vec3> converted;
  ids.reserve(23);
  parents.reserve(23);
  converted.reserve(23);
  for (std::size_t i = 0; i < 23; ++i) {
    ids.push_back(kBody23Slots[i].joint);
    parents.push_back(kBody23Slots[i].parent);
    const Vec3 o = mat3_apply(kAxes, {offsets[i * 3], offsets[i * 3 + 1], offsets[i * 3 + 2]});
    converted.push_back({o[0] * 0.1, o[1] * 0.1, o[2] * 0.1});
  }
  PLIMO_TRY_ASSIGN(skeleton, solver_skeleton_from_parts(std::move(ids), std::move(parents), std::move(converted)));
  return SourceSkeleton{std::move(skeleton), h};
}

}  // namespace plimo::rig
