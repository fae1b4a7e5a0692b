// `plimo connect` and `plimo disconnect` as a user runs them: a home folder of the test's own, a
// stand-in "claude" on PATH that records its arguments, the files read back by Python's json.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <ostream>

#include "plimo/base/json_read.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

class AgentTasksProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(bin_);
    fs::create_directories(scratch_);
  }
  testsupport::RunResult plimo(const std::vector<std::string>& args,
                               std::map<std::string, std::optional<std::string>> extra = {}) const {
    // Started in a folder of its own, which must stay empty.
    std::vector<std::string> with_data = {"--data-dir", data_.string()};
    with_data.insert(with_data.end(), args.begin(), args.end());
    return plimo_in(scratch_, with_data, std::move(extra));
  }
  testsupport::RunResult plimo_in(const fs::path& cwd, const std::vector<std::string>& args,
                                  std::map<std::string, std::optional<std::string>> extra = {}) const {
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.string(), PLIMO_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home_.string()},     {"XDG_CONFIG_HOME", std::nullopt},
        {"CODEX_HOME", std::nullopt}, {"PLIMO_LOG", std::nullopt},
        {"PATH", bin_.string()},      {"STANDIN_LOG", (dir_ / "claude.log").string()}};
    for (auto& [k, v] : extra) env[k] = v;
    return testsupport::run_program(argv, dir_, env, std::chrono::seconds(120));
  }

  testsupport::TempDir tmp_;
  fs::path dir_ = tmp_.path;
  fs::path home_ = dir_ / "home";
  fs::path bin_ = dir_ / "bin";
  fs::path data_ = dir_ / "data";
  fs::path scratch_ = dir_ / "cwd";
};

// Whether files in the folder can carry user extended attributes, which mark what connect made
// (tmpfs before Linux 6.6 and NFS cannot): without them everything is kept as the person's.
bool marks_supported(const fs::path& dir) {
  const fs::path probe = dir / ".xattr-probe";
  std::ofstream(probe) << "";
  const bool ok = ::setxattr(probe.c_str(), "user.plimo.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return ok;
}

TEST_F(AgentTasksProgram, ListConnectDisconnect) {
  fs::create_directories(home_ / ".cursor");
  auto r = plimo({"connect"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "연결할 수 있는 코드 에이전트 (plimo connect <이름>)\n\n"
            "  claude-code     Claude Code      설치 안 됨\n"
            "  claude-desktop  Claude Desktop   설치 안 됨\n"
            "  codex           Codex            설치 안 됨\n"
            "  cursor          Cursor           설치됨\n"
            "  vscode          VS Code          설치 안 됨\n"
            "  windsurf        Windsurf         설치 안 됨\n"
            "  gemini          Gemini CLI       설치 안 됨\n"
            "  zed             Zed              설치 안 됨\n"
            "  lmstudio        LM Studio        설치 안 됨\n");
  EXPECT_EQ(r.err, "");

  r = plimo({"connect", "cursor"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Cursor에 연결했어요. Cursor 설정 > MCP에서 plimo이 켜져 있는지 확인해 주세요.\n");
  EXPECT_EQ(r.err, "");
  auto doc = json::parse(testsupport::slurp(home_ / ".cursor" / "mcp.json"));
  ASSERT_TRUE(doc);
  const json::Object& plimo_entry = *doc->if_object()->find("mcpServers")->if_object()->find("plimo")->if_object();
  EXPECT_EQ(*plimo_entry.find("command"), json::Value(fs::canonical(PLIMO_EXE).string()));
  EXPECT_EQ(*plimo_entry.find("args"), json::Value(json::Array{"--data-dir", data_.string(), "mcp"}));
  EXPECT_NE(plimo({"connect"}).out.find("  cursor          Cursor           연결됨\n"), std::string::npos);

  // A registration of another program path shows as such.
  std::ofstream(home_ / ".cursor" / "mcp.json") << R"({"mcpServers": {"plimo": {"command": "/old/plimo"}}})";
  EXPECT_NE(plimo({"connect"}).out.find("  cursor          Cursor           연결됨 (다른 경로, 다시 연결 필요)\n"),
            std::string::npos);

  r = plimo({"disconnect", "cursor"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Cursor에서 Plimo를 뺐어요.\n");
  // Only the entry goes, and the container it alone was in.
  EXPECT_EQ(testsupport::slurp(home_ / ".cursor" / "mcp.json"), "{}");
  EXPECT_TRUE(fs::is_empty(scratch_));
}

// Nothing to take out: said so, and no file, backup or folder is made or changed. Connecting
// where the agent had no file and disconnecting again leaves no file either.
TEST_F(AgentTasksProgram, DisconnectWithNothingToRemoveSaysSoAndWritesNothing) {
  struct Case {
    std::string agent;
    std::string name;
    fs::path file;
  };
  const std::vector<Case> cases = {
      {"cursor", "Cursor", home_ / ".cursor" / "mcp.json"},
      {"codex", "Codex", home_ / ".codex" / "config.toml"},
      {"zed", "Zed", home_ / ".config" / "zed" / "settings.json"},
  };
  const bool marks = marks_supported(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    const std::string nothing = "Error: " + c.name + "에는 Plimo가 없어서 뺄 것이 없어요.\n";
    auto r = plimo({"disconnect", c.agent});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, nothing);
    EXPECT_FALSE(fs::exists(c.file.parent_path()));

    fs::create_directories(c.file.parent_path());
    r = plimo({"connect", c.agent});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(c.file));
    r = plimo({"disconnect", c.agent});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.name + "에서 Plimo를 뺐어요.\n");
    // Without marks the file connect made is kept as the person's.
    if (marks) {
      EXPECT_TRUE(fs::is_empty(c.file.parent_path()));
    } else {
      EXPECT_TRUE(fs::exists(c.file));
      fs::remove(c.file);
      fs::remove(c.file.string() + ".plimo.bak");
    }

    // A file of the user's without our entry is left as it is, without a backup.
    const std::string theirs =
        c.agent == "codex" ? "[mcp_servers.other]\ncommand = \"npx\"\n" : R"({"mcpServers": {"other": {}}})";
    std::ofstream(c.file) << theirs;
    r = plimo({"disconnect", c.agent});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, nothing);
    EXPECT_EQ(testsupport::slurp(c.file), theirs);
    EXPECT_FALSE(fs::exists(c.file.string() + ".plimo.bak"));
  }
  EXPECT_TRUE(fs::is_empty(scratch_));
}

// Everything under a folder, as paths relative to it, in order.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Connecting again (the same entry, or another data folder's) and then disconnecting gives back
// what was there: no file, backup or folder where the agent had none, and a folder of the user's
// stays. The data folders named are not made.
TEST_F(AgentTasksProgram, ConnectingAgainAndDisconnectingLeavesWhatWasThere) {
  struct Case {
    std::string agent;
    fs::path file;
    bool folder_was_there;
  };
  const std::vector<Case> cases = {
      {"claude-code", home_ / ".claude.json", false},
      {"cursor", home_ / ".cursor" / "mcp.json", false},
      {"cursor", home_ / ".cursor" / "mcp.json", true},
      {"codex", home_ / ".codex" / "config.toml", false},
      {"zed", home_ / ".config" / "zed" / "settings.json", false},
      {"windsurf", home_ / ".codeium" / "windsurf" / "mcp_config.json", false},
  };
  const fs::path other = dir_ / "other";
  const bool marks = marks_supported(dir_);
  for (const Case& c : cases) {
    for (bool same : {true, false}) {
      SCOPED_TRACE(c.agent + (c.folder_was_there ? ", folder there" : "") + (same ? ", same entry" : ", new entry"));
      fs::remove_all(home_);
      fs::create_directories(home_);
      if (c.folder_was_there) fs::create_directories(c.file.parent_path());
      const std::vector<std::string> before = tree_of(home_);

      auto r = plimo({"connect", c.agent});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_TRUE(fs::exists(c.file));
      r = same ? plimo({"connect", c.agent}) : plimo_in(scratch_, {"--data-dir", other.string(), "connect", c.agent});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(testsupport::slurp(c.file).find(same ? data_.string() : other.string()), std::string::npos);
      r = plimo({"disconnect", c.agent});
      ASSERT_EQ(r.status, 0) << r.err;
      if (marks) {
        EXPECT_EQ(tree_of(home_), before);
      } else {
        // Nothing shows that connect made them: the file and its folders stay.
        EXPECT_TRUE(fs::exists(c.file));
        EXPECT_EQ(testsupport::slurp(c.file).find("plimo"), std::string::npos);
      }
    }
  }
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::is_empty(scratch_));
}

// A file the person wrote that holds only a plimo entry (the snippet connect prints, pasted, with
// settings of their own) is theirs: connect keeps it in the backup, and disconnect takes out only
// the entry, leaving the file and the backup.
TEST_F(AgentTasksProgram, AHandWrittenFileWithOnlyAPlimoEntryStaysThePersons) {
  struct Case {
    std::string agent;
    fs::path file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cursor", home_ / ".cursor" / "mcp.json", R"({"mcpServers":{"plimo":{"command":"x","env":{"K":"V"}}}})"},
      {"claude-code", home_ / ".claude.json", R"({"mcpServers":{"plimo":{"command":"x","env":{"K":"V"}}}})"},
      {"codex", home_ / ".codex" / "config.toml", "[mcp_servers.plimo]\ncommand = \"x\"\nenv = { K = \"V\" }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    fs::remove_all(home_);
    fs::create_directories(c.file.parent_path());
    std::ofstream(c.file) << c.text;
    const fs::path backup = c.file.string() + ".plimo.bak";

    auto r = plimo({"connect", c.agent});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string connected = testsupport::slurp(c.file);
    EXPECT_NE(connected.find(data_.string()), std::string::npos) << connected;
    ASSERT_TRUE(fs::exists(backup));
    EXPECT_EQ(testsupport::slurp(backup), c.text);

    r = plimo({"disconnect", c.agent});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(c.file));
    EXPECT_EQ(testsupport::slurp(c.file).find("plimo"), std::string::npos) << testsupport::slurp(c.file);
    ASSERT_TRUE(fs::exists(backup));
    EXPECT_EQ(testsupport::slurp(backup), connected);
  }
  EXPECT_TRUE(fs::is_empty(scratch_));
}

// Listing, a name that is no agent and a removal with nothing to remove write nothing: not the
// data folder named, not the default one.
TEST_F(AgentTasksProgram, WhatIsNotAskedForIsNotWritten) {
  const fs::path xdg = dir_ / "xdg";
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "--data-dir" : "default data folder");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"connect"}, {"connect", "nosuchagent"}, {"disconnect", "zed"}, {"disconnect", "cursor"}}) {
      auto r = named ? plimo(args) : plimo_in(scratch_, args, {{"XDG_DATA_HOME", xdg.string()}});
      EXPECT_EQ(r.status, args.size() == 1 ? 0 : 1) << args.back() << ": " << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_FALSE(fs::exists(xdg));
  EXPECT_EQ(tree_of(home_), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(scratch_));
}

// A Zed settings file with a comment is not edited: connecting says so and shows the entry to put
// in; disconnecting asks to take out the entry the file names, and says there is nothing to take
// out when it names none.
TEST_F(AgentTasksProgram, ACommentedSettingsFileIsLeftToThePersonWithWhatToDo) {
  const fs::path file = home_ / ".config" / "zed" / "settings.json";
  fs::create_directories(file.parent_path());
  const std::string mine = "// mine\n{\n  \"theme\": \"One Dark\"\n}\n";
  std::ofstream(file) << mine;
  const std::string refused = "Error: " + file.string() + "에 주석이나 문법 오류가 있어서 자동으로 고칠 수 없어요. ";

  auto r = plimo({"connect", "zed"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string ask = refused + "아래 내용을 직접 넣어 주세요.\n";
  ASSERT_EQ(r.err.rfind(ask, 0), 0u) << r.err;
  // What follows is the entry, as JSON that a person can paste.
  auto entry = json::parse(std::string_view(r.err).substr(ask.size()));
  ASSERT_TRUE(entry) << r.err;
  const json::Value* servers = entry->if_object() ? entry->if_object()->find("context_servers") : nullptr;
  const json::Value* plimo_entry = servers && servers->if_object() ? servers->if_object()->find("plimo") : nullptr;
  ASSERT_TRUE(plimo_entry && plimo_entry->if_object()) << r.err;
  EXPECT_EQ(*plimo_entry->if_object()->find("command"), json::Value(fs::canonical(PLIMO_EXE).string()));
  EXPECT_EQ(*plimo_entry->if_object()->find("args"), json::Value(json::Array{"--data-dir", data_.string(), "mcp"}));

  r = plimo({"disconnect", "zed"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Zed에는 Plimo가 없어서 뺄 것이 없어요.\n");

  const std::string with_entry = "// mine\n{\"context_servers\": {\"plimo\": {\"command\": \"/old/plimo\"}}}\n";
  std::ofstream(file, std::ios::trunc) << with_entry;
  r = plimo({"disconnect", "zed"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refused + "\"plimo\" 항목을 직접 지워 주세요.\n");
  EXPECT_EQ(testsupport::slurp(file), with_entry);
  std::ofstream(file, std::ios::trunc) << mine;
  EXPECT_EQ(plimo({"disconnect", "zed"}).status, 1);
  EXPECT_EQ(testsupport::slurp(file), mine);
  EXPECT_EQ(tree_of(file.parent_path()), std::vector<std::string>{"settings.json"});
}

// The agent starts the server in a folder of its own: a data folder named relative to where the
// command ran is registered as its absolute path, in every kind of registration.
TEST_F(AgentTasksProgram, ARelativeDataFolderIsRegisteredAbsolute) {
  const fs::path claude = bin_ / "claude";
  std::ofstream(claude) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$STANDIN_LOG\"; done\n";
  ::chmod(claude.c_str(), 0755);
  fs::create_directories(home_ / ".cursor");
  fs::create_directories(home_ / ".codex");
  for (const char* given : {"data", "./cwd/../data/"}) {
    SCOPED_TRACE(given);
    for (const char* agent : {"cursor", "codex", "claude-code"}) {
      auto r = plimo_in(dir_, {"--data-dir", given, "connect", agent});
      ASSERT_EQ(r.status, 0) << agent << ": " << r.err;
    }
    const json::Value args = json::Value(json::Array{"--data-dir", data_.string(), "mcp"});
    auto doc = json::parse(testsupport::slurp(home_ / ".cursor" / "mcp.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc->if_object()->find("mcpServers")->if_object()->find("plimo")->if_object()->find("args"), args);
    // Read by Python's own TOML reader.
    auto toml = testsupport::run_program(
        {"/usr/bin/python3", "-c",
         "import json, sys, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))['mcp_servers']['plimo']"
         "['args']))",
         (home_ / ".codex" / "config.toml").string()},
        dir_);
    ASSERT_EQ(toml.status, 0) << toml.err;
    auto read = json::parse(toml.out);
    ASSERT_TRUE(read) << toml.out;
    EXPECT_EQ(*read, args);
    const std::string log = testsupport::slurp(dir_ / "claude.log");
    EXPECT_TRUE(
        log.ends_with("\n--\n" + fs::canonical(PLIMO_EXE).string() + "\n--data-dir\n" + data_.string() + "\nmcp\n"))
        << log;
    fs::remove(dir_ / "claude.log");
  }
}

struct FileState {
  std::string text;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const FileState&) const = default;
};

FileState state_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return FileState{testsupport::slurp(p), st.st_mode & 07777, st.st_uid, st.st_gid};
}

std::ostream& operator<<(std::ostream& os, const FileState& s) {
  return os << std::oct << s.mode << std::dec << " " << s.uid << ":" << s.gid << " " << s.text;
}

// Every file format: connecting keeps the file's mode and owner (here another user's, as root
// may edit it), disconnecting gives the file back as it was, and a read-only file is refused.
TEST_F(AgentTasksProgram, FilesKeepTheirOwnerModeAndTextAndReadOnlyIsRefused) {
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string agent;
    fs::path file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cursor", home_ / ".cursor" / "mcp.json", "{\n  \"theme\": \"dark\"\n}\n"},
      {"zed", home_ / ".config" / "zed" / "settings.json", R"({"a": 1, "context_servers": {"x": {}}})"},
      {"vscode", home_ / ".config" / "Code" / "User" / "mcp.json", "{}"},
      {"codex", home_ / ".codex" / "config.toml", "# mine\nmodel = \"o3\"\n\n[mcp_servers.other]\ncommand = \"npx\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    fs::create_directories(c.file.parent_path());
    std::ofstream(c.file) << c.text;
    ASSERT_EQ(::chmod(c.file.c_str(), 0640), 0);
    if (root) {
      ASSERT_EQ(::chown(c.file.c_str(), 4242, 4343), 0);
    }
    const FileState before = state_of(c.file);

    auto r = plimo({"connect", c.agent});
    ASSERT_EQ(r.status, 0) << r.err;
    FileState connected = state_of(c.file);
    EXPECT_NE(connected.text.find("plimo"), std::string::npos);
    EXPECT_EQ(connected.mode, before.mode);
    EXPECT_EQ(connected.uid, before.uid);
    EXPECT_EQ(connected.gid, before.gid);
    // The backup is the owner's as well.
    const fs::path backup = c.file.string() + ".plimo.bak";
    EXPECT_EQ(state_of(backup), before);

    r = plimo({"disconnect", c.agent});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(state_of(c.file), before);

    // Read-only: refused either way, and the file, its backup and its folder stay as they are.
    ASSERT_EQ(::chmod(c.file.c_str(), 0444), 0);
    const FileState read_only = state_of(c.file);
    const std::string kept_backup = testsupport::slurp(backup);
    const std::string refused =
        "Error: " + c.file.string() + "은(는) 읽기 전용이라 고치지 않았어요. 쓰기 권한을 준 뒤 다시 하거나 ";
    r = plimo({"connect", c.agent});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(refused + "아래 내용을 직접 넣어 주세요.", 0), 0u) << r.err;
    EXPECT_EQ(state_of(c.file), read_only);
    ASSERT_EQ(::chmod(c.file.c_str(), 0644), 0);
    std::ofstream(c.file, std::ios::trunc) << connected.text;
    ASSERT_EQ(::chmod(c.file.c_str(), 0444), 0);
    r = plimo({"disconnect", c.agent});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(refused + "\"plimo\" 항목을 직접 지워 주세요.", 0), 0u) << r.err;
    EXPECT_EQ(testsupport::slurp(c.file), connected.text);
    EXPECT_EQ(testsupport::slurp(backup), kept_backup);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(c.file.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{c.file.filename().string(), backup.filename().string()}));
  }
}

TEST_F(AgentTasksProgram, ClaudeToolAndFailures) {
  const fs::path claude = bin_ / "claude";
  std::ofstream(claude) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$STANDIN_LOG\"; done\n";
  ::chmod(claude.c_str(), 0755);
  auto r = plimo({"connect", "claude-code"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Claude Code에 연결했어요. 새로 여는 Claude Code 세션부터 plimo 도구를 쓸 수 있어요.\n");
  EXPECT_EQ(testsupport::slurp(dir_ / "claude.log"),
            "mcp\nremove\n--scope\nuser\nplimo\nmcp\nadd\n--scope\nuser\n--transport\nstdio\nplimo\n--\n" +
                fs::canonical(PLIMO_EXE).string() + "\n--data-dir\n" + data_.string() + "\nmcp\n");
  EXPECT_FALSE(fs::exists(home_ / ".claude.json"));

  r = plimo({"connect", "Cursor\x1b[2J"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: 모르는 에이전트예요: Cursor\\u{1b}[2J (가능: claude-code, claude-desktop, codex, cursor, vscode, "
            "windsurf, gemini, zed, lmstudio)\n");

  // Without an absolute home nothing lands in the current folder.
  for (const char* home : {"", "rel"}) {
    r = plimo({"disconnect", "lmstudio"}, {{"HOME", home}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: 홈 폴더를 알 수 없어요. HOME에 절대 경로를 넣어 주세요.\n");
    r = plimo({"connect", "gemini"}, {{"HOME", home}});
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(fs::is_empty(scratch_));
}

}  // namespace
}  // namespace plimo::app
