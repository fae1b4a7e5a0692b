#pragma once
// Replays body-23 capture frames through the native solver's shared library: N actors, each an
// instance of its own on a thread of its own, submit their frames to one worker pool at a set
// rate, the way the runtime's actors do.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/platform/dynlib.hpp"
#include "plimo_solver.h"

namespace plimo::tools::replay {

// The entries of the shared library that a replay calls.
struct SolverLibrary {
  platform::DynLib lib;
  uint32_t (*create)(const SolverConfig*, NativeSolver**) = nullptr;
  void (*destroy)(NativeSolver*) = nullptr;
  uint32_t (*process_basic)(NativeSolver*, const SolverFrame*, const HumanParams*, SolverOutput*) = nullptr;
  uint32_t (*scheduler_create)(uint32_t, uint32_t, NativeScheduler**) = nullptr;
  uint32_t (*scheduler_submit)(NativeScheduler*, NativeSolver*, uint64_t, const double*, const double*, const int32_t*,
                               uint32_t, double, double, SolverOutput*, SchedulerTiming*) = nullptr;
  uint32_t (*set_params)(NativeSolver*, double, double, double, double) = nullptr;
  uint32_t (*set_goldilocks)(NativeSolver*, const GoldilocksBlock*) = nullptr;
  uint32_t (*set_partner_distances)(NativeSolver*, const double*) = nullptr;
  uint32_t (*read_goldilocks_state)(NativeSolver*, GoldilocksRelationState*) = nullptr;
  uint32_t (*mesh_create)(const MeshDesc*, SolverMesh**) = nullptr;
  void (*mesh_free)(SolverMesh*) = nullptr;
  uint32_t (*set_meshes)(NativeSolver*, const SolverMesh*, const SolverMesh*, uint32_t, const uint32_t*, uint32_t,
                         const uint32_t*, uint32_t) = nullptr;
  uint32_t (*enable_feature)(NativeSolver*, uint32_t) = nullptr;
  // The library's one worker pool, made by the first replay and kept (it is never destroyed).
  NativeScheduler* scheduler = nullptr;
  uint32_t scheduler_workers = 0;

  static base::Result<SolverLibrary, std::string> load(const std::filesystem::path& path);
};

struct CaptureFrame {
  double positions[69] = {};
  double quaternions[92] = {};
  int32_t valid[23] = {};
  double timestamp = 0.0;
};

// One frame per line: {"t": seconds, "positions": [69], "quaternions": [92], "valid": [23]}.
base::Result<std::vector<CaptureFrame>, std::string> read_frames(std::string_view text);
std::string frame_line(const CaptureFrame& f);

// A configuration file holds the SolverConfig block's bytes as they are.
base::Result<SolverConfig, std::string> read_config(const std::filesystem::path& path);

// A mesh file holds the 64 bytes of a MeshDesc block as they are (its four pointers are not
// read), then its arrays in field order as the header lays them out: bone positions, vertices,
// triangles, groups; nothing after them.
struct MeshData {
  MeshDesc desc{};
  std::vector<double> bones;
  std::vector<MeshVertex> vertices;
  std::vector<uint32_t> triangles;
  std::vector<MeshGroup> groups;
  // The block with its pointers on the arrays above.
  MeshDesc view() const;
};
base::Result<MeshData, std::string> read_mesh(const std::filesystem::path& path);

// Mesh contact: the sample mesh (the hands' sample points), the contact surface and the two
// hands' vertex lists of the sample mesh, installed in every actor with mesh contact switched on.
struct MeshContact {
  MeshData sample, surface;
  std::vector<uint32_t> left, right;
};

// The Rigwise controls every actor gets before its first frame: the human limbs and arm reach
// (HumanParams), the knee floor, Goldilocks relations, the partner distances of the props and
// mesh contact.
struct LiveSettings {
  double limb_weights[4] = {};
  double arm_reach = 0;     // 0..1
  double max_shoulder = 0;  // radians
  bool knee_floor = false;
  double knee[4] = {0, 0.35, 0.8, 0};         // weight, low, high, offset (cm)
  std::vector<GoldilocksRelation> relations;  // an enabled block when there are any
  bool partners = false;
  double partner[2] = {};
  bool mesh_contact = false;
  MeshContact meshes;
};

struct Options {
  int actors = 1;
  double rate_hz = 120.0;
  uint32_t workers = 5;
  uint32_t capacity = 64;
  uint32_t frame_flags = 20;
  int loops = 1;
  double budget_ms = 1000.0 / 120.0;
  bool paced = true;  // false: every frame as soon as the previous one returned
  // Called once per solved frame with the actor, its sequence, the status and the output; on the
  // actor's thread, outside the timed call.
  std::function<void(int, uint64_t, uint32_t, const SchedulerTiming&, const SolverOutput&)> on_frame;
  LiveSettings live;
  // Called once per solved frame with the relation state the library publishes, when set.
  std::function<void(int, uint64_t, const GoldilocksRelationState&)> on_relations;
  // Read just before the first submission and after the last one (the allocation counter).
  std::function<long()> allocation_count;
};

struct Stats {
  uint64_t frames = 0;
  uint64_t status_counts[6] = {};
  std::vector<double> total_ms;  // submit to return, measured around the call
  std::vector<double> solve_ms;  // the worker's solve
  uint64_t over_budget = 0;
  long allocations = 0;  // during the submissions, when counted
  double percentile(const std::vector<double>& v, double p) const;
};

base::Result<Stats, std::string> run(SolverLibrary& lib, const SolverConfig& config,
                                     const std::vector<CaptureFrame>& frames, const Options& options);

// One JSON line: the counts, p50/p99/max of submit-to-return and of the solve, the budget.
std::string summary_line(const Stats& s, const Options& o);
// One JSON line with an output's joint records.
std::string joints_line(int actor, uint64_t sequence, uint32_t status, const SchedulerTiming& t,
                        const SolverOutput& out);
// {"actor", "seq", "goldilocks": [left, right weights], "states": [left, right]}
std::string relations_line(int actor, uint64_t sequence, const GoldilocksRelationState& g);
// The block solver-replay stores: enabled, the controls' timing defaults and the given relations.
GoldilocksBlock goldilocks_block(const std::vector<GoldilocksRelation>& relations);

}  // namespace plimo::tools::replay
