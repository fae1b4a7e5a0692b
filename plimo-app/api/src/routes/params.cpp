// Query parameters and field selection.
#include "plimo/app/api/routes/params.hpp"

#include <string>
#include <utility>

#include "plimo/base/ascii.hpp"
#include "plimo/base/unicode.hpp"

namespace plimo::app::api {

namespace {

// The pieces of a comma-separated list, trimmed of Unicode white space, empty ones skipped.
template <class Fn>
bool for_each_piece(std::string_view text, Fn&& fn) {
  // fn returns false to stop the walk, and the function then returns false too; reaching the end
  // returns true. "a, ,b" calls fn with "a" and "b" only.
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = base::unicode::trim(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty() && !fn(piece)) return false;
    // Tested after the piece is handled, so the last piece, which no comma follows, is still
    // visited.
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// A parameter that is present but empty counts as absent, so "limit=" behaves like no limit at
// all. The view points into the query map and lasts only as long as that entry.
std::optional<std::string_view> lookup(const QueryMap& query, std::string_view name) {
  auto it = query.find(std::string(name));
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

// Has three outcomes: an empty optional when the parameter is absent or empty, the number, or a
// ValidationError naming the parameter.
base::Result<std::optional<std::uint64_t>, ApiError> query_u64(const QueryMap& query, std::string_view name) {
  const auto text = lookup(query, name);
  if (!text) return std::optional<std::uint64_t>();
  std::string_view digits = *text;
  // lookup never returns empty text, so there is a first character to read. A lone plus leaves no
  // digits and fails through ok.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t n = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the overflow could not be seen afterwards. With n at
    // 1844674407370955161, a next digit of 5 just reaches UINT64_MAX and passes, while 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + d;
  }
  if (!ok) {
    std::string msg = "'";
    msg += name;
    msg += "'는 0 이상의 정수여야 해요.";
    return base::unexpected(ApiError(ApiErrorCode::ValidationError, std::move(msg)));
  }
  return std::optional<std::uint64_t>(n);
}

base::Result<std::optional<bool>, ApiError> query_bool(const QueryMap& query, std::string_view name) {
  const auto text = lookup(query, name);
  if (!text) return std::optional<bool>();
  // Letter case is ignored, so "TRUE" and "Yes" are accepted. Text in neither list is an error
  // rather than false.
  for (std::string_view yes : {"1", "true", "yes", "on"}) {
    if (base::ascii_iequals(*text, yes)) return std::optional<bool>(true);
  }
  for (std::string_view no : {"0", "false", "no", "off"}) {
    if (base::ascii_iequals(*text, no)) return std::optional<bool>(false);
  }
  std::string msg = "'";
  msg += name;
  msg += "'는 true나 false여야 해요.";
  return base::unexpected(ApiError(ApiErrorCode::ValidationError, std::move(msg)));
}

// Stops at the first name outside kStateFields and reports that one, with the full list of allowed
// names in the details. An empty list passes.
base::Status<ApiError> check_fields(std::string_view fields) {
  std::optional<std::string_view> unknown;
  for_each_piece(fields, [&](std::string_view piece) {
    for (std::string_view allowed : kStateFields) {
      if (allowed == piece) return true;
    }
    // The piece is a view into fields, not into anything local to the walk, so it can still be
    // used for the message below.
    unknown = piece;
    return false;
  });
  if (!unknown) return base::Ok{};
  json::Array allowed;
  allowed.reserve(kStateFields.size());
  for (std::string_view f : kStateFields) allowed.emplace_back(f);
  json::Object details;
  details.insert_or_assign("allowed", std::move(allowed));
  std::string msg = "'";
  msg += *unknown;
  msg += "' 키는 없어요.";
  return base::unexpected(ApiError(ApiErrorCode::FieldUnknown, std::move(msg), std::move(details)));
}

// A missing or blank list returns the value whole, as does a value that is not an object. Names
// the object lacks are skipped without an error; refusing them is check_fields' job.
json::Value select_fields(json::Value value, std::optional<std::string_view> fields) {
  if (!fields || base::unicode::trim(*fields).empty()) return value;
  json::Object* from = value.if_object();
  if (from == nullptr) return value;
  json::Object out;
  for_each_piece(*fields, [&](std::string_view piece) {
    if (json::Value* v = from->find(piece)) {
      json::Value taken = std::move(*v);
      // Erasing the moved-out member makes a repeated name harmless: in "actors,actors" the second
      // lookup finds nothing, so it cannot overwrite the result with an emptied value.
      from->erase(piece);
      out.insert_or_assign(std::string(piece), std::move(taken));
    }
    return true;
  });
  return out;
}

// Walks the patch alongside the current value and refuses the first key the current value lacks,
// naming its dotted path: an unknown "x" under "face" is reported as "face.x".
base::Status<ApiError> patch_check_keys(const json::Value& patch, const json::Value& current, std::string_view prefix) {
  const json::Object* p = patch.if_object();
  const json::Object* c = current.if_object();
  // The walk ends where either side is not an object, so a member of the wrong type passes here;
  // only key names are judged.
  if (p == nullptr || c == nullptr) return base::Ok{};
  for (const json::Member& m : *p) {
    std::string path;
    if (!prefix.empty()) {
      path.assign(prefix);
      path += '.';
    }
    path += m.key;
    const json::Value* sub = c->find(m.key);
    // The webcam's gains are keyed by the face values the user picks: a new key there is no
    // unknown field (reading the settings checks the values).
    if (path == "face.camera.gains") continue;
    if (sub == nullptr) {
      return base::unexpected(ApiError(ApiErrorCode::ValidationError, "'" + path + "' 항목은 없어요."));
    }
    // The path so far becomes the prefix for the next level, which is how a nested key gets its
    // full name.
    auto deeper = patch_check_keys(m.value, *sub, path);
    if (!deeper) return deeper;
  }
  return base::Ok{};
}

}  // namespace plimo::app::api
