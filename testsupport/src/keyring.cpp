#include "plimo/testsupport/keyring.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::testsupport {
namespace fs = std::filesystem;

namespace {

// A bus without service activation: only what is started on it is there.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Runs the daemons and, when it is told to stop (also when the test program has ended: it is
// the child's death signal), ends them and removes the folder. Until then it waits.
constexpr const char* kWrapper = R"(
dir=$1; with_keyring=$2
cleanup() { kill $kr $bus 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"; exit 0; }
trap cleanup TERM INT HUP
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile --print-address=3 3>"$dir/address.tmp" 2>"$dir/bus.log" &
bus=$!
while [ ! -s "$dir/address.tmp" ]; do
  kill -0 $bus 2>/dev/null || exit 1
  sleep 0.02
done
mv "$dir/address.tmp" "$dir/address"
kr=
if [ "$with_keyring" = 1 ]; then
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/address") \
    gnome-keyring-daemon --foreground --unlock --components=secrets <"$dir/password" >"$dir/keyring.out" 2>"$dir/keyring.log" &
  kr=$!
fi
while kill -0 $bus 2>/dev/null; do sleep 0.2 & wait $!; done
cleanup
)";

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string short_dir_base() {
  // A socket path must fit in 108 bytes: the test temporary folder may be too deep.
  const fs::path t = ::testing::TempDir();
  return t.string().size() < 60 ? t.string() : std::string("/tmp");
}

}  // namespace

PrivateBus::PrivateBus(bool with_keyring) {
  for (const char* p : {"sh", "dbus-daemon", "dbus-send"}) {
    if (!find_program(p)) {
      missing_ = true;
      failure_ = std::string(p) + " is not installed (scripts/setup installs it)";
      return;
    }
  }
  if (with_keyring && !find_program("gnome-keyring-daemon")) {
    missing_ = true;
    failure_ = "gnome-keyring-daemon is not installed (scripts/setup installs it)";
    return;
  }
  std::string tmpl = (fs::path(short_dir_base()) / "plimo-bus-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    failure_ = "cannot make a folder for the bus";
    return;
  }
  dir_ = tmpl;
  std::error_code ec;
  for (const char* sub : {"home", "home/.local/share", "home/.config", "home/.cache", "run"}) {
    fs::create_directories(dir_ / sub, ec);
    fs::permissions(dir_ / sub, fs::perms::owner_all, ec);
  }
  std::string conf = kBusConfig;
  conf.replace(conf.find("@DIR@"), 5, dir_.string());
  write_file(dir_, "bus.conf", conf);
  write_file(dir_, "password", "plimo-test-keyring");

  ChildOptions o;
  o.env = env();
  o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  o.err = dir_ / "wrapper.log";
  o.death_signal = SIGTERM;
  bus_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"sh", "-c", kWrapper, "plimo-bus", dir_.string(), with_keyring ? "1" : "0"}, o);
  if (!bus_->started()) {
    failure_ = "cannot start sh for the bus";
    return;
  }
  const bool up = wait_until([&] { return fs::exists(dir_ / "address") || !bus_->running(); });
  if (!up || !fs::exists(dir_ / "address")) {
    failure_ = "dbus-daemon did not start: " + read_text(dir_ / "bus.log");
    return;
  }
  address_ = read_text(dir_ / "address");
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
  if (!with_keyring) return;
  // The keyring is there once it owns the Secret Service's name.
  const bool owned = wait_until(
      [&] {
        RunResult r = run_program(
            {"dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
            dir_, env(), std::chrono::seconds(10));
        return r.status == 0 && r.out.find("boolean true") != std::string::npos;
      },
      std::chrono::seconds(30));
  if (!owned) failure_ = "gnome-keyring-daemon did not start: " + read_text(dir_ / "keyring.log");
}

PrivateBus::~PrivateBus() {
  if (bus_) bus_->stop(SIGTERM);
  if (!dir_.empty()) remove_temp_dir(dir_);
}

std::map<std::string, std::optional<std::string>> PrivateBus::env() const {
  std::map<std::string, std::optional<std::string>> e;
  e["HOME"] = (dir_ / "home").string();
  e["XDG_DATA_HOME"] = (dir_ / "home/.local/share").string();
  e["XDG_CONFIG_HOME"] = (dir_ / "home/.config").string();
  e["XDG_CACHE_HOME"] = (dir_ / "home/.cache").string();
  e["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
  if (!address_.empty()) e["DBUS_SESSION_BUS_ADDRESS"] = address_;
  // No window may pop up: a prompt fails at once instead.
  e["DISPLAY"] = std::nullopt;
  e["WAYLAND_DISPLAY"] = std::nullopt;
  e["GNOME_KEYRING_CONTROL"] = std::nullopt;
  return e;
}

bool PrivateBus::lock_login_keyring() {
  RunResult r = run_program(
      {"dbus-send", "--session", "--dest=org.freedesktop.secrets", "--print-reply", "/org/freedesktop/secrets",
       "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"},
      dir_, env(), std::chrono::seconds(20));
  return r.status == 0;
}

PrivateBus& process_keyring() {
  // Never destroyed: the bus must outlive every D-Bus connection of the process (GLib ends a
  // process whose session bus goes away). The wrapper cleans up when the process has ended.
  static PrivateBus* bus = [] {
    auto* b = new PrivateBus(true);
    if (b->failure().empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", b->address().c_str(), 1);
    return b;
  }();
  return *bus;
}

}  // namespace plimo::testsupport

// GLib (the Secret Service client under the credential store) synchronises through its own
// futex-based locks and slice allocator, which ThreadSanitizer cannot see: what it reports from
// inside those libraries is noise. So is ONNX Runtime's, an uninstrumented library whose exit
// handlers free what its own threads read. Its locks stay visible (no called_from_lib): its pool
// threads wait on their mutexes through libstdc++, and an ignored lock before a seen wait is
// reported as an unlock of an unlocked mutex. Our own code stays fully checked.
// (Every test program that runs those libraries pulls this file in through the keyring.)
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libsecret-1.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libgio-2.0.so.0\n"
         "race:libsecret-1.so.0\n"
         "race:libonnxruntime.so.1\n"
         "mutex:libonnxruntime.so.1\n";
}
#endif
#endif
