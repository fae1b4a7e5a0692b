// The native solver binding, the effective settings and the conversion of solved joints into
// humanoid bones, without a character.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "plimo/rig/controls.hpp"
#include "plimo/rigwise/actor_solve.hpp"
#include "plimo/rigwise/hub.hpp"
#include "plimo/rigwise/solver_binding.hpp"

namespace plimo::rigwise {
namespace {

// The kind sorts a status for the caller, while the raw number is kept beside it. Statuses without
// a kind of their own, such as 7 or 4000000000, become SolverFailed, so a new native status is
// still reported as an error.
TEST(RigwiseBinding, EveryNativeStatusMapsToOneKindAndText) {
  struct Case {
    std::uint32_t status;
    RigwiseErrorKind kind;
  };
  for (const Case& c :
       {Case{1, RigwiseErrorKind::InvalidInput}, Case{2, RigwiseErrorKind::SolverFailed},
        Case{3, RigwiseErrorKind::Busy}, Case{4, RigwiseErrorKind::Busy}, Case{5, RigwiseErrorKind::NotConverged},
        Case{7, RigwiseErrorKind::SolverFailed}, Case{4000000000u, RigwiseErrorKind::SolverFailed}}) {
    const auto e = rigwise_error_from_status(c.status);
    ASSERT_TRUE(e) << c.status;
    EXPECT_EQ(e->kind, c.kind) << c.status;
    EXPECT_EQ(e->status, c.status);
  }
  // Status 0 is success and gives an empty result, so callers can test the result itself for an
  // error.
  EXPECT_FALSE(rigwise_error_from_status(0));
  EXPECT_EQ(rigwise_error_to_string(*rigwise_error_from_status(7)),
            "native solver failed (status 7); previous pose kept");
  EXPECT_EQ(rigwise_error_to_string(*rigwise_error_from_status(2)),
            "native solver failed (status 2); previous pose kept");
  // Both busy statuses give the same text, so unlike the solver failure text it cannot contain the
  // status number.
  EXPECT_EQ(rigwise_error_to_string(*rigwise_error_from_status(3)),
            rigwise_error_to_string(*rigwise_error_from_status(4)));
}

// A processor count of 0, which the standard library reports when it does not know, still gives
// one worker. Above five the count no longer matters: 16 gives 5.
TEST(RigwiseBinding, SchedulerWorkersFollowTheProcessorsUpToFive) {
  EXPECT_EQ(native_scheduler_workers(0), 1u);
  EXPECT_EQ(native_scheduler_workers(4), 4u);
  EXPECT_EQ(native_scheduler_workers(16), 5u);
  EXPECT_EQ(kSchedulerQueue, 64u);
}

TEST(RigwiseBinding, ListsLongerThanTheirAreaAreRefusedBeforeAnyNativeCall) {
  rig::SkeletonDescription d;
  // One value more than the 75 that fit. The list is refused as a whole and not cut short.
  d.source_offsets.assign(76, 1.0);
  auto config = solver_config_pack(d);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), (RigwiseError{RigwiseErrorKind::InvalidInput, 1}));
  // Back to a length that fits, so the next refusal can only come from the rest tables with their
  // 1201 values.
  d.source_offsets.assign(75, 1.0);
  d.rest_tables.assign(1201, 0.0);
  EXPECT_FALSE(solver_config_pack(d));
  // Each list now has its own fill value (1, 2 and 3), so the checks below show that each one
  // landed in its own area and was copied as far as its late entries.
  d.rest_tables.assign(1200, 2.0);
  d.character_frames.assign(675, 3.0);
  config = solver_config_pack(d);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->size, 17392u);
  EXPECT_EQ(config->slotVectors[74], 1.0);
  EXPECT_EQ(config->jointModel[24].bindOffset[2], 2.0);
  EXPECT_EQ(config->jointFrames[24].axisBasis[8], 3.0);

  rig::SolverTargets t;
  // Frame targets are bounded in the same way; 226 rotation values are refused.
  t.rotations.assign(226, 0.0);
  EXPECT_FALSE(solver_frame_pack(t, 1));
  // The frame step fails with the InvalidInput text and calls nothing (a null instance would
  // otherwise answer with its own status).
  SolverHandle none;
  auto step = rigwise_solver_frame_step(t, {}, nullptr, none, 1);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), rigwise_error_to_string({RigwiseErrorKind::InvalidInput, 1}));
}

TEST(RigwiseBinding, IkModelWritesEveryContactCountButAtMostEightRecords) {
  rig::EffectorTargets e;
  // With 23 bones the limits at index 0 to 22 are filled, and the first value of
  // cone_and_tolerances becomes the cone angle. The entry at index 23 stays zero throughout, its
  // frame included.
  e.bone_count = 23;
  for (std::uint32_t i = 0; i < 9; ++i) e.entries.push_back({0.5, i, 1, 0.25});
  e.cone_and_tolerances = {3.12, 0.1, 0.017};
  const IkModelBlock b = ik_model_block_build(e, 42);
  EXPECT_EQ(b.sequence, 42u);
  EXPECT_EQ(b.model.contactCount, 9u);
  // Entries are taken in order, so the last record, at index 7, holds the eighth entry.
  EXPECT_EQ(b.model.contacts[7].joint, 7);
  EXPECT_EQ(b.model.limits[22].coneAngle, 3.12);
  EXPECT_EQ(b.model.limits[23].coneAngle, 0.0);
  EXPECT_EQ(b.model.limits[23].frameB[3], 0.0);
}

// ---- Effective settings ----

TEST(RigwiseEffective, ScaleRatioPropsAndOffsets) {
  rig::Controls c = rig::controls_default();
  c.character_scale = 2.0;
  EffectiveInputs in;
  // The effective scale is divided by the character's scale: 1 / 2 gives 0.5. With 0.2 the
  // quotient would be 5, which is held at the upper limit of 3.
  EXPECT_DOUBLE_EQ(rigwise_effective_settings(in, c).source_scale, 0.5);
  c.character_scale = 0.2;
  EXPECT_DOUBLE_EQ(rigwise_effective_settings(in, c).source_scale, 3.0);
  in.uniform_scale = 1.5;
  c.character_scale = 1.0;
  // The character's uniform scale multiplies the ratio: 1.5 with a character scale of 1 stays 1.5.
  EXPECT_DOUBLE_EQ(rigwise_effective_settings(in, c).source_scale, 1.5);

  c.effectors.left_hand.offset = {0.5, 0, -0.5};
  in.contact_offsets[0] = 0.8;
  in.contact_offsets[2] = 0.25;
  const rig::Controls e = rigwise_effective_settings(in, c);
  // Offsets from the character and the controls are added and then limited: 0.5 + 0.8 would be 1.3
  // and becomes 1. On the third axis -0.5 + 0.25 is within range and stays -0.25.
  EXPECT_DOUBLE_EQ(e.effectors.left_hand.offset[0], 1.0);
  EXPECT_DOUBLE_EQ(e.effectors.left_hand.offset[2], -0.25);

  c.mesh_contact = true;
  EXPECT_FALSE(rigwise_effective_settings(in, c).mesh_contact);  // no character, no mesh

  ASSERT_TRUE(c.goldilocks);
  c.goldilocks->props = true;
  // This relation starts switched off and has its own near distance of 5. Turning props on must
  // enable it without replacing that distance.
  c.goldilocks->relations.push_back({18, false, 5, 30, 2});
  // Copied out of the temporary settings, so the reference to its relations below stays valid.
  const auto g = rigwise_effective_settings(in, c).goldilocks;
  ASSERT_TRUE(g);
  const auto& r = g->relations;
  // Stops the test before size() - 2 could wrap around on a shorter list.
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[r.size() - 2].id, 18u);
  EXPECT_TRUE(r[r.size() - 2].enabled);
  EXPECT_EQ(r[r.size() - 2].near_cm, 5.0);
  // Relation 19 was not in the list, so it is added with the general prop distance and a
  // hysteresis of 3.
  EXPECT_EQ(r.back().id, 19u);
  EXPECT_EQ(r.back().hysteresis_cm, 3.0);
  EXPECT_EQ(r.back().near_cm, c.goldilocks->prop_near_cm);
}

// Effective settings already hold the ratio; checking them must not divide by characterScale
// again (1.2 with 0.5 is a ratio of 2.4, well inside 0.25..3).
TEST(RigwiseEffective, TheRatioItselfIsChecked) {
  rig::Controls c = rig::controls_default();
  c.source_scale = 1.2;
  c.character_scale = 0.5;
  ASSERT_TRUE(rig::controls_validate(c));
  const rig::Controls e = rigwise_effective_settings({}, c);
  EXPECT_DOUBLE_EQ(e.source_scale, 2.4);
  // controls_validate divides by the character scale itself, so here it would judge 2.4 / 0.5 =
  // 4.8, which is above 3.
  EXPECT_FALSE(rig::controls_validate(e));  // what a second division would say
  EXPECT_TRUE(rigwise_effective_check(e));
  // Creating the state must accept effective settings too, so it cannot use the check meant for
  // plain controls.
  EXPECT_TRUE(rigwise_actor_state_new(nullptr, e, 1));

  rig::Controls bad = e;
  bad.source_scale = 3.5;
  EXPECT_FALSE(rigwise_effective_check(bad));
  // NaN makes both comparisons with the range limits false, so a check that only looks for values
  // outside the range would let it through.
  bad.source_scale = std::nan("");
  EXPECT_FALSE(rigwise_effective_check(bad));
}

// Only a lower revision is refused: 4 after 5 fails and leaves the settings as they were, while 5
// after 5 is applied.
TEST(RigwiseEffective, ApplyingOlderSettingsIsRefusedAndChangesNothing) {
  auto s = rigwise_actor_state_new(nullptr, rigwise_effective_settings({}, rig::controls_default()), 5);
  ASSERT_TRUE(s);
  rig::Controls c = rigwise_effective_settings({}, rig::controls_default());
  c.knee_floor.enabled = true;
  auto r = rigwise_actor_apply_settings(*s, c, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), solve_text::kStaleSettings);
  EXPECT_FALSE(s->settings.knee_floor.enabled);
  EXPECT_TRUE(rigwise_actor_apply_settings(*s, c, 5));
  EXPECT_TRUE(s->settings.knee_floor.enabled);
  EXPECT_EQ(s->settings_revision, 5u);
}

TEST(RigwiseSolveState, FramesNotNewerChangeNothingAndGapsAreCounted) {
  auto s = rigwise_actor_state_new(nullptr, rigwise_effective_settings({}, rig::controls_default()), 1);
  ASSERT_TRUE(s);
  Body23Input f;  // not a usable frame: every joint untracked
  // Numbering starts at 1, so a first frame with number 3 means that frames 1 and 2 were dropped.
  f.sequence = 3;
  EXPECT_EQ(rigwise_actor_solve_frame(*s, f), SolveOutcome::Invalid);
  EXPECT_EQ(s->dropped_frames, 2u);
  EXPECT_TRUE(s->gap_pending);
  EXPECT_EQ(s->failed_frames, 1u);
  EXPECT_EQ(s->phase, SolvePhase::Invalid);
  // The failed frame still used up its number. Sending it again is neither solved nor counted, so
  // a repeated frame cannot raise the counters.
  EXPECT_EQ(rigwise_actor_solve_frame(*s, f), SolveOutcome::Nothing);
  EXPECT_EQ(s->failed_frames, 1u);
  EXPECT_EQ(s->dropped_frames, 2u);

  // A reset (the actor's human changed) takes the next human's frames from number 1 on.
  rigwise_solver_drop(*s);
  EXPECT_EQ(s->phase, SolvePhase::Waiting);
  EXPECT_EQ(s->message, solve_text::kWaiting);
  // Without the reset above, number 1 would be older than 3 and would give Nothing.
  f.sequence = 1;
  EXPECT_EQ(rigwise_actor_solve_frame(*s, f), SolveOutcome::Invalid);
  // The failure count runs on across the reset, from 1 to 2.
  EXPECT_EQ(s->failed_frames, 2u);
}

// ---- Solved joints to bones ----

struct Rec {
  std::array<double, 3> p;
  // Ordered x, y, z, w; the identity is (0, 0, 0, 1).
  std::array<double, 4> q;
};

// Each joint takes 11 values: three for position, four that are skipped and four for rotation. The
// nines would spoil the expected numbers if the conversion read at a wrong offset.
std::vector<double> records_of(const std::vector<Rec>& recs) {
  std::vector<double> out;
  for (const Rec& r : recs) {
    out.insert(out.end(), r.p.begin(), r.p.end());
    out.insert(out.end(), {9, 9, 9, 9});  // values the conversion does not read
    out.insert(out.end(), r.q.begin(), r.q.end());
  }
  return out;
}

TEST(RigwiseBones, RootIsMirroredAndChildIsLocalToItsParent) {
  Body23JointMap map;
  map.joint_count = 3;
  // An entry names a joint, its bone and its parent's joint. Joint 1 has no entry, so its record
  // is stepped over and the spine is read from the third record.
  map.entries = {{0, vmc::bone::Hips, std::nullopt}, {2, vmc::bone::Spine, 0}};
  const double h = std::sqrt(0.5);
  // Hips turned 90 degrees about y, the spine turned the same in the world: locally the
  // identity, and its world offset (0.1, 0.2, 0) seen from the turned hips is (0, 0.2, 0.1).
  const auto recs = records_of({{{1, 2, 3}, {0, h, 0, h}}, {{0, 0, 0}, {0, 0, 0, 1}}, {{1.1, 2.2, 3}, {0, h, 0, h}}});
  vmc::HumanoidPose pose;
  // Starting with all bits set shows that the conversion replaces the mask and does not add to it.
  pose.mask = ~std::uint64_t{0};
  ASSERT_TRUE(body23_pose_to_bones(map, recs, pose));
  EXPECT_EQ(pose.mask, (std::uint64_t{1} << vmc::bone::Hips) | (std::uint64_t{1} << vmc::bone::Spine));
  const vmc::BonePose& hips = pose.bones[vmc::bone::Hips];
  // Mirroring along x negates the x position and the rotation's y value, while y and w keep their
  // signs.
  EXPECT_FLOAT_EQ(hips.ry, static_cast<float>(-h));
  EXPECT_FLOAT_EQ(hips.rw, static_cast<float>(h));
  EXPECT_FLOAT_EQ(hips.px, -1.0f);
  EXPECT_FLOAT_EQ(hips.py, 2.0f);
  const vmc::BonePose& spine = pose.bones[vmc::bone::Spine];
  EXPECT_NEAR(spine.rw, 1.0, 1e-6);
  EXPECT_NEAR(spine.ry, 0.0, 1e-6);
  // d = (0.1, 0.2, 0) rotated by -90 degrees about y: (0, 0.2, 0.1); mirrored x stays 0.
  EXPECT_NEAR(spine.px, 0.0, 1e-6);
  EXPECT_NEAR(spine.py, 0.2, 1e-6);
  EXPECT_NEAR(spine.pz, 0.1, 1e-6);
}

TEST(RigwiseBones, RotationLengthAndFinitenessAreChecked) {
  Body23JointMap map;
  map.joint_count = 1;
  map.entries = {{0, vmc::bone::Hips, std::nullopt}};
  vmc::HumanoidPose pose;
  // A length of 0.975 is too far from 1 and is refused. A length of 1.02 is accepted and scaled to
  // exactly 1, so small solver drift does not reach the bones.
  EXPECT_FALSE(body23_pose_to_bones(map, records_of({{{0, 0, 0}, {0, 0, 0, 0.975}}}), pose));
  ASSERT_TRUE(body23_pose_to_bones(map, records_of({{{0, 0, 0}, {0, 0, 0, 1.02}}}), pose));
  EXPECT_FLOAT_EQ(pose.bones[vmc::bone::Hips].rw, 1.0f);
  EXPECT_FALSE(body23_pose_to_bones(map, records_of({{{0, NAN, 0}, {0, 0, 0, 1}}}), pose));
  EXPECT_FALSE(body23_pose_to_bones(map, records_of({{{0, 0, 0}, {0, 0, INFINITY, 1}}}), pose));
  // One joint needs 11 values. With 10 the list is refused before the conversion could read past
  // its end.
  EXPECT_FALSE(body23_pose_to_bones(map, std::vector<double>(10, 0.0), pose));
}

TEST(RigwiseBones, UpperChestComesFromSpine3WhenThereIsOne) {
  rig::RigSetup setup;
  setup.roles = {"Hips", "Spine", "Chest", "Spine2", "Spine3", "Neck"};
  setup.role_parents = {{"Hips", std::nullopt}, {"Spine", "Hips"},    {"Chest", "Spine"},
                        {"Spine2", "Chest"},    {"Spine3", "Spine2"}, {"Neck", "Spine3"}};
  Body23JointMap map = body23_joint_map(setup);
  // The count covers all six solver joints, including Spine2, which gets no bone. It has to match
  // the solver's records and not the number of entries.
  EXPECT_EQ(map.joint_count, 6u);
  ASSERT_EQ(map.entries.size(), 5u);
  EXPECT_EQ(map.entries[3].joint, 4u);
  EXPECT_EQ(map.entries[3].bone, vmc::bone::UpperChest);
  EXPECT_EQ(map.entries[3].parent, std::optional<std::size_t>(2));  // Spine2 skipped
  // The parent is a joint number, not a place in the entries: Neck refers to joint 4, Spine3,
  // whose entry is at index 3.
  EXPECT_EQ(map.entries[4].parent, std::optional<std::size_t>(4));

  setup.roles = {"Hips", "Spine", "Chest", "Spine2", "Neck"};
  setup.role_parents = {
      {"Hips", std::nullopt}, {"Spine", "Hips"}, {"Chest", "Spine"}, {"Spine2", "Chest"}, {"Neck", "Spine2"}};
  map = body23_joint_map(setup);
  ASSERT_EQ(map.entries.size(), 5u);
  // Without Spine3, Spine2 (joint 3) becomes the upper chest, so none of the five joints is
  // skipped.
  EXPECT_EQ(map.entries[3].bone, vmc::bone::UpperChest);
  EXPECT_EQ(map.entries[3].joint, 3u);
}

}  // namespace
}  // namespace plimo::rigwise
