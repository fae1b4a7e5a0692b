// The assistant's bone mapping: the choice pass's body for 254 candidates and 23 questions built
// and a full answer (every choice rated for every role) read, side by side with Python's
// json.dumps and json.loads of the same body and answer, timed by Python in the same run. Goal:
// ours is no slower (ratio at most 1). Also the chain assignment at its worst: every role with
// six bone options and none, all of them valid below each other; goal at most 5 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/app/services/decision/assign.hpp"
#include "plimo/app/services/decision/client.hpp"
#include "plimo/app/services/decision/map_bones.hpp"
#include "plimo/base/json_write.hpp"

namespace {

using namespace plimo;
using namespace plimo::app;
namespace fs = std::filesystem;
namespace json = base::json;

// 300 bones: a chain of 20 and 280 more hung below it as a tree (254 become candidates).
const std::vector<SkeletonBone>& bones() {
  static const std::vector<SkeletonBone> b = [] {
    std::vector<SkeletonBone> out;
    for (int i = 0; i < 300; ++i) {
      std::optional<std::int64_t> parent;
      if (i > 0) parent = i < 20 ? i - 1 : i / 2;
      out.push_back({1000 + i, (i % 2 ? "左腕ボーン_" : "mixamorig:Bone_") + std::to_string(i),
                     parent ? std::optional<std::int64_t>(1000 + *parent) : std::nullopt});
    }
    return out;
  }();
  return b;
}

const DecisionChoicePass& pass() {
  static const DecisionChoicePass p = decision_choice_pass(bones());
  return p;
}

// Every choice rated for every role, in the list form of the answers.
const std::string& answer() {
  static const std::string text = [] {
    json::Array answers;
    for (const auto& q : pass().questions) {
      json::Array probs;
      for (std::size_t i = 0; i < pass().choices.size(); ++i) {
        json::Object item;
        item.insert_or_assign("value", pass().choices[i].value);
        item.insert_or_assign("probability", 1.0 / static_cast<double>(i + 2));
        probs.push_back(json::Value(std::move(item)));
      }
      json::Object a;
      a.insert_or_assign("name", q.name);
      a.insert_or_assign("probabilities", std::move(probs));
      answers.push_back(json::Value(std::move(a)));
    }
    json::Object root;
    root.insert_or_assign("answers", std::move(answers));
    return json::to_compact(json::Value(std::move(root)));
  }();
  return text;
}

std::string body() { return decision_request_body(true, "gpt-6-luna", pass().input, pass().questions); }

void BM_OursBodyAndAnswer(benchmark::State& state) {
  std::size_t picks = 0;
  for (auto _ : state) {
    std::string b = decision_request_body(true, "gpt-6-luna", pass().input, pass().questions);
    benchmark::DoNotOptimize(b);
    auto answers = decision_answers_read(answer());
    for (const auto& [name, value] : *answers) picks += decision_answer_picks(value).size();
  }
  benchmark::DoNotOptimize(picks);
}
BENCHMARK(BM_OursBodyAndAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Python's json.dumps of the same body (built from the parsed body, so the objects are the
// same) and json.loads of the same answer, seconds per round, measured once.
double python_seconds() {
  static const double s = [] {
    const fs::path dir = fs::temp_directory_path() / ("plimo-assistant-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "body.json") << body();
    std::ofstream(dir / "answer.json") << answer();
    std::ofstream(dir / "time.py") << R"(import json, sys, time
d = sys.argv[1]
body = json.loads(open(d + "/body.json", encoding="utf-8").read())
answer = open(d + "/answer.json", encoding="utf-8").read()
def one():
    json.dumps(body, ensure_ascii=False, separators=(",", ":"))
    json.loads(answer)
for _ in range(5): one()
n, start = 0, time.perf_counter()
while time.perf_counter() - start < 2.0:
    one(); n += 1
print((time.perf_counter() - start) / n)
)";
    const std::string cmd = "/usr/bin/python3 '" + (dir / "time.py").string() + "' '" + dir.string() + "' > '" +
                            (dir / "out.txt").string() + "'";
    double out = 0;
    if (std::system(cmd.c_str()) == 0) {
      std::ifstream in(dir / "out.txt");
      in >> out;
    }
    fs::remove_all(dir);
    return out;
  }();
  return s;
}

void BM_PythonJsonDumpsLoads(benchmark::State& state) {
  const double s = python_seconds();
  if (s <= 0) {
    state.SkipWithError("python3 failed");
    return;
  }
  for (auto _ : state) state.SetIterationTime(s);
}
BENCHMARK(BM_PythonJsonDumpsLoads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// Every chain role with six bone options and none, each bone one step below the last, so every
// path is valid and the best one (the last options) is found late.
void BM_ChainSearchWorst(benchmark::State& state) {
  std::vector<SkeletonBone> line;
  for (int i = 0; i < 200; ++i) {
    line.push_back({i, "n", i == 0 ? std::nullopt : std::optional<std::int64_t>(i - 1)});
  }
  std::vector<std::int64_t> candidates;
  for (int i = 0; i < 200; ++i) candidates.push_back(i);
  DecisionPickLists picks;
  std::size_t next = 0;
  for (const auto& chain : decision_chains()) {
    for (std::string_view role : chain.roles) {
      auto& list = picks[std::string(role)];
      for (int k = 0; k < 6; ++k) list.push_back({next + static_cast<std::size_t>(k) % 3, 0.5});
      list.push_back({std::nullopt, 0.9});
      next += 2;
    }
  }
  const SkeletonGraph graph(line);
  for (auto _ : state) {
    auto out = decision_assign_chains(picks, candidates, graph);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ChainSearchWorst)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("choice pass: %zu candidates, %zu questions, body %zu bytes, answer %zu bytes\n",
              pass().candidates.size(), pass().questions.size(), body().size(), answer().size());
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("body and answer vs Python json", "BM_OursBodyAndAnswer", "BM_PythonJsonDumpsLoads");
  std::printf("worst chain search: %.3f ms (goal: at most 5 ms)\n", reporter.time("BM_ChainSearchWorst"));
  benchmark::Shutdown();
  return 0;
}
