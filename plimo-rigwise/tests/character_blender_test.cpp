// The character model and the skinned-surface cache on Blender's characters: loading and its
// status against assimp and sha256sum, cache misses and hits, and every refusal.
// The characters come from rigwise_blender.hpp, which reads PLIMO_SOURCE_DIR and PLIMO_BINARY_DIR.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "plimo/base/json_write.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/rigwise/character.hpp"
#include "plimo/rigwise/mesh_setup.hpp"
#include "plimo/rigwise/status.hpp"
#include "plimo/rigwise/surface_file.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "rigwise_blender.hpp"

namespace plimo::rigwise {
namespace {

// Gives the tests a scratch folder and the shared Blender characters. A fatal failure in SetUp
// keeps the test body from running, so a failed Blender run is reported with its own error.
class BlenderCharacter : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // This override hides the base version, so the base set-up has to be called by hand.
    TempDirTest::SetUp();
    ASSERT_TRUE(test::blender_characters().error.empty()) << test::blender_characters().error;
  }
  // Returns null after a failed load, since a fatal assertion cannot be used in a function that
  // returns a value. Callers therefore assert on the pointer before they use it.
  std::shared_ptr<CharacterModel> load(const std::string& name) {
    auto m = character_load(test::blender_character(name), {});
    EXPECT_TRUE(m) << m.error();
    return m ? *m : nullptr;
  }
  // A copy the test may change or take away.
  std::filesystem::path copy_of(const std::string& name) {
    const auto to = dir_ / (name + ".fbx");
    std::filesystem::copy_file(test::blender_character(name), to, std::filesystem::copy_options::overwrite_existing);
    return to;
  }
};

// The surfaces with every rig bone and nothing simplified. With the real check the identity proxy
// must pass it; the other tests skip the check and build the surface once per builder, which
// keeps them quick under the sanitizers (what they count is the calls).
SurfaceBuild identity_build(std::atomic<int>* calls, bool real_check = false) {
  // Copies of the returned function share this memo and its lock through the shared pointers. A
  // new call of identity_build starts with an empty memo, so its first use does a full build.
  auto memo = std::make_shared<std::optional<rig::SkinnedSurface>>();
  auto memo_lock = std::make_shared<std::mutex>();
  return [calls, real_check, memo, memo_lock](
             std::span<const std::uint8_t> bytes, std::string_view sha,
             const rig::RigSetup& setup) -> base::Result<rig::SkinnedSurface, std::string> {
    // Counted before the memo is looked at, so a call answered from the memo counts as well.
    if (calls != nullptr) ++*calls;
    {
      // The lock covers the lookup and not the build, so two first calls at once may both build.
      // The result is stored under the same lock further down.
      std::lock_guard lock(*memo_lock);
      if (*memo) return **memo;
    }
    auto scene = fbx::fbx_load_scene(bytes);
    if (!scene) return base::unexpected(std::string("scene"));
    PLIMO_TRY_ASSIGN(full, rig::rig_build_surfaces(*scene, rig::surface_rig_of(setup), sha, {}, {}));
    SurfaceSetupSteps steps;
    // Hands the incoming surface back as the proxy, with nothing welded or simplified.
    steps.build = [](const rig::SkinnedSurface& s, const rig::ProxyParams&,
                     const rig::KeptVertices&) -> base::Result<rig::ProxyBody, std::string> {
      rig::ProxyBody p;
      p.surface = s;
      for (const auto& m : s.meshes) {
        rig::ProxyMeshRegions r;
        // One region per triangle, three indices to a triangle: 12 indices give 4 entries. The
        // proxy has the same triangles as its source, so both region lists are equal.
        r.welded_triangle_regions.assign(m.triangles.size() / 3, rig::BodyRegion::Other);
        r.proxy_triangle_regions = r.welded_triangle_regions;
        p.regions.push_back(r);
      }
      return p;
    };
    // When the real check is wanted, steps.check keeps its default and surface_setup runs with
    // that.
    if (!real_check) {
      steps.check = [](const rig::SkinnedSurface&, const SolverMeshRecord&, const rig::ProxyBody&, const rig::RigSetup&,
                       const rig::ProxyParams&) -> base::Result<ProxyCheckReport, std::string> {
        // A default report has to count as passed, or the expectation after surface_setup would
        // fail.
        return ProxyCheckReport{};
      };
    }
    PLIMO_TRY_ASSIGN(built, surface_setup(full, setup, steps));
    EXPECT_TRUE(built.report.passed);
    // An unchanged body should be accepted at the first try, without a second round of parameters.
    EXPECT_EQ(built.attempts, 1u);
    // The memo takes its copy before the return below moves the surface out; the other way round
    // it would keep a moved-from surface.
    std::lock_guard lock(*memo_lock);
    *memo = built.proxy.surface;
    return std::move(built.proxy.surface);
  };
}

// File names without their folder, sorted because directory iteration has no fixed order. A
// missing folder gives an empty list, so a test can ask whether anything was stored without
// knowing if the folder was made.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// "Bones:" and per-mesh "[vertices / bones / faces" of `assimp info`.
struct AssimpCounts {
  // vertices and faces are sums over the meshes, while mesh_bones is the largest count of one
  // mesh.
  std::uint64_t vertices = 0, faces = 0, mesh_bones = 0;
};
AssimpCounts assimp_counts(const std::filesystem::path& fbx, const std::filesystem::path& scratch) {
  auto run = testsupport::run_program({"assimp", "info", fbx.string()}, scratch);
  EXPECT_EQ(run.status, 0) << run.err;
  AssimpCounts c;
  // Matches a line part such as "[300 / 21 / 100 |" and captures its three numbers as vertices,
  // bones and faces.
  const std::regex mesh_line(R"(\[(\d+) / (\d+) / (\d+) \|)");
  for (std::sregex_iterator it(run.out.begin(), run.out.end(), mesh_line), end; it != end; ++it) {
    c.vertices += std::stoull((*it)[1]);
    // Meshes on the same skeleton repeat its bones: two meshes with 21 bones must give 21, not 42.
    c.mesh_bones = std::max<std::uint64_t>(c.mesh_bones, std::stoull((*it)[2]));
    c.faces += std::stoull((*it)[3]);
  }
  return c;
}

TEST_F(BlenderCharacter, LoadsWithTheCountsAssimpAndSha256sumSee) {
  // A missing tool fails the test rather than skipping it, so the comparison cannot drop out
  // unnoticed.
  ASSERT_TRUE(testsupport::find_program("assimp")) << "assimp is not installed (scripts/setup installs assimp-utils)";
  for (const std::string name : {"plain", "many", "nohands"}) {
    SCOPED_TRACE(name);
    const auto model = load(name);
    ASSERT_NE(model, nullptr);
    const auto fbx = test::blender_character(name);
    auto sum = testsupport::run_program({"sha256sum", fbx.string()}, dir_);
    // sha256sum prints the 64 hex digits first and the file name after them.
    EXPECT_EQ(model->sha256, sum.out.substr(0, 64));
    EXPECT_EQ(model->name, name);
    ASSERT_NE(model->setup, nullptr) << (model->issues.empty() ? "" : model->issues.front());
    const auto counts = assimp_counts(fbx, dir_);
    // Blender gives every mesh a cluster per bone: assimp's bones of a mesh are the skeleton.
    EXPECT_EQ(model->bone_count, counts.mesh_bones);
    EXPECT_EQ(model->bone_count, name == "many" ? 70u : 21u);
    const std::string bytes = slurp(fbx);
    auto parsed = fbx::fbx_load_scene({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(parsed);
    auto surfaces = rig::rig_build_surfaces(*parsed, rig::surface_rig_of(*model->setup), model->sha256, {}, {});
    ASSERT_TRUE(surfaces) << surfaces.error();
    std::uint64_t vertices = 0, triangles = 0;
    for (const auto& m : surfaces->meshes) {
      vertices += m.vertices.size();
      triangles += m.triangles.size() / 3;
    }
    // The surfaces keep a vertex per triangle corner; assimp's triangulating read counts the same
    // triangles.
    EXPECT_EQ(triangles, counts.faces);
    // Corners are not shared between triangles: 100 faces must give 300 vertices.
    EXPECT_EQ(vertices, 3 * counts.faces);

    auto info = character_info(*model);
    ASSERT_TRUE(info) << info.error();
    const std::string text = base::json::to_compact(*info);
    EXPECT_NE(text.find(R"("supported":true)"), std::string::npos);
    // The trailing comma ends the number, so a count of 21 does not match a written 210.
    EXPECT_NE(text.find(R"("boneCount":)" + std::to_string(model->bone_count) + ","), std::string::npos);
    // The quote after the comma proves that Hips is mapped to a bone id. An unmapped role has null
    // there, without a quote.
    EXPECT_NE(text.find(R"(["Hips",")"), std::string::npos);
    EXPECT_NE(text.find(R"("mesh":"none","meshError":null})"), std::string::npos) << text;
  }
}

// Characters turned about the vertical with every transform applied, so their bones face that
// way at rest. The solve keeps a character's rest facing, so only one facing the front (Blender's
// -Y) follows its performer; the others are refused, and the actor's status says which way the
// character faces and which way it must face. A character turned a little (the Armature's own
// 12 degrees, and 30 more) still faces the front.
TEST_F(BlenderCharacter, OnlyACharacterFacingTheFrontIsTakenAndTheOthersSayWhichWayToFace) {
  const std::string src = PLIMO_SOURCE_DIR;
  const auto& turned = testsupport::blender_output_once(
      {src + "/plimo-rigwise/tests/tools/make-rigwise.py", src + "/plimo-fbx/tests/tools/make_character.py"},
      {"front", "tilt:face=30", "back:face=180", "left:face=90", "right:face=-90"},
      std::filesystem::path(PLIMO_BINARY_DIR) / "plimo-rigwise", "blender-facing");
  ASSERT_TRUE(turned.error.empty()) << turned.error;
  const std::string head = "캐릭터가 기준 자세에서 앞(Blender의 -Y 쪽, FBX의 +Z 쪽)을 보고 있어야 해요. 이 캐릭터는 ";
  const std::string tail = "을 보고 있어요: 앞을 보도록 돌리고 Apply Transform을 한 뒤 다시 내보내 주세요";
  // The second string is the direction named in the refusal. An empty one marks a character that
  // must be accepted.
  const std::pair<std::string, std::string> cases[] = {{"front", ""},
                                                       {"tilt", ""},
                                                       {"back", "뒤(Blender의 +Y 쪽)"},
                                                       {"left", "옆(Blender의 +X 쪽)"},
                                                       {"right", "옆(Blender의 -X 쪽)"}};
  for (const auto& [name, way] : cases) {
    SCOPED_TRACE(name);
    auto m = character_load(turned.dir / (name + ".fbx"), {});
    ASSERT_TRUE(m) << m.error();
    if (way.empty()) {
      EXPECT_TRUE((*m)->setup != nullptr);
      EXPECT_EQ((*m)->issues, std::vector<std::string>{});
      continue;
    }
    // A character facing the wrong way still loads: the result holds a model, but without a setup
    // and with exactly one issue.
    EXPECT_TRUE((*m)->setup == nullptr);
    EXPECT_EQ((*m)->issues, std::vector<std::string>{head + way + tail});
    // The status message is general. rigwise_problem has to add the character's own issue to it,
    // so that the user reads which way to turn.
    RigwiseActorStatus s;
    s.character = *m;
    s.message = status_text::kUnusable;
    EXPECT_EQ(rigwise_problem(s), std::optional<std::string>("캐릭터를 쓸 수 없어요: " + head + way + tail));
  }
}

TEST_F(BlenderCharacter, CacheMissBuildsStoresAndAHitReadsNoCharacterFile) {
  const auto model = load("plain");
  ASSERT_NE(model, nullptr);
  // The copy has the same bytes, so its hash still matches the model, and it can be deleted later
  // without harming the shared character.
  model->path = copy_of("plain");
  // Two levels that the test does not create, so storing the surface has to make the folders too.
  const auto cache = dir_ / "data" / "rigwise";
  std::atomic<int> builds{0};
  auto first = surface_cache_load_or_build(*model, cache, identity_build(&builds, true));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(builds.load(), 1);
  // The name follows from the asset hash and the role mapping, so a different mapping of the same
  // character looks for its document under its own key.
  const auto name = surface_cache_file_name(surface_cache_key(model->sha256, model->setup->role_bones));
  // Exactly one entry also shows that no temporary file is left behind.
  EXPECT_EQ(files_in(cache), std::vector<std::filesystem::path>{name});
  EXPECT_TRUE(std::regex_match(name, std::regex("surface-[0-9a-f]{32}\\.json")));
  const std::string stored = slurp(cache / name);
  auto doc = skinned_surface_from_json(stored);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->asset_sha256, model->sha256);
  EXPECT_EQ((*first)->vertex_count, (*first)->whole.vertex_count);
  EXPECT_FALSE((*first)->hand_left.empty());
  EXPECT_FALSE((*first)->hand_right.empty());

  // A hit reads the document alone: the character file may be gone.
  std::filesystem::remove(model->path);
  auto second = surface_cache_load_or_build(*model, cache, identity_build(&builds));
  ASSERT_TRUE(second) << second.error();
  // Still 1 after the second call: the builder passed there shares the counter and was not called.
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ((*second)->hand_left, (*first)->hand_left);
  EXPECT_EQ((*second)->hand_right, (*first)->hand_right);
  EXPECT_EQ((*second)->body.triangle_count, (*first)->body.triangle_count);
  // A hit leaves the stored document byte for byte as it was.
  EXPECT_EQ(slurp(cache / name), stored);
}

TEST_F(BlenderCharacter, TheRealProxyIsBuiltCheckedAndCached) {
  const auto model = load("plain");
  ASSERT_NE(model, nullptr);
  const auto cache = dir_ / "rigwise";
  // No builder is passed, so the default one runs here with its real proxy and check.
  auto mesh = surface_cache_load_or_build(*model, cache);
  ASSERT_TRUE(mesh) << mesh.error();
  const auto files = files_in(cache);
  ASSERT_EQ(files.size(), 1u);
  auto doc = skinned_surface_from_json(slurp(cache / files[0]));
  ASSERT_TRUE(doc);
  EXPECT_EQ(skinned_surface_check(*doc), std::nullopt);
  // The cached surface is the final proxy body of the real set-up, which passes the real check.
  const std::string bytes = slurp(model->path);
  auto scene = fbx::fbx_load_scene({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(scene);
  auto full = rig::rig_build_surfaces(*scene, rig::surface_rig_of(*model->setup), model->sha256, {}, {});
  ASSERT_TRUE(full);
  // Repeats the set-up by hand for comparison with the cached document. The equality below holds
  // only if the set-up gives the same result twice and the numbers survive the trip through JSON
  // exactly.
  auto setup = surface_setup(*full, *model->setup);
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_TRUE(setup->report.passed);
  EXPECT_GE(setup->attempts, 1u);
  EXPECT_LE(setup->attempts, kMaxProxyAttempts);
  EXPECT_EQ(*doc, setup->proxy.surface);
  std::size_t full_triangles = 0, proxy_triangles = 0;
  for (const auto& m : full->meshes) full_triangles += m.triangles.size() / 3;
  for (const auto& m : doc->meshes) proxy_triangles += m.triangles.size() / 3;
  // Simplifying may leave the count as it is but must not raise it.
  EXPECT_LE(proxy_triangles, full_triangles);
  EXPECT_EQ(doc->roles, full->roles);
  EXPECT_EQ((*mesh)->whole.triangle_count, proxy_triangles);
}

TEST_F(BlenderCharacter, ACacheDocumentIsUsedOnlyWhenItReadsKeepsItsInvariantsAndNamesTheFile) {
  const auto model = load("plain");
  ASSERT_NE(model, nullptr);
  model->path = copy_of("plain");
  const auto cache = dir_ / "rigwise";
  std::atomic<int> builds{0};
  ASSERT_TRUE(surface_cache_load_or_build(*model, cache, identity_build(&builds)));
  const auto path = cache / surface_cache_file_name(surface_cache_key(model->sha256, model->setup->role_bones));
  const std::string good = slurp(path);
  const auto doc = *skinned_surface_from_json(good);

  struct Case {
    std::string name;
    std::string text;
    // True when the text must be refused, which means one more build and a replaced file. False
    // when the document must be used as it stands.
    bool rebuilt;
  };
  // The variants below start as copies of the good document, so the outcome of a case comes from
  // the edit made to it.
  auto other_version = doc;
  // Neither the version nor the coordinate system decides whether a document is used, so this case
  // expects no rebuild.
  other_version.version = 2;
  other_version.coordinate_system = "M";
  auto foreign = doc;
  // Has the length of a hash and reads well, but does not name this model's file, so the document
  // belongs to another asset.
  foreign.asset_sha256 = std::string(64, '0');
  auto bad_index = doc;
  // The smallest index that is out of range: with 300 vertices the valid ones are 0 to 299, and
  // 300 must be refused.
  bad_index.meshes[0].triangles[0] = static_cast<std::uint32_t>(bad_index.meshes[0].vertices.size());
  auto no_influence = doc;
  no_influence.meshes[0].vertices[1].influences.clear();
  auto short_roles = doc;
  // Leaves bone_ids one shorter than roles, which breaks the parallel lists.
  short_roles.bone_ids.pop_back();
  const std::vector<Case> cases = {
      {"other version and coordinates", skinned_surface_to_json(other_version), false},
      {"an extra key", "{\"extra\":[1]," + good.substr(1), false},
      {"another asset", skinned_surface_to_json(foreign), true},
      {"truncated", good.substr(0, good.size() / 2), true},
      {"text after it", good + "x", true},
      {"empty", "", true},
      {"blank", " \n", true},
      {"not UTF-8", good.substr(0, 20) + "\xff" + good.substr(20), true},
      {"a triangle past its vertices", skinned_surface_to_json(bad_index), true},
      {"a vertex without influence", skinned_surface_to_json(no_influence), true},
      {"bone lists of two lengths", skinned_surface_to_json(short_roles), true},
  };
  // The stream in the loop is a temporary that closes at the end of its statement, so the text is
  // in the file before the cache is asked for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text; }
    // The counter runs on through the loop, so a case is judged by the difference.
    const int before = builds.load();
    // A new builder has an empty memo, so a rebuild really goes back to the character file.
    auto mesh = surface_cache_load_or_build(*model, cache, identity_build(&builds));
    ASSERT_TRUE(mesh) << mesh.error();
    EXPECT_EQ(builds.load() - before, c.rebuilt ? 1 : 0);
    // A rebuild must restore exactly the good bytes, and an accepted document must not be
    // rewritten, even when it differs from what the writer would produce.
    EXPECT_EQ(slurp(path), c.rebuilt ? good : c.text);
  }
  // A folder or a FIFO at the name is no cache either, and is not waited on.
  std::filesystem::remove(path);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A plain
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = surface_cache_load_or_build(*model, cache, identity_build(&builds));
  EXPECT_TRUE(fifo) << fifo.error();
}

TEST_F(BlenderCharacter, ACharacterFileChangedSinceItsLoadIsRefusedAndNothingIsStored) {
  const auto model = load("plain");
  ASSERT_NE(model, nullptr);
  // The next line appends a byte, so it has to work on a copy and not on the character that other
  // tests share.
  model->path = copy_of("plain");
  { std::ofstream(model->path, std::ios::binary | std::ios::app) << "x"; }
  const auto cache = dir_ / "rigwise";
  std::atomic<int> builds{0};
  auto mesh = surface_cache_load_or_build(*model, cache, identity_build(&builds));
  ASSERT_FALSE(mesh);
  EXPECT_EQ(mesh.error(), kTextCharacterChanged);
  // Zero builds show that the change is noticed before the builder is called, so no surface is
  // made from bytes that the model's hash does not describe.
  EXPECT_EQ(builds.load(), 0);
  EXPECT_TRUE(files_in(cache).empty());
}

TEST_F(BlenderCharacter, TwoPreparationsAtOnceLeaveOneWholeFile) {
  const auto model = load("plain");
  ASSERT_NE(model, nullptr);
  const auto cache = dir_ / "rigwise";
  std::atomic<int> builds{0};
  // Both results start as errors, so one that is never assigned fails the assertions below.
  base::Result<std::shared_ptr<const ContactMesh>, std::string> a = base::unexpected(std::string());
  base::Result<std::shared_ptr<const ContactMesh>, std::string> b = base::unexpected(std::string());
  {
    // The threads have separate builders and memos, so both may do a full build and then store
    // under the same name. The counter is atomic because both may raise it. Leaving the block
    // joins them, so a and b are complete before they are read.
    std::jthread one([&] { a = surface_cache_load_or_build(*model, cache, identity_build(&builds)); });
    std::jthread two([&] { b = surface_cache_load_or_build(*model, cache, identity_build(&builds)); });
  }
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  const auto files = files_in(cache);
  // One file means that both used the same name and that neither left a partial file next to it.
  ASSERT_EQ(files.size(), 1u);
  auto doc = skinned_surface_from_json(slurp(cache / files[0]));
  ASSERT_TRUE(doc);
  EXPECT_EQ(skinned_surface_check(*doc), std::nullopt);
}

TEST_F(BlenderCharacter, RefusalsWithTheirTexts) {
  // No hands: the cache is written, the contact meshes are refused.
  const auto nohands = load("nohands");
  ASSERT_NE(nohands, nullptr);
  // A null counter switches the counting off; this test looks at the error texts.
  auto mesh = surface_cache_load_or_build(*nohands, dir_ / "a", identity_build(nullptr));
  ASSERT_FALSE(mesh);
  EXPECT_EQ(mesh.error(), kTextContactNoHands);

  // No rig setup: nothing is read or written.
  const auto plain = load("plain");
  ASSERT_NE(plain, nullptr);
  // A default model has no setup. Its path leads nowhere, so trying to read the file first would
  // give another error than the one expected.
  CharacterModel unsupported;
  unsupported.path = dir_ / "missing.fbx";
  unsupported.sha256 = plain->sha256;
  auto none = surface_cache_load_or_build(unsupported, dir_ / "b", identity_build(nullptr));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kTextNoRigSetup);
  // Not even the cache folder may appear, so the refusal comes before the first write.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b"));
  auto preview = character_display_mesh(unsupported);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), kTextCharacterUnsupported);

  // A broken FBX.
  const auto broken = write("broken.fbx", "Kaydara FBX Binary  \0\x1a\0 not really");
  auto load_broken = character_load(broken, {});
  ASSERT_FALSE(load_broken);
  // Checks that there is a text and leaves its wording open.
  EXPECT_FALSE(load_broken.error().empty());

  // A missing file names itself; a folder and a FIFO are refused at once.
  const auto missing = dir_ / "none.fbx";
  auto load_missing = character_load(missing, {});
  ASSERT_FALSE(load_missing);
  // rfind with position 0 can match only at the start, so this is a starts-with test; further text
  // may follow the path and the message.
  EXPECT_EQ(load_missing.error().rfind(missing.string() + std::string(kTextCharacterUnreadable), 0), 0u)
      << load_missing.error();
  auto load_folder = character_load(dir_, {});
  ASSERT_FALSE(load_folder);
  const auto fifo = dir_ / "pipe.fbx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto load_fifo = character_load(fifo, {});
  ASSERT_FALSE(load_fifo);
  // The error has to name the path, so the user can tell which file was meant.
  EXPECT_NE(load_fifo.error().find(fifo.string()), std::string::npos);

  // One byte over 512 MiB is refused before anything is read (a sparse file).
  const auto huge = dir_ / "huge.fbx";
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length to 536,870,913 bytes without writing data, so the limit is tested without
    // filling the disk.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kCharacterFileMaxBytes + 1)), 0);
    ::close(fd);
  }
  auto load_huge = character_load(huge, {});
  ASSERT_FALSE(load_huge);
  EXPECT_EQ(load_huge.error(), kTextCharacterTooLarge);
}

TEST_F(BlenderCharacter, ManyBonesStillPrepareWithTheRigBones) {
  const auto model = load("many");
  ASSERT_NE(model, nullptr);
  // This character has 70 bones, against 21 in the plain one. The extra bones must not stop the
  // surface from being built on the rig's own.
  auto mesh = surface_cache_load_or_build(*model, dir_ / "rigwise", identity_build(nullptr));
  ASSERT_TRUE(mesh) << mesh.error();
  EXPECT_GT((*mesh)->whole.vertex_count, 0u);
}

TEST_F(BlenderCharacter, ThePreviewIsBuiltOnceAndShared) {
  const auto model = load("plain");
  ASSERT_NE(model, nullptr);
  std::shared_ptr<const DisplayMesh> a, b;
  std::string error_a, error_b;
  // The two threads write to separate outputs, so the lambda needs no lock of its own.
  const auto get = [&](std::shared_ptr<const DisplayMesh>& out, std::string& error) {
    auto r = character_display_mesh(*model);
    if (r) {
      out = *r;
    } else {
      error = r.error();
    }
  };
  {
    std::jthread one([&] { get(a, error_a); });
    std::jthread two([&] { get(b, error_b); });
  }
  // Comparing with the empty text prints the message itself when a build fails.
  EXPECT_EQ(error_a, "");
  EXPECT_EQ(error_b, "");
  ASSERT_NE(a, nullptr);
  // Compares the pointers: both callers must get the same object, not two equal meshes.
  EXPECT_EQ(a, b);
  // The mesh is a byte buffer, and its first four bytes are this mark.
  EXPECT_EQ(std::string(a->begin(), a->begin() + 4), "PVDM");
}

TEST(CharacterModel, NamesStatusWordsAndHumanBones) {
  // Drops the last extension and nothing more, so a dot inside the name stays.
  EXPECT_EQ(character_name_of("/x/hero.final.fbx"), "hero.final");
  // A leading dot is part of the name and does not start an extension.
  EXPECT_EQ(character_name_of("/x/.hero"), ".hero");
  EXPECT_EQ(character_name_of("/x/hero"), "hero");
  EXPECT_EQ(character_name_of("/x/.."), "");
  // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8, so the name can always be shown.
  EXPECT_EQ(character_name_of("/x/h\xffro.fbx"), "h\xef\xbf\xbdro");
  // The second argument names the spine role that takes bone 54. Spine2 gets 54 when it is that
  // role itself, and 255, the answer for no bone, when Spine3 is.
  EXPECT_EQ(rig_role_human_bone("Spine3", "Spine3"), 54);
  EXPECT_EQ(rig_role_human_bone("Spine2", "Spine3"), 255);
  EXPECT_EQ(rig_role_human_bone("Spine2", "Spine2"), 54);
  // Role names are matched with their case, so "hips" finds nothing while "Hips" gives 0.
  EXPECT_EQ(rig_role_human_bone("hips", std::nullopt), 255);
  EXPECT_EQ(rig_role_human_bone("Hips", std::nullopt), 0);
  EXPECT_EQ(rig_role_human_bone("Toe.R", std::nullopt), 20);
  EXPECT_EQ(rig_role_human_bone("Shoulder.L", std::nullopt), 11);
  EXPECT_EQ(rig_role_human_bone("ToeEnd.L", std::nullopt), 255);
  const auto& arkit = arkit_names_sorted();
  // The count and both ends of the sorted list catch a missing name or a broken order.
  ASSERT_EQ(arkit.size(), 52u);
  EXPECT_EQ(arkit.front(), "browDownLeft");
  EXPECT_EQ(arkit.back(), "tongueOut");
}

}  // namespace
}  // namespace plimo::rigwise
