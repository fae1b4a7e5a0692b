// The local task `update`: one check against the release feed, printed for the console.
#include "plimo/app/tasks/update_task.hpp"

#include <ostream>

#include "plimo/app/common/paths.hpp"
#include "plimo/app/services/update/update.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/text_escape.hpp"

namespace plimo::app {

base::Status<std::string> run_update_task(const std::optional<std::filesystem::path>& data_dir, std::ostream& out) {
  // This task sets up no logging: only its own lines reach the console.
  base::set_log_level(base::LogLevel::Error);
  const core::DataPaths paths = resolve_data_dir(data_dir);
  auto updater = update_cache_load(paths.data_dir, paths.settings);
  const UpdateStatus status = update_fetch_latest(*updater);
  if (status.error) return base::unexpected("확인하지 못했어요: " + *status.error);
  if (!status.available || !status.latest) {
    out << "최신 버전이에요 (" << status.current << ")" << std::endl;
    return base::Ok{};
  }
  // The feed is outside text: its version and address reach the terminal escaped.
  out << "새 버전이 있어요: " << status.current << " -> " << base::escape_controls(status.latest->version) << "\n"
      << base::escape_controls(status.latest->download_url.value_or(status.latest->url)) << std::endl;
  return base::Ok{};
}

}  // namespace plimo::app
