// `sources`, `settings` and `output`: the tracking sources and their reconnection, the settings
// read whole or by section and changed by a merge patch, and the VMC output paused or resumed.
#include <iostream>
#include <string>
#include <variant>

#include "cli_sources_takes_common.hpp"
#include "plimo/app/cli/cli_client.hpp"
#include "plimo/app/cli/cli_format.hpp"

namespace plimo::app {

using namespace cli_detail;

namespace {

// Lists and reconnects tracking sources, reads and patches settings, and pauses or resumes the VMC
// output, with one HTTP request per command. The cli_command overloads at the end look at which
// subcommand is held and call the matching function, with listing sources and showing all settings
// as the defaults. A failed request leaves the function through the PLIMO_TRY macros before any
// success text is printed. JSON mode skips the sentences and tables here.
constexpr std::uint32_t kTimeoutS = 30;

// The rows come ready made from print_sources, so its cells must keep to the order of these five
// headings.
const std::vector<std::string> kSourceHeaders = {"키", "소스", "설정", "상태", "내용"};

CliResult sources_list(const ApiClientConfig& config) {
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "GET", "/v1/sources", {}, std::nullopt, kTimeoutS));
  if (config.json) return ok();
  const json::Value* sources = member(data, "sources");
  // A missing or non-array "sources" leaves this null and prints a table without rows instead of
  // failing.
  const json::Array* items = sources ? sources->if_array() : nullptr;
  print_list(std::cout, kSourceHeaders, items ? print_sources(*items) : std::vector<TableRow>{});
  return ok();
}

CliResult sources_reconnect(const ApiClientConfig& config, const std::string& key) {
  // The key is encoded because it becomes one path segment; a slash in it would otherwise split
  // the route.
  const std::string path = "/v1/sources/" + api::percent_encode_component(key) + "/reconnect";
  // Nothing in the answer is needed, only whether the call failed, so the data is dropped.
  PLIMO_TRY(cli_call_data(config, "POST", path, {}, json::Value(json::Object()), kTimeoutS));
  if (!config.json) std::cout << key << " 소스를 다시 연결했어요." << std::endl;
  return ok();
}

// Fetches all settings even for one section and picks the section here, which lets the error for
// an unknown name list the ones that exist.
CliResult settings_get(const ApiClientConfig& config, const std::optional<std::string>& section) {
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "GET", "/v1/settings", {}, std::nullopt, kTimeoutS));
  // The envelope is the whole answer in JSON mode, whatever the section names.
  if (config.json) return ok();
  const json::Value* settings = member(data, "settings");
  const std::string revision = text_or(member(data, "revision"));
  if (!section) {
    std::cout << pretty_json_text(short_floats(settings ? *settings : json::Value())) << "\n";
    std::cout << "리비전: " << revision << std::endl;
    return ok();
  }
  // Only top-level names are looked up: the section is used as one key, not as a path into nested
  // settings.
  if (const json::Value* part = member(settings, *section)) {
    std::cout << pretty_json_text(short_floats(*part)) << "\n";
    std::cout << "리비전: " << revision << std::endl;
    return ok();
  }
  std::string names;
  if (const json::Object* o = settings ? settings->if_object() : nullptr) {
    for (const auto& m : *o) {
      if (!names.empty()) names += ", ";
      names += m.key;
    }
  }
  // Flushes standard output before the error line, so that the two streams keep their order.
  std::cout.flush();
  eprint_line("'" + *section + "' 항목은 없어요. 있는 항목: " + names);
  return fail(1);
}

CliResult settings_set(const ApiClientConfig& config, const settings_command::Set& c) {
  // A patch that cannot be read is refused before anything is sent.
  std::optional<json::Value> patch = read_body_arg(c.patch);
  // Returning here also protects the dereference below, which needs a patch that holds a value.
  if (!patch) return fail(1);
  json::Object body;
  body.insert_or_assign("patch", std::move(*patch));
  // The revision is sent only when the user gave one; without it the body holds the patch alone.
  if (c.revision) body.insert_or_assign("revision", *c.revision);
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "PATCH", "/v1/settings", {}, json::Value(std::move(body)), kTimeoutS));
  if (!config.json) std::cout << "설정을 바꿨어요. revision: " << text_or(member(data, "revision")) << std::endl;
  return ok();
}

// Serves both output subcommands: pausing sends true and resuming sends false to the same route,
// so the wanted state is set outright, not toggled.
CliResult output_paused(const ApiClientConfig& config, bool paused) {
  json::Object body;
  body.insert_or_assign("paused", paused);
  PLIMO_TRY(cli_call_data(config, "POST", "/v1/output/pause", {}, json::Value(std::move(body)), kTimeoutS));
  if (!config.json) std::cout << (paused ? "VMC 출력을 멈췄어요." : "VMC 출력을 다시 보내요.") << std::endl;
  return ok();
}

}  // namespace

CliResult cli_command(const ApiClientConfig& config, const remote_command::Sources& c) {
  // `sources` alone lists them.
  if (const auto* r = c.command ? std::get_if<sources_command::Reconnect>(&*c.command) : nullptr) {
    return sources_reconnect(config, r->key);
  }
  return sources_list(config);
}

CliResult cli_command(const ApiClientConfig& config, const remote_command::Settings& c) {
  // `settings` alone shows them whole.
  if (const auto* s = c.command ? std::get_if<settings_command::Set>(&*c.command) : nullptr) {
    // Set is tested first; what remains is Get or no subcommand, and both end in settings_get.
    return settings_set(config, *s);
  }
  const auto* g = c.command ? std::get_if<settings_command::Get>(&*c.command) : nullptr;
  // No section, whether from a bare `settings` or a Get without one, shows everything.
  return settings_get(config, g ? g->section : std::nullopt);
}

CliResult cli_command(const ApiClientConfig& config, const remote_command::Output& c) {
  // Anything other than Pause resumes the output, so a further output subcommand would need its
  // own case here.
  return output_paused(config, std::holds_alternative<output_command::Pause>(c.command));
}

}  // namespace plimo::app
