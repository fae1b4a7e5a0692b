#pragma once
// Field descriptions of every configuration record: the one place that says which keys a record
// has, in which order, with which defaults and codecs. Every reader and writer of the
// configuration (text, owned value, borrowed value; compact, pretty, value) is made from these.
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "plimo/base/json_record.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/release.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/config/state.hpp"
#include "plimo/core/config/update_cache.hpp"

namespace plimo::core::records {

namespace json = base::json;

// A 32-bit float field that is always written as a number, so that a file we wrote reads back:
// an infinity as the largest finite float of its sign, NaN as the field's default. Reading is
// that of every 32-bit float field (numbers beyond the 32-bit range are refused).
struct FiniteF32Codec {
  using value_type = float;
  float fallback = 0.0f;

  float finite(float v) const {
    if (std::isnan(v)) return fallback;
    if (std::isinf(v)) return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    return v;
  }
  std::string expected() const { return "f32"; }
  bool read(json::TextReader& r, float& out) const { return json::F32Codec{}.read(r, out); }
  template <class V>
  bool read(json::ValueReader& r, V& v, float& out) const {
    return json::F32Codec{}.read(r, v, out);
  }
  void write(json::Writer& w, float v) const { w.f32(finite(v)); }
  json::Value to_value(float v) const { return json::Value(finite(v)); }
};
constexpr FiniteF32Codec finite_f32(float fallback) { return FiniteF32Codec{fallback}; }

// True when s, without Unicode white space at both ends, is the former built-in feed address.
bool is_former_feed_url(std::string_view s);

// update.feed_url: a string; the former built-in feed address reads as "".
struct FeedUrlCodec {
  using value_type = std::string;
  std::string expected() const { return "a string"; }
  bool read(json::TextReader& r, std::string& out) const {
    if (!json::StringCodec{}.read(r, out)) return false;
    if (is_former_feed_url(out)) out.clear();
    return true;
  }
  template <class V>
  bool read(json::ValueReader& r, V& v, std::string& out) const {
    if (!json::StringCodec{}.read(r, v, out)) return false;
    if (is_former_feed_url(out)) out.clear();
    return true;
  }
  void write(json::Writer& w, const std::string& v) const { w.string(v); }
  json::Value to_value(const std::string& v) const { return json::Value(v); }
};

// ---------------------------------------------------------------------------------------------
// Enumerations

inline constexpr std::string_view kSourceBackendNames[] = {"chingmu", "optitrack", "vicon", "vmc_in", "rigwise"};
inline constexpr std::string_view kChingMuServerNames[] = {"cm_avatar", "cm_tracker"};
inline constexpr std::string_view kGoldilocksModeNames[] = {"auto", "manual"};
inline constexpr std::string_view kViconStreamModeNames[] = {"client_pull", "client_pull_pre_fetch", "server_push"};
inline constexpr std::string_view kFaceSourceNames[] = {"camera", "phone"};
inline constexpr std::string_view kFaceAppNames[] = {"facemotion3d", "ifacialmocap", "passive"};

inline constexpr auto kSourceBackend = json::enumeration<SourceBackend>(kSourceBackendNames);
inline constexpr auto kChingMuServer = json::enumeration<ChingMuServer>(kChingMuServerNames);
inline constexpr auto kGoldilocksMode = json::enumeration<GoldilocksMode>(kGoldilocksModeNames);
inline constexpr auto kViconStreamMode = json::enumeration<ViconStreamMode>(kViconStreamModeNames);
inline constexpr auto kFaceSource = json::enumeration<FaceSource>(kFaceSourceNames);
inline constexpr auto kFaceApp = json::enumeration<FaceApp>(kFaceAppNames);

// ---------------------------------------------------------------------------------------------
// Source references, output targets, actors and scenes

inline constexpr auto kPropSourceId =
    json::record<PropSourceId>("PropSourceId", json::required("backend", &PropSourceId::backend, kSourceBackend),
                               json::required("id", &PropSourceId::id));

inline constexpr auto kBodySource = json::record<BodySource>(
    "BodySource", json::required("backend", &BodySource::backend, kSourceBackend),
    json::required("id", &BodySource::id), json::field("name", &BodySource::name).omit_when(&json::is_empty_text));

inline constexpr auto kRigwiseMapping = json::Codec<RigwiseMapping>{};

inline constexpr auto kRigwiseActor = json::record<RigwiseActor>(
    "RigwiseActor", json::field("human", &RigwiseActor::human), json::field("character", &RigwiseActor::character),
    json::field("mapping", &RigwiseActor::mapping), json::field("controls", &RigwiseActor::controls));

inline constexpr auto kOutputTarget = json::record<OutputTarget>(
    "OutputTarget", json::field("host", &OutputTarget::host).omit_when(&json::is_none<std::string>),
    json::required("port", &OutputTarget::port));
inline constexpr auto kOutputTargets = json::list(kOutputTarget);

inline constexpr auto kActor = json::record<Actor>(
    "Actor", json::field("id", &Actor::id), json::field("name", &Actor::name), json::field("enabled", &Actor::enabled),
    json::field("body", &Actor::body, json::optional(kBodySource)), json::field("face", &Actor::face),
    json::field("fingers", &Actor::fingers), json::field("fingers_left", &Actor::fingers_left),
    json::field("fingers_right", &Actor::fingers_right), json::field("finger_model", &Actor::finger_model),
    json::field("finger_amplify", &Actor::finger_amplify, finite_f32(1.0f)),
    json::field("thumb_amplify", &Actor::thumb_amplify),
    json::field("face_amplify", &Actor::face_amplify, finite_f32(1.0f)),
    json::field("outputs", &Actor::outputs, kOutputTargets),
    json::field("rigwise", &Actor::rigwise, json::optional(kRigwiseActor)));

inline constexpr auto kScene =
    json::record<Scene>("Scene", json::field("version", &Scene::version), json::field("name", &Scene::name),
                        json::field("actors", &Scene::actors, json::list(kActor)));

// ---------------------------------------------------------------------------------------------
// Settings

inline constexpr auto kOutputSettings = json::record<OutputSettings>(
    "OutputSettings", json::field("target_host", &OutputSettings::target_host),
    json::field("max_datagram", &OutputSettings::max_datagram, json::uint_named<std::uint64_t>("usize")),
    json::field("send_status", &OutputSettings::send_status), json::field("send_root", &OutputSettings::send_root),
    json::field("mirror", &OutputSettings::mirror),
    json::field("max_body_rate", &OutputSettings::max_body_rate, finite_f32(0.0f)),
    json::field("max_face_rate", &OutputSettings::max_face_rate, finite_f32(60.0f)),
    json::field("hold_last_pose", &OutputSettings::hold_last_pose));

inline constexpr auto kGoldilocksSettings = json::record<GoldilocksSettings>(
    "GoldilocksSettings", json::field("enabled", &GoldilocksSettings::enabled),
    json::field("mode", &GoldilocksSettings::mode, kGoldilocksMode),
    json::field("auto_left_arm", &GoldilocksSettings::auto_left_arm),
    json::field("auto_right_arm", &GoldilocksSettings::auto_right_arm),
    json::field("near_cm", &GoldilocksSettings::near_cm, finite_f32(15.0f)),
    json::field("far_cm", &GoldilocksSettings::far_cm, finite_f32(40.0f)),
    json::field("hysteresis_cm", &GoldilocksSettings::hysteresis_cm, finite_f32(3.0f)),
    json::field("smooth_speed", &GoldilocksSettings::smooth_speed, finite_f32(8.0f)),
    json::field("manual_left", &GoldilocksSettings::manual_left, finite_f32(0.0f)),
    json::field("manual_right", &GoldilocksSettings::manual_right, finite_f32(0.0f)),
    json::field("cross_human", &GoldilocksSettings::cross_human),
    json::field("snap_enabled", &GoldilocksSettings::snap_enabled),
    json::field("snap_enter_cm", &GoldilocksSettings::snap_enter_cm, finite_f32(5.0f)),
    json::field("snap_exit_cm", &GoldilocksSettings::snap_exit_cm, finite_f32(10.0f)),
    json::field("snap_strength", &GoldilocksSettings::snap_strength, finite_f32(0.8f)));

inline constexpr auto kChingMuSettings = json::record<ChingMuSettings>(
    "ChingMuSettings", json::field("enabled", &ChingMuSettings::enabled),
    json::field("server", &ChingMuSettings::server, kChingMuServer),
    json::field("server_ip", &ChingMuSettings::server_ip), json::field("port", &ChingMuSettings::port),
    json::field("skeleton_port", &ChingMuSettings::skeleton_port),
    json::field("fps", &ChingMuSettings::fps, finite_f32(240.0f)), json::field("dll_path", &ChingMuSettings::dll_path),
    json::field("local_scale", &ChingMuSettings::local_scale),
    json::field("discover_max_human", &ChingMuSettings::discover_max_human),
    json::field("fingers", &ChingMuSettings::fingers), json::field("dll_log", &ChingMuSettings::dll_log),
    json::field("goldilocks", &ChingMuSettings::goldilocks, kGoldilocksSettings),
    json::field("isolated", &ChingMuSettings::isolated));

inline constexpr auto kOptiTrackSettings =
    json::record<OptiTrackSettings>("OptiTrackSettings", json::field("enabled", &OptiTrackSettings::enabled),
                                    json::field("server_ip", &OptiTrackSettings::server_ip),
                                    json::field("local_ip", &OptiTrackSettings::local_ip),
                                    json::field("command_port", &OptiTrackSettings::command_port),
                                    json::field("data_port", &OptiTrackSettings::data_port),
                                    json::field("multicast", &OptiTrackSettings::multicast),
                                    json::field("multicast_group", &OptiTrackSettings::multicast_group),
                                    json::field("fingers", &OptiTrackSettings::fingers))
        .with_default(&optitrack_settings_default);

inline constexpr auto kViconSettings = json::record<ViconSettings>(
    "ViconSettings", json::field("enabled", &ViconSettings::enabled),
    json::field("server_ip", &ViconSettings::server_ip), json::field("port", &ViconSettings::port),
    json::field("dll_dir", &ViconSettings::dll_dir),
    json::field("stream_mode", &ViconSettings::stream_mode, kViconStreamMode),
    json::field("subject_filter", &ViconSettings::subject_filter), json::field("fingers", &ViconSettings::fingers));

inline constexpr auto kVmcInListener =
    json::record<VmcInListener>("VmcInListener", json::field("id", &VmcInListener::id),
                                json::field("name", &VmcInListener::name), json::field("port", &VmcInListener::port));

inline constexpr auto kVmcInListeners = json::list(kVmcInListener);

inline constexpr auto kVmcInSettings =
    json::record<VmcInSettings>("VmcInSettings", json::field("enabled", &VmcInSettings::enabled),
                                json::field("listeners", &VmcInSettings::listeners, kVmcInListeners));

// Gains per blendshape; a key repeated in JSON text keeps its later value.
inline constexpr auto kFaceGains = json::map_of(finite_f32(1.0f));

inline constexpr auto kFaceCamera = json::record<FaceCamera>(
    "FaceCamera", json::field("camera", &FaceCamera::camera), json::field("file", &FaceCamera::file),
    json::field("preview", &FaceCamera::preview), json::field("height", &FaceCamera::height),
    json::field("gains", &FaceCamera::gains, kFaceGains), json::field("refine", &FaceCamera::refine));

inline constexpr auto kFaceDevice =
    json::record<FaceDevice>("FaceDevice", json::field("id", &FaceDevice::id), json::field("ip", &FaceDevice::ip),
                             json::field("alias", &FaceDevice::alias), json::field("app", &FaceDevice::app, kFaceApp),
                             json::field("control_port", &FaceDevice::control_port),
                             json::field("enabled", &FaceDevice::enabled))
        .with_default(&face_device_default);
inline constexpr auto kFaceDevices = json::list(kFaceDevice);

inline constexpr auto kFaceProcessing = json::record<FaceProcessing>(
    "FaceProcessing", json::field("clamp01", &FaceProcessing::clamp01),
    json::field("smoothing", &FaceProcessing::smoothing),
    json::field("smoothing_factor", &FaceProcessing::smoothing_factor, finite_f32(0.4f)),
    json::field("spike_clamp", &FaceProcessing::spike_clamp),
    json::field("max_delta_per_frame", &FaceProcessing::max_delta_per_frame, finite_f32(0.2f)),
    json::field("deadzone", &FaceProcessing::deadzone, finite_f32(0.02f)),
    json::field("mouth_deadzone", &FaceProcessing::mouth_deadzone, finite_f32(0.03f)),
    json::field("brow_deadzone", &FaceProcessing::brow_deadzone, finite_f32(0.04f)),
    json::field("eye_deadzone", &FaceProcessing::eye_deadzone, finite_f32(0.02f)),
    json::field("send_all", &FaceProcessing::send_all));

inline constexpr auto kFaceSettings = json::record<FaceSettings>(
    "FaceSettings", json::field("enabled", &FaceSettings::enabled),
    json::field("source", &FaceSettings::source, kFaceSource),
    json::field("camera", &FaceSettings::camera, kFaceCamera), json::field("listen_port", &FaceSettings::listen_port),
    json::field("devices", &FaceSettings::devices, kFaceDevices),
    json::field("processing", &FaceSettings::processing, kFaceProcessing));

inline constexpr auto kPreviewSettings = json::record<PreviewSettings>(
    "PreviewSettings", json::field("overview_closeups", &PreviewSettings::overview_closeups),
    json::field("closeup_shading", &PreviewSettings::closeup_shading));

inline constexpr auto kFingerSettings =
    json::record<FingerSettings>("FingerSettings", json::field("enabled", &FingerSettings::enabled),
                                 json::field("listen_port", &FingerSettings::listen_port),
                                 json::field("default_model", &FingerSettings::default_model));

inline constexpr auto kPropConfig =
    json::record<PropConfig>("PropConfig", json::field("id", &PropConfig::id), json::field("name", &PropConfig::name),
                             json::field("source", &PropConfig::source, json::optional(kPropSourceId)),
                             json::field("enabled", &PropConfig::enabled));
inline constexpr auto kPropConfigs = json::list(kPropConfig);

inline constexpr auto kPropSettings =
    json::record<PropSettings>("PropSettings", json::field("enabled", &PropSettings::enabled),
                               json::field("outputs", &PropSettings::outputs, kOutputTargets),
                               json::field("props", &PropSettings::props, kPropConfigs));

inline constexpr auto kVrChatSettings = json::record<VrChatSettings>(
    "VrChatSettings", json::field("enabled", &VrChatSettings::enabled), json::field("host", &VrChatSettings::host),
    json::field("port", &VrChatSettings::port), json::field("actor", &VrChatSettings::actor));

inline constexpr auto kRecordingSettings =
    json::record<RecordingSettings>("RecordingSettings", json::field("dir", &RecordingSettings::dir),
                                    json::field("fps", &RecordingSettings::fps, finite_f32(60.0f)));

inline constexpr auto kApiSettings = json::record<ApiSettings>(
    "ApiSettings", json::field("enabled", &ApiSettings::enabled), json::field("port", &ApiSettings::port));

inline constexpr auto kUpdateSettings =
    json::record<UpdateSettings>("UpdateSettings", json::field("auto_check", &UpdateSettings::auto_check),
                                 json::field("feed_url", &UpdateSettings::feed_url, FeedUrlCodec{}));

inline constexpr auto kDecisionSettings = json::record<DecisionSettings>(
    "DecisionSettings", json::field("provider", &DecisionSettings::provider),
    json::field("model", &DecisionSettings::model), json::field("base_url", &DecisionSettings::base_url),
    json::field("auto_apply", &DecisionSettings::auto_apply, finite_f32(0.9f)));

inline constexpr auto kLabSettings =
    json::record<LabSettings>("LabSettings", json::field("contact_blend", &LabSettings::contact_blend),
                              json::field("uniform_size", &LabSettings::uniform_size));

inline constexpr auto kSettings = json::record<Settings>(
    "Settings", json::field("version", &Settings::version), json::field("output", &Settings::output, kOutputSettings),
    json::field("chingmu", &Settings::chingmu, kChingMuSettings),
    json::field("optitrack", &Settings::optitrack, kOptiTrackSettings),
    json::field("vicon", &Settings::vicon, kViconSettings), json::field("vmc_in", &Settings::vmc_in, kVmcInSettings),
    json::field("face", &Settings::face, kFaceSettings), json::field("preview", &Settings::preview, kPreviewSettings),
    json::field("fingers", &Settings::fingers, kFingerSettings), json::field("props", &Settings::props, kPropSettings),
    json::field("vrchat", &Settings::vrchat, kVrChatSettings),
    json::field("recording", &Settings::recording, kRecordingSettings),
    json::field("api", &Settings::api, kApiSettings), json::field("update", &Settings::update, kUpdateSettings),
    json::field("decision", &Settings::decision, kDecisionSettings), json::field("lab", &Settings::lab, kLabSettings));

// ---------------------------------------------------------------------------------------------
// State file and update cache

inline constexpr auto kAppStateFile =
    json::record<AppStateFile>("AppState", json::field("last_scene", &AppStateFile::last_scene));

inline constexpr auto kRelease =
    json::record<Release>("Release", json::field("version", &Release::version), json::field("url", &Release::url),
                          json::field("notes", &Release::notes), json::field("published_at", &Release::published_at),
                          json::field("download_url", &Release::download_url));

inline constexpr auto kCache =
    json::record<Cache>("Cache", json::field("checked_at", &Cache::checked_at),
                        json::field("latest", &Cache::latest, json::optional(kRelease)),
                        json::field("error", &Cache::error), json::field("skipped", &Cache::skipped));

}  // namespace plimo::core::records
