// Calibration frames come from a capture source and the controls from users: whatever the
// numbers, the road from body-23 frames to a solver build (frame check, median, source skeleton,
// skeleton description, per-frame targets, limb parameters, effector targets) gives results or
// failure texts, never undefined behaviour, and every result it gives is finite.
//
// Input: a byte of flags (bit 0 bind, bit 1 a given hip height, bits 2-4 the frame count - 1),
// a double for the source scale and one for the hip height, then edits of 10 bytes each: a frame
// byte, a value byte (positions, then quaternion components, then statuses) and a double for it.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plimo/fbx/scene.hpp"
#include "plimo/rig/calibration_input.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rig/setup.hpp"
#include "plimo/rig/solver_skeleton.hpp"

using namespace plimo;
using namespace plimo::rig;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool finite(std::span<const double> v) {
  for (double d : v) {
    if (!std::isfinite(d)) return false;
  }
  return true;
}

double read_double(const std::uint8_t* p) {
  double d;
  std::memcpy(&d, p, sizeof d);
  return d;
}

// A standing performer of hip height 100 cm, solver axes (cm, y up, z forward).
constexpr double kSolver[23][3] = {{0, 0, 0},   {0, 8, 0},   {0, 10, 0},  {0, 10, 0},   {0, 10, 0},  {0, 12, 0},
                                   {0, 10, 1},  {3, 8, 0},   {13, 0, 0},  {28, 0, 0},   {25, 0, 0},  {-3, 8, 0},
                                   {-13, 0, 0}, {-28, 0, 0}, {-25, 0, 0}, {9, -6, 0},   {0, -43, 1}, {0, -43, -1},
                                   {0, -8, 13}, {-9, -6, 0}, {0, -43, 1}, {0, -43, -1}, {0, -8, 13}};

struct Frame {
  std::array<double, 69> positions{};
  std::array<double, 92> rotations{};
  std::array<std::int32_t, 23> status{};
};

Frame standing() {
  Frame f;
  for (std::size_t i = 0; i < 23; ++i) {
    f.rotations[i * 4 + 3] = 1;
    f.status[i] = 1;
    const std::int32_t p = kBody23Slots[i].parent;
    const Vec3 capture = {-10 * kSolver[i][0], 10 * kSolver[i][2], 10 * kSolver[i][1]};
    for (std::size_t k = 0; k < 3; ++k) {
      f.positions[i * 3 + k] =
          (p < 0 ? (k == 2 ? 1000.0 : 0.0) : f.positions[static_cast<std::size_t>(p) * 3 + k]) + capture[k];
    }
  }
  return f;
}

// A character whose bones are named by their roles, made once.
const RigSetup& character() {
  static const RigSetup setup = [] {
    std::vector<fbx::FbxModel> models;
    std::vector<RoleBone> assignment;
    std::vector<Vec3> heads;
    for (std::size_t i = 0; i < kBody23Slots.size(); ++i) {
      const auto& slot = kBody23Slots[i];
      fbx::FbxModel m;
      m.id = static_cast<std::int64_t>(i) + 10;
      m.name = std::string(slot.name);
      m.class_name = "LimbNode";
      if (slot.parent >= 0) m.parent = slot.parent + 10;
      const Vec3 t = {kSolver[i][0] * 0.95, kSolver[i][1] * 0.95 + (slot.parent < 0 ? 95.0 : 0.0),
                      kSolver[i][2] * 0.95};
      m.lcl_translation = {t[0], t[1], t[2]};
      models.push_back(m);
      assignment.push_back({std::string(slot.name), m.id});
    }
    auto s = rig_setup_build(models, AxisSettings{1, 1, 2, 1, 0, 1, 1.0}, assignment);
    if (!s) std::abort();
    return std::move(*s);
  }();
  return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 17) return 0;
  const std::uint8_t flags = data[0];
  const bool bind = (flags & 1) != 0;
  const std::size_t count = ((flags >> 2) & 7) + 1;
  const double source_scale = read_double(data + 1);
  const std::optional<double> hip = (flags & 2) ? std::optional<double>(read_double(data + 9)) : std::nullopt;
  std::vector<Frame> frames(count, standing());
  for (std::size_t at = 17; at + 10 <= size; at += 10) {
    Frame& f = frames[data[at] % count];
    const std::size_t slot = data[at + 1] % (69 + 92 + 23);
    const double v = read_double(data + at + 2);
    if (slot < 69) {
      f.positions[slot] = v;
    } else if (slot < 69 + 92) {
      f.rotations[slot - 69] = v;
    } else {
      f.status[slot - 69 - 92] = static_cast<std::int32_t>(std::fmod(std::isfinite(v) ? v : 0.0, 4.0));
    }
  }
  std::vector<Body23Offsets> passed;
  for (const Frame& f : frames) {
    auto offsets = body23_frame_check(f.positions, f.rotations, f.status);
    if (!offsets) {
      check(!offsets.error().empty());
      continue;
    }
    check(finite(*offsets));
    passed.push_back(*offsets);
  }
  if (passed.empty()) return 0;
  const Body23Offsets median = body23_median_pose(passed);
  check(finite(median));
  const auto source = rig_source_from_body23(median, hip);
  if (!source) {
    check(!source.error().empty());
    return 0;
  }
  check(source->hip_height >= 10 && source->hip_height <= 300);
  for (const Vec3& o : source->skeleton.offsets) check(finite(o));

  const RigSetup& setup = character();
  const auto d = rig_solver_skeleton(setup, source->skeleton, source->hip_height, source_scale, bind);
  if (d) {
    check(finite(d->source_offsets) && finite(d->character_offsets) && finite(d->builder_values) &&
          finite(d->builder_extra) && finite(d->character_frames) && finite(d->character_world_offsets) &&
          finite(d->rest_tables));
    check(std::isfinite(d->source_height) && d->source_height > 0);
    check(d->source_offsets.size() <= kRoomOffsets && d->character_frames.size() <= kRoomFrames &&
          d->rest_tables.size() <= kRoomRestTables);
  } else {
    check(!d.error().empty());
  }
  Controls c = controls_default();
  c.source_scale = source_scale;
  c.cm.bind_match_source = bind;
  const auto targets = controls_solver_targets(c, setup.roles, true);
  if (targets) {
    check(finite(targets->offsets) && finite(targets->rotations) && finite(targets->weights));
    check(targets->offsets.size() == setup.roles.size() * 3);
    check(finite(controls_solver_params(c)));
  } else {
    check(!targets.error().empty());
  }
  const auto effectors = rig_effector_targets(setup.roles, setup.hip_height);
  check(effectors.has_value() && effectors->entries.size() == 6);
  return 0;
}
