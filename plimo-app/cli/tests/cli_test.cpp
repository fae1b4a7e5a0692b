/*
 * Turns command lines into parsed values and back into text, then compares that text with tables
 * of expected lines, messages and help pages. In the parser tests argv goes through run_parse to
 * cli_parse: an accepted line comes back as the one-line text of describe, a refused one or a
 * request for help as the error's own text and exit code. Further tests feed the readers
 * descriptions built by hand, to reach failures the real description cannot cause, and try single
 * value kinds directly. The last tests start the built program as a child process and check what
 * lands on stdout, on stderr and in the exit status.
 */
#include "plimo/app/cli/cli.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_parse_support.hpp"
#include "plimo/base/utf8.hpp"

// POSIX leaves the declaration of environ to the program that uses it; run_program walks it to
// build the child's environment.
extern char** environ;

using namespace plimo;
using namespace plimo::app;
using namespace plimo::app::test;

namespace {

// to_chars without a precision writes the shortest text that reads back as the same value, so the
// tables can say 250.5 or 30 without trailing zeros. That shortest form of a double is far below
// 64 characters, so the buffer cannot run out.
std::string num(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
// The trailing f tells a float field from a double one: test-signal shows fps=29.97f where
// export-bvh shows fps=30. Formatting as float matters too, since 29.97f widened to double would
// print as 29.969999313354492. A field that changes its type therefore shows up as a failing table
// row.
std::string num(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr) + "f";
}
// Integers must arrive here as std::uint64_t exactly. A std::uint16_t or std::uint32_t passed
// directly would convert equally well to double, float, bool and this type, and the call would be
// ambiguous; that is why field and the optional overload cast first.
std::string num(std::uint64_t v) { return std::to_string(v); }
// A const char* would land here and print true, because a pointer converts to bool ahead of
// building a std::string. Text has to be passed as std::string or path.
std::string num(bool v) { return v ? "true" : "false"; }
// The quotes keep three cases apart in the tables: a value left out prints -, an empty one prints
// '', and a typed dash prints '-', as in the row for import with the argument -. They also make
// leading and trailing spaces visible.
std::string num(const std::string& s) { return "'" + s + "'"; }
std::string num(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
std::string num(const platform::SocketAddr& a) { return a.to_string(); }
// An absent value prints as a bare dash, which no present value can look like, since text and
// paths are quoted.
template <class T>
std::string num(const std::optional<T>& v) {
  if (!v) return "-";
  // Same cast as in field, for the value inside the optional: without it an optional port or id
  // would not find a single best num overload. bool is left out because it has an overload of its
  // own and would otherwise print as 0 or 1.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return num(static_cast<std::uint64_t>(*v));
  } else {
    return num(*v);
  }
}
// Gives one " name=value" piece. The space in front lets pieces be joined by plain addition, and
// it is also what describe looks for when it cuts the command name off a remote command's text.
template <class T>
std::string field(const char* name, const T& v) {
  // is_integral is true for bool as well, so bool is excluded by name and goes to its true/false
  // overload. The cast suits unsigned fields: a signed -1 would print as 18446744073709551615.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return std::string(" ") + name + "=" + num(static_cast<std::uint64_t>(v));
  } else {
    return std::string(" ") + name + "=" + num(v);
  }
}

// One line per parsed command line, every field shown, so a table can state whole results.
std::string describe_remote(const RemoteCommand& rc) {
  namespace r = remote_command;
  // The command's name comes first with no space before it. describe relies on that, since it has
  // already written the name itself and drops everything up to the first space.
  std::string out(remote_command_name(rc));
  // For command groups whose subcommand may be left out. A bare "scenes" becomes "scenes -", while
  // "scenes list" visits the held alternative and puts a space before its text.
  auto opt = [](const auto& o, auto&& f) -> std::string { return o ? " " + std::visit(f, *o) : std::string(" -"); };
  // There is no catch-all here or in the other per-group visitors below, so a new alternative in
  // one of those variants does not compile until it is described. The fixed words are wrapped in
  // std::string because std::visit needs one return type from all the lambdas, and the others
  // return a std::string built by addition.
  auto scenes = Overloaded{
      [](const scenes_command::List&) { return std::string("list"); },
      [](const scenes_command::Current&) { return std::string("current"); },
      [](const scenes_command::Create& c) { return "create" + field("name", c.name); },
      [](const scenes_command::Open& c) { return "open" + field("name", c.name); },
      [](const scenes_command::Close&) { return std::string("close"); },
      [](const scenes_command::Rename& c) { return "rename" + field("name", c.name) + field("new_name", c.new_name); },
      [](const scenes_command::Duplicate& c) { return "duplicate" + field("name", c.name); },
      [](const scenes_command::Delete& c) { return "delete" + field("name", c.name); },
  };
  auto actors = Overloaded{
      [](const actors_command::List&) { return std::string("list"); },
      [](const actors_command::Get& c) { return "get" + field("id", c.id); },
      [](const ActorSet& s) {
        // The order of the fields is the order the expected strings use, not the order of the
        // options typed. The amp fields differ in type: --finger-amp 1.5 shows as 1.5f, while
        // --thumb-amp none shows as quoted text, so that option takes words as well as numbers.
        return "set" + field("id", s.id) + field("name", s.name) + field("enabled", s.enabled) + field("port", s.port) +
               field("host", s.host) + field("body", s.body) + field("face", s.face) + field("fingers", s.fingers) +
               field("model", s.model) + field("finger_amp", s.finger_amp) + field("thumb_amp", s.thumb_amp) +
               field("face_amp", s.face_amp) + field("allow_conflict", s.allow_conflict);
      },
      [](const actors_command::Rm& c) { return "rm" + field("id", c.id); },
  };
  auto sources = Overloaded{
      [](const sources_command::List&) { return std::string("list"); },
      [](const sources_command::Reconnect& c) { return "reconnect" + field("key", c.key); },
  };
  // The patch is shown as the raw text that was typed; the tables expect it back character for
  // character, quotes and braces included.
  auto settings = Overloaded{
      [](const settings_command::Get& c) { return "get" + field("section", c.section); },
      [](const settings_command::Set& c) { return "set" + field("patch", c.patch) + field("revision", c.revision); },
  };
  auto record = Overloaded{
      [](const record_command::Status&) { return std::string("status"); },
      [](const record_command::Start& c) {
        // The ids are joined with commas in the order they were given, across repeated options:
        // --actors 0,2 --actors 5 gives actors=[0,2,5]. This field is a plain list and no
        // optional, so leaving the option out prints actors=[] and not a dash.
        std::string ids;
        for (auto id : c.actors) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        return "start" + field("name", c.name) + " actors=[" + ids + "]" + field("fps", c.fps);
      },
      [](const record_command::Stop&) { return std::string("stop"); },
  };
  auto takes = Overloaded{
      [](const takes_command::List&) { return std::string("list"); },
      [](const takes_command::Export& c) {
        // The format is plain text at this stage. The default shows as 'bvh', and an unknown one
        // such as 'obj' is accepted by the parser and shown as typed.
        return "export" + field("take", c.take) + field("format", c.format) + field("character", c.character) +
               field("mesh_path", c.mesh_path);
      },
  };
  auto playback = Overloaded{
      [](const playback_command::Status&) { return std::string("status"); },
      [](const playback_command::Pause&) { return std::string("pause"); },
      [](const playback_command::Resume&) { return std::string("resume"); },
      [](const playback_command::Seek& c) { return "seek" + field("ms", c.ms); },
      [](const playback_command::Speed& c) { return "speed" + field("speed", c.speed); },
      [](const playback_command::Loop& c) {
        // The range is kept whatever the switch says: "loop off --from 1" still reads as on=false
        // from=1 to=-.
        return "loop" + field("on", c.on) + field("from", c.from) + field("to", c.to);
      },
      [](const playback_command::Mute& c) { return "mute" + field("track", c.track) + field("muted", c.muted); },
  };
  // This visitor is used without opt, because a diag command holds its subcommand directly. A bare
  // "diag" is refused by the parser and does not get as far as a value.
  auto diag = Overloaded{
      [](const diag_command::Summary&) { return std::string("summary"); },
      [](const diag_command::SelfTest&) { return std::string("self-test"); },
      [](const diag_command::Capture& c) { return "capture" + field("port", c.port) + field("seconds", c.seconds); },
      [](const diag_command::LogFile& c) {
        return "log-file" + field("tail", c.tail) + field("grep", c.grep) + field("previous", c.previous);
      },
  };
  // Unlike the group visitors, this one ends in a catch-all that returns an empty string. Commands
  // without fields, such as status or metrics, are described by their name alone, but a new
  // command with fields would also compile and quietly show none of them until it gets a lambda
  // here.
  out += std::visit(
      Overloaded{
          [&](const r::Scenes& c) { return opt(c.command, scenes); },
          [&](const r::Actors& c) { return opt(c.command, actors); },
          [&](const r::Sources& c) { return opt(c.command, sources); },
          [&](const r::Settings& c) { return opt(c.command, settings); },
          [&](const r::Output& c) {
            // A two-way choice: whatever is not Pause prints as resume, so a further output
            // command would need its own case here.
            return std::string(std::holds_alternative<output_command::Pause>(c.command) ? " pause" : " resume");
          },
          [&](const r::Record& c) { return opt(c.command, record); },
          [&](const r::Takes& c) { return opt(c.command, takes); },
          [&](const r::Play& c) {
            // The take has no flag of its own for looping in the text: --loop on the command line
            // is read into the field called looping.
            return field("take", c.take) + field("looping", c.looping) + field("speed", c.speed);
          },
          [&](const r::Playback& c) { return opt(c.command, playback); },
          [&](const r::Logs& c) {
            return field("since", c.since) + field("limit", c.limit) + field("level", c.level) +
                   field("follow", c.follow) + field("clear", c.clear);
          },
          [&](const r::Events& c) { return field("topics", c.topics) + field("interval", c.interval); },
          [&](const r::Diag& c) { return " " + std::visit(diag, c.command); },
          [&](const r::Request& c) {
            return field("method", c.method) + field("path", c.path) + field("body", c.body);
          },
          [](const auto&) { return std::string(); },
      },
      rc);
  return out;
}

// Writes the global options first, then " | ", then the command with its fields. The first half is
// identical for a plain command line, which is why the tables can start from kRoot. Because the
// options are shown from the parsed value, a row gives the same text whether --json stood before
// or after the command.
std::string describe(const Cli& c) {
  std::string out = "data_dir=" + num(c.data_dir) + field("verbose", c.verbose) + field("url", c.remote_opts.url) +
                    field("token", c.remote_opts.token) + field("json", c.remote_opts.json) + " | ";
  // No command at all is a valid result, not an error: both an empty command line and a lone --
  // end up here and print a dash.
  if (!c.command) return out + "-";
  out += std::string(command_name(*c.command));
  // As in describe_remote, the catch-all at the end covers commands that carry nothing, such as
  // update and cm-host, and would also hide the fields of a new command that has no lambda yet.
  out += std::visit(
      Overloaded{
          [](const command::Headless& h) { return field("scene", h.scene); },
          [](const command::Import& i) { return field("dir", i.dir); },
          [](const command::ExportBvh& e) { return field("take", e.take) + field("out", e.out) + field("fps", e.fps); },
          [](const command::ExportFbx& e) {
            return field("take", e.take) + field("out", e.out) + field("fps", e.fps) + field("character", e.character);
          },
          [](const command::ExportAnim& e) {
            return field("take", e.take) + field("out", e.out) + field("mesh_path", e.mesh_path);
          },
          [](const command::Monitor& m) { return field("port", m.port); },
          [](const command::TestSignal& t) { return field("to", t.to) + field("fps", t.fps); },
          [](const command::Connect& k) { return field("client", k.client); },
          [](const command::Disconnect& k) { return field("client", k.client); },
          [](const command::Vr& v) {
            // The driver address belongs to vr itself and not to its subcommands, so it is added
            // once behind whichever of them was visited. It therefore comes last in the text
            // wherever --driver was typed, before or after the subcommand.
            return std::visit(Overloaded{
                                  [](const vr_command::Scale& s) { return " scale" + field("value", s.value); },
                                  [](const vr_command::Eye& e) {
                                    return " eye" + field("meters", e.meters) + field("listen", e.listen);
                                  },
                                  [](const vr_command::Button& b) {
                                    return " button" + field("hand", b.hand) + field("button", b.button) +
                                           field("state", b.state);
                                  },
                              },
                              v.command) +
                   field("driver", v.driver);
          },
          [](const command::Remote& r) {
            // command_name has already put the remote command's name into the line, so the copy at
            // the start of this text is cut off. "scenes create name=''" leaves " create name=''",
            // space included; "status" has no space and leaves nothing.
            std::string d = describe_remote(r.command);
            auto space = d.find(' ');
            return space == std::string::npos ? std::string() : d.substr(space);
          },
          [](const auto&) { return std::string(); },
      },
      *c.command);
  return out;
}

// What one run of the parser came to, in a form a table row can be compared with. A status of -1
// means the line was accepted, which keeps it apart from 0, the exit code of help and version.
struct Outcome {
  int status = 0;
  std::string text;  // the parsed value's description, or what the parser prints
};

// Help and version leave cli_parse as errors too, with exit code 0, so both kinds of answer come
// through the second return. Tests of accepted lines must check for -1: a status of 0 means the
// parser printed something instead of giving a value.
Outcome run_parse(const std::vector<std::string>& argv) {
  auto r = cli_parse(argv);
  if (r) return {-1, describe(*r)};
  return {r.error().exit_code(), r.error().text()};
}

// The first half of describe's text when no global option was given. A new global option in
// describe has to be added here and in the rows that spell this half out themselves.
const std::string kRoot = "data_dir=- verbose=false url=- token=- json=false | ";

// args holds what follows the program name. expected is the describe text for accepted lines, and
// the message or its first line for refused ones, depending on the test that owns the table.
struct Case {
  std::vector<std::string> args;
  std::string expected;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Accepted command lines

TEST(CliParse, RootAndLocalCommandsReadToTheirValues) {
  // Many rows pin down what the parser does not judge: a URL that is no address, an unknown
  // client, an fps of 0, inf or nan, and a vr scale of 9 or -1 are all read as given. A negative
  // number needs a form that cannot be taken for an option, either --fps=-2.5 or a -- before a
  // positional one.
  const Case cases[] = {
      {{}, kRoot + "-"},
      {{"--data-dir", "/srv/plimo", "-v"}, "data_dir='/srv/plimo' verbose=true url=- token=- json=false | -"},
      {{"--data-dir=/x", "--verbose"}, "data_dir='/x' verbose=true url=- token=- json=false | -"},
      {{"--url", "", "--token", ""}, "data_dir=- verbose=false url='' token='' json=false | -"},
      {{"--url", "not an address at all"},
       "data_dir=- verbose=false url='not an address at all' token=- json=false | -"},
      {{"--"}, kRoot + "-"},
      {{"headless"}, kRoot + "headless scene=-"},
      {{"headless", "--scene", " My Scene "}, kRoot + "headless scene=' My Scene '"},
      {{"import", "/old/data"}, kRoot + "import dir='/old/data'"},
      {{"import", "-"}, kRoot + "import dir='-'"},
      {{"export-bvh", "a.ptk"}, kRoot + "export-bvh take='a.ptk' out=- fps=-"},
      {{"export-bvh", "a.ptk", "--out", "b.bvh", "--fps", "30"}, kRoot + "export-bvh take='a.ptk' out='b.bvh' fps=30"},
      {{"export-bvh", "--fps=-2.5", "a.ptk"}, kRoot + "export-bvh take='a.ptk' out=- fps=-2.5"},
      {{"export-bvh", "a.ptk", "--fps", "inf"}, kRoot + "export-bvh take='a.ptk' out=- fps=inf"},
      {{"export-bvh", "a.ptk", "--fps", "NaN"}, kRoot + "export-bvh take='a.ptk' out=- fps=nan"},
      {{"export-bvh", "a.ptk", "--fps", "0"}, kRoot + "export-bvh take='a.ptk' out=- fps=0"},
      {{"export-fbx", "t.ptk", "--character", "c.fbx"},
       kRoot + "export-fbx take='t.ptk' out=- fps=- character='c.fbx'"},
      {{"export-anim", "t.ptk"}, kRoot + "export-anim take='t.ptk' out=- mesh_path=''"},
      {{"export-anim", "t.ptk", "--mesh-path", "Body/Face"},
       kRoot + "export-anim take='t.ptk' out=- mesh_path='Body/Face'"},
      {{"monitor"}, kRoot + "monitor port=39540"},
      {{"monitor", "0"}, kRoot + "monitor port=0"},
      {{"monitor", "65535"}, kRoot + "monitor port=65535"},
      {{"monitor", "+8"}, kRoot + "monitor port=8"},
      {{"monitor", "--", "-0"}, kRoot + "monitor port=0"},
      {{"test-signal"}, kRoot + "test-signal to=127.0.0.1:39539 fps=60f"},
      {{"test-signal", "--to", "[::1]:39541", "--fps", "29.97"}, kRoot + "test-signal to=[::1]:39541 fps=29.97f"},
      {{"test-signal", "--to=10.0.0.2:9000"}, kRoot + "test-signal to=10.0.0.2:9000 fps=60f"},
      {{"connect"}, kRoot + "connect client=-"},
      {{"connect", "cursor"}, kRoot + "connect client='cursor'"},
      {{"connect", "no-such-agent"}, kRoot + "connect client='no-such-agent'"},
      {{"disconnect", "codex"}, kRoot + "disconnect client='codex'"},
      {{"update"}, kRoot + "update"},
      {{"cm-host"}, kRoot + "cm-host"},
      {{"vr", "scale", "1.2"}, kRoot + "vr scale value=1.2f driver=127.0.0.1:39541"},
      {{"vr", "scale", "9"}, kRoot + "vr scale value=9f driver=127.0.0.1:39541"},
      {{"vr", "scale", "--", "-1"}, kRoot + "vr scale value=-1f driver=127.0.0.1:39541"},
      {{"vr", "--driver", "192.168.0.10:39541", "scale", "1.2"},
       kRoot + "vr scale value=1.2f driver=192.168.0.10:39541"},
      {{"vr", "scale", "1.2", "--driver", "192.168.0.10:39541"},
       kRoot + "vr scale value=1.2f driver=192.168.0.10:39541"},
      {{"vr", "--driver", "[::1]:39541", "eye", "1.62"}, kRoot + "vr eye meters=1.62f listen=39539 driver=[::1]:39541"},
      {{"vr", "eye", "1.62", "--listen", "0"}, kRoot + "vr eye meters=1.62f listen=0 driver=127.0.0.1:39541"},
      {{"vr", "button", "left", "trigger", "1"},
       kRoot + "vr button hand='left' button='trigger' state=1 driver=127.0.0.1:39541"},
      {{"vr", "button", "foo", "bar", "0"}, kRoot + "vr button hand='foo' button='bar' state=0 driver=127.0.0.1:39541"},
      // Global options count wherever they stand, also after nested subcommands.
      {{"test-signal", "--json", "--token", "t"},
       "data_dir=- verbose=false url=- token='t' json=true | test-signal to=127.0.0.1:39539 fps=60f"},
      {{"vr", "scale", "2", "-v", "--data-dir", "d"},
       "data_dir='d' verbose=true url=- token=- json=false | vr scale value=2f driver=127.0.0.1:39541"},
  };
  for (const auto& c : cases) {
    // argv_of({}) supplies the part of argv that precedes the arguments; the row's own words are
    // appended behind it, so an empty row tests a call without arguments.
    auto argv = argv_of({});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = run_parse(argv);
    // The status is checked beside the text so that a refused line is reported with the parser's
    // message next to the expected value.
    EXPECT_EQ(out.status, -1) << c.expected << "\n" << out.text;
    EXPECT_EQ(out.text, c.expected);
  }
}

// The same check as for the local commands, for those sent to the running app. Values at the edge
// of their type are included: 4294967295 for an actor id and 18446744073709551615 for --since.
// Switch words are read without regard to case, as YeS, OFF and On show.
TEST(CliParse, RemoteCommandsReadToTheirValues) {
  // Two rows share this first half: the global options typed behind the command and in front of it
  // must give the same value.
  const std::string json = "data_dir=- verbose=false url='http://h:1' token=- json=true | ";
  const Case cases[] = {
      {{"status", "--json", "--url", "http://h:1"}, json + "status"},
      {{"--json", "--url", "http://h:1", "status"}, json + "status"},
      {{"scenes", "list", "--token", "abc"}, "data_dir=- verbose=false url=- token='abc' json=false | scenes list"},
      {{"scenes"}, kRoot + "scenes -"},
      {{"scenes", "create", ""}, kRoot + "scenes create name=''"},
      {{"scenes", "rename", "My Scene", "New Scene"}, kRoot + "scenes rename name='My Scene' new_name='New Scene'"},
      {{"scenes", "open", "--", "-x"}, kRoot + "scenes open name='-x'"},
      {{"scenes", "delete", "-"}, kRoot + "scenes delete name='-'"},
      {{"actors"}, kRoot + "actors -"},
      {{"actors", "set", "7"},
       kRoot + "actors set id=7 name=- enabled=- port=- host=- body=- face=- fingers=- model=- finger_amp=- "
               "thumb_amp=- face_amp=- allow_conflict=false"},
      {{"actors", "set", "--allow-conflict", "--port", "39541", "4294967295", "--enabled", "YeS", "--host", "",
        "--body", "chingmu:1", "--thumb-amp", "none", "--finger-amp", "1.5"},
       kRoot + "actors set id=4294967295 name=- enabled=true port=39541 host='' body='chingmu:1' face=- fingers=- "
               "model=- finger_amp=1.5f thumb_amp='none' face_amp=- allow_conflict=true"},
      {{"actors", "set", "1", "--enabled", "OFF"},
       kRoot + "actors set id=1 name=- enabled=false port=- host=- body=- face=- fingers=- model=- finger_amp=- "
               "thumb_amp=- face_amp=- allow_conflict=false"},
      {{"actors", "get", "0"}, kRoot + "actors get id=0"},
      {{"actors", "rm", "3"}, kRoot + "actors rm id=3"},
      {{"sources"}, kRoot + "sources -"},
      {{"sources", "reconnect", "anything"}, kRoot + "sources reconnect key='anything'"},
      {{"settings"}, kRoot + "settings -"},
      {{"settings", "get", "output"}, kRoot + "settings get section='output'"},
      {{"settings", "set", "{\"output\":{\"mirror\":true}}"},
       kRoot + "settings set patch='{\"output\":{\"mirror\":true}}' revision=-"},
      {{"output", "pause"}, kRoot + "output pause"},
      {{"record"}, kRoot + "record -"},
      {{"record", "start"}, kRoot + "record start name=- actors=[] fps=-"},
      {{"record", "start", "--actors", "0,2", "--actors", "5", "--fps", "29.97"},
       kRoot + "record start name=- actors=[0,2,5] fps=29.97f"},
      {{"takes"}, kRoot + "takes -"},
      {{"takes", "export", "T"}, kRoot + "takes export take='T' format='bvh' character=- mesh_path=-"},
      {{"takes", "export", "T", "--format", "obj"},
       kRoot + "takes export take='T' format='obj' character=- mesh_path=-"},
      {{"play", "take1"}, kRoot + "play take='take1' looping=false speed=-"},
      {{"play", "take1", "--loop", "--speed", "2"}, kRoot + "play take='take1' looping=true speed=2f"},
      {{"stop"}, kRoot + "stop"},
      {{"playback"}, kRoot + "playback -"},
      {{"playback", "seek", "250.5"}, kRoot + "playback seek ms=250.5"},
      {{"playback", "speed", "0.5"}, kRoot + "playback speed speed=0.5f"},
      {{"playback", "loop", "On", "--from", "100", "--to", "900"}, kRoot + "playback loop on=true from=100 to=900"},
      {{"playback", "loop", "off", "--from", "1"}, kRoot + "playback loop on=false from=1 to=-"},
      {{"playback", "mute", "+3", "yes"}, kRoot + "playback mute track=3 muted=true"},
      {{"logs"}, kRoot + "logs since=- limit=- level=- follow=false clear=false"},
      {{"logs", "--limit", "+5", "--since", "18446744073709551615", "--level", "WARN", "-f", "--clear"},
       kRoot + "logs since=18446744073709551615 limit=5 level='WARN' follow=true clear=true"},
      {{"events", "--topics", "state,log", "--interval", "0"}, kRoot + "events topics='state,log' interval=0"},
      {{"metrics"}, kRoot + "metrics"},
      {{"diag", "summary"}, kRoot + "diag summary"},
      {{"diag", "self-test"}, kRoot + "diag self-test"},
      {{"diag", "capture", "--port", "39539"}, kRoot + "diag capture port=39539 seconds=2"},
      {{"diag", "capture", "--port", "0", "--seconds", "100"}, kRoot + "diag capture port=0 seconds=100"},
      {{"diag", "log-file"}, kRoot + "diag log-file tail=- grep=- previous=false"},
      {{"diag", "log-file", "--tail", "50", "--grep", "error", "--previous"},
       kRoot + "diag log-file tail=50 grep='error' previous=true"},
      {{"models"}, kRoot + "models"},
      {{"request", "GET", "/v1/state"}, kRoot + "request method='GET' path='/v1/state' body=-"},
      {{"request", "post", "v1", "--body", "-"}, kRoot + "request method='post' path='v1' body='-'"},
      {{"openapi"}, kRoot + "openapi"},
      {{"mcp"}, kRoot + "mcp"},
  };
  for (const auto& c : cases) {
    auto argv = argv_of({});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = run_parse(argv);
    EXPECT_EQ(out.status, -1) << c.expected << "\n" << out.text;
    EXPECT_EQ(out.text, c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Refused command lines: the full message where its wording is the point, else its first line.

TEST(CliParse, UsageErrorsGiveTheParsersMessageAndStatusTwo) {
  // The usage line changes with the kind of error. A missing argument shows just what is required,
  // as in "plimo import <DIR>"; a flag given a value shows that flag, as in "plimo --json"; others
  // show the command with [OPTIONS]. A tip appears where a near match or a working spelling
  // exists: 'statu' is pointed to 'status', while 'frobnicate' gets none.
  const Case full[] = {
      {{"statu"},
       "error: unrecognized subcommand 'statu'\n\n  tip: a similar subcommand exists: 'status'\n\n"
       "Usage: plimo [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n"},
      {{"frobnicate"},
       "error: unrecognized subcommand 'frobnicate'\n\nUsage: plimo [OPTIONS] [COMMAND]\n\n"
       "For more information, try '--help'.\n"},
      {{"--data-dir", "a", "--data-dir", "b"},
       "error: the argument '--data-dir <DATA_DIR>' cannot be used multiple times\n\n"
       "Usage: plimo [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n"},
      {{"-v", "-v"},
       "error: the argument '--verbose' cannot be used multiple times\n\nUsage: plimo [OPTIONS] [COMMAND]\n\n"
       "For more information, try '--help'.\n"},
      {{"--data-dir", ""},
       "error: a value is required for '--data-dir <DATA_DIR>' but none was supplied\n\n"
       "Usage: plimo [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n"},
      {{"--data-dir"},
       "error: a value is required for '--data-dir <DATA_DIR>' but none was supplied\n\n"
       "Usage: plimo [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n"},
      {{"import"},
       "error: the following required arguments were not provided:\n  <DIR>\n\nUsage: plimo import <DIR>\n\n"
       "For more information, try '--help'.\n"},
      {{"monitor", "65536"},
       "error: invalid value '65536' for '[PORT]': 65536 is not in 0..=65535\n\n"
       "Usage: plimo monitor [OPTIONS] [PORT]\n\nFor more information, try '--help'.\n"},
      {{"test-signal", "127.0.0.1:9000"},
       "error: unexpected argument '127.0.0.1:9000' found\n\nUsage: plimo test-signal [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
      {{"test-signal", "--to", "localhost:39539"},
       "error: invalid value 'localhost:39539' for '--to <TO>': invalid socket address syntax\n\n"
       "Usage: plimo test-signal [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"vr", "--driver", "127.0.0.1:39541"},
       "error: 'plimo vr' requires a subcommand but one was not provided\n  [subcommands: scale, eye, button, help]\n\n"
       "Usage: plimo vr [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"vr", "scale", "-1"},
       "error: unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '-- -1'\n\n"
       "Usage: plimo vr scale [OPTIONS] <VALUE>\n\nFor more information, try '--help'.\n"},
      {{"vr", "button", "left", "trigger"},
       "error: the following required arguments were not provided:\n  <STATE>\n\n"
       "Usage: plimo vr button <HAND> <BUTTON> <STATE>\n\nFor more information, try '--help'.\n"},
      {{"status", "--version"},
       "error: unexpected argument '--version' found\n\n  tip: 'plimo --version' exists; put it before 'status'\n\n"
       "Usage: plimo status [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"--json=yes"},
       "error: unexpected value 'yes' for '--json' found; no more were expected\n\nUsage: plimo --json\n\n"
       "For more information, try '--help'.\n"},
      {{"--", "status"},
       "error: unexpected argument 'status' found\n\n"
       "  tip: subcommand 'status' exists; to use it, remove the '--' before it\n\n"
       "Usage: plimo [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n"},
      {{"actors", "set", "1", "--enabled", "y"},
       "error: invalid value 'y' for '--enabled <ENABLED>': on 또는 off\n\n"
       "Usage: plimo actors set [OPTIONS] <ID>\n\nFor more information, try '--help'.\n"},
      {{"output", "--json"},
       "error: 'plimo output' requires a subcommand but one was not provided\n  [subcommands: pause, resume, help]\n\n"
       "Usage: plimo output [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"diag", "capture"},
       "error: the following required arguments were not provided:\n  --port <PORT>\n\n"
       "Usage: plimo diag capture --port <PORT>\n\nFor more information, try '--help'.\n"},
      {{"help", "nope"},
       "error: unrecognized subcommand 'nope'\n\nUsage: plimo [OPTIONS] [COMMAND]\n\nFor more information, try "
       "'--help'.\n"},
  };
  // These rows compare the complete text, including blank lines and the final newline, so a change
  // in wording, spacing or tip order fails here.
  for (const auto& c : full) {
    auto argv = argv_of({});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = run_parse(argv);
    EXPECT_EQ(out.status, 2) << c.args.size();
    EXPECT_EQ(out.text, c.expected);
  }

  // First line only.
  const Case first[] = {
      {{"-V", "x"}, "plimo 1.2.6"},  // version wins over what follows: status 0, checked below
      {{"-v", "status", "-v"}, "error: the argument '--verbose' cannot be used multiple times"},
      {{"--data-dir", "a", "update", "--data-dir", "b"},
       "error: the argument '--data-dir <DATA_DIR>' cannot be used multiple times"},
      {{"status", "-V"}, "error: unexpected argument '-V' found"},
      {{"export-bvh"}, "error: the following required arguments were not provided:"},
      {{"export-fbx", "--out", "o"}, "error: the following required arguments were not provided:"},
      {{"export-anim"}, "error: the following required arguments were not provided:"},
      {{"export-bvh", "t", "--fps", "fast"}, "error: invalid value 'fast' for '--fps <FPS>': invalid float literal"},
      {{"export-bvh", "t", "--fps="},
       "error: invalid value '' for '--fps <FPS>': cannot parse float from empty string"},
      {{"export-bvh", "t", "--fps", "0x10"}, "error: invalid value '0x10' for '--fps <FPS>': invalid float literal"},
      {{"export-bvh", "t", "--fps", "-1"}, "error: unexpected argument '-1' found"},
      {{"export-bvh", "t", "--fps"}, "error: a value is required for '--fps <FPS>' but none was supplied"},
      {{"export-bvh", "t", "--fps", "--out", "x"},
       "error: a value is required for '--fps <FPS>' but none was supplied"},
      {{"monitor", "abc"}, "error: invalid value 'abc' for '[PORT]': invalid digit found in string"},
      {{"monitor", ""}, "error: invalid value '' for '[PORT]': cannot parse integer from empty string"},
      {{"monitor", "99999999999999999999"},
       "error: invalid value '99999999999999999999' for '[PORT]': number too large to fit in target type"},
      {{"monitor", "--", "-1"}, "error: invalid value '-1' for '[PORT]': -1 is not in 0..=65535"},
      {{"monitor", "1", "2"}, "error: unexpected argument '2' found"},
      {{"test-signal", "--to", "127.0.0.1"},
       "error: invalid value '127.0.0.1' for '--to <TO>': invalid socket address syntax"},
      {{"test-signal", "--to", "::1:5"}, "error: invalid value '::1:5' for '--to <TO>': invalid socket address syntax"},
      {{"test-signal", "--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"disconnect"}, "error: the following required arguments were not provided:"},
      {{"update", "now"}, "error: unexpected argument 'now' found"},
      {{"vr", "scale"}, "error: the following required arguments were not provided:"},
      {{"vr", "eye", "1.6", "--listen", "65536"},
       "error: invalid value '65536' for '--listen <LISTEN>': 65536 is not in 0..=65535"},
      {{"vr", "button", "left", "trigger", "256"}, "error: invalid value '256' for '<STATE>': 256 is not in 0..=255"},
      {{"vr", "button", "left", "trigger", "on"},
       "error: invalid value 'on' for '<STATE>': invalid digit found in string"},
      {{"vr", "--driver", "localhost:39541", "scale", "1"},
       "error: invalid value 'localhost:39541' for '--driver <DRIVER>': invalid socket address syntax"},
      {{"vr", "--driver", "scale"},
       "error: invalid value 'scale' for '--driver <DRIVER>': invalid socket address syntax"},
      {{"vr", "--driver", "scale", "1"}, "error: unrecognized subcommand '1'"},
      {{"vr", "jump"}, "error: unrecognized subcommand 'jump'"},
      {{"hea"}, "error: unrecognized subcommand 'hea'"},
      {{"TEST-SIGNAL"}, "error: unrecognized subcommand 'TEST-SIGNAL'"},
      {{""}, "error: unrecognized subcommand ''"},
      {{"-x"}, "error: unexpected argument '-x' found"},
      {{"-vx"}, "error: unexpected argument '-x' found"},
      {{"--verbose=true"}, "error: unexpected value 'true' for '--verbose' found; no more were expected"},
      {{"scenes", "create"}, "error: the following required arguments were not provided:"},
      {{"scenes", "create", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"scenes", "rename", "a"}, "error: the following required arguments were not provided:"},
      {{"scenes", "open", "-x"}, "error: unexpected argument '-x' found"},
      {{"scenes", "frob"}, "error: unrecognized subcommand 'frob'"},
      {{"actors", "get", "4294967296"},
       "error: invalid value '4294967296' for '<ID>': 4294967296 is not in 0..=4294967295"},
      {{"actors", "set", "1", "--port=-1"}, "error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535"},
      {{"actors", "set", "1", "--enabled", ""}, "error: invalid value '' for '--enabled <ENABLED>': on 또는 off"},
      {{"actors", "set", "1", "--enabled", " on"}, "error: invalid value ' on' for '--enabled <ENABLED>': on 또는 off"},
      {{"actors", "set", "1", "--allow-conflict=1"},
       "error: unexpected value '1' for '--allow-conflict' found; no more were expected"},
      {{"record", "start", "--actors", "-1"}, "error: unexpected argument '-1' found"},
      {{"record", "start", "--actors", "1,4294967296"},
       "error: invalid value '4294967296' for '--actors <ACTORS>': 4294967296 is not in 0..=4294967295"},
      {{"playback", "loop", "enable"}, "error: invalid value 'enable' for '<ON>': on 또는 off"},
      {{"playback", "mute", "0"}, "error: the following required arguments were not provided:"},
      {{"playback", "mute", "x", "on"}, "error: invalid value 'x' for '<TRACK>': invalid digit found in string"},
      {{"playback", "stop"}, "error: unrecognized subcommand 'stop'"},
      {{"logs", "--limit", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target type"},
      {{"logs", "--limit=-1"}, "error: invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
      {{"logs", "--limit", "1", "--limit", "2"}, "error: the argument '--limit <LIMIT>' cannot be used multiple times"},
      {{"request", "GET"}, "error: the following required arguments were not provided:"},
      {{"request", "GET", "/p", "{}"}, "error: unexpected argument '{}' found"},
      {{"mcp", "x"}, "error: unexpected argument 'x' found"},
      {{"diag", "capture", "--port", "1", "--seconds", "soon"},
       "error: invalid value 'soon' for '--seconds <SECONDS>': invalid float literal"},
  };
  // Some rows fix which of two problems is reported. In "vr --driver scale" the word scale is
  // taken as the address and refused as one, but with a further 1 behind it the unknown subcommand
  // '1' is reported instead. Numbers have two failures as well: 4294967296 is named as outside the
  // id's range, while 99999999999999999999 is too large to be read at all.
  for (const auto& c : first) {
    auto argv = argv_of({});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = run_parse(argv);
    // The expected status follows from the row's own text: messages starting with "error:" must
    // exit with 2, and the version row with 0.
    EXPECT_EQ(out.status, c.expected.starts_with("error:") ? 2 : 0) << c.expected;
    // Cuts at the first newline, leaving out tip and usage. If the text had no newline, find would
    // give npos and substr would keep it whole.
    EXPECT_EQ(out.text.substr(0, out.text.find('\n')), c.expected);
  }
}

// Bytes that are not UTF-8 are handled by where they stand. In a value the line is refused with a
// message that does not repeat the value; in the name of a subcommand or option the name is
// echoed, with U+FFFD (EF BF BD) for the bad bytes.
TEST(CliParse, InvalidUtf8IsAUsageErrorAndShownReplaced) {
  auto out = run_parse({"plimo", "headless", "--scene", "a\xff"});
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(
      out.text,
      "error: invalid UTF-8 was detected\n\nUsage: plimo headless [OPTIONS]\n\nFor more information, try '--help'.\n");
  out = run_parse({"plimo", "import", "\xc3"});
  EXPECT_EQ(out.text.substr(0, out.text.find('\n')), "error: invalid UTF-8 was detected");
  // E0 must be followed by a byte from A0 to BF, so 80 does not continue it. The two bytes are two
  // separate errors, and two replacement characters are expected between "st" and "us".
  out = run_parse({"plimo", "st\xe0\x80us"});
  EXPECT_EQ(out.text.substr(0, out.text.find('\n')), "error: unrecognized subcommand 'st\xEF\xBF\xBD\xEF\xBF\xBDus'");
  out = run_parse({"plimo", "--\xff"});
  EXPECT_EQ(out.text.substr(0, out.text.find('\n')), "error: unexpected argument '--\xEF\xBF\xBD' found");
}

// ---------------------------------------------------------------------------------------------
// Help and version

namespace {

// Compared byte for byte, with the parser's text and again with the real program's stdout, so a
// new command, a reworded summary or a shifted column has to be changed here too. The commands
// stand in the order in which the description lists them, local ones before remote ones, and help
// comes last.
const std::string kRootHelp =
    "Plimo Dozedide: motion capture → VMC\n"
    "\n"
    "Usage: plimo [OPTIONS] [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  headless     Run without a window (Ctrl+C to stop)\n"
    "  import       Import settings and scenes from the previous Electron app's data folder\n"
    "  export-bvh   Export the body track of a take (.ptk, .ptks or its name) as BVH\n"
    "  export-fbx   테이크(.ptk, .ptks 또는 이름)를 바이너리 FBX로 내보내기: 본만, 또는 캐릭터에 입혀서\n"
    "  export-anim  Export the face track of a take (.ptk, .ptks or its name) as a Unity .anim clip\n"
    "  monitor      Print what arrives on a VMC port\n"
    "  test-signal  Send a synthetic waving avatar to a VMC receiver\n"
    "  connect      코드 에이전트(Claude Code, Codex, Cursor ...)에 Plimo MCP 서버를 등록. 이름 없이 실행하면 목록\n"
    "  disconnect   코드 에이전트에서 Plimo MCP 서버를 뺌\n"
    "  update       새 버전이 있는지 지금 확인\n"
    "  vr           PlimoVR SteamVR 드라이버에 명령 보내기 (키 배율, 눈 높이, 가상 버튼)\n"
    "  status       실행 중인 앱의 상태 (씬, 소스, 액터, 녹화, 재생)\n"
    "  health       로컬 API가 응답하는지 확인 (토큰 필요 없음)\n"
    "  info         앱 버전, 데이터 폴더, API 정보\n"
    "  scenes       씬 목록, 열기, 만들기, 이름 바꾸기, 지우기\n"
    "  actors       열린 씬의 액터 보기와 고치기\n"
    "  sources      트래킹 소스 상태와 다시 연결\n"
    "  settings     설정 보기와 바꾸기\n"
    "  output       VMC 출력 멈추기와 다시 보내기\n"
    "  record       녹화 시작, 정지, 상태\n"
    "  takes        테이크 목록과 내보내기\n"
    "  play         테이크 재생 (이름이나 녹화 폴더 안의 경로)\n"
    "  stop         재생 정지\n"
    "  playback     재생 제어 (일시정지, 이어서, 위치, 속도, 반복)\n"
    "  logs         앱 로그\n"
    "  events       실시간 이벤트를 Ctrl+C까지 한 줄씩 출력\n"
    "  metrics      송출 카운터와 액터별 수신률\n"
    "  diag         진단\n"
    "  models       손가락 리타겟 모델 목록\n"
    "  request      아무 API나 호출. 예: plimo request GET /v1/state\n"
    "  openapi      OpenAPI 문서 출력\n"
    "  mcp          MCP 서버 (stdin/stdout JSON-RPC). MCP 호스트 설정에 넣어 써요\n"
    "  help         Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
    "  -v, --verbose              Debug-level logging\n"
    "  -h, --help                 Print help\n"
    "  -V, --version              Print version\n" +
    kRemoteOptionsHelp;

}  // namespace

TEST(CliHelp, RootHelpIsTheSameForEveryWayOfAsking) {
  // The last entry starts the program by a full path: the usage line must still say just "plimo",
  // because the directory is dropped from it. The entry with --json shows that a global option in
  // front of help does not change the page.
  for (auto args : {argv_of({"--help"}), argv_of({"-h"}), argv_of({"help"}), argv_of({"--json", "help"}),
                    std::vector<std::string>{"/usr/local/bin/plimo", "-h"}}) {
    auto out = run_parse(args);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.text, kRootHelp);
  }
  // cm-host is hidden from help yet accepted.
  EXPECT_EQ(kRootHelp.find("cm-host"), std::string::npos);
}

TEST(CliHelp, VersionOnlyAtTheRoot) {
  // In the last entry --bogus is not refused, because the version answer ends the parse before
  // that word is looked at. Behind a subcommand the option does not exist: "status --version" is a
  // usage error in the table above.
  for (auto args : {argv_of({"-V"}), argv_of({"--version"}), argv_of({"-v", "--version", "--bogus"})}) {
    auto out = run_parse(args);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.text, "plimo 1.2.6\n");
  }
}

// The name in usage lines comes from the last part of argv[0], at the root and for subcommands
// alike, so a renamed binary shows a usage that can be typed as it stands.
TEST(CliHelp, UsageShowsTheProgramsFileName) {
  auto out = run_parse({"/opt/x/plimo-dev", "bogus"});
  EXPECT_NE(out.text.find("Usage: plimo-dev [OPTIONS] [COMMAND]"), std::string::npos) << out.text;
  out = run_parse({"/opt/x/plimo-dev", "vr", "-h"});
  EXPECT_NE(out.text.find("Usage: plimo-dev vr [OPTIONS] <COMMAND>"), std::string::npos) << out.text;
  // The version line names the command, not the file.
  EXPECT_EQ(run_parse({"/opt/x/plimo-dev", "-V"}).text, "plimo 1.2.6\n");
}

TEST(CliHelp, SubcommandHelpTexts) {
  // The help column is as wide as the longest option in its block. In export-fbx, --character
  // <CHARACTER> is two characters longer than --data-dir <DATA_DIR>, so the descriptions start two
  // columns further right than in export-bvh. The remote options behind them are the same text in
  // both, so their block has a width of its own.
  const Case cases[] = {
      {{"help", "test-signal"},
       "Send a synthetic waving avatar to a VMC receiver\n"
       "\n"
       "Usage: plimo test-signal [OPTIONS]\n"
       "\n"
       "Options:\n"
       "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
       "      --to <TO>              [default: 127.0.0.1:39539]\n"
       "      --fps <FPS>            [default: 60]\n"
       "  -v, --verbose              Debug-level logging\n"
       "  -h, --help                 Print help\n" +
           kRemoteOptionsHelp},
      // Options without a help text leave their padding (as the parser always has).
      {{"export-bvh", "--help"},
       "Export the body track of a take (.ptk, .ptks or its name) as BVH\n"
       "\n"
       "Usage: plimo export-bvh [OPTIONS] <TAKE>\n"
       "\n"
       "Arguments:\n"
       "  <TAKE>  A take file (.ptk), a take's manifest (.ptks) or the name of a take in the data folder's "
       "recordings\n"
       "\n"
       "Options:\n"
       "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
       "      --out <OUT>            \n"
       "      --fps <FPS>            \n"
       "  -v, --verbose              Debug-level logging\n"
       "  -h, --help                 Print help\n" +
           kRemoteOptionsHelp},
      {{"export-fbx", "-h"},
       "테이크(.ptk, .ptks 또는 이름)를 바이너리 FBX로 내보내기: 본만, 또는 캐릭터에 입혀서\n"
       "\n"
       "Usage: plimo export-fbx [OPTIONS] <TAKE>\n"
       "\n"
       "Arguments:\n"
       "  <TAKE>  테이크 파일(.ptk), 테이크의 목록 파일(.ptks) 또는 데이터 폴더 recordings에 있는 테이크 이름\n"
       "\n"
       "Options:\n"
       "      --data-dir <DATA_DIR>    Folder for settings, scenes, recordings and logs\n"
       "      --out <OUT>              저장할 FBX 파일 (기본: 테이크 파일 옆에 같은 이름으로, --character면 "
       "<테이크>_retargeted.fbx). 액터가 여럿인 테이크에는 쓸 수 없어요\n"
       "      --fps <FPS>              이 프레임 속도로 다시 샘플링 (기본: 녹화한 프레임마다 키 하나)\n"
       "  -v, --verbose                Debug-level logging\n"
       "      --character <CHARACTER>  모션을 입힐 캐릭터 FBX. 테이크가 녹화한 본이 모두 있어야 하고(테스트 신호는 "
       "UpperChest도 녹화해요), 녹화한 리그와 비율이 같아야 해요(본 위치 오차 전체 2% 이하). 기준 자세에서 본이 부모 "
       "본과 같은 축이어야 하는데, Rigwise 테이크는 녹화한 캐릭터나 본의 기준 회전이 같은 캐릭터에만 입힐 수 있어요\n"
       "  -h, --help                   Print help\n" +
           kRemoteOptionsHelp},
      {{"monitor", "-h"},
       "Print what arrives on a VMC port\n"
       "\n"
       "Usage: plimo monitor [OPTIONS] [PORT]\n"
       "\n"
       "Arguments:\n"
       "  [PORT]  [default: 39540]\n"
       "\n"
       "Options:\n" +
           kGlobalOptionsHelp},
      {{"help", "vr"},
       "PlimoVR SteamVR 드라이버에 명령 보내기 (키 배율, 눈 높이, 가상 버튼)\n"
       "\n"
       "Usage: plimo vr [OPTIONS] <COMMAND>\n"
       "\n"
       "Commands:\n"
       "  scale   바닥 기준 키 배율 (0.2~5)\n"
       "  eye     지금 서 있는 자세에서 눈 높이가 이 값(m)이 되도록 배율을 맞춤\n"
       "  button  가상 컨트롤러 버튼: left|right|both, trigger|grip|menu|system|trackpad, 1=누름 0=뗌\n"
       "  help    Print this message or the help of the given subcommand(s)\n"
       "\n"
       "Options:\n"
       "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
       "  -v, --verbose              Debug-level logging\n"
       "      --driver <DRIVER>      드라이버가 VMC를 받는 주소 [default: 127.0.0.1:39541]\n"
       "  -h, --help                 Print help\n" +
           kRemoteOptionsHelp},
      {{"vr", "help", "eye"},
       "지금 서 있는 자세에서 눈 높이가 이 값(m)이 되도록 배율을 맞춤\n"
       "\n"
       "Usage: plimo vr eye [OPTIONS] <METERS>\n"
       "\n"
       "Arguments:\n"
       "  <METERS>  \n"
       "\n"
       "Options:\n"
       "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
       "      --listen <LISTEN>      눈 높이를 잴 VMC를 받는 포트 (앱의 출력 포트) [default: 39539]\n"
       "  -v, --verbose              Debug-level logging\n"
       "      --driver <DRIVER>      드라이버가 VMC를 받는 주소 [default: 127.0.0.1:39541]\n"
       "  -h, --help                 Print help\n" +
           kRemoteOptionsHelp},
      {{"help", "help"},
       "Print this message or the help of the given subcommand(s)\n"
       "\n"
       "Usage: plimo help [COMMAND]...\n"
       "\n"
       "Arguments:\n"
       "  [COMMAND]...  Print help for the subcommand(s)\n"},
      {{"help", "scenes"},
       "씬 목록, 열기, 만들기, 이름 바꾸기, 지우기\n"
       "\n"
       "Usage: plimo scenes [OPTIONS] [COMMAND]\n"
       "\n"
       "Commands:\n"
       "  list       씬 목록 (* 열린 씬)\n"
       "  current    열린 씬 내용\n"
       "  create     빈 씬 만들기\n"
       "  open       씬 열기 (열린 씬이 있으면 바꾸기)\n"
       "  close      열린 씬 닫기\n"
       "  rename     이름 바꾸기\n"
       "  duplicate  복사\n"
       "  delete     지우기\n"
       "  help       Print this message or the help of the given subcommand(s)\n"
       "\n"
       "Options:\n" +
           kGlobalOptionsHelp},
      {{"diag", "capture", "--help"},
       "UDP 포트에 들어오는 VMC를 잠시 받아 분석\n"
       "\n"
       "Usage: plimo diag capture [OPTIONS] --port <PORT>\n"
       "\n"
       "Options:\n"
       "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
       "      --port <PORT>          \n"
       "      --seconds <SECONDS>    [default: 2]\n"
       "  -v, --verbose              Debug-level logging\n"
       "  -h, --help                 Print help\n" +
           kRemoteOptionsHelp},
      {{"help", "logs"},
       "앱 로그\n"
       "\n"
       "Usage: plimo logs [OPTIONS]\n"
       "\n"
       "Options:\n"
       "      --data-dir <DATA_DIR>  Folder for settings, scenes, recordings and logs\n"
       "      --since <SINCE>        이 seq 다음 줄부터\n"
       "      --limit <LIMIT>        최대 줄 수 (기본 200)\n"
       "  -v, --verbose              Debug-level logging\n"
       "      --level <LEVEL>        이 수준 이상만 (error, warn, info, debug, trace)\n"
       "  -f, --follow               새 로그를 계속 출력 (Ctrl+C로 끝)\n"
       "      --clear                화면 로그 비우기\n"
       "  -h, --help                 Print help\n" +
           kRemoteOptionsHelp},
  };
  for (const auto& c : cases) {
    auto argv = argv_of({});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = run_parse(argv);
    // The first word labels a failure, so rows in this table must not be empty: front() on an
    // empty vector is undefined.
    EXPECT_EQ(out.status, 0) << c.args.front();
    EXPECT_EQ(out.text, c.expected);
  }
}

// A bare vr, output or diag is an unfinished command and not a request for help. It shows the page
// that "help vr" would show, but as an error, with status 2 and on stderr, so a script does not
// take it for success. With an option behind the command, as in "output --json", the short message
// about the missing subcommand comes instead.
TEST(CliHelp, CommandsThatNeedASubcommandAnswerABareCallWithHelpOnStderr) {
  for (const char* name : {"vr", "output", "diag"}) {
    auto r = cli_parse(argv_of({name}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cli::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
    EXPECT_TRUE(r.error().use_stderr());
    EXPECT_EQ(r.error().exit_code(), 2);
    // The expected page is taken from the help command itself, so this test does not need changing
    // when a page does.
    EXPECT_EQ(r.error().text(), run_parse(argv_of({"help", name})).text);
  }
  // A global option before the command does not count as one of its arguments.
  auto r = cli_parse(argv_of({"--json", "vr"}));
  // Here --json stands in front of vr, so vr itself is still bare and the full help is expected.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), cli::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
}

TEST(CliHelp, DescriptionIsBuiltAfreshAndOrdered) {
  // Two descriptions are made and built one after the other; equal help shows that building the
  // first leaves nothing behind that changes the second.
  cli::Command a = cli_command(), b = cli_command();
  a.build("plimo");
  b.build("plimo");
  EXPECT_EQ(a.render_help(), b.render_help());
  // 33 subcommand names, all different, local ones first.
  std::vector<std::string> names;
  // This description is left unbuilt, and its list holds cm-host but not help: 12 local names and
  // 21 remote ones make 33. The root help shows 33 lines as well, but with help in place of the
  // hidden cm-host.
  const cli::Command root = cli_command();
  for (const auto& sc : root.subcommands()) names.push_back(sc.name());
  // An assertion that ends the test, since the lines below index into names. Adding a command
  // changes this count; adding a local one also moves the border at 12 used below.
  ASSERT_EQ(names.size(), 33u);
  EXPECT_EQ(names[11], "cm-host");
  EXPECT_EQ(names[12], "status");
  // Sorting brings equal names next to each other, which is what adjacent_find looks for. It works
  // on a copy because the checks below still need the original order.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // Index 12 is where the remote commands begin. Both loops together check that the remote reader
  // knows the names from status onwards and none of those before it, so a command that is put on
  // the wrong side of the border fails here.
  for (std::size_t i = 12; i < names.size(); ++i) EXPECT_TRUE(remote_command_has_subcommand(names[i])) << names[i];
  for (std::size_t i = 0; i < 12; ++i) EXPECT_FALSE(remote_command_has_subcommand(names[i])) << names[i];
  // Each group knows its own subcommands: export belongs to takes, while status exists under
  // record and playback but not here.
  EXPECT_TRUE(takes_command_has_subcommand("export"));
  EXPECT_FALSE(takes_command_has_subcommand("status"));
}

TEST(CliHelp, LongHelpHiddenArgumentsAndQuotedDefaults) {
  cli::Command cmd("t");
  // Having a long text beside the short one is what makes the two help forms differ. -h then uses
  // one line per option and points to --help, and --help puts the text on lines of its own and
  // points back to -h.
  cmd.arg(cli::Arg::option("x", "x", cli::ValueKind::Text).help("short").long_help("long text"));
  cmd.arg(cli::Arg::option("secret", "secret", cli::ValueKind::Text).hide());
  // The default contains a space and is therefore shown in quotes; defaults without one, such as
  // 39540 for the monitor port, are shown bare.
  cmd.arg(cli::Arg::option("name", "name", cli::ValueKind::Text).default_value("a b"));
  auto short_help = cli::parse(cmd, std::vector<std::string>{"t", "-h"});
  ASSERT_FALSE(short_help);
  EXPECT_EQ(short_help.error().text(),
            "Usage: t [OPTIONS]\n"
            "\n"
            "Options:\n"
            "      --x <X>        short\n"
            "      --name <NAME>  [default: \"a b\"]\n"
            "  -h, --help         Print help (see more with '--help')\n");
  auto long_help = cli::parse(cmd, std::vector<std::string>{"t", "--help"});
  ASSERT_FALSE(long_help);
  EXPECT_EQ(long_help.error().text(),
            "Usage: t [OPTIONS]\n"
            "\n"
            "Options:\n"
            "      --x <X>\n"
            "          long text\n"
            "\n"
            "      --name <NAME>\n"
            "          [default: \"a b\"]\n"
            "\n"
            "  -h, --help\n"
            "          Print help (see a summary with '-h')\n");
  // Hidden options still parse.
  auto m = cli::parse(cmd, std::vector<std::string>{"t", "--secret", "s"});
  // Hiding concerns the help page and not the parse. The value of name was not typed here, so
  // reading it below gives its default, without the quotes the help puts around it.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->remove_one<std::string>("secret"), "s");
  EXPECT_EQ(m->remove_one<std::string>("name"), "a b");
}

// ---------------------------------------------------------------------------------------------
// Readers and their failures

TEST(CliRead, ReaderFailuresAreTheThreeKindsAndGetTheRootUsage) {
  // Matches that the real description never produces reach the reader's own failures.
  {
    // An empty description defines no arguments at all, so the reader already fails on verbose,
    // the first value reported as missing. In the real description flags have a default, which
    // keeps this from happening.
    auto m = matches_of(cli::Command("plimo"), {});
    auto r = cli_from_arg_matches(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cli::ErrorKind::MissingRequiredArgument);
    EXPECT_EQ(r.error().message(), "the following required argument was not provided: verbose");
    cli::Command fresh = cli_command();
    // The reader gets matches and not the command they came from, so its error is given a
    // description to take the usage from. After format, text() holds the message together with
    // that description's root usage.
    r.error().format(fresh);
    EXPECT_EQ(r.error().text(),
              "error: the following required argument was not provided: verbose\n\n"
              "Usage: plimo [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n");
    EXPECT_EQ(r.error().exit_code(), 2);
  }
  {
    cli::Command root("plimo");
    // Both flags must be defined, or the reader would stop at them as in the block above and not
    // get as far as vr. This vr, unlike the real one, does not insist on a subcommand, so the
    // parse succeeds and leaves the reader to find it missing. The driver has no value here
    // either, yet the subcommand is what is reported.
    root.arg(cli::Arg::flag("verbose", "verbose")).arg(cli::Arg::flag("json", "json"));
    root.subcommand(cli::Command("vr").arg(cli::Arg::option("driver", "driver", cli::ValueKind::SocketAddr)));
    auto m = matches_of(std::move(root), {"vr"});
    auto r = cli_from_arg_matches(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cli::ErrorKind::MissingSubcommand);
    EXPECT_EQ(r.error().message(), "a subcommand is required but one was not provided");
  }
  {
    cli::Command vr("vr");
    // The description offers a subcommand the reader does not know, as would happen if one were
    // added to the description and forgotten in the reader. Within vr that is an error which names
    // it.
    vr.subcommand(cli::Command("jump"));
    auto m = matches_of(std::move(vr), {"jump"});
    auto r = vr_from_arg_matches(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cli::ErrorKind::InvalidSubcommand);
    EXPECT_EQ(r.error().message(), "the subcommand 'jump' wasn't recognized");
  }
  {
    cli::Command vr("vr");
    // Just hand is defined, so both button and state are missing. The message names button, the
    // first one the reader cannot find.
    vr.subcommand(cli::Command("button").arg(cli::Arg::positional("hand", cli::ValueKind::Text)));
    auto m = matches_of(std::move(vr), {"button", "left"});
    auto r = vr_from_arg_matches(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the following required argument was not provided: button");
  }
  {
    cli::Command diag("diag");
    // seconds is left out of this description; the real one gives it the default 2, so there the
    // reader finds a value even when --seconds is not typed.
    diag.subcommand(cli::Command("capture").arg(cli::Arg::option("port", "port", cli::ValueKind::U16)));
    auto m = matches_of(std::move(diag), {"capture", "--port", "1"});
    auto r = diag_from_arg_matches(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the following required argument was not provided: seconds");
  }
  {
    // An unknown name at the root is no command and no error.
    cli::Command root("plimo");
    root.arg(cli::Arg::flag("verbose", "verbose")).arg(cli::Arg::flag("json", "json"));
    root.subcommand(cli::Command("dance"));
    auto m = matches_of(std::move(root), {"dance"});
    auto r = cli_from_arg_matches(m);
    // The root differs from vr in this: an unknown subcommand leaves command empty, just as if
    // none had been typed, and the reader succeeds. The two flags are defined so that it gets this
    // far.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->command);
  }
}

TEST(CliRead, ValuesAreMovedOutWithTheirOwnType) {
  cli::Command cmd = cli_command();
  auto m = cli::parse(cmd, argv_of({"--data-dir", "d", "monitor", "7"}));
  ASSERT_TRUE(m);
  // A flag that was not typed still has an entry, marked as coming from its default, while
  // data_dir is marked as typed. Code that must know whether the user gave a value has to ask for
  // the source, not for presence.
  EXPECT_EQ(m->source("verbose"), cli::ValueSource::Default);
  EXPECT_EQ(m->source("data_dir"), cli::ValueSource::CommandLine);
  auto dir = m->remove_one<std::filesystem::path>("data_dir");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "d");
  EXPECT_FALSE(m->contains("data_dir"));  // taken out, not copied
  auto* sub = m->subcommand_matches();
  // An assertion, because the pointer is used on the next line.
  ASSERT_NE(sub, nullptr);
  // The port is stored as a number, and asking for it as text is a mistake in the program, not in
  // the input, so it ends the process with this message. EXPECT_DEATH runs the statement in a
  // child process, which leaves the test itself running. The doubled backslash makes the final dot
  // a literal one in the pattern.
  EXPECT_DEATH((void)sub->remove_one<std::string>("port"), "Mismatch between definition and access of `port`\\.");
}

// Every usage error ends with the usage of the command it was typed at: refused values too. An
// option that belongs further up is pointed there, not to a lookalike; a flag given a value by
// "=" is that, in short form as in long; a negative number meant for an option gets the spelling
// that passes it.
TEST(CliParse, UsageErrorsShowTheUsageOfWhereTheyWereTyped) {
  // The spelling offered for a negative number depends on what it was meant for: behind --fps the
  // tip is --fps=-1, while a positional value, as in "vr scale -1" above, gets -- -1. A refused
  // value also shows the command's usage with [OPTIONS], where a missing argument for the same "vr
  // button" leaves that part out.
  const Case cases[] = {
      {{"export-bvh", "t", "--fps", "abc"},
       "error: invalid value 'abc' for '--fps <FPS>': invalid float literal\n\n"
       "Usage: plimo export-bvh [OPTIONS] <TAKE>\n\nFor more information, try '--help'.\n"},
      {{"status", "--data-dir", ""},
       "error: a value is required for '--data-dir <DATA_DIR>' but none was supplied\n\n"
       "Usage: plimo status [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"vr", "button", "left", "trigger", "256"},
       "error: invalid value '256' for '<STATE>': 256 is not in 0..=255\n\n"
       "Usage: plimo vr button [OPTIONS] <HAND> <BUTTON> <STATE>\n\nFor more information, try '--help'.\n"},
      {{"status", "-V"},
       "error: unexpected argument '-V' found\n\n  tip: 'plimo -V' exists; put it before 'status'\n\n"
       "Usage: plimo status [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"status", "--verbos"},
       "error: unexpected argument '--verbos' found\n\n  tip: a similar argument exists: '--verbose'\n\n"
       "Usage: plimo status [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"-v=1"},
       "error: unexpected value '1' for '--verbose' found; no more were expected\n\nUsage: plimo --verbose\n\n"
       "For more information, try '--help'.\n"},
      {{"-v="},
       "error: unexpected value '' for '--verbose' found; no more were expected\n\nUsage: plimo --verbose\n\n"
       "For more information, try '--help'.\n"},
      {{"export-bvh", "t", "--fps", "-1"},
       "error: unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '--fps=-1'\n\n"
       "Usage: plimo export-bvh [OPTIONS] <TAKE>\n\nFor more information, try '--help'.\n"},
      {{"record", "start", "--actors", "-1"},
       "error: unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '--actors=-1'\n\n"
       "Usage: plimo record start [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"vr", "eye", "1.6", "--listen", "-0.5"},
       "error: unexpected argument '-0.5' found\n\n  tip: to pass '-0.5' as a value, use '--listen=-0.5'\n\n"
       "Usage: plimo vr eye [OPTIONS] <METERS>\n\nFor more information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    auto argv = argv_of({});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = run_parse(argv);
    EXPECT_EQ(out.status, 2) << c.expected;
    EXPECT_EQ(out.text, c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Value types

TEST(CliValues, EachKindAcceptsExactlyItsText) {
  cli::Command cmd("t");
  // Refused values end in a usage line, so parse_value is handed a command beside the argument's
  // display name. It is built first under the name that line would show.
  cmd.build("t");
  struct V {
    // The rows show that U64 follows other rules than the smaller kinds. U8 takes -0 and U32
    // refuses 9223372036854775808, one above the largest signed 64-bit number, while U64 takes
    // values up to 18446744073709551615 but no minus sign, not even for -0. This matches the
    // messages above: -1 is out of range for a port, but an invalid digit for --limit.
    cli::ValueKind kind;
    // A std::string, so that a row can hold a zero byte. The address row with one gives its
    // length, 12, because the text would otherwise end at that byte and be refused merely for
    // having no port.
    std::string text;
    // Whether the text is accepted. For addresses, that leaves out octets with a leading zero,
    // ports above 65535 and an IPv6 zone given by name; a numeric zone is taken.
    bool ok;
  } cases[] = {
      {cli::ValueKind::Text, "", true},
      {cli::ValueKind::Text, " x ", true},
      {cli::ValueKind::Path, "", false},
      {cli::ValueKind::Path, "a b", true},
      {cli::ValueKind::U8, "255", true},
      {cli::ValueKind::U8, "-0", true},
      {cli::ValueKind::U8, "+", false},
      {cli::ValueKind::U8, "1 ", false},
      {cli::ValueKind::U32, "4294967295", true},
      {cli::ValueKind::U32, "9223372036854775808", false},
      {cli::ValueKind::U64, "18446744073709551615", true},
      {cli::ValueKind::U64, "+0", true},
      {cli::ValueKind::U64, "-0", false},
      {cli::ValueKind::F32, "1e39", true},
      {cli::ValueKind::F32, ".5", true},
      {cli::ValueKind::F32, "5.", true},
      {cli::ValueKind::F32, "-INFINITY", true},
      {cli::ValueKind::F32, ".", false},
      {cli::ValueKind::F32, "1e", false},
      {cli::ValueKind::F32, "nan(1)", false},
      {cli::ValueKind::F64, "1_0", false},
      {cli::ValueKind::SocketAddr, "127.0.0.1:0", true},
      {cli::ValueKind::SocketAddr, "[fe80::1%3]:39541", true},
      {cli::ValueKind::SocketAddr, "[fe80::1%eth0]:39541", false},
      {cli::ValueKind::SocketAddr, "127.0.0.1:65536", false},
      {cli::ValueKind::SocketAddr, "01.0.0.1:5", false},
      {cli::ValueKind::SocketAddr, std::string("127.0.0.1\0:5", 12), false},
      {cli::ValueKind::Switch, "TRUE", true},
      {cli::ValueKind::Switch, "t", false},
  };
  for (const auto& c : cases) {
    auto v = cli::parse_value(c.kind, c.text, "--x <X>", cmd);
    EXPECT_EQ(static_cast<bool>(v), c.ok) << c.text;
  }
  auto big = cli::parse_value(cli::ValueKind::F32, "1e39", "--x <X>", cmd);
  // 1e39 is above the largest float, about 3.4e38. The parser rounds it to infinity and does not
  // refuse it, so code that needs a finite number has to check for itself.
  EXPECT_TRUE(std::isinf(std::get<float>(*big)));
  auto tiny = cli::parse_value(cli::ValueKind::F64, "-1e-400", "--x <X>", cmd);
  // -1e-400 is closer to zero than the smallest double and becomes negative zero. Since -0.0 ==
  // 0.0 holds, this comparison cannot see the sign, and the signbit check below is needed for it.
  EXPECT_EQ(std::get<double>(*tiny), 0.0);
  EXPECT_TRUE(std::signbit(std::get<double>(*tiny)));
  auto zone = cli::parse_value(cli::ValueKind::SocketAddr, "[fe80::1%3]:39541", "--x <X>", cmd);
  // The number behind % must end up as the scope id of the socket address, so the raw structure is
  // read as sockaddr_in6. That cast is valid because the text was an IPv6 address.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(std::get<platform::SocketAddr>(*zone).raw())->sin6_scope_id, 3u);
}

TEST(CliValues, SimilarityMatchesTheUsualJaroFigures) {
  // Two empty texts count as equal, which has to be settled by a rule of its own: the formula
  // divides by both lengths.
  EXPECT_DOUBLE_EQ(cli::jaro_similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(cli::jaro_similarity("a", ""), 0.0);
  // All 6 letters match and one pair, T and H, is swapped: (6/6 + 6/6 + 5/6) / 3 = 0.944444.
  EXPECT_NEAR(cli::jaro_similarity("MARTHA", "MARHTA"), 0.944444, 1e-6);
  // D, I, O and N match. The two X stand 5 places apart, more than the 3 allowed for a length of
  // 8, so 4 letters count: (4/5 + 4/8 + 4/4) / 3 = 0.766667.
  EXPECT_NEAR(cli::jaro_similarity("DIXON", "DICKSONX"), 0.766667, 1e-6);
  // E2 82 is the valid beginning of a three-byte character that was cut short, and it is replaced
  // as one unit.
  EXPECT_EQ(base::utf8_lossy("a\xe2\x82"), "a\xEF\xBF\xBD");
  // ED A0 80 would encode a surrogate, which UTF-8 forbids: ED may be followed by 80 to 9F at
  // most. A0 thus does not continue ED, and the three bytes are replaced one by one.
  EXPECT_EQ(base::utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// ---------------------------------------------------------------------------------------------
// The real program: where each text goes and the exit status.

namespace {

struct ProgramRun {
  // Stays -1 when the program could not be started or was ended by a signal, so a crash cannot be
  // mistaken for an exit status, which lies between 0 and 255.
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as empty text, the same as a program that printed nothing.
// The exit status is what tells the two apart.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// `no_display` starts the program without the display variables, so the window face cannot open.
ProgramRun run_program(std::vector<std::string> args, bool no_display = false) {
  // The counter separates the runs within one test process, and the process id in the name
  // separates test processes that run side by side, so no run overwrites the output of another.
  static int counter = 0;
  const std::string base =
      testing::TempDir() + "/plimo_cli_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  const std::string out_path = base + ".out", err_path = base + ".err";
  // The program's path becomes argv[0] and is also what posix_spawn opens. It has to be inserted
  // before the pointers below are collected, since inserting moves the strings they point into.
  args.insert(args.begin(), PLIMO_EXE);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With /dev/null as stdin, a command that reads its input sees the end of it at once instead of
  // waiting on the terminal of the test run.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to files and not to pipes because the parent does nothing but wait: a full pipe
  // would block the child, and waitpid would then not return.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn is done.
  // args was taken by value, so the caller's strings are not involved.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A list of pointers into this process's own environment. Leaving an entry out here hides it
  // from the child and changes nothing for the tests that follow.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    // The = is part of the prefix, so just these two variables are dropped and not others whose
    // names begin alike. Both are needed: with one of them left, an X11 or a Wayland display could
    // still be found.
    if (no_display && (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  pid_t pid = -1;
  ProgramRun r;
  // posix_spawn, unlike posix_spawnp, does not search PATH, so PLIMO_EXE must be a usable path. It
  // returns 0 on success and an error number otherwise, and in that case there is no child to wait
  // for.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.data()) == 0) {
    int st = 0;
    // Blocks until the child ends, with no time limit, so this helper suits commands that finish
    // by themselves.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  // Read after the child has ended, when its output is complete.
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace

TEST(CliProgram, HelpAndVersionOnStdoutErrorsOnStderr) {
  ProgramRun help = run_program({"--help"});
  EXPECT_EQ(help.status, 0);
  // The usage line is built from the name of the file that was started, so this exact comparison
  // also needs the built program to be called plimo.
  EXPECT_EQ(help.out, kRootHelp);
  EXPECT_EQ(help.err, "");

  ProgramRun version = run_program({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "plimo 1.2.6\n");

  ProgramRun usage = run_program({"statu"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  // stderr must begin with the message, so nothing such as a log line may be printed ahead of it;
  // stdout stays empty for scripts that read it.
  EXPECT_TRUE(usage.err.starts_with("error: unrecognized subcommand 'statu'\n")) << usage.err;

  ProgramRun bare_vr = run_program({"vr"});
  EXPECT_EQ(bare_vr.status, 2);
  EXPECT_EQ(bare_vr.out, "");
  // The beginning of the vr help page, on stderr: the same split that the parser test checks
  // through use_stderr, seen here in the real program.
  EXPECT_TRUE(bare_vr.err.starts_with("PlimoVR SteamVR")) << bare_vr.err;

  ProgramRun monitor_help = run_program({"help", "monitor"});
  EXPECT_EQ(monitor_help.status, 0);
  EXPECT_TRUE(
      monitor_help.out.starts_with("Print what arrives on a VMC port\n\nUsage: plimo monitor [OPTIONS] [PORT]\n"));
}

TEST(CliProgram, ClientErrorsAndTheWindowWithoutADisplayFailAsTasks) {
  // (`update`, `connect` and `export-fbx` run in this build: their own tests run them.)
  // The command-line client is a face of its own: its failures are no task errors.
  ProgramRun remote = run_program({"--json", "--url", "https://127.0.0.1:9989", "scenes", "list"});
  // Status 1 and not 2: the parser takes whatever text is given as a URL, and the client is what
  // refuses this one for its https scheme.
  EXPECT_EQ(remote.status, 1);
  // The whole of stderr is compared. The message stands alone, without the "Error: " the window's
  // failure below begins with, and it stays plain text although --json was given.
  EXPECT_EQ(remote.err,
            "API 주소는 http://127.0.0.1:<포트>나 http://localhost:<포트> 꼴이어야 해요: https://127.0.0.1:9989\n");
  // The window face prepares its data folder and takes its lock first: give it one of its own.
  // Without a display it names headless mode instead.
  const std::string data = testing::TempDir() + "/plimo_cli_window_" + std::to_string(getpid());
  // The second argument removes the display variables, so the outcome does not depend on whether
  // the machine running the tests has a screen.
  ProgramRun window = run_program({"--data-dir", data}, true);
  // The program has ended by now, so its folder can go. It is removed ahead of the checks, which
  // need just the captured output.
  std::filesystem::remove_all(data);
  EXPECT_EQ(window.status, 1);
  EXPECT_TRUE(window.err.starts_with("Error: 창을 띄울 화면(디스플레이)이 없어요.")) << window.err;
  // The hint at headless mode is looked for separately from the opening sentence, so the text
  // between them can be reworded without failing the test.
  EXPECT_NE(window.err.find("plimo headless"), std::string::npos) << window.err;
}
