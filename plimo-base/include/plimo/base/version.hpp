/*
 * Product name and version as compile-time constants shared by every includer.
 */
#pragma once
#include <string_view>

namespace plimo::base {

inline constexpr std::string_view kProductName = "Plimo Dozedide";
inline constexpr std::string_view kVersion = "1.2.6";

}  // namespace plimo::base
