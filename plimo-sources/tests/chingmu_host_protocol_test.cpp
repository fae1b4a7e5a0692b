// The cm-host line protocol: exact lines, round trips of every message, and the reading rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "plimo/sources/chingmu/host_protocol.hpp"

namespace plimo::sources::chingmu {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The check is EXPECT_TRUE because gtest's fatal ASSERT macros only work in functions that return
// void. After a bad line the test is already marked as failed and gets a default Wire, so a
// std::get for another alternative in the caller would then throw.
Wire parsed(std::string_view line) {
  auto w = wire_parse(line);
  EXPECT_TRUE(w) << line << ": " << (w ? "" : w.error().message);
  return w ? *w : Wire{};
}

// The comparison is on the whole text, so key order, the lack of spaces and the number format are
// all part of the contract: a whole float keeps its fraction (0 becomes 0.0), while ids and bone
// numbers are written as plain integers.
TEST(CmHostProtocol, WritesTheExactLines) {
  // Each bone is a pair of its number and seven floats, position first and then the rotation with
  // w last. 0.95f must come out as 0.95, the short float form, and not as the longer digits it
  // would show once widened to double.
  EXPECT_EQ(
      wire_to_json(WireBody{0, {{0, {0, 0.95f, 0.02f, 0, 0, 0, 1}}, {7, {0, 1.05f, 0.01f, 0.5f, 0.5f, 0.5f, 0.5f}}}}),
      R"({"Body":{"id":0,"bones":[[0,[0.0,0.95,0.02,0.0,0.0,0.0,1.0]],[7,[0.0,1.05,0.01,0.5,0.5,0.5,0.5]]]}})");
  EXPECT_EQ(wire_to_json(WireProp{2, {1.5f, 0.25f, -2.0f}, {0, 0, 0, 1}, true}),
            R"({"Prop":{"id":2,"p":[1.5,0.25,-2.0],"q":[0.0,0.0,0.0,1.0],"tracked":true}})");
  EXPECT_EQ(wire_to_json(WireDiscovered{DiscoveryKind::subjects(SourceBackend::Chingmu),
                                        {{0, "Performer A", "본 24개"}, {1, "Human 1", "계층 구조 기다리는 중"}}}),
            R"({"Discovered":{"kind":{"Subjects":"chingmu"},"items":[{"id":0,"name":"Performer A","detail":"본 24개"},)"
            R"({"id":1,"name":"Human 1","detail":"계층 구조 기다리는 중"}]}})");
  // An empty detail is still written out, because the reader refuses an item without that key.
  EXPECT_EQ(wire_to_json(WireDiscovered{DiscoveryKind::props(SourceBackend::Chingmu), {{2, "Tracker 2", ""}}}),
            R"({"Discovered":{"kind":{"Props":"chingmu"},"items":[{"id":2,"name":"Tracker 2","detail":""}]}})");
  // A failed state is an object that carries its text, while the other states are bare strings.
  // The literal needs the x delimiter since the message ends in a parenthesis followed by a quote,
  // which would close a plain raw string.
  EXPECT_EQ(
      wire_to_json(WireStatus{SourceState::failed(std::string(kCmNotFound)), ""}),
      R"x({"Status":{"state":{"Error":"CMVrpn.dll을 찾지 못했어요 (ChingMu 설정에서 경로를 지정해 주세요)"},"detail":""}})x");
  // The line break inside the detail has to leave as backslash and n, otherwise one message would
  // be split over two lines.
  EXPECT_EQ(wire_to_json(WireStatus{SourceState::connected(), "a\nb"}),
            R"({"Status":{"state":"Connected","detail":"a\nb"}})");
  // Not finite: null.
  EXPECT_EQ(wire_to_json(WireProp{1, {kNaN, INFINITY, 0}, {0, 0, 0, 1}, false}),
            R"({"Prop":{"id":1,"p":[null,null,0.0],"q":[0.0,0.0,0.0,1.0],"tracked":false}})");

  // Of the settings only enabled is set here, so the expected text also pins the default of each
  // other setting, and changing one of them breaks this test. An unset local_scale is written as
  // null instead of being left out.
  HostConfig config;
  config.settings.enabled = true;
  config.prop_ids = {1, 2};
  // The path holds single backslashes; the writer doubles them, as the raw expected text shows.
  config.data_dir = "D:\\mocap\\data";
  config.raw_humans = {0};
  EXPECT_EQ(
      host_config_json(config),
      R"({"settings":{"enabled":true,"server":"cm_avatar","server_ip":"127.0.0.1","port":3884,)"
      R"("skeleton_port":3883,"fps":240.0,"dll_path":"","local_scale":null,"discover_max_human":10,)"
      R"("fingers":false,"dll_log":false,"goldilocks":{"enabled":false,"mode":"auto","auto_left_arm":true,)"
      R"("auto_right_arm":true,"near_cm":15.0,"far_cm":40.0,"hysteresis_cm":3.0,"smooth_speed":8.0,)"
      R"("manual_left":0.0,"manual_right":0.0,"cross_human":true,"snap_enabled":false,"snap_enter_cm":5.0,)"
      R"("snap_exit_cm":10.0,"snap_strength":0.8},"isolated":true},"prop_ids":[1,2],"data_dir":"D:\\mocap\\data",)"
      R"("raw_humans":[0]})");
}

TEST(CmHostProtocol, EveryMessageRoundTrips) {
  WireRaw raw{3, -480, {}, {}, {}};
  // For i = 0 the sum is 1e-300, which tries a very small exponent. From i = 1 on the addend is
  // lost in rounding, and the values are ordinary ones such as 0.1.
  for (int i = 0; i < 69; ++i) raw.pos.push_back(i * 0.1 + 1e-300);
  // Thirds have no exact decimal form, so they come back equal only if enough digits are written.
  // The first entry is a plain 0.0, not a negative zero, because the minus is applied to the
  // integer 0.
  for (int i = 0; i < 92; ++i) raw.quat.push_back(-i / 3.0);
  for (int i = 0; i < 23; ++i) raw.det.push_back(i % 2 == 0 ? 1 : -7);
  // This is the largest unsigned 64-bit value. A double cannot hold it exactly, so a reader that
  // went through floating point would not return the same number.
  raw.number = 18446744073709551615u;
  // The largest value that is accepted here; the reading rules below refuse 4294967296.
  raw.skipped = 4294967295u;
  raw.poll_hz = 119.99f;
  raw.capture_hz = 1e-3f;
  // Besides usual messages the list holds empty lists, extreme ids and floats, and text with
  // quotes, backslashes, tabs and line breaks. The empty WireRaw shows that the line layer does
  // not insist on 69, 92 and 23 values. No entry holds a NaN, since a NaN is not equal to itself
  // and the comparison below would fail.
  const std::vector<Wire> messages = {
      WireBody{7, {}},
      WireBody{4294967295u, {{0, {1e-30f, -2.5f, 3e30f, 0, 0, 0, 1}}, {54, {1, 2, 3, 0.5f, -0.5f, 0.5f, -0.5f}}}},
      WireProp{2, {1.5f, 0.25f, -2.0f}, {0, 0.7071068f, 0, 0.7071068f}, true},
      WireProp{0, {0, 0, 0}, {0, 0, 0, 1}, false},
      raw,
      WireRaw{0, 0, {}, {}, {}},
      WireDiscovered{DiscoveryKind::subjects(SourceBackend::Vicon), {{1, "이름 \"따옴표\" \\ 끝", "\t"}}},
      WireDiscovered{DiscoveryKind::props(SourceBackend::Rigwise), {}},
      WireDiscovered{DiscoveryKind::face_devices(), {{9, "phone", "127.0.0.2"}}},
      WireDiscovered{DiscoveryKind::gloves(), {}},
      WireStatus{SourceState::stopped(), ""},
      WireStatus{SourceState::connecting(), "MCAvatar@127.0.0.1:3884"},
      WireStatus{SourceState::retrying(), "x: 5초째 데이터 없음"},
      WireStatus{SourceState::failed("오류\n둘째 줄"), "자세히"},
  };
  for (const Wire& m : messages) {
    const std::string line = wire_to_json(m);
    // A newline ends a message, so none may appear inside the text. The one added in the next step
    // stands for the line end, which the reader has to accept.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    auto back = wire_parse(line + "\n");
    ASSERT_TRUE(back) << line << ": " << back.error().message;
    EXPECT_TRUE(*back == m) << line;
    // Writing the result once more compares the text too, because == takes 0.0 and -0.0 as the
    // same.
    EXPECT_EQ(wire_to_json(*back), line);
  }
}

TEST(CmHostProtocol, ReadingRules) {
  const std::string b7 = "[0,0,0,0,0,0,1]";
  // Here ok only says whether the line is accepted at all; the values read from it are not looked
  // at.
  struct Case {
    std::string line;
    bool ok;
  };
  // Bone numbers must be integers from 0 to 255, so 60 is accepted here and only skipped when a
  // pose is built. Unknown keys are ignored, even with nested values, but missing or repeated
  // known keys are refused. A record may also be an array if it has exactly the right number of
  // values. A line holds one message, with nothing but white space around it.
  const std::vector<Case> cases = {
      {R"({"Body":{"id":0,"bones":[]}})", true},
      {R"({"Body":{"id":0,"bones":[[60,)" + b7 + "]]}}", true},
      {R"({"Body":{"id":0,"bones":[[255,)" + b7 + "]]}}", true},
      {R"({"Body":{"id":0,"bones":[[256,)" + b7 + "]]}}", false},
      {R"({"Body":{"id":0,"bones":[[-1,)" + b7 + "]]}}", false},
      {R"({"Body":{"id":0,"bones":[[1.0,)" + b7 + "]]}}", false},
      {R"({"Body":{"id":0,"bones":[[0,[0,0,0,0,0,1]]]}})", false},
      {R"({"Body":{"id":0,"bones":[[0,[0,0,0,0,0,0,1,2]]]}})", false},
      {R"({"Body":{"id":0,"bones":[[0,)" + b7 + ",1]]}}", false},
      {R"({"Body":{"id":0}})", false},
      {R"({"Body":{"id":4294967296,"bones":[]}})", false},
      {R"({"Body":{"id":null,"bones":[]}})", false},
      {R"({"Prop":{"id":2,"p":[1,2],"q":[0,0,0,1],"tracked":true}})", false},
      {R"({"Prop":{"id":2,"p":[1,2,3],"q":[0,0,0,1],"tracked":true}})", true},
      {R"({"Prop":{"id":2,"p":[1e3,-2.5E-2,3],"q":[0,0,0,1],"tracked":true}})", true},
      {R"({"Prop":[2,[1.5,0.25,-2.0],[0,0,0,1],true]})", true},
      {R"({"Prop":[2,[1.5,0.25,-2.0],[0,0,0,1]]})", false},
      {R"({"Prop":[2,[1.5,0.25,-2.0],[0,0,0,1],true,5]})", false},
      {R"({"Prop":{"id":2,"p":[1,2,3],"q":[0,0,0,1],"tracked":1}})", false},
      {R"({"Raw":{"human":0,"tc":-5,"pos":[1],"quat":[],"det":[1,-2]}})", true},
      {R"({"Raw":{"human":0,"tc":2147483648,"pos":[],"quat":[],"det":[]}})", false},
      {R"({"Raw":{"human":0,"tc":0,"pos":[],"quat":[],"det":[1.5]}})", false},
      {R"({"Raw":{"human":0,"tc":0,"pos":[],"quat":[],"det":[],"number":3,"skipped":1,"poll_hz":120,"capture_hz":0}})",
       true},
      {R"({"Raw":{"human":0,"tc":0,"pos":[],"quat":[],"det":[],"number":-1}})", false},
      {R"({"Raw":{"human":0,"tc":0,"pos":[],"quat":[],"det":[],"skipped":4294967296}})", false},
      {R"({"Status":{"detail":"","state":"Connected","extra":1}})", true},
      {R"({"Status":{"detail":"","state":"Connected","extra":{"deep":[1,{"x":null}]}}})", true},
      {R"({"Status":{"state":"Connected","detail":"","state":"Retrying"}})", false},
      {R"({"Status":{"state":"Error","detail":""}})", false},
      {R"({"Status":{"state":{"Error":"x"},"detail":""}})", true},
      {R"({"Status":{"state":{"Connected":null},"detail":""}})", true},
      {R"({"Status":{"state":"connected","detail":""}})", false},
      {R"({"Status":{"state":"Stopped","detail":""}})", true},
      {R"({"Status":["Connected",""]})", true},
      {R"({"Status":{"state":"Connected"}})", false},
      {R"({"Discovered":{"kind":"Gloves","items":[]}})", true},
      {R"({"Discovered":{"kind":{"Gloves":null},"items":[]}})", true},
      {R"({"Discovered":{"kind":"Subjects","items":[]}})", false},
      {R"({"Discovered":{"kind":{"Subjects":"nobody"},"items":[]}})", false},
      {R"({"Discovered":{"kind":{"Props":"chingmu"},"items":[[2,"Tracker 2",""]]}})", true},
      {R"({"Discovered":{"kind":{"Props":"chingmu"},"items":[{"id":2,"name":"Tracker 2"}]}})", false},
      {R"("Body")", false},
      {R"({"Body":null})", false},
      {R"({"Body":{"id":0,"bones":[]},"Prop":{"id":2,"p":[1,2,3],"q":[0,0,0,1],"tracked":true}})", false},
      {R"({"Face":{}})", false},
      {R"({})", false},
      {R"([])", false},
      {R"(42)", false},
      {R"({"Body":{"id":0,"bones":[]}}x)", false},
      {R"({"Body":{"id":0,"bones":[]}} {})", false},
      {" \t{\"Body\":{\"id\":0,\"bones\":[]}} \r\n", true},
      {"", false},
      {"not json at all", false},
      {R"({"Body":{"id":0,"bones":[)", false},
  };
  // EXPECT lets the remaining rows run after a wrong one, and the printed line tells which row it
  // was.
  for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(wire_parse(c.line)), c.ok) << c.line;
}

TEST(CmHostProtocol, BodyPoseFromPairs) {
  // A pair past the bones is skipped, a later pair for the same bone wins.
  vmc::HumanoidPose pose;
  // Bone 0 comes twice with different values, and the checks below expect the second set: position
  // 2, 3, 4 and y rotation 1.
  wire_body_pose(std::get<WireBody>(parsed(R"({"Body":{"id":3,"bones":[[0,[1,1,1,0,0,0,1]],[60,[9,9,9,0,0,0,1]],)"
                                           R"([0,[2,3,4,0,1,0,0]]]}})")),
                 pose);
  // The mask has one bit per bone, so 1 means bone 0 alone and shows that pair 60 left no trace.
  EXPECT_EQ(pose.mask, 1u);
  EXPECT_EQ(pose.bones[0].px, 2.0f);
  EXPECT_EQ(pose.bones[0].py, 3.0f);
  EXPECT_EQ(pose.bones[0].pz, 4.0f);
  EXPECT_EQ(pose.bones[0].ry, 1.0f);
  EXPECT_EQ(pose.bones[0].rw, 0.0f);
  // The same pose object is used again on purpose: bone 0 is still set from the call before, and
  // an empty body must clear it instead of merging with it.
  wire_body_pose(std::get<WireBody>(parsed(R"({"Body":{"id":3,"bones":[]}})")), pose);
  EXPECT_EQ(pose.mask, 0u);
  // A value that was not finite (null) costs only its own bone; a value beyond the 32-bit range
  // is an infinity and costs its bone too.
  const WireBody body = std::get<WireBody>(parsed(
      R"({"Body":{"id":3,"bones":[[0,[0,1,0,0,0,0,1]],[1,[null,1,0,0,0,0,1]],[2,[0,1e39,0,0,0,0,1]],[7,[0,2,0,0,0,0,1]]]}})"));
  wire_body_pose(body, pose);
  // Bone 1 has a null and bone 2 has 1e39, above the float limit of about 3.4e38, so only bits 0
  // and 7 remain, which is 1 + 128 = 129.
  EXPECT_EQ(pose.mask, (1u << 0) | (1u << 7));
  EXPECT_EQ(pose.bones[7].py, 2.0f);
  // The dropped bone must not leave its NaN behind in the pose.
  EXPECT_EQ(pose.bones[1].px, 0.0f);
}

TEST(CmHostProtocol, EventsToMessages) {
  auto pose = std::make_unique<vmc::HumanoidPose>();
  // BonePose takes the rotation first and the position after it, the reverse of the line: {0, 0,
  // 0, 1, 1, 2, 3} is written as [1.0,2.0,3.0,0.0,0.0,0.0,1.0]. Bone 7 is set before bone 0, yet
  // the line lists the bones by rising number.
  pose->set(vmc::HumanBone(7), vmc::BonePose{0, 0, 0, 1, 1, 2, 3});
  pose->set(vmc::HumanBone(0), vmc::BonePose{0.5f, 0.5f, 0.5f, 0.5f, 4, 5, 6});
  pose->set(vmc::HumanBone(3), vmc::BonePose{0, 0, 0, 1, kNaN, 0, 0});  // not finite: left out
  SourceEvent e = ev::Pose{std::move(pose), PropSourceId{SourceBackend::Chingmu, 5}, {}};
  auto m = wire_from_event(e);
  ASSERT_TRUE(m);
  EXPECT_EQ(wire_to_json(*m), R"({"Body":{"id":5,"bones":[[0,[4.0,5.0,6.0,0.5,0.5,0.5,0.5]],)"
                              R"([7,[1.0,2.0,3.0,0.0,0.0,0.0,1.0]]]}})");

  SourceEvent s = ev::Status{"자세히", SourceState::failed("오류"), kSourceChingmu};
  EXPECT_EQ(wire_to_json(*wire_from_event(s)), R"({"Status":{"state":{"Error":"오류"},"detail":"자세히"}})");
  // Face and glove events have no message in this protocol, so the conversion returns nothing for
  // them.
  SourceEvent face = ev::Face{};
  EXPECT_FALSE(wire_from_event(face));
  SourceEvent glove = ev::GloveStatus{};
  EXPECT_FALSE(wire_from_event(glove));

  RigwiseInputFrame f;
  f.human = 1;
  f.tc = 480;
  // This and the next two assignments write the last element of each array, which matches the 69,
  // 92 and 23 values expected in the message.
  f.pos[68] = 5;
  f.quat[91] = 1;
  f.det[22] = 1;
  f.number = 77;
  f.skipped = 2;
  f.poll_hz = 120.0f;
  f.capture_hz = 119.5f;
  const Wire raw = wire_from_raw(f);
  const auto& r = std::get<WireRaw>(raw);
  EXPECT_EQ(r.number, 77u);
  EXPECT_EQ(r.skipped, 2u);
  EXPECT_EQ(r.poll_hz, 120.0f);
  EXPECT_EQ(r.capture_hz, 119.5f);
  EXPECT_EQ(r.pos.size(), 69u);
  EXPECT_EQ(r.quat.size(), 92u);
  EXPECT_EQ(r.det.size(), 23u);
  EXPECT_TRUE(*wire_parse(wire_to_json(raw)) == raw);
}

TEST(CmHostProtocol, HostConfigReading) {
  // The other three fields of the record, all of them required, plus the closing brace. Lines
  // built with it differ only in their settings.
  const std::string tail = R"(,"prop_ids":[],"data_dir":"","raw_humans":[]})";
  auto empty = host_config_parse(R"({"settings":{})" + tail + "\n");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->settings, core::ChingMuSettings{});
  // Array form of the settings: values missing at the end take their defaults.
  auto arr = host_config_parse(R"({"settings":[true,"cm_tracker","10.0.0.1",1,2])" + tail);
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_TRUE(arr->settings.enabled);
  EXPECT_EQ(arr->settings.server, core::ChingMuServer::CmTracker);
  // The array is read by position: enabled, server, server_ip, port, skeleton_port. The 2 is
  // therefore the skeleton port, and fps, which comes next, keeps its default.
  EXPECT_EQ(arr->settings.skeleton_port, 2);
  EXPECT_EQ(arr->settings.fps, 240.0f);
  EXPECT_TRUE(arr->settings.isolated);
  // The whole record as an array.
  EXPECT_TRUE(host_config_parse(R"([{},[1],"d",[2]])"));

  struct Case {
    std::string line;
    bool ok;
  };
  // Inside settings each key may be missing, also in the nested goldilocks, but the four outer
  // fields may not. Repeated keys are refused on both levels. Null is fine for local_scale, which
  // can be unset, but not for fps, and port 65536 is one past the 16-bit range.
  const std::vector<Case> cases = {
      {R"({"settings":{"server":"cm_tracker"})" + tail, true},
      {R"({"settings":{"server":{"cm_tracker":null}})" + tail, true},
      {R"({"settings":{"server":"CM_TRACKER"})" + tail, false},
      {R"({"settings":{"port":65536})" + tail, false},
      {R"({"settings":{"fps":null})" + tail, false},
      {R"({"settings":{"local_scale":null})" + tail, true},
      {R"({"settings":{"goldilocks":{"mode":"manual","near_cm":1}})" + tail, true},
      {R"({"settings":{"enabled":true,"enabled":false})" + tail, false},
      {R"({"settings":{},"prop_ids":[],"data_dir":""})", false},
      {R"({"settings":{},"prop_ids":[],"data_dir":"","raw_humans":[],"raw_humans":[]})", false},
      {R"({"settings":{})" + tail + "x", false},
      {R"({"settings":{})" + tail + " \r\n", true},
      {"", false},
      {"\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(host_config_parse(c.line)), c.ok) << c.line;

  // Writing and reading back: fps keeps its fraction, a NaN scale is none, a Korean path with
  // backslashes is kept as it is.
  HostConfig config;
  config.settings.fps = 240.0f;
  config.settings.local_scale = kNaN;
  config.settings.goldilocks.mode = core::GoldilocksMode::Manual;
  config.data_dir = "C:\\사용자\\모캡 데이터";
  config.prop_ids = {4294967295u};
  const std::string line = host_config_json(config);
  EXPECT_NE(line.find(R"("fps":240.0)"), std::string::npos);
  EXPECT_NE(line.find(R"("local_scale":null)"), std::string::npos);
  EXPECT_NE(line.find(R"("data_dir":"C:\\사용자\\모캡 데이터")"), std::string::npos);
  auto back = host_config_parse(line);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->settings.local_scale);
  EXPECT_EQ(back->data_dir, config.data_dir);
  // The NaN scale was read back as none. It has to be cleared here as well, or the comparison of
  // the whole record could not succeed.
  config.settings.local_scale.reset();
  EXPECT_EQ(*back, config);

  // A data folder that is not UTF-8 cannot be sent.
  EXPECT_FALSE(host_config_from({}, {}, std::filesystem::path(std::string("/tmp/\xff")), {}));
  EXPECT_TRUE(host_config_from({}, {}, std::filesystem::path("/tmp/모캡"), {}));
}

}  // namespace
}  // namespace plimo::sources::chingmu
