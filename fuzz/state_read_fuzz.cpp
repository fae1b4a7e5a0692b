// state.json and update.json are files any program can change: any bytes must read to a record
// or to an error, and what reads must save and read back to the same record.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_folder.hpp"
#include "plimo/core/config/state.hpp"
#include "plimo/core/config/update_cache.hpp"

using namespace plimo::core;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const plimo::fuzz::FuzzFolder folder("plimo-state-fuzz");
  const fs::path in = folder.path / "in.json";
  const fs::path out = folder.path / "out.json";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  if (auto state = app_state_file_load(in)) {
    if (!app_state_file_save(out, *state)) std::abort();
    auto back = app_state_file_load(out);
    if (!back || *back != *state) std::abort();
  }
  if (auto cache = update_file_read(in)) {
    if (!update_file_write(out, *cache)) std::abort();
    auto back = update_file_read(out);
    if (!back || *back != *cache) std::abort();
  }
  return 0;
}
