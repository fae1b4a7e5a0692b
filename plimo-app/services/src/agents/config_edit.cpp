#include "plimo/app/services/agents/config_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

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

// What the person does instead of the edit the program could not make.
std::string by_hand(bool adding) {
  return adding ? std::string(kAgentAddByHand) : std::string("\"plimo\" 항목을 직접 지워 주세요.");
}

std::string syntax_error(const fs::path& f, bool adding) {
  return f.string() + "에 주석이나 문법 오류가 있어서 자동으로 고칠 수 없어요. " + by_hand(adding);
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

// Marks the files and folders the program made for an agent, so that taking the entry out again
// takes away only those, and never one that was there before. A file system without such marks
// keeps everything as the person's own.
constexpr const char* kMadeMark = "user.plimo.made";

// Whether the program made the file or folder (it carries the mark). No mark, or a file system
// without marks: the person's.
bool made_by_us(const fs::path& p) {
  char mark = 0;
  return ::lgetxattr(p.c_str(), kMadeMark, &mark, 1) == 1 && mark == '1';
}

// Who a replaced file belongs to.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Writes the text to a new file of a unique name beside `target` with that mode (and owner, when
// given), then renames it over `target`. A failed rename takes the temporary file away again.
// With `mark`, the new file carries the made mark before it takes the name (best effort).
std::error_code replace_file(const fs::path& target, std::string_view text, mode_t mode,
                             std::optional<Owner> owner = std::nullopt, bool mark = false) {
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
  struct stat made {};
  if (!ec && owner && ::fstat(fd.get(), &made) == 0 && (made.st_uid != owner->uid || made.st_gid != owner->gid) &&
      ::fchown(fd.get(), owner->uid, owner->gid) != 0) {
    ec = std::error_code(errno, std::system_category());
  }
  // After the owner: a change of owner can clear mode bits.
  if (!ec && ::fchmod(fd.get(), mode) != 0) ec = std::error_code(errno, std::system_category());
  if (!ec && mark) (void)::fsetxattr(fd.get(), kMadeMark, "1", 1, 0);
  if (!ec && ::fsync(fd.get()) != 0) ec = std::error_code(errno, std::system_category());
  if (auto closed = fd.close(); !ec) ec = closed;
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return ec;
}

// Creates the folder with its missing parents and marks each one it made. A file system without
// such marks keeps the folders.
std::error_code make_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec;
  for (const fs::path& p : missing) (void)::lsetxattr(p.c_str(), kMadeMark, "1", 1, 0);
  return {};
}

// Takes away the folder and its parents while each is one the program made and is empty.
void remove_made_folders(const fs::path& folder) {
  for (fs::path p = folder; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    if (!made_by_us(p) || ::rmdir(p.c_str()) != 0) return;
  }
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
  if (!entry && in_place) {
    // The blank line an added table is set apart with goes with it.
    const std::size_t h = *in_place;
    std::size_t k = h;
    while (k < lines.size() && drop[k]) ++k;
    auto blank = [&](std::size_t i) { return !inside[i] && !drop[i] && ltrim(lines[i].text).empty(); };
    if (h > 0 && blank(h - 1) && (k == lines.size() || blank(k))) drop[h - 1] = true;
  }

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
      return base::unexpected(std::string(file_name) + "을(를) 자동으로 고치지 못했어요. " +
                              by_hand(entry.has_value()));
  } catch (const toml::parse_error&) {
    return base::unexpected(std::string(file_name) + "을(를) 자동으로 고치지 못했어요. " + by_hand(entry.has_value()));
  }
  return out;
}

// ---- JSON as text ----------------------------------------------------------------------------
//
// The edit touches only the bytes of the entry it adds, replaces or removes: numbers, duplicate
// keys, order, indentation and line ends elsewhere stay as the file had them.

namespace {

struct JsonMember {
  std::string key;              // decoded
  std::size_t key_begin = 0;    // at the key's opening quote
  std::size_t key_end = 0;      // after its closing quote
  std::size_t value_begin = 0;  // at the value's first byte
  std::size_t value_end = 0;    // after its last byte
};

struct JsonObjectSpan {
  std::size_t open = 0;   // at '{'
  std::size_t close = 0;  // at '}'
  std::vector<JsonMember> members;
};

// The members of the object that starts at `at` (after blanks); the text is known to be JSON.
std::optional<JsonObjectSpan> json_object_at(std::string_view text, std::size_t at) {
  json::TextReader r(text.substr(at));
  if (r.peek_ws() != '{') return std::nullopt;
  JsonObjectSpan out;
  out.open = at + r.offset();
  r.eat();
  bool first = true;
  for (;;) {
    const std::size_t before = at + r.offset();
    bool more = false;
    std::string_view key;
    if (!r.next_key(first, more, key)) return std::nullopt;
    if (!more) {
      out.close = at + r.offset();
      return out;
    }
    JsonMember m;
    m.key = std::string(key);
    m.key_begin = text.find('"', before);
    m.key_end = at + r.offset();
    if (!r.colon()) return std::nullopt;
    r.peek_ws();
    m.value_begin = at + r.offset();
    if (!r.skip_value()) return std::nullopt;
    m.value_end = at + r.offset();
    out.members.push_back(std::move(m));
  }
}

bool json_text_valid(std::string_view text) {
  json::TextReader r(text);
  return r.skip_value() && r.end();
}

std::size_t count_key(const JsonObjectSpan& o, std::string_view key) {
  return static_cast<std::size_t>(
      std::count_if(o.members.begin(), o.members.end(), [&](const JsonMember& m) { return m.key == key; }));
}

const JsonMember* find_key(const JsonObjectSpan& o, std::string_view key) {
  for (const JsonMember& m : o.members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// How new text is laid out beside what is there.
struct JsonLayout {
  bool pretty = true;
  std::string nl = "\n";
  std::string indent;  // of the members
  std::string unit = "  ";
  std::string colon = ": ";
  std::string comma = ", ";  // between members and elements of compact text
};

// The blanks at the start of the line that holds `at`.
std::string line_indent(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && text[i - 1] != '\n') --i;
  std::string out;
  while (i < at && (text[i] == ' ' || text[i] == '\t')) out += text[i++];
  return out;
}

// The blanks that open the first indented line of the text: the file's own indentation step.
std::string first_indent(std::string_view text) {
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    std::size_t i = nl + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i > nl + 1 && i < text.size() && text[i] != '\r' && text[i] != '\n') {
      return std::string(text.substr(nl + 1, i - nl - 1));
    }
  }
  return "  ";
}

// The text between the member before `m` (or the opening brace) and m's key.
std::string_view gap_before(std::string_view text, const JsonObjectSpan& o, std::size_t i) {
  const std::size_t delim = i > 0 ? text.find(',', o.members[i - 1].value_end) : o.open;
  return text.substr(delim + 1, o.members[i].key_begin - delim - 1);
}

JsonLayout layout_of(std::string_view text, const JsonObjectSpan& o) {
  JsonLayout l;
  if (text.find("\r\n") != std::string_view::npos) l.nl = "\r\n";
  const std::string outer = line_indent(text, o.open);
  if (o.members.empty()) {
    l.unit = first_indent(text);
    l.indent = outer + l.unit;
    return l;
  }
  const JsonMember& last = o.members.back();
  const std::string_view gap = gap_before(text, o, o.members.size() - 1);
  l.colon = std::string(text.substr(last.key_end, last.value_begin - last.key_end));
  if (gap.find('\n') == std::string_view::npos) {
    l.pretty = false;
    l.comma = "," + std::string(gap);
    if (o.members.size() == 1) l.comma = l.colon.ends_with(' ') ? ", " : ",";
    return l;
  }
  l.indent = line_indent(text, last.key_begin);
  if (l.indent.size() > outer.size() && l.indent.starts_with(outer)) l.unit = l.indent.substr(outer.size());
  return l;
}

void render_json(const json::Value& v, const JsonLayout& l, const std::string& indent, std::string& out) {
  auto open_item = [&](bool first) {
    if (!first) out += l.pretty ? "," : l.comma;
    if (l.pretty) out += l.nl + indent + l.unit;
  };
  if (const json::Object* o = v.if_object(); o != nullptr && o->size() > 0) {
    out += '{';
    bool first = true;
    for (const json::Member& m : *o) {
      open_item(first);
      first = false;
      out += json::to_compact(json::Value(m.key));
      out += l.colon;
      render_json(m.value, l, indent + l.unit, out);
    }
    if (l.pretty) out += l.nl + indent;
    out += '}';
  } else if (const json::Array* a = v.if_array(); a != nullptr && !a->empty()) {
    out += '[';
    bool first = true;
    for (const json::Value& e : *a) {
      open_item(first);
      first = false;
      render_json(e, l, indent + l.unit, out);
    }
    if (l.pretty) out += l.nl + indent;
    out += ']';
  } else {
    out += json::to_compact(v);
  }
}

// The text with the member added as the object's last.
std::string with_member(std::string_view text, const JsonObjectSpan& o, std::string_view key, const json::Value& v) {
  const JsonLayout l = layout_of(text, o);
  std::string member = json::to_compact(json::Value(std::string(key))) + l.colon;
  render_json(v, l, l.indent, member);
  std::string out;
  if (o.members.empty()) {
    // The blanks of an empty object make way for the member on a line of its own.
    out.append(text.substr(0, o.open + 1));
    out += l.nl + l.indent + member + l.nl + line_indent(text, o.open);
    out.append(text.substr(o.close));
    return out;
  }
  const JsonMember& last = o.members.back();
  out.append(text.substr(0, last.value_end));
  out += l.pretty ? "," + std::string(gap_before(text, o, o.members.size() - 1)) : l.comma;
  out += member;
  out.append(text.substr(last.value_end));
  return out;
}

std::string with_value(std::string_view text, const JsonObjectSpan& o, const JsonMember& m, const json::Value& v) {
  JsonLayout l = layout_of(text, o);
  std::string out(text.substr(0, m.value_begin));
  render_json(v, l, line_indent(text, m.key_begin), out);
  out.append(text.substr(m.value_end));
  return out;
}

// The text without the member: its key, value and one comma with the blanks beside it.
std::string without_member(std::string_view text, const JsonObjectSpan& o, std::size_t i) {
  std::string out;
  if (o.members.size() == 1) {
    out.append(text.substr(0, o.open + 1));
    out.append(text.substr(o.close));
  } else if (i + 1 < o.members.size()) {
    out.append(text.substr(0, o.members[i].key_begin));
    out.append(text.substr(o.members[i + 1].key_begin));
  } else {
    out.append(text.substr(0, o.members[i - 1].value_end));
    out.append(text.substr(o.members[i].value_end));
  }
  return out;
}

std::string duplicate_key(const fs::path& f, std::string_view key, bool adding) {
  return f.string() + "에 \"" + std::string(key) + "\" 키가 여러 번 있어서 자동으로 고칠 수 없어요. " + by_hand(adding);
}

std::string not_edited(const fs::path& f, bool adding) {
  return f.string() + "을(를) 자동으로 고치지 못했어요. " + by_hand(adding);
}

// The server entry in a file that holds JSON text, edited in place.
base::Result<std::string, std::string> json_text_edit(std::string_view text, const fs::path& path,
                                                      AgentConfigFormat format,
                                                      const std::optional<AgentServerEntry>& entry) {
  const std::string_view key = agent_container_key(format);
  const bool adding = entry.has_value();
  std::optional<json::Value> value;
  if (entry) value = agent_server_json(format, entry->command, entry->args);

  if (base::unicode::trim(text).empty()) {
    // Blanks only: nothing to keep.
    if (!entry) return std::string(text);
    json::Object servers;
    servers.insert_or_assign(std::string(kAgentServerName), *value);
    json::Object top;
    top.insert_or_assign(std::string(key), std::move(servers));
    return json::to_pretty(json::Value(std::move(top))) + "\n";
  }
  const std::optional<JsonObjectSpan> top =
      json_text_valid(text) ? json_object_at(text, 0) : std::optional<JsonObjectSpan>();
  if (!top) {
    // Text that never names our entry holds nothing to take out, whatever else it holds.
    if (!adding && text.find(kAgentServerName) == std::string_view::npos) return std::string(text);
    return base::unexpected(syntax_error(path, adding));
  }

  std::string out;
  const std::size_t containers = count_key(*top, key);
  const JsonMember* container = find_key(*top, key);
  std::optional<JsonObjectSpan> servers;
  if (container != nullptr) servers = json_object_at(text, container->value_begin);
  if (containers > 1) {
    // Which one an agent reads is its own business; removing is harmless only when none has ours.
    bool ours = false;
    for (const JsonMember& m : top->members) {
      if (m.key != key) continue;
      auto o = json_object_at(text, m.value_begin);
      ours = ours || (o && find_key(*o, kAgentServerName) != nullptr);
    }
    if (!adding && !ours) return std::string(text);
    return base::unexpected(duplicate_key(path, key, adding));
  }
  if (adding) {
    if (container == nullptr) {
      json::Object inner;
      inner.insert_or_assign(std::string(kAgentServerName), *value);
      out = with_member(text, *top, key, json::Value(std::move(inner)));
    } else if (!servers) {
      return base::unexpected(syntax_error(path, true));
    } else if (count_key(*servers, kAgentServerName) > 1) {
      return base::unexpected(duplicate_key(path, kAgentServerName, true));
    } else if (const JsonMember* own = find_key(*servers, kAgentServerName)) {
      out = with_value(text, *servers, *own, *value);
    } else {
      out = with_member(text, *servers, kAgentServerName, *value);
    }
  } else {
    if (!servers) return std::string(text);
    const std::size_t own = count_key(*servers, kAgentServerName);
    if (own == 0) return std::string(text);
    if (own > 1) return base::unexpected(duplicate_key(path, kAgentServerName, false));
    if (servers->members.size() == 1) {
      // Ours was all it held: the container goes with it, as it came with it.
      std::size_t at = 0;
      while (&top->members[at] != container) ++at;
      out = without_member(text, *top, at);
    } else {
      std::size_t at = 0;
      while (servers->members[at].key != kAgentServerName) ++at;
      out = without_member(text, *servers, at);
    }
  }

  // What was written must read back as the file with exactly this change.
  if (!json_text_valid(out)) return base::unexpected(not_edited(path, adding));
  const std::optional<JsonObjectSpan> after_top = json_object_at(out, 0);
  const JsonMember* after_container = after_top ? find_key(*after_top, key) : nullptr;
  std::optional<JsonObjectSpan> after_servers;
  if (after_container != nullptr) after_servers = json_object_at(out, after_container->value_begin);
  const bool container_gone = !adding && servers->members.size() == 1;
  bool fits = after_top && after_top->members.size() + (container_gone ? 1 : 0) ==
                               top->members.size() + (container == nullptr ? 1 : 0);
  if (container_gone) {
    fits = fits && after_container == nullptr;
  } else if (adding) {
    const JsonMember* own = after_servers ? find_key(*after_servers, kAgentServerName) : nullptr;
    std::optional<json::Value> read;
    if (own != nullptr) {
      if (auto v = json::parse(std::string_view(out).substr(own->value_begin, own->value_end - own->value_begin))) {
        read = std::move(*v);
      }
    }
    fits = fits && after_servers && count_key(*after_servers, kAgentServerName) == 1 && read == value;
  } else {
    fits = fits && after_servers && find_key(*after_servers, kAgentServerName) == nullptr &&
           after_servers->members.size() + 1 == servers->members.size();
  }
  if (!fits) return base::unexpected(not_edited(path, adding));
  return out;
}

// Whether two texts of a configuration say the same once our entry is out of both, an empty
// container counting as none (it comes and goes with the entry). Text that does not read: no.
bool same_without_ours(AgentConfigFormat format, std::string_view a, std::string_view b) {
  if (format == AgentConfigFormat::TomlMcpServers) {
    try {
      toml::table x = toml::parse(a);
      toml::table y = toml::parse(b);
      drop_plimo(x);
      drop_plimo(y);
      return x == y;
    } catch (const toml::parse_error&) {
      return false;
    }
  }
  auto x = json::parse(a);
  auto y = json::parse(b);
  if (!x || !y) return false;
  const std::string_view key = agent_container_key(format);
  for (json::Value* v : {&*x, &*y}) {
    json::Object* top = v->if_object();
    json::Value* servers = top != nullptr ? top->find(key) : nullptr;
    json::Object* inner = servers != nullptr ? servers->if_object() : nullptr;
    if (inner == nullptr) continue;
    inner->erase(kAgentServerName);
    if (inner->empty()) top->erase(key);
  }
  return *x == *y;
}

}  // namespace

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

base::Result<bool, std::string> agent_config_write(AgentConfigFormat format, const fs::path& path,
                                                   const std::optional<AgentServerEntry>& entry) {
  const fs::path target = link_target(path);
  auto read = agent_config_read(target);
  if (!read) return base::unexpected(std::move(read.error()));
  // Nothing to take out of a file that is not there.
  if (!*read && !entry) return false;
  const std::string old = read->value_or(std::string());

  auto edit = [&](std::string_view text,
                  const std::optional<AgentServerEntry>& e) -> base::Result<std::string, std::string> {
    if (format == AgentConfigFormat::TomlMcpServers) return agent_toml_edit(text, path.string(), e);
    return json_text_edit(text, path, format, e);
  };
  auto edited = edit(old, entry);
  if (!edited) return base::unexpected(std::move(edited.error()));
  std::string next = std::move(*edited);
  if (*read && next == old) return false;
  const fs::path backup = target.parent_path() / (target.filename().string() + ".plimo.bak");
  // The backup keeps the file as it was before our entry came in. It still does while it holds no
  // entry of ours and says what the file says once ours is out: a second connect and the
  // disconnect then leave it alone, and the disconnect gives that file back byte for byte (the
  // person's own empty container and layout with it).
  auto old_without = entry ? edit(old, std::nullopt) : base::Result<std::string, std::string>(next);
  const bool held_ours = *read && old_without && *old_without != old;
  bool backup_before = false;
  std::string before;
  if (held_ours) {
    if (auto kept = agent_config_read(backup); kept && kept->has_value()) {
      auto kept_without = edit(**kept, std::nullopt);
      backup_before = kept_without && *kept_without == **kept && same_without_ours(format, **kept, old);
      if (backup_before) before = std::move(**kept);
    }
  }
  if (!entry && backup_before) next = before;

  // A file that adding the entry made carries the made mark; what it says is no proof, as a
  // person may have pasted our entry into a file of their own. Marked and holding nothing but the
  // entry, it is the program's own: it needs no backup, and it goes as it came once the entry is
  // out. A rewrite keeps the mark.
  const bool marked = *read && made_by_us(target);
  bool own_file = false;
  if (marked) {
    auto made = edit("", AgentServerEntry{std::string(kAgentServerName), {}});
    auto emptied = made ? edit(*made, std::nullopt) : made;
    auto without = entry ? edit(old, std::nullopt) : base::Result<std::string, std::string>(next);
    own_file = emptied && without && *without != old && *without == *emptied;
  }

  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    if (auto made = make_folders(folder)) {
      return base::unexpected(folder.string() + "을(를) 만들지 못했어요: " + made.message());
    }
  }

  mode_t mode = kNewFileMode;
  std::optional<Owner> owner;
  if (struct stat st{}; *read && ::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    owner = Owner{st.st_uid, st.st_gid};
    // The rename could replace a file its owner made read-only (and root may write anything):
    // the person decides.
    if ((mode & 0222) == 0 || ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      return base::unexpected(path.string() + "은(는) 읽기 전용이라 고치지 않았어요. 쓰기 권한을 준 뒤 다시 하거나 " +
                              by_hand(entry.has_value()));
    }
  }
  if (!entry && own_file && target == path) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      return base::unexpected(path.string() +
                              "을(를) 지우지 못했어요: " + std::error_code(errno, std::system_category()).message());
    }
    remove_made_folders(folder);
    return true;
  }
  if (*read && !own_file && !backup_before) {
    // The backup is best effort: its failure does not stop the edit.
    (void)replace_file(backup, old, mode, owner);
  }
  if (auto failed = replace_file(target, next, mode, owner, !*read || marked)) {
    return base::unexpected(path.string() + "을(를) 쓰지 못했어요: " + failed.message());
  }
  return true;
}

}  // namespace plimo::app
