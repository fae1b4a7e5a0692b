// Remote commands whose client side is not in this build yet: they say so and fail.
#include <iostream>

#include "plimo/app/cli_client.hpp"

namespace plimo::app {
namespace {
CliResult pending(std::string_view name) {
  std::cerr << "이 기능은 아직 이 빌드에 없어요: " << name << std::endl;
  return base::unexpected(CliFailure{1});
}
}  // namespace

CliResult cli_command(const ApiClientConfig&, const remote_command::Status&) { return pending("status"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Health&) { return pending("health"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Info&) { return pending("info"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Logs&) { return pending("logs"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Events&) { return pending("events"); }

}  // namespace plimo::app
