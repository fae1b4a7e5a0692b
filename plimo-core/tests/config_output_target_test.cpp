/*
 * Checks that a list of output targets reads the same from JSON text, an owned JSON value and a
 * borrowed one, and that the compact, pretty and value writers agree on the layout. Reads go
 * through one helper that picks the entry point, so a single table of documents drives the three
 * forms. Failures are compared as text, because only the text form can add a line and column. The
 * last test feeds written output back into the reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/output_target.hpp"

using namespace plimo;
using namespace plimo::core;
using json::ReadError;
using Targets = std::vector<OutputTarget>;

namespace {

enum class Form { Text, Owned, Borrowed };
constexpr Form kForms[] = {Form::Text, Form::Owned, Form::Borrowed};

// Text goes straight to the text reader; the other two forms parse first and differ only in
// whether the parsed value is moved in or lent.
base::Result<Targets, ReadError> read(std::string_view doc, Form form) {
  if (form == Form::Text) return output_target_from_json(doc);
  auto v = json::parse(doc);
  // A row that is not JSON at all gets its own marker text, so it can't pass for an error of the
  // target reader.
  if (!v) return base::unexpected(ReadError{"(not JSON)"});
  return form == Form::Owned ? output_target_from_value(std::move(*v)) : output_target_from_value_ref(*v);
}

std::string outcome(std::string_view doc, Form form) {
  auto r = read(doc, form);
  return r ? "OK" : r.error().text();
}

// The list writer emits the `outputs` member itself, key included, so an object must already be
// open around it.
std::string write_compact(const Targets& t) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  output_targets_write_json(w, t);
  w.end_object();
  return out;
}

}  // namespace

TEST(ConfigOutputTarget, ReadsShapes) {
  struct Row {
    const char* doc;
    Targets expected;
  };
  // A missing host and a null host both read as unset, while an empty string stays a host of its
  // own. Keys match by exact case: `Host` is skipped like `extra`. The two-element array form
  // takes host, then port.
  const Row rows[] = {
      {"[]", {}},
      {R"([{"port": 9000}])", {{std::nullopt, 9000}}},
      {R"([{"host": null, "port": 9000}])", {{std::nullopt, 9000}}},
      {R"([{"host": "", "port": 0}])", {{"", 0}}},
      {R"([[null, 39539], ["10.0.0.2", 65535]])", {{std::nullopt, 39539}, {"10.0.0.2", 65535}}},
      {R"([{"port": 1, "Host": "x", "extra": [1, [2]]}])", {{std::nullopt, 1}}},
  };
  for (const Row& row : rows) {
    for (Form f : kForms) {
      SCOPED_TRACE(row.doc);
      auto r = read(row.doc, f);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, row.expected);
    }
  }
}

TEST(ConfigOutputTarget, Failures) {
  struct Row {
    const char* doc;
    const char* value_error;
    const char* text_error;
  };
  // Columns count from 1 and mark where reading stopped: 70000 fills columns 11 to 15, hence
  // column 15. The forms part on a repeated `port`, which the text reader refuses but the value
  // parser has already accepted, and on a third array element.
  const Row rows[] = {
      {R"({"port": 1})", "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {"[5]", "invalid type: integer `5`, expected struct OutputTarget",
       "invalid type: integer `5`, expected struct OutputTarget at line 1 column 2"},
      {"[[]]", "invalid length 1, expected struct OutputTarget with 2 elements",
       "invalid length 1, expected struct OutputTarget with 2 elements at line 1 column 3"},
      {R"([["h"]])", "invalid length 1, expected struct OutputTarget with 2 elements",
       "invalid length 1, expected struct OutputTarget with 2 elements at line 1 column 6"},
      {R"([["h", 1, 2]])", "invalid length 3, expected fewer elements in array",
       "trailing characters at line 1 column 11"},
      {R"([{"host": "h"}])", "missing field `port`", "missing field `port` at line 1 column 14"},
      {R"([{"port": 70000}])", "invalid value: integer `70000`, expected u16",
       "invalid value: integer `70000`, expected u16 at line 1 column 15"},
      {R"([{"port": -1}])", "invalid value: integer `-1`, expected u16",
       "invalid value: integer `-1`, expected u16 at line 1 column 12"},
      {R"([{"host": 5, "port": 1}])", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"([{"port": 1, "port": 2}])", "OK", "duplicate field `port` at line 1 column 19"},
      // The first failing element ends the read; earlier good ones are not returned.
      {R"([{"port": 1}, {"port": 1.5}])", "invalid type: floating point `1.5`, expected u16",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 26"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    EXPECT_EQ(outcome(row.doc, Form::Text), row.text_error);
    EXPECT_EQ(outcome(row.doc, Form::Owned), row.value_error);
    EXPECT_EQ(outcome(row.doc, Form::Borrowed), row.value_error);
  }
}

TEST(ConfigOutputTarget, WritersLeaveUnsetHostOut) {
  // One target for each host state: unset, empty and named. Only the unset one loses its key.
  const Targets t = {{std::nullopt, 9000}, {"", 1}, {"vr.local", 39539}};
  EXPECT_EQ(write_compact(t), R"({"outputs":[{"port":9000},{"host":"","port":1},{"host":"vr.local","port":39539}]})");
  EXPECT_EQ(write_compact({}), R"({"outputs":[]})");

  std::string pretty;
  json::Writer p(pretty, json::Style::Pretty);
  p.begin_object();
  output_targets_write_json_pretty(p, {{std::nullopt, 9000}, {"h", 1}});
  p.end_object();
  EXPECT_EQ(pretty,
            "{\n"
            "  \"outputs\": [\n"
            "    {\n"
            "      \"port\": 9000\n"
            "    },\n"
            "    {\n"
            "      \"host\": \"h\",\n"
            "      \"port\": 1\n"
            "    }\n"
            "  ]\n"
            "}");

  json::Object o;
  output_targets_to_value(o, t);
  EXPECT_EQ(json::to_compact(json::Value(std::move(o))),
            R"({"outputs":[{"port":9000},{"host":"","port":1},{"host":"vr.local","port":39539}]})");

  // What was written reads back as the same list.
  auto back = output_target_from_json(write_compact(t).substr(11, write_compact(t).size() - 12));
  // The text read back is the bare array: `{"outputs":` takes 11 characters and the closing brace
  // one more, hence the offset 11 and the length cut of 12.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}
