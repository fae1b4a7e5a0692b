#include <gtest/gtest.h>

#include <sstream>

#include "../chingmu_test_util.hpp"

namespace plimo::sources::chingmu::test {

namespace fs = std::filesystem;

namespace {
constexpr sources::test::StandIn kSim{"sim-chingmu", "libCMVrpn.so", "sim-chingmu.script"};
}  // namespace

fs::path sim_library(std::string_view variant) { return sources::test::stand_in_library(kSim, variant); }

fs::path install_sim(const fs::path& dir, const std::string& script, std::string_view variant) {
  return sources::test::install_stand_in(kSim, dir, script, variant);
}

SimHooks::SimHooks(const fs::path& library) : StandInHooks(library, "SimCmCallCount") {
  // Unloading would lose the stand-in's state while it is still allocated.
  lib().keep_loaded();
}

std::string SimHooks::last_address(const char* export_name) const {
  auto f = lib().function<std::uint32_t (*)(const char*, char*, std::uint32_t)>("SimCmLastAddress");
  if (!f) return {};
  char buf[128];
  (*f)(export_name, buf, sizeof buf);
  return buf;
}

// Name, row of the parent (-1 for the root) and offset from it in metres, y up. A parent stands
// above its children, so a hierarchy cut to its first rows never names a parent it left out.
const std::array<StdSegment, 22> kStdHuman = {{
    {"Hips", -1, {0, 1.0f, 0}},
    {"Spine", 0, {0, 0.1f, 0}},
    {"Chest", 1, {0, 0.1f, 0}},
    {"UpperChest", 2, {0, 0.1f, 0}},
    {"Neck", 3, {0, 0.15f, 0}},
    {"Head", 4, {0, 0.1f, 0}},
    {"LeftShoulder", 3, {0.05f, 0.1f, 0}},
    {"LeftUpperArm", 6, {0.1f, 0, 0}},
    {"LeftLowerArm", 7, {0.28f, 0, 0}},
    {"LeftHand", 8, {0.25f, 0, 0}},
    {"RightShoulder", 3, {-0.05f, 0.1f, 0}},
    {"RightUpperArm", 10, {-0.1f, 0, 0}},
    {"RightLowerArm", 11, {-0.28f, 0, 0}},
    {"RightHand", 12, {-0.25f, 0, 0}},
    {"LeftUpperLeg", 0, {0.1f, -0.05f, 0}},
    {"LeftLowerLeg", 14, {0, -0.42f, 0}},
    {"LeftFoot", 15, {0, -0.4f, 0}},
    {"LeftToes", 16, {0, -0.05f, 0.12f}},
    {"RightUpperLeg", 0, {-0.1f, -0.05f, 0}},
    {"RightLowerLeg", 18, {0, -0.42f, 0}},
    {"RightFoot", 19, {0, -0.4f, 0}},
    {"RightToes", 20, {0, -0.05f, 0.12f}},
}};

// Plain sums are enough because the scripts give identity rotations. LeftHand (row 9) climbs 8, 7,
// 6, 3, 2, 1, 0 to x 0.68, y 1.4. A negative row gives `shift` alone.
core::Vec3 std_global(int row, core::Vec3 shift) {
  core::Vec3 p = shift;
  for (int r = row; r >= 0; r = kStdHuman[static_cast<std::size_t>(r)].parent) {
    const core::Vec3& o = kStdHuman[static_cast<std::size_t>(r)].offset;
    p.x += o.x;
    p.y += o.y;
    p.z += o.z;
  }
  return p;
}

std::string sdk_mm(core::Vec3 p) {
  std::ostringstream s;
  // Millimetres with y and z swapped: (0, 1, 0) becomes "0 0 1000". The stream's six digits drop
  // the float tails, so 0.28f prints as 280.
  s << p.x * 1000.0 << ' ' << p.z * 1000.0 << ' ' << p.y * 1000.0;
  return s.str();
}

std::string script_hierarchy(std::uint32_t h, std::string_view performer, int rows, bool with_reset, bool with_end) {
  std::ostringstream s;
  // Ids of different performers stay apart, as 22 rows fit in a block of 150: for h = 1 the Spine
  // line is "seg 451 450".
  const long base = 300 + 150 * static_cast<long>(h);
  if (with_reset) s << "reset\n";
  for (int r = 0; r < rows && r < static_cast<int>(kStdHuman.size()); ++r) {
    const StdSegment& seg = kStdHuman[static_cast<std::size_t>(r)];
    const long parent = seg.parent < 0 ? -1 : base + seg.parent;
    s << "seg " << base + r << ' ' << parent << ' ' << performer << ':' << seg.name << '\n';
  }
  if (with_end) s << "end\n";
  return s.str();
}

std::string script_frame(std::uint32_t h) {
  std::ostringstream s;
  for (std::size_t r = 0; r < kStdHuman.size(); ++r) {
    s << "bone " << h << ' ' << r << ' ' << sdk_mm(kStdHuman[r].offset) << " 0 0 0 1 1\n";
  }
  s << "human " << h << " on\n";
  return s.str();
}

int std_raw_joint_row(int joint) {
  // Joints 4 and 5 share the Neck row, so from joint 5 on the row is the joint less one.
  static constexpr int kRows[23] = {0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  return joint >= 0 && joint < 23 ? kRows[joint] : -1;
}

std::string script_raw(std::uint32_t h, core::Vec3 shift) {
  std::ostringstream s;
  for (int j = 0; j < 23; ++j) {
    s << "rawj " << h << ' ' << j << ' ' << sdk_mm(std_global(std_raw_joint_row(j), shift)) << " 0 0 0 1 1\n";
  }
  s << "raw " << h << " on\n";
  return s.str();
}

}  // namespace plimo::sources::chingmu::test
