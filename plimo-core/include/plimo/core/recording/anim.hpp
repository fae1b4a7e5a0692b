#pragma once
// Unity animation clip export of a take's blendshape track: a text asset in Unity's YAML
// serialisation with one float curve per recorded blendshape, bound to "blendShape.<name>" of the
// skinned mesh at the given path under the Animator. Names and values go in exactly as recorded.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/core/recording/export.hpp"
#include "plimo/core/recording/ptk.hpp"

namespace plimo::core {

struct AnimExportError {
  enum class Kind : std::uint8_t { WriteFailed, ReadFailed, Refused };
  Kind kind = Kind::Refused;
  std::error_code io;            // WriteFailed
  std::filesystem::path output;  // WriteFailed
  PtkError read;                 // ReadFailed
  std::string message;           // Refused
  // Why a track of several is passed over instead of failing the export; empty when it is not.
  std::string_view skip_reason;

  // The user's text: the write failure's text, "녹화를 읽지 못했어요: " and the reader's text, or
  // the refusal's message.
  std::string text() const;
};

// frames: keys per curve (the face frames); curves: one per blendshape name.
struct AnimExportDone : ExportDone {
  std::uint64_t curves = 0;
};

struct AnimClip {
  std::string text;
  std::vector<std::string> notes;
  std::uint64_t keys = 0;
  std::uint64_t curves = 0;
};

// Refuses an output naming the take file, checks the mesh path, loads the take and writes the
// clip "<take stem>_Face_Raw" to output through a temporary file that takes output's name only
// when it is complete (the folder is not created). Every check runs before the file is created.
base::Result<AnimExportDone, AnimExportError> anim_export(const std::filesystem::path& take_path,
                                                          std::string_view mesh_path,
                                                          const std::filesystem::path& output);

// The clip of a loaded take, in memory; the error is the refusal's message.
base::Result<AnimClip, std::string> anim_write(const PtkTake& take, std::string_view clip_name,
                                               std::string_view mesh_path);

// A mesh path relative to the Animator: at most 1024 bytes, no NUL, line feed, carriage return or
// backslash, no leading or trailing "/", no "." or ".." part. The empty path is accepted.
base::Status<std::string> anim_mesh_path_check(std::string_view mesh_path);

// The text as a double-quoted scalar in the JSON string form. Besides what JSON escapes, the
// characters that YAML readers refuse raw or read as line breaks (DEL, the C1 controls, U+2028,
// U+2029, U+FEFF, U+FFFE, U+FFFF) are written as \u escapes, and bytes that are not UTF-8 as
// \ufffd.
std::string yaml_quote(std::string_view text);

}  // namespace plimo::core
