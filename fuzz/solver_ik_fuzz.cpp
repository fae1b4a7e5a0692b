// Mutates valid IK models (random trees with enforcing limits and reachable contacts) and solves
// them: the answer is 0, 1 or 2; the caller's model is never changed; a successful solve reports
// finite values, rotations that pass their limits and a root within its offset.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "solver_ik.hpp"
#include "solver_ik_fixture.hpp"
#include "solver_pose.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The first two bytes seed the generator, so the same input always builds the same random case.
  // The low bit of data[1] also sets evaluate further down.
  std::mt19937_64 rng(data[0] | data[1] << 8);
  const uint32_t joints = 1 + data[2] % 25;
  const uint32_t contacts = data[3] % 9;
  uint32_t levels[8];
  // The levels cycle through 0 to 3 from a start the input picks: data[2] = 5 gives 1, 2, 3, 0, 1,
  // 2, 3, 0.
  for (uint32_t i = 0; i < 8; ++i) levels[i] = (i + data[2]) % 4;
  IkModel m = t::ik_random_case(rng, joints, contacts, (data[3] & 0x80) != 0, levels).model;
  m.maxIterations = 1 + data[2] % 6;
  m.holdWeight = (data[3] & 0x40) != 0 ? 0.05 : 0;
  size_t at = 4;
  // Each patch is two offset bytes, a length from 0 to 8, then the bytes to write. A patch cut off
  // by the end of the input writes what there is.
  while (at + 3 <= size) {
    const size_t offset = (data[at] | data[at + 1] << 8) % sizeof m;
    const size_t length = data[at + 2] % 9;
    at += 3;
    for (size_t i = 0; i < length && at < size && offset + i < sizeof m; ++i, ++at)
      reinterpret_cast<uint8_t*>(&m)[offset + i] = data[at];
  }
  // A patch may have put any number here, and a huge one would make a single input run far too
  // long.
  if (m.maxIterations > 8) m.maxIterations = 8;
  const IkModel copy = m;
  // The buffers are made once and kept for the whole process, so a solve starts with whatever
  // earlier inputs left in them.
  static ns::IkWorkBuffer* a = ns::ik_work_buffer_create();
  static ns::IkWorkBuffer* b = ns::ik_work_buffer_create();
  ns::IkReport r{};
  const bool evaluate = (data[1] & 1) != 0;
  const uint32_t code = ns::ik_solve(&m, nullptr, &r, a, b, nullptr, nullptr, evaluate, nullptr);
  if (code > 2 || std::memcmp(&m, &copy, sizeof m) != 0) std::abort();
  if (code != 0) return 0;
  for (uint32_t j = 0; j < m.jointCount; ++j) {
    for (double v : r.world_pos[j])
      if (!std::isfinite(v)) std::abort();
    if (m.fullBodyMode == 1) {
      // Clamping a solved rotation again must change almost nothing, which shows that it already
      // lies within its limits.
      double q[4];
      std::memcpy(q, r.local[j], sizeof q);
      ns::JointLimitClampResult res;
      ns::joint_limit_clamp(res, m.limits[j], q);
      if (res.change > 1e-7) std::abort();
    }
  }
  double d = 0;
  for (int k = 0; k < 3; ++k) d += (r.root[k] - m.rootPosition[k]) * (r.root[k] - m.rootPosition[k]);
  // The relative part allows for rounding at large offsets, and the fixed 1e-9 keeps the test fair
  // when maxRootOffset is 0.
  if (m.fullBodyMode == 1 && std::sqrt(d) > m.maxRootOffset * (1 + 1e-12) + 1e-9) std::abort();
  return 0;
}
