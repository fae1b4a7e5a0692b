// The command table and its argument rules: each type's accepted and refused JSON with the exact
// texts, the reading order, camel-case keys, optional arguments, state, and how calls are run
// and answered.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "plimo/app/commands/dispatch.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::app::commands {
namespace {

using namespace std::chrono_literals;

// Makes a JSON payload from test text; the false says it is not a bytes payload. Text that does
// not parse fails the test, and a null value takes its place.
Payload payload(std::string_view text) {
  auto v = base::json::parse(text);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(v) << text;
  return Payload{false, v ? std::move(*v) : base::json::Value()};
}

// Runs the argument reader alone, without dispatcher or threads. The command has to be in the
// table, since the entry is dereferenced right after the check.
base::Result<std::vector<ArgValue>, std::string> read(std::string_view command, std::string_view args) {
  const CommandSpec* spec = find_command(command);
  EXPECT_NE(spec, nullptr) << command;
  return read_args(*spec, payload(args));
}

// One row of the refusal table: the command, its arguments as JSON, and the whole error text
// expected.
struct Refusal {
  const char* command;
  const char* args;
  const char* text;
};

// Pins the full texts, so a change of wording, key name or reading order shows up here. Plain
// values are repeated as JSON, strings with their quotes, while objects and arrays are named by a
// word.
TEST(CommandArgs, RefusedArgumentsAnswerTheExactText) {
  // Several rows sit just past a limit: 4294967296 is one above the largest 32-bit number, and
  // 18446744073709551616 one above the largest 64-bit number, so it is held as a double and shown
  // as 1.8446744073709552e+19. The value 1e39 is beyond a 32-bit float, whose largest is about
  // 3.4e38. The scene_rename row gives "new" first in the JSON and is still refused for "old",
  // because the table sets the order.
  const Refusal cases[] = {
      {"monitor_start", R"({"port":70000})",
       "invalid args `port` for command `monitor_start`: port는 0에서 65535 사이의 정수여야 해요 (받은 값: 70000)."},
      {"monitor_start", R"({"port":-1})",
       "invalid args `port` for command `monitor_start`: port는 0에서 65535 사이의 정수여야 해요 (받은 값: -1)."},
      {"monitor_start", R"({"port":1.5})",
       "invalid args `port` for command `monitor_start`: port는 0에서 65535 사이의 정수여야 해요 (받은 값: 1.5)."},
      {"monitor_start", R"({"port":"9000"})",
       "invalid args `port` for command `monitor_start`: port는 0에서 65535 사이의 정수여야 해요 (받은 값: \"9000\")."},
      {"monitor_start", R"({"port":null})",
       "invalid args `port` for command `monitor_start`: port는 0에서 65535 사이의 정수여야 해요 (받은 값: null)."},
      {"monitor_start", R"({})",
       "invalid args `port` for command `monitor_start`: command monitor_start missing required key port"},
      {"rigwise_bones", R"({"actor":4294967296})",
       "invalid args `actor` for command `rigwise_bones`: actor는 0에서 4294967295 사이의 정수여야 해요 (받은 값: "
       "4294967296)."},
      {"logs_since", R"({"seq":-5})",
       "invalid args `seq` for command `logs_since`: seq는 0에서 18446744073709551615 사이의 정수여야 해요 (받은 값: "
       "-5)."},
      {"logs_since", R"({"seq":18446744073709551616})",
       "invalid args `seq` for command `logs_since`: seq는 0에서 18446744073709551615 사이의 정수여야 해요 (받은 값: "
       "1.8446744073709552e+19)."},
      {"scene_open", R"({"name":5})",
       "invalid args `name` for command `scene_open`: name는 문자열이어야 해요 (받은 값: 5)."},
      {"viewer_live", R"({"on":"true"})",
       "invalid args `on` for command `viewer_live`: on는 true나 false여야 해요 (받은 값: \"true\")."},
      {"viewer_live", R"({"on":1})",
       "invalid args `on` for command `viewer_live`: on는 true나 false여야 해요 (받은 값: 1)."},
      {"facecal_start", R"({"seconds":"30"})",
       "invalid args `seconds` for command `facecal_start`: seconds는 수여야 해요 (받은 값: \"30\")."},
      {"rigwise_size_fit_start", R"({"actor":1,"seconds":"3"})",
       "invalid args `seconds` for command `rigwise_size_fit_start`: seconds는 수여야 해요 (받은 값: \"3\")."},
      // A number that is not finite (null, as a page writes it) or no 32-bit float holds is said
      // as the local API says it, naming the value.
      {"facecal_start", R"({"seconds":null})",
       "invalid args `seconds` for command `facecal_start`: seconds는 유한한 수여야 해요."},
      {"recording_start", R"({"name":"t","actors":[],"fps":1e39})",
       "invalid args `fps` for command `recording_start`: fps는 -3.4e38에서 3.4e38 사이여야 해요."},
      {"scene_set", R"({"scene":{"name":"s","actors":[{"id":1,"name":"a","face_amplify":null}]}})",
       "invalid args `scene` for command `scene_set`: face_amplify는 유한한 수여야 해요."},
      {"scene_set", R"({"scene":{"name":"s","actors":[{"id":1,"name":"a","finger_amplify":-1e39}]}})",
       "invalid args `scene` for command `scene_set`: finger_amplify는 -3.4e38에서 3.4e38 사이여야 해요."},
      {"settings_set", R"({"settings":{"recording":{"fps":null}}})",
       "invalid args `settings` for command `settings_set`: fps는 유한한 수여야 해요."},
      {"export_fbx", R"({"path":"a.fbx","character":5})",
       "invalid args `character` for command `export_fbx`: character는 문자열이어야 해요 (받은 값: 5)."},
      {"pick_file", R"({"name":"x","extensions":"fbx"})",
       "invalid args `extensions` for command `pick_file`: extensions는 배열이어야 해요 (받은 값: \"fbx\")."},
      {"pick_file", R"({"name":"x","extensions":["fbx",2]})",
       "invalid args `extensions` for command `pick_file`: extensions는 문자열이어야 해요 (받은 값: 2)."},
      {"recording_start", R"({"name":"t","actors":[1,-1],"fps":30})",
       "invalid args `actors` for command `recording_start`: actors는 0에서 4294967295 사이의 정수여야 해요 (받은 값: "
       "-1)."},
      {"recording_start", R"({"name":"t","actors":{},"fps":30})",
       "invalid args `actors` for command `recording_start`: actors는 배열이어야 해요 (받은 값: 객체)."},
      {"actor_update", R"({"id":1,"patch":"name"})",
       "invalid args `patch` for command `actor_update`: patch는 JSON 객체여야 해요 (받은 값: \"name\")."},
      {"actor_update", R"({"id":1,"patch":{},"base":[1]})",
       "invalid args `base` for command `actor_update`: base는 JSON 객체여야 해요 (받은 값: 배열)."},
      {"settings_update", R"({"base":{}})",
       "invalid args `patch` for command `settings_update`: command settings_update missing required key patch"},
      // Reading stops at the first bad key in the table's order.
      {"take_curves", R"({})",
       "invalid args `path` for command `take_curves`: command take_curves missing required key path"},
      {"take_curves", R"({"path":"a.ptk","track":0,"channels":[],"max_points":10})",
       "invalid args `maxPoints` for command `take_curves`: command take_curves missing required key maxPoints"},
      {"facecam_register", R"({"track_id":1,"name":"a","slot":0})",
       "invalid args `trackId` for command `facecam_register`: command facecam_register missing required key trackId"},
      {"scene_rename", R"({"new":"b","old":1})",
       "invalid args `old` for command `scene_rename`: old는 문자열이어야 해요 (받은 값: 1)."},
      // Arguments that are no object: every key is missing.
      {"scene_create", R"(["a"])",
       "invalid args `name` for command `scene_create`: command scene_create missing required key name"},
      {"scene_create", R"("a")",
       "invalid args `name` for command `scene_create`: command scene_create missing required key name"},
  };
  for (const Refusal& c : cases) {
    auto got = read(c.command, c.args);
    // ASSERT here, because an accepted result has no error text to read in the next line.
    ASSERT_FALSE(got) << c.command << " " << c.args;
    EXPECT_EQ(got.error(), c.text) << c.args;
  }
}

// Checks the type and position in which values arrive, as the commands take them by index with
// std::get.
TEST(CommandArgs, AcceptedArgumentsAreReadAsTheirTypes) {
  // The highest port passes, and the unknown key "extra" is ignored.
  auto port = read("monitor_start", R"({"port":65535,"extra":[1,2]})");
  ASSERT_TRUE(port);
  // A port arrives as a 64-bit number; narrowing it is left to the command.
  EXPECT_EQ(std::get<std::uint64_t>(port->at(0)), 65535u);
  // The reader lets 0 through, since its range starts there. Refusing port 0 is the command's own
  // rule.
  auto zero = read("monitor_start", R"({"port":0})");
  ASSERT_TRUE(zero);

  // Uses both ends of the 32-bit range as actor ids, and a whole number for fps, which has to
  // arrive as a float.
  auto rec = read("recording_start", R"({"name":"t","actors":[0,4294967295],"fps":30})");
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(std::get<float>(rec->at(2)), 30.0f);
  EXPECT_EQ(std::get<std::vector<std::uint32_t>>(rec->at(1)), (std::vector<std::uint32_t>{0, 4294967295u}));

  // The largest 64-bit number must arrive unchanged. A detour through a double would round it up
  // to 18446744073709551616.
  auto seq = read("logs_since", R"({"seq":18446744073709551615})");
  ASSERT_TRUE(seq);
  EXPECT_EQ(std::get<std::uint64_t>(seq->at(0)), 18446744073709551615ull);

  // Optional arguments: missing or null are none; a value is read.
  for (const char* args : {R"({"path":"a.fbx"})", R"({"path":"a.fbx","character":null})"}) {
    auto fbx = read("export_fbx", args);
    ASSERT_TRUE(fbx) << args;
    // monostate is how an omitted argument is held; optional_text turns it into nullopt.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(fbx->at(1))) << args;
  }
  auto fbx = read("export_fbx", R"({"path":"a.fbx","character":"hero.fbx"})");
  ASSERT_TRUE(fbx);
  EXPECT_EQ(std::get<std::string>(fbx->at(1)), "hero.fbx");
  // Both optional arguments keep their positions when left out, so later indexes do not shift.
  auto fit = read("rigwise_size_fit_start", R"({"actor":2})");
  ASSERT_TRUE(fit);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(fit->at(1)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(fit->at(2)));
  // An optional argument of a call whose arguments are no object is none.
  const CommandSpec* skip = find_command("update_skip");
  ASSERT_NE(skip, nullptr);
  // An array would be refused for a required key, as the scene_create rows show; here the one
  // argument is optional, so the read succeeds.
  auto none = read_args(*skip, payload("[]"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none->at(0)));

  // Camel-case keys are the ones read.
  auto curves = read("take_curves", R"({"path":"a.ptk","track":1,"channels":["hips.x"],"maxPoints":10})");
  ASSERT_TRUE(curves) << curves.error();
  // The reader looks for "maxPoints"; the refusal table shows that "max_points" counts as missing.
  EXPECT_EQ(std::get<std::uint64_t>(curves->at(3)), 10u);

  // The player command is tagged by `cmd` inside the argument `cmd`.
  auto cmd = read("player_cmd", R"({"cmd":{"cmd":"seek","ms":150}})");
  ASSERT_TRUE(cmd) << cmd.error();
  // The index is the position in the variant, counted from 0, so reordering its alternatives
  // breaks this check.
  EXPECT_EQ(std::get<views::PlayerCmdDto>(cmd->at(0)).index(), 2u);
  // An unknown tag is refused while reading, before a command could see it.
  EXPECT_FALSE(read("player_cmd", R"({"cmd":{"cmd":"rewind"}})"));
}

// The page's whole scene is judged as every whole-scene write is, and kept as written for the
// command, which knows the name the scene is open under.
TEST(CommandArgs, TheSceneArgumentIsReadByTheSceneReader) {
  // A name and an empty actor list are enough for a scene to be accepted.
  auto scene = read("scene_set", R"({"scene":{"name":"Stage","actors":[]}})");
  ASSERT_TRUE(scene) << scene.error();
  // Compared as compact text, which also proves that the keys keep their order and that no
  // defaults were added.
  EXPECT_EQ(base::json::to_compact(std::get<base::json::Value>(scene->at(0))), R"({"name":"Stage","actors":[]})");
  // Pairs of arguments and the reason alone; the common start of the text is added in the loop. In
  // the third case "actors" is missing as well, yet the text names the unknown "Actors", so that
  // complaint comes first and keys are compared by case.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"scene":{"name":5,"actors":[]}})", "scene.name는 문자열이어야 해요 (받은 값: 5)."},
      {R"({"scene":{"name":"Stage"}})", "'scene.actors' 항목이 있어야 해요."},
      {R"({"scene":{"Actors":[]}})", "'scene.Actors' 항목은 없어요."},
      {R"({"scene":[]})", "scene는 JSON 객체여야 해요 (받은 값: 배열)."},
  };
  for (const auto& [args, reason] : bad) {
    auto refused = read("scene_set", args);
    ASSERT_FALSE(refused) << args;
    EXPECT_EQ(refused.error(), "invalid args `scene` for command `scene_set`: " + reason) << args;
  }
}

// A bytes payload has no keys to look up, so the text differs from that of a missing key, though
// it names the same first argument.
TEST(CommandArgs, ABytesPayloadIsRefusedForTheFirstRequiredKey) {
  const CommandSpec* spec = find_command("scene_open");
  ASSERT_NE(spec, nullptr);
  // The flag marks the payload as bytes; the value beside it is left empty.
  auto got = read_args(*spec, Payload{true, {}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "invalid args `name` for command `scene_open`: command scene_open expected a value for key name but the "
            "IPC call used a bytes payload");
}

// Checks the lookup with near misses, then walks the table to make sure that names are unique and
// can be found.
TEST(CommandTable, NamesMatchOnlyWhole) {
  EXPECT_NE(find_command("scene_open"), nullptr);
  // Differ from real names by case, by a space at either end, or by a letter too few or too many;
  // the last two are empty text and a lone first letter.
  for (const char* near : {"Scene_open", "scene_open ", "scene_ope", " scene_open", "scene_openx", "", "s"}) {
    EXPECT_EQ(find_command(near), nullptr) << near;
  }
  std::set<std::string_view> names;
  for (const CommandSpec& c : command_table()) {
    // insert reports false in second for a name already in the set, which catches duplicates.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    // With the next check this fixes name lengths at 8 to 25 characters; a new command outside
    // that range fails here.
    EXPECT_GE(c.name.size(), 8u) << c.name;
    EXPECT_LE(c.name.size(), 25u) << c.name;
    // Compares addresses, so the lookup must return the table's own entry and not a copy or a
    // namesake.
    EXPECT_EQ(find_command(c.name), &c);
  }
  // Adding or removing a command changes this count and has to be matched here.
  EXPECT_EQ(names.size(), 93u);
  // Fixes how a command is run: Task for work that may wait, AtOnce for the commands that run in
  // order on one thread.
  EXPECT_EQ(find_command("scene_open")->runs, Runs::Task);
  EXPECT_EQ(find_command("scene_close")->runs, Runs::Task);
  EXPECT_EQ(find_command("workspace_get")->runs, Runs::AtOnce);
  // Ending and saving a take can take minutes: a command that waits for it must not hold up the
  // commands that run one after another.
  for (const char* waits : {"scene_open", "scene_switch", "scene_close", "recording_stop", "import_legacy"}) {
    EXPECT_EQ(find_command(waits)->runs, Runs::Task) << waits;
  }
}

// What a call's callback received: whether it succeeded, and the JSON or error text.
struct Answer {
  bool ok = false;
  std::string text;
};

// Holds a whole dispatcher with no scene open, built anew for each test. The members depend on the
// order they are declared in: the registry refers to the state, the dispatcher to registry and
// runner, and destruction runs in reverse, so a user goes before what it uses.
class DispatchTest : public ::testing::Test {
 protected:
  // Dispatches one call and gives a future for its answer. If matched is given, it receives
  // dispatch's return value, which tells whether the name was known.
  std::future<Answer> call(std::string name, std::string_view args, bool* matched = nullptr) {
    // Shared, because the callback may run on another thread after this function has returned and
    // must still find the promise.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    Invocation inv{std::move(name), payload(args), [promise, count](bool ok, std::string text) {
                     // fetch_add gives the count before adding, so the first answer sees 0 and
                     // fills the promise. A second one is reported as a test failure; setting the
                     // promise again would throw instead.
                     if (count->fetch_add(1) == 0)
                       promise->set_value(Answer{ok, std::move(text)});
                     else
                       ADD_FAILURE() << "answered twice";
                   }};
    const bool m = dispatcher.dispatch(std::move(inv));
    if (matched != nullptr) *matched = m;
    return promise->get_future();
  }
  // Takes the future by value, so a named one has to be moved in. The 60 seconds are a limit for
  // slow machines, not an expected duration.
  Answer wait(std::future<Answer> f) {
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }

  AppState state;
  Registry registry{state};
  CommandRunner runner{2};
  Dispatcher dispatcher{registry, runner};
};

// An unknown name is reported by the return value of dispatch, so no answer is awaited here.
TEST_F(DispatchTest, AnUnknownNameIsNotDispatched) {
  // Starts as true, so the check below passes only if dispatch really returned false.
  bool matched = true;
  auto f = call("Scene_open", "{}", &matched);
  EXPECT_FALSE(matched);
  EXPECT_EQ(not_found_text("Scene_open"), "Command Scene_open not found");
}

// The fixture registers neither an API server nor an updater, so both commands must fail with a
// text that names the missing field, `api` or `u`.
TEST_F(DispatchTest, StateThatIsNotRegisteredIsNamed) {
  Answer a = wait(call("api_status", "{}"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text,
            "state not managed for field `api` on command `api_status`. You must call `.manage()` before using this "
            "command");
  Answer u = wait(call("update_status", "{}"));
  EXPECT_EQ(u.text,
            "state not managed for field `u` on command `update_status`. You must call `.manage()` before using this "
            "command");
}

// A bad argument does not make the name unknown: dispatch still returns true, and the error
// arrives through the callback as other answers do.
TEST_F(DispatchTest, ATaskAnswersItsArgumentErrorAfterTheDispatch) {
  bool matched = false;
  Answer a = wait(call("scene_open", "{}", &matched));
  EXPECT_TRUE(matched);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "invalid args `name` for command `scene_open`: command scene_open missing required key name");
}

TEST_F(DispatchTest, AnArgumentErrorStopsTheCommandBeforeItRuns) {
  Answer bad = wait(call("monitor_start", R"({"port":70000})"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(
      bad.text,
      "invalid args `port` for command `monitor_start`: port는 0에서 65535 사이의 정수여야 해요 (받은 값: 70000).");
  // An empty monitor proves that the command body did not run: the refusal came from the reader.
  EXPECT_FALSE(state.monitor.has_value());
}

// Sends 20 calls without waiting in between and records in the callbacks the order and the thread
// in which they were answered.
TEST_F(DispatchTest, AtOnceCommandsRunInOrderOnOneThreadThatIsNotTheCaller) {
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::promise<void> done;
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the test waits for the last answer before those variables go
    // away.
    Invocation inv{"workspace_get", payload("{}"), [&, i](bool ok, std::string text) {
                     EXPECT_FALSE(ok);
                     // With no scene open each call fails with the same text, which is enough
                     // here: the test is about order and thread, not about the result.
                     EXPECT_EQ(text, "열린 씬이 없습니다.");
                     std::lock_guard lock(mu);
                     order.push_back(i);
                     threads.insert(std::this_thread::get_id());
                     // The call that completes the count releases the waiting test, so set_value
                     // runs once.
                     if (order.size() == kCalls) done.set_value();
                   }};
    ASSERT_TRUE(dispatcher.dispatch(std::move(inv)));
  }
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  std::lock_guard lock(mu);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  // One thread id for all 20 calls, and the next check makes sure that it is not the test's own.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// The dialog's answer comes later from the window's loop: the pick holds no command thread while
// it is open, and a path that needs escaping arrives as a JSON string.
TEST_F(DispatchTest, PicksAnswerTheDialogsPathOrNullWithoutHoldingAThread) {
  // Keeps a request together with its callback, so the test can play the dialog and answer when it
  // chooses.
  struct Seen {
    platform::PickRequest request;
    Registry::PickDone done;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::condition_variable cv;
  // This picker stores the request and returns without answering, as a dialog still open would. It
  // may run on another thread than the test, hence the mutex and the condition variable.
  registry.set_picker([&](platform::PickRequest request, Registry::PickDone done) {
    std::lock_guard lock(mu);
    seen.push_back({std::move(request), std::move(done)});
    cv.notify_all();
  });
  // Left unanswered on purpose, together with the folder pick below, while another command is run.
  auto file = call("pick_file", R"({"name":"FBX 파일","extensions":["fbx","glb"],"title":"캐릭터 파일 고르기"})");
  auto folder = call("pick_folder", "{}");
  // Two open dialogs and the command thread still answers.
  EXPECT_EQ(wait(call("rigwise_defaults", "{}")).ok, true);
  {
    std::unique_lock lock(mu);
    // The predicate covers requests that arrived before the wait began, for which no further
    // notification would come.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return seen.size() == 2; }));
  }
  // The two requests may arrive in either order, so they are told apart by the folder flag. The
  // references stay valid because the vector does not grow afterwards, as the last check confirms.
  const Seen& f = seen[0].request.folder ? seen[1] : seen[0];
  const Seen& d = seen[0].request.folder ? seen[0] : seen[1];
  EXPECT_EQ(f.request.filter_name, "FBX 파일");
  EXPECT_EQ(f.request.extensions, (std::vector<std::string>{"fbx", "glb"}));
  // Every dialog says what is picked: the page's title, else words of its own.
  EXPECT_EQ(f.request.title, "캐릭터 파일 고르기");
  EXPECT_TRUE(d.request.folder);
  // The call gave no title, so this is the default one.
  EXPECT_EQ(d.request.title, "폴더 고르기");
  // A wait of zero looks without blocking: the pick must still be open before its callback is
  // used.
  EXPECT_EQ(file.wait_for(0s), std::future_status::timeout);
  // The path holds quotes and a backslash, which have to be escaped in the JSON answer, while the
  // Korean letters come through unchanged.
  f.done(std::string("/tmp/a \"b\"\\c/캐릭터.fbx"));
  // No path means the dialog was cancelled, which counts as success with null.
  d.done(std::nullopt);
  const Answer fa = wait(std::move(file));
  EXPECT_TRUE(fa.ok);
  EXPECT_EQ(fa.text, R"("/tmp/a \"b\"\\c/캐릭터.fbx")");
  const Answer da = wait(std::move(folder));
  EXPECT_TRUE(da.ok);
  EXPECT_EQ(da.text, "null");
  // Bad arguments never reach the dialog.
  const Answer bad = wait(call("pick_file", R"({"name":"x"})"));
  EXPECT_FALSE(bad.ok);
  std::lock_guard lock(mu);
  // Still the two requests from before, so the refused call did not reach the picker.
  EXPECT_EQ(seen.size(), 2u);
}

// The browser bridge has no native dialog: a pick answers as cancelled.
TEST_F(DispatchTest, PicksWithoutADialogAnswerNull) {
  // No picker is set in this test. Both commands get the same arguments; pick_folder succeeds with
  // them too.
  for (const char* name : {"pick_file", "pick_folder"}) {
    const Answer a = wait(call(name, R"({"name":"x","extensions":[]})"));
    EXPECT_TRUE(a.ok) << name;
    EXPECT_EQ(a.text, "null") << name;
  }
}

}  // namespace
}  // namespace plimo::app::commands
