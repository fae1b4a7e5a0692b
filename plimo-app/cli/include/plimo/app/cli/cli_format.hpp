#pragma once
// Shared printers and argument readers of the command-line client: value trees, tables with
// display-width columns, log lines in local time, source rows, JSON body arguments and small
// conversions. Nothing here talks to the network. Commands pass std::cout; tests pass a stream.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/app/api/client.hpp"
#include "plimo/app/common/json_items.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/json_write.hpp"  // to_compact / to_pretty for the commands

namespace plimo::app {

namespace json = base::json;

// Every printer here writes outside text (names, answers, log lines) with its control characters
// escaped (base::escape_controls); JSON text keeps valid JSON (base::json_text_for_terminal).

// The value with every number that is a widened 32-bit float in that float's shortest form (0.8,
// not 0.800000011920929): what the text mode shows. JSON mode prints what the instance sent.
json::Value short_floats(const json::Value& v);

// null "-", a text itself (escaped), true/false, a number's JSON text; arrays and objects compact
// JSON. Numbers as short_floats gives them.
std::string scalar_text(const json::Value& v);
// null "-", anything else its compact JSON text (texts keep their quotes), numbers as
// short_floats gives them.
std::string cell_text(const json::Value& v);
// The value with every text and member name escaped for printing: what the text mode of the
// commands reads from an answer.
json::Value printable_texts(const json::Value& v);

// Columns a text takes in a terminal: 2 for Hangul syllables, CJK and full-width forms.
std::size_t display_width(std::string_view text);

// Indented lines, two spaces per level; callers start at depth 0.
void print_value_tree(std::ostream& out, const json::Value& v, std::size_t depth);

using TableRow = std::vector<std::string>;
// Header, separator and rows; "  (없음)" when there are no rows.
void print_list(std::ostream& out, const std::vector<std::string>& headers, const std::vector<TableRow>& rows);
void print_table_row(std::ostream& out, const std::vector<std::size_t>& widths, const TableRow& cells);
// Below a table of actors (from the state, or the actor list with each actor's "live" block): a
// line "  {id}번 액터 '{name}': {why}" for each Rigwise actor that solves nothing now.
void print_rigwise_problems(std::ostream& out, const json::Array& actors);
// The same line for each input an actor of the actor list takes from that gets nothing.
void print_not_receiving(std::ostream& out, const json::Array& actors);

// "MM-DD hh:mm:ss LEVEL target: message" (without the line feed).
std::string print_log_line(const json::Value& entry);
// Month, day and time in the local standard time (no daylight-saving shift).
std::string format_local_time(std::int64_t unix_seconds);

// Five cells per item of the sources answer's `sources` array.
std::vector<TableRow> print_sources(const json::Array& items);

// Inline JSON, "@file" or "-" (standard input); on failure the message is on standard error.
std::optional<json::Value> read_body_arg(std::string_view arg);

using QueryParam = std::pair<std::string, std::optional<std::string>>;
api::QueryPairs present_query_pairs(const std::vector<QueryParam>& params);
// The key=value pairs of a query text, in order.
api::QueryPairs query_pairs_of(std::string_view query);

// JSON indented by two spaces, or compact, with nothing in it a terminal acts on.
std::string pretty_json_text(const json::Value& v);
std::string compact_json_text(const json::Value& v);
std::string decimal_text(std::uint64_t n);

// The absolute path when a file or folder of that name exists, else the text unchanged.
std::string local_path_arg(std::string_view text);

// The text, escaped, and a line end on standard error.
void eprint_line(std::string_view text);

}  // namespace plimo::app
