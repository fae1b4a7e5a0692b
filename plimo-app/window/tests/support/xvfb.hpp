#pragma once
// A private X server for the window tests (Xvfb on a free display number) with a session bus and
// an accessibility bus of its own, and the tools that read what the program shows: xdotool,
// xprop, xwininfo, ImageMagick's import, and a11y-find, which finds a control by its role and
// name (tests click what a control is, never where the layout happened to put it).
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/keyring.hpp"

#if defined(__SANITIZE_THREAD__)
#define PLIMO_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLIMO_THREAD_SANITIZED 1
#endif
#endif

namespace plimo::app::window::test {

class Xvfb {
 public:
  // 1920 x 1080, 24-bit; started() is false when no server came up.
  Xvfb();
  ~Xvfb();
  bool started() const { return server_ != nullptr; }
  const std::string& display() const { return display_; }
  // A session bus of this display's own, without services; empty when it did not start.
  std::string bus_address() const { return bus_ && bus_->failure().empty() ? bus_->address() : std::string(); }
  // The accessibility bus's address; empty when it did not start.
  const std::string& a11y_address() const { return a11y_address_; }
  // Where a control is on the screen, by its accessible role ("push button", "entry", "check box",
  // "combo box", "heading", "page tab", ...) and name (one ending in "*" matches by its beginning),
  // inside the first object named `scope` when one is given: the centre of the first match, once
  // there is one.
  struct Point {
    int x = 0;
    int y = 0;
  };
  std::optional<Point> find(const std::string& role, const std::string& name, const std::filesystem::path& scratch,
                            const std::string& scope = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Clicks the control found so; false when there was none in time.
  bool click(const std::string& role, const std::string& name, const std::filesystem::path& scratch,
             const std::string& scope = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The accessible tree as a11y-find walks it, for a failure message.
  std::string dump(const std::filesystem::path& scratch) const;
  // Runs an X tool against this display; its status and output.
  testsupport::RunResult run(std::vector<std::string> argv, const std::filesystem::path& scratch) const;
  // The visible top-level window with exactly this title, once there is one.
  std::optional<std::string> wait_window(const std::string& title, const std::filesystem::path& scratch,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // What ctrl+a selects where the focus is (the page, or a field's contents), copied.
  std::string copy_selection(const std::filesystem::path& scratch) const;
  // Types `text` into the field at (px, py) of window `id` until the field holds it (keys typed
  // before the field has the focus are lost on a loaded machine); what the field holds at the end.
  std::string fill_field(const std::string& id, int px, int py, const std::string& text,
                         const std::filesystem::path& scratch,
                         std::chrono::milliseconds timeout = std::chrono::seconds(90)) const;
  // The same for the text field of this accessible name (role "entry").
  std::string fill_field(const std::string& name, const std::string& text, const std::filesystem::path& scratch,
                         std::chrono::milliseconds timeout = std::chrono::seconds(90)) const;

 private:
  void start_a11y();
  std::map<std::string, std::optional<std::string>> a11y_env() const;

  std::unique_ptr<testsupport::ChildProcess> server_;
  std::unique_ptr<testsupport::PrivateBus> bus_;
  std::unique_ptr<testsupport::ChildProcess> a11y_;
  std::string display_;
  std::string a11y_address_;
};

// The sanitizer options of a `plimo` that runs the toolkit's libraries (GLib, libsecret, GTK,
// WebKitGTK), also without a display: leak checks off (the toolkit keeps its one-time allocations
// to the end) and ThreadSanitizer told to leave those libraries alone; the caller's options stay.
std::map<std::string, std::optional<std::string>> sanitizer_env();

// The environment of a `plimo` started on this display: leak checks off (the toolkit keeps its
// one-time allocations to the end), ThreadSanitizer told to leave the toolkit's own libraries
// alone, the display's own session and accessibility buses (never the user's).
std::map<std::string, std::optional<std::string>> window_env(const Xvfb& x);

}  // namespace plimo::app::window::test
