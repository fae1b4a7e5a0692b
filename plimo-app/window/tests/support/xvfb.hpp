#pragma once
// A private X server for the window tests (Xvfb on a free display number) and the X tools that
// read what the program shows: xdotool, xprop, xwininfo and ImageMagick's import.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/keyring.hpp"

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

 private:
  std::unique_ptr<testsupport::ChildProcess> server_;
  std::unique_ptr<testsupport::PrivateBus> bus_;
  std::string display_;
};

// The sanitizer options of a `plimo` that runs the toolkit's libraries (GLib, libsecret, GTK,
// WebKitGTK), also without a display: leak checks off (the toolkit keeps its one-time allocations
// to the end) and ThreadSanitizer told to leave those libraries alone; the caller's options stay.
std::map<std::string, std::optional<std::string>> sanitizer_env();

// The environment of a `plimo` started on this display: leak checks off (the toolkit keeps its
// one-time allocations to the end), ThreadSanitizer told to leave the toolkit's own libraries
// alone, no accessibility bus, and the display's own session bus (never the user's).
std::map<std::string, std::optional<std::string>> window_env(const Xvfb& x);

}  // namespace plimo::app::window::test
