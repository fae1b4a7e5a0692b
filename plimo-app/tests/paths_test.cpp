/*
 * Checks where the program keeps its data and how it cleans up path texts given to it.
 * choose_data_dir applies the rules for picking a folder; resolve_data_dir follows them too, then
 * creates the folders and copies in model files that are not there yet. The places to look in are
 * passed as arguments, so the tests work inside a temporary tree and leave the real user folders
 * alone.
 */
#include "plimo/app/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace plimo;
using namespace plimo::app;
namespace fs = std::filesystem;

namespace {

// Builds a separate tree for each test and process, with a program folder, a user data home and a
// working folder.
class DataDirTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / ("plimo_paths_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left a tree under the same name, and its files would
    // change which rule applies.
    fs::remove_all(root_);
    bin_ = root_ / "inst" / "bin" / "app";  // bin_/../../models is inst/models
    fs::create_directories(bin_);
    fs::create_directories(root_ / "xdg");
    fs::create_directories(root_ / "cwd");
    places_ = {bin_, root_ / "xdg", root_ / "cwd"};
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of the statement, so the text is in the file before the
    // next step reads it.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  fs::path root_;
  fs::path bin_;
  DataDirPlaces places_;
};

}  // namespace

TEST_F(DataDirTest, RulesInOrder) {
  fs::path user = root_ / "xdg" / "Plimo" / "Plimo Dozedide" / "data";
  // Nothing beside the program: the per-user folder.
  auto p = choose_data_dir(std::nullopt, places_);
  EXPECT_EQ(p.data_dir, user);
  EXPECT_FALSE(p.portable);
  // A file named "data" beside the program is not a data folder.
  write(bin_ / "data", "x");
  EXPECT_EQ(choose_data_dir(std::nullopt, places_).data_dir, user);
  fs::remove(bin_ / "data");
  // "portable.txt" as a file or as a folder, or a "data" folder: portable.
  write(bin_ / "portable.txt", "");
  p = choose_data_dir(std::nullopt, places_);
  EXPECT_EQ(p.data_dir, bin_ / "data");
  EXPECT_TRUE(p.portable);
  fs::remove(bin_ / "portable.txt");
  fs::create_directory(bin_ / "portable.txt");
  // The marker's presence decides, not its type or content.
  EXPECT_TRUE(choose_data_dir(std::nullopt, places_).portable);
  fs::remove(bin_ / "portable.txt");
  fs::create_directory(bin_ / "data");
  EXPECT_TRUE(choose_data_dir(std::nullopt, places_).portable);
  // The override wins over all, and stays as written.
  p = choose_data_dir(fs::path("rel/dir"), places_);
  // The "data" folder from the step above still exists, so this also shows that the override beats
  // a portable setup.
  EXPECT_EQ(p.data_dir, fs::path("rel/dir"));
  EXPECT_EQ(p.logs, fs::path("rel/dir") / "logs");
  EXPECT_FALSE(p.portable);
  // Without the program's folder and a user data home: the relative "plimo-data".
  p = choose_data_dir(std::nullopt, DataDirPlaces{std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(p.data_dir, fs::path("plimo-data"));
  EXPECT_EQ(p.settings, fs::path("plimo-data") / "settings.json");
  // Only the program's folder is unknown here, and the user data home still applies.
  EXPECT_EQ(choose_data_dir(std::nullopt, DataDirPlaces{std::nullopt, root_ / "xdg", std::nullopt}).data_dir, user);
}

TEST_F(DataDirTest, PreparationCreatesFoldersAndSeedsModelsOnce) {
  write(bin_ / "portable.txt", "");
  // Models are sought beside the program, then in ../../models, then in the working folder, and
  // the first file of a name wins. So glove.json comes from the first, second.json from the second
  // and third.json from the last.
  write(bin_ / "models" / "glove.json", "from bin");
  // This and the next three must not be copied: the name has to end in lower-case ".json" with
  // something before it.
  write(bin_ / "models" / "Upper.JSON", "no");
  write(bin_ / "models" / ".json", "no");
  write(bin_ / "models" / "notes.txt", "no");
  write(bin_ / "models" / "a.json.bak", "no");
  write(root_ / "inst" / "models" / "glove.json", "from ../../models");
  write(root_ / "inst" / "models" / "second.json", "from ../../models");
  write(root_ / "cwd" / "models" / "second.json", "from cwd");
  write(root_ / "cwd" / "models" / "third.json", "from cwd");

  auto p = resolve_data_dir(std::nullopt, places_);
  EXPECT_EQ(p.data_dir, bin_ / "data");
  for (const fs::path* d : {&p.data_dir, &p.scenes, &p.recordings, &p.models, &p.logs}) {
    EXPECT_TRUE(fs::is_directory(*d)) << *d;
  }
  EXPECT_EQ(list_model_files(p.models), (std::vector<std::string>{"glove.json", "second.json", "third.json"}));
  EXPECT_EQ(read(p.models / "glove.json"), "from bin");
  EXPECT_EQ(read(p.models / "second.json"), "from ../../models");
  EXPECT_EQ(read(p.models / "third.json"), "from cwd");

  // A user's change and a file the user made survive a second start; nothing is copied over
  // them, a link in the way is left alone.
  write(p.models / "glove.json", "edited");
  write(p.scenes / "Live.json", "{}");
  fs::remove(p.models / "third.json");
  // The link points at nothing, so a plain existence check, which follows links, would call the
  // name free, and a copy would then create the file at the link's far end.
  fs::create_symlink(root_ / "nowhere.json", p.models / "third.json");
  auto again = resolve_data_dir(std::nullopt, places_);
  EXPECT_EQ(again, p);
  EXPECT_EQ(read(p.models / "glove.json"), "edited");
  EXPECT_EQ(read(p.scenes / "Live.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(p.models / "third.json"));
  EXPECT_FALSE(fs::exists(root_ / "nowhere.json"));
}

// The parent is a plain file, so no folder can be made. The chosen paths still come back, without
// an exception.
TEST_F(DataDirTest, UncreatableFolderIsNotAnError) {
  write(root_ / "blocker", "a file where a folder should be");
  auto p = resolve_data_dir(root_ / "blocker" / "data", places_);
  EXPECT_EQ(p.data_dir, root_ / "blocker" / "data");
  EXPECT_FALSE(fs::exists(p.logs));
}

// Upper case sorts before lower case, and "a.b.json" before "alpha.json" because the dot has a
// lower byte value than "l".
TEST_F(DataDirTest, ModelListIsInByteOrder) {
  for (const char* n : {"beta.json", "Alpha.json", "alpha.json", "x.JSON", ".json", "a.b.json"}) {
    write(root_ / "m" / n, "");
  }
  // Entries are picked by name alone, so a folder with the right ending is listed too.
  fs::create_directories(root_ / "m" / "folder.json");
  EXPECT_EQ(list_model_files(root_ / "m"),
            (std::vector<std::string>{"Alpha.json", "a.b.json", "alpha.json", "beta.json", "folder.json"}));
  EXPECT_TRUE(list_model_files(root_ / "missing").empty());
}

// A blank setting means the default folder; otherwise the text is used with the white space around
// it removed.
TEST(Paths, RecordingsDir) {
  auto p = core::data_paths_in("/data");
  EXPECT_EQ(recordings_dir(p, "   "), fs::path("/data/recordings"));
  EXPECT_EQ(recordings_dir(p, ""), fs::path("/data/recordings"));
  EXPECT_EQ(recordings_dir(p, "  /srv/takes \t"), fs::path("/srv/takes"));
  EXPECT_EQ(recordings_dir(p, "\xe3\x80\x80takes\xc2\xa0"), fs::path("takes"));  // ideographic and no-break spaces
}

// Drops outer white space and then trailing slashes, so the root folder and a blank text both
// become empty. Letter case and backslashes stay, as both are part of a name here.
TEST(Paths, NormalFormForComparison) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/opt/plimo/bin/ ", "/opt/plimo/bin"},
      {"  /opt/plimo/bin//", "/opt/plimo/bin"},
      {"/", ""},
      {"   ", ""},
      {"/Opt/Tools", "/Opt/Tools"},
      {"a\\b\\", "a\\b\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_normalize_for_compare(c.in), c.out) << c.in;
}

TEST(Paths, TrimWhiteSpace) {
  // The last three bytes are the Unicode line separator, which counts as white space like the
  // ASCII ones.
  EXPECT_EQ(trim_white_space(" \t\n씬 1\xe2\x80\xa8"), "씬 1");
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b"
                             "x"),
            "\xe2\x80\x8b"
            "x");  // zero-width space is not white space
  // A byte that is not valid UTF-8 is kept as it is, and the space after it is still removed.
  EXPECT_EQ(trim_white_space("x\xff "), "x\xff");
  EXPECT_EQ(trim_white_space(""), "");
}
