#pragma once
// A real `plimo headless` whose scene "Stage" has one actor fed by VMC over loopback (the VMC
// test signal sends to the instance's VMC input listener, the actor sends on to a loopback
// receiver), and runs of the real program's remote commands against it. Shared by the program
// tests of the source, settings, output, recording, take and playback commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/cli_program_support.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/sources/vmc_in.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/vmc/test_signal.hpp"

namespace plimo::app::test {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

class LiveSceneProgramTest : public CliProgramTest {
 protected:
  void SetUp() override {
    CliProgramTest::SetUp();
    // Local times show in Seoul's standard time.
    run_env = {{"TZ", "Asia/Seoul"}};
    ASSERT_NO_FATAL_FAILURE(enable_vmc_in(data, vmc_port));
    core::Scene scene;
    scene.name = "Stage";
    scene.actors = {actor_on(1, core::SourceBackend::VmcIn, 1, {out.addr.port()})};
    // The face from the same VMC input, so a recorded take has one for the Unity clip.
    scene.actors[0].face = sources::kVmcInFaceSlotBase + 1;
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), scene));
  }
  void TearDown() override {
    signal.reset();
    if (started_) {
      EXPECT_EQ(instance.stop(), 0);
    }
    CliProgramTest::TearDown();
  }

  // Starts the instance with the scene open; with `feed` the test signal runs towards it and
  // the actor's output is seen at the receiver before this returns.
  void start(bool feed = true) {
    const std::string failed = instance.start(dir_, data, {"--scene", "Stage"});
    ASSERT_EQ(failed, "");
    started_ = true;
    if (!feed) return;
    auto sig = vmc::spawn_test_signal(platform::SocketAddr::v4_loopback(vmc_port), 60.0f);
    ASSERT_TRUE(sig);
    signal.emplace(std::move(*sig));
    ASSERT_TRUE(testsupport::wait_until([&] { return out.recv().has_value(); }, 30s));
  }

  // `plimo --data-dir <data> <args...>` with `input` on standard input.
  ProgramRun plimo(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    return run(std::move(args), {}, std::move(input));
  }

  // A request of the test's own, for what the commands are compared with.
  api::testing::Response api(std::string_view method, std::string_view target,
                             std::optional<std::string_view> body = std::nullopt) const {
    std::string r = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(instance.port()) + "\r\nAuthorization: Bearer " +
                    instance.token() + "\r\nContent-Length: " + std::to_string(body ? body->size() : 0) + "\r\n";
    if (body) r += "Content-Type: application/json\r\n";
    return api::testing::round_trip(instance.port(), r + "\r\n" + std::string(body.value_or("")));
  }
  // The envelope of GET target as `--json` prints it, without its time stamp.
  std::string pretty_answer(std::string_view target) const {
    auto r = api("GET", target);
    EXPECT_TRUE(r.json) << r.raw;
    if (!r.json) return "<no answer>";
    if (json::Object* o = r.json->if_object()) o->erase("ts");
    return json::to_pretty(*r.json) + "\n";
  }
  // A value of a GET answer's data, as compact JSON.
  std::string data_at(std::string_view target, std::initializer_list<std::string_view> keys) const {
    auto r = api("GET", target);
    const json::Value* d = r.json ? json_at(*r.json, {"data"}) : nullptr;
    return d ? compact_at(*d, keys) : std::string("<missing>");
  }

  // The output when it is one JSON document written with a two-space indent and a line end.
  static std::optional<json::Value> indented_envelope(const std::string& out) {
    auto v = json::parse(out);
    if (!v || json::to_pretty(*v) + "\n" != out) return std::nullopt;
    return std::move(*v);
  }
  // An indented envelope as it was printed, less its time stamp (which every answer has anew).
  static std::string without_ts(const std::string& out) {
    auto v = indented_envelope(out);
    if (!v) return "<not an indented envelope>\n" + out;
    if (json::Object* o = v->if_object()) {
      EXPECT_TRUE(o->find("ts") && o->find("ts")->if_uint()) << out;
      o->erase("ts");
    }
    return json::to_pretty(*v) + "\n";
  }

  std::uint16_t vmc_port = testsupport::free_port();
  testsupport::LoopbackReceiver out{std::chrono::milliseconds(200)};
  std::optional<vmc::TestSignalHandle> signal;

 private:
  bool started_ = false;
};

// Runs what is given in another current folder and goes back afterwards.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : back_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(back_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path back_;
};

inline std::string json_text(const std::optional<json::Value>& v, std::initializer_list<std::string_view> keys) {
  return v ? compact_at(*v, keys) : std::string("<missing>");
}

}  // namespace plimo::app::test
