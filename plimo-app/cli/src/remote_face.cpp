/*
 * Runs a remote command from start to exit status: it works out which local port and token to use,
 * then hands the command to the MCP bridge or to the ordinary client. Port and token are resolved
 * independently, from the command line, then the environment, then the data folder, and the first
 * source that is present wins. A malformed address ends the run with status 1 before the command
 * is sent. After a plain-text command, a notice about a newer release may follow.
 */
#include "plimo/app/cli/remote_face.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <variant>

#include "plimo/app/api/auth.hpp"
#include "plimo/app/api/mcp.hpp"
#include "plimo/app/services/update/update.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/base/version.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::app {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kDefaultApiPort = 9989;

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

// An environment variable that is set, valid UTF-8 and not blank.
std::optional<std::string> env_not_blank(const char* name) {
  // Trimming only decides blankness; the value comes back untrimmed, so the caller trims a token
  // while a token file path keeps its outer spaces.
  auto v = env_text(name);
  if (!v || base::unicode::trim(*v).empty()) return std::nullopt;
  return v;
}

std::uint16_t settings_port(const fs::path& data_dir) {
  auto settings = core::settings_load(data_dir / "settings.json");
  // Settings that cannot be loaded and a stored port of 0 both fall back to the default, so the
  // result is never 0.
  if (!settings || settings->api.port == 0) return kDefaultApiPort;
  return settings->api.port;
}

}  // namespace

std::optional<std::uint16_t> api_url_port(std::string_view text) {
  constexpr std::string_view kScheme = "http://";
  std::string_view t = base::unicode::trim(text);
  if (t.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  t.remove_prefix(kScheme.size());
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  const std::size_t colon = t.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = t.substr(0, colon);
  std::string_view port = t.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot overflow, however long the text is.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string api_url_refusal(std::string_view text) {
  return "API 주소는 http://127.0.0.1:<포트>나 http://localhost:<포트> 꼴이어야 해요: " + std::string(text);
}

base::Result<ApiClientConfig, std::string> resolve_api_client_config(const Cli& cli, const DataDirPlaces& places) {
  // Only where the folder would be: nothing is created here.
  const fs::path data_dir = choose_data_dir(cli.data_dir, places).data_dir;
  ApiClientConfig config;
  config.json = cli.remote_opts.json;

  // A source that is present but malformed is an error, not a reason to try the next one.
  if (cli.remote_opts.url) {
    auto port = api_url_port(*cli.remote_opts.url);
    if (!port) return base::unexpected(api_url_refusal(*cli.remote_opts.url));
    config.port = *port;
  } else if (auto url = env_not_blank("PLIMO_API_URL")) {
    auto port = api_url_port(*url);
    if (!port) return base::unexpected(api_url_refusal(*url));
    config.port = *port;
  } else {
    config.port = settings_port(data_dir);
  }

  // A --token counts even when it trims to nothing, unlike a blank environment variable, which is
  // passed over.
  if (cli.remote_opts.token) {
    config.token = api::token_source::Given{std::string(base::unicode::trim(*cli.remote_opts.token))};
  } else if (auto token = env_not_blank("PLIMO_API_TOKEN")) {
    config.token = api::token_source::Given{std::string(base::unicode::trim(*token))};
  } else if (auto file = env_not_blank("PLIMO_API_TOKEN_FILE")) {
    config.token = api::token_source::File{*file};
  } else {
    config.token = api::token_source::File{(data_dir / api::kTokenFileName).string()};
    config.token_of_data_folder = true;
  }
  return config;
}

base::Result<ApiClientConfig, std::string> resolve_api_client_config(const Cli& cli) {
  return resolve_api_client_config(cli, data_dir_places());
}

void cli_update_notice(const Cli& cli, const DataDirPlaces& places, std::ostream& err) {
  const fs::path data_dir = choose_data_dir(cli.data_dir, places).data_dir;
  // The cache loader drops a cached release whose addresses are not web addresses.
  auto updater = update_cache_load(data_dir, data_dir / "settings.json");
  const std::optional<core::Release>& latest = updater->cache.latest;
  if (!latest || !version_is_newer(latest->version)) return;
  // Only the exact version that was skipped stays silent; a later one is announced again.
  if (updater->cache.skipped && *updater->cache.skipped == latest->version) return;
  err << "\n새 버전이 있어요: " << base::kVersion << " -> " << base::escape_controls(latest->version) << "  "
      << base::escape_controls(latest->download_url.value_or(latest->url)) << std::endl;
}

void cli_update_notice(const Cli& cli) { cli_update_notice(cli, data_dir_places(), std::cerr); }

int remote_face_main(const Cli& cli, const command::Remote& remote) {
  const bool is_mcp = std::holds_alternative<remote_command::Mcp>(remote.command);
  const bool json_or_mcp = cli.remote_opts.json || is_mcp;
  int status = 0;
  auto config = resolve_api_client_config(cli);
  if (!config) {
    std::cerr << config.error() << std::endl;
    status = 1;
  } else if (is_mcp) {
    // status stays 0 once the bridge returns.
    api::mcp_serve(std::make_shared<const api::McpContext>(api::McpContext{config->target()}));
  } else {
    status = cli_exit_status(cli_run(*config, remote.command));
  }
  // Flushed first, so that the command's output comes ahead of the notice when both streams share
  // a terminal.
  std::cout.flush();
  // The notice does not depend on status, so it can follow a failed command too.
  if (!json_or_mcp) cli_update_notice(cli);
  return status;
}

}  // namespace plimo::app
