#pragma once
// The program's settings that are not tied to a scene: the root record with its fifteen
// sections, their defaults, and the settings file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/json_file.hpp"
#include "plimo/core/config/output_target.hpp"
#include "plimo/core/config/source_ref.hpp"

namespace plimo::core {

// Enumerations: the index is the declaration order; each is written as its text.
enum class ChingMuServer : std::uint8_t { CmAvatar, CmTracker };
enum class GoldilocksMode : std::uint8_t { Auto, Manual };
enum class ViconStreamMode : std::uint8_t { ClientPull, ClientPullPreFetch, ServerPush };
enum class FaceSource : std::uint8_t { Camera, Phone };
enum class FaceApp : std::uint8_t { Facemotion3d, Ifacialmocap, Passive };

// File name of the built-in default finger model.
inline constexpr std::string_view kDefaultFingerModel = "glove_finger_model_basic.json";
// The release feed that earlier versions stored in update.feed_url; read back as "".
inline constexpr std::string_view kFormerFeedUrl =
    "https://github.com/plimo-lab/plimo/releases/latest/download/latest.json";

struct OutputSettings {
  std::string target_host = "127.0.0.1";
  std::uint64_t max_datagram = 1400;
  bool send_status = true;
  bool send_root = false;
  bool mirror = false;
  float max_body_rate = 0.0f;  // sends per second; 0 or less: no limit
  float max_face_rate = 60.0f;
  bool hold_last_pose = true;
  friend bool operator==(const OutputSettings&, const OutputSettings&) = default;
};

// Arm blending of the ChingMu source; distances in centimetres.
struct GoldilocksSettings {
  bool enabled = false;
  GoldilocksMode mode = GoldilocksMode::Auto;
  bool auto_left_arm = true;
  bool auto_right_arm = true;
  float near_cm = 15.0f;
  float far_cm = 40.0f;
  float hysteresis_cm = 3.0f;
  float smooth_speed = 8.0f;
  float manual_left = 0.0f;
  float manual_right = 0.0f;
  bool cross_human = true;
  bool snap_enabled = false;
  float snap_enter_cm = 5.0f;
  float snap_exit_cm = 10.0f;
  float snap_strength = 0.8f;
  friend bool operator==(const GoldilocksSettings&, const GoldilocksSettings&) = default;
};

struct ChingMuSettings {
  bool enabled = false;
  ChingMuServer server = ChingMuServer::CmAvatar;
  std::string server_ip = "127.0.0.1";
  std::uint16_t port = 3884;
  std::uint16_t skeleton_port = 3883;
  float fps = 240.0f;
  std::string dll_path;
  std::optional<float> local_scale;
  std::uint32_t discover_max_human = 10;
  bool fingers = false;
  bool dll_log = false;
  GoldilocksSettings goldilocks;
  bool isolated = true;
  friend bool operator==(const ChingMuSettings&, const ChingMuSettings&) = default;
};

struct OptiTrackSettings {
  bool enabled = false;
  std::string server_ip = "127.0.0.1";
  std::string local_ip;
  std::uint16_t command_port = 1510;
  std::uint16_t data_port = 1511;
  bool multicast = true;
  std::string multicast_group = "239.255.42.99";
  bool fingers = true;
  friend bool operator==(const OptiTrackSettings&, const OptiTrackSettings&) = default;
};

struct ViconSettings {
  bool enabled = false;
  std::string server_ip = "127.0.0.1";
  std::uint16_t port = 801;
  std::string dll_dir;
  ViconStreamMode stream_mode = ViconStreamMode::ClientPullPreFetch;
  std::string subject_filter;
  bool fingers = true;
  friend bool operator==(const ViconSettings&, const ViconSettings&) = default;
};

struct VmcInListener {
  std::uint32_t id = 0;
  std::string name = "VMC In";
  std::uint16_t port = 39540;
  friend bool operator==(const VmcInListener&, const VmcInListener&) = default;
};

struct VmcInSettings {
  bool enabled = false;
  std::vector<VmcInListener> listeners;
  friend bool operator==(const VmcInSettings&, const VmcInSettings&) = default;
};

// Where the face-tracking runtime comes from by default: the maker's manifest and the minisign
// key its signature must match.
inline constexpr std::string_view kFacecamRuntimeManifest =
    "https://download.plimo-dozedide.com/plimo/facecam/runtime.json";
inline constexpr std::string_view kFacecamRuntimeKey = "RWTeCyPTUESqIjRgzUU92pLC7xlvQIxV5vK9rMmS6cO1GoOH8unYjouR";

struct FaceCamera {
  std::string camera;
  std::string file;
  std::uint8_t preview = 0;
  std::uint32_t height = 720;
  std::map<std::string, float> gains;  // ARKit blendshape name -> gain, byte order of the names
  bool refine = true;
  // The face-tracking runtime's manifest address and signing key: they choose code the program
  // loads.
  std::string runtime_manifest = std::string(kFacecamRuntimeManifest);
  std::string runtime_key = std::string(kFacecamRuntimeKey);
  friend bool operator==(const FaceCamera&, const FaceCamera&) = default;
};

struct FaceDevice {
  std::uint32_t id = 1;
  std::string ip;
  std::string alias = "iPhone";
  FaceApp app = FaceApp::Facemotion3d;
  std::uint16_t control_port = 49993;
  bool enabled = true;
  friend bool operator==(const FaceDevice&, const FaceDevice&) = default;
};

// Processing of the 52 face values of the phone face source.
struct FaceProcessing {
  bool clamp01 = true;
  bool smoothing = true;
  float smoothing_factor = 0.4f;
  bool spike_clamp = true;
  float max_delta_per_frame = 0.2f;
  float deadzone = 0.02f;
  float mouth_deadzone = 0.03f;
  float brow_deadzone = 0.04f;
  float eye_deadzone = 0.02f;
  bool send_all = true;
  friend bool operator==(const FaceProcessing&, const FaceProcessing&) = default;
};

struct FaceSettings {
  bool enabled = false;
  FaceSource source = FaceSource::Camera;
  FaceCamera camera;
  std::uint16_t listen_port = 49983;
  std::vector<FaceDevice> devices;
  FaceProcessing processing;
  friend bool operator==(const FaceSettings&, const FaceSettings&) = default;
};

struct PreviewSettings {
  bool overview_closeups = true;
  std::string closeup_shading = "submesh";
  friend bool operator==(const PreviewSettings&, const PreviewSettings&) = default;
};

struct FingerSettings {
  bool enabled = false;
  std::uint16_t listen_port = 9400;
  std::string default_model = std::string(kDefaultFingerModel);
  friend bool operator==(const FingerSettings&, const FingerSettings&) = default;
};

struct PropConfig {
  std::uint32_t id = 1;
  std::string name = "Prop1";
  std::optional<PropSourceId> source;
  bool enabled = true;
  friend bool operator==(const PropConfig&, const PropConfig&) = default;
};

struct PropSettings {
  bool enabled = false;
  std::vector<OutputTarget> outputs = {OutputTarget{std::nullopt, 39550}};
  std::vector<PropConfig> props;
  friend bool operator==(const PropSettings&, const PropSettings&) = default;
};

struct VrChatSettings {
  bool enabled = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = 9000;
  std::optional<std::uint32_t> actor;  // whose pose drives the trackers; none: no trackers
  friend bool operator==(const VrChatSettings&, const VrChatSettings&) = default;
};

struct RecordingSettings {
  std::string dir;  // empty: the data folder's "recordings"
  float fps = 60.0f;
  friend bool operator==(const RecordingSettings&, const RecordingSettings&) = default;
};

struct ApiSettings {
  bool enabled = true;
  std::uint16_t port = 9989;
  friend bool operator==(const ApiSettings&, const ApiSettings&) = default;
};

struct UpdateSettings {
  bool auto_check = true;
  std::string feed_url;  // empty: the update check's built-in feed
  friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};

struct DecisionSettings {
  std::string provider = "typesafe";
  std::string model;
  std::string base_url;
  float auto_apply = 0.9f;
  friend bool operator==(const DecisionSettings&, const DecisionSettings&) = default;
};

struct LabSettings {
  bool contact_blend = false;
  bool uniform_size = false;
  friend bool operator==(const LabSettings&, const LabSettings&) = default;
};

struct Settings {
  std::uint32_t version = 1;
  OutputSettings output;
  ChingMuSettings chingmu;
  OptiTrackSettings optitrack;
  ViconSettings vicon;
  VmcInSettings vmc_in;
  FaceSettings face;
  PreviewSettings preview;
  FingerSettings fingers;
  PropSettings props;
  VrChatSettings vrchat;
  RecordingSettings recording;
  ApiSettings api;
  UpdateSettings update;
  DecisionSettings decision;
  LabSettings lab;
  friend bool operator==(const Settings&, const Settings&) = default;
};

Settings settings_default();
OptiTrackSettings optitrack_settings_default();

// The settings that name native code to load or a folder to load it from, by their key
// ("chingmu.dll_path", "vicon.dll_dir", "face.camera.runtime_manifest" and
// "face.camera.runtime_key", which decide the face-tracking runtime that is downloaded and
// loaded), whose values differ between the two. Only the person at
// the program and the settings file may change them, never the local API.
std::vector<std::string_view> settings_code_paths_changed(const Settings& before, const Settings& after);
// The settings that choose where a stored secret is sent ("decision.base_url": the decision
// model's address, which gets the provider's key), whose values differ between the two. Like
// the code paths, only the person at the program and the settings file may change them.
std::vector<std::string_view> settings_secret_destinations_changed(const Settings& before, const Settings& after);
FaceDevice face_device_default();
std::string preview_closeup_shading_default();

// The update.feed_url rule: a string, the former built-in feed address (blanks around it
// allowed) becoming "".
base::Result<std::string, json::ReadError> feed_url_deserialize(const json::Value& v);
base::Result<std::string, json::ReadError> feed_url_deserialize_twin(json::Value&& v);

// Whole settings documents in the three entry forms (text: only blanks may follow).
base::Result<Settings, json::ReadError> settings_from_json_text(std::string_view text);
base::Result<Settings, json::ReadError> settings_from_value(json::Value&& v);
// Settings a caller writes (local API, MCP, window), read with json::write_options().
base::Result<Settings, json::ReadError> settings_from_write(json::Value&& v);
base::Result<Settings, json::ReadError> settings_from_value_ref(const json::Value& v);

// The settings file in the pretty layout.
std::string settings_to_json_pretty(const Settings& s);

// A missing file gives settings_default().
base::Result<Settings, ConfigError> settings_load(const std::filesystem::path& path);
base::Status<ConfigError> settings_save(const std::filesystem::path& path, const Settings& s);

// The settings for a start of the program: those of the file, or, when the file cannot be read,
// settings_default() with the unreadable file put aside (put_aside_as_backup) so that the next
// save cannot destroy it.
struct SettingsStart {
  Settings settings;
  // Set when the file could not be read: the text to log as an error.
  std::optional<std::string> warning;
  // Where the unreadable file was kept.
  std::optional<std::filesystem::path> backup;
  // The unreadable file could neither be moved nor copied and still lies at the path: saving
  // settings there would destroy it.
  bool file_at_risk = false;
};
SettingsStart settings_load_or_recover(const std::filesystem::path& path);

}  // namespace plimo::core
