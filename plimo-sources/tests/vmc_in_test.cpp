#include "plimo/sources/vmc_in.hpp"

#include <gtest/gtest.h>
#include <lo/lo.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plimo/platform/udp_receiver.hpp"
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/decode.hpp"
#include "plimo/vmc/sender.hpp"
#include "plimo/vmc/test_signal.hpp"
#include "sources_test_util.hpp"

using namespace plimo;
using namespace plimo::sources;
using namespace plimo::sources::test;
using namespace std::chrono_literals;

namespace {

constexpr float kHalfSqrt2 = 0.70710677f;
const base::MonoTime kArrival = base::MonoTime{} + 5s;

osc::Bytes bone_msg(const char* name, std::initializer_list<float> v) {
  return LoBytes::message("/VMC/Ext/Bone/Pos", lo_pose(name, v)).bytes;
}

// A bundle of the given elements (messages or bundles), as liblo writes it.
osc::Bytes bundle_of(const std::vector<osc::Bytes>& elements) {
  osc::Bytes b = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (const auto& e : elements) {
    const auto n = static_cast<std::uint32_t>(e.size());
    for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<std::uint8_t>(n >> sh));
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}

osc::Bytes blend_msg(const char* name, float value) {
  lo_message m = lo_message_new();
  lo_message_add_string(m, name);
  lo_message_add_float(m, value);
  return LoBytes::message("/VMC/Ext/Blend/Val", m).bytes;
}

osc::Bytes apply_msg() { return LoBytes::message("/VMC/Ext/Blend/Apply", lo_message_new()).bytes; }

base::Status<osc::OscError> walk(VmcInState& s, CollectSink& sink, const osc::Bytes& d) {
  s.arrival = kArrival;
  return vmc_in_walk_packet(osc::ByteView(d.data(), d.size()), s, sink);
}

void expect_bone(const vmc::HumanoidPose& p, vmc::HumanBone b, std::array<float, 7> v) {
  ASSERT_TRUE(p.has(b)) << int(b);
  const auto& x = p.bones[b];
  const float got[7] = {x.px, x.py, x.pz, x.rx, x.ry, x.rz, x.rw};
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(got[i], v[i], 1e-5f) << "bone " << int(b) << " value " << i;
}

std::uint64_t bits(std::initializer_list<vmc::HumanBone> bones) {
  std::uint64_t m = 0;
  for (auto b : bones) m |= std::uint64_t{1} << b;
  return m;
}

}  // namespace

// ---- The walk, fed directly ----------------------------------------------------------------------

TEST(VmcInWalk, ARepeatedBoneClosesTheFrame) {
  VmcInState s(4);
  CollectSink sink;
  // Two frames in one bundle: every bone twice.
  ASSERT_TRUE(walk(s, sink,
                   bundle_of({bone_msg("Hips", {0, 1, 0, 0, 0, 0, 1}), bone_msg("Spine", {0, 0.1f, 0, 0, 0, 0, 2}),
                              bone_msg("Hips", {0, 2, 0, 0, 0, 0, 1}), bone_msg("Spine", {0, 0.2f, 0, 0, 0, 0, 1})})));
  const auto poses = sink.all<ev::Pose>();
  ASSERT_EQ(poses.size(), 1u);
  EXPECT_EQ(poses[0]->source, (PropSourceId{SourceBackend::VmcIn, 4}));
  EXPECT_EQ(poses[0]->received, kArrival);
  EXPECT_EQ(poses[0]->pose->mask, bits({vmc::bone::Hips, vmc::bone::Spine}));
  expect_bone(*poses[0]->pose, vmc::bone::Hips, {0, 1, 0, 0, 0, 0, 1});
  expect_bone(*poses[0]->pose, vmc::bone::Spine, {0, 0.1f, 0, 0, 0, 0, 1});  // normalised
  // The second frame waits for its end.
  EXPECT_TRUE(s.pending);
  EXPECT_EQ(s.seen, bits({vmc::bone::Hips, vmc::bone::Spine}));
  expect_bone(s.pose, vmc::bone::Hips, {0, 2, 0, 0, 0, 0, 1});
}

TEST(VmcInWalk, OmittedBonesKeepTheirLastValues) {
  VmcInState s(1);
  CollectSink sink;
  ASSERT_TRUE(
      walk(s, sink, bundle_of({bone_msg("Hips", {0, 1, 0, 0, 0, 0, 1}), bone_msg("Head", {0, 0.3f, 0, 0, 0, 0, 1})})));
  ASSERT_TRUE(walk(s, sink, bundle_of({bone_msg("Hips", {0, 2, 0, 0, 0, 0, 1})})));  // closes frame 1
  ASSERT_TRUE(walk(s, sink, bundle_of({bone_msg("Hips", {0, 3, 0, 0, 0, 0, 1})})));  // closes frame 2
  const auto poses = sink.all<ev::Pose>();
  ASSERT_EQ(poses.size(), 2u);
  EXPECT_EQ(poses[1]->pose->mask, bits({vmc::bone::Hips, vmc::bone::Head}));
  expect_bone(*poses[1]->pose, vmc::bone::Hips, {0, 2, 0, 0, 0, 0, 1});
  expect_bone(*poses[1]->pose, vmc::bone::Head, {0, 0.3f, 0, 0, 0, 0, 1});
}

TEST(VmcInWalk, RootMovesTheSentHipsOnly) {
  VmcInState s(1);
  CollectSink sink;
  ASSERT_TRUE(walk(s, sink,
                   bundle_of({LoBytes::message("/VMC/Ext/Root/Pos", lo_pose("root", {1, 0, 0, 0, 1, 0, 1})).bytes,
                              bone_msg("Hips", {0, 1, 0, 0, 0, 0, 1})})));
  send_humanoid_pose(sink, s.source, s.pose, s.root, kArrival);
  const auto poses = sink.all<ev::Pose>();
  ASSERT_EQ(poses.size(), 1u);
  // 90 degrees about Y at (1, 0, 0), applied to hips at (0, 1, 0).
  expect_bone(*poses[0]->pose, vmc::bone::Hips, {1, 1, 0, 0, kHalfSqrt2, 0, kHalfSqrt2});
  expect_bone(s.pose, vmc::bone::Hips, {0, 1, 0, 0, 0, 0, 1});

  // A root whose rotation has no length is ignored; the previous root stays.
  ASSERT_TRUE(walk(s, sink, LoBytes::message("/VMC/Ext/Root/Pos", lo_pose("root", {9, 9, 9, 0, 0, 0, 0})).bytes));
  EXPECT_NEAR(s.root.position.x, 1.0f, 1e-6f);
}

TEST(VmcInWalk, BadRotationsAndNonFiniteValues) {
  VmcInState s(1);
  CollectSink sink;
  ASSERT_TRUE(walk(s, sink,
                   bundle_of({bone_msg("Hips", {0, 1, 0, 0, 0, 0, 1}), bone_msg("Spine", {0, 0, 0, 0, 0, 0, 0}),
                              bone_msg("hips", {0, 0, 0, 0, 0, 0, 1}), bone_msg("Spine", {NAN, 0, 0, 0, 0, 0, 1})})));
  // The zero rotation, the unknown (lower-case) name and the NaN (refused by the decoder) left
  // nothing behind.
  EXPECT_EQ(s.pose.mask, bits({vmc::bone::Hips}));
  // A non-finite value that does reach the pose is kept there but never sent.
  s.pose.set(vmc::bone::Spine, vmc::BonePose{0, 0, 0, 1, NAN, 0, 0});
  send_humanoid_pose(sink, s.source, s.pose, s.root, kArrival);
  ASSERT_EQ(sink.all<ev::Pose>().size(), 1u);
  EXPECT_EQ(sink.all<ev::Pose>()[0]->pose->mask, bits({vmc::bone::Hips}));
  EXPECT_TRUE(s.pose.has(vmc::bone::Spine));
  // An empty pose still goes out.
  send_humanoid_pose(sink, s.source, vmc::HumanoidPose{}, s.root, kArrival);
  EXPECT_EQ(sink.all<ev::Pose>().back()->pose->mask, 0u);
}

// Every bone or root value the walk cannot use adds one to the dropped bones, whatever number type
// it came in: a value missing, not finite as a 32-bit float (a double of 1e300 is infinite there),
// a rotation of no length or a bone beyond the capture reach. A value taken adds nothing, and a
// name that is no bone of ours is nothing to count.
TEST(VmcInWalk, EveryUnusableBoneValueIsCountedWhateverItsType) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto numbers = [](const char* path, const char* name, char type, std::initializer_list<double> v) {
    lo_message m = lo_message_new();
    lo_message_add_string(m, name);
    for (double x : v) {
      if (type == 'd') lo_message_add_double(m, x);
      if (type == 'f') lo_message_add_float(m, static_cast<float>(x));
      if (type == 'i') lo_message_add_int32(m, static_cast<std::int32_t>(x));
      if (type == 'h') lo_message_add_int64(m, static_cast<std::int64_t>(x));
    }
    return LoBytes::message(path, m).bytes;
  };
  const char* bone = "/VMC/Ext/Bone/Pos";
  const char* root = "/VMC/Ext/Root/Pos";
  struct Case {
    const char* what;
    osc::Bytes d;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"float bone", numbers(bone, "Spine", 'f', {0, 1, 0, 0, 0, 0, 1}), 0},
      {"double bone", numbers(bone, "Spine", 'd', {0, 1, 0, 0, 0, 0, 1}), 0},
      {"int bone", numbers(bone, "Spine", 'i', {0, 1, 0, 0, 0, 0, 1}), 0},
      {"long bone", numbers(bone, "Spine", 'h', {0, 1, 0, 0, 0, 0, 1}), 0},
      {"double bone of 1e30", numbers(bone, "Spine", 'd', {1e30, 0, 0, 0, 0, 0, 1}), 1},
      {"double NaN bone", numbers(bone, "Spine", 'd', {nan, 0, 0, 0, 0, 0, 1}), 1},
      {"double bone of 1e300", numbers(bone, "Spine", 'd', {0, 1e300, 0, 0, 0, 0, 1}), 1},
      {"double rotation of -1e300", numbers(bone, "Spine", 'd', {0, 0, 0, 0, -1e300, 0, 1}), 1},
      {"float NaN bone", numbers(bone, "Spine", 'f', {0, 0, 0, nan, 0, 0, 1}), 1},
      {"float bone of 1e30", numbers(bone, "Spine", 'f', {0, 0, 1e30, 0, 0, 0, 1}), 1},
      {"float bone missing a value", numbers(bone, "Spine", 'f', {0, 1, 0, 0, 0, 0}), 1},
      {"double bone missing a value", numbers(bone, "Spine", 'd', {0, 1, 0, 0, 0, 0}), 1},
      {"bone of no rotation", numbers(bone, "Spine", 'd', {0, 1, 0, 0, 0, 0, 0}), 1},
      {"double NaN of no bone", numbers(bone, "Tail", 'd', {nan, 0, 0, 0, 0, 0, 1}), 0},
      {"float NaN of no bone", numbers(bone, "Tail", 'f', {nan, 0, 0, 0, 0, 0, 1}), 0},
      {"double root", numbers(root, "root", 'd', {0, 1, 0, 0, 0, 0, 1}), 0},
      {"double NaN root", numbers(root, "root", 'd', {0, 0, 0, 0, 0, nan, 1}), 1},
      {"double root of 1e300", numbers(root, "root", 'd', {1e300, 0, 0, 0, 0, 0, 1}), 1},
      {"float NaN root", numbers(root, "root", 'f', {nan, 0, 0, 0, 0, 0, 1}), 1},
      {"root of no rotation", numbers(root, "root", 'f', {0, 0, 0, 0, 0, 0, 0}), 1},
      {"root missing a value", numbers(root, "root", 'f', {0, 0, 0, 0, 0, 1}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VmcInState s(1);
    CollectSink sink;
    ASSERT_TRUE(walk(s, sink, c.d));
    EXPECT_EQ(s.dropped_bones, c.dropped);
    // Wrapped in a bundle, on the other path of the walk, the same.
    VmcInState b(1);
    ASSERT_TRUE(walk(b, sink, bundle_of({c.d})));
    EXPECT_EQ(b.dropped_bones, c.dropped);
  }
}

// Hips that the root transform puts beyond the capture reach leave the sent pose, and each pose
// that loses them for it counts one dropped bone; hips already beyond it were counted when they
// came.
TEST(VmcInWalk, HipsThatTheRootPutsBeyondReachAreCountedPerPose) {
  struct Case {
    float root_y;
    float hips_y;
    bool sent;
    std::uint64_t dropped;  // after two poses
  };
  for (const Case& c : {Case{0, 1, true, 0}, Case{1e30f, 1, false, 2}, Case{3e38f, 1, false, 2},
                        Case{-3e38f, -1, false, 2}, Case{6000, 6000, false, 2}, Case{1, 2e4f, false, 2}}) {
    SCOPED_TRACE(c.root_y);
    VmcInState s(1);
    CollectSink sink;
    ASSERT_TRUE(
        walk(s, sink, LoBytes::message("/VMC/Ext/Root/Pos", lo_pose("root", {0, c.root_y, 0, 0, 0, 0, 1})).bytes));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(walk(s, sink, bone_msg("Hips", {0, c.hips_y, 0, 0, 0, 0, 1})));
      vmc_in_flush(s, sink, kArrival);
    }
    const auto poses = sink.all<ev::Pose>();
    ASSERT_EQ(poses.size(), 2u);
    EXPECT_EQ(poses[1]->pose->has(vmc::bone::Hips), c.sent);
    EXPECT_EQ(s.dropped_bones, c.dropped);
  }
}

TEST(VmcInWalk, BlendshapesGoOutAtApply) {
  VmcInState s(3);
  CollectSink sink;
  const std::size_t jaw = *vmc::arkit_find("jawOpen");
  const std::size_t blink = *vmc::arkit_find("eyeBlinkLeft");
  ASSERT_TRUE(walk(s, sink,
                   bundle_of({blend_msg("jawOpen", 1.7f), blend_msg("eyeBlinkLeft", -0.5f), blend_msg("nope", 0.5f),
                              blend_msg("mouthSmileLeft", NAN), apply_msg()})));
  ASSERT_TRUE(walk(s, sink, bundle_of({blend_msg("JAWOPEN", 0.25f), apply_msg()})));
  const auto faces = sink.all<ev::Face>();
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0]->slot, 10003u);
  EXPECT_EQ(faces[0]->received, kArrival);
  EXPECT_FALSE(faces[0]->frame.head_pose);
  EXPECT_EQ(faces[0]->frame.values[jaw], 1.0f);
  EXPECT_EQ(faces[0]->frame.values[blink], 0.0f);
  float sum = 0;
  for (float v : faces[0]->frame.values) sum += v;
  EXPECT_EQ(sum, 1.0f);
  // Values stay for the next frame; a name in another letter case still finds its blendshape.
  EXPECT_EQ(faces[1]->frame.values[jaw], 0.25f);
  EXPECT_TRUE(sink.all<ev::Pose>().empty());
}

TEST(VmcInWalk, NestingBeyondEightLevelsIsNotApplied) {
  auto nest = [](osc::Bytes inner, int levels) {
    for (int i = 0; i < levels; ++i) inner = bundle_of({inner});
    return inner;
  };
  VmcInState s(1);
  CollectSink sink;
  // A message inside eight bundles is read.
  ASSERT_TRUE(walk(s, sink, nest(bone_msg("Head", {0, 1, 0, 0, 0, 0, 1}), 8)));
  EXPECT_TRUE(s.pose.has(vmc::bone::Head));
  // Inside nine it is not; what came before it in the datagram stays applied.
  auto r = walk(
      s, sink, bundle_of({bone_msg("Spine", {0, 1, 0, 0, 0, 0, 1}), nest(bone_msg("Neck", {0, 1, 0, 0, 0, 0, 1}), 8)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, osc::OscErrorKind::TooDeep);
  EXPECT_TRUE(s.pose.has(vmc::bone::Spine));
  EXPECT_FALSE(s.pose.has(vmc::bone::Neck));

  // Broken framing: a zero-size element ends the walk after what came before it.
  osc::Bytes broken = bundle_of({bone_msg("Chest", {0, 1, 0, 0, 0, 0, 1})});
  broken.insert(broken.end(), {0, 0, 0, 0});
  EXPECT_FALSE(walk(s, sink, broken));
  EXPECT_TRUE(s.pose.has(vmc::bone::Chest));
  EXPECT_FALSE(walk(s, sink, osc::Bytes{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0}));
}

// One datagram gives at most two poses, counting the frame it leaves open, and two faces,
// however many frame ends it holds; the rest are dropped and counted, their values kept.
TEST(VmcInWalk, OneDatagramGivesAtMostTwoPosesAndTwoFaces) {
  std::vector<osc::Bytes> hips_flood, apply_flood;
  for (int i = 1; i <= 900; ++i) hips_flood.push_back(bone_msg("Hips", {static_cast<float>(i), 0, 0, 0, 0, 0, 1}));
  for (int i = 0; i < 900; ++i) apply_flood.push_back(apply_msg());
  const std::vector<osc::Bytes> two_frames = {
      bone_msg("Hips", {0, 1, 0, 0, 0, 0, 1}), bone_msg("Spine", {0, 0, 0, 0, 0, 0, 1}),
      bone_msg("Hips", {0, 2, 0, 0, 0, 0, 1}), bone_msg("Spine", {0, 0, 0, 0, 0, 0, 1})};
  struct Case {
    const char* what;
    const std::vector<osc::Bytes>& elements;
    bool open_before;   // an earlier datagram left a frame open
    std::size_t poses;  // sent during the walk
    std::size_t faces;
    std::uint64_t dropped;
  } cases[] = {
      {"two whole frames", two_frames, false, 1, 0, 0},
      {"two whole frames after an open one", two_frames, true, 2, 0, 0},
      {"900 repeated Hips", hips_flood, false, 1, 0, 898},
      {"900 repeated Hips after an open one", hips_flood, true, 2, 0, 898},
      {"900 Apply", apply_flood, false, 0, 2, 898},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VmcInState s(1);
    CollectSink sink;
    if (c.open_before) {
      ASSERT_TRUE(walk(s, sink, bone_msg("Hips", {0, 0.5f, 0, 0, 0, 0, 1})));
    }
    const osc::Bytes d = bundle_of(c.elements);
    ASSERT_LE(d.size(), kReceiveBufferBytes);
    ASSERT_TRUE(walk(s, sink, d));
    EXPECT_EQ(sink.all<ev::Pose>().size(), c.poses);
    EXPECT_EQ(sink.all<ev::Face>().size(), c.faces);
    EXPECT_EQ(s.dropped, c.dropped);
  }
  // The frame left open carries the latest values.
  VmcInState s(1);
  CollectSink sink;
  ASSERT_TRUE(walk(s, sink, bundle_of(hips_flood)));
  vmc_in_flush(s, sink, kArrival);
  ASSERT_EQ(sink.all<ev::Pose>().size(), 2u);
  expect_bone(*sink.all<ev::Pose>()[1]->pose, vmc::bone::Hips, {900, 0, 0, 0, 0, 0, 1});
}

// A pending frame goes out once a gap has passed since its last bone, even when other datagrams
// keep coming; bones in separate datagrams within the gap still make one frame.
TEST(VmcInReceive, DatagramsWithoutItsBonesDoNotHoldAFrameBack) {
  VmcInState s(1);
  CollectSink sink;
  const osc::Bytes junk = {'n', 'o', 't', ' ', 'o', 's', 'c', 0};
  const osc::Bytes blend = bundle_of({blend_msg("jawOpen", 0.5f)});
  auto at = [](std::chrono::microseconds us) { return kArrival + us; };
  auto receive = [&](const osc::Bytes& d, std::chrono::microseconds us) {
    (void)vmc_in_receive(osc::ByteView(d.data(), d.size()), at(us), s, sink);
  };
  receive(bundle_of({bone_msg("Hips", {0, 1, 0, 0, 0, 0, 1}), bone_msg("Spine", {0, 0, 0, 0, 0, 0, 1})}), 0us);
  receive(junk, 500us);
  receive(blend, 900us);
  EXPECT_TRUE(sink.all<ev::Pose>().empty());
  receive(junk, 1500us);
  ASSERT_EQ(sink.all<ev::Pose>().size(), 1u);
  EXPECT_EQ(sink.all<ev::Pose>()[0]->received, at(1500us));
  EXPECT_EQ(sink.all<ev::Pose>()[0]->pose->mask, bits({vmc::bone::Hips, vmc::bone::Spine}));
  EXPECT_FALSE(s.pending);

  receive(bone_msg("Head", {0, 1, 0, 0, 0, 0, 1}), 10000us);
  receive(bone_msg("Neck", {0, 1, 0, 0, 0, 0, 1}), 10800us);
  receive(junk, 11600us);  // 0.8 ms after Neck
  EXPECT_EQ(sink.all<ev::Pose>().size(), 1u);
  receive(junk, 11800us);
  ASSERT_EQ(sink.all<ev::Pose>().size(), 2u);
  EXPECT_TRUE(sink.all<ev::Pose>()[1]->pose->has(vmc::bone::Neck));
  EXPECT_TRUE(sink.all<ev::Pose>()[1]->pose->has(vmc::bone::Head));
}

// Bone messages of the usual shape are read on a short path; it must agree with the general
// decoder on every variation of that shape and on every other shape.
TEST(VmcInWalk, BoneMessagesReadAsTheDecoderReadsThem) {
  auto raw = [](std::string_view tags, std::initializer_list<std::uint32_t> words, std::string_view name,
                bool terminate = true) {
    osc::Bytes m;
    osc::osc_write_head(m, "/VMC/Ext/Bone/Pos", tags);
    if (terminate) {
      osc::osc_write_string(m, name);
    } else {
      m.insert(m.end(), name.begin(), name.end());
    }
    for (std::uint32_t w : words) {
      for (int sh = 24; sh >= 0; sh -= 8) m.push_back(static_cast<std::uint8_t>(w >> sh));
    }
    return m;
  };
  auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  const std::uint32_t one = f(1.0f), half = f(0.5f), nan = f(NAN), inf = f(INFINITY);
  osc::Bytes dirty_pad = raw("sfffffff", {half, 0, 0, 0, 0, 0, one}, "Head");
  dirty_pad[18] = 'x';  // a pad byte after the address that is not NUL
  osc::Bytes short_floats = raw("sfffffff", {half, 0, 0, 0, 0, 0, one}, "Head");
  short_floats.resize(short_floats.size() - 4);
  const std::vector<osc::Bytes> cases = {
      raw("sfffffff", {half, 0, 0, 0, 0, 0, one}, "Head"),
      raw("sfffffff", {half, 0, 0, 0, 0, 0, one}, "LeftThumbIntermediate"),
      raw("sfffffff", {nan, 0, 0, 0, 0, 0, one}, "Head"),
      raw("sfffffff", {half, 0, 0, 0, 0, 0, inf}, "Head"),
      raw("sfffffff", {half, 0, 0, 0, 0, 0, one}, "head"),
      raw("sfffffff", {half, 0, 0, 0, 0, 0, one}, "Hea\xff"),
      raw("sfffffff", {}, "Head", false),
      short_floats,
      dirty_pad,
      raw("siiiiiii", {1, 0, 0, 0, 0, 0, 1}, "Head"),
      raw("sfffffffi", {half, 0, 0, 0, 0, 0, one, 7}, "Head"),
      raw("sffffff", {half, 0, 0, 0, 0, 0}, "Head"),
      raw("ifffffff", {1, half, 0, 0, 0, 0, 0}, "Head"),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const osc::Bytes& d = cases[i];
    // What the decoder makes of it.
    std::optional<vmc::msg::BonePos> want;
    auto m = osc::osc_parse_message(osc::ByteView(d.data(), d.size()));
    if (m) {
      auto v = vmc::vmc_decode_message(*m);
      if (auto* b = std::get_if<vmc::msg::BonePos>(&v); b && b->bone != vmc::kNoBone) want = *b;
    }
    VmcInState s(1);
    CollectSink sink;
    const auto st = walk(s, sink, d);
    EXPECT_EQ(static_cast<bool>(st), static_cast<bool>(m)) << "case " << i;
    if (!want) {
      EXPECT_EQ(s.pose.mask, 0u) << "case " << i;
      continue;
    }
    EXPECT_EQ(s.pose.mask, std::uint64_t{1} << want->bone) << "case " << i;
    const auto& p = want->pose;
    expect_bone(s.pose, want->bone, {p.px, p.py, p.pz, p.rx, p.ry, p.rz, p.rw});
  }
}

// ---- Over loopback ----------------------------------------------------------------------------------

namespace {

struct Listening {
  EventReceiver rx;
  std::vector<SourceHandle> handles;
  EventLog log{rx, {}};
};

bool status_with(const SourceEvent& e, SourceStateKind kind, const std::string& detail) {
  const auto* s = std::get_if<ev::Status>(&e);
  return s != nullptr && s->state.kind == kind && s->detail == detail && s->source == "vmc_in";
}

bool pose_from(const SourceEvent& e, std::uint32_t id) {
  const auto* p = std::get_if<ev::Pose>(&e);
  return p != nullptr && p->source == PropSourceId{SourceBackend::VmcIn, id};
}

}  // namespace

TEST(VmcInSource, ListenersRunOnTheirOwnThreadsAndReceiveRealSenders) {
  const std::uint16_t p1 = free_port(), p2 = free_port();
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  EventReceiver events = std::move(rx);
  EventLog log{events, {}};
  std::vector<SourceHandle> handles = spawn_vmc_in_source({{7, "Avatar", p1}, {8, "Tool", p2}}, std::move(tx));
  ASSERT_EQ(handles.size(), 2u);

  // The listener list comes first, before any thread has run.
  ASSERT_EQ(log.wait([](const SourceEvent&) { return true; }), 0);
  const auto* disc = std::get_if<ev::Discovered>(&log.seen[0]);
  ASSERT_TRUE(disc);
  EXPECT_EQ(disc->source, "vmc_in");
  EXPECT_EQ(disc->kind, DiscoveryKind::subjects(SourceBackend::VmcIn));
  EXPECT_EQ(disc->items, (std::vector<Discovered>{{7, "Avatar", "UDP " + std::to_string(p1)},
                                                  {8, "Tool", "UDP " + std::to_string(p2)}}));
  ASSERT_GE(log.wait([&](const SourceEvent& e) {
    return status_with(e, SourceStateKind::Connected, "Avatar: UDP " + std::to_string(p1) + "에서 받는 중");
  }),
            0);
  ASSERT_GE(log.wait([&](const SourceEvent& e) {
    return status_with(e, SourceStateKind::Connected, "Tool: UDP " + std::to_string(p2) + "에서 받는 중");
  }),
            0);
  EXPECT_EQ(threads_named("plimo-src-vmc_i"), 2u);  // the system keeps 15 bytes of the name

  // Our own test signal into the first listener: whole 20-bone frames and the blendshapes.
  {
    auto signal = vmc::spawn_test_signal(platform::SocketAddr::v4_loopback(p1), 60.0f);
    ASSERT_TRUE(signal);
    const long first = log.wait([](const SourceEvent& e) { return pose_from(e, 7); });
    ASSERT_GE(first, 0);
    EXPECT_GE(log.wait([](const SourceEvent& e) { return is_status(e, SourceStateKind::Connected); }), 0);
    std::uint64_t want = 0;
    for (const auto& b : vmc::test_signal_pose(0)) want |= std::uint64_t{1} << b.bone;
    // Later frames are whole: every bone of the signal, each rotation of unit length.
    const long later = log.wait([&](const SourceEvent& e) { return pose_from(e, 7); }, first + 1);
    ASSERT_GE(later, 0);
    const auto& pose = *std::get<ev::Pose>(log.seen[later]).pose;
    EXPECT_EQ(pose.mask, want);
    for (vmc::HumanBone i = 0; i < vmc::kHumanBoneCount; ++i) {
      if (!pose.has(i)) continue;
      const auto& b = pose.bones[i];
      EXPECT_NEAR(b.rx * b.rx + b.ry * b.ry + b.rz * b.rz + b.rw * b.rw, 1.0f, 1e-5f);
    }
    const long face = log.wait([](const SourceEvent& e) {
      const auto* f = std::get_if<ev::Face>(&e);
      return f != nullptr && f->slot == 10007;
    });
    EXPECT_GE(face, 0);
  }

  // oscsend into the second: each call is one datagram with one message.
  if (have_program("oscsend")) {
    const std::string p = std::to_string(p2);
    ASSERT_EQ(run_child({"oscsend", "127.0.0.1", p, "/VMC/Ext/Bone/Pos", "sfffffff", "LeftHand", "0.1", "1.25", "0",
                         "0", "0", "0", "1"}),
              0);
    const long pose = log.wait([](const SourceEvent& e) { return pose_from(e, 8); });
    ASSERT_GE(pose, 0);  // closed by the 1 ms gap
    EXPECT_EQ(std::get<ev::Pose>(log.seen[pose]).pose->mask, bits({vmc::bone::LeftHand}));
    expect_bone(*std::get<ev::Pose>(log.seen[pose]).pose, vmc::bone::LeftHand, {0.1f, 1.25f, 0, 0, 0, 0, 1});
    ASSERT_EQ(run_child({"oscsend", "127.0.0.1", p, "/VMC/Ext/Blend/Val", "sd", "jawOpen", "0.5"}), 0);
    ASSERT_EQ(run_child({"oscsend", "127.0.0.1", p, "/VMC/Ext/Blend/Apply"}), 0);
    const long face = log.wait([](const SourceEvent& e) {
      const auto* f = std::get_if<ev::Face>(&e);
      return f != nullptr && f->slot == 10008;
    });
    ASSERT_GE(face, 0);
    EXPECT_EQ(std::get<ev::Face>(log.seen[face]).frame.values[*vmc::arkit_find("jawOpen")], 0.5f);
  }

  handles.clear();  // stops and joins both
  log.drain();
  std::size_t stopped = 0;
  for (const auto* s : log.statuses()) stopped += s->state.kind == SourceStateKind::Stopped;
  EXPECT_EQ(stopped, 2u);
  EXPECT_EQ(threads_named("plimo-src-vmc_i"), 0u);
}

// liblo sends nested bundles: two frames, the second closed only by the gap after it.
TEST(VmcInSource, NestedBundlesFromLiblo) {
  const std::uint16_t port = free_port();
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  EventReceiver events = std::move(rx);
  EventLog log{events, {}};
  auto handles = spawn_vmc_in_source({{2, "Nested", port}}, std::move(tx));
  ASSERT_GE(log.wait([](const SourceEvent& e) { return is_status(e, SourceStateKind::Connected); }), 0);

  lo_address to = lo_address_new("127.0.0.1", std::to_string(port).c_str());
  lo_bundle outer = lo_bundle_new(LO_TT_IMMEDIATE);
  lo_bundle frame1 = lo_bundle_new(LO_TT_IMMEDIATE);
  lo_bundle frame2 = lo_bundle_new(LO_TT_IMMEDIATE);
  lo_bundle deeper = lo_bundle_new(LO_TT_IMMEDIATE);
  lo_bundle_add_message(outer, "/VMC/Ext/Root/Pos", lo_pose("root", {1, 0, 0, 0, 1, 0, 1}));
  lo_bundle_add_message(frame1, "/VMC/Ext/Bone/Pos", lo_pose("Hips", {0, 1, 0, 0, 0, 0, 1}));
  lo_bundle_add_message(frame1, "/VMC/Ext/Bone/Pos", lo_pose("Spine", {0, 0.1f, 0, 0, 0, 0, 1}));
  lo_bundle_add_message(deeper, "/VMC/Ext/Bone/Pos", lo_pose("Hips", {0, 2, 0, 0, 0, 0, 1}));
  lo_bundle_add_bundle(frame2, deeper);
  lo_bundle_add_bundle(outer, frame1);
  lo_bundle_add_bundle(outer, frame2);
  ASSERT_GT(lo_send_bundle(to, outer), 0);
  lo_bundle_free_recursive(outer);
  lo_address_free(to);

  const long a = log.wait([](const SourceEvent& e) { return pose_from(e, 2); });
  ASSERT_GE(a, 0);
  const long b = log.wait([](const SourceEvent& e) { return pose_from(e, 2); }, a + 1);
  ASSERT_GE(b, 0);
  const auto& p1 = *std::get<ev::Pose>(log.seen[a]).pose;
  const auto& p2 = *std::get<ev::Pose>(log.seen[b]).pose;
  expect_bone(p1, vmc::bone::Hips, {1, 1, 0, 0, kHalfSqrt2, 0, kHalfSqrt2});
  expect_bone(p2, vmc::bone::Hips, {1, 2, 0, 0, kHalfSqrt2, 0, kHalfSqrt2});
  EXPECT_EQ(p2.mask, bits({vmc::bone::Hips, vmc::bone::Spine}));  // Spine kept from the first frame
  log.drain(20ms);
  EXPECT_EQ(log.wait([](const SourceEvent& e) { return pose_from(e, 2); }, b + 1, 50ms), -1);  // one pose per frame
}

TEST(VmcInSource, APortInUseStopsOnlyItsListener) {
  auto holder = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(holder);
  const std::uint16_t busy = holder->local_addr()->port();
  const std::uint16_t free = free_port();
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  EventReceiver events = std::move(rx);
  EventLog log{events, {}};
  auto handles = spawn_vmc_in_source({{1, "Busy", busy}, {2, "Free", free}}, std::move(tx));
  const long err = log.wait([](const SourceEvent& e) { return is_status(e, SourceStateKind::Error); });
  ASSERT_GE(err, 0);
  const auto& s = std::get<ev::Status>(log.seen[err]);
  EXPECT_EQ(s.state.error, "포트 " + std::to_string(busy) + "을(를) 다른 프로그램이 쓰고 있어요");
  EXPECT_EQ(s.detail, "Busy");
  ASSERT_GE(log.wait([&](const SourceEvent& e) {
    return status_with(e, SourceStateKind::Connected, "Free: UDP " + std::to_string(free) + "에서 받는 중");
  }),
            0);
  // The other listener keeps working.
  auto sender = vmc::vmc_socket_open();
  ASSERT_TRUE(sender);
  const osc::Bytes d = bone_msg("Head", {0, 1, 0, 0, 0, 0, 1});
  vmc::vmc_send_datagram(*sender, osc::ByteView(d.data(), d.size()), platform::SocketAddr::v4_loopback(free));
  EXPECT_GE(log.wait([](const SourceEvent& e) { return pose_from(e, 2); }), 0);
  ASSERT_TRUE(wait_threads_named("plimo-src-vmc_i", 1));  // the failed listener's thread has ended
  handles.clear();
  log.drain();
  // The failed listener ended with its error on display: one Stopped, from the other one.
  std::vector<std::string> stopped;
  for (const auto* st : log.statuses()) {
    if (st->state.kind == SourceStateKind::Stopped) stopped.push_back(st->detail);
  }
  EXPECT_EQ(stopped.size(), 1u);
}

// A listener replaced on its port: the old one is told to stop quietly and not waited for, the new
// one binds once the old has let the port go, and the listener beside them never stops.
TEST(VmcInSource, AReplacedListenerHandsItsPortOverWithoutAStoppedStatus) {
  const std::uint16_t port = free_port(), other = free_port();
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  EventReceiver events = std::move(rx);
  EventLog log{events, {}};
  std::optional<SourceHandle> old = spawn_vmc_in_listener({1, "Old", port}, tx);
  SourceHandle stays = spawn_vmc_in_listener({2, "Stays", other}, tx);
  const std::string old_up = "Old: UDP " + std::to_string(port) + "에서 받는 중";
  ASSERT_GE(log.wait([&](const SourceEvent& e) { return status_with(e, SourceStateKind::Connected, old_up); }), 0);
  const std::string other_up = "Stays: UDP " + std::to_string(other) + "에서 받는 중";
  ASSERT_GE(log.wait([&](const SourceEvent& e) { return status_with(e, SourceStateKind::Connected, other_up); }), 0);
  ASSERT_TRUE(old->ended());
  EXPECT_FALSE(old->ended()->load());

  old->signal_stop(/*quietly=*/true);
  const SharedFlag ended = old->ended();
  SourceHandle next = spawn_vmc_in_listener({3, "Next", port}, tx, [ended] { return ended->load(); });
  const std::string next_up = "Next: UDP " + std::to_string(port) + "에서 받는 중";
  const long up = log.wait([&](const SourceEvent& e) {
    return status_with(e, SourceStateKind::Connected, next_up) || is_status(e, SourceStateKind::Error);
  });
  ASSERT_GE(up, 0);
  ASSERT_TRUE(status_with(log.seen[up], SourceStateKind::Connected, next_up))
      << "error: " << std::get<ev::Status>(log.seen[up]).state.error;
  EXPECT_TRUE(ended->load());
  // The old thread ends on its own soon after it let the port go (nobody joins it here).
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!old->finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(old->finished());
  old.reset();

  auto sender = vmc::vmc_socket_open();
  ASSERT_TRUE(sender);
  const osc::Bytes d = bone_msg("Head", {0, 1, 0, 0, 0, 0, 1});
  vmc::vmc_send_datagram(*sender, osc::ByteView(d.data(), d.size()), platform::SocketAddr::v4_loopback(port));
  EXPECT_GE(log.wait([](const SourceEvent& e) { return pose_from(e, 3); }), 0);
  vmc::vmc_send_datagram(*sender, osc::ByteView(d.data(), d.size()), platform::SocketAddr::v4_loopback(other));
  EXPECT_GE(log.wait([](const SourceEvent& e) { return pose_from(e, 2); }), 0);

  // The quiet one said nothing; stopped as usual, the others say Stopped.
  log.drain();
  for (const auto* st : log.statuses()) EXPECT_NE(st->state.kind, SourceStateKind::Stopped) << st->detail;
  next.signal_stop();
  stays.signal_stop();
  { SourceHandle gone = std::move(next); }
  { SourceHandle gone = std::move(stays); }
  log.drain();
  std::size_t stopped = 0;
  for (const auto* st : log.statuses()) stopped += st->state.kind == SourceStateKind::Stopped;
  EXPECT_EQ(stopped, 2u);
}

// A listener stopped on a busy machine may take seconds to let its port go; its successor waits
// for it rather than failing to bind and staying failed.
TEST(VmcInSource, ASlowPredecessorIsWaitedFor) {
  const std::uint16_t port = free_port();
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  EventReceiver events = std::move(rx);
  EventLog log{events, {}};
  auto bound = platform::udp_bind_receiver(std::nullopt, port);
  ASSERT_TRUE(bound);
  std::optional<platform::UdpSocket> held(std::move(*bound));
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  SourceHandle next = spawn_vmc_in_listener({1, "Next", port}, tx, [let_go] { return let_go->load(); });
  // Held for longer than a moment: the predecessor is slow, not gone.
  std::this_thread::sleep_for(3s);
  held.reset();
  let_go->store(true);
  const std::string up = "Next: UDP " + std::to_string(port) + "에서 받는 중";
  const long seen = log.wait([&](const SourceEvent& e) {
    return status_with(e, SourceStateKind::Connected, up) || is_status(e, SourceStateKind::Error);
  });
  ASSERT_GE(seen, 0);
  EXPECT_TRUE(status_with(log.seen[seen], SourceStateKind::Connected, up))
      << "error: " << std::get<ev::Status>(log.seen[seen]).state.error;
  next.signal_stop();
}

// More than 3 s without data shows as Connecting; the next datagram brings Connected back.
// Junk datagrams count as data and change nothing else.
TEST(VmcInSource, SilenceAndJunk) {
  base::ManualClock clock;
  const std::uint16_t port = free_port();
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  EventReceiver events = std::move(rx);
  EventLog log{events, {}};
  auto handles = spawn_vmc_in_source({{5, "Quiet", port}}, std::move(tx), clock);
  ASSERT_GE(log.wait([](const SourceEvent& e) { return is_status(e, SourceStateKind::Connected); }), 0);
  auto sender = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sender);
  const std::uint8_t junk[] = {'n', 'o', 't', ' ', 'o', 's', 'c'};
  ASSERT_TRUE(sender->send_to(junk, platform::SocketAddr::v4_loopback(port)));
  const long receiving =
      log.wait([](const SourceEvent& e) { return status_with(e, SourceStateKind::Connected, "Quiet: 받는 중"); });
  ASSERT_GE(receiving, 0);
  clock.advance(3s);  // not more than 3 s yet
  log.drain(250ms);
  EXPECT_EQ(log.statuses().size(), 2u);
  clock.advance(1ms);
  const long quiet =
      log.wait([](const SourceEvent& e) { return status_with(e, SourceStateKind::Connecting, "Quiet: 데이터 없음"); });
  ASSERT_GE(quiet, 0);
  const osc::Bytes d = bone_msg("Hips", {0, 1, 0, 0, 0, 0, 1});
  ASSERT_TRUE(sender->send_to(d, platform::SocketAddr::v4_loopback(port)));
  EXPECT_GE(log.wait([](const SourceEvent& e) { return status_with(e, SourceStateKind::Connected, "Quiet: 받는 중"); },
                     quiet + 1),
            0);
  EXPECT_GE(log.wait([](const SourceEvent& e) { return pose_from(e, 5); }), 0);
}

// One datagram of 900 repeated Hips, as any host on the network could send: two poses reach the
// channel and the dropped frame ends show in the listener's status.
TEST(VmcInSource, AFloodDatagramGivesTwoPosesAndShowsTheDroppedFrames) {
  const std::uint16_t port = free_port();
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  EventReceiver events = std::move(rx);
  EventLog log{events, {}};
  auto handles = spawn_vmc_in_source({{6, "Flood", port}}, std::move(tx));
  ASSERT_GE(log.wait([](const SourceEvent& e) { return is_status(e, SourceStateKind::Connected); }), 0);
  std::vector<osc::Bytes> hips;
  for (int i = 1; i <= 900; ++i) hips.push_back(bone_msg("Hips", {static_cast<float>(i), 0, 0, 0, 0, 0, 1}));
  const osc::Bytes d = bundle_of(hips);
  auto sender = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->send_to(d, platform::SocketAddr::v4_loopback(port)));
  ASSERT_GE(log.wait([](const SourceEvent& e) {
    return status_with(e, SourceStateKind::Connected, "Flood: 받는 중 (버린 프레임 898개)");
  }),
            0);
  log.drain(100ms);
  std::vector<const vmc::HumanoidPose*> poses;
  for (const auto& e : log.seen) {
    if (pose_from(e, 6)) poses.push_back(std::get<ev::Pose>(e).pose.get());
  }
  ASSERT_EQ(poses.size(), 2u);
  expect_bone(*poses[1], vmc::bone::Hips, {900, 0, 0, 0, 0, 0, 1});
}

// Bone values no pose can use are dropped and counted in the listener's status like dropped
// frames: not finite (on either path of the walk), a rotation of no length, a position beyond
// the capture reach. A bone that is no humanoid bone is no bone of ours, whatever it holds.
TEST(VmcInSource, UnusableBonesAreCountedInTheStatus) {
  const std::uint16_t port = free_port();
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  EventReceiver events = std::move(rx);
  EventLog log{events, {}};
  auto handles = spawn_vmc_in_source({{7, "Bones", port}}, std::move(tx));
  ASSERT_GE(log.wait([](const SourceEvent& e) { return is_status(e, SourceStateKind::Connected); }), 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const osc::Bytes d =
      bundle_of({bone_msg("Hips", {1e30f, 0, 0, 0, 0, 0, 1}), bone_msg("Spine", {0, nan, 0, 0, 0, 0, 1}),
                 bone_msg("Chest", {0, 0, 0, 0, 0, 0, 0}), bone_msg("Neck", {0, 0, 0, 0, inf, 0, 1}),
                 bone_msg("Head", {0, 1.5f, 0, 0, 0, 0, 1}), bone_msg("Tail", {nan, 0, 0, 0, 0, 0, 1})});
  auto sender = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->send_to(d, platform::SocketAddr::v4_loopback(port)));
  ASSERT_GE(log.wait([](const SourceEvent& e) {
    return status_with(e, SourceStateKind::Connected, "Bones: 받는 중 (버린 본 4개)");
  }),
            0);
  const long posed = log.wait([](const SourceEvent& e) { return pose_from(e, 7); });
  ASSERT_GE(posed, 0);
  const vmc::HumanoidPose& pose = *std::get<ev::Pose>(log.seen[static_cast<std::size_t>(posed)]).pose;
  EXPECT_TRUE(pose.has(vmc::bone::Head));
  for (const vmc::HumanBone b : {vmc::bone::Hips, vmc::bone::Spine, vmc::bone::Chest, vmc::bone::Neck}) {
    EXPECT_FALSE(pose.has(b)) << static_cast<int>(b);
  }
  EXPECT_EQ(vmc_in_receiving_detail("In", 2, 5), "In: 받는 중 (버린 프레임 2개, 버린 본 5개)");
}

// A steady stream of junk must not keep a frame from going out on time.
TEST(VmcInSource, ASteadyStreamOfJunkDoesNotHoldAFrameBack) {
  const std::uint16_t port = free_port();
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  EventReceiver events = std::move(rx);
  EventLog log{events, {}};
  auto handles = spawn_vmc_in_source({{3, "Junked", port}}, std::move(tx));
  ASSERT_GE(log.wait([](const SourceEvent& e) { return is_status(e, SourceStateKind::Connected); }), 0);
  auto sender = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sender);
  const platform::SocketAddr to = platform::SocketAddr::v4_loopback(port);
  const osc::Bytes d = bone_msg("Hips", {0, 1, 0, 0, 0, 0, 1});
  ASSERT_TRUE(sender->send_to(d, to));
  // Junk without pause from three senders, far longer than the pose may take; the pose must
  // come while it flows.
  std::atomic<bool> stop{false};
  std::atomic<int> flowing{3};
  std::vector<std::thread> junk;
  for (int i = 0; i < 3; ++i) {
    junk.emplace_back([&] {
      auto s = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
      const std::uint8_t bytes[] = {'n', 'o', 't', ' ', 'o', 's', 'c', 0};
      const auto end = std::chrono::steady_clock::now() + 3s;
      while (s && !stop.load() && std::chrono::steady_clock::now() < end) (void)s->send_to(bytes, to);
      flowing.fetch_sub(1);
    });
  }
  const long pose = log.wait([](const SourceEvent& e) { return pose_from(e, 3); }, 0, 2500ms);
  const bool junk_was_flowing = flowing.load() == 3;
  stop.store(true);
  for (auto& t : junk) t.join();
  ASSERT_GE(pose, 0);
  EXPECT_TRUE(junk_was_flowing);
}
