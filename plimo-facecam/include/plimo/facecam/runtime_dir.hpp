#pragma once
// Where the face-tracking runtime lives and what it holds: the folder "facecam" with
// "ort/libonnxruntime.so.1", "models/" with the four face models and, optionally, the ffmpeg
// and ffprobe programs. Nothing is cached: every call looks at the file system again.
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace plimo::facecam {

inline constexpr std::array<std::string_view, 4> kModelFiles = {"yunet.onnx", "face_landmarks_detector.onnx",
                                                                "face_blendshapes.onnx", "sface.onnx"};
inline constexpr std::string_view kOrtLibrary = "ort/libonnxruntime.so.1";

// The process's runtime folder (the data folder's "facecam"); the first value set wins.
void set_runtime_home(const std::filesystem::path& folder);
std::optional<std::filesystem::path> runtime_home();

// A folder holding the inference library and the four models, each a non-empty regular file
// (a link or a folder does not count).
bool runtime_folder_complete(const std::filesystem::path& folder);

// The folders looked at, in order: "facecam" beside the program, "facecam" two levels above the
// program's folder, the runtime home. Never the current working folder: what lies there is not
// the program's to load.
std::vector<std::filesystem::path> runtime_candidates();
std::optional<std::filesystem::path> runtime_dir_among(std::span<const std::filesystem::path> candidates);
std::optional<std::filesystem::path> runtime_dir();

// The program to start for a tool ("ffmpeg", "ffprobe"): the runtime folder's own when it has
// one, else the first regular executable file of that name in an absolute PATH entry (relative
// entries, the empty one included, are the current folder in disguise and are skipped). None
// when there is no such file.
std::optional<std::filesystem::path> tool_path_in(std::string_view name,
                                                  const std::optional<std::filesystem::path>& runtime,
                                                  std::string_view path_env);
std::optional<std::filesystem::path> tool_path(std::string_view name);

}  // namespace plimo::facecam
