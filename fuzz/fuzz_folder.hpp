#pragma once
// A fresh folder for one fuzz input, removed afterwards (the fuzzer ends without running exit
// handlers, so nothing may outlive the input).
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace plimo::fuzz {

struct FuzzFolder {
  std::filesystem::path path;
  explicit FuzzFolder(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~FuzzFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;
};

}  // namespace plimo::fuzz
