// Loading a character FBX: fbx_load_scene on a Blender-made character (about 300k vertices, 60
// bones, 52 shape keys), side by side with zlib inflating the same file's compressed arrays alone.
// Goal: the load within 1.3x of the inflating. The ratio is printed at the end.
// Blender makes the character when the benchmark starts (tests/tools/make_character.py of
// plimo-fbx); nothing large is kept in the repository.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/fbx/scene.hpp"

namespace {

namespace fs = std::filesystem;

// The directory is made on the first call and the same path is returned from then on, so the
// Blender output, its log and the cleanup in main all meet in one place.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/plimo-fbx-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

// The character's bytes, made by Blender on first use; empty when Blender failed.
const std::string& character() {
  static const std::string bytes = [] {
    const std::string cmd = "blender -b --factory-startup --python '" PLIMO_SOURCE_DIR
                            "/plimo-fbx/tests/tools/make_character.py' -- '" +
                            bench_dir().string() + "' big:verts=300000,bones=60,shapes=52 > '" +
                            (bench_dir() / "blender.log").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "blender failed; see %s\n", (bench_dir() / "blender.log").c_str());
      return std::string();
    }
    // The stem big comes from the text before the colon in the script's argument, so the two
    // change together. A file that does not open also yields an empty string, which both
    // benchmarks test for.
    std::ifstream in(bench_dir() / "big.fbx", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

// A view into the static string of character(), which lives until the program exits, so spans and
// offsets into it stay valid across benchmarks.
std::span<const std::uint8_t> character_span() {
  const std::string& b = character();
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// Where the file's compressed arrays lie, found by walking its records.
struct Stream {
  std::size_t offset;
  std::uint32_t length;
  std::size_t inflated;
};

// Copies instead of casting the pointer because record fields lie at arbitrary, often unaligned
// offsets. The bytes are taken in the host's order, and FBX stores little-endian.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads one record at pos, notes its compressed arrays, then recurses into its children until pos
// reaches the record's end offset, which counts from the start of the file. Every property has to
// be stepped over by its exact size, or all later reads are misplaced.
void walk(std::span<const std::uint8_t> f, std::size_t& pos, bool wide, std::vector<Stream>& out) {
  const std::uint64_t end = wide ? load<std::uint64_t>(&f[pos]) : load<std::uint32_t>(&f[pos]);
  const std::uint64_t props = wide ? load<std::uint64_t>(&f[pos + 8]) : load<std::uint32_t>(&f[pos + 4]);
  pos += wide ? 24 : 12;
  // Skips the length byte and the name: a name of 7 characters moves pos by 8.
  pos += 1 + f[pos];
  // A zero end offset marks the null record that closes a list of children; pos is already past
  // it, so the parent's loop goes on correctly.
  if (end == 0) return;
  for (std::uint64_t i = 0; i < props; ++i) {
    const char code = static_cast<char>(f[pos++]);
    switch (code) {
      case 'C':
        pos += 1;
        break;
      case 'Y':
        pos += 2;
        break;
      case 'I':
      case 'F':
        pos += 4;
        break;
      case 'L':
      case 'D':
        pos += 8;
        break;
      case 'S':
      case 'R':
        pos += 4 + load<std::uint32_t>(&f[pos]);
        break;
      default: {
        const std::size_t size = code == 'd' || code == 'l' ? 8 : code == 'i' || code == 'f' ? 4 : 1;
        const auto count = load<std::uint32_t>(&f[pos]);
        const auto encoding = load<std::uint32_t>(&f[pos + 4]);
        const auto length = load<std::uint32_t>(&f[pos + 8]);
        pos += 12;
        if (encoding != 0) {
          // The inflated size is worked out from the element count: 900 elements of type 'd' give
          // 7200 bytes. In the file the array takes up length bytes, while an uncompressed one
          // takes up count * size.
          out.push_back({pos, length, count * size});
          pos += length;
        } else {
          pos += count * size;
        }
      }
    }
  }
  while (pos < end) walk(f, pos, wide, out);
}

const std::vector<Stream>& streams() {
  static const std::vector<Stream> s = [] {
    std::vector<Stream> out;
    const auto f = character_span();
    if (f.size() < 27) return out;
    // From version 7500 on, the three leading record fields are 64-bit, so they take 24 bytes
    // instead of 12.
    const bool wide = load<std::uint32_t>(&f[23]) >= 7500;
    std::size_t pos = 27;
    while (f.size() - pos > 176 && load<std::uint32_t>(&f[pos]) != 0) walk(f, pos, wide, out);
    return out;
  }();
  return s;
}

void BM_LoadScene(benchmark::State& state) {
  if (character().empty()) {
    state.SkipWithError("no character");
    return;
  }
  std::size_t vertices = 0;
  for (auto _ : state) {
    auto scene = plimo::fbx::fbx_load_scene(character_span());
    if (!scene) {
      state.SkipWithError(scene.error().text().c_str());
      return;
    }
    // Reset on each pass so the counter shows one scene's vertices, not the sum over ten
    // iterations.
    vertices = 0;
    for (const auto& m : scene->meshes) vertices += m.vertices.size() / 3;
    benchmark::DoNotOptimize(scene);
  }
  state.counters["vertices"] = static_cast<double>(vertices);
  state.counters["MB"] = static_cast<double>(character().size()) / 1e6;
}
BENCHMARK(BM_LoadScene)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Every compressed array inflated into a buffer of its own, as a reader has to keep them.
void BM_InflateArrays(benchmark::State& state) {
  if (character().empty()) {
    state.SkipWithError("no character");
    return;
  }
  const auto f = character_span();
  for (auto _ : state) {
    for (const Stream& s : streams()) {
      std::vector<std::uint8_t> out(s.inflated);
      // On input len is the room in the buffer, so an array that inflates to more than its
      // computed size fails here.
      uLongf len = static_cast<uLongf>(out.size());
      if (uncompress(out.data(), &len, f.data() + s.offset, s.length) != Z_OK) {
        state.SkipWithError("inflate failed");
        return;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["arrays"] = static_cast<double>(streams().size());
}
BENCHMARK(BM_InflateArrays)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Comes before anything calls character(), so a mistyped flag ends the program without starting
  // Blender.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The suffixes come from Iterations(10) and UseRealTime() at registration; change them there and
  // here together.
  reporter.print_ratio("fbx_load_scene vs inflating its arrays", "BM_LoadScene/iterations:10/real_time",
                       "BM_InflateArrays/iterations:10/real_time");
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
