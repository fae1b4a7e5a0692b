// Values that read well but cannot work, refused where they are set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "plimo/core/config/checks.hpp"
#include "plimo/core/config/validate.hpp"
#include "temp_dir.hpp"

namespace plimo::core {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SettingsChecks, EachValueThatCannotWorkIsNamed) {
  struct Case {
    std::string what;
    std::function<void(Settings&)> change;
    std::string problem;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"fps -5", [](Settings& s) { s.recording.fps = -5.0f; }, "'recording.fps' fps는 1에서 240 사이여야 해요."},
      {"fps 100000", [](Settings& s) { s.recording.fps = 100000.0f; },
       "'recording.fps' fps는 1에서 240 사이여야 해요."},
      {"fps NaN", [](Settings& s) { s.recording.fps = std::numeric_limits<float>::quiet_NaN(); },
       "'recording.fps' fps는 1에서 240 사이여야 해요."},
      {"fps 0.5", [](Settings& s) { s.recording.fps = 0.5f; }, "'recording.fps' fps는 1에서 240 사이여야 해요."},
      {"fps 1", [](Settings& s) { s.recording.fps = 1.0f; }, ""},
      {"fps 240", [](Settings& s) { s.recording.fps = 240.0f; }, ""},
      {"same listener port",
       [](Settings& s) {
         s.vmc_in.listeners = {{1, "A", 24621}, {2, "B", 24621}};
       },
       "'vmc_in.listeners.1.port' 포트 24621은(는) VMC 입력 'A'도 쓰고 있어요. 입력마다 다른 포트를 골라 주세요."},
      {"same listener number",
       [](Settings& s) {
         s.vmc_in.listeners = {{1, "A", 24621}, {1, "B", 24622}};
       },
       "'vmc_in.listeners.1.id' 번호 1은(는) 다른 VMC 입력도 쓰고 있어요. 입력마다 다른 번호를 적어 주세요."},
      {"two listeners",
       [](Settings& s) {
         s.vmc_in.listeners = {{1, "A", 24621}, {2, "B", 24622}};
       },
       ""},
      {"the phone face input on a listener's port",
       [](Settings& s) {
         s.vmc_in.listeners = {{1, "In1", 24621}};
         s.face.listen_port = 24621;
       },
       "'face.listen_port' 포트 24621은(는) VMC 입력 'In1'('vmc_in.listeners.0.port')도 쓰고 있어요. 입력마다 다른 "
       "포트를 골라 주세요."},
      {"the glove input on the phone face input's port",
       [](Settings& s) { s.fingers.listen_port = s.face.listen_port; },
       "'fingers.listen_port' 포트 49983은(는) 휴대폰 얼굴 입력('face.listen_port')도 쓰고 있어요. 입력마다 다른 "
       "포트를 "
       "골라 주세요."},
      {"a listener on the glove input's port",
       [](Settings& s) {
         s.vmc_in.listeners = {{1, "In1", 24621}, {2, "In2", 9400}};
       },
       "'fingers.listen_port' 포트 9400은(는) VMC 입력 'In2'('vmc_in.listeners.1.port')도 쓰고 있어요. 입력마다 다른 "
       "포트를 골라 주세요."},
      {"listener port 0",
       [](Settings& s) {
         s.vmc_in.listeners = {{1, "A", 0}};
       },
       "'vmc_in.listeners.0.port' 포트는 1부터 65535 사이로 적어 주세요."},
      {"skeleton port 0", [](Settings& s) { s.chingmu.skeleton_port = 0; },
       "'chingmu.skeleton_port' 포트는 1부터 65535 사이로 적어 주세요."},
      {"prop output port 0",
       [](Settings& s) {
         s.props.outputs = {OutputTarget{std::nullopt, 0}};
       },
       "'props.outputs.0.port' 포트는 1부터 65535 사이로 적어 주세요."},
      {"ChingMu 999.999.1.1", [](Settings& s) { s.chingmu.server_ip = "999.999.1.1"; },
       "'chingmu.server_ip' 주소 '999.999.1.1'은(는) 쓸 수 없는 주소예요. IP 주소(예: 192.168.0.10)나 컴퓨터 이름을 "
       "적어 주세요."},
      {"ChingMu host name", [](Settings& s) { s.chingmu.server_ip = "mocap-pc.local"; }, ""},
      {"VRChat host with a blank", [](Settings& s) { s.vrchat.host = "my pc"; },
       "'vrchat.host' 주소 'my pc'은(는) 쓸 수 없는 주소예요. IP 주소(예: 192.168.0.10)나 컴퓨터 이름을 적어 주세요."},
      {"no output target", [](Settings& s) { s.output.target_host = " "; },
       "'output.target_host' 보낼 곳의 주소를 적어 주세요 (예: 127.0.0.1)."},
      {"a face rate below 0", [](Settings& s) { s.output.max_face_rate = -1.0f; },
       "'output.max_face_rate' 초당 보내는 횟수는 0 이상의 수여야 해요 (0은 제한 없음)."},
      {"a body rate that is no number", [](Settings& s) { s.output.max_body_rate = NAN; },
       "'output.max_body_rate' 초당 보내는 횟수는 0 이상의 수여야 해요 (0은 제한 없음)."},
      {"no rate limit", [](Settings& s) { s.output.max_face_rate = 0.0f; }, ""},
      {"a file layout this program does not write", [](Settings& s) { s.version = 2; },
       "'version' 설정 파일 형식 번호는 1이어야 해요."},
  };
  for (const Case& c : cases) {
    Settings s;
    c.change(s);
    const std::vector<std::string> problems = settings_problems(s);
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty()) << c.what << ": " << (problems.empty() ? "" : problems.front());
    } else {
      EXPECT_EQ(problems, std::vector<std::string>{c.problem}) << c.what;
      EXPECT_EQ(settings_new_problem(Settings{}, s), c.problem) << c.what;
    }
  }
  EXPECT_TRUE(settings_problems(Settings{}).empty());
}

TEST(SettingsChecks, AValueStoredWrongDoesNotBlockAnotherChange) {
  Settings stored;
  stored.recording.fps = -5.0f;  // an older file
  Settings next = stored;
  next.output.mirror = true;
  EXPECT_EQ(settings_new_problem(stored, next), std::nullopt);
  next.vmc_in.listeners = {{1, "A", 9000}, {2, "B", 9000}};
  EXPECT_NE(settings_new_problem(stored, next), std::nullopt);
  next = stored;
  next.recording.fps = 30.0f;
  EXPECT_EQ(settings_new_problem(stored, next), std::nullopt);
}

TEST(SettingsChecks, AFieldChangedToAnotherWrongValueIsRefused) {
  Settings stored;
  stored.recording.fps = 0.0f;  // an older file
  stored.vmc_in.listeners = {{1, "In1", 24621}, {2, "In2", 24622}};
  stored.face.listen_port = 24621;
  struct Case {
    std::string what;
    std::function<void(Settings&)> change;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"fps to 100000", [](Settings& s) { s.recording.fps = 100000.0f; }, true},
      {"fps to -1", [](Settings& s) { s.recording.fps = -1.0f; }, true},
      {"fps left at 0, mirror on", [](Settings& s) { s.output.mirror = true; }, false},
      {"the clashing listener renamed", [](Settings& s) { s.vmc_in.listeners[0].name = "Body"; }, false},
      {"the face input moved onto the other listener", [](Settings& s) { s.face.listen_port = 24622; }, true},
      {"the glove input moved onto the same port", [](Settings& s) { s.fingers.listen_port = 24621; }, true},
      {"a new listener in place of the clashing one",
       [](Settings& s) {
         s.vmc_in.listeners[0] = {7, "New", 24621};
       },
       true},
  };
  for (const Case& c : cases) {
    Settings next = stored;
    c.change(next);
    EXPECT_EQ(settings_new_problem(stored, next).has_value(), c.refused) << c.what;
  }
}

TEST(HostChecks, LiteralsAndNames) {
  struct Case {
    std::string host;
    bool fine;
  };
  const std::vector<Case> cases = {
      {"", true},           {"  ", true},
      {"127.0.0.1", true},  {" 192.168.0.10 ", true},
      {"localhost", true},  {"mocap_pc-2", true},
      {"::1", true},        {"[::1]", true},
      {"fe80::1", true},    {"999.999.1.1", false},
      {"1.2.3", false},     {"256.1.1.1", false},
      {"1.2.3.4.5", false}, {"a b", false},
      {"pc/1", false},      {"::g", false},
      {"[::1", false},      {repeat("a", 254), false},
  };
  for (const Case& c : cases) EXPECT_EQ(!host_problem(c.host).has_value(), c.fine) << "'" << c.host << "'";
}

// The file system itself is the judge of which names fit: the longest name the check lets through
// is created there, and the first one it refuses is refused there too.
TEST(ActorChecks, NameTooLongForTheTakeFileIsRefused) {
  test::TempDir dir;
  auto creatable = [&](const std::string& name) {
    const std::string path = (dir.path / (name + "_7.ptk.gztmp")).string();
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(path.c_str());
    return true;
  };
  const std::size_t fits = 255 - std::string("_7.ptk.gztmp").size();
  struct Case {
    std::string name;
    bool fine;
  };
  const std::vector<Case> cases = {
      {std::string(fits, 'a'), true},  {std::string(fits + 1, 'a'), false},
      {repeat("가", fits / 3), true},  {repeat("가", 200), false},  // 600 bytes
      {std::string(5000, 'x'), false}, {std::string(900000, 'x'), false},
  };
  for (const Case& c : cases) {
    Actor a = actor_default();
    a.id = 7;
    a.name = c.name;
    const auto problem = actor_settle(a);
    EXPECT_EQ(!problem.has_value(), c.fine) << c.name.size();
    if (c.name.size() <= 255) {
      EXPECT_EQ(creatable(c.name), c.fine) << c.name.size();
    }
    if (problem) {
      EXPECT_TRUE(problem->starts_with("액터 '")) << *problem;
      EXPECT_TRUE(problem->ends_with("…'의 이름이 너무 길어서 녹화 파일을 만들 수 없어요")) << *problem;
      EXPECT_LT(problem->size(), 200u);  // the name is shown by its beginning only
    }
  }
}

TEST(ActorChecks, NamesAreTrimmedAndOtherFaultsNamed) {
  Actor a = actor_default();
  a.name = "  가수  ";
  EXPECT_EQ(actor_settle(a), std::nullopt);
  EXPECT_EQ(a.name, "가수");

  struct Case {
    std::string what;
    std::function<void(Actor&)> change;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"blank name", [](Actor& x) { x.name = " \t "; }, "액터 이름을 적어 주세요."},
      {"port 0",
       [](Actor& x) {
         x.outputs = {OutputTarget{std::nullopt, 0}};
       },
       "출력 포트는 1부터 65535 사이로 적어 주세요."},
      {"bad host",
       [](Actor& x) {
         x.outputs = {OutputTarget{std::string("999.999.1.1"), 39539}};
       },
       "출력 주소 '999.999.1.1'은(는) 쓸 수 없는 주소예요. IP 주소(예: 192.168.0.10)나 컴퓨터 이름을 적어 주세요."},
  };
  for (const Case& c : cases) {
    Actor x = actor_default();
    c.change(x);
    EXPECT_EQ(actor_settle(x), c.problem) << c.what;
  }
}

TEST(ActorChecks, SceneRefusesOnlyWhatChanged) {
  Actor old_fault = actor_default();
  old_fault.id = 1;
  old_fault.name = std::string(600, 'x');
  Scene before{1, "show", {old_fault}};

  Scene after = before;
  after.actors[0].enabled = false;
  EXPECT_EQ(scene_settle(before, after), std::nullopt);

  Actor fresh = actor_default();
  fresh.id = 2;
  fresh.name = "  " + std::string(5000, 'y') + "  ";
  after.actors.push_back(fresh);
  const auto problem = scene_settle(before, after);
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("액터 'yyyy")) << *problem;

  after.actors[1].name = " B ";
  EXPECT_EQ(scene_settle(before, after), std::nullopt);
  EXPECT_EQ(after.actors[1].name, "B");
}

Actor actor_with(std::uint32_t id, std::string name) {
  Actor a = actor_default();
  a.id = id;
  a.name = std::move(name);
  return a;
}

// Two actors with one id would record into one file and be acted on together by every route
// that takes an id: a scene write holding them is refused, naming them, whatever was stored.
TEST(SceneChecks, TwoActorsWithOneIdAreRefusedNamingThem) {
  struct Case {
    std::string what;
    std::vector<Actor> actors;
    std::optional<std::string> problem;
  };
  const std::string tail = ". 액터마다 다른 id를 적어 주세요.";
  const std::vector<Case> cases = {
      {"distinct", {actor_with(0, "첫째"), actor_with(1, "둘째")}, std::nullopt},
      {"two", {actor_with(1, "첫째"), actor_with(1, " 둘째 ")}, "액터 id 1이(가) 겹쳐요: '첫째', '둘째'" + tail},
      {"three",
       {actor_with(4, "a"), actor_with(4, "b"), actor_with(4, "c")},
       "액터 id 4이(가) 겹쳐요: 'a', 'b', 'c'" + tail},
      {"the first shared in scene order",
       {actor_with(2, "a"), actor_with(0, "b"), actor_with(0, "c"), actor_with(2, "d")},
       "액터 id 0이(가) 겹쳐요: 'b', 'c'" + tail},
      {"names shown as text",
       {actor_with(9, "x\ny"), actor_with(9, std::string(100, 'z'))},
       "액터 id 9이(가) 겹쳐요: 'x\\ny', '" + std::string(24, 'z') + "…'" + tail},
  };
  for (const Case& c : cases) {
    const Scene before{1, "show", {}};
    Scene after{1, "show", c.actors};
    EXPECT_EQ(scene_settle(before, after), c.problem) << c.what;
    // Already stored so (a file written by hand): a write that keeps them is refused all the same.
    Scene again = after;
    EXPECT_EQ(scene_settle(after, again), c.problem) << c.what;
  }
}

// A Rigwise actor streams what its own Rigwise slot solves; a scene written with another body
// for it, or with a Rigwise body and no Rigwise block, is refused unless it was stored so.
TEST(SceneChecks, RigwiseBodyMustBeTheActorsOwnSlot) {
  auto rigwise_actor = [](std::optional<BodySource> body) {
    Actor a = actor_with(3, "R");
    a.rigwise = RigwiseActor{};
    a.rigwise->character = "/c.fbx";
    a.body = std::move(body);
    return a;
  };
  const std::string other =
      "3번 액터는 Rigwise를 켰지만 몸 소스가 이 액터의 Rigwise 슬롯이 아니에요. 몸 소스를 rigwise 3번으로 적어 주세요.";
  const std::string missing =
      "3번 액터는 몸 소스가 Rigwise인데 Rigwise 설정이 없어요. Rigwise 설정을 넣거나 몸 소스를 다시 골라 주세요.";
  struct Case {
    std::string what;
    Actor actor;
    std::optional<std::string> problem;
  };
  Actor bare = actor_with(3, "R");
  bare.body = BodySource{SourceBackend::Rigwise, 3, ""};
  const std::vector<Case> cases = {
      {"own slot", rigwise_actor(BodySource{SourceBackend::Rigwise, 3, ""}), std::nullopt},
      {"no body", rigwise_actor(std::nullopt), other},
      {"another source", rigwise_actor(BodySource{SourceBackend::Chingmu, 3, ""}), other},
      {"another actor's slot", rigwise_actor(BodySource{SourceBackend::Rigwise, 4, ""}), other},
      {"no block", bare, missing},
  };
  for (const Case& c : cases) {
    Scene after{1, "show", {c.actor}};
    EXPECT_EQ(scene_settle(Scene{}, after), c.problem) << c.what;
    // Stored so already: an unrelated change goes through.
    const Scene before = after;
    after.actors[0].face_amplify = 2.0f;
    EXPECT_EQ(scene_settle(before, after), std::nullopt) << c.what;
  }
}

// An import refuses nothing: each actor whose id an earlier one holds gets the next free id, and
// the notes say which. Checked against the scene check itself: nothing of it is left.
TEST(SceneChecks, ImportGivesARepeatedIdTheNextFreeOne) {
  Actor rig = actor_with(1, "R");
  rig.rigwise = RigwiseActor{};
  rig.rigwise->character = "/c.fbx";
  rig.body = BodySource{SourceBackend::Rigwise, 1, ""};
  Scene scene{1, "옛 씬", {actor_with(1, "A"), actor_with(5, "B"), rig, actor_with(1, ""), actor_with(5, "E")}};
  const std::vector<std::string> notes = scene_repair(scene);
  std::vector<std::uint32_t> ids;
  for (const Actor& a : scene.actors) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 5, 6, 7, 8}));
  EXPECT_EQ(scene.actors[2].body, (BodySource{SourceBackend::Rigwise, 6, ""}));
  EXPECT_EQ(scene.actors[3].name, "Actor 7");  // a blank name is made up for the new id
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "씬 '옛 씬'에서 고쳐서 가져왔어요: 액터 이름을 적어 주세요.",
                       "씬 '옛 씬'에서 고쳐서 가져왔어요: 액터 id 1이(가) 겹쳐서 'R'을(를) 6번 액터로 가져왔어요",
                       "씬 '옛 씬'에서 고쳐서 가져왔어요: 액터 id 1이(가) 겹쳐서 'Actor 7'을(를) 7번 액터로 가져왔어요",
                       "씬 '옛 씬'에서 고쳐서 가져왔어요: 액터 id 5이(가) 겹쳐서 'E'을(를) 8번 액터로 가져왔어요",
                   }));
  for (const SceneIssue& issue : validate_scene(scene)) {
    EXPECT_EQ(issue.message.find("겹쳐요"), std::string::npos) << issue.message;
  }
  EXPECT_EQ(scene_settle(Scene{}, scene), std::nullopt);

  // The largest id is taken: the free one is found below it.
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  Scene top{1, "top", {actor_with(kMax, "a"), actor_with(0, "b"), actor_with(kMax, "c")}};
  (void)scene_repair(top);
  EXPECT_EQ(top.actors[2].id, 1u);
  // Several repeats there: each takes the lowest id still free, never one held.
  Scene many{1,
             "many",
             {actor_with(kMax, "a"), actor_with(0, "b"), actor_with(kMax, "c"), actor_with(2, "d"),
              actor_with(kMax, "e"), actor_with(0, "f"), actor_with(2, "g")}};
  (void)scene_repair(many);
  std::vector<std::uint32_t> many_ids;
  for (const Actor& a : many.actors) many_ids.push_back(a.id);
  EXPECT_EQ(many_ids, (std::vector<std::uint32_t>{kMax, 0, 1, 2, 3, 4, 5}));
}

// A new actor's id: the next after the largest, or the lowest free one when the largest is the
// last id there is; never one an actor holds.
TEST(SceneChecks, ANewActorGetsTheNextIdOrTheLowestFreeOne) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const struct {
    std::vector<std::uint32_t> ids;
    std::uint32_t want;
  } cases[] = {
      {{}, 0},
      {{0}, 1},
      {{4, 0}, 5},
      {{7}, 8},
      {{kMax - 1}, kMax},
      {{kMax}, 0},
      {{kMax - 1, kMax}, 0},
      {{kMax, 0, 1, 3}, 2},
      {{0, 1, 2, kMax}, 3},
      {{kMax, kMax}, 0},
  };
  for (const auto& c : cases) {
    Scene scene{1, "s", {}};
    for (std::uint32_t id : c.ids) scene.actors.push_back(actor_with(id, "a"));
    EXPECT_EQ(actor_free_id(scene), c.want) << ::testing::PrintToString(c.ids);
  }
}

// What acts on one actor by id refuses an id two actors hold, and a take refuses one it records.
TEST(SceneChecks, AnIdTwoActorsHoldIsNoOnesForActionsOrTakes) {
  Actor off = actor_with(1, "둘째");
  off.enabled = false;
  const Scene scene{1, "show", {actor_with(0, "영"), actor_with(1, "첫째"), off}};
  EXPECT_EQ(actor_id_ambiguous(scene, 0), std::nullopt);
  EXPECT_EQ(actor_id_ambiguous(scene, 7), std::nullopt);
  EXPECT_EQ(actor_id_ambiguous(scene, 1),
            "액터 id 1이(가) 겹쳐요: '첫째', '둘째'. 어느 액터인지 알 수 없어요. 씬에서 한 액터의 id를 바꿔 주세요.");
  const std::string take =
      "액터 id 1이(가) 겹쳐요: '첫째', '둘째'. 두 액터의 테이크가 한 파일에 겹치니 씬에서 한 액터의 id를 바꾼 뒤 "
      "녹화해 주세요.";
  EXPECT_EQ(take_actors_problem(scene, {0}), std::nullopt);
  EXPECT_EQ(take_actors_problem(scene, {0, 1}), take);
  // Every enabled actor, one of the two switched off: which of them a track would take is a guess.
  EXPECT_EQ(take_actors_problem(scene, {}), take);
}

}  // namespace

// Switching Rigwise on and off again gives the actor back the body it had; an actor that had none
// the block could keep goes to the ChingMu human the block named.
TEST(ActorCoupleRigwise, SwitchingOffGivesBackTheBodyItHad) {
  const BodySource vmc{SourceBackend::VmcIn, 1, ""};
  const BodySource slot{SourceBackend::Rigwise, 1, ""};
  Actor plain = actor_default();
  plain.id = 1;
  plain.body = vmc;

  Actor on = plain;
  on.rigwise = RigwiseActor{};
  on.rigwise->human = 4;
  EXPECT_EQ(actor_couple_rigwise(on, plain), std::nullopt);
  EXPECT_EQ(on.body, slot);
  EXPECT_EQ(on.rigwise->body_before, vmc);
  // The block goes through its file and back.
  auto read = actor_from_json(actor_to_json(on));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, on);

  // Edited while on: the kept body stays.
  Actor edited = on;
  edited.rigwise->character = "/c.fbx";
  actor_couple_rigwise(edited, on);
  EXPECT_EQ(edited.rigwise->body_before, vmc);

  Actor off = on;
  off.rigwise.reset();
  EXPECT_EQ(actor_couple_rigwise(off, on), vmc);
  EXPECT_EQ(off.body, vmc);

  // A block written without a kept body (by a version before this one, or by hand).
  Actor old = on;
  old.rigwise->body_before.reset();
  off = old;
  off.rigwise.reset();
  EXPECT_EQ(actor_couple_rigwise(off, old), (BodySource{SourceBackend::Chingmu, 4, ""}));
  // A body named with the switch-off is the caller's choice.
  off = on;
  off.rigwise.reset();
  off.body = BodySource{SourceBackend::Vicon, 2, ""};
  EXPECT_EQ(actor_couple_rigwise(off, on), std::nullopt);
  EXPECT_EQ(off.body, (BodySource{SourceBackend::Vicon, 2, ""}));
  // One named with the switch-on is the one kept.
  Actor named = plain;
  named.body = BodySource{SourceBackend::Optitrack, 5, ""};
  named.rigwise = RigwiseActor{};
  actor_couple_rigwise(named, plain);
  EXPECT_EQ(named.rigwise->body_before, (BodySource{SourceBackend::Optitrack, 5, ""}));
}

}  // namespace plimo::core
