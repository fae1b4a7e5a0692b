// The command-line definitions of metrics, diag, models, request, openapi and mcp: what each
// command line reads to, what the parser refuses, the help texts, and the readers' own failures.
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "cli_parse_support.hpp"
#include "plimo/app/cli/cli.hpp"

using namespace plimo;
using namespace plimo::app;
using namespace plimo::app::test;

namespace {

std::string f64_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
template <class T>
std::string opt_text(const std::optional<T>& v) {
  if (!v) return "-";
  if constexpr (std::is_same_v<T, std::string>) {
    return "'" + *v + "'";
  } else {
    return std::to_string(*v);
  }
}

// Every field of the commands of this group, so a table can state whole results.
std::string describe(const RemoteCommand& rc) {
  namespace r = remote_command;
  return std::visit(
      Overloaded{
          [](const r::Metrics&) { return std::string("metrics"); },
          [](const r::Models&) { return std::string("models"); },
          [](const r::Openapi&) { return std::string("openapi"); },
          [](const r::Mcp&) { return std::string("mcp"); },
          [](const r::Request& c) {
            return "request method='" + c.method + "' path='" + c.path + "' body=" + opt_text(c.body);
          },
          [](const r::Diag& d) {
            return "diag " + std::visit(Overloaded{
                                            [](const diag_command::Summary&) { return std::string("summary"); },
                                            [](const diag_command::SelfTest&) { return std::string("self-test"); },
                                            [](const diag_command::Capture& c) {
                                              return "capture port=" + std::to_string(c.port) +
                                                     " seconds=" + f64_text(c.seconds);
                                            },
                                            [](const diag_command::LogFile& c) {
                                              return "log-file tail=" + opt_text(c.tail) + " grep=" + opt_text(c.grep) +
                                                     " previous=" + (c.previous ? "true" : "false");
                                            },
                                        },
                                        d.command);
          },
          [](const auto&) { return std::string("other"); },
      },
      rc);
}

struct Parsed {
  int status = -1;   // -1: parsed; else the parser's exit status
  std::string text;  // the description, or what the parser prints
  bool json = false;
};

Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "plimo");
  auto r = cli_parse(words);
  if (!r) return {r.error().exit_code(), r.error().text()};
  if (!r->command) return {-1, "-"};
  const auto* remote = std::get_if<command::Remote>(&*r->command);
  if (remote == nullptr) return {-1, "local"};
  return {-1, describe(remote->command), r->remote_opts.json};
}

struct Case {
  std::vector<std::string> args;
  std::string expected;
};

const std::string kTryHelp = "\n\nFor more information, try '--help'.\n";

}  // namespace

TEST(CliDiagRequestParse, AcceptedCommandLinesCarryWhatWasTyped) {
  const Case cases[] = {
      {{"metrics"}, "metrics"},
      {{"models"}, "models"},
      {{"openapi"}, "openapi"},
      {{"mcp"}, "mcp"},
      {{"diag", "summary"}, "diag summary"},
      {{"diag", "self-test"}, "diag self-test"},
      // The default of --seconds is the parser's; no range applies to either value here.
      {{"diag", "capture", "--port", "39539"}, "diag capture port=39539 seconds=2"},
      {{"diag", "capture", "--seconds", "0.5", "--port", "0"}, "diag capture port=0 seconds=0.5"},
      {{"diag", "capture", "--port=65535", "--seconds=100"}, "diag capture port=65535 seconds=100"},
      {{"diag", "capture", "--port", "+7", "--seconds=-3"}, "diag capture port=7 seconds=-3"},
      {{"diag", "log-file"}, "diag log-file tail=- grep=- previous=false"},
      {{"diag", "log-file", "--tail", "0"}, "diag log-file tail=0 grep=- previous=false"},
      {{"diag", "log-file", "--previous", "--grep", "", "--tail", "18446744073709551615"},
       "diag log-file tail=18446744073709551615 grep='' previous=true"},
      {{"diag", "log-file", "--grep", "Error 씬"}, "diag log-file tail=- grep='Error 씬' previous=false"},
      // Method and path are carried unchanged: the client judges them.
      {{"request", "GET", "/v1/state"}, "request method='GET' path='/v1/state' body=-"},
      {{"request", "get", "v1/state"}, "request method='get' path='v1/state' body=-"},
      {{"request", "post", "/v1/logs?limit=5&level=warn", "--body", "{\"a\": [1]}"},
       "request method='post' path='/v1/logs?limit=5&level=warn' body='{\"a\": [1]}'"},
      {{"request", "--body", "-", "PATCH", "/v1/settings"}, "request method='PATCH' path='/v1/settings' body='-'"},
      {{"request", "PUT", "/x", "--body=@body.json"}, "request method='PUT' path='/x' body='@body.json'"},
      {{"request", "DELETE", "/x", "--body", ""}, "request method='DELETE' path='/x' body=''"},
      {{"request", "", ""}, "request method='' path='' body=-"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, -1) << c.expected << "\n" << p.text;
    EXPECT_EQ(p.text, c.expected);
    EXPECT_FALSE(p.json) << c.expected;
  }
}

TEST(CliDiagRequestParse, RemoteOptionsReadAlikeBeforeAndAfter) {
  const Case cases[] = {
      {{"--json", "metrics"}, "metrics"},
      {{"metrics", "--json"}, "metrics"},
      {{"diag", "--json", "summary"}, "diag summary"},
      {{"diag", "log-file", "--json", "--tail", "3"}, "diag log-file tail=3 grep=- previous=false"},
      {{"request", "GET", "/health", "--json"}, "request method='GET' path='/health' body=-"},
      {{"openapi", "--json"}, "openapi"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, -1) << c.expected << "\n" << p.text;
    EXPECT_EQ(p.text, c.expected);
    EXPECT_TRUE(p.json) << c.expected;
  }
}

TEST(CliDiagRequestParse, RefusedCommandLinesAreUsageErrors) {
  const Case full[] = {
      {{"diag", "--json"},
       "error: 'plimo diag' requires a subcommand but one was not provided\n"
       "  [subcommands: summary, self-test, capture, log-file, help]\n\n"
       "Usage: plimo diag [OPTIONS] <COMMAND>" +
           kTryHelp},
      {{"request"},
       "error: the following required arguments were not provided:\n  <METHOD>\n  <PATH>\n\n"
       "Usage: plimo request <METHOD> <PATH>" +
           kTryHelp},
      {{"request", "GET"},
       "error: the following required arguments were not provided:\n  <PATH>\n\n"
       "Usage: plimo request <METHOD> <PATH>" +
           kTryHelp},
      {{"request", "GET", "/v1/state", "{}"},
       "error: unexpected argument '{}' found\n\nUsage: plimo request [OPTIONS] <METHOD> <PATH>" + kTryHelp},
      {{"diag", "capture", "--port", "65536"},
       "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535\n\n"
       "Usage: plimo diag capture [OPTIONS] --port <PORT>" +
           kTryHelp},
  };
  for (const auto& c : full) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 2) << c.expected;
    EXPECT_EQ(p.text, c.expected);
  }

  const Case first[] = {
      {{"diag", "frob"}, "error: unrecognized subcommand 'frob'"},
      {{"diag", "summary", "now"}, "error: unexpected argument 'now' found"},
      {{"diag", "self-test", "--port", "1"}, "error: unexpected argument '--port' found"},
      {{"diag", "capture", "--port", "abc"},
       "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string"},
      {{"diag", "capture", "--port", "-1"}, "error: unexpected argument '-1' found"},
      {{"diag", "capture", "--port=-1"}, "error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535"},
      {{"diag", "capture", "--port", "1", "--port", "2"},
       "error: the argument '--port <PORT>' cannot be used multiple times"},
      {{"diag", "capture", "--seconds", "1"}, "error: the following required arguments were not provided:"},
      {{"diag", "capture", "--port", "1", "--seconds", ""},
       "error: invalid value '' for '--seconds <SECONDS>': cannot parse float from empty string"},
      // Sent as null it would capture for the default time.
      {{"diag", "capture", "--port", "1", "--seconds", "inf"},
       "error: invalid value 'inf' for '--seconds <SECONDS>': 유한한 수여야 해요"},
      {{"diag", "capture", "1"}, "error: unexpected argument '1' found"},
      {{"diag", "log-file", "--tail", "-1"}, "error: unexpected argument '-1' found"},
      {{"diag", "log-file", "--tail", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--tail <TAIL>': number too large to fit in target type"},
      {{"diag", "log-file", "--tail", "1.5"},
       "error: invalid value '1.5' for '--tail <TAIL>': invalid digit found in string"},
      {{"diag", "log-file", "--previous", "--previous"},
       "error: the argument '--previous' cannot be used multiple times"},
      {{"diag", "log-file", "--previous=yes"},
       "error: unexpected value 'yes' for '--previous' found; no more were expected"},
      {{"diag", "log-file", "--grep"}, "error: a value is required for '--grep <GREP>' but none was supplied"},
      {{"request", "GET", "/p", "--body", "a", "--body", "b"},
       "error: the argument '--body <BODY>' cannot be used multiple times"},
      {{"request", "GET", "/p", "--method", "x"}, "error: unexpected argument '--method' found"},
      {{"metrics", "now"}, "error: unexpected argument 'now' found"},
      {{"models", "x.json"}, "error: unexpected argument 'x.json' found"},
      {{"openapi", "-"}, "error: unexpected argument '-' found"},
      {{"mcp", "--stdio"}, "error: unexpected argument '--stdio' found"},
      {{"metric"}, "error: unrecognized subcommand 'metric'"},
  };
  for (const auto& c : first) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 2) << c.expected;
    EXPECT_EQ(first_line(p.text), c.expected);
  }
}

TEST(CliDiagRequestHelp, HelpTextsListEverythingInItsOrder) {
  const Parsed diag = parse({"help", "diag"});
  EXPECT_EQ(diag.status, 0);
  EXPECT_EQ(diag.text.substr(0, diag.text.find("Options:")),
            "진단\n"
            "\n"
            "Usage: plimo diag [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  summary    한눈에 보기\n"
            "  self-test  자가 점검\n"
            "  capture    UDP 포트에 들어오는 VMC를 잠시 받아 분석\n"
            "  log-file   로그 파일 끝부분\n"
            "  help       Print this message or the help of the given subcommand(s)\n"
            "\n");

  const Parsed log_file = parse({"diag", "log-file", "--help"});
  EXPECT_EQ(log_file.status, 0);
  EXPECT_EQ(log_file.text.substr(0, log_file.text.find("\n원격 제어:")),
            "로그 파일 끝부분\n"
            "\n"
            "Usage: plimo diag log-file [OPTIONS]\n"
            "\n"
            "Options:\n"
            "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
            "      --tail <TAIL>          \n"
            "      --grep <GREP>          \n"
            "  -v, --verbose              Debug-level logging\n"
            "      --previous             이전 파일 (plimo.log.1)\n"
            "  -h, --help                 Print help\n");

  const Parsed request = parse({"request", "-h"});
  EXPECT_EQ(request.status, 0);
  EXPECT_EQ(request.text.substr(0, request.text.find("\n원격 제어:")),
            "아무 API나 호출. 예: plimo request GET /v1/state\n"
            "\n"
            "Usage: plimo request [OPTIONS] <METHOD> <PATH>\n"
            "\n"
            "Arguments:\n"
            "  <METHOD>  \n"
            "  <PATH>    \n"
            "\n"
            "Options:\n"
            "      --body <BODY>          JSON 본문, @파일, 또는 - (표준 입력)\n"
            "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
            "  -v, --verbose              Debug-level logging\n"
            "  -h, --help                 Print help\n");

  for (const auto& [name, about] : std::vector<std::pair<std::string, std::string>>{
           {"metrics", "송출 카운터와 액터별 수신률"},
           {"models", "손가락 리타겟 모델 목록"},
           {"openapi", "OpenAPI 문서 출력"},
           {"mcp", "MCP 서버 (stdin/stdout JSON-RPC). MCP 호스트 설정에 넣어 써요"},
           {"summary", "한눈에 보기"},
           {"self-test", "자가 점검"},
       }) {
    const bool nested = name == "summary" || name == "self-test";
    const Parsed p = nested ? parse({"diag", name, "--help"}) : parse({"help", name});
    EXPECT_EQ(p.status, 0) << name;
    EXPECT_EQ(p.text.substr(0, p.text.find("Options:")),
              about + "\n\nUsage: plimo " + (nested ? "diag " : "") + name + " [OPTIONS]\n\n")
        << name;
  }
}

// ---------------------------------------------------------------------------------------------
// The readers, given matches that the real definition never produces.

namespace {

struct ReaderCase {
  cli::Command diag;
  std::vector<std::string> args;
  cli::ErrorKind kind;
  std::string message;
};

}  // namespace

TEST(CliDiagRequestRead, DiagReaderFailsWithItsThreeKinds) {
  using cli::Arg;
  using cli::ValueKind;
  std::vector<ReaderCase> cases;
  cases.push_back({cli::Command("diag"),
                   {},
                   cli::ErrorKind::MissingSubcommand,
                   "a subcommand is required but one was not provided"});
  cases.push_back({cli::Command("diag").subcommand(cli::Command("frob")),
                   {"frob"},
                   cli::ErrorKind::InvalidSubcommand,
                   "the subcommand 'frob' wasn't recognized"});
  // A value under the empty id marks an external subcommand: never one of the four names.
  cases.push_back({cli::Command("diag").subcommand(cli::Command("summary").arg(Arg::positional("", ValueKind::Text))),
                   {"summary", "x"},
                   cli::ErrorKind::InvalidSubcommand,
                   "the subcommand 'summary' wasn't recognized"});
  cases.push_back({cli::Command("diag").subcommand(cli::Command("capture")),
                   {"capture"},
                   cli::ErrorKind::MissingRequiredArgument,
                   "the following required argument was not provided: port"});
  cases.push_back(
      {cli::Command("diag").subcommand(cli::Command("capture").arg(Arg::option("port", "port", ValueKind::U16))),
       {"capture", "--port", "5"},
       cli::ErrorKind::MissingRequiredArgument,
       "the following required argument was not provided: seconds"});
  cases.push_back(
      {cli::Command("diag").subcommand(cli::Command("log-file").arg(Arg::option("grep", "grep", ValueKind::Text))),
       {"log-file", "--grep", "g"},
       cli::ErrorKind::MissingRequiredArgument,
       "the following required argument was not provided: previous"});
  for (auto& c : cases) {
    cli::ArgMatches m = matches_of(std::move(c.diag), c.args);
    auto r = diag_from_arg_matches(m);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }

  // The four names read, each with a minimal command of its own.
  cli::Command ok("diag");
  ok.subcommand(
      cli::Command("log-file").arg(Arg::option("tail", "tail", ValueKind::U64)).arg(Arg::flag("previous", "previous")));
  cli::ArgMatches m = matches_of(std::move(ok), {"log-file", "--tail", "9"});
  auto r = diag_from_arg_matches(m);
  ASSERT_TRUE(r);
  const auto* lf = std::get_if<diag_command::LogFile>(&*r);
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(lf->tail, 9u);
  EXPECT_FALSE(lf->grep);
  EXPECT_FALSE(lf->previous);
}

TEST(CliDiagRequestRead, RequestReaderNeedsMethodThenPath) {
  using cli::Arg;
  using cli::ValueKind;
  {
    cli::ArgMatches m = matches_of(cli::Command("request"), {});
    auto r = remote_command_from_arg_matches("request", m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cli::ErrorKind::MissingRequiredArgument);
    EXPECT_EQ(r.error().message(), "the following required argument was not provided: method");
  }
  {
    cli::ArgMatches m = matches_of(cli::Command("request").arg(Arg::positional("method", ValueKind::Text)), {"GET"});
    auto r = remote_command_from_arg_matches("request", m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the following required argument was not provided: path");
  }
  {
    cli::ArgMatches m = matches_of(cli::Command("request")
                                       .arg(Arg::positional("method", ValueKind::Text))
                                       .arg(Arg::positional("path", ValueKind::Text)),
                                   {"GET", "/p"});
    auto r = remote_command_from_arg_matches("request", m);
    ASSERT_TRUE(r);
    EXPECT_EQ(describe(*r), "request method='GET' path='/p' body=-");
  }
  for (const char* unit : {"metrics", "models", "openapi", "mcp"}) {
    cli::ArgMatches m = matches_of(cli::Command(unit), {});
    auto r = remote_command_from_arg_matches(unit, m);
    ASSERT_TRUE(r) << unit;
    EXPECT_EQ(describe(*r), unit);
    EXPECT_EQ(remote_command_name(*r), unit);
  }
}
