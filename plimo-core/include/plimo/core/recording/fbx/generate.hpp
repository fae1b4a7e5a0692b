#pragma once
// A skeleton FBX 7.4 document built from nothing: one limb node per exported bone with its
// translation and rotation curves, one animation stack "Take 001" with one layer. Also the
// animation objects and the small node builders that every FBX writer of the program shares, and
// the conversion of quaternion tracks into Euler curves that stay continuous from key to key.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/core/recording/fbx/binary.hpp"
#include "plimo/core/recording/fbx/export_types.hpp"

namespace plimo::core {

// An object name: the own name, the bytes 00 01, the class name.
FbxDocValue fbx_object_name(std::string_view name, std::string_view class_name);
// A Properties70 entry "P": name, type, label, flags, then the values.
FbxDocNode fbx_property_node(std::string_view name, std::string_view type, std::string_view label,
                             std::string_view flags, std::vector<FbxDocValue> values = {});
// "OO": child object to parent object (0 is the scene root).
FbxDocNode fbx_connect_objects(std::int64_t child, std::int64_t parent);
// "OP": child object to a property of the parent.
FbxDocNode fbx_connect_property(std::int64_t child, std::int64_t parent, std::string_view property);

struct EulerCurves {
  std::vector<float> x, y, z;  // degrees
};

// Euler angles of each quaternion (x, y, z, w; not normalised first) in the FBX rotation order
// `order` (0 XYZ, 1 XZY, 2 YZX, 3 YXZ, 4 ZXY, 5 ZYX; anything else is 0): of the two angle sets of
// each rotation the one closer to the previous key, every angle moved by whole turns towards the
// previous one, so a curve keeps turning instead of jumping at +-180.
EulerCurves quat_track_to_euler_curves(std::span<const FbxRotation> rotations, int order);

struct FbxCurveChannel {
  std::string name;  // "X", "Y", "Z" or "DeformPercent"
  std::vector<float> values;
};

struct FbxCurveNodeSpec {
  std::vector<FbxCurveChannel> channels;
  std::string property;   // "Lcl Translation", "Lcl Rotation", "DeformPercent"
  std::string node_name;  // "T", "R", ...
  std::int64_t target = 0;
};

struct FbxAnimationParts {
  std::vector<FbxDocNode> objects;
  std::vector<FbxDocNode> connections;
  std::uint64_t curve_node_count = 0;
  std::uint64_t curve_count = 0;
};

// A channel whose values are already encoded, so a caller can drop each track's samples as soon
// as its curves are made.
struct FbxEncodedChannel {
  std::string name;
  FbxArray values;
  double first = 0.0;  // the first value, 0 when there is none
};
FbxEncodedChannel fbx_channel_encode(std::string name, std::span<const float> values);

// The animation objects, curve node by curve node. The key times are encoded once and shared
// by every curve. Ids come from `counter`, the last id handed out: stack, layer, then per curve
// node its id and one per curve.
class FbxAnimationBuilder {
 public:
  FbxAnimationBuilder(std::span<const std::int64_t> key_times, std::int64_t& counter);
  // Ids from next_id instead of a running counter.
  FbxAnimationBuilder(std::span<const std::int64_t> key_times, std::function<std::int64_t()> next_id);
  // The key-time array every curve holds.
  const FbxArray& key_times() const { return key_times_; }
  void add(std::string_view property, std::string_view node_name, std::int64_t target,
           std::span<const FbxEncodedChannel> channels);
  FbxAnimationParts finish() && { return std::move(parts_); }

 private:
  std::function<std::int64_t()> next_id_;
  std::int64_t layer_ = 0;
  FbxArray key_times_;
  FbxAnimationParts parts_;
};

// All curve nodes of specs at once.
FbxAnimationParts fbx_animation_build(std::span<const std::int64_t> key_times, std::span<const FbxCurveNodeSpec> specs,
                                      std::int64_t& counter);

// TimeMode, TimeProtocol, CustomFrameRate, TimeSpanStart and TimeSpanStop of GlobalSettings.
std::vector<FbxDocNode> fbx_global_settings_node(double fps, std::int64_t stop);
// A Definitions "ObjectType" with its Count.
FbxDocNode fbx_object_type_node(std::string_view type, std::uint64_t count);
// One component (0 x, 1 y, 2 z) of every position, narrowed to f32.
std::vector<float> position_axis_values(std::span<const FbxPosition> positions, int axis);

// The skeleton document of a sampled take.
FbxDoc fbx_generate_scene(const TakeSkeleton& skeleton, const TakeMotion& motion, const FbxTimeline& timeline);

// Gives one bone's positions and rotations, one per key.
using FbxBoneSampler =
    std::function<base::Status<FbxExportError>(std::size_t bone, std::vector<FbxPosition>&, std::vector<FbxRotation>&)>;
// The same document with each bone sampled when its curves are made and its samples dropped right
// after, so only the encoded curves stay in memory. Refuses with the too-many-frames text, before
// any bone is sampled, when the key times of all curves would not fit an FBX 7.4 file.
base::Result<FbxDoc, FbxExportError> fbx_generate_scene_sampled(const TakeSkeleton& skeleton,
                                                                const FbxTimeline& timeline,
                                                                const FbxBoneSampler& sample);

}  // namespace plimo::core
