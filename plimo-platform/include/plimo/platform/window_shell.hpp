#pragma once
// The window shell: one native window around a web view. The page is served by the program
// through a custom scheme, calls commands that are answered as promises and receives named
// events. The toolkit code (GTK 3 and WebKitGTK) lives in a shared module that only
// load_window_shell() maps, so no other face of the program pays for loading the toolkit.
//
// The types above the loader are plain C++ with no plimo dependency: the module is built against
// this header alone.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plimo::platform {

struct WindowSpec {
  std::string title;
  std::string app_id;    // desktop application id
  std::string wm_class;  // program name and class of the X11 window
  int width = 0;         // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool decorations = false;
  bool centred = true;
  std::string scheme;     // served by WindowCallbacks::serve, e.g. "plimo"
  std::string start_uri;  // e.g. "plimo://app/index.html"
  // Only pages under this prefix get the bridge, may navigate the view and may call commands.
  std::string page_prefix;
  // Shown in the page's bridge script only: a message without it is refused.
  std::string bridge_key;
  std::string icon_svg;  // window icon, rendered at the usual sizes
};

struct SchemeReply {
  int status = 404;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One call from the page. Once, from any thread, either `reply` is called: ok with a JSON text,
// or not ok with an error text that the page's promise rejects with; or `reply_bytes`, whose
// bytes the page receives as an ArrayBuffer.
struct WindowCommand {
  std::string name;
  std::string args_json;
  std::function<void(bool ok, std::string text)> reply;
  std::function<void(std::string bytes)> reply_bytes = nullptr;
};

enum class WindowLogLevel { Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Called on the shell's main thread.
struct WindowCallbacks {
  std::function<SchemeReply(const std::string& uri)> serve;
  std::function<void(WindowCommand command)> command;
  // Our page finished loading (again after a reload).
  std::function<void()> page_loaded;
  std::function<void(WindowLogLevel level, const std::string& message)> log;
  // The web view cannot go on (its web process ended again after the one reload); the text
  // says why. The shell keeps running; the program decides how to end.
  std::function<void(const std::string& reason)> web_failed;
  // The window manager asks to close the window (its close button, Alt+F4): true lets it close,
  // false keeps it open (the program asks the user itself). Unset: it closes. The page's own
  // close (WindowAction::Close) has asked already and does not come here.
  std::function<bool()> close_requested;
};

// A native file-open dialog with one filter (`filter_name` admitting `extensions`, without the
// dot), or a folder dialog; `title` says what is picked.
struct PickRequest {
  bool folder = false;
  std::string filter_name;
  std::vector<std::string> extensions;
  std::string title;
};

enum class WindowAction { Minimize, Maximize, Unmaximize, ToggleMaximize, Close, StartDragging };

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Main thread: shows the window with the start page and runs the event loop until the window
  // is closed (code 0) or quit() is called (its code).
  virtual int run() = 0;
  // Any thread.
  virtual void quit(int code) = 0;
  // Any thread: restores and raises the window.
  virtual void present() = 0;
  // Any thread: delivers the event to the page; of events of one name still waiting for the
  // main loop only the newest is delivered.
  virtual void emit(const std::string& name, const std::string& payload_json) = 0;
  // Main thread (command callbacks run there).
  virtual void window_action(WindowAction action) = 0;
  virtual bool is_maximized() = 0;
  // Main thread: a modal message box, shown until it is closed; without a window of its own it
  // stands alone.
  virtual void message_box(bool error, const std::string& title, const std::string& text) = 0;
  // Any thread: opens the dialog from the main loop without blocking it; `done` is called once on
  // the main thread with the chosen path, or none when the dialog is cancelled or the shell ends.
  virtual void pick(PickRequest request, std::function<void(std::optional<std::string> path)> done) = 0;
};

// The module's entry point: fills `out` and answers 0; 1 when there is no display; 2 on another
// failure, with `error` set.
using WindowShellOpenFn = int (*)(const WindowSpec* spec, const WindowCallbacks* callbacks, WindowShell** out,
                                  std::string* error);
inline constexpr const char* kWindowShellOpenSymbol = "plimo_window_shell_open_v1";
inline constexpr const char* kWindowShellModuleName = "libplimo-window-gtk.so";

struct WindowShellError {
  enum class Kind { Module, NoDisplay, Failed } kind = Kind::Failed;
  std::string text;
};

}  // namespace plimo::platform

#include "plimo/base/result.hpp"

namespace plimo::platform {

// Maps the toolkit module (beside the program unless `module_dir` is given), opens the display
// and answers the shell; nothing is shown before run().
base::Result<std::unique_ptr<WindowShell>, WindowShellError> load_window_shell(const WindowSpec& spec,
                                                                               WindowCallbacks callbacks,
                                                                               const std::string& module_dir = {});

}  // namespace plimo::platform
