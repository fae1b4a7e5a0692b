#pragma once
// Shared by the tests of the sources that load a vendor library: the stand-ins built under
// tools/, installed per test as a fresh copy with its script beside it (a copy at a new path
// loads as a library instance of its own), and their test hooks.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "plimo/platform/dynlib.hpp"

namespace plimo::sources::test {

// One stand-in: its folder below PLIMO_BINARY_DIR/tools, its library's file name and the file
// name of the script it reads beside itself.
struct StandIn {
  std::string_view tool;
  std::string_view library;
  std::string_view script;
};

// The built stand-in: the full library, or variants/<variant>/<library>.
std::filesystem::path stand_in_library(const StandIn& stand_in, std::string_view variant);

// Copies the stand-in into `dir` with `script` beside it; the copy's path.
std::filesystem::path install_stand_in(const StandIn& stand_in, const std::filesystem::path& dir,
                                       const std::string& script, std::string_view variant);

// A stand-in's test hooks, through its own exports.
class StandInHooks {
 public:
  // `calls_hook`: the export that counts the calls of another export by its name.
  StandInHooks(const std::filesystem::path& library, const char* calls_hook);
  std::uint64_t calls(const char* export_name) const;

 protected:
  // What the hook `name` (no arguments) returns; `fallback` when the library lacks it.
  template <class R>
  R hook_value(const char* name, R fallback) const {
    auto f = lib_.function<R (*)()>(name);
    return f ? (*f)() : fallback;
  }
  platform::DynLib& lib() { return lib_; }
  const platform::DynLib& lib() const { return lib_; }

 private:
  platform::DynLib lib_;
  const char* calls_hook_;
};

}  // namespace plimo::sources::test
