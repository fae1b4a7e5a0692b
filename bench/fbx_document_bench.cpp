// The editable FBX document on a Blender-made character (about 300k vertices, 60 bones, 52 shape
// keys, made at start by plimo-fbx/tests/tools/make_character.py): reading the document and
// writing it back unchanged, side by side with copying the file's bytes. Arrays stay encoded, so
// nothing is inflated or compressed on the way. Goal: read (sharing the file's bytes) and write
// within 2x of the copy. The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/core/recording/fbx/binary.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plimo::core;
using Bytes = std::vector<std::uint8_t>;

fs::path g_dir;
Bytes g_file;
std::shared_ptr<const Bytes> g_shared;

bool make_character() {
  char tmpl[] = "/tmp/plimo-fbxdoc-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g_dir = tmpl;
  const std::string cmd =
      "blender -b --factory-startup --python '" PLIMO_SOURCE_DIR "/plimo-fbx/tests/tools/make_character.py' -- '" +
      g_dir.string() + "' character:verts=300000,bones=60,shapes=52 >'" + g_dir.string() + "/blender.log' 2>&1";
  std::fprintf(stderr, "making the character with Blender...\n");
  const int status = std::system(cmd.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "blender failed (is it installed? scripts/setup installs it); see %s/blender.log\n",
                 g_dir.c_str());
    return false;
  }
  std::ifstream in(g_dir / "character.fbx", std::ios::binary);
  g_file.assign(std::istreambuf_iterator<char>(in), {});
  return !g_file.empty();
}

void count_arrays(const std::vector<FbxDocNode>& nodes, std::size_t& arrays, std::size_t& zipped) {
  for (const FbxDocNode& n : nodes) {
    for (const FbxDocValue& v : n.properties) {
      if (const auto* a = std::get_if<FbxArray>(&v)) {
        ++arrays;
        zipped += a->encoding == 1;
      }
    }
    count_arrays(n.children, arrays, zipped);
  }
}

void BM_CopyFileBytes(benchmark::State& state) {
  for (auto _ : state) {
    Bytes copy(g_file.begin(), g_file.end());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_file.size()));
}
BENCHMARK(BM_CopyFileBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file's bytes are shared with the document, as the export hands over the file it read.
void BM_ReadWriteDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = fbx_read_file(g_shared);
    auto out = fbx_write_file(*doc);
    benchmark::DoNotOptimize(out->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_file.size()));
}
BENCHMARK(BM_ReadWriteDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader copies the caller's bytes first.
void BM_ReadWriteDocumentCopied(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = fbx_read_file(std::span<const std::uint8_t>(g_file));
    auto out = fbx_write_file(*doc);
    benchmark::DoNotOptimize(out->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_file.size()));
}
BENCHMARK(BM_ReadWriteDocumentCopied)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = fbx_read_file(g_shared);
    benchmark::DoNotOptimize(doc->nodes.data());
  }
}
BENCHMARK(BM_ReadDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteDocument(benchmark::State& state) {
  const FbxDoc doc = *fbx_read_file(g_shared);
  for (auto _ : state) {
    auto out = fbx_write_file(doc);
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_WriteDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!make_character()) return 1;
  g_shared = std::make_shared<const Bytes>(g_file);
  auto doc = fbx_read_file(g_shared);
  if (!doc) {
    std::fprintf(stderr, "the character does not read: %s\n", doc.error().c_str());
    return 1;
  }
  auto out = fbx_write_file(*doc);
  if (!out || *out != g_file) {
    std::fprintf(stderr, "the character is not written back byte for byte\n");
    return 1;
  }
  std::size_t arrays = 0, zipped = 0;
  count_arrays(doc->nodes, arrays, zipped);
  std::printf("character: %zu bytes, %zu arrays (%zu compressed)\n", g_file.size(), arrays, zipped);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("read+write document / copy bytes", "BM_ReadWriteDocument", "BM_CopyFileBytes");
  reporter.print_ratio("read+write, bytes copied first / copy bytes", "BM_ReadWriteDocumentCopied", "BM_CopyFileBytes");
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
