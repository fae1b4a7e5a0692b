// What holds for the whole process: the program's one load cell, and the ChingMu source thread
// feeding the engine end to end. The library is loaded at most once per process, so each case
// runs in a child process of its own: ChingMuProcess.X starts this test program again to run
// ChingMuChild.X alone (with PLIMO_CHINGMU_CHILD=1; without it those tests skip).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chingmu_test_util.hpp"
#include "plimo/core/engine/engine.hpp"
#include "plimo/sources/chingmu/bonemap.hpp"
#include "plimo/sources/chingmu/source.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "sources_test_util.hpp"
#include "support/engine_vmc.hpp"

extern char** environ;

namespace plimo::sources::chingmu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace sim = sources::chingmu::test;
using sources::test::Message;
using sources::test::messages_of;

constexpr const char* kChildEnv = "PLIMO_CHINGMU_CHILD";
constexpr std::string_view kMain = "MCAvatar@127.0.0.1:3884";

// ---- The parent side -------------------------------------------------------------------------------

void run_in_child(const std::string& test) {
  testsupport::TempDir tmp;
  const std::string out = (tmp.path / "child.log").string();
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=ChingMuChild." + test, "--gtest_color=no"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("GTEST_") || std::string_view(*e).starts_with(kChildEnv)) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back(std::string(kChildEnv) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0) << "cannot start the child";
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string log = testsupport::slurp(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
}

TEST(ChingMuProcess, OneLoadPerProcess) { run_in_child("OneLoadPerProcess"); }
TEST(ChingMuProcess, TheFirstLibraryStays) { run_in_child("TheFirstLibraryStays"); }
TEST(ChingMuProcess, EngineEndToEnd) { run_in_child("EngineEndToEnd"); }
TEST(ChingMuProcess, EngineFromASavedBoneMap) { run_in_child("EngineFromASavedBoneMap"); }

// ---- The child side --------------------------------------------------------------------------------

class ChingMuChild : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs in a child process of ChingMuProcess";
    TempDirTest::SetUp();
    // Nothing in the folders the search looks at besides the ones given here.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  }
};

// Runs the source once on `settings` until it has sent its first status; every event it sent.
std::vector<SourceEvent> one_run(const core::ChingMuSettings& settings, const ChingMuInputs& inputs) {
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  SourceContext ctx = source_context_new(kSourceChingmu, std::move(tx)).context;
  std::thread t([&] { chingmu_run(ctx, settings, inputs); });
  std::vector<SourceEvent> out;
  auto keep = [&](SourceEvent e) {
    source_event_release(e);
    out.push_back(std::move(e));
  };
  const auto end = std::chrono::steady_clock::now() + 30s;
  bool status = false;
  while (!status && std::chrono::steady_clock::now() < end) {
    auto e = rx.recv_timeout(100ms);
    if (!e) continue;
    status = std::holds_alternative<ev::Status>(*e);
    keep(std::move(*e));
  }
  ctx.stop->store(true);
  t.join();
  while (auto e = rx.try_recv()) keep(std::move(*e));
  return out;
}

std::vector<std::string> statuses(const std::vector<SourceEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<ev::Status>(&e)) {
      out.push_back(std::string(kSourceStateNames[static_cast<int>(s->state.kind)]) + ":" + s->state.error + ":" +
                    s->detail);
    }
  }
  return out;
}

TEST_F(ChingMuChild, OneLoadPerProcess) {
  core::ChingMuSettings settings;
  ChingMuInputs inputs;
  inputs.data_dir = dir_ / "data";
  // Nothing anywhere: one Error status, no Connecting.
  settings.dll_path = (dir_ / "nowhere").string();
  EXPECT_EQ(statuses(one_run(settings, inputs)), std::vector<std::string>{"Error:" + std::string(kCmNotFound) + ":"});
  EXPECT_EQ(cm_process_cell().loaded(), nullptr);
  // A file that is no library: its load fails, and that failure is the process's for good.
  const fs::path bad = write("bad/libCMVrpn.so", std::string(4096, 'x'));
  settings.dll_path = bad.string();
  const std::string error = "Error:" + bad.string() + ": invalid ELF header:";
  EXPECT_EQ(statuses(one_run(settings, inputs)), std::vector<std::string>{error});
  settings.dll_path = sim::install_sim(dir_ / "good", "").string();
  EXPECT_EQ(statuses(one_run(settings, inputs)), std::vector<std::string>{error});
  // The stand-in in the data folder is found there, and still the first failure counts.
  settings.dll_path.clear();
  sim::install_sim(inputs.data_dir, "");
  EXPECT_EQ(statuses(one_run(settings, inputs)), std::vector<std::string>{error});
}

TEST_F(ChingMuChild, TheFirstLibraryStays) {
  sources::test::LogCapture log{std::string(kCmLogTarget)};
  const fs::path first = sim::install_sim(dir_ / "first", "");
  const fs::path second = sim::install_sim(dir_ / "second", "");
  core::ChingMuSettings settings;
  ChingMuInputs inputs;
  inputs.data_dir = dir_ / "data";
  // Found in the data folder's "sdk/chingmu" when no path is set.
  fs::create_directories(inputs.data_dir / "sdk" / "chingmu");
  fs::copy_file(first, inputs.data_dir / "sdk" / "chingmu" / "libCMVrpn.so");
  fs::copy_file(dir_ / "first" / "sim-chingmu.script", inputs.data_dir / "sdk" / "chingmu" / "sim-chingmu.script");
  auto texts = statuses(one_run(settings, inputs));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "Connecting::" + std::string(kMain));
  const CmVrpnApi* loaded = cm_process_cell().loaded();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->path, inputs.data_dir / "sdk" / "chingmu" / "libCMVrpn.so");

  // Another library named later: a warning, and the loaded one goes on.
  settings.dll_path = "  " + second.string() + " ";
  texts = statuses(one_run(settings, inputs));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "Connecting::" + std::string(kMain));
  const std::string warning =
      "chingmu: 이미 " + loaded->path.string() + "을(를) 쓰고 있어요. DLL을 바꾸려면 앱을 다시 시작해 주세요";
  const auto lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);
  EXPECT_EQ(cm_process_cell().loaded(), loaded);

  // Started once for both runs; the program's end quits it once.
  const sim::SimHooks hooks(loaded->path);
  EXPECT_EQ(hooks.calls("CMVrpnStartExtern"), 1u);
  cmvrpn_quit();
  cmvrpn_quit();
  EXPECT_EQ(hooks.calls("CMVrpnQuitExtern"), 1u);
  EXPECT_EQ(sim::SimHooks(second).calls("CMVrpnStartExtern"), 0u);
}

// ---- End to end: the source thread, the engine, VMC out on loopback ----------------------------------

class EngineRig {
 public:
  EngineRig() : actor_out(200ms), prop_out(200ms) {
    sources::test::start_engine(engine, dir.path, "cm-");
    core::Settings settings;
    settings.output.hold_last_pose = false;
    settings.props.enabled = true;
    settings.props.outputs = {core::OutputTarget{"127.0.0.1", prop_out.addr.port()}};
    core::PropConfig bat;
    bat.id = 1;
    bat.name = "Bat";
    bat.source = PropSourceId{SourceBackend::Chingmu, 2};
    settings.props.props = {bat};
    core::Actor a = core::actor_default();
    a.id = 1;
    a.name = "Dancer";
    a.body = core::BodySource{SourceBackend::Chingmu, 1, "Performer A"};
    a.outputs = {core::OutputTarget{"127.0.0.1", actor_out.addr.port()}};
    EXPECT_TRUE(sources::test::apply_scene(engine, std::move(settings), {a}, 60s));
  }
  ~EngineRig() { core::engine_shutdown(std::move(engine)); }

  // Reads the actor's output until a frame (from one "/VMC/Ext/OK" to the next, over as many
  // datagrams as it takes) holds `bones` bones; its bones by name.
  std::map<std::string, std::vector<float>> wait_frame(std::size_t bones, std::chrono::seconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    std::map<std::string, std::vector<float>> frame;
    while (std::chrono::steady_clock::now() < end) {
      auto d = actor_out.recv();
      if (!d) continue;
      for (const Message& m : messages_of(*d)) {
        if (m.address == "/VMC/Ext/OK") frame.clear();
        if (m.address == "/VMC/Ext/Bone/Pos") frame[m.name] = m.nums;
      }
      if (frame.size() == bones) return frame;
    }
    return {};
  }
  bool wait(const std::function<bool(const core::EngineStatus&)>& pred, std::chrono::seconds patience = 60s) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(*engine.status())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testsupport::TempDir dir;  // the engine's models and takes, apart from other programs'
  testsupport::LoopbackReceiver actor_out;
  testsupport::LoopbackReceiver prop_out;
  core::EngineHandle engine;
};

TEST_F(ChingMuChild, EngineEndToEnd) {
  EngineRig rig;
  const std::string script =
      sim::script_hierarchy(1) + sim::script_frame(1) + sim::script_raw(1) + "tracker 2 1000 2000 500 0 0 0 1\n";
  core::ChingMuSettings settings;
  settings.fps = 200.0f;
  settings.dll_path = sim::install_sim(dir_ / "sdk", script).string();
  ChingMuInputs inputs;
  inputs.data_dir = dir_ / "data";
  inputs.prop_ids = {2};
  auto [raw_tx, raw_rx] = rigwise_input_channel();
  inputs.raw_sender = raw_tx;
  inputs.raw_humans = {1};
  SourceHandle source = spawn_chingmu_source(settings, inputs, rig.engine.frames());
  EXPECT_TRUE(rig.wait([](const core::EngineStatus&) { return sources::test::threads_named("plimo-src-ching") == 1; }));

  // The human, as VMC from the engine.
  const auto frame = rig.wait_frame(22, 60s);
  ASSERT_EQ(frame.size(), 22u);
  ASSERT_TRUE(frame.contains("Hips") && frame.contains("LeftLowerArm"));
  EXPECT_NEAR(frame.at("Hips")[1], 1.0f, 1e-5);
  EXPECT_NEAR(frame.at("LeftLowerArm")[0], 0.28f, 1e-5);
  for (const auto& [name, nums] : frame) {
    ASSERT_EQ(nums.size(), 7u) << name;
    for (float v : nums) EXPECT_TRUE(std::isfinite(v)) << name;
  }
  // The tracker, as the prop "Bat".
  const auto end = std::chrono::steady_clock::now() + 60s;
  bool bat = false;
  while (!bat && std::chrono::steady_clock::now() < end) {
    auto d = rig.prop_out.recv();
    if (!d) continue;
    for (const Message& m : messages_of(*d)) {
      if (m.address == "/VMC/Ext/Tra/Pos" && m.name == "Bat" && m.nums.size() == 7) {
        bat = true;
        EXPECT_FLOAT_EQ(m.nums[0], 1.0f);
        EXPECT_FLOAT_EQ(m.nums[1], 0.5f);
        EXPECT_FLOAT_EQ(m.nums[2], 2.0f);
      }
    }
  }
  EXPECT_TRUE(bat);
  // Status and discovered lists as the engine shows them.
  EXPECT_TRUE(rig.wait([](const core::EngineStatus& st) {
    const auto s = st.sources.find(kSourceChingmu);
    return s != st.sources.end() && s->second.state.kind == SourceStateKind::Connected && s->second.detail == kMain;
  }));
  EXPECT_TRUE(rig.wait([](const core::EngineStatus& st) {
    const auto h = st.discovered.find(core::DiscoveryKey{DiscoveryKindTag::Subjects, SourceBackend::Chingmu});
    const auto p = st.discovered.find(core::DiscoveryKey{DiscoveryKindTag::Props, SourceBackend::Chingmu});
    return h != st.discovered.end() && p != st.discovered.end() &&
           h->second == std::vector<Discovered>{{1, "Performer A", "본 22개 · 스켈레톤"}} &&
           p->second == std::vector<Discovered>{{2, "Tracker 2", ""}};
  }));
  // Raw frames reached the Rigwise channel.
  auto raw = raw_rx.recv_timeout(60s);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->human, 1u);
  // The skeleton's bone map was written in one piece.
  EXPECT_TRUE(bone_map_load(inputs.data_dir / "boneMaps", kMain, 1));
  for (const auto& e : fs::directory_iterator(inputs.data_dir / "boneMaps")) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }

  source.stop();
  EXPECT_TRUE(rig.wait([](const core::EngineStatus& st) {
    const auto s = st.sources.find(kSourceChingmu);
    return s != st.sources.end() && s->second.state.kind == SourceStateKind::Stopped;
  }));
  EXPECT_TRUE(sources::test::wait_threads_named("plimo-src-ching", 0));
  cmvrpn_quit();
}

TEST_F(ChingMuChild, EngineFromASavedBoneMap) {
  EngineRig rig;
  std::vector<core::SegmentRow> rows(150);
  for (std::size_t r = 0; r < sim::kStdHuman.size(); ++r) {
    rows[r].name = sim::kStdHuman[r].name;
    if (sim::kStdHuman[r].parent >= 0) rows[r].parent = static_cast<std::uint32_t>(sim::kStdHuman[r].parent);
  }
  ChingMuInputs inputs;
  inputs.data_dir = dir_ / "data";
  ASSERT_TRUE(bone_map_save(inputs.data_dir / "boneMaps", kMain, 1, rows));
  core::ChingMuSettings settings;
  settings.fps = 200.0f;
  settings.dll_path = sim::install_sim(dir_ / "sdk", sim::script_frame(1)).string();  // no hierarchy ever
  const auto started = std::chrono::steady_clock::now();
  SourceHandle source = spawn_chingmu_source(settings, inputs, rig.engine.frames());
  const auto frame = rig.wait_frame(22, 60s);
  ASSERT_EQ(frame.size(), 22u);
  // Not before the human had been waiting for its hierarchy for five seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_NEAR(frame.at("LeftLowerArm")[0], 0.28f, 1e-5);
  EXPECT_TRUE(rig.wait([](const core::EngineStatus& st) {
    const auto h = st.discovered.find(core::DiscoveryKey{DiscoveryKindTag::Subjects, SourceBackend::Chingmu});
    return h != st.discovered.end() && h->second == std::vector<Discovered>{{1, "Human 1", "본 22개"}};
  }));
  source.stop();
  cmvrpn_quit();
}

}  // namespace
}  // namespace plimo::sources::chingmu
