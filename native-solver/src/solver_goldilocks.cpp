/*
 * Fades each hand's first channel value in and out with the hand's distance to chosen body points,
 * and solves the arms again with the faded values. stage_goldilocks_update measures the distances,
 * and goldilocks_step turns them into one weight per arm, limited in speed and steadied by
 * hysteresis. If a weight changes a value, the body is retargeted a second time and each changed
 * arm is taken over separately, provided it passes the limit check. The step reads
 * goldilocks_tracker, while its successor goes to goldilocks_tracker_next, so running the stage
 * does not itself advance the history.
 */
#include "solver_goldilocks.hpp"

#include <algorithm>
#include <cmath>

#include "solver_math.hpp"
#include "solver_pose.hpp"

namespace plimo::native_solver {

namespace {

double S(double t) {
  const double x = std::clamp(t, 0.0, 1.0);
  return x * x * (3.0 - 2.0 * x);
}

bool entry_equal(const GoldilocksEntry& a, const GoldilocksEntry& b) {
  return a.valid == b.valid && a.distance == b.distance;
}

}  // namespace

// Solves y = x * x * (3 - 2x) for x in closed form: 0.15625 gives 0.25. The early returns keep the
// argument of asin within -1 to 1.
double smoothstep_inverse(double y) {
  if (y <= 0) return 0;
  if (y >= 1) return 1;
  return 0.5 - std::sin(std::asin(1 - 2 * y) / 3);
}

// Moves the curve parameter from a toward b, where the whole way from 0 to 1 takes T, while S of
// the parameter changes by no more than rate per second. The slope 6x(1 - x) / T exceeds rate
// between lo and hi: T = 1 and rate = 1 give about 0.211 and 0.789. If L is not positive, even the
// steepest point stays within the limit and the plain step at the end serves.
SmoothAdvance smooth_param_advance(double a, double b, double dt, double T, double rate) {
  if (b == a) return {b, true};
  const double L = 1 - 2 * rate * T / 3;
  if (rate > 0 && L > 1e-12) {
    const double s = std::sqrt(L);
    const double lo = 0.5 - s / 2, hi = 0.5 + s / 2;
    const bool down = b < a;
    // Falling is mirrored into rising, which works because S(1 - x) = 1 - S(x): going from 0.8 to
    // 0.3 becomes 0.2 to 0.7.
    double x = down ? 1 - a : a;
    const double g = down ? 1 - b : b;
    bool done = false;
    // Below lo the parameter moves at its own speed; the limit does not bind there. Only a
    // parameter below lo is moved here, and the time used is taken from the old value.
    if (x < lo) {
      const double m = std::min(g, lo);
      if ((m - x) * T >= dt) {
        x += dt / T;
        done = true;
      } else {
        dt -= (m - x) * T;
        x = m;
      }
    }
    if (!done && dt > 0 && x < hi && x < g) {
      const double m = std::min(g, hi);
      // Between lo and hi the weight itself moves linearly at rate, so the time needed comes from
      // the difference in S and the new parameter from its inverse.
      const double need = (S(m) - S(x)) / rate;
      if (need >= dt) {
        x = smoothstep_inverse(S(x) + dt * rate);
        done = true;
      } else {
        x = m;
        dt -= need;
      }
    }
    if (!done && dt > 0 && x < g) x = std::min(x + dt / T, g);
    const bool reached = x >= g;
    // On arrival b itself is returned, free of the rounding that mirroring back would add.
    return {reached ? b : (down ? 1 - x : x), reached};
  }
  const double step = dt / T;
  const bool reached = step >= std::fabs(b - a);
  return {reached ? b : a + std::copysign(step, b - a), reached};
}

bool goldilocks_sample_equal(const GoldilocksSample& a, const GoldilocksSample& b) {
  if (!(a.time == b.time)) return false;
  for (int i = 0; i < 16; ++i)
    if (!entry_equal(a.entries[i], b.entries[i])) return false;
  return true;
}

bool goldilocks_sample_check(const GoldilocksSample* s) {
  if (s == nullptr || !std::isfinite(s->time) || !(s->time >= 0)) return false;
  for (const GoldilocksEntry& e : s->entries)
    if (e.valid && !std::isfinite(e.distance)) return false;
  return true;
}

// A tracker without a sample has to be blank: weights, directions or active flags with no
// measurement behind them are refused.
bool goldilocks_tracker_check(const GoldilocksTracker* t) {
  if (t == nullptr) return false;
  for (int a = 0; a < 2; ++a) {
    if (!std::isfinite(t->weight[a]) || t->weight[a] < 0 || t->weight[a] > 1) return false;
    if (t->direction[a] < -1 || t->direction[a] > 1) return false;
  }
  if (t->has_sample) {
    if (!std::isfinite(t->sample_time) || !(t->sample_time >= 0)) return false;
    for (const GoldilocksEntry& e : t->entries)
      if (e.valid && !std::isfinite(e.distance)) return false;
    return true;
  }
  if (t->weight[0] != 0 || t->weight[1] != 0 || t->direction[0] != 0 || t->direction[1] != 0) return false;
  for (bool x : t->active)
    if (x) return false;
  return true;
}

// Returns 0, or 1 for bad settings, 2 for a bad sample or mode, 3 for a bad previous tracker and 4
// when mode 1 does not repeat the previous sample exactly. Results are built in locals, so a
// failure leaves tracker and report untouched. Mode 2 forces a reset; mode 3 is a step in which
// weights cannot rise.
uint32_t goldilocks_step(const GoldilocksRuntimeSettings& settings, const GoldilocksSample& sample, uint32_t mode,
                         const GoldilocksTracker& prev, GoldilocksTracker* tracker, GoldilocksReport* report) {
  if (!goldilocks_settings_check(&settings)) return 1;
  if (!goldilocks_sample_check(&sample)) return 2;
  if (!goldilocks_tracker_check(&prev)) return 3;
  if (mode > 3) return 2;
  GoldilocksTracker nt{};
  GoldilocksReport rep{};
  // Switched off, the step hands back a blank tracker, so the first sample after switching on is a
  // reset.
  if (!settings.enabled) {
    *tracker = nt;
    *report = rep;
    return 0;
  }
  nt.has_sample = true;
  nt.sample_time = sample.time;
  std::copy_n(sample.entries, 16, nt.entries);
  const double dt = sample.time - prev.sample_time;
  bool reset = false, repeat = false;
  uint32_t state = 0;
  GoldilocksSample last;
  last.time = prev.sample_time;
  std::copy_n(prev.entries, 16, last.entries);
  if (mode == 1) {
    if (!prev.has_sample || !goldilocks_sample_equal(sample, last)) return 4;
    repeat = true;
    state = 1;
  } else if (mode == 2 || !prev.has_sample) {
    reset = true;
    state = prev.has_sample ? 3 : 2;
  } else if (dt == 0) {
    // Another measurement at the same time is no time step: the weights hold.
    repeat = true;
    state = 1;
  } else if (dt < 0) {
    reset = true;
    state = 4;
  } else if (dt > settings.max_gap_seconds || (mode == 3 && dt > settings.max_sample_gap_seconds)) {
    reset = true;
    state = 5;
  } else {
    rep.time_step = dt;
    state = mode == 3 ? 6 : 0;
  }
  rep.reset = reset;
  rep.repeat = repeat;
  rep.step_state = state;

  bool has_enabled[2] = {}, has_valid[2] = {};
  int best[2] = {-1, -1};
  double best_contribution[2] = {};
  const uint32_t count = std::min<uint32_t>(settings.relation_count, 16);
  for (uint32_t i = 0; i < count; ++i) {
    const GoldilocksRelationSettings& r = settings.relations[i];
    GoldilocksRelationReport& e = rep.relations[i];
    const GoldilocksEntry& m = sample.entries[i];
    e.id = r.id;
    e.enabled = r.enabled;
    e.valid = m.valid;
    e.distance = m.distance;
    bool active = false;
    // Hysteresis: with far 30 and a band of 5, a relation switches on below 30 and stays on up to
    // 35. A reset forgets the earlier flag, so the narrow limit applies; a repeat keeps it as it
    // was.
    if (r.enabled && m.valid) {
      if (repeat)
        active = prev.active[i];
      else if (prev.active[i] && !reset)
        active = m.distance <= r.far_cm + r.hysteresis_cm;
      else
        active = m.distance < r.far_cm;
    }
    e.active = active;
    // With near 10 and far 30, distance 20 contributes 0.5 and 10 or less contributes 1. Between
    // far and the hysteresis limit a relation is active but contributes 0.
    e.contribution = active ? 1 - S((m.distance - r.near_cm) / (r.far_cm - r.near_cm)) : 0.0;
    nt.active[i] = active;
    if (!r.enabled) continue;
    for (int arm = 0; arm < 2; ++arm) {
      if ((r.side_mask & (1u << arm)) == 0) continue;
      has_enabled[arm] = true;
      has_valid[arm] = has_valid[arm] || m.valid;
      // The strongest relation wins and a tie goes to the earlier one. The first enabled relation
      // is taken even at 0, so relation_index can name one that is inactive.
      if (best[arm] < 0 || e.contribution > best_contribution[arm]) {
        best[arm] = static_cast<int>(i);
        best_contribution[arm] = e.contribution;
      }
    }
  }
  for (int arm = 0; arm < 2; ++arm) {
    GoldilocksArmReport& ar = rep.arms[arm];
    const double pw = prev.weight[arm];
    const int32_t pdir = prev.direction[arm];
    const double target = best[arm] >= 0 ? best_contribution[arm] : 0.0;
    ar.target = target;
    ar.relation_index = best[arm];
    if (best[arm] >= 0) {
      ar.relation_id = settings.relations[best[arm]].id;
      ar.distance = sample.entries[best[arm]].distance;
    }
    double w = 0;
    int32_t dir = pdir;
    if (repeat) {
      w = std::clamp(pw, 0.0, 1.0);
    } else if (reset) {
      // A reset has no past to ease from: it takes the target at once and clears the direction, so
      // the deadband cannot hold the next step.
      w = std::clamp(target, 0.0, 1.0);
      dir = 0;
    } else {
      // Capping at the previous weight lets a mode 3 step release an arm but not acquire one.
      const double c = mode == 3 ? std::min(pw, target) : target;
      const double T = c > pw ? settings.acquire_seconds : settings.release_seconds;
      // Small reversals are ignored: after rising to 0.60 with a deadband of 0.05, a target of
      // 0.58 holds 0.60, while 0.50 starts the release. The direction is kept during the hold, so
      // the next step is tested the same way.
      if (pdir != 0 && pdir * (c - pw) < 0 && settings.reversal_deadband > std::fabs(c - pw)) {
        w = std::clamp(pw, 0.0, 1.0);
        ar.held = true;
      } else {
        const double a = smoothstep_inverse(pw), b = smoothstep_inverse(c);
        const SmoothAdvance x1 = smooth_param_advance(a, b, dt, T, settings.max_rate_per_second);
        // Taking c directly on arrival avoids the drift of a round trip through the inverse and S.
        w = x1.reached ? c : S(x1.x);
        // The same advance without a limit, made only to report whether the limit changed the
        // result.
        const SmoothAdvance x2 = smooth_param_advance(a, b, dt, T, 0);
        ar.rate_limited = x1.x != x2.x || x1.reached != x2.reached;
      }
      w = std::clamp(w, 0.0, 1.0);
      if (w > pw)
        dir = 1;
      else if (w < pw)
        dir = -1;
    }
    nt.weight[arm] = w;
    nt.direction[arm] = dir;
    ar.weight = w;
    ar.state = state;
    if (!has_enabled[arm])
      ar.state = 9;
    else if (!has_valid[arm] && !repeat)
      ar.state = 8;
  }
  *tracker = nt;
  *report = rep;
  return 0;
}

namespace {

struct RelationRow {
  uint32_t id;
  int hand, partner, second, side, kind;
};
// Kind 0 measures from the hand to the partner slot, kind 1 to the segment from partner to second,
// and kind 2 reads a ready distance. A slot of -1 means not used.
constexpr RelationRow kRelationTable[13] = {
    {1, 10, 6, -1, 1, 0},   {2, 14, 6, -1, 2, 0},   {3, 10, 3, -1, 1, 0},   {4, 14, 3, -1, 2, 0},
    {5, 10, 12, 13, 1, 1},  {6, 14, 8, 9, 2, 1},    {7, 10, 16, -1, 1, 0},  {8, 10, 20, -1, 1, 0},
    {9, 14, 16, -1, 2, 0},  {10, 14, 20, -1, 2, 0}, {11, 10, 14, -1, 3, 0}, {18, 10, -1, -1, 1, 2},
    {19, 14, -1, -1, 2, 2},
};

const RelationRow* relation_row(uint32_t id) {
  for (const RelationRow& r : kRelationTable)
    if (r.id == id) return &r;
  return nullptr;
}

double relation_distance(const NativeSolver& s, const RelationRow& row) {
  const SolverJointPose* src = s.work_output.sourcePoseRecords;
  const double* H = src[row.hand].position;
  // Has to come before the partner lookup, as rows of this kind have -1 there.
  if (row.kind == 2) return row.hand == kHandLeftSlot ? s.partner_distances[0] : s.partner_distances[1];
  const double* A = src[row.partner].position;
  double p[3] = {A[0], A[1], A[2]};
  if (row.kind == 1) {
    const double* B = src[row.second].position;
    const double ab[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
    const double l2 = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
    double t = 0;
    // Nearest point of the segment: with A at 0 and B at 10, a hand at 4 gives t = 0.4 and one at
    // 15 is held at B. A segment of no length falls back to A.
    if (l2 != 0) t = std::clamp(((H[0] - A[0]) * ab[0] + (H[1] - A[1]) * ab[1] + (H[2] - A[2]) * ab[2]) / l2, 0.0, 1.0);
    for (int k = 0; k < 3; ++k) p[k] = A[k] + t * ab[k];
  }
  return std::sqrt((H[0] - p[0]) * (H[0] - p[0]) + (H[1] - p[1]) * (H[1] - p[1]) + (H[2] - p[2]) * (H[2] - p[2]));
}

// The step's 9 (no relation enabled) becomes 11, because in the arm state 9 already means a
// missing timestamp. There 7 stands for inactive and 10 for a refused arm.
uint32_t arm_state_from_engine(uint32_t state) {
  if (state == 9) return 11;
  return state > 9 ? 7 : state;
}

void restore_subtree(NativeSolver& s, int a, const SolverOutput& from) {
  SolverOutput& w = s.work_output;
  for_each_in_subtree(s, a, [&](int j) {
    std::copy_n(from.jointPositions[j], 3, w.jointPositions[j]);
    std::copy_n(from.jointWorldFrames[j], 9, w.jointWorldFrames[j]);
    std::copy_n(from.jointLocalFrames[j], 9, w.jointLocalFrames[j]);
    w.jointRecords[j] = from.jointRecords[j];
  });
}

}  // namespace

// Defaults come first: weight 1, unscaled values and a blank next tracker, so the early returns
// leave the hands' values as they were stored. Returns 0, 1 for a failed check or step, or the
// status of the second solve.
uint32_t stage_goldilocks_update(NativeSolver& s, const FrameInput& in) {
  GoldilocksRelationState& g = s.goldilocks_state;
  g = GoldilocksRelationState{};
  g.version = 4;
  s.goldilocks_tracker_next = GoldilocksTracker();
  s.goldilocks_report = GoldilocksReport{};
  std::copy_n(s.stored_frame.channelValues, 99, s.goldilocks_values);
  const GoldilocksBlock& block = s.stored_goldilocks;
  const bool active = block.enabled != 0 && (s.stored_frame.frameFlags & 4u) != 0;
  g.active = active ? 1 : 0;
  g.hasTimestamp = in.has_timestamp ? 1 : 0;
  g.relationCount = block.relationCount;
  for (int arm = 0; arm < 2; ++arm) {
    GoldilocksArmState& a = g.arms[arm];
    const int slot = arm == 0 ? kHandLeftSlot : kHandRightSlot;
    a.handSlot = static_cast<uint32_t>(slot);
    std::copy_n(&s.stored_frame.channelValues[3 * slot], 3, a.channelValues);
    std::copy_n(&s.stored_frame.channelValues[3 * slot], 3, a.usedValues);
    a.weight = 1.0;
    a.state = !active ? 7u : (in.has_timestamp ? 0u : 9u);
  }
  if (!active) return 0;
  if (s.model_stored() && s.stored_model.model.fullBodyMode != 0) return 1;
  const uint32_t count = std::min<uint32_t>(block.relationCount, 16);
  for (uint32_t i = 0; i < count; ++i) {
    g.relations[i].id = block.relations[i].id;
    g.relations[i].enabled = block.relations[i].enabled;
  }
  if (!in.has_timestamp) return 0;

  GoldilocksRuntimeSettings settings;
  goldilocks_runtime_settings_from_block(&settings, &block);
  GoldilocksSample sample;
  sample.time = in.timestamp;
  for (uint32_t i = 0; i < count; ++i) {
    const RelationRow* row = relation_row(block.relations[i].id);
    if (row == nullptr) return 1;
    const double d = relation_distance(s, *row);
    // A distance that is not finite becomes an invalid entry of 0, so one bad measurement does not
    // make the step refuse the whole sample.
    sample.entries[i].valid = std::isfinite(d);
    sample.entries[i].distance = sample.entries[i].valid ? d : 0.0;
  }
  uint32_t mode = 0;
  switch (in.type) {
    case 1: {
      const GoldilocksTracker& c = s.goldilocks_tracker;
      // A repeated frame counts as a repeat only if its measurements match the tracker exactly.
      // Otherwise it becomes a reset, since mode 1 would fail with 4.
      bool same = c.has_sample && c.sample_time == sample.time;
      for (int i = 0; same && i < 16; ++i) same = entry_equal(c.entries[i], sample.entries[i]);
      mode = same ? 1 : 2;
      break;
    }
    case 2:
      mode = 2;
      break;
    case 3:
      mode = 3;
      break;
    default:
      mode = 0;
      break;
  }
  if (goldilocks_step(settings, sample, mode, s.goldilocks_tracker, &s.goldilocks_tracker_next, &s.goldilocks_report) !=
      0)
    return 1;
  const GoldilocksReport& rep = s.goldilocks_report;
  for (uint32_t i = 0; i < count; ++i) {
    g.relations[i].sampleValid = rep.relations[i].valid ? 1 : 0;
    g.relations[i].active = rep.relations[i].active ? 1 : 0;
    g.relations[i].distanceCm = rep.relations[i].distance;
    g.relations[i].contribution = rep.relations[i].contribution;
  }
  bool changed[2] = {};
  for (int arm = 0; arm < 2; ++arm) {
    GoldilocksArmState& a = g.arms[arm];
    const GoldilocksArmReport& ar = rep.arms[arm];
    a.weight = ar.weight;
    a.target = ar.target;
    a.relationId = ar.relation_id;
    a.distanceCm = ar.distance;
    a.timeStep = rep.time_step;
    a.deadbandHeld = ar.held ? 1 : 0;
    a.rateLimited = ar.rate_limited ? 1 : 0;
    a.state = arm_state_from_engine(ar.state);
    const uint32_t slot = a.handSlot;
    const double weighted = ar.weight * a.channelValues[0];
    s.goldilocks_values[3 * slot] = weighted;
    a.usedValues[0] = weighted;
    // A weight of 1 or a channel value of 0 changes nothing, and with both arms unchanged the
    // second solve is skipped.
    changed[arm] = weighted != a.channelValues[0];
  }
  SolverOutput& w = s.work_output;
  s.goldilocks_before = w;
  if (!changed[0] && !changed[1]) return 0;

  // The second solve has to start from the carried values the frame came with, not from those now
  // in the work output.
  std::copy_n(in.carried, 6, w.carriedValues);
  uint32_t status = stage_body_retarget(s, in, s.goldilocks_values);
  if (status == 0 && !stage_bone_frames(s)) status = SOLVER_INTERNAL;
  if (status != 0) {
    w = s.goldilocks_before;
    return status;
  }
  s.goldilocks_resolved = w;
  // The first solve is put back as a whole, so the second one contributes nothing but the arms
  // accepted below.
  w = s.goldilocks_before;
  for (int arm = 0; arm < 2; ++arm) {
    if (!changed[arm]) continue;
    GoldilocksArmState& a = g.arms[arm];
    const int shoulder = layout_index_of(s, arm == 0 ? 22 : 27);
    arm_pose_transplant(s, arm, s.goldilocks_resolved);
    // The limits are checked on the arm already in place, against the pose before it. Each arm is
    // decided alone, so one can be applied while the other is refused.
    if (subtree_limit_check(s, shoulder, s.goldilocks_before)) {
      a.applied = 1;
      w.limbEndTargets[arm] = s.goldilocks_resolved.limbEndTargets[arm];
    } else {
      restore_subtree(s, shoulder, s.goldilocks_before);
      // A refused arm gets its unscaled value back, so the values agree with the restored pose.
      // Its reported weight and the next tracker keep the step's result, and the fade goes on from
      // there.
      a.usedValues[0] = a.channelValues[0];
      s.goldilocks_values[3 * a.handSlot] = a.channelValues[0];
      a.state = 10;
    }
  }
  return 0;
}

}  // namespace plimo::native_solver
