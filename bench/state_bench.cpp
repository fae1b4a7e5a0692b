// The live state under load. A headless instance runs in this process with 16 actors whose poses
// and faces enter the engine at 120 Hz, while 8 event streams (GET /v1/events, every topic, the
// state every 50 ms with skeletons) read over loopback.
// (1) get_state: the time to build one state and write it as compact JSON, against
//     nlohmann-json's dump() of the same value (converted once) in the same run. Goal: at most
//     1.0. Measured for the route's way (state_view's value, then the writer) and for the event
//     stream's (state_view_text, written straight from the snapshot).
// (2) The engine's frame latency (a pose handed to the engine -> the last actor's datagram out)
//     p99 with the 8 streams open against none, windows alternating three times, median of each.
//     Goal: within 10%.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/app/api/routes/state.hpp"
#include "plimo/app/entry/headless.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/tcp.hpp"
#include "plimo/platform/udp.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = plimo::app;
namespace api = plimo::app::api;
namespace core = plimo::core;
namespace json = plimo::base::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plimo::platform::SocketAddr;
using plimo::platform::TcpStream;
using plimo::platform::UdpSocket;

constexpr int kActors = 16;
constexpr int kStreams = 8;
constexpr auto kPeriod = std::chrono::nanoseconds(8'333'333);
constexpr int kWindowPoses = 480;  // 4 s at 120 Hz
// Both the send times and the arrivals are filed under the frame number modulo this size. A slot
// stands for a single frame during the first 65536 frames, about nine minutes at 120 Hz, so the
// whole run has to fit within that.
constexpr std::size_t kSeqRing = 1 << 16;

// Takes the vector by value because it sorts it. The index is rounded down: with 480 values and q
// = 0.99, 0.99 * 479 = 474.21 picks index 474, the sixth largest. An empty input gives 0, which
// the callers' ratio treats as no result.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// The pose of frame n: 20 bones, n in the hips' x.
plimo::vmc::HumanoidPose pose_for(std::uint32_t n) {
  plimo::vmc::HumanoidPose p;
  for (int i = 0; i < 20; ++i) {
    const plimo::vmc::HumanBone b = plimo::vmc::kParentsFirstOrder[static_cast<std::size_t>(i)];
    // The frame number travels through the engine as a float, which holds whole numbers exactly up
    // to 2^24, far beyond what a run reaches. hips_seq reads it back from the datagram.
    p.set(b,
          plimo::vmc::BonePose{0, 0, 0, 1, b == plimo::vmc::bone::Hips ? static_cast<float>(n) : 0.01f * i, 0.1f, 0});
  }
  return p;
}

// Recovers the frame number that pose_for put in the hips: it walks the messages, takes the first
// float after the name "Hips", and returns -1 if no such message is found. Frame numbers start at
// 1, so -1 cannot be mistaken for one.
int hips_seq(plimo::osc::ByteView d) {
  int seq = -1;
  (void)plimo::osc::osc_walk(d, [&](const plimo::osc::OscMessage& m) {
    if (seq >= 0 || m.address != "/VMC/Ext/Bone/Pos") return;
    plimo::osc::OscArgReader r(m);
    auto name = plimo::osc::osc_next_arg(r);
    // The read has two layers, and both must hold a value before the double dereference below
    // reaches the argument itself.
    if (!name || !name->has_value()) return;
    const auto* s = std::get_if<plimo::osc::OscString>(&**name);
    if (s == nullptr || s->v != "Hips") return;
    auto x = plimo::osc::osc_next_arg(r);
    if (!x || !x->has_value()) return;
    if (const auto* f = std::get_if<plimo::osc::OscFloat>(&**x)) seq = static_cast<int>(f->v);
  });
  return seq;
}

// Hands a pose and a face frame to the engine every 1/120 s; the pose's number is in the hips.
class Feeder {
 public:
  // The thread starts in the body, after the ring has its full size and the other members are
  // initialised, since run uses them at once.
  explicit Feeder(plimo::sources::EventSender frames) : frames_(std::move(frames)), sent_(kSeqRing) {
    thread_ = std::thread([this] { run(); });
  }
  ~Feeder() {
    stop_.store(true);
    thread_.join();
  }
  // The number stored here moves on after both events of a frame are handed over, so all lower
  // numbers have been sent, while this one may be under way or still to come.
  std::uint32_t next_seq() const { return seq_.load(); }
  // Called by Collector::latencies while it holds its own lock. That nesting cannot deadlock as
  // long as the feeder's thread never takes the collector's lock.
  Clock::time_point sent_at(std::uint32_t seq) {
    std::lock_guard lock(mu_);
    return sent_[seq % kSeqRing];
  }

 private:
  void run() {
    auto next = Clock::now();
    while (!stop_.load()) {
      const std::uint32_t n = seq_.load();
      const auto now = Clock::now();
      {
        // The time is filed before the pose is sent, so it is in place before any datagram of this
        // frame can arrive. The lock covers just this store and is not held during the sends.
        std::lock_guard lock(mu_);
        sent_[n % kSeqRing] = now;
      }
      plimo::sources::ev::Face face;
      for (std::size_t i = 0; i < face.frame.values.size(); ++i) face.frame.values[i] = 0.01f * static_cast<float>(i);
      // The slot matches the face number 1 that main gives each actor.
      face.slot = 1;
      face.received = now;
      (void)frames_.send(std::move(face));
      plimo::sources::ev::Pose ev;
      ev.pose = std::make_unique<plimo::vmc::HumanoidPose>(pose_for(n));
      // The same backend and id as the body source of all actors in main, so one event per frame
      // serves the 16 of them.
      ev.source = {core::SourceBackend::VmcIn, 1};
      ev.received = now;
      (void)frames_.send(std::move(ev));
      seq_.store(n + 1);
      // The deadline advances by a fixed step, not from the current time, so a late pass does not
      // lower the average rate: sleep_until returns at once for a time already past and the loop
      // catches up.
      next += kPeriod;
      std::this_thread::sleep_until(next);
    }
  }

  plimo::sources::EventSender frames_;
  std::mutex mu_;
  std::vector<Clock::time_point> sent_;
  std::atomic<std::uint32_t> seq_{1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The receiver of every actor's output: per frame number, the last arrival and how many came.
class Collector {
 public:
  Collector() {
    auto s = UdpSocket::bind(SocketAddr::v4_loopback(0));
    socket_ = std::move(*s);
    (void)socket_.set_recv_buffer(8 << 20);
    (void)socket_.set_recv_timeout(50ms);
    // Both rings get their size before the thread starts, because run indexes them without a
    // check. The counts start at zero.
    last_.resize(kSeqRing);
    count_.resize(kSeqRing);
    thread_ = std::thread([this] { run(); });
  }
  // The receive timeout of 50 ms lets the thread notice the flag even when no datagrams come, so
  // the join does not hang on an idle socket.
  ~Collector() {
    stop_.store(true);
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_addr()->port(); }
  // Latencies of frames [from, to) that reached every actor.
  std::vector<double> latencies(Feeder& feeder, std::uint32_t from, std::uint32_t to) {
    std::vector<double> out;
    std::lock_guard lock(mu_);
    for (std::uint32_t n = from; n < to; ++n) {
      // A frame that lost a datagram on the way is left out altogether; with 15 of 16 arrivals its
      // last time would not be that of the slowest actor.
      if (count_[n % kSeqRing] < kActors) continue;
      // Measures from just before the feeder built the events to the last arrival, in
      // microseconds, so the building of the pose and face is part of the figure.
      out.push_back(std::chrono::duration<double, std::micro>(last_[n % kSeqRing] - feeder.sent_at(n)).count());
    }
    return out;
  }

 private:
  void run() {
    std::vector<std::uint8_t> buf(70000);
    while (!stop_.load()) {
      auto r = socket_.recv_from(buf);
      // A timeout lands here as well and leads back to the check of the stop flag.
      if (!r) continue;
      // Stamped before the datagram is parsed, so the bench's own OSC walk of it adds nothing to
      // its latency.
      const auto at = Clock::now();
      const int seq = hips_seq(plimo::osc::ByteView(buf.data(), r->size));
      if (seq < 0) continue;
      std::lock_guard lock(mu_);
      auto& last = last_[static_cast<std::size_t>(seq) % kSeqRing];
      auto& count = count_[static_cast<std::size_t>(seq) % kSeqRing];
      // The first arrival must overwrite the default time in the slot; later ones move it forward
      // to the slowest actor.
      if (count == 0 || at > last) last = at;
      count += 1;
    }
  }

  UdpSocket socket_;
  std::mutex mu_;
  std::vector<Clock::time_point> last_;
  std::vector<int> count_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One event stream read and dropped as it comes, until stopped.
class StreamReader {
 public:
  StreamReader(std::uint16_t port, const std::string& token) {
    // Port and token are captured by value because the thread goes on after the constructor's
    // arguments are gone.
    thread_ = std::thread([this, port, token] {
      auto s = TcpStream::connect(SocketAddr::v4_loopback(port), 5000ms);
      if (!s) return;
      (void)s->set_recv_timeout(100ms);
      (void)s->write_all(
          "GET /v1/events?interval_ms=50&skeleton=true HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
          "\r\n\r\n");
      char buf[65536];
      while (!stop_.load()) {
        auto n = s->read(buf);
        // A read of 0 bytes means that the server closed the connection. A read without a value,
        // such as the 100 ms timeout, just goes round to check the stop flag again.
        if (n && *n == 0) break;
        if (n) bytes_.fetch_add(*n);
      }
    });
  }
  ~StreamReader() {
    stop_.store(true);
    thread_.join();
  }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

// Copies a value recursively into nlohmann's type, so that both writers get the same data. The
// ordered variant keeps the members in their original order, and signed, unsigned and floating
// numbers stay apart, since their text can differ.
nlohmann::ordered_json to_nlohmann(const json::Value& v) {
  if (v.is_null()) return nullptr;
  if (const bool* b = v.if_bool()) return *b;
  if (const auto* u = v.if_uint()) return *u;
  if (const auto* i = v.if_int()) return *i;
  if (const auto* f = v.if_float()) return *f;
  if (const auto* s = v.if_string()) return *s;
  if (const auto* a = v.if_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const json::Value& e : *a) out.push_back(to_nlohmann(e));
    return out;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // After the other kinds have been ruled out the value must be an object, so the pointer is used
  // without a test.
  for (const json::Member& m : *v.if_object()) out[m.key] = to_nlohmann(m.value);
  return out;
}

struct Instance {
  fs::path dir;
  app::HeadlessRun run;
  std::unique_ptr<Collector> collector;
  std::unique_ptr<Feeder> feeder;
  std::string token;
  std::uint16_t port = 0;
};

// Benchmark functions receive nothing but their State, so they reach the running instance through
// this pointer. main sets it before any benchmark runs; it points to a local of main.
Instance* g_instance = nullptr;

void BM_GetState(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // The text starts empty in each round, so its growth is part of the time, just as dump()
    // builds a new string each time.
    auto value = api::state_view(*g_instance->run.server, false);
    std::string text;
    json::Writer w(text, json::Style::Compact);
    w.value(*value);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // An average, because the feeder keeps changing the state, and with it the length of the text,
  // between rounds.
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_NlohmannDump(benchmark::State& state) {
  // One state is fetched and converted ahead of the timed loop, so the reference pays for writing
  // alone, while BM_GetState also pays for building the value.
  const nlohmann::ordered_json value = to_nlohmann(*api::state_view(*g_instance->run.server, false));
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text.data());
  }
}

// The state as the event stream builds and writes it: straight from the snapshot into text.
void BM_StateText(benchmark::State& state) {
  for (auto _ : state) {
    auto text = api::state_view_text(*g_instance->run.server, false);
    benchmark::DoNotOptimize(text->data());
  }
}

// Where the time goes: the value alone, and the writing of a finished value.
void BM_StateValueOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto value = api::state_view(*g_instance->run.server, false);
    benchmark::DoNotOptimize(&value);
  }
}

void BM_WriteOnly(benchmark::State& state) {
  const json::Value value = *api::state_view(*g_instance->run.server, false);
  for (auto _ : state) {
    std::string text;
    json::Writer w(text, json::Style::Compact);
    w.value(value);
    benchmark::DoNotOptimize(text.data());
  }
}

// The three benchmarks that enter the printed ratios run for at least 2 s; the two that split up
// the cost get 1 s.
BENCHMARK(BM_GetState)->MinTime(2.0);
BENCHMARK(BM_StateText)->MinTime(2.0);
BENCHMARK(BM_StateValueOnly)->MinTime(1.0);
BENCHMARK(BM_WriteOnly)->MinTime(1.0);
BENCHMARK(BM_NlohmannDump)->MinTime(2.0);

// p99 of the frames of one window of poses.
double window_p99(Instance& in) {
  // The window covers the numbers from this one up to, but not including, the one read after the
  // sleep: starting at 1000, that is about 1000 to 1479.
  const std::uint32_t from = in.feeder->next_seq();
  std::this_thread::sleep_for(kPeriod * kWindowPoses);
  const std::uint32_t to = in.feeder->next_seq();
  std::this_thread::sleep_for(200ms);  // the last frames come out
  return percentile(in.collector->latencies(*in.feeder, from, to), 0.99);
}

}  // namespace

int main(int argc, char** argv) {
  // Set before any socket is opened or thread started, as changing the environment is not safe
  // while other threads read it.
  setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  plimo::base::set_log_level(plimo::base::LogLevel::Error);
  Instance in;
  in.dir = fs::temp_directory_path() / ("plimo-state-bench-" + std::to_string(::getpid()));
  fs::remove_all(in.dir);
  const core::DataPaths paths = core::data_paths_in(in.dir);
  fs::create_directories(paths.scenes);
  // Comes before the scene is built, because its port goes into each actor's output.
  in.collector = std::make_unique<Collector>();

  core::Settings settings;
  // Port 0 lets the system pick a free one; the port really in use is read back from the server
  // below.
  settings.api.port = 0;
  settings.output.hold_last_pose = false;
  (void)core::settings_save(paths.settings, settings);
  core::Scene scene;
  scene.name = "bench";
  for (int i = 0; i < kActors; ++i) {
    core::Actor a = core::actor_default();
    a.id = static_cast<std::uint32_t>(i + 1);
    a.name = "Actor " + std::to_string(i + 1);
    // All actors share one body source, one face and one target port. A single pose therefore
    // leads to 16 datagrams with the same number, which is what the Collector counts.
    a.body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
    a.face = 1;
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), in.collector->port()}};
    scene.actors.push_back(std::move(a));
  }
  (void)core::scene_save(core::scene_file_path(paths.scenes, "bench"), scene);
  auto rt = app::headless_open_runtime(paths, std::string("bench"), app::runtime_services_default());
  if (!rt) {
    std::fprintf(stderr, "runtime: %s\n", rt.error().c_str());
    return 1;
  }
  // The sender has to be taken here, since the runtime is moved into headless_serve on the next
  // line.
  plimo::sources::EventSender frames = (*rt)->engine.frames();
  in.run = app::headless_serve(paths, app::log_ring_new(5000), std::move(*rt), nullptr);
  in.port = api::api_info(*in.run.server).port;
  in.token = *in.run.server->token();
  in.feeder = std::make_unique<Feeder>(frames);
  g_instance = &in;
  std::atomic<bool> stop_loop{false};
  // Runs beside the benchmarks, which occupy the main thread. It refers to in.run and stop_loop,
  // so it must be joined before either goes away.
  std::thread loop([&] { app::headless_loop(in.run, stop_loop); });
  std::this_thread::sleep_for(500ms);

  // (1) with the streams open.
  {
    // The block ends the streams and joins their threads before part (2), whose first window must
    // run without any.
    std::vector<std::unique_ptr<StreamReader>> streams;
    for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<StreamReader>(in.port, in.token));
    std::this_thread::sleep_for(300ms);
    benchmark::Initialize(&argc, argv);
    plimo::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("get_state value+write / nlohmann dump()", "BM_GetState", "BM_NlohmannDump");
    reporter.print_ratio("state text (stream) / nlohmann dump()", "BM_StateText", "BM_NlohmannDump");
    // A ratio of 0 stands for a missing result and is printed as NOT met, not as a goal reached.
    const double route = reporter.ratio("BM_GetState", "BM_NlohmannDump");
    const double text = reporter.ratio("BM_StateText", "BM_NlohmannDump");
    std::printf("goal (at most 1.0): route %s, stream text %s\n", route > 0 && route <= 1.0 ? "met" : "NOT met",
                text > 0 && text <= 1.0 ? "met" : "NOT met");
    std::uint64_t read = 0;
    for (const auto& s : streams) read += s->bytes();
    std::printf("event streams read %.1f KiB meanwhile\n", static_cast<double>(read) / 1024.0);
  }

  // (2) engine latency, none and 8 streams alternating.
  std::printf("engine frame latency, %d actors, poses at 120 Hz, windows of %d poses (median of 3 each)\n", kActors,
              kWindowPoses);
  std::vector<double> none, eight;
  // Alternating the two cases spreads slow changes in the machine's load over both, instead of
  // putting them all on one side.
  for (int i = 0; i < 3; ++i) {
    none.push_back(window_p99(in));
    {
      std::vector<std::unique_ptr<StreamReader>> streams;
      for (int k = 0; k < kStreams; ++k) streams.push_back(std::make_unique<StreamReader>(in.port, in.token));
      std::this_thread::sleep_for(300ms);
      eight.push_back(window_p99(in));
    }
    std::printf("  run %d: p99 no streams %8.1f us, 8 streams %8.1f us\n", i + 1, none.back(), eight.back());
    std::this_thread::sleep_for(300ms);
  }
  std::sort(none.begin(), none.end());
  std::sort(eight.begin(), eight.end());
  // Index 1 of three sorted values is the median: 400, 190 and 210 give 210. If no frame reached
  // all actors the p99 is 0, and so is the ratio, which counts as NOT met.
  const double r = none[1] > 0 ? eight[1] / none[1] : 0.0;
  std::printf("ratio %-40s %6.3f\n", "engine p99 8 streams / none", r);
  std::printf("goal (within 10%%): %s\n", r > 0 && r <= 1.10 ? "met" : "NOT met");

  stop_loop.store(true);
  loop.join();
  // The feeder stops before the engine is ended, so no events are sent into an engine that is
  // shutting down. The collector goes after it, which keeps the actors' target port open until the
  // end, and the folder is removed last.
  in.feeder.reset();
  app::headless_end(in.run, 2s);
  in.collector.reset();
  fs::remove_all(in.dir);
  return 0;
}
