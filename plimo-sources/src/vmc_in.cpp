#include "plimo/sources/vmc_in.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "plimo/platform/udp_receiver.hpp"
#include "plimo/sources/udp_errors.hpp"
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/decode.hpp"
#include "plimo/vmc/sender.hpp"

namespace plimo::sources {

namespace {

using core::Quat;
using core::Vec3;

// The rotation by the rule every capture input shares (core::capture_rotation).
bool unit_rotation(const vmc::VmcPose& p, Quat& out) {
  const auto q = core::capture_rotation(p.rx, p.ry, p.rz, p.rw);
  if (!q) return false;
  out = *q;
  return true;
}

// Hamilton product a x b.
Quat mul(const Quat& a, const Quat& b) {
  return Quat{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
              a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Quat normalised(const Quat& q) {
  const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return Quat{q.x / len, q.y / len, q.z / len, q.w / len};
}

Vec3 rotate(const Quat& q, const Vec3& v) {
  const Vec3 t{2 * (q.y * v.z - q.z * v.y), 2 * (q.z * v.x - q.x * v.z), 2 * (q.x * v.y - q.y * v.x)};
  return Vec3{v.x + q.w * t.x + (q.y * t.z - q.z * t.y), v.y + q.w * t.y + (q.z * t.x - q.x * t.z),
              v.z + q.w * t.z + (q.x * t.y - q.y * t.x)};
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

constexpr std::uint8_t kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};

// Nearly every message of a VMC stream is a bone pose: this head, then a name and seven 32-bit
// floats. Such messages are read straight from their bytes, by the decoder's rules; every other
// message goes through the OSC parser and the general decoder.
constexpr char kBoneHead[] = "/VMC/Ext/Bone/Pos\0\0\0,sfffffff\0\0";
constexpr std::size_t kBoneHeadSize = 32;
static_assert(sizeof kBoneHead == kBoneHeadSize);  // the literal's own NUL is the last pad byte

bool is_bone_head(const std::uint8_t* p) {
  // Four word compares instead of a call: this runs for every message.
  std::uint64_t a[4], b[4];
  std::memcpy(a, p, kBoneHeadSize);
  std::memcpy(b, kBoneHead, kBoneHeadSize);
  return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
}

// The arguments after kBoneHead. False when they make no bone message (a name without its NUL,
// missing floats or a non-finite value), as for the decoder; `out.bone` then still names the bone
// when the name could be read. A name that is not valid UTF-8, which the decoder refuses,
// matches no bone here either.
bool read_bone_args(osc::ByteView a, vmc::msg::BonePos& out) {
  const void* nul = std::memchr(a.data(), 0, a.size());
  if (nul == nullptr) return false;
  const std::size_t len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - a.data());
  out.name = std::string_view(reinterpret_cast<const char*>(a.data()), len);
  out.bone = vmc::human_bone_from_name(out.name).value_or(vmc::kNoBone);
  const std::size_t floats = (len & ~std::size_t{3}) + 4;
  if (floats > a.size() || a.size() - floats < 28) return false;
  const std::uint8_t* p = a.data() + floats;
  float v[7];
  for (int i = 0; i < 7; ++i) v[i] = std::bit_cast<float>(get_u32(p + 4 * i));
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  out.pose = vmc::VmcPose{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  return true;
}

// The humanoid bone a Bone/Pos message names in its first argument, whatever follows it.
vmc::HumanBone named_bone(const osc::OscMessage& m) {
  osc::OscArgReader r(m);
  osc::OscArg a;
  osc::OscError error;
  if (osc::osc_next_arg(r, a, error) != osc::OscNext::Arg) return vmc::kNoBone;
  const auto* name = std::get_if<osc::OscString>(&a);
  return name != nullptr ? vmc::human_bone_from_name(name->v).value_or(vmc::kNoBone) : vmc::kNoBone;
}

class Walker final : public osc::OscMessageHandler {
 public:
  Walker(VmcInState& state, EventSink& sink) : s_(state), sink_(sink) {}

  // A bone of ours whose values cannot be used (not finite as 32-bit floats, whatever type they
  // came in, or missing) is dropped and counted; so is a root transform that cannot be used.
  void on_bone_args(osc::ByteView args) {
    vmc::msg::BonePos b;
    b.bone = vmc::kNoBone;
    if (read_bone_args(args, b)) {
      on_bone(b);
    } else if (b.bone < vmc::kHumanBoneCount) {
      ++s_.dropped_bones;
    }
  }

  void on_message(const osc::OscMessage& m) override {
    const vmc::VmcMessage v = vmc::vmc_decode_message(m);
    if (const auto* bone = std::get_if<vmc::msg::BonePos>(&v)) {
      on_bone(*bone);
    } else if (const auto* blend = std::get_if<vmc::msg::BlendVal>(&v)) {
      on_blend(*blend);
    } else if (const auto* root = std::get_if<vmc::msg::RootPos>(&v)) {
      Quat q;
      if (unit_rotation(root->pose, q)) {
        s_.root = RootTransform{q, Vec3{root->pose.px, root->pose.py, root->pose.pz}};
      } else {
        ++s_.dropped_bones;
      }
    } else if (std::holds_alternative<vmc::msg::BlendApply>(v)) {
      if (faces_ < kVmcInMaxFramesPerDatagram) {
        ++faces_;
        sink_.send(ev::Face{s_.face, s_.arrival, s_.face_slot});
      } else {
        ++s_.dropped;
      }
    } else if (m.address == vmc::kVmcRootPos ||
               (m.address == vmc::kVmcBonePos && named_bone(m) < vmc::kHumanBoneCount)) {
      ++s_.dropped_bones;
    }
    // OK, T, trackers and every other address play no part here.
  }

 private:
  void on_bone(const vmc::msg::BonePos& b) {
    if (b.bone >= vmc::kHumanBoneCount) return;
    Quat q;
    if (!unit_rotation(b.pose, q)) {
      ++s_.dropped_bones;
      return;
    }
    // Kept as it came, like every bone, but no pose sends it on (send_humanoid_pose).
    if (!core::bone_pose_usable(vmc::BonePose{q.x, q.y, q.z, q.w, b.pose.px, b.pose.py, b.pose.pz})) ++s_.dropped_bones;
    const std::uint64_t bit = std::uint64_t{1} << b.bone;
    if ((s_.seen & bit) != 0) {
      // The same bone again: the frame before it is complete. Past the limit the frame is not
      // sent and its bones stay in the next one.
      if (started_ < kVmcInMaxFramesPerDatagram) {
        ++started_;
        if (send_humanoid_pose(sink_, s_.source, s_.pose, s_.root, s_.arrival)) ++s_.dropped_bones;
      } else {
        ++s_.dropped;
      }
      s_.seen = bit;
    } else {
      // A frame left open by an earlier datagram goes on; otherwise this one starts a frame.
      if (!s_.pending) ++started_;
      s_.seen |= bit;
    }
    s_.pose.set(b.bone, vmc::BonePose{q.x, q.y, q.z, q.w, b.pose.px, b.pose.py, b.pose.pz});
    s_.pending = true;
    s_.frame_at = s_.arrival;
  }

  void on_blend(const vmc::msg::BlendVal& b) {
    if (!std::isfinite(b.value)) return;
    const auto index = vmc::arkit_find(b.name);
    if (!index) return;
    s_.face.values[*index] = std::clamp(b.value, 0.0f, 1.0f);
  }

  VmcInState& s_;
  EventSink& sink_;
  // Frames this datagram started (each goes out once, closed here or later) and faces it sent.
  std::size_t started_ = 0;
  std::size_t faces_ = 0;
};

}  // namespace

namespace {

// The bundle rules of the OSC walk, with bone messages taken on the short path.
base::Status<osc::OscError> walk(osc::ByteView d, std::size_t depth, Walker& walker) {
  using osc::OscError;
  using osc::OscErrorKind;
  if (depth > osc::kMaxBundleDepth) return base::unexpected(OscError{OscErrorKind::TooDeep});
  const std::size_t n = d.size();
  if (n >= sizeof kBundleTag && std::memcmp(d.data(), kBundleTag, sizeof kBundleTag) == 0) {
    if (n < osc::kBundleHeaderSize) return base::unexpected(OscError{OscErrorKind::Truncated});
    std::size_t off = osc::kBundleHeaderSize;
    while (off < n) {
      if (n - off < 4) return base::unexpected(OscError{OscErrorKind::Truncated});
      const std::size_t size = get_u32(d.data() + off);
      if (size == 0 || size % 4 != 0) return base::unexpected(OscError{OscErrorKind::BadElementSize});
      off += 4;
      if (size > n - off) return base::unexpected(OscError{OscErrorKind::Truncated});
      auto st = walk(d.subspan(off, size), depth + 1, walker);
      if (!st) return st;
      off += size;
    }
    return base::Ok{};
  }
  if (n >= kBoneHeadSize && is_bone_head(d.data())) {
    walker.on_bone_args(d.subspan(kBoneHeadSize));
    return base::Ok{};
  }
  auto m = osc::osc_parse_message(d);
  if (!m) return base::unexpected(m.error());
  walker.on_message(*m);
  return base::Ok{};
}

}  // namespace

base::Status<osc::OscError> vmc_in_walk_packet(osc::ByteView bytes, VmcInState& state, EventSink& sink,
                                               std::size_t depth) {
  Walker walker(state, sink);
  return walk(bytes, depth, walker);
}

base::Status<osc::OscError> vmc_in_receive(osc::ByteView bytes, MonoTime now, VmcInState& state, EventSink& sink) {
  if (state.pending && now - state.frame_at >= kVmcInFrameGap) vmc_in_flush(state, sink, now);
  state.arrival = now;
  return vmc_in_walk_packet(bytes, state, sink);
}

void vmc_in_flush(VmcInState& state, EventSink& sink, MonoTime now) {
  if (send_humanoid_pose(sink, state.source, state.pose, state.root, now)) ++state.dropped_bones;
  state.pending = false;
  state.seen = 0;
}

std::string vmc_in_receiving_detail(const std::string& name, std::uint64_t dropped, std::uint64_t dropped_bones) {
  std::string out = name + ": 받는 중";
  std::string counts;
  if (dropped > 0) counts = "버린 프레임 " + std::to_string(dropped) + "개";
  if (dropped_bones > 0) counts += (counts.empty() ? "" : ", ") + ("버린 본 " + std::to_string(dropped_bones) + "개");
  if (!counts.empty()) out += " (" + counts + ")";
  return out;
}

bool send_humanoid_pose(EventSink& sink, PropSourceId source, const vmc::HumanoidPose& pose, const RootTransform& root,
                        MonoTime time) {
  auto out = std::make_unique<vmc::HumanoidPose>(pose);
  bool root_dropped_hips = false;
  if (out->has(vmc::bone::Hips)) {
    vmc::BonePose& hips = out->bones[vmc::bone::Hips];
    const bool usable = core::bone_pose_usable(hips);
    const Quat r = normalised(mul(root.rotation, Quat{hips.rx, hips.ry, hips.rz, hips.rw}));
    const Vec3 p = rotate(root.rotation, Vec3{hips.px, hips.py, hips.pz});
    hips = vmc::BonePose{r.x, r.y, r.z, r.w, root.position.x + p.x, root.position.y + p.y, root.position.z + p.z};
    root_dropped_hips = usable && !core::bone_pose_usable(hips);
  }
  core::humanoid_pose_drop_non_finite(*out);
  sink.send(ev::Pose{std::move(out), source, time});
  return root_dropped_hips;
}

RunOutcome vmc_in_run(SourceContext& ctx, const core::VmcInListener& listener, base::Clock& clock) {
  auto bound = platform::udp_bind_receiver(std::nullopt, listener.port);
  if (!bound) {
    source_report_status(ctx, SourceState::failed(platform::udp_bind_error_text(bound.error(), listener.port)),
                         listener.name);
    return RunOutcome::Finished;
  }
  platform::UdpSocket sock = std::move(*bound);
  source_report_status(ctx, SourceState::connected(),
                       listener.name + ": UDP " + std::to_string(listener.port) + "에서 받는 중");

  VmcInState state(listener.id);
  ContextSink sink(ctx);
  std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
  std::chrono::milliseconds timeout = platform::kReceivePollTimeout;
  // Frames dropped in this run: over the per-datagram limit, or refused by the channel share.
  const std::uint64_t refused_before = ctx.dropped();
  auto dropped = [&] { return state.dropped + (ctx.dropped() - refused_before); };
  std::uint64_t dropped_shown = 0;
  std::uint64_t bones_shown = 0;
  std::optional<MonoTime> dropped_shown_at;
  for (;;) {
    if (ctx.stopped()) return RunOutcome::Finished;
    if (state.last_data && (dropped() != dropped_shown || state.dropped_bones != bones_shown) &&
        (!dropped_shown_at || clock.now() - *dropped_shown_at >= kVmcInDropReportPeriod)) {
      dropped_shown = dropped();
      bones_shown = state.dropped_bones;
      dropped_shown_at = clock.now();
      source_report_status(ctx, SourceState::connected(),
                           vmc_in_receiving_detail(listener.name, dropped_shown, bones_shown));
    }
    // A pending pose waits at most one short gap for the rest of its frame.
    const std::chrono::milliseconds want = state.pending ? kVmcInFrameGap : platform::kReceivePollTimeout;
    if (want != timeout) {
      (void)sock.set_recv_timeout(want);
      timeout = want;
    }
    auto got = sock.recv_from(buffer);
    if (!got) {
      if (!receive_error_is_harmless(got.error())) {
        source_report_status(ctx, SourceState::failed("받기 실패: " + got.error().message), listener.name);
        return RunOutcome::Restart;
      }
      if (state.pending) {
        vmc_in_flush(state, sink, clock.now());
      } else if (state.last_data && clock.now() - *state.last_data > kVmcInSilence) {
        source_report_status(ctx, SourceState::connecting(), listener.name + ": 데이터 없음");
        state.last_data.reset();
      }
      continue;
    }
    const MonoTime now = clock.now();
    if (!state.last_data) {
      source_report_status(ctx, SourceState::connected(),
                           vmc_in_receiving_detail(listener.name, dropped_shown, bones_shown));
    }
    state.last_data = now;
    // Malformed datagrams are skipped; what they held before the fault stays applied.
    (void)vmc_in_receive(osc::ByteView(buffer.data(), got->size), now, state, sink);
  }
}

void announce_vmc_in_listeners(const std::vector<core::VmcInListener>& listeners, EventSender& events) {
  ev::Discovered list{{}, kSourceVmcIn, DiscoveryKind::subjects(SourceBackend::VmcIn)};
  for (const auto& l : listeners) list.items.push_back({l.id, l.name, "UDP " + std::to_string(l.port)});
  (void)events.send(std::move(list));
}

SourceHandle spawn_vmc_in_listener(const core::VmcInListener& listener, EventSender events,
                                   std::function<bool()> port_free, base::Clock& clock) {
  return spawn_supervised_source(
      kSourceVmcIn, std::move(events),
      [l = listener, port_free = std::move(port_free), &clock](SourceContext& ctx) mutable {
        if (port_free) {
          const auto give_up = std::chrono::steady_clock::now() + kVmcInPortHandoverWait;
          while (!port_free() && std::chrono::steady_clock::now() < give_up) {
            if (ctx.stopped()) return RunOutcome::Finished;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          port_free = nullptr;
        }
        return vmc_in_run(ctx, l, clock);
      },
      clock);
}

std::vector<SourceHandle> spawn_vmc_in_source(const std::vector<core::VmcInListener>& listeners, EventSender events,
                                              base::Clock& clock) {
  announce_vmc_in_listeners(listeners, events);
  std::vector<SourceHandle> handles;
  handles.reserve(listeners.size());
  for (const auto& l : listeners) handles.push_back(spawn_vmc_in_listener(l, events, {}, clock));
  return handles;
}

}  // namespace plimo::sources
