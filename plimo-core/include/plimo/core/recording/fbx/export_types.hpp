#pragma once
// What the FBX export of a take passes between its steps: the options and the result, the
// exported skeleton, the key times, the sampled motion and the error with its text for the user.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "plimo/core/recording/ptk.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::core {

// FBX time: ticks per second.
inline constexpr double kFbxTicksPerSecond = 46186158000.0;
// A fixed rate may ask for at most this many keys.
inline constexpr std::uint64_t kFbxMaxKeys = 5'000'000;
// The key times of all curves together may take at most this much of an FBX 7.4 file, whose
// offsets are 32-bit: a larger export is refused before any motion is sampled.
inline constexpr std::uint64_t kFbxMaxKeyTimeBytes = std::uint64_t{1} << 32;

inline constexpr std::string_view kFbxTooManyFramesMessage = "프레임 수가 너무 많아요. fps를 낮춰 주세요";
// An FBX export whose output would replace the take or the character file it reads.
inline constexpr std::string_view kFbxExportSameFileMessage = "원본 파일과 다른 저장 경로를 골라 주세요";

struct FbxExportOptions {
  // A fixed key rate when finite and above 0; otherwise one key per recorded frame.
  std::optional<double> fps;
  // The character FBX to animate; absent for a skeleton of its own.
  std::optional<std::filesystem::path> character;
};

struct FbxExport {
  std::vector<std::uint8_t> data;  // the whole file
  std::vector<std::string> notes;  // for the user, in order
  std::uint64_t frames = 0;        // keys
  std::uint64_t bones = 0;
  std::uint64_t face_channels = 0;
};

enum class TakeTrack : std::uint8_t { Body, Fingers };

struct TakeSkeletonBone {
  std::optional<std::size_t> parent;  // none for Hips; always below the bone's own index
  TakeTrack track = TakeTrack::Body;
  std::size_t index = 0;  // the name's place in its track, so its 7 values start at 7 * index
  std::string name;       // the humanoid name
  vmc::HumanBone bone = vmc::kNoBone;
};

struct TakeSkeleton {
  // Hips first, then depth first; children in the order their names first appear in the take.
  std::vector<TakeSkeletonBone> bones;
  // Recorded names that are no humanoid bone, body names first, repeats kept.
  std::vector<std::string> dropped_names;
  // Finger bones left out because the take never held a value for them, said for the user.
  std::optional<std::string> unsent_note;
};

struct FbxTimeline {
  std::vector<double> sample_times;     // take time of each key, milliseconds
  std::vector<std::int64_t> key_times;  // FBX time of each key from the take's start
  double fps = 60.0;                    // written into the file
  bool resampled = false;               // a fixed rate (interpolated) or one key per frame
};

// Local motion in the FBX frame: centimetres, right-handed; one entry per key.
using FbxPosition = std::array<double, 3>;
using FbxRotation = std::array<double, 4>;  // x, y, z, w; unit length

struct TakeMotion {
  std::vector<std::vector<FbxPosition>> positions;  // per bone, in skeleton order
  std::vector<std::vector<FbxRotation>> rotations;
};

struct FbxIssue {
  std::string message;  // shown to the user
  std::string code;     // e.g. BONE_MISSING
};

struct FbxExportError {
  enum class Kind : std::uint8_t { Io, Take, CharacterFbx, Message, Mismatch };
  Kind kind = Kind::Message;
  std::error_code io;  // Io
  PtkError take;       // Take
  // Io: the text for the user; CharacterFbx: why the file cannot be used; Message: the text.
  std::string text;
  std::vector<FbxIssue> issues;  // Mismatch
  // Why a track of several is passed over instead of failing the export; empty when it is not.
  std::string_view skip_reason;

  static FbxExportError message(std::string_view text) { return {Kind::Message, {}, {}, std::string(text), {}, {}}; }
};

// The error's text for the user.
std::string fbx_export_error_text(const FbxExportError& error);

}  // namespace plimo::core
