// tools/solver-replay as its users run it: generated motion through the shared library for
// several actors, joint records equal to an in-process solve of the same frames, and the files a
// user may get wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/solver_motion.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "solver_fixture.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace ts = plimo::testsupport;
using plimo::testsupport::run_program;

namespace {

// Drops empty lines, so the size of the result counts printed records and back() is the last one,
// even when the text ends with a newline.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// The numbers of the array that follows key in a line of the tool's JSON.
std::vector<double> numbers_after(const std::string& line, const std::string& key) {
  // Nested arrays come back flattened into one run. A missing key gives an empty vector, so
  // callers check the size before they index.
  std::vector<double> out;
  size_t i = line.find("\"" + key + "\":");
  if (i == std::string::npos) return out;
  // Without a '[' after the key, i becomes npos and the loop below does not run.
  i = line.find('[', i);
  int depth = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      // Stops at the bracket that closes the key's own array, so numbers later in the line stay
      // out.
      if (--depth == 0) break;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      char* end = nullptr;
      out.push_back(std::strtod(line.c_str() + i, &end));
      // strtod takes the whole number, exponent included, and the loop's ++i then lands on the
      // character after it. In "[12,3]" the 12 starts at 1 and ends at 3, so i becomes 2 and the
      // loop goes on at the comma.
      i = static_cast<size_t>(end - line.c_str()) - 1;
    }
  }
  return out;
}

// A missing key gives NAN, which is unequal to any number. The tests below rely on this to pass
// over the summary line when they look for one actor. The 3 skips the two quotes and the colon
// around the key.
double number_after(const std::string& line, const std::string& key) {
  const size_t i = line.find("\"" + key + "\":");
  return i == std::string::npos ? NAN : std::strtod(line.c_str() + i + key.size() + 3, nullptr);
}

// Each test gets its own directory, in which one run of the tool leaves c.bin and f.jsonl for the
// next.
class SolverReplay : public ::testing::Test {
 protected:
  plimo::testsupport::RunResult replay(std::vector<std::string> args) {
    args.insert(args.begin(), PLIMO_SOLVER_REPLAY);
    return run_program(args, dir_.path, {}, std::chrono::seconds(120));
  }
  std::string path(const char* name) const { return (dir_.path / name).string(); }
  plimo::testsupport::TempDir dir_;
};

// Compares the printed records of actor 1 with a second solve in this process. Equality is exact,
// so configuration, parameters and frames must be the same on both sides, and the printed decimals
// must read back to the same doubles.
TEST_F(SolverReplay, GeneratedMotionThroughTheSharedLibraryMatchesAnInProcessSolve) {
  for (const char* motion : {"walk", "arms-crossed"}) {
    const auto gen = replay({"generate", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--layout", "15",
                             "--motion", motion, "--count", "30", "--turned", "--scale", "1.5"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    const auto run = replay({"run", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--actors", "3",
                             "--workers", "2", "--unpaced", "--joints"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> out = lines(run.out);
    // One line for each actor and frame, then the summary: 3 * 30 + 1 = 91.
    ASSERT_EQ(out.size(), 3u * 30u + 1u) << run.out.substr(0, 400);
    const std::vector<double> status = numbers_after(out.back(), "status");
    ASSERT_EQ(status.size(), 6u);
    // The summary's status array counts frames by solver status, so entry 0 holds the solved ones.
    EXPECT_EQ(status[0], 90.0) << out.back();
    EXPECT_LE(number_after(out.back(), "p50Ms"), number_after(out.back(), "p99Ms"));

    // The same frames solved here, with the same configuration and frame block.
    std::ifstream cf(path("c.bin"), std::ios::binary);
    SolverConfig config{};
    // The file is the raw bytes of SolverConfig, read straight into the struct.
    cf.read(reinterpret_cast<char*>(&config), sizeof config);
    const auto solver = ns::test::make_solver(config);
    ASSERT_TRUE(solver);
    const SolverFrame block = ts::solver_frame_block(1);
    const HumanParams params = ns::test::make_params(1);
    SolverOutput want{};
    ASSERT_EQ(solver_process_basic(solver.get(), &block, &params, &want), 0u);
    ts::Motion m;
    ASSERT_TRUE(ts::motion_from_name(motion, m));
    // The generate command names no rate, so 120 here has to agree with the tool's default. The
    // turn and the scale are not passed either: only the configuration read from c.bin can carry
    // them.
    const std::vector<ts::Body23Frame> frames = ts::body23_motion(config, m, 30, 120.0);
    int checked = 0;
    for (const std::string& line : out) {
      if (number_after(line, "actor") != 1.0) continue;
      const auto seq = static_cast<uint64_t>(number_after(line, "seq"));
      ASSERT_EQ(number_after(line, "status"), 0.0) << line.substr(0, 200);
      // Sequence numbers start at 1, so seq 30 is frames[29].
      const ts::Body23Frame& b = frames[seq - 1];
      ASSERT_EQ(
          ns::testing::solve_body23(solver.get(), seq, b.positions, b.quaternions, b.valid, 0, &want, &b.timestamp),
          0u);
      const std::vector<double> joints = numbers_after(line, "joints");
      ASSERT_EQ(joints.size(), 11u * config.jointCount);
      // A record is read as 11 doubles in a row from position on, in the order they are printed.
      // Joint 2, number 7 is joints[29].
      for (uint32_t j = 0; j < config.jointCount; ++j)
        for (int k = 0; k < 11; ++k)
          EXPECT_EQ(joints[11 * j + k], (&want.jointRecords[j].position[0])[k]) << motion << " " << seq << " " << j;
      ++checked;
    }
    // Without this count the test would pass if no line matched actor 1.
    EXPECT_EQ(checked, 30);
  }
}

// The Rigwise controls on the command line: every live stage acting, the records and the
// published Goldilocks weights equal to an in-process solve with the same settings.
TEST_F(SolverReplay, LiveControlsMatchAnInProcessSolve) {
  const auto gen = replay({"generate", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--layout", "15",
                           "--motion", "kneel", "--count", "40", "--turned"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  // Each control has its counterpart in the calls below. The first relation leaves out its fourth
  // number, for which the in-process block uses 3; the second gives 4.
  const auto run = replay(
      {"run",         "--config",  path("c.bin"),  "--frames",     path("f.jsonl"), "--actors",       "2",
       "--workers",   "2",         "--unpaced",    "--joints",     "--relations",   "--limb-weights", "1,1,0.5,1",
       "--arm-reach", "1,30",      "--knee-floor", "1,0.35,0.8,5", "--relation",    "2,0,300",        "--relation",
       "1,0,300,4",   "--partner", "20,-1"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> out = lines(run.out);
  // With relations on, each actor and frame prints two lines, one with joints and one with
  // weights: 2 * 40 * 2 + 1 = 161.
  ASSERT_EQ(out.size(), 2u * 40u * 2u + 1u) << run.out.substr(0, 400);
  EXPECT_EQ(numbers_after(out.back(), "status")[0], 80.0) << out.back();

  std::ifstream cf(path("c.bin"), std::ios::binary);
  SolverConfig config{};
  cf.read(reinterpret_cast<char*>(&config), sizeof config);
  const auto solver = ns::test::make_solver(config);
  ASSERT_TRUE(solver);
  // The knee floor, relations and partner distances are set before the first frame is solved, so
  // the comparison holds from seq 1 on.
  ASSERT_EQ(solver_set_params(solver.get(), 1, 0.35, 0.8, 5), 0u);
  GoldilocksBlock g = ns::test::make_goldilocks(0);
  g.relationCount = 2;
  g.relations[0] = {2, 1, {0, 0}, 0, 300, 3};
  g.relations[1] = {1, 1, {0, 0}, 0, 300, 4};
  ASSERT_EQ(solver_set_goldilocks(solver.get(), &g), 0u);
  const double partner[2] = {20, -1};
  ASSERT_EQ(solver_set_partner_distances(solver.get(), partner), 0u);
  const SolverFrame block = ts::solver_frame_block(1);
  HumanParams params = ns::test::make_params(1);
  const double weights[4] = {1, 1, 0.5, 1};
  std::copy_n(weights, 4, params.limbWeights);
  params.armReachWeight = 1;
  // The command line takes degrees and the parameter radians: 30 becomes about 0.5236.
  params.maxShoulder = 30 * 3.14159265358979323846 / 180.0;
  SolverOutput want{};
  ASSERT_EQ(solver_process_basic(solver.get(), &block, &params, &want), 0u);
  const std::vector<ts::Body23Frame> frames = ts::body23_motion(config, ts::Motion::kneel, 40, 120.0);
  int checked = 0;
  bool weighted = false;
  for (const std::string& line : out) {
    // Only the joints line of a frame leads to a solve; taking the weights line too would solve
    // the same frame twice.
    if (number_after(line, "actor") != 1.0 || line.find("\"joints\"") == std::string::npos) continue;
    const auto seq = static_cast<uint64_t>(number_after(line, "seq"));
    const ts::Body23Frame& b = frames[seq - 1];
    ASSERT_EQ(ns::testing::solve_body23(solver.get(), seq, b.positions, b.quaternions, b.valid, 0, &want, &b.timestamp),
              0u);
    const std::vector<double> joints = numbers_after(line, "joints");
    ASSERT_EQ(joints.size(), 11u * config.jointCount);
    for (uint32_t j = 0; j < config.jointCount; ++j)
      for (int k = 0; k < 11; ++k) EXPECT_EQ(joints[11 * j + k], (&want.jointRecords[j].position[0])[k]) << seq;
    // Read before the next solve, so that the state belongs to the frame just compared.
    GoldilocksRelationState state;
    ASSERT_EQ(solver_read_goldilocks_state(solver.get(), &state), 0u);
    // Looks for the weights line by actor and seq, so its place relative to the joints line does
    // not matter.
    for (const std::string& other : out) {
      if (number_after(other, "actor") == 1.0 && number_after(other, "seq") == static_cast<double>(seq) &&
          other.find("\"goldilocks\"") != std::string::npos) {
        const std::vector<double> w = numbers_after(other, "goldilocks");
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0], state.arms[0].weight) << seq;
        EXPECT_EQ(w[1], state.arms[1].weight) << seq;
        // Equal weights alone would also hold if both sides stayed at 0 or 1. At least one frame
        // has to give the second arm a weight strictly between them.
        weighted = weighted || (w[1] > 0 && w[1] < 1);
      }
    }
    ++checked;
  }
  EXPECT_EQ(checked, 40);
  EXPECT_TRUE(weighted);
}

TEST_F(SolverReplay, LiveControlsAUserMayGetWrong) {
  ASSERT_EQ(replay({"generate", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--count", "3"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Values that parse but that the solver refuses end with status 1 and name the refusing call,
  // such as a relation from 50 to 40. A wrong count of numbers, a fraction where an integer
  // belongs, or nan ends with status 2 and the usage text.
  const Case cases[] = {
      {{"--relation", "12,0,10"}, 1, "solver_set_goldilocks refused the relations"},
      {{"--relation", "2,50,40"}, 1, "solver_set_goldilocks refused the relations"},
      {{"--knee-floor", "1,0.9,0.5,0"}, 1, "solver_set_params refused the knee floor"},
      {{"--limb-weights", "2,0,0,0"}, 1, "solver_process_basic refused the controls"},
      {{"--arm-reach", "1,90"}, 1, "solver_process_basic refused the controls"},
      {{"--limb-weights", "1,1"}, 2, "usage"},
      {{"--relation", "2.5,0,10"}, 2, "usage"},
      {{"--partner", "nan"}, 2, "usage"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--unpaced"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = replay(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[1] << ": " << r.err;
  }
}

TEST_F(SolverReplay, PacedActorsAndLoops) {
  ASSERT_EQ(replay({"generate", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--layout", "3", "--motion",
                    "kneel", "--count", "24", "--rate", "240"})
                .status,
            0);
  // Leaves out --unpaced, so the actors run at the given rate, and --joints, so only the summary
  // is printed.
  const auto run = replay({"run", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--actors", "4", "--rate",
                           "240", "--workers", "3", "--loops", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> out = lines(run.out);
  ASSERT_EQ(out.size(), 1u);
  // Two loops over 24 frames make 48 for each actor, 192 for the four.
  EXPECT_EQ(numbers_after(out[0], "status")[0], 4.0 * 48.0) << out[0];
  EXPECT_EQ(number_after(out[0], "frames"), 4.0 * 48.0);
}

TEST_F(SolverReplay, FilesAUserMayGetWrong) {
  ASSERT_EQ(replay({"generate", "--config", path("c.bin"), "--frames", path("f.jsonl"), "--count", "3"}).status, 0);
  std::ifstream in(path("f.jsonl"));
  std::vector<std::string> good;
  for (std::string l; std::getline(in, l);) good.push_back(l);
  ASSERT_EQ(good.size(), 3u);
  // Returns the full path, so a file can be written inside the table of cases that names it.
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  };
  // A short positions array, a line that is not JSON, a configuration of the wrong size.
  std::string short_line = good[1];
  // Cuts the first number together with its comma, leaving 68 of 69. The key with its bracket is
  // 13 characters, so for "0.5," the length comes to 4.
  short_line.replace(short_line.find("\"positions\":[") + 13,
                     short_line.find(',', short_line.find("\"positions\":[")) - short_line.find("\"positions\":[") - 12,
                     "");
  struct Case {
    std::string name, config, frames, message;
  };
  const Case cases[] = {
      {"short positions", path("c.bin"), write("short.jsonl", good[0] + "\n" + short_line + "\n"),
       "line 2: positions: expected an array of 69 numbers"},
      {"not JSON", path("c.bin"), write("bad.jsonl", good[0] + "\n{\"t\": 1,\n"), "line 2:"},
      {"config size", write("small.bin", "abc"), path("f.jsonl"), "not a configuration block of 17392 bytes"},
      {"no frames file", path("c.bin"), path("missing.jsonl"), "cannot be read"},
  };
  for (const Case& k : cases) {
    const auto r = replay({"run", "--config", k.config, "--frames", k.frames, "--unpaced"});
    EXPECT_EQ(r.status, 1) << k.name;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << k.name << ": " << r.err;
  }
  // A frame with a position that is not finite (null in JSON) is refused by the solver, the rest solve.
  std::string nan_line = good[1];
  // The null goes in as the first position, which makes 70 entries until the block below removes
  // one.
  nan_line.replace(nan_line.find("\"positions\":[") + 13, 0, "null,");
  nan_line.erase(nan_line.find(',', nan_line.find("null,") + 5), 0);
  {
    // Drop the first real number after the inserted null to keep 69 values.
    const size_t start = nan_line.find("null,") + 5;
    const size_t comma = nan_line.find(',', start);
    // Removes the number after the null with its comma. The array has its 69 entries again, so the
    // line passes the length check and reaches the solver.
    nan_line.erase(start, comma - start + 1);
  }
  const auto r = replay({"run", "--config", path("c.bin"), "--frames",
                         write("nan.jsonl", good[0] + "\n" + nan_line + "\n" + good[2] + "\n"), "--unpaced"});
  // A frame the solver refuses does not fail the run; it shows only in the status counts.
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<double> status = numbers_after(lines(r.out).back(), "status");
  ASSERT_EQ(status.size(), 6u);
  EXPECT_EQ(status[0], 2.0);
  // The refused frame is counted under status 1, while the good frames before and after it make
  // the 2 above.
  EXPECT_EQ(status[1], 1.0);
  // A run without --config has to fail; the exact status is left open.
  EXPECT_NE(replay({"run", "--frames", path("f.jsonl")}).status, 0);
}

}  // namespace
