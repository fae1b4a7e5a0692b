#pragma once
// A real `plimo headless` on a test data folder, and runs of the real program against it: what
// the tests of the local API, the command-line client and the MCP server share.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plimo/testsupport/child.hpp"

namespace plimo::app::test {

using ProgramEnv = std::map<std::string, std::optional<std::string>>;

// Loopback only, no keyring (the account service gives up at once), no display, runtime and
// data-home folders under `dir` (which must exist).
ProgramEnv program_env(const std::filesystem::path& dir);

// A child of the program's kind: program_env, output in `dir`/<name>.out and .err.
testsupport::ChildOptions program_options(const std::filesystem::path& dir, const std::string& name);

// Default settings with the API on `api_port`, and an empty scenes folder.
void prepare_data_dir(const std::filesystem::path& data, std::uint16_t api_port);

class HeadlessInstance {
 public:
  HeadlessInstance() = default;
  HeadlessInstance(const HeadlessInstance&) = delete;
  HeadlessInstance& operator=(const HeadlessInstance&) = delete;
  ~HeadlessInstance();

  // Starts `plimo --data-dir <data> headless <extra...>` with its output in `dir`/headless.out
  // and .err, and waits for its API address line. Empty on success, else what went wrong. When
  // the settings' API port was taken meanwhile, the settings get another free port and the
  // instance starts again.
  std::string start(const std::filesystem::path& dir, const std::filesystem::path& data,
                    std::vector<std::string> extra_args = {}, ProgramEnv env = {});
  // Ctrl+C and the exit status (none when it did not end within a minute).
  std::optional<int> stop();

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string output() const;
  bool running() { return child_ && child_->running(); }
  // The process, for tests that change its limits or kill it outright; -1 when not started.
  int pid() const { return child_ ? static_cast<int>(child_->pid()) : -1; }

 private:
  std::optional<testsupport::ChildProcess> child_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Starts `plimo --ui-bridge 127.0.0.1:0` on a data folder (output in dir/bridge.out and .err) and
// waits for the page's address with its token. The address, or empty with what the program said.
struct BridgeStart {
  std::string url;
  std::string said;
};
BridgeStart start_ui_bridge(std::optional<testsupport::ChildProcess>& child, const std::filesystem::path& dir,
                            const std::filesystem::path& data);

struct ProgramRun {
  int status = -1;  // -1: did not end in time
  std::string out;
  std::string err;
};

// Runs the real program with `args` (without the program path), the environment of
// program_env plus `env`, and `input` on standard input (closed after it).
ProgramRun run_plimo(const std::filesystem::path& dir, std::vector<std::string> args, ProgramEnv env = {},
                     std::optional<std::string> input = std::nullopt,
                     std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace plimo::app::test
