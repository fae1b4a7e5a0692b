// Shared libraries at run time, on a library every system has (the C maths library) and on
// files that are not loadable.
#include "plimo/platform/dynlib.hpp"

#include <dlfcn.h>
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

// A library cut short maps past the end of its file; the loader would hand out pages that end
// the process with SIGBUS at first touch. Such a file is refused before the loader sees it.
TEST(DynLib, ALibraryCutShortIsRefusedBeforeItIsMapped) {
  testsupport::TempDir tmp;
  auto lib = DynLib::open("libm.so.6");
  ASSERT_TRUE(lib) << lib.error();
  Dl_info info{};
  auto cosine = lib->symbol("cos");
  ASSERT_TRUE(cosine);
  ASSERT_NE(dladdr(*cosine, &info), 0);
  std::ifstream in(info.dli_fname, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 4096u);
  // Whole, the copy loads; at half and at its headers alone, it is refused with the reason.
  const auto copy = testsupport::write_file(tmp.path, "libm-copy.so", whole);
  EXPECT_TRUE(DynLib::open(copy));
  for (std::size_t cut : {whole.size() / 2, std::size_t{4096}, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    const auto part = testsupport::write_file(tmp.path, "libm-" + std::to_string(cut) + ".so", whole.substr(0, cut));
    auto refused = DynLib::open(part);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("file is truncated: ")) << refused.error();
    EXPECT_NE(refused.error().find("the file has " + std::to_string(cut)), std::string::npos) << refused.error();
  }
}

}  // namespace
}  // namespace plimo::platform
