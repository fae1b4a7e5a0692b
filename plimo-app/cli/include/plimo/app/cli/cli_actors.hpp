#pragma once
// `plimo actors`: the open scene's actors of a running instance, listed, shown, made or changed
// (only the options given) and removed through its local API.
#include <functional>
#include <optional>
#include <string_view>

#include "plimo/app/cli/cli_client.hpp"
#include "plimo/app/cli/cli_remote.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app {

// One subcommand; 0 on success, else the failing status.
CliResult cli_actors(const ApiClientConfig& config, const ActorsCommand& command);

// --face and --fingers: trimmed; empty or "none" is null, else an unsigned 32-bit decimal id
// (an optional '+', nothing else). Otherwise "--<label>는 숫자나 none이어야 해요." on standard
// error and no value.
std::optional<json::Value> parse_optional_id(std::string_view label, std::string_view text);

// The answer to GET /v1/actors/{id} (the whole envelope), or the status to end with when it did
// not come.
using CurrentActorLookup = std::function<base::Result<json::Value, CliFailure>()>;

// The partial actor object that `actors set` sends, keys in a fixed order, each only when its
// option was given. `current_actor` is asked only for --port or --host, after the other options
// are checked. A refused option is written to standard error and gives status 1.
base::Result<json::Value, CliFailure> actor_set_body(const ActorSet& args, const CurrentActorLookup& current_actor);

}  // namespace plimo::app
