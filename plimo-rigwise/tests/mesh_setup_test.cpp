// The cache's key and file name against sha256sum, and a cache folder that cannot be written.
#include "plimo/rigwise/mesh_setup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "surface_fixture.hpp"

namespace plimo::rigwise {
namespace {

class SurfaceCacheName : public testsupport::TempDirTest {};

TEST_F(SurfaceCacheName, KeyAndFileNameAgainstSha256sum) {
  const std::string digest(64, 'd');
  const std::vector<std::int64_t> ids = {101, -7, 0, -9223372036854775807LL - 1};
  const std::string key = surface_cache_key(digest, ids);
  EXPECT_EQ(key, "1:" + digest + ":101,-7,0,-9223372036854775808");
  EXPECT_EQ(surface_cache_key(digest, {}), "1:" + digest + ":");
  for (const auto& k : {key, surface_cache_key(digest, {})}) {
    const auto file = write("key.txt", k);
    auto sum = testsupport::run_program({"sha256sum", file.string()}, dir_);
    ASSERT_EQ(sum.status, 0) << sum.err;
    EXPECT_EQ(surface_cache_file_name(k), "surface-" + sum.out.substr(0, 32) + ".json");
  }
}

TEST_F(SurfaceCacheName, AFolderThatCannotBeMadeFailsWithItsTextAndLeavesNothing) {
  // The character: a file whose digest is known, a rig setup, and a builder that needs no FBX.
  const auto fbx = write("c.fbx", "not an fbx, never parsed");
  CharacterModel model;
  model.path = fbx;
  model.sha256 = rigwise_digest_hex(std::string_view("not an fbx, never parsed"));
  model.setup = std::make_shared<rig::RigSetup>();
  const auto build = [](std::span<const std::uint8_t>, std::string_view sha,
                        const rig::RigSetup&) -> base::Result<rig::SkinnedSurface, std::string> {
    auto s = test::small_body();
    s.asset_sha256 = std::string(sha);
    return s;
  };
  const auto blocker = write("rigwise", "a file where the folder should be");
  auto mesh = surface_cache_load_or_build(model, blocker / "cache", build);
  ASSERT_FALSE(mesh);
  EXPECT_NE(mesh.error().find((blocker / "cache").string()), std::string::npos) << mesh.error();
  EXPECT_EQ(slurp(blocker), "a file where the folder should be");

  // The same builder into a usable folder: stored, then read back without building.
  int builds = 0;
  const auto counted = [&](std::span<const std::uint8_t> b, std::string_view sha, const rig::RigSetup& setup) {
    ++builds;
    return build(b, sha, setup);
  };
  ASSERT_TRUE(surface_cache_load_or_build(model, dir_ / "ok", counted));
  ASSERT_TRUE(surface_cache_load_or_build(model, dir_ / "ok", counted));
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace plimo::rigwise
