#pragma once
// The phone face-app source: iFacialMocap and Facemotion3D stream their 52 ARKit blendshape
// weights as text datagrams over UDP. One socket on the `face` section's listen port receives
// every phone; the source asks each phone with a known address to start streaming (again every
// 1.5 s), matches each datagram to a configured device by the sender's IP address, cleans it and
// sends one Face event per accepted packet, with the device id as its slot. Once a second it
// reports the phones it hears from (Discovered, FaceDevices). Runs on "plimo-src-face".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/face.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/sources/events.hpp"
#include "plimo/sources/supervise.hpp"

namespace plimo::sources {

// The start requests the apps expect, each alone in one datagram, without a terminator.
inline constexpr std::string_view kFacemotion3dStartText = "FACEMOTION3D_OtherStreaming";
inline constexpr std::string_view kIfacialmocapStartText = "iFacialMocap_sahuasouryya9218sauhuiayeta91555dy3719";
// iFacialMocap listens for its request on this port only.
inline constexpr std::uint16_t kIfacialmocapRequestPort = 49983;

inline constexpr std::chrono::milliseconds kFaceRequestInterval{1500};
inline constexpr std::chrono::seconds kFaceListingInterval{1};
// A sender silent this long is forgotten; a device id it took from the free list goes back.
inline constexpr std::chrono::seconds kFaceSenderTimeout{10};
// The Discovered id of a sender that feeds no device.
inline constexpr std::uint32_t kFaceNoDevice = 0xFFFFFFFF;
// Largest datagram read; anything longer is dropped unread.
inline constexpr std::size_t kFaceDatagramMax = 65536;
// Anyone on the network can send to the port. Senders that feed no device are only listed, so
// their table is capped; a new one beyond it is ignored without an entry until some go quiet.
// Senders with a device are bounded by the configured devices.
inline constexpr std::size_t kFaceMaxUnmatchedSenders = 64;

// Packets with fewer blendshapes than a device has sent before are held back until they make up
// this share of its recent packets (a moving share with this weight per packet).
inline constexpr float kFacePartialWeight = 0.05f;
inline constexpr float kFacePartialAccept = 0.2f;

// One phone, keyed by its IP address (ports do not tell phones apart).
struct FaceSenderEntry {
  std::optional<std::uint32_t> device;  // the device it feeds
  bool from_free = false;               // the device id came from the free list
  base::MonoTime last_seen{};
  std::uint64_t packets = 0;         // datagrams received and not refused
  std::uint64_t dropped = 0;         // datagrams refused as broken
  std::uint64_t dropped_logged = 0;  // `dropped` as the log last said it
  std::string_view last_reason;      // why the latest one was refused
};

// One device's processing, from the first packet that reaches it.
struct FaceDeviceStream {
  explicit FaceDeviceStream(const core::FaceProcessing& processing) : processor(processing) {}
  core::FaceFilterState processor;
  std::uint64_t max_found = 0;  // most blendshapes one packet of this device carried
  float partial_rate = 0;       // moving share of packets with fewer than max_found
  bool partial_accepted = false;
};

// A start request: the text to send and where to.
struct FaceStartRequest {
  platform::SocketAddr to;
  std::string_view text;
};

// What one run knows; made afresh at every run start. Addresses are canonical IP texts.
struct FaceAppsState {
  explicit FaceAppsState(const core::FaceSettings& settings);

  std::vector<core::FaceDevice> devices;  // the enabled ones, in settings order
  std::map<std::string, std::uint32_t> ip_devices;
  std::deque<std::uint32_t> free_ids;  // devices with no address, waiting for any phone
  std::map<std::string, FaceSenderEntry> senders;
  std::map<std::uint32_t, FaceDeviceStream> streams;
  core::FaceProcessing processing;
  std::size_t unmatched = 0;  // senders without a device
  std::uint64_t refused = 0;  // datagrams of new senders ignored while their table was full
};

// What became of one datagram.
enum class FaceDatagram : std::uint8_t {
  Sent,      // one Face event went out
  Empty,     // it named no blendshape
  Dropped,   // broken: counted in the sender's dropped
  NoDevice,  // its sender feeds no device
  Refused,   // a new sender while the table of senders without a device was full
};

// The canonical text of an IPv4 or IPv6 literal (white space around it trimmed); none when the
// text is no IP address.
std::optional<std::string> face_ip_text(std::string_view ip);

// The start requests of the devices, in list order: none for a passive device or one without
// a readable address.
std::vector<FaceStartRequest> face_start_requests(const std::vector<core::FaceDevice>& devices);

// One datagram from `sender_ip` (canonical text) arrived at `now`.
FaceDatagram face_apps_handle_datagram(FaceAppsState& state, const std::string& sender_ip,
                                       std::span<const std::uint8_t> bytes, base::MonoTime now, EventSink& sink);

// Forgets the senders silent for kFaceSenderTimeout; ids they took from the free list go back.
void face_apps_sweep(FaceAppsState& state, base::MonoTime now);

// Logs, for each sender, the packets refused since the log last named them (the first refusal
// is logged when it happens; the rest here, once a listing interval, with the running count).
void face_apps_log_drops(FaceAppsState& state);

// The Connected detail: "UDP {port}에서 받는 중", with " (커널이 버린 패킷 {n}개)" once the
// socket's receive queue overflowed.
std::string face_receiving_detail(std::uint16_t port, std::uint64_t socket_drops);

// The Discovered items, one per sender, in address order: "{id}번 기기, 패킷 {n}개", with
// ", 버린 패킷 {m}개" once packets were refused.
std::vector<Discovered> face_sender_items(const std::map<std::string, FaceSenderEntry>& senders);

// One run: bind, then ask, receive and list until stopped (Finished), a bind failure (Finished,
// the Error stays on display) or a receive failure (Restart).
RunOutcome face_apps_run(SourceContext& ctx, const core::FaceSettings& settings, base::Clock& clock);

// Starts "plimo-src-face" with a copy of the settings. `clock` must outlive the thread.
SourceHandle spawn_face_source(const core::FaceSettings& settings, EventSender events,
                               base::Clock& clock = base::system_clock());

}  // namespace plimo::sources
