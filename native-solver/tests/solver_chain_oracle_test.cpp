// The reaching chain solve against the plain 201-pass loop kept here as its oracle, on real motion: a 22-bone
// Blender character (plimo-rig's test script), its configuration and frame block as rig-inspect
// makes them from the character and a performer's standing frames, and performers of
// tools/rigwise-performer standing, raising their arms, walking and crouching through the whole
// solver. Every chain the body retarget stage reaches is solved once more by the loop kept here;
// every joint of the chain must end within 0.1 mm and 0.05 degrees of where the loop puts it. The
// passes of both are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "plimo/testsupport/blender.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "solver_fixture.hpp"
#include "solver_math.hpp"
#include "solver_retarget.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace fs = std::filesystem;

namespace {

// ---- The plain loop: passes until the end is within 0.001, at most 201 ----------------------------

double len3(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
void sub3(double out[3], const double a[3], const double b[3]) {
  for (int i = 0; i < 3; ++i) out[i] = a[i] - b[i];
}
void normalise(double out[3], const double v[3]) {
  const double l = len3(v);
  for (int i = 0; i < 3; ++i) out[i] = l > 0 ? v[i] / l : v[i];
}
void mul_tn(double out[9], const double a[9], const double b[9]) {
  double t[9];
  ns::mat3_transpose(t, a);
  ns::mat3_mul(out, t, b);
}
void mul_nt(double out[9], const double a[9], const double b[9]) {
  double t[9];
  ns::mat3_transpose(t, b);
  ns::mat3_mul(out, a, t);
}

int oracle_passes(ns::RetargetJoint* c, int n, const int* kinds, const double target[3], bool lock,
                  const ns::JointBasis* basis) {
  double q[9], t9[9];
  int pass = 0;
  while (pass < 201) {
    ++pass;
    std::copy_n(target, 3, c[n - 1].pos);
    for (int i = n - 1; i >= 2; --i) {
      const int p = i - 1;
      const double l = len3(c[i].offset);
      double u[3], v[3], dv[3];
      ns::mat3_mul_vec(u, c[p].world, c[i].offset);
      normalise(u, u);
      sub3(dv, c[i].pos, c[p].pos);
      normalise(v, dv);
      for (int k = 0; k < 3; ++k) c[p].pos[k] = c[i].pos[k] - l * v[k];
      ns::arc_rotation_ortho(q, u, v);
      ns::mat3_mul(t9, q, c[p].world);
      std::copy_n(t9, 9, c[p].world);
      if (i < n - 1) {
        mul_tn(c[i].local, c[p].world, c[i].world);
        if (lock && kinds[i] != 0) {
          ns::hinge_constrain(t9, c[i].local, kinds[i], basis[i]);
          std::copy_n(t9, 9, c[i].local);
          mul_nt(c[p].world, c[i].world, c[i].local);
          double w[3];
          ns::mat3_mul_vec(w, c[p].world, c[i].offset);
          for (int k = 0; k < 3; ++k) c[p].pos[k] = c[i].pos[k] - w[k];
        }
      }
    }
    double p1[3];
    ns::mat3_mul_vec(p1, c[0].world, c[1].offset);
    for (int k = 0; k < 3; ++k) p1[k] += c[0].pos[k];
    std::copy_n(p1, 3, c[1].pos);
    mul_tn(c[1].local, c[0].world, c[1].world);
    for (int k = 1; k <= n - 2; ++k) {
      const int i = k + 1;
      const double l = len3(c[i].offset);
      double u[3], v[3], dv[3];
      ns::mat3_mul_vec(u, c[k].world, c[i].offset);
      normalise(u, u);
      sub3(dv, c[i].pos, c[k].pos);
      normalise(v, dv);
      for (int m = 0; m < 3; ++m) c[i].pos[m] = c[k].pos[m] + l * v[m];
      ns::arc_rotation_ortho(q, u, v);
      ns::mat3_mul(t9, q, c[k].world);
      std::copy_n(t9, 9, c[k].world);
      mul_tn(c[k].local, c[k - 1].world, c[k].world);
      if (lock && kinds[k] != 0) {
        ns::hinge_constrain(t9, c[k].local, kinds[k], basis[k]);
        std::copy_n(t9, 9, c[k].local);
        ns::mat3_mul(c[k].world, c[k - 1].world, c[k].local);
        double w[3];
        ns::mat3_mul_vec(w, c[k].world, c[i].offset);
        for (int m = 0; m < 3; ++m) c[i].pos[m] = w[m] + c[k].pos[m];
      }
    }
    double rest[3];
    sub3(rest, c[n - 1].pos, target);
    if (len3(rest) < 0.001) break;
  }
  return pass;
}

// The whole old solve of four or more joints: the reach clamp or base shift, then the passes.
int oracle_solve(ns::RetargetJoint* c, int n, const int* kinds, const double target_in[3], bool lock, bool shift,
                 double threshold, const ns::JointBasis* basis) {
  double target[3];
  std::copy_n(target_in, 3, target);
  double reach = 0;
  for (int k = 2; k < n; ++k) reach += len3(c[k].offset);
  double p1[3], o[3], diff[3];
  ns::mat3_mul_vec(o, c[0].world, c[1].offset);
  for (int k = 0; k < 3; ++k) p1[k] = o[k] + c[0].pos[k];
  sub3(diff, target, p1);
  const double d = len3(diff);
  if (d > 0.998 * reach && d > 0) {
    double r[3];
    normalise(r, diff);
    for (double& x : r) x *= 0.998 * reach;
    if (shift && d < reach * threshold) {
      for (int k = 0; k < 3; ++k) c[0].pos[k] = target[k] - r[k] - o[k];
    } else {
      for (int k = 0; k < 3; ++k) target[k] = p1[k] + r[k];
    }
  }
  return oracle_passes(c, n, kinds, target, lock, basis);
}

// Angle in degrees between two rotations, from their difference: the character's bind rotations
// are orthonormal only to about 1e-6, which the trace of a product would take for a turn.
double angle_deg(const double a[9], const double b[9]) {
  double f = 0;
  for (int i = 0; i < 9; ++i) f += (a[i] - b[i]) * (a[i] - b[i]);
  return 2 * std::asin(std::min(1.0, std::sqrt(f / 8))) * 180 / std::numbers::pi;
}

// Every chain of four or more joints solved once more by the oracle, compared joint by joint.
struct Comparison {
  ns::RetargetJoint input[64];
  ns::JointBasis basis[64];
  int kinds[64] = {};
  double target[3] = {};
  bool lock = false, shift = false;
  double threshold = 0;
  int chains = 0;
  long passes = 0, oracle_pass_count = 0;
  int oracle_at_limit = 0;
  double worst_mm = 0, worst_deg = 0;
  std::string worst_where;
  std::string now;  // motion and frame

  void before(const ns::RetargetJoint* c, int n, const int* k, const double t[3], bool l, bool s, double th,
              const ns::JointBasis* b) {
    std::copy_n(c, n, input);
    std::copy_n(b, n, basis);
    std::copy_n(k, n, kinds);
    std::copy_n(t, 3, target);
    lock = l;
    shift = s;
    threshold = th;
  }
  void after(const ns::RetargetJoint* c, int n, int used) {
    if (n < 4) return;
    ++chains;
    passes += used;
    const int old = oracle_solve(input, n, kinds, target, lock, shift, threshold, basis);
    oracle_pass_count += old;
    if (old == 201) ++oracle_at_limit;
    for (int j = 0; j < n; ++j) {
      double d[3];
      sub3(d, c[j].pos, input[j].pos);
      const double mm = 10 * len3(d);  // the character's centimetres
      const double deg = std::max(angle_deg(c[j].world, input[j].world), angle_deg(c[j].local, input[j].local));
      if (mm > worst_mm || deg > worst_deg) {
        worst_where = now + ", chain of " + std::to_string(n) + " joints, joint " + std::to_string(j);
      }
      worst_mm = std::max(worst_mm, mm);
      worst_deg = std::max(worst_deg, deg);
    }
  }
};

// ---- The performer, the character and the solver's blocks ---------------------------------------

struct Frame {
  double time = 0;
  std::array<double, 69> positions{};
  std::array<double, 92> quaternions{};
  std::array<int32_t, 23> valid{};
};

// Human 0's frames of a rigwise-performer script: joint lines under each time.
std::vector<Frame> performer(const std::string& motion, const fs::path& dir) {
  const auto run = plimo::testsupport::run_program(
      {"/usr/bin/python3", std::string(PLIMO_SOURCE_DIR) + "/tools/rigwise-performer/rigwise-performer", "--motion",
       motion, "--seconds", "2.1", "--calibrate", "0.1"},
      dir);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<Frame> out;
  Frame cur;
  bool open = false;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string op;
    w >> op;
    if (op == "at") {
      if (open) out.push_back(cur);
      w >> cur.time;
      cur.time /= 1000;
      open = true;
    } else if (op == "rawj") {
      int h = 0, j = 0, det = 0;
      double v[7] = {};
      w >> h >> j >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> det;
      if (h != 0 || j < 0 || j >= 23) continue;
      for (int k = 0; k < 3; ++k) cur.positions[3 * j + k] = v[k];
      for (int k = 0; k < 4; ++k) cur.quaternions[4 * j + k] = v[3 + k];
      cur.valid[j] = det;
    }
  }
  if (open) out.push_back(cur);
  return out;
}

std::string numbers_text(const double* v, int n) {
  std::string s = "[";
  char buf[40];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%s%.9g", i ? "," : "", v[i]);
    s += buf;
  }
  return s + "]";
}

// The numbers of the array (or the one number) that follows "key": in text, searched from `from`.
std::vector<double> numbers_after(const std::string& text, size_t from, const std::string& key) {
  std::vector<double> out;
  size_t i = text.find("\"" + key + "\":", from);
  if (i == std::string::npos) return out;
  i += key.size() + 3;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && text[i] != '[') {
    out.push_back(std::strtod(text.c_str() + i, nullptr));
    return out;
  }
  for (++i; i < text.size() && text[i] != ']';) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str() + i, &end);
    if (end == text.c_str() + i) {
      ++i;
      continue;
    }
    out.push_back(v);
    i = static_cast<size_t>(end - text.c_str());
  }
  return out;
}

bool copy_numbers(const std::vector<double>& v, double* out, size_t room) {
  if (v.size() > room) return false;
  std::copy(v.begin(), v.end(), out);
  return true;
}

// A list of doubles laid end to end over a block's records.
bool copy_records(const std::vector<double>& v, void* out, size_t bytes) {
  if (v.size() * sizeof(double) > bytes) return false;
  if (!v.empty()) std::memcpy(out, v.data(), v.size() * sizeof(double));
  return true;
}

struct Blocks {
  SolverConfig config{};
  SolverFrame frame{};
  HumanParams params{};
};

// The character's configuration, frame block and limb parameters as rig-inspect prints them for
// the default controls, calibrated on the performer standing; the blocks hold them as the
// runtime packs them (plain copies into their rooms).
bool blocks_of(const fs::path& fbx, const Frame& standing, const fs::path& dir, Blocks& b) {
  std::string frames = "{\"frames\": [";
  for (int i = 0; i < 8; ++i) {
    double status[23];
    std::copy(standing.valid.begin(), standing.valid.end(), status);
    frames += std::string(i ? "," : "") + "{\"positions\": " + numbers_text(standing.positions.data(), 69) +
              ", \"rotations\": " + numbers_text(standing.quaternions.data(), 92) +
              ", \"status\": " + numbers_text(status, 23) + "}";
  }
  frames += "]}";
  std::ofstream(dir / "frames.json") << frames;
  const auto run = plimo::testsupport::run_program(
      {PLIMO_RIG_INSPECT, fbx.string(), "--calibration", (dir / "frames.json").string()}, dir);
  if (run.status != 0) {
    ADD_FAILURE() << "rig-inspect: " << run.err;
    return false;
  }
  const std::string& o = run.out;
  const size_t inputs = o.find("\"solverInputs\":");
  const size_t targets = inputs == std::string::npos ? inputs : o.find("\"targets\":", inputs);
  const size_t desc = inputs == std::string::npos ? inputs : o.find("\"description\":", inputs);
  if (targets == std::string::npos || desc == std::string::npos) {
    ADD_FAILURE() << "rig-inspect printed no solver inputs: " << o.substr(0, 400);
    return false;
  }
  const auto one = [&](size_t from, const char* key) {
    const std::vector<double> v = numbers_after(o, from, key);
    return v.size() == 1 ? v[0] : NAN;
  };
  SolverConfig& k = b.config;
  k.version = 1;
  k.size = sizeof k;
  k.layoutFlags = static_cast<uint32_t>(one(desc, "layoutFlags"));
  k.jointCount = static_cast<uint32_t>(one(desc, "jointCount"));
  k.sourceHipHeight = one(desc, "sourceHeight");
  k.characterHipHeight = one(desc, "characterHipHeight");
  k.scale = one(desc, "sourceScale");
  bool ok = copy_numbers(numbers_after(o, desc, "sourceOffsets"), k.slotVectors, 75) &&
            copy_numbers(numbers_after(o, desc, "characterOffsets"), k.jointOffsets, 75) &&
            copy_numbers(numbers_after(o, desc, "builderValues"), k.calibrationValues, 57) &&
            copy_numbers(numbers_after(o, desc, "builderExtra"), k.toeEndCalibration, 12) &&
            copy_records(numbers_after(o, desc, "characterFrames"), static_cast<void*>(k.jointFrames),
                         sizeof k.jointFrames) &&
            copy_numbers(numbers_after(o, desc, "characterWorldOffsets"), k.modelOffsets, 75) &&
            copy_records(numbers_after(o, desc, "restTables"), static_cast<void*>(k.jointModel), sizeof k.jointModel);
  SolverFrame& f = b.frame;
  f.version = 1;
  f.size = sizeof f;
  f.frameId = 1;
  f.frameFlags = static_cast<uint32_t>(one(targets, "flags"));
  f.rotationsPresent = static_cast<uint32_t>(one(targets, "rotationsPresent"));
  f.stableHipThreshold = one(targets, "stableHipThreshold");
  f.hipLevelCm = one(targets, "hipLevelCm");
  ok = ok && copy_numbers(numbers_after(o, targets, "weights"), f.channelValues, 99) &&
       copy_numbers(numbers_after(o, targets, "offsets"), f.targetPositions, 75) &&
       copy_numbers(numbers_after(o, targets, "rotations"), f.targetRotations, 225);
  double v[20] = {};
  const std::vector<double> params = numbers_after(o, inputs, "params");
  ok = ok && params.size() == 20 && copy_numbers(params, v, 20);
  HumanParams& h = b.params;
  h.version = 3;
  h.size = sizeof h;
  h.paramsId = 1;
  for (int i = 0; i < 4; ++i) {
    h.limbWeights[i] = v[i];
    for (int j = 0; j < 3; ++j) h.limbDirections[i][j] = v[4 + 3 * i + j];
  }
  h.confidenceLow = v[16];
  h.confidenceHigh = v[17];
  h.armReachWeight = v[18];
  h.maxShoulder = v[19];
  EXPECT_TRUE(ok) << "rig-inspect's solver inputs do not fit the blocks";
  return ok;
}

// The Blender character, the performer standing and the blocks calibrated on it; and solvers
// made from those blocks, their history cleared and their input filter on, as the runtime makes them.
class ChainSolveOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto made = plimo::testsupport::blender_output_once(
        {std::string(PLIMO_SOURCE_DIR) + "/plimo-rig/tests/tools/make-characters.py",
         std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py"},
        {"humanoid:scheme=mixamo"}, fs::path(PLIMO_BINARY_DIR) / "native-solver", "blender-chain");
    ASSERT_TRUE(made.error.empty()) << made.error;
    standing = performer("standing", dir.path);
    ASSERT_FALSE(standing.empty());
    ASSERT_TRUE(blocks_of(made.dir / "humanoid.fbx", standing.front(), dir.path, blocks));
  }
  void make_primed_solver(ns::test::SolverPtr& solver) {
    solver = ns::test::make_solver(blocks.config);
    ASSERT_TRUE(solver);
    SolverOutput out{};
    ASSERT_EQ(solver_process_basic(solver.get(), &blocks.frame, &blocks.params, &out), 0u);
    const double carried[6] = {};
    ASSERT_EQ(solver_reset_history(solver.get(), carried), 0u);
    ASSERT_EQ(solver_set_input_filter(solver.get(), 1), 0u);
  }
  plimo::testsupport::TempDir dir;
  std::vector<Frame> standing;
  Blocks blocks;
};

TEST_F(ChainSolveOracle, RealMotionOnABlenderCharacterStaysWithinATenthOfAMillimetreOfThePlainLoop) {
  ASSERT_GE(blocks.config.jointCount, 22u);

  for (const char* motion : {"standing", "arms", "walking", "crouching"}) {
    SCOPED_TRACE(motion);
    const std::vector<Frame> frames = std::string(motion) == "standing" ? standing : performer(motion, dir.path);
    ASSERT_GE(frames.size(), 250u);
    ns::test::SolverPtr solver;
    ASSERT_NO_FATAL_FAILURE(make_primed_solver(solver));
    SolverOutput out{};

    Comparison cmp;
    ns::ChainSolveProbe probe;
    probe.context = &cmp;
    probe.before = [](void* x, const ns::RetargetJoint* c, int n, const int* k, const double t[3], bool l, bool s,
                      double th,
                      const ns::JointBasis* b) { static_cast<Comparison*>(x)->before(c, n, k, t, l, s, th, b); };
    probe.after = [](void* x, const ns::RetargetJoint* c, int n, int used) {
      static_cast<Comparison*>(x)->after(c, n, used);
    };
    ns::chain_solve_probe = &probe;
    for (size_t i = 0; i < frames.size(); ++i) {
      cmp.now = std::string(motion) + " frame " + std::to_string(i);
      const Frame& f = frames[i];
      const uint32_t status = ns::testing::solve_body23(solver.get(), i + 1, f.positions.data(), f.quaternions.data(),
                                                        f.valid.data(), 0, &out, &f.time);
      ASSERT_EQ(status, 0u) << cmp.now;
    }
    ns::chain_solve_probe = nullptr;
    // Feet, spine and hands are reached every frame.
    EXPECT_GE(cmp.chains, 5 * static_cast<int>(frames.size()));
    EXPECT_LT(cmp.worst_mm, 0.1) << cmp.worst_where;
    EXPECT_LT(cmp.worst_deg, 0.05) << cmp.worst_where;
    std::printf(
        "%s: %d chains, %.2f passes a chain (the plain loop %.2f, %d at its limit of 201); worst %.5f mm, "
        "%.5f degrees\n",
        motion, cmp.chains, static_cast<double>(cmp.passes) / cmp.chains,
        static_cast<double>(cmp.oracle_pass_count) / cmp.chains, cmp.oracle_at_limit, cmp.worst_mm, cmp.worst_deg);
  }
}

// A frame whose arm blending or foot plant changes a few values solves its body a second time;
// the chains whose input is the same as in the first solve take the kept answer. The poses must be
// the very same bits as solving every chain again, frame by frame.
TEST_F(ChainSolveOracle, ChainsAnsweredFromTheFirstSolveOfAFrameGiveTheSamePoseToTheBit) {
  for (const char* motion : {"arms", "walking", "crouching"}) {
    SCOPED_TRACE(motion);
    const std::vector<Frame> frames = performer(motion, dir.path);
    ASSERT_GE(frames.size(), 250u);
    ns::test::SolverPtr solvers[2];
    for (auto& solver : solvers) ASSERT_NO_FATAL_FAILURE(make_primed_solver(solver));
    ns::testing::set_chain_memo(solvers[1].get(), false);
    for (size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      SolverOutput out[2] = {};
      for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(ns::testing::solve_body23(solvers[k].get(), i + 1, f.positions.data(), f.quaternions.data(),
                                            f.valid.data(), 0, &out[k], &f.time),
                  0u);
      }
      ASSERT_EQ(std::memcmp(&out[0], &out[1], sizeof out[0]), 0) << "frame " << i;
    }
    EXPECT_EQ(ns::testing::chain_memo_answered(solvers[1].get()), 0u);
    const uint64_t answered = ns::testing::chain_memo_answered(solvers[0].get());
    std::printf("%s: %llu chains answered in %zu frames\n", motion, static_cast<unsigned long long>(answered),
                frames.size());
    EXPECT_GT(answered, 0u);
  }
}

}  // namespace
