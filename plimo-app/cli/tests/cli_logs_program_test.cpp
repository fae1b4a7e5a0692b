// `plimo logs` (with --clear and --follow) and `plimo events` against a real `plimo headless`.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "plimo/app/api/client.hpp"
#include "plimo/app/testsupport/cli_program_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = base::json;
using testsupport::slurp;
using testsupport::wait_until;

// What a log entry looks like in Seoul, worked out with the C library (+9 h, no daylight saving).
std::string seoul_line(const json::Value& entry) {
  // The entry must hold an unsigned at and string level, target and message: the lookups are
  // dereferenced unchecked.
  const std::uint64_t secs = *json_at(entry, {"at"})->if_uint();
  // Shifting the seconds first lets gmtime_r give Seoul's wall clock whatever zone the test
  // process itself runs in. For example 1709791509 is 06:05:09 UTC and comes out as 03-07
  // 15:05:09.
  const std::time_t t = static_cast<std::time_t>(secs + 9 * 3600);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%m-%d %H:%M:%S", &tm);
  std::string level = *json_at(entry, {"level"})->if_string();
  // Passing a negative char to toupper is undefined, hence the unsigned char step.
  for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Pads to five columns and never cuts: "info" becomes "INFO " and, with the separator, shows two
  // spaces before the target, while "ERROR" shows one.
  level.resize(std::max<std::size_t>(level.size(), 5), ' ');
  return std::string(when) + " " + level + " " + *json_at(entry, {"target"})->if_string() + ": " +
         *json_at(entry, {"message"})->if_string();
}

class CliLogsProgram : public CliProgramTest {
 protected:
  void SetUp() override {
    CliProgramTest::SetUp();
    run_env = {{"TZ", "Asia/Seoul"}};
    // Open to others, so the instance narrows it and logs a warning.
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // An empty string means the instance started. A failure here is fatal in SetUp, so the test
    // body does not run.
    ASSERT_EQ(instance.start(dir_, data, {}, run_env), "");
  }

  // A command left running, its output in files.
  struct Running {
    std::unique_ptr<testsupport::ChildProcess> child;
    fs::path out;
    fs::path err;
  };
  // Returns without waiting for the command. The name must differ between commands in one test,
  // since it names the two output files.
  Running start(const std::string& name, std::vector<std::string> args) {
    testsupport::ChildOptions o;
    o.env = program_env(dir_);
    o.env["TZ"] = "Asia/Seoul";
    o.out = dir_ / (name + ".out");
    o.err = dir_ / (name + ".err");
    std::vector<std::string> argv{PLIMO_EXE, "--data-dir", data.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only argv is moved; o is still needed for the two paths read after the child is made.
    return Running{std::make_unique<testsupport::ChildProcess>(std::move(argv), o), o.out, o.err};
  }

  // A missing or non-integer count reads as 0, so a caller polling for a number of streams keeps
  // waiting instead of crashing.
  std::uint64_t open_streams() {
    const json::Value metrics = call("GET", "/v1/metrics");
    const json::Value* n = json_at(metrics, {"data", "api", "sse_clients"});
    return n != nullptr && n->if_uint() != nullptr ? *n->if_uint() : 0;
  }
};

TEST_F(CliLogsProgram, LogsInLocalTimeAndClear) {
  ProgramRun js = run({"--json", "logs"});
  ASSERT_EQ(js.status, 0) << js.err;
  auto envelope = json::parse(js.out);
  ASSERT_TRUE(envelope) << js.out;
  // Parsing and printing again must give the same bytes, which pins the indentation and the single
  // newline at the end.
  EXPECT_EQ(js.out, json::to_pretty(*envelope) + "\n");
  const json::Value* lines = json_at(*envelope, {"data", "lines"});
  ASSERT_TRUE(lines != nullptr && lines->if_array() != nullptr && !lines->if_array()->empty()) << js.out;
  std::string expected;
  // The expected text is built from the JSON answer, so both output forms are held to the same
  // entries.
  for (const json::Value& e : *lines->if_array()) expected += seoul_line(e) + "\n";
  EXPECT_NE(expected.find(" INFO  plimo: 로컬 API 주소: http://127.0.0.1:"), std::string::npos) << expected;

  // The ring only grows meanwhile, and fewer than 200 lines come back whole.
  ProgramRun r = run({"logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_EQ(r.err, "");

  // The newest line alone; then only warnings and errors (the data folder was narrowed).
  r = run({"logs", "--limit", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
  r = run({"logs", "--level", "WARN", "--since", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Without this check an empty output would pass the loop below without testing a line.
  ASSERT_FALSE(r.out.empty());
  for (const std::string& line : lines_of(r.out)) {
    EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (WARN |ERROR) .+: .*")))
        << line;
  }
  // A level the instance does not know is its error.
  r = run({"logs", "--level", "verbose"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "level은 error, warn, info, debug, trace 중 하나여야 해요. (VALIDATION_ERROR)\n");

  // --clear ignores the other options, --follow among them.
  r = run({"logs", "--clear", "--follow", "--limit", "3"});
  // That the command returns at all shows --follow was ignored, since the instance is still
  // running and would keep a stream open.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "화면 로그를 비웠어요.\n");
  EXPECT_EQ(r.err, "");
  // The newest seq seen before the clear. Whatever is listed afterwards must be above it, so
  // clearing may not restart the numbering. An empty list passes too. The pointer reads into
  // envelope, which has to stay alive until here.
  const std::uint64_t cleared_seq = *json_at(lines->if_array()->back(), {"seq"})->if_uint();
  js = run({"--json", "logs"});
  auto after = json::parse(js.out);
  ASSERT_TRUE(after) << js.out;
  for (const json::Value& e : *json_at(*after, {"data", "lines"})->if_array()) {
    EXPECT_GT(*json_at(e, {"seq"})->if_uint(), cleared_seq) << json::to_compact(e);
    EXPECT_EQ(json::to_compact(*json_at(e, {"message"})).find("로컬 API 주소"), std::string::npos);
  }
  r = run({"--json", "logs", "--clear"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("화면 로그를"), std::string::npos);
  EXPECT_EQ(json::to_compact(*json_at(*json::parse(r.out), {"ok"})), "true");
  EXPECT_EQ(instance.stop(), 0);
}

TEST_F(CliLogsProgram, FollowAndEventsUntilTheInstanceStops) {
  for (const char* name : {"A", "B"}) {
    json::Object body;
    body.insert_or_assign("name", name);
    const json::Value made = call("POST", "/v1/scenes", json::Value(std::move(body)));
    ASSERT_EQ(json::to_compact(*json_at(made, {"ok"})), "true") << json::to_compact(made);
  }
  const json::Value logs = call("GET", "/v1/logs");
  const json::Value* last = json_at(logs, {"data", "last_seq"});
  ASSERT_TRUE(last != nullptr && last->if_uint() != nullptr);
  // Taken after both scenes were made, so the followers start past the lines logged up to this
  // answer.
  const std::string since = std::to_string(*last->if_uint());

  Running text = start("follow", {"logs", "--since", since, "-f"});
  Running js = start("follow-json", {"--json", "logs", "--since", since, "--follow", "--level", "info"});
  Running events = start("events", {"events", "--topics", "state,log", "--interval", "200"});
  // All three streams must be connected before the first switch; the events command is given no
  // starting point to catch up from.
  ASSERT_TRUE(wait_until([&] { return open_streams() == 3; }, 60s)) << open_streams();

  // Each switch of scenes logs one line; switch until it has come through every stream.
  const std::regex opened_line(
      "[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INFO  [^ ]+: 씬 '[AB]'을\\(를\\) 열었어요");
  // Reads the files afresh on each call, as the children are still writing. The JSON check expects
  // the message to close the compact entry, and the events check wants a log event after at least
  // one earlier line.
  auto seen = [&] {
    bool in_text = false;
    for (const std::string& l : lines_of(slurp(text.out))) in_text = in_text || std::regex_match(l, opened_line);
    return in_text && slurp(js.out).find("을(를) 열었어요\"}") != std::string::npos &&
           slurp(events.out).find("\nlog {") != std::string::npos;
  };
  for (int i = 0; i < 20 && !seen(); ++i) {
    // Even rounds open A and odd rounds B, so each request asks for the other scene than the round
    // before. With 20 rounds of up to 2 s, the waiting ends after about 40 s.
    const json::Value opened = call("POST", i % 2 == 0 ? "/v1/scenes/A/open" : "/v1/scenes/B/open");
    EXPECT_EQ(json::to_compact(*json_at(opened, {"ok"})), "true") << json::to_compact(opened);
    wait_until(seen, 2s);
  }
  ASSERT_TRUE(seen()) << slurp(text.out) << "\n--\n" << slurp(js.out) << "\n--\n" << slurp(events.out);

  EXPECT_EQ(instance.stop(), 0);
  for (Running* r : {&text, &js, &events}) {
    // The instance's stop is what ends these commands, with status 0. Their output is complete
    // only once they have exited, so the line checks come after this wait.
    EXPECT_EQ(r->child->wait_for(60s), 0) << slurp(r->err);
    EXPECT_EQ(slurp(r->err), "앱이 이벤트 스트림을 닫았어요.\n");
  }

  // Every followed line is a log line (or the note that folds the same line repeated, which has no
  // target of its own); in JSON mode the envelope, then one compact entry a line.
  for (const std::string& l : lines_of(slurp(text.out))) {
    EXPECT_TRUE(std::regex_match(l, std::regex("[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Z ]{5} "
                                               "(.+: .*|: \\(바로 위 줄이 [0-9]+번 더 나왔어요\\))")))
        << l;
  }
  const std::string js_out = slurp(js.out);
  // Nested braces are indented, so the first closing brace alone on its line ends the envelope.
  // Adding 2 keeps that brace; adding 3 also skips its newline and lands on the first entry.
  const std::size_t envelope_end = js_out.find("\n}\n");
  ASSERT_NE(envelope_end, std::string::npos) << js_out;
  EXPECT_TRUE(json::parse(js_out.substr(0, envelope_end + 2))) << js_out;
  for (const std::string& l : lines_of(js_out.substr(envelope_end + 3))) {
    auto entry = json::parse(l);
    ASSERT_TRUE(entry) << l;
    EXPECT_EQ(json::to_compact(*entry), l);
    const std::string level = *json_at(*entry, {"level"})->if_string();
    // The info level lets through itself and the more severe ones; debug or trace here would mean
    // the filter was not applied to the stream.
    EXPECT_TRUE(level == "info" || level == "warn" || level == "error") << l;
  }
  // Events: the name and the data's JSON, state at the interval and log lines as they come.
  std::size_t states = 0;
  for (const std::string& l : lines_of(slurp(events.out))) {
    // Only the first space separates name from data, as the JSON may hold spaces within its
    // strings.
    const std::size_t space = l.find(' ');
    ASSERT_NE(space, std::string::npos) << l;
    const std::string name = l.substr(0, space);
    EXPECT_TRUE(name == "state" || name == "log") << l;
    auto value = json::parse(l.substr(space + 1));
    ASSERT_TRUE(value) << l;
    EXPECT_EQ(json::to_compact(*value), l.substr(space + 1));
    states += name == "state" ? 1 : 0;
  }
  EXPECT_GE(states, 1u);
}

TEST_F(CliLogsProgram, EventsAndFollowOfAnInstanceThatIsGone) {
  EXPECT_EQ(instance.stop(), 0);
  for (std::vector<std::string> args : {std::vector<std::string>{"events"}, {"logs", "-f"}}) {
    ProgramRun r = run(args);
    // Status 2 tells an unreachable instance from a request it refused, which gives 1. Following
    // must fail the same way instead of waiting for the instance to return.
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("에 연결하지 못했어요 ("), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace plimo::app::test
