// The parent's side of the isolated ChingMu mode.
//
// 1. Lines per second: Body lines of 8 humans (22 bones each) read into the events the supervisor
//    sends, against our JSON engine's plain parse of the same lines into a JSON value. Goal: at
//    most 1.3x the plain parse.
// 2. Latency per frame, child write to engine event: this program starts itself as the child
//    ("<this program> cm-host"), which writes 8 Body lines per frame at 240 Hz in one write, as
//    the real child does; the source thread supervises it and the events are taken off the frames
//    channel here. The reference is the same child read straight off the pipe (no parse, no
//    channel). Goal: p99 under 1 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/platform/known_folders.hpp"
#include "plimo/platform/process.hpp"
#include "plimo/sources/chingmu/host.hpp"

namespace {

using namespace plimo;
using namespace plimo::sources;
using namespace plimo::sources::chingmu;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kHumans = 8;
constexpr int kBones = 22;
constexpr int kFrames = 1200;  // 5 s at 240 Hz
constexpr auto kFramePeriod = std::chrono::microseconds(4167);

std::string body_line(std::uint32_t id, std::mt19937& rng) {
  std::uniform_real_distribution<float> pos(-2.0f, 2.0f);
  std::uniform_real_distribution<float> rot(-1.0f, 1.0f);
  WireBody b;
  b.id = id;
  for (int i = 0; i < kBones; ++i) {
    b.bones.emplace_back(static_cast<std::uint8_t>(i),
                         std::array<float, 7>{pos(rng), pos(rng), pos(rng), rot(rng), rot(rng), rot(rng), rot(rng)});
  }
  return wire_to_json(b);
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> out = [] {
    std::mt19937 rng(7);
    std::vector<std::string> v;
    for (std::uint32_t h = 0; h < kHumans; ++h) v.push_back(body_line(h, rng));
    return v;
  }();
  return out;
}

void BM_LinesToEvents(benchmark::State& state) {
  const MonoTime now = Clock::now();
  for (auto _ : state) {
    for (const std::string& line : lines()) {
      auto m = wire_parse(line);
      if (!m) state.SkipWithError("line does not read");
      auto e = wire_to_event(std::move(*m), now);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kHumans);
}
BENCHMARK(BM_LinesToEvents);

void BM_JsonParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& line : lines()) {
      auto v = base::json::parse(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kHumans);
}
BENCHMARK(BM_JsonParse);

// ---- The child --------------------------------------------------------------------------------------

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Writes kFrames frames of 8 Body lines (human id = frame * 8 + human), one write per frame,
// and the write time of each frame to <data_dir>/times.txt; then waits for its input to end.
int child_main() {
  std::string config_line;
  char c;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') config_line += c;
  auto config = host_config_parse(config_line);
  if (!config) return 1;
  std::mt19937 rng(11);
  std::vector<std::string> templates;
  for (std::uint32_t h = 0; h < kHumans; ++h) {
    std::string l = body_line(0, rng);
    templates.push_back(l.substr(l.find(",\"bones\"")));  // everything after the id
  }
  std::vector<std::int64_t> times;
  times.reserve(kFrames);
  auto next = Clock::now();
  std::string buf;
  for (int f = 0; f < kFrames; ++f) {
    buf.clear();
    for (std::uint32_t h = 0; h < kHumans; ++h) {
      buf += "{\"Body\":{\"id\":" + std::to_string(static_cast<std::uint32_t>(f) * kHumans + h) + templates[h] + "\n";
    }
    times.push_back(mono_ns());
    if (platform::write_all(STDOUT_FILENO, buf)) return 1;
    next += kFramePeriod;
    std::this_thread::sleep_until(next);
  }
  std::ofstream out(std::filesystem::path(config->data_dir) / "times.txt");
  for (std::int64_t t : times) out << t << '\n';
  out.close();
  char sink[256];
  while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  return 0;
}

std::vector<std::int64_t> read_times(const std::filesystem::path& file) {
  std::vector<std::int64_t> out;
  std::ifstream in(file);
  for (std::int64_t t; in >> t;) out.push_back(t);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string config_for(const std::filesystem::path& dir) {
  HostConfig config;
  config.data_dir = dir.string();
  return host_config_json(config) + "\n";
}

// Frame latency in microseconds: from the child's write to the last of the frame's 8 events.
std::vector<double> frame_latencies(const std::vector<std::int64_t>& writes,
                                    const std::vector<std::int64_t>& last_seen) {
  std::vector<double> out;
  for (std::size_t f = 0; f < writes.size() && f < last_seen.size(); ++f) {
    if (last_seen[f] > 0) out.push_back(static_cast<double>(last_seen[f] - writes[f]) / 1000.0);
  }
  return out;
}

// Through the supervisor: events taken off the frames channel.
std::vector<double> measure_isolated(const std::filesystem::path& exe, const std::filesystem::path& dir) {
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  ChingMuInputs inputs;
  inputs.data_dir = dir;
  SourceHandle source = spawn_chingmu_host_source(core::ChingMuSettings{}, inputs, std::move(tx), exe);
  std::vector<std::int64_t> last_seen(kFrames, 0);
  std::vector<int> count(kFrames, 0);
  int complete = 0;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (complete < kFrames && Clock::now() < give_up) {
    auto e = rx.recv_timeout(std::chrono::milliseconds(100));
    if (!e) continue;
    const std::int64_t at = mono_ns();
    if (const auto* p = std::get_if<ev::Pose>(&*e)) {
      const std::uint32_t f = p->source.id / kHumans;
      if (f < kFrames && ++count[f] == static_cast<int>(kHumans)) {
        last_seen[f] = at;
        ++complete;
      }
    }
  }
  // The child writes its times before it waits for the end of its input.
  std::vector<std::int64_t> writes;
  for (int i = 0; i < 100 && writes.size() < static_cast<std::size_t>(kFrames); ++i) {
    writes = read_times(dir / "times.txt");
    if (writes.size() < static_cast<std::size_t>(kFrames)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  source_handle_stop(source);
  if (complete < kFrames) std::printf("isolated: only %d of %d frames arrived whole\n", complete, kFrames);
  return frame_latencies(writes, last_seen);
}

// The reference: the same child, its output read straight off the pipe and split into lines.
std::vector<double> measure_pipe(const std::filesystem::path& exe, const std::filesystem::path& dir) {
  const std::array<std::string, 1> args{"cm-host"};
  auto child = platform::Process::spawn(exe, args, platform::current_environment());
  if (!child) return {};
  (void)platform::write_all(child->input().get(), config_for(dir));
  std::vector<std::int64_t> last_seen(kFrames, 0);
  std::vector<int> count(kFrames, 0);
  platform::WakeFd never;
  std::array<char, 8192> buf;
  std::string part;
  int complete = 0;
  while (complete < kFrames) {
    auto n = platform::read_or_wake(child->output().get(), buf, never);
    if (!n || *n == 0) break;
    const std::int64_t at = mono_ns();
    part.append(buf.data(), *n);
    for (std::size_t nl; (nl = part.find('\n')) != std::string::npos; part.erase(0, nl + 1)) {
      const std::size_t id_at = part.find("\"id\":");
      if (id_at == std::string::npos || id_at > nl) continue;
      const std::uint32_t f = static_cast<std::uint32_t>(std::strtoul(part.c_str() + id_at + 5, nullptr, 10)) / kHumans;
      if (f < kFrames && ++count[f] == static_cast<int>(kHumans)) {
        last_seen[f] = at;
        ++complete;
      }
    }
  }
  std::vector<std::int64_t> writes;
  for (int i = 0; i < 100 && writes.size() < static_cast<std::size_t>(kFrames); ++i) {
    writes = read_times(dir / "times.txt");
    if (writes.size() < static_cast<std::size_t>(kFrames)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return frame_latencies(writes, last_seen);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "cm-host") == 0) return child_main();

  benchmark::Initialize(&argc, argv);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("lines to events / plain JSON parse", "BM_LinesToEvents", "BM_JsonParse");
  const double r = reporter.ratio("BM_LinesToEvents", "BM_JsonParse");
  if (r > 0) std::printf("goal (at most 1.3x): %s\n", r <= 1.3 ? "met" : "NOT met");

  const auto exe = platform::executable_path();
  if (!exe) return 0;
  char tmpl[] = "/tmp/cmhost-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 0;
  const std::filesystem::path base(tmpl);
  std::filesystem::create_directories(base / "iso");
  std::filesystem::create_directories(base / "pipe");
  const std::vector<double> pipe = measure_pipe(*exe, base / "pipe");
  const std::vector<double> iso = measure_isolated(*exe, base / "iso");
  std::filesystem::remove_all(base);

  const double pipe50 = percentile(pipe, 0.5), pipe99 = percentile(pipe, 0.99);
  const double iso50 = percentile(iso, 0.5), iso99 = percentile(iso, 0.99);
  std::printf("frame latency, child write -> whole frame (8 humans), %d frames at 240 Hz:\n", kFrames);
  std::printf("  pipe only (reference):        p50 %8.1f us  p99 %8.1f us  (%zu frames)\n", pipe50, pipe99,
              pipe.size());
  std::printf("  through the supervisor:       p50 %8.1f us  p99 %8.1f us  (%zu frames)\n", iso50, iso99, iso.size());
  if (pipe99 > 0) std::printf("ratio %-40s %6.3f\n", "supervisor p99 / pipe p99", iso99 / pipe99);
  std::printf("goal (p99 under 1 ms): %s\n", iso99 > 0 && iso99 < 1000.0 ? "met" : "NOT met");
  return 0;
}
