#pragma once
// Shared by the NatNet source files.
#include <string>
#include <string_view>

namespace plimo::sources {

inline constexpr std::string_view kNatNetLogTarget = "plimo_sources::natnet";

// A text as a quoted literal with backslash escapes, as the definitions log line lists names.
std::string natnet_debug_quote(std::string_view s);

}  // namespace plimo::sources
