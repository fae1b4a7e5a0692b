// Pieces of the live status snapshot in both output forms.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "plimo/app/runtime/views/live.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::app::views {
namespace {

// JSON has no notation for NaN, so wherever this value goes in the tests expect null to come out.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Collects what a callback writes inside an object. Unlike a writer of a whole value, the callback
// must add members, each a key with its value, because the braces are written here.
template <class Fn>
std::string member_text(Fn&& fn) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  fn(w);
  w.end_object();
  return out;
}

TEST(ViewsLive, DiscoveredLists) {
  std::vector<SourceDiscovery> lists;
  // Items keep the order they were found in: id 7 stays before id 2. The quote in the second name
  // has to be escaped, and its empty detail stays "".
  lists.push_back({"subjects", core::SourceBackend::VmcIn, {{7, "Alice", "10 bones"}, {2, "B\"ob", ""}}});
  lists.push_back({"props", core::SourceBackend::Rigwise, {}});
  // A list that belongs to no backend still has the backend key, as null.
  lists.push_back({"face", std::nullopt, {{1, "iPhone", "192.168.0.3"}}});
  lists.push_back({"gloves", std::nullopt, {}});
  EXPECT_EQ(json::to_compact(source_discoveries_to_value(lists)),
            R"([{"kind":"subjects","backend":"vmc_in","items":[{"id":7,"name":"Alice","detail":"10 bones"},)"
            R"({"id":2,"name":"B\"ob","detail":""}]},{"kind":"props","backend":"rigwise","items":[]},)"
            R"({"kind":"face","backend":null,"items":[{"id":1,"name":"iPhone","detail":"192.168.0.3"}]},)"
            R"({"kind":"gloves","backend":null,"items":[]}])");
  EXPECT_EQ(json::to_compact(source_discoveries_to_value({})), "[]");
}

TEST(ViewsLive, SkeletonLayoutInBothForms) {
  core::SkeletonLayout layout;
  // The initializers are from, to, bone, finger, but the JSON puts finger before bone.
  layout.segments.push_back({{0.0f, 1.0f, 0.0f}, {0.0f, 1.1f, 0.0f}, 7, false});
  // Only the component that is NaN becomes null; the point keeps its three places.
  layout.segments.push_back({{0.5f, kNaN, 2.0f}, {60.0f, 0.25f, -0.5f}, 24, true});
  layout.joints = {{0.0f, 1.0f, 0.0f}, {0.1f, 0.2f, 0.3f}};
  // head is left unset on purpose, so that an absent point is seen as null beside a present one.
  layout.hips = core::Vec3{0.0f, 1.0f, 0.0f};
  // The text writer emits only the layout itself, so the key is written first. The value writer
  // below takes an object and adds the "skeleton" key on its own.
  EXPECT_EQ(member_text([&](json::Writer& w) {
              w.key("skeleton");
              skeleton_layout_to_json(w, layout);
            }),
            R"({"skeleton":{"segments":[{"from":[0.0,1.0,0.0],"to":[0.0,1.1,0.0],"finger":false,"bone":7},)"
            R"({"from":[0.5,null,2.0],"to":[60.0,0.25,-0.5],"finger":true,"bone":24}],)"
            R"("joints":[[0.0,1.0,0.0],[0.1,0.2,0.3]],"head":null,"hips":[0.0,1.0,0.0]}})");
  json::Object map;
  skeleton_layout_to_value(map, layout);
  EXPECT_EQ(json::to_compact(map),
            R"({"skeleton":{"segments":[{"from":[0.0,1.0,0.0],"to":[0.0,1.100000023841858,0.0],"finger":false,)"
            R"("bone":7},{"from":[0.5,null,2.0],"to":[60.0,0.25,-0.5],"finger":true,"bone":24}],)"
            R"("joints":[[0.0,1.0,0.0],[0.10000000149011612,0.20000000298023224,0.30000001192092896]],)"
            R"("head":null,"hips":[0.0,1.0,0.0]}})");
  // Without a layout the key is still added, with null.
  json::Object none;
  skeleton_layout_to_value(none, std::nullopt);
  EXPECT_EQ(json::to_compact(none), R"({"skeleton":null})");
}

TEST(ViewsLive, SkeletonOfARealPose) {
  vmc::HumanoidPose pose;
  // Hips, Spine and Head only: Head hangs from Spine, its nearest present ancestor.
  auto set = [&](vmc::HumanBone b, float y) {
    vmc::BonePose p;
    // Only the height is set; the other parts of the bone keep their defaults.
    p.py = y;
    pose.set(b, p);
  };
  set(vmc::bone::Hips, 1.0f);
  set(vmc::bone::Spine, 0.25f);
  set(vmc::bone::Head, 0.5f);
  // A bone's height is relative to its parent, so heights add up along the chain: the hips are at
  // 1.0, the spine at 1.0 + 0.25 = 1.25 and the head at 1.25 + 0.5 = 1.75.
  const core::SkeletonLayout layout = core::skeleton_layout_from_pose(pose);
  json::Object map;
  skeleton_layout_to_value(map, layout);
  const json::Value* skeleton = map.find("skeleton");
  ASSERT_NE(skeleton, nullptr);
  const json::Object& o = *skeleton->if_object();
  EXPECT_EQ(json::to_compact(*o.find("hips")), "[0.0,1.0,0.0]");
  EXPECT_EQ(json::to_compact(*o.find("head")), "[0.0,1.75,0.0]");
  // The count is compared with the layout and not with a number, as this test is about writing the
  // segments, not about how many a pose yields.
  EXPECT_EQ(o.find("segments")->if_array()->size(), layout.segments.size());
  // One joint for each of the three bones that were set.
  EXPECT_EQ(o.find("joints")->if_array()->size(), 3u);
}

TEST(ViewsLive, FaceEntryAndRates) {
  json::Object map;
  actor_face_to_value(map, std::nullopt);
  EXPECT_EQ(json::to_compact(map), R"({"face":null})");
  // The same object is used again: the new list replaces the null, and there is still one "face"
  // key.
  actor_face_to_value(map, std::vector<float>{0.0f, 0.5f, 0.1f, kNaN});
  EXPECT_EQ(json::to_compact(map), R"({"face":[0.0,0.5,0.10000000149011612,null]})");

  // The ids are numbers in the map but become text keys in JSON. They must stay in numeric order,
  // 0, 2, 10; sorted as text, "10" would come before "2".
  const std::map<std::uint32_t, float> rates = {{10, 59.9f}, {2, 60.0f}, {0, kNaN}};
  json::Object value;
  face_rates_to_value(value, rates);
  EXPECT_EQ(json::to_compact(value), R"({"face_hz":{"0":null,"2":60.0,"10":59.900001525878906}})");
  EXPECT_EQ(member_text([&](json::Writer& w) { face_rates_to_json(w, rates); }),
            R"({"face_hz":{"0":null,"2":60.0,"10":59.9}})");
  // With no rates the key stays and holds an empty object, not null.
  json::Object empty;
  face_rates_to_value(empty, {});
  EXPECT_EQ(json::to_compact(empty), R"({"face_hz":{}})");
  EXPECT_EQ(member_text([](json::Writer& w) { face_rates_to_json(w, {}); }), R"({"face_hz":{}})");
}

TEST(ViewsLive, PropsAndSubjectRates) {
  // The second prop gets only a name and a position, so its false and 0.0 in the output are the
  // defaults.
  std::vector<core::PropStatus> props(2);
  props[0].name = "Sword";
  props[0].tracked = true;
  props[0].pos = {1.0f, 2.0f, 0.1f};
  props[0].hz = 120.0f;
  props[1].name = "Cup";
  props[1].pos = {0.0f, kNaN, 0.0f};
  json::Object map;
  prop_statuses_to_value(map, props);
  EXPECT_EQ(json::to_compact(map),
            R"({"props":[{"name":"Sword","tracked":true,"pos":[1.0,2.0,0.10000000149011612],"hz":120.0},)"
            R"({"name":"Cup","tracked":false,"pos":[0.0,null,0.0],"hz":0.0}]})");
  json::Object none;
  prop_statuses_to_value(none, {});
  EXPECT_EQ(json::to_compact(none), R"({"props":[]})");

  // Rates are a list and not an object keyed by id, since each names its backend as well. The
  // given order is kept: id 4 stays before id 1.
  const std::vector<SubjectRate> rates = {{core::SourceBackend::Optitrack, 4, 0.1f},
                                          {core::SourceBackend::Chingmu, 1, 60.0f}};
  json::Object value;
  subject_rates_to_value(value, rates);
  EXPECT_EQ(json::to_compact(value), R"({"subject_hz":[{"backend":"optitrack","id":4,"hz":0.10000000149011612},)"
                                     R"({"backend":"chingmu","id":1,"hz":60.0}]})");
  EXPECT_EQ(member_text([&](json::Writer& w) { subject_rates_to_json(w, rates); }),
            R"({"subject_hz":[{"backend":"optitrack","id":4,"hz":0.1},{"backend":"chingmu","id":1,"hz":60.0}]})");
}

}  // namespace
}  // namespace plimo::app::views
