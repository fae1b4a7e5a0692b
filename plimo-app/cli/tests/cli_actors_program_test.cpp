// `plimo actors`: the body that `set` builds from its options (exact bytes, with the current
// actor's outputs as the instance would answer), and every subcommand against a real
// `plimo headless` whose scene has a VMC-fed actor.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "plimo/app/api/client.hpp"
#include "plimo/app/cli/cli_actors.hpp"
#include "plimo/app/cli/cli_format.hpp"
#include "plimo/app/testsupport/cli_program_support.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// The body of `actors set`

struct Captured {
  std::string body;  // compact JSON, or "status N"
  // Everything written to std::cerr during the call, including what the lookup itself prints.
  std::string err;
  // How often the lookup ran: 0 when the options need nothing from the instance, 1 when --port or
  // --host needs the current outputs.
  int lookups = 0;
};

// Runs actor_set_body with no instance behind it. The lookup passed in replies with `answer`
// parsed as JSON, or fails with status 2 when there is no answer, which is how a failed request
// looks to the function.
Captured build_body(const ActorSet& s, const std::optional<std::string>& answer) {
  Captured c;
  std::ostringstream err;
  // std::cerr writes into err until the old buffer is put back below. That has to happen before
  // this function returns: err is destroyed then, and std::cerr would be left with a dangling
  // buffer.
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  auto r = actor_set_body(s, [&]() -> base::Result<json::Value, CliFailure> {
    // Counted before the answer is examined, so a lookup that fails counts too.
    ++c.lookups;
    if (!answer) {
      std::cerr << "no answer\n";
      return base::unexpected(CliFailure{2});
    }
    return parsed(*answer);
  });
  std::cerr.rdbuf(old);
  // A failure becomes text such as "status 2", so one string comparison covers both outcomes. A
  // JSON body starts with a brace and cannot be mistaken for it.
  c.body = r ? json::to_compact(*r) : "status " + std::to_string(r.error().status);
  c.err = err.str();
  return c;
}

// Starts from a default ActorSet with id 7, the id used in the answers below, so a case names just
// the options it is about.
ActorSet with(std::function<void(ActorSet&)> f) {
  ActorSet s;
  s.id = 7;
  f(s);
  return s;
}

// Why a finite number that no 32-bit float holds is refused.
constexpr std::string_view kBeyondFloat = "32비트 실수의 범위(±3.4028235e38)를 넘어요";
// A reply that says the actor does not exist. For --port and --host this means that there are no
// outputs yet, not that the command has failed.
const std::string kNotFound =
    R"({"ok":false,"error":{"code":"ACTOR_NOT_FOUND","message":"7번 액터가 열린 씬에 없어요."},"ts":1})";
// The first output has a host and a port; the second has no host but carries an extra key. An edit
// of the first must send the second back with that key intact.
const std::string kTwoOutputs =
    R"({"ok":true,"data":{"id":7,"outputs":[{"host":"a","port":1},{"port":2,"extra":true}]},"ts":1})";

// Without --port or --host the body is built from the options alone, so the lookup count must stay
// 0. The comparison is on compact JSON text, which makes key order and the spelling of numbers
// part of the expectation.
TEST(CliActorSetBody, OnlyTheGivenOptionsInTheirOrder) {
  struct Case {
    ActorSet args;
    std::string body;
  };
  // The --body text is trimmed and split at its first two colons: " vicon:0:Sub A " gives backend
  // vicon, id 0 and name "Sub A", and "x:3:a:b" keeps "a:b" as the name. A trailing colon gives an
  // empty name, whereas no second colon gives no name key. Blank text and a lowercase none both
  // give null, which differs from leaving the option out, where the key is absent.
  const Case cases[] = {
      {with([](ActorSet&) {}), "{}"},
      {with([](ActorSet& s) { s.enabled = false; }), R"({"enabled":false})"},
      {with([](ActorSet& s) { s.name = ""; }), R"({"name":""})"},
      {with([](ActorSet& s) { s.body = "chingmu:1"; }), R"({"body":{"backend":"chingmu","id":1}})"},
      {with([](ActorSet& s) { s.body = "none"; }), R"({"body":null})"},
      {with([](ActorSet& s) { s.body = "  "; }), R"({"body":null})"},
      {with([](ActorSet& s) { s.body = ""; }), R"({"body":null})"},
      {with([](ActorSet& s) { s.body = " vicon:0:Sub A "; }), R"({"body":{"backend":"vicon","id":0,"name":"Sub A"}})"},
      {with([](ActorSet& s) { s.body = "vicon:2:"; }), R"({"body":{"backend":"vicon","id":2,"name":""}})"},
      {with([](ActorSet& s) { s.body = "x:3:a:b"; }), R"({"body":{"backend":"x","id":3,"name":"a:b"}})"},
      {with([](ActorSet& s) { s.body = "chingmu:+7"; }), R"({"body":{"backend":"chingmu","id":7}})"},
      {with([](ActorSet& s) { s.body = ":3"; }), R"({"body":{"backend":"","id":3}})"},
      {with([](ActorSet& s) { s.body = "optitrack:4294967295"; }),
       R"({"body":{"backend":"optitrack","id":4294967295}})"},
      {with([](ActorSet& s) { s.face = " 3 "; }), R"({"face":3})"},
      {with([](ActorSet& s) { s.face = "+0"; }), R"({"face":0})"},
      {with([](ActorSet& s) { s.face = "none"; }), R"({"face":null})"},
      {with([](ActorSet& s) { s.fingers = ""; }), R"({"fingers":null})"},
      {with([](ActorSet& s) { s.fingers = "12"; }), R"({"fingers":12})"},
      {with([](ActorSet& s) { s.model = ""; }), R"({"finger_model":""})"},
      // The 32-bit value widened: 1.1 is sent with the digits of its 64-bit form.
      {with([](ActorSet& s) { s.finger_amp = 1.1f; }), R"({"finger_amplify":1.100000023841858})"},
      {with([](ActorSet& s) { s.finger_amp = std::numeric_limits<float>::infinity(); }), R"({"finger_amplify":null})"},
      {with([](ActorSet& s) { s.finger_amp = std::nanf(""); }), R"({"finger_amplify":null})"},
      {with([](ActorSet& s) { s.thumb_amp = "none"; }), R"({"thumb_amplify":null})"},
      {with([](ActorSet& s) { s.thumb_amp = " "; }), R"({"thumb_amplify":null})"},
      {with([](ActorSet& s) { s.thumb_amp = "0.5"; }), R"({"thumb_amplify":0.5})"},
      {with([](ActorSet& s) { s.thumb_amp = " 1e-1 "; }), R"({"thumb_amplify":0.10000000149011612})"},
      {with([](ActorSet& s) { s.thumb_amp = "-2"; }), R"({"thumb_amplify":-2.0})"},
      {with([](ActorSet& s) { s.face_amp = 0.25f; }), R"({"face_amplify":0.25})"},
      {with([](ActorSet& s) { s.allow_conflict = true; }), R"({"allow_conflict":true})"},
      {with([](ActorSet& s) {
         // The assignments run in the reverse of the expected keys: the order of the body is fixed
         // by actor_set_body, not by the order in which options were given.
         s.allow_conflict = true;
         s.face_amp = 2.0f;
         s.thumb_amp = "none";
         s.finger_amp = 0.5f;
         s.model = "m.json";
         s.fingers = "1";
         s.face = "2";
         s.body = "vmc_in:0";
         s.enabled = true;
         s.name = "배우";
       }),
       R"({"name":"배우","enabled":true,"body":{"backend":"vmc_in","id":0},"face":2,"fingers":1,)"
       R"("finger_model":"m.json","finger_amplify":0.5,"thumb_amplify":null,"face_amplify":2.0,)"
       R"("allow_conflict":true})"},
  };
  // The answer on offer has outputs, so a body that took them in without being asked would fail
  // the comparison as well as the count.
  for (const Case& c : cases) {
    const Captured got = build_body(c.args, kTwoOutputs);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.err, "") << c.body;
    EXPECT_EQ(got.lookups, 0) << c.body;
  }
}

// A bad value gives no body, a message and one of two statuses: 1 for --body, --face and
// --fingers, and 2 for --thumb-amp, whose message has the form of a command-line parse error.
TEST(CliActorSetBody, RefusedOptionsStopBeforeAnyRequest) {
  // Builds the first line of that parse error. The value is shown trimmed: the case " NaN " is
  // reported as 'NaN'.
  const auto thumb = [](const std::string& value, std::string_view why) {
    return "error: invalid value '" + value + "' for '--thumb-amp <THUMB_AMP>': " + std::string(why) + "\n";
  };
  struct Case {
    ActorSet args;
    std::string err;
    // Cases that give no status expect 1; those about --thumb-amp give 2.
    int status = 1;
  };
  // Ids are unsigned 32-bit decimals: 4294967295 passes in the test above and 4294967296 is
  // refused here. A minus sign is refused even in "-0". "chingmu: 1" fails because only the text
  // as a whole is trimmed, not the part after the colon, and none is recognised in lowercase only.
  const Case cases[] = {
      {with([](ActorSet& s) { s.body = "chingmu"; }), "--body는 chingmu:1 꼴이어야 해요.\n"},
      {with([](ActorSet& s) { s.body = "chingmu:-1"; }), "--body는 chingmu:1 꼴이어야 해요.\n"},
      {with([](ActorSet& s) { s.body = "chingmu:"; }), "--body는 chingmu:1 꼴이어야 해요.\n"},
      {with([](ActorSet& s) { s.body = "chingmu: 1"; }), "--body는 chingmu:1 꼴이어야 해요.\n"},
      {with([](ActorSet& s) { s.body = "chingmu:4294967296"; }), "--body는 chingmu:1 꼴이어야 해요.\n"},
      {with([](ActorSet& s) { s.body = "NONE"; }), "--body는 chingmu:1 꼴이어야 해요.\n"},
      {with([](ActorSet& s) { s.face = "NONE"; }), "--face는 숫자나 none이어야 해요.\n"},
      {with([](ActorSet& s) { s.face = "-0"; }), "--face는 숫자나 none이어야 해요.\n"},
      {with([](ActorSet& s) { s.face = "1 2"; }), "--face는 숫자나 none이어야 해요.\n"},
      {with([](ActorSet& s) { s.fingers = "1.5"; }), "--fingers는 숫자나 none이어야 해요.\n"},
      {with([](ActorSet& s) { s.fingers = "4294967296"; }), "--fingers는 숫자나 none이어야 해요.\n"},
      // --thumb-amp refuses what the other amplification options refuse, in their words and with
      // their status (a command-line error).
      {with([](ActorSet& s) { s.thumb_amp = "abc"; }), thumb("abc", "invalid float literal"), 2},
      {with([](ActorSet& s) { s.thumb_amp = "0x10"; }), thumb("0x10", "invalid float literal"), 2},
      {with([](ActorSet& s) { s.thumb_amp = "0x1p200"; }), thumb("0x1p200", "invalid float literal"), 2},
      // Sent as null they would clear the thumb's own value.
      {with([](ActorSet& s) { s.thumb_amp = "inf"; }), thumb("inf", "유한한 수여야 해요"), 2},
      {with([](ActorSet& s) { s.thumb_amp = "-Infinity"; }), thumb("-Infinity", "유한한 수여야 해요"), 2},
      {with([](ActorSet& s) { s.thumb_amp = " NaN "; }), thumb("NaN", "유한한 수여야 해요"), 2},
      {with([](ActorSet& s) { s.thumb_amp = "1e39"; }), thumb("1e39", kBeyondFloat), 2},
      // An option error comes before the lookup that --port and --host need.
      {with([](ActorSet& s) {
         s.port = 5;
         s.thumb_amp = "many";
       }),
       thumb("many", "invalid float literal"), 2},
      {with([](ActorSet& s) {
         s.host = "h";
         s.face = "x";
       }),
       "--face는 숫자나 none이어야 해요.\n"},
  };
  for (const Case& c : cases) {
    const Captured got = build_body(c.args, kTwoOutputs);
    EXPECT_EQ(got.body, "status " + std::to_string(c.status)) << c.err;
    // A command-line error goes on with the usage of `actors set`.
    EXPECT_EQ(got.err.substr(0, got.err.find('\n') + 1), c.err);
    // The comparison above stops at the first newline, so the usage text is checked just for being
    // there and its wording can change freely.
    if (c.status == 2) {
      EXPECT_NE(got.err.find("Usage: plimo actors set"), std::string::npos) << got.err;
    }
    EXPECT_EQ(got.lookups, 0) << c.err;
  }
}

// The body carries the whole outputs list, although --port and --host change one entry. The
// current list therefore has to be fetched, its first entry edited and the others sent back as
// they came, which is why each case expects exactly one lookup.
TEST(CliActorSetBody, PortAndHostChangeTheFirstOfTheCurrentOutputs) {
  struct Case {
    ActorSet args;
    // No value makes the lookup itself fail, and its status is passed on. An answer whose ok is
    // not true is still an answer and counts as an actor without outputs.
    std::optional<std::string> answer;
    std::string body;
    std::string err;
  };
  // An output with no host key, so a host given for it is appended after the port instead of
  // replacing a value in place.
  const std::string one_bare = R"({"ok":true,"data":{"outputs":[{"port":39539}]}})";
  const Case cases[] = {
      {with([](ActorSet& s) { s.port = 5; }), kTwoOutputs,
       R"({"outputs":[{"host":"a","port":5},{"port":2,"extra":true}]})", ""},
      // A key the output has keeps its place; a new one goes last.
      {with([](ActorSet& s) { s.host = " b "; }), kTwoOutputs,
       R"({"outputs":[{"host":"b","port":1},{"port":2,"extra":true}]})", ""},
      {with([](ActorSet& s) { s.host = "h"; }), one_bare, R"({"outputs":[{"port":39539,"host":"h"}]})", ""},
      // An empty host removes it and keeps the port.
      {with([](ActorSet& s) { s.host = "  "; }), kTwoOutputs, R"({"outputs":[{"port":1},{"port":2,"extra":true}]})",
       ""},
      {with([](ActorSet& s) {
         // Port 0 goes into the body as it is. The instance is what refuses it, as
         // ValuesThatCannotWorkAreRefusedWithTheReason shows.
         s.port = 0;
         s.host = "";
         s.allow_conflict = true;
       }),
       kTwoOutputs, R"({"outputs":[{"port":0},{"port":2,"extra":true}],"allow_conflict":true})", ""},
      // No actor yet: a new output needs a port.
      {with([](ActorSet& s) { s.host = "127.0.0.1"; }), kNotFound, "status 1", "새 출력에는 --port가 필요해요.\n"},
      {with([](ActorSet& s) {
         // With no entry to edit, the new output is written with its port before its host.
         s.port = 39539;
         s.host = "127.0.0.1";
       }),
       kNotFound, R"({"outputs":[{"port":39539,"host":"127.0.0.1"}]})", ""},
      {with([](ActorSet& s) {
         // An empty host on a new output adds no host key, just as it removes the key from an
         // existing one.
         s.port = 9;
         s.host = "";
       }),
       R"({"ok":true,"data":{"outputs":[]}})", R"({"outputs":[{"port":9}]})", ""},
      // Only a boolean true ok counts; outputs that are no array count as none.
      {with([](ActorSet& s) { s.port = 9; }), R"({"ok":"yes","data":{"outputs":[{"port":1,"host":"x"}]}})",
       R"({"outputs":[{"port":9}]})", ""},
      {with([](ActorSet& s) { s.port = 9; }), R"({"ok":true,"data":{"outputs":{"port":1}}})",
       R"({"outputs":[{"port":9}]})", ""},
      {with([](ActorSet& s) { s.port = 9; }), R"({"ok":true})", R"({"outputs":[{"port":9}]})", ""},
      // No answer at all: the lookup's own status.
      {with([](ActorSet& s) { s.port = 9; }), std::nullopt, "status 2", "no answer\n"},
  };
  for (const Case& c : cases) {
    const Captured got = build_body(c.args, c.answer);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.err, c.err) << c.body;
    // One lookup even where the body fails: that --port is missing shows only after the answer has
    // said that there is no output to edit.
    EXPECT_EQ(got.lookups, 1) << c.body;
  }
}

// ---------------------------------------------------------------------------------------------
// Against a real instance

std::string slurp_file(const fs::path& p) { return testsupport::slurp(p); }

// Runs the command-line program against an instance that opens a scene file prepared by SetUp. A
// test calls start() when it is ready, runs commands, and reads the file back through
// saved_actor(), so it can check what was stored and not just what was printed.
class CliActorsProgram : public CliProgramTest {
 protected:
  void SetUp() override {
    CliProgramTest::SetUp();
    // A fatal failure inside a helper only leaves that helper; the macro makes it end SetUp as
    // well.
    ASSERT_NO_FATAL_FAILURE(enable_vmc_in(data, vmc_port));
    core::Scene stage;
    stage.name = "Stage";
    // A disabled actor with a body, a face and a glove source, and two outputs of which the second
    // has no host. It fills every column of the list, and gives --port and --host a second output
    // that they must leave alone.
    core::Actor second = core::actor_default();
    second.id = 2;
    second.name = "무대 배우";
    second.enabled = false;
    second.body = core::BodySource{core::SourceBackend::Chingmu, 3, ""};
    second.face = 4;
    second.fingers = 2;
    second.outputs = {core::OutputTarget{std::string("localhost"), 39602}, core::OutputTarget{std::nullopt, 39603}};
    // Actor 1 takes its body from the VMC input and sends to out.port, so that port is already
    // taken when a later test gives it to a new actor.
    stage.actors = {actor_on(1, core::SourceBackend::VmcIn, 1, {out.port}), second};
    ASSERT_TRUE(core::scene_save(scene_path(), stage));
  }
  fs::path scene_path() const { return core::scene_file_path(data / "scenes", "Stage"); }

  // Kept apart from SetUp, so that a test can change the scene file first or run with no instance
  // at all. An empty string from instance.start means that it is up.
  void start() { ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}), ""); }

  // The scene file's actor `id` as its JSON value; null when it has none.
  json::Value saved_actor(std::uint32_t id) {
    // The file is loaded afresh on every call, so a value kept from an earlier call is a snapshot
    // to compare with.
    auto scene = core::scene_load(scene_path());
    EXPECT_TRUE(scene);
    // EXPECT_TRUE records the failure but goes on, so this return keeps an empty result from being
    // dereferenced. A null with no recorded failure means that the file has no such actor.
    if (!scene) return json::Value();
    for (const core::Actor& a : scene->actors) {
      // The first match is returned; where two actors share an id, that is the earlier one in the
      // file.
      if (a.id == id) return core::actor_to_value(a);
    }
    return json::Value();
  }

  // Chosen while the fixture object is built, so SetUp can pass it to enable_vmc_in and a test can
  // later send poses to the same port.
  std::uint16_t vmc_port = testsupport::free_port();
  VmcReceiver out;
};

TEST_F(CliActorsProgram, ListWithReceptionAndGet) {
  start();
  // Once the engine reports both actors (the disabled one too), the idle rates are 0.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const json::Value answer = call("GET", "/v1/actors");
        const json::Value* actors = json_at(answer, {"data", "actors"});
        // An unexpected shape is no failure here, just a reason to poll again until the time
        // limit.
        if (actors == nullptr || !actors->is_array() || actors->if_array()->size() != 2) return false;
        for (const json::Value& a : *actors->if_array()) {
          const json::Value* live = json_at(a, {"live"});
          if (live == nullptr || !live->is_object()) return false;
        }
        return true;
      },
      30s));
  const std::string port = std::to_string(out.port);
  // Widths are counted in terminal cells, of which a Hangul syllable takes two: "무대 배우" is 9
  // cells, so the name column has 9 dashes and "이름", at 4 cells, is followed by 7 spaces. The
  // widest output, "localhost:39602, 39603", sets that column to 22 cells. The other row reaches
  // the next column with 10 cells of address and colon, a five-digit port and 9 spaces, 24 in all
  // with the gap of two.
  const std::string list =
      "  ID  이름       켜짐  바디       얼굴  글러브  출력                    바디Hz  얼굴Hz\n"
      "  --  ---------  ----  ---------  ----  ------  ----------------------  ------  ------\n"
      "  1   Actor 1    켜짐  vmc_in:1   -     -       127.0.0.1:" +
      port +
      "         0       0\n"
      "  2   무대 배우  꺼짐  chingmu:3  4     2       localhost:39602, 39603  0       0\n";
  expect_ok({"actors", "list"}, list);
  // `actors` with no subcommand lists as well.
  expect_ok({"actors"}, list);

  ProgramRun r = run({"--json", "actors", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  json::Value v = envelope_of(r);
  EXPECT_EQ(compact_at(v, {"ok"}), "true");
  EXPECT_EQ(compact_at(v, {"data", "scene"}), R"("Stage")");
  ASSERT_TRUE(json_at(v, {"data", "actors"}) && json_at(v, {"data", "actors"})->is_array());
  EXPECT_EQ(json_at(v, {"data", "actors"})->if_array()->size(), 2u);

  // `get` is the actor's data as a value tree.
  r = run({"--json", "actors", "get", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  v = envelope_of(r);
  EXPECT_EQ(compact_at(v, {"data", "name"}), R"("무대 배우")");
  // The expected text of the plain `get` is printed here from the data of the JSON answer. Its
  // beginning and its outputs are compared with literal text first, so the test does not rest on
  // print_value_tree agreeing with itself.
  std::ostringstream tree;
  print_value_tree(tree, *json_at(v, {"data"}), 0);
  EXPECT_TRUE(tree.str().starts_with("id: 2\nname: 무대 배우\nenabled: false\nbody:\n  backend: chingmu\n  id: 3\n"))
      << tree.str();
  EXPECT_NE(tree.str().find("\noutputs:\n  [0]\n    host: localhost\n    port: 39602\n  [1]\n    port: 39603\n"),
            std::string::npos)
      << tree.str();
  expect_ok({"actors", "get", "2"}, tree.str());
  expect_failed({"actors", "get", "9"}, 1, "9번 액터가 열린 씬에 없어요. (ACTOR_NOT_FOUND)\n");
  // A refusal by the instance in JSON mode is an envelope on standard output, with standard error
  // left empty, though the status is still 1.
  r = run({"--json", "actors", "get", "9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(compact_at(envelope_of(r), {"error", "code"}), R"("ACTOR_NOT_FOUND")");

  // VMC arriving for actor 1: its body rate shows as a whole number.
  VmcPoser poser(vmc_port);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const json::Value answer = call("GET", "/v1/actors/1");
        const json::Value* hz = json_at(answer, {"data", "live", "body_hz"});
        // Waiting for at least 10 guarantees the two digits that the row pattern below asks for.
        return hz != nullptr && hz->as_f64() >= 10.0;
      },
      30s));
  r = run({"actors", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The measured rate differs from run to run, so the pattern takes two to four digits and any
  // number of spaces before the face rate, which is still 0.
  const std::regex row("  1   Actor 1    켜짐  vmc_in:1   -     -       127.0.0.1:" + port +
                       "         ([1-9][0-9]{1,3}) +0\n");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(r.out, m, row)) << r.out;
}

// A 32-bit value shows as it was set in the tree (0.8, not its widened 0.800000011920929); JSON
// mode prints what the instance sent.
TEST_F(CliActorsProgram, AmplificationsShowAsTheyWereSet) {
  start();
  // None of 0.8, 0.1 and 1.1 has an exact binary form, so a value printed in its widened form
  // would show extra digits. A number such as 0.5 would look the same either way and prove
  // nothing.
  expect_ok({"actors", "set", "2", "--finger-amp", "0.8", "--thumb-amp", "0.1", "--face-amp", "1.1"},
            "2번 액터를 고쳤어요.\n");
  ProgramRun r = run({"actors", "get", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The newlines on both sides make the match cover a whole line, so a longer number that merely
  // begins with 0.8 does not pass.
  for (const char* line : {"\nfinger_amplify: 0.8\n", "\nthumb_amplify: 0.1\n", "\nface_amplify: 1.1\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  EXPECT_EQ(r.out.find("0.800000011920929"), std::string::npos) << r.out;
  r = run({"--json", "actors", "get", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json::Value v = envelope_of(r);
  EXPECT_EQ(compact_at(v, {"data", "finger_amplify"}), "0.800000011920929");
  EXPECT_EQ(compact_at(v, {"data", "thumb_amplify"}), "0.10000000149011612");
  EXPECT_EQ(compact_at(v, {"data", "face_amplify"}), "1.100000023841858");
}

TEST_F(CliActorsProgram, SetChangesOnlyTheGivenOptions) {
  start();
  // Snapshots from before any change. `first` shows at the end that actor 1 was left alone.
  // `expected` is edited alongside each command and compared with the whole saved actor, so a
  // change to a key that no option named is caught too.
  const json::Value first = saved_actor(1);
  json::Value expected = saved_actor(2);
  // Refers into expected: edits made through second appear there, and expected must not be
  // reassigned while second is in use.
  json::Object& second = *expected.if_object();

  expect_ok({"actors", "set", "2", "--name", "새 이름"}, "2번 액터를 고쳤어요.\n");
  second.insert_or_assign("name", "새 이름");
  EXPECT_EQ(json::to_compact(saved_actor(2)), json::to_compact(expected));

  expect_ok({"actors", "set", "2", "--port", "39700"}, "2번 액터를 고쳤어요.\n");
  // The first output moves from 39602 to 39700 and keeps its host; the second is sent back
  // unchanged.
  second.insert_or_assign("outputs", parsed(R"([{"host":"localhost","port":39700},{"port":39603}])"));
  EXPECT_EQ(json::to_compact(saved_actor(2)), json::to_compact(expected));
  expect_ok({"actors", "set", "2", "--host", ""}, "2번 액터를 고쳤어요.\n");
  second.insert_or_assign("outputs", parsed(R"([{"port":39700},{"port":39603}])"));
  EXPECT_EQ(json::to_compact(saved_actor(2)), json::to_compact(expected));
  expect_ok({"actors", "set", "2", "--host", " 127.0.0.2 "}, "2번 액터를 고쳤어요.\n");
  // The client appends a new host after the port, yet host comes first here, because saved_actor()
  // writes the actor out from the loaded structure and not in the order that was sent. The spaces
  // around the address are gone.
  second.insert_or_assign("outputs", parsed(R"([{"host":"127.0.0.2","port":39700},{"port":39603}])"));
  EXPECT_EQ(json::to_compact(saved_actor(2)), json::to_compact(expected));

  // No option: the empty object, nothing changes.
  const std::string before = slurp_file(scene_path());
  expect_ok({"actors", "set", "2"}, "2번 액터를 고쳤어요.\n");
  // Compared as bytes, so even a rewrite that changed nothing but the layout would fail.
  EXPECT_EQ(slurp_file(scene_path()), before);

  // The instance takes a subject name only where the body has a name key: the merge patch may
  // not add keys. After "none" the whole body is new.
  expect_failed({"actors", "set", "2", "--body", "vicon:0:Sub A"}, 1,
                "'body.name' 항목은 없어요. (VALIDATION_ERROR)\n");
  expect_ok({"actors", "set", "2", "--body", " none "}, "2번 액터를 고쳤어요.\n");
  // The body is now null, which is what lets the next command supply one with a name key.
  second.insert_or_assign("body", nullptr);
  EXPECT_EQ(json::to_compact(saved_actor(2)), json::to_compact(expected));

  // Several at once; what the scene checks say about the actor goes to standard error.
  const std::vector<std::string> many = {
      "actors", "set",       "2",    "--enabled",    "on",  "--body",      "vicon:0:Sub A", "--face",
      " 5 ",    "--fingers", "none", "--finger-amp", "1.5", "--thumb-amp", "0.25",          "--face-amp",
      "2",      "--model",   ""};
  // An empty --model is stored as empty text, while none for --fingers clears the value to null,
  // as the expectations below show.
  ProgramRun r = run(many);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2번 액터를 고쳤어요.\n");
  second.insert_or_assign("enabled", true);
  second.insert_or_assign("body", parsed(R"({"backend":"vicon","id":0,"name":"Sub A"})"));
  second.insert_or_assign("face", 5);
  second.insert_or_assign("fingers", nullptr);
  second.insert_or_assign("finger_model", "");
  second.insert_or_assign("finger_amplify", 1.5);
  second.insert_or_assign("thumb_amplify", 0.25);
  second.insert_or_assign("face_amplify", 2.0);
  EXPECT_EQ(json::to_compact(saved_actor(2)), json::to_compact(expected));
  // The same change is sent again in JSON mode. The answer lists as data what the plain run
  // printed to standard error, so that text can be rebuilt from it and compared.
  std::vector<std::string> json_many = many;
  json_many.insert(json_many.begin(), "--json");
  ProgramRun again = run(json_many);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  const json::Value answer = envelope_of(again);
  // The actor already existed, so the answer says that it was changed and not created.
  EXPECT_EQ(compact_at(answer, {"data", "created"}), "false");
  std::string issues;
  // Warnings come first and as they are, then the issues with their prefix. The text is compared
  // as a whole, so this order has to match what the client prints.
  for (const json::Value& w : *json_at(answer, {"data", "warnings"})->if_array()) issues += *w.if_string() + "\n";
  for (const json::Value& i : *json_at(answer, {"data", "issues"})->if_array()) {
    issues += "확인할 점: " + *i.if_object()->find("message")->if_string() + "\n";
  }
  EXPECT_EQ(r.err, issues);

  // Actor 1 never changed.
  EXPECT_EQ(json::to_compact(saved_actor(1)), json::to_compact(first));

  // Options the client refuses: status 1, nothing sent, the file untouched.
  const std::string unchanged = slurp_file(scene_path());
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--face", "NONE"}, "--face는 숫자나 none이어야 해요.\n"},
      {{"--fingers", "1.5"}, "--fingers는 숫자나 none이어야 해요.\n"},
      {{"--body", "chingmu"}, "--body는 chingmu:1 꼴이어야 해요.\n"},
      {{"--body", "chingmu:-1"}, "--body는 chingmu:1 꼴이어야 해요.\n"},
  };
  // Run in both modes because a refusal by the client itself stays plain text on standard error
  // even with --json. Only a refusal that comes from the instance arrives as an envelope.
  for (const auto& [options, err] : refused) {
    std::vector<std::string> args = {"actors", "set", "2"};
    args.insert(args.end(), options.begin(), options.end());
    expect_failed(args, 1, err);
    args.insert(args.begin(), "--json");
    expect_failed(args, 1, err);
  }
  // A number --thumb-amp cannot take is a command-line error (status 2), as for the other
  // amplifications (CliActorSetBody has its words).
  for (const bool json_mode : {false, true}) {
    // --port 1 is a value that parses, but it must not be applied when another option on the same
    // command line is refused; the file comparison after the loop covers that.
    std::vector<std::string> args = {"actors", "set", "2", "--thumb-amp", "abc", "--port", "1"};
    if (json_mode) args.insert(args.begin(), "--json");
    EXPECT_EQ(run(args).status, 2);
  }
  EXPECT_EQ(slurp_file(scene_path()), unchanged);
}

// Values the instance refuses where they are set: status 1 with its reason, the scene file as it was.
TEST_F(CliActorsProgram, ValuesThatCannotWorkAreRefusedWithTheReason) {
  start();
  const std::string unchanged = slurp_file(scene_path());
  // 200 syllables of three UTF-8 bytes each make a name of 600 bytes. The message quotes only its
  // beginning, cut between characters and closed with an ellipsis.
  std::string hangul;
  for (int i = 0; i < 200; ++i) hangul += "가";
  const std::string too_long = "의 이름이 너무 길어서 녹화 파일을 만들 수 없어요 (VALIDATION_ERROR)\n";
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--name", hangul}, "액터 '가가가가가가가가가가가가가가가가가가가가가가가가…'" + too_long},
      {{"--name", std::string(5000, 'n')}, "액터 'nnnnnnnnnnnnnnnnnnnnnnnn…'" + too_long},
      {{"--port", "0"}, "출력 포트는 1부터 65535 사이로 적어 주세요. (VALIDATION_ERROR)\n"},
      {{"--host", "999.999.1.1"},
       "출력 주소 '999.999.1.1'은(는) 쓸 수 없는 주소예요. IP 주소(예: 192.168.0.10)나 컴퓨터 이름을 적어 주세요. "
       "(VALIDATION_ERROR)\n"},
  };
  for (const auto& [options, err] : refused) {
    std::vector<std::string> args = {"actors", "set", "2"};
    args.insert(args.end(), options.begin(), options.end());
    expect_failed(args, 1, err);
    // Compared inside the loop, so a refusal that wrote to the file anyway is caught at its own
    // case.
    EXPECT_EQ(slurp_file(scene_path()), unchanged);
  }
  expect_ok({"actors", "set", "2", "--name", "  가수  "}, "2번 액터를 고쳤어요.\n");
  // Outer spaces are not part of a name: "  가수  " is stored as "가수".
  EXPECT_EQ(*saved_actor(2).if_object()->find("name")->if_string(), "가수");
}

// No JSON number carries nan, an infinity or a number beyond the 32-bit range: every float the
// client sends is refused while the command line is read, before anything is sent, so a stored
// amplification is never replaced by its default or cleared.
TEST_F(CliActorsProgram, FloatsNoJsonNumberCarriesAreRefusedBeforeAnythingIsSent) {
  start();
  expect_ok({"actors", "set", "2", "--face-amp", "2", "--finger-amp", "1.5", "--thumb-amp", "0.25"},
            "2번 액터를 고쳤어요.\n");
  // Taken after the three amplifications were given known values, so one that got cleared or
  // replaced would change these bytes.
  const std::string stored = slurp_file(scene_path());
  for (const std::string value : {"inf", "nan", "1e39", "-Infinity", "-3.5e38", "1e300"}) {
    SCOPED_TRACE(value);
    // Every number option says the same: not finite, or finite but beyond what a 32-bit float holds.
    const bool beyond = value == "1e39" || value == "-3.5e38" || value == "1e300";
    // Begins with the quote that closes the option's name, because the expected line is put
    // together as value, shown and then why: "... for '--to <TO>': ...".
    const std::string why = beyond ? std::string("': ") + std::string(kBeyondFloat) : "': 유한한 수여야 해요";
    // The = form and the bare -- keep a value with a leading minus, such as -Infinity, from being
    // read as another option. The playback and diag commands are refused for the number alone, so
    // the test needs no open take and no capture.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"actors", "set", "2", "--face-amp=" + value}, "--face-amp <FACE_AMP>"},
        {{"actors", "set", "2", "--finger-amp=" + value}, "--finger-amp <FINGER_AMP>"},
        {{"actors", "set", "2", "--thumb-amp=" + value}, "--thumb-amp <THUMB_AMP>"},
        {{"--json", "actors", "set", "2", "--thumb-amp=" + value}, "--thumb-amp <THUMB_AMP>"},
        {{"playback", "speed", "--", value}, "<SPEED>"},
        {{"playback", "seek", "--", value}, "<MS>"},
        {{"playback", "loop", "on", "--to=" + value}, "--to <TO>"},
        {{"diag", "capture", "--port", "1", "--seconds=" + value}, "--seconds <SECONDS>"},
    };
    for (const auto& [args, shown] : refused) {
      const ProgramRun r = run(args);
      EXPECT_EQ(r.status, 2) << args[1];
      EXPECT_EQ(r.out, "");
      // The first line is compared without its newline; what follows it is not looked at.
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "error: invalid value '" + value + "' for '" + shown + why);
    }
  }
  EXPECT_EQ(slurp_file(scene_path()), stored);
  // 0x1p200 is a hexadecimal number that strtod would read, and one too large for a 32-bit float.
  // It is reported as a malformed literal and not as out of range, so the spelling is judged
  // before the size.
  for (const std::string value : {"x", "0x1p200"}) {
    const ProgramRun r = run({"actors", "set", "2", "--thumb-amp", value});
    EXPECT_EQ(r.status, 2) << value;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "error: invalid value '" + value + "' for '--thumb-amp <THUMB_AMP>': invalid float literal");
  }
  // What a 32-bit float holds still goes through.
  expect_ok({"actors", "set", "2", "--face-amp", "3.4e38", "--thumb-amp=-0.5"}, "2번 액터를 고쳤어요.\n");
  // -0.5 and 1.5 are exact in binary, so their saved text has no extra digits. The finger value
  // was not named in the last command and keeps what was set at the start.
  EXPECT_EQ(compact_at(saved_actor(2), {"thumb_amplify"}), "-0.5");
  EXPECT_EQ(compact_at(saved_actor(2), {"finger_amplify"}), "1.5");
}

// Setting an id that no actor has creates the actor. The steps build on each other: actor 3 must
// still be missing after both refusals, so that --allow-conflict is what creates it.
TEST_F(CliActorsProgram, NewActorsAndPortConflicts) {
  start();
  const std::string port = std::to_string(out.port);
  // The output of actor 1 again: refused, then allowed with its warning.
  expect_failed({"actors", "set", "3", "--port", port, "--host", "127.0.0.1"}, 1,
                "출력 포트가 다른 액터와 겹쳐요: " + port + " (액터 1) (PORT_CONFLICT)\n" +
                    R"({"collisions":[{"port":)" + port + R"(,"actor":1,"name":"Actor 1"}]})" + "\n");
  // A refused command must not leave a half-made actor behind.
  EXPECT_TRUE(saved_actor(3).is_null());
  ProgramRun r = run({"--json", "actors", "set", "3", "--port", port, "--host", "127.0.0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(compact_at(envelope_of(r), {"error", "code"}), R"("PORT_CONFLICT")");
  // The same options as before plus --allow-conflict. Standard error gets the warning that the
  // clash was allowed, followed by what the scene checks say about the same port.
  expect_ok({"actors", "set", "3", "--allow-conflict", "--port", port, "--host", "127.0.0.1"},
            "3번 액터를 만들었어요.\n",
            "포트 겹침을 허용했어요: " + port + " (액터 1). 받는 앱에서 아바타가 떨릴 수 있어요.\n" +
                "확인할 점: 포트 " + port + "을(를) 1번 액터도 쓰고 있어요\n");
  EXPECT_EQ(compact_at(saved_actor(3), {"outputs"}), R"([{"host":"127.0.0.1","port":)" + port + "}]");
  // No --name was given, so the new actor is named after its id.
  EXPECT_EQ(compact_at(saved_actor(3), {"name"}), R"("Actor 3")");

  // A new actor's output needs a port.
  expect_failed({"actors", "set", "4", "--host", "127.0.0.1"}, 1, "새 출력에는 --port가 필요해요.\n");
  // The client stopped for want of a port, so no actor was created.
  EXPECT_TRUE(saved_actor(4).is_null());

  r = run({"--json", "actors", "set", "4", "--port", "39800", "--name", "Json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const json::Value v = envelope_of(r);
  EXPECT_EQ(compact_at(v, {"ok"}), "true");
  EXPECT_EQ(compact_at(v, {"data", "created"}), "true");
  // Without --host the new output has no host key at all, rather than an empty or a null one.
  EXPECT_EQ(compact_at(v, {"data", "actor", "outputs"}), R"([{"port":39800}])");
  EXPECT_EQ(compact_at(saved_actor(4), {"name"}), R"("Json")");
}

// The status tells where a command was stopped: 2 for an argument that the command line cannot
// take, 1 for a request that the instance refuses.
TEST_F(CliActorsProgram, RemoveBadInputAndNoScene) {
  start();
  expect_ok({"actors", "rm", "2"}, "2번 액터를 지웠어요.\n");
  EXPECT_TRUE(saved_actor(2).is_null());
  // Removing an actor that is already gone is an error, not a silent success.
  expect_failed({"actors", "rm", "2"}, 1, "2번 액터가 열린 씬에 없어요. (ACTOR_NOT_FOUND)\n");
  ProgramRun r = run({"--json", "actors", "rm", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(compact_at(envelope_of(r), {"data"}), R"({"deleted":1})");
  EXPECT_TRUE(saved_actor(1).is_null());
  // With both actors removed the list prints a single placeholder line and no table header.
  expect_ok({"actors", "list"}, "  (없음)\n");

  // Ids that are no unsigned 32-bit number never reach the instance.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"actors", "get", "abc"}, "error: invalid value 'abc' for '<ID>': invalid digit found in string\n"},
      {{"actors", "rm", "--", "-1"}, "error: invalid value '-1' for '<ID>': -1 is not in 0..=4294967295\n"},
      {{"actors", "set", "4294967296"},
       "error: invalid value '4294967296' for '<ID>': 4294967296 is not in 0..=4294967295\n"},
      {{"actors", "set", "1", "--port", "70000"},
       "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535\n"},
      {{"actors", "set", "1", "--enabled", "y"}, "error: invalid value 'y' for '--enabled <ENABLED>': on 또는 off\n"},
  };
  // Just the beginning of standard error is compared. In the case of -1, the -- ahead of it makes
  // it a positional value, so it is refused for its range and not as an unknown option.
  for (const auto& [args, first_line] : bad) {
    r = run(args);
    EXPECT_EQ(r.status, 2) << first_line;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(first_line)) << r.err;
  }

  // Closing the scene leaves the instance running, so the commands below still reach it and are
  // refused with NO_SCENE_OPEN instead of a connection error.
  expect_ok({"scenes", "close"}, "씬을 닫았어요.\n");
  const std::string no_scene = "열린 씬이 없어요. 먼저 씬을 열어 주세요. (NO_SCENE_OPEN)\n";
  expect_failed({"actors", "list"}, 1, no_scene);
  expect_failed({"actors", "get", "1"}, 1, no_scene);
  expect_failed({"actors", "rm", "1"}, 1, no_scene);
  // The lookup's refusal only means no outputs yet; the change itself is refused.
  expect_failed({"actors", "set", "1", "--port", "5"}, 1, no_scene);
}

// A scene file written by hand with two actors of one id opens; the command line acts on neither
// of them by that id, and no take of them starts, each saying why. The file keeps both.
TEST_F(CliActorsProgram, AnIdTwoActorsHoldIsNoOnes) {
  // The file is changed before start(), so the instance meets the shared id when it opens the
  // scene.
  auto scene = core::scene_load(scene_path());
  ASSERT_TRUE(scene);
  // A copy of the second actor, so it keeps id 2. Its own name lets the messages tell the two
  // apart, and its own port keeps a port conflict from being the reason for a refusal.
  core::Actor third = scene->actors[1];
  third.name = "셋째";
  third.outputs = {core::OutputTarget{std::nullopt, 39604}};
  scene->actors.push_back(third);
  ASSERT_TRUE(core::scene_save(scene_path(), *scene));
  // Taken before the start, so the later comparison also covers the opening itself: the instance
  // must not renumber or drop one of the two.
  const std::string file = slurp_file(scene_path());
  start();
  // One text for rm, get and set: it names both holders of the id, since the id alone does not say
  // which actor is meant.
  const std::string which =
      "액터 id 2이(가) 겹쳐요: '무대 배우', '셋째'. 어느 액터인지 알 수 없어요. 씬에서 한 액터의 id를 바꿔 주세요. "
      "(VALIDATION_ERROR)\n";
  expect_failed({"actors", "rm", "2"}, 1, which);
  expect_failed({"actors", "get", "2"}, 1, which);
  expect_failed({"actors", "set", "2", "--face-amp", "2"}, 1, which);
  // Both are switched off, yet the shared id is what the take is refused for.
  const ProgramRun r = run({"record", "start", "--actors", "2"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("액터 id 2이(가) 겹쳐요: '무대 배우', '셋째'. 두 액터의 테이크가 한 파일에 겹치니"),
            std::string::npos)
      << r.err;
  // Has to come before actor 1 is removed, because that removal is a real change to the file.
  EXPECT_EQ(slurp_file(scene_path()), file);
  // The actor of its own id is acted on as ever.
  expect_ok({"actors", "rm", "1"}, "1번 액터를 지웠어요.\n");
  EXPECT_TRUE(saved_actor(1).is_null());
}

// start() is not called here, so a command that gets as far as connecting fails with status 2.
TEST_F(CliActorsProgram, NoInstanceIsStatusTwoButOptionErrorsComeFirst) {
  // Nothing listens on the settings' port.
  ProgramRun r = run({"actors", "set", "1", "--port", "5"});
  // --port needs the current outputs, so the lookup is the first request and the one that fails.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("에 연결하지 못했어요"), std::string::npos) << r.err;
  // One line means that the failure is reported once: after the failed lookup the change is not
  // attempted with a message of its own.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  r = run({"--json", "actors", "list"});
  EXPECT_EQ(r.status, 2);
  // With no answer from an instance there is no envelope to print, so even in JSON mode standard
  // output stays empty and the message is plain text.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("에 연결하지 못했어요"), std::string::npos) << r.err;
  // The bad --body is found before a connection is tried, so the status is 1 and not 2, although
  // --port would need the instance.
  expect_failed({"actors", "set", "1", "--body", "x", "--port", "5"}, 1, "--body는 chingmu:1 꼴이어야 해요.\n");
}

}  // namespace
}  // namespace plimo::app::test
