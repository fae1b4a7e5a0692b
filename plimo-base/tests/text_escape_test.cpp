// The one escaping of outside text for terminals and log lines, its debug quote and the JSON pass.
#include "plimo/base/text_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::base {
namespace {

// The two expected columns differ in more than the outer quotes: escaped leaves quotes and
// backslashes alone, while quoted puts a backslash before each.
struct EscapeCase {
  std::string name;
  std::string in;
  std::string escaped;  // escape_controls
  std::string quoted;   // debug_quoted
};

// What a terminal could act on, byte by byte: C0, DEL, C1 (UTF-8 C2 80..9F) and the bidi
// controls (U+061C, U+200E/F, U+202A..E, U+2066..9), written out as bytes here.
bool holds_terminal_control(std::string_view s) {
  // Works on bytes without decoding, so it can judge the library's output independently. C2, D8
  // and E2 are lead bytes and never continuation bytes, so in valid UTF-8 these matches start only
  // at a character.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // Past the end this gives 0, which lies in none of the ranges below, so a sequence cut short
    // is not taken for a control.
    const auto next = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    // C2 9B is U+009B and matches; C2 A0, the no-break space just past the range, does not.
    if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9f) return true;
    if (b == 0xD8 && next(1) == 0x9C) return true;
    if (b == 0xE2 && next(1) == 0x80 && (next(2) == 0x8E || next(2) == 0x8F || (next(2) >= 0xAA && next(2) <= 0xAE))) {
      return true;
    }
    if (b == 0xE2 && next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9) return true;
  }
  return false;
}

// The NUL case passes its length, as the text would otherwise end at the NUL. Some literals are
// split because a \x escape swallows every hex digit after it: \x9B followed directly by 31m would
// be read as one longer number.
std::vector<EscapeCase> hostile_cases() {
  return {
      {"plain", "Actor 1", "Actor 1", "\"Actor 1\""},
      {"hangul stays", "배우 하나", "배우 하나", "\"배우 하나\""},
      {"emoji and accents stay", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"osc title with bel, then clear screen", "\x1b]0;PWNED\x07\x1b[2J", "\\u{1b}]0;PWNED\\u{7}\\u{1b}[2J",
       "\"\\u{1b}]0;PWNED\\u{7}\\u{1b}[2J\""},
      {"forged log line", "Motive\n2026-01-01T00:00:00Z ERROR x: y\x1b[2J",
       "Motive\\n2026-01-01T00:00:00Z ERROR x: y\\u{1b}[2J", "\"Motive\\n2026-01-01T00:00:00Z ERROR x: y\\u{1b}[2J\""},
      {"carriage return overwrite", "ok\rFAKE", "ok\\rFAKE", "\"ok\\rFAKE\""},
      {"tab", "a\tb", "a\\tb", "\"a\\tb\""},
      {"nul", std::string("a\0b", 3), "a\\0b", "\"a\\0b\""},
      {"backspace and del", "x\x08\x7f", "x\\u{8}\\u{7f}", "\"x\\u{8}\\u{7f}\""},
      {"c1 csi",
       "\xC2\x9B"
       "31m",
       "\\u{9b}31m", "\"\\u{9b}31m\""},
      {"c1 bounds", "\xC2\x80\xC2\x9F\xC2\xA0", "\\u{80}\\u{9f}\xC2\xA0", "\"\\u{80}\\u{9f}\xC2\xA0\""},
      {"bidi override and isolate",
       "a\xE2\x80\xAE"
       "cba\xE2\x81\xA6z",
       "a\\u{202e}cba\\u{2066}z", "\"a\\u{202e}cba\\u{2066}z\""},
      {"arabic letter mark", "\xD8\x9C", "\\u{61c}", "\"\\u{61c}\""},
      {"invalid utf-8 bytes", "a\xFF\xC3(b", "a\\xFF\\xC3(b", "\"a\\xFF\\xC3(b\""},
      {"truncated sequence at the end", "x\xE2\x82", "x\\xE2\\x82", "\"x\\xE2\\x82\""},
      {"surrogate is not utf-8", "\xED\xA0\x80", "\\xED\\xA0\\x80", "\"\\xED\\xA0\\x80\""},
      {"quotes and backslashes", "say \"hi\" C:\\x", "say \"hi\" C:\\x", "\"say \\\"hi\\\" C:\\\\x\""},
      {"empty", "", "", "\"\""},
  };
}

TEST(TextEscape, HostileTextsTable) {
  for (const EscapeCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_controls(c.in), c.escaped);
    EXPECT_EQ(debug_quoted(c.in), c.quoted);
    // Checked apart from the expected columns, so a control character wrongly written into the
    // table itself would still fail here.
    EXPECT_FALSE(holds_terminal_control(escape_controls(c.in)));
    EXPECT_FALSE(holds_terminal_control(debug_quoted(c.in)));
    // Nothing is left that a second pass would change, and what comes out is UTF-8.
    EXPECT_EQ(escape_controls(escape_controls(c.in)), escape_controls(c.in));
    EXPECT_TRUE(utf8_valid(escape_controls(c.in)));
    // The append forms must keep what the string already holds, so each starts from a prefix that
    // has to survive.
    std::string appended = "> ";
    append_escaped_controls(appended, c.in);
    EXPECT_EQ(appended, "> " + c.escaped);
    appended = "> ";
    append_debug_quoted(appended, c.in);
    EXPECT_EQ(appended, "> " + c.quoted);
  }
}

TEST(TextEscape, EveryControlCodePointIsEscapedAndNothingElseIsTouched) {
  // Each escaped code point, alone and between letters, leaves no control behind.
  for (char32_t c = 0; c < 0x2100; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Encoded by hand so that the test does not lean on a library encoder. U+202E becomes E2 80
    // AE. Three bytes are enough, as the loop stops below U+2100, just past the last bidi control,
    // U+2069.
    std::string utf8;
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      utf8 += static_cast<char>(0x80 | (c & 0x3f));
    }
    // The letters on both sides show that escaping neither swallows a neighbouring byte nor adds
    // one.
    const std::string out = escape_controls("a" + utf8 + "b");
    EXPECT_FALSE(holds_terminal_control(out)) << static_cast<unsigned>(c);
    if (!holds_terminal_control(utf8)) {
      EXPECT_EQ(out, "a" + utf8 + "b") << static_cast<unsigned>(c);
    }
    // Holds is_escaped_char to the byte scan in both directions: it must say yes for each control
    // and no for every other code point of the range.
    EXPECT_EQ(is_escaped_char(c), holds_terminal_control(utf8)) << static_cast<unsigned>(c);
  }
}

TEST(TextEscape, JsonTextForTerminalKeepsTheValueAndDropsRawControls) {
  json::Object o;
  for (const EscapeCase& c : hostile_cases()) {
    // JSON values hold UTF-8 only.
    if (utf8_valid(c.in)) o.insert_or_assign(c.name, json::Value(c.in));
  }
  const json::Value v(std::move(o));
  for (const std::string& text : {json::to_pretty(v), json::to_compact(v)}) {
    const std::string safe = json_text_for_terminal(text);
    // The pretty form keeps its own line breaks and indentation: only those C0 bytes remain.
    std::string without_layout;
    // A line break inside a value is written as a backslash and an n, not as the byte 0x0A, so
    // dropping that byte removes only the layout of the pretty form.
    for (char ch : safe) {
      if (ch != '\n') without_layout += ch;
    }
    EXPECT_FALSE(holds_terminal_control(without_layout)) << safe;
    auto back = json::parse(safe);
    ASSERT_TRUE(back.has_value()) << safe;
    EXPECT_EQ(*back, v);
  }
  // The C1 control, DEL and the bidi override are replaced, while the Hangul syllable after them
  // and the JSON quotes stay byte for byte.
  EXPECT_EQ(json_text_for_terminal("{\"a\":\"\xC2\x9B\x7f\xE2\x80\xAE\xED\x95\x9C\"}"),
            "{\"a\":\"\\u009b\\u007f\\u202e\xED\x95\x9C\"}");
}

}  // namespace
}  // namespace plimo::base
