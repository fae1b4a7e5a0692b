#pragma once
// Shared by the Vicon tests: the stand-in DataStream library (tools/sim-vicon), installed per test
// as a fresh copy with its script beside it (a copy at a new path loads as a library instance of
// its own), its test hooks, and the two segment trees the scripts describe.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/vmc/bones.hpp"
#include "support/stand_in.hpp"

namespace plimo::sources::vicon_test {

// The built stand-in: the full library, or variants/<variant>/libViconDataStreamSDK_C.so.
std::filesystem::path sim_library(std::string_view variant = {});

// Copies the stand-in into `dir` as libViconDataStreamSDK_C.so with `script` beside it; the
// copy's path.
std::filesystem::path install_sim(const std::filesystem::path& dir, const std::string& script,
                                  std::string_view variant = {});

// The stand-in's counters, through its own exports. Holding it keeps that copy loaded.
class SimHooks : public test::StandInHooks {
 public:
  explicit SimHooks(const std::filesystem::path& library);
  std::uint64_t bad_calls() const;
  std::int32_t stream_mode() const;
  std::int32_t max_clients() const;
  std::int32_t clients_alive() const;
  std::string address() const;
  std::string trace() const;
};

// Whether a file at this path is mapped into the process.
bool mapped(const std::filesystem::path& file);

// One segment of a script's tree: name, parent ("" for a root), translation in millimetres and
// rotation quaternion, both in the library's axes, relative to the parent segment.
// `bone` is the humanoid bone it should drive ("" for none) and `ref` the segment that bone is
// expected relative to (the segment of its nearest mapped humanoid ancestor; "" for the hips).
struct SimSegment {
  std::string name;
  std::string parent;
  double t[3] = {0, 0, 0};
  double q[4] = {0, 0, 0, 1};
  std::string bone;
  std::string ref;
};

// Shogun-style names after "<subject>:" (Hips, Spine, Spine1, LeftArm, LeftForeArm, LeftUpLeg ...),
// every segment a humanoid bone, fingers on the left hand, some rotations.
std::vector<SimSegment> tree_shogun(const std::string& subject);
// Names after "<subject>_" in the short Motive style (Hip, Ab, Chest, LUArm, LThigh ...), with a
// "Thorax" that maps no bone between the chest and the neck and shoulders.
std::vector<SimSegment> tree_short(const std::string& subject);

// Script lines of one subject with its tree ("subject", "seg", "t", "r").
std::string script_subject(const std::string& subject, const std::vector<SimSegment>& tree);

// A segment's transform relative to another one of the same tree (both given as names; an
// empty `ref` gives the world transform), in our axes: position in metres, rotation x, y, z, w.
// Double precision, from the tree's own values.
std::array<double, 7> tree_relative(const std::vector<SimSegment>& tree, const std::string& ref,
                                    const std::string& segment);

}  // namespace plimo::sources::vicon_test
