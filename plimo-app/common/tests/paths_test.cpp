#include "plimo/app/common/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

using namespace plimo;
using namespace plimo::app;
namespace fs = std::filesystem;

namespace {

class DataDirTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / ("plimo_paths_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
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
  EXPECT_TRUE(choose_data_dir(std::nullopt, places_).portable);
  fs::remove(bin_ / "portable.txt");
  fs::create_directory(bin_ / "data");
  EXPECT_TRUE(choose_data_dir(std::nullopt, places_).portable);
  // The override wins over all, and stays as written.
  p = choose_data_dir(fs::path("rel/dir"), places_);
  EXPECT_EQ(p.data_dir, fs::path("rel/dir"));
  EXPECT_EQ(p.logs, fs::path("rel/dir") / "logs");
  EXPECT_FALSE(p.portable);
  // Without the program's folder and a user data home: the relative "plimo-data".
  p = choose_data_dir(std::nullopt, DataDirPlaces{std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(p.data_dir, fs::path("plimo-data"));
  EXPECT_EQ(p.settings, fs::path("plimo-data") / "settings.json");
  EXPECT_EQ(choose_data_dir(std::nullopt, DataDirPlaces{std::nullopt, root_ / "xdg", std::nullopt}).data_dir, user);
}

TEST_F(DataDirTest, PreparationCreatesFoldersAndSeedsModelsOnce) {
  write(bin_ / "portable.txt", "");
  write(bin_ / "models" / "glove.json", "from bin");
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
  fs::create_symlink(root_ / "nowhere.json", p.models / "third.json");
  auto again = resolve_data_dir(std::nullopt, places_);
  EXPECT_EQ(again, p);
  EXPECT_EQ(read(p.models / "glove.json"), "edited");
  EXPECT_EQ(read(p.scenes / "Live.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(p.models / "third.json"));
  EXPECT_FALSE(fs::exists(root_ / "nowhere.json"));
}

TEST_F(DataDirTest, UncreatableFolderIsNotAnError) {
  write(root_ / "blocker", "a file where a folder should be");
  auto p = resolve_data_dir(root_ / "blocker" / "data", places_);
  EXPECT_EQ(p.data_dir, root_ / "blocker" / "data");
  EXPECT_FALSE(fs::exists(p.logs));
}

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0xffffu;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

// The data folder will hold the API token and the account: every folder the preparation makes
// is the user's alone, whatever umask the program was started with.
TEST_F(DataDirTest, CreatedFoldersArePrivateWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(mask);
    fs::remove_all(root_ / "xdg" / "Plimo");
    DataDirReport report;
    core::DataPaths p;
    {
      ScopedUmask scoped(mask);
      p = resolve_data_dir(std::nullopt, places_, report);
    }
    EXPECT_FALSE(report.tightened_from);
    for (const fs::path& d : {root_ / "xdg" / "Plimo", root_ / "xdg" / "Plimo" / "Plimo Dozedide", p.data_dir, p.scenes,
                              p.recordings, p.models, p.logs}) {
      EXPECT_EQ(mode_of(d), 0700u) << d;
    }
  }
  // A folder that was there before the data folder is left as it is.
  fs::permissions(root_ / "xdg", fs::perms(0755));
  resolve_data_dir(std::nullopt, places_);
  EXPECT_EQ(mode_of(root_ / "xdg"), 0755u);
}

TEST_F(DataDirTest, AnExistingDataFolderOpenToOthersIsNarrowed) {
  const fs::path shared = root_ / "shared";
  const fs::path data = shared / "data";
  fs::create_directories(data / "scenes");
  fs::permissions(shared, fs::perms(0777));
  struct Case {
    unsigned before;
    std::optional<unsigned> reported;
    unsigned after;
  } cases[] = {{0755, 0755, 0700},         {0750, 0750, 0700},         {0701, 0701, 0700},
               {0700, std::nullopt, 0700}, {0500, std::nullopt, 0500}, {02775, 02775, 02700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    ::chmod(data.c_str(), c.before);
    DataDirReport report;
    resolve_data_dir(data, places_, report);
    EXPECT_EQ(report.tightened_from, c.reported);
    EXPECT_EQ(mode_of(data), c.after);
    ::chmod(data.c_str(), 0700);
  }
  // Only the data folder itself: the shared folder it lies in and what was already in it stay.
  fs::permissions(data / "scenes", fs::perms(0755));
  ::chmod(data.c_str(), 0755);
  DataDirReport report;
  resolve_data_dir(data, places_, report);
  EXPECT_EQ(mode_of(shared), 0777u);
  EXPECT_EQ(mode_of(data / "scenes"), 0755u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  // Told once: the next start finds nothing to change.
  resolve_data_dir(data, places_, report);
  EXPECT_FALSE(report.tightened_from);

  // A folder of another user is not ours to change (only root can set one up here).
  if (::geteuid() == 0) {
    ::chmod(data.c_str(), 0755);
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    resolve_data_dir(data, places_, report);
    EXPECT_FALSE(report.tightened_from);
    EXPECT_EQ(mode_of(data), 0755u);
    ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
  }
}

TEST_F(DataDirTest, ModelListIsInByteOrder) {
  for (const char* n : {"beta.json", "Alpha.json", "alpha.json", "x.JSON", ".json", "a.b.json"}) {
    write(root_ / "m" / n, "");
  }
  fs::create_directories(root_ / "m" / "folder.json");
  EXPECT_EQ(list_model_files(root_ / "m"),
            (std::vector<std::string>{"Alpha.json", "a.b.json", "alpha.json", "beta.json", "folder.json"}));
  EXPECT_TRUE(list_model_files(root_ / "missing").empty());
}

TEST(Paths, RecordingsDir) {
  auto p = core::data_paths_in("/data");
  EXPECT_EQ(recordings_dir(p, "   "), fs::path("/data/recordings"));
  EXPECT_EQ(recordings_dir(p, ""), fs::path("/data/recordings"));
  EXPECT_EQ(recordings_dir(p, "  /srv/takes \t"), fs::path("/srv/takes"));
  EXPECT_EQ(recordings_dir(p, "\xe3\x80\x80takes\xc2\xa0"), fs::path("takes"));  // ideographic and no-break spaces
}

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
  EXPECT_EQ(trim_white_space(" \t\n씬 1\xe2\x80\xa8"), "씬 1");
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b"
                             "x"),
            "\xe2\x80\x8b"
            "x");  // zero-width space is not white space
  EXPECT_EQ(trim_white_space("x\xff "), "x\xff");
  EXPECT_EQ(trim_white_space(""), "");
}
