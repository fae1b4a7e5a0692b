// The isolated ChingMu mode with the real program: "plimo cm-host" as a real child process with
// piped standard streams, loading the stand-in SDK (tools/sim-chingmu). First the child on its
// own, then the source thread supervising it, with poses going on through the engine to VMC on
// loopback while the child is killed, restarted and stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plimo/base/log.hpp"
#include "plimo/core/engine/engine.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/process.hpp"
#include "plimo/sources/chingmu/host.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::sources::chingmu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kExe = PLIMO_EXE;

// ---- The stand-in SDK and its script ---------------------------------------------------------------

// A performer of 22 segments in T-pose: name, parent row, offset from the parent in metres.
struct Segment {
  const char* name;
  int parent;
  float x, y, z;
};
constexpr std::array<Segment, 22> kPerformer = {{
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
}};

// Human h: its hierarchy, retargeted frame and raw frame (millimetres, the SDK's axes: y and z
// exchanged), and a tracker.
std::string performer_script(std::uint32_t h) {
  std::ostringstream s;
  const long base = 300 + 150 * static_cast<long>(h);
  s << "reset\n";
  for (std::size_t r = 0; r < kPerformer.size(); ++r) {
    const Segment& g = kPerformer[r];
    s << "seg " << base + static_cast<long>(r) << ' ' << (g.parent < 0 ? -1 : base + g.parent)
      << " Performer A:" << g.name << '\n';
  }
  s << "end\n";
  for (std::size_t r = 0; r < kPerformer.size(); ++r) {
    const Segment& g = kPerformer[r];
    s << "bone " << h << ' ' << r << ' ' << g.x * 1000 << ' ' << g.z * 1000 << ' ' << g.y * 1000 << " 0 0 0 1 1\n";
  }
  s << "human " << h << " on\n";
  for (int j = 0; j < 23; ++j) s << "rawj " << h << ' ' << j << " 0 " << j * 10 << " 1000 0 0 0 1 1\n";
  s << "raw " << h << " on\n";
  s << "tracker 2 1000 2000 500 0 0 0 1\n";
  return s.str();
}

// A copy of the stand-in in `dir` with the script beside it; the copy's path.
fs::path install_sim(const fs::path& dir, const std::string& script) {
  fs::create_directories(dir);
  const fs::path lib = dir / "libCMVrpn.so";
  fs::copy_file(fs::path(PLIMO_BINARY_DIR) / "tools" / "sim-chingmu" / "libCMVrpn.so", lib,
                fs::copy_options::overwrite_existing);
  testsupport::write_file(dir, "sim-chingmu.script", script);
  return lib;
}

// Runs the test in its own folder (the library search also looks at the current folder) and
// goes back to where it was afterwards.
class InTempDir : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    old_ = fs::current_path();
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    fs::current_path(old_);
    TempDirTest::TearDown();
  }

 private:
  fs::path old_;
};

// ---- The child on its own ----------------------------------------------------------------------------

// "plimo cm-host" with its standard streams piped to this test.
class CmHostChild : public InTempDir {
 protected:
  platform::Process start() {
    const std::array<std::string, 1> args{"cm-host"};
    std::vector<std::string> env = {"PLIMO_LOOPBACK_ONLY=1", "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    // The sanitizers' settings go along, so a finding in the child shows in its exit code. The
    // stand-in SDK's thread is never joined (the child makes no shutdown call into the SDK, and
    // a vendor's thread would not be joined either): no thread-leak report for it at exit.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    const char* tsan = std::getenv("TSAN_OPTIONS");
    env.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr ? std::string(tsan) + ":" : "") +
                  "report_thread_leaks=0");
    auto p = platform::Process::spawn(kExe, args, env);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? std::move(*p) : platform::Process();
  }

  std::string config(const std::string& dll, const std::string& raw_humans) {
    return R"({"settings":{"enabled":true,"fps":100,"dll_path":")" + dll + R"("},"prop_ids":[2],"data_dir":")" +
           (dir_ / "data").string() + R"(","raw_humans":)" + raw_humans + "}\n";
  }

  // Reads whole lines from the child's output until `enough` says so or the stream ends.
  static std::vector<std::string> read_lines(platform::Process& p,
                                             const std::function<bool(const std::string&)>& enough,
                                             std::chrono::seconds patience = 20s) {
    std::vector<std::string> lines;
    std::string part;
    // The timer owns a share of the wake-up: it may fire long after the lines have been read.
    auto wake = std::make_shared<platform::WakeFd>();
    std::thread timer([wake, patience] {
      std::this_thread::sleep_for(patience);
      wake->wake();
    });
    timer.detach();
    std::array<char, 8192> buf;
    for (;;) {
      auto n = platform::read_or_wake(p.output().get(), buf, *wake);
      if (!n || *n == 0) break;
      part.append(buf.data(), *n);
      bool done = false;
      for (std::size_t nl; (nl = part.find('\n')) != std::string::npos;) {
        lines.push_back(part.substr(0, nl));
        part.erase(0, nl + 1);
        if (enough(lines.back())) done = true;
      }
      if (done) break;
    }
    return lines;
  }
};

TEST_F(CmHostChild, BadConfigurationEndsWithCodeOneAndNoOutput) {
  const std::vector<std::string> inputs = {"",
                                           R"({"settings":{},"prop_ids":[],"data_dir":"","raw_humans":[]}x)"
                                           "\n",
                                           "{\"settings\":{}}\n", "\xff\xfe\n"};
  for (const std::string& in : inputs) {
    platform::Process p = start();
    if (!in.empty()) {
      EXPECT_FALSE(platform::write_all(p.input().get(), in));
    }
    p.input() = platform::UniqueFd();
    std::string out;
    std::array<char, 256> buf;
    platform::WakeFd never;
    while (auto n = platform::read_or_wake(p.output().get(), buf, never)) {
      if (*n == 0) break;
      out.append(buf.data(), *n);
    }
    auto st = p.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, (platform::ExitStatus{1, std::nullopt})) << in;
    EXPECT_EQ(out, "") << in;
  }
}

TEST_F(CmHostChild, StreamsWireLinesUntilItsInputEnds) {
  // Two more raw frames after the first; the source reads each one again at every tick meanwhile.
  const fs::path lib = install_sim(dir_ / "sdk", performer_script(1) + "at 300\ntc 1 2\nat 600\ntc 1 3\n");
  platform::Process p = start();
  // More text after the configuration line is read and thrown away; the child keeps going.
  ASSERT_FALSE(platform::write_all(p.input().get(), config(lib.string(), "[1]") + "more text\nand more"));

  std::size_t raws = 0, bodies = 0;
  std::optional<WireRaw> last_raw;
  const auto lines = read_lines(p, [&](const std::string& line) {
    auto m = wire_parse(line);
    EXPECT_TRUE(m) << line;
    if (!m) return false;
    if (const auto* r = std::get_if<WireRaw>(&*m)) {
      ++raws;
      // A frame read again is no new line (the parent would drop it).
      EXPECT_FALSE(last_raw && *last_raw == *r) << line;
      last_raw = *r;
      EXPECT_EQ(r->human, 1u);
      EXPECT_EQ(r->pos.size(), 69u);
      EXPECT_EQ(r->quat.size(), 92u);
      EXPECT_EQ(r->det.size(), 23u);
    }
    if (const auto* b = std::get_if<WireBody>(&*m)) {
      ++bodies;
      EXPECT_EQ(b->id, 1u);
      EXPECT_EQ(b->bones.size(), 22u);
      for (std::size_t i = 1; i < b->bones.size(); ++i) EXPECT_LT(b->bones[i - 1].first, b->bones[i].first);
    }
    return raws >= 3 && bodies >= 3;
  });
  EXPECT_GE(raws, 3u);
  EXPECT_GE(bodies, 3u);
  // The first status; raw frames travel on a channel of their own and may come first.
  const auto status =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("{\"Status\""); });
  ASSERT_NE(status, lines.end());
  EXPECT_EQ(*status, R"({"Status":{"state":"Connecting","detail":"MCAvatar@127.0.0.1:3884"}})");
  EXPECT_FALSE(p.try_wait());

  // The end of its input ends it, with 0.
  p.input() = platform::UniqueFd();
  auto st = p.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (platform::ExitStatus{0, std::nullopt}));
}

TEST_F(CmHostChild, WithoutRawHumansNoRawLine) {
  const fs::path lib = install_sim(dir_ / "sdk", performer_script(1));
  platform::Process p = start();
  ASSERT_FALSE(platform::write_all(p.input().get(), config(lib.string(), "[]")));
  std::size_t bodies = 0, raws = 0, props = 0;
  read_lines(p, [&](const std::string& line) {
    auto m = wire_parse(line);
    if (m && std::holds_alternative<WireBody>(*m)) ++bodies;
    if (m && std::holds_alternative<WireRaw>(*m)) ++raws;
    if (m && std::holds_alternative<WireProp>(*m)) ++props;
    return bodies >= 20;
  });
  EXPECT_GE(bodies, 20u);
  EXPECT_GT(props, 0u);
  EXPECT_EQ(raws, 0u);
}

TEST_F(CmHostChild, AMissingLibraryIsReportedAndTheChildEnds) {
  platform::Process p = start();
  ASSERT_FALSE(platform::write_all(p.input().get(), config((dir_ / "nowhere" / "libCMVrpn.so").string(), "[]")));
  const auto lines = read_lines(p, [](const std::string&) { return false; });
  EXPECT_EQ(
      lines,
      std::vector<std::string>{
          R"x({"Status":{"state":{"Error":"CMVrpn.dll을 찾지 못했어요 (ChingMu 설정에서 경로를 지정해 주세요)"},"detail":""}})x"});
  auto st = p.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (platform::ExitStatus{0, std::nullopt}));
}

TEST_F(CmHostChild, AParentThatStopsReadingEndsTheChildWithCodeOne) {
  const fs::path lib = install_sim(dir_ / "sdk", performer_script(1));
  platform::Process p = start();
  ASSERT_FALSE(platform::write_all(p.input().get(), config(lib.string(), "[1]")));
  read_lines(p, [](const std::string& line) { return line.starts_with("{\"Body\""); });
  p.output() = platform::UniqueFd();
  auto st = p.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (platform::ExitStatus{1, std::nullopt}));
}

// ---- The supervised child feeding the engine ----------------------------------------------------------

struct OscMessage {
  std::string address;
  std::string name;
  std::vector<float> nums;
};

std::vector<OscMessage> messages_of(const osc::Bytes& d) {
  std::vector<OscMessage> out;
  (void)osc::osc_walk(osc::ByteView(d), [&](const osc::OscMessage& m) {
    OscMessage msg{std::string(m.address), {}, {}};
    osc::OscArgReader r(m);
    while (auto a = osc::osc_next_arg(r)) {
      if (!a->has_value()) break;
      if (auto* s = std::get_if<osc::OscString>(&**a)) msg.name = std::string(s->v);
      if (auto* f = std::get_if<osc::OscFloat>(&**a)) msg.nums.push_back(f->v);
    }
    out.push_back(std::move(msg));
  });
  return out;
}

// A file of /proc, or "" when the process is gone (without the exception a stream would throw).
std::string proc_file(const fs::path& p) {
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The cm-host children of this process, by process id.
std::set<pid_t> cm_host_children() {
  std::set<pid_t> out;
  const std::string me = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_file(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != me || state == "Z") continue;
    if (proc_file(entry.path() / "cmdline").find(std::string("cm-host")) == std::string::npos) continue;
    out.insert(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

class LogLines {
 public:
  explicit LogLines(std::string target) : target_(std::move(target)) {
    id_ = base::add_log_sink([this](const base::LogRecord& r) {
      if (r.target != target_) return;
      std::lock_guard lock(mu_);
      lines_.emplace_back(r.message);
    });
  }
  ~LogLines() { base::remove_log_sink(id_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::string target_;
  base::LogSinkId id_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class CmHostEngine : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    auto h = core::engine_spawn(dir_ / "models", dir_ / "takes");
    ASSERT_TRUE(h) << h.error();
    engine_ = std::move(*h);
    core::Settings settings;
    settings.output.hold_last_pose = false;
    core::Actor a = core::actor_default();
    a.id = 1;
    a.name = "Dancer";
    a.body = core::BodySource{SourceBackend::Chingmu, 1, "Performer A"};
    a.outputs = {core::OutputTarget{"127.0.0.1", actor_out_.addr.port()}};
    auto scene = std::make_shared<core::Scene>();
    scene->actors = {a};
    const std::uint64_t g =
        engine_.send(core::cmd::Reconfigure{std::make_shared<const core::Settings>(std::move(settings)), scene, {}});
    ASSERT_TRUE(engine_.wait_applied(g, std::chrono::steady_clock::now() + 10s));
  }
  void TearDown() override {
    core::engine_shutdown(std::move(engine_));
    InTempDir::TearDown();
  }

  // Reads the actor's VMC output until one frame holds `bones` bones.
  std::map<std::string, std::vector<float>> wait_frame(std::size_t bones, std::chrono::seconds patience = 20s) {
    const auto end = std::chrono::steady_clock::now() + patience;
    std::map<std::string, std::vector<float>> frame;
    while (std::chrono::steady_clock::now() < end) {
      auto d = actor_out_.recv();
      if (!d) continue;
      for (const OscMessage& m : messages_of(*d)) {
        if (m.address == "/VMC/Ext/OK") frame.clear();
        if (m.address == "/VMC/Ext/Bone/Pos") frame[m.name] = m.nums;
      }
      if (frame.size() == bones) return frame;
    }
    return {};
  }

  // Reads and drops what the actor's output brings for `d`.
  void skip_output(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) (void)actor_out_.recv();
  }

  bool wait_status(const std::function<bool(const core::SourceStatusEntry&)>& pred,
                   std::chrono::seconds patience = 20s) {
    return testsupport::wait_until(
        [&] {
          const auto st = engine_.status();
          const auto s = st->sources.find(kSourceChingmu);
          return s != st->sources.end() && pred(s->second);
        },
        patience);
  }

  testsupport::LoopbackOnly loopback_;
  testsupport::LoopbackReceiver actor_out_{200ms};
  core::EngineHandle engine_;
};

TEST_F(CmHostEngine, PosesFlowAcrossAKilledChild) {
  // Secrets of the program are not for the child.
  testsupport::ScopedEnv token("PLIMO_API_TOKEN", "token-for-the-api-only");
  testsupport::ScopedEnv key("PLIMO_SUPABASE_ANON_KEY", "account-key");
  LogLines host_log{std::string(kCmHostLogTarget)};
  core::ChingMuSettings settings;
  settings.enabled = true;
  settings.fps = 120.0f;
  settings.dll_path = install_sim(dir_ / "sdk", performer_script(1)).string();
  ChingMuInputs inputs;
  inputs.data_dir = dir_ / "data";
  auto [raw_tx, raw_rx] = rigwise_input_channel();
  inputs.raw_sender = raw_tx;
  inputs.raw_humans = {1};
  SourceHandle source = spawn_chingmu_host_source(settings, inputs, engine_.frames(), kExe);

  // The human, through the child and the engine, as VMC.
  auto frame = wait_frame(22);
  ASSERT_EQ(frame.size(), 22u);
  EXPECT_NEAR(frame.at("Hips")[1], 1.0f, 1e-5);
  EXPECT_NEAR(frame.at("LeftLowerArm")[0], 0.28f, 1e-5);
  auto raw = raw_rx.recv_timeout(10s);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->human, 1u);
  EXPECT_EQ(raw->pos[3 * 22 + 1], 220.0);
  EXPECT_TRUE(wait_status([](const core::SourceStatusEntry& s) { return s.state == SourceState::connected(); }));

  const std::set<pid_t> first = cm_host_children();
  ASSERT_EQ(first.size(), 1u) << testing::PrintToString(host_log.lines());
  const pid_t pid = *first.begin();
  const std::string env = proc_file("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_NE(env.find("PLIMO_LOOPBACK_ONLY=1"), std::string::npos);
  EXPECT_EQ(env.find("token-for-the-api-only"), std::string::npos);
  EXPECT_EQ(env.find("account-key"), std::string::npos);

  // Killed mid-stream: reported, and a new child after the back-off.
  const base::MonoTime killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(testsupport::wait_until([&] {
    const auto l = host_log.lines();
    return std::find(l.begin(), l.end(), "ChingMu 프로세스가 끝났어요 (신호 9). 다시 시작해요") != l.end();
  }));
  EXPECT_TRUE(testsupport::wait_until([&] {
    const auto now = cm_host_children();
    return now.size() == 1 && *now.begin() != pid;
  }));
  // The new child's source connects, and its poses reach the output again.
  EXPECT_TRUE(wait_status([killed_at](const core::SourceStatusEntry& s) {
    return s.state == SourceState::connected() && s.since > killed_at;
  }));
  skip_output(200ms);
  frame = wait_frame(22);
  EXPECT_EQ(frame.size(), 22u);

  // Stopping: the child goes, and the status says Stopped.
  source_handle_stop(source);
  EXPECT_TRUE(testsupport::wait_until([] { return cm_host_children().empty(); }));
  EXPECT_TRUE(wait_status([](const core::SourceStatusEntry& s) { return s.state == SourceState::stopped(); }));
  for (const std::string& line : host_log.lines()) {
    EXPECT_EQ(line.find("Some("), std::string::npos) << line;
    EXPECT_EQ(line.find("None"), std::string::npos) << line;
  }
}

TEST_F(CmHostEngine, AMissingLibraryShowsTheSameErrorAsInProcess) {
  LogLines host_log{std::string(kCmHostLogTarget)};
  core::ChingMuSettings settings;
  settings.enabled = true;
  settings.dll_path = (dir_ / "nowhere" / "libCMVrpn.so").string();
  ChingMuInputs inputs;
  inputs.data_dir = dir_ / "data";
  SourceHandle source = spawn_chingmu_host_source(settings, inputs, engine_.frames(), kExe);
  EXPECT_TRUE(wait_status([](const core::SourceStatusEntry& s) {
    return s.state == SourceState::failed(std::string(kCmNotFound)) && s.detail.empty();
  }));
  // It stays: no restart (that would come after 1 s), no other text.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(wait_status(
      [](const core::SourceStatusEntry& s) { return s.state == SourceState::failed(std::string(kCmNotFound)); }));
  EXPECT_TRUE(cm_host_children().empty());
  EXPECT_TRUE(host_log.lines().empty());
  source_handle_stop(source);
}

}  // namespace
}  // namespace plimo::sources::chingmu
