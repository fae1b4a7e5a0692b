#pragma once
// A fresh folder per test below the test temporary folder, removed afterwards (with its owner
// permissions restored first, for tests that take them away).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace plimo::core::test {

// Empty when the folder cannot be made.
inline std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "plimo-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

inline void remove_temp_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir, ec);
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the bytes to dir/name, making missing folders on the way; gives the file's path.
inline std::filesystem::path write_file(const std::filesystem::path& dir, std::string_view name,
                                        std::string_view bytes) {
  const std::filesystem::path p = dir / name;
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

struct TempDir {
  std::filesystem::path path = make_temp_dir();
  TempDir() { EXPECT_FALSE(path.empty()) << "cannot make a temporary folder"; }
  ~TempDir() { remove_temp_dir(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A test fixture with its own folder `dir_`.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty()) << "cannot make a temporary folder";
  }
  void TearDown() override { remove_temp_dir(dir_); }
  std::filesystem::path write(std::string_view name, std::string_view bytes) const {
    return write_file(dir_, name, bytes);
  }
  static std::string slurp(const std::filesystem::path& p) { return test::slurp(p); }

  std::filesystem::path dir_;
};

}  // namespace plimo::core::test
