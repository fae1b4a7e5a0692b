#include "plimo/core/recording/bvh.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "plimo/vmc/bones.hpp"

namespace plimo::core {

namespace fs = std::filesystem;
using vmc::HumanBone;
using vmc::kHumanBoneCount;

namespace {

constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
constexpr float kRadToDeg = 57.29578f;

// What the checks found, for the writer.
struct BvhPlan {
  std::array<std::size_t, kHumanBoneCount> slot{};  // index in boneNames, or kNoSlot
  std::uint64_t mask = 0;                           // bones the take has
  std::vector<std::size_t> body_frames;             // frames carrying body data, in file order
  double rate = 60.0;
  std::uint64_t count = 0;
};

base::Result<BvhPlan, BvhError> bvh_plan(const PtkTake& take, std::optional<double> rate) {
  if (take.frames.empty()) return base::unexpected(BvhError{BvhError::Kind::EmptyTake, {}, {}, 0});
  const auto& names = take.header.tracks.boneNames;
  if (names.empty()) return base::unexpected(BvhError{BvhError::Kind::NoBodyTrack, {}, {}, 0});
  BvhPlan plan;
  plan.slot.fill(kNoSlot);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto bone = vmc::human_bone_from_name(names[i]);
    if (!bone || plan.slot[*bone] != kNoSlot) continue;
    plan.slot[*bone] = i;
    plan.mask |= std::uint64_t{1} << *bone;
  }
  if (plan.slot[vmc::bone::Hips] == kNoSlot) return base::unexpected(BvhError{BvhError::Kind::NoHips, {}, {}, 0});
  // A record whose values would run past the take's (never one the reader made) is no body frame.
  const std::size_t body_values = 7 * names.size();
  for (std::size_t i = 0; i < take.frames.size(); ++i) {
    const PtkFrameEntry& f = take.frames[i];
    if ((f.flags & FLAG_BODY) && f.start <= take.values.size() && take.values.size() - f.start >= body_values)
      plan.body_frames.push_back(i);
  }
  if (plan.body_frames.empty()) return base::unexpected(BvhError{BvhError::Kind::NoBodyTrack, {}, {}, 0});

  double r = rate.value_or(take.header.fps);
  // An infinite rate would ask for endless frames, each 0 seconds long.
  if (!(std::isfinite(r) && r > 0)) r = 60.0;
  plan.rate = r;
  const double t_first = take.frames[plan.body_frames.front()].time;
  const double t_last = take.frames[plan.body_frames.back()].time;
  const double product = (t_last - t_first) / 1000.0 * r;
  const double count = (product > 0 ? std::floor(product) : 0.0) + 1.0;
  if (!(count <= kBvhMaxFrames)) return base::unexpected(BvhError{BvhError::Kind::TooManyFrames, {}, {}, count});
  plan.count = static_cast<std::uint64_t>(count);
  return plan;
}

// The 7 body values (position x, y, z, rotation x, y, z, w) of a bone in frame i.
const float* bone_values(const PtkTake& take, std::size_t frame, std::size_t slot) {
  return take.values.data() + take.frames[frame].start + 7 * slot;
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
                     const std::array<float, 3>& offset, const BvhPlan& plan, const PtkTake& take,
                     std::size_t first_body) {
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
    bvh_write_joint(out, order, child, depth + 1, offset_of(bone_values(take, first_body, plan.slot[child])), plan,
                    take, first_body);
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
Zxy zxy_degrees(const float* q) {
  double x = q[0], y = q[1], z = q[2], w = q[3];
  const double n2 = x * x + y * y + z * z + w * w;
  if (!std::isfinite(n2) || n2 < 1e-12) {
    x = y = z = 0.0;
    w = 1.0;
  } else {
    const double n = std::sqrt(n2);
    x /= n;
    y /= n;
    z /= n;
    w /= n;
  }
  // Mirrored along z, as 32-bit floats.
  const double mx = -static_cast<float>(x), my = -static_cast<float>(y);
  const double mz = static_cast<float>(z), mw = static_cast<float>(w);
  const double r00 = 1 - 2 * (my * my + mz * mz);
  const double r01 = 2 * (mx * my - mz * mw);
  const double r10 = 2 * (mx * my + mz * mw);
  const double r11 = 1 - 2 * (mx * mx + mz * mz);
  const double r20 = 2 * (mx * mz - my * mw);
  const double r21 = 2 * (my * mz + mx * mw);
  const double r22 = 1 - 2 * (mx * mx + my * my);
  const double sx = std::clamp(r21, -1.0, 1.0);
  double az = 0, ax = std::asin(sx), ay = 0;
  if (std::fabs(sx) < 1.0 - 1e-12) {
    az = std::atan2(-r01, r11);
    ay = std::atan2(-r20, r22);
  } else {
    // Gimbal lock: only z + y (or z - y) is defined; all of it goes to z.
    az = std::atan2(r10, r00);
  }
  return {static_cast<float>(az) * kRadToDeg, static_cast<float>(ax) * kRadToDeg, static_cast<float>(ay) * kRadToDeg};
}

// The angle nearest to prev among a + k * 360.
float continuous(float a, float& prev) {
  const float out = a - std::round((a - prev) / 360.0f) * 360.0f;
  prev = out;
  return out;
}

// The last frame whose time is at most s (a plain bisection, safe on any order of times), then
// the nearest body frame at or before it; the first body frame when there is none.
std::size_t source_frame(const PtkTake& take, const std::vector<std::size_t>& body, double s) {
  std::size_t lo = 0, hi = take.frames.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (take.frames[mid].time <= s) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return body.front();
  const std::size_t last = lo - 1;
  auto it = std::upper_bound(body.begin(), body.end(), last);
  return it == body.begin() ? body.front() : *(it - 1);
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
  const std::size_t first_body = plan.body_frames.front();

  std::string& text = out.buf();
  std::vector<HumanBone> order;
  order.reserve(kHumanBoneCount);
  text += "HIERARCHY\n";
  bvh_write_joint(text, order, vmc::bone::Hips, 0, {0.0f, 0.0f, 0.0f}, plan, take, first_body);
  text += "MOTION\nFrames: ";
  text += std::to_string(plan.count);
  char frame_time[512];
  std::snprintf(frame_time, sizeof frame_time, "%.6f", 1.0 / plan.rate);
  text += "\nFrame Time: ";
  text += frame_time;
  text += '\n';
  out.spill();

  std::vector<std::size_t> slots;
  slots.reserve(order.size());
  for (HumanBone b : order) slots.push_back(plan.slot[b]);
  std::vector<float> prev(3 * order.size(), 0.0f);
  // A position that is not finite keeps the channel's last written value.
  std::array<float, 3> held = {0.0f, 0.0f, 0.0f};
  const double t_first = take.frames[first_body].time;
  for (std::uint64_t p = 0; p < plan.count; ++p) {
    const double s = static_cast<double>(p) * 1000.0 / plan.rate + t_first;
    const std::size_t frame = source_frame(take, plan.body_frames, s);
    std::string& line = out.buf();
    for (std::size_t j = 0; j < slots.size(); ++j) {
      const float* v = bone_values(take, frame, slots[j]);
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

base::Result<std::uint64_t, BvhError> bvh_write_to(const PtkTake& take, std::optional<double> rate, ExportOutput& out) {
  auto plan = bvh_plan(take, rate);
  if (!plan) return base::unexpected(std::move(plan).error());
  if (std::error_code ec = write_planned(take, *plan, out))
    return base::unexpected(BvhError{BvhError::Kind::WriteFailed, ec, {}, 0});
  return plan->count;
}

base::Result<std::string, BvhError> bvh_write(const PtkTake& take, std::optional<double> rate) {
  ExportOutput out;
  auto done = bvh_write_to(take, rate, out);
  if (!done) return base::unexpected(std::move(done).error());
  return std::string(out.text());
}

base::Result<std::uint64_t, BvhError> bvh_export(const PtkTake& take, std::optional<double> rate,
                                                 const fs::path& output) {
  // Every check before the file is created.
  auto plan = bvh_plan(take, rate);
  if (!plan) return base::unexpected(std::move(plan).error());
  auto out = ExportOutput::create(output);
  if (!out) return base::unexpected(BvhError{BvhError::Kind::WriteFailed, out.error(), output, 0});
  if (std::error_code ec = write_planned(take, *plan, *out))
    return base::unexpected(BvhError{BvhError::Kind::WriteFailed, ec, output, 0});
  if (auto committed = out->commit(); !committed)
    return base::unexpected(BvhError{BvhError::Kind::WriteFailed, committed.error(), output, 0});
  return plan->count;
}

}  // namespace plimo::core
