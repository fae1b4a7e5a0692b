#include "plimo/platform/dynlib.hpp"

#include <dlfcn.h>
#include <link.h>

#include <string_view>
#include <utility>

namespace plimo::platform {

namespace {

// dlerror's text without a leading "<path>: " (the loader names the file it was given; the
// caller decides where the path goes).
std::string loader_reason(const std::string& path, const char* text) {
  std::string_view t = text != nullptr ? std::string_view(text) : std::string_view("unknown error");
  if (!path.empty() && t.size() > path.size() + 2 && t.starts_with(path) && t.substr(path.size(), 2) == ": ") {
    t.remove_prefix(path.size() + 2);
  }
  return std::string(t);
}

}  // namespace

DynLib::DynLib(DynLib&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), path_(std::move(o.path_)), keep_(o.keep_) {}

DynLib& DynLib::operator=(DynLib&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, nullptr);
    path_ = std::move(o.path_);
    keep_ = o.keep_;
  }
  return *this;
}

DynLib::~DynLib() { close(); }

void DynLib::close() {
  if (handle_ != nullptr && !keep_) dlclose(handle_);
  handle_ = nullptr;
}

base::Result<DynLib, std::string> DynLib::open(const std::filesystem::path& path) {
  const std::string p = path.string();
  if (p.empty()) return base::unexpected(std::string("empty library path"));
  (void)dlerror();
  void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return base::unexpected(loader_reason(p, dlerror()));
  DynLib lib;
  lib.handle_ = h;
  lib.path_ = path;
  return lib;
}

base::Result<void*, std::string> DynLib::symbol(const char* name) const {
  if (handle_ == nullptr) return base::unexpected(std::string("library not loaded"));
  (void)dlerror();
  void* s = dlsym(handle_, name);
  if (const char* text = dlerror(); text != nullptr) {
    const std::string err = text;  // the next loader call may reuse the text's storage
    // The loader names the library by the file it found, which for a bare name is not the
    // name given.
    std::string found;
    struct link_map* map = nullptr;
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) found = map->l_name;
    std::string reason = loader_reason(found, err.c_str());
    return base::unexpected(reason == err ? loader_reason(path_.string(), err.c_str()) : std::move(reason));
  }
  // A symbol whose value is null exists but cannot be called.
  if (s == nullptr) return base::unexpected(std::string("null symbol: ") + name);
  return s;
}

}  // namespace plimo::platform
