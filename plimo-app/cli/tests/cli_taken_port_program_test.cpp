// A program test's instance is found by the client even when the API port its data folder names
// was taken by a program running beside the test, between the test choosing it and the instance
// binding it.
#include <gtest/gtest.h>

#include "plimo/app/testsupport/cli_program_support.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/platform/tcp.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;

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

// Another data folder whose settings name the port this instance answers on: its token is refused
// there, and the client says that the port answers for another instance, not that the token is
// wrong. This folder's own instance is still reached as before.
TEST_F(CliTakenPortProgram, APortAnsweringForAnotherDataFolderIsSaidSo) {
  ASSERT_EQ(instance.start(dir_, data), "");
  const fs::path other = dir_ / "other";
  prepare_data_dir(other, instance.port());
  testsupport::write_file(other, "agent-api.token", "another-folders-token-0123456789abcdef");
  const ProgramRun r = run_plimo(dir_, {"--data-dir", other.string(), "status"}, run_env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "포트 " + std::to_string(instance.port()) +
                       "에서는 다른 데이터 폴더의 Plimo Dozedide가 답해요. 이 토큰 파일(" +
                       (other / "agent-api.token").string() +
                       ")의 인스턴스가 아니에요. 이 데이터 폴더로 실행 중인지, 설정의 API 포트가 겹치지 않는지 확인해 "
                       "주세요. (UNAUTHORIZED)\n");
  EXPECT_EQ(run({"status"}).status, 0);
}

}  // namespace
}  // namespace plimo::app::test
