/*
 * Turns JSON values, tables, times and log entries into terminal text, and turns command-line
 * texts into JSON bodies, query pairs and paths. Scalars and names from outside go through an
 * escaping step before they are printed, and columns are measured in terminal cells rather than
 * bytes. Tables take two passes: print_list finds the widths, then print_table_row pads each row
 * to them. Body arguments are read whole, bounded when they come from a file or standard input,
 * and parsed last. Failures there go to standard error through eprint_line and come back as an
 * empty optional.
 */
#include "plimo/app/cli/cli_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <span>

#include "plimo/app/cli/cli_helpers.hpp"
#include "plimo/base/float_text.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/sys_error.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::app {

namespace {

// A body argument larger than this is refused before anything is sent: the local API takes
// bodies of at most 1 MiB, so this leaves room for any spacing and still bounds the read.
constexpr std::size_t kBodyArgLimit = std::size_t{16} << 20;

// Code points drawn two columns wide, such as the Hangul syllables AC00 to D7A3. The parameter is
// signed so that a negative result of next_code_point can be passed; it matches no range and
// counts as one column.
bool wide_code_point(int c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFF60);
}

// Looks at the items themselves, not deeper: one array or object among them is enough to rule out
// the one-line form in print_value_tree.
bool holds_container(const json::Array& items) {
  for (const json::Value& item : items) {
    if (item.is_array() || item.is_object()) return true;
  }
  return false;
}

void indent(std::ostream& out, std::size_t depth) {
  for (std::size_t i = 0; i < depth; ++i) out << "  ";
}

// Null both for an absent member and for one that is not a string, so callers need a single test.
const std::string* text_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v == nullptr ? nullptr : v->if_string();
}

// Month, day and time of a day number (days since 1970-01-01) and a second of that day.
std::string civil_text(std::int64_t days, std::int64_t second_of_day) {
  // Shifts day 0 to 1 March of year 0, so that years start in March and a leap day falls at the
  // end of one. For days = 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10,
  // which gives day 1 and month 1.
  const std::int64_t z = days + 719468;
  // Division truncates toward zero, so a negative z is moved down by 146096 first to get the
  // floor. That keeps doe within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0) to February (11), hence the +3 or -9 that turns it into a
  // calendar month.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d", static_cast<int>(month), static_cast<int>(day),
                static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                static_cast<int>(second_of_day % 60));
  return buf;
}

// Seconds east of UTC of the local zone's standard time: a daylight-saving shift is never
// applied, so times read the same all year.
std::int64_t standard_offset_seconds() {
  ::tzset();
  // tzset must come first, since it is what sets `timezone`. That value counts seconds west of
  // UTC, so the sign is turned: -32400 becomes 32400 for a zone nine hours east.
  return -static_cast<std::int64_t>(::timezone);
}

std::string local_time_of(std::uint64_t unix_seconds) {
  // Split before the offset is added, so no time a u64 holds can overflow.
  std::int64_t days = static_cast<std::int64_t>(unix_seconds / 86400);
  std::int64_t sod = static_cast<std::int64_t>(unix_seconds % 86400) + standard_offset_seconds();
  // A floor division that brings sod back into 0..86399. With unix_seconds 0 and an offset of
  // -18000, sod is -18000, carry is -1, and day -1 with second 68400 prints "12-31 19:00:00".
  const std::int64_t carry = sod >= 0 ? sod / 86400 : -((-sod + 86399) / 86400);
  days += carry;
  sod -= carry * 86400;
  return civil_text(days, sod);
}

// Removes each byte order mark at the start, not just the first; one further inside the text
// stays.
std::string_view strip_boms(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

// Reads all of fd up to the limit; the failure text is the system's (or says what else failed).
base::Result<std::string, std::string> read_all_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read broken off by a signal has taken no bytes, so it is simply tried again.
      if (errno == EINTR) continue;
      return base::unexpected(base::last_sys_error().message);
    }
    if (n == 0) break;
    // Tested before the append: exactly 16 MiB is accepted, one byte more is refused.
    if (out.size() + static_cast<std::size_t>(n) > kBodyArgLimit) {
      return base::unexpected(std::string("16 MiB보다 커요"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Checked once over the whole text, as a character can be split between two reads.
  if (!base::utf8_valid(out)) return base::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

base::Result<std::string, std::string> read_file_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::unexpected(base::last_sys_error().message);
  struct stat st {};
  // A regular file that is too large is refused from its size, before anything is read. Pipes, and
  // files that grow meanwhile, are still bounded by read_all_fd.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kBodyArgLimit) {
    ::close(fd);
    return base::unexpected(std::string("16 MiB보다 커요"));
  }
  auto r = read_all_fd(fd);
  ::close(fd);
  return r;
}

}  // namespace

namespace {

// The tree with its leaves and member names mapped, arrays and objects kept in their order.
template <class Leaf, class Key>
json::Value map_tree(const json::Value& v, const Leaf& leaf, const Key& key) {
  // Builds a new tree by recursion, as deep as the value is nested; `v` is not changed. `leaf`
  // sees everything that is neither an array nor an object, null included.
  if (const json::Array* items = v.if_array()) {
    json::Array out;
    out.reserve(items->size());
    for (const json::Value& item : *items) out.push_back(map_tree(item, leaf, key));
    return json::Value(std::move(out));
  }
  if (const json::Object* members = v.if_object()) {
    json::Object out;
    for (const json::Member& m : *members) out.insert_or_assign(key(m.key), map_tree(m.value, leaf, key));
    return json::Value(std::move(out));
  }
  return leaf(v);
}

}  // namespace

// Only float leaves are replaced; integers, texts, booleans and member names pass through as they
// are.
json::Value short_floats(const json::Value& v) {
  return map_tree(
      v,
      [](const json::Value& leaf) {
        const double* d = leaf.if_float();
        return d != nullptr ? json::Value(base::widened_f32_shortest(*d)) : leaf;
      },
      [](const std::string& name) { return name; });
}

// A value for reading: null is "-", a string loses its quotes but has its control characters
// escaped, and the rest is compact JSON with shortened floats.
std::string scalar_text(const json::Value& v) {
  if (v.is_null()) return "-";
  if (const std::string* s = v.if_string()) return base::escape_controls(*s);
  return compact_json_text(short_floats(v));
}

// Unlike scalar_text, a string keeps its JSON quotes here, so the text "1" and the number 1 look
// different.
std::string cell_text(const json::Value& v) {
  return v.is_null() ? std::string("-") : compact_json_text(short_floats(v));
}

// Escapes the member names as well as the strings, since both can carry control characters to the
// terminal.
json::Value printable_texts(const json::Value& v) {
  return map_tree(
      v,
      [](const json::Value& leaf) {
        const std::string* s = leaf.if_string();
        return s != nullptr ? json::Value(base::escape_controls(*s)) : leaf;
      },
      [](const std::string& name) { return base::escape_controls(name); });
}

// Columns, not bytes or characters: "a한" is 1 + 2 = 3. The loop ends because next_code_point moves
// `i` forward.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const int c = base::unicode::next_code_point(text, i);
    width += wide_code_point(c) ? 2 : 1;
  }
  return width;
}

// Prints containers by recursion, one indent step deeper each time. Array items that are
// containers get a "[i]" line with their content below; other items get "- ".
void print_value_tree(std::ostream& out, const json::Value& v, std::size_t depth) {
  if (const json::Array* items = v.if_array()) {
    for (std::size_t i = 0; i < items->size(); ++i) {
      const json::Value& item = (*items)[i];
      indent(out, depth);
      if (item.is_array() || item.is_object()) {
        out << '[' << i << "]\n";
        print_value_tree(out, item, depth + 1);
      } else {
        out << "- " << scalar_text(item) << '\n';
      }
    }
    return;
  }
  if (const json::Object* members = v.if_object()) {
    for (const json::Member& m : *members) {
      indent(out, depth);
      out << base::escape_controls(m.key);
      if (const json::Array* a = m.value.if_array()) {
        // An empty array or object is written out on the name's line, because the recursion would
        // print nothing at all for it.
        if (a->empty()) {
          out << ": []\n";
        } else if (!holds_container(*a)) {
          // An array of scalars stays on one line: [1,2] under "ids" prints "ids: 1, 2".
          out << ": ";
          for (std::size_t i = 0; i < a->size(); ++i) out << (i == 0 ? "" : ", ") << scalar_text((*a)[i]);
          out << '\n';
        } else {
          out << ":\n";
          print_value_tree(out, m.value, depth + 1);
        }
      } else if (const json::Object* o = m.value.if_object()) {
        if (o->empty()) {
          out << ": {}\n";
        } else {
          out << ":\n";
          print_value_tree(out, m.value, depth + 1);
        }
      } else {
        out << ": " << scalar_text(m.value) << '\n';
      }
    }
    return;
  }
  // Reached only when a caller passes a scalar itself; the recursion above is entered for
  // containers alone.
  indent(out, depth);
  out << scalar_text(v) << '\n';
}

namespace {

// "  {id}번 액터 '{name}': {text}", with the instance's texts escaped as every other.
void print_actor_note(std::ostream& out, const json::Object& actor, const std::string& text) {
  // An actor without an id is shown as "?", and one whose name is absent or not a string gets
  // empty quotes, so the note is still printed.
  const json::Value* id = actor.find("id");
  const json::Value* name = actor.find("name");
  out << "  " << (id != nullptr ? scalar_text(*id) : std::string("?")) << "번 액터 '"
      << base::escape_controls(name != nullptr && name->is_string() ? *name->if_string() : std::string())
      << "': " << base::escape_controls(text) << '\n';
}

}  // namespace

void print_rigwise_problems(std::ostream& out, const json::Array& actors) {
  for (const json::Value& a : actors) {
    const json::Object* o = a.if_object();
    if (o == nullptr) continue;
    const json::Value* problem = o->find("rigwise_problem");
    // The actor's own member comes first; the one inside "live" is looked at only when the actor
    // has no such member.
    if (problem == nullptr) {
      const json::Value* live = o->find("live");
      if (live != nullptr && live->if_object() != nullptr) problem = live->if_object()->find("rigwise_problem");
    }
    if (problem == nullptr || !problem->is_string()) continue;
    print_actor_note(out, *o, *problem->if_string());
  }
}

// Prints one note for each text in an actor's live.not_receiving array, so an actor can have
// several lines.
void print_not_receiving(std::ostream& out, const json::Array& actors) {
  for (const json::Value& a : actors) {
    const json::Object* o = a.if_object();
    // Each lookup gives null when the one before it did, so the single test of `why` covers a
    // wrong type or an absent member at any step.
    const json::Value* live = o != nullptr ? o->find("live") : nullptr;
    const json::Object* l = live != nullptr ? live->if_object() : nullptr;
    const json::Value* why = l != nullptr ? l->find("not_receiving") : nullptr;
    if (why == nullptr || !why->is_array()) continue;
    for (const json::Value& w : *why->if_array()) {
      if (w.is_string()) print_actor_note(out, *o, *w.if_string());
    }
  }
}

// Two passes: the widths must be known from the headers and all rows before the first line can be
// padded.
void print_list(std::ostream& out, const std::vector<std::string>& headers, const std::vector<TableRow>& rows) {
  if (rows.empty()) {
    out << "  (없음)\n";
    return;
  }
  // Cells are measured as they will be printed, escapes included.
  std::vector<TableRow> shown;
  shown.reserve(rows.size());
  for (const TableRow& row : rows) {
    TableRow& cells = shown.emplace_back();
    cells.reserve(row.size());
    for (const std::string& cell : row) cells.push_back(base::escape_controls(cell));
  }
  std::vector<std::size_t> widths;
  widths.reserve(headers.size());
  for (const std::string& h : headers) widths.push_back(display_width(h));
  for (const TableRow& row : shown) {
    // The headers set the number of measured columns. Cells past them are still printed by
    // print_table_row, but with width 0, so they are not padded.
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], display_width(row[c]));
    }
  }
  print_table_row(out, widths, headers);
  TableRow separator;
  separator.reserve(widths.size());
  // Builds a string of `w` dashes; a dash is one column wide, so the rule is as wide as its
  // column.
  for (std::size_t w : widths) separator.emplace_back(w, '-');
  print_table_row(out, widths, separator);
  for (const TableRow& row : shown) print_table_row(out, widths, row);
}

// Pads by terminal columns. "켜짐" is 6 bytes but 4 columns, so a column of width 6 adds two spaces.
void print_table_row(std::ostream& out, const std::vector<std::size_t>& widths, const TableRow& cells) {
  std::string line;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (c > 0) line += "  ";
    const std::string cell = base::escape_controls(cells[c]);
    line += cell;
    const std::size_t width = c < widths.size() ? widths[c] : 0;
    const std::size_t used = display_width(cell);
    if (used < width) line.append(width - used, ' ');
  }
  // Trailing white space goes, the last column's filling with it.
  std::size_t keep = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const int c = base::unicode::next_code_point(line, i);
    // `i` already stands behind the character just read, so `keep` ends up as the end of the last
    // visible one: "ab  " keeps 2 bytes. A malformed byte (negative c) counts as visible.
    if (c < 0 || !base::unicode::is_white_space(c)) keep = i;
  }
  line.resize(keep);
  out << "  " << line << '\n';
}

// Takes signed seconds, so times before 1970 work too.
std::string format_local_time(std::int64_t unix_seconds) {
  const std::int64_t local = unix_seconds + standard_offset_seconds();
  std::int64_t days = local / 86400;
  std::int64_t sod = local % 86400;
  // The remainder of a negative number is negative. A local time of -1 gives days 0 and sod -1,
  // which become day -1 and second 86399, "12-31 23:59:59".
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  return civil_text(days, sod);
}

// Builds "time LEVEL target: message". A part that is absent or of the wrong type is left empty
// while the separators stay, so an entry that is not an object still yields a line.
std::string print_log_line(const json::Value& entry) {
  std::string time;
  std::string level;
  std::string target;
  std::string message;
  if (const json::Object* o = entry.if_object()) {
    if (const json::Value* at = o->find("at")) {
      if (const std::uint64_t* secs = at->if_uint()) time = local_time_of(*secs);
    }
    if (const std::string* l = text_member(*o, "level")) level = base::escape_controls(api::ascii_uppercase_copy(*l));
    if (const std::string* t = text_member(*o, "target")) target = base::escape_controls(*t);
    if (const std::string* m = text_member(*o, "message")) message = base::escape_controls(*m);
  }
  // Filled to five characters (not bytes).
  std::size_t chars = 0;
  for (std::size_t i = 0; i < level.size();) {
    (void)base::unicode::next_code_point(level, i);
    ++chars;
  }
  // "WARN" gets one space and "ERROR" none; a longer level is kept whole and pushes the rest to
  // the right.
  if (chars < 5) level.append(5 - chars, ' ');
  std::string line;
  // The extra 4 are the two spaces and the ": " added below.
  line.reserve(time.size() + level.size() + target.size() + message.size() + 4);
  line += time;
  line += ' ';
  line += level;
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  return line;
}

// Gives a row of five cells for each item: key, label, on or off, state, and error or detail. An
// item that is not an object still gets its row, shown as off.
std::vector<TableRow> print_sources(const json::Array& items) {
  std::vector<TableRow> rows;
  rows.reserve(items.size());
  for (const json::Value& item : items) {
    TableRow row(5);
    row[2] = "꺼짐";
    if (const json::Object* o = item.if_object()) {
      if (const std::string* k = text_member(*o, "key")) row[0] = *k;
      if (const std::string* l = text_member(*o, "label")) row[1] = *l;
      if (const json::Value* e = o->find("enabled"); e != nullptr && e->if_bool() != nullptr && *e->if_bool()) {
        row[2] = "켜짐";
      }
      if (const std::string* s = text_member(*o, "state")) row[3] = *s;
      // An error takes the place of the detail, even when the item has both.
      if (const std::string* e = text_member(*o, "error")) {
        row[4] = *e;
      } else if (const std::string* d = text_member(*o, "detail")) {
        row[4] = *d;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// "-" reads standard input, "@path" reads a file, and anything else is the JSON text itself. A
// failure is printed here, so the caller has only to stop on an empty result.
std::optional<json::Value> read_body_arg(std::string_view arg) {
  std::string text;
  if (arg == "-") {
    auto r = read_all_fd(STDIN_FILENO);
    if (!r) {
      eprint_line("표준 입력을 읽지 못했어요: " + r.error());
      return std::nullopt;
    }
    text = std::move(*r);
  } else if (!arg.empty() && arg.front() == '@') {
    // The rest after "@" is taken literally as a path: "@-" means a file named "-", not standard
    // input.
    const std::string path(arg.substr(1));
    auto r = read_file_text(path);
    if (!r) {
      eprint_line(path + " 파일을 읽지 못했어요: " + r.error());
      return std::nullopt;
    }
    text = std::move(*r);
  } else {
    text = std::string(arg);
  }
  // Marks are stripped whichever way the text came in, since the parser is given what follows
  // them.
  auto parsed = json::parse(strip_boms(text));
  if (!parsed) {
    eprint_line("JSON을 읽지 못했어요: " + parsed.error().text());
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Parameters without a value are left out; one with an empty value is kept.
api::QueryPairs present_query_pairs(const std::vector<QueryParam>& params) {
  return cli_items(std::span<const QueryParam>(params));
}

api::QueryPairs query_pairs_of(std::string_view query) {
  // cli_key_values reads only what follows the first "?", so one is put in front; a "?" inside
  // `query` then stays part of its piece.
  std::string path = "?";
  path += query;
  return cli_key_values(path);
}

std::string pretty_json_text(const json::Value& v) { return base::json_text_for_terminal(json::to_pretty(v)); }

std::string compact_json_text(const json::Value& v) { return base::json_text_for_terminal(json::to_compact(v)); }

std::string decimal_text(std::uint64_t n) { return std::to_string(n); }

// A path that exists is made absolute, so it no longer depends on the directory the command was
// run in. Other text comes back unchanged.
std::string local_path_arg(std::string_view text) {
  namespace fs = std::filesystem;
  if (text.empty()) return {};
  const fs::path p{std::string(text)};
  std::error_code ec;
  // A lookup that fails, for instance for lack of permission, is treated like a path that does not
  // exist.
  if (!fs::exists(p, ec) || ec) return std::string(text);
  fs::path abs = fs::absolute(p, ec);
  if (ec) return std::string(text);
  // Works on the text alone: "a/../b" becomes "b" without looking whether "a" is a symbolic link.
  abs = abs.lexically_normal();
  // Trailing slashes are cut from this copy, but the last character is kept, so the root stays
  // "/".
  std::string out = abs.string();
  // "dir/." normalises to "dir/"; the folder is meant.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return base::utf8_lossy(out);
}

void eprint_line(std::string_view text) {
  // Error texts quote answers and names from outside.
  std::string line = base::escape_controls(text);
  line += '\n';
  std::cerr << line << std::flush;
}

}  // namespace plimo::app
