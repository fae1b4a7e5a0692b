/*
 * Ties each supported agent to the configuration file it reads and judges whether that agent is
 * installed. The id of a table row drives it: place() turns the id into a base folder and a
 * relative file, agent_config_paths() joins the two, and agent_config_targets() narrows the result
 * to the files an edit should touch. Base folders are read from the environment on each call, so
 * nothing is cached. When no base folder can be found, the path functions return an error.
 */
#include "plimo/app/services/agents/catalogue.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace plimo::app {
namespace fs = std::filesystem;

namespace {

using enum AgentConfigFormat;
using enum AgentRoad;

// The ids are matched as literal strings in place() and agent_detect_installed(), so renaming one
// here means changing it there too. The row order is also the order of ids in the error text of
// agent_from_name().
constexpr std::array<AgentKind, 9> kAgents = {{
    {"claude-code", "Claude Code", "새로 여는 Claude Code 세션부터 plimo 도구를 쓸 수 있어요.", JsonMcpServersStdio,
     ClaudeCli, false},
    {"claude-desktop", "Claude Desktop", "Claude Desktop을 완전히 종료했다가 다시 켜 주세요.", JsonMcpServers,
     ConfigFile, true},
    {"codex", "Codex", "Codex를 다시 시작하면 plimo 도구가 보여요.", TomlMcpServers, ConfigFile, false},
    {"cursor", "Cursor", "Cursor 설정 > MCP에서 plimo이 켜져 있는지 확인해 주세요.", JsonMcpServersStdio, ConfigFile,
     false},
    {"vscode", "VS Code", "Copilot 채팅을 에이전트 모드로 바꾸면 도구 목록에 plimo이 보여요.", JsonServersStdio,
     CodeCli, false},
    {"windsurf", "Windsurf", "Windsurf의 MCP 목록에서 새로 고침을 눌러 주세요.", JsonMcpServers, ConfigFile, false},
    {"gemini", "Gemini CLI", "Gemini CLI를 다시 시작하고 /mcp로 확인해 주세요.", JsonMcpServers, ConfigFile, false},
    {"zed", "Zed", "Zed 설정 > AI > MCP Servers에서 plimo 옆 점이 초록색이면 켜진 거예요.", JsonContextServers,
     ConfigFile, false},
    {"lmstudio", "LM Studio", "LM Studio의 Program 탭에서 plimo을 켜 주세요.", JsonMcpServers, ConfigFile, false},
}};

// A relative or empty value counts as unset, so callers move on to their default and no path
// depends on the current folder.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Follows links: a link to a file counts, a dangling one does not. Whatever exists and is no
// folder passes, and a failed lookup reads as absent.
bool is_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

base::Result<fs::path, std::string> home() {
  auto h = agent_home_dir();
  if (!h) return base::unexpected(std::string(kAgentNoHome));
  return *h;
}

base::Result<fs::path, std::string> app_data() {
  auto d = agent_app_data_dir();
  if (!d) return base::unexpected(std::string(kAgentNoHome));
  return *d;
}

// The folder an agent's files live in and the file under it.
struct Place {
  base::Result<fs::path, std::string> folder;
  // Must stay relative: joining an absolute path with operator/ would discard the folder.
  fs::path file;
};

Place place(const AgentKind& k) {
  if (k.id == "claude-code") return {home(), ".claude.json"};
  if (k.id == "claude-desktop") return {app_data(), "Claude/claude_desktop_config.json"};
  if (k.id == "codex") {
    auto c = codex_home_dir();
    if (!c) return {base::unexpected(std::string(kAgentNoHome)), {}};
    return {*c, "config.toml"};
  }
  if (k.id == "cursor") return {home(), ".cursor/mcp.json"};
  if (k.id == "vscode") return {app_data(), "Code/User/mcp.json"};
  if (k.id == "windsurf") return {home(), ".codeium/windsurf/mcp_config.json"};
  if (k.id == "gemini") return {home(), ".gemini/settings.json"};
  if (k.id == "zed") return {app_data(), "zed/settings.json"};
  // "lmstudio" has no test of its own and lands here, as would a new id without a branch above.
  return {home(), ".lmstudio/mcp.json"};
}

}  // namespace

std::span<const AgentKind> agent_catalogue() { return kAgents; }

// The match is exact and case-sensitive. The pointer refers to the constant table, so it stays
// valid and must not be freed.
base::Result<const AgentKind*, std::string> agent_from_name(std::string_view id) {
  for (const AgentKind& k : kAgents) {
    if (k.id == id) return &k;
  }
  std::string ids;
  for (const AgentKind& k : kAgents) {
    if (!ids.empty()) ids += ", ";
    ids += k.id;
  }
  return base::unexpected("모르는 에이전트예요: " + std::string(id) + " (가능: " + ids + ")");
}

std::optional<fs::path> agent_home_dir() { return absolute_env("HOME"); }

// With XDG_CONFIG_HOME=/x the base is /x; with it unset or relative and HOME=/home/a it is
// /home/a/.config.
std::optional<fs::path> agent_app_data_dir() {
  if (auto x = absolute_env("XDG_CONFIG_HOME")) return x;
  if (auto h = agent_home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<fs::path> codex_home_dir() {
  if (auto c = absolute_env("CODEX_HOME")) return c;
  if (auto h = agent_home_dir()) return *h / ".codex";
  return std::nullopt;
}

base::Result<std::vector<fs::path>, std::string> agent_config_paths(const AgentKind& kind) {
  Place p = place(kind);
  if (!p.folder) return base::unexpected(std::move(p.folder.error()));
  // Success always holds at least one path, which agent_config_targets() relies on when it calls
  // front().
  return std::vector<fs::path>{*p.folder / p.file};
}

bool agent_detect_installed(const AgentKind& kind) {
  const std::string_view tool = kind.id == "claude-code" ? "claude"
                                : kind.id == "codex"     ? "codex"
                                : kind.id == "gemini"    ? "gemini"
                                                         : "";
  if (!tool.empty() && find_on_path(tool)) return true;
  if (kind.id == "claude-desktop") {
    auto paths = agent_config_paths(kind);
    if (!paths) return false;
    for (const fs::path& p : *paths) {
      if (is_folder(p.parent_path())) return true;
    }
    return false;
  }
  Place p = place(kind);
  if (!p.folder) return false;
  // The configuration file lies directly in the home folder, whose existence proves nothing about
  // the agent, so its own subfolder is tested.
  if (kind.id == "claude-code") return is_folder(*p.folder / ".claude");
  if (kind.id == "codex") return is_folder(*p.folder);
  // The folder the configuration file lies in.
  return is_folder((*p.folder / p.file).parent_path());
}

std::optional<fs::path> find_on_path(std::string_view tool) {
  const char* path = std::getenv("PATH");
  // A name with a slash is refused because it could lead out of the PATH folder it is joined to.
  if (path == nullptr || tool.empty() || tool.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Relative entries (and the empty one, the current folder) would run whatever lies where
    // the program happens to be started.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / tool;
      std::error_code ec;
      auto st = fs::status(candidate, ec);
      // Folders usually carry the execute bit too, so access() alone would accept one named like
      // the tool.
      if (!ec && fs::is_regular_file(st) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    // "/usr/bin::/bin" yields "/usr/bin", then an empty entry that is skipped, then "/bin".
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Prefers files that exist, then the first candidate whose folder exists, then the first candidate
// even though its folder is missing; agent_config_write() creates that folder.
base::Result<std::vector<fs::path>, std::string> agent_config_targets(const AgentKind& kind) {
  auto candidates = agent_config_paths(kind);
  if (!candidates) return candidates;
  std::vector<fs::path> files;
  for (const fs::path& p : *candidates) {
    if (is_file(p)) files.push_back(p);
  }
  if (!files.empty()) {
    if (!kind.write_all_existing) files.resize(1);
    return files;
  }
  for (const fs::path& p : *candidates) {
    if (is_folder(p.parent_path())) return std::vector<fs::path>{p};
  }
  return std::vector<fs::path>{candidates->front()};
}

}  // namespace plimo::app
