// The log routes over loopback: the in-memory ring read by pages and filters, cleared, and the
// end of the log file on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api_routes3_support.hpp"
#include "plimo/app/api/routes/logs.hpp"

namespace plimo::app::api::routes3 {
namespace {

namespace json = base::json;

class LogRoutes : public Routes3Test {
 protected:
  // Entries of every level in turn: trace, debug, info, warn, error, trace, ...
  void fill(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto level = static_cast<std::uint8_t>(i % 5);
      log_ring_push(*host->logs(), level, "plimo_test", "줄 " + std::to_string(i + 1));
    }
  }
  // The seqs and levels of an answer's lines.
  static std::vector<std::pair<std::uint64_t, std::string>> lines_of(const Response& r) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    const json::Value* lines = r.at({"data", "lines"});
    if (!lines || !lines->if_array()) return out;
    for (const json::Value& l : *lines->if_array()) {
      out.emplace_back(*l.if_object()->find("seq")->if_uint(), *l.if_object()->find("level")->if_string());
    }
    return out;
  }
  std::string error_of(const Response& r) const { return std::to_string(r.status) + " " + text_at(r, {"error"}); }
};

TEST_F(LogRoutes, PagesAndLevelsOfTheRing) {
  start();
  fill(250);

  // No parameters: the newest 200 of every level, oldest first.
  Response r = call("GET", "/v1/logs");
  ASSERT_EQ(r.status, 200) << r.raw;
  auto lines = lines_of(r);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front().first, 51u);
  EXPECT_EQ(lines.back().first, 250u);
  EXPECT_EQ(text_at(r, {"data", "last_seq"}), "250");
  const json::Object& first = *r.at({"data", "lines"})->if_array()->front().if_object();
  std::vector<std::string> keys;
  for (const auto& m : first) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "at", "level", "target", "message"}));
  EXPECT_EQ(*first.find("message")->if_string(), "줄 51");
  EXPECT_EQ(*first.find("target")->if_string(), "plimo_test");
  EXPECT_EQ(*first.find("level")->if_string(), "trace");

  // Following with since: only what came after, nothing twice.
  r = call("GET", "/v1/logs?since=240&limit=5");
  EXPECT_EQ(lines_of(r), (std::vector<std::pair<std::uint64_t, std::string>>{
                             {246, "trace"}, {247, "debug"}, {248, "info"}, {249, "warn"}, {250, "error"}}));
  r = call("GET", "/v1/logs?since=250");
  EXPECT_TRUE(lines_of(r).empty());
  EXPECT_EQ(text_at(r, {"data", "last_seq"}), "250");
  r = call("GET", "/v1/logs?since=9999");
  EXPECT_TRUE(lines_of(r).empty());
  EXPECT_EQ(text_at(r, {"data", "last_seq"}), "250");

  // A level keeps itself and what is above it, in any ASCII case.
  r = call("GET", "/v1/logs?level=WARN&since=240");
  EXPECT_EQ(lines_of(r), (std::vector<std::pair<std::uint64_t, std::string>>{
                             {244, "warn"}, {245, "error"}, {249, "warn"}, {250, "error"}}));
  r = call("GET", "/v1/logs?level=error&limit=2");
  EXPECT_EQ(lines_of(r), (std::vector<std::pair<std::uint64_t, std::string>>{{245, "error"}, {250, "error"}}));
  r = call("GET", "/v1/logs?level=trace&since=248");
  EXPECT_EQ(lines_of(r).size(), 2u);

  // Limits: 0 counts as 1, anything above 5000 as 5000, "+" and empty values as the helper reads them.
  EXPECT_EQ(lines_of(call("GET", "/v1/logs?limit=0")).size(), 1u);
  EXPECT_EQ(lines_of(call("GET", "/v1/logs?limit=%2B3")).size(), 3u);
  EXPECT_EQ(lines_of(call("GET", "/v1/logs?limit=")).size(), 200u);
  fill(5000);
  EXPECT_EQ(lines_of(call("GET", "/v1/logs?limit=100000")).size(), 5000u);
}

TEST_F(LogRoutes, RefusedParametersInTheirOrder) {
  start();
  struct Case {
    const char* target;
    const char* error;
  };
  const Case cases[] = {
      {"/v1/logs?since=-1", R"(400 {"code":"VALIDATION_ERROR","message":"'since'는 0 이상의 정수여야 해요."})"},
      {"/v1/logs?since=x&limit=y&level=z",
       R"(400 {"code":"VALIDATION_ERROR","message":"'since'는 0 이상의 정수여야 해요."})"},
      {"/v1/logs?limit=1.5&level=z",
       R"(400 {"code":"VALIDATION_ERROR","message":"'limit'는 0 이상의 정수여야 해요."})"},
      {"/v1/logs?level=warning",
       R"(400 {"code":"VALIDATION_ERROR","message":"level은 error, warn, info, debug, trace 중 하나여야 해요."})"},
      {"/v1/logs?level=%20warn",
       R"(400 {"code":"VALIDATION_ERROR","message":"level은 error, warn, info, debug, trace 중 하나여야 해요."})"},
      {"/v1/logs?level=",
       R"(400 {"code":"VALIDATION_ERROR","message":"level은 error, warn, info, debug, trace 중 하나여야 해요."})"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(call("GET", c.target)), c.error) << c.target;
}

TEST_F(LogRoutes, ClearingKeepsTheNumbering) {
  start();
  fill(12);
  // Clearing takes no argument: one that reads like a filter clears nothing.
  EXPECT_EQ(error_of(call("DELETE", "/v1/logs?level=error")),
            R"(400 {"code":"VALIDATION_ERROR","message":"'level' 항목은 없어요. 로그 지우기는 인자를 받지 않아요."})");
  EXPECT_EQ(lines_of(call("GET", "/v1/logs")).size(), 12u);
  for (int i = 0; i < 2; ++i) {
    const Response r = call("DELETE", "/v1/logs");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(data_text(r), R"({"cleared":true})");
  }
  Response r = call("GET", "/v1/logs");
  EXPECT_EQ(data_text(r), R"({"lines":[],"last_seq":12})");
  fill(2);
  r = call("GET", "/v1/logs?since=12");
  EXPECT_EQ(lines_of(r), (std::vector<std::pair<std::uint64_t, std::string>>{{13, "trace"}, {14, "debug"}}));
  EXPECT_EQ(text_at(r, {"data", "last_seq"}), "14");
}

// Readers copy the lines and the last seq in one hold of the ring's lock: a client that follows
// with since never misses a line nor gets one twice while lines keep coming.
TEST_F(LogRoutes, FollowingWhileLinesArriveMissesNothing) {
  start();
  std::atomic<bool> stop{false};
  // Lines in bursts with short pauses: they keep arriving during every read, and the writer does
  // not keep a core of a small machine busy the whole time.
  std::thread writer([&] {
    std::uint64_t n = 0;
    while (!stop.load()) {
      for (int i = 0; i < 20; ++i) log_ring_push(*host->logs(), 2, "plimo::w", "w" + std::to_string(++n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::uint64_t> seen;
  std::uint64_t since = 0;
  for (int i = 0; i < 40; ++i) {
    const Response r = call("GET", "/v1/logs?limit=5000&since=" + std::to_string(since));
    for (const auto& [seq, level] : lines_of(r)) seen.push_back(seq);
    since = *r.at({"data", "last_seq"})->if_uint();
  }
  stop = true;
  writer.join();
  ASSERT_FALSE(seen.empty());
  // Between two reads fewer than 5000 lines arrive only when the machine is fast enough; the
  // lines a reader got always follow one another.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_EQ(seen.back(), since);
}

class LogFileRoutes : public LogRoutes {
 protected:
  void write_log(const std::string& name, const std::string& bytes) {
    std::ofstream f(paths.logs / name, std::ios::binary);
    f << bytes;
  }
  std::vector<std::string> file_lines(const Response& r) {
    std::vector<std::string> out;
    const json::Value* lines = r.at({"data", "lines"});
    if (!lines || !lines->if_array()) return out;
    for (const json::Value& l : *lines->if_array()) out.push_back(*l.if_string());
    return out;
  }
};

TEST_F(LogFileRoutes, TailFilterAndPreviousFile) {
  start();
  std::string text;
  for (int i = 1; i <= 300; ++i) text += "line " + std::to_string(i) + (i % 7 == 0 ? " ERROR 실패" : "") + "\r\n";
  text += "마지막 Error 줄";
  write_log("plimo.log", text);

  Response r = call("GET", "/v1/diag/logs");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json::Object& d = *r.at({"data"})->if_object();
  EXPECT_EQ(d[0].key, "file");
  EXPECT_EQ(*d[0].value.if_string(), (paths.logs / "plimo.log").string());
  EXPECT_EQ(d[1].key, "lines");
  auto lines = file_lines(r);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 102");
  EXPECT_EQ(lines.back(), "마지막 Error 줄");

  EXPECT_EQ(file_lines(call("GET", "/v1/diag/logs?tail=0")), std::vector<std::string>{"마지막 Error 줄"});
  EXPECT_EQ(file_lines(call("GET", "/v1/diag/logs?tail=9999")).size(), 301u);
  EXPECT_EQ(file_lines(call("GET", "/v1/diag/logs?tail=3&grep=error")),
            (std::vector<std::string>{"line 287 ERROR 실패", "line 294 ERROR 실패", "마지막 Error 줄"}));
  EXPECT_EQ(file_lines(call("GET", "/v1/diag/logs?tail=2&grep=%EC%8B%A4%ED%8C%A8")),
            (std::vector<std::string>{"line 287 ERROR 실패", "line 294 ERROR 실패"}));
  EXPECT_EQ(file_lines(call("GET", "/v1/diag/logs?tail=5000&grep=")).size(), 301u);

  // Before the first rotation there is no previous file.
  r = call("GET", "/v1/diag/logs?previous=true");
  EXPECT_EQ(error_of(r), R"(404 {"code":"LOG_NOT_FOUND","message":"로그 파일이 없어요: )" +
                             (paths.logs / "plimo.log.1").string() + R"("})");
  write_log("plimo.log.1", "old\nolder\n");
  EXPECT_EQ(file_lines(call("GET", "/v1/diag/logs?previous=yes")), (std::vector<std::string>{"old", "older"}));

  EXPECT_EQ(error_of(call("GET", "/v1/diag/logs?tail=-1")),
            R"(400 {"code":"VALIDATION_ERROR","message":"'tail'는 0 이상의 정수여야 해요."})");
  EXPECT_EQ(error_of(call("GET", "/v1/diag/logs?previous=2")),
            R"(400 {"code":"VALIDATION_ERROR","message":"'previous'는 true나 false여야 해요."})");
}

TEST_F(LogFileRoutes, EmptyUnreadableAndNonUtf8Files) {
  start();
  write_log("plimo.log", "");
  EXPECT_EQ(data_text(call("GET", "/v1/diag/logs")),
            R"({"file":")" + (paths.logs / "plimo.log").string() + R"(","lines":[]})");
  write_log("plimo.log", std::string("a\xff") + "b\n\ncr\r\n");
  EXPECT_EQ(file_lines(call("GET", "/v1/diag/logs")), (std::vector<std::string>{"a\xEF\xBF\xBD"
                                                                                "b",
                                                                                "", "cr"}));

  // A folder in the file's place is no log file; the answer names the failure.
  std::filesystem::remove(paths.logs / "plimo.log");
  std::filesystem::create_directory(paths.logs / "plimo.log");
  const Response r = call("GET", "/v1/diag/logs");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.message(), "로그 파일을 읽지 못했어요: 일반 파일이 아니에요");
}

// The read window is the last 2 MiB: a file of exactly that size is read whole, one byte more
// and its first (now partial) line is left out.
TEST(LogFileTail, TheTwoMebibyteWindow) {
  testsupport::TempDir dir;
  const std::string head = "first line\n";
  std::string body = head;
  while (body.size() < kLogTailWindowBytes - 5) body += std::string(99, 'x') + "\n";
  body.resize(kLogTailWindowBytes - 4, 'y');
  body += "\nend";
  ASSERT_EQ(body.size(), kLogTailWindowBytes);
  const auto path = testsupport::write_file(dir.path, "plimo.log", body);
  auto lines = log_file_tail(path, "line", 5000);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>{"first line"}) << "the whole file";
  lines = log_file_tail(path, "", 1);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>{"end"});

  testsupport::write_file(dir.path, "plimo.log", "0" + body);
  lines = log_file_tail(path, "line", 5000);
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty()) << "the partial first line is left out";

  // A window without any line feed leaves nothing.
  testsupport::write_file(dir.path, "plimo.log", std::string(kLogTailWindowBytes + 10, 'z'));
  lines = log_file_tail(path, "", 5000);
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
}

}  // namespace
}  // namespace plimo::app::api::routes3
