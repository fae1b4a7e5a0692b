/*
 * Tests the face source, which receives blendshape packets from phones over UDP and turns each
 * accepted one into a face event. The first half feeds datagrams and times straight into
 * FaceAppsState, so matching, silence, drops and processing are checked without sockets or
 * waiting. The second half runs the real source thread against simulated phones on loopback
 * addresses, with a manual clock deciding when requests and listings are due. The last test puts
 * the engine behind the source and reads the blendshapes back from its VMC output. Expected log
 * lines, status details and listing texts are compared word for word.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plimo/core/engine/engine.hpp"
#include "plimo/sources/face.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/vmc/arkit.hpp"
#include "sources_test_util.hpp"
#include "support/engine_vmc.hpp"

using namespace plimo;
using namespace plimo::sources;
using namespace plimo::sources::test;
using namespace std::chrono_literals;
using platform::SocketAddr;
using platform::UdpSocket;

namespace {

// Packet and sweep times in the socket-free tests are offsets from this fixed point, so a silence
// of ten seconds costs no real time.
const base::MonoTime kT0 = base::MonoTime{} + 100s;

// Dereferences the lookup without a check, so pass only names that arkit_find knows.
std::size_t arkit(std::string_view name) { return *vmc::arkit_find(name); }

// What the apps stream, as the packet forms read: Facemotion3D writes name&value with values in
// 0..1; iFacialMocap writes name-value in percent, with "_L"/"_R" for the sides. Both end with a
// head section that is not read.
std::string facemotion_packet(std::size_t count, float value, std::string_view extra = {}) {
  // With count 40 only the first 40 names of the ARKit table are written, which is how the tests
  // make packets that lack blendshapes. A value of 0.5 comes out as "jawOpen&0.500000|".
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += std::string(vmc::arkit_name(i)) + "&" + std::to_string(value) + "|";
  }
  // Goes in ahead of the head section, because nothing after that section is read.
  out += extra;
  out += "timestamp&12345.6|trackingStatus=1|=head#-1.5,2.0,0.5,0.01,0.02,-0.03|";
  return out;
}

std::string ifacialmocap_name(std::string_view arkit_name) {
  // For example "eyeBlinkLeft" becomes "eyeBlink_L". Names without a side pass through unchanged.
  std::string n(arkit_name);
  if (n.ends_with("Left")) return n.substr(0, n.size() - 4) + "_L";
  if (n.ends_with("Right")) return n.substr(0, n.size() - 5) + "_R";
  return n;
}

std::string ifacialmocap_packet(std::size_t count, int percent) {
  // With percent 40 an item reads "jawOpen-40|", which the source has to turn into 0.4.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += ifacialmocap_name(vmc::arkit_name(i)) + "-" + std::to_string(percent) + "|";
  }
  out += "=head#-21.48,-6.03,-6.60,-0.03,-0.10,-0.65|rightEye#6.02,2.44,0.25|leftEye#6.03,-1.66,-0.17|";
  return out;
}

core::FaceDevice device(std::uint32_t id, std::string ip, core::FaceApp app = core::FaceApp::Facemotion3d,
                        std::uint16_t control_port = 49993, bool enabled = true) {
  // The defaults describe an enabled Facemotion3D phone, so a test names only what differs. An
  // empty address makes the device free for whichever unknown phone comes first.
  core::FaceDevice d;
  d.id = id;
  d.ip = std::move(ip);
  d.app = app;
  d.control_port = control_port;
  d.enabled = enabled;
  return d;
}

// Plain values, so that what the phone sent can be read back exactly.
core::FaceProcessing unfiltered() {
  // With smoothing and the step limit off, a packet's value comes out in the same event instead of
  // being approached over several.
  core::FaceProcessing p;
  p.smoothing = false;
  p.spike_clamp = false;
  return p;
}

core::FaceSettings face_settings(std::vector<core::FaceDevice> devices, core::FaceProcessing processing = {}) {
  core::FaceSettings s;
  s.enabled = true;
  s.source = core::FaceSource::Phone;
  s.devices = std::move(devices);
  s.processing = processing;
  return s;
}

// Runs the packet handling without socket or thread: the state is built from the settings, and the
// sink collects whatever events the handler emits.
struct Phones {
  FaceAppsState state;
  CollectSink sink;
  explicit Phones(const core::FaceSettings& s) : state(s) {}
  FaceDatagram feed(const std::string& ip, std::string_view text, base::MonoTime t = kT0) {
    // The length goes along with the pointer, so packets holding zero bytes arrive whole.
    return face_apps_handle_datagram(
        state, ip, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), t, sink);
  }
  // Builds a new list on every call, so call it again after feeding more packets.
  std::vector<const ev::Face*> faces() const { return sink.all<ev::Face>(); }
};

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace

// ---- Devices and requests ---------------------------------------------------------------------------

TEST(FaceDevices, TablesAndStartRequestsFromTheSettings) {
  // Each entry is one case of address handling. The padded address must be trimmed, and the entry
  // holding only blanks must count as empty.
  const auto s = face_settings({
      device(1, " 192.168.0.10\t"),
      device(2, "", core::FaceApp::Ifacialmocap),
      device(3, "phone.local"),                           // no IP address: no request, never matched, not free either
      device(4, "192.168.0.10", core::FaceApp::Passive),  // same address: the later one wins
      device(5, "fe80::1", core::FaceApp::Ifacialmocap, 5000),
      device(6, "192.168.0.20", core::FaceApp::Facemotion3d, 49993, false),  // disabled: ignored entirely
      device(7, " \t", core::FaceApp::Passive),
      device(8, "192.168.0.30", core::FaceApp::Facemotion3d, 5000),
  });
  FaceAppsState st(s);
  std::vector<std::uint32_t> ids;
  for (const auto& d : st.devices) ids.push_back(d.id);
  // Device 6 is left out because it is disabled. Device 3 stays although its address cannot be
  // used.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 7, 8}));
  // Devices 1 and 4 share an address, and the map holds one id for each address, so 4 replaces 1.
  EXPECT_EQ(st.ip_devices,
            (std::map<std::string, std::uint32_t>{{"192.168.0.10", 4}, {"fe80::1", 5}, {"192.168.0.30", 8}}));
  // Only devices whose address is empty after trimming are free, kept in the order of the
  // settings.
  EXPECT_EQ(st.free_ids, (std::deque<std::uint32_t>{2, 7}));

  // Requests follow the device list and not the address map, so device 1 is still asked although
  // its address now belongs to 4. Passive devices, those without an IP address and the disabled
  // one give none, which leaves 1, 5 and 8.
  const auto requests = face_start_requests(st.devices);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].to.to_string(), "192.168.0.10:49993");
  EXPECT_EQ(requests[0].text, "FACEMOTION3D_OtherStreaming");
  // iFacialMocap is asked on its own port whatever the control port says.
  EXPECT_EQ(requests[1].to.to_string(), "[fe80::1]:49983");
  EXPECT_EQ(requests[1].text, kIfacialmocapStartText);
  EXPECT_EQ(requests[2].to.to_string(), "192.168.0.30:5000");
  // Fixed lengths catch a start text that was altered by accident.
  EXPECT_EQ(kFacemotion3dStartText.size(), 27u);
  EXPECT_EQ(kIfacialmocapStartText.size(), 51u);
  EXPECT_TRUE(kIfacialmocapStartText.starts_with("iFacialMocap_"));
  for (char c : kIfacialmocapStartText) EXPECT_TRUE(c > 0x20 && c < 0x7f);

  // The address is trimmed and lower-cased so that equal addresses compare equal as map keys.
  // Numbers with leading zeros are refused, and so is an empty text.
  EXPECT_EQ(face_ip_text(" ::FFFF:1.2.3.4 "), "::ffff:1.2.3.4");
  EXPECT_EQ(face_ip_text("192.168.000.010"), std::nullopt);
  EXPECT_EQ(face_ip_text(""), std::nullopt);
}

// ---- Matching senders to devices ------------------------------------------------------------------

TEST(FaceMatching, AddressesFreeIdsAndQuietSenders) {
  LogCapture logs("plimo_sources::face");
  // Device 1 has a fixed address and device 2 is free, so exactly one unknown phone can be taken
  // in.
  Phones p(face_settings({device(1, "192.168.0.10"), device(2, "")}, unfiltered()));
  const std::string packet = facemotion_packet(52, 0.5f);

  // The first phone matches by address and the second takes the free id 2. The third finds neither
  // an address nor a free id, so it is listed but feeds no device.
  EXPECT_EQ(p.feed("192.168.0.10", packet), FaceDatagram::Sent);
  EXPECT_EQ(p.feed("192.168.0.11", packet), FaceDatagram::Sent);
  EXPECT_EQ(p.feed("192.168.0.12", packet), FaceDatagram::NoDevice);
  EXPECT_EQ(p.feed("192.168.0.12", packet), FaceDatagram::NoDevice);
  ASSERT_EQ(p.faces().size(), 2u);
  EXPECT_EQ(p.faces()[0]->slot, 1u);
  EXPECT_EQ(p.faces()[1]->slot, 2u);
  const std::string linked = "face: 192.168.0.11을(를) 2번 기기로 연결했어요";
  const std::string unknown = "face: 192.168.0.12에서 온 패킷은 무시해요 (이 주소로 설정한 기기가 없어요)";
  // The unknown phone sent two packets and is warned about once. The phone from the settings is
  // not announced at all.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{linked, unknown}));
  EXPECT_EQ(logs.lines()[0].level, base::LogLevel::Info);
  EXPECT_EQ(logs.lines()[1].level, base::LogLevel::Warn);
  EXPECT_EQ(face_sender_items(p.state.senders), (std::vector<Discovered>{
                                                    {1, "192.168.0.10", "1번 기기, 패킷 1개"},
                                                    {2, "192.168.0.11", "2번 기기, 패킷 1개"},
                                                    {kFaceNoDevice, "192.168.0.12", "연결된 기기 없음"},
                                                }));

  // .10 keeps sending; .11 and .12 fall silent.
  EXPECT_EQ(p.feed("192.168.0.10", packet, kT0 + 5s), FaceDatagram::Sent);
  // Checks both sides of the limit: 9999 ms of silence keeps a sender and a full 10 s forgets it.
  // Phone .10 was heard at 5 s, so it has been quiet for only five seconds and survives the second
  // sweep.
  face_apps_sweep(p.state, kT0 + 9999ms);
  EXPECT_EQ(p.state.senders.size(), 3u);
  face_apps_sweep(p.state, kT0 + 10s);
  EXPECT_EQ(face_sender_items(p.state.senders), (std::vector<Discovered>{{1, "192.168.0.10", "1번 기기, 패킷 2개"}}));
  // Forgetting .11 undoes its link completely: the id returns to the free list and the address
  // leaves the map. Otherwise the id would stay taken by a phone that is gone.
  EXPECT_EQ(p.state.free_ids, (std::deque<std::uint32_t>{2}));
  EXPECT_FALSE(p.state.ip_devices.contains("192.168.0.11"));
  EXPECT_EQ(p.state.unmatched, 0u);

  // The freed id goes to the next new phone; the old one comes back to nothing; the unknown one
  // is warned about again.
  EXPECT_EQ(p.feed("192.168.0.13", packet, kT0 + 11s), FaceDatagram::Sent);
  // Phone .13 came before .11 returned, and ids go to whoever is heard first, so .11 is now the
  // one without a device.
  EXPECT_EQ(p.faces().back()->slot, 2u);
  EXPECT_EQ(p.feed("192.168.0.11", packet, kT0 + 11s), FaceDatagram::NoDevice);
  EXPECT_EQ(p.feed("192.168.0.12", packet, kT0 + 11s), FaceDatagram::NoDevice);
  const auto lines = logs.messages();
  EXPECT_EQ(count_of(lines, "face: 192.168.0.13을(를) 2번 기기로 연결했어요"), 1u);
  // The sweep removed the entry of .12 and with it the memory of having warned, so its return at
  // 11 s gives a second warning.
  EXPECT_EQ(count_of(lines, unknown), 2u);
  EXPECT_TRUE(p.state.free_ids.empty());

  // A phone at an address from the settings keeps its device through any silence.
  face_apps_sweep(p.state, kT0 + 30s);
  // Nobody was heard after 11 s, so at 30 s all senders are dropped. Only the borrowed id 2 goes
  // back to the free list, while the address from the settings remains mapped.
  EXPECT_TRUE(p.state.senders.empty());
  EXPECT_EQ(p.state.ip_devices.at("192.168.0.10"), 1u);
  EXPECT_EQ(p.state.free_ids, (std::deque<std::uint32_t>{2}));
  EXPECT_EQ(p.feed("192.168.0.10", packet, kT0 + 31s), FaceDatagram::Sent);
  EXPECT_EQ(p.faces().back()->slot, 1u);
}

// Two devices with one id, one of them at a fixed address: the quiet fixed phone must neither
// lose its address nor hand the id out twice.
TEST(FaceMatching, ASharedIdGoesBackOnlyFromTheFreeList) {
  // Id 1 is now reachable in two ways, by the fixed address and through the free list.
  Phones p(face_settings({device(1, "192.168.0.10"), device(1, "")}, unfiltered()));
  const std::string packet = facemotion_packet(52, 0.5f);
  EXPECT_EQ(p.feed("192.168.0.10", packet), FaceDatagram::Sent);
  EXPECT_EQ(p.feed("192.168.0.11", packet), FaceDatagram::Sent);  // takes the free 1
  // Keeps .11 fresh, so the sweep at 10 s finds it quiet for only one second.
  EXPECT_EQ(p.feed("192.168.0.11", packet, kT0 + 9s), FaceDatagram::Sent);
  face_apps_sweep(p.state, kT0 + 10s);  // only .10 is quiet
  // If the quiet fixed phone returned its id, .12 would be given id 1 while .11 is still streaming
  // with it.
  EXPECT_TRUE(p.state.free_ids.empty());
  EXPECT_EQ(p.state.ip_devices.at("192.168.0.10"), 1u);
  EXPECT_EQ(p.feed("192.168.0.12", packet, kT0 + 10s), FaceDatagram::NoDevice);
}

TEST(FaceMatching, SendersWithoutADeviceAreCapped) {
  LogCapture logs("plimo_sources::face");
  Phones p(face_settings({device(1, "192.168.0.10")}));
  const std::string packet = facemotion_packet(52, 0.5f);
  // Distinct addresses fill the list of senders without a device up to its limit. Without a limit,
  // any host on the network could make the map grow.
  for (std::size_t i = 0; i < kFaceMaxUnmatchedSenders; ++i) {
    EXPECT_EQ(p.feed("10.0.0." + std::to_string(i), packet), FaceDatagram::NoDevice);
  }
  // Refused differs from NoDevice in that the sender gets no entry at all, so the size stays at
  // the limit.
  EXPECT_EQ(p.feed("10.0.1.1", packet), FaceDatagram::Refused);
  EXPECT_EQ(p.feed("10.0.1.2", packet), FaceDatagram::Refused);
  EXPECT_EQ(p.state.senders.size(), kFaceMaxUnmatchedSenders);
  // A configured phone still gets in, and those already listed still count their packets.
  EXPECT_EQ(p.feed("192.168.0.10", packet), FaceDatagram::Sent);
  EXPECT_EQ(p.feed("10.0.0.3", packet), FaceDatagram::NoDevice);
  EXPECT_EQ(p.state.senders.at("10.0.0.3").packets, 2u);
  // Two packets were refused but only the first is logged, hence the count of 1 in the text. The
  // total is one warning for each listed address plus this line.
  EXPECT_EQ(count_of(logs.messages(), "face: 기기 없는 주소가 너무 많아 패킷 1개를 무시했어요"), 1u);
  EXPECT_EQ(logs.messages().size(), kFaceMaxUnmatchedSenders + 1);
  // Once they go quiet there is room again.
  face_apps_sweep(p.state, kT0 + 10s);
  // All of these senders were last heard at the start, so the sweep clears them and their count.
  // The refused address now gets in as number 1.
  EXPECT_EQ(p.feed("10.0.1.1", packet, kT0 + 10s), FaceDatagram::NoDevice);
  EXPECT_EQ(p.state.unmatched, 1u);
}

// ---- Packets ------------------------------------------------------------------------------------------

TEST(FacePackets, BothAppsFormsGiveOneEventPerPacket) {
  Phones p(
      face_settings({device(1, "192.168.0.10"), device(2, "192.168.0.11", core::FaceApp::Ifacialmocap)}, unfiltered()));
  // Both "&" and "=" separate a name from its value. The unknown timestamp is skipped, and reading
  // ends at the head section, so the mouthClose after it must stay 0.
  std::string fm = "jawOpen&0.5|eyeBlinkLeft=0.25|timestamp&99|=head#1,2,3|mouthClose&0.9";
  EXPECT_EQ(p.feed("192.168.0.10", fm, kT0 + 1ms), FaceDatagram::Sent);
  EXPECT_EQ(p.feed("192.168.0.11", "jawOpen-50|eyeBlink_L-30|mouthSmile_R-100|=head#1,2,3|", kT0 + 2ms),
            FaceDatagram::Sent);
  // The percent stream of one phone does not scale the other's.
  EXPECT_EQ(p.feed("192.168.0.10", "jawOpen&0.9|eyeBlinkLeft&0", kT0 + 3ms), FaceDatagram::Sent);
  const auto f = p.faces();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0]->slot, 1u);
  EXPECT_EQ(f[0]->received, kT0 + 1ms);
  EXPECT_FALSE(f[0]->frame.head_pose);
  EXPECT_FLOAT_EQ(f[0]->frame.values[arkit("jawOpen")], 0.5f);
  EXPECT_FLOAT_EQ(f[0]->frame.values[arkit("eyeBlinkLeft")], 0.25f);
  EXPECT_EQ(f[0]->frame.values[arkit("mouthClose")], 0.0f);  // after the head section
  EXPECT_EQ(f[1]->slot, 2u);
  EXPECT_FLOAT_EQ(f[1]->frame.values[arkit("jawOpen")], 0.5f);
  // The name eyeBlink_L must land in the eyeBlinkLeft channel, and 30 percent must become 0.3.
  EXPECT_FLOAT_EQ(f[1]->frame.values[arkit("eyeBlinkLeft")], 0.3f);
  EXPECT_FLOAT_EQ(f[1]->frame.values[arkit("mouthSmileRight")], 1.0f);
  EXPECT_FLOAT_EQ(f[2]->frame.values[arkit("jawOpen")], 0.9f);
  EXPECT_EQ(p.state.streams.size(), 2u);

  // Whole packets as the apps write them.
  EXPECT_EQ(p.feed("192.168.0.10", facemotion_packet(52, 0.75f)), FaceDatagram::Sent);
  EXPECT_EQ(p.feed("192.168.0.11", ifacialmocap_packet(52, 40)), FaceDatagram::Sent);
  // Index 3 and 4 are the two whole packets, after the three events above. The processing is off
  // here, so the values jump to the new ones at once.
  for (float v : p.faces()[3]->frame.values) EXPECT_FLOAT_EQ(v, 0.75f);
  for (float v : p.faces()[4]->frame.values) EXPECT_FLOAT_EQ(v, 0.4f);
}

TEST(FacePackets, BrokenPacketsAreDroppedWithoutAnEvent) {
  // The outcomes differ in kind: Dropped is a broken packet, while Empty is one that reads
  // properly but holds no known blendshape.
  struct Case {
    const char* what;
    std::string bytes;
    FaceDatagram outcome;
  };
  // Each item has 12 characters, so the loop stops at 5000 items and 60000 characters. Neither the
  // size nor the repeated name is a reason to refuse a packet.
  const std::string huge_good = [] {
    std::string s;
    while (s.size() < 60000) s += "jawOpen&0.5|";
    return s;
  }();
  // One bad item refuses the whole packet, even when good items came before it, so half-read
  // values never reach the face. The value 1e39 is beyond what a float can hold, and 151 is
  // outside the accepted range.
  const Case cases[] = {
      {"not UTF-8", "jawOpen&0.5|\xff\xfe", FaceDatagram::Dropped},
      {"cut inside a sequence", "jawOpen&0.5|\xe3\x85", FaceDatagram::Dropped},
      {"garbage", "%%%%%%%%", FaceDatagram::Dropped},
      {"garbage bytes", std::string("\x01\x02\x00\x03", 4), FaceDatagram::Dropped},
      {"truncated item", "jawOpen&0.5|mouthClose&", FaceDatagram::Dropped},
      {"truncated name", "jawOpen&0.5|mo", FaceDatagram::Dropped},
      {"NaN", "jawOpen&nan", FaceDatagram::Dropped},
      {"NaN, dash form", "jawOpen-NaN", FaceDatagram::Dropped},
      {"infinity", "jawOpen=inf", FaceDatagram::Dropped},
      {"overflow", "jawOpen&1e39", FaceDatagram::Dropped},
      {"out of range", "jawOpen&151", FaceDatagram::Dropped},
      {"empty name", "&0.5|jawOpen&0.5", FaceDatagram::Dropped},
      {"huge garbage", std::string(kFaceDatagramMax, 'x'), FaceDatagram::Dropped},
      {"huge but well formed", huge_good, FaceDatagram::Sent},
      {"empty", "", FaceDatagram::Empty},
      {"separators only", "||| |", FaceDatagram::Empty},
      {"head section only", "=head#1,2,3|jawOpen&0.5", FaceDatagram::Empty},
      {"unknown names only", "timestamp&5|noSuchShape&0.3", FaceDatagram::Empty},
  };
  Phones p(face_settings({device(1, "192.168.0.10")}));
  std::size_t sent = 0, dropped = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(p.feed("192.168.0.10", c.bytes), c.outcome) << c.what;
    // The comparison adds 1 or 0, so the expected totals come from the table itself and follow
    // when a case is added.
    sent += c.outcome == FaceDatagram::Sent;
    dropped += c.outcome == FaceDatagram::Dropped;
  }
  EXPECT_EQ(p.faces().size(), sent);
  const FaceSenderEntry& e = p.state.senders.at("192.168.0.10");
  // Refused packets count apart from the received ones, and the listing says both.
  EXPECT_EQ(e.packets, std::size(cases) - dropped);
  EXPECT_EQ(e.dropped, dropped);
  EXPECT_EQ(face_sender_items(p.state.senders),
            (std::vector<Discovered>{{1, "192.168.0.10",
                                      "1번 기기, 패킷 " + std::to_string(std::size(cases) - dropped) +
                                          "개, 버린 패킷 " + std::to_string(dropped) + "개"}}));
  // Whatever was let through must lie within 0 to 1.
  for (const ev::Face* f : p.faces()) {
    for (float v : f->frame.values) EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
  }
}

// The first refusal is logged at once; the rest are named with each listing, with the running
// count and the latest reason, so none goes unsaid and a stream of them cannot flood the log.
TEST(FacePackets, DropsAreLoggedOnTheFirstAndThenWithEachListing) {
  LogCapture logs("plimo_sources::face");
  Phones p(face_settings({device(1, "192.168.0.10"), device(2, "192.168.0.11")}));
  // Two kinds of damage from one phone, 100 packets together, and a single one from the other, so
  // that the running count differs from what the first warning said.
  for (int i = 0; i < 50; ++i) p.feed("192.168.0.10", "\xff\xfe");
  for (int i = 0; i < 50; ++i) p.feed("192.168.0.10", "jawOpen-nan|eyeBlink_L-inf");
  p.feed("192.168.0.11", "\xff");
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "face: 192.168.0.10에서 온 깨진 패킷 1개를 버렸어요 (형식이 깨짐)",
                                 "face: 192.168.0.11에서 온 깨진 패킷 1개를 버렸어요 (형식이 깨짐)",
                             }));
  face_apps_log_drops(p.state);
  face_apps_log_drops(p.state);  // nothing new: nothing said
  // Phone .10 has 99 drops that were not named yet and gets one line with the total of 100. The
  // only drop of .11 was logged when it happened, so it adds nothing.
  EXPECT_EQ(logs.messages().size(), 3u);
  EXPECT_EQ(logs.messages().back(), "face: 192.168.0.10에서 온 깨진 패킷 100개를 버렸어요 (형식이 깨짐)");
  // None of them counts as received: the device shows no packets at face 0 Hz.
  EXPECT_EQ(face_sender_items(p.state.senders), (std::vector<Discovered>{
                                                    {1, "192.168.0.10", "1번 기기, 패킷 0개, 버린 패킷 100개"},
                                                    {2, "192.168.0.11", "2번 기기, 패킷 0개, 버린 패킷 1개"},
                                                }));
  EXPECT_TRUE(p.faces().empty());
  for (const auto& l : logs.lines()) EXPECT_EQ(l.level, base::LogLevel::Warn);
}

TEST(FacePackets, TheStatusShowsWhatTheKernelDropped) {
  // With nothing lost the detail leaves out the part about the kernel.
  EXPECT_EQ(face_receiving_detail(49983, 0), "UDP 49983에서 받는 중");
  EXPECT_EQ(face_receiving_detail(49983, 31529), "UDP 49983에서 받는 중 (커널이 버린 패킷 31529개)");
}

TEST(FacePackets, PacketsMissingBlendshapesPassOnceTheyAreSteady) {
  LogCapture logs("plimo_sources::face");
  Phones p(face_settings({device(1, "192.168.0.10")}));
  const std::string full = facemotion_packet(52, 0.5f);
  // Holds 40 of the 52 blendshapes, so 12 are missing compared with the full packet.
  const std::string part = facemotion_packet(40, 0.5f);
  base::MonoTime t = kT0;
  auto feed = [&](const std::string& packet) {
    t += 16ms;
    return p.feed("192.168.0.10", packet, t);
  };
  for (int i = 0; i < 200; ++i) ASSERT_EQ(feed(full), FaceDatagram::Sent);
  // After a long run of full packets, a few short ones look like damage and are held back.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(feed(part), FaceDatagram::Dropped) << i;
  EXPECT_EQ(feed(part), FaceDatagram::Sent);  // the share is now about 0.226
  // The share behaves like a running average that moves 0.05 of the way with each packet: four
  // short packets in a row give 1 - 0.95^4, about 0.185, and the fifth gives 1 - 0.95^5, about
  // 0.226. The fifth is the first to pass.
  EXPECT_NEAR(p.state.streams.at(1).partial_rate, 0.226f, 0.001f);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(feed(full), FaceDatagram::Sent);
    EXPECT_EQ(feed(part), FaceDatagram::Sent);
  }
  // So many full packets bring the share back near zero, yet the short packet after them still
  // passes. Acceptance is remembered and does not depend on the current share.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(feed(full), FaceDatagram::Sent);
  EXPECT_EQ(feed(part), FaceDatagram::Sent);  // accepted for the rest of the run
  // Four packets were dropped but only the first is logged, because the others wait for
  // face_apps_log_drops, which this test does not call.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"face: 192.168.0.10에서 온 깨진 패킷 1개를 버렸어요 (블렌드셰이프가 빠짐)"}));
  EXPECT_EQ(p.state.senders.at("192.168.0.10").dropped, 4u);

  // A stream that grows is never held back.
  Phones q(face_settings({device(1, "192.168.0.10")}));
  // The first packet sets what this stream is known to carry, so 40 blendshapes are fine at first.
  // Once 52 have been seen, the same packet counts as incomplete.
  EXPECT_EQ(q.feed("192.168.0.10", part), FaceDatagram::Sent);
  EXPECT_EQ(q.feed("192.168.0.10", full), FaceDatagram::Sent);
  EXPECT_EQ(q.feed("192.168.0.10", full), FaceDatagram::Sent);
  EXPECT_EQ(q.feed("192.168.0.10", part), FaceDatagram::Dropped);
}

// The device's processing starts from the settings' processing block.
TEST(FacePackets, EachDeviceIsProcessedWithTheSettings) {
  core::FaceProcessing cfg;  // smoothing and a 0.2 step limit
  Phones p(face_settings({device(1, "192.168.0.10")}, cfg));
  base::MonoTime t = kT0;
  std::vector<float> jaw;
  // The phone sends 1.0 every time, so any gradual rise in the output comes from the processing
  // alone.
  for (int i = 0; i < 4; ++i) {
    t += 16ms;
    ASSERT_EQ(p.feed("192.168.0.10", "jawOpen&1.0", t), FaceDatagram::Sent);
    jaw.push_back(p.faces().back()->frame.values[arkit("jawOpen")]);
  }
  // The face starts at 0 and may move 0.2 per packet, so the first value is 0.2 and not 1.0.
  EXPECT_FLOAT_EQ(jaw[0], 0.2f);
  for (std::size_t i = 1; i < jaw.size(); ++i) {
    EXPECT_GT(jaw[i], jaw[i - 1]);
    // The small margin covers float rounding in the difference.
    EXPECT_LE(jaw[i] - jaw[i - 1], 0.2f + 1e-6f);
  }
  // Shows that the settings reached the filter of each channel: a stronger smoothing factor gives
  // a lower cutoff, for example 2.0 for a factor of 0.4.
  EXPECT_FLOAT_EQ(p.state.streams.at(1).processor.channels[0].min_cutoff, 3.0f - 2.5f * cfg.smoothing_factor);
}

// ---- The running source, with phones on their own loopback addresses ------------------------------

namespace {

// A phone on 127.0.0.<n>: it hears the start request and then streams to whoever asked.
struct Phone {
  UdpSocket socket;
  SocketAddr addr;

  // None when the address or port cannot be had here.
  static std::optional<Phone> at(std::uint8_t n, std::uint16_t port, std::string* why) {
    // With port 0 the system picks a free port, so the address is read back from the socket below
    // before anyone uses it.
    auto s = UdpSocket::bind(SocketAddr::v4(127, 0, 0, n, port));
    if (!s) {
      *why = "cannot bind 127.0.0." + std::to_string(n) + ":" + std::to_string(port) + ": " + s.error().message;
      return std::nullopt;
    }
    Phone p;
    p.socket = std::move(*s);
    // The short timeout lets request() look at its deadline between receives instead of blocking
    // for good.
    EXPECT_TRUE(p.socket.set_recv_timeout(50ms));
    p.addr = *p.socket.local_addr();
    return p;
  }
  // The next request within `patience`: its text and its sender.
  std::optional<std::pair<std::string, SocketAddr>> request(std::chrono::milliseconds patience = 30000ms) {
    std::vector<std::uint8_t> buf(2048);
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
      // A timeout and a receive error are treated alike: the loop tries again until the patience
      // runs out.
      if (auto r = socket.recv_from(buf)) {
        return std::pair{std::string(buf.begin(), buf.begin() + static_cast<long>(r->size)), r->from};
      }
    }
    return std::nullopt;
  }
  // Requests that are already waiting.
  std::size_t waiting_requests() {
    // Counts until 50 ms pass without a packet, so a request that arrives during the count is
    // included. A result of 0 takes about 50 ms.
    std::size_t n = 0;
    while (request(50ms)) ++n;
    return n;
  }
  void send(std::string_view text, const SocketAddr& to) {
    // A fatal assertion leaves only this function. The test itself runs on and fails later, when
    // it waits for the event.
    ASSERT_TRUE(socket.send_to(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), to));
  }
};

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// body. The optional stays in the test's scope, so the reference to the phone remains valid until
// the end.
#define PHONE_OR_SKIP(var, n, port)                \
  std::string var##_why;                           \
  auto var##_opt = Phone::at(n, port, &var##_why); \
  if (!var##_opt) GTEST_SKIP() << var##_why;       \
  Phone& var = *var##_opt

// Owns everything one running source needs. The handle is declared last and so destroyed first,
// which stops and joins the thread while the clock and the receiver still exist.
struct FaceSourceFixture {
  base::ManualClock clock;
  std::uint16_t port = free_port();
  EventReceiver rx;
  // Bound to rx before start() has moved the real receiver into it, so the log has to read through
  // rx and must not be given a receiver of its own.
  EventLog log{rx, {}};
  std::optional<SourceHandle> handle;

  void start(core::FaceSettings settings) {
    // Overrides whatever port the test's settings hold, because source_addr() and the expected
    // status texts use this one.
    settings.listen_port = port;
    auto [tx, r] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
    rx = std::move(r);
    handle.emplace(spawn_face_source(settings, std::move(tx), clock));
  }
  SocketAddr source_addr() const { return SocketAddr::v4_loopback(port); }
  // The next listing: the clock moves on one second, the loop sees it within its poll.
  const ev::Discovered* next_listing(std::chrono::nanoseconds step = kFaceListingInterval) {
    // Taken before the clock moves, so a listing that was logged earlier is not returned again.
    // The pointer leads into log.seen; read it before collecting more events.
    const std::size_t from = log.seen.size();
    clock.advance(step);
    const long i = log.wait([](const SourceEvent& e) { return std::holds_alternative<ev::Discovered>(e); }, from);
    return i < 0 ? nullptr : &std::get<ev::Discovered>(log.seen[i]);
  }
  long wait_face(std::uint32_t slot, std::size_t from = 0) {
    // Gives the index in log.seen, or a negative number when no such event came in time. Pass a
    // start index to skip earlier events.
    return log.wait(
        [slot](const SourceEvent& e) {
          const auto* f = std::get_if<ev::Face>(&e);
          return f != nullptr && f->slot == slot;
        },
        from);
  }
};

// Compares the detail word for word and also the source name, so a status from elsewhere cannot
// match.
bool status_is(const SourceEvent& e, SourceStateKind kind, const std::string& detail) {
  const auto* s = std::get_if<ev::Status>(&e);
  return s != nullptr && s->state.kind == kind && s->detail == detail && s->source == "face";
}

}  // namespace

TEST(FaceSource, PhonesAreAskedToStreamAndMatchedByAddress) {
  PHONE_OR_SKIP(fm, 2, 0);
  PHONE_OR_SKIP(passive, 4, 0);
  std::string ifm_why;
  // May fail when the fixed port is taken. The test then runs without this phone, and every check
  // on it is guarded.
  auto ifm = Phone::at(3, kIfacialmocapRequestPort, &ifm_why);  // the app's fixed port

  FaceSourceFixture f;
  // Device 2 is given the port of the first phone as its control port. It must be ignored, or the
  // first phone would receive a request meant for the other app.
  std::vector<core::FaceDevice> devices = {
      device(1, "127.0.0.2", core::FaceApp::Facemotion3d, fm.addr.port()),
      device(2, "127.0.0.3", core::FaceApp::Ifacialmocap, fm.addr.port()),
      device(3, "127.0.0.4", core::FaceApp::Passive, passive.addr.port()),
  };
  f.start(face_settings(devices, unfiltered()));
  const std::string p = std::to_string(f.port);
  // The indexes 0 and 1 demand that these two statuses are the very first events, in this order.
  ASSERT_EQ(f.log.wait([&](const SourceEvent& e) { return status_is(e, SourceStateKind::Connecting, "UDP " + p); }), 0);
  ASSERT_EQ(f.log.wait([&](const SourceEvent& e) {
    return status_is(e, SourceStateKind::Connected, "UDP " + p + "에서 받는 중");
  }),
            1);
  ASSERT_EQ(threads_named("plimo-src-face"), 1u);

  // The first requests go out at once, from the listening socket.
  auto req = fm.request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->first, "FACEMOTION3D_OtherStreaming");
  // The request has to come from the listening port itself, since a phone streams back to the
  // address that asked.
  EXPECT_EQ(req->second, f.source_addr());
  if (ifm) {
    auto r = ifm->request();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, kIfacialmocapStartText);
    EXPECT_EQ(r->second, f.source_addr());
  }
  // Nothing more until the clock says 1.5 s have passed.
  EXPECT_EQ(fm.waiting_requests(), 0u);
  f.clock.advance(kFaceRequestInterval);
  auto again = fm.request();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, "FACEMOTION3D_OtherStreaming");
  if (ifm) {
    EXPECT_TRUE(ifm->request());
  }
  EXPECT_EQ(passive.waiting_requests(), 0u);  // a passive phone is never asked

  // The phones answer by streaming to whoever asked; the passive one streams by itself; an
  // unknown phone is heard but feeds nothing.
  PHONE_OR_SKIP(stranger, 5, 0);
  // Answers to the address the request came from, as a real phone does, while the passive phone
  // and the stranger use the known listening port.
  fm.send(facemotion_packet(52, 0.5f), req->second);
  passive.send(ifacialmocap_packet(52, 30), f.source_addr());
  stranger.send(facemotion_packet(52, 0.9f), f.source_addr());
  if (ifm) {
    ifm->send(ifacialmocap_packet(52, 70), f.source_addr());
  }
  const long a = f.wait_face(1);
  ASSERT_GE(a, 0);
  EXPECT_FLOAT_EQ(std::get<ev::Face>(f.log.seen[a]).frame.values[arkit("jawOpen")], 0.5f);
  const long c = f.wait_face(3);
  ASSERT_GE(c, 0);
  // The value came in as 30 under the name eyeBlink_L, so both the scaling and the renaming are
  // seen through the real socket.
  EXPECT_FLOAT_EQ(std::get<ev::Face>(f.log.seen[c]).frame.values[arkit("eyeBlinkLeft")], 0.3f);
  if (ifm) {
    const long b = f.wait_face(2);
    ASSERT_GE(b, 0);
    EXPECT_FLOAT_EQ(std::get<ev::Face>(f.log.seen[b]).frame.values[arkit("jawOpen")], 0.7f);
  }
  // One event per accepted packet; the stranger and the broken packets give none.
  fm.send(facemotion_packet(52, 0.6f), f.source_addr());
  // Three broken packets between two good ones: a value that is no number, bytes that are not
  // UTF-8, and a long run of separators ending in an item without a value.
  fm.send("jawOpen&nan", f.source_addr());
  fm.send("\xff\xfe", f.source_addr());
  fm.send(std::string(60000, '|') + "x", f.source_addr());
  fm.send(facemotion_packet(52, 0.7f), f.source_addr());
  // The value 0.7 marks the last packet sent. Once its event is here, the broken ones sent before
  // it have been through the source as well, and counting can begin.
  const long last = f.log.wait([](const SourceEvent& e) {
    const auto* x = std::get_if<ev::Face>(&e);
    return x != nullptr && x->slot == 1 && x->frame.values[0] > 0.65f;
  });
  ASSERT_GE(last, 0);
  f.log.drain();
  std::map<std::uint32_t, std::size_t> per_slot;
  for (const auto& e : f.log.seen) {
    if (const auto* x = std::get_if<ev::Face>(&e)) ++per_slot[x->slot];
  }
  // Three events for the values 0.5, 0.6 and 0.7. The stranger is looked up with count(), because
  // operator[] would add an entry and falsify the size check below.
  EXPECT_EQ(per_slot[1], 3u);
  EXPECT_EQ(per_slot[3], 1u);
  EXPECT_EQ(per_slot.count(kFaceNoDevice), 0u);
  EXPECT_EQ(per_slot.size(), ifm ? 3u : 2u);

  // The listing names every phone heard; refused datagrams count apart from the received ones.
  const ev::Discovered* listing = f.next_listing();
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->source, "face");
  EXPECT_EQ(listing->kind, DiscoveryKind::face_devices());
  // The first phone sent six datagrams, three accepted and three refused.
  std::vector<Discovered> want = {{1, "127.0.0.2", "1번 기기, 패킷 3개, 버린 패킷 3개"}};
  if (ifm) want.push_back({2, "127.0.0.3", "2번 기기, 패킷 1개"});
  want.push_back({3, "127.0.0.4", "3번 기기, 패킷 1개"});
  want.push_back({kFaceNoDevice, "127.0.0.5", "연결된 기기 없음"});
  EXPECT_EQ(listing->items, want);

  // Quiet for ten seconds: forgotten.
  const ev::Discovered* later = f.next_listing(kFaceSenderTimeout);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->items.empty());

  // Dropping the handle joins the thread, so the closing status is already in the channel when the
  // log is drained.
  f.handle.reset();
  f.log.drain();
  EXPECT_TRUE(status_is(f.log.seen.back(), SourceStateKind::Stopped, ""));
  EXPECT_TRUE(wait_threads_named("plimo-src-face", 0));
  // Skipping comes only here, after all other checks have run, so that the report tells which part
  // was not covered.
  if (!ifm) GTEST_SKIP() << "iFacialMocap phone not simulated: " << ifm_why;
}

TEST(FaceSource, TheFirstListingComesEmptyAfterASecond) {
  FaceSourceFixture f;
  f.start(face_settings({device(1, "", core::FaceApp::Passive)}));
  ASSERT_GE(f.log.wait([](const SourceEvent& e) { return is_status(e, SourceStateKind::Connected); }), 0);
  // Not before the second is up.
  f.log.drain(200ms);
  for (const auto& e : f.log.seen) EXPECT_FALSE(std::holds_alternative<ev::Discovered>(e));
  const ev::Discovered* listing = f.next_listing();
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->items.empty());
  // An empty listing is sent every time and not just once, so the display can tell that no phone
  // is there from no news.
  const ev::Discovered* again = f.next_listing();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->items.empty());
}

TEST(FaceSource, BindFailureLeavesTheErrorOnDisplay) {
  // Stays in scope for the whole test and so keeps the port taken, which makes the source's bind
  // fail.
  auto holder = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(holder);
  const std::uint16_t busy = holder->local_addr()->port();
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  EventLog log{rx, {}};
  core::FaceSettings settings = face_settings({device(1, "127.0.0.2")});
  settings.listen_port = busy;
  SourceHandle h = spawn_face_source(settings, std::move(tx));
  const long err = log.wait([](const SourceEvent& e) { return is_status(e, SourceStateKind::Error); });
  ASSERT_GE(err, 0);
  EXPECT_EQ(std::get<ev::Status>(log.seen[err]).state.error,
            "포트 " + std::to_string(busy) + "을(를) 다른 프로그램이 쓰고 있어요");
  EXPECT_EQ(std::get<ev::Status>(log.seen[err]).detail, "");
  // The thread has to end by itself here, before stop() is called, which shows that a failed bind
  // is final.
  ASSERT_TRUE(wait_threads_named("plimo-src-face", 0));  // no retry
  h.stop();
  log.drain();
  // A Stopped status after the failure would replace the error message before the user could read
  // it.
  EXPECT_EQ(log.statuses().size(), 2u);  // Connecting, Error; no Stopped after it
}

// ---- Through the engine --------------------------------------------------------------------------------

namespace {

struct BlendValue {
  std::string name;
  float value;
};

// The blendshape bundles on a port: each a run of values closed by Apply.
std::vector<std::vector<BlendValue>> blend_frames(const std::vector<osc::Bytes>& datagrams) {
  std::vector<std::vector<BlendValue>> out;
  // Lives outside the loop over the datagrams, so a frame split over several of them is still put
  // together. Values after the last Apply are not returned, as that frame is not complete.
  std::vector<BlendValue> open;
  for (const auto& d : datagrams) {
    auto st = osc::osc_walk(osc::ByteView(d), [&](const osc::OscMessage& m) {
      if (m.address == "/VMC/Ext/Blend/Apply") {
        out.push_back(std::move(open));
        // A moved-from vector has no promised content, so it is cleared before the next frame is
        // collected.
        open.clear();
        return;
      }
      if (m.address != "/VMC/Ext/Blend/Val") return;
      osc::OscArgReader r(m);
      BlendValue v{};
      while (auto a = osc::osc_next_arg(r)) {
        // An argument that cannot be read ends the loop, and the value is kept with whatever was
        // filled in up to then.
        if (!a->has_value()) break;
        if (auto* s = std::get_if<osc::OscString>(&**a)) v.name = std::string(s->v);
        if (auto* x = std::get_if<osc::OscFloat>(&**a)) v.value = x->v;
      }
      open.push_back(v);
    });
    // Walking must succeed for every datagram, so one broken bundle fails the test even if enough
    // frames came from the others.
    EXPECT_TRUE(st) << "a datagram that is no OSC bundle";
  }
  return out;
}

}  // namespace

TEST(FaceSourceEndToEnd, PhonesDriveTheirActorsBlendshapes) {
  PHONE_OR_SKIP(fm, 2, 0);
  // Any port will do here, because this phone is set up as passive and never gets a request.
  PHONE_OR_SKIP(ifm, 3, 0);
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  core::EngineHandle engine;
  // A fatal failure inside a helper would only leave the helper, so this wrapper ends the test
  // too.
  ASSERT_NO_FATAL_FAILURE(start_engine(engine, dir.path));
  testsupport::LoopbackReceiver out1(10ms), out2(10ms);

  auto face_actor = [](std::uint32_t id, std::uint32_t face, std::uint16_t port) {
    core::Actor a = core::actor_default();
    a.id = id;
    a.name = "Actor " + std::to_string(id);
    // Ties the actor to a face device by id. The device ids 7 and 8 differ from the actor ids 1
    // and 2, so mixing the two up would leave the outputs without the right values.
    a.face = face;
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), port}};
    return a;
  };
  core::Settings settings;
  settings.face = face_settings({device(7, "127.0.0.2", core::FaceApp::Facemotion3d, fm.addr.port()),
                                 device(8, "127.0.0.3", core::FaceApp::Passive)});
  settings.face.listen_port = free_port();
  send_scene(engine, settings, {face_actor(1, 7, out1.addr.port()), face_actor(2, 8, out2.addr.port())});
  // The scene has to be in effect before the first packets arrive, so the test waits for both
  // actors first.
  ASSERT_EQ(wait_actor_count(engine, 2, 60s), 2u);

  // Sends straight into the engine's frame channel, with no manual clock, so from here on
  // everything runs in real time.
  SourceHandle source = spawn_face_source(settings.face, engine.frames());
  auto req = fm.request();
  ASSERT_TRUE(req);
  ASSERT_EQ(req->first, "FACEMOTION3D_OtherStreaming");
  // Streams at about 50 packets a second, each phone with its own values, until each actor has
  // sent five frames: the easing moves a value at most 0.2 a frame, so by then both have arrived.
  std::vector<osc::Bytes> got1, got2;
  std::vector<std::vector<BlendValue>> f1, f2;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while ((f1.size() < 5 || f2.size() < 5) && std::chrono::steady_clock::now() < end) {
    fm.send(facemotion_packet(52, 0.8f), req->second);
    // The passive phone never heard a request, so it borrows the source address that the other
    // phone learned.
    ifm.send(ifacialmocap_packet(52, 25), req->second);
    // Draining the two receivers, opened with 10 ms each, also sets the pace of the loop at about
    // 20 ms a round.
    for (auto [out, got] : {std::pair{&out1, &got1}, std::pair{&out2, &got2}}) {
      for (auto& d : out->drain()) got->push_back(std::move(d));
    }
    // Parses everything received so far again on each round, which lets a frame that was cut off
    // at the end of one round be completed in the next.
    f1 = blend_frames(got1);
    f2 = blend_frames(got2);
  }
  ASSERT_GE(f1.size(), 5u);
  ASSERT_GE(f2.size(), 5u);
  for (const auto* frames : {&f1, &f2}) {
    for (const auto& frame : *frames) {
      // Every frame carries the full set in table order, so the checks below can use arkit() as an
      // index into it.
      ASSERT_EQ(frame.size(), vmc::kArkitCount);
      for (std::size_t i = 0; i < frame.size(); ++i) {
        EXPECT_EQ(frame[i].name, vmc::arkit_name(i));
        EXPECT_TRUE(frame[i].value >= 0.0f && frame[i].value <= 1.0f);
      }
    }
  }
  // The default processing eases the values in; by the end they have arrived.
  EXPECT_NEAR(f1.back()[arkit("jawOpen")].value, 0.8f, 0.02f);
  EXPECT_NEAR(f2.back()[arkit("eyeBlinkLeft")].value, 0.25f, 0.02f);
  // The first frame must lie below the target, which shows that the values were eased and did not
  // jump.
  EXPECT_LT(f1.front()[arkit("jawOpen")].value, 0.8f);

  // The source is stopped while the engine still runs, so it never sends into a closed channel,
  // and the tick failures are read after the last packet.
  source.stop();
  const auto status = engine.status();
  EXPECT_EQ(status->tick_failures, 0u);
  core::engine_shutdown(std::move(engine));
}
