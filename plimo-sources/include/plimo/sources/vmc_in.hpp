#pragma once
// VMC input: one UDP listener per configured port, each on its own "plimo-src-vmc_in" thread.
// Bone messages build up a pose; a frame is complete when a bone comes again within it or when
// 1 ms passes without a bone message, and goes out as one Pose event (subject = listener id).
// "/VMC/Ext/Root/Pos" moves the hips of every pose sent; blendshape values go out as a Face event
// (slot = listener id + 10000) at each "/VMC/Ext/Blend/Apply".
//
// Anyone can send to the port, so one datagram gives at most two poses (the frames it starts)
// and two faces: further frame ends in it are dropped (the values they carry still apply) and
// counted. The
// count, with the events the source's share of the frames channel refused, shows in the
// listener's status detail.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/face.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/sources/events.hpp"
#include "plimo/sources/supervise.hpp"

namespace plimo::sources {

inline constexpr std::uint32_t kVmcInFaceSlotBase = 10000;
inline constexpr std::chrono::milliseconds kVmcInFrameGap{1};  // receive wait while a pose is pending
inline constexpr std::chrono::seconds kVmcInSilence{3};
inline constexpr std::size_t kReceiveBufferBytes = 65536;
// Pose frames one datagram may start, and faces it may send: a bundle of two whole frames is
// legitimate, a datagram of hundreds of repeated bones is not.
inline constexpr std::size_t kVmcInMaxFramesPerDatagram = 2;
// How often a changed count of dropped frames is shown at most.
inline constexpr std::chrono::seconds kVmcInDropReportPeriod{1};

struct RootTransform {
  core::Quat rotation;  // unit length
  core::Vec3 position;
};

// Everything one listener run knows; made afresh at every run start.
struct VmcInState {
  explicit VmcInState(std::uint32_t listener_id)
      : source{SourceBackend::VmcIn, listener_id}, face_slot(listener_id + kVmcInFaceSlotBase) {}

  vmc::HumanoidPose pose;  // latest value of every bone seen this run; bones never leave it
  RootTransform root;
  core::FaceFrame face;
  std::uint64_t seen = 0;     // bones written since the last pose went out
  bool pending = false;       // the pose holds data not sent yet
  MonoTime frame_at{};        // arrival of the last bone written to the pending pose
  std::uint64_t dropped = 0;  // frame ends over the per-datagram limit
  // Bone values no pose can use, counted per message: a bone of ours or a root whose values are
  // missing or not finite as 32-bit floats (whatever number type they came in), a rotation of
  // no length, a position beyond core::kCaptureReachMetres; and per pose sent, hips that the
  // root transform put beyond it.
  std::uint64_t dropped_bones = 0;
  std::optional<MonoTime> last_data;
  PropSourceId source;
  std::uint32_t face_slot;
  MonoTime arrival{};  // of the datagram being walked
};

// Applies every message of one datagram (bundles nested up to 8 deep). Gives the first error;
// what came before it stays applied. Poses and faces completed on the way go to `sink`.
base::Status<osc::OscError> vmc_in_walk_packet(osc::ByteView bytes, VmcInState& state, EventSink& sink,
                                               std::size_t depth = 0);

// One datagram arrived at `now`: a pending pose whose last bone came a whole gap ago goes out
// first (datagrams without its bones must not hold it back), then the datagram is walked.
base::Status<osc::OscError> vmc_in_receive(osc::ByteView bytes, MonoTime now, VmcInState& state, EventSink& sink);

// Sends the pending pose, stamped `now`, and starts a new frame.
void vmc_in_flush(VmcInState& state, EventSink& sink, MonoTime now);

// The status detail of a listener that receives: "{name}: 받는 중", and the frames and bones
// dropped.
std::string vmc_in_receiving_detail(const std::string& name, std::uint64_t dropped, std::uint64_t dropped_bones = 0);

// Sends a copy of `pose` with the root transform put into the hips and every bone with a value
// no pose can use left out; also when no bone is left. True when the hips were left out only
// because of the root transform (a root far beyond the capture reach).
bool send_humanoid_pose(EventSink& sink, PropSourceId source, const vmc::HumanoidPose& pose, const RootTransform& root,
                        MonoTime time);

// One run of a listener: bind, then receive until stopped (Finished), a bind failure (Finished,
// the Error stays on display) or a receive failure (Restart).
RunOutcome vmc_in_run(SourceContext& ctx, const core::VmcInListener& listener, base::Clock& clock);

// The Discovered list of the listeners (Subjects, vmc_in), sent on `events`.
void announce_vmc_in_listeners(const std::vector<core::VmcInListener>& listeners, EventSender& events);

// How long a new listener waits at most for the one that had its port to let it go. A stopped
// listener lets go within a poll period; the bound is only a guard against one that never ends,
// so it is long: a listener that gave up early would fail to bind and stay failed, though the
// port came free a moment later.
inline constexpr std::chrono::seconds kVmcInPortHandoverWait{30};

// One supervised listener thread. When `port_free` is given, the first bind waits until it is
// true (a listener stopped a moment ago still holds the port) or kVmcInPortHandoverWait has
// passed, whichever comes first; a stop ends the wait.
SourceHandle spawn_vmc_in_listener(const core::VmcInListener& listener, EventSender events,
                                   std::function<bool()> port_free = {}, base::Clock& clock = base::system_clock());

// Sends the Discovered list of the listeners, then starts one supervised thread per listener;
// one handle per listener, in list order.
std::vector<SourceHandle> spawn_vmc_in_source(const std::vector<core::VmcInListener>& listeners, EventSender events,
                                              base::Clock& clock = base::system_clock());

}  // namespace plimo::sources
