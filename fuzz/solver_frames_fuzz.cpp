// Body-23 frames made by forward kinematics from random joint rotations, for any layout, frame
// flags, scale and proportions: every frame is a valid capture, so every solve must return 0 and
// every value of the output must be finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plimo/testsupport/solver_motion.hpp"
#include "plimo_solver.h"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace ts = plimo::testsupport;

namespace {

// Hands out the fuzz input byte by byte. Past the end each read gives 0 instead of failing, so a
// short input still fills a whole configuration and at least one frame.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A value in [low, high] from two bytes.
  double range(double low, double high) {
    // Two bytes make a whole number from 0 to 65535, and dividing by 65535 rather than 65536 makes
    // both ends reachable: all zero bits give low, all one bits give high. For range(0.25, 3.0)
    // those are 0.25 and 3.0.
    const double u = static_cast<double>(byte() | (byte() << 8)) / 65535.0;
    return low + (high - low) * u;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Prints what failed before aborting, with 17 significant digits so that a double can be read back
// exactly from the message.
void check(bool ok, const char* what = "", double value = 0) {
  if (ok) return;
  std::fprintf(stderr, "solver_frames_fuzz: %s %.17g\n", what, value);
  std::abort();
}

// Axis-angle to a row-major matrix: the direction of (x, y, z) is the axis and its length the
// angle in radians. For (0, 0, pi/2), c is 0 and s is 1, which gives the rows (0, -1, 0), (1, 0,
// 0), (0, 0, 1).
void rotation(double m[9], double x, double y, double z) {
  const double a = std::sqrt(x * x + y * y + z * z);
  // A vector this short has no usable axis, and a zero one would divide by zero below, so it gives
  // the identity: i % 4 == 0 picks the diagonal entries 0, 4 and 8.
  if (a < 1e-12) {
    for (int i = 0; i < 9; ++i) m[i] = i % 4 == 0 ? 1.0 : 0.0;
    return;
  }
  const double k[3] = {x / a, y / a, z / a};
  const double c = std::cos(a), s = std::sin(a), t = 1 - c;
  const double r[9] = {t * k[0] * k[0] + c,        t * k[0] * k[1] - s * k[2], t * k[0] * k[2] + s * k[1],
                       t * k[0] * k[1] + s * k[2], t * k[1] * k[1] + c,        t * k[1] * k[2] - s * k[0],
                       t * k[0] * k[2] - s * k[1], t * k[1] * k[2] + s * k[0], t * k[2] * k[2] + c};
  std::memcpy(m, r, sizeof r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  uint32_t layout = in.byte() % 16;
  // Bit 1 is kept only together with bit 0, so layout 2 becomes 0 and 6 becomes 4, while 3 and 7
  // stay.
  if ((layout & 2u) && !(layout & 1u)) layout &= ~2u;
  const uint32_t flags = in.byte() % 32;
  ts::SolverFigure fig;
  fig.scale = in.range(0.25, 3.0);
  // The capture check takes bones of 1 mm to 1 m: the performer's shin is 0.43 of the hip height.
  fig.performer_hip_cm = in.range(10, 230);
  fig.character_hip_cm = in.range(10, 300);
  fig.turned = (in.byte() & 1) != 0;
  const SolverConfig config = ts::solver_config(layout, fig);
  NativeSolver* solver = nullptr;
  check(solver_create(&config, &solver) == 0);
  SolverFrame block = ts::solver_frame_block(1, flags);
  block.stableHipThreshold = in.range(0, 2);
  block.hipLevelCm = in.range(-50, 50);
  // Each channel costs one byte, and two more when that byte is odd. An even byte leaves the value
  // solver_frame_block gave it.
  for (int i = 0; i < 99; ++i)
    if (in.byte() & 1) block.channelValues[i] = in.range(0, 100);
  // Bit 3 is the same bit already passed to solver_frame_block. The rotations are filled for the
  // joints the configuration has, nine doubles apart.
  if (flags & 8u) {
    block.rotationsPresent = 1;
    for (uint32_t j = 0; j < config.jointCount; ++j)
      rotation(&block.targetRotations[9 * j], in.range(-3, 3), in.range(-3, 3), in.range(-3, 3));
  }
  HumanParams params{};
  params.version = 3;
  params.size = sizeof params;
  for (auto& d : params.limbDirections) d[2] = 1.0;
  params.confidenceLow = 0.02;
  params.confidenceHigh = 0.15;
  SolverOutput out{};
  // The solves in the loop are handed only the instance and a pose, so the frame block and the
  // parameters have to go in here first.
  check(solver_process_basic(solver, &block, &params, &out) == 0);
  uint64_t seq = 0;
  double t = 0;
  // The body runs at least once, even with no bytes left, and at most 8 times. A full frame takes
  // 144 bytes: 23 rotations of 6 bytes and 6 for the root.
  do {
    double r[23][9], root[3];
    for (auto& m : r)
      rotation(m, in.range(-3.14159, 3.14159), in.range(-3.14159, 3.14159), in.range(-3.14159, 3.14159));
    root[0] = in.range(-500, 500);
    root[1] = in.range(-100, 400);
    root[2] = in.range(-500, 500);
    const ts::Body23Frame b = ts::body23_from_pose(config, r, root);
    // Time moves on by 1/120 s per frame and seq by 1, so neither ever repeats or goes back.
    t += 1.0 / 120;
    const uint32_t status = ns::testing::solve_body23(solver, ++seq, b.positions, b.quaternions, b.valid, 0, &out, &t);
    check(status == 0, "status", status);
    // Walks the output as plain doubles from the first joint position to the end of the struct, so
    // it relies on nothing but doubles lying there. What comes before is not tested. A failure
    // reports the byte offset within SolverOutput, which leads back to the field.
    const double* v = &out.solvedJoints[0].position[0];
    const double* end = reinterpret_cast<const double*>(reinterpret_cast<const char*>(&out) + sizeof out);
    for (; v < end; ++v)
      check(std::isfinite(*v), "not finite at byte",
            static_cast<double>(reinterpret_cast<const char*>(v) - reinterpret_cast<const char*>(&out)));
  } while (!in.empty() && seq < 8);
  solver_destroy(solver);
  return 0;
}
