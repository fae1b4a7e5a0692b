#pragma once
// A fresh folder per test below the test temporary folder, removed afterwards (with its owner
// permissions restored first, for tests that take them away).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace plimo::testsupport {

// Empty when the folder cannot be made.
std::filesystem::path make_temp_dir();
void remove_temp_dir(const std::filesystem::path& dir);

// The whole file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// Writes the bytes to dir/name, making missing folders on the way; gives the file's path.
std::filesystem::path write_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);

struct TempDir {
  std::filesystem::path path = make_temp_dir();
  TempDir() { EXPECT_FALSE(path.empty()) << "cannot make a temporary folder"; }
  ~TempDir() { remove_temp_dir(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The process's working folder is `dir` for the scope's life, then the old one again.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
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
  static std::string slurp(const std::filesystem::path& p) { return testsupport::slurp(p); }

  std::filesystem::path dir_;
};

}  // namespace plimo::testsupport
