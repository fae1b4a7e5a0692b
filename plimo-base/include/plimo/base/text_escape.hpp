#pragma once
// Outside text made safe to print or log: one escaping for every printer, log line and debug
// quote. Escaped are exactly the characters a terminal or a line-based reader acts on: the C0
// controls, DEL, the C1 controls and the bidirectional formatting controls; every other
// character (Hangul included) stays as it is. The forms follow Rust's debug quoting: \n \r \t
// \0, \u{1b} for any other escaped character, and \xFF for each byte that is not UTF-8.
#include <string>
#include <string_view>

namespace plimo::base {

// True for a code point that is written as an escape.
bool is_escaped_char(char32_t c);

// s with every escaped character written as its escape; quotes and backslashes stay. The result
// holds no control character, so escaping it again changes nothing.
std::string escape_controls(std::string_view s);
void append_escaped_controls(std::string& out, std::string_view s);

// s in double quotes with its quotes and backslashes escaped too, as a debug view shows a text.
std::string debug_quoted(std::string_view s);
void append_debug_quoted(std::string& out, std::string_view s);

// Text that is already JSON (its strings escape the C0 controls) with the other escaped
// characters written as \uXXXX escapes inside its strings: the same JSON value, but nothing in it
// a terminal acts on. The JSON's own line breaks and indentation stay.
std::string json_text_for_terminal(std::string_view json_text);

}  // namespace plimo::base
