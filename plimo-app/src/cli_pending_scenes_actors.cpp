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

CliResult cli_command(const ApiClientConfig&, const remote_command::Scenes&) { return pending("scenes"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Actors&) { return pending("actors"); }

}  // namespace plimo::app
