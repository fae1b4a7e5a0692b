// Shared libraries at run time, on a library every system has (the C maths library) and on
// files that are not loadable.
#include "plimo/platform/dynlib.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::platform {
namespace {

TEST(DynLib, SymbolsOfALoadedLibrary) {
  auto lib = DynLib::open("libm.so.6");
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_TRUE(lib->is_open());
  auto cosine = lib->function<double (*)(double)>("cos");
  ASSERT_TRUE(cosine) << cosine.error();
  EXPECT_DOUBLE_EQ((*cosine)(0.0), 1.0);
  auto missing = lib->symbol("no_such_function_here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "undefined symbol: no_such_function_here");
  // Moved from: the new owner holds the library.
  DynLib other = std::move(*lib);
  EXPECT_TRUE(other.is_open());
  EXPECT_FALSE(lib->is_open());
  EXPECT_FALSE(lib->symbol("cos"));
}

TEST(DynLib, FilesThatDoNotLoad) {
  testsupport::TempDir tmp;
  const auto text = testsupport::write_file(tmp.path, "text.so", std::string(4096, 'x'));
  const auto tiny = testsupport::write_file(tmp.path, "tiny.so", "x");
  struct Case {
    std::filesystem::path path;
    std::string want;
  };
  for (const Case& c :
       {Case{tmp.path / "none.so", "cannot open shared object file: No such file or directory"},
        Case{text, "invalid ELF header"}, Case{tiny, "file too short"}, Case{"", "empty library path"}}) {
    SCOPED_TRACE(c.path.string());
    auto lib = DynLib::open(c.path);
    ASSERT_FALSE(lib);
    EXPECT_EQ(lib.error(), c.want);  // the loader's reason, without the path in front
  }
}

}  // namespace
}  // namespace plimo::platform
