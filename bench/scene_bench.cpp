// Reading and writing a large scene file (64 actors with outputs and self-retarget blocks) through
// the configuration records, side by side with nlohmann-json parsing and dumping the same text.
// Goal: our typed read is no slower than nlohmann's untyped parse. The ratios are printed at the
// end (below 1.0: ours is faster).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"

namespace {

using namespace plimo;
using namespace plimo::core;

// A control tree of the size a self-retarget actor carries: nested objects of weights,
// switches and 3-vectors.
json::Value make_controls(int seed) {
  json::Object root;
  const char* groups[] = {"effectors", "cm", "human", "knees", "goldilocks"};
  // One counter runs through all five groups and is never reset. Each item advances it four times,
  // so a tree takes 160 steps. With seed 0 the first item gets enabled false (0 % 3), weight
  // 0.125, a first offset component of 0.02 and stiffness 1000 / (1 + 3) = 250. Neighbouring seeds
  // give shifted values, so the actors' trees differ but are the same on every run.
  int n = seed;
  for (const char* g : groups) {
    json::Object group;
    for (int i = 0; i < 8; ++i) {
      json::Object item;
      item.insert_or_assign("enabled", (n++ % 3) != 0);
      item.insert_or_assign("weight", 0.125 * (n++ % 9));
      item.insert_or_assign("offset", json::Array{json::Value(0.01 * (n++ % 7)), json::Value(-0.5), json::Value(1.25)});
      // The added 1 keeps the divisor between 1 and 11, so it is never zero. Quotients such as
      // 1000 / 3 have no short decimal form, which gives the number reader and writer long digit
      // strings to handle.
      item.insert_or_assign("stiffness", 1000.0 / (1 + n++ % 11));
      group.insert_or_assign("item" + std::to_string(i), json::Value(std::move(item)));
    }
    root.insert_or_assign(g, json::Value(std::move(group)));
  }
  return json::Value(std::move(root));
}

// Builds the same scene on every call: nothing here is random or read from outside, so timings of
// different runs work on equal data.
Scene make_scene() {
  const char* roles[] = {"Hips", "Spine", "Chest", "UpperChest", "Neck", "Head", "Jaw", "LeftEye", "RightEye"};
  const char* sides[] = {"Shoulder", "UpperArm", "LowerArm", "Hand",   "UpperLeg", "LowerLeg", "Foot",    "Toes",
                         "Thumb1",   "Thumb2",   "Thumb3",   "Index1", "Index2",   "Index3",   "Middle1", "Middle2",
                         "Middle3",  "Ring1",    "Ring2",    "Ring3",  "Little1",  "Little2",  "Little3", "ToeEnd"};
  Scene s;
  // The name holds characters outside ASCII, so string handling is not measured on plain letters
  // alone.
  s.name = "Benchmark stage 무대";
  for (std::uint32_t i = 0; i < 64; ++i) {
    Actor a;
    a.id = i;
    a.name = "Performer " + std::to_string(i);
    a.body = BodySource{SourceBackend::Rigwise, i, ""};
    a.face = i;
    a.fingers_left = i;
    a.finger_model = "glove_model_v2.json";
    a.finger_amplify = 0.8f + 0.01f * static_cast<float>(i);
    a.thumb_amplify = 0.5f;
    a.face_amplify = 1.1f;
    // One output names its host and the other leaves it empty, so both states of the optional
    // field occur in each actor. The second port runs from 39540 to 39603, well inside 16 bits.
    a.outputs = {OutputTarget{"192.168.0." + std::to_string(10 + i), 39539},
                 OutputTarget{std::nullopt, static_cast<std::uint16_t>(39540 + i)}};
    RigwiseActor r;
    r.human = i;
    // Each backslash has to be escaped in JSON, so every actor makes the writer escape this string
    // and the readers undo it.
    r.character = "C:\\Users\\mocap\\Characters\\character_" + std::to_string(i) + ".fbx";
    // Each actor starts a million higher and uses 57 ids (9 roles and 24 sides taken twice), so
    // ids never repeat between actors. The largest start, 64,000,000, still fits the 32-bit
    // product.
    std::int64_t id = 1000000 * (i + 1);
    for (const char* role : roles) r.mapping[role] = id++;
    for (const char* side : sides) {
      r.mapping[std::string(side) + ".L"] = id++;
      // A right side whose id divides by 5 keeps its key but holds no value. For actor 0 the roles
      // end at 1000008, Shoulder.L takes 1000009 and Shoulder.R would be 1000010, so it is empty;
      // UpperArm.R gets 1000012. This gives 5 empty entries out of 24.
      r.mapping[std::string(side) + ".R"] = (id % 5 == 0) ? std::nullopt : std::optional<std::int64_t>(id);
      ++id;
    }
    r.controls = make_controls(static_cast<int>(i));
    a.rigwise = std::move(r);
    s.actors.push_back(std::move(a));
  }
  return s;
}

const std::string& scene_text() {
  // Built once, on the first call, and then shared, so the typed reader and nlohmann work on the
  // very same bytes.
  static const std::string text = scene_to_json_pretty(make_scene());
  return text;
}

const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = [] {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the path is
    // taken from that string only afterwards. A failure aborts, since the file benchmarks would
    // have nowhere to write.
    std::string tmpl = (std::filesystem::temp_directory_path() / "plimo-scene-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

void BM_SceneTypedRead(benchmark::State& state) {
  const std::string& text = scene_text();
  for (auto _ : state) {
    // The result lives inside the loop body, so the time covers freeing the scene as well as
    // reading it. BM_NlohmannParse does the same with its tree.
    auto scene = scene_from_json_text(text);
    if (!scene) state.SkipWithError(scene.error().text().c_str());
    benchmark::DoNotOptimize(scene);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SceneTypedRead);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = scene_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_SceneWritePretty(benchmark::State& state) {
  Scene scene = *scene_from_json_text(scene_text());
  // Holds the length of the last output. The scene does not change between passes, so that one
  // length times the iterations gives the total for the throughput.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = scene_to_json_pretty(scene);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SceneWritePretty);

void BM_NlohmannDumpPretty(benchmark::State& state) {
  // Parsing happens before the loop, so only the dump is timed, on a tree made from the same text
  // the typed scene was read from.
  auto j = nlohmann::json::parse(scene_text());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = j.dump(2);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDumpPretty);

void BM_SceneWriteCompact(benchmark::State& state) {
  Scene scene = *scene_from_json_text(scene_text());
  for (auto _ : state) {
    std::string out = scene_to_json(scene);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SceneWriteCompact);

void BM_NlohmannDumpCompact(benchmark::State& state) {
  auto j = nlohmann::json::parse(scene_text());
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NlohmannDumpCompact);

// The whole file operations: read + parse, and build + write + flush + rename.
void BM_SceneLoadFile(benchmark::State& state) {
  auto path = bench_dir() / "stage.json";
  // Writes the file itself, so this benchmark also works when a filter leaves out
  // BM_SceneSaveFile, which uses the same path.
  if (!scene_save(path, *scene_from_json_text(scene_text()))) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto scene = scene_load(path);
    if (!scene) state.SkipWithError(scene.error().text().c_str());
    benchmark::DoNotOptimize(scene);
  }
}
BENCHMARK(BM_SceneLoadFile);

void BM_SceneSaveFile(benchmark::State& state) {
  auto path = bench_dir() / "stage.json";
  Scene scene = *scene_from_json_text(scene_text());
  for (auto _ : state) {
    if (!scene_save(path, scene)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SceneSaveFile)->Unit(benchmark::kMillisecond);

void BM_SettingsTypedRead(benchmark::State& state) {
  const std::string text = settings_to_json_pretty(settings_default());
  for (auto _ : state) {
    auto s = settings_from_json_text(text);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SettingsTypedRead);

void BM_SettingsNlohmannParse(benchmark::State& state) {
  const std::string text = settings_to_json_pretty(settings_default());
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_SettingsNlohmannParse);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv; anything left over is an error and ends the
  // program before any text or directory is made.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // This first use also builds the shared text, ahead of every benchmark.
  std::printf("scene file: %zu bytes\n", scene_text().size());
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The benchmarks are found by their registered names, so renaming a function means changing its
  // string here too.
  reporter.print_ratio("scene typed read vs nlohmann parse", "BM_SceneTypedRead", "BM_NlohmannParse");
  reporter.print_ratio("scene pretty write vs nlohmann dump(2)", "BM_SceneWritePretty", "BM_NlohmannDumpPretty");
  reporter.print_ratio("scene compact write vs nlohmann dump()", "BM_SceneWriteCompact", "BM_NlohmannDumpCompact");
  reporter.print_ratio("settings typed read vs nlohmann parse", "BM_SettingsTypedRead", "BM_SettingsNlohmannParse");
  std::error_code ec;
  // If a filter skipped both file benchmarks, this call creates the directory and removes it at
  // once. The error code form keeps a failed removal from throwing.
  std::filesystem::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
