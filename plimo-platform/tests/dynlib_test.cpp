// Shared libraries at run time, on a library every system has (the C maths library) and on
// files that are not loadable.
#include "plimo/platform/dynlib.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/testsupport/tiny_elf.hpp"

namespace plimo::platform {
namespace {

using testsupport::tiny_elf;
using testsupport::TinyElf;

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
    EXPECT_EQ(dynlib_reason_is_bad_file(lib.error()), c.path == text || c.path == tiny);
  }
}

// What the loader maps is checked, nothing else: a segment that holds nothing of the file may
// name any offset, and the section headers (never read by the loader) may lie past the end. A
// file that lacks what a segment maps, or a library it needs, still fails with its reason, and
// only the damaged file is told as damaged.
TEST(DynLib, OnlyWhatTheLoaderMapsMustBeInTheFile) {
#if defined(__x86_64__)
  testsupport::TempDir tmp;
  struct Case {
    const char* name;
    TinyElf elf;
    std::string cut_to;  // empty: it loads; else the reason starts with it
    bool bad_file;
  };
  TinyElf bss_past_end, bss_page_past_end, sections_past_end, maps_past_end, needs;
  bss_past_end.bss_offset = 0x10000;
  bss_page_past_end.bss_offset = 0x10010;
  sections_past_end.shoff = 0x100000;
  sections_past_end.shnum = 12;
  maps_past_end.text_filesz_extra = 0x2000;
  needs.needed = "libplimo-absent-test.so.7";
  const Case cases[] = {
      {"plain", {}, "", false},
      {"memory-only segment past the end", bss_past_end, "", false},
      // Off a page boundary, the loader clears the rest of that page: past the end, that ends the
      // process with SIGBUS.
      {"memory-only segment's page past the end", bss_page_past_end,
       "file is truncated: the page of a memory-only segment ends at byte 65537", true},
      {"section headers past the end", sections_past_end, "", false},
      {"a segment maps past the end", maps_past_end, "file is truncated: a loadable segment", true},
      {"needs a library that is not there", needs, "libplimo-absent-test.so.7: cannot open shared object file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = testsupport::write_file(tmp.path, std::string(c.name) + ".so", tiny_elf(c.elf));
    auto lib = DynLib::open(file);
    if (c.cut_to.empty()) {
      EXPECT_TRUE(lib) << lib.error();
      continue;
    }
    ASSERT_FALSE(lib);
    EXPECT_TRUE(lib.error().starts_with(c.cut_to)) << lib.error();
    EXPECT_EQ(dynlib_reason_is_bad_file(lib.error()), c.bad_file) << lib.error();
  }
  // Cut inside its program headers: refused before the loader sees it.
  const std::string whole = tiny_elf({});
  const auto cut = testsupport::write_file(tmp.path, "cut.so", whole.substr(0, sizeof(Elf64_Ehdr) + 10));
  auto refused = DynLib::open(cut);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("file is truncated: the program header table")) << refused.error();
  EXPECT_TRUE(dynlib_reason_is_bad_file(refused.error()));
#else
  GTEST_SKIP() << "the crafted library is for x86-64";
#endif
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
  // Where its last loadable segment ends: past it lie only section contents and headers, which
  // the loader never reads.
  Elf64_Ehdr eh{};
  ASSERT_GE(whole.size(), sizeof eh);
  std::memcpy(&eh, whole.data(), sizeof eh);
  std::uint64_t loaded_end = 0;
  for (std::size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    ASSERT_LE(eh.e_phoff + (i + 1) * sizeof ph, whole.size());
    std::memcpy(&ph, whole.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD) loaded_end = std::max<std::uint64_t>(loaded_end, ph.p_offset + ph.p_filesz);
  }
  ASSERT_GT(loaded_end, 4096u);
  ASSERT_LT(loaded_end, whole.size());
  // Whole, or without what lies past its segments, the copy loads; at half, at its headers
  // alone and a byte short of its last segment, it is refused with the reason.
  for (std::size_t keep : {whole.size(), whole.size() - 1, std::size_t{loaded_end}}) {
    const auto copy = testsupport::write_file(tmp.path, "libm-" + std::to_string(keep) + ".so", whole.substr(0, keep));
    auto loaded = DynLib::open(copy);
    EXPECT_TRUE(loaded) << keep << ": " << loaded.error();
  }
  for (std::size_t cut : {whole.size() / 2, std::size_t{4096}, std::size_t{loaded_end - 1}}) {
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
