#pragma once
// The local task `import`: a previous version's data folder taken into this one, with the
// data folder's instance guard held, so a running instance never has its files changed under it.
#include <filesystem>

#include "plimo/app/cli/cli.hpp"
#include "plimo/app/tasks/task.hpp"

namespace plimo::app {

TaskResult run_import_task(const Cli& cli, const std::filesystem::path& dir);

}  // namespace plimo::app
