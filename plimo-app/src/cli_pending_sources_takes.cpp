// Remote commands whose client side is not in this build yet: they say so and fail.
#include <iostream>

#include "plimo/app/cli_client.hpp"

namespace plimo::app {
namespace {
// Standard output stays empty, so a script reading it never takes the notice for data. For play,
// the text on standard error ends in ": play" and the caller receives a CliFailure holding 1.
CliResult pending(std::string_view name) {
  std::cerr << "이 기능은 아직 이 빌드에 없어요: " << name << std::endl;
  return base::unexpected(CliFailure{1});
}
}  // namespace

// The command's type picks the overload. Neither the client configuration nor the command's
// arguments are read, so no request is made whatever they hold.
CliResult cli_command(const ApiClientConfig&, const remote_command::Sources&) { return pending("sources"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Settings&) { return pending("settings"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Output&) { return pending("output"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Record&) { return pending("record"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Takes&) { return pending("takes"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Play&) { return pending("play"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Stop&) { return pending("stop"); }
CliResult cli_command(const ApiClientConfig&, const remote_command::Playback&) { return pending("playback"); }

}  // namespace plimo::app
