#pragma once
// What the tests of the real program's remote commands share: a data folder, a `plimo headless`
// on it, runs of `plimo --data-dir <data> ...` with their exact output, requests of the test's
// own through the client, and readers of what the commands print.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/api/client.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/testsupport/test_json.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::test {

// A --json run's standard output: exactly one document indented by two spaces and a line end.
inline base::json::Value envelope_of(const ProgramRun& r) {
  base::json::Value v = parsed(r.out);
  EXPECT_EQ(r.out, base::json::to_pretty(v) + "\n");
  return v;
}

// The lines of `text`, without their line ends; a last line without one counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Turns the VMC input on in the data folder's settings, with one listener "In" on `port`.
inline void enable_vmc_in(const std::filesystem::path& data, std::uint16_t port) {
  auto s = core::settings_load(data / "settings.json");
  ASSERT_TRUE(s);
  s->vmc_in.enabled = true;
  s->vmc_in.listeners = {core::VmcInListener{1, "In", port}};
  ASSERT_TRUE(core::settings_save(data / "settings.json", *s));
}

// A data folder with default settings (the API on a free port) and an empty scenes folder, and
// the instance a test may start on it, stopped at the end with status 0.
class CliProgramTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data = dir_ / "data";
    prepare_data_dir(data, testsupport::free_port());
  }
  void TearDown() override {
    if (instance.running()) {
      EXPECT_EQ(instance.stop(), 0);
    }
    TempDirTest::TearDown();
  }

  // `plimo --data-dir <data> <args...>` with `run_env` and `env`: the port and token come from
  // the data folder.
  ProgramRun run(std::vector<std::string> args, ProgramEnv env = {},
                 std::optional<std::string> input = std::nullopt) const {
    args.insert(args.begin(), {"--data-dir", data.string()});
    ProgramEnv all = run_env;
    for (auto& [k, v] : env) all[k] = std::move(v);
    return run_plimo(dir_, std::move(args), std::move(all), std::move(input));
  }

  // A command that succeeds with exactly `out` and `err`.
  void expect_ok(std::vector<std::string> args, const std::string& out, const std::string& err = "") const {
    const std::string shown = shown_args(args);
    const ProgramRun r = run(std::move(args));
    EXPECT_EQ(r.status, 0) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, out) << shown;
    EXPECT_EQ(r.err, err) << shown;
  }

  // A command that fails with `status`, nothing on standard output and exactly `err`.
  void expect_failed(std::vector<std::string> args, int status, const std::string& err) const {
    const std::string shown = shown_args(args);
    const ProgramRun r = run(std::move(args));
    EXPECT_EQ(r.status, status) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, err) << shown;
  }

  // A request of the test's own to the running instance; null (and a failure) when it fails.
  base::json::Value call(std::string_view method, std::string_view path,
                         std::optional<base::json::Value> body = std::nullopt) const {
    api::ApiTarget target{instance.port(), api::token_source::Given{instance.token()}};
    auto r = api::api_client_request(target, method, path, {}, body, 30);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : base::json::Value();
  }

  testsupport::LoopbackOnly loopback;
  std::filesystem::path data;
  HeadlessInstance instance;
  // Added to the environment of every run.
  ProgramEnv run_env;

 private:
  static std::string shown_args(const std::vector<std::string>& args) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    return shown;
  }
};

}  // namespace plimo::app::test
