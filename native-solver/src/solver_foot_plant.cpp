/*
 * Decides for each of the performer's legs whether the foot is planted, derives smooth stance
 * weights and scales a copy of two foot channel values with them. stage_block136 picks each leg's
 * previous state, builds the sole and toe points and calls foot_plant_update, which turns the old
 * state into a new one inside its output. foot_plant_commit moves those output states into the
 * history, so it has to follow the stage. The history is two frames deep because a type 1 frame is
 * computed again from the state before the last.
 */
#include "solver_foot_plant.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "solver_instance.hpp"
#include "solver_math.hpp"

namespace plimo::native_solver {
namespace {

double smooth(double x) {
  const double c = std::clamp(x, 0.0, 1.0);
  return (3 - 2 * c) * c * c;
}
bool finite3(const double v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
double len3(const double a[3]) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

}  // namespace

void foot_plant_output_init(FootPlantOutput& out) {
  std::memset(&out, 0, sizeof out);
  out.scale[0] = out.scale[1] = out.scale[2] = 1.0;
}

// The strict orderings keep the divisors in foot_plant_update above zero: h_high - h_low, v_high -
// v_low, r_high - r_low and blend_time.
bool foot_plant_settings_check(const FootPlantSettings& s) {
  const double values[] = {s.floor,    s.h_low, s.h_high, s.v_low,   s.v_high,  s.hold_time, s.blend_time,
                           s.max_step, s.r_low, s.r_high, s.scale_a, s.scale_b, s.rate,      s.ahead};
  for (double v : values)
    if (!std::isfinite(v)) return false;
  if (!(std::fabs(s.floor) <= 10000)) return false;
  if (!(0 < s.h_low && s.h_low < s.h_high) || !(0 < s.v_low && s.v_low < s.v_high)) return false;
  if (!(s.hold_time > 0) || !(s.blend_time > 0) || !(s.max_step > 0)) return false;
  if (!(0 <= s.r_low && s.r_low < s.r_high && s.r_high <= 1)) return false;
  if (!(s.scale_a >= 0 && s.scale_a <= 1) || !(s.scale_b >= 0 && s.scale_b <= 1)) return false;
  return s.rate >= 0 && s.ahead >= -1 && s.ahead <= 1;
}

bool foot_plant_state_check(const FootPlantState& s) {
  const double d[] = {s.filtered_ratio,     s.anticipation, s.time,           s.hold,
                      s.compression_stance, s.stance_blend, s.vertical_speed, s.horizontal_speed,
                      s.latch_blend,        s.plant_weight};
  for (double v : d)
    if (!std::isfinite(v)) return false;
  if (!(s.anticipation <= 1 && s.compression_stance <= 1 && s.stance_blend <= 1 && s.latch_blend <= 1 &&
        s.plant_weight <= 1))
    return false;
  if (!finite3(s.sole) || !finite3(s.toe)) return false;
  return s.planted == 0 || s.valid != 0;
}

FootPlantSettings foot_plant_settings(const ChainPassBlock& b, double floor) {
  // Offsets are in bytes and values[0] stands for 24, so at(56) reads values[4] and at(128) reads
  // values[13].
  auto at = [&b](size_t offset) { return b.values[(offset - 24) / 8]; };
  FootPlantSettings s{};
  s.floor = floor;
  s.h_low = at(56);
  s.h_high = at(64);
  s.v_low = at(72);
  s.v_high = at(80);
  s.hold_time = at(88);
  s.blend_time = at(96);
  s.max_step = at(104);
  s.r_low = at(24);
  s.r_high = at(32);
  s.scale_a = at(40);
  s.scale_b = at(48);
  s.anticipate = (b.flags & 8u) != 0 ? 1 : 0;
  s.rate = at(120);
  s.ahead = at(128);
  return s;
}

// Z is written at the very end, so a refused call leaves it as it was. Three cases run through the
// body: same (equal time, old state reused), ok (a forward step of at most max_step), and neither,
// which starts over unplanted with zero stance.
bool foot_plant_update(const FootPlantSettings& S, const FootPlantInput& X, const FootPlantState& Y,
                       FootPlantOutput& Z) {
  if (!foot_plant_settings_check(S) || !foot_plant_state_check(Y)) return false;
  if (!std::isfinite(X.time) || X.time < 0 || !std::isfinite(X.leg_length) || !(X.leg_length > 1e-9)) return false;
  if (!finite3(X.hip) || !finite3(X.foot) || !finite3(X.sole) || !finite3(X.toe)) return false;
  FootPlantOutput out;
  foot_plant_output_init(out);
  double hf[3];
  for (int k = 0; k < 3; ++k) hf[k] = X.hip[k] - X.foot[k];
  const double f = len3(hf) / X.leg_length;
  if (f > 1.000001) return false;
  const bool toe_lower = X.toe[1] < X.sole[1];
  const double* lower = toe_lower ? X.toe : X.sole;
  const double t = lower[1] - S.floor;
  // Moves the contact point from sole to toe by their height difference: level points give l =
  // 0.5, a toe lower by h_low gives 1, the toe alone.
  const double l = smooth((X.sole[1] - X.toe[1]) / (2 * S.h_low) + 0.5);
  for (int k = 0; k < 3; ++k) out.contact[k] = (1 - l) * X.sole[k] + l * X.toe[k];
  const double dt = X.time - Y.time;
  const bool same = Y.valid != 0 && dt == 0;
  const bool ok = Y.valid != 0 && dt > 0 && dt <= S.max_step;
  FootPlantState N{};
  N.valid = 1;
  N.time = X.time;
  std::memcpy(N.sole, X.sole, sizeof N.sole);
  std::memcpy(N.toe, X.toe, sizeof N.toe);
  // Dead band of 0.02: with an old value of 0.95, f = 0.96 keeps 0.95 and f = 0.90 gives 0.92. The
  // value falls only when the leg has shortened beyond the band, which the anticipation test below
  // relies on.
  const double B = ok ? std::clamp(Y.filtered_ratio, f - 0.02, f + 0.02) : f;
  N.filtered_ratio = B;
  bool C = false;
  double D = 0, E = 0, F = 0, G = 0;
  if (same) {
    // Equal time has to bring bitwise equal points, otherwise one instant would have two results.
    if (std::memcmp(X.sole, Y.sole, sizeof Y.sole) != 0 || std::memcmp(X.toe, Y.toe, sizeof Y.toe) != 0) return false;
    N = Y;
    C = Y.planted != 0;
    D = Y.stance_blend;
    E = Y.horizontal_speed;
    F = Y.vertical_speed;
    G = Y.hold;
  } else if (ok) {
    // The point that is lower now is compared with its own earlier position, so a change of
    // support from sole to toe is not read as speed.
    const double* prev = toe_lower ? Y.toe : Y.sole;
    F = std::fabs(lower[1] - prev[1]) / dt;
    E = std::hypot(lower[0] - prev[0], lower[2] - prev[2]) / dt;
    // Leaving the low limits empties the timer. One step adds at most a quarter of hold_time, so
    // planting takes at least four calm steps even at a low frame rate.
    G = (std::fabs(t) > S.h_low || F > S.v_low) ? 0.0
                                                : std::min(Y.hold + std::min(0.25 * S.hold_time, dt), S.hold_time);
    // Planting needs a full hold within the low limits, release waits for the high ones: with
    // h_low 2 and h_high 5, a planted foot at height 4 stays planted although its hold is 0.
    // Horizontal speed has no say here; it enters slide below.
    C = Y.planted != 0 ? (std::fabs(t) <= S.h_high && F <= S.v_high) : G >= S.hold_time - 1e-12;
    const double c = C ? 1.0 : 0.0;
    D = Y.stance_blend + std::clamp(c - Y.stance_blend, -dt / S.blend_time, dt / S.blend_time);
  }
  if (!same) {
    N.planted = C ? 1 : 0;
    N.hold = G;
    N.stance_blend = D;
    N.vertical_speed = F;
    N.horizontal_speed = E;
  }
  // Height fade, 1 up to h_low and 0 from h_high on, above or below the floor. As a factor of J it
  // ends the stance with the lift itself, without waiting for D to ramp down.
  const double Gh = 1 - smooth((std::fabs(t) - S.h_low) / (S.h_high - S.h_low));
  const double J = smooth(D) * Gh;
  const double Lc = smooth((S.r_high - f) / (S.r_high - S.r_low));
  N.compression_stance = Lc * J;
  // Also runs with the setting off while earlier anticipation is left, so that the rate limit can
  // fade it out.
  if (S.anticipate != 0 || Y.anticipation > 0) {
    double M = 0, Nt = 0;
    if (same) {
      M = Nt = Y.anticipation;
    } else {
      if (S.anticipate != 0 && ok) {
        const double fw[2] = {X.hips_axis[0], X.hips_axis[2]};
        const double q = std::hypot(fw[0], fw[1]);
        // The foot's offset from the hip along the hips' horizontal axis has to stay below ahead
        // leg lengths: 0.1 with a leg of 80 gives 8. Starting needs a planted, shortening leg
        // under r_high; once begun, some stance and the looser r_high + 0.05 suffice.
        if (q > 1e-9 &&
            S.ahead * X.leg_length > ((X.foot[0] - X.hip[0]) * fw[0] + (X.foot[2] - X.hip[2]) * fw[1]) / q &&
            ((C && B < Y.filtered_ratio && f < S.r_high) || (Y.anticipation > 0 && J > 0 && f < S.r_high + 0.05)))
          Nt = 1;
      }
      if (ok && J != 0) {
        bool cut = false;
        // A continuity step can lower the anticipation but not raise it; after too long a gap it
        // drops to 0 past the rate limit.
        if (X.continuity != 0) {
          if (dt > std::min(S.max_step, 0.1)) {
            M = 0;
            cut = true;
          } else {
            M = std::min(Y.anticipation, Nt);
          }
        } else {
          M = Nt;
        }
        if (!cut && S.rate > 0) M = std::clamp(M, Y.anticipation - S.rate * dt, Y.anticipation + S.rate * dt);
      }
    }
    out.computed = 1;
    out.anticipation_off = S.anticipate == 0 ? 1 : 0;
    out.anticipation_target = Nt;
    N.anticipation = std::clamp(M, 0.0, 1.0);
    const double Ps = smooth(M);
    out.smoothed_anticipation = Ps;
    out.anticipation_stance = Ps * J;
    out.scale[0] = 1 - S.scale_a * Ps * J;
    out.scale[1] = 1 - Ps * J * S.scale_b;
    out.scale[2] = 1 - S.scale_a * Nt * J;
  } else if (!same) {
    N.anticipation = 0;
  }
  if (ok) {
    const bool became = C && Y.planted == 0;
    // The latch starts on a planted, bent leg and then holds until the stance blend or the height
    // fade reaches 0. Touching down with a straight leg clears one left from an earlier plant.
    bool latch = (Y.latch != 0 && D > 0 && Gh > 0) || (C && Lc > 0);
    if (became && Lc == 0) latch = false;
    N.latch = latch ? 1 : 0;
    const double k = latch ? 1.0 : 0.0;
    N.latch_blend = Gh > 0 ? Y.latch_blend + std::clamp(k - Y.latch_blend, -dt / S.blend_time, dt / S.blend_time) : 0.0;
  }
  double P2 = smooth(N.latch_blend) * J;
  // Without plant or latch the weight can fall but not rise above the previous one, even where J
  // grows.
  if (!C || N.latch == 0) P2 = std::min(P2, Y.plant_weight);
  N.plant_weight = P2;
  out.scaled_plant = P2 * S.scale_a;
  out.slide = C ? (1 - smooth((E - S.v_low) / (S.v_high - S.v_low))) * J : 0.0;
  out.state = N;
  out.extension = f;
  out.height = t;
  out.vertical_speed = F;
  out.horizontal_speed = E;
  out.heel_toe = l;
  out.stance = J;
  out.compression_stance = Lc * J;
  out.step_valid = ok ? 1 : 0;
  Z = out;
  return true;
}

// Results are reset first, so an early return leaves unscaled values and empty states; committing
// those makes the next frame start over.
uint32_t stage_block136(NativeSolver& s, uint32_t type, bool has_timestamp, double timestamp) {
  FootPlantRecords& r = s.foot_plant;
  r.report = FootPlantReport{};
  r.report.version = 2;
  r.current[0] = r.current[1] = FootPlantState{};
  foot_plant_output_init(r.outputs[0]);
  foot_plant_output_init(r.outputs[1]);
  std::copy_n(s.stored_frame.channelValues, 99, r.values);
  for (auto& leg : r.report.legs) leg.scale1 = leg.scale2 = 1.0;
  if (s.block136_stored == 0 || s.stored_block136.enabled == 0 || (s.stored_frame.frameFlags & 4u) == 0)
    return SOLVER_OK;
  if (s.model_stored() && s.stored_model.model.fullBodyMode != 0) return SOLVER_INVALID;
  r.report.active = 1;
  r.report.has_timestamp = has_timestamp ? 1 : 0;
  // Type 1 repeats the last frame and so starts from the state before it; type 2 keeps the empty
  // states and starts over.
  if (has_timestamp && type != 2) {
    const FootPlantState* from = type == 1 ? r.before_last : r.last;
    r.current[0] = from[0];
    r.current[1] = from[1];
  }
  // Bind heights of the performer's feet and toes above the ground under the hips.
  double bind[kCanonicalSlots][3] = {};
  bind[0][1] = s.config.sourceHipHeight;
  for (uint32_t k = 1; k < kCanonicalSlots; ++k) {
    const int p = kSolverJointSlots[k].parent;
    for (int m = 0; m < 3; ++m) bind[k][m] = bind[p][m] + s.config.slotVectors[3 * k + m];
  }
  const FootPlantSettings S = foot_plant_settings(s.stored_block136, s.floor_list.margin);
  const SolverOutput& w = s.work_output;
  for (int leg = 0; leg < 2; ++leg) {
    FootPlantLegReport& rep = r.report.legs[leg];
    const int hip = leg == 0 ? 15 : 19, knee = hip + 1, foot = hip + 2, toe = hip + 3;
    const int v1 = leg == 0 ? 51 : 63;
    if (!has_timestamp) {
      rep.status = 1;
    } else {
      FootPlantInput x{};
      x.time = timestamp;
      x.leg_length = len3(&s.config.slotVectors[3 * knee]) + len3(&s.config.slotVectors[3 * foot]);
      std::memcpy(x.hip, w.sourcePoseRecords[hip].position, sizeof x.hip);
      std::memcpy(x.foot, w.sourcePoseRecords[foot].position, sizeof x.foot);
      // The bind height, turned with the joint, leads to the point beneath it: a foot bound at
      // height 8 has its sole 8 straight below while unrotated, and off to the side once it tips.
      const double down_foot[3] = {0, -bind[foot][1], 0}, down_toe[3] = {0, -bind[toe][1], 0};
      double d[3];
      mat3_mul_vec(d, w.sourcePoseRecords[foot].worldRotation, down_foot);
      for (int m = 0; m < 3; ++m) x.sole[m] = x.foot[m] + d[m];
      mat3_mul_vec(d, w.sourcePoseRecords[toe].worldRotation, down_toe);
      for (int m = 0; m < 3; ++m) x.toe[m] = w.sourcePoseRecords[toe].position[m] + d[m];
      const double* hw = w.sourcePoseRecords[0].worldRotation;
      x.hips_axis[0] = hw[2];
      x.hips_axis[1] = hw[5];
      x.hips_axis[2] = hw[8];
      x.continuity = type == 3 ? 1 : 0;
      FootPlantOutput& o = r.outputs[leg];
      if (!foot_plant_update(S, x, r.current[leg], o)) return SOLVER_INVALID;
      rep.planted = o.state.planted;
      rep.extension = o.extension;
      rep.stance = o.stance;
      rep.height = o.height;
      rep.vertical_speed = o.vertical_speed;
      rep.horizontal_speed = o.horizontal_speed;
      if (o.computed != 0) {
        r.values[v1] *= o.scale[0];
        r.values[v1 + 1] *= o.scale[1];
        rep.computed = 1;
        rep.anticipation_off = o.anticipation_off;
        rep.anticipation_target = o.anticipation_target;
        rep.anticipation_stance = o.anticipation_stance;
        rep.scale1 = o.scale[0];
        rep.scale2 = o.scale[1];
      }
    }
    rep.value1 = r.values[v1];
    rep.value2 = r.values[v1 + 1];
  }
  return SOLVER_OK;
}

void foot_plant_commit(NativeSolver& s, uint32_t type) {
  FootPlantRecords& r = s.foot_plant;
  // A type 1 frame replaces the last entry and leaves the one before it, so the same frame can be
  // repeated from the same start.
  if (type != 1) {
    r.before_last[0] = r.last[0];
    r.before_last[1] = r.last[1];
  }
  r.last[0] = r.outputs[0].state;
  r.last[1] = r.outputs[1].state;
}

}  // namespace plimo::native_solver
