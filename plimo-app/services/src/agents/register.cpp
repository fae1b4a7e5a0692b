/*
 * Connects or disconnects an MCP server entry named plimo in the settings of coding agents, and
 * reports how each agent stands. The entry, a command with its arguments, is built from the data
 * folder and then handed to the agent's command line tool, or written into its configuration files
 * when no tool takes part. Status is read from the first configuration file of the agent,
 * whichever way the entry got there. Connecting and disconnecting therefore end with a fresh
 * status read, which shows what the file holds rather than what was asked for.
 */
#include "plimo/app/services/agents/register.hpp"

#include <poll.h>
#include <signal.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <array>

#include "plimo/app/common/paths.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/platform/known_folders.hpp"
#include "plimo/platform/process.hpp"

namespace plimo::app {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::string_view kLogTarget = "plimo::agents";
// What is kept of a tool's output for the error text.
constexpr std::size_t kToolOutputMax = 64u << 10;

std::vector<std::string> claude_remove() { return {"mcp", "remove", "--scope", "user", "plimo"}; }

// The bare "--" ends the options meant for claude, so what follows, such as --data-dir, reaches
// the server's command line instead of being taken as an option of claude itself.
std::vector<std::string> claude_add(const AgentServerEntry& e) {
  std::vector<std::string> out = {"mcp", "add", "--scope", "user", "--transport", "stdio", "plimo", "--", e.command};
  out.insert(out.end(), e.args.begin(), e.args.end());
  return out;
}

// The whole entry travels as one JSON argument after --add-mcp; the JSON writer does the escaping,
// so quotes or backslashes in the command path need no care here.
std::vector<std::string> code_add(const AgentServerEntry& e) {
  json::Object o;
  o.insert_or_assign("name", "plimo");
  o.insert_or_assign("type", "stdio");
  o.insert_or_assign("command", e.command);
  json::Array a(e.args.begin(), e.args.end());
  o.insert_or_assign("args", std::move(a));
  return {"--add-mcp", json::to_compact(json::Value(std::move(o)))};
}

// Tool output can hold bytes that are not UTF-8, and the size cap can cut a character in half, so
// it is made valid text before trimming.
std::string trimmed_text(std::string_view bytes) {
  const std::string text = base::utf8_lossy(bytes);
  return std::string(base::unicode::trim(text));
}

// The command "plimo" runs in the text of the agent's first configuration file; an error text
// when the file does not parse.
struct Registered {
  // Empty when there is no plimo entry or its command has an unexpected type; agent_status takes a
  // value here as "connected".
  std::optional<std::string> command;
  std::optional<std::string> error;
};

Registered registered_command(AgentConfigFormat format, const fs::path& file) {
  Registered out;
  auto read = agent_config_read(file);
  // A failed read and a read that yields no text both come back as "no command, no error", so the
  // agent shows as not connected rather than broken.
  if (!read || !*read) return out;
  const std::string& text = **read;
  if (format == AgentConfigFormat::TomlMcpServers) {
    try {
      toml::table doc = toml::parse(text);
      // Looking up a missing table or key gives an empty node here, not an exception, so the catch
      // below concerns syntax errors in the file.
      if (const auto* s = doc["mcp_servers"]["plimo"]["command"].as_string()) out.command = s->get();
    } catch (const toml::parse_error& e) {
      out.error = file.string() + "을(를) 읽지 못했어요: " + std::string(e.description()) + " (" +
                  std::to_string(e.source().begin.line) + "행 " + std::to_string(e.source().begin.column) + "열)";
    }
    return out;
  }
  std::string_view t = base::unicode::trim(text);
  // An empty or blank file is not valid JSON, yet it simply means nothing is registered, so it
  // leaves before the parser could report an error.
  if (t.empty()) return out;
  auto doc = json::parse(t);
  if (!doc) {
    out.error = file.string() + "에 주석이나 문법 오류가 있어서 자동으로 고칠 수 없어요. 아래 내용을 직접 넣어 주세요.";
    return out;
  }
  // Each step passes a null on to the next, so a missing key or a value of the wrong type at any
  // level ends as a null cmd and an empty result.
  const json::Object* top = doc->if_object();
  const json::Value* c = top != nullptr ? top->find(agent_container_key(format)) : nullptr;
  const json::Object* servers = c != nullptr ? c->if_object() : nullptr;
  const json::Value* p = servers != nullptr ? servers->find(kAgentServerName) : nullptr;
  const json::Object* plimo = p != nullptr ? p->if_object() : nullptr;
  const json::Value* cmd = plimo != nullptr ? plimo->find("command") : nullptr;
  // The command is accepted in two shapes: a plain string, or an object whose "path" member holds
  // the string.
  if (cmd != nullptr && cmd->is_string()) {
    out.command = *cmd->if_string();
  } else if (cmd != nullptr && cmd->is_object()) {
    if (const json::Value* path = cmd->if_object()->find("path"); path != nullptr && path->is_string()) {
      out.command = *path->if_string();
    }
  }
  return out;
}

// Builds the text a person can paste by hand: a shell command for the claude road, a TOML table,
// or a JSON object holding the container key and the plimo entry. The road is tested first, so a
// claude agent gets the command whatever its file format is.
std::string snippet(const AgentKind& kind, const AgentServerEntry& e) {
  if (kind.register_road == AgentRoad::ClaudeCli) {
    std::string out = "claude mcp add --scope user --transport stdio plimo -- \"" + e.command + "\"";
    for (const auto& a : e.args) out += " " + a;
    return out;
  }
  if (kind.config_format == AgentConfigFormat::TomlMcpServers) {
    std::string out = "[mcp_servers.plimo]\ncommand = " + agent_toml_string(e.command) + "\nargs = [";
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      if (i > 0) out += ", ";
      out += agent_toml_string(e.args[i]);
    }
    return out + "]";
  }
  json::Object servers;
  servers.insert_or_assign(std::string(kAgentServerName), agent_server_json(kind.config_format, e.command, e.args));
  json::Object top;
  top.insert_or_assign(std::string(agent_container_key(kind.config_format)), std::move(servers));
  return json::to_pretty(json::Value(std::move(top)));
}

// True when a file changed.
base::Result<bool, std::string> write_targets(const AgentKind& kind, const std::optional<AgentServerEntry>& entry) {
  auto targets = agent_config_targets(kind);
  if (!targets) return base::unexpected(std::move(targets.error()));
  bool changed = false;
  for (const fs::path& p : *targets) {
    auto done = agent_config_write(kind.config_format, p, entry);
    if (!done) return base::unexpected(std::move(done.error()));
    changed = changed || *done;
  }
  return changed;
}

}  // namespace

// Registering and the outdated check both use this result, so a change to how the command is
// formed makes existing registrations show as outdated. If the program's own path cannot be found,
// the bare name plimo is used.
AgentServerEntry agent_server_entry(const fs::path& data_dir) {
  AgentServerEntry e;
  auto exe = platform::executable_path();
  e.command = exe ? base::utf8_lossy(exe->string()) : std::string("plimo");
  // The agent starts the server in a folder of its own: a relative folder would name another.
  std::error_code ec;
  fs::path dir = data_dir.is_absolute() ? data_dir : fs::absolute(data_dir, ec);
  if (ec) dir = data_dir;
  dir = dir.lexically_normal();
  // Normalizing keeps a trailing slash, which leaves an empty file name: "/home/a/data/" becomes
  // "/home/a/data" here. The root folder is left as it is.
  if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
  const fs::path def = choose_data_dir(std::nullopt, data_dir_places()).data_dir;
  // The folder is named just when it differs from the default, giving {"--data-dir", dir, "mcp"}
  // against plain {"mcp"}. The subcommand must be appended afterwards, because this assignment
  // replaces the whole list.
  if (path_normalize_for_compare(dir.string()) != path_normalize_for_compare(def.string())) {
    e.args = {"--data-dir", base::utf8_lossy(dir.string())};
  }
  e.args.emplace_back("mcp");
  return e;
}

// Runs a tool to its end and turns a failed start, a timeout or an unsuccessful exit into an error
// text. Output is collected for that text alone; on success it is dropped.
base::Status<std::string> agent_cli_run(const fs::path& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout) {
  const std::string name = program.string();
  auto env = platform::current_environment();
  auto spawned = platform::Process::spawn(program, args, env);
  if (!spawned) return base::unexpected(name + "을(를) 실행하지 못했어요: " + spawned.error().message());
  // The child's input is closed at once, so a tool that asks a question meets end of file instead
  // of waiting for an answer.
  platform::Process& child = *spawned;
  (void)child.input().close();

  std::array<std::string, 2> captured;
  std::array<platform::UniqueFd*, 2> fds = {&child.output(), &child.error()};
  // One deadline covers the whole run, so a tool that keeps printing does not extend its time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  // Both streams are drained together; reading one to its end first could leave the child blocked
  // on a full pipe of the other.
  while (*fds[0] || *fds[1]) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    std::array<pollfd, 2> p{};
    int n = 0;
    // Maps a poll slot back to its stream. Once output is closed, error sits in slot 0 and
    // which[0] is 1.
    std::array<int, 2> which{};
    for (int i = 0; i < 2; ++i) {
      if (*fds[i]) {
        p[n] = {fds[i]->get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    // Taking the minimum before the cast keeps a very long timeout within int. After an
    // interrupted poll the freshly zeroed revents make the loop below skip both slots.
    const int ready =
        ::poll(p.data(), static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      // Any event leads to a read, not just POLLIN: a hang-up without data makes read return 0,
      // which closes the stream and lets the outer loop end.
      if (p[k].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      if (got > 0) {
        std::string& into = captured[which[k]];
        // Past the cap, bytes are still read but dropped, so the child can go on writing. With
        // 65000 bytes kept and 4096 read, 536 more are stored.
        if (into.size() < kToolOutputMax) into.append(buf, std::min<std::size_t>(got, kToolOutputMax - into.size()));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (void)fds[which[k]]->close();
      }
    }
  }
  if (timed_out) {
    // Its own process group: whatever it started goes with it.
    ::kill(-child.pid(), SIGKILL);
    (void)child.kill();
    (void)child.wait();
    return base::unexpected(name + " 실행이 실패했어요: " + std::to_string(timeout.count() / 1000) +
                            "초 안에 끝나지 않아서 멈췄어요");
  }
  auto status = child.wait();
  if (status && status->success()) return base::Ok{};
  // The error stream is preferred as the reason; standard output serves when the error stream
  // holds nothing but blanks.
  std::string output = trimmed_text(captured[1]);
  if (output.empty()) output = trimmed_text(captured[0]);
  return base::unexpected(name + " 실행이 실패했어요: " + output);
}

// Problems with the configuration land in the error field of the result, and the snippet is filled
// in before they can occur, so a caller can still show what to add by hand.
AgentStatus agent_status(const AgentKind& kind, const fs::path& data_dir) {
  const AgentServerEntry entry = agent_server_entry(data_dir);
  AgentStatus s;
  s.id = kind.id;
  s.name = kind.name;
  s.restart_hint = kind.restart_hint;
  s.snippet = snippet(kind, entry);
  s.installed = agent_detect_installed(kind);
  auto targets = agent_config_targets(kind);
  if (!targets) {
    s.error = std::move(targets.error());
    return s;
  }
  // Relies on a successful lookup giving at least one path. Further targets are written on
  // registering but not looked at here.
  const fs::path& first = targets->front();
  s.config_path = first.string();
  Registered r = registered_command(kind.config_format, first);
  s.error = std::move(r.error);
  s.connected = r.command.has_value();
  // The connected test guards the dereference. Commands are compared without their arguments, so
  // an entry pointing at another executable counts as outdated and one with another data folder
  // does not.
  s.outdated = s.connected && path_normalize_for_compare(*r.command) != path_normalize_for_compare(entry.command);
  return s;
}

std::vector<AgentStatus> agents_status_list(const fs::path& data_dir) {
  std::vector<AgentStatus> out;
  for (const AgentKind& k : agent_catalogue()) out.push_back(agent_status(k, data_dir));
  return out;
}

// The configuration files are the fallback for a tool that is not on the path, not for one that
// fails: an error from a tool that was found ends the call.
base::Result<AgentStatus, std::string> agent_register(std::string_view id, const fs::path& data_dir) {
  auto kind = agent_from_name(id);
  if (!kind) return base::unexpected(std::move(kind.error()));
  const AgentKind& k = **kind;
  const AgentServerEntry entry = agent_server_entry(data_dir);
  bool done = false;
  if (k.register_road == AgentRoad::ClaudeCli) {
    // The old entry is removed first so that add does not run into it. That result is ignored,
    // since on a first registration there is nothing to remove.
    if (auto claude = find_on_path("claude")) {
      (void)agent_cli_run(*claude, claude_remove());
      if (auto r = agent_cli_run(*claude, claude_add(entry)); !r) return base::unexpected(std::move(r.error()));
      done = true;
    }
  } else if (k.register_road == AgentRoad::CodeCli) {
    if (auto code = find_on_path("code")) {
      if (auto r = agent_cli_run(*code, code_add(entry)); !r) return base::unexpected(std::move(r.error()));
      done = true;
    }
  }
  if (!done) {
    if (auto r = write_targets(k, entry); !r) {
      // A file the program cannot edit is left to the person: what to put in follows the request.
      std::string error = std::move(r.error());
      // The match is on the closing words of the error, so the file writer's message must end with
      // kAgentAddByHand for the snippet to follow it.
      if (error.ends_with(kAgentAddByHand)) error += "\n" + snippet(k, entry);
      return base::unexpected(std::move(error));
    }
  }
  base::log_info(kLogTarget, std::string(k.name) + "에 Plimo MCP를 연결했어요");
  // Success here means the entry was handed over; the returned status can still carry an error
  // text from reading the file back.
  return agent_status(k, data_dir);
}

base::Result<AgentStatus, std::string> agent_unregister(std::string_view id, const fs::path& data_dir) {
  auto kind = agent_from_name(id);
  if (!kind) return base::unexpected(std::move(kind.error()));
  const AgentKind& k = **kind;
  std::optional<fs::path> claude;
  // Claude is the one road with a removal command here; for other agents, including those
  // registered through code, the entry is taken out of the files.
  if (k.register_road == AgentRoad::ClaudeCli) claude = find_on_path("claude");
  if (claude) {
    if (auto r = agent_cli_run(*claude, claude_remove()); !r) return base::unexpected(std::move(r.error()));
  } else {
    auto r = write_targets(k, std::nullopt);
    if (!r) return base::unexpected(std::move(r.error()));
    // When no target file changed there was no entry to remove, and the person is told so instead
    // of seeing a success.
    if (!*r) return base::unexpected(std::string(k.name) + "에는 Plimo가 없어서 뺄 것이 없어요.");
  }
  base::log_info(kLogTarget, std::string(k.name) + "에서 Plimo MCP를 뺐어요");
  return agent_status(k, data_dir);
}

}  // namespace plimo::app
