/*
 * Exercises the scene folder on a real file system: turning names into file names, then listing,
 * creating, duplicating, renaming, deleting and adding scene files. The fixture gives each test
 * its own data folder, and a snapshot of the whole tree shows both what an operation made and that
 * it left no temporary files. A scene has two names, the one stored in its JSON and the stem of
 * its file, and many cases turn on where these differ. Expected messages are compared word for
 * word, in Korean, so a change of wording in the store must be made here too.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/state.hpp"

using namespace plimo;
using namespace plimo::core;
namespace fs = std::filesystem;

namespace {

// Holds one data folder per test, with helpers that write raw bytes or whole scenes into it. Only
// the scenes folder exists at the start; a settings or state file is there only if the test puts
// it there.
class SceneStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the six X characters in place, so the template must be a mutable
    // string, and the paths can be derived only after the call.
    std::string tmpl = (fs::path(::testing::TempDir()) / "plimo-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    paths_ = data_paths_in(tmpl);
    fs::create_directories(paths_.scenes);
  }
  void TearDown() override { fs::remove_all(paths_.data_dir); }

  const fs::path& scenes() const { return paths_.scenes; }

  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next store call reads it.
  void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // A file that can't be opened reads as an empty string, so comparing with expected bytes also
  // shows that the file is there.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every entry below the data folder, as paths relative to it.
  std::set<std::string> tree() const {
    // A set makes the comparison independent of the order in which the file system returns
    // entries. Folders count as entries too, so an untouched store gives just `scenes`.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(paths_.data_dir)) {
      out.insert(fs::relative(e.path(), paths_.data_dir).string());
    }
    return out;
  }
  // Builds the expected scene as well as the stored one. Actors get the ids 1, 2, 3 in list order,
  // so two calls with equal arguments compare equal.
  Scene scene_named(std::string name, std::vector<std::pair<std::string, std::vector<std::uint16_t>>> actors) {
    Scene s = scene_default();
    s.name = std::move(name);
    std::uint32_t id = 1;
    for (auto& [actor_name, ports] : actors) {
      Actor a = actor_default();
      a.id = id++;
      a.name = actor_name;
      // Whatever outputs the default actor has are dropped, so the given ports are the full list
      // and an empty one means no outputs.
      a.outputs.clear();
      for (auto p : ports) a.outputs.push_back(OutputTarget{std::nullopt, p});
      s.actors.push_back(a);
    }
    return s;
  }
  // The file stem and the scene's own name are passed separately, which lets a test store a scene
  // under a file name that differs from it.
  void put(std::string_view file_stem, const Scene& s) {
    ASSERT_TRUE(scene_save(scenes() / (std::string(file_stem) + ".json"), s));
  }

  DataPaths paths_;
};

// A file name that is safe to create inside a folder: one plain component.
void expect_plain_component(const std::string& stem) {
  // Slash and NUL are the two bytes a POSIX file name can't hold, and `.` and `..` would name a
  // folder instead of a file.
  EXPECT_FALSE(stem.empty());
  EXPECT_EQ(stem.find('/'), std::string::npos) << stem;
  EXPECT_EQ(stem.find('\0'), std::string::npos);
  EXPECT_NE(stem, ".");
  EXPECT_NE(stem, "..");
  EXPECT_NE(stem.front(), '.') << stem;
  EXPECT_NE(stem.back(), '.') << stem;
}

}  // namespace

TEST(SafeFileStem, Table) {
  // Letters, numbers, blanks, dots, hyphens and underscores stay; other characters become one
  // underscore each. Blanks and dots are then gone from both ends, and `scene` stands in when
  // nothing is left. So `../../etc/passwd` loses its leading dots and turns three slashes into
  // underscores: `_.._etc_passwd`.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"My Scene", "My Scene"},
      {"a/b:c?", "a_b_c_"},
      {"  ..take..  ", "take"},
      {"...", "scene"},
      {"", "scene"},
      {"공연 1", "공연 1"},
      {"Live/Main", "Live_Main"},
      {"  .show.  ", "show"},
      {"..", "scene"},
      {".", "scene"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..\\..\\windows", "_.._windows"},
      {"/", "_"},
      {"C:\\Users\\x", "C__Users_x"},
      {"CON", "CON"},
      {"tab\there\nline", "tab_here_line"},
      {std::string_view("nul\0byte", 8), "nul_byte"},
      {"\xFF\xFE"
       "bad",
       "__bad"},  // each ill-formed byte
      {"\xE3\x81"
       "x",
       "_x"},  // a cut-off sequence is one character
      {"\xC2\xA0"
       "x"
       "\xC2\xA0",
       "_x_"},                                   // no-break spaces are no plain spaces
      {"\xE3\x80\x80 x \xE3\x80\x80", "_ x _"},  // nor are ideographic ones
      {"名前-v2_final.bak", "名前-v2_final.bak"},
      {"Ⅻ ½ ٣", "Ⅻ ½ ٣"},  // letter and other numbers, Arabic-Indic digit
      {"🎬 take", "_ take"},
      {"\u00E9", "\u00E9"},
      {"e\u0301", "e_"},    // a combining accent is no letter of its own
      {"a\u200Db", "a_b"},  // zero-width joiner
      // Blanks and dots are trimmed until neither is left at an end, so that the result names
      // its own file again.
      {" . . ", "scene"},
      {"a. .", "a"},
      {"x*__ ..", "x___"},
      {". a .b. .", "a .b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    std::string got = safe_file_stem(in);
    EXPECT_EQ(got, want);
    expect_plain_component(got);
  }
  std::string long_name(5000, 'a');
  // The stem has no length limit of its own; a name too long for the file system only fails when
  // the file is made.
  EXPECT_EQ(safe_file_stem(long_name), long_name);
}

TEST(SafeFileStem, AnyInputStaysOneComponentInsideTheFolder) {
  const fs::path dir = "/srv/data/scenes";
  // The fixed seed repeats the same names on each run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  // The NUL piece needs its explicit length, since a view built from the bare literal would be
  // empty. Lone and cut-off UTF-8 bytes are included so that random joins give ill-formed text.
  const std::string_view pieces[] = {
      "/",    "\\",       ".", "..", " ", "\t", "\n", std::string_view("\0", 1), ":", "*", "\xC2\xA0", "\xE3\x80\x80",
      "\xFF", "\xE3\x81", "a", "가", "1", "_",  "-"};
  for (int round = 0; round < 20000; ++round) {
    std::string name;
    // Lengths run from 0 to 11 pieces, so the empty name is drawn as well.
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) name += pieces[rng() % std::size(pieces)];
    std::string stem = safe_file_stem(name);
    ASSERT_FALSE(stem.empty());
    ASSERT_EQ(stem.find('/'), std::string::npos) << name;
    ASSERT_EQ(stem.find('\0'), std::string::npos) << name;
    ASSERT_NE(stem.front(), '.');
    ASSERT_NE(stem.back(), '.');
    fs::path p = scene_file_path(dir, name);
    // The parent equals the folder only if the name added no separator and no step upwards.
    ASSERT_EQ(p.parent_path(), dir) << name;
    ASSERT_EQ(p.filename().string(), stem + ".json");
    ASSERT_EQ(safe_file_stem(stem), stem) << name;  // already safe names stay as they are
  }
}

TEST(ScenePaths, FileNamesAndLayout) {
  const fs::path dir = "/d/scenes";
  // The path is the folder, the safe stem and `.json`, so different names can share one file:
  // `Live/Main` and `Live_Main` both lead to `Live_Main.json`.
  EXPECT_EQ(scene_file_path(dir, "  .show.  "), dir / "show.json");
  EXPECT_EQ(scene_file_path(dir, "씬 1"), dir / "씬 1.json");
  EXPECT_EQ(scene_file_path(dir, "Live/Main"), dir / "Live_Main.json");
  EXPECT_EQ(scene_file_path(dir, "..."), dir / "scene.json");
  DataPaths p = data_paths_in("/d");
  EXPECT_EQ(p.settings, fs::path("/d/settings.json"));
  EXPECT_EQ(p.state, fs::path("/d/state.json"));
  EXPECT_EQ(p.scenes, fs::path("/d/scenes"));
  EXPECT_EQ(p.models, fs::path("/d/models"));
  EXPECT_FALSE(p.portable);
}

// Names are file stems, kept only for the exact extension `.json`; `Scene.JSON` and `x.json.tmp`
// drop out. To std::filesystem `.json` is a stem without an extension, while `..json` has the stem
// `.`, which is why just the latter is listed. Bytes that are not UTF-8 come back as the
// replacement character.
TEST_F(SceneStoreTest, ListsSceneNamesByLowerCase) {
  for (std::string_view f :
       {"beta.json", "Alpha.json", "a.b.json", ".json", "notes.txt", "Scene.JSON", "x.json.tmp", "zebra.json",
        "\xC3\x84"
        "b.json",
        "\xC3\xA4"
        "a.json",
        "bad\xFF.json", "..json"}) {
    write(scenes() / std::string(f), "{}");
  }
  // Listing goes by name alone, so a folder with the right extension appears as well.
  fs::create_directory(scenes() / "folder.json");
  auto names = list_scene_names(scenes());
  // "." and ".json" sort first; ä (C3 A4) after z; Äb lower-cases to äb, after äa.
  const std::vector<std::string> want = {".",
                                         "a.b",
                                         "Alpha",
                                         "bad\xEF\xBF\xBD",
                                         "beta",
                                         "folder",
                                         "zebra",
                                         "\xC3\xA4"
                                         "a",
                                         "\xC3\x84"
                                         "b"};
  EXPECT_EQ(names, want);
  // A folder that isn't there yields an empty list, not an error, so callers can't tell it from an
  // empty folder.
  EXPECT_TRUE(list_scene_names(paths_.data_dir / "missing").empty());
  EXPECT_TRUE(list_scene_names(scenes() / "beta.json").empty());  // a file is no folder
}

// The three names lower-case to the same key, so the sort must be stable to pass. The test also
// needs a file system that tells case apart, or the three writes would hit one file.
TEST_F(SceneStoreTest, NamesEqualButForCaseKeepFolderOrder) {
  write(scenes() / "alpha.json", "{}");
  write(scenes() / "Alpha.json", "{}");
  write(scenes() / "ALPHA.json", "{}");
  auto names = list_scene_names(scenes());
  ASSERT_EQ(names.size(), 3u);
  // The folder's own order decides among them; read it the same way.
  std::vector<std::string> folder_order;
  for (const auto& e : fs::directory_iterator(scenes())) folder_order.push_back(e.path().stem().string());
  EXPECT_EQ(names, folder_order);
}

TEST_F(SceneStoreTest, CreateWritesAnEmptySceneOnce) {
  auto made = scene_files_create(scenes(), "My Scene");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, "My Scene");
  EXPECT_EQ(slurp(scenes() / "My Scene.json"), "{\n  \"version\": 1,\n  \"name\": \"My Scene\",\n  \"actors\": []\n}");

  // The blanks around the name are trimmed before the lookup, and the message quotes the trimmed
  // form. It says that the scene already exists.
  auto again = scene_files_create(scenes(), "  My Scene ");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "'My Scene' 씬이 이미 있습니다.");

  // The last entry is an ideographic space. As part of a file stem it would become an underscore,
  // yet a name made only of it counts as blank and is refused.
  for (std::string_view blank : {"", "   ", "\t\n", "\xE3\x80\x80"}) {
    auto none = scene_files_create(scenes(), blank);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "이름을 입력하세요.");
  }
  EXPECT_EQ(tree(), (std::set<std::string>{"scenes", "scenes/My Scene.json"}));
}

TEST_F(SceneStoreTest, HostileNamesStayInsideTheScenesFolder) {
  // `../settings` taken literally would point at this very file, so its contents are checked again
  // at the end.
  write(paths_.settings, "{\"keep\": true}");
  for (std::string_view name : {"../settings", "../../etc/passwd", "/tmp/x", "..", "sub/dir/x", "..\\state"}) {
    SCOPED_TRACE(std::string(name));
    auto made = scene_files_create(scenes(), name);
    ASSERT_TRUE(made) << made.error();
    // The returned name is the file-safe one, so it leads directly to the file: `..` comes back as
    // `scene`.
    EXPECT_TRUE(fs::exists(scenes() / (*made + ".json")));
  }
  EXPECT_EQ(tree(), (std::set<std::string>{"settings.json", "scenes", "scenes/_settings.json",
                                           "scenes/_.._etc_passwd.json", "scenes/_tmp_x.json", "scenes/scene.json",
                                           "scenes/sub_dir_x.json", "scenes/_state.json"}));
  // A hostile name is no scene's name: deleting by it touches nothing; the scene goes by its own.
  auto missing = scene_files_delete(scenes(), "../settings");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "'../settings' 씬이 없어요.");
  EXPECT_TRUE(fs::exists(scenes() / "_settings.json"));
  auto gone = scene_files_delete(scenes(), "_settings");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(fs::exists(paths_.settings));
  EXPECT_FALSE(fs::exists(scenes() / "_settings.json"));
  EXPECT_EQ(slurp(paths_.settings), "{\"keep\": true}");
}

TEST_F(SceneStoreTest, OverlongNameFailsCleanly) {
  // With `.json` the name has 305 bytes, beyond the 255 that common Linux file systems allow. The
  // system's own error text has to reach the caller.
  std::string name(300, 'x');
  auto made = scene_files_create(scenes(), name);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("File name too long"), std::string::npos) << made.error();
  EXPECT_EQ(tree(), std::set<std::string>{"scenes"});
  // The longest legal file name: its temporary neighbour's name is kept short, so it is made,
  // with no leftovers.
  std::string edge(250, 'y');
  // 250 letters and the five characters of `.json` make exactly 255 bytes.
  auto edge_made = scene_files_create(scenes(), edge);
  ASSERT_TRUE(edge_made) << edge_made.error();
  EXPECT_EQ(tree(), (std::set<std::string>{"scenes", "scenes/" + edge + ".json"}));
}

TEST_F(SceneStoreTest, ADanglingLinkHoldsItsName) {
  // `fs::exists` follows links and reports false for this one, so an existence check of that kind
  // would take the name as free. The create must refuse it and must not write through the link to
  // its target.
  fs::create_symlink(paths_.data_dir / "nowhere.json", scenes() / "Ghost.json");
  auto made = scene_files_create(scenes(), "Ghost");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "'Ghost' 씬이 이미 있습니다.");
  EXPECT_FALSE(fs::exists(paths_.data_dir / "nowhere.json"));
}

TEST_F(SceneStoreTest, ConcurrentCreatesOfOneNameMakeOneScene) {
  for (int round = 0; round < 30; ++round) {
    std::string name = "Race " + std::to_string(round);
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // The threads spin on `go` until all four have been started, so their creates overlap as far
      // as possible. One must win and the other three must get the ordinary "already exists"
      // message. The lambda captures the round's locals by reference, so the joins have to come
      // before the round ends.
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto r = scene_files_create(scenes(), name);
        if (r) {
          wins.fetch_add(1);
        } else {
          EXPECT_EQ(r.error(), "'" + name + "' 씬이 이미 있습니다.");
        }
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << name;
  }
  EXPECT_EQ(tree().size(), 31u);  // the folder and 30 scenes, no temporary files
}

TEST_F(SceneStoreTest, DuplicateTakesTheFirstFreeCopyName) {
  // The suffix means "copy". With the plain copy and number 2 taken, the search has to go on to 3.
  put("A", scene_named("A", {{"Kim", {39539}}}));
  put("A 복사본", scene_named("A 복사본", {}));
  put("A 복사본 2", scene_named("A 복사본 2", {}));
  auto copy = scene_files_duplicate(scenes(), "A");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, "A 복사본 3");
  auto loaded = scene_load(scenes() / "A 복사본 3.json");
  ASSERT_TRUE(loaded);
  // The copy's stored name changes along with its file name, while actors and outputs carry over.
  EXPECT_EQ(*loaded, scene_named("A 복사본 3", {{"Kim", {39539}}}));
  EXPECT_EQ(scene_load(scenes() / "A 복사본.json")->name, "A 복사본");

  auto missing = scene_files_duplicate(scenes(), "Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "'Nope' 씬이 없어요.");

  // The reader's position is part of the message: the 5 stands at column 12 of the second line.
  write(scenes() / "Broken.json", "{\"version\": 1,\n \"actors\": 5}");
  auto broken = scene_files_duplicate(scenes(), "Broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), (scenes() / "Broken.json").string() +
                                ": invalid type: integer `5`, expected a sequence at line 2 column 12");
  // One folder plus five files: A, its three copies and Broken.
  EXPECT_EQ(tree().size(), 1u + 5u);  // no copy of a missing or broken scene
}

TEST_F(SceneStoreTest, RenameToItselfTouchesNothing) {
  put("A", scene_named("A", {{"Kim", {39539}}}));
  std::string before = slurp(scenes() / "A.json");
  // The new name trims to the old one, which counts as success with nothing to do, not as a name
  // already taken.
  auto r = scene_files_rename(paths_, "A", "  A  ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "A");
  EXPECT_EQ(slurp(scenes() / "A.json"), before);
  EXPECT_EQ(tree(), (std::set<std::string>{"scenes", "scenes/A.json"}));
}

TEST_F(SceneStoreTest, RenameNeverReplacesAScene) {
  put("A", scene_named("A", {{"Kim", {39539}}}));
  put("B", scene_named("B", {{"Lee", {39540}}}));
  // Both files are held as bytes, so even a rewrite that leaves an equal scene but other text
  // would show.
  std::string a = slurp(scenes() / "A.json"), b = slurp(scenes() / "B.json");
  auto r = scene_files_rename(paths_, "A", "B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "'B' 씬이 이미 있습니다.");
  EXPECT_EQ(slurp(scenes() / "A.json"), a);
  EXPECT_EQ(slurp(scenes() / "B.json"), b);

  auto blank = scene_files_rename(paths_, "A", " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "이름을 입력하세요.");

  auto missing = scene_files_rename(paths_, "Nope", "C");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "'Nope' 씬이 없어요.");
  EXPECT_FALSE(fs::exists(scenes() / "C.json"));

  // A name that only leads to a file through its file-safe form is no name of that scene.
  write(scenes() / "a_b.json", a);
  // `a/b` maps to the stem `a_b`, and that file exists, but the scene stored in it is named `A`.
  // The old name must therefore match the scene itself, not just lead to its file.
  auto same_file = scene_files_rename(paths_, "a/b", "a_b");
  ASSERT_FALSE(same_file);
  EXPECT_EQ(same_file.error(), "'a/b' 씬이 없어요.");
  EXPECT_EQ(slurp(scenes() / "a_b.json"), a);

  // Another name of the file that holds the scene is taken, and the scene keeps its own.
  put("a_b", scene_named("a/b", {}));
  const std::string held = slurp(scenes() / "a_b.json");
  // The file now holds a scene that is named `a/b`, so the source is found. The target `a:b` maps
  // to the same `a_b.json`, which is occupied by the scene itself, and the rename is refused with
  // the file-safe name in the message.
  auto other_name = scene_files_rename(paths_, "a/b", "a:b");
  ASSERT_FALSE(other_name);
  EXPECT_EQ(other_name.error(), "'a_b' 씬이 이미 있습니다.");
  EXPECT_EQ(slurp(scenes() / "a_b.json"), held);
}

TEST_F(SceneStoreTest, RenameMovesTheSceneAndTheRememberedName) {
  put("A", scene_named("A", {{"Kim", {39539}}}));
  put("Other", scene_named("Other", {}));
  // The state file remembers the last scene by name, so a rename of that scene has to update it as
  // well.
  ASSERT_TRUE(app_state_file_save(paths_.state, AppStateFile{"A"}));

  // Trimming and the slash both act here: the outer blanks go, the inner one stays, and `/1`
  // becomes `_1`. The result is used for the file, the stored name and the state alike.
  auto r = scene_files_rename(paths_, "A", " 본 공연/1 ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "본 공연_1");
  EXPECT_FALSE(fs::exists(scenes() / "A.json"));
  auto moved = scene_load(scenes() / "본 공연_1.json");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, scene_named("본 공연_1", {{"Kim", {39539}}}));
  EXPECT_EQ(app_state_file_load(paths_.state)->last_scene, "본 공연_1");

  std::string state_before = slurp(paths_.state);
  // Another scene is remembered at this point, so the state file must keep its exact bytes.
  ASSERT_TRUE(scene_files_rename(paths_, "Other", "Other 2"));
  EXPECT_EQ(slurp(paths_.state), state_before);

  // A broken state file does not stop a rename and is left as it is.
  write(paths_.state, "{broken");
  auto r2 = scene_files_rename(paths_, "본 공연_1", "Final");
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(slurp(paths_.state), "{broken");
  EXPECT_TRUE(fs::exists(scenes() / "Final.json"));
}

TEST_F(SceneStoreTest, RenameOfAnUnreadableSceneKeepsIt) {
  // The stored name changes with the file, so a rename has to read the scene first. A parse
  // failure ends it before anything is written or removed.
  write(scenes() / "A.json", "{\"actors\": [}");
  auto r = scene_files_rename(paths_, "A", "B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (scenes() / "A.json").string() + ": expected value at line 1 column 13");
  EXPECT_EQ(slurp(scenes() / "A.json"), "{\"actors\": [}");
  EXPECT_FALSE(fs::exists(scenes() / "B.json"));
}

TEST_F(SceneStoreTest, DeleteRemovesOnlyThatScene) {
  put("A", scene_named("A", {}));
  put("B", scene_named("B", {}));
  ASSERT_TRUE(scene_files_delete(scenes(), "A"));
  EXPECT_EQ(tree(), (std::set<std::string>{"scenes", "scenes/B.json"}));
  auto again = scene_files_delete(scenes(), "A");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "'A' 씬이 없어요.");
  // A folder named like a scene is listed, but deleting it is refused with the system's message
  // for a directory.
  fs::create_directory(scenes() / "Dir.json");
  auto dir = scene_files_delete(scenes(), "Dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), std::make_error_code(std::errc::is_a_directory).message());
}

TEST_F(SceneStoreTest, ListSummarisesNewestFirst) {
  // Kim has two outputs and Ghost none, which shows what the summary keeps: all actor names, but
  // only the first port of each actor that has one, so 39539 and 39541.
  put("Old", scene_named("Old", {{"Kim", {39539, 39600}}, {"Ghost", {}}, {"Lee", {39541}}}));
  put("Newest", scene_named("Newest", {}));
  put("middle", scene_named("middle", {{"Park", {40000}}}));
  write(scenes() / "broken.json", "{\n  \"name\": \"x\",\n  \"actors\": [1]\n}");
  // Files written moments apart may carry equal times, so the ages are set by hand. Newest first
  // then gives 0, 2, 5 and 48 hours, an order unlike both the names and the order of writing.
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(scenes() / "Old.json", now - std::chrono::hours(48));
  fs::last_write_time(scenes() / "middle.json", now - std::chrono::hours(2));
  fs::last_write_time(scenes() / "broken.json", now - std::chrono::hours(5));
  fs::last_write_time(scenes() / "Newest.json", now);

  auto list = scene_files_list(scenes());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "Newest");
  EXPECT_EQ(list[1].name, "middle");
  EXPECT_EQ(list[2].name, "broken");
  EXPECT_EQ(list[3].name, "Old");
  EXPECT_EQ(list[3].actors, (std::vector<std::string>{"Kim", "Ghost", "Lee"}));
  EXPECT_EQ(list[3].ports, (std::vector<std::uint16_t>{39539, 39541}));
  EXPECT_FALSE(list[3].error);
  EXPECT_EQ(list[1].ports, (std::vector<std::uint16_t>{40000}));
  EXPECT_TRUE(list[2].actors.empty());
  EXPECT_TRUE(list[2].ports.empty());
  // An unreadable scene stays in the list, with its error in place of actors and ports, and still
  // has a time to sort by.
  ASSERT_TRUE(list[2].error);
  EXPECT_EQ(*list[2].error, (scenes() / "broken.json").string() +
                                ": invalid type: integer `1`, expected struct Actor at line 3 column 14");
  for (const auto& e : list) EXPECT_TRUE(e.modified) << e.name;
  auto secs = [](const SceneFileEntry& e) {
    return std::chrono::duration_cast<std::chrono::seconds>(e.modified->time_since_epoch()).count();
  };
  // The file clock may count from another epoch than the system clock, so the expected time is
  // converted before comparing. Whole seconds suffice and ignore any finer precision lost in the
  // entry.
  auto want_newest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(now).time_since_epoch()).count();
  EXPECT_EQ(secs(list[0]), want_newest);
}

TEST_F(SceneStoreTest, ListedNameThatIsNotFileSafe) {
  // Listed under its own name but looked up under the file-safe one, like every other operation.
  write(scenes() / "..hidden.json", "{\"actors\": 1}");
  // The lookup goes to `hidden.json`, which doesn't exist. A missing scene file loads as the
  // default scene, so the entry has neither time nor error, although the real file's contents
  // would have failed to read.
  auto list = scene_files_list(scenes());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "..hidden");
  EXPECT_FALSE(list[0].modified);
  EXPECT_FALSE(list[0].error);
  EXPECT_TRUE(list[0].actors.empty());
}

TEST_F(SceneStoreTest, AddedScenesNeverReplaceEachOther) {
  Scene first = scene_named("Imported", {{"Solo", {39700}}});
  Scene second = scene_named("Imported", {{"Dup", {39542}}});
  Scene third = scene_named("Imported", {});
  // The three share one name, so the second gets the suffix and the third a number after it.
  // Unlike create, add returns the scene's own name, with its parentheses, rather than the file
  // stem.
  auto a = scene_files_add(scenes(), first);
  auto b = scene_files_add(scenes(), second);
  auto c = scene_files_add(scenes(), third);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, "Imported");
  EXPECT_EQ(*b, "Imported (imported)");
  EXPECT_EQ(*c, "Imported (imported) 2");
  EXPECT_EQ(*scene_load(scenes() / "Imported.json"), first);
  // The stored name has to take the suffix too, so the expected scene is changed before the
  // comparison.
  second.name = "Imported (imported)";
  EXPECT_EQ(*scene_load(scenes() / "Imported _imported_.json"), second);
  EXPECT_EQ(scene_load(scene_file_path(scenes(), *c))->name, "Imported (imported) 2");
  // The list shows file stems, where the parentheses have become underscores.
  EXPECT_EQ(list_scene_names(scenes()),
            (std::vector<std::string>{"Imported", "Imported _imported_", "Imported _imported_ 2"}));
}

TEST(SceneReadError, Text) {
  // The message puts the scene's name in front of the full error text, which already holds the
  // path and the system's reason.
  auto e = ConfigError::io_error("/d/scenes/A.json", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(scene_read_error("A", e), "'A' 씬 파일을 읽지 못했어요: /d/scenes/A.json: Permission denied");
}
