/*
 * Turns face-capture datagrams from one UDP port into face events, after tying each sender address
 * to a configured device. face_apps_run owns the socket and a FaceAppsState; its single loop sends
 * start requests, publishes the sender listing and hands each datagram to
 * face_apps_handle_datagram. Sender records are kept by address but stream state by device id, so
 * a device's stream state outlasts a sender that falls silent. add_sender and face_apps_sweep
 * change the same free id list, address map and unmatched count, and must stay mirror images of
 * each other.
 */
#include "plimo/sources/face.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "plimo/base/log.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/platform/udp_receiver.hpp"
#include "plimo/sources/udp_errors.hpp"

namespace plimo::sources {

namespace {

constexpr std::string_view kLogTarget = "plimo_sources::face";
constexpr std::string_view kBrokenFormat = "형식이 깨짐";
constexpr std::string_view kBrokenPartial = "블렌드셰이프가 빠짐";

// The view points into s, so it must not outlive that string.
std::string_view trimmed(const std::string& s) { return base::unicode::trim(s); }

void log_dropped(FaceSenderEntry& sender, const std::string& ip) {
  // Marks the current count as logged; face_apps_log_drops compares the two and stays quiet until
  // more packets are dropped.
  sender.dropped_logged = sender.dropped;
  base::log_warn(kLogTarget, "face: " + ip + "에서 온 깨진 패킷 " + std::to_string(sender.dropped) + "개를 버렸어요 (" +
                                 std::string(sender.last_reason) + ")");
}

// A refused packet counts apart from the received ones. The first is logged at once, later ones
// with the listing (face_apps_log_drops), so a steady stream of them cannot flood the log.
void drop_broken(FaceSenderEntry& sender, const std::string& ip, std::string_view reason) {
  ++sender.dropped;
  // Only the latest reason is kept, so a line that reports several drops names the reason of the
  // last one.
  sender.last_reason = reason;
  if (sender.dropped == 1) log_dropped(sender, ip);
}

// The entry of a sender heard for the first time, with the device it gets; none when it gets no
// entry because the table of senders without a device is full.
FaceSenderEntry* add_sender(FaceAppsState& s, const std::string& ip) {
  FaceSenderEntry entry;
  // An address that already has a device keeps it; only an unknown one takes an id from the free
  // list.
  if (auto known = s.ip_devices.find(ip); known != s.ip_devices.end()) {
    entry.device = known->second;
  } else if (!s.free_ids.empty()) {
    // Ids go out in list order: with devices 3 and 5 free, the first unknown address gets 3 and
    // the next one 5.
    entry.device = s.free_ids.front();
    // Tells the sweep that this id was lent and has to go back to the free list.
    entry.from_free = true;
    s.free_ids.pop_front();
    base::log_info(kLogTarget, "face: " + ip + "을(를) " + std::to_string(*entry.device) + "번 기기로 연결했어요");
    s.ip_devices[ip] = *entry.device;
  } else {
    // Caps only the entries without a device, so packets from ever new addresses cannot grow the
    // map without end.
    if (s.unmatched >= kFaceMaxUnmatchedSenders) {
      // Counts packets, not addresses: a refused sender gets no entry and comes through here again
      // with its next packet. Packets 1, 1000, 2000 and so on are logged.
      const std::uint64_t n = ++s.refused;
      if (n == 1 || n % 1000 == 0) {
        base::log_warn(kLogTarget, "face: 기기 없는 주소가 너무 많아 패킷 " + std::to_string(n) + "개를 무시했어요");
      }
      return nullptr;
    }
    ++s.unmatched;
    base::log_warn(kLogTarget, "face: " + ip + "에서 온 패킷은 무시해요 (이 주소로 설정한 기기가 없어요)");
  }
  return &s.senders.emplace(ip, entry).first->second;
}

}  // namespace

FaceAppsState::FaceAppsState(const core::FaceSettings& settings) : processing(settings.processing) {
  for (const auto& d : settings.devices) {
    if (!d.enabled) continue;
    devices.push_back(d);
    // A device with a blank address waits for any unknown sender. One with an address is keyed by
    // its normalized text, the form in which sender addresses are looked up. Text that is neither
    // blank nor an address gives the device no entry in either table.
    if (trimmed(d.ip).empty()) {
      free_ids.push_back(d.id);
    } else if (auto ip = face_ip_text(d.ip)) {
      ip_devices[*ip] = d.id;  // a later device with the same address wins
    }
  }
}

// Parses and prints the address again, so different spellings of one address give the same key.
// The port plays no part in the result, hence the 0.
std::optional<std::string> face_ip_text(std::string_view ip) {
  const std::string_view t = base::unicode::trim(ip);
  if (t.empty()) return std::nullopt;
  auto addr = platform::SocketAddr::parse_ip(t, 0);
  if (!addr) return std::nullopt;
  return addr->ip_string();
}

std::vector<FaceStartRequest> face_start_requests(const std::vector<core::FaceDevice>& devices) {
  std::vector<FaceStartRequest> out;
  for (const auto& d : devices) {
    // Passive devices and those without a usable address get no request; they are heard only if
    // they send by themselves.
    if (d.app == core::FaceApp::Passive) continue;
    const std::string_view t = trimmed(d.ip);
    if (t.empty()) continue;
    const bool facemotion = d.app == core::FaceApp::Facemotion3d;
    auto to = platform::SocketAddr::parse_ip(t, facemotion ? d.control_port : kIfacialmocapRequestPort);
    if (!to) continue;
    out.push_back(FaceStartRequest{*to, facemotion ? kFacemotion3dStartText : kIfacialmocapStartText});
  }
  return out;
}

// Finds or makes the sender's record, checks the packet in steps and sends at most one event.
// Packets that are passed on, empty or without a device count in packets, broken ones in dropped,
// and refused ones only in the state's refused count.
FaceDatagram face_apps_handle_datagram(FaceAppsState& s, const std::string& sender_ip,
                                       std::span<const std::uint8_t> bytes, base::MonoTime now, EventSink& sink) {
  FaceSenderEntry* sender = nullptr;
  if (auto it = s.senders.find(sender_ip); it != s.senders.end()) {
    sender = &it->second;
  } else {
    sender = add_sender(s, sender_ip);
    if (sender == nullptr) return FaceDatagram::Refused;
  }
  // Set before any check, so a sender whose packets are all broken still counts as alive for the
  // sweep.
  sender->last_seen = now;
  if (!sender->device) {
    sender->packets += 1;
    return FaceDatagram::NoDevice;
  }
  const std::uint32_t id = *sender->device;
  // Made with the first packet for this device and reused afterwards, also when another address
  // takes the device over.
  FaceDeviceStream& stream = s.streams.try_emplace(id, s.processing).first->second;

  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!base::utf8_valid(text)) {
    drop_broken(*sender, sender_ip, kBrokenFormat);
    return FaceDatagram::Dropped;
  }
  const core::FacePacket packet = core::face_parse_packet(text);
  // A single rejected value drops the whole packet; no part of it reaches the processor.
  if (packet.rejected > 0) {
    drop_broken(*sender, sender_ip, kBrokenFormat);
    return FaceDatagram::Dropped;
  }
  if (packet.names_set == 0) {
    // A packet that names nothing counts as received but leaves the partial rate alone.
    sender->packets += 1;
    return FaceDatagram::Empty;
  }

  // A phone that starts dropping blendshapes is held back until such packets are a steady part of
  // its stream; from then on they pass.
  const std::uint64_t found = packet.names_set;
  // Measured against the fullest packet accepted so far: after one with 52 names, one with 51 is
  // partial.
  const bool partial = found < stream.max_found;
  // A moving average of the share of partial packets. If the weight were 0.1, three partial
  // packets in a row from a rate of 0 would give 0.1, 0.19 and 0.271, and a full one would then
  // lower it to 0.2439.
  stream.partial_rate += ((partial ? 1.0f : 0.0f) - stream.partial_rate) * kFacePartialWeight;
  if (partial && !stream.partial_accepted) {
    // The rate already includes this packet, so the one that reaches the threshold is itself let
    // through.
    if (stream.partial_rate < kFacePartialAccept) {
      drop_broken(*sender, sender_ip, kBrokenPartial);
      return FaceDatagram::Dropped;
    }
    // Stays set when full packets follow, so later partial ones pass whatever the rate is.
    stream.partial_accepted = true;
  }
  stream.max_found = std::max(stream.max_found, found);
  sender->packets += 1;

  sink.send(ev::Face{core::face_process_frame(packet, stream.processor, now), now, id, {}});
  return FaceDatagram::Sent;
}

void face_apps_sweep(FaceAppsState& s, base::MonoTime now) {
  for (auto it = s.senders.begin(); it != s.senders.end();) {
    const FaceSenderEntry& e = it->second;
    // A last_seen later than now counts as fresh, so such a record stays.
    if (!(now >= e.last_seen && now - e.last_seen >= kFaceSenderTimeout)) {
      ++it;
      continue;
    }
    if (!e.device) {
      // Undoes the increment in add_sender and frees a place under the cap.
      --s.unmatched;
    } else if (e.from_free) {
      // Only an id handed out from the free list goes back: an address from the settings keeps
      // its device.
      s.ip_devices.erase(it->first);
      // An id listed twice could be lent to two addresses at the same time.
      if (std::find(s.free_ids.begin(), s.free_ids.end(), *e.device) == s.free_ids.end()) {
        s.free_ids.push_back(*e.device);
      }
    }
    it = s.senders.erase(it);
  }
}

void face_apps_log_drops(FaceAppsState& s) {
  for (auto& [ip, e] : s.senders) {
    if (e.dropped != e.dropped_logged) log_dropped(e, ip);
  }
}

std::string face_receiving_detail(std::uint16_t port, std::uint64_t socket_drops) {
  std::string out = "UDP " + std::to_string(port) + "에서 받는 중";
  if (socket_drops > 0) out += " (커널이 버린 패킷 " + std::to_string(socket_drops) + "개)";
  return out;
}

std::vector<Discovered> face_sender_items(const std::map<std::string, FaceSenderEntry>& senders) {
  std::vector<Discovered> items;
  items.reserve(senders.size());
  for (const auto& [ip, e] : senders) {
    if (e.device) {
      std::string detail = std::to_string(*e.device) + "번 기기, 패킷 " + std::to_string(e.packets) + "개";
      if (e.dropped > 0) detail += ", 버린 패킷 " + std::to_string(e.dropped) + "개";
      items.push_back(Discovered{*e.device, ip, std::move(detail)});
    } else {
      // Senders without a device share this one id, so only the address tells them apart.
      items.push_back(Discovered{kFaceNoDevice, ip, "연결된 기기 없음"});
    }
  }
  return items;
}

// A port that cannot be bound ends the run as Finished, while a receive error that is not harmless
// asks for a Restart.
RunOutcome face_apps_run(SourceContext& ctx, const core::FaceSettings& settings, base::Clock& clock) {
  const std::uint16_t port = settings.listen_port;
  source_report_status(ctx, SourceState::connecting(), "UDP " + std::to_string(port));
  auto bound = platform::udp_bind_receiver(std::nullopt, port);
  if (!bound) {
    source_report_status(ctx, SourceState::failed(platform::udp_bind_error_text(bound.error(), port)), {});
    return RunOutcome::Finished;
  }
  platform::UdpSocket sock = std::move(*bound);
  source_report_status(ctx, SourceState::connected(), face_receiving_detail(port, 0));

  FaceAppsState state(settings);
  const std::vector<FaceStartRequest> requests = face_start_requests(state.devices);
  ContextSink sink(ctx);
  // One byte more than the largest datagram taken, so that a longer one shows by its size.
  std::vector<std::uint8_t> buffer(kFaceDatagramMax + 1);
  // Dated back by one interval so that the first pass sends the start requests at once.
  base::MonoTime last_request = clock.now() - kFaceRequestInterval;
  base::MonoTime last_listing = clock.now();
  // The kernel's drop count on this socket, and what the status last showed of it.
  std::uint64_t socket_drops = 0, socket_drops_shown = 0;

  while (!ctx.stopped()) {
    const base::MonoTime now = clock.now();
    if (now - last_request >= kFaceRequestInterval) {
      for (const auto& r : requests) {
        // A failed request is sent again with the next round.
        (void)sock.send_to(std::span(reinterpret_cast<const std::uint8_t*>(r.text.data()), r.text.size()), r.to);
      }
      last_request = now;
    }
    if (now - last_listing >= kFaceListingInterval) {
      // A changed drop count is shown at most once per listing interval, not with each packet.
      if (socket_drops != socket_drops_shown) {
        socket_drops_shown = socket_drops;
        source_report_status(ctx, SourceState::connected(), face_receiving_detail(port, socket_drops_shown));
      }
      // Must come before the sweep, which erases records together with any drops not yet logged.
      face_apps_log_drops(state);
      face_apps_sweep(state, now);
      source_send(ctx, ev::Discovered{face_sender_items(state.senders), kSourceFace, DiscoveryKind::face_devices()});
      last_listing = now;
    }
    auto got = sock.recv_from(buffer);
    if (!got) {
      if (receive_error_is_harmless(got.error())) continue;
      source_report_status(ctx, SourceState::failed("받기 실패: " + got.error().message), {});
      return RunOutcome::Restart;
    }
    // The value replaces the old one and is not added to it; a receive that brings none keeps the
    // last.
    if (got->socket_drops) socket_drops = *got->socket_drops;
    if (got->size > kFaceDatagramMax) continue;
    (void)face_apps_handle_datagram(state, got->from.ip_string(), std::span(buffer.data(), got->size), clock.now(),
                                    sink);
  }
  return RunOutcome::Finished;
}

// The settings are copied into the closure because the run outlives this call; the clock is held
// by reference and must outlive the source.
SourceHandle spawn_face_source(const core::FaceSettings& settings, EventSender events, base::Clock& clock) {
  return spawn_supervised_source(
      kSourceFace, std::move(events),
      [settings, &clock](SourceContext& ctx) { return face_apps_run(ctx, settings, clock); }, clock);
}

}  // namespace plimo::sources
