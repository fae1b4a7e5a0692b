/*
 * Checks two helpers that work from the actor list and the settings: one builds the rigwise
 * entries with their gloves, finger model and thumb factor, the other names a finger model that is
 * needed but cannot be used. Both tests change one setting or actor field at a time, so the order
 * of the assignments matters. The second also needs real files and builds its data folder under
 * the temporary directory.
 */
#include "plimo/app/runtime/app_helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "plimo/base/json_read.hpp"

using namespace plimo;
using namespace plimo::app;
namespace fs = std::filesystem;

TEST(AppHelpers, RigwiseEntriesFillGlovesModelAndThumbs) {
  core::Settings settings = core::settings_default();
  settings.fingers.default_model = "default.json";
  std::vector<core::Actor> actors(3);
  actors[0].id = 1;  // no rigwise block: skipped
  actors[1].id = 2;
  actors[1].name = "A";
  actors[1].rigwise = core::RigwiseActor{};
  actors[1].fingers_left = 2;
  // With no right glove of its own, the actor's general glove 5 is expected on the right, while
  // the left keeps 2.
  actors[1].fingers = 5;
  actors[1].finger_amplify = 1.5f;
  actors[2].id = 3;
  actors[2].rigwise = core::RigwiseActor{};
  actors[2].fingers_right = 7;
  actors[2].finger_model = "own.json";
  actors[2].thumb_amplify = 0.5f;
  auto entries = rigwise_actor_entries(actors, settings);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, 2u);
  EXPECT_EQ(entries[0].name, "A");
  EXPECT_EQ(entries[0].left_glove, 2u);
  EXPECT_EQ(entries[0].right_glove, 5u);
  EXPECT_EQ(entries[0].finger_model, "default.json");
  EXPECT_EQ(entries[0].thumb_amplify, 1.5f);
  EXPECT_FALSE(entries[1].left_glove);
  EXPECT_EQ(entries[1].right_glove, 7u);
  EXPECT_EQ(entries[1].finger_model, "own.json");
  EXPECT_EQ(entries[1].thumb_amplify, 0.5f);
}

TEST(AppHelpers, MissingFingerModel) {
  // The process id keeps test processes that run at once out of each other's folders.
  fs::path root = fs::path(testing::TempDir()) / ("plimo_helpers_" + std::to_string(::getpid()));
  fs::remove_all(root);
  core::DataPaths paths = core::data_paths_in(root);
  // A folder with a model's name: it exists but is no file, so it must still be reported.
  fs::create_directories(paths.models / "folder.json");
  std::ofstream(paths.models / "there.json") << "{}";
  core::Settings settings = core::settings_default();
  settings.fingers.default_model = "default.json";
  std::vector<core::Actor> actors(2);
  actors[0].finger_model = "missing.json";                       // no gloves: not needed
  actors[1].fingers = 1;                                         // empty model: needs the default
  EXPECT_FALSE(find_actor_model_path(actors, settings, paths));  // fingers off
  settings.fingers.enabled = true;
  EXPECT_EQ(find_actor_model_path(actors, settings, paths), "default.json");
  actors[1].finger_model = "there.json";
  EXPECT_FALSE(find_actor_model_path(actors, settings, paths));
  // The second name leads to an existing file, but by way of a parent folder, and is reported all
  // the same.
  for (const char* name : {"folder.json", "../models/there.json", ".."}) {
    actors[1].finger_model = name;
    EXPECT_EQ(find_actor_model_path(actors, settings, paths), name);
  }
  fs::remove_all(root);
}
