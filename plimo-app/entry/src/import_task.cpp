#include "plimo/app/entry/import_task.hpp"

#include <iostream>

#include "plimo/app/entry/headless.hpp"
#include "plimo/app/entry/instance.hpp"
#include "plimo/app/entry/logging.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/runtime_assist.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/sources/chingmu/sdk.hpp"

namespace plimo::app {

TaskResult run_import_task(const Cli& cli, const std::filesystem::path& dir) {
  // Read and judged before anything of the data folder is made or started: a folder with nothing
  // to import leaves the data folder as it was and binds no port.
  auto read = legacy_folder_read(dir);
  if (!read) return base::unexpected(TaskError{std::move(read.error()), {}});
  LoggingStart start = init_logging(cli.data_dir, cli.verbose);
  // An instance on this folder would bind the same ports and save over the import.
  auto guard = single_instance_guard(start.paths.data_dir);
  if (!guard) return base::unexpected(TaskError{std::string(kInstanceLockUnavailable), guard.error().reasons});
  if (*guard == InstanceGuard::AlreadyRunning) {
    return base::unexpected(TaskError{std::string(kHeadlessAlreadyRunning), {}});
  }
  auto runtime = runtime_start(start.paths);
  if (!runtime) return base::unexpected(TaskError{std::move(runtime.error()), {}});
  auto report = legacy_folder_import((*runtime)->paths, runtime->get(), std::move(*read));
  if (report) {
    // Notes name files and folders of the imported folder: outside text.
    for (const std::string& note : report->notes) std::cout << "참고: " << base::escape_controls(note) << "\n";
    std::cout << legacy_import_summary(dir, *report) << "\n";
    for (const std::string& line : legacy_import_details(*report)) std::cout << line << "\n";
    std::cout.flush();
  }
  (void)runtime_shutdown(std::move(*runtime));
  sources::chingmu::cmvrpn_quit();
  if (!report) return base::unexpected(TaskError{std::move(report.error()), {}});
  return base::Ok{};
}

}  // namespace plimo::app
