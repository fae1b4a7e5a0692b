// The control trees of 64 self-retargeted actors, read, validated and written back, as the
// runtime does on every scene application (under the runtime lock), side by side with
// nlohmann-json parsing and dumping the same texts untyped. Goal: a ratio of at most 1.0.
//
// Ours from values: the scene holds each tree as a parsed JSON value, which is read into the
// typed tree, validated and written back into a value. Ours from texts: the same starting from
// the texts and ending in compact text, the work nlohmann does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/rigwise/controls_json.hpp"

namespace {

namespace json = plimo::base::json;
namespace rig = plimo::rig;
namespace rigwise = plimo::rigwise;

// 64 tuned trees, each a little different: scales, weights, offsets, optional parts.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 64; ++i) {
      rig::Controls c;
      c.source_scale = 0.9 + 0.003 * i;
      c.character_scale = 1.0 + 0.01 * (i % 7);
      c.effectors.left_hand.offset = {0.01 * (i % 5), -0.02, 0.005 * i / 64.0};
      c.effectors.right_foot.pull = 0.5 + 0.25 * (i % 2);
      c.cm.rotation_offsets_deg["Hips"] = {1.5 * (i % 4), 0, -2.25};
      c.cm.hip_level_cm = -3.5 + 0.1 * i;
      c.human.enabled = i % 2 == 0;
      if (i % 3 == 0) c.human.arm_reach = rig::ArmReach{true, 0.75, 42.5};
      c.knee_floor.enabled = i % 4 == 0;
      c.knee_floor.offset_cm = 0.5 * (i % 9);
      if (i % 8 == 7) {
        c.goldilocks.reset();
      } else {
        c.goldilocks->props = i % 2 == 1;
        c.goldilocks->relations[static_cast<std::size_t>(i % 11)].near_cm = 12.5;
      }
      v.push_back(rig::controls_to_json(c));
    }
    return v;
  }();
  return out;
}

const std::vector<json::Value>& values() {
  static const std::vector<json::Value> out = [] {
    std::vector<json::Value> v;
    for (const std::string& t : texts()) v.push_back(*json::parse(t));
    return v;
  }();
  return out;
}

void BM_OursFromValues(benchmark::State& state) {
  const auto& vs = values();
  for (auto _ : state) {
    for (const json::Value& v : vs) {
      auto c = rigwise::controls_read_valid(v);
      if (!c) state.SkipWithError(c.error().c_str());
      json::Value back = rig::controls_to_value(*c);
      benchmark::DoNotOptimize(back);
    }
  }
}
BENCHMARK(BM_OursFromValues);

void BM_OursFromTexts(benchmark::State& state) {
  const auto& ts = texts();
  for (auto _ : state) {
    for (const std::string& t : ts) {
      auto v = json::parse(t);
      auto c = rigwise::controls_read_valid(*v);
      if (!c) state.SkipWithError(c.error().c_str());
      std::string back = rig::controls_to_json(*c);
      benchmark::DoNotOptimize(back);
    }
  }
}
BENCHMARK(BM_OursFromTexts);

void BM_NlohmannParseDump(benchmark::State& state) {
  const auto& ts = texts();
  for (auto _ : state) {
    for (const std::string& t : ts) {
      auto j = nlohmann::json::parse(t);
      std::string back = j.dump();
      benchmark::DoNotOptimize(back);
    }
  }
}
BENCHMARK(BM_NlohmannParseDump);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::size_t bytes = 0;
  for (const std::string& t : texts()) bytes += t.size();
  std::printf("64 control trees: %zu bytes\n", bytes);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("controls from values vs nlohmann parse+dump", "BM_OursFromValues", "BM_NlohmannParseDump");
  reporter.print_ratio("controls from texts vs nlohmann parse+dump", "BM_OursFromTexts", "BM_NlohmannParseDump");
  benchmark::Shutdown();
  return 0;
}
