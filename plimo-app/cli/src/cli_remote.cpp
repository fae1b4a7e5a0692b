/*
 * Defines the command-line grammar for controlling a running instance and turns parsed matches
 * into typed command values. remote_cli_build passes the root command through a chain of builders
 * that register subcommands and arguments. After parsing, remote_command_from_arg_matches picks
 * the top-level command by name, and the group converters unpack nested ones. The two halves are
 * tied only by strings and types: an argument id and value kind registered in a builder must match
 * the id and C++ type read by the converter. Converters consume the matches as they read them, so
 * each match object is converted once.
 */
#include <array>
#include <charconv>

#include "plimo/app/cli/cli.hpp"

namespace plimo::app {
namespace {

using cli::Arg;
using cli::ArgGroup;
using cli::ValueKind;

// The order is significant: remote_command_name indexes this table with the active alternative of
// RemoteCommand, so entry i must name alternative i. For example, index 3 yields "scenes" and
// index 20 yields "mcp". Adding a command means inserting its name at the matching position and
// raising the array size.
constexpr std::array<std::string_view, 21> kRemoteNames = {
    "status", "health",   "info", "scenes", "actors",  "sources", "settings", "output",  "record",  "takes", "play",
    "stop",   "playback", "logs", "events", "metrics", "diag",    "models",   "request", "openapi", "mcp",
};

// Exact, case-sensitive linear search. An empty name matches none of the lists used in this code,
// which lets callers pass an empty view to mean that no subcommand was given.
bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// The shortest decimal form of 2.0, made once per process.
const std::string& capture_seconds_default() {
  // A function-local static is initialised on the first call, and that initialisation is
  // thread-safe in C++. The returned reference stays valid until static destruction.
  static const std::string text = [] {
    char buf[32];
    // to_chars without a precision gives the shortest text that reads back as the same double,
    // independent of locale, so 2.0 becomes "2" rather than "2.000000". The 32-byte buffer is
    // ample for that.
    auto r = std::to_chars(buf, buf + sizeof buf, 2.0);
    // to_chars writes no terminating null, so the string is built from the range ending at r.ptr.
    return std::string(buf, r.ptr);
  }();
  return text;
}

// Builds a subcommand taking a single required text positional with the id "name". The scenes
// converter reads that same id for every command made here, so changing it affects create, open,
// duplicate and delete together.
cli::Command name_command(std::string name, std::string group, std::string about) {
  cli::Command c(std::move(name));
  c.group(ArgGroup{std::move(group), {"name"}});
  c.arg(Arg::positional("name", ValueKind::Text).required());
  c.about(std::move(about));
  return c;
}

// Takes the root by value and hands it back, so the builders can be chained by moving one command
// tree through them. The scenes group does not demand a nested subcommand, and its converter
// branch accepts a bare "scenes" accordingly.
cli::Command status_and_scenes(cli::Command root) {
  root.subcommand(cli::Command("status").about("실행 중인 앱의 상태 (씬, 소스, 액터, 녹화, 재생)"));
  root.subcommand(cli::Command("health").about("로컬 API가 응답하는지 확인 (토큰 필요 없음)"));
  root.subcommand(cli::Command("info").about("앱 버전, 데이터 폴더, API 정보"));
  cli::Command scenes("scenes");
  scenes.group(ArgGroup{"Scenes", {}});
  scenes.subcommand(cli::Command("list").about("씬 목록 (* 열린 씬)"));
  scenes.subcommand(cli::Command("current").about("열린 씬 내용"));
  scenes.subcommand(name_command("create", "Create", "빈 씬 만들기"));
  scenes.subcommand(name_command("open", "Open", "씬 열기 (열린 씬이 있으면 바꾸기)"));
  scenes.subcommand(cli::Command("close").about("열린 씬 닫기"));
  // Rename needs two positionals, so it cannot use name_command. Their order of registration is
  // the order typed: old name first, then new name.
  scenes.subcommand(cli::Command("rename")
                        .group(ArgGroup{"Rename", {"name", "new_name"}})
                        .arg(Arg::positional("name", ValueKind::Text).required())
                        .arg(Arg::positional("new_name", ValueKind::Text).required())
                        .about("이름 바꾸기"));
  scenes.subcommand(name_command("duplicate", "Duplicate", "복사"));
  scenes.subcommand(name_command("delete", "Delete", "지우기"));
  scenes.about("씬 목록, 열기, 만들기, 이름 바꾸기, 지우기");
  root.subcommand(std::move(scenes));
  return root;
}

// Counterpart of name_command for commands addressed by a numeric id. The U32 kind has to agree
// with the std::uint32_t that actors_from_arg_matches takes out.
cli::Command actor_id_command(std::string name, std::string group, std::string about) {
  cli::Command c(std::move(name));
  c.group(ArgGroup{std::move(group), {"id"}});
  c.arg(Arg::positional("id", ValueKind::U32).required());
  c.about(std::move(about));
  return c;
}

cli::Command actors(cli::Command root) {
  cli::Command a("actors");
  a.group(ArgGroup{"Actors", {}});
  a.subcommand(cli::Command("list").about("액터 목록과 수신률"));
  a.subcommand(actor_id_command("get", "Get", "액터 하나"));
  // The argument list comes from actor_set_args, which sets no description, so the caller supplies
  // the one that fits its own command.
  a.subcommand(actor_set_args(cli::Command("set")).about("액터 만들기 또는 고치기 (준 옵션만 바뀌어요)"));
  a.subcommand(actor_id_command("rm", "Rm", "액터 지우기"));
  a.about("열린 씬의 액터 보기와 고치기");
  root.subcommand(std::move(a));
  return root;
}

// What a character must be for a take to go onto it.
constexpr const char* kCharacterHelp =
    "fbx: 애니메이션을 입힐 캐릭터 FBX. 테이크가 녹화한 본이 모두 있어야 하고, 녹화한 리그와 비율이 같고(본 전체의 "
    "위치 오차 2% 이하) 기준 자세에서 본이 부모 본과 같은 축이어야 해요 (Rigwise 테이크는 녹화한 캐릭터나 본의 기준 "
    "회전이 같은 캐릭터에만 입힐 수 있어요)";

// Registers sources, settings, output, record and takes. Of these groups only output insists on a
// nested subcommand; the others may be given alone, which the conversion step represents by
// leaving the nested command at its default.
cli::Command sources_to_takes(cli::Command root) {
  cli::Command sources("sources");
  sources.group(ArgGroup{"Sources", {}});
  sources.subcommand(cli::Command("list"));
  sources.subcommand(cli::Command("reconnect")
                         .group(ArgGroup{"Reconnect", {"key"}})
                         .arg(Arg::positional("key", ValueKind::Text).required())
                         .about("소스 다시 연결: chingmu, optitrack, vicon, vmc_in, face, fingers"));
  sources.about("트래킹 소스 상태와 다시 연결");
  root.subcommand(std::move(sources));

  cli::Command settings("settings");
  settings.group(ArgGroup{"Settings", {}});
  // The section is optional, so "settings get" without it is valid and reaches the command as an
  // empty optional.
  settings.subcommand(cli::Command("get")
                          .group(ArgGroup{"Get", {"section"}})
                          .arg(Arg::positional("section", ValueKind::Text))
                          .about("설정 보기. 예: plimo settings get output"));
  // The patch is kept as raw text. The @file and "-" forms named in the help are neither opened
  // nor read during parsing or conversion, so whoever executes the command receives the argument
  // exactly as typed.
  settings.subcommand(
      cli::Command("set")
          .group(ArgGroup{"Set", {"patch", "revision"}})
          .arg(Arg::positional("patch", ValueKind::Text).required().help("JSON merge patch, @파일, 또는 - (표준 입력)"))
          .arg(Arg::option("revision", "revision", ValueKind::Text)
                   .help("get에서 받은 revision. 그사이 바뀌었으면 거절"))
          .about("설정 일부 바꾸기. 예: plimo settings set '{\"output\":{\"mirror\":true}}'"));
  settings.about("설정 보기와 바꾸기");
  root.subcommand(std::move(settings));

  cli::Command output("output");
  output.group(ArgGroup{"Output", {}});
  output.subcommand(cli::Command("pause"));
  output.subcommand(cli::Command("resume"));
  // Pausing and resuming are the only meanings of this group, so a bare "output" has no default
  // action. The converter mirrors this by calling take_nested unconditionally.
  output.subcommand_required().arg_required_else_help();
  output.about("VMC 출력 멈추기와 다시 보내기");
  root.subcommand(std::move(output));

  cli::Command record("record");
  record.group(ArgGroup{"Record", {}});
  record.subcommand(cli::Command("status"));
  // All three options may be omitted. The actors option splits on commas, so "--actors 1,2,3"
  // gives three separate U32 values, which the converter collects into one vector.
  record.subcommand(cli::Command("start")
                        .group(ArgGroup{"Start", {"name", "actors", "fps"}})
                        .arg(Arg::option("name", "name", ValueKind::Text).help("테이크 이름 (기본: 씬 이름과 시각)"))
                        .arg(Arg::option("actors", "actors", ValueKind::U32)
                                 .append(',')
                                 .help("액터 id, 쉼표로 구분 (기본: 켜진 액터 전부)"))
                        .arg(Arg::option("fps", "fps", ValueKind::F32).finite()));
  record.subcommand(cli::Command("stop"));
  record.about("녹화 시작, 정지, 상태");
  root.subcommand(std::move(record));

  cli::Command takes("takes");
  takes.group(ArgGroup{"Takes", {}});
  takes.subcommand(cli::Command("list"));
  // The default format means conversion can take it as a required value even when the user leaves
  // it out. The option is spelled "mesh-path" on the command line, but its match id is
  // "mesh_path", and the converter must use the latter.
  takes.subcommand(cli::Command("export")
                       .group(ArgGroup{"Export", {"take", "format", "character", "mesh_path"}})
                       .arg(Arg::positional("take", ValueKind::Text).required())
                       .arg(Arg::option("format", "format", ValueKind::Text).default_value("bvh"))
                       .arg(Arg::option("character", "character", ValueKind::Text).help(kCharacterHelp))
                       .arg(Arg::option("mesh_path", "mesh-path", ValueKind::Text)
                                .help("anim: Animator 기준 얼굴 메시 경로 (예: Body/Face)"))
                       .about("내보내기 (bvh, fbx, anim)"));
  takes.about("테이크 목록과 내보내기");
  root.subcommand(std::move(takes));
  return root;
}

cli::Command playback(cli::Command root) {
  // The flag is typed as "--loop" but stored under the id "looping". This keeps it distinct from
  // the nested "playback loop" command, which has its own arguments.
  root.subcommand(cli::Command("play")
                      .group(ArgGroup{"Play", {"take", "looping", "speed"}})
                      .arg(Arg::positional("take", ValueKind::Text).required())
                      .arg(Arg::flag("looping", "loop").help("반복 재생"))
                      .arg(Arg::option("speed", "speed", ValueKind::F32).finite().help("재생 속도 (0.1~4)"))
                      .about("테이크 재생 (이름이나 녹화 폴더 안의 경로)"));
  // Stopping playback is a top-level command and not a member of the playback group, so "stop" is
  // also absent from playback_command_has_subcommand.
  root.subcommand(cli::Command("stop").about("재생 정지"));
  cli::Command pb("playback");
  pb.group(ArgGroup{"Playback", {}});
  pb.subcommand(cli::Command("status"));
  pb.subcommand(cli::Command("pause"));
  pb.subcommand(cli::Command("resume"));
  pb.subcommand(cli::Command("seek")
                    .group(ArgGroup{"Seek", {"ms"}})
                    .arg(Arg::positional("ms", ValueKind::F64).required().finite())
                    .about("위치 옮기기 (ms)"));
  pb.subcommand(cli::Command("speed")
                    .group(ArgGroup{"Speed", {"speed"}})
                    .arg(Arg::positional("speed", ValueKind::F32).required().finite()));
  // The on/off switch is mandatory, while each end of the range is optional on its own. "loop on
  // --from 500" therefore fills from with 500 and leaves to empty.
  pb.subcommand(cli::Command("loop")
                    .group(ArgGroup{"Loop", {"on", "from", "to"}})
                    .arg(Arg::positional("on", ValueKind::Switch).required())
                    .arg(Arg::option("from", "from", ValueKind::F64).finite())
                    .arg(Arg::option("to", "to", ValueKind::F64).finite())
                    .about("반복 on/off, --from/--to로 구간"));
  pb.subcommand(cli::Command("mute")
                    .group(ArgGroup{"Mute", {"track", "muted"}})
                    .arg(Arg::positional("track", ValueKind::U64).required())
                    .arg(Arg::positional("muted", ValueKind::Switch).required())
                    .about("트랙 끄기/켜기"));
  pb.about("재생 제어 (일시정지, 이어서, 위치, 속도, 반복)");
  root.subcommand(std::move(pb));
  return root;
}

// Registers the remaining top-level commands, from logs through mcp, and is the last link in the
// builder chain. Most are single commands with options; diag is the one group among them.
cli::Command logs_to_mcp(cli::Command root) {
  root.subcommand(
      cli::Command("logs")
          .group(ArgGroup{"Logs", {"since", "limit", "level", "follow", "clear"}})
          .arg(Arg::option("since", "since", ValueKind::U64).help("이 seq 다음 줄부터"))
          .arg(Arg::option("limit", "limit", ValueKind::U64).help("최대 줄 수 (기본 200)"))
          .arg(Arg::option("level", "level", ValueKind::Text).help("이 수준 이상만 (error, warn, info, debug, trace)"))
          .arg(Arg::flag("follow", "follow").short_name('f').help("새 로그를 계속 출력 (Ctrl+C로 끝)"))
          .arg(Arg::flag("clear", "clear").help("화면 로그 비우기"))
          .about("앱 로그"));
  root.subcommand(cli::Command("events")
                      .group(ArgGroup{"Events", {"topics", "interval"}})
                      .arg(Arg::option("topics", "topics", ValueKind::Text).help("state,log,sources (기본 전부)"))
                      .arg(Arg::option("interval", "interval", ValueKind::U64).help("state 주기 (ms, 기본 250)"))
                      .about("실시간 이벤트를 Ctrl+C까지 한 줄씩 출력"));
  root.subcommand(cli::Command("metrics").about("송출 카운터와 액터별 수신률"));
  cli::Command diag("diag");
  diag.group(ArgGroup{"Diag", {}});
  diag.subcommand(cli::Command("summary").about("한눈에 보기"));
  diag.subcommand(cli::Command("self-test").about("자가 점검"));
  // The port has to be typed because it has no default, whereas seconds falls back to the text
  // from capture_seconds_default. Defaults are supplied as text, which is why the number is
  // formatted first.
  diag.subcommand(
      cli::Command("capture")
          .group(ArgGroup{"Capture", {"port", "seconds"}})
          .arg(Arg::option("port", "port", ValueKind::U16).required())
          .arg(Arg::option("seconds", "seconds", ValueKind::F64).finite().default_value(capture_seconds_default()))
          .about("UDP 포트에 들어오는 VMC를 잠시 받아 분석"));
  diag.subcommand(cli::Command("log-file")
                      .group(ArgGroup{"LogFile", {"tail", "grep", "previous"}})
                      .arg(Arg::option("tail", "tail", ValueKind::U64))
                      .arg(Arg::option("grep", "grep", ValueKind::Text))
                      .arg(Arg::flag("previous", "previous").help("이전 파일 (plimo.log.1)"))
                      .about("로그 파일 끝부분"));
  // As with output, there is no default diagnostic, so a nested subcommand is mandatory here and
  // in the conversion branch.
  diag.subcommand_required().arg_required_else_help();
  diag.about("진단");
  root.subcommand(std::move(diag));
  root.subcommand(cli::Command("models").about("손가락 리타겟 모델 목록"));
  // Method and path are free text, with no check against a list of known values, so this command
  // can express calls that have no dedicated subcommand.
  root.subcommand(cli::Command("request")
                      .group(ArgGroup{"Request", {"method", "path", "body"}})
                      .arg(Arg::positional("method", ValueKind::Text).required())
                      .arg(Arg::positional("path", ValueKind::Text).required())
                      .arg(Arg::option("body", "body", ValueKind::Text).help("JSON 본문, @파일, 또는 - (표준 입력)"))
                      .about("아무 API나 호출. 예: plimo request GET /v1/state"));
  root.subcommand(cli::Command("openapi").about("OpenAPI 문서 출력"));
  root.subcommand(cli::Command("mcp").about("MCP 서버 (stdin/stdout JSON-RPC). MCP 호스트 설정에 넣어 써요"));
  return root;
}

// Takes the nested subcommand of a group command; a nested value under the empty id (an
// external subcommand, never accepted here) makes its name unrecognised.
base::Result<std::pair<std::string, cli::ArgMatches>, cli::Error> take_nested(cli::ArgMatches& m) {
  auto sub = m.remove_subcommand();
  // Reached when a group that needs a nested command was given alone. Groups with an optional one
  // avoid this error by checking the nested name before calling their converter.
  if (!sub) return base::unexpected(cli::missing_subcommand_error());
  if (sub->second.contains("")) return base::unexpected(cli::unrecognized_subcommand_error(sub->first));
  // The optional is a local about to be destroyed, so the name and its matches are moved into the
  // result instead of copied.
  return std::move(*sub);
}

}  // namespace

// Adds the actor-editing arguments to whichever command is passed in and returns it, leaving the
// command's name and description to the caller. Apart from the id, no argument is required and
// none has a default, so an option left out can be told apart from one given a value.
cli::Command actor_set_args(cli::Command cmd) {
  cmd.group(ArgGroup{"ActorSet",
                     {"id", "name", "enabled", "port", "host", "body", "face", "fingers", "model", "finger_amp",
                      "thumb_amp", "face_amp", "allow_conflict"}});
  cmd.arg(Arg::positional("id", ValueKind::U32).required());
  cmd.arg(Arg::option("name", "name", ValueKind::Text));
  cmd.arg(Arg::option("enabled", "enabled", ValueKind::Switch).help("on 또는 off"));
  cmd.arg(Arg::option("port", "port", ValueKind::U16).help("주 출력 포트"));
  // An empty string is a meaningful value, distinct from omitting the option: one selects the
  // default target IP, the other leaves the field unset in ActorSet. The model option works the
  // same way.
  cmd.arg(Arg::option("host", "host", ValueKind::Text).help("주 출력 호스트 (빈 문자열이면 기본 대상 IP)"));
  cmd.arg(Arg::option("body", "body", ValueKind::Text)
              .help("바디 소스: chingmu:1, optitrack:2, vicon:0, vmc_in:0 또는 none"));
  cmd.arg(Arg::option("face", "face", ValueKind::Text).help("얼굴 기기 id 또는 none"));
  cmd.arg(Arg::option("fingers", "fingers", ValueKind::Text).help("글러브 id 또는 none"));
  cmd.arg(Arg::option("model", "model", ValueKind::Text).help("손가락 모델 파일 이름 (빈 문자열이면 기본 모델)"));
  cmd.arg(Arg::option("finger_amp", "finger-amp", ValueKind::F32).finite());
  // This is text, unlike the finger and face amplitudes, because it accepts the word "none" as
  // well as a number. The string is passed on without being parsed here.
  cmd.arg(Arg::option("thumb_amp", "thumb-amp", ValueKind::Text).help("숫자 또는 none (손가락 증폭을 따름)"));
  cmd.arg(Arg::option("face_amp", "face-amp", ValueKind::F32).finite());
  cmd.arg(Arg::flag("allow_conflict", "allow-conflict").help("다른 액터와 포트가 겹쳐도 저장"));
  return cmd;
}

// Each builder takes ownership of the tree and returns it, so root is reassigned before it is used
// again. Commands are registered in the same order as kRemoteNames, but matching is done by name
// and does not depend on that order.
cli::Command remote_cli_build(cli::Command root) {
  root = status_and_scenes(std::move(root));
  root = actors(std::move(root));
  root = sources_to_takes(std::move(root));
  root = playback(std::move(root));
  return logs_to_mcp(std::move(root));
}

// Tests top-level names only; a nested name such as "seek" gives false. A name missing from
// kRemoteNames is reported as unknown even if a builder registers it.
bool remote_command_has_subcommand(std::string_view name) {
  for (auto n : kRemoteNames) {
    if (n == name) return true;
  }
  return false;
}

// These name lists decide whether a group's converter runs at all. A nested name registered in a
// builder but left out of its list would be treated as if no subcommand had been given, without an
// error, so the builder, the list and the converter change together.
bool takes_command_has_subcommand(std::string_view name) { return one_of(name, {"list", "export"}); }
bool record_command_has_subcommand(std::string_view name) { return one_of(name, {"status", "start", "stop"}); }
bool playback_command_has_subcommand(std::string_view name) {
  return one_of(name, {"status", "pause", "resume", "seek", "speed", "loop", "mute"});
}

// The returned view refers to static string literals, so it may outlive the command. It is correct
// only while kRemoteNames follows the order of RemoteCommand's alternatives.
std::string_view remote_command_name(const RemoteCommand& c) { return kRemoteNames[c.index()]; }

// Takes the nested command out of the matches and maps it to a ScenesCommand. Errors from a
// missing nested command or a missing argument are passed to the caller, and a name with no branch
// becomes an unrecognised-subcommand error.
base::Result<ScenesCommand, cli::Error> scenes_from_arg_matches(cli::ArgMatches& m) {
  PLIMO_TRY_ASSIGN(sub, take_nested(m));
  // The bindings refer into the local sub, so name and sm remain usable until the function
  // returns.
  auto& [name, sm] = sub;
  if (name == "list") return ScenesCommand(scenes_command::List{});
  if (name == "current") return ScenesCommand(scenes_command::Current{});
  if (name == "close") return ScenesCommand(scenes_command::Close{});
  // These four share the single "name" argument built by name_command, so it is extracted once
  // before the choice between them.
  if (one_of(name, {"create", "open", "duplicate", "delete"})) {
    PLIMO_TRY_ASSIGN(scene, cli::take_required<std::string>(sm, "name"));
    if (name == "create") return ScenesCommand(scenes_command::Create{std::move(scene)});
    if (name == "open") return ScenesCommand(scenes_command::Open{std::move(scene)});
    if (name == "duplicate") return ScenesCommand(scenes_command::Duplicate{std::move(scene)});
    // Delete is the fall-through case. Any name added to the list above needs its own branch
    // before this line, or it would be converted into a deletion.
    return ScenesCommand(scenes_command::Delete{std::move(scene)});
  }
  if (name == "rename") {
    PLIMO_TRY_ASSIGN(old_name, cli::take_required<std::string>(sm, "name"));
    PLIMO_TRY_ASSIGN(new_name, cli::take_required<std::string>(sm, "new_name"));
    return ScenesCommand(scenes_command::Rename{std::move(old_name), std::move(new_name)});
  }
  return base::unexpected(cli::unrecognized_subcommand_error(name));
}

// Converts the actors group the same way as scenes. The interesting case is set, where the
// optional fields carry which options the user gave.
base::Result<ActorsCommand, cli::Error> actors_from_arg_matches(cli::ArgMatches& m) {
  PLIMO_TRY_ASSIGN(sub, take_nested(m));
  auto& [name, sm] = sub;
  if (name == "list") return ActorsCommand(actors_command::List{});
  if (name == "get" || name == "rm") {
    PLIMO_TRY_ASSIGN(id, cli::take_required<std::uint32_t>(sm, "id"));
    if (name == "get") return ActorsCommand(actors_command::Get{id});
    // With the outer test limited to "get" and "rm", whatever is not "get" is a removal; extending
    // that test requires a branch of its own first.
    return ActorsCommand(actors_command::Rm{id});
  }
  if (name == "set") {
    ActorSet s;
    PLIMO_TRY_ASSIGN(id, cli::take_required<std::uint32_t>(sm, "id"));
    s.id = id;
    // From here on, an option the user did not give leaves its field empty, which is how a partial
    // update keeps untouched settings apart from changed ones. The element types follow the kinds
    // registered in actor_set_args.
    s.name = sm.remove_one<std::string>("name");
    s.enabled = sm.remove_one<bool>("enabled");
    s.port = sm.remove_one<std::uint16_t>("port");
    s.host = sm.remove_one<std::string>("host");
    s.body = sm.remove_one<std::string>("body");
    s.face = sm.remove_one<std::string>("face");
    s.fingers = sm.remove_one<std::string>("fingers");
    s.model = sm.remove_one<std::string>("model");
    s.finger_amp = sm.remove_one<float>("finger_amp");
    s.thumb_amp = sm.remove_one<std::string>("thumb_amp");
    s.face_amp = sm.remove_one<float>("face_amp");
    // A flag is read as a required bool, not an optional, so this relies on the parser storing
    // false when the flag was not typed. The other flags are read in the same way.
    PLIMO_TRY_ASSIGN(allow_conflict, cli::take_required<bool>(sm, "allow_conflict"));
    s.allow_conflict = allow_conflict;
    return ActorsCommand(std::move(s));
  }
  return base::unexpected(cli::unrecognized_subcommand_error(name));
}

base::Result<SourcesCommand, cli::Error> sources_from_arg_matches(cli::ArgMatches& m) {
  PLIMO_TRY_ASSIGN(sub, take_nested(m));
  auto& [name, sm] = sub;
  if (name == "list") return SourcesCommand(sources_command::List{});
  if (name == "reconnect") {
    PLIMO_TRY_ASSIGN(key, cli::take_required<std::string>(sm, "key"));
    return SourcesCommand(sources_command::Reconnect{std::move(key)});
  }
  return base::unexpected(cli::unrecognized_subcommand_error(name));
}

// Both section and revision stay optional in the result, while a missing patch is an error. The
// patch text is not checked for valid JSON at this stage.
base::Result<SettingsCommand, cli::Error> settings_from_arg_matches(cli::ArgMatches& m) {
  PLIMO_TRY_ASSIGN(sub, take_nested(m));
  auto& [name, sm] = sub;
  if (name == "get") return SettingsCommand(settings_command::Get{sm.remove_one<std::string>("section")});
  if (name == "set") {
    PLIMO_TRY_ASSIGN(patch, cli::take_required<std::string>(sm, "patch"));
    return SettingsCommand(settings_command::Set{std::move(patch), sm.remove_one<std::string>("revision")});
  }
  return base::unexpected(cli::unrecognized_subcommand_error(name));
}

base::Result<RecordCommand, cli::Error> record_from_arg_matches(cli::ArgMatches& m) {
  PLIMO_TRY_ASSIGN(sub, take_nested(m));
  auto& [name, sm] = sub;
  if (name == "status") return RecordCommand(record_command::Status{});
  if (name == "stop") return RecordCommand(record_command::Stop{});
  if (name == "start") {
    record_command::Start s;
    s.name = sm.remove_one<std::string>("name");
    // With no actors option the vector is empty rather than absent. The help text describes that
    // default as every enabled actor, so code using the command has to read an empty list in that
    // sense and not as "record nobody".
    s.actors = sm.remove_many<std::uint32_t>("actors").value_or(std::vector<std::uint32_t>{});
    s.fps = sm.remove_one<float>("fps");
    return RecordCommand(std::move(s));
  }
  return base::unexpected(cli::unrecognized_subcommand_error(name));
}

base::Result<TakesCommand, cli::Error> takes_from_arg_matches(cli::ArgMatches& m) {
  PLIMO_TRY_ASSIGN(sub, take_nested(m));
  auto& [name, sm] = sub;
  if (name == "list") return TakesCommand(takes_command::List{});
  if (name == "export") {
    PLIMO_TRY_ASSIGN(take, cli::take_required<std::string>(sm, "take"));
    // This succeeds without user input because the option defaults to "bvh". The text is not
    // compared with the supported formats here; that is left to the code that runs the export.
    PLIMO_TRY_ASSIGN(format, cli::take_required<std::string>(sm, "format"));
    auto character = sm.remove_one<std::string>("character");
    auto mesh_path = sm.remove_one<std::string>("mesh_path");
    return TakesCommand(
        takes_command::Export{std::move(take), std::move(format), std::move(character), std::move(mesh_path)});
  }
  return base::unexpected(cli::unrecognized_subcommand_error(name));
}

// Value types must follow the registered kinds exactly: the seek position is F64 and read as
// double, speed is F32 and read as float, and the track is U64.
base::Result<PlaybackCommand, cli::Error> playback_from_arg_matches(cli::ArgMatches& m) {
  PLIMO_TRY_ASSIGN(sub, take_nested(m));
  auto& [name, sm] = sub;
  if (name == "status") return PlaybackCommand(playback_command::Status{});
  if (name == "pause") return PlaybackCommand(playback_command::Pause{});
  if (name == "resume") return PlaybackCommand(playback_command::Resume{});
  if (name == "seek") {
    PLIMO_TRY_ASSIGN(ms, cli::take_required<double>(sm, "ms"));
    return PlaybackCommand(playback_command::Seek{ms});
  }
  if (name == "speed") {
    PLIMO_TRY_ASSIGN(speed, cli::take_required<float>(sm, "speed"));
    return PlaybackCommand(playback_command::Speed{speed});
  }
  if (name == "loop") {
    PLIMO_TRY_ASSIGN(on, cli::take_required<bool>(sm, "on"));
    // The range ends are passed through independently, with no check here that from lies before to
    // or that both are present.
    auto from = sm.remove_one<double>("from");
    auto to = sm.remove_one<double>("to");
    return PlaybackCommand(playback_command::Loop{on, from, to});
  }
  if (name == "mute") {
    PLIMO_TRY_ASSIGN(track, cli::take_required<std::uint64_t>(sm, "track"));
    PLIMO_TRY_ASSIGN(muted, cli::take_required<bool>(sm, "muted"));
    return PlaybackCommand(playback_command::Mute{track, muted});
  }
  return base::unexpected(cli::unrecognized_subcommand_error(name));
}

// Unlike most group converters, this one is called without checking the nested name first, so a
// bare "diag" ends in the missing-subcommand error from take_nested. Its command names contain
// hyphens and must be compared in that form.
base::Result<DiagCommand, cli::Error> diag_from_arg_matches(cli::ArgMatches& m) {
  PLIMO_TRY_ASSIGN(sub, take_nested(m));
  auto& [name, sm] = sub;
  if (name == "summary") return DiagCommand(diag_command::Summary{});
  if (name == "self-test") return DiagCommand(diag_command::SelfTest{});
  if (name == "capture") {
    PLIMO_TRY_ASSIGN(port, cli::take_required<std::uint16_t>(sm, "port"));
    PLIMO_TRY_ASSIGN(seconds, cli::take_required<double>(sm, "seconds"));
    return DiagCommand(diag_command::Capture{port, seconds});
  }
  if (name == "log-file") {
    diag_command::LogFile f;
    f.tail = sm.remove_one<std::uint64_t>("tail");
    f.grep = sm.remove_one<std::string>("grep");
    PLIMO_TRY_ASSIGN(previous, cli::take_required<bool>(sm, "previous"));
    f.previous = previous;
    return DiagCommand(std::move(f));
  }
  return base::unexpected(cli::unrecognized_subcommand_error(name));
}

// Expects the top-level name and that command's own matches, not the root matches. Arguments and
// nested commands are removed from m during conversion, so m should not be reused afterwards, even
// when an error is returned.
base::Result<RemoteCommand, cli::Error> remote_command_from_arg_matches(std::string_view name, cli::ArgMatches& m) {
  namespace rc = remote_command;
  // A group whose nested subcommand is optional reads it only when it is one of its own.
  auto nested_name = [&]() -> std::string_view {
    // This only peeks at the nested name and leaves it in m for take_nested to remove. The view
    // points into a string owned by m, so it is used for the comparison and not kept past the
    // extraction.
    const std::string* n = m.subcommand_name();
    return n == nullptr ? std::string_view() : std::string_view(*n);
  };
  if (name == "status") return RemoteCommand(rc::Status{});
  if (name == "health") return RemoteCommand(rc::Health{});
  if (name == "info") return RemoteCommand(rc::Info{});
  if (name == "scenes") {
    rc::Scenes v;
    // For a bare "scenes" the nested name is empty, the test fails, and v.command keeps its
    // default instead of producing an error. Actors, sources, settings, record, takes and playback
    // follow the same pattern.
    if (one_of(nested_name(), {"list", "current", "create", "open", "close", "rename", "duplicate", "delete"})) {
      PLIMO_TRY_ASSIGN(c, scenes_from_arg_matches(m));
      v.command = std::move(c);
    }
    return RemoteCommand(std::move(v));
  }
  if (name == "actors") {
    rc::Actors v;
    if (one_of(nested_name(), {"list", "get", "set", "rm"})) {
      PLIMO_TRY_ASSIGN(c, actors_from_arg_matches(m));
      v.command = std::move(c);
    }
    return RemoteCommand(std::move(v));
  }
  if (name == "sources") {
    rc::Sources v;
    if (one_of(nested_name(), {"list", "reconnect"})) {
      PLIMO_TRY_ASSIGN(c, sources_from_arg_matches(m));
      v.command = std::move(c);
    }
    return RemoteCommand(std::move(v));
  }
  if (name == "settings") {
    rc::Settings v;
    if (one_of(nested_name(), {"get", "set"})) {
      PLIMO_TRY_ASSIGN(c, settings_from_arg_matches(m));
      v.command = std::move(c);
    }
    return RemoteCommand(std::move(v));
  }
  if (name == "output") {
    // Only two argument-free commands exist in this group, so they are converted in place without
    // a separate function.
    PLIMO_TRY_ASSIGN(sub, take_nested(m));
    if (sub.first == "pause") return RemoteCommand(rc::Output{output_command::Pause{}});
    if (sub.first == "resume") return RemoteCommand(rc::Output{output_command::Resume{}});
    return base::unexpected(cli::unrecognized_subcommand_error(sub.first));
  }
  if (name == "record") {
    rc::Record v;
    if (record_command_has_subcommand(nested_name())) {
      PLIMO_TRY_ASSIGN(c, record_from_arg_matches(m));
      v.command = std::move(c);
    }
    return RemoteCommand(std::move(v));
  }
  if (name == "takes") {
    rc::Takes v;
    if (takes_command_has_subcommand(nested_name())) {
      PLIMO_TRY_ASSIGN(c, takes_from_arg_matches(m));
      v.command = std::move(c);
    }
    return RemoteCommand(std::move(v));
  }
  if (name == "play") {
    rc::Play v;
    PLIMO_TRY_ASSIGN(take, cli::take_required<std::string>(m, "take"));
    v.take = std::move(take);
    PLIMO_TRY_ASSIGN(looping, cli::take_required<bool>(m, "looping"));
    v.looping = looping;
    // An empty speed means the user did not choose one, so no default is invented here.
    v.speed = m.remove_one<float>("speed");
    return RemoteCommand(std::move(v));
  }
  if (name == "stop") return RemoteCommand(rc::Stop{});
  if (name == "playback") {
    rc::Playback v;
    if (playback_command_has_subcommand(nested_name())) {
      PLIMO_TRY_ASSIGN(c, playback_from_arg_matches(m));
      v.command = std::move(c);
    }
    return RemoteCommand(std::move(v));
  }
  if (name == "logs") {
    rc::Logs v;
    // The three filters stay empty when not given. The default of 200 lines mentioned in the help
    // is not filled in here, so it has to be applied further along.
    v.since = m.remove_one<std::uint64_t>("since");
    v.limit = m.remove_one<std::uint64_t>("limit");
    v.level = m.remove_one<std::string>("level");
    PLIMO_TRY_ASSIGN(follow, cli::take_required<bool>(m, "follow"));
    v.follow = follow;
    PLIMO_TRY_ASSIGN(clear, cli::take_required<bool>(m, "clear"));
    v.clear = clear;
    return RemoteCommand(std::move(v));
  }
  if (name == "events") {
    // Members of a braced initialiser are evaluated left to right, so topics is removed before
    // interval, and both may be empty.
    return RemoteCommand(rc::Events{m.remove_one<std::string>("topics"), m.remove_one<std::uint64_t>("interval")});
  }
  if (name == "metrics") return RemoteCommand(rc::Metrics{});
  if (name == "diag") {
    PLIMO_TRY_ASSIGN(c, diag_from_arg_matches(m));
    return RemoteCommand(rc::Diag{std::move(c)});
  }
  if (name == "models") return RemoteCommand(rc::Models{});
  if (name == "request") {
    PLIMO_TRY_ASSIGN(method, cli::take_required<std::string>(m, "method"));
    PLIMO_TRY_ASSIGN(path, cli::take_required<std::string>(m, "path"));
    return RemoteCommand(rc::Request{std::move(method), std::move(path), m.remove_one<std::string>("body")});
  }
  if (name == "openapi") return RemoteCommand(rc::Openapi{});
  if (name == "mcp") return RemoteCommand(rc::Mcp{});
  // Reached for a name with no branch above. A new command therefore needs a branch here as well
  // as a builder entry and a place in kRemoteNames, or it would parse and then be rejected.
  return base::unexpected(cli::unrecognized_subcommand_error(name));
}

}  // namespace plimo::app
