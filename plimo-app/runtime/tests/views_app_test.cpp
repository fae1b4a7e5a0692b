// Application views: PATH status, log lines, scene issues, agents and take curves.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "plimo/app/runtime/views/app_views.hpp"
#include "plimo/app/services/account/mod.hpp"
#include "plimo/app/services/update/update.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::app::views {
namespace {

// Collects in a string what a callback writes through a json::Writer, so that the streaming
// writers can be compared with literal text. Nothing is opened or closed here: the callback must
// write one complete JSON value by itself.
template <class Fn>
std::string written(Fn&& fn) {
  std::string out;
  json::Writer w(out);
  fn(w);
  return out;
}

// The five initializers go by position: dir, installed, shadowed_by, link, on_path. The JSON keys
// come in the same order, and the two absent optionals are written as null rather than left out.
TEST(ViewsApp, CliPathStatus) {
  EXPECT_EQ(cli_path_status_to_json(CliPathStatus{"/opt/plimo", false, std::nullopt, std::nullopt, false}).value(),
            R"({"dir":"/opt/plimo","installed":false,"shadowed_by":null,"link":null,"on_path":false})");
  EXPECT_EQ(
      cli_path_status_to_json(CliPathStatus{"/opt/plimo", true, "/usr/bin", "/home/u/.local/bin/plimo", true}).value(),
      R"({"dir":"/opt/plimo","installed":true,"shadowed_by":"/usr/bin","link":"/home/u/.local/bin/plimo",)"
      R"("on_path":true})");
  // A failed result passes through the writer: the caller gets the same error text back and no
  // JSON.
  const base::Result<CliPathStatus, std::string> failed = base::unexpected(std::string("PATH를 읽지 못했어요"));
  EXPECT_EQ(cli_path_status_to_json(failed).error(), "PATH를 읽지 못했어요");
}

// Snapshot entries come out in the order they were pushed. The numeric level turns into a name: 0
// is trace, 3 is warn and, further down, 4 is error.
TEST(ViewsApp, LogLinesFromTheRing) {
  LogRing ring(8);
  ring.push(3, "plimo", "경고 \"하나\"");
  ring.push(0, "engine", "trace line");
  std::vector<LogLine> lines;
  for (const LogEntry& e : ring.snapshot()) lines.push_back(log_line_from_entry(e));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_EQ(lines[1].level, "trace");
  // The clock is read after the pushes, so an entry's whole second can't be later than now unless
  // the system clock is set back. The 60 seconds leave room for a slow run.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(lines[0].at, now);
  EXPECT_GE(lines[0].at + 60, now);

  // The message holds a real line break, while the raw string below expects a backslash and an n,
  // so the writer has to escape it.
  LogLine fixed{41, 1700000000, "error", "api", "줄\n바꿈"};
  EXPECT_EQ(json::to_compact(log_line_to_value(fixed)),
            R"({"seq":41,"at":1700000000,"level":"error","target":"api","message":"줄\n바꿈"})");
  EXPECT_EQ(json::to_compact(log_lines_to_value({})), "[]");
  // The second line has time 0 and empty strings. They are ordinary values and stay 0 and "", not
  // null.
  const std::vector<LogLine> two = {fixed, LogLine{42, 0, "info", "", ""}};
  EXPECT_EQ(json::to_compact(log_lines_to_value(two)),
            R"([{"seq":41,"at":1700000000,"level":"error","target":"api","message":"줄\n바꿈"},)"
            R"({"seq":42,"at":0,"level":"info","target":"","message":""}])");

  // An entry from before 1970 is at 0.
  LogEntry old;
  // 24 hours before the epoch is -86400 seconds. Cast straight to an unsigned number that would be
  // a huge time, so the conversion has to stop at 0.
  old.time = std::chrono::system_clock::time_point{} - std::chrono::hours(24);
  old.level = 4;
  EXPECT_EQ(log_line_from_entry(old).at, 0u);
  EXPECT_EQ(log_line_from_entry(old).level, "error");
}

TEST(ViewsApp, SceneIssuesInBothForms) {
  // An issue without an actor concerns the whole scene and gets a null actor. There are no floats
  // here, so one expected string serves both the value form and the writer form.
  const std::vector<core::SceneIssue> issues = {{std::nullopt, "씬 전체 문제"}, {7u, "포트가 겹쳐요"}};
  const std::string expected = R"([{"actor":null,"message":"씬 전체 문제"},{"actor":7,"message":"포트가 겹쳐요"}])";
  EXPECT_EQ(json::to_compact(scene_issues_to_value(issues)), expected);
  EXPECT_EQ(written([&](json::Writer& w) { scene_issues_to_json(w, issues); }), expected);
  EXPECT_EQ(json::to_compact(scene_issues_to_value({})), "[]");
  EXPECT_EQ(written([](json::Writer& w) { scene_issues_to_json(w, {}); }), "[]");
}

TEST(ViewsApp, AgentStatus) {
  AgentStatus a;
  a.id = "claude-code";
  a.name = "Claude Code";
  a.installed = true;
  // The snippet is itself JSON but travels as text: its quotes and line breaks are escaped, and it
  // must not come out as a nested object.
  a.snippet = "{\n  \"plimo\": {}\n}";
  a.restart_hint = "새로 여는 Claude Code 세션부터 plimo 도구를 쓸 수 있어요.";
  EXPECT_EQ(written([&](json::Writer& w) { agent_status_to_json(w, a); }),
            R"({"id":"claude-code","name":"Claude Code","installed":true,"connected":false,"outdated":false,)"
            R"("config_path":null,"snippet":"{\n  \"plimo\": {}\n}",)"
            R"("restart_hint":"새로 여는 Claude Code 세션부터 plimo 도구를 쓸 수 있어요.","error":null})");
  a.config_path = "/home/u/.claude.json";
  a.error = "읽지 못했어요";
  a.connected = true;
  // Only a fragment is searched for, which still pins that connected, outdated and config_path
  // stand next to each other in this order.
  EXPECT_EQ(written([&](json::Writer& w) {
              agent_status_to_json(w, a);
            }).find(R"("connected":true,"outdated":false,"config_path":"/home/u/.claude.json")") != std::string::npos,
            true);
}

TEST(ViewsApp, TakeCurveSeries) {
  CurveSeries s;
  s.id = "body:Hips:py";
  // A missing sample, a NaN and an infinity all become null but keep their slot, so index i of min
  // still belongs to index i of max.
  s.min = {0.1f, std::nullopt, std::numeric_limits<float>::quiet_NaN(), 2.0f};
  s.max = {0.5f, std::nullopt, std::numeric_limits<float>::infinity(), 2.0f};
  const std::vector<CurveSeries> series = {s};
  // The series writer adds a "series" key and its array to an object that is already open. The
  // caller opens and closes that object, and the empty props array before it shows that the comma
  // between members is written.
  EXPECT_EQ(written([&](json::Writer& w) {
              w.begin_object();
              w.key("props");
              w.begin_array();
              w.end_array();
              take_curve_series_to_json(w, series);
              w.end_object();
            }),
            R"({"props":[],"series":[{"id":"body:Hips:py","min":[0.1,null,null,2.0],"max":[0.5,null,null,2.0]}]})");
}

// The update and account views have their writers beside their services; they hold the same
// key rules (null for absent values, every key present).
TEST(ViewsApp, UpdateAndAccountViewsKeepEveryKey) {
  UpdateStatus u;
  u.current = "1.2.6";
  EXPECT_EQ(update_status_to_json(u),
            R"({"current":"1.2.6","latest":null,"available":false,"skipped":false,"checked_at":null,)"
            R"("checking":false,"error":null})");
  // An absent published_at or download_url is null inside the nested release too, while the empty
  // notes stay an empty string.
  core::Release r;
  r.version = "1.3.0";
  r.url = "https://example.invalid/r";
  r.notes = "";
  u.latest = r;
  EXPECT_NE(update_status_to_json(u).find(
                R"("latest":{"version":"1.3.0","url":"https://example.invalid/r","notes":"","published_at":null,)"
                R"("download_url":null})"),
            std::string::npos);
  // A default account view has signed_in_at as the number 0, unlike its text fields, which are
  // null.
  EXPECT_EQ(account_view_to_json(AccountView{}),
            R"({"email":null,"last_email":null,"signed_in_at":0,"verify_email":null})");
}

}  // namespace
}  // namespace plimo::app::views
