// The stand-ins are built under PLIMO_BINARY_DIR/tools.
#include "stand_in.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

namespace plimo::sources::test {

namespace fs = std::filesystem;

fs::path stand_in_library(const StandIn& stand_in, std::string_view variant) {
  const fs::path dir = fs::path(PLIMO_BINARY_DIR) / "tools" / std::string(stand_in.tool);
  const std::string file(stand_in.library);
  return variant.empty() ? dir / file : dir / "variants" / std::string(variant) / file;
}

fs::path install_stand_in(const StandIn& stand_in, const fs::path& dir, const std::string& script,
                          std::string_view variant) {
  // One code serves the three calls. copy_file clears it on success, so the check below is about
  // the copy; a folder that could not be made shows up there as a failed copy.
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path to = dir / std::string(stand_in.library);
  // A new file, never the old one rewritten: a copy still mapped must not change under its user.
  fs::remove(to, ec);
  const fs::path from = stand_in_library(stand_in, variant);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "copy " << from << ": " << ec.message();
  // The temporary stream closes at the end of this statement, so the script is written out before
  // a caller can load the library.
  std::ofstream(dir / std::string(stand_in.script), std::ios::binary) << script;
  return to;
}

// Only the pointer `calls_hook` is kept, so it must outlive this object, as a string literal does.
StandInHooks::StandInHooks(const fs::path& library, const char* calls_hook) : calls_hook_(calls_hook) {
  auto lib = platform::DynLib::open(library);
  EXPECT_TRUE(lib) << lib.error();
  if (lib) lib_ = std::move(*lib);
}

std::uint64_t StandInHooks::calls(const char* export_name) const {
  auto f = lib_.function<std::uint64_t (*)(const char*)>(calls_hook_);
  // Zero also stands for a library without the hook.
  return f ? (*f)(export_name) : 0;
}

}  // namespace plimo::sources::test
