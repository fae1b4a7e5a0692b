// The diagnostics commands of the command-line client: metrics, diag (summary, self-test, a
// short VMC capture, the log file's tail) and the finger model list.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "plimo/app/cli/cli_client.hpp"
#include "plimo/app/cli/cli_format.hpp"
#include "plimo/base/float_text.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::app {

namespace {

// Asks the running instance for metrics, diagnostics and finger models, and prints the answers in
// a form suited to each. The cli_command overloads are the entry points, and the one for
// diagnostics sends each subcommand to its own helper. Every request goes through cli_call_data,
// whose failure ends the command early. Missing or mistyped answer fields are read through small
// helpers that fall back to null, empty text or zero, so an incomplete answer still prints. In
// JSON mode the helpers keep their text back.
constexpr std::uint32_t kReadTimeoutS = 30;
constexpr std::uint32_t kSelfTestTimeoutS = 65;
// What the capture's answer may take beyond the capture itself.
constexpr std::uint32_t kCaptureMarginS = 35;

// Has to live as long as the program, because member returns a reference to it whenever a lookup
// finds nothing.
const json::Value kNull;

// Returning a reference to null instead of a pointer lets lookups be nested without checks between
// them. The result refers into v or to kNull, so v must stay alive while it is used.
const json::Value& member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  if (o == nullptr) return kNull;
  const json::Value* m = o->find(key);
  return m != nullptr ? *m : kNull;
}

std::string text_or_empty(const json::Value& v) {
  const std::string* s = v.if_string();
  return s != nullptr ? *s : std::string();
}

// A number in fixed-point form with `digits` fractional digits; anything else counts as 0.
std::string fixed_text(const json::Value& v, int digits) {
  const double d = v.is_number() ? v.as_f64() : 0.0;
  // Large enough for any finite double with the 0 or 1 fractional digits used here: the greatest
  // one has 309 digits before the point.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, d);
  return buf;
}

std::size_t member_count(const json::Value& v) {
  const json::Object* o = v.if_object();
  return o != nullptr ? o->size() : 0;
}

// Seconds as a person writes them: 5 for 5.0, 0.5, never an exponent.
std::string seconds_text(double s) {
  // NaN and the infinities have no decimal digits to write, so they are answered before the
  // conversion.
  if (std::isnan(s)) return "NaN";
  if (std::isinf(s)) return s < 0 ? "-inf" : "inf";
  std::string out;
  base::append_decimal(out, base::shortest_decimal(s), std::numeric_limits<int>::min(),
                       std::numeric_limits<int>::max());
  // Only a bare ".0" is dropped: "5.0" becomes "5", while "0.5" and "10.05" stay whole.
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

// Gives the request timeout for a capture: whole seconds plus the margin, so 2.9 gives 2 + 35 =
// 37. NaN and negative lengths count as 0 and give 35.
std::uint32_t capture_timeout_s(double seconds) {
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max() - kCaptureMarginS;
  // The upper bound is needed because converting a double beyond the integer's range is undefined
  // behaviour. Infinity is cut to 4294967260, and adding 35 lands exactly on the largest 32-bit
  // value without wrapping.
  const double whole = std::isnan(seconds) || seconds < 0 ? 0.0 : std::min(std::trunc(seconds), kMax);
  return static_cast<std::uint32_t>(whole) + kCaptureMarginS;
}

// Every element of a text array as a line of its own (a non-text element as an empty line).
void print_text_lines(const json::Value& items) {
  const json::Array* a = items.if_array();
  if (a == nullptr) return;
  for (const json::Value& v : *a) std::cout << text_or_empty(v) << '\n';
}

CliResult print_tree(const ApiClientConfig& config, std::string_view path) {
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "GET", path, {}, std::nullopt, kReadTimeoutS));
  if (!config.json) print_value_tree(std::cout, data, 0);
  return base::Ok{};
}

CliResult self_test(const ApiClientConfig& config) {
  PLIMO_TRY_ASSIGN(
      data, cli_call_data(config, "POST", "/v1/diag/self-test", {}, json::Value(json::Object()), kSelfTestTimeoutS));
  if (!config.json) {
    if (const json::Array* items = member(data, "items").if_array()) {
      for (const json::Value& item : *items) {
        const bool* skipped = member(item, "skipped").if_bool();
        const bool* ok = member(item, "ok").if_bool();
        // A skipped item is shown as skipped whatever its "ok" says, and an item without a true
        // "ok" counts as failed.
        const char* word = skipped != nullptr && *skipped ? "건너뜀" : ok != nullptr && *ok ? "통과" : "실패";
        std::cout << '[' << word << "] " << text_or_empty(member(item, "id")) << ": "
                  << text_or_empty(member(item, "detail")) << '\n';
        if (const std::string* hint = member(item, "hint").if_string()) std::cout << "        -> " << *hint << '\n';
      }
    }
    std::cout << "통과 " << json::to_compact(member(data, "passed")) << ", 실패 "
              << json::to_compact(member(data, "failed")) << ", 건너뜀 " << json::to_compact(member(data, "skipped"))
              << '\n';
  }
  // Failures are told by the exit status, in JSON mode too.
  const std::uint64_t* failed = member(data, "failed").if_uint();
  if (failed != nullptr && *failed > 0) return base::unexpected(CliFailure{1});
  return base::Ok{};
}

CliResult capture(const ApiClientConfig& config, const diag_command::Capture& c) {
  if (!config.json) {
    // Told before the request, since the call below blocks while the capture runs and the user
    // would otherwise see nothing.
    eprint_line("UDP " + std::to_string(c.port) + "에서 " + seconds_text(c.seconds) + "초 동안 받아요...");
  }
  json::Object body;
  body.insert_or_assign("port", c.port);
  body.insert_or_assign("seconds", c.seconds);
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "POST", "/v1/diag/vmc-capture", {}, json::Value(std::move(body)),
                                       capture_timeout_s(c.seconds)));
  if (config.json) return base::Ok{};
  std::cout << "패킷 " << json::to_compact(member(data, "datagrams")) << "개 (초당 "
            << fixed_text(member(data, "pps"), 0) << "), 최대 " << json::to_compact(member(data, "max_datagram"))
            << " B, 잘못된 패킷 " << json::to_compact(member(data, "malformed")) << ", 프레임 간격 "
            << fixed_text(member(data, "frame_gap_ms"), 1) << " ms (최대 "
            << fixed_text(member(data, "frame_gap_max_ms"), 1) << ")\n";
  // These three are objects, so their size is the number of distinct keys; an absent one shows as
  // 0.
  std::cout << "본 " << member_count(member(data, "bones")) << "개, 블렌드쉐이프 "
            << member_count(member(data, "blends")) << "개, 트래커 " << member_count(member(data, "trackers"))
            << "개\n";
  if (const json::Object* addresses = member(data, "addresses").if_object()) {
    for (const json::Member& m : *addresses) std::cout << "  " << m.key << ": " << json::to_compact(m.value) << '\n';
  }
  return base::Ok{};
}

CliResult log_file(const ApiClientConfig& config, const diag_command::LogFile& c) {
  std::vector<QueryParam> params;
  // An option not given stays nullopt instead of becoming an empty text. The same holds for
  // previous: false is passed as no value, not as "false".
  params.emplace_back("tail", c.tail ? std::optional<std::string>(decimal_text(*c.tail)) : std::nullopt);
  params.emplace_back("grep", c.grep);
  params.emplace_back("previous", c.previous ? std::optional<std::string>("true") : std::nullopt);
  PLIMO_TRY_ASSIGN(
      data, cli_call_data(config, "GET", "/v1/diag/logs", present_query_pairs(params), std::nullopt, kReadTimeoutS));
  if (!config.json) print_text_lines(member(data, "lines"));
  return base::Ok{};
}

}  // namespace

CliResult cli_command(const ApiClientConfig& config, const remote_command::Metrics&) {
  return print_tree(config, "/v1/metrics");
}

CliResult cli_command(const ApiClientConfig& config, const remote_command::Diag& c) {
  return std::visit(
      [&](const auto& d) -> CliResult {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, diag_command::Summary>) {
          return print_tree(config, "/v1/diag/summary");
        } else if constexpr (std::is_same_v<D, diag_command::SelfTest>) {
          return self_test(config);
        } else if constexpr (std::is_same_v<D, diag_command::Capture>) {
          return capture(config, d);
        } else {
          // Takes whatever alternative is left. A new subcommand of another type would land here
          // and fail to compile against log_file's parameter, unless it gets a branch of its own.
          return log_file(config, d);
        }
      },
      c.command);
}

// Needs two requests in text mode: the list of files, then the settings, to tell whether the
// default model is among those files. JSON mode returns after the first, so its output covers the
// list alone.
CliResult cli_command(const ApiClientConfig& config, const remote_command::Models&) {
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "GET", "/v1/models", {}, std::nullopt, kReadTimeoutS));
  if (config.json) return base::Ok{};
  const json::Value& models = member(data, "models");
  print_text_lines(models);
  const json::Array* files = models.if_array();
  const bool empty = files == nullptr || files->empty();
  const auto listed = [&](const std::string& name) {
    return files != nullptr && std::any_of(files->begin(), files->end(), [&](const json::Value& v) {
             return v.if_string() != nullptr && *v.if_string() == name;
           });
  };
  PLIMO_TRY_ASSIGN(settings, cli_call_data(config, "GET", "/v1/settings", {}, std::nullopt, kReadTimeoutS));
  const std::string* in_use = member(member(member(settings, "settings"), "fingers"), "default_model").if_string();
  // Put in front of either default-model message so that an empty list is explained in the same
  // line; with files listed it adds nothing.
  const std::string none = empty ? "모델 파일이 없어요. " : "";
  // While no file takes its name, the default model's name stands for the model the program
  // carries: said only when the settings name it as the default.
  const std::string builtin(core::kDefaultFingerModel);
  if (in_use != nullptr && *in_use == builtin) {
    // If a file does carry this name, it already stands in the list above and nothing more is
    // said.
    if (!listed(builtin))
      std::cout << none << "손가락 기본 모델은 프로그램에 든 " << builtin << "을 써요." << std::endl;
  } else if (in_use != nullptr && !in_use->empty() && !listed(*in_use)) {
    // A default model that names a file not there is said, never left to an empty list.
    std::cout << none << "설정의 기본 손가락 모델(" << base::escape_controls(*in_use) << ") 파일이 모델 폴더에 없어요."
              << std::endl;
  } else if (empty) {
    // Reached only when the settings name no default: with no files, a named default is never
    // listed and has been handled by one of the branches above.
    std::cout << "모델 파일이 없어요." << std::endl;
  }
  return base::Ok{};
}

}  // namespace plimo::app
