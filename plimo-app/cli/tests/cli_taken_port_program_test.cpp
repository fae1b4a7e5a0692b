// A program test's instance is found by the client even when the API port its data folder names
// was taken by a program running beside the test, between the test choosing it and the instance
// binding it.
#include <gtest/gtest.h>

#include "plimo/app/testsupport/cli_program_support.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/platform/tcp.hpp"

namespace plimo::app::test {
namespace {

class CliTakenPortProgram : public CliProgramTest {};

TEST_F(CliTakenPortProgram, TheInstanceMovesToAnotherPortAndTheClientFollowsTheSettings) {
  const auto chosen = core::settings_load(data / "settings.json");
  ASSERT_TRUE(chosen);
  auto other = platform::TcpListener::bind(platform::SocketAddr::v4_loopback(chosen->api.port), 8);
  ASSERT_TRUE(other);

  ASSERT_EQ(instance.start(dir_, data), "");
  const auto moved = core::settings_load(data / "settings.json");
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->api.port, chosen->api.port);
  EXPECT_EQ(instance.port(), moved->api.port);

  const ProgramRun r = run({"request", "GET", "/v1/state"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"ok\": true"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace plimo::app::test
