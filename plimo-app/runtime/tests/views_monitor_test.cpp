// The VMC receive report: its build from the monitor's statistics and both written forms.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "plimo/app/runtime/views/monitor_report.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::views {
namespace {

using namespace std::chrono_literals;

// Turns monitor statistics into a report with monitor_report_build and compares both written forms
// with exact JSON. monitor_report_to_json writes the text directly, while monitor_report_to_value
// gives a value tree that json::to_compact prints; key order is the same, but the tree widens a
// float to double and so shows more digits. The hand-built cases count from this fixed time, an
// hour past the zero MonoTime, so their results do not depend on the real clock. The last case
// takes its statistics from a running monitor and the system clock.
const base::MonoTime kStart = base::MonoTime{} + std::chrono::hours(1);
// JSON has no NaN, so both written forms are expected to show null where this value was put.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

PacketLogEntry entry(base::MonoTime t, platform::SocketAddr from, std::uint64_t size, std::uint64_t messages,
                     std::string first) {
  PacketLogEntry e;
  e.t = t;
  e.from = from;
  e.size = size;
  e.messages = messages;
  e.first = std::move(first);
  return e;
}

TEST(ViewsMonitor, EmptyReport) {
  MonitorStats stats;
  stats.port = 39539;
  const MonitorReport r = monitor_report_build(stats, kStart, kStart + 5s);
  // One text serves both forms here because 0.0 has the same digits as float and as double. Empty
  // tables are still written, and last_packet_ms is null, not 5000, since there is no last packet
  // to count the five seconds from.
  const std::string fields =
      R"("port":39539,"error":null,"datagrams":0,"bytes":0,"max_datagram":0,"malformed":0,"pps":0.0,)"
      R"("frame_gap_ms":0.0,"frame_gap_max_ms":0.0,"stutters":0,"bones":{},"blends":{},"trackers":{},)"
      R"("addresses":{},"last_packet_ms":null,"packets":[])";
  EXPECT_EQ(monitor_report_to_json(r), "{" + fields + "}");
  EXPECT_EQ(json::to_compact(monitor_report_to_value(r)), "{" + fields + "}");
}

TEST(ViewsMonitor, PacketTimesAndSenders) {
  MonitorStats stats;
  // A packet logged before the start is given time 0.0, not -0.001.
  stats.packets.push_back(entry(kStart - 1ms, platform::SocketAddr::v4_loopback(5000), 40, 0, ""));
  stats.packets.push_back(entry(kStart + 1100ms, platform::SocketAddr::v6_loopback(5001), 512, 3, "/VMC/Ext/OK"));
  stats.packets.push_back(entry(kStart + 2s + 500ms, platform::SocketAddr::v4(10, 1, 2, 3, 39539), 64, 1, "/a"));
  // This entry is older than the two before it but stays last in the report: packets keep their
  // place in the log and are not sorted by time.
  stats.packets.push_back(entry(kStart, platform::SocketAddr::v4_loopback(5000), 8, 1, "/b"));
  const MonitorReport r = monitor_report_build(stats, kStart, kStart + 3s);
  ASSERT_EQ(r.packets.size(), 4u);
  EXPECT_EQ(r.packets[0].t, 0.0f);
  EXPECT_EQ(r.packets[1].t, 1.1f);
  EXPECT_EQ(r.packets[2].t, 2.5f);
  EXPECT_EQ(r.packets[3].t, 0.0f);

  json::Object value;
  // Adds a "packets" member to an object the caller already holds, which is why the expected text
  // has an outer pair of braces.
  packet_infos_to_value(value, r.packets);
  // 1.1f has no exact binary form; as a double it prints as 1.100000023841858, where the direct
  // writer gives 1.1.
  EXPECT_EQ(json::to_compact(value),
            R"({"packets":[{"t":0.0,"from":"127.0.0.1:5000","size":40,"messages":0,"first":""},)"
            R"({"t":1.100000023841858,"from":"[::1]:5001","size":512,"messages":3,"first":"/VMC/Ext/OK"},)"
            R"({"t":2.5,"from":"10.1.2.3:39539","size":64,"messages":1,"first":"/a"},)"
            R"({"t":0.0,"from":"127.0.0.1:5000","size":8,"messages":1,"first":"/b"}]})");
  std::string text;
  json::Writer w(text);
  // packet_infos_to_json writes just the key and its array, so the caller has to open the object
  // before it and close it after.
  w.begin_object();
  packet_infos_to_json(w, r.packets);
  w.end_object();
  EXPECT_EQ(text, R"({"packets":[{"t":0.0,"from":"127.0.0.1:5000","size":40,"messages":0,"first":""},)"
                  R"({"t":1.1,"from":"[::1]:5001","size":512,"messages":3,"first":"/VMC/Ext/OK"},)"
                  R"({"t":2.5,"from":"10.1.2.3:39539","size":64,"messages":1,"first":"/a"},)"
                  R"({"t":0.0,"from":"127.0.0.1:5000","size":8,"messages":1,"first":"/b"}]})");
}

TEST(ViewsMonitor, LongTimesAreSummedInSinglePrecision) {
  // 100000 s and 1 ns: the nanosecond part is lost in the 32-bit sum, the whole seconds stay.
  const PacketInfo p =
      packet_info_from_log(entry(kStart + 100000s + 1ns, platform::SocketAddr::v4_loopback(1), 1, 1, "/x"), kStart);
  // Floats near 100000 are 1/128 apart (0.0078125), so adding 0.000000001 leaves the sum
  // unchanged.
  EXPECT_EQ(p.t, 100000.0f);
  const PacketInfo q =
      packet_info_from_log(entry(kStart + 3s + 250ms, platform::SocketAddr::v4_loopback(1), 1, 1, "/x"), kStart);
  // The expected value is the fraction plus the whole seconds; 3.25 is exact in a float, so
  // nothing is lost here.
  EXPECT_EQ(q.t, 0.25f + 3.0f);
}

TEST(ViewsMonitor, OnlyTheNewest300PacketsOldestFirst) {
  MonitorStats stats;
  for (int i = 0; i < 500; ++i) {
    stats.packets.push_back(entry(kStart + std::chrono::milliseconds(i), platform::SocketAddr::v4_loopback(6000), 10, 1,
                                  "/p" + std::to_string(i)));
  }
  const MonitorReport r = monitor_report_build(stats, kStart, kStart + 1s);
  ASSERT_EQ(r.packets.size(), kReportPackets);
  // 500 logged less 300 kept drops /p0 to /p199. These two names rest on the limit being 300 and
  // must change with kReportPackets.
  EXPECT_EQ(r.packets.front().first, "/p200");
  EXPECT_EQ(r.packets.back().first, "/p499");
}

TEST(ViewsMonitor, LastPacketAge) {
  MonitorStats stats;
  // The age comes from this field and not from the packet log, which stays empty in this test.
  stats.last_packet = kStart + 10s;
  // Whole milliseconds are cut, not rounded: 1.999999 ms gives 1.
  EXPECT_EQ(monitor_report_build(stats, kStart, kStart + 10s + 1999999ns).last_packet_ms, 1u);
  EXPECT_EQ(monitor_report_build(stats, kStart, kStart + 12s).last_packet_ms, 2000u);
  // A clock that reads earlier than the packet gives 0.
  EXPECT_EQ(monitor_report_build(stats, kStart, kStart + 9s).last_packet_ms, 0u);
}

TEST(ViewsMonitor, TablesInNameOrderWithBothFloatForms) {
  MonitorStats stats;
  stats.port = 1;
  stats.error = "포트 1을(를) 다른 프로그램이 쓰고 있어요";
  stats.datagrams = 30;
  stats.bytes = 9000;
  stats.max_datagram = 512;
  stats.malformed = 2;
  stats.stutters = 4;
  stats.pps = 59.9f;
  stats.frame_gap_ms = 16.5f;
  stats.frame_gap_max_ms = kNaN;
  // Apart from the count, the defaults stand: the expected text shows them as six zeros and a
  // final 1.0.
  BoneSample identity;
  identity.count = 12;
  // "head" and "Head" are separate bones. Names sort by byte, capitals first, so the report gives
  // Chest, Head, Hips, head whatever the order of insertion.
  stats.bones["head"] = identity;
  stats.bones["Hips"] = BoneSample{3, 0.0f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  stats.bones["Head"] = identity;
  stats.bones["Chest"] = BoneSample{1, kNaN, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  stats.blends["A"] = 0.5f;
  stats.blends["Joy"] = 0.1f;
  // NaN is replaced number by number: the tracker stays in the report as [1.0,2.0,null].
  stats.trackers["Tracker"] = {1.0f, 2.0f, kNaN};
  stats.addresses["/VMC/Ext/Root/Pos"] = 30;
  stats.addresses["/VMC/Ext/Bone/Pos"] = 16;
  const MonitorReport r = monitor_report_build(stats, kStart, kStart);

  EXPECT_EQ(monitor_report_to_json(r),
            R"({"port":1,"error":"포트 1을(를) 다른 프로그램이 쓰고 있어요","datagrams":30,"bytes":9000,)"
            R"("max_datagram":512,"malformed":2,"pps":59.9,"frame_gap_ms":16.5,"frame_gap_max_ms":null,"stutters":4,)"
            R"("bones":{"Chest":[1,[null,0.0,0.0,0.0,0.0,0.0,1.0]],"Head":[12,[0.0,0.0,0.0,0.0,0.0,0.0,1.0]],)"
            R"("Hips":[3,[0.0,0.1,0.0,0.0,0.0,0.0,1.0]],"head":[12,[0.0,0.0,0.0,0.0,0.0,0.0,1.0]]},)"
            R"("blends":{"A":0.5,"Joy":0.1},"trackers":{"Tracker":[1.0,2.0,null]},)"
            R"("addresses":{"/VMC/Ext/Bone/Pos":16,"/VMC/Ext/Root/Pos":30},"last_packet_ms":null,"packets":[]})");
  // The tree form shows the widened floats: 59.9f becomes 59.900001525878906 and 0.1f becomes
  // 0.10000000149011612. 16.5 and 0.5 are exact in binary and read the same in both forms.
  EXPECT_EQ(json::to_compact(monitor_report_to_value(r)),
            R"({"port":1,"error":"포트 1을(를) 다른 프로그램이 쓰고 있어요","datagrams":30,"bytes":9000,)"
            R"("max_datagram":512,"malformed":2,"pps":59.900001525878906,"frame_gap_ms":16.5,"frame_gap_max_ms":null,)"
            R"("stutters":4,"bones":{"Chest":[1,[null,0.0,0.0,0.0,0.0,0.0,1.0]],)"
            R"("Head":[12,[0.0,0.0,0.0,0.0,0.0,0.0,1.0]],"Hips":[3,[0.0,0.10000000149011612,0.0,0.0,0.0,0.0,1.0]],)"
            R"("head":[12,[0.0,0.0,0.0,0.0,0.0,0.0,1.0]]},"blends":{"A":0.5,"Joy":0.10000000149011612},)"
            R"("trackers":{"Tracker":[1.0,2.0,null]},"addresses":{"/VMC/Ext/Bone/Pos":16,"/VMC/Ext/Root/Pos":30},)"
            R"("last_packet_ms":null,"packets":[]})");
}

// A real sender (liblo's oscsend) to a running monitor on loopback.
TEST(ViewsMonitor, ReportOfWhatOscsendSent) {
  testsupport::LoopbackOnly loopback;
  if (!testsupport::find_program("oscsend")) GTEST_SKIP() << "oscsend (liblo-tools) is not installed";
  const std::uint16_t port = testsupport::free_port();
  // Taken before the monitor starts, so that packets are logged after it and their times count up
  // from it.
  const base::MonoTime start = base::system_clock().now();
  MonitorHandle monitor = spawn_monitor(port);
  ASSERT_TRUE(monitor.has_thread());
  testsupport::TempDir scratch;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  MonitorStats stats;
  // The monitor binds in its own thread: send until a datagram has been counted.
  while (std::chrono::steady_clock::now() < deadline) {
    // The type string stands for one string and seven floats: the bone name, then the seven
    // numbers that come back in the "bones" entry, with 1.5 second.
    auto sent = testsupport::run_program({"oscsend", "127.0.0.1", std::to_string(port), "/VMC/Ext/Bone/Pos", "sfffffff",
                                          "Hips", "0", "1.5", "0", "0", "0", "0", "1"},
                                         scratch.path);
    ASSERT_EQ(sent.status, 0) << sent.err;
    std::this_thread::sleep_for(20ms);
    stats = monitor_stats_view(monitor.state());
    // Datagrams sent before the port is bound are not counted, so the number of sends is unknown.
    // The checks below therefore compare with the counts in this snapshot and not with a fixed
    // number.
    if (stats.datagrams > 0) break;
  }
  monitor.stop();
  ASSERT_GT(stats.datagrams, 0u);
  const MonitorReport r = monitor_report_build(stats, start, base::system_clock().now());
  const json::Value v = monitor_report_to_value(r);
  // A reference into v, which has to stay alive for the checks below.
  const json::Object& o = *v.if_object();
  EXPECT_EQ(json::to_compact(*o.find("port")), std::to_string(port));
  EXPECT_TRUE(o.find("error")->is_null());
  EXPECT_EQ(json::to_compact(*o.find("bones")),
            R"({"Hips":[)" + std::to_string(stats.bones.at("Hips").count) + R"(,[0.0,1.5,0.0,0.0,0.0,0.0,1.0]]})");
  EXPECT_EQ(json::to_compact(*o.find("addresses")), R"({"/VMC/Ext/Bone/Pos":)" + std::to_string(stats.datagrams) + "}");
  const json::Array& packets = *o.find("packets")->if_array();
  // Equal as long as the count stays within the report's packet limit; the loop stops at the first
  // snapshot with a datagram, which keeps it small.
  ASSERT_EQ(packets.size(), stats.datagrams);
  const json::Object& p = *packets.back().if_object();
  // The sender's port is picked by the system for each run, so the check covers the address alone.
  EXPECT_TRUE(p.find("from")->if_string()->starts_with("127.0.0.1:"));
  EXPECT_EQ(json::to_compact(*p.find("messages")), "1");
  EXPECT_EQ(*p.find("first")->if_string(), "/VMC/Ext/Bone/Pos");
  EXPECT_GE(p.find("t")->as_f64(), 0.0);
  EXPECT_TRUE(o.find("last_packet_ms")->if_uint() != nullptr);
}

}  // namespace
}  // namespace plimo::app::views
