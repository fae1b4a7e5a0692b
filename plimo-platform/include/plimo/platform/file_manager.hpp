#pragma once
// Showing a folder in the desktop's file manager, through GIO's handler for folders
// (inode/directory in mimeapps.list). Only folders are handed over: a file's default program
// could be anything, a script included, so a file is shown as the folder that holds it.
#include <filesystem>
#include <string>

#include "plimo/base/result.hpp"

namespace plimo::platform {

// The folder that would be shown for `path`: the path itself when it is a folder, the folder
// holding it otherwise; an error text (Korean) when the path or its folder does not exist.
base::Result<std::filesystem::path, std::string> folder_to_show(const std::filesystem::path& path);

// Opens folder_to_show(path) with the desktop's folder handler; does not wait for it. The
// error text (Korean) when there is no such folder or no handler could be started.
base::Status<std::string> show_folder(const std::filesystem::path& path);

}  // namespace plimo::platform
