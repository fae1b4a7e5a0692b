// Rigwise mesh preparation on a Blender-made character of about 200,000 triangles
// (plimo-rigwise/tests/tools/make-rigwise.py, made when the benchmark starts):
// - a skinned-surface cache hit (read, typed parse, invariant checks, contact meshes) and its parse
//   alone, side by side with nlohmann-json parsing the same file. Goals: parse at most 1.0x,
//   whole hit at most 2.5x;
// - the limb proxy check with the process allowed 6 CPUs against 1 CPU. Goal: at least 4x
//   faster (needs a machine with 6 CPUs to mean anything).
// The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bench_ratio.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/platform/files.hpp"
#include "plimo/rigwise/character.hpp"
#include "plimo/rigwise/mesh_setup.hpp"
#include "plimo/rigwise/surface_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plimo;

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/plimo-rigwise-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

struct Prepared {
  std::shared_ptr<rigwise::CharacterModel> model;
  rig::SkinnedSurface full;
  fs::path cache_folder;
  fs::path cache_file;
};

// The surface as cached: the real proxy when the proxy builder can make one, else the full
// surfaces (then the cache is larger than a real one, and the hit ratio is an upper bound).
const std::optional<Prepared>& prepared() {
  static const std::optional<Prepared> p = []() -> std::optional<Prepared> {
    const std::string cmd =
        "blender -b --factory-startup --python '" PLIMO_SOURCE_DIR "/plimo-rigwise/tests/tools/make-rigwise.py' -- '" +
        bench_dir().string() + "' large:verts=100000 > '" + (bench_dir() / "blender.log").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "blender failed (scripts/setup installs it); see %s\n",
                   (bench_dir() / "blender.log").c_str());
      return std::nullopt;
    }
    auto model = rigwise::character_load(bench_dir() / "large.fbx", {});
    if (!model || !(*model)->setup) {
      std::fprintf(stderr, "the character does not load: %s\n", model ? "no rig setup" : model.error().c_str());
      return std::nullopt;
    }
    Prepared out;
    out.model = *model;
    std::ifstream in(bench_dir() / "large.fbx", std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    auto scene = fbx::fbx_load_scene({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    auto full = rig::rig_build_surfaces(*scene, rig::surface_rig_of(*out.model->setup), out.model->sha256, {}, {});
    if (!full) return std::nullopt;
    out.full = std::move(*full);
    out.cache_folder = bench_dir() / "rigwise";
    out.cache_file = out.cache_folder / rigwise::surface_cache_file_name(rigwise::surface_cache_key(
                                            out.model->sha256, out.model->setup->role_bones));
    auto built = rigwise::surface_cache_load_or_build(*out.model, out.cache_folder);
    if (!built) {
      std::fprintf(stderr, "no proxy (%s): the full surfaces are cached instead\n", built.error().c_str());
      fs::create_directories(out.cache_folder);
      std::ofstream(out.cache_file, std::ios::binary) << rigwise::skinned_surface_to_json(out.full);
    }
    return out;
  }();
  return p;
}

std::string read_cache() {
  auto text = platform::read_regular_file(prepared()->cache_file, rigwise::kSurfaceCacheMaxBytes);
  return text ? std::move(*text) : std::string();
}

void BM_CacheHit(benchmark::State& state) {
  if (!prepared()) return state.SkipWithError("no character");
  for (auto _ : state) {
    auto mesh = rigwise::surface_cache_load_or_build(*prepared()->model, prepared()->cache_folder);
    if (!mesh) return state.SkipWithError(mesh.error().c_str());
    benchmark::DoNotOptimize(mesh);
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(prepared()->cache_file));
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_CacheParse(benchmark::State& state) {
  if (!prepared()) return state.SkipWithError("no character");
  for (auto _ : state) {
    auto surface = rigwise::skinned_surface_from_json(read_cache());
    if (!surface) return state.SkipWithError("the cache does not read");
    benchmark::DoNotOptimize(surface);
  }
}
BENCHMARK(BM_CacheParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_NlohmannParse(benchmark::State& state) {
  if (!prepared()) return state.SkipWithError("no character");
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(read_cache());
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The check of an unsimplified proxy (every triangle, both ways, five poses) with the process
// allowed the first `cpus` of its CPUs.
void BM_ProxyCheck(benchmark::State& state) {
  if (!prepared()) return state.SkipWithError("no character");
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof(all), &all);
  const int want = static_cast<int>(state.range(0));
  if (CPU_COUNT(&all) < want) return state.SkipWithError("fewer CPUs than asked for");
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < want; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &some);
      ++n;
    }
  }
  sched_setaffinity(0, sizeof(some), &some);
  const auto& full = prepared()->full;
  rig::ProxyBody proxy;
  proxy.surface = full;
  for (const auto& m : full.meshes) {
    rig::ProxyMeshRegions r;
    r.welded_triangle_regions.assign(m.triangles.size() / 3, rig::BodyRegion::Torso);
    r.proxy_triangle_regions = r.welded_triangle_regions;
    proxy.regions.push_back(r);
  }
  auto mesh = rigwise::surface_to_solver_mesh(full);
  if (!mesh) return state.SkipWithError(mesh.error().c_str());
  for (auto _ : state) {
    auto report = rigwise::proxy_check_run(full, *mesh, proxy, *prepared()->model->setup, rig::ProxyParams{});
    if (!report) return state.SkipWithError(report.error().c_str());
    benchmark::DoNotOptimize(report);
  }
  sched_setaffinity(0, sizeof(all), &all);
}
BENCHMARK(BM_ProxyCheck)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("surface cache parse / nlohmann-json", "BM_CacheParse", "BM_NlohmannParse");
  reporter.print_ratio("surface cache hit / nlohmann-json", "BM_CacheHit", "BM_NlohmannParse");
  reporter.print_ratio("proxy check 1 CPU / 6 CPUs", "BM_ProxyCheck/1/iterations:1/real_time",
                       "BM_ProxyCheck/6/iterations:1/real_time");
  benchmark::Shutdown();
  fs::remove_all(bench_dir());
  return 0;
}
