// The actor status views: the compact writer and the value form give the same text, every null
// rule, a character path that is not UTF-8 written with U+FFFD, and the answer of the status
// route checked by python3-jsonschema against a schema written from the tables (key order too).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/rigwise/status.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::rigwise {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;

// Ends with a slash because script and schema names are appended directly.
const std::string kTests = std::string(PLIMO_SOURCE_DIR) + "/plimo-rigwise/tests/";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a model with one role of each match kind. Without support it has no rig setup and no
// finger roles, which drives the null hip height and the finger role count of 0 in the tests
// below.
std::shared_ptr<CharacterModel> character(std::string path, bool supported) {
  auto m = std::make_shared<CharacterModel>();
  m->path = std::move(path);
  m->name = "Robot";
  m->sha256 = std::string(64, 'a');
  // The negative bone id shows that ids are written as strings with their sign. Spine has no bone
  // and must appear as null, not be dropped from the mapping.
  m->roles.assignments = {{"Hips", -42}, {"Spine", std::nullopt}, {"Head", 7}};
  m->roles.matches = {{"Hips", -42, {}, rig::RoleMatchKind::Exact},
                      {"Spine", std::nullopt, {}, rig::RoleMatchKind::Unmapped},
                      {"Head", 7, {}, rig::RoleMatchKind::Manual}};
  m->issues = {"첫 문제", "second"};
  // Head names -42 as its parent, but the status writes only id and name for a bone.
  m->bones = {{"Hips", -42, std::nullopt}, {"Head", 7, -42}};
  m->bone_count = 2;
  if (supported) {
    auto setup = std::make_shared<rig::RigSetup>();
    setup->hip_height = 91.5;
    m->setup = setup;
    m->finger_roles = rig::FingerRoles{};
    // One entry, so the status must report fingerRoles as the count 1.
    m->finger_roles->role_bones = {{"Index Proximal.L", 5}};
  }
  return m;
}

// Three actors in a fixed order, which the null-rule test indexes as 0, 1 and 2. The later two are
// copies of the waiting one, so a field not set again keeps the waiting value.
std::vector<RigwiseActorStatus> statuses() {
  std::vector<RigwiseActorStatus> out;
  RigwiseActorStatus waiting;
  waiting.actor = 2;
  waiting.human = 1;
  waiting.revision = 1;
  waiting.message = "캐릭터 FBX를 선택하세요";
  waiting.controls = rig::controls_default();
  // Two optional controls are cleared because they are written differently: goldilocks becomes
  // null, while armReach disappears from the human object.
  waiting.controls.goldilocks.reset();
  waiting.controls.human.arm_reach.reset();
  out.push_back(waiting);

  RigwiseActorStatus streaming = waiting;
  streaming.actor = 5;
  // This and the revision below are the largest 32-bit and 64-bit unsigned values. The revision
  // would lose digits if a writer passed it through a double, which rounds it to
  // 18446744073709551616.
  streaming.human = 4294967295u;
  streaming.revision = 18446744073709551615ull;
  streaming.character = character("/data/Robot.fbx", true);
  streaming.mesh = MeshState{MeshStatus::Ready, nullptr, {}};
  streaming.state = SolvePhase::Streaming;
  streaming.message = "Receiving body-23 with independent IK";
  streaming.accepted = 1200;
  streaming.rejected = 3;
  streaming.dropped = 9;
  streaming.input_hz = 120.0;
  // A rate that is not a number must become null, as JSON has no NaN.
  streaming.output_hz = kNaN;
  streaming.solve_ms = 0.25;
  streaming.input_age_ms = 4.5;
  streaming.source_hip_height_cm = 95.0;
  // Null applies per element: the pair is written as [0.5,null], not dropped as a whole.
  streaming.goldilocks = std::array<double, 2>{0.5, kNaN};
  // Restores the default controls, undoing the two resets copied from the waiting actor.
  streaming.controls = rig::controls_default();
  streaming.controls.source_scale = 1.1;
  streaming.effective_scale = 1.1;
  streaming.contact = ContactStatus{7, 0.75, 3.5, 1.0, 0.0};
  out.push_back(streaming);

  RigwiseActorStatus failed = waiting;
  failed.actor = 9;
  // Two bytes that can never occur in UTF-8, each replaced by its own U+FFFD. The space after them
  // also ends the hex escape: without it the letters "ba" would be read as further hex digits.
  failed.character = character(std::string("/data/\xff\xfe bad.fbx"), false);
  failed.mesh = MeshState{MeshStatus::Failed, nullptr, "메시를 만들 수 없어요"};
  failed.character_error = "load failed";
  failed.target_error = "targets";
  failed.state = SolvePhase::Invalid;
  failed.input_age_ms.reset();
  // A contact without a partner is still an object with a null partner, unlike the waiting actor,
  // whose contact as a whole is null.
  failed.contact = ContactStatus{std::nullopt, 0.0, kNaN, 0.0, 0.0};
  out.push_back(failed);
  return out;
}

// The compact writer takes the whole list and appends the array to a string.
std::string compact(const std::vector<RigwiseActorStatus>& list) {
  std::string out;
  character_status_to_json(out, list);
  return out;
}

// The value form covers one actor, so the array is put together here to match the compact writer's
// output.
json::Value array_value(const std::vector<RigwiseActorStatus>& list) {
  json::Array a;
  for (const auto& s : list) a.push_back(character_status_to_value(s));
  return json::Value(std::move(a));
}

// Checks the list as a whole and then each actor alone. The single runs tell which actor differs,
// and the whole list also covers the commas between them.
TEST(StatusViews, CompactAndValueGiveTheSameText) {
  const auto list = statuses();
  EXPECT_EQ(compact({}), "[]");
  EXPECT_EQ(compact(list), json::to_compact(array_value(list)));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(compact({list[i]}), "[" + json::to_compact(character_status_to_value(list[i])) + "]");
  }
}

TEST(StatusViews, NullRulesAndTexts) {
  const auto list = statuses();
  // Works on the parsed compact text, so it also proves that the text is valid JSON despite NaN
  // and the broken path.
  auto v = json::parse(compact(list));
  ASSERT_TRUE(v) << v.error().text();
  const json::Array& a = *v->if_array();
  const json::Object& waiting = *a[0].if_object();
  EXPECT_TRUE(waiting.find("character")->is_null());
  EXPECT_TRUE(waiting.find("inputAgeMs")->is_null());
  EXPECT_TRUE(waiting.find("goldilocks")->is_null());
  EXPECT_TRUE(waiting.find("contact")->is_null());
  EXPECT_EQ(*waiting.find("state"), json::Value("waiting"));
  const json::Object& controls = *waiting.find("controls")->if_object();
  EXPECT_TRUE(controls.find("goldilocks")->is_null());
  EXPECT_FALSE(controls.find("human")->if_object()->contains("armReach"));

  const json::Object& streaming = *a[1].if_object();
  EXPECT_EQ(*streaming.find("human"), json::Value(4294967295u));
  // Compared as an unsigned 64-bit integer, so the digits must survive both writing and parsing.
  EXPECT_EQ(*streaming.find("revision"), json::Value(18446744073709551615ull));
  EXPECT_TRUE(streaming.find("outputHz")->is_null());
  EXPECT_EQ(json::to_compact(*streaming.find("goldilocks")), "[0.5,null]");
  EXPECT_EQ(json::to_compact(*streaming.find("contact")),
            R"({"partner":7,"weight":0.75,"handCm":3.5,"leanCm":1.0,"driftCm":0.0})");
  const json::Object& ch = *streaming.find("character")->if_object();
  // Taken from the role matches, in their order: role, bone id as a string or null, and the kind
  // in lower case.
  EXPECT_EQ(json::to_compact(*ch.find("mapping")),
            R"([["Hips","-42","exact"],["Spine",null,"unmapped"],["Head","7","manual"]])");
  EXPECT_EQ(json::to_compact(*ch.find("bones")), R"([["-42","Hips"],["7","Head"]])");
  EXPECT_EQ(*ch.find("hipHeightCm"), json::Value(91.5));
  EXPECT_EQ(*ch.find("fingerRoles"), json::Value(1u));
  EXPECT_EQ(*ch.find("mesh"), json::Value("ready"));
  EXPECT_TRUE(ch.find("meshError")->is_null());

  const json::Object& failed = *a[2].if_object();
  const json::Object& fch = *failed.find("character")->if_object();
  EXPECT_EQ(*fch.find("path"), json::Value("/data/\xEF\xBF\xBD\xEF\xBF\xBD bad.fbx"));
  EXPECT_TRUE(fch.find("hipHeightCm")->is_null());
  // Missing finger roles count as 0, while the missing hip height just above is null.
  EXPECT_EQ(*fch.find("fingerRoles"), json::Value(0u));
  EXPECT_EQ(*fch.find("meshError"), json::Value("메시를 만들 수 없어요"));
  EXPECT_EQ(*failed.find("state"), json::Value("invalid"));
  EXPECT_EQ(json::to_compact(*failed.find("contact")),
            R"({"partner":null,"weight":0.0,"handCm":null,"leanCm":0.0,"driftCm":0.0})");
}

// Pins names, order and numbers in one text, so a changed interface version has to be changed here
// too.
TEST(StatusViews, SolverInfoIsTheNativeInterfaceVersions) {
  EXPECT_EQ(json::to_compact(solver_info_to_value(solver_info_read())),
            R"({"solverAbi":1,"actorAbi":1,"cmControls":4,"limbRollGuard":1})");
}

TEST(StatusViews, AnswersPassTheSchemaWrittenFromTheTables) {
  // Fatal, since without the interpreter the later failures would say nothing about the status.
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "Debian's python3 is needed (scripts/setup)";
  testsupport::TempDir dir;
  // Wraps the actors with the solver information in the shape of the route's answer, without
  // starting a server.
  const auto answer = [](json::Value actors) {
    json::Object o;
    o.insert_or_assign("actors", std::move(actors));
    o.insert_or_assign("solver", solver_info_to_value(solver_info_read()));
    return json::to_compact(json::Value(std::move(o)));
  };
  std::vector<std::string> files;
  // Writes one answer and remembers its path for the command line. The temporary stream closes at
  // the end of the statement, so the file is complete when the script reads it.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path / name, std::ios::binary) << text;
    files.push_back((dir.path / name).string());
  };
  write("empty.json", answer(json::Value(json::Array{})));
  write("three.json", answer(array_value(statuses())));
  // The order is interpreter, script, schema, then the files to check. The second run relies on it
  // when it cuts the list to three.
  std::vector<std::string> argv = {"/usr/bin/python3", kTests + "status_check.py",
                                   kTests + "rigwise_status.schema.json"};
  argv.insert(argv.end(), files.begin(), files.end());
  auto ok = testsupport::run_program(argv, dir.path, {}, std::chrono::seconds(120));
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  // The schema catches a key out of order and a number where null belongs.
  std::string swapped = answer(array_value(statuses()));
  // Makes sure the key exists before the code below looks it up and dereferences the result.
  const auto at = swapped.find("\"loading\"");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> bad_argv = argv;
  // Keeps interpreter, script and schema and drops the good files, so the exit status speaks for
  // the broken answer alone.
  bad_argv.resize(3);
  auto v = json::parse(swapped);
  json::Object& first = *(*v->if_object()->find("actors")->if_array())[0].if_object();
  // A copy, because erasing the key destroys the value that find points to.
  const json::Value loading = *first.find("loading");
  // Erasing first is what moves the key: inserted again, it goes to the end, whereas assigning to
  // an existing key would leave it in place. The content stays the same, so order is the only
  // thing left to reject.
  first.erase("loading");
  first.insert_or_assign("loading", loading);
  std::ofstream(dir.path / "order.json", std::ios::binary) << json::to_compact(*v);
  bad_argv.push_back((dir.path / "order.json").string());
  auto order = testsupport::run_program(bad_argv, dir.path, {}, std::chrono::seconds(120));
  EXPECT_EQ(order.status, 1) << order.out << order.err;
}

// What the state, the metrics and the actor list say of an actor that solves nothing: the
// status's reason while there is no usable character, no frame of the performer yet, or the
// solve is invalid or refusing frames; nothing while it calibrates or streams.
TEST(StatusViews, AProblemOnlyWhileTheActorSolvesNothing) {
  const std::string rejecting = "프레임을 받아들이지 못하고 있어요: 추적된 관절에 숫자가 아니거나 무한한 값이 있어요";
  // Five issues, of which the text shows the first three and counts the rest: "외 2개" is 5 - 3 = 2.
  // With a single issue no count is added.
  auto unusable = std::make_shared<CharacterModel>();
  unusable->issues = {"Hips: missing — 본을 선택하세요", "b", "c", "d", "e"};
  auto one_issue = std::make_shared<CharacterModel>();
  one_issue->issues = {"Head: ambiguous — 본을 선택하세요"};
  // The inputs that are varied, followed by the expected text. No value in problem means that
  // nothing is reported.
  struct Case {
    SolvePhase state;
    std::string message;
    std::optional<std::string> character_error;
    std::shared_ptr<const CharacterModel> model;
    std::optional<std::string> problem;
  };
  const std::string unreadable = "/x/Robot.fbx을(를) 읽을 수 없어요: No such file or directory";
  // An invalid solve gets the refusal prefix, followed by a colon and the reason if there is one.
  // A streaming actor whose message already carries the prefix passes it on unchanged. A waiting
  // actor's message is kept, extended by the character error or the model's issues where it has
  // them, except that kWaiting is replaced by a sentence naming the performer.
  for (const Case& c : {
           Case{SolvePhase::Invalid,
                std::string(solve_text::kJointBeyondReach),
                {},
                {},
                "프레임을 받아들이지 못하고 있어요: 추적된 관절이 캡처 공간에서 10 km 넘게 떨어져 있어요"},
           Case{SolvePhase::Invalid, "", {}, {}, "프레임을 받아들이지 못하고 있어요"},
           Case{SolvePhase::Streaming, rejecting, {}, {}, rejecting},
           Case{SolvePhase::Streaming, std::string(solve_text::kStreaming), {}, {}, std::nullopt},
           // A settings problem beside a working solve stops nothing.
           Case{SolvePhase::Streaming, std::string(solve_text::kStreaming), "설정 문제", {}, std::nullopt},
           Case{SolvePhase::Calibrating, "Recovering source skeleton (3/8)", {}, {}, std::nullopt},
           Case{SolvePhase::Waiting,
                std::string(solve_text::kWaiting),
                {},
                {},
                "ChingMu 퍼포머 3의 body-23 프레임을 기다리는 중이에요"},
           Case{SolvePhase::Waiting, "캐릭터 FBX를 선택하세요", {}, {}, "캐릭터 FBX를 선택하세요"},
           Case{SolvePhase::Waiting, "캐릭터를 읽는 중", {}, {}, "캐릭터를 읽는 중"},
           Case{SolvePhase::Waiting, "캐릭터를 쓸 수 없어요", unreadable, {}, "캐릭터를 쓸 수 없어요: " + unreadable},
           Case{SolvePhase::Waiting,
                "캐릭터를 쓸 수 없어요",
                {},
                unusable,
                "캐릭터를 쓸 수 없어요: Hips: missing — 본을 선택하세요 / b / c 외 2개"},
           Case{SolvePhase::Waiting,
                "캐릭터를 쓸 수 없어요",
                {},
                one_issue,
                "캐릭터를 쓸 수 없어요: Head: ambiguous — 본을 선택하세요"},
           Case{SolvePhase::Waiting, "캐릭터를 쓸 수 없어요", {}, {}, "캐릭터를 쓸 수 없어요"},
       }) {
    RigwiseActorStatus s;
    // The waiting text names the performer by this number, so the expected "퍼포머 3" depends on it.
    s.human = 3;
    s.state = c.state;
    s.message = c.message;
    s.character_error = c.character_error;
    s.character = c.model;
    // The message is printed on failure because the cases have no names of their own.
    EXPECT_EQ(rigwise_problem(s), c.problem) << c.message;
  }
}

}  // namespace
}  // namespace plimo::rigwise
