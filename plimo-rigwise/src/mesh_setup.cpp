/*
 * Turns a character file into the contact mesh used at run time, with a cache on disk in between.
 * A cached surface is used if it reads back and matches the character; otherwise the character
 * file is read again, checked against its digest, built and saved. The build loads the scene,
 * makes the full surfaces and then alternates between making a reduced proxy and checking it.
 * Vertices flagged by one check are kept in the next proxy, until the check passes, the attempts
 * run out or the kept set stops changing.
 */
#include "plimo/rigwise/mesh_setup.hpp"

#include <map>
#include <set>
#include <utility>

#include "plimo/base/utf8.hpp"
#include "plimo/core/config/json_file.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/fbx/tree.hpp"
#include "plimo/platform/files.hpp"
#include "plimo/rigwise/surface_file.hpp"

namespace plimo::rigwise {
namespace {

using Kept = std::map<std::string, std::set<std::uint32_t>, std::less<>>;

// The sets hand over each node's vertex numbers in ascending order and without duplicates, so
// equal sets give equal input to the build.
rig::KeptVertices handed_over(const Kept& kept) {
  rig::KeptVertices out;
  for (const auto& [node, numbers] : kept)
    out.emplace(node, std::vector<std::uint32_t>(numbers.begin(), numbers.end()));
  return out;
}

std::string io_text(const std::error_code& ec) {
  if (ec == platform::FileErrc::too_large) return std::string(kTextCharacterTooLarge);
  return platform::read_error_text(ec);
}

}  // namespace

base::Result<SurfaceSetup, std::string> surface_setup(const rig::SkinnedSurface& surfaces, const rig::RigSetup& setup,
                                                      const SurfaceSetupSteps& steps) {
  const rig::ProxyParams params;
  // The full surface does not change between attempts, so its solver mesh is made once.
  PLIMO_TRY_ASSIGN(rest, surface_to_solver_mesh(surfaces));
  Kept kept;
  std::uint64_t done = 0;
  for (;;) {
    PLIMO_TRY_ASSIGN(proxy, steps.build(surfaces, params, handed_over(kept)));
    PLIMO_TRY_ASSIGN(report, steps.check(surfaces, rest, proxy, setup, params));
    const std::uint64_t attempts = done + 1;
    // This moves the proxy and report out, so it may be called only as the last thing in a round.
    const auto finish = [&] { return SurfaceSetup{std::move(proxy), std::move(report), attempts}; };
    // When the attempts run out, the last proxy is returned together with its failed report, not
    // as an error.
    if (report.passed || done + 1 >= kMaxProxyAttempts) return finish();
    Kept next = kept;
    for (const auto& [node, numbers] : report.flagged) next[node].insert(numbers.begin(), numbers.end());
    // The same kept set would give the next build the same input, so another round is pointless.
    if (next == kept) return finish();
    kept = std::move(next);
    done = attempts;
  }
}

base::Result<rig::SkinnedSurface, std::string> surface_build_from_fbx(std::span<const std::uint8_t> fbx,
                                                                      std::string_view asset_sha256,
                                                                      const rig::RigSetup& setup) {
  auto scene = fbx::fbx_load_scene(fbx);
  if (!scene) return base::unexpected(fbx::fbx_error_display(scene.error()));
  PLIMO_TRY_ASSIGN(full, rig::rig_build_surfaces(*scene, rig::surface_rig_of(setup), asset_sha256, {}, {}));
  scene = base::unexpected(fbx::FbxError{});  // the scene is not needed past the surfaces
  PLIMO_TRY_ASSIGN(built, surface_setup(full, setup));
  // The move is needed because a member of a local variable would otherwise be copied on return.
  return std::move(built.proxy.surface);
}

// Bone ids 4, 7 and 9 end the key with ":4,7,9". The commas keep 1,23 apart from 12,3, and the
// order of the ids counts.
std::string surface_cache_key(std::string_view asset_sha256, std::span<const std::int64_t> bone_ids) {
  std::string key = "1:";
  key += asset_sha256;
  key += ':';
  for (std::size_t i = 0; i < bone_ids.size(); ++i) {
    if (i > 0) key += ',';
    key += std::to_string(bone_ids[i]);
  }
  return key;
}

std::string surface_cache_file_name(std::string_view key) {
  return "surface-" + rigwise_digest_hex(key).substr(0, 32) + ".json";
}

base::Result<std::shared_ptr<const ContactMesh>, std::string> surface_cache_load_or_build(
    const CharacterModel& model, const std::filesystem::path& cache_folder, const SurfaceBuild& build) {
  if (!model.setup) return base::unexpected(std::string(kTextNoRigSetup));
  const auto path = cache_folder / surface_cache_file_name(surface_cache_key(model.sha256, model.setup->role_bones));

  std::optional<rig::SkinnedSurface> surface;
  // A file that is missing, too large or not valid UTF-8 is no error here; it only leads to a new
  // build.
  if (auto text = platform::read_regular_file(path, kSurfaceCacheMaxBytes); text && base::utf8_valid(*text)) {
    auto read = skinned_surface_from_json(*text);
    // The digest stored inside the file is compared too, so the file name alone is not relied on.
    if (read && read->asset_sha256 == model.sha256 && !skinned_surface_check(*read)) surface = std::move(*read);
  }
  if (!surface) {
    auto bytes = platform::read_regular_file(model.path, kCharacterFileMaxBytes);
    if (!bytes) return base::unexpected(io_text(bytes.error()));
    // The file may have changed since it was loaded; its surfaces must not go under the old name.
    if (rigwise_digest_hex(std::string_view(*bytes)) != model.sha256) {
      return base::unexpected(std::string(kTextCharacterChanged));
    }
    const std::span<const std::uint8_t> fbx(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    auto built = build(fbx, model.sha256, *model.setup);
    // Drops the file's bytes before the result is turned into JSON; the span over them must not be
    // used after this.
    bytes = base::unexpected(std::error_code{});
    if (!built) return base::unexpected(std::move(built).error());
    // A surface that cannot be saved fails the whole call, even though it was built.
    auto saved = core::save_json_atomic(path, skinned_surface_to_json(*built));
    if (!saved) return base::unexpected(core::config_error_display(saved.error()));
    surface = std::move(*built);
  }
  PLIMO_TRY_ASSIGN(mesh, contact_mesh_build(*surface));
  surface.reset();
  return std::shared_ptr<const ContactMesh>(std::make_shared<ContactMesh>(std::move(mesh)));
}

}  // namespace plimo::rigwise
