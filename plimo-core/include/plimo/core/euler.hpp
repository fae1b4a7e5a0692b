#pragma once
// Quaternions to Euler angles: the one decomposition behind every angle the program writes (BVH
// and FBX exports, the take's curves, the VRChat trackers).
#include <array>
#include <cstdint>
#include <optional>

namespace plimo::core {

// Rotation orders named by the axes in the order they are applied, numbered as FBX numbers them:
// XYZ is R = Rz Ry Rx (x first), ZXY is R = Ry Rx Rz.
enum class EulerOrder : std::uint8_t { XYZ = 0, XZY = 1, YZX = 2, YXZ = 3, ZXY = 4, ZYX = 5 };

// Below this cosine of the middle angle the first and the last axis count as one: quaternions of
// 32-bit floats made at a pole land up to about 2.4e-7 off it, and a first angle taken from
// that would be rounding noise. Dropping what is left moves the pose by at most about twice
// this many radians (6e-5 degrees), below what the writers keep.
inline constexpr double kEulerPoleCosine = 5e-7;

// The angles in degrees about x, y and z (indexed by axis, not by order) of the rotation q
// (x, y, z, w; normalised here), the middle axis's angle in [-90, 90]. Composed back they give q
// to the precision of its own numbers, at and near the poles too: the middle angle comes from
// both of its sine and cosine, and the last angle from what the first one leaves. At a pole
// (kEulerPoleCosine) the first axis gets 0 and the last one the whole turn. None for a
// quaternion that is not finite or too short to normalise.
std::optional<std::array<double, 3>> quat_to_euler_degrees(const std::array<double, 4>& q, EulerOrder order);

}  // namespace plimo::core
