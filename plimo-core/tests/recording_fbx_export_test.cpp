// The FBX export of a take in memory: which bones go in and how they hang together, the key
// times, the sampled motion, the Euler curves, the animation objects and the generated document,
// down to the ids and counts that readers rely on; and the notes and refusals a user sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/core/recording/bvh.hpp"
#include "plimo/core/recording/fbx/binary.hpp"
#include "plimo/core/recording/fbx/generate.hpp"
#include "plimo/core/recording/fbx/take_export.hpp"
#include "plimo/vmc/bones.hpp"
#include "support/take_fixtures.hpp"

namespace {

using namespace plimo::core;
using plimo::core::test::TakeBuilder;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// 7 values per bone: position, then rotation x, y, z, w.
std::vector<float> pose(std::size_t bones, std::vector<float> first = {0, 0, 0, 0, 0, 0, 1}) {
  std::vector<float> v;
  for (std::size_t b = 0; b < bones; ++b) {
    // Bone 0 takes the caller's seven values, and each later bone sits 0.1 m above its parent with
    // an identity rotation. The caller must pass exactly seven numbers, since a shorter or longer
    // list would shift the values of the bones after it.
    const std::vector<float> one = b == 0 ? first : std::vector<float>{0, 0.1f, 0, 0, 0, 0, 1};
    v.insert(v.end(), one.begin(), one.end());
  }
  return v;
}

// Every frame holds the same pose, so these takes differ in bone names, frame times and header
// rate alone. An empty list of times gives a take with bones but no frame, which the refusals of
// an empty take rely on.
PtkTake body_take(std::vector<std::string> bones, std::vector<double> times, double fps = 60) {
  TakeBuilder b(bones, {}, fps);
  const std::vector<float> v = pose(bones.size());
  for (double t : times) b.frame(t, v);
  return b.done();
}

// The parameter is auto so that one helper serves the results of selection, timeline, sampling and
// export. A success turns into a text of its own, so a test that expects a refusal fails on a
// readable mismatch instead of reading an error that is not there.
std::string error_of(const auto& r) { return r ? std::string("(no error)") : fbx_export_error_text(r.error()); }

std::vector<std::string> names_of(const TakeSkeleton& s) {
  std::vector<std::string> out;
  for (const auto& b : s.bones) out.push_back(b.name);
  return out;
}

// Returns "-" for a bone without a parent and "?" for a name that is not in the skeleton, so the
// two cases stay apart in a failure message. With repeated names the first one answers.
std::string parent_of(const TakeSkeleton& s, const std::string& name) {
  for (const auto& b : s.bones) {
    if (b.name == name) return b.parent ? s.bones[*b.parent].name : "-";
  }
  return "?";
}

void set_meta(PtkTake& take, const std::string& json) {
  auto v = plimo::base::json::parse(json);
  // ASSERT_TRUE leaves this helper and not the calling test. If the text does not parse, the
  // failure is recorded, the take keeps the meta it had and the test runs on.
  ASSERT_TRUE(v);
  take.header.meta = *v;
}

// --- document helpers ---

const FbxDocNode* child(const FbxDocNode& n, std::string_view name) {
  for (const auto& c : n.children) {
    if (c.name == name) return &c;
  }
  return nullptr;
}
const FbxDocNode* top(const FbxDoc& d, std::string_view name) {
  for (const auto& c : d.nodes) {
    if (c.name == name) return &c;
  }
  return nullptr;
}
// The pointers reach into the children of n, so the document must outlive the result and must not
// be changed while it is in use.
std::vector<const FbxDocNode*> children_named(const FbxDocNode& n, std::string_view name) {
  std::vector<const FbxDocNode*> out;
  for (const auto& c : n.children) {
    if (c.name == name) out.push_back(&c);
  }
  return out;
}
// An object carries its id as a 64-bit first property. A missing property or another type throws
// here, which fails the test at once instead of comparing a made-up id.
std::int64_t id_of(const FbxDocNode& n) { return std::get<std::int64_t>(n.properties.at(0)); }
std::string str(const FbxDocValue& v) { return std::get<FbxString>(v).bytes; }
// Builds the stored form of an object name: the name, the bytes 0 and 1, then the class. The
// length 2 is spelled out because a string made from the literal alone would end at the zero byte
// and lose the separator.
std::string objname(const std::string& name, const std::string& cls) { return name + std::string("\0\1", 2) + cls; }
// The entry of a Properties70 list, or null.
const FbxDocNode* prop(const FbxDocNode& owner, std::string_view name) {
  // In an entry of this list property 0 is the name, property 3 the flags, and the value starts at
  // property 4. A vector such as Lcl Rotation fills 4, 5 and 6, which is why the tests read those
  // positions.
  const FbxDocNode* p70 = child(owner, "Properties70");
  if (!p70) return nullptr;
  for (const auto& p : p70->children) {
    if (str(p.properties.at(0)) == name) return &p;
  }
  return nullptr;
}
std::vector<double> array_f64(const FbxDocValue& v) {
  // Arrays may be stored compressed, so they are read through the library's own conversion, here
  // without a limit on the inflated size. Integer and float arrays both come back as doubles, so
  // one helper serves key times, values and flags.
  auto budget = FbxInflateBudget::unlimited();
  auto r = fbx_array_as_f64(std::get<FbxArray>(v), budget);
  EXPECT_TRUE(r);
  return r ? *r : std::vector<double>{};
}

// --- skeleton ---

TEST(FbxSkeleton, SelectsHumanoidBonesFirstOccurrenceAndNearestRecordedParent) {
  const PtkTake take = body_take({"Hips", "Spine", "Chest", "Head", "Tail", "Hips"}, {0});
  auto s = take_skeleton_select(take);
  ASSERT_TRUE(s) << error_of(s);
  // The second Hips, at take index 5, is left out of the bones and also out of dropped_names,
  // which lists just the name that is no humanoid bone.
  EXPECT_EQ(names_of(*s), (std::vector<std::string>{"Hips", "Spine", "Chest", "Head"}));
  EXPECT_EQ(s->dropped_names, std::vector<std::string>{"Tail"});
  // Neck is not recorded, so the walk up from Head goes past it to the nearest ancestor that is,
  // here Chest.
  EXPECT_EQ(parent_of(*s, "Head"), "Chest");
  EXPECT_EQ(s->bones[0].index, 0u);
  EXPECT_EQ(s->bones[3].index, 3u);
}

TEST(FbxSkeleton, ChildrenFollowInTakeOrderDepthFirst) {
  const PtkTake take = body_take({"LeftUpperLeg", "Spine", "Hips", "RightUpperLeg", "LeftLowerLeg"}, {0});
  auto s = take_skeleton_select(take);
  ASSERT_TRUE(s) << error_of(s);
  // Hips leads although it is third in the take. LeftUpperLeg comes before Spine because the take
  // lists it earlier, and LeftLowerLeg, last in the take, moves up to follow its parent directly.
  EXPECT_EQ(names_of(*s), (std::vector<std::string>{"Hips", "LeftUpperLeg", "LeftLowerLeg", "Spine", "RightUpperLeg"}));
  // A parent stands before its children, so code can walk the list once and find each parent
  // already handled. Reading the optional also demands that every bone after the first has a
  // parent.
  for (std::size_t i = 1; i < s->bones.size(); ++i) EXPECT_LT(*s->bones[i].parent, i);
}

TEST(FbxSkeleton, ParentsFromTheTakeMeta) {
  struct Case {
    const char* meta;
    const char* head_parent;
    const char* neck_parent;
  };
  // The first case alone moves Head. The next five name the bone itself, a name that is no
  // humanoid bone, a number, a list instead of an object, and a meta that is not an object; each
  // is ignored and Head falls back to Neck, its usual parent.
  const Case cases[] = {
      {R"({"skeletonParents":{"Head":"Spine"}})", "Spine", "Chest"},
      {R"({"skeletonParents":{"Head":"Head"}})", "Neck", "Chest"},
      {R"({"skeletonParents":{"Head":"Tail"}})", "Neck", "Chest"},
      {R"({"skeletonParents":{"Head":3}})", "Neck", "Chest"},
      {R"({"skeletonParents":["Head","Spine"]})", "Neck", "Chest"},
      {R"([1,2])", "Neck", "Chest"},
      {R"({"skeletonParents":{"Head":"LeftEye"}})", "Neck", "Chest"},  // LeftEye not recorded: up to Head itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    PtkTake take = body_take({"Hips", "Spine", "Chest", "Neck", "Head"}, {0});
    set_meta(take, c.meta);
    auto s = take_skeleton_select(take);
    if (std::string(c.meta).find("LeftEye") != std::string::npos) {
      // The walk up from LeftEye reaches Head itself: Head hangs from nothing recorded.
      ASSERT_FALSE(s);
      EXPECT_EQ(error_of(s), "골반(Hips)에 이어지지 않는 녹화 본이 있어요");
      continue;
    }
    ASSERT_TRUE(s) << error_of(s);
    EXPECT_EQ(parent_of(*s, "Head"), c.head_parent);
    EXPECT_EQ(parent_of(*s, "Neck"), c.neck_parent);
  }
}

TEST(FbxSkeleton, RefusesBonesThatNeverReachHips) {
  // The first meta makes a plain loop of Spine and Chest. In the second Chest is not recorded, so
  // the walk from Spine goes on to Chest's usual parent, which is Spine again. Both walks must end
  // with the refusal instead of running forever.
  const char* metas[] = {R"({"skeletonParents":{"Spine":"Chest","Chest":"Spine"}})",
                         R"({"skeletonParents":{"Spine":"Chest"}})"};
  const std::vector<std::vector<std::string>> bones = {{"Hips", "Spine", "Chest", "Head"}, {"Hips", "Spine", "Head"}};
  for (std::size_t i = 0; i < 2; ++i) {
    PtkTake take = body_take(bones[i], {0});
    set_meta(take, metas[i]);
    auto s = take_skeleton_select(take);
    EXPECT_EQ(error_of(s), "골반(Hips)에 이어지지 않는 녹화 본이 있어요") << metas[i];
  }
}

TEST(FbxSkeleton, WithoutHipsOrWithoutHumanoidBones) {
  const PtkTake no_hips = body_take({"Spine", "Head"}, {0});
  EXPECT_EQ(error_of(take_skeleton_select(no_hips)), "FBX로 내보내려면 Hips가 들어 있는 몸 녹화가 필요해요");
  // With a character file named, the answer is still the missing Hips and not a failure to read
  // c.fbx, so the take is checked before the character file is opened.
  EXPECT_EQ(error_of(take_to_fbx(no_hips, {std::nullopt, "c.fbx"})),
            "FBX로 내보내려면 Hips가 들어 있는 몸 녹화가 필요해요");
  const PtkTake none = body_take({"Tail", "Wing"}, {0});
  // A take without humanoid bones is no error at this step: the selection is empty and still
  // reports what it dropped. The export decides later whether that can be used.
  auto s = take_skeleton_select(none);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->bones.empty());
  EXPECT_EQ(s->dropped_names, (std::vector<std::string>{"Tail", "Wing"}));
}

// --- timeline ---

// A glove on the left hand: the finger track lists both hands, the right one never sent. Its
// bones stay out of the skeleton (no zero-length bones under Spine) and the export says so.
TEST(FbxSkeleton, FingersAGloveNeverSentAreLeftOutWithANote) {
  std::vector<std::string> fingers;
  // Walks 30 consecutive bone values, 15 for the left hand and then 15 for the right. The test
  // relies on that order, since the loop below tells the hands apart by i < 15.
  for (plimo::vmc::HumanBone b = plimo::vmc::bone::LeftThumbProximal; b < plimo::vmc::bone::RightThumbProximal + 15;
       ++b)
    fingers.emplace_back(plimo::vmc::human_bone_name(b));
  TakeBuilder b({"Hips", "Spine", "LeftHand"});
  b.finger_bones(fingers);
  for (int f = 0; f < 3; ++f) {
    std::vector<float> v;
    for (std::size_t i = 0; i < fingers.size(); ++i) {
      // The left fingers have an offset and a rotation that changes from frame to frame. The right
      // ones stay at zero position and identity rotation in all three frames, which is how a hand
      // that was listed but did not send looks in the take.
      const std::vector<float> one = i < 15
                                         ? std::vector<float>{-0.03f, 0, 0.01f, 0, 0, 0.1f * static_cast<float>(f), 1}
                                         : std::vector<float>{0, 0, 0, 0, 0, 0, 1};
      v.insert(v.end(), one.begin(), one.end());
    }
    b.frame_with_fingers(f * 10.0, pose(3), v);
  }
  const PtkTake take = b.done();
  auto s = take_skeleton_select(take);
  ASSERT_TRUE(s) << error_of(s);
  EXPECT_EQ(s->bones.size(), 3u + 15u);
  for (const auto& bone : s->bones) EXPECT_EQ(bone.name.rfind("Right", 0), std::string::npos) << bone.name;
  auto r = take_to_fbx(take, {});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->bones, 18u);
  EXPECT_EQ(r->notes, std::vector<std::string>{"한 번도 들어오지 않은 손가락 본은 넣지 않았어요: 오른손 15개"});
}

TEST(FbxTimeline, KeysAtAFixedRateOrOnePerFrame) {
  struct Case {
    std::vector<double> times;
    std::optional<double> fps;
    double header_fps;
    std::vector<std::int64_t> keys;  // empty: refused
    const char* error;
    double written_fps;
  };
  const char* kBackwards = "녹화 프레임 시간이 앞으로 가지 않는 구간이 있어요. fps를 지정해 다시 내보내 주세요";
  const char* kTooMany = "프레임 수가 너무 많아요. fps를 낮춰 주세요";
  const double nan = std::nan("");
  // A fixed rate lays keys from the take's start up to the last frame: {40, 60} at 50 fps gives 0,
  // 20, 40 and 60 ms, so four keys. Without a rate each frame is rounded to the nearest tick: 16.6
  // ms becomes 766690223. Two frames 1e-12 ms apart land on one tick and are refused. A requested
  // rate of NaN or below zero counts as none, and a header rate of 0 or NaN is written as 60.
  const Case cases[] = {
      {{0, 10, 20}, 100.0, 60, {0, 461861580, 923723160}, "", 100},
      {{0, 10, 20}, 30.0, 60, {0}, "", 30},
      // At the take's own rate every frame gets its key, though 1/30 s was rounded down to whole
      // nanoseconds in the frame times.
      {{0, 33.333333, 66.666666, 99.999999}, 30.0, 30, {0, 1539538600, 3079077200, 4618615800}, "", 30},
      {{5, 5}, 100.0, 60, {0}, "", 100},
      {{0, 10, 10}, std::nullopt, 60, {}, kBackwards, 0},
      {{0, 10, 5}, std::nullopt, 60, {}, kBackwards, 0},
      {{0, 1e-12}, std::nullopt, 60, {}, kBackwards, 0},
      {{0, 16.6, 33.3}, std::nullopt, 60, {0, 766690223, 1537999061}, "", 60},
      // A track that starts late keeps the take's time: keys from the take's start.
      {{317, 333.7}, std::nullopt, 60, {14641012086, 15412320925}, "", 60},
      {{40, 60}, 50.0, 60, {0, 923723160, 1847446320, 2771169480}, "", 50},
      {{0, 16.6, 33.3}, std::nullopt, 0, {0, 766690223, 1537999061}, "", 60},
      {{0, 16.6, 33.3}, std::nullopt, nan, {0, 766690223, 1537999061}, "", 60},
      {{0, 16.6, 33.3}, nan, 24, {0, 766690223, 1537999061}, "", 24},
      {{0, 16.6, 33.3}, -5.0, 24, {0, 766690223, 1537999061}, "", 24},
      {{0, 10}, 1e300, 60, {}, kTooMany, 0},
      {{0, 1000}, 5'000'000.0, 60, {}, kTooMany, 0},
      {{}, 30.0, 60, {}, "빈 녹화예요", 0},
      {{}, std::nullopt, 60, {}, "빈 녹화예요", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    const PtkTake take = body_take({"Hips"}, c.times, c.header_fps);
    auto t = fbx_timeline_build(take, c.fps);
    // An empty key list marks a case that must be refused, so error is compared there and the rate
    // is not.
    if (c.keys.empty()) {
      EXPECT_EQ(error_of(t), c.error);
      continue;
    }
    ASSERT_TRUE(t) << error_of(t);
    EXPECT_EQ(t->key_times, c.keys);
    EXPECT_EQ(t->fps, c.written_fps);
    // Key times and sample times run in parallel: entry i of one is the tick for entry i of the
    // other, which is in milliseconds.
    EXPECT_EQ(t->sample_times.size(), c.keys.size());
  }
  // Just under the limit is still fine.
  const PtkTake take = body_take({"Hips"}, {0, 4'999'999}, 60);
  // 4,999,999 ms at 1000 fps gives a key for each millisecond from 0 on, so 5,000,000 keys. The
  // case above with 1000 ms at 5,000,000 fps needs one key more and is refused, which pins the
  // limit from both sides.
  auto t = fbx_timeline_build(take, 1000.0);
  ASSERT_TRUE(t) << error_of(t);
  EXPECT_EQ(t->key_times.size(), 5'000'000u);
  EXPECT_TRUE(t->resampled);
  EXPECT_EQ(t->sample_times[3], 3.0);
}

// Two actors of one take from one clock, the second's track starting late: their BVH rows and
// FBX keys both count from the take's start, so at 1.0 s both files show that moment.
TEST(FbxTimeline, TheTracksOfOneTakeShareItsTimeBase) {
  const double kPeriod = 1000.0 / 60.0;
  TakeBuilder early({"Hips"}), late({"Hips"});
  for (int k = 19; k <= 120; ++k) {
    // Hips x equals the frame number in metres, so a position read back from a file tells which
    // recorded frame it came from.
    const std::vector<float> v = {static_cast<float>(k), 1, 0, 0, 0, 0, 1};
    early.frame(k * kPeriod, v);
    // The late track begins with frame 60, at 1.0 s, while the early one begins with frame 19. If
    // a writer counted from a track's own first frame, the two would disagree about what happens
    // at 1.0 s.
    if (k >= 60) late.frame(k * kPeriod, v);
  }
  std::vector<std::string> bvh;
  for (const PtkTake& take : {early.done(), late.done()}) {
    auto text = bvh_write(take, std::nullopt);
    ASSERT_TRUE(text);
    bvh.push_back(*text);
    auto t = fbx_timeline_build(take, std::nullopt);
    ASSERT_TRUE(t) << error_of(t);
    // The frame at 1.0 s keys at 1.0 s in both files.
    const auto at = std::find(t->sample_times.begin(), t->sample_times.end(), 60 * kPeriod);
    // The search compares doubles exactly. It works because the sample times carry the frame times
    // unchanged and 60 * kPeriod is the same product that the loop above computed.
    ASSERT_NE(at, t->sample_times.end());
    EXPECT_EQ(t->key_times[static_cast<std::size_t>(at - t->sample_times.begin())],
              static_cast<std::int64_t>(kFbxTicksPerSecond));
  }
  // Row 60 of each BVH (1.0 s) holds the frame recorded at 1.0 s: Hips x 60 m.
  for (const std::string& text : bvh) {
    // Both files have rows for steps 0 to 120, which makes 121, including the time before the
    // first frame of either track. A count from the track's own start would give 102 and 61.
    EXPECT_NE(text.find("Frames: 121\n"), std::string::npos);
    const std::size_t motion = text.find("Frame Time:");
    // The line after "Frame Time:" is row 0. Skipping 60 line ends from there reaches row 60,
    // where 60 m is written as 6000 cm.
    std::size_t line = text.find('\n', motion) + 1;
    for (int r = 0; r < 60; ++r) line = text.find('\n', line) + 1;
    EXPECT_EQ(text.substr(line, 10), "6000.0000 ") << text.substr(line, 40);
  }
}

// --- sampling ---

TEST(FbxSampling, ConvertsToTheFbxFrameAndChecksValues) {
  struct Case {
    std::vector<float> hips;
    std::vector<double> pos;  // empty: refused
    std::vector<double> rot;
    const char* error;
  };
  // The length of the rotation (0.1, 0.2, 0.3, 0.9), about 0.975. The recorded rotation is not of
  // unit length, so the expected values are divided by it, as the sampling does.
  const double n = std::sqrt(0.01 + 0.04 + 0.09 + 0.81);
  // The first case shows the whole conversion: metres become centimetres, z is mirrored, and with
  // it the x and y parts of the rotation change sign while z and w keep theirs. A rotation of
  // length 2 is scaled to 1, but one of length 1e-9 is too short to give a direction and counts as
  // empty.
  const Case cases[] = {
      {{1, 2, 3, 0.1f, 0.2f, 0.3f, 0.9f}, {100, 200, -300}, {-0.1 / n, -0.2 / n, 0.3 / n, 0.9 / n}, ""},
      {{0, 0, 0, 0, 0, 0, 2}, {0, 0, 0}, {0, 0, 0, 1}, ""},
      {{0, 0, 0, 0, 0, 0, 0}, {}, {}, "회전 값이 비어 있는 본이 있어요: Hips"},
      {{0, 0, 0, 1e-9f, 0, 0, 0}, {}, {}, "회전 값이 비어 있는 본이 있어요: Hips"},
      {{kNaN, 0, 0, 0, 0, 0, 1}, {}, {}, "본 데이터에 올바르지 않은 값이 있어요: Hips"},
      {{0, 0, 0, 0, 0, kInf, 1}, {}, {}, "본 데이터에 올바르지 않은 값이 있어요: Hips"},
      {{0, -kInf, 0, 0, 0, 0, 1}, {}, {}, "본 데이터에 올바르지 않은 값이 있어요: Hips"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    TakeBuilder b({"Hips"});
    b.frame(0, c.hips);
    const PtkTake take = b.done();
    auto s = take_skeleton_select(take);
    auto t = fbx_timeline_build(take, std::nullopt);
    ASSERT_TRUE(s && t);
    auto m = take_skeleton_build(take, *t, s->bones);
    if (c.pos.empty()) {
      EXPECT_EQ(error_of(m), c.error);
      EXPECT_EQ(error_of(take_to_fbx(take, {})), c.error);
      continue;
    }
    ASSERT_TRUE(m) << error_of(m);
    // The positions are small whole numbers that a float holds exactly, so they are compared
    // tightly. The rotations come from floats such as 0.1f and are measured against doubles, so
    // they need some room.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(m->positions[0][0][k], c.pos[k]);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(m->rotations[0][0][k], c.rot[k], 1e-7);
  }
}

TEST(FbxSampling, InterpolatesAtAFixedRateAndHoldsFramesOtherwise) {
  // Converted positions (0,0,0) and (10,0,0); rotations q and -q.
  const float h = std::sqrt(0.5f);
  TakeBuilder b({"Hips"});
  const std::vector<float> f0 = {0, 0, 0, 0, h, 0, h};
  // The same quarter turn about y as f0 with all signs flipped. Blending the two as they stand
  // would give a rotation of zero length halfway, so the sampler has to bring them to one sign
  // first.
  const std::vector<float> f1 = {0.1f, 0, 0, 0, -h, 0, -h};
  b.frame(0, f0).frame(100, f1);
  const PtkTake take = b.done();
  auto s = take_skeleton_select(take);
  ASSERT_TRUE(s);
  auto t = fbx_timeline_build(take, 20.0);  // keys at 0, 50 and 100 ms
  ASSERT_TRUE(t);
  auto m = take_skeleton_build(take, *t, s->bones);
  ASSERT_TRUE(m) << error_of(m);
  ASSERT_EQ(m->positions[0].size(), 3u);
  EXPECT_NEAR(m->positions[0][1][0], 5.0, 1e-6);
  // The y part is negative here because of the mirrored z axis. Key 1 at 50 ms lies halfway
  // between q and -q and must equal key 0, since both frames mean the same rotation.
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_NEAR(m->rotations[0][k][1], -h, 1e-6) << k;
    EXPECT_NEAR(m->rotations[0][k][3], h, 1e-6) << k;
  }
  EXPECT_NEAR(m->positions[0][2][0], 10.0, 1e-5);
}

TEST(FbxSampling, FaceOnlyFramesTakeTheLatestBodyFrame) {
  TakeBuilder b({"Hips"}, {"jawOpen"});
  const std::vector<float> shape = {0.5f};
  const std::vector<float> a = {1, 0, 0, 0, 0, 0, 1};
  const std::vector<float> c = {2, 0, 0, 0, 0, 0, 1};
  // Frames with an empty body list carry the face alone. Nothing precedes the frames at 0 and 10
  // ms, so they take the first body frame, at 20 ms; the one at 30 ms holds it until the next
  // arrives at 40 ms. That gives 100 four times and then 200.
  b.frame(0, {}, shape).frame(10, {}, shape).frame(20, a, shape).frame(30, {}, shape).frame(40, c, shape);
  const PtkTake take = b.done();
  auto s = take_skeleton_select(take);
  auto t = fbx_timeline_build(take, std::nullopt);
  ASSERT_TRUE(s && t);
  auto m = take_skeleton_build(take, *t, s->bones);
  ASSERT_TRUE(m) << error_of(m);
  std::vector<double> xs;
  for (const auto& p : m->positions[0]) xs.push_back(p[0]);
  EXPECT_EQ(xs, (std::vector<double>{100, 100, 100, 100, 200}));
}

TEST(FbxSampling, OnlyFramesAKeyReadsAreChecked) {
  TakeBuilder b({"Hips"});
  const std::vector<float> ok = {0, 0, 0, 0, 0, 0, 1};
  const std::vector<float> bad = {kNaN, 0, 0, 0, 0, 0, 0};
  b.frame(0, ok).frame(10, bad).frame(20, ok).frame(30, bad).frame(40, ok);
  const PtkTake take = b.done();
  // Keys at 0, 20 and 40 ms read only the good frames (f is 0 there).
  auto r = take_to_fbx(take, {50.0, std::nullopt});
  EXPECT_TRUE(r) << error_of(r);
  // Without a rate every frame gets a key, so the broken frame at 10 ms is read and the same take
  // is refused.
  EXPECT_EQ(error_of(take_to_fbx(take, {})), "본 데이터에 올바르지 않은 값이 있어요: Hips");
}

TEST(FbxSampling, OutOfOrderTimesAndTracksWithoutFrames) {
  TakeBuilder b({"Hips"});
  const std::vector<float> p0 = {0, 0, 0, 0, 0, 0, 1};
  const std::vector<float> p1 = {1, 0, 0, 0, 0, 0, 1};
  b.frame(0, p0).frame(50, p1).frame(20, p0).frame(100, p1);
  const PtkTake take = b.done();
  // At 10 fps the keys fall on 0 and 100 ms. A fixed rate makes its own rising key times, so the
  // step back from 50 to 20 ms does not stop it, while one key per frame has no order to offer.
  auto r = take_to_fbx(take, {10.0, std::nullopt});
  EXPECT_TRUE(r) << error_of(r);
  EXPECT_EQ(error_of(take_to_fbx(take, {})),
            "녹화 프레임 시간이 앞으로 가지 않는 구간이 있어요. fps를 지정해 다시 내보내 주세요");

  // A finger track without a frame: its bones never came, and are left out with a note.
  PtkTake fingers = body_take({"Hips"}, {0, 10});
  // The name is added to the header after the frames were built, so the finger track is declared
  // but holds no values at all. The export has to notice that before it reads a finger value.
  fingers.header.tracks.fingerBoneNames = {"LeftThumbProximal"};
  auto without = take_to_fbx(fingers, {});
  ASSERT_TRUE(without) << error_of(without);
  EXPECT_EQ(without->bones, 1u);
  EXPECT_EQ(without->notes, std::vector<std::string>{"한 번도 들어오지 않은 손가락 본은 넣지 않았어요: 왼손 1개"});
}

// --- Euler curves ---

std::vector<FbxRotation> about_x(std::vector<double> degrees) {
  std::vector<FbxRotation> out;
  for (double d : degrees) {
    // A quaternion holds the sine and cosine of half the angle, and 57.29577951308232 is the
    // number of degrees in a radian. So 179 degrees becomes about 1.562 radians.
    const double a = d / 57.29577951308232 / 2;
    out.push_back({std::sin(a), 0, 0, std::cos(a)});
  }
  return out;
}

TEST(FbxEuler, KeepsTurningAcrossHalfATurn) {
  // Each angle is moved by whole turns to lie nearest the key before it: -179 becomes 181 and -170
  // becomes 190. Left as they are, the curve would run from 179 back to -179, and the bone would
  // spin almost a full turn between two keys.
  EulerCurves e = quat_track_to_euler_curves(about_x({179, -179, -170}), 0);
  ASSERT_EQ(e.x.size(), 3u);
  EXPECT_NEAR(e.x[0], 179, 1e-4);
  EXPECT_NEAR(e.x[1], 181, 1e-4);
  EXPECT_NEAR(e.x[2], 190, 1e-4);
  EXPECT_NEAR(e.y[1], 0, 1e-4);

  e = quat_track_to_euler_curves(about_x({30}), 0);
  EXPECT_EQ(e.x.size(), 1u);
  EXPECT_NEAR(e.x[0], 30, 1e-4);
  e = quat_track_to_euler_curves(about_x({30, 30}), 0);
  EXPECT_EQ(e.x[0], e.x[1]);

  // The second argument must not influence the curves, so 9 and 0 have to give exactly the same
  // numbers.
  const std::vector<FbxRotation> track = {{0.1, 0.7, -0.3, 0.6}, {0.5, -0.5, 0.5, 0.5}, {0, 0, 1, 0}};
  const EulerCurves a = quat_track_to_euler_curves(track, 9), b = quat_track_to_euler_curves(track, 0);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.z, b.z);
  EXPECT_TRUE(quat_track_to_euler_curves({}, 0).x.empty());
}

TEST(FbxEuler, ThroughTheGimbalRegionStaysNearThePreviousKey) {
  // Previous key X 170, Y 85, Z 170; the next rotation is X 0, Y 80, Z 0, which is also X 180, Y 100, Z 180.
  auto from_xyz = [](double x, double y, double z) {
    const double r = 57.29577951308232;
    // Half angles again, combined so that X turns first, then Y, then Z. The order has to match
    // the one the Euler curves are written in, or the angles read back would not be the ones put
    // in.
    const double cx = std::cos(x / r / 2), sx = std::sin(x / r / 2), cy = std::cos(y / r / 2), sy = std::sin(y / r / 2),
                 cz = std::cos(z / r / 2), sz = std::sin(z / r / 2);
    // Rz * Ry * Rx
    return FbxRotation{sx * cy * cz - cx * sy * sz, cx * sy * cz + sx * cy * sz, cx * cy * sz - sx * sy * cz,
                       cx * cy * cz + sx * sy * sz};
  };
  const EulerCurves e =
      quat_track_to_euler_curves(std::vector<FbxRotation>{from_xyz(170, 85, 170), from_xyz(0, 80, 0)}, 0);
  // The same rotation can be written as (x, y, z) or as (x + 180, 180 - y, z + 180). From (170,
  // 85, 170) the plain answer (0, 80, 0) is 170, 5 and 170 degrees away, the other one just 10, 15
  // and 10, so the second is chosen.
  EXPECT_NEAR(e.x[1], 180, 1e-3);
  EXPECT_NEAR(e.y[1], 100, 1e-3);
  EXPECT_NEAR(e.z[1], 180, 1e-3);
}

// --- animation objects ---

TEST(FbxAnimation, IdsCountsAndCurveContents) {
  std::int64_t counter = 100;
  const std::vector<std::int64_t> keys = {0, 10, 20};
  const std::vector<FbxCurveNodeSpec> specs = {
      {{{"X", {1, 2, 3}}, {"Y", {4, 5, 6}}, {"Z", {7, 8, 9}}}, "Lcl Rotation", "R", 55}};
  const FbxAnimationParts p = fbx_animation_build(keys, specs, counter);
  // The counter holds the last id handed out and is raised before each use: 101 for the stack, 102
  // for the layer, 103 for the curve node and 104 to 106 for its curves. Callers pass the same
  // counter on so that ids stay unique in the document.
  EXPECT_EQ(counter, 106);
  EXPECT_EQ(p.curve_node_count, 1u);
  EXPECT_EQ(p.curve_count, 3u);
  ASSERT_EQ(p.objects.size(), 6u);
  EXPECT_EQ(p.objects[0].name, "AnimationStack");
  EXPECT_EQ(id_of(p.objects[0]), 101);
  EXPECT_EQ(str(p.objects[0].properties[1]), objname("Take 001", "AnimStack"));
  EXPECT_EQ(id_of(p.objects[1]), 102);
  EXPECT_EQ(str(p.objects[1].properties[1]), objname("BaseLayer", "AnimLayer"));
  EXPECT_EQ(id_of(p.objects[2]), 103);
  EXPECT_EQ(id_of(p.objects[5]), 106);
  EXPECT_TRUE(p.objects[1].end_record);
  // The objects run stack, layer, curve node, then the curves X, Y and Z, so index 4 is Y and must
  // hold 4, 5, 6.
  const FbxDocNode& curve = p.objects[4];
  EXPECT_EQ(std::get<double>(child(curve, "Default")->properties[0]), 0.0);
  EXPECT_EQ(std::get<std::int32_t>(child(curve, "KeyVer")->properties[0]), 4008);
  EXPECT_EQ(array_f64(child(curve, "KeyTime")->properties[0]), (std::vector<double>{0, 10, 20}));
  EXPECT_EQ(array_f64(child(curve, "KeyValueFloat")->properties[0]), (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(array_f64(child(curve, "KeyAttrFlags")->properties[0]), std::vector<double>{4});
  EXPECT_EQ(array_f64(child(curve, "KeyAttrDataFloat")->properties[0]), (std::vector<double>{0, 0, 0, 0}));
  // One set of key attributes is shared by all keys of the curve, and the reference count says how
  // many use it. It has to equal the number of keys, here 3.
  EXPECT_EQ(array_f64(child(curve, "KeyAttrRefCount")->properties[0]), std::vector<double>{3});
  EXPECT_EQ(str(p.objects[4].properties[1]), objname("", "AnimCurve"));
  // stack->root, layer->stack, node->target (OP), node->layer, one OP per curve.
  ASSERT_EQ(p.connections.size(), 7u);
  // A connection to a property has a fourth entry with the property's name, after the kind, the
  // source id and the target id. Here it ties the curve node to Lcl Rotation of object 55.
  EXPECT_EQ(p.connections[2].properties.size(), 4u);
  EXPECT_EQ(str(p.connections[2].properties[3]), "Lcl Rotation");
  EXPECT_EQ(std::get<std::int64_t>(p.connections[2].properties[2]), 55);
  EXPECT_EQ(std::get<std::int64_t>(p.connections[3].properties[2]), 102);
  EXPECT_EQ(str(p.connections[6].properties[3]), "d|Z");
  // The stack's stop is the last key.
  EXPECT_EQ(std::get<std::int64_t>(prop(p.objects[0], "LocalStop")->properties[4]), 20);
  EXPECT_EQ(std::get<std::int64_t>(prop(p.objects[0], "ReferenceStop")->properties[4]), 20);
}

TEST(FbxAnimation, CurveNodeDefaultsAndEmptyInputs) {
  struct Case {
    const char* property;
    std::vector<float> values;
    double def;
  };
  // The curve node's default follows the first key for DeformPercent and stays 0 for Lcl Rotation,
  // even with the same values. A DeformPercent channel without values has no first key and must
  // fall back to 0.
  const Case cases[] = {
      {"DeformPercent", {37.5f, 10}, 37.5}, {"Lcl Rotation", {37.5f, 10}, 0.0}, {"DeformPercent", {}, 0.0}};
  for (const Case& c : cases) {
    std::int64_t counter = 0;
    const std::vector<std::int64_t> keys = {0, 1};
    const std::vector<FbxCurveNodeSpec> specs = {{{{"DeformPercent", c.values}}, c.property, "DeformPercent", 9}};
    const FbxAnimationParts p = fbx_animation_build(keys, specs, counter);
    const FbxDocNode* entry = prop(p.objects[2], "d|DeformPercent");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::get<double>(entry->properties[4]), c.def) << c.property;
    EXPECT_EQ(str(entry->properties[3]), "A");
  }
  std::int64_t counter = 7;
  FbxAnimationParts none = fbx_animation_build({}, {}, counter);
  // With no keys and no specs the stack and the layer are still made and still connected, and the
  // stop time is 0 because there is no last key.
  EXPECT_EQ(none.objects.size(), 2u);
  EXPECT_EQ(none.connections.size(), 2u);
  EXPECT_EQ(none.curve_count + none.curve_node_count, 0u);
  EXPECT_EQ(std::get<std::int64_t>(prop(none.objects[0], "LocalStop")->properties[4]), 0);
  const std::vector<FbxCurveNodeSpec> bare = {{{}, "Lcl Rotation", "R", 1}};
  FbxAnimationParts one = fbx_animation_build({}, bare, counter);
  ASSERT_EQ(one.objects.size(), 3u);
  // A node without channels keeps an empty Properties70 that is still written with its closing
  // record. It also gets its two connections, to the target and to the layer, which makes four
  // with those of stack and layer.
  EXPECT_TRUE(child(one.objects[2], "Properties70")->end_record);
  EXPECT_TRUE(child(one.objects[2], "Properties70")->children.empty());
  EXPECT_EQ(one.connections.size(), 4u);
}

TEST(FbxAnimation, KeyTimesRawUpTo128BytesCompressedBeyond) {
  // A key time takes 8 bytes, so 12 keys make 96 bytes and stay raw, while 17 make 136 and are
  // compressed.
  for (std::size_t n : {12u, 17u}) {
    std::vector<std::int64_t> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(static_cast<std::int64_t>(i) * 384884650);
    std::int64_t counter = 0;
    const std::vector<FbxCurveNodeSpec> specs = {{{{"X", std::vector<float>(n, 1.0f)}}, "Lcl Rotation", "R", 1}};
    FbxAnimationParts p = fbx_animation_build(keys, specs, counter);
    const FbxDocNode& curve = p.objects[3];
    const auto& kt = std::get<FbxArray>(child(curve, "KeyTime")->properties[0]);
    EXPECT_EQ(kt.encoding, n == 12 ? 0u : 1u);
    EXPECT_EQ(kt.count, n);
    if (n == 12) {
      EXPECT_EQ(kt.data.size(), 96u);
    }
    for (const char* raw : {"KeyAttrFlags", "KeyAttrDataFloat", "KeyAttrRefCount"})
      EXPECT_EQ(std::get<FbxArray>(child(curve, raw)->properties[0]).encoding, 0u) << raw;
  }
}

// --- generated document ---

TEST(FbxScene, OneBoneOneFrameIdsAndCounts) {
  const PtkTake take = body_take({"Hips"}, {0}, 60);
  auto r = take_to_fbx(take, {});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->frames, 1u);
  EXPECT_EQ(r->bones, 1u);
  EXPECT_EQ(r->face_channels, 0u);
  auto doc = fbx_read_file(r->data);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->version, 7400u);
  EXPECT_EQ(doc->footer_id, kFbxDefaultFooterId);
  std::vector<std::string> tops;
  for (const auto& n : doc->nodes) tops.push_back(n.name);
  EXPECT_EQ(tops, (std::vector<std::string>{"FBXHeaderExtension", "FileId", "CreationTime", "Creator", "GlobalSettings",
                                            "Documents", "Definitions", "Objects", "Connections"}));
  const FbxDocNode& objects = *top(*doc, "Objects");
  std::vector<std::int64_t> ids;
  for (const auto& o : objects.children) ids.push_back(id_of(o));
  const std::int64_t g = 1'000'000'000;
  // The bone's NodeAttribute is written before its Model but got the later id, hence g + 2 in
  // front of g + 1. The other ten are the stack, the layer, the two curve nodes for rotation and
  // translation, and three curves for each of those.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{g + 2, g + 1, g + 3, g + 4, g + 5, g + 6, g + 7, g + 8, g + 9, g + 10,
                                            g + 11, g + 12}));
  EXPECT_EQ(id_of(*child(*top(*doc, "Documents"), "Document")), g + 13);
  // The twelve objects and the GlobalSettings, which the definitions count as well although it
  // stands outside Objects.
  EXPECT_EQ(std::get<std::int32_t>(child(*top(*doc, "Definitions"), "Count")->properties[0]), 13);
  // One for the attribute, one for the Model to the root, two for stack and layer, two for each of
  // the two curve nodes and one for each of the six curves: 1 + 1 + 2 + 4 + 6 = 14.
  EXPECT_EQ(top(*doc, "Connections")->children.size(), 14u);
  const FbxDocNode& gs = *top(*doc, "GlobalSettings");
  EXPECT_EQ(std::get<std::int64_t>(prop(gs, "TimeSpanStop")->properties[4]), 0);
  EXPECT_EQ(std::get<std::int32_t>(prop(gs, "TimeMode")->properties[4]), 14);
  EXPECT_EQ(std::get<double>(prop(gs, "CustomFrameRate")->properties[4]), 60.0);
  ASSERT_NE(prop(gs, "TimeProtocol"), nullptr);
  EXPECT_EQ(std::get<std::int32_t>(prop(gs, "TimeProtocol")->properties[4]), 2);
  EXPECT_EQ(prop(gs, "TimeZuzuvuri"), nullptr);
  EXPECT_EQ(child(gs, "Properties70")->children.size(), 15u);
  EXPECT_EQ(str(top(*doc, "Creator")->properties[0]), "Plimo Dozedide");
  // A fixed text, so that this node does not change from one export to the next. The real time
  // goes into the header extension alone.
  EXPECT_EQ(str(top(*doc, "CreationTime")->properties[0]), "1970-01-01 10:00:00:000");
}

TEST(FbxScene, HierarchyNamesAndFirstKeys) {
  TakeBuilder b({"Hips", "Spine", "Spine"});
  const float s = std::sin(0.3f), c = std::cos(0.3f);
  const std::vector<float> f0 = {0.0123456789f, 1, 0, 0, 0, s, c, 0, 0.1f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1};
  b.frame(0, f0).frame(10, f0);
  TakeSkeleton skeleton;
  // The skeleton is written by hand because the selection would drop the second Spine. This way
  // the scene gets two bones with the same name and has to keep them apart by id.
  skeleton.bones = {{std::nullopt, TakeTrack::Body, 0, "Hips", 0},
                    {0, TakeTrack::Body, 1, "Spine", 7},
                    {0, TakeTrack::Body, 2, "Spine", 7}};
  const PtkTake take = b.done();
  auto t = fbx_timeline_build(take, std::nullopt);
  ASSERT_TRUE(t);
  auto m = take_skeleton_build(take, *t, skeleton.bones);
  ASSERT_TRUE(m) << error_of(m);
  const FbxDoc doc = fbx_generate_scene(skeleton, *m, *t);
  const FbxDocNode& objects = *top(doc, "Objects");
  const auto models = children_named(objects, "Model");
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(str(models[1]->properties[1]), str(models[2]->properties[1]));
  EXPECT_EQ(str(models[1]->properties[1]), objname("Spine", "Model"));
  // Hips to the root, both Spines to the Hips Model (not its NodeAttribute).
  const FbxDocNode& conns = *top(doc, "Connections");
  const std::int64_t g = 1'000'000'000;
  for (std::size_t i = 0; i < 3; ++i) {
    const FbxDocNode& c = conns.children[3 + i];
    // The first three connections tie the attributes to their Models, so the bones start at index
    // 3. Target 0 is the scene root.
    EXPECT_EQ(std::get<std::int64_t>(c.properties[1]), g + 1 + static_cast<std::int64_t>(i));
    EXPECT_EQ(std::get<std::int64_t>(c.properties[2]), i == 0 ? 0 : g + 1);
  }
  // Lcl Translation before narrowing; Lcl Rotation equal to the first R keys.
  const FbxDocNode* lt = prop(*models[0], "Lcl Translation");
  // The Model's own translation keeps the double, 100 times the recorded float, while the curve
  // further down holds that product cut to a float. The two are compared exactly, so rounding
  // either of them at another step would show.
  EXPECT_EQ(std::get<double>(lt->properties[4]), 100.0 * static_cast<double>(0.0123456789f));
  const auto curves = children_named(objects, "AnimationCurve");
  // Three bones with two curve nodes each, and three curves per node. All rotation nodes come
  // first, so curves 0 to 8 are rotations and curve 9 is the x translation of Hips.
  ASSERT_EQ(curves.size(), 18u);
  const FbxDocNode* lr = prop(*models[0], "Lcl Rotation");
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_EQ(std::get<double>(lr->properties[4 + k]), array_f64(child(*curves[k], "KeyValueFloat")->properties[0])[0]);
  // The recorded turn is 0.6 radians about z, about 34.38 degrees. It keeps its sign, since
  // mirroring z leaves a turn about z as it is.
  EXPECT_NEAR(std::get<double>(lr->properties[6]), 0.6 * 57.29577951308232, 1e-3);
  // T curves (after the 3 R nodes) hold the narrowed value.
  EXPECT_EQ(array_f64(child(*curves[9], "KeyValueFloat")->properties[0])[0],
            static_cast<double>(static_cast<float>(100.0 * static_cast<double>(0.0123456789f))));
}

TEST(FbxScene, TwoExportsDifferOnlyInTheCreationStamp) {
  const PtkTake take = body_take({"Hips", "Spine"}, {0, 10, 20});
  auto a = take_to_fbx(take, {});
  auto b = take_to_fbx(take, {});
  ASSERT_TRUE(a && b);
  auto da = fbx_read_file(a->data), db = fbx_read_file(b->data);
  ASSERT_TRUE(da && db);
  // After the first node is made equal, the rest of both documents must match exactly. That fails
  // if an id, an order or a stamp elsewhere depends on the run.
  da->nodes[0] = db->nodes[0];  // FBXHeaderExtension holds the stamp
  EXPECT_EQ(*da, *db);
  const FbxDocNode* stamp = child(db->nodes[0], "CreationTimeStamp");
  ASSERT_NE(stamp, nullptr);
  EXPECT_GE(std::get<std::int32_t>(child(*stamp, "Year")->properties[0]), 2024);
  EXPECT_EQ(std::get<std::int32_t>(child(*stamp, "Millisecond")->properties[0]), 0);
}

// --- the export as a whole ---

TEST(FbxTakeExport, NotesAndRefusals) {
  TakeBuilder b({"Hips", "Tail", "Wing"}, {"jawOpen"});
  const std::vector<float> body = pose(3), shape = {0.2f};
  b.frame(0, body, shape);
  PtkTake take = b.done();
  // The prop is named in the header without any prop values, and that is enough for the note.
  take.header.tracks.propNames = {"Cup"};
  auto r = take_to_fbx(take, {});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->notes, (std::vector<std::string>{
                          "휴머노이드 본이 아니라서 뺀 본이 있어요: Tail, Wing",
                          "얼굴 표정은 넣지 않았어요. 캐릭터 FBX에 적용하거나 Unity .anim으로 따로 내보내 주세요",
                          "소품 모션은 FBX에 넣지 않았어요"}));

  TakeBuilder face({}, {"jawOpen"});
  face.frame(0, {}, shape);
  const PtkTake face_only = face.done();
  EXPECT_EQ(error_of(take_to_fbx(face_only, {})),
            "FBX로 내보내려면 몸(Body) 녹화가 필요해요. 얼굴만 녹화했다면 표정이 있는 캐릭터 FBX에 적용해 주세요");
  // Named a character file, a take with the face alone gets past the refusal above and goes on to
  // open the file. Just the start of the text is compared, because the rest is the reader's own
  // reason.
  EXPECT_TRUE(
      error_of(take_to_fbx(face_only, {std::nullopt, "c.fbx"})).starts_with("캐릭터 FBX c.fbx을(를) 읽지 못했어요: "));
  const PtkTake nothing = body_take({"Tail"}, {0});
  // With neither body nor face to apply, the refusal comes before the character file is read,
  // unlike the case above.
  EXPECT_EQ(error_of(take_to_fbx(nothing, {std::nullopt, "c.fbx"})), "캐릭터에 적용할 몸이나 얼굴 녹화가 없어요");
  EXPECT_EQ(error_of(take_to_fbx(body_take({"Hips"}, {}), {})), "빈 녹화예요");
}

TEST(FbxTakeExport, ErrorTexts) {
  auto issues = [](std::size_t n) {
    std::vector<FbxIssue> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({"m" + std::to_string(i), "BONE_MISSING"});
    return out;
  };
  const std::string head = "캐릭터 FBX가 녹화와 맞지 않아요: ";
  FbxExportError e;
  e.kind = FbxExportError::Kind::Mismatch;
  e.issues = issues(5);
  // The text names the first three issues and counts the rest: 5 - 3 = 2. With exactly three there
  // is no count at the end, and with none the heading stands alone.
  EXPECT_EQ(fbx_export_error_text(e), head + "m0 / m1 / m2 외 2개");
  e.issues = issues(3);
  EXPECT_EQ(fbx_export_error_text(e), head + "m0 / m1 / m2");
  e.issues = {};
  EXPECT_EQ(fbx_export_error_text(e), head);
  FbxExportError c;
  c.kind = FbxExportError::Kind::CharacterFbx;
  c.text = "x";
  EXPECT_EQ(fbx_export_error_text(c), "캐릭터 FBX를 읽지 못했어요: x");
  FbxExportError t;
  t.kind = FbxExportError::Kind::Take;
  t.take = PtkError::not_ptk();
  EXPECT_EQ(fbx_export_error_text(t), "녹화를 읽지 못했어요: " + PtkError::not_ptk().text());
}

TEST(FbxTakeExport, KeyTimesBeyondAnFbxFileAreRefusedBeforeAnyBoneIsSampled) {
  // 55 bones, 5,000,000 keys: the key times alone would pass 4 GiB over all curves. A value that
  // is not a number would stop the sampling with its own text, so the size came first.
  std::vector<std::string> bones;
  for (std::size_t b = 0; b < plimo::vmc::kHumanBoneCount; ++b)
    bones.emplace_back(plimo::vmc::human_bone_name(static_cast<plimo::vmc::HumanBone>(b)));
  TakeBuilder tb(bones);
  std::vector<float> v = pose(bones.size());
  v[0] = kNaN;
  tb.frame(0, v).frame(4'999'999, v);
  const PtkTake take = tb.done();
  // The timeline itself accepts 5,000,000 keys, so this refusal comes from the size: with six
  // curves per bone, 55 bones make 330 curves of 40,000,000 bytes of raw key times each, about
  // 13.2 GB.
  EXPECT_EQ(error_of(take_to_fbx(take, {1000.0, std::nullopt})), "프레임 수가 너무 많아요. fps를 낮춰 주세요");
}

}  // namespace

// --- the document handed on in pieces ---

namespace pieces {

FbxDoc big_doc(std::uint32_t version) {
  // A record of several pieces, nested, beside small ones, and a closed record without children.
  std::vector<std::uint8_t> noise(3 * kFbxWritePiece);
  // A fixed sequence from a fixed start, so every run writes the same bytes. The multiplication
  // wraps at 32 bits, which is defined for unsigned values, and the top byte of each step is used.
  std::uint32_t x = 1;
  for (auto& b : noise) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  FbxDocNode inner{
      "Inner", {std::int64_t{5}, FbxBytes{std::vector<std::uint8_t>(noise.begin(), noise.end())}}, {}, false};
  // The large record sits two levels down and its parent appears twice, so the end offsets of the
  // outer records depend on data that spans several pieces.
  FbxDocNode curve{"Curve", {FbxString{"c"}}, {inner, FbxDocNode{"Small", {1.5}, {}, false}}, true};
  FbxDocNode objects{"Objects", {}, {curve, curve, FbxDocNode{"Empty", {}, {}, true}}, true};
  FbxDoc doc;
  doc.version = version;
  doc.nodes = {FbxDocNode{"Header", {std::int32_t{1}}, {}, false}, objects, FbxDocNode{"Tail", {}, {}, true}};
  return doc;
}

}  // namespace pieces

TEST(FbxWritePieces, TheSameBytesAsTheWholeFileNarrowAndWide) {
  // Version 7400 writes its record offsets in 32 bits and 7500 in 64, so the two runs cover both
  // layouts of a record header.
  for (std::uint32_t version : {7400u, 7500u}) {
    const FbxDoc doc = pieces::big_doc(version);
    auto whole = fbx_write_file(doc);
    ASSERT_TRUE(whole) << whole.error();
    std::vector<std::uint8_t> joined;
    std::size_t largest = 0;
    auto done = fbx_write_file_to(doc, [&](std::span<const std::uint8_t> piece) {
      joined.insert(joined.end(), piece.begin(), piece.end());
      largest = std::max(largest, piece.size());
      return true;
    });
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(joined == *whole) << version;
    // Shows that the file really came in parts: a writer that handed over everything at once would
    // still pass the byte comparison above.
    EXPECT_LT(largest, whole->size());
    auto back = fbx_read_file(joined);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->nodes, doc.nodes);
  }
  // A refused piece stops the writer with its text.
  int calls = 0;
  // The receiver accepts the first piece and refuses the second. A count of exactly 2 afterwards
  // shows that no further piece was offered once it had refused.
  auto refused = fbx_write_file_to(pieces::big_doc(7400), [&](std::span<const std::uint8_t>) { return ++calls < 2; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "FBX 파일을 쓰지 못했어요");
  EXPECT_EQ(calls, 2);
}
