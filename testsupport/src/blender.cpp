/*
 * Runs a Blender script and caches its output folder under a name hashed from the input files'
 * contents and the arguments. A file lock over the cache root makes concurrent callers take turns,
 * and an empty "done" file marks a folder as complete, so later calls with the same key return it
 * without starting Blender.
 */
#include "plimo/testsupport/blender.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "plimo/base/hash.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::testsupport {

namespace fs = std::filesystem;

BlenderOutput blender_output_once(const std::vector<fs::path>& inputs, const std::vector<std::string>& args,
                                  const fs::path& cache_root, std::string_view prefix) {
  BlenderOutput out;
  if (!find_program("blender")) {
    out.error = "blender is not installed (scripts/setup installs it); the FBX character tests need it";
    return out;
  }
  if (inputs.empty()) {
    out.error = "no Blender script";
    return out;
  }
  std::string key;
  // Contents enter the key, not paths: an edited input gets a new folder, a moved one does not.
  for (const auto& p : inputs) key += slurp(p) + "\n";
  for (const auto& a : args) key += "\n" + a;
  char name[40];
  std::snprintf(name, sizeof name, "-%016llx", static_cast<unsigned long long>(base::fnv1a64(key)));
  std::error_code ec;
  fs::create_directories(cache_root, ec);
  out.dir = cache_root / (std::string(prefix) + name);
  const fs::path lock_path = cache_root / "blender.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    out.error = "cannot lock " + lock_path.string();
    if (lock >= 0) ::close(lock);
    return out;
  }
  // A folder without the marker comes from a failed or interrupted run, so it is emptied and built
  // again.
  if (!fs::exists(out.dir / "done")) {
    fs::remove_all(out.dir, ec);
    fs::create_directories(out.dir, ec);
    // Blender gets the first input as its script; the others count only towards the key.
    std::vector<std::string> argv = {"blender",          "-b", "--factory-startup", "--python",
                                     inputs[0].string(), "--", out.dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_program(argv, out.dir, {}, std::chrono::minutes(5));
    if (run.status != 0) {
      out.error = "blender failed (" + std::to_string(run.status) + "):\n" + run.out + run.err;
    } else {
      write_file(out.dir, "done", "");
    }
  }
  ::close(lock);
  return out;
}

}  // namespace plimo::testsupport
