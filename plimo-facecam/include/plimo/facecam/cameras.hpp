#pragma once
// The cameras this computer offers: Video4Linux capture devices, named as their driver names
// them in sysfs ("/sys/class/video4linux/videoN/name"), in device-number order; duplicates stay.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plimo::facecam {

struct CameraDevice {
  std::string name;
  std::filesystem::path device;  // "/dev/videoN"
  friend bool operator==(const CameraDevice&, const CameraDevice&) = default;
};

// The capture devices under a sysfs class folder. A device that is not the first node of its
// hardware ("index" other than 0: metadata nodes of the same camera) is left out, and so is an
// entry without a readable name.
std::vector<CameraDevice> list_camera_devices(const std::filesystem::path& sysfs_class,
                                              const std::filesystem::path& dev);
std::vector<CameraDevice> list_camera_devices();

std::vector<std::string> list_cameras();

// Virtual cameras (loopback devices, broadcast tools) by the markers in their lower-cased name.
bool is_virtual_camera(std::string_view name);

// The first camera that is not virtual, else the first camera, else none.
std::optional<std::string> default_camera_among(const std::vector<std::string>& cameras);
std::optional<std::string> default_camera();

// The device of the first camera of that name.
std::optional<std::filesystem::path> camera_device(std::string_view name);

}  // namespace plimo::facecam
