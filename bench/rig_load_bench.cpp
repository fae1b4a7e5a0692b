// Loading a character rig: rig_load_character (the FBX scene, role detection and the rest setup)
// on a Blender-made mixamo character, side by side with assimp reading the same file without
// post-processing (and the FBX scene alone, for where the time goes). Goal: the rig load within
// 0.5x of assimp's read. The ratio is printed at the end. Blender makes the character when the
// benchmark starts (tests/tools/make-characters.py of plimo-rig); nothing large is kept in the
// repository.
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <assimp/Importer.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench_ratio.hpp"
#include "plimo/rig/character.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/plimo-rig-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

fs::path character_path() { return bench_dir() / "mixamo.fbx"; }

// The character's bytes, made by Blender on first use; empty when Blender failed.
const std::string& character() {
  static const std::string bytes = [] {
    const std::string cmd = "blender -b --factory-startup --python '" PLIMO_SOURCE_DIR
                            "/plimo-rig/tests/tools/make-characters.py' -- '" +
                            bench_dir().string() + "' mixamo:scheme=mixamo,ends,verts=20000 > '" +
                            (bench_dir() / "blender.log").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "blender failed (scripts/setup installs it); see %s\n",
                   (bench_dir() / "blender.log").c_str());
      return std::string();
    }
    std::ifstream in(character_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

void BM_RigLoad(benchmark::State& state) {
  if (character().empty()) {
    state.SkipWithError("no character");
    return;
  }
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(character().data()), character().size());
  for (auto _ : state) {
    auto rig = plimo::rig::rig_load_character(bytes, {});
    if (!rig || !rig->setup) {
      state.SkipWithError(rig ? "no rig setup" : rig.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(rig);
  }
  state.counters["KB"] = static_cast<double>(character().size()) / 1e3;
}
BENCHMARK(BM_RigLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// The FBX scene alone, the part of the load that the rig builder shares with every reader.
void BM_SceneOnly(benchmark::State& state) {
  if (character().empty()) {
    state.SkipWithError("no character");
    return;
  }
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(character().data()), character().size());
  for (auto _ : state) {
    auto scene = plimo::fbx::fbx_load_scene(bytes);
    benchmark::DoNotOptimize(scene);
  }
}
BENCHMARK(BM_SceneOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_AssimpReadFile(benchmark::State& state) {
  if (character().empty()) {
    state.SkipWithError("no character");
    return;
  }
  for (auto _ : state) {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(character_path().string(), 0);
    if (scene == nullptr) {
      state.SkipWithError(importer.GetErrorString());
      return;
    }
    benchmark::DoNotOptimize(scene);
  }
}
BENCHMARK(BM_AssimpReadFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("rig_load_character vs assimp ReadFile", "BM_RigLoad", "BM_AssimpReadFile");
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
