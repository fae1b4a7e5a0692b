#pragma once
// Who the window application is, as its window shell is told once at start: identity, the page
// it shows, the window's geometry, the package information and the commands of the shell itself
// that the page may call. All fixed when the program is built.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/services/update/update.hpp"
#include "plimo/app/window/assets.hpp"

namespace plimo::app::window {

inline constexpr std::string_view kAppId = "com.plimo.dozedide";
inline constexpr std::string_view kExecutableName = "plimo";
inline constexpr std::string_view kWmClass = "plimo";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kScheme = "plimo";
inline constexpr std::string_view kPagePrefix = "plimo://app/";
inline constexpr std::string_view kStartUri = "plimo://app/index.html";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; frame-src 'none'; connect-src 'self'";
inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 900;
inline constexpr int kWindowMinWidth = 1100;
inline constexpr int kWindowMinHeight = 680;

struct PackageInfo {
  std::string name;
  Version version;  // parsed from the program's version
  std::string authors;
  std::string description;
  std::string package_name;
};

// One grant of a shell command to the page: from our own content ("local") and from windows
// whose label matches one of the patterns (shell wildcards, whole label, case-sensitive).
struct CommandGrant {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

// The page's access to the shell's own commands ("plugin:<plugin>|<command>"); the program's own
// commands are never looked up here.
struct CommandAccessTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;

  // True when a grant matches and no denial does.
  bool permits(std::string_view key, std::string_view window_label, bool local_origin) const;
};

inline constexpr std::string_view kShellCommandPrefix = "plugin:";
// "Command {name} not allowed by ACL"
std::string acl_refusal(std::string_view command);

// The window controls the title bar needs and the event subscription, for window "main" and
// local content only.
CommandAccessTable page_command_access();

// What the window shell is handed at start.
struct WindowContext {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;  // where the embedded frontend was built from, relative to plimo-app
  std::string icon;           // the icon's source, relative to plimo-app
  PackageInfo package;
  CommandAccessTable access;
  const EmbeddedAssets* assets = nullptr;
};

// Built once per start, on a thread with an 8 MiB stack. Throws when that thread cannot be made.
WindowContext build_window_context(const EmbeddedAssets& assets);

}  // namespace plimo::app::window
