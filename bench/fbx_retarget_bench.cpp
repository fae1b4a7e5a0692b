// Take export onto a character FBX: a 10-minute 120 Hz take (72000 frames of the 21 bones of a
// Blender character and 3 expressions) onto that character of about 50 MB (made at start by
// plimo-core/tests/tools/fbx_retarget_blender.py), from the take file to the FBX file, beside the
// outside reference: zlib level 1 on the curve payload (every curve's key times and values, each
// compressed on its own) plus copying the character file. And the heap the export needs at its
// peak beside the character file and the decoded take.
// Goals: the export within 2x of the reference; a peak below 2x the file plus 3x the decoded take,
// so no mesh array is inflated on the way.
//
// Memory: every byte operator new hands out and gives back is counted (the usable size of each
// block) with its high-water mark; the export's peak is that mark during the export less what was
// live before it. zlib's own state comes from malloc and is not counted.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "peak_heap.hpp"
#include "plimo/core/recording/fbx/binary.hpp"
#include "plimo/core/recording/fbx/retarget.hpp"
#include "plimo/core/recording/fbx/take_export.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/vmc/bones.hpp"

using peak_heap::g_live;
using peak_heap::g_peak;

namespace {

namespace fs = std::filesystem;
using namespace plimo::core;

constexpr int kFrames = 10 * 60 * 120;
const std::vector<std::string> kShapes = {"jawOpen", "eyeBlinkLeft", "mouthSmileRight"};

fs::path g_dir;
std::size_t g_bones = 0;
std::size_t g_decoded = 0;
long long g_export_peak = 0;
std::uint64_t g_payload = 0;

fs::path character() { return g_dir / "apply.fbx"; }
fs::path take_path() { return g_dir / "Take01.ptk"; }

FbxQuat mul(const FbxQuat& a, const FbxQuat& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// The character from Blender, and a take recorded on its rig: each bone swinging about its rest
// rotation, the hips walking, the expressions moving.
bool prepare() {
  char tmpl[] = "/tmp/plimo-fbx-retarget-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g_dir = tmpl;
  const std::string cmd = "blender -b --factory-startup --python '" PLIMO_SOURCE_DIR
                          "/plimo-core/tests/tools/fbx_retarget_blender.py' -- '" +
                          g_dir.string() + "' make verts=2000000 >'" + g_dir.string() + "/blender.log' 2>&1";
  std::fprintf(stderr, "making the character with Blender...\n");
  const int status = std::system(cmd.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "blender failed (is it installed? scripts/setup installs it); see %s/blender.log\n",
                 g_dir.c_str());
    return false;
  }
  std::ifstream in(character(), std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto doc = fbx_read_file(bytes);
  if (!doc) return false;
  const FbxDocIndex index = fbx_doc_index_build(*doc);
  const double u = fbx_doc_unit_scale_factor(index).value_or(1);
  std::vector<const FbxDocObject*> bones;
  for (const auto& [id, o] : index.objects) {
    if (o.type_name == "Model" && o.class_name == "LimbNode" && plimo::vmc::human_bone_from_name(o.name))
      bones.push_back(&o);
  }
  std::sort(bones.begin(), bones.end(), [&](const FbxDocObject* a, const FbxDocObject* b) {
    return std::pair(index.model_depth(a->id), a->id) < std::pair(index.model_depth(b->id), b->id);
  });
  g_bones = bones.size();
  FbxQuat g{0, 0, 0, 1};
  for (auto a = index.model_parent(bones[0]->id); a; a = index.model_parent(*a))
    g = mul(euler_xyz_to_quat(fbx_doc_prop_vec3(*index.object(*a)->node, "Lcl Rotation", {0, 0, 0})), g);
  PtkHeader h;
  h.fps = 120.0;
  for (const FbxDocObject* b : bones) h.tracks.boneNames.push_back(b->name);
  h.tracks.blendshapeNames = kShapes;
  h.performerId = 1;
  h.recordedAt = "2026-01-01T00:00:00Z";
  auto w = ptk_writer_open(take_path(), h);
  if (!w) return false;
  std::vector<float> body(7 * bones.size()), shapes(kShapes.size());
  for (int i = 0; i < kFrames; ++i) {
    const double t = i / 120.0;
    for (std::size_t b = 0; b < bones.size(); ++b) {
      const FbxDocNode& n = *bones[b]->node;
      FbxVec3 p = fbx_doc_prop_vec3(n, "Lcl Translation", {0, 0, 0});
      for (double& c : p) c *= u;
      const double a = 0.4 * std::sin(t + 0.3 * static_cast<double>(b));
      FbxQuat q = mul(euler_xyz_to_quat(fbx_doc_prop_vec3(n, "Lcl Rotation", {0, 0, 0})),
                      {std::sin(a / 2) * 0.6, std::sin(a / 2) * 0.8, 0, std::cos(a / 2)});
      if (b == 0) {
        p[0] += 50 * std::sin(t * 0.5);
        const FbxQuat r = mul(mul(g, {p[0], p[1], p[2], 0}), {-g[0], -g[1], -g[2], g[3]});
        p = {r[0], r[1], r[2]};
        q = mul(g, q);
      }
      float* v = &body[7 * b];
      v[0] = static_cast<float>(p[0] / 100);
      v[1] = static_cast<float>(p[1] / 100);
      v[2] = static_cast<float>(-p[2] / 100);
      v[3] = static_cast<float>(-q[0]);
      v[4] = static_cast<float>(-q[1]);
      v[5] = static_cast<float>(q[2]);
      v[6] = static_cast<float>(q[3]);
    }
    for (std::size_t s = 0; s < shapes.size(); ++s)
      shapes[s] = static_cast<float>(0.5 + 0.5 * std::sin(t * 3 + static_cast<double>(s)));
    (void)ptk_writer_write_frame(*w, i * (1000.0 / 120.0), FLAG_BODY | FLAG_BLENDSHAPES, body, shapes, {}, {});
  }
  return ptk_writer_finish(std::move(*w)).has_value();
}

template <class F>
long long peak_of(F&& f) {
  const long long before = g_live.load();
  g_peak.store(before);
  f();
  return g_peak.load() - before;
}

void BM_FbxRetarget(benchmark::State& state) {
  const fs::path out = g_dir / "Take01_retargeted.fbx";
  for (auto _ : state) {
    g_export_peak = std::max(g_export_peak, peak_of([&] {
                               auto r = fbx_export_take(take_path(), {std::nullopt, character()}, out);
                               if (!r) state.SkipWithError(fbx_export_error_text(r.error()).c_str());
                             }));
  }
}
BENCHMARK(BM_FbxRetarget)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// zlib level 1 over the export's curve payload (6 curves per bone, 4 DeformPercent curves: the
// jaw on two meshes) and a copy of the character file.
void BM_Zlib1PayloadAndCopy(benchmark::State& state) {
  auto take = ptk_load(take_path());
  if (!take) {
    state.SkipWithError(take.error().text().c_str());
    return;
  }
  g_decoded = take->values.capacity() * sizeof(float) + take->frames.capacity() * sizeof(PtkFrameEntry);
  const std::size_t stride = take->values.size() / kFrames;
  std::vector<std::int64_t> times(kFrames);
  for (int i = 0; i < kFrames; ++i) times[static_cast<std::size_t>(i)] = std::llround(i / 120.0 * kFbxTicksPerSecond);
  std::vector<float> values(kFrames);
  std::vector<Bytef> packed(compressBound(times.size() * sizeof(std::int64_t)));
  for (auto _ : state) {
    std::uint64_t payload = 0;
    for (std::size_t curve = 0; curve < 6 * g_bones + 4; ++curve) {
      for (int i = 0; i < kFrames; ++i)
        values[static_cast<std::size_t>(i)] = take->values[static_cast<std::size_t>(i) * stride + curve % stride];
      for (const auto& [data, size] : {std::pair{reinterpret_cast<const Bytef*>(times.data()), times.size() * 8},
                                       std::pair{reinterpret_cast<const Bytef*>(values.data()), values.size() * 4}}) {
        uLongf len = packed.size();
        if (compress2(packed.data(), &len, data, size, 1) != Z_OK) state.SkipWithError("zlib failed");
        payload += size;
        benchmark::DoNotOptimize(packed.data());
      }
    }
    g_payload = payload;
    fs::copy_file(character(), g_dir / "copy.fbx", fs::copy_options::overwrite_existing);
  }
}
BENCHMARK(BM_Zlib1PayloadAndCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!prepare()) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio(
      "FBX character export (load included) vs zlib level 1 on its curve payload + file copy (goal <= 2)",
      "BM_FbxRetarget/iterations:3/real_time", "BM_Zlib1PayloadAndCopy/iterations:3/real_time");
  const double mb = 1024.0 * 1024.0;
  std::error_code ec;
  const double file = static_cast<double>(fs::file_size(character(), ec));
  std::printf("character file: %.1f MiB, %zu bones\n", file / mb, g_bones);
  if (g_payload > 0) std::printf("curve payload: %.1f MiB\n", static_cast<double>(g_payload) / mb);
  if (g_decoded > 0 && g_export_peak > 0) {
    const double limit = 2 * file + 3 * static_cast<double>(g_decoded);
    std::printf("decoded take: %.1f MiB\n", static_cast<double>(g_decoded) / mb);
    std::printf(
        "peak heap FBX character export, load included: %.1f MiB = %.3fx (2x the file + 3x the decoded "
        "take) (goal <= 1)\n",
        g_export_peak / mb, static_cast<double>(g_export_peak) / limit);
  }
  fs::remove_all(g_dir, ec);
  benchmark::Shutdown();
  return 0;
}
