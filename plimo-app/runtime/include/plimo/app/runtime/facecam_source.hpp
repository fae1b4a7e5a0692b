#pragma once
// The webcam face source: the live face-tracking run of plimo-facecam on a supervised source
// thread ("plimo-src-face"), its status reported as the source "face", and every registered
// person's face sent to the engine as face source slot + 1.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "plimo/core/config/settings.hpp"
#include "plimo/core/face.hpp"
#include "plimo/sources/events.hpp"

namespace plimo::app {

// For each of the tracker's 52 values (arkit_names order), its place in the engine's ARKit
// table, found by exact name.
using FacecamIndexMap = std::array<std::optional<std::size_t>, 52>;
FacecamIndexMap facecam_index_map();

// The engine's face frame of the tracker's values: no head pose, values at their places.
core::FaceFrame facecam_face_frame(const FacecamIndexMap& map, const std::array<float, 52>& values);

// "영상 파일" for a file, else "카메라 " and the camera's name.
std::string facecam_source_label(const core::FaceCamera& camera);

// Starts the source; `store` is the registered-faces file of the data folder. Each run takes
// the camera and file settings as given (gains, refinement and the preview mode are read live
// from what the application publishes).
sources::SourceHandle spawn_facecam_source(const core::FaceCamera& camera, const std::filesystem::path& store,
                                           sources::EventSender frames);

}  // namespace plimo::app
