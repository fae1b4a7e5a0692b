// The proxy body: rig_build_proxy (weld, regions, patches, one simplification per patch) on a
// Blender-made mixamo character of about 100,000 triangles and on a mesh of 50,000 separate
// quads (hair cards: 50,000 patches), each against npm meshoptimizer 1.3.0 simplifying the same
// welded mesh whole in one simplifyWithAttributes call with the same options (LockBorder,
// Sparse, ErrorAbsolute, RegularizeLight; ratio 0.12; four skin slots of weight, weighted
// bone-local x, y, z per vertex with weights 25, 1, 1, 1; the limit of the body's least demanding
// region), timed by node itself in the same run. Goal: both ratios at most 3.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "bench_ratio.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/rig/character.hpp"
#include "plimo/rig/proxy.hpp"
#include "plimo/rig/surface.hpp"

namespace {

namespace fs = std::filesystem;
using plimo::rig::SkinnedSurface;

// Compares the proxy build with meshoptimizer on two surfaces, a Blender character and a grid of
// loose quads, each made once and shared by both sides. The proxy side is timed here in the usual
// loop. The other side is welded, written as JSON and simplified by a node process, whose own
// millisecond figure is then reported as the benchmark's time. Both sides exchange files through
// one temporary folder, created on first use and removed by main after the ratios are printed.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/plimo-proxy-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

// The character's surfaces, made by Blender on first use; none when Blender or the load failed.
const std::optional<SkinnedSurface>& character() {
  // The result is kept even when it is empty, so a failed Blender run is not tried again by the
  // second character benchmark.
  static const std::optional<SkinnedSurface> surface = []() -> std::optional<SkinnedSurface> {
    const std::string cmd = "blender -b --factory-startup --python '" PLIMO_SOURCE_DIR
                            "/plimo-rig/tests/tools/make-characters.py' -- '" +
                            bench_dir().string() + "' mixamo:scheme=mixamo,verts=50000 > '" +
                            (bench_dir() / "blender.log").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "blender failed (scripts/setup installs it); see %s\n",
                   (bench_dir() / "blender.log").c_str());
      return std::nullopt;
    }
    std::ifstream in(bench_dir() / "mixamo.fbx", std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    auto loaded = plimo::rig::rig_load_character(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), {});
    if (!loaded || !loaded->setup) return std::nullopt;
    auto s = plimo::rig::rig_build_surfaces(loaded->scene, plimo::rig::surface_rig_of(*loaded->setup), "", {}, {});
    if (!s) return std::nullopt;
    return std::move(*s);
  }();
  return surface;
}

// 50,000 quads of four vertices each, apart from one another, one bone each.
const SkinnedSurface& cards() {
  static const SkinnedSurface surface = [] {
    SkinnedSurface s;
    s.roles = {"Hips", "Spine", "Chest", "Neck", "Head"};
    plimo::rig::SurfaceMesh m;
    m.node_id = "1";
    m.name = "Hair";
    for (std::uint32_t q = 0; q < 50000; ++q) {
      // Lays the quads out in 200 rows of 250: quad 251 sits at (1, 1). Each is 0.5 wide on a
      // spacing of 1, so neighbours share no position that welding could merge.
      const double x = q % 250, y = q / 250;
      const auto base = std::uint32_t(m.vertices.size());
      for (auto [dx, dy] : {std::pair{0.0, 0.0}, {0.5, 0.0}, {0.5, 0.5}, {0.0, 0.5}}) {
        plimo::rig::SurfaceVertex v;
        // Works out to the vertex's own index in the mesh: the corners of quad 1 get 4 to 7.
        v.source_vertex = base + std::uint32_t(m.vertices.size() - base);
        v.rest_cm = {x + dx, y + dy, 0};
        // One bone at full weight, with the local position equal to the rest position. The modulo
        // keeps the index within the five roles above.
        v.influences = {{std::int32_t(q % 5), 1.0, {x + dx, y + dy, 0}}};
        m.vertices.push_back(std::move(v));
      }
      // Two triangles share the diagonal from base to base + 2, so each card is one connected
      // piece.
      m.triangles.insert(m.triangles.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
    }
    s.meshes.push_back(std::move(m));
    return s;
  }();
  return surface;
}

// Milliseconds of one whole-mesh simplifyWithAttributes call per mesh of the surface, as node
// measures them; 0 when node or npm meshoptimizer is missing.
double meshoptimizer_ms(const SkinnedSurface& s, const char* tag) {
  const plimo::rig::ProxyParams params;
  std::string json;
  {
    plimo::base::json::Writer w(json);
    w.begin_object();
    w.key("meshes");
    w.begin_array();
    for (const auto& mesh : s.meshes) {
      // Welds before writing, so node receives a joined mesh and the weld itself is not part of
      // its time.
      const auto welded = plimo::rig::proxy_weld_mesh(mesh);
      w.begin_object();
      w.key("indices");
      w.begin_array();
      for (auto c : welded.indices) w.u64(c);
      w.end_array();
      w.key("positions");
      w.begin_array();
      for (const auto& v : welded.vertices)
        for (double x : v.rest_cm) w.f64(float(x));
      w.end_array();
      w.key("attributes");
      w.begin_array();
      for (const auto& v : welded.vertices)
        for (std::size_t k = 0; k < 4; ++k) {
          const auto* f = k < v.influences.size() ? &v.influences[k] : nullptr;
          const double wt = f ? f->weight : 0;
          w.f64(wt);
          for (int a = 0; a < 3; ++a) w.f64(f ? wt * f->local_cm[a] : 0);
        }
      w.end_array();
      w.key("weights");
      w.begin_array();
      // One weight for each of the 16 attributes, in the same order as above; a change to either
      // loop needs the same change in the other.
      for (int k = 0; k < 4; ++k) {
        w.f64(params.attribute_weight);
        for (int a = 0; a < 3; ++a) w.f64(1.0);
      }
      w.end_array();
      w.key("locks");
      w.begin_array();
      for (std::size_t v = 0; v < welded.vertices.size(); ++v) w.u64(0);
      w.end_array();
      w.key("target");
      // The target counts indices, so the triangle count is scaled, cut to a whole number and
      // multiplied by 3. At a ratio of 0.12, 99 triangles give 11.88, then 11, then 33 indices.
      // Very small meshes are held at one triangle.
      w.u64(std::max<std::size_t>(3, std::size_t(double(welded.indices.size() / 3) * params.triangle_ratio) * 3));
      w.key("error");
      w.f64(params.region_tolerance[0]);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  const fs::path in = bench_dir() / (std::string(tag) + ".json");
  // The temporary stream closes at the end of this statement, so the file is complete before node
  // opens it.
  std::ofstream(in, std::ios::binary) << json;
  const fs::path out = bench_dir() / (std::string(tag) + "-ms.json");
  const std::string cmd = "node '" PLIMO_SOURCE_DIR "/tests/node/meshopt-simplify.mjs' --time 5 '" + in.string() +
                          "' > '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return 0;
  std::ifstream result(out);
  const std::string text(std::istreambuf_iterator<char>(result), {});
  auto doc = plimo::base::json::parse(text);
  // A reply that does not parse or has no "ms" gives 0, the same as a failed command, and
  // meshopt_loop turns that into a skip.
  if (!doc || !doc->if_object() || !doc->if_object()->find("ms")) return 0;
  return doc->if_object()->find("ms")->as_f64();
}

void proxy_loop(benchmark::State& state, const SkinnedSurface& s) {
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto body = plimo::rig::rig_build_proxy(s, {}, {});
    if (!body) {
      state.SkipWithError(body.error().c_str());
      return;
    }
    // Reset for each build, so the counter shows the size of the last proxy and not a sum over
    // iterations.
    triangles = 0;
    for (const auto& m : body->surface.meshes) triangles += m.triangles.size() / 3;
    benchmark::DoNotOptimize(body);
  }
  state.counters["proxy_triangles"] = static_cast<double>(triangles);
}

void meshopt_loop(benchmark::State& state, const SkinnedSurface& s, const char* tag) {
  // Node runs once, before the loop; the iteration only hands over the measured time, in seconds,
  // so 250 ms becomes 0.25.
  const double ms = meshoptimizer_ms(s, tag);
  if (ms <= 0) {
    state.SkipWithError("node with npm meshoptimizer is needed (scripts/setup installs tests/node)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(ms / 1000.0);
}

void BM_ProxyCharacter(benchmark::State& state) {
  // The first call may run Blender and load the character; this happens before the timed loop
  // starts.
  if (!character()) {
    state.SkipWithError("no character");
    return;
  }
  proxy_loop(state, *character());
}
BENCHMARK(BM_ProxyCharacter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_MeshoptCharacter(benchmark::State& state) {
  if (!character()) {
    state.SkipWithError("no character");
    return;
  }
  meshopt_loop(state, *character(), "character");
}
// Manual time makes the library take the value from SetIterationTime. One iteration is enough, as
// more would repeat the same figure.
BENCHMARK(BM_MeshoptCharacter)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_ProxyCards(benchmark::State& state) { proxy_loop(state, cards()); }
BENCHMARK(BM_ProxyCards)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_MeshoptCards(benchmark::State& state) { meshopt_loop(state, cards(), "cards"); }
BENCHMARK(BM_MeshoptCards)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Leaves before any benchmark has created the temporary folder, so there is nothing to remove.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names are lookup keys and must match the registered benchmark functions.
  reporter.print_ratio("rig_build_proxy vs meshoptimizer, 100k-triangle character", "BM_ProxyCharacter",
                       "BM_MeshoptCharacter");
  reporter.print_ratio("rig_build_proxy vs meshoptimizer, 50k separate quads", "BM_ProxyCards", "BM_MeshoptCards");
  std::error_code ec;
  // Comes after the runs, which read and write files there. The error_code overload keeps a failed
  // removal from throwing.
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
