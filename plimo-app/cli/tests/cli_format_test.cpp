/*
 * Checks the text printers and argument readers behind the commands against exact expected
 * strings: value trees, padded tables, log lines, local times, JSON text, request bodies and local
 * paths. Inputs are mostly JSON literals that `parsed` turns into values, while `tree` and `table`
 * collect what a printer streams. Body arguments go through `CliBodyArg::read`, which pairs the
 * result with the captured error line. The current folder and descriptor 0 belong to the whole
 * process, so tests that swap them put them back before they end.
 */
#include "plimo/app/cli/cli_format.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "plimo/app/testsupport/test_json.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/std_capture.hpp"

using namespace plimo;
using namespace plimo::app;
namespace fs = std::filesystem;
using plimo::app::test::parsed;
using plimo::app::test::StdCapture;

namespace {

// `depth` counts levels, not spaces: 1 puts two spaces before each line.
std::string tree(std::string_view text, std::size_t depth = 0) {
  std::ostringstream out;
  print_value_tree(out, parsed(text), depth);
  return out.str();
}

std::string table(const std::vector<std::string>& headers, const std::vector<TableRow>& rows) {
  std::ostringstream out;
  print_list(out, headers, rows);
  return out.str();
}

// Puts `bytes` on file descriptor 0 through a pipe for the scope, then restores it.
class StdinPipe {
 public:
  // Writes everything before anyone reads, so `bytes` must fit in the pipe's buffer or the write
  // would block for good. Closing the write end afterwards is what lets the reader see the end of
  // input.
  explicit StdinPipe(std::string_view bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    // Keep a duplicate first: the dup2 below closes whatever descriptor 0 referred to.
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  // Putting the old input back also closes the pipe's read end, since descriptor 0 was its last
  // reference.
  ~StdinPipe() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

}  // namespace

// The two forms differ only for texts: a scalar is bare, a cell keeps its JSON quotes. Null is a
// dash in both, and arrays and objects fall back to compact JSON.
TEST(CliFormat, ScalarAndCellTexts) {
  struct Case {
    const char* json;
    const char* scalar;
    const char* cell;
  } cases[] = {
      {"null", "-", "-"},
      {"\"가 b\"", "가 b", "\"가 b\""},
      // A text prints with its control characters escaped; quotes stay.
      {"\"a\\\"b\\n\"", "a\"b\\n", "\"a\\\"b\\n\""},
      {"true", "true", "true"},
      {"false", "false", "false"},
      {"12", "12", "12"},
      {"-3", "-3", "-3"},
      {"1.5", "1.5", "1.5"},
      {"[1,\"x\"]", "[1,\"x\"]", "[1,\"x\"]"},
      {"{\"k\":null}", "{\"k\":null}", "{\"k\":null}"},
  };
  for (const Case& c : cases) {
    const json::Value v = parsed(c.json);
    EXPECT_EQ(scalar_text(v), c.scalar) << c.json;
    EXPECT_EQ(cell_text(v), c.cell) << c.json;
  }
}

// A member's array of plain values is joined on one line, but a single nested array or object in
// it switches to one entry per line. There, plain values get a dash and containers get their
// index, which counts all elements: in [1,[2,3]] the inner array is [1], not [0]. Empty containers
// show as [] or {} only as a member's value; at the top they print nothing, and inside an array
// just the index line.
TEST(CliFormat, ValueTreeShapes) {
  struct Case {
    const char* json;
    const char* lines;
  } cases[] = {
      {R"({"k":[]})", "k: []\n"},
      {R"({"k":{}})", "k: {}\n"},
      {R"({"k":["a","b"]})", "k: a, b\n"},
      {R"({"k":[1,null,true]})", "k: 1, -, true\n"},
      {R"({"k":[{"x":1,"y":"z"}]})", "k:\n  [0]\n    x: 1\n    y: z\n"},
      {R"({"k":[1,[2,3]]})", "k:\n  - 1\n  [1]\n    - 2\n    - 3\n"},
      {R"({"a":{"b":{"c":null}},"d":"e"})", "a:\n  b:\n    c: -\nd: e\n"},
      {R"([1,"x",null])", "- 1\n- x\n- -\n"},
      {R"([{"a":1},[]])", "[0]\n  a: 1\n[1]\n"},
      {R"([])", ""},
      {R"({})", ""},
      {R"("text")", "text\n"},
      {R"(null)", "-\n"},
      {R"({"한글 키":"값"})", "한글 키: 값\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(tree(c.json), c.lines) << c.json;
  // A deeper start indents every line.
  EXPECT_EQ(tree(R"({"k":[{"x":1}]})", 1), "  k:\n    [0]\n      x: 1\n");
}

// Width is summed per code point, with no grouping into visible characters, so "e" plus a
// combining accent is 1 + 1 = 2. The ill-formed case adds 2 for the Hangul syllable, 1 for "z" and
// 1 for the stray byte.
TEST(CliFormat, DisplayWidthCountsWideCharactersTwice) {
  struct Case {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"ab", 2},
      {"가나다", 6},
      {"이름", 4},
      {"\xE1\x84\x80", 2},       // U+1100 Hangul jamo
      {"\xE1\x85\xA0", 1},       // U+1160, past the leading jamo
      {"中文", 4},               // CJK
      {"\xEF\xBC\xA1", 2},       // U+FF21 full-width A
      {"\xEF\xBD\xB1", 1},       // U+FF71 half-width katakana
      {"e\xCC\x81", 2},          // combining mark counts one
      {"\t", 1},                 // control character counts one
      {"\xEA\xB0\x80z\xFF", 4},  // an ill-formed byte counts one
      {"\xF0\x9F\x98\x80", 1},   // emoji outside the wide ranges
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

// A column is as wide as its widest header or cell, with two spaces before the first column and
// two between columns. Trailing white space still counts towards the width although it is cut from
// the line: "z" plus an ideographic space measures 1 + 2 = 3, hence three dashes under "b".
TEST(CliFormat, TablesPadByDisplayWidth) {
  EXPECT_EQ(table({"키", "상태"}, {}), "  (없음)\n");
  EXPECT_EQ(table({"키", "상태"}, {{"a", "ok"}}), "  키  상태\n  --  ----\n  a   ok\n");
  // A wide cell sets the column; a narrow one is filled unless it ends the line.
  EXPECT_EQ(table({"이름", "n"}, {{"ab", "1"}, {"가나다", "2"}}),
            "  이름    n\n  ------  -\n  ab      1\n  가나다  2\n");
  EXPECT_EQ(table({"n", "이름"}, {{"1", "ab"}, {"2", "가나다"}}), "  n  이름\n  -  ------\n  1  ab\n  2  가나다\n");
  // Empty trailing cells and trailing Unicode white space go.
  EXPECT_EQ(table({"a", "b", "c"}, {{"x", "", ""}, {"y", "z\xE3\x80\x80", ""}}),
            "  a  b    c\n  -  ---  -\n  x\n  y  z\n");
  // Leading white space of the first cell stays.
  EXPECT_EQ(table({"a"}, {{" x"}}), "  a\n  --\n   x\n");

  std::ostringstream out;
  // A cell wider than its column is printed whole and pushes the rest of the row right; nothing is
  // cut.
  print_table_row(out, {2, 2}, {"wider", "b"});
  EXPECT_EQ(out.str(), "  wider  b\n");
}

// The time appears only when "at" is a non-negative JSON integer; 1.5, 5.0, "0" and -1 drop it but
// keep the space that follows it. Levels are upper-cased in ASCII only and filled to five columns,
// not bytes: "üNF" gets two fill spaces although "ü" takes two bytes, and "VERBOSE" simply runs
// over. Fields that are missing or not text count as empty.
TEST(CliFormat, LogLinesInLocalStandardTime) {
  // Seoul is nine hours ahead of UTC, so 86399, the last second of January 1, shows as 08:59:59 on
  // January 2.
  testsupport::ScopedEnv tz("TZ", "Asia/Seoul");
  struct Case {
    const char* entry;
    const char* line;
  } cases[] = {
      {R"({"seq":1,"at":0,"level":"info","target":"plimo","message":"시작"})", "01-01 09:00:00 INFO  plimo: 시작"},
      {R"({"at":1709164800,"level":"warn","target":"t","message":"m"})", "02-29 09:00:00 WARN  t: m"},
      {R"({"at":86399,"level":"error","target":"t","message":"m"})", "01-02 08:59:59 ERROR t: m"},
      {R"({"at":5,"level":"debug","target":"t","message":"m"})", "01-01 09:00:05 DEBUG t: m"},
      {R"({"at":1.5,"level":"trace","target":"t","message":"m"})", " TRACE t: m"},
      {R"({"at":5.0,"level":"info","target":"t","message":"m"})", " INFO  t: m"},
      {R"({"at":"0","level":"info","target":"t","message":"m"})", " INFO  t: m"},
      {R"({"at":-1,"level":"info","target":"t","message":"m"})", " INFO  t: m"},
      {R"({"level":"verbose","target":"t","message":"m"})", " VERBOSE t: m"},
      {R"({"level":"ünf","target":"t","message":"m"})", " üNF   t: m"},
      {R"({"level":3,"target":4,"message":null})", "       : "},
      {R"([1,2])", "       : "},
      {R"("text")", "       : "},
  };
  for (const Case& c : cases) EXPECT_EQ(print_log_line(parsed(c.entry)), c.line) << c.entry;
  // The largest time a log entry can hold still gives a date and time.
  EXPECT_EQ(print_log_line(parsed(R"({"at":18446744073709551615})")).size(),
            std::string("01-01 00:00:00       : ").size());
}

// Times before 1970 must round down, so -1 is the last second of December 31. In the New York
// summer case the standard offset of -5 hours gives 19:00, where daylight-saving time would give
// 20:00.
TEST(CliFormat, LocalTimeUsesTheStandardOffsetOnly) {
  struct Case {
    const char* zone;
    std::int64_t at;
    const char* text;
  } cases[] = {
      {"Asia/Seoul", 0, "01-01 09:00:00"},
      {"UTC", 0, "01-01 00:00:00"},
      {"UTC", -1, "12-31 23:59:59"},
      {"UTC", 1709251199, "02-29 23:59:59"},
      {"UTC", 951782400, "02-29 00:00:00"},   // 2000, a leap year of the 400-year rule
      {"UTC", 4107542400, "03-01 00:00:00"},  // 2100 is not a leap year
      {"America/New_York", 0, "12-31 19:00:00"},
      // 2021-07-01 00:00 UTC falls in daylight-saving time there; the standard offset still holds.
      {"America/New_York", 1625097600, "06-30 19:00:00"},
      {"Asia/Kolkata", 0, "01-01 05:30:00"},
  };
  for (const Case& c : cases) {
    // Set anew for each case, so the formatter has to follow a zone that changes while the process
    // runs.
    testsupport::ScopedEnv tz("TZ", c.zone);
    EXPECT_EQ(format_local_time(c.at), c.text) << c.zone << " " << c.at;
  }
}

// The columns are key, label, on or off, state and message. Only a JSON true counts as on, so
// "yes" is off. The message is the error when that is a text, even an empty one, which is why
// "port 39539" does not show; the detail stands in only when there is no error member. An element
// that is not an object still yields a row, keeping rows in step with the items.
TEST(CliFormat, SourceRows) {
  const json::Value items = parsed(R"([
    {"key":"vmc","label":"VMC","enabled":true,"state":"running","error":"","detail":"port 39539"},
    {"key":"natnet","label":"NatNet","enabled":false,"state":"error","error":"no server","detail":"d"},
    {"key":"vicon","enabled":"yes","detail":"only detail"},
    {"key":1,"label":null,"state":2},
    "not an object"
  ])");
  const std::vector<TableRow> expected = {
      {"vmc", "VMC", "켜짐", "running", ""},
      {"natnet", "NatNet", "꺼짐", "error", "no server"},
      {"vicon", "", "꺼짐", "", "only detail"},
      {"", "", "꺼짐", "", ""},
      {"", "", "꺼짐", "", ""},
  };
  EXPECT_EQ(print_sources(*items.if_array()), expected);
}

class CliBodyArg : public testsupport::TempDirTest {
 protected:
  // An empty `value` means the argument was refused, and `err` then holds the line that says why.
  struct Outcome {
    std::optional<json::Value> value;
    std::string err;
  };
  // The capture must be in place before the call and be read before it goes out of scope, because
  // the reason for a failure is written to standard error and not returned.
  static Outcome read(std::string_view arg) {
    StdCapture cap;
    Outcome o;
    o.value = read_body_arg(arg);
    o.err = cap.err();
    return o;
  }
};

TEST_F(CliBodyArg, InlineTextAndByteOrderMarks) {
  auto o = read(R"({"a":[1,"가"]})");
  ASSERT_TRUE(o.value);
  EXPECT_EQ(json::to_compact(*o.value), R"({"a":[1,"가"]})");
  EXPECT_EQ(o.err, "");

  // Repeated marks are all dropped, not just the first one.
  o = read("\xEF\xBB\xBF\xEF\xBB\xBF {\"b\":true}\n");
  ASSERT_TRUE(o.value);
  EXPECT_EQ(json::to_compact(*o.value), R"({"b":true})");

  // A lone "@" names no file; "-" only when alone means standard input.
  o = read("\"-x\"");
  ASSERT_TRUE(o.value);
  EXPECT_EQ(*o.value, json::Value("-x"));
}

TEST_F(CliBodyArg, ParseFailuresNameLineAndColumn) {
  struct Case {
    const char* arg;
    const char* err;
  } cases[] = {
      {"", "JSON을 읽지 못했어요: EOF while parsing a value at line 1 column 0\n"},
      {"{} x", "JSON을 읽지 못했어요: trailing characters at line 1 column 4\n"},
      {"{\n\"a\":}", "JSON을 읽지 못했어요: expected value at line 2 column 5\n"},
      {"\xEF\xBB\xBF", "JSON을 읽지 못했어요: EOF while parsing a value at line 1 column 0\n"},
  };
  for (const Case& c : cases) {
    auto o = read(c.arg);
    EXPECT_FALSE(o.value) << c.arg;
    EXPECT_EQ(o.err, c.err) << c.arg;
  }
}

TEST_F(CliBodyArg, FilesAreReadWhole) {
  write("body.json", "\xEF\xBB\xBF{\"patch\":{\"api\":{\"port\":1}}}\n");
  write("bad.json", "<html>not json</html>");
  fs::create_directories(dir_ / "folder");

  auto o = read("@" + (dir_ / "body.json").string());
  ASSERT_TRUE(o.value);
  EXPECT_EQ(json::to_compact(*o.value), R"({"patch":{"api":{"port":1}}})");

  o = read("@" + (dir_ / "bad.json").string());
  EXPECT_FALSE(o.value);
  EXPECT_EQ(o.err, "JSON을 읽지 못했어요: expected value at line 1 column 1\n");

  // The message starts with the path, which is empty here, hence the leading space.
  o = read("@");
  EXPECT_FALSE(o.value);
  EXPECT_EQ(o.err, " 파일을 읽지 못했어요: No such file or directory\n");

  const std::string missing = (dir_ / "missing.json").string();
  o = read("@" + missing);
  EXPECT_FALSE(o.value);
  EXPECT_EQ(o.err, missing + " 파일을 읽지 못했어요: No such file or directory\n");

  const std::string folder = (dir_ / "folder").string();
  o = read("@" + folder);
  EXPECT_FALSE(o.value);
  EXPECT_EQ(o.err, folder + " 파일을 읽지 못했어요: Is a directory\n");

  // A file far past anything the API takes is refused from its size, without being read.
  const fs::path huge = dir_ / "huge.json";
  { std::ofstream(huge).put('['); }
  // Extends the one-byte file to 4 GiB without writing the contents.
  fs::resize_file(huge, std::uint64_t{1} << 32);
  o = read("@" + huge.string());
  EXPECT_FALSE(o.value);
  EXPECT_EQ(o.err, huge.string() + " 파일을 읽지 못했어요: 16 MiB보다 커요\n");

  // The path is taken relative to the current folder.
  const fs::path old = fs::current_path();
  // The old folder is restored before the result is checked, so later tests do not run inside the
  // temporary folder.
  fs::current_path(dir_);
  o = read("@body.json");
  fs::current_path(old);
  EXPECT_TRUE(o.value);
}

TEST_F(CliBodyArg, StandardInput) {
  {
    StdinPipe in("\xEF\xBB\xBF[1, 2]\n");
    auto o = read("-");
    ASSERT_TRUE(o.value);
    EXPECT_EQ(json::to_compact(*o.value), "[1,2]");
  }
  {
    StdinPipe in("");
    auto o = read("-");
    EXPECT_FALSE(o.value);
    EXPECT_EQ(o.err, "JSON을 읽지 못했어요: EOF while parsing a value at line 1 column 0\n");
  }
  {
    // The bad byte sits inside a JSON string, yet the error names the input and not a line and
    // column: the encoding is checked before parsing.
    StdinPipe in("\"\xFF\"");
    auto o = read("-");
    EXPECT_FALSE(o.value);
    EXPECT_EQ(o.err, "표준 입력을 읽지 못했어요: stream did not contain valid UTF-8\n");
  }
  {
    // Bigger than a pipe holds at once: the writer must not need the reader to finish first.
    std::string big = "[";
    // Each round adds one element and the closing "1" another, giving the 30001 checked below.
    for (int i = 0; i < 30000; ++i) big += "1,";
    big += "1]";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writing from a second thread lets `read_body_arg` drain the pipe meanwhile. A write may take
    // only part of the data, so the loop goes on from `done`.
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < big.size()) {
        const ssize_t n = ::write(fds[1], big.data() + done, big.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    auto o = read("-");
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    // Join before the assertion: a failed ASSERT returns at once, and destroying a thread that is
    // still joinable ends the process.
    writer.join();
    ASSERT_TRUE(o.value);
    EXPECT_EQ(o.value->if_array()->size(), 30001u);
  }
}

TEST(CliFormat, SmallConversions) {
  // Elements that are not texts are skipped, and nested arrays are not searched.
  EXPECT_EQ(value_strs(*parsed(R"(["a",1,null,"b",["c"]])").if_array()), (std::vector<std::string>{"a", "b"}));

  // A parameter without a value is left out, while one with an empty text stays.
  const api::QueryPairs present =
      present_query_pairs({{"since", std::nullopt}, {"limit", "5"}, {"level", ""}, {"x", std::nullopt}});
  EXPECT_EQ(present, (api::QueryPairs{{"limit", "5"}, {"level", ""}}));

  // Each piece is split at its first "=", so "e=f=g" keeps "f=g" as its value. Pieces without "="
  // are dropped, but an empty name or value is kept.
  EXPECT_EQ(query_pairs_of("a=1&b&c=&=d&&e=f=g"), (api::QueryPairs{{"a", "1"}, {"c", ""}, {"", "d"}, {"e", "f=g"}}));
  EXPECT_EQ(query_pairs_of("x=1?y=2"), (api::QueryPairs{{"x", "1?y=2"}}));
  EXPECT_TRUE(query_pairs_of("").empty());

  EXPECT_EQ(decimal_text(0), "0");
  // The largest 64-bit unsigned value, which a signed conversion would print as -1.
  EXPECT_EQ(decimal_text(18446744073709551615ULL), "18446744073709551615");

  // Two spaces per level; non-ASCII text stays as it is, compact and pretty alike.
  const json::Value v = parsed(R"({"a":[1,{"b":"한글"}],"c":{},"d":[]})");
  EXPECT_EQ(pretty_json_text(v),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"한글\"\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
  EXPECT_EQ(json::to_compact(v), R"({"a":[1,{"b":"한글"}],"c":{},"d":[]})");
}

// A path that exists becomes absolute with its dots resolved; anything else is returned exactly as
// typed, even when it looks like a relative path.
TEST_F(CliBodyArg, LocalPathArguments) {
  write("take.ptk", "x");
  fs::create_directories(dir_ / "sub");
  EXPECT_EQ(local_path_arg(""), "");
  EXPECT_EQ(local_path_arg("no-such-take"), "no-such-take");
  EXPECT_EQ(local_path_arg((dir_ / "sub" / ".." / "take.ptk").string()), (dir_ / "take.ptk").string());

  const fs::path old = fs::current_path();
  // The results are gathered while the folder is changed and compared after it is restored.
  fs::current_path(dir_ / "sub");
  const std::string relative = local_path_arg("../take.ptk");
  const std::string folder = local_path_arg(".");
  const std::string missing = local_path_arg("../other.ptk");
  fs::current_path(old);
  EXPECT_EQ(relative, (dir_ / "take.ptk").string());
  EXPECT_EQ(folder, (dir_ / "sub").string());
  EXPECT_EQ(missing, "../other.ptk");

  // A link is named, not followed.
  fs::create_symlink(dir_ / "take.ptk", dir_ / "link.ptk");
  EXPECT_EQ(local_path_arg((dir_ / "link.ptk").string()), (dir_ / "link.ptk").string());
}

TEST(CliFormat, ErrorLinesGoToStandardError) {
  StdCapture cap;
  eprint_line("한 줄");
  EXPECT_EQ(cap.err(), "한 줄\n");
  EXPECT_EQ(cap.out(), "");
}

// Names and answers from outside, as the printers get them: a title change with BEL and a
// clear-screen, a carriage return over the line, a C1 CSI, a bidi override.
TEST(CliFormat, PrintersEscapeOutsideText) {
  // The literal is split after \x9B because a hex escape takes every hex digit that follows and
  // would swallow "31".
  const std::string hostile =
      "\x1b]0;PWNED\x07\x1b[2J\rX\xC2\x9B"
      "31m\xE2\x80\xAE";
  // Line feed and carriage return have short escapes; other controls show their code point, not
  // their bytes: C2 9B becomes 9b and E2 80 AE becomes 202e.
  const std::string shown = "\\u{1b}]0;PWNED\\u{7}\\u{1b}[2J\\rX\\u{9b}31m\\u{202e}";
  json::Object o;
  o.insert_or_assign("name", json::Value(hostile));
  // The same text serves as a member name, since names are printed too.
  o.insert_or_assign(hostile, json::Value(json::Array{json::Value(hostile), json::Value(1)}));
  const json::Value v(std::move(o));

  std::ostringstream tree_out;
  print_value_tree(tree_out, v, 0);
  EXPECT_EQ(tree_out.str(), "name: " + shown + "\n" + shown + ": " + shown + ", 1\n");

  // Columns are measured on what is printed.
  EXPECT_EQ(table({"ID", "이름"}, {{"1", hostile}, {"22", "배우"}}),
            "  ID  이름\n  --  " + std::string(shown.size(), '-') + "\n  1   " + shown + "\n  22  배우\n");

  json::Object entry;
  entry.insert_or_assign("level", json::Value("warn\x1b[8m"));
  entry.insert_or_assign("target", json::Value("t\n"));
  entry.insert_or_assign("message", json::Value("m " + hostile));
  // Upper-casing comes before escaping: the "m" after the escape character turns into "M", while
  // the "u" of the escape itself stays small. The line feed in the target is escaped, which keeps
  // the entry on one line.
  EXPECT_EQ(print_log_line(json::Value(std::move(entry))), " WARN\\u{1b}[8M t\\n: m " + shown);

  // What the text mode of the commands reads: every text and member name escaped.
  const json::Value printable = printable_texts(v);
  EXPECT_EQ(*printable.if_object()->find("name")->if_string(), shown);
  ASSERT_NE(printable.if_object()->find(shown), nullptr);
  EXPECT_EQ(*printable.if_object()->find(shown)->if_array()->at(0).if_string(), shown);

  StdCapture cap;
  eprint_line("JSON이 아닌 응답이에요 (HTTP 200): " + hostile);
  EXPECT_EQ(cap.err(), "JSON이 아닌 응답이에요 (HTTP 200): " + shown + "\n");
}

// JSON output stays the same JSON value, with no raw DEL, C1 or bidi control left in it.
TEST(CliFormat, JsonTextHoldsNoRawTerminalControls) {
  // The last three bytes are an ordinary Hangul syllable, which must come through unescaped.
  const std::string hostile = "a\x1b[2J\x7f\xC2\x9B\xE2\x80\xAE\xED\x95\x9C";
  json::Object o;
  o.insert_or_assign(hostile, json::Value(hostile));
  const json::Value v(std::move(o));
  for (const std::string& text : {pretty_json_text(v), compact_json_text(v)}) {
    EXPECT_EQ(parsed(text), v) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x7f'), std::string::npos) << text;
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos) << text;
    EXPECT_NE(text.find("\xED\x95\x9C"), std::string::npos) << text;
  }
  // JSON escapes have four hex digits and no braces, unlike the text form, so a parser gets the
  // original characters back.
  const std::string key = "\"a\\u001b[2J\\u007f\\u009b\\u202e\xED\x95\x9C\"";
  EXPECT_EQ(compact_json_text(v), "{" + key + ":" + key + "}");
}
