// Camera listing from a fake sysfs tree, virtual-camera markers and the default camera.
#include "plimo/facecam/cameras.hpp"

#include <gtest/gtest.h>

#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::facecam {
namespace {

namespace fs = std::filesystem;
using CamerasTest = testsupport::TempDirTest;

TEST_F(CamerasTest, ListsCaptureNodesInDeviceOrder) {
  const fs::path cls = dir_ / "class";
  // Builds one node the way sysfs shows it, with small text files that end in a newline the
  // listing has to strip. Without a name the folder is still created, so the node exists but lacks
  // its name file.
  auto device = [&](std::string_view node, std::optional<std::string_view> name, std::string_view index) {
    if (name)
      testsupport::write_file(cls / node, "name", std::string(*name) + "\n");
    else
      fs::create_directories(cls / node);
    testsupport::write_file(cls / node, "index", std::string(index) + "\n");
  };
  // The highest number is created first. The expected order is 0, 2, 7, 10, by number; sorting the
  // names as text would put video10 before video2.
  device("video10", "Integrated Camera: Integrated C", "0");
  device("video2", "OBS Virtual Camera", "0");
  device("video3", "OBS Virtual Camera", "1");  // the metadata node of the same camera
  device("video0", "HD Pro Webcam C920", "0");
  device("video1", "HD Pro Webcam C920", "1");
  device("video5", std::nullopt, "0");          // no name: skipped
  device("video7", "HD Pro Webcam C920", "0");  // a second one of the same kind stays
  // These two have a name file but no fitting node name: one has another prefix, the other a
  // letter after the digits.
  testsupport::write_file(cls, "vbi0/name", "not a video node");
  testsupport::write_file(cls, "video9x/name", "not a video node");
  // The second argument is just the prefix for the returned paths. The nodes need not exist there,
  // so the test runs on a machine without cameras.
  const auto list = list_camera_devices(cls, "/dev");
  const std::vector<CameraDevice> want = {{"HD Pro Webcam C920", "/dev/video0"},
                                          {"OBS Virtual Camera", "/dev/video2"},
                                          {"HD Pro Webcam C920", "/dev/video7"},
                                          {"Integrated Camera: Integrated C", "/dev/video10"}};
  EXPECT_EQ(list, want);
  // A missing class folder gives an empty list instead of an error.
  EXPECT_TRUE(list_camera_devices(dir_ / "missing", "/dev").empty());
}

TEST(Cameras, VirtualMarkers) {
  // The rows pin down loose matching without regard to ASCII case. "Jobs camera" and "Knobs-cam"
  // count as virtual because "obs" is followed there by a space or a hyphen, even inside a longer
  // word, while "Cam by obs" ends with it and does not count. Letters outside ASCII are not
  // folded: the dotted capital İ and the Cyrillic word match nothing.
  const std::pair<std::string_view, bool> cases[] = {{"OBS Virtual Camera", true},
                                                     {"VIRTUAL cam", true},
                                                     {"Dummy video device (0x0000)", false},
                                                     {"Jobs camera", true},
                                                     {"Knobs-cam", true},
                                                     {"Cam by obs", false},
                                                     {"NVIDIA Broadcast", true},
                                                     {"DroidCam Source 3", true},
                                                     {"Iriun Webcam", true},
                                                     {"HD Pro Webcam C920", false},
                                                     {"ManyCam Virtual Webcam", true},
                                                     {"Snap Camera", true},
                                                     {"XSplit VCam", true},
                                                     {"ВИРТУАЛ", false},
                                                     {"VİRTUAL", false}};
  for (const auto& [name, virt] : cases) EXPECT_EQ(is_virtual_camera(name), virt) << name;
}

TEST(Cameras, DefaultPrefersARealCamera) {
  // The first camera that is not virtual wins, even when a virtual one is listed before it. With
  // nothing but virtual cameras the first of the list is taken, and an empty list gives no camera.
  EXPECT_EQ(default_camera_among({"OBS Virtual Camera", "HD Pro Webcam C920", "Other"}), "HD Pro Webcam C920");
  EXPECT_EQ(default_camera_among({"OBS Virtual Camera", "DroidCam"}), "OBS Virtual Camera");
  EXPECT_EQ(default_camera_among({}), std::nullopt);
}

}  // namespace
}  // namespace plimo::facecam
