// Feeds the engine's event handling with arbitrary poses, face values, finger joints, props and
// source reports, and reconfigures it now and then: whatever arrives, nothing may crash, every
// datagram must stay a well-formed OSC bundle, and no non-finite value may reach the wire.
#include <sys/socket.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "engine/process.hpp"
#include "engine/publish.hpp"
#include "engine/reconfigure.hpp"

using namespace plimo;
using namespace plimo::core;

namespace {

// Each input is spent as a stream: a fixed prefix fills settings and a two-actor scene, and the
// remaining bytes become timed events pushed straight into the engine state. That state is new for
// each input, while the receiving peer and the VMC sender are static and carried from one input to
// the next. Both actors, the VRChat output and the prop output target the peer's loopback port, so
// sent datagrams queue in its socket until the final check drains them.
struct Bytes {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t u8() {
    // Spent input reads as zero, so an event begun on the last bytes is still completed, with zero
    // fields.
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    // Big-endian: 00 00 01 02 gives 258, while a lone last byte 01 gives 0x01000000 because the
    // missing bytes count as zero.
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  float f32() {
    const std::uint32_t bits = u32();
    float f;
    // Copying the bits makes NaN and the infinities reachable: 7F C0 00 00 becomes a NaN.
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // Each time is drawn independently within 5 s after base, so events may go back in time but
  // never before started_at.
  MonoTime time(MonoTime base) { return base + std::chrono::microseconds(u32() % 5'000'000); }
};

// Checks every datagram the engine sends: a bundle whose messages all parse and hold only finite
// floats.
struct CheckingPeer {
  platform::UdpSocket socket;
  platform::SocketAddr addr;
  CheckingPeer() {
    auto bound = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    socket = std::move(*bound);
    (void)socket.set_recv_buffer(4 << 20);
    // Port 0 let the system choose a port; the outputs need the real one.
    addr = *socket.local_addr();
  }
  void check_all() {
    // Larger than the biggest UDP payload, so no datagram is cut short and mistaken for a
    // malformed one.
    std::vector<std::uint8_t> buf(70000);
    while (auto r = try_recv(buf)) {
      auto st = osc::osc_walk(osc::ByteView(buf.data(), *r), [](const osc::OscMessage& m) {
        osc::OscArgReader args(m);
        // An empty optional ends the arguments; a filled one without a value is an argument that
        // failed to parse.
        while (auto a = osc::osc_next_arg(args)) {
          if (!a->has_value()) __builtin_trap();
          if (const auto* f = std::get_if<osc::OscFloat>(&**a); f != nullptr && !std::isfinite(f->v)) __builtin_trap();
        }
      });
      if (!st) __builtin_trap();
    }
  }
  std::optional<std::size_t> try_recv(std::vector<std::uint8_t>& buf) {
    // Never blocks: an empty queue gives -1, which ends the drain in check_all.
    const ssize_t n = ::recv(socket.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CheckingPeer peer;
  static vmc::VmcSender sender = [] {
    auto opened = vmc::vmc_socket_open(platform::SocketAddr::v4_loopback(0));
    return std::move(*opened);
  }();
  Bytes in{data, size};

  EngineState state;
  // The static sender is moved-from until the end of the run, so a return in between would leave
  // the next input without it.
  state.vmc = std::move(sender);
  const MonoTime base = MonoTime{} + std::chrono::hours(1);
  state.started_at = base;
  auto settings = std::make_shared<Settings>();
  settings->output.mirror = (in.u8() & 1) != 0;
  // Ranges from 512 to 512 + 255 * 8 = 2552.
  settings->output.max_datagram = 512 + in.u8() * 8;
  settings->output.max_body_rate = static_cast<float>(in.u8());
  settings->fingers.default_model.clear();
  settings->vrchat.enabled = true;
  settings->vrchat.host = "127.0.0.1";
  settings->vrchat.port = peer.addr.port();
  settings->vrchat.actor = 1;
  settings->props.enabled = true;
  settings->props.outputs = {OutputTarget{"127.0.0.1", peer.addr.port()}};
  PropConfig prop;
  prop.name = std::string(in.u8(), 'p');
  prop.source = PropSourceId{SourceBackend::Optitrack, 1};
  settings->props.props = {prop};
  auto scene = std::make_shared<Scene>();
  for (std::uint32_t id = 1; id <= 2; ++id) {
    Actor a = actor_default();
    a.id = id;
    a.body = BodySource{SourceBackend::VmcIn, 1, ""};
    a.face = 5;
    a.fingers = 3;
    a.finger_amplify = in.f32();
    a.face_amplify = in.f32();
    a.outputs = {OutputTarget{"127.0.0.1", peer.addr.port()}};
    scene->actors.push_back(a);
  }
  engine_reconfigure(state, cmd::Reconfigure{settings, scene, {}});

  while (in.n > 0) {
    // Reading the time takes at least one byte, so the loop always ends.
    const MonoTime t = in.time(base);
    switch (in.u8() % 7) {
      case 0: {
        events::ev::Pose e;
        e.pose = std::make_unique<vmc::HumanoidPose>();
        // Any of the 64 bits may be set, including those past the last bone.
        e.pose->mask = (std::uint64_t{in.u32()} << 32) | in.u32();
        for (auto& b : e.pose->bones)
          b = vmc::BonePose{in.f32(), in.f32(), in.f32(), in.f32(), in.f32(), in.f32(), in.f32()};
        // Only id 1 matches the actors' body source; 0 is a source neither of them uses.
        e.source = {SourceBackend::VmcIn, static_cast<std::uint32_t>(in.u8() % 2)};
        e.received = t;
        engine_process_frame(state, std::move(e));
        break;
      }
      case 1: {
        events::ev::Face e;
        for (auto& v : e.frame.values) v = in.f32();
        e.slot = 5;
        e.received = t;
        engine_process_frame(state, std::move(e));
        break;
      }
      case 2: {
        events::ev::Fingers e;
        auto joints = std::make_unique<events::FingerJoints>();
        for (auto& j : *joints) j = vmc::BonePose{in.f32(), in.f32(), in.f32(), in.f32(), in.f32(), in.f32(), in.f32()};
        e.frame = std::move(joints);
        // Performer 3 is the one both actors name for their fingers.
        e.performer = (in.u8() & 1) ? 3 : events::kRigwisePerformerBase + 1;
        e.hand = in.u8();
        e.received = t;
        engine_process_frame(state, std::move(e));
        break;
      }
      case 3: {
        events::ev::Prop e;
        e.rotation = Quat{in.f32(), in.f32(), in.f32(), in.f32()};
        e.position = Vec3{in.f32(), in.f32(), in.f32()};
        e.tracked = (in.u8() & 1) != 0;
        e.prop = PropSourceId{SourceBackend::Optitrack, static_cast<std::uint32_t>(in.u8() % 2)};
        e.received = t;
        engine_process_frame(state, std::move(e));
        break;
      }
      case 4: {
        events::ev::Discovered e;
        e.kind = events::DiscoveryKind::subjects(SourceBackend::VmcIn);
        e.source = events::kSourceVmcIn;
        e.items.push_back(events::Discovered{in.u32(), std::string(in.u8() % 4, 'a'), {}});
        engine_process_frame(state, std::move(e));
        break;
      }
      case 5:
        engine_set_output_paused(state, (in.u8() & 1) != 0);
        break;
      default:
        status_publish(state, t);
        live_preview_publish(state, t);
        break;
    }
  }
  // Hands the socket back for the next input.
  sender = std::move(state.vmc);
  // Also empties the queue, so the next input starts without these datagrams.
  peer.check_all();
  return 0;
}
