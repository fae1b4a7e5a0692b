/*
 * Checks scene validation and the turning of host text into socket addresses. Small builders
 * assemble actors and scenes from the defaults, and a table pairs each scene with the exact list
 * of issues validate_scene must return, message text and order included. The remaining tests pin
 * how resolve_host_port treats blanks, literals and names, with the port coming from its second
 * argument.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plimo/core/config/validate.hpp"

using namespace plimo;
using namespace plimo::core;

namespace {

OutputTarget out(std::uint16_t port, std::optional<std::string> host = std::nullopt) {
  return OutputTarget{std::move(host), port};
}

// Starts from actor_default, so a case differs from a default actor only in what it names.
Actor actor(std::uint32_t id, std::vector<OutputTarget> outputs) {
  Actor a = actor_default();
  a.id = id;
  a.outputs = std::move(outputs);
  return a;
}

// Takes the actor by value and returns the changed copy, so the builders nest:
// with_body(with_rigwise(...), ...) sets both parts.
Actor with_body(Actor a, SourceBackend backend, std::uint32_t id) {
  a.body = BodySource{backend, id, ""};
  return a;
}

// Leaves the body slot as it was; the "block without body" case relies on that.
Actor with_rigwise(Actor a, std::string character) {
  RigwiseActor block;
  block.character = std::move(character);
  a.rigwise = block;
  return a;
}

Scene scene_of(std::vector<Actor> actors) {
  Scene s = scene_default();
  s.actors = std::move(actors);
  return s;
}

// One table row: what labels it in a failure, and issues holds the expected pairs of actor id and
// message in order.
struct Case {
  const char* what;
  Scene scene;
  std::vector<SceneIssue> issues;
};

}  // namespace

// Each repeat of an id after the first gives one issue, so three actors with id 1 give two. A
// shared output names the most recent earlier holder: with port 40000 on actors 1, 2 and 3, actor
// 3 is told about 2, not 1.
TEST(ValidateScene, FindsTheProblemsAcrossActors) {
  // In the last row the second actor's issues come in the order id, outputs, rigwise block, shared
  // body. Its port 39539 is also on the first actor, but both have id 1 and no port issue is
  // expected, while the shared body is still reported.
  const std::vector<Case> cases = {
      {"no actors", scene_of({}), {}},
      {"two ids 1", scene_of({actor(1, {out(39539)}), actor(1, {out(39540)})}), {{1, "액터 id 1이(가) 겹쳐요"}}},
      {"three ids 1",
       scene_of({actor(1, {out(39539)}), actor(1, {out(39540)}), actor(1, {out(39541)})}),
       {{1, "액터 id 1이(가) 겹쳐요"}, {1, "액터 id 1이(가) 겹쳐요"}}},
      {"no outputs", scene_of({actor(4, {})}), {{4, "출력 포트가 없어요"}}},
      {"two port-0 outputs",
       scene_of({actor(4, {out(0), out(0)})}),
       {{4, "출력 포트가 0이에요"}, {4, "출력 포트가 0이에요"}}},
      {"shared unset host",
       scene_of({actor(1, {out(39539)}), actor(2, {out(39539)})}),
       {{2, "포트 39539을(를) 1번 액터도 쓰고 있어요"}}},
      {"unset host and 127.0.0.1 differ", scene_of({actor(1, {out(39539)}), actor(2, {out(39539, "127.0.0.1")})}), {}},
      {"hosts compared byte for byte",
       scene_of({actor(1, {out(39539, "Host")}), actor(2, {out(39539, "host")}), actor(3, {out(39539, "host")})}),
       {{3, "포트 39539을(를) 2번 액터도 쓰고 있어요"}}},
      {"same output twice in one actor", scene_of({actor(1, {out(39539), out(39539)})}), {}},
      {"three actors share one output",
       scene_of({actor(1, {out(40000)}), actor(2, {out(40000)}), actor(3, {out(40000)})}),
       {{2, "포트 40000을(를) 1번 액터도 쓰고 있어요"}, {3, "포트 40000을(를) 2번 액터도 쓰고 있어요"}}},
      {"shared body",
       scene_of({with_body(actor(1, {out(39539)}), SourceBackend::Chingmu, 1),
                 with_body(actor(2, {out(39540)}), SourceBackend::Chingmu, 1)}),
       {{2, "ChingMu #1이(가) 1번 액터에도 연결돼 있어요"}}},
      {"same body id on other backends",
       scene_of({with_body(actor(1, {out(39539)}), SourceBackend::Chingmu, 1),
                 with_body(actor(2, {out(39540)}), SourceBackend::Vicon, 1),
                 with_body(actor(3, {out(39541)}), SourceBackend::Optitrack, 1)}),
       {}},
      {"body names every backend",
       scene_of({with_body(actor(1, {out(1)}), SourceBackend::Optitrack, 7),
                 with_body(actor(2, {out(2)}), SourceBackend::Optitrack, 7),
                 with_body(actor(3, {out(3)}), SourceBackend::Vicon, 0),
                 with_body(actor(4, {out(4)}), SourceBackend::Vicon, 0),
                 with_body(actor(5, {out(5)}), SourceBackend::VmcIn, 2),
                 with_body(actor(6, {out(6)}), SourceBackend::VmcIn, 2)}),
       {{2, "OptiTrack #7이(가) 1번 액터에도 연결돼 있어요"},
        {4, "Vicon #0이(가) 3번 액터에도 연결돼 있어요"},
        {6, "VMC In #2이(가) 5번 액터에도 연결돼 있어요"}}},
      {"rigwise body without block",
       scene_of({with_body(actor(3, {out(39539)}), SourceBackend::Rigwise, 3)}),
       {{3, "바디가 자체 리타겟인데 설정이 없어요"}}},
      {"blank character and foreign body",
       scene_of({with_body(with_rigwise(actor(5, {out(39539)}), " \t "), SourceBackend::Chingmu, 2)}),
       {{5, "자체 리타겟: 캐릭터 FBX를 선택하세요"},
        {5, "자체 리타겟을 켰지만 바디 슬롯이 다른 소스에 연결돼 있어요"}}},
      {"complete self-retarget actor",
       scene_of({with_body(with_rigwise(actor(5, {out(39539)}), "C:/chars/hero.fbx"), SourceBackend::Rigwise, 5)}),
       {}},
      {"rigwise body of another actor",
       scene_of({with_body(with_rigwise(actor(5, {out(39539)}), "hero.fbx"), SourceBackend::Rigwise, 6)}),
       {{5, "자체 리타겟을 켰지만 바디 슬롯이 다른 소스에 연결돼 있어요"}}},
      {"block without body",
       scene_of({with_rigwise(actor(5, {out(39539)}), "hero.fbx")}),
       {{5, "자체 리타겟을 켰지만 바디 슬롯이 다른 소스에 연결돼 있어요"}}},
      {"one actor, several findings in step order",
       scene_of({with_body(actor(1, {out(39539)}), SourceBackend::Rigwise, 9),
                 with_body(actor(1, {out(0), out(39539)}), SourceBackend::Rigwise, 9)}),
       {{1, "바디가 자체 리타겟인데 설정이 없어요"},
        {1, "액터 id 1이(가) 겹쳐요"},
        {1, "출력 포트가 0이에요"},
        {1, "바디가 자체 리타겟인데 설정이 없어요"},
        {1, "Rigwise #9이(가) 1번 액터에도 연결돼 있어요"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares whole vectors, so a missing, extra or reordered issue fails the row.
    EXPECT_EQ(validate_scene(c.scene), c.issues);
  }
}

TEST(ValidateScene, DisabledActorsCountAndSceneIsUnchanged) {
  Actor a = actor(1, {out(39539)});
  // A disabled actor still holds its port, so actor 2 is reported for sharing 39539 with it.
  a.enabled = false;
  Scene s = scene_of({a, actor(2, {out(39539)})});
  // Taken before the call, so a change to the scene would show in the comparison at the end.
  Scene copy = s;
  auto issues = validate_scene(s);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].actor, 2u);
  EXPECT_EQ(s, copy);
}

TEST(ResolveHostPort, LocalNamesAndLiterals) {
  using platform::SocketAddr;
  EXPECT_EQ(resolve_host_port("", 39539), SocketAddr::v4_loopback(39539));
  EXPECT_EQ(resolve_host_port("   ", 1), SocketAddr::v4_loopback(1));
  EXPECT_EQ(resolve_host_port("localhost", 39539), SocketAddr::v4_loopback(39539));
  // Blanks, tabs and newlines around the text are trimmed, and localhost matches in any letter
  // case.
  EXPECT_EQ(resolve_host_port(" \tLocalHOST \n", 9000), SocketAddr::v4_loopback(9000));
  EXPECT_EQ(resolve_host_port("192.168.0.20", 39540), SocketAddr::v4(192, 168, 0, 20, 39540));
  // The literal is split because a hex escape takes every hex digit that follows: joined, "\x80"
  // would swallow the "10" of the address.
  EXPECT_EQ(resolve_host_port("\xE3\x80\x80"
                              "10.1.2.3 ",
                              7),
            SocketAddr::v4(10, 1, 2, 3, 7));  // ideographic space
  EXPECT_EQ(resolve_host_port("::1", 39539), SocketAddr::v6_loopback(39539));
  auto v6 = resolve_host_port("fe80::1", 5);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->is_v6());
  // Brackets keep the port's colon apart from those of the IPv6 address.
  EXPECT_EQ(v6->to_string(), "[fe80::1]:5");
}

TEST(ResolveHostPort, NamesGoThroughTheSystemResolver) {
  using platform::SocketAddr;
  // Short numeric forms are no literal of ours but the system resolver reads them without
  // asking any server.
  EXPECT_EQ(resolve_host_port("127.1", 4000), SocketAddr::v4(127, 0, 0, 1, 4000));
  // One number stands for all four bytes: 127 * 2^24 = 2130706432, and 2 more gives 127.0.0.2.
  EXPECT_EQ(resolve_host_port("2130706434", 4001), SocketAddr::v4(127, 0, 0, 2, 4001));
  // A NUL would cut the name short for the system; such a text resolves to nothing.
  EXPECT_FALSE(resolve_host_port(std::string_view("127.0.0.1\0evil", 14), 1));
  // The length 10 counts the nine letters and the NUL; without it the view would stop at
  // "localhost" and resolve to loopback.
  EXPECT_FALSE(resolve_host_port(std::string_view("localhost\0", 10), 1));
}
