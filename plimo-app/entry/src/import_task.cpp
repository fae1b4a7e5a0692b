#include "plimo/app/entry/import_task.hpp"

#include <iostream>

#include "plimo/app/entry/headless.hpp"
#include "plimo/app/entry/instance.hpp"
#include "plimo/app/entry/logging.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/runtime_assist.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/sources/chingmu/sdk.hpp"

namespace plimo::app {

TaskResult run_import_task(const Cli& cli, const std::filesystem::path& dir) {
  LoggingStart start = init_logging(cli.data_dir, cli.verbose);
  // An instance on this folder would bind the same ports and save over the import.
  auto guard = single_instance_guard(start.paths.data_dir);
  if (!guard) return base::unexpected(TaskError{std::string(kInstanceLockUnavailable), guard.error().reasons});
  if (*guard == InstanceGuard::AlreadyRunning) {
    return base::unexpected(TaskError{std::string(kHeadlessAlreadyRunning), {}});
  }
  auto runtime = runtime_start(start.paths);
  if (!runtime) return base::unexpected(TaskError{std::move(runtime.error()), {}});
  const std::vector<std::string> notes = runtime_import_legacy(**runtime, dir);
  // Notes name files and folders of the imported folder: outside text.
  for (const std::string& note : notes) std::cout << "참고: " << base::escape_controls(note) << "\n";
  const std::size_t scenes = core::list_scene_names(start.paths.scenes).size();
  std::cout << base::escape_controls(dir.string()) << "에서 설정과 씬 " << scenes << "개를 가져왔어요" << std::endl;
  (void)runtime_shutdown(std::move(*runtime));
  sources::chingmu::cmvrpn_quit();
  return base::Ok{};
}

}  // namespace plimo::app
