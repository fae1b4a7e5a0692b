/*
 * Lists video devices from sysfs and picks a default among them. Entries named videoN are filtered
 * by their index, sorted by number and paired with the node of the same name in the device folder;
 * lookups by name build on that list. Nothing is cached, so a list can be out of date once a
 * camera is plugged in or removed.
 */
#include "plimo/facecam/cameras.hpp"

#include <algorithm>
#include <charconv>

#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::facecam {
namespace {

// Entries must be lower case, as they are searched for in a lower-cased name. The character after
// "obs" keeps a word like "observer" from matching.
constexpr std::string_view kVirtualMarkers[] = {"virtual",   "obs ",        "obs-",        "nvidia broadcast",
                                                "warudocam", "portalgraph", "snap camera", "xsplit",
                                                "manycam",   "droidcam",    "iriun"};

constexpr std::uint64_t kMaxAttrBytes = 4096;

std::optional<std::string> read_attr(const std::filesystem::path& p) {
  auto text = platform::read_regular_file(p, kMaxAttrBytes);
  if (!text) return std::nullopt;
  std::string s = std::move(*text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return base::utf8_lossy(s);
}

// The whole rest must be digits: "video12" gives 12, while "video" and "video1a" give nothing.
std::optional<unsigned> video_number(std::string_view entry) {
  if (!entry.starts_with("video")) return std::nullopt;
  entry.remove_prefix(5);
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), n);
  if (ec != std::errc() || end != entry.data() + entry.size() || entry.empty()) return std::nullopt;
  return n;
}

}  // namespace

std::vector<CameraDevice> list_camera_devices(const std::filesystem::path& sysfs_class,
                                              const std::filesystem::path& dev) {
  std::vector<std::pair<unsigned, CameraDevice>> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(sysfs_class, ec);
  if (ec) return {};
  for (const auto& entry : it) {
    const std::string entry_name = entry.path().filename().string();
    const auto n = video_number(entry_name);
    if (!n) continue;
    // One camera can register several nodes under the same name; those with an index other than 0
    // are skipped. A node whose index cannot be read is kept.
    if (auto index = read_attr(entry.path() / "index"); index && *index != "0") continue;
    auto name = read_attr(entry.path() / "name");
    if (!name || name->empty()) continue;
    found.push_back({*n, CameraDevice{std::move(*name), dev / entry_name}});
  }
  // Directory order is unspecified, and sorting by text would put video10 before video2.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CameraDevice> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::vector<CameraDevice> list_camera_devices() { return list_camera_devices("/sys/class/video4linux", "/dev"); }

std::vector<std::string> list_cameras() {
  std::vector<std::string> out;
  for (auto& c : list_camera_devices()) out.push_back(std::move(c.name));
  return out;
}

bool is_virtual_camera(std::string_view name) {
  const std::string lower = base::unicode::to_lower(name);
  return std::any_of(std::begin(kVirtualMarkers), std::end(kVirtualMarkers),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

std::optional<std::string> default_camera_among(const std::vector<std::string>& cameras) {
  for (const auto& c : cameras) {
    if (!is_virtual_camera(c)) return c;
  }
  // With nothing but virtual cameras, the first of them is still chosen.
  if (!cameras.empty()) return cameras.front();
  return std::nullopt;
}

std::optional<std::string> default_camera() { return default_camera_among(list_cameras()); }

// Names need not be unique; of two equal ones, the lower video number wins, since the list is
// sorted.
std::optional<std::filesystem::path> camera_device(std::string_view name) {
  for (auto& c : list_camera_devices()) {
    if (c.name == name) return c.device;
  }
  return std::nullopt;
}

}  // namespace plimo::facecam
