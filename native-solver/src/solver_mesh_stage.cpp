// The mesh contact stage: signed clearance of the hands' sample points from the contact surface,
// a pushed-out and relaxed hand offset, a critically damped spring, the arm's reach and the
// elbow placed again with both segment lengths kept.
#include "solver_mesh_stage.hpp"

#include <algorithm>
#include <cmath>

#include "solver_instance.hpp"
#include "solver_math.hpp"
#include "solver_mesh.hpp"
#include "solver_pose.hpp"

namespace plimo::native_solver {

namespace {

double len(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// One arm's context: its sample points, wrist, upper-arm root, reach and clearance memo.
struct Arm {
  const SolverMesh* surface = nullptr;
  // The skinned sample points before any offset; 128 is also the longest list the stage accepts.
  double samples[128][3];
  uint32_t count = 0;
  double pi[3], pe[3];
  double reach = 0.0;
  // Results keyed by the exact offset. They stay valid because samples and surface do not change
  // during one arm's solve, and they pay off because the stage asks again for offsets that
  // push_out has just tested. Once 32 are stored, later offsets are computed but not kept.
  struct Memo {
    double offset[3], direction[3], clearance;
  } memo[32];
  uint32_t memo_count = 0;
  uint32_t failed = 0;  // a query's status: the stage returns it

  // Signed clearance and push direction for the hand moved by offset.
  double clearance(const double offset[3], double direction[3]) {
    for (uint32_t i = 0; i < memo_count; ++i)
      if (memo[i].offset[0] == offset[0] && memo[i].offset[1] == offset[1] && memo[i].offset[2] == offset[2]) {
        std::copy_n(memo[i].direction, 3, direction);
        return memo[i].clearance;
      }
    double points[128][3];
    MeshQueryHit hits[128];
    for (uint32_t i = 0; i < count; ++i)
      for (int a = 0; a < 3; ++a) points[i][a] = samples[i][a] + offset[a];
    const uint32_t status = mesh_query(surface, -1, &points[0][0], count, 1e6, hits);
    if (status != 0) {
      // Not "free": the caller stops and the frame fails with this status.
      if (failed == 0) failed = status;
      return 1e6;
    }
    // If no hit is usable, the result is a clearance of 1e6 with a zero direction, so nothing is
    // pushed.
    double best = 1e6, dir[3] = {0, 0, 0};
    for (uint32_t i = 0; i < count; ++i) {
      const MeshQueryHit& h = hits[i];
      if (h.found == 0 || h.degenerate != 0) continue;
      const double d = h.distance;
      double r[3];
      for (int a = 0; a < 3; ++a) r[a] = points[i][a] - h.point[a];
      const double side = r[0] * h.normal[0] + r[1] * h.normal[1] + r[2] * h.normal[2];
      // The sign comes from the side of the nearest triangle: a point 2 below a face with normal
      // (0, 0, 1) gives side = -2 and a clearance of -2. The lowest value over all samples wins,
      // so the deepest point decides.
      const double signed_d = side < 0 ? -d : d;
      if (signed_d < best) {
        best = signed_d;
        // Behind the surface the way out is along the normal. In front, the offset from the
        // surface is used, except when d is too small to divide by.
        if (side < 0 || d < 1e-6)
          std::copy_n(h.normal, 3, dir);
        else
          for (int a = 0; a < 3; ++a) dir[a] = r[a] / d;
      }
    }
    if (memo_count < 32) {
      Memo& m = memo[memo_count++];
      std::copy_n(offset, 3, m.offset);
      std::copy_n(dir, 3, m.direction);
      m.clearance = best;
    }
    std::copy_n(dir, 3, direction);
    return best;
  }

  // Pulls the moved wrist back onto a sphere of radius reach around pe. With pi - pe = (10, 0, 0),
  // an offset of (5, 0, 0) and reach 12, the wrist would be at 15, and the offset becomes (2, 0,
  // 0).
  void limit(double offset[3]) const {
    double p[3];
    for (int a = 0; a < 3; ++a) p[a] = pi[a] + offset[a] - pe[a];
    const double l = len(p);
    if (l > reach)
      for (int a = 0; a < 3; ++a) offset[a] = reach * p[a] / l - (pi[a] - pe[a]);
  }

  // Steps along the push direction by the missing clearance: at c = 2 with target 5 it moves 3.
  // Each trial must beat the best by more than 0.001 or the search ends, and the best offset seen
  // is returned, so a push that makes things worse is dropped. After a failed query the offset is
  // left as it was.
  void push_out(double offset[3], double target) {
    double best = -1e9, result[3] = {offset[0], offset[1], offset[2]};
    double at[3] = {offset[0], offset[1], offset[2]};
    for (int it = 0; it < 8; ++it) {
      double n[3];
      const double c = clearance(at, n);
      if (failed != 0) return;
      if (c > best + 0.001) {
        std::copy_n(at, 3, result);
        best = c;
      } else if (it > 0) {
        break;
      }
      if (c >= target - 0.001) break;
      double candidate[3];
      for (int a = 0; a < 3; ++a) candidate[a] = at[a] + (target - c) * n[a];
      limit(candidate);
      double step[3];
      for (int a = 0; a < 3; ++a) step[a] = candidate[a] - at[a];
      // The reach limit took back nearly the whole step, so further rounds would not move the
      // hand.
      if (len(step) < 1e-4) break;
      std::copy_n(candidate, 3, at);
    }
    std::copy_n(result, 3, offset);
  }
};

}  // namespace

// Works on a copy of the contact state in in_progress; last and before_last are only read here.
// Both arms are solved in turn against the surface posed once at the start, so moving the first
// arm does not alter what the second is tested against.
uint32_t stage_mesh_contact(NativeSolver& s, uint32_t type, bool has_timestamp, double timestamp) {
  auto& records = s.mesh_contact_records;
  MeshContactState& state = records.in_progress;
  state = type == 1 ? records.before_last : records.last;
  if (s.mesh_contact_enabled == 0 || (s.stored_frame.frameFlags & 4u) == 0) {
    // Clearing the state makes the contact start from a zero offset when it is switched on again.
    state = MeshContactState{};
    return 0;
  }
  SolverMesh* sample = s.contact_meshes.mesh_a;
  SolverMesh* surface = s.contact_meshes.mesh_b;
  if (sample == nullptr || surface == nullptr) return 1;
  if (type == 2 || type == 3) state = MeshContactState{};

  SolverOutput& w = s.work_output;
  double rotations[SOLVER_MAX_JOINTS][4];
  for (uint32_t j = 0; j < s.joint_count; ++j) std::copy_n(w.jointRecords[j].worldRotation, 4, rotations[j]);
  MeshPoseResult posed{};
  uint32_t status = mesh_update_pose(surface, s.joint_count, &w.jointPositions[0][0], &rotations[0][0],
                                     mesh_pose_drop_previous, &posed);
  if (status != 0) return status;

  // Elapsed time in steps of 1/60: a timestamp difference of 0.02 gives 1.2. The clamp keeps long
  // gaps and near-zero steps from upsetting the decay and the spring.
  double dt = 1.0;
  if (has_timestamp && s.last_has_timestamp != 0 && type != 1)
    dt = std::clamp((timestamp - s.last_timestamp) * 60.0, 0.1, 3.0);

  for (int arm = 0; arm < 2; ++arm) {
    const int upper = layout_index_of(s, arm == 0 ? 24 : 29);
    const int lower = layout_index_of(s, arm == 0 ? 25 : 30);
    const int hand = layout_index_of(s, arm == 0 ? 26 : 31);
    if (upper < 0 || lower < 0 || hand < 0) return 1;
    const std::vector<uint32_t>& list = arm == 0 ? s.contact_meshes.list_a : s.contact_meshes.list_b;
    if (list.empty() || list.size() > 128) return 1;
    Arm ctx;
    ctx.surface = surface;
    ctx.count = static_cast<uint32_t>(list.size());
    const double* pd = w.jointPositions[lower];
    std::copy_n(w.jointPositions[hand], 3, ctx.pi);
    std::copy_n(w.jointPositions[upper], 3, ctx.pe);
    double ed[3], ei[3], ep[3];
    for (int a = 0; a < 3; ++a) {
      ed[a] = pd[a] - ctx.pe[a];
      ei[a] = ctx.pi[a] - pd[a];
      ep[a] = ctx.pi[a] - ctx.pe[a];
    }
    const double f = len(ed), g = len(ei);
    // Stops just short of a straight arm, but never below the current wrist distance, so a zero
    // offset is always within reach. Lengths 30 and 25 give 52.25; if the wrist is already at 54,
    // reach is 54.
    ctx.reach = std::max(0.95 * (f + g), len(ep));
    if (f < 1e-6 || g < 1e-6) continue;
    status = mesh_skin_vertices(sample, s.joint_count, &w.jointPositions[0][0], &rotations[0][0], list.data(),
                                ctx.count, &ctx.samples[0][0]);
    if (status != 0) return status;

    const double zero[3] = {0, 0, 0};
    double n[3];
    const double c0 = ctx.clearance(zero, n);
    if (ctx.failed != 0) return ctx.failed;
    double K[3];
    std::copy_n(state.raw[arm], 3, K);
    const double h = len(K);
    // A hand that is well clear and has no offset left to fade out keeps its pose.
    if (c0 >= 5.0 && h < 1e-8 && len(state.smoothed[arm]) < 1e-8) continue;
    // The wanted clearance fades over time: with dt = 1 and a stored clearance of 4 it is 0.65 * 4
    // = 2.6.
    const double target = std::pow(0.65, dt) * std::min(5.0, state.clearance[arm]);
    if (h > 1e-4) {
      // Limits how much of the old offset may be given up in this frame; adding the last shrink
      // lets the release speed up gradually. For h = 4, dt = 1 and shrink 0.5 the budget is min(4,
      // 0.7, 1) = 0.7, taken in two steps of 0.35 with a push after each one.
      const double budget = std::min({h, 0.2 * dt + state.shrink[arm], std::max(0.1, 0.25 * h) * dt});
      const int steps = std::max(1, static_cast<int>(std::ceil(budget / 0.4)));
      for (int i = 0; i < steps; ++i) {
        const double k = len(K);
        if (k < 1e-4) break;
        const double keep = std::max(0.0, 1.0 - (budget / steps) / k);
        for (double& x : K) x *= keep;
        ctx.push_out(K, target);
        if (ctx.failed != 0) return ctx.failed;
      }
    } else {
      std::fill_n(K, 3, 0.0);
      ctx.push_out(K, target);
      if (ctx.failed != 0) return ctx.failed;
    }
    // If the target cannot be met, settle for merely not penetrating.
    if (ctx.clearance(K, n) < target - 0.001) ctx.push_out(K, 0.0);
    if (ctx.failed != 0) return ctx.failed;
    const double u = len(K);
    state.shrink[arm] = std::max(h - u, 0.0);
    // Clamped at zero because it seeds the next frame's target.
    state.clearance[arm] = std::max(ctx.clearance(K, n), 0.0);
    if (ctx.failed != 0) return ctx.failed;
    std::copy_n(K, 3, state.raw[arm]);

    const double x = 2.0 * dt / 3.0;
    // A polynomial approximation of exp(-x) for the critically damped spring. From rest at S = 0
    // with K = 3 and dt = 1, x = 0.667, e = 0.513 and temp = -2, so U = 3 - 5 * 0.513, about 0.44.
    const double e = 1.0 / (1.0 + x + 0.48 * x * x + 0.235 * x * x * x);
    double U[3], V[3];
    for (int a = 0; a < 3; ++a) {
      const double S = state.smoothed[arm][a], v = state.velocity[arm][a];
      const double temp = (S - K[a]) * x + v * dt;
      V[a] = (v - (x / dt) * temp) * e;
      U[a] = K[a] + (S - K[a] + temp) * e;
    }
    ctx.limit(U);
    // The smoothed offset lags behind K, so it may sink up to 0.5 into the surface. Beyond that it
    // is pushed back: c = -2 moves it 1.5 along n. There are at most three corrections, each
    // limited to reach again.
    for (int i = 0; i < 3; ++i) {
      const double c = ctx.clearance(U, n);
      if (ctx.failed != 0) return ctx.failed;
      if (c >= -0.5) break;
      for (int a = 0; a < 3; ++a) U[a] += (-0.5 - c) * n[a];
      ctx.limit(U);
    }
    // Ends the spring's long tail, so the early exit above can apply in later frames.
    if (u < 1e-5 && len(U) < 0.02) {
      std::fill_n(U, 3, 0.0);
      std::fill_n(V, 3, 0.0);
    }
    std::copy_n(U, 3, state.smoothed[arm]);
    std::copy_n(V, 3, state.velocity[arm]);
    if (len(U) < 1e-8) continue;

    // Move the wrist by U and put the elbow where both segments keep their lengths.
    double pi2[3], av[3];
    for (int a = 0; a < 3; ++a) {
      pi2[a] = ctx.pi[a] + U[a];
      av[a] = pi2[a] - ctx.pe[a];
    }
    const double v = len(av);
    if (v < 1e-6) continue;
    for (double& c : av) c /= v;
    const double along_d = ed[0] * av[0] + ed[1] * av[1] + ed[2] * av[2];
    double b[3];
    // The part of the old upper segment perpendicular to the new wrist direction, which keeps the
    // elbow bent to the same side. A straight arm has none, so a perpendicular is built from the y
    // axis, or from the x axis when the arm runs along y.
    for (int a = 0; a < 3; ++a) b[a] = ed[a] - along_d * av[a];
    if (len(b) < 1e-6) {
      b[0] = -av[2], b[1] = 0.0, b[2] = av[0];                     // a x (0, 1, 0)
      if (len(b) < 1e-6) b[0] = 0.0, b[1] = av[2], b[2] = -av[1];  // a x (1, 0, 0)
    }
    const double lb = len(b);
    // Law of cosines: segments 3 and 4 with the wrist at distance 5 give along = 1.8 and side =
    // 2.4, which is 4 away from the wrist. The max guards the root against a negative value when
    // the segments cannot span the distance.
    const double along = (f * f - g * g + v * v) / (2.0 * v);
    const double side = std::sqrt(std::max(f * f - along * along, 0.0));
    double pd2[3];
    for (int a = 0; a < 3; ++a) pd2[a] = ctx.pe[a] + av[a] * along + b[a] / lb * side;
    double from[3], to[3], R[9], upper_frame[9], fore_frame[9];
    for (int a = 0; a < 3; ++a) to[a] = pd2[a] - ctx.pe[a];
    rotation_onto(R, ed, to);
    mat3_mul(upper_frame, R, w.jointWorldFrames[upper]);
    for (int a = 0; a < 3; ++a) {
      from[a] = ctx.pi[a] - pd[a];
      to[a] = pi2[a] - pd2[a];
    }
    rotation_onto(R, from, to);
    mat3_mul(fore_frame, R, w.jointWorldFrames[lower]);

    bool below_hand[SOLVER_MAX_JOINTS] = {};
    // Joints below the hand are shifted by U but keep their world frames, so the hand moves
    // without turning, matching the plain offset used in the clearance tests.
    for_each_in_subtree(s, hand, [&](int j) { below_hand[j] = true; });
    double frames[SOLVER_MAX_JOINTS][9], positions[SOLVER_MAX_JOINTS][3];
    for_each_in_subtree(s, upper, [&](int j) {
      std::copy_n(w.jointWorldFrames[j], 9, frames[j]);
      std::copy_n(w.jointPositions[j], 3, positions[j]);
      if (j == upper) std::copy_n(upper_frame, 9, frames[j]);
      if (j == lower) {
        std::copy_n(fore_frame, 9, frames[j]);
        std::copy_n(pd2, 3, positions[j]);
      }
      if (below_hand[j])
        for (int a = 0; a < 3; ++a) positions[j][a] += U[a];
    });
    // Written in a second pass, so every target above is taken from the pose before any joint of
    // this arm was set.
    for_each_in_subtree(s, upper, [&](int j) { joint_set_world_pose(s, j, frames[j], positions[j]); });
  }
  // All joints are checked, not only those of the arms, before the stage reports success.
  for (uint32_t j = 0; j < s.joint_count; ++j) {
    const SolverJointRecord& r = w.jointRecords[j];
    if (!check_finite_bounded(r.position, 3, 1e8) || !check_finite_bounded(r.localRotation, 4, 1e8) ||
        !check_finite_bounded(r.worldRotation, 4, 1e8))
      return 2;
  }
  return 0;
}

}  // namespace plimo::native_solver
