/*
 * Opens the window shell module at run time and has its exported function create the shell,
 * turning each failure into a WindowShellError kind. The module is pinned before that function
 * runs, so even a failed start leaves it loaded.
 */
#include "plimo/platform/window_shell.hpp"

#include <filesystem>
#include <utility>

#include "plimo/platform/dynlib.hpp"
#include "plimo/platform/known_folders.hpp"

namespace plimo::platform {

base::Result<std::unique_ptr<WindowShell>, WindowShellError> load_window_shell(const WindowSpec& spec,
                                                                               WindowCallbacks callbacks,
                                                                               const std::string& module_dir) {
  std::filesystem::path dir = module_dir;
  // If the program's own folder is unknown too, the path is the bare module name.
  if (dir.empty()) {
    auto exe = executable_dir();
    if (exe) dir = *exe;
  }
  const std::filesystem::path path = dir / kWindowShellModuleName;
  auto lib = DynLib::open(path);
  if (!lib)
    return base::unexpected(WindowShellError{WindowShellError::Kind::Module, path.string() + ": " + lib.error()});
  auto open = lib->function<WindowShellOpenFn>(kWindowShellOpenSymbol);
  if (!open) {
    return base::unexpected(WindowShellError{WindowShellError::Kind::Module, path.string() + ": " + open.error()});
  }
  // The toolkit cannot be unloaded once it ran.
  lib->keep_loaded();
  WindowShell* shell = nullptr;
  std::string error;
  // callbacks, shell and error live in this function, so the module may use their addresses only
  // during the call.
  const int rc = (*open)(&spec, &callbacks, &shell, &error);
  if (rc == 1) return base::unexpected(WindowShellError{WindowShellError::Kind::NoDisplay, std::move(error)});
  // A zero return without a shell counts as failure too.
  if (rc != 0 || shell == nullptr) {
    return base::unexpected(WindowShellError{WindowShellError::Kind::Failed, std::move(error)});
  }
  // From here the caller owns the shell.
  return std::unique_ptr<WindowShell>(shell);
}

}  // namespace plimo::platform
