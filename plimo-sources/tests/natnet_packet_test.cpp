// NatNet datagrams through natnet_handle_packet: every layout natnet-sim writes, the bounds of
// the reader, the out-of-order rule, the coordinate modes and the allocations of a frame.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "natnet_sim/natnet_sim.hpp"
#include "plimo/base/log.hpp"
#include "plimo/sources/natnet.hpp"
#include "plimo/testsupport/alloc_count.hpp"
#include "sources_test_util.hpp"

namespace plimo::sources {
namespace {

using namespace std::chrono_literals;
using natnet_sim::Bytes;
using natnet_sim::Version;
using test::CollectSink;
using test::LogCapture;

const base::MonoTime kT0 = base::MonoTime{} + 100s;

// Little-endian bytes for datagrams the simulator does not write.
struct W {
  Bytes b;
  W& u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
  }
  W& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  W& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  W& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  W& name(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
  W& zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // A frame rigid body of NatNet 3 and later (38 bytes).
  W& body(std::int32_t id, float x, float y, float z, float qx, float qy, float qz, float qw, bool tracked = true) {
    i32(id).f32(x).f32(y).f32(z).f32(qx).f32(qy).f32(qz).f32(qw).f32(0);
    return u16(tracked ? 1 : 0);
  }
  // As a datagram with its header.
  Bytes packet(std::uint16_t id) const {
    W out;
    out.u16(id).u16(static_cast<std::uint16_t>(std::min<std::size_t>(b.size(), 65535)));
    out.b.insert(out.b.end(), b.begin(), b.end());
    return out.b;
  }
};

NatNetBytes payload(const Bytes& datagram) { return NatNetBytes(datagram).subspan(4); }

natnet_sim::Scene scene(natnet_sim::Naming naming = natnet_sim::Naming::Motive, int skeletons = 2, int bodies = 2) {
  natnet_sim::Scene s;
  for (int i = 0; i < skeletons; ++i) s.skeletons.push_back({i + 1, "Skel" + std::to_string(i + 1), naming, true});
  for (int i = 0; i < bodies; ++i) {
    s.rigid_bodies.push_back({100 + i, "Body" + std::to_string(i), 0.5f, 1.0f, 0.25f, i % 2 == 0});
  }
  return s;
}

// A client's packet handling with a collecting sink.
struct Handler {
  NatNetState state;
  CollectSink sink;
  base::MonoTime now = kT0;
  bool fingers = true;

  void feed(const Bytes& d, NatNetSender from = NatNetSender::Server) {
    natnet_handle_packet(sink, d, state, fingers, now, from);
  }
  void connect(Version v) { feed(natnet_sim::server_info("Motive", v)); }
  std::vector<const ev::Pose*> poses() const { return sink.all<ev::Pose>(); }
  std::vector<const ev::Prop*> props() const { return sink.all<ev::Prop>(); }
};

const Version kVersions[] = {{4, 2}, {4, 1}, {4, 0}, {3, 1}, {3, 0}, {2, 9}, {2, 7}, {2, 5}, {2, 0}, {1, 4}};

TEST(NatNetPacket, ReadsEveryLayoutTheSimulatorWrites) {
  const auto sc = scene(natnet_sim::Naming::Motive, 2, 3);
  for (const Version v : kVersions) {
    SCOPED_TRACE(std::to_string(v.major) + "." + std::to_string(v.minor));
    auto defs = natnet_parse_model_defs(payload(natnet_sim::model_definitions(sc, v)), v.major, v.minor);
    ASSERT_TRUE(defs) << defs.error().text();
    ASSERT_EQ(defs->skeletons.size(), 2u);
    ASSERT_EQ(defs->rigid_bodies.size(), 3u);
    EXPECT_EQ(defs->rigid_bodies[2].id, 102);
    EXPECT_EQ(defs->rigid_bodies[2].name, v.major == 1 ? "" : "Body2");
    const auto bones = natnet_sim::skeleton_bones(sc.skeletons[1]);
    const auto& sk = defs->skeletons[1];
    EXPECT_EQ(sk.name, "Skel2");
    EXPECT_EQ(sk.id, 2);
    ASSERT_EQ(sk.bones.size(), bones.size());
    for (std::size_t i = 0; i < bones.size(); ++i) {
      EXPECT_EQ(sk.bones[i].name, v.major == 1 ? "" : bones[i].name);
      EXPECT_EQ(sk.bones[i].id, bones[i].id);
      EXPECT_EQ(sk.bones[i].parent_id, bones[i].parent);
      EXPECT_EQ(sk.bones[i].x, bones[i].x);
      EXPECT_EQ(sk.bones[i].z, bones[i].z);
    }

    NatNetFrame f;
    const double t = 1.25;
    ASSERT_TRUE(natnet_parse_frame(payload(natnet_sim::frame_of_data(sc, v, 4242, t)), v.major, v.minor, f));
    EXPECT_EQ(f.number, 4242);
    ASSERT_EQ(f.rigid_bodies.size(), 3u);
    const auto rb = natnet_sim::rigid_body_at(sc.rigid_bodies[1], t);
    EXPECT_EQ(f.rigid_bodies[1].id, 101);
    EXPECT_FLOAT_EQ(f.rigid_bodies[1].x, static_cast<float>(rb.x));
    EXPECT_FLOAT_EQ(f.rigid_bodies[1].qw, static_cast<float>(rb.qw));
    // Only 2.6 and later say whether a body is tracked.
    const bool says = v.major >= 3 || (v.major == 2 && v.minor >= 6);
    EXPECT_EQ(f.rigid_bodies[1].tracked, !says);
    EXPECT_TRUE(f.rigid_bodies[0].tracked);
    if (v.major == 1 || (v.major == 2 && v.minor == 0)) {
      EXPECT_TRUE(f.skeletons.empty());
      continue;
    }
    ASSERT_EQ(f.skeletons.size(), 2u);
    EXPECT_EQ(f.skeletons[1].id, 2);
    const auto got = f.bones_of(f.skeletons[1]);
    ASSERT_EQ(got.size(), bones.size());
    const auto local = natnet_sim::bone_local(bones, 5, t);
    EXPECT_EQ(got[5].id & 0xffff, bones[5].id);
    EXPECT_FLOAT_EQ(got[5].qx, static_cast<float>(local.qx));
    EXPECT_FLOAT_EQ(got[5].x, static_cast<float>(local.x));
  }
}

TEST(NatNetPacket, FramesWaitForTheServerInfoAndFollowItsVersion) {
  const auto sc = scene();
  Handler h;
  h.feed(natnet_sim::model_definitions(sc, {4, 1}));
  h.feed(natnet_sim::frame_of_data(sc, {4, 1}, 1, 0.1));
  EXPECT_TRUE(h.sink.events.empty());
  EXPECT_TRUE(h.state.defs.skeletons.empty());
  EXPECT_FALSE(h.state.version_known);

  // A server info shorter than 268 bytes is not one.
  Bytes info = natnet_sim::server_info("Motive", {4, 1});
  h.feed(Bytes(info.begin(), info.begin() + 267));
  EXPECT_FALSE(h.state.version_known);

  h.feed(info);
  ASSERT_TRUE(h.state.version_known);
  EXPECT_EQ(h.state.major, 4);
  EXPECT_EQ(h.state.minor, 1);
  h.feed(natnet_sim::model_definitions(sc, {4, 1}));
  EXPECT_EQ(h.state.defs_at, kT0);
  h.feed(natnet_sim::frame_of_data(sc, {4, 1}, 2, 0.1));
  EXPECT_EQ(h.poses().size(), 2u);
  EXPECT_EQ(h.props().size(), 2u);
  EXPECT_EQ(h.state.frame_errors, 0u);

  // The same frame bytes read as a 3.1 frame are not the same frame: the version decides.
  h.connect({3, 1});
  h.feed(natnet_sim::frame_of_data(sc, {4, 1}, 3, 0.2));
  EXPECT_EQ(h.state.frame_errors, 1u);
}

TEST(NatNetPacket, ServerNameOfAWhole256BytesIsReadWhole) {
  LogCapture log("plimo_sources::natnet");
  Handler h;
  const std::string name(256, 'M');
  h.feed(natnet_sim::server_info(name, {3, 1}, {2, 3, 1, 0}));
  ASSERT_TRUE(h.state.version_known);
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "optitrack: " + name + " 2.3.1.0, NatNet 3.1");
  // The same version again logs nothing, another one does.
  h.connect({3, 1});
  EXPECT_EQ(log.messages().size(), 1u);
  h.connect({4, 1});
  EXPECT_EQ(log.messages().size(), 2u);
}

TEST(NatNetPacket, TruncatedDatagramsFailCleanlyAtEveryLength) {
  const auto sc = scene(natnet_sim::Naming::Motive, 2, 2);
  for (const Version v : {Version{4, 2}, Version{4, 1}, Version{3, 1}, Version{2, 7}, Version{2, 0}}) {
    SCOPED_TRACE(std::to_string(v.major) + "." + std::to_string(v.minor));
    const Bytes frame = natnet_sim::frame_of_data(sc, v, 10, 0.5);
    const Bytes defs = natnet_sim::model_definitions(sc, v);
    NatNetFrame whole;
    ASSERT_TRUE(natnet_parse_frame(payload(frame), v.major, v.minor, whole));
    NatNetFrame f;
    std::size_t failed = 0;
    for (std::size_t n = 4; n < frame.size(); ++n) {
      const auto st = natnet_parse_frame(NatNetBytes(frame.data() + 4, n - 4), v.major, v.minor, f);
      if (!st) {
        EXPECT_EQ(st.error(), NatNetParseError::truncated());
        ++failed;
      } else {
        // Only the tail after the skeletons may go missing.
        EXPECT_EQ(f.skeleton_bones.size(), whole.skeleton_bones.size());
      }
    }
    EXPECT_GT(failed, frame.size() / 2);
    for (std::size_t n = 4; n < defs.size(); ++n) {
      const auto d = natnet_parse_model_defs(NatNetBytes(defs.data() + 4, n - 4), v.major, v.minor);
      if (d) {
        // An unsized reply that broke off keeps only whole definitions.
        for (const auto& s : d->skeletons) EXPECT_EQ(s.bones.size(), 51u);
      }
    }
    // Through the handler: counted, never sent.
    Handler h;
    h.connect(v);
    h.feed(defs);
    for (std::size_t n = 0; n < 40; ++n) h.feed(Bytes(frame.begin(), frame.begin() + static_cast<long>(n)));
    EXPECT_TRUE(h.sink.events.empty());
    EXPECT_EQ(h.state.frame_errors, 36u);  // datagrams of 4 bytes and more
  }
}

// A 3.1 frame with the given counts and nothing behind them.
Bytes frame_with(std::uint32_t marker_sets, std::uint32_t set_markers, std::uint32_t others, std::uint32_t bodies,
                 std::uint32_t skeletons, std::uint32_t bones) {
  W w;
  w.i32(1).u32(marker_sets);
  if (marker_sets > 0) w.name("set").u32(set_markers);
  w.u32(others).u32(bodies);
  if (bodies == 0) {
    w.u32(skeletons);
    if (skeletons > 0) w.i32(1).u32(bones);
  }
  return w.packet(kNatNetFrameOfData);
}

TEST(NatNetPacket, CountsAreCappedAndNeverTrustedForMemory) {
  struct Case {
    const char* what;
    Bytes frame;
    NatNetParseError want;
  };
  const Case cases[] = {
      {"marker sets over the cap", frame_with(100001, 0, 0, 0, 0, 0), NatNetParseError::bad_count(100001)},
      {"marker sets at the cap", frame_with(100000, 0, 0, 0, 0, 0), NatNetParseError::truncated()},
      {"markers of a set over the cap", frame_with(1, 1000001, 0, 0, 0, 0), NatNetParseError::bad_count(1000001)},
      {"markers of a set at the cap", frame_with(1, 1000000, 0, 0, 0, 0), NatNetParseError::truncated()},
      {"other markers over the cap", frame_with(0, 0, 1000001, 0, 0, 0), NatNetParseError::bad_count(1000001)},
      {"rigid bodies over the cap", frame_with(0, 0, 0, 100001, 0, 0), NatNetParseError::bad_count(100001)},
      {"rigid bodies at the cap", frame_with(0, 0, 0, 100000, 0, 0), NatNetParseError::truncated()},
      {"skeletons over the cap", frame_with(0, 0, 0, 0, 10001, 0), NatNetParseError::bad_count(10001)},
      {"skeletons at the cap", frame_with(0, 0, 0, 0, 10000, 0), NatNetParseError::truncated()},
      {"bones over the cap", frame_with(0, 0, 0, 0, 1, 10001), NatNetParseError::bad_count(10001)},
      {"bones at the cap", frame_with(0, 0, 0, 0, 1, 10000), NatNetParseError::truncated()},
      {"a count that shows negative", frame_with(0, 0, 0, 0xffffffffu, 0, 0), NatNetParseError::bad_count(-1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NatNetFrame f;
    const auto st = natnet_parse_frame(payload(c.frame), 3, 1, f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.want);
    // Nothing was set aside for what the datagram only claimed.
    EXPECT_LE(f.rigid_bodies.capacity() + f.skeleton_bones.capacity(), 16u);
  }
  EXPECT_EQ(NatNetParseError::bad_count(-1).text(), "개수가 이상해요 (-1)");
  EXPECT_EQ(NatNetParseError::truncated().text(), "데이터가 잘렸어요");
  EXPECT_EQ(NatNetParseError::unknown_type(9).text(), "알 수 없는 정의 타입 9");

  // Sized blocks: a negative size is refused, a size past the end is truncation.
  NatNetFrame f;
  auto st = natnet_parse_frame(payload(W().i32(1).u32(0).i32(-5).packet(7)), 4, 1, f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), NatNetParseError::bad_count(-5));
  st = natnet_parse_frame(payload(W().i32(1).u32(0).i32(0x7fffffff).packet(7)), 4, 1, f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), NatNetParseError::truncated());
  // Definitions: more than 100000 of them.
  auto d = natnet_parse_model_defs(payload(W().u32(100001).packet(5)), 3, 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), NatNetParseError::bad_count(100001));
}

TEST(NatNetPacket, VeryLongNamesAreReadAndNamesWithoutTheirEndAreTruncation) {
  const std::string long_name(60000, 'x');
  W w;
  w.u32(1).u32(2).name(long_name).i32(7).u32(1).name("Hip").i32(1).i32(0).f32(0).f32(1).f32(0).u32(0);
  auto d = natnet_parse_model_defs(payload(w.packet(5)), 3, 1);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->skeletons.size(), 1u);
  EXPECT_EQ(d->skeletons[0].name, long_name);

  // A name that runs to the end of the datagram.
  W cut;
  cut.u32(1).u32(1);
  cut.b.insert(cut.b.end(), 100, 'y');
  d = natnet_parse_model_defs(payload(cut.packet(5)), 3, 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), NatNetParseError::truncated());

  // Bytes that are not UTF-8 become U+FFFD.
  W bad;
  bad.u32(1)
      .u32(1)
      .name(
          "a\xff"
          "b")
      .i32(3)
      .i32(-1)
      .f32(0)
      .f32(0)
      .f32(0)
      .u32(0);
  d = natnet_parse_model_defs(payload(bad.packet(5)), 3, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rigid_bodies.at(0).name,
            "a\xef\xbf\xbd"
            "b");
}

// Rigid body `id` as a 3.x or 4.x definition (no markers).
W& rigid_def(W& w, std::int32_t id, const char* name, bool sized, std::uint8_t minor = 1) {
  W body;
  body.name(name).i32(id).i32(-1).f32(0).f32(0).f32(0);
  if (minor >= 2) body.zeros(16);
  body.u32(0);
  w.u32(1);
  if (sized) w.i32(static_cast<std::int32_t>(body.b.size()));
  w.b.insert(w.b.end(), body.b.begin(), body.b.end());
  return w;
}

TEST(NatNetPacket, UnknownDefinitionTypes) {
  LogCapture log("plimo_sources::natnet");
  const auto old = base::log_level();
  base::set_log_level(base::LogLevel::Debug);
  // 3.1: an unknown type ends the reading; what came before is kept.
  W w;
  w.u32(2);
  rigid_def(w, 1, "Wand", false).u32(9).zeros(8);
  auto d = natnet_parse_model_defs(payload(w.packet(5)), 3, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rigid_bodies.size(), 1u);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], "natnet: 모델 정의를 끝까지 읽지 못했어요: 알 수 없는 정의 타입 9");
  // ... and nothing before it: the reply fails.
  d = natnet_parse_model_defs(payload(W().u32(1).u32(9).packet(5)), 3, 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), NatNetParseError::unknown_type(9));

  // 4.1: skipped by its size.
  W s;
  s.u32(3);
  rigid_def(s, 1, "Wand", true).u32(9).i32(5).zeros(5);
  rigid_def(s, 2, "Cup", true);
  d = natnet_parse_model_defs(payload(s.packet(5)), 4, 1);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->rigid_bodies.size(), 2u);
  EXPECT_EQ(d->rigid_bodies[1].name, "Cup");

  // 4.1: a definition whose size runs past the end of the datagram. With another definition
  // behind it, reading that one's type fails and the reply is rejected; as the last definition
  // it is left out and the reply accepted.
  for (const std::uint32_t count : {3u, 2u}) {
    W past;
    past.u32(count);
    rigid_def(past, 1, "Wand", true).u32(1).i32(1000).zeros(10);
    rigid_def(past, 2, "Cup", true);
    d = natnet_parse_model_defs(payload(past.packet(5)), 4, 1);
    if (count == 3) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), NatNetParseError::truncated());
    } else {
      ASSERT_TRUE(d);
      ASSERT_EQ(d->rigid_bodies.size(), 1u);
      EXPECT_EQ(d->rigid_bodies[0].name, "Wand");
    }
  }
  // A negative definition size is refused.
  d = natnet_parse_model_defs(payload(W().u32(1).u32(1).i32(-1).packet(5)), 4, 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), NatNetParseError::bad_count(-1));
  base::set_log_level(old);
}

TEST(NatNetPacket, OtherMessageIdsAndShortDatagramsChangeNothing) {
  Handler h;
  h.connect({4, 1});
  const auto sc = scene();
  for (const std::uint16_t id : {0, 2, 3, 4, 6, 8, 9, 10, 100, 0xffff}) {
    Bytes d = natnet_sim::frame_of_data(sc, {4, 1}, 5, 0.1);
    d[0] = static_cast<std::uint8_t>(id);
    d[1] = static_cast<std::uint8_t>(id >> 8);
    h.feed(d);
  }
  h.feed(Bytes{7, 0, 0});
  h.feed(Bytes{});
  EXPECT_TRUE(h.sink.events.empty());
  EXPECT_EQ(h.state.frame_errors, 0u);
  EXPECT_FALSE(h.state.last_frame_at);
}

TEST(NatNetPacket, OutOfOrderRepeatedAndRestartedFrameNumbers) {
  LogCapture log("plimo_sources::natnet");
  const auto sc = scene(natnet_sim::Naming::Motive, 0, 1);
  Handler h;
  h.connect({4, 1});
  struct Step {
    std::int32_t number;
    std::chrono::milliseconds after;  // since the previous datagram
    bool accepted;
    std::uint64_t late;
  };
  const Step steps[] = {
      {100, 0ms, true, 0},        {101, 5ms, true, 0},         {99, 5ms, false, 1}, {101, 5ms, false, 1},
      {99, 1000ms, true, 1},      {500, 5ms, true, 1},         {1, 5ms, true, 1},   {-2147483647 - 1, 5ms, true, 1},
      {2147483647, 5ms, true, 1}, {2147483646, 5ms, false, 2},
  };
  std::size_t props = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.number);
    h.now += st.after;
    h.feed(natnet_sim::frame_of_data(sc, {4, 1}, st.number, 0.1));
    props += st.accepted;
    EXPECT_EQ(h.props().size(), props);
    EXPECT_EQ(h.state.late_frames, st.late);
    if (st.accepted) {
      EXPECT_EQ(h.state.last_frame_number, st.number);
      EXPECT_EQ(h.state.last_frame_at, h.now);
    }
  }
}

TEST(NatNetPacket, TheSameDefinitionsAgainChangeNothingButTheirTime) {
  LogCapture log("plimo_sources::natnet");
  const auto sc = scene();
  Handler h;
  h.connect({3, 1});
  h.feed(natnet_sim::model_definitions(sc, {3, 1}));
  h.feed(natnet_sim::frame_of_data(sc, {3, 1}, 1, 0.1));
  const auto lines = log.messages().size();
  ASSERT_EQ(h.state.skeletons.at(1).mode, NatNetBoneMode::Local);
  h.now += 30s;
  h.feed(natnet_sim::model_definitions(sc, {3, 1}));
  EXPECT_EQ(log.messages().size(), lines);
  EXPECT_EQ(h.state.defs_at, h.now);
  EXPECT_EQ(h.state.skeletons.at(1).mode, NatNetBoneMode::Local);  // the map was kept

  // Different definitions replace the map: modes start afresh and are logged again.
  auto more = sc;
  more.rigid_bodies.push_back({200, "Extra", 0, 0, 0, true});
  h.feed(natnet_sim::model_definitions(more, {3, 1}));
  EXPECT_EQ(log.messages().size(), lines + 1);
  EXPECT_EQ(log.messages().back(), "optitrack: 스켈레톤 2개 [\"Skel1\", \"Skel2\"], 리지드 바디 3개");
  EXPECT_EQ(h.state.skeletons.at(1).mode, NatNetBoneMode::Undecided);
  h.now += 10ms;
  h.feed(natnet_sim::frame_of_data(more, {3, 1}, 2, 0.1));
  EXPECT_EQ(log.messages().size(), lines + 3);

  // A definitions reply that cannot be read keeps the previous ones.
  h.feed(W().u32(1).u32(2).name("cut").packet(5));
  EXPECT_EQ(log.messages().back(), "optitrack: 데이터 정의를 읽지 못했어요: 데이터가 잘렸어요");
  EXPECT_EQ(h.state.defs.rigid_bodies.size(), 3u);
}

TEST(NatNetPacket, RigidBodiesArriveInOurAxes) {
  Handler h;
  h.connect({3, 1});
  W w;
  w.i32(1).u32(0).u32(0).u32(5);
  w.body(7, 1, 2, 3, 0.1f, 0.2f, 0.3f, 0.9f);
  w.body(8, 1, 2, 3, 0, 0, 0, 0, false);
  w.body(9, 0, 0, 0, NAN, 0, 0, 1);
  w.body(10, 0, 0, 0, 0, 0, 0, 0);
  w.body(11, NAN, 0, 0, NAN, 0, 0, 0, false);
  w.u32(0);
  h.feed(w.packet(7));
  const auto props = h.props();
  // A tracked body with a rotation of four zeros or not a number is refused and counted, never
  // sent as the identity. An untracked one is sent all the same, so the prop is known to be
  // lost, with values that can be used (the identity, at its position when that is usable), and
  // is no fault of the sender.
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(h.state.dropped_bodies, 2u);
  EXPECT_EQ(props[1]->prop, (PropSourceId{SourceBackend::Optitrack, 8}));
  EXPECT_FALSE(props[1]->tracked);
  EXPECT_EQ(props[1]->rotation, (core::Quat{0, 0, 0, 1}));
  EXPECT_EQ(props[1]->position, (core::Vec3{-1, 2, 3}));
  EXPECT_EQ(props[2]->prop, (PropSourceId{SourceBackend::Optitrack, 11}));
  EXPECT_FALSE(props[2]->tracked);
  EXPECT_EQ(props[2]->rotation, (core::Quat{0, 0, 0, 1}));
  EXPECT_EQ(props[2]->position, (core::Vec3{0, 0, 0}));
  EXPECT_EQ(props[0]->prop, (PropSourceId{SourceBackend::Optitrack, 7}));
  EXPECT_EQ(props[0]->position, (core::Vec3{-1, 2, 3}));
  const double len = std::sqrt(0.01 + 0.04 + 0.09 + 0.81);
  EXPECT_FLOAT_EQ(props[0]->rotation.x, static_cast<float>(0.1 / len));
  EXPECT_FLOAT_EQ(props[0]->rotation.y, static_cast<float>(-0.2 / len));
  EXPECT_FLOAT_EQ(props[0]->rotation.z, static_cast<float>(-0.3 / len));
  EXPECT_FLOAT_EQ(props[0]->rotation.w, static_cast<float>(0.9 / len));
  EXPECT_TRUE(props[0]->tracked);
  EXPECT_EQ(props[0]->received, kT0);
}

// A 3.1 frame of one skeleton from bone tuples (id, position, rotation, tracked).
struct FrameBone {
  std::int32_t id;
  float x, y, z, qx, qy, qz, qw;
  bool tracked = true;
};
Bytes skeleton_frame(std::int32_t number, std::int32_t skeleton, const std::vector<FrameBone>& bones) {
  W w;
  w.i32(number).u32(0).u32(0).u32(0).u32(1).i32(skeleton).u32(static_cast<std::uint32_t>(bones.size()));
  for (const auto& b : bones) w.body(b.id, b.x, b.y, b.z, b.qx, b.qy, b.qz, b.qw, b.tracked);
  return w.packet(7);
}

// A 3.1 skeleton definition: (name, id, parent id, offset).
struct DefBone {
  const char* name;
  std::int32_t id, parent;
  float x, y, z;
};
Bytes skeleton_defs(std::int32_t skeleton, const char* name, const std::vector<DefBone>& bones) {
  W w;
  w.u32(1).u32(2).name(name).i32(skeleton).u32(static_cast<std::uint32_t>(bones.size()));
  for (const auto& b : bones) w.name(b.name).i32(b.id).i32(b.parent).f32(b.x).f32(b.y).f32(b.z).u32(0);
  return w.packet(5);
}

const std::vector<DefBone> kArm = {{"Hip", 1, 0, 0, 1, 0},
                                   {"Ab", 2, 1, 0, 0.1f, 0},
                                   {"LUArm", 3, 2, 0.2f, 0.3f, 0},
                                   {"LFArm", 4, 3, 0.3f, 0, 0},
                                   {"LThumb1", 5, 4, 0.1f, 0, 0.02f}};

TEST(NatNetPacket, SkeletonsWithoutDefinitionsAskForThem) {
  Handler h;
  h.connect({3, 1});
  h.feed(skeleton_frame(1, 5, {{1, 0, 1, 0, 0, 0, 0, 1}}));
  EXPECT_TRUE(h.poses().empty());
  EXPECT_TRUE(h.state.definitions_missing);
  h.feed(skeleton_defs(5, "Skel", kArm));
  EXPECT_FALSE(h.state.definitions_missing);
  h.now += 10ms;
  h.feed(skeleton_frame(2, 5, {{1, 0, 1, 0, 0, 0, 0, 1}}));
  ASSERT_EQ(h.poses().size(), 1u);
  EXPECT_EQ(h.poses()[0]->source, (PropSourceId{SourceBackend::Optitrack, 5}));
  EXPECT_EQ(h.poses()[0]->pose->mask, 1u);
}

TEST(NatNetPacket, ServerInfoIsTakenFromTheServerOnly) {
  LogCapture log("plimo_sources::natnet");
  const auto sc = scene();
  Handler h;
  // Before the server answered, another sender cannot make frames readable.
  h.feed(natnet_sim::server_info("forged", {4, 1}), NatNetSender::Other);
  EXPECT_FALSE(h.state.version_known);

  h.connect({4, 1});
  h.feed(natnet_sim::model_definitions(sc, {4, 1}));
  h.feed(natnet_sim::frame_of_data(sc, {4, 1}, 1, 0.1));
  ASSERT_EQ(h.poses().size(), 2u);

  // Another version from anyone else changes nothing: the next definitions and frames are read
  // in the server's layout still.
  h.feed(natnet_sim::server_info("forged", {12, 6}), NatNetSender::Other);
  EXPECT_EQ(h.state.major, 4);
  EXPECT_EQ(h.state.minor, 1);
  h.now += 30s;
  h.feed(natnet_sim::model_definitions(sc, {4, 1}));
  EXPECT_EQ(h.state.skeletons.size(), 2u);
  h.feed(natnet_sim::frame_of_data(sc, {4, 1}, 2, 0.2));
  EXPECT_EQ(h.poses().size(), 4u);
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("forged"), std::string::npos) << m;
}

// Definitions replies that leave the streamed skeletons without a definition, as a reply read
// in another version's layout does.
struct LackingCase {
  const char* what;
  Bytes reply;
};

TEST(NatNetPacket, DefinitionsThatLeaveAStreamedSkeletonUndefinedAskForAFreshHandshake) {
  const Version v{4, 1};
  const auto sc = scene();
  natnet_sim::Scene other;
  other.skeletons = {{7, "Other", natnet_sim::Naming::Motive, true}};
  const LackingCase cases[] = {
      {"nothing defined", natnet_sim::model_definitions(natnet_sim::Scene{}, v)},
      {"another skeleton only", natnet_sim::model_definitions(other, v)},
      {"unreadable", W().u32(3).packet(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log("plimo_sources::natnet");
    Handler h;
    std::int32_t number = 0;
    const auto frame = [&] {
      h.now += 10ms;
      h.feed(natnet_sim::frame_of_data(sc, v, ++number, 0.1));
    };
    h.connect(v);
    frame();
    EXPECT_TRUE(h.state.definitions_missing);
    h.feed(c.reply);
    EXPECT_TRUE(h.state.version_known);  // frames may have stopped naming them
    frame();
    EXPECT_FALSE(h.state.version_known) << "the server is not asked afresh";
    std::size_t renewals = 0;
    for (const auto& m : log.messages()) {
      renewals += m == "optitrack: 데이터 정의에 스켈레톤 2이(가) 없어서 서버에 다시 연결해요";
    }
    EXPECT_EQ(renewals, 1u);
    EXPECT_TRUE(h.poses().empty());

    // The server info and the definitions that follow bring the skeletons back.
    frame();
    EXPECT_TRUE(h.poses().empty());
    h.connect(v);
    h.feed(natnet_sim::model_definitions(sc, v));
    frame();
    EXPECT_EQ(h.poses().size(), 2u);
    EXPECT_TRUE(h.state.version_known);
  }
}

TEST(NatNetPacket, AServerThatKeepsDefiningNothingIsAskedAfreshOncePerRefreshInterval) {
  const Version v{4, 1};
  const auto sc = scene();
  const Bytes nothing = natnet_sim::model_definitions(natnet_sim::Scene{}, v);
  Handler h;
  std::int32_t number = 0;
  const auto frame = [&] {
    h.now += 10ms;
    h.feed(natnet_sim::frame_of_data(sc, v, ++number, 0.1));
  };
  h.connect(v);
  h.feed(natnet_sim::model_definitions(sc, v));
  frame();
  ASSERT_EQ(h.poses().size(), 2u);

  // From here on every reply defines nothing; the client asks every 2 s while skeletons are
  // missing and connects again whenever the version is forgotten.
  std::vector<base::MonoTime> renewed;
  const base::MonoTime start = h.now;
  while (h.now - start < 100s) {
    h.now += kNatNetDefsRetryInterval;
    h.feed(nothing);
    frame();
    if (!h.state.version_known) {
      renewed.push_back(h.now);
      h.connect(v);
    }
  }
  ASSERT_GE(renewed.size(), 2u);
  EXPECT_LT(renewed[0] - start, 5s);  // the first at once
  for (std::size_t i = 1; i < renewed.size(); ++i) {
    EXPECT_GE(renewed[i] - renewed[i - 1], kNatNetHandshakeRenewInterval) << i;
    EXPECT_LT(renewed[i] - renewed[i - 1], kNatNetHandshakeRenewInterval + 2 * kNatNetDefsRetryInterval) << i;
  }
  EXPECT_TRUE(h.poses().size() == 2u);
}

TEST(NatNetPacket, ASkeletonThatLeftTheStreamAsksForNoFreshHandshake) {
  const Version v{3, 1};
  const auto both = scene(natnet_sim::Naming::Motive, 2, 0);
  const auto first = scene(natnet_sim::Naming::Motive, 1, 0);
  Handler h;
  h.connect(v);
  h.feed(natnet_sim::model_definitions(first, v));
  // Skeleton 2 is streamed briefly, then removed before the definitions came back without it.
  h.feed(natnet_sim::frame_of_data(both, v, 1, 0.1));
  EXPECT_TRUE(h.state.definitions_missing);
  h.now += 2s;
  h.feed(natnet_sim::model_definitions(first, v));
  for (std::int32_t n = 2; n < 10; ++n) {
    h.now += 10ms;
    h.feed(natnet_sim::frame_of_data(first, v, n, 0.1));
  }
  EXPECT_TRUE(h.state.version_known);
  EXPECT_EQ(h.poses().size(), 9u);
}

TEST(NatNetPacket, LocalBonesAreMatchedByTheirLowSixteenBits) {
  Handler h;
  h.connect({3, 1});
  h.feed(skeleton_defs(3, "Skel", kArm));
  // Every bone at its offset: local. The upper half of each id holds anything.
  std::vector<FrameBone> bones;
  for (const auto& d : kArm) {
    bones.push_back({(0x7ab3 << 16) | d.id, d.x, d.y, d.z, 0, 0, 0, 1, d.id != 3});
  }
  bones[0].x = 2.0f;                                // the root is where it is
  bones.push_back({0x10063, 9, 9, 9, 0, 0, 0, 1});  // an id the definition lacks
  h.feed(skeleton_frame(1, 3, bones));
  ASSERT_EQ(h.poses().size(), 1u);
  const auto& p = *h.poses()[0]->pose;
  EXPECT_EQ(h.state.skeletons.at(3).mode, NatNetBoneMode::Local);
  // Untracked bones still count in local mode; Ab maps to Spine.
  const std::uint64_t want = (1ull << vmc::bone::Hips) | (1ull << vmc::bone::Spine) |
                             (1ull << vmc::bone::LeftUpperArm) | (1ull << vmc::bone::LeftLowerArm) |
                             (1ull << vmc::bone::LeftThumbProximal);
  EXPECT_EQ(p.mask, want);
  EXPECT_FLOAT_EQ(p.bones[vmc::bone::Hips].px, -2.0f);
  // The upper arm hangs from the spine with its offset, in our axes.
  EXPECT_FLOAT_EQ(p.bones[vmc::bone::LeftUpperArm].px, -0.2f);
  EXPECT_FLOAT_EQ(p.bones[vmc::bone::LeftUpperArm].py, 0.3f);

  // Fingers off: the thumb maps to nothing, and the count leaves it out.
  Handler nf;
  nf.fingers = false;
  nf.connect({3, 1});
  nf.feed(skeleton_defs(3, "Skel", kArm));
  const auto [skeletons, bodies] = natnet_discovered(nf.state);
  ASSERT_EQ(skeletons.size(), 1u);
  EXPECT_EQ(skeletons[0].detail, "본 4개");
  EXPECT_EQ(skeletons[0].name, "Skel");
  EXPECT_TRUE(bodies.empty());
}

TEST(NatNetPacket, GlobalBonesAreTurnedIntoParentRelativeOnes) {
  LogCapture log("plimo_sources::natnet");
  const auto sc_local = [] {
    natnet_sim::Scene s;
    s.skeletons.push_back({1, "Dancer", natnet_sim::Naming::Prefixed, true});
    return s;
  }();
  auto sc_global = sc_local;
  sc_global.global_bones = true;
  sc_global.untracked_bone = "Dancer_LFArm";

  Handler local, global;
  for (Handler* h : {&local, &global}) {
    h->connect({4, 1});
    h->feed(natnet_sim::model_definitions(sc_local, {4, 1}));
  }
  const double t = 0.7;
  local.feed(natnet_sim::frame_of_data(sc_local, {4, 1}, 1, t));
  for (int i = 0; i < 3; ++i) {
    global.now += 10ms;
    global.feed(natnet_sim::frame_of_data(sc_global, {4, 1}, 1 + i, t));
  }
  int mode_lines = 0;
  for (const auto& m : log.messages())
    mode_lines += m == "optitrack: 스켈레톤 'Dancer'은(는) 본 데이터를 글로벌 좌표로 보내요";
  EXPECT_EQ(mode_lines, 1);
  EXPECT_EQ(global.state.skeletons.at(1).mode, NatNetBoneMode::Global);
  ASSERT_EQ(local.poses().size(), 1u);
  ASSERT_EQ(global.poses().size(), 3u);
  const auto& a = *local.poses()[0]->pose;
  const auto& b = *global.poses().back()->pose;
  EXPECT_EQ(std::popcount(a.mask), 51);
  // The untracked lower arm is missing; everything else agrees with the local stream.
  EXPECT_EQ(b.mask, a.mask & ~(1ull << vmc::bone::LeftLowerArm));
  for (std::size_t i = 0; i < vmc::kHumanBoneCount; ++i) {
    if (!b.has(static_cast<vmc::HumanBone>(i))) continue;
    const auto& x = a.bones[i];
    const auto& y = b.bones[i];
    SCOPED_TRACE(std::string(vmc::human_bone_name(static_cast<vmc::HumanBone>(i))));
    const float sign = (x.rx * y.rx + x.ry * y.ry + x.rz * y.rz + x.rw * y.rw) < 0 ? -1.0f : 1.0f;
    for (const auto& [u, v] : {std::pair{x.rx, sign * y.rx},
                               {x.ry, sign * y.ry},
                               {x.rz, sign * y.rz},
                               {x.rw, sign * y.rw},
                               {x.px, y.px},
                               {x.py, y.py},
                               {x.pz, y.pz}}) {
      EXPECT_NEAR(u, v, 2e-4f);
    }
  }
}

// A 3.1 frame of the sim's skeleton at time t, local or world transforms, one bone left out.
Bytes sim_skeleton_frame(const std::vector<natnet_sim::Bone>& bones, std::int32_t number, double t, bool global,
                         std::size_t left_out) {
  std::vector<FrameBone> out;
  const auto world = natnet_sim::bone_world(bones, t);
  for (std::size_t i = 0; i < bones.size(); ++i) {
    if (i == left_out) continue;
    const auto tr = global ? world[i] : natnet_sim::bone_local(bones, i, t);
    out.push_back({bones[i].id, static_cast<float>(tr.x), static_cast<float>(tr.y), static_cast<float>(tr.z),
                   static_cast<float>(tr.qx), static_cast<float>(tr.qy), static_cast<float>(tr.qz),
                   static_cast<float>(tr.qw)});
  }
  return skeleton_frame(number, 1, out);
}

TEST(NatNetPacket, ABoneMissingAcrossAModeChangeStaysWhereTheOtherModePlacedIt) {
  natnet_sim::Scene sc;
  sc.skeletons.push_back({1, "Skel", natnet_sim::Naming::Motive, false});
  const auto bones = natnet_sim::skeleton_bones(sc.skeletons[0]);
  std::size_t forearm = 0;
  for (std::size_t i = 0; i < bones.size(); ++i) forearm = bones[i].name == "LFArm" ? i : forearm;
  ASSERT_GT(forearm, 0u);
  Handler h;
  h.connect({3, 1});
  h.feed(natnet_sim::model_definitions(sc, {3, 1}));
  const double t = 0.4;
  // All bones locally, then the forearm missing from a global frame of the same moment, then
  // missing from a local one: the hand is where the full frame put it every time.
  h.feed(sim_skeleton_frame(bones, 1, t, false, SIZE_MAX));
  h.now += 10ms;
  h.feed(sim_skeleton_frame(bones, 2, t, true, forearm));
  EXPECT_EQ(h.state.skeletons.at(1).mode, NatNetBoneMode::Global);
  h.now += 10ms;
  h.feed(sim_skeleton_frame(bones, 3, t, false, forearm));
  EXPECT_EQ(h.state.skeletons.at(1).mode, NatNetBoneMode::Local);
  ASSERT_EQ(h.poses().size(), 3u);
  const auto& full = *h.poses()[0]->pose;
  for (const std::size_t k : {1u, 2u}) {
    const auto& p = *h.poses()[k]->pose;
    EXPECT_FALSE(p.has(vmc::bone::LeftLowerArm));
    ASSERT_TRUE(p.has(vmc::bone::LeftHand));
    const auto& a = full.bones[vmc::bone::LeftHand];
    const auto& b = p.bones[vmc::bone::LeftHand];
    const float sign = (a.rx * b.rx + a.ry * b.ry + a.rz * b.rz + a.rw * b.rw) < 0 ? -1.0f : 1.0f;
    for (const auto& [u, v] : {std::pair{a.rx, sign * b.rx},
                               {a.ry, sign * b.ry},
                               {a.rz, sign * b.rz},
                               {a.rw, sign * b.rw},
                               {a.px, b.px},
                               {a.py, b.py},
                               {a.pz, b.pz}}) {
      EXPECT_NEAR(u, v, 2e-4f) << "frame " << k;
    }
  }
}

// A bone the VMC input would refuse (a position beyond the capture reach or not finite, a
// rotation of no length) is refused here too: counted, left out of the pose and of the vote on
// the coordinate mode, its children hanging from its last transform. A frame of nothing else
// sends nothing and leaves the skeleton read as before.
TEST(NatNetPacket, RefusedBonesAreCountedAndNeverChangeHowTheSkeletonIsRead) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  natnet_sim::Scene sc;
  sc.skeletons.push_back({1, "Skel", natnet_sim::Naming::Motive, false});
  const auto bones = natnet_sim::skeleton_bones(sc.skeletons[0]);
  std::size_t upper_arm = SIZE_MAX;
  for (std::size_t i = 0; i < bones.size(); ++i) upper_arm = bones[i].name == "LUArm" ? i : upper_arm;
  ASSERT_NE(upper_arm, SIZE_MAX);
  const double t = 0.6;
  // The local frame of the sim at t, with `spoil` applied to the bones it picks.
  const auto frame = [&](std::int32_t number, const std::function<bool(std::size_t)>& pick,
                         const std::function<void(FrameBone&)>& spoil) {
    std::vector<FrameBone> out;
    for (std::size_t i = 0; i < bones.size(); ++i) {
      const auto tr = natnet_sim::bone_local(bones, i, t);
      FrameBone b{bones[i].id,
                  static_cast<float>(tr.x),
                  static_cast<float>(tr.y),
                  static_cast<float>(tr.z),
                  static_cast<float>(tr.qx),
                  static_cast<float>(tr.qy),
                  static_cast<float>(tr.qz),
                  static_cast<float>(tr.qw)};
      if (pick(i)) spoil(b);
      out.push_back(b);
    }
    return skeleton_frame(number, 1, out);
  };
  const auto all = [](std::size_t) { return true; };
  const auto arm = [&](std::size_t i) { return i == upper_arm; };
  struct Case {
    const char* what;
    std::function<bool(std::size_t)> pick;
    std::function<void(FrameBone&)> spoil;
    bool counted = true;  // false: the spoilt bones are untracked, so no fault of the sender
  };
  const Case cases[] = {
      {"every position 1e30", all, [](FrameBone& b) { b.x = b.y = b.z = 1e30f; }},
      {"every position NaN", all, [&](FrameBone& b) { b.y = kNan; }},
      {"every rotation of no length", all, [](FrameBone& b) { b.qx = b.qy = b.qz = b.qw = 0; }},
      {"every rotation infinite", all, [&](FrameBone& b) { b.qw = kInf; }},
      {"one position beyond reach", arm, [](FrameBone& b) { b.x = 10001; }},
      {"one rotation of no length", arm, [](FrameBone& b) { b.qx = b.qy = b.qz = b.qw = 0; }},
      {"every bone untracked with no rotation", all,
       [](FrameBone& b) {
         b.qx = b.qy = b.qz = b.qw = 0;
         b.tracked = false;
       },
       false},
      {"one bone untracked, not finite", arm,
       [&](FrameBone& b) {
         b.x = kNan;
         b.tracked = false;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log("plimo_sources::natnet");
    Handler h;
    h.connect({3, 1});
    h.feed(natnet_sim::model_definitions(sc, {3, 1}));
    const auto none = [](std::size_t) { return false; };
    h.feed(frame(1, none, [](FrameBone&) {}));
    ASSERT_EQ(h.poses().size(), 1u);
    const auto mode = h.state.skeletons.at(1).mode;
    EXPECT_EQ(mode, NatNetBoneMode::Local);
    h.now += 10ms;
    h.feed(frame(2, c.pick, c.spoil));
    EXPECT_EQ(h.state.skeletons.at(1).mode, mode);
    EXPECT_EQ(h.state.dropped_bones, c.counted ? static_cast<std::uint64_t>(c.pick(0) ? bones.size() : 1) : 0u);
    const auto& full = *h.poses()[0]->pose;
    if (c.pick(0)) {
      EXPECT_EQ(h.poses().size(), 1u);  // nothing usable: nothing sent
    } else {
      ASSERT_EQ(h.poses().size(), 2u);
      const auto& p = *h.poses()[1]->pose;
      // Only the spoilt bone goes; everything else is the full frame's, its children too.
      EXPECT_EQ(p.mask, full.mask & ~(1ull << vmc::bone::LeftUpperArm));
      for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
        if (!p.has(static_cast<vmc::HumanBone>(b))) continue;
        const auto& x = full.bones[b];
        const auto& y = p.bones[b];
        for (const auto& [u, v] : {std::pair{x.rx, y.rx},
                                   {x.ry, y.ry},
                                   {x.rz, y.rz},
                                   {x.rw, y.rw},
                                   {x.px, y.px},
                                   {x.py, y.py},
                                   {x.pz, y.pz}}) {
          EXPECT_NEAR(u, v, 1e-6f) << vmc::human_bone_name(static_cast<vmc::HumanBone>(b));
        }
      }
    }
    // The next good frame is read as before.
    h.now += 10ms;
    h.feed(frame(3, none, [](FrameBone&) {}));
    ASSERT_EQ(h.poses().size(), c.pick(0) ? 2u : 3u);
    EXPECT_EQ(h.poses().back()->pose->mask, full.mask);
    for (const auto& m : log.messages()) EXPECT_EQ(m.find("글로벌"), std::string::npos) << m;
  }
}

TEST(NatNetPacket, ASkeletonOfUnknownNamesSendsNothing) {
  Handler h;
  h.connect({3, 1});
  h.feed(skeleton_defs(4, "Thing", {{"Root", 1, 0, 0, 0, 0}, {"Bone001", 2, 1, 0, 1, 0}}));
  h.feed(skeleton_frame(1, 4, {{1, 0, 0, 0, 0, 0, 0, 1}, {2, 0, 1, 0, 0, 0, 0, 1}}));
  EXPECT_TRUE(h.poses().empty());
  EXPECT_EQ(natnet_discovered(h.state).first.at(0).detail, "본 0개");
}

// Counts and drops events without keeping them: what a frame costs is what this sees.
struct DropSink final : EventSink {
  std::size_t poses = 0, props = 0;
  void send(SourceEvent&& e) override {
    poses += std::holds_alternative<ev::Pose>(e);
    props += std::holds_alternative<ev::Prop>(e);
  }
};

TEST(NatNetPacket, AFrameAllocatesOnlyThePoseBlocksOnceTheDefinitionsAreIn) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  natnet_sim::Scene sc;
  for (int i = 0; i < 8; ++i)
    sc.skeletons.push_back({i + 1, "S" + std::to_string(i), natnet_sim::Naming::Motive, true});
  for (int i = 0; i < 20; ++i) sc.rigid_bodies.push_back({100 + i, "B" + std::to_string(i), 0, 1, 0, true});
  for (const bool global : {false, true}) {
    sc.global_bones = global;
    for (const Version v : {Version{4, 1}, Version{3, 1}}) {
      std::vector<Bytes> frames;
      for (int i = 0; i < 4; ++i) frames.push_back(natnet_sim::frame_of_data(sc, v, 10 + i, 0.1 * i));
      NatNetState state;
      DropSink sink;
      natnet_handle_packet(sink, natnet_sim::server_info("M", v), state, true, kT0, NatNetSender::Server);
      natnet_handle_packet(sink, natnet_sim::model_definitions(sc, v), state, true, kT0, NatNetSender::Server);
      natnet_handle_packet(sink, frames[0], state, true, kT0,
                           NatNetSender::Server);  // the first frame decides the modes (and logs)
      const long before = testsupport::allocation_count();
      for (int i = 1; i < 4; ++i)
        natnet_handle_packet(sink, frames[i], state, true, kT0 + std::chrono::milliseconds(i), NatNetSender::Server);
      const long allocations = testsupport::allocation_count() - before;
      EXPECT_EQ(sink.poses, 4u * 8u);
      EXPECT_EQ(sink.props, 4u * 20u);
      // At most a block per pose (fewer once freed poses are reused), nothing else.
      EXPECT_LE(allocations, 3 * 8) << "global " << global;
    }
  }
}

}  // namespace
}  // namespace plimo::sources
