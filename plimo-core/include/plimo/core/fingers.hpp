#pragma once
// Glove-driven fingers. A data glove reports 21 channel values per hand; a finger model (a JSON
// file in the data folder's "models" folder) says which channels bend and splay each of the 15
// finger joints of a hand and the joint's rotations at the ends of the bend range. This holds
// the model file reader, the decoder of glove OSC messages and the per-frame arithmetic that
// turns channel values into finger bone poses.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::core {

inline constexpr std::size_t kGloveChannelCount = 21;
inline constexpr std::size_t kFingerJointCount = 15;
// Arguments a glove message may carry that we read.
inline constexpr std::size_t kGloveMaxArgs = 26;

// The glove channels in the order of a hand's channel values.
enum class GloveChannel : std::uint8_t {
  IndexSplay = 0,
  MiddleSplay,
  RingSplay,
  LittleSplay,
  ThumbBend1,
  ThumbBend2,
  ThumbBend3,
  ThumbSplay,
  IndexBend1,
  IndexBend2,
  IndexBend3,
  MiddleBend1,
  MiddleBend2,
  MiddleBend3,
  RingBend1,
  RingBend2,
  RingBend3,
  LittleBend1,
  LittleBend2,
  LittleBend3,
  GlobalSplay,
  None = 255,  // a driver that names no channel; reads as 0
};

using GloveValues = std::array<float, kGloveChannelCount>;

// The channel of a driver name as model files write it; None for "", "None" and "none";
// nothing for an unknown name.
std::optional<GloveChannel> glove_channel_from_name(std::string_view name);
// The channel's value in `v`, 0 for None.
float glove_channel_value(const GloveValues& v, GloveChannel c);

// Joint index 0..14 (3 × finger + segment, thumb to little) of "Left…"/"Right…" joint names.
std::optional<std::uint8_t> finger_joint_from_name(std::string_view name);

// ---- Model files ---------------------------------------------------------------------------

// One joint entry of a model file, as written.
struct JointJson {
  std::string joint_name;
  std::string bend_driver;
  std::optional<float> bend_start;  // none: 0
  std::optional<float> bend_end;    // none: 1
  std::array<float, 4> start_quat_bend{};
  std::array<float, 4> end_quat_bend{};
  std::optional<std::string> splay_driver;  // none: no channel
  std::array<float, 4> start_quat_splay{0, 0, 0, 1};
  std::array<float, 4> end_quat_splay{0, 0, 0, 1};
  std::array<float, 3> bone_loc{};
};

struct ModelJson {
  std::vector<JointJson> left;
  std::vector<JointJson> right;
};

struct FingerSegment {
  Quat start_bend, end_bend, start_splay, end_splay;  // unit length
  float bend_start = 0;
  float bend_end = 1;
  GloveChannel splay = GloveChannel::None;
};

struct FingerJoint {
  std::uint8_t joint = 0;  // 0..14
  Vec3 location;           // of the joint's first entry
  GloveChannel bend = GloveChannel::None;
  std::vector<FingerSegment> segments;  // at least one, in file order
};

// A loaded model; never changed after loading, shared read-only.
struct FingerModel {
  std::string name;  // the file's name with extension
  std::vector<FingerJoint> left;
  std::vector<FingerJoint> right;
};

struct FingerModelError {
  enum class Kind : std::uint8_t { Read, Json, UnknownDriver };
  Kind kind = Kind::Read;
  std::string message;  // Read and Json: the reader's text
  std::string joint;    // UnknownDriver: the entry's jointName
  std::string driver;   // UnknownDriver: the driver text

  std::string text() const;
};

// A model file holds a few dozen joints; anything larger is not one.
inline constexpr std::uint64_t kFingerModelMaxBytes = 4u << 20;

// Reads the whole file as UTF-8 and parses it; the model's name is the path's file name. Only
// a regular file (or a link to one) of at most kFingerModelMaxBytes is read, without waiting on
// a FIFO.
base::Result<FingerModel, FingerModelError> finger_model_load(const std::filesystem::path& path);
// Parses model file text (a leading byte-order mark is skipped). Nothing is partly loaded.
base::Result<FingerModel, FingerModelError> finger_model_parse(std::string_view name, std::string_view text);
// Builds one hand's joints from its list of entries: unknown joint names are skipped, unknown
// drivers fail, repeated joints add segments.
base::Result<std::vector<FingerJoint>, FingerModelError> finger_model_from_json(std::span<const JointJson> entries);

// The program's own finger model (model file text, revision "RevG", 16 entries per hand), for the
// engine's glove actors and Rigwise alike. It stands for the settings' built-in default name
// (kDefaultFingerModel) when the models folder holds no file of that name.
std::string_view finger_model_builtin_text();
// The model a name stands for, read where every part of the program looks for it: an absolute
// name is the file itself; a relative one is a file in `models_dir` and may not climb out of it;
// the built-in default name without such a file is the program's own model.
base::Result<FingerModel, FingerModelError> finger_model_find(const std::filesystem::path& models_dir,
                                                              const std::string& name);
// True when finger_model_find has something to read for the name (it may still fail to parse).
bool finger_model_available(const std::filesystem::path& models_dir, const std::string& name);

// ---- Per-frame arithmetic --------------------------------------------------------------------

enum class Hand : std::uint8_t { Left, Right };

struct GloveFrame {
  std::int32_t glove = 0;  // never negative
  Hand hand = Hand::Left;
  GloveValues channels{};
};

// The arguments of one glove message (only the first 26 are read); nothing when there are
// fewer than 22 or the glove id or hand does not read.
std::optional<GloveFrame> glove_decode_args(std::span<const osc::OscArg> args);

// Scales thumb channels (4..7) by `thumb` and the others by `finger`, clamped to -1..1; both
// factors 1 leaves the values untouched.
GloveValues glove_frame_amplify(const GloveValues& v, float finger, float thumb);

// Writes the rotation and location of every joint of the model's list for `hand` into `out`
// (indexed by joint) and gives the mask of joints written. No allocation.
std::uint16_t finger_joint_rotation(const FingerModel& model, std::optional<Hand> hand, const GloveValues& v,
                                    std::array<vmc::BonePose, kFingerJointCount>& out);

// The finger bones of the listed hands that a pose lacks: hand by hand, thumb to little finger.
struct FingerBonesMissing {
  std::span<const Hand> hands;
  std::span<const vmc::HumanBone> present;
  std::size_t hand_index = 0;
  std::size_t joint = 0;
};
std::optional<vmc::HumanBone> finger_bones_missing_next(FingerBonesMissing& it);

}  // namespace plimo::core
