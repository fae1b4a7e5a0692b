#pragma once
// How the values of a previous version's JSON files are taken over: each rule accepts one kind
// of value and gives nothing for anything else, so a caller keeps what it had.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::core::legacy {

namespace json = base::json;

// The member key of v when v is an object; null otherwise (also when v is null).
const json::Value* member(const json::Value* v, std::string_view key);

// A string, trimmed of Unicode white space, when something is left.
std::optional<std::string> text_rule(const json::Value* v);
std::optional<bool> flag_rule(const json::Value* v);
// Any finite number, rounded to 32 bits (beyond the 32-bit range: an infinity).
std::optional<float> float_rule(const json::Value* v);
// A finite number above 0, as float_rule.
std::optional<float> positive_rule(const json::Value* v);
// A finite number 1..65535, truncated.
std::optional<std::uint16_t> port_rule(const json::Value* v);
// A finite number limited to 0..4294967295, truncated.
std::optional<std::uint32_t> identifier_rule(const json::Value* v);
// A finite number limited to 0..1; 0 for anything else.
float fraction_rule(const json::Value* v);
// An integer written without fraction or exponent, 0..2^63-1: its low 32 bits.
std::optional<std::uint32_t> whole_number_rule(const json::Value* v);
// A finite number x: x / 100 limited to 0..2.
std::optional<float> percentage_rule(const json::Value* v);
// An integer written without fraction or exponent, -2^63..2^63-1.
std::optional<std::int64_t> signed_integer(const json::Value* v);

// The largest file of a previous version that is read; its files were a few kilobytes.
inline constexpr std::uint64_t kFileMaxBytes = 16u << 20;

// A regular file's bytes, read without waiting on a pipe; why not for anything else (missing,
// a folder, a pipe, a device, larger than kFileMaxBytes, unreadable).
base::Result<std::string, std::error_code> read_regular_file(const std::filesystem::path& path);
// "<path>: 읽을 수 없어서 건너뛰었어요", with why in brackets when there is a reason.
std::string skipped_file_warning(const std::filesystem::path& path, const std::error_code& why = {});
// One JSON document after an optional UTF-8 byte-order mark; none when it is not valid JSON.
std::optional<json::Value> parse_document(std::string_view bytes);

}  // namespace plimo::core::legacy
