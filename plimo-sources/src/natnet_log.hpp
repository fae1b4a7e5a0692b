#pragma once
// Shared by the NatNet source files.
#include <string_view>

namespace plimo::sources {

inline constexpr std::string_view kNatNetLogTarget = "plimo_sources::natnet";

}  // namespace plimo::sources
