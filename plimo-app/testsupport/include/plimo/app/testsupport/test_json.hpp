#pragma once
// Reading JSON in tests: text that must parse, and values found by a path of object keys.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::app::test {

// The value of `text`; a failure of the test, and null, when it is no JSON.
inline base::json::Value parsed(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : base::json::Value();
}

// The value at a path of object keys; null when a step is missing.
inline const base::json::Value* json_at(const base::json::Value& v, std::initializer_list<std::string_view> keys) {
  const base::json::Value* cur = &v;
  for (std::string_view k : keys) {
    const base::json::Object* o = cur->if_object();
    cur = o == nullptr ? nullptr : o->find(k);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// The value at a path of object keys as compact JSON; "<missing>" when there is none.
inline std::string compact_at(const base::json::Value& v, std::initializer_list<std::string_view> keys) {
  const base::json::Value* m = json_at(v, keys);
  return m == nullptr ? "<missing>" : base::json::to_compact(*m);
}

}  // namespace plimo::app::test
