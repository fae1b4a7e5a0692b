// The skinned surfaces of a character: rig_build_surfaces on a Blender-made mixamo character of
// about 200,000 triangles (the scene and rig already loaded), side by side with assimp reading
// the same file with Triangulate and LimitBoneWeights, which does the same work of cutting
// polygons and keeping four weights per vertex. Goal: the surface build within 1x of assimp.
// The ratio is printed at the end. Blender makes the character when the benchmark starts
// (tests/tools/make-characters.py of plimo-rig).
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <assimp/Importer.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "bench_ratio.hpp"
#include "plimo/rig/character.hpp"
#include "plimo/rig/surface.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/plimo-surface-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

fs::path character_path() { return bench_dir() / "mixamo.fbx"; }

// The loaded character, made by Blender on first use; none when Blender or the load failed.
const std::optional<plimo::rig::CharacterRig>& character() {
  static const std::optional<plimo::rig::CharacterRig> rig = []() -> std::optional<plimo::rig::CharacterRig> {
    const std::string cmd = "blender -b --factory-startup --python '" PLIMO_SOURCE_DIR
                            "/plimo-rig/tests/tools/make-characters.py' -- '" +
                            bench_dir().string() + "' mixamo:scheme=mixamo,verts=100000 > '" +
                            (bench_dir() / "blender.log").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "blender failed (scripts/setup installs it); see %s\n",
                   (bench_dir() / "blender.log").c_str());
      return std::nullopt;
    }
    std::ifstream in(character_path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    auto loaded = plimo::rig::rig_load_character(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), {});
    if (!loaded || !loaded->setup) return std::nullopt;
    return std::move(*loaded);
  }();
  return rig;
}

void BM_BuildSurfaces(benchmark::State& state) {
  if (!character()) {
    state.SkipWithError("no character");
    return;
  }
  const auto rig = plimo::rig::surface_rig_of(*character()->setup);
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto s = plimo::rig::rig_build_surfaces(character()->scene, rig, "", {}, {});
    if (!s) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    triangles = 0;
    for (const auto& m : s->meshes) triangles += m.triangles.size() / 3;
    benchmark::DoNotOptimize(s);
  }
  state.counters["triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_BuildSurfaces)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_AssimpTriangulateLimitWeights(benchmark::State& state) {
  if (!character()) {
    state.SkipWithError("no character");
    return;
  }
  for (auto _ : state) {
    Assimp::Importer importer;
    const aiScene* scene =
        importer.ReadFile(character_path().string(), aiProcess_Triangulate | aiProcess_LimitBoneWeights);
    if (scene == nullptr) {
      state.SkipWithError(importer.GetErrorString());
      return;
    }
    benchmark::DoNotOptimize(scene);
  }
}
BENCHMARK(BM_AssimpTriangulateLimitWeights)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("rig_build_surfaces vs assimp ReadFile (Triangulate, LimitBoneWeights)", "BM_BuildSurfaces",
                       "BM_AssimpTriangulateLimitWeights");
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
