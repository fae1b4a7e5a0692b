// Editing the code agents' configuration files: JSON and Codex's TOML, read back by Python's
// json and tomllib; tomlkit, an outside TOML editor that keeps layout, judges that the text
// around the entry stayed as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "plimo/app/services/agents/config_edit.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

using namespace plimo;
using namespace plimo::app;
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// The second argument holds a space and single quotes, so it reaches JSON unescaped but cannot be
// a single-quoted TOML string. The literal expected texts below spell these values out, so a
// change here has to be made there too.
const AgentServerEntry kEntry{"/opt/plimo/bin/plimo", {"--data-dir", "/srv/d 'x'", "mcp"}};

// Runs the Python helper with the given arguments and hands back its standard output. A non-zero
// exit is recorded with the helper's error output but does not stop the test, so the caller still
// gets whatever was printed.
std::string oracle(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", std::string(PLIMO_SOURCE_DIR) + "/plimo-app/services/tests/tools/agent_config_oracle.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::run_program(argv, dir, {}, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// {"entry", "rest"} as Python reads the file.
json::Value python_read(const fs::path& file, std::string_view container) {
  // The helper prints its answer as JSON, so the C++ side can compare a TOML file's values with
  // the same json::Value type it uses for JSON files.
  auto v = json::parse(oracle({"read", file.string(), std::string(container)}, file.parent_path()));
  EXPECT_TRUE(v);
  // EXPECT_TRUE records a failure but lets the function go on, so the failed parse needs a value
  // of its own instead of a dereference of v.
  return v ? std::move(*v) : json::Value();
}

// Builds the expected entry from kEntry through agent_server_json. Comparing it with python_read
// checks what another parser sees in the file; the literal texts in the tests pin the spelling
// separately. The flag picks between the two mcpServers formats, of which the stdio one carries a
// "type" member.
json::Value entry_value(bool stdio) {
  return agent_server_json(stdio ? AgentConfigFormat::JsonMcpServersStdio : AgentConfigFormat::JsonMcpServers,
                           kEntry.command, kEntry.args);
}

// Lists a folder by name so a test can prove that no backup or temporary file was left behind.
// directory_iterator gives entries in no fixed order, hence the sort before callers compare with a
// literal list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// st starts zeroed, so a failed stat yields mode 0, which matches none of the modes expected
// below. The mask 07777 drops the file type bits and keeps the permission and special bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class AgentConfigTest : public testsupport::TempDirTest {};

TEST_F(AgentConfigTest, JsonAddToMissingFile) {
  // Neither "Code" nor "User" exists yet, so the write has to create both folders before it can
  // place the file.
  const fs::path f = dir_ / "Code" / "User" / "mcp.json";
  ASSERT_TRUE(agent_config_write(AgentConfigFormat::JsonServersStdio, f, kEntry));
  // With no earlier text to imitate, the layout is two-space indentation with a final line break.
  // Comparing the whole text also pins the member order: type, command, args.
  EXPECT_EQ(slurp(f),
            "{\n  \"servers\": {\n    \"plimo\": {\n      \"type\": \"stdio\",\n      \"command\": "
            "\"/opt/plimo/bin/plimo\",\n      \"args\": [\n        \"--data-dir\",\n        \"/srv/d 'x'\",\n        "
            "\"mcp\"\n      ]\n    }\n  }\n}\n");
  // There was no earlier file, so a backup here would be as wrong as a forgotten temporary file.
  EXPECT_EQ(names_in(f.parent_path()), std::vector<std::string>{"mcp.json"});
  json::Value read = python_read(f, "servers");
  EXPECT_EQ(*read.if_object()->find("entry"), entry_value(true));
}

TEST_F(AgentConfigTest, JsonUnchangedWritesNothing) {
  const fs::path f = dir_ / "mcp.json";
  ASSERT_TRUE(agent_config_write(AgentConfigFormat::JsonMcpServers, f, kEntry));
  // The time is taken after the first write. It catches a rewrite with identical bytes, which the
  // text comparison alone would miss.
  const auto before = fs::last_write_time(f);
  const std::string text = slurp(f);
  ::chmod(dir_.c_str(), 0500);  // any write would now fail
  // The entry is already there with the same values, so the call has to succeed without creating
  // anything in the folder. EXPECT rather than ASSERT matters: an early return would skip the
  // chmod below and leave the folder unwritable when the test cleans up.
  EXPECT_TRUE(agent_config_write(AgentConfigFormat::JsonMcpServers, f, kEntry));
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(slurp(f), text);
  EXPECT_EQ(fs::last_write_time(f), before);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"mcp.json"});
}

TEST_F(AgentConfigTest, JsonKeepsMembersOrderModeAndBackup) {
  // Mixed style on purpose of the check: members indented by four spaces, a container on one line
  // and no final line break. Re-serialising the document would change at least one of these.
  const std::string old =
      "{\n    \"z\": 1,\n    \"mcpServers\": {\"other\": {\"command\": \"o\"}},\n    \"a\": [1, 2]\n}";
  const fs::path f = write(".claude.json", old);
  ::chmod(f.c_str(), 0600);
  ASSERT_TRUE(agent_config_write(AgentConfigFormat::JsonMcpServersStdio, f, kEntry));
  auto doc = json::parse(slurp(f));
  ASSERT_TRUE(doc);
  const json::Object& top = *doc->if_object();
  // Access by index checks the order. A writer that sorted its keys would put "a" first and fail
  // here.
  EXPECT_EQ(top[0].key, "z");
  EXPECT_EQ(top[1].key, "mcpServers");
  EXPECT_EQ(top[2].key, "a");
  EXPECT_EQ((*top[1].value.if_object())[0].key, "other");
  // A new entry goes behind the servers that were already in the container.
  EXPECT_EQ((*top[1].value.if_object())[1].key, "plimo");
  // The entry goes into the one-line container in its own style; nothing else moves.
  EXPECT_EQ(
      slurp(f),
      "{\n    \"z\": 1,\n    \"mcpServers\": {\"other\": {\"command\": \"o\"}, \"plimo\": {\"type\": \"stdio\", "
      "\"command\": \"/opt/plimo/bin/plimo\", \"args\": [\"--data-dir\", \"/srv/d 'x'\", \"mcp\"]}},\n    \"a\": [1, "
      "2]\n}");
  // The backup holds the bytes from before the edit, not a reformatted copy.
  EXPECT_EQ(slurp(dir_ / ".claude.json.plimo.bak"), old);
  // A replacement file created with default permissions could open a private configuration to
  // other users, so the 0600 set above has to carry over to the new file and to its backup.
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(mode_of(dir_ / ".claude.json.plimo.bak"), 0600u);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".claude.json", ".claude.json.plimo.bak"}));
  json::Value read = python_read(f, "mcpServers");
  EXPECT_EQ(*read.if_object()->find("entry"), entry_value(true));

  // A user's own keys in the entry are replaced with it, in its old place.
  write(".claude.json", R"({"mcpServers": {"plimo": {"command": "old", "env": {"A": "1"}}, "b": {}}})");
  // The file now has a "plimo" entry in front of "b", so this is a replacement and not an append.
  ASSERT_TRUE(agent_config_write(AgentConfigFormat::JsonMcpServersStdio, f, kEntry));
  doc = json::parse(slurp(f));
  const json::Object& servers = *doc->if_object()->find("mcpServers")->if_object();
  EXPECT_EQ(servers[0].key, "plimo");
  // The comparison covers the whole value, so a leftover "env" from the old entry would fail it.
  EXPECT_EQ(servers[0].value, entry_value(true));
}

TEST_F(AgentConfigTest, JsonRemoveKeepsOrder) {
  const fs::path f = write("settings.json", R"({"context_servers": {"a": 1, "plimo": {}, "b": 2, "c": 3}, "x": true})");
  // Passing nullopt instead of an entry asks for removal. The entry sits between "a" and "b", so
  // exactly one of the two commas around it has to go with it.
  ASSERT_TRUE(agent_config_write(AgentConfigFormat::JsonContextServers, f, std::nullopt));
  EXPECT_EQ(slurp(f), R"({"context_servers": {"a": 1, "b": 2, "c": 3}, "x": true})");
  // Nothing to remove, nothing written; a container of another kind is left alone.
  const std::string text = slurp(f);
  ASSERT_TRUE(agent_config_write(AgentConfigFormat::JsonContextServers, f, std::nullopt));
  EXPECT_EQ(slurp(f), text);
  write("other.json", R"({"mcpServers": [1]})");
  // The container is an array and cannot hold a named entry, so removal has nothing to do and
  // succeeds. Adding is stricter: JsonBadTextFailsUntouched expects an error when the container is
  // not an object.
  EXPECT_TRUE(agent_config_write(AgentConfigFormat::JsonMcpServers, dir_ / "other.json", std::nullopt));
}

// Connect then disconnect gives the file back as it was, an empty container of the person's own
// included, also after a second connect; the backup keeps the file from before the entry came.
TEST_F(AgentConfigTest, ConnectThenDisconnectGivesBackWhatWasThere) {
  struct Case {
    AgentConfigFormat format;
    std::string name;
    std::string text;
  };
  // The containers here start out empty, which tells "remove the entry" apart from "remove the
  // entry and the container it leaves empty". The last TOML case puts another table behind the
  // empty header, so the block is added in the middle of the file rather than at its end.
  const Case cases[] = {
      {AgentConfigFormat::JsonMcpServers, "claude.json", R"({"mcpServers":{}})"},
      {AgentConfigFormat::JsonMcpServers, "gemini.json", "{\n  \"theme\": \"Dark\",\n  \"mcpServers\": {}\n}\n"},
      {AgentConfigFormat::JsonContextServers, "zed.json", "{\n  \"context_servers\": {},\n  \"vim_mode\": true\n}\n"},
      {AgentConfigFormat::TomlMcpServers, "config.toml", "model = \"o3\"\n\n[mcp_servers]\n"},
      {AgentConfigFormat::TomlMcpServers, "other.toml", "model = \"o3\"\n\n[mcp_servers]\n\n[profiles.a]\nx = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = write(c.name, c.text);
    const fs::path bak = dir_ / (c.name + ".plimo.bak");
    ASSERT_TRUE(agent_config_write(c.format, f, kEntry));
    // Without this check, an edit that did nothing at all would pass the comparisons that follow.
    EXPECT_NE(slurp(f), c.text);
    EXPECT_EQ(slurp(bak), c.text);
    // A second connect with another command changes the file again. If it refreshed the backup,
    // the backup would hold the first entry instead of the text from before either connect.
    ASSERT_TRUE(agent_config_write(c.format, f, AgentServerEntry{"/other/plimo", {"mcp"}}));
    EXPECT_EQ(slurp(bak), c.text);
    ASSERT_TRUE(agent_config_write(c.format, f, std::nullopt));
    // Two adds and one removal have to cancel out completely, down to spacing and line breaks.
    EXPECT_EQ(slurp(f), c.text);
    EXPECT_EQ(slurp(bak), c.text);
  }
}

// Everything outside the entry stays byte for byte: numbers beyond a double, duplicate keys, key
// order, tabs and CRLF line ends. Adding and then removing gives the file back as it was.
TEST_F(AgentConfigTest, JsonEditedAsTextKeepsEveryOtherByte) {
  struct Case {
    std::string what;
    std::string old;
    std::string added;
    std::string removed;  // after adding, then removing
  };
  // The entry's value as it should look inside the tabbed file. Its key stands at two tabs, so
  // members take three, the items of args take four, and the closing brace returns to two, with
  // CRLF at each break.
  const std::string entry_tabs =
      "{\r\n\t\t\t\"type\": \"stdio\",\r\n\t\t\t\"command\": \"/opt/plimo/bin/plimo\",\r\n\t\t\t\"args\": [\r\n"
      "\t\t\t\t\"--data-dir\",\r\n\t\t\t\t\"/srv/d 'x'\",\r\n\t\t\t\t\"mcp\"\r\n\t\t\t]\r\n\t\t}";
  const std::string tabbed =
      "{\r\n\t\"big\": 123456789012345678901234567890,\r\n\t\"tiny\": 1e-400,\r\n\t\"dup\": 1,\r\n\t\"dup\": 2,\r\n"
      "\t\"mcpServers\": {\r\n\t\t\"other\": {\"command\": \"o\", \"n\": -0.0E+00}\r\n\t},\r\n\t\"z\": "
      "\"\\u00e9\"\r\n}\r\n";
  // There is no container here, and two spaces follow the closing brace. The edit has to create
  // "mcpServers" after the last member and keep that trailing text. One level is four spaces in
  // this file, so the new lines are indented by 4, 8, 12 and 16.
  const std::string four = "{\n    \"z\": 1e-400,\n    \"dup\": [1],\n    \"dup\": {}\n}  \n";
  // In the first two cases removal restores the old text. In the third the user's own "plimo"
  // entry was replaced by the add, so the later removal leaves "a" and "b" without it.
  const std::vector<Case> cases = {
      {"tabs and CRLF, the container there", tabbed,
       "{\r\n\t\"big\": 123456789012345678901234567890,\r\n\t\"tiny\": 1e-400,\r\n\t\"dup\": 1,\r\n\t\"dup\": 2,\r\n"
       "\t\"mcpServers\": {\r\n\t\t\"other\": {\"command\": \"o\", \"n\": -0.0E+00},\r\n\t\t\"plimo\": " +
           entry_tabs + "\r\n\t},\r\n\t\"z\": \"\\u00e9\"\r\n}\r\n",
       tabbed},
      {"four spaces, no container", four,
       "{\n    \"z\": 1e-400,\n    \"dup\": [1],\n    \"dup\": {},\n    \"mcpServers\": {\n        \"plimo\": {\n"
       "            \"type\": \"stdio\",\n            \"command\": \"/opt/plimo/bin/plimo\",\n            \"args\": [\n"
       "                \"--data-dir\",\n                \"/srv/d 'x'\",\n                \"mcp\"\n            ]\n"
       "        }\n    }\n}  \n",
       four},
      {"an entry of the user's in the middle", R"({"mcpServers": {"a": 1, "plimo": {"command": "old"}, "b": 2}})",
       R"({"mcpServers": {"a": 1, "plimo": {"type": "stdio", "command": "/opt/plimo/bin/plimo", "args": ["--data-dir", "/srv/d 'x'", "mcp"]}, "b": 2}})",
       R"({"mcpServers": {"a": 1, "b": 2}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path f = write("mcp.json", c.old);
    ASSERT_TRUE(agent_config_write(AgentConfigFormat::JsonMcpServersStdio, f, kEntry));
    EXPECT_EQ(slurp(f), c.added);
    // The cases share one file name, so the backup of the previous case is still in the folder and
    // has to give way to this case's text.
    EXPECT_EQ(slurp(dir_ / "mcp.json.plimo.bak"), c.old);
    json::Value read = python_read(f, "mcpServers");
    EXPECT_EQ(*read.if_object()->find("entry"), entry_value(true));
    // Again: nothing to change, nothing written.
    ASSERT_TRUE(agent_config_write(AgentConfigFormat::JsonMcpServersStdio, f, kEntry));
    EXPECT_EQ(slurp(f), c.added);
    // Removal starts from the edited text, so this also checks that the separators the add put in
    // are taken out again.
    ASSERT_TRUE(agent_config_write(AgentConfigFormat::JsonMcpServersStdio, f, std::nullopt));
    EXPECT_EQ(slurp(f), c.removed);
  }
}

// Where the entry is ambiguous the edit refuses and the file stays as it was.
TEST_F(AgentConfigTest, JsonDuplicateEntriesAreLeftToThePerson) {
  // The flag selects the operation and with it the end of the message: after a failed add the user
  // is asked to insert the content by hand, after a failed removal to delete the entry by hand.
  struct Case {
    std::string text;
    bool adding;
    std::string error;  // after the file's path
  };
  // The ambiguity can lie in the entry key or in the container key. In the third case no container
  // holds "plimo", yet an add is refused because there are two places it could go. In the fourth
  // the entry sits in the second of two containers, so a removal is refused as well.
  const std::vector<Case> cases = {
      {R"({"mcpServers": {"plimo": {}, "plimo": {"command": "x"}}})", true,
       R"(에 "plimo" 키가 여러 번 있어서 자동으로 고칠 수 없어요. 아래 내용을 직접 넣어 주세요.)"},
      {R"({"mcpServers": {"plimo": {}, "plimo": {"command": "x"}}})", false,
       R"(에 "plimo" 키가 여러 번 있어서 자동으로 고칠 수 없어요. "plimo" 항목을 직접 지워 주세요.)"},
      {R"({"mcpServers": {}, "mcpServers": {"a": 1}})", true,
       R"(에 "mcpServers" 키가 여러 번 있어서 자동으로 고칠 수 없어요. 아래 내용을 직접 넣어 주세요.)"},
      {R"({"mcpServers": {}, "mcpServers": {"plimo": {}}})", false,
       R"(에 "mcpServers" 키가 여러 번 있어서 자동으로 고칠 수 없어요. "plimo" 항목을 직접 지워 주세요.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path f = write("mcp.json", c.text);
    auto r = agent_config_write(AgentConfigFormat::JsonMcpServers, f,
                                c.adding ? std::optional<AgentServerEntry>(kEntry) : std::nullopt);
    ASSERT_FALSE(r);
    // The message is compared in full, with the path of the file as its beginning.
    EXPECT_EQ(r.error(), f.string() + c.error);
    EXPECT_EQ(slurp(f), c.text);
    // A refusal has to come before any file is created, so not even a backup appears.
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"mcp.json"});
  }
  // Duplicate containers without our entry: nothing to remove.
  const std::string text = R"({"mcpServers": {}, "mcpServers": {"a": 1}})";
  // This is the same text as the third case above, but with a removal, which has no choice to make
  // and therefore succeeds.
  const fs::path f = write("mcp.json", text);
  EXPECT_TRUE(agent_config_write(AgentConfigFormat::JsonMcpServers, f, std::nullopt));
  EXPECT_EQ(slurp(f), text);
}

TEST_F(AgentConfigTest, JsonBadTextFailsUntouched) {
  const std::string msg = "에 주석이나 문법 오류가 있어서 자동으로 고칠 수 없어요. 아래 내용을 직접 넣어 주세요.";
  // One message covers several kinds of input: a comment, a trailing comma, a top-level value that
  // is an array or a string, and a container that is a number. The texts with a wrong shape are
  // valid JSON, so a successful parse alone is not enough to allow the edit.
  for (const char* text : {"{\n  // comment\n  \"a\": 1\n}", "[1, 2]", "{\"mcpServers\": 3}", "{\"a\": 1,}", "\"x\""}) {
    const fs::path f = write("settings.json", text);
    auto r = agent_config_write(AgentConfigFormat::JsonMcpServers, f, kEntry);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), f.string() + msg);
    EXPECT_EQ(slurp(f), text);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"settings.json"});
  }
  // White space only is an empty object; the old text goes to the backup.
  const fs::path f = write("mcp.json", " \n\t ");
  ASSERT_TRUE(agent_config_write(AgentConfigFormat::JsonMcpServers, f, kEntry));
  EXPECT_EQ(slurp(dir_ / "mcp.json.plimo.bak"), " \n\t ");
}

TEST_F(AgentConfigTest, UnreadableFilesAreErrorsNeverReplaced) {
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. The braces and quotes are in order, so the
  // encoding is the one thing wrong with this file.
  const fs::path bad = write("bad.json", "{\"a\": \"\xff\xfe\"}");
  auto r = agent_config_write(AgentConfigFormat::JsonMcpServers, bad, kEntry);
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The reason after the colon is left open, and the
  // whole message is printed on failure.
  EXPECT_EQ(r.error().rfind(bad.string() + "을(를) 읽지 못했어요: ", 0), 0u) << r.error();
  EXPECT_EQ(slurp(bad), "{\"a\": \"\xff\xfe\"}");

  // A FIFO must not hang the edit; a folder is no file either.
  const fs::path fifo = dir_ / "fifo.json";
  // Opening a FIFO for reading normally blocks until a writer appears, and none comes here. The
  // file type therefore has to be found out without a blocking open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = agent_config_write(AgentConfigFormat::JsonMcpServers, fifo, kEntry);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("일반 파일이 아니에요"), std::string::npos) << r.error();
  fs::create_directory(dir_ / "dir.json");
  EXPECT_FALSE(agent_config_write(AgentConfigFormat::JsonMcpServers, dir_ / "dir.json", kEntry));

  // Larger than 64 MiB: not read at all.
  const fs::path big = dir_ / "big.json";
  { std::ofstream(big) << "{}"; }
  // The size becomes 67,108,864 + 1 bytes, one past the limit. The stream above lives in a block
  // of its own, so its two bytes are written out before the file is extended.
  fs::resize_file(big, (64u << 20) + 1);
  r = agent_config_write(AgentConfigFormat::JsonMcpServers, big, kEntry);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("파일이 너무 커요"), std::string::npos) << r.error();
  // The size stands in for the content, as reading the whole file back would add little.
  EXPECT_EQ(fs::file_size(big), (64u << 20) + 1);
}

TEST_F(AgentConfigTest, RemovingFromAMissingFileWritesNothing) {
  for (auto format : {AgentConfigFormat::JsonMcpServers, AgentConfigFormat::TomlMcpServers}) {
    EXPECT_TRUE(agent_config_write(format, dir_ / "no" / "config.toml", std::nullopt));
    // An add creates missing parent folders, as JsonAddToMissingFile shows. A removal has to
    // return before that step.
    EXPECT_FALSE(fs::exists(dir_ / "no"));
  }
}

TEST_F(AgentConfigTest, LinkedFileEditedAtItsTarget) {
  fs::create_directory(dir_ / "dotfiles");
  const fs::path real = write("dotfiles/mcp.json", "{}");
  ::chmod(real.c_str(), 0640);
  fs::create_directory(dir_ / ".cursor");
  const fs::path link = dir_ / ".cursor" / "mcp.json";
  // A relative link target is resolved from the folder of the link, here ".cursor", and not from
  // the current folder of the process.
  fs::create_symlink("../dotfiles/mcp.json", link);
  ASSERT_TRUE(agent_config_write(AgentConfigFormat::JsonMcpServersStdio, link, kEntry));
  // Renaming a new file over the link's own path would turn the link into a regular file and leave
  // the target with its old text. The path has to be resolved first and the target replaced.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../dotfiles/mcp.json");
  EXPECT_NE(slurp(real).find("\"plimo\""), std::string::npos);
  EXPECT_EQ(mode_of(real), 0640u);
  // The backup goes next to the real file, under the real file's name, so the folder with the link
  // stays as it was.
  EXPECT_EQ(slurp(dir_ / "dotfiles" / "mcp.json.plimo.bak"), "{}");
  EXPECT_EQ(names_in(dir_ / ".cursor"), std::vector<std::string>{"mcp.json"});
}

TEST_F(AgentConfigTest, PlantedTempAndBackupNamesAreNotFollowed) {
  const fs::path victim = write("victim", "keep");
  const fs::path f = write("mcp.json", "{}");
  // Both links point at "victim". Opening either name for writing in the usual way would follow
  // the link and overwrite that file.
  fs::create_symlink(victim, dir_ / "mcp.plimo.tmp");
  fs::create_symlink(victim, dir_ / "mcp.json.plimo.bak");
  ASSERT_TRUE(agent_config_write(AgentConfigFormat::JsonMcpServers, f, kEntry));
  EXPECT_EQ(slurp(victim), "keep");
  // The planted link has to be replaced by a regular file that holds the old text.
  EXPECT_FALSE(fs::is_symlink(dir_ / "mcp.json.plimo.bak"));
  EXPECT_EQ(slurp(dir_ / "mcp.json.plimo.bak"), "{}");
  // The planted "mcp.plimo.tmp" may still be there, but another name ending in ".tmp" would be a
  // leftover of the edit.
  for (const auto& name : names_in(dir_)) EXPECT_FALSE(name.ends_with(".tmp") && name != "mcp.plimo.tmp") << name;
}

TEST_F(AgentConfigTest, FolderThatCannotBeMade) {
  write("file", "x");
  // "file" is a regular file, so no folder can be created below it, whatever the permissions are.
  const fs::path f = dir_ / "file" / "sub" / "mcp.json";
  auto r = agent_config_write(AgentConfigFormat::JsonMcpServers, f, kEntry);
  ASSERT_FALSE(r);
  // The error names the folder that could not be created and not the configuration file.
  EXPECT_EQ(r.error().rfind((dir_ / "file" / "sub").string() + "을(를) 만들지 못했어요: ", 0), 0u) << r.error();
}

// ---- TOML -------------------------------------------------------------------------------------

std::string toml_block() {
  // Strings take single quotes where they can; the data path contains single quotes itself and so
  // takes double ones. The block ends with one line break, and the expected layouts add the blank
  // lines around it themselves.
  return "[mcp_servers.plimo]\ncommand = '/opt/plimo/bin/plimo'\nargs = ['--data-dir', \"/srv/d 'x'\", 'mcp']\n";
}

TEST_F(AgentConfigTest, TomlExactLayouts) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
    std::string back;  // after removing the entry again: the file as it was, but for what the adding replaced
  };
  // This [mcp_servers] header has no keys of its own and is implied by [mcp_servers.other], so the
  // add drops it but keeps its comment. Removing the entry brings the header back.
  const std::string bare = "[mcp_servers]\n# servers\n\n[mcp_servers.other]\ncommand = \"a\"\n\n[z]\nq = 1\n";
  const std::string commented = "# my codex\nmodel = \"o3\"  # fast\n\n[profiles.x]\nk = 1\n";
  // Here the header owns keys and has to stay. Inside the list, "[1]," and the quoted
  // "[mcp_servers.plimo]" start lines the way a table header might, so a search that looks at
  // single lines would cut the file in the wrong place.
  const std::string keyed = "[mcp_servers]\nx = { command = \"y\" }\nlist = [\n  [1],\n  \"[mcp_servers.plimo]\",\n]\n";
  // In the last case the dotted keys stood above "k = 2", yet the block goes to the end. In TOML,
  // keys that follow a table header belong to that table, so a block in the old place would
  // swallow k. Removal there does not restore the user's replaced keys, as "back" shows.
  const Case cases[] = {
      {"empty", "", toml_block(), ""},
      {"comments and tables kept", commented, commented + "\n" + toml_block(), commented},
      // Taken out again, the file is given back as its backup holds it, byte for byte.
      {"no final line break", "model = 'o3'", "model = 'o3'\n\n" + toml_block(), "model = 'o3'"},
      {"bare header dropped, after the last server", bare,
       "# servers\n\n[mcp_servers.other]\ncommand = \"a\"\n\n" + toml_block() + "\n[z]\nq = 1\n", bare},
      {"replaced in place with its sub-table",
       "a = 1\n[mcp_servers.plimo]\ncommand = \"old\"\nargs = []\n[mcp_servers.plimo.env]\nA = \"1\"\n\n[z]\nq = 1\n",
       "a = 1\n" + toml_block() + "\n[z]\nq = 1\n", "a = 1\n\n[z]\nq = 1\n"},
      {"header with keys of its own stays, value lines that look like headers are values", keyed,
       keyed + "\n" + toml_block(), keyed},
      {"dotted keys replaced", "mcp_servers.plimo.command = \"old\"\nmcp_servers.plimo.args = []\nk = 2\n",
       "k = 2\n\n" + toml_block(), "k = 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path f = write("config.toml", c.before);
    ASSERT_TRUE(agent_config_write(AgentConfigFormat::TomlMcpServers, f, kEntry));
    EXPECT_EQ(slurp(f), c.after);
    json::Value read = python_read(f, "mcp_servers");
    const json::Object* entry = read.if_object()->find("entry")->if_object();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(*entry->find("command"), json::Value(kEntry.command));
    // The expected array is built from kEntry.args, so the check covers the number of arguments
    // and their order.
    EXPECT_EQ(*entry->find("args"), json::Value(json::Array(kEntry.args.begin(), kEntry.args.end())));
    // Exactly command and args: this catches an "env" sub-table that survived the replacement, and
    // a "type" member, which belongs to the stdio JSON formats.
    EXPECT_EQ(entry->size(), 2u);
    ASSERT_TRUE(agent_config_write(AgentConfigFormat::TomlMcpServers, f, std::nullopt));
    EXPECT_EQ(slurp(f), c.back);
  }
}

// tomlkit removes the entry from the original and from the edited file; what is left must be the
// same text, line for line (blank lines and the implicit [mcp_servers] header aside).
TEST_F(AgentConfigTest, TomlUntouchedTextAsAnOutsideEditorSeesIt) {
  // The first text has no entry of ours and mixes comments, a multi-line array and arrays of
  // tables. The second already has one, at the very top. The third hides a line that looks like a
  // header inside a multi-line string.
  const std::vector<std::string> originals = {
      "# Codex\nmodel = \"gpt\"   # the model\napproval_policy = 'never'\n\n[profiles.deep]\nmodel = \"o3\"\n"
      "reasoning = { effort = \"high\" }   # inline\n\n[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\n  \"-y\",  "
      "# keep\n  'docs-server',\n]\nenv = { TOKEN = \"t\" }\n\n[[tools]]\nname = \"a\"\n\n[[tools]]\nname = \"b\"\n",
      "[mcp_servers.plimo]\ncommand = 'C:\\old'\nargs = [\"mcp\"]\n\n[mcp_servers.x]\ncommand = \"x\"\n\n[shell]\n"
      "inherit = \"all\"\n",
      "title = \"\"\"\nmulti\n[not.a.table]\n\"\"\"\n[a.b.c]\nd = 1979-05-27T07:32:00Z\n",
  };
  for (const std::string& original : originals) {
    SCOPED_TRACE(original);
    const fs::path before = write("before.toml", original);
    const fs::path f = write("config.toml", original);
    ASSERT_TRUE(agent_config_write(AgentConfigFormat::TomlMcpServers, f, kEntry));
    // Each file is passed through the helper's "strip" command first, so the edited file and the
    // original are compared without the entry.
    auto lines = [&](const fs::path& p) {
      std::vector<std::string> out;
      std::istringstream in(oracle({"strip", p.string()}, dir_));
      for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l != "[mcp_servers]") out.push_back(l);
      }
      return out;
    };
    EXPECT_EQ(lines(f), lines(before));
    json::Value read_after = python_read(f, "mcp_servers");
    json::Value read_before = python_read(before, "mcp_servers");
    // The line comparison ignores blank lines and the container header. Comparing the parsed
    // values as well catches a change of meaning that this filter would hide.
    EXPECT_EQ(*read_after.if_object()->find("rest"), *read_before.if_object()->find("rest"));
    // Removing it again leaves what tomlkit leaves.
    ASSERT_TRUE(agent_config_write(AgentConfigFormat::TomlMcpServers, f, std::nullopt));
    EXPECT_EQ(lines(f), lines(before));
    // The helper reports a missing entry as null, so find still returns a member that can be
    // dereferenced.
    EXPECT_TRUE(python_read(f, "mcp_servers").if_object()->find("entry")->is_null());
  }
}

TEST_F(AgentConfigTest, TomlFailures) {
  // A TOML inline table is closed once written, and a later [mcp_servers.plimo] header may not
  // extend it, so the add is refused. The removal below succeeds because the inline table holds no
  // "plimo".
  const std::string inline_servers = "mcp_servers = { other = { command = \"x\" } }\n";
  const fs::path f = write("config.toml", inline_servers);
  auto r = agent_config_write(AgentConfigFormat::TomlMcpServers, f, kEntry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "config.toml의 mcp_servers가 표가 아니에요");
  EXPECT_TRUE(agent_config_write(AgentConfigFormat::TomlMcpServers, f, std::nullopt));
  EXPECT_EQ(slurp(f), inline_servers);
  // The double brackets make mcp_servers an array of tables, which is no place for a named entry
  // either.
  write("config.toml", "[[mcp_servers]]\ncommand = \"x\"\n");
  EXPECT_EQ(agent_config_write(AgentConfigFormat::TomlMcpServers, f, kEntry).error(),
            "config.toml의 mcp_servers가 표가 아니에요");

  // A key without a value is a syntax error, so this fails while reading, with a message that
  // starts with the path, unlike the two refusals above.
  write("config.toml", "model = \n");
  r = agent_config_write(AgentConfigFormat::TomlMcpServers, f, kEntry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind(f.string() + "을(를) 읽지 못했어요: ", 0), 0u) << r.error();
  EXPECT_EQ(slurp(f), "model = \n");
  // None of the calls in this test changed the file, so no backup may exist.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"config.toml"});
}

TEST(AgentTomlString, Quoting) {
  // Single quotes make a TOML literal string, in which nothing is escaped, so they serve as long
  // as the text allows it.
  EXPECT_EQ(agent_toml_string("/a b"), "'/a b'");
  // A literal string cannot contain an apostrophe, which forces the double-quoted form.
  EXPECT_EQ(agent_toml_string("it's"), "\"it's\"");
  // In the double-quoted form the quote and the backslash need a backslash in front, while the
  // apostrophe stays as it is.
  EXPECT_EQ(agent_toml_string("a\"b\\c'"), "\"a\\\"b\\\\c'\"");
  EXPECT_EQ(agent_toml_string("a\nb\x01"), "\"a\\nb\\u0001\"");
  // Text outside ASCII needs no escape and keeps the single-quoted form.
  EXPECT_EQ(agent_toml_string("홈"), "'홈'");
}

}  // namespace
