/*
 * Wraps ik_solve in functions that check their input, build an IkTargetSet and choose the start
 * pose, work buffers and output pose. The reusable path runs through IkWorkState: ik_solve_rows
 * solves with its two buffers and, on success, records the model and sets valid. A warm call and
 * ik_solve_cached both need that flag and a byte-identical model, so a successful row solve has to
 * come first. ik_solve_cached then refines the final pose left in the state. The block functions
 * take a fixed-size target block, and ik_forward_eval evaluates one point without solving.
 */
#include "solver_ik_entry.hpp"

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

// With HUGE_VAL as the bound the second test cannot reject anything, so such a call checks for
// finite values alone. An n of 0 passes.
bool finite_within(const double* v, int n, double bound) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i]) || std::fabs(v[i]) > bound) return false;
  return true;
}

// The count limit keeps later loops over the block inside its entries array.
bool block_header_ok(const IkTargetBlock& b) {
  return b.version == 1 && b.size == sizeof(IkTargetBlock) && b.reserved == 0 && b.count <= kIkBlockTargets;
}

bool lined(const IkLineRecord* lines, uint32_t i) { return lines != nullptr && lines[i].enabled != 0; }

// Two consecutive targets that ask for a separation within distance +- tolerance together.
bool opposite_pair(const IkTarget& x, const IkTarget& y) {
  // The first target asks for m >= distance - tolerance, the reversed one for -m >= -distance -
  // tolerance. With distance 5 and tolerance 1 that means m >= 4 and m <= 6. Testing the weight of
  // x is enough, because the weights must be equal.
  if (!(x.weight > 0) || x.direction_joint != y.direction_joint || x.level != y.level) return false;
  if (!(x.weight == y.weight) || !(x.tolerance == y.tolerance) || !(x.distance == -y.distance)) return false;
  for (int k = 0; k < 3; ++k)
    if (!(x.direction[k] == -y.direction[k])) return false;
  return std::memcmp(&x.a, &y.a, sizeof x.a) == 0 && std::memcmp(&x.b, &y.b, sizeof x.b) == 0;
}

}  // namespace

IkWorkState* ik_work_state_new(bool with_cache, bool sparse) {
  // Zeroed memory leaves valid at 0, so warm and cached solves are refused until a row solve has
  // succeeded.
  void* p = std::calloc(1, sizeof(IkWorkState));
  if (p == nullptr) return nullptr;
  auto* ws = static_cast<IkWorkState*>(p);
  if (with_cache) ws->cache = ik_point_cache_create();
  ws->a.sparse = sparse ? 1 : 0;
  ws->b.sparse = sparse ? 1 : 0;
  return ws;
}

// Accepts nullptr. The state owns its cache, which has to go first because the pointer to it lives
// in the state.
void ik_work_state_free(IkWorkState* state) {
  if (state == nullptr) return;
  ik_point_cache_destroy(state->cache);
  std::free(state);
}

uint32_t ik_solve_default(const IkModel* model, IkReport* report) {
  return ik_solve(model, nullptr, report, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, nullptr);
}

uint32_t ik_solve_targets(const IkModel* model, const double* root, const double (*rotations)[4],
                          const IkTarget* entries, uint32_t count, IkReport* report, IkTargetReport* target_report,
                          double* worst_shortfall, const IkLineRecord* lines, bool hold_start, IkHoldOut* hold_out) {
  if (model == nullptr || root == nullptr || rotations == nullptr || report == nullptr || target_report == nullptr)
    return 1;
  if (!ik_model_validate(model) || model->fullBodyMode == 0) return 1;
  if (count > kIkMaxTargets || (count != 0 && entries == nullptr)) return 1;
  if (!finite_within(root, 3, 1e9)) return 1;
  const int n = static_cast<int>(model->jointCount);
  for (int j = 0; j < n; ++j)
    if (!quat_check_unit(rotations[j])) return 1;
  IkPose pose{};
  std::memcpy(pose.root, root, sizeof pose.root);
  for (int j = 0; j < n; ++j) std::memcpy(pose.local[j], rotations[j], sizeof pose.local[j]);
  ik_pose_update(*model, pose);
  // The 1 after count is the flag that lets ik_targets_validate accept negative distances, which
  // the second target of an opposite pair needs.
  IkTargetSet set{entries, count, 1, nullptr, nullptr, lines, static_cast<uint8_t>(hold_start ? 1 : 0)};
  IkReport r{};
  IkTargetReport tr{};
  double worst = 0.0;
  IkHoldOut hold{};
  // The solve writes into locals, so the caller's outputs keep their old contents on every
  // failure, including the check for finite results below.
  const uint32_t status = ik_solve(model, &set, &r, &tr, nullptr, nullptr, &worst, &pose, nullptr, true, &hold);
  if (status != 0) return status;
  const uint32_t c = r.contact_count;
  if (!finite_within(r.contact_distance, static_cast<int>(c), HUGE_VAL) ||
      !finite_within(r.contact_angle, static_cast<int>(c), HUGE_VAL) || !finite_within(r.costs, 4, HUGE_VAL) ||
      !finite_within(&r.limit_angles[0][0], 3 * n, HUGE_VAL) || !std::isfinite(r.costs[4]) ||
      !std::isfinite(hold.hold) || !std::isfinite(worst))
    return 2;
  *report = r;
  *target_report = tr;
  if (worst_shortfall != nullptr) *worst_shortfall = worst;
  if (hold_out != nullptr) *hold_out = hold;
  return 0;
}

uint32_t ik_solve_rows(IkWorkState* ws, const IkModel* model, const IkTarget* entries, uint32_t count, IkReport* report,
                       IkTargetReport* target_report, double* worst_shortfall, bool warm, const IkLineRecord* lines,
                       bool count_rows) {
  if (ws == nullptr || model == nullptr || target_report == nullptr) return 1;
  if (count > kIkMaxTargets || (count != 0 && entries == nullptr)) return 1;
  // A warm start reuses final_pose, which fits only the model it was solved for; hence the byte
  // comparison of the whole model.
  if (warm && (ws->valid == 0 || std::memcmp(&ws->model, model, sizeof(IkModel)) != 0)) return 1;
  bool large = false;
  if (count_rows && ik_model_validate(model)) {
    // Estimates the rows: one per target, 3 plus 3 per set mask bit for the hold, and up to 6 per
    // contact of kind 1. Ten targets, a mask of 4 bits and 7 fully weighted contacts give 10 + 15
    // + 42 = 67, which is over 64 and counts as large.
    uint32_t rows = count;
    const uint32_t mask = ik_hold_mask_branches(*model);
    if (mask != 0) rows += 3 + 3 * static_cast<uint32_t>(__builtin_popcount(mask));
    for (uint32_t i = 0; i < model->contactCount; ++i) {
      const IkContact& c = model->contacts[i];
      if (c.kind != 1) continue;
      rows += (c.positionWeight > 0 ? 3 : 0) + (c.orientationWeight > 0 ? 3 : 0);
    }
    large = rows > 64 || count > 16;
  }
  // The state is reused, so marks from an earlier target set must not survive into this one.
  std::memset(ws->twin_marks, 0, sizeof ws->twin_marks);
  bool marked = false, weighted_line = false;
  // Greedy pairing of neighbours: a found pair is consumed whole, so of three alternating targets
  // the first two pair and the third stays single. Targets with an enabled line take no part.
  for (uint32_t j = 0; j < count;) {
    if (lined(lines, j)) {
      if (entries[j].weight > 0) weighted_line = large = true;
      ++j;
    } else if (j + 1 < count && !lined(lines, j + 1) && opposite_pair(entries[j], entries[j + 1])) {
      // In the twin pass of ik_target_rows, mark 1 produces the single row for the pair and mark 2
      // is skipped.
      ws->twin_marks[j] = 1;
      ws->twin_marks[j + 1] = 2;
      marked = true;
      j += 2;
    } else {
      ++j;
    }
  }
  // Set on each call, to nullptr as well, so that a small problem does not keep the extension of
  // an earlier large one.
  ws->a.extension = large ? &ws->extension_a : nullptr;
  ws->b.extension = large ? &ws->extension_b : nullptr;
  IkTargetSet set{entries,
                  count,
                  1,
                  (marked || weighted_line) ? ws->twin_marks : nullptr,
                  ws->cache,
                  lines,
                  static_cast<uint8_t>(count_rows ? 1 : 0)};
  const uint32_t status = ik_solve(model, &set, report, target_report, &ws->a, &ws->b, worst_shortfall,
                                   warm ? &ws->final_pose : nullptr, &ws->final_pose, false, nullptr);
  // The model is recorded on success alone; a failed solve leaves the stored model and valid as
  // they were.
  if (status == 0) {
    ws->model = *model;
    ws->valid = 1;
  }
  return status;
}

uint32_t ik_solve_cached(IkWorkState* ws, const IkModel* model, const IkTarget* entries, uint32_t count,
                         uint32_t joint_mask, IkReport* report, IkTargetReport* target_report) {
  if (ws == nullptr || model == nullptr || report == nullptr || target_report == nullptr || ws->valid == 0) return 1;
  if (std::memcmp(&ws->model, model, sizeof(IkModel)) != 0) return 1;
  IkTargetSet set{entries, count, 1, nullptr, ws->cache, nullptr, 1};
  // Must precede the indexing, which reads 2 * count specs through entries and relies on the
  // checked count and pointer.
  if (!ik_targets_validate(*model, set)) return 1;
  // The cache may still be indexed for another set; scoring reads its canonical indices.
  if (ws->cache != nullptr) ik_cache_index(*ws->cache, entries, count);
  const int n = static_cast<int>(model->jointCount);
  // The reference pose is the model's rest pose with each joint clamped into its limits, unlike
  // ik_forward_eval, which uses the rest rotations as they are.
  IkPose pose{};
  std::memcpy(pose.root, model->rootPosition, sizeof pose.root);
  for (int j = 0; j < n; ++j) {
    double q[4];
    std::memcpy(q, model->restRotations[j], sizeof q);
    JointLimitClampResult res;
    joint_limit_clamp(res, model->limits[j], q);
    std::memcpy(pose.local[j], q, sizeof q);
  }
  ik_pose_update(*model, pose);
  IkReference ref;
  ik_reference_build(ref, *model, pose, true);
  // Starts from the pose of the last successful solve on this state; the presolve then changes
  // this copy and its score.
  IkPose candidate = ws->final_pose;
  IkScore score = ik_score_eval(*model, candidate, ref, &set);
  const uint32_t m = ik_free_joint_presolve(*model, ref, &set, ws->a, candidate, score, joint_mask, &ws->extension_a);
  // Saved because the solve below overwrites the report. The caller must therefore pass the report
  // of the preceding row solve: 12 iterations there and m = 3 here are reported as 15.
  const uint32_t iterations = report->iterations;
  const uint32_t before = report->status;
  const uint32_t status =
      ik_solve(model, &set, report, target_report, &ws->a, &ws->b, nullptr, &candidate, &ws->final_pose, true, nullptr);
  if (status != 0) return status;
  report->iterations = iterations + m;
  // Targets still unmet after the refinement bring back the status of the earlier solve.
  if (report->all_satisfied == 0) report->status = before;
  return 0;
}

uint32_t ik_solve_with_block(const IkModel* model, const IkTargetBlock* block, IkReport* report,
                             IkTargetReport* target_report) {
  if (block == nullptr || target_report == nullptr || !block_header_ok(*block)) return 1;
  IkTargetSet set{block->entries, block->count, 0, nullptr, nullptr, nullptr, 0};
  return ik_solve(model, &set, report, target_report, nullptr, nullptr, nullptr, nullptr, nullptr, false, nullptr);
}

uint32_t ik_block_apply(const IkModel* model, const IkTargetBlock* block) {
  if (model == nullptr || block == nullptr || !block_header_ok(*block) || !ik_model_validate(model)) return 1;
  // With the flag at 0, ik_targets_validate rejects negative distances for block targets.
  const IkTargetSet set{block->entries, block->count, 0, nullptr, nullptr, nullptr, 0};
  return ik_targets_validate(*model, set) ? 0 : 1;
}

uint32_t ik_forward_eval(const IkModel* model, const IkPointSpec* spec, double point[3], double* jacobian) {
  if (model == nullptr || spec == nullptr || point == nullptr || !ik_model_validate(model) ||
      !ik_point_spec_validate(*model, *spec))
    return 1;
  const int n = static_cast<int>(model->jointCount);
  IkPose pose{};
  std::memcpy(pose.root, model->rootPosition, sizeof pose.root);
  for (int j = 0; j < n; ++j) std::memcpy(pose.local[j], model->restRotations[j], sizeof pose.local[j]);
  ik_pose_update(*model, pose);
  if (jacobian != nullptr) {
    IkPointJacobian J;
    ik_point_jacobian(*model, pose, *spec, J);
    // Checked before anything is copied, so a return of 2 leaves point and jacobian untouched.
    if (!finite_within(J.point, 3, 1e9) || !finite_within(&J.d[0][0], 3 * (3 * n + 3), 1e9)) return 2;
    std::memcpy(point, J.point, sizeof J.point);
    const int cols = 3 * n + 3;
    // Transposes from one entry per variable to one row per axis. With 2 joints there are 9
    // columns, so the y derivative for variable 4 goes to index 1 * 9 + 4 = 13.
    for (int r = 0; r < 3; ++r)
      for (int u = 0; u < cols; ++u) jacobian[r * cols + u] = J.d[u][r];
    return 0;
  }
  double p[3];
  ik_point_eval(pose, *spec, p);
  if (!finite_within(p, 3, 1e9)) return 2;
  std::memcpy(point, p, sizeof p);
  return 0;
}

}  // namespace plimo::native_solver
