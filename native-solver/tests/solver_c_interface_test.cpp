// The library as an outside caller sees it: a strict C99 program against the header, and the
// dynamic symbol table of the shared library.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace {

using plimo::testsupport::run_program;

// The checks themselves run in a separate program whose path the build supplies; this test starts
// it in a temporary directory and judges it by exit status and output.
TEST(SolverCInterface, StrictC99ProgramMatchesTheTablesAndCallsEveryEntry) {
  plimo::testsupport::TempDir dir;
  const auto result = run_program({PLIMO_SOLVER_C_CHECK}, dir.path);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // A zero status alone would also come from a program that ended early without a word, so the
  // closing phrase must be in its output too.
  EXPECT_NE(result.out.find("c check ok"), std::string::npos) << result.out;
}

TEST(SolverCInterface, SharedLibraryExportsOnlyTheCEntries) {
  plimo::testsupport::TempDir dir;
  // -D reads the dynamic symbol table, which is what the loader sees, and --defined-only leaves
  // out symbols the library merely imports.
  const auto result = run_program({"nm", "-D", "--defined-only", PLIMO_SOLVER_SHARED_LIBRARY}, dir.path);
  // Stops the test here if nm fails, since comparing its partial or empty output would report
  // entries as missing.
  ASSERT_EQ(result.status, 0) << result.err;
  const std::set<std::string> entries = {"solver_abi_version",
                                         "solver_actor_abi_version",
                                         "solver_cm_controls_version",
                                         "solver_limb_roll_guard_version",
                                         "solver_create",
                                         "solver_destroy",
                                         "solver_set_input_filter",
                                         "solver_reset_history",
                                         "solver_set_meshes",
                                         "solver_set_goldilocks",
                                         "solver_read_goldilocks_state",
                                         "solver_set_partner_distances",
                                         "solver_set_params",
                                         "solver_enable_feature",
                                         "solver_process_basic",
                                         "solver_process_with_model",
                                         "solver_process",
                                         "scheduler_create",
                                         "scheduler_submit",
                                         "mesh_create",
                                         "mesh_free",
                                         "mesh_pose",
                                         "mesh_query",
                                         "mesh_read_positions"};
  std::set<std::string> exported;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address, type, name;
    // A row such as "0000000000001139 T solver_create" splits into address, type and name; a line
    // with fewer than three words is skipped.
    if (!(words >> address >> type >> name)) continue;
    // Version-script anchors ("PLIMO_...") are absolute symbols, not code.
    if (type == "A") continue;
    // Every other type letter counts, so a stray data or weak symbol is caught as well as a
    // function.
    exported.insert(name);
  }
  // Equality works both ways: a lost entry fails, and so does an extra export, so a change to the
  // exported set must be made in the list above too.
  EXPECT_EQ(exported, entries);
}

}  // namespace
