#pragma once
// Shared libraries loaded at run time (vendor SDKs): open a file, look up its exported symbols.
// Linux implementation over dlopen/dlsym. Error texts are the loader's own reason, without the
// leading "<path>: " that the loader puts in front of it, so callers can put the path where
// they want it.
#include <filesystem>
#include <string>
#include <string_view>

#include "plimo/base/result.hpp"

namespace plimo::platform {

class DynLib {
 public:
  DynLib() = default;
  DynLib(DynLib&& o) noexcept;
  DynLib& operator=(DynLib&& o) noexcept;
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;
  // Closes the library unless keep_loaded() was called.
  ~DynLib();

  // Loads the library at `path` with every symbol bound at once and none of them made visible to
  // other libraries. Its own dependencies are found the usual way (its RUNPATH, e.g. $ORIGIN).
  static base::Result<DynLib, std::string> open(const std::filesystem::path& path);

  // The address of an exported symbol, or the lookup error ("undefined symbol: <name>").
  base::Result<void*, std::string> symbol(const char* name) const;

  // The same, as a function pointer type.
  template <class Fn>
  base::Result<Fn, std::string> function(const char* name) const {
    auto s = symbol(name);
    if (!s) return base::unexpected(std::move(s).error());
    return reinterpret_cast<Fn>(*s);
  }

  bool is_open() const { return handle_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

  // The library stays mapped for the rest of the process: the destructor no longer closes it,
  // so function pointers taken from it stay valid however long they are kept.
  void keep_loaded() { keep_ = true; }

 private:
  void close();

  void* handle_ = nullptr;
  std::filesystem::path path_;
  bool keep_ = false;
};

// True when a reason DynLib::open gave says the file itself is damaged (cut short, too short to
// hold a header, not an ELF file), so a fresh copy would load; false for anything else, such as a
// library it needs that cannot be found or is too old.
bool dynlib_reason_is_bad_file(std::string_view reason);

}  // namespace plimo::platform
