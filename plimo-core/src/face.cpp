/*
 * Turns a text packet of named face values into a frame of values between 0 and 1.
 * face_parse_packet leaves NaN in the slot of a name that did not come; face_process_frame takes
 * NaN as absent and runs the other values through scaling, smoothing, spike limit and dead zone.
 * FaceFilterState carries the filter channels, the last output and the percent decision between
 * frames, so each stream of packets needs its own state. quat_slerp stands apart from this and
 * serves the finger code.
 */
#include "plimo/core/face.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include "plimo/base/unicode.hpp"

namespace plimo::core {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kDefaultInterval = 1.0f / 60.0f;
constexpr float kHeldDecay = 0.95f;
constexpr float kPercentSign = 1.5f;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// ---- Text helpers ----------------------------------------------------------------------------

// A decimal number: optional sign, digits with an optional fraction, optional exponent. Only
// finite results count; too small a magnitude reads as zero.
std::optional<float> read_number(std::string_view text) {
  text = base::unicode::trim(text);
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    // from_chars takes no leading plus, so it is cut off above; without this test "+-5" would then
    // read as -5.
    if (!body.empty() && body.front() == '-') return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  // from_chars also knows inf, nan and hex-free forms only; letters other than an exponent
  // never make a finite number here.
  const char c0 = body.front() == '-' && body.size() > 1 ? body[1] : body.front();
  if (!(c0 == '.' || (c0 >= '0' && c0 <= '9'))) return std::nullopt;
  float v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    double d = 0;
    auto [end2, ec2] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
    if (end2 != body.data() + body.size()) return std::nullopt;
    if (ec2 == std::errc::result_out_of_range) {
      // Beyond even 64 bits: a negative exponent means a magnitude too small to matter.
      const std::size_t e = body.find_first_of("eE");
      if (e == std::string_view::npos || e + 1 >= body.size() || body[e + 1] != '-') return std::nullopt;
      d = 0.0;
    }
    // Float overflow and underflow give the same error code, so the double tells them apart: 1e39
    // is refused, 1e-50 becomes 0.
    if (std::fabs(d) > 1.0) return std::nullopt;  // too large for 32 bits
    v = static_cast<float>(d);                    // too small: zero or a tiny value
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

struct Item {
  std::string_view name;
  float value;
  bool dash;
};

// Splits one trimmed item into name and value; none when it is malformed.
std::optional<Item> split_item(std::string_view item) {
  const std::size_t amp = item.find('&');
  if (amp != std::string_view::npos && amp != 0) {
    auto v = read_number(item.substr(amp + 1));
    if (!v) return std::nullopt;
    return Item{item.substr(0, amp), *v, false};
  }
  const std::size_t eq = item.find('=');
  if (eq != std::string_view::npos && eq != 0) {
    auto v = read_number(item.substr(eq + 1));
    if (!v) return std::nullopt;
    return Item{item.substr(0, eq), *v, false};
  }
  // Keeps size() - 2 below from wrapping round; the shortest valid form has three characters, as
  // in "a-1".
  if (item.size() < 3) return std::nullopt;
  // name-value, searched from the right so names may hold dashes; "--" before the value means
  // the value itself is negative.
  for (std::size_t j = item.size() - 2; j >= 1; --j) {
    if (item[j] != '-') continue;
    // "jawOpen--5" is met first at its second dash and gives the name "jawOpen" with -5;
    // "jawOpen-35" gives 35.
    const bool negative = j >= 2 && item[j - 1] == '-';
    std::string_view value_text = negative ? item.substr(j) : item.substr(j + 1);
    std::string_view name = negative ? item.substr(0, j - 1) : item.substr(0, j);
    if (auto v = read_number(value_text)) return Item{name, *v, true};
  }
  return std::nullopt;
}

enum class DeadZone : std::uint8_t { General, Mouth, Brow, Eye };

DeadZone dead_zone_group(std::string_view name) {
  if (name.starts_with("mouth") || name.starts_with("jaw") || name.starts_with("tongue") || name == "cheekPuff") {
    return DeadZone::Mouth;
  }
  if (name.starts_with("brow")) return DeadZone::Brow;
  if (name.starts_with("eye") || name.starts_with("cheekSquint")) return DeadZone::Eye;
  return DeadZone::General;
}

// Worked out once, on first use, so the per-frame loop indexes by blendshape instead of comparing
// names.
const std::array<DeadZone, kFaceValueCount>& dead_zone_groups() {
  static const std::array<DeadZone, kFaceValueCount> groups = [] {
    std::array<DeadZone, kFaceValueCount> g{};
    for (std::size_t i = 0; i < kFaceValueCount; ++i) g[i] = dead_zone_group(vmc::arkit_name(i));
    return g;
  }();
  return groups;
}

float dead_zone(const FaceProcessing& s, DeadZone g) {
  switch (g) {
    case DeadZone::Mouth:
      return s.mouth_deadzone;
    case DeadZone::Brow:
      return s.brow_deadzone;
    case DeadZone::Eye:
      return s.eye_deadzone;
    case DeadZone::General:
      break;
  }
  return s.deadzone;
}

// Weight of the new sample in a first-order low-pass. At a cutoff of 1 Hz and 1/60 s it is 1 / (1
// + 9.55), about 0.095; a higher cutoff follows faster.
float smoothing_alpha(float cutoff, float interval) { return 1.0f / (1.0f + 1.0f / (kTwoPi * cutoff * interval)); }

// One Euro filter: the smoothed speed raises the cutoff, so a still face is steadied while a quick
// move lags less. The first sample passes through, as there is nothing to smooth it against. The
// interval must be above 0, which face_process_frame sees to.
float one_euro(OneEuroChannel& c, float v, float interval) {
  if (c.initialised == 0) {
    c.initialised = 1;
    c.value = v;
    c.derivative = 0;
    return v;
  }
  const float delta = v - c.value;
  const float raw = delta / interval;
  c.derivative += smoothing_alpha(c.d_cutoff, interval) * (raw - c.derivative);
  const float cutoff = c.min_cutoff + c.beta * std::fabs(c.derivative);
  c.value += smoothing_alpha(cutoff, interval) * delta;
  return c.value;
}

Quat normalised_or_same(const Quat& q) {
  const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (!(len > 0) || !std::isfinite(len)) return q;
  return Quat{q.x / len, q.y / len, q.z / len, q.w / len};
}

}  // namespace

FaceFilterState::FaceFilterState(const FaceProcessing& s) : settings(s) {
  // clamp would let NaN through, hence the test before it. Factor 0 gives a cutoff of 3.0 and beta
  // 0.1, factor 1 gives 0.5 and 0.5.
  const float f = std::clamp(std::isnan(s.smoothing_factor) ? 0.0f : s.smoothing_factor, 0.0f, 1.0f);
  for (auto& c : channels) {
    c.min_cutoff = 3.0f - 2.5f * f;
    c.beta = 0.1f + 0.4f * f;
    c.d_cutoff = 1.0f;
  }
}

FacePacket face_parse_packet(std::string_view text) {
  FacePacket p;
  p.values.fill(kNaN);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t bar = text.find('|', pos);
    if (bar == std::string_view::npos) bar = text.size();
    const std::string_view item = base::unicode::trim(text.substr(pos, bar - pos));
    pos = bar + 1;
    if (item.empty()) continue;
    if (item.front() == '=') break;  // head and eye section: not ours

    auto parsed = split_item(item);
    if (!parsed) {
      p.rejected += 1;
      continue;
    }
    const std::string_view name = base::unicode::trim(parsed->name);
    if (name == "timestamp" || name == "trackingStatus") continue;
    const float v = parsed->value;
    if (std::fabs(v) > kFaceMaxAbsValue || name.empty()) {
      p.rejected += 1;
      continue;
    }
    auto idx = vmc::arkit_find(name);
    // An unknown name is passed over without counting as rejected, and before dash_form and
    // max_abs are touched, so it cannot sway the percent decision.
    if (!idx) continue;
    if (parsed->dash) p.dash_form = true;
    float& slot = p.values[*idx];
    if (std::isnan(slot)) {
      slot = v;
      p.names_set += 1;
    } else {
      // A name given twice keeps its larger value and counts once in names_set.
      slot = std::max(slot, v);
    }
    p.max_abs = std::max(p.max_abs, std::fabs(v));
  }
  return p;
}

FaceFrame face_process_frame(const FacePacket& packet, FaceFilterState& s, base::MonoTime now) {
  // This latches: after one packet with the dash form or a value above 1.5, later ones are divided
  // by 100 too, even when their values are all small.
  if (!s.percent_scale && (packet.dash_form || packet.max_abs > kPercentSign)) s.percent_scale = true;
  const float divisor = s.percent_scale ? 100.0f : 1.0f;

  float dt = kDefaultInterval;
  if (s.last_time) dt = now > *s.last_time ? std::chrono::duration<float>(now - *s.last_time).count() : 0.0f;
  // A clock that stands still, runs back or jumps by a second or more falls back to 1/60 s, which
  // also keeps one_euro from dividing by zero.
  const float interval = dt > 0.0f && dt < 1.0f ? dt : kDefaultInterval;
  s.last_time = now;

  const FaceProcessing& cfg = s.settings;
  const auto& groups = dead_zone_groups();
  FaceFrame out;
  for (std::size_t i = 0; i < kFaceValueCount; ++i) {
    float v;
    if (!std::isnan(packet.values[i])) {
      s.seen[i] = true;
      v = packet.values[i] / divisor;
      if (cfg.clamp01) v = std::clamp(v, 0.0f, 1.0f);
    } else if (cfg.send_all && s.seen[i]) {
      // An absent value fades from the last output: 0.8 becomes 0.76, then about 0.72.
      v = s.held[i] * kHeldDecay;
    } else {
      continue;  // output 0; the held value waits for the blendshape's return
    }
    if (cfg.smoothing) v = one_euro(s.channels[i], v, interval);
    if (cfg.spike_clamp) {
      const float d = std::max(cfg.max_delta_per_frame, 0.0f);
      // Measured from the last output: held 0.2 with a limit of 0.1 turns 0.9 into 0.3. A negative
      // limit was raised to 0, since clamp needs its bounds in order.
      v = std::clamp(v, s.held[i] - d, s.held[i] + d);
    }
    if (std::fabs(v) < dead_zone(cfg, groups[i])) v = 0.0f;
    v = std::clamp(v, 0.0f, 1.0f);
    s.held[i] = v;
    out.values[i] = v;
  }
  return out;
}

Quat quat_slerp(const Quat& a, const Quat& b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  if (t <= 0.0f) return a;
  // q and -q are the same turn; a negative dot product means that flipping b gives the shorter way
  // round.
  float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  if (t >= 1.0f) return d < 0.0f ? Quat{-b.x, -b.y, -b.z, -b.w} : b;
  Quat bb = b;
  if (d < 0.0f) {
    bb = Quat{-b.x, -b.y, -b.z, -b.w};
    d = -d;
  }
  // Near parallel, sin_theta goes to 0 and the division below would fail, so a straight blend is
  // used. This also keeps a dot product rounded above 1 out of acos.
  if (d > 0.9999999f) {
    const float u = 1.0f - t;
    return normalised_or_same(Quat{u * a.x + t * bb.x, u * a.y + t * bb.y, u * a.z + t * bb.z, u * a.w + t * bb.w});
  }
  const float theta = std::acos(d);
  const float sin_theta = std::sin(theta);
  const float wa = std::sin((1.0f - t) * theta) / sin_theta;
  const float wb = std::sin(t * theta) / sin_theta;
  return normalised_or_same(
      Quat{wa * a.x + wb * bb.x, wa * a.y + wb * bb.y, wa * a.z + wb * bb.z, wa * a.w + wb * bb.w});
}

}  // namespace plimo::core
