// The runtime end to end with real threads, sockets, child processes and files: a scene whose
// actors take NatNet (natnet-sim), Vicon and ChingMu (the stand-in SDK libraries; ChingMu through
// the program's own cm-host child), VMC input and gloves, all going out as VMC to loopback
// receivers; edits, a scene switch, a take recorded and played back, and a shutdown while a
// take is being saved. ChingMu inside this process runs in a child process of the test
// program, since a process loads the SDK only once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "natnet_sim/natnet_sim.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/take_view.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/state.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/recording/take_manifest.hpp"
#include "plimo/sources/chingmu/sdk.hpp"
#include "plimo/sources/vmc_in.hpp"

extern char** environ;

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;

// ---- Stand-in SDKs ---------------------------------------------------------------------------------

fs::path tools_dir() { return fs::path(PLIMO_BINARY_DIR) / "tools"; }

void copy_library(const fs::path& from, const fs::path& dir, const std::string& name, const std::string& script_name,
                  const std::string& script) {
  fs::create_directories(dir);
  fs::copy_file(from, dir / name, fs::copy_options::overwrite_existing);
  std::ofstream(dir / script_name, std::ios::binary) << script;
}

// ChingMu human 1: the 22 segments of a standing performer (hips 1 m up), one retargeted frame.
std::string chingmu_script() {
  struct Row {
    const char* name;
    int parent;
    float x, y, z;  // metres from the parent, y up
  };
  const Row rows[] = {
      {"Hips", -1, 0, 1.0f, 0},
      {"Spine", 0, 0, 0.1f, 0},
      {"Chest", 1, 0, 0.1f, 0},
      {"UpperChest", 2, 0, 0.1f, 0},
      {"Neck", 3, 0, 0.15f, 0},
      {"Head", 4, 0, 0.1f, 0},
      {"LeftShoulder", 3, 0.05f, 0.1f, 0},
      {"LeftUpperArm", 6, 0.1f, 0, 0},
      {"LeftLowerArm", 7, 0.28f, 0, 0},
      {"LeftHand", 8, 0.25f, 0, 0},
      {"RightShoulder", 3, -0.05f, 0.1f, 0},
      {"RightUpperArm", 10, -0.1f, 0, 0},
      {"RightLowerArm", 11, -0.28f, 0, 0},
      {"RightHand", 12, -0.25f, 0, 0},
      {"LeftUpperLeg", 0, 0.1f, -0.05f, 0},
      {"LeftLowerLeg", 14, 0, -0.42f, 0},
      {"LeftFoot", 15, 0, -0.4f, 0},
      {"LeftToes", 16, 0, -0.05f, 0.12f},
      {"RightUpperLeg", 0, -0.1f, -0.05f, 0},
      {"RightLowerLeg", 18, 0, -0.42f, 0},
      {"RightFoot", 19, 0, -0.4f, 0},
      {"RightToes", 20, 0, -0.05f, 0.12f},
  };
  std::ostringstream s;
  s << "reset\n";
  const int base = 300 + 150;
  for (int r = 0; r < 22; ++r) {
    s << "seg " << base + r << ' ' << (rows[r].parent < 0 ? -1 : base + rows[r].parent)
      << " Performer A:" << rows[r].name << '\n';
  }
  s << "end\n";
  for (int r = 0; r < 22; ++r) {
    // The SDK's axes in millimetres: x, z, y.
    s << "bone 1 " << r << ' ' << rows[r].x * 1000 << ' ' << rows[r].z * 1000 << ' ' << rows[r].y * 1000
      << " 0 0 0 1 1\n";
  }
  s << "human 1 on\n";
  return s.str();
}

// Vicon subject "Hero": hips 1 m up (millimetres, z up), a spine and a head above them.
std::string vicon_script() {
  return "fps 100\n"
         "subject Hero\n"
         "seg Hero:Hips -\nseg Hero:Spine Hero:Hips\nseg Hero:Spine1 Hero:Spine\nseg Hero:Neck Hero:Spine1\n"
         "seg Hero:Head Hero:Neck\n"
         "t Hero:Hips 0 0 1000\nt Hero:Spine 0 0 100\nt Hero:Spine1 0 0 100\nt Hero:Neck 0 0 150\n"
         "t Hero:Head 0 0 100\n";
}

bool hips_near_height(const Message& m) {
  return is_hips(m) && m.nums.size() == 7 && m.nums[1] > 0.5f && m.nums[1] < 1.5f;
}
bool any_hips(const Message& m) { return is_hips(m) && m.nums.size() == 7; }

class RuntimeEndToEnd : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    services = runtime_services_default();
    natnet_sim::Options o;
    o.port = 0;
    o.bind_ip = "127.0.0.1";
    o.fps = 120;
    o.scene.skeletons = {{1, "Skeleton1", natnet_sim::Naming::Motive, false}};
    std::string error;
    sim = natnet_sim::Server::start(o, &error);
    ASSERT_TRUE(sim) << error;
    copy_library(tools_dir() / "sim-vicon" / "libViconDataStreamSDK_C.so", paths.data_dir / "sdk" / "vicon",
                 "libViconDataStreamSDK_C.so", "sim-vicon.script", vicon_script());
    copy_library(tools_dir() / "sim-chingmu" / "libCMVrpn.so", dir_ / "cm", "libCMVrpn.so", "sim-chingmu.script",
                 chingmu_script());
  }
  void TearDown() override {
    poser.reset();
    RuntimeTest::TearDown();
    sim.reset();
  }

  core::Settings settings(bool chingmu_isolated) {
    core::Settings s = core::settings_default();
    s.optitrack.enabled = true;
    s.optitrack.server_ip = "127.0.0.1";
    s.optitrack.command_port = sim->port();
    s.optitrack.data_port = testsupport::free_port();
    s.optitrack.multicast = false;
    s.vicon.enabled = true;
    s.chingmu.enabled = true;
    s.chingmu.isolated = chingmu_isolated;
    s.chingmu.dll_path = (dir_ / "cm" / "libCMVrpn.so").string();
    s.chingmu.fps = 120;
    s.vmc_in.enabled = true;
    s.vmc_in.listeners = {core::VmcInListener{1, "In", vmc_port}};
    s.fingers.enabled = true;
    s.fingers.listen_port = glove_port;
    s.recording.dir = (dir_ / "takes").string();
    return s;
  }
  core::Scene stage() {
    core::Scene scene;
    scene.name = "Stage";
    scene.actors = {actor_on(1, core::SourceBackend::Optitrack, 1, {out[0].port}),
                    actor_on(2, core::SourceBackend::Vicon, 0, {out[1].port}),
                    actor_on(3, core::SourceBackend::Chingmu, 1, {out[2].port}),
                    actor_on(4, core::SourceBackend::VmcIn, 1, {out[3].port})};
    scene.actors[3].fingers = 3;
    return scene;
  }
  struct Tids {
    std::set<long> optitrack, vicon, chingmu, fingers, vmc_in;
    bool operator==(const Tids&) const = default;
  };
  Tids tids() {
    return Tids{thread_ids(kOptitrackThread, 1), thread_ids(kViconThread, 1), thread_ids(kChingmuThread, 1),
                thread_ids(kFingersThread, 1), thread_ids(kVmcInThread, 1)};
  }
  bool glove_seen(float value) {
    return engine_settled([&](const core::EngineStatus& st) {
      for (const auto& g : st.gloves) {
        if (g.performer == 3 && g.hand == 1 && g.bend[0] == value) return true;
      }
      return false;
    });
  }
  std::string source_states() {
    std::string text;
    for (const auto& [name, e] : rt->engine.status()->sources) {
      text +=
          "\n" + name + ": " + std::to_string(static_cast<int>(e.state.kind)) + " " + e.state.error + " / " + e.detail;
    }
    return text;
  }
  // Every receiver gets the hips of its actor's source.
  void expect_all_streams() {
    EXPECT_TRUE(out[0].wait_message(any_hips, 15s)) << "NatNet";
    EXPECT_TRUE(out[1].wait_message(hips_near_height, 15s)) << "Vicon";
    EXPECT_TRUE(out[2].wait_message(hips_near_height, 15s)) << "ChingMu" << source_states();
    EXPECT_TRUE(out[3].wait_message([](const Message& m) { return is_hips(m) && m.nums[0] == 0.5f; })) << "VMC";
  }

  std::unique_ptr<natnet_sim::Server> sim;
  std::uint16_t vmc_port = testsupport::free_port();
  std::uint16_t glove_port = testsupport::free_port();
  VmcReceiver out[5];
  std::optional<VmcPoser> poser;
};

TEST_F(RuntimeEndToEnd, EverySourceThroughTheRuntime) {
  // The program itself runs the isolated ChingMu host.
  services.own_executable = [] { return std::optional<fs::path>(PLIMO_EXE); };
  ASSERT_TRUE(core::settings_save(paths.settings, settings(true)));
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Stage"), stage()));
  core::Scene second;
  second.name = "Second";
  second.actors = {actor_on(5, core::SourceBackend::Optitrack, 1, {out[4].port})};
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Second"), second));
  ASSERT_TRUE(core::app_state_file_save(paths.state, core::AppStateFile{std::string("Stage")}));

  auto made = runtime_start(paths, services);
  ASSERT_TRUE(made) << made.error();
  rt = std::move(*made);
  ASSERT_EQ(rt->scene_name, "Stage");
  poser.emplace(vmc_port, 0.5f);
  expect_all_streams();
  send_udp(glove_slider(3, 1, 0.25f), glove_port);
  EXPECT_TRUE(glove_seen(0.25f));
  const Tids first = tids();

  // Edits that leave every source's configuration alone restart nothing.
  core::Scene scene = rt->scene;
  scene.actors[3].name = "Renamed";
  runtime_apply_scene(*rt, scene);
  core::Settings s = rt->settings;
  s.output.max_datagram = 1300;
  s.vrchat.port = 9001;
  runtime_apply_settings(*rt, s);
  EXPECT_EQ(tids(), first);
  EXPECT_TRUE(out[0].wait_message(any_hips));

  // A new VMC port restarts only the VMC input, and the stream follows it.
  const std::uint16_t new_port = testsupport::free_port();
  s.vmc_in.listeners[0].port = new_port;
  runtime_apply_settings(*rt, s);
  // The old listener is told to stop, not waited for: it ends beside the new one.
  EXPECT_TRUE(wait_until([&] {
    const std::set<long> ids = thread_ids(kVmcInThread);
    return ids.size() == 1 && ids != first.vmc_in;
  }));
  const Tids moved = tids();
  EXPECT_NE(moved.vmc_in, first.vmc_in);
  EXPECT_EQ(moved.optitrack, first.optitrack);
  EXPECT_EQ(moved.vicon, first.vicon);
  EXPECT_EQ(moved.chingmu, first.chingmu);
  EXPECT_EQ(moved.fingers, first.fingers);
  poser.emplace(new_port, 0.75f);
  EXPECT_TRUE(out[3].wait_message([](const Message& m) { return is_hips(m) && m.nums[0] == 0.75f; }));

  // Another scene inside the runtime: its actor streams, the sources stay.
  ASSERT_TRUE(runtime_open_scene(*rt, "Second"));
  EXPECT_TRUE(out[4].wait_message(any_hips));
  EXPECT_EQ(tids().optitrack, first.optitrack);
  EXPECT_EQ(core::scene_load(core::scene_file_path(paths.scenes, "Stage"))->actors[3].name, "Renamed");
  EXPECT_EQ(core::settings_load(paths.settings)->vmc_in.listeners[0].port, new_port);

  // A take of the NatNet actor, played back while the engine holds its live output.
  ASSERT_TRUE(runtime_start_recording(*rt, "natnet", {5}, 120.0f));
  ASSERT_TRUE(engine_settled([](const core::EngineStatus& st) { return st.recording.frames >= 10; }));
  auto reply = runtime_request_recording_stop(rt->engine);
  const auto saved = wait_recording_stop_reply(reply, 60s);
  ASSERT_TRUE(saved && saved->manifest);
  ASSERT_EQ(saved->files.size(), 1u);
  auto playing = runtime_start_playback(*rt, saved->manifest->string());
  ASSERT_TRUE(playing) << playing.error();
  runtime_player_command(*rt, core::player_cmd::Loop{true});
  ASSERT_TRUE(engine_settled([](const core::EngineStatus& st) {
    return st.playback_active && !st.actors.empty() && st.actors[0].on_playback;
  }));
  EXPECT_TRUE(out[4].wait_message(any_hips)) << "the take reaches the actor's receiver";
  runtime_player_command(*rt, core::player_cmd::Stop{});
  ASSERT_TRUE(wait_until([&] { return rt->playback->thread_ended(); }));
  runtime_tick(*rt);
  EXPECT_TRUE(engine_settled([](const core::EngineStatus& st) { return !st.playback_active; }));

  // Shut down while a take is being saved: it is complete on disk afterwards.
  ASSERT_TRUE(runtime_start_recording(*rt, "last", {5}, 120.0f));
  ASSERT_TRUE(engine_settled([](const core::EngineStatus& st) { return st.recording.frames > 10; }));
  const auto last = runtime_shutdown(std::move(rt));
  ASSERT_TRUE(last && last->manifest);
  ASSERT_EQ(last->files.size(), 1u);
  auto take = core::ptk_load(last->files[0]);
  ASSERT_TRUE(take);
  EXPECT_GT(take->frames.size(), 10u);
  EXPECT_TRUE(core::take_manifest_load(*last->manifest));
  // Every thread of the runtime has ended.
  for (const char* t : {kOptitrackThread, kViconThread, kChingmuThread, kFingersThread, kVmcInThread, "glove-tap",
                        "plimo-engine", "plimo-resolve"}) {
    EXPECT_TRUE(thread_ids(t).empty()) << t;
  }
}

// ---- Takes of VMC input ------------------------------------------------------------------------------

// One VMC datagram per frame from the test's own socket, paced by the test: Hips with the frame's
// number as its x position, the left upper arm when asked, and a face with jawOpen when given.
class VmcFrameSender {
 public:
  explicit VmcFrameSender(std::uint16_t to_port) : to_(SocketAddr::v4_loopback(to_port)) {
    auto tx = vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
    EXPECT_TRUE(tx);
    if (tx) sender_ = std::move(*tx);
  }
  void send(int k, bool arm, std::optional<float> jaw) {
    osc::OscBundleWriter w(1400);
    vmc::VmcTargetSink sink(sender_, to_);
    w.begin_frame();
    vmc::vmc_write_pose(w, vmc::kVmcBonePos, "Hips", {static_cast<float>(k), 1.0f, 0}, {0, 0, 0, 1}, sink);
    if (arm) vmc::vmc_write_pose(w, vmc::kVmcBonePos, "LeftUpperArm", {0.1f, 0.2f, 0}, kArm, sink);
    if (jaw) {
      vmc::vmc_write_blend(w, "jawOpen", *jaw, sink);
      w.message.clear();
      osc::osc_write_head(w.message, vmc::kVmcBlendApply, "");
      osc::osc_bundle_push(w, sink);
    }
    w.end_frame(sink);
  }
  static constexpr std::array<float, 4> kArm = {0, 0, 0.38268343f, 0.92387953f};

 private:
  SocketAddr to_;
  vmc::VmcSender sender_;
};

// A VMC actor whose face comes from the same sender: 1 s of Hips alone, 1 s with the arm and the
// face, 1 s of silence, 0.5 s of Hips and arm. The take holds every frame sent from its first
// one, the arm and the face from theirs, and no channel in the stretches where nothing came in;
// with the held live pose as without it.
TEST_F(RuntimeTest, ATakeOfVmcInputHoldsEveryFrameSentAndNothingForSilence) {
  const std::uint16_t vmc_port = testsupport::free_port();
  VmcReceiver out;
  core::Settings settings = core::settings_default();
  settings.vmc_in.enabled = true;
  settings.vmc_in.listeners = {core::VmcInListener{1, "In", vmc_port}};
  settings.recording.dir = (dir_ / "takes").string();
  ASSERT_TRUE(core::settings_save(paths.settings, settings));
  core::Scene scene;
  scene.name = "Stage";
  scene.actors = {actor_on(1, core::SourceBackend::VmcIn, 1, {out.port})};
  scene.actors[0].face = sources::kVmcInFaceSlotBase + 1;
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Stage"), scene));
  ASSERT_TRUE(core::app_state_file_save(paths.state, core::AppStateFile{std::string("Stage")}));
  auto made = runtime_start(paths, services);
  ASSERT_TRUE(made) << made.error();
  rt = std::move(*made);

  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "hold_last_pose on" : "hold_last_pose off");
    // A listener of its own for each take: it keeps the bones it was sent before.
    settings.vmc_in.listeners[0].port = hold ? testsupport::free_port() : vmc_port;
    settings.output.hold_last_pose = hold;
    runtime_apply_settings(*rt, settings);
    VmcFrameSender sender(settings.vmc_in.listeners[0].port);
    // The listener runs: a frame goes through to the actor's output.
    ASSERT_TRUE(wait_until([&] {
      sender.send(-1, false, std::nullopt);
      return out.wait_message([](const Message& m) { return is_hips(m) && m.nums[0] == -1.0f; }, 100ms);
    }));
    // Whatever came before is long silent when the take starts.
    std::this_thread::sleep_for(1200ms);

    const auto asked = std::chrono::steady_clock::now();
    auto started = runtime_start_recording(*rt, hold ? "held" : "bare", {1}, 60.0f);
    ASSERT_TRUE(started) << started.error();
    auto verdict = started->recv_timeout(30s);
    ASSERT_TRUE(verdict && *verdict);
    // Each frame a period after the one before it actually went, so a sender held up by a busy
    // machine never sends a burst; the times checked below are those the frames actually went at.
    const std::chrono::nanoseconds T(16'666'667);
    std::vector<std::chrono::steady_clock::time_point> sent_at(150);
    auto send = [&](int k, int periods, bool arm, std::optional<float> jaw) {
      if (k > 0) std::this_thread::sleep_until(sent_at[static_cast<std::size_t>(k - 1)] + T * periods);
      sent_at[static_cast<std::size_t>(k)] = std::chrono::steady_clock::now();
      sender.send(k, arm, jaw);
    };
    for (int k = 0; k < 60; ++k) send(k, 1, false, std::nullopt);
    for (int k = 60; k < 120; ++k) send(k, 1, true, 0.7f);
    send(120, 61, true, std::nullopt);  // a second of silence first
    for (int k = 121; k < 150; ++k) send(k, 1, true, std::nullopt);
    // A frame's time in the take, from when it went: the take's first frame is frame 0.
    auto ms = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
    // The take goes on writing a slot for each step after its last input (frames that say nothing
    // came in): a dozen more, past what the status may lag behind, and the last frame's is in.
    const std::uint64_t written = rt->engine.status()->recording.frames;
    ASSERT_TRUE(engine_settled([&](const core::EngineStatus& st) { return st.recording.frames >= written + 12; }));
    auto reply = runtime_request_recording_stop(rt->engine);
    const auto saved = wait_recording_stop_reply(reply, 60s);
    ASSERT_TRUE(saved && saved->manifest);
    ASSERT_EQ(saved->files.size(), 1u);
    EXPECT_TRUE(saved->errors.empty()) << saved->errors.front();

    auto take = core::ptk_load(saved->files[0]);
    ASSERT_TRUE(take) << take.error().text();
    const core::TrackInfo& names = take->header.tracks;
    // The channels sent, and only those.
    EXPECT_EQ(names.boneNames, (std::vector<std::string>{"Hips", "LeftUpperArm"}));
    EXPECT_EQ(names.blendshapeNames.size(), 52u);
    EXPECT_TRUE(names.fingerBoneNames.empty());
    const std::size_t jaw =
        static_cast<std::size_t>(std::find(names.blendshapeNames.begin(), names.blendshapeNames.end(), "jawOpen") -
                                 names.blendshapeNames.begin());
    ASSERT_LT(jaw, 52u);

    std::vector<int> distinct;
    double first_arm = -1, last_face = -1, silent_from = -1, silent_to = -1;
    int silent = 0;
    ASSERT_FALSE(take->frames.empty());
    const double start = core::ptk_frame_view(*take, 0).time;
    auto when = [&](int k) { return start + ms(sent_at[0], sent_at[static_cast<std::size_t>(k)]); };
    for (std::size_t i = 0; i < take->frames.size(); ++i) {
      const core::PtkFrame f = core::ptk_frame_view(*take, i);
      if (f.flags & core::FLAG_BLENDSHAPES) {
        EXPECT_EQ(f.blendshapes[jaw], 0.7f) << f.time;
        last_face = f.time;
      }
      if (!(f.flags & core::FLAG_BODY)) {
        EXPECT_EQ(f.flags, 0) << f.time;  // the face was as silent as the body
        if (f.time < when(149)) {         // not the moments after the last frame
          if (silent == 0) silent_from = f.time;
          silent_to = f.time;
          ++silent;
        }
        continue;
      }
      const int k = static_cast<int>(f.body[0]);
      EXPECT_EQ(f.body[0], static_cast<float>(k));
      if (distinct.empty() || distinct.back() != k) distinct.push_back(k);
      // The arm: at rest with its first position until its first frame, then as sent.
      EXPECT_EQ(std::vector<float>(f.body.begin() + 7, f.body.begin() + 10), (std::vector<float>{0.1f, 0.2f, 0}));
      const std::array<float, 4> rest = {0, 0, 0, 1};
      const std::array<float, 4>& want = k < 60 ? rest : VmcFrameSender::kArm;
      for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(f.body[10 + c], want[c], 1e-6f) << k;
      if (k >= 60 && first_arm < 0) first_arm = f.time;
    }
    // Every frame sent, in order, none twice in a row; the take starts with the first one.
    std::vector<int> sent(150);
    for (int k = 0; k < 150; ++k) sent[static_cast<std::size_t>(k)] = k;
    std::string seen;
    for (int k : distinct) seen += " " + std::to_string(k);
    EXPECT_EQ(distinct, sent) << seen;
    EXPECT_LT(start, ms(asked, sent_at[0]) + 50.0);
    EXPECT_NEAR(first_arm, when(60), 60.0);
    EXPECT_NEAR(last_face, when(120) - 1000.0, 150.0);
    // The second without input is left out, but for the moments a channel counts as still going.
    EXPECT_GE(silent, 48);
    EXPECT_NEAR(silent_from, when(120) - 1000.0, 150.0);
    EXPECT_NEAR(silent_to, when(120), 50.0);
  }
}

// ---- ChingMu inside this process -------------------------------------------------------------------

constexpr const char* kChildEnv = "PLIMO_RUNTIME_CHILD";

TEST(RuntimeInProcess, ChingMuWithoutItsHostRunsInThisProcess) {
  testsupport::TempDir tmp;
  const fs::path log = tmp.path / "child.log";
  testsupport::ChildOptions options;
  options.env[kChildEnv] = "1";
  options.out = log;
  options.err = log;
  testsupport::ChildProcess child({"/proc/self/exe", "--gtest_filter=RuntimeInProcessChild.*", "--gtest_color=no"},
                                  options);
  ASSERT_TRUE(child.started());
  const auto status = child.wait_for(120s);
  const std::string text = testsupport::slurp(log);
  ASSERT_TRUE(status) << text;
  EXPECT_EQ(*status, 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
}

class RuntimeInProcessChild : public RuntimeEndToEnd {
 protected:
  void SetUp() override {
    if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs in a child process of RuntimeInProcess";
    RuntimeEndToEnd::SetUp();
  }
};

TEST_F(RuntimeInProcessChild, Runs) {
  // Isolated, but the program's own path cannot be had: the source runs here, silently.
  services.own_executable = [] { return std::optional<fs::path>(); };
  AppRuntime& r = start_new();
  core::Settings s = settings(true);
  s.optitrack.enabled = false;
  s.vicon.enabled = false;
  runtime_apply_settings(r, s);
  core::Scene scene = stage();
  runtime_apply_scene(r, scene);
  EXPECT_TRUE(out[2].wait_message(hips_near_height, 15s)) << source_states();
  EXPECT_GE(thread_ids(kChingmuThread).size(), 1u);
  runtime_shutdown(std::move(rt));
  sources::chingmu::cmvrpn_quit();
}

}  // namespace
}  // namespace plimo::app::test
