// The ChingMu SDK binding: where the library is looked for, the once-only load with its exact
// error texts, the start lock, and the hierarchy store the SDK's callbacks fill. Each test loads
// its own copy of the stand-in library into a load cell of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chingmu_test_util.hpp"
#include "plimo/sources/chingmu/sdk.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::sources::chingmu {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDirTest;

TEST(ChingMuFindDll, CandidatesInOrder) {
  testsupport::TempDir tmp;
  const fs::path folder = tmp.path / "sdk folder";
  fs::create_directories(folder);
  const CmSearchBases bases{fs::path("/opt/plimo/bin/x")};
  auto tail = [](const fs::path& base) {
    return std::vector<fs::path>{base / "libCMVrpn.so", base / "sdk/chingmu/libCMVrpn.so",
                                 base / "VRPN_VMC_Standalone (2)/dll/libCMVrpn.so",
                                 base / "ChingMuPythonSDKs-main/libCMVrpn.so"};
  };
  std::vector<fs::path> rest;
  for (const fs::path& b : {fs::path("/data"), fs::path("/opt/plimo/bin/x"), fs::path("/opt/plimo")}) {
    for (const fs::path& p : tail(b)) rest.push_back(p);
  }
  struct Case {
    std::string dll_path;
    std::vector<fs::path> first;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t", {}},
      // A folder, with blanks around it: the library file in it comes first.
      {"  " + folder.string() + "  ", {folder / "libCMVrpn.so"}},
      // A file that does not exist is still tried first; the search goes on after it.
      {(tmp.path / "gone/CMVrpn.dll").string(), {tmp.path / "gone/CMVrpn.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dll_path);
    std::vector<fs::path> want = c.first;
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(cmvrpn_find_dll(c.dll_path, "/data", bases), want);
  }
  // An empty data folder (it would mean the working folder) and an unknown program folder add
  // nothing.
  EXPECT_EQ(cmvrpn_find_dll("", "", CmSearchBases{}), std::vector<fs::path>{});
}

// A library planted in the working folder is never among the files tried, whatever the data
// folder; a configured relative path still is.
TEST(ChingMuFindDll, TheWorkingFolderIsNotSearched) {
  testsupport::TempDir tmp;
  const fs::path work = fs::canonical(tmp.path);
  for (const char* planted : {"libCMVrpn.so", "sdk/chingmu/libCMVrpn.so", "ChingMuPythonSDKs-main/libCMVrpn.so"}) {
    testsupport::write_file(work, planted, "planted");
  }
  testsupport::ScopedCwd cwd(work);
  for (const fs::path& data : {fs::path(), fs::path("/data")}) {
    SCOPED_TRACE(data.string());
    const std::vector<fs::path> candidates = cmvrpn_find_dll("", data);
    EXPECT_FALSE(candidates.empty());
    for (const fs::path& c : candidates) {
      const fs::path absolute = fs::absolute(c).lexically_normal();
      EXPECT_NE(absolute.parent_path(), work) << c;
      EXPECT_FALSE(absolute.string().starts_with(work.string() + "/")) << c;
    }
  }
  EXPECT_EQ(cmvrpn_find_dll("lib/mine.so", "/data").front(), fs::path("lib/mine.so"));
}

class ChingMuLoad : public TempDirTest {
 protected:
  fs::path install(std::string_view variant = {}, const std::string& sub = "lib") {
    return test::install_sim(dir_ / sub, "", variant);
  }
};

TEST_F(ChingMuLoad, FirstExistingFileIsLoadedFoldersAndMissingFilesSkipped) {
  const fs::path lib = install();
  fs::create_directories(dir_ / "folder" / "libCMVrpn.so");
  fs::create_symlink(lib, dir_ / "link.so");
  const std::vector<fs::path> candidates = {dir_ / "missing.so", dir_ / "folder" / "libCMVrpn.so", dir_ / "link.so",
                                            lib};
  CmLoadCell cell;
  auto picked = cell.pick(candidates);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ((*picked)->path, dir_ / "link.so");  // a link to a file counts as the file
  EXPECT_EQ(cell.loaded(), *picked);
  // Loaded once: an empty list or other candidates get the same table.
  auto again = cell.pick({});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *picked);
}

TEST_F(ChingMuLoad, ExactTextsOfTheFailures) {
  const fs::path short_file = write("short/libCMVrpn.so", "not a library");
  const fs::path text_file = write("text/libCMVrpn.so", std::string(4096, 'x'));
  struct Case {
    std::string name;
    std::vector<fs::path> candidates;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", {dir_ / "a.so", dir_ / "b" / "libCMVrpn.so"}, std::string(kCmNotFound)},
      {"short file", {short_file}, short_file.string() + ": file too short"},
      {"not a library", {text_file}, text_file.string() + ": invalid ELF header"},
      {"no start", {install("no-start", "ns")}, "CMVrpnStartExtern: undefined symbol: CMVrpnStartExtern"},
      {"no end registration",
       {install("no-register-end", "nr")},
       "CMPluginRegisterEndHierarchy: undefined symbol: CMPluginRegisterEndHierarchy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmLoadCell cell;
    auto picked = cell.pick(c.candidates);
    ASSERT_FALSE(picked);
    EXPECT_EQ(picked.error(), c.want);
    EXPECT_EQ(cell.loaded(), nullptr);
  }
}

TEST_F(ChingMuLoad, AFailureStaysForTheCellsLife) {
  const fs::path bad = write("bad/libCMVrpn.so", std::string(4096, 'x'));
  const fs::path good = install();
  CmLoadCell cell;
  auto first = cell.pick(std::vector<fs::path>{bad});
  ASSERT_FALSE(first);
  // A corrected path gets the first error, not a new load.
  auto second = cell.pick(std::vector<fs::path>{good});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  // With no existing candidate at all the not-found text comes back; the cell stays failed.
  auto none = cell.pick(std::vector<fs::path>{dir_ / "none.so"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kCmNotFound);
  auto third = cell.pick(std::vector<fs::path>{good});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), first.error());
}

TEST_F(ChingMuLoad, OptionalFunctionsMayBeMissing) {
  struct Case {
    std::string variant;
    bool log, connect, raw, tracker, detected, unregister;
  };
  const std::vector<Case> cases = {
      {"", true, true, true, true, true, true},
      {"no-enable-log", false, true, true, true, true, true},
      {"no-connect", true, false, true, true, true, true},
      {"no-raw", true, true, false, true, true, true},
      {"no-tracker", true, true, true, false, true, true},
      {"no-tracker-detected", true, true, true, true, false, true},
      {"no-unregister", true, true, true, true, true, false},
      {"lower-unregister", true, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    auto api = cmvrpn_load(install(c.variant, "v-" + c.variant));
    ASSERT_TRUE(api) << api.error();
    EXPECT_NE(api->start, nullptr);
    EXPECT_NE(api->retarget, nullptr);
    EXPECT_EQ(api->enable_log != nullptr, c.log);
    EXPECT_EQ(api->connect != nullptr, c.connect);
    EXPECT_EQ(api->raw != nullptr, c.raw);
    EXPECT_EQ(api->tracker != nullptr, c.tracker);
    EXPECT_EQ(api->tracker_detected != nullptr, c.detected);
    EXPECT_EQ(api->has_trackers(), c.tracker && c.detected);
    EXPECT_EQ(api->unregister_update != nullptr, c.unregister);
    EXPECT_EQ(api->unregister_reset != nullptr, c.unregister);
    EXPECT_EQ(api->unregister_end != nullptr, c.unregister);
  }
}

TEST_F(ChingMuLoad, UnregisterSpellings) {
  struct Case {
    std::string variant;
    const char* end_called;
  };
  // The first spelling wins when both exist; a library with only the second uses that one.
  const std::vector<Case> cases = {{"both-unregister", "CMPluginUnRegisterEndHierarchy"},
                                   {"lower-unregister-end", "CMPLuginUnRegisterEndHierarchy"},
                                   {"lower-unregister", "CMPLuginUnRegisterEndHierarchy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    const fs::path lib = install(c.variant, "u-" + c.variant);
    auto api = cmvrpn_load(lib);
    ASSERT_TRUE(api) << api.error();
    ASSERT_NE(api->unregister_end, nullptr);
    api->unregister_end("MCAvatar@127.0.0.1:3884", nullptr, &cm_on_end_hierarchy);
    test::SimHooks hooks(lib);
    EXPECT_EQ(hooks.calls(c.end_called), 1u);
    EXPECT_EQ(hooks.calls("CMPluginUnRegisterEndHierarchy") + hooks.calls("CMPLuginUnRegisterEndHierarchy"), 1u);
  }
}

TEST_F(ChingMuLoad, StartOnceQuitOnlyWhatWasStarted) {
  const fs::path lib = install();
  test::SimHooks hooks(lib);
  {
    CmLoadCell cell;
    cell.quit();  // nothing loaded: nothing happens
    auto picked = cell.pick(std::vector<fs::path>{lib});
    ASSERT_TRUE(picked) << picked.error();
    cell.quit();  // loaded, never started
    EXPECT_EQ(hooks.calls("CMVrpnQuitExtern"), 0u);
    cell.start(**picked, true);
    cell.start(**picked, false);
    EXPECT_EQ(hooks.calls("CMVrpnStartExtern"), 1u);
    EXPECT_EQ(hooks.calls("CMVrpnEnableLog"), 2u);  // the log switch on every start
    cell.quit();
    cell.quit();
    EXPECT_EQ(hooks.calls("CMVrpnQuitExtern"), 1u);
    // Quitting does not unload: a later start starts the SDK again.
    cell.start(**picked, false);
    EXPECT_EQ(hooks.calls("CMVrpnStartExtern"), 2u);
  }
  // The cell quits what it started when it goes.
  EXPECT_EQ(hooks.calls("CMVrpnQuitExtern"), 2u);
}

// ---- The hierarchy ---------------------------------------------------------------------------------

std::array<unsigned char, 144> update_record(std::int32_t id, std::uint32_t parent, std::string_view name) {
  std::array<unsigned char, 144> r{};
  r.fill(0);
  std::memset(r.data(), 0x5A, 8);  // never read
  std::memcpy(r.data() + 8, &id, 4);
  std::memcpy(r.data() + 12, &parent, 4);
  std::memcpy(r.data() + 16, name.data(), std::min<std::size_t>(name.size(), 128));
  return r;
}

TEST(ChingMuHierarchy, CallbacksFillTheStore) {
  cm_on_reset_hierarchy(nullptr, nullptr);
  const CmHierarchySnapshot before = cm_hierarchy_take();
  EXPECT_TRUE(before.bones.empty());

  auto r1 = update_record(450, 451, "Performer:Hips");
  cm_on_update_hierarchy(nullptr, r1.data());
  auto r2 = update_record(450, 0xFFFFFFFFu, "Performer:Pelvis");
  cm_on_update_hierarchy(nullptr, r2.data());
  // A name field of 128 bytes without a NUL: the first 127 are the name.
  auto r3 = update_record(451, 0, std::string(128, 'n'));
  cm_on_update_hierarchy(nullptr, r3.data());
  cm_on_update_hierarchy(nullptr, nullptr);  // ignored

  const CmHierarchySnapshot s = cm_hierarchy_take();
  EXPECT_EQ(s.generation, before.generation);  // bone reports do not change the generation
  EXPECT_GT(s.revision, before.revision);
  ASSERT_EQ(s.bones.size(), 2u);
  EXPECT_EQ(s.bones.at(450), (CmSegment{0xFFFFFFFFu, "Performer:Pelvis"}));  // the later report
  EXPECT_EQ(s.bones.at(451).name, std::string(127, 'n'));

  cm_on_end_hierarchy(nullptr, nullptr);
  EXPECT_EQ(cm_hierarchy_stamp().generation, before.generation + 1);
  cm_on_reset_hierarchy(nullptr, nullptr);
  const CmHierarchySnapshot after = cm_hierarchy_take();
  EXPECT_EQ(after.generation, before.generation + 2);
  EXPECT_TRUE(after.bones.empty());
}

TEST(ChingMuHierarchy, CallbacksFromManyThreadsWhileCopying) {
  cm_on_reset_hierarchy(nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> sdk;
  for (int t = 0; t < 3; ++t) {
    sdk.emplace_back([t, &stop] {
      for (int i = 0; !stop.load(); ++i) {
        auto r = update_record(300 + (i % 150), 300, "seg" + std::to_string(t));
        cm_on_update_hierarchy(nullptr, r.data());
        if (i % 50 == 0) cm_on_end_hierarchy(nullptr, nullptr);
      }
    });
  }
  std::uint64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    const CmHierarchySnapshot s = cm_hierarchy_take();
    EXPECT_GE(s.revision, last);
    EXPECT_LE(s.bones.size(), 150u);
    last = s.revision;
  }
  stop.store(true);
  for (auto& t : sdk) t.join();
  cm_on_reset_hierarchy(nullptr, nullptr);
}

TEST(ChingMuNames, DecodedAsTheWebDecodesGbk) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"LeftHand", "LeftHand"},
      {"\xE5\xB7\xA6\xE6\x89\x8B", "\xE5\xB7\xA6\xE6\x89\x8B"},  // valid UTF-8 stays
      {"\xD7\xF3\xCA\xD6", "\xE5\xB7\xA6\xE6\x89\x8B"},          // GBK "左手"
      {"A\x80Z",
       "A\xE2\x82\xAC"
       "Z"},                             // 0x80 is the euro sign
      {"\x81\x30\x81\x30", "\xC2\x80"},  // a four-byte sequence: U+0080
      {"\xFF"
       "A",
       "\xEF\xBF\xBD"
       "A"},                         // 0xFF is an error
      {"\xD7 A", "\xEF\xBF\xBD A"},  // a lead before a non-trail ASCII byte
      {"ab\xD7", "ab\xEF\xBF\xBD"},  // cut short at the end
      {"\x81\x30\x41",
       "\xEF\xBF\xBD"
       "0A"},  // a broken four-byte start
      {"\xFF\xFE"
       "A\0\x3D\xD8\x00\xDE"s,
       "A\xF0\x9F\x98\x80"},                      // UTF-16LE with a surrogate pair
      {"\xFE\xFF\0A\xD8\x00"s, "A\xEF\xBF\xBD"},  // UTF-16BE, lone high surrogate
      {"\xEF\xBB\xBF"
       "ok\xFF",
       "ok\xEF\xBF\xBD"},  // UTF-8 mark: lossy UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(cm_decode_segment_name(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace plimo::sources::chingmu
