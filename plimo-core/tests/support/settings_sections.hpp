#pragma once
// Readers and writers of single settings sections, in the three entry forms (owned JSON value,
// borrowed JSON value, JSON text continuing at the block's value), the key matchers and the
// variant steps of the enumerations. Only tests call them, to check each section on its own;
// the program reads and writes whole documents (settings.hpp, settings_codec.hpp).
//
// They differ from one another only where JSON text has more to say (positions, repeated keys,
// syntax, "trailing characters" for surplus array elements, "number out of range" for 32-bit
// floats). A text reader is left after the value it read; on failure the error carries the
// position.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/config/settings_codec.hpp"

namespace plimo::core {

// ---------------------------------------------------------------------------------------------
// Readers

// SourceBackend from a text reader (the value forms are in source_ref.hpp).
ReadResult<SourceBackend> source_backend_from_json_text(json::TextReader& r);

// Enumerations: a JSON string holding the text, or an object whose one member has the text as
// its key and null as its value.
ReadResult<ChingMuServer> chingmu_server_from_value(json::Value&& v);
ReadResult<ChingMuServer> chingmu_server_from_value_ref(const json::Value& v);
ReadResult<ChingMuServer> chingmu_server_from_json_text(json::TextReader& r);
ReadResult<GoldilocksMode> goldilocks_mode_from_value(json::Value&& v);
ReadResult<GoldilocksMode> goldilocks_mode_from_value_ref(const json::Value& v);
ReadResult<GoldilocksMode> goldilocks_mode_from_json_text(json::TextReader& r);
ReadResult<ViconStreamMode> vicon_stream_mode_from_value(json::Value&& v);
ReadResult<ViconStreamMode> vicon_stream_mode_from_value_ref(const json::Value& v);
ReadResult<ViconStreamMode> vicon_stream_mode_from_json_text(json::TextReader& r);
ReadResult<FaceSource> face_source_from_value(json::Value&& v);
ReadResult<FaceSource> face_source_from_value_ref(const json::Value& v);
ReadResult<FaceSource> face_source_from_json_text(json::TextReader& r);
ReadResult<FaceApp> face_app_from_value(json::Value&& v);
ReadResult<FaceApp> face_app_from_value_ref(const json::Value& v);
ReadResult<FaceApp> face_app_from_json_text(json::TextReader& r);

// Sections and their nested blocks and lists.
ReadResult<ApiSettings> api_settings_from_value(json::Value&& v);
ReadResult<ApiSettings> api_settings_from_value_ref(const json::Value& v);
ReadResult<ApiSettings> api_settings_from_json_text(json::TextReader& r);
ReadResult<LabSettings> lab_settings_from_value(json::Value&& v);
ReadResult<LabSettings> lab_settings_from_value_ref(const json::Value& v);
ReadResult<LabSettings> lab_settings_from_json_text(json::TextReader& r);
ReadResult<std::vector<FaceDevice>> face_devices_from_value(json::Value&& v);
ReadResult<std::vector<FaceDevice>> face_devices_from_value_ref(const json::Value& v);
ReadResult<std::vector<FaceDevice>> face_devices_from_json_text(json::TextReader& r);
ReadResult<FaceProcessing> face_processing_from_value(json::Value&& v);
ReadResult<FaceProcessing> face_processing_from_value_ref(const json::Value& v);
ReadResult<FaceProcessing> face_processing_from_json_text(json::TextReader& r);
ReadResult<FaceSettings> face_settings_from_value(json::Value&& v);
ReadResult<FaceSettings> face_settings_from_value_ref(const json::Value& v);
ReadResult<FaceSettings> face_settings_from_json_text(json::TextReader& r);
ReadResult<FaceCamera> face_camera_from_value(json::Value&& v);
ReadResult<FaceCamera> face_camera_from_value_ref(const json::Value& v);
ReadResult<FaceCamera> face_camera_from_json_text(json::TextReader& r);
ReadResult<std::map<std::string, float>> face_camera_gains_from_value(json::Value&& v);
ReadResult<std::map<std::string, float>> face_camera_gains_from_value_ref(const json::Value& v);
ReadResult<std::map<std::string, float>> face_camera_gains_from_json_text(json::TextReader& r);
ReadResult<PropSettings> prop_settings_from_value(json::Value&& v);
ReadResult<PropSettings> prop_settings_from_value_ref(const json::Value& v);
ReadResult<PropSettings> prop_settings_from_json_text(json::TextReader& r);
ReadResult<std::vector<PropConfig>> prop_configs_from_value(json::Value&& v);
ReadResult<std::vector<PropConfig>> prop_configs_from_value_ref(const json::Value& v);
ReadResult<std::vector<PropConfig>> prop_configs_from_json_text(json::TextReader& r);
ReadResult<VmcInSettings> vmc_in_settings_from_value(json::Value&& v);
ReadResult<VmcInSettings> vmc_in_settings_from_value_ref(const json::Value& v);
ReadResult<VmcInSettings> vmc_in_settings_from_json_text(json::TextReader& r);
ReadResult<std::vector<VmcInListener>> vmc_in_listeners_from_value(json::Value&& v);
ReadResult<std::vector<VmcInListener>> vmc_in_listeners_from_value_ref(const json::Value& v);
ReadResult<std::vector<VmcInListener>> vmc_in_listeners_from_json_text(json::TextReader& r);
ReadResult<ViconSettings> vicon_settings_from_value(json::Value&& v);
ReadResult<ViconSettings> vicon_settings_from_value_ref(const json::Value& v);
ReadResult<ViconSettings> vicon_settings_from_json_text(json::TextReader& r);
ReadResult<FingerSettings> finger_settings_from_value(json::Value&& v);
ReadResult<FingerSettings> finger_settings_from_value_ref(const json::Value& v);
ReadResult<FingerSettings> finger_settings_from_json_text(json::TextReader& r);
ReadResult<OutputSettings> output_settings_from_value(json::Value&& v);
ReadResult<OutputSettings> output_settings_from_value_ref(const json::Value& v);
ReadResult<OutputSettings> output_settings_from_json_text(json::TextReader& r);
ReadResult<GoldilocksSettings> goldilocks_settings_from_value(json::Value&& v);
ReadResult<GoldilocksSettings> goldilocks_settings_from_value_ref(const json::Value& v);
ReadResult<GoldilocksSettings> goldilocks_settings_from_json_text(json::TextReader& r);
ReadResult<ChingMuSettings> chingmu_settings_from_value(json::Value&& v);
ReadResult<ChingMuSettings> chingmu_settings_from_value_ref(const json::Value& v);
ReadResult<ChingMuSettings> chingmu_settings_from_json_text(json::TextReader& r);
ReadResult<OptiTrackSettings> optitrack_settings_from_value(json::Value&& v);
ReadResult<OptiTrackSettings> optitrack_settings_from_value_ref(const json::Value& v);
ReadResult<OptiTrackSettings> optitrack_settings_from_json_text(json::TextReader& r);
ReadResult<VrChatSettings> vrchat_settings_from_value(json::Value&& v);
ReadResult<VrChatSettings> vrchat_settings_from_value_ref(const json::Value& v);
ReadResult<VrChatSettings> vrchat_settings_from_json_text(json::TextReader& r);
ReadResult<PreviewSettings> preview_settings_from_value(json::Value&& v);
ReadResult<PreviewSettings> preview_settings_from_value_ref(const json::Value& v);
ReadResult<PreviewSettings> preview_settings_from_json_text(json::TextReader& r);
ReadResult<UpdateSettings> update_settings_from_value(json::Value&& v);
ReadResult<UpdateSettings> update_settings_from_value_ref(const json::Value& v);
ReadResult<UpdateSettings> update_settings_from_json_text(json::TextReader& r);
ReadResult<DecisionSettings> decision_settings_from_value(json::Value&& v);
ReadResult<DecisionSettings> decision_settings_from_value_ref(const json::Value& v);
ReadResult<DecisionSettings> decision_settings_from_json_text(json::TextReader& r);
ReadResult<RecordingSettings> recording_settings_from_value(json::Value&& v);
ReadResult<RecordingSettings> recording_settings_from_value_ref(const json::Value& v);
ReadResult<RecordingSettings> recording_settings_from_json_text(json::TextReader& r);

// Variant steps of the enumerations' value forms: the variant text and the payload taken out of
// the JSON value (no payload for the string form). The text is matched first ("unknown
// variant"), then the payload must be absent or null ("invalid type: ..., expected unit").
ReadResult<SourceBackend> source_backend_variant_from_value(std::string text, std::optional<json::Value> payload);
ReadResult<SourceBackend> source_backend_variant_from_value_ref(std::string_view text, const json::Value* payload);
ReadResult<ChingMuServer> chingmu_server_variant_from_value(std::string text, std::optional<json::Value> payload);
ReadResult<ChingMuServer> chingmu_server_variant_from_value_ref(std::string_view text, const json::Value* payload);
ReadResult<GoldilocksMode> goldilocks_mode_variant_from_value(std::string text, std::optional<json::Value> payload);
ReadResult<GoldilocksMode> goldilocks_mode_variant_from_value_ref(std::string_view text, const json::Value* payload);
ReadResult<ViconStreamMode> vicon_stream_mode_variant_from_value(std::string text, std::optional<json::Value> payload);
ReadResult<ViconStreamMode> vicon_stream_mode_variant_from_value_ref(std::string_view text, const json::Value* payload);
ReadResult<FaceSource> face_source_variant_from_value(std::string text, std::optional<json::Value> payload);
ReadResult<FaceSource> face_source_variant_from_value_ref(std::string_view text, const json::Value* payload);
ReadResult<FaceApp> face_app_variant_from_value(std::string text, std::optional<json::Value> payload);
ReadResult<FaceApp> face_app_variant_from_value_ref(std::string_view text, const json::Value* payload);

// A backend's index by its text, or the "unknown variant" error.
ReadResult<SourceBackend> source_backend_variant_id(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Key matchers: the field's index in declaration order for a key with exactly its bytes, the
// field count (ignore) for every other key.

std::size_t settings_field_id(std::string_view key);             // version 0 ... lab 15; 16
std::size_t output_settings_field_id(std::string_view key);      // 8 fields
std::size_t goldilocks_settings_field_id(std::string_view key);  // 15 fields
std::size_t chingmu_settings_field_id(std::string_view key);     // 13 fields
std::size_t optitrack_settings_field_id(std::string_view key);   // 8 fields
std::size_t vicon_settings_field_id(std::string_view key);       // 7 fields
std::size_t face_settings_field_id(std::string_view key);        // 6 fields
std::size_t face_camera_field_id(std::string_view key);          // 8 fields
std::size_t face_device_field_id(std::string_view key);          // 6 fields
std::size_t face_processing_field_id(std::string_view key);      // 10 fields
std::size_t prop_settings_field_id(std::string_view key);        // enabled, outputs, props
std::size_t prop_config_field_id(std::string_view key);          // id, name, source, enabled
std::size_t vmc_in_listener_field_id(std::string_view key);      // id, name, port
std::size_t finger_settings_field_id(std::string_view key);      // enabled, listen_port, default_model
std::size_t vrchat_settings_field_id(std::string_view key);      // enabled, host, port, actor
std::size_t decision_settings_field_id(std::string_view key);    // provider, model, base_url, auto_apply

// ---------------------------------------------------------------------------------------------
// Section writers. Each writes one member (key and value) into the object that the caller has
// opened: the *_to_json writers into a text writer, in its style (the *_pretty names are the
// same writers, named for the pretty file writer), the *_to_value writers into an object value
// being built, replacing a member of that key. Keys stand in declaration order; floats that are
// not finite are written as finite numbers (the largest float of the sign for an infinity, the
// field's default for NaN) so that everything written reads back, except local_scale, which is
// null when unset or not finite.

void vicon_settings_to_json(json::Writer& w, const ViconSettings& v);
void vicon_settings_to_value(json::Object& o, const ViconSettings& v);
void vicon_stream_mode_to_value(json::Object& o, ViconStreamMode m);  // "stream_mode"
void vmc_in_settings_to_json(json::Writer& w, const VmcInSettings& v);
void vmc_in_settings_to_value(json::Object& o, const VmcInSettings& v);
void face_settings_to_json(json::Writer& w, const FaceSettings& v);
void face_settings_to_value(json::Object& o, const FaceSettings& v);
void face_devices_to_json(json::Writer& w, const std::vector<FaceDevice>& v);  // "devices"
void face_devices_to_json_pretty(json::Writer& w, const std::vector<FaceDevice>& v);
void face_devices_to_value(json::Object& o, const std::vector<FaceDevice>& v);
void face_processing_to_json(json::Writer& w, const FaceProcessing& v);  // "processing"
void face_processing_to_json_pretty(json::Writer& w, const FaceProcessing& v);
void face_processing_to_value(json::Object& o, const FaceProcessing& v);
void preview_settings_to_json(json::Writer& w, const PreviewSettings& v);
void preview_settings_to_value(json::Object& o, const PreviewSettings& v);
void finger_settings_to_json(json::Writer& w, const FingerSettings& v);
void finger_settings_to_value(json::Object& o, const FingerSettings& v);
// "outputs" leaves out the host of a target whose host is unset.
void prop_settings_to_json(json::Writer& w, const PropSettings& v);
void prop_settings_to_value(json::Object& o, const PropSettings& v);
void vrchat_settings_to_json(json::Writer& w, const VrChatSettings& v);
void vrchat_settings_to_value(json::Object& o, const VrChatSettings& v);
void recording_settings_to_json(json::Writer& w, const RecordingSettings& v);
void recording_settings_to_value(json::Object& o, const RecordingSettings& v);
void api_settings_to_json(json::Writer& w, const ApiSettings& v);
void api_settings_to_value(json::Object& o, const ApiSettings& v);
void update_settings_to_json(json::Writer& w, const UpdateSettings& v);
void update_settings_to_value(json::Object& o, const UpdateSettings& v);
void decision_settings_to_json(json::Writer& w, const DecisionSettings& v);
void decision_settings_to_value(json::Object& o, const DecisionSettings& v);
void lab_settings_to_json(json::Writer& w, const LabSettings& v);
void lab_settings_to_value(json::Object& o, const LabSettings& v);
void goldilocks_settings_to_json(json::Writer& w, const GoldilocksSettings& v);  // inside "chingmu"
void goldilocks_settings_to_value(json::Object& o, const GoldilocksSettings& v);
void local_scale_to_json(json::Writer& w, const std::optional<float>& scale);  // inside "chingmu"

}  // namespace plimo::core
