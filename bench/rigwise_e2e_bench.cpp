// From a frame becoming readable in the ChingMu SDK to its VMC datagram, end to end: a real
// `plimo headless` whose ChingMu source (the stand-in SDK of tools/sim-chingmu, which notes when
// each time code became readable) plays 8 performers of tools/rigwise-performer that lift their
// left upper arm by 50 degrees every other 0.25 s at 120 Hz, onto 8 Rigwise actors of a Blender
// character (plimo-rigwise's test script). Each actor's VMC stream is read on loopback; the
// first datagram that shows a step is timed against the moment the step's frame became
// readable. Runs with the cm-host child (isolated, the default) and in process at the default
// poll rate, and isolated at a poll of 120 Hz; prints per run p50/p99 latency beside the goal
// (p99 <= 12 ms with 8 actors at 120 Hz), the output frames per second of every actor, the
// frames dropped, and the ratio to the direct solve: the same character and frames through the
// per-actor solve step and the native scheduler in this process (8 actors on threads of their
// own at 120 Hz, no hub, channels, child or engine), measured in the same run. The machine's
// load average is printed before and after: the figures mean little on a busy machine.
//
//   rigwise_e2e_bench [--seconds S]   (S seconds of stepping per run, default 20)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/process.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rigwise/actor_solve.hpp"
#include "plimo/rigwise/character.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = plimo::base::json;
using namespace plimo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kActors = 8;
constexpr double kFps = 120.0;
constexpr int kStepFrames = 30;  // a step every 0.25 s
constexpr double kGoalP99Ms = 12.0;

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/plimo-rigwise-e2e-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c + " (" + std::to_string(std::thread::hardware_concurrency()) + " CPUs)";
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The environment of the program's runs: ours without the API's and logging's settings, loopback
// only, no keyring or display, private runtime folders.
std::vector<std::string> program_env() {
  std::vector<std::string> env;
  for (const std::string& e : platform::current_environment()) {
    const std::string name = e.substr(0, e.find('='));
    if (name.rfind("PLIMO_", 0) == 0 || name == "XDG_RUNTIME_DIR" || name == "XDG_DATA_HOME" ||
        name == "DBUS_SESSION_BUS_ADDRESS" || name == "DISPLAY") {
      continue;
    }
    env.push_back(e);
  }
  fs::create_directories(bench_dir() / "run");
  env.push_back("PLIMO_LOOPBACK_ONLY=1");
  env.push_back("NO_COLOR=1");
  env.push_back("XDG_RUNTIME_DIR=" + (bench_dir() / "run").string());
  env.push_back("XDG_DATA_HOME=" + (bench_dir() / "xdg").string());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (bench_dir() / "no-bus").string());
  return env;
}

// A child whose standard output and error go to a file (read on threads of their own, so it
// never waits on a full pipe).
class Child {
 public:
  Child(const fs::path& program, const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    auto p = platform::Process::spawn(program, args, program_env());
    if (!p) {
      std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), p.error().message().c_str());
      return;
    }
    proc_ = std::move(*p);
    proc_->input() = platform::UniqueFd();
    const std::pair<platform::UniqueFd*, fs::path> pipes[] = {{&proc_->output(), out}, {&proc_->error(), err}};
    for (const auto& [fd, path] : pipes) {
      readers_.emplace_back([fd = std::move(*fd), path]() mutable {
        std::ofstream sink(path, std::ios::binary);
        char buf[8192];
        for (;;) {
          const ssize_t n = ::read(fd.get(), buf, sizeof buf);
          if (n <= 0) return;
          sink.write(buf, n);
          sink.flush();
        }
      });
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return proc_.has_value(); }
  // Ends it at once.
  void stop() { finish(true); }
  // Waits for its end.
  void wait() { finish(false); }

 private:
  void finish(bool kill) {
    if (proc_) {
      if (kill) (void)proc_->kill();
      (void)proc_->wait();
      proc_.reset();
    }
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
  }

 public:
 private:
  std::optional<platform::Process> proc_;
  std::vector<std::thread> readers_;
};

// Runs the program to its end; its output.
std::string run_program(const std::vector<std::string>& args) {
  const fs::path log = bench_dir() / "request.out";
  {
    Child c(PLIMO_EXE, args, log, bench_dir() / "request.err");
    c.wait();
  }
  return slurp(log);
}

// A loopback TCP port that was free a moment ago (for the local API).
std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

struct ActorStatus {
  std::string state;
  std::uint64_t dropped = 0;
};

std::map<std::uint32_t, ActorStatus> rigwise_status(const fs::path& data) {
  std::map<std::uint32_t, ActorStatus> out;
  auto v = json::parse(run_program({"--data-dir", data.string(), "--json", "request", "GET", "/v1/rigwise"}));
  const json::Object* top = v && v->if_object() ? v->if_object() : nullptr;
  const json::Value* body = top ? top->find("data") : nullptr;
  const json::Value* actors = body && body->if_object() ? body->if_object()->find("actors") : nullptr;
  if (!actors || !actors->if_array()) return out;
  for (const json::Value& a : *actors->if_array()) {
    const json::Object* o = a.if_object();
    if (!o || !o->find("actor")) continue;
    ActorStatus s;
    if (const json::Value* x = o->find("state"); x && x->if_string()) s.state = *x->if_string();
    if (const json::Value* x = o->find("dropped"); x && x->is_number())
      s.dropped = static_cast<std::uint64_t>(x->as_f64());
    out[static_cast<std::uint32_t>(o->find("actor")->as_f64())] = s;
  }
  return out;
}

// ---- The performers ----------------------------------------------------------------------------

struct Performers {
  std::string script;                        // for 8 humans
  std::vector<std::int32_t> motion_tcs;      // the stepping frames' time codes, in order
  std::vector<rigwise::Body23Input> motion;  // those frames of one performer
};

// Human 0 of tools/rigwise-performer, copied for the other humans (same place: contact is off).
std::optional<Performers> performers(double seconds, const fs::path& until, const fs::path& stamps) {
  const fs::path out = bench_dir() / "performer.script";
  const std::string cmd = "/usr/bin/python3 '" PLIMO_SOURCE_DIR
                          "/tools/rigwise-performer/rigwise-performer' --motion step"
                          " --calibrate 120 --seconds " +
                          std::to_string(120.0 + seconds) + " --until '" + until.string() + "' --stamp '" +
                          stamps.string() + "' > '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "rigwise-performer failed (python3-numpy from scripts/setup)\n");
    return std::nullopt;
  }
  Performers p;
  std::istringstream in(slurp(out));
  std::string line;
  bool after_until = false, bridge_seen = false;
  rigwise::Body23Input current;
  std::ostringstream script;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string op;
    words >> op;
    if (op == "until") after_until = true;
    if (op == "rawj") {
      int h = 0, j = 0;
      double v[8] = {};
      int det = 0;
      words >> h >> j >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> det;
      if (j >= 0 && j < 23) {
        for (int k = 0; k < 3; ++k) current.positions[static_cast<std::size_t>(j * 3 + k)] = v[k];
        for (int k = 0; k < 4; ++k) current.rotations[static_cast<std::size_t>(j * 4 + k)] = v[3 + k];
        current.valid[static_cast<std::size_t>(j)] = det;
      }
    }
    if (op == "tc" && after_until) {
      int h = 0;
      std::int32_t tc = 0;
      words >> h >> tc;
      if (!bridge_seen) {
        bridge_seen = true;
      } else {
        p.motion_tcs.push_back(tc);
        current.time_code = tc;
        p.motion.push_back(current);
      }
    }
    if (op == "tc" || op == "rawj" || op == "raw") {
      const std::string rest = line.substr(line.find(' ', op.size() + 1));
      for (int h = 0; h < kActors; ++h) script << op << ' ' << h << rest << '\n';
    } else {
      script << line << '\n';
    }
  }
  p.script = script.str();
  return p;
}

// ---- One run -----------------------------------------------------------------------------------

struct RunResult {
  std::string name;
  std::vector<double> latency_ms;
  std::vector<double> out_hz;  // per actor
  std::uint64_t dropped = 0;
  std::size_t steps_expected = 0;
};

// One actor's VMC stream: the time of every datagram with the left upper arm, and its rotation.
struct Stream {
  std::unique_ptr<platform::UdpSocket> socket;
  std::uint16_t port = 0;
  std::vector<std::pair<std::int64_t, std::array<float, 4>>> arm;
  std::uint64_t frames = 0;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double angle_deg(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  const double d = std::fabs(static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] +
                             static_cast<double>(a[2]) * b[2] + static_cast<double>(a[3]) * b[3]);
  return 2.0 * std::acos(std::min(1.0, d)) * 180.0 / M_PI;
}

std::optional<RunResult> run(const std::string& name, const fs::path& fbx, double seconds, float poll, bool isolated) {
  const fs::path dir = bench_dir() / name;
  fs::remove_all(dir);
  fs::create_directories(dir / "cm");
  const fs::path until = dir / "go", stamps = dir / "stamps";
  auto perf = performers(seconds, until, stamps);
  if (!perf) return std::nullopt;
  fs::copy_file(PLIMO_SIM_CHINGMU, dir / "cm" / "libCMVrpn.so");
  std::ofstream(dir / "cm" / "sim-chingmu.script", std::ios::binary) << perf->script;

  const fs::path data = dir / "data";
  fs::create_directories(data / "scenes");
  core::Settings s = core::settings_default();
  s.api.port = free_tcp_port();
  s.chingmu.enabled = true;
  s.chingmu.dll_path = (dir / "cm" / "libCMVrpn.so").string();
  s.chingmu.fps = poll;
  s.chingmu.isolated = isolated;
  s.output.hold_last_pose = false;
  if (!core::settings_save(data / "settings.json", s)) return std::nullopt;

  std::vector<Stream> streams(kActors);
  core::Scene scene;
  scene.name = "Stage";
  for (int i = 0; i < kActors; ++i) {
    auto sock = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    if (!sock) return std::nullopt;
    streams[i].socket = std::make_unique<platform::UdpSocket>(std::move(*sock));
    (void)streams[i].socket->set_recv_buffer(8 << 20);
    streams[i].port = streams[i].socket->local_addr()->port();
    core::Actor a = core::actor_default();
    a.id = static_cast<std::uint32_t>(i + 1);
    a.name = "Actor" + std::to_string(i + 1);
    a.body = core::BodySource{core::SourceBackend::Rigwise, a.id, ""};
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), streams[i].port}};
    core::RigwiseActor r;
    r.human = static_cast<std::uint32_t>(i);
    r.character = fbx.string();
    r.controls = rig::controls_to_value(rig::controls_default());
    a.rigwise = r;
    scene.actors.push_back(a);
  }
  if (!core::scene_files_add(data / "scenes", scene)) return std::nullopt;

  // Every stream on one thread that waits on all sockets at once and stamps each datagram.
  std::atomic<bool> reading{true}, measuring{false};
  std::thread reader([&] {
    std::vector<pollfd> fds;
    for (auto& st : streams) fds.push_back(pollfd{st.socket->fd(), POLLIN, 0});
    std::vector<std::uint8_t> buf(70000);
    while (reading) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        for (;;) {
          const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n <= 0) break;
          const std::int64_t t = now_ns();
          if (!measuring) continue;
          (void)osc::osc_walk(osc::ByteView(buf.data(), static_cast<std::size_t>(n)), [&](const osc::OscMessage& m) {
            if (m.address == "/VMC/Ext/T") ++streams[i].frames;
            if (m.address != "/VMC/Ext/Bone/Pos") return;
            osc::OscArgReader r(m);
            std::vector<float> nums;
            std::string bone;
            while (auto a = osc::osc_next_arg(r)) {
              if (!a->has_value()) break;
              if (auto* str = std::get_if<osc::OscString>(&**a)) bone = std::string(str->v);
              if (auto* f = std::get_if<osc::OscFloat>(&**a)) nums.push_back(f->v);
            }
            if (bone == "LeftUpperArm" && nums.size() == 7) {
              streams[i].arm.push_back({t, {nums[3], nums[4], nums[5], nums[6]}});
            }
          });
        }
      }
    }
  });

  Child program(PLIMO_EXE, {"--data-dir", data.string(), "headless", "--scene", "Stage"}, dir / "headless.out",
                dir / "headless.err");
  bool streaming = false;
  for (auto end = Clock::now() + 300s; program.started() && Clock::now() < end && !streaming;) {
    std::this_thread::sleep_for(500ms);
    const auto st = rigwise_status(data);
    streaming = st.size() == kActors &&
                std::all_of(st.begin(), st.end(), [](const auto& e) { return e.second.state == "streaming"; });
  }
  std::optional<RunResult> result;
  if (streaming) {
    std::uint64_t dropped_before = 0;
    for (const auto& [id, a] : rigwise_status(data)) dropped_before += a.dropped;
    measuring = true;
    std::ofstream(until) << "";
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 1.0));
    std::uint64_t dropped_after = 0;
    for (const auto& [id, a] : rigwise_status(data)) dropped_after += a.dropped;
    measuring = false;

    RunResult r;
    r.name = name;
    r.dropped = dropped_after - dropped_before;
    // When each time code became readable.
    std::map<std::int32_t, std::int64_t> readable;
    {
      std::istringstream in(slurp(stamps));
      unsigned h = 0;
      std::int32_t tc = 0;
      long long ns = 0;
      while (in >> h >> tc >> ns) {
        if (h == 0) readable[tc] = ns;
      }
    }
    // The first frame of every step: up on odd steps, down on even ones.
    std::vector<std::int32_t> step_tcs;
    for (std::size_t k = kStepFrames; k < perf->motion_tcs.size(); k += kStepFrames) {
      step_tcs.push_back(perf->motion_tcs[k]);
    }
    r.steps_expected = step_tcs.size() * kActors;
    for (auto& st : streams) {
      r.out_hz.push_back(static_cast<double>(st.frames) / (static_cast<double>(perf->motion_tcs.size()) / kFps));
      if (st.arm.empty()) continue;
      // The arm as it stands (the stream starts before the motion); up is 25 degrees away from it.
      const std::array<float, 4> down = st.arm.front().second;
      std::size_t i = 0;
      for (std::size_t k = 0; k < step_tcs.size(); ++k) {
        const auto at = readable.find(step_tcs[k]);
        if (at == readable.end()) continue;
        const bool up = k % 2 == 0;
        // The first datagram after the step's frame became readable that shows the step.
        while (i < st.arm.size() &&
               (st.arm[i].first < at->second || (angle_deg(down, st.arm[i].second) > 25.0) != up)) {
          ++i;
        }
        if (i == st.arm.size()) break;
        r.latency_ms.push_back(static_cast<double>(st.arm[i].first - at->second) / 1e6);
      }
    }
    result = std::move(r);
  } else {
    std::fprintf(stderr, "%s: the actors did not stream; see %s\n", name.c_str(), (dir / "headless.err").c_str());
  }
  program.stop();
  reading = false;
  reader.join();
  return result;
}

// ---- The direct solve --------------------------------------------------------------------------

// The same frames through 8 actors' solve steps on threads of their own, fed at 120 Hz: the time
// of one actor's solve per frame.
std::vector<double> direct_solve(const fs::path& fbx, const std::vector<rigwise::Body23Input>& motion) {
  std::vector<double> all;
  auto model = rigwise::character_load(fbx, {});
  if (!model || !(*model)->setup || motion.empty()) return all;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int a = 0; a < kActors; ++a) {
    threads.emplace_back([&] {
      auto s = rigwise::rigwise_actor_state_new((*model)->setup,
                                                rigwise::rigwise_effective_settings({}, rig::controls_default()), 1);
      if (!s) return;
      std::vector<double> ms;
      const auto start = Clock::now();
      // Eight standing frames to calibrate on, then the motion.
      const std::size_t count = motion.size() + rigwise::kCalibrationFrames;
      for (std::size_t n = 0; n < count; ++n) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(static_cast<double>(n) / kFps)));
        rigwise::Body23Input in = motion[n < rigwise::kCalibrationFrames ? 0 : n - rigwise::kCalibrationFrames];
        in.sequence = n + 1;
        in.time = static_cast<double>(n) / kFps;
        const auto t0 = Clock::now();
        const auto outcome = rigwise::rigwise_actor_solve_frame(*s, in);
        if (outcome == rigwise::SolveOutcome::Solved) {
          ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      }
      std::lock_guard lock(mu);
      all.insert(all.end(), ms.begin(), ms.end());
    });
  }
  for (auto& t : threads) t.join();
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20.0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(2.0, std::atof(argv[i + 1]));
  }
  std::printf("load average before: %s\n", load_average().c_str());
  const std::string blender = "blender -b --factory-startup --python '" PLIMO_SOURCE_DIR
                              "/plimo-rigwise/tests/tools/make-rigwise.py' -- '" +
                              bench_dir().string() + "' plain > '" + (bench_dir() / "blender.log").string() + "' 2>&1";
  if (std::system(blender.c_str()) != 0) {
    std::fprintf(stderr, "blender failed (scripts/setup installs it); see %s\n", (bench_dir() / "blender.log").c_str());
    return 1;
  }
  const fs::path fbx = bench_dir() / "plain.fbx";
  const float default_poll = core::ChingMuSettings{}.fps;

  auto perf = performers(seconds, bench_dir() / "unused", bench_dir() / "unused-stamps");
  if (!perf) return 1;
  const std::vector<double> solve = direct_solve(fbx, perf->motion);
  const double solve_p50 = percentile(solve, 0.5), solve_p99 = percentile(solve, 0.99);
  std::printf("direct solve: one actor's frame p50 %.3f ms, p99 %.3f ms (%zu frames, 8 actors at 120 Hz)\n", solve_p50,
              solve_p99, solve.size());

  struct Plan {
    std::string name;
    float poll;
    bool isolated;
  };
  const std::vector<Plan> plans = {
      {"isolated", default_poll, true}, {"in-process", default_poll, false}, {"isolated-poll-120", 120.0f, true}};
  int failures = 0;
  for (const Plan& plan : plans) {
    auto r = run(plan.name, fbx, seconds, plan.poll, plan.isolated);
    if (!r) {
      ++failures;
      continue;
    }
    const double p50 = percentile(r->latency_ms, 0.5), p99 = percentile(r->latency_ms, 0.99);
    std::printf(
        "%s (poll %.0f Hz): latency p50 %.2f ms, p99 %.2f ms (goal p99 <= %.0f ms) over %zu of %zu steps; "
        "ratio to the direct solve p50 %.1f, p99 %.1f; dropped %llu\n",
        r->name.c_str(), static_cast<double>(plan.poll), p50, p99, kGoalP99Ms, r->latency_ms.size(), r->steps_expected,
        p50 / solve_p50, p99 / solve_p99, static_cast<unsigned long long>(r->dropped));
    std::printf("  output frames per second per actor:");
    for (double hz : r->out_hz) std::printf(" %.1f", hz);
    std::printf(" (of %.0f in)\n", kFps);
  }
  std::printf("load average after: %s\n", load_average().c_str());
  return failures == 0 ? 0 : 1;
}
