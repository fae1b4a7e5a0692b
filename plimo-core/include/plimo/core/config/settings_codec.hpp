#pragma once
// The settings document codec: the whole document read from JSON text that goes on after it,
// the root writers and the settings revision. The readers and writers of single sections, which
// only tests call, are in the tests' own header (tests/support/settings_sections.hpp).
//
// The document reads and writes through the record descriptions in records/settings.hpp, each
// compiled once; the three entry forms accept the same keys, fill the same defaults and report
// the same errors.
#include <string>

#include "plimo/base/json.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::core {

template <class T>
using ReadResult = base::Result<T, json::ReadError>;

// The whole document from a text reader positioned before it; what follows is the caller's.
// The reader is left after the value it read; on failure the error carries the position.
ReadResult<Settings> settings_from_json_text(json::TextReader& r);

// ---------------------------------------------------------------------------------------------
// Root writers and the revision

// Appends the settings as compact JSON: one line, no blanks, every key in declaration order.
void settings_to_json(const Settings& s, std::string& out);
std::string settings_to_json(const Settings& s);
// The same document as a JSON value (32-bit floats widened to 64 bits).
json::Value settings_to_value(const Settings& s);
// 64-bit FNV-1a of the compact text as 16 lower-case hexadecimal digits.
std::string settings_revision(const Settings& s);

}  // namespace plimo::core
