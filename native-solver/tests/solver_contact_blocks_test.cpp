// The optional blocks of solver_process: their checks from tables, the id and unchanged rules, and
// the contact states that accepting them builds, replaces and frees (with a model mesh installed
// through the tests' hook, since no entry installs one).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <tuple>
#include <vector>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_checks.hpp"
#include "solver_contact.hpp"
#include "solver_contact_fixture.hpp"
#include "solver_fixture.hpp"
#include "solver_mesh_testing.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;
using ns::Stage;
using ns::testing::inject_stage_status;
using ns::testing::read_records;

namespace {

// One row of the table: `edit` is applied to a fresh valid one-rule settings value, and `valid` is
// the verdict both validators must then give.
struct SettingsCase {
  const char* name;
  std::function<void(MeshContactSettings&)> edit;
  bool valid;
};

// Most limits are tested as a pair of rows, one on the last accepted value and one just past it,
// such as 16 and 17 solves. A change to a limit in the validator therefore has to be matched in
// both rows.
TEST(ContactBlockChecks, MeshContactSettingsAtTheirBounds) {
  // These scale the direction (0.6, -0.8), whose squares add to 0.36 + 0.64 = 1, so with a zero
  // middle component the length equals the factor itself. An error of 0.5e-7 must pass and one of
  // 2e-7 must not, which puts the unit-length tolerance between them.
  const double over = 1.0 + 2e-7, under = 1.0 + 0.5e-7;
  const std::vector<SettingsCase> cases = {
      {"defaults", [](MeshContactSettings&) {}, true},
      {"eight rules", [](MeshContactSettings& m) { m.ruleCount = 8; }, true},
      {"nine rules", [](MeshContactSettings& m) { m.ruleCount = 9; }, false},
      {"enabled without rules", [](MeshContactSettings& m) { m.ruleCount = 0; }, false},
      {"disabled without rules",
       [](MeshContactSettings& m) {
         // The rule count may be zero when the feature is off. The row above has the same zero
         // count with the feature left on and is refused.
         m.enabled = 0;
         m.ruleCount = 0;
       },
       true},
      {"enabled 2", [](MeshContactSettings& m) { m.enabled = 2; }, false},
      {"solves 0", [](MeshContactSettings& m) { m.maxSolves = 0; }, false},
      {"solves 16", [](MeshContactSettings& m) { m.maxSolves = 16; }, true},
      {"solves 17", [](MeshContactSettings& m) { m.maxSolves = 17; }, false},
      {"budget 10M", [](MeshContactSettings& m) { m.pairBudget = 10000000; }, true},
      {"budget 10M+1", [](MeshContactSettings& m) { m.pairBudget = 10000001; }, false},
      {"budget 0", [](MeshContactSettings& m) { m.pairBudget = 0; }, false},
      {"pairs 256", [](MeshContactSettings& m) { m.maxPairs = 256; }, true},
      {"pairs 257", [](MeshContactSettings& m) { m.maxPairs = 257; }, false},
      {"reserved", [](MeshContactSettings& m) { m.reserved = 1; }, false},
      {"margin NaN", [](MeshContactSettings& m) { m.margin = NAN; }, false},
      {"margin 60 offset 40",
       [](MeshContactSettings& m) {
         // With the margin held at 60, an offset of 40 (sum 100) is accepted and the next row's
         // 40.5 (sum 100.5) is refused.
         m.margin = 60;
         m.rules[0].offset = 40.0;
       },
       true},
      {"margin 60 offset 40.5",
       [](MeshContactSettings& m) {
         m.margin = 60;
         m.rules[0].offset = 40.5;
       },
       false},
      {"direction 1 + 2e-7",
       [over](MeshContactSettings& m) {
         m.rules[0].direction[0] = 0.6 * over;
         m.rules[0].direction[2] = -0.8 * over;
       },
       false},
      {"direction 1 + 0.5e-7",
       [under](MeshContactSettings& m) {
         m.rules[0].direction[0] = 0.6 * under;
         m.rules[0].direction[2] = -0.8 * under;
       },
       true},
      {"mask bit 7", [](MeshContactSettings& m) { m.rules[0].maskA = 128; }, false},
      {"mask zero", [](MeshContactSettings& m) { m.rules[0].maskB = 0; }, false},
      {"masks overlap", [](MeshContactSettings& m) { m.rules[0].maskB = 3; }, false},
      {"same pair reversed",
       [](MeshContactSettings& m) {
         // The second rule is the first with its two masks swapped. It counts as a duplicate, so a
         // pair of masks is compared without regard to order.
         m.ruleCount = 2;
         m.rules[1] = t::contact_rule(2, 1);
       },
       false},
      {"shared A, other B",
       [](MeshContactSettings& m) {
         // Sharing one mask is no duplicate: the pairs (1, 2) and (1, 4) differ in their second
         // mask, so both rules may stand.
         m.ruleCount = 2;
         m.rules[1] = t::contact_rule(1, 4);
       },
       true},
      {"kind 4", [](MeshContactSettings& m) { m.rules[0].kind = 4; }, false},
      {"joint 20", [](MeshContactSettings& m) { m.rules[0].joint = 20; }, true},
      {"joint 21", [](MeshContactSettings& m) { m.rules[0].joint = 21; }, false},
      {"joint -2", [](MeshContactSettings& m) { m.rules[0].joint = -2; }, false},
      {"tolerance 1e-9", [](MeshContactSettings& m) { m.rules[0].tolerance = 1e-9; }, true},
      {"tolerance 0", [](MeshContactSettings& m) { m.rules[0].tolerance = 0; }, false},
      {"weight 0", [](MeshContactSettings& m) { m.rules[0].weight = 0; }, true},
      {"weight 1.5", [](MeshContactSettings& m) { m.rules[0].weight = 1.5; }, false},
      {"negative offset", [](MeshContactSettings& m) { m.rules[0].offset = -0.1; }, false},
      {"bad rule past the count", [](MeshContactSettings& m) { m.rules[3].kind = 9; }, true},
  };
  for (const SettingsCase& c : cases) {
    // Each row starts from its own default settings, so an edit never carries over into the next
    // row.
    MeshContactSettings m = t::contact_settings(1);
    c.edit(m);
    // The joint count of 21 is what makes joint 20 the last accepted index and 21 the first
    // refused one in the rows above.
    EXPECT_EQ(ns::block616_validate(m, 21), c.valid) << c.name;
    // The pointer form answers with a status, 0 for valid and 1 for invalid, so its result is the
    // reverse of the boolean check.
    EXPECT_EQ(ns::block616_invalid(&m, 21), c.valid ? 0u : 1u) << c.name;
  }
  // A missing block is reported as invalid and not skipped; leaving the block out is a decision
  // for the caller.
  EXPECT_EQ(ns::block616_invalid(nullptr, 21), 1u);
  // Unedited settings, so the two refusals that follow can come only from the joint counts, 0 and
  // 26.
  const MeshContactSettings m = t::contact_settings(1);
  EXPECT_EQ(ns::block616_invalid(&m, 0), 1u);
  EXPECT_EQ(ns::block616_invalid(&m, 26), 1u);
}

// The rows edit one default track-settings value at a time. Several limits depend on another
// field: the merge radius may equal the hysteresis distance (0.8) but not pass it (0.81), and the
// hysteresis distance may not fall below the contact distance. Changing the fixture's defaults can
// thus flip rows that do not name the changed field.
TEST(ContactBlockChecks, TrackSettingsAndOptionsAtTheirBounds) {
  struct Case {
    const char* name;
    std::function<void(ContactTrackSettings&)> edit;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"defaults", [](ContactTrackSettings&) {}, true},
      {"hysteresis 100", [](ContactTrackSettings& c) { c.thresholds.hysteresisDistance = 100; }, true},
      {"hysteresis 100.5", [](ContactTrackSettings& c) { c.thresholds.hysteresisDistance = 100.5; }, false},
      {"hysteresis below contact", [](ContactTrackSettings& c) { c.thresholds.hysteresisDistance = 0.4; }, false},
      {"merge radius 0", [](ContactTrackSettings& c) { c.mergeRadius = 0; }, false},
      {"merge radius at hysteresis", [](ContactTrackSettings& c) { c.mergeRadius = 0.8; }, true},
      {"merge radius above", [](ContactTrackSettings& c) { c.mergeRadius = 0.81; }, false},
      {"mode 3", [](ContactTrackSettings& c) { c.modes[0] = 3; }, false},
      {"check 2", [](ContactTrackSettings& c) { c.directionChecks[0] = 2; }, false},
      {"reference joint 21", [](ContactTrackSettings& c) { c.referenceJoints[0] = 21; }, false},
      {"reference not unit with check", [](ContactTrackSettings& c) { c.referenceDirections[0][2] = 0.5; }, false},
      {"reference not unit without check",
       [](ContactTrackSettings& c) {
         // The direction has to be of unit length only while its check is on: the same 0.5 in the
         // third component is refused in the row above, where the check stays on.
         c.directionChecks[0] = 0;
         c.referenceDirections[0][2] = 0.5;
       },
       true},
      {"reference above 1", [](ContactTrackSettings& c) { c.referenceDirections[0][0] = 1.5; }, false},
      {"reference 1 + 2e-7",
       [](ContactTrackSettings& c) {
         // As for the rule directions, both components take one factor, so the length is 1 + 2e-7
         // here, which is refused, and 1 + 0.5e-7 in the next row, which is accepted.
         c.referenceDirections[0][0] = 0.6 * (1 + 2e-7);
         c.referenceDirections[0][2] = 0.8 * (1 + 2e-7);
       },
       false},
      {"reference 1 + 0.5e-7",
       [](ContactTrackSettings& c) {
         c.referenceDirections[0][0] = 0.6 * (1 + 0.5e-7);
         c.referenceDirections[0][2] = 0.8 * (1 + 0.5e-7);
       },
       true},
      {"hold time 5", [](ContactTrackSettings& c) { c.thresholds.holdTime = 5; }, true},
      {"hold time 5.1", [](ContactTrackSettings& c) { c.thresholds.holdTime = 5.1; }, false},
      {"release below band", [](ContactTrackSettings& c) { c.thresholds.releaseSpeed = 0.05; }, false},
      {"turn pi", [](ContactTrackSettings& c) { c.thresholds.maxTurn = M_PI; }, true},
      {"turn above pi", [](ContactTrackSettings& c) { c.thresholds.maxTurn = 3.2; }, false},
      {"gap 1e-5", [](ContactTrackSettings& c) { c.thresholds.maxTimeGap = 1e-5; }, true},
      {"gap below", [](ContactTrackSettings& c) { c.thresholds.maxTimeGap = 0.9e-5; }, false},
      {"thresholds size", [](ContactTrackSettings& c) { c.thresholds.size = 88; }, false},
      {"enabled without entries", [](ContactTrackSettings& c) { c.entryCount = 0; }, false},
      {"nine entries", [](ContactTrackSettings& c) { c.entryCount = 9; }, false},
  };
  for (const Case& c : cases) {
    ContactTrackSettings s = t::track_settings(1);
    c.edit(s);
    EXPECT_EQ(ns::block392_validate(s, 21), c.valid) << c.name;
  }
  EXPECT_EQ(ns::block80_invalid(nullptr), 1u);
  // These rows have no name, so a failure is reported by the row's index in the table; inserting a
  // row shifts the indices after it.
  struct OptionCase {
    std::function<void(ContactTrackOptions&)> edit;
    bool valid;
  };
  // The limits at work are 256 pins at most and at least one, a normal tolerance no smaller than
  // 1e-6, and a finite tangential tolerance, for which 10 is still accepted.
  const std::vector<OptionCase> options = {
      {[](ContactTrackOptions&) {}, true},
      {[](ContactTrackOptions& o) { o.pinning = 2; }, false},
      {[](ContactTrackOptions& o) { o.maxPins = 0; }, false},
      {[](ContactTrackOptions& o) { o.maxPins = 256; }, true},
      {[](ContactTrackOptions& o) { o.maxPins = 257; }, false},
      {[](ContactTrackOptions& o) { o.normalTolerance = 1e-6; }, true},
      {[](ContactTrackOptions& o) { o.normalTolerance = 0.9e-6; }, false},
      {[](ContactTrackOptions& o) { o.tangentialTolerance = 10; }, true},
      {[](ContactTrackOptions& o) { o.tangentialTolerance = INFINITY; }, false},
  };
  for (size_t i = 0; i < options.size(); ++i) {
    ContactTrackOptions o = t::track_options();
    options[i].edit(o);
    EXPECT_EQ(ns::block32_validate(o), options[i].valid) << i;
  }
}

// Two blocks are checked here. The options are edited through named fields, while the chain pass
// block, whose values form a plain array, is edited by byte offset.
TEST(ContactBlockChecks, OptionsAndChainPassAtTheirBounds) {
  struct OptionsCase {
    void (*edit)(MeshContactOptions&);
    bool valid;
  };
  // The lambdas capture nothing, so they convert to the plain function pointer that OptionsCase
  // holds. A row that needs a captured value would need std::function, as in the tables above.
  const OptionsCase options[] = {
      {[](MeshContactOptions&) {}, true},
      {[](MeshContactOptions& o) { o.previousPose = 1; }, true},
      {[](MeshContactOptions& o) { o.previousPose = 2; }, false},
      {[](MeshContactOptions& o) { o.sweepIterations = 0; }, false},
      {[](MeshContactOptions& o) { o.sweepIterations = 1024; }, true},
      {[](MeshContactOptions& o) { o.sweepIterations = 1025; }, false},
      {[](MeshContactOptions& o) { o.maxPoseAge = 1e-5; }, true},
      {[](MeshContactOptions& o) { o.maxPoseAge = 0.9e-5; }, false},
      {[](MeshContactOptions& o) { o.maxPoseAge = 1.0; }, true},
      {[](MeshContactOptions& o) { o.maxPoseAge = NAN; }, false},
      {[](MeshContactOptions& o) { o.size = 40; }, false},
  };
  for (size_t i = 0; i < std::size(options); ++i) {
    MeshContactOptions o = t::mesh_contact_options(1);
    options[i].edit(o);
    EXPECT_EQ(ns::block32b_validate(&o), options[i].valid) << i;
  }
  // block136_validate takes the solver as well as the block, so an instance has to exist before
  // the chain table can run.
  const auto solver = t::make_solver(ts::solver_config(0));
  ASSERT_TRUE(solver);
  // Value-initialised, so the flags and every other field not set below start at zero.
  ChainPassBlock base{};
  base.version = 3;
  base.size = sizeof base;
  // Turns a byte offset within the block into an index into `values`, taking 24 as the first value
  // and 8 bytes for each: offset 24 gives index 0 and offset 128 gives (128 - 24) / 8 = 13. An
  // offset that is not a multiple of 8 would be rounded down onto a neighbouring value.
  auto at = [](ChainPassBlock& b, int offset) -> double& { return b.values[(offset - 24) / 8]; };
  // Every value has to be acceptable together with the others, because each case below changes one
  // of them and blames the verdict on that change. The unedited block is checked first to confirm
  // it.
  at(base, 24) = 0.1, at(base, 32) = 0.5, at(base, 40) = 0.5, at(base, 48) = 0.5;
  at(base, 56) = 1, at(base, 64) = 10, at(base, 72) = 1, at(base, 80) = 100;
  at(base, 88) = at(base, 96) = at(base, 104) = 0.5;
  at(base, 112) = 10, at(base, 120) = 50, at(base, 128) = 0;
  struct ChainCase {
    int offset;
    double value;
    bool valid;
  };
  // Three refused values equal the base value of the slot before them: 0.1 at offset 32 matches
  // offset 24, 1.0 at 64 matches 56, and 1.0 at 80 matches 72. Changing those base values changes
  // what the cases test.
  const ChainCase chain[] = {
      {24, 0.0, true},     {24, -0.1, false},  {32, 0.1, false},  {32, 1.0, true},     {32, 1.01, false},
      {40, 1.0, true},     {40, 1.1, false},   {48, -0.1, false}, {56, 0.01, true},    {56, 0.009, false},
      {64, 1.0, false},    {64, 20.0, true},   {64, 20.5, false}, {72, 0.009, false},  {80, 1.0, false},
      {80, 200.0, true},   {80, 201, false},   {88, 0.01, true},  {96, 1.01, false},   {104, 0.0, false},
      {112, 30.0, true},   {112, 30.5, false}, {120, 100, true},  {120, 100.5, false}, {128, -1.0, true},
      {128, -1.01, false}, {128, NAN, false},
  };
  EXPECT_TRUE(ns::block136_validate(solver.get(), &base));
  for (const ChainCase& c : chain) {
    // A copy per case, so the base block stays valid for the cases after it and for the flag and
    // version checks.
    ChainPassBlock b = base;
    at(b, c.offset) = c.value;
    EXPECT_EQ(ns::block136_validate(solver.get(), &b), c.valid) << c.offset << " " << c.value;
  }
  // Flag value 8 is accepted, as is the base block's 0, while 4 is refused; an unlisted bit is
  // therefore an error and is not ignored.
  ChainPassBlock flags = base;
  flags.flags = 8;
  EXPECT_TRUE(ns::block136_validate(solver.get(), &flags));
  flags.flags = 4;
  EXPECT_FALSE(ns::block136_validate(solver.get(), &flags));
  ChainPassBlock version = base;
  version.version = 2;
  EXPECT_FALSE(ns::block136_validate(solver.get(), &version));
}

// A primed 21-joint instance; a model mesh fitting it is installed on demand.
class ContactBlocks : public ::testing::Test {
 protected:
  // Frame id 1 is used up here, which is why the tests call with ids from 2 on. The body solve
  // gives the instance a pose, so a later call that accepts changed blocks has something to solve
  // again.
  void SetUp() override {
    config_ = ts::solver_config(0);
    solver_ = t::make_solver(config_);
    ASSERT_TRUE(solver_);
    const SolverFrame f = t::make_frame(1, 4);
    const HumanParams p = t::make_params(1);
    SolverOutput out;
    ASSERT_EQ(solver_process_basic(s(), &f, &p, &out), 0u);
    const t::Body23 pose = t::make_pose(config_, 0.2);
    ASSERT_EQ(ns::testing::solve_body23(s(), 1, pose.positions, pose.quaternions, pose.valid, 0, &out), 0u);
  }
  NativeSolver* s() { return solver_.get(); }

  // Gives the instance a two-triangle mesh with one bone per joint under the given revision, which
  // the blocks must then name. The ASSERTs leave this helper only and do not end the calling test,
  // so a failed install shows up again in the calls that follow.
  void install(uint64_t revision) {
    const t::MeshBuild m = t::facing_triangles(21, 0.3);
    const MeshDesc d = m.desc();
    SolverMesh* mesh = nullptr;
    ASSERT_EQ(mesh_create(&d, &mesh), 0u);
    // One bit per triangle, matching the two sides of the default contact rule, so the rule has a
    // triangle on each side.
    const uint32_t flags[2] = {1, 2};
    ns::testing::mesh_set_triangle_flags(mesh, flags);
    ASSERT_EQ(ns::testing::install_model_mesh(s(), mesh, revision), 0u);
    // The test gives up its handle as soon as the mesh is installed, so the calls that follow must
    // work without it.
    mesh_free(mesh);
  }

  // One call at frame id F with the IK model (sequence F) and the given optional blocks.
  struct Blocks {
    // The order of these members matters: the tests fill them by position, as in {&mc, &mco, &ct,
    // &cto, &ref}, and a null pointer means the block is left out of the call.
    const MeshContactBlock* mc = nullptr;
    const MeshContactOptions* mco = nullptr;
    const ContactTrackBlock* ct = nullptr;
    const ContactTrackOptions* cto = nullptr;
    const ReferenceStateBlock* ref = nullptr;
    bool model = true;
    uint64_t params_id = 0;  // 0: F
  };
  // Builds the frame, parameters and model from the same id F, so that a refusal comes from the
  // blocks passed in or from an override made on purpose, such as `params_id`. The status is
  // returned and the output is left in `out_`.
  uint32_t call(uint64_t F, const Blocks& b) {
    const SolverFrame f = t::make_frame(F, 4);
    const HumanParams p = t::make_params(b.params_id != 0 ? b.params_id : F);
    const IkModelBlock model = t::make_model(F, 21, 1);
    const GoldilocksBlock g = t::make_goldilocks(0, 0);
    return solver_process(s(), &f, &p, b.model ? &model : nullptr, b.mc, b.mco, b.ct, b.cto, b.ref, nullptr, &g, &out_);
  }
  template <typename F>
  auto optional(F&& f) {
    // Runs `f` on the stored blocks from inside read_records and returns its result by value.
    // Tests should return flags, numbers or plain addresses to compare, and not keep references to
    // the records.
    return read_records(s(), [&](const NativeSolver& n) { return f(n.optional); });
  }

  SolverConfig config_{};
  t::SolverPtr solver_;
  // Holds the output of the latest call(), which lets the cache test compare two calls byte by
  // byte.
  SolverOutput out_{};
};

TEST_F(ContactBlocks, EnabledFeaturesNeedTheModelMesh) {
  // The arguments are the frame id, the mesh revision and the on/off switch. No mesh was installed
  // in this test, so the revision is 0.
  const MeshContactBlock enabled = t::mesh_contact_block(2, 0, 1);
  const MeshContactOptions options = t::mesh_contact_options(2);
  EXPECT_EQ(call(2, {&enabled, &options}), 1u);
  EXPECT_FALSE(optional([](const ns::OptionalBlocks& o) { return o.mesh_contact_stored != 0; }));
  // Disabled: accepted and stored, nothing built.
  const MeshContactBlock disabled = t::mesh_contact_block(2, 0, 0);
  // Uses id 2 again after the refusal above, which shows that a refused call does not use up its
  // frame id.
  EXPECT_EQ(call(2, {&disabled, &options}), 0u);
  EXPECT_TRUE(optional([](const ns::OptionalBlocks& o) {
    return o.mesh_contact_stored != 0 && o.mesh_state == nullptr && o.contact_state == nullptr;
  }));
  const ContactTrackBlock track = t::track_block(3, 0, 1);
  const MeshContactBlock disabled3 = t::mesh_contact_block(3, 0, 0);
  const MeshContactOptions options3 = t::mesh_contact_options(3);
  // The mesh contact block passed here is acceptable by itself, so the refusal comes from the
  // enabled tracking. With tracking switched off, the next call goes through on the same id.
  EXPECT_EQ(call(3, {&disabled3, &options3, &track}), 1u);
  const ContactTrackBlock track_off = t::track_block(3, 0, 0);
  EXPECT_EQ(call(3, {&disabled3, &options3, &track_off}), 0u);
}

// Each case breaks one link between otherwise matching blocks and expects status 1 with nothing
// stored. The complete, unedited set is accepted at the end on the same id, which shows that the
// base blocks were not what caused the refusals.
TEST_F(ContactBlocks, CompanionsIdsAndCountsMustMatch) {
  install(7);
  const MeshContactBlock mc = t::mesh_contact_block(2, 7, 1);
  const MeshContactOptions mco = t::mesh_contact_options(2);
  const ContactTrackBlock ct = t::track_block(2, 7, 1);
  const ContactTrackOptions cto = t::track_options();
  struct Case {
    const char* name;
    std::function<uint32_t()> run;
  };
  // Returns an edited copy and leaves `mc` as it was for the final call. The copies are kept in
  // named variables because the cases run later and pass their addresses.
  const auto edited_mc = [&](std::function<void(MeshContactBlock&)> e) {
    MeshContactBlock b = mc;
    e(b);
    return b;
  };
  const auto edited_ct = [&](std::function<void(ContactTrackBlock&)> e) {
    ContactTrackBlock b = ct;
    e(b);
    return b;
  };
  const MeshContactBlock mc_other_revision = edited_mc([](MeshContactBlock& b) { b.meshRevision = 8; });
  const MeshContactBlock mc_other_frame = edited_mc([](MeshContactBlock& b) { b.frameId = 1; });
  const MeshContactBlock mc_version = edited_mc([](MeshContactBlock& b) { b.version = 2; });
  // `ct` keeps the entry count that matches `mc`, so raising the rule count to 2 on this side
  // alone makes the two blocks disagree.
  const MeshContactBlock mc_two_rules = edited_mc([](MeshContactBlock& b) { b.settings.ruleCount = 2; });
  MeshContactOptions mco_frame = mco;
  mco_frame.frameId = 3;
  MeshContactOptions mco_age = mco;
  // An age of 1.5 is past the accepted maximum of 1.0, so this case fails on the value itself and
  // not on a mismatch between blocks.
  mco_age.maxPoseAge = 1.5;
  const ContactTrackBlock ct_frame = edited_ct([](ContactTrackBlock& b) { b.meshContactFrameId = 1; });
  const ContactTrackBlock ct_revision = edited_ct([](ContactTrackBlock& b) { b.meshRevision = 8; });
  const ContactTrackBlock ct_size = edited_ct([](ContactTrackBlock& b) { b.size = 432; });
  // By position, the third value is the frame id, the fourth switches the feature on and the last
  // is the reserved field. The two variants below change the id to 3 and the reserved field to 1.
  const ReferenceStateBlock ref{1, 24, 2, 1, 0};
  const ReferenceStateBlock ref_frame{1, 24, 3, 1, 0};
  const ReferenceStateBlock ref_reserved{1, 24, 2, 1, 1};
  const std::vector<Case> cases = {
      {"options alone",
       [&] {
         return call(2, {nullptr, &mco});
       }},
      {"block alone",
       [&] {
         return call(2, {&mc, nullptr});
       }},
      {"no IK model",
       [&] {
         Blocks b{&mc, &mco};
         b.model = false;
         return call(2, b);
       }},
      {"other revision",
       [&] {
         return call(2, {&mc_other_revision, &mco});
       }},
      {"block frame id",
       [&] {
         return call(2, {&mc_other_frame, &mco});
       }},
      {"options frame id",
       [&] {
         return call(2, {&mc, &mco_frame});
       }},
      {"options age",
       [&] {
         return call(2, {&mc, &mco_age});
       }},
      {"version",
       [&] {
         return call(2, {&mc_version, &mco});
       }},
      {"params id",
       [&] {
         Blocks b{&mc, &mco};
         b.params_id = 3;
         return call(2, b);
       }},
      {"track without mesh contact",
       [&] {
         return call(2, {nullptr, nullptr, &ct});
       }},
      {"track options without track",
       [&] {
         return call(2, {&mc, &mco, nullptr, &cto});
       }},
      {"entry count differs from rule count",
       [&] {
         return call(2, {&mc_two_rules, &mco, &ct});
       }},
      {"track mesh-contact frame id",
       [&] {
         return call(2, {&mc, &mco, &ct_frame});
       }},
      {"track revision",
       [&] {
         return call(2, {&mc, &mco, &ct_revision});
       }},
      {"track size",
       [&] {
         return call(2, {&mc, &mco, &ct_size});
       }},
      {"reference frame id",
       [&] {
         // The reference block goes alone, with no contact blocks, so the refusal can come only
         // from its frame id of 3 in a call at 2.
         return call(2, {nullptr, nullptr, nullptr, nullptr, &ref_frame});
       }},
      {"reference reserved",
       [&] {
         return call(2, {nullptr, nullptr, nullptr, nullptr, &ref_reserved});
       }},
      {"reference without model",
       [&] {
         Blocks b{nullptr, nullptr, nullptr, nullptr, &ref};
         b.model = false;
         return call(2, b);
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), 1u) << c.name;
    // Checked after every case and not just once at the end, so a case that leaves something
    // behind is reported by its own name and cannot hide behind the next one.
    EXPECT_FALSE(optional([](const ns::OptionalBlocks& o) {
      return o.mesh_contact_stored || o.contact_track_stored || o.reference_stored || o.mesh_state != nullptr ||
             o.contact_state != nullptr || o.reference_state != nullptr;
    })) << c.name;
  }
  EXPECT_EQ(call(2, {&mc, &mco, &ct, &cto, &ref}), 0u);
  EXPECT_TRUE(optional([](const ns::OptionalBlocks& o) {
    // Every state must be built from the installed revision, 7, which is later compared with the
    // revision a new block names.
    return o.mesh_state != nullptr && o.contact_state != nullptr && o.reference_state != nullptr &&
           o.mesh_state_revision == 7 && o.contact_state_revision == 7 && o.reference_state_revision == 7;
  }));
}

TEST_F(ContactBlocks, UnchangedBlocksAnswerFromTheCache) {
  install(7);
  const MeshContactBlock mc = t::mesh_contact_block(2, 7, 1);
  const MeshContactOptions mco = t::mesh_contact_options(2);
  const ContactTrackBlock ct = t::track_block(2, 7, 1);
  const ContactTrackOptions cto = t::track_options();
  ASSERT_EQ(call(2, {&mc, &mco, &ct, &cto}), 0u);
  // A copy, because the next call() writes into `out_`.
  const SolverOutput first = out_;
  // A solve would now fail: only a call answered from the cache succeeds.
  inject_stage_status(s(), Stage::body_retarget, 5);
  MeshContactBlock beyond = mc;
  // Rules past the count take no part in the comparison, so this block still counts as unchanged
  // although its fourth rule differs.
  beyond.settings.rules[3].kind = 9;  // past the rule count
  beyond.settings.rules[0].reserved = 0;
  EXPECT_EQ(call(2, {&beyond, &mco, &ct, &cto}), 0u);
  EXPECT_EQ(std::memcmp(&out_, &first, sizeof first), 0);
  MeshContactBlock changed = mc;
  changed.settings.rules[0].offset = 0.25;
  // Status 1 and not the injected 5 shows that the block was refused before any solve was started.
  EXPECT_EQ(call(2, {&changed, &mco, &ct, &cto}), 1u);  // same frame id, other content
  ContactTrackOptions tolerance = cto;
  tolerance.normalTolerance = 0.06;
  EXPECT_EQ(call(2, {&mc, &mco, &ct, &tolerance}), 1u);
  // A new frame id with changed options re-solves (and fails here, putting everything back).
  const MeshContactBlock mc3 = t::mesh_contact_block(3, 7, 1);
  const MeshContactOptions mco3 = t::mesh_contact_options(3);
  const ContactTrackBlock ct3 = t::track_block(3, 7, 1);
  // Here the injected 5 does come back: a new id with new content is accepted for solving, and it
  // is the solve that fails.
  EXPECT_EQ(call(3, {&mc3, &mco3, &ct3, &tolerance}), 5u);
  EXPECT_TRUE(optional([](const ns::OptionalBlocks& o) {
    // The id of 2 and the tolerance of 0.05 belong to the last successful call. An id of 3 or a
    // tolerance of 0.06 would mean that the failed call had left its blocks in place.
    return o.mesh_contact.frameId == 2 && o.contact_track_options.normalTolerance == 0.05;
  }));
  inject_stage_status(s(), Stage::body_retarget, 0);
  // The same call on the same id now succeeds, so the failed attempt did not use up id 3.
  EXPECT_EQ(call(3, {&mc3, &mco3, &ct3, &tolerance}), 0u);
  // Frame ids never go back.
  EXPECT_EQ(call(2, {&mc, &mco, &ct}), 1u);
  // The reference block follows the same id rules by itself: accepted at 4, refused at 4 with its
  // switch changed, and refused at 3 because that id is older.
  const ReferenceStateBlock ref4{1, 24, 4, 0, 0};
  EXPECT_EQ(call(4, {nullptr, nullptr, nullptr, nullptr, &ref4}), 0u);
  const ReferenceStateBlock ref4_on{1, 24, 4, 1, 0};
  EXPECT_EQ(call(4, {nullptr, nullptr, nullptr, nullptr, &ref4_on}), 1u);
  const ReferenceStateBlock ref3{1, 24, 3, 0, 0};
  EXPECT_EQ(call(3, {nullptr, nullptr, nullptr, nullptr, &ref3}), 1u);
}

TEST_F(ContactBlocks, StatesAreReplacedForANewRevisionAndKeptOnFailure) {
  install(7);
  const MeshContactOptions mco2 = t::mesh_contact_options(2);
  const MeshContactBlock mc2 = t::mesh_contact_block(2, 7, 1);
  const ContactTrackBlock ct2 = t::track_block(2, 7, 1);
  ASSERT_EQ(call(2, {&mc2, &mco2, &ct2}), 0u);
  // Reads the addresses of the two states for comparison only; they are never followed, so a state
  // freed in the meantime does no harm here.
  const auto states = [&] {
    return optional([](const ns::OptionalBlocks& o) {
      return std::make_pair(static_cast<const void*>(o.mesh_state), static_cast<const void*>(o.contact_state));
    });
  };
  const auto before = states();
  // The same revision keeps the states.
  const MeshContactOptions mco3 = t::mesh_contact_options(3);
  const MeshContactBlock mc3 = t::mesh_contact_block(3, 7, 1);
  const ContactTrackBlock ct3 = t::track_block(3, 7, 1);
  ASSERT_EQ(call(3, {&mc3, &mco3, &ct3}), 0u);
  EXPECT_EQ(states(), before);
  // A new revision whose re-solve fails frees what it built and keeps the old states.
  install(8);
  const MeshContactOptions mco4 = t::mesh_contact_options(4);
  const MeshContactBlock mc4 = t::mesh_contact_block(4, 8, 1);
  const ContactTrackBlock ct4 = t::track_block(4, 8, 1);
  // The failure is placed in the re-solve, after the states for revision 8 have been built, so the
  // call has both a new and an old set to sort out.
  inject_stage_status(s(), Stage::bone_frames, 2);
  EXPECT_EQ(call(4, {&mc4, &mco4, &ct4}), 2u);
  EXPECT_EQ(states(), before);
  EXPECT_TRUE(optional([](const ns::OptionalBlocks& o) {
    // The stored block has to go back together with the states: its id is 3, from the last
    // accepted call, and not the 4 of the failed one.
    return o.mesh_state_revision == 7 && o.contact_state_revision == 7 && o.mesh_contact.frameId == 3;
  }));
  inject_stage_status(s(), Stage::bone_frames, 0);
  ASSERT_EQ(call(4, {&mc4, &mco4, &ct4}), 0u);
  EXPECT_TRUE(optional([](const ns::OptionalBlocks& o) {
    return o.mesh_state_revision == 8 && o.contact_state_revision == 8 && o.mesh_state != nullptr;
  }));
}

TEST_F(ContactBlocks, AllocationFailuresStoreNothing) {
  install(7);
  const MeshContactOptions mco = t::mesh_contact_options(2);
  const MeshContactBlock mc = t::mesh_contact_block(2, 7, 1);
  const ContactTrackBlock ct = t::track_block(2, 7, 1);
  const ReferenceStateBlock ref{1, 24, 2, 1, 0};
  // Fail allocations spread over the three states' buffers and mesh copies (each state takes some
  // twenty), each one in its own call; then let the call through.
  uint32_t refused = 0;
  // The number is how many allocations succeed before one fails, so 0 fails the very first. The
  // values rise so that the failure moves through the states in the order they are built.
  for (const int64_t n : {0, 3, 7, 12, 18, 24, 27, 33, 40, 47, 52, 58, 64, 70}) {
    ns::testing::mesh_fail_allocation_after(n);
    const uint32_t status = call(2, {&mc, &mco, &ct, nullptr, &ref});
    // Switched off straight after the call, before any check runs, so that the armed failure
    // cannot strike an allocation outside the call being tested.
    ns::testing::mesh_fail_allocation_after(-1);
    // Success means the call needed no more than `n` allocations, so larger values would test
    // nothing further.
    if (status == 0) break;
    EXPECT_EQ(status, 2u) << n;
    ++refused;
    EXPECT_FALSE(optional([](const ns::OptionalBlocks& o) {
      return o.mesh_contact_stored || o.contact_track_stored || o.reference_stored || o.mesh_state != nullptr ||
             o.contact_state != nullptr || o.reference_state != nullptr;
    })) << n;
  }
  // The twelfth value in the list is 58, so this demands that a call makes more than 58
  // allocations. If the states come to need fewer buffers, the list and this count have to be
  // adjusted together.
  EXPECT_GE(refused, 12u);  // the last ones fail in the third state, the reference one
  // If the loop ended on a success, this repeats an accepted call with unchanged blocks; if every
  // value was refused, it is the first to go through. Either way the status must be 0.
  EXPECT_EQ(call(2, {&mc, &mco, &ct, nullptr, &ref}), 0u);
}

TEST_F(ContactBlocks, AModelMeshThatDoesNotFitIsRefusedByTheCopy) {
  const t::MeshBuild m = t::facing_triangles(5, 0.3);  // 5 bones for 21 joints
  const MeshDesc d = m.desc();
  SolverMesh* mesh = nullptr;
  ASSERT_EQ(mesh_create(&d, &mesh), 0u);
  // Installing does not compare the bone count with the joints, so the mismatch comes to light
  // only when a call builds its state from the mesh.
  ASSERT_EQ(ns::testing::install_model_mesh(s(), mesh, 3), 0u);
  mesh_free(mesh);
  const MeshContactOptions mco = t::mesh_contact_options(2);
  const MeshContactBlock mc = t::mesh_contact_block(2, 3, 1);
  // Status 1 marks a mesh that does not fit, unlike the 2 that a failed allocation gives.
  EXPECT_EQ(call(2, {&mc, &mco}), 1u);
  EXPECT_FALSE(optional([](const ns::OptionalBlocks& o) { return o.mesh_contact_stored != 0; }));
}

TEST_F(ContactBlocks, EachSolvedFrameOpensAndClosesTheContactState) {
  install(7);
  const MeshContactOptions mco = t::mesh_contact_options(2);
  const MeshContactBlock mc = t::mesh_contact_block(2, 7, 1);
  const ContactTrackBlock ct = t::track_block(2, 7, 1);
  ASSERT_EQ(call(2, {&mc, &mco, &ct}), 0u);
  // Follows `contact_state` without a null check, so it may be called only while tracking is on.
  // The order is reset, has_time, time, then the validity and time of the previous result; the
  // types in the expected tuples must match these.
  const auto status = [&] {
    return read_records(s(), [](const NativeSolver& n) {
      const ns::ContactState& c = *n.optional.contact_state;
      return std::make_tuple(c.track_status.reset, c.track_status.has_time, c.track_status.time,
                             c.previous_result.valid, c.previous_result.time);
    });
  };
  // The accepting call's re-solve had no time: a reset, and nothing valid to continue from.
  EXPECT_EQ(status(), std::make_tuple(1u, 0u, 0.0, uint8_t{0}, 0.0));
  const t::Body23 pose = t::make_pose(config_, 0.2);
  SolverOutput out;
  // The first three times are 1/60 s apart. The last step is 2.0 - 1.0333, about 0.967 s, which is
  // too long to continue across.
  const double times[] = {1.0, 1.0 + 1.0 / 60, 1.0 + 2.0 / 60, 2.0};
  const uint32_t resets[] = {1, 0, 0, 1};  // no valid source, continued twice, a gap of ~1 s
  for (int i = 0; i < 4; ++i) {
    // These body ids run on their own, from 2 to 5 here and then 6, apart from the ids given to
    // call(), which go from 2 to 7 and 8.
    ASSERT_EQ(ns::testing::solve_body23(s(), 2 + i, pose.positions, pose.quaternions, pose.valid, 0, &out, &times[i]),
              0u);
    // A frame that resets still records itself as the previous result, with its own time. That is
    // why the second frame can continue from the first although the first was a reset.
    EXPECT_EQ(status(), std::make_tuple(resets[i], 1u, times[i], uint8_t{1}, times[i])) << i;
  }
  // A failed frame leaves what the next frame continues from.
  inject_stage_status(s(), Stage::mesh_contact, 2);
  const double later = 2.0 + 1.0 / 60;
  EXPECT_EQ(ns::testing::solve_body23(s(), 6, pose.positions, pose.quaternions, pose.valid, 0, &out, &later), 2u);
  // Element 4 is the previous result's time. It stays at 2.0, the last good frame, and does not
  // move to the failed frame's 2.0 + 1/60.
  EXPECT_EQ(std::get<4>(status()), 2.0);
  inject_stage_status(s(), Stage::mesh_contact, 0);
  // Switched off and on again, the feature starts afresh and then continues.
  const MeshContactBlock mc7 = t::mesh_contact_block(7, 7, 1);
  const MeshContactOptions mco7 = t::mesh_contact_options(7);
  const ContactTrackBlock off = t::track_block(7, 7, 0);
  // status() is not read at this point, since the contact state it follows can be null while
  // tracking is off.
  ASSERT_EQ(call(7, {&mc7, &mco7, &off}), 0u);
  const MeshContactBlock mc8 = t::mesh_contact_block(8, 7, 1);
  const MeshContactOptions mco8 = t::mesh_contact_options(8);
  const ContactTrackBlock on = t::track_block(8, 7, 1);
  ASSERT_EQ(call(8, {&mc8, &mco8, &on}), 0u);
  EXPECT_EQ(std::get<0>(status()), 1u);
  // Body id 6 is free to use again because its first attempt failed. No reset is expected, so the
  // re-solve made by the call at id 8 must have left a valid result to continue from, unlike the
  // very first accepting call, which had no time.
  ASSERT_EQ(ns::testing::solve_body23(s(), 6, pose.positions, pose.quaternions, pose.valid, 0, &out, &later), 0u);
  EXPECT_EQ(std::get<0>(status()), 0u);
}

}  // namespace
