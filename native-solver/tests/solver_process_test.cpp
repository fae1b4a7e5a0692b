// The process entries on an instance as the runtime drives it: stored-only calls before the first
// frame, cached answers, re-solves, the id rules and the restore after a failed re-solve.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_fixture.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;
using ns::Stage;
using ns::testing::edit_records;
using ns::testing::inject_stage_status;
using ns::testing::read_records;

namespace {

// Copies the raw bytes so that whole structs can be compared. Unlike a comparison of doubles, this
// treats two NaNs with the same bits as equal, and it also notices changes in padding.
std::vector<unsigned char> bytes_of(const void* p, size_t n) {
  return {static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n};
}

// Everything a process call may change, as bytes.
std::vector<unsigned char> snapshot(NativeSolver* s) {
  // Joins the fields in a fixed order into one vector, so two snapshots are equal only if every
  // listed field is. A new field that a failed or refused call must leave alone has to be added
  // here, or the tests will not notice when it changes.
  return read_records(s, [](const NativeSolver& n) {
    std::vector<unsigned char> b;
    auto add = [&b](const void* p, size_t k) {
      auto v = bytes_of(p, k);
      b.insert(b.end(), v.begin(), v.end());
    };
    add(&n.stored_frame, sizeof n.stored_frame);
    add(&n.stored_params, sizeof n.stored_params);
    add(&n.stored_model, sizeof n.stored_model);
    add(&n.stored_goldilocks, sizeof n.stored_goldilocks);
    add(&n.stored_block136, sizeof n.stored_block136);
    add(&n.block136_stored, 1);
    add(&n.frame_stored, 1);
    add(&n.params_stored, 1);
    add(&n.primed, 1);
    add(&n.settings_changed, 1);
    add(n.limb_filter_next, sizeof n.limb_filter_next);
    add(n.limb_filter_used, sizeof n.limb_filter_used);
    add(&n.ik_report_last, sizeof n.ik_report_last);
    add(&n.human_report_last, sizeof n.human_report_last);
    add(&n.cached_output, sizeof n.cached_output);
    add(&n.goldilocks_state_last, sizeof n.goldilocks_state_last);
    add(n.carried_next, sizeof n.carried_next);
    add(n.carried_used, sizeof n.carried_used);
    add(&n.last_sequence, sizeof n.last_sequence);
    add(n.last_root, sizeof n.last_root);
    add(n.last_rotations, sizeof n.last_rotations);
    return b;
  });
}

// Brings an instance to the state after its first solved capture frame: frame id 1, params id 1
// and sequence 1, with the solved output kept in first_. The tests derive their inputs from frame_
// and params_, so a copy with nothing changed counts as the stored input.
class PrimedSolver : public ::testing::Test {
 protected:
  void SetUp() override {
    // A human figure: the limb weights some tests set make the human limbs stage act.
    config_ = ts::solver_config(0);
    solver_ = t::make_solver(config_);
    ASSERT_TRUE(solver_);
    frame_ = t::make_frame(1, 4);
    params_ = t::make_params(1);
    SolverOutput out;
    // This call comes first because a capture frame is refused until a frame is stored. It only
    // stores the blocks, so its output is not looked at.
    ASSERT_EQ(solver_process_basic(s(), &frame_, &params_, &out), 0u);
    pose_ = t::make_pose(config_, 0.2);
    ASSERT_EQ(ns::testing::solve_body23(s(), 1, pose_.positions, pose_.quaternions, pose_.valid, 0, &first_), 0u);
  }
  NativeSolver* s() { return solver_.get(); }
  uint32_t process(const SolverFrame& f, const HumanParams& p, SolverOutput* out) {
    return solver_process_basic(s(), &f, &p, out);
  }

  SolverConfig config_{};
  t::SolverPtr solver_;
  SolverFrame frame_{};
  HumanParams params_{};
  t::Body23 pose_;
  SolverOutput first_{};
};

TEST(SolverProcess, UnprimedCallsStoreAndLeaveTheOutputAlone) {
  const auto solver = t::make_solver(t::make_config(3));
  SolverOutput out;
  // The fill pattern makes any write to the output visible in the byte comparison below.
  std::memset(&out, 0xC3, sizeof out);
  const auto before = bytes_of(&out, sizeof out);
  const SolverFrame f = t::make_frame(0);
  const HumanParams p = t::make_params(0);
  EXPECT_EQ(solver_process_basic(solver.get(), &f, &p, &out), 0u);
  const IkModelBlock m = t::make_model(4, 23);
  // Ids may jump ahead: 0 is followed by 4, and the reports below must show the later call.
  const SolverFrame f4 = t::make_frame(4);
  const HumanParams p4 = t::make_params(4);
  EXPECT_EQ(solver_process_with_model(solver.get(), &f4, &p4, &m, &out), 0u);
  EXPECT_EQ(before, bytes_of(&out, sizeof out));
  read_records(solver.get(), [](const NativeSolver& n) {
    EXPECT_TRUE(n.frame_stored);
    EXPECT_FALSE(n.primed);
    EXPECT_EQ(n.stored_frame.frameId, 4u);
    EXPECT_EQ(n.human_report_last.version, 3u);
    EXPECT_EQ(n.human_report_last.params_id, 4u);
    EXPECT_EQ(n.ik_report_last.model_stored, 1u);
    EXPECT_EQ(n.ik_report_last.model_sequence, 4u);
    return 0;
  });
}

TEST(SolverProcess, CaptureFrameBeforeAnyProcessCallIsRefused) {
  const SolverConfig c = t::make_config(0);
  const auto solver = t::make_solver(c);
  const t::Body23 pose = t::make_pose(c);
  SolverOutput out{};
  // The solver was created but holds no frame or params yet, so the capture frame gets status 1.
  EXPECT_EQ(ns::testing::solve_body23(solver.get(), 1, pose.positions, pose.quaternions, pose.valid, 0, &out), 1u);
}

TEST_F(PrimedSolver, FirstFrameCommitsItsHeader) {
  EXPECT_EQ(first_.version, 1u);
  EXPECT_EQ(first_.jointCount, 21u);
  EXPECT_EQ(first_.slotCount, 23u);
  EXPECT_EQ(first_.reserved, 0u);
  EXPECT_EQ(first_.sequence, 1u);
  EXPECT_EQ(first_.frameId, 1u);
  // The cache must hold the returned output byte for byte, because later calls with unchanged
  // input are answered from it.
  read_records(s(), [&](const NativeSolver& n) {
    EXPECT_TRUE(n.primed);
    EXPECT_EQ(std::memcmp(&n.cached_output, &first_, sizeof first_), 0);
    return 0;
  });
}

TEST_F(PrimedSolver, UnchangedBlocksAnswerFromTheCacheWithTheNewId) {
  // A failing stage would show if anything were solved.
  inject_stage_status(s(), Stage::body_retarget, 2);
  // Takes the stored id 1, a jump to 7, the next id and then a repeat. All are accepted, since an
  // id may stay equal or grow while the content is the same.
  for (uint64_t id : {1u, 7u, 8u, 8u}) {
    SolverFrame f = frame_;
    HumanParams p = params_;
    f.frameId = id;
    p.paramsId = id;
    SolverOutput out{};
    ASSERT_EQ(process(f, p, &out), 0u) << id;
    // Only the frame id may differ from the first answer; the sequence stays 1 because no new
    // capture frame came in.
    SolverOutput expected = first_;
    expected.frameId = id;
    EXPECT_EQ(bytes_of(&out, sizeof out), bytes_of(&expected, sizeof expected)) << id;
  }
  // The state records follow the new id as well, although no stage ran to produce them.
  read_records(s(), [](const NativeSolver& n) {
    EXPECT_EQ(n.goldilocks_state_last.frameId, 8u);
    EXPECT_EQ(n.transition_last.frame_id, 8u);
    EXPECT_EQ(n.human_report_last.params_id, 8u);
    return 0;
  });
}

TEST_F(PrimedSolver, IdRulesRefuseAndKeepTheStoredBlocks) {
  SolverFrame f = frame_;
  HumanParams p = params_;
  // Raises both stored ids to 9, so that the cases below can go back to 8 as well as repeat 9.
  f.frameId = p.paramsId = 9;
  SolverOutput out{};
  ASSERT_EQ(process(f, p, &out), 0u);
  struct Case {
    const char* name;
    uint64_t frame_id, params_id;
    bool change_value, change_params;
  };
  // Each case breaks one rule against the stored ids 9 and 9. The last one uses the new frame id
  // 10, so only the changed params under the old params id can cause the refusal.
  const Case cases[] = {
      {"frame id going back", 8, 9, false, false},
      {"params id going back", 9, 8, false, false},
      {"equal frame id, one value changed", 9, 9, true, false},
      {"equal params id, other params", 10, 9, false, true},
  };
  for (const Case& k : cases) {
    SolverFrame g = f;
    HumanParams q = p;
    g.frameId = k.frame_id;
    q.paramsId = k.params_id;
    if (k.change_value) g.channelValues[40] = 50;
    if (k.change_params) q.limbWeights[1] = 0.5;
    // Taken anew for each case. As a refusal changes nothing, every case meets the same stored
    // blocks and the order of the cases does not matter.
    const auto before = snapshot(s());
    SolverOutput o;
    std::memset(&o, 0x11, sizeof o);
    const auto untouched = bytes_of(&o, sizeof o);
    EXPECT_EQ(process(g, q, &o), 1u) << k.name;
    EXPECT_EQ(before, snapshot(s())) << k.name;
    EXPECT_EQ(untouched, bytes_of(&o, sizeof o)) << k.name;
  }
  // A new id with the changed value re-solves the last input.
  f.frameId = p.paramsId = 10;
  f.channelValues[40] = 50;
  ASSERT_EQ(process(f, p, &out), 0u);
  EXPECT_EQ(out.frameId, 10u);
  // The last capture input was solved again with the new value, so the sequence is still 1 while
  // the frame id moves on to 10.
  EXPECT_EQ(out.sequence, 1u);
  read_records(s(), [](const NativeSolver& n) {
    EXPECT_EQ(n.stored_frame.channelValues[40], 50.0);
    EXPECT_EQ(n.last_sequence, 1u);
    return 0;
  });
}

TEST_F(PrimedSolver, ChangedKneeControlsForceASolveAndRefuseTheSameId) {
  // Changes the settings without touching the stored blocks, so the next process call cannot use
  // the cached answer.
  ASSERT_EQ(solver_set_params(s(), 0.5, 0.35, 0.8, 0), 0u);
  SolverOutput out{};
  // The frame is unchanged, but its answer would not be, and one frame id must not stand for two
  // different answers.
  EXPECT_EQ(process(frame_, params_, &out), 1u);
  SolverFrame f = frame_;
  f.frameId = 2;
  // The injected status shows whether the stages run: a cached answer would return 0 and never
  // reach this stage.
  inject_stage_status(s(), Stage::human_limbs, 5);
  EXPECT_EQ(process(f, params_, &out), 5u);  // re-solved, not answered from the cache
  inject_stage_status(s(), Stage::human_limbs, 0);
  // The same id 2 is accepted after the failure, because the failed call put the stored blocks
  // back to id 1.
  EXPECT_EQ(process(f, params_, &out), 0u);
  read_records(s(), [](const NativeSolver& n) {
    EXPECT_FALSE(n.settings_changed);
    return 0;
  });
  // The same values again change nothing.
  ASSERT_EQ(solver_set_params(s(), 0.5, 0.35, 0.8, 0), 0u);
  // Frame id 2 is already stored, so this call succeeds only if the settings are not marked as
  // changed.
  EXPECT_EQ(process(f, params_, &out), 0u);
}

TEST_F(PrimedSolver, FailedResolveRestoresEverythingAndFailsAgainTheSameWay) {
  // Seven stages with three statuses each give 21 failures, so the restore is tried from early as
  // well as late points of the solve.
  for (Stage stage : {Stage::body_retarget, Stage::bone_frames, Stage::goldilocks_update, Stage::human_limbs,
                      Stage::transition_blend, Stage::ik_solve, Stage::mesh_contact}) {
    for (uint32_t status : {2u, 5u, 7u}) {
      inject_stage_status(s(), stage, status);
      SolverFrame f = frame_;
      HumanParams p = params_;
      // Frame, params, model and goldilocks block all change in the same call, so the restore has
      // to bring back each of them.
      f.frameId = p.paramsId = 50;
      f.channelValues[3] = 10;
      p.limbWeights[2] = 0.7;  // clears that leg's filter states when applied
      const IkModelBlock m = t::make_model(50, 21);
      const GoldilocksBlock g = t::make_goldilocks(3);
      const auto before = snapshot(s());
      // The second attempt repeats the same ids and blocks. If the first had left anything stored
      // or marked as solved, this one could end with another status.
      for (int attempt = 0; attempt < 2; ++attempt) {
        SolverOutput out;
        std::memset(&out, 0x42, sizeof out);
        const auto untouched = bytes_of(&out, sizeof out);
        EXPECT_EQ(solver_process(s(), &f, &p, &m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &g, &out),
                  status);
        EXPECT_EQ(before, snapshot(s()));
        EXPECT_EQ(untouched, bytes_of(&out, sizeof out));
      }
      // Removes the failure of this stage, so the next round fails only at its own stage.
      inject_stage_status(s(), stage, 0);
    }
  }
}

TEST_F(PrimedSolver, GoldilocksChangeNeedsANewFrameId) {
  // The block alone is new here; the frame and params are those already stored under id 1, so the
  // first call below is refused for reusing that id.
  const GoldilocksBlock g = t::make_goldilocks(2);
  SolverOutput out{};
  EXPECT_EQ(
      solver_process(s(), &frame_, &params_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &g, &out),
      1u);
  SolverFrame f = frame_;
  f.frameId = 2;
  ASSERT_EQ(solver_process(s(), &f, &params_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &g, &out),
            0u);
  EXPECT_EQ(out.frameId, 2u);
  GoldilocksRelationState state{};
  ASSERT_EQ(solver_read_goldilocks_state(s(), &state), 0u);
  EXPECT_EQ(state.version, 4u);
  EXPECT_EQ(state.active, 1u);  // enabled block, frame flag bit 2
  EXPECT_EQ(state.relationCount, 2u);
  EXPECT_EQ(state.frameId, 2u);
  // The new block led to a second solve of the same capture input, so the frame id is 2 but the
  // sequence is still 1.
  EXPECT_EQ(state.sequence, 1u);
  EXPECT_EQ(state.arms[0].handSlot, 10u);
  EXPECT_EQ(state.arms[1].handSlot, 14u);
  EXPECT_EQ(state.arms[0].weight, 1.0);
  EXPECT_EQ(state.arms[0].state, 9u);  // no timestamp
  // The same block again under the same id is unchanged.
  EXPECT_EQ(solver_process(s(), &f, &params_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &g, &out),
            0u);
}

TEST_F(PrimedSolver, LimbFilterClearsOnlyWhenAWeightLeavesZeroOrTheDirectionTurns) {
  // Marks all four limbs active in both the next and the used states, so that each step can show
  // exactly which ones it clears.
  const auto seed = [&] {
    edit_records(s(), [](NativeSolver& n) {
      // A valid carried state: reach and bend unit and perpendicular.
      ns::LimbSwivelState st{};
      st.active = 1;
      st.reach[1] = 1;
      st.bend[2] = 1;
      for (int i = 0; i < 4; ++i) n.limb_filter_next[i] = n.limb_filter_used[i] = st;
      return 0;
    });
  };
  // Adds the two active flags of each limb: 2 means both states were kept, 0 means both were
  // cleared.
  const auto active = [&] {
    return read_records(s(), [](const NativeSolver& n) {
      std::vector<int> a;
      for (int i = 0; i < 4; ++i) a.push_back(int(n.limb_filter_next[i].active + n.limb_filter_used[i].active));
      return a;
    });
  };
  // The lambdas below capture nothing and so convert to plain function pointers.
  struct Step {
    const char* name;
    void (*change)(HumanParams&);
    std::vector<int> expected;
  };
  // The changes build on each other because the params carry over from step to step. Limb 0 is
  // cleared when its weight goes from 0 to 0.3 and again when it returns to 0, but not between 0.3
  // and 0.5. The turned direction clears limb 3 alone.
  const Step steps[] = {
      {"left arm 0 -> 0.3", [](HumanParams& p) { p.limbWeights[0] = 0.3; }, {0, 2, 2, 2}},
      {"left arm 0.3 -> 0.5", [](HumanParams& p) { p.limbWeights[0] = 0.5; }, {2, 2, 2, 2}},
      {"right leg direction turned", [](HumanParams& p) { p.limbDirections[3][0] = 0.1; }, {2, 2, 2, 0}},
      {"left arm 0.5 -> 0", [](HumanParams& p) { p.limbWeights[0] = 0; }, {0, 2, 2, 2}},
  };
  HumanParams p = params_;
  SolverFrame f = frame_;
  for (const Step& step : steps) {
    // Each step starts with all states active again, since the step before may have cleared some.
    seed();
    step.change(p);
    // Changed params need a higher params id, and the frame id is raised along with it.
    f.frameId = ++p.paramsId;
    SolverOutput out;
    // The failing first stage keeps the solve from committing new limb states.
    inject_stage_status(s(), Stage::ik_solve, 2);
    // First run: the solve fails, so even the limb the change would clear must be active again
    // afterwards.
    ASSERT_EQ(process(f, p, &out), 2u) << step.name;
    EXPECT_EQ(active(), (std::vector<int>{2, 2, 2, 2})) << step.name << ": restored";
    // Second run: this stage would fail if a solve started, so the status 0 below shows that the
    // call only stored its blocks.
    inject_stage_status(s(), Stage::body_retarget, 2);
    inject_stage_status(s(), Stage::ik_solve, 0);
    edit_records(s(), [](NativeSolver& n) {
      n.primed = 0;  // store only, so the cleared entries stay visible
      return 0;
    });
    // The same ids work again because the failed first run left nothing stored.
    ASSERT_EQ(process(f, p, &out), 0u) << step.name;
    EXPECT_EQ(active(), step.expected) << step.name;
    // Undoes the injection and the cleared primed flag, or the next step would not solve and could
    // not show the restore.
    inject_stage_status(s(), Stage::body_retarget, 0);
    edit_records(s(), [](NativeSolver& n) {
      n.primed = 1;
      return 0;
    });
  }
}

TEST_F(PrimedSolver, ModelSequenceRules) {
  IkModelBlock m = t::make_model(5, 21);
  SolverFrame f = frame_;
  HumanParams p = params_;
  f.frameId = p.paramsId = 5;
  SolverOutput out{};
  ASSERT_EQ(solver_process_with_model(s(), &f, &p, &m, &out), 0u);
  EXPECT_EQ(solver_process_with_model(s(), &f, &p, &m, &out), 0u);  // identical: cached
  // The sequence goes back from 5 to 4 while the content stays the same, which is refused just
  // like an older frame id.
  IkModelBlock back = m;
  back.sequence = 4;
  EXPECT_EQ(solver_process_with_model(s(), &f, &p, &back, &out), 1u);
  // The sequence stays 5 but one value differs. The same change passes below, once the sequence is
  // 6 and the ids are new.
  IkModelBlock other = m;
  other.model.damping = 0.02;
  EXPECT_EQ(solver_process_with_model(s(), &f, &p, &other, &out), 1u);
  other.sequence = 6;
  f.frameId = p.paramsId = 6;
  EXPECT_EQ(solver_process_with_model(s(), &f, &p, &other, &out), 0u);
  // The stored model holds the new damping and also skeleton data that the instance filled in
  // itself.
  read_records(s(), [&](const NativeSolver& n) {
    EXPECT_TRUE(n.model_stored());
    EXPECT_EQ(n.stored_model.sequence, 6u);
    EXPECT_EQ(n.stored_model.model.damping, 0.02);
    // The skeleton comes from the instance's bind pose.
    EXPECT_EQ(n.stored_model.model.parents[0], -1);
    EXPECT_EQ(n.stored_model.model.offsets[1][1], config_.jointModel[1].bindOffset[1]);
    EXPECT_EQ(n.stored_model.model.restRotations[3][3], 1.0);
    EXPECT_EQ(n.stored_model.model.limits[3].referenceRotation[3], 1.0);
    return 0;
  });
}

TEST_F(PrimedSolver, RelationsAndTheFullBodySolveExcludeEachOther) {
  SolverFrame f = frame_;
  HumanParams p = params_;
  f.frameId = p.paramsId = 20;
  const IkModelBlock full = t::make_model(20, 21, 1);
  SolverOutput out{};
  struct Case {
    const char* name;
    GoldilocksBlock block;
    uint32_t status;
  };
  // Relations and the enabled flag are each enough for a refusal; only a block with neither
  // passes. That case is last, so the three refusals happen while the full-body model is not yet
  // stored.
  const Case cases[] = {
      {"enabled with relations", t::make_goldilocks(2, 1), 1},
      {"enabled without relations", t::make_goldilocks(0, 1), 1},
      {"disabled with relations", t::make_goldilocks(2, 0), 1},
      {"disabled without relations", t::make_goldilocks(0, 0), 0},
  };
  // Refused calls store nothing, which is why all cases can use the same ids of 20.
  for (const Case& k : cases) {
    EXPECT_EQ(solver_process(s(), &f, &p, &full, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &k.block, &out),
              k.status)
        << k.name;
  }
  // With the full-body model stored, the setter refuses the same blocks (after a reset).
  const double zeros[6] = {};
  // The setter refuses every block on a primed instance, so without the reset the last case could
  // not return 0.
  ASSERT_EQ(solver_reset_history(s(), zeros), 0u);
  for (const Case& k : cases) EXPECT_EQ(solver_set_goldilocks(s(), &k.block), k.status) << k.name;
}

TEST_F(PrimedSolver, UnprimedOnlySettersAndReset) {
  const GoldilocksBlock g = t::make_goldilocks(1);
  // The value 1 is valid, as the call after the reset shows; here it is refused because the
  // instance is primed.
  EXPECT_EQ(solver_set_input_filter(s(), 1), 1u);
  EXPECT_EQ(solver_set_goldilocks(s(), &g), 1u);
  EXPECT_EQ(solver_set_input_filter(s(), 2), 1u);
  // The last entry sits exactly on the limit of 1e8, which is still accepted.
  const double carried[6] = {1, 2, 3, 4, 5, 1e8};
  ASSERT_EQ(solver_reset_history(s(), carried), 0u);
  EXPECT_EQ(solver_set_input_filter(s(), 1), 0u);
  EXPECT_EQ(solver_set_goldilocks(s(), &g), 0u);
  const double bad[6] = {0, 0, 0, 0, 0, NAN};
  EXPECT_EQ(solver_reset_history(s(), bad), 1u);
  // Just above the limit, at 100000001, and therefore refused; together with the accepted 1e8 this
  // pins the bound.
  const double big[6] = {0, 0, 0, 0, 0, 1.00000001e8};
  EXPECT_EQ(solver_reset_history(s(), big), 1u);
  // Read after the two refused resets, so it also shows that those left the carried values of the
  // accepted one in place.
  read_records(s(), [](const NativeSolver& n) {
    EXPECT_FALSE(n.primed);
    EXPECT_TRUE(n.frame_stored);  // blocks are kept
    EXPECT_EQ(n.carried_next[5], 1e8);
    EXPECT_EQ(n.carried_used[0], 1.0);
    return 0;
  });
  // The next capture frame starts from the carried values.
  SolverOutput out{};
  // Sequence 1 was used before the reset and is accepted again after it.
  ASSERT_EQ(ns::testing::solve_body23(s(), 1, pose_.positions, pose_.quaternions, pose_.valid, 0, &out), 0u);
  read_records(s(), [](const NativeSolver& n) {
    EXPECT_EQ(n.carried_used[1], 2.0);
    return 0;
  });
}

TEST(SolverSetters, PartnerDistancesFeatureSwitchAndFreshState) {
  const auto solver = t::make_solver(t::make_config(0));
  // Neither a negative nor an infinite distance is an error: the call returns 0 and stores NaN for
  // both.
  const double d[2] = {-1, INFINITY};
  EXPECT_EQ(solver_set_partner_distances(solver.get(), d), 0u);
  // Zero is the lowest distance kept as a number and must not turn into NaN like the negative one.
  const double e[2] = {0.0, 12.5};
  read_records(solver.get(), [](const NativeSolver& n) {
    EXPECT_TRUE(std::isnan(n.partner_distances[0]));
    EXPECT_TRUE(std::isnan(n.partner_distances[1]));
    return 0;
  });
  EXPECT_EQ(solver_set_partner_distances(solver.get(), e), 0u);
  read_records(solver.get(), [](const NativeSolver& n) {
    EXPECT_EQ(n.partner_distances[0], 0.0);
    EXPECT_EQ(n.partner_distances[1], 12.5);
    return 0;
  });
  // Only the value 0 is accepted; turning the feature on with 1 gets the same status as the
  // unknown value 2.
  EXPECT_EQ(solver_enable_feature(solver.get(), 1), 1u);
  EXPECT_EQ(solver_enable_feature(solver.get(), 0), 0u);
  EXPECT_EQ(solver_enable_feature(solver.get(), 2), 1u);
  GoldilocksRelationState state;
  // Filling with 0xFF first means the reader has to write the whole struct, since the comparison
  // below covers every byte.
  std::memset(&state, 0xFF, sizeof state);
  ASSERT_EQ(solver_read_goldilocks_state(solver.get(), &state), 0u);
  GoldilocksRelationState expected{};
  expected.version = 4;
  EXPECT_EQ(std::memcmp(&state, &expected, sizeof state), 0);
  // Valid vertices run from 0 to 4 for a count of 5, so the second entry is one too high.
  const uint32_t list[2] = {0, 5};
  // Only gives the call a pointer that is not null. It points at two integers and not at a mesh,
  // so the call has to refuse the lists before it needs the mesh contents.
  const SolverMesh* fake = reinterpret_cast<const SolverMesh*>(list);
  EXPECT_EQ(solver_set_meshes(solver.get(), fake, fake, 5, list, 2, list, 1), 1u);  // entry 5 = vertex count
  // Each of the 129 entries is the valid vertex 0, so no single entry is out of range and the
  // length of the list is what stands out.
  std::vector<uint32_t> long_list(129, 0);
  EXPECT_EQ(solver_set_meshes(solver.get(), fake, fake, 5, long_list.data(), 129, list, 1), 1u);
}

TEST_F(PrimedSolver, OptionalBlocks) {
  SolverFrame f = frame_;
  f.frameId = 30;
  // Disabled and without relations; the same block goes into every call so that only the other
  // optional blocks vary.
  const GoldilocksBlock g = t::make_goldilocks(0, 0);
  ChainPassBlock chain{};
  chain.version = 3;
  chain.size = sizeof chain;
  // Turns a byte offset within the block into an index into values, which start at byte 24. Offset
  // 112, for example, is (112 - 24) / 8 = 11.
  auto at = [&chain](int offset) -> double& { return chain.values[(offset - 24) / 8]; };
  at(24) = 0.1, at(32) = 0.5, at(40) = 0.5, at(48) = 0.5;
  at(56) = 1, at(64) = 10, at(72) = 1, at(80) = 100;
  at(88) = at(96) = at(104) = 0.5;
  at(112) = 10, at(120) = 50, at(128) = 0;
  SolverOutput out{};
  ASSERT_EQ(solver_process(s(), &f, &params_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &chain, &g, &out),
            0u);
  // Keeps the accepted values. The helper writes into chain, so the next line changes only chain,
  // and copying this back makes the call under id 30 acceptable again.
  ChainPassBlock changed = chain;
  at(112) = 20;
  EXPECT_EQ(solver_process(s(), &f, &params_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &chain, &g, &out),
            1u);  // changed under the same frame id
  chain = changed;
  EXPECT_EQ(solver_process(s(), &f, &params_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &chain, &g, &out),
            0u);
  ChainPassBlock enabled = chain;
  enabled.enabled = 1;
  // The new id rules out the refusal for a change under the same id, so the status 1 comes from
  // the enabled flag.
  f.frameId = 31;
  EXPECT_EQ(solver_process(s(), &f, &params_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &enabled, &g, &out),
            1u);
  ChainPassBlock step = chain;
  // Index 11 is the value at offset 112. It was accepted as 10 and is refused just above 30.
  step.values[11] = 30.000001;
  EXPECT_EQ(solver_process(s(), &f, &params_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &step, &g, &out),
            1u);
  // The id is still free because the refused calls above stored nothing, yet this block is refused
  // as well.
  const ReferenceStateBlock reference{1, 24, 31, 0, 0};
  EXPECT_EQ(
      solver_process(s(), &f, &params_, nullptr, nullptr, nullptr, nullptr, nullptr, &reference, nullptr, &g, &out),
      1u);
  // A block of zeros is not taken as absent; only a null pointer leaves the mesh contact block
  // out.
  const unsigned char zeros[640] = {};
  EXPECT_EQ(solver_process(s(), &f, &params_, nullptr, reinterpret_cast<const MeshContactBlock*>(zeros), nullptr,
                           nullptr, nullptr, nullptr, nullptr, &g, &out),
            1u);
}

}  // namespace
