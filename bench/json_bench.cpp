// Reading and writing a large scene document (64 actors with outputs and self-retarget blocks)
// with our JSON engine, side by side with nlohmann-json parsing and dumping the same text.
// Goal: our typed read is no slower than nlohmann's untyped parse. Also one very wide object at
// growing sizes, whose parse must grow about as nlohmann's does. The ratios are printed at the
// end (below 1.0: ours is faster).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/base/json_record.hpp"

namespace {

using namespace plimo::base;

// The order of the enumerators matters: kBackendNames holds the JSON spellings alone, so a name
// and its enumerator are paired by position. Insert, remove or reorder in both places together.
enum class Backend { Chingmu, Optitrack, Vicon, VmcIn, Rigwise };
constexpr std::string_view kBackendNames[] = {"chingmu", "optitrack", "vicon", "vmc_in", "rigwise"};
constexpr auto kBackend = json::enumeration<Backend>(kBackendNames);

struct OutputTarget {
  std::optional<std::string> host;
  std::uint16_t port = 0;
};
// A target without a host is written as an object holding just its port. make_scene gives every
// actor one target with a host and one without, so both shapes occur in the text.
constexpr auto kOutputTarget = json::record<OutputTarget>(
    "OutputTarget", json::field("host", &OutputTarget::host).omit_when(&json::is_none<std::string>),
    json::required("port", &OutputTarget::port));

struct BodySource {
  Backend backend = Backend::Chingmu;
  std::uint32_t id = 0;
  std::string name;
};
// Backend goes through the kBackend codec and so appears as a word, not a number. make_scene
// leaves the name empty, which drops that key from the text.
constexpr auto kBodySource = json::record<BodySource>(
    "BodySource", json::required("backend", &BodySource::backend, kBackend), json::required("id", &BodySource::id),
    json::field("name", &BodySource::name).omit_when(&json::is_empty_text));

struct RigwiseActor {
  std::uint32_t human = 0;
  std::string character;
  // An empty optional marks a role that is listed but has no node id, which differs from a role
  // missing from the map.
  std::map<std::string, std::optional<std::int64_t>> mapping;
  // Held as a generic JSON value, so even the typed read has to build an untyped tree for this
  // part of the document.
  json::Value controls;
};
constexpr auto kRigwise = json::record<RigwiseActor>(
    "RigwiseActor", json::field("human", &RigwiseActor::human), json::field("character", &RigwiseActor::character),
    json::field("mapping", &RigwiseActor::mapping), json::field("controls", &RigwiseActor::controls));

struct Actor {
  std::uint32_t id = 0;
  std::string name = "Actor";
  bool enabled = true;
  std::optional<BodySource> body;
  std::optional<std::uint32_t> face;
  std::optional<std::uint32_t> fingers;
  std::optional<std::uint32_t> fingers_left;
  std::optional<std::uint32_t> fingers_right;
  std::string finger_model;
  float finger_amplify = 1.0f;
  std::optional<float> thumb_amplify;
  float face_amplify = 1.0f;
  std::vector<OutputTarget> outputs = {OutputTarget{std::nullopt, 39539}};
  std::optional<RigwiseActor> rigwise;
};
// Built from the codecs above it: an optional body, a list of outputs and an optional rigwise
// block. As these are constexpr objects used by value or reference here, the inner records must be
// defined before this one.
constexpr auto kActor = json::record<Actor>(
    "Actor", json::field("id", &Actor::id), json::field("name", &Actor::name), json::field("enabled", &Actor::enabled),
    json::field("body", &Actor::body, json::optional(kBodySource)), json::field("face", &Actor::face),
    json::field("fingers", &Actor::fingers), json::field("fingers_left", &Actor::fingers_left),
    json::field("fingers_right", &Actor::fingers_right), json::field("finger_model", &Actor::finger_model),
    json::field("finger_amplify", &Actor::finger_amplify), json::field("thumb_amplify", &Actor::thumb_amplify),
    json::field("face_amplify", &Actor::face_amplify),
    json::field("outputs", &Actor::outputs, json::list(kOutputTarget)),
    json::field("rigwise", &Actor::rigwise, json::optional(kRigwise)));

struct Scene {
  std::uint32_t version = 1;
  std::string name = "Untitled";
  std::vector<Actor> actors;
};
constexpr auto kScene =
    json::record<Scene>("Scene", json::field("version", &Scene::version), json::field("name", &Scene::name),
                        json::field("actors", &Scene::actors, json::list(kActor)));

// A control tree of the size a self-retarget actor carries: nested objects of weights,
// switches and 3-vectors.
json::Value make_controls(int seed) {
  json::Object root;
  const char* groups[] = {"effectors", "cm", "human", "knees", "goldilocks"};
  // One counter drives the values and advances four times per item, so fields with different
  // moduli fall out of step and items differ. With seed 0 the first item gets enabled false (0 %
  // 3), weight 0.125 (1 % 9), offset x 0.02 (2 % 7) and stiffness 250 (1000 / (1 + 3)); the second
  // starts at n = 4. Five groups of eight items advance it by 160.
  int n = seed;
  for (const char* g : groups) {
    json::Object group;
    for (int i = 0; i < 8; ++i) {
      json::Object item;
      item.insert_or_assign("enabled", (n++ % 3) != 0);
      item.insert_or_assign("weight", 0.125 * (n++ % 9));
      item.insert_or_assign("offset", json::Array{json::Value(0.01 * (n++ % 7)), json::Value(-0.5), json::Value(1.25)});
      item.insert_or_assign("stiffness", 1000.0 / (1 + n++ % 11));
      group.insert_or_assign("item" + std::to_string(i), json::Value(std::move(item)));
    }
    root.insert_or_assign(g, json::Value(std::move(group)));
  }
  return json::Value(std::move(root));
}

// Builds the same scene on each call, with no randomness, so timings from separate runs concern
// the same document. Each actor carries 57 mapping entries (9 single roles and 24 sides, left and
// right) besides its control tree.
Scene make_scene() {
  const char* roles[] = {"Hips", "Spine", "Chest", "UpperChest", "Neck", "Head", "Jaw", "LeftEye", "RightEye"};
  const char* sides[] = {"Shoulder", "UpperArm", "LowerArm", "Hand",   "UpperLeg", "LowerLeg", "Foot",    "Toes",
                         "Thumb1",   "Thumb2",   "Thumb3",   "Index1", "Index2",   "Index3",   "Middle1", "Middle2",
                         "Middle3",  "Ring1",    "Ring2",    "Ring3",  "Little1",  "Little2",  "Little3", "ToeEnd"};
  Scene s;
  // The non-ASCII characters put multi-byte UTF-8 into the text, so the string paths of both
  // libraries meet more than plain ASCII.
  s.name = "Benchmark stage 무대";
  for (std::uint32_t i = 0; i < 64; ++i) {
    Actor a;
    a.id = i;
    a.name = "Performer " + std::to_string(i);
    a.body = BodySource{Backend::Rigwise, i, ""};
    a.face = i;
    a.finger_model = "glove_model_v2.json";
    a.finger_amplify = 0.8f + 0.01f * static_cast<float>(i);
    a.face_amplify = 1.1f;
    a.outputs = {OutputTarget{"192.168.0." + std::to_string(10 + i), 39539},
                 OutputTarget{std::nullopt, static_cast<std::uint16_t>(39540 + i)}};
    RigwiseActor r;
    r.human = i;
    // Every backslash here has to be escaped in JSON, so reading this string back takes unescaping
    // and not just a copy.
    r.character = "C:\\Users\\mocap\\Characters\\character_" + std::to_string(i) + ".fbx";
    // Ids start at a separate million per actor, so they do not overlap between actors: actor 0
    // begins at 1000000, actor 63 at 64000000.
    std::int64_t id = 1000000 * (i + 1);
    for (const char* role : roles) r.mapping[role] = id++;
    for (const char* side : sides) {
      r.mapping[std::string(side) + ".L"] = id++;
      // Gives the mapping some nulls. For actor 0 the nine roles use 1000000 to 1000008,
      // Shoulder.L takes 1000009, and Shoulder.R meets 1000010, a multiple of 5, so it is null;
      // UpperArm.R then gets 1000012. The id grows by 2 per side, so every fifth right side is
      // null, 5 of 24.
      r.mapping[std::string(side) + ".R"] = (id % 5 == 0) ? std::nullopt : std::optional<std::int64_t>(id);
      ++id;
    }
    r.controls = make_controls(static_cast<int>(i));
    a.rigwise = std::move(r);
    s.actors.push_back(std::move(a));
  }
  return s;
}

// The text is made on the first call and kept for the life of the process; the benchmarks share it
// by reference. main calls this before running them, which keeps the building of the scene out of
// the timings.
const std::string& scene_text() {
  static const std::string text = json::to_json_pretty(kScene, make_scene());
  return text;
}

void BM_OursTypedRead(benchmark::State& state) {
  const std::string& text = scene_text();
  for (auto _ : state) {
    // The result is destroyed at the end of the loop body, so the time covers freeing the scene as
    // well as reading it. The nlohmann loop pays for its own tree in the same way.
    auto scene = json::from_text(text, kScene);
    if (!scene) state.SkipWithError(scene.error().text().c_str());
    benchmark::DoNotOptimize(scene);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OursTypedRead);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = scene_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

// The like-for-like partner of BM_NlohmannParse: both turn text into a generic tree, without the
// mapping onto structs that BM_OursTypedRead adds.
void BM_OursValueParse(benchmark::State& state) {
  const std::string& text = scene_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OursValueParse);

void BM_OursTypedWritePretty(benchmark::State& state) {
  // The scene is read once before the loop, so the timing holds just the writing.
  Scene scene = *json::from_text(scene_text(), kScene);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::to_json_pretty(kScene, scene);
    // Throughput is based on the size of this writer's own output. If the two libraries lay out
    // the text differently, their bytes per second rest on different sizes; the time per iteration
    // is what compares the same document.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_OursTypedWritePretty);

void BM_NlohmannDumpPretty(benchmark::State& state) {
  auto j = nlohmann::json::parse(scene_text());
  std::size_t bytes = 0;
  for (auto _ : state) {
    // An indent of two spaces selects nlohmann's multi-line layout, the counterpart of the pretty
    // writer above.
    std::string out = j.dump(2);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDumpPretty);

void BM_OursTypedWriteCompact(benchmark::State& state) {
  Scene scene = *json::from_text(scene_text(), kScene);
  for (auto _ : state) {
    std::string out = json::to_json(kScene, scene);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OursTypedWriteCompact);

void BM_NlohmannDumpCompact(benchmark::State& state) {
  auto j = nlohmann::json::parse(scene_text());
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NlohmannDumpCompact);

// One object with n distinct keys: the parse time grows about linearly with n (a search per key
// would make it quadratic, minutes at 200,000 keys).
std::string wide_object(std::int64_t n) {
  std::string doc = "{";
  for (std::int64_t i = 0; i < n; ++i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Supplies the member that must follow the loop's last comma, which keeps the text valid JSON,
  // even for n = 0. Once n is above 5 it also repeats the key k5, so at the sizes run here the
  // parser must deal with one duplicate: n + 1 members, n different keys.
  doc += "\"k5\":-1}";
  return doc;
}

void BM_OursWideObjectParse(benchmark::State& state) {
  const std::string doc = wide_object(state.range(0));
  for (auto _ : state) {
    auto v = json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  // Hands n to the library, which needs it to fit the measured times to the linear curve asked for
  // at registration.
  state.SetComplexityN(state.range(0));
}
// Runs at 3125, 4096, 16384, 65536 and 200000: the two bounds plus the powers of 4 between them.
// The upper bound is part of the benchmark name that main looks up, so change both together.
BENCHMARK(BM_OursWideObjectParse)->RangeMultiplier(4)->Range(3125, 200000)->Complexity(benchmark::oN);

void BM_NlohmannWideObjectParse(benchmark::State& state) {
  const std::string doc = wide_object(state.range(0));
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NlohmannWideObjectParse)->RangeMultiplier(4)->Range(3125, 200000)->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("scene document: %zu bytes\n", scene_text().size());
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The strings must match the registered function names exactly, with our benchmark first and the
  // nlohmann one second, since a ratio below 1 is to mean that ours is faster.
  reporter.print_ratio("typed read vs nlohmann parse", "BM_OursTypedRead", "BM_NlohmannParse");
  reporter.print_ratio("value parse vs nlohmann parse", "BM_OursValueParse", "BM_NlohmannParse");
  reporter.print_ratio("pretty write vs nlohmann dump(2)", "BM_OursTypedWritePretty", "BM_NlohmannDumpPretty");
  reporter.print_ratio("compact write vs nlohmann dump()", "BM_OursTypedWriteCompact", "BM_NlohmannDumpCompact");
  reporter.print_ratio("200,000-key object parse vs nlohmann parse", "BM_OursWideObjectParse/200000",
                       "BM_NlohmannWideObjectParse/200000");
  benchmark::Shutdown();
  return 0;
}
