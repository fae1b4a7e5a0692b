// The IK stage's work on a solved human frame: the row solve with 16 point-pair targets followed by
// the limb continuity refinement, against the plain solve of the same model in the same run; and
// the limb chain's prepare and solve against KDL's Levenberg-Marquardt solve of the same three-joint
// chain and target.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <kdl/chain.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>

#include "bench_ratio.hpp"
#include "plimo/testsupport/solver_motion.hpp"
#include "solver_continuity.hpp"
#include "solver_fixture.hpp"
#include "solver_ik_entry.hpp"
#include "solver_limb_chain.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;

namespace {

// A solved walking frame, its model with hands and feet held, 16 targets keeping body points above
// the floor, and continuity records whose previous solve had the left arm turned.
struct Stage {
  t::SolverPtr solver;
  IkModel model{};
  ns::IkTargetBlock block{};
  ns::IkReport start{};
  ns::ContinuityState continuity{};
  ns::IkWorkState* work = ns::ik_work_state_new(true, true);

  // Both solves run first because the model's pose and contacts are taken from the solver's
  // records, which they fill. The rest is set up inside edit_records, while those records are open
  // for change.
  Stage() {
    const SolverConfig c = ts::solver_config(0);
    solver = t::make_solver(c);
    const SolverFrame f = ts::solver_frame_block(1);
    const HumanParams p = t::make_params(1);
    SolverOutput out;
    solver_process_basic(solver.get(), &f, &p, &out);
    const ts::Body23Frame b = ts::body23_frame(c, ts::Motion::walk, 0.3);
    ns::testing::solve_body23(solver.get(), 1, b.positions, b.quaternions, b.valid, 0, &out);
    ns::testing::edit_records(solver.get(), [&](NativeSolver& n) {
      model = t::make_model(1, n.joint_count, 1).model;
      model.maxIterations = 32;
      model.lengthScale = 10;
      model.maxTranslationStep = 5;
      ns::ik_model_fill_pose(n, model, true);
      // Each held joint's goal is its solved position raised by 1.5 on axis 1, with its solved
      // orientation. That is 150 times the 0.01 position tolerance, so the solved pose does not
      // already satisfy the contacts.
      for (int id : {26, 31, 34, 38}) {
        IkContact& ct = model.contacts[model.contactCount++];
        ct.joint = ns::layout_index_of(n, id);
        std::memcpy(ct.point, n.work_output.jointPositions[ct.joint], sizeof ct.point);
        ct.point[1] += 1.5;
        ns::mat3_to_quat_xyzw(ct.rotation, n.work_output.jointWorldFrames[ct.joint]);
        ct.positionWeight = 1;
        ct.orientationWeight = 0.5;
        ct.positionTolerance = 0.01;
        ct.angleTolerance = 0.01;
      }
      block.version = 1;
      block.size = sizeof block;
      block.count = 16;
      for (uint32_t i = 0; i < 16; ++i) {
        ns::IkTarget& x = block.entries[i];
        const int j = static_cast<int>(i % n.joint_count);
        // Every joint slot is set to -2, then only slot 0 of a gets a joint, so b stays bound to
        // no joint index. For i = 3 the pair is point (1.5, 0, 0) on joint 3 and the point (0,
        // -20, 0).
        for (ns::IkPointSpec* s : {&x.a, &x.b}) {
          for (int32_t& k : s->joints) k = -2;
          s->frame_joint = -2;
          s->weights[0] = 1;
        }
        x.a.joints[0] = j;
        x.a.points[0][0] = 0.5 * i;
        x.b.points[0][1] = -20;  // well below every point: met
        x.direction_joint = -1;
        x.level = i % 4;
        x.direction[1] = 1;
        x.distance = 1;
        x.tolerance = 0.1;
        x.weight = 1;
      }
      ns::ik_solve_default(&model, &start);
      n.optional.reference_stored = 1;
      n.optional.reference.enabled = 1;
      ns::ContinuityState& cs = n.continuity;
      cs.previous.valid = cs.current.valid = 1;
      const int arm = ns::layout_index_of(n, 24);
      // The previous local rotations copy the plain solve, so once the arm is changed below it is
      // the one joint of these 25 where the two differ.
      for (int j = 0; j < 25; ++j) {
        cs.previous.a[j][3] = cs.current.a[j][3] = 1;
        std::memcpy(cs.previous.b[j], start.local[j], sizeof cs.previous.b[j]);
      }
      // A rotation vector of length sqrt(0.09 + 0.04) = 0.36 rad, about 21 degrees, multiplied on
      // the left of the arm's solved rotation.
      const double turn[3] = {0.3, 0.0, 0.2};
      double q[4];
      ns::quat_from_rotation_vector(q, turn);
      ns::quat_mul(cs.previous.b[arm], q, start.local[arm]);
      continuity = cs;
      return 0;
    });
  }
  ~Stage() { ns::ik_work_state_free(work); }
};

// Built on first use and shared by the IK benchmarks, which call it before their timing loops, so
// the setup is not timed. They also share its one solver, so a benchmark must reset the records it
// depends on.
Stage& stage() {
  static Stage s;
  return s;
}

void BM_IkSolveDefault(benchmark::State& state) {
  Stage& s = stage();
  ns::IkReport r{};
  for (auto _ : state) benchmark::DoNotOptimize(ns::ik_solve_default(&s.model, &r));
  state.counters["iterations"] = r.iterations;
}
BENCHMARK(BM_IkSolveDefault)->Unit(benchmark::kMicrosecond);

// The two parts of the stage's time on their own.
void BM_IkRows16(benchmark::State& state) {
  Stage& s = stage();
  ns::IkReport r{};
  ns::IkTargetReport tr{};
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ns::ik_solve_rows(s.work, &s.model, s.block.entries, s.block.count, &r, &tr, nullptr, false, nullptr, true));
  state.counters["iterations"] = r.iterations;
}
BENCHMARK(BM_IkRows16)->Unit(benchmark::kMicrosecond);

void BM_Continuity(benchmark::State& state) {
  Stage& s = stage();
  NativeSolver& n = *s.solver;
  uint32_t examined = 0;
  for (auto _ : state) {
    // limb_continuity_refine writes its status into n.continuity, so both records are put back
    // each time; otherwise an iteration would start from what the one before it left. The copies
    // are part of the measured time.
    n.ik_report.report = s.start;
    n.continuity = s.continuity;
    ns::limb_continuity_refine(n, s.model, s.block, 0);
    examined = n.continuity.status.examined;
  }
  state.counters["examined"] = examined;
}
BENCHMARK(BM_Continuity)->Unit(benchmark::kMicrosecond);

void BM_IkStageTargetsContinuity(benchmark::State& state) {
  Stage& s = stage();
  NativeSolver& n = *s.solver;
  ns::IkReport r{};
  ns::IkTargetReport tr{};
  uint32_t refined = 0;
  for (auto _ : state) {
    ns::ik_solve_rows(s.work, &s.model, s.block.entries, s.block.count, &r, &tr, nullptr, false, nullptr, true);
    // Here the refinement starts from the row solve's result instead of the stored plain solve.
    n.ik_report.report = r;
    n.continuity = s.continuity;
    ns::limb_continuity_refine(n, s.model, s.block, 0);
    refined = n.continuity.status.refined_mask;
  }
  // This is the mask's numeric value, not a count: bits 0 and 2 set would show as 5.
  state.counters["refined"] = refined;
}
BENCHMARK(BM_IkStageTargetsContinuity)->Unit(benchmark::kMicrosecond);

// A leg of thigh and shin reaching a target at 80 % of its length.
struct Leg {
  // The bones are about 42.1 and 40.1 long and the target is 62.0 from the root, short of their
  // sum of 82.2, so the chain reaches it only with a bent middle joint.
  double upper[3] = {2, -42, 1}, lower[3] = {-1, -40, -3}, target[3] = {10, -60, 12}, pole[3] = {0, 0, 1};
};

void BM_LimbChain(benchmark::State& state) {
  const Leg l;
  ns::LimbChain c;
  ns::limb_chain_init(c);
  std::memcpy(c.upper, l.upper, sizeof c.upper);
  std::memcpy(c.lower, l.lower, sizeof c.lower);
  std::memcpy(c.target, l.target, sizeof c.target);
  std::memcpy(c.pole, l.pole, sizeof c.pole);
  const double angles[3] = {0.2, 0.1, -0.1};
  for (auto _ : state) {
    ns::LimbChain p;
    ns::LimbChainPose pose;
    benchmark::DoNotOptimize(ns::limb_chain_prepare(c, p));
    benchmark::DoNotOptimize(ns::limb_chain_solve(p, angles, pose));
  }
}
BENCHMARK(BM_LimbChain)->Unit(benchmark::kMicrosecond);

void BM_KdlLmaLeg(benchmark::State& state) {
  const Leg l;
  KDL::Chain chain;
  // A KDL joint has one axis, so hip and knee are each built from three rotations. The bone offset
  // sits on the third segment, after all three, so each of them swings it; the first two segments
  // have no length.
  for (const double* bone : {l.upper, l.lower}) {
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotX)));
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotY)));
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ), KDL::Frame(KDL::Vector(bone[0], bone[1], bone[2]))));
  }
  Eigen::Matrix<double, 6, 1> weights;
  // The first three weights are for position and the last three for rotation, so the goal's
  // orientation is ignored and only the end point is solved for.
  weights << 1, 1, 1, 0, 0, 0;
  KDL::ChainIkSolverPos_LMA solver(chain, weights);
  const KDL::Frame goal(KDL::Vector(l.target[0], l.target[1], l.target[2]));
  KDL::JntArray q0(6), q(6);
  // CartToJnt only reads q0, so each iteration starts from the same six angles of 0.1 rad.
  for (unsigned i = 0; i < 6; ++i) q0(i) = 0.1;
  int status = 0;
  for (auto _ : state) {
    status = solver.CartToJnt(q0, goal, q);
    benchmark::DoNotOptimize(q.data.data());
  }
  state.counters["status"] = status;
}
BENCHMARK(BM_KdlLmaLeg)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratios use times the reporter collected during the run and name the benchmarks by string,
  // so renaming a benchmark function means changing these strings too.
  reporter.print_ratio("ik stage with 16 targets and continuity / ik_solve_default (goal <= 3)",
                       "BM_IkStageTargetsContinuity", "BM_IkSolveDefault");
  std::printf("ik stage with 16 targets and continuity: %.1f us per frame (goal <= 2000)\n",
              reporter.time("BM_IkStageTargetsContinuity"));
  reporter.print_ratio("limb chain prepare and solve / kdl lma (goal <= 0.1)", "BM_LimbChain", "BM_KdlLmaLeg");
  benchmark::Shutdown();
  return 0;
}
