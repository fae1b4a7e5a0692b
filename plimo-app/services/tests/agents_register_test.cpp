// Registering the MCP server in code agents: stand-in "claude" and "code" tools on PATH record
// their arguments; the configuration files are read back by Python's json and tomllib.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "plimo/app/common/paths.hpp"
#include "plimo/app/services/agents/register.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/platform/known_folders.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

using namespace plimo;
using namespace plimo::app;
namespace fs = std::filesystem;
namespace json = base::json;

using testsupport::write_file;

namespace {

// Writes one line per argument and "==END==" after each call; fails with a message when asked to.
constexpr const char* kStandIn =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$STANDIN_LOG.${0##*/}\"; done\n"
    "printf '==END==\\n' >> \"$STANDIN_LOG.${0##*/}\"\n"
    "if [ -n \"$STANDIN_FAIL\" ]; then echo '  boom: bad  ' >&2; exit 3; fi\n"
    "exit 0\n";

// Returns "entry" and "rest" of a configuration file as Python's parsers see them, with a missing
// entry given as null. The tests compare "rest" before and after an edit to show that other
// settings kept their values.
json::Value python_read(const fs::path& file, std::string_view container) {
  auto r = testsupport::run_program(
      {"/usr/bin/python3", std::string(PLIMO_SOURCE_DIR) + "/plimo-app/services/tests/tools/agent_config_oracle.py",
       "read", file.string(), std::string(container)},
      file.parent_path(), {}, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  auto v = json::parse(r.out);
  return v ? std::move(*v) : json::Value();
}

// Registration writes the path of the running program as the server's command. In these tests that
// is the test binary itself, so expectations have to ask for the path at run time.
std::string own_command() { return platform::executable_path()->string(); }

// Moves HOME and PATH into a temporary folder, so the tests touch neither the real configuration
// nor real tools. PATH names just bin_, so a tool can be found there only after a test calls
// install(); without it the agents are handled through their files.
class AgentRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(bin_);
  }
  static std::string slurp(const fs::path& p) { return testsupport::slurp(p); }
  // Calls of a stand-in tool: the arguments of each.
  std::vector<std::vector<std::string>> calls(std::string_view tool) const {
    // One list is open from the start and each end marker opens the next, which leaves a spare
    // empty list after the last call; pop_back removes it. A log with "mcp" and the marker gives
    // {{mcp}, {}} and then {{mcp}}. A tool that was not run has no log, and the result is empty.
    std::vector<std::vector<std::string>> out(1);
    std::ifstream in(log_.string() + "." + std::string(tool));
    for (std::string l; std::getline(in, l);) {
      if (l == "==END==") {
        out.emplace_back();
      } else {
        out.back().push_back(l);
      }
    }
    out.pop_back();
    return out;
  }
  // Puts a script into bin_ and makes it executable, as the search on PATH passes over files that
  // are not. Without a body of its own the script records its arguments in a log named after the
  // tool.
  fs::path install(std::string_view tool, std::string_view body = kStandIn) const {
    const fs::path p = write_file(bin_, tool, body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // A path with a space and a shell command in it. If a shell ever interpreted it, a file "pwned"
  // could appear, which several tests look for. It also differs from the default data folder, so
  // "--data-dir" has to be part of the registered arguments.
  fs::path other_data() const { return dir_ / "data x; touch pwned"; }

  // The order of these members matters. Each path is built from the one above it, and the
  // environment guards read the finished paths. Destruction runs in reverse, so the environment is
  // restored before the temporary folder goes away.
  testsupport::TempDir tmp_;
  fs::path dir_ = tmp_.path;
  fs::path home_ = dir_ / "home";
  fs::path bin_ = dir_ / "bin";
  fs::path log_ = dir_ / "log";
  testsupport::ScopedEnv home_env_{"HOME", home_.c_str()};
  // A null value leaves the variable unset, so settings of the person running the tests cannot
  // redirect the paths.
  testsupport::ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
  testsupport::ScopedEnv codex_{"CODEX_HOME", nullptr};
  testsupport::ScopedEnv path_{"PATH", bin_.c_str()};
  testsupport::ScopedEnv standin_log_{"STANDIN_LOG", log_.c_str()};
  testsupport::ScopedEnv standin_fail_{"STANDIN_FAIL", nullptr};
};

TEST_F(AgentRegisterTest, Catalogue) {
  std::vector<std::string_view> ids;
  for (const auto& k : agent_catalogue()) ids.push_back(k.id);
  // The order is part of the check: the error text below lists the names in the same order, and
  // FifoConfigurationDoesNotHang finds cursor by its index.
  EXPECT_EQ(ids, (std::vector<std::string_view>{"claude-code", "claude-desktop", "codex", "cursor", "vscode",
                                                "windsurf", "gemini", "zed", "lmstudio"}));
  ASSERT_TRUE(agent_from_name("zed"));
  EXPECT_EQ((*agent_from_name("zed"))->name, "Zed");
  // Names have to match exactly. A capital letter, a space on either side and the empty string are
  // refused, and the message repeats the input as it was given.
  for (const char* bad : {"Zed", " zed", "zed ", ""}) {
    auto r = agent_from_name(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("모르는 에이전트예요: ") + bad +
                             " (가능: claude-code, claude-desktop, codex, cursor, vscode, windsurf, gemini, zed, "
                             "lmstudio)");
  }
}

TEST_F(AgentRegisterTest, Locations) {
  // An agent can have several candidate files, and the tests look at the first. The two stars
  // unwrap the lookup result and then the pointer to the catalogue entry inside it.
  auto path_of = [](std::string_view id) { return agent_config_paths(**agent_from_name(id))->front(); };
  EXPECT_EQ(path_of("claude-code"), home_ / ".claude.json");
  EXPECT_EQ(path_of("claude-desktop"), home_ / ".config/Claude/claude_desktop_config.json");
  EXPECT_EQ(path_of("codex"), home_ / ".codex/config.toml");
  EXPECT_EQ(path_of("vscode"), home_ / ".config/Code/User/mcp.json");
  EXPECT_EQ(path_of("zed"), home_ / ".config/zed/settings.json");
  EXPECT_EQ(path_of("windsurf"), home_ / ".codeium/windsurf/mcp_config.json");
  {
    // XDG_CONFIG_HOME takes the place of ~/.config and CODEX_HOME that of ~/.codex. The guards end
    // with the block, so the next block starts from the fixture's values again.
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "cfg").c_str());
    testsupport::ScopedEnv codex("CODEX_HOME", (dir_ / "cx").c_str());
    EXPECT_EQ(path_of("vscode"), dir_ / "cfg/Code/User/mcp.json");
    EXPECT_EQ(path_of("codex"), dir_ / "cx/config.toml");
    // The sign for an installed codex is its folder: not found before the folder is created, found
    // right after, with no configuration file in it.
    EXPECT_FALSE(agent_detect_installed(**agent_from_name("codex")));
    fs::create_directories(dir_ / "cx");
    EXPECT_TRUE(agent_detect_installed(**agent_from_name("codex")));
  }
  {
    // Relative values count as unset.
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", "cfg");
    testsupport::ScopedEnv codex("CODEX_HOME", "");
    EXPECT_EQ(path_of("vscode"), home_ / ".config/Code/User/mcp.json");
    EXPECT_EQ(path_of("codex"), home_ / ".codex/config.toml");
  }
  // Without an absolute home nothing is placed in the current folder: the operations say why.
  for (const char* home : {"", "home", "./x"}) {
    // An empty value, a bare name and a "./" path are three ways for HOME not to be absolute.
    testsupport::ScopedEnv h("HOME", home);
    auto r = agent_register("cursor", dir_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kAgentNoHome);
    AgentStatus s = agent_status(**agent_from_name("cursor"), dir_);
    EXPECT_EQ(s.config_path, std::nullopt);
    EXPECT_EQ(s.error, std::string(kAgentNoHome));
    EXPECT_FALSE(s.connected);
    // The list keeps its nine rows without a home. The problem is reported inside each status and
    // does not shorten the list.
    EXPECT_EQ(agents_status_list(dir_).size(), 9u);
  }
  testsupport::ScopedEnv no_home("HOME", nullptr);
  EXPECT_FALSE(agent_unregister("lmstudio", dir_));
}

TEST_F(AgentRegisterTest, FindOnPath) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  fs::create_directories(dir_ / "c" / "tool");  // a folder of that name is no tool
  write_file(dir_ / "a", "tool", "not executable");
  const fs::path b = write_file(dir_ / "b", "tool", "#!/bin/sh\n");
  ::chmod(b.c_str(), 0755);
  // The entries in order are a relative one, a folder that contains a folder called "tool", an
  // empty one, a folder whose "tool" is not executable, and the right one. An empty PATH entry
  // traditionally means the current folder, so it has to be skipped like the relative one.
  const std::string path = "rel:" + (dir_ / "c").string() + "::" + (dir_ / "a").string() + ":" + (dir_ / "b").string();
  testsupport::ScopedEnv p("PATH", path.c_str());
  EXPECT_EQ(find_on_path("tool"), dir_ / "b" / "tool");
  // The name is taken literally, so a suffix is not stripped to make it match.
  EXPECT_EQ(find_on_path("tool.exe"), std::nullopt);
  // A name with a slash is a path and not a tool name, and is not looked up below the PATH
  // folders.
  EXPECT_EQ(find_on_path("b/tool"), std::nullopt);
  // A relative entry is never searched, even when it would find the tool.
  const std::string rel = fs::relative(dir_ / "b", fs::current_path()).string();
  testsupport::ScopedEnv r("PATH", rel.c_str());
  EXPECT_EQ(find_on_path("tool"), std::nullopt);
  testsupport::ScopedEnv none("PATH", nullptr);
  EXPECT_EQ(find_on_path("tool"), std::nullopt);
}

TEST_F(AgentRegisterTest, ClaudeToolRegistersWithoutTouchingTheFile) {
  const fs::path claude = install("claude");
  auto r = agent_register("claude-code", other_data());
  ASSERT_TRUE(r) << r.error();
  // Two calls are expected, in this order: the old entry is removed before the new one is added,
  // under the same scope and name.
  const std::vector<std::string> remove = {"mcp", "remove", "--scope", "user", "plimo"};
  // The "--" separates the tool's own options from the server's command line, so that "--data-dir"
  // is left for the server. The data folder is one argument despite its space and semicolon.
  const std::vector<std::string> add = {"mcp",   "add", "--scope",     "user",       "--transport",         "stdio",
                                        "plimo", "--",  own_command(), "--data-dir", other_data().string(), "mcp"};
  EXPECT_EQ(calls("claude"), (std::vector<std::vector<std::string>>{remove, add}));
  EXPECT_FALSE(fs::exists(home_ / ".claude.json"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  // The ~/.claude folder does not exist in this test, so the tool on PATH is enough to count as
  // installed.
  EXPECT_TRUE(r->installed);
  EXPECT_EQ(r->snippet, "claude mcp add --scope user --transport stdio plimo -- \"" + own_command() + "\" --data-dir " +
                            other_data().string() + " mcp");

  // The add line fails: its trimmed error output is the error. The remove line's failure is not.
  testsupport::ScopedEnv fail("STANDIN_FAIL", "1");
  r = agent_register("claude-code", other_data());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), claude.string() + " 실행이 실패했어요: boom: bad");
  // Disconnecting through a failing tool never falls back to the file.
  const fs::path file = write_file(home_, ".claude.json", R"({"mcpServers":{"plimo":{"command":"x"}}})");
  auto u = agent_unregister("claude-code", other_data());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), claude.string() + " 실행이 실패했어요: boom: bad");
  EXPECT_EQ(slurp(file), R"({"mcpServers":{"plimo":{"command":"x"}}})");
  EXPECT_EQ(calls("claude").back(), remove);
}

TEST_F(AgentRegisterTest, CodeToolGetsOneJsonArgument) {
  install("code");
  auto r = agent_register("vscode", other_data());
  ASSERT_TRUE(r) << r.error();
  // The tool receives the name and the entry as one JSON object in one argument. The comparison is
  // made on the compact text, so the order name, type, command, args counts as well.
  json::Object want;
  want.insert_or_assign("name", "plimo");
  want.insert_or_assign("type", "stdio");
  want.insert_or_assign("command", own_command());
  want.insert_or_assign("args", json::Array{other_data().string(), "mcp"});
  // Puts the option in front, so that args reads "--data-dir", the folder, "mcp".
  want.find("args")->if_array()->insert(want.find("args")->if_array()->begin(), json::Value("--data-dir"));
  EXPECT_EQ(calls("code"),
            (std::vector<std::vector<std::string>>{{"--add-mcp", json::to_compact(json::Value(std::move(want)))}}));
  // With the tool present, registration leaves the configuration folder alone and does not even
  // create it.
  EXPECT_FALSE(fs::exists(home_ / ".config"));
  // Disconnecting VS Code edits its file (the tool has no removal).
  const fs::path f = write_file(home_ / ".config" / "Code" / "User", "mcp.json",
                                R"({"servers": {"a": {}, "plimo": {"command": "x"}}})");
  ASSERT_TRUE(agent_unregister("vscode", other_data()));
  EXPECT_EQ(slurp(f), R"({"servers": {"a": {}}})");
}

TEST_F(AgentRegisterTest, ToolRunsDirectlyWithATimeLimit) {
  // No shell: every argument arrives as it is.
  const fs::path echo = install("echoargs");
  // A shell would run the first and third, split the second at its space, treat ";" and "|" as
  // syntax and expand "*" to file names.
  const std::vector<std::string> args = {"$(touch pwned)", "a b", "`x`", ";", "|", "*"};
  ASSERT_TRUE(agent_cli_run(echo, args));
  EXPECT_EQ(calls("echoargs"), std::vector<std::vector<std::string>>{args});
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));

  const fs::path pid_file = dir_ / "child.pid";
  const fs::path slow = install("slow", "#!/bin/sh\nsleep 300 &\necho $! > \"" + pid_file.string() + "\"\nsleep 300\n");
  const auto start = std::chrono::steady_clock::now();
  auto r = agent_cli_run(slow, {}, std::chrono::milliseconds(1500));
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(r.error().rfind(slow.string() + " 실행이 실패했어요: ", 0), 0u) << r.error();
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(pid_file); }, std::chrono::seconds(30)));
  // Signal 0 delivers nothing and just asks whether the process exists. The check below polls,
  // because a killed process keeps its number until it has been reaped.
  const pid_t grandchild = std::stoi(slurp(pid_file));
  // What the tool started goes with it.
  EXPECT_TRUE(testsupport::wait_until([&] { return ::kill(grandchild, 0) != 0; }, std::chrono::seconds(30)));

  // A tool that cannot be started gets a different message from one that ran and failed.
  r = agent_cli_run(dir_ / "missing-tool", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind((dir_ / "missing-tool").string() + "을(를) 실행하지 못했어요: ", 0), 0u) << r.error();
  // A failing tool with an empty error output: its standard output is the text.
  const fs::path quiet = install("quiet", "#!/bin/sh\necho '  out text '\nexit 1\n");
  EXPECT_EQ(agent_cli_run(quiet, {}).error(), quiet.string() + " 실행이 실패했어요: out text");
}

TEST_F(AgentRegisterTest, EveryFileAgentConnectsAndDisconnectsCleanly) {
  for (const AgentKind& kind : agent_catalogue()) {
    SCOPED_TRACE(std::string(kind.id));
    const fs::path f = agent_config_paths(kind)->front();
    const bool toml = kind.config_format == AgentConfigFormat::TomlMcpServers;
    const std::string container(agent_container_key(kind.config_format));
    // Creating the parent folder also provides the sign by which the agents other than claude-code
    // count as installed.
    fs::create_directories(f.parent_path());
    {
      // The block closes the stream, so the text is on disk before Python and the registration
      // read it.
      std::ofstream out(f);
      if (toml) {
        out << "# mine\nmodel = \"o3\"\n\n[mcp_servers.other]\ncommand = \"npx\"\n";
      } else {
        // The container's name comes from the format, so one template fits the different JSON
        // agents. The members around the container show whether neighbouring settings survive.
        out << "{\"theme\": \"dark\", \"" << container << "\": {\"other\": {\"command\": \"npx\"}}, \"n\": [1, 2.5]}";
      }
    }
    // Taken before the registration, this is the reference for "rest" after connecting and again
    // after disconnecting.
    const json::Value before = python_read(f, container);
    auto r = agent_register(kind.id, other_data());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->connected);
    EXPECT_FALSE(r->outdated);
    // Claude Code's sign is its ~/.claude folder, not the file.
    EXPECT_EQ(r->installed, kind.id != "claude-code");
    EXPECT_EQ(r->config_path, f.string());
    EXPECT_EQ(r->error, std::nullopt);
    const json::Value after = python_read(f, container);
    EXPECT_EQ(*after.if_object()->find("rest"), *before.if_object()->find("rest"));
    const json::Object& entry = *after.if_object()->find("entry")->if_object();
    EXPECT_EQ(*entry.find("command"), json::Value(own_command()));
    // The folder with the semicolon has to come back from the file as one unchanged string.
    EXPECT_EQ(*entry.find("args"), json::Value(json::Array{"--data-dir", other_data().string(), "mcp"}));
    const bool stdio = kind.config_format == AgentConfigFormat::JsonMcpServersStdio ||
                       kind.config_format == AgentConfigFormat::JsonServersStdio;
    // Just the two stdio formats carry a "type" member; the others, TOML included, have to do
    // without it.
    EXPECT_EQ(entry.contains("type"), stdio);

    auto u = agent_unregister(kind.id, other_data());
    ASSERT_TRUE(u) << u.error();
    EXPECT_FALSE(u->connected);
    const json::Value removed = python_read(f, container);
    EXPECT_TRUE(removed.if_object()->find("entry")->is_null());
    EXPECT_EQ(*removed.if_object()->find("rest"), *before.if_object()->find("rest"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

// A FIFO where a configuration file should be: status and registration answer at once.
TEST_F(AgentRegisterTest, FifoConfigurationDoesNotHang) {
  fs::create_directories(home_ / ".cursor");
  ASSERT_EQ(::mkfifo((home_ / ".cursor" / "mcp.json").c_str(), 0600), 0);
  // The status list asks about the agents in turn, so one blocking open would hold up the whole
  // list.
  const std::vector<AgentStatus> all = agents_status_list(dir_);
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[3].id, "cursor");
  EXPECT_FALSE(all[3].connected);
  auto r = agent_register("cursor", dir_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("일반 파일이 아니에요"), std::string::npos) << r.error();
  // Removal reports the FIFO as an error too. It may not be mistaken for a missing file, for which
  // removal succeeds.
  EXPECT_FALSE(agent_unregister("cursor", dir_));
}

TEST_F(AgentRegisterTest, StatusReadsTheFirstFile) {
  const AgentKind& cursor = **agent_from_name("cursor");
  // This entry has no args at all and still counts as up to date, because its command is the
  // running program.
  const fs::path f = write_file(home_ / ".cursor", "mcp.json",
                                "{\"mcpServers\": {\"plimo\": {\"command\": \"" + own_command() + "\"}}}");
  AgentStatus s = agent_status(cursor, dir_);
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.outdated);
  // A program moved elsewhere: connected but outdated; only the command counts, not the arguments.
  write_file(home_ / ".cursor", "mcp.json", R"({"mcpServers": {"plimo": {"command": {"path": "/old/plimo"}}}})");
  s = agent_status(cursor, dir_);
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(s.outdated);
  write_file(home_ / ".cursor", "mcp.json", "{\n  // mine\n}");
  s = agent_status(cursor, dir_);
  EXPECT_FALSE(s.connected);
  // A status reports the unreadable file in its error field instead of failing as a whole.
  EXPECT_EQ(s.error,
            f.string() + "에 주석이나 문법 오류가 있어서 자동으로 고칠 수 없어요. 아래 내용을 직접 넣어 주세요.");
  // The snippet is filled in even though the file cannot be edited, so there is something to paste
  // by hand. It is a complete document without a final line break.
  EXPECT_EQ(s.snippet, "{\n  \"mcpServers\": {\n    \"plimo\": {\n      \"type\": \"stdio\",\n      \"command\": \"" +
                           own_command() + "\",\n      \"args\": [\n        \"--data-dir\",\n        \"" +
                           dir_.string() + "\",\n        \"mcp\"\n      ]\n    }\n  }\n}");
  const AgentKind& codex = **agent_from_name("codex");
  s = agent_status(codex, dir_);
  // For codex the snippet is the TOML table, again without a final line break. The single quotes
  // expected here hold as long as neither path contains an apostrophe.
  EXPECT_EQ(s.snippet, "[mcp_servers.plimo]\ncommand = '" + own_command() + "'\nargs = ['--data-dir', '" +
                           dir_.string() + "', 'mcp']");
  // An entry in an inline table is recognised when the status is read, although adding to such a
  // table is refused.
  write_file(home_ / ".codex", "config.toml", "mcp_servers = { plimo = { command = \"/x\" } }\n");
  s = agent_status(codex, dir_);
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(s.outdated);
  write_file(home_ / ".codex", "config.toml", "a = \n");
  EXPECT_EQ(
      agent_status(codex, dir_).error->rfind((home_ / ".codex" / "config.toml").string() + "을(를) 읽지 못했어요: ", 0),
      0u);

  // The default data folder registers "mcp" alone.
  const fs::path def = choose_data_dir(std::nullopt, data_dir_places()).data_dir;
  EXPECT_EQ(agent_server_entry(def).args, std::vector<std::string>{"mcp"});
  // A trailing slash names the same folder, so comparing the two paths as plain text would wrongly
  // add "--data-dir" here.
  EXPECT_EQ(agent_server_entry(def.string() + "/").args, std::vector<std::string>{"mcp"});
  EXPECT_EQ(agent_server_entry(dir_).args, (std::vector<std::string>{"--data-dir", dir_.string(), "mcp"}));
}

}  // namespace
