#pragma once
// Mesh preparation: the proxy body of a character built and checked against its full surfaces in
// at most six attempts, kept on disk as a skinned-surface document per character file and rig, and
// turned into the contact meshes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "plimo/base/result.hpp"
#include "plimo/rig/proxy.hpp"
#include "plimo/rig/setup.hpp"
#include "plimo/rig/surface.hpp"
#include "plimo/rigwise/character.hpp"
#include "plimo/rigwise/contact_mesh.hpp"
#include "plimo/rigwise/proxy_check.hpp"

namespace plimo::rigwise {

struct SurfaceSetup {
  rig::ProxyBody proxy;  // of the last attempt
  ProxyCheckReport report;
  std::uint64_t attempts = 0;  // 1 to 6
};

inline constexpr std::uint64_t kMaxProxyAttempts = 6;

// The proxy builder and the check; the tests give their own.
struct SurfaceSetupSteps {
  std::function<base::Result<rig::ProxyBody, std::string>(const rig::SkinnedSurface&, const rig::ProxyParams&,
                                                          const rig::KeptVertices&)>
      build = rig::rig_build_proxy;
  std::function<base::Result<ProxyCheckReport, std::string>(const rig::SkinnedSurface&, const SolverMeshRecord&,
                                                            const rig::ProxyBody&, const rig::RigSetup&,
                                                            const rig::ProxyParams&)>
      check = proxy_check_run;
};

// Builds a proxy, checks it, and while it fails with vertices not kept yet, keeps them and builds
// again. A proxy that never passes is no error: the last one comes back with its failing report.
base::Result<SurfaceSetup, std::string> surface_setup(const rig::SkinnedSurface& surfaces, const rig::RigSetup& setup,
                                                      const SurfaceSetupSteps& steps = {});

// FBX bytes to the surface of the final proxy body (the full surfaces without extra bones or
// blend shapes).
base::Result<rig::SkinnedSurface, std::string> surface_build_from_fbx(std::span<const std::uint8_t> fbx,
                                                                      std::string_view asset_sha256,
                                                                      const rig::RigSetup& setup);
using SurfaceBuild = std::function<base::Result<rig::SkinnedSurface, std::string>(
    std::span<const std::uint8_t>, std::string_view, const rig::RigSetup&)>;

// "1:{digest}:{bone ids joined by commas}".
std::string surface_cache_key(std::string_view asset_sha256, std::span<const std::int64_t> bone_ids);
// "surface-" + the first 16 bytes of SHA-256(key) in hexadecimal + ".json".
std::string surface_cache_file_name(std::string_view key);

// A cache read past this is no cache of ours (far above a proxy of the largest character file).
inline constexpr std::uint64_t kSurfaceCacheMaxBytes = std::uint64_t{1} << 30;

inline constexpr std::string_view kTextNoRigSetup = "캐릭터에 리그 설정이 없어 스킨 표면을 만들 수 없어요";
inline constexpr std::string_view kTextCharacterChanged =
    "캐릭터 파일이 불러온 뒤에 바뀌었어요. 캐릭터를 다시 불러온 뒤 메시를 준비하세요";

// Uses the cached surface when its document reads, keeps every invariant and belongs to the
// character's file; otherwise reads the character file again (it must still be the file that was
// loaded), builds the surface and stores it (atomically, under a temporary name of its own). Then
// the contact meshes of the surface.
base::Result<std::shared_ptr<const ContactMesh>, std::string> surface_cache_load_or_build(
    const CharacterModel& model, const std::filesystem::path& cache_folder,
    const SurfaceBuild& build = surface_build_from_fbx);

}  // namespace plimo::rigwise
