// Name resolution never leaves the machine here: numeric names and /etc/hosts only.
#include "plimo/platform/resolve.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plimo::platform {
namespace {

TEST(Resolve, FirstIpv4AddressWithThePort) {
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  };
  using namespace std::string_view_literals;
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:39539"},
      {"127.1.2.3", "127.1.2.3:39539"},
      {"::1", std::nullopt},  // no IPv4 address
      {"", std::nullopt},
      {"127.0.0.1\0.example"sv, std::nullopt},  // the resolver would read it cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto got = resolve_host_ipv4(c.name, 39539);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->to_string(), *c.want);
    }
  }
}

TEST(Resolve, HostsFileName) {
  auto got = resolve_host_ipv4("localhost", 9000);
  if (!got) GTEST_SKIP() << "no localhost entry for IPv4 in the hosts file";
  EXPECT_TRUE(got->ip_string().starts_with("127.")) << got->to_string();
  EXPECT_EQ(got->port(), 9000);
}

}  // namespace
}  // namespace plimo::platform
