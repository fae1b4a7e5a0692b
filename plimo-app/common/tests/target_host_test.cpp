/*
 * Table-driven check that a blank or absent target falls back to the default, and that literals
 * and any-case localhost resolve with port 0.
 */
#include "plimo/app/common/target_host.hpp"

#include <gtest/gtest.h>

using namespace plimo;
using namespace plimo::app;

TEST(TargetHost, TargetOrDefaultThenLiteralOrLoopback) {
  struct Case {
    const char* def;
    std::optional<std::string_view> target;
    const char* want;  // nullptr: none
  } cases[] = {
      {"  LocalHost ", std::nullopt, "127.0.0.1:0"},
      {"  LocalHost ", "   ", "127.0.0.1:0"},
      {"10.0.0.9", " 192.168.1.20 ", "192.168.1.20:0"},
      {"10.0.0.9", std::nullopt, "10.0.0.9:0"},
      {"", std::nullopt, "127.0.0.1:0"},
      {"127.0.0.1", "::1", "[::1]:0"},
      {"127.0.0.1", "LOCALHOST", "127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    auto got = resolve_target_host(c.def, c.target);
    ASSERT_TRUE(got) << c.def;
    EXPECT_EQ(got->to_string(), c.want) << c.def;
  }
  // The explicit length 8 keeps the embedded NUL and "name" in the view; from a plain C string it
  // would end at "bad".
  EXPECT_FALSE(resolve_target_host(std::string_view("bad\0name", 8), std::nullopt));
}
