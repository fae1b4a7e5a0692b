// Every checked field of the input blocks at its bounds, through the real entries: the bound is
// taken, the next double beyond it, NaN and both infinities are refused, -0 counts as 0, and a
// refused call changes nothing.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "solver_fixture.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
using ns::testing::read_records;

namespace {

// Plays two parts: a value that each field must refuse, and the mark in a field's range for an end
// without a bound.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = std::numbers::pi;

// A checked double: its range, each end open or closed; an open end at infinity means
// "finite, no bound".
template <typename Block>
struct DoubleField {
  std::string name;
  // Returns a reference into the block it is given, so one table entry can write to each fresh
  // copy that run_fields makes. The bounds below hold for the test's own valid block; where one
  // field limits another, they follow from that block's value of the other field.
  std::function<double&(Block&)> at;
  double lo;
  bool lo_open;
  double hi;
  bool hi_open;
  std::function<void(Block&)> setup = nullptr;  // makes the other fields allow the whole range
};

// One value to write into a field, and whether the entry should take it.
struct Probe {
  double value;
  bool accepted;
};

// Turns a range into the values on both sides of each end. A closed end is taken and its outer
// neighbour refused; an open end is itself refused, and its inner neighbour taken. For a range
// open at 0 with no upper bound this gives 0 and the double just below it as refused, the smallest
// positive double and DBL_MAX as accepted, and -0 as refused.
std::vector<Probe> probes(double lo, bool lo_open, double hi, bool hi_open) {
  std::vector<Probe> p = {{kNan, false}, {kInf, false}, {-kInf, false}};
  // An infinite end has no neighbours to test, and infinity itself is already among the refused
  // values.
  if (std::isfinite(lo)) {
    p.push_back({lo, !lo_open});
    p.push_back({std::nextafter(lo, -kInf), false});
    // Shows that the open end excludes just the bound and nothing more: the very next double
    // inside has to be taken.
    if (lo_open) p.push_back({std::nextafter(lo, kInf), true});
  }
  if (std::isfinite(hi)) {
    p.push_back({hi, !hi_open});
    p.push_back({std::nextafter(hi, kInf), false});
    if (hi_open) p.push_back({std::nextafter(hi, -kInf), true});
  } else {
    // Without an upper bound the largest finite double must pass, so a hidden limit in the entry
    // would be found.
    p.push_back({DBL_MAX, true});
  }
  // -0 compares equal to 0, so it is expected to pass exactly when 0 belongs to the range. For
  // scale, from 0.25 to 3, it is refused; for offsets from -1e8 to 1e8 it is taken.
  const bool zero_inside = (lo < 0 || (lo == 0 && !lo_open)) && (hi > 0 || (hi == 0 && !hi_open));
  p.push_back({-0.0, zero_inside});
  return p;
}

// Runs every probe of every field through `call`, which answers the entry's status and whether
// the instance kept everything it had before a refusal.
template <typename Block>
void run_fields(const Block& valid, const std::vector<DoubleField<Block>>& fields,
                const std::function<uint32_t(const Block&, bool* unchanged)>& call) {
  for (const auto& field : fields) {
    for (const Probe& probe : probes(field.lo, field.lo_open, field.hi, field.hi_open)) {
      // Starts again from the valid block for each probe, so just the probed field, and whatever
      // setup adjusts, can decide the result.
      Block b = valid;
      // Runs before the probe is written, so a setup cannot overwrite the value under test.
      if (field.setup) field.setup(b);
      field.at(b) = probe.value;
      bool unchanged = true;
      const uint32_t status = call(b, &unchanged);
      // Status 0 means taken and 1 means refused. The test is for exactly 1, so a call that fails
      // for some later reason with another status does not pass as a refusal.
      EXPECT_EQ(status, probe.accepted ? 0u : 1u) << field.name << " = " << probe.value;
      // An accepted call may change the instance, so the unchanged flag matters for refusals
      // alone.
      if (!probe.accepted) {
        EXPECT_TRUE(unchanged) << field.name << " = " << probe.value << " changed the instance";
      }
    }
  }
}

// solver_create: a refusal writes no handle.
uint32_t create_with(const SolverConfig& c, bool* unchanged) {
  // The handle starts as a marker value that is never dereferenced. If a refusal wrote anything,
  // even a null pointer, the marker would be gone.
  NativeSolver* s = reinterpret_cast<NativeSolver*>(0x1);
  const uint32_t status = solver_create(&c, &s);
  if (status == 0) {
    // A created instance is freed at once, since the callers need nothing but the status. In this
    // case the unchanged flag is left as the caller set it.
    solver_destroy(s);
  } else {
    *unchanged = s == reinterpret_cast<NativeSolver*>(0x1);
  }
  return status;
}

TEST(SolverBlocks, ConfigFieldsAtTheirBounds) {
  const SolverConfig valid = t::make_config(4);  // with the left toe end (layout index 21)
  // Where a field is an array, the last element in use is often the one probed, so a check that
  // stops one short is found: index 74 is the z of the 25th slot, 56 the last of 57 calibration
  // values and 11 the last of 12. Index 63 is 3 * 21, the x of the toe end.
  const std::vector<DoubleField<SolverConfig>> fields = {
      {"sourceHipHeight", [](SolverConfig& c) -> double& { return c.sourceHipHeight; }, 0, true, kInf, true},
      {"characterHipHeight", [](SolverConfig& c) -> double& { return c.characterHipHeight; }, 0, true, kInf, true},
      {"scale", [](SolverConfig& c) -> double& { return c.scale; }, 0.25, false, 3, false},
      {"slotVectors[0]", [](SolverConfig& c) -> double& { return c.slotVectors[0]; }, -1e8, false, 1e8, false},
      {"slotVectors[74] (toe end)", [](SolverConfig& c) -> double& { return c.slotVectors[74]; }, -1e8, false, 1e8,
       false},
      {"calibrationValues[56]", [](SolverConfig& c) -> double& { return c.calibrationValues[56]; }, -1e8, false, 1e8,
       false},
      {"toeEndCalibration[11]", [](SolverConfig& c) -> double& { return c.toeEndCalibration[11]; }, -1e8, false, 1e8,
       false},
      {"modelOffsets of the toe end", [](SolverConfig& c) -> double& { return c.modelOffsets[63]; }, -1e8, false, 1e8,
       false},
      {"jointModel bindOffset", [](SolverConfig& c) -> double& { return c.jointModel[5].bindOffset[2]; }, -1e8, false,
       1e8, false},
  };
  run_fields<SolverConfig>(valid, fields, create_with);

  // A body joint's model offset must equal its joint offset exactly; a toe end's may differ.
  SolverConfig c = valid;
  // Index 3 is the x of joint 1. Both arrays get the same value, here the largest allowed, so the
  // pair passes; the step to the next lower double afterwards shows that the comparison has no
  // tolerance.
  c.jointOffsets[3] = 1e8;
  c.modelOffsets[3] = 1e8;
  bool unchanged = true;
  EXPECT_EQ(create_with(c, &unchanged), 0u);
  c.modelOffsets[3] = std::nextafter(1e8, 0.0);
  EXPECT_EQ(create_with(c, &unchanged), 1u);
  c = valid;
  // The z of layout index 21, the toe end, where the model offset may differ from the joint
  // offset.
  c.modelOffsets[3 * 21 + 2] = 7.0;
  EXPECT_EQ(create_with(c, &unchanged), 0u);
}

TEST(SolverBlocks, ConfigHeaderLayoutAndRotations) {
  struct Case {
    const char* name;
    std::function<void(SolverConfig&)> change;
    uint32_t status;
  };
  // Each case spoils one thing in a valid block, or sets it just within its limit. The two offset
  // cases write the joint and the model offset alike, so that their length is what is tested and
  // not a difference between them: joint 1 is refused at 1e-9, while joint 0 may be that short.
  const std::vector<Case> cases = {
      {"valid", [](SolverConfig&) {}, 0},
      {"version 2", [](SolverConfig& c) { c.version = 2; }, 1},
      {"size one short", [](SolverConfig& c) { c.size -= 1; }, 1},
      {"flags 2 (Spine3 without Spine2)", [](SolverConfig& c) { c.layoutFlags = 2; }, 1},
      {"flags 16", [](SolverConfig& c) { c.layoutFlags = 16; }, 1},
      {"joint count off by one", [](SolverConfig& c) { c.jointCount += 1; }, 1},
      {"joint 1 offset 1e-9 long", [](SolverConfig& c) { c.jointOffsets[4] = 1e-9, c.modelOffsets[4] = 1e-9; }, 1},
      {"joint 0 offset 1e-9 long", [](SolverConfig& c) { c.jointOffsets[1] = 1e-9, c.modelOffsets[1] = 1e-9; }, 0},
      {"basis record scaled by 1+3e-9",
       [](SolverConfig& c) {
         // Indices 0, 4 and 8 are the diagonal. With 1 + 3e-9 there the determinant is about 1 +
         // 9e-9 and still passes; with 1 + 4e-9 in the next case it is about 1 + 1.2e-8 and is
         // refused.
         for (int i : {0, 4, 8}) c.jointFrames[3].preRotation[i] = 1 + 3e-9;
       },
       0},
      {"basis record scaled by 1+4e-9",
       [](SolverConfig& c) {
         for (int i : {0, 4, 8}) c.jointFrames[3].preRotation[i] = 1 + 4e-9;
       },
       1},
      {"bind record scaled by 1+3e-8",
       [](SolverConfig& c) {
         // The bind records get ten times more room than the basis records: 3e-8 is still taken
         // and 4e-8 is not.
         for (int i : {0, 4, 8}) c.jointModel[3].bindRotation[i] = 1 + 3e-8;
       },
       0},
      {"bind record scaled by 1+4e-8",
       [](SolverConfig& c) {
         for (int i : {0, 4, 8}) c.jointModel[3].bindRotation[i] = 1 + 4e-8;
       },
       1},
      {"bind record a reflection", [](SolverConfig& c) { c.jointModel[2].outBasis[0] = -1; }, 1},
      {"unused joint slots hold NaN",
       [](SolverConfig& c) {
         // Without layout flags the joints are 0 to 20, so slot 24 is unused and even NaN in it
         // must not matter.
         c.jointOffsets[3 * 24] = kNan;
         c.jointModel[24].bindOffset[0] = kNan;
       },
       0},
  };
  for (const Case& k : cases) {
    SolverConfig c = t::make_config(0);
    k.change(c);
    bool unchanged = true;
    EXPECT_EQ(create_with(c, &unchanged), k.status) << k.name;
    // Holds for accepted cases as well, because create_with touches the flag only after a refusal.
    EXPECT_TRUE(unchanged) << k.name;
  }
  // Tries all 16 combinations of the four layout bits. Bit 1 needs bit 0, so 2, 6, 10 and 14 are
  // refused and the other twelve are taken.
  for (uint32_t flags = 0; flags < 16; ++flags) {
    const SolverConfig c = t::make_config(flags);
    bool unchanged = true;
    const bool valid = !((flags & 2u) && !(flags & 1u));
    EXPECT_EQ(create_with(c, &unchanged), valid ? 0u : 1u) << "flags " << flags;
  }
}

// An unprimed instance that has stored frame 1; refusals must leave it exactly so.
class StoredInstance : public ::testing::Test {
 protected:
  // Runs anew for each test, since the test framework builds a fresh fixture object every time.
  // The stored frame and params give a refused call something it could damage.
  void SetUp() override {
    solver_ = t::make_solver(t::make_config(0));
    ASSERT_TRUE(solver_);
    const SolverFrame f = t::make_frame(1);
    const HumanParams p = t::make_params(1);
    ASSERT_EQ(solver_process_basic(solver_.get(), &f, &p, &out_), 0u);
  }
  // The instance's blocks and flags, for comparing before and after a call.
  std::vector<unsigned char> state() {
    // The bytes are gathered under the instance lock and returned by value, so the comparison can
    // take place after the lock is released.
    return read_records(solver_.get(), [](const NativeSolver& s) {
      std::vector<unsigned char> bytes;
      auto add = [&bytes](const void* p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
      };
      // Compares raw bytes rather than fields, so padding is covered and a stored NaN would equal
      // itself. A new stored block in the instance has to be added to this list, or a refusal that
      // changes it goes unnoticed.
      add(&s.stored_frame, sizeof s.stored_frame);
      add(&s.stored_params, sizeof s.stored_params);
      add(&s.stored_model, sizeof s.stored_model);
      add(&s.stored_goldilocks, sizeof s.stored_goldilocks);
      add(&s.ik_report_last, sizeof s.ik_report_last);
      add(&s.frame_stored, 1);
      add(&s.params_stored, 1);
      add(&s.primed, 1);
      add(&s.settings_changed, 1);
      add(s.knee_controls, sizeof s.knee_controls);
      add(&s.input_filter.enabled, 1);
      return bytes;
    });
  }
  // Sends one frame through the entry that fits: with a model when m is given, without one when it
  // is null. After a refusal the flag is set from the instance's bytes and then cleared if an
  // output byte changed, so it covers both. After a success it is not touched.
  uint32_t process(const SolverFrame& f, const HumanParams& p, const IkModelBlock* m, bool* unchanged) {
    const auto before = state();
    SolverOutput out;
    // A fill pattern that the loop below looks for byte by byte.
    std::memset(&out, 0x5A, sizeof out);
    const uint32_t status = m ? solver_process_with_model(solver_.get(), &f, &p, m, &out)
                              : solver_process_basic(solver_.get(), &f, &p, &out);
    if (status != 0) {
      *unchanged = before == state();
      for (size_t i = 0; i < sizeof out; ++i)
        if (reinterpret_cast<unsigned char*>(&out)[i] != 0x5A) *unchanged = false;
    }
    return status;
  }
  t::SolverPtr solver_;
  SolverOutput out_{};
  // Raised for each call to give its blocks ids that were not used before. It starts at 0 in each
  // test.
  uint64_t counter_ = 0;
};

TEST_F(StoredInstance, FrameFieldsAtTheirBounds) {
  const SolverFrame valid = t::make_frame(2);
  // The array probes take the first and last elements that are checked: channel 98 is the last of
  // 99, and position 62 is 3 * 20 + 2, the z of joint 20, the last of the 21 joints.
  const std::vector<DoubleField<SolverFrame>> fields = {
      {"stableHipThreshold", [](SolverFrame& f) -> double& { return f.stableHipThreshold; }, 0, false, kInf, true},
      {"hipLevelCm", [](SolverFrame& f) -> double& { return f.hipLevelCm; }, -1e8, false, 1e8, false},
      {"channelValues[0]", [](SolverFrame& f) -> double& { return f.channelValues[0]; }, 0, false, 100, false},
      {"channelValues[98]", [](SolverFrame& f) -> double& { return f.channelValues[98]; }, 0, false, 100, false},
      {"targetPositions of the last joint", [](SolverFrame& f) -> double& { return f.targetPositions[62]; }, -1e8,
       false, 1e8, false},
  };
  run_fields<SolverFrame>(valid, fields, [&](const SolverFrame& f, bool* unchanged) {
    SolverFrame g = f;
    // The first probe gets id 3 and later ones go up from there, so no frame is turned down for an
    // id seen before. The params keep id 1 and the same content as the stored ones, which is
    // accepted again and again.
    g.frameId = 2 + (++counter_);
    HumanParams p = t::make_params(1);
    return process(g, p, nullptr, unchanged);
  });
}

TEST_F(StoredInstance, FrameWordsAndRotations) {
  struct Case {
    const char* name;
    std::function<void(SolverFrame&)> change;
    uint32_t status;
  };
  // The accepted cases matter as much as the refused ones: they show which data is left unread,
  // namely rotations when the frame says it has none, and positions and rotations past the joint
  // count.
  const std::vector<Case> cases = {
      {"version 0", [](SolverFrame& f) { f.version = 0; }, 1},
      {"size 3231", [](SolverFrame& f) { f.size = 3231; }, 1},
      {"flags 31", [](SolverFrame& f) { f.frameFlags = 23, f.rotationsPresent = 0; }, 0},
      {"flags 32", [](SolverFrame& f) { f.frameFlags = 32; }, 1},
      {"rotations present 2", [](SolverFrame& f) { f.rotationsPresent = 2; }, 1},
      {"flag bit 3 without rotations", [](SolverFrame& f) { f.frameFlags = 8; }, 1},
      {"flag bit 3 with identity rotations",
       [](SolverFrame& f) {
         // Bit 3 needs rotations, as the case above shows by being refused without them. All 21
         // must be filled in, because a cleared matrix is not a rotation.
         f.frameFlags = 8, f.rotationsPresent = 1;
         for (int j = 0; j < 21; ++j) t::identity9(&f.targetRotations[9 * j]);
       },
       0},
      {"a rotation scaled by 1.0000001",
       [](SolverFrame& f) {
         f.rotationsPresent = 1;
         for (int j = 0; j < 21; ++j) t::identity9(&f.targetRotations[9 * j]);
         // Spoils the last joint alone, so a check that ends one joint early would let this frame
         // through. A scale error of 1e-7 is already too much.
         for (int i : {0, 4, 8}) f.targetRotations[9 * 20 + i] = 1.0000001;
       },
       1},
      {"rotations ignored when absent", [](SolverFrame& f) { f.targetRotations[0] = kNan; }, 0},
      {"positions beyond the joint count ignored", [](SolverFrame& f) { f.targetPositions[74] = kNan; }, 0},
      {"rotation beyond the joint count ignored",
       [](SolverFrame& f) {
         f.rotationsPresent = 1;
         for (int j = 0; j < 21; ++j) t::identity9(&f.targetRotations[9 * j]);
         // Joint 24 lies past the 21 joints in use, so its NaN is not looked at although rotations
         // are present.
         f.targetRotations[9 * 24] = kNan;
       },
       0},
  };
  for (const Case& k : cases) {
    SolverFrame f = t::make_frame(100 + (++counter_));
    k.change(f);
    bool unchanged = true;
    EXPECT_EQ(process(f, t::make_params(1), nullptr, &unchanged), k.status) << k.name;
    EXPECT_TRUE(unchanged) << k.name;
  }
}

TEST_F(StoredInstance, ParamsFieldsAtTheirBounds) {
  const HumanParams valid = t::make_params(2);
  // The two confidence limits depend on each other: low must stay below the fixture's high of 0.15
  // and high above its low of 0.02, which is why those two ends are open.
  const std::vector<DoubleField<HumanParams>> fields = {
      {"limbWeights[0]", [](HumanParams& p) -> double& { return p.limbWeights[0]; }, 0, false, 1, false},
      {"limbWeights[3]", [](HumanParams& p) -> double& { return p.limbWeights[3]; }, 0, false, 1, false},
      {"armReachWeight", [](HumanParams& p) -> double& { return p.armReachWeight; }, 0, false, 1, false},
      {"maxShoulder", [](HumanParams& p) -> double& { return p.maxShoulder; }, 0, false, 1.0471975511965976, false},
      {"limbDirections[1][0]", [](HumanParams& p) -> double& { return p.limbDirections[1][0]; }, -1e8, false, 1e8,
       false},
      {"confidenceLow", [](HumanParams& p) -> double& { return p.confidenceLow; }, 0, false, 0.15, true},
      {"confidenceHigh", [](HumanParams& p) -> double& { return p.confidenceHigh; }, 0.02, true, 1, false},
  };
  run_fields<HumanParams>(valid, fields, [&](const HumanParams& p, bool* unchanged) {
    HumanParams q = p;
    // Params and frame both get a new id on every probe, so changed content never arrives under an
    // id that is already stored.
    q.paramsId = 2 + (++counter_);
    return process(t::make_frame(2 + counter_), q, nullptr, unchanged);
  });
  // A single component may be 0, as the -0 probe of limbDirections shows, but a direction with no
  // length at all is refused.
  HumanParams zero_direction = t::make_params(900);
  zero_direction.limbDirections[2][2] = 0;
  bool unchanged = true;
  EXPECT_EQ(process(t::make_frame(900), zero_direction, nullptr, &unchanged), 1u);
  EXPECT_TRUE(unchanged);
  HumanParams version = t::make_params(901);
  version.version = 2;
  EXPECT_EQ(process(t::make_frame(901), version, nullptr, &unchanged), 1u);
  EXPECT_TRUE(unchanged);
}

TEST_F(StoredInstance, IkModelFieldsAtTheirBounds) {
  // Turns on one contact so that its fields are checked at all. The contact then needs a unit
  // quaternion and tolerances above zero, since the cleared values would be refused.
  const IkModelBlock valid = [] {
    IkModelBlock m = t::make_model(1, 21);
    m.model.contactCount = 1;
    m.model.contacts[0].joint = 3;
    m.model.contacts[0].rotation[3] = 1;
    m.model.contacts[0].positionTolerance = 1;
    m.model.contacts[0].angleTolerance = 1;
    return m;
  }();
  using F = DoubleField<IkModelBlock>;
  // Some fields limit each other, and the setups make room for the whole range. The translation
  // step may not exceed lengthScale, so it drops to 1e-7 before lengthScale is probed down at
  // 1e-6. A minimum angle may not exceed its maximum, so the other one moves to pi or -pi first.
  const std::vector<F> fields = {
      {"maxRootOffset", [](IkModelBlock& b) -> double& { return b.model.maxRootOffset; }, 0, false, 1e6, false},
      {"lengthScale", [](IkModelBlock& b) -> double& { return b.model.lengthScale; }, 1e-6, false, 1e6, false,
       [](IkModelBlock& b) { b.model.maxTranslationStep = 1e-7; }},
      {"maxRotationStep", [](IkModelBlock& b) -> double& { return b.model.maxRotationStep; }, 0, true, 1, false},
      {"maxTranslationStep (up to lengthScale)", [](IkModelBlock& b) -> double& { return b.model.maxTranslationStep; },
       0, true, 1, false},
      {"damping", [](IkModelBlock& b) -> double& { return b.model.damping; }, 1e-5, false, 1, false},
      {"holdWeight", [](IkModelBlock& b) -> double& { return b.model.holdWeight; }, 0, false, 1, false},
      {"rootStiffness[2]", [](IkModelBlock& b) -> double& { return b.model.rootStiffness[2]; }, 0, false, 1, false},
      {"limit coneAngle", [](IkModelBlock& b) -> double& { return b.model.limits[20].coneAngle; }, 0, false,
       3.141492653589793, false},
      {"limit restWeight", [](IkModelBlock& b) -> double& { return b.model.limits[0].restWeight; }, 0, false, 1, false},
      {"limit stiffness", [](IkModelBlock& b) -> double& { return b.model.limits[4].stiffness[1]; }, 0, false, 1,
       false},
      {"limit restAngles", [](IkModelBlock& b) -> double& { return b.model.limits[4].restAngles[2]; }, -kPi, false, kPi,
       false},
      {"limit minAngles (max at pi)", [](IkModelBlock& b) -> double& { return b.model.limits[7].minAngles[0]; }, -kPi,
       false, kPi, false, [](IkModelBlock& b) { b.model.limits[7].maxAngles[0] = kPi; }},
      {"limit maxAngles (min at -pi)", [](IkModelBlock& b) -> double& { return b.model.limits[7].maxAngles[1]; }, -kPi,
       false, kPi, false, [](IkModelBlock& b) { b.model.limits[7].minAngles[1] = -kPi; }},
      {"contact point", [](IkModelBlock& b) -> double& { return b.model.contacts[0].point[1]; }, -1e9, false, 1e9,
       false},
      {"contact positionWeight", [](IkModelBlock& b) -> double& { return b.model.contacts[0].positionWeight; }, 0,
       false, 1, false},
      {"contact orientationWeight", [](IkModelBlock& b) -> double& { return b.model.contacts[0].orientationWeight; }, 0,
       false, 1, false},
      {"contact positionTolerance", [](IkModelBlock& b) -> double& { return b.model.contacts[0].positionTolerance; },
       1e-9, false, 1e6, false},
      {"contact angleTolerance", [](IkModelBlock& b) -> double& { return b.model.contacts[0].angleTolerance; }, 1e-9,
       false, kPi, false},
  };
  run_fields<IkModelBlock>(valid, fields, [&](const IkModelBlock& m, bool* unchanged) {
    // A new frame, params and model sequence each time: the id rules never decide here.
    IkModelBlock b = m;
    // One number serves as the id of the frame, the params and the model.
    b.sequence = 10 + (++counter_);
    return process(t::make_frame(b.sequence), t::make_params(b.sequence), &b, unchanged);
  });
}

TEST_F(StoredInstance, IkModelWordsAndRecords) {
  struct Case {
    const char* name;
    std::function<void(IkModelBlock&)> change;
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"block version 2", [](IkModelBlock& b) { b.version = 2; }, 1},
      {"block size 7000", [](IkModelBlock& b) { b.size = 7000; }, 1},
      {"model version 0", [](IkModelBlock& b) { b.model.version = 0; }, 1},
      {"model size 6991", [](IkModelBlock& b) { b.model.size = 6991; }, 1},
      {"joint count 22 on a 21-joint instance", [](IkModelBlock& b) { b.model.jointCount = 22; }, 1},
      {"contact count 9", [](IkModelBlock& b) { b.model.contactCount = 9; }, 1},
      {"maxIterations 0", [](IkModelBlock& b) { b.model.maxIterations = 0; }, 1},
      {"maxIterations 128", [](IkModelBlock& b) { b.model.maxIterations = 128; }, 0},
      {"maxIterations 129", [](IkModelBlock& b) { b.model.maxIterations = 129; }, 1},
      {"fullBodyMode 2", [](IkModelBlock& b) { b.model.fullBodyMode = 2; }, 1},
      {"skeleton fields are filled by the instance",
       [](IkModelBlock& b) {
         // Bad values in the skeleton part, among them a joint that is its own parent, NaN and
         // infinity. The call still succeeds, because these fields are replaced with the
         // instance's own skeleton before use.
         b.model.parents[3] = 3;
         b.model.offsets[2][0] = kNan;
         b.model.restRotations[1][0] = 5;
         b.model.rootPosition[0] = kInf;
         b.model.limits[6].referenceRotation[3] = 0;
       },
       0},
      {"limit kind 2", [](IkModelBlock& b) { b.model.limits[1].kind = 2; }, 1},
      {"limit reserved word", [](IkModelBlock& b) { b.model.limits[1].reserved = 1; }, 1},
      {"limit frameB squared norm 1 + 0.9e-7",
       [](IkModelBlock& b) { b.model.limits[1].frameB[3] = std::sqrt(1 + 0.9e-7); }, 0},
      {"limit frameB squared norm 1 + 1e-7", [](IkModelBlock& b) { b.model.limits[1].frameB[3] = std::sqrt(1 + 1e-7); },
       1},
      {"limit min above max", [](IkModelBlock& b) { b.model.limits[1].minAngles[0] = 0.5; }, 1},
      {"kind 1 cone reaches the swing box",
       [](IkModelBlock& b) {
         // The corner of the swing box nearest to zero is (0.3, 0.4), at a distance of sqrt(0.09 +
         // 0.16) = 0.5. A cone of 0.5 just touches it and is taken; at 0.49 in the next case cone
         // and box have no angle in common.
         auto& l = b.model.limits[2];
         l.kind = 1, l.minAngles[1] = 0.3, l.maxAngles[1] = 0.6, l.minAngles[2] = 0.4, l.maxAngles[2] = 0.8;
         l.coneAngle = 0.5;
       },
       0},
      {"kind 1 cone short of the swing box",
       [](IkModelBlock& b) {
         auto& l = b.model.limits[2];
         l.kind = 1, l.minAngles[1] = 0.3, l.maxAngles[1] = 0.6, l.minAngles[2] = 0.4, l.maxAngles[2] = 0.8;
         l.coneAngle = 0.49;
       },
       1},
      {"kind 0 ignores the cone",
       [](IkModelBlock& b) {
         // The same box once more with the cone angle left as the fixture has it. Kind 0 does not
         // use the cone, so no overlap is asked for.
         auto& l = b.model.limits[2];
         l.minAngles[1] = 0.3, l.maxAngles[1] = 0.6, l.minAngles[2] = 0.4, l.maxAngles[2] = 0.8;
       },
       0},
      {"contact joint -1", [](IkModelBlock& b) { b.model.contactCount = 1, b.model.contacts[0].joint = -1; }, 1},
      {"contact joint = joint count", [](IkModelBlock& b) { b.model.contactCount = 1, b.model.contacts[0].joint = 21; },
       1},
      {"contact level 4",
       [](IkModelBlock& b) {
         b.model.contactCount = 1;
         auto& c = b.model.contacts[0];
         // The rotation and the tolerances are made valid, so the kind is the one thing left to
         // refuse.
         c.kind = 4, c.rotation[3] = 1, c.positionTolerance = 1, c.angleTolerance = 1;
       },
       1},
      {"contacts and joints beyond the counts hold anything",
       [](IkModelBlock& b) {
         // The contact count is 0 and the joints end at 20, so contact 3 and limit 23 are both
         // unused, and their bad values must not be read.
         b.model.contacts[3].joint = -7;
         b.model.contacts[3].point[0] = kNan;
         b.model.limits[23].kind = 9;
         b.model.limits[23].coneAngle = kNan;
       },
       0},
  };
  for (const Case& k : cases) {
    IkModelBlock m = t::make_model(200 + (++counter_), 21);
    k.change(m);
    // Set again for each case, because process only writes it after a refusal and an earlier
    // result would otherwise carry over.
    bool unchanged = true;
    EXPECT_EQ(process(t::make_frame(m.sequence), t::make_params(m.sequence), &m, &unchanged), k.status) << k.name;
    EXPECT_TRUE(unchanged) << k.name;
  }
}

TEST_F(StoredInstance, GoldilocksFieldsAtTheirBounds) {
  const GoldilocksBlock valid = t::make_goldilocks(2);
  using F = DoubleField<GoldilocksBlock>;
  // Again the setups move a partner field out of the way: the longest gap may not be below the
  // sample gap, so that one goes to 0.01 first, and near must be below far, so far goes to 300
  // before near is probed up to 200. The lower end of farCm is open at 15 because that is the near
  // distance of the same relation.
  const std::vector<F> fields = {
      {"acquireSeconds", [](GoldilocksBlock& g) -> double& { return g.acquireSeconds; }, 0.001, false, 2, false},
      {"releaseSeconds", [](GoldilocksBlock& g) -> double& { return g.releaseSeconds; }, 0.001, false, 2, false},
      {"maxGapSeconds", [](GoldilocksBlock& g) -> double& { return g.maxGapSeconds; }, 0.01, false, 1, false,
       [](GoldilocksBlock& g) { g.maxSampleGapSeconds = 0.01; }},
      {"maxSampleGapSeconds", [](GoldilocksBlock& g) -> double& { return g.maxSampleGapSeconds; }, 0.01, false, 1,
       false, [](GoldilocksBlock& g) { g.maxGapSeconds = 1; }},
      {"maxRatePerSecond", [](GoldilocksBlock& g) -> double& { return g.maxRatePerSecond; }, 0, false, 1000, false},
      {"reversalDeadband", [](GoldilocksBlock& g) -> double& { return g.reversalDeadband; }, 0, false, 0.1, false},
      {"nearCm", [](GoldilocksBlock& g) -> double& { return g.relations[1].nearCm; }, 0, false, 200, false,
       [](GoldilocksBlock& g) { g.relations[1].farCm = 300; }},
      {"farCm", [](GoldilocksBlock& g) -> double& { return g.relations[0].farCm; }, 15, true, 300, false},
      {"hysteresisCm", [](GoldilocksBlock& g) -> double& { return g.relations[1].hysteresisCm; }, 0, false, 50, false},
  };
  // This entry takes neither a frame nor an output, so the process helper does not fit and the
  // instance is compared here. The block carries no id, and the same instance can take one after
  // another.
  run_fields<GoldilocksBlock>(valid, fields, [&](const GoldilocksBlock& g, bool* unchanged) {
    const auto before = state();
    const uint32_t status = solver_set_goldilocks(solver_.get(), &g);
    if (status != 0) *unchanged = before == state();
    return status;
  });
}

TEST_F(StoredInstance, GoldilocksWordsAndSlots) {
  struct Case {
    const char* name;
    std::function<void(GoldilocksBlock&)> change;
    uint32_t status;
  };
  // Slots past the relation count are not ignored here, unlike the spare joints of the other
  // blocks: they must be zero. -0 passes as zero, while 1e-300, an id or NaN is refused.
  const std::vector<Case> cases = {
      {"version 3", [](GoldilocksBlock& g) { g.version = 3; }, 1},
      {"size 705", [](GoldilocksBlock& g) { g.size = 705; }, 1},
      {"enabled 2", [](GoldilocksBlock& g) { g.enabled = 2; }, 1},
      {"relation count 17", [](GoldilocksBlock& g) { g.relationCount = 17; }, 1},
      {"relation id 12", [](GoldilocksBlock& g) { g.relations[1].id = 12; }, 1},
      {"relation ids 18 and 19", [](GoldilocksBlock& g) { g.relations[0].id = 18, g.relations[1].id = 19; }, 0},
      {"relation enabled 2", [](GoldilocksBlock& g) { g.relations[1].enabled = 2; }, 1},
      {"relation reserved word", [](GoldilocksBlock& g) { g.relations[1].reserved[1] = 1; }, 1},
      {"the same id twice", [](GoldilocksBlock& g) { g.relations[1].id = 1; }, 1},
      {"near equal to far", [](GoldilocksBlock& g) { g.relations[0].nearCm = 40; }, 1},
      {"max gap below the sample gap", [](GoldilocksBlock& g) { g.maxGapSeconds = 0.05; }, 1},
      {"slot beyond the count with nearCm -0", [](GoldilocksBlock& g) { g.relations[2].nearCm = -0.0; }, 0},
      {"slot beyond the count with nearCm 1e-300", [](GoldilocksBlock& g) { g.relations[2].nearCm = 1e-300; }, 1},
      {"slot beyond the count with an id", [](GoldilocksBlock& g) { g.relations[15].id = 1; }, 1},
      {"slot beyond the count with NaN", [](GoldilocksBlock& g) { g.relations[15].hysteresisCm = kNan; }, 1},
      {"every relation id of the table",
       [](GoldilocksBlock& g) {
         // Thirteen ids are in use, 1 to 11 and then 18 and 19. The three zeros just fill up the
         // array and are not copied, as the loop ends at 13.
         const uint32_t ids[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 18, 19, 0, 0, 0};
         g.relationCount = 13;
         // Copies relation 0 for its valid distances and then sets the id, so the ids differ and
         // nothing else does. The first round copies the relation onto itself, which changes
         // nothing.
         for (int i = 0; i < 13; ++i) g.relations[i] = g.relations[0], g.relations[i].id = ids[i];
       },
       0},
  };
  for (const Case& k : cases) {
    GoldilocksBlock g = t::make_goldilocks(2);
    k.change(g);
    // Taken again for each case, because an accepted block replaces the stored one and an older
    // copy would no longer match.
    const auto before = state();
    EXPECT_EQ(solver_set_goldilocks(solver_.get(), &g), k.status) << k.name;
    if (k.status != 0) {
      EXPECT_EQ(before, state()) << k.name;
    }
  }
}

// Goes through the entries with a null in one pointer after another, the others mostly valid. Each
// call must answer 1 and leave the instance and the output buffer alone.
TEST_F(StoredInstance, NullInEveryPointerOfEveryEntry) {
  const SolverFrame f = t::make_frame(5);
  const HumanParams p = t::make_params(5);
  const IkModelBlock m = t::make_model(5, 21);
  const GoldilocksBlock g = t::make_goldilocks(1);
  const double six[6] = {};
  const double two[2] = {1, 2};
  const uint32_t list[1] = {0};
  GoldilocksRelationState gs;
  NativeSolver* s = solver_.get();
  SolverOutput out;
  const SolverConfig c = t::make_config(0);
  NativeSolver* created = nullptr;
  // The calls are stored as functions and run later by the loop, so they see the output buffer as
  // it is refilled before each one. They share one instance and the same ids, which works because
  // a refused frame is not stored.
  const std::vector<std::pair<const char*, std::function<uint32_t()>>> calls = {
      {"create config", [&] { return solver_create(nullptr, &created); }},
      {"create out", [&] { return solver_create(&c, nullptr); }},
      {"input filter instance", [&] { return solver_set_input_filter(nullptr, 1); }},
      {"reset instance", [&] { return solver_reset_history(nullptr, six); }},
      {"reset values", [&] { return solver_reset_history(s, nullptr); }},
      {"meshes instance", [&] { return solver_set_meshes(nullptr, nullptr, nullptr, 1, list, 1, list, 1); }},
      {"meshes lists", [&] { return solver_set_meshes(s, nullptr, nullptr, 1, nullptr, 1, nullptr, 1); }},
      {"goldilocks instance", [&] { return solver_set_goldilocks(nullptr, &g); }},
      {"goldilocks block", [&] { return solver_set_goldilocks(s, nullptr); }},
      {"read state instance", [&] { return solver_read_goldilocks_state(nullptr, &gs); }},
      {"read state out", [&] { return solver_read_goldilocks_state(s, nullptr); }},
      {"partners instance", [&] { return solver_set_partner_distances(nullptr, two); }},
      {"partners values", [&] { return solver_set_partner_distances(s, nullptr); }},
      {"params instance", [&] { return solver_set_params(nullptr, 0, 0, 1, 0); }},
      {"feature instance", [&] { return solver_enable_feature(nullptr, 0); }},
      {"basic instance", [&] { return solver_process_basic(nullptr, &f, &p, &out); }},
      {"basic frame", [&] { return solver_process_basic(s, nullptr, &p, &out); }},
      {"basic params", [&] { return solver_process_basic(s, &f, nullptr, &out); }},
      {"basic out", [&] { return solver_process_basic(s, &f, &p, nullptr); }},
      {"with model instance", [&] { return solver_process_with_model(nullptr, &f, &p, &m, &out); }},
      {"with model model (instance null too)",
       [&] { return solver_process_with_model(nullptr, &f, &p, nullptr, &out); }},
      {"with model model", [&] { return solver_process_with_model(s, &f, &p, nullptr, &out); }},
      {"with model frame", [&] { return solver_process_with_model(s, nullptr, &p, &m, &out); }},
      {"with model params", [&] { return solver_process_with_model(s, &f, nullptr, &m, &out); }},
      {"with model out", [&] { return solver_process_with_model(s, &f, &p, &m, nullptr); }},
      {"process instance",
       [&] {
         return solver_process(nullptr, &f, &p, &m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &g, &out);
       }},
      {"process goldilocks",
       [&] {
         return solver_process(s, &f, &p, &m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &out);
       }},
      {"process frame",
       [&] {
         return solver_process(s, nullptr, &p, &m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &g, &out);
       }},
      {"process params",
       [&] {
         return solver_process(s, &f, nullptr, &m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &g, &out);
       }},
      {"process out",
       [&] {
         return solver_process(s, &f, &p, &m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &g, nullptr);
       }},
  };
  for (const auto& [name, call] : calls) {
    // Reads the fixture's instance even for the cases that pass a null one, so a call without an
    // instance is also shown to leave this one alone.
    const auto before = state();
    std::memset(&out, 0x77, sizeof out);
    EXPECT_EQ(call(), 1u) << name;
    EXPECT_EQ(before, state()) << name;
    // ASSERT rather than EXPECT ends the test at the first changed byte, where EXPECT could report
    // thousands of them.
    for (size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(reinterpret_cast<unsigned char*>(&out)[i], 0x77) << name;
  }
  // The create call without a config had a place to write a handle, and it must still be null.
  EXPECT_EQ(created, nullptr);
  solver_destroy(nullptr);
}

TEST_F(StoredInstance, KneeControlsAtTheirBounds) {
  struct Case {
    double weight, low, high, offset;
    uint32_t status;
  };
  // Weight runs from 0 to 1, low starts at 0, high ends at 4, offset lies between -100 and 100,
  // and low must be strictly below high. The fourth row has the smallest kind of gap, -0 to
  // 1e-300, and is still taken; the first has equal values and is refused.
  const Case cases[] = {
      {0.5, 0.35, 0.35, 0, 1},
      {1, 0, 4, -100, 0},
      {0, 0, 4, 100, 0},
      {-0.0, -0.0, 1e-300, 0, 0},
      {std::nextafter(1.0, 2.0), 0, 1, 0, 1},
      {-1e-300, 0, 1, 0, 1},
      {0, -1e-300, 1, 0, 1},
      {0, 0, std::nextafter(4.0, 5.0), 0, 1},
      {0, 0, 1, std::nextafter(100.0, 200.0), 1},
      {kNan, 0, 1, 0, 1},
      {0, kNan, 1, 0, 1},
      {0, 0, kNan, 0, 1},
      {0, 0, 1, kNan, 1},
      {0, 0, 1, kInf, 1},
      {0, 0, kInf, 0, 1},
      {0, -kInf, 1, 0, 1},
  };
  for (const Case& k : cases) {
    const auto before = state();
    EXPECT_EQ(solver_set_params(solver_.get(), k.weight, k.low, k.high, k.offset), k.status)
        << k.weight << " " << k.low << " " << k.high << " " << k.offset;
    // Accepted settings are stored in the instance and may change its bytes, so the comparison is
    // made after refusals alone.
    if (k.status != 0) {
      EXPECT_EQ(before, state());
    }
  }
}

}  // namespace
