/*
 * Measures point-pair targets on a pose and turns them into costs and linear rows. Each target has
 * two point specs, numbered 2t and 2t + 1; their difference d goes through ik_target_offset and
 * ik_target_measure to one value m, which should reach distance within tolerance. ik_score_targets
 * sums the shortfalls per level, while ik_target_rows adds derivatives from ik_point_jacobian and
 * pushes rows into the work buffer. An optional cache shares equal specs: ik_cache_index must run
 * for each new target set, and the epoch must be bumped whenever the pose changes.
 */
#include "solver_ik_targets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "solver_math.hpp"

namespace plimo::native_solver {
namespace {

double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void cross3(double out[3], const double a[3], const double b[3]) {
  // Built in a temporary, so out may be one of the inputs.
  const double r[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  std::memcpy(out, r, sizeof r);
}
void rotate_inverse(double out[3], const double q[4], const double v[3]) {
  // The conjugate is the inverse for unit quaternions only; the scalar part is stored last.
  const double c[4] = {-q[0], -q[1], -q[2], q[3]};
  quat_rotate_vec(out, c, v);
}
bool finite_within(const double* v, int n, double bound) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i]) || std::fabs(v[i]) > bound) return false;
  return true;
}
const IkPointSpec& spec_of(const IkTarget* entries, uint32_t s) {
  // Even numbers are point a and odd ones point b: target 3 owns specs 6 and 7.
  return (s & 1u) == 0 ? entries[s / 2].a : entries[s / 2].b;
}
// The frame map of a spec: v = M p + t, then the frame joint's offset or transform.
void frame_apply(const IkPose& pose, const IkPointSpec& spec, const double p[3], double out[3]) {
  // Callers handle frame_joint -2 themselves, as it would index the pose arrays out of range here.
  double v[3];
  for (int r = 0; r < 3; ++r)
    v[r] =
        spec.frame[4 * r] * p[0] + spec.frame[4 * r + 1] * p[1] + spec.frame[4 * r + 2] * p[2] + spec.frame[4 * r + 3];
  if (spec.frame_joint == -1) {
    for (int m = 0; m < 3; ++m) out[m] = v[m] + (pose.root[m] - spec.root_reference[m]);
  } else {
    const int f = spec.frame_joint;
    quat_rotate_vec(out, pose.world_rot[f], v);
    for (int m = 0; m < 3; ++m) out[m] += pose.world_pos[f][m];
  }
}

}  // namespace

bool ik_point_spec_validate(const IkModel& model, const IkPointSpec& spec) {
  const int n = static_cast<int>(model.jointCount);
  if (spec.reserved != 0 || spec.frame_joint < -2 || spec.frame_joint > n - 1) return false;
  if (!finite_within(spec.weights, 12, 1.0) || !finite_within(&spec.points[0][0], 36, 1e6) ||
      !finite_within(spec.root_reference, 3, 1e6) || !finite_within(spec.frame, 12, 1e6))
    return false;
  double sum = 0;
  for (int k = 0; k < 12; ++k) {
    // Joint numbers are checked even where the weight is 0. A NaN weight has already failed the
    // finite check.
    if (spec.joints[k] < -2 || spec.joints[k] > n - 1 || !(spec.weights[k] >= 0)) return false;
    // A fixed world point may not be blended inside a frame that moves.
    if (spec.weights[k] > 0 && spec.joints[k] == -2 && spec.frame_joint != -2) return false;
    sum += spec.weights[k];
  }
  // The weights may miss 1 by about 0.001: a sum of 0.9995 passes, 0.998 does not.
  return std::fabs(sum - 1.0) <= 0.001000001;
}

bool ik_targets_validate(const IkModel& model, const IkTargetSet& set) {
  if (set.count > kIkMaxTargets) return false;
  // An empty set is valid even with a null entries pointer.
  if (set.count == 0) return true;
  if (set.entries == nullptr) return false;
  const int n = static_cast<int>(model.jointCount);
  for (uint32_t i = 0; i < set.count; ++i) {
    const IkTarget& t = set.entries[i];
    if (set.lines != nullptr) {
      const IkLineRecord& l = set.lines[i];
      if (l.enabled > 1 || !finite_within(l.point, 3, 1e6)) return false;
      // A line target measures minus its distance from the line, so the only goal that makes sense
      // is 0, with tolerance as the allowed radius.
      if (l.enabled == 1 && !(t.distance == 0.0)) return false;
    }
    if (!ik_point_spec_validate(model, t.a) || !ik_point_spec_validate(model, t.b)) return false;
    if (t.direction_joint < -1 || t.direction_joint > n - 1 || t.level >= 4) return false;
    if (!finite_within(t.direction, 3, 1.0)) return false;
    // The measure and the line projection use the direction as a unit vector without normalising
    // it again.
    if (!(std::fabs(std::sqrt(dot3(t.direction, t.direction)) - 1.0) <= 1e-7)) return false;
    const double low = set.flag != 0 ? -1e6 : 0.0;
    if (!std::isfinite(t.distance) || t.distance < low || t.distance > 1e6) return false;
    if (!std::isfinite(t.tolerance) || t.tolerance < 1e-9 || t.tolerance > 1e6) return false;
    if (!std::isfinite(t.weight) || t.weight < 0 || t.weight > 1) return false;
  }
  return true;
}

// Blends up to 12 weighted points, then maps the blend through the spec's frame. Joint -2 means a
// fixed point, -1 one that follows the root's translation, and 0 or more one carried by that
// joint.
void ik_point_eval(const IkPose& pose, const IkPointSpec& spec, double out[3]) {
  double p[3] = {0, 0, 0};
  for (int k = 0; k < 12; ++k) {
    const double w = spec.weights[k];
    if (!(w > 0)) continue;
    const double* l = spec.points[k];
    const int j = spec.joints[k];
    double q[3];
    if (j == -2) {
      std::memcpy(q, l, sizeof q);
    } else if (j == -1) {
      for (int m = 0; m < 3; ++m) q[m] = l[m] + (pose.root[m] - spec.root_reference[m]);
    } else {
      quat_rotate_vec(q, pose.world_rot[j], l);
      for (int m = 0; m < 3; ++m) q[m] += pose.world_pos[j][m];
    }
    for (int m = 0; m < 3; ++m) p[m] += w * q[m];
  }
  if (spec.frame_joint == -2) {
    std::memcpy(out, p, sizeof p);
    return;
  }
  frame_apply(pose, spec, p, out);
}

// Fills out.d with one 3-vector per variable: three rotation axes for each joint, then the root's
// x, y and z. The derivative is built for the blended point first and then carried through the
// frame; the point itself comes out as in ik_point_eval.
void ik_point_jacobian(const IkModel& model, const IkPose& pose, const IkPointSpec& spec, IkPointJacobian& out) {
  std::memset(&out, 0, sizeof out);
  const int n = static_cast<int>(model.jointCount);
  double p[3] = {0, 0, 0};
  for (int k = 0; k < 12; ++k) {
    const double w = spec.weights[k];
    if (!(w > 0)) continue;
    const double* l = spec.points[k];
    const int j = spec.joints[k];
    double q[3];
    if (j == -2) {
      std::memcpy(q, l, sizeof q);
    } else if (j == -1) {
      for (int m = 0; m < 3; ++m) q[m] = l[m] + (pose.root[m] - spec.root_reference[m]);
    } else {
      quat_rotate_vec(q, pose.world_rot[j], l);
      for (int m = 0; m < 3; ++m) q[m] += pose.world_pos[j][m];
      for (int a = 0; a < n; ++a) {
        // Rotating a joint moves the point only if that joint is in the ancestor mask; one bit per
        // joint limits this to 32 joints.
        if ((pose.ancestors[j] >> a & 1u) == 0) continue;
        double r[3], c[3];
        // Turning about an axis moves a point by axis x arm. Axis z with arm (10, 0, 0) gives (0,
        // 10, 0), and a weight of 0.5 adds 5 to the y derivative.
        for (int m = 0; m < 3; ++m) r[m] = q[m] - pose.world_pos[a][m];
        for (int ax = 0; ax < 3; ++ax) {
          cross3(c, pose.axes[a][ax], r);
          for (int m = 0; m < 3; ++m) out.d[3 * a + ax][m] += w * c[m];
        }
      }
    }
    // Moving the root shifts every point except the fixed ones, by their weight.
    if (j >= -1)
      for (int c = 0; c < 3; ++c) out.d[3 * n + c][c] += w;
    for (int m = 0; m < 3; ++m) p[m] += w * q[m];
  }
  if (spec.frame_joint == -2) {
    std::memcpy(out.point, p, sizeof p);
    return;
  }
  const int f = spec.frame_joint;
  // Derivatives take just the linear part of the frame map; its translation drops out.
  for (int u = 0; u < 3 * n + 3; ++u) {
    double t[3];
    for (int r = 0; r < 3; ++r)
      t[r] =
          spec.frame[4 * r] * out.d[u][0] + spec.frame[4 * r + 1] * out.d[u][1] + spec.frame[4 * r + 2] * out.d[u][2];
    if (f >= 0)
      quat_rotate_vec(out.d[u], pose.world_rot[f], t);
    else
      std::memcpy(out.d[u], t, sizeof t);
  }
  frame_apply(pose, spec, p, out.point);
  // Second half of the product rule: the frame joint's ancestors also move the mapped point as a
  // whole. The arm is measured to the final point, so frame_apply has to run first.
  if (f >= 0) {
    for (int a = 0; a < n; ++a) {
      if ((pose.ancestors[f] >> a & 1u) == 0) continue;
      double r[3], c[3];
      for (int m = 0; m < 3; ++m) r[m] = out.point[m] - pose.world_pos[a][m];
      for (int ax = 0; ax < 3; ++ax) {
        cross3(c, pose.axes[a][ax], r);
        for (int m = 0; m < 3; ++m) out.d[3 * a + ax][m] += c[m];
      }
    }
  }
  // The frame itself follows the root's translation, for -1 as well as for a joint.
  for (int c = 0; c < 3; ++c) out.d[3 * n + c][c] += 1.0;
}

// Union of the ancestor masks of the joints the point depends on; joints with zero weight are left
// out.
uint32_t ik_point_spec_mask(const IkPose& pose, const IkPointSpec& spec) {
  uint32_t mask = 0;
  for (int k = 0; k < 12; ++k)
    if (spec.weights[k] > 0 && spec.joints[k] >= 0) mask |= pose.ancestors[spec.joints[k]];
  if (spec.frame_joint >= 0) mask |= pose.ancestors[spec.frame_joint];
  return mask;
}

void ik_cache_epoch_bump(IkPointCache& cache) {
  // Bumping the epoch invalidates all slots without touching them. On wrap-around the stamps are
  // cleared and the epoch restarts at 1, so that old stamps cannot match again.
  if (++cache.epoch == 0) {
    for (auto& g : cache.groups)
      for (auto& s : g.slots) s.stamp = 0;
    cache.epoch = 1;
  }
}

void ik_cache_slot_clear(IkCacheSlot& slot) { std::memset(&slot, 0, sizeof slot); }

// Gives byte-identical specs one canonical number, the first index at which they occur. If target
// 1 has the same point a as target 0, then canonical[2] is 0 and both share cached results. It
// must run again when the entries change.
void ik_cache_index(IkPointCache& cache, const IkTarget* entries, uint32_t count) {
  cache.point_hits = cache.point_misses = cache.jacobian_hits = cache.jacobian_misses = 0;
  cache.distinct = 0;
  cache.spec_count = 2 * count;
  cache.own_size = sizeof(IkPointCache);
  std::memset(cache.hash, 0, sizeof cache.hash);
  for (uint32_t s = 0; s < 2 * count; ++s) {
    const IkPointSpec& spec = spec_of(entries, s);
    // The 70 words are 560 bytes of the spec; the copy avoids reading doubles through an integer
    // pointer. A change to the layout of the spec must be followed here.
    uint64_t words[70];
    std::memcpy(words, &spec, sizeof words);
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t w : words) {
      h ^= w;
      h *= 0x100000001b3ull;
    }
    uint32_t slot = static_cast<uint32_t>((h ^ (h >> 32)) & 0x3fffu);
    // Linear probing over 16384 places, comparing full specs so that hash collisions stay
    // harmless. A new spec needs an empty place to end the search, so the table must not fill up.
    while (cache.hash[slot] != 0 &&
           std::memcmp(&spec_of(entries, static_cast<uint32_t>(cache.hash[slot] - 1)), &spec, sizeof spec) != 0)
      slot = (slot + 1) & 0x3fffu;
    if (cache.hash[slot] == 0) {
      // Stored plus one, because 0 marks an empty place.
      cache.hash[slot] = static_cast<int32_t>(s + 1);
      ++cache.distinct;
    }
    cache.canonical[s] = static_cast<uint32_t>(cache.hash[slot] - 1);
  }
  // Canonical numbers now refer to other specs, so results stored under the old ones must expire.
  ik_cache_epoch_bump(cache);
}

// Two slots per group, replacing the one used less recently. Canonical numbers 5 and 133 both map
// to group 5, and a third such as 261 evicts the older. The returned reference may be refilled by
// a later lookup, so callers copy the result out.
IkCacheSlot& ik_cache_slot(IkPointCache& cache, uint32_t spec, uint8_t space) {
  const uint32_t c = cache.canonical[spec];
  IkCacheGroup& g = cache.groups[c % 128];
  for (uint32_t i = 0; i < 2; ++i) {
    IkCacheSlot& s = g.slots[i];
    if (s.stamp == cache.epoch && s.canonical == c && s.space == space) {
      g.last = i;
      return s;
    }
  }
  const uint32_t i = 1 - g.last;
  IkCacheSlot& s = g.slots[i];
  g.last = i;
  s.canonical = c;
  s.stamp = cache.epoch;
  s.space = space;
  // A reused slot has new key fields but old data; clearing both flags forces a fresh evaluation.
  s.point_valid = 0;
  s.jacobian_valid = 0;
  return s;
}

IkPointCache* ik_point_cache_create() {
  void* p = std::calloc(1, sizeof(IkPointCache));
  return static_cast<IkPointCache*>(p);
}

void ik_point_cache_destroy(IkPointCache* cache) { std::free(cache); }

// Space 0 is the pose itself, 1 puts the root at the origin, and 2 also removes the root's
// rotation. Variants are built on first use and kept in v, so v may serve one pose only and its
// built flags must start at 0.
const IkPose& ik_pose_variant(IkPoseVariants& v, const IkModel& model, const IkPose& pose, int space) {
  if (space == 0) return pose;
  IkPose& P = v.pose[space - 1];
  if (v.built[space - 1] != 0) return P;
  v.built[space - 1] = 1;
  P = pose;
  std::memset(P.root, 0, sizeof P.root);
  // Parents must precede children, since each joint reads its parent's rebuilt rotation and
  // position.
  for (uint32_t j = 0; j < model.jointCount; ++j) {
    const int p = j == 0 ? -1 : model.parents[j];
    if (space == 2) {
      if (p < 0) {
        const double id[4] = {0, 0, 0, 1};
        std::memcpy(P.world_rot[j], id, sizeof id);
        for (int a = 0; a < 3; ++a) rotate_inverse(P.axes[j][a], pose.world_rot[0], pose.axes[j][a]);
      } else {
        double w[4];
        quat_mul(w, P.world_rot[p], P.local[j]);
        quat_normalize(P.world_rot[j], w);
        const JointLimit& l = model.limits[j];
        double F0[4], F[4];
        // Rotation axes hang on the parent's frame, so they are rebuilt from the new parent
        // rotation and the joint's limit frames.
        quat_mul(F0, P.world_rot[p], l.referenceRotation);
        quat_mul(F, F0, l.frameB);
        for (int a = 0; a < 3; ++a) {
          const double e[3] = {a == 0 ? 1.0 : 0.0, a == 1 ? 1.0 : 0.0, a == 2 ? 1.0 : 0.0};
          quat_rotate_vec(P.axes[j][a], F, e);
        }
      }
    }
    // Positions are summed again from the offsets instead of subtracting the root, so they do not
    // depend on where the root stands.
    if (p < 0) {
      std::memset(P.world_pos[j], 0, sizeof P.world_pos[j]);
    } else {
      double o[3];
      quat_rotate_vec(o, P.world_rot[p], model.offsets[j]);
      for (int m = 0; m < 3; ++m) P.world_pos[j][m] = P.world_pos[p][m] + o[m];
    }
  }
  return P;
}

// Picks the space in which the target's value cannot depend on the root. Equal weight sums make
// the root translation cancel in a - b, and a direction fixed to a joint makes its rotation cancel
// too. Points coded -1 do not turn with the root, which rules out space 2; fixed points and spec
// frames need the full pose.
int ik_target_space(const IkTarget& t) {
  if (t.a.frame_joint != -2 || t.b.frame_joint != -2) return 0;
  bool rooted = t.direction_joint >= 0;
  double sums[2] = {0, 0};
  const IkPointSpec* specs[2] = {&t.a, &t.b};
  for (int s = 0; s < 2; ++s) {
    for (int k = 0; k < 12; ++k) {
      const double w = specs[s]->weights[k];
      if (w > 0 && specs[s]->joints[k] == -2) return 0;
      if (w > 0 && specs[s]->joints[k] == -1) rooted = false;
      sums[s] += w;
    }
  }
  // Exact on purpose: sums of 1 and 0.9999 would leave 0.0001 of the root position in the
  // difference.
  if (!(sums[0] == sums[1])) return 0;
  return rooted ? 2 : 1;
}

void ik_point_eval_cached(const IkModel&, const IkPose& pose, const IkTargetSet& set, uint32_t spec, int space,
                          double out[3]) {
  const IkPointSpec& p = spec_of(set.entries, spec);
  if (set.cache == nullptr) {
    ik_point_eval(pose, p, out);
    return;
  }
  // The key holds no pose, so the pose must be the one the current epoch stands for.
  IkCacheSlot& slot = ik_cache_slot(*set.cache, spec, static_cast<uint8_t>(space));
  if (slot.point_valid != 0) {
    ++set.cache->point_hits;
  } else {
    ik_point_eval(pose, p, slot.point);
    slot.point_valid = 1;
    ++set.cache->point_misses;
  }
  std::memcpy(out, slot.point, sizeof slot.point);
}

void ik_point_jacobian_cached(const IkModel& model, const IkPose& pose, const IkTargetSet& set, uint32_t spec,
                              int space, IkPointJacobian& out) {
  const IkPointSpec& p = spec_of(set.entries, spec);
  if (set.cache == nullptr) {
    ik_point_jacobian(model, pose, p, out);
    return;
  }
  IkCacheSlot& slot = ik_cache_slot(*set.cache, spec, static_cast<uint8_t>(space));
  if (slot.jacobian_valid != 0) {
    ++set.cache->jacobian_hits;
  } else {
    ik_point_jacobian(model, pose, p, slot.jacobian);
    slot.jacobian_valid = 1;
    ++set.cache->jacobian_misses;
  }
  // Copied out because the lookup for the target's other point may take over this slot.
  out = slot.jacobian;
}

void ik_target_offset(const IkModel& model, const IkPose& pose, const IkTargetSet& set, uint32_t t, IkPoseVariants& v,
                      double d[3]) {
  const int space = ik_target_space_of(set, t);
  const IkPose& V = ik_pose_variant(v, model, pose, space);
  double a[3], b[3];
  ik_point_eval_cached(model, V, set, 2 * t, space, a);
  ik_point_eval_cached(model, V, set, 2 * t + 1, space, b);
  for (int m = 0; m < 3; ++m) d[m] = a[m] - b[m];
}

void ik_target_measure(const IkPose& pose, const IkTarget& t, const IkLineRecord* line, const double d[3], double& m,
                       double g[3]) {
  const int dj = t.direction_joint;
  // Without a line the value is the component of d along the direction, which is also its gradient
  // with respect to d.
  if (line == nullptr || line->enabled == 0) {
    double n[3];
    if (dj >= 0)
      quat_rotate_vec(n, pose.world_rot[dj], t.direction);
    else
      std::memcpy(n, t.direction, sizeof n);
    m = dot3(n, d);
    std::memcpy(g, n, sizeof n);
    return;
  }
  // With a line, d is taken into the direction joint's frame and m is minus its distance from the
  // line. For d = (3, 4, 7), a line along z through the origin gives p = (3, 4, 0), m = -5 and
  // gradient (-0.6, -0.8, 0), pointing back to the line.
  double v[3];
  if (dj >= 0)
    rotate_inverse(v, pose.world_rot[dj], d);
  else
    std::memcpy(v, d, sizeof v);
  for (int k = 0; k < 3; ++k) v[k] -= line->point[k];
  const double along = dot3(v, t.direction);
  double p[3];
  for (int k = 0; k < 3; ++k) p[k] = v[k] - along * t.direction[k];
  const double h = std::sqrt(dot3(p, p));
  m = -h;
  if (h > 0) {
    const double u[3] = {-p[0] / h, -p[1] / h, -p[2] / h};
    if (dj >= 0)
      quat_rotate_vec(g, pose.world_rot[dj], u);
    else
      std::memcpy(g, u, sizeof u);
  } else {
    // On the line itself the gradient has no defined direction, and dividing by h would give NaN.
    g[0] = g[1] = g[2] = 0;
  }
}

void ik_score_targets(const IkModel& model, const IkPose& pose, const IkTargetSet& set, IkScore& score) {
  if (set.count == 0) return;
  // The pose to be scored may differ from the last one, so cached points must expire first.
  if (set.cache != nullptr) ik_cache_epoch_bump(*set.cache);
  IkPoseVariants v;
  v.built[0] = v.built[1] = 0;
  for (uint32_t i = 0; i < set.count; ++i) {
    const IkTarget& t = set.entries[i];
    const int space = ik_target_space_of(set, i);
    double d[3], m, g[3];
    ik_target_offset(model, pose, set, i, v, d);
    ik_target_measure(ik_pose_variant(v, model, pose, space), t, set.lines != nullptr ? &set.lines[i] : nullptr, d, m,
                      g);
    // Only the shortfall beyond tolerance costs. Distance 5, tolerance 1 and m = 3 leave 1; a
    // length scale of 100 makes that 0.01, and weight 0.5 adds 0.00005 to the level.
    const double c = std::max(t.distance - m - t.tolerance, 0.0) / model.lengthScale;
    score.level[t.level] += t.weight * c * c;
    // The flag is cleared here but not set, so it must hold its starting value before the call.
    if (t.weight > 0 && m < t.distance - t.tolerance) score.all_satisfied = 0;
  }
}

// An upper bound for ik_target_rows, which emits fewer rows for satisfied targets, twins and lines
// in the twin pass.
int ik_target_row_count(const IkTargetSet* set, uint32_t level) {
  if (set == nullptr) return 0;
  int rows = 0;
  for (uint32_t i = 0; i < set->count; ++i) {
    const IkTarget& t = set->entries[i];
    if (t.level != level || t.weight == 0.0) continue;
    rows += (set->lines != nullptr && set->lines[i].enabled == 1) ? 2 : 1;
  }
  return rows;
}

// Pushes the rows of one level starting at first and returns the next free row. The twin pass aims
// just inside the tolerance edge and gives each pair or line at most one row; the other pass aims
// at the exact distance and gives a line two. Cached points must belong to this pose.
int ik_target_rows(const IkModel& model, const IkPose& pose, const IkTargetSet& set, uint32_t level, IkWorkBuffer& wb,
                   int first) {
  const int n = static_cast<int>(model.jointCount);
  const int nv = 3 * n + 3;
  const bool twin_pass = wb.twin_pass != 0;
  const double inf = std::numeric_limits<double>::infinity();
  IkPoseVariants v;
  v.built[0] = v.built[1] = 0;
  int r = first;
  for (uint32_t i = 0; i < set.count; ++i) {
    const IkTarget& t = set.entries[i];
    if (t.level != level || t.weight == 0.0) continue;
    const uint8_t mark = set.twin_marks != nullptr ? set.twin_marks[i] : 0;
    if (twin_pass && mark == 2) continue;
    const int space = ik_target_space_of(set, i);
    const IkPose& V = ik_pose_variant(v, model, pose, space);
    const IkLineRecord* lr = set.lines != nullptr ? &set.lines[i] : nullptr;
    double d[3], m, g[3];
    ik_target_offset(model, pose, set, i, v, d);
    ik_target_measure(V, t, lr, d, m, g);
    const bool line = lr != nullptr && lr->enabled == 1;
    const int dj = t.direction_joint;
    int count = 1;
    double dirs[2][3], f[2];
    std::memcpy(dirs[0], g, sizeof dirs[0]);
    if (line && !twin_pass) {
      // -m is the distance from the line, so a target strictly inside the tolerance radius needs
      // no row.
      if (t.tolerance > -m) continue;
      count = 2;
      const double* nd = t.direction;
      // Chooses a helper axis well away from the direction, so the cross product keeps a length of
      // at least 0.6. Direction (1, 0, 0) takes y and yields z and -y as the two perpendiculars.
      const double ax[3] = {std::fabs(nd[0]) < 0.8 ? 1.0 : 0.0, std::fabs(nd[0]) < 0.8 ? 0.0 : 1.0, 0.0};
      double e[2][3];
      cross3(e[0], nd, ax);
      vec3_normalize_or_fail(e[0]);
      cross3(e[1], nd, e[0]);
      vec3_normalize_or_fail(e[1]);
      double lv[3];
      if (dj >= 0)
        rotate_inverse(lv, V.world_rot[dj], d);
      else
        std::memcpy(lv, d, sizeof lv);
      for (int k = 0; k < 3; ++k) lv[k] -= lr->point[k];
      for (int k = 0; k < 2; ++k) {
        if (dj >= 0)
          quat_rotate_vec(dirs[k], V.world_rot[dj], e[k]);
        else
          std::memcpy(dirs[k], e[k], sizeof dirs[k]);
        // Aims at the line itself along each perpendicular, not at the edge of the tolerance.
        f[k] = -dot3(e[k], lv);
      }
    } else if (line) {
      if (t.tolerance > -m) continue;
      // One step of nextafter past the edge, so rounding does not leave the result just outside.
      // Tolerance 1 and m = -5 give a residual of about 4.
      f[0] = std::nextafter(-t.tolerance, 0.0) - m;
    } else if (twin_pass && mark == 1) {
      // One row stands for both limits and aims at the nearer edge. With distance 5 and tolerance
      // 1, m = 8 gives about 6 - 8 = -2 and m = 2 gives about 4 - 2 = 2. Exactly on an edge the
      // row stays with residual 0.
      const double f0 = t.distance - m;
      if (t.tolerance > std::fabs(f0)) continue;
      f[0] = t.tolerance < std::fabs(f0) ? std::nextafter(t.distance - std::copysign(t.tolerance, f0), t.distance) - m
                                         : 0.0;
    } else if (twin_pass) {
      const double f0 = t.distance - m;
      if (f0 < t.tolerance) continue;
      f[0] = std::nextafter(t.distance - t.tolerance, inf) - m;
    } else {
      // The row stays until m is past distance by more than the tolerance, so the residual can be
      // negative: with distance 5 and tolerance 1, m = 5.5 gives -0.5 and m = 6.5 gives no row.
      if (m > t.distance + t.tolerance) continue;
      f[0] = t.distance - m;
    }
    IkPointJacobian ja, jb;
    ik_point_jacobian_cached(model, V, set, 2 * i, space, ja);
    ik_point_jacobian_cached(model, V, set, 2 * i + 1, space, jb);
    // The square root makes the squared row residual carry the same weight and length scale as the
    // score.
    const double w = std::sqrt(t.weight) / model.lengthScale;
    for (int k = 0; k < count; ++k) {
      const double* D = dirs[k];
      double row[kIkVars] = {};
      for (int u = 0; u < nv; ++u) {
        const double diff[3] = {ja.d[u][0] - jb.d[u][0], ja.d[u][1] - jb.d[u][1], ja.d[u][2] - jb.d[u][2]};
        double value = dot3(diff, D);
        // Ancestors of the direction joint also turn the direction, which adds (axis x D) . d. The
        // line's point is constant in that joint's frame, so plain d is right here.
        if (u < 3 * n && dj >= 0 && (V.ancestors[dj] >> (u / 3) & 1u)) {
          double c[3];
          cross3(c, V.axes[u / 3][u % 3], D);
          value += dot3(c, d);
        }
        // Columns are scaled per variable while the residual is not, so a solution of these rows
        // is in scaled variables.
        row[u] = value * w * wb.scale[u];
      }
      ik_row_push(wb, r, row, w * f[k], nv);
      ++r;
    }
  }
  return r;
}

}  // namespace plimo::native_solver
