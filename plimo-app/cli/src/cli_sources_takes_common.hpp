#pragma once
// Small readers of answer members shared by the source, settings, output, recording, take and
// playback commands of the command-line client.
#include <cstdio>
#include <string>
#include <string_view>

#include "plimo/app/cli/cli_client.hpp"
#include "plimo/app/cli/cli_format.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::app::cli_detail {

// The member of an object, or null when the value is no object or lacks it.
inline const json::Value* member(const json::Value* v, std::string_view key) {
  const json::Object* o = v ? v->if_object() : nullptr;
  return o ? o->find(key) : nullptr;
}
inline const json::Value* member(const json::Value& v, std::string_view key) { return member(&v, key); }

// A text member, or the fallback when it is absent or not a text.
inline std::string text_or(const json::Value* v, std::string_view fallback = {}) {
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? *s : std::string(fallback);
}

inline bool is_true(const json::Value* v) { return v && v->if_bool() && *v->if_bool(); }

// Compact JSON of a member, its widened 32-bit floats short; a missing one shows as null.
inline std::string json_text(const json::Value* v) {
  return v ? json::to_compact(short_floats(*v)) : std::string("null");
}

// Any JSON number as a double; the fallback for everything else.
inline double number_or(const json::Value* v, double fallback) { return v && v->is_number() ? v->as_f64() : fallback; }

// Fixed-point with one fractional digit ("{:.1}").
inline std::string fixed1(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// "파일이 없는 액터: {names} (…)" for a saved take whose actors got no file; empty otherwise.
inline std::string without_file_line(const json::Value* saved) {
  const json::Value* names = member(saved, "without_file");
  if (!names || !names->is_array() || names->if_array()->empty()) return {};
  std::string list;
  for (const json::Value& n : *names->if_array()) {
    if (!list.empty()) list += ", ";
    list += text_or(&n);
  }
  return "파일이 없는 액터: " + list + " (녹화하는 동안 받은 데이터가 없었어요)";
}

inline CliResult ok() { return base::Ok{}; }
inline CliResult fail(int status) { return base::unexpected(CliFailure{status}); }

}  // namespace plimo::app::cli_detail
