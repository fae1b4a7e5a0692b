/*
 * Copies the string items of a JSON array in their order and skips items of other kinds.
 */
#include "plimo/app/common/json_items.hpp"

namespace plimo::app {
namespace json = base::json;

std::vector<std::string> value_strs(const json::Array& items) {
  std::vector<std::string> out;
  for (const json::Value& item : items) {
    if (const std::string* s = item.if_string()) out.push_back(*s);
  }
  return out;
}

}  // namespace plimo::app
