/*
 * Runs the real program as a child process and learns its state from what it prints. Each child
 * gets the environment of program_env and its own output files in the test's folder, and the
 * waiting functions read those files again until an expected text shows up.
 * HeadlessInstance::start takes the port from the address line and the token from the data folder,
 * so both are valid only after it returned an empty string. run_plimo instead waits for the
 * program to end and collects its output.
 */
#include "plimo/app/testsupport/headless_instance.hpp"

#include <signal.h>

#include <atomic>
#include <regex>

#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::slurp;

namespace {
// Both texts must match the program's own output word for word. This one ends right before the
// port's digits, so its end is where start begins to read the number.
const std::string kAddressMark = "로컬 API 주소: http://127.0.0.1:";
const std::string kPortTakenMark = "를 다른 프로그램이 쓰고 있어요";
}  // namespace

ProgramEnv program_env(const fs::path& dir) {
  // Only `run` is created. "no-bus" is named below but not made, so that a connection to the
  // session bus fails at once.
  fs::create_directories(dir / "run");
  return {{"PLIMO_LOOPBACK_ONLY", "1"},
          {"NO_COLOR", "1"},
          {"PLIMO_LOG", std::nullopt},
          {"PLIMO_API_URL", std::nullopt},
          {"PLIMO_API_TOKEN", std::nullopt},
          {"PLIMO_API_TOKEN_FILE", std::nullopt},
          {"XDG_RUNTIME_DIR", (dir / "run").string()},
          {"XDG_DATA_HOME", (dir / "xdg").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
          {"DISPLAY", std::nullopt}};
}

// The name picks the output files, so children that run side by side in one `dir` need different
// names.
testsupport::ChildOptions program_options(const fs::path& dir, const std::string& name) {
  testsupport::ChildOptions o;
  o.env = program_env(dir);
  o.out = dir / (name + ".out");
  o.err = dir / (name + ".err");
  return o;
}

void prepare_data_dir(const fs::path& data, std::uint16_t api_port) {
  // Makes `data` as well, which has to exist before the settings are saved in it.
  fs::create_directories(data / "scenes");
  core::Settings s = core::settings_default();
  s.api.port = api_port;
  (void)core::settings_save(data / "settings.json", s);
}

HeadlessInstance::~HeadlessInstance() {
  // Ends an instance the test left running; this can take up to the minute that stop allows.
  if (child_ && child_->running()) (void)stop();
}

std::string HeadlessInstance::start(const fs::path& dir, const fs::path& data, std::vector<std::string> extra_args,
                                    ProgramEnv env) {
  dir_ = dir;
  testsupport::ChildOptions o = program_options(dir, "headless");
  // Applied after program_env, so the caller's value wins for the same variable.
  for (auto& [k, v] : env) o.env[k] = v;
  std::vector<std::string> argv{PLIMO_EXE, "--data-dir", data.string(), "headless"};
  for (auto& a : extra_args) argv.push_back(std::move(a));
  // A port that was free when the test chose it may have been taken since by a program running
  // beside the test; the instance then runs without its API, so it starts again on another port.
  for (int attempt = 0;; ++attempt) {
    child_.emplace(argv, o);
    // Waits for one of three ends: the address, the warning about the port, or the child's exit,
    // which saves a crashed start from using up the full 120 s.
    const bool told = testsupport::wait_until(
        [&] {
          const std::string out = output();
          return out.find(kAddressMark) != std::string::npos || out.find(kPortTakenMark) != std::string::npos ||
                 !child_->running();
        },
        120s);
    if (told && output().find(kAddressMark) != std::string::npos) break;
    const bool port_taken = output().find(kPortTakenMark) != std::string::npos;
    // Only a taken port is worth another try, and attempts 0, 1 and 2 make at most three starts.
    if (!port_taken || attempt == 2) {
      return "no API address from plimo headless:\n" + output() + slurp(dir / "headless.err");
    }
    // The old instance must be gone before another uses the same data folder. An empty status,
    // when it did not end in time, also differs from 0 and stops here.
    if (stop() != 0) return "plimo headless did not end after its port was taken:\n" + output();
    // The next instance's output starts empty, so the old warning is not read again.
    fs::remove(dir / "headless.out");
    auto settings = core::settings_load(data / "settings.json");
    if (!settings) return "cannot read the settings to choose another API port";
    // The new port is saved in the settings, so tests must ask port() and not rely on the one they
    // prepared.
    settings->api.port = testsupport::free_port();
    if (!core::settings_save(data / "settings.json", *settings)) return "cannot save the settings with another port";
  }
  const std::string text = output();
  const std::size_t at = text.find(kAddressMark) + kAddressMark.size();
  // Takes the digits up to the next comma: after the mark, "40123, ..." gives 40123.
  port_ = static_cast<std::uint16_t>(std::stoul(text.substr(at, text.find(',', at) - at)));
  token_ = slurp(data / "agent-api.token");
  while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r' || token_.back() == ' ')) token_.pop_back();
  return {};
}

std::optional<int> HeadlessInstance::stop() {
  // No status can mean that nothing was started or that the child outlasted the minute.
  if (!child_) return std::nullopt;
  return child_->end_with(SIGINT, 60s);
}

std::string HeadlessInstance::output() const { return slurp(dir_ / "headless.out"); }

ProgramRun run_plimo(const fs::path& dir, std::vector<std::string> args, ProgramEnv env,
                     std::optional<std::string> input, std::chrono::milliseconds timeout) {
  // Gives each run its own files, plimo-run-0.out, plimo-run-1.out and so on, even when tests call
  // this from several threads.
  static std::atomic<int> counter{0};
  const std::string name = "plimo-run-" + std::to_string(counter++);
  testsupport::ChildOptions o = program_options(dir, name);
  for (auto& [k, v] : env) o.env[k] = v;
  o.input = std::move(input);
  std::vector<std::string> argv{PLIMO_EXE};
  for (auto& a : args) argv.push_back(std::move(a));
  testsupport::ChildProcess child(std::move(argv), o);
  ProgramRun r;
  // On a timeout the status stays -1, and the texts read below hold what the program had written
  // so far.
  if (auto status = child.wait_for(timeout)) r.status = *status;
  r.out = slurp(o.out);
  r.err = slurp(o.err);
  return r;
}

BridgeStart start_ui_bridge(std::optional<testsupport::ChildProcess>& child, const fs::path& dir,
                            const fs::path& data) {
  // The child lives in the caller's optional, so the bridge keeps running after this returns. Port
  // 0 lets the system choose, which is why the address must be read from the output.
  child.emplace(std::vector<std::string>{PLIMO_EXE, "--data-dir", data.string(), "--ui-bridge", "127.0.0.1:0"},
                program_options(dir, "bridge"));
  std::smatch m;
  const std::regex line(R"(http://127\.0\.0\.1:\d+/index\.html\?token=[0-9a-f]+)");
  // Declared outside the lambda because `m` points into this string, and it must stay unchanged
  // until the match is copied out.
  std::string out;
  if (!testsupport::wait_until(
          [&] {
            out = slurp(dir / "bridge.out");
            return std::regex_search(out, m, line);
          },
          std::chrono::seconds(90))) {
    return {{}, out + slurp(dir / "bridge.err")};
  }
  return {m[0].str(), {}};
}

}  // namespace plimo::app::test
