/*
 * Takes query texts, query parameters and a status object apart into plain lists that the printing
 * code can use.
 */
#include "plimo/app/cli/cli_helpers.hpp"

namespace plimo::app {

// Pieces come back in their order, duplicates included, and without percent-decoding; a path
// without "?" gives an empty list.
std::vector<std::pair<std::string, std::string>> cli_key_values(std::string_view request_path) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t q = request_path.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = request_path.substr(q + 1);
  for (;;) {
    const std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    // Split at the first "=": "a=b=c" gives "a" and "b=c", "a=" gives an empty value, and a piece
    // without "=" is dropped.
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      out.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> cli_items(
    std::span<const std::pair<std::string, std::optional<std::string>>> params) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : params) {
    if (value) out.emplace_back(name, *value);
  }
  return out;
}

// One row for each member. A member that is not an object keeps only its name; an "error" text
// takes the place of "detail".
std::vector<CliStatusRow> cli_status_fields(const base::json::Object& status) {
  std::vector<CliStatusRow> rows;
  for (const auto& member : status) {
    CliStatusRow row;
    row.name = member.key;
    if (const auto* obj = member.value.if_object()) {
      const auto text = [&](std::string_view key) -> const std::string* {
        const base::json::Value* v = obj->find(key);
        return v ? v->if_string() : nullptr;
      };
      if (const std::string* s = text("state")) row.state = *s;
      if (const std::string* e = text("error")) {
        row.message = *e;
      } else if (const std::string* d = text("detail")) {
        row.message = *d;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace plimo::app
