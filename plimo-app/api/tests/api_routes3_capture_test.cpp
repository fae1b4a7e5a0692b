// The VMC capture route over loopback: refused bodies, what the VMC test signal's frames and
// oscsend (liblo-tools) send checked against the report, a port another socket holds, and the
// engine going on while a capture waits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api_routes3_support.hpp"
#include "plimo/app/api/routes/diag.hpp"
#include "plimo/app/runtime/views/monitor_report.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/testsupport/collect.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/bones.hpp"
#include "plimo/vmc/test_signal.hpp"

namespace plimo::app::api::routes3 {
namespace {

namespace json = base::json;
using platform::SocketAddr;
using platform::UdpSocket;

// Adds the two shorthands the tests here share: one posts a capture body, the other turns a
// refusal into a single comparable text.
class CaptureRoute : public Routes3Test {
 protected:
  Response capture(const std::string& body) const { return call("POST", "/v1/diag/vmc-capture", body); }
  // Gives, for example, 400 followed by a space and the compact error object, so status, code and
  // message are compared in one step.
  static std::string error_of(const Response& r) { return std::to_string(r.status) + " " + text_at(r, {"error"}); }
};

using testsupport::udp_port_bound;

// Sends malformed and out-of-range bodies, in object and in array form, and compares each refusal
// word for word.
TEST_F(CaptureRoute, RefusedBodiesAnswerAtOnce) {
  start();
  struct Case {
    const char* body;
    const char* error;
  };
  // The prefix leaves the JSON object open, so each row that uses it has to add the rest of the
  // message and the closing quote and brace.
  const std::string bad_body = R"(400 {"code":"VALIDATION_ERROR","message":"본문이 맞지 않아요: )";
  // Port 0 is a case of its own: reading the body accepts 0 to 65535, and a later check narrows
  // that to 1 to 65535. So 65536 gets the first message and 0 gets this one.
  const std::string port_range = R"(400 {"code":"VALIDATION_ERROR","message":"port는 1에서 65535 사이여야 해요."})";
  const std::string seconds_range =
      R"(400 {"code":"VALIDATION_ERROR","message":"seconds는 0.2에서 30 사이여야 해요."})";
  // Where two things are wrong, the port is reported first: seconds 31 without a port complains
  // about the port, and so does port 0 with seconds 99. In the array form [] passes as an empty
  // list and then lacks the port's value, or so it is worded as no object, while three items are
  // one too many. Values quoted in a message appear with their quotes escaped, because the message
  // is itself a JSON string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", bad_body + "'port' 항목이 있어야 해요.\"}"},
      {"null", bad_body + "'port' 항목이 있어야 해요.\"}"},
      {"{}", bad_body + "'port' 항목이 있어야 해요.\"}"},
      {R"({"seconds": 31})", bad_body + "'port' 항목이 있어야 해요.\"}"},
      {R"({"port": 65536})", bad_body + "port는 0에서 65535 사이의 정수여야 해요 (받은 값: 65536).\"}"},
      {R"({"port": -1})", bad_body + "port는 0에서 65535 사이의 정수여야 해요 (받은 값: -1).\"}"},
      {R"({"port": 1.5})", bad_body + "port는 0에서 65535 사이의 정수여야 해요 (받은 값: 1.5).\"}"},
      {R"({"port": "39539"})", bad_body + R"(port는 0에서 65535 사이의 정수여야 해요 (받은 값: \"39539\")."})"},
      {R"({"port": 39539, "secs": 1})", bad_body + "'secs' 항목은 없어요.\"}"},
      {R"({"port": 39539, "seconds": "2"})", bad_body + R"(seconds는 수여야 해요 (받은 값: \"2\")."})"},
      {R"("x")", bad_body + R"(JSON 객체여야 해요 (받은 값: \"x\")."})"},
      {"[]", bad_body + "JSON 객체여야 해요 (받은 항목 0개).\"}"},
      {"[1, 2, 3]", bad_body + "항목이 너무 많아요 (3개).\"}"},
      {R"({"port": 0})", port_range},
      {R"({"port": 0, "seconds": 99})", port_range},
      {"[0]", port_range},
      {R"({"port": 39539, "seconds": 0.1})", seconds_range},
      {R"({"port": 39539, "seconds": 0.19999})", seconds_range},
      {R"({"port": 39539, "seconds": 30.0001})", seconds_range},
      {R"({"port": 39539, "seconds": 1e300})", seconds_range},
      {R"({"port": 39539, "seconds": -2})", seconds_range},
      {"[39539, 31]", seconds_range},
  };
  // The body is printed with a mismatch, since the rows share one check and could not be told
  // apart otherwise.
  for (const auto& [body, error] : cases) EXPECT_EQ(error_of(capture(body)), error) << body;
}

// A port with no sender: zeros and empty tables, "seconds" last; the array form reads by position.
TEST_F(CaptureRoute, QuietPortAnswersZeros) {
  start();
  const std::uint16_t quiet = testsupport::free_port();
  // Holds everything after the port number, so the same text serves for both request forms. The
  // gaps and rates are 0.0 and last_packet_ms is null, which keeps "nothing arrived" apart from a
  // packet at time zero.
  const std::string zeros = R"(,"error":null,"datagrams":0,"bytes":0,"max_datagram":0,"malformed":0,"pps":0.0,)"
                            R"("frame_gap_ms":0.0,"frame_gap_max_ms":0.0,"stutters":0,"bones":{},"blends":{},)"
                            R"("trackers":{},"addresses":{},"last_packet_ms":null,"packets":[],"seconds":0.2})";
  Response r = capture(R"({"port": )" + std::to_string(quiet) + R"(, "seconds": 0.2})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(data_text(r), R"({"port":)" + std::to_string(quiet) + zeros);
  // Position 0 is the port and position 1 the seconds; the answer must be identical to that of the
  // object form.
  r = capture("[" + std::to_string(quiet) + ", 0.2]");
  EXPECT_EQ(data_text(r), R"({"port":)" + std::to_string(quiet) + zeros);
  // An explicit null selects the default length, which the answer reports as 2.0 seconds.
  r = capture(R"({"port": )" + std::to_string(quiet) + R"(, "seconds": null})");
  EXPECT_EQ(text_at(r, {"data", "seconds"}), "2.0");
}

TEST_F(CaptureRoute, APortAnotherSocketHoldsIsRefusedAfterTheWait) {
  start();
  // Port 0 lets the system pick a free port. The socket lives until the end of the test, so the
  // port is still held when the capture tries to bind it.
  auto holder = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(holder);
  const std::uint16_t taken = holder->local_addr()->port();
  const std::string p = std::to_string(taken);
  const Response r = capture(R"({"port": )" + p + R"(, "seconds": 0.2})");
  // The message speaks of another program although the holder is a socket in this very process,
  // because the test bound it directly. A port held by another capture gets a different text,
  // which the last test here checks.
  EXPECT_EQ(error_of(r), R"(409 {"code":"PORT_IN_USE","message":"포트 )" + p + "에서 받지 못했어요: 포트 " + p +
                             "을(를) 다른 프로그램이 쓰고 있어요. 받는 앱이 이 포트를 쓰고 있으면 잠시 끄고 다시 해 "
                             "주세요.\"}");
}

// Bytes of one OSC message as a plain sender writes it.
osc::Bytes message(std::string_view address, std::string_view name, std::initializer_list<float> values) {
  // The type string is one s for the name and an f for each value: seven values give "sfffffff"
  // and one gives "sf", the same types that are passed to oscsend below.
  osc::Bytes m;
  osc::osc_write_head(m, address, "s" + std::string(values.size(), 'f'));
  osc::osc_write_string(m, name);
  for (float v : values) osc::osc_write_f32(m, v);
  return m;
}

// The numbers go through the JSON writer so that they are formatted as in the answer, for instance
// 0 as 0.0.
std::string floats_text(std::initializer_list<float> values) {
  json::Array a;
  for (float v : values) a.emplace_back(v);
  return json::to_compact(a);
}

// oscsend's three messages, a datagram that is no OSC, then 40 frames of the VMC test signal:
// the report holds exactly what was sent.
TEST_F(CaptureRoute, WhatTheTestSignalAndOscsendSent) {
  // oscsend is an outside program, so its absence skips the test and does not fail it.
  if (!testsupport::find_program("oscsend")) GTEST_SKIP() << "oscsend (liblo-tools) is not installed";
  start();
  const std::uint16_t p = testsupport::free_port();

  // The frames, made by the test signal's own writer before anything is sent.
  constexpr int kFrames = 40;
  // The datagrams are collected first so that the exact bytes that go out can later be counted and
  // compared with the report.
  testsupport::CollectDatagrams frames;
  osc::OscBundleWriter writer(vmc::kTestSignalDatagram);
  // The frames run from time 0 to 39/60, or 0.65. These are the times of the poses; the sending
  // itself is not paced.
  for (int i = 0; i < kFrames; ++i) vmc::test_signal_write_frame(writer, frames, static_cast<float>(i) / 60.0f);
  ASSERT_GT(frames.datagrams.size(), views::kReportPackets / 10);

  // The capture request does not return until its time is up, so it runs on another thread while
  // this one does the sending.
  auto answer = std::async(std::launch::async,
                           [&] { return capture(R"({"port": )" + std::to_string(p) + R"(, "seconds": 5})"); });
  // A UDP datagram sent before the port is bound is simply lost, and the exact counts below would
  // then be off.
  ASSERT_TRUE(testsupport::wait_until([&] { return udp_port_bound(p); }, 10s));

  testsupport::TempDir scratch;
  // Each row holds an address, its type string and the values, appended after the host and port on
  // oscsend's command line.
  const std::vector<std::vector<std::string>> sends = {
      {"/VMC/Ext/Bone/Pos", "sfffffff", "TestBone", "0", "1.5", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Tra/Pos", "sfffffff", "Tracker1", "1", "2", "3", "0", "0", "0", "1"},
      {"/VMC/Ext/Blend/Val", "sf", "Custom", "0.25"},
  };
  for (const auto& args : sends) {
    std::vector<std::string> argv = {"oscsend", "127.0.0.1", std::to_string(p)};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each run has ended before the next begins, so the three messages are sent ahead of the test
    // signal's frames.
    const auto sent = testsupport::run_program(argv, scratch.path);
    ASSERT_EQ(sent.status, 0) << sent.err;
  }
  // One socket sends the junk and the frames, so a single source address is expected for the
  // packets checked at the end.
  auto sender = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sender);
  const std::string from = "127.0.0.1:" + std::to_string(sender->local_addr()->port());
  const std::string junk = "not osc at all";
  // These 14 bytes are no OSC packet. They still count towards the datagrams and bytes, and they
  // make up the one malformed datagram.
  ASSERT_TRUE(sender->send_to(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()),
                              SocketAddr::v4_loopback(p)));
  for (const osc::Bytes& d : frames.datagrams) ASSERT_TRUE(sender->send_to(d, SocketAddr::v4_loopback(p)));

  const Response r = answer.get();
  ASSERT_EQ(r.status, 200) << r.raw;
  const json::Object& d = *r.at({"data"})->if_object();
  std::vector<std::string> keys;
  for (const auto& m : d) keys.push_back(m.key);
  // Comparing lists checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "error", "datagrams", "bytes", "max_datagram", "malformed", "pps",
                                            "frame_gap_ms", "frame_gap_max_ms", "stutters", "bones", "blends",
                                            "trackers", "addresses", "last_packet_ms", "packets", "seconds"}));

  // What oscsend put on the wire is not visible here, so its messages are rebuilt to know their
  // sizes. With OSC's padding to four bytes the bone message takes 20 for the address, 12 for the
  // types, 12 for the name and 28 for the floats, 72 in total.
  const osc::Bytes bone = message("/VMC/Ext/Bone/Pos", "TestBone", {0, 1.5f, 0, 0, 0, 0, 1});
  const osc::Bytes tracker = message("/VMC/Ext/Tra/Pos", "Tracker1", {1, 2, 3, 0, 0, 0, 1});
  const osc::Bytes blend = message("/VMC/Ext/Blend/Val", "Custom", {0.25f});
  std::uint64_t bytes = bone.size() + tracker.size() + blend.size() + junk.size();
  std::uint64_t largest = std::max({bone.size(), tracker.size(), blend.size(), junk.size()});
  for (const osc::Bytes& f : frames.datagrams) {
    bytes += f.size();
    largest = std::max<std::uint64_t>(largest, f.size());
  }
  EXPECT_EQ(text_at(r, {"data", "port"}), std::to_string(p));
  EXPECT_EQ(text_at(r, {"data", "error"}), "null");
  // The 4 stands for oscsend's three messages and the junk datagram.
  EXPECT_EQ(text_at(r, {"data", "datagrams"}), std::to_string(4 + frames.datagrams.size()));
  EXPECT_EQ(text_at(r, {"data", "bytes"}), std::to_string(bytes));
  EXPECT_EQ(text_at(r, {"data", "max_datagram"}), std::to_string(largest));
  EXPECT_EQ(text_at(r, {"data", "malformed"}), "1");
  EXPECT_EQ(text_at(r, {"data", "seconds"}), "5.0");
  EXPECT_TRUE(r.at({"data", "last_packet_ms"})->if_uint());
  // The exact gaps depend on scheduling, so the check is limited to the largest being no smaller
  // than the typical one.
  EXPECT_GE(r.at({"data", "frame_gap_max_ms"})->as_f64(), r.at({"data", "frame_gap_ms"})->as_f64());

  // The last frame's values, each bone seen once per frame, the tracker and blend oscsend sent.
  const float last_t = static_cast<float>(kFrames - 1) / 60.0f;
  std::map<std::string, std::string> bones;
  // A bone's entry is its count followed by three position and four rotation values. Each was sent
  // once per frame, so the count is 40, and the values are those of the last frame.
  for (const auto& b : vmc::test_signal_pose(last_t)) {
    bones[std::string(vmc::human_bone_name(b.bone))] =
        "[" + std::to_string(kFrames) + "," +
        floats_text(
            {b.position[0], b.position[1], b.position[2], b.rotation[0], b.rotation[1], b.rotation[2], b.rotation[3]}) +
        "]";
  }
  bones["TestBone"] = "[1,[0.0,1.5,0.0,0.0,0.0,0.0,1.0]]";
  std::string expected = "{";
  // The text starts as a single brace, so its length exceeds 1 from the second bone on and a comma
  // is put in front. The map keeps the names sorted, which is the order the report must have.
  for (const auto& [name, v] : bones) expected += (expected.size() > 1 ? ",\"" : "\"") + name + "\":" + v;
  EXPECT_EQ(text_at(r, {"data", "bones"}), expected + "}");

  std::map<std::string, float> blends;
  const auto last_blends = vmc::test_signal_blends(last_t);
  for (std::size_t i = 0; i < last_blends.size(); ++i) blends[std::string(vmc::arkit_name(i))] = last_blends[i];
  // The extra blend joins the map before the object is built, so it takes its sorted place among
  // the others.
  blends["Custom"] = 0.25f;
  json::Object expected_blends;
  for (const auto& [name, v] : blends) expected_blends.insert_or_assign(name, v);
  EXPECT_EQ(text_at(r, {"data", "blends"}), json::to_compact(expected_blends));
  // Seven floats were sent for the tracker, and the report keeps the three of its position.
  EXPECT_EQ(text_at(r, {"data", "trackers"}), R"({"Tracker1":[1.0,2.0,3.0]})");
  const std::string n = std::to_string(kFrames);
  // With 40 frames the blend values come to 52 * 40 + 1 = 2081 and the bones to 20 * 40 + 1 = 801,
  // where the 1 is oscsend's message. The junk adds no address.
  EXPECT_EQ(text_at(r, {"data", "addresses"}), R"({"/VMC/Ext/Blend/Apply":)" + n + R"(,"/VMC/Ext/Blend/Val":)" +
                                                   std::to_string(52 * kFrames + 1) + R"(,"/VMC/Ext/Bone/Pos":)" +
                                                   std::to_string(20 * kFrames + 1) + R"(,"/VMC/Ext/OK":)" + n +
                                                   R"(,"/VMC/Ext/T":)" + n + R"(,"/VMC/Ext/Tra/Pos":1})");

  // The newest 30 datagrams, oldest first, each as it was sent.
  const json::Array& packets = *r.at({"data", "packets"})->if_array();
  ASSERT_EQ(packets.size(), kCapturePackets);
  // oscsend's messages and the junk went out first, so the newest packets are all frames. The
  // subtraction is unsigned and needs at least kCapturePackets frame datagrams.
  const std::size_t skip = frames.datagrams.size() - kCapturePackets;
  double last = 0.0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const osc::Bytes& sent = frames.datagrams[skip + i];
    std::uint64_t messages = 0;
    std::string first;
    // A datagram can bundle several messages. The walk counts them and keeps the first address,
    // the two things the report says about its contents.
    ASSERT_TRUE(osc::osc_walk(osc::ByteView(sent), [&](const osc::OscMessage& m) {
      if (messages++ == 0) first = std::string(m.address);
    }));
    const json::Object& pk = *packets[i].if_object();
    const double t = pk.find("t")->as_f64();
    EXPECT_GE(t, last);
    // The capture lasts 5 seconds; the extra half second is slack.
    EXPECT_LE(t, 5.5);
    last = t;
    // The arrival time cannot be predicted, so the comparison starts at the "from" key and the
    // time is left to the checks above.
    EXPECT_EQ(json::to_compact(packets[i]).substr(json::to_compact(packets[i]).find(",\"from\"")),
              ",\"from\":\"" + from + "\",\"size\":" + std::to_string(sent.size()) +
                  ",\"messages\":" + std::to_string(messages) + ",\"first\":\"" + first + "\"}");
  }
}

// While a capture waits, the engine streams on and other requests are answered.
TEST_F(CaptureRoute, TheEngineGoesOnWhileACaptureWaits) {
  start();
  test::VmcReceiver out;
  const std::uint16_t vmc_in_port = testsupport::free_port();
  core::Settings settings = core::settings_default();
  settings.vmc_in.enabled = true;
  settings.vmc_in.listeners = {core::VmcInListener{1, "In", vmc_in_port}};
  core::Scene scene;
  scene.name = "Stage";
  scene.actors = {test::actor_on(1, core::SourceBackend::VmcIn, 1, {out.port})};
  open(scene, settings);
  test::VmcPoser poser(vmc_in_port);
  // The stream must be running before the capture starts, so that a later standstill could be put
  // down to the capture.
  ASSERT_TRUE(out.wait_message(test::is_hips));

  const std::uint16_t p = testsupport::free_port();
  // Written on the capture's thread and read on this one, hence atomic.
  std::atomic<bool> done{false};
  auto answer = std::async(std::launch::async, [&] {
    Response r = capture(R"({"port": )" + std::to_string(p) + R"(, "seconds": 6})");
    done = true;
    return r;
  });
  ASSERT_TRUE(testsupport::wait_until([&] { return udp_port_bound(p); }, 10s));
  // The same port cannot be captured twice at once (the first capture, this program's own, holds
  // it); another one can.
  const std::string ps = std::to_string(p);
  // The first capture still holds the port, and the text names this program itself as the holder,
  // unlike the one for a foreign socket.
  EXPECT_EQ(error_of(capture(R"({"port": )" + ps + R"(, "seconds": 0.2})")),
            R"(409 {"code":"PORT_IN_USE","message":"포트 )" + ps + "에서 받지 못했어요: 포트 " + ps +
                "을(를) 이 프로그램의 다른 입력이나 모니터가 이미 쓰고 있어요. 받는 앱이 이 포트를 쓰고 있으면 잠시 "
                "끄고 다시 해 주세요.\"}");
  // A second capture on another port runs and finishes while the first is still waiting.
  EXPECT_EQ(capture(R"({"port": )" + std::to_string(testsupport::free_port()) + R"(, "seconds": 0.2})").status, 200);

  const Response first = call("GET", "/v1/metrics");
  ASSERT_EQ(first.status, 200);
  const std::uint64_t sent_before = *first.at({"data", "datagrams"})->if_uint();
  // Read from the engine itself, so growth here means that output was really sent since the first
  // metrics answer. The limit of 10 seconds is longer than the 6 second capture, so the check of
  // done below is still needed.
  ASSERT_TRUE(testsupport::wait_until([&] { return engine_status()->datagrams > sent_before; }, 10s))
      << "output goes on";
  const Response second = call("GET", "/v1/metrics");
  EXPECT_FALSE(done.load()) << "answered while the capture still waited";
  ASSERT_EQ(second.status, 200);
  // Strictly greater holds because the engine's count had already passed the first answer's before
  // the second was asked for.
  EXPECT_GT(*second.at({"data", "datagrams"})->if_uint(), *first.at({"data", "datagrams"})->if_uint());
  EXPECT_GE(*second.at({"data", "api", "connections"})->if_uint(), 2u) << "the capture's connection counts too";
  EXPECT_EQ(answer.get().status, 200);
}

}  // namespace
}  // namespace plimo::app::api::routes3
