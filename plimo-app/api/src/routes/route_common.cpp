// Shared by the scene, actor, settings and state handlers.
#include "route_common.hpp"

#include <string>
#include <utility>
#include <vector>

#include "plimo/base/json_write.hpp"
#include "plimo/core/config/json_file.hpp"
#include "plimo/core/config/settings_codec.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::app::api::route_detail {

namespace {

// The forms a token can take inside a text: as it is, and as the body of a JSON string (what a
// reader's "invalid type: string \"...\"" quotes).
std::vector<std::string> token_forms(const ApiServer& server) {
  std::vector<std::string> out;
  const std::optional<std::string> token = server.token();
  // An empty token yields no forms. scrub depends on that: an empty search text matches everywhere
  // and its loop would never end.
  if (!token || token->empty()) return out;
  out.push_back(*token);
  std::string quoted;
  json::append_quoted(quoted, *token);
  // The outer quotes are cut off to get the body. It differs from the token only where something
  // was escaped: a"b adds a\"b, while abc adds nothing.
  if (quoted.size() >= 2) {
    std::string body = quoted.substr(1, quoted.size() - 2);
    if (body != *token) out.push_back(std::move(body));
  }
  return out;
}

bool scrub(std::string& text, const std::vector<std::string>& forms) {
  bool changed = false;
  for (const std::string& f : forms) {
    // The search resumes three characters on, past the stars just written, so a token made of
    // stars cannot match its own replacement again. For abc in xabcabc, the hits are at 1 and 4
    // and leave x******.
    for (std::size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + 3)) {
      text.replace(at, f.size(), "***");
      changed = true;
    }
  }
  return changed;
}

void scrub_value(json::Value& v, const std::vector<std::string>& forms) {
  if (std::string* s = v.if_string()) {
    scrub(*s, forms);
  } else if (json::Array* a = v.if_array()) {
    for (json::Value& e : *a) scrub_value(e, forms);
  } else if (json::Object* o = v.if_object()) {
    // Rebuilt because keys may change as well; two keys that become equal after scrubbing merge,
    // and the later value stays.
    json::Object out;
    for (json::Member& m : *o) {
      std::string key = m.key;
      scrub(key, forms);
      scrub_value(m.value, forms);
      out.insert_or_assign(std::move(key), std::move(m.value));
    }
    *o = std::move(out);
  }
}

template <class Read>
std::optional<std::string> file_problem(const std::string& text, std::uint64_t max_bytes, Read&& read) {
  // Size is judged in bytes of the serialized text, before any parsing; a text of exactly
  // max_bytes passes.
  if (text.size() > max_bytes) return make_error_code(platform::FileErrc::too_large).message();
  auto back = read(std::string_view(text));
  if (!back) return back.error().message;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> scene_file_problem(const core::Scene& scene) {
  return file_problem(core::scene_to_json_pretty(scene), core::kSceneFileMaxBytes,
                      [](std::string_view t) { return core::scene_from_json_text(t); });
}

std::optional<std::string> settings_file_problem(const core::Settings& settings) {
  return file_problem(core::settings_to_json_pretty(settings), core::kSettingsFileMaxBytes,
                      [](std::string_view t) { return core::settings_from_json_text(t); });
}

ApiError without_token(const ApiServer& server, ApiError error) {
  const std::vector<std::string> forms = token_forms(server);
  if (forms.empty()) return error;
  scrub(error.message, forms);
  if (error.details) scrub_value(*error.details, forms);
  return error;
}

// scrub changes the by-value copy in place; with no token set, the text comes back as it was.
std::string text_without_token(const ApiServer& server, std::string text) {
  scrub(text, token_forms(server));
  return text;
}

}  // namespace plimo::app::api::route_detail
