/*
 * Creates and removes scratch directories for tests and reads and writes whole files in them,
 * mostly without reporting errors.
 */
#include "plimo/testsupport/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace plimo::testsupport {

std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "plimo-test-XXXXXX").string();
  // mkdtemp replaces the X characters inside tmpl, so the same string then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

void remove_temp_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  // A test may have taken away its directory's write permission, which would block the removal.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir, ec);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path write_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes) {
  const std::filesystem::path p = dir / name;
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

}  // namespace plimo::testsupport
