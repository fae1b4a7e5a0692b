// state.json and update.json are files any program can change: any bytes must read to a record
// or to an error, and what reads must save and read back to the same record.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "plimo/core/config/state.hpp"
#include "plimo/core/config/update_cache.hpp"

using namespace plimo::core;
namespace fs = std::filesystem;

namespace {

// A fresh folder for one input, removed afterwards (the fuzzer ends without running exit
// handlers, so nothing may outlive the input).
struct Folder {
  fs::path path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "plimo-state-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Folder folder;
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
