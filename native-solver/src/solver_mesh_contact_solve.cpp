/*
 * Solves an IK pose, then measures contact between triangles of the mesh posed from it and
 * re-solves with contact rows built from what was found. The shared state holds two row lists:
 * rows and headers went into the last accepted solve, while new_rows and new_headers are the
 * candidate list that rows_build fills through upsert. In mesh_contact_solve the candidates
 * replace the accepted list after each successful re-solve, and the loop measures again;
 * mesh_contact_solve_targets measures once and re-solves once. decide turns the counters of a pass
 * into the result code. The mesh must be posed before any separation is read, which rows_build
 * does first.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "solver_checks.hpp"
#include "solver_contact.hpp"
#include "solver_ik_entry.hpp"
#include "solver_math.hpp"

namespace plimo::native_solver {

namespace {

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const double a[3]) { return std::sqrt(dot(a, a)); }
void cross(double out[3], const double a[3], const double b[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}
void sub(double out[3], const double a[3], const double b[3]) {
  for (int i = 0; i < 3; ++i) out[i] = a[i] - b[i];
}
// (a x b) . d
double triple(const double a[3], const double b[3], const double d[3]) {
  double c[3];
  cross(c, a, b);
  return dot(c, d);
}
// Weights are barycentric, so they should sum to 1 for the result to lie in the triangle's plane.
void blend(double out[3], const double t[3][3], const double w[3]) {
  for (int i = 0; i < 3; ++i) out[i] = w[0] * t[0][i] + w[1] * t[1][i] + w[2] * t[2][i];
}

// The longer of the two edges from the first vertex.
double triangle_edge_span(const double t[3][3]) {
  double e1[3], e2[3];
  sub(e1, t[1], t[0]);
  sub(e2, t[2], t[0]);
  return std::max(norm(e1), norm(e2));
}

// For a unit d, twice the signed area of the triangle as seen along d. Corners (0,0,0), (1,0,0),
// (0,1,0) with d = (0,0,1) give 1; swapping the last two gives -1, and a triangle seen edge-on
// gives 0. triangle_project_along divides by this value, so the sign must be kept.
double area_term(const double t[3][3], const double d[3]) {
  double e1[3], e2[3];
  sub(e1, t[1], t[0]);
  sub(e2, t[2], t[0]);
  return triple(e1, e2, d);
}

// The header fields are compared before the arrays are read, so both later checks run over a count
// that the block itself declares.
bool pose_valid(const PoseBlock& p, uint32_t joint_count) {
  if (p.version != 1 || p.size != sizeof(PoseBlock) || p.reserved != 0 || p.jointCount != joint_count) return false;
  if (!check_finite_bounded(&p.positions[0][0], 3 * joint_count, 1e9)) return false;
  for (uint32_t j = 0; j < joint_count; ++j)
    if (!quat_check_unit(p.rotations[j])) return false;
  return true;
}

// Merges a contact into a matching candidate row or appends a new one. A merge keeps the stricter
// demand: distance 0.010 with tolerance 0.002 met by 0.008 with 0.001 becomes 0.010 with 0.001.
// Caller rows carry rule ~0u, which no rule index reaches, so contacts do not merge into them.
uint32_t upsert(MeshContactSolveState& st, const ContactRowHeader& h, const MeshContactRule& rule,
                const double direction[3], int32_t frame_joint, double Q, double R, MeshContactResult& result) {
  const bool swept = h.mark == row_swept;
  // In target mode the search starts after the base rows, so those are passed on unchanged even
  // when a new contact matches one of them.
  uint32_t i = st.target_mode ? st.base_row_count : 0;
  for (; i < st.new_row_count; ++i) {
    const ContactRowHeader& o = st.new_headers[i];
    const ContactRow& row = st.new_rows[i];
    // Swept and unswept rows stay apart even for the same triangles, because a swept row holds a
    // world direction and a distance derived from contact time.
    if (o.triangle_a != h.triangle_a || o.triangle_b != h.triangle_b || o.rule != h.rule ||
        (o.mark == row_swept) != swept || row.direction_joint != frame_joint)
      continue;
    // Weights and direction are recomputed on every pass, hence the small tolerance instead of
    // exact equality. A contact point that has moved further than this along the triangle gets a
    // row of its own.
    double da[3], db[3], dd[3];
    sub(da, o.weights_a, h.weights_a);
    sub(db, o.weights_b, h.weights_b);
    sub(dd, row.direction, direction);
    if (norm(da) < 1e-8 && norm(db) < 1e-8 && norm(dd) < 1e-8) break;
  }
  ContactRowHeader header = h;
  if (i < st.new_row_count) {
    // A held mark survives the merge; otherwise the fresh header would overwrite it below.
    if (st.new_headers[i].mark == row_held) header.mark = row_held;
    Q = std::max(st.new_rows[i].distance, Q);
    R = std::min(st.new_rows[i].tolerance, R);
  } else if (i == st.capacity) {
    // A full list is not an error here: the pass goes on, later contacts can still merge into
    // existing rows, and decide reports the flag as code 4.
    result.list_full = 1;
    return SOLVER_OK;
  } else {
    ++st.new_row_count;
  }
  ContactRow& row = st.new_rows[i];
  // The slot may hold data from an earlier pass, so it is cleared before the fields are filled,
  // and its parallel extra record is zeroed too.
  row = ContactRow{};
  if (st.target_mode) std::memset(st.new_row_extras[i], 0, 32);
  uint32_t status = contact_point_spec(st.mesh, header.triangle_a, header.weights_a, row.a);
  if (status == SOLVER_OK) status = contact_point_spec(st.mesh, header.triangle_b, header.weights_b, row.b);
  if (status != SOLVER_OK) return status;
  row.direction_joint = frame_joint;
  row.level = rule.kind;
  std::copy_n(direction, 3, row.direction);
  row.distance = Q;
  row.tolerance = R;
  row.weight = rule.weight;
  st.new_headers[i] = header;
  return SOLVER_OK;
}

// Each unit weight vector selects one corner, for example (0,1,0) the second, so the corners come
// from the same surface evaluation as other points on the mesh.
uint32_t triangle_corners(const SolverMesh* mesh, uint32_t triangle, double out[3][3]) {
  static constexpr double kUnit[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int k = 0; k < 3; ++k) {
    int32_t degenerate = 0;
    const uint32_t status = mesh_surface_point(mesh, triangle, kUnit[k], out[k], &degenerate);
    if (status != SOLVER_OK) return status;
  }
  return SOLVER_OK;
}

// One row-building pass over every rule on the solved pose.
uint32_t rows_build(MeshContactSolveState& st, const IkReport& solved, const MeshContactSettings& settings,
                    const PoseBlock* pose, uint32_t sweep_iterations, MeshContactResult& result,
                    MeshContactSummary& summary) {
  MeshPoseResult posed{};
  uint32_t status;
  // With a start pose the mesh is posed there first and then moved to the solved pose with the
  // shift flag, which gives the sweep pass its previous positions. Reversing the two calls would
  // swap the start and end of the motion.
  if (pose != nullptr) {
    status = mesh_pose(st.mesh, pose->jointCount, &pose->positions[0][0], &pose->rotations[0][0], &posed);
    if (status != SOLVER_OK) return status;
    status = mesh_update_pose(st.mesh, solved.joint_count, &solved.world_pos[0][0], &solved.world_rot[0][0],
                              mesh_pose_shift_previous, &posed);
  } else {
    status = mesh_update_pose(st.mesh, solved.joint_count, &solved.world_pos[0][0], &solved.world_rot[0][0],
                              mesh_pose_drop_previous, &posed);
  }
  if (status != SOLVER_OK) return status;
  // Candidates start as a copy of what was already solved, so contacts from earlier passes keep
  // their rows even if they are no longer violated. Target mode starts from the base rows alone.
  st.new_row_count = st.target_mode ? st.base_row_count : st.row_count;
  std::memcpy(st.new_rows, st.rows, sizeof(ContactRow) * st.new_row_count);
  std::memcpy(st.new_headers, st.headers, sizeof(ContactRowHeader) * st.new_row_count);
  if (st.target_mode) std::memcpy(st.new_row_extras, st.row_extras, 32 * static_cast<size_t>(st.new_row_count));
  // These values describe one pass and restart here. Query and pair counts, the budget and
  // capacity flags and list_full are not reset, so once set such a flag stays for the rest of the
  // call.
  result.violations = 0;
  result.skipped = 0;
  result.max_violation = 0;
  result.conclusive = 1;
  summary.swept_items = summary.swept_needed = summary.swept_time_zero = summary.swept_unusable = summary.swept_apart =
      0;

  for (uint32_t r = 0; r < settings.ruleCount; ++r) {
    const MeshContactRule& rule = settings.rules[r];
    // A rule with zero weight costs no query and cannot affect the result code.
    if (rule.weight == 0) continue;
    double D[3];
    // A rule with a joint gives its direction in that joint's frame, so it is turned by the solved
    // rotation before measuring; a negative joint means the direction is already in world space.
    if (rule.joint >= 0)
      quat_rotate_vec(D, solved.world_rot[rule.joint], rule.direction);
    else
      std::copy_n(rule.direction, 3, D);
    // Pass 0 tests the solved pose alone; pass 1 tests the motion from the given pose and so runs
    // only when there is one.
    for (uint32_t pass = 0; pass < (pose != nullptr ? 2u : 1u); ++pass) {
      // Pass 0 widens the search by margin plus offset so that pairs closer than the wanted offset
      // are found before they touch. Pass 1 searches at distance zero and caps its tolerance at
      // 1e-6.
      const SelfContactParams params{1,
                                     48,
                                     pass,
                                     1,
                                     settings.pairBudget,
                                     pass == 1 ? sweep_iterations : 1u,
                                     rule.maskA,
                                     rule.maskB,
                                     pass == 0 ? settings.margin + rule.offset : 0.0,
                                     pass == 0 ? rule.tolerance : std::min(1e-6, rule.tolerance)};
      SelfContactStats stats{};
      status = mesh_self_contact_query(st.mesh, &params, st.pairs, settings.maxPairs, &stats);
      if (status != SOLVER_OK) return status;
      result.pair_tests += stats.pair_tests;
      // One inconclusive query makes the whole pass inconclusive, while either limit flag is set
      // by a single query that hits it.
      result.conclusive &= stats.conclusive;
      result.budget_reached |= stats.budget_reached;
      result.capacity_reached |= stats.capacity_reached;
      ++result.queries;
      if (pass == 1) {
        ++summary.swept_queries;
        summary.swept_items += stats.items;
        summary.swept_unusable += stats.unresolved;
      }
      for (uint32_t k = 0; k < stats.items; ++k) {
        const SelfContactItem& item = st.pairs[k];
        // The sign tells which triangle plays the rule's A role: positive keeps the item's order,
        // negative swaps it, zero means no order could be settled.
        const int side = contact_item_orientation(st.mesh, item, rule.maskA, rule.maskB);
        if (side == 0 || item.degenerate != 0 || item.contact == 4) {
          // A skipped pair is counted, not ignored: decide will not return 0 while the count is
          // nonzero.
          ++result.skipped;
          if (pass == 1) ++summary.swept_needed;
          continue;
        }
        ContactRowHeader h{};
        h.triangle_a = side > 0 ? item.triangle_a : item.triangle_b;
        h.triangle_b = side > 0 ? item.triangle_b : item.triangle_a;
        h.rule = r;
        h.mark = row_current;
        std::copy_n(side > 0 ? item.weights_a : item.weights_b, 3, h.weights_a);
        std::copy_n(side > 0 ? item.weights_b : item.weights_a, 3, h.weights_b);
        double difference[3];
        sub(difference, item.point_a, item.point_b);
        // Separation of A from B along D. With side -1 the roles are swapped, so a difference of
        // -0.02 along D becomes +0.02.
        double t = side * dot(difference, D);
        double Q = rule.offset;
        const double R = rule.tolerance;
        // An unswept row stores the rule's own direction together with its joint, not the world
        // direction D.
        int32_t frame_joint = rule.joint;
        const double* direction = rule.direction;
        if (pass == 0) {
          double A[3][3], B[3][3];
          status = triangle_corners(st.mesh, h.triangle_a, A);
          if (status == SOLVER_OK) status = triangle_corners(st.mesh, h.triangle_b, B);
          if (status != SOLVER_OK) return status;
          const TrianglePairSeparation w = triangle_pair_separation_along(A, B, D);
          // When the two projections along D overlap, the lowest separation found there replaces
          // the query's points. Otherwise the weights and distance from the query stand.
          if (w.valid) {
            std::copy_n(w.weights_a, 3, h.weights_a);
            std::copy_n(w.weights_b, 3, h.weights_b);
            t = w.separation;
          }
        } else {
          MeshSeparation sep{};
          status = mesh_pair_separation(st.mesh, h.triangle_a, h.triangle_b, h.weights_a, h.weights_b, D, &sep);
          if (status != SOLVER_OK) return status;
          // A pair that is apart along D, within tolerance, at both ends of the motion needs no
          // row.
          if (sep.separation >= -R && sep.previous_separation >= -R) {
            ++summary.swept_apart;
            continue;
          }
          ++summary.swept_needed;
          const double tau = item.time;
          if (tau <= 1e-6) {
            ++summary.swept_time_zero;
          } else {
            // Assumes the offset changes linearly and asks for the end separation that makes it
            // zero along D at time tau: (1 - tau) * previous + tau * end = 0. With previous -0.03
            // and tau 0.25 this gives 0.03 * 0.75 / 0.25 = 0.09. A positive previous value gives a
            // negative demand, so the rule's offset wins. The division is why times up to 1e-6 are
            // handled apart.
            Q = std::max(Q, (0 - dot(sep.previous_offset, D) * (1 - tau)) / tau);
          }
          // Small times can blow the demand up; such a distance is kept out of the solver, and the
          // count makes decide report 7 unless an earlier code applies.
          if (!std::isfinite(Q) || Q > 1e6) {
            ++summary.swept_unusable;
            continue;
          }
          t = dot(sep.offset, D);
          h.mark = row_swept;
          // The swept distance was derived along the world direction D, so the row stores D with
          // no joint and does not turn with the body.
          frame_joint = -1;
          direction = D;
        }
        // Only the shortfall beyond the tolerance counts: wanting 0.010 with 0.004 present and
        // tolerance 0.001 leaves 0.005.
        const double v = std::max(0.0, Q - t - R);
        result.max_violation = std::max(result.max_violation, v);
        // Target mode has a single solve after this pass, so pairs found in pass 0 get a row even
        // when satisfied and that solve takes them into account. They do not count as violations.
        if (v > 0 || (st.target_mode && pass == 0)) {
          if (v > 0) ++result.violations;
          status = upsert(st, h, rule, direction, frame_joint, Q, R, result);
          if (status != SOLVER_OK) return status;
        }
      }
    }
  }
  return SOLVER_OK;
}

// The first matching test wins, so the order ranks incomplete evidence above plain violations: one
// needed sweep and three violations give 7, not 2. Code 2 is therefore reached only when the
// measurement was complete. With no violations left, 0 and 6 differ only in whether the IK solve
// met its own targets.
uint32_t decide(const MeshContactResult& r, const MeshContactSummary& s, const IkReport& solved) {
  if (r.conclusive == 0 || r.budget_reached != 0 || r.capacity_reached != 0) return 3;
  if (r.list_full != 0) return 4;
  if (r.skipped != 0) return 5;
  if (s.swept_needed != 0 || s.swept_unusable != 0) return 7;
  if (r.violations != 0) return 2;
  return solved.all_satisfied != 0 ? 0 : 6;
}

}  // namespace

// Projects p along d onto t and writes barycentric weights; e must be area_term(t, d) and nonzero.
// Each weight is the signed area of p with the opposite edge, over e, so the height of p along d
// drops out. For corners (0,0,0), (1,0,0), (0,1,0), d = (0,0,1) and p = (0.25,0.25,5), the weights
// are 0.5, 0.25, 0.25. On false, out is left untouched.
bool triangle_project_along(const double p[3], const double t[3][3], const double d[3], double e, double out[3]) {
  double w[3];
  for (int i = 0; i < 3; ++i) {
    double a[3], b[3];
    sub(a, t[(i + 1) % 3], p);
    sub(b, t[(i + 2) % 3], p);
    w[i] = triple(a, b, d) / e;
  }
  // Points a rounding error outside an edge are accepted; the clamp and the division by the sum
  // then bring the weights back to a valid set.
  if (std::min({w[0], w[1], w[2]}) < -1e-12) return false;
  double sum = 0;
  for (double& x : w) {
    x = std::max(x, 0.0);
    sum += x;
  }
  // Written as a negation so that a NaN sum is refused as well.
  if (!(sum > 0)) return false;
  for (int i = 0; i < 3; ++i) out[i] = w[i] / sum;
  return true;
}

// Finds the smallest value of (point on A minus point on B) along d where the projections overlap;
// negative means penetration. That value is linear over the overlap polygon, so checking its
// vertices is enough: corners of one triangle inside the other, and edge crossings. The result
// stays invalid if a triangle is edge-on to d or no overlap is found.
TrianglePairSeparation triangle_pair_separation_along(const double A[3][3], const double B[3][3], const double d[3]) {
  TrianglePairSeparation r{};
  const double ea = area_term(A, d), eb = area_term(B, d);
  const double sa = triangle_edge_span(A), sb = triangle_edge_span(B);
  // The limit scales with the squared edge length, as an area does: a span of 0.1 gives 1e-14.
  // Below it the projected area is too small to divide by.
  if (std::fabs(ea) <= 1e-12 * sa * sa || std::fabs(eb) <= 1e-12 * sb * sb) return r;
  double scale = 1.0;
  for (int k = 0; k < 3; ++k) scale = std::max({scale, norm(A[k]), norm(B[k])});
  // Rounding allowance that grows with the coordinates, never below 2^-47.
  const double g = std::ldexp(1.0, -47) * scale;
  bool have = false;
  const auto offer = [&](const double wa[3], const double wb[3]) {
    double pa[3], pb[3], diff[3];
    blend(pa, A, wa);
    blend(pb, B, wb);
    sub(diff, pa, pb);
    const double s = dot(diff, d);
    // A candidate must win by more than g to take over the weights, so near ties keep the earlier
    // point instead of flipping on rounding noise. Stable weights let upsert recognise the contact
    // in the next pass. The separation itself still takes the lower value.
    if (!have || s < r.separation - g) {
      std::copy_n(wa, 3, r.weights_a);
      std::copy_n(wb, 3, r.weights_b);
      r.separation = s;
      have = true;
    } else {
      r.separation = std::min(r.separation, s);
    }
  };
  for (int k = 0; k < 3; ++k) {
    double unit[3] = {0, 0, 0}, w[3];
    unit[k] = 1;
    // Each projection divides by the area of the triangle it lands on, so corners of A go with eb
    // and corners of B with ea.
    if (triangle_project_along(A[k], B, d, eb, w)) offer(unit, w);
    if (triangle_project_along(B[k], A, d, ea, w)) offer(w, unit);
  }
  for (int i = 0; i < 3; ++i) {
    const int i2 = (i + 1) % 3;
    double eA[3];
    sub(eA, A[i2], A[i]);
    for (int j = 0; j < 3; ++j) {
      const int j2 = (j + 1) % 3;
      double eB[3], w[3];
      sub(eB, B[j2], B[j]);
      const double den = triple(eA, eB, d);
      // Edges that look parallel along d have no single crossing, and dividing by den would be
      // unstable.
      if (std::fabs(den) <= 1e-12 * norm(eA) * norm(eB)) continue;
      sub(w, B[j], A[i]);
      // Solves A[i] + s * eA = B[j] + t * eB as seen along d; the cross product with one edge
      // removes that edge's unknown.
      double s = triple(w, eB, d) / den;
      double t = triple(w, eA, d) / den;
      const double lo = -1e-12, hi = 1.000000000001;
      if (s < lo || s > hi || t < lo || t > hi) continue;
      s = std::clamp(s, 0.0, 1.0);
      t = std::clamp(t, 0.0, 1.0);
      double wa[3] = {0, 0, 0}, wb[3] = {0, 0, 0};
      // The crossing lies on one edge, so the third weight stays zero. For i = 2 and s = 0.25 the
      // weights are (0.25, 0, 0.75).
      wa[i] = 1 - s;
      wa[i2] = s;
      wb[j] = 1 - t;
      wb[j2] = t;
      offer(wa, wb);
    }
  }
  r.valid = have;
  return r;
}

// Repeats solve and measure until the contacts hold, nothing more can be added or maxSolves is
// reached. The three outputs are written only on success, but st is modified along the way and may
// hold partial results after an error. A result code other than 0 still returns SOLVER_OK, so
// callers must read the code.
uint32_t mesh_contact_solve(MeshContactSolveState* st, const IkModel* model, const MeshContactSettings* settings,
                            const IkTargetBlock* rows, const PoseBlock* pose, uint32_t sweep_iterations,
                            const ContactRow* extra_rows, const ContactRowHeader* extra_headers, uint32_t extra_count,
                            IkReport* result, MeshContactResult* out, MeshContactSummary* summary) {
  if (st == nullptr || model == nullptr || settings == nullptr || result == nullptr || out == nullptr ||
      summary == nullptr)
    return SOLVER_INVALID;
  if (st->joint_count != model->jointCount || !block616_validate(*settings, st->joint_count)) return SOLVER_INVALID;
  if (sweep_iterations < 1 || sweep_iterations > 1024) return SOLVER_INVALID;
  if (pose != nullptr && !pose_valid(*pose, st->joint_count)) return SOLVER_INVALID;

  MeshContactSummary sum{};
  sum.one = 1;
  sum.pose_given = pose != nullptr ? 1 : 0;
  MeshContactResult res{};
  res.two = 2;
  res.report.version = 1;
  res.report.all_satisfied = 1;
  IkReport solved{};
  uint32_t status =
      rows != nullptr ? ik_solve_with_block(model, rows, &solved, &res.report) : ik_solve_default(model, &solved);
  if (status != SOLVER_OK) return status;

  st->row_count = 0;
  st->max_violation = 0;
  st->base_row_count = 0;
  st->target_mode = 0;
  if (rows != nullptr) {
    st->row_count = rows->count;
    std::memcpy(st->rows, rows->entries, sizeof(ContactRow) * rows->count);
    for (uint32_t i = 0; i < rows->count; ++i) {
      st->headers[i] = ContactRowHeader{};
      // Marks the row as coming from the caller, not from a contact rule.
      st->headers[i].rule = ~0u;
      // Rows with zero weight are left out of the violation, however large their shortfall.
      if (rows->entries[i].weight > 0)
        st->max_violation = std::max(st->max_violation, res.report.shortfall[i] - rows->entries[i].tolerance);
    }
  }
  // Without both conditions the plain IK result is returned with code 1, and any extra rows are
  // ignored.
  const bool rules_run = settings->enabled == 1 && model->fullBodyMode != 0;
  if (extra_count > 0 && rules_run) {
    if (extra_rows == nullptr || extra_headers == nullptr || extra_count > st->capacity - st->row_count)
      return SOLVER_INVALID;
    std::memcpy(st->rows + st->row_count, extra_rows, sizeof(ContactRow) * extra_count);
    std::memcpy(st->headers + st->row_count, extra_headers, sizeof(ContactRowHeader) * extra_count);
    st->row_count += extra_count;
    // Extra rows were not part of the first solve, so the pose is solved again before measuring.
    // This counts against maxSolves: a limit of 4 leaves three solves for the loop.
    status = ik_solve_rows(st->work, model, st->rows, st->row_count, &solved, &res.report, &st->max_violation, false,
                           nullptr, false);
    if (status != SOLVER_OK) return status;
    ++res.solves;
  }
  if (!rules_run) {
    res.code = 1;
  } else {
    for (;;) {
      status = rows_build(*st, solved, *settings, pose, sweep_iterations, res, sum);
      if (status != SOLVER_OK) return status;
      // rows_build sets the maximum from contacts alone; the residual of the rows already solved
      // is added here.
      res.max_violation = std::max(res.max_violation, st->max_violation);
      res.code = decide(res, sum, solved);
      if (res.code == 0 || res.code == 6) {
        res.converged = solved.all_satisfied;
        break;
      }
      // With no violations a further solve has nothing new to correct, whatever other code was
      // set. Leaving here, after measuring, means the reported contacts belong to the returned
      // pose.
      if (res.solves == settings->maxSolves || res.violations == 0 || st->new_row_count == 0) break;
      status = ik_solve_rows(st->work, model, st->new_rows, st->new_row_count, &solved, &res.report, &st->max_violation,
                             res.solves != 0, nullptr, false);
      if (status != SOLVER_OK) return status;
      // The candidates become the accepted list only after their solve succeeded, and the next
      // rows_build starts from them.
      st->row_count = st->new_row_count;
      std::memcpy(st->rows, st->new_rows, sizeof(ContactRow) * st->row_count);
      std::memcpy(st->headers, st->new_headers, sizeof(ContactRowHeader) * st->row_count);
      ++res.solves;
    }
  }
  // The result has room for 16 headers, while rows gives the full count: 20 rows report 20 but
  // list the first 16.
  const uint32_t shown = std::min<uint32_t>(st->row_count, 16);
  std::copy_n(st->headers, shown, res.headers);
  res.rows = st->row_count;
  *result = solved;
  *out = res;
  *summary = sum;
  return SOLVER_OK;
}

namespace {

// An extra row of the target mode must be what this mesh would make of its header.
bool extra_row_valid(const MeshContactSolveState& st, const MeshContactSettings& settings, const ContactRow& row,
                     const ContactRowHeader& h, const IkLineRecord* line) {
  // Must come first, since the rule index is used to read the rule table.
  if (h.rule >= settings.ruleCount || h.mark > row_flagged) return false;
  const MeshContactRule& rule = settings.rules[h.rule];
  uint32_t fa = 0, fb = 0;
  if (mesh_triangle_flag(st.mesh, h.triangle_a, &fa) != SOLVER_OK ||
      mesh_triangle_flag(st.mesh, h.triangle_b, &fb) != SOLVER_OK)
    return false;
  if ((rule.maskA & fa) == 0 || (rule.maskB & fb) == 0) return false;
  // A pair that fits the masks both ways has no definite A side. With maskA 1 and maskB 2, flags 1
  // and 2 pass, but 3 and 3 are refused.
  if ((rule.maskB & fa) != 0 && (rule.maskA & fb) != 0) return false;
  IkPointSpec a{}, b{};
  if (contact_point_spec(st.mesh, h.triangle_a, h.weights_a, a) != SOLVER_OK ||
      contact_point_spec(st.mesh, h.triangle_b, h.weights_b, b) != SOLVER_OK)
    return false;
  // Compared byte for byte, so the caller must pass on the row exactly as it was built; a value
  // that differs in its last bit is refused.
  if (std::memcmp(&a, &row.a, sizeof a) != 0 || std::memcmp(&b, &row.b, sizeof b) != 0) return false;
  const bool flagged = line != nullptr && line->enabled == 1;
  // The mark and the line record must agree in both directions; without a line record the row may
  // not be marked as flagged.
  return flagged == (h.mark == row_flagged);
}

}  // namespace

// Solves from a given root and rotations, measures contacts once and solves once more with the new
// rows. Violations and summary therefore describe the pose of the first solve, while the returned
// pose, report and hold data come from the second. Every extra row is checked before st is
// changed.
uint32_t mesh_contact_solve_targets(MeshContactSolveState* st, const IkModel* model, const double* root,
                                    const double (*rotations)[4], const MeshContactSettings* settings,
                                    const IkTargetBlock* rows, const PoseBlock* pose, uint32_t sweep_iterations,
                                    const ContactRow* extra_rows, const ContactRowHeader* extra_headers,
                                    uint32_t extra_count, IkReport* result, MeshContactResult* out,
                                    MeshContactSummary* summary, const IkLineRecord* extra_lines, bool hold_start,
                                    IkHoldOut* hold_out) {
  if (st == nullptr || model == nullptr || root == nullptr || rotations == nullptr || settings == nullptr ||
      result == nullptr || out == nullptr || summary == nullptr)
    return SOLVER_INVALID;
  if (st->joint_count != model->jointCount || model->fullBodyMode == 0 || ik_model_invalid(model) != 0)
    return SOLVER_INVALID;
  if (!block616_validate(*settings, st->joint_count) || sweep_iterations < 1 || sweep_iterations > 1024)
    return SOLVER_INVALID;
  if (extra_count > 0 && settings->enabled == 0) return SOLVER_INVALID;
  if (rows != nullptr && ik_block_apply(model, rows) != 0) return SOLVER_INVALID;
  const uint32_t caller = rows != nullptr ? rows->count : 0;
  if (extra_count > st->capacity - caller) return SOLVER_INVALID;
  if (extra_count > 0 && (extra_rows == nullptr || extra_headers == nullptr)) return SOLVER_INVALID;
  if (pose != nullptr && !pose_valid(*pose, st->joint_count)) return SOLVER_INVALID;
  for (uint32_t i = 0; i < extra_count; ++i)
    if (!extra_row_valid(*st, *settings, extra_rows[i], extra_headers[i],
                         extra_lines != nullptr ? &extra_lines[i] : nullptr))
      return SOLVER_INVALID;

  MeshContactSummary sum{};
  sum.one = 1;
  sum.pose_given = pose != nullptr ? 1 : 0;
  MeshContactResult res{};
  res.two = 2;
  res.report.version = 1;
  res.report.all_satisfied = 1;
  // Must be set before rows_build, which together with upsert reads it to protect the base rows
  // and to carry the extra records.
  st->target_mode = 1;
  st->max_violation = 0;
  // Caller rows come first and extra rows follow; all of them count as base rows, so new contacts
  // are appended behind them.
  st->row_count = st->base_row_count = caller + extra_count;
  for (uint32_t i = 0; i < caller; ++i) {
    st->rows[i] = rows->entries[i];
    st->headers[i] = ContactRowHeader{};
    st->headers[i].rule = ~0u;
    std::memset(st->row_extras[i], 0, 32);
  }
  for (uint32_t i = 0; i < extra_count; ++i) {
    st->rows[caller + i] = extra_rows[i];
    st->headers[caller + i] = extra_headers[i];
    // Extra records run parallel to the rows, so rows without a line need a zeroed one to clear
    // what an earlier call left there.
    if (extra_lines != nullptr)
      std::memcpy(st->row_extras[caller + i], &extra_lines[i], 32);
    else
      std::memset(st->row_extras[caller + i], 0, 32);
  }
  // The records are kept as raw 32-byte slots and read back through a cast, so a change in the
  // record's size has to fail the build.
  static_assert(sizeof(IkLineRecord) == 32);
  IkReport solved{};
  IkHoldOut hold{};
  uint32_t status =
      ik_solve_targets(model, root, rotations, st->rows, st->row_count, &solved, &res.report, &st->max_violation,
                       reinterpret_cast<const IkLineRecord*>(st->row_extras), hold_start, &hold);
  if (status != SOLVER_OK) return status;
  const ContactRowHeader* shown = st->headers;
  uint32_t shown_count = st->row_count;
  if (settings->enabled == 0) {
    res.code = 1;
  } else {
    status = rows_build(*st, solved, *settings, pose, sweep_iterations, res, sum);
    if (status != SOLVER_OK) return status;
    status = ik_solve_targets(model, root, rotations, st->new_rows, st->new_row_count, &solved, &res.report,
                              &st->max_violation, reinterpret_cast<const IkLineRecord*>(st->new_row_extras), hold_start,
                              &hold);
    if (status != SOLVER_OK) return status;
    res.max_violation = std::max(res.max_violation, st->max_violation);
    res.code = decide(res, sum, solved);
    if (res.code == 0 || res.code == 6) res.converged = solved.all_satisfied;
    // The candidate list is not copied back in this mode, so the rows of the last solve are found
    // in new_rows and new_headers.
    shown = st->new_headers;
    shown_count = st->new_row_count;
  }
  // Checked before any output is written, so a non-finite violation never reaches the caller as a
  // result.
  if (!std::isfinite(res.max_violation) || !std::isfinite(st->max_violation)) return SOLVER_INTERNAL;
  std::copy_n(shown, std::min<uint32_t>(shown_count, 16), res.headers);
  res.rows = shown_count;
  *result = solved;
  *out = res;
  *summary = sum;
  if (hold_out != nullptr) *hold_out = hold;
  return SOLVER_OK;
}

// Without a start pose no sweep pass runs; the 128 only has to satisfy the range check. The
// summary is dropped.
uint32_t mesh_contact_solve_default(MeshContactSolveState* state, const IkModel* model,
                                    const MeshContactSettings* settings, const IkTargetBlock* rows, IkReport* result,
                                    MeshContactResult* out) {
  MeshContactSummary summary{};
  return mesh_contact_solve(state, model, settings, rows, nullptr, 128, nullptr, nullptr, 0, result, out, &summary);
}

// Adds the start pose and the summary to the default form, still without extra rows, so the loop
// has the whole of maxSolves to use.
uint32_t mesh_contact_solve_with(MeshContactSolveState* state, const IkModel* model,
                                 const MeshContactSettings* settings, const IkTargetBlock* rows, const PoseBlock* pose,
                                 uint32_t sweep_iterations, IkReport* result, MeshContactResult* out,
                                 MeshContactSummary* summary) {
  return mesh_contact_solve(state, model, settings, rows, pose, sweep_iterations, nullptr, nullptr, 0, result, out,
                            summary);
}

}  // namespace plimo::native_solver
