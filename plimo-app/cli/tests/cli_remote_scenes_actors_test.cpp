// The command-line definitions of `scenes` and `actors`: what each command line reads to, what the
// parser refuses, the help texts and the group readers' own failures.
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

template <class T>
std::string opt_text(const std::optional<T>& v) {
  if (!v) return "-";
  if constexpr (std::is_same_v<T, std::string>) {
    return "'" + *v + "'";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, float>) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, *v);
    return std::string(buf, r.ptr);
  } else {
    return std::to_string(*v);
  }
}

std::string describe(const ScenesCommand& c) {
  return std::visit(Overloaded{
                        [](const scenes_command::List&) { return std::string("list"); },
                        [](const scenes_command::Current&) { return std::string("current"); },
                        [](const scenes_command::Create& x) { return "create '" + x.name + "'"; },
                        [](const scenes_command::Open& x) { return "open '" + x.name + "'"; },
                        [](const scenes_command::Close&) { return std::string("close"); },
                        [](const scenes_command::Rename& x) { return "rename '" + x.name + "' '" + x.new_name + "'"; },
                        [](const scenes_command::Duplicate& x) { return "duplicate '" + x.name + "'"; },
                        [](const scenes_command::Delete& x) { return "delete '" + x.name + "'"; },
                    },
                    c);
}

std::string describe(const ActorsCommand& c) {
  return std::visit(
      Overloaded{
          [](const actors_command::List&) { return std::string("list"); },
          [](const actors_command::Get& x) { return "get " + std::to_string(x.id); },
          [](const ActorSet& s) {
            return "set " + std::to_string(s.id) + " name=" + opt_text(s.name) + " enabled=" + opt_text(s.enabled) +
                   " port=" + opt_text(s.port) + " host=" + opt_text(s.host) + " body=" + opt_text(s.body) +
                   " face=" + opt_text(s.face) + " fingers=" + opt_text(s.fingers) + " model=" + opt_text(s.model) +
                   " finger_amp=" + opt_text(s.finger_amp) + " thumb_amp=" + opt_text(s.thumb_amp) +
                   " face_amp=" + opt_text(s.face_amp) + " allow_conflict=" + (s.allow_conflict ? "true" : "false");
          },
          [](const actors_command::Rm& x) { return "rm " + std::to_string(x.id); },
      },
      c);
}

// "json=<bool> | <group> <value>", or the parser's first line (with its status) when refused.
std::string read(std::vector<std::string> words) {
  words.insert(words.begin(), "plimo");
  auto r = cli_parse(words);
  if (!r) {
    const std::string& text = r.error().text();
    return std::to_string(r.error().exit_code()) + " " + text.substr(0, text.find('\n'));
  }
  if (!r->command) return "window";
  const auto* remote = std::get_if<command::Remote>(&*r->command);
  if (remote == nullptr) return "local";
  std::string out = std::string("json=") + (r->remote_opts.json ? "true" : "false") + " | ";
  out += std::visit(Overloaded{
                        [](const remote_command::Scenes& s) {
                          return "scenes " + (s.command ? describe(*s.command) : std::string("-"));
                        },
                        [](const remote_command::Actors& a) {
                          return "actors " + (a.command ? describe(*a.command) : std::string("-"));
                        },
                        [&](const auto&) { return std::string(remote_command_name(remote->command)); },
                    },
                    remote->command);
  return out;
}

const std::string kAllEmpty =
    " name=- enabled=- port=- host=- body=- face=- fingers=- model=- finger_amp=- thumb_amp=- face_amp=- "
    "allow_conflict=false";

}  // namespace

TEST(CliScenesActorsDefinition, CommandLinesReadToTheirValues) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      // scenes
      {{"scenes"}, "json=false | scenes -"},
      {{"scenes", "list"}, "json=false | scenes list"},
      {{"scenes", "current"}, "json=false | scenes current"},
      {{"--json", "scenes", "current"}, "json=true | scenes current"},
      {{"scenes", "current", "--json"}, "json=true | scenes current"},
      {{"scenes", "create", "My Scene"}, "json=false | scenes create 'My Scene'"},
      {{"scenes", "create", ""}, "json=false | scenes create ''"},
      {{"scenes", "open", " 무대 1/2 "}, "json=false | scenes open ' 무대 1/2 '"},
      {{"scenes", "close"}, "json=false | scenes close"},
      {{"scenes", "rename", "My Scene", "New Scene"}, "json=false | scenes rename 'My Scene' 'New Scene'"},
      {{"scenes", "duplicate", "A"}, "json=false | scenes duplicate 'A'"},
      {{"scenes", "delete", "-"}, "json=false | scenes delete '-'"},
      {{"scenes", "delete", "--", "--x"}, "json=false | scenes delete '--x'"},
      {{"scenes", "rename", "--", "-a", "-b"}, "json=false | scenes rename '-a' '-b'"},
      // actors
      {{"actors"}, "json=false | actors -"},
      {{"actors", "--json"}, "json=true | actors -"},
      {{"actors", "list"}, "json=false | actors list"},
      {{"actors", "get", "0"}, "json=false | actors get 0"},
      {{"actors", "get", "+12"}, "json=false | actors get 12"},
      {{"actors", "rm", "4294967295"}, "json=false | actors rm 4294967295"},
      {{"actors", "set", "7"}, "json=false | actors set 7" + kAllEmpty},
      // The same value whatever the order of the ID and the options.
      {{"actors", "set", "1", "--allow-conflict", "--port", "39541"},
       "json=false | actors set 1 name=- enabled=- port=39541 host=- body=- face=- fingers=- model=- finger_amp=- "
       "thumb_amp=- face_amp=- allow_conflict=true"},
      {{"actors", "set", "--port", "39541", "1", "--allow-conflict"},
       "json=false | actors set 1 name=- enabled=- port=39541 host=- body=- face=- fingers=- model=- finger_amp=- "
       "thumb_amp=- face_amp=- allow_conflict=true"},
      {{"actors", "set", "--allow-conflict", "--port=39541", "1"},
       "json=false | actors set 1 name=- enabled=- port=39541 host=- body=- face=- fingers=- model=- finger_amp=- "
       "thumb_amp=- face_amp=- allow_conflict=true"},
      // Texts as typed: "none" is no rule of the parser, an empty text is a present value.
      {{"actors", "set", "2", "--name", "무대 A", "--body", "none", "--face", "none", "--fingers", "none",
        "--thumb-amp", "none", "--host", "", "--model", ""},
       "json=false | actors set 2 name='무대 A' enabled=- port=- host='' body='none' face='none' fingers='none' "
       "model='' finger_amp=- thumb_amp='none' face_amp=- allow_conflict=false"},
      {{"actors", "set", "3", "--body", "chingmu:1", "--thumb-amp", "abc", "--finger-amp", "1.5", "--face-amp", "2e-1"},
       "json=false | actors set 3 name=- enabled=- port=- host=- body='chingmu:1' face=- fingers=- model=- "
       "finger_amp=1.5 thumb_amp='abc' face_amp=0.2 allow_conflict=false"},
      {{"actors", "set", "3", "--face-amp=-0.5", "--finger-amp=1e-3"},
       "json=false | actors set 3 name=- enabled=- port=- host=- body=- face=- fingers=- model=- "
       "finger_amp=0.001 thumb_amp=- face_amp=-0.5 allow_conflict=false"},
      // No JSON number carries it.
      {{"actors", "set", "3", "--finger-amp=inf"},
       "2 error: invalid value 'inf' for '--finger-amp <FINGER_AMP>': 유한한 수여야 해요"},
      {{"actors", "set", "0", "--port", "0"},
       "json=false | actors set 0 name=- enabled=- port=0 host=- body=- face=- fingers=- model=- finger_amp=- "
       "thumb_amp=- face_amp=- allow_conflict=false"},
      {{"actors", "set", "0", "--port", "65535"},
       "json=false | actors set 0 name=- enabled=- port=65535 host=- body=- face=- fingers=- model=- finger_amp=- "
       "thumb_amp=- face_amp=- allow_conflict=false"},
  };
  for (const auto& [words, expected] : cases) EXPECT_EQ(read(words), expected) << expected;
}

TEST(CliScenesActorsDefinition, EnabledTakesTheEightWordsInAnyCase) {
  const std::pair<const char*, const char*> words[] = {
      {"on", "true"},   {"ON", "true"},   {"1", "true"},      {"yes", "true"},    {"YeS", "true"},
      {"true", "true"}, {"TRUE", "true"}, {"off", "false"},   {"oFF", "false"},   {"0", "false"},
      {"no", "false"},  {"No", "false"},  {"false", "false"}, {"FaLsE", "false"},
  };
  for (const auto& [word, value] : words) {
    EXPECT_EQ(read({"actors", "set", "5", "--enabled", word}),
              std::string("json=false | actors set 5 name=- enabled=") + value +
                  " port=- host=- body=- face=- fingers=- model=- finger_amp=- thumb_amp=- face_amp=- "
                  "allow_conflict=false")
        << word;
  }
  for (const char* word : {"y", "n", "", " on", "on ", "enable", "2"}) {
    EXPECT_EQ(read({"actors", "set", "5", "--enabled", word}),
              std::string("2 error: invalid value '") + word + "' for '--enabled <ENABLED>': on 또는 off")
        << word;
  }
}

TEST(CliScenesActorsDefinition, TheParserRefusesBadInputWithStatusTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"scenes", "create"}, "2 error: the following required arguments were not provided:"},
      {{"scenes", "open"}, "2 error: the following required arguments were not provided:"},
      {{"scenes", "duplicate"}, "2 error: the following required arguments were not provided:"},
      {{"scenes", "delete"}, "2 error: the following required arguments were not provided:"},
      {{"scenes", "rename", "only"}, "2 error: the following required arguments were not provided:"},
      {{"scenes", "rename", "a", "b", "c"}, "2 error: unexpected argument 'c' found"},
      {{"scenes", "create", "a", "b"}, "2 error: unexpected argument 'b' found"},
      {{"scenes", "list", "x"}, "2 error: unexpected argument 'x' found"},
      {{"scenes", "current", "x"}, "2 error: unexpected argument 'x' found"},
      {{"scenes", "close", "x"}, "2 error: unexpected argument 'x' found"},
      {{"status", "x"}, "2 error: unexpected argument 'x' found"},
      {{"health", "x"}, "2 error: unexpected argument 'x' found"},
      {{"info", "x"}, "2 error: unexpected argument 'x' found"},
      {{"scenes", "open", "-x"}, "2 error: unexpected argument '-x' found"},
      {{"scenes", "show"}, "2 error: unrecognized subcommand 'show'"},
      {{"actors", "get"}, "2 error: the following required arguments were not provided:"},
      {{"actors", "set"}, "2 error: the following required arguments were not provided:"},
      {{"actors", "rm"}, "2 error: the following required arguments were not provided:"},
      {{"actors", "get", "abc"}, "2 error: invalid value 'abc' for '<ID>': invalid digit found in string"},
      {{"actors", "rm", "1.5"}, "2 error: invalid value '1.5' for '<ID>': invalid digit found in string"},
      {{"actors", "get", "4294967296"},
       "2 error: invalid value '4294967296' for '<ID>': 4294967296 is not in 0..=4294967295"},
      {{"actors", "get", "-1"}, "2 error: unexpected argument '-1' found"},
      {{"actors", "get", "--", "-1"}, "2 error: invalid value '-1' for '<ID>': -1 is not in 0..=4294967295"},
      {{"actors", "set", "1", "--port", "65536"},
       "2 error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {{"actors", "set", "1", "--port=-1"}, "2 error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535"},
      {{"actors", "set", "1", "--port", "-1"}, "2 error: unexpected argument '-1' found"},
      {{"actors", "set", "1", "--port", "x"},
       "2 error: invalid value 'x' for '--port <PORT>': invalid digit found in string"},
      {{"actors", "set", "1", "--finger-amp", "abc"},
       "2 error: invalid value 'abc' for '--finger-amp <FINGER_AMP>': invalid float literal"},
      {{"actors", "set", "1", "--face-amp", "1,5"},
       "2 error: invalid value '1,5' for '--face-amp <FACE_AMP>': invalid float literal"},
      {{"actors", "set", "1", "--allow-conflict=1"},
       "2 error: unexpected value '1' for '--allow-conflict' found; no more were expected"},
      {{"actors", "set", "1", "--allow-conflict", "--allow-conflict"},
       "2 error: the argument '--allow-conflict' cannot be used multiple times"},
      {{"actors", "set", "1", "--name", "a", "--name", "b"},
       "2 error: the argument '--name <NAME>' cannot be used multiple times"},
      {{"actors", "set", "1", "--bogus"}, "2 error: unexpected argument '--bogus' found"},
      {{"actors", "set", "1", "2"}, "2 error: unexpected argument '2' found"},
      {{"actors", "get", "1", "--port", "1"}, "2 error: unexpected argument '--port' found"},
      {{"actors", "remove", "1"}, "2 error: unrecognized subcommand 'remove'"},
  };
  for (const auto& [words, expected] : cases) EXPECT_EQ(read(words), expected) << expected;
}

TEST(CliScenesActorsDefinition, HelpTexts) {
  EXPECT_EQ(help_of({"help", "actors"}),
            "열린 씬의 액터 보기와 고치기\n"
            "\n"
            "Usage: plimo actors [OPTIONS] [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  list  액터 목록과 수신률\n"
            "  get   액터 하나\n"
            "  set   액터 만들기 또는 고치기 (준 옵션만 바뀌어요)\n"
            "  rm    액터 지우기\n"
            "  help  Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n" +
                kGlobalOptionsHelp);
  // The twelve options in their order; no text beside --name, --finger-amp and --face-amp.
  EXPECT_EQ(help_of({"actors", "set", "--help"}),
            "액터 만들기 또는 고치기 (준 옵션만 바뀌어요)\n"
            "\n"
            "Usage: plimo actors set [OPTIONS] <ID>\n"
            "\n"
            "Arguments:\n"
            "  <ID>  \n"
            "\n"
            "Options:\n"
            "      --data-dir <DATA_DIR>      Folder for settings, scenes, recordings and logs\n"
            "      --name <NAME>              \n"
            "      --enabled <ENABLED>        on 또는 off\n"
            "  -v, --verbose                  Debug-level logging\n"
            "      --port <PORT>              주 출력 포트\n"
            "      --host <HOST>              주 출력 호스트 (빈 문자열이면 기본 대상 IP)\n"
            "      --body <BODY>              바디 소스: chingmu:1, optitrack:2, vicon:0, vmc_in:0 또는 none\n"
            "      --face <FACE>              얼굴 기기 id 또는 none\n"
            "      --fingers <FINGERS>        글러브 id 또는 none\n"
            "      --model <MODEL>            손가락 모델 파일 이름 (빈 문자열이면 기본 모델)\n"
            "      --finger-amp <FINGER_AMP>  \n"
            "      --thumb-amp <THUMB_AMP>    숫자 또는 none (손가락 증폭을 따름)\n"
            "      --face-amp <FACE_AMP>      \n"
            "      --allow-conflict           다른 액터와 포트가 겹쳐도 저장\n"
            "  -h, --help                     Print help\n" +
                kRemoteOptionsHelp);
  for (const char* sub : {"get", "rm"}) {
    const std::string about = std::string(sub) == "get" ? "액터 하나" : "액터 지우기";
    EXPECT_EQ(help_of({"actors", sub, "-h"}), about + "\n\nUsage: plimo actors " + sub +
                                                  " [OPTIONS] <ID>\n"
                                                  "\n"
                                                  "Arguments:\n"
                                                  "  <ID>  \n"
                                                  "\n"
                                                  "Options:\n"
                                                  "      --data-dir <DATA_DIR>  Folder for settings, scenes, "
                                                  "recordings and logs\n"
                                                  "  -v, --verbose              Debug-level logging\n"
                                                  "  -h, --help                 Print help\n" +
                                                  kRemoteOptionsHelp);
  }
  EXPECT_EQ(help_of({"scenes", "rename", "--help"}),
            "이름 바꾸기\n"
            "\n"
            "Usage: plimo scenes rename [OPTIONS] <NAME> <NEW_NAME>\n"
            "\n"
            "Arguments:\n"
            "  <NAME>      \n"
            "  <NEW_NAME>  \n"
            "\n"
            "Options:\n" +
                kGlobalOptionsHelp);
  const std::pair<const char*, const char*> named[] = {{"create", "빈 씬 만들기"},
                                                       {"open", "씬 열기 (열린 씬이 있으면 바꾸기)"},
                                                       {"duplicate", "복사"},
                                                       {"delete", "지우기"}};
  for (const auto& [sub, about] : named) {
    EXPECT_EQ(
        help_of({"scenes", sub, "-h"}).substr(0, help_of({"scenes", sub, "-h"}).find("Options:")),
        std::string(about) + "\n\nUsage: plimo scenes " + sub + " [OPTIONS] <NAME>\n\nArguments:\n  <NAME>  \n\n");
  }
  const std::pair<const char*, const char*> bare[] = {
      {"list", "씬 목록 (* 열린 씬)"}, {"current", "열린 씬 내용"}, {"close", "열린 씬 닫기"}};
  for (const auto& [sub, about] : bare) {
    EXPECT_TRUE(help_of({"scenes", sub, "--help"})
                    .starts_with(std::string(about) + "\n\nUsage: plimo scenes " + sub + " [OPTIONS]\n\nOptions:\n"))
        << sub;
  }
  EXPECT_TRUE(
      help_of({"status", "-h"})
          .starts_with(
              "실행 중인 앱의 상태 (씬, 소스, 액터, 녹화, 재생)\n\nUsage: plimo status [OPTIONS]\n\nOptions:\n"));
  EXPECT_TRUE(
      help_of({"health", "-h"})
          .starts_with("로컬 API가 응답하는지 확인 (토큰 필요 없음)\n\nUsage: plimo health [OPTIONS]\n\nOptions:\n"));
  EXPECT_TRUE(help_of({"info", "-h"})
                  .starts_with("앱 버전, 데이터 폴더, API 정보\n\nUsage: plimo info [OPTIONS]\n\nOptions:\n"));
}

TEST(CliScenesActorsDefinition, ReadersFailWithTheirOwnErrorsOnForeignMatches) {
  struct Expect {
    cli::ErrorKind kind;
    std::string message;
  };
  auto scenes_failure = [](cli::Command cmd, std::vector<std::string> args) -> Expect {
    auto m = matches_of(std::move(cmd), std::move(args));
    auto r = scenes_from_arg_matches(m);
    if (r) return {cli::ErrorKind::DisplayVersion, "<read>"};
    return {r.error().kind(), r.error().message()};
  };
  auto actors_failure = [](cli::Command cmd, std::vector<std::string> args) -> Expect {
    auto m = matches_of(std::move(cmd), std::move(args));
    auto r = actors_from_arg_matches(m);
    if (r) return {cli::ErrorKind::DisplayVersion, "<read>"};
    return {r.error().kind(), r.error().message()};
  };
  using cli::Arg;
  using cli::ValueKind;

  Expect e = scenes_failure(cli::Command("scenes"), {});
  EXPECT_EQ(e.kind, cli::ErrorKind::MissingSubcommand);
  EXPECT_EQ(e.message, "a subcommand is required but one was not provided");
  e = scenes_failure(cli::Command("scenes").subcommand(cli::Command("show")), {"show"});
  EXPECT_EQ(e.kind, cli::ErrorKind::InvalidSubcommand);
  EXPECT_EQ(e.message, "the subcommand 'show' wasn't recognized");
  for (const char* sub : {"create", "open", "duplicate", "delete", "rename"}) {
    e = scenes_failure(cli::Command("scenes").subcommand(cli::Command(sub)), {sub});
    EXPECT_EQ(e.kind, cli::ErrorKind::MissingRequiredArgument) << sub;
    EXPECT_EQ(e.message, "the following required argument was not provided: name") << sub;
  }
  e = scenes_failure(
      cli::Command("scenes").subcommand(cli::Command("rename").arg(Arg::positional("name", ValueKind::Text))),
      {"rename", "a"});
  EXPECT_EQ(e.message, "the following required argument was not provided: new_name");

  e = actors_failure(cli::Command("actors"), {});
  EXPECT_EQ(e.kind, cli::ErrorKind::MissingSubcommand);
  EXPECT_EQ(e.message, "a subcommand is required but one was not provided");
  e = actors_failure(cli::Command("actors").subcommand(cli::Command("remove")), {"remove"});
  EXPECT_EQ(e.kind, cli::ErrorKind::InvalidSubcommand);
  EXPECT_EQ(e.message, "the subcommand 'remove' wasn't recognized");
  for (const char* sub : {"get", "set", "rm"}) {
    e = actors_failure(cli::Command("actors").subcommand(cli::Command(sub)), {sub});
    EXPECT_EQ(e.kind, cli::ErrorKind::MissingRequiredArgument) << sub;
    EXPECT_EQ(e.message, "the following required argument was not provided: id") << sub;
  }
  e = actors_failure(cli::Command("actors").subcommand(cli::Command("set").arg(Arg::positional("id", ValueKind::U32))),
                     {"set", "4"});
  EXPECT_EQ(e.kind, cli::ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(e.message, "the following required argument was not provided: allow_conflict");

  // The real description: every value moves out with its own type.
  cli::Command root = cli_command();
  auto m = cli::parse(root, std::vector<std::string>{"plimo", "actors", "set", "9", "--enabled", "on", "--port", "1",
                                                     "--finger-amp", "0.5", "--face-amp", "2"});
  ASSERT_TRUE(m);
  auto* actors = m->subcommand_matches();
  ASSERT_NE(actors, nullptr);
  auto read_back = actors_from_arg_matches(*actors);
  ASSERT_TRUE(read_back);
  EXPECT_EQ(describe(*read_back),
            "set 9 name=- enabled=true port=1 host=- body=- face=- fingers=- model=- finger_amp=0.5 thumb_amp=- "
            "face_amp=2 allow_conflict=false");
}

TEST(CliScenesActorsDefinition, ScenesAndActorsStandInTheirPlaceUnderTheRoot) {
  const cli::Command root = cli_command();
  std::vector<std::string> names;
  for (const auto& sc : root.subcommands()) names.push_back(sc.name());
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(at("health"), at("status") + 1);
  EXPECT_EQ(at("info"), at("status") + 2);
  EXPECT_EQ(at("scenes"), at("status") + 3);
  EXPECT_EQ(at("actors"), at("status") + 4);
  EXPECT_EQ(at("sources"), at("status") + 5);
  const cli::Command* scenes = root.find_subcommand("scenes");
  ASSERT_NE(scenes, nullptr);
  EXPECT_FALSE(scenes->is_subcommand_required());
  EXPECT_FALSE(scenes->is_arg_required_else_help());
  std::vector<std::string> scene_subs;
  for (const auto& sc : scenes->subcommands()) scene_subs.push_back(sc.name());
  EXPECT_EQ(scene_subs,
            (std::vector<std::string>{"list", "current", "create", "open", "close", "rename", "duplicate", "delete"}));
  const cli::Command* actors = root.find_subcommand("actors");
  ASSERT_NE(actors, nullptr);
  EXPECT_FALSE(actors->is_subcommand_required());
  EXPECT_FALSE(actors->is_arg_required_else_help());
  std::vector<std::string> actor_subs;
  for (const auto& sc : actors->subcommands()) actor_subs.push_back(sc.name());
  EXPECT_EQ(actor_subs, (std::vector<std::string>{"list", "get", "set", "rm"}));
  // The groups mirror the typed values.
  const cli::Command* set = actors->find_subcommand("set");
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->groups().size(), 1u);
  EXPECT_EQ(set->groups()[0].id, "ActorSet");
  EXPECT_EQ(set->groups()[0].members,
            (std::vector<std::string>{"id", "name", "enabled", "port", "host", "body", "face", "fingers", "model",
                                      "finger_amp", "thumb_amp", "face_amp", "allow_conflict"}));
  for (const auto& [sub, group] : {std::pair{"get", "Get"}, std::pair{"rm", "Rm"}}) {
    const cli::Command* c = actors->find_subcommand(sub);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->groups().size(), 1u);
    EXPECT_EQ(c->groups()[0].id, group);
    EXPECT_EQ(c->groups()[0].members, std::vector<std::string>{"id"});
  }
  const cli::Command* rename = scenes->find_subcommand("rename");
  ASSERT_NE(rename, nullptr);
  ASSERT_EQ(rename->groups().size(), 1u);
  EXPECT_EQ(rename->groups()[0].members, (std::vector<std::string>{"name", "new_name"}));
}
