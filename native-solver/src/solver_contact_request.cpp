/*
 * Turns a three-joint limb until one surface point reaches another, by trying poses and measuring
 * them. The input is checked, the rig is posed and the points are measured; then each pass moves
 * the end joint's goal by what is still lacking, tries a fixed grid of limb poses and keeps those
 * that measure better. The caller's result record holds the best pose so far, and its world values
 * must match its local rotations before a measurement. Unless the mode asks for nothing, a last
 * measurement fills the closing figures, even when no search ran.
 */
#include "solver_contact_request.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include "solver_checks.hpp"
#include "solver_limb_chain.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"

namespace plimo::native_solver {

namespace {

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const double a[3]) { return std::sqrt(dot(a, a)); }

void conj(double out[4], const double q[4]) {
  out[0] = -q[0];
  out[1] = -q[1];
  out[2] = -q[2];
  out[3] = q[3];
}

// q^-1 applied to v.
void rotate_inverse(double out[3], const double q[4], const double v[3]) {
  double c[4];
  conj(c, q);
  quat_rotate_vec(out, c, v);
}

// A bone of nearly no length gives the limb chain no usable direction.
bool offset_long_enough(const double v[3]) { return norm(v) > 1e-9; }

// The six corners of the two triangles, skinned for the pose without posing the mesh: what the
// surface records of the two samples would give, for a rig small enough to skin per measurement.
struct Corners {
  // Entries 0 to 2 belong to triangle A and 3 to 5 to triangle B.
  uint32_t vertices[6];
};

bool degenerate_triangle(const double a[3], const double b[3], const double c[3]) {
  double e1[3], e2[3];
  for (int i = 0; i < 3; ++i) {
    e1[i] = b[i] - a[i];
    e2[i] = c[i] - a[i];
  }
  const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  const double h = std::max(dot(e1, e1), dot(e2, e2));
  // The test is relative to the edge lengths, so it does not depend on the mesh's scale. A right
  // triangle with legs of 0.01 has h = 1e-4 and a squared normal of 1e-8, far above 1e-32, and
  // passes as sound.
  return h == 0.0 || 1e-24 * h * h >= dot(n, n);
}

void finish_measure(const ContactRequestInput& in, const double pa[3], const double pb[3], bool degenerate,
                    ContactRequestMeasure& m) {
  m = ContactRequestMeasure{};
  for (int i = 0; i < 3; ++i) m.vector[i] = pa[i] - pb[i];
  m.along = dot(m.vector, in.direction);
  // Only a shortfall along the direction counts. With target_distance 0.02, an along of 0.005
  // leaves a gap of 0.015, while 0.03 gives 0.
  m.gap = std::max(0.0, in.target_distance - m.along);
  // Outside mode 2 target_distance stays 0, so its test in satisfied passes and the gap alone
  // decides.
  if (in.mode == 2) {
    double d[3];
    for (int i = 0; i < 3; ++i) d[i] = m.vector[i] - in.target_offset[i];
    m.target_distance = norm(d);
  }
  m.degenerate = degenerate ? 1 : 0;
}

// Reads the world positions and rotations of the pose, so contact_rig_pose_world must have run on
// it since its last change.
uint32_t measure_cached(const ContactRig& rig, const Corners& corners, const ContactRequestInput& in,
                        const ContactRequestResult& pose, ContactRequestMeasure& m) {
  double p[6][3];
  const uint32_t status = mesh_skin_vertices(rig.mesh, rig.desc.bone_count, &pose.positions[0][0],
                                             &pose.world_rotations[0][0], corners.vertices, 6, &p[0][0]);
  if (status != SOLVER_OK) return status;
  double pa[3] = {}, pb[3] = {};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i) {
      pa[i] += in.weights_a[k] * p[k][i];
      pb[i] += in.weights_b[k] * p[3 + k][i];
    }
  finish_measure(in, pa, pb, degenerate_triangle(p[0], p[1], p[2]) || degenerate_triangle(p[3], p[4], p[5]), m);
  return SOLVER_OK;
}

uint32_t measure_posed(const ContactRig& rig, const ContactRequestInput& in, const ContactRequestResult& pose,
                       ContactRequestMeasure& m) {
  MeshPoseResult posed{};
  // The surface query below is given only the mesh, so it depends on this call having just posed
  // it.
  uint32_t status =
      mesh_pose(rig.mesh, rig.desc.bone_count, &pose.positions[0][0], &pose.world_rotations[0][0], &posed);
  if (status != SOLVER_OK) return status;
  const uint32_t triangles[2] = {in.triangle_a, in.triangle_b};
  double weights[6];
  std::copy_n(in.weights_a, 3, weights);
  std::copy_n(in.weights_b, 3, weights + 3);
  MeshQueryHit hits[2];
  status = mesh_surface_points(rig.mesh, triangles, weights, 2, hits);
  if (status != SOLVER_OK) return status;
  finish_measure(in, hits[0].point, hits[1].point, hits[0].degenerate != 0 || hits[1].degenerate != 0, m);
  return SOLVER_OK;
}

bool satisfied(const ContactRequestMeasure& m, double tolerance) {
  return m.gap <= tolerance && m.target_distance <= tolerance;
}

}  // namespace

// Accepts weights of a point inside the triangle or on its edge: (0.2, 0.3, 0.5) passes, (0.5,
// 0.5, 0.5) fails because its sum is 1.5.
bool barycentric_check(const double w[3]) {
  if (!check_finite_bounded(w, 3, 1.0)) return false;
  if (w[0] < 0 || w[1] < 0 || w[2] < 0) return false;
  return std::fabs(w[0] + w[1] + w[2] - 1.0) <= 1e-10;
}

bool contact_request_input_check(const ContactRig& rig, const ContactRequestInput& in) {
  const uint32_t n = rig.desc.bone_count;
  if (!check_finite_bounded(in.root, 3, 1e6)) return false;
  for (uint32_t b = 0; b < n; ++b)
    if (!quat_check_unit(in.rotations[b])) return false;
  // With nothing to do, only the root and rotations are used, so the chain and sample fields are
  // not checked.
  if (in.mode == 0) return true;
  if (in.mode > 2) return false;
  // Bone 0 cannot be the upper joint. The parent tests below require direct links, because the
  // solve takes the offsets of middle and end as the two bone lengths.
  if (in.upper < 1 || in.upper >= n || in.middle >= n || in.end >= n) return false;
  if (rig.desc.parents[in.middle] != static_cast<int32_t>(in.upper) ||
      rig.desc.parents[in.end] != static_cast<int32_t>(in.middle))
    return false;
  if (!offset_long_enough(rig.desc.offsets[in.middle]) || !offset_long_enough(rig.desc.offsets[in.end])) return false;
  for (const JointLimit& l : in.limits) {
    if (!joint_limit_validate(l)) return false;
    // Only plain limits are accepted, as the solve uses a limit purely as a pass or fail test.
    if (l.stiffness[0] != 0 || l.stiffness[1] != 0 || l.stiffness[2] != 0 || l.restWeight != 0) return false;
  }
  if (!check_finite_bounded(in.effector, 3, 1e6)) return false;
  // The samples index the rig's mesh copy: a triangle it does not have is refused here.
  if (in.triangle_a == in.triangle_b || in.triangle_a >= rig.mesh->triangle_count ||
      in.triangle_b >= rig.mesh->triangle_count)
    return false;
  if (!barycentric_check(in.weights_a) || !barycentric_check(in.weights_b)) return false;
  if (!unit_vector3_check(in.direction) || !check_finite_bounded(in.target_offset, 3, 1e6)) return false;
  if (!finite_in_range(in.target_distance, 0, 1e6)) return false;
  // Zero is refused, since rounding could keep an exact match from ever being reached.
  if (!(std::isfinite(in.tolerance) && in.tolerance > 0 && in.tolerance <= 1)) return false;
  if (in.pass_limit < 1 || in.pass_limit > 32 || in.attempt_limit < 1 || in.attempt_limit > 4096) return false;
  if (!(std::isfinite(in.max_step) && in.max_step > 0 && in.max_step <= 100)) return false;
  return finite_in_range(in.max_change, 0, std::numbers::pi);
}

// One pass in index order, so a parent must come before its children. The local rotations are
// normalized in a copy and left as given; bone_count must fit the 64 entries of the record.
void contact_rig_pose_world(const ContactRig& rig, ContactRequestResult& r) {
  const uint32_t n = rig.desc.bone_count;
  for (uint32_t b = 0; b < n; ++b) {
    double local[4];
    quat_normalize(local, r.rotations[b]);
    if (b == 0) {
      std::copy_n(r.root, 3, r.positions[0]);
      std::copy_n(local, 4, r.world_rotations[0]);
      continue;
    }
    const int32_t p = rig.desc.parents[b];
    double offset[3], q[4];
    quat_rotate_vec(offset, r.world_rotations[p], rig.desc.offsets[b]);
    for (int i = 0; i < 3; ++i) r.positions[b][i] = r.positions[p][i] + offset[i];
    quat_mul(q, r.world_rotations[p], local);
    // Normalizing at each bone keeps rounding errors from building up along the chain.
    quat_normalize(r.world_rotations[b], q);
  }
}

// Refused input returns before out is touched. A later failure status can leave out partly filled,
// so it is to be read only after SOLVER_OK.
uint32_t contact_request_solve(const ContactRig* rig, const ContactRequestInput* input, ContactRequestResult* out) {
  if (rig == nullptr || input == nullptr || out == nullptr || !contact_request_input_check(*rig, *input))
    return SOLVER_INVALID;
  const ContactRequestInput& in = *input;
  const uint32_t n = rig->desc.bone_count;
  // The result is large; it and the candidate pose are kept in the caller's and one local record.
  ContactRequestResult& r = *out;
  std::memset(&r, 0, sizeof r);
  // Outcomes set in this function: 0 nothing to do, 1 met, 2 not met, 3 attempt limit reached, 4
  // chain could not be set up, 5 degenerate triangle at the start, 6 no joint may turn, 7 start
  // pose outside a joint limit.
  r.status = 2;
  r.attempted = 1;
  std::copy_n(in.root, 3, r.root);
  std::memcpy(r.rotations, in.rotations, sizeof r.rotations);
  contact_rig_pose_world(*rig, r);
  if (in.mode == 0) {
    r.status = 0;
    return SOLVER_OK;
  }

  Corners corners{};
  // Up to 25 bones only the six corner vertices are skinned per measurement; from 26 on the whole
  // mesh is posed each time.
  const bool cached = n <= 25;
  if (cached) {
    const uint32_t* tris = rig->mesh->triangles;
    for (int k = 0; k < 3; ++k) {
      // Triangle 7, for example, takes its corners from index entries 21, 22 and 23. They stay
      // fixed for the whole solve, since only the pose changes.
      corners.vertices[k] = tris[3 * static_cast<size_t>(in.triangle_a) + k];
      corners.vertices[3 + k] = tris[3 * static_cast<size_t>(in.triangle_b) + k];
    }
  }
  r.cached = cached ? 1 : 0;
  const auto measure = [&](const ContactRequestResult& pose, ContactRequestMeasure& m) {
    // The count goes to r even when a candidate is measured.
    ++r.measurements;
    return cached ? measure_cached(*rig, corners, in, pose, m) : measure_posed(*rig, in, pose, m);
  };
  // The order matches limits and locks, so index j means the same joint in all three.
  const uint32_t chain[3] = {in.upper, in.middle, in.end};

  ContactRequestMeasure start{};
  uint32_t status = measure(r, start);
  if (status != SOLVER_OK) return status;
  r.separation_start = start.along;
  r.target_distance_start = start.target_distance;

  bool outside_limit = false;
  for (int j = 0; j < 3; ++j) {
    JointLimitClampResult c{};
    double q[4];
    std::copy_n(in.rotations[chain[j]], 4, q);
    // The clamp works on a copy and only shows how far the start lies outside its limit; the pose
    // itself is not corrected.
    joint_limit_clamp(c, in.limits[j], q);
    if (c.changed != 0 && c.change > 1e-8) outside_limit = true;
  }
  bool searched = false;
  // The order of the tests decides the report: a start outside its limits gives 7 even if the
  // points already meet. Status 6 still counts as attempted, 7 and 5 do not.
  if (outside_limit) {
    r.status = 7;
    r.attempted = 0;
  } else if (start.degenerate != 0) {
    r.status = 5;
    r.attempted = 0;
  } else if (satisfied(start, in.tolerance)) {
    r.status = 1;
    r.satisfied = 1;
  } else if ((in.locks[0] && in.locks[1] && in.locks[2]) || in.max_change == 0) {
    r.status = 6;
  } else {
    searched = true;
  }

  if (searched) {
    static constexpr double kSwivel[8] = {0, 0.25, -0.25, 0.5, -0.5, 1, -1, std::numbers::pi};
    static constexpr double kBias[5][2] = {{0, 0}, {0.25, 0}, {-0.25, 0}, {0, 0.25}, {0, -0.25}};
    ContactRequestMeasure best = start;
    // Kept on the heap because the record takes 5760 bytes.
    auto candidate = std::make_unique<ContactRequestResult>();
    bool limit_reached = false, setup_failed = false, done = false;
    const double parent_rotation_identity[4] = {0, 0, 0, 1};
    for (uint32_t pass = 0; pass < in.pass_limit && !done; ++pass) {
      ++r.passes;
      const double excess_before = std::max(0.0, best.gap - in.tolerance);
      const double distance_before = best.target_distance;
      double d[3];
      if (in.mode == 1) {
        // Touching needs only the missing distance along the direction: a gap of 0.015 moves the
        // end by 0.015.
        for (int i = 0; i < 3; ++i) d[i] = best.gap * in.direction[i];
      } else {
        double e[3];
        for (int i = 0; i < 3; ++i) e[i] = in.target_offset[i] - best.vector[i];
        // The move e already changes the distance along the direction; extra adds what is then
        // still lacking. With target 0.02, along 0 and e contributing 0.005, extra is 0.015.
        const double extra = std::max(0.0, in.target_distance - best.along - dot(e, in.direction));
        for (int i = 0; i < 3; ++i) d[i] = e[i] + extra * in.direction[i];
      }
      const double length = norm(d);
      // The step is shortened, not turned: a length of 0.3 with max_step 0.1 is scaled by a third,
      // and later passes cover the rest.
      if (length > in.max_step)
        for (double& x : d) x *= in.max_step / length;
      // The chain's frame: the upper joint's parent, with the upper joint at its origin.
      const int32_t parent = rig->desc.parents[in.upper];
      const double* parent_rotation = parent >= 0 ? r.world_rotations[parent] : parent_rotation_identity;
      double end_start[3];
      // A copy is needed because an accepted candidate overwrites r.positions, while all four
      // scales must start from the same point.
      std::copy_n(r.positions[in.end], 3, end_start);
      const double l1 = norm(rig->desc.offsets[in.middle]), l2 = norm(rig->desc.offsets[in.end]);
      for (double scale : {1.0, 0.5, 0.25, 0.125}) {
        if (done) break;
        // The end joint keeps its orientation, so a point it carries (the effector, the surface
        // sample) moves with it: the end's own target is its start plus the displacement.
        double world_target[3], target[3];
        for (int i = 0; i < 3; ++i) world_target[i] = end_start[i] + scale * d[i] - r.positions[in.upper][i];
        rotate_inverse(target, parent_rotation, world_target);
        const double t = norm(target);
        // The distances two bones can span: lengths 0.3 and 0.25 reach from just over 0.05 to
        // 0.55, so a target at 0.6 is pulled in to 0.55. A target almost at the upper joint is not
        // scaled, which avoids dividing by about zero.
        const double low = std::fabs(l1 - l2) + 1e-10, high = l1 + l2;
        if (t > 1e-12 && (t < low || t > high)) {
          const double to = t < low ? low : high;
          for (double& x : target) x *= to / t;
          r.reach_clamped = 1;
        }
        LimbChain setup, chain_ready;
        limb_chain_init(setup);
        std::copy_n(rig->desc.offsets[in.middle], 3, setup.upper);
        std::copy_n(rig->desc.offsets[in.end], 3, setup.lower);
        std::copy_n(target, 3, setup.target);
        double middle_now[3];
        for (int i = 0; i < 3; ++i) middle_now[i] = r.positions[in.middle][i] - r.positions[in.upper][i];
        // The present position of the middle joint serves as the pole, so the search starts from
        // the current bend.
        rotate_inverse(setup.pole, parent_rotation, middle_now);
        double qu[4], qm[4], qe[4];
        quat_normalize(qu, r.rotations[in.upper]);
        quat_normalize(qm, r.rotations[in.middle]);
        quat_normalize(qe, r.rotations[in.end]);
        std::copy_n(qu, 4, setup.root_rotation);
        // The rotations are accumulated down the chain and so stand in the frame of the upper
        // joint's parent, like target and pole.
        quat_mul(setup.middle_rotation, qu, qm);
        quat_mul(setup.end_rotation, setup.middle_rotation, qe);
        quat_normalize(setup.middle_rotation, setup.middle_rotation);
        quat_normalize(setup.end_rotation, setup.end_rotation);
        const uint32_t kind = limb_chain_prepare(setup, chain_ready);
        if (kind != kChainOk) {
          if (kind == kChainAtRoot || kind == kChainPole) setup_failed = true;
          continue;
        }
        for (int k = 0; k < 40 && !done; ++k) {
          // Tested before counting, so attempts cannot exceed the limit, which covers all passes
          // and scales together. The best pose found until then is kept.
          if (r.attempts >= in.attempt_limit) {
            limit_reached = true;
            done = true;
            break;
          }
          ++r.attempts;
          // The 40 tries pair 8 swivels with 5 biases: k = 7 gives swivel 0.25 and bias (-0.25,
          // 0).
          const double angles[3] = {kSwivel[k / 5], kBias[k % 5][0], kBias[k % 5][1]};
          LimbChainPose solved{};
          if (!limb_chain_solve(chain_ready, angles, solved)) continue;
          *candidate = r;
          std::copy_n(solved.root, 4, candidate->rotations[in.upper]);
          std::copy_n(solved.middle, 4, candidate->rotations[in.middle]);
          std::copy_n(solved.end, 4, candidate->rotations[in.end]);
          bool rejected = false;
          for (int j = 0; j < 3 && !rejected; ++j) {
            const double* q = candidate->rotations[chain[j]];
            // Measured from the input pose, not from the best so far, so max_change bounds the
            // total over all passes. With a limit of 0.5, a turn of 0.3 followed by another 0.3
            // the same way is rejected.
            const double turn = quat_angle_between(q, in.rotations[chain[j]]);
            JointLimitClampResult c{};
            double clamped[4];
            std::copy_n(q, 4, clamped);
            joint_limit_clamp(c, in.limits[j], clamped);
            // A candidate is counted under the first reason that applies, at the first joint that
            // fails.
            if (in.locks[j] != 0 && turn > 1e-8) {
              ++r.rejected_lock;
              rejected = true;
            } else if (turn > in.max_change + 1e-8) {
              ++r.rejected_change;
              rejected = true;
            } else if (c.changed != 0 && c.change > 1e-8) {
              ++r.rejected_limit;
              rejected = true;
            }
          }
          if (rejected) continue;
          // The copied world values still belong to the old pose and must be renewed before
          // measuring.
          contact_rig_pose_world(*rig, *candidate);
          ContactRequestMeasure m{};
          status = measure(*candidate, m);
          if (status != SOLVER_OK) return status;
          if (m.degenerate != 0) continue;
          const double excess = std::max(0.0, m.gap - in.tolerance);
          const double best_excess = std::max(0.0, best.gap - in.tolerance);
          // Excess gap comes first and target distance second. With tolerance 0.001, going from
          // gap 0.011 to 0.006 lowers the excess from 0.010 to 0.005 and wins even if the target
          // distance grows. The 1e-10 margin keeps rounding from passing as progress.
          if (excess < best_excess - 1e-10 ||
              (excess <= best_excess && m.target_distance < best.target_distance - 1e-10)) {
            best = m;
            // Only the pose is copied back; copying the whole candidate would reset the counters
            // in r to older values.
            std::memcpy(r.rotations, candidate->rotations, sizeof r.rotations);
            std::memcpy(r.positions, candidate->positions, sizeof r.positions);
            std::memcpy(r.world_rotations, candidate->world_rotations, sizeof r.world_rotations);
            if (satisfied(best, in.tolerance)) done = true;
          }
        }
      }
      if (done) break;
      const double excess_after = std::max(0.0, best.gap - in.tolerance);
      const bool improved = excess_after < excess_before - 1e-10 ||
                            (excess_after <= excess_before && best.target_distance < distance_before - 1e-10);
      // Without a gain r still holds the same pose, so another pass would only repeat the same
      // tries.
      if (!improved) break;
    }
    // Tested first, so a contact met on the last allowed attempt reports 1 and not 3.
    if (satisfied(best, in.tolerance)) {
      r.status = 1;
      r.satisfied = 1;
    } else if (limit_reached) {
      r.status = 3;
    } else if (setup_failed && r.attempts == 0) {
      r.status = 4;
    } else {
      r.status = 2;
    }
  }

  ContactRequestMeasure end{};
  // Measures the pose that was kept, as the last candidate measured may have been a rejected one.
  status = measure(r, end);
  if (status != SOLVER_OK) return status;
  // Changed depends on the actual turn of a chain joint, not on whether a search ran.
  for (int j = 0; j < 3; ++j)
    if (quat_angle_between(r.rotations[chain[j]], in.rotations[chain[j]]) > 1e-12) r.changed = 1;
  r.separation_end = end.along;
  r.gap_end = end.gap;
  r.target_distance_end = end.target_distance;
  std::copy_n(end.vector, 3, r.separation_vector_end);
  return SOLVER_OK;
}

}  // namespace plimo::native_solver
