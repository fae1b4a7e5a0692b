#pragma once
// The square region of a face that the mesh model looks at, turned by the face's roll.
#include <span>
#include <string>

namespace plimo::facecam {

struct Roi {
  float cx = 0;
  float cy = 0;
  float size = 0;
  float angle = 0;  // radians, from the x axis towards the y axis
  bool operator==(const Roi&) const = default;
};

struct FaceDetection;

// From mesh points (x, y, z triples): the angle of the eye corners 33 -> 263 and 1.5 times the
// larger extent of the first 468 points in the face's own axes. Needs at least 264 points.
Roi roi_from_landmarks(std::span<const float> points);
// From a detector box: its centre, 1.5 times its larger side, the angle of its two eye points.
Roi roi_from_detection(const FaceDetection& d);
// "Roi { cx: 225.0, cy: 189.5, size: 315.0, angle: 0.05 }".
std::string roi_text(const Roi& r);

}  // namespace plimo::facecam
