// solver-replay: runs body-23 capture frames through the native solver's shared library for N
// actors at a set rate and prints joint records and timings; "generate" writes a configuration
// and frames of generated motion to replay.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "plimo/testsupport/solver_motion.hpp"
#include "replay.hpp"

namespace replay = plimo::tools::replay;
namespace ts = plimo::testsupport;

namespace {

// Returns the exit code for a bad command line, so callers can write "return usage()". Files,
// library loads and runs that fail give 1 instead.
int usage() {
  std::fputs(
      "usage: solver-replay generate --config FILE --frames FILE [--layout 0..15] [--motion stand|walk|kneel|reach|"
      "arms-crossed]\n"
      "                              [--count N] [--rate HZ] [--scale S] [--performer-hip CM] [--character-hip CM]"
      " [--turned]\n"
      "       solver-replay run --config FILE --frames FILE [--library FILE] [--actors N] [--rate HZ] [--workers N]\n"
      "                         [--loops N] [--frame-flags F] [--joints] [--unpaced]\n"
      "                         [--limb-weights L,R,L,R] [--arm-reach W,DEG] [--knee-floor W,LOW,HIGH,CM]\n"
      "                         [--relation ID,NEAR,FAR[,HYSTERESIS]]... [--partner LEFT,RIGHT] [--relations]\n"
      "                         [--sample-mesh FILE --contact-surface FILE --left-hand I,J,... --right-hand I,J,...]\n",
      stderr);
  return 2;
}

// Accepts the text only if strtod used all of it, so "12x" and an empty string are refused. out is
// overwritten even when the result is false.
bool number(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0';
}

// Comma-separated numbers, between min and max of them.
bool numbers(const char* text, std::vector<double>& out, size_t min, size_t max) {
  out.clear();
  std::string item;
  std::stringstream in(text);
  while (std::getline(in, item, ',')) {
    double v = 0;
    if (!number(item.c_str(), v)) return false;
    out.push_back(v);
  }
  return out.size() >= min && out.size() <= max;
}

// Comma-separated vertex indices, at least one.
bool indices(const char* text, std::vector<uint32_t>& out) {
  std::vector<double> values;
  if (!numbers(text, values, 1, SIZE_MAX)) return false;
  out.clear();
  for (double v : values) {
    // Written as a negated range test so that NaN, which strtod accepts, is refused too.
    if (!(v >= 0 && v <= 4294967295.0) || v != std::floor(v)) return false;
    out.push_back(static_cast<uint32_t>(v));
  }
  return true;
}

int generate(int argc, char** argv) {
  std::string config_path, frames_path;
  uint32_t layout = 15;
  ts::Motion motion = ts::Motion::walk;
  double count = 240, rate = 120;
  ts::SolverFigure fig;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    double v = 0;
    if (a == "--turned") {
      fig.turned = true;
    } else if (a == "--config" && has) {
      config_path = argv[++i];
    } else if (a == "--frames" && has) {
      frames_path = argv[++i];
    } else if (a == "--motion" && has) {
      if (!ts::motion_from_name(argv[++i], motion)) return usage();
    } else if (has && number(argv[i + 1], v)) {
      ++i;
      if (a == "--layout" && v >= 0 && v <= 15)
        layout = static_cast<uint32_t>(v);
      else if (a == "--count" && v >= 1)
        count = v;
      else if (a == "--rate" && v > 0)
        rate = v;
      else if (a == "--scale")
        fig.scale = v;
      else if (a == "--performer-hip")
        fig.performer_hip_cm = v;
      else if (a == "--character-hip")
        fig.character_hip_cm = v;
      else
        return usage();
    } else {
      return usage();
    }
  }
  if (config_path.empty() || frames_path.empty()) return usage();
  const SolverConfig config = ts::solver_config(layout, fig);
  std::ofstream c(config_path, std::ios::binary);
  // The configuration is written as the struct's raw bytes, so a reader has to share the same
  // SolverConfig layout. Binary mode keeps those bytes unchanged.
  c.write(reinterpret_cast<const char*>(&config), sizeof config);
  std::ofstream f(frames_path);
  for (const ts::Body23Frame& b : ts::body23_motion(config, motion, static_cast<int>(count), rate)) {
    replay::CaptureFrame frame;
    // The sizes are those of the source arrays, so the arrays in CaptureFrame must be at least as
    // large and hold the same element types.
    std::memcpy(frame.positions, b.positions, sizeof b.positions);
    std::memcpy(frame.quaternions, b.quaternions, sizeof b.quaternions);
    std::memcpy(frame.valid, b.valid, sizeof b.valid);
    frame.timestamp = b.timestamp;
    f << replay::frame_line(frame) << '\n';
  }
  // A stream that failed to open or to write stays failed, so one test here covers both opens and
  // the writes made so far.
  if (!c || !f) {
    std::fputs("solver-replay: cannot write the files\n", stderr);
    return 1;
  }
  return 0;
}

// Parses the options, then reads meshes, configuration and frames before loading the solver
// library, so bad input is reported without loading it. The summary is printed once the run has
// succeeded.
int run(int argc, char** argv) {
  std::string config_path, frames_path, library = PLIMO_SOLVER_LIBRARY, sample_path, surface_path;
  bool left_hand = false, right_hand = false;
  replay::Options o;
  bool joints = false, relations = false;
  std::vector<double> list;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    double v = 0;
    if (a == "--joints") {
      joints = true;
    } else if (a == "--relations") {
      relations = true;
    } else if (a == "--limb-weights" && has && numbers(argv[i + 1], list, 4, 4)) {
      std::copy_n(list.begin(), 4, o.live.limb_weights);
      ++i;
    } else if (a == "--arm-reach" && has && numbers(argv[i + 1], list, 2, 2)) {
      o.live.arm_reach = list[0];
      // The angle is given in degrees and kept in radians: 90 becomes about 1.5708.
      o.live.max_shoulder = list[1] * 3.14159265358979323846 / 180.0;
      ++i;
    } else if (a == "--knee-floor" && has && numbers(argv[i + 1], list, 4, 4)) {
      o.live.knee_floor = true;
      std::copy_n(list.begin(), 4, o.live.knee);
      ++i;
    } else if (a == "--relation" && has && numbers(argv[i + 1], list, 3, 4)) {
      // The id must be a whole number from 1 to 19, and the negated form also refuses NaN. The
      // option may be repeated; each use appends another relation.
      if (!(list[0] >= 1 && list[0] <= 19) || list[0] != std::floor(list[0])) return usage();
      GoldilocksRelation r{};
      r.id = static_cast<uint32_t>(list[0]);
      r.enabled = 1;
      r.nearCm = list[1];
      r.farCm = list[2];
      // The fourth number is optional: "5,2,8" gets a hysteresis of 3 cm, and "5,2,8,1" gets 1 cm.
      r.hysteresisCm = list.size() > 3 ? list[3] : 3.0;
      o.live.relations.push_back(r);
      ++i;
    } else if (a == "--partner" && has && numbers(argv[i + 1], list, 2, 2)) {
      o.live.partners = true;
      o.live.partner[0] = list[0];
      o.live.partner[1] = list[1];
      ++i;
    } else if (a == "--left-hand" && has && indices(argv[i + 1], o.live.meshes.left)) {
      left_hand = true;
      ++i;
    } else if (a == "--right-hand" && has && indices(argv[i + 1], o.live.meshes.right)) {
      right_hand = true;
      ++i;
    } else if (a == "--sample-mesh" && has) {
      sample_path = argv[++i];
    } else if (a == "--contact-surface" && has) {
      surface_path = argv[++i];
    } else if (a == "--unpaced") {
      o.paced = false;
    } else if (a == "--config" && has) {
      config_path = argv[++i];
    } else if (a == "--frames" && has) {
      frames_path = argv[++i];
    } else if (a == "--library" && has) {
      library = argv[++i];
    } else if (has && number(argv[i + 1], v)) {
      // Steps over the value before the names are compared. A value outside its range fails its
      // own comparison and ends in usage(), as an unknown name does. Whole-number options cut
      // fractions, so "--actors 2.9" gives 2.
      ++i;
      if (a == "--actors" && v >= 1 && v <= 256)
        o.actors = static_cast<int>(v);
      else if (a == "--rate" && v > 0)
        o.rate_hz = v;
      else if (a == "--workers" && v >= 1 && v <= 32)
        o.workers = static_cast<uint32_t>(v);
      else if (a == "--loops" && v >= 1)
        o.loops = static_cast<int>(v);
      else if (a == "--frame-flags" && v >= 0 && v <= 31)
        o.frame_flags = static_cast<uint32_t>(v);
      else
        return usage();
    } else {
      return usage();
    }
  }
  if (config_path.empty() || frames_path.empty()) return usage();
  // Mesh contact needs both meshes and both hands' lists.
  o.live.mesh_contact = !sample_path.empty();
  // All four options or none: a sample mesh, a surface and a left-hand list without a right-hand
  // list end in usage().
  if (o.live.mesh_contact != !surface_path.empty() || o.live.mesh_contact != left_hand ||
      o.live.mesh_contact != right_hand)
    return usage();
  // Prints the reason itself, so the caller only has to return 1. The surface is not read when the
  // sample mesh has failed.
  auto read_mesh = [](const std::string& path, replay::MeshData& out) {
    auto read = replay::read_mesh(path);
    if (!read) {
      std::fprintf(stderr, "solver-replay: %s\n", read.error().c_str());
      return false;
    }
    out = std::move(*read);
    return true;
  };
  if (o.live.mesh_contact &&
      (!read_mesh(sample_path, o.live.meshes.sample) || !read_mesh(surface_path, o.live.meshes.surface)))
    return 1;
  auto config = replay::read_config(config_path);
  if (!config) {
    std::fprintf(stderr, "solver-replay: %s\n", config.error().c_str());
    return 1;
  }
  std::ifstream in(frames_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A failed open leaves the stream failed and is caught here. An empty file is not: it reaches
  // read_frames as empty text.
  if (!in) {
    std::fprintf(stderr, "solver-replay: %s: cannot be read\n", frames_path.c_str());
    return 1;
  }
  auto frames = replay::read_frames(text.str());
  if (!frames) {
    std::fprintf(stderr, "solver-replay: %s: %s\n", frames_path.c_str(), frames.error().c_str());
    return 1;
  }
  auto lib = replay::SolverLibrary::load(library);
  if (!lib) {
    std::fprintf(stderr, "solver-replay: %s\n", lib.error().c_str());
    return 1;
  }
  // Shared by both callbacks, so a joint record and a relation record cannot mix on stdout. It is
  // declared outside the branches because the callbacks hold it by reference and must find it
  // alive during the run.
  std::mutex print;
  if (joints) {
    o.on_frame = [&](int actor, uint64_t seq, uint32_t status, const SchedulerTiming& t, const SolverOutput& out) {
      // The text is built before the lock is taken, so threads wait for the output only. The lock
      // covers the line and its newline together, since those are two writes.
      const std::string line = replay::joints_line(actor, seq, status, t, out);
      std::lock_guard<std::mutex> lock(print);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    };
  }
  if (relations) {
    // Set only when asked for, like on_frame, so a run without these options prints just the
    // summary line.
    o.on_relations = [&](int actor, uint64_t seq, const GoldilocksRelationState& g) {
      const std::string line = replay::relations_line(actor, seq, g);
      std::lock_guard<std::mutex> lock(print);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    };
  }
  auto stats = replay::run(*lib, *config, *frames, o);
  if (!stats) {
    std::fprintf(stderr, "solver-replay: %s\n", stats.error().c_str());
    return 1;
  }
  std::printf("%s\n", replay::summary_line(*stats, o).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  // Skips the program name and the command, so both functions see their options from index 0.
  if (command == "generate") return generate(argc - 2, argv + 2);
  if (command == "run") return run(argc - 2, argv + 2);
  return usage();
}
