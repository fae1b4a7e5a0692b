/*
 * Maps the Settings struct and its parts to JSON keys, from small groups up to kSettings, the
 * whole document. Each codec constant is followed by a Def struct that turns it into a type, and
 * the enclosing record hands that type to json::Compiled, so reading or writing the document goes
 * down through one Compiled per section. A group stands above the record that nests it, because
 * its Def must be declared before it is named. The extern template lines at the end name the same
 * Defs and have to stay in step with them.
 */
#pragma once
// The settings document. Each record here is compiled once (settings_codec.cpp): a record that
// nests another calls it through json::Compiled instead of compiling it again.
#include <cstdint>
#include <string>
#include <string_view>

#include "plimo/base/json_record.hpp"
#include "plimo/core/config/records/common.hpp"
#include "plimo/core/config/records/sources.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::core::records {

namespace json = base::json;

// True when s, without Unicode white space at both ends, is the former built-in feed address.
bool is_former_feed_url(std::string_view s);

// update.feed_url: a string; the former built-in feed address reads as "".
struct FeedUrlCodec {
  using value_type = std::string;
  // The former address is accepted and replaced, not refused, so the expected input is described
  // as for an ordinary string.
  std::string expected() const { return "a string"; }
  // Reads an ordinary string first and then compares it. The former address followed by a space
  // also becomes "", because the comparison ignores white space at both ends; any other text keeps
  // its spaces, since out itself is not trimmed.
  bool read(json::TextReader& r, std::string& out) const {
    // A failed read returns here, so the comparison below only sees a string that was really read.
    if (!json::StringCodec{}.read(r, out)) return false;
    if (is_former_feed_url(out)) out.clear();
    return true;
  }
  // The same substitution for a document that is already parsed. V is deduced, so one body serves
  // the different kinds of value. Keep it equal to the text reader, or the same file would give a
  // different feed_url depending on how it was read.
  template <class V>
  bool read(json::ValueReader& r, V& v, std::string& out) const {
    if (!json::StringCodec{}.read(r, v, out)) return false;
    if (is_former_feed_url(out)) out.clear();
    return true;
  }
  // Writing substitutes nothing. A file that held the former address is saved with "" after a
  // read, but an address that other code puts into the struct is written as it stands and turns
  // into "" only at the next read.
  void write(json::Writer& w, const std::string& v) const { w.string(v); }
  json::Value to_value(const std::string& v) const { return json::Value(v); }
};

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
// Gives kOutputSettings a type name, since json::Compiled takes a type and not a constant. The
// reference can be constexpr only because the record has static storage. The record must also stay
// inline: a plain constexpr variable would be a separate object in each source file, and this one
// struct would then refer to different objects. The same holds for every Def below.
struct OutputSettingsDef {
  static constexpr const auto& codec = kOutputSettings;
};

// The number given to finite_f32 is what a NaN is written as, so a NaN near_cm is saved as 15 and
// a NaN snap_strength as 0.8. It is a second copy of the member's default and does not set it;
// change both together. FiniteF32Codec puts no bounds on what it reads beyond the 32-bit range, so
// a snap_strength of 1.5 is read as 1.5.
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
// Has to come before kChingMuSettings, which names this type for its goldilocks field.
struct GoldilocksSettingsDef {
  static constexpr const auto& codec = kGoldilocksSettings;
};

// goldilocks is the one nested object here and goes through its own compiled codec. A NaN fps is
// written as 240, while an infinite fps is written as the largest finite float, not as 240.
inline constexpr auto kChingMuSettings = json::record<ChingMuSettings>(
    "ChingMuSettings", json::field("enabled", &ChingMuSettings::enabled),
    json::field("server", &ChingMuSettings::server, kChingMuServer),
    json::field("server_ip", &ChingMuSettings::server_ip), json::field("port", &ChingMuSettings::port),
    json::field("skeleton_port", &ChingMuSettings::skeleton_port),
    json::field("fps", &ChingMuSettings::fps, finite_f32(240.0f)), json::field("dll_path", &ChingMuSettings::dll_path),
    json::field("local_scale", &ChingMuSettings::local_scale),
    json::field("discover_max_human", &ChingMuSettings::discover_max_human),
    json::field("fingers", &ChingMuSettings::fingers), json::field("dll_log", &ChingMuSettings::dll_log),
    json::field("goldilocks", &ChingMuSettings::goldilocks, json::Compiled<GoldilocksSettingsDef>{}),
    json::field("isolated", &ChingMuSettings::isolated));
struct ChingMuSettingsDef {
  static constexpr const auto& codec = kChingMuSettings;
};

// This record takes its defaults from the function optitrack_settings_default, given by address to
// with_default. Look there, and not only at the struct, when a default has to change.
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
struct OptiTrackSettingsDef {
  static constexpr const auto& codec = kOptiTrackSettings;
};

// stream_mode is stored as one of the names in kViconStreamModeNames, for example "server_push".
// Renaming an entry there changes what existing files have to contain.
inline constexpr auto kViconSettings = json::record<ViconSettings>(
    "ViconSettings", json::field("enabled", &ViconSettings::enabled),
    json::field("server_ip", &ViconSettings::server_ip), json::field("port", &ViconSettings::port),
    json::field("dll_dir", &ViconSettings::dll_dir),
    json::field("stream_mode", &ViconSettings::stream_mode, kViconStreamMode),
    json::field("subject_filter", &ViconSettings::subject_filter), json::field("fingers", &ViconSettings::fingers));
struct ViconSettingsDef {
  static constexpr const auto& codec = kViconSettings;
};

// Describes one element of the listeners array. The list around it is a codec of its own, so this
// record says nothing about how many listeners there are.
inline constexpr auto kVmcInListener =
    json::record<VmcInListener>("VmcInListener", json::field("id", &VmcInListener::id),
                                json::field("name", &VmcInListener::name), json::field("port", &VmcInListener::port));
struct VmcInListenerDef {
  static constexpr const auto& codec = kVmcInListener;
};

// The list has its own Def besides the element's, so that the list code is compiled once too.
// kVmcInSettings then refers only to VmcInListenersDef and does not build the list code itself.
inline constexpr auto kVmcInListeners = json::list(json::Compiled<VmcInListenerDef>{});
struct VmcInListenersDef {
  static constexpr const auto& codec = kVmcInListeners;
};

// The enabled switch of the section is stored beside the list and not in the listeners, whose
// record has no such key.
inline constexpr auto kVmcInSettings = json::record<VmcInSettings>(
    "VmcInSettings", json::field("enabled", &VmcInSettings::enabled),
    json::field("listeners", &VmcInSettings::listeners, json::Compiled<VmcInListenersDef>{}));
struct VmcInSettingsDef {
  static constexpr const auto& codec = kVmcInSettings;
};

// Gains per blendshape; a key repeated in JSON text keeps its later value.

inline constexpr auto kFaceGains = json::map_of(finite_f32(1.0f));
// json::Compiled is not limited to records: this Def wraps a map codec. Each gain goes through
// finite_f32(1.0f), so a NaN gain is written as 1 and the other gains in the map are unaffected.
struct FaceGainsDef {
  static constexpr const auto& codec = kFaceGains;
};

// height, camera and the other plain fields name no codec and use the one json::field picks for
// the member's type. Only gains needs one spelled out, to reach the compiled map.
inline constexpr auto kFaceCamera = json::record<FaceCamera>(
    "FaceCamera", json::field("camera", &FaceCamera::camera), json::field("file", &FaceCamera::file),
    json::field("preview", &FaceCamera::preview), json::field("height", &FaceCamera::height),
    json::field("gains", &FaceCamera::gains, json::Compiled<FaceGainsDef>{}),
    json::field("refine", &FaceCamera::refine), json::field("runtime_manifest", &FaceCamera::runtime_manifest),
    json::field("runtime_key", &FaceCamera::runtime_key));
struct FaceCameraDef {
  static constexpr const auto& codec = kFaceCamera;
};

// Like kOptiTrackSettings, this record gets its defaults from a function, here
// face_device_default. app is stored as one of the names in kFaceAppNames, such as "passive".
inline constexpr auto kFaceDevice =
    json::record<FaceDevice>("FaceDevice", json::field("id", &FaceDevice::id), json::field("ip", &FaceDevice::ip),
                             json::field("alias", &FaceDevice::alias), json::field("app", &FaceDevice::app, kFaceApp),
                             json::field("control_port", &FaceDevice::control_port),
                             json::field("enabled", &FaceDevice::enabled))
        .with_default(&face_device_default);
struct FaceDeviceDef {
  static constexpr const auto& codec = kFaceDevice;
};

// A list of compiled elements, itself wrapped below. A face device is therefore reached through
// three steps: FaceSettingsDef, FaceDevicesDef, FaceDeviceDef.
inline constexpr auto kFaceDevices = json::list(json::Compiled<FaceDeviceDef>{});
struct FaceDevicesDef {
  static constexpr const auto& codec = kFaceDevices;
};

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
struct FaceProcessingDef {
  static constexpr const auto& codec = kFaceProcessing;
};

// Both kinds of face input are kept side by side: source selects "camera" or "phone", but the
// camera object and the devices list are fields of the record whichever is chosen. Switching the
// source therefore does not drop the settings of the other from the file.
inline constexpr auto kFaceSettings = json::record<FaceSettings>(
    "FaceSettings", json::field("enabled", &FaceSettings::enabled),
    json::field("source", &FaceSettings::source, kFaceSource),
    json::field("camera", &FaceSettings::camera, json::Compiled<FaceCameraDef>{}),
    json::field("listen_port", &FaceSettings::listen_port),
    json::field("devices", &FaceSettings::devices, json::Compiled<FaceDevicesDef>{}),
    json::field("processing", &FaceSettings::processing, json::Compiled<FaceProcessingDef>{}));
struct FaceSettingsDef {
  static constexpr const auto& codec = kFaceSettings;
};

inline constexpr auto kPreviewSettings = json::record<PreviewSettings>(
    "PreviewSettings", json::field("overview_closeups", &PreviewSettings::overview_closeups),
    json::field("closeup_shading", &PreviewSettings::closeup_shading));
struct PreviewSettingsDef {
  static constexpr const auto& codec = kPreviewSettings;
};

inline constexpr auto kFingerSettings =
    json::record<FingerSettings>("FingerSettings", json::field("enabled", &FingerSettings::enabled),
                                 json::field("listen_port", &FingerSettings::listen_port),
                                 json::field("default_model", &FingerSettings::default_model));
struct FingerSettingsDef {
  static constexpr const auto& codec = kFingerSettings;
};

// source goes through json::optional because a prop may have none. The codec inside it,
// kPropSourceId, comes from records/sources.hpp, so a change to how a source is spelled belongs
// there.
inline constexpr auto kPropConfig =
    json::record<PropConfig>("PropConfig", json::field("id", &PropConfig::id), json::field("name", &PropConfig::name),
                             json::field("source", &PropConfig::source, json::optional(kPropSourceId)),
                             json::field("enabled", &PropConfig::enabled));
struct PropConfigDef {
  static constexpr const auto& codec = kPropConfig;
};

inline constexpr auto kPropConfigs = json::list(json::Compiled<PropConfigDef>{});
struct PropConfigsDef {
  static constexpr const auto& codec = kPropConfigs;
};

// outputs uses kOutputTargets, the same codec as an actor's outputs in records/scene.hpp. A change
// to that codec alters scene files as well as the settings file.
inline constexpr auto kPropSettings =
    json::record<PropSettings>("PropSettings", json::field("enabled", &PropSettings::enabled),
                               json::field("outputs", &PropSettings::outputs, kOutputTargets),
                               json::field("props", &PropSettings::props, json::Compiled<PropConfigsDef>{}));
struct PropSettingsDef {
  static constexpr const auto& codec = kPropSettings;
};

inline constexpr auto kVrChatSettings = json::record<VrChatSettings>(
    "VrChatSettings", json::field("enabled", &VrChatSettings::enabled), json::field("host", &VrChatSettings::host),
    json::field("port", &VrChatSettings::port), json::field("actor", &VrChatSettings::actor));
struct VrChatSettingsDef {
  static constexpr const auto& codec = kVrChatSettings;
};

// A NaN fps is written as 60. dir is a plain field, so this record neither checks nor creates a
// folder.
inline constexpr auto kRecordingSettings =
    json::record<RecordingSettings>("RecordingSettings", json::field("dir", &RecordingSettings::dir),
                                    json::field("fps", &RecordingSettings::fps, finite_f32(60.0f)));
struct RecordingSettingsDef {
  static constexpr const auto& codec = kRecordingSettings;
};

inline constexpr auto kApiSettings = json::record<ApiSettings>(
    "ApiSettings", json::field("enabled", &ApiSettings::enabled), json::field("port", &ApiSettings::port));
struct ApiSettingsDef {
  static constexpr const auto& codec = kApiSettings;
};

// feed_url is the only field here with FeedUrlCodec. Without it the former address would stay in
// the settings of everyone whose file still holds it.
inline constexpr auto kUpdateSettings =
    json::record<UpdateSettings>("UpdateSettings", json::field("auto_check", &UpdateSettings::auto_check),
                                 json::field("feed_url", &UpdateSettings::feed_url, FeedUrlCodec{}));
struct UpdateSettingsDef {
  static constexpr const auto& codec = kUpdateSettings;
};

// base_url is an ordinary field and gets none of feed_url's substitution. A NaN auto_apply is
// written as 0.9.
inline constexpr auto kDecisionSettings = json::record<DecisionSettings>(
    "DecisionSettings", json::field("provider", &DecisionSettings::provider),
    json::field("model", &DecisionSettings::model), json::field("base_url", &DecisionSettings::base_url),
    json::field("auto_apply", &DecisionSettings::auto_apply, finite_f32(0.9f)));
struct DecisionSettingsDef {
  static constexpr const auto& codec = kDecisionSettings;
};

inline constexpr auto kLabSettings =
    json::record<LabSettings>("LabSettings", json::field("contact_blend", &LabSettings::contact_blend),
                              json::field("uniform_size", &LabSettings::uniform_size));
struct LabSettingsDef {
  static constexpr const auto& codec = kLabSettings;
};

// The root of the document; apart from version, each field is one section reached through its
// compiled codec. A new section needs five matching pieces: its record, its Def, a field here, an
// extern template line below and the definition in settings_codec.cpp.
inline constexpr auto kSettings =
    json::record<Settings>("Settings", json::field("version", &Settings::version),
                           json::field("output", &Settings::output, json::Compiled<OutputSettingsDef>{}),
                           json::field("chingmu", &Settings::chingmu, json::Compiled<ChingMuSettingsDef>{}),
                           json::field("optitrack", &Settings::optitrack, json::Compiled<OptiTrackSettingsDef>{}),
                           json::field("vicon", &Settings::vicon, json::Compiled<ViconSettingsDef>{}),
                           json::field("vmc_in", &Settings::vmc_in, json::Compiled<VmcInSettingsDef>{}),
                           json::field("face", &Settings::face, json::Compiled<FaceSettingsDef>{}),
                           json::field("preview", &Settings::preview, json::Compiled<PreviewSettingsDef>{}),
                           json::field("fingers", &Settings::fingers, json::Compiled<FingerSettingsDef>{}),
                           json::field("props", &Settings::props, json::Compiled<PropSettingsDef>{}),
                           json::field("vrchat", &Settings::vrchat, json::Compiled<VrChatSettingsDef>{}),
                           json::field("recording", &Settings::recording, json::Compiled<RecordingSettingsDef>{}),
                           json::field("api", &Settings::api, json::Compiled<ApiSettingsDef>{}),
                           json::field("update", &Settings::update, json::Compiled<UpdateSettingsDef>{}),
                           json::field("decision", &Settings::decision, json::Compiled<DecisionSettingsDef>{}),
                           json::field("lab", &Settings::lab, json::Compiled<LabSettingsDef>{}));
// No record in this header nests this Def. It is there so that code handling the whole document
// can use json::Compiled<SettingsDef> as well.
struct SettingsDef {
  static constexpr const auto& codec = kSettings;
};

}  // namespace plimo::core::records

// Compiled in settings_codec.cpp.
extern template struct plimo::base::json::Compiled<plimo::core::records::OutputSettingsDef>;
// These declarations keep a source file that includes this header from instantiating the codecs
// again. They stand outside plimo::core::records because an explicit instantiation must appear in
// a namespace that encloses its template, which lives in plimo::base::json. Leaving a line out
// still builds but repeats the work in each user; a line without its definition in
// settings_codec.cpp can fail at link time.
extern template struct plimo::base::json::Compiled<plimo::core::records::GoldilocksSettingsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::ChingMuSettingsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::OptiTrackSettingsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::ViconSettingsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::VmcInListenerDef>;
// Lists need a line of their own: the one for VmcInListenerDef covers a single element, not the
// list code around it.
extern template struct plimo::base::json::Compiled<plimo::core::records::VmcInListenersDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::VmcInSettingsDef>;
// The map of gains is declared here in the same way as the records, as it too is wrapped in a Def.
extern template struct plimo::base::json::Compiled<plimo::core::records::FaceGainsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::FaceCameraDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::FaceDeviceDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::FaceDevicesDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::FaceProcessingDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::FaceSettingsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::PreviewSettingsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::FingerSettingsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::PropConfigDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::PropConfigsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::PropSettingsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::VrChatSettingsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::RecordingSettingsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::ApiSettingsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::UpdateSettingsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::DecisionSettingsDef>;
extern template struct plimo::base::json::Compiled<plimo::core::records::LabSettingsDef>;
// Covers only the top level of the document. The sections are separate instantiations, so this
// line does not replace any of those above.
extern template struct plimo::base::json::Compiled<plimo::core::records::SettingsDef>;
