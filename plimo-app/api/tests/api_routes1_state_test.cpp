// The live state and the source list: the views from hand-made engine records, and the routes
// over loopback against a runtime fed by a real VMC input source.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "api_routes1_support.hpp"
#include "plimo/app/api/routes/params.hpp"
#include "plimo/app/api/routes/state.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/app/testsupport/test_json.hpp"
#include "plimo/core/config/actor.hpp"

namespace plimo::app::api::routes1 {
namespace {

using core::events::SourceState;

// The sixteen top-level members in the order the state writes them. The value form, the plain
// route and the blank selection are compared with this order exactly; the field table is compared
// only after sorting.
const std::vector<std::string> kStateKeys = {
    "sources", "discovered",  "actors",          "gloves",        "props",           "datagrams",
    "pps",     "send_errors", "last_send_error", "output_paused", "playback_active", "recording",
    "face_hz", "subject_hz",  "player",          "scene"};

// Only two bones are set, which is enough for a figure that is not null. The 0.1f height has no
// exact binary form, so it also shows up how floats are written.
vmc::HumanoidPose two_bone_pose() {
  vmc::HumanoidPose p;
  p.set(vmc::bone::Hips, vmc::BonePose{0, 0, 0, 1, 0, 1, 0});
  p.set(vmc::bone::Spine, vmc::BonePose{0, 0, 0, 1, 0, 0.1f, 0});
  return p;
}

// The values are picked for how they print: 0.1f widened to 64 bits becomes 0.10000000149011612,
// and a rate on the left hand alone gives hand_hz as [60.0,0.0]. Ages, face and skeleton keep
// their defaults, so each case sets what it needs.
core::ActorStatus actor_status(std::uint32_t id) {
  core::ActorStatus a;
  a.id = id;
  a.name = "A" + std::to_string(id);
  a.enabled = true;
  a.body_hz = 0.1f;
  a.left_hand_hz = 60.0f;
  a.targets = {"127.0.0.1:39539"};
  return a;
}

// Both lookups are dereferenced unchecked, so v must be an object that holds the key. The result
// refers into v: a temporary passed here lasts only to the end of the full expression, so keep the
// reference only when v is a named value.
const json::Value& at(const json::Value& v, std::string_view key) { return *v.if_object()->find(key); }

// The twelve lists are subjects and props for five backends, ten in all, then one face list and
// one glove list with a null backend. They are written even when the engine has discovered
// nothing, so a list's position does not depend on what was found.
TEST(StateView, FreshStatusHasEveryKeyAndTwelveEmptyLists) {
  // The rate given here is not the one the state prints. The snapshot is built with 0.0f, yet pps
  // comes out null below, because status_snapshot_to_value takes its own optional rate.
  const StatusSnapshot s = sources_view(core::EngineStatus{}, 0.0f, std::nullopt);
  const json::Value v = status_snapshot_to_value(s, std::nullopt, std::string("show"), false);
  EXPECT_EQ(keys_of(&v), kStateKeys);
  EXPECT_EQ(compact(at(v, "sources")), "{}");
  EXPECT_EQ(compact(at(v, "face_hz")), "{}");
  EXPECT_EQ(compact(at(v, "subject_hz")), "[]");
  EXPECT_TRUE(at(v, "pps").is_null());
  EXPECT_TRUE(at(v, "player").is_null());
  EXPECT_EQ(compact(at(v, "discovered")),
            R"([{"kind":"subjects","backend":"chingmu","items":[]},{"kind":"props","backend":"chingmu","items":[]},)"
            R"({"kind":"subjects","backend":"optitrack","items":[]},{"kind":"props","backend":"optitrack","items":[]},)"
            R"({"kind":"subjects","backend":"vicon","items":[]},{"kind":"props","backend":"vicon","items":[]},)"
            R"({"kind":"subjects","backend":"vmc_in","items":[]},{"kind":"props","backend":"vmc_in","items":[]},)"
            R"({"kind":"subjects","backend":"rigwise","items":[]},{"kind":"props","backend":"rigwise","items":[]},)"
            R"({"kind":"face","backend":null,"items":[]},{"kind":"gloves","backend":null,"items":[]}])");
  // The state keys are the ones the field selection accepts.
  std::vector<std::string> allowed(kStateFields.begin(), kStateFields.end());
  // Both lists are sorted before comparing, since only membership has to match; a name missing
  // from either side, or listed twice, still fails.
  std::vector<std::string> keys = kStateKeys;
  std::sort(allowed.begin(), allowed.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, allowed);
}

TEST(StateView, SourcesDiscoveriesGlovesAndRates) {
  core::EngineStatus st;
  // Entries go in as vmc_in, chingmu, face and are expected back as chingmu, face, vmc_in: the
  // sources object follows the key order of the map, not the order of insertion.
  st.sources.emplace("vmc_in", core::SourceStatusEntry{"port 1", SourceState::connected(), {}});
  st.sources.emplace("chingmu", core::SourceStatusEntry{"10.0.0.1", SourceState::failed("안 돼요"), {}});
  st.sources.emplace("face", core::SourceStatusEntry{"", SourceState::retrying(), {}});
  st.discovered[{core::events::DiscoveryKindTag::Subjects, core::SourceBackend::Vicon}] = {{3, "Bob", "25 segs"}};
  st.discovered[core::DiscoveryKey::of(core::events::DiscoveryKind::gloves())] = {{1, "glove", "L"}};
  // The second number decides the side: 2 gives left false and 1 gives left true. An unset battery
  // is written as null, and the last flag has no member in the view.
  st.gloves.push_back(core::GloveStatusItem{7, 2, "perf", std::nullopt, 90.0f, {}, true});
  st.gloves.push_back(core::GloveStatusItem{8, 1, "perf2", 0.5f, 0.0f, {}, true});
  // The ids are numbers that sort differently as text: 2 comes before 10 in the output, where a
  // sort by string would put "10" first.
  st.face_hz = {{10, 30.0f}, {2, 0.1f}};
  // The Vicon subject has the lower id and goes in first, yet Chingmu's 12 is expected ahead of
  // Vicon's 9, so the rows are ordered by backend before id.
  st.subject_hz[{core::SourceBackend::Vicon, 9}] = 120.0f;
  st.subject_hz[{core::SourceBackend::Chingmu, 12}] = 60.0f;
  const json::Value v = status_snapshot_to_value(sources_view(st, 0.0f, std::nullopt), 59.5f, std::nullopt, false);
  EXPECT_EQ(compact(at(v, "sources")), R"({"chingmu":{"state":"error","error":"안 돼요","detail":"10.0.0.1"},)"
                                       R"("face":{"state":"retrying","error":null,"detail":""},)"
                                       R"("vmc_in":{"state":"connected","error":null,"detail":"port 1"}})");
  // Lists come in pairs of subjects and props: chingmu at 0 and 1, optitrack at 2 and 3, so the
  // Vicon subjects are at 4. The glove list is the last one, at 11.
  EXPECT_EQ(compact(at(at(v, "discovered").if_array()->at(4), "items")),
            R"([{"id":3,"name":"Bob","detail":"25 segs"}])");
  EXPECT_EQ(compact(at(at(v, "discovered").if_array()->at(11), "items")), R"([{"id":1,"name":"glove","detail":"L"}])");
  const json::Array& gloves = *at(v, "gloves").if_array();
  EXPECT_EQ(keys_of(&gloves[0]), (std::vector<std::string>{"performer", "left", "name", "battery", "hz", "bend"}));
  EXPECT_EQ(*at(gloves[0], "left").if_bool(), false);
  EXPECT_TRUE(at(gloves[0], "battery").is_null());
  EXPECT_EQ(*at(gloves[1], "left").if_bool(), true);
  // The item was built with empty braces for its bends, and the view still writes all fifteen
  // values.
  EXPECT_EQ(at(gloves[1], "bend").if_array()->size(), 15u);
  EXPECT_EQ(compact(at(v, "face_hz")), R"({"2":0.10000000149011612,"10":30.0})");
  EXPECT_EQ(compact(at(v, "subject_hz")),
            R"([{"backend":"chingmu","id":12,"hz":60.0},{"backend":"vicon","id":9,"hz":120.0}])");
  EXPECT_EQ(compact(at(v, "pps")), "59.5");
  EXPECT_EQ(compact(at(v, "scene")), "null");
}

// Face values only while under a second old, rounded to hundredths; the stick figure only while
// the pose is under three seconds old, and only when asked for.
TEST(StateView, ActorFaceAndSkeletonFreshness) {
  // The ages are the inputs and the two flags the expected result. An empty age means that nothing
  // of that kind has arrived.
  struct Case {
    std::optional<std::uint64_t> face_age, pose_age, body_age;
    bool has_face, has_skeleton;
  };
  // The limits are exclusive: 999 ms keeps the face and 1000 drops it, 2999 keeps the figure and
  // 3000 drops it. The body age counts only when there is no pose age: 2999 alone keeps the
  // figure, but a fresh 10 does not rescue a pose of 3000. With neither age there is no figure.
  const std::vector<Case> cases = {
      {999, 2999, std::nullopt, true, true},
      {1000, 3000, 10, false, false},
      {std::nullopt, std::nullopt, 2999, false, true},
      {0, std::nullopt, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    core::EngineStatus st;
    core::ActorStatus a = actor_status(1);
    a.face_age_ms = c.face_age;
    a.pose_age_ms = c.pose_age;
    a.body_age_ms = c.body_age;
    // The record holds a face and a skeleton in every case, so a null in the output can come only
    // from the ages.
    a.face = core::FaceFrame{};
    // 0.125 is exact in binary and lies halfway between two hundredths. It must round away from
    // zero, to 0.13 and -0.13; rounding half to even would give 0.12.
    a.face->values[0] = 0.125f;
    a.face->values[1] = -0.125f;
    a.skeleton = two_bone_pose();
    st.actors.push_back(a);
    const StatusSnapshot s = sources_view(st, 0.0f, std::nullopt);
    const json::Value with = status_snapshot_to_value(s, std::nullopt, std::nullopt, true);
    const json::Value& actor = at(with, "actors").if_array()->at(0);
    // Thirteen plain members plus the skeleton. The key is there whenever the figure is asked for,
    // with null when the pose is too old.
    EXPECT_EQ(keys_of(&actor).size(), 14u);
    EXPECT_EQ(keys_of(&actor).back(), "skeleton");
    EXPECT_EQ(!at(actor, "face").is_null(), c.has_face) << *c.face_age;
    if (c.has_face) {
      EXPECT_EQ(at(actor, "face").if_array()->size(), 52u);
      // The rounded value is a 32-bit float widened to double, so the expectation widens 0.13f the
      // same way; the double literal 0.13 is a different number.
      EXPECT_EQ(*at(actor, "face").if_array()->at(0).if_float(), static_cast<double>(0.13f));
      EXPECT_EQ(*at(actor, "face").if_array()->at(1).if_float(), static_cast<double>(-0.13f));
    }
    EXPECT_EQ(!at(actor, "skeleton").is_null(), c.has_skeleton);
    // The same snapshot is written again without the figure. The member is then left out
    // altogether rather than set to null, while face stays in the list either way.
    const json::Value without = status_snapshot_to_value(s, std::nullopt, std::nullopt, false);
    const json::Value& plain = at(without, "actors").if_array()->at(0);
    EXPECT_EQ(keys_of(&plain), (std::vector<std::string>{"id", "name", "enabled", "body_hz", "face_hz", "hand_hz",
                                                         "body_age_ms", "pose_age_ms", "frames_sent", "targets",
                                                         "on_playback", "rigwise_problem", "face"}));
    EXPECT_EQ(compact(at(plain, "hand_hz")), "[60.0,0.0]");
    EXPECT_EQ(compact(at(plain, "body_hz")), "0.10000000149011612");
  }
}

TEST(StateView, ActorLiveBlock) {
  core::Actor a = core::actor_default();
  a.id = 4;
  // With no status for the actor, the live key is still written, last and null.
  json::Value v = actor_live_view(a, {});
  EXPECT_EQ(keys_of(&v).back(), "live");
  EXPECT_TRUE(at(v, "live").is_null());
  core::ActorStatus st = actor_status(4);
  st.body_age_ms = 12;
  st.frames_sent = 99;
  // Another actor's status comes first, so the right one has to be found by id and not by
  // position.
  const std::vector<core::ActorStatus> statuses = {actor_status(3), st};
  v = actor_live_view(a, statuses);
  // The live block is smaller than an actor in the state: it has no pose age, face values or
  // skeleton. There is no not_receiving member either, since no silent receivers were passed.
  EXPECT_EQ(compact(at(v, "live")),
            R"({"body_hz":0.10000000149011612,"face_hz":0.0,"hand_hz":[60.0,0.0],"body_age_ms":12,)"
            R"("frames_sent":99,"targets":["127.0.0.1:39539"],"on_playback":false,"rigwise_problem":null})");
  // The Rigwise hub's word for the actor, and only for that actor.
  v = actor_live_view(a, statuses, {{3, "x"}, {4, "프레임을 받아들이지 못하고 있어요: y"}});
  EXPECT_EQ(compact(at(at(v, "live"), "rigwise_problem")), R"("프레임을 받아들이지 못하고 있어요: y")");
  EXPECT_EQ(compact(at(v, "id")), "4");
  // Two actors of one id (a hand-written scene) each show their own status, in scene order.
  core::ActorStatus second = actor_status(4);
  second.frames_sent = 7;
  const std::vector<core::ActorStatus> shared = {actor_status(3), st, second};
  // The last argument counts among the statuses that share the actor's id, not in the whole list.
  // Actor 3 is skipped, so 0 picks the status with 99 frames and 1 the one with 7.
  EXPECT_EQ(compact(at(at(actor_live_view(a, shared, {}, {}, 0), "live"), "frames_sent")), "99");
  EXPECT_EQ(compact(at(at(actor_live_view(a, shared, {}, {}, 1), "live"), "frames_sent")), "7");
}

// The rows come from a fixed list, not from the status map. The rigwise entry adds no row, and a
// source without a status reads as stopped.
TEST(StateView, SixSourcesInTheirOrder) {
  core::Settings settings;
  // The enabled flag comes from the settings and the state from the status map, each on its own:
  // Vicon is enabled yet stopped, and OptiTrack is not enabled yet shows its error.
  settings.vicon.enabled = true;
  std::map<std::string, core::SourceStatusEntry, std::less<>> sources;
  sources.emplace("optitrack", core::SourceStatusEntry{"d", SourceState::failed("x"), {}});
  sources.emplace("rigwise", core::SourceStatusEntry{"not listed", SourceState::connected(), {}});
  const json::Value v = source_state_view(settings, sources);
  EXPECT_EQ(compact(v),
            R"([{"key":"chingmu","label":"ChingMu","enabled":false,"state":"stopped","error":null,"detail":""},)"
            R"({"key":"optitrack","label":"OptiTrack","enabled":false,"state":"error","error":"x","detail":"d"},)"
            R"({"key":"vicon","label":"Vicon","enabled":true,"state":"stopped","error":null,"detail":""},)"
            R"({"key":"vmc_in","label":"VMC 입력","enabled":false,"state":"stopped","error":null,"detail":""},)"
            R"({"key":"face","label":"얼굴","enabled":false,"state":"stopped","error":null,"detail":""},)"
            R"({"key":"fingers","label":"손가락","enabled":false,"state":"stopped","error":null,"detail":""}])");
}

// Two running inputs on one port: the face or glove input's own state tells which of the two
// holds it, and the other's row and its actors say why it gets nothing.
TEST(StateView, AnInputOnAPortAnotherHoldsIsNamed) {
  core::Settings settings;
  settings.vmc_in.enabled = true;
  // Only In2 shares its port with the glove input. In1 has its own, so it must never be named as
  // the input that gets nothing.
  settings.vmc_in.listeners = {{1, "In1", 24621}, {2, "In2", 24622}};
  settings.fingers.enabled = true;
  settings.fingers.listen_port = 24622;
  core::Actor second = core::actor_default();
  second.id = 2;
  second.body = core::BodySource{core::SourceBackend::VmcIn, 2, ""};
  core::Actor gloved = core::actor_default();
  gloved.id = 3;
  gloved.fingers = 1;
  // Both actors need a status. Without one their live block would be null, and the lookups of
  // not_receiving below would come out as missing for the wrong reason.
  const std::vector<core::ActorStatus> statuses = {actor_status(2), actor_status(3)};
  // Each sentence names first the input that gets nothing and then the one holding the port, so
  // these two are the same clash seen from either side.
  const std::string listener =
      "VMC 입력 'In2'은(는) 받지 못해요: 포트 24622은(는) 글러브 입력도 쓰고 있어요. 입력마다 "
      "다른 포트를 골라 주세요.";
  const std::string glove =
      "글러브 입력은(는) 받지 못해요: 포트 24622은(는) VMC 입력 'In2'도 쓰고 있어요. 입력마다 "
      "다른 포트를 골라 주세요.";
  // The VMC input's state comes last and has a default, so only the case that needs another state
  // has to give it.
  struct Case {
    std::string what;
    SourceState fingers;
    std::string vmc_in_row;   // state, error, detail
    std::string fingers_row;  // the same
    std::string second_says;  // the actors' "not_receiving", compact
    std::string gloved_says;
    SourceState vmc_in = SourceState::connected();
  };
  // A connected glove input holds the port, so In2 is named after the VMC row's detail. A refused
  // one is itself named, with the sentence in place of its own error. While it is still connecting
  // neither is named. When the VMC row already has an error, the sentence follows that error and
  // the detail stays as it was.
  const std::vector<Case> cases = {
      {"the glove input bound", SourceState::connected(), "connected|-|In1: 받는 중 · " + listener,
       "connected|-|UDP 24622에서 받는 중", "[\"" + listener + "\"]", "<missing>"},
      {"the glove input refused",
       SourceState::failed("포트 24622을(를) 이 프로그램의 다른 입력이나 모니터가 이미 쓰고 있어요"),
       "connected|-|In1: 받는 중", "error|" + glove + "|UDP 24622에서 받는 중", "<missing>", "[\"" + glove + "\"]"},
      {"the glove input not yet bound", SourceState::connecting(), "connected|-|In1: 받는 중",
       "connecting|-|UDP 24622에서 받는 중", "<missing>", "<missing>"},
      // The VMC input's own error (another listener's port) stays, with this after it.
      {"the glove input bound, another listener refused", SourceState::connected(),
       "error|포트 24621을(를) 열지 못했어요 · " + listener + "|In1: 받는 중", "connected|-|UDP 24622에서 받는 중",
       "[\"" + listener + "\"]", "<missing>", SourceState::failed("포트 24621을(를) 열지 못했어요")},
  };
  for (const Case& c : cases) {
    SourceStatusMap sources;
    sources.emplace("vmc_in", core::SourceStatusEntry{"In1: 받는 중", c.vmc_in, {}});
    sources.emplace("fingers", core::SourceStatusEntry{"UDP 24622에서 받는 중", c.fingers, {}});
    const json::Value rows = source_state_view(settings, sources);
    // Folds a row into one string to compare. A null error becomes a dash, which keeps it apart
    // from an error that is an empty text.
    auto row = [&](std::size_t i) {
      const json::Value& r = rows.if_array()->at(i);
      const json::Value& error = at(r, "error");
      return *at(r, "state").if_string() + "|" + (error.is_string() ? *error.if_string() : "-") + "|" +
             *at(r, "detail").if_string();
    };
    // The rows keep their fixed order, so the VMC input is row 3 and the glove input row 5.
    EXPECT_EQ(row(3), c.vmc_in_row) << c.what;
    EXPECT_EQ(row(5), c.fingers_row) << c.what;
    // The rows work out the clash from settings and sources themselves, while an actor's view has
    // to be handed the list. Both are built from the same two values here, so they must agree.
    const std::vector<SilentReceiver> silent = silent_receivers(settings, sources);
    EXPECT_EQ(app::test::compact_at(actor_live_view(second, statuses, {}, silent), {"live", "not_receiving"}),
              c.second_says)
        << c.what;
    EXPECT_EQ(app::test::compact_at(actor_live_view(gloved, statuses, {}, silent), {"live", "not_receiving"}),
              c.gloved_says)
        << c.what;
  }
  // Turned off, the glove input holds nothing.
  settings.fingers.enabled = false;
  // The entry still says connected; that state must not count once the setting is off.
  SourceStatusMap sources;
  sources.emplace("fingers", core::SourceStatusEntry{"", SourceState::connected(), {}});
  EXPECT_TRUE(silent_receivers(settings, sources).empty());
}

// Two VMC listeners of one port (a file written by hand): the first in the list holds it, and
// the second's actors and the VMC input's row say why it gets nothing, while the input runs.
TEST(StateView, ASecondListenerOnAListenersPortIsNamed) {
  core::Settings settings;
  settings.vmc_in.enabled = true;
  // The two listeners on 24621 are not neighbours and the list is not in id order, so the clash
  // has to be found across the whole list.
  settings.vmc_in.listeners = {{1, "In1", 24621}, {3, "In3", 24623}, {2, "In2", 24621}};
  core::Actor first = core::actor_default();
  first.id = 1;
  first.body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
  core::Actor second = core::actor_default();
  second.id = 2;
  second.body = core::BodySource{core::SourceBackend::VmcIn, 2, ""};
  core::Actor faced = core::actor_default();
  faced.id = 3;
  // This actor is tied to In2 by its face alone, and must get the same explanation as the actor
  // whose body comes from there.
  faced.face = 10002;  // In2's blendshapes
  const std::vector<core::ActorStatus> statuses = {actor_status(1), actor_status(2), actor_status(3)};
  const std::string why =
      "VMC 입력 'In2'은(는) 받지 못해요: 포트 24621은(는) VMC 입력 'In1'도 쓰고 있어요. 입력마다 다른 포트를 "
      "골라 주세요.";
  struct Case {
    std::string what;
    SourceState vmc_in;
    std::string row;  // state, error, detail
    bool named;
  };
  // The sentence goes after the detail while the input is receiving, and after the error when
  // there is one. A stopped input holds no port, so nobody is named.
  for (const Case& c : {
           Case{"receiving", SourceState::connected(), "connected|-|In1: 받는 중 · " + why, true},
           Case{"the second's refusal shown",
                SourceState::failed("포트 24621을(를) 이 프로그램의 다른 입력이나 모니터가 이미 쓰고 있어요"),
                "error|포트 24621을(를) 이 프로그램의 다른 입력이나 모니터가 이미 쓰고 있어요 · " + why +
                    "|In1: 받는 중",
                true},
           Case{"stopped", SourceState::stopped(), "stopped|-|In1: 받는 중", false},
       }) {
    SourceStatusMap sources;
    sources.emplace("vmc_in", core::SourceStatusEntry{"In1: 받는 중", c.vmc_in, {}});
    const json::Value rows = source_state_view(settings, sources);
    const json::Value& r = rows.if_array()->at(3);
    const json::Value& error = at(r, "error");
    EXPECT_EQ(*at(r, "state").if_string() + "|" + (error.is_string() ? *error.if_string() : "-") + "|" +
                  *at(r, "detail").if_string(),
              c.row)
        << c.what;
    const std::vector<SilentReceiver> silent = silent_receivers(settings, sources);
    const std::string says = c.named ? "[\"" + why + "\"]" : "<missing>";
    EXPECT_EQ(app::test::compact_at(actor_live_view(second, statuses, {}, silent), {"live", "not_receiving"}), says)
        << c.what;
    EXPECT_EQ(app::test::compact_at(actor_live_view(faced, statuses, {}, silent), {"live", "not_receiving"}), says)
        << c.what;
    // In1 comes first in the list and holds the port, so its actor is told nothing in any of the
    // cases.
    EXPECT_EQ(app::test::compact_at(actor_live_view(first, statuses, {}, silent), {"live", "not_receiving"}),
              "<missing>")
        << c.what;
  }
  // Turned off, no listener holds anything.
  settings.vmc_in.enabled = false;
  SourceStatusMap sources;
  sources.emplace("vmc_in", core::SourceStatusEntry{"", SourceState::connected(), {}});
  EXPECT_TRUE(silent_receivers(settings, sources).empty());
}

// A status with something in every member: odd floats (negative zero, not finite, beyond the
// face table, not hundredths), texts to escape, a figure and a player.
core::EngineStatus full_status() {
  core::EngineStatus st;
  // The quote and the line break make both writers escape text in a detail and in an error.
  st.sources.emplace("vicon", core::SourceStatusEntry{"d \"q\"", SourceState::failed("x\n"), {}});
  st.sources.emplace("face", core::SourceStatusEntry{"", SourceState::connecting(), {}});
  st.discovered[{core::events::DiscoveryKindTag::Props, core::SourceBackend::Optitrack}] = {{2, "bat", ""}};
  core::ActorStatus a = actor_status(1);
  a.body_age_ms = 5;
  a.pose_age_ms = 5;
  a.face_age_ms = 5;
  a.face = core::FaceFrame{};
  const float odd[] = {0.125f, -0.0f, 12.5f, 1e9f, std::numeric_limits<float>::quiet_NaN(), -10.004f, 0.333f, 1.0f};
  // The eight odd values repeat through the table, multiplied by one more on each pass. Index 2
  // holds 12.5 and index 10 holds 12.5 * 2 = 25, while NaN and negative zero stay what they are.
  for (std::size_t i = 0; i < a.face->values.size(); ++i) a.face->values[i] = odd[i % std::size(odd)] * (1 + i / 8);
  a.skeleton = two_bone_pose();
  // The spine is one of the two bones already set, so the infinity lands inside the written
  // figure.
  a.skeleton->bones[vmc::bone::Spine].py = std::numeric_limits<float>::infinity();
  st.actors.push_back(a);
  // The second actor has no ages, face or skeleton, which takes the writers through their null
  // branches beside the full first actor.
  core::ActorStatus b = actor_status(2);
  b.face_hz = std::numeric_limits<float>::quiet_NaN();
  st.actors.push_back(b);
  st.gloves.push_back(
      core::GloveStatusItem{7, 1, "g", 0.25f, 60.0f, {0.1f, std::numeric_limits<float>::infinity()}, true});
  st.props.push_back(core::PropStatus{"p", {1.5f, 0.1f, -2.0f}, 90.0f, true});
  st.recording = core::RecordingStatus{true, "take", 1.25f, 300, {1, 2}, std::string("oops"), {200, 100}};
  st.face_hz = {{2, 30.0f}, {10, 0.1f}};
  st.subject_hz[{core::SourceBackend::Rigwise, 3}] = 59.94f;
  st.datagrams = 12345;
  st.send_errors = 2;
  st.last_send_error = "refused";
  st.output_paused = true;
  return st;
}

PlayerStatus some_player() {
  PlayerStatus player;
  player.take = "t";
  player.path = "/x/t.ptks";
  // 0.9f is not exact in binary either, so the player's part also shows whether a float was
  // widened.
  player.speed = 0.9f;
  player.tracks.push_back(PlayerTrackStatus{"A", 1, 100, {"127.0.0.1:9"}, true, std::string("e")});
  return player;
}

// The text written straight from the snapshot is the value's text, byte for byte.
TEST(StateView, TextFormIsTheValueWritten) {
  const core::EngineStatus st = full_status();
  const PlayerStatus player = some_player();
  for (bool skeleton : {false, true}) {
    for (const std::optional<float>& pps :
         std::vector<std::optional<float>>{std::nullopt, 60.1f, std::numeric_limits<float>::infinity()}) {
      // The figure is asked for twice: once when the snapshot is built and once when it is
      // written. Callers that leave the argument out here still get the figure if they ask the
      // writer for it.
      StatusSnapshot s = sources_view(st, 0.0f, player, skeleton);
      // These texts are put in by hand because sources_view is given neither the settings nor the
      // hub's problems, and so cannot work them out from the engine record.
      s.actors.at(1).rigwise_problem = "프레임을 받아들이지 못하고 있어요: \"x\"";
      s.actors.at(1).not_receiving = {"VMC 입력 'In2'은(는) 받지 못해요", "b"};
      s.sources.at("vicon").not_receiving = {"c"};
      const std::optional<std::string> scene = skeleton ? std::optional<std::string>("s\u00e9") : std::nullopt;
      std::string text;
      // The writer fills the string it is given, so text has to outlive it and start empty.
      json::Writer w(text, json::Style::Compact);
      status_snapshot_to_json(w, s, pps, scene, skeleton);
      EXPECT_EQ(text, compact(status_snapshot_to_value(s, pps, scene, skeleton)));
    }
  }
}

// Every float as the 32-bit value it was written from.
json::Value narrowed(json::Value v) {
  // Brings the two spellings of one float together: 0.1 and 0.10000000149011612 parse to different
  // doubles but narrow to the same 0.1f. Integers are not floats here and pass through unchanged.
  if (const double* d = v.if_float()) return json::Value(static_cast<float>(*d));
  if (json::Array* a = v.if_array()) {
    // Each element is moved out and then replaced by its narrowed form, so the order of elements
    // and members is kept.
    for (json::Value& x : *a) x = narrowed(std::move(x));
  } else if (json::Object* o = v.if_object()) {
    for (auto& [key, x] : *o) x = narrowed(std::move(x));
  }
  return v;
}

// The window's telemetry is the state with every actor's figure and without the scene's name:
// the same members in the same order, each float the same 32-bit value, only written shorter.
TEST(StateView, TelemetryIsTheStateInShortestFloats) {
  const core::EngineStatus st = full_status();
  for (const std::optional<PlayerStatus>& player : {std::optional<PlayerStatus>(), std::optional(some_player())}) {
    for (float pps : {0.0f, 60.1f, std::numeric_limits<float>::infinity()}) {
      // Telemetry has no rate argument and writes the one in the snapshot, while the state writer
      // takes it separately. Both must be given the same pps for the texts to match.
      const StatusSnapshot s = sources_view(st, pps, player);
      std::string telemetry;
      json::Writer tw(telemetry, json::Style::Compact);
      telemetry_to_json(tw, s);
      std::string state;
      json::Writer sw(state, json::Style::Compact);
      status_snapshot_to_json(sw, s, pps, std::string("show"), true);
      auto t = json::parse(telemetry);
      auto v = json::parse(state);
      // Both results are dereferenced below, so the test has to stop here if either text does not
      // parse.
      ASSERT_TRUE(t && v) << telemetry << "\n" << state;
      // The scene is the one member that telemetry lacks. Asserting that the erase succeeds also
      // proves that the state had it.
      ASSERT_TRUE(v->if_object()->erase("scene"));
      // Comparing the texts rather than the values checks the order of the members too.
      EXPECT_EQ(compact(narrowed(*t)), compact(narrowed(*v)));
      // Shorter where a float is not exact in 64 bits: 0.1f is "0.1" there, and widened in the
      // state (the event stream's state events), as in the value form.
      EXPECT_NE(telemetry.find(R"("body_hz":0.1,)"), std::string::npos) << telemetry;
      EXPECT_NE(state.find(R"("body_hz":0.10000000149011612,)"), std::string::npos) << state;
      EXPECT_LT(telemetry.size(), state.size());
    }
  }
}

// Adds nothing to the shared fixture; it gives the route tests a suite name of their own.
class StateRoutesTest : public RoutesTest {};

TEST_F(StateRoutesTest, NoSceneOpen) {
  // The last path has a valid query, so a well-formed selection does not get around the need for
  // an open scene.
  for (std::string_view path : {"/v1/state", "/v1/sources", "/v1/state?fields=scene&skeleton=1"}) {
    const Response r = call("GET", path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.code(), "NO_SCENE_OPEN");
    EXPECT_EQ(r.message(), "열린 씬이 없어요. 먼저 씬을 열어 주세요.");
  }
  // The query is read first.
  Response r = call("GET", "/v1/state?fields=scene,foo");
  // No scene is open here either, yet the unknown field is what gets reported, and the known one
  // beside it does not save the request.
  EXPECT_EQ(r.code(), "FIELD_UNKNOWN");
  EXPECT_EQ(r.message(), "'foo' 키는 없어요.");
  EXPECT_EQ(at(*r.at({"error", "details"}), "allowed").if_array()->size(), 16u);
  r = call("GET", "/v1/state?skeleton=2");
  // A 2 is refused, while 1 is accepted above and YES in the running scene below.
  EXPECT_EQ(r.message(), "'skeleton'는 true나 false여야 해요.");
}

// A scene with a VMC input source feeding one actor: the state and the source list as the
// running application shows them.
TEST_F(StateRoutesTest, LiveStateOfARunningScene) {
  // The port has to be known before the settings are written, because the listener and the poser
  // that sends to it must use the same one.
  const std::uint16_t in_port = testsupport::free_port();
  core::Settings s;
  s.vmc_in.enabled = true;
  s.vmc_in.listeners = {core::VmcInListener{1, "in", in_port}};
  put_settings(s);
  // The receiver comes before the scene since its port becomes the actor's output target.
  test::VmcReceiver rx;
  core::Actor a = core::actor_default();
  a.id = 1;
  // The 1 is the id of the listener in the settings, which ties the actor to that input.
  a.body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
  a.outputs = {core::OutputTarget{std::string("127.0.0.1"), rx.port}};
  put_scene(core::Scene{1, "show", {a}}, "show");
  open("show");

  // Fresh: six stopped-or-connecting sources, twelve discovery lists.
  Response r = call("GET", "/v1/sources");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(keys_of(&data_of(r)), (std::vector<std::string>{"sources", "discovered"}));
  EXPECT_EQ(at(data_of(r), "sources").if_array()->size(), 6u);
  EXPECT_EQ(at(data_of(r), "discovered").if_array()->size(), 12u);
  EXPECT_EQ(*at(at(data_of(r), "sources").if_array()->at(3), "enabled").if_bool(), true);

  // Sending starts only after the checks on the fresh scene.
  test::VmcPoser poser(in_port, 0.25f);
  // A hips message at the receiver shows that the whole path works, from the input through the
  // actor to its output, before the state is looked at.
  ASSERT_TRUE(rx.wait_message(test::is_hips));
  // The rate and the figure may appear later than the first frame sent, so the state is polled
  // until it has both.
  ASSERT_TRUE(testsupport::wait_until([&] {
    const Response g = call("GET", "/v1/state?skeleton=YES");
    const json::Value& actor = at(data_of(g), "actors").if_array()->at(0);
    return at(actor, "body_hz").as_f64() > 0 && !at(actor, "skeleton").is_null();
  }));
  r = call("GET", "/v1/state");
  EXPECT_EQ(keys_of(&data_of(r)), kStateKeys);
  EXPECT_EQ(compact(at(data_of(r), "scene")), R"("show")");
  EXPECT_EQ(*at(at(at(data_of(r), "sources"), "vmc_in"), "state").if_string(), "connected");
  EXPECT_GT(*at(data_of(r), "datagrams").if_uint(), 0u);
  // Thirteen members, because this request did not ask for the skeleton that the polling above
  // did.
  EXPECT_EQ(keys_of(&at(data_of(r), "actors").if_array()->at(0)).size(), 13u);
  // The output rate comes from the server's one sampler: a rate once 200 ms lie between samples.
  EXPECT_TRUE(testsupport::wait_until([&] {
    // The answer is kept in the outer r so that a timeout can print the last one received.
    r = call("GET", "/v1/state?fields=pps");
    return at(data_of(r), "pps").as_f64() > 0;
  })) << r.raw;

  struct Sel {
    std::string query;
    std::string keys;
  };
  // Names are trimmed, so an encoded space before scene does no harm, and a name given twice is
  // written once. A lone comma selects nothing and gives an empty object, but a value of blanks
  // alone counts as no selection and gives the full state.
  for (const Sel& sel : std::vector<Sel>{{"fields=player,scene", "player,scene"},
                                         {"fields=actors,%20scene", "actors,scene"},
                                         {"fields=scene,scene", "scene"},
                                         {"fields=,", ""},
                                         {"fields=%20%20", ""}}) {
    r = call("GET", "/v1/state?" + sel.query);
    ASSERT_EQ(r.status, 200) << sel.query;
    std::string got;
    for (const std::string& k : keys_of(&data_of(r))) got += (got.empty() ? "" : ",") + k;
    // The blank query is compared with the full key list, so the empty keys entry in its row is
    // not used.
    if (sel.query == "fields=%20%20") {
      EXPECT_EQ(keys_of(&data_of(r)), kStateKeys);
    } else {
      EXPECT_EQ(got, sel.keys) << sel.query;
    }
  }
  r = call("GET", "/v1/sources");
  EXPECT_EQ(*at(at(data_of(r), "sources").if_array()->at(3), "state").if_string(), "connected");
}

}  // namespace
}  // namespace plimo::app::api::routes1
