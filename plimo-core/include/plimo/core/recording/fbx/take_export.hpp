#pragma once
// The FBX export of a take: which recorded bones are exported and how they hang together, the
// key times, the motion sampled at those keys in the FBX frame, and the whole export from a take
// file to an FBX file. Without a character the file is a skeleton of its own (generate.hpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/core/recording/export.hpp"
#include "plimo/core/recording/fbx/export_types.hpp"
#include "plimo/core/recording/ptk.hpp"

namespace plimo::core {

// A character FBX is read only when it is a regular file of at most this size, without waiting on
// anything else (a FIFO or device is refused at once).
inline constexpr std::uint64_t kFbxCharacterMaxBytes = std::uint64_t{1} << 30;

// The recorded humanoid bones (body names, then finger names; the first of a repeated bone wins)
// with their parents: "skeletonParents" of the header's meta where it names another bone, else the
// humanoid parent, then up to the nearest recorded bone. No humanoid bone at all gives an empty
// skeleton; without Hips, or with a bone that never reaches Hips, the export is refused.
base::Result<TakeSkeleton, FbxExportError> take_skeleton_select(const PtkTake& take);

// The keys: at a fixed rate when fps is finite and above 0 (at most kFbxMaxKeys), else one per
// recorded frame, whose FBX times must then increase.
base::Result<FbxTimeline, FbxExportError> fbx_timeline_build(const PtkTake& take, std::optional<double> fps);

// One bone's position and rotation in one frame, in the FBX frame: centimetres, z mirrored,
// rotation x and y negated and normalised. Values that are not finite and empty rotations are
// refused with the bone's name.
base::Result<std::pair<FbxPosition, FbxRotation>, FbxExportError> fbx_check_frames(const PtkTake& take,
                                                                                   const TakeSkeletonBone& bone,
                                                                                   std::size_t frame);

// Reads the bones of one take at the keys of one timeline: each track's frames are planned once,
// then any bone is sampled alone (positions blended, rotations slerped between recorded frames
// when the timeline is resampled; the latest frame at or before a key otherwise).
class TakeSampler {
 public:
  TakeSampler(const PtkTake& take, const FbxTimeline& timeline);
  base::Status<FbxExportError> sample(const TakeSkeletonBone& bone, std::vector<FbxPosition>& positions,
                                      std::vector<FbxRotation>& rotations) const;

 private:
  struct Key {
    std::uint32_t a = 0, b = 0;
    double f = 0;
  };
  const PtkTake& take_;
  std::vector<Key> plan_[2];  // per track; empty for a track without frames
};

// Every bone's motion at every key.
base::Result<TakeMotion, FbxExportError> take_skeleton_build(const PtkTake& take, const FbxTimeline& timeline,
                                                             const std::vector<TakeSkeletonBone>& bones);

// The bytes of the FBX file of a loaded take, with the notes for the user and the counts.
base::Result<FbxExport, FbxExportError> take_to_fbx(const PtkTake& take, const FbxExportOptions& options);

struct FbxExportDone : ExportDone {
  std::uint64_t bones = 0;
  std::uint64_t face_channels = 0;
};

// Refuses an output naming the take or the character file, loads the take, converts it and
// writes the file through a temporary file that takes the output's name only when it is whole
// (the folder is not created; an output linked to the take never changes the take).
base::Result<FbxExportDone, FbxExportError> fbx_export_take(const std::filesystem::path& take_path,
                                                            const FbxExportOptions& options,
                                                            const std::filesystem::path& output);

}  // namespace plimo::core
