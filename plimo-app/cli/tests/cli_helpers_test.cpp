/*
 * Checks how query strings, optional parameters and source states become plain pairs and rows, in
 * input order.
 */
#include "plimo/app/cli/cli_helpers.hpp"

#include <gtest/gtest.h>

#include "plimo/base/json_read.hpp"

using namespace plimo;
using namespace plimo::app;

TEST(AppHelpers, QueryPairsItemsAndStatusRows) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // "bare" has no "=" and is dropped; "after=" stays with an empty value.
  EXPECT_EQ(cli_key_values("/v1/takes?limit=5&bare&after="), (Pairs{{"limit", "5"}, {"after", ""}}));
  EXPECT_EQ(cli_key_values("/v1/takes"), Pairs{});
  // Percent escapes are not decoded.
  EXPECT_EQ(cli_key_values("/x?a=b=c&%20=1"), (Pairs{{"a", "b=c"}, {"%20", "1"}}));
  std::vector<std::pair<std::string, std::optional<std::string>>> params = {
      {"since", "4"}, {"level", std::nullopt}, {"kind", ""}};
  EXPECT_EQ(cli_items(params), (Pairs{{"since", "4"}, {"kind", ""}}));

  // The error wins over the detail, which fills in when no error is given. "face" is not an object
  // and still gets a row, and a state that is a number reads as empty.
  auto v = base::json::parse(R"({"natnet":{"state":"error","error":"timeout","detail":"x"},
    "vicon":{"state":"connected","detail":"3 subjects"},"face":"off","gloves":{"state":1}})");
  ASSERT_TRUE(v);
  auto rows = cli_status_fields(*v->if_object());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].state, "error");
  EXPECT_EQ(rows[0].message, "timeout");
  EXPECT_EQ(rows[1].message, "3 subjects");
  EXPECT_EQ(rows[2].name, "face");
  EXPECT_EQ(rows[2].state, "");
  EXPECT_EQ(rows[2].message, "");
  EXPECT_EQ(rows[3].state, "");
}
