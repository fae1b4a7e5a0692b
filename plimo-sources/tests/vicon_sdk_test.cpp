// The Vicon SDK binding: where the library is looked for and in which order (on real folders),
// the exact texts when nothing is found or a load fails, the release of a library, and the
// helpers that read what the library hands back (names, transforms, the filter, the address).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "plimo/platform/known_folders.hpp"
#include "plimo/sources/vicon.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "vicon_test_util.hpp"

namespace plimo::sources {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDirTest;

constexpr const char* kFile = "libViconDataStreamSDK_C.so";

TEST(ViconFindDll, CandidatesInOrder) {
  testsupport::TempDir tmp;
  const fs::path folder = tmp.path / "sdk folder";
  fs::create_directories(folder);
  const ViconSearchBases bases{fs::path("/opt/plimo/bin")};
  const std::vector<fs::path> rest = {fs::path("/data/sdk/vicon") / kFile, fs::path("/opt/plimo/bin") / kFile,
                                      fs::path("/opt/plimo/bin/sdk/vicon") / kFile};
  struct Case {
    std::string dll_dir;
    std::vector<fs::path> first;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t ", {}},
      // A folder, with blanks around it: the library in it comes first.
      {"  " + folder.string() + "\t", {folder / kFile}},
      // Anything else is taken as the library file itself, existing or not, whatever its name.
      {(tmp.path / "gone" / "ViconDataStreamSDK_C.dll").string(), {tmp.path / "gone" / "ViconDataStreamSDK_C.dll"}},
      {" " + (folder / "my.so").string() + " ", {folder / "my.so"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dll_dir);
    std::vector<fs::path> want = c.first;
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(vicon_find_dll(c.dll_dir, "/data", bases), want);
  }
  // The program's folder is the running executable's.
  EXPECT_EQ(ViconSearchBases::of_process().program_dir, platform::executable_dir());
  // An unknown program folder adds nothing; an empty data folder (the working folder) neither.
  EXPECT_EQ(vicon_find_dll("", "/data", ViconSearchBases{}), (std::vector<fs::path>{rest[0]}));
  EXPECT_EQ(vicon_find_dll("", "", ViconSearchBases{}), std::vector<fs::path>{});
}

class ViconLoad : public TempDirTest {
 protected:
  fs::path install(const fs::path& dir, std::string_view variant = {}) {
    return vicon_test::install_sim(dir, "", variant);
  }
  std::string loaded_from(std::string_view dll_dir, const ViconSearchBases& bases) {
    auto sdk = vicon_sdk_load(dll_dir, dir_ / "data", bases);
    if (!sdk) return "error: " + sdk.error();
    return sdk->path.string();
  }
};

TEST_F(ViconLoad, TheFirstExistingFileOfTheSearchIsLoaded) {
  const ViconSearchBases bases{dir_ / "program"};
  const fs::path custom = install(dir_ / "custom");
  const fs::path data = install(dir_ / "data" / "sdk" / "vicon");
  const fs::path program = install(dir_ / "program");
  const fs::path program_sdk = install(dir_ / "program" / "sdk" / "vicon");
  // A library planted in the working folder's sdk/vicon is never loaded.
  const fs::path current = install(dir_ / "current" / "sdk" / "vicon");
  testsupport::ScopedCwd cwd(dir_ / "current");
  const fs::path renamed = dir_ / "named" / "vicon-any-name.so";
  fs::create_directories(renamed.parent_path());
  fs::copy_file(custom, renamed);
  fs::create_directories(dir_ / "empty");

  // The setting first: a folder (blanks around it), the file itself, any file name.
  EXPECT_EQ(loaded_from("  " + (dir_ / "custom").string() + " ", bases), custom.string());
  EXPECT_EQ(loaded_from(custom.string(), bases), custom.string());
  EXPECT_EQ(loaded_from(renamed.string(), bases), renamed.string());
  // A folder without the library, a file that does not exist, or nothing: the data folder.
  EXPECT_EQ(loaded_from((dir_ / "empty").string(), bases), data.string());
  EXPECT_EQ(loaded_from((dir_ / "missing.so").string(), bases), data.string());
  EXPECT_EQ(loaded_from("   ", bases), data.string());
  // Then the program's folder and its sdk/vicon; never the working folder's sdk/vicon.
  fs::remove(data);
  EXPECT_EQ(loaded_from("", bases), program.string());
  fs::remove(program);
  EXPECT_EQ(loaded_from("", bases), program_sdk.string());
  fs::remove(program_sdk);
  EXPECT_EQ(loaded_from("", bases), "error: " + std::string(kViconNotFound));
  {
    auto sdk = vicon_sdk_load("", dir_ / "data");
    EXPECT_FALSE(sdk && sdk->path.parent_path() == current.parent_path()) << sdk->path;
  }
  // A folder with the library's name is no library; a link to one is.
  fs::remove(current);
  fs::create_directories(dir_ / "data" / "sdk" / "vicon" / kFile);
  fs::create_symlink(custom, dir_ / "program" / kFile);
  EXPECT_EQ(loaded_from("", bases), (dir_ / "program" / kFile).string());
  fs::remove(dir_ / "program" / kFile);
  EXPECT_EQ(loaded_from("", bases), "error: " + std::string(kViconNotFound));
}

TEST_F(ViconLoad, ExactTextsOfTheFailures) {
  const fs::path short_file = write("short/lib.so", "not a library");
  const fs::path text_file = write("text/lib.so", std::string(4096, 'x'));
  struct Case {
    std::string name;
    std::vector<fs::path> candidates;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing",
       {dir_ / "a.so", dir_ / "b" / kFile},
       "ViconDataStreamSDK_C.dll을 찾지 못했어요 (SDK 폴더를 지정해 주세요)"},
      {"short file", {short_file}, short_file.string() + ": file too short"},
      {"not a library", {dir_ / "none.so", text_file}, text_file.string() + ": invalid ELF header"},
      {"no parent names",
       {install(dir_ / "np", "no-parent-name")},
       "Client_GetSegmentParentName: undefined symbol: Client_GetSegmentParentName"},
      // The first missing one in the table's order is the one named.
      {"no frames nor parents",
       {install(dir_ / "nfp", "no-frame-or-parent")},
       "Client_GetFrame: undefined symbol: Client_GetFrame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sdk = vicon_sdk_load_from(c.candidates);
    ASSERT_FALSE(sdk);
    EXPECT_EQ(sdk.error(), c.want);
    // A library that lacked a function is not kept.
    for (const auto& p : c.candidates) EXPECT_FALSE(vicon_test::mapped(p)) << p;
  }
}

TEST_F(ViconLoad, AllSixteenResolvedAndTheLibraryReleasedWithIt) {
  const fs::path lib = install(dir_ / "lib");
  {
    auto sdk = vicon_sdk_load_from(std::vector<fs::path>{lib});
    ASSERT_TRUE(sdk) << sdk.error();
    EXPECT_EQ(sdk->path, lib);
    const void* fns[] = {reinterpret_cast<const void*>(sdk->create),
                         reinterpret_cast<const void*>(sdk->destroy),
                         reinterpret_cast<const void*>(sdk->connect),
                         reinterpret_cast<const void*>(sdk->disconnect),
                         reinterpret_cast<const void*>(sdk->is_connected),
                         reinterpret_cast<const void*>(sdk->set_stream_mode),
                         reinterpret_cast<const void*>(sdk->enable_segment_data),
                         reinterpret_cast<const void*>(sdk->get_frame),
                         reinterpret_cast<const void*>(sdk->get_frame_number),
                         reinterpret_cast<const void*>(sdk->get_subject_count),
                         reinterpret_cast<const void*>(sdk->get_subject_name),
                         reinterpret_cast<const void*>(sdk->get_segment_count),
                         reinterpret_cast<const void*>(sdk->get_segment_name),
                         reinterpret_cast<const void*>(sdk->get_segment_parent_name),
                         reinterpret_cast<const void*>(sdk->get_segment_local_translation),
                         reinterpret_cast<const void*>(sdk->get_segment_local_rotation_quaternion)};
    for (std::size_t i = 0; i < std::size(fns); ++i) {
      auto direct = sdk->library.symbol(kViconFunctionNames[i]);
      ASSERT_TRUE(direct) << kViconFunctionNames[i];
      EXPECT_EQ(fns[i], *direct) << kViconFunctionNames[i];
    }
    EXPECT_TRUE(vicon_test::mapped(lib));
  }
  EXPECT_FALSE(vicon_test::mapped(lib));
}

TEST(ViconNames, ReadFromTheBuffer) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::string("Hero\0junk", 9), "Hero"},
      {std::string(1, '\0'), ""},
      {"\xff\xfe"
       "AB",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "AB"},
      {"Ha\xC3", "Ha\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::array<char, kViconNameBytes> buf{};
    std::copy(c.bytes.begin(), c.bytes.end(), buf.begin());
    EXPECT_EQ(vicon_name_from_buffer(buf), c.want);
  }
  // No terminator: all 256 bytes, nothing past them.
  std::array<char, kViconNameBytes + 8> wide;
  wide.fill('A');
  EXPECT_EQ(vicon_name_from_buffer(std::span<const char>(wide.data(), kViconNameBytes)),
            std::string(kViconNameBytes, 'A'));
}

TEST(ViconSettingsText, AddressAndFilterTerms) {
  core::ViconSettings s;
  EXPECT_EQ(vicon_server_address(s), "127.0.0.1:801");
  s.server_ip = " \t10.0.0.5 ";
  s.port = 801;
  EXPECT_EQ(vicon_server_address(s), "10.0.0.5:801");

  EXPECT_EQ(vicon_filter_terms("Hero, ,villain "), (std::vector<std::string>{"hero", "villain"}));
  EXPECT_EQ(vicon_filter_terms(" , ,, "), std::vector<std::string>{});
  EXPECT_EQ(vicon_filter_terms(""), std::vector<std::string>{});
  EXPECT_EQ(vicon_filter_terms("ÄRGER\u3000"), (std::vector<std::string>{"ärger"}));

  const auto terms = vicon_filter_terms("Hero, ,villain ");
  EXPECT_TRUE(vicon_filter_keeps(terms, "HERO_01"));
  EXPECT_TRUE(vicon_filter_keeps(terms, "TheVillain"));
  EXPECT_FALSE(vicon_filter_keeps(terms, "Prop1"));
  EXPECT_TRUE(vicon_filter_keeps({}, "Prop1"));
  EXPECT_TRUE(vicon_filter_keeps(vicon_filter_terms("ärger"), "GROSSER ÄRGER"));
}

TEST(ViconTransform, AxesUnitsAndNormalisation) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::array<double, 7> in;                  // tx ty tz qx qy qz qw
    std::optional<std::array<float, 7>> want;  // px py pz rx ry rz rw; none: refused
  };
  const float r = 1.0f / std::sqrt(30.0f);
  const std::vector<Case> cases = {
      {{100, 200, 300, 0, 0, 0, 1}, std::array<float, 7>{-0.2f, 0.3f, 0.1f, 0, 0, 0, 1}},
      {{0, 0, 0, 0, 0, 0, 2}, std::array<float, 7>{0, 0, 0, 0, 0, 0, 1}},
      {{0, 0, 0, 1, 2, 3, 4}, std::array<float, 7>{0, 0, 0, 2 * r, -3 * r, -1 * r, 4 * r}},
      // Within the capture reach (10 km; millimetres on the wire).
      {{0, 0, 9.9e6, 0, 0, 0, 1}, std::array<float, 7>{0, 9900, 0, 0, 0, 0, 1}},
      // Refused as the VMC input refuses them, never read as the identity or passed on.
      {{0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {{0, 0, 0, 1e-7, 0, 0, 0}, std::nullopt},
      {{0, 0, 0, kNan, 0, 0, 1}, std::nullopt},
      {{0, 0, 0, kInf, 0, 0, 1}, std::nullopt},
      {{kNan, 0, 0, 0, 0, 0, 1}, std::nullopt},
      {{0, 0, 1.0001e7, 0, 0, 0, 1}, std::nullopt},
      {{1e300, -1e300, 0, 0, 0, 0, 1}, std::nullopt},
      {{0, -kInf, 0, 0, 0, 0, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases.data());
    const auto p = vicon_local_transform(c.in[0], c.in[1], c.in[2], c.in[3], c.in[4], c.in[5], c.in[6]);
    ASSERT_EQ(p.has_value(), c.want.has_value());
    if (!p) continue;
    const float got[7] = {p->px, p->py, p->pz, p->rx, p->ry, p->rz, p->rw};
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(got[i], (*c.want)[i], 1e-6f) << i;
  }
}

}  // namespace
}  // namespace plimo::sources
