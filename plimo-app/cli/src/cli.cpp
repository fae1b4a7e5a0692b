/*
 * Builds the command line as a tree of cli::Command values and turns the parsed matches into a
 * typed Cli. cli_parse builds the tree, has cli::parse check the arguments against it, and hands
 * the matches to cli_from_arg_matches, which reads the root options and passes the subcommand to
 * read_local or to the remote reader. Building and reading are tied together by strings alone, so
 * a subcommand name, an argument id or a value kind has to change on both sides. Readers move
 * values out of the matches, so a set of matches can be read once.
 */
#include "plimo/app/cli/cli.hpp"

#include <array>
#include <charconv>

#include "plimo/base/version.hpp"

namespace plimo::app {
namespace {

using cli::Arg;
using cli::ArgGroup;
using cli::ValueKind;
namespace fs = std::filesystem;

constexpr std::string_view kRemoteHeading = "원격 제어";
// What the export commands take, found as the API finds a take.
constexpr std::string_view kTakeHelp =
    "A take file (.ptk), a take's manifest (.ptks) or the name of a take in the data folder's recordings";

// The order matters: command_name looks a local command up here by its variant index, so each
// entry must stand at the index of its alternative in Command. Index 3 gives "export-fbx", index
// 10 gives "vr". A new local command needs an entry here, a subcommand in the tree and a branch in
// read_local.
constexpr std::array<std::string_view, 12> kLocalNames = {
    "headless",    "import",  "export-bvh", "export-fbx", "export-anim", "monitor",
    "test-signal", "connect", "disconnect", "update",     "vr",          "cm-host",
};

// Default texts made from typed values, once per process.
const std::string& test_signal_fps_default() {
  // to_chars gives the shortest text that reads back as the same float, so 60.0f becomes "60". It
  // writes no terminating zero, which is why the string is built from the range up to r.ptr.
  static const std::string text = [] {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, 60.0f);
    return std::string(buf, r.ptr);
  }();
  return text;
}

const std::string& eye_listen_default() {
  static const std::string text = std::to_string(std::uint16_t{39539});
  return text;
}

// Each root.subcommand call changes root in place, so returning root hands back the extended tree.
// An argument here with neither required() nor default_value() may be absent and is read as an
// optional; the others are read with take_required.
cli::Command local_task_subcommands(cli::Command root) {
  root.subcommand(
      cli::Command("headless")
          .group(ArgGroup{"Headless", {"scene"}})
          .arg(Arg::option("scene", "scene", ValueKind::Text).help("Scene to open (defaults to the last one)"))
          .about("Run without a window (Ctrl+C to stop)"));
  root.subcommand(cli::Command("import")
                      .group(ArgGroup{"Import", {"dir"}})
                      .arg(Arg::positional("dir", ValueKind::Path).required())
                      .about("Import settings and scenes from the previous Electron app's data folder"));
  root.subcommand(cli::Command("export-bvh")
                      .group(ArgGroup{"ExportBvh", {"take", "out", "fps"}})
                      .arg(Arg::positional("take", ValueKind::Path).required().help(std::string(kTakeHelp)))
                      .arg(Arg::option("out", "out", ValueKind::Path))
                      .arg(Arg::option("fps", "fps", ValueKind::F64))
                      .about("Export the body track of a take (.ptk, .ptks or its name) as BVH"));
  root.subcommand(
      cli::Command("export-fbx")
          .group(ArgGroup{"ExportFbx", {"take", "out", "fps", "character"}})
          .arg(Arg::positional("take", ValueKind::Path)
                   .required()
                   .help("테이크 파일(.ptk), 테이크의 목록 파일(.ptks) 또는 데이터 폴더 recordings에 있는 테이크 이름"))
          .arg(Arg::option("out", "out", ValueKind::Path)
                   .help(
                       "저장할 FBX 파일 (기본: 테이크 파일 옆에 같은 이름으로, --character면 <테이크>_retargeted.fbx). "
                       "액터가 여럿인 테이크에는 쓸 수 없어요"))
          .arg(Arg::option("fps", "fps", ValueKind::F64)
                   .help("이 프레임 속도로 다시 샘플링 (기본: 녹화한 프레임마다 키 하나)"))
          .arg(Arg::option("character", "character", ValueKind::Path)
                   .help("모션을 입힐 캐릭터 FBX. 테이크가 녹화한 본이 모두 있어야 하고(테스트 신호는 UpperChest도 "
                         "녹화해요), 녹화한 리그와 비율이 같아야 해요(본 위치 오차 전체 2% 이하). 기준 자세에서 본이 "
                         "부모 본과 같은 축이어야 하는데, Rigwise 테이크는 녹화한 캐릭터나 본의 기준 회전이 같은 "
                         "캐릭터에만 입힐 수 있어요"))
          .about("테이크(.ptk, .ptks 또는 이름)를 바이너리 FBX로 내보내기: 본만, 또는 캐릭터에 입혀서"));
  // The first text of option() is the id that the group and the reader use (mesh_path), the second
  // is what the user types (--mesh-path). Changing the typed name leaves read_local alone;
  // changing the id does not.
  root.subcommand(cli::Command("export-anim")
                      .group(ArgGroup{"ExportAnim", {"take", "out", "mesh_path"}})
                      .arg(Arg::positional("take", ValueKind::Path).required().help(std::string(kTakeHelp)))
                      .arg(Arg::option("out", "out", ValueKind::Path))
                      .arg(Arg::option("mesh_path", "mesh-path", ValueKind::Text)
                               .default_value("")
                               .help("Face mesh path relative to the Animator, e.g. Body/Face"))
                      .about("Export the face track of a take (.ptk, .ptks or its name) as a Unity .anim clip"));
  root.subcommand(cli::Command("monitor")
                      .group(ArgGroup{"Monitor", {"port"}})
                      .arg(Arg::positional("port", ValueKind::U16).default_value("39540"))
                      .about("Print what arrives on a VMC port"));
  root.subcommand(cli::Command("test-signal")
                      .group(ArgGroup{"TestSignal", {"to", "fps"}})
                      .arg(Arg::option("to", "to", ValueKind::SocketAddr).default_value("127.0.0.1:39539"))
                      .arg(Arg::option("fps", "fps", ValueKind::F32).default_value(test_signal_fps_default()))
                      .about("Send a synthetic waving avatar to a VMC receiver"));
  return root;
}

cli::Command agent_update_vr_subcommands(cli::Command root) {
  root.subcommand(
      cli::Command("connect")
          .group(ArgGroup{"Connect", {"client"}})
          .arg(Arg::positional("client", ValueKind::Text)
                   .help("claude-code, claude-desktop, codex, cursor, vscode, windsurf, gemini ..."))
          .about("코드 에이전트(Claude Code, Codex, Cursor ...)에 Plimo MCP 서버를 등록. 이름 없이 실행하면 목록"));
  root.subcommand(cli::Command("disconnect")
                      .group(ArgGroup{"Disconnect", {"client"}})
                      .arg(Arg::positional("client", ValueKind::Text).required())
                      .about("코드 에이전트에서 Plimo MCP 서버를 뺌"));
  root.subcommand(cli::Command("update").about("새 버전이 있는지 지금 확인"));

  cli::Command vr("vr");
  vr.group(ArgGroup{"Vr", {"driver"}});
  vr.subcommand(cli::Command("scale")
                    .group(ArgGroup{"Scale", {"value"}})
                    .arg(Arg::positional("value", ValueKind::F32).required())
                    .about("바닥 기준 키 배율 (0.2~5)"));
  vr.subcommand(cli::Command("eye")
                    .group(ArgGroup{"Eye", {"meters", "listen"}})
                    .arg(Arg::positional("meters", ValueKind::F32).required())
                    .arg(Arg::option("listen", "listen", ValueKind::U16)
                             .default_value(eye_listen_default())
                             .help("눈 높이를 잴 VMC를 받는 포트 (앱의 출력 포트)"))
                    .about("지금 서 있는 자세에서 눈 높이가 이 값(m)이 되도록 배율을 맞춤"));
  vr.subcommand(cli::Command("button")
                    .group(ArgGroup{"Button", {"hand", "button", "state"}})
                    .arg(Arg::positional("hand", ValueKind::Text).required())
                    .arg(Arg::positional("button", ValueKind::Text).required())
                    .arg(Arg::positional("state", ValueKind::U8).required())
                    .about("가상 컨트롤러 버튼: left|right|both, trigger|grip|menu|system|trackpad, 1=누름 0=뗌"));
  vr.subcommand_required().arg_required_else_help();
  // The option belongs to vr and not to scale, eye or button, so read_local takes it once from the
  // vr matches, whichever of the three was typed.
  vr.arg(Arg::option("driver", "driver", ValueKind::SocketAddr)
             .default_value("127.0.0.1:39541")
             .help("드라이버가 VMC를 받는 주소")
             .global());
  vr.about("PlimoVR SteamVR 드라이버에 명령 보내기 (키 배율, 눈 높이, 가상 버튼)");
  root.subcommand(std::move(vr));

  root.subcommand(cli::Command("cm-host").about("(내부용) ChingMu SDK를 따로 돌리는 자식 프로세스").hide());
  return root;
}

bool is_local_name(std::string_view name) {
  for (auto n : kLocalNames) {
    if (n == name) return true;
  }
  return false;
}

base::Result<Command, cli::Error> read_local(const std::string& name, cli::ArgMatches& m) {
  if (name == "headless") return Command(command::Headless{m.remove_one<std::string>("scene")});
  if (name == "import") {
    PLIMO_TRY_ASSIGN(dir, cli::take_required<fs::path>(m, "dir"));
    return Command(command::Import{std::move(dir)});
  }
  // The take is passed on as typed, be it a path or a bare name; nothing is looked up on disk
  // here. An absent out or fps stays an empty optional, which leaves the choice to the code that
  // runs the export.
  if (name == "export-bvh") {
    PLIMO_TRY_ASSIGN(take, cli::take_required<fs::path>(m, "take"));
    auto out = m.remove_one<fs::path>("out");
    auto fps = m.remove_one<double>("fps");
    return Command(command::ExportBvh{std::move(take), std::move(out), fps});
  }
  if (name == "export-fbx") {
    PLIMO_TRY_ASSIGN(take, cli::take_required<fs::path>(m, "take"));
    auto out = m.remove_one<fs::path>("out");
    auto fps = m.remove_one<double>("fps");
    auto character = m.remove_one<fs::path>("character");
    return Command(command::ExportFbx{std::move(take), std::move(out), fps, std::move(character)});
  }
  if (name == "export-anim") {
    PLIMO_TRY_ASSIGN(take, cli::take_required<fs::path>(m, "take"));
    auto out = m.remove_one<fs::path>("out");
    PLIMO_TRY_ASSIGN(mesh_path, cli::take_required<std::string>(m, "mesh_path"));
    return Command(command::ExportAnim{std::move(take), std::move(out), std::move(mesh_path)});
  }
  if (name == "monitor") {
    PLIMO_TRY_ASSIGN(port, cli::take_required<std::uint16_t>(m, "port"));
    return Command(command::Monitor{port});
  }
  if (name == "test-signal") {
    PLIMO_TRY_ASSIGN(to, cli::take_required<platform::SocketAddr>(m, "to"));
    PLIMO_TRY_ASSIGN(fps, cli::take_required<float>(m, "fps"));
    return Command(command::TestSignal{to, fps});
  }
  if (name == "connect") return Command(command::Connect{m.remove_one<std::string>("client")});
  if (name == "disconnect") {
    PLIMO_TRY_ASSIGN(client, cli::take_required<std::string>(m, "client"));
    return Command(command::Disconnect{std::move(client)});
  }
  if (name == "update") return Command(command::Update{});
  if (name == "vr") {
    PLIMO_TRY_ASSIGN(vr, vr_from_arg_matches(m));
    PLIMO_TRY_ASSIGN(driver, cli::take_required<platform::SocketAddr>(m, "driver"));
    return Command(command::Vr{std::move(vr), driver});
  }
  if (name == "cm-host") return Command(command::CmHost{});
  // Reached only by a name without a branch above, such as an entry added to kLocalNames alone.
  return base::unexpected(cli::unrecognized_subcommand_error(name));
}

}  // namespace

// Each step takes the tree by value and gives it back, so root has to be assigned again after
// every move.
cli::Command cli_local_subcommands(cli::Command root) {
  root = local_task_subcommands(std::move(root));
  root = agent_update_vr_subcommands(std::move(root));
  return remote_cli_build(std::move(root));
}

cli::Command cli_command() {
  cli::Command root("plimo");
  root.group(ArgGroup{"Cli", {}});
  root.arg(Arg::option("data_dir", "data-dir", ValueKind::Path)
               .help("Folder for settings, scenes, recordings and logs")
               .global());
  root.arg(Arg::flag("verbose", "verbose").short_name('v').help("Debug-level logging").global());
  // The window's state and commands without the toolkit, for a browser on this machine.
  root.arg(Arg::option("ui_bridge", "ui-bridge", ValueKind::Text).hide());
  root.group(ArgGroup{"RemoteOpts", {"url", "token", "json"}});
  // url and token have no default_value, so their optionals stay empty when not typed and the
  // fallbacks named in the help can still apply. A default here would hide that difference.
  root.arg(Arg::option("url", "url", ValueKind::Text)
               .help("로컬 API 주소 (기본: 설정의 포트, 없으면 http://127.0.0.1:9989, 환경 변수 PLIMO_API_URL)")
               .global()
               .help_heading(std::string(kRemoteHeading)));
  root.arg(Arg::option("token", "token", ValueKind::Text)
               .help("API 토큰 (기본: 환경 변수 PLIMO_API_TOKEN, PLIMO_API_TOKEN_FILE의 파일, 데이터 폴더의 "
                     "agent-api.token 순)")
               .global()
               .help_heading(std::string(kRemoteHeading)));
  root.arg(
      Arg::flag("json", "json").help("응답을 JSON 그대로 출력").global().help_heading(std::string(kRemoteHeading)));
  root = cli_local_subcommands(std::move(root));
  root.version(std::string(base::kVersion));
  root.about("Plimo Dozedide: motion capture → VMC");
  return root;
}

// Reads the nested command of vr and takes it out of m. It checks presence and type only: the
// numbers and the hand and button words go on as typed.
base::Result<VrCommand, cli::Error> vr_from_arg_matches(cli::ArgMatches& m) {
  auto sub = m.remove_subcommand();
  if (!sub) return base::unexpected(cli::missing_subcommand_error());
  auto& [name, sm] = *sub;
  // Matches for which contains holds skip all three names and end in the unrecognized-subcommand
  // error, even when the name is one of them. The bindings refer into sub, so name is still usable
  // for that error.
  if (!sm.contains("")) {
    if (name == "scale") {
      PLIMO_TRY_ASSIGN(value, cli::take_required<float>(sm, "value"));
      return VrCommand(vr_command::Scale{value});
    }
    if (name == "eye") {
      PLIMO_TRY_ASSIGN(meters, cli::take_required<float>(sm, "meters"));
      PLIMO_TRY_ASSIGN(listen, cli::take_required<std::uint16_t>(sm, "listen"));
      return VrCommand(vr_command::Eye{meters, listen});
    }
    if (name == "button") {
      PLIMO_TRY_ASSIGN(hand, cli::take_required<std::string>(sm, "hand"));
      PLIMO_TRY_ASSIGN(button, cli::take_required<std::string>(sm, "button"));
      PLIMO_TRY_ASSIGN(state, cli::take_required<std::uint8_t>(sm, "state"));
      return VrCommand(vr_command::Button{std::move(hand), std::move(button), state});
    }
  }
  return base::unexpected(cli::unrecognized_subcommand_error(name));
}

// Fills Cli from the root matches: options first, then at most one subcommand. A command line
// without a subcommand is valid and leaves command at its default. `--json health` sets
// remote_opts.json and puts a Remote into command, while `vr eye 1.6` goes through read_local.
base::Result<Cli, cli::Error> cli_from_arg_matches(cli::ArgMatches& m) {
  Cli out;
  out.data_dir = m.remove_one<fs::path>("data_dir");
  out.ui_bridge = m.remove_one<std::string>("ui_bridge");
  PLIMO_TRY_ASSIGN(verbose, cli::take_required<bool>(m, "verbose"));
  out.verbose = verbose;
  out.remote_opts.url = m.remove_one<std::string>("url");
  out.remote_opts.token = m.remove_one<std::string>("token");
  PLIMO_TRY_ASSIGN(json, cli::take_required<bool>(m, "json"));
  out.remote_opts.json = json;

  // The name is looked at without being removed, so a subcommand known to neither side stays in m
  // and the result simply has no command.
  const std::string* name = m.subcommand_name();
  if (name == nullptr) return out;
  // Settled before the removal below; after it the code uses sub_name, because name may point into
  // what was taken out of m. If a name were in both sets, the remote reader would get it.
  const bool remote = remote_command_has_subcommand(*name);
  if (!remote && !is_local_name(*name)) return out;
  auto sub = m.remove_subcommand();
  if (!sub) return base::unexpected(cli::missing_subcommand_error());
  auto& [sub_name, sm] = *sub;
  if (sm.contains("")) return base::unexpected(cli::unrecognized_subcommand_error(sub_name));
  if (remote) {
    PLIMO_TRY_ASSIGN(rc, remote_command_from_arg_matches(sub_name, sm));
    out.command = Command(command::Remote{std::move(rc)});
    return out;
  }
  PLIMO_TRY_ASSIGN(local, read_local(sub_name, sm));
  out.command = std::move(local);
  return out;
}

// Parses and reads one command line. Errors from cli::parse are returned as they come, while
// errors from the readers are formatted here first, as those are created without the command tree.
base::Result<Cli, cli::Error> cli_parse(std::span<const std::string> args) {
  cli::Command cmd = cli_command();
  auto matches = cli::parse(cmd, args);
  if (!matches) return base::unexpected(std::move(matches).error());
  auto read = cli_from_arg_matches(*matches);
  if (!read) {
    // cmd went through cli::parse as a modifiable object, so the error is formatted against a tree
    // that parsing has not touched.
    cli::Command fresh = cli_command();
    cli::Error e = std::move(read).error();
    e.format(fresh);
    return base::unexpected(std::move(e));
  }
  return read;
}

// Remote is sorted out first, because kLocalNames has no entry for it and the array access does no
// bounds check.
std::string_view command_name(const Command& c) {
  if (const auto* r = std::get_if<command::Remote>(&c)) return remote_command_name(r->command);
  return kLocalNames[c.index()];
}

}  // namespace plimo::app
