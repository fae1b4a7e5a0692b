#pragma once
// OptiTrack Motive over NatNet (UDP). The client ("plimo-src-optitrack") asks the server for
// its identity and model definitions from a command socket and keeps a unicast stream alive;
// "plimo-natnet-data" receives on the data port. Every datagram goes through
// natnet_handle_packet, which reads it in the layout of the server's NatNet version and turns
// rigid bodies into Prop events and skeletons into Pose events (bones mapped onto the humanoid
// through a SegmentSkeleton).
//
// Everything read comes from the network: every read is checked against the datagram, counts
// are capped, and what a datagram makes the reader keep is bounded by its size. Frames are
// read into storage reused from frame to frame; once the definitions are in, a frame costs one
// allocation per Pose sent (the event's own pose block) and nothing else.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/sources/events.hpp"
#include "plimo/sources/segment_map.hpp"
#include "plimo/sources/supervise.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::sources {

using NatNetBytes = std::span<const std::uint8_t>;

// ---- Wire ---------------------------------------------------------------------------------------

inline constexpr std::uint16_t kNatNetConnect = 0;
inline constexpr std::uint16_t kNatNetServerInfo = 1;
inline constexpr std::uint16_t kNatNetModelDefsRequest = 4;
inline constexpr std::uint16_t kNatNetModelDefs = 5;
inline constexpr std::uint16_t kNatNetFrameOfData = 7;
inline constexpr std::uint16_t kNatNetKeepAlive = 10;

inline constexpr std::size_t kNatNetConnectSize = 277;
inline constexpr std::size_t kNatNetServerInfoMinSize = 268;  // whole datagram, header included
inline constexpr std::size_t kNatNetServerNameBytes = 256;
inline constexpr std::size_t kNatNetBufferBytes = 64 * 1024;

// Caps on the counts a datagram may declare; larger ones fail with BadCount.
inline constexpr std::uint32_t kNatNetMaxDefinitions = 100000;
inline constexpr std::uint32_t kNatNetMaxMarkerSets = 100000;
inline constexpr std::uint32_t kNatNetMaxMarkers = 1000000;  // in a marker set, and other markers
inline constexpr std::uint32_t kNatNetMaxRigidBodies = 100000;
inline constexpr std::uint32_t kNatNetMaxSkeletons = 10000;
inline constexpr std::uint32_t kNatNetMaxBones = 10000;     // per skeleton
inline constexpr std::uint32_t kNatNetMaxChannels = 10000;  // force plate and device channels
inline constexpr std::uint32_t kNatNetMaxAssetBodies = 10000;
inline constexpr std::uint32_t kNatNetMaxDescMarkers = 100000;  // rigid body description, asset markers
inline constexpr std::uint32_t kNatNetMaxFrameBodyMarkers = 10000;
// Bone ids below this are looked up in a table per skeleton; a skeleton with a larger id uses
// a sorted list instead.
inline constexpr std::int32_t kNatNetBoneTableIds = 1024;  // a frame rigid body of NatNet 1 and 2

// The 277-byte connect request ("Ping", no client version announced) and the two 4-byte ones.
std::array<std::uint8_t, kNatNetConnectSize> natnet_connect_request();
std::array<std::uint8_t, 4> natnet_model_defs_request();
std::array<std::uint8_t, 4> natnet_keep_alive_request();

// 4.1 and later send a size before each definition and block sizes in frames.
constexpr bool natnet_sized(std::uint8_t major, std::uint8_t minor) { return major > 4 || (major == 4 && minor >= 1); }

// ---- Readers ------------------------------------------------------------------------------------

struct NatNetParseError {
  enum class Kind : std::uint8_t { Truncated, BadCount, UnknownDefinitionType };
  Kind kind = Kind::Truncated;
  std::int32_t value = 0;  // the count or size (BadCount), the type (UnknownDefinitionType)

  static NatNetParseError truncated() { return {Kind::Truncated, 0}; }
  static NatNetParseError bad_count(std::int32_t v) { return {Kind::BadCount, v}; }
  static NatNetParseError unknown_type(std::int32_t v) { return {Kind::UnknownDefinitionType, v}; }
  // "데이터가 잘렸어요", "개수가 이상해요 ({})", "알 수 없는 정의 타입 {}".
  std::string text() const;
  friend bool operator==(const NatNetParseError&, const NatNetParseError&) = default;
};

struct NatNetBoneDef {
  std::string name;
  std::int32_t id = 0;
  std::int32_t parent_id = 0;
  float x = 0, y = 0, z = 0;  // rest position relative to the parent
};

struct NatNetSkeletonDef {
  std::string name;
  std::int32_t id = 0;
  std::vector<NatNetBoneDef> bones;
};

struct NatNetRigidBodyDef {
  std::int32_t id = 0;
  std::string name;
};

struct NatNetModelDefs {
  std::vector<NatNetSkeletonDef> skeletons;
  std::vector<NatNetRigidBodyDef> rigid_bodies;
};

// Equal as the stream sees them: ids, names, parents and offsets (a NaN offset never agrees).
bool natnet_model_defs_equal(const NatNetModelDefs& a, const NatNetModelDefs& b);

struct NatNetRigidBody {
  std::int32_t id = 0;
  float x = 0, y = 0, z = 0;
  float qx = 0, qy = 0, qz = 0, qw = 1;
  bool tracked = true;
};

// A skeleton of a frame: its bones are frame.skeleton_bones[first, first + count).
struct NatNetSkeletonData {
  std::int32_t id = 0;
  std::size_t first = 0;
  std::size_t count = 0;
};

// One frame of data. The lists are cleared and refilled by each parse, keeping their storage.
struct NatNetFrame {
  std::int32_t number = 0;
  std::vector<NatNetRigidBody> rigid_bodies;
  std::vector<NatNetSkeletonData> skeletons;
  std::vector<NatNetRigidBody> skeleton_bones;

  std::span<const NatNetRigidBody> bones_of(const NatNetSkeletonData& s) const {
    if (s.first > skeleton_bones.size() || s.count > skeleton_bones.size() - s.first) return {};
    return std::span<const NatNetRigidBody>(skeleton_bones).subspan(s.first, s.count);
  }
};

// Model definitions (the payload after the 4-byte header) in the layout of NatNet major.minor.
// An unsized reply that breaks off after some skeletons or rigid bodies gives what was read
// (logged at debug level).
base::Result<NatNetModelDefs, NatNetParseError> natnet_parse_model_defs(NatNetBytes payload, std::uint8_t major,
                                                                        std::uint8_t minor);

// A frame of data (payload after the header) into `out`; what follows the skeletons is not read.
// On failure `out` holds whatever was read and must not be used.
base::Status<NatNetParseError> natnet_parse_frame(NatNetBytes payload, std::uint8_t major, std::uint8_t minor,
                                                  NatNetFrame& out);

// ---- Skeletons ----------------------------------------------------------------------------------

enum class NatNetBoneMode : std::uint8_t { Undecided, Local, Global };

// One skeleton definition with its humanoid mapping and the bones of the latest frames.
struct NatNetSkeleton {
  std::string name;
  std::vector<std::pair<std::int32_t, std::size_t>> bone_ids;  // sorted by id; a repeated id finds the later bone
  std::vector<std::int32_t> bone_table;                        // the same by id when all ids are small: index or -1
  std::vector<std::optional<std::size_t>> parents;
  std::vector<std::array<float, 3>> offsets;
  SegmentSkeleton skeleton;
  std::vector<vmc::BonePose> transforms;                // parent-relative, identity at the start
  std::vector<std::uint8_t> present;                    // received (and valid) in the latest frame
  std::vector<vmc::BonePose> world;                     // scratch of the solve
  std::vector<vmc::BonePose> received;                  // global mode: the last world transform received per bone
  vmc::HumanoidPose pose;                               // scratch of the solve
  std::vector<std::optional<vmc::BonePose>> converted;  // scratch: the frame's bones, none where refused
  NatNetBoneMode mode = NatNetBoneMode::Undecided;

  std::optional<std::size_t> bone_index(std::int32_t id) const {
    if (id >= 0 && static_cast<std::size_t>(id) < bone_table.size()) {
      const std::int32_t i = bone_table[static_cast<std::size_t>(id)];
      return i < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(i));
    }
    return bone_table.empty() ? bone_index_sorted(id) : std::nullopt;
  }
  std::optional<std::size_t> bone_index_sorted(std::int32_t id) const;
};

// A new skeleton map from the definitions: a later definition with the same id replaces an
// earlier one.
std::map<std::int32_t, NatNetSkeleton> natnet_build_skeletons(const std::vector<NatNetSkeletonDef>& defs, bool fingers);

// NatNet's right-handed axes to ours: position (-x, y, z); rotation (qx, -qy, -qz, qw)
// normalised in double precision. None when the bone is refused by the rule every capture input
// shares (core::capture_bone_pose: a rotation of no length, a value not finite, a position beyond
// the capture reach).
std::optional<vmc::BonePose> natnet_convert(const NatNetRigidBody& body);

// ---- Client state and packet handling ----------------------------------------------------------

// What one run of the client knows, shared by its two threads behind `mu`.
struct NatNetState {
  std::mutex mu;
  NatNetModelDefs defs;
  std::optional<base::MonoTime> defs_at;        // the last definitions reply handled
  std::optional<base::MonoTime> last_frame_at;  // the last frame accepted
  std::uint64_t late_frames = 0;
  std::uint64_t frame_errors = 0;
  // Skeleton bones and rigid bodies refused for their values (natnet_convert), over the run.
  std::uint64_t dropped_bones = 0;
  std::uint64_t dropped_bodies = 0;
  std::int32_t last_frame_number = 0;
  std::map<std::int32_t, NatNetSkeleton> skeletons;
  bool version_known = false;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  bool definitions_missing = false;  // a frame named a skeleton without a definition
  // The last skeleton a frame named without a definition since the last definitions reply.
  std::optional<std::int32_t> undefined_skeleton;
  // Named by frames before the last definitions reply, yet not defined by it.
  std::optional<std::int32_t> lacking_skeleton;
  std::optional<base::MonoTime> handshake_renewed_at;  // the last time that made us ask afresh
  NatNetFrame frame;                                   // reused by every frame
};

// Frames up to this much older than the last accepted one are late while it is recent.
inline constexpr std::int64_t kNatNetLateWindow = 240;
inline constexpr std::chrono::seconds kNatNetLateAge{1};

// Who sent a datagram: the server's own command address (its IP and command port), or anyone
// else, which includes everything on the data port. Only the server may tell us its version: the
// version decides the layout every later datagram is read in.
enum class NatNetSender : std::uint8_t { Server, Other };

// Handles one datagram that arrived at `now`: server info (from the server only), model
// definitions and frames of data; everything else is ignored. Locks `state` (held while events
// are sent). When frames go on naming a skeleton that the last definitions reply left without a
// definition, the version is forgotten so the client shakes hands afresh (at most once per
// kNatNetHandshakeRenewInterval).
void natnet_handle_packet(EventSink& sink, NatNetBytes datagram, NatNetState& state, bool fingers, base::MonoTime now,
                          NatNetSender from);

// The Prop and Pose events of one accepted frame, stamped `now`. `state.mu` must be held.
void natnet_frame_output(const NatNetFrame& frame, base::MonoTime now, NatNetState& state, EventSink& sink);

// The Discovered lists: skeletons ("본 {}개" mapped bones) and rigid bodies, definition order.
std::pair<std::vector<Discovered>, std::vector<Discovered>> natnet_discovered(NatNetState& state);

// ---- Client -------------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kNatNetConnectInterval{1};
inline constexpr std::chrono::seconds kNatNetKeepAliveInterval{1};
inline constexpr std::chrono::seconds kNatNetDefsRetryInterval{2};
inline constexpr std::chrono::seconds kNatNetDefsRefreshInterval{30};
// A server that keeps answering definitions without the skeletons it streams is asked afresh
// no more often than the definitions are refreshed anyway.
inline constexpr std::chrono::seconds kNatNetHandshakeRenewInterval = kNatNetDefsRefreshInterval;
inline constexpr std::chrono::seconds kNatNetPublishInterval{1};
inline constexpr std::chrono::seconds kNatNetFrameRecent{2};
inline constexpr std::chrono::seconds kNatNetSilentAfter{5};
inline constexpr std::chrono::milliseconds kNatNetReceiveErrorPause{50};
inline constexpr int kNatNetDataBufferBytes = 4 * 1024 * 1024;

inline constexpr std::string_view kNatNetDataThread = "plimo-natnet-data";

// New counts of refused bones show in the status at most this often.
inline constexpr std::chrono::seconds kNatNetDropReportPeriod{1};

// The status detail while frames flow: "<ip> (unicast|multicast)", with the bones and rigid
// bodies refused for their values so far: "<ip> (unicast, 버린 본 {n}개, 버린 리지드 바디 {m}개)".
std::string natnet_streaming_detail(std::string_view ip, bool multicast, std::uint64_t dropped_bones,
                                    std::uint64_t dropped_bodies);

// The multicast group as configured (trimmed, an IPv4 literal of under 16 bytes), or none.
std::optional<platform::SocketAddr> natnet_multicast_group(std::string_view text);

// One run of the client (see the header comment): finishes for good after an invalid server
// address, a command socket failure or a multicast data socket failure (the Error stays on
// display) and when the stop flag is seen; asks for a restart when the data thread died.
RunOutcome natnet_client_run(SourceContext& ctx, const core::OptiTrackSettings& settings, base::Clock& clock);

// Body of "plimo-natnet-data": receives on `socket` until the stop flag is set or `running` is
// cleared. With `only_from`, datagrams from any other IP are dropped (unicast: nobody but the
// server streams to us); without, any sender counts (a multicast stream reaches us from
// whichever interface address the server sends on). Server info is never taken here.
void natnet_data_thread(SourceContext ctx, platform::UdpSocket& socket, const std::atomic<bool>& running,
                        NatNetState& state, bool fingers, const std::optional<platform::SocketAddr>& only_from,
                        base::Clock& clock);

// "plimo-src-optitrack" running natnet_client_run under run_supervised with a copy of
// `settings`. `clock` must outlive the thread.
SourceHandle spawn_optitrack_source(const core::OptiTrackSettings& settings, EventSender events,
                                    base::Clock& clock = base::system_clock());

}  // namespace plimo::sources
