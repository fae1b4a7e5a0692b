// The Rigwise page with a loaded character (the Blender-made "plain" character of the Rigwise
// tests): the character's preview mesh reaches the page as raw bytes, through the real
// `plimo --ui-bridge` in Debian's chromium and through the real window on a private X server.
// The bytes are checked against the mesh this test builds from the same file, hashed by
// sha256sum; the drawing is checked in the pixels (the mesh's shades carry no blue). In chromium a
// card is its scene's: another scene's actor 1 gets a card of its own, and a card read before
// another scene opened acts on nothing, also when that scene took the card's scene's name.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/window/window.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rigwise/character.hpp"
#include "plimo/testsupport/blender.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace plimo::app::window {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using api::testing::Response;
using testsupport::slurp;
using testsupport::wait_until;

const std::string kSource = PLIMO_SOURCE_DIR;

// Made once per build folder and shared with the Rigwise tests (same script, same arguments).
testsupport::BlenderOutput plain_character() {
  static const testsupport::BlenderOutput made = testsupport::blender_output_once(
      {kSource + "/plimo-rigwise/tests/tools/make-rigwise.py", kSource + "/plimo-fbx/tests/tools/make_character.py"},
      {"plain", "many:bones=70", "nohands:nohands"}, fs::path(PLIMO_BINARY_DIR) / "plimo-rigwise", "blender-rigwise");
  return made;
}

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

// Pixels of the mesh's colour in a binary PPM (P6, 8 bits): no blue, green about 150/255 of red.
std::size_t mesh_pixels(const fs::path& ppm) {
  const std::string b = slurp(ppm);
  std::size_t at = 0;
  std::vector<long> fields;
  while (fields.size() < 4 && at < b.size()) {
    while (at < b.size() && std::isspace(static_cast<unsigned char>(b[at]))) ++at;
    if (at < b.size() && b[at] == '#') {
      while (at < b.size() && b[at] != '\n') ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < b.size() && !std::isspace(static_cast<unsigned char>(b[at]))) ++at;
    const std::string word = b.substr(start, at - start);
    fields.push_back(fields.empty() ? (word == "P6" ? 6 : -1) : std::atol(word.c_str()));
  }
  if (fields.size() != 4 || fields[0] != 6 || fields[3] != 255) return 0;
  ++at;
  std::size_t n = 0;
  for (; at + 3 <= b.size(); at += 3) {
    const int r = static_cast<unsigned char>(b[at]);
    const int g = static_cast<unsigned char>(b[at + 1]);
    const int bl = static_cast<unsigned char>(b[at + 2]);
    if (bl == 0 && r >= 60 && std::abs(g * 255 - r * 150) <= 3 * 255) ++n;
  }
  return n;
}

class RigwisePageProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!fs::exists("/usr/bin/blender")) GTEST_SKIP() << "Blender is not set up (scripts/setup)";
    const testsupport::BlenderOutput made = plain_character();
    ASSERT_EQ(made.error, "");
    const fs::path fbx = made.dir / "plain.fbx";
    ASSERT_TRUE(fs::exists(fbx)) << fbx;

    // The mesh the program's hub builds for this character, built here from the same file.
    auto model = rigwise::character_load(fbx, {});
    ASSERT_TRUE(model) << model.error();
    auto mesh = rigwise::character_display_mesh(**model);
    ASSERT_TRUE(mesh) << mesh.error();
    expected.assign((*mesh)->begin(), (*mesh)->end());
    ASSERT_GE(expected.size(), 24u);
    vertices = u32_at(expected, 16);
    triangles = u32_at(expected, 20) / 3;
    std::ofstream(dir_ / "hub-mesh.bin", std::ios::binary) << expected;
    const testsupport::RunResult sum = testsupport::run_program({"sha256sum", (dir_ / "hub-mesh.bin").string()}, dir_);
    ASSERT_EQ(sum.status, 0) << sum.err;
    sha256 = sum.out.substr(0, 64);

    data = dir_ / "data";
    fs::create_directories(data / "scenes");
    core::Settings s = core::settings_default();
    s.api.port = testsupport::free_port();
    ASSERT_TRUE(core::settings_save(data / "settings.json", s));
    core::Scene scene;
    scene.name = "Stage";
    core::Actor a = core::actor_default();
    a.id = 1;
    a.name = "Hero";
    a.body = core::BodySource{core::SourceBackend::Rigwise, 1, ""};
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), testsupport::free_port()}};
    core::RigwiseActor r;
    r.human = 0;
    r.character = fbx.string();
    r.controls = rig::controls_to_value(rig::controls_default());
    a.rigwise = r;
    scene.actors.push_back(a);
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), scene));
    // The window opens the scene open last (the bridge has it opened from the command line).
    std::ofstream(data / "state.json") << R"({"last_scene": "Stage"})"
                                       << "\n";
  }
  void TearDown() override {
    if (bridge && bridge->running()) bridge->stop(SIGTERM);
    TempDirTest::TearDown();
  }

  void start_bridge() {
    bridge.emplace(std::vector<std::string>{PLIMO_EXE, "--data-dir", data.string(), "--ui-bridge", "127.0.0.1:0"},
                   app::test::program_options(dir_, "bridge"));
    std::smatch m;
    const std::regex line(R"(http://127\.0\.0\.1:(\d+)/index\.html\?token=([0-9a-f]+))");
    std::string out;
    ASSERT_TRUE(wait_until(
        [&] {
          out = slurp(dir_ / "bridge.out");
          return std::regex_search(out, m, line);
        },
        90s))
        << out << slurp(dir_ / "bridge.err");
    url = m[0].str();
    port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    token = m[2].str();
    const app::test::ProgramRun opened =
        app::test::run_plimo(dir_, {"--data-dir", data.string(), "scenes", "open", "Stage"});
    ASSERT_EQ(opened.status, 0) << opened.out << opened.err;
  }
  Response invoke(const std::string& body, const std::string& token_sent, const std::string& extra = "") {
    return api::testing::round_trip(port, "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                              "\r\nx-plimo-token: " + token_sent +
                                              "\r\nContent-Type: application/json\r\n" + extra +
                                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Actor 1's character, once the hub has loaded it.
  bool character_loaded() {
    Response r = invoke(R"({"cmd":"rigwise_status","args":{}})", token);
    last_status = r.raw;
    return r.status == 200 && r.body.find(R"("character":{)") != std::string::npos;
  }

  std::string expected;  // the mesh's bytes
  std::string sha256;    // as sha256sum wrote it
  std::uint32_t vertices = 0;
  std::uint32_t triangles = 0;
  fs::path data;
  std::optional<testsupport::ChildProcess> bridge;
  std::string url;
  std::uint16_t port = 0;
  std::string token;
  std::string last_status;  // the newest answer to rigwise_status
};

TEST_F(RigwisePageProgram, TheBridgeAnswersTheMeshAsRawBytesAndKeepsItsGuards) {
  start_bridge();
  ASSERT_TRUE(wait_until([&] { return character_loaded(); }, 120s)) << last_status;
  const std::string ask = R"({"cmd":"rigwise_display_mesh","args":{"actor":1}})";
  Response r = invoke(ask, token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_TRUE(r.body == expected) << r.body.size() << " bytes against " << expected.size();

  // Failures stay JSON answers; the guards refuse before any byte of the mesh goes out.
  Response unknown = invoke(R"({"cmd":"rigwise_display_mesh","args":{"actor":9}})", token);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.header("Content-Type"), "application/json");
  EXPECT_TRUE(unknown.body.starts_with(R"({"ok":false,"error":")")) << unknown.raw;
  Response bad_arg = invoke(R"({"cmd":"rigwise_display_mesh","args":{"actor":"one"}})", token);
  EXPECT_TRUE(bad_arg.body.starts_with(R"({"ok":false,"error":")")) << bad_arg.raw;
  struct Guard {
    std::string token, extra;
    int status;
  };
  for (const Guard& g :
       {Guard{token + "0", "", 401}, Guard{"", "", 401}, Guard{token, "Origin: http://evil.example\r\n", 403}}) {
    Response refused = invoke(ask, g.token, g.extra);
    EXPECT_EQ(refused.status, g.status) << g.token << g.extra;
    EXPECT_LT(refused.body.size(), 200u);
    EXPECT_EQ(refused.body.find("PVDM"), std::string::npos);
  }
}

TEST_F(RigwisePageProgram, PageInChromiumGetsTheHubsMeshAndDrawsIt) {
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/ui-rigwise-check.mjs";
  if (!fs::exists(script.parent_path() / "node_modules/playwright-core") || !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core or chromium is not set up (scripts/setup)";
  }
  // Another scene whose actor 1 is another character: the page's card of Stage's actor 1 is not its card.
  core::Scene other;
  other.name = "Other";
  core::Actor a = core::actor_default();
  a.id = 1;
  a.name = "Villain";
  a.body = core::BodySource{core::SourceBackend::Rigwise, 1, ""};
  a.outputs = {core::OutputTarget{std::string("127.0.0.1"), testsupport::free_port()}};
  core::RigwiseActor r;
  r.human = 0;
  r.character = (plain_character().dir / "many.fbx").string();
  r.controls = rig::controls_to_value(rig::controls_default());
  a.rigwise = r;
  other.actors.push_back(a);
  ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Other"), other));
  start_bridge();
  ASSERT_TRUE(wait_until([&] { return character_loaded(); }, 120s)) << last_status;
  testsupport::LoopbackOnly loopback;
  testsupport::RunResult run =
      testsupport::run_program({"node", script.string(), url, sha256, std::to_string(vertices),
                                std::to_string(triangles), dir_.string(), PLIMO_EXE, data.string()},
                               dir_, app::test::program_env(dir_), 400s);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const char* step : {"overview-says-why", "actor-card-says-why", "mesh-bytes-equal-the-hubs",
                           "mesh-drawn-and-turned", "bad-mesh-bytes-answered", "card-is-its-scenes",
                           "card-acts-only-on-its-scene", "card-follows-its-renamed-scene"}) {
    EXPECT_NE(run.out.find(std::string("{\"step\":\"") + step + "\""), std::string::npos) << step << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find("problem"), std::string::npos) << run.out;
}

TEST_F(RigwisePageProgram, PageInTheRealWindowGetsTheHubsMeshAndDrawsIt) {
  test::Xvfb x;
  ASSERT_TRUE(x.started()) << "Xvfb did not start";
  if (x.run({"xclip", "-version"}, dir_).status != 0) GTEST_SKIP() << "xclip is not set up (scripts/setup)";
  testsupport::LoopbackOnly loopback;
  testsupport::ChildOptions o = app::test::program_options(dir_, "window");
  for (auto& [k, v] : test::window_env(x)) o.env[k] = v;
  testsupport::ChildProcess window({PLIMO_EXE, "--data-dir", data.string()}, o);
  ASSERT_TRUE(
      wait_until([&] { return slurp(data / "logs" / "plimo.log").find(kPageLoadedLog) != std::string::npos; }, 90s))
      << slurp(dir_ / "window.err");
  auto found = x.wait_window("Plimo Dozedide", dir_);
  ASSERT_TRUE(found);
  const std::string id = *found;
  const auto shot = [&](const std::string& name) {
    const fs::path ppm = dir_ / (name + ".ppm");
    (void)x.run({"import", "-window", id, "-depth", "8", ppm.string()}, dir_);
    (void)x.run({"convert", ppm.string(), (dir_ / (name + ".png")).string()}, dir_);
    return mesh_pixels(ppm);
  };
  EXPECT_EQ(shot("before"), 0u);

  // The page's whole text, selected and copied as a person would, until it names the mesh. One
  // pass asks the accessibility bus twice, which beside a whole sanitizer stage took minutes.
  std::string text;
  const std::regex info(R"(정점 (\d+) · 삼각형 (\d+) · (\d+) 바이트 · SHA-256 ([0-9a-f]{64}))");
  std::smatch m;
  bool nav = false, heading = false;  // whether the last pass found what it clicked
  ASSERT_TRUE(wait_until(
      [&] {
        // The navigation's item, then the page's heading (no control) before selecting its text.
        nav = x.click("push button", "Rigwise", dir_, "페이지", 10s);
        heading = x.click("heading", "Rigwise", dir_, {}, 10s);
        text = x.copy_selection(dir_);
        return std::regex_search(text, m, info);
      },
      400s))
      << "navigation item clicked: " << nav << ", heading clicked: " << heading
      << ", window still running: " << window.running() << ", copied:\n"
      << text;
  EXPECT_EQ(m[1].str(), std::to_string(vertices));
  EXPECT_EQ(m[2].str(), std::to_string(triangles));
  EXPECT_EQ(m[3].str(), std::to_string(expected.size()));
  EXPECT_EQ(m[4].str(), sha256);
  EXPECT_EQ(text.find("메시를 보여 줄 수 없어요"), std::string::npos) << text;
  std::size_t drawn = 0;
  EXPECT_TRUE(wait_until([&] { return (drawn = shot("rigwise")) > 2000; }, 30s)) << drawn;
  window.stop(SIGTERM);
}

}  // namespace
}  // namespace plimo::app::window
