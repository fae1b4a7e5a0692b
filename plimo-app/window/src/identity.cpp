/*
 * Supplies what the window shell is handed at start and decides which shell commands the page may
 * call. build_window_context gathers the fixed texts, the asset table and the grants from
 * page_command_access; permits later checks a command against those grants. A command without a
 * matching grant is refused, and a matching denial overrides a grant.
 */
#include "plimo/app/window/identity.hpp"

#include <fnmatch.h>

#include <stdexcept>
#include <utility>

#include "plimo/base/thread.hpp"
#include "plimo/base/version.hpp"

namespace plimo::app::window {
namespace {

// fnmatch needs a terminated string, hence the copy. The pattern must cover the whole label: "ma*"
// matches "main", "mai" does not. An empty list matches nothing.
bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
  const std::string text(label);
  for (const std::string& p : patterns) {
    if (::fnmatch(p.c_str(), text.c_str(), 0) == 0) return true;
  }
  return false;
}

bool grant_matches(const CommandGrant& g, std::string_view window_label, bool local_origin) {
  // The origins must be equal, so a local grant does not cover remote content, nor the other way
  // round.
  if (g.local != local_origin) return false;
  return matches_any(g.windows, window_label);
}

bool any_matches(const std::map<std::string, std::vector<CommandGrant>, std::less<>>& table, std::string_view key,
                 std::string_view window_label, bool local_origin) {
  auto it = table.find(key);
  if (it == table.end()) return false;
  for (const CommandGrant& g : it->second) {
    if (grant_matches(g, window_label, local_origin)) return true;
  }
  return false;
}

}  // namespace

bool CommandAccessTable::permits(std::string_view key, std::string_view window_label, bool local_origin) const {
  return any_matches(allowed, key, window_label, local_origin) && !any_matches(denied, key, window_label, local_origin);
}

std::string acl_refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

CommandAccessTable page_command_access() {
  CommandAccessTable t;
  const CommandGrant main_only{true, {std::string(kWindowLabel)}, {}};
  for (const char* key : {"plugin:window|start_dragging", "plugin:window|minimize", "plugin:window|maximize",
                          "plugin:window|unmaximize", "plugin:window|toggle_maximize", "plugin:window|close",
                          "plugin:window|is_maximized", "plugin:event|listen", "plugin:event|unlisten"}) {
    t.allowed[key].push_back(main_only);
  }
  return t;
}

WindowContext build_window_context(const EmbeddedAssets& assets) {
  WindowContext ctx;
  // The thread fills ctx through a reference, so it has to be joined before ctx is read or
  // returned. The stack size is 8 << 20 = 8388608 bytes.
  auto built = base::NamedThread::spawn(
      "plimo-context",
      [&] {
        ctx.product_name = std::string(base::kProductName);
        ctx.executable_name = std::string(kExecutableName);
        ctx.version = std::string(base::kVersion);
        ctx.identifier = std::string(kAppId);
        ctx.frontend_dist = "../../ui/dist";
        ctx.icon = "../../assets/plimo.svg";
        ctx.package = PackageInfo{std::string(base::kProductName), version_parse(base::kVersion), "",
                                  "Plimo Dozedide: real-time motion capture to VMC", "plimo-app"};
        ctx.access = page_command_access();
        // Only the address is kept, so the asset table must outlive the context.
        ctx.assets = &assets;
      },
      std::size_t{8} << 20);
  if (!built) throw std::runtime_error("unable to create thread with 8MiB stack: " + built.error());
  built->join();
  return ctx;
}

}  // namespace plimo::app::window
