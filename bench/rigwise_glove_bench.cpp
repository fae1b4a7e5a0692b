// One glove frame to 8 self-retargeted actors (each with all 30 finger roles): the hub's glove
// routes turn it into 8 finger joint frames of their characters, beside the engine's own glove
// finger model applying the same built-in model 8 times. Goal: a ratio of at most 2.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "bench_ratio.hpp"
#include "plimo/base/channel.hpp"
#include "plimo/core/fingers.hpp"
#include "plimo/rig/fingers.hpp"
#include "plimo/rigwise/character.hpp"
#include "plimo/rigwise/glove_route.hpp"

namespace {

namespace rig = plimo::rig;
namespace rigwise = plimo::rigwise;
namespace core = plimo::core;
namespace events = plimo::core::events;

// Times two loops over the same glove input and prints the ratio of their times. character() gives
// each actor a model with seeded random rest rotations, and frame_values() makes the input. One
// loop pushes a frame through a GloveRouting and empties the channel behind it, the other calls
// the finger model kActors times. main runs both under one RatioReporter, which needs both results
// before it can print.
constexpr int kActors = 8;

std::shared_ptr<rigwise::CharacterModel> character(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n;
  auto m = std::make_shared<rigwise::CharacterModel>();
  // Must be set before the loop, which writes through finger_roles-> for each role.
  m->finger_roles = rig::FingerRoles{};
  std::int64_t id = 1;
  for (const std::string& role : rig::finger_role_names()) {
    rig::FingerRest rest;
    rest.role_name = role;
    const rig::Mat3 p = rigwise::glove_quat_matrix({n(rng), n(rng), n(rng), n(rng)});
    const rig::Mat3 f = rigwise::glove_quat_matrix({n(rng), n(rng), n(rng), n(rng)});
    for (std::size_t i = 0; i < 9; ++i) {
      rest.global_rotation[i] = static_cast<float>(p[i]);
      rest.parent_global_rotation[i] = static_cast<float>(f[i]);
    }
    rest.offset_from_parent = {0.02f, 0.001f, -0.003f};
    m->finger_setup.push_back(rest);
    // The same id goes into role_bones and finger_bones, so both name the same bone; ids count up
    // from 1 in the order of finger_role_names().
    m->finger_roles->role_bones[role] = id;
    m->finger_bones.push_back({"b" + std::to_string(id), role, id});
    ++id;
  }
  return m;
}

core::GloveValues frame_values(int i) {
  core::GloveValues v{};
  // The remainder runs from 0 to 10, so values stay between 0.5 and about 0.864. For i = 0 and k =
  // 4, 12 % 11 = 1 gives about 0.536. The pattern repeats every 11 frames.
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = 0.5f + 0.4f * static_cast<float>(((i + 3 * k) % 11)) / 11.0f;
  return v;
}

void BM_RigwiseGloveRoutes(benchmark::State& state) {
  rigwise::GloveRouting routing{std::filesystem::path("/nonexistent")};
  std::vector<std::shared_ptr<const rigwise::CharacterModel>> characters;
  std::vector<rigwise::GloveRouteSettings> settings;
  for (int a = 0; a < kActors; ++a) {
    characters.push_back(character(static_cast<std::uint32_t>(a + 1)));
    settings.push_back({static_cast<std::uint32_t>(a + 1), "", 7, 7, 1.0f, 1.0f});
  }
  // Actor ids start at 1 and the vector at 0, hence id - 1.
  routing.apply(settings, [&](std::uint32_t id) { return characters[id - 1]; });
  auto [tx, rx] = plimo::base::channel_bounded<events::SourceEvent>(4096);
  const auto now = std::chrono::steady_clock::now();
  int i = 0;
  for (auto _ : state) {
    // The 7 matches the two 7s in each actor's settings. The second argument alternates between 1
    // and 2 with the parity of i, as the hand does in BM_EngineFingerModel.
    routing.push(7, static_cast<std::uint8_t>(1 + (i & 1)), frame_values(i), now, tx);
    ++i;
    while (auto e = rx.try_recv()) benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_RigwiseGloveRoutes);

void BM_EngineFingerModel(benchmark::State& state) {
  const auto model = core::finger_model_parse("builtin", rigwise::glove_builtin_model_text());
  if (!model) {
    state.SkipWithError(model.error().text().c_str());
    return;
  }
  std::array<plimo::vmc::BonePose, core::kFingerJointCount> out{};
  int i = 0;
  for (auto _ : state) {
    // Built once per frame, outside the actor loop, because the routes benchmark also builds it
    // once per push.
    const core::GloveValues v = frame_values(i);
    const core::Hand hand = (i & 1) ? core::Hand::Right : core::Hand::Left;
    ++i;
    for (int a = 0; a < kActors; ++a) {
      benchmark::DoNotOptimize(core::finger_joint_rotation(*model, hand, v, out));
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_EngineFingerModel);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("one glove frame, %d actors\n", kActors);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must equal the functions registered with BENCHMARK.
  reporter.print_ratio("glove routes vs engine finger model", "BM_RigwiseGloveRoutes", "BM_EngineFingerModel");
  benchmark::Shutdown();
  return 0;
}
