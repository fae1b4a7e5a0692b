#pragma once
// A private session bus with an unlocked GNOME Keyring for the test program, so credential
// tests talk to a real Secret Service without touching the user's own keyring (or needing a
// desktop session: it works as root in a container).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "plimo/testsupport/child.hpp"

namespace plimo::testsupport {

class PrivateBus {
 public:
  // A session bus in a folder of its own; with_keyring also starts gnome-keyring-daemon on it
  // with an unlocked login keyring. Without the keyring the bus offers no Secret Service at all
  // (no service activation), which is how a desktop without one looks.
  explicit PrivateBus(bool with_keyring);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when running; else why not: a missing program (tests skip) or a start failure.
  const std::string& failure() const { return failure_; }
  bool missing_programs() const { return missing_; }
  const std::string& address() const { return address_; }
  // The environment for a tool (secret-tool, dbus-send) that should reach this bus.
  std::map<std::string, std::optional<std::string>> env() const;
  const std::filesystem::path& dir() const { return dir_; }

  // Locks the login keyring through the Secret Service's own Lock call (dbus-send).
  bool lock_login_keyring();

 private:
  std::filesystem::path dir_;
  std::string address_;
  std::string failure_;
  bool missing_ = false;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
};

// The test program's keyring, started on first use and kept until the program ends. It points
// DBUS_SESSION_BUS_ADDRESS of this process at its bus, so call it before anything in the
// process talks to D-Bus (libsecret keeps its first connection for good).
PrivateBus& process_keyring();

}  // namespace plimo::testsupport

// First line of a test that needs the Secret Service: skips only when the programs are not
// installed, fails when they are but cannot be started.
#define PLIMO_REQUIRE_KEYRING()                                                     \
  do {                                                                              \
    auto& plimo_kr_ = ::plimo::testsupport::process_keyring();                      \
    if (plimo_kr_.missing_programs()) GTEST_SKIP() << plimo_kr_.failure();          \
    ASSERT_TRUE(plimo_kr_.failure().empty()) << "keyring: " << plimo_kr_.failure(); \
  } while (0)
