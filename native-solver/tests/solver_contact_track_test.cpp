// Contact classification against hand-computed cases, the contact states' frame rotation, and
// contact tracks followed over a posed mesh: continued, merged, held into rows, pinned, released,
// and their capacity and id limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "solver_contact.hpp"
#include "solver_contact_fixture.hpp"
#include "solver_mesh_testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

// Round limits that the cases can be worked out against by hand: a gap of 0.5 is inside the
// contact distance, 1.5 lies between it and the hysteresis distance, and 3.0 is beyond both.
ContactThresholds thresholds() {
  ContactThresholds c{};
  c.version = 1;
  c.size = sizeof c;
  c.contactDistance = 1.0;
  c.hysteresisDistance = 2.0;
  c.normalSpeedBand = 0.1;
  c.slidingSpeed = 1.0;
  c.releaseSpeed = 2.0;
  c.holdTime = 0.5;
  c.maxTimeGap = 0.1;
  c.minAlignment = 0.0;
  // An angle in radians between the previous and the current normal; the case that turns the
  // normal by 0.6 goes past it.
  c.maxTurn = 0.5;
  return c;
}

// The normal is +z, so z is the signed gap along the normal and x is purely tangential. That keeps
// the two speeds independent: a change in z shows up only in the normal speed, a change in x only
// in the tangential one.
ns::ContactSample sample(double time, double z, double x = 0.0) {
  ns::ContactSample s{};
  s.version = 1;
  s.size = sizeof s;
  s.valid = 1;
  s.gate = 1;
  s.direction_check = 1;
  s.time = time;
  s.separation[0] = x;
  s.separation[2] = z;
  s.normal[2] = 1.0;
  s.alignment = 1.0;
  return s;
}

// Has the same normal as sample() and no x separation, so with this as the previous state a
// sample's x is the whole tangential displacement since then. The gate is open and the record
// valid; a case that needs otherwise edits its copy.
ns::ContactSampleState previous(uint32_t state, double time, double z, double dwell = 0.0) {
  ns::ContactSampleState p{};
  p.one = 1;
  p.valid = 1;
  p.state = state;
  p.gate = 1;
  p.time = time;
  p.dwell = dwell;
  p.separation[2] = z;
  p.normal[2] = 1.0;
  return p;
}

// One row of the table: the inputs, then the expected results. Rows are filled by position, so a
// member added or moved here shifts the meaning of the numbers in every row.
struct ClassCase {
  const char* name;
  ContactThresholds t;
  ns::ContactSample s;
  ns::ContactSampleState p;
  uint32_t state, reason, contact, velocity_known;
  double vn, vt, dwell;
};

// The expected speeds are the change in separation over the change in time. Going from z 0.5 to
// 3.0 in 0.1 s gives a normal speed of 25, and 0.8 to 0.5 gives -3, negative for approaching. An x
// of 0.2 reached in 0.1 s gives a tangential speed of 2, above the sliding limit of 1.
TEST(ContactClassification, HandComputedCases) {
  const ContactThresholds T = thresholds();
  ContactThresholds hold5 = T;
  // With the hold time at 5, the capped dwell has to count as reaching it: 4.95 + 0.1 = 5.05 is
  // cut to 5.0, and the state is still 4.
  hold5.holdTime = 5.0;
  // All zero stands for having no previous sample, which yields reason 1 and an unknown velocity
  // unless a mode forces the state.
  const ns::ContactSampleState none{};
  // Takes the sample by value and returns the edited copy, so one case's change can't reach
  // another.
  auto with = [](ns::ContactSample s, auto f) {
    f(s);
    return s;
  };
  // After the two inputs each row lists state, reason, contact, velocity_known, normal speed,
  // tangential speed and dwell. A gap of 1.5 shows why the previous state matters: coming from 3
  // it stays in 3 through the hysteresis distance, coming from 0 it is apart, state 1. Dwell
  // restarts in the same way: from state 2 the stored 0.3 is dropped and 0.1 is counted, from
  // state 3 it is added to.
  const std::vector<ClassCase> cases = {
      {"first sample", T, sample(1.0, 0.5), none, 0, 1, 1, 0, 0, 0, 0},
      {"first sample, mode 1", T, with(sample(1.0, 0.5), [](auto& s) { s.mode = 1; }), none, 4, 6, 1, 0, 0, 0, 0},
      {"first sample, mode 2", T, with(sample(1.0, 0.5), [](auto& s) { s.mode = 2; }), none, 5, 6, 1, 0, 0, 0, 0},
      {"dt exactly 1e-6", T, sample(1e-6, 0.5), previous(3, 0.0, 0.5), 0, 3, 1, 0, 0, 0, 0},
      // dt equal to the largest gap is continuous: resting, the dwell grows by dt.
      {"dt at the largest gap", T, sample(0.1, 0.5), previous(3, 0.0, 0.5, 0.2), 3, 0, 1, 1, 0, 0, 0.30000000000000004},
      {"dwell reaches the hold time", T, sample(0.1, 0.5), previous(3, 0.0, 0.5, 0.4), 4, 0, 1, 1, 0, 0, 0.5},
      {"dwell capped at 5", hold5, sample(0.1, 0.5), previous(3, 0.0, 0.5, 4.95), 4, 0, 1, 1, 0, 0, 5.0},
      {"dwell after approaching starts at dt", T, sample(0.1, 0.5), previous(2, 0.0, 0.5, 0.3), 3, 0, 1, 1, 0, 0,
       0.1},
      {"released from 2", T, sample(0.1, 3.0), previous(2, 0.0, 0.5), 6, 0, 0, 1, 25, 0, 0},
      {"released from 3", T, sample(0.1, 3.0), previous(3, 0.0, 0.5), 6, 0, 0, 1, 25, 0, 0},
      {"released from 4", T, sample(0.1, 3.0), previous(4, 0.0, 0.5), 6, 0, 0, 1, 25, 0, 0},
      {"released from 5", T, sample(0.1, 3.0), previous(5, 0.0, 0.5), 6, 0, 0, 1, 25, 0, 0},
      {"apart from 0", T, sample(0.1, 3.0), previous(0, 0.0, 0.5), 1, 0, 0, 1, 25, 0, 0},
      {"apart from 6", T, sample(0.1, 3.0), previous(6, 0.0, 0.5), 1, 0, 0, 1, 25, 0, 0},
      {"separating fast", T, sample(0.1, 0.5), previous(4, 0.0, 0.2), 6, 0, 1, 1, 3, 0, 0},
      {"sliding", T, sample(0.1, 0.5, 0.2), previous(3, 0.0, 0.5), 5, 0, 1, 1, 0, 2, 0},
      {"held stays held", T, sample(0.1, 0.5), previous(4, 0.0, 0.5, 0.7), 4, 0, 1, 1, 0, 0, 0.7},
      {"approaching", T, sample(0.1, 0.5), previous(3, 0.0, 0.8), 2, 0, 1, 1, -3, 0, 0},
      {"separating slowly", T, sample(0.1, 0.5), previous(3, 0.0, 0.45), 3, 0, 1, 1, 0.5, 0, 0},
      {"hysteresis keeps it near", T, sample(0.1, 1.5), previous(3, 0.0, 1.5, 0.2), 3, 0, 1, 1, 0, 0, 0.2},
      {"no hysteresis from 0", T, sample(0.1, 1.5), previous(0, 0.0, 1.5), 1, 0, 0, 1, 0, 0, 0},
      {"not gated", T, with(sample(0.1, 0.5), [](auto& s) { s.gate = 0; }), previous(3, 0.0, 0.5), 0, 4, 0, 1, 0, 0,
       0},
      {"no direction check", T, with(sample(0.1, 0.5), [](auto& s) { s.direction_check = 0; }), previous(3, 0.0, 0.5),
       0, 5, 1, 1, 0, 0, 0},
      {"misaligned", T, with(sample(0.1, 0.5), [](auto& s) { s.alignment = -0.1; }), previous(3, 0.0, 0.5), 0, 5, 1,
       1, 0, 0, 0},
      {"sample not valid", T, with(sample(0.1, 0.5), [](auto& s) { s.valid = 0; }), previous(3, 0.0, 0.5), 0, 2, 1, 0,
       0, 0, 0},
      {"normal turned too far", T,
       with(sample(0.1, 0.5),
            [](auto& s) {
              // Sine and cosine of one angle keep the normal at unit length, so the sample is
              // accepted and only the turn of 0.6 against the limit of 0.5 breaks continuity.
              s.normal[1] = std::sin(0.6);
              s.normal[2] = std::cos(0.6);
            }),
       previous(3, 0.0, 0.5), 0, 3, 1, 0, 0, 0, 0},
      {"previous not gated", T, sample(0.1, 0.5),
       [] {
         // A closed gate in the previous record still leaves the velocity known, but the state
         // falls back to 0 instead of carrying on as resting.
         auto p = previous(3, 0.0, 0.5);
         p.gate = 0;
         return p;
       }(),
       0, 0, 1, 1, 0, 0, 0},
  };
  for (const ClassCase& c : cases) {
    ns::ContactClassification out{};
    ASSERT_EQ(ns::contact_settings_solve(&c.t, &c.s, &c.p, &out), 0u) << c.name;
    EXPECT_EQ(out.state.state, c.state) << c.name;
    EXPECT_EQ(out.reason, c.reason) << c.name;
    EXPECT_EQ(out.contact, c.contact) << c.name;
    EXPECT_EQ(out.velocity_known, c.velocity_known) << c.name;
    // The speeds come from a difference divided by a small time step, so they get an absolute
    // tolerance; the dwell below must match to within a few units in the last place.
    EXPECT_NEAR(out.normal_speed, c.vn, 1e-9) << c.name;
    EXPECT_NEAR(out.tangential_speed, c.vt, 1e-9) << c.name;
    EXPECT_DOUBLE_EQ(out.state.dwell, c.dwell) << c.name;
    EXPECT_EQ(out.one, 1u);
    EXPECT_EQ(out.state.one, 1u);
    EXPECT_EQ(out.state.time, c.s.time);
    // In place: the output may be the previous state's record.
    ns::ContactClassification inplace{};
    // Here the previous state lies inside the output record. The solve has to finish reading it
    // before overwriting it, or the bytes would differ from those of the separate-output call
    // above.
    inplace.state = c.p;
    ASSERT_EQ(ns::contact_settings_solve(&c.t, &c.s, &inplace.state, &inplace), 0u);
    EXPECT_EQ(std::memcmp(&inplace, &out, sizeof out), 0) << c.name;
  }
}

TEST(ContactClassification, RefusesBrokenInputs) {
  const ContactThresholds T = thresholds();
  const ns::ContactSample S = sample(0.1, 0.5);
  const ns::ContactSampleState P = previous(3, 0.0, 0.5);
  ns::ContactClassification out{};
  // A recognisable fill, so that any byte written by a refused call shows up in the comparison
  // with the untouched copy.
  std::memset(&out, 0x5A, sizeof out);
  const ns::ContactClassification untouched = out;
  // Refusal means both a status of 1 and an output left as it was. The output is shared by all the
  // cases, so a stray write in one also fails those after it.
  auto refused = [&](ContactThresholds t, ns::ContactSample s, ns::ContactSampleState p) {
    return ns::contact_settings_solve(&t, &s, &p, &out) == 1 && std::memcmp(&out, &untouched, sizeof out) == 0;
  };
  ContactThresholds t = T;
  t.holdTime = NAN;
  EXPECT_TRUE(refused(t, S, P));
  ns::ContactSample s = S;
  // The normal must be of unit length within a tight tolerance: an excess of 2e-7 is already too
  // much.
  s.normal[2] = 1 + 2e-7;
  EXPECT_TRUE(refused(T, s, P));
  s = S;
  s.mode = 3;
  EXPECT_TRUE(refused(T, s, P));
  s = S;
  s.separation[0] = 1e6 + 1;
  EXPECT_TRUE(refused(T, s, P));
  s = S;
  s.time = -1;
  EXPECT_TRUE(refused(T, s, P));
  ns::ContactSampleState p = P;
  p.state = 7;
  EXPECT_TRUE(refused(T, S, p));
  p = P;
  p.one = 2;
  EXPECT_TRUE(refused(T, S, p));
  p = P;
  // Above 5, the cap that classification itself applies to the dwell, so no earlier result could
  // have produced it.
  p.dwell = 5.5;
  EXPECT_TRUE(refused(T, S, p));
  p = P;
  p.one = 0;  // a valid previous state must start with 1
  EXPECT_TRUE(refused(T, S, p));
  EXPECT_EQ(ns::contact_settings_solve(nullptr, &S, &P, &out), 1u);
  // A zero previous state with garbage would be refused; all zero is "no previous sample".
  const ns::ContactSampleState zero{};
  EXPECT_EQ(ns::contact_settings_solve(&T, &S, &zero, &out), 0u);
}

// A mesh of two facing triangles on bones 0 and 1 of a 2-joint pose; bone 1 moves the second.
class Tracks : public ::testing::Test {
 protected:
  // The triangle flags 1 and 2 put the triangles on opposite sides of the rule's masks. The
  // state's joint count has to equal the mesh's bone count, or creation returns null.
  void SetUp() override {
    const t::MeshBuild m = t::facing_triangles(2, 0.3);
    const MeshDesc d = m.desc();
    ASSERT_EQ(mesh_create(&d, &mesh_), 0u);
    const uint32_t flags[2] = {1, 2};
    ns::testing::mesh_set_triangle_flags(mesh_, flags);
    state_ = ns::contact_state_create(mesh_, 2);
    ASSERT_NE(state_, nullptr);
    rules_ = t::contact_settings(1, 1);
    settings_ = t::track_settings(1, 1);
  }
  // Freed in the reverse order of creation, the state before the mesh it was made from.
  void TearDown() override {
    ns::contact_state_free(state_);
    mesh_free(mesh_);
  }
  // Bone 1 displaced by (x, 0, dz) from its rest position.
  PoseBlock pose(double x, double dz) const {
    // At rest bone 1 sits 0.3 along z from bone 0, so dz widens the gap directly. The fourth
    // rotation component is the scalar part; 1 with the rest zero is the identity.
    PoseBlock p{};
    p.version = 1;
    p.size = sizeof p;
    p.jointCount = 2;
    p.positions[1][0] = x;
    p.positions[1][2] = 0.3 + dz;
    p.rotations[0][3] = p.rotations[1][3] = 1.0;
    return p;
  }
  // One whole frame: begin picks the start list, the solve follows and finds tracks, and the copy
  // hands the result to the next frame. The copy is skipped on failure, so a refused solve leaves
  // the previous result in place.
  uint32_t frame(double time, double x, double dz, const ContactTrackOptions* options = nullptr, bool reset = false) {
    ns::contact_state_begin(state_, false, reset, true, time, &settings_);
    const PoseBlock p = pose(x, dz);
    const uint32_t status = ns::contact_track_solve(state_, &p, &rules_, &settings_, options);
    if (status == 0) ns::contact_state_copy_hits(state_);
    return status;
  }
  // Measures pins on a solved pose; it belongs after a solve and before the copy. The solved view
  // refers to the arrays of p, so p has to outlive the call.
  uint32_t update(double x, double dz, const ContactTrackOptions& options, bool allowed = true) {
    const PoseBlock p = pose(x, dz);
    const ns::SolvedPose solved{2, p.positions, p.rotations};
    return ns::contact_track_update(state_, solved, &rules_, &options, allowed);
  }
  const ns::ContactTrack& track(uint32_t i) const { return state_->current.tracks[i]; }

  // Null until created, because googletest runs TearDown even when an assertion in SetUp has
  // failed.
  SolverMesh* mesh_ = nullptr;
  ns::ContactState* state_ = nullptr;
  MeshContactSettings rules_{};
  ContactTrackSettings settings_{};
};

// Follows one pair through its whole life: found, resting, held, released, then found again under
// a new id.
TEST_F(Tracks, APairRestsIntoAHeldRowAndIsReleased) {
  const double dt = 1.0 / 60;
  ASSERT_EQ(frame(0.0, 0, 0), 0u);
  ASSERT_EQ(state_->current.count, 1u);
  EXPECT_EQ(track(0).id, 1u);
  EXPECT_EQ(track(0).classification.reason, 1u);  // no previous sample
  EXPECT_EQ(track(0).classification.state.state, 0u);
  EXPECT_EQ(track(0).header.triangle_a, 0u);  // the mask-A side first
  EXPECT_EQ(track(0).header.triangle_b, 1u);
  EXPECT_EQ(track(0).header.mark, 2u);
  // Separation along the rule's direction (0, 0, -1) from the second point to the first.
  EXPECT_NEAR(track(0).classification.state.separation[2], -0.3, 1e-12);
  EXPECT_EQ(state_->track_status.queries, 1u);
  EXPECT_EQ(state_->track_status.complete, 1u);
  // The same pair found again merges into the continued track; resting, then held.
  ASSERT_EQ(frame(dt, 0, 0), 0u);
  EXPECT_EQ(state_->current.count, 1u);
  EXPECT_EQ(state_->track_status.merged, 1u);
  EXPECT_EQ(track(0).id, 1u);
  EXPECT_EQ(track(0).classification.state.state, 3u);
  EXPECT_EQ(state_->row_count, 0u);
  ASSERT_EQ(frame(2 * dt, 0, 0), 0u);
  ASSERT_EQ(frame(3 * dt, 0, 0), 0u);
  EXPECT_EQ(track(0).classification.state.state, 4u);
  ASSERT_EQ(state_->row_count, 1u);
  const ns::ContactRow& row = state_->rows[0];
  EXPECT_EQ(row.direction_joint, -1);
  EXPECT_EQ(row.distance, 0.3);
  EXPECT_EQ(row.tolerance, 0.01);
  // The row carries its track's header byte for byte, which ties a row back to the pair it came
  // from.
  EXPECT_EQ(std::memcmp(&state_->headers[0], &track(0).header, sizeof(ns::ContactRowHeader)), 0);
  EXPECT_EQ(state_->track_status.held_rows, 1u);
  EXPECT_EQ(state_->track_status.per_state[4], 1u);
  EXPECT_EQ(state_->track_status.reported, 1u);
  // Only the leading 184 bytes of the reported record are compared with the track.
  EXPECT_EQ(std::memcmp(state_->track_status.first[0], &track(0), 184), 0);
  // Pulled apart fast: released, kept for this frame, not continued in the next.
  ASSERT_EQ(frame(4 * dt, 0, 0.2), 0u);
  // The gap grew by 0.2 within 1/60 s, a separating speed of 12.
  EXPECT_EQ(track(0).classification.state.state, 6u);
  EXPECT_EQ(state_->track_status.ended, 1u);
  ASSERT_EQ(frame(5 * dt, 0, 0.2), 0u);
  ASSERT_EQ(state_->current.count, 1u);
  EXPECT_EQ(track(0).id, 2u);  // found again as a new track
  // A gap longer than the largest resets the start; ids keep growing.
  ASSERT_EQ(frame(5 * dt + 0.2, 0, 0.2), 0u);
  EXPECT_EQ(state_->track_status.reset, 1u);
  EXPECT_EQ(track(0).id, 3u);
}

TEST_F(Tracks, HeldTracksArePinnedAndTheirDriftMeasured) {
  const double dt = 1.0 / 60;
  const ContactTrackOptions options = t::track_options();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(frame(i * dt, 0, 0, &options), 0u);
  ASSERT_EQ(track(0).classification.state.state, 4u);
  EXPECT_EQ(state_->pin_status.enabled, 1u);
  EXPECT_EQ(state_->row_count, 1u);  // not pinned yet
  // The pin is taken on the solved pose: rel = first - second = (0, 0, -0.3).
  ns::contact_state_begin(state_, false, false, true, 4 * dt, &settings_);
  // The steps of frame() are written out here because the measurement has to come between the
  // solve and the copy; a pin taken after the copy would not reach the next frame.
  const PoseBlock p = pose(0, 0);
  ASSERT_EQ(ns::contact_track_solve(state_, &p, &rules_, &settings_, &options), 0u);
  ASSERT_EQ(update(0, 0, options), 0u);
  EXPECT_EQ(track(0).pinned, 1);
  EXPECT_NEAR(track(0).pinned_offset[2], -0.3, 1e-12);
  EXPECT_EQ(state_->pin_status.taken, 1u);
  EXPECT_EQ(state_->pin_status.hold, 1u);
  ns::contact_state_copy_hits(state_);
  // Next frame: six pin rows around the held row.
  ns::contact_state_begin(state_, false, false, true, 5 * dt, &settings_);
  ASSERT_EQ(ns::contact_track_solve(state_, &p, &rules_, &settings_, &options), 0u);
  // One held row plus six pin rows. The held row stays first, which is why the loop below starts
  // at 1.
  ASSERT_EQ(state_->row_count, 7u);
  EXPECT_EQ(state_->pin_status.rows, 6u);
  const double n[3] = {0, 0, -1};
  for (uint32_t r = 1; r < 7; ++r) {
    const ns::ContactRow& row = state_->rows[r];
    EXPECT_EQ(state_->headers[r].mark, 3u);
    const double along = row.direction[0] * n[0] + row.direction[1] * n[1] + row.direction[2] * n[2];
    const bool normal = std::fabs(std::fabs(along) - 1.0) < 1e-12;
    // Tangential rows get the limit divided by the square root of two, about 0.0141. With two
    // perpendicular directions both at that bound, the combined drift is sqrt(2) * 0.0141 = 0.02,
    // the intended limit.
    EXPECT_EQ(row.tolerance, normal ? 0.05 : 0.02 / std::sqrt(2.0)) << r;
    // A row's distance is the pinned offset (0, 0, -0.3) projected on its direction: 0.3 for (0,
    // 0, -1), -0.3 for (0, 0, 1) and 0 for a tangential one.
    const double expected = row.direction[2] * -0.3 + row.direction[0] * 0 + row.direction[1] * 0;
    EXPECT_NEAR(row.distance, expected, 1e-12) << r;
    EXPECT_EQ(std::memcmp(&row.a, &state_->rows[0].a, sizeof row.a), 0);
  }
  // A tangential drift of 0.05 breaks the pin's hold; the drift is reported.
  ASSERT_EQ(update(0.05, 0, options), 0u);
  // The drift of 0.05 is beyond the tangential limit of 0.02, while the normal part stays at zero.
  EXPECT_EQ(state_->pin_status.hold, 0u);
  EXPECT_NEAR(state_->pin_status.max_tangential, 0.05, 1e-12);
  EXPECT_NEAR(state_->pin_status.max_normal, 0.0, 1e-12);
  ASSERT_EQ(state_->pin_status.reported, 1u);
  EXPECT_EQ(state_->pin_status.drift[0].track_id, track(0).id);
  // With the maximum taken, a pinned track's rows exhaust the pins.
  ContactTrackOptions one = options;
  // The single pinned track just fits into a maximum of one, so it is still counted as taken.
  one.maxPins = 1;
  ns::contact_state_copy_hits(state_);
  ns::contact_state_begin(state_, false, false, true, 6 * dt, &settings_);
  ASSERT_EQ(ns::contact_track_solve(state_, &p, &rules_, &settings_, &one), 0u);
  EXPECT_EQ(state_->pin_status.taken, 1u);
  ns::contact_state_copy_hits(state_);
  // Pinning switched off drops the pin.
  ASSERT_EQ(frame(7 * dt, 0, 0, nullptr), 0u);
  EXPECT_EQ(track(0).pinned, 0);
  EXPECT_EQ(state_->pin_status.enabled, 0u);
}

TEST_F(Tracks, FrameStartsFollowTheirSource) {
  ASSERT_EQ(frame(0.0, 0, 0), 0u);
  ASSERT_EQ(state_->previous_result.count, 1u);
  // Kept to check that ids carry on across a reset, even when the start list is emptied.
  const uint64_t next = state_->previous_result.next_id;
  // dt of exactly 1e-6 resets; the largest gap continues; slightly above resets.
  struct Case {
    double dt;
    bool reset;
  };
  // No pass solves or copies, so each begin is measured against the same previous result at time
  // 0, and the time passed in is also the gap.
  for (const Case c : {Case{1e-6, true}, Case{0.1, false}, Case{0.1 + 1e-9, true}}) {
    ns::contact_state_begin(state_, false, false, true, c.dt, &settings_);
    EXPECT_EQ(state_->track_status.reset, c.reset ? 1u : 0u) << c.dt;
    EXPECT_EQ(state_->start.count, c.reset ? 0u : 1u) << c.dt;
    EXPECT_EQ(state_->current.next_id, next) << c.dt;
  }
  // A re-solve starts from the previous start list, not the previous result.
  ASSERT_EQ(frame(0.05, 0, 0), 0u);
  // The frame just solved started from the list at time 0.0 and its result is stamped 0.05.
  // Starting the re-solve from that result would give a gap of zero, so it goes back to the list
  // at 0.0.
  ns::contact_state_begin(state_, true, false, true, 0.05, &settings_);
  EXPECT_EQ(state_->start.count, 1u);
  EXPECT_EQ(state_->start.time, 0.0);
  // No time: reset, and the current list is not valid.
  ns::contact_state_begin(state_, false, false, false, 0.0, &settings_);
  EXPECT_EQ(state_->track_status.reset, 1u);
  EXPECT_EQ(state_->current.valid, 0);
}

TEST_F(Tracks, OverflowAndExhaustedIdsAreFlagged) {
  // A full current list drops the candidate and marks the frame incomplete.
  ns::contact_state_begin(state_, false, true, true, 0.0, &settings_);
  // The list is filled by hand. The fillers carry rule 5 so that the pair found by the solve can't
  // merge into one of them and needs a slot of its own.
  state_->current.count = ns::kTrackCapacity;
  for (uint32_t i = 0; i < ns::kTrackCapacity; ++i) state_->current.tracks[i].header.rule = 5;
  const PoseBlock p = pose(0, 0);
  ASSERT_EQ(ns::contact_track_solve(state_, &p, &rules_, &settings_, nullptr), 0u);
  EXPECT_EQ(state_->track_status.overflow, 1u);
  EXPECT_EQ(state_->track_status.complete, 0u);
  EXPECT_EQ(state_->current.count, ns::kTrackCapacity);
  // Ids near all ones: the last one is used, then the ids are exhausted.
  ns::contact_state_begin(state_, false, true, true, 0.0, &settings_);
  // This is 2^64 - 2. Using it moves the next id to all ones, which marks exhaustion and is not
  // handed out: the later frame finds the pair but adds no track.
  state_->current.next_id = ~uint64_t{0} - 1;
  ASSERT_EQ(ns::contact_track_solve(state_, &p, &rules_, &settings_, nullptr), 0u);
  ASSERT_EQ(state_->current.count, 1u);
  EXPECT_EQ(track(0).id, ~uint64_t{0} - 1);
  EXPECT_EQ(state_->track_status.overflow, 0u);
  ns::contact_state_copy_hits(state_);
  // Asks for a reset, yet the next id survives it, so a reset can't bring old ids back into use.
  ns::contact_state_begin(state_, false, true, true, 0.0, &settings_);
  ASSERT_EQ(state_->current.next_id, ~uint64_t{0});
  ASSERT_EQ(ns::contact_track_solve(state_, &p, &rules_, &settings_, nullptr), 0u);
  EXPECT_EQ(state_->current.count, 0u);
  EXPECT_EQ(state_->track_status.overflow, 1u);
}

TEST_F(Tracks, BadArgumentsAndPosesAreRefused) {
  ns::contact_state_begin(state_, false, true, true, 0.0, &settings_);
  PoseBlock p = pose(0, 0);
  ContactTrackOptions bad = t::track_options();
  bad.maxPins = 0;
  EXPECT_EQ(ns::contact_track_solve(state_, &p, &rules_, &settings_, &bad), 1u);
  EXPECT_EQ(ns::contact_track_solve(nullptr, &p, &rules_, &settings_, nullptr), 1u);
  // The state was made for two joints, so a pose with three is refused.
  p.jointCount = 3;
  EXPECT_EQ(ns::contact_track_solve(state_, &p, &rules_, &settings_, nullptr), 1u);
  p = pose(0, 0);
  p.rotations[1][3] = 2.0;  // not a unit quaternion: the mesh refuses it
  // Only a nonzero status is asked for, since the refusal comes from the mesh and not from the
  // argument checks above.
  EXPECT_NE(ns::contact_track_solve(state_, &p, &rules_, &settings_, nullptr), 0u);
}

TEST(ContactTrackPins, RunOutWithTheMaximumTaken) {
  // Two facing pairs far apart along x: two tracks of one rule.
  t::MeshBuild m;
  // Two bones as x, y, z triples: one at the origin, one 0.3 along z. Each side's triangles hang
  // on the bone of the same index.
  m.bones = {0, 0, 0, 0, 0, 0.3};
  for (int side = 0; side < 2; ++side) {
    m.begin_group();
    for (int k = 0; k < 2; ++k) {
      // The pairs are 10 apart in x while each triangle is 2 wide and the gap is 0.3, so a
      // triangle faces only its own partner.
      const double x = 10.0 * k, z = side == 0 ? 0.0 : 0.3;
      const double p[3][3] = {{x - 1, -1, z}, {x + 1, -1, z}, {x, 1, z}};
      m.add_triangle(m.add_vertex(p[0], side), m.add_vertex(p[1], side), m.add_vertex(p[2], side));
    }
    m.end_group();
  }
  const MeshDesc d = m.desc();
  SolverMesh* mesh = nullptr;
  ASSERT_EQ(mesh_create(&d, &mesh), 0u);
  // In the order the triangles were added: both of side 0 first, then both of side 1.
  const uint32_t flags[4] = {1, 1, 2, 2};
  ns::testing::mesh_set_triangle_flags(mesh, flags);
  ns::ContactState* st = ns::contact_state_create(mesh, 2);
  ASSERT_NE(st, nullptr);
  const MeshContactSettings rules = t::contact_settings(1, 1);
  ContactTrackSettings settings = t::track_settings(1, 1);
  // This mode puts a first sample straight into state 4, so both tracks can be pinned in the first
  // frame without resting first.
  settings.modes[0] = 1;  // held at once
  PoseBlock pose{};
  pose.version = 1;
  pose.size = sizeof pose;
  pose.jointCount = 2;
  pose.positions[1][2] = 0.3;
  pose.rotations[0][3] = pose.rotations[1][3] = 1.0;
  // Refers to the arrays of pose, which stays unchanged, so both frames measure no drift and only
  // the pin limit can break the hold.
  const ns::SolvedPose solved{2, pose.positions, pose.rotations};
  ContactTrackOptions options = t::track_options();
  // Frame 1: both held; the measurement pins both.
  ns::contact_state_begin(st, false, true, true, 0.0, &settings);
  ASSERT_EQ(ns::contact_track_solve(st, &pose, &rules, &settings, &options), 0u);
  ASSERT_EQ(st->current.count, 2u);
  ASSERT_EQ(ns::contact_track_update(st, solved, &rules, &options, true), 0u);
  EXPECT_EQ(st->pin_status.taken, 2u);
  EXPECT_EQ(st->pin_status.hold, 1u);
  ns::contact_state_copy_hits(st);
  // Frame 2 with one pin allowed: the first gets its six rows, the second runs out.
  options.maxPins = 1;
  ns::contact_state_begin(st, false, false, true, 1.0 / 60, &settings);
  ASSERT_EQ(ns::contact_track_solve(st, &pose, &rules, &settings, &options), 0u);
  EXPECT_EQ(st->pin_status.taken, 1u);
  EXPECT_EQ(st->pin_status.rows, 6u);
  EXPECT_EQ(st->pin_status.exhausted, 1u);
  // Running out of pins costs the second track its six pin rows but not its held row: 2 held + 6
  // pin = 8.
  EXPECT_EQ(st->row_count, 2u + 6u);
  // The measurement: the second pin has no rows this frame, so it fails and the pins do not hold.
  ASSERT_EQ(ns::contact_track_update(st, solved, &rules, &options, true), 0u);
  EXPECT_EQ(st->pin_status.hold, 0u);
  EXPECT_EQ(st->pin_status.failed, 1u);
  ns::contact_state_free(st);
  mesh_free(mesh);
}

// The capacity is accepted from 16 to 4096 inclusive, with 15 and 4097 refused, and the joint
// count has to be the mesh's three bones.
TEST(ContactStates, CapacitiesAndRigsAtTheirBounds) {
  const t::MeshBuild m = t::facing_triangles(3, 0.3);
  const MeshDesc d = m.desc();
  SolverMesh* mesh = nullptr;
  ASSERT_EQ(mesh_create(&d, &mesh), 0u);
  struct Case {
    uint32_t joints, capacity, status;
  };
  for (const Case c : {Case{3, 15, 1}, Case{3, 4097, 1}, Case{3, 16, 0}, Case{3, 4096, 0}, Case{0, 16, 1},
                       Case{26, 16, 1}, Case{2, 16, 1}}) {
    ns::MeshContactSolveState* st = nullptr;
    EXPECT_EQ(ns::mesh_contact_state_build(mesh, c.joints, c.capacity, &st), c.status) << c.capacity;
    if (st != nullptr) {
      EXPECT_EQ(st->capacity, c.capacity);
      EXPECT_EQ(st->mesh->bone_count, c.joints);
    }
    ns::mesh_contact_state_free(st);
  }
  EXPECT_EQ(ns::contact_state_create(mesh, 2), nullptr);  // the mesh has 3 bones
  ns::ContactRigDesc rig{};
  // A plain chain, 0 to 1 to 2: the root's parent is -1 and every other bone's parent comes before
  // it.
  rig.bone_count = 3;
  rig.parents[0] = -1;
  rig.parents[1] = 0;
  rig.parents[2] = 1;
  ns::ContactRig* out = nullptr;
  ASSERT_EQ(ns::contact_rig_create(mesh, &rig, &out), 0u);
  EXPECT_EQ(std::memcmp(&out->desc, &rig, sizeof rig), 0);
  ns::contact_rig_free(out);
  struct RigCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(ns::ContactRigDesc&);
  };
  const RigCase bad[] = {
      {"65 bones", [](ns::ContactRigDesc& r) { r.bone_count = 65; }},
      {"bone 0 parent 0", [](ns::ContactRigDesc& r) { r.parents[0] = 0; }},
      {"own parent", [](ns::ContactRigDesc& r) { r.parents[2] = 2; }},
      {"offset 1e6+1", [](ns::ContactRigDesc& r) { r.offsets[1][0] = 1e6 + 1; }},
  };
  for (const RigCase& c : bad) {
    // Each case edits a fresh copy of the accepted rig, so the one change is the only reason for
    // the refusal.
    ns::ContactRigDesc r = rig;
    c.edit(r);
    // Cleared first, since it still holds the address of the rig freed above; otherwise the null
    // check after the refusal would mean nothing.
    out = nullptr;
    EXPECT_EQ(ns::contact_rig_create(mesh, &r, &out), 1u) << c.name;
    EXPECT_EQ(out, nullptr);
  }
  ns::ContactRigDesc two = rig;
  two.bone_count = 2;  // the mesh's copy needs 3
  EXPECT_EQ(ns::contact_rig_create(mesh, &two, &out), 1u);
  mesh_free(mesh);
}

}  // namespace
