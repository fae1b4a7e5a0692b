#include "plimo/app/services/agents/config_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/platform/files.hpp"
#include "plimo/platform/process.hpp"

namespace plimo::app {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr int kMaxLinkHops = 40;
constexpr mode_t kNewFileMode = 0644;

std::string syntax_error(const fs::path& f) {
  return f.string() + "에 주석이나 문법 오류가 있어서 자동으로 고칠 수 없어요. 아래 내용을 직접 넣어 주세요.";
}

// The name without its extension (the part after the last full stop, unless that is the first
// character).
std::string stem_of(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Where a linked configuration really lies: the edit replaces that file and keeps the link.
fs::path link_target(const fs::path& path) {
  fs::path p = path;
  for (int i = 0; i < kMaxLinkHops; ++i) {
    std::error_code ec;
    if (!fs::is_symlink(p, ec)) return p;
    fs::path t = fs::read_symlink(p, ec);
    if (ec) return p;
    p = t.is_absolute() ? t : p.parent_path() / t;
  }
  return p;
}

// Writes the text to a new file of a unique name beside `target` with that mode, then renames
// it over `target`. A failed rename takes the temporary file away again.
std::error_code replace_file(const fs::path& target, std::string_view text, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  fs::path temp;
  platform::UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    temp = target.parent_path() / (stem_of(target) + ".plimo." + std::to_string(::getpid()) + "." +
                                   std::to_string(counter.fetch_add(1)) + ".tmp");
    auto made = platform::create_new_file(temp, 0600);
    if (made) {
      fd = std::move(*made);
      break;
    }
    if (made.error() != std::errc::file_exists || attempt > 100) return made.error();
  }
  std::error_code ec = platform::write_all(fd.get(), text);
  if (!ec && ::fchmod(fd.get(), mode) != 0) ec = std::error_code(errno, std::system_category());
  if (!ec && ::fsync(fd.get()) != 0) ec = std::error_code(errno, std::system_category());
  if (auto closed = fd.close(); !ec) ec = closed;
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return ec;
}

// ---- TOML ------------------------------------------------------------------------------------

struct Line {
  std::size_t begin = 0;  // byte offset
  std::size_t end = 0;    // after the line break (if any)
  std::string_view text;  // without the line break
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    const std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
    std::string_view t = text.substr(at, stop - at);
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    out.push_back({at, nl == std::string_view::npos ? text.size() : nl + 1, t});
    at = out.back().end;
  }
  return out;
}

std::string_view ltrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Lines that continue a value begun on an earlier line (multi-line arrays, strings, inline
// tables): they can look like headers or keys but are not.
void mark_continuations(const toml::node& node, std::vector<bool>& inside) {
  // Tables with a header of their own (and arrays of them) span their sub-tables: only their
  // values continue across lines.
  const auto* table = node.as_table();
  const auto* array = node.as_array();
  const bool headed =
      (table != nullptr && !table->is_inline()) ||
      (array != nullptr && !array->empty() && array->is_array_of_tables() && !array->front().as_table()->is_inline());
  if (!headed) {
    const auto& src = node.source();
    for (auto l = src.begin.line + 1; l <= src.end.line && l <= inside.size(); ++l) inside[l - 1] = true;
  }
  if (const auto* t = table) {
    for (auto&& [k, v] : *t) mark_continuations(v, inside);
  } else if (const auto* a = node.as_array()) {
    for (const auto& v : *a) mark_continuations(v, inside);
  }
}

// A dotted key (bare, "basic" or 'literal' parts) up to `stop`; none when it is not one.
std::optional<std::vector<std::string>> key_path(std::string_view s, char stop, std::size_t& used) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  while (true) {
    skip();
    if (i >= s.size()) return std::nullopt;
    std::string part;
    if (s[i] == '"' || s[i] == '\'') {
      const char q = s[i++];
      while (i < s.size() && s[i] != q) {
        if (q == '"' && s[i] == '\\' && i + 1 < s.size()) {
          part += s[i + 1] == 'n' ? '\n' : s[i + 1] == 't' ? '\t' : s[i + 1];
          i += 2;
          continue;
        }
        part += s[i++];
      }
      if (i >= s.size()) return std::nullopt;
      ++i;
    } else {
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '-')) {
        part += s[i++];
      }
      if (part.empty()) return std::nullopt;
    }
    out.push_back(std::move(part));
    skip();
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == stop) {
      used = i;
      return out;
    }
    return std::nullopt;
  }
}

bool starts_with_path(const std::vector<std::string>& path, std::initializer_list<std::string_view> prefix) {
  if (path.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (std::string_view p : prefix) {
    if (path[i++] != p) return false;
  }
  return true;
}

struct Section {
  std::size_t header = 0;  // line index of the header; lines.size() for the root
  std::vector<std::string> path;
  bool array = false;
  std::size_t first = 0;        // first line after the header
  std::size_t content_end = 0;  // one past the last line that is no blank and no comment
  std::size_t end = 0;          // one past the section's last line
};

std::string toml_entry_text(const AgentServerEntry& entry) {
  std::string out = "[mcp_servers.plimo]\ncommand = " + agent_toml_string(entry.command) + "\nargs = [";
  for (std::size_t i = 0; i < entry.args.size(); ++i) {
    if (i > 0) out += ", ";
    out += agent_toml_string(entry.args[i]);
  }
  out += "]\n";
  return out;
}

// The document without its "plimo" server, for comparing what an edit left alone.
void drop_plimo(toml::table& doc) {
  if (auto* m = doc["mcp_servers"].as_table()) {
    m->erase("plimo");
    if (m->empty()) doc.erase("mcp_servers");
  }
}

std::string toml_error_text(const toml::parse_error& e) {
  return std::string(e.description()) + " (" + std::to_string(e.source().begin.line) + "행 " +
         std::to_string(e.source().begin.column) + "열)";
}

}  // namespace

std::string agent_toml_string(std::string_view s) {
  bool literal = s.find('\'') == std::string_view::npos;
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) literal = false;
  }
  if (literal) return "'" + std::string(s) + "'";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

base::Result<std::string, std::string> agent_toml_edit(std::string_view text, std::string_view file_name,
                                                       const std::optional<AgentServerEntry>& entry) {
  const std::string read_failed = std::string(file_name) + "을(를) 읽지 못했어요: ";
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return base::unexpected(read_failed + toml_error_text(e));
  }
  toml::node* mcp = doc.get("mcp_servers");
  const bool mcp_table = mcp != nullptr && mcp->is_table() && !mcp->as_table()->is_inline();
  if (mcp != nullptr && !mcp_table) {
    if (entry) return base::unexpected(std::string("config.toml의 mcp_servers가 표가 아니에요"));
    return std::string(text);
  }
  if (!entry && (mcp == nullptr || !mcp->as_table()->contains("plimo"))) return std::string(text);

  const std::vector<Line> lines = split_lines(text);
  std::vector<bool> inside(lines.size(), false);
  mark_continuations(doc, inside);

  // Sections by header line; the root first.
  std::vector<Section> sections(1);
  sections[0].header = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = ltrim(lines[i].text);
    if (inside[i] || t.empty() || t.front() != '[') continue;
    Section s;
    s.header = i;
    s.array = t.starts_with("[[");
    std::size_t used = 0;
    std::string_view inner = t.substr(s.array ? 2 : 1);
    if (auto p = key_path(inner, ']', used)) s.path = std::move(*p);
    s.first = i + 1;
    sections.push_back(std::move(s));
  }
  for (std::size_t k = 0; k < sections.size(); ++k) {
    Section& s = sections[k];
    s.end = k + 1 < sections.size() ? sections[k + 1].header : lines.size();
    s.content_end = s.first;
    for (std::size_t i = s.first; i < s.end; ++i) {
      std::string_view t = ltrim(lines[i].text);
      if (inside[i] || (!t.empty() && t.front() != '#')) s.content_end = i + 1;
    }
  }

  std::vector<bool> drop(lines.size(), false);
  std::optional<std::size_t> in_place;     // where an old [mcp_servers.plimo] table stood
  std::optional<std::size_t> after_mcp;    // after the last mcp_servers table's content
  std::optional<std::size_t> bare_header;  // a [mcp_servers] header with no keys of its own
  for (const Section& s : sections) {
    if (s.header < lines.size() && starts_with_path(s.path, {"mcp_servers", "plimo"})) {
      if (!in_place) in_place = s.header;
      for (std::size_t i = s.header; i < s.content_end; ++i) drop[i] = true;
      continue;
    }
    if (s.header < lines.size() && !s.array && starts_with_path(s.path, {"mcp_servers"})) {
      after_mcp = s.content_end;
    }
    bool own_keys = false;
    for (std::size_t i = s.first; i < s.end; ++i) {
      std::string_view t = ltrim(lines[i].text);
      if (inside[i] || t.empty() || t.front() == '#') continue;
      std::size_t used = 0;
      auto key = key_path(t, '=', used);
      std::vector<std::string> full = s.array ? std::vector<std::string>{} : s.path;
      if (key) full.insert(full.end(), key->begin(), key->end());
      if (key && !s.array && starts_with_path(full, {"mcp_servers", "plimo"})) {
        drop[i] = true;
        for (std::size_t j = i + 1; j < s.end && inside[j]; ++j) drop[j] = true;
      } else {
        own_keys = true;
      }
    }
    if (entry && s.header < lines.size() && !s.array && s.path == std::vector<std::string>{"mcp_servers"} &&
        !own_keys) {
      bare_header = s.header;
    }
  }
  if (bare_header) drop[*bare_header] = true;

  std::string out;
  out.reserve(text.size() + 256);
  std::optional<std::size_t> insert_at;
  bool blank_before = false;
  if (entry) {
    if (in_place) {
      insert_at = *in_place;
    } else if (after_mcp) {
      insert_at = *after_mcp;
      blank_before = true;
    } else {
      insert_at = lines.size();
      blank_before = true;
    }
  }
  for (std::size_t i = 0; i <= lines.size(); ++i) {
    if (insert_at && *insert_at == i) {
      if (!out.empty() && out.back() != '\n') out += '\n';
      if (blank_before && !out.empty() && !out.ends_with("\n\n")) out += '\n';
      out += toml_entry_text(*entry);
    }
    if (i < lines.size() && !drop[i]) out.append(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
  }

  // The edit must leave every other value as it was and hold exactly the entry.
  try {
    toml::table after = toml::parse(out);
    bool fits = true;
    if (entry) {
      const auto* cmd = after["mcp_servers"]["plimo"]["command"].as_string();
      const auto* args = after["mcp_servers"]["plimo"]["args"].as_array();
      fits = cmd != nullptr && cmd->get() == entry->command && args != nullptr && args->size() == entry->args.size();
      for (std::size_t i = 0; fits && i < entry->args.size(); ++i) {
        const auto* a = args->get(i)->as_string();
        fits = a != nullptr && a->get() == entry->args[i];
      }
      fits = fits && after["mcp_servers"]["plimo"].as_table()->size() == 2;
    } else {
      fits = !after["mcp_servers"]["plimo"];
    }
    // An empty mcp_servers is the same as none: it comes and goes with an implicit table.
    drop_plimo(doc);
    drop_plimo(after);
    if (!fits || !(doc == after))
      return base::unexpected(std::string(file_name) +
                              "을(를) 자동으로 고치지 못했어요. 아래 내용을 직접 넣어 주세요.");
  } catch (const toml::parse_error&) {
    return base::unexpected(std::string(file_name) + "을(를) 자동으로 고치지 못했어요. 아래 내용을 직접 넣어 주세요.");
  }
  return out;
}

// ---- JSON and the write ----------------------------------------------------------------------

json::Value agent_server_json(AgentConfigFormat format, std::string_view command,
                              const std::vector<std::string>& args) {
  json::Object o;
  if (format == AgentConfigFormat::JsonMcpServersStdio || format == AgentConfigFormat::JsonServersStdio) {
    o.insert_or_assign("type", "stdio");
  }
  o.insert_or_assign("command", command);
  json::Array a;
  a.reserve(args.size());
  for (const auto& s : args) a.emplace_back(s);
  o.insert_or_assign("args", std::move(a));
  return json::Value(std::move(o));
}

std::string_view agent_container_key(AgentConfigFormat format) {
  switch (format) {
    case AgentConfigFormat::JsonServersStdio:
      return "servers";
    case AgentConfigFormat::JsonContextServers:
      return "context_servers";
    case AgentConfigFormat::TomlMcpServers:
      return "mcp_servers";
    default:
      return "mcpServers";
  }
}

base::Result<std::optional<std::string>, std::string> agent_config_read(const fs::path& path) {
  auto text = platform::read_regular_file(path, kAgentConfigMaxBytes);
  if (!text) {
    // A path through a file that is no folder cannot exist either.
    if (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory) {
      return std::optional<std::string>();
    }
    return base::unexpected(path.string() + "을(를) 읽지 못했어요: " + text.error().message());
  }
  if (!base::utf8_valid(*text)) {
    return base::unexpected(path.string() + "을(를) 읽지 못했어요: UTF-8 텍스트가 아니에요");
  }
  return std::optional<std::string>(std::move(*text));
}

base::Status<std::string> agent_config_write(AgentConfigFormat format, const fs::path& path,
                                             const std::optional<AgentServerEntry>& entry) {
  const fs::path target = link_target(path);
  auto read = agent_config_read(target);
  if (!read) return base::unexpected(std::move(read.error()));
  // Nothing to take out of a file that is not there.
  if (!*read && !entry) return base::Ok{};
  const std::string old = read->value_or(std::string());

  std::string next;
  if (format == AgentConfigFormat::TomlMcpServers) {
    auto edited = agent_toml_edit(old, path.string(), entry);
    if (!edited) return base::unexpected(std::move(edited.error()));
    next = std::move(*edited);
  } else {
    json::Value doc{json::Object{}};
    if (std::string_view trimmed = base::unicode::trim(old); !trimmed.empty()) {
      auto parsed = json::parse(trimmed);
      if (!parsed || !parsed->is_object()) return base::unexpected(syntax_error(path));
      doc = std::move(*parsed);
    }
    json::Object& top = *doc.if_object();
    const std::string_view key = agent_container_key(format);
    json::Value* container = top.find(key);
    if (entry) {
      if (container == nullptr) container = &top.insert_or_assign(std::string(key), json::Object{});
      if (!container->is_object()) return base::unexpected(syntax_error(path));
      container->if_object()->insert_or_assign(std::string(kAgentServerName),
                                               agent_server_json(format, entry->command, entry->args));
    } else if (container != nullptr && container->is_object()) {
      container->if_object()->erase(kAgentServerName);
    }
    next = json::to_pretty(doc);
    next += '\n';
  }
  if (*read && next == old) return base::Ok{};

  const fs::path folder = target.parent_path();
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) return base::unexpected(folder.string() + "을(를) 만들지 못했어요: " + ec.message());

  mode_t mode = kNewFileMode;
  if (struct stat st{}; *read && ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (*read) {
    // The backup is best effort: its failure does not stop the edit.
    (void)replace_file(target.parent_path() / (target.filename().string() + ".plimo.bak"), old, mode);
  }
  if (auto failed = replace_file(target, next, mode)) {
    return base::unexpected(path.string() + "을(를) 쓰지 못했어요: " + failed.message());
  }
  return base::Ok{};
}

}  // namespace plimo::app
