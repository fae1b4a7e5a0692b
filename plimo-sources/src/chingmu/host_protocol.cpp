/*
 * Turns the ChingMu host's configuration and messages into JSON text and back. A configuration
 * goes from host_config_from through host_config_write as one line and comes back through
 * host_config_parse. A message starts in wire_from_event or wire_from_raw, is written by
 * wire_write_json as an object with a single key naming its kind, and returns through wire_parse
 * and wire_to_event. Reader and writer share the constexpr record descriptions, so a field is
 * named in one place. The order of the Wire alternatives must match kWireKinds and the switches on
 * the index.
 */
#include "plimo/sources/chingmu/host_protocol.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "plimo/base/json_record.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/core/config/records/settings.hpp"
#include "plimo/platform/process.hpp"

namespace plimo::sources::chingmu {

namespace json = base::json;

namespace {

// A float of the message data: null stands for a value that was not finite when written, and
// reads as NaN, so the reader can drop just the bone or value that holds it.
template <class F>
struct DataFloatCodec {
  using value_type = F;
  std::string expected() const { return std::is_same_v<F, float> ? "f32" : "f64"; }
  // No JSON number starts with an n, so after optional whitespace that one character decides for
  // null, and the remaining "ull" must follow or the read fails.
  bool read(json::TextReader& r, F& out) const {
    if (r.peek_ws() == 'n') {
      r.eat();
      out = std::numeric_limits<F>::quiet_NaN();
      return r.parse_ident("ull");
    }
    if constexpr (std::is_same_v<F, float>) {
      return json::F32Codec{}.read(r, out);
    } else {
      return json::F64Codec{}.read(r, out);
    }
  }
  // The same rule as the text overload, for input already parsed into a value.
  template <class V>
  bool read(json::ValueReader& r, V& v, F& out) const {
    if (v.is_null()) {
      out = std::numeric_limits<F>::quiet_NaN();
      return true;
    }
    if constexpr (std::is_same_v<F, float>) {
      return json::F32Codec{}.read(r, v, out);
    } else {
      return json::F64Codec{}.read(r, v, out);
    }
  }
  void write(json::Writer& w, F v) const {
    if constexpr (std::is_same_v<F, float>) {
      w.f32(v);
    } else {
      w.f64(v);
    }
  }
  // JSON has no spelling for NaN or the infinities, so a default-made Value takes their place.
  json::Value to_value(F v) const { return std::isfinite(v) ? json::Value(v) : json::Value(); }
};

constexpr DataFloatCodec<float> kF32{};
constexpr DataFloatCodec<double> kF64{};

constexpr auto kHostConfig = json::record<HostConfig>(
    "HostConfig",
    json::required("settings", &HostConfig::settings, json::Compiled<core::records::ChingMuSettingsDef>{}),
    json::required("prop_ids", &HostConfig::prop_ids), json::required("data_dir", &HostConfig::data_dir),
    json::required("raw_humans", &HostConfig::raw_humans));

// A bone travels as its index and seven floats: position x, y, z, then rotation x, y, z, w.
// wire_from_event fills them and wire_body_pose reads them in this order, so all three change
// together.
constexpr auto kBone = json::pair_of(json::IntCodec<std::uint8_t>{}, json::array_of<7>(kF32));

// The bones are a list of pairs, not an object keyed by bone, so the same index can occur twice;
// wire_body_pose settles which one counts.
constexpr auto kWireBody = json::record<WireBody>("Body", json::required("id", &WireBody::id),
                                                  json::required("bones", &WireBody::bones, json::list(kBone)));

constexpr auto kWireProp = json::record<WireProp>(
    "Prop", json::required("id", &WireProp::id), json::required("p", &WireProp::p, json::array_of<3>(kF32)),
    json::required("q", &WireProp::q, json::array_of<4>(kF32)), json::required("tracked", &WireProp::tracked));

// A null inside pos or quat reads as NaN and keeps its place in the list, so the values after it
// stay at their own indices.
constexpr auto kWireRaw = json::record<WireRaw>(
    "Raw", json::required("human", &WireRaw::human), json::required("tc", &WireRaw::tc),
    json::required("pos", &WireRaw::pos, json::list(kF64)), json::required("quat", &WireRaw::quat, json::list(kF64)),
    json::required("det", &WireRaw::det), json::field("number", &WireRaw::number),
    json::field("skipped", &WireRaw::skipped), json::field("poll_hz", &WireRaw::poll_hz, kF32),
    json::field("capture_hz", &WireRaw::capture_hz, kF32));

constexpr auto kDiscoveredItem =
    json::record<Discovered>("Discovered", json::required("id", &Discovered::id),
                             json::required("name", &Discovered::name), json::required("detail", &Discovered::detail));

constexpr auto kWireDiscovered =
    json::record<WireDiscovered>("Discovered", json::required("kind", &WireDiscovered::kind, kDiscoveryKind),
                                 json::required("items", &WireDiscovered::items, json::list(kDiscoveredItem)));

constexpr auto kWireStatus = json::record<WireStatus>(
    "Status", json::required("state", &WireStatus::state, kSourceState), json::required("detail", &WireStatus::detail));

// Plain == makes NaN differ from itself, and a message holding one would then never equal its own
// copy. An infinity and a NaN still differ.
bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

template <class T, std::size_t N>
bool same(const std::array<T, N>& a, const std::array<T, N>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), [](T x, T y) { return same(x, y); });
}
// Both ends are passed, so lists of different lengths are unequal, not read past the shorter one.
bool same(const std::vector<double>& a, const std::vector<double>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](double x, double y) { return same(x, y); });
}

template <std::size_t N>
bool all_finite(const std::array<float, N>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}
bool finite7(const std::array<float, 7>& v) { return all_finite(v); }

}  // namespace

// The order of the bones counts: the same pairs in another order make an unequal body.
bool WireBody::operator==(const WireBody& o) const {
  return id == o.id && std::equal(bones.begin(), bones.end(), o.bones.begin(), o.bones.end(),
                                  [](const WireBone& a, const WireBone& b) {
                                    return a.first == b.first && same(a.second, b.second);
                                  });
}

bool WireProp::operator==(const WireProp& o) const {
  return id == o.id && same(p, o.p) && same(q, o.q) && tracked == o.tracked;
}

bool WireRaw::operator==(const WireRaw& o) const {
  return human == o.human && tc == o.tc && same(pos, o.pos) && same(quat, o.quat) && det == o.det &&
         number == o.number && skipped == o.skipped && same(poll_hz, o.poll_hz) && same(capture_hz, o.capture_hz);
}

// ---- HostConfig ----------------------------------------------------------------------------------

std::string host_config_json(const HostConfig& config) { return json::to_json(kHostConfig, config); }

base::Result<HostConfig, json::ReadError> host_config_parse(std::string_view line) {
  return json::from_text(line, kHostConfig);
}

// The line feed is what ends the configuration for the child, whose read_config_line returns at
// the first one. When fd leads to the child's standard input it has to stay open after this call,
// since the child exits as soon as that input ends.
std::error_code host_config_write(const HostConfig& config, int fd) {
  std::string line = host_config_json(config);
  line += '\n';
  return platform::write_all(fd, line);
}

// The folder travels inside a JSON line that the child refuses unless it is valid UTF-8, so a path
// with other bytes is turned down here, before anything is sent.
base::Result<HostConfig, std::string> host_config_from(const core::ChingMuSettings& settings,
                                                       const std::vector<std::uint32_t>& prop_ids,
                                                       const std::filesystem::path& data_dir,
                                                       const std::vector<std::uint32_t>& raw_humans) {
  const std::string& dir = data_dir.native();
  if (!base::utf8_valid(dir)) return base::unexpected(std::string("data folder path is not UTF-8"));
  return HostConfig{settings, prop_ids, dir, raw_humans};
}

// ---- Wire ----------------------------------------------------------------------------------------

void wire_write_json(const Wire& message, std::string& out) {
  // Text is appended to what out already holds. The child's Output relies on this to collect
  // several messages in one buffer.
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key(kWireKinds[message.index()]);
  // The last branch takes whatever type is left, so a new alternative needs its own branch here, a
  // name in kWireKinds and a case in wire_parse.
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, WireBody>) {
          kWireBody.write(w, m);
        } else if constexpr (std::is_same_v<M, WireProp>) {
          kWireProp.write(w, m);
        } else if constexpr (std::is_same_v<M, WireRaw>) {
          kWireRaw.write(w, m);
        } else if constexpr (std::is_same_v<M, WireDiscovered>) {
          kWireDiscovered.write(w, m);
        } else {
          kWireStatus.write(w, m);
        }
      },
      message);
  w.end_object();
}

std::string wire_to_json(const Wire& message) {
  std::string out;
  wire_write_json(message, out);
  return out;
}

// Reads exactly one message. An unknown kind, a kind without fields or text after the closing
// brace gives an error and no partial message.
base::Result<Wire, json::ReadError> wire_parse(std::string_view line) {
  json::ReadOptions options;
  // A bone value such as 1e39 therefore does not fail the line: wire_body_pose leaves out that
  // bone and keeps the others.
  options.f32_overflow = json::F32Overflow::Infinity;  // a value too large for 32 bits is an infinity
  json::TextReader r(line, options);
  Wire out;
  // Reads into a fresh value and moves it to out only on success.
  auto read_as = [&r, &out](const auto& codec) {
    typename std::decay_t<decltype(codec)>::value_type m{};
    if (!codec.read(r, m)) return false;
    out = std::move(m);
    return true;
  };
  const bool ok = json::read_tagged(r, kWireKinds, [&](std::size_t idx, bool has_payload) {
    // Every kind carries fields: a bare name is no message.
    if (!has_payload) return r.fail("invalid type: unit variant, expected struct variant");
    switch (idx) {
      case 0:
        return read_as(kWireBody);
      case 1:
        return read_as(kWireProp);
      case 2:
        return read_as(kWireRaw);
      case 3:
        return read_as(kWireDiscovered);
      default:
        return read_as(kWireStatus);
    }
  });
  if (!ok || !r.end()) {
    r.settle_position();
    return base::unexpected(r.error());
  }
  return out;
}

// An empty result means the event has no wire form, and forward then sends nothing for it. The
// receive time of a pose or prop is not carried; wire_to_event stamps the reader's own. A pose
// event without a pose still becomes a body, with no bones.
std::optional<Wire> wire_from_event(const SourceEvent& event) {
  if (const auto* p = std::get_if<ev::Pose>(&event)) {
    WireBody body;
    body.id = p->source.id;
    if (p->pose) {
      body.bones.reserve(static_cast<std::size_t>(std::popcount(p->pose->mask)));
      // Visits the set bits from the lowest up, as m &= m - 1 clears the lowest one: a mask of
      // 0b1010 gives bone 1, then bone 3.
      for (std::uint64_t m = p->pose->mask; m != 0; m &= m - 1) {
        const int b = std::countr_zero(m);
        // Bits come in rising order, so once one lies past the last bone the rest do too.
        if (b >= static_cast<int>(vmc::kHumanBoneCount)) break;
        const vmc::BonePose& bp = p->pose->bones[static_cast<std::size_t>(b)];
        const std::array<float, 7> v{bp.px, bp.py, bp.pz, bp.rx, bp.ry, bp.rz, bp.rw};
        // One bad value drops the whole bone, which the reader then sees as absent from the pose.
        if (finite7(v)) body.bones.emplace_back(static_cast<std::uint8_t>(b), v);
      }
    }
    return Wire(std::move(body));
  }
  if (const auto* p = std::get_if<ev::Prop>(&event)) {
    return Wire(WireProp{p->prop.id,
                         {p->position.x, p->position.y, p->position.z},
                         {p->rotation.x, p->rotation.y, p->rotation.z, p->rotation.w},
                         p->tracked});
  }
  if (const auto* s = std::get_if<ev::Status>(&event)) return Wire(WireStatus{s->state, s->detail});
  if (const auto* d = std::get_if<ev::Discovered>(&event)) return Wire(WireDiscovered{d->kind, d->items});
  return std::nullopt;
}

Wire wire_from_raw(const RigwiseInputFrame& frame) {
  return Wire(WireRaw{frame.human, frame.tc, std::vector<double>(frame.pos.begin(), frame.pos.end()),
                      std::vector<double>(frame.quat.begin(), frame.quat.end()),
                      std::vector<std::int32_t>(frame.det.begin(), frame.det.end()), frame.number, frame.skipped,
                      frame.poll_hz, frame.capture_hz});
}

// Moves the items or the status texts out of the message, so the caller must not use them
// afterwards.
std::optional<SourceEvent> wire_to_event(Wire&& message, base::MonoTime received) {
  switch (message.index()) {
    case 0: {
      auto& body = std::get<WireBody>(message);
      auto pose = std::make_unique<vmc::HumanoidPose>();
      wire_body_pose(body, *pose);
      return SourceEvent(ev::Pose{std::move(pose), PropSourceId{SourceBackend::Chingmu, body.id}, received});
    }
    case 1: {
      const auto& p = std::get<WireProp>(message);
      // Starts out untracked and gains a position and its tracked flag only when the position is
      // finite. A bad rotation alone costs just the rotation: the prop stays tracked, with the
      // default one.
      ev::Prop prop{received, core::Quat{}, core::Vec3{}, false, PropSourceId{SourceBackend::Chingmu, p.id}};
      // As the source sends a prop it cannot place: untracked, at the origin.
      if (all_finite(p.p)) {
        prop.position = core::Vec3{p.p[0], p.p[1], p.p[2]};
        prop.tracked = p.tracked;
        if (all_finite(p.q)) prop.rotation = core::Quat{p.q[0], p.q[1], p.q[2], p.q[3]};
      }
      return SourceEvent(std::move(prop));
    }
    // A raw frame has no event form. The message is left untouched here, so the caller can still
    // take the WireRaw out of it.
    case 2:
      return std::nullopt;
    case 3: {
      auto& d = std::get<WireDiscovered>(message);
      return SourceEvent(ev::Discovered{std::move(d.items), kSourceChingmu, d.kind});
    }
    default: {
      auto& s = std::get<WireStatus>(message);
      return SourceEvent(ev::Status{std::move(s.detail), std::move(s.state), kSourceChingmu});
    }
  }
}

// Starts from an empty pose, so nothing of the caller's previous frame survives. Bones end up in
// the mask only when their last pair is finite.
void wire_body_pose(const WireBody& body, vmc::HumanoidPose& pose) {
  pose = vmc::HumanoidPose{};
  for (const WireBone& b : body.bones) {
    // An index read from the wire can be as high as 255; this keeps it inside the bones array and
    // the 64-bit mask.
    if (b.first >= vmc::kHumanBoneCount) continue;
    const auto bone = static_cast<vmc::HumanBone>(b.first);
    const std::array<float, 7>& v = b.second;
    if (!finite7(v)) {
      // A later pair replaces an earlier one, a bad one too.
      pose.bones[b.first] = vmc::BonePose{};
      pose.clear(bone);
      continue;
    }
    vmc::BonePose& bp = pose.bones[b.first];
    bp.px = v[0];
    bp.py = v[1];
    bp.pz = v[2];
    bp.rx = v[3];
    bp.ry = v[4];
    bp.rz = v[5];
    bp.rw = v[6];
    // The one must be 64 bits wide, since bone indices go beyond 31.
    pose.mask |= std::uint64_t{1} << b.first;
  }
}

}  // namespace plimo::sources::chingmu
