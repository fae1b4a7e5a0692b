#pragma once
// What the tests of the command-line definitions share: whole command lines, the matches of a
// hand-made definition, help as the parser prints it, and the remote options' part of every help.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "plimo/app/cli/cli.hpp"

namespace plimo::app::test {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The words after the program's name, as a whole command line.
inline std::vector<std::string> argv_of(const std::vector<std::string>& words) {
  std::vector<std::string> v{"plimo"};
  v.insert(v.end(), words.begin(), words.end());
  return v;
}

// The matches of `cmd` for the words `args`; empty (and a failure) when it refuses them.
inline cli::ArgMatches matches_of(cli::Command cmd, std::vector<std::string> args) {
  args.insert(args.begin(), "plimo");
  auto m = cli::parse(cmd, args);
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  return m ? std::move(*m) : cli::ArgMatches();
}

// The help the parser prints for the words (with status 0), or "accepted".
inline std::string help_of(const std::vector<std::string>& words) {
  auto r = cli_parse(argv_of(words));
  if (r) return "accepted";
  EXPECT_EQ(r.error().exit_code(), 0);
  return r.error().text();
}

inline std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The end of every help: the options of the remote commands.
inline const std::string kRemoteOptionsHelp =
    "\n원격 제어:\n"
    "      --url <URL>      로컬 API 주소 (기본: 설정의 포트, 없으면 http://127.0.0.1:9989, 환경 변수 PLIMO_API_URL)\n"
    "      --token <TOKEN>  API 토큰 (기본: 환경 변수 PLIMO_API_TOKEN, PLIMO_API_TOKEN_FILE의 파일, 데이터 폴더의 "
    "agent-api.token 순)\n"
    "      --json           응답을 JSON 그대로 출력\n";

// The options part of the help of a command without options of its own.
inline const std::string kGlobalOptionsHelp =
    "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
    "  -v, --verbose              Debug-level logging\n"
    "  -h, --help                 Print help\n" +
    kRemoteOptionsHelp;

}  // namespace plimo::app::test
