// A library that tells when it is loaded: its constructor appends "loaded into pid <pid>" to the
// file of its own path with ".loaded" added. The tests name it where a source would load an SDK.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

const char kSelf = 0;

__attribute__((constructor)) void note_load() {
  Dl_info info{};
  if (::dladdr(&kSelf, &info) == 0 || info.dli_fname == nullptr) return;
  const std::string marker = std::string(info.dli_fname) + ".loaded";
  if (std::FILE* f = std::fopen(marker.c_str(), "a")) {
    std::fprintf(f, "loaded into pid %ld\n", static_cast<long>(::getpid()));
    std::fclose(f);
  }
}

}  // namespace
