/*
 * Checks how VMC messages are decoded from raw OSC bytes. A small builder makes messages whose
 * type tags and arguments may disagree, and a table pairs each of them with the variant value
 * expected, where msg::Other stands for anything refused. Two further tests check that decoded
 * names point into the datagram itself, and that a frame split over several datagrams by the
 * bundle writer comes back in order and unchanged. Because names are borrowed, the bytes must
 * outlive the decoded messages.
 */
#include "plimo/vmc/decode.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "plimo/vmc/sender.hpp"

namespace plimo::vmc {
namespace {

using osc::Bytes;

// Builds one message with any argument types.
struct Msg {
  Bytes b;
  // The tags are taken as given and not compared with the arguments added later, which is what
  // lets the table build truncated messages and unknown tags.
  Msg(std::string_view address, std::string_view tags) { osc::osc_write_head(b, address, tags); }
  Msg& i(std::int32_t v) {
    osc::osc_write_i32(b, v);
    return *this;
  }
  Msg& f(float v) {
    osc::osc_write_f32(b, v);
    return *this;
  }
  Msg& s(std::string_view v) {
    osc::osc_write_string(b, v);
    return *this;
  }
  Msg& h(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  // The bits of the double are sent as they are, through the same eight-byte path as a long.
  Msg& d(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
  Msg& u64(std::uint64_t v) {
    // OSC numbers are big-endian, so the top byte goes first: 2^32 is written as 0 0 0 1 0 0 0 0.
    for (int sh = 56; sh >= 0; sh -= 8) b.push_back(static_cast<std::uint8_t>(v >> sh));
    return *this;
  }
  Msg& fs(std::initializer_list<float> vs) {
    for (float v : vs) f(v);
    return *this;
  }
};

// An address with no type-tag string at all (old-style OSC).
Bytes bare(std::string_view address) {
  Bytes b;
  osc::osc_write_string(b, address);
  return b;
}

VmcMessage decode(const Bytes& bytes) {
  auto m = osc::osc_parse_message(bytes);
  EXPECT_TRUE(m.has_value());
  // EXPECT does not end the function, so this return keeps a failed parse from being dereferenced.
  if (!m) return msg::Other{};
  // The result may hold views into the caller's bytes, so a temporary must not be passed if the
  // result is kept.
  return vmc_decode_message(*m);
}

// The rotation part is deliberately kept as plain numbers: its length is not 1, so a decoder that
// normalised it would fail the comparison. The values are exact in float, which makes == usable.
const VmcPose kPose{1, 2, 3, 0, 0, 0.5f, 1};
// NaN is unequal to itself, so a case that kept one could not match its expected value; here it
// appears in arguments that are refused or ignored.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The expected value holds its names as views, which is fine for string literals as they live for
// the whole program.
struct Case {
  const char* label;
  Bytes bytes;
  VmcMessage expected;
};

std::vector<Case> cases() {
  const auto pose = [](std::string_view addr, std::string_view name) {
    // The chained calls return a reference to the temporary builder, and its bytes are copied out
    // before that temporary ends.
    return Msg(addr, "sfffffff").s(name).fs({1, 2, 3, 0, 0, 0.5f, 1}).b;
  };
  // Arguments are judged by tag up to the number a message needs, and extra ones are ignored, even
  // a NaN or an unknown tag. Numbers may be int, long, float or double in a pose, and array marks
  // are skipped. A long counts for Ok when it fits 32 bits: -2^31 is true, but 2^32 is refused,
  // where plain truncation would make it 0. Pose values must be finite as floats, so 1e300 is
  // refused, while a blend value keeps infinity. Apply ignores its arguments altogether.
  return {
      {"ok int 1", Msg(kVmcOk, "i").i(1).b, msg::Ok{true}},
      {"ok int 0", Msg(kVmcOk, "i").i(0).b, msg::Ok{false}},
      {"ok int -5", Msg(kVmcOk, "i").i(-5).b, msg::Ok{true}},
      {"ok float", Msg(kVmcOk, "f").f(1.0f).b, msg::Other{}},
      {"ok long 2^32", Msg(kVmcOk, "h").h(std::int64_t{1} << 32).b, msg::Other{}},
      {"ok long -2^31", Msg(kVmcOk, "h").h(std::numeric_limits<std::int32_t>::min()).b, msg::Ok{true}},
      {"ok long 0", Msg(kVmcOk, "h").h(0).b, msg::Ok{false}},
      {"ok true", Msg(kVmcOk, "T").b, msg::Ok{true}},
      {"ok false", Msg(kVmcOk, "F").b, msg::Ok{false}},
      {"ok no args", Msg(kVmcOk, "").b, msg::Other{}},
      {"ok no tag string", bare(kVmcOk), msg::Other{}},
      {"ok truncated int", Msg(kVmcOk, "i").b, msg::Other{}},
      {"ok unknown tag", Msg(kVmcOk, "x").i(1).b, msg::Other{}},
      {"ok extra args ignored", Msg(kVmcOk, "ix").i(1).b, msg::Ok{true}},
      {"ok lower case", Msg("/vmc/ext/ok", "i").i(1).b, msg::Other{}},
      {"time double", Msg(kVmcTime, "d").d(1.5).b, msg::Time{1.5f}},
      {"time int", Msg(kVmcTime, "i").i(3).b, msg::Time{3.0f}},
      {"time long", Msg(kVmcTime, "h").h(-2).b, msg::Time{-2.0f}},
      {"time string", Msg(kVmcTime, "s").s("1").b, msg::Other{}},
      {"time no args", Msg(kVmcTime, "").b, msg::Other{}},
      {"root", pose(kVmcRootPos, "root"), msg::RootPos{kPose}},
      {"root int name", Msg(kVmcRootPos, "ifffffff").i(0).fs({1, 2, 3, 0, 0, 0.5f, 1}).b, msg::Other{}},
      {"bone hips", pose(kVmcBonePos, "Hips"), msg::BonePos{bone::Hips, kPose, "Hips"}},
      {"bone upper chest", pose(kVmcBonePos, "UpperChest"), msg::BonePos{bone::UpperChest, kPose, "UpperChest"}},
      {"bone lower case", pose(kVmcBonePos, "hips"), msg::BonePos{kNoBone, kPose, "hips"}},
      {"bone seven ints", Msg(kVmcBonePos, "siiiiiii").s("Head").i(1).i(2).i(3).i(0).i(0).i(0).i(1).b,
       msg::BonePos{bone::Head, VmcPose{1, 2, 3, 0, 0, 0, 1}, "Head"}},
      {"bone mixed numbers", Msg(kVmcBonePos, "sfdhffff").s("Neck").f(1).d(2).h(3).fs({0, 0, 0.5f, 1}).b,
       msg::BonePos{bone::Neck, kPose, "Neck"}},
      {"bone six numbers", Msg(kVmcBonePos, "sffffff").s("Hips").fs({1, 2, 3, 0, 0, 0.5f}).b, msg::Other{}},
      {"bone nan", Msg(kVmcBonePos, "sfffffff").s("Hips").fs({1, 2, 3, 0, kNaN, 0.5f, 1}).b, msg::Other{}},
      {"bone inf", Msg(kVmcBonePos, "sfffffff").s("Hips").fs({kInf, 2, 3, 0, 0, 0.5f, 1}).b, msg::Other{}},
      {"bone double beyond float", Msg(kVmcBonePos, "sdffffff").s("Hips").d(1e300).fs({2, 3, 0, 0, 0.5f, 1}).b,
       msg::Other{}},
      {"bone int first", Msg(kVmcBonePos, "ifffffff").i(0).fs({1, 2, 3, 0, 0, 0.5f, 1}).b, msg::Other{}},
      {"bone nine numbers", Msg(kVmcBonePos, "sffffffff").s("Hips").fs({1, 2, 3, 0, 0, 0.5f, 1, kNaN}).b,
       msg::BonePos{bone::Hips, kPose, "Hips"}},
      {"bone bad ninth tag", Msg(kVmcBonePos, "sfffffffx").s("Hips").fs({1, 2, 3, 0, 0, 0.5f, 1}).b,
       msg::BonePos{bone::Hips, kPose, "Hips"}},
      {"bone truncated", Msg(kVmcBonePos, "sfffffff").s("Hips").fs({1, 2, 3, 0, 0, 0.5f}).b, msg::Other{}},
      {"bone array marks", Msg(kVmcBonePos, "s[fff][ffff]").s("Hips").fs({1, 2, 3, 0, 0, 0.5f, 1}).b,
       msg::BonePos{bone::Hips, kPose, "Hips"}},
      {"blend double", Msg(kVmcBlendVal, "sd").s("jawOpen").d(0.25).b, msg::BlendVal{"jawOpen", 0.25f}},
      {"blend float first", Msg(kVmcBlendVal, "fs").f(0.25f).s("jawOpen").b, msg::Other{}},
      {"blend name only", Msg(kVmcBlendVal, "s").s("jawOpen").b, msg::Other{}},
      {"blend string value", Msg(kVmcBlendVal, "ss").s("jawOpen").s("x").b, msg::Other{}},
      {"blend extra", Msg(kVmcBlendVal, "sfx").s("A").f(1).b, msg::BlendVal{"A", 1.0f}},
      {"blend inf kept", Msg(kVmcBlendVal, "sf").s("A").f(kInf).b, msg::BlendVal{"A", kInf}},
      {"apply", Msg(kVmcBlendApply, "").b, msg::BlendApply{}},
      {"apply with bad args", Msg(kVmcBlendApply, "x").i(7).b, msg::BlendApply{}},
      {"apply no tag string", bare(kVmcBlendApply), msg::BlendApply{}},
      {"hmd", pose(kVmcHmdPos, "HMD-1"), msg::DevicePos{VmcDeviceKind::Hmd, "HMD-1", kPose}},
      {"con", pose(kVmcConPos, "C"), msg::DevicePos{VmcDeviceKind::Con, "C", kPose}},
      {"tra", pose(kVmcTraPos, "LHR-ABC"), msg::DevicePos{VmcDeviceKind::Tra, "LHR-ABC", kPose}},
      {"tra short", Msg(kVmcTraPos, "s").s("x").b, msg::Other{}},
      {"unknown", pose("/VMC/Ext/Bone/Pos/Local", "Hips"), msg::Other{}},
      {"prefix only", Msg("/VMC/Ext", "").b, msg::Other{}},
  };
}

TEST(VmcDecode, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    const VmcMessage got = decode(c.bytes);
    // Comparing the index as well shows which alternative came back when a case fails.
    EXPECT_EQ(got.index(), c.expected.index());
    EXPECT_TRUE(got == c.expected);
  }
}

TEST(VmcDecode, TextsBorrowFromTheDatagram) {
  const Bytes b = Msg(kVmcBonePos, "sfffffff").s("hips").fs({1, 2, 3, 0, 0, 0.5f, 1}).b;
  auto m = osc::osc_parse_message(b);
  ASSERT_TRUE(m.has_value());
  auto p = vmc_decode_pose_args(*m);
  ASSERT_TRUE(p.has_value());
  // The address has 17 characters and pads to 20 bytes with its NUL; the comma and eight tags take
  // 9 and pad to 12. The name therefore starts at byte 32, and an equal pointer proves that it was
  // not copied.
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(p->name.data()), b.data() + 20 + 12);
  EXPECT_EQ(p->name, "hips");
  EXPECT_EQ(p->pose, kPose);
}

// What our writers send, our decoder reads back unchanged.
TEST(VmcDecode, ReadsBackAWrittenFrame) {
  struct Sink final : osc::DatagramSink {
    std::vector<Bytes> out;
    // Each datagram is copied, since the writer reuses its buffers and the decoded names below
    // point into these copies.
    void send(osc::ByteView d) override { out.emplace_back(d.begin(), d.end()); }
  } sink;
  // 300 bytes are far too few for the whole frame, which forces a split; the size check after
  // end_frame confirms that it happened.
  osc::OscBundleWriter w(300);
  w.begin_frame();
  w.message.clear();
  osc::osc_write_head(w.message, kVmcOk, kVmcOkTags);
  osc::osc_write_i32(w.message, 1);
  osc::osc_bundle_push(w, sink);
  vmc_write_pose(w, kVmcRootPos, kVmcRootName, {1, 2, 3}, {0, 0, 0.5f, 1}, sink);
  for (HumanBone b : kParentsFirstOrder) {
    // Taking the position from the bone number gives each bone its own pose, so swapped or
    // repeated messages are noticed.
    const float x = static_cast<float>(b);
    vmc_write_pose(w, kVmcBonePos, human_bone_name(b), {x, -x, 0.5f}, {0, 0, 0, 1}, sink);
  }
  vmc_write_blend(w, "jawOpen", 0.75f, sink);
  w.message.clear();
  osc::osc_write_head(w.message, kVmcBlendApply, "");
  osc::osc_bundle_push(w, sink);
  w.end_frame(sink);
  ASSERT_GT(sink.out.size(), 1u);

  std::vector<VmcMessage> got;
  for (const Bytes& d : sink.out) {
    // The datagrams are walked in the order they were sent, so the list keeps the order of writing
    // across the splits.
    ASSERT_TRUE(osc::osc_walk(d, [&](const osc::OscMessage& m) { got.push_back(vmc_decode_message(m)); }).has_value());
  }
  // Ok and root come before the bones, one blend and the apply after them: 2 + 55 + 2 = 59. A
  // wrong count must stop the test, because the checks below index by position.
  ASSERT_EQ(got.size(), 2 + kHumanBoneCount + 2);
  EXPECT_TRUE(got[0] == VmcMessage(msg::Ok{true}));
  EXPECT_TRUE(got[1] == VmcMessage(msg::RootPos{VmcPose{1, 2, 3, 0, 0, 0.5f, 1}}));
  for (std::size_t i = 0; i < kHumanBoneCount; ++i) {
    const HumanBone b = kParentsFirstOrder[i];
    const float x = static_cast<float>(b);
    auto* bp = std::get_if<msg::BonePos>(&got[2 + i]);
    // A message of another kind gives a null pointer, so the test must end before the fields are
    // read.
    ASSERT_NE(bp, nullptr) << i;
    EXPECT_EQ(bp->bone, b);
    EXPECT_EQ(bp->name, human_bone_name(b));
    EXPECT_EQ(bp->pose, (VmcPose{x, -x, 0.5f, 0, 0, 0, 1}));
  }
  EXPECT_TRUE(got[2 + kHumanBoneCount] == VmcMessage(msg::BlendVal{"jawOpen", 0.75f}));
  EXPECT_TRUE(got[3 + kHumanBoneCount] == VmcMessage(msg::BlendApply{}));
}

}  // namespace
}  // namespace plimo::vmc
