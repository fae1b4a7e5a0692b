// `logs` (with --follow and --clear) and `events`.
#include <iostream>

#include "cli_event_stream.hpp"
#include "plimo/app/cli/cli_client.hpp"
#include "plimo/app/cli/cli_format.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/text_escape.hpp"

namespace plimo::app {

namespace {

// Shows or clears the instance's log and streams its events, one line each. Optional numbers
// become optional text, so an option left out stays absent from the query. The log command prints
// the stored lines first and only then, if asked to follow, hands over to the event stream.
std::optional<std::string> decimal_of(const std::optional<std::uint64_t>& n) {
  if (!n) return std::nullopt;
  return decimal_text(*n);
}

}  // namespace

CliResult cli_command(const ApiClientConfig& config, const remote_command::Logs& c) {
  // Clearing returns at once, so the filters and follow have no effect together with it.
  if (c.clear) {
    PLIMO_TRY(cli_call_data(config, "DELETE", "/v1/logs", {}, std::nullopt, 30));
    if (!config.json) std::cout << "화면 로그를 비웠어요.\n" << std::flush;
    return base::Ok{};
  }
  const api::QueryPairs query =
      present_query_pairs({{"since", decimal_of(c.since)}, {"limit", decimal_of(c.limit)}, {"level", c.level}});
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "GET", "/v1/logs", query, std::nullopt, 30));
  if (!config.json) {
    if (const json::Object* o = data.if_object()) {
      if (const json::Value* lines = o->find("lines"); lines != nullptr && lines->is_array()) {
        for (const json::Value& entry : *lines->if_array()) std::cout << print_log_line(entry) << '\n';
      }
    }
    std::cout << std::flush;
  }
  if (!c.follow) return base::Ok{};
  // The level given for the stored lines also applies to the stream; without one, empty text is
  // passed.
  return cli_events(config, c.level.value_or(std::string()), config.json);
}

CliResult cli_command(const ApiClientConfig& config, const remote_command::Events& c) {
  const api::QueryPairs query = present_query_pairs({{"topics", c.topics}, {"interval_ms", decimal_of(c.interval)}});
  return cli_stream::follow(config, query, [](std::string_view name, const json::Value& data) {
    std::string line = base::escape_controls(name);
    line += ' ';
    line += compact_json_text(data);
    line += '\n';
    // Each event is put together first and flushed at once, so a reader on a pipe gets it without
    // waiting for a buffer to fill.
    std::cout << line << std::flush;
  });
}

}  // namespace plimo::app
