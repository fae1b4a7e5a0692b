#pragma once
// The local task `update`, on the update service of plimo-app-services.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "plimo/base/result.hpp"

namespace plimo::app {

// The local task `update`: one check; prints the result; fails with "확인하지 못했어요: " and
// the reason. Writes nothing but its own lines (no log output).
base::Status<std::string> run_update_task(const std::optional<std::filesystem::path>& data_dir, std::ostream& out);

}  // namespace plimo::app
