// Folders shown through GIO's default handler for inode/directory.
#include "plimo/platform/file_manager.hpp"

#include <gio/gio.h>

#include <system_error>

namespace plimo::platform {

namespace fs = std::filesystem;

// Resolves a path to an absolute folder that exists. A folder stands for itself and anything else
// that exists for its parent, so /home/a/notes.txt gives /home/a. Failures come back as text meant
// for the user.
base::Result<fs::path, std::string> folder_to_show(const fs::path& path) {
  if (path.empty()) return base::unexpected(std::string("열 폴더가 없어요."));
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return base::unexpected("폴더를 찾을 수 없어요: " + path.string());
  // status follows links, so a link to a folder counts as a folder and a dangling link counts as
  // missing.
  const fs::file_status st = fs::status(absolute, ec);
  if (ec || !fs::exists(st)) return base::unexpected("폴더를 찾을 수 없어요: " + path.string());
  fs::path folder = fs::is_directory(st) ? absolute : absolute.parent_path();
  if (!fs::is_directory(folder, ec)) return base::unexpected("폴더를 찾을 수 없어요: " + path.string());
  return folder.lexically_normal();
}

base::Status<std::string> show_folder(const fs::path& path) {
  PLIMO_TRY_ASSIGN(folder, folder_to_show(path));
  GError* error = nullptr;
  // The URI is allocated by GLib, so once it is non-null each way out below has to pass it to
  // g_free.
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = "폴더를 열지 못했어요: " + std::string(error != nullptr ? error->message : folder.string());
    if (error != nullptr) g_error_free(error);
    return base::unexpected(std::move(text));
  }
  // The folder handler, never a file's: the URI names a folder.
  GAppInfo* app = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (app == nullptr) {
    g_free(uri);
    return base::unexpected(std::string("폴더를 열 프로그램이 없어요."));
  }
  // A one-element list on the stack, with data, next and prev in that order, so there is no list
  // to free.
  GList uris{uri, nullptr, nullptr};
  const gboolean launched = g_app_info_launch_uris(app, &uris, nullptr, &error);
  g_object_unref(app);
  g_free(uri);
  if (!launched) {
    std::string text = "폴더를 열지 못했어요: " + std::string(error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return base::unexpected(std::move(text));
  }
  return base::Ok{};
}

}  // namespace plimo::platform
