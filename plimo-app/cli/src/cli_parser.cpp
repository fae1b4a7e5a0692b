/*
 * Declares commands and their arguments, reads a command line against them, and renders usage,
 * help and error texts. A caller describes a tree of Command and Arg values; parse then builds it
 * once, which adds the help and version arguments and copies global options down, before Parser
 * walks the words. Parser descends one level for each subcommand, converts words through
 * parse_value and stores the results in nested ArgMatches. Help and version requests travel back
 * as Error values, like real errors, and Error tells the two apart by stream and exit code.
 * Building must come before matching or rendering, because owner depths and usage names are set
 * there.
 */
#include "plimo/app/cli/cli_parser.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include "plimo/base/ascii.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::app::cli {

namespace {

using Status = base::Status<Error>;

// Help text is not wrapped to this width; it serves only to decide whether descriptions move to a
// line of their own.
constexpr std::size_t kTermWidth = 100;
constexpr std::string_view kTab = "  ";
// Added after kTab, so a description on its own line starts at column 2 + 8 = 10.
constexpr std::string_view kNextLineIndent = "        ";
// The reason given for nan or inf where a number must be finite.
constexpr std::string_view kNotFinite = "유한한 수여야 해요";
// The reason given for a finite number that no 32-bit float holds (1e39): the program keeps its
// numbers as 32-bit floats, and a wider value would become infinite or be cut to the end.
constexpr std::string_view kBeyondFloat = "32비트 실수의 범위(±3.4028235e38)를 넘어요";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// ---------------------------------------------------------------------------------------------
// UTF-8

using Decoded = base::Utf8Char;

Decoded decode_at(std::string_view s, std::size_t i) { return base::utf8_decode_at(s, i); }

// A malformed sequence becomes U+FFFD and the loop goes on behind it, so broken input can still be
// measured and compared.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    out.push_back(d.ok ? d.cp : U'\uFFFD');
    i += d.len;
  }
  return out;
}

// Two columns for the East Asian and emoji ranges listed, one for everything else; a combining
// mark such as U+0301 also counts as one.
std::size_t char_width(char32_t c) {
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
                    (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
                    (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
                    (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
                    (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

std::size_t display_width(std::string_view s) {
  std::size_t w = 0;
  for (char32_t c : code_points(s)) w += char_width(c);
  return w;
}

// ---------------------------------------------------------------------------------------------
// Suggestions

// Candidates at least 0.7 similar, least similar first (the best one is last).
std::vector<std::string> did_you_mean(std::string_view v, const std::vector<std::string>& possible) {
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& p : possible) {
    double s = jaro_similarity(v, p);
    // The score is that of jaro_similarity: "event" against "events" reaches about 0.94 and is
    // kept.
    if (s >= 0.7) scored.emplace_back(s, p);
  }
  // Ascending, so callers take back() as the best. The sort is stable, so among equal scores the
  // candidate listed last wins.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& s : scored) out.push_back(std::move(s.second));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Value types

enum class IntError { Empty, InvalidDigit, PosOverflow, NegOverflow };

const char* int_error_text(IntError e) {
  switch (e) {
    case IntError::Empty:
      return "cannot parse integer from empty string";
    case IntError::InvalidDigit:
      return "invalid digit found in string";
    case IntError::PosOverflow:
      return "number too large to fit in target type";
    case IntError::NegOverflow:
      return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

// Decimal with an optional sign, left to right: the first problem met is the one reported.
base::Result<std::int64_t, IntError> read_i64(std::string_view s) {
  // An empty text and a lone sign are told apart: "" is Empty, while "-" is InvalidDigit.
  if (s.empty()) return base::unexpected(IntError::Empty);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    if (s.size() == 1) return base::unexpected(IntError::InvalidDigit);
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A negative number is built downward from 0, because the smallest 64-bit value has no positive
  // counterpart; -9223372036854775808 is read without overflow.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return base::unexpected(IntError::InvalidDigit);
    const int d = c - '0';
    if (negative) {
      // Tests the step before making it, as signed overflow is undefined. In the positive case
      // below, v = 922337203685477580 still takes the digit 7, giving the largest value, but 8 is
      // refused.
      if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return base::unexpected(IntError::NegOverflow);
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return base::unexpected(IntError::PosOverflow);
      v = v * 10 + d;
    }
  }
  return v;
}

// Apart from read_i64 because its range reaches beyond the signed one. A "-" is not a sign here,
// so "-1" is an invalid digit.
base::Result<std::uint64_t, IntError> read_u64(std::string_view s) {
  if (s.empty()) return base::unexpected(IntError::Empty);
  if (s[0] == '+') {
    if (s.size() == 1) return base::unexpected(IntError::InvalidDigit);
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return base::unexpected(IntError::InvalidDigit);
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return base::unexpected(IntError::PosOverflow);
    v = v * 10 + d;
  }
  return v;
}

bool iequals_ascii(std::string_view a, std::string_view b) { return base::ascii_iequals(a, b); }

// Optional sign, then inf / infinity / nan in any case, or digits with an optional fraction
// and exponent (at least one digit in the mantissa).
bool is_float_literal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity") || iequals_ascii(s, "nan")) return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." does
  // not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs digits: "1e" and "1e+" are refused.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

template <class F>
F read_float(std::string_view s) {
  // Expects text that is_float_literal has accepted. The sign is taken off by hand because
  // from_chars does not accept a leading "+".
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  F v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars leaves `v` untouched in this case, so without the second reading "1e999" would come
  // out as 0 rather than infinity.
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small: strtod gives infinity or the correctly rounded tiny value.
    std::string copy(s);
    if constexpr (std::is_same_v<F, float>) {
      v = std::strtof(copy.c_str(), nullptr);
    } else {
      v = std::strtod(copy.c_str(), nullptr);
    }
  }
  (void)p;
  // Negating at the end also keeps the sign of zero: "-0" gives -0.0.
  return negative ? -v : v;
}

std::optional<platform::SocketAddr> read_socket_addr(std::string_view s) {
  // A NUL byte is refused before the text is taken apart.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  // A numeric zone index after '%' inside the brackets: "[fe80::1%2]:39541".
  if (!s.empty() && s.front() == '[') {
    auto pct = s.find('%');
    auto close = s.find(']');
    // "[fe80::1%2]:39541" is split into the zone "2" and the plain address "[fe80::1]:39541". The
    // address is parsed without its zone, which is then put back as the scope id.
    if (pct != std::string_view::npos && close != std::string_view::npos && pct < close) {
      std::string_view zone = s.substr(pct + 1, close - pct - 1);
      // At most ten digits, which is enough for 4294967295 and keeps the sum below far from
      // overflowing 64 bits. Larger ten-digit values are refused after the loop.
      if (zone.empty() || zone.size() > 10) return std::nullopt;
      std::uint64_t scope = 0;
      for (char c : zone) {
        // Only a numeric zone is taken; an interface name such as "eth0" makes the whole address
        // invalid.
        if (c < '0' || c > '9') return std::nullopt;
        scope = scope * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (scope > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      std::string without(s.substr(0, pct));
      without.append(s.substr(close));
      auto base_addr = platform::SocketAddr::parse(without);
      // The copy below reads a sockaddr_in6, so an address of another family must not get that
      // far.
      if (!base_addr || !base_addr->is_v6()) return std::nullopt;
      sockaddr_in6 in6{};
      std::memcpy(&in6, base_addr->raw(), sizeof in6);
      in6.sin6_scope_id = static_cast<std::uint32_t>(scope);
      return platform::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    }
  }
  return platform::SocketAddr::parse(s);
}

// Letter case does not matter, but the word must match whole; an empty text or any other word
// gives no value.
std::optional<bool> read_switch(std::string_view s) {
  for (std::string_view w : {"1", "on", "yes", "true"}) {
    if (iequals_ascii(s, w)) return true;
  }
  for (std::string_view w : {"0", "no", "off", "false"}) {
    if (iequals_ascii(s, w)) return false;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Display of arguments

// "<NAME>" / "[NAME]" and "..." for the list of names of the help subcommand.
std::string value_placeholder(const Arg& a, bool required) {
  // Square brackets are for an optional positional alone. An option's value is always in angle
  // brackets, since giving the option without it is an error.
  std::string out = (a.is_positional() && !required) ? "[" + a.get_value_name() + "]" : "<" + a.get_value_name() + ">";
  if (a.is_positional() && a.get_action() == ArgAction::Append) out += "...";
  return out;
}

// "--data-dir <DATA_DIR>", "--verbose", "<TAKE>", "[PORT]".
std::string arg_display(const Arg& a, std::optional<bool> required = std::nullopt) {
  // The long name is preferred to the short one. Without `required` a positional is shown as it
  // was declared; usage lines pass true or false to force the bracket style.
  std::string out;
  if (!a.get_long().empty()) {
    out = "--" + a.get_long();
  } else if (a.get_short() != 0) {
    out = std::string("-") + a.get_short();
  }
  if (a.takes_value() && !a.is_positional()) {
    out += " " + value_placeholder(a, true);
  } else if (a.is_positional()) {
    out += value_placeholder(a, required.value_or(a.is_required()));
  }
  return out;
}

bool has_whitespace(std::string_view s) {
  // The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  return std::any_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

void trim_end(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.pop_back();
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Indents the lines after the first; the caller has already put the cursor where the first one
// starts.
std::string indent_lines(std::string_view text, std::size_t n) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += spaces(n);
  }
  return out;
}

std::string try_help_line(const Command& cmd) {
  // Chooses a pointer that works for this command: the flag if it has one, else the "help" word if
  // it has subcommands, else just the line end.
  bool has_help_flag =
      std::any_of(cmd.args().begin(), cmd.args().end(), [](const Arg& a) { return a.get_action() == ArgAction::Help; });
  if (has_help_flag) return "\n\nFor more information, try '--help'.\n";
  if (!cmd.subcommands().empty()) return "\n\nFor more information, try 'help'.\n";
  return "\n";
}

// "error: " + message [+ tips] [+ usage] + the pointer to help.
std::string render_error(const Command& cmd, std::string_view message, std::string_view tips,
                         const std::string* usage) {
  std::string out = "error: ";
  out += message;
  out += tips;
  if (usage != nullptr) {
    out += "\n\nUsage: ";
    out += *usage;
  }
  out += try_help_line(cmd);
  return out;
}

std::string similar_list(std::string_view what, const std::vector<std::string>& names) {
  std::string out = "\n\n  tip:";
  out += names.size() == 1 ? std::string(" a similar ") + std::string(what) + " exists: "
                           : std::string(" some similar ") + std::string(what) + "s exist: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// "--" alone is not a long option; it is the mark that ends options.
bool looks_long(std::string_view a) { return a.size() > 2 && a.starts_with("--"); }

// "-1", "-0.5", "-2e3": what a user means as a negative value rather than as options.
bool looks_negative_number(std::string_view a) {
  // The second character must be a digit or a point, so "-inf" is not counted although
  // is_float_literal accepts it.
  return a.size() > 1 && a[0] == '-' && ((a[1] >= '0' && a[1] <= '9') || a[1] == '.') && is_float_literal(a);
}
// "-x" qualifies; "-" alone and "--x" do not.
bool looks_short(std::string_view a) { return a.size() > 1 && a[0] == '-' && a[1] != '-'; }

std::vector<std::string> all_subcommand_names(const Command& cmd) {
  std::vector<std::string> names;
  for (const auto& sc : cmd.subcommands()) names.push_back(sc.name());
  return names;
}

std::vector<std::string> all_longs(const Command& cmd) {
  std::vector<std::string> longs;
  for (const auto& a : cmd.args()) {
    if (!a.get_long().empty()) longs.push_back(a.get_long());
  }
  return longs;
}

bool has_positionals(const Command& cmd) {
  return std::any_of(cmd.args().begin(), cmd.args().end(), [](const Arg& a) { return a.is_positional(); });
}

// The file name of the program's path, as usage lines show it; empty when it has none.
std::string bin_file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/opt/tool/." and "/opt/tool/" both lead to "tool": a final "/." and the slashes before it are
  // cut until neither is left.
  while (path.size() > 2 && path.ends_with("/.")) {
    path.remove_suffix(2);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  }
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // An empty result makes Command::build fall back on the command's own name, so usage lines still
  // have one.
  if (name.empty() || name == "." || name == ".." || !base::utf8_valid(name)) return {};
  return std::string(name);
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Text helpers

double jaro_similarity(std::string_view a_text, std::string_view b_text) {
  // Compares code points rather than bytes, so a differing Hangul syllable counts as one
  // difference and not three.
  const std::u32string a = code_points(a_text), b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Equal characters match only within this distance. For lengths 6 and 5 it is 6 / 2 - 1 = 2; the
  // next line keeps short texts from going below zero in an unsigned type.
  std::size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> b_matched(b.size(), false);
  std::u32string a_matches;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i >= range ? i - range : 0;
    const std::size_t hi = std::min(i + range + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      // Each character of `b` is matched at most once, so a letter repeated in `a` needs as many
      // partners in `b`.
      if (!b_matched[j] && a[i] == b[j]) {
        b_matched[j] = true;
        a_matches.push_back(a[i]);
        break;
      }
    }
  }
  const double m = static_cast<double>(a_matches.size());
  // Without a match the last term below would divide by zero.
  if (m == 0) return 0.0;
  std::size_t k = 0, mismatched = 0;
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (!b_matched[j]) continue;
    // Walks the matched characters of both texts in order and counts where they differ. Swapping
    // two letters makes two such places, hence the halving: "stauts" against "status" has m = 6
    // and t = 1, which gives (1 + 1 + 5/6) / 3, about 0.94.
    if (b[j] != a_matches[k]) ++mismatched;
    ++k;
  }
  const double t = static_cast<double>(mismatched) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

// -----------------------------------------------------------------------------------------------
// Values

base::Result<Value, Error> parse_value(ValueKind kind, std::string_view text, std::string_view arg_display_text,
                                       const Command& cmd, bool finite) {
  // Like every other usage error, a refused value shows the usage of the command it was given to.
  const std::string usage = cmd.render_usage();
  // `shown` is the value as quoted and may differ from `text`: ranged passes the number it read,
  // so "+300" is quoted as "300".
  auto invalid = [&](std::string_view shown, std::string_view reason) {
    std::string msg = "invalid value '" + base::utf8_lossy(shown) + "' for '" + std::string(arg_display_text) + "'";
    if (!reason.empty()) msg += ": " + std::string(reason);
    return base::unexpected(Error::rendered(ErrorKind::ValueValidation, render_error(cmd, msg, "", &usage)));
  };
  // Done before the kinds are told apart, so it holds for paths as well as texts and numbers.
  if (!base::utf8_valid(text)) {
    return base::unexpected(
        Error::rendered(ErrorKind::InvalidUtf8, render_error(cmd, "invalid UTF-8 was detected", "", &usage)));
  }
  // Reads into 64 bits first and then applies the bound. For U8, "300" is told as "300 is not in
  // 0..=255", while a number beyond 64 bits gets the overflow text.
  auto ranged = [&](std::int64_t max) -> base::Result<std::int64_t, Error> {
    auto v = read_i64(text);
    if (!v) return invalid(text, int_error_text(v.error()));
    if (*v < 0 || *v > max) {
      std::string n = std::to_string(*v);
      return invalid(n, n + " is not in 0..=" + std::to_string(max));
    }
    return *v;
  };
  switch (kind) {
    case ValueKind::Text:
      return Value(std::string(text));
    case ValueKind::Path:
      // An empty path is refused as a missing value, whereas an empty Text is a valid value.
      if (text.empty()) {
        return base::unexpected(Error::rendered(
            ErrorKind::InvalidValue,
            render_error(cmd, "a value is required for '" + std::string(arg_display_text) + "' but none was supplied",
                         "", &usage)));
      }
      return Value(std::filesystem::path(std::string(text)));
    case ValueKind::U8: {
      auto v = ranged(255);
      if (!v) return base::unexpected(std::move(v).error());
      // The cast loses nothing, as ranged has already bounded the number; the same holds for U16
      // and U32.
      return Value(static_cast<std::uint8_t>(*v));
    }
    case ValueKind::U16: {
      auto v = ranged(65535);
      if (!v) return base::unexpected(std::move(v).error());
      return Value(static_cast<std::uint16_t>(*v));
    }
    case ValueKind::U32: {
      auto v = ranged(4294967295LL);
      if (!v) return base::unexpected(std::move(v).error());
      return Value(static_cast<std::uint32_t>(*v));
    }
    case ValueKind::U64: {
      // Not through ranged, whose signed type cannot hold the upper half of this range.
      auto v = read_u64(text);
      if (!v) return invalid(text, int_error_text(v.error()));
      return Value(*v);
    }
    case ValueKind::F32:
    case ValueKind::F64:
      if (text.empty()) return invalid(text, "cannot parse float from empty string");
      if (!is_float_literal(text)) return invalid(text, "invalid float literal");
      if (finite) {
        // Takes care of nan, inf and numbers too large even for a double, such as 1e999. The next
        // test catches 1e39, which a double holds but a float does not, and it applies to F64
        // arguments too.
        if (!std::isfinite(read_float<double>(text))) return invalid(text, kNotFinite);
        if (!std::isfinite(read_float<float>(text))) return invalid(text, kBeyondFloat);
      }
      if (kind == ValueKind::F32) return Value(read_float<float>(text));
      return Value(read_float<double>(text));
    case ValueKind::SocketAddr: {
      auto addr = read_socket_addr(text);
      if (!addr) return invalid(text, "invalid socket address syntax");
      return Value(*addr);
    }
    case ValueKind::Switch: {
      auto b = read_switch(text);
      if (!b) return invalid(text, "on 또는 off");
      return Value(*b);
    }
    case ValueKind::Bool:
      // Exact words only. These are the texts the parser itself supplies for flags: "true" when
      // typed, "false" as the default.
      if (text == "true") return Value(true);
      if (text == "false") return Value(false);
      return invalid(text, "value was not a boolean");
  }
  // Each case above returns, so only a kind without a case gets here.
  return invalid(text, "");
}

// -----------------------------------------------------------------------------------------------
// Arg

Arg Arg::positional(std::string id, ValueKind kind) {
  // The common start of the three makers: option adds a long name to it, and flag adds its action
  // to that. The value name is the id in ASCII capitals, so "data_dir" is shown as DATA_DIR.
  Arg a(std::move(id));
  a.kind_ = kind;
  a.value_name_ = a.id_;
  std::transform(a.value_name_.begin(), a.value_name_.end(), a.value_name_.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
  return a;
}

Arg Arg::option(std::string id, std::string long_name, ValueKind kind) {
  Arg a = positional(std::move(id), kind);
  a.long_ = std::move(long_name);
  return a;
}

Arg Arg::flag(std::string id, std::string long_name) {
  Arg a = option(std::move(id), std::move(long_name), ValueKind::Bool);
  // A typed flag brings no text of its own; react supplies "true" for this action, which the Bool
  // kind then parses.
  a.action_ = ArgAction::SetTrue;
  return a;
}

// This setter and those below change the Arg in place and return it by reference, so calls can be
// chained. Make the settings before passing it to Command::arg, which keeps its own Arg.
Arg& Arg::short_name(char c) {
  short_ = c;
  return *this;
}
Arg& Arg::value_name(std::string name) {
  value_name_ = std::move(name);
  return *this;
}
Arg& Arg::help(std::string text) {
  help_ = std::move(text);
  return *this;
}
Arg& Arg::long_help(std::string text) {
  long_help_ = std::move(text);
  return *this;
}
Arg& Arg::default_value(std::string text) {
  default_ = std::move(text);
  return *this;
}
Arg& Arg::required(bool on) {
  required_ = on;
  return *this;
}
// Command::build_at copies a global argument into the subcommands below, so it can be typed after
// their names as well.
Arg& Arg::global(bool on) {
  global_ = on;
  return *this;
}
Arg& Arg::hide(bool on) {
  hidden_ = on;
  return *this;
}
// Read by parse_value for the two float kinds; on other kinds it has no effect.
Arg& Arg::finite(bool on) {
  finite_ = on;
  return *this;
}
Arg& Arg::help_heading(std::string heading) {
  heading_ = std::move(heading);
  return *this;
}
// Repeated uses add values instead of being a conflict. With a delimiter, react also splits each
// text at it; 0 means no splitting.
Arg& Arg::append(char delimiter) {
  action_ = ArgAction::Append;
  delimiter_ = delimiter;
  return *this;
}
Arg& Arg::action(ArgAction a) {
  action_ = a;
  return *this;
}

// -----------------------------------------------------------------------------------------------
// Command

Command::Command(std::string name) : name_(std::move(name)) {}

Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}
Command& Command::long_about(std::string text) {
  long_about_ = std::move(text);
  return *this;
}
Command& Command::version(std::string text) {
  version_ = std::move(text);
  return *this;
}
Command& Command::arg(Arg a) {
  if (a.is_positional()) {
    // Positionals are numbered from 1 in the order they are added, so the order of these calls is
    // the order on the command line.
    a.index_ = 1 + static_cast<std::size_t>(
                       std::count_if(args_.begin(), args_.end(), [](const Arg& x) { return x.is_positional(); }));
  } else if (a.display_order_ == kNoDisplayOrder) {
    // Options and subcommands draw from the same counter. It fixes their order in help unless one
    // was set before.
    a.display_order_ = next_display_order_++;
  }
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::group(ArgGroup g) {
  groups_.push_back(std::move(g));
  return *this;
}
Command& Command::subcommand(Command c) {
  if (c.display_order_ == kNoDisplayOrder) c.display_order_ = next_display_order_++;
  subcommands_.push_back(std::move(c));
  return *this;
}
Command& Command::hide(bool on) {
  hidden_ = on;
  return *this;
}
Command& Command::subcommand_required(bool on) {
  subcommand_required_ = on;
  return *this;
}
Command& Command::arg_required_else_help(bool on) {
  arg_required_else_help_ = on;
  return *this;
}

// Matches the whole name exactly; abbreviations are not resolved. The pointer leads into the
// vector, so adding another subcommand can invalidate it.
const Command* Command::find_subcommand(std::string_view name) const {
  for (const auto& sc : subcommands_) {
    if (sc.name_ == name) return &sc;
  }
  return nullptr;
}

// Looks up by id, not by the long name. The pointer is into args_ and can be invalidated by adding
// an argument.
const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args_) {
    if (a.id_ == id) return &a;
  }
  return nullptr;
}

void Command::build(std::string_view bin_name) {
  // A second build would add the help arguments again. Arguments and subcommands must therefore be
  // added before the first one.
  if (built_) return;
  build_at(0, bin_name.empty() ? name_ : std::string(bin_name));
}

// Prepares this command, then its subcommands. The steps depend on each other: owner depths are
// set before globals are copied, and the copies are made before a child is built, so that the
// child can hand them on to its own children.
void Command::build_at(std::size_t depth, const std::string& usage_name) {
  usage_name_ = usage_name;
  constexpr auto kUnset = static_cast<std::size_t>(-1);
  for (auto& a : args_) {
    // A global copied from above already carries the depth of the command that defines it and
    // keeps it; react uses that depth to store the value in the right place.
    if (a.owner_depth_ == kUnset) a.owner_depth_ = depth;
  }
  // Worked out before the help argument is added, since that argument's own text depends on the
  // answer.
  const bool long_help_exists = !long_about_.empty() || std::any_of(args_.begin(), args_.end(), [](const Arg& a) {
    return !a.is_hidden() && !a.get_long_help().empty();
  });
  // The generated "help" command gets no help flag of its own.
  if (!is_help_command_) {
    Arg help = Arg::option("help", "help", ValueKind::Bool);
    help.short_name('h').action(ArgAction::Help);
    if (long_help_exists) {
      help.help("Print help (see more with '--help')").long_help("Print help (see a summary with '-h')");
    } else {
      help.help("Print help");
    }
    help.owner_depth_ = depth;
    // Pushed directly instead of through arg(), so it keeps kNoDisplayOrder and uses up no number
    // of the counter.
    args_.push_back(std::move(help));
  }
  // Version text is not handed down, so a subcommand has this flag only if it was given a version
  // itself.
  if (!version_.empty()) {
    Arg v = Arg::option("version", "version", ValueKind::Bool);
    v.short_name('V').action(ArgAction::Version).help("Print version");
    v.owner_depth_ = depth;
    args_.push_back(std::move(v));
  }
  // Only a command with subcommands gets a "help" word, and the generated command is left out so
  // that it does not get one in turn.
  if (!subcommands_.empty() && !is_help_command_) {
    Command help("help");
    help.about(std::string(kHelpAbout));
    help.is_help_command_ = true;
    Arg names = Arg::positional("subcommand", ValueKind::Text);
    names.value_name("COMMAND").help("Print help for the subcommand(s)").append();
    // Lets the one positional go on taking words, so the names after "help" can lead several
    // levels down.
    names.many_positional_ = true;
    help.arg(std::move(names));
    subcommands_.push_back(std::move(help));
  }
  for (auto& sc : subcommands_) {
    if (!sc.is_help_command_) {
      for (const auto& a : args_) {
        // A subcommand's own argument with the same id wins over the global one.
        if (!a.is_global() || sc.find_arg(a.id_) != nullptr) continue;
        sc.args_.push_back(a);
      }
    }
    // The usage name grows with the depth: "tool" becomes "tool logs", then "tool logs show".
    sc.build_at(depth + 1, usage_name + " " + sc.name_);
  }
  built_ = true;
}

// -----------------------------------------------------------------------------------------------
// Usage and help

// Required options and positional arguments for a usage line. `used` adds arguments that were
// given (an error's usage shows what was typed).
static void write_usage_args(const Command& cmd, std::string& out, const std::vector<std::string>& used) {
  std::vector<std::string> opts;
  std::vector<std::optional<std::string>> positionals;
  // Slots are addressed by the positional's index. Indexes start at 1, so slot 0 stays empty and
  // is passed over when the line is written.
  auto place = [&](const Arg& a, std::string text) {
    if (positionals.size() < a.index() + 1) positionals.resize(a.index() + 1);
    positionals[a.index()] = std::move(text);
  };
  std::vector<std::string> ids;
  for (const auto& a : cmd.args()) {
    if (a.is_required()) ids.push_back(a.id());
  }
  // Required ids come first, then what was typed. An id in both does no harm: a positional writes
  // the same slot again, and an option's text is added only once.
  ids.insert(ids.end(), used.begin(), used.end());
  for (const auto& id : ids) {
    const Arg* a = cmd.find_arg(id);
    // An id this command does not have is passed over.
    if (a == nullptr) continue;
    // Shown as required even if it was optional, because here it either must be given or was
    // given.
    std::string text = arg_display(*a, true);
    if (a->is_positional()) {
      place(*a, std::move(text));
    } else if (std::find(opts.begin(), opts.end(), text) == opts.end()) {
      opts.push_back(std::move(text));
    }
  }
  // The remaining visible positionals are filled in as "[NAME]"; a slot already taken is left
  // alone.
  for (const auto& a : cmd.args()) {
    if (!a.is_positional() || a.is_hidden()) continue;
    if (positionals.size() > a.index() && positionals[a.index()]) continue;
    place(a, arg_display(a, false));
  }
  // Options are written before positionals, whatever the order they were typed in.
  for (const auto& o : opts) out += o + " ";
  for (const auto& p : positionals) {
    if (p) out += *p + " ";
  }
}

// "[OPTIONS]" stands for visible optional options. Help and version do not count, as a command
// with nothing else would otherwise always show it.
static bool needs_options_tag(const Command& cmd) {
  return std::any_of(cmd.args().begin(), cmd.args().end(), [](const Arg& a) {
    if (a.is_positional() || a.is_hidden() || a.is_required()) return false;
    return a.get_action() != ArgAction::Help && a.get_action() != ArgAction::Version;
  });
}

static bool has_visible_subcommands(const Command& cmd) {
  return std::any_of(cmd.subcommands().begin(), cmd.subcommands().end(),
                     [](const Command& c) { return !c.is_hidden(); });
}

void Command::write_usage(std::string& out, const std::vector<std::string>& used) const {
  out += usage_name_ + " ";
  // With nothing in `used` this is the general form with "[OPTIONS]" and the subcommand slot. With
  // ids it is the form for an error, which names what was typed and mentions a subcommand only if
  // one is required.
  if (used.empty()) {
    if (needs_options_tag(*this)) out += "[OPTIONS] ";
    write_usage_args(*this, out, {});
    if (has_visible_subcommands(*this)) out += subcommand_required_ ? "<COMMAND>" : "[COMMAND]";
  } else {
    write_usage_args(*this, out, used);
    if (subcommand_required_) out += "<COMMAND>";
  }
  // The parts above each end in a space; this removes the last one.
  trim_end(out);
}

std::string Command::render_usage() const {
  std::string out;
  write_usage(out, {});
  return out;
}

std::string Command::render_version() const { return name_ + " " + version_ + "\n"; }

namespace {

// Collects the help of one command in `out`. The functions append in reading order and leave off
// the final line end, so whoever writes next adds the separation. `cmd` is a reference and must
// outlive the writer.
struct HelpWriter {
  const Command& cmd;
  bool use_long;
  std::string out;

  std::string spec_vals(const Arg& a) const {
    if (a.takes_value() && a.get_default()) {
      const std::string& d = *a.get_default();
      // A default with white space is quoted, so its start and end can be seen.
      return "[default: " + (has_whitespace(d) ? base::debug_quoted(d) : d) + "]";
    }
    return {};
  }

  const std::string& arg_help(const Arg& a) const {
    // Each form falls back on the other text, so an argument with just one of them is described in
    // both kinds of help.
    if (use_long) return a.get_long_help().empty() ? a.get_help() : a.get_long_help();
    return a.get_help().empty() ? a.get_long_help() : a.get_help();
  }

  bool arg_next_line(const Arg& a, std::size_t longest) const {
    if (use_long) return true;
    const std::size_t h_w = display_width(arg_help(a)) + display_width(spec_vals(a));
    // Columns used before the description: the indent of 2, a gap of 2 and, for options, 4 more
    // for the place of "-x, ".
    const std::size_t taken = longest + 4 + (a.is_positional() ? 0 : 4);
    // The description moves down only if the names take over 40 of the 100 columns and it does not
    // fit in the rest. With longest = 40 an option has taken = 48, so help wider than 52 moves.
    // The first test also keeps the unsigned subtraction from wrapping.
    return kTermWidth >= taken && static_cast<double>(taken) / static_cast<double>(kTermWidth) > 0.40 &&
           h_w > kTermWidth - taken;
  }

  void write_help_text(const std::string& about, const std::string& spec, bool next_line, std::size_t longest,
                       bool positional_or_command, bool for_arg) {
    if (next_line) {
      out += "\n";
      out += kTab;
      out += kNextLineIndent;
    }
    // The column where the description starts, used to line up its further lines. It must agree
    // with the padding that write_args and write_subcommands put in front.
    const std::size_t indent =
        next_line ? kTab.size() + kNextLineIndent.size() : longest + 4 + (positional_or_command ? 0 : 4);
    std::string text = about;
    if (!spec.empty()) {
      // In the long help of an argument the default stands as its own paragraph; elsewhere it
      // follows after a space.
      if (!text.empty()) text += (use_long && for_arg) ? "\n\n" : " ";
      text += spec;
    }
    out += indent_lines(text, indent);
  }

  // The list is taken by value because it is sorted here. `longest` is the width of the widest
  // argument and sets the column for the whole section.
  void write_args(std::vector<const Arg*> args, bool positional) {
    std::size_t longest = 2;
    for (const Arg* a : args) {
      if (a->takes_value() || !a->get_long().empty() || a->get_short() == 0) {
        longest = std::max(longest, display_width(arg_display(*a)));
      }
    }
    if (positional) {
      std::stable_sort(args.begin(), args.end(), [](const Arg* x, const Arg* y) { return x->index() < y->index(); });
    } else {
      auto key = [](const Arg* a) {
        std::string k;
        if (a->get_short() != 0) {
          char c = a->get_short();
          bool lower = c >= 'a' && c <= 'z';
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          // Orders "-v" before "-V": both start with "v", followed by "0" for the lower-case and
          // "1" for the upper-case letter.
          k = std::string(1, c) + (lower ? "0" : "1");
        } else if (!a->get_long().empty()) {
          k = a->get_long();
        } else {
          // "{" comes directly after "z" in ASCII, so an argument with neither name sorts behind
          // the lower-case ones of the same display order.
          k = "{" + a->id();
        }
        return std::make_pair(a->display_order(), k);
      };
      std::stable_sort(args.begin(), args.end(), [&](const Arg* x, const Arg* y) { return key(x) < key(y); });
    }
    // One argument that needs its own line moves the descriptions of the whole section, so they
    // stay aligned.
    bool next_line = std::any_of(args.begin(), args.end(), [&](const Arg* a) { return arg_next_line(*a, longest); });
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Arg& a = *args[i];
      if (i != 0) {
        out += "\n";
        // In long help a blank line parts the arguments, since their descriptions can have several
        // paragraphs.
        if (next_line && use_long) out += "\n";
      }
      out += kTab;
      if (a.get_short() != 0) {
        out += '-';
        out += a.get_short();
      } else if (!a.get_long().empty()) {
        // As wide as "-x, ", so long names line up whether or not a short one stands before them.
        out += "    ";
      }
      if (!a.get_long().empty()) {
        if (a.get_short() != 0) out += ", ";
        out += "--" + a.get_long();
      }
      if (a.takes_value() && !a.is_positional()) {
        out += " " + value_placeholder(a, true);
      } else if (a.is_positional()) {
        out += value_placeholder(a, a.is_required());
      }
      if (!use_long && !next_line) {
        const std::size_t self_len = display_width(arg_display(a));
        // An option with only a short name was written without the four-column filler, so it gets
        // 4 more here. Both kinds then reach column longest + 8, the indent used by
        // write_help_text.
        const std::size_t pad = a.is_positional() || !a.get_long().empty() ? 2 : 6;
        out += spaces(longest + pad - self_len);
      }
      write_help_text(arg_help(a), spec_vals(a), next_line, longest, a.is_positional(), true);
    }
  }

  void write_subcommands() {
    std::vector<const Command*> subs;
    std::size_t longest = 2;
    for (const auto& sc : cmd.subcommands()) {
      if (sc.is_hidden()) continue;
      subs.push_back(&sc);
      longest = std::max(longest, display_width(sc.name()));
    }
    std::stable_sort(subs.begin(), subs.end(), [](const Command* a, const Command* b) {
      // Equal display orders are settled by name.
      return std::make_pair(a->display_order(), a->name()) < std::make_pair(b->display_order(), b->name());
    });
    // Same rule as arg_next_line, but without the 4 columns for a short name, which commands do
    // not have.
    const std::size_t taken = longest + 4;
    const bool next_line = std::any_of(subs.begin(), subs.end(), [&](const Command* sc) {
      return kTermWidth >= taken && static_cast<double>(taken) / static_cast<double>(kTermWidth) > 0.40 &&
             display_width(sc->get_about()) > kTermWidth - taken;
    });
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (i != 0) out += "\n";
      out += kTab;
      out += subs[i]->name();
      if (!next_line) out += spaces(longest + 2 - display_width(subs[i]->name()));
      write_help_text(subs[i]->get_about(), "", next_line, longest, true, false);
    }
  }

  void write_all_args() {
    std::vector<const Arg*> pos, opts;
    std::vector<std::string> headings;
    // Sections with a heading follow the built-in ones, in the order in which the headings first
    // appear among the arguments.
    for (const auto& a : cmd.args()) {
      if (!a.get_heading().empty() && std::find(headings.begin(), headings.end(), a.get_heading()) == headings.end()) {
        headings.push_back(a.get_heading());
      }
      // An argument with a heading is listed under it alone and not under Arguments or Options as
      // well.
      if (a.is_hidden() || !a.get_heading().empty()) continue;
      (a.is_positional() ? pos : opts).push_back(&a);
    }
    bool first = true;
    auto section = [&](std::string_view title) {
      // A section ends without a line end, so two are needed here: one to finish it and one for
      // the blank line.
      if (!first) out += "\n\n";
      first = false;
      out += title;
      out += ":\n";
    };
    if (has_visible_subcommands(cmd)) {
      section("Commands");
      write_subcommands();
    }
    if (!pos.empty()) {
      section("Arguments");
      write_args(pos, true);
    }
    if (!opts.empty()) {
      section("Options");
      write_args(opts, false);
    }
    for (const auto& h : headings) {
      std::vector<const Arg*> in_heading;
      for (const auto& a : cmd.args()) {
        if (!a.is_hidden() && a.get_heading() == h) in_heading.push_back(&a);
      }
      // A heading whose arguments are all hidden gets no title.
      if (in_heading.empty()) continue;
      section(h);
      write_args(in_heading, false);
    }
  }
};

}  // namespace

std::string Command::render_help(bool use_long) const {
  // Long help is used only where some long text exists; otherwise "--help" and "-h" give the same
  // output.
  const bool long_exists = !long_about_.empty() || std::any_of(args_.begin(), args_.end(), [](const Arg& a) {
    return !a.is_hidden() && !a.get_long_help().empty();
  });
  HelpWriter w{*this, use_long && long_exists, {}};
  const std::string& about = (w.use_long && !long_about_.empty()) ? long_about_ : about_;
  if (!about.empty()) w.out += about + "\n";
  w.out += "\nUsage: " + render_usage();
  const bool anything = has_visible_subcommands(*this) ||
                        std::any_of(args_.begin(), args_.end(), [](const Arg& a) { return !a.is_hidden(); });
  if (anything) {
    w.out += "\n\n";
    w.write_all_args();
  }
  std::string out = std::move(w.out);
  // Without an about text the output starts with the line end that comes before "Usage:". That
  // blank first line is cut here.
  if (auto nl = out.find('\n'); nl != std::string::npos) {
    std::string_view first(out.data(), nl);
    if (std::all_of(first.begin(), first.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; })) {
      out.erase(0, nl + 1);
    }
  }
  // Whatever the last section left behind, the text ends in exactly one line end.
  trim_end(out);
  out += "\n";
  return out;
}

// -----------------------------------------------------------------------------------------------
// Error

Error Error::raw(ErrorKind kind, std::string message) {
  // Makes an error from its message alone, with no usage, as no command is at hand. The text is
  // put together before the message is moved away, because it needs a copy of it.
  Error e;
  e.kind_ = kind;
  e.text_ = "error: " + message + "\n";
  e.message_ = std::move(message);
  return e;
}

Error Error::rendered(ErrorKind kind, std::string text) {
  // Takes a finished text. message_ stays empty, so such an error must not go through format,
  // which builds its text from message_.
  Error e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

// Requested help and version are results and go to standard output. Help shown because arguments
// were missing has a kind of its own and counts as an error, with exit code 2.
bool Error::use_stderr() const { return kind_ != ErrorKind::DisplayHelp && kind_ != ErrorKind::DisplayVersion; }

int Error::exit_code() const { return use_stderr() ? 2 : 0; }

Error& Error::format(Command& cmd) {
  // Does nothing if the command was already built, as it is after parse. Otherwise usage falls
  // back on the command's own name.
  cmd.build({});
  std::string usage = cmd.render_usage();
  text_ = render_error(cmd, message_, "", &usage);
  return *this;
}

// This and the two below are for checks a caller makes after parsing. They carry no usage until
// format is called on them.
Error missing_required_argument(std::string_view id) {
  return Error::raw(ErrorKind::MissingRequiredArgument,
                    "the following required argument was not provided: " + std::string(id));
}

Error missing_subcommand_error() {
  return Error::raw(ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided");
}

Error unrecognized_subcommand_error(std::string_view name) {
  return Error::raw(ErrorKind::InvalidSubcommand, "the subcommand '" + std::string(name) + "' wasn't recognized");
}

// -----------------------------------------------------------------------------------------------
// ArgMatches

void type_mismatch(std::string_view id, const char* wanted, const char* stored) {
  // Reading an argument as another type than it was declared with is a mistake in the program and
  // not in the user's input, so it ends the process instead of returning an error.
  std::fprintf(stderr,
               "Mismatch between definition and access of `%.*s`. Could not downcast to %s, need to downcast to %s\n",
               static_cast<int>(id.size()), id.data(), wanted, stored);
  std::abort();
}

// Tells a typed value from a filled-in one; no value at all means that the id has no entry.
std::optional<ValueSource> ArgMatches::source(std::string_view id) const {
  const MatchedArg* m = find(id);
  if (m == nullptr) return std::nullopt;
  return m->source;
}

std::optional<std::pair<std::string, ArgMatches>> ArgMatches::remove_subcommand() {
  // Moves the subcommand's matches out, so a second call returns nothing.
  if (!sub_) return std::nullopt;
  std::pair<std::string, ArgMatches> out{std::move(sub_->first), std::move(*sub_->second)};
  sub_.reset();
  return out;
}

// Ids come in the order their entries were first stored.
std::vector<std::string> ArgMatches::ids() const {
  std::vector<std::string> out;
  for (const auto& [id, m] : args_) out.push_back(id);
  return out;
}

// The pointer leads into the vector args_, so storing or erasing another entry can invalidate it.
const MatchedArg* ArgMatches::find(std::string_view id) const {
  for (const auto& [k, m] : args_) {
    if (k == id) return &m;
  }
  return nullptr;
}

MatchedArg* ArgMatches::find_mut(std::string_view id) {
  for (auto& [k, m] : args_) {
    if (k == id) return &m;
  }
  return nullptr;
}

void ArgMatches::erase(std::string_view id) {
  args_.erase(std::remove_if(args_.begin(), args_.end(), [&](const auto& p) { return p.first == id; }), args_.end());
}

const char* ArgMatches::stored_type_name(const Value& v) {
  // The name is the implementation's own spelling of the type, fit for a diagnostic but not for
  // comparing.
  return std::visit([](const auto& x) { return typeid(x).name(); }, v);
}

// -----------------------------------------------------------------------------------------------
// Parser

class Parser {
 public:
  // Keeps a view, so the words must outlive the parser.
  explicit Parser(std::span<const std::string> args) : args_(args) {}

  Status run(const Command& root, ArgMatches& m) { return parse_level(root, m, 0); }

 private:
  // Done: the next word may be a subcommand or a positional. Opt: an option waits for its value.
  // Pos: a positional is taking word after word, so names of subcommands are no longer recognised.
  enum class State { Done, Opt, Pos };

  // An argument whose words are still being collected. It is turned into values by resolve_pending
  // once something else begins or the level ends.
  struct Pending {
    const Arg* arg = nullptr;
    std::vector<std::string> raw;
    bool long_form = false;
  };

  // One entry for each command on the way down. The pointers are borrowed, so neither the command
  // tree nor the matches may move while parsing goes on.
  struct Level {
    const Command* cmd;
    ArgMatches* matches;
    std::vector<std::string> used;  // explicitly given here, in order
  };

  Level& level() { return levels_.back(); }
  const Command& cmd() { return *levels_.back().cmd; }

  void mark_used(const std::string& id) {
    auto& used = level().used;
    // Each id is noted once, at its first use, so repeated options do not repeat in a usage line.
    if (std::find(used.begin(), used.end(), id) == used.end()) used.push_back(id);
  }

  // Usage ids for an error: what was given here, without hidden arguments.
  std::vector<std::string> visible_used(bool drop_required = false) {
    std::vector<std::string> out;
    for (const auto& id : level().used) {
      const Arg* a = cmd().find_arg(id);
      // `drop_required` leaves out what write_usage_args lists in any case.
      if (a == nullptr || a->is_hidden() || (drop_required && a->is_required())) continue;
      out.push_back(id);
    }
    return out;
  }

  std::string usage_with(const std::vector<std::string>& used) {
    // With an empty `used` this is the general usage line, not the one built from typed arguments.
    std::string u;
    cmd().write_usage(u, used);
    return u;
  }

  Error usage_error(ErrorKind kind, const std::string& message, const std::string& tips,
                    const std::vector<std::string>& used = {}) {
    std::string usage = usage_with(used);
    return Error::rendered(kind, render_error(cmd(), message, tips, &usage));
  }

  // The one place where an argument takes effect, for typed words and defaults alike. It answers
  // help and version, checks for a missing value, splits, refuses repeats, converts, and stores
  // last.
  Status react(const Arg& arg, std::vector<std::string> raw, bool long_form, ValueSource source) {
    if (arg.get_action() == ArgAction::Help) {
      // Returned as an error, so it leaves every level at once and the checks for required
      // arguments are not reached. A mistake in an earlier word is still reported first.
      return base::unexpected(Error::rendered(ErrorKind::DisplayHelp, cmd().render_help(long_form)));
    }
    if (arg.get_action() == ArgAction::Version) {
      return base::unexpected(Error::rendered(ErrorKind::DisplayVersion, cmd().render_version()));
    }
    // An empty list means that no word was given. "--name=" is different: it gives one empty text
    // and passes.
    if (source == ValueSource::CommandLine && arg.takes_value() && raw.empty()) {
      const std::string usage = cmd().render_usage();
      return base::unexpected(Error::rendered(
          ErrorKind::InvalidValue,
          render_error(cmd(), "a value is required for '" + arg_display(arg) + "' but none was supplied", "", &usage)));
    }
    if (arg.get_delimiter() != 0) {
      std::vector<std::string> split;
      for (const auto& r : raw) {
        std::size_t start = 0;
        for (;;) {
          auto d = r.find(arg.get_delimiter(), start);
          // Empty pieces are kept: with "," as the delimiter, "a,,b" gives "a", "" and "b", and
          // each is converted on its own.
          split.push_back(r.substr(start, d == std::string::npos ? std::string::npos : d - start));
          if (d == std::string::npos) break;
          start = d + 1;
        }
      }
      raw = std::move(split);
    }
    // Values of a global option live with the command that defines it, wherever it is typed.
    ArgMatches& target = *levels_[std::min(arg.owner_depth_, levels_.size() - 1)].matches;
    MatchedArg* existing = target.find_mut(arg.id());
    if (arg.get_action() == ArgAction::SetTrue && raw.empty()) raw.push_back("true");
    // A repeat is refused only if both uses were typed. As a global shares one entry, giving it
    // both before and after the subcommand is a repeat too.
    if (arg.get_action() != ArgAction::Append && existing != nullptr && source == ValueSource::CommandLine &&
        existing->source == ValueSource::CommandLine) {
      return base::unexpected(usage_error(ErrorKind::ArgumentConflict,
                                          "the argument '" + arg_display(arg) + "' cannot be used multiple times", ""));
    }
    // Everything is converted before the target is touched, so a bad value leaves the earlier ones
    // as they were.
    std::vector<Value> values;
    for (const auto& r : raw) {
      auto v = parse_value(arg.kind(), r, arg_display(arg), cmd(), arg.is_finite());
      if (!v) return base::unexpected(std::move(v).error());
      values.push_back(std::move(*v));
    }
    if (existing == nullptr) {
      target.args_.emplace_back(arg.id(), MatchedArg{});
      existing = &target.args_.back().second;
    }
    // Appending continues only values of the same source; typed values replace defaults instead of
    // following them.
    if (arg.get_action() != ArgAction::Append || existing->source != source) existing->values.clear();
    existing->source = source;
    for (auto& v : values) existing->values.push_back(std::move(v));
    // Noted at the level where it was typed, which for a global need not be the level that stores
    // it; usage lines in errors show the current command.
    if (source == ValueSource::CommandLine) mark_used(arg.id());
    return base::Ok{};
  }

  Status resolve_pending(std::optional<Pending>& pending) {
    if (!pending) return base::Ok{};
    // Taken out before react runs, so a failure cannot leave it to be handled a second time.
    Pending p = std::move(*pending);
    pending.reset();
    return react(*p.arg, std::move(p.raw), p.long_form, ValueSource::CommandLine);
  }

  const Arg* find_long(std::string_view name) {
    for (const auto& a : cmd().args()) {
      if (!a.get_long().empty() && a.get_long() == name) return &a;
    }
    return nullptr;
  }

  const Arg* find_short(char32_t c) {
    for (const auto& a : cmd().args()) {
      // Goes through unsigned char so that a negative char is not extended into a huge code point.
      if (a.get_short() != 0 && static_cast<char32_t>(static_cast<unsigned char>(a.get_short())) == c) return &a;
    }
    return nullptr;
  }

  const Arg* positional_at(std::size_t index) {
    for (const auto& a : cmd().args()) {
      if (a.is_positional() && a.index() == index) return &a;
    }
    return nullptr;
  }

  // A command above this one that has the option itself: the option was typed after its
  // subcommand. Global options are copied down and never end up here.
  const Command* ancestor_with(const std::function<bool(const Arg&)>& match) {
    // Starts at the parent and goes up to the root: with three levels it visits 1 and then 0. The
    // current level is left out.
    for (std::size_t i = levels_.size() - 1; i-- > 0;) {
      const auto& args = levels_[i].cmd->args();
      if (std::any_of(args.begin(), args.end(), [&](const Arg& a) { return !a.is_hidden() && match(a); })) {
        return levels_[i].cmd;
      }
    }
    return nullptr;
  }

  // Gives at most one tip, in this order: the option belongs to a command above, a similar option
  // exists here, a subcommand typed later has a similar one, or "--" would pass it as a value.
  Error unknown_long(std::string_view name, bool trailing) {
    const std::string shown = "--" + base::utf8_lossy(name);
    // The usage shows what was given here; a suggestion is only a tip, never part of the usage.
    std::vector<std::string> used = visible_used();
    std::string tips;
    auto own = did_you_mean(base::utf8_lossy(name), all_longs(cmd()));
    if (const Command* above = ancestor_with([&](const Arg& a) { return a.get_long() == name; })) {
      tips += "\n\n  tip: '" + above->usage_name() + " " + shown + "' exists; put it before '" + cmd().name() + "'";
    } else if (!own.empty()) {
      // Only the best candidate is named, which did_you_mean puts last.
      tips += similar_list("argument", {"--" + own.back()});
    } else {
      std::optional<std::pair<std::size_t, std::string>> best;
      for (const auto& sc : cmd().subcommands()) {
        auto cands = did_you_mean(base::utf8_lossy(name), all_longs(sc));
        if (cands.empty()) continue;
        // pos_ is already behind the unknown option, so the search covers the words still to come.
        // The subcommand named soonest has the lowest score and wins.
        for (std::size_t i = pos_; i < args_.size(); ++i) {
          if (args_[i] == sc.name()) {
            std::size_t score = i - pos_;
            if (!best || score < best->first) best = {score, "'" + sc.name() + " --" + cands.back() + "' exists"};
            break;
          }
        }
      }
      if (best) {
        tips += "\n\n  tip: " + best->second;
      } else if (!trailing && has_positionals(cmd())) {
        tips += "\n\n  tip: to pass '" + shown + "' as a value, use '-- " + shown + "'";
      }
    }
    return usage_error(ErrorKind::UnknownArgument, "unexpected argument '" + shown + "' found", tips, used);
  }

  // `waiting`: an option that still waits for its value, which a negative number would have been.
  Error unknown_short(const std::string& shown, char32_t c, bool trailing, const Pending* waiting) {
    std::string tips;
    const Command* above = nullptr;
    // 0 stands for bytes that are no character; there is nothing to look up then.
    if (c != 0) {
      above = ancestor_with([&](const Arg& a) {
        return a.get_short() != 0 && static_cast<char32_t>(static_cast<unsigned char>(a.get_short())) == c;
      });
    }
    // For an option that waits for a value, "--x -5" leads here when no option is called "-5"; the
    // tip then spells it "--x=-5", using the long or short name as it was typed.
    if (waiting != nullptr && looks_negative_number(shown)) {
      const Arg& opt = *waiting->arg;
      const std::string spelled =
          waiting->long_form || opt.get_short() == 0 ? "--" + opt.get_long() : std::string("-") + opt.get_short();
      tips = "\n\n  tip: to pass '" + shown + "' as a value, use '" + spelled + "=" + shown + "'";
    } else if (above != nullptr) {
      tips = "\n\n  tip: '" + above->usage_name() + " " + shown + "' exists; put it before '" + cmd().name() + "'";
    } else if (!trailing && has_positionals(cmd())) {
      tips = "\n\n  tip: to pass '" + shown + "' as a value, use '-- " + shown + "'";
    }
    return usage_error(ErrorKind::UnknownArgument, "unexpected argument '" + shown + "' found", tips);
  }

  // A flag given a value ("--verbose=1", "-v=1").
  Error unexpected_value(const Arg& arg, std::string_view value) {
    std::vector<std::string> used = visible_used(true);
    // The flag is added by hand because it was refused before react could note it as used.
    used.push_back(arg.id());
    return usage_error(ErrorKind::TooManyValues,
                       "unexpected value '" + base::utf8_lossy(value) + "' for '" + arg_display(arg) +
                           "' found; no more were expected",
                       "", used);
  }

  Error match_arg_error(const std::string& a, bool trailing) {
    const std::string shown = base::utf8_lossy(a);
    // After "--" a subcommand's name is an ordinary word, so the tip is to take the "--" away.
    if (trailing && cmd().find_subcommand(a) != nullptr) {
      return usage_error(ErrorKind::UnknownArgument, "unexpected argument '" + shown + "' found",
                         "\n\n  tip: subcommand '" + shown + "' exists; to use it, remove the '--' before it");
    }
    auto candidates = did_you_mean(shown, all_subcommand_names(cmd()));
    if (!candidates.empty()) {
      std::vector<std::string> quoted = candidates;
      return usage_error(ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + shown + "'",
                         similar_list("subcommand", quoted));
    }
    // A command that takes subcommands and no positionals can only have expected a subcommand
    // here, so the error says so.
    if (!cmd().subcommands().empty() && !has_positionals(cmd())) {
      return usage_error(ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + shown + "'", "");
    }
    std::string tips;
    if (!trailing && has_positionals(cmd()) && (looks_long(a) || looks_short(a))) {
      tips = "\n\n  tip: to pass '" + shown + "' as a value, use '-- " + shown + "'";
    }
    return usage_error(ErrorKind::UnknownArgument, "unexpected argument '" + shown + "' found", tips);
  }

  // `help` followed by subcommand names: the help of the command they lead to.
  Status help_subcommand() {
    // Starts at the command where "help" was typed; with no names after it, that command's own
    // help is shown.
    const Command* sc = &cmd();
    for (std::size_t i = pos_; i < args_.size(); ++i) {
      const Command* next = sc->find_subcommand(args_[i]);
      if (next == nullptr) {
        // Shows the usage of the last command that was found, since that is where the name is
        // wrong.
        std::string usage = sc->render_usage();
        return base::unexpected(Error::rendered(
            ErrorKind::InvalidSubcommand,
            render_error(*sc, "unrecognized subcommand '" + base::utf8_lossy(args_[i]) + "'", "", &usage)));
      }
      sc = next;
    }
    pos_ = args_.size();
    return base::unexpected(Error::rendered(ErrorKind::DisplayHelp, sc->render_help(true)));
  }

  Status add_defaults(std::size_t depth) {
    for (const auto& a : cmd().args()) {
      // The copy of a global is passed over here; its default is filled in at the level that
      // defines it, after the levels below are done.
      if (a.owner_depth_ != depth) continue;
      std::optional<std::string> d = a.get_default();
      // A flag that was not typed gets "false", so it has a value either way.
      if (!d && a.get_action() == ArgAction::SetTrue) d = "false";
      if (!d || levels_[depth].matches->contains(a.id())) continue;
      // Defaults take the same way as typed words, conversion and delimiter included, so a default
      // that does not fit its kind is an error as well.
      PLIMO_TRY(react(a, {*d}, false, ValueSource::Default));
    }
    return base::Ok{};
  }

  Status validate(std::size_t depth, bool has_sub) {
    const Command& c = cmd();
    // Any argument typed at this level is enough to get past this, and so is a subcommand.
    if (!has_sub && c.is_arg_required_else_help() && level().used.empty()) {
      return base::unexpected(
          Error::rendered(ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, c.render_help(false)));
    }
    if (!has_sub && c.is_subcommand_required()) {
      std::string msg = "'" + c.usage_name() + "' requires a subcommand but one was not provided";
      auto names = all_subcommand_names(c);
      if (!names.empty()) {
        msg += "\n  [subcommands: ";
        for (std::size_t i = 0; i < names.size(); ++i) msg += (i ? ", " : "") + names[i];
        msg += "]";
      }
      return base::unexpected(usage_error(ErrorKind::MissingSubcommand, msg, ""));
    }
    std::vector<const Arg*> missing_opts, missing_pos;
    for (const auto& a : c.args()) {
      // A required global is checked only where it is defined. The levels below have been parsed
      // by then, so a value typed after the subcommand counts.
      if (!a.is_required() || a.owner_depth_ != depth || levels_[depth].matches->contains(a.id())) continue;
      (a.is_positional() ? missing_pos : missing_opts).push_back(&a);
    }
    if (missing_opts.empty() && missing_pos.empty()) return base::Ok{};
    // Listed by position, not by declaration among the other arguments, to match the usage line.
    std::sort(missing_pos.begin(), missing_pos.end(),
              [](const Arg* x, const Arg* y) { return x->index() < y->index(); });
    std::string msg = "the following required arguments were not provided:";
    std::vector<std::string> used = visible_used();
    for (const auto* list : {&missing_opts, &missing_pos}) {
      for (const Arg* a : *list) {
        msg += "\n  " + arg_display(*a, true);
        // The missing ones join the typed ones, so the usage shows a full command line.
        used.push_back(a->id());
      }
    }
    return base::unexpected(usage_error(ErrorKind::MissingRequiredArgument, msg, "", used));
  }

  // `body` is the word without its "--". The pending option is settled before this one takes
  // effect, so errors come in the order the words were typed.
  Status parse_long(std::string_view body, std::optional<Pending>& pending, State& state, bool trailing) {
    auto eq = body.find('=');
    // Split at the first "=": "a=b=c" is the option "a" with the value "b=c". Without one, eq is
    // npos and the whole body is the name.
    std::string_view name = body.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));
    const Arg* arg = find_long(name);
    if (arg == nullptr) {
      (void)resolve_pending(pending);
      // The pending option was settled just before and its result ignored: it is noted as used for
      // the usage line, but the unknown option is what gets reported.
      return base::unexpected(unknown_long(name, trailing));
    }
    if (arg->takes_value()) {
      if (value) {
        PLIMO_TRY(resolve_pending(pending));
        PLIMO_TRY(react(*arg, {*value}, true, ValueSource::CommandLine));
        state = State::Done;
      } else {
        PLIMO_TRY(resolve_pending(pending));
        // No value in this word, so the next one may supply it. If an option or the end comes
        // first, react reports the missing value.
        pending = Pending{arg, {}, true};
        state = State::Opt;
      }
      return base::Ok{};
    }
    if (value) {
      (void)resolve_pending(pending);
      return base::unexpected(unexpected_value(*arg, *value));
    }
    PLIMO_TRY(resolve_pending(pending));
    PLIMO_TRY(react(*arg, {}, true, ValueSource::CommandLine));
    state = State::Done;
    return base::Ok{};
  }

  static bool waits_for_value(const std::optional<Pending>& pending, State state) {
    // True only while an option has no word yet; the negative-number tip depends on it.
    return state == State::Opt && pending && !pending->arg->is_positional() && pending->raw.empty();
  }

  Status parse_short(std::string_view rest, std::optional<Pending>& pending, State& state, bool trailing) {
    // Only a whole token can be a number meant as the waiting option's value.
    const bool waits = waits_for_value(pending, state);
    // One word can hold several flags. If "v" is a flag and "p" takes a value, "-vp5" sets the
    // flag and gives "p" the text "5", which ends the word.
    std::size_t i = 0;
    while (i < rest.size()) {
      Decoded d = decode_at(rest, i);
      if (!d.ok) {
        (void)resolve_pending(pending);
        return base::unexpected(unknown_short("-" + base::utf8_lossy(rest.substr(i)), 0, trailing, nullptr));
      }
      const Arg* arg = find_short(d.cp);
      if (arg == nullptr) {
        std::optional<Pending> waiting;
        std::string shown = "-" + std::string(rest.substr(i, d.len));
        if (i == 0 && waits && looks_negative_number("-" + std::string(rest))) {
          // A copy, because settling the pending option clears it and the tip still needs its
          // name.
          waiting = *pending;
          shown = "-" + std::string(rest);
        }
        (void)resolve_pending(pending);
        return base::unexpected(unknown_short(shown, d.cp, trailing, waiting ? &*waiting : nullptr));
      }
      i += d.len;
      if (!arg->takes_value()) {
        // A flag takes no value, so "-v=1" is refused instead of being read as a flag called "=".
        if (rest.substr(i).starts_with('=')) {
          (void)resolve_pending(pending);
          return base::unexpected(unexpected_value(*arg, rest.substr(i + 1)));
        }
        PLIMO_TRY(resolve_pending(pending));
        PLIMO_TRY(react(*arg, {}, false, ValueSource::CommandLine));
        state = State::Done;
        continue;
      }
      std::string_view val = rest.substr(i);
      bool has_eq = false;
      // "-p=5" and "-p5" mean the same. "-p=" gives an empty value, while "-p" alone waits for the
      // next word.
      if (val.starts_with('=')) {
        val.remove_prefix(1);
        has_eq = true;
      }
      PLIMO_TRY(resolve_pending(pending));
      if (!val.empty() || has_eq) {
        PLIMO_TRY(react(*arg, {std::string(val)}, false, ValueSource::CommandLine));
        state = State::Done;
      } else {
        pending = Pending{arg, {}, false};
        state = State::Opt;
      }
      return base::Ok{};
    }
    // Reached when the word held nothing but flags.
    return base::Ok{};
  }

  // Reads the words of one command until they run out or a subcommand's name hands over to the
  // next level. Defaults and checks run after that level has returned.
  Status parse_level(const Command& c, ArgMatches& m, std::size_t depth) {
    levels_.push_back(Level{&c, &m, {}});
    State state = State::Done;
    std::optional<Pending> pending;
    std::size_t pos_counter = 1;
    bool trailing = false;
    const Command* sub = nullptr;

    while (pos_ < args_.size()) {
      // pos_ belongs to the parser, not the level, so a subcommand goes on exactly where its
      // parent stopped.
      const std::string& a = args_[pos_++];
      if (!trailing) {
        // While an option waits or a list of names is being read, a word is not looked up as a
        // subcommand; a value that happens to equal a subcommand's name stays a value.
        if (state == State::Done) {
          if (const Command* sc = c.find_subcommand(a)) {
            if (sc->is_help_command_) return help_subcommand();
            sub = sc;
            break;
          }
        }
        // From here on, words go straight to the positionals, even if they start with "-". An
        // option still waiting does not get a value any more.
        if (a == "--") {
          trailing = true;
          continue;
        }
        // Tested before a waiting option can take the word, so a value that starts with "--" has
        // to be given as "--name=--value".
        if (a.starts_with("--")) {
          PLIMO_TRY(parse_long(std::string_view(a).substr(2), pending, state, trailing));
          continue;
        }
        // A lone "-" does not count as an option; it goes on as an option's value or a positional.
        if (a.size() > 1 && a[0] == '-') {
          PLIMO_TRY(parse_short(std::string_view(a).substr(1), pending, state, trailing));
          continue;
        }
        if (state == State::Opt) {
          pending->raw.push_back(a);
          // The option has its word but stays pending until the next argument or the end of the
          // level settles it.
          state = State::Done;
          continue;
        }
      }
      const Arg* p = positional_at(pos_counter);
      if (p == nullptr) {
        (void)resolve_pending(pending);
        return base::unexpected(match_arg_error(a, trailing));
      }
      // A positional that takes many words goes on collecting in the same Pending; in other cases
      // the earlier argument is settled first.
      if (!pending || pending->arg != p || !p->many_positional_) {
        PLIMO_TRY(resolve_pending(pending));
      }
      if (!pending) pending = Pending{p, {}, false};
      pending->raw.push_back(a);
      if (p->many_positional_) {
        state = State::Pos;
      } else {
        // Only a positional that takes a single word moves the counter on; one that takes many
        // keeps its index, so later words find it again.
        ++pos_counter;
        state = State::Done;
      }
    }

    if (sub != nullptr) {
      // The child's matches live on the heap, so the pointer to them in Level stays valid while
      // the child is parsed.
      m.sub_ = std::make_unique<std::pair<std::string, std::unique_ptr<ArgMatches>>>(sub->name(),
                                                                                     std::make_unique<ArgMatches>());
      PLIMO_TRY(parse_level(*sub, *m.sub_->second, depth + 1));
      // Removes the child's level, which makes level() and cmd() mean this command again for the
      // three steps below.
      levels_.resize(depth + 1);
    }
    // The order matters: a last pending argument must be stored before defaults are filled in, or
    // the default would be added for it, and validate needs the entries of both.
    PLIMO_TRY(resolve_pending(pending));
    PLIMO_TRY(add_defaults(depth));
    PLIMO_TRY(validate(depth, sub != nullptr));
    return base::Ok{};
  }

  std::span<const std::string> args_;
  // Starts at 1 because word 0 is the program's path.
  std::size_t pos_ = 1;
  // The root command is at index 0 and the current one at the back, so an index equals the depth.
  std::vector<Level> levels_;
};

// Builds the tree under the program's file name, then parses. The command is changed by the build
// and must stay alive during the run; matches are returned only if the whole line was accepted.
base::Result<ArgMatches, Error> parse(Command& cmd, std::span<const std::string> args) {
  cmd.build(args.empty() ? std::string() : bin_file_name(args.front()));
  ArgMatches m;
  Parser p(args);
  auto st = p.run(cmd, m);
  if (!st) return base::unexpected(std::move(st).error());
  return m;
}

}  // namespace plimo::app::cli
