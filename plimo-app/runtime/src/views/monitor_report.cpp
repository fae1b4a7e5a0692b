// The VMC receive report.
#include "plimo/app/runtime/views/monitor_report.hpp"

#include <chrono>
#include <iterator>
#include <utility>

namespace plimo::app::views {

namespace {

// Keeps the order of the braces at the call site, which makes that order part of the output
// format: readers find each number by its index.
json::Value floats_value(std::initializer_list<float> values) {
  json::Array a;
  a.reserve(values.size());
  for (float v : values) a.emplace_back(v);
  return a;
}

void write_floats(json::Writer& w, std::initializer_list<float> values) {
  w.begin_array();
  for (float v : values) w.f32(v);
  w.end_array();
}

// Position first, then rotation, seven numbers in all. vmc_bones_to_json spells out the same list
// for the stream, so the two must change together.
json::Value bone_values(const BoneSample& b) { return floats_value({b.px, b.py, b.pz, b.rx, b.ry, b.rz, b.rw}); }

}  // namespace

// Expresses the entry's time as seconds after the reference. An entry at or before the reference
// skips the calculation and leaves t as PacketInfo starts it, so no negative time is produced
// here.
PacketInfo packet_info_from_log(const PacketLogEntry& entry, base::MonoTime reference) {
  PacketInfo info;
  if (entry.t > reference) {
    const auto d = entry.t - reference;
    // Whole seconds and the rest are converted to float separately. For a gap of 2.5 s, secs is 2
    // and nanos is 500000000, which gives 0.5 + 2 = 2.5. The rest stays below one second, so
    // dividing by 1e9f gives a fraction.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    info.t = static_cast<float>(nanos.count()) / 1e9f + static_cast<float>(secs.count());
  }
  info.from = entry.from.to_string();
  info.size = entry.size;
  info.messages = entry.messages;
  info.first = entry.first;
  return info;
}

// Takes a snapshot of the counters and maps, then derives the two time-based parts: reference is
// the zero point of the packet times, while now is used only for the age of the last packet.
MonitorReport monitor_report_build(const MonitorStats& stats, base::MonoTime reference, base::MonoTime now) {
  MonitorReport r;
  r.port = stats.port;
  r.error = stats.error;
  r.datagrams = stats.datagrams;
  r.bytes = stats.bytes;
  r.max_datagram = stats.max_datagram;
  r.malformed = stats.malformed;
  r.pps = stats.pps;
  r.frame_gap_ms = stats.frame_gap_ms;
  r.frame_gap_max_ms = stats.frame_gap_max_ms;
  r.stutters = stats.stutters;
  r.bones = stats.bones;
  r.blends = stats.blends;
  r.trackers = stats.trackers;
  r.addresses = stats.addresses;
  // Without a last packet the age is left unset, and both output forms then show null instead of
  // 0, which would mean a packet has just arrived.
  if (stats.last_packet) {
    // The age is clamped at 0 before it becomes unsigned: if now lies before the last packet,
    // casting the negative count would give a huge number. Part milliseconds are cut off, so 1.9
    // ms reports as 1.
    const auto ago = now - *stats.last_packet;
    r.last_packet_ms =
        ago.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ago).count())
                        : 0;
  }
  const std::size_t n = stats.packets.size();
  // Only the last kReportPackets log entries are reported. The comparison guards the unsigned
  // subtraction, which would wrap for a short log. If the limit were 100 and the log held 130
  // entries, skip would be 30 and entries 30 to 129 would be used.
  const std::size_t skip = n > kReportPackets ? n - kReportPackets : 0;
  r.packets.reserve(n - skip);
  // Starting at skip keeps the entries at the end of the log and drops those at its front; they
  // are added to r.packets, whose room was reserved just before.
  packet_infos_from_log(std::next(stats.packets.begin(), static_cast<std::ptrdiff_t>(skip)), stats.packets.end(),
                        reference, r.packets);
  return r;
}

// Stores the packets under "packets", in the order of the vector. The five keys of each object are
// repeated in packet_infos_to_json and have to stay the same in both.
void packet_infos_to_value(json::Object& report, const std::vector<PacketInfo>& packets) {
  json::Array a;
  a.reserve(packets.size());
  for (const PacketInfo& p : packets) {
    json::Object o;
    o.reserve(5);
    o.insert_or_assign("t", p.t);
    o.insert_or_assign("from", p.from);
    o.insert_or_assign("size", p.size);
    o.insert_or_assign("messages", p.messages);
    o.insert_or_assign("first", p.first);
    a.emplace_back(std::move(o));
  }
  report.insert_or_assign("packets", std::move(a));
}

// Writes key and array together, so the caller must have an object open. The sizes and message
// counts go out as unsigned integers, the time as a 32-bit float.
void packet_infos_to_json(json::Writer& w, const std::vector<PacketInfo>& packets) {
  w.key("packets");
  w.begin_array();
  for (const PacketInfo& p : packets) {
    w.begin_object();
    w.key("t");
    w.f32(p.t);
    w.key("from");
    w.string(p.from);
    w.key("size");
    w.u64(p.size);
    w.key("messages");
    w.u64(p.messages);
    w.key("first");
    w.string(p.first);
    w.end_object();
  }
  w.end_array();
}

// Each bone is a pair under its name: first the sample count, then the seven numbers of
// bone_values, as in "Hips": [12, [px, py, pz, rx, ry, rz, rw]].
void vmc_bones_to_value(json::Object& report, const std::map<std::string, BoneSample>& bones) {
  json::Object o;
  o.reserve(bones.size());
  for (const auto& [name, b] : bones) {
    json::Array entry;
    entry.reserve(2);
    entry.emplace_back(b.count);
    entry.push_back(bone_values(b));
    o.insert_or_assign(name, std::move(entry));
  }
  report.insert_or_assign("bones", std::move(o));
}

// The outer array holds the count and the inner one the numbers, the same nesting as
// vmc_bones_to_value; flattening one form would shift the indexes for its readers.
void vmc_bones_to_json(json::Writer& w, const std::map<std::string, BoneSample>& bones) {
  w.key("bones");
  w.begin_object();
  for (const auto& [name, b] : bones) {
    w.key(name);
    w.begin_array();
    w.u64(b.count);
    write_floats(w, {b.px, b.py, b.pz, b.rx, b.ry, b.rz, b.rw});
    w.end_array();
  }
  w.end_object();
}

// A tracker carries just its three floats, with no count in front, so its entry is a flat array
// and not the nested pair used for bones.
void vmc_trackers_to_value(json::Object& report, const std::map<std::string, std::array<float, 3>>& trackers) {
  json::Object o;
  o.reserve(trackers.size());
  for (const auto& [name, p] : trackers) o.insert_or_assign(name, floats_value({p[0], p[1], p[2]}));
  report.insert_or_assign("trackers", std::move(o));
}

void vmc_trackers_to_json(json::Writer& w, const std::map<std::string, std::array<float, 3>>& trackers) {
  w.key("trackers");
  w.begin_object();
  for (const auto& [name, p] : trackers) {
    w.key(name);
    write_floats(w, {p[0], p[1], p[2]});
  }
  w.end_object();
}

// Maps each address string to its count. The source map has unique keys, so no count is replaced
// while the object is filled.
void vmc_addresses_to_value(json::Object& report, const std::map<std::string, std::uint64_t>& addresses) {
  json::Object o;
  o.reserve(addresses.size());
  for (const auto& [address, count] : addresses) o.insert_or_assign(address, count);
  report.insert_or_assign("addresses", std::move(o));
}

void vmc_addresses_to_json(json::Writer& w, const std::map<std::string, std::uint64_t>& addresses) {
  w.key("addresses");
  w.begin_object();
  for (const auto& [address, count] : addresses) {
    w.key(address);
    w.u64(count);
  }
  w.end_object();
}

// Tree form of the report, with the same keys as monitor_report_to_json. The helpers insert their
// own entries into o, so they are called for their effect on it. A new report field needs a line
// in both functions.
json::Value monitor_report_to_value(const MonitorReport& r) {
  json::Object o;
  o.reserve(17);
  o.insert_or_assign("port", r.port);
  o.insert_or_assign("error", r.error ? json::Value(*r.error) : json::Value());
  o.insert_or_assign("datagrams", r.datagrams);
  o.insert_or_assign("bytes", r.bytes);
  o.insert_or_assign("max_datagram", r.max_datagram);
  o.insert_or_assign("malformed", r.malformed);
  o.insert_or_assign("pps", r.pps);
  o.insert_or_assign("frame_gap_ms", r.frame_gap_ms);
  o.insert_or_assign("frame_gap_max_ms", r.frame_gap_max_ms);
  o.insert_or_assign("stutters", r.stutters);
  vmc_bones_to_value(o, r.bones);
  json::Object blends;
  blends.reserve(r.blends.size());
  for (const auto& [name, v] : r.blends) blends.insert_or_assign(name, v);
  o.insert_or_assign("blends", std::move(blends));
  vmc_trackers_to_value(o, r.trackers);
  vmc_addresses_to_value(o, r.addresses);
  o.insert_or_assign("last_packet_ms", r.last_packet_ms ? json::Value(*r.last_packet_ms) : json::Value());
  packet_infos_to_value(o, r.packets);
  return o;
}

// Streams the report straight into one string, with no value tree in between. Every begin needs
// its end in the right order, and out is returned only after the outer object has been closed.
std::string monitor_report_to_json(const MonitorReport& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("port");
  w.u64(r.port);
  w.key("error");
  if (r.error) {
    w.string(*r.error);
  } else {
    w.null();
  }
  w.key("datagrams");
  w.u64(r.datagrams);
  w.key("bytes");
  w.u64(r.bytes);
  w.key("max_datagram");
  w.u64(r.max_datagram);
  w.key("malformed");
  w.u64(r.malformed);
  w.key("pps");
  w.f32(r.pps);
  w.key("frame_gap_ms");
  w.f32(r.frame_gap_ms);
  w.key("frame_gap_max_ms");
  w.f32(r.frame_gap_max_ms);
  w.key("stutters");
  w.u64(r.stutters);
  vmc_bones_to_json(w, r.bones);
  w.key("blends");
  w.begin_object();
  for (const auto& [name, v] : r.blends) {
    w.key(name);
    w.f32(v);
  }
  w.end_object();
  vmc_trackers_to_json(w, r.trackers);
  vmc_addresses_to_json(w, r.addresses);
  w.key("last_packet_ms");
  if (r.last_packet_ms) {
    w.u64(*r.last_packet_ms);
  } else {
    w.null();
  }
  packet_infos_to_json(w, r.packets);
  w.end_object();
  return out;
}

}  // namespace plimo::app::views
