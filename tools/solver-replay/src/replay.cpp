/*
 * Loads the solver library, parses recorded inputs and replays them through it while measuring
 * latency. SolverLibrary::load fills a table of entry points, the read functions turn text or raw
 * bytes into frames, a configuration and meshes, and run drives the calls. In run, solver
 * instances are built and configured one after another on the calling thread, then one thread per
 * actor submits frames to the shared scheduler once a common start gate opens. Each actor writes
 * only its own result slot, and the slots are merged into Stats after the threads are joined. The
 * line functions format frames, states and statistics as JSON text without a trailing newline.
 */
#include "replay.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "plimo/base/float_text.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/json_read.hpp"

namespace plimo::tools::replay {

namespace {

// Fn is deduced from the SolverLibrary field passed as out, so the field's declared pointer type
// is the type the symbol is fetched as; a changed signature has to be changed there. On failure
// out keeps its old value and error holds the reason.
template <class Fn>
bool bind_entry(const platform::DynLib& lib, const char* name, Fn& out, std::string& error) {
  auto f = lib.function<Fn>(name);
  if (!f) {
    error = f.error();
    return false;
  }
  out = *f;
  return true;
}

// Fills out with exactly n values, and a missing key, a non-array or another length fails before
// anything is written. A bad element fails midway and leaves the earlier elements stored, so
// callers must drop out when this returns false.
bool read_numbers(const base::json::Object& o, std::string_view key, double* out, size_t n, std::string& error) {
  const base::json::Value* v = o.find(key);
  const base::json::Array* a = v != nullptr ? v->if_array() : nullptr;
  if (a == nullptr || a->size() != n) {
    error = std::string(key) + ": expected an array of " + std::to_string(n) + " numbers";
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    // null stands for a value that is not finite (NaN in a recorded frame).
    if ((*a)[i].is_null()) {
      out[i] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    if (!(*a)[i].is_number()) {
      error = std::string(key) + ": expected numbers";
      return false;
    }
    out[i] = (*a)[i].as_f64();
  }
  return true;
}

void append_array(std::string& s, const double* v, size_t n) {
  s += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    base::append_json_f64(s, v[i]);
  }
  s += ']';
}

// Baseline that run overlays with the live limb weights, arm reach and shoulder limit. Everything
// not set here stays zero from the value initialisation; each limb direction gets a third
// component of 1 so that it is a unit vector rather than one of zero length.
HumanParams default_params() {
  HumanParams p{};
  p.version = 3;
  p.size = sizeof p;
  p.paramsId = 1;
  for (auto& d : p.limbDirections) d[2] = 1.0;
  p.confidenceLow = 0.02;
  p.confidenceHigh = 0.15;
  return p;
}

// Fixed input for the one call that run makes on each instance before replaying. The values are 33
// triples, so entry k starts at index 3k: entry 17 fills indices 51 to 53 with 100, while entry 1
// fills 3 and 4 with 100 and leaves 5 at 0.
SolverFrame frame_block(uint32_t flags) {
  SolverFrame f{};
  f.version = 1;
  f.size = sizeof f;
  f.frameFlags = flags;
  f.frameId = 1;
  for (int k = 0; k < 33; ++k) {
    f.channelValues[3 * k] = 100.0;
    f.channelValues[3 * k + 1] = 100.0;
    f.channelValues[3 * k + 2] = (k == 17 || k == 21) ? 100.0 : 0.0;
  }
  return f;
}

}  // namespace

base::Result<SolverLibrary, std::string> SolverLibrary::load(const std::filesystem::path& path) {
  auto lib = platform::DynLib::open(path);
  if (!lib) return base::unexpected(path.string() + ": " + lib.error());
  SolverLibrary s;
  s.lib = std::move(*lib);
  std::string error;
  // The chain stops at the first entry that fails to bind, so error describes that one. Every
  // entry is required, including those a given replay would not call, such as the mesh functions.
  if (!bind_entry(s.lib, "solver_create", s.create, error) || !bind_entry(s.lib, "solver_destroy", s.destroy, error) ||
      !bind_entry(s.lib, "solver_process_basic", s.process_basic, error) ||
      !bind_entry(s.lib, "scheduler_create", s.scheduler_create, error) ||
      !bind_entry(s.lib, "scheduler_submit", s.scheduler_submit, error) ||
      !bind_entry(s.lib, "solver_set_params", s.set_params, error) ||
      !bind_entry(s.lib, "solver_set_goldilocks", s.set_goldilocks, error) ||
      !bind_entry(s.lib, "solver_set_partner_distances", s.set_partner_distances, error) ||
      !bind_entry(s.lib, "solver_read_goldilocks_state", s.read_goldilocks_state, error) ||
      !bind_entry(s.lib, "mesh_create", s.mesh_create, error) || !bind_entry(s.lib, "mesh_free", s.mesh_free, error) ||
      !bind_entry(s.lib, "solver_set_meshes", s.set_meshes, error) ||
      !bind_entry(s.lib, "solver_enable_feature", s.enable_feature, error))
    return base::unexpected(path.string() + ": " + error);
  // The pool's threads run the library's code until the process ends.
  s.lib.keep_loaded();
  return s;
}

// Stops at the first bad line and returns its error instead of the frames read so far. Empty text
// gives an empty vector, which run refuses.
base::Result<std::vector<CaptureFrame>, std::string> read_frames(std::string_view text) {
  std::vector<CaptureFrame> frames;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack a newline: find then gives npos, substr has already taken the whole
    // rest, and text must become empty here to end the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_no;
    // Blank lines are skipped after line_no has counted them, so the number in an error matches
    // the line in the input.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto value = base::json::parse(line);
    const std::string where = "line " + std::to_string(line_no) + ": ";
    if (!value) return base::unexpected(where + value.error().text());
    const base::json::Object* o = value->if_object();
    if (o == nullptr) return base::unexpected(where + "expected an object");
    CaptureFrame f;
    std::string error;
    double valid[23];
    // The sizes are 23 triples of positions, 23 groups of four for quaternions and 23 validity
    // values. The validity values go through doubles first so that they can be checked before
    // narrowing.
    if (!read_numbers(*o, "positions", f.positions, 69, error) ||
        !read_numbers(*o, "quaternions", f.quaternions, 92, error) || !read_numbers(*o, "valid", valid, 23, error))
      return base::unexpected(where + error);
    const base::json::Value* t = o->find("t");
    if (t == nullptr || !t->is_number()) return base::unexpected(where + "t: expected a number of seconds");
    f.timestamp = t->as_f64();
    for (int i = 0; i < 23; ++i) {
      // The range test comes before the cast because converting an out-of-range double to int32_t
      // is undefined. It is written as a negated conjunction so that NaN, which read_numbers
      // stores for null, fails too; 1.5 passes the range but fails the floor comparison.
      if (!(valid[i] >= -2147483648.0 && valid[i] <= 2147483647.0) || valid[i] != std::floor(valid[i]))
        return base::unexpected(where + "valid: expected whole numbers");
      f.valid[i] = static_cast<int32_t>(valid[i]);
    }
    frames.push_back(f);
  }
  return frames;
}

// Writes the same keys that read_frames requires, so a line can be read back. The caller adds the
// newline between frames.
std::string frame_line(const CaptureFrame& f) {
  std::string s = "{\"t\":";
  base::append_json_f64(s, f.timestamp);
  s += ",\"positions\":";
  append_array(s, f.positions, 69);
  s += ",\"quaternions\":";
  append_array(s, f.quaternions, 92);
  s += ",\"valid\":[";
  for (int i = 0; i < 23; ++i) {
    if (i) s += ',';
    s += std::to_string(f.valid[i]);
  }
  s += "]}";
  return s;
}

base::Result<SolverConfig, std::string> read_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::unexpected(path.string() + ": cannot be read");
  SolverConfig c{};
  in.read(reinterpret_cast<char*>(&c), sizeof c);
  // Both a short and a long file are refused: gcount catches missing bytes, and peek must hit the
  // end right after the block. The bytes are taken as they are, so the file has to match this
  // build's SolverConfig layout.
  if (in.gcount() != static_cast<std::streamsize>(sizeof c) || in.peek() != std::char_traits<char>::eof())
    return base::unexpected(path.string() + ": not a configuration block of " + std::to_string(sizeof c) + " bytes");
  return c;
}

// The result borrows this object's vectors and replaces whatever pointer values came with the
// file's bytes. It is valid only while this MeshData lives and its vectors are not resized.
MeshDesc MeshData::view() const {
  MeshDesc d = desc;
  d.bonePositions = bones.data();
  d.vertices = vertices.data();
  d.triangles = triangles.data();
  d.groups = groups.data();
  return d;
}

base::Result<MeshData, std::string> read_mesh(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return base::unexpected(path.string() + ": cannot be read");
  const std::string bytes = std::move(text).str();
  MeshData m;
  if (bytes.size() < sizeof m.desc)
    return base::unexpected(path.string() + ": not a mesh file (shorter than its " + std::to_string(sizeof m.desc) +
                            "-byte description)");
  std::memcpy(&m.desc, bytes.data(), sizeof m.desc);
  // The counts are checked against the file's length before anything is sized from them.
  const uint64_t counts[4] = {3ull * m.desc.boneCount, m.desc.vertexCount, 3ull * m.desc.triangleCount,
                              m.desc.groupCount};
  const uint64_t sizes[4] = {sizeof(double), sizeof(MeshVertex), sizeof(uint32_t), sizeof(MeshGroup)};
  uint64_t want = sizeof m.desc;
  for (int k = 0; k < 4; ++k) want += counts[k] * sizes[k];
  if (bytes.size() != want)
    return base::unexpected(path.string() + ": not a mesh file (" + std::to_string(bytes.size()) +
                            " bytes where its counts need " + std::to_string(want) + ")");
  const char* at = bytes.data() + sizeof m.desc;
  // Copies the next n elements and moves the cursor past them, so the calls below must keep the
  // file's array order. The length check above guarantees that the four calls together end exactly
  // at the end of bytes. Copying with memcpy avoids reading through a pointer that may be
  // misaligned.
  auto take = [&at](auto& v, uint64_t n) {
    v.resize(n);
    std::memcpy(v.data(), at, n * sizeof v[0]);
    at += n * sizeof v[0];
  };
  take(m.bones, counts[0]);
  take(m.vertices, counts[1]);
  take(m.triangles, counts[2]);
  take(m.groups, counts[3]);
  return m;
}

// Picks a measured value by rank, without interpolation, from a sorted copy. With four values, p =
// 50 gives index 2, the third smallest; p = 100 gives index 4, which is clamped to 3, the maximum.
// An empty vector gives 0.
double Stats::percentile(const std::vector<double>& v, double p) const {
  if (v.empty()) return 0.0;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  const size_t i = std::min(s.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(s.size())));
  return s[i];
}

base::Result<Stats, std::string> run(SolverLibrary& lib, const SolverConfig& config,
                                     const std::vector<CaptureFrame>& frames, const Options& o) {
  // The negated comparison also refuses a NaN rate. Later code divides by the rate and takes
  // indices modulo the frame count, so neither may be zero.
  if (o.actors < 1 || o.loops < 1 || frames.empty() || !(o.rate_hz > 0))
    return base::unexpected(std::string("nothing to replay"));
  // Only the first run on a library creates the pool; later runs reuse it, and their workers and
  // capacity options then have no effect on it.
  if (lib.scheduler == nullptr) {
    const uint32_t status = lib.scheduler_create(o.workers, o.capacity, &lib.scheduler);
    if (status != 0) return base::unexpected("native scheduler could not start: " + std::to_string(status));
    lib.scheduler_workers = o.workers;
  }
  // Every actor an instance of its own, built the way the runtime builds one before its first frame.
  std::vector<NativeSolver*> solvers(static_cast<size_t>(o.actors), nullptr);
  const SolverFrame block = frame_block(o.frame_flags);
  HumanParams params = default_params();
  const LiveSettings& live = o.live;
  std::copy_n(live.limb_weights, 4, params.limbWeights);
  params.armReachWeight = live.arm_reach;
  params.maxShoulder = live.max_shoulder;
  const GoldilocksBlock gold = goldilocks_block(live.relations);
  auto destroy_all = [&] {
    for (NativeSolver* s : solvers)
      if (s != nullptr) lib.destroy(s);
  };
  // The two meshes are made once; every actor installs copies of its own.
  SolverMesh* sample = nullptr;
  SolverMesh* surface = nullptr;
  // Without mesh contact both pointers are still null when this runs, so mesh_free has to accept
  // null.
  auto free_meshes = [&] {
    lib.mesh_free(sample);
    lib.mesh_free(surface);
    sample = surface = nullptr;
  };
  if (live.mesh_contact) {
    const MeshDesc a = live.meshes.sample.view(), b = live.meshes.surface.view();
    uint32_t status = lib.mesh_create(&a, &sample);
    if (status != 0) return base::unexpected("mesh_create refused the sample mesh: " + std::to_string(status));
    status = lib.mesh_create(&b, &surface);
    if (status != 0) {
      free_meshes();
      return base::unexpected("mesh_create refused the contact surface: " + std::to_string(status));
    }
  }
  for (NativeSolver*& s : solvers) {
    uint32_t status = lib.create(&config, &s);
    if (status != 0) {
      destroy_all();
      free_meshes();
      return base::unexpected("solver_create refused the configuration: " + std::to_string(status));
    }
    // Each step below runs only while status is 0 and sets its message right after its call. When
    // the chain ends with a nonzero status, step therefore names the call that failed.
    const char* step = "";
    if (status == 0 && live.mesh_contact) {
      const MeshContact& m = live.meshes;
      status = lib.set_meshes(s, sample, surface, m.sample.desc.vertexCount, m.left.data(),
                              static_cast<uint32_t>(std::min<size_t>(m.left.size(), UINT32_MAX)), m.right.data(),
                              static_cast<uint32_t>(std::min<size_t>(m.right.size(), UINT32_MAX)));
      step = "solver_set_meshes refused the meshes or the hands' vertex lists";
      if (status == 0) {
        status = lib.enable_feature(s, 1);
        step = "solver_enable_feature refused mesh contact";
      }
    }
    if (status == 0 && live.knee_floor) {
      status = lib.set_params(s, live.knee[0], live.knee[1], live.knee[2], live.knee[3]);
      step = "solver_set_params refused the knee floor";
    }
    if (status == 0 && !live.relations.empty()) {
      status = lib.set_goldilocks(s, &gold);
      step = "solver_set_goldilocks refused the relations";
    }
    if (status == 0 && live.partners) {
      status = lib.set_partner_distances(s, live.partner);
      step = "solver_set_partner_distances refused the distances";
    }
    // The submissions below carry no HumanParams, so this call is where the limb, arm and shoulder
    // settings reach the instance. Its output is discarded.
    SolverOutput unused{};
    if (status == 0) {
      status = lib.process_basic(s, &block, &params, &unused);
      step = "solver_process_basic refused the controls";
    }
    if (status != 0) {
      destroy_all();
      free_meshes();
      return base::unexpected(std::string(step) + ": " + std::to_string(status));
    }
  }
  free_meshes();
  // For example, 240 frames with 3 loops give 720 submissions per actor; at 120 Hz one pass lasts
  // 2 seconds.
  const size_t per_actor = frames.size() * static_cast<size_t>(o.loops);
  const double duration = static_cast<double>(frames.size()) / o.rate_hz;
  struct Result {
    std::vector<double> total, solve;
    uint64_t counts[6] = {};
    uint64_t over = 0;
  };
  std::vector<Result> results(static_cast<size_t>(o.actors));
  // Reserving up front keeps the push_back calls in the actor threads from reallocating, which
  // would disturb the pacing and show up in the allocation count.
  for (Result& r : results) {
    r.total.reserve(per_actor);
    r.solve.reserve(per_actor);
  }
  std::mutex mutex;
  // One condition variable serves both directions, the actors waiting for go and this thread
  // waiting for ready and done. That is why each signal uses notify_all: notify_one could wake a
  // waiter whose condition is still false.
  std::condition_variable cv;
  bool go = false;
  int ready = 0, done = 0;
  std::chrono::steady_clock::time_point start;
  std::vector<std::thread> threads;
  for (int a = 0; a < o.actors; ++a) {
    // The actor number is captured by value because the loop changes it; the rest is captured by
    // reference and stays alive because the threads are joined before run returns.
    threads.emplace_back([&, a] {
      const std::string name = "replay-actor-" + std::to_string(a);
      // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones.
      // The prefix takes 13, so actor 100 shows as replay-actor-10.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      Result& r = results[static_cast<size_t>(a)];
      // Allocated before the thread reports ready, so it falls outside the allocation count, and
      // reused for every frame. A callback that needs the data later must copy it.
      auto output = std::make_unique<SolverOutput>();
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      for (size_t i = 0; i < per_actor; ++i) {
        const CaptureFrame& f = frames[i % frames.size()];
        // Each further pass shifts the recorded timestamps by one pass plus one frame period. With
        // 240 frames at 120 Hz, the second pass is shifted by 2 + 1/120 seconds, so a recording
        // spanning no more than one pass keeps rising across the seam.
        const double t = f.timestamp + static_cast<double>(i / frames.size()) * (duration + 1.0 / o.rate_hz);
        // Deadlines are computed from the common start, not from the previous frame, so one late
        // frame does not push back the later ones. At 120 Hz, submission 60 is due at 500 ms. If
        // the actor is behind, sleep_until returns at once.
        if (o.paced)
          std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<int64_t>(i * 1e9 / o.rate_hz)));
        SchedulerTiming timing{};
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t status = lib.scheduler_submit(lib.scheduler, solvers[static_cast<size_t>(a)], i + 1, f.positions,
                                                     f.quaternions, f.valid, 0, t, o.budget_ms, output.get(), &timing);
        const auto t1 = std::chrono::steady_clock::now();
        r.total.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        r.solve.push_back(timing.solveMs);
        // Statuses of 5 and above share the last slot, which keeps the index inside the six
        // counters.
        ++r.counts[std::min<uint32_t>(status, 5)];
        r.over += timing.overBudget;
        // With several actors this runs on several threads at once and without the mutex, so the
        // callback must guard its own shared state. Time spent here is not in total_ms but can
        // delay the actor's next submission.
        if (o.on_frame) o.on_frame(a, i + 1, status, timing, *output);
        if (o.on_relations) {
          // Read after the submission has returned and before this actor's next one, so the state
          // belongs to the sequence just reported. A failed read skips the callback for that
          // frame.
          GoldilocksRelationState g{};
          if (lib.read_goldilocks_state(solvers[static_cast<size_t>(a)], &g) == 0) o.on_relations(a, i + 1, g);
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      ++done;
      cv.notify_all();
    });
  }
  Stats stats;
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return ready == o.actors; });
    // Subtracting the counter here and adding it after the last frame leaves the difference. All
    // actors are parked at the gate by now, so their start-up allocations are excluded;
    // allocations made inside the callbacks are included.
    if (o.allocation_count) stats.allocations = -o.allocation_count();
    // start must be set before go, under the same mutex: the actors read it without locking once
    // they have seen go.
    start = std::chrono::steady_clock::now();
    go = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done == o.actors; });
    if (o.allocation_count) stats.allocations += o.allocation_count();
  }
  // An actor may still be leaving its last locked block after done is counted. Joining first
  // ensures that no thread touches the instances, the mutex or the results during the clean-up.
  for (auto& t : threads) t.join();
  destroy_all();
  // The samples of all actors are pooled, so the percentiles describe single submissions across
  // the whole replay, not averages per actor.
  for (const Result& r : results) {
    stats.frames += r.total.size();
    for (int k = 0; k < 6; ++k) stats.status_counts[k] += r.counts[k];
    stats.over_budget += r.over;
    stats.total_ms.insert(stats.total_ms.end(), r.total.begin(), r.total.end());
    stats.solve_ms.insert(stats.solve_ms.end(), r.solve.begin(), r.solve.end());
  }
  return stats;
}

GoldilocksBlock goldilocks_block(const std::vector<GoldilocksRelation>& relations) {
  GoldilocksBlock g{};
  g.version = 4;
  g.size = sizeof g;
  g.enabled = relations.empty() ? 0 : 1;
  // At most 16 relations are stored: given 20, the first 16 are kept in order and the rest are
  // dropped. The same clamped count bounds the copy below.
  g.relationCount = static_cast<uint32_t>(std::min<size_t>(relations.size(), 16));
  g.acquireSeconds = 0.12;
  g.releaseSeconds = 0.06;
  g.maxGapSeconds = 0.25;
  g.maxSampleGapSeconds = 0.1;
  for (uint32_t i = 0; i < g.relationCount; ++i) g.relations[i] = relations[i];
  return g;
}

// Both arrays list arm 0 first and then arm 1, so a weight and a state at the same index belong
// together.
std::string relations_line(int actor, uint64_t sequence, const GoldilocksRelationState& g) {
  std::string s = "{\"actor\":" + std::to_string(actor) + ",\"seq\":" + std::to_string(sequence) + ",\"goldilocks\":";
  const double w[2] = {g.arms[0].weight, g.arms[1].weight};
  append_array(s, w, 2);
  s += ",\"states\":[" + std::to_string(g.arms[0].state) + "," + std::to_string(g.arms[1].state) + "]}";
  return s;
}

std::string summary_line(const Stats& s, const Options& o) {
  std::string out =
      "{\"actors\":" + std::to_string(o.actors) + ",\"workers\":" + std::to_string(o.workers) + ",\"rateHz\":";
  base::append_json_f64(out, o.rate_hz);
  out += ",\"frames\":" + std::to_string(s.frames) + ",\"status\":[";
  for (int k = 0; k < 6; ++k) out += (k ? "," : "") + std::to_string(s.status_counts[k]);
  out += "],\"budgetMs\":";
  base::append_json_f64(out, o.budget_ms);
  // The 100th percentile serves as the maximum, because percentile clamps its index to the last
  // sorted value. With no samples all five values are 0.
  const std::pair<const char*, double> values[] = {
      {"p50Ms", s.percentile(s.total_ms, 50)},      {"p99Ms", s.percentile(s.total_ms, 99)},
      {"maxMs", s.percentile(s.total_ms, 100)},     {"solveP50Ms", s.percentile(s.solve_ms, 50)},
      {"solveP99Ms", s.percentile(s.solve_ms, 99)},
  };
  for (const auto& [key, v] : values) {
    out += ",\"";
    out += key;
    out += "\":";
    base::append_json_f64(out, v);
  }
  out += ",\"overBudget\":" + std::to_string(s.over_budget) + "}";
  return out;
}

std::string joints_line(int actor, uint64_t sequence, uint32_t status, const SchedulerTiming& t,
                        const SolverOutput& out) {
  std::string s = "{\"actor\":" + std::to_string(actor) + ",\"seq\":" + std::to_string(sequence) +
                  ",\"status\":" + std::to_string(status) + ",\"queueMs\":";
  base::append_json_f64(s, t.queueMs);
  s += ",\"solveMs\":";
  base::append_json_f64(s, t.solveMs);
  s += ",\"totalMs\":";
  base::append_json_f64(s, t.totalMs);
  s += ",\"joints\":[";
  // For a nonzero status the joints array stays empty and the output is not read, so the line
  // still reports the status and the timings.
  if (status == 0) {
    // The second bound stops the loop at SOLVER_MAX_JOINTS even if the reported joint count is
    // larger.
    for (uint32_t j = 0; j < out.jointCount && j < SOLVER_MAX_JOINTS; ++j) {
      if (j) s += ',';
      // Writes eleven consecutive doubles starting at position, so it depends on the record
      // keeping that many doubles in a row from there. A change to the record's field order
      // changes this output.
      append_array(s, &out.jointRecords[j].position[0], 11);
    }
  }
  s += "]}";
  return s;
}

}  // namespace plimo::tools::replay
