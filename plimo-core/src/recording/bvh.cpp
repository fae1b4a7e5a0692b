#include "plimo/core/recording/bvh.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <vector>

#include "plimo/core/euler.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::core {

namespace fs = std::filesystem;
using vmc::HumanBone;
using vmc::kHumanBoneCount;

namespace {

constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
constexpr std::string_view kBvhPropsNote = "소품 모션은 BVH에 넣지 않았어요";

constexpr std::size_t kBodyTrack = 0, kFingerTrack = 1;

// What the checks found, for the writer.
struct BvhPlan {
  std::array<std::size_t, kHumanBoneCount> slot{};          // index in its track's names, or kNoSlot
  std::array<std::uint8_t, kHumanBoneCount> track{};        // kBodyTrack or kFingerTrack
  std::uint64_t mask = 0;                                   // bones the take has
  std::array<std::vector<std::size_t>, 2> frames;           // frames carrying each track, in file order
  std::array<std::vector<double>, 2> times;                 // their times
  std::array<std::size_t, kHumanBoneCount> offset_frame{};  // the record each bone's offset comes from
  double rate = 60.0;
  double t0 = 0.0;  // the take's time base: the first row's time
  std::uint64_t count = 0;
  std::vector<std::string> notes;
};

// Where the track's values start in frame i: after the body values and the blendshapes it holds.
std::size_t track_start(const PtkTake& take, std::size_t track, std::size_t i) {
  const PtkFrameEntry& f = take.frames[i];
  if (track == kBodyTrack) return f.start;
  const TrackInfo& t = take.header.tracks;
  return f.start + ((f.flags & FLAG_BODY) ? 7 * t.boneNames.size() : 0) +
         ((f.flags & FLAG_BLENDSHAPES) ? t.blendshapeNames.size() : 0);
}

base::Result<BvhPlan, BvhError> bvh_plan(const PtkTake& take, std::optional<double> rate) {
  if (take.frames.empty()) return base::unexpected(BvhError{BvhError::Kind::EmptyTake, {}, {}, 0});
  const TrackInfo& tracks = take.header.tracks;
  const auto& names = tracks.boneNames;
  if (names.empty()) return base::unexpected(BvhError{BvhError::Kind::NoBodyTrack, {}, {}, 0});
  BvhPlan plan;
  plan.slot.fill(kNoSlot);
  std::vector<std::string> dropped;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto bone = vmc::human_bone_from_name(names[i]);
    if (!bone) dropped.push_back(names[i]);
    if (!bone || plan.slot[*bone] != kNoSlot) continue;
    plan.slot[*bone] = i;
    plan.track[*bone] = kBodyTrack;
    plan.mask |= std::uint64_t{1} << *bone;
  }
  if (plan.slot[vmc::bone::Hips] == kNoSlot) return base::unexpected(BvhError{BvhError::Kind::NoHips, {}, {}, 0});
  // Fingers a glove sent come in their own track; the body's own finger bones win, as live.
  const std::vector<bool> unsent = take_finger_bones_unsent(take);
  for (std::size_t i = 0; i < tracks.fingerBoneNames.size(); ++i) {
    const auto bone = vmc::human_bone_from_name(tracks.fingerBoneNames[i]);
    if (!bone) dropped.push_back(tracks.fingerBoneNames[i]);
    if (!bone || unsent[i] || plan.slot[*bone] != kNoSlot) continue;
    plan.slot[*bone] = i;
    plan.track[*bone] = kFingerTrack;
    plan.mask |= std::uint64_t{1} << *bone;
  }
  // A record whose values would run past the take's (never one the reader made) carries no track.
  const std::array<std::size_t, 2> values = {7 * names.size(), 7 * tracks.fingerBoneNames.size()};
  const std::array<std::uint8_t, 2> flag = {FLAG_BODY, FLAG_FINGERS};
  for (std::size_t t = 0; t < 2; ++t) {
    for (std::size_t i = 0; i < take.frames.size(); ++i) {
      const PtkFrameEntry& f = take.frames[i];
      if (!(f.flags & flag[t]) || values[t] == 0) continue;
      const std::size_t at = track_start(take, t, i);
      if (at > take.values.size() || take.values.size() - at < values[t]) continue;
      plan.frames[t].push_back(i);
      plan.times[t].push_back(f.time);
    }
  }
  if (plan.frames[kBodyTrack].empty()) return base::unexpected(BvhError{BvhError::Kind::NoBodyTrack, {}, {}, 0});
  // A bone's offset comes from the first record of its track; a glove's finger from the first
  // one that holds it (a glove switched on late leaves the untouched pose before).
  static constexpr float kUntouched[7] = {0, 0, 0, 0, 0, 0, 1};
  for (std::size_t b = 0; b < kHumanBoneCount; ++b) {
    if (plan.slot[b] == kNoSlot) continue;
    const std::vector<std::size_t>& frames = plan.frames[plan.track[b]];
    plan.offset_frame[b] = frames.empty() ? 0 : frames.front();
    if (plan.track[b] != kFingerTrack) continue;
    for (const std::size_t f : frames) {
      const float* v = take.values.data() + track_start(take, kFingerTrack, f) + 7 * plan.slot[b];
      if (!std::equal(v, v + 7, kUntouched)) {
        plan.offset_frame[b] = f;
        break;
      }
    }
  }
  if (!dropped.empty()) {
    std::string note(kExportDroppedNote);
    for (std::size_t i = 0; i < dropped.size(); ++i) note += (i > 0 ? ", " : "") + dropped[i];
    plan.notes.push_back(std::move(note));
  }
  if (auto note = take_unsent_fingers_note(take, unsent)) plan.notes.push_back(std::move(*note));
  if (!tracks.blendshapeNames.empty()) plan.notes.emplace_back(kExportFaceNote);
  if (!tracks.propNames.empty()) plan.notes.emplace_back(kBvhPropsNote);

  double r = rate.value_or(take.header.fps);
  // An infinite rate would ask for endless frames, each 0 seconds long.
  if (!(std::isfinite(r) && r > 0)) r = 60.0;
  plan.rate = r;
  plan.t0 = take_time_base(take);
  double t_last = plan.times[kBodyTrack].back();
  if (!plan.times[kFingerTrack].empty()) t_last = std::max(t_last, plan.times[kFingerTrack].back());
  // The last row is the one nearest to the last frame.
  const double product = (t_last - plan.t0) / 1000.0 * r;
  const double count = (product > 0 ? std::round(product) : 0.0) + 1.0;
  if (!(count <= kBvhMaxFrames)) return base::unexpected(BvhError{BvhError::Kind::TooManyFrames, {}, {}, count});
  plan.count = static_cast<std::uint64_t>(count);
  return plan;
}

// The 7 values (position x, y, z, rotation x, y, z, w) of a bone in frame i.
const float* bone_values(const PtkTake& take, const BvhPlan& plan, std::size_t frame, HumanBone bone) {
  return take.values.data() + track_start(take, plan.track[bone], frame) + 7 * plan.slot[bone];
}

// Recorded position as BVH centimetres, z mirrored. A value that is not finite (also after the
// scaling) becomes 0: an offset has no earlier value to fall back on.
std::array<float, 3> offset_of(const float* v) {
  std::array<float, 3> o = {v[0] * 100.0f, v[1] * 100.0f, v[2] * -100.0f};
  for (float& c : o) {
    if (!std::isfinite(c)) c = 0.0f;
  }
  return o;
}

void append_offset_line(std::string& out, int tabs, const std::array<float, 3>& o) {
  out.append(static_cast<std::size_t>(tabs), '\t');
  out += "OFFSET ";
  bvh_append_fixed(out, o[0], 6);
  out += ' ';
  bvh_append_fixed(out, o[1], 6);
  out += ' ';
  bvh_append_fixed(out, o[2], 6);
  out += '\n';
}

void bvh_write_joint(std::string& out, std::vector<HumanBone>& order, HumanBone bone, int depth,
                     const std::array<float, 3>& offset, const BvhPlan& plan, const PtkTake& take) {
  const std::string indent(static_cast<std::size_t>(depth), '\t');
  if (depth == 0) {
    out += "ROOT ";
  } else {
    out += indent;
    out += "JOINT ";
  }
  out += vmc::human_bone_name(bone);
  out += '\n';
  out += indent;
  out += "{\n";
  append_offset_line(out, depth + 1, offset);
  out += indent;
  out += depth == 0 ? "\tCHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
                    : "\tCHANNELS 3 Zrotation Xrotation Yrotation\n";
  order.push_back(bone);

  bool has_child = false;
  for (HumanBone child : vmc::kParentsFirstOrder) {
    if (child == bone || !((plan.mask >> child) & 1u)) continue;
    if (vmc::human_bone_nearest_in_mask(plan.mask, child) != bone) continue;
    has_child = true;
    bvh_write_joint(out, order, child, depth + 1, offset_of(bone_values(take, plan, plan.offset_frame[child], child)),
                    plan, take);
  }
  if (!has_child) {
    // The end site continues the bone's own direction: half its length, at least 2 cm.
    std::array<float, 3> end = {0.0f, 5.0f, 0.0f};
    const double x = offset[0], y = offset[1], z = offset[2];
    const double len = std::sqrt(x * x + y * y + z * z);
    if (len > 0.0001) {
      const double scale = std::max(0.5 * len, 2.0) / len;
      end = {static_cast<float>(x * scale), static_cast<float>(y * scale), static_cast<float>(z * scale)};
    }
    out += indent;
    out += "\tEnd Site\n";
    out += indent;
    out += "\t{\n";
    append_offset_line(out, depth + 2, end);
    out += indent;
    out += "\t}\n";
  }
  out += indent;
  out += "}\n";
}

struct Zxy {
  float z = 0, x = 0, y = 0;
};

// Intrinsic Z, X, Y Euler angles in degrees of the z-mirrored rotation: R = Rz(z) Rx(x) Ry(y).
// A rotation that is not finite or too short to normalise is written as none.
Zxy zxy_degrees(const float* q) {
  const auto a = quat_to_euler_degrees(
      {-static_cast<double>(q[0]), -static_cast<double>(q[1]), static_cast<double>(q[2]), static_cast<double>(q[3])},
      EulerOrder::YXZ);
  if (!a) return {};
  return {static_cast<float>((*a)[2]), static_cast<float>((*a)[0]), static_cast<float>((*a)[1])};
}

// The angle nearest to prev among a + k * 360.
float continuous(float a, float& prev) {
  const float out = a - std::round((a - prev) / 360.0f) * 360.0f;
  prev = out;
  return out;
}

// The frame of the list nearest in time to s, the earlier one of two as near (a plain bisection,
// safe on any order of times).
std::size_t nearest_frame(const std::vector<std::size_t>& frames, const std::vector<double>& times, double s) {
  const auto c = static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), s) - times.begin());
  if (c == 0) return frames.front();
  if (c == frames.size()) return frames.back();
  return s - times[c - 1] <= times[c] - s ? frames[c - 1] : frames[c];
}

}  // namespace

std::string BvhError::text() const {
  switch (kind) {
    case Kind::EmptyTake:
      return std::string(kExportEmptyTakeMessage);
    case Kind::NoBodyTrack:
      return "테이크에 몸 트랙이 없어요";
    case Kind::NoHips:
      return "테이크에 Hips 본이 없어요";
    case Kind::TooManyFrames: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.0f", frames);
      return std::string("BVH로 내보내기에는 프레임이 너무 많아요 (") + buf + " 프레임)";
    }
    case Kind::WriteFailed:
      return export_write_error_text(output, io);
  }
  return {};
}

void bvh_append_fixed(std::string& out, float v, int digits) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // A float times 10^4 or 10^6 is exact in a double (24 + 10 or 24 + 14 significant bits), so
  // rounding the product to an integer (ties to even) rounds the exact value.
  static constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  if (digits == 4 || digits == 6) {
    const double scaled = static_cast<double>(v) * static_cast<double>(kPow10[digits]);
    if (std::fabs(scaled) < 9.0e18) {
      const auto n = static_cast<std::uint64_t>(std::fabs(std::nearbyint(scaled)));
      if (std::signbit(v)) out += '-';
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, n / kPow10[digits]);
      out.append(buf, r.ptr);
      out += '.';
      std::uint64_t frac = n % kPow10[digits];
      char fd[8];
      for (int i = digits - 1; i >= 0; --i) {
        fd[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      out.append(fd, static_cast<std::size_t>(digits));
      return;
    }
  }
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
  if (std::signbit(v) && buf[0] != '-') out += '-';
  out.append(buf, r.ptr);
}

namespace {

std::error_code write_planned(const PtkTake& take, const BvhPlan& plan, ExportOutput& out) {
  std::string& text = out.buf();
  std::vector<HumanBone> order;
  order.reserve(kHumanBoneCount);
  text += "HIERARCHY\n";
  bvh_write_joint(text, order, vmc::bone::Hips, 0, {0.0f, 0.0f, 0.0f}, plan, take);
  text += "MOTION\nFrames: ";
  text += std::to_string(plan.count);
  char frame_time[512];
  std::snprintf(frame_time, sizeof frame_time, "%.6f", 1.0 / plan.rate);
  text += "\nFrame Time: ";
  text += frame_time;
  text += '\n';
  out.spill();

  std::vector<float> prev(3 * order.size(), 0.0f);
  // A position that is not finite keeps the channel's last written value.
  std::array<float, 3> held = {0.0f, 0.0f, 0.0f};
  const bool fingers = !plan.frames[kFingerTrack].empty();
  for (std::uint64_t p = 0; p < plan.count; ++p) {
    // Each row shows the frame of each track nearest to its time.
    const double s = static_cast<double>(p) * 1000.0 / plan.rate + plan.t0;
    const std::array<std::size_t, 2> frame = {
        nearest_frame(plan.frames[kBodyTrack], plan.times[kBodyTrack], s),
        fingers ? nearest_frame(plan.frames[kFingerTrack], plan.times[kFingerTrack], s) : 0};
    std::string& line = out.buf();
    for (std::size_t j = 0; j < order.size(); ++j) {
      const float* v = bone_values(take, plan, frame[plan.track[order[j]]], order[j]);
      if (j == 0) {
        const float pos[3] = {v[0] * 100.0f, v[1] * 100.0f, v[2] * -100.0f};
        for (int c = 0; c < 3; ++c) {
          if (std::isfinite(pos[c])) held[c] = pos[c];
          bvh_append_fixed(line, held[c], 4);
          line += ' ';
        }
      }
      const Zxy a = zxy_degrees(v + 3);
      bvh_append_fixed(line, continuous(a.z, prev[3 * j]), 4);
      line += ' ';
      bvh_append_fixed(line, continuous(a.x, prev[3 * j + 1]), 4);
      line += ' ';
      bvh_append_fixed(line, continuous(a.y, prev[3 * j + 2]), 4);
      line += ' ';
    }
    line.back() = '\n';
    out.spill();
    if (out.error()) break;
  }
  return out.error();
}

}  // namespace

base::Result<ExportDone, BvhError> bvh_write_to(const PtkTake& take, std::optional<double> rate, ExportOutput& out) {
  auto plan = bvh_plan(take, rate);
  if (!plan) return base::unexpected(std::move(plan).error());
  if (std::error_code ec = write_planned(take, *plan, out))
    return base::unexpected(BvhError{BvhError::Kind::WriteFailed, ec, {}, 0});
  return ExportDone{plan->count, std::move(plan->notes)};
}

base::Result<std::string, BvhError> bvh_write(const PtkTake& take, std::optional<double> rate) {
  ExportOutput out;
  auto done = bvh_write_to(take, rate, out);
  if (!done) return base::unexpected(std::move(done).error());
  return std::string(out.text());
}

base::Result<ExportDone, BvhError> bvh_export(const PtkTake& take, std::optional<double> rate, const fs::path& output) {
  // Every check before the file is created.
  auto plan = bvh_plan(take, rate);
  if (!plan) return base::unexpected(std::move(plan).error());
  auto out = ExportOutput::create(output);
  if (!out) return base::unexpected(BvhError{BvhError::Kind::WriteFailed, out.error(), output, 0});
  if (std::error_code ec = write_planned(take, *plan, *out))
    return base::unexpected(BvhError{BvhError::Kind::WriteFailed, ec, output, 0});
  if (auto committed = out->commit(); !committed)
    return base::unexpected(BvhError{BvhError::Kind::WriteFailed, committed.error(), output, 0});
  return ExportDone{plan->count, std::move(plan->notes)};
}

}  // namespace plimo::core
