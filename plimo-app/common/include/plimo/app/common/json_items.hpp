#pragma once
// Small readers of JSON values that the API's documents and the command-line client share.
#include <string>
#include <vector>

#include "plimo/base/json.hpp"

namespace plimo::app {

// The text items of an array, in order; other items skipped.
std::vector<std::string> value_strs(const base::json::Array& items);

}  // namespace plimo::app
