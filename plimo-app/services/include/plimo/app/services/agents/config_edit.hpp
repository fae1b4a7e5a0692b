#pragma once
// Adds the program's MCP server entry "plimo" to one code agent's configuration file, or removes
// it, keeping everything else the file holds. JSON files are rewritten as pretty JSON in their
// own key order; Codex's TOML is edited as text, so comments, blank lines and quoting of
// everything else stay byte for byte. A change is written to a temporary file of a unique name
// with the original's mode and owner and renamed over the file (a linked file is changed at its
// target, the link stays); the replaced text goes to "<file>.plimo.bak". A read-only file is
// refused. Nothing is written when the text would not change, or when the entry is removed from
// a file that does not exist. Removing the entry takes along what adding it brought (a container
// left empty, the blank line before the TOML table, the file itself when adding made it and it
// holds nothing else, the folders adding made for it once they are empty), so the file comes back
// as it was. A file that adding made and that holds only the entry gets no backup.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/services/agents/catalogue.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app {

// The command an agent runs to start this program's MCP server.
struct AgentServerEntry {
  std::string command;
  std::vector<std::string> args;
  bool operator==(const AgentServerEntry&) const = default;
};

// The name of the entry in every file.
inline constexpr std::string_view kAgentServerName = "plimo";
// How a refusal that asks for the entry by hand ends; the entry to put in follows it.
inline constexpr std::string_view kAgentAddByHand = "아래 내용을 직접 넣어 주세요.";
// A configuration file larger than this is not read.
inline constexpr std::uint64_t kAgentConfigMaxBytes = 64u << 20;

// {"type": "stdio",} "command", "args" as the format keeps them.
base::json::Value agent_server_json(AgentConfigFormat format, std::string_view command,
                                    const std::vector<std::string>& args);
// The top-level key that holds the servers of a JSON format.
std::string_view agent_container_key(AgentConfigFormat format);

// With an entry: adds or replaces "plimo"; without: removes it. True when the file changed (or,
// made by adding the entry and holding nothing else, went away); false when there was nothing
// to do. Errors are Korean texts.
base::Result<bool, std::string> agent_config_write(AgentConfigFormat format, const std::filesystem::path& path,
                                                   const std::optional<AgentServerEntry>& entry);

// The text of a configuration file as the edit reads it: none when it does not exist, an error
// text when it exists but cannot be read as UTF-8 text (or is not a regular file, or too large).
base::Result<std::optional<std::string>, std::string> agent_config_read(const std::filesystem::path& path);

// The TOML edit on its own: the text with [mcp_servers.plimo] set to the entry or removed.
base::Result<std::string, std::string> agent_toml_edit(std::string_view text, std::string_view file_name,
                                                       const std::optional<AgentServerEntry>& entry);

// A TOML string of the text: single-quoted when it holds no single quote or control character,
// else double-quoted with escapes.
std::string agent_toml_string(std::string_view s);

}  // namespace plimo::app
