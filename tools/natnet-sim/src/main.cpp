// natnet-sim: a NatNet server on this machine for demos and tests. See README.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "natnet_sim/natnet_sim.hpp"

namespace {

// A handler may portably write only a flag of this kind, so it does nothing else; the loop at the
// end of main sees the flag within about 100 ms and does the real shutdown.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void usage() {
  std::fputs(
      "usage: natnet-sim [--port N] [--bind IP] [--version MAJOR.MINOR] [--skeletons N]\n"
      "                  [--naming motive|prefixed|unity|mixamo] [--no-fingers] [--rigid-bodies N]\n"
      "                  [--global] [--fps N] [--data-port N] [--reorder-every N] [--repeat-every N]\n"
      "                  [--write-seeds DIR]\n",
      stderr);
}

// Both numbers are range-checked before narrowing, so "256.0" is refused instead of wrapping to 0.
// A lone "4" fails because two numbers must be read. The target is written only on success.
bool parse_version(const std::string& text, natnet_sim::Version& v) {
  unsigned major = 0, minor = 0;
  if (std::sscanf(text.c_str(), "%u.%u", &major, &minor) != 2 || major > 255 || minor > 255) return false;
  v = natnet_sim::Version{static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor)};
  return true;
}

void write_file(const std::filesystem::path& p, const natnet_sim::Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Seeds for the packet fuzzer: the NatNet version as two bytes, then datagrams, each with a
// 16-bit little-endian length in front.
void write_seeds(const std::filesystem::path& dir, const natnet_sim::Scene& scene) {
  std::filesystem::create_directories(dir);
  // One file per version, named like natnet_4_1, covers the different packet layouts. Frame number
  // and time are fixed, so the same scene gives the same bytes on each run.
  for (const natnet_sim::Version v : {natnet_sim::Version{4, 1}, natnet_sim::Version{4, 2}, natnet_sim::Version{3, 1},
                                      natnet_sim::Version{2, 7}, natnet_sim::Version{2, 0}}) {
    natnet_sim::Bytes seed{v.major, v.minor};
    for (const auto& d : {natnet_sim::model_definitions(scene, v), natnet_sim::frame_of_data(scene, v, 7, 0.5)}) {
      // Low byte first: a datagram of 300 bytes gets the prefix 2C 01.
      seed.push_back(static_cast<std::uint8_t>(d.size()));
      seed.push_back(static_cast<std::uint8_t>(d.size() >> 8));
      seed.insert(seed.end(), d.begin(), d.end());
    }
    write_file(dir / ("natnet_" + std::to_string(v.major) + "_" + std::to_string(v.minor)), seed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  natnet_sim::Options o;
  int skeletons = 1, bodies = 1;
  natnet_sim::Naming naming = natnet_sim::Naming::Motive;
  bool fingers = true;
  std::string seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the option's value and moves the loop index past it, so the value is not parsed as an
    // option itself. A missing value ends the program with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      o.port = static_cast<std::uint16_t>(std::stoi(next()));
    } else if (a == "--bind") {
      o.bind_ip = next();
    } else if (a == "--version") {
      if (!parse_version(next(), o.version)) {
        usage();
        return 2;
      }
    } else if (a == "--skeletons") {
      skeletons = std::stoi(next());
    } else if (a == "--naming") {
      const auto n = natnet_sim::naming_from_text(next());
      if (!n) {
        usage();
        return 2;
      }
      naming = *n;
    } else if (a == "--no-fingers") {
      fingers = false;
    } else if (a == "--rigid-bodies") {
      bodies = std::stoi(next());
    } else if (a == "--global") {
      o.scene.global_bones = true;
    } else if (a == "--fps") {
      o.fps = std::stod(next());
    } else if (a == "--data-port") {
      o.data_port = static_cast<std::uint16_t>(std::stoi(next()));
    } else if (a == "--reorder-every") {
      o.reorder_every = std::stoi(next());
    } else if (a == "--repeat-every") {
      o.repeat_every = std::stoi(next());
    } else if (a == "--write-seeds") {
      seeds = next();
    } else {
      // Asking for help and an unknown option print the same text; only the exit status tells them
      // apart.
      usage();
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  // Scenes are built after parsing because --naming and --no-fingers apply to all skeletons,
  // wherever they stand on the command line.
  for (int s = 0; s < skeletons; ++s) {
    o.scene.skeletons.push_back(natnet_sim::SkeletonSpec{s + 1, "Skeleton" + std::to_string(s + 1), naming, fingers});
  }
  // Ids start at 100 and each prop is shifted 0.1 m along X: the third has id 102, name Prop3 and
  // x = 0.7.
  for (int r = 0; r < bodies; ++r) {
    o.scene.rigid_bodies.push_back(natnet_sim::RigidBodySpec{100 + r, "Prop" + std::to_string(r + 1),
                                                             0.5f + 0.1f * static_cast<float>(r), 1.0f, 0.25f, true});
  }
  // Writing seeds needs no socket, so it ends the run before the frame rate check and the bind.
  if (!seeds.empty()) {
    write_seeds(seeds, o.scene);
    return 0;
  }
  // Written as a negated range so that NaN, which std::stod accepts as text, is refused too: every
  // comparison with it is false.
  if (!(o.fps > 0 && o.fps <= 1000)) {
    std::fputs("natnet-sim: --fps must be above 0 and at most 1000\n", stderr);
    return 2;
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::string error;
  auto server = natnet_sim::Server::start(o, &error);
  if (!server) {
    std::fprintf(stderr, "natnet-sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("natnet-sim: NatNet %u.%u on %s:%u, %d skeleton(s), %d rigid body(ies), %s bones\n", o.version.major,
              o.version.minor, o.bind_ip.c_str(), server->port(), skeletons, bodies,
              o.scene.global_bones ? "global" : "local");
  // Output to a pipe is buffered in full, so without the flush a script waiting for this line, and
  // for the port chosen with --port 0, would not see it yet.
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Joins the server thread; the destructor's second stop() then finds nothing to join.
  server->stop();
  return 0;
}
