#pragma once
// Shared by the ChingMu tests: the stand-in SDK libraries (tools/sim-chingmu), installed per test
// as a fresh copy with its script beside it (a copy at a new path loads as a library instance of
// its own), the scripts' standard performer, and calls into the stand-in's test hooks.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/core/pose.hpp"
#include "support/stand_in.hpp"

namespace plimo::sources::chingmu::test {

// The built stand-in: the full library, or variants/<variant>/libCMVrpn.so.
std::filesystem::path sim_library(std::string_view variant = {});

// Copies the stand-in into `dir` as libCMVrpn.so with `script` beside it; the copy's path.
std::filesystem::path install_sim(const std::filesystem::path& dir, const std::string& script,
                                  std::string_view variant = {});

// The stand-in's counters, through its own exports. It stays loaded once opened.
class SimHooks : public sources::test::StandInHooks {
 public:
  explicit SimHooks(const std::filesystem::path& library);
  std::string last_address(const char* export_name) const;
};

// The standard performer: 22 segments in T-pose, rows 0..21, offsets in metres (humanoid axes,
// y up) from the parent row; row 0 (Hips) is placed at 1 m height.
struct StdSegment {
  const char* name;
  int parent;  // row, -1 for the root
  core::Vec3 offset;
};
extern const std::array<StdSegment, 22> kStdHuman;

// Global position of a row of the standard performer, moved by `shift`.
core::Vec3 std_global(int row, core::Vec3 shift = {});

// Script lines. Segment ids follow the SDK: 300 + 150·h + row.
std::string script_hierarchy(std::uint32_t h, std::string_view performer = "Performer A", int rows = 22,
                             bool with_reset = true, bool with_end = true);
// The retargeted frame of the standard performer ("bone" lines: local offsets in millimetres,
// SDK axes, identity rotations, all detected) and "human h on".
std::string script_frame(std::uint32_t h);
// The raw frame: global positions of the 23 raw joints, moved by `shift` (metres), and "raw h on".
std::string script_raw(std::uint32_t h, core::Vec3 shift = {});
// The raw joint of the standard performer's row; -1 for rows without one.
int std_raw_joint_row(int joint);

// One SDK-axes millimetre text "x y z" for humanoid metres.
std::string sdk_mm(core::Vec3 p);

}  // namespace plimo::sources::chingmu::test
