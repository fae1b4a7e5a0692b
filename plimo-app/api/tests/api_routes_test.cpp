// Route matching over a table, and the rules every row of the real table keeps.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "plimo/app/api/routes.hpp"
#include "plimo/app/testsupport/api_test_routes.hpp"

namespace plimo::app::api {
namespace {

using Segments = std::vector<std::string>;

std::vector<std::string> allowed(const RouteMatch& m) { return {m.allowed.begin(), m.allowed.end()}; }

TEST(ApiRouteMatch, FirstMatchingRowWins) {
  const auto routes = testing::test_routes();
  RouteMatch m = match_route(routes, "GET", Segments{"v1", "scenes", "current"});
  ASSERT_TRUE(m.route);
  EXPECT_EQ(m.route->name, "get_current_scene");
  EXPECT_TRUE(m.params.empty());
  EXPECT_TRUE(m.allowed.empty());

  m = match_route(routes, "DELETE", Segments{"v1", "scenes", "current"});
  ASSERT_TRUE(m.route);
  EXPECT_EQ(m.route->name, "delete_scene");
  EXPECT_EQ(m.params, (std::vector<std::pair<std::string, std::string>>{{"name", "current"}}));
  EXPECT_TRUE(m.allowed.empty());

  m = match_route(routes, "POST", Segments{"v1", "actors", "3", "rigwise", "ai-map"});
  ASSERT_TRUE(m.route);
  EXPECT_EQ(m.params, (std::vector<std::pair<std::string, std::string>>{{"id", "3"}, {"part", "ai-map"}}));
}

TEST(ApiRouteMatch, MethodsOfMatchingPathsInTableOrder) {
  const auto routes = testing::test_routes();
  RouteMatch m = match_route(routes, "POST", Segments{"v1", "scenes", "current"});
  EXPECT_FALSE(m.route);
  EXPECT_EQ(allowed(m), (std::vector<std::string>{"GET", "PUT", "GET", "DELETE"}));
  m = match_route(routes, "get", Segments{"v1", "echo"});  // methods compare exactly
  EXPECT_FALSE(m.route);
  EXPECT_EQ(allowed(m), (std::vector<std::string>{"GET", "POST"}));
  m = match_route(routes, "GET", Segments{"v1", "scenes", "a", "b"});
  EXPECT_FALSE(m.route);
  EXPECT_TRUE(m.allowed.empty());
  m = match_route(routes, "GET", Segments{});
  EXPECT_FALSE(m.route);
  EXPECT_TRUE(m.allowed.empty());
  // A parameter takes any one segment, also an empty-looking one after decoding.
  m = match_route(routes, "GET", Segments{"v1", "scenes", "{name}"});
  ASSERT_TRUE(m.route);
  EXPECT_EQ(m.route->name, "get_scene");
  EXPECT_EQ(m.params[0].second, "{name}");
}

TEST(ApiRouteMatch, ParameterNeedsBothBraces) {
  // "{}" is a parameter without a name; a lone "{" is a literal piece.
  Route r = testing::row("odd", "GET", "/a/{}/{", RouteHandler::of(&testing::echo_get));
  const Route table[] = {r};
  EXPECT_FALSE(match_route(table, "GET", Segments{"a", "x", "y"}).route);
  RouteMatch m = match_route(table, "GET", Segments{"a", "x", "{"});
  ASSERT_TRUE(m.route);
  EXPECT_EQ(m.params, (std::vector<std::pair<std::string, std::string>>{{"", "x"}}));
}

TEST(ApiRouteMatch, ByName) {
  const auto routes = testing::test_routes();
  ASSERT_TRUE(route_by_name(routes, "delete_scene"));
  EXPECT_EQ(route_by_name(routes, "delete_scene")->method, "DELETE");
  EXPECT_FALSE(route_by_name(routes, "nope"));
}

// Every row of the real table: a unique name, a known method, a handler of its kind, a summary
// and an input schema; no parameter path shadows a literal path of a later row.
TEST(ApiRouteTable, RowsAreWhole) {
  const auto routes = api_routes();
  std::set<std::string_view> names;
  for (const Route& r : routes) {
    SCOPED_TRACE(std::string(r.name));
    EXPECT_TRUE(names.insert(r.name).second);
    EXPECT_TRUE(r.method == "GET" || r.method == "POST" || r.method == "PUT" || r.method == "PATCH" ||
                r.method == "DELETE");
    EXPECT_EQ(r.path.substr(0, 1), "/");
    EXPECT_FALSE(r.summary.empty());
    EXPECT_TRUE(r.input_schema);
    switch (r.handler.kind) {
      case RouteHandlerKind::Json:
        EXPECT_TRUE(r.handler.json);
        break;
      case RouteHandlerKind::Document:
        EXPECT_TRUE(r.handler.document);
        break;
      case RouteHandlerKind::Stream:
        EXPECT_TRUE(r.handler.stream);
        break;
    }
    EXPECT_GT(r.timeout_s, 0u);
  }
  // Each row is reached by its own method and path.
  for (const Route& r : routes) {
    Segments segs;
    for (auto s = *path_segments(r.path); const std::string& p : s) segs.push_back(p);
    const RouteMatch m = match_route(routes, r.method, segs);
    EXPECT_EQ(m.route, &r) << r.name;
  }
}

}  // namespace
}  // namespace plimo::app::api
