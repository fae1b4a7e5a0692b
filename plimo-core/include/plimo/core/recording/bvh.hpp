#pragma once
// BVH export of a take's body and glove finger tracks: a joint hierarchy of the humanoid bones
// the take recorded and one motion line per output frame, resampled at a fixed rate from the
// take's start (each track's recorded frame nearest to the row's time, nothing interpolated, so
// at the take's own rate every frame is written once). Positions become centimetres and the take's
// left-handed space is mirrored along z; rotations are Z, X, Y Euler angles in degrees, kept
// continuous from frame to frame.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "plimo/base/result.hpp"
#include "plimo/core/recording/export.hpp"
#include "plimo/core/recording/ptk.hpp"

namespace plimo::core {

struct BvhError {
  enum class Kind : std::uint8_t {
    EmptyTake,      // the take has no frame at all
    NoBodyTrack,    // no body bones in the header, or no frame carries body data
    NoHips,         // the body bones lack Hips
    TooManyFrames,  // the time span and rate ask for more frames than kBvhMaxFrames
    WriteFailed,
  };
  Kind kind = Kind::NoBodyTrack;
  std::error_code io;            // WriteFailed
  std::filesystem::path output;  // WriteFailed
  double frames = 0;             // TooManyFrames: the count asked for

  // The user's text: "테이크에 몸 트랙이 없어요", "테이크에 Hips 본이 없어요", ...
  std::string text() const;
  // Why a track of several is passed over instead of failing the export; empty when it is not.
  std::string_view skip_reason() const { return kind == Kind::NoBodyTrack ? kExportSkippedNoBody : std::string_view(); }
};

// A day at 1000 frames per second: far beyond any take, low enough that a corrupt frame time or
// an absurd rate cannot make an export write for hours and fill the disk.
inline constexpr double kBvhMaxFrames = 86'400'000;

// Writes the BVH of take to output through a temporary file that takes output's name only when
// it is complete; the folder is not created. Gives the number of frames written and what the
// file leaves out of the take (face, props, bones that are not humanoid or never sent). Every check
// runs before the file is created. Frames per second of the output: rate when given, else the
// header's fps; 60 when that value is not finite or not above 0.
base::Result<ExportDone, BvhError> bvh_export(const PtkTake& take, std::optional<double> rate,
                                              const std::filesystem::path& output);

// The same text in memory.
base::Result<std::string, BvhError> bvh_write(const PtkTake& take, std::optional<double> rate);

// Streams the text into out; gives the frame count and the notes. Stops at the first write
// failure of out.
base::Result<ExportDone, BvhError> bvh_write_to(const PtkTake& take, std::optional<double> rate, ExportOutput& out);

// Fixed-point text with exactly `digits` digits after the point, rounded from the exact binary
// value (an exact tie to the even digit), "-" for every negative value including -0; NaN, inf
// and -inf as such. digits is 4 or 6 for the exact fast path; others go through to_chars.
void bvh_append_fixed(std::string& out, float v, int digits);

}  // namespace plimo::core
