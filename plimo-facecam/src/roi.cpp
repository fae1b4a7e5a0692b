/*
 * Derives a square, tilted face region from landmarks or from a detector box, taking the tilt from
 * the line between two face points, and writes such a region as text.
 */
#include "plimo/facecam/roi.hpp"

#include <cmath>
#include <limits>

#include "plimo/base/float_text.hpp"
#include "plimo/facecam/models.hpp"

namespace plimo::facecam {

Roi roi_from_landmarks(std::span<const float> points) {
  const std::size_t count = points.size() / 3;
  Roi r;
  // Point 263 is read below, so smaller sets return the default Roi.
  if (count < 264) return r;
  const float angle = std::atan2(points[263 * 3 + 1] - points[33 * 3 + 1], points[263 * 3] - points[33 * 3]);
  const float s = std::sin(angle);
  const float c = std::cos(angle);
  float umin = std::numeric_limits<float>::infinity();
  float vmin = umin;
  float umax = -umin;
  float vmax = -umin;
  const std::size_t n = count < 468 ? count : 468;
  for (std::size_t k = 0; k < n; ++k) {
    const float x = points[k * 3];
    const float y = points[k * 3 + 1];
    // Turns each point by -angle so that the extent is measured along the face's own axes; the
    // centre is turned back afterwards.
    const float u = x * c + y * s;
    const float v = y * c - x * s;
    if (!std::isnan(u)) {
      umin = std::fmin(umin, u);
      umax = std::fmax(umax, u);
    }
    if (!std::isnan(v)) {
      vmin = std::fmin(vmin, v);
      vmax = std::fmax(vmax, v);
    }
  }
  const float uc = (umin + umax) / 2;
  const float vc = (vmin + vmax) / 2;
  r.cx = c * uc - s * vc;
  r.cy = s * uc + c * vc;
  // The longer side is enlarged by half: an extent of 100 by 120 gives a size of 180.
  r.size = 1.5f * std::fmax(umax - umin, vmax - vmin);
  r.angle = angle;
  return r;
}

Roi roi_from_detection(const FaceDetection& d) {
  Roi r;
  r.cx = d.x + d.width / 2;
  r.cy = d.y + d.height / 2;
  r.size = 1.5f * std::fmax(d.width, d.height);
  // The tilt runs from the first detection point to the second.
  r.angle = std::atan2(d.points[3] - d.points[1], d.points[2] - d.points[0]);
  return r;
}

std::string roi_text(const Roi& r) {
  std::string s = "Roi { cx: ";
  base::append_json_f32(s, r.cx);
  s += ", cy: ";
  base::append_json_f32(s, r.cy);
  s += ", size: ";
  base::append_json_f32(s, r.size);
  s += ", angle: ";
  base::append_json_f32(s, r.angle);
  s += " }";
  return s;
}

}  // namespace plimo::facecam
