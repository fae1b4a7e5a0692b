#pragma once
// The window application, the face of `plimo` without a subcommand: logging, the data folder's
// instance guard (a second start asks the running one to show its window), the shell's context,
// the window with the embedded frontend, the page's commands, and the exit path that every way
// of ending takes (window closed, Ctrl+C, SIGTERM): the runtime shut down (a recording saved),
// the ChingMu SDK released and the logs flushed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/api/host.hpp"
#include "plimo/app/cli/cli.hpp"
#include "plimo/app/commands/app_state.hpp"
#include "plimo/app/commands/dispatch.hpp"
#include "plimo/app/common/log_ring.hpp"
#include "plimo/app/common/monitor.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/services/account/mod.hpp"
#include "plimo/app/tasks/task.hpp"
#include "plimo/app/window/identity.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/platform/window_shell.hpp"
#include "plimo/vmc/test_signal.hpp"

namespace plimo::app::window {

inline constexpr std::string_view kLogTarget = "plimo::window";
inline constexpr std::chrono::seconds kStartTimeout{30};
// Texts of the window's failures. The shell is GTK with WebKitGTK.
inline constexpr std::string_view kWebViewAdvice =
    "화면(WebKitGTK)을 띄우지 못했어요. WebKitGTK(libwebkit2gtk-4.1)를 설치하거나 복구한 뒤 다시 실행해 주세요.";
inline constexpr std::string_view kStartTimeoutCause = "WebKitGTK 화면이 30초 안에 준비되지 않았어요.";
inline constexpr std::string_view kStartTimeoutLog = "WebKitGTK 화면이 30초 안에 준비되지 않아 종료해요";
inline constexpr std::string_view kNoDisplay =
    "창을 띄울 화면(디스플레이)이 없어요. 창 없이 실행하려면 `plimo headless`를 쓰세요.";
inline constexpr std::string_view kAlreadyRunningLog = "이미 실행 중이라 이 창은 띄우지 않아요";
inline constexpr std::string_view kAlreadyRunning =
    "Plimo Dozedide가 이미 실행 중이에요.\n\n창이 안 보이면 방금 닫은 프로그램이 녹화를 저장하는 중일 수 있어요. "
    "잠시 뒤에 다시 실행해 주세요.";
inline constexpr std::string_view kStartFailedLog = "시작하지 못해 종료해요: ";
inline constexpr std::string_view kPageLoadedLog = "창 화면을 불러왔어요";
inline constexpr std::string_view kPresentLog = "다시 실행한 요청으로 창을 앞으로 가져와요";
inline constexpr std::string_view kEndingLog = "창 앱을 끝내요";
// The window manager asked to close the window while a take runs, or while the page holds edits
// not saved yet: the page asks the user. The event says {"recording": true} for the first.
inline constexpr std::string_view kCloseAskedLog = "녹화 중이라 창을 닫기 전에 물어봐요";
inline constexpr std::string_view kCloseUnsavedLog = "저장하지 않은 변경이 있어 창을 닫기 전에 물어봐요";
inline constexpr std::string_view kCloseRequestedEvent = "close-requested";
// The request a second start sends through the socket beside the instance lock.
inline constexpr std::string_view kPresentRequest = "present";

// "Plimo Dozedide를 시작하지 못해서 종료해요.\n\n{text}\n\n로그 폴더: {logs}"
std::string fatal_startup_text(std::string_view text, const std::filesystem::path& logs_dir);

// The end of the window application: the runtime taken out of its slot and shut down while the
// slot stays locked (a running recording is stopped and saved), the ChingMu SDK released, the
// logs flushed.
void window_exit(AppState& state);

// Ends the start when the page has not loaded in time. `ready()` is called when it has; after
// `timeout` without it `on_timeout` runs once, on the watchdog's own thread.
class StartWatchdog {
 public:
  StartWatchdog(std::chrono::milliseconds timeout, std::function<void()> on_timeout);
  ~StartWatchdog();
  StartWatchdog(const StartWatchdog&) = delete;
  StartWatchdog& operator=(const StartWatchdog&) = delete;
  void ready();
  bool timed_out() const { return timed_out_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool stop_ = false;
  std::atomic<bool> timed_out_{false};
  std::unique_ptr<base::NamedThread> thread_;
};

// The page's commands. Shell commands ("plugin:...") run only when the access table grants them
// to window "main"; the program's own commands are answered here.
class Dispatcher {
 public:
  Dispatcher(const WindowContext& context, platform::WindowShell* shell) : context_(context), shell_(shell) {}
  void set_shell(platform::WindowShell* shell) { shell_ = shell; }
  // The program's commands go there; without it every name is not found.
  void set_commands(commands::Dispatcher* commands) { commands_ = commands; }
  void operator()(platform::WindowCommand command) const;

 private:
  const WindowContext& context_;
  platform::WindowShell* shell_;
  commands::Dispatcher* commands_ = nullptr;
};

// The socket a second start on the same data folder connects to: beside the instance lock.
std::filesystem::path present_socket_path(const std::filesystem::path& lock_path);

// Serves present requests from processes of this user until destroyed.
class PresentServer {
 public:
  static std::unique_ptr<PresentServer> start(const std::filesystem::path& socket_path, std::function<void()> present);
  ~PresentServer();
  PresentServer(const PresentServer&) = delete;
  PresentServer& operator=(const PresentServer&) = delete;

 private:
  PresentServer() = default;
  std::atomic<bool> stop_{false};
  std::unique_ptr<base::NamedThread> thread_;
};

// Asks the instance holding the lock to show its window; true when it answered that it did.
bool ask_to_present(const std::filesystem::path& socket_path, std::chrono::milliseconds timeout);

// The face.
TaskResult window_main(const Cli& cli);

}  // namespace plimo::app::window
