// The command-line definitions of `sources`, `settings`, `output`, `record`, `takes`, `play`,
// `stop` and `playback`: what each line reads to, what the parser refuses and how, the help
// texts as shown, and the readers' own failures on matches the real definition never gives.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cli_parse_support.hpp"
#include "plimo/app/cli/cli.hpp"

using namespace plimo;
using namespace plimo::app;
using namespace plimo::app::test;

namespace {

// The remote command of an accepted line; fails the test for any other outcome.
std::optional<RemoteCommand> remote_of(const std::vector<std::string>& words, bool* json = nullptr) {
  auto r = cli_parse(argv_of(words));
  if (!r) {
    ADD_FAILURE() << "refused: " << r.error().text();
    return std::nullopt;
  }
  if (json) *json = r->remote_opts.json;
  const auto* remote = r->command ? std::get_if<command::Remote>(&*r->command) : nullptr;
  if (!remote) {
    ADD_FAILURE() << "no remote command";
    return std::nullopt;
  }
  return remote->command;
}

std::string opt_text(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; }
template <class T>
std::string opt_num(const std::optional<T>& v) {
  if (!v) return "-";
  std::ostringstream o;
  o << *v;
  return o.str();
}

// One line per value, every field shown.
std::string describe(const RemoteCommand& rc) {
  namespace r = remote_command;
  return std::visit(
      Overloaded{
          [](const r::Sources& c) -> std::string {
            if (!c.command) return "sources -";
            return std::visit(Overloaded{
                                  [](const sources_command::List&) { return std::string("sources list"); },
                                  [](const sources_command::Reconnect& k) { return "sources reconnect " + k.key; },
                              },
                              *c.command);
          },
          [](const r::Settings& c) -> std::string {
            if (!c.command) return "settings -";
            return std::visit(Overloaded{
                                  [](const settings_command::Get& g) { return "settings get " + opt_text(g.section); },
                                  [](const settings_command::Set& s) {
                                    return "settings set '" + s.patch + "' " + opt_text(s.revision);
                                  },
                              },
                              *c.command);
          },
          [](const r::Output& c) -> std::string {
            return std::holds_alternative<output_command::Pause>(c.command) ? "output pause" : "output resume";
          },
          [](const r::Record& c) -> std::string {
            if (!c.command) return "record -";
            return std::visit(Overloaded{
                                  [](const record_command::Status&) { return std::string("record status"); },
                                  [](const record_command::Stop&) { return std::string("record stop"); },
                                  [](const record_command::Start& s) {
                                    std::string ids;
                                    for (auto id : s.actors) ids += (ids.empty() ? "" : ",") + std::to_string(id);
                                    return "record start " + opt_text(s.name) + " [" + ids + "] " + opt_num(s.fps);
                                  },
                              },
                              *c.command);
          },
          [](const r::Takes& c) -> std::string {
            if (!c.command) return "takes -";
            return std::visit(Overloaded{
                                  [](const takes_command::List&) { return std::string("takes list"); },
                                  [](const takes_command::Export& e) {
                                    return "takes export '" + e.take + "' '" + e.format + "' " + opt_text(e.character) +
                                           " " + opt_text(e.mesh_path);
                                  },
                              },
                              *c.command);
          },
          [](const r::Play& c) -> std::string {
            return "play '" + c.take + "' " + (c.looping ? "loop " : "once ") + opt_num(c.speed);
          },
          [](const r::Stop&) -> std::string { return "stop"; },
          [](const r::Playback& c) -> std::string {
            namespace pc = playback_command;
            if (!c.command) return "playback -";
            return std::visit(
                Overloaded{
                    [](const pc::Status&) { return std::string("playback status"); },
                    [](const pc::Pause&) { return std::string("playback pause"); },
                    [](const pc::Resume&) { return std::string("playback resume"); },
                    [](const pc::Seek& s) { return "playback seek " + opt_num(std::optional<double>(s.ms)); },
                    [](const pc::Speed& s) { return "playback speed " + opt_num(std::optional<float>(s.speed)); },
                    [](const pc::Loop& l) {
                      return std::string("playback loop ") + (l.on ? "on " : "off ") + opt_num(l.from) + " " +
                             opt_num(l.to);
                    },
                    [](const pc::Mute& m) {
                      return "playback mute " + std::to_string(m.track) + (m.muted ? " on" : " off");
                    },
                },
                *c.command);
          },
          [](const auto&) -> std::string { return "other"; },
      },
      rc);
}

struct Case {
  std::vector<std::string> args;
  std::string expected;
};

std::string refusal(const std::vector<std::string>& words) {
  auto r = cli_parse(argv_of(words));
  if (r) return "accepted";
  EXPECT_EQ(r.error().exit_code(), 2) << r.error().text();
  EXPECT_TRUE(r.error().use_stderr());
  return r.error().text();
}

const std::string kTail = "  -h, --help                 Print help\n" + kRemoteOptionsHelp;

}  // namespace

TEST(CliSourcesTakes, LinesReadToTheirValues) {
  const Case cases[] = {
      // Groups given alone: the client runs list, get, status and list for them.
      {{"sources"}, "sources -"},
      {{"settings"}, "settings -"},
      {{"record"}, "record -"},
      {{"takes"}, "takes -"},
      {{"playback"}, "playback -"},
      {{"sources", "list"}, "sources list"},
      // No choice list for the key: the instance judges it.
      {{"sources", "reconnect", "vmc_in"}, "sources reconnect vmc_in"},
      {{"sources", "reconnect", "no such source"}, "sources reconnect no such source"},
      {{"sources", "reconnect", ""}, "sources reconnect "},
      {{"settings", "get"}, "settings get -"},
      {{"settings", "get", "output"}, "settings get 'output'"},
      // The patch stays text here; JSON, "@file" and "-" are the client's to read.
      {{"settings", "set", "{\"output\":{\"mirror\":true}}"}, "settings set '{\"output\":{\"mirror\":true}}' -"},
      {{"settings", "set", "@patch.json", "--revision", "r1"}, "settings set '@patch.json' 'r1'"},
      {{"settings", "set", "--revision=", "-"}, "settings set '-' ''"},
      {{"settings", "set", "not json"}, "settings set 'not json' -"},
      {{"output", "pause"}, "output pause"},
      {{"output", "resume"}, "output resume"},
      {{"record", "status"}, "record status"},
      {{"record", "stop"}, "record stop"},
      {{"record", "start"}, "record start - [] -"},
      {{"record", "start", "--actors", "0,2", "--actors", "5"}, "record start - [0,2,5] -"},
      {{"record", "start", "--actors=4294967295", "--name", "Take 1", "--fps", "29.97"},
       "record start 'Take 1' [4294967295] 29.97"},
      {{"record", "start", "--actors", "+7"}, "record start - [7] -"},
      // No range for the rate on the command line.
      {{"record", "start", "--fps", "1000"}, "record start - [] 1000"},
      {{"record", "start", "--fps=-5"}, "record start - [] -5"},
      {{"takes", "list"}, "takes list"},
      {{"takes", "export", "T"}, "takes export 'T' 'bvh' - -"},
      {{"takes", "export", "T", "--format", "obj"}, "takes export 'T' 'obj' - -"},
      {{"takes", "export", "--format", "fbx", "live/live.ptks", "--character", "c.fbx"},
       "takes export 'live/live.ptks' 'fbx' 'c.fbx' -"},
      {{"takes", "export", "T", "--format", "anim", "--mesh-path", "Body/Face"},
       "takes export 'T' 'anim' - 'Body/Face'"},
      {{"play", "take1"}, "play 'take1' once -"},
      {{"play", "take1", "--loop", "--speed", "2"}, "play 'take1' loop 2"},
      {{"play", "--speed", "9", "a b"}, "play 'a b' once 9"},
      {{"play", "t", "--speed", "0"}, "play 't' once 0"},
      {{"stop"}, "stop"},
      {{"playback", "status"}, "playback status"},
      {{"playback", "pause"}, "playback pause"},
      {{"playback", "resume"}, "playback resume"},
      {{"playback", "seek", "250.5"}, "playback seek 250.5"},
      {{"playback", "seek", "1500"}, "playback seek 1500"},
      {{"playback", "speed", "0.5"}, "playback speed 0.5"},
      {{"playback", "loop", "on", "--from", "100", "--to", "900"}, "playback loop on 100 900"},
      {{"playback", "loop", "on", "--to", "900"}, "playback loop on - 900"},
      {{"playback", "loop", "off", "--from", "1"}, "playback loop off 1 -"},
      // Neither pairing nor order of the ends is the parser's to judge.
      {{"playback", "loop", "1", "--from", "900", "--to", "100"}, "playback loop on 900 100"},
      {{"playback", "mute", "0", "on"}, "playback mute 0 on"},
      {{"playback", "mute", "+3", "yes"}, "playback mute 3 on"},
      {{"playback", "mute", "18446744073709551615", "FALSE"}, "playback mute 18446744073709551615 off"},
  };
  for (const auto& c : cases) {
    auto rc = remote_of(c.args);
    ASSERT_TRUE(rc) << c.expected;
    EXPECT_EQ(describe(*rc), c.expected);
  }
}

TEST(CliSourcesTakes, SwitchWordsOfLoopAndMute) {
  for (const char* word : {"ON", "On", "on", "YES", "yes", "1", "true", "True"}) {
    auto rc = remote_of({"playback", "loop", word});
    ASSERT_TRUE(rc);
    EXPECT_EQ(describe(*rc), "playback loop on - -") << word;
    rc = remote_of({"playback", "mute", "2", word});
    ASSERT_TRUE(rc);
    EXPECT_EQ(describe(*rc), "playback mute 2 on") << word;
  }
  for (const char* word : {"Off", "off", "NO", "no", "0", "false"}) {
    auto rc = remote_of({"playback", "loop", word});
    ASSERT_TRUE(rc);
    EXPECT_EQ(describe(*rc), "playback loop off - -") << word;
  }
  for (const char* word : {"2", "y", "enable", ""}) {
    EXPECT_EQ(first_line(refusal({"playback", "loop", word})),
              std::string("error: invalid value '") + word + "' for '<ON>': on 또는 off");
    EXPECT_EQ(first_line(refusal({"playback", "mute", "0", word})),
              std::string("error: invalid value '") + word + "' for '<MUTED>': on 또는 off");
  }
}

TEST(CliSourcesTakes, RemoteOptionsCountBeforeAndAfter) {
  bool json = false;
  auto before = remote_of({"--json", "sources", "list"}, &json);
  ASSERT_TRUE(before);
  EXPECT_TRUE(json);
  EXPECT_EQ(describe(*before), "sources list");
  json = false;
  auto after = remote_of({"sources", "list", "--json"}, &json);
  ASSERT_TRUE(after);
  EXPECT_TRUE(json);
  auto deep = cli_parse(argv_of({"playback", "loop", "on", "--token", "t", "--from", "1", "--url", "http://x:1"}));
  ASSERT_TRUE(deep) << deep.error().text();
  EXPECT_EQ(deep->remote_opts.token, "t");
  EXPECT_EQ(deep->remote_opts.url, "http://x:1");
}

TEST(CliSourcesTakes, RefusedLines) {
  const Case whole[] = {
      {{"sources", "reconnect"},
       "error: the following required arguments were not provided:\n  <KEY>\n\n"
       "Usage: plimo sources reconnect <KEY>\n\nFor more information, try '--help'.\n"},
      {{"settings", "set"},
       "error: the following required arguments were not provided:\n  <PATCH>\n\n"
       "Usage: plimo settings set <PATCH>\n\nFor more information, try '--help'.\n"},
      {{"takes", "export"},
       "error: the following required arguments were not provided:\n  <TAKE>\n\n"
       "Usage: plimo takes export <TAKE>\n\nFor more information, try '--help'.\n"},
      {{"play"},
       "error: the following required arguments were not provided:\n  <TAKE>\n\n"
       "Usage: plimo play <TAKE>\n\nFor more information, try '--help'.\n"},
      {{"output", "--json"},
       "error: 'plimo output' requires a subcommand but one was not provided\n  [subcommands: pause, resume, help]\n\n"
       "Usage: plimo output [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"record", "start", "--actors", "4294967296"},
       "error: invalid value '4294967296' for '--actors <ACTORS>': 4294967296 is not in 0..=4294967295\n\n"
       "Usage: plimo record start [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"record", "start", "--actors", "-1"},
       "error: unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '--actors=-1'\n\n"
       "Usage: plimo record start [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"playback", "stop"},
       "error: unrecognized subcommand 'stop'\n\nUsage: plimo playback [OPTIONS] [COMMAND]\n\n"
       "For more information, try '--help'.\n"},
      {{"stop", "now"},
       "error: unexpected argument 'now' found\n\nUsage: plimo stop [OPTIONS]\n\nFor more information, try "
       "'--help'.\n"},
  };
  for (const auto& c : whole) EXPECT_EQ(refusal(c.args), c.expected);

  const Case first[] = {
      {{"sources", "reconnect", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"sources", "refresh"}, "error: unrecognized subcommand 'refresh'"},
      {{"settings", "get", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"settings", "set", "{}", "--rev", "x"}, "error: unexpected argument '--rev' found"},
      {{"settings", "set", "{}", "--revision", "a", "--revision", "b"},
       "error: the argument '--revision <REVISION>' cannot be used multiple times"},
      {{"output", "stop"}, "error: unrecognized subcommand 'stop'"},
      {{"record", "pause"}, "error: unrecognized subcommand 'pause'"},
      {{"record", "start", "--actors", "x"},
       "error: invalid value 'x' for '--actors <ACTORS>': invalid digit found in string"},
      {{"record", "start", "--actors", "1,,2"},
       "error: invalid value '' for '--actors <ACTORS>': cannot parse integer from empty string"},
      {{"record", "start", "--fps", "fast"}, "error: invalid value 'fast' for '--fps <FPS>': invalid float literal"},
      // No JSON number can carry these.
      {{"record", "start", "--fps", "inf"}, "error: invalid value 'inf' for '--fps <FPS>': 유한한 수여야 해요"},
      {{"playback", "loop", "on", "--from", "0", "--to", "NaN"},
       "error: invalid value 'NaN' for '--to <TO>': 유한한 수여야 해요"},
      {{"playback", "loop", "on", "--from=-inf"},
       "error: invalid value '-inf' for '--from <FROM>': 유한한 수여야 해요"},
      {{"play", "Take", "--speed", "nan"}, "error: invalid value 'nan' for '--speed <SPEED>': 유한한 수여야 해요"},
      {{"record", "start", "--name", "a", "--name", "b"},
       "error: the argument '--name <NAME>' cannot be used multiple times"},
      {{"record", "stop", "now"}, "error: unexpected argument 'now' found"},
      {{"takes", "export", "T", "--out", "x"}, "error: unexpected argument '--out' found"},
      {{"takes", "export", "T", "U"}, "error: unexpected argument 'U' found"},
      {{"play", "t", "--speed", "fast"}, "error: invalid value 'fast' for '--speed <SPEED>': invalid float literal"},
      {{"play", "t", "--loop=yes"}, "error: unexpected value 'yes' for '--loop' found; no more were expected"},
      {{"playback", "seek"}, "error: the following required arguments were not provided:"},
      {{"playback", "seek", "soon"}, "error: invalid value 'soon' for '<MS>': invalid float literal"},
      {{"playback", "speed"}, "error: the following required arguments were not provided:"},
      {{"playback", "loop"}, "error: the following required arguments were not provided:"},
      {{"playback", "mute", "0"}, "error: the following required arguments were not provided:"},
      {{"playback", "mute", "x", "on"}, "error: invalid value 'x' for '<TRACK>': invalid digit found in string"},
      {{"playback", "mute", "18446744073709551616", "on"},
       "error: invalid value '18446744073709551616' for '<TRACK>': number too large to fit in target type"},
      {{"playback", "mute", "--", "-1", "on"},
       "error: invalid value '-1' for '<TRACK>': invalid digit found in string"},
  };
  for (const auto& c : first) EXPECT_EQ(first_line(refusal(c.args)), c.expected) << c.args.back();

  // `output` alone answers with its help, on standard error, and runs nothing.
  auto bare = cli_parse(argv_of({"output"}));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), cli::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
  EXPECT_TRUE(bare.error().use_stderr());
  EXPECT_EQ(bare.error().exit_code(), 2);
  EXPECT_EQ(bare.error().text(), help_of({"help", "output"}));
}

TEST(CliSourcesTakes, HelpTexts) {
  const Case cases[] = {
      {{"sources", "--help"},
       "트래킹 소스 상태와 다시 연결\n\nUsage: plimo sources [OPTIONS] [COMMAND]\n\nCommands:\n"
       "  list       \n"
       "  reconnect  소스 다시 연결: chingmu, optitrack, vicon, vmc_in, face, fingers\n"
       "  help       Print this message or the help of the given subcommand(s)\n\nOptions:\n" +
           kGlobalOptionsHelp},
      {{"help", "sources", "reconnect"},
       "소스 다시 연결: chingmu, optitrack, vicon, vmc_in, face, fingers\n\n"
       "Usage: plimo sources reconnect [OPTIONS] <KEY>\n\nArguments:\n  <KEY>  \n\nOptions:\n" +
           kGlobalOptionsHelp},
      {{"settings", "-h"},
       "설정 보기와 바꾸기\n\nUsage: plimo settings [OPTIONS] [COMMAND]\n\nCommands:\n"
       "  get   설정 보기. 예: plimo settings get output\n"
       "  set   설정 일부 바꾸기. 예: plimo settings set '{\"output\":{\"mirror\":true}}'\n"
       "  help  Print this message or the help of the given subcommand(s)\n\nOptions:\n" +
           kGlobalOptionsHelp},
      {{"settings", "get", "--help"},
       "설정 보기. 예: plimo settings get output\n\nUsage: plimo settings get [OPTIONS] [SECTION]\n\n"
       "Arguments:\n  [SECTION]  \n\nOptions:\n" +
           kGlobalOptionsHelp},
      {{"settings", "set", "--help"},
       "설정 일부 바꾸기. 예: plimo settings set '{\"output\":{\"mirror\":true}}'\n\n"
       "Usage: plimo settings set [OPTIONS] <PATCH>\n\n"
       "Arguments:\n  <PATCH>  JSON merge patch, @파일, 또는 - (표준 입력)\n\nOptions:\n"
       "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
       "      --revision <REVISION>  get에서 받은 revision. 그사이 바뀌었으면 거절\n"
       "  -v, --verbose              Debug-level logging\n" +
           kTail},
      {{"help", "output"},
       "VMC 출력 멈추기와 다시 보내기\n\nUsage: plimo output [OPTIONS] <COMMAND>\n\nCommands:\n"
       "  pause   \n"
       "  resume  \n"
       "  help    Print this message or the help of the given subcommand(s)\n\nOptions:\n" +
           kGlobalOptionsHelp},
      {{"record", "--help"},
       "녹화 시작, 정지, 상태\n\nUsage: plimo record [OPTIONS] [COMMAND]\n\nCommands:\n"
       "  status  \n"
       "  start   \n"
       "  stop    \n"
       "  help    Print this message or the help of the given subcommand(s)\n\nOptions:\n" +
           kGlobalOptionsHelp},
      {{"record", "start", "--help"},
       "Usage: plimo record start [OPTIONS]\n\nOptions:\n"
       "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
       "      --name <NAME>          테이크 이름 (기본: 씬 이름과 시각)\n"
       "      --actors <ACTORS>      액터 id, 쉼표로 구분 (기본: 켜진 액터 전부)\n"
       "  -v, --verbose              Debug-level logging\n"
       "      --fps <FPS>            \n" +
           kTail},
      {{"help", "takes"},
       "테이크 목록과 내보내기\n\nUsage: plimo takes [OPTIONS] [COMMAND]\n\nCommands:\n"
       "  list    \n"
       "  export  내보내기 (bvh, fbx, anim)\n"
       "  help    Print this message or the help of the given subcommand(s)\n\nOptions:\n" +
           kGlobalOptionsHelp},
      {{"takes", "export", "-h"},
       "내보내기 (bvh, fbx, anim)\n\nUsage: plimo takes export [OPTIONS] <TAKE>\n\nArguments:\n  <TAKE>  \n\n"
       "Options:\n"
       "      --data-dir <DATA_DIR>    Folder for settings, scenes, recordings and logs\n"
       "      --format <FORMAT>        [default: bvh]\n"
       "      --character <CHARACTER>  fbx: 애니메이션을 입힐 캐릭터 FBX. 테이크가 녹화한 본이 모두 있어야 하고, "
       "녹화한 리그와 비율이 같고(본 전체의 위치 오차 2% 이하) 기준 자세에서 본이 부모 본과 같은 축이어야 해요 "
       "(Rigwise 테이크는 녹화한 캐릭터나 본의 기준 회전이 같은 캐릭터에만 입힐 수 있어요)\n"
       "  -v, --verbose                Debug-level logging\n"
       "      --mesh-path <MESH_PATH>  anim: Animator 기준 얼굴 메시 경로 (예: Body/Face)\n"
       "  -h, --help                   Print help\n" +
           kRemoteOptionsHelp},
      {{"play", "--help"},
       "테이크 재생 (이름이나 녹화 폴더 안의 경로)\n\nUsage: plimo play [OPTIONS] <TAKE>\n\nArguments:\n  <TAKE>  \n\n"
       "Options:\n"
       "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
       "      --loop                 반복 재생\n"
       "      --speed <SPEED>        재생 속도 (0.1~4)\n"
       "  -v, --verbose              Debug-level logging\n" +
           kTail},
      {{"help", "stop"}, "재생 정지\n\nUsage: plimo stop [OPTIONS]\n\nOptions:\n" + kGlobalOptionsHelp},
      {{"playback", "--help"},
       "재생 제어 (일시정지, 이어서, 위치, 속도, 반복)\n\nUsage: plimo playback [OPTIONS] [COMMAND]\n\nCommands:\n"
       "  status  \n"
       "  pause   \n"
       "  resume  \n"
       "  seek    위치 옮기기 (ms)\n"
       "  speed   \n"
       "  loop    반복 on/off, --from/--to로 구간\n"
       "  mute    트랙 끄기/켜기\n"
       "  help    Print this message or the help of the given subcommand(s)\n\nOptions:\n" +
           kGlobalOptionsHelp},
      {{"playback", "seek", "-h"},
       "위치 옮기기 (ms)\n\nUsage: plimo playback seek [OPTIONS] <MS>\n\nArguments:\n  <MS>  \n\nOptions:\n" +
           kGlobalOptionsHelp},
      {{"playback", "speed", "-h"},
       "Usage: plimo playback speed [OPTIONS] <SPEED>\n\nArguments:\n  <SPEED>  \n\nOptions:\n" + kGlobalOptionsHelp},
      {{"playback", "help", "loop"},
       "반복 on/off, --from/--to로 구간\n\nUsage: plimo playback loop [OPTIONS] <ON>\n\nArguments:\n  <ON>  \n\n"
       "Options:\n"
       "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
       "      --from <FROM>          \n"
       "      --to <TO>              \n"
       "  -v, --verbose              Debug-level logging\n" +
           kTail},
      {{"playback", "mute", "--help"},
       "트랙 끄기/켜기\n\nUsage: plimo playback mute [OPTIONS] <TRACK> <MUTED>\n\nArguments:\n  <TRACK>  \n"
       "  <MUTED>  \n\nOptions:\n" +
           kGlobalOptionsHelp},
  };
  for (const auto& c : cases) EXPECT_EQ(help_of(c.args), c.expected) << c.args.front() << " " << c.args.back();

  // The root lists the groups after `actors` and before `logs`, in this order.
  const std::string root = help_of({"--help"});
  std::size_t at = root.find("\n  actors ");
  ASSERT_NE(at, std::string::npos);
  for (const char* name : {"sources", "settings", "output", "record", "takes", "play", "stop", "playback", "logs"}) {
    const std::size_t next = root.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(next, std::string::npos) << name;
    EXPECT_EQ(root.find("\n  ", at + 1), next) << name;
    at = next;
  }
}

TEST(CliSourcesTakes, NestedNamesAreExactlyTheVariants) {
  for (const char* n : {"status", "start", "stop"}) EXPECT_TRUE(record_command_has_subcommand(n)) << n;
  for (const char* n : {"list", "export"}) EXPECT_TRUE(takes_command_has_subcommand(n)) << n;
  for (const char* n : {"status", "pause", "resume", "seek", "speed", "loop", "mute"}) {
    EXPECT_TRUE(playback_command_has_subcommand(n)) << n;
  }
  for (const char* n : {"", "help", "Status", "start ", "list"}) EXPECT_FALSE(record_command_has_subcommand(n)) << n;
  for (const char* n : {"", "help", "List", "status"}) EXPECT_FALSE(takes_command_has_subcommand(n)) << n;
  for (const char* n : {"", "help", "stop", "play", "Seek"}) EXPECT_FALSE(playback_command_has_subcommand(n)) << n;
}

// ---------------------------------------------------------------------------------------------
// The readers on matches the real definition never produces.

namespace {

// A group with one nested subcommand `name` holding the given text options.
cli::Command group_with(const std::string& name, const std::vector<std::string>& options = {}) {
  cli::Command sub(name);
  for (const auto& o : options) sub.arg(cli::Arg::option(o, o, cli::ValueKind::Text));
  cli::Command group("g");
  group.subcommand(std::move(sub));
  return group;
}

template <class Reader>
std::string reader_error(Reader reader, cli::Command group, std::vector<std::string> args) {
  auto m = matches_of(std::move(group), std::move(args));
  auto r = reader(m);
  if (r) return "read";
  return r.error().message();
}

}  // namespace

TEST(CliSourcesTakes, ReaderFailures) {
  const std::string missing = "a subcommand is required but one was not provided";
  EXPECT_EQ(reader_error(sources_from_arg_matches, cli::Command("g"), {}), missing);
  EXPECT_EQ(reader_error(settings_from_arg_matches, cli::Command("g"), {}), missing);
  EXPECT_EQ(reader_error(record_from_arg_matches, cli::Command("g"), {}), missing);
  EXPECT_EQ(reader_error(takes_from_arg_matches, cli::Command("g"), {}), missing);
  EXPECT_EQ(reader_error(playback_from_arg_matches, cli::Command("g"), {}), missing);

  EXPECT_EQ(reader_error(sources_from_arg_matches, group_with("refresh"), {"refresh"}),
            "the subcommand 'refresh' wasn't recognized");
  EXPECT_EQ(reader_error(settings_from_arg_matches, group_with("list"), {"list"}),
            "the subcommand 'list' wasn't recognized");
  EXPECT_EQ(reader_error(record_from_arg_matches, group_with("pause"), {"pause"}),
            "the subcommand 'pause' wasn't recognized");
  EXPECT_EQ(reader_error(takes_from_arg_matches, group_with("status"), {"status"}),
            "the subcommand 'status' wasn't recognized");
  EXPECT_EQ(reader_error(playback_from_arg_matches, group_with("stop"), {"stop"}),
            "the subcommand 'stop' wasn't recognized");

  const std::string required = "the following required argument was not provided: ";
  EXPECT_EQ(reader_error(sources_from_arg_matches, group_with("reconnect"), {"reconnect"}), required + "key");
  EXPECT_EQ(reader_error(settings_from_arg_matches, group_with("set", {"revision"}), {"set", "--revision", "r"}),
            required + "patch");
  EXPECT_EQ(reader_error(takes_from_arg_matches, group_with("export", {"format"}), {"export", "--format", "bvh"}),
            required + "take");
  EXPECT_EQ(reader_error(takes_from_arg_matches, group_with("export", {"take"}), {"export", "--take", "t"}),
            required + "format");
  EXPECT_EQ(reader_error(playback_from_arg_matches, group_with("seek"), {"seek"}), required + "ms");
  EXPECT_EQ(reader_error(playback_from_arg_matches, group_with("speed"), {"speed"}), required + "speed");
  EXPECT_EQ(reader_error(playback_from_arg_matches, group_with("loop"), {"loop"}), required + "on");
  EXPECT_EQ(reader_error(playback_from_arg_matches, group_with("mute"), {"mute"}), required + "track");

  // Fields without a value stay absent; the variants without fields need nothing.
  {
    auto m = matches_of(group_with("get"), {"get"});
    auto r = settings_from_arg_matches(m);
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<settings_command::Get>(*r));
    EXPECT_FALSE(std::get<settings_command::Get>(*r).section);
  }
  {
    auto m = matches_of(group_with("start"), {"start"});
    auto r = record_from_arg_matches(m);
    ASSERT_TRUE(r);
    const auto& s = std::get<record_command::Start>(*r);
    EXPECT_FALSE(s.name);
    EXPECT_TRUE(s.actors.empty());
    EXPECT_FALSE(s.fps);
  }

  // A reader failure at the root is reported like a usage error of the root.
  cli::Command root("plimo");
  root.arg(cli::Arg::flag("verbose", "verbose")).arg(cli::Arg::flag("json", "json"));
  root.subcommand(cli::Command("play"));
  auto m = matches_of(std::move(root), {"play"});
  auto r = cli_from_arg_matches(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), cli::ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(r.error().message(), required + "take");
}
