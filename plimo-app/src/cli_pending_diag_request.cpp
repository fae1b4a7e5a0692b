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

CliResult cli_command(const ApiClientConfig&, const remote_command::Metrics&) { return pending("metrics"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Diag&) { return pending("diag"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Models&) { return pending("models"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Request&) { return pending("request"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Openapi&) { return pending("openapi"); }

}  // namespace plimo::app
