/*
 * Follows contacts between mesh regions from step to step, classifies their motion and turns held
 * ones into solver rows. After contact_state_begin, contact_track_solve poses the mesh, continues
 * the tracks of the start list, adds newly found pairs and writes one row per held track, then six
 * more for each pinned track that has room. Once a new pose has been solved, contact_track_update
 * measures how far the pinned contacts drifted and may set new pins. Both work on the same
 * ContactState, and the update relies on the tracks and pin counts left by the solve.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "solver_checks.hpp"
#include "solver_contact.hpp"
#include "solver_math.hpp"

namespace plimo::native_solver {

namespace {

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const double a[3]) { return std::sqrt(dot(a, a)); }
void cross3(double out[3], const double a[3], const double b[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// The conjugate, with x, y and z negated, is the inverse for a unit quaternion alone, so q must be
// normalized.
void rotate_inverse(double out[3], const double q[4], const double v[3]) {
  const double c[4] = {-q[0], -q[1], -q[2], q[3]};
  quat_rotate_vec(out, c, v);
}

constexpr double kIdentity[4] = {0, 0, 0, 1};

// A state marked as not valid passes whatever else it holds, which is how a new track starts with
// an empty previous state. The dwell limit of 5 equals the cap in contact_settings_solve, so its
// own output is accepted again as input.
bool sample_state_valid(const ContactSampleState& p) {
  if (p.one > 1 || p.valid > 1) return false;
  if (p.valid == 0) return true;
  return p.one == 1 && p.state <= 6 && p.gate <= 1 && finite_in_range(p.time, 0, 1e12) &&
         finite_in_range(p.dwell, 0, 5) && check_finite_bounded(p.separation, 3, 1e6) && unit_vector3_check(p.normal);
}

bool sample_valid(const ContactSample& s) {
  return s.version == 1 && s.size == sizeof(ContactSample) && s.valid <= 1 && s.gate <= 1 && s.direction_check <= 1 &&
         s.mode <= 2 && finite_in_range(s.time, 0, 1e12) && check_finite_bounded(s.separation, 3, 1e6) &&
         unit_vector3_check(s.normal) && finite_in_range(s.alignment, -1, 1);
}

// The two triangles are multiplied by different constants, so swapping them normally gives another
// slot. The mask needs kTrackIndexSize to be a power of two.
uint32_t track_slot(uint32_t rule, uint32_t a, uint32_t b) {
  uint64_t h = (static_cast<uint64_t>(a) * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(b) * 0xC2B2AE3D27D4EB4Full) ^
               (static_cast<uint64_t>(rule) << 40);
  // The mask keeps the low bits, so the high ones are folded down first. The rule enters at bit 40
  // and comes to bit 11 through this shift; without it the rule would have no effect on the slot.
  h ^= h >> 29;
  return static_cast<uint32_t>(h) & (kTrackIndexSize - 1);
}

// Open addressing with linear steps: a taken slot moves the entry to the next one, wrapping at the
// end. The table must have more slots than there are tracks, or this search and the one in
// track_index_find would not end.
void track_index_add(ContactState& st, uint32_t i) {
  const ContactRowHeader& h = st.current.tracks[i].header;
  uint32_t slot = track_slot(h.rule, h.triangle_a, h.triangle_b);
  while (st.track_index[slot] != 0) slot = (slot + 1) & (kTrackIndexSize - 1);
  // Stored as index plus one, because 0 marks an empty slot; track 0 is kept as 1.
  st.track_index[slot] = i + 1;
}

// The first current track of the rule with the same two triangles, or -1.
int64_t track_index_find(const ContactState& st, uint32_t rule, uint32_t a, uint32_t b) {
  // Takes the same path as track_index_add and may stop at the first empty slot, since entries are
  // not removed during a solve. Of several tracks with the same key, the one added first lies
  // earliest on the path.
  for (uint32_t slot = track_slot(rule, a, b);; slot = (slot + 1) & (kTrackIndexSize - 1)) {
    const uint32_t v = st.track_index[slot];
    if (v == 0) return -1;
    const ContactRowHeader& h = st.current.tracks[v - 1].header;
    if (h.rule == rule && h.triangle_a == a && h.triangle_b == b) return v - 1;
  }
}

bool within(const double p[3], const double q[3], double radius) {
  const double d[3] = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
  // Compares squares to avoid the root; a point exactly at the radius counts as within.
  return d[0] * d[0] + d[1] * d[1] + d[2] * d[2] <= radius * radius;
}

// The rows and the pins both select tracks with this test. They must agree, as the pin loop finds
// a track's row by counting held tracks.
bool in_contact_held(const ContactTrack& t) {
  return t.classification.contact == 1 && t.classification.state.state == contact_held;
}

// The pose's rotation of a joint, identity for -1.
const double* joint_rotation(const double (*rotations)[4], int32_t joint) {
  return joint >= 0 ? rotations[joint] : kIdentity;
}

}  // namespace

// Classifies one sample against the previous state. Speeds are known only across a continuous
// step: both states valid, a time gap above 1e-6 and up to maxTimeGap, and a normal that turned by
// no more than maxTurn. Without that both speeds stay 0. The branches are tried in order, so an
// earlier one, such as a closed gate, outranks the speed tests after it.
uint32_t contact_settings_solve(const ContactThresholds* T, const ContactSample* S, const ContactSampleState* previous,
                                ContactClassification* out) {
  if (T == nullptr || S == nullptr || previous == nullptr || out == nullptr) return SOLVER_INVALID;
  if (!block80_validate(T) || !sample_valid(*S) || !sample_state_valid(*previous)) return SOLVER_INVALID;
  const ContactSampleState P = *previous;  // the output may be the previous state itself
  const double dt = S->time - P.time;
  const bool continuous = S->valid == 1 && P.valid == 1 && dt > 1e-6 && dt <= T->maxTimeGap &&
                          dot(S->normal, P.normal) >= std::cos(T->maxTurn);
  // 2 stands for a sample that is not valid, 1 for no valid previous state, 3 for a break between
  // the two and 0 for a continuous step. Some branches below replace it with 4, 5 or 6.
  uint32_t reason = S->valid == 0 ? 2 : (P.valid == 0 ? 1 : (continuous ? 0 : 3));
  double vn = 0, vt = 0;
  if (continuous) {
    double v[3], tangential[3];
    // Splits the velocity into a part along the normal and the rest. A separation going from (0,
    // 0, 0.3) to (0, 0, 0.1) in 0.1 with normal (0, 0, 1) gives vn = -2 and vt = 0; negative means
    // closing.
    for (int i = 0; i < 3; ++i) v[i] = (S->separation[i] - P.separation[i]) / dt;
    vn = dot(v, S->normal);
    for (int i = 0; i < 3; ++i) tangential[i] = v[i] - vn * S->normal[i];
    vt = norm(tangential);
  }
  const double d = norm(S->separation);
  // A range test over the enum, so the order of the states from contact_approaching to
  // contact_sliding matters.
  const bool was_touching = P.state >= contact_approaching && P.state <= contact_sliding;
  // A touching pair is let go later than a new one is taken up. With a contact distance of 1 and a
  // hysteresis distance of 1.5, a pair at 1.2 stays near if it touched before and is dropped if it
  // did not. This prevents flicker at the border.
  const bool near = d <= T->contactDistance || (continuous && was_touching && d <= T->hysteresisDistance);
  const bool contact = near && S->gate == 1;
  double dwell = 0;
  uint32_t state;
  if (!near) {
    state = continuous && was_touching ? contact_released : contact_apart;
  } else if (S->gate == 0) {
    reason = 4;
    state = contact_near;
  } else if (S->mode == 1) {
    reason = 6;
    state = contact_held;
  } else if (S->mode == 2) {
    reason = 6;
    state = contact_sliding;
  } else if (S->direction_check == 0 || T->minAlignment > S->alignment) {
    reason = 5;
    state = contact_near;
  } else if (!continuous || P.gate == 0) {
    // Without a known speed, or after a closed gate, the pair counts as near for one sample before
    // motion can decide.
    state = contact_near;
  } else if (vn > T->releaseSpeed) {
    state = contact_released;
  } else if (vt > T->slidingSpeed) {
    state = contact_sliding;
  } else if (P.state == contact_held) {
    // A held contact stays held as long as it neither separates nor slides too fast. It is not
    // tested against normalSpeedBand, and its dwell is carried over unchanged.
    state = contact_held;
    dwell = P.dwell;
  } else if (vn < -T->normalSpeedBand) {
    state = contact_approaching;
  } else if (std::fabs(vn) > T->normalSpeedBand) {
    // Closing speeds beyond the band were handled above, so this is a slow opening. The dwell
    // stays 0 and the wait for held begins again.
    state = contact_resting;
  } else {
    // Time adds up over resting samples in a row, and a step counts only if it began within the
    // contact distance, not merely the hysteresis distance. With holdTime 0.25 and steps of 0.125
    // the dwell goes 0.125, then 0.25, and the contact becomes held.
    const double before = P.state == contact_resting ? P.dwell : 0.0;
    const double step = norm(P.separation) <= T->contactDistance ? dt : 0.0;
    dwell = std::min(5.0, before + step);
    state = dwell >= T->holdTime ? contact_held : contact_resting;
  }
  ContactClassification c{};
  c.one = 1;
  c.contact = contact ? 1 : 0;
  c.velocity_known = continuous ? 1 : 0;
  c.reason = reason;
  c.normal_speed = vn;
  c.tangential_speed = vt;
  c.state.one = 1;
  c.state.valid = S->valid;
  c.state.state = state;
  c.state.gate = S->gate;
  c.state.time = S->time;
  c.state.dwell = dwell;
  std::copy_n(S->separation, 3, c.state.separation);
  std::copy_n(S->normal, 3, c.state.normal);
  *out = c;
  return SOLVER_OK;
}

// Returns 1 if the item's triangles fit the masks as they stand, -1 if they fit swapped, and 0 if
// neither or both ways fit. With masks 1 and 2, flags 2 and 1 give -1, while flags 3 and 3 fit
// both ways and give 0, as no side can be chosen. A failed flag lookup also gives 0.
int contact_item_orientation(const SolverMesh* mesh, const SelfContactItem& item, uint32_t mask_a, uint32_t mask_b) {
  uint32_t fa = 0, fb = 0;
  if (mesh_triangle_flag(mesh, item.triangle_a, &fa) != SOLVER_OK ||
      mesh_triangle_flag(mesh, item.triangle_b, &fb) != SOLVER_OK)
    return 0;
  const bool a_first = (mask_a & fa) != 0 && (mask_b & fb) != 0;
  const bool b_first = (mask_a & fb) != 0 && (mask_b & fa) != 0;
  if (a_first == b_first) return 0;
  return a_first ? 1 : -1;
}

namespace {

// Refreshes a track's points and classification on the state's posed mesh copy.
uint32_t contact_track_evaluate(ContactState& st, ContactTrack& t, const ContactSampleState& previous,
                                const PoseBlock& pose, const MeshContactSettings& rules,
                                const ContactTrackSettings& settings, bool& evaluated) {
  // Stays false together with SOLVER_OK when a triangle is degenerate. Callers must test it as
  // well as the status, because the classification was not refreshed then.
  evaluated = false;
  int32_t degenerate_a = 0, degenerate_b = 0;
  uint32_t status = mesh_surface_point(st.mesh, t.header.triangle_a, t.header.weights_a, t.point_a, &degenerate_a);
  if (status == SOLVER_OK)
    status = mesh_surface_point(st.mesh, t.header.triangle_b, t.header.weights_b, t.point_b, &degenerate_b);
  if (status != SOLVER_OK) return status;
  if (degenerate_a != 0 || degenerate_b != 0) {
    ++st.track_status.skipped;
    return SOLVER_OK;
  }
  evaluated = true;
  const uint32_t r = t.header.rule;
  const MeshContactRule& rule = rules.rules[r];
  const double* q = joint_rotation(pose.rotations, rule.joint);
  ContactSample sample{};
  sample.version = 1;
  sample.size = sizeof sample;
  sample.valid = st.track_status.has_time;
  sample.gate = 1;
  sample.direction_check = settings.directionChecks[r];
  sample.mode = settings.modes[r];
  sample.time = st.track_status.time;
  double difference[3];
  for (int i = 0; i < 3; ++i) difference[i] = t.point_a[i] - t.point_b[i];
  // The separation is expressed in the frame of the rule's joint, where the rule's direction is
  // fixed. A rotation of the whole pair together with that joint therefore does not appear as
  // sliding.
  rotate_inverse(sample.separation, q, difference);
  std::copy_n(rule.direction, 3, sample.normal);
  if (settings.directionChecks[r] == 1) {
    double reference[3], direction[3];
    quat_rotate_vec(reference, joint_rotation(pose.rotations, settings.referenceJoints[r]),
                    settings.referenceDirections[r]);
    quat_rotate_vec(direction, q, rule.direction);
    // The sign makes opposed directions score 1 and equal ones -1. Rounding can push the product
    // slightly past 1, and sample_valid would then reject the sample, hence the clamp.
    sample.alignment = std::clamp(-dot(reference, direction), -1.0, 1.0);
  }
  return contact_settings_solve(&settings.thresholds, &sample, &previous, &t.classification);
}

// The row refers to the mesh points by their skin data, not by their current positions. It is
// filled in even when a lookup fails, so the caller must check the status before counting it.
uint32_t held_row(const ContactState& st, const ContactTrack& t, const MeshContactRule& rule, ContactRow& row) {
  row = ContactRow{};
  uint32_t status = contact_point_spec(st.mesh, t.header.triangle_a, t.header.weights_a, row.a);
  if (status == SOLVER_OK) status = contact_point_spec(st.mesh, t.header.triangle_b, t.header.weights_b, row.b);
  row.direction_joint = rule.joint;
  row.level = rule.kind;
  std::copy_n(rule.direction, 3, row.direction);
  row.distance = rule.offset;
  row.tolerance = rule.tolerance;
  row.weight = rule.weight;
  return status;
}

}  // namespace

// Needs contact_state_begin first, which prepares the start list, the time and the status counters
// that this method adds to. Options may be null, which turns pinning off. An error can return
// midway with the current list partly filled.
uint32_t contact_track_solve(ContactState* st, const PoseBlock* pose, const MeshContactSettings* rules,
                             const ContactTrackSettings* settings, const ContactTrackOptions* options) {
  if (st == nullptr || pose == nullptr || rules == nullptr || settings == nullptr) return SOLVER_INVALID;
  if (options != nullptr && !block32_validate(*options)) return SOLVER_INVALID;
  if (pose->jointCount != st->joint_count || settings->entryCount > rules->ruleCount || rules->ruleCount > 8)
    return SOLVER_INVALID;
  MeshPoseResult posed{};
  uint32_t status = mesh_pose(st->mesh, pose->jointCount, &pose->positions[0][0], &pose->rotations[0][0], &posed);
  if (status != SOLVER_OK) return status;
  TrackStatus& ts = st->track_status;
  TrackList& current = st->current;
  const uint32_t rule_count = std::min(rules->ruleCount, settings->entryCount);

  // Continue the tracks that have not ended.
  for (uint32_t i = 0; i < st->start.count; ++i) {
    const ContactTrack& from = st->start.tracks[i];
    const uint32_t state = from.classification.state.state;
    // A track that ended was kept in the list for one step so that its end could be reported; here
    // it is left behind. Tracks of rules beyond the present count go too.
    if (state == contact_apart || state == contact_released || from.header.rule >= rule_count) continue;
    if (current.count >= kTrackCapacity) {
      ts.overflow = 1;
      break;
    }
    // The copy carries the id, the pin and the pinned offset into the new step.
    ContactTrack t = from;
    bool evaluated = false;
    status = contact_track_evaluate(*st, t, from.classification.state, *pose, *rules, *settings, evaluated);
    if (status != SOLVER_OK) return status;
    // A track on a degenerate triangle is dropped for good; the skipped counter has already
    // recorded it.
    if (!evaluated) continue;
    current.tracks[current.count++] = t;
    const uint32_t now = t.classification.state.state;
    if (now == contact_apart || now == contact_released) ++ts.ended;
  }

  // Find new pairs.
  std::memset(st->track_index, 0, sizeof(uint32_t) * kTrackIndexSize);
  for (uint32_t i = 0; i < current.count; ++i) track_index_add(*st, i);
  for (uint32_t r = 0; r < rule_count; ++r) {
    const MeshContactRule& rule = rules->rules[r];
    // A rule without weight finds no new pairs, though its existing tracks were continued above.
    if (rule.weight == 0) continue;
    const SelfContactParams params{1,
                                   48,
                                   0,
                                   1,
                                   rules->pairBudget,
                                   1,
                                   rule.maskA,
                                   rule.maskB,
                                   settings->thresholds.contactDistance,
                                   rule.tolerance};
    SelfContactStats stats{};
    status = mesh_self_contact_query(st->mesh, &params, st->pairs, rules->maxPairs, &stats);
    if (status != SOLVER_OK) return status;
    ts.budget_reached |= stats.budget_reached;
    ts.capacity_reached |= stats.capacity_reached;
    // One inconclusive query is enough to clear the flag for the whole step.
    ts.complete &= stats.conclusive;
    ++ts.queries;
    for (uint32_t k = 0; k < stats.items; ++k) {
      const SelfContactItem& item = st->pairs[k];
      const int side = contact_item_orientation(st->mesh, item, rule.maskA, rule.maskB);
      if (side == 0 || item.degenerate != 0 || item.contact == 4) {
        ++ts.skipped;
        continue;
      }
      ContactTrack t{};
      t.header.rule = r;
      t.header.mark = row_held;
      // The query may report the triangles in either order. From here on side a is the one that
      // fits maskA, so tracks, merging and rows can rely on it.
      const double* first_point = side > 0 ? item.point_a : item.point_b;
      const double* second_point = side > 0 ? item.point_b : item.point_a;
      t.header.triangle_a = side > 0 ? item.triangle_a : item.triangle_b;
      t.header.triangle_b = side > 0 ? item.triangle_b : item.triangle_a;
      std::copy_n(side > 0 ? item.weights_a : item.weights_b, 3, t.header.weights_a);
      std::copy_n(side > 0 ? item.weights_b : item.weights_a, 3, t.header.weights_b);
      // A track on the same two triangles shares their vertices: when it is near, the pair merges
      // without looking at the others.
      const double radius = settings->mergeRadius;
      const int64_t same = track_index_find(*st, r, t.header.triangle_a, t.header.triangle_b);
      bool merged = same >= 0 && within(current.tracks[same].point_a, first_point, radius) &&
                    within(current.tracks[same].point_b, second_point, radius);
      // Neighbouring triangles often report what is one contact. The pair is absorbed if a track
      // of the same rule lies within the radius on both sides and shares a vertex on both sides,
      // so that surfaces which are close but not adjacent remain separate.
      for (uint32_t i = 0; i < current.count && !merged; ++i) {
        const ContactTrack& c = current.tracks[i];
        if (c.header.rule != r) continue;
        if (!within(c.point_a, first_point, radius) || !within(c.point_b, second_point, radius)) continue;
        uint32_t share_a = 0, share_b = 0;
        mesh_triangles_share_vertex(st->mesh, c.header.triangle_a, t.header.triangle_a, &share_a);
        mesh_triangles_share_vertex(st->mesh, c.header.triangle_b, t.header.triangle_b, &share_b);
        merged = share_a != 0 && share_b != 0;
      }
      if (merged) {
        ++ts.merged;
        continue;
      }
      // The highest id is kept unused so that next_id cannot wrap round to ids already given. The
      // loop goes on after an overflow, because later pairs may still merge into existing tracks.
      if (current.count >= kTrackCapacity || current.next_id == ~uint64_t{0}) {
        ts.overflow = 1;
        continue;
      }
      bool evaluated = false;
      // An empty previous state leaves the speed unknown, so a new track begins as near unless the
      // rule's mode fixes its state.
      const ContactSampleState none{};
      status = contact_track_evaluate(*st, t, none, *pose, *rules, *settings, evaluated);
      if (status != SOLVER_OK) return status;
      if (!evaluated || t.classification.state.state == contact_apart) continue;
      // The id is taken once the track is sure to be kept, so discarded pairs use none up. Adding
      // it to the index at once lets later pairs of the same query merge into it.
      t.id = current.next_id++;
      current.tracks[current.count++] = t;
      track_index_add(*st, current.count - 1);
    }
  }

  // Publish the tracks and make the held-contact rows.
  ts.tracks = current.count;
  ts.reported = std::min<uint32_t>(current.count, 16);
  for (uint32_t i = 0; i < ts.reported; ++i) std::memcpy(ts.first[i], &current.tracks[i], 184);
  for (uint32_t i = 0; i < current.count; ++i)
    ++ts.per_state[std::min<uint32_t>(current.tracks[i].classification.state.state, 6)];
  // Held rows come first, in track order. There are at most as many as tracks, so they fit the
  // kTrackCapacity rows.
  st->row_count = 0;
  for (uint32_t i = 0; i < current.count; ++i) {
    const ContactTrack& t = current.tracks[i];
    if (!in_contact_held(t)) continue;
    status = held_row(*st, t, rules->rules[t.header.rule], st->rows[st->row_count]);
    if (status != SOLVER_OK) return status;
    st->headers[st->row_count] = t.header;
    ++st->row_count;
  }
  ts.held_rows = st->row_count;

  // Pins: six rows around each pinned held track.
  PinStatus& ps = st->pin_status;
  const bool pinning = options != nullptr && options->pinning == 1;
  ps.enabled = pinning ? 1 : 0;
  uint32_t held_index = 0;
  for (uint32_t i = 0; i < current.count; ++i) {
    ContactTrack& t = current.tracks[i];
    t.pin_rows = 0;
    const bool held = in_contact_held(t);
    // Counts held tracks in the same order as the loop above wrote their rows, which gives the row
    // to copy for this track's pins.
    const uint32_t row_index = held ? held_index++ : 0;
    // A contact that is no longer held loses its pin, and so do all tracks when pinning is off.
    if (!held || !pinning) {
      t.pinned = 0;
      continue;
    }
    if (t.pinned == 0) continue;
    // The six rows are added together or not at all. A track without room stays pinned with
    // pin_rows at 0, which contact_track_update counts as failed.
    if (ps.taken == options->maxPins || kTrackCapacity - st->row_count < 6) {
      ps.exhausted = 1;
      continue;
    }
    const MeshContactRule& rule = rules->rules[t.header.rule];
    double axes[3][3];
    std::copy_n(rule.direction, 3, axes[0]);
    const double* n = axes[0];
    // The helper axis is x unless the normal lies near x, then y, so the cross product cannot come
    // close to zero. For n = (0, 0, 1) the helper is (1, 0, 0) and the tangents become (0, 1, 0)
    // and (-1, 0, 0).
    const double h[3] = {std::fabs(n[0]) < 0.8 ? 1.0 : 0.0, std::fabs(n[0]) < 0.8 ? 0.0 : 1.0, 0.0};
    double t1[3];
    cross3(t1, n, h);
    const double l = norm(t1);
    for (int j = 0; j < 3; ++j) axes[1][j] = t1[j] / l;
    cross3(axes[2], n, axes[1]);
    for (int a = 0; a < 3; ++a)
      for (double sign : {1.0, -1.0}) {
        ContactRow& row = st->rows[st->row_count];
        row = st->rows[row_index];
        // Each axis gets two rows of opposite sign, so the offset is bounded from both sides: a
        // pinned offset of 0.5 along an axis gives the distances 0.5 and -0.5.
        for (int j = 0; j < 3; ++j) row.direction[j] = sign * axes[a][j];
        row.distance = dot(row.direction, t.pinned_offset);
        // Dividing by the root of 2 keeps the combined tangential error within the limit. With a
        // tolerance of 0.1 each axis gets about 0.0707, and both at their limit together make 0.1,
        // the length that contact_track_update tests.
        row.tolerance = a == 0 ? options->normalTolerance : options->tangentialTolerance / 1.4142135623730951;
        st->headers[st->row_count] = t.header;
        st->headers[st->row_count].mark = row_pin;
        ++st->row_count;
      }
    t.pin_rows = 1;
    ++ps.taken;
    ps.rows += 6;
  }
  if (ts.overflow != 0 || ts.skipped != 0) ts.complete = 0;
  return SOLVER_OK;
}

// Runs after contact_track_solve with the pose solved from its rows. It poses the state's mesh
// anew, but the points stored in the tracks remain those of the earlier pose.
uint32_t contact_track_update(ContactState* st, const SolvedPose& pose, const MeshContactSettings* rules,
                              const ContactTrackOptions* options, bool new_pins_allowed) {
  if (st == nullptr || rules == nullptr || options == nullptr) return SOLVER_INVALID;
  PinStatus& ps = st->pin_status;
  if (ps.enabled == 0) return SOLVER_OK;
  if (pose.joint_count != st->joint_count) return SOLVER_INVALID;
  MeshPoseResult posed{};
  uint32_t status = mesh_pose(st->mesh, pose.joint_count, &pose.positions[0][0], &pose.rotations[0][0], &posed);
  if (status != SOLVER_OK) return status;
  ps.reported = 0;
  ps.max_normal = 0;
  ps.max_tangential = 0;
  // Starts as held if no pin lacked room in the solve, and can only be cleared from here on.
  ps.hold = ps.exhausted == 0 ? 1 : 0;
  TrackList& current = st->current;
  for (uint32_t i = 0; i < current.count; ++i) {
    ContactTrack& t = current.tracks[i];
    if (!in_contact_held(t) || t.header.rule >= rules->ruleCount) continue;
    const MeshContactRule& rule = rules->rules[t.header.rule];
    bool new_pin = false;
    if (t.pinned == 0) {
      double gap[3];
      for (int j = 0; j < 3; ++j) gap[j] = t.point_a[j] - t.point_b[j];
      // An unpinned contact whose gap, from the stored points, is still too wide is passed over
      // without counting as a failure.
      if (norm(gap) > rule.offset + rule.tolerance + options->normalTolerance) continue;
      new_pin = new_pins_allowed && ps.taken < options->maxPins;
    }
    // Enters for a pin that had rows in this solve or for one to be set now. The other branch
    // takes pins left without rows and close contacts that may not be pinned, and counts both as
    // failed.
    if ((t.pinned != 0 && t.pin_rows != 0) || new_pin) {
      double a[3], b[3], difference[3], rel[3];
      int32_t degenerate_a = 0, degenerate_b = 0;
      status = mesh_surface_point(st->mesh, t.header.triangle_a, t.header.weights_a, a, &degenerate_a);
      if (status == SOLVER_OK)
        status = mesh_surface_point(st->mesh, t.header.triangle_b, t.header.weights_b, b, &degenerate_b);
      if (status != SOLVER_OK) return status;
      const bool degenerate = degenerate_a != 0 || degenerate_b != 0;
      for (int j = 0; j < 3; ++j) difference[j] = a[j] - b[j];
      rotate_inverse(rel, joint_rotation(pose.rotations, rule.joint), difference);
      if (new_pin) {
        if (degenerate) {
          ++ps.failed;
          ps.hold = 0;
          continue;
        }
        // The present offset becomes the target, so the drift measured below is zero for a new
        // pin. Its rows follow in the next solve, if the track is still held.
        std::copy_n(rel, 3, t.pinned_offset);
        t.pinned = 1;
        ++ps.taken;
      }
      double drift[3], tangential[3];
      for (int j = 0; j < 3; ++j) drift[j] = rel[j] - t.pinned_offset[j];
      // Splits the drift along the rule's direction: a drift of (0.3, 0, 0.4) with direction (0,
      // 0, 1) has a normal part of 0.4 and a tangential part of 0.3.
      const double along = dot(drift, rule.direction);
      for (int j = 0; j < 3; ++j) tangential[j] = drift[j] - along * rule.direction[j];
      const double normal_drift = std::fabs(along);
      const double tangential_drift = norm(tangential);
      ps.max_normal = std::max(ps.max_normal, normal_drift);
      ps.max_tangential = std::max(ps.max_tangential, tangential_drift);
      if (degenerate || normal_drift > options->normalTolerance || tangential_drift > options->tangentialTolerance)
        ps.hold = 0;
      // Details are stored for the first 16 pins; the maxima and the hold flag take in the later
      // ones too.
      if (ps.reported < 16) {
        PinDrift& e = ps.drift[ps.reported++];
        e.track_id = t.id;
        std::copy_n(t.pinned_offset, 3, e.pinned);
        std::copy_n(rel, 3, e.current);
        e.normal = normal_drift;
        e.tangential = tangential_drift;
      }
    } else {
      ++ps.failed;
      ps.hold = 0;
      if (ps.taken == options->maxPins) ps.exhausted = 1;
    }
  }
  return SOLVER_OK;
}

}  // namespace plimo::native_solver
