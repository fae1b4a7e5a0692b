/*
 * Solves inverse kinematics by repeated damped least-squares steps over up to four priority
 * levels, each level free to move only where the earlier ones leave room. A pose is turned into
 * world transforms and axes, these into error rows, and the rows into a direction in a work
 * buffer; limits and tolerances that the direction would cross are added and the step is solved
 * again. A line search applies the direction at shrinking lengths and keeps a pose only when its
 * score, compared level by level, gets better. The work buffer carries the direction, the
 * orthonormal basis of used directions, the variable scales and the held tolerance directions
 * between these steps, so the order of calls matters. World data must be refreshed after each
 * change to local rotations or the root, before scoring or building rows.
 */
#include "solver_ik.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "solver_checks.hpp"
#include "solver_ik_targets.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"

namespace plimo::native_solver {
namespace {

double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double len3(const double a[3]) { return std::sqrt(dot3(a, a)); }
void cross3(double out[3], const double a[3], const double b[3]) {
  const double r[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  std::memcpy(out, r, sizeof r);
}
// Gives the inverse only for a unit quaternion, stored with the scalar part last; nothing here
// divides by the length.
void conj4(double out[4], const double q[4]) {
  out[0] = -q[0];
  out[1] = -q[1];
  out[2] = -q[2];
  out[3] = q[3];
}
// The test is exact on purpose: an all-zero entry in tolerance_dirs marks a contact component that
// is not held at its tolerance border.
bool zero3(const double v[3]) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }
// Variables are laid out as three rotation components per joint, then three root translation
// components starting at index 3 * jointCount. The row, scale and direction arrays all share this
// layout.
int vars(const IkModel& m) { return 3 * static_cast<int>(m.jointCount) + 3; }
const double* frame_a(const JointLimit& l) { return l.referenceRotation; }

// Rotation vector of a x b^-1, with the sign rule of quat_to_rotvec.
void rotvec_between(double out[3], const double a[4], const double b[4]) {
  double bc[4], q[4];
  conj4(bc, b);
  quat_mul(q, a, bc);
  quat_to_rotvec(out, q);
}

// frameA x frameB, the frame of a joint's variables before its parent.
void limit_frame(double out[4], const JointLimit& l) { quat_mul(out, frame_a(l), l.frameB); }

// normalise(frameA x frameB x q x frameB^-1): a rotation in the limit frame back to a local one.
void from_limit_frame(double out[4], const JointLimit& l, const double q[4]) {
  double f[4], t[4], t2[4], bc[4];
  limit_frame(f, l);
  quat_mul(t, f, q);
  conj4(bc, l.frameB);
  quat_mul(t2, t, bc);
  quat_normalize(out, t2);
}

double dot_n(const double* a, const double* b, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Indices come out in ascending order, which the lower-triangle update in row_accumulate relies
// on. They are stored in eight bits, so n must not go past 256. With sparse off, every index is
// listed, zeros included.
void make_list(IkIndexList& list, const double* row, int n, bool sparse) {
  list.count = 0;
  for (int i = 0; i < n; ++i)
    if (!sparse || row[i] != 0.0) list.index[list.count++] = static_cast<uint8_t>(i);
}

// Removes the part of p along row, which must have unit length because nothing is divided here.
// For p = (3, 4) and row = (1, 0) the product is 3 and p becomes (0, 4).
void project_out_sparse(double* p, const double* row, const IkIndexList& list) {
  double s = 0;
  for (int k = 0; k < list.count; ++k) s += p[list.index[k]] * row[list.index[k]];
  if (s != 0.0)
    for (int k = 0; k < list.count; ++k) p[list.index[k]] -= s * row[list.index[k]];
}

// Every basis row keeps the list of its non-zero entries, so the projection skips only exact
// zeros and gives the dense result.
void project_out(double* p, const IkWorkBuffer& wb, int /*n*/) {
  // The second pass removes what rounding leaves after the first. Without it, nearly dependent
  // rows would keep a small part along earlier levels and disturb them.
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < wb.constraint_count; ++i) project_out_sparse(p, wb.basis[i], wb.lists[i]);
}

// The extension starts from a copy of the basis. New rows of the level go into the copy while
// wb.basis still describes just the earlier levels, and level_solve copies the result back at the
// end.
void reset_extension(IkWorkBuffer& wb) {
  IkWorkExtension* x = wb.extension;
  if (x == nullptr) return;
  std::memset(x->normal, 0, sizeof x->normal);
  std::memset(x->jtr, 0, sizeof x->jtr);
  std::memset(x->solution, 0, sizeof x->solution);
  std::memcpy(x->basis, wb.basis, sizeof x->basis);
  std::memcpy(x->lists, wb.lists, sizeof x->lists);
  x->basis_count = wb.constraint_count;
}

// Folds the row waiting in slot 0 into the normal equations, so a level can have more rows than
// the level arrays hold. Without an extension it does nothing, and the rows stay in their own
// slots for level_solve.
void row_accumulate(IkWorkBuffer& wb, int n) {
  IkWorkExtension* x = wb.extension;
  if (x == nullptr) return;
  double v[kIkVars];
  std::memcpy(v, wb.level_rows[0], sizeof v);
  project_out(v, wb, n);
  // The remaining error is taken with the unprojected row, because the motion chosen by earlier
  // levels already changes this row's value and must be counted.
  const double e = wb.rhs[0] - dot_n(wb.level_rows[0], wb.direction, n);
  IkIndexList list;
  make_list(list, v, n, wb.sparse != 0);
  for (int j = 0; j < list.count; ++j) {
    const int h = list.index[j];
    x->jtr[h] += v[h] * e;
    // Only the lower triangle is filled: the list ascends, so index[k] is never above h. The
    // factorisation in level_solve reads no other part.
    for (int k = 0; k <= j; ++k) x->normal[h][list.index[k]] += v[h] * v[list.index[k]];
  }
  // This projects against the extension's own basis, which also holds the rows this level has
  // already added, so that the new basis row is orthogonal to all of them.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < x->basis_count; ++i) {
      if (wb.sparse != 0) {
        project_out_sparse(v, x->basis[i], x->lists[i]);
      } else {
        const double s = dot_n(v, x->basis[i], n);
        for (int u = 0; u < n; ++u) v[u] -= s * x->basis[i][u];
      }
    }
  }
  const double norm = std::sqrt(dot_n(v, v, n));
  // A remainder this short means the row depends on earlier ones; dividing by it would turn
  // rounding noise into a basis direction. A basis of n rows already spans every variable, so no
  // more are added.
  if (norm > 1e-9 && x->basis_count < n) {
    double* row = x->basis[x->basis_count];
    std::memset(row, 0, sizeof(double) * kIkVars);
    for (int u = 0; u < n; ++u) row[u] = v[u] / norm;
    make_list(x->lists[x->basis_count], row, n, true);
    ++x->basis_count;
  }
}

// Adds one level's damped least-squares step to the direction and then closes the directions it
// used to later levels. With an extension it solves the n by n normal equations; otherwise it
// solves a k by k system over the rows, which is smaller for short levels. Both describe the same
// damped problem.
void level_solve(IkWorkBuffer& wb, int k, int n, double damping) {
  const double d2 = damping * damping;
  if (IkWorkExtension* x = wb.extension) {
    // The matrix is factorised in place into its lower Cholesky factor, so the sums are lost
    // afterwards and reset_extension must run before the next level.
    auto& A = x->normal;
    for (int r = 0; r < n; ++r) {
      for (int l = 0; l <= r; ++l) {
        double s = A[r][l] + (r == l ? d2 : 0.0);
        for (int m = 0; m < l; ++m) s -= A[r][m] * A[l][m];
        if (r == l)
          A[r][r] = std::sqrt(std::max(1e-20, s));
        else
          A[r][l] = s / A[l][l];
      }
    }
    // Forward substitution with the factor comes first, then backward substitution with its
    // transpose. Both run in the same array, since each step reads only entries already finished.
    double* z = x->solution;
    for (int m = 0; m < n; ++m) {
      double s = x->jtr[m];
      for (int j = 0; j < m; ++j) s -= A[m][j] * z[j];
      z[m] = s / A[m][m];
    }
    for (int m = n - 1; m >= 0; --m) {
      double s = z[m];
      for (int j = m + 1; j < n; ++j) s -= A[j][m] * z[j];
      z[m] = s / A[m][m];
    }
    // Must run while wb.basis still holds only the earlier levels. After the copy below, the same
    // projection would remove this level's own motion.
    project_out(z, wb, n);
    for (int u = 0; u < n; ++u) wb.direction[u] += z[u];
    std::memcpy(wb.basis, x->basis, sizeof wb.basis);
    std::memcpy(wb.lists, x->lists, sizeof wb.lists);
    wb.constraint_count = x->basis_count;
    return;
  }
  // Each row goes through the same sequence of projections as alone; the rows take turns per
  // basis row so their independent sums overlap.
  for (int r = 0; r < k; ++r) {
    std::memcpy(wb.projected[r], wb.level_rows[r], sizeof wb.projected[r]);
    // What earlier levels already achieve for this row is subtracted, so the level solves only for
    // the rest of its error.
    wb.rhs[r] -= dot_n(wb.level_rows[r], wb.direction, n);
  }
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < wb.constraint_count; ++i)
      for (int r = 0; r < k; ++r) project_out_sparse(wb.projected[r], wb.basis[i], wb.lists[i]);
  auto& G = wb.gram;
  // The level's rows touch few variables; their products skip only exact zeros.
  for (int l = 0; l < k; ++l) {
    IkIndexList list;
    make_list(list, wb.projected[l], n, true);
    // Builds the product of the projected rows and factorises it in the same sweep. Entry (l, q)
    // needs only row q and the earlier entries of row l, which are finished by then. The damping
    // goes on the diagonal, and the floor of 1e-20 keeps the root and later divisions defined when
    // rows are dependent.
    for (int q = 0; q <= l; ++q) {
      double g = 0;
      for (int i = 0; i < list.count; ++i) g += wb.projected[l][list.index[i]] * wb.projected[q][list.index[i]];
      g += l == q ? d2 : 0.0;
      for (int m = 0; m < q; ++m) g -= G[l][m] * G[q][m];
      if (l == q)
        G[l][l] = std::sqrt(std::max(1e-20, g));
      else
        G[l][q] = g / G[q][q];
    }
  }
  double* y = wb.solution;
  for (int m = 0; m < k; ++m) {
    double s = wb.rhs[m];
    for (int j = 0; j < m; ++j) s -= G[m][j] * y[j];
    y[m] = s / G[m][m];
  }
  for (int m = k - 1; m >= 0; --m) {
    double s = y[m];
    for (int j = m + 1; j < k; ++j) s -= G[j][m] * y[j];
    y[m] = s / G[m][m];
  }
  // The step is a combination of projected rows, each orthogonal to the earlier basis, so it
  // leaves the earlier levels' rows as they were.
  for (int u = 0; u < n; ++u) {
    double s = 0;
    for (int r = 0; r < k; ++r) s += wb.projected[r][u] * y[r];
    wb.direction[u] += s;
  }
  // The basis grows inside the loop, so each row is also made orthogonal to the rows of its own
  // level added just before it. Dependent rows fall under the length test and add nothing.
  for (int r = 0; r < k && wb.constraint_count < n; ++r) {
    double v[kIkVars] = {};
    std::memcpy(v, wb.projected[r], sizeof v);
    project_out(v, wb, n);
    const double norm = std::sqrt(dot_n(v, v, n));
    if (norm > 1e-9) {
      double* row = wb.basis[wb.constraint_count];
      std::memset(row, 0, sizeof(double) * kIkVars);
      for (int u = 0; u < n; ++u) row[u] = v[u] / norm;
      make_list(wb.lists[wb.constraint_count], row, n, true);
      ++wb.constraint_count;
    }
  }
}

// Appends one row held in level row (extension ? 0 : r); the caller has filled it.
double* next_row(IkWorkBuffer& wb, int r) {
  // With an extension every row uses slot 0, so the caller must fill the row, set its right side
  // and call row_accumulate before asking for the next one; otherwise the earlier row is wiped.
  double* row = wb.level_rows[wb.extension != nullptr ? 0 : r];
  std::memset(row, 0, sizeof(double) * kIkVars);
  return row;
}
double& next_rhs(IkWorkBuffer& wb, int r) { return wb.rhs[wb.extension != nullptr ? 0 : r]; }

// Adds three rows per masked joint that pull it back to its start rotation, and three for the root
// if asked, then returns the new row count. An empty mask returns at once, without root rows even
// when root is true. The difference is measured in the limit frame, where a variable turns the
// joint directly, so each row has a single entry. Root rows are divided by lengthScale to make
// them comparable with angles.
int hold_rows(const IkModel& model, const IkReference& ref, const IkPose& pose, IkWorkBuffer& wb, int first, double x,
              uint32_t mask, bool root) {
  if (mask == 0) return first;
  const int nv = vars(model);
  int r = first;
  for (uint32_t i = 0; i < model.jointCount; ++i) {
    if ((mask >> i & 1u) == 0) continue;
    const JointLimit& l = model.limits[i];
    double c[4], rv[3];
    quat_relative_in_frame(c, pose.local[i], frame_a(l), l.frameB);
    rotvec_between(rv, ref.start_limit[i], c);
    for (int k = 0; k < 3; ++k) {
      double* row = next_row(wb, r);
      row[3 * i + k] = x * wb.scale[3 * i + k];
      next_rhs(wb, r) = rv[k] * x;
      row_accumulate(wb, nv);
      ++r;
    }
  }
  if (root) {
    const int n = static_cast<int>(model.jointCount);
    for (int k = 0; k < 3; ++k) {
      double* row = next_row(wb, r);
      row[3 * n + k] = x * wb.scale[3 * n + k] / model.lengthScale;
      next_rhs(wb, r) = (ref.start.root[k] - pose.root[k]) * x / model.lengthScale;
      row_accumulate(wb, nv);
      ++r;
    }
  }
  return r;
}

int popcount(uint32_t m) { return __builtin_popcount(m); }

bool contact_weight(const IkContact& c, int comp) {
  return (comp == 0 ? c.positionWeight : c.orientationWeight) != 0.0;
}

// Computes one full step for a fixed set of limit rows and held tolerances. The limit rows must be
// orthonormal: they go straight into the basis, so no level can move along them. Levels 0 to mode
// follow in order, then the hold rows if they form a level of their own, then the pull to the rest
// and start poses in whatever freedom remains, and last the cap on the step length.
void step_levels(const IkModel& model, const IkPose& pose, const IkReference& ref, IkWorkBuffer& wb,
                 const IkTargetSet* targets, uint32_t mode, bool flag, const double (*limit_rows)[kIkVars],
                 int limit_count) {
  const int nv = vars(model);
  const int nj = static_cast<int>(model.jointCount);
  wb.constraint_count = limit_count;
  std::memset(wb.direction, 0, sizeof wb.direction);
  for (int r = 0; r < limit_count; ++r) {
    std::memcpy(wb.basis[r], limit_rows[r], sizeof wb.basis[r]);
    make_list(wb.lists[r], wb.basis[r], nv, true);
  }
  if (targets != nullptr && targets->cache != nullptr) ik_cache_epoch_bump(*targets->cache);
  const bool hold_start = targets != nullptr && targets->hold_start != 0;
  // The hold joints take part in a full step, or from level 1 up when hold_start is set. In the
  // second case their rows join level 1; otherwise they are solved after all levels.
  const uint32_t H = (flag || (hold_start && mode >= 1)) ? ref.hold_mask : 0u;

  // A level that counts more rows than the level arrays hold is folded row by row into the
  // extension's normal equations instead.
  IkWorkExtension* const attached = wb.extension;
  // An upper bound on rows per level, since contacts inside their tolerance may add none. A
  // contact with both weights counts 6. If one level is too large, the extension serves every
  // level of this call.
  int most = 0;
  for (uint32_t C = 0; C <= mode; ++C) {
    int count = 0;
    for (uint32_t i = 0; i < model.contactCount; ++i)
      if (model.contacts[i].kind == C)
        count += 3 * (contact_weight(model.contacts[i], 0) + contact_weight(model.contacts[i], 1));
    if (hold_start && C == 1 && H != 0) count += 3 * popcount(H) + 3;
    count += 3 * popcount(ref.level_hold[C]);
    count += ik_target_row_count(targets, C);
    most = std::max(most, count);
  }
  if (H != 0 && !hold_start) most = std::max(most, 3 * popcount(H) + 3);
  if (most > kIkLevelRows && wb.extension == nullptr) wb.extension = &wb.reserve;

  const double sw = std::sqrt(model.holdWeight);
  for (uint32_t C = 0; C <= mode; ++C) {
    reset_extension(wb);
    int n = 0;
    for (uint32_t i = 0; i < model.contactCount; ++i) {
      const IkContact& ct = model.contacts[i];
      if (ct.kind != C) continue;
      for (int comp = 0; comp < 2; ++comp) {
        if (!contact_weight(ct, comp)) continue;
        const IkContactRow& rec = wb.contact_rows[2 * i + comp];
        const double* t = wb.tolerance_dirs[2 * i + comp];
        double d[3] = {0, 0, 0}, L;
        bool held = false;
        // Inside its tolerance a contact adds no rows, unless tolerance_fix has stored a direction
        // for it. It is then held along that direction alone, with L = 0 dropping the sideways
        // part.
        if (wb.relaxed == 0 && rec.norm <= rec.tolerance) {
          if (zero3(t)) continue;
          held = true;
          std::memcpy(d, t, sizeof d);
          L = 0.0;
        } else {
          if (rec.norm != 0.0)
            for (int m = 0; m < 3; ++m) d[m] = rec.e[m] / rec.norm;
          // L is the share of the error beyond the tolerance: an error of 5 with tolerance 1 gives
          // 0.8, so the right side has length 4 before weighting. The relaxed mode uses 1 and aims
          // at the target itself instead of the border.
          L = wb.relaxed != 0 ? 1.0 : (rec.norm - rec.tolerance) / rec.norm;
        }
        const int J = ct.joint;
        double rows3[3][kIkVars] = {};
        // A contact moves only with the joints on its own chain, found by u / 3 in the ancestor
        // mask, and its position also with the root. Skipping the other columns keeps the row
        // sparse.
        for (int u = 0; u < nv; ++u) {
          const bool joint_var = u < 3 * nj && (pose.ancestors[J] >> (u / 3) & 1u);
          const bool root_var = u >= 3 * nj && comp == 0;
          if (!joint_var && !root_var) continue;
          const double* c = rec.jac[u];
          const double dc = dot3(d, c);
          // This is the derivative of the shortened error vector: the part across d shrinks with
          // L, while the part along d keeps its full size. The scale changes the column to the
          // solver's scaled variables.
          for (int m = 0; m < 3; ++m) rows3[m][u] = rec.weight * (L * c[m] + (1 - L) * dc * d[m]) * wb.scale[u];
        }
        const double de = dot3(d, rec.e);
        for (int m = 0; m < 3; ++m) {
          double* row = next_row(wb, n);
          std::memcpy(row, rows3[m], sizeof rows3[m]);
          // For a held contact the step aims to bring the error along d to exactly the tolerance,
          // so the right side is the excess de - tolerance, which is negative when the contact is
          // still inside.
          next_rhs(wb, n) = held ? rec.weight * ((de - rec.tolerance) * d[m]) : rec.weight * L * rec.e[m];
          row_accumulate(wb, nv);
          ++n;
        }
      }
    }
    if (hold_start && C == 1) n = hold_rows(model, ref, pose, wb, n, sw, H, true);
    n = hold_rows(model, ref, pose, wb, n, sw, ref.level_hold[C], false);
    if (targets != nullptr && targets->count != 0) n = ik_target_rows(model, pose, *targets, C, wb, n);
    if (n > 0) level_solve(wb, n, nv, model.damping);
  }
  // Here the hold rows come after every other level with weight 1, so they use only the freedom
  // left by contacts and targets.
  if (H != 0 && !hold_start) {
    reset_extension(wb);
    const int n = hold_rows(model, ref, pose, wb, 0, 1.0, H, true);
    level_solve(wb, n, nv, model.damping);
  }
  // Holds the pull toward the start and rest rotations, weighted per joint. It stays zero without
  // the flag, so the repair and level-0 solves move for their levels alone.
  double b[kIkVars] = {};
  if (flag) {
    for (int j = 0; j < nj; ++j) {
      const JointLimit& l = model.limits[j];
      double c[4], p[3], s[3];
      quat_relative_in_frame(c, pose.local[j], frame_a(l), l.frameB);
      rotvec_between(p, ref.rest_limit[j], c);
      rotvec_between(s, ref.start_limit[j], c);
      for (int m = 0; m < 3; ++m) b[3 * j + m] = (model.holdWeight * s[m] + l.restWeight * p[m]) * wb.scale[3 * j + m];
    }
    for (int m = 0; m < 3; ++m)
      b[3 * nj + m] = model.holdWeight * (ref.start.root[m] - pose.root[m]) * wb.scale[3 * nj + m];
  }
  // Projecting against the full basis keeps this pull out of every direction a level or limit has
  // used.
  project_out(b, wb, nv);
  for (int u = 0; u < nv; ++u) wb.direction[u] += b[u];
  // One factor shortens the whole step, so its direction is kept. If a joint would turn 0.4 with a
  // limit of 0.1, every variable is multiplied by 0.25. The last round, j = nj, checks the root
  // against the translation limit.
  double f = 1.0;
  for (int j = 0; j <= nj; ++j) {
    double v[3];
    for (int m = 0; m < 3; ++m) v[m] = wb.scale[3 * j + m] * wb.direction[3 * j + m];
    const double r = len3(v);
    const double limit = j < nj ? model.maxRotationStep : model.maxTranslationStep;
    if (r > limit) f = std::min(f, limit / r);
  }
  for (int u = 0; u < nv; ++u) wb.direction[u] *= f;
  // The reserve is in use for this call only. Left attached, it would change where the next
  // caller's rows are stored.
  wb.extension = attached;
}

// Predicts the contact's error after the step from its linear rows, without moving the pose. The
// root part is left out for orientation, since a translation does not turn the joint.
void contact_predict(double r[3], const IkModel& model, const IkPose& pose, const IkWorkBuffer& wb,
                     const IkContactRow& rec, int contact, bool orientation) {
  const int nj = static_cast<int>(model.jointCount);
  std::memcpy(r, rec.e, sizeof(double) * 3);
  const uint32_t anc = pose.ancestors[model.contacts[contact].joint];
  for (int k = 0; k < nj; ++k) {
    if ((anc >> k & 1u) == 0) continue;
    for (int a = 0; a < 3; ++a) {
      const int u = 3 * k + a;
      for (int m = 0; m < 3; ++m) r[m] -= rec.jac[u][m] * wb.scale[u] * wb.direction[u];
    }
  }
  if (!orientation)
    for (int m = 0; m < 3; ++m) r[m] -= wb.scale[3 * nj + m] * wb.direction[3 * nj + m];
}

// Contacts inside their tolerance had no say in the step and may be pushed out by it. Each one
// predicted to leave gets its predicted error direction stored, and the step is solved again with
// it held at the border. This repeats up to four times, because holding one contact can push out
// another. The excluded row is the one tolerance_release_search has just let go, which must not be
// caught again; -1 excludes none.
void tolerance_fix(const IkModel& model, const IkPose& pose, const IkReference& ref, IkWorkBuffer& wb,
                   const IkTargetSet* targets, uint32_t mode, bool flag, const double (*limit_rows)[kIkVars],
                   int limit_count, int excluded) {
  for (int round = 0; round < 4; ++round) {
    bool changed = false;
    for (uint32_t i = 0; i < model.contactCount; ++i) {
      const IkContact& ct = model.contacts[i];
      if (ct.kind > mode) continue;
      for (int comp = 0; comp < 2; ++comp) {
        const int row = 2 * static_cast<int>(i) + comp;
        if (row == excluded || !contact_weight(ct, comp)) continue;
        // A rotation between two orientations never needs more than pi, so such a tolerance admits
        // every orientation and needs no guard.
        if (comp == 1 && !(ct.angleTolerance < M_PI)) continue;
        const IkContactRow& rec = wb.contact_rows[row];
        if (!(rec.norm <= rec.tolerance)) continue;
        double r[3];
        contact_predict(r, model, pose, wb, rec, static_cast<int>(i), comp == 1);
        const double h = len3(r);
        if (!(h > rec.tolerance)) continue;
        double u[3] = {r[0] / h, r[1] / h, r[2] / h}, diff[3];
        for (int m = 0; m < 3; ++m) diff[m] = u[m] - wb.tolerance_dirs[row][m];
        // Compared with the stored direction, so a contact already held the same way does not
        // trigger another solve.
        if (len3(diff) > 1e-9) {
          std::memcpy(wb.tolerance_dirs[row], u, sizeof u);
          changed = true;
        }
      }
    }
    if (!changed) return;
    step_levels(model, pose, ref, wb, targets, mode, flag, limit_rows, limit_count);
  }
}

// Angles of a rotation against its limit without clamping it.
void measure(JointLimitClampResult& res, const JointLimit& l, const double q[4]) {
  JointLimit copy = l;
  copy.kind = 0;
  double t[4] = {q[0], q[1], q[2], q[3]};
  joint_limit_clamp(res, copy, t);
}

// State shared by the limit scans of one ik_direction call. The active count grows across scans,
// the counter restarts with each scan, and candidates are recorded in the first scan only.
struct ScanContext {
  IkWorkBuffer* wb;
  int nv;
  int active;
  int counter;
  int candidates;
  bool record;
};

// Takes the outward gradient of a touched limit; the step must not have a positive product with
// it. The row becomes active only if the current direction would cross the limit, and is made
// orthonormal first, as step_levels requires.
void limit_row_add(ScanContext& s, int joint, const double g[3]) {
  IkWorkBuffer& wb = *s.wb;
  IkLimitScratch& ls = wb.limits;
  double row[kIkVars] = {};
  for (int i = 0; i < 3; ++i) row[3 * joint + i] = wb.scale[3 * joint + i] * g[i];
  // Numbers follow scan order. The pose does not change between scans, so the same limit gets the
  // same number each time, and origin can lead from an active row back to its recorded gradient.
  // Numbers past the candidate space have no record.
  const int number = s.counter++;
  if (s.record && s.candidates < kIkCandidates) std::memcpy(ls.candidates[s.candidates++], row, sizeof row);
  if (dot_n(row, wb.direction, s.nv) <= 1e-12) return;
  if (s.active >= s.nv) return;
  for (int pass = 0; pass < 2; ++pass)
    for (int a = 0; a < s.active; ++a) {
      const double c = dot_n(row, ls.active[a], s.nv);
      for (int u = 0; u < s.nv; ++u) row[u] -= c * ls.active[a][u];
    }
  const double norm = std::sqrt(dot_n(row, row, s.nv));
  if (norm >= 1e-9) {
    ls.origin[s.active] = number;
    for (int u = 0; u < kIkVars; ++u) ls.active[s.active][u] = row[u] / norm;
    ++s.active;
  }
}

// An active limit is kept as an equality, which also stops the joint from moving back inside. This
// leaves out one active limit at a time, solves with the others, and accepts the first direction
// that moves away from the dropped limit while crossing none of the recorded ones. It overwrites
// the buffer's direction and tolerance directions, so the caller must save them.
bool limit_drop_search(const IkModel& model, const IkPose& pose, const IkReference& ref, IkWorkBuffer& wb,
                       const IkTargetSet* targets, uint32_t mode, bool flag, int candidates, int active,
                       double out[kIkVars]) {
  const int nv = vars(model);
  IkLimitScratch& ls = wb.limits;
  // With a single active limit, dropping it leads back to the unlimited step, which the first scan
  // already found to cross that limit.
  if (active <= 1) return false;
  for (int d = 0; d < active; ++d) {
    int count = 0;
    for (int a = 0; a < active; ++a) {
      if (a == d || ls.origin[a] >= candidates) continue;
      // The remaining rows are rebuilt from their recorded gradients, because the active rows were
      // made orthogonal to the one being dropped and would still depend on it.
      double row[kIkVars];
      std::memcpy(row, ls.candidates[ls.origin[a]], sizeof row);
      for (int pass = 0; pass < 2; ++pass)
        for (int t = 0; t < count; ++t) {
          const double c = dot_n(row, ls.set[t], nv);
          for (int u = 0; u < nv; ++u) row[u] -= c * ls.set[t][u];
        }
      const double norm = std::sqrt(dot_n(row, row, nv));
      if (norm >= 1e-9) {
        for (int u = 0; u < kIkVars; ++u) ls.set[count][u] = row[u] / norm;
        ++count;
      }
    }
    ik_step_solve(model, pose, ref, wb, targets, mode, flag, ls.set, count);
    bool finite = true;
    for (int u = 0; u < nv; ++u) finite = finite && std::isfinite(wb.direction[u]);
    if (!finite || ls.origin[d] >= candidates) continue;
    // The recorded gradient points outward, so a clearly negative product means the joint leaves
    // the limit inward. Zero would only repeat the held step.
    const double s = dot_n(wb.direction, ls.candidates[ls.origin[d]], nv);
    if (!(s < -1e-12)) continue;
    bool all = true;
    for (int c = 0; c < candidates && all; ++c) all = dot_n(ls.candidates[c], wb.direction, nv) <= 1e-12;
    if (all) {
      std::memcpy(out, wb.direction, sizeof(double) * kIkVars);
      return true;
    }
  }
  return false;
}

// Does for held tolerances what limit_drop_search does for limits: frees one contact component at
// a time, solves again and offers each usable direction to the callback until one is accepted.
// Needs contacts held by the last solve and returns false if there are none or in relaxed mode.
// The buffer's direction and tolerance directions are put back before returning.
bool tolerance_release_search(const IkModel& model, const IkPose& pose, const IkReference& ref, IkWorkBuffer& wb,
                              const IkTargetSet* targets, uint32_t mode, bool flag, int active,
                              IkDirectionCallback callback, void* context) {
  IkLimitScratch& ls = wb.limits;
  std::memcpy(ls.release_direction, wb.direction, sizeof ls.release_direction);
  std::memcpy(ls.release_tolerance, wb.tolerance_dirs, sizeof ls.release_tolerance);
  bool any = false;
  for (int j = 0; j < 2 * kIkContacts; ++j) any = any || !zero3(ls.release_tolerance[j]);
  bool verdict = false;
  if (wb.relaxed == 0 && any) {
    const int nv = vars(model);
    ik_contact_rows(wb.contact_rows, model, pose, mode);
    for (int j = 0; j < 2 * static_cast<int>(model.contactCount) && !verdict; ++j) {
      if (zero3(ls.release_tolerance[j])) continue;
      // Every trial starts from the saved set, since tolerance_fix may have added or turned
      // directions in the trial before.
      std::memcpy(wb.tolerance_dirs, ls.release_tolerance, sizeof wb.tolerance_dirs);
      std::memset(wb.tolerance_dirs[j], 0, sizeof wb.tolerance_dirs[j]);
      step_levels(model, pose, ref, wb, targets, mode, flag, ls.active, active);
      tolerance_fix(model, pose, ref, wb, targets, mode, flag, ls.active, active, j);
      bool ok = true;
      for (int u = 0; u < nv; ++u) ok = ok && std::isfinite(wb.direction[u]);
      for (int l = 0; ok && l < 2 * static_cast<int>(model.contactCount); ++l) {
        const double* t = ls.release_tolerance[l];
        if (zero3(t)) continue;
        double p[3];
        contact_predict(p, model, pose, wb, wb.contact_rows[l], l / 2, (l & 1) != 0);
        const double tol = wb.contact_rows[l].tolerance;
        // S is the room left to the border along the saved direction. The freed component must
        // move strictly inside, while the others may rest on the border within a rounding margin
        // of 1e-12 times the larger of the tolerance and 1.
        const double S = tol - dot3(t, p);
        const double U = std::max(tol, 1.0) * 1e-12;
        ok = std::isfinite(S) && (l == j ? S > U : S >= -U);
      }
      if (ok) verdict = callback(context, wb.direction);
    }
  }
  std::memcpy(wb.direction, ls.release_direction, sizeof wb.direction);
  std::memcpy(wb.tolerance_dirs, ls.release_tolerance, sizeof wb.tolerance_dirs);
  return verdict;
}

bool twins_of(const IkTargetSet* t) { return t != nullptr && t->twin_marks != nullptr; }

// Comparison of the first levels 0..last, as the level repair takes a repaired candidate.
int compare_levels(const IkScore& n, const IkScore& c, int last, bool exact) {
  // Returns 1 if n is better, -1 if c is better and 0 for a tie; the first level that differs
  // decides. In exact mode a level of exactly zero beats any other value and the margin is
  // relative. Otherwise a value of 3 has a margin of 4e-14, so smaller differences pass to the
  // next level.
  for (int l = 0; l <= last; ++l) {
    if (exact && ((n.level[l] == 0.0) != (c.level[l] == 0.0))) return n.level[l] == 0.0 ? 1 : -1;
    const double e = exact ? c.level[l] * 1e-12 : (c.level[l] + 1) * 1e-14;
    if (n.level[l] < c.level[l] - e) return 1;
    if (n.level[l] > c.level[l] + e) return -1;
  }
  return 0;
}

// Holds pointers to the locals of ik_solve, so it must not outlive the iteration that builds it.
// The two buffers must be different: one keeps the direction being searched while level_repair
// solves in the other.
struct LineSearch {
  const IkModel* model;
  const IkPose* current;
  IkWorkBuffer* a;
  const IkReference* ref;
  const IkTargetSet* const* targets;
  const uint8_t* target_weight;
  const IkScore* score;
  IkWorkBuffer* b;
  const uint8_t* twins;
  IkScore* best_score;
  IkPose* best;
  uint8_t* improved;
};

// A full step can gain on one level and lose a little on a more important one. This finds the
// first level worse than in S, solves levels 0 to that one from the candidate pose, and takes the
// first halved step that improves them. Up to six repairs run, and the candidate is left as it
// stands once no step helps. The relaxed flag is cleared at the end, since later solves must
// respect tolerances again.
void level_repair(const IkModel& model, const IkReference& ref, const IkScore& S, const IkTargetSet* targets,
                  IkWorkBuffer& wb, IkPose& P, IkScore& C) {
  const bool exact = twins_of(targets) || S.any_contact_weight != 0;
  wb.relaxed = S.any_contact_weight;
  for (int repairs = 0; repairs < 6;) {
    if (ik_score_better(C, S, exact)) break;
    int j = -1;
    for (int l = 0; l < 4 && j < 0; ++l) {
      const double e = exact ? S.level[l] * 1e-12 : (S.level[l] + 1) * 1e-14;
      if (C.level[l] > S.level[l] + e || (exact && S.level[l] == 0.0 && C.level[l] > 0.0)) j = l;
    }
    if (j < 0) break;
    // Before the first repair it checks that something after the bad level did improve. If nothing
    // did, repairing could at best return to the old score, so the solves are saved.
    if (repairs == 0 && S.any_contact_weight != 0) {
      bool gain = C.hold < S.hold - (S.hold + 1) * 1e-14 || C.rest < S.rest - (S.rest + 1) * 1e-14;
      for (int l = j + 1; l < 4 && !gain; ++l) {
        const double e = exact ? S.level[l] * 1e-12 : (S.level[l] + 1) * 1e-14;
        gain = C.level[l] < S.level[l] - e || (exact && S.level[l] != 0.0 && C.level[l] == 0.0);
      }
      if (!gain) break;
    }
    // The mode stops at the bad level and the flag is off, so later levels, hold joints and the
    // rest pull do not compete with the repair, apart from hold rows when hold_start is set.
    ik_direction(model, P, ref, wb, targets, static_cast<uint32_t>(j), false, nullptr, nullptr);
    bool accepted = false;
    for (int k = 0; k < 8 && !accepted; ++k) {
      const IkPose N = ik_step_apply(model, P, wb, std::ldexp(1.0, -k));
      const IkScore ns = ik_score_eval(model, N, ref, targets);
      if (compare_levels(ns, C, j, exact) > 0) {
        P = N;
        C = ns;
        accepted = true;
      }
    }
    if (!accepted) break;
    ++repairs;
  }
  wb.relaxed = 0;
}

// Tries lengths 1, 1/2, 1/4 down to 1/8192 and stops at the first candidate better than the
// current score. A true result therefore does not mean that best changed: an earlier pass may have
// found something better still.
bool line_search(LineSearch& ls) {
  const IkModel& model = *ls.model;
  const IkTargetSet* targets = *ls.targets;
  const bool twins = *ls.twins != 0;
  for (int k = 0; k < 14; ++k) {
    IkPose cand = ik_step_apply(model, *ls.current, *ls.a, std::ldexp(1.0, -k));
    IkScore cs = ik_score_eval(model, cand, *ls.ref, targets);
    if (*ls.target_weight != 0 || ls.score->any_contact_weight != 0)
      level_repair(model, *ls.ref, *ls.score, targets, *ls.b, cand, cs);
    if (ik_score_better(cs, *ls.score, twins)) {
      if (ik_score_better(cs, *ls.best_score, twins)) {
        *ls.best = cand;
        *ls.best_score = cs;
        *ls.improved = 1;
      }
      return true;
    }
  }
  return false;
}

// Lets ik_direction offer alternative directions: each is copied into the search buffer, where
// ik_step_apply reads it, and a true result ends the search.
bool try_direction(void* context, const double direction[kIkVars]) {
  auto* ls = static_cast<LineSearch*>(context);
  std::memcpy(ls->a->direction, direction, sizeof(double) * kIkVars);
  return line_search(*ls);
}

// Clamps a copy and stores the result. The mask bits are only set here, so they collect over all
// steps that led to the pose and travel with its copies.
void clamp_pose_joint(IkPose& pose, const JointLimit& l, int i, const double q[4]) {
  double t[4] = {q[0], q[1], q[2], q[3]};
  JointLimitClampResult res;
  joint_limit_clamp(res, l, t);
  std::memcpy(pose.local[i], t, sizeof t);
  if (res.changed != 0) pose.clamped_mask |= 1u << i;
  if (res.singular != 0) pose.singular_mask |= 1u << i;
}

bool any_kind1(const IkModel& m) {
  for (uint32_t j = 0; j < m.jointCount; ++j)
    if (m.limits[j].kind == 1) return true;
  return false;
}

// The unit test looks at the squared length, so it accepts a length error of roughly 5e-8. Values
// beyond 1e9 are refused as well as those that are not finite.
bool world_ok(const double* v, int n, bool unit) {
  double s = 0;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i]) || std::fabs(v[i]) > 1e9) return false;
    s += v[i] * v[i];
  }
  return !unit || std::fabs(s - 1.0) < 1e-7;
}

}  // namespace

// Stores the row as given, so it must already include the variable scales. The right side has to
// be set before accumulating, because the extension folds both in at once.
void ik_row_push(IkWorkBuffer& wb, int r, const double row[kIkVars], double rhs, int n) {
  std::memcpy(next_row(wb, r), row, sizeof(double) * kIkVars);
  next_rhs(wb, r) = rhs;
  row_accumulate(wb, n);
}

// Zeroed memory means no extension, relaxed mode off and no held tolerances. The caller owns the
// buffer and must release it with ik_work_buffer_destroy, as it comes from calloc.
IkWorkBuffer* ik_work_buffer_create() {
  void* p = std::calloc(1, sizeof(IkWorkBuffer));
  if (p == nullptr) return nullptr;
  auto* wb = static_cast<IkWorkBuffer*>(p);
  wb->sparse = 1;
  return wb;
}

void ik_work_buffer_destroy(IkWorkBuffer* buffer) { std::free(buffer); }

// Walks the joints once from root to leaves, so each parent must have a lower index than its
// children. Besides world transforms it refreshes the ancestor masks, which include the joint
// itself, and the world axes of the joint's variables. Scores and rows read these, so it must run
// after every change to a local rotation or the root.
void ik_pose_update(const IkModel& model, IkPose& pose) {
  for (uint32_t i = 0; i < model.jointCount; ++i) {
    const int p = model.parents[i];
    const JointLimit& l = model.limits[i];
    double F[4];
    limit_frame(F, l);
    if (i == 0 || p < 0) {
      pose.ancestors[i] = 1u << i;
      std::memcpy(pose.world_rot[i], pose.local[i], sizeof(double) * 4);
      std::memcpy(pose.world_pos[i], pose.root, sizeof(double) * 3);
    } else {
      pose.ancestors[i] = pose.ancestors[p] | 1u << i;
      double w[4], o[3];
      // Normalising at each joint keeps rounding errors from growing along the chain.
      quat_mul(w, pose.world_rot[p], pose.local[i]);
      quat_normalize(pose.world_rot[i], w);
      quat_rotate_vec(o, pose.world_rot[p], model.offsets[i]);
      for (int m = 0; m < 3; ++m) pose.world_pos[i][m] = pose.world_pos[p][m] + o[m];
      // A joint's variables act before its own rotation, so their axes turn with the parent and
      // not with the joint itself.
      double t[4];
      quat_mul(t, pose.world_rot[p], F);
      std::memcpy(F, t, sizeof t);
    }
    for (int a = 0; a < 3; ++a) {
      const double e[3] = {a == 0 ? 1.0 : 0.0, a == 1 ? 1.0 : 0.0, a == 2 ? 1.0 : 0.0};
      quat_rotate_vec(pose.axes[i][a], F, e);
    }
  }
}

// Marks each joint with two or more children together with its whole path to joint 0, then removes
// joints that have a rest weight. With parents -1, 0, 1, 1, joint 1 branches and the mask is
// joints 0 and 1. Every joint above 0 needs a valid parent, since it is used as an index.
uint32_t ik_hold_mask_branches(const IkModel& model) {
  if (model.holdWeight == 0.0) return 0;
  int children[kIkJoints] = {};
  for (uint32_t j = 1; j < model.jointCount; ++j) ++children[model.parents[j]];
  uint32_t mask = 0;
  for (uint32_t j = 0; j < model.jointCount; ++j) {
    if (children[j] < 2) continue;
    // Joint 0 ends the walk whatever its parent entry says, so the loop cannot run on from there.
    for (int k = static_cast<int>(j); k >= 0; k = k == 0 ? -1 : model.parents[k]) mask |= 1u << k;
  }
  for (uint32_t j = 0; j < model.jointCount; ++j)
    if (model.limits[j].restWeight > 0) mask &= ~(1u << j);
  return mask;
}

// Starts from the joints with a rest weight instead: for each, the nearest branching ancestor and
// its path to joint 0 are held. In a tree with parents -1, 0, 1, 1 and a rest weight on joint 3,
// joints 0 and 1 are marked. A joint with no branching ancestor adds nothing.
uint32_t ik_hold_mask_rest(const IkModel& model) {
  if (model.holdWeight == 0.0) return 0;
  int children[kIkJoints] = {};
  for (uint32_t j = 1; j < model.jointCount; ++j) ++children[model.parents[j]];
  uint32_t mask = 0;
  for (uint32_t j = 0; j < model.jointCount; ++j) {
    if (!(model.limits[j].restWeight > 0)) continue;
    for (int k = j == 0 ? -1 : model.parents[j]; k >= 0; k = k == 0 ? -1 : model.parents[k]) {
      if (children[k] < 2) continue;
      for (int a = k; a >= 0; a = a == 0 ? -1 : model.parents[a]) mask |= 1u << a;
      break;
    }
  }
  for (uint32_t j = 0; j < model.jointCount; ++j)
    if (model.limits[j].restWeight > 0) mask &= ~(1u << j);
  return mask;
}

// Freezes the poses that all later scores and hold rows compare against. Start and rest are also
// stored in the limit frame, where the solver's variables live, so that each step needs only the
// current rotation converted. The level holds start empty.
void ik_reference_build(IkReference& ref, const IkModel& model, const IkPose& pose, bool hold_start) {
  ref = IkReference{};
  ref.start = pose;
  ref.hold_mask = hold_start ? ik_hold_mask_branches(model) : ik_hold_mask_rest(model);
  for (uint32_t c = 0; c < model.jointCount; ++c) {
    const JointLimit& l = model.limits[c];
    double E[4], R[4];
    quat_from_euler(E, l.restAngles);
    quat_compose3(R, E, frame_a(l), l.frameB);
    // The rest rotation is clamped to the joint's own limit, as otherwise the rest cost would pull
    // toward a rotation the joint cannot reach.
    JointLimitClampResult res;
    joint_limit_clamp(res, l, R);
    std::memcpy(ref.rest[c], R, sizeof R);
    quat_relative_in_frame(ref.rest_limit[c], ref.rest[c], frame_a(l), l.frameB);
    quat_relative_in_frame(ref.start_limit[c], pose.local[c], frame_a(l), l.frameB);
  }
}

// Computes the costs that the rows of step_levels reduce. Errors count only beyond their
// tolerance, and distances are divided by lengthScale: a distance of 0.05 with tolerance 0.01,
// scale 2 and weight 1 gives 0.02 and a cost of 0.0004. The pose must have been updated first.
// Comparisons are meaningful only between scores taken against the same reference.
IkScore ik_score_eval(const IkModel& model, const IkPose& pose, const IkReference& ref, const IkTargetSet* targets) {
  IkScore s{};
  s.all_satisfied = 1;
  for (uint32_t b = 0; b < model.contactCount; ++b) {
    const IkContact& c = model.contacts[b];
    if (c.positionWeight > 0 || c.orientationWeight > 0) s.any_contact_weight = 1;
    double d[3], rv[3];
    for (int m = 0; m < 3; ++m) d[m] = c.point[m] - pose.world_pos[c.joint][m];
    const double g = len3(d);
    rotvec_between(rv, c.rotation, pose.world_rot[c.joint]);
    const double a = len3(rv);
    s.contact_distance[b] = g;
    s.contact_angle[b] = a;
    const double pa = std::max(a - c.angleTolerance, 0.0);
    const double pg = std::max(g - c.positionTolerance, 0.0) / model.lengthScale;
    s.level[c.kind] += c.orientationWeight * pa * pa + c.positionWeight * pg * pg;
    // Satisfaction is tested on the raw values, not on the cost. A contact just past its tolerance
    // fails even if its squared excess is vanishingly small, which is the case ik_polish deals
    // with.
    if ((c.positionWeight > 0 && g > c.positionTolerance) || (c.orientationWeight > 0 && a > c.angleTolerance))
      s.all_satisfied = 0;
  }
  s.hold_nonempty = ref.hold_mask != 0;
  for (uint32_t i = 0; i < model.jointCount; ++i) {
    const double u = quat_angle_between(pose.local[i], ref.start.local[i]);
    const double r = quat_angle_between(pose.local[i], ref.rest[i]);
    // Masked joints count in the hold cost, and a level hold adds to its own level. The rest cost
    // below takes every joint, so it also settles the ones no mask covers.
    if (ref.hold_mask >> i & 1u) s.hold += u * u;
    for (int k = 0; k < 4; ++k)
      if (ref.level_hold[k] >> i & 1u) s.level[k] += model.holdWeight * u * u;
    s.rest += model.limits[i].restWeight * r * r + model.holdWeight * u * u;
  }
  double d[3];
  for (int m = 0; m < 3; ++m) d[m] = pose.root[m] - ref.start.root[m];
  const double c = dot3(d, d);
  const double ls2 = model.lengthScale * model.lengthScale;
  if (ref.hold_mask != 0) s.hold += c / ls2;
  // With hold_start the hold rows are solved in level 1, so their cost has to count there too. The
  // line needs the root part added just above.
  if (targets != nullptr && targets->hold_start != 0) s.level[1] += model.holdWeight * s.hold;
  s.rest += c * model.holdWeight / ls2;
  if (targets != nullptr) ik_score_targets(model, pose, *targets, s);
  return s;
}

// Compares level by level, then hold, then rest; the first difference beyond the margin decides. A
// full tie returns false, so loops that ask for a better score come to an end.
bool ik_score_better(const IkScore& c, const IkScore& r, bool twins) {
  const bool exact = twins || c.hold_nonempty != 0 || c.any_contact_weight != 0;
  for (int i = 0; i < 4; ++i) {
    // In exact mode a cost of 1e-30 loses against 0 at once. Otherwise the margin at 0 is 1e-14,
    // the two count as equal and the next level decides.
    if (exact && ((c.level[i] == 0.0) != (r.level[i] == 0.0))) return c.level[i] == 0.0;
    const double e = exact ? r.level[i] * 1e-12 : (r.level[i] + 1) * 1e-14;
    if (c.level[i] < r.level[i] - e) return true;
    if (c.level[i] > r.level[i] + e) return false;
  }
  const double pairs[2][2] = {{c.hold, r.hold}, {c.rest, r.rest}};
  for (const auto& p : pairs) {
    const double e = (p[1] + 1) * 1e-14;
    if (p[0] < p[1] - e) return true;
    if (p[0] > p[1] + e) return false;
  }
  return false;
}

// Records the error, its length and its derivative for each weighted contact component up to the
// mode; the rest stays zero. The derivative has the sign by which motion reduces the error, so the
// error after a step is e minus the row product. Scales are not included here and are applied
// where the rows are used.
void ik_contact_rows(IkContactRow rows[2 * kIkContacts], const IkModel& model, const IkPose& pose, uint32_t mode) {
  std::memset(rows, 0, sizeof(IkContactRow) * 2 * kIkContacts);
  const int nj = static_cast<int>(model.jointCount);
  for (uint32_t i = 0; i < model.contactCount; ++i) {
    const IkContact& c = model.contacts[i];
    if (c.kind > mode) continue;
    const int J = c.joint;
    for (int comp = 0; comp < 2; ++comp) {
      if (!contact_weight(c, comp)) continue;
      IkContactRow& rec = rows[2 * i + comp];
      if (comp == 0) {
        for (int m = 0; m < 3; ++m) rec.e[m] = c.point[m] - pose.world_pos[J][m];
        rec.tolerance = c.positionTolerance;
        // The cost is weight times squared error, so the row carries the square root of the
        // weight.
        rec.weight = std::sqrt(c.positionWeight) / model.lengthScale;
      } else {
        rotvec_between(rec.e, c.rotation, pose.world_rot[J]);
        rec.tolerance = c.angleTolerance;
        rec.weight = std::sqrt(c.orientationWeight);
      }
      rec.norm = len3(rec.e);
      // Factor of the second-order term in the derivative of a rotation vector. The closed form
      // becomes 0 / 0 at angle zero, so a series takes over below 0.001; at zero it gives 1/12.
      const double th = rec.norm;
      const double h = th < 0.001 ? 1.0 / 12 + th * th / 720 + th * th * th * th / 30240
                                  : (1 - (th / 2) / std::tan(th / 2)) / (th * th);
      for (int k = 0; k < nj; ++k) {
        if ((pose.ancestors[J] >> k & 1u) == 0) continue;
        for (int a = 0; a < 3; ++a) {
          const double* ax = pose.axes[k][a];
          double* jac = rec.jac[3 * k + a];
          if (comp == 0) {
            // Turning about the axis moves the contact's joint along the cross product of the axis
            // and the lever arm from joint k.
            double r[3];
            for (int m = 0; m < 3; ++m) r[m] = pose.world_pos[J][m] - pose.world_pos[k][m];
            cross3(jac, ax, r);
          } else {
            // A rotation vector does not change one to one with a turn about an axis unless the
            // error is parallel to it or zero. The two cross products correct for that, so large
            // orientation errors still get a sound direction.
            double ea[3], eea[3];
            cross3(ea, rec.e, ax);
            cross3(eea, rec.e, ea);
            for (int m = 0; m < 3; ++m) jac[m] = ax[m] + 0.5 * ea[m] + h * eea[m];
          }
        }
      }
      if (comp == 0)
        for (int m = 0; m < 3; ++m) rec.jac[3 * nj + m][m] = 1.0;
    }
  }
}

// The first solve runs with no tolerance held; tolerance_fix then adds what that step would break.
// Clearing the directions first keeps those of another pose or limit set out. In relaxed mode each
// weighted contact already has rows, so no fix is needed.
void ik_step_solve(const IkModel& model, const IkPose& pose, const IkReference& ref, IkWorkBuffer& wb,
                   const IkTargetSet* targets, uint32_t mode, bool flag, const double (*limit_rows)[kIkVars],
                   int limit_count) {
  std::memset(wb.tolerance_dirs, 0, sizeof wb.tolerance_dirs);
  ik_contact_rows(wb.contact_rows, model, pose, mode);
  step_levels(model, pose, ref, wb, targets, mode, flag, limit_rows, limit_count);
  if (wb.relaxed == 0) tolerance_fix(model, pose, ref, wb, targets, mode, flag, limit_rows, limit_count, -1);
}

// Finds how the three limit angles change with each rotation variable, by turning 1e-6 either way
// and dividing the difference by 2e-6. The small turn is applied on the same side as in
// ik_step_apply. The angles are measured without clamping, since clamped angles would not change
// past a limit.
void ik_limit_gradients(const JointLimit& lim, const double local[4], double angles[3], double D[3][3],
                        bool& singular) {
  JointLimitClampResult res;
  measure(res, lim, local);
  std::memcpy(angles, res.angles, sizeof res.angles);
  singular = res.singular != 0;
  double m[4], F[4], bc[4];
  quat_relative_in_frame(m, local, frame_a(lim), lim.frameB);
  limit_frame(F, lim);
  conj4(bc, lim.frameB);
  for (int i = 0; i < 3; ++i) {
    double ang[2][3];
    for (int sg = 0; sg < 2; ++sg) {
      double v[3] = {0, 0, 0}, dq[4], t1[4], t2[4], t3[4], q[4];
      v[i] = sg == 0 ? 1e-6 : -1e-6;
      quat_from_rotvec(dq, v);
      quat_mul(t1, F, dq);
      quat_mul(t2, t1, m);
      quat_mul(t3, t2, bc);
      quat_normalize(q, t3);
      JointLimitClampResult rr;
      measure(rr, lim, q);
      std::memcpy(ang[sg], rr.angles, sizeof ang[sg]);
    }
    // The first angle can wrap round: readings of 3.14159 and -3.14159 differ by 6.28318, and the
    // remainder turns that into about -0.000005.
    D[0][i] = std::remainder(ang[0][0] - ang[1][0], 2 * M_PI) / 2e-6;
    D[1][i] = (ang[0][1] - ang[1][1]) / 2e-6;
    D[2][i] = (ang[0][2] - ang[1][2]) / 2e-6;
  }
}

// Solves the step, finds touched limits it would cross, adds them as held rows and solves again,
// up to four times. Without a callback the result is the direction left in wb, and the return
// value is false. With one, it goes on to offer directions that drop one limit or one held
// tolerance, and returns true once the callback accepts one.
bool ik_direction(const IkModel& model, const IkPose& pose, const IkReference& ref, IkWorkBuffer& wb,
                  const IkTargetSet* targets, uint32_t mode, bool flag, IkDirectionCallback callback, void* context) {
  ik_step_solve(model, pose, ref, wb, targets, mode, flag, nullptr, 0);
  if (!any_kind1(model))
    return callback != nullptr &&
           tolerance_release_search(model, pose, ref, wb, targets, mode, flag, 0, callback, context);
  IkLimitScratch& ls = wb.limits;
  ScanContext sc{&wb, vars(model), 0, 0, 0, callback != nullptr};
  for (int resolves = 0;;) {
    const int before = sc.active;
    sc.counter = 0;
    for (uint32_t l = 0; l < model.jointCount; ++l) {
      const JointLimit& lim = model.limits[l];
      if (lim.kind != 1) continue;
      JointLimitClampResult res;
      measure(res, lim, pose.local[l]);
      // In a singular position the angles have no dependable derivative, so no limit row can be
      // formed from them.
      if (res.singular != 0) continue;
      const double tw = res.angles[0], s1 = res.angles[1], s2 = res.angles[2];
      const double r = std::hypot(s1, s2);
      const double e = 1e-8;
      // A clamped joint sits on its limit only up to rounding, hence the margin of 1e-8. The
      // entries alternate minimum and maximum for the three angles, followed by the cone.
      const bool touched[7] = {tw <= lim.minAngles[0] + e, tw >= lim.maxAngles[0] - e, s1 <= lim.minAngles[1] + e,
                               s1 >= lim.maxAngles[1] - e, s2 <= lim.minAngles[2] + e, s2 >= lim.maxAngles[2] - e,
                               r >= lim.coneAngle - e};
      bool any = false;
      for (bool t : touched) any = any || t;
      if (!any) continue;
      double D[3][3], measured[3];
      bool singular = false;
      ik_limit_gradients(lim, pose.local[l], measured, D, singular);
      for (int b = 0; b < 6; ++b) {
        if (!touched[b]) continue;
        // The flipped sign for a minimum makes each gradient point out of the allowed range. For b
        // = 3 the angle is 1 and the sign +1, the maximum of the second angle.
        const int angle = b / 2;
        const double sign = b % 2 == 0 ? -1.0 : 1.0;
        const double g[3] = {sign * D[angle][0], sign * D[angle][1], sign * D[angle][2]};
        limit_row_add(sc, static_cast<int>(l), g);
      }
      // The cone limits the length of the pair (s1, s2), whose gradient is the weighted sum of
      // both. It has no direction at length zero, so very small lengths are skipped.
      if (touched[6] && r > 1e-8) {
        double g[3];
        for (int i = 0; i < 3; ++i) g[i] = s1 / r * D[1][i] + s2 / r * D[2][i];
        limit_row_add(sc, static_cast<int>(l), g);
      }
    }
    // The first scan has seen every touched limit at this pose; recording again would only add
    // duplicates.
    sc.record = false;
    if (sc.active == before || resolves == 4) break;
    ik_step_solve(model, pose, ref, wb, targets, mode, flag, ls.active, sc.active);
    ++resolves;
  }
  if (callback == nullptr) return false;
  // The drop search solves in the same buffer and overwrites both arrays. The release search below
  // needs the original tolerance directions as its starting set.
  std::memcpy(ls.saved_direction, wb.direction, sizeof ls.saved_direction);
  std::memcpy(ls.saved_tolerance, wb.tolerance_dirs, sizeof ls.saved_tolerance);
  double found[kIkVars];
  const bool ok = limit_drop_search(model, pose, ref, wb, targets, mode, flag, sc.candidates, sc.active, found);
  std::memcpy(wb.direction, ls.saved_direction, sizeof wb.direction);
  std::memcpy(wb.tolerance_dirs, ls.saved_tolerance, sizeof wb.tolerance_dirs);
  if (ok && callback(context, found)) return true;
  // The callback may have written its own direction into this buffer, as try_direction does, so
  // the solved one is put back.
  std::memcpy(wb.direction, ls.saved_direction, sizeof wb.direction);
  return tolerance_release_search(model, pose, ref, wb, targets, mode, flag, sc.active, callback, context);
}

// Returns a new pose and leaves the given one alone, so several lengths can be tried from one
// start. Each turn is made in the limit frame and then clamped, so the real motion can be shorter
// than the direction asks. World data is up to date on return.
IkPose ik_step_apply(const IkModel& model, const IkPose& pose, const IkWorkBuffer& wb, double a) {
  IkPose out = pose;
  const int nj = static_cast<int>(model.jointCount);
  for (int i = 0; i < nj; ++i) {
    double r[3];
    for (int m = 0; m < 3; ++m) r[m] = a * (wb.scale[3 * i + m] * wb.direction[3 * i + m]);
    // A joint with no motion keeps its rotation bit for bit; converting to the limit frame and
    // back would add rounding.
    if (!(len3(r) > 0)) continue;
    const JointLimit& l = model.limits[i];
    double c[4], dq[4], t[4], q[4];
    quat_relative_in_frame(c, pose.local[i], frame_a(l), l.frameB);
    quat_from_rotvec(dq, r);
    quat_mul(t, dq, c);
    quat_compose3(q, t, frame_a(l), l.frameB);
    clamp_pose_joint(out, l, i, q);
  }
  double d[3];
  for (int m = 0; m < 3; ++m) {
    out.root[m] += a * wb.scale[3 * nj + m] * wb.direction[3 * nj + m];
    d[m] = out.root[m] - model.rootPosition[m];
  }
  // The root stays in a ball around its model position. An offset of (3, 4, 0) has length 5, and
  // with a maximum of 2 it becomes (1.2, 1.6, 0).
  const double dl = len3(d);
  if (dl > model.maxRootOffset)
    for (int m = 0; m < 3; ++m) out.root[m] = model.rootPosition[m] + d[m] * model.maxRootOffset / dl;
  ik_pose_update(model, out);
  return out;
}

// Handles poses that miss a tolerance by mere rounding, where a normal step has nothing left to
// work with. It tries tiny changes to each joint and the root and keeps those that improve the
// exact score. It runs only when every level cost is at or below the square of the 5.68e-14 turn
// used below, and returns whether anything changed.
bool ik_polish(const IkModel& model, const IkReference& ref, const IkTargetSet* targets, IkPose& pose, IkScore& score) {
  if (!(score.any_contact_weight != 0 || twins_of(targets)) || score.all_satisfied != 0) return false;
  for (double v : score.level)
    if (!(v <= 3.2311742677852644e-27)) return false;
  bool changed = false;
  // An accepted trial replaces the pose and score at once, so the next trial starts from it and
  // improvements add up.
  auto trial = [&](IkPose& cand) {
    ik_pose_update(model, cand);
    const IkScore cs = ik_score_eval(model, cand, ref, targets);
    if (!ik_score_better(cs, score, true)) return false;
    pose = cand;
    score = cs;
    return true;
  };
  for (int sweep = 0; sweep < 2 && score.all_satisfied == 0; ++sweep) {
    bool accepted = false;
    for (uint32_t i = 0; i < model.jointCount && score.all_satisfied == 0; ++i) {
      const JointLimit& l = model.limits[i];
      double c[4];
      quat_relative_in_frame(c, pose.local[i], frame_a(l), l.frameB);
      // The clamp's marks of an accepted trial travel with the candidate.
      auto joint_trial = [&](const double local_q[4]) {
        IkPose cand = pose;
        clamp_pose_joint(cand, l, static_cast<int>(i), local_q);
        return trial(cand);
      };
      if (score.any_contact_weight != 0) {
        for (int a = 0; a < 3 && score.all_satisfied == 0; ++a) {
          // An axis with stiffness 1 may not move, so it gets no trial; others turn less the
          // stiffer they are.
          if (!(l.stiffness[a] < 1)) continue;
          for (int s = -1; s <= 1 && score.all_satisfied == 0; s += 2) {
            double v[3] = {0, 0, 0}, dq[4], d[4], t[4], q[4];
            v[a] = s * std::sqrt(1 - l.stiffness[a]) * 5.684341886080802e-14;
            quat_from_rotvec(dq, v);
            quat_relative_in_frame(d, pose.local[i], frame_a(l), l.frameB);
            quat_mul(t, dq, d);
            from_limit_frame(q, l, t);
            accepted = joint_trial(q) || accepted;
          }
        }
      }
      // Changing single quaternion components is harmless when all axes are free. With a stiff
      // axis it is limited to joints turned purely about one free axis, and then to that component
      // and the scalar part, so the stiff axes stay at zero.
      int sel = -1;
      if (l.stiffness[0] < 1 && c[1] == 0 && c[2] == 0) sel = 0;
      if (l.stiffness[1] < 1 && c[2] == 0 && c[0] == 0) sel = 1;
      if (l.stiffness[2] < 1 && c[0] == 0 && c[1] == 0) sel = 2;
      const bool free = l.stiffness[0] < 1 && l.stiffness[1] < 1 && l.stiffness[2] < 1;
      if (!free && sel < 0) continue;
      for (int k = 0; k < 4 && score.all_satisfied == 0; ++k) {
        if (!(free || k == sel || k == 3)) continue;
        for (int s = -1; s <= 1 && score.all_satisfied == 0; s += 2) {
          double d[4], n[4], q[4];
          quat_relative_in_frame(d, pose.local[i], frame_a(l), l.frameB);
          // Moves the component to the neighbouring double, the smallest change the number can
          // take.
          d[k] = std::nextafter(d[k], s * INFINITY);
          quat_normalize(n, d);
          from_limit_frame(q, l, n);
          accepted = joint_trial(q) || accepted;
        }
      }
    }
    if (score.any_contact_weight != 0 && model.maxRootOffset > 0) {
      for (int a = 0; a < 3 && score.all_satisfied == 0; ++a) {
        if (!(model.rootStiffness[a] < 1)) continue;
        for (int s = -1; s <= 1 && score.all_satisfied == 0; s += 2) {
          IkPose cand = pose;
          cand.root[a] = std::nextafter(cand.root[a], s * INFINITY);
          double d[3];
          for (int m = 0; m < 3; ++m) d[m] = cand.root[m] - model.rootPosition[m];
          if (len3(d) > model.maxRootOffset) continue;
          accepted = trial(cand) || accepted;
        }
      }
    }
    changed = changed || accepted;
    // A second sweep can only differ from the first if something was accepted.
    if (!accepted) break;
  }
  return changed;
}

// Moves only the joints that do not affect levels 0 and 1, before the main solve. It needs
// hold_start and a level 0 cost of exactly zero, and otherwise returns 0 without touching the
// pose. The result counts its iterations, while score ends up measured against the caller's own
// reference.
uint32_t ik_free_joint_presolve(const IkModel& model, const IkReference& ref, const IkTargetSet* targets,
                                IkWorkBuffer& wb, IkPose& pose, IkScore& score, uint32_t joint_mask,
                                IkWorkExtension* extension) {
  if (targets == nullptr || targets->hold_start == 0 || score.level[0] != 0.0) return 0;
  const int nj = static_cast<int>(model.jointCount);
  // F collects the joints that must stay put: held ones, the chains of the joints in joint_mask,
  // and those that a weighted contact or target of level 0 or 1 depends on.
  uint32_t F = ref.hold_mask;
  for (int j = 0; j < nj; ++j)
    if (joint_mask >> j & 1u) F |= pose.ancestors[j];
  for (uint32_t i = 0; i < model.contactCount; ++i) {
    const IkContact& c = model.contacts[i];
    if (c.kind < 2 && (c.positionWeight > 0 || c.orientationWeight > 0)) F |= pose.ancestors[c.joint];
  }
  for (uint32_t i = 0; i < targets->count; ++i) {
    const IkTarget& t = targets->entries[i];
    if (t.level >= 2 || !(t.weight > 0)) continue;
    F |= ik_point_spec_mask(pose, t.a) | ik_point_spec_mask(pose, t.b);
    if (t.direction_joint >= 0) F |= pose.ancestors[t.direction_joint];
  }
  IkReference R = ref;
  if (model.holdWeight > 0 && nj >= 2) {
    int children[kIkJoints] = {};
    for (int j = 1; j < nj; ++j) ++children[model.parents[j]];
    // A free joint hanging directly from a branching joint is held at the first level where a
    // contact below it acts, so joints further along the chain are preferred for reaching. The
    // value 4 means no contact lies below and adds no hold.
    for (int k = 1; k < nj; ++k) {
      if ((F >> k & 1u) || children[model.parents[k]] < 2 || model.limits[k].restWeight > 0) continue;
      uint32_t d = 4;
      for (uint32_t i = 0; i < model.contactCount; ++i) {
        const IkContact& c = model.contacts[i];
        if ((c.positionWeight > 0 || c.orientationWeight > 0) && (pose.ancestors[c.joint] >> k & 1u))
          d = std::min(d, c.kind);
      }
      if (d < 4) R.level_hold[d] |= 1u << k;
    }
  }
  IkWorkExtension* const attached = wb.extension;
  for (uint32_t l = 0; l < 4; ++l) {
    int rows = 3 * popcount(R.level_hold[l]);
    for (uint32_t i = 0; i < model.contactCount; ++i) {
      const IkContact& c = model.contacts[i];
      if (c.kind == l) rows += 3 * ((c.positionWeight > 0) + (c.orientationWeight > 0));
    }
    for (uint32_t i = 0; i < targets->count; ++i) rows += targets->entries[i].level == l ? 1 : 0;
    if (l == 1) rows += 3 * popcount(ref.hold_mask) + (ref.hold_mask != 0 ? 3 : 0);
    if (rows > kIkLevelRows && extension != nullptr) wb.extension = extension;
  }
  // The added level holds change the costs, so the score is taken again against R; comparing with
  // the old one would mix two measures.
  score = ik_score_eval(model, pose, R, targets);
  double saved[kIkVars];
  std::memcpy(saved, wb.scale, sizeof saved);
  // A scale of zero empties the variable's column in the rows and its motion in ik_step_apply,
  // which freezes the joint exactly. The saved scales must go back afterwards or later solves
  // would stay frozen.
  for (int j = 0; j < nj; ++j)
    if (F >> j & 1u)
      for (int m = 0; m < 3; ++m) wb.scale[3 * j + m] = 0;
  for (int m = 0; m < 3; ++m) wb.scale[3 * nj + m] = 0;
  bool any = false;
  for (int u = 0; u < 3 * nj; ++u) any = any || wb.scale[u] > 0;
  uint32_t iterations = 0;
  const bool twins = twins_of(targets);
  while (any && iterations < model.maxIterations) {
    ++iterations;
    ik_direction(model, pose, R, wb, targets, 3, true, nullptr, nullptr);
    bool better = false;
    for (int k = 0; k < 14 && !better; ++k) {
      const IkPose cand = ik_step_apply(model, pose, wb, std::ldexp(1.0, -k));
      const IkScore cs = ik_score_eval(model, cand, R, targets);
      if (ik_score_better(cs, score, twins)) {
        pose = cand;
        score = cs;
        better = true;
      }
    }
    if (!better) break;
  }
  std::memcpy(wb.scale, saved, sizeof saved);
  wb.extension = attached;
  score = ik_score_eval(model, pose, ref, targets);
  return iterations;
}

uint32_t ik_solve(const IkModel* model_in, const IkTargetSet* targets, IkReport* report, IkWorkBuffer* buffer_a,
                  IkWorkBuffer* buffer_b, const IkPose* start_pose, IkPose* final_pose, bool evaluate_only,
                  IkHoldOut* hold_out) {
  // This form has nowhere to report targets, so a set with entries is refused with 1; an empty set
  // still passes on its settings.
  if (targets != nullptr && targets->count != 0) return 1;
  IkTargetReport unused;
  return ik_solve(model_in, targets, report, &unused, buffer_a, buffer_b, nullptr, start_pose, final_pose,
                  evaluate_only, hold_out);
}

// Returns 0 when a report was written, 1 for refused input and 2 when a buffer cannot be created
// or the result fails its checks. A 0 does not mean the contacts were reached; that is in the
// report's status. Each iteration searches several directions from one pose and moves to the best
// candidate found.
uint32_t ik_solve(const IkModel* model_in, const IkTargetSet* targets, IkReport* report, IkTargetReport* target_report,
                  IkWorkBuffer* buffer_a, IkWorkBuffer* buffer_b, double* worst_shortfall, const IkPose* start_pose,
                  IkPose* final_pose, bool evaluate_only, IkHoldOut* hold_out) {
  if (model_in == nullptr || report == nullptr || !ik_model_validate(model_in)) return 1;
  if (targets != nullptr && (target_report == nullptr || !ik_targets_validate(*model_in, *targets))) return 1;
  const IkModel model = *model_in;
  // Every target's measuring space, worked out once: it is asked for at each evaluation.
  uint8_t spaces[kIkMaxTargets];
  IkTargetSet with_spaces{};
  if (targets != nullptr) {
    // The set is copied so that the spaces can be attached without changing the caller's. From
    // here targets points to this local copy.
    with_spaces = *targets;
    for (uint32_t i = 0; i < targets->count; ++i)
      spaces[i] = static_cast<uint8_t>(ik_target_space(targets->entries[i]));
    with_spaces.spaces = spaces;
    targets = &with_spaces;
  }
  const bool solve = model.fullBodyMode == 1;
  const bool iterate = solve && !evaluate_only;
  IkWorkBuffer* own_a = nullptr;
  IkWorkBuffer* own_b = nullptr;
  // Frees the buffers created here on every return path. It holds the addresses of the pointers
  // because they are filled in later; buffers passed in by the caller are never freed.
  struct Free {
    IkWorkBuffer** a;
    IkWorkBuffer** b;
    ~Free() {
      ik_work_buffer_destroy(*a);
      ik_work_buffer_destroy(*b);
    }
  } release{&own_a, &own_b};
  if (iterate) {
    if (buffer_a == nullptr && (buffer_a = own_a = ik_work_buffer_create()) == nullptr) return 2;
    if (buffer_b == nullptr && (buffer_b = own_b = ik_work_buffer_create()) == nullptr) return 2;
  }
  if (targets != nullptr && targets->cache != nullptr)
    ik_cache_index(*targets->cache, targets->entries, targets->count);
  const int nj = static_cast<int>(model.jointCount);
  IkPose pose{};
  std::memcpy(pose.root, model.rootPosition, sizeof pose.root);
  // When solving, the rest rotations are clamped so that the search starts within the limits.
  // Otherwise they are taken exactly as given, because the pose is only measured.
  for (int j = 0; j < nj; ++j) {
    if (solve)
      clamp_pose_joint(pose, model.limits[j], j, model.restRotations[j]);
    else
      std::memcpy(pose.local[j], model.restRotations[j], sizeof pose.local[j]);
  }
  // The scale enters once in the rows and once when the step is applied. Stiffness 0 gives 1, 0.75
  // gives 0.5, and 1 gives 0, which fixes the axis.
  double scale[kIkVars] = {};
  for (int j = 0; j < nj; ++j)
    for (int a = 0; a < 3; ++a) scale[3 * j + a] = std::sqrt(1 - model.limits[j].stiffness[a]);
  for (int a = 0; a < 3; ++a)
    scale[3 * nj + a] = model.maxRootOffset != 0.0 ? std::sqrt(1 - model.rootStiffness[a]) : 0.0;
  if (buffer_a != nullptr) std::memcpy(buffer_a->scale, scale, sizeof scale);
  if (buffer_b != nullptr) std::memcpy(buffer_b->scale, scale, sizeof scale);
  ik_pose_update(model, pose);
  IkReference ref;
  // Built before start_pose is looked at, so holds and the start pull refer to the model's own
  // rest rotations and not to the pose the search may begin from.
  ik_reference_build(ref, model, pose, targets != nullptr && targets->hold_start != 0);
  IkScore score = ik_score_eval(model, pose, ref, targets);
  const bool twins = twins_of(targets);
  if (solve && start_pose != nullptr) {
    IkPose sp = *start_pose;
    ik_pose_update(model, sp);
    const IkScore ss = ik_score_eval(model, sp, ref, targets);
    // A start pose is used only if it scores better than the rest pose, except when evaluating,
    // where it is the pose to be measured.
    if (evaluate_only || ik_score_better(ss, score, twins)) {
      pose = sp;
      score = ss;
    }
  }
  // In the report, 0 means all contacts satisfied, 1 no further improvement, 2 iterations used up
  // and 3 that the mode does not solve.
  uint32_t status = solve ? 2 : 3;
  if (evaluate_only && solve) status = score.all_satisfied != 0 ? 0 : 1;
  uint32_t iterations = 0;
  if (iterate) {
    uint8_t target_weight = 0;
    for (uint32_t i = 0; targets != nullptr && i < targets->count; ++i)
      if (targets->entries[i].weight > 0) target_weight = 1;
    const uint8_t twins_flag = twins ? 1 : 0;
    while (iterations < model.maxIterations) {
      uint8_t improved = 0;
      IkPose best = pose;
      IkScore best_score = score;
      // Up to three passes: the normal one, one with twin_pass set if there are twin marks, and
      // one for level 0 alone while hold_start is set and level 0 has a cost. With twins and hold
      // these are p = 0, 1 and 2; without twins the level 0 pass is p = 1.
      const int passes = 1 + (twins ? 1 : 0) + (targets != nullptr && targets->hold_start != 0 && score.level[0] > 0);
      const int t = twins ? 1 : 0;
      LineSearch ls{&model, &pose,    buffer_a,    &ref,        &targets, &target_weight,
                    &score, buffer_b, &twins_flag, &best_score, &best,    &improved};
      for (int p = 0; p < passes; ++p) {
        if (p > 0 && best_score.all_satisfied != 0) break;
        const bool last = p == 1 + t;
        const uint8_t twin_pass = (p != 0 && p != 1 + t) ? 1 : 0;
        buffer_a->twin_pass = twin_pass;
        buffer_b->twin_pass = twin_pass;
        const uint32_t mode = last ? 0 : 3;
        const bool flag = !last;
        ik_direction(model, pose, ref, *buffer_a, targets, mode, flag, nullptr, nullptr);
        const bool found = line_search(ls);
        // The costly search over dropped limits and released tolerances runs only when the plain
        // direction gave nothing, and only if there is a limit or contact it could free.
        if (!found && (any_kind1(model) || score.any_contact_weight != 0))
          ik_direction(model, pose, ref, *buffer_a, targets, mode, flag, try_direction, &ls);
      }
      buffer_a->twin_pass = 0;
      buffer_b->twin_pass = 0;
      ++iterations;
      // No pass found a better pose. The next iteration would start from the same pose and repeat
      // the same work, so the loop ends here.
      if (improved == 0) {
        status = score.all_satisfied != 0 ? 0 : 1;
        break;
      }
      pose = best;
      score = best_score;
    }
  }
  if (iterate) ik_polish(model, ref, targets, pose, score);
  if (solve && score.all_satisfied != 0) status = 0;

  IkReport r{};
  r.version = 1;
  r.joint_count = model.jointCount;
  r.contact_count = model.contactCount;
  r.iterations = iterations;
  r.status = status;
  r.all_satisfied = score.all_satisfied;
  r.clamped_mask = pose.clamped_mask;
  r.singular_mask = pose.singular_mask;
  std::memcpy(r.root, pose.root, sizeof r.root);
  for (int j = 0; j < nj; ++j) {
    std::memcpy(r.local[j], pose.local[j], sizeof r.local[j]);
    std::memcpy(r.world_pos[j], pose.world_pos[j], sizeof r.world_pos[j]);
    std::memcpy(r.world_rot[j], pose.world_rot[j], sizeof r.world_rot[j]);
    double q[4];
    // A copy is clamped again to read the limit angles. If that changes the rotation by more than
    // 1e-7, the solved pose broke its limits and the result is refused; the negated test also
    // catches NaN.
    std::memcpy(q, pose.local[j], sizeof q);
    JointLimitClampResult res;
    joint_limit_clamp(res, model.limits[j], q);
    std::memcpy(r.limit_angles[j], res.angles, sizeof res.angles);
    if (res.singular != 0) r.singular_mask |= 1u << j;
    if (!world_ok(pose.world_rot[j], 4, true) || !world_ok(pose.world_pos[j], 3, false)) return 2;
    if (solve && !(res.change <= 1e-7)) return 2;
  }
  for (uint32_t b = 0; b < model.contactCount; ++b) {
    r.contact_distance[b] = score.contact_distance[b];
    r.contact_angle[b] = score.contact_angle[b];
  }
  for (int l = 0; l < 4; ++l) r.costs[l] = score.level[l];
  r.costs[4] = score.rest;
  IkTargetReport tr{};
  // Starts from the caller's value, so the worst excess can be gathered over several solves.
  double worst = worst_shortfall != nullptr ? *worst_shortfall : 0.0;
  if (targets != nullptr) {
    tr.version = 1;
    // The report has room for a fixed number of targets. Those beyond it are still measured and
    // count toward all_satisfied and the worst excess.
    tr.count = std::min(targets->count, kIkBlockTargets);
    tr.all_satisfied = 1;
    if (targets->cache != nullptr) ik_cache_epoch_bump(*targets->cache);
    IkPoseVariants v;
    v.built[0] = v.built[1] = 0;
    for (uint32_t i = 0; i < targets->count; ++i) {
      const IkTarget& t = targets->entries[i];
      double a[3], b[3], d[3], m, g[3];
      ik_point_eval_cached(model, pose, *targets, 2 * i, 0, a);
      ik_point_eval_cached(model, pose, *targets, 2 * i + 1, 0, b);
      const int space = ik_target_space_of(*targets, i);
      ik_target_offset(model, pose, *targets, i, v, d);
      ik_target_measure(ik_pose_variant(v, model, pose, space), t,
                        targets->lines != nullptr ? &targets->lines[i] : nullptr, d, m, g);
      if (!world_ok(a, 3, false) || !world_ok(b, 3, false) || !std::isfinite(m) || !std::isfinite(d[0] + d[1] + d[2]))
        return 2;
      // Only a measure below the wanted distance counts: distance 0.1 and measure 0.07 give 0.03,
      // while a larger measure gives 0.
      const double shortfall = std::max(t.distance - m, 0.0);
      if (i < kIkBlockTargets) {
        tr.measurement[i] = m;
        tr.shortfall[i] = shortfall;
        std::memcpy(tr.a[i], a, sizeof a);
        std::memcpy(tr.b[i], b, sizeof b);
      }
      if (t.weight > 0) {
        if (shortfall > t.tolerance) tr.all_satisfied = 0;
        worst = std::max({worst, shortfall - t.tolerance, 0.0});
      }
    }
    *target_report = tr;
  }
  // The outputs are written after the last check that can fail, so a return of 1 or 2 leaves the
  // caller's reports and final pose as they were.
  if (worst_shortfall != nullptr) *worst_shortfall = worst;
  if (final_pose != nullptr) *final_pose = pose;
  if (hold_out != nullptr) *hold_out = IkHoldOut{score.hold, score.hold_nonempty};
  *report = r;
  return 0;
}

}  // namespace plimo::native_solver
